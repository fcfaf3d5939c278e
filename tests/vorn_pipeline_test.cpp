#include <gtest/gtest.h>

#include "core/logger.h"
#include "core/lut.h"
#include "core/pipeline.h"
#include "core/vorn.h"
#include "tests/engine_test_config.h"

#include <cmath>
#include <string>
#include <vector>

// The engine's main pipeline: built at start-up from the render options and
// the scene, rebuilt after a frame in which an option that shapes it changed.
// The engine runs with a small window (under Xvfb when there is no display);
// one start per process.

static std::vector<std::string> pass_names(pipeline *pl)
{
    std::vector<std::string> names;
    render_pass *pass;
    list_for_each_entry(pass, &pl->passes, entry)
        names.push_back(pass->name ? pass->name : "");
    return names;
}

static bool has_pass(pipeline *pl, const char *name)
{
    return !cerr_failed(pipeline_find_pass(pl, name).err);
}

// Lines of captured log output that name a rebuild reason, in order.
static std::vector<std::string> rebuild_reasons(const std::string &out)
{
    static const std::string tag = "pipeline rebuild reason: ";
    std::vector<std::string> reasons;
    for (size_t pos = out.find(tag); pos != std::string::npos; pos = out.find(tag, pos + 1)) {
        size_t start = pos + tag.size();
        reasons.push_back(out.substr(start, out.find('\n', start) - start));
    }
    return reasons;
}

class vorn_pipeline_test : public ::testing::Test {
protected:
    struct vorn_context *ctx = nullptr;

    void start(void (*graphics_init)(struct vorn_context *, void *) = nullptr)
    {
        struct vorn_config cfg = test_engine_config("pipeline test", VORN_CFG_GRAPHICS);
        cfg.graphics_init_cb = graphics_init;
        auto res = vorn_init(&cfg, 0, nullptr, nullptr);
        ASSERT_FALSE(cerr_failed(res.err));
        ctx = res.val;
        log_floor = LOG_DEBUG;
    }

    // Run one frame and return the rebuild reasons it logged.
    std::vector<std::string> frame()
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        vorn_frame(ctx);
        std::string out = testing::internal::GetCapturedStdout();
        out += testing::internal::GetCapturedStderr();
        return rebuild_reasons(out);
    }

    void TearDown() override
    {
        if (ctx)
            vorn_done(ctx, 0);
    }
};

TEST_F(vorn_pipeline_test, start_up_builds_the_main_pipeline_from_the_scene)
{
    start();
    pipeline *pl = vorn_get_pipeline(ctx);
    ASSERT_NE(pl, nullptr);
    EXPECT_STREQ(pl->name, "main");
    EXPECT_EQ(pl->light, &vorn_get_scene(ctx)->light);
    EXPECT_EQ(pl->camera, &vorn_get_scene(ctx)->cameras[0]);
    EXPECT_TRUE(has_pass(pl, "combine"));
    EXPECT_TRUE(has_pass(pl, "contrast"));

    // The build took the options as they were: the first frames rebuild nothing.
    render_options *ropts = vorn_get_render_options(ctx);
    EXPECT_EQ(memcmp(ropts, &ctx->ropts_built, sizeof(*ropts)), 0);
    EXPECT_NE(ropts->lighting_lut, nullptr);
    EXPECT_TRUE(frame().empty());
    EXPECT_TRUE(frame().empty());
}

TEST_F(vorn_pipeline_test, turning_ssao_off_rebuilds_once)
{
    start();
    render_options *ropts = vorn_get_render_options(ctx);
    ropts->ssao = true;
    frame();
    pipeline *pl = vorn_get_pipeline(ctx);
    ASSERT_TRUE(has_pass(pl, "ssao"));

    ropts->ssao = false;
    EXPECT_EQ(frame(), std::vector<std::string>{ "ssao" });
    // Rebuilt into the same pipeline record, without the SSAO pass.
    EXPECT_EQ(vorn_get_pipeline(ctx), pl);
    EXPECT_FALSE(has_pass(pl, "ssao"));
    EXPECT_TRUE(frame().empty());
}

TEST_F(vorn_pipeline_test, several_reasons_log_in_table_order_for_one_rebuild)
{
    start();
    render_options *ropts = vorn_get_render_options(ctx);
    ropts->edge_sobel  = !ropts->edge_sobel;
    ropts->shadow_msaa = !ropts->shadow_msaa;
    EXPECT_EQ(frame(), (std::vector<std::string>{ "shadow_msaa", "edge_sobel" }));
    EXPECT_TRUE(frame().empty());
}

TEST_F(vorn_pipeline_test, options_read_every_frame_rebuild_nothing)
{
    start();
    render_options *ropts = vorn_get_render_options(ctx);
    auto passes = pass_names(vorn_get_pipeline(ctx));

    ropts->bloom_exposure += 1.0f;
    ropts->fog_color[0] = 0.5f;
    ropts->laplace_kernel += 2;
    ropts->use_hdr = !ropts->use_hdr;
    EXPECT_TRUE(frame().empty());

    // A reason changed and changed back within one frame is no change.
    ropts->ssao = !ropts->ssao;
    ropts->ssao = !ropts->ssao;
    EXPECT_TRUE(frame().empty());
    EXPECT_EQ(pass_names(vorn_get_pipeline(ctx)), passes);
}

static void two_tables(struct vorn_context *ctx, void *)
{
    static enum lut_preset presets[] = { LUT_IDENTITY, LUT_IDENTITY, LUT_MAX };
    (void)vorn_lut_generate(ctx, presets + 1, 32);
}

TEST_F(vorn_pipeline_test, lighting_table_by_name_rebuilds_sync_does_not)
{
    start(two_tables);
    struct list *luts = vorn_lut_list(ctx);
    auto first = lut_first(luts);
    ASSERT_FALSE(cerr_failed(first.err));
    auto second = lut_next(luts, first.val);
    ASSERT_FALSE(cerr_failed(second.err));
    ASSERT_NE(first.val, second.val);

    render_options *ropts = vorn_get_render_options(ctx);
    ASSERT_EQ(ropts->lighting_lut, first.val);

    // Selecting a table through the options rebuilds the pipeline.
    ropts->lighting_lut = second.val;
    EXPECT_EQ(frame(), std::vector<std::string>{ "lighting_lut" });

    // Swapping it in place and taking the options as built does not.
    ropts->lighting_lut = first.val;
    vorn_sync_render_options(ctx, false);
    EXPECT_TRUE(frame().empty());
}

TEST_F(vorn_pipeline_test, failed_rebuild_is_tried_again)
{
    start();
    render_options *ropts = vorn_get_render_options(ctx);
    struct lut *lut = ropts->lighting_lut;

    // An empty table list: the build cannot fill in a lighting table.
    struct list saved = *vorn_lut_list(ctx);
    list_init(vorn_lut_list(ctx));
    ropts->lighting_lut = NULL;
    EXPECT_TRUE(cerr_failed(rebuild_pl_if_needed(ctx)));
    EXPECT_EQ(ctx->ropts_built.lighting_lut, lut);

    // The next check finds the same difference and builds again.
    *vorn_lut_list(ctx) = saved;
    saved.next->prev = vorn_lut_list(ctx);
    saved.prev->next = vorn_lut_list(ctx);
    EXPECT_FALSE(cerr_failed(rebuild_pl_if_needed(ctx)));
    EXPECT_EQ(ropts->lighting_lut, lut);
    EXPECT_EQ(memcmp(ropts, &ctx->ropts_built, sizeof(*ropts)), 0);
}

TEST_F(vorn_pipeline_test, sync_without_a_pipeline_does_nothing)
{
    start();
    pipeline *pl = ctx->pl;
    ctx->pl = nullptr;
    render_options *ropts = vorn_get_render_options(ctx);
    ropts->ssao = !ropts->ssao;
    vorn_sync_render_options(ctx, false);
    EXPECT_NE(ctx->ropts_built.ssao, ropts->ssao);
    ropts->ssao = !ropts->ssao;
    ctx->pl = pl;
}

// The game hears of a new size after the main pipeline has taken it.
static int resized_pipeline_width;

static void record_pipeline_width(struct vorn_context *ctx, void *, int, int)
{
    resized_pipeline_width = vorn_get_pipeline(ctx)->width;
}

TEST_F(vorn_pipeline_test, resize_reaches_the_pipeline_before_the_game)
{
    start();
    ctx->cfg.resize_cb = record_pipeline_width;
    vorn_resize(ctx, 200, 150);
    EXPECT_EQ(resized_pipeline_width, 200);
    EXPECT_TRUE(frame().empty());
}

// The builder's SSAO state goes with the renderer that made it: a second
// start in the same process draws with a noise texture of its own renderer.
TEST_F(vorn_pipeline_test, second_start_draws_ssao_with_its_own_state)
{
    for (int run = 0; run < 2; run++) {
        start();
        vorn_get_render_options(ctx)->ssao = true;
        frame();
        ASSERT_TRUE(has_pass(vorn_get_pipeline(ctx), "ssao"));
        EXPECT_TRUE(frame().empty());
        vorn_done(ctx, 0);
        ctx = nullptr;
    }
}

// Without a controlled entity the frame moves the current camera, at four
// times the scene's speed, for as long as the frame lasted.
TEST_F(vorn_pipeline_test, free_camera_moves_with_the_frame_time)
{
    start();
    struct scene *scene = vorn_get_scene(ctx);
    ASSERT_NE(scene->camera, nullptr);
    ASSERT_EQ(scene->control, nullptr);
    scene->lin_speed = 2.0f;
    scene->mctl.ls_up = 1.0f;

    vec3 before, after;
    transform_pos(&scene->camera->xform, before);
    frame();
    transform_pos(&scene->camera->xform, after);

    float dist = sqrtf((after[0] - before[0]) * (after[0] - before[0]) +
                       (after[2] - before[2]) * (after[2] - before[2]));
    EXPECT_NEAR(dist, 4.0f * 2.0f * (float)vorn_frame_time(ctx), 1e-4f);
    EXPECT_EQ(after[1], before[1]);
}

// A minimised window reports no size, a tiny one a few pixels: frames go on,
// and the pipeline draws again at the next real size.
TEST_F(vorn_pipeline_test, tiny_and_empty_windows_keep_the_frame_going)
{
    start();
    vorn_resize(ctx, 0, 0);
    EXPECT_EQ(vorn_get_pipeline(ctx)->width, 160);
    for (auto size : { std::pair{ 0, 0 }, std::pair{ 2, 2 }, std::pair{ 160, 120 } }) {
        vorn_resize(ctx, size.first, size.second);
        EXPECT_TRUE(frame().empty()) << size.first << "x" << size.second;
        if (size.first != 2)
            continue;
        // The quarter-size passes of a 2 x 2 window are 1 x 1, not empty.
        render_pass *pass;
        list_for_each_entry(pass, &vorn_get_pipeline(ctx)->passes, entry) {
            EXPECT_GE(fbo_width(pass->fbo), 1u) << pass->name;
            EXPECT_GE(fbo_height(pass->fbo), 1u) << pass->name;
            if (pass->scale == 0.25f) {
                EXPECT_EQ(fbo_width(pass->fbo), 1u) << pass->name;
            }
        }
    }
    EXPECT_EQ(vorn_get_pipeline(ctx)->width, 160);
}
