// Tests for core/camera: the new-camera defaults, turning with its pitch
// limit, the moved test, the collision probe points and the shadow fit's
// set-back distance.
#include <gtest/gtest.h>

#include "core/camera.h"
#include "core/model.h"
#include "core/util.h"
#include "tests/bare_entity.h"

#include <cmath>
#include <cstring>
#include <memory>

static std::unique_ptr<struct camera> new_camera()
{
    auto c = std::make_unique<struct camera>();
    camera_init(c.get());
    return c;
}

static void forward_of(const transform_t *t, vec3 fwd)
{
    vec3_setup(fwd, 0, 0, -1);
    transform_rotate_vec3(t, fwd);
}

// pitch of the view direction above the horizon, degrees
static float pitch_of(const transform_t *t)
{
    vec3 fwd;
    forward_of(t, fwd);
    return to_degrees(asinf(clampf(fwd[1], -1.0f, 1.0f)));
}

TEST(camera, init_defaults)
{
    auto c = std::make_unique<struct camera>();
    memset(c.get(), 0x5a, sizeof(*c));
    camera_init(c.get());

    EXPECT_EQ(c->view.main.near_plane, 0.1f);
    EXPECT_EQ(c->view.main.far_plane, 500.0f);
    EXPECT_EQ(c->view.fov, (float)(70.0 * M_PI / 180.0));
    EXPECT_TRUE(c->view.proj_update);
    EXPECT_EQ(c->dist, 10.0f);
    EXPECT_TRUE(transform_is_updated(&c->xform));
    const float origin[3] = {}, identity[4] = { 0, 0, 0, 1 };
    EXPECT_EQ(memcmp(c->xform.pos, origin, sizeof(origin)), 0);
    EXPECT_EQ(memcmp(c->xform.rotation, identity, sizeof(identity)), 0);
    EXPECT_EQ(c->enclosing_entity, nullptr);
    EXPECT_EQ(c->zoom, 0u);
    EXPECT_EQ(c->yaw_turn, 0.0f);
    EXPECT_EQ(c->pitch_turn, 0.0f);
}

TEST(camera, turn_rates_replace)
{
    auto c = new_camera();
    camera_add_yaw(c.get(), 30);
    camera_add_yaw(c.get(), -10);
    camera_add_pitch(c.get(), 5);
    camera_add_pitch(c.get(), 7);
    EXPECT_EQ(c->yaw_turn, -10.0f);
    EXPECT_EQ(c->pitch_turn, 7.0f);
    camera_reset_movement(c.get());
    EXPECT_EQ(c->yaw_turn, 0.0f);
    EXPECT_EQ(c->pitch_turn, 0.0f);
}

// One frame of turning: rate / fps degrees; a positive yaw rate turns right,
// a positive pitch rate down; the yaw goes about world up after the pitch.
TEST(camera, move)
{
    const float s45 = sqrtf(0.5f), c30 = sqrtf(3.0f) / 2;
    const struct {
        float           pitch_turn, yaw_turn;
        unsigned long   fps;
        vec3            fwd;
    } cases[] = {
        { 0, 0, 60, { 0, 0, -1 } },
        { 30, 90, 0, { 0, 0, -1 } },
        { 0, 90, 1, { 1, 0, 0 } },
        { 0, 90, 2, { s45, 0, -s45 } },
        { 0, -90, 1, { -1, 0, 0 } },
        { -30, 0, 1, { 0, 0.5f, -c30 } },
        { 60, 0, 2, { 0, -0.5f, -c30 } },
        { -30, 90, 1, { c30, 0.5f, 0 } },
    };

    for (auto &cs : cases) {
        auto c = new_camera();
        transform_clear_updated(&c->xform);
        c->pitch_turn = cs.pitch_turn;
        c->yaw_turn = cs.yaw_turn;

        camera_move(c.get(), cs.fps);

        vec3 fwd;
        forward_of(&c->xform, fwd);
        SCOPED_TRACE(testing::Message() << "pitch " << cs.pitch_turn << " yaw " << cs.yaw_turn
                                        << " fps " << cs.fps);
        for (int i = 0; i < 3; i++)
            EXPECT_NEAR(fwd[i], cs.fwd[i], 1e-5f) << i;
        // turning never rolls the camera: its right stays level
        vec3 right = { 1, 0, 0 };
        transform_rotate_vec3(&c->xform, right);
        EXPECT_NEAR(right[1], 0, 1e-5f);
        if (!cs.fps) {
            EXPECT_FALSE(transform_is_updated(&c->xform));
        }
        // the rates are applied, not consumed
        EXPECT_EQ(c->pitch_turn, cs.pitch_turn);
    }
}

// A zero rate leaves the rotation exactly as it was.
TEST(camera, move_zero_rate_exact)
{
    auto c = new_camera();
    vec3 angles = { -20, 135, 0 };
    transform_set_angles(&c->xform, angles, true);
    quat before;
    memcpy(before, c->xform.rotation, sizeof(before));

    camera_move(c.get(), 60);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(c->xform.rotation[i], before[i]) << i;
}

// A step that would take the camera past vertical is dropped whole.
TEST(camera, pitch_limit)
{
    const struct {
        float   yaw, start, step;
        float   want;
        bool    applied;
    } cases[] = {
        { 0, 80, 5, 85, true },
        { 0, 85, 10, 85, false },
        { 0, -85, -10, -85, false },
        { 0, -80, -5, -85, true },
        { 0, 0, 89, 89, true },
        { 0, 0, 91, 0, false },
        { 0, 0, -91, 0, false },
        { 0, 30, 0, 30, false },
        { 120, 85, 10, 85, false },
        { 120, 40, -70, -30, true },
    };

    for (auto &cs : cases) {
        auto c = new_camera();
        vec3 angles = { cs.start, cs.yaw, 0 };
        transform_set_angles(&c->xform, angles, true);
        transform_clear_updated(&c->xform);

        camera_apply_pitch(c.get(), cs.step);

        SCOPED_TRACE(testing::Message() << "yaw " << cs.yaw << " from " << cs.start << " by "
                                        << cs.step);
        EXPECT_NEAR(pitch_of(&c->xform), cs.want, 1e-3f);
        EXPECT_EQ(transform_is_updated(&c->xform), cs.applied);
    }
}

TEST(camera, has_moved)
{
    const struct {
        float   yaw, pitch;
        bool    updated, want;
    } cases[] = {
        { 0, 0, false, false },
        { 1, 0, false, true },
        { 0, -1, false, true },
        { 0, 0, true, true },
        { -0.0f, 0, false, false },
    };

    for (auto &cs : cases) {
        auto c = new_camera();
        c->yaw_turn = cs.yaw;
        c->pitch_turn = cs.pitch;
        if (!cs.updated)
            transform_clear_updated(&c->xform);
        EXPECT_EQ(camera_has_moved(c.get()), cs.want)
            << cs.yaw << " " << cs.pitch << " " << cs.updated;
    }
}

// The probes lie in the plane of the candidate position, offset by the near
// distance sideways and by near / aspect vertically; the camera itself does
// not move.
TEST(camera, calc_rays)
{
    const struct {
        float   yaw, aspect;
        vec4    want[4];
    } cases[] = {
        // target (1, 2, 3), distance 5, near 0.1: position (1, 2, 8)
        { 0, 2, { { 1.1f, 2.05f, 8, 1 }, { 0.9f, 2.05f, 8, 1 }, { 1.1f, 1.95f, 8, 1 },
                  { 0.9f, 1.95f, 8, 1 } } },
        // turned to look down -X: position (6, 2, 3), right is -Z
        { 90, 2, { { 6, 2.05f, 2.9f, 1 }, { 6, 2.05f, 3.1f, 1 }, { 6, 1.95f, 2.9f, 1 },
                   { 6, 1.95f, 3.1f, 1 } } },
        // no projection built yet: counted as square
        { 0, 0, { { 1.1f, 2.1f, 8, 1 }, { 0.9f, 2.1f, 8, 1 }, { 1.1f, 1.9f, 8, 1 },
                  { 0.9f, 1.9f, 8, 1 } } },
    };

    for (auto &cs : cases) {
        auto c = new_camera();
        vec3 angles = { 0, cs.yaw, 0 };
        transform_set_angles(&c->xform, angles, true);
        vec3_setup(c->target, 1, 2, 3);
        c->view.aspect = cs.aspect;
        transform_t before = c->xform;

        camera_calc_rays(c.get(), 5);

        EXPECT_EQ(memcmp(&before, &c->xform, sizeof(before)), 0);
        for (int i = 0; i < 4; i++)
            for (int a = 0; a < 4; a++)
                EXPECT_NEAR(c->rays[i][a], cs.want[i][a], 1e-5f)
                    << "yaw " << cs.yaw << " aspect " << cs.aspect << " ray " << i << "[" << a << "]";
    }
}

TEST(camera, debug_snapshot)
{
    auto c = new_camera();
    for (int i = 0; i < 4; i++)
        vec4_setup(c->rays[i], (float)i, (float)i + 10, (float)i + 20, 1);
    vec3_setup(c->target, 7, 8, 9);

    debug_camera_action(c.get());
    // later probes leave the snapshot alone
    c->rays[0][0] = 100;
    c->target[0] = 100;

    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(c->debug_rays[i][0], (float)i);
        EXPECT_EQ(c->debug_rays[i][1], (float)i + 10);
        EXPECT_EQ(c->debug_rays[i][2], (float)i + 20);
    }
    EXPECT_EQ(c->debug_target[0], 7);
    EXPECT_EQ(c->debug_target[1], 8);
    EXPECT_EQ(c->debug_target[2], 9);
}

TEST(camera, shadow_near_backup)
{
    const struct {
        vec3    dir;
        float   x, y, z;
        float   want;
    } cases[] = {
        // straight down: t 0, d = Z 8, c 1, e 4
        { { 0, -1, 0 }, 4, 2, 8, 4 },
        // the length of the direction does not matter
        { { 0, -5, 0 }, 4, 2, 8, 4 },
        // nearly flat along X: d = X 3, c clamped to 0.2, e 3
        { { 1, -0.1f, 0 }, 3, 3, 3, 3 },
        // t 0.6: d = 2 * 0.4 + 10 * 0.6 = 6.8, c 0.8, d / c 8.5 below e 27.1
        { { 0.6f, -0.8f, 0 }, 10, 1000, 2, 8.5f },
        // no direction: t 0, c 0.2, d = Z
        { { 0, 0, 0 }, 1, 1000, 1, 5 },
        { { 0, 0, 0 }, 4, 2, 8, 4 },
        // a flat box has no mean edge: nothing to back up by
        { { 0, -1, 0 }, 4, 0, 8, 0 },
    };

    for (auto &cs : cases)
        EXPECT_NEAR(camera_shadow_near_backup(cs.dir, cs.x, cs.y, cs.z), cs.want, 1e-4f)
            << cs.dir[0] << "," << cs.dir[1] << "," << cs.dir[2] << " box " << cs.x << "x" << cs.y
            << "x" << cs.z;
}

TEST(camera, target)
{
    static int owner;
    const struct {
        const char  *name;
        bool        owned;
        vec3        pos, centre;
        vec3        min, max;
        float       scale, far;
        vec3        target;
        float       dist;
    } cases[] = {
        // 2 tall: aimed 1.5 up from its feet, framed from 4.5
        { "character", true, { 1, 0, 3 }, { 9, 9, 9 }, { -0.5f, 0, -0.5f }, { 0.5f, 2, 0.5f }, 1, 500,
          { 1, 1.5f, 3 }, 4.5f },
        // edge 8: aimed at its centre, min(12, max(10, 8)) = 10
        { "cube", false, { 0, 0, 0 }, { 5, 4, 5 }, { -4, -4, -4 }, { 4, 4, 4 }, 1, 500,
          { 5, 4, 5 }, 10 },
        // the same cube by scale
        { "scaled cube", false, { 0, 0, 0 }, { 5, 4, 5 }, { 0, 0, 0 }, { 1, 1, 1 }, 8, 500,
          { 5, 4, 5 }, 10 },
        // a large box is framed from its mean edge
        { "hall", false, { 0, 0, 0 }, { 0, 15, 0 }, { 0, 0, 0 }, { 30, 30, 30 }, 1, 500,
          { 0, 15, 0 }, 30 },
        // never within 10 of the far plane
        { "near far plane", false, { 0, 0, 0 }, { 5, 4, 5 }, { -4, -4, -4 }, { 4, 4, 4 }, 1, 15,
          { 5, 4, 5 }, 5 },
    };

    for (auto &cs : cases) {
        auto be = std::make_unique<bare_entity>(cs.min, cs.max, cs.scale);
        be->e.priv = cs.owned ? &owner : nullptr;
        transform_set_pos(&be->e.xform, cs.pos);
        vec3_dup(be->e.aabb_center, cs.centre);
        auto c = new_camera();
        c->view.main.far_plane = cs.far;

        camera_target(c.get(), &be->e);

        SCOPED_TRACE(cs.name);
        for (int i = 0; i < 3; i++)
            EXPECT_NEAR(c->target[i], cs.target[i], 1e-5f) << i;
        EXPECT_NEAR(c->dist, cs.dist, 1e-4f);
    }
}
