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

// log2(17): linear 0..16 spans the lookup table.
const float LUT_LOG2_RANGE = 4.087462902069091796875;

vec3 apply_edge(vec3 color, float edge, float blend)
{
    return mix(color, vec3(0.0), (1.0 - edge) * blend);
}

float radial_fog_factor(vec2 uv)
{
    float d = length(texel_fetch_2d(normal_map, uv, ivec2(0)).xyz);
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

// Built with SDR_OUTPUT for a display without HDR output, the display
// mapping and PQ encoding are left out instead of branched over: a software
// rasteriser would run them for every pixel.
bool hdr_output_on()
{
#ifdef SDR_OUTPUT
    return false;
#else
    return hdr_output != 0;
#endif
}

// The output encodings. PQ (SMPTE ST 2084) with hdr_output: each channel
// L = the colour times the paper white over 10000 nits, clamped to 0..1,
// then ((c1 + c2 L^m1) / (1 + c3 L^m1))^m2. sRGB without: each channel to
// the power 1/2.2. Both begin by raising to a power, and one power serves
// both: a software rasteriser runs both sides of a branch on the setting.
const float PQ_M1 = 0.1593017578125;
const float PQ_C1 = 0.8359375;
const float PQ_C2 = 18.8515625;
const float PQ_C3 = 18.6875;
const float PQ_M2 = 78.84375;
const float SRGB_POWER = 0.4545454680919647216796875;

vec3 encode_output(vec3 c)
{
    bool pq = hdr_output_on();
    vec3 base = pq ? clamp(c * hdr_white_nits / 10000.0, 0.0, 1.0) : c;
    vec3 lm = pow(base, vec3(pq ? PQ_M1 : SRGB_POWER));
    return pq ? pow((PQ_C1 + PQ_C2 * lm) / (1.0 + PQ_C3 * lm), vec3(PQ_M2)) : lm;
}

void main()
{
    vec2 uv = pass_tex;
    vec3 base = texel_fetch_2d(model_tex, uv, ivec2(0)).rgb;
    float edge = texel_fetch_2d(sobel_tex, uv, ivec2(0)).r;

    // The colour darkened by the edges at the pixel and, by the
    // antialiasing weights, at its four neighbours: the weights pass has
    // worked out the factor that comes to, and the weights' sum over 4.
    // Without edge antialiasing that texture is white, and the pixel's own
    // edge alone darkens it.
    vec4 aa = texel_fetch_2d(shadow_map2, uv, ivec2(0));
    float edge_factor = use_edge_aa != 0 ? aa.r : edge;
    float weight_sum = use_edge_aa != 0 ? aa.g * 4.0 : 0.0;
    vec3 color = base * edge_factor;

    float fog = radial_fog_factor(uv);
    vec3 highlight = texel_fetch_2d(emission_map, uv, ivec2(0)).rgb;
    // Ambient occlusion comes at a quarter of the size: filtered.
    float ao = textureLod(shadow_map, uv, 0.0).r;
    if (use_ssao != 0)
        color *= mix(1.0, ao, ssao_weight);

    if (use_hdr != 0) {
        vec3 hdr = color * lighting_exposure + highlight * (1.0 - fog);
        hdr = mix(hdr, fog_color, fog);
        hdr = apply_contrast(hdr);
        hdr = apply_lut(hdr);
        if (hdr_output_on())
            hdr = hdr_display_map(hdr);
        else
            hdr = mix(reinhard_tonemap(hdr), aces_tonemap(hdr), lighting_operator);

        float edge_blend = 1.0 - fog;
        if (use_edge_aa != 0)
            edge_blend = max(edge_blend - weight_sum * 0.125, 0.0);
        color = apply_edge(hdr, edge, edge_blend);
    } else {
        color = mix(color, fog_color, fog);
        color = color + highlight * 2.0;
    }

    FragColor = vec4(encode_output(color), 1.0);
}
