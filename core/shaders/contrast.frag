#version 450 core

// Paused view: contrast around mid-grey.

layout(location = 0) in vec2 pass_tex;

layout(std140, binding = 11) uniform postproc {
    float width;
    float height;
    float near_plane;
    float far_plane;
    vec3 ssao_kernel[64];
    vec2 ssao_noise_scale;
    float ssao_radius;
    float ssao_weight;
    int use_ssao;
    int laplace_kernel;
    float contrast;
    float lighting_exposure;
    float lighting_operator;
    vec3 fog_color;
    float fog_near;
    float fog_far;
};

layout(binding = 0) uniform sampler2D model_tex;

layout(location = 0) out vec4 FragColor;

void main()
{
    vec4 c = texture(model_tex, pass_tex);
    FragColor = vec4((c.rgb - 0.5) * (1.0 + contrast) + 0.5, c.a);
}
