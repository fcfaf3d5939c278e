#version 450 core

// Particles: one instance of the model per particle position.

layout(location = 0) in vec3 position;
layout(location = 1) in vec2 tex;

layout(std140, binding = 3) uniform transform {
    mat4 trans;
};

layout(std140, binding = 6) uniform particles {
    vec3 particle_pos[1024];
};

layout(std140, binding = 4) uniform projview {
    mat4 proj;
    mat4 view;
    mat4 inverse_view;
};

layout(location = 0) out vec2 pass_tex;

// Instances past the position table reuse its last entry, never read past the block.
const int MAX_PARTICLE = 1023;

void main()
{
    mat4 model = trans;
    model[3].xyz = particle_pos[min(gl_InstanceID, MAX_PARTICLE)];
    gl_Position = proj * view * model * vec4(position, 1.0);
    pass_tex = tex;
}
