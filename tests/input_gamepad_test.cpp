#include <gtest/gtest.h>

#include "input_test_harness.h"

#include "core/input-gamepad.h"
#include "core/input-joystick.h"
#include "core/librarian.h"
#include "core/vorn.h"

#include <GLFW/glfw3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Synthetic gamepads standing in for GLFW's joysticks.
struct fake_pad {
    bool                connected;  // present with a gamepad mapping
    bool                state_ok;   // glfwGetGamepadState succeeds
    const char          *name;
    GLFWgamepadstate    st;
};

static fake_pad pads[GLFW_JOYSTICK_LAST + 1];
static std::vector<std::string> mappings;
static bool mappings_answer = true;

static int fake_is_gamepad(int jid) { return pads[jid].connected; }
static const char *fake_name(int jid) { return pads[jid].connected ? pads[jid].name : NULL; }
static int fake_update_mappings(const char *text)
{
    mappings.push_back(text);
    return mappings_answer;
}
static int fake_state(int jid, struct GLFWgamepadstate *st)
{
    if (!pads[jid].connected || !pads[jid].state_ok)
        return GLFW_FALSE;
    *st = pads[jid].st;
    return GLFW_TRUE;
}

class gamepad_test : public input_recorder_test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(cerr_failed(messagebus_init(&ctx)));
        memset(pads, 0, sizeof(pads));
        mappings.clear();
        mappings_answer = true;
        static const struct gamepad_backend fake = {
            .is_gamepad      = fake_is_gamepad,
            .get_state       = fake_state,
            .get_name        = fake_name,
            .update_mappings = fake_update_mappings,
        };
        gamepad_set_backend(&fake);
        record_input();
    }
    void TearDown() override
    {
        // unplug everything and let owed releases go out
        memset(pads, 0, sizeof(pads));
        gamepad_input_poll();
        joysticks_poll(&ctx);
        gamepad_set_backend(NULL);
        messagebus_done(&ctx);
    }

    // A gamepad at rest as GLFW reports it: sticks centred, triggers at -1.
    fake_pad &plug(int jid, const char *name = "Test Pad")
    {
        fake_pad &p = pads[jid];
        p = {};
        p.connected = true;
        p.state_ok = true;
        p.name = name;
        p.st.axes[GLFW_GAMEPAD_AXIS_LEFT_TRIGGER] = -1.0f;
        p.st.axes[GLFW_GAMEPAD_AXIS_RIGHT_TRIGGER] = -1.0f;
        return p;
    }

    // The frame's last step: the backend fills the slots, then the poll.
    void frame()
    {
        got.clear();
        gamepad_input_poll();
        joysticks_poll(&ctx);
    }

    const struct message_input &one()
    {
        EXPECT_EQ(got.size(), 1u);
        static struct message_input none = {};
        return got.empty() ? none : got[0].input;
    }
};

TEST_F(gamepad_test, nothing_connected)
{
    frame();
    EXPECT_TRUE(got.empty());
    for (int jid = 0; jid < NR_JOYSTICKS; jid++)
        EXPECT_FALSE(joystick_present(jid));
}

TEST_F(gamepad_test, slot_is_joystick_id)
{
    plug(3, "Pad Three");
    plug(15, "Pad Fifteen");
    frame();
    EXPECT_TRUE(got.empty());
    for (int jid = 0; jid < NR_JOYSTICKS; jid++)
        EXPECT_EQ(joystick_present(jid), jid == 3 || jid == 15) << jid;
    EXPECT_STREQ(joystick_get(3)->name, "Pad Three");
    EXPECT_STREQ(joystick_get(15)->name, "Pad Fifteen");

    // shape of what the slot received: six axes, 19 buttons, no motion
    const struct joystick *j = joystick_get(3);
    EXPECT_EQ(j->nr_axes, 6);
    EXPECT_EQ(j->nr_buttons, 19);
    EXPECT_FALSE(j->has_motion);

    pads[15].st.buttons[GLFW_GAMEPAD_BUTTON_A] = GLFW_PRESS;
    frame();
    EXPECT_EQ(one().pad_a, 1);
    EXPECT_STREQ(got[0].source->name, "Pad Fifteen");
}

TEST_F(gamepad_test, triggers_rest_at_zero)
{
    // GLFW's triggers rest at -1: resting or not, no message carries a
    // negative trigger (which would stop a running character)
    fake_pad &p = plug(0);
    for (int i = 0; i < 3; i++) {
        frame();
        EXPECT_TRUE(got.empty());
    }
    const struct joystick *j = joystick_get(0);
    EXPECT_EQ(j->axes_rest[4], 0.0);
    EXPECT_EQ(j->axes_rest[5], 0.0);

    struct { float raw, trigger; unsigned char pulled; } steps[] = {
        { 1.0f,  1.0f,  1 },   // fully pulled: 1, not 2
        { 0.2f,  0.6f,  1 },   // still beyond half: held
        { 0.0f,  0.5f,  0 },   // half: the button is up again
        { -0.5f, 0.25f, 0 },
    };
    for (auto &s : steps) {
        SCOPED_TRACE(s.raw);
        p.st.axes[GLFW_GAMEPAD_AXIS_RIGHT_TRIGGER] = s.raw;
        p.st.axes[GLFW_GAMEPAD_AXIS_LEFT_TRIGGER] = s.raw;
        frame();
        const struct message_input &mi = one();
        EXPECT_FLOAT_EQ(mi.trigger_r, s.trigger);
        EXPECT_FLOAT_EQ(mi.trigger_l, s.trigger);
        EXPECT_EQ(mi.pad_rt, s.pulled);
        EXPECT_EQ(mi.pad_lt, s.pulled);
        EXPECT_EQ(joystick_get(0)->buttons[16], s.pulled);
    }

    p.st.axes[GLFW_GAMEPAD_AXIS_RIGHT_TRIGGER] = -1.0f;
    p.st.axes[GLFW_GAMEPAD_AXIS_LEFT_TRIGGER] = -1.0f;
    frame();
    EXPECT_TRUE(got.empty());
}

TEST_F(gamepad_test, missing_trigger_is_quiet)
{
    // a pad without triggers reads 0 there: half way after rescaling, which
    // is its rest position and never counts as pulled
    fake_pad &p = plug(1);
    p.st.axes[GLFW_GAMEPAD_AXIS_LEFT_TRIGGER] = 0.0f;
    p.st.axes[GLFW_GAMEPAD_AXIS_RIGHT_TRIGGER] = 0.0f;
    for (int i = 0; i < 3; i++) {
        frame();
        EXPECT_TRUE(got.empty());
    }
    EXPECT_EQ(joystick_get(1)->buttons[15], 0);
    EXPECT_EQ(joystick_get(1)->buttons[16], 0);
}

TEST_F(gamepad_test, out_of_range_trigger_is_clamped)
{
    fake_pad &p = plug(2);
    frame();
    for (float raw : { 1.5f, -3.0f, NAN }) {
        p.st.axes[GLFW_GAMEPAD_AXIS_RIGHT_TRIGGER] = raw;
        gamepad_input_poll();
        float t = (float)joystick_get(2)->axes[5];
        EXPECT_GE(t, 0.0f) << raw;
        EXPECT_LE(t, 1.0f) << raw;
    }
}

TEST_F(gamepad_test, sticks_pass_unchanged)
{
    // GLFW's stick y already grows downwards
    fake_pad &p = plug(4);
    frame();
    p.st.axes[GLFW_GAMEPAD_AXIS_LEFT_X] = -0.25f;
    p.st.axes[GLFW_GAMEPAD_AXIS_LEFT_Y] = 0.8f;
    p.st.axes[GLFW_GAMEPAD_AXIS_RIGHT_X] = 0.5f;
    p.st.axes[GLFW_GAMEPAD_AXIS_RIGHT_Y] = -1.0f;
    frame();
    const struct message_input &mi = one();
    EXPECT_EQ(mi.delta_lx, -0.25f);
    EXPECT_EQ(mi.delta_ly, 0.8f);
    EXPECT_EQ(mi.delta_rx, 0.5f);
    EXPECT_EQ(mi.delta_ry, -1.0f);
}

TEST_F(gamepad_test, buttons_keep_their_index)
{
    fake_pad &p = plug(5);
    frame();
    for (int b = 0; b <= GLFW_GAMEPAD_BUTTON_LAST; b++) {
        memset(p.st.buttons, GLFW_RELEASE, sizeof(p.st.buttons));
        p.st.buttons[b] = GLFW_PRESS;
        gamepad_input_poll();
        const struct joystick *j = joystick_get(5);
        for (int k = 0; k < 19; k++)
            EXPECT_EQ(j->buttons[k], k == b) << "GLFW button " << b << " slot button " << k;
    }

    // the d-pad walks like the keys do
    memset(p.st.buttons, GLFW_RELEASE, sizeof(p.st.buttons));
    frame();
    p.st.buttons[GLFW_GAMEPAD_BUTTON_DPAD_LEFT] = GLFW_PRESS;
    frame();
    EXPECT_EQ(one().left, 1);
    p.st.buttons[GLFW_GAMEPAD_BUTTON_DPAD_LEFT] = GLFW_RELEASE;
    frame();
    EXPECT_EQ(one().left, 2);
}

TEST_F(gamepad_test, no_paddles_no_motion)
{
    plug(6);
    frame();
    const struct joystick *j = joystick_get(6);
    EXPECT_EQ(j->buttons[17], 0);
    EXPECT_EQ(j->buttons[18], 0);
    EXPECT_FALSE(joystick_has_motion(6));
    joystick_set_sensors(6, true);
    EXPECT_FALSE(joystick_get_sensors_enabled(6));
}

TEST_F(gamepad_test, slot_freed_when_gamepad_goes)
{
    // unplugged with the d-pad down: freed, and the release still arrives
    fake_pad &p = plug(7);
    frame();
    p.st.buttons[GLFW_GAMEPAD_BUTTON_DPAD_UP] = GLFW_PRESS;
    frame();
    EXPECT_EQ(one().up, 1);
    p.connected = false;
    frame();
    EXPECT_FALSE(joystick_present(7));
    EXPECT_EQ(one().up, 2);

    // a state read that fails frees the slot too
    plug(8);
    frame();
    EXPECT_TRUE(joystick_present(8));
    pads[8].state_ok = false;
    frame();
    EXPECT_FALSE(joystick_present(8));

    // a joystick that loses its gamepad mapping: free, not frozen
    plug(9).st.buttons[GLFW_GAMEPAD_BUTTON_LEFT_BUMPER] = GLFW_PRESS;
    frame();
    EXPECT_EQ(one().pad_lb, 1);
    pads[9].connected = false;
    frame();
    frame();
    EXPECT_TRUE(got.empty());
}

TEST_F(gamepad_test, names)
{
    // an empty mapping name does not hide the controller
    plug(10, "");
    frame();
    EXPECT_TRUE(joystick_present(10));
    EXPECT_STREQ(joystick_get(10)->name, "gamepad");

    // no name at all (gone between the calls): free
    plug(11, NULL);
    frame();
    EXPECT_FALSE(joystick_present(11));

    // a new name at the same id is a new controller: rest captured again
    fake_pad &p = plug(12, "First");
    p.st.axes[GLFW_GAMEPAD_AXIS_LEFT_X] = 0.5f;
    frame();
    EXPECT_TRUE(got.empty());
    p.name = "Second";
    frame();
    EXPECT_TRUE(got.empty());
    p.st.axes[GLFW_GAMEPAD_AXIS_LEFT_X] = 0.0f;
    frame();
    EXPECT_EQ(one().delta_lx, -0.5f);
}

TEST_F(gamepad_test, mapping_text_gets_its_zero)
{
    // archive bytes have no terminating zero: GLFW gets a terminated copy
    const char text[] = "03000000aaaa,Pad,a:b0,platform:Linux,\nbroken line\n";
    std::vector<char> unterminated(text, text + strlen(text));
    unterminated.push_back('#');    // a byte past the size, not to be read
    EXPECT_TRUE(gamepad_mappings_update(unterminated.data(), strlen(text)));
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(mappings[0], text);

    // GLFW's answer is passed on; no text, no call
    mappings_answer = false;
    EXPECT_FALSE(gamepad_mappings_update(text, strlen(text)));
    EXPECT_FALSE(gamepad_mappings_update(text, 0));
    EXPECT_FALSE(gamepad_mappings_update(NULL, 10));
    EXPECT_EQ(mappings.size(), 2u);
}

TEST_F(gamepad_test, mapping_file_from_assets)
{
    namespace fs = std::filesystem;
    fs::path base = fs::path(getenv("HOME")) / "game";
    fs::create_directories(base / "asset");
    std::string dir = base.string() + "/";
    ASSERT_FALSE(cerr_failed(librarian_init(dir.c_str())));

    // absent: nothing happens
    gamepad_mappings_load();
    EXPECT_TRUE(mappings.empty());

    const std::string text = "# a comment\n03000000bbbb,File Pad,a:b0,platform:Linux,\n";
    std::ofstream(base / "asset" / "gamecontrollerdb.txt") << text;
    gamepad_mappings_load();
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(mappings[0], text);
}
