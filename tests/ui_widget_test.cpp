// The widget base: creation from a template, dropping, deferred deletion,
// fitting the root, hit tests and clicks, focus by hover and by steps, and
// pointer positions as UI points.
#include "ui_fixture.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace {

// The element callbacks record "f2+" for focus gained by element 2, "f1-"
// for focus lost by element 1, "c0 (x,y)" for a click on element 0.
void record_focus(struct ui_element *uie, bool focused)
{
    // The index was stored in priv as an integer cast to a pointer, so it is cast back here and
    // never dereferenced.
    calls.push_back("f" + std::to_string((uintptr_t)uie->priv) + (focused ? "+" : "-"));
}

// x and y are relative to the clicked element's own corner, not to the screen. They are cut to
// whole numbers, so the expected strings need no decimals.
void record_click(struct ui_element *uie, float x, float y)
{
    calls.push_back("c" + std::to_string((uintptr_t)uie->priv) + " (" +
                    std::to_string((int)x) + "," + std::to_string((int)y) + ")");
}

// A click somewhere and what it should give.
struct click_case {
    // Only names the case in a failure message.
    const char      *what;
    unsigned int    x, y;
    // The expected return value of the click call. It is separate from the callback log because a
    // widget click can be taken by an element that has no callback, which gives true with an empty
    // log.
    bool            taken;
    const char      *calls;
};

// Runs one table against whichever click function is passed in, so clicks on a widget and clicks
// over the whole UI are checked in the same way. The log is taken after each case, so every
// expected string covers that one click only.
template <typename F>
void check_clicks(std::initializer_list<click_case> cases, F click)
{
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(click(uivec{ c.x, c.y }), c.taken);
        EXPECT_EQ(calls_take(), c.calls);
    }
}

// Holds the template as a member, so a test can alter uwb first and create its widget afterwards.
// The defaults put the root's bottom left corner at (100, 100) with 400 x 300 pixels, so it covers
// x 100 to 500 and y 100 to 400, with y growing upwards.
class ui_widget_test : public widget_fixture {
protected:
    struct ui_widget_builder uwb = {};

    void SetUp() override
    {
        widget_fixture::SetUp();
        // The log lives outside the fixture, because the plain callback functions write to it, so
        // entries from an earlier test in the same process have to be cleared here.
        calls.clear();
        uwb.root_affinity = UI_AF_BOTTOM | UI_AF_LEFT;
        uwb.root_x_off    = 100;
        uwb.root_y_off    = 100;
        uwb.root_width    = 400;
        uwb.root_height   = 300;
    }

    // A widget of n elements, each 50 x 20 at (10 + 60 i, 10) in the root,
    // with recording callbacks and its index in priv.
    struct ui_widget *row(unsigned int n)
    {
        // The caller gets the reference and ends the test with ref_put, which also drops the root
        // and the elements in the array.
        struct ui_widget *uiw = ref_new(ui_widget, .ui = ui, .uwb = &uwb, .nr_uies = n);
        EXPECT_NE(uiw, nullptr);
        if (!uiw)
            return NULL;
        for (unsigned int i = 0; i < n; i++) {
            uiw->uies[i] = element(UI_AF_BOTTOM | UI_AF_LEFT, 10.0f + 60.0f * (float)i, 10, 50, 20,
                                   uiw->root);
            uiw->uies[i]->priv = (void *)(uintptr_t)i;
            uiw->uies[i]->on_focus = record_focus;
            uiw->uies[i]->on_click = record_click;
        }
        // A new widget starts with focus 0. Without this reset the first hover or step would also
        // report element 0 losing a focus it was never given.
        uiw->focus = -1;
        return uiw;
    }
};

} // namespace

TEST_F(ui_widget_test, creation_refuses_missing_options)
{
    // A copy that differs from the good template in its anchors only, so a refusal can have no
    // other cause.
    struct ui_widget_builder no_anchor = uwb;
    no_anchor.root_affinity = 0;

    struct {
        const char                  *what;
        struct ui                   *ui;
        struct ui_widget_builder    *uwb;
        unsigned int                n;
        bool                        quad;
    } cases[] = {
        { "no elements", ui, &uwb, 0, true },
        { "no UI", NULL, &uwb, 1, true },
        { "no template", ui, NULL, 1, true },
        { "root without anchors", ui, &no_anchor, 1, true },
        { "UI without its plain quad", ui, &uwb, 1, false },
    };
    // Elements may exist before the widget is attempted, so the test compares with this count
    // instead of zero.
    size_t elements = ref_class_ui_element.nr_active;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The plain quad is set globally and not passed as an option, so each case sets it again
        // before creating its widget.
        ui_quadtx_set(c.quad ? plain : NULL);
        // The checked form returns the error code along with the result, so the reason for the
        // refusal can be tested and not just a NULL pointer.
        cres(ui_widget *) res = ref_new_checked(ui_widget, .ui = c.ui, .uwb = c.uwb, .nr_uies = c.n);
        EXPECT_EQ(res.err.err, CERR_INVALID_ARGUMENTS);
        // A refused creation must leave no trace: no counted widget, no root element left over and
        // no entry in the UI's list.
        EXPECT_EQ(ref_class_ui_widget.nr_active, 0ul);
        EXPECT_EQ(ref_class_ui_element.nr_active, elements);
        EXPECT_TRUE(list_empty(&ui->widgets));
    }
}

// Two widgets are made so that list order shows as well: the newer one is appended at the tail,
// and dropping it must leave the first one linked.
TEST_F(ui_widget_test, new_widget_has_its_root_from_the_template)
{
    uwb.root_affinity = UI_AF_TOP | UI_AF_RIGHT | UI_AF_WFRAC;
    uwb.root_width = 0.5f;
    uwb.el_affinity = UI_AF_CENTER;
    // Lambdas without captures convert to plain function pointers, which can be compared with the
    // widget's fields below.
    uwb.on_create = [](struct ui *, struct ui_widget *) {};
    uwb.input_event = [](struct ui *, struct ui_widget *, struct message *) { return true; };
    struct ui_widget *first = ref_new(ui_widget, .ui = ui, .uwb = &uwb, .nr_uies = 1);
    struct ui_widget *uiw = ref_new(ui_widget, .ui = ui, .uwb = &uwb, .nr_uies = 3);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(uiw, nullptr);

    // Focus starts at 0 even though the slots are still NULL, as filling them is left to the
    // creator.
    EXPECT_EQ(uiw->focus, 0);
    for (unsigned int i = 0; i < 3; i++)
        EXPECT_EQ(uiw->uies[i], nullptr);
    EXPECT_EQ(uiw->root->widget, uiw);
    EXPECT_EQ(uiw->root->parent, nullptr);
    EXPECT_EQ(uiw->root->affinity, uwb.root_affinity);
    EXPECT_EQ(uiw->root->x_off, 100.0f);
    EXPECT_EQ(uiw->root->y_off, 100.0f);
    EXPECT_EQ(uiw->root->width, 0.5f);
    EXPECT_EQ(uiw->root->height, 300.0f);
    EXPECT_EQ(uiw->input_event, uwb.input_event);
    EXPECT_EQ(uiw->on_create, uwb.on_create);
    EXPECT_EQ(ui->widgets.prev, &uiw->entry);

    // Children made below the root belong to the widget too.
    struct ui_element *uie = ref_new(ui_element, .ui = ui, .parent = uiw->root, .txmodel = quad,
                                     .uwb = &uwb);
    ASSERT_NE(uie, nullptr);
    EXPECT_EQ(uie->widget, uiw);
    EXPECT_EQ(uie->affinity, (unsigned long)UI_AF_CENTER);
    uiw->uies[1] = uie;

    size_t elements = ref_class_ui_element.nr_active;
    ref_put(uiw);
    // The two elements are the root and the child in slot 1. Slots 0 and 2 are still NULL and must
    // be skipped.
    EXPECT_EQ(ref_class_ui_element.nr_active, elements - 2);
    EXPECT_EQ(ui->widgets.next, &first->entry);
    ref_put(first);
    EXPECT_TRUE(list_empty(&ui->widgets));
}

TEST_F(ui_widget_test, drop_skips_empty_slots)
{
    // A creator that gave up half-way puts its widget back with holes.
    struct ui_widget *uiw = ref_new(ui_widget, .ui = ui, .uwb = &uwb, .nr_uies = 4);
    ASSERT_NE(uiw, nullptr);
    // Taken after the widget was created, so the count already includes its root. Three more
    // elements follow, and once all four are gone the count is one below this value.
    size_t elements = ref_class_ui_element.nr_active;
    uiw->uies[1] = element(UI_AF_CENTER, 0, 0, 10, 10, uiw->root);
    // This grandchild is in no slot of the array, so it can only go away through its parent in
    // slot 1.
    ASSERT_NE(element(UI_AF_CENTER, 0, 0, 5, 5, uiw->uies[1]), nullptr);
    uiw->uies[3] = element(UI_AF_CENTER, 0, 0, 10, 10, uiw->root);
    ref_put(uiw);
    EXPECT_EQ(ref_class_ui_widget.nr_active, 0ul);
    EXPECT_EQ(ref_class_ui_element.nr_active, elements - 1);
}

TEST_F(ui_widget_test, deletion_drops_once)
{
    struct ui_widget *uiw = ref_new(ui_widget, .ui = ui, .uwb = &uwb, .nr_uies = 1);
    ASSERT_NE(uiw, nullptr);
    ui_widget_delete(uiw);
    // The second call must not link the widget again. The list head's next and prev both pointing
    // at the same entry show that it is queued exactly once.
    ui_widget_delete(uiw);
    EXPECT_EQ(ui->widget_cleanup.next, &uiw->entry);
    EXPECT_EQ(ui->widget_cleanup.prev, &uiw->entry);
    // Deletion is only a request so far: the widget stays alive until the next update works
    // through the cleanup list.
    EXPECT_EQ(ref_class_ui_widget.nr_active, 1ul);
    tick(101.0);
    EXPECT_EQ(ref_class_ui_widget.nr_active, 0ul);

    // The owner's put of a due widget drops it at once; the update finds nothing.
    uiw = ref_new(ui_widget, .ui = ui, .uwb = &uwb, .nr_uies = 1);
    ASSERT_NE(uiw, nullptr);
    ui_widget_delete(uiw);
    // The put must also unlink the widget from the cleanup list, or the update below would reach
    // freed memory.
    ref_put(uiw);
    EXPECT_EQ(ref_class_ui_widget.nr_active, 0ul);
    EXPECT_TRUE(list_empty(&ui->widget_cleanup));
    tick(102.0);
}

TEST_F(ui_widget_test, scheduled_deletion_waits_for_the_steps_before_it)
{
    struct ui_widget *uiw = row(1);
    ASSERT_NE(uiw, nullptr);
    // The wait has to be queued before the deletion, since the steps of an element run in order.
    // Starting at 100, it ends after 103: the widget is still alive at exactly 103.0 and gone at
    // 103.01.
    uia_skip_duration(uiw->uies[0], 3.0);
    ui_widget_schedule_deletion(uiw->uies[0]);
    const struct { double t; unsigned long alive; } steps[] = {
        { 100.5, 1 }, { 102.9, 1 }, { 103.0, 1 }, { 103.01, 0 },
    };
    for (auto &s : steps) {
        tick(s.t);
        EXPECT_EQ(ref_class_ui_widget.nr_active, s.alive) << s.t;
    }
}

// The elements reach 10 + 300 = 310 and 10 + 200 = 210 across, 10 + 40 = 50 and 35 + 25 = 60 down,
// so their extent is 310 x 60. Each root dimension grows to that extent if it is smaller, and a
// fraction flag has to go, because the result is in pixels.
TEST_F(ui_widget_test, finalize_grows_the_root)
{
    struct {
        const char      *what;
        unsigned long   affinity;
        float           w, h;
        float           want_w, want_h;
        unsigned long   want_affinity;
    } cases[] = {
        { "empty root takes the elements' extent", UI_AF_BOTTOM | UI_AF_LEFT | UI_AF_WFRAC, 0, 0,
          310, 60, UI_AF_BOTTOM | UI_AF_LEFT },
        { "a wider root stays", UI_AF_BOTTOM | UI_AF_LEFT, 500, 100, 500, 100,
          UI_AF_BOTTOM | UI_AF_LEFT },
        { "a height fraction becomes pixels", UI_AF_BOTTOM | UI_AF_LEFT | UI_AF_HFRAC, 500, 0.8f,
          500, 60, UI_AF_BOTTOM | UI_AF_LEFT },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        uwb.root_affinity = c.affinity;
        uwb.root_width    = c.w;
        uwb.root_height   = c.h;
        struct ui_widget *uiw = ref_new(ui_widget, .ui = ui, .uwb = &uwb, .nr_uies = 2);
        ASSERT_NE(uiw, nullptr);
        // Elements unclamped, so the empty root does not cut them.
        uiw->uies[0] = element(UI_AF_TOP | UI_AF_LEFT | UI_AF_UNCLAMPED_0, 10, 10, 300, 40, uiw->root);
        uiw->uies[1] = element(UI_AF_TOP | UI_AF_LEFT | UI_AF_UNCLAMPED_0, 10, 35, 200, 25, uiw->root);
        ui_widget_finalize(uiw, &uwb);
        EXPECT_FLOAT_EQ(uiw->root->width, c.want_w);
        EXPECT_FLOAT_EQ(uiw->root->height, c.want_h);
        EXPECT_EQ(uiw->root->affinity, c.want_affinity);
        // An update lays the root out again, which shows that the new size is really read as
        // pixels: with a fraction flag left on, 60 would be a factor of the screen height.
        tick(101.0);
        EXPECT_FLOAT_EQ(uiw->root->actual_w, c.want_w);
        EXPECT_FLOAT_EQ(uiw->root->actual_h, c.want_h);
        ref_put(uiw);
    }
}

TEST_F(ui_widget_test, hit_tests)
{
    // Root at (100, 100); element i at (110 + 60 i, 110), 50 x 20. Element 3
    // overlaps element 2 from 250 on and element 1 is hidden.
    struct ui_widget *uiw = row(4);
    ASSERT_NE(uiw, nullptr);
    // Moves element 3 from x 290 to 250, so it spans 250 to 300 while element 2 spans 230 to 280.
    // At 255 both match and the lower index wins; at 285 only element 3 is left.
    uiw->uies[3]->x_off = 150;
    ui_element_set_visibility(uiw->uies[1], 0);
    // Hit tests work on laid-out positions, so an update has to run after the changes above.
    tick(101.0);

    struct {
        const char      *what;
        unsigned int    x, y;
        int             want;
    } cases[] = {
        { "left bottom corner is inside", 110, 110, 0 },
        { "right edge is outside", 160, 115, -1 },
        { "top edge is outside", 115, 130, -1 },
        { "last pixel inside", 159, 129, 0 },
        { "hidden element", 175, 115, -1 },
        { "overlap: the lower index", 255, 115, 2 },
        { "only the higher one", 285, 115, 3 },
        { "below the widget", 115, 50, -1 },
        { "pointer wrapped below the screen", 115, 4294967000u, -1 },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        cres_int res = ui_widget_within(uiw, { c.x, c.y });
        if (c.want < 0) {
            EXPECT_EQ(res.err.err, CERR_OUT_OF_BOUNDS);
        } else {
            // Stops here on failure, because val means something only when there is no error.
            ASSERT_FALSE(cerr_failed(res.err));
            EXPECT_EQ(res.val, c.want);
        }
    }
    ref_put(uiw);
}

TEST_F(ui_widget_test, clicks)
{
    // Element 0 anchored to the root's right edge: where it is laid out
    // differs from its requested offsets.
    struct ui_widget *uiw = row(3);
    ASSERT_NE(uiw, nullptr);
    // The x offset of 10 now counts from the right, so the left edge is at 100 + 400 - 10 - 50 =
    // 440 and a click at 445 is 5 pixels into the element.
    uiw->uies[0]->affinity = UI_AF_BOTTOM | UI_AF_RIGHT;
    uiw->uies[2]->on_click = NULL;
    tick(101.0);
    ASSERT_FLOAT_EQ(uiw->uies[0]->actual_x, 100 + 400 - 10 - 50);

    check_clicks({
                     { "relative to the laid-out corner", 445, 115, true, "c0 (5,5)" },
                     { "second element", 170, 129, true, "c1 (0,19)" },
                     { "element without a callback", 235, 115, true, "" },
                     { "nothing there", 50, 50, false, "" },
                 },
                 [&](struct uivec p) { return ui_widget_click(uiw, p); });

    // Indexes outside the array are ignored.
    ui_widget_on_click(uiw, -1, { 0, 0 });
    // With three elements, 3 is the first index past the end.
    ui_widget_on_click(uiw, 3, { 0, 0 });
    EXPECT_EQ(calls_take(), "");
    ref_put(uiw);
}

TEST_F(ui_widget_test, element_click_over_the_whole_ui)
{
    // Three top-level elements on the fixture's quad, met in creation order.
    struct ui_element *a = element(UI_AF_BOTTOM | UI_AF_RIGHT, 10, 20, 100, 50);
    // Shares its box with b and is created first, so the search meets it first and has to pass
    // over it.
    struct ui_element *hidden = element(UI_AF_BOTTOM | UI_AF_LEFT, 300, 300, 100, 100);
    struct ui_element *b = element(UI_AF_BOTTOM | UI_AF_LEFT, 300, 300, 100, 100);
    // Shares its box with under and is met first. As it is visible, the search ends here with
    // false and under gets no click, whereas ui_widget_click returns true for an element without a
    // callback.
    struct ui_element *mute = element(UI_AF_BOTTOM | UI_AF_LEFT, 600, 300, 100, 100);
    struct ui_element *under = element(UI_AF_BOTTOM | UI_AF_LEFT, 600, 300, 100, 100);
    ASSERT_TRUE(a && hidden && b && mute && under);
    struct { struct ui_element *uie; uintptr_t id; } els[] = {
        { a, 0 }, { hidden, 1 }, { b, 2 }, { mute, 3 }, { under, 4 },
    };
    for (auto &e : els) {
        e.uie->priv = (void *)e.id;
        e.uie->on_click = record_click;
    }
    // Must come after the loop, which gives every element the callback.
    mute->on_click = NULL;
    ui_element_set_visibility(hidden, 0);
    tick(101.0);

    check_clicks({
                     { "relative to the laid-out corner", 1175, 25, true, "c0 (5,5)" },
                     { "a hidden element lets the click through", 310, 320, true, "c2 (10,20)" },
                     { "the first element met has no callback", 650, 350, false, "" },
                     { "nothing there", 5, 700, false, "" },
                 },
                 [&](struct uivec p) { return ui_element_click(ui, p); });
    // These elements have no parent and no widget that would drop them, so the test does it.
    for (auto &e : els)
        ref_put_last(e.uie);
}

// The steps share one widget, so each row starts from the focus the row before it left behind.
TEST_F(ui_widget_test, hover_moves_the_focus)
{
    struct ui_widget *uiw = row(3);
    ASSERT_NE(uiw, nullptr);
    tick(101.0);

    // Element i spans x 110 + 60 i .. 160 + 60 i at y 110 .. 130.
    struct {
        const char      *what;
        unsigned int    x;
        int             focus;
        const char      *calls;
    } steps[] = {
        { "onto element 1", 175, 1, "f1+" },
        { "onto element 2: gains before the old one loses", 235, 2, "f2+ f1-" },
        { "over the focused element", 240, 2, "" },
        { "over empty space", 20, -1, "f2-" },
        { "empty space without focus", 25, -1, "" },
    };
    for (auto &s : steps) {
        SCOPED_TRACE(s.what);
        ui_widget_hover(uiw, { s.x, 115 });
        EXPECT_EQ(uiw->focus, s.focus);
        EXPECT_EQ(calls_take(), s.calls);
    }
    ref_put(uiw);
}

// A sum past the end wraps by the element count: 3 + 3 = 6 gives 1 with five elements. A sum below
// zero gives the last index however far below it is: 1 - 3 = -2 gives 4, not 3. Here the old
// element loses focus before the new one gains it, the reverse of hovering.
TEST_F(ui_widget_test, relative_steps_wrap_around)
{
    struct {
        const char      *what;
        unsigned int    n;
        int             from, step, to;
        const char      *calls;
    } cases[] = {
        { "from none, next is the first", 5, -1, 1, 0, "f0+" },
        { "from none, previous is the last", 5, -1, -1, 4, "f4+" },
        { "past the last", 5, 4, 1, 0, "f4- f0+" },
        { "before the first", 5, 0, -1, 4, "f0- f4+" },
        { "back past the first lands on the last", 5, 1, -3, 4, "f1- f4+" },
        { "forward by three", 5, 3, 3, 1, "f3- f1+" },
        { "a step of 0 does nothing", 5, 2, 0, 2, "" },
        { "a long step leaves an index past the end", 3, 2, 5, 4, "f2-" },
        { "and the next step comes back", 3, 4, 1, 2, "f2+" },
        { "or back", 3, 4, -1, 0, "f0+" },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct ui_widget *uiw = row(c.n);
        ASSERT_NE(uiw, nullptr);
        // Set directly, so no callback runs and the log holds only what the step itself causes.
        uiw->focus = c.from;
        ui_widget_pick_rel(uiw, c.step);
        EXPECT_EQ(uiw->focus, c.to);
        EXPECT_EQ(calls_take(), c.calls);
        ref_put(uiw);
    }
}

// Input counts y from the top and the UI from the bottom, so y becomes 720 - y: 719 gives 1 and 0
// gives 720. At 721 the unsigned result wraps to 4294967295, a huge value that hit tests treat as
// outside.
TEST_F(ui_widget_test, pointer_positions_become_ui_points)
{
    struct {
        uint32_t        x, y;
        unsigned int    ux, uy;
    } cases[] = {
        { 0, 0, 0, 720 },
        { 1279, 719, 1279, 1 },
        { 5, 720, 5, 0 },
        { 5, 721, 5, 4294967295u },
    };
    for (auto &c : cases) {
        struct message m = input([&](struct message_input &mi) { mi.x = c.x; mi.y = c.y; });
        struct uivec p = uivec_from_input(ui, &m);
        EXPECT_EQ(p.x, c.ux);
        EXPECT_EQ(p.y, c.uy);
    }
}
