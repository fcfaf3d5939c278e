#include <gtest/gtest.h>

#include "input_test_harness.h"

#include "core/input-keyboard.h"
#include "core/input.h"
#include "core/vorn.h"

#include <GLFW/glfw3.h>

#include <cstddef>
#include <cstring>
#include <vector>

class key_event_test : public input_recorder_test {
protected:
    void TearDown() override
    {
        input_recorder_test::TearDown();
        key_map    = key_map_wasd;
        key_map_nr = key_map_wasd_nr;
    }

    void key(int code, unsigned int kind, const char *name = NULL)
    {
        key_event(&ctx, &keyboard_source, code, name, 0, kind);
    }
};

#define F(field) offsetof(struct message_input, field)

// What each key of the built-in table sends for a press, a repeat and a
// release: press-release keys 1, 1, 2; press keys 1, 0, 0.
static const struct {
    int     code;
    size_t  field;
    bool    press_release;
} wasd[] = {
    { 65,  F(left),         true },     // A
    { 68,  F(right),        true },     // D
    { 87,  F(up),           true },     // W
    { 83,  F(down),         true },     // S
    { 340, F(dash),         false },    // LEFT SHIFT
    { 265, F(arrow_up),     true },
    { 264, F(arrow_down),   true },
    { 263, F(arrow_left),   true },
    { 262, F(arrow_right),  true },
    { 48,  F(zoom),         true },     // 0
    { 81,  F(key_q),        false },    // Q
    { 69,  F(pad_y),        false },    // E
    { 80,  F(debug_camera), false },    // P
    { 290, F(fullscreen),   false },    // F1
    { 291, F(volume_down),  false },    // F2
    { 292, F(volume_up),    false },    // F3
    { 301, F(verbose),      false },    // F12
    { 257, F(enter),        false },    // ENTER
    { 258, F(tab),          false },    // TAB
    { 256, F(escape),       false },    // ESCAPE
};

TEST_F(key_event_test, table_keys_by_kind)
{
    for (auto &k : wasd) {
        const unsigned int kinds[] = { KEY_KIND_PRESS, KEY_KIND_REPEAT, KEY_KIND_RELEASE };
        const unsigned char want_pr[] = { 1, 1, 2 };
        const unsigned char want_p[]  = { 1, 0, 0 };

        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE(testing::Message() << "key " << k.code << " kind " << kinds[i]);
            got.clear();
            key(k.code, kinds[i]);

            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].source, &keyboard_source);

            // exactly the key's byte and the keyboard mark; nothing else
            struct message_input want = {};
            reinterpret_cast<unsigned char *>(&want)[k.field] =
                k.press_release ? want_pr[i] : want_p[i];
            want.from_key_map = 1;
            EXPECT_EQ(memcmp(&got[0].input, &want, sizeof(want)), 0);
        }
    }
}

TEST_F(key_event_test, other_keys_send_nothing)
{
    // every code GLFW knows that is not in the table, SPACE included: the
    // window's key handler deals with SPACE itself
    for (int code = GLFW_KEY_UNKNOWN; code <= GLFW_KEY_LAST; code++) {
        bool in_table = false;
        for (auto &k : wasd)
            in_table |= k.code == code;
        if (in_table)
            continue;
        key(code, KEY_KIND_PRESS);
    }
    EXPECT_TRUE(got.empty());
}

TEST_F(key_event_test, unknown_kind_still_sends)
{
    // a kind outside 1..3 converts to 0, but the key did act
    for (unsigned int kind : { 0u, 4u }) {
        got.clear();
        key(GLFW_KEY_A, kind);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].input.left, 0);
        EXPECT_EQ(got[0].input.from_key_map, 1);
    }
}

static unsigned int always_one(unsigned int) { return 1; }

TEST_F(key_event_test, lookup_by_name)
{
    // the built-in rows have no names: a name finds nothing, even with a
    // key code that is in the table
    key(GLFW_KEY_A, KEY_KIND_PRESS, "left");
    EXPECT_TRUE(got.empty());

    // a table with names: the first row of that name wins, the key code is
    // not looked at, rows without a name never match
    static const struct key_map named[] = {
        { .name = NULL,   .key = GLFW_KEY_B, .offset = F(tab),   .fn = always_one },
        { .name = "jump", .key = GLFW_KEY_C, .offset = F(space), .fn = always_one },
        { .name = "jump", .key = GLFW_KEY_D, .offset = F(dash),  .fn = always_one },
    };
    key_map    = named;
    key_map_nr = 3;

    key(GLFW_KEY_B, KEY_KIND_PRESS, "jump");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].input.space, 1);
    EXPECT_EQ(got[0].input.dash, 0);
    EXPECT_EQ(got[0].input.tab, 0);

    got.clear();
    key(GLFW_KEY_B, KEY_KIND_PRESS, "tab");
    EXPECT_TRUE(got.empty());

    // without a name the code finds the row, named or not
    key(GLFW_KEY_D, KEY_KIND_PRESS);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].input.dash, 1);
}

TEST_F(key_event_test, row_outside_key_fields_is_refused)
{
    // a table row aimed at the analog fields or past the record would
    // corrupt the message; it is skipped
    static const struct key_map bad[] = {
        { .name = NULL, .key = GLFW_KEY_B, .offset = F(delta_lx), .fn = always_one },
        { .name = NULL, .key = GLFW_KEY_C, .offset = -1, .fn = always_one },
        { .name = NULL, .key = GLFW_KEY_D, .offset = (int)sizeof(struct message_input) + 8, .fn = always_one },
        { .name = NULL, .key = GLFW_KEY_F, .offset = F(left), .fn = NULL },
    };
    key_map    = bad;
    key_map_nr = 4;
    for (int code : { GLFW_KEY_B, GLFW_KEY_C, GLFW_KEY_D, GLFW_KEY_F })
        key(code, KEY_KIND_PRESS);
    EXPECT_TRUE(got.empty());
}
