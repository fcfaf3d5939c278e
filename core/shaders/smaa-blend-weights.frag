#version 450 core

// Edge antialiasing weights (left, right, top, bottom) from the edge mask.

layout(location = 0) in vec2 pass_tex;

layout(binding = 0) uniform sampler2D model_tex;

layout(location = 0) out vec4 weights;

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
    float k[9];
    int i = 0;
    for (int y = -1; y <= 1; y++)
        for (int x = -1; x <= 1; x++)
            k[i++] = 1.0 - texel_fetch_2d(model_tex, pass_tex, ivec2(x, y)).r;

    if (k[4] < 0.001) {
        weights = vec4(0.0);
        return;
    }

    float left   = max(k[4] + k[0] + k[6] - 3.0 * k[3], 0.0);
    float right  = max(k[4] + k[2] + k[8] - 3.0 * k[5], 0.0);
    float bottom = max(k[4] + k[0] + k[2] - 3.0 * k[1], 0.0);
    float top    = max(k[4] + k[6] + k[8] - 3.0 * k[7], 0.0);

    float gx = -k[0] - 2.0 * k[3] - k[6] + k[2] + 2.0 * k[5] + k[8];
    float gy = -k[0] - 2.0 * k[1] - k[2] + k[6] + 2.0 * k[7] + k[8];
    // |cos| and |sin| of the gradient's angle, without the trigonometry;
    // a zero gradient has angle 0, as atan2(0, 0) in C.
    float len = length(vec2(gx, gy));
    float c = len > 0.0 ? abs(gx) / len : 1.0;
    float s = len > 0.0 ? abs(gy) / len : 0.0;

    vec4 w = vec4(left * c, right * c, top * s, bottom * s);
    w.x = max(max(w.x, gx), 0.0);
    w.y = max(max(w.y, -gx), 0.0);
    w.z = max(max(w.z, -gy), 0.0);
    w.w = max(max(w.w, gy), 0.0);
    weights = w;
}
