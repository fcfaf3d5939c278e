#include <gtest/gtest.h>

#include "core/lut.h"
#include "core/vorn.h"
#include "tests/engine_test_config.h"

#include <string>
#include <vector>

// The engine's colour-grading tables: generated at start-up from the
// configuration's presets, found and selected by name. The engine runs with a
// window (under Xvfb when there is no display); one start per process.

static std::vector<std::string> lut_names(struct vorn_context *ctx)
{
    std::vector<std::string> names;
    struct lut *lut;
    list_for_each_entry(lut, vorn_lut_list(ctx), entry)
        names.push_back(lut->name);
    return names;
}

class vorn_lut_test : public ::testing::Test {
protected:
    struct vorn_context *ctx = nullptr;

    void start(enum lut_preset *presets)
    {
        struct vorn_config cfg = test_engine_config("lut test");
        cfg.lut_presets = presets;
        auto res = vorn_init(&cfg, 0, nullptr, nullptr);
        ASSERT_FALSE(cerr_failed(res.err));
        ctx = res.val;
    }

    void TearDown() override
    {
        if (ctx)
            vorn_done(ctx, 0);
    }
};

TEST_F(vorn_lut_test, without_presets_only_identity)
{
    start(nullptr);
    EXPECT_EQ(lut_names(ctx), std::vector<std::string>{ "identity" });

    // The main pipeline was built with the first table.
    render_options *ropts = vorn_get_render_options(ctx);
    auto res = vorn_lut_find(ctx, "identity");
    ASSERT_FALSE(cerr_failed(res.err));
    EXPECT_EQ(ropts->lighting_lut, res.val);

    // Names match byte for byte; a miss leaves the selection alone.
    ropts->lighting_lut = nullptr;
    for (const char *name : { "Identity", "identity ", "", "teal orange" }) {
        EXPECT_EQ(vorn_lut_find(ctx, name).err.err, CERR_NOT_FOUND) << name;
        EXPECT_EQ(vorn_set_lighting_lut(ctx, name).err, CERR_NOT_FOUND) << name;
        EXPECT_EQ(ropts->lighting_lut, nullptr);
    }

    EXPECT_FALSE(cerr_failed(vorn_set_lighting_lut(ctx, "identity")));
    EXPECT_EQ(ropts->lighting_lut, res.val);
    // Selecting the selected table again changes nothing.
    EXPECT_FALSE(cerr_failed(vorn_set_lighting_lut(ctx, "identity")));
    EXPECT_EQ(ropts->lighting_lut, res.val);
    EXPECT_EQ(vorn_set_lighting_lut(ctx, "nope").err, CERR_NOT_FOUND);
    EXPECT_EQ(ropts->lighting_lut, res.val);
}

TEST_F(vorn_lut_test, all_presets_in_order)
{
    start(lut_presets_all);
    std::vector<std::string> expect = {
        "identity", "orange blue filmic", "comic red", "comic green", "comic blue", "sunset warm",
        "hyper sunset", "green matrix", "scifi bluegreen", "scifi neon", "mad max bleach",
        "teal orange",
    };
    EXPECT_EQ(lut_names(ctx), expect);

    auto res = vorn_lut_find(ctx, "teal orange");
    ASSERT_FALSE(cerr_failed(res.err));
    EXPECT_EQ(&res.val->entry, vorn_lut_list(ctx)->prev);
}

// A preset list that ends at once generates nothing, and the main pipeline
// then has no colour table to grade with: start-up fails.
TEST(vorn_lut, list_ending_at_once_fails_start_up)
{
    enum lut_preset presets[] = { LUT_MAX, LUT_IDENTITY };
    struct vorn_config cfg = test_engine_config("lut test");
    cfg.lut_presets = presets;
    auto res = vorn_init(&cfg, 0, nullptr, nullptr);
    EXPECT_EQ(res.err.err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(res.val, nullptr);
}

// A table that cannot be made empties the whole list, tables made earlier
// included, and hands its error back; the lighting table, one of them, is
// unselected rather than left dangling.
TEST_F(vorn_lut_test, failed_table_empties_the_list)
{
    start(nullptr);
    ASSERT_FALSE(cerr_failed(vorn_set_lighting_lut(ctx, "identity")));

    enum lut_preset presets[] = { LUT_COMIC_RED, LUT_MAX };
    cerr err = vorn_lut_generate(ctx, presets, 1 << 20);
    EXPECT_TRUE(cerr_failed(err));
    EXPECT_TRUE(list_empty(vorn_lut_list(ctx)));
    EXPECT_EQ(vorn_get_render_options(ctx)->lighting_lut, nullptr);
}

TEST(vorn_lut, generation_needs_graphics_and_a_list)
{
    struct vorn_context *ctx = (struct vorn_context *)calloc(1, sizeof(*ctx));
    list_init(vorn_lut_list(ctx));
    enum lut_preset presets[] = { LUT_IDENTITY, LUT_MAX };

    EXPECT_EQ(vorn_lut_generate(ctx, presets, 32).err, CERR_INVALID_OPERATION);
    ctx->cfg.flags = VORN_CFG_GRAPHICS;
    EXPECT_EQ(vorn_lut_generate(ctx, nullptr, 32).err, CERR_INVALID_ARGUMENTS);
    EXPECT_TRUE(list_empty(vorn_lut_list(ctx)));
    EXPECT_EQ(vorn_lut_find(ctx, "identity").err.err, CERR_NOT_FOUND);
    free(ctx);
}
