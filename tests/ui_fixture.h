// tests/ui_fixture: a UI context without an engine around it.
//
// The UI record is set up by hand as ui_init would (queue, lists, the "ui"
// and "glyph" programs, a screen size) with a plain quad of its own in the
// queue, so elements can be made, laid out and drawn without fonts or an
// engine context; ui->time is the test's clock. With fonts, a font context
// on the test archive's fonts is opened too. Teardown releases the queue,
// the programs and the fonts.
#pragma once

#include "core/draw.h"
#include "core/font.h"
#include "core/librarian.h"
#include "core/primitives.h"
#include "core/ui.h"
#include "core/ui-animations.h"

#include "gl_test_fixture.h"

#include <vector>

class ui_fixture : public gl_fixture {
protected:
    struct ui           uirec = {};
    struct ui           *ui = &uirec;
    struct model3dtx    *quad = NULL;   // plain unit quad, drawn first
    font_context        *fonts = NULL;

    virtual bool want_fonts() { return false; }

    void SetUp() override
    {
        gl_open(1280, 720, "ui");
        if (HasFatalFailure())
            return;
        ASSERT_FALSE(cerr_failed(librarian_init(NULL)));

        ui->width  = 1280;
        ui->height = 720;
        ui->renderer = rend;
        mq_init(&ui->mq, ui);
        list_init(&ui->shaders);
        list_init(&ui->widgets);
        list_init(&ui->widget_cleanup);
        ui->ui_prog    = load("ui");
        ui->glyph_prog = load("glyph");
        ASSERT_NE(ui->ui_prog, nullptr);
        ASSERT_NE(ui->glyph_prog, nullptr);

        quad = quad_model(white_pixel());
        ASSERT_NE(quad, nullptr);

        if (want_fonts()) {
            cres(font_context *) res = font_init(rend, NULL);
            ASSERT_FALSE(cerr_failed(res.err));
            fonts = res.val;
        }
    }

    void TearDown() override
    {
        if (!win)
            return;
        widgets_cleanup(&ui->widget_cleanup);
        widgets_cleanup(&ui->widgets);
        mq_release(&ui->mq);
        if (ui->ui_prog)
            ref_put(ui->ui_prog);
        if (ui->glyph_prog)
            ref_put(ui->glyph_prog);
        if (fonts)
            font_done(fonts);
        gl_close();
    }

    // A unit quad on a texture, drawn first. The quad goes with its last
    // entity: one hidden element keeps it for the whole test, as the build
    // line does in the engine.
    struct model3dtx *quad_model(texture_t *tex)
    {
        struct model3d *m = ui_quad_new(ui->ui_prog, 0.0f, 0.0f, 1.0f, 1.0f);
        if (!m)
            return NULL;
        struct model3dtx *txm = ref_new(model3dtx, .model = m, .tex = tex);
        ref_put(m);
        if (!txm)
            return NULL;
        ui_add_model_tail(ui, txm);
        struct ui_element *keeper = ref_new(ui_element, .ui = ui, .txmodel = txm,
                                            .affinity = UI_AF_BOTTOM | UI_AF_LEFT, .width = 1,
                                            .height = 1);
        if (keeper)
            ui_element_set_visibility(keeper, 0);
        return keeper ? txm : NULL;
    }

    // A plain element on the fixture's quad.
    struct ui_element *element(unsigned long affinity, float x_off, float y_off, float w, float h,
                               struct ui_element *parent = NULL)
    {
        return ref_new(ui_element, .ui = ui, .parent = parent, .txmodel = quad,
                       .affinity = affinity, .x_off = x_off, .y_off = y_off, .width = w,
                       .height = h);
    }

    // One UI tick at clock t without an engine: reset, update, cleanup.
    void tick(double t)
    {
        ui->time = t;
        ui_update(ui);
    }

    // Draw the UI queue into a w x h RGBA8 target and read it back, row 0 at
    // the top of the picture.
    std::vector<unsigned char> draw_ui(unsigned int w, unsigned int h)
    {
        fbo_attconfig cfg = {};
        cfg.load_action = FBOLOAD_CLEAR;
        cres(fbo_t *) res = fbo_new(.renderer = rend, .width = w, .height = h,
                                    .attachment_config = fa_color_texture(0),
                                    .color_config = &cfg, .name = "ui test");
        EXPECT_FALSE(cerr_failed(res.err));
        std::vector<unsigned char> px((size_t)w * h * 4);
        if (cerr_failed(res.err))
            return px;

        renderer_frame_begin(rend);
        fbo_prepare(res.val);
        struct models_render_options mopts = {};
        _models_render(rend, &ui->mq, &mopts);
        fbo_done(res.val, w, h);
        glGetTextureImage((GLuint)texture_id(fbo_texture(res.val, fa_color_texture(0))), 0,
                          GL_RGBA, GL_UNSIGNED_BYTE, (GLsizei)px.size(), px.data());
        renderer_frame_end(rend);
        fbo_put_last(res.val);
        return px;
    }
};

// Read a texture's RGBA8 pixels, row 0 first.
inline std::vector<unsigned char> read_texture(texture_t *tex, unsigned int w, unsigned int h)
{
    std::vector<unsigned char> px((size_t)w * h * 4);
    glGetTextureImage((GLuint)texture_id(tex), 0, GL_RGBA, GL_UNSIGNED_BYTE, (GLsizei)px.size(),
                      px.data());
    return px;
}

// A UI with the pieces of an engine context that widgets reach: the font
// context, the message bus with the engine's command handler (so the pause
// state follows the modality toggles) and the frame clock, which tick()
// sets. The widget layer's shared quad is transparent, as the engine's.
#include "core/messagebus.h"
#include "core/vorn.h"

#include <cmath>
#include <string>

// What widget callbacks saw, in order; calls_take() returns it joined by
// spaces and starts afresh.
inline std::vector<std::string> calls;

inline std::string calls_take()
{
    std::string s;
    for (auto &c : calls)
        s += (s.empty() ? "" : " ") + c;
    calls.clear();
    return s;
}

class widget_fixture : public ui_fixture {
protected:
    struct vorn_context ctx = {};
    struct model3dtx    *plain = NULL;  // the widgets' shared quad

    bool want_fonts() override { return true; }

    void SetUp() override
    {
        ui_fixture::SetUp();
        if (HasFatalFailure())
            return;
        plain = quad_model(transparent_pixel());
        ASSERT_NE(plain, nullptr);
        ui_quadtx_set(plain);
        list_init(&ctx.timers);
        ASSERT_FALSE(cerr_failed(messagebus_init(&ctx)));
        ASSERT_FALSE(cerr_failed(subscribe(&ctx, MT_COMMAND, vorn_handle_command, &ctx)));
        ctx.font = fonts;
        ui->ctx = &ctx;
        tick(100.0);
    }

    void TearDown() override
    {
        if (!win)
            return;
        widgets_cleanup(&ui->widget_cleanup);
        widgets_cleanup(&ui->widgets);
        ui->ctx = NULL;
        ui_quadtx_set(NULL);
        vorn_timers_done(&ctx);
        messagebus_done(&ctx);
        ui_fixture::TearDown();
    }

    // One UI tick at frame time t (seconds, not 0: 0 reads the real clock).
    void tick(double t)
    {
        double sec = std::floor(t);
        ctx.ts.tv_sec  = (time_t)sec;
        ctx.ts.tv_nsec = (long)std::lround((t - sec) * 1e9);
        ui_update(ui);
    }

    bool paused() const { return ctx.paused; }

    // An input message with its payload filled by fn.
    template <typename F>
    static struct message input(F fn)
    {
        struct message m = {};
        m.type = MT_INPUT;
        fn(m.input);
        return m;
    }
};
