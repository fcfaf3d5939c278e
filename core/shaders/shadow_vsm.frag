#version 450 core

// Variance shadow maps: the linear depth and its square.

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

layout(location = 0) out vec2 Moment;

void main()
{
    float z = clamp(gl_FragCoord.z, 0.0, 1.0);
    float d = near_plane * far_plane / (far_plane - z * (far_plane - near_plane));
    Moment = vec2(d, d * d);
}
