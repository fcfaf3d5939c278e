#version 450 core

// Particles: colour and emission only; no edges, no occlusion geometry and
// no fog distance.

layout(location = 0) in vec2 pass_tex;

layout(binding = 0) uniform sampler2D model_tex;
layout(binding = 2) uniform sampler2D emission_map;

layout(location = 0) out vec4 FragColor;
layout(location = 1) out vec4 EmissiveColor;
layout(location = 2) out vec4 EdgeNormal;
layout(location = 3) out float EdgeDepthMask;
layout(location = 4) out vec4 ViewPosition;
layout(location = 5) out vec4 Normal;

void main()
{
    FragColor = vec4(texture(model_tex, pass_tex).rgb, 1.0);
    EmissiveColor = vec4(texture(emission_map, pass_tex).rgb, 1.0);
    EdgeNormal = vec4(0.0);
    EdgeDepthMask = 0.0;
    ViewPosition = vec4(0.0);
    Normal = vec4(0.0);
}
