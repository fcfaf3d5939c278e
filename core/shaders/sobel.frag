#version 450 core

// Outline edges: a Sobel filter over the edge normals and a depth
// Laplacian; writes 1 on flat areas and 0 on full edges.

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

float depth_max = 0.0;

// A depth texel: its window depth and its linear depth.
vec2 depth_at(ivec2 offset)
{
    float d = texel_fetch_2d(model_tex, pass_tex, offset).r;
    depth_max = max(depth_max, d);
    return vec2(d, linearize_depth(d, near_plane, far_plane));
}

// The edge normal target holds the normal over a divisor in alpha. Texels
// no surface was drawn into (left as cleared) have a divisor of 0: they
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

// The 3-texel kernel: both sums run through the centre, which is read once
// and subtracted twice.
float laplace_float_depth3()
{
    vec2 s = depth_at(ivec2(0)) * 4.0 - depth_at(ivec2(-1, 0)) - depth_at(ivec2(1, 0)) -
             depth_at(ivec2(0, -1)) - depth_at(ivec2(0, 1));
    return length(vec3(depth_laplacian(s, depth_max, 8.0)));
}

float sobel_filter_2d()
{
    vec3 tl = normal_at(ivec2(-1, 1));
    vec3 tr = normal_at(ivec2(1, 1));
    vec3 bl = normal_at(ivec2(-1, -1));
    vec3 br = normal_at(ivec2(1, -1));
    vec3 gx = tr + 2.0 * normal_at(ivec2(1, 0)) + br - (tl + 2.0 * normal_at(ivec2(-1, 0)) + bl);
    vec3 gy = bl + 2.0 * normal_at(ivec2(0, -1)) + br - (tl + 2.0 * normal_at(ivec2(0, 1)) + tr);
    return length(sqrt(gx * gx + gy * gy));
}

void main()
{
    float depth_edge = max(laplace_float_depth3() - 0.1, 0.0);
    float normal_edge = sobel_filter_2d();
    if (normal_missing)
        normal_edge = 0.0;
    float edge = max(normal_edge, depth_edge);
    FragColor = vec4(vec3(1.0 - edge), 1.0);
}
