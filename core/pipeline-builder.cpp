// core/pipeline-builder: the engine's standard multi-pass pipeline.
//
// [SECTION] Pass operations
// [SECTION] Build
//
// The passes, in drawing order (conditions in brackets):
//    1-4  shadow cascades 0..3 ("shadow_vsm" or "shadow"), each into its
//         layer of one array
//      5  model: six colour targets and depth
//   6-9   bloom: downsample, vblur, hblur (quarter size), upsample
//     10  edge ("sobel", "sobel-msaa" or "laplace")
//     11  smaa-weights              [edge_antialiasing]
//  12-14  ssao, vblur, hblur        [ssao] (quarter size)
//     15  combine: stop level 1, the frame while running
//  16-18  pause blur: downsample, vblur, hblur (quarter size)
//     19  contrast: stop level 2, the frame while paused
//
// With model_msaa, post-processing reads resolved copies (RM_BLIT) of the
// model targets, depth included, except the Sobel edge program, which reads
// the multisampled ones. With shadow_msaa each cascade is drawn into
// multisampled targets of its own and resolved into its layer.
//
// The cascades are the layers of one array texture, which the model pass
// reads with one lookup whichever the cascade: a software rasteriser runs
// both sides of every branch, so four maps behind a branch on the cascade
// would cost four reads per pixel (a hundred with filtered maps). Each
// cascade pass clears and draws its own layer alone, so a pass left out of
// a frame keeps what it drew before.
#include "core/pipeline-builder.h"

#include "core/camera.h"
#include "core/display-glfw.h"
#include "core/light.h"
#include "core/linmath.h"
#include "core/lut.h"
#include "core/ssao.h"
#include "core/util.h"
#include "core/view.h"
#include "core/vorn.h"

#include <climits>
#include <cmath>

// -- types ------------------------------------------------------------------

// What one build reads of the render options and derives from them.
struct build_state {
    pipeline        *pl;
    struct mq       *mq;
    render_method   method;         // model targets read by post-processing
    render_method   edge_method;    // model targets read by the edge program
    const char      *edge_prog;
    texture_format  hdr_fmt;
    texture_format  edge_factor_fmt;    // of the antialiasing weights pass
    bool            ssao;
    bool            edge_aa;
    bool            vsm;
    bool            shadow_msaa;
    bool            model_msaa;
};

// -- globals ----------------------------------------------------------------

// Colour formats tried for HDR targets, best first.
static const texture_format hdr_fmts[] = {
    TEX_FMT_RGB16F, TEX_FMT_RGBA16F, TEX_FMT_RGB32F, TEX_FMT_RGBA32F,
};

// The engine's one SSAO kernel and noise; follows the "ssao" option at every
// build and is never released by a pipeline. (The type's name is taken by
// its typedef, hence the suffix.)
static struct ssao_state ssao_state_static;

// Shadow maps never drop below this side, whatever the screen density says.
#define SHADOW_MAP_MIN_SIDE 1024
// Nor grow beyond this one, whatever the renderer's limit: every cascade is
// a layer of one array, four of them at this side already take 32 MiB of
// moments, and a software rasteriser reports limits of 16384 that it cannot
// fill every frame.
#define SHADOW_MAP_MAX_SIDE 1024

// -- internal declarations --------------------------------------------------

static bool shadow_resize(render_pass_ops_params *params, unsigned int *width,
                          unsigned int *height);
static void shadow_prepare(render_pass_ops_params *params);
static bool shadow_keep(render_pass_ops_params *params);
static bool model_resize(render_pass_ops_params *params, unsigned int *width,
                         unsigned int *height);
static void model_prepare(render_pass_ops_params *params);
static bool postproc_resize(render_pass_ops_params *params, unsigned int *width,
                            unsigned int *height);
static void postproc_prepare(render_pass_ops_params *params);

const struct render_pass_ops shadow_ops = { shadow_resize, shadow_prepare, shadow_keep };
const struct render_pass_ops model_ops = { model_resize, model_prepare, NULL };
const struct render_pass_ops postproc_ops = { postproc_resize, postproc_prepare, NULL };

// -- helpers ----------------------------------------------------------------

static bool is_pow2(unsigned int x)
{
    return x && !(x & (x - 1));
}

// A post-processing pass with one colour target; sources end with {}.
// shader_sdr: the program drawn in its place while HDR output is off.
static cres(render_pass *) add_postproc(pipeline *pl, const char *name, const char *shader,
                                        render_source *sources, texture_format fmt, float scale,
                                        unsigned int stop_level, const char *shader_sdr = NULL)
{
    fbo_attconfig color = { .format = fmt, .load_action = FBOLOAD_DONTCARE };

    return pipeline_add_pass(pl,
                             .source        = sources,
                             .ops           = &postproc_ops,
                             .shader        = shader,
                             .shader_sdr    = shader_sdr,
                             .name          = name,
                             .color_config  = &color,
                             .attachment    = fa_color_texture(0),
                             .stop_level    = stop_level,
                             .scale         = scale,
                             .cascade       = 0);
}

// =============================================================================
// [SECTION] Pass operations
// =============================================================================

// Frustum width of the camera's first cascade over the screen width in
// points: the world size of one screen point at that cascade's near plane.
// NaN when the cascade's matrices describe no frustum.
static double cascade0_density(struct camera *camera, unsigned int width)
{
    struct subview *sv = &camera->view.subview[0];
    mat4x4 pv, inv_pv;

    mat4x4_mul(pv, sv->proj_mx, sv->view_mx);
    mat4x4_invert(inv_pv, pv);

    vec4 left = { -1.0f, 0.0f, 0.0f, 1.0f };
    vec4 right = { 1.0f, 0.0f, 0.0f, 1.0f };
    mat4x4_mul_vec4_post(left, inv_pv, left);
    mat4x4_mul_vec4_post(right, inv_pv, right);
    vec3_scale(left, left, 1.0f / left[3]);
    vec3_scale(right, right, 1.0f / right[3]);

    double frustum_width = fabs((double)right[0] - (double)left[0]) / cos(M_PI / 4);

    // A window not yet measured reports no scale: count pixels as points.
    float scale = display_get_scale();
    if (!(scale > 0.0f))
        scale = 1.0f;
    double screen_width = (double)width / scale;

    return frustum_width / screen_width;
}

static bool shadow_resize(render_pass_ops_params *params, unsigned int *width,
                          unsigned int *height)
{
    // Without a renderer there is no limit to ask: keep to the smallest map.
    int limit = params->renderer ?
        renderer_query_limits(params->renderer, RENDER_LIMIT_MAX_TEXTURE_SIZE) : 0;
    if (limit > SHADOW_MAP_MAX_SIDE)
        limit = SHADOW_MAP_MAX_SIDE;
    if (limit < SHADOW_MAP_MIN_SIDE)
        limit = SHADOW_MAP_MIN_SIDE;

    unsigned int max_side = *width > *height ? *width : *height;
    int side = max_side > (unsigned int)limit ? limit : (int)max_side;

    // The layers of one array share one size, whichever the cascade: the
    // first cascade's.
    if (params->camera) {
        double density = cascade0_density(params->camera, *width);
        double want = 1.0 / density;

        // A frustum without width (density 0) asks for an endless map: take
        // the largest. No frustum at all (NaN) keeps the viewport's side.
        // Either way the side stays in int range before it is rounded up.
        if (want == want)
            side = want >= (double)limit ? limit : want > 0.0 ? (int)want : 0;
    }

    if (*width == *height && is_pow2(*width))
        return true;

    // The next power of two strictly above side.
    int pow2 = 1 << fls(side);
    *width = *height = (unsigned int)clamp(pow2, SHADOW_MAP_MIN_SIDE, limit);
    return true;
}

static void shadow_prepare(render_pass_ops_params *params)
{
    // Shadow maps are drawn from light 0 alone, without the camera.
    if (params->light) {
        struct view *view = &params->light->view[0];
        struct subview *sv = params->cascade >= 0 && params->cascade < CASCADES_MAX ?
            &view->subview[params->cascade] : &view->main;
        params->near_plane = sv->near_plane;
        params->far_plane = sv->far_plane;
        // The map is drawn now, with the cascade's current fit.
        view_cascade_drawn(view, params->cascade);
    }
    params->camera = NULL;
}

// A cascade whose fit has not changed since its map was drawn keeps the map.
static bool shadow_keep(render_pass_ops_params *params)
{
    return params->light && view_cascade_kept(&params->light->view[0], params->cascade);
}

static bool model_resize(render_pass_ops_params *params, unsigned int *width,
                         unsigned int *height)
{
    (void)params;
    (void)width;
    (void)height;
    return true;
}

static void model_prepare(render_pass_ops_params *params)
{
    (void)params;
}

static bool postproc_resize(render_pass_ops_params *params, unsigned int *width,
                            unsigned int *height)
{
    // A window a few pixels wide still gets targets of one pixel at least.
    unsigned int w = (unsigned int)((float)*width * params->scale);
    unsigned int h = (unsigned int)((float)*height * params->scale);
    *width = w ? w : 1;
    *height = h ? h : 1;
    return true;
}

static void postproc_prepare(render_pass_ops_params *params)
{
    (void)params;
}

// =============================================================================
// [SECTION] Build
// =============================================================================

static render_options *get_ropts(struct pipeline_builder_opts *opts)
{
    return vorn_get_render_options(opts->pl_opts->ctx);
}

static bool render_limited(struct pipeline_builder_opts *opts)
{
    return opts->pl_opts->ctx && vorn_get_os(opts->pl_opts->ctx)->limited;
}

// A platform without variance shadow maps gets the plain ones; the change
// stays in the shared options.
static void apply_constraints(struct pipeline_builder_opts *opts)
{
    if (render_limited(opts))
        get_ropts(opts)->shadow_vsm = false;
}

static texture_format get_hdr_format(struct pipeline_builder_opts *opts)
{
    if (!get_ropts(opts)->use_hdr || render_limited(opts))
        return TEX_FMT_RGBA8;

    for (texture_format fmt : hdr_fmts)
        if (fbo_texture_supported(fmt))
            return fmt;

    return TEX_FMT_RGBA8;
}

// A vertical and then a horizontal blur of a pass's colour texture 0;
// returns the horizontal one.
static cres(render_pass *) add_blur_subchain(pipeline *pl, render_pass *src, texture_format fmt,
                                             float scale)
{
    render_source vsrc[] = { render_source_pass(src, fa_color_texture(0), RM_USE, UNIFORM_MODEL_TEX), {} };
    cres(render_pass *) vblur = add_postproc(pl, NULL, "vblur", vsrc, fmt, scale, 0);
    if (cerr_failed(vblur.err))
        return vblur;

    render_source hsrc[] = {
        render_source_pass(vblur.val, fa_color_texture(0), RM_USE, UNIFORM_MODEL_TEX), {}
    };
    return add_postproc(pl, NULL, "hblur", hsrc, fmt, scale, 0);
}

// Cascade 0 has the array of every cascade's layer; the others draw into it.
static cres(render_pass *) add_shadow_pass(struct build_state *bs, int cascade,
                                           render_pass *first)
{
    render_source sources[] = { render_source_mq(bs->mq), {} };
    fbo_attconfig color = {
        .format         = TEX_FMT_RG32F,
        .load_action    = FBOLOAD_CLEAR,
        .store_action   = FBOSTORE_STORE,
        .clear_color    = { -1.0f, -1.0f, -1.0f, 1.0f },
    };
    fbo_attconfig depth = {
        .format         = TEX_FMT_DEPTH32F,
        .load_action    = FBOLOAD_CLEAR,
        .store_action   = bs->vsm ? FBOSTORE_DONTCARE : FBOSTORE_STORE,
        .depth_func     = bs->vsm ? DEPTH_FUNC_LESS : DEPTH_FUNC_GREATER,
        .clear_depth    = bs->vsm ? 1.0 : 0.0,
    };
    fbo_attachment att = bs->vsm ? fa_color_texture(0) : fbo_attachment{};
    att.depth_texture = 1;

    return pipeline_add_pass(bs->pl,
                             .source            = sources,
                             .ops               = &shadow_ops,
                             .shader_override   = bs->vsm ? "shadow_vsm" : "shadow",
                             .color_config      = bs->vsm ? &color : NULL,
                             .depth_config      = depth,
                             .layers            = first ? 0u : (unsigned int)CASCADES_MAX,
                             .layer_of          = first,
                             .attachment        = att,
                             .cascade           = cascade,
                             .multisampled      = bs->shadow_msaa);
}

static cres(render_pass *) add_model_pass(struct build_state *bs, render_pass *shadow)
{
    render_source sources[] = {
        render_source_mq(bs->mq),
        render_source_pass(shadow, bs->vsm ? fa_color_texture(0) : fa_depth_texture(), RM_USE,
                           UNIFORM_SHADOW_MAP),
        {}
    };

    // FragColor, EmissiveColor, EdgeNormal, EdgeDepthMask, ViewPosition, Normal.
    fbo_attconfig colors[6] = {
        { .format = bs->hdr_fmt, .load_action = FBOLOAD_CLEAR, .clear_color = { 0, 0, 0, 1 } },
        { .format = bs->hdr_fmt, .load_action = FBOLOAD_CLEAR, .clear_color = { 0, 0, 0, 1 } },
        { .format = TEX_FMT_RGBA8, .load_action = FBOLOAD_CLEAR },
        { .format = TEX_FMT_R32F, .load_action = FBOLOAD_CLEAR },
        { .format = bs->hdr_fmt, .load_action = FBOLOAD_CLEAR },
        { .format = TEX_FMT_RGBA8, .load_action = FBOLOAD_CLEAR },
    };
    fbo_attconfig depth = {
        .format         = TEX_FMT_DEPTH32F,
        .load_action    = FBOLOAD_CLEAR,
        .store_action   = FBOSTORE_STORE,
        .depth_func     = DEPTH_FUNC_LESS,
        .clear_depth    = 1.0,
    };
    fbo_attachment att = fa_color_texture(5);
    att.depth_texture = 1;

    return pipeline_add_pass(bs->pl,
                             .source        = sources,
                             .ops           = &model_ops,
                             .model_variants = { bs->vsm ? "model:SHADOW_VSM" : "model:SHADOW_PCF",
                                                 bs->vsm ? "model:SHADOW_VSM,PLAIN" :
                                                           "model:SHADOW_PCF,PLAIN" },
                             .name          = "model",
                             .color_config  = colors,
                             .depth_config  = depth,
                             .attachment    = att,
                             .cascade       = -1,
                             .multisampled  = bs->model_msaa);
}

// Row 0 of the light's table points into the passes of the pipeline being
// (re)built; nothing may point into passes that are gone.
static void light_shadows_clear(struct light *light)
{
    if (!light)
        return;
    for (int i = 0; i < CASCADES_MAX; i++)
        light->shadow[0][i] = NULL;
}

// Add every pass in drawing order; the first error stops the build.
static cerr add_passes(struct build_state *bs, texture_t *lut)
{
    pipeline *pl = bs->pl;
    render_method method = bs->method;

#define ADD(var, expr)                      \
    cres(render_pass *) var##_res = (expr); \
    if (cerr_failed(var##_res.err))         \
        return var##_res.err;               \
    render_pass *var = var##_res.val

    render_pass *shadow = NULL;
    for (int i = 0; i < CASCADES_MAX; i++) {
        ADD(pass, add_shadow_pass(bs, i, shadow));
        if (!shadow)
            shadow = pass;
    }

    ADD(model, add_model_pass(bs, shadow));

    // The light's maps are what the model pass samples: one array holds
    // every cascade.
    if (pl->light)
        pl->light->shadow[0][0] = pipeline_pass_source_texture(model, 1);

    // Bloom at a quarter of the screen.
    render_source down_src[] = {
        render_source_pass(model, fa_color_texture(1), method, UNIFORM_MODEL_TEX), {}
    };
    ADD(downsample, add_postproc(pl, NULL, "downsample", down_src, bs->hdr_fmt, 0.25f, 0));
    ADD(bloom, add_blur_subchain(pl, downsample, bs->hdr_fmt, 0.25f));

    render_source up_src[] = {
        render_source_pass(bloom, fa_color_texture(0), RM_USE, UNIFORM_MODEL_TEX),
        render_source_pass(model, fa_color_texture(1), method, UNIFORM_EMISSION_MAP),
        {}
    };
    ADD(upsample, add_postproc(pl, NULL, "upsample", up_src, bs->hdr_fmt, 0.0f, 0));

    render_source edge_src[] = {
        render_source_pass(model, fa_color_texture(3), bs->edge_method, UNIFORM_MODEL_TEX),
        render_source_pass(model, fa_color_texture(2), bs->edge_method, UNIFORM_NORMAL_MAP),
        {}
    };
    ADD(edge, add_postproc(pl, "edge", bs->edge_prog, edge_src, TEX_FMT_R8, 0.0f, 0));

    // The weights pass writes the factor the frame pass darkens each pixel
    // by, with the weights' sum: half floats keep the factor as exact as
    // the weights and edges it comes from.
    render_pass *smaa = NULL;
    if (bs->edge_aa) {
        render_source smaa_src[] = {
            render_source_pass(edge, fa_color_texture(0), method, UNIFORM_MODEL_TEX), {}
        };
        ADD(weights, add_postproc(pl, "smaa-weights", "smaa-blend-weights:EDGE_FACTOR",
                                  smaa_src, bs->edge_factor_fmt, 0.0f, 0));
        smaa = weights;
    }

    render_pass *ssao_blur = NULL;
    if (bs->ssao) {
        render_source ssao_src[] = {
            // A multisampled depth cannot be sampled as a plain texture.
            render_source_pass(model, fa_depth_texture(), method, UNIFORM_MODEL_TEX),
            render_source_pass(model, fa_color_texture(5), method, UNIFORM_NORMAL_MAP),
            render_source_plug(&ssao_state_static.noise, UNIFORM_SOBEL_TEX),
            {}
        };
        ADD(ssao, add_postproc(pl, NULL, "ssao", ssao_src, TEX_FMT_R8, 0.25f, 0));
        ADD(blur, add_blur_subchain(pl, ssao, TEX_FMT_R8, 0.25f));
        ssao_blur = blur;
    }

    render_source combine_src[] = {
        render_source_pass(model, fa_color_texture(0), method, UNIFORM_MODEL_TEX),
        render_source_pass(upsample, fa_color_texture(0), RM_USE, UNIFORM_EMISSION_MAP),
        render_source_pass(edge, fa_color_texture(0), RM_USE, UNIFORM_SOBEL_TEX),
        render_source_pass(model, fa_color_texture(4), method, UNIFORM_NORMAL_MAP),
        ssao_blur ? render_source_pass(ssao_blur, fa_color_texture(0), RM_USE, UNIFORM_SHADOW_MAP) :
                    render_source_plug(black_pixel(), UNIFORM_SHADOW_MAP),
        smaa ? render_source_pass(smaa, fa_color_texture(0), RM_USE, UNIFORM_SHADOW_MAP2) :
               render_source_plug(white_pixel(), UNIFORM_SHADOW_MAP2),
        render_source_plug(lut, UNIFORM_LUT_TEX),
        {}
    };
    // Without HDR output, the program built for the plain display.
    ADD(combine, add_postproc(pl, "combine", "combine", combine_src, bs->hdr_fmt, 0.0f, 1,
                              "combine:SDR_OUTPUT"));

    // The paused frame: the combined image blurred at a quarter size.
    render_source pause_src[] = {
        render_source_pass(combine, fa_color_texture(0), RM_USE, UNIFORM_MODEL_TEX), {}
    };
    ADD(pause_down, add_postproc(pl, NULL, "downsample", pause_src, TEX_FMT_RGBA8, 0.25f, 0));
    ADD(pause_blur, add_blur_subchain(pl, pause_down, TEX_FMT_RGBA8, 0.25f));

    render_source contrast_src[] = {
        render_source_pass(pause_blur, fa_color_texture(0), RM_USE, UNIFORM_MODEL_TEX), {}
    };
    ADD(contrast, add_postproc(pl, NULL, "contrast", contrast_src, TEX_FMT_RGBA8, 0.0f, 2));
    (void)contrast;

#undef ADD
    return cerr_ok();
}

cres(pipeline *) pipeline_build(struct pipeline_builder_opts *opts)
{
    if (!opts->mq)
        return cres_error(pipeline *, CERR_NOMEM);

    // Options, tables and the shadow table all hang off these.
    if (!opts->pl_opts || !opts->pl_opts->ctx || !opts->pl_opts->light)
        return cres_error(pipeline *, CERR_INVALID_ARGUMENTS);

    struct vorn_context *ctx = opts->pl_opts->ctx;
    apply_constraints(opts);

    render_options *ropts = get_ropts(opts);
    struct build_state bs = {};
    bs.mq = opts->mq;
    bs.ssao = ropts->ssao;

    if (!ropts->lighting_lut) {
        cres(struct lut *) res = lut_first(vorn_lut_list(ctx));
        if (cerr_failed(res.err))
            return cres_from_cerr(pipeline *, res.err);
        ropts->lighting_lut = res.val;
    }

    if (bs.ssao)
        ssao_init(vorn_get_renderer(ctx), &ssao_state_static);
    else
        ssao_done(&ssao_state_static);

    bs.edge_aa      = ropts->edge_antialiasing;
    bs.model_msaa   = ropts->model_msaa;
    bs.vsm          = ropts->shadow_vsm;
    bs.shadow_msaa  = ropts->shadow_msaa;
    bs.method       = bs.model_msaa ? RM_BLIT : RM_USE;
    bs.edge_method  = ropts->edge_sobel ? RM_USE : bs.method;
    bs.edge_prog    = bs.model_msaa ? (ropts->edge_sobel ? "sobel-msaa" : "laplace") :
                                      (ropts->edge_sobel ? "sobel" : "laplace");
    bs.hdr_fmt      = get_hdr_format(opts);
    bs.edge_factor_fmt = !render_limited(opts) && fbo_texture_supported(TEX_FMT_RG16F) ?
        TEX_FMT_RG16F : TEX_FMT_RGBA8;

    bool made = false;
    if (opts->pl) {
        bs.pl = opts->pl;
    } else {
        struct pipeline_init_options *o = opts->pl_opts;
        cres(pipeline *) res = ref_new_checked(pipeline, .name = o->name, .ctx = o->ctx,
                                               .light = o->light, .camera = o->camera,
                                               .ssao_state = &ssao_state_static);
        if (cerr_failed(res.err))
            return res;
        bs.pl = res.val;
        made = true;
    }

    light_shadows_clear(bs.pl->light);

    cerr err = add_passes(&bs, lut_tex(ropts->lighting_lut));
    if (cerr_failed(err)) {
        // A pipeline made here has no other holder: it would only leak.
        if (made) {
            light_shadows_clear(bs.pl->light);
            ref_put(bs.pl);
        }
        return cres_from_cerr(pipeline *, err);
    }

    return cres_ok(pipeline *, bs.pl);
}

void pipeline_builder_done(void)
{
    ssao_done(&ssao_state_static);
}

// The passes of add_passes, target by target; a pass added there belongs
// here too.
size_t pipeline_build_target_bytes(const struct render_options *ropts, unsigned int width,
                                   unsigned int height)
{
    const size_t hdr = 8, rgba8 = 4, r32f = 4, depth = 4, r8 = 1, rg16f = 4, rg32f = 8;
    size_t full = (size_t)width * height;
    size_t quarter = (size_t)(width / 4) * (height / 4);
    // Model: three HDR colour targets, two RGBA8, one R32F and depth.
    size_t bytes = full * (3 * hdr + 2 * rgba8 + r32f + depth);
    // Multisampled, with a one-sample copy for each read of post-processing:
    // the emission twice (bloom), colour and view position (combine), depth
    // and normals (SSAO), the edge inputs (but for Sobel) and the edges
    // (antialiasing weights).
    if (ropts->model_msaa)
        bytes = bytes * PIPELINE_MSAA_SAMPLES +
                full * (4 * hdr + (ropts->ssao ? depth + rgba8 : 0) +
                        (ropts->edge_sobel ? 0 : rgba8 + r32f) +
                        (ropts->edge_antialiasing ? r8 : 0));
    // Upsample, edge, antialiasing weights, combine and contrast.
    bytes += full * (hdr + r8 + (ropts->edge_antialiasing ? rg16f : 0) + hdr + rgba8);
    // Three quarter-size passes each: bloom, SSAO and the pause blur.
    bytes += quarter * 3 * (hdr + (ropts->ssao ? r8 : 0) + rgba8);
    // The shadow array (moments of variance maps, else depth), and what the
    // cascades draw into beside it: multisampled targets of their own, or
    // one depth layer for variance maps.
    size_t side2 = (size_t)SHADOW_MAP_MAX_SIDE * SHADOW_MAP_MAX_SIDE;
    size_t moments = ropts->shadow_vsm ? rg32f : 0;
    bytes += side2 * CASCADES_MAX * (ropts->shadow_vsm ? moments : depth);
    if (ropts->shadow_msaa)
        bytes += side2 * CASCADES_MAX * PIPELINE_MSAA_SAMPLES * (depth + moments);
    else if (ropts->shadow_vsm)
        bytes += side2 * depth;
    return bytes;
}
