#version 450 core

// Blends each pixel with its four neighbours by antialiasing weights.

layout(location = 0) in vec2 pass_tex;

layout(binding = 0) uniform sampler2D model_tex;
layout(binding = 1) uniform sampler2D normal_map;

layout(location = 0) out vec4 FragColor;

// The texel a whole number of texels away from the one uv falls in, at
// mip level 0, held inside the texture as clamp-to-edge addressing does.
// The same as a filtered sample at that texel's centre, without filtering:
// a software rasteriser reads four texels for every filtered sample.
vec4 texel_fetch_2d(sampler2D t, vec2 uv, ivec2 offset)
{
    ivec2 size = textureSize(t, 0);
    ivec2 p = clamp(ivec2(uv * vec2(size)) + offset, ivec2(0), size - ivec2(1));
    return texelFetch(t, p, 0);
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
