// core/pipeline: render pipelines and their passes.
//
// [SECTION] Construction and teardown
// [SECTION] Rendering and resizing
// [SECTION] Debug hooks
//
// A post-processing pass draws one full-screen quad entity whose textured
// model carries the pass's source textures on the program's samplers.
#include "core/pipeline.h"

#include "core/camera.h"
#include "core/linmath.h"
#include "core/logger.h"
#include "core/memory.h"
#include "core/model.h"
#include "core/primitives.h"
#include "core/ui-debug.h"
#include "core/vorn.h"

#include <imgui.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

// -- globals ----------------------------------------------------------------

DEFINE_REFCLASS2(pipeline);

// Display names of render_method, in its order.
static const char *const render_method_string[] = { "blit", "use", "render", "plug" };

// What pipeline_debug_begin opened of the "pipeline passes" panel; the hooks
// after it write rows only into an open table, and pipeline_debug_end closes
// exactly what was opened.
static bool debug_window_open;
static bool debug_table_open;

// -- internal declarations --------------------------------------------------

static struct mq *pass_resolve_sources(pipeline *pl, render_pass *pass);
static void pass_render(pipeline *pl, render_pass *pass, struct mq *mq);
static void pass_free_quad(render_pass *pass);

// -- helpers ----------------------------------------------------------------

// A pass may have no name at all; labels and messages then say so.
static const char *pass_name(render_pass *pass)
{
    return pass->name ? pass->name : "<unset>";
}

static const char *method_name(render_method method)
{
    if ((unsigned int)method >= sizeof(render_method_string) / sizeof(render_method_string[0]))
        return "<invalid>";
    return render_method_string[method];
}

// =============================================================================
// [SECTION] Construction and teardown
// =============================================================================

cerr pipeline_make(struct ref *ref, void *_opts)
{
    auto *opts = (pipeline_init_options *)_opts;

    if (!opts->name || !opts->ctx)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    pipeline *pl = container_of(ref, pipeline, ref);
    list_init(&pl->passes);
    list_init(&pl->shaders);

    pl->ropts      = vorn_get_render_options(opts->ctx);
    pl->renderer   = vorn_get_renderer(opts->ctx);
    pl->shader_ctx = vorn_get_shaders(opts->ctx);
    pl->camera     = opts->camera;
    pl->light      = opts->light;
    pl->name       = opts->name;
    pl->ssao_state = opts->ssao_state;

    // Without graphics the viewport stays 0 x 0.
    vorn_get_viewport(opts->ctx, NULL, NULL, &pl->width, &pl->height);

    pipeline_debug_init(pl);
    return cerr_ok();
}

void pipeline_drop(struct ref *ref)
{
    pipeline *pl = container_of(ref, pipeline, ref);

    // The passes hold references to programs of the list: release them first.
    pipeline_clearout(pl);
    shaders_free(&pl->shaders);
}

struct ref *pipeline_ref(pipeline *pl)
{
    return &pl->ref;
}

cres(struct shader_prog *) pipeline_shader_find_get(pipeline *pl, const char *name)
{
    return shader_prog_find_get(pl->shader_ctx, &pl->shaders, name);
}

void pipeline_pass_params(pipeline *pl, render_pass *pass, render_pass_ops_params *params)
{
    *params = render_pass_ops_params{
        .renderer   = pl->renderer,
        .light      = pl->light,
        .camera     = pl->camera,
        .scale      = pass->scale,
        .near_plane = 0.0f,
        .far_plane  = 0.0f,
        .cascade    = pass->cascade,
    };

    // A pipeline without a camera has no planes to hand out.
    if (pl->camera) {
        params->near_plane = pl->camera->view.main.near_plane;
        params->far_plane  = pl->camera->view.main.far_plane;
    }
}

// What a pass under construction has made so far besides its own fields.
struct pass_build {
    struct shader_prog  *prog;      // the post-processing program's lookup reference
    struct model3d      *model;     // the quad model, until a textured model holds it
    struct model3dtx    *txm;       // the quad's textured model, until an entity holds it
};

static void pass_put_variants(render_pass *pass)
{
    for (int i = 0; i < 2; i++)
        if (pass->prog_variant[i]) {
            ref_put(pass->prog_variant[i]);
            pass->prog_variant[i] = NULL;
        }
    if (pass->prog_variant_of) {
        ref_put(pass->prog_variant_of);
        pass->prog_variant_of = NULL;
    }
}

// Look up the model queue's program variants and the program they stand in
// for, which is the name before the first variant's switches.
static cerr pass_get_variants(pipeline *pl, render_pass *pass, const pipeline_pass_config *cfg)
{
    const char *first = cfg->model_variants[0] ? cfg->model_variants[0] : cfg->model_variants[1];
    const char *colon = strchr(first, ':');
    // The configuration is read only during the call: the log names the
    // variant, the reason only the pass, whose name is kept.
    if (!colon) {
        log_err("pass '%s': program variant '%s' has no switches\n", pass_name(pass), first);
        return cerr_error_reason(CERR_INVALID_ARGUMENTS,
                                 "pass '%s': a program variant has no switches", pass_name(pass));
    }

    CU(cleanup__charp) char *base = NULL;
    cres_int len = mem_asprintf(&base, "%.*s", (int)(colon - first), first);
    if (cerr_failed(len.err))
        return len.err;

    cres(struct shader_prog *) of = pipeline_shader_find_get(pl, base);
    if (cerr_failed(of.err))
        return of.err;
    pass->prog_variant_of = of.val;

    for (int i = 0; i < 2; i++) {
        if (!cfg->model_variants[i])
            continue;
        cres(struct shader_prog *) v = pipeline_shader_find_get(pl, cfg->model_variants[i]);
        if (cerr_failed(v.err))
            return v.err;
        pass->prog_variant[i] = v.val;
    }
    return cerr_ok();
}

// Undo a pass under construction in the reverse order of its making.
static void pass_build_undo(render_pass *pass, struct pass_build *pb)
{
    // The textured model holds the quad model: releasing it releases both.
    if (pb->txm)
        ref_put_last(pb->txm);
    else if (pb->model)
        ref_put_last(pb->model);

    if (pb->prog)
        ref_put(pb->prog);

    if (pass->prog_override)
        ref_put(pass->prog_override);

    if (pass->prog_sdr)
        ref_put(pass->prog_sdr);

    pass_put_variants(pass);

    mem_free(pass->source_tex);

    if (pass->blit_fbo) {
        for (unsigned int i = 0; i < pass->nr_sources; i++)
            if (pass->blit_fbo[i])
                fbo_put_last(pass->blit_fbo[i]);
        mem_free(pass->blit_fbo);
    }

    if (pass->layer_fbo)
        fbo_put_last(pass->layer_fbo);
    if (pass->fbo)
        fbo_put_last(pass->fbo);

    mem_free(pass->source);
    list_del(&pass->entry);
    mem_free(pass);
}

// The framebuffer a pass stores its result in: its layer of an array when
// it resolves into one, else its own.
static fbo_t *pass_store_fbo(render_pass *pass)
{
    return pass->layer_fbo ? pass->layer_fbo : pass->fbo;
}

// Make the framebuffers of a pass: its own, and the layer of an array it
// resolves into when it is multisampled.
static cerr pass_make_fbos(pipeline *pl, render_pass *pass, const pipeline_pass_config *cfg,
                           unsigned int width, unsigned int height)
{
    bool layered = cfg->layers > 1 || cfg->layer_of;
    fbo_t *owner = cfg->layer_of ? pass_store_fbo(cfg->layer_of) : NULL;
    unsigned int layer = cfg->cascade > 0 ? (unsigned int)cfg->cascade : 0;

    if (cfg->layer_of && !owner)
        return cerr_error_reason(CERR_INVALID_ARGUMENTS, "pass '%s': no arrays to store into",
                                 pass_name(pass));

    if (layered && cfg->multisampled) {
        // Only the layer is loaded into and kept: the resolve fills it.
        fbo_attconfig colors[8] = {};
        int nr = fa_nr_color_texture(cfg->attachment);
        for (int n = 0; n < nr && n < 8; n++)
            colors[n] = { .format = cfg->color_config ? cfg->color_config[n].format : TEX_FMT_RGBA8,
                          .load_action = FBOLOAD_LOAD };
        fbo_attconfig depth = cfg->depth_config;
        depth.load_action = FBOLOAD_LOAD;
        // A depth the pass does not keep stays in its own targets alone.
        fbo_attachment att = cfg->attachment;
        if (depth.store_action == FBOSTORE_DONTCARE)
            att.depth_texture = 0;

        cres(fbo_t *) res = fbo_new(.renderer           = pl->renderer,
                                    .width              = width,
                                    .height             = height,
                                    .layers             = cfg->layers,
                                    .layer              = layer,
                                    .layer_of           = owner,
                                    .attachment_config  = att,
                                    .nr_samples         = 1,
                                    .color_config       = nr ? colors : NULL,
                                    .depth_config       = depth,
                                    .name               = pass->name);
        if (cerr_failed(res.err))
            return res.err;
        pass->layer_fbo = res.val;
        layered = false;
        owner = NULL;
    }

    cres(fbo_t *) fbo = fbo_new(.renderer           = pl->renderer,
                                .width              = width,
                                .height             = height,
                                .layers             = layered ? cfg->layers : 1,
                                .layer              = layered ? layer : 0,
                                .layer_of           = owner,
                                .attachment_config  = cfg->attachment,
                                .nr_samples         = cfg->multisampled ?
                                                      PIPELINE_MSAA_SAMPLES : 1u,
                                .color_config       = cfg->color_config,
                                .depth_config       = cfg->depth_config,
                                .multisampled       = cfg->multisampled,
                                .name               = pass->name);
    if (cerr_failed(fbo.err))
        return fbo.err;
    pass->fbo = fbo.val;
    return cerr_ok();
}

// Resolve what a multisampled pass drew into its layer: the colour targets
// and a stored depth.
static void pass_resolve_layer(pipeline *pl, render_pass *pass)
{
    fbo_t *dst = pass->layer_fbo;

    fbo_prepare(dst);
    for (int n = 0; n < 8; n++) {
        if (!fbo_attachment_valid(dst, fa_color_texture(n)))
            break;
        fbo_blit_from_fbo(dst, pass->fbo, fa_color_texture(n));
    }
    if (fbo_attachment_valid(dst, fa_depth_texture()))
        fbo_blit_from_fbo(dst, pass->fbo, fa_depth_texture());
    fbo_done(dst, (unsigned int)pl->width, (unsigned int)pl->height);
}

// Size a pass's own targets and its layer.
static cerr pass_fbos_resize(render_pass *pass, unsigned int width, unsigned int height)
{
    // A resized target may have lost what it held.
    pass->holds_drawing = false;
    if (pass->layer_fbo) {
        cerr err = fbo_resize(pass->layer_fbo, width, height);
        if (cerr_failed(err))
            return err;
    }
    return fbo_resize(pass->fbo, width, height);
}

// Make the resolved copy of an RM_BLIT source's attachment.
static cerr pass_make_blit_fbo(pipeline *pl, render_pass *pass, render_source *src, fbo_t **fbop)
{
    if (!src->pass || !src->pass->fbo)
        return cerr_error_reason(CERR_INVALID_ARGUMENTS, "pass '%s': blit without a source pass",
                                 pass_name(pass));

    fbo_t *src_fbo = src->pass->fbo;
    fbo_attachment att = src->attachment;
    bool depth = att.depth_buffer || att.depth_texture;

    if (!depth) {
        if (!att.color_buffers && !att.color_textures)
            return cerr_error_reason(CERR_INVALID_ARGUMENTS,
                                     "pass '%s': blit of no colour or depth attachment",
                                     pass_name(pass));
        if (!fbo_attachment_valid(src_fbo, att))
            return cerr_error_reason(CERR_INVALID_ARGUMENTS,
                                     "pass '%s': blit source has no %s", pass_name(pass),
                                     fbo_attachment_string(att));
    }

    fbo_attconfig cfg = {
        .format         = fbo_texture_format(src_fbo, att),
        .load_action    = FBOLOAD_DONTCARE,
    };

    // The copy is where samples are resolved: it has one sample per pixel
    // whatever the pass that reads it has.
    fbo_init_options opts = {
        .renderer       = pl->renderer,
        .width          = fbo_width(src_fbo),
        .height         = fbo_height(src_fbo),
        .nr_samples     = 1,
        .multisampled   = false,
    };

    if (depth) {
        cfg.depth_func = DEPTH_FUNC_NEVER;
        opts.attachment_config = fa_depth_texture();
        opts.depth_config = cfg;
    } else {
        opts.attachment_config = fa_color_texture(0);
        opts.color_config = &cfg;
    }

    cres(fbo_t *) res = _fbo_new(&opts);
    if (cerr_failed(res.err))
        return res.err;

    *fbop = res.val;
    return cerr_ok();
}

// Check and record every source of a pass.
static cerr pass_resolve_at_build(pipeline *pl, render_pass *pass, unsigned int *nr_render,
                                  unsigned int *nr_sampled)
{
    const char *name = pass_name(pass);

    for (unsigned int i = 0; i < pass->nr_sources; i++) {
        render_source *src = &pass->source[i];
        const char *sampler = shader_get_var_name(src->sampler);

        switch (src->method) {
        case RM_BLIT: {
            cerr err = pass_make_blit_fbo(pl, pass, src, &pass->blit_fbo[i]);
            if (cerr_failed(err))
                return err;
            (*nr_sampled)++;
            break;
        }

        case RM_RENDER:
            if (!src->mq)
                return cerr_error_reason(CERR_INVALID_ARGUMENTS,
                                         "pass '%s': source %d renders no model queue", name, i);
            (*nr_render)++;
            break;

        case RM_USE: {
            texture_t *tex = src->pass && src->pass->fbo ?
                fbo_texture(pass_store_fbo(src->pass), src->attachment) : NULL;
            if (!tex)
                return cerr_error_reason(CERR_INVALID_ARGUMENTS,
                                         "pass '%s': source %d uses no texture", name, i);
            pass->source_tex[i] = tex;
            texture_set_name(tex, "%s:%s [rt]", name, sampler);
            (*nr_sampled)++;
            break;
        }

        case RM_PLUG:
            if (!src->tex)
                return cerr_error_reason(CERR_INVALID_ARGUMENTS,
                                         "pass '%s': source %d plugs no texture", name, i);
            pass->source_tex[i] = src->tex;
            texture_set_name(src->tex, "%s:%s", name, sampler);
            (*nr_sampled)++;
            break;

        default:
            return cerr_error_reason(CERR_INVALID_ARGUMENTS, "pass '%s': source %d method %d",
                                     name, i, (int)src->method);
        }
    }

    return cerr_ok();
}

// Make the full-screen quad entity of a post-processing pass.
static cerr pass_make_quad(pipeline *pl, render_pass *pass, const char *shader,
                           struct pass_build *pb)
{
    cres(struct shader_prog *) prog = pipeline_shader_find_get(pl, shader);
    if (cerr_failed(prog.err))
        return prog.err;
    pb->prog = prog.val;

    // Clip space from (-1, 1) to (1, -1), texture coordinate (0, 0) at the
    // bottom left.
    pb->model = model3d_new_quad(pb->prog, -1.0f, 1.0f, 0.0f, 2.0f, -2.0f);
    if (!pb->model)
        return cerr_error(CERR_NOMEM);
    pb->model->depth_testing = false;
    pb->model->alpha_blend = false;

    // Each holder takes its own reference before the builder lets go of its
    // creation reference: a make that fails after taking its reference has
    // already put it back, so the builder's stays the one to release.
    cres(struct model3dtx *) txm = ref_new_checked(model3dtx, .model = pb->model);
    if (cerr_failed(txm.err))
        return txm.err;
    pb->txm = txm.val;
    ref_put(pb->model);
    pb->model = NULL;

    // Source order: a later source bound to the same sampler wins.
    for (unsigned int i = 0; i < pass->nr_sources; i++) {
        render_source *src = &pass->source[i];
        if (src->method == RM_RENDER)
            continue;

        model3dtx_set_texture(pb->txm, src->sampler, pipeline_pass_source_texture(pass, i));
    }

    cres(struct entity3d *) quad = ref_new_checked(entity3d, .txmodel = pb->txm);
    if (cerr_failed(quad.err))
        return quad.err;
    ref_put(pb->txm);
    pb->txm = NULL;

    pass->quad = quad.val;
    pass->quad->skip_culling = true;
    mat4x4_identity(pass->quad->mx);

    // The quad model keeps its own reference to the program.
    ref_put(pb->prog);
    pb->prog = NULL;
    return cerr_ok();
}

cres(render_pass *) _pipeline_add_pass(pipeline *pl, const pipeline_pass_config *cfg)
{
    if (!cfg->source || !cfg->ops || !cfg->ops->resize || !cfg->ops->prepare)
        return cres_error(render_pass *, CERR_INVALID_ARGUMENTS);
    if (cfg->shader && cfg->shader_override)
        return cres_error(render_pass *, CERR_INVALID_ARGUMENTS);

    render_pass *pass = (render_pass *)mem_alloc(sizeof(render_pass), .zero = 1);
    if (!pass)
        return cres_error(render_pass *, CERR_NOMEM);
    list_append(&pl->passes, &pass->entry);

    struct pass_build pb = {};
    cerr err = cerr_ok();

    unsigned int nr_sources = 0;
    while (cfg->source[nr_sources].pass)
        nr_sources++;

    if (!nr_sources) {
        err = cerr_error(CERR_INVALID_ARGUMENTS);
        goto undo;
    }

    pass->source = (render_source *)memdup(cfg->source, nr_sources * sizeof(*cfg->source));
    if (!pass->source) {
        err = cerr_error(CERR_NOMEM);
        goto undo;
    }
    pass->nr_sources = nr_sources;

    pass->ops        = cfg->ops;
    pass->stop_level = cfg->stop_level;
    pass->cascade    = cfg->cascade;
    pass->layer_of   = cfg->layer_of;
    pass->name       = cfg->name ? cfg->name : cfg->shader ? cfg->shader : cfg->shader_override;
    pass->scale      = cfg->scale != 0.0f ? cfg->scale : 1.0f;

    {
        render_pass_ops_params params;
        pipeline_pass_params(pl, pass, &params);

        unsigned int width = (unsigned int)pl->width, height = (unsigned int)pl->height;
        pass->ops->resize(&params, &width, &height);

        err = pass_make_fbos(pl, pass, cfg, width, height);
        if (cerr_failed(err))
            goto undo;
    }

    pass->blit_fbo = (fbo_t **)mem_alloc(sizeof(fbo_t *), .nr = nr_sources);
    pass->source_tex = (texture_t **)mem_alloc(sizeof(texture_t *), .nr = nr_sources);
    if (!pass->blit_fbo || !pass->source_tex) {
        err = cerr_error(CERR_NOMEM);
        goto undo;
    }

    {
        unsigned int nr_render = 0, nr_sampled = 0;

        err = pass_resolve_at_build(pl, pass, &nr_render, &nr_sampled);
        if (cerr_failed(err))
            goto undo;

        if (cfg->shader_override) {
            if (!nr_render) {
                err = cerr_error_reason(CERR_INVALID_ARGUMENTS,
                                        "pass '%s': override program without a model queue",
                                        pass_name(pass));
                goto undo;
            }

            cres(struct shader_prog *) prog = pipeline_shader_find_get(pl, cfg->shader_override);
            if (cerr_failed(prog.err)) {
                err = prog.err;
                goto undo;
            }
            pass->prog_override = prog.val;
        }

        if (cfg->model_variants[0] || cfg->model_variants[1]) {
            if (!nr_render) {
                err = cerr_error_reason(CERR_INVALID_ARGUMENTS,
                                        "pass '%s': program variants without a model queue",
                                        pass_name(pass));
                goto undo;
            }
            err = pass_get_variants(pl, pass, cfg);
            if (cerr_failed(err))
                goto undo;
        }

        if (cfg->shader) {
            if (!nr_sampled) {
                err = cerr_error_reason(CERR_INVALID_ARGUMENTS,
                                        "pass '%s': program without a texture source",
                                        pass_name(pass));
                goto undo;
            }

            // The stand-in first: undoing a pass releases no quad.
            if (cfg->shader_sdr) {
                cres(struct shader_prog *) sdr = pipeline_shader_find_get(pl, cfg->shader_sdr);
                if (cerr_failed(sdr.err)) {
                    err = sdr.err;
                    goto undo;
                }
                pass->prog_sdr = sdr.val;
            }

            err = pass_make_quad(pl, pass, cfg->shader, &pb);
            if (cerr_failed(err))
                goto undo;
        }
    }

    pipeline_dropdown_push(pl, pass);
    return cres_ok(render_pass *, pass);

undo:
    pass_build_undo(pass, &pb);
    return cres_from_cerr(render_pass *, err);
}

static void pass_free_quad(render_pass *pass)
{
    struct model3dtx *txm = pass->quad->txmodel;

    // Textures of other passes and plugged ones are not the quad's to release.
    for (unsigned int i = 0; i < pass->nr_sources; i++)
        if (pass->source[i].method == RM_USE || pass->source[i].method == RM_PLUG)
            model3dtx_set_texture(txm, pass->source[i].sampler, NULL);

    ref_put_last(pass->quad);
    pass->quad = NULL;
}

void pipeline_clearout(pipeline *pl)
{
    pipeline_debug_done(pl);

    render_pass *pass, *next;
    list_for_each_entry_safe(pass, next, &pl->passes, entry) {
        if (pass->quad)
            pass_free_quad(pass);

        for (unsigned int i = 0; i < pass->nr_sources; i++)
            if (pass->blit_fbo[i])
                fbo_put(pass->blit_fbo[i]);

        if (pass->layer_fbo)
            fbo_put(pass->layer_fbo);
        fbo_put(pass->fbo);

        if (pass->prog_override)
            ref_put(pass->prog_override);

        if (pass->prog_sdr)
            ref_put(pass->prog_sdr);

        pass_put_variants(pass);

        mem_free(pass->blit_fbo);
        mem_free(pass->source_tex);
        mem_free(pass->source);
        list_del(&pass->entry);
        mem_free(pass);
    }
}

// =============================================================================
// [SECTION] Rendering and resizing
// =============================================================================

static struct mq *pass_resolve_sources(pipeline *pl, render_pass *pass)
{
    struct mq *mq = NULL;

    for (unsigned int i = 0; i < pass->nr_sources; i++) {
        render_source *src = &pass->source[i];

        pipeline_pass_debug_begin(pl, pass, (int)i);

        switch (src->method) {
        case RM_RENDER:
            if (mq)
                log_err("pass '%s' has multiple RM_RENDER sources\n", pass_name(pass));
            else
                mq = src->mq;
            break;

        case RM_BLIT: {
            fbo_t *blit = pass->blit_fbo[i];
            if (!blit) {
                log_err("pass '%s' source %d blitting into a NULL FBO\n", pass_name(pass), (int)i);
                break;
            }
            fbo_prepare(blit);
            fbo_blit_from_fbo(blit, src->pass->fbo, src->attachment);
            fbo_done(blit, (unsigned int)pl->width, (unsigned int)pl->height);
            break;
        }

        default:
            // RM_USE and RM_PLUG textures sit on the pass quad already.
            break;
        }
    }

    return mq;
}

// The model queue a pass draws, without resolving any of its sources.
static struct mq *pass_mq(render_pass *pass)
{
    for (unsigned int i = 0; i < pass->nr_sources; i++)
        if (pass->source[i].method == RM_RENDER)
            return pass->source[i].mq;
    return NULL;
}

static bool pass_keeps(pipeline *pl, render_pass *pass)
{
    if (!pass->holds_drawing || !pass->ops->keep)
        return false;

    render_pass_ops_params params;
    pipeline_pass_params(pl, pass, &params);
    return pass->ops->keep(&params);
}

static void pass_render(pipeline *pl, render_pass *pass, struct mq *mq)
{
    uint64_t count = 0, culled = 0;
    render_pass_ops_params params;

    pipeline_pass_params(pl, pass, &params);
    pass->ops->prepare(&params);

    if (mq) {
        struct models_render_options opts = {
            .shader_override    = pass->prog_override,
            .variant_of         = pass->prog_variant_of,
            .variant            = { pass->prog_variant[0], pass->prog_variant[1] },
            .light              = params.light,
            .camera             = params.camera,
            .entity_count       = &count,
            .txm_count          = NULL,
            .culled_count       = &culled,
            .ropts              = pl->ropts,
            .ssao_state         = NULL,
            .width              = fbo_width(pass->fbo),
            .height             = fbo_height(pass->fbo),
            .cascade            = pass->cascade,
            .near_plane         = params.near_plane,
            .far_plane          = params.far_plane,
        };
        _models_render(pl->renderer, mq, &opts);
    } else if (pass->quad) {
        struct model3dtx *txm = pass->quad->txmodel;
        // The stack queue only links the textured model in and out: it is
        // never released, so no reference changes hands, and the hand-over
        // mark that adding sets is undone.
        bool consume = txm->ref.consume;
        struct mq quad_mq;

        mq_init(&quad_mq, NULL);
        mq_add_model(&quad_mq, txm);

        // HDR output is read every frame: the program built without it
        // stands in for the quad's own while it is off, whatever the
        // material, as a variant does. Both read the same vertex layout and
        // samplers.
        bool sdr = pass->prog_sdr && !(pl->ropts && pl->ropts->hdr_output_active);

        struct models_render_options opts = {
            .shader_override    = NULL,
            .variant_of         = sdr ? txm->model->prog : NULL,
            .variant            = { pass->prog_sdr, pass->prog_sdr },
            .light              = NULL,
            .camera             = params.camera,
            .entity_count       = &count,
            .txm_count          = NULL,
            .culled_count       = NULL,
            .ropts              = pl->ropts,
            .ssao_state         = pl->ssao_state,
            .width              = fbo_width(pass->fbo),
            .height             = fbo_height(pass->fbo),
            .cascade            = -1,
            .near_plane         = params.near_plane,
            .far_plane          = params.far_plane,
        };
        _models_render(pl->renderer, &quad_mq, &opts);

        list_del(&txm->entry);
        txm->ref.consume = consume;
    }
    // A pass with neither a model queue nor a quad has nothing to draw.

    pipeline_pass_debug_end(pl, count, culled);
}

void pipeline_render(pipeline *pl, unsigned int level)
{
    if (list_empty(&pl->passes))
        return;

    render_pass *last = list_last_entry(&pl->passes, render_pass, entry);
    render_pass *pass, *stop = NULL;
    struct mq *mq = NULL;

    pipeline_debug_begin(pl);

    list_for_each_entry(pass, &pl->passes, entry) {
        if (pass->stop_level <= level && pass_keeps(pl, pass)) {
            mq = pass_mq(pass);
            continue;
        }

        if (pl->pass_hook)
            pl->pass_hook(pass, false, pl->pass_hook_data);
        mq = pass_resolve_sources(pl, pass);

        if (pass->stop_level > level) {
            stop = pass;
            break;
        }

        fbo_prepare(pass->fbo);
        pass_render(pl, pass, mq);
        fbo_done(pass->fbo, (unsigned int)pl->width, (unsigned int)pl->height);
        if (pass->layer_fbo)
            pass_resolve_layer(pl, pass);
        pass->holds_drawing = true;
        if (pl->pass_hook)
            pl->pass_hook(pass, true, pl->pass_hook_data);
    }

    // The screen target stays open for the rest of the frame.
    renderer_swapchain_begin(pl->renderer);
    if (!stop && pl->pass_hook)
        pl->pass_hook(last, false, pl->pass_hook_data);
    pass_render(pl, stop ? stop : last, mq);
    if (pl->pass_hook)
        pl->pass_hook(stop ? stop : last, true, pl->pass_hook_data);
    pipeline_debug_end(pl);
}

void pipeline_resize(pipeline *pl, int width, int height)
{
    render_pass *pass;

    list_for_each_entry(pass, &pl->passes, entry) {
        render_pass_ops_params params;
        pipeline_pass_params(pl, pass, &params);

        // A blit copy has its source pass's size.
        for (unsigned int i = 0; i < pass->nr_sources; i++) {
            render_source *src = &pass->source[i];
            if (src->method != RM_BLIT || !src->pass || !pass->blit_fbo[i])
                continue;

            unsigned int w = (unsigned int)width, h = (unsigned int)height;
            params.scale = src->pass->scale;
            src->pass->ops->resize(&params, &w, &h);

            cerr err = fbo_resize(pass->blit_fbo[i], w, h);
            log_cerr(err, "pass '%s': error resizing blit FBO to %d x %d\n", pass_name(pass),
                     (int)w, (int)h);
        }

        unsigned int w = (unsigned int)width, h = (unsigned int)height;
        params.scale = pass->scale;
        pass->ops->resize(&params, &w, &h);

        // A layer follows its array, resized with the pass before it.
        cerr err = pass_fbos_resize(pass, w, h);
        log_cerr(err, "pass '%s': error resizing FBO to %d x %d\n", pass_name(pass), (int)w,
                 (int)h);
    }

    pl->width = width;
    pl->height = height;
}

cerr pipeline_pass_resize(pipeline *pl, render_pass *pass, unsigned int width,
                          unsigned int height)
{
    // The array's own pass first: the others take its new size.
    render_pass *owner = pass->layer_of ? pass->layer_of : pass;
    cerr err = pass_fbos_resize(owner, width, height);
    if (cerr_failed(err))
        return err;

    render_pass *p;
    list_for_each_entry(p, &pl->passes, entry) {
        if (p->layer_of != owner)
            continue;
        err = pass_fbos_resize(p, width, height);
        if (cerr_failed(err))
            return err;
    }
    return cerr_ok();
}

cres(render_pass *) pipeline_find_pass(pipeline *pl, const char *name)
{
    render_pass *pass;

    list_for_each_entry(pass, &pl->passes, entry)
        if (pass->name && name && !strcmp(pass->name, name))
            return cres_ok(render_pass *, pass);

    return cres_error(render_pass *, CERR_NOT_FOUND);
}

void render_pass_plug_texture(render_pass *pass, enum shader_vars sampler, texture_t *tex)
{
    for (unsigned int i = 0; i < pass->nr_sources; i++) {
        render_source *src = &pass->source[i];
        if (src->sampler != sampler || src->method != RM_PLUG)
            continue;

        src->tex = tex;
        // A pass without a program has no quad to bind it on.
        if (pass->quad)
            model3dtx_set_texture(pass->quad->txmodel, sampler, tex);
        return;
    }
}

texture_t *pipeline_pass_source_texture(render_pass *pass, unsigned int idx)
{
    if (idx >= pass->nr_sources)
        return NULL;

    fbo_t *blit = pass->blit_fbo[idx];
    if (!blit)
        return pass->source_tex[idx];

    // A copy holds its one attachment as colour texture 0 or as its depth.
    fbo_attachment att = pass->source[idx].attachment;
    return fbo_texture(blit, att.depth_buffer || att.depth_texture ? fa_depth_texture() :
                                                                     fa_color_texture(0));
}

texture_t *pipeline_pass_get_texture(render_pass *pass, fbo_attachment attachment)
{
    return fbo_texture(pass_store_fbo(pass), attachment);
}

float pipeline_pass_get_scale(render_pass *pass)
{
    return pass->scale;
}

// =============================================================================
// [SECTION] Debug hooks
// =============================================================================

void pipeline_debug_init(pipeline *pl)
{
    darray_init(pl->dropdown);
}

void pipeline_debug_done(pipeline *pl)
{
    darray_clearout(pl->dropdown);
}

// Add one entry; false when the list cannot grow.
static bool dropdown_add(pipeline *pl, texture_t *tex, render_pass *pass, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

static bool dropdown_add(pipeline *pl, texture_t *tex, render_pass *pass, const char *fmt, ...)
{
    struct pipeline_dropdown *entry = darray_add(pl->dropdown);
    if (!entry)
        return false;

    va_list ap;
    va_start(ap, fmt);
    vsnprintf(entry->name, sizeof(entry->name), fmt, ap);
    va_end(ap);

    entry->tex = tex;
    entry->pass = pass;
    return true;
}

void pipeline_dropdown_push(pipeline *pl, render_pass *pass)
{
    const char *name = pass_name(pass);

    for (unsigned int i = 0; i < pass->nr_sources; i++) {
        if (!pass->blit_fbo[i] && !pass->source_tex[i])
            continue;

        if (!dropdown_add(pl, pipeline_pass_source_texture(pass, i), NULL, "%s input %d", name,
                          (int)i))
            return;
    }

    if (pass->cascade >= 0 && !pass->quad) {
        // A cascade stored in a layer shows that layer alone.
        fbo_t *fbo = pass_store_fbo(pass);
        texture_t *tex = fbo_layer_texture(fbo);
        if (!tex)
            tex = fbo_attachment_valid(fbo, fa_color_texture(0)) ?
                fbo_texture(fbo, fa_color_texture(0)) : fbo_texture(fbo, fa_depth_texture());
        dropdown_add(pl, tex, pass, "%s cascade %d", name, pass->cascade);
        return;
    }

    if (fbo_attachment_valid(pass->fbo, fa_depth_texture()) &&
        !dropdown_add(pl, fbo_texture(pass->fbo, fa_depth_texture()), pass, "%s depth", name))
        return;

    for (int j = 0; j < 8; j++) {
        fbo_attachment att = fa_color_texture(j);
        if (!fbo_attachment_valid(pass->fbo, att))
            break;
        if (!dropdown_add(pl, fbo_texture(pass->fbo, att), pass, "%s color %d", name, j))
            return;
    }
}

void pipeline_debug_begin(pipeline *pl)
{
    debug_window_open = false;
    debug_table_open = false;

    debug_module *dbgm = ui_igBegin_name(DEBUG_PIPELINE_PASSES, ImGuiWindowFlags_AlwaysAutoResize,
                                         "pipeline %s", pl->name);
    if (!dbgm || !dbgm->display)
        return;
    debug_window_open = true;
    if (!dbgm->unfolded)
        return;

    if (!ImGui::BeginTable("pipeline passes", 7, ImGuiTableFlags_Borders, ImVec2(0, 0), 0.0f))
        return;
    debug_table_open = true;

    ImGui::TableSetupColumn("pass", ImGuiTableColumnFlags_WidthStretch, 0.0f, 0);
    for (const char *column : { "method", "src", "dim", "at", "count", "culled" })
        ImGui::TableSetupColumn(column, ImGuiTableColumnFlags_WidthFixed, 0.0f, 0);
    ImGui::TableHeadersRow();
}

void pipeline_pass_debug_begin(pipeline *pl, render_pass *pass, int src_idx)
{
    (void)pl;
    if (!debug_table_open)
        return;

    render_source *src = &pass->source[src_idx];
    ImGui::TableNextRow();

    ImGui::TableNextColumn();
    if (!src_idx)
        ImGui::Text("%s %dx%d", pass_name(pass), (int)fbo_width(pass->fbo),
                    (int)fbo_height(pass->fbo));

    ImGui::TableNextColumn();
    ImGui::Text("%ss", method_name(src->method));

    ImGui::TableNextColumn();
    if ((src->method == RM_BLIT || src->method == RM_USE) && src->pass)
        ImGui::Text("%s:%s", pass_name(src->pass), fbo_attachment_string(src->attachment));
    else if (src->method == RM_RENDER)
        ImGui::TextUnformatted("<mq>");

    ImGui::TableNextColumn();
    if (src->method == RM_BLIT || src->method == RM_USE)
        ImGui::Text("%s", shader_get_var_name(src->sampler));

    ImGui::TableNextColumn();
    if (pass->blit_fbo[src_idx]) {
        ImGui::Text("%ux%u", fbo_width(pass->blit_fbo[src_idx]),
                    fbo_height(pass->blit_fbo[src_idx]));
    } else if (pass->source_tex[src_idx]) {
        unsigned int w = 0, h = 0;
        texture_get_dimesnions(pass->source_tex[src_idx], &w, &h);
        ImGui::Text("%ux%u", w, h);
    }

    ImGui::TableNextColumn();
}

void pipeline_pass_debug_end(pipeline *pl, uint64_t count, uint64_t culled)
{
    (void)pl;
    if (!debug_table_open)
        return;

    ImGui::Text("%lu", count);
    ImGui::TableNextColumn();
    ImGui::Text("%lu", culled);
}

void pipeline_debug_end(pipeline *pl)
{
    (void)pl;
    if (!debug_window_open)
        return;

    if (debug_table_open)
        ImGui::EndTable();
    debug_table_open = false;
    debug_window_open = false;

    ui_igEnd(DEBUG_PIPELINE_PASSES);
}
