#version 450 core

// Horizontal 11-tap Gaussian blur.

layout(location = 0) in vec2 pass_tex;

layout(binding = 0) uniform sampler2D model_tex;

layout(location = 0) out vec4 FragColor;

const float weight[11] = float[](0.0093, 0.028002, 0.065984, 0.121703, 0.175713, 0.198596,
                                 0.175713, 0.121703, 0.065984, 0.028002, 0.0093);

// The chains this blur runs in keep its source at its own size, so every
// tap lies on a texel's centre: the texel itself is read, without the
// filtering that costs a software rasteriser four reads per tap. Taps off
// the edge read the edge texel, as clamp-to-edge addressing does.
void main()
{
    ivec2 last = textureSize(model_tex, 0) - ivec2(1);
    ivec2 p = ivec2(pass_tex * vec2(last + ivec2(1)));
    vec4 sum = vec4(0.0);
    for (int i = 0; i < 11; i++)
        sum += texelFetch(model_tex, ivec2(clamp(p.x + i - 5, 0, last.x), p.y), 0) * weight[i];
    FragColor = sum;
}
