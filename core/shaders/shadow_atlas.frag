#version 450 core

// The four cascades' shadow maps in one texture: cascade i fills the
// quarter (i & 1, i >> 1) of the target, each texel the mean of the 2 x 2
// cascade texels around its centre (one filtered read on their corner).
// The model pass then reads every cascade the same way, with one filtered
// read: a software rasteriser runs both sides of every branch, so four maps
// behind a branch on the cascade would cost four reads per pixel there.

layout(location = 0) in vec2 pass_tex;

layout(binding = 4) uniform sampler2D shadow_map;
layout(binding = 5) uniform sampler2D shadow_map1;
layout(binding = 6) uniform sampler2D shadow_map2;
layout(binding = 7) uniform sampler2D shadow_map3;

layout(location = 0) out vec4 FragColor;

void main()
{
    vec2 cell = min(floor(pass_tex * 2.0), vec2(1.0));
    vec2 uv = pass_tex * 2.0 - cell;
    int cascade = int(cell.x) + 2 * int(cell.y);

    // Plain maps are depth textures: their value comes as red.
    vec2 m;
    if (cascade == 0)
        m = textureLod(shadow_map, uv, 0.0).rg;
    else if (cascade == 1)
        m = textureLod(shadow_map1, uv, 0.0).rg;
    else if (cascade == 2)
        m = textureLod(shadow_map2, uv, 0.0).rg;
    else
        m = textureLod(shadow_map3, uv, 0.0).rg;
    FragColor = vec4(m, 0.0, 1.0);
}
