#version 450 core

// Blends each pixel with its four neighbours by antialiasing weights.

layout(location = 0) in vec2 pass_tex;

layout(binding = 0) uniform sampler2D model_tex;
layout(binding = 1) uniform sampler2D normal_map;

layout(location = 0) out vec4 FragColor;

// A sample a whole number of texels away from uv, at mip level 0. The
// offset need not be a constant, unlike textureLodOffset's.
vec4 texel_fetch_2d(sampler2D t, vec2 uv, ivec2 offset)
{
    return textureLod(t, uv + vec2(offset) / vec2(textureSize(t, 0)), 0.0);
}

void main()
{
    vec4 c = texel_fetch_2d(model_tex, pass_tex, ivec2(0));
    vec4 w = texel_fetch_2d(normal_map, pass_tex, ivec2(0));

    vec4 sum = c + w.x * texel_fetch_2d(model_tex, pass_tex, ivec2(-1, 0)) +
                   w.y * texel_fetch_2d(model_tex, pass_tex, ivec2(1, 0)) +
                   w.z * texel_fetch_2d(model_tex, pass_tex, ivec2(0, 1)) +
                   w.w * texel_fetch_2d(model_tex, pass_tex, ivec2(0, -1));
    FragColor = vec4(sum.rgb / (1.0 + w.x + w.y + w.z + w.w), 1.0);
}
