// The on-screen display: lines shown one after another on the UI clock,
// its font, its self-deletion and what it does when it cannot be built.
#include "ui_fixture.h"

#include <string>
#include <vector>

namespace {

class ui_osd_test : public widget_fixture {
protected:
    // Light grey text pixels in the bottom fifth of a read-back picture.
    unsigned int text_pixels()
    {
        std::vector<unsigned char> px = draw_ui(1280, 720);
        unsigned int n = 0;
        for (unsigned int row = 576; row < 720; row++)
            for (unsigned int x = 0; x < 1280; x++) {
                const unsigned char *p = &px[((size_t)row * 1280 + x) * 4];
                if (p[0] > 150 && p[1] > 150 && p[2] > 150)
                    n++;
            }
        return n;
    }

    // The line's text element (the line element's only child).
    static struct ui_element *text_of(struct ui_element *line)
    {
        if (list_empty(&line->children))
            return NULL;
        return list_first_entry(&line->children, struct ui_element, entry);
    }
};

} // namespace

TEST_F(ui_osd_test, lines_follow_each_other)
{
    // Started at 100: line i is on screen from 100 + 5i + 1 to 100 + 5i + 5,
    // fading in over its first second and out over its last.
    const char *lines[] = { "first line", "second line" };
    size_t fonts_before = ref_class_font.nr_active;
    struct ui_widget *uiw = ui_osd_new(ui, NULL, lines, 2);
    ASSERT_NE(uiw, nullptr);
    EXPECT_EQ(ref_class_font.nr_active, fonts_before);
    EXPECT_EQ(uiw->nr_uies, 2u);
    EXPECT_EQ(uiw->uies[0]->priv, lines[0]);
    struct ui_element *text0 = text_of(uiw->uies[0]), *text1 = text_of(uiw->uies[1]);
    ASSERT_NE(text0, nullptr);
    ASSERT_NE(text1, nullptr);

    // -1: hidden; otherwise visible with that alpha. A fade starts from its
    // first value in the first update that reaches it.
    struct {
        double  t;
        float   line0, line1;
    } steps[] = {
        { 100.5, -1, -1 }, { 101.0, -1, -1 }, { 101.25, 0.0f, -1 }, { 101.5, 0.5f, -1 },
        { 102.0, 1.0f, -1 }, { 103.0, 1.0f, -1 }, { 104.0, 1.0f, -1 }, { 104.25, 1.0f, -1 },
        { 104.5, 0.5f, -1 }, { 105.0, -1, -1 }, { 106.0, -1, -1 }, { 106.25, -1, 0.0f },
        { 106.75, -1, 0.75f }, { 108.0, -1, 1.0f }, { 109.25, -1, 1.0f }, { 109.75, -1, 0.25f },
    };
    for (auto &s : steps) {
        SCOPED_TRACE(s.t);
        tick(s.t);
        struct { struct ui_element *text; float want; } both[] = { { text0, s.line0 },
                                                                   { text1, s.line1 } };
        for (auto &b : both) {
            EXPECT_EQ(b.text->entity->visible, b.want < 0 ? 0u : 1u);
            if (b.want >= 0) {
                EXPECT_NEAR(b.text->entity->color[3], b.want, 1e-4);
            }
        }
        EXPECT_EQ(ref_class_ui_widget.nr_active, 1ul);
    }

    // The last line's end deletes the widget in the same update.
    tick(110.0);
    EXPECT_EQ(ref_class_ui_widget.nr_active, 0ul);
    EXPECT_TRUE(list_empty(&ui->widgets));
    EXPECT_TRUE(list_empty(&ui->widget_cleanup));
    EXPECT_FALSE(paused());
}

TEST_F(ui_osd_test, one_line_is_drawn_while_it_shows)
{
    const char *lines[] = { "Lanterns Below" };
    ASSERT_NE(ui_osd_new(ui, NULL, lines, 1), nullptr);
    tick(100.5);
    EXPECT_EQ(text_pixels(), 0u);
    tick(101.5);
    tick(102.5);
    unsigned int shown = text_pixels();
    EXPECT_GT(shown, 200u);

    // Centred horizontally, 5 % of the screen height above the bottom.
    struct ui_widget *uiw = list_first_entry(&ui->widgets, struct ui_widget, entry);
    EXPECT_NEAR(uiw->root->actual_y, 36.0f, 0.5f);
    EXPECT_NEAR(uiw->root->actual_x + uiw->root->actual_w / 2.0f, 640.0f, 0.5f);
    EXPECT_FLOAT_EQ(uiw->root->actual_w, uiw->uies[0]->actual_w);

    tick(105.0);
    EXPECT_EQ(ref_class_ui_widget.nr_active, 0ul);
    EXPECT_EQ(text_pixels(), 0u);
}

TEST_F(ui_osd_test, several_displays_run_independently)
{
    const char *a[] = { "one" }, *b[] = { "two" };
    struct ui_widget *first = ui_osd_new(ui, NULL, a, 1);
    struct ui_widget *second = ui_osd_new(ui, NULL, b, 1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    tick(102.5);
    EXPECT_EQ(text_of(first->uies[0])->entity->visible, 1u);
    EXPECT_EQ(text_of(second->uies[0])->entity->visible, 1u);
    tick(105.0);
    EXPECT_EQ(ref_class_ui_widget.nr_active, 0ul);
}

TEST_F(ui_osd_test, the_module_font_wins_over_the_template)
{
    struct font *tiny = ref_new(font, .ctx = fonts, .name = "ProggyTiny.ttf", .size = 16);
    ASSERT_NE(tiny, nullptr);
    const char *lines[] = { "same text" };

    struct ui_widget *plain = ui_osd_new(ui, NULL, lines, 1);
    ASSERT_NE(plain, nullptr);

    // A caller's template replaces the default whole; its font does not count.
    struct ui_widget_builder uwb = {};
    uwb.root_affinity = UI_AF_TOP | UI_AF_LEFT | UI_AF_RIGHT;
    uwb.el_affinity = UI_AF_CENTER;
    uwb.font = tiny;
    uwb.text_color[0] = uwb.text_color[1] = uwb.text_color[2] = uwb.text_color[3] = 1.0f;
    struct ui_widget *custom = ui_osd_new(ui, &uwb, lines, 1);
    ASSERT_NE(custom, nullptr);
    EXPECT_EQ(uwb.font, tiny);

    EXPECT_FLOAT_EQ(custom->uies[0]->width, plain->uies[0]->width);
    EXPECT_FLOAT_EQ(custom->uies[0]->height, plain->uies[0]->height);

    // Without a per-line callback nothing is ever shown, and the deletion,
    // the only step, drops the widget at the next update.
    tick(100.1);
    EXPECT_EQ(ref_class_ui_widget.nr_active, 1ul);
    EXPECT_EQ(list_first_entry(&ui->widgets, struct ui_widget, entry), plain);
    font_put(tiny);
}

TEST_F(ui_osd_test, a_line_break_stays_one_line)
{
    const char *one[] = { "top" }, *two[] = { "top\nbottom" };
    struct ui_widget *a = ui_osd_new(ui, NULL, one, 1);
    struct ui_widget *b = ui_osd_new(ui, NULL, two, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->nr_uies, 1u);
    EXPECT_GT(b->uies[0]->height, a->uies[0]->height * 1.5f);
}

TEST_F(ui_osd_test, nothing_is_made_when_it_cannot_be_shown)
{
    const char *lines[] = { "never" };
    size_t widgets = ref_class_ui_widget.nr_active;
    size_t elements = ref_class_ui_element.nr_active;
    size_t fonts_before = ref_class_font.nr_active;
    size_t txmodels = ref_class_model3dtx.nr_active;

    struct {
        const char      *what;
        unsigned int    n;
        bool            fonts;
        bool            quad;
    } cases[] = {
        { "no lines", 0, true, true },
        { "no font context", 1, false, true },
        { "the UI is not running", 1, true, false },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        ctx.font = c.fonts ? fonts : NULL;
        ui_quadtx_set(c.quad ? plain : NULL);
        EXPECT_EQ(ui_osd_new(ui, NULL, lines, c.n), nullptr);
        EXPECT_EQ(ref_class_ui_widget.nr_active, widgets);
        EXPECT_EQ(ref_class_ui_element.nr_active, elements);
        EXPECT_EQ(ref_class_font.nr_active, fonts_before);
        EXPECT_EQ(ref_class_model3dtx.nr_active, txmodels);
        EXPECT_TRUE(list_empty(&ui->widgets));
    }
    ctx.font = fonts;
    ui_quadtx_set(plain);
    EXPECT_EQ(ui_osd_new(ui, NULL, NULL, 1), nullptr);
    EXPECT_EQ(ui_osd_new(NULL, NULL, lines, 1), nullptr);
    EXPECT_FALSE(paused());
}
