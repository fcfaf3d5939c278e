#version 450 core

// Shadow passes: the (skinned) model seen from the light. The texture
// coordinate is declared for the reflection only.

layout(location = 0) in vec3 position;
layout(location = 1) in vec2 tex;
layout(location = 4) in uvec4 joints;
layout(location = 5) in vec4 weights;

layout(std140, binding = 5) uniform skinning {
    int use_skinning;
    mat4 joint_transforms[200];
};

layout(std140, binding = 3) uniform transform {
    mat4 trans;
};

layout(std140, binding = 4) uniform projview {
    mat4 proj;
    mat4 view;
    mat4 inverse_view;
};

// Joint indices past the table read its last matrix, never past the block.
const uint MAX_JOINT = 199u;

// A software rasteriser runs both sides of a branch for every vertex, with
// the other side's results masked off; a loop whose count is 0 stops after
// one masked pass. The joint lookups (a load per vertex and element) are
// thus paid once, not four times, for models without a skeleton.
vec4 skinned_position(vec4 pos)
{
    int influences = use_skinning != 0 ? 4 : 0;
    vec4 sum = vec4(0.0);
    for (int i = 0; i < influences; i++)
        sum += joint_transforms[min(joints[i], MAX_JOINT)] * pos * weights[i];
    return use_skinning != 0 ? sum : pos;
}

void main()
{
    // Matrix times vector, right to left: a matrix product here would be
    // worked out again for every vertex.
    gl_Position = proj * (view * (trans * skinned_position(vec4(position, 1.0))));
}
