// The engine with fonts and its UI: start-up makes the font context and the
// UI with its build-information line, frames update and draw the UI, the
// frame-rate overlay follows the status command, resizes reach the UI, and
// teardown releases it all. One engine start per test process.
#include <gtest/gtest.h>

#include "core/draw.h"
#include "core/font.h"
#include "core/input.h"
#include "core/logger.h"
#include "core/render-gl.h"
#include "core/ui.h"
#include "core/ui-debug.h"
#include "core/vorn.h"
#include "tests/engine_test_config.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

class vorn_ui_test : public ::testing::Test {
protected:
    struct vorn_context *ctx = nullptr;

    void start(unsigned int flags = VORN_CFG_GRAPHICS | VORN_CFG_FONT | VORN_CFG_UI)
    {
        struct vorn_config cfg = test_engine_config("ui test", flags | VORN_CFG_LOG_QUIET);
        cfg.width  = 640;
        cfg.height = 360;
        auto res = vorn_init(&cfg, 0, nullptr, nullptr);
        ASSERT_FALSE(cerr_failed(res.err)) << cerr_str(res.err.err);
        ctx = res.val;
    }

    void TearDown() override
    {
        if (ctx)
            vorn_done(ctx, 0);
    }

    // Draw the UI queue as the frame does, into a target of the screen's
    // size, and read it back with row 0 at the top.
    std::vector<unsigned char> draw_ui(int *w, int *h)
    {
        struct ui *ui = vorn_get_ui(ctx);
        renderer_t *r = vorn_get_renderer(ctx);
        *w = ui->width;
        *h = ui->height;
        fbo_attconfig cfg = {};
        cfg.load_action = FBOLOAD_CLEAR;
        cres(fbo_t *) res = fbo_new(.renderer = r, .width = (unsigned int)*w,
                                    .height = (unsigned int)*h,
                                    .attachment_config = fa_color_texture(0),
                                    .color_config = &cfg, .name = "ui readback");
        EXPECT_FALSE(cerr_failed(res.err));
        std::vector<unsigned char> px((size_t)*w * *h * 4);

        renderer_frame_begin(r);
        fbo_prepare(res.val);
        struct models_render_options mopts = {};
        _models_render(r, &ui->mq, &mopts);
        fbo_done(res.val, (unsigned int)*w, (unsigned int)*h);
        glGetTextureImage((GLuint)texture_id(fbo_texture(res.val, fa_color_texture(0))), 0,
                          GL_RGBA, GL_UNSIGNED_BYTE, (GLsizei)px.size(), px.data());
        renderer_frame_end(r);
        fbo_put_last(res.val);
        return px;
    }

    void status(uint32_t fps, uint32_t time)
    {
        struct message m = {};
        m.type = MT_COMMAND;
        m.cmd.status = 1;
        m.cmd.fps = fps;
        m.cmd.time = time;
        message_send(ctx, &m);
    }
};

// Ink (any alpha) inside a rectangle of an RGBA8 picture, row 0 at the top.
size_t ink(const std::vector<unsigned char> &px, int w, int x0, int y0, int x1, int y1)
{
    size_t n = 0;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++)
            n += px[((size_t)y * w + x) * 4 + 3] != 0;
    return n;
}

// The picture of a text as canvas text draws it; the caller frees it.
canvas *expected(struct font *font, unsigned long flags, const char *text)
{
    float grey[4] = { 0.7f, 0.7f, 0.7f, 1.0f };
    return canvas_print(font, TEX_FMT_RGBA8, grey, flags, text).val;
}

// Whether a UI text element shows exactly the text of a canvas picture.
void expect_text(struct ui_element *uie, canvas *c)
{
    ASSERT_NE(uie, nullptr);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(uie->width, (float)c->width);
    ASSERT_EQ(uie->height, (float)c->height);
    texture_t *tex = model3dtx_texture(uie->entity->txmodel, UNIFORM_MODEL_TEX).val;
    std::vector<unsigned char> px(canvas_size(c));
    glGetTextureImage((GLuint)texture_id(tex), 0, GL_RGBA, GL_UNSIGNED_BYTE, (GLsizei)px.size(),
                      px.data());
    size_t mismatch = 0;
    for (size_t i = 0; i < (size_t)c->width * c->height; i++) {
        bool cv_ink = canvas_data(c)[i * 4] != 76;
        mismatch += cv_ink != (px[i * 4 + 3] != 0);
    }
    EXPECT_EQ(mismatch, 0u);
}

int counted;
int count_commands(struct vorn_context *, struct message *, void *)
{
    counted++;
    return 0;
}

} // namespace

TEST_F(vorn_ui_test, start_up_shows_the_build_line_top_left)
{
    start();
    ASSERT_NE(vorn_get_font(ctx), nullptr);
    struct ui *ui = vorn_get_ui(ctx);
    EXPECT_EQ(ui->width, 640);
    EXPECT_EQ(ui->height, 360);
    EXPECT_NE(ui_quadtx_get(), nullptr);

    // The line says the version, the build date and the build options.
    char *want = NULL;
    ASSERT_FALSE(cerr_failed(mem_asprintf(&want, "%s @%s %s", vorn_version, build_date,
                                          vorn_build_options()).err));
    struct font *tiny = ref_new(font, .ctx = vorn_get_font(ctx), .name = "ProggyTiny.ttf",
                                .size = 16);
    canvas *c = expected(tiny, 0, want);
    expect_text(ui_build_info_text(), c);
    canvas_free(c);
    font_put(tiny);
    mem_free(want);

    vorn_frame(ctx);
    struct ui_element *box = ui_build_info_container();
    ASSERT_NE(box, nullptr);
    EXPECT_FLOAT_EQ(box->actual_x, 10.0f);
    EXPECT_FLOAT_EQ(box->actual_y + box->actual_h, 350.0f);

    int w, h;
    std::vector<unsigned char> px = draw_ui(&w, &h);
    // Ink in the top-left corner's box, none in the rest of the screen.
    int bx1 = 10 + (int)box->actual_w, by1 = 10 + (int)box->actual_h;
    EXPECT_GT(ink(px, w, 10, 10, bx1 < w ? bx1 : w, by1), 100u);
    EXPECT_EQ(ink(px, w, 0, by1, w, h), 0u);
    EXPECT_EQ(ink(px, w, 0, 0, w, 10), 0u);
}

TEST_F(vorn_ui_test, frame_rate_overlay_follows_the_status_command)
{
    start();
    struct ui *ui = vorn_get_ui(ctx);
    struct font *def = font_get_default(vorn_get_font(ctx));
    ASSERT_NE(def, nullptr);
    int refs = def->ref.count;
    size_t elements = ref_class_ui_element.nr_active;

    // Off: nothing made, no reference kept.
    status(60, 3665);
    EXPECT_EQ(ref_class_ui_element.nr_active, elements);
    EXPECT_EQ(def->ref.count, refs);

    ui_display_fps(ui, true);
    status(60, 3665);
    EXPECT_EQ(ref_class_ui_element.nr_active, elements + 2);
    EXPECT_EQ(def->ref.count, refs);

    // The next status replaces the text in the same container.
    status(59, 65);
    EXPECT_EQ(ref_class_ui_element.nr_active, elements + 2);
    struct ui_element *text = NULL;
    struct model3dtx *txm;
    list_for_each_entry(txm, &ui->mq.txmodels, entry)
        if (!strcmp(txmodel_name(txm), "ui_text: 'FPS: 59\nTime: 1:05'"))
            text = (struct ui_element *)list_first_entry(&txm->entities, entity3d, entry)->priv;
    ASSERT_NE(text, nullptr);
    canvas *c = expected(def, UI_TF_RIGHT, "FPS: 59\nTime: 1:05");
    expect_text(text, c);
    canvas_free(c);
    ASSERT_NE(text->parent, nullptr);
    EXPECT_EQ(text->parent->affinity, (unsigned long)(UI_AF_BOTTOM | UI_AF_RIGHT | UI_AF_XFRAC));

    // Other commands change nothing.
    struct message m = {};
    m.type = MT_COMMAND;
    m.cmd.toggle_pause = 1;
    message_send(ctx, &m);
    message_send(ctx, &m);
    EXPECT_EQ(ref_class_ui_element.nr_active, elements + 2);

    // Off again: the overlay goes.
    ui_display_fps(ui, false);
    EXPECT_EQ(ref_class_ui_element.nr_active, elements);
    font_put(def);
}

TEST_F(vorn_ui_test, commands_go_on_without_a_default_font)
{
    start();
    ASSERT_FALSE(cerr_failed(subscribe(ctx, MT_COMMAND, count_commands, &counted)));

    // Without a default font the UI has nothing to do; the subscribers
    // after it still get the command.
    font_context *fctx = vorn_get_font(ctx);
    struct font *def = fctx->default_font;
    fctx->default_font = NULL;
    counted = 0;
    status(60, 1);
    EXPECT_EQ(counted, 1);
    fctx->default_font = def;
}

TEST_F(vorn_ui_test, resize_reaches_the_ui_and_minimised_is_harmless)
{
    start();
    struct ui *ui = vorn_get_ui(ctx);

    vorn_resize(ctx, 800, 600);
    EXPECT_EQ(ui->width, 800);
    EXPECT_EQ(ui->height, 600);

    vorn_resize(ctx, 0, 0);
    ui_update(ui);
    struct entity3d *e = ui_build_info_text()->entity;
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            EXPECT_TRUE(std::isfinite(e->mx[i][j]));
    EXPECT_EQ(e->visible, 0u);

    vorn_resize(ctx, 640, 360);
    vorn_frame(ctx);
    EXPECT_EQ(e->visible, 1u);
}

TEST_F(vorn_ui_test, ui_without_fonts_fails_start_up_cleanly)
{
    struct vorn_config cfg = test_engine_config("ui test", VORN_CFG_GRAPHICS | VORN_CFG_UI |
                                                               VORN_CFG_LOG_QUIET);
    auto res = vorn_init(&cfg, 0, nullptr, nullptr);
    EXPECT_EQ(res.err.err, CERR_FONT_NOT_LOADED);
    EXPECT_EQ(ref_class_ui_element.nr_active, 0ul);
}

TEST_F(vorn_ui_test, fonts_without_the_ui)
{
    start(VORN_CFG_GRAPHICS | VORN_CFG_FONT);
    ASSERT_NE(vorn_get_font(ctx), nullptr);
    struct font *def = font_get_default(vorn_get_font(ctx));
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(font_name(def), "ofl/Unbounded-Regular.ttf:32");
    font_put(def);
    EXPECT_EQ(vorn_get_ui(ctx)->ui_prog, nullptr);
    vorn_frame(ctx);
}

TEST_F(vorn_ui_test, start_up_makes_the_pocket_and_teardown_closes_the_inventory)
{
    start();
    struct ui *ui = vorn_get_ui(ctx);

    // Hidden in the top-right corner; the test archive has none of its
    // pictures, so it has no rows.
    ASSERT_NE(pocket, nullptr);
    EXPECT_TRUE(pocket->force_hidden);
    EXPECT_TRUE(list_empty(&pocket->children));
    show_apple_in_pocket();
    pocket_count_set(ui, 1, 2);
    vorn_frame(ctx);
    EXPECT_FLOAT_EQ(pocket->actual_x, 640 - 10 - 200);
    EXPECT_FLOAT_EQ(pocket->actual_y + pocket->actual_h, 350);

    // An inventory still open at the end is closed by the UI's teardown.
    float maturity[] = { 0.5f };
    ui_inventory_init(ui, 1, maturity, NULL);
    ASSERT_NE(ui->modal, nullptr);
    EXPECT_TRUE(ctx->paused);
    vorn_done(ctx, 0);
    ctx = nullptr;
    EXPECT_EQ(pocket, nullptr);
    EXPECT_EQ(pocket_text, nullptr);
    EXPECT_EQ(ref_class_ui_widget.nr_active, 0ul);
    EXPECT_EQ(ref_class_ui_element.nr_active, 0ul);
}

namespace {

unsigned int clicks_seen;

int count_clicks(struct vorn_context *, struct message *m, void *)
{
    if (m->type == MT_INPUT && m->input.click)
        clicks_seen++;
    return 0;
}

// A pointer click at a window position (origin top left), as the window's
// mouse-button handler sends it.
void click_at(struct vorn_context *ctx, uint32_t x, uint32_t y)
{
    struct message_input mi = {};
    mi.click = 1;
    mi.x = x;
    mi.y = y;
    message_input_send(ctx, &mi, &keyboard_source);
}

} // namespace

TEST_F(vorn_ui_test, a_click_on_the_build_line_toggles_debug_controls_and_goes_no_further)
{
    start(VORN_CFG_GRAPHICS | VORN_CFG_FONT | VORN_CFG_UI | VORN_CFG_INPUT);
    ASSERT_FALSE(cerr_failed(subscribe(ctx, MT_INPUT, count_clicks, nullptr)));
    clicks_seen = 0;
    vorn_frame(ctx);

    struct ui_element *box = ui_build_info_container();
    ASSERT_NE(box, nullptr);
    struct ui *ui = vorn_get_ui(ctx);
    // The middle of the line, in window coordinates.
    auto x = (uint32_t)(box->actual_x + box->actual_w / 2);
    auto y = (uint32_t)((float)ui->height - (box->actual_y + box->actual_h / 2));
    bool shown = ui_debug_selector_shown();

    click_at(ctx, x, y);
    EXPECT_NE(ui_debug_selector_shown(), shown);
    EXPECT_EQ(clicks_seen, 0u) << "a click the UI took reached later subscribers";

    click_at(ctx, x, y);
    EXPECT_EQ(ui_debug_selector_shown(), shown);

    // Beside the line, the middle of the screen, off the window: nothing
    // toggles and the world gets the click.
    const uint32_t misses[][2] = { { x, y + (uint32_t)box->actual_h }, { 320, 180 }, { 0, 100000 } };
    for (const auto &p : misses) {
        click_at(ctx, p[0], p[1]);
        EXPECT_EQ(ui_debug_selector_shown(), shown) << p[0] << ", " << p[1];
    }
    EXPECT_EQ(clicks_seen, std::size(misses));
}
