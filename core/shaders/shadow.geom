#version 450 core

// All four shadow cascades in one pass, one layer each. Carried with the
// shadow programs but not attached: the cascades are drawn as separate
// passes.

layout(triangles, invocations = 4) in;
layout(triangle_strip, max_vertices = 3) out;

layout(std140, binding = 2) uniform shadow {
    mat4 shadow_mvp[4];
    float cascade_distances[4];
    float light_far[4];
    vec3 shadow_tint;
    int shadow_vsm;
    int shadow_outline;
    float shadow_outline_threshold;
};

void main()
{
    for (int i = 0; i < 3; i++) {
        gl_Layer = gl_InvocationID;
        gl_Position = shadow_mvp[gl_InvocationID] * gl_in[i].gl_Position;
        EmitVertex();
    }
    EndPrimitive();
}
