#version 450 core

// Particles: colour and emission only. The program has no outputs for the
// edge, position and normal targets, and the particle model writes no
// depth: they keep the surface behind, so particles add no edges, no
// occlusion geometry and no fog distance of their own.

layout(location = 0) in vec2 pass_tex;

layout(binding = 0) uniform sampler2D model_tex;
layout(binding = 2) uniform sampler2D emission_map;

layout(location = 0) out vec4 FragColor;
layout(location = 1) out vec4 EmissiveColor;

void main()
{
    FragColor = vec4(texture(model_tex, pass_tex).rgb, 1.0);
    EmissiveColor = vec4(texture(emission_map, pass_tex).rgb, 1.0);
}
