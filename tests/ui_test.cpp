// UI elements: creation, trees and their teardown, layout, visibility and
// alpha, the per-frame tick and the widget deletion it carries out.
#include "ui_fixture.h"

#include "core/vorn.h"

#include <cmath>

namespace {

class ui_test : public ui_fixture {};

// Lower-left corner and size in screen pixels, with y counting up from the bottom.
struct rect {
    float x, y, w, h;
};

static rect actual(struct ui_element *uie)
{
    return { uie->actual_x, uie->actual_y, uie->actual_w, uie->actual_h };
}

} // namespace

// -- layout -----------------------------------------------------------------

TEST_F(ui_test, layout_table)
{
    // A parent laid out at (100, 100, 400, 200) on the 1280 x 720 screen.
    struct {
        const char      *what;
        bool            child;
        // Opposite anchors measure from opposite edges: "top right" gives x = 1280 - 10 - 100 =
        // 1170 and y = 720 - 20 - 50 = 650. On a centred axis the offset is ignored, so x = (1280
        // - 100) / 2 = 590.
        unsigned long   affinity;
        // With a fraction flag the value is a share of the parent's size: an x_off of 0.25 in the
        // 400 wide parent gives 100 + 100 = 200, and a height of 0.25 gives 50 of its 200 pixels.
        float           x_off, y_off, w, h;
        // A child is cut off at its parent's far edge: offset 150 in a width of 400 leaves 250 of
        // the 300 asked for. An unclamped child keeps 300, and an element without a parent is not
        // cut at all.
        rect            want;
        // Only an element wholly outside is hidden: y = 721 is above the 720 line, but a top edge
        // exactly at 0 still counts as on screen. Unclamped elements stay visible even at y = 800.
        bool            visible;
    } cases[] = {
        { "top right", false, UI_AF_TOP | UI_AF_RIGHT, 10, 20, 100, 50, { 1170, 650, 100, 50 }, true },
        { "centred: offsets do not move it", false, UI_AF_CENTER, 10, 20, 100, 50,
          { 590, 335, 100, 50 }, true },
        { "bottom left", false, UI_AF_BOTTOM | UI_AF_LEFT, 7, 9, 30, 40, { 7, 9, 30, 40 }, true },
        { "no parent: never clamped", false, UI_AF_BOTTOM | UI_AF_LEFT, 0, 0, 2000, 900,
          { 0, 0, 2000, 900 }, true },
        { "width fraction in a parent", true, UI_AF_WFRAC | UI_AF_LEFT | UI_AF_BOTTOM, 0, 0, 0.5f,
          20, { 100, 100, 200, 20 }, true },
        { "height and offset fractions", true, UI_AF_HFRAC | UI_AF_XFRAC | UI_AF_YFRAC |
          UI_AF_LEFT | UI_AF_BOTTOM, 0.25f, 0.5f, 10, 0.25f, { 200, 200, 10, 50 }, true },
        { "clamped to the parent", true, UI_AF_LEFT | UI_AF_BOTTOM, 150, 0, 300, 20,
          { 250, 100, 250, 20 }, true },
        { "unclamped keeps its width", true, UI_AF_LEFT | UI_AF_BOTTOM | UI_AF_UNCLAMPED_0, 150, 0,
          300, 20, { 250, 100, 300, 20 }, true },
        { "top of a parent", true, UI_AF_TOP | UI_AF_LEFT, 10, 10, 50, 50, { 110, 240, 50, 50 },
          true },
        { "right of a parent, centred vertically", true, UI_AF_RIGHT | UI_AF_VCENTER, 10, 99, 50,
          40, { 440, 180, 50, 40 }, true },
        { "no horizontal anchor: the reset's -1 plus the parent", true, UI_AF_BOTTOM, 0, 0, 10, 10,
          { 99, 100, 10, 10 }, true },
        { "wholly above the screen", false, UI_AF_BOTTOM | UI_AF_LEFT, 0, 721, 10, 10,
          { 0, 721, 10, 10 }, false },
        { "top edge exactly at 0", false, UI_AF_TOP | UI_AF_LEFT, 0, 720, 10, 0, { 0, 0, 10, 0 },
          true },
        { "wholly left of the screen", false, UI_AF_RIGHT | UI_AF_BOTTOM, 1281, 0, 0, 10,
          { -1, 0, 0, 10 }, false },
        { "off screen but unclamped", false, UI_AF_BOTTOM | UI_AF_LEFT | UI_AF_UNCLAMPED_1, 0, 800,
          10, 10, { 0, 800, 10, 10 }, true },
    };

    // Created once and laid out again in each update, so the child cases can rely on its
    // rectangle. It must outlive the children, since each of them holds a reference to it.
    struct ui_element *parent = element(UI_AF_BOTTOM | UI_AF_LEFT, 100, 100, 400, 200);
    ASSERT_NE(parent, nullptr);

    for (auto &c : cases) {
        struct ui_element *uie = element(c.affinity, c.x_off, c.y_off, c.w, c.h,
                                         c.child ? parent : NULL);
        ASSERT_NE(uie, nullptr) << c.what;
        tick(1.0);
        rect r = actual(uie);
        EXPECT_FLOAT_EQ(r.x, c.want.x) << c.what;
        EXPECT_FLOAT_EQ(r.y, c.want.y) << c.what;
        EXPECT_FLOAT_EQ(r.w, c.want.w) << c.what;
        EXPECT_FLOAT_EQ(r.h, c.want.h) << c.what;
        EXPECT_EQ(uie->entity->visible, c.visible ? 1u : 0u) << c.what;
        // Drops the child before the next case, so that the parent is back to its single reference
        // when it gets its own last put after the loop.
        ref_put_last(uie);
    }

    ref_put_last(parent);
}

TEST_F(ui_test, new_element_is_not_laid_out_until_the_next_tick)
{
    struct ui_element *uie = element(UI_AF_CENTER, 0, 0, 100, 50);
    ASSERT_NE(uie, nullptr);
    // Calling the positioning directly leaves the zeroed fields alone. The next test sets actual_x
    // to -1 first to have this same call lay an element out; the update needs no such preparation.
    ui_element_position(uie, ui);
    rect r = actual(uie);
    EXPECT_EQ(r.x, 0.0f);
    EXPECT_EQ(r.w, 0.0f);

    tick(1.0);
    EXPECT_FLOAT_EQ(uie->actual_x, 590.0f);
    ref_put_last(uie);
}

// Two elements with the same rectangle: the first is checked after the full update, the second,
// prescaled, straight after positioning, before the projection is multiplied into its matrix.
TEST_F(ui_test, matrices_map_the_quad_onto_its_rectangle)
{
    struct ui_element *uie = element(UI_AF_BOTTOM | UI_AF_LEFT, 320, 180, 640, 360);
    struct ui_element *pre = element(UI_AF_BOTTOM | UI_AF_LEFT, 320, 180, 640, 360);
    ASSERT_NE(uie, nullptr);
    ASSERT_NE(pre, nullptr);
    pre->prescaled = true;

    // Before the projection a prescaled element is a pure translation.
    pre->actual_x = -1.0f;
    ui_element_position(pre, ui);
    // A prescaled element's matrix must not scale by 640 and 360 again, so the diagonal stays 1
    // and only the position, 320 and 180, goes into the translation column.
    EXPECT_FLOAT_EQ(pre->entity->mx[0][0], 1.0f);
    EXPECT_FLOAT_EQ(pre->entity->mx[1][1], 1.0f);
    EXPECT_FLOAT_EQ(pre->entity->mx[3][0], 320.0f);
    EXPECT_FLOAT_EQ(pre->entity->mx[3][1], 180.0f);

    tick(1.0);
    // The unit quad's corners land on the middle half of clip space.
    vec4 lo = { 0, 0, 0, 1 }, hi = { 1, 1, 0, 1 }, out;
    // Clip space runs from -1 to 1: the left edge at 320 of 1280 pixels becomes 2 * 0.25 - 1 =
    // -0.5, and the right edge at 960 becomes 0.5. The same shares hold vertically.
    mat4x4_mul_vec4(out, uie->entity->mx, lo);
    EXPECT_NEAR(out[0], -0.5f, 1e-6);
    EXPECT_NEAR(out[1], -0.5f, 1e-6);
    mat4x4_mul_vec4(out, uie->entity->mx, hi);
    EXPECT_NEAR(out[0], 0.5f, 1e-6);
    EXPECT_NEAR(out[1], 0.5f, 1e-6);

    ref_put_last(pre);
    ref_put_last(uie);
}

TEST_F(ui_test, minimised_window_projects_nothing)
{
    struct ui_element *uie = element(UI_AF_BOTTOM | UI_AF_LEFT, 0, 0, 10, 10);
    ASSERT_NE(uie, nullptr);

    // Each size has at least one zero side, which a projection would divide by. One zero side is
    // enough to make the matrix infinite or undefined, so each is tried alone as well as both
    // together.
    struct { int w, h; } sizes[] = { { 0, 0 }, { 0, 720 }, { 1280, 0 } };
    for (auto &s : sizes) {
        ui->width  = s.w;
        ui->height = s.h;
        tick(1.0);
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                EXPECT_TRUE(std::isfinite(uie->entity->mx[i][j])) << s.w << "x" << s.h;
        // The element sits at the origin and would be visible on a normal screen, so it is the
        // empty window that hides it. It has to come back by itself once the size is restored.
        EXPECT_EQ(uie->entity->visible, 0u);
    }

    ui->width  = 1280;
    ui->height = 720;
    tick(2.0);
    EXPECT_EQ(uie->entity->visible, 1u);
    ref_put_last(uie);
}

TEST_F(ui_test, within_is_half_open)
{
    struct ui_element *uie = element(UI_AF_BOTTOM | UI_AF_LEFT, 10, 20, 30, 40);
    ASSERT_NE(uie, nullptr);
    tick(1.0);

    // The element covers x from 10 to 39 and y from 20 to 59. The far edges, 10 + 30 = 40 and 20 +
    // 40 = 60, are already outside, so two touching elements never both claim a point.
    struct { unsigned int x, y; bool in; } points[] = {
        { 10, 20, true }, { 39, 59, true }, { 40, 30, false }, { 20, 60, false }, { 9, 30, false },
    };
    for (auto &p : points)
        EXPECT_EQ(ui_element_within(uie, { p.x, p.y }), p.in) << p.x << "," << p.y;
    ref_put_last(uie);
}

// -- creation and trees -----------------------------------------------------

TEST_F(ui_test, creation_needs_context_model_and_anchors)
{
    // The first five values are for the root and the next five for the other elements, each as
    // affinity, x offset, y offset, width, height. Here the second group's affinity is 0.
    struct ui_widget_builder root_only = { UI_AF_CENTER, 1, 2, 3, 4, 0, 0, 0, 0, 0 };
    struct ui_widget_builder both = { UI_AF_CENTER, 1, 2, 3, 4, UI_AF_TOP | UI_AF_LEFT, 5, 6, 7,
                                      8 };
    auto *uwb_root_only = &root_only;
    auto *uwb_both = &both;

    // Each of the three calls leaves out one requirement: the UI, the model, and then the anchors.
    // All of them must be refused with the same error.
    EXPECT_EQ(ref_new_checked(ui_element, .txmodel = quad, .affinity = UI_AF_CENTER).err.err,
              CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(ref_new_checked(ui_element, .ui = ui, .affinity = UI_AF_CENTER).err.err,
              CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(ref_new_checked(ui_element, .ui = ui, .txmodel = quad).err.err,
              CERR_INVALID_ARGUMENTS);

    // The builder's per-element values, the options' width winning.
    struct ui_element *a = ref_new(ui_element, .ui = ui, .txmodel = quad, .width = 50,
                                   .uwb = uwb_both);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->affinity, (unsigned long)(UI_AF_TOP | UI_AF_LEFT));
    EXPECT_EQ(a->x_off, 5.0f);
    EXPECT_EQ(a->y_off, 6.0f);
    // The option .width = 50 wins over the builder's 7, while the height, not given as an option,
    // comes from the builder as 8.
    EXPECT_EQ(a->width, 50.0f);
    EXPECT_EQ(a->height, 8.0f);

    // Only the root bits are checked: the element ends up without anchors.
    struct ui_element *b = ref_new(ui_element, .ui = ui, .txmodel = quad, .uwb = uwb_root_only);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->affinity, 0ul);

    // The .root option selects the builder's first group of values, so the width is 3 and not 7.
    struct ui_element *c = ref_new(ui_element, .ui = ui, .txmodel = quad, .uwb = uwb_both,
                                   .root = true);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->affinity, (unsigned long)UI_AF_CENTER);
    EXPECT_EQ(c->width, 3.0f);

    ref_put_last(c);
    ref_put_last(b);
    ref_put_last(a);
}

TEST_F(ui_test, children_come_leaves_first)
{
    struct ui_element *root = element(UI_AF_CENTER, 0, 0, 100, 100);
    struct ui_element *a = element(UI_AF_CENTER, 0, 0, 10, 10, root);
    struct ui_element *a1 = element(UI_AF_CENTER, 0, 0, 5, 5, a);
    struct ui_element *b = element(UI_AF_CENTER, 0, 0, 10, 10, root);
    ASSERT_TRUE(root && a && a1 && b);
    // One reference from creation and one for each direct child, a and b. The grandchild a1 holds
    // its own parent, a, and does not count here.
    EXPECT_EQ(root->ref.count, 3);

    struct list all;
    list_init(&all);
    // The collected list is chained through the same entry member that links an element into its
    // parent's children, so an element can be on only one of the two lists at a time.
    ui_element_children(root, &all);
    std::vector<struct ui_element *> order;
    struct ui_element *uie;
    list_for_each_entry(uie, &all, entry)
        order.push_back(uie);
    EXPECT_EQ(order, (std::vector<struct ui_element *>{ a1, a, b, root }));

    // Leaves first, as the widget layer drops them: each child's drop puts
    // its parent's reference.
    struct ui_element *spare;
    // The body may free the current element, so the successor has to be fetched beforehand, which
    // the safe variant of the loop does.
    list_for_each_entry_safe(uie, spare, &all, entry) {
        list_del(&uie->entry);
        if (uie == root) {
            // By the time root comes up, a and b are gone and have returned their references,
            // leaving the one from creation. Dropping root any earlier would find it still held.
            EXPECT_EQ(root->ref.count, 1);
        }
        ref_put_last(uie);
    }
    EXPECT_EQ(quad->entities.next, quad->entities.prev);
}

TEST_F(ui_test, dropping_a_child_leaves_its_parent_with_one_reference)
{
    struct ui_element *root = element(UI_AF_CENTER, 0, 0, 100, 100);
    struct ui_element *child = element(UI_AF_CENTER, 0, 0, 10, 10, root);
    ASSERT_TRUE(root && child);
    // Leaves two animations pending on the child, so that its teardown is also exercised with a
    // queue that has not run.
    uia_skip_duration(child, 5.0);
    uia_set_visible(child, 0);

    ref_put_last(child);
    EXPECT_EQ(root->ref.count, 1);
    EXPECT_TRUE(list_empty(&root->children));
    ref_put_last(root);
}

TEST_F(ui_test, parent_that_cannot_be_shared_refuses_the_child)
{
    struct ui_element *parent = element(UI_AF_CENTER, 0, 0, 100, 100);
    ASSERT_NE(parent, nullptr);

    // A parent on its way out (no count) or a static one takes no reference.
    int counts[] = { 0, REF_STATIC };
    for (int count : counts) {
        // The count is forged to bring about the state under test. No reference may be taken or
        // put through the normal calls until it is set back to 1 below.
        parent->ref.count = count;
        std::string err = capture_stderr([&] {
            EXPECT_EQ(ref_new_checked(ui_element, .ui = ui, .parent = parent, .txmodel = quad,
                                      .affinity = UI_AF_CENTER).err.err,
                      CERR_INVALID_ARGUMENTS);
        });
        // A refused child must not stay linked in the parent's list, where later walks over the
        // children would reach a freed element.
        EXPECT_TRUE(list_empty(&parent->children)) << count;
    }

    // Restores the creation reference so that the last put finds a count of 1 and releases the
    // parent in the usual way.
    parent->ref.count = 1;
    ref_put_last(parent);
}

TEST_F(ui_test, last_put_on_an_element_held_elsewhere_keeps_it)
{
    struct ui_element *uie = element(UI_AF_CENTER, 0, 0, 10, 10);
    ASSERT_NE(uie, nullptr);
    ref_get(uie);

    // The count is 2 here, so this put is not the last. It must lower the count to 1 and log the
    // type with the references that remain, without tearing the element down.
    std::string err = capture_stderr([&] { ref_put_last(uie); });
    EXPECT_NE(err.find("'struct ui_element': 1"), std::string::npos) << err;

    // Still whole: it lays out and goes with its other holder's put.
    tick(1.0);
    // Centred on the screen: (1280 - 10) / 2 = 635.
    EXPECT_FLOAT_EQ(uie->actual_x, 635.0f);
    ref_put_last(uie);
}

TEST_F(ui_test, modality_toggles_pause_each_time)
{
    struct vorn_context ctx = {};
    list_init(&ctx.timers);
    messagebus_init(&ctx);
    // ui_modality_send only sends a command; without this subscriber nothing would act on it and
    // paused would never change.
    ASSERT_FALSE(cerr_failed(subscribe(&ctx, MT_COMMAND, vorn_handle_command, &ctx)));
    ui->ctx = &ctx;

    ui_modality_send(ui);
    EXPECT_TRUE(ctx.paused);
    ui_modality_send(ui);
    EXPECT_FALSE(ctx.paused);

    // ctx lives on this function's stack, so the UI must let go of it before the test ends. Its
    // timers and message bus are taken down only after that.
    ui->ctx = NULL;
    vorn_timers_done(&ctx);
    messagebus_done(&ctx);
}

// -- visibility, alpha, the tick --------------------------------------------

TEST_F(ui_test, visibility_and_alpha_reach_the_subtree)
{
    struct ui_element *root = element(UI_AF_CENTER, 0, 0, 100, 100);
    struct ui_element *child = element(UI_AF_CENTER, 0, 0, 10, 10, root);
    struct ui_element *leaf = element(UI_AF_BOTTOM | UI_AF_LEFT, 2000, 0, 10, 10, child);
    ASSERT_TRUE(root && child && leaf);
    // Added after creation, which is enough because the layout reads the affinity in each update.
    // The leaf starts beyond the right edge, so only this flag can make it visible.
    leaf->affinity |= UI_AF_UNCLAMPED_0;

    ui_element_set_visibility(root, 0);
    for (auto *uie : { root, child, leaf }) {
        EXPECT_EQ(uie->entity->visible, 0u);
        EXPECT_TRUE(uie->force_hidden);
    }
    tick(1.0);
    EXPECT_EQ(root->entity->visible, 0u);
    EXPECT_EQ(child->entity->visible, 0u);
    // Unclamped elements are shown again by the next layout.
    EXPECT_EQ(leaf->entity->visible, 1u);

    // Shown again, an element off screen is visible only until the layout.
    leaf->affinity &= ~(unsigned long)UI_AF_UNCLAMPED_0;
    // Showing acts on the whole subtree at once and does not look at positions. The next layout
    // finds the leaf at 635 + 2000 = 2635, beyond the width of 1280, and hides it again.
    ui_element_set_visibility(root, 1);
    EXPECT_EQ(leaf->entity->visible, 1u);
    tick(2.0);
    EXPECT_EQ(leaf->entity->visible, 0u);
    EXPECT_EQ(root->entity->visible, 1u);

    ui_element_set_alpha(root, 0.5f);
    for (auto *uie : { root, child, leaf })
        EXPECT_EQ(uie->entity->color[3], 0.5f);
    // Changes this one element only, so the child keeps the 0.5 that the call on the whole subtree
    // gave it.
    ui_element_set_alpha_one(root, 0.25f);
    EXPECT_EQ(root->entity->color[3], 0.25f);
    EXPECT_EQ(child->entity->color[3], 0.5f);

    // Leaf first, then upwards: each child holds a reference to its parent, so a parent dropped
    // earlier would not be at its last reference.
    ref_put_last(leaf);
    ref_put_last(child);
    ref_put_last(root);
}

TEST_F(ui_test, elements_are_drawn_where_they_are_laid_out)
{
    ui->width  = 64;
    ui->height = 32;
    // Bottom-left 16 x 8 in white: the lower left of the picture.
    struct ui_element *uie = element(UI_AF_BOTTOM | UI_AF_LEFT, 0, 0, 16, 8);
    ASSERT_NE(uie, nullptr);
    vec4 white = { 1, 1, 1, 1 };
    entity3d_color(uie->entity, COLOR_PT_NONE, white);
    tick(1.0);

    std::vector<unsigned char> px = draw_ui(64, 32);
    // Reads the alpha byte. The element fills columns 0 to 15 of rows 24 to 31, so (15, 24) is its
    // far corner, while (16, 31) and (1, 23) are the first pixels outside it.
    auto at = [&](int x, int y) { return px[((size_t)y * 64 + x) * 4 + 3]; };
    // Row 0 of the target is the top of the picture.
    EXPECT_EQ(at(1, 31), 255);
    EXPECT_EQ(at(15, 24), 255);
    EXPECT_EQ(at(16, 31), 0);
    EXPECT_EQ(at(1, 23), 0);
    EXPECT_EQ(at(40, 5), 0);
    ref_put_last(uie);
}

// -- widgets ----------------------------------------------------------------

TEST_F(ui_test, scheduled_widget_deletion_drops_it_in_the_same_tick)
{
    // The widget builds its root element from this shared model, so it has to be set before the
    // widget is created; it is cleared again at the end of the test.
    ui_quadtx_set(quad);
    struct ui_widget_builder uwb = {};
    uwb.root_affinity = UI_AF_CENTER;
    uwb.root_width = 200;
    uwb.root_height = 100;
    struct ui_widget *uiw = ref_new(ui_widget, .ui = ui, .uwb = &uwb, .nr_uies = 2);
    ASSERT_NE(uiw, nullptr);
    EXPECT_EQ(ui->widgets.prev, &uiw->entry);
    uiw->uies[0] = element(UI_AF_TOP | UI_AF_LEFT, 0, 0, 50, 20, uiw->root);
    uiw->uies[1] = element(UI_AF_TOP | UI_AF_LEFT, 0, 30, 50, 20, uiw->root);
    // The widget holds the creation reference of every element of its trees.
    ASSERT_NE(element(UI_AF_CENTER, 0, 0, 5, 5, uiw->uies[1]), nullptr);
    // The element was given nothing but uiw->root as its parent, so it gets its link to the widget
    // through the tree. Scheduling a deletion from an element depends on that link.
    EXPECT_EQ(uiw->uies[0]->widget, uiw);

    // An element outside any widget only logs.
    struct ui_element *loose = element(UI_AF_CENTER, 0, 0, 5, 5);
    std::string err = capture_stderr([&] { ui_widget_schedule_deletion(loose); });
    EXPECT_NE(err.find("trying to delete an element without a widget"), std::string::npos);
    ref_put_last(loose);

    // Counted after the loose element is gone, so that the difference of 4 at the end is exactly
    // the root, its two elements and the one nested in the second.
    size_t live = ref_class_ui_element.nr_active;
    ui->time = 100.0;
    // Queued ahead of the deletion, which therefore has to wait for it: the widget is still there
    // at 100.5 and gone at 101.5, once the second has passed.
    uia_skip_duration(uiw->uies[0], 1.0);
    ui_widget_schedule_deletion(uiw->uies[0]);

    tick(100.0);
    EXPECT_EQ(ref_class_ui_widget.nr_active, 1ul);
    tick(100.5);
    EXPECT_EQ(ref_class_ui_widget.nr_active, 1ul);
    tick(101.5);
    EXPECT_EQ(ref_class_ui_widget.nr_active, 0ul);
    EXPECT_TRUE(list_empty(&ui->widgets));
    EXPECT_TRUE(list_empty(&ui->widget_cleanup));
    EXPECT_EQ(ref_class_ui_element.nr_active, live - 4);
    ui_quadtx_set(NULL);
}

TEST_F(ui_test, skipping_keeps_a_queued_widget_deletion)
{
    ui_quadtx_set(quad);
    struct ui_widget_builder uwb = {};
    uwb.root_affinity = UI_AF_CENTER;
    struct ui_widget *uiw = ref_new(ui_widget, .ui = ui, .uwb = &uwb, .nr_uies = 1);
    ASSERT_NE(uiw, nullptr);
    uiw->uies[0] = element(UI_AF_TOP | UI_AF_LEFT, 0, 0, 50, 20, uiw->root);

    bool ran = false;
    // The action is a plain function pointer, so its lambda cannot capture ran; it reaches the
    // flag through this static pointer instead.
    static bool *ran_p;
    ran_p = &ran;
    ui->time = 10.0;
    uia_lin_float(uiw->uies[0], ui_element_set_alpha, 0.0f, 1.0f, true, 10.0);
    uia_action(uiw->uies[0], [](struct ui_animation *) { *ran_p = true; });
    ui_widget_schedule_deletion(uiw->uies[0]);

    tick(10.0);
    // Drops the ten-second fade and the action behind it without running them, but must leave the
    // deletion queued. The update at 10.1 then removes the widget, long before the fade would have
    // ended.
    ui_element_animations_skip(uiw->uies[0]);
    tick(10.1);
    EXPECT_FALSE(ran);
    EXPECT_EQ(ref_class_ui_widget.nr_active, 0ul);
    ui_quadtx_set(NULL);
}

TEST_F(ui_test, widget_held_elsewhere_survives_its_cleanup)
{
    ui_quadtx_set(quad);
    struct ui_widget_builder uwb = {};
    uwb.root_affinity = UI_AF_CENTER;
    struct ui_widget *uiw = ref_new(ui_widget, .ui = ui, .uwb = &uwb, .nr_uies = 1);
    ASSERT_NE(uiw, nullptr);
    // A second holder besides the UI. The cleanup puts only its own reference, so the count goes
    // from 2 to 1 and the widget lives on until the ref_put below.
    ref_get(uiw);
    ui_widget_delete(uiw);

    // The deletion only queues the widget; the update is what reaps it, so the message about the
    // remaining reference appears here.
    std::string err = capture_stderr([&] { tick(1.0); });
    EXPECT_NE(err.find("'struct ui_widget': 1"), std::string::npos) << err;
    EXPECT_EQ(ref_class_ui_widget.nr_active, 1ul);
    // Reaped once: later updates leave the other holder's reference alone.
    tick(2.0);
    tick(3.0);
    EXPECT_EQ(uiw->ref.count, 1);
    EXPECT_TRUE(list_empty(&ui->widget_cleanup));
    ref_put(uiw);
    EXPECT_EQ(ref_class_ui_widget.nr_active, 0ul);
    ui_quadtx_set(NULL);
}
