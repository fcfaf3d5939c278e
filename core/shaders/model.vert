#version 450 core

// Lit models: skinning, the tangent frame for normal maps, and what the
// fragment stage lights with. The material block is declared for the
// reflection only; this stage reads nothing of it. With PLAIN (a material
// without a normal map or surface noise) the tangent frame and the object
// position are neither computed nor passed on.

layout(location = 0) in vec3 position;
layout(location = 1) in vec2 tex;
layout(location = 2) in vec3 normal;
layout(location = 3) in vec4 tangent;
layout(location = 4) in uvec4 joints;
layout(location = 5) in vec4 weights;

layout(std140, binding = 1) uniform lighting {
    vec3 light_pos[32];
    vec3 light_color[32];
    vec3 light_dir[32];
    vec3 attenuation[32];
    int light_directional[32];
    int nr_lights;
    int use_normals;
    vec3 light_ambient;
};

layout(std140, binding = 3) uniform transform {
    mat4 trans;
};

layout(std140, binding = 4) uniform projview {
    mat4 proj;
    mat4 view;
    mat4 inverse_view;
};

layout(std140, binding = 5) uniform skinning {
    int use_skinning;
    mat4 joint_transforms[200];
};

layout(std140, binding = 7) uniform material {
    float reflectivity;
    float shine_damper;
    float roughness;
    float metallic;
    float roughness_ceil;
    float roughness_amp;
    int roughness_oct;
    float roughness_scale;
    float metallic_ceil;
    float metallic_amp;
    int metallic_oct;
    float metallic_scale;
    int metallic_mode;
    int shared_scale;
};

// Every output costs a software rasteriser setup work per triangle: what
// the fragment stage can rebuild exactly (the vector to the camera from
// world_pos, the frame's normal from surface_normal) is not passed on.
layout(location = 0) out vec2 pass_tex;
layout(location = 1) out vec3 surface_normal;
layout(location = 2) out vec3 orig_normal;
layout(location = 3) out vec4 world_pos;
#ifndef PLAIN
layout(location = 4) out vec3 frame_tangent;
layout(location = 5) out vec3 frame_bitangent;
layout(location = 6) out vec3 object_pos;
#endif

// Joint indices past the table read its last matrix, never past the block.
const uint MAX_JOINT = 199u;

// Normals go to world space through the cofactor of the model matrix: the
// inverse transpose up to a scale, which normalising removes, and without a
// division, so a degenerate (zero-scale) matrix gives no NaN.
vec3 world_normal(mat3 m, vec3 n)
{
    mat3 cof = mat3(cross(m[1], m[2]), cross(m[2], m[0]), cross(m[0], m[1]));
    vec3 w = cof * n;
    float len2 = dot(w, w);
    return len2 > 1e-30 ? w * inversesqrt(len2) : n;
}

vec3 safe_normalize(vec3 v, vec3 fallback)
{
    float len2 = dot(v, v);
    return len2 > 1e-30 ? v * inversesqrt(len2) : fallback;
}

void main()
{
    vec4 pos = vec4(position, 1.0);
    vec4 norm = vec4(normal, 0.0);

    // The surface noise is fixed to the skin, so it gets the position
    // before skinning and the model matrix.
#ifndef PLAIN
    object_pos = position;
#endif
    orig_normal = normal;

    // A software rasteriser runs both sides of a branch for every vertex,
    // with the other side's results masked off; a loop whose count is 0
    // stops after one masked pass. The joint lookups (a load per vertex and
    // element) are thus paid once, not four times, without a skeleton.
    int influences = use_skinning != 0 ? 4 : 0;
    vec4 skinned_pos = vec4(0.0);
    vec4 skinned_norm = vec4(0.0);
    for (int i = 0; i < influences; i++) {
        mat4 joint = joint_transforms[min(joints[i], MAX_JOINT)];
        skinned_pos += joint * pos * weights[i];
        skinned_norm += joint * vec4(normal, 0.0) * weights[i];
    }
    // Lighting, shadows and fog take the position the vertex is drawn at.
    // Weights from a file need not sum to 1: the point drawn is the
    // homogeneous one, so it is divided through.
    if (use_skinning != 0) {
        float sum = skinned_pos.w;
        world_pos = trans * (sum != 0.0 ? vec4(skinned_pos.xyz / sum, 1.0) : skinned_pos);
        norm = skinned_norm;
    } else {
        world_pos = trans * pos;
    }
    // Matrix times vector, right to left: a matrix product here would be
    // worked out again for every vertex.
    gl_Position = proj * (view * world_pos);

    pass_tex = tex;

    // Everything is lit in world space: the normal, the tangent frame, the
    // vectors to the camera and to the lights, and the shadow lookups.
    mat3 rot = mat3(trans);
    vec3 n = world_normal(rot, norm.xyz);

    surface_normal = n;

#ifndef PLAIN
    if (use_normals != 0) {
        vec3 t = safe_normalize(rot * tangent.xyz, vec3(1.0, 0.0, 0.0));
        // Gram-Schmidt: the tangent frame stays orthonormal under any scale.
        t = safe_normalize(t - n * dot(n, t), t);
        frame_tangent = t;
        frame_bitangent = cross(n, t) * (tangent.w < 0.0 ? -1.0 : 1.0);
    } else {
        frame_tangent = vec3(0.0);
        frame_bitangent = vec3(0.0);
    }
#endif
}
