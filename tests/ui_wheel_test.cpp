// The wheel: four segments around the middle of the screen that fade in and
// slide outwards, their layout, hit tests and focus steps, and what happens
// when it cannot be built.
#include "ui_fixture.h"

#include <vector>

namespace {

class ui_wheel_test : public widget_fixture {
protected:
    const char *labels[4] = { "Up", "Right side", "Down", "A much longer label" };

    // The wheel's green quad colour (0, 0.3, 0.1) at a read-back pixel, row 0 at the top.
    static bool green_at(const std::vector<unsigned char> &px, float x, float y)
    {
        const unsigned char *p = &px[((size_t)(720 - 1 - (unsigned int)y) * 1280 +
                                      (unsigned int)x) * 4];
        return p[0] < 20 && p[1] > 60 && p[1] < 95 && p[2] > 10 && p[2] < 40;
    }
};

} // namespace

TEST_F(ui_wheel_test, segments_share_one_size_and_start_hidden)
{
    struct ui_widget *uiw = ui_wheel_new(ui, labels);
    ASSERT_NE(uiw, nullptr);
    EXPECT_EQ(uiw->nr_uies, 4u);
    EXPECT_EQ(uiw->focus, -1);
    EXPECT_EQ(uiw->input_event, nullptr);

    // The longest label sets the width, every label the same height.
    auto text_of = [&](unsigned int i) {
        return list_first_entry(&uiw->uies[i]->children, struct ui_element, entry);
    };
    float w = uiw->uies[3]->width, h = uiw->uies[0]->height;
    EXPECT_FLOAT_EQ(w, text_of(3)->width);
    EXPECT_GT(w, text_of(0)->width);
    for (unsigned int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        struct ui_element *seg = uiw->uies[i];
        EXPECT_FLOAT_EQ(seg->width, w);
        EXPECT_FLOAT_EQ(seg->height, h);
        EXPECT_EQ((uintptr_t)seg->priv, i);
        EXPECT_TRUE(seg->force_hidden);
        EXPECT_EQ(seg->entity->visible, 0u);
        ASSERT_FALSE(list_empty(&seg->children));
        EXPECT_TRUE(list_first_entry(&seg->children, struct ui_element, entry)->force_hidden);
    }

    // The root is in pixels and holds the segments.
    EXPECT_EQ(uiw->root->affinity & (UI_AF_WFRAC | UI_AF_HFRAC), 0ul);
    EXPECT_GE(uiw->root->width, 3 * w);
    EXPECT_GE(uiw->root->height, h + 201);

    // Once slid out, the middle of the wheel is open; a segment's click does nothing.
    tick(100.0);
    tick(101.0);
    EXPECT_FALSE(ui_widget_click(uiw, uivec{ 640, 360 }));
    struct ui_element *top = uiw->uies[0];
    EXPECT_TRUE(ui_widget_click(uiw, uivec{ (unsigned int)top->actual_x + 1,
                                            (unsigned int)top->actual_y + 1 }));
    EXPECT_EQ(uiw->focus, -1);
    ref_put(uiw);
    EXPECT_EQ(ref_class_ui_widget.nr_active, 0ul);
}

TEST_F(ui_wheel_test, segments_fade_in_and_slide_out)
{
    // Made at 100; the first update shows the segments at their start.
    struct ui_widget *uiw = ui_wheel_new(ui, labels);
    ASSERT_NE(uiw, nullptr);
    float w = uiw->uies[0]->width, h = uiw->uies[0]->height;

    struct {
        double  t;
        float   slide;  // the sliding offset of every segment
        float   alpha;  // the quads' alpha
    } steps[] = {
        { 100.0, 200.0f, 0.0f }, { 100.25, 100.5f, 0.25f / 1.6f }, { 100.5, 1.0f, 0.5f / 1.6f },
        { 100.8, 1.0f, 0.5f }, { 101.6, 1.0f, 1.0f }, { 103.0, 1.0f, 1.0f },
    };
    for (auto &s : steps) {
        SCOPED_TRACE(s.t);
        tick(s.t);
        struct ui_element *root = uiw->root;
        float rx = root->actual_x, ry = root->actual_y, rw = root->actual_w, rh = root->actual_h;
        EXPECT_FLOAT_EQ(rx + rw / 2, 640.0f);
        EXPECT_FLOAT_EQ(ry + rh / 2, 360.0f);

        // Top, right, bottom, left: the sliding axis moves, the other stays centred.
        struct {
            float x, y;
        } want[] = {
            { rx + (rw - w) / 2, ry + rh - s.slide - h },
            { rx + rw - s.slide - w, ry + (rh - h) / 2 },
            { rx + (rw - w) / 2, ry + s.slide },
            { rx + s.slide, ry + (rh - h) / 2 },
        };
        for (unsigned int i = 0; i < 4; i++) {
            SCOPED_TRACE(i);
            struct ui_element *seg = uiw->uies[i];
            EXPECT_NEAR(seg->actual_x, want[i].x, 1e-3);
            EXPECT_NEAR(seg->actual_y, want[i].y, 1e-3);
            // Never clamped by the root.
            EXPECT_FLOAT_EQ(seg->actual_w, w);
            EXPECT_FLOAT_EQ(seg->actual_h, h);
            EXPECT_EQ(seg->entity->visible, 1u);
            EXPECT_NEAR(seg->entity->color[3], s.alpha, 1e-4);
            // The label is not faded.
            struct ui_element *text = list_first_entry(&seg->children, struct ui_element, entry);
            EXPECT_EQ(text->entity->visible, 1u);
            EXPECT_FLOAT_EQ(text->entity->color[3], 1.0f);
        }
    }

    // On screen: the four quads where they were laid out, nothing in the middle.
    std::vector<unsigned char> px = draw_ui(1280, 720);
    for (unsigned int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        struct ui_element *seg = uiw->uies[i];
        EXPECT_TRUE(green_at(px, seg->actual_x + 3, seg->actual_y + 3));
    }
    EXPECT_FALSE(green_at(px, 640, 360));
    ref_put(uiw);
}

TEST_F(ui_wheel_test, pointer_and_focus_steps)
{
    struct ui_widget *uiw = ui_wheel_new(ui, labels);
    ASSERT_NE(uiw, nullptr);
    tick(100.0);
    tick(101.0);

    // Points by segment: inside at each segment's corner, outside in the middle.
    auto inside = [&](unsigned int i) {
        struct ui_element *seg = uiw->uies[i];
        return uivec{ (unsigned int)seg->actual_x + 1, (unsigned int)seg->actual_y + 1 };
    };
    struct {
        struct uivec    at;
        bool            clicked;
        int             focus;
    } points[] = {
        { inside(2), true, 2 }, { inside(0), true, 0 }, { { 640, 360 }, false, -1 },
        { inside(1), true, 1 }, { inside(3), true, 3 }, { { 0, 0 }, false, -1 },
    };
    for (auto &p : points) {
        SCOPED_TRACE(testing::Message() << p.at.x << "," << p.at.y);
        EXPECT_EQ(ui_widget_click(uiw, p.at), p.clicked);
        ui_widget_hover(uiw, p.at);
        EXPECT_EQ(uiw->focus, p.focus);
    }

    // Stepped focus wraps both ways.
    struct {
        int step, focus;
    } steps[] = { { 1, 0 }, { -1, 3 }, { 1, 0 }, { 3, 3 }, { 1, 0 }, { -2, 3 }, { 0, 3 } };
    for (auto &s : steps) {
        SCOPED_TRACE(s.step);
        ui_widget_pick_rel(uiw, s.step);
        EXPECT_EQ(uiw->focus, s.focus);
    }
    ref_put(uiw);
}

TEST_F(ui_wheel_test, nothing_is_left_when_it_cannot_be_built)
{
    size_t elements = ref_class_ui_element.nr_active;
    size_t fonts_before = ref_class_font.nr_active;

    EXPECT_EQ(ui_wheel_new(ui, NULL), nullptr);
    EXPECT_EQ(ui_wheel_new(NULL, labels), nullptr);
    ctx.font = NULL;
    EXPECT_EQ(ui_wheel_new(ui, labels), nullptr);
    ctx.font = fonts;
    ui_quadtx_set(NULL);
    EXPECT_EQ(ui_wheel_new(ui, labels), nullptr);
    ui_quadtx_set(plain);

    EXPECT_EQ(ref_class_ui_widget.nr_active, 0ul);
    EXPECT_EQ(ref_class_ui_element.nr_active, elements);
    EXPECT_EQ(ref_class_font.nr_active, fonts_before);
    EXPECT_TRUE(list_empty(&ui->widgets));

    // A missing label leaves its segment empty.
    const char *some[4] = { "Up", NULL, "Down", "Left" };
    struct ui_widget *uiw = ui_wheel_new(ui, some);
    ASSERT_NE(uiw, nullptr);
    EXPECT_FLOAT_EQ(uiw->uies[1]->width, uiw->uies[0]->width);
    ref_put(uiw);
    EXPECT_FALSE(paused());
}
