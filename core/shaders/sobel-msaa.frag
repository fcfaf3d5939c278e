#version 450 core

// Outline edges straight from the multisampled model targets: a depth
// Laplacian and a Sobel filter over the normals projected on one fixed
// direction, on whole texels kept inside the texture.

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

layout(binding = 0) uniform sampler2DMS model_tex;
layout(binding = 1) uniform sampler2DMS normal_map;

layout(location = 0) out vec4 FragColor;

// Window depth to a linear scale: 0 at the near plane, 500 at the far one.
float linearize_depth(float d, float near, float far)
{
    float z = near * far / (far + d * (near - far));
    return (z - near) / (far - near) * 500.0;
}

// The depth Laplacian on the linear scale (0 at the near plane, 500 at the
// far one), from the Laplacians s of window depth (x) and of linear depth
// (y) over a kernel of total weight w whose farthest window depth is d_max.
// Linear depth gives a step its true size but is no plane's linear
// function: on a plane seen at a slant its Laplacian grows with the
// distance cubed, and outlined far and grazing ground. Window depth is
// linear across any plane; scaled by the linear scale's steepest slope in
// the kernel, at its farthest depth, its Laplacian is no smaller than the
// linear one at a step. The smaller of the two is taken: a step keeps its
// size, a plane or a gently curved surface gives none. A stored window
// depth is exact to a float step only, which spans whole units of the
// linear scale near the far plane: one and a half steps per unit of kernel
// weight are no edge.
float depth_laplacian(vec2 s, float d_max, float w)
{
    int e;
    frexp(d_max, e);
    float grid = 1.5 * w * ldexp(1.0, e - 24);
    float k = far_plane + d_max * (near_plane - far_plane);
    float slope = 500.0 * near_plane * far_plane / (k * k);
    return sign(s.y) * min(abs(s.y), max(abs(s.x) - grid, 0.0) * slope);
}

const int SAMPLES = 4;

vec4 texel_value(sampler2DMS t, ivec2 p)
{
    vec3 sum = vec3(0.0);
    for (int i = 0; i < SAMPLES; i++)
        sum += texelFetch(t, p, i).rgb;
    return vec4(sum / float(SAMPLES), 1.0);
}

float depth_max = 0.0;

// A depth texel: its window depth and its linear depth.
vec2 depth_at(ivec2 p)
{
    float d = texel_value(model_tex, p).r;
    depth_max = max(depth_max, d);
    return vec2(d, linearize_depth(d, near_plane, far_plane));
}

float normal_at(ivec2 p)
{
    return dot(texel_value(normal_map, p).rgb,
               vec3(0.4472331106662750244140625, 0.878012835979461669921875, 0.1705169677734375));
}

void main()
{
    ivec2 size = textureSize(normal_map);
    ivec2 c = ivec2(pass_tex * vec2(size));
    c = clamp(c, ivec2(1), max(size - 2, ivec2(1)));

    vec2 s = 4.0 * depth_at(c) - depth_at(c + ivec2(-1, 0)) - depth_at(c + ivec2(1, 0)) -
             depth_at(c + ivec2(0, -1)) - depth_at(c + ivec2(0, 1));
    float laplacian = depth_laplacian(s, depth_max, 8.0);
    // The power has no real value below 0: a falling Laplacian is no edge.
    float depth_edge = laplacian > 0.0 ? pow(laplacian, 0.9) : 0.0;

    float k0 = normal_at(c + ivec2(-1, 1));
    float k1 = normal_at(c + ivec2(0, 1));
    float k2 = normal_at(c + ivec2(1, 1));
    float k3 = normal_at(c + ivec2(-1, 0));
    float k4 = normal_at(c + ivec2(1, 0));
    float k5 = normal_at(c + ivec2(-1, -1));
    float k6 = normal_at(c + ivec2(0, -1));
    float k7 = normal_at(c + ivec2(1, -1));
    float edge_x = (k2 + 2.0 * k4 + k7) - (k0 + 2.0 * k3 + k5);
    float edge_y = (k0 + 2.0 * k1 + k2) - (k5 + 2.0 * k6 + k7);
    float normal_edge = sqrt(edge_x * edge_x + edge_y * edge_y);

    float edge = max(normal_edge, depth_edge);
    FragColor = vec4(vec3(1.0 - edge), 1.0);
}
