// Text: the layout shared by UI text and canvas text, measured on a made-up
// font of known metrics; canvas text painted and read; UI text rendered on
// the GPU with both real fonts and read back against the canvas picture.
#include "ui_fixture.h"

#include <climits>
#include <cstring>
#include <memory>

namespace {

// Every glyph advances 10 pixels and is an 8 x 12 opaque white block with
// bearings (1, 10), except '-' (6 wide, the nominal space) and 'q', which
// lies wholly below the baseline (2 rows, bearing_y -3).
struct test_font {
    struct font font = {};

    test_font()
    {
        for (int c = 0; c < 256; c++)
            set(c, 8, 12, 1, 10, 640);
        set('-', 6, 12, 1, 10, 640);
        set('q', 8, 2, 1, -3, 640);
    }

    ~test_font()
    {
        for (auto &g : font.glyphs)
            canvas_free(g.canvas);
    }

    void set(int c, unsigned int w, unsigned int h, int bx, int by, int adv)
    {
        struct glyph *g = &font.glyphs[c];
        canvas_free(g->canvas);
        g->canvas = canvas_new(TEX_FMT_RGBA8, w, h).val;
        float white[4] = { 1, 1, 1, 1 };
        canvas_fill(g->canvas, white);
        g->width = w;
        g->height = h;
        g->bearing_x = bx;
        g->bearing_y = by;
        g->advance_x = adv;
        g->loaded = true;
    }
};

struct measured {
    unsigned int                nr_lines;
    int                         width, height, y_off;
    std::vector<int>            x_off;
    std::vector<unsigned int>   ws;
};

measured measure(struct font *font, const char *str, unsigned long flags)
{
    struct ui_text uit = {};
    uit.font = font;
    uit.str = str;
    uit.flags = flags;
    uit.margin_x = uit.margin_y = 10;
    ui_text_measure(&uit);

    measured m = { uit.nr_lines, uit.width, uit.height, uit.y_off, {}, {} };
    for (unsigned int l = 0; l < uit.nr_lines; l++) {
        m.x_off.push_back(ui_text_x_off(&uit, l));
        m.ws.push_back(uit.line_ws[l]);
    }
    ui_text_done(&uit);
    return m;
}

// Pixel (x, y) of an RGBA8 picture w pixels wide.
const unsigned char *px_at(const unsigned char *px, unsigned int w, unsigned int x,
                           unsigned int y)
{
    return px + ((size_t)y * w + x) * 4;
}

class ui_text_test : public ui_fixture {
protected:
    bool want_fonts() override { return true; }
};

} // namespace

TEST(text_layout, measure_table)
{
    test_font tf;
    struct {
        const char      *str;
        unsigned long   flags;
        measured        want;
    } cases[] = {
        { "ab c", UI_TF_JUSTIFY, { 1, 36, 12, 10, { 10 }, { 6 } } },
        { "ab c", 0x1, { 1, 36, 12, 10, { 10 }, { 6 } } },
        { "ab\nc", UI_TF_CENTER, { 2, 20, 24, 10, { 10, 15 }, { 6, 6 } } },
        { "ab\nc", UI_TF_RIGHT, { 2, 20, 24, 10, { 10, 20 }, { 6, 6 } } },
        { "a b c", UI_TF_CENTER, { 1, 42, 12, 10, { 10 }, { 6 } } },
        { "abcde f\na b c d", UI_TF_JUSTIFY, { 2, 66, 24, 10, { 10, 10 }, { 6, 8 } } },
        { "abcde f\na b c d", 0xb, { 2, 66, 24, 10, { 10, 12 }, { 6, 8 } } },
        { "abcde f\na b c d", 0xf, { 2, 66, 24, 10, { 10, 11 }, { 6, 8 } } },
        { "aaaa\na b c d e", 0xf, { 2, 74, 24, 10, { 27, 10 }, { 0, 6 } } },
        { "", UI_TF_JUSTIFY, { 1, 0, 0, 0, { 10 }, { 0 } } },
        { "  ", UI_TF_JUSTIFY, { 1, 12, 0, 0, { 10 }, { 6 } } },
        { "   ", UI_TF_LEFT, { 1, 18, 0, 0, { 10 }, { 6 } } },
        { "ab\n", UI_TF_JUSTIFY, { 2, 20, 24, 10, { 10, 10 }, { 0, 0 } } },
        { "a\tb", UI_TF_LEFT, { 1, 26, 12, 10, { 10 }, { 6 } } },
        { "a\r\fb", UI_TF_LEFT, { 1, 32, 12, 10, { 10 }, { 6 } } },
        // A glyph wholly below the baseline: every one of its rows is in
        // the line box (descent 3 + 2 rows), none above it.
        { "q", UI_TF_LEFT, { 1, 10, 5, 0, { 10 }, { 6 } } },
        { "aq", UI_TF_LEFT, { 1, 20, 15, 10, { 10 }, { 6 } } },
        // A zero byte ends the text.
        { "ab\0\nc", UI_TF_LEFT, { 1, 20, 12, 10, { 10 }, { 6 } } },
        // Bytes above 127 are glyphs, never whitespace.
        { "a\xa0" "b", UI_TF_LEFT, { 1, 30, 12, 10, { 10 }, { 6 } } },
    };

    for (auto &c : cases) {
        measured m = measure(&tf.font, c.str, c.flags);
        std::string what = std::string("'") + c.str + "' flags " + std::to_string(c.flags);
        EXPECT_EQ(m.nr_lines, c.want.nr_lines) << what;
        EXPECT_EQ(m.width, c.want.width) << what;
        EXPECT_EQ(m.height, c.want.height) << what;
        EXPECT_EQ(m.y_off, c.want.y_off) << what;
        EXPECT_EQ(m.x_off, c.want.x_off) << what;
        EXPECT_EQ(m.ws, c.want.ws) << what;
    }
}

TEST(text_layout, font_data_cannot_wrap_the_sums)
{
    test_font tf;
    tf.set('w', 8, 12, 1, 10, INT_MAX);
    tf.set('n', 8, 12, 1, 10, -6400);

    measured m = measure(&tf.font, "wwwwwwwwwwwwwwwwwwww", UI_TF_LEFT);
    EXPECT_GE(m.width, (int)UI_TEXT_MAX);
    EXPECT_LE(m.width, (int)UI_TEXT_MAX * 4);
    m = measure(&tf.font, "nnn", UI_TF_LEFT);
    EXPECT_EQ(m.width, 0);

    // Too large to draw: refused before anything is allocated for it.
    float white[4] = { 1, 1, 1, 1 };
    EXPECT_EQ(canvas_print(&tf.font, TEX_FMT_RGBA8, white, 0, "wwww").err.err, CERR_TOO_LARGE);
}

TEST(canvas_text, glyphs_land_where_the_layout_says)
{
    test_font tf;
    float orange[4] = { 1.0f, 0.5f, 0.0f, 1.0f };

    cres(canvas *) res = canvas_print(&tf.font, TEX_FMT_RGBA8, orange, 0, "ab c");
    ASSERT_FALSE(cerr_failed(res.err));
    canvas *c CU(cleanup__canvasp) = res.val;
    ASSERT_EQ(c->width, 56u);
    ASSERT_EQ(c->height, 32u);

    // Glyph top-left corners at (11, 10), (21, 10), (37, 10).
    const unsigned char *px = canvas_data(c);
    struct { unsigned int x, y; bool ink; } probes[] = {
        { 11, 10, true }, { 18, 21, true }, { 19, 10, false }, { 21, 10, true },
        { 29, 15, false }, { 36, 10, false }, { 37, 10, true }, { 44, 21, true },
        { 45, 10, false }, { 11, 9, false }, { 11, 22, false }, { 0, 0, false },
    };
    for (auto &p : probes) {
        const unsigned char *at = px_at(px, c->width, p.x, p.y);
        if (p.ink) {
            EXPECT_EQ(at[0], 255) << p.x << "," << p.y;
            EXPECT_EQ(at[1], 127) << p.x << "," << p.y;
            EXPECT_EQ(at[2], 0) << p.x << "," << p.y;
            EXPECT_EQ(at[3], 255) << p.x << "," << p.y;
        } else {
            for (int k = 0; k < 4; k++)
                EXPECT_EQ(at[k], 76) << p.x << "," << p.y;
        }
    }
}

TEST(canvas_text, sizes_colours_and_formats)
{
    test_font tf;
    struct {
        const char      *str;
        unsigned long   flags;
        unsigned int    w, h;
    } sizes[] = {
        { "ab\nc", UI_TF_CENTER, 40, 44 },
        { "a b c", UI_TF_CENTER, 62, 32 },
        { "", 0, 20, 20 },
        { "  ", 0, 32, 20 },
        { "ab\n", 0, 40, 44 },
        { "aaaa\na b c d e", 0xf, 94, 44 },
    };
    for (auto &s : sizes) {
        cres(canvas *) res = canvas_print(&tf.font, TEX_FMT_RGBA8, NULL, s.flags, s.str);
        ASSERT_FALSE(cerr_failed(res.err)) << s.str;
        EXPECT_EQ(res.val->width, s.w) << s.str;
        EXPECT_EQ(res.val->height, s.h) << s.str;
        canvas_free(res.val);
    }

    // A NULL colour draws white with the coverage as alpha.
    tf.set('h', 8, 12, 1, 10, 640);
    float half[4] = { 1, 1, 1, 0.5f };
    canvas_fill(tf.font.glyphs[(unsigned char)'h'].canvas, half);
    cres(canvas *) res = canvas_printf(&tf.font, TEX_FMT_RGBA8, NULL, 0, "%c", 'h');
    ASSERT_FALSE(cerr_failed(res.err));
    const unsigned char *at = px_at(canvas_data(res.val), res.val->width, 11, 10);
    EXPECT_EQ(at[0], 255);
    EXPECT_EQ(at[3], 127);
    canvas_free(res.val);

    // Three components: the colour's RGB exactly; float formats keep 0.3.
    float teal[4] = { 0.0f, 0.6f, 0.8f, 0.1f };
    res = canvas_print(&tf.font, TEX_FMT_RGB8, teal, 0, "a");
    ASSERT_FALSE(cerr_failed(res.err));
    float got[4] = {};
    canvas_read(res.val, 11, 10, got);
    EXPECT_FLOAT_EQ(got[1], 153.0f / 255.0f);
    EXPECT_FLOAT_EQ(got[2], 204.0f / 255.0f);
    canvas_free(res.val);
    res = canvas_print(&tf.font, TEX_FMT_RGBA32F, teal, 0, "a");
    ASSERT_FALSE(cerr_failed(res.err));
    canvas_read(res.val, 0, 0, got);
    EXPECT_EQ(got[0], 0.3f);
    canvas_free(res.val);

    EXPECT_EQ(canvas_print(&tf.font, TEX_FMT_RGBA16F, teal, 0, "a").err.err,
              CERR_INVALID_FORMAT);

    // A glyph below the baseline lands in its own line box.
    res = canvas_print(&tf.font, TEX_FMT_RGBA8, NULL, UI_TF_LEFT, "q");
    ASSERT_FALSE(cerr_failed(res.err));
    EXPECT_EQ(res.val->height, 25u);
    EXPECT_EQ(px_at(canvas_data(res.val), res.val->width, 11, 13)[3], 255);
    EXPECT_EQ(px_at(canvas_data(res.val), res.val->width, 11, 14)[3], 255);
    EXPECT_EQ(px_at(canvas_data(res.val), res.val->width, 11, 15)[3], 76);
    canvas_free(res.val);
}

// -- on the GPU ---------------------------------------------------------------

TEST_F(ui_text_test, texture_text_matches_the_canvas)
{
    struct font *font = ref_new(font, .ctx = fonts, .name = "ProggyTiny.ttf", .size = 16);
    ASSERT_NE(font, nullptr);
    float color[4] = { 0.2f, 0.4f, 1.0f, 1.0f };

    texture_t tex;
    ASSERT_FALSE(cerr_failed(texture_init(&tex, .renderer = rend)));
    ASSERT_FALSE(cerr_failed(tex_printf(&tex, font, TEX_FMT_RGBA8, color, UI_TF_RIGHT, "%s\n%d",
                                        "Lanterns", 42)));
    cres(canvas *) res = canvas_print(font, TEX_FMT_RGBA8, color, UI_TF_RIGHT, "Lanterns\n42");
    ASSERT_FALSE(cerr_failed(res.err));
    canvas *c CU(cleanup__canvasp) = res.val;

    unsigned int w, h;
    texture_get_dimesnions(&tex, &w, &h);
    EXPECT_EQ(w, c->width);
    EXPECT_EQ(h, c->height);
    std::vector<unsigned char> px = read_texture(&tex, w, h);
    EXPECT_EQ(memcmp(px.data(), canvas_data(c), canvas_size(c)), 0);
    texture_deinit(&tex);
    font_put(font);
}

TEST_F(ui_text_test, rendered_text_matches_the_canvas_picture)
{
    struct {
        const char      *asset;
        unsigned int    size;
        unsigned long   flags;
        const char      *text;
    } cases[] = {
        { "ProggyTiny.ttf", 16, 0, "FPS: 60\nTime: 61:05" },
        { "ProggyTiny.ttf", 16, UI_TF_RIGHT, "a\nlonger line" },
        { "ofl/Unbounded-Regular.ttf", 32, UI_TF_CENTER, "Lanterns\nBelow" },
    };
    float color[4] = { 1.0f, 0.5f, 0.0f, 1.0f };

    for (auto &tc : cases) {
        struct font *font = ref_new(font, .ctx = fonts, .name = tc.asset, .size = tc.size);
        ASSERT_NE(font, nullptr);

        struct ui_element *uie = ui_printf(ui, font, NULL, color, tc.flags, "%s", tc.text);
        ASSERT_NE(uie, nullptr) << tc.text;
        EXPECT_EQ(uie->ref.count, 1);
        EXPECT_EQ(uie->affinity, (unsigned long)(UI_AF_BOTTOM | UI_AF_HCENTER));

        cres(canvas *) res = canvas_print(font, TEX_FMT_RGBA8, color, tc.flags, tc.text);
        ASSERT_FALSE(cerr_failed(res.err));
        canvas *c CU(cleanup__canvasp) = res.val;
        EXPECT_EQ(uie->width, (float)c->width) << tc.text;
        EXPECT_EQ(uie->height, (float)c->height) << tc.text;

        // The text's texture: the coverage exactly where the canvas has
        // glyph pixels, fully covered ones in the text's colour (partly
        // covered ones are blended onto the clear target); the margins and
        // gaps clear. Its row 0 is the top of the text, as the canvas's.
        texture_t *tex = model3dtx_texture(uie->entity->txmodel, UNIFORM_MODEL_TEX).val;
        ASSERT_NE(tex, nullptr);
        std::vector<unsigned char> px = read_texture(tex, c->width, c->height);
        const unsigned char *cv = canvas_data(c);
        size_t full = 0, mismatch = 0;
        for (size_t i = 0; i < (size_t)c->width * c->height; i++) {
            bool cv_ink = cv[i * 4 + 3] != 76 || cv[i * 4] != 76;
            int want = cv_ink ? cv[i * 4 + 3] : 0;
            mismatch += abs((int)px[i * 4 + 3] - want) > 1;
            if (px[i * 4 + 3] == 255) {
                full++;
                EXPECT_EQ(px[i * 4 + 0], 255) << tc.text << " pixel " << i;
                EXPECT_NEAR(px[i * 4 + 1], 127, 1) << tc.text << " pixel " << i;
                EXPECT_EQ(px[i * 4 + 2], 0) << tc.text << " pixel " << i;
            }
        }
        EXPECT_GT(full, 20u) << tc.text;
        EXPECT_EQ(mismatch, 0u) << tc.text;

        ref_put_last(uie);
        font_put(font);
    }
}

TEST_F(ui_text_test, text_on_screen_and_in_its_container)
{
    struct font *font = font_get_default(fonts);
    ASSERT_NE(font, nullptr);
    float white[4] = { 1, 1, 1, 1 };

    // An empty text is its margins; a container takes its size and centres it.
    struct ui_element *box = element(UI_AF_TOP | UI_AF_LEFT, 10, 10, 300, 100);
    ASSERT_NE(box, nullptr);
    struct ui_element *empty = ui_printf(ui, font, box, white, 0, "%s", "");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(box->width, 20.0f);
    EXPECT_EQ(box->height, 20.0f);
    EXPECT_EQ(empty->affinity, (unsigned long)UI_AF_CENTER);
    EXPECT_EQ(empty->parent, box);
    tick(1.0);
    EXPECT_FLOAT_EQ(empty->actual_x, box->actual_x);
    EXPECT_FLOAT_EQ(empty->actual_y, box->actual_y);
    EXPECT_FLOAT_EQ(box->actual_y, 720.0f - 10.0f - 20.0f);

    // A zero byte inside the formatted text ends it: one line, not two.
    struct ui_element *cut = ui_printf(ui, font, NULL, white, 0, "ab%cc\nd", 0);
    struct ui_element *ab = ui_printf(ui, font, NULL, white, 0, "ab");
    ASSERT_TRUE(cut && ab);
    EXPECT_EQ(cut->width, ab->width);
    EXPECT_EQ(cut->height, ab->height);

    ref_put_last(cut);
    ref_put_last(ab);
    ref_put_last(empty);
    ref_put_last(box);
    font_put(font);
}

TEST_F(ui_text_test, text_made_inside_another_pass_leaves_it_whole)
{
    struct font *font = font_get_default(fonts);
    ASSERT_NE(font, nullptr);
    float white[4] = { 1, 1, 1, 1 };
    ui->width  = 64;
    ui->height = 32;

    fbo_attconfig cfg = {};
    cfg.load_action = FBOLOAD_CLEAR;
    cres(fbo_t *) res = fbo_new(.renderer = rend, .width = 64, .height = 32,
                                .attachment_config = fa_color_texture(0), .color_config = &cfg,
                                .name = "outer");
    ASSERT_FALSE(cerr_failed(res.err));
    fbo_t *outer = res.val;

    struct ui_element *left = element(UI_AF_BOTTOM | UI_AF_LEFT, 0, 0, 32, 32);
    ASSERT_NE(left, nullptr);
    entity3d_color(left->entity, COLOR_PT_NONE, white);
    tick(1.0);

    renderer_frame_begin(rend);
    fbo_prepare(outer);
    struct models_render_options mopts = {};
    _models_render(rend, &ui->mq, &mopts);

    // A much larger text, made while the outer pass is open.
    std::string err = capture_stderr([&] {
        struct ui_element *text = ui_printf(ui, font, NULL, white, 0, "%s", "Mid-frame text");
        ASSERT_NE(text, nullptr);
        ref_put_last(text);
    });
    EXPECT_EQ(err.find("still open"), std::string::npos) << err;

    // The outer pass goes on: its first half is still there, the second
    // half lands at its own size.
    left->x_off = 32;
    tick(2.0);
    _models_render(rend, &ui->mq, &mopts);
    fbo_done(outer, 64, 32);
    std::vector<unsigned char> px = read_texture(fbo_texture(outer, fa_color_texture(0)), 64, 32);
    renderer_frame_end(rend);

    for (unsigned int x : { 0u, 31u, 32u, 63u })
        for (unsigned int y : { 0u, 31u })
            EXPECT_EQ(px_at(px.data(), 64, x, y)[3], 255) << x << "," << y;

    fbo_put_last(outer);
    ref_put_last(left);
    font_put(font);
}

// Lines of a list a font line apart: names without descenders do not make
// the lines touch.
TEST_F(ui_text_test, font_lines_keep_list_lines_a_font_line_apart)
{
    struct font *font = ref_new(font, .ctx = fonts, .name = "ofl/Unbounded-Regular.ttf", .size = 32);
    ASSERT_NE(font, nullptr);
    int ascent, descent, line;
    font_line_metrics(font, &ascent, &descent, &line);
    ASSERT_GT(line, 0);
    ASSERT_GT(ascent, 0);

    const char *list = "> Moss dude <\nEmber dude";
    measured packed = measure(font, list, UI_TF_CENTER);
    measured spaced = measure(font, list, UI_TF_CENTER | UI_TF_FONT_LINES);
    ASSERT_EQ(spaced.nr_lines, 2u);
    EXPECT_GE(spaced.height / 2, line);
    EXPECT_GE(spaced.height / 2, ascent + descent);
    EXPECT_GT(spaced.height, packed.height);
    EXPECT_GE(spaced.y_off, ascent);
    // Only the lines' spacing changes.
    EXPECT_EQ(spaced.width, packed.width);
    EXPECT_EQ(spaced.x_off, packed.x_off);

    // A font without a face keeps the glyph-packed lines.
    test_font tf;
    EXPECT_EQ(measure(&tf.font, "a\nb", UI_TF_FONT_LINES).height, measure(&tf.font, "a\nb", 0).height);
    font_put(font);
}
