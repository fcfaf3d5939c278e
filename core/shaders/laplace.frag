#version 450 core

// Outline edges: Laplacians of the edge normals and of depth over the
// configured kernel; writes 1 - edge in red.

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

// Window depth to a linear scale: 0 at the near plane, 500 at the far one.
float linearize_depth(float d, float near, float far)
{
    float z = near * far / (far + d * (near - far));
    return (z - near) / (far - near) * 500.0;
}

float depth_at(ivec2 offset)
{
    return linearize_depth(texel_fetch_2d(model_tex, pass_tex, offset).r, near_plane, far_plane);
}

// The edge normal target holds the normal over a divisor in alpha. Texels
// nothing was drawn into (cleared, or particles) have a divisor of 0: they
// have no normal to compare, so a neighbourhood that touches one gets no
// normal edge, and depth alone decides.
bool normal_missing = false;

vec3 normal_at(ivec2 offset)
{
    vec4 t = texel_fetch_2d(normal_map, pass_tex, offset);
    if (t.a == 0.0) {
        normal_missing = true;
        return vec3(0.0);
    }
    return t.rgb / t.a;
}

// Both sums run through the centre, which is read once and subtracted
// twice: 2k - 2 times the centre, minus the 4 side texels per step out.
float laplace_float_depth(int kernel)
{
    int side = (kernel - 1) / 2;
    float s = depth_at(ivec2(0)) * (2.0 * float(kernel) - 2.0);
    for (int i = 1; i <= side; i++)
        s -= depth_at(ivec2(-i, 0)) + depth_at(ivec2(i, 0)) + depth_at(ivec2(0, -i)) +
             depth_at(ivec2(0, i));
    return length(vec3(s));
}

float laplace_float_normals(int kernel)
{
    int side = (kernel - 1) / 2;
    vec3 s = normal_at(ivec2(0)) * (2.0 * float(kernel) - 2.0);
    for (int i = 1; i <= side; i++)
        s -= normal_at(ivec2(-i, 0)) + normal_at(ivec2(i, 0)) + normal_at(ivec2(0, -i)) +
             normal_at(ivec2(0, i));
    return length(s);
}

void main()
{
    float normal_edge = laplace_float_normals(laplace_kernel);
    if (normal_missing)
        normal_edge = 0.0;
    float depth_edge = max(laplace_float_depth(laplace_kernel) - 0.1, 0.0);
    FragColor = vec4(1.0 - max(normal_edge, depth_edge), 0.0, 0.0, 1.0);
}
