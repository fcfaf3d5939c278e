#include <gtest/gtest.h>

#include "core/motion.h"
#include "core/transform.h"

#include <cmath>

// A camera begins with its transform; these tests stand one in with a bare
// transform.
static struct camera *as_camera(transform_t *t)
{
    return reinterpret_cast<struct camera *>(t);
}

class motion_test : public ::testing::Test {
protected:
    struct motionctl mctl = {};
    transform_t cam;

    void SetUp() override { transform_init(&cam); }

    // Send a message built by f through the parser.
    template <typename Fn>
    void feed(Fn f)
    {
        struct message m = {};
        m.type = MT_INPUT;
        f(m.input);
        motion_parse_input(&mctl, &m);
    }

    void yaw(float degrees)
    {
        vec3 angles = { 0.0f, degrees, 0.0f };
        transform_set_angles(&cam, angles, true);
    }
    void pitch(float degrees)
    {
        vec3 angles = { degrees, 0.0f, 0.0f };
        transform_set_angles(&cam, angles, true);
    }
};

static const float diag = (float)cos(M_PI / 4);

TEST_F(motion_test, held_keys_without_camera)
{
    struct {
        const char *keys;   // held: a, d, w, s
        float ls_dx, ls_dy;
    } cases[] = {
        { "w",   0.0f,  -1.0f },
        { "s",   0.0f,   1.0f },
        { "a",  -1.0f,   0.0f },
        { "wd",  diag,  -diag },
        { "as", -diag,   diag },
        { "ad",  0.0f,   0.0f },    // opposite keys cancel
        { "aws", -diag,  0.0f },    // both axes have keys: still scaled
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.keys);
        mctl = {};
        feed([&](struct message_input &mi) {
            for (const char *k = c.keys; *k; k++) {
                switch (*k) {
                case 'a': mi.left = 1; break;
                case 'd': mi.right = 1; break;
                case 'w': mi.up = 1; break;
                case 's': mi.down = 1; break;
                }
            }
        });
        motion_compute(&mctl, NULL, 2.0f);
        EXPECT_FLOAT_EQ(mctl.ls_dx, c.ls_dx);
        EXPECT_FLOAT_EQ(mctl.ls_dy, c.ls_dy);
        EXPECT_FLOAT_EQ(mctl.dx, c.ls_dx * 2.0f);
        EXPECT_FLOAT_EQ(mctl.dz, c.ls_dy * 2.0f);
    }
}

TEST_F(motion_test, diagonal_has_speed_length)
{
    feed([](struct message_input &mi) { mi.up = 1; mi.right = 1; });
    motion_compute(&mctl, NULL, 3.0f);
    EXPECT_NEAR(hypotf(mctl.dx, mctl.dz), 3.0f, 1e-5);
}

TEST_F(motion_test, stick_gives_unit_direction)
{
    struct { float lx, ly, ls_dx, ls_dy; } cases[] = {
        { 0.3f, 0.0f, 1.0f, 0.0f },     // a small push moves at full speed
        { 0.0f, -0.5f, 0.0f, -1.0f },
        { -2.0f, 2.0f, -diag, diag },
    };
    for (auto &c : cases) {
        mctl = {};
        feed([&](struct message_input &mi) { mi.delta_lx = c.lx; mi.delta_ly = c.ly; });
        EXPECT_NEAR(mctl.ls_dx, c.ls_dx, 1e-6);
        EXPECT_NEAR(mctl.ls_dy, c.ls_dy, 1e-6);
    }

    // a message without stick values leaves the vector alone
    feed([](struct message_input &mi) { mi.pad_a = 1; });
    EXPECT_NEAR(mctl.ls_dx, -diag, 1e-6);
    EXPECT_NEAR(mctl.ls_dy, diag, 1e-6);
}

TEST_F(motion_test, keys_override_stick_per_axis)
{
    feed([](struct message_input &mi) { mi.right = 1; });
    feed([](struct message_input &mi) { mi.delta_lx = -0.8f; mi.delta_ly = 0.6f; });
    motion_compute_ls(&mctl);
    // x from the key, y still the stick's
    EXPECT_FLOAT_EQ(mctl.ls_dx, 1.0f);
    EXPECT_FLOAT_EQ(mctl.ls_dy, 0.6f);
}

TEST_F(motion_test, release_and_reset)
{
    feed([](struct message_input &mi) { mi.left = 1; });
    motion_compute(&mctl, NULL, 1.0f);
    EXPECT_FLOAT_EQ(mctl.ls_dx, -1.0f);

    // the release clears the key, the vector lives until the reset
    feed([](struct message_input &mi) { mi.left = 2; });
    EXPECT_EQ(mctl.ls_left, 0.0f);
    EXPECT_FLOAT_EQ(mctl.ls_dx, -1.0f);
    motion_reset(&mctl);
    EXPECT_EQ(mctl.ls_dx, 0.0f);

    // the reset keeps held keys: the next computation rebuilds the vector
    feed([](struct message_input &mi) { mi.up = 1; });
    motion_compute(&mctl, NULL, 1.0f);
    motion_reset(&mctl);
    EXPECT_EQ(mctl.ls_dy, 0.0f);
    EXPECT_EQ(mctl.ls_up, 1.0f);
    EXPECT_FLOAT_EQ(mctl.dz, -1.0f);    // the motion stays as computed
    motion_compute(&mctl, NULL, 1.0f);
    EXPECT_FLOAT_EQ(mctl.ls_dy, -1.0f);
}

TEST_F(motion_test, only_one_and_two_change_key_states)
{
    for (unsigned char v : { 0, 3, 4, 0x41, 0xff }) {
        mctl = {};
        mctl.ls_left = 1.0f;
        mctl.rs_up = 1.0f;
        feed([&](struct message_input &mi) {
            mi.left = v; mi.right = v; mi.up = v; mi.down = v;
            mi.arrow_up = v; mi.arrow_down = v; mi.arrow_left = v; mi.arrow_right = v;
        });
        EXPECT_EQ(mctl.ls_left, 1.0f) << (int)v;
        EXPECT_EQ(mctl.ls_right, 0.0f) << (int)v;
        EXPECT_EQ(mctl.rs_up, 1.0f) << (int)v;
        EXPECT_EQ(mctl.rs_left, 0.0f) << (int)v;
    }
}

TEST_F(motion_test, right_stick)
{
    // analog values go through unchanged, no dead zone
    feed([](struct message_input &mi) { mi.delta_rx = 0.05f; mi.delta_ry = -0.7f; });
    motion_compute_rs(&mctl);
    EXPECT_EQ(mctl.rs_dx, 0.05f);
    EXPECT_EQ(mctl.rs_dy, -0.7f);

    // arrow keys override, without diagonal scaling
    feed([](struct message_input &mi) { mi.arrow_left = 1; mi.arrow_up = 1; });
    motion_compute_rs(&mctl);
    EXPECT_EQ(mctl.rs_dx, -1.0f);
    EXPECT_EQ(mctl.rs_dy, -1.0f);

    // the right stick never moves the ground motion
    motion_get(&mctl, NULL, 1.0f);
    EXPECT_EQ(mctl.dx, 0.0f);
    EXPECT_EQ(mctl.dz, 0.0f);
}

TEST_F(motion_test, camera_turns_the_motion)
{
    struct { float yaw; const char *keys; float dx, dz; } cases[] = {
        { 0.0f,   "w",  0.0f, -2.0f },
        { 0.0f,   "d",  2.0f,  0.0f },
        { 90.0f,  "w", -2.0f,  0.0f },   // turned left: forward is -x
        { 180.0f, "w",  0.0f,  2.0f },
        { -90.0f, "d",  0.0f,  2.0f },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.yaw << " " << c.keys);
        mctl = {};
        yaw(c.yaw);
        feed([&](struct message_input &mi) {
            mi.up = c.keys[0] == 'w';
            mi.right = c.keys[0] == 'd';
        });
        motion_compute(&mctl, as_camera(&cam), 2.0f);
        EXPECT_NEAR(mctl.dx, c.dx, 1e-5);
        EXPECT_NEAR(mctl.dz, c.dz, 1e-5);
    }
}

TEST_F(motion_test, camera_motion_is_speed_long)
{
    // neither the camera's pitch nor a diagonal changes the length
    vec3 angles = { -40.0f, 30.0f, 0.0f };
    transform_set_angles(&cam, angles, true);
    feed([](struct message_input &mi) { mi.up = 1; mi.left = 1; });
    motion_compute(&mctl, as_camera(&cam), 1.5f);
    EXPECT_NEAR(hypotf(mctl.dx, mctl.dz), 1.5f, 1e-5);

    // nearly straight down: still along the camera's heading
    mctl = {};
    yaw(0.0f);
    pitch(-89.0f);
    feed([](struct message_input &mi) { mi.up = 1; });
    motion_compute(&mctl, as_camera(&cam), 1.0f);
    EXPECT_NEAR(mctl.dx, 0.0f, 1e-4);
    EXPECT_NEAR(mctl.dz, -1.0f, 1e-4);
}

TEST_F(motion_test, short_steps_still_move)
{
    // Steps of 0.003 (a slow mover, or many frames a second) are real
    // motion: d.d = 0.000009 is below the no-input threshold, but the stick
    // itself is fully deflected.
    for (float speed : { 0.003f, 0.0005f, 1e-6f }) {
        mctl = {};
        feed([](struct message_input &mi) { mi.up = 1; });
        motion_compute(&mctl, as_camera(&cam), speed);
        EXPECT_NEAR(mctl.dx, 0.0f, speed * 1e-5);
        EXPECT_NEAR(mctl.dz, -speed, speed * 1e-5) << speed;
    }
}

TEST_F(motion_test, no_input_no_motion_with_camera)
{
    mctl.dx = 5.0f;
    mctl.dz = 5.0f;
    motion_compute(&mctl, as_camera(&cam), 2.0f);
    EXPECT_EQ(mctl.dx, 0.0f);
    EXPECT_EQ(mctl.dz, 0.0f);

    // nor with speed 0
    feed([](struct message_input &mi) { mi.up = 1; });
    motion_compute(&mctl, as_camera(&cam), 0.0f);
    EXPECT_EQ(mctl.dx, 0.0f);
    EXPECT_EQ(mctl.dz, 0.0f);
}
