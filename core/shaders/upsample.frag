#version 450 core

// Bloom: the blurred emission over the full-size one.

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

layout(std140, binding = 10) uniform bloom {
    float bloom_exposure;
    float bloom_intensity;
    float bloom_threshold;
    float bloom_operator;
};

layout(binding = 0) uniform sampler2D model_tex;
layout(binding = 2) uniform sampler2D emission_map;

layout(location = 0) out vec4 FragColor;

void main()
{
    // The blurred emission comes at a quarter of the size, filtered; the
    // full-size one is read texel for texel.
    vec3 blurred = textureLod(model_tex, pass_tex, 0.0).rgb;
    vec3 emission = texelFetch(emission_map, ivec2(pass_tex * vec2(textureSize(emission_map, 0))), 0).rgb;

    if (use_hdr != 0)
        FragColor = vec4((emission + blurred * bloom_intensity) * bloom_exposure, 1.0);
    else
        FragColor = vec4(mix(emission, blurred, clamp(bloom_intensity, 0.0, 1.0)), 1.0);
}
