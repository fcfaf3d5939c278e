// The pocket: its rows of pictures and counters in the top-right corner,
// counters printed anew, showing and hiding, and what stays safe without
// its pictures or its font.
#include "ui_fixture.h"

#include "test_capture.h"

#include <vector>

namespace {

const char *kinds[] = { "apple.png", "mushroom thumb.png" };

class ui_pocket_test : public widget_fixture {
protected:
    void TearDown() override
    {
        if (win) {
            ui_pocket_done();
            ASSERT_FALSE(cerr_failed(librarian_init(NULL)));
        }
        widget_fixture::TearDown();
    }

    static void with_pictures()
    {
        ASSERT_FALSE(cerr_failed(librarian_init(VORN_SOURCE_DIR "/demo/fernmoor/")));
    }

    // The pocket's elements, the root last.
    std::vector<struct ui_element *> all()
    {
        std::vector<struct ui_element *> v;
        ui_element_for_each_child(
            pocket, [](struct ui_element *uie, void *data) {
                ((std::vector<struct ui_element *> *)data)->push_back(uie);
            },
            &v);
        return v;
    }

    // What a counter shows: ui_printf names the text's model after it.
    static const char *text_of(int kind)
    {
        return pocket_text[kind] ? txmodel_name(pocket_text[kind]->entity->txmodel) : "";
    }

    bool all_hidden()
    {
        for (auto *uie : all())
            if (!uie->force_hidden || uie->entity->visible)
                return false;
        return true;
    }

    bool all_shown()
    {
        for (auto *uie : all())
            if (uie->force_hidden)
                return false;
        return true;
    }
};

} // namespace

TEST_F(ui_pocket_test, rows_of_pictures_and_counters)
{
    with_pictures();
    struct ui_element *root = ui_pocket_new(ui, kinds, 2);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(pocket, root);
    ASSERT_NE(pocket_text, nullptr);
    ASSERT_NE(pocket_text[0], nullptr);
    ASSERT_NE(pocket_text[1], nullptr);
    EXPECT_TRUE(all_hidden());

    show_apple_in_pocket();
    EXPECT_TRUE(all_shown());
    tick(100.0);

    // Top-right, 10 pixels in from both edges; one 100-pixel row per kind.
    EXPECT_FLOAT_EQ(root->actual_x, 1280 - 10 - 200);
    EXPECT_FLOAT_EQ(root->actual_y, 720 - 10 - 200);
    EXPECT_FLOAT_EQ(root->actual_h, 200);
    struct ui_element *c;
    std::vector<struct ui_element *> rows;
    list_for_each_entry(c, &root->children, entry)
        rows.push_back(c);
    ASSERT_EQ(rows.size(), 4u);
    for (unsigned int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        struct ui_element *pic = rows[2 * i], *box = rows[2 * i + 1];
        EXPECT_STREQ(txmodel_name(pic->entity->txmodel), "ui_pocket_element");
        EXPECT_FLOAT_EQ(pic->actual_x, 1070);
        EXPECT_FLOAT_EQ(pic->actual_y, 610 - 100 * (float)i);
        EXPECT_FLOAT_EQ(pic->actual_w, 100);
        EXPECT_FLOAT_EQ(pic->actual_h, 100);
        EXPECT_FLOAT_EQ(box->actual_x, 1170);
        EXPECT_EQ(pocket_text[i]->parent, box);
    }

    // The pictures are drawn upright: the apple's red body, the mushroom's blue cap.
    std::vector<unsigned char> px = draw_ui(1280, 720);
    auto at = [&](unsigned int x, unsigned int y) { return &px[((size_t)(719 - y) * 1280 + x) * 4]; };
    const unsigned char *apple = at(1070 + 50, 610 + 35);
    EXPECT_GT(apple[0], 120);
    EXPECT_LT(apple[2], 80);
    const unsigned char *cap = at(1070 + 50, 510 + 70);
    EXPECT_GT(cap[2], cap[0] + 40);

    show_empty_pocket();
    EXPECT_TRUE(all_hidden());
}

TEST_F(ui_pocket_test, every_counter_is_printed_anew)
{
    with_pictures();
    ASSERT_NE(ui_pocket_new(ui, kinds, 2), nullptr);
    show_apple_in_pocket();

    EXPECT_STREQ(text_of(0), "ui_text: 'apple.png'");
    EXPECT_STREQ(text_of(1), "ui_text: 'mushroom thumb.png'");

    struct {
        const char  *what;
        void        (*set)(struct ui *, int, int);
        int         kind, value;
        const char  *text0, *text1;
    } cases[] = {
        { "count of apples", pocket_count_set, 0, 3, "ui_text: 'x 3/0'", "ui_text: 'x 0/0'" },
        { "total of mushrooms", pocket_total_set, 1, 12, "ui_text: 'x 3/0'", "ui_text: 'x 0/12'" },
        { "a negative count", pocket_count_set, 1, -1, "ui_text: 'x 3/0'", "ui_text: 'x -1/12'" },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct ui_element *box0 = pocket_text[0]->parent, *box1 = pocket_text[1]->parent;
        size_t elements = ref_class_ui_element.nr_active;
        c.set(ui, c.kind, c.value);
        // Both counters are printed anew in the same boxes; none piles up.
        EXPECT_STREQ(text_of(0), c.text0);
        EXPECT_STREQ(text_of(1), c.text1);
        EXPECT_EQ(pocket_text[0]->parent, box0);
        EXPECT_EQ(pocket_text[1]->parent, box1);
        EXPECT_EQ(ref_class_ui_element.nr_active, elements);
        EXPECT_FALSE(pocket_text[0]->force_hidden);
    }

    // "x -1/12" is wider than "x 3/0": the text box follows its text.
    EXPECT_GT(pocket_text[1]->width, pocket_text[0]->width);

    // A counter printed while the pocket is hidden stays hidden with it.
    show_empty_pocket();
    pocket_count_set(ui, 0, 4);
    EXPECT_TRUE(all_hidden());
    show_apple_in_pocket();
    EXPECT_TRUE(all_shown());
}

TEST_F(ui_pocket_test, unknown_kinds_are_refused)
{
    with_pictures();
    ASSERT_NE(ui_pocket_new(ui, kinds, 2), nullptr);
    for (int kind : { -1, 2, 1 << 30 }) {
        SCOPED_TRACE(kind);
        std::string err = capture_stderr([&] {
            pocket_count_set(ui, kind, 5);
            pocket_total_set(ui, kind, 5);
        });
        EXPECT_EQ(occurrences(err, "pocket has no kind"), 2u) << err;
        EXPECT_STREQ(text_of(0), "ui_text: 'apple.png'");
    }
}

TEST_F(ui_pocket_test, without_pictures_or_font)
{
    // No pictures on disk: the pocket has no rows, and every call is safe.
    size_t elements = ref_class_ui_element.nr_active;
    struct ui_element *root = ui_pocket_new(ui, kinds, 2);
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(list_empty(&root->children));
    EXPECT_EQ(pocket_text[0], nullptr);
    EXPECT_EQ(pocket_text[1], nullptr);
    EXPECT_FLOAT_EQ(root->height, 200);
    pocket_count_set(ui, 0, 1);
    pocket_total_set(ui, 1, 2);
    pocket_update(ui);
    show_apple_in_pocket();
    show_empty_pocket();
    ui_pocket_done();
    EXPECT_EQ(pocket, nullptr);
    EXPECT_EQ(ref_class_ui_element.nr_active, elements);

    // No font: no pocket, nothing allocated; every call is still safe.
    with_pictures();
    ctx.font = NULL;
    EXPECT_EQ(ui_pocket_new(ui, kinds, 2), nullptr);
    EXPECT_EQ(pocket, nullptr);
    EXPECT_EQ(pocket_text, nullptr);
    std::string err = capture_stderr([&] {
        pocket_count_set(ui, 0, 1);
        pocket_total_set(ui, 0, 1);
    });
    pocket_update(ui);
    show_apple_in_pocket();
    show_empty_pocket();
    EXPECT_EQ(ref_class_ui_element.nr_active, elements);

    // A font that goes away later: the counters keep their old texts.
    ctx.font = fonts;
    ASSERT_NE(ui_pocket_new(ui, kinds, 2), nullptr);
    ctx.font = NULL;
    pocket_count_set(ui, 0, 7);
    EXPECT_STREQ(text_of(0), "ui_text: 'apple.png'");
    ctx.font = fonts;
    pocket_update(ui);
    EXPECT_STREQ(text_of(0), "ui_text: 'x 7/0'");

    EXPECT_EQ(ui_pocket_new(ui, NULL, 2), nullptr);
    EXPECT_EQ(ui_pocket_new(ui, kinds, -1), nullptr);
}
