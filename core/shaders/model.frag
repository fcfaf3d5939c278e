#version 450 core

// Lit models: Cook-Torrance over the light table with procedural roughness
// and metallic noise, four shadow cascades (filtered or variance maps), and
// the six targets the later passes read. Everything is lit in world space.
//
// The base colour multiplies the summed diffuse light once, at the output:
//   colour = (ambient + sum_i diffuse_i * s_i) * base + sum_i specular_i * [i != 0 or lit]
// where s_0 = mix(shadow_tint, 1, shadow) and s_i = 1 for the other lights.
// With the tint kept in 0..1 a shadow only ever takes light 0 away, never
// adds to it, and the ambient light stays in the shadow.
//
// A software rasteriser runs both sides of every branch, and the body of a
// loop once even when it runs no times, so switches in the program's name
// leave out what a pass's settings or a material never use:
// - SHADOW_VSM: variance maps only; SHADOW_PCF: filtered depth maps only;
//   neither: the shadow uniform chooses;
// - PLAIN: a material without a normal map and without surface noise
//   (its octaves 0): no tangent frame, no noise, no object position.

layout(location = 0) in vec2 pass_tex;
layout(location = 1) in vec3 surface_normal;
layout(location = 2) in vec3 orig_normal;
layout(location = 3) in vec4 world_pos;
#ifndef PLAIN
layout(location = 4) in vec3 frame_tangent;
layout(location = 5) in vec3 frame_bitangent;
layout(location = 6) in vec3 object_pos;
#endif

layout(std140, binding = 1) uniform lighting {
    vec3 light_pos[32];
    vec3 light_color[32];
    vec3 light_dir[32];
    vec3 attenuation[32];
    int light_directional[32];
    int nr_lights;
    int use_normals;
    vec3 light_ambient;
};

layout(std140, binding = 2) uniform shadow {
    mat4 shadow_mvp[4];
    float cascade_distances[4];
    float light_far[4];
    vec3 shadow_tint;
    int shadow_vsm;
    int shadow_outline;
    float shadow_outline_threshold;
};

layout(std140, binding = 3) uniform transform {
    mat4 trans;
};

layout(std140, binding = 4) uniform projview {
    mat4 proj;
    mat4 view;
    mat4 inverse_view;
};

layout(std140, binding = 7) uniform material {
    float reflectivity;
    float shine_damper;
    float roughness;
    float metallic;
    float roughness_ceil;
    float roughness_amp;
    int roughness_oct;
    float roughness_scale;
    float metallic_ceil;
    float metallic_amp;
    int metallic_oct;
    float metallic_scale;
    int metallic_mode;
    int shared_scale;
};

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

layout(std140, binding = 9) uniform outline {
    int outline_exclude;
    int sobel_solid;
    float sobel_solid_id;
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
// Cascade i is layer i.
layout(binding = 4) uniform sampler2DArray shadow_map;

layout(location = 0) out vec4 FragColor;
layout(location = 1) out vec4 EmissiveColor;
layout(location = 2) out vec4 EdgeNormal;
layout(location = 3) out float EdgeDepthMask;
layout(location = 4) out vec4 ViewPosition;
layout(location = 5) out vec4 Normal;

const float PI = 3.14159265358979;
// Filtered maps: how fast the depth of a surface meeting the receiver in a
// crease may rise off the receiver's plane, per unit of distance across
// the map, before it counts as a caster beside a lit point (world units).
const float CONE = 3.0;

// -- shadows -------------------------------------------------------------

float linear_depth(float z, float n, float f)
{
    return n * f / (f - z * (f - n));
}


// How much of the point at uv in the map a cascade's texels occlude, their
// tests weighed bilinearly, against the receiver at pos: each texel is
// tested against the receiver's own plane through it (slope: the plane's
// depth per unit of map coordinates), as far off the fragment's depth as
// the plane is either way, and further by cone per unit of distance from
// the fragment in the map. size: the map's, in texels.
float shadow_hit(vec3 pos, vec2 uv, vec2 size, int cascade, float bias, vec2 slope, vec2 cone)
{
    vec2 texel = 1.0 / size;
    vec2 at = uv * size - 0.5;
    vec2 f = fract(at);
    // Texels (x0, y1), (x1, y1), (x1, y0), (x0, y0).
    vec4 depth = textureGather(shadow_map, vec3((floor(at) + 1.0) / size, float(cascade)), 0);
    vec2 near = (floor(at) + 0.5) / size - pos.xy;
    vec2 x = vec2(near.x, near.x + texel.x), y = vec2(near.y, near.y + texel.y);
    vec2 across = slope.x * x, down = slope.y * y;
    vec4 plane = vec4(across.x + down.y, across.y + down.y, across.y + down.x, across.x + down.x);
    vec2 x2 = x * x * cone.x * cone.x, y2 = y * y * cone.y * cone.y;
    vec4 spread = sqrt(vec4(x2.x + y2.y, x2.y + y2.y, x2.y + y2.x, x2.x + y2.x));
    vec4 hit = vec4(greaterThan(depth, pos.z + bias + abs(plane) + spread));
    return mix(mix(hit.w, hit.z, f.x), mix(hit.x, hit.y, f.x), f.y);
}

// The shadow passes keep the greater depth, so a stored depth above the
// fragment's is an occluder nearer to the light. Each tap weighs the tests
// of the four texels around it by their bilinear weights, so the filtered
// edge falls smoothly instead of in 25 steps. The taps run in a loop whose
// length is a uniform: with variance maps it is 0, and a software
// rasteriser, which runs both sides of every branch, runs one masked tap
// instead of 25 unrolled ones.
//
// A texel holding the receiver's own surface, two texels over on a face
// slanted to the light, lies on its plane: no occluder. Where the fragment
// itself is lit, a surface meeting its own in a crease (the ground in front
// of a wall's foot) stands off its plane, but only by as much as it is far
// from the fragment: a cone that widens with the distance leaves it out,
// while a caster standing well off the surface still softens the edge of
// its shadow. The cone narrows as the fragment's own texels are occluded,
// so a contact keeps its shadow and a penumbra has no seam.
float shadow_pcf(vec3 pos, int cascade, float w, float bias, vec2 slope, vec2 cone, int taps)
{
    vec2 size = vec2(textureSize(shadow_map, 0).xy);
    vec2 texel = 1.0 / size;
    // Gathers stay inside the map: its border counts as an occluder.
    vec2 centre = clamp(pos.xy, 0.5 * texel, 1.0 - 0.5 * texel);
    vec2 spread = cone * (1.0 - shadow_hit(pos, centre, size, cascade, bias, slope, vec2(0.0)));
    float count = 0.0;
    for (int i = 0; i < taps; i++) {
        vec2 uv = clamp(pos.xy + vec2(i % 5 - 2, i / 5 - 2) * texel, 0.5 * texel, 1.0 - 0.5 * texel);
        count += shadow_hit(pos, uv, size, cascade, bias, slope, spread);
    }
    return 1.0 - count / 25.0 * w;
}

// The receiver's plane in a cascade's map: how its depth there changes per
// unit of map coordinates, from the fragment's change across the screen
// (dx, dy: world position per pixel). The triangle's own plane, not its
// normal's, which on a smooth surface leans off its flat facets. Zero where
// the two changes do not span a plane in the map (a surface edge-on).
vec2 shadow_slope(mat4 light_mx, vec3 pos, vec3 dx, vec3 dy)
{
    vec4 q = light_mx * vec4(pos, 1.0);
    vec3 ndc = q.xyz / q.w;
    vec4 qx = light_mx * vec4(dx, 0.0), qy = light_mx * vec4(dy, 0.0);
    // Map coordinates run at half the clip coordinates' rate, v downward.
    vec3 ex = (qx.xyz - ndc * qx.w) / q.w * vec3(0.5, -0.5, 1.0);
    vec3 ey = (qy.xyz - ndc * qy.w) / q.w * vec3(0.5, -0.5, 1.0);
    float det = ex.x * ey.y - ey.x * ex.y;
    if (!(abs(det) > 1e-6 * length(ex.xy) * length(ey.xy)))
        return vec2(0.0);
    return vec2(ex.z * ey.y - ey.z * ex.y, ex.x * ey.z - ey.x * ex.z) / det;
}

float shadow_variance(vec3 pos, int cascade)
{
    float d = linear_depth(pos.z, 0.1, light_far[cascade]);

    // The moments of the four texels around the point, weighed bilinearly.
    // A texel no caster covered (second moment below 0, as cleared) counts
    // as unshadowed: its -1 in the mean would read as a caster in front of
    // every receiver beside it. Alone among covered ones it takes the value
    // of the plane through the other three, which is exact on a flat
    // receiver; beside other uncovered ones it takes the fragment's own
    // depth.
    vec2 size = vec2(textureSize(shadow_map, 0).xy);
    vec2 at = pos.xy * size - 0.5;
    vec2 f = fract(at);
    vec3 corner = vec3((floor(at) + 1.0) / size, float(cascade));
    // Texels (x0, y1), (x1, y1), (x1, y0), (x0, y0): each one's neighbours
    // are the next and the previous, its opposite two further.
    vec4 first = textureGather(shadow_map, corner, 0);
    vec4 second = textureGather(shadow_map, corner, 1);
    vec4 covered = vec4(greaterThanEqual(second, vec4(0.0)));
    float nr_covered = dot(covered, vec4(1.0));
    if (nr_covered == 0.0)
        return 1.0;
    bool plane = nr_covered == 3.0;
    first = mix(plane ? first.yzwx + first.wxyz - first.zwxy : vec4(d), first, covered);
    second = mix(plane ? second.yzwx + second.wxyz - second.zwxy : vec4(d * d), second, covered);
    vec4 weight = vec4((1.0 - f.x) * f.y, f.x * f.y, f.x * (1.0 - f.y), (1.0 - f.x) * (1.0 - f.y));
    vec2 moments = vec2(dot(weight, first), dot(weight, second));

    float m1 = moments.x;
    float m2 = max(moments.y, m1 * m1);
    if (d < m1)
        return 1.0;

    // Across a caster's edge the filter blends the caster's and the
    // receiver's moments, and the bound p falls linearly over one texel:
    // that ramp is the soft edge. Where two casters' moments blend, p stays
    // above 0 in the shadow (light bleeding); cutting off its lowest fifth
    // darkens most of that while it keeps four fifths of the ramp.
    float variance = max(m2 - m1 * m1, 0.000001);
    float p = variance / (variance + (d - m1) * (d - m1));
    return clamp((p - 0.2) / 0.8, 0.0, 1.0);
}

// A world point in a cascade's map: map coordinates, v downward, and its
// depth clamped to the map's range; w is the light's clip w.
vec4 shadow_map_pos(mat4 light_mx, vec3 p)
{
    vec4 shadow_pos = light_mx * vec4(p, 1.0);
    vec3 pos = shadow_pos.xyz / shadow_pos.w;
    pos.xy = pos.xy * 0.5 + 0.5;
    pos.y = 1.0 - pos.y;
    pos.z = clamp(pos.z, 0.0, 1.0);
    return vec4(pos, shadow_pos.w);
}

// How far a surface turned from light 0 by light_dot is shadowed: the
// maps' factor, mixed toward 1 as the surface turns away; 1 facing away.
float shadow_turned(float factor, float light_dot)
{
    if (light_dot < 0.0)
        return 1.0;
    // Rounding can push light_dot a hair above 1.
    return mix(factor, 1.0, pow(max(1.0 - light_dot, 0.0), 1.3));
}

// 1 where light 0 reaches the fragment, toward 0 where it is shadowed, for
// the (normal-mapped) normal n. The same for the surface's own normal goes
// to outline: a shadow's outline follows its shape, not a normal map's
// detail, which would speckle it across the shadow.
float shadow_factor(vec3 n, vec3 surface_n, vec4 view_pos, out float outline)
{
    // Before any branch: neighbouring pixels work these out together.
    vec3 dx = dFdx(world_pos.xyz), dy = dFdy(world_pos.xyz);
    vec3 to_light = normalize(-light_dir[0]);
    float light_dot = dot(n, to_light);
    float surface_dot = dot(surface_n, to_light);

    int cascade = 3;
    for (int i = 0; i < 4; i++)
        if (cascade_distances[i] > -view_pos.z) {
            cascade = i;
            break;
        }

    mat4 light_mx = shadow_mvp[cascade];
    vec2 size = vec2(textureSize(shadow_map, 0).xy);
    // One texel in world units across the map.
    vec2 texel_span = 2.0 / (vec2(length(vec3(light_mx[0][0], light_mx[1][0], light_mx[2][0])),
                                  length(vec3(light_mx[0][1], light_mx[1][1], light_mx[2][1]))) *
                             size);

#if !defined(SHADOW_PCF)
    // The maps hold the lit sides of casters and receivers alike, one depth
    // per texel. Along a crease a variance map's texel holds the surface
    // and what stands in front of it, nearer the light, and the surface's
    // nearest row of texels would shadow itself: look the map up from a
    // point moved off the surface along its own normal, a texel's width
    // where it faces the light, twice that where it turns from it.
    float lift = max(texel_span.x, texel_span.y) * (2.0 - clamp(surface_dot, 0.0, 1.0));
    vec3 lifted = shadow_map_pos(light_mx, world_pos.xyz + surface_n * lift).xyz;
    float variance_factor = shadow_variance(lifted, cascade);
#endif
#if !defined(SHADOW_VSM)
    // Filtered maps test each texel against the receiver's own plane
    // instead, in a cone that leaves out the surfaces its plane meets.
    const float bias = 0.0008;
    vec4 map_pos = shadow_map_pos(light_mx, world_pos.xyz);
    vec3 pos = map_pos.xyz;
    float w = map_pos.w;
    vec2 slope = shadow_slope(light_mx, world_pos.xyz, dx, dy);
    // The map's depth per world unit along the light.
    float depth_scale = length(vec3(light_mx[0][2], light_mx[1][2], light_mx[2][2]));
    vec2 cone = CONE * depth_scale * texel_span * size;
#endif
#if defined(SHADOW_VSM)
    float factor = variance_factor;
#elif defined(SHADOW_PCF)
    float factor = shadow_pcf(pos, cascade, w, bias, slope, cone, 25);
#else
    int taps = shadow_vsm != 0 ? 0 : 25;
    float factor = shadow_vsm != 0 ? variance_factor :
                                     shadow_pcf(pos, cascade, w, bias, slope, cone, taps);
#endif

    outline = shadow_turned(factor, surface_dot);
    return shadow_turned(factor, light_dot);
}

// -- procedural surface --------------------------------------------------

float hash(vec3 c)
{
    c = fract(c * 0.3183099 + vec3(0.1, 0.2, 0.3));
    c *= 17.0;
    return fract(c.x * c.y * c.z * (c.x + c.y + c.z));
}

float value_noise(vec3 p)
{
    vec3 i = floor(p);
    vec3 f = fract(p);
    vec3 u = f * f * (3.0 - 2.0 * f);

    return mix(mix(mix(hash(i + vec3(0.0, 0.0, 0.0)), hash(i + vec3(1.0, 0.0, 0.0)), u.x),
                   mix(hash(i + vec3(0.0, 1.0, 0.0)), hash(i + vec3(1.0, 1.0, 0.0)), u.x), u.y),
               mix(mix(hash(i + vec3(0.0, 0.0, 1.0)), hash(i + vec3(1.0, 0.0, 1.0)), u.x),
                   mix(hash(i + vec3(0.0, 1.0, 1.0)), hash(i + vec3(1.0, 1.0, 1.0)), u.x), u.y), u.z);
}

float fractal_sum(vec3 p, float amp, int octaves)
{
    float sum = 0.0;
    float a = amp;

    for (int j = 0; j < octaves; j++) {
        sum += a * value_noise(p);
        a *= amp;
        p *= 2.0;
    }
    return sum;
}

// -- lights ----------------------------------------------------------------

// Light i's diffuse and specular parts; the base colour comes in once, at
// the output. A software rasteriser runs both sides of a branch, so either
// kind of light gets its vector from one select and one normalisation.
vec3 light_term(int i, vec3 n, vec3 v, float nv, float gv, float alpha2, float k, vec3 f0,
                float diffuse_k, out vec3 specular)
{
    bool directional = light_directional[i] != 0;
    vec3 to_light = directional ? -light_dir[i] : light_pos[i] - world_pos.xyz;
    float len2 = dot(to_light, to_light);
    float inv_len = inversesqrt(len2);
    vec3 l = to_light * inv_len;
    float d = len2 * inv_len;
    vec3 a = attenuation[i];
    float atten = directional ? 1.0 : 1.0 / max(a.x + a.y * d + a.z * len2, 0.001);

    vec3 h = normalize(l + v);
    float nl = max(dot(n, l), 0.0);
    float nh = max(dot(n, h), 0.0);
    float vh = max(dot(v, h), 0.0);

    float q = max(nh * nh * (alpha2 - 1.0) + 1.0, 0.00001);
    float x = max(1.0 - vh, 0.0);
    float x2 = x * x;
    vec3 F = clamp(f0 + (1.0 - f0) * (x2 * x2 * x), 0.00001, 1.0);
    float gl = nl / (nl * (1.0 - k) + k);
    float G = max(gv * gl, 0.00001);

    vec3 light = nl * atten * light_color[i];
    // D * G / (4 nl nv), with D = alpha2 / (PI q^2), in one division.
    specular = F * (alpha2 * G / (4.0 * PI * q * q * max(nl * nv, 0.001))) * light;
    return (1.0 - F) * diffuse_k * light;
}

// -- main ----------------------------------------------------------------

void main()
{
    vec3 geom_n = normalize(surface_normal);
    vec3 n = geom_n;
#ifndef PLAIN
    if (use_normals != 0) {
        mat3 tbn = mat3(frame_tangent, frame_bitangent, surface_normal);
        vec3 mapped = tbn * (texture(normal_map, pass_tex).rgb * 2.0 - 1.0);
        // A texel that maps to no direction keeps the surface's own normal.
        if (dot(mapped, mapped) > 1e-12)
            n = normalize(mapped);
    }
#endif

    vec3 v = normalize(inverse_view[3].xyz - world_pos.xyz);
    vec4 base = texture(model_tex, pass_tex);
    vec4 emission_sample = texture(emission_map, pass_tex);
    vec4 view_pos = view * world_pos;

    float outline_shadow;
    float shadow = shadow_factor(n, geom_n, view_pos, outline_shadow);
    // How much of light 0 reaches the fragment, per channel: all of it when
    // lit, the tint's share of it in full shadow.
    vec3 light0_share = mix(clamp(shadow_tint, 0.0, 1.0), vec3(1.0), shadow);

#ifdef PLAIN
    float p_rough = roughness;
    float p_metal = metallic;
#else
    // The surface noise depends on the fragment only, not on the light.
    vec3 rough_src = object_pos * roughness_scale;
    vec3 metal_src = shared_scale != 0 ? rough_src : object_pos * metallic_scale;
    float rough_noise = fractal_sum(rough_src, roughness_amp, roughness_oct);
    float metal_noise;
    if (metallic_mode == 1)
        metal_noise = rough_noise;
    else if (metallic_mode == 2)
        metal_noise = 1.0 - rough_noise;
    else
        metal_noise = fractal_sum(metal_src, metallic_amp, metallic_oct);

    float p_rough = roughness_oct > 0 ? mix(roughness, roughness_ceil, rough_noise) : roughness;
    float p_metal = metallic_oct > 0 ? mix(metallic, metallic_ceil, metal_noise) : metallic;
#endif

    float alpha = clamp(p_rough * p_rough, 0.05, 0.98);
    float alpha2 = alpha * alpha;
    float k = (alpha + 1.0) * (alpha + 1.0) / 8.0;
    vec3 f0 = mix(vec3(0.04), base.rgb, p_metal);

    // What depends on the fragment only, not on the light.
    float nv = max(dot(n, v), 0.0);
    float gv = nv / (nv * (1.0 - k) + k);
    float diffuse_k = (1.0 - metallic) / PI;

    // Light 0, the shadowed one, outside the loop: at a constant index its
    // uniforms are read once for a block of pixels, not once per pixel.
    vec3 specular0;
    vec3 diffuse0 = light_term(0, n, v, nv, gv, alpha2, k, f0, diffuse_k, specular0);
    bool any_light = nr_lights > 0;
    vec3 diffuse_sum = any_light ? diffuse0 * light0_share : vec3(0.0);
    vec3 specular_sum = any_light && !(shadow < 1.0) ? specular0 : vec3(0.0);

    int count = min(nr_lights, 32);
    for (int i = 1; i < count; i++) {
        vec3 specular;
        diffuse_sum += light_term(i, n, v, nv, gv, alpha2, k, f0, diffuse_k, specular);
        specular_sum += specular;
    }
    diffuse_sum += light_ambient;

    FragColor = vec4(diffuse_sum, 1.0) * base + vec4(specular_sum, 1.0);

    vec3 source = bloom_intensity > 0.0 ? emission_sample.rgb : base.rgb;
    vec3 emission = max(source - bloom_threshold, 0.0) * abs(bloom_intensity);
    if (use_hdr == 0)
        emission = min(emission, vec3(1.0));
    EmissiveColor = vec4(emission, 1.0);

    ViewPosition = view_pos;
    Normal = vec4(mat3(view) * geom_n * 0.5 + 0.5, 1.0);
    EdgeDepthMask = gl_FragCoord.z;

    if (sobel_solid != 0) {
        EdgeNormal = vec4(base.rgb, sobel_solid_id);
    } else if (outline_exclude != 0) {
        EdgeNormal = vec4(0.0, 0.0, 0.0, 1.0);
        EdgeDepthMask = 1.0;
    } else {
        EdgeNormal = vec4((normalize(orig_normal) + 1.0) / 2.0, 1.0);
        if (shadow_outline != 0 && outline_shadow < shadow_outline_threshold)
            EdgeNormal = vec4(0.0, 0.0, 0.0, 1.0);
    }
}
