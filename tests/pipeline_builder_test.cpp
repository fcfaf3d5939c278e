// The standard pipeline builder: the pass operations' sizes and planes, and
// builds on a running engine (one start per test case, under
// tools/with-display.sh): the shadow and model passes, target formats, the
// light's shadow table, the colour table, refusals, and rebuilding into an
// emptied pipeline.
#include <gtest/gtest.h>

#include "core/camera.h"
#include "core/light.h"
#include "core/linmath.h"
#include "core/lut.h"
#include "core/memory.h"
#include "core/model.h"
#include "core/pipeline-builder.h"
#include "core/pipeline.h"
#include "core/render-gl.h"
#include "core/shader.h"
#include "core/display-glfw.h"
#include "core/vorn.h"
#include "tests/engine_test_config.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// -- helpers ------------------------------------------------------------------

// The backend makes three-channel targets with alpha and records the format
// it made: compare formats as made.
static texture_format made_as(texture_format fmt)
{
    if (fmt == TEX_FMT_RGB16F)
        return TEX_FMT_RGBA16F;
    if (fmt == TEX_FMT_RGB32F)
        return TEX_FMT_RGBA32F;
    return fmt;
}

static std::vector<render_pass *> pass_list(pipeline *pl)
{
    std::vector<render_pass *> out;
    render_pass *pass;
    list_for_each_entry(pass, &pl->passes, entry)
        out.push_back(pass);
    return out;
}

static unsigned int next_pow2_above(unsigned int x)
{
    unsigned int p = 1;
    while (p <= x)
        p <<= 1;
    return p;
}

// -- pass operations without an engine ----------------------------------------

TEST(pipeline_builder_ops, postproc_scales_and_model_keeps_the_viewport)
{
    struct row {
        float           scale;
        unsigned int    w, h, want_w, want_h;
    } rows[] = {
        { 0.25f, 1280, 720, 320, 180 },
        { 0.25f, 1281, 723, 320, 180 },     // the integer part
        { 1.0f,  1280, 720, 1280, 720 },
        // A window under four pixels still gets one-pixel quarter targets.
        { 0.25f, 3, 3, 1, 1 },
        { 0.25f, 1, 720, 1, 180 },
    };

    for (const auto &r : rows) {
        render_pass_ops_params p = {};
        p.scale = r.scale;
        unsigned int w = r.w, h = r.h;
        EXPECT_TRUE(postproc_ops.resize(&p, &w, &h));
        EXPECT_EQ(w, r.want_w) << r.scale << " " << r.w;
        EXPECT_EQ(h, r.want_h) << r.scale << " " << r.h;

        w = r.w;
        h = r.h;
        EXPECT_TRUE(model_ops.resize(&p, &w, &h));
        EXPECT_EQ(w, r.w);
        EXPECT_EQ(h, r.h);
    }

    // Nothing to prepare for either.
    auto cam = std::make_unique<struct camera>();
    render_pass_ops_params p = {};
    p.camera = cam.get();
    p.near_plane = 0.5f;
    p.far_plane = 40.0f;
    p.cascade = 2;
    postproc_ops.prepare(&p);
    model_ops.prepare(&p);
    EXPECT_EQ(p.camera, cam.get());
    EXPECT_EQ(p.near_plane, 0.5f);
    EXPECT_EQ(p.far_plane, 40.0f);
}

// Shadow passes are drawn from light 0 without the camera: the planes are the
// light's main view's without a cascade, its cascade's otherwise.
TEST(pipeline_builder_ops, shadow_prepare_takes_the_light_planes)
{
    auto light = std::make_unique<struct light>();
    auto cam = std::make_unique<struct camera>();
    light->view[0].main.near_plane = 1.0f;
    light->view[0].main.far_plane = 100.0f;
    for (int i = 0; i < CASCADES_MAX; i++) {
        light->view[0].subview[i].near_plane = 10.0f + (float)i;
        light->view[0].subview[i].far_plane = 20.0f + (float)i;
    }
    // Other lights' views are never read.
    light->view[1].main.near_plane = -5.0f;

    struct row {
        int     cascade;
        float   near_plane, far_plane;
    } rows[] = {
        { -1, 1.0f, 100.0f },
        { 0, 10.0f, 20.0f },
        { 3, 13.0f, 23.0f },
        // No such cascade: the main view, never a read past the table.
        { CASCADES_MAX, 1.0f, 100.0f },
    };

    for (const auto &r : rows) {
        render_pass_ops_params p = {};
        p.light = light.get();
        p.camera = cam.get();
        p.near_plane = 0.5f;
        p.far_plane = 40.0f;
        p.cascade = r.cascade;
        shadow_ops.prepare(&p);
        EXPECT_EQ(p.near_plane, r.near_plane) << r.cascade;
        EXPECT_EQ(p.far_plane, r.far_plane) << r.cascade;
        EXPECT_EQ(p.camera, nullptr);
        EXPECT_EQ(p.light, light.get());
    }
}

// The largest shadow map side: the renderer's limit within a budget of 1024,
// the same for every cascade (they are layers of one array).
static unsigned int shadow_side_max(int limit)
{
    unsigned int budget = 1024u;
    return (unsigned int)limit < budget ? (unsigned int)limit : budget;
}

// -- the engine ---------------------------------------------------------------

// The program a pass draws its quad with.
static const char *quad_program(render_pass *pass)
{
    if (!pass || !pass->quad)
        return "<no quad>";
    return pass->quad->txmodel->model->prog->name;
}

class pipeline_builder_test : public ::testing::Test {
protected:
    struct vorn_context             *ctx = nullptr;
    std::unique_ptr<struct light>   light = std::make_unique<struct light>();
    std::unique_ptr<struct camera>  cam = std::make_unique<struct camera>();
    struct mq                       mq;
    pipeline                        *pl = nullptr;      // made by the test
    pipeline_init_options           pl_opts = {};
    ssao_state                      own_ssao = {};

    void start(int width = 160, int height = 120, enum lut_preset *presets = nullptr)
    {
        struct vorn_config cfg = test_engine_config("pipeline builder test");
        cfg.width       = width;
        cfg.height      = height;
        // The engine needs a colour table to build its own pipeline: an
        // empty list is made by emptying the default one afterwards.
        bool no_tables = presets && *presets == LUT_MAX;
        cfg.lut_presets = no_tables ? nullptr : presets;
        auto res = vorn_init(&cfg, 0, nullptr, nullptr);
        ASSERT_FALSE(cerr_failed(res.err));
        ctx = res.val;

        // Start from what the builder sees before the engine's first build:
        // no main pipeline, no SSAO state, no colour table chosen.
        ref_put(ctx->pl);
        ctx->pl = nullptr;
        pipeline_builder_done();
        ropts()->lighting_lut = nullptr;
        if (no_tables)
            luts_done(vorn_lut_list(ctx));

        camera_init(cam.get());
        mq_init(&mq, NULL);
        pl_opts = pipeline_init_options{ .name = "main", .ctx = ctx, .light = light.get(),
                                         .camera = cam.get() };
    }

    render_options *ropts() { return vorn_get_render_options(ctx); }
    renderer_t *renderer() { return vorn_get_renderer(ctx); }

    // A pipeline of the test's own to build into.
    void make_own()
    {
        auto res = ref_new_checked(pipeline, .name = "own", .ctx = ctx, .light = light.get(),
                                   .camera = cam.get(), .ssao_state = &own_ssao);
        ASSERT_FALSE(cerr_failed(res.err));
        pl = res.val;
    }

    cres(pipeline *) build(pipeline *into)
    {
        struct pipeline_builder_opts opts = { .pl_opts = &pl_opts, .mq = &mq, .pl = into };
        return pipeline_build(&opts);
    }

    void TearDown() override
    {
        if (pl)
            ref_put(pl);
        if (ctx)
            vorn_done(ctx, 0);
    }
};

// -- shadow map sizes ---------------------------------------------------------

// Without a camera (or one whose cascade has no frustum yet) the viewport's
// larger side decides, within the budget; only a square power of
// two passes through.
TEST_F(pipeline_builder_test, shadow_resize_from_the_viewport)
{
    start();
    int limit = renderer_query_limits(renderer(), RENDER_LIMIT_MAX_TEXTURE_SIZE);
    ASSERT_GE(limit, 1024);

    struct row {
        unsigned int w, h, want;
    } rows[] = {
        { 1024, 1024, 1024 },
        { 2048, 2048, 2048 },
        { 512, 512, 512 },          // square power of two: kept even below 1024
        { 1280, 720, 2048 },
        { 720, 1280, 2048 },
        { 640, 480, 1024 },
        { 1000, 1000, 1024 },       // square, no power of two
        { 1024, 512, 2048 },        // powers of two, not square: strictly above
        { 0, 0, 1024 },             // no viewport yet: no map of size 0
        { 100000, 1, (unsigned int)limit },
    };

    // A camera not yet updated has all-zero matrices: no frustum to measure.
    auto blank = std::make_unique<struct camera>();
    for (struct camera *camera : { (struct camera *)NULL, blank.get() }) {
        for (const auto &r : rows) {
            for (int cascade = 0; cascade < CASCADES_MAX; cascade++) {
                render_pass_ops_params p = {};
                p.renderer = renderer();
                p.camera = camera;
                p.cascade = cascade;
                unsigned int w = r.w, h = r.h;
                EXPECT_TRUE(shadow_ops.resize(&p, &w, &h));
                bool kept = r.w == r.h && !(r.w & (r.w - 1)) && r.w;
                unsigned int want = kept ? r.want : std::min(r.want, shadow_side_max(limit));
                EXPECT_EQ(w, want) << r.w << " x " << r.h << " cascade " << cascade;
                EXPECT_EQ(h, want) << r.w << " x " << r.h << " cascade " << cascade;
            }
        }
    }
}

// With a camera, the side is the screen width in points over the width of
// the first cascade's near face (stretched by 1 / cos 45 degrees), the same
// for every cascade, then rounded up past itself to a power of two of at
// least 1024, within the renderer's limit and 1024. An orthographic cascade
// 2w wide has a near face 2w wide wherever it looks from.
TEST_F(pipeline_builder_test, shadow_resize_from_the_camera_density)
{
    start();
    int limit = renderer_query_limits(renderer(), RENDER_LIMIT_MAX_TEXTURE_SIZE);
    float scale = display_get_scale();
    if (!(scale > 0.0f))
        scale = 1.0f;

    const unsigned int width = 1280, height = 720;
    double points = width / scale;

    for (double half_width : { 0.05, 0.2, 0.4, 1.0, 5.0 }) {
        struct subview *sv = &cam->view.subview[0];
        mat4x4_ortho(sv->proj_mx, (float)-half_width, (float)half_width, -1.0f, 1.0f, 0.1f,
                     25.0f);
        mat4x4_translate(sv->view_mx, 3.0f, -2.0f, 7.0f);

        for (int cascade = 0; cascade < CASCADES_MAX; cascade++) {
            double frustum = 2.0 * half_width / cos(M_PI / 4);
            auto side = (unsigned int)(1.0 / (frustum / points));
            unsigned int want = next_pow2_above(side);
            unsigned int max = shadow_side_max(limit);
            want = want < 1024 ? 1024 : want > max ? max : want;

            render_pass_ops_params p = {};
            p.renderer = renderer();
            p.camera = cam.get();
            p.cascade = cascade;
            unsigned int w = width, h = height;
            EXPECT_TRUE(shadow_ops.resize(&p, &w, &h));
            EXPECT_EQ(w, want) << "half width " << half_width << " cascade " << cascade;
            EXPECT_EQ(h, want) << "half width " << half_width << " cascade " << cascade;
        }

        // A square power-of-two viewport keeps its size whatever the camera.
        render_pass_ops_params p = {};
        p.renderer = renderer();
        p.camera = cam.get();
        unsigned int w = 256, h = 256;
        EXPECT_TRUE(shadow_ops.resize(&p, &w, &h));
        EXPECT_EQ(w, 256u);
        EXPECT_EQ(h, 256u);
    }
}

// A camera looking along the x axis sees its near face edge-on in world x:
// the measured frustum width is 0 (or rounding noise), the wanted side has
// no size, and the largest map is taken instead of an overflowing side.
TEST_F(pipeline_builder_test, shadow_resize_with_a_frustum_without_width)
{
    start();
    int limit = renderer_query_limits(renderer(), RENDER_LIMIT_MAX_TEXTURE_SIZE);

    struct subview *sv = &cam->view.subview[0];
    mat4x4_perspective(sv->proj_mx, (float)to_radians(70.0), 16.0f / 9.0f, 0.1f, 25.0f);
    // A quarter turn about y: view x runs along world z.
    mat4x4 rot = {};
    rot[0][2] = 1.0f;
    rot[1][1] = 1.0f;
    rot[2][0] = -1.0f;
    rot[3][3] = 1.0f;
    mat4x4_dup(sv->view_mx, rot);

    for (int cascade = 0; cascade < CASCADES_MAX; cascade++) {
        render_pass_ops_params p = {};
        p.renderer = renderer();
        p.camera = cam.get();
        p.cascade = cascade;
        unsigned int w = 1280, h = 720;
        EXPECT_TRUE(shadow_ops.resize(&p, &w, &h));
        EXPECT_EQ(w, shadow_side_max(limit)) << cascade;
        EXPECT_EQ(h, shadow_side_max(limit)) << cascade;
    }

    // Non-finite matrices measure nothing: the viewport decides.
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
            sv->proj_mx[c][r] = NAN;
    render_pass_ops_params p = {};
    p.renderer = renderer();
    p.camera = cam.get();
    unsigned int w = 1280, h = 720;
    EXPECT_TRUE(shadow_ops.resize(&p, &w, &h));
    EXPECT_EQ(w, 1024u);
    EXPECT_EQ(h, 1024u);
}

// -- builds ---------------------------------------------------------------------

// The shadow and model passes as the options shape them, and the light's
// shadow table pointing at the array of the cascades' layers: colour
// texture 0 with variance maps, depth without. A render-limited platform has
// neither variance maps nor floating-point colour targets.
TEST_F(pipeline_builder_test, shadow_and_model_passes_follow_the_options)
{
    start();

    struct row {
        bool            vsm, use_hdr, limited;
        bool            want_vsm;
        texture_format  want_hdr;
        bool            msaa = false;
    } rows[] = {
        { true, true, false, true, TEX_FMT_RGB16F },
        { false, true, false, false, TEX_FMT_RGB16F },
        { true, false, false, true, TEX_FMT_RGBA8 },
        { true, true, true, false, TEX_FMT_RGBA8 },
        { false, false, true, false, TEX_FMT_RGBA8 },
        { true, true, false, true, TEX_FMT_RGB16F, true },
        { false, true, false, false, TEX_FMT_RGB16F, true },
    };

    make_own();
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "vsm " << r.vsm << " hdr " << r.use_hdr
                                        << " limited " << r.limited << " msaa " << r.msaa);
        pipeline_clearout(pl);
        ropts()->shadow_vsm = r.vsm;
        ropts()->shadow_msaa = r.msaa;
        ropts()->use_hdr = r.use_hdr;
        vorn_get_os(ctx)->limited = r.limited;

        (void)build(pl);
        // The limited platform's constraint stays in the shared options.
        EXPECT_EQ(ropts()->shadow_vsm, r.want_vsm);

        auto passes = pass_list(pl);
        ASSERT_GE(passes.size(), 5u);
        fbo_attachment shadow_att = r.want_vsm ? fa_color_texture(0) : fa_depth_texture();
        for (int i = 0; i < CASCADES_MAX; i++) {
            render_pass *pass = passes[i];
            EXPECT_STREQ(pass->name, r.want_vsm ? "shadow_vsm" : "shadow");
            EXPECT_EQ(pass->cascade, i);
            EXPECT_EQ(pass->scale, 1.0f);
            EXPECT_EQ(pass->stop_level, 0u);
            EXPECT_EQ(pass->quad, nullptr);
            ASSERT_NE(pass->prog_override, nullptr);
            EXPECT_EQ(pass->nr_sources, 1u);
            EXPECT_EQ(pass->source[0].method, RM_RENDER);
            EXPECT_EQ(pass->source[0].mq, &mq);

            struct fbo *fbo = pass->fbo;
            EXPECT_EQ(fbo_is_multisampled(fbo), r.msaa);
            EXPECT_EQ(fbo_width(fbo), fbo_height(fbo));
            EXPECT_GE(fbo_width(fbo), 1024u);
            EXPECT_EQ(fbo_width(fbo) & (fbo_width(fbo) - 1), 0u);
            EXPECT_EQ(fbo->depth_config.format, TEX_FMT_DEPTH32F);
            EXPECT_EQ(fbo->depth_config.load_action, FBOLOAD_CLEAR);
            if (r.want_vsm) {
                EXPECT_EQ(fbo->attachment_config.mask, (fa_color_texture(0).mask | fa_depth_texture().mask));
                EXPECT_EQ(fbo_texture_format(fbo, fa_color_texture(0)), TEX_FMT_RG32F);
                EXPECT_EQ(fbo->color_config[0].load_action, FBOLOAD_CLEAR);
                EXPECT_EQ(fbo->color_config[0].clear_color[0], -1.0f);
                EXPECT_EQ(fbo->color_config[0].clear_color[3], 1.0f);
                EXPECT_EQ(fbo->depth_config.store_action, FBOSTORE_DONTCARE);
                EXPECT_EQ(fbo->depth_config.depth_func, DEPTH_FUNC_LESS);
                EXPECT_EQ(fbo->depth_config.clear_depth, 1.0);
            } else {
                EXPECT_EQ(fbo->attachment_config.mask, fa_depth_texture().mask);
                EXPECT_EQ(fbo->depth_config.store_action, FBOSTORE_STORE);
                EXPECT_EQ(fbo->depth_config.depth_func, DEPTH_FUNC_GREATER);
                EXPECT_EQ(fbo->depth_config.clear_depth, 0.0);
            }
        }

        // Every cascade stores into its layer of cascade 0's array, straight
        // or resolved from targets of its own: one texture, the light's one
        // map and the model pass's source.
        texture_t *array = pipeline_pass_get_texture(passes[0], shadow_att);
        ASSERT_NE(array, nullptr);
        EXPECT_TRUE(texture_is_array(array));
        EXPECT_FALSE(texture_is_multisampled(array));
        unsigned int aw = 0, ah = 0;
        texture_get_dimesnions(array, &aw, &ah);
        EXPECT_EQ(aw, fbo_width(passes[0]->fbo));
        EXPECT_EQ(ah, fbo_height(passes[0]->fbo));
        EXPECT_EQ(gl_texture(array)->layers, (unsigned int)CASCADES_MAX);
        EXPECT_EQ(gl_texture(array)->format, r.want_vsm ? TEX_FMT_RG32F : TEX_FMT_DEPTH32F);
        for (int i = 0; i < CASCADES_MAX; i++) {
            EXPECT_EQ(pipeline_pass_get_texture(passes[i], shadow_att), array) << i;
            EXPECT_EQ(fbo_width(passes[i]->fbo), aw) << i;
            EXPECT_EQ((passes[i]->layer_fbo != nullptr), r.msaa) << i;
        }
        EXPECT_EQ(light->shadow[0][0], array);
        for (int i = 1; i < CASCADES_MAX; i++)
            EXPECT_EQ(light->shadow[0][i], nullptr) << i;

        render_pass *model = passes[4];
        EXPECT_STREQ(model->name, "model");
        EXPECT_EQ(model->cascade, -1);
        EXPECT_EQ(model->prog_override, nullptr);
        EXPECT_EQ(model->quad, nullptr);
        EXPECT_EQ(fbo_width(model->fbo), 160u);
        EXPECT_EQ(fbo_height(model->fbo), 120u);
        ASSERT_EQ(model->nr_sources, 2u);
        EXPECT_EQ(model->source[0].method, RM_RENDER);
        EXPECT_EQ(model->source[1].pass, passes[0]);
        EXPECT_EQ(model->source[1].method, RM_USE);
        EXPECT_EQ(model->source[1].sampler, UNIFORM_SHADOW_MAP);
        EXPECT_EQ(pipeline_pass_source_texture(model, 1), array);

        struct fbo *fbo = model->fbo;
        fbo_attachment want_att = fa_color_texture(5);
        want_att.depth_texture = 1;
        EXPECT_EQ(fbo->attachment_config.mask, want_att.mask);
        const texture_format want_fmt[] = { r.want_hdr, r.want_hdr, TEX_FMT_RGBA8,
                                            TEX_FMT_R32F, r.want_hdr, TEX_FMT_RGBA8 };
        for (int j = 0; j < 6; j++) {
            EXPECT_EQ(made_as(fbo_texture_format(fbo, fa_color_texture(j))), made_as(want_fmt[j])) << j;
            EXPECT_EQ(fbo->color_config[j].load_action, FBOLOAD_CLEAR) << j;
            EXPECT_EQ(fbo->color_config[j].store_action, FBOSTORE_STORE) << j;
            EXPECT_EQ(fbo->color_config[j].clear_color[3], j < 2 ? 1.0f : 0.0f) << j;
        }
        EXPECT_EQ(fbo->depth_config.format, TEX_FMT_DEPTH32F);
        EXPECT_EQ(fbo->depth_config.depth_func, DEPTH_FUNC_LESS);
        EXPECT_EQ(fbo->depth_config.clear_depth, 1.0);
    }
}

// Building into a pipeline keeps what it was made with, whatever the
// builder's options say; the shadow table written is the pipeline's light's.
TEST_F(pipeline_builder_test, building_into_a_pipeline_keeps_its_own_records)
{
    start();
    make_own();
    auto other_light = std::make_unique<struct light>();
    auto other_cam = std::make_unique<struct camera>();
    camera_init(other_cam.get());
    pl_opts.name = "main";
    pl_opts.light = other_light.get();
    pl_opts.camera = other_cam.get();

    for (int round = 0; round < 2; round++) {
        pipeline_clearout(pl);
        cres(pipeline *) res = build(pl);
        if (!cerr_failed(res.err)) {
            EXPECT_EQ(res.val, pl);
        }
        EXPECT_STREQ(pl->name, "own");
        EXPECT_EQ(pl->light, light.get());
        EXPECT_EQ(pl->camera, cam.get());
        EXPECT_EQ(pl->ssao_state, &own_ssao);

        auto passes = pass_list(pl);
        ASSERT_GE(passes.size(), 5u);
        EXPECT_EQ(light->shadow[0][0], pipeline_pass_get_texture(passes[0], fa_color_texture(0)));
        for (int i = 0; i < CASCADES_MAX; i++)
            EXPECT_EQ(other_light->shadow[0][i], nullptr);
    }
}

// A missing colour table is filled from the engine's list; a chosen one is
// kept; an empty list is refused before anything is built.
TEST_F(pipeline_builder_test, lighting_lut_comes_from_the_list)
{
    enum lut_preset presets[] = { LUT_TEAL_ORANGE, LUT_COMIC_RED, LUT_MAX };
    start(160, 120, presets);
    make_own();

    ASSERT_EQ(ropts()->lighting_lut, nullptr);
    (void)build(pl);
    ASSERT_NE(ropts()->lighting_lut, nullptr);
    EXPECT_STREQ(ropts()->lighting_lut->name, "teal orange");

    auto red = vorn_lut_find(ctx, "comic red");
    ASSERT_FALSE(cerr_failed(red.err));
    ropts()->lighting_lut = red.val;
    pipeline_clearout(pl);
    (void)build(pl);
    EXPECT_EQ(ropts()->lighting_lut, red.val);
}

TEST_F(pipeline_builder_test, refusals_build_nothing)
{
    enum lut_preset none[] = { LUT_MAX };
    start(160, 120, none);
    make_own();
    ASSERT_TRUE(list_empty(vorn_lut_list(ctx)));

    // No colour table to fall back on: lut_first's error, untouched.
    cres(pipeline *) res = build(pl);
    EXPECT_EQ(res.err.err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(res.val, nullptr);
    EXPECT_TRUE(list_empty(&pl->passes));
    EXPECT_EQ(ropts()->lighting_lut, nullptr);
    res = build(NULL);
    EXPECT_EQ(res.err.err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(res.val, nullptr);
    EXPECT_EQ(ref_class_pipeline.nr_active, 1u);

    // No model queue.
    struct pipeline_builder_opts opts = { .pl_opts = &pl_opts, .mq = NULL, .pl = pl };
    res = pipeline_build(&opts);
    EXPECT_EQ(res.err.err, CERR_NOMEM);
    EXPECT_EQ(res.val, nullptr);
    EXPECT_TRUE(list_empty(&pl->passes));

    // No options, context or light to build from.
    auto lut = lut_generate(renderer(), vorn_lut_list(ctx), LUT_IDENTITY, 2);
    ASSERT_FALSE(cerr_failed(lut.err));
    struct row {
        bool                    no_opts;
        struct vorn_context     *vctx;
        struct light            *light;
    } rows[] = {
        { true, ctx, light.get() },
        { false, NULL, light.get() },
        { false, ctx, NULL },
    };
    for (const auto &r : rows) {
        pipeline_init_options o = pl_opts;
        o.ctx = r.vctx;
        o.light = r.light;
        struct pipeline_builder_opts bo = { .pl_opts = r.no_opts ? NULL : &o, .mq = &mq,
                                            .pl = pl };
        res = pipeline_build(&bo);
        EXPECT_EQ(res.err.err, CERR_INVALID_ARGUMENTS);
        EXPECT_EQ(res.val, nullptr);
        EXPECT_TRUE(list_empty(&pl->passes));
    }
    EXPECT_EQ(ropts()->lighting_lut, nullptr);
    EXPECT_EQ(ref_class_pipeline.nr_active, 1u);
}

// -- whole builds ---------------------------------------------------------------

static std::vector<std::string> pass_names(pipeline *pl)
{
    std::vector<std::string> out;
    for (render_pass *pass : pass_list(pl))
        out.push_back(pass->name ? pass->name : "<null>");
    return out;
}

static render_pass *find(pipeline *pl, const char *name, int nth = 0)
{
    for (render_pass *pass : pass_list(pl))
        if (pass->name && !strcmp(pass->name, name) && !nth--)
            return pass;
    return NULL;
}


// The passes in drawing order as the two optional stages come and go; the
// combine pass plugs the black pixel for missing occlusion and the white one
// for missing antialiasing weights; the SSAO state follows the option.
TEST_F(pipeline_builder_test, passes_follow_ssao_and_edge_antialiasing)
{
    start();

    struct row {
        bool ssao, edge_aa;
    } rows[] = { { true, true }, { true, false }, { false, true }, { false, false } };

    cres(pipeline *) res = build(NULL);
    ASSERT_FALSE(cerr_failed(res.err)) << cerr_str(res.err.err);
    pl = res.val;

    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "ssao " << r.ssao << " edge_aa " << r.edge_aa);
        ropts()->ssao = r.ssao;
        ropts()->edge_antialiasing = r.edge_aa;
        pipeline_clearout(pl);
        res = build(pl);
        ASSERT_FALSE(cerr_failed(res.err)) << cerr_str(res.err.err);
        EXPECT_EQ(res.val, pl);

        std::vector<std::string> want = {
            "shadow_vsm", "shadow_vsm", "shadow_vsm", "shadow_vsm", "model",
            "downsample", "vblur", "hblur", "upsample", "edge",
        };
        if (r.edge_aa)
            want.push_back("smaa-weights");
        if (r.ssao)
            want.insert(want.end(), { "ssao", "vblur", "hblur" });
        want.insert(want.end(), { "combine", "downsample", "vblur", "hblur", "contrast" });
        EXPECT_EQ(pass_names(pl), want);

        // Sizes, stop levels and programs.
        for (render_pass *pass : pass_list(pl)) {
            std::string name = pass->name;
            bool quarter = name == "downsample" || name == "vblur" || name == "hblur" ||
                           name == "ssao";
            if (name.rfind("shadow", 0) == 0)
                continue;
            EXPECT_EQ(pass->scale, quarter ? 0.25f : 1.0f) << name;
            EXPECT_EQ(fbo_width(pass->fbo), quarter ? 40u : 160u) << name;
            EXPECT_EQ(fbo_height(pass->fbo), quarter ? 30u : 120u) << name;
            EXPECT_EQ(pass->stop_level, name == "combine" ? 1u : name == "contrast" ? 2u : 0u)
                << name;
            if (name != "model") {
                EXPECT_EQ(pass->cascade, 0) << name;
                EXPECT_STREQ(quad_program(pass),
                             name == "smaa-weights" ? "smaa-blend-weights:EDGE_FACTOR" :
                             name == "edge" ? "laplace" : name.c_str());
            }
        }

        render_pass *combine = find(pl, "combine");
        ASSERT_NE(combine, nullptr);
        ASSERT_EQ(combine->nr_sources, 7u);
        render_source *ao = &combine->source[4], *weights = &combine->source[5];
        EXPECT_EQ(ao->sampler, UNIFORM_SHADOW_MAP);
        EXPECT_EQ(weights->sampler, UNIFORM_SHADOW_MAP2);
        if (r.ssao) {
            EXPECT_EQ(ao->method, RM_USE);
            EXPECT_EQ(ao->pass, find(pl, "hblur", 1));
            EXPECT_EQ(find(pl, "vblur", 1)->source[0].pass, find(pl, "ssao"));
        } else {
            EXPECT_EQ(ao->method, RM_PLUG);
            EXPECT_EQ(combine->source_tex[4], black_pixel());
        }
        if (r.edge_aa) {
            EXPECT_EQ(weights->method, RM_USE);
            EXPECT_EQ(weights->pass, find(pl, "smaa-weights"));
        } else {
            EXPECT_EQ(weights->method, RM_PLUG);
            EXPECT_EQ(combine->source_tex[5], white_pixel());
        }
        EXPECT_EQ(combine->source[6].method, RM_PLUG);
        EXPECT_EQ(combine->source[6].sampler, UNIFORM_LUT_TEX);
        EXPECT_EQ(combine->source_tex[6], lut_tex(ropts()->lighting_lut));

        // The pause chain blurs the combined frame for the contrast pass.
        render_pass *pause_down = find(pl, "downsample", 1);
        ASSERT_NE(pause_down, nullptr);
        EXPECT_EQ(pause_down->source[0].pass, combine);
        EXPECT_EQ(find(pl, "contrast")->source[0].pass, find(pl, "hblur", r.ssao ? 2 : 1));

        EXPECT_EQ(pl->ssao_state->initialized, r.ssao);
        if (r.ssao) {
            render_pass *ssao = find(pl, "ssao");
            ASSERT_EQ(ssao->nr_sources, 3u);
            EXPECT_EQ(ssao->source[2].method, RM_PLUG);
            EXPECT_EQ(ssao->source_tex[2], &pl->ssao_state->noise);
        }
    }
}

// The edge program and how post-processing reads the model targets, by
// model_msaa x edge_sobel: resolved copies with msaa, depth included, except
// the Sobel program's multisampled reads.
TEST_F(pipeline_builder_test, edge_program_and_source_methods)
{
    start();

    struct row {
        bool            msaa, sobel;
        const char      *edge_prog;
        render_method   method, edge_method;
    } rows[] = {
        { false, false, "laplace", RM_USE, RM_USE },
        { false, true, "sobel", RM_USE, RM_USE },
        { true, false, "laplace", RM_BLIT, RM_BLIT },
        { true, true, "sobel-msaa", RM_BLIT, RM_USE },
    };

    make_own();
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "msaa " << r.msaa << " sobel " << r.sobel);
        ropts()->model_msaa = r.msaa;
        ropts()->edge_sobel = r.sobel;
        pipeline_clearout(pl);
        cres(pipeline *) res = build(pl);
        ASSERT_FALSE(cerr_failed(res.err)) << cerr_str(res.err.err);

        render_pass *model = find(pl, "model");
        render_pass *edge = find(pl, "edge");
        ASSERT_NE(edge, nullptr);
        EXPECT_STREQ(quad_program(edge), r.edge_prog);
        ASSERT_EQ(edge->nr_sources, 2u);
        for (unsigned int i = 0; i < 2; i++) {
            EXPECT_EQ(edge->source[i].pass, model);
            EXPECT_EQ(edge->source[i].method, r.edge_method);
            EXPECT_EQ(edge->blit_fbo[i] != NULL, r.edge_method == RM_BLIT);
        }
        EXPECT_EQ(edge->source[0].attachment.mask, fa_color_texture(3).mask);
        EXPECT_EQ(edge->source[1].attachment.mask, fa_color_texture(2).mask);

        // Every read of a model colour target, and the weights' read of the
        // edges, takes the method; so does the ssao pass's read of the depth,
        // which a sampler cannot read multisampled.
        struct read {
            render_pass     *pass;
            unsigned int    src;
            int             color;
        } reads[] = {
            { find(pl, "downsample"), 0, 1 },
            { find(pl, "upsample"), 1, 1 },
            { find(pl, "smaa-weights"), 0, 0 },
            { find(pl, "ssao"), 1, 5 },
            { find(pl, "combine"), 0, 0 },
            { find(pl, "combine"), 3, 4 },
        };
        for (const auto &rd : reads) {
            ASSERT_NE(rd.pass, nullptr);
            EXPECT_EQ(rd.pass->source[rd.src].method, r.method) << rd.pass->name;
            EXPECT_EQ(rd.pass->source[rd.src].attachment.mask, fa_color_texture(rd.color).mask)
                << rd.pass->name;
        }
        render_pass *ssao = find(pl, "ssao");
        EXPECT_EQ(ssao->source[0].method, r.method);
        EXPECT_EQ(ssao->source[0].attachment.mask, fa_depth_texture().mask);
        texture_t *depth = pipeline_pass_source_texture(ssao, 0);
        ASSERT_NE(depth, nullptr);
        EXPECT_FALSE(texture_is_multisampled(depth));
        EXPECT_EQ(depth == pipeline_pass_get_texture(model, fa_depth_texture()), !r.msaa);

        // The model pass has its samples; every copy and every other pass
        // has one sample per pixel.
        EXPECT_EQ(fbo_is_multisampled(model->fbo), r.msaa);
        EXPECT_EQ(fbo_is_multisampled(edge->fbo), false);
        for (unsigned int i = 0; i < 2; i++)
            EXPECT_EQ(texture_is_multisampled(pipeline_pass_source_texture(edge, i)),
                      r.msaa && r.sobel);
    }
}

// The engine's sequence: a first build makes the pipeline; a changed option
// empties it and builds again into the same record, which keeps its name,
// light, camera and SSAO state; switching ssao off releases the state.
TEST_F(pipeline_builder_test, rebuild_into_the_emptied_pipeline)
{
    start();
    cres(pipeline *) res = build(NULL);
    ASSERT_FALSE(cerr_failed(res.err)) << cerr_str(res.err.err);
    pl = res.val;
    EXPECT_STREQ(pl->name, "main");
    EXPECT_EQ(pl->light, light.get());
    EXPECT_EQ(pl->camera, cam.get());
    ASSERT_NE(pl->ssao_state, nullptr);
    EXPECT_TRUE(pl->ssao_state->initialized);
    ssao_state *state = pl->ssao_state;
    size_t nr_passes = pass_list(pl).size();

    // What the next build is told differs; the pipeline's own records win.
    auto other_light = std::make_unique<struct light>();
    pl_opts.name = "other";
    pl_opts.light = other_light.get();
    pl_opts.camera = NULL;

    ropts()->ssao = false;
    pipeline_clearout(pl);
    res = build(pl);
    ASSERT_FALSE(cerr_failed(res.err)) << cerr_str(res.err.err);
    EXPECT_EQ(res.val, pl);
    EXPECT_STREQ(pl->name, "main");
    EXPECT_EQ(pl->light, light.get());
    EXPECT_EQ(pl->camera, cam.get());
    EXPECT_EQ(pl->ssao_state, state);
    EXPECT_FALSE(state->initialized);
    EXPECT_EQ(pass_list(pl).size(), nr_passes - 3);
    EXPECT_EQ(ref_class_pipeline.nr_active, 1u);

    ropts()->ssao = true;
    pipeline_clearout(pl);
    res = build(pl);
    ASSERT_FALSE(cerr_failed(res.err)) << cerr_str(res.err.err);
    EXPECT_TRUE(state->initialized);
    EXPECT_EQ(pass_list(pl).size(), nr_passes);
}

// Quarter-size passes of a 1280 x 720 viewport are 320 x 180, the full-size
// ones the viewport.
TEST_F(pipeline_builder_test, quarter_passes_of_a_720p_viewport)
{
    start(1280, 720);
    // Plain depth maps keep the shadow array small.
    ropts()->shadow_vsm = false;
    make_own();
    cres(pipeline *) res = build(pl);
    ASSERT_FALSE(cerr_failed(res.err)) << cerr_str(res.err.err);

    render_pass *down = find(pl, "downsample");
    ASSERT_NE(down, nullptr);
    EXPECT_EQ(fbo_width(down->fbo), 320u);
    EXPECT_EQ(fbo_height(down->fbo), 180u);
    render_pass *combine = find(pl, "combine");
    EXPECT_EQ(fbo_width(combine->fbo), 1280u);
    EXPECT_EQ(fbo_height(combine->fbo), 720u);
    // No camera frustum yet: the viewport's larger side, rounded up, within
    // the largest layer.
    EXPECT_EQ(fbo_width(find(pl, "shadow")->fbo), 1024u);
}

// The bytes a target's own textures take as made (targets drawing into
// another's layers own none).
static size_t target_bytes(fbo_t *fbo)
{
    if (!fbo || fbo->layer_of)
        return 0;
    size_t bytes = 0;
    auto add = [&](texture_t *t) {
        struct texture *tex = gl_texture(t);
        if (tex->loaded)
            bytes += (size_t)gl_row_bytes(tex->format, tex->width) * (size_t)tex->height *
                     (tex->layers ? tex->layers : 1) * (tex->samples ? tex->samples : 1);
    };
    for (texture_t &t : fbo->color_tex)
        add(&t);
    add(&fbo->depth_tex);
    return bytes;
}

// What the builder says its targets take, which sizes the heap warm-up
// before the renderer is up, is what a build makes, whichever the options.
TEST_F(pipeline_builder_test, target_bytes_are_what_a_build_makes)
{
    start(1280, 720);
    struct row {
        bool vsm, ssao, edge_aa, sobel, model_msaa, shadow_msaa;
    } rows[] = {
        { true, true, true, false, false, false },
        { false, false, false, false, false, false },
        { true, true, true, false, true, false },
        { true, false, false, true, true, false },
        { true, false, true, false, false, true },
        { false, true, false, false, false, true },
    };

    make_own();
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "vsm " << r.vsm << " ssao " << r.ssao << " edge aa "
                                        << r.edge_aa << " sobel " << r.sobel
                                        << " model msaa " << r.model_msaa
                                        << " shadow msaa " << r.shadow_msaa);
        pipeline_clearout(pl);
        ropts()->shadow_vsm = r.vsm;
        ropts()->ssao = r.ssao;
        ropts()->edge_antialiasing = r.edge_aa;
        ropts()->edge_sobel = r.sobel;
        ropts()->model_msaa = r.model_msaa;
        ropts()->shadow_msaa = r.shadow_msaa;
        cres(pipeline *) res = build(pl);
        ASSERT_FALSE(cerr_failed(res.err)) << cerr_str(res.err.err);

        size_t made = 0;
        for (render_pass *pass : pass_list(pl)) {
            made += target_bytes(pass->fbo) + target_bytes(pass->layer_fbo);
            for (unsigned int i = 0; pass->blit_fbo && i < pass->nr_sources; i++)
                made += target_bytes(pass->blit_fbo[i]);
        }
        size_t said = pipeline_build_target_bytes(ropts(), 1280, 720);
        EXPECT_EQ(said, made);
    }
}

// A pass that cannot be added fails the build with its own error. A pipeline
// the build made is released (and the light keeps no pointers into it); a
// given one keeps the passes added before the failure.
// A pass that cannot be added fails the build with its own error: here the
// renderer has framebuffer numbers left for the four shadow passes only, so
// the model pass fails with the framebuffer layer's error. A pipeline the
// build made is released, and the light keeps no pointers into its shadow
// passes; a given pipeline keeps the passes added before the failure, whole,
// and the light points at none of them, since the model pass that would
// sample them is missing.
TEST_F(pipeline_builder_test, failed_pass_ends_the_build)
{
    start();
    struct bitmap *ids = &gl_renderer(renderer())->fbo_ids;
    std::vector<unsigned int> taken;
    unsigned int left = 0;
    for (unsigned int id = 0; id < 1024; id++) {
        if (bitmap_is_set(ids, id))
            continue;
        if (left < CASCADES_MAX) {
            left++;
            continue;
        }
        bitmap_set(ids, id);
        taken.push_back(id);
    }

    size_t fbos = ref_class_fbo.nr_active;
    cres(pipeline *) res = build(NULL);
    EXPECT_EQ(res.err.err, CERR_NOT_FOUND);
    EXPECT_EQ(res.val, nullptr);
    EXPECT_EQ(ref_class_pipeline.nr_active, 0u);
    EXPECT_EQ(ref_class_fbo.nr_active, fbos);
    for (int i = 0; i < CASCADES_MAX; i++)
        EXPECT_EQ(light->shadow[0][i], nullptr) << i;

    make_own();
    res = build(pl);
    EXPECT_EQ(res.err.err, CERR_NOT_FOUND);
    EXPECT_EQ(res.val, nullptr);
    std::vector<std::string> kept = { "shadow_vsm", "shadow_vsm", "shadow_vsm", "shadow_vsm" };
    EXPECT_EQ(pass_names(pl), kept);
    for (int i = 0; i < CASCADES_MAX; i++)
        EXPECT_EQ(light->shadow[0][i], nullptr) << i;

    pipeline_clearout(pl);
    for (unsigned int id : taken)
        bitmap_clear(ids, id);
}

// -- a drawn frame --------------------------------------------------------------

struct image {
    std::vector<float> px;      // RGBA
    bool uniform() const
    {
        for (size_t i = 4; i < px.size(); i++)
            if (fabsf(px[i] - px[i % 4]) > 1.0f / 255.0f)
                return false;
        return true;
    }
    bool sane() const
    {
        for (float v : px)
            if (!std::isfinite(v) || v < 0.0f || v > 1.0f)
                return false;
        return true;
    }
    float luma() const { return px[0] + px[1] + px[2]; }
};

// The screen after a frame of the pipeline at a level (the combined frame
// running, the blurred contrast copy paused), and the combine pass's own
// target when it was drawn there.
static void draw(pipeline *pl, renderer_t *r, unsigned int level, image *screen, image *combine)
{
    renderer_frame_begin(r);
    pipeline_render(pl, level);

    int w = pl->width, h = pl->height;
    std::vector<uint8_t> px((size_t)w * h * 4);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    screen->px.resize(px.size());
    for (size_t i = 0; i < px.size(); i++)
        screen->px[i] = px[i] / 255.0f;

    if (combine) {
        texture_t *tex = pipeline_pass_get_texture(find(pl, "combine"), fa_color_texture(0));
        combine->px.resize((size_t)w * h * 4);
        glGetTextureImage((GLuint)texture_id(tex), 0, GL_RGBA, GL_FLOAT,
                          (GLsizei)(combine->px.size() * sizeof(float)), combine->px.data());
    }
    renderer_frame_end(r);
}

// An empty scene draws a uniform, finite frame; fog that covers everything
// brightens it toward the fog colour, on the screen and in the paused copy.
TEST_F(pipeline_builder_test, drawn_frame_of_an_empty_scene)
{
    start();
    cres(pipeline *) res = build(NULL);
    ASSERT_FALSE(cerr_failed(res.err)) << cerr_str(res.err.err);
    pl = res.val;

    image dark, dark_paused, dark_combine;
    draw(pl, renderer(), 0, &dark, NULL);
    draw(pl, renderer(), 1, &dark_paused, &dark_combine);

    // The model pass clears view positions to 0: fog from -1 on covers them.
    ropts()->fog_near = -1.0f;
    ropts()->fog_far = -0.5f;
    ropts()->fog_color[0] = ropts()->fog_color[1] = ropts()->fog_color[2] = 1.0f;
    image fog, fog_paused, fog_combine;
    draw(pl, renderer(), 0, &fog, NULL);
    draw(pl, renderer(), 1, &fog_paused, &fog_combine);

    for (const image *img : { &dark, &dark_paused, &dark_combine, &fog, &fog_paused,
                              &fog_combine }) {
        ASSERT_EQ(img->px.size(), 160u * 120u * 4u);
        EXPECT_TRUE(img->uniform());
        EXPECT_TRUE(img->sane());
        EXPECT_NEAR(img->px[3], 1.0f, 1.0f / 255.0f);
    }
    EXPECT_LT(dark.luma(), 0.3f);
    EXPECT_GT(fog.luma(), dark.luma() + 1.0f);
    EXPECT_GT(fog_paused.luma(), dark_paused.luma() + 0.5f);
    // The running frame on the screen is the combine pass's image.
    for (int c = 0; c < 3; c++) {
        EXPECT_NEAR(dark.px[c], dark_combine.px[c], 2.0f / 255.0f) << c;
        EXPECT_NEAR(fog.px[c], fog_combine.px[c], 2.0f / 255.0f) << c;
    }
}

// A build refused for want of a colour table leaves the SSAO state as the
// last build left it, whatever the ssao option says now.
TEST_F(pipeline_builder_test, lut_refusal_leaves_the_ssao_state)
{
    start();
    cres(pipeline *) res = build(NULL);
    ASSERT_FALSE(cerr_failed(res.err)) << cerr_str(res.err.err);
    pl = res.val;
    ssao_state *state = pl->ssao_state;
    ASSERT_TRUE(state->initialized);

    // No table left to fall back on.
    pipeline_clearout(pl);
    ropts()->lighting_lut = NULL;
    luts_done(vorn_lut_list(ctx));
    ropts()->ssao = false;

    res = build(pl);
    EXPECT_EQ(res.err.err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(res.val, nullptr);
    EXPECT_TRUE(list_empty(&pl->passes));
    EXPECT_TRUE(state->initialized);
}
