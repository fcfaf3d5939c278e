#version 450 core

// Ambient occlusion: the share of a hemisphere of kernel samples around
// each point that no nearer geometry covers.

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

layout(std140, binding = 4) uniform projview {
    mat4 proj;
    mat4 view;
    mat4 inverse_view;
};

layout(binding = 0) uniform sampler2D model_tex;
layout(binding = 1) uniform sampler2D normal_map;
layout(binding = 3) uniform sampler2D sobel_tex;

layout(location = 0) out float FragColor;

void main()
{
    vec2 uv = pass_tex;
    mat4 inv_proj = inverse(proj);

    float z = clamp(texture(model_tex, uv).r, 0.0, 1.0);
    // A zero noise texel has no direction: it stays zero, and the frame
    // below falls back to a fixed one.
    vec2 noise = texture(sobel_tex, uv * ssao_noise_scale).rg;
    vec3 r = vec3(dot(noise, noise) > 0.0 ? normalize(noise) : vec2(0.0), 0.0);
    vec3 n = normalize(texture(normal_map, uv).xyz * 2.0 - 1.0);

    vec4 p4 = inv_proj * vec4(uv.x * 2.0 - 1.0, (1.0 - uv.y) * 2.0 - 1.0, z, 1.0);
    vec3 p = p4.xyz / p4.w;

    // A rotation vector parallel to the normal leaves no tangent: take one
    // from the axis the normal is furthest from.
    vec3 t = r - n * dot(r, n);
    if (dot(t, t) < 1e-8)
        t = cross(n, abs(n.x) < 0.9 ? vec3(1.0, 0.0, 0.0) : vec3(0.0, 1.0, 0.0));
    t = normalize(t);
    vec3 b = cross(n, t);
    mat3 frame = mat3(t, b, n);

    float depth_scale = clamp(p.z / far_plane, 0.1, 1.0);
    float bias = mix(0.01, 0.05, 1.0 - depth_scale);
    float scale = clamp(1.0 - p.z / far_plane, 0.1, 1.0);
    float radius = ssao_radius * scale;

    // A sample point and its projection are linear in its kernel vector:
    // the pixel's own plus the frame's (scaled by the radius) times the
    // vector, whose products are worked out once for every sample.
    vec4 o_pixel = proj * vec4(p, 1.0);
    mat3x4 o_frame = mat3x4(proj[0], proj[1], proj[2]) * frame * radius;
    vec3 z_frame = vec3(frame[0].z, frame[1].z, frame[2].z) * radius;

    float occlusion = 0.0;
    for (int i = 0; i < 64; i++) {
        vec3 k = ssao_kernel[i];
        float s_z = p.z + dot(z_frame, k);
        vec4 o = o_pixel + o_frame * k;
        o.xyz = o.xyz / o.w * 0.5 + 0.5;

        float zq = clamp(textureLod(model_tex, vec2(o.x, 1.0 - o.y), 0.0).r, 0.0, 1.0);
        vec4 q4 = inv_proj * vec4(o.x * 2.0 - 1.0, o.y * 2.0 - 1.0, zq, 1.0);
        vec3 q = q4.xyz / q4.w;

        // At equal depths the ratio's limit is full range.
        float dz = abs(p.z - q.z);
        float range = dz > 0.0 ? smoothstep(0.0, 1.0, radius / dz) : 1.0;
        if (q.z >= s_z + bias)
            occlusion += range;
    }

    FragColor = 1.0 - occlusion / 64.0;
}
