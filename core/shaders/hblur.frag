#version 450 core

// Horizontal 11-tap Gaussian blur.

layout(location = 0) in vec2 pass_tex;

layout(binding = 0) uniform sampler2D model_tex;

layout(location = 0) out vec4 FragColor;

const float weight[11] = float[](0.0093, 0.028002, 0.065984, 0.121703, 0.175713, 0.198596,
                                 0.175713, 0.121703, 0.065984, 0.028002, 0.0093);

void main()
{
    vec2 dir = vec2(1.0 / float(textureSize(model_tex, 0).x), 0.0);
    vec4 sum = vec4(0.0);
    for (int i = 0; i < 11; i++)
        sum += texture(model_tex, pass_tex + dir * float(i - 5)) * weight[i];
    FragColor = sum;
}
