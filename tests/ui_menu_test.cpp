// The menu: its column of buttons, navigation by keys, pad, stick, scroll
// and pointer, activation of leaves and submenus, going back, the owner's
// notifications and the pause state around it all.
#include "ui_fixture.h"

#include <functional>
#include <string>
#include <vector>

namespace {

// The menu the owner was last told of, and the widgets alive at that moment.
struct ui_widget *owned;
// Read inside owner_told, because the order matters: once input_event has returned, the count can
// no longer tell whether the old menu was released before or after the owner heard of the change.
unsigned long alive_when_told;

// Logs "+play" when a button gains the focus and "-play" when it loses it, in the order the menu
// reports them. It relies on a button's priv pointing at its ui_menu_item; a button made without
// one would crash here.
void record_focus(struct ui_element *uie, bool focused)
{
    auto *item = (const struct ui_menu_item *)uie->priv;
    calls.push_back(std::string(focused ? "+" : "-") + item->label);
}

void record_action(struct ui *ui, const struct ui_menu_item *item)
{
    (void)ui;
    calls.push_back(std::string("run ") + item->label);
}

// A null menu means that the menu has closed. Creating a menu with ui_menu_new leaves no entry in
// calls; the tests see "menu" when a submenu takes over and "closed" at the end.
void owner_told(struct ui *ui, struct ui_widget *menu)
{
    (void)ui;
    owned = menu;
    alive_when_told = ref_class_ui_widget.nr_active;
    calls.push_back(menu ? "menu" : "closed");
}

class ui_menu_test : public widget_fixture {
protected:
    struct ui_widget_builder uwb = {};   // the template's values with recording callbacks

    // A tree: three leaves and a terminator under the root; "more" also
    // has children, which open a submenu styled by sub_uwb.
    struct ui_widget_builder sub_uwb = {};
    // The zeroed entry ends the array. Both leaves have an action and no children, so activating
    // one runs record_action and leaves the submenu open.
    struct ui_menu_item sub[3] = {
        { "deeper", NULL, record_action, NULL, 0 },
        { "deepest", NULL, record_action, NULL, 0 },
        {},
    };
    struct ui_menu_item top[5] = {
        { "play", NULL, record_action, NULL, 0 },
        { "settings and more", &sub_uwb, record_action, sub, 0 },
        { "quit", NULL, record_action, NULL, 0 },
        {},
        { "after the end", NULL, record_action, NULL, 0 },
    };
    // Stores the addresses of uwb and top, members of the same fixture object, so SetUp can fill
    // uwb afterwards and a test can still edit top before it creates the menu.
    struct ui_menu_item root = { "root", &uwb, NULL, top, 0 };

    void SetUp() override
    {
        widget_fixture::SetUp();
        // The callbacks are free functions and record into variables outside the fixture object,
        // so entries left by an earlier test would otherwise show up in this one.
        calls.clear();
        owned = NULL;
        uwb.root_affinity = UI_AF_TOP | UI_AF_BOTTOM | UI_AF_RIGHT | UI_AF_HFRAC;
        uwb.root_x_off    = 10;
        uwb.root_y_off    = 10;
        uwb.root_width    = 500;
        // With UI_AF_HFRAC this is a fraction of the screen height, not pixels. The menu is
        // expected to replace it by the height its buttons need and to drop the flag.
        uwb.root_height   = 0.8f;
        uwb.el_affinity   = UI_AF_TOP | UI_AF_RIGHT;
        uwb.el_x_off      = 10;
        uwb.el_y_off      = 10;
        uwb.el_width      = 300;
        uwb.el_height     = 100;
        uwb.el_margin     = 4;
        uwb.el_color[0]   = 0.52f;
        uwb.el_color[1]   = 0.12f;
        uwb.el_color[2]   = 0.12f;
        uwb.el_color[3]   = 1.0f;
        uwb.text_color[0] = uwb.text_color[1] = uwb.text_color[2] = uwb.text_color[3] = 0.9f;
        uwb.on_focus      = record_focus;
        uwb.on_create     = owner_told;
        // Must stay after the last assignment to uwb. A copy taken earlier would lack the
        // callbacks, and a submenu would then neither log focus changes nor report that it closed.
        sub_uwb = uwb;
    }

    // Takes the message by value so that callers can pass a temporary, then hands on the address
    // of the copy. The call may release the menu, so after going back or opening a submenu the
    // caller must not touch that pointer again.
    bool send(struct ui_widget *menu, struct message m)
    {
        return menu->input_event(ui, menu, &m);
    }
};

} // namespace

// Expected positions are worked out from the measured size of the first button rather than from
// fixed numbers, so the test does not depend on how large the font renders a label.
TEST_F(ui_menu_test, buttons_stand_in_a_column_of_one_size)
{
    struct ui_widget *menu = ui_menu_new(ui, &root);
    ASSERT_NE(menu, nullptr);
    // The terminator ends the array: the entry after it never shows.
    ASSERT_EQ(menu->nr_uies, 3u);
    EXPECT_EQ(menu->focus, -1);
    EXPECT_EQ(menu->input_event, ui_menu_input);
    // The actual_* fields checked below are filled in by the layout, which runs in an update;
    // before the first one they hold no usable position.
    tick(100.5);

    // Every button as large as the longest label with its margins.
    auto text_of = [](struct ui_element *b) {
        return list_first_entry(&b->children, struct ui_element, entry);
    };
    // Button 0 carries the short label "play", yet it must be as wide as the text of button 1,
    // "settings and more", while its own text stays narrower.
    float w = menu->uies[0]->width, h = menu->uies[0]->height;
    EXPECT_FLOAT_EQ(text_of(menu->uies[1])->width, w);
    EXPECT_LT(text_of(menu->uies[0])->width, w);
    EXPECT_GT(h, 20.0f);
    struct ui_element *rt = menu->root;
    for (unsigned int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        struct ui_element *b = menu->uies[i];
        EXPECT_EQ(b->priv, &top[i]);
        EXPECT_FLOAT_EQ(b->width, w);
        EXPECT_FLOAT_EQ(b->height, h);
        // For a button height of 30 the offsets are 10, 44 and 78: the element offset of 10, then
        // one height plus the margin of 4 for each row.
        EXPECT_FLOAT_EQ(b->y_off, 10.0f + (float)i * (h + 4.0f));
        // 10 pixels in from the root's right edge, rows down from its top.
        EXPECT_FLOAT_EQ(b->actual_x + b->actual_w, rt->actual_x + rt->actual_w - 10.0f);
        // y_off counts down from the root's top while actual_y counts up from the bottom of the
        // screen, so it is the top edges that are compared.
        EXPECT_FLOAT_EQ(b->actual_y + b->actual_h, rt->actual_y + rt->actual_h - b->y_off);
    }

    // The root keeps its width, takes the buttons' pixel height, sits 10
    // pixels from the right edge of the screen and is centred vertically.
    EXPECT_FLOAT_EQ(rt->width, 500.0f);
    // For a button height of 30 this is 10 + 2 * 34 + 30 = 108: the root ends at the lower edge of
    // the last button, with no margin below it.
    EXPECT_FLOAT_EQ(rt->height, 10.0f + 2.0f * (h + 4.0f) + h);
    // The height is in pixels by now. Were the flag still set, the next layout would read it as a
    // multiple of the screen height.
    EXPECT_EQ(rt->affinity & UI_AF_HFRAC, 0ul);
    EXPECT_FLOAT_EQ(rt->actual_x + rt->actual_w, 1270.0f);
    EXPECT_FLOAT_EQ(rt->actual_y, (720.0f - rt->actual_h) / 2.0f);

    // The buttons show the element colour; the rest of the root nothing.
    std::vector<unsigned char> px = draw_ui(1280, 720);
    // Layout coordinates count up from the bottom while the picture's rows count down from the
    // top, so y = 0 is row 719. Each pixel takes four bytes.
    auto at = [&](float x, float y) {
        return &px[((size_t)(720 - 1 - (int)y) * 1280 + (size_t)x) * 4];
    };
    for (unsigned int i = 0; i < 3; i++) {
        const unsigned char *p = at(menu->uies[i]->actual_x + 2, menu->uies[i]->actual_y + 2);
        // 0.52 * 255 is 132.6 and 0.12 * 255 is 30.6, hence 133 and 31; the tolerance of 2 absorbs
        // rounding. The sample lies two pixels inside the corner, within the margin of 4 around
        // the label.
        EXPECT_NEAR(p[0], 133, 2) << i;
        EXPECT_NEAR(p[1], 31, 2) << i;
    }
    const unsigned char *gap = at(rt->actual_x + 2, rt->actual_y + 2);
    EXPECT_EQ(gap[0], 0);
    ref_put(menu);
}

TEST_F(ui_menu_test, children_arrays_end_where_they_should)
{
    struct ui_menu_item none[1] = {};
    struct ui_menu_item two[4] = {
        { "a", NULL, record_action, NULL, 0 },
        { "b", NULL, record_action, NULL, 0 },
        {},
        { "c", NULL, record_action, NULL, 0 },
    };
    // Three valid entries and no terminator: the stated length ends it.
    struct ui_menu_item unended[3] = {
        { "x", NULL, record_action, NULL, 0 },
        { "y", NULL, record_action, NULL, 0 },
        { "z", NULL, record_action, NULL, 0 },
    };
    // A length of 0 means that only the terminator ends the array. Otherwise whichever comes first
    // ends it: "two" with length 1 gives one button, and "unended" must not be read past its third
    // entry.
    struct {
        const char      *what;
        ui_menu_item    *children;
        unsigned int    nr;
        unsigned int    buttons;
    } cases[] = {
        { "terminator first", none, 0, 0 },
        { "terminator third", two, 0, 2 },
        { "a length shorter than the terminator", two, 1, 1 },
        { "no terminator within the length", unended, 3, 3 },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct ui_menu_item items = { "root", NULL, NULL, c.children, c.nr };
        struct ui_widget *menu = ui_menu_new(ui, &items);
        if (!c.buttons) {
            EXPECT_EQ(menu, nullptr);
            continue;
        }
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(menu->nr_uies, c.buttons);
        ref_put(menu);
    }
    // Covers the failed creation as well as the three menus put above: none of them may leave a
    // widget behind.
    EXPECT_EQ(ref_class_ui_widget.nr_active, 0ul);
}

// The steps share one menu and build on each other: each starts from the focus the one before it
// left, so inserting or reordering steps changes the expectations that follow.
TEST_F(ui_menu_test, navigation)
{
    struct ui_widget *menu = ui_menu_new(ui, &root);
    ASSERT_NE(menu, nullptr);
    tick(100.5);
    struct ui_element *b1 = menu->uies[1];
    unsigned int px1 = (unsigned int)(b1->actual_x + 5);
    // Pointer y counts from the top of the window and actual_y from the bottom, hence the
    // subtraction. The 5 pixels put the pointer inside the button, off its edges.
    unsigned int py1 = 720 - (unsigned int)(b1->actual_y + 5);

    struct step {
        const char                              *what;
        std::function<void(message_input &)>    fill;
        int                                     focus;
        // Keys and stick report the loss before the gain, "-play +quit", while the pointer step
        // expects the gain first, "+settings and more -play". The strings pin that order down.
        const char                              *calls;
    } steps[] = {
        { "down from no focus: the first", [](message_input &mi) { mi.down = 1; }, 0, "+play" },
        { "arrow down", [](message_input &mi) { mi.arrow_down = 1; }, 1,
          "-play +settings and more" },
        { "a key release moves nothing", [](message_input &mi) { mi.down = 2; }, 1, "" },
        { "up and down together: up", [](message_input &mi) { mi.up = 1; mi.down = 1; }, 0,
          "-settings and more +play" },
        { "up past the first: the last", [](message_input &mi) { mi.arrow_up = 1; }, 2,
          "-play +quit" },
        { "down past the last: the first", [](message_input &mi) { mi.down = 1; }, 0,
          "-quit +play" },
        { "stick -2", [](message_input &mi) { mi.delta_ly = -2.0f; }, 0, "" },
        { "stick -2", [](message_input &mi) { mi.delta_ly = -2.0f; }, 0, "" },
        { "stick -2", [](message_input &mi) { mi.delta_ly = -2.0f; }, 0, "" },
        { "stick -2", [](message_input &mi) { mi.delta_ly = -2.0f; }, 0, "" },
        { "fifth -2 reaches -10: up", [](message_input &mi) { mi.delta_ly = -2.0f; }, 2,
          "-play +quit" },
        { "scroll 10 down at once", [](message_input &mi) { mi.delta_ly = 10.0f; }, 0,
          "-quit +play" },
        { "pointer over the second button",
          [&](message_input &mi) { mi.pointer_move = 1; mi.x = px1; mi.y = py1; }, 1,
          "+settings and more -play" },
        { "pointer off the buttons",
          [](message_input &mi) { mi.pointer_move = 1; mi.x = 5; mi.y = 5; }, -1,
          "-settings and more" },
    };
    for (auto &s : steps) {
        SCOPED_TRACE(s.what);
        // The menu reports the message as handled even when nothing moves, as for the key release
        // and the first four stick steps.
        EXPECT_TRUE(send(menu, input(s.fill)));
        EXPECT_EQ(menu->focus, s.focus);
        EXPECT_EQ(calls_take(), s.calls);
    }
    // Stick movement adds up here: four steps of -2 make -8 and move nothing, the fifth makes -10
    // and moves the focus. The sum must start again from 0 after a move.
    EXPECT_EQ(ui->nav_y, 0.0f);
    ref_put(menu);
}

TEST_F(ui_menu_test, activation_of_leaves)
{
    struct ui_widget *menu = ui_menu_new(ui, &root);
    ASSERT_NE(menu, nullptr);
    tick(100.5);

    struct step {
        const char                              *what;
        int                                     focus;
        std::function<void(message_input &)>    fill;
        const char                              *calls;
    } steps[] = {
        { "enter with nothing focused", -1, [](message_input &mi) { mi.enter = 1; }, "" },
        { "enter", 0, [](message_input &mi) { mi.enter = 1; }, "run play" },
        { "enter counts when released too", 2, [](message_input &mi) { mi.enter = 2; },
          "run quit" },
        { "right", 0, [](message_input &mi) { mi.right = 1; }, "run play" },
        { "arrow right", 2, [](message_input &mi) { mi.arrow_right = 1; }, "run quit" },
        { "right released", 0, [](message_input &mi) { mi.right = 2; }, "" },
        { "stick at 0.99", 0, [](message_input &mi) { mi.delta_lx = 0.99f; }, "run play" },
        { "stick at 0.98", 0, [](message_input &mi) { mi.delta_lx = 0.98f; }, "" },
    };
    for (auto &s : steps) {
        SCOPED_TRACE(s.what);
        // Written directly, so no focus callback runs and calls holds only what the activation
        // adds. With -1 there is no item to activate and the message has no effect.
        menu->focus = s.focus;
        EXPECT_TRUE(send(menu, input(s.fill)));
        EXPECT_EQ(calls_take(), s.calls);
        // A leaf's action leaves the menu open.
        EXPECT_EQ(ref_class_ui_widget.nr_active, 1ul);
    }
    ref_put(menu);
}

// The menu has to remember the pause state from before it opened. In the first case that is
// "running": the owner then pauses, and going back must resume. In the third it is "paused" and
// must stay so.
TEST_F(ui_menu_test, going_back_closes_and_restores_the_pause_state)
{
    struct {
        const char                              *what;
        std::function<void(message_input &)>    fill;
        bool                                    paused_before, owner_pauses;
    } cases[] = {
        { "left; the owner paused for the menu", [](message_input &mi) { mi.left = 1; }, false,
          true },
        { "arrow left; nobody paused", [](message_input &mi) { mi.arrow_left = 1; }, false,
          false },
        { "stick at -0.99; paused before it opened",
          [](message_input &mi) { mi.delta_lx = -0.99f; }, true, false },
        { "back", [](message_input &mi) { mi.back = 1; }, false, true },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // ui_modality_send flips the pause state instead of setting it, so it is sent only where a
        // change is wanted; a second one would undo the first.
        if (c.paused_before)
            ui_modality_send(ui);
        ASSERT_EQ(paused(), c.paused_before);

        struct ui_widget *menu = ui_menu_new(ui, &root);
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(paused(), c.paused_before);
        if (c.owner_pauses)
            ui_modality_send(ui);

        // Going back releases the menu, so the pointer is dead after this line and no ref_put
        // follows, unlike in the tests that leave the menu open.
        EXPECT_TRUE(send(menu, input(c.fill)));
        // The owner hears of it once the menu is gone.
        EXPECT_EQ(calls_take(), "closed");
        EXPECT_EQ(alive_when_told, 0ul);
        EXPECT_EQ(paused(), c.paused_before);
        EXPECT_EQ(ref_class_ui_widget.nr_active, 0ul);

        // The case that was paused beforehand ends paused. Flipping it back lets the next case
        // start from a running state, which the assertion at the top of the loop expects.
        if (paused())
            ui_modality_send(ui);
    }
}

TEST_F(ui_menu_test, a_submenu_replaces_the_menu)
{
    struct ui_widget *menu = ui_menu_new(ui, &root);
    ASSERT_NE(menu, nullptr);
    // Only its address is used, as a value that the submenu's priv can be compared with; its
    // content is never read.
    int token;
    menu->priv = &token;
    ui_modality_send(ui);
    tick(100.5);

    // The item has an action too: its children win.
    menu->focus = 1;
    EXPECT_TRUE(send(menu, input([](message_input &mi) { mi.enter = 1; })));
    // No "run settings and more" appears, so the item's action was not called. From here on the
    // old menu is gone and only the pointer kept by owner_told is valid.
    EXPECT_EQ(calls_take(), "menu");
    ASSERT_NE(owned, nullptr);
    // The old menu was gone before the new one was told of.
    EXPECT_EQ(alive_when_told, 1ul);
    struct ui_widget *submenu = owned;
    EXPECT_EQ(submenu->priv, &token);
    EXPECT_EQ(submenu->nr_uies, 2u);
    EXPECT_EQ(submenu->focus, -1);
    EXPECT_EQ(submenu->uies[0]->priv, &sub[0]);
    // Replacing the menu must not resume in between. The submenu also has to take over the state
    // saved by the first menu: had it saved the current one, going back below would leave
    // everything paused.
    EXPECT_TRUE(paused());

    // A leaf of the submenu runs; going back closes the whole menu and
    // unpauses as when the menu first opened.
    tick(101.0);
    submenu->focus = 1;
    EXPECT_TRUE(send(submenu, input([](message_input &mi) { mi.enter = 1; })));
    EXPECT_EQ(calls_take(), "run deepest");
    EXPECT_TRUE(send(submenu, input([](message_input &mi) { mi.back = 1; })));
    EXPECT_EQ(calls_take(), "closed");
    EXPECT_FALSE(paused());
    EXPECT_EQ(ref_class_ui_widget.nr_active, 0ul);
}

TEST_F(ui_menu_test, a_failed_submenu_closes_the_menu)
{
    struct ui_menu_item empty[1] = {};
    // The children pointer is set, so the item counts as a submenu, but its first entry is the
    // terminator and no menu can be made from it. The old menu is not kept open in that case.
    top[1].children = empty;
    struct ui_widget *menu = ui_menu_new(ui, &root);
    ASSERT_NE(menu, nullptr);
    ui_modality_send(ui);
    tick(100.5);

    menu->focus = 1;
    EXPECT_TRUE(send(menu, input([](message_input &mi) { mi.enter = 1; })));
    EXPECT_EQ(calls_take(), "closed");
    EXPECT_EQ(owned, nullptr);
    EXPECT_EQ(alive_when_told, 0ul);
    EXPECT_FALSE(paused());
}

TEST_F(ui_menu_test, a_stored_focus_shows_at_the_first_update)
{
    struct ui_widget *menu = ui_menu_new(ui, &root);
    ASSERT_NE(menu, nullptr);
    menu->focus = 1;
    // Storing a focus notifies nobody. The first update reports it once, and the update at 101.0
    // must not repeat it.
    EXPECT_EQ(calls_take(), "");
    tick(100.5);
    EXPECT_EQ(calls_take(), "+settings and more");
    EXPECT_EQ(menu->focus, 1);
    tick(101.0);
    EXPECT_EQ(calls_take(), "");

    // Without a stored focus the first update shows nothing.
    struct ui_widget *other = ui_menu_new(ui, &root);
    ASSERT_NE(other, nullptr);
    tick(101.5);
    EXPECT_EQ(calls_take(), "");
    ref_put(other);
    ref_put(menu);
}

TEST_F(ui_menu_test, the_template_when_no_builder_is_given)
{
    struct ui_menu_item plain_root = { "root", NULL, NULL, top, 0 };
    struct ui_widget *a = ui_menu_new(ui, &plain_root);
    ASSERT_NE(a, nullptr);
    // Without a builder there are no callbacks, so such a menu reports neither focus changes nor
    // its end to an owner.
    EXPECT_EQ(a->on_create, nullptr);
    EXPECT_EQ(a->uies[0]->on_focus, nullptr);
    EXPECT_EQ(a->root->affinity, (unsigned long)(UI_AF_TOP | UI_AF_BOTTOM | UI_AF_RIGHT));
    EXPECT_FLOAT_EQ(a->root->x_off, 10.0f);
    EXPECT_FLOAT_EQ(a->uies[0]->entity->color[0], 0.52f);

    // A caller's font is ignored: the labels come out the same size.
    struct font *tiny = ref_new(font, .ctx = fonts, .name = "ProggyTiny.ttf", .size = 16);
    ASSERT_NE(tiny, nullptr);
    // Everything else the labels' size depends on matches the default, so if this font counted,
    // the buttons would come out in another size than those of the first menu.
    uwb.font = tiny;
    struct ui_widget *b = ui_menu_new(ui, &root);
    ASSERT_NE(b, nullptr);
    EXPECT_FLOAT_EQ(b->uies[0]->width, a->uies[0]->width);
    EXPECT_FLOAT_EQ(b->uies[0]->height, a->uies[0]->height);
    font_put(tiny);
    ref_put(b);
    ref_put(a);
}

TEST_F(ui_menu_test, nothing_is_made_when_it_cannot_be_shown)
{
    // Taken as a baseline because the fixture may hold elements and fonts of its own; the loop
    // then only asks that a failed creation adds none.
    size_t elements = ref_class_ui_element.nr_active;
    size_t fonts_before = ref_class_font.nr_active;
    struct ui_menu_item leaf = { "leaf", NULL, record_action, NULL, 0 };

    struct {
        const char                  *what;
        const struct ui_menu_item   *items;
        bool                        fonts, quad;
    } cases[] = {
        { "no items", NULL, true, true },
        { "an item without children", &leaf, true, true },
        { "no font context", &root, false, true },
        { "the UI is not running", &root, true, false },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both conditions are set anew for each case, which also restores what the previous one
        // took away, so the last two cases each fail for a single reason.
        ctx.font = c.fonts ? fonts : NULL;
        ui_quadtx_set(c.quad ? plain : NULL);
        EXPECT_EQ(ui_menu_new(ui, c.items), nullptr);
        EXPECT_EQ(ref_class_ui_widget.nr_active, 0ul);
        EXPECT_EQ(ref_class_ui_element.nr_active, elements);
        EXPECT_EQ(ref_class_font.nr_active, fonts_before);
        EXPECT_FALSE(paused());
    }
    EXPECT_EQ(calls_take(), "");
}
