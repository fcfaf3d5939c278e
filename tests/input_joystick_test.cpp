#include <gtest/gtest.h>

#include "input_test_harness.h"

#include "core/input-joystick.h"
#include "core/input.h"
#include "core/vorn.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

// Every test runs in its own process, so the slot table starts all free.
class joystick_test : public input_recorder_test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(cerr_failed(messagebus_init(&ctx)));
        slots_clear();
        record_input();
    }

    // Free every slot and forget what it held, for runs of several tests
    // in one process.
    void slots_clear()
    {
        double zero[JOYSTICK_MAX] = {};
        for (int joy = 0; joy < NR_JOYSTICKS; joy++) {
            joystick_name_update(joy, "clear");
            joystick_abuttons_update(joy, zero, JOYSTICK_MAX);
            joystick_set_motion(joy, true);
            joystick_set_sensors(joy, false);
            joystick_set_motion(joy, false);
            float z[4] = {};
            joystick_motion_update(joy, z, z, z);
            joystick_name_update(joy, NULL);
        }
        joysticks_poll(&ctx);   // owed releases go out here
    }

    // One frame of a gamepad in slot joy: six axes and 19 buttons, as the
    // backend hands them over; then the poll.
    void frame(int joy, std::vector<float> axes, std::vector<int> down = {},
               const char *name = "pad")
    {
        joystick_name_update(joy, name);
        unsigned char buttons[19] = {};
        for (int b : down)
            buttons[b] = 1;
        joystick_faxes_update(joy, axes.data(), (int)axes.size());
        joystick_buttons_update(joy, buttons, 19);
        got.clear();
        joysticks_poll(&ctx);
    }

    void rest(int joy, const char *name = "pad") { frame(joy, { 0, 0, 0, 0, 0, 0 }, {}, name); }

    // The only message of the last poll.
    const struct message_input &one()
    {
        EXPECT_EQ(got.size(), 1u);
        static struct message_input none = {};
        return got.empty() ? none : got[0].input;
    }
};

#define F(field) offsetof(struct message_input, field)

TEST_F(joystick_test, quiet_slot_sends_nothing)
{
    rest(0);
    EXPECT_TRUE(got.empty());
    // within the dead zone of the rest position: logged, not sent
    frame(0, { 0.1f, -0.19f, 0.0f, 0.1f, 0.15f, 0.0f });
    EXPECT_TRUE(got.empty());
    // no slots named at all
    joystick_name_update(0, NULL);
    got.clear();
    joysticks_poll(&ctx);
    EXPECT_TRUE(got.empty());
}

TEST_F(joystick_test, axes_outside_dead_zone)
{
    rest(2);
    struct { int axis; size_t field; } axes[] = {
        { 0, F(delta_lx) }, { 1, F(delta_ly) }, { 2, F(delta_rx) },
        { 3, F(delta_ry) }, { 4, F(trigger_l) }, { 5, F(trigger_r) },
    };
    for (auto &a : axes) {
        for (float v : { 0.2f, -0.2f, 1.0f, -0.65f }) {
            std::vector<float> in(6, 0.0f);
            in[a.axis] = v;
            frame(2, in);
            const struct message_input &mi = one();
            float out;
            memcpy(&out, reinterpret_cast<const char *>(&mi) + a.field, sizeof(out));
            // the deviation itself, not rescaled
            EXPECT_EQ(out, v) << "axis " << a.axis;
            EXPECT_EQ(got[0].source, &joystick_get(2)->msg_source);
        }
    }
    // held outside the dead zone: a message every frame
    frame(2, { 0.9f, 0, 0, 0, 0, 0 });
    frame(2, { 0.9f, 0, 0, 0, 0, 0 });
    EXPECT_EQ(one().delta_lx, 0.9f);
}

TEST_F(joystick_test, extra_axes_count_without_field)
{
    joystick_name_update(1, "eight axes");
    float zero[8] = {};
    joystick_faxes_update(1, zero, 8);
    float seventh[8] = { 0, 0, 0, 0, 0, 0, 0.7f, 0 };
    joystick_faxes_update(1, seventh, 8);
    joysticks_poll(&ctx);
    struct message_input want = {};
    EXPECT_EQ(memcmp(&one(), &want, sizeof(want)), 0);
}

TEST_F(joystick_test, rest_position_is_first_sight)
{
    // plugged in with the left trigger half pulled: that is its centre
    frame(0, { 0, 0, 0, 0, 0.5f, 0 });
    EXPECT_TRUE(got.empty());
    frame(0, { 0, 0, 0, 0, 1.0f, 0 });
    EXPECT_EQ(one().trigger_l, 0.5f);
    frame(0, { 0, 0, 0, 0, 0.0f, 0 });
    EXPECT_EQ(one().trigger_l, -0.5f);

    // the same name keeps the rest position; a new one captures it again
    frame(0, { 0, 0, 0, 0, 0.0f, 0 }, {}, "other pad");
    EXPECT_TRUE(got.empty());
    frame(0, { 0, 0, 0, 0, 0.5f, 0 }, {}, "other pad");
    EXPECT_EQ(one().trigger_l, 0.5f);
}

TEST_F(joystick_test, double_axes_and_their_rest)
{
    joystick_name_update(3, "doubles");
    // no axes delivered: nothing to capture, nothing to read
    joystick_axes_update(3, NULL, 0);
    double centre[6] = { 0.25, 0, 0, 0, 0, 0 };
    joystick_axes_update(3, centre, 6);
    double pushed[6] = { 0.75, 0, 0, 0, 0, 0 };
    joystick_axes_update(3, pushed, 6);
    joysticks_poll(&ctx);
    EXPECT_EQ(one().delta_lx, 0.5f);
    EXPECT_EQ(joystick_get(3)->nr_axes, 6);
}

// What each of the 19 rows sends on press, hold and release.
TEST_F(joystick_test, button_rows)
{
    struct { int button; size_t field; unsigned char press, hold, release; } rows[] = {
        { 0,  F(pad_a),     1, 0, 0 },
        { 1,  F(pad_b),     1, 0, 0 },
        { 2,  F(pad_x),     1, 0, 0 },
        { 3,  F(pad_y),     1, 0, 0 },
        { 4,  F(pad_lb),    1, 1, 0 },
        { 5,  F(pad_rb),    1, 0, 0 },
        { 6,  F(pad_min),   1, 1, 0 },
        { 7,  F(pad_plus),  1, 1, 0 },
        { 8,  F(pad_home),  1, 1, 0 },
        { 9,  F(stick_l),   1, 1, 0 },
        { 10, F(stick_r),   1, 0, 0 },
        { 11, F(up),        1, 0, 2 },
        { 12, F(right),     1, 0, 2 },
        { 13, F(down),      1, 0, 2 },
        { 14, F(left),      1, 0, 2 },
        { 15, F(pad_lt),    1, 1, 0 },
        { 16, F(pad_rt),    1, 1, 0 },
        { 17, F(pad_lback), 1, 0, 0 },
        { 18, F(pad_rback), 1, 0, 0 },
    };
    // a fresh press of A, B, back and start also stands for a key
    struct { int button; size_t field; } derived[] = {
        { 0, F(back) }, { 1, F(enter) }, { 6, F(key_q) }, { 7, F(escape) },
    };

    rest(4);
    for (auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "button " << r.button);
        EXPECT_EQ((size_t)joy_map[r.button].offset, r.field);

        const unsigned char want[3] = { r.press, r.hold, r.release };
        for (int phase = 0; phase < 3; phase++) {
            if (phase < 2)
                frame(4, { 0, 0, 0, 0, 0, 0 }, { r.button });
            else
                rest(4);

            // sent in every phase: pressed, held and released all count
            struct message_input expect = {};
            reinterpret_cast<unsigned char *>(&expect)[r.field] = want[phase];
            for (auto &d : derived)
                if (d.button == r.button && phase == 0)
                    reinterpret_cast<unsigned char *>(&expect)[d.field] = 1;
            EXPECT_EQ(memcmp(&one(), &expect, sizeof(expect)), 0) << "phase " << phase;
        }
        rest(4);
        EXPECT_TRUE(got.empty());
    }
}

TEST_F(joystick_test, row_names)
{
    const char *names[19] = {
        "pad_a", "pad_b", "pad_x", "pad_y", "pad_lb", "pad_rb", "pad_min", "pad_plus",
        "pad_home", "stick_l", "stick_r", "up", "right", "down", "left", "pad_lt", "pad_rt",
        "pad_lback", "pad_rback",
    };
    for (int b = 0; b < 19; b++)
        EXPECT_STREQ(joy_map[b].name, names[b]);
}

TEST_F(joystick_test, held_button_does_not_lend_its_key)
{
    // Holding start and then pressing A: A's press is A's press (back),
    // not an escape; holding back and pressing start is an escape only.
    rest(0);
    frame(0, { 0, 0, 0, 0, 0, 0 }, { 7 });
    EXPECT_EQ(one().escape, 1);
    frame(0, { 0, 0, 0, 0, 0, 0 }, { 7, 0 });
    EXPECT_EQ(one().pad_plus, 1);
    EXPECT_EQ(one().back, 1);
    EXPECT_EQ(one().escape, 0);
    frame(0, { 0, 0, 0, 0, 0, 0 }, { 7, 0, 12 });
    EXPECT_EQ(one().escape, 0);
    rest(0);
    got.clear();

    rest(1);
    frame(1, { 0, 0, 0, 0, 0, 0 }, { 6 });
    EXPECT_EQ(one().key_q, 1);
    frame(1, { 0, 0, 0, 0, 0, 0 }, { 6, 7 });
    EXPECT_EQ(one().key_q, 0);
    EXPECT_EQ(one().escape, 1);
    frame(1, { 0, 0, 0, 0, 0, 0 }, { 6, 7, 18 });
    EXPECT_EQ(one().key_q, 0);
    EXPECT_EQ(one().escape, 0);
    EXPECT_EQ(one().pad_rback, 1);
}

TEST_F(joystick_test, buttons_past_the_table)
{
    joystick_name_update(5, "many buttons");
    unsigned char buttons[64] = {};
    joystick_buttons_update(5, buttons, 64);
    joysticks_poll(&ctx);
    EXPECT_TRUE(got.empty());

    // buttons 19 and 63 feed no field, but their press, hold and release
    // still make the message go out
    for (int phase = 0; phase < 3; phase++) {
        buttons[19] = buttons[63] = phase < 2;
        joystick_buttons_update(5, buttons, 64);
        got.clear();
        joysticks_poll(&ctx);
        struct message_input none = {};
        EXPECT_EQ(memcmp(&one(), &none, sizeof(none)), 0) << phase;
    }
    got.clear();
    joysticks_poll(&ctx);
    EXPECT_TRUE(got.empty());
}

TEST_F(joystick_test, counts_are_cut)
{
    joystick_name_update(6, "big");
    unsigned char buttons[100];
    memset(buttons, 1, sizeof(buttons));
    joystick_buttons_update(6, buttons, 100);
    EXPECT_EQ(joystick_get(6)->nr_buttons, 64);
    float axes[100] = {};
    joystick_faxes_update(6, axes, 100);
    EXPECT_EQ(joystick_get(6)->nr_axes, 64);
    double daxes[100] = {};
    joystick_axes_update(6, daxes, 100);
    EXPECT_EQ(joystick_get(6)->nr_axes, 64);
    double ab[100] = {};
    joystick_abuttons_update(6, ab, 100);

    // a negative count delivers nothing
    joystick_buttons_update(6, buttons, -3);
    EXPECT_EQ(joystick_get(6)->nr_buttons, 0);
    joystick_faxes_update(6, axes, -1);
    EXPECT_EQ(joystick_get(6)->nr_axes, 0);
}

TEST_F(joystick_test, analog_trigger_button_wins)
{
    rest(0);
    double ab[17] = {};
    ab[15] = 0.7;
    joystick_abuttons_update(0, ab, 17);
    frame(0, { 0, 0, 0, 0, 0.4f, 0.4f }, { 15, 16 });
    EXPECT_EQ(one().pad_lt, 1);
    EXPECT_FLOAT_EQ(one().trigger_l, 0.7f);
    // no analog value: the axis stays
    EXPECT_FLOAT_EQ(one().trigger_r, 0.4f);
}

TEST_F(joystick_test, names)
{
    // a long name is cut and the same long name is no change: the rest
    // position stays
    std::string longname(100, 'x');
    frame(7, { 0.5f, 0, 0, 0, 0, 0 }, {}, longname.c_str());
    EXPECT_EQ(strlen(joystick_get(7)->name), 63u);
    frame(7, { 0.5f, 0, 0, 0, 0, 0 }, {}, longname.c_str());
    EXPECT_TRUE(got.empty());

    // never inside a character: "é" straddling byte 63 goes whole
    std::string utf = std::string(62, 'a') + "\xc3\xa9" + "tail";
    joystick_name_update(8, utf.c_str());
    EXPECT_EQ(std::string(joystick_get(8)->name), std::string(62, 'a'));
    joystick_name_update(8, utf.c_str());
    EXPECT_TRUE(joystick_present(8));

    // the source names the controller; NULL and "" free the slot
    EXPECT_STREQ(joystick_get(7)->msg_source.name, joystick_get(7)->name);
    EXPECT_STREQ(joystick_get(7)->msg_source.desc, joystick_get(7)->name);
    EXPECT_EQ((int)joystick_get(7)->msg_source.type, -1);
    joystick_name_update(7, NULL);
    EXPECT_FALSE(joystick_present(7));
    joystick_name_update(8, "");
    EXPECT_FALSE(joystick_present(8));

    // updates to a free slot are ignored
    float axes[6] = { 1, 1, 1, 1, 1, 1 };
    joystick_faxes_update(7, axes, 6);
    EXPECT_EQ(joystick_get(7)->nr_axes, 0);
}

TEST_F(joystick_test, unplugged_with_button_down)
{
    // gone while the d-pad was held: the release still goes out, once, so
    // nobody keeps walking left
    rest(3);
    frame(3, { 0, 0, 0, 0, 0, 0 }, { 14, 4 });
    EXPECT_EQ(one().left, 1);
    joystick_name_update(3, NULL);
    got.clear();
    joysticks_poll(&ctx);
    struct message_input want = {};
    want.left = 2;
    EXPECT_EQ(memcmp(&one(), &want, sizeof(want)), 0);
    got.clear();
    joysticks_poll(&ctx);
    EXPECT_TRUE(got.empty());

    // a controller plugged into that slot later starts clean
    frame(3, { 0, 0, 0, 0, 0, 0 }, { 14 }, "next pad");
    EXPECT_EQ(one().left, 1);
}

TEST_F(joystick_test, replaced_controller_releases_old_buttons)
{
    rest(2);
    frame(2, { 0, 0, 0, 0, 0, 0 }, { 11 });
    EXPECT_EQ(one().up, 1);
    frame(2, { 0, 0, 0, 0, 0, 0 }, {}, "another pad");
    EXPECT_EQ(one().up, 2);
}

TEST_F(joystick_test, motion_sensors)
{
    rest(9);
    float accel[3] = { 0, -9.8f, 0 }, gyro[3] = { 0.1f, 0, 0 }, att[4] = { 0, 0.6f, 0, 0.8f };

    // a slot without sensors cannot be switched on
    joystick_set_sensors(9, true);
    EXPECT_FALSE(joystick_get_sensors_enabled(9));

    joystick_set_motion(9, true);
    EXPECT_TRUE(joystick_has_motion(9));
    joystick_set_sensors(9, true);
    EXPECT_TRUE(joystick_get_sensors_enabled(9));

    // only the given groups change
    joystick_motion_update(9, accel, NULL, att);
    joystick_motion_update(9, NULL, gyro, NULL);
    got.clear();
    joysticks_poll(&ctx);
    const struct message_input &mi = one();
    EXPECT_EQ(mi.accel[1], -9.8f);
    EXPECT_EQ(mi.gyro[0], 0.1f);
    EXPECT_EQ(mi.attitude[1], 0.6f);

    // off: cleared at once, identity attitude; no motion, no message
    joystick_set_sensors(9, false);
    const struct joystick *j = joystick_get(9);
    EXPECT_EQ(j->accel[1], 0.0f);
    EXPECT_EQ(j->gyro[0], 0.0f);
    EXPECT_EQ(j->attitude[1], 0.0f);
    EXPECT_EQ(j->attitude[3], 1.0f);
    got.clear();
    joysticks_poll(&ctx);
    EXPECT_TRUE(got.empty());

    // the attitude alone is no news
    joystick_motion_update(9, NULL, NULL, att);
    got.clear();
    joysticks_poll(&ctx);
    EXPECT_TRUE(got.empty());
}

TEST_F(joystick_test, new_name_drops_old_motion)
{
    rest(10);
    joystick_set_motion(10, true);
    joystick_set_sensors(10, true);
    float accel[3] = { 1, 2, 3 };
    joystick_motion_update(10, accel, NULL, NULL);

    // the newcomer has its sensors off: the old values must not keep
    // sending messages in its name
    rest(10, "newcomer");
    EXPECT_FALSE(joystick_has_motion(10));
    EXPECT_FALSE(joystick_get_sensors_enabled(10));
    EXPECT_TRUE(got.empty());
}

TEST_F(joystick_test, index_outside_table)
{
    float axes[6] = {};
    double daxes[6] = {};
    unsigned char buttons[19] = {};
    float v3[3] = { 1, 1, 1 }, v4[4] = { 1, 1, 1, 1 };
    for (int joy : { -1, -16, 16, 17, 1000, -2147483647 - 1 }) {
        joystick_name_update(joy, "ghost");
        joystick_faxes_update(joy, axes, 6);
        joystick_axes_update(joy, daxes, 6);
        joystick_buttons_update(joy, buttons, 19);
        joystick_abuttons_update(joy, daxes, 6);
        joystick_motion_update(joy, v3, v3, v4);
        joystick_set_motion(joy, true);
        joystick_set_sensors(joy, true);
        EXPECT_FALSE(joystick_present(joy));
        EXPECT_FALSE(joystick_has_motion(joy));
        EXPECT_FALSE(joystick_get_sensors_enabled(joy));
        EXPECT_EQ(joystick_get(joy), nullptr);
    }
    for (int joy = 0; joy < NR_JOYSTICKS; joy++)
        EXPECT_FALSE(joystick_present(joy));
}
