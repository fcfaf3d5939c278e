#version 450 core

// Downsampling: the centre and its four diagonal neighbours.

layout(location = 0) in vec2 pass_tex;

layout(binding = 0) uniform sampler2D model_tex;

layout(location = 0) out vec4 FragColor;

void main()
{
    vec2 t = 1.0 / vec2(textureSize(model_tex, 0));
    FragColor = 0.125 * (4.0 * texture(model_tex, pass_tex) +
                         texture(model_tex, pass_tex + vec2(-t.x, -t.y)) +
                         texture(model_tex, pass_tex + vec2(t.x, -t.y)) +
                         texture(model_tex, pass_tex + vec2(-t.x, t.y)) +
                         texture(model_tex, pass_tex + vec2(t.x, t.y)));
}
