#version 450 core

// The frame: edges (with antialiasing weights), fog, bloom, ambient
// occlusion, then exposure, contrast, the colour-grading table and tone
// mapping or HDR display mapping, and the output encoding. The bloom block
// is declared for the reflection only.

layout(location = 0) in vec2 pass_tex;

layout(std140, binding = 8) uniform render_common {
    int use_msaa;
    int use_edge_aa;
    int use_hdr;
    int hdr_output;
    float hdr_white_nits;
    float hdr_peak_nits;
    float hdr_compress_knee;
    float hdr_knee_softness;
};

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

layout(std140, binding = 10) uniform bloom {
    float bloom_exposure;
    float bloom_intensity;
    float bloom_threshold;
    float bloom_operator;
};

layout(binding = 0) uniform sampler2D model_tex;
layout(binding = 1) uniform sampler2D normal_map;
layout(binding = 2) uniform sampler2D emission_map;
layout(binding = 3) uniform sampler2D sobel_tex;
layout(binding = 4) uniform sampler2D shadow_map;
layout(binding = 5) uniform sampler3D lut_tex;
layout(binding = 6) uniform sampler2D shadow_map2;

layout(location = 0) out vec4 FragColor;

// A sample a whole number of texels away from uv, at mip level 0. The
// offset need not be a constant, unlike textureLodOffset's.
vec4 texel_fetch_2d(sampler2D t, vec2 uv, ivec2 offset)
{
    return textureLod(t, uv + vec2(offset) / vec2(textureSize(t, 0)), 0.0);
}

// log2(17): linear 0..16 spans the lookup table.
const float LUT_LOG2_RANGE = 4.087462902069091796875;

vec3 apply_edge(vec3 color, vec2 uv, ivec2 offset, float blend)
{
    float edge = texel_fetch_2d(sobel_tex, uv, offset).r;
    return mix(color, vec3(0.0), (1.0 - edge) * blend);
}

vec3 apply_edge_tex(vec2 uv, ivec2 offset, float blend)
{
    return apply_edge(texel_fetch_2d(model_tex, uv, ivec2(0)).rgb, uv, offset, blend);
}

vec3 smaa_blend(vec2 uv, vec4 w)
{
    vec3 sum = apply_edge_tex(uv, ivec2(0, 0), 1.0) +
               apply_edge_tex(uv, ivec2(-1, 0), w.x) * w.x +
               apply_edge_tex(uv, ivec2(1, 0), w.y) * w.y +
               apply_edge_tex(uv, ivec2(0, 1), w.z) * w.z +
               apply_edge_tex(uv, ivec2(0, -1), w.w) * w.w;
    return sum / (1.0 + w.x + w.y + w.z + w.w);
}

float radial_fog_factor(vec2 uv)
{
    float d = length(texture(normal_map, uv, 0.0).xyz);
    float range = fog_far - fog_near;
    // Equal planes (fog switched off) make a hard step instead of 0 / 0.
    if (range == 0.0)
        return d > fog_near ? 1.0 : 0.0;
    return clamp((d - fog_near) / range, 0.0, 1.0);
}

vec3 apply_contrast(vec3 c)
{
    return (c - 0.5) * (1.0 + contrast) + 0.5;
}

vec3 linear_to_lut(vec3 x)
{
    x = max(x, vec3(0.0));
    return clamp(log2(1.0 + x) / LUT_LOG2_RANGE, 0.0, 1.0);
}

vec3 lut_to_linear(vec3 u)
{
    return exp2(u * LUT_LOG2_RANGE) - 1.0;
}

vec3 apply_lut(vec3 c)
{
    float n = float(textureSize(lut_tex, 0).x);
    vec3 coord = linear_to_lut(c) * (n - 1.0) / n + 0.5 / n;
    return lut_to_linear(texture(lut_tex, coord).rgb);
}

vec3 reinhard_tonemap(vec3 c)
{
    return 1.0 - exp(-c);
}

vec3 aces_tonemap(vec3 c)
{
    return c * (c + 0.25) / (c * (c + 0.5) + 0.1);
}

float compress_knee(float x, float knee, float max_value, float s)
{
    x = max(x, 0.0);
    if (x <= knee)
        return x;
    float t = (x - knee) / max(0.000001, max_value - knee);
    // Without softness the curve's limit is the straight line.
    float curve = s > 0.0 ? log(1.0 + s * t) / log(1.0 + s) : t;
    return knee + (max_value - knee) * curve;
}

vec3 hdr_display_map(vec3 hdr)
{
    // No white level means no range to map into: the peak is the white.
    float peak_rel = hdr_white_nits > 0.0 ? hdr_peak_nits / hdr_white_nits : 1.0;
    float y = dot(hdr, vec3(0.2126, 0.7152, 0.0722));
    float y2 = compress_knee(y, hdr_compress_knee, peak_rel, hdr_knee_softness);
    return hdr * (y > 0.000001 ? y2 / y : 0.0);
}

vec3 linear_to_pq(vec3 l)
{
    const float m1 = 0.1593017578125;
    const float c1 = 0.8359375;
    const float c2 = 18.8515625;
    const float c3 = 18.6875;
    const float m2 = 78.84375;
    vec3 lm = pow(l, vec3(m1));
    return pow((c1 + c2 * lm) / (1.0 + c3 * lm), vec3(m2));
}

vec3 scene_linear_to_pq(vec3 c)
{
    return linear_to_pq(clamp(c * hdr_white_nits / 10000.0, 0.0, 1.0));
}

vec3 scene_linear_to_srgb(vec3 c)
{
    return pow(c, vec3(0.4545454680919647216796875));
}

void main()
{
    vec2 uv = pass_tex;
    vec4 w = texture(shadow_map2, uv);

    vec3 color;
    if (use_edge_aa != 0)
        color = smaa_blend(uv, w);
    else
        color = apply_edge_tex(uv, ivec2(0), 1.0);

    float fog = radial_fog_factor(uv);
    vec3 highlight = texture(emission_map, uv).rgb;
    float ao = texture(shadow_map, uv).r;
    if (use_ssao != 0)
        color *= mix(1.0, ao, ssao_weight);

    if (use_hdr != 0) {
        vec3 hdr = color * lighting_exposure + highlight * (1.0 - fog);
        hdr = mix(hdr, fog_color, fog);
        hdr = apply_contrast(hdr);
        hdr = apply_lut(hdr);
        if (hdr_output != 0)
            hdr = hdr_display_map(hdr);
        else
            hdr = mix(reinhard_tonemap(hdr), aces_tonemap(hdr), lighting_operator);

        float edge_blend = 1.0 - fog;
        if (use_edge_aa != 0)
            edge_blend = max(edge_blend - (w.x + w.y + w.z + w.w) * 0.125, 0.0);
        color = apply_edge(hdr, uv, ivec2(0), edge_blend);
    } else {
        color = mix(color, fog_color, fog);
        color = color + highlight * 2.0;
    }

    if (hdr_output != 0)
        FragColor = vec4(scene_linear_to_pq(color), 1.0);
    else
        FragColor = vec4(scene_linear_to_srgb(color), 1.0);
}
