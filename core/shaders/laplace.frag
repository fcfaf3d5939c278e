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

// The texel pass_tex falls in, in each texture, and the largest texel
// address: reads at whole texel offsets from it are held inside the texture
// as clamp-to-edge addressing does, and equal filtered samples at those
// texels' centres (a software rasteriser reads four texels for each of
// those).
ivec2 depth_texel, depth_last, normal_texel, normal_last;

float depth_max = 0.0;

// A depth texel: its window depth and its linear depth.
vec2 depth_at(ivec2 offset)
{
    float d = texelFetch(model_tex, clamp(depth_texel + offset, ivec2(0), depth_last), 0).r;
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
    vec4 t = texelFetch(normal_map, clamp(normal_texel + offset, ivec2(0), normal_last), 0);
    if (t.a == 0.0) {
        normal_missing = true;
        return vec3(0.0);
    }
    return t.rgb / t.a;
}

void main()
{
    ivec2 size = textureSize(model_tex, 0);
    depth_texel = ivec2(pass_tex * vec2(size));
    depth_last = size - ivec2(1);
    size = textureSize(normal_map, 0);
    normal_texel = ivec2(pass_tex * vec2(size));
    normal_last = size - ivec2(1);

    // Both sums run through the centre, which is read once and subtracted
    // twice: 2k - 2 times the centre, minus the 4 side texels per step out.
    int side = (laplace_kernel - 1) / 2;
    float centre = 2.0 * float(laplace_kernel) - 2.0;
    vec3 normals = normal_at(ivec2(0)) * centre;
    vec2 depths = depth_at(ivec2(0)) * centre;
    // A loop that tests its count first runs its body once more with every
    // pixel switched off on a software rasteriser, reads included: the
    // count is tested after each step out instead, and the first step is
    // guarded (a 1 x 1 kernel has none).
    if (side > 0) {
        int i = 1;
        do {
            normals -= normal_at(ivec2(-i, 0)) + normal_at(ivec2(i, 0)) +
                       normal_at(ivec2(0, -i)) + normal_at(ivec2(0, i));
            depths -= depth_at(ivec2(-i, 0)) + depth_at(ivec2(i, 0)) + depth_at(ivec2(0, -i)) +
                      depth_at(ivec2(0, i));
        } while (++i <= side);
    }

    float normal_edge = normal_missing ? 0.0 : length(normals);
    float depth = depth_laplacian(depths, depth_max, 2.0 * centre);
    float depth_edge = max(length(vec3(depth)) - 0.1, 0.0);
    FragColor = vec4(1.0 - max(normal_edge, depth_edge), 0.0, 0.0, 1.0);
}
