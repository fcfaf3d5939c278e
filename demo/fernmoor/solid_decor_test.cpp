// The game's own level: its lantern posts, mushrooms, boulders and standing
// stone are solid. The game runs as a player starts it; the first body is
// set down beside each decoration and walked straight at it with the left
// stick, and must stop short of it; then it is set down with a mushroom
// between it and the follow camera, which must come in front of the stalk.
// Positions come from tools/assets/level.py; only positions are read.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iterator>

#include "core/camera.h"
#include "core/display-glfw.h"
#include "core/input.h"
#include "core/physics.h"
#include "core/scene.h"
#include "core/transform.h"
#include "core/vorn.h"
#include "demo/fernmoor/app.h"
#include "demo/fernmoor/level_play.h"

extern char **environ;

namespace {

char pad_name[] = "solid decor pad";
struct message_source pad_source = { .name = pad_name, .desc = pad_name, .type = MST_CONTROLLER };

// A walk on the ground plane from `from` towards `at`, the decoration's
// centre; the body's centre must stay `clear` short of it: the body's radius
// (0.3) and the decoration's widest, less 0.2 for where the round body
// meets the decoration higher up and the little a contact lets it sink in.
struct walk {
    const char  *what;
    float       from[2], at[2];
    float       clear;
};

const walk walks[] = {
    // The boulders on the first island, from the south, head-on at the big
    // rock, which is shallower (about 0.7) this way. From the east the line
    // grazes the rim of the small rock beside it, low enough to step onto:
    // the body then climbs the heap or not, by how its contacts drift.
    { "a boulder", { -5.5f, 7.0f }, { -5.5f, 4.5f }, 0.3f + 0.7f - 0.2f },
    // A lantern post's pole on the first island, from the west.
    { "a lantern post", { 3.0f, 2.6f }, { 6.0f, 2.6f }, 0.3f + 0.09f - 0.2f },
    // The tallest stalk of the mushrooms on the first island, from the north.
    { "a mushroom", { -5.0f, 0.0f }, { -5.0f, -3.5f }, 0.3f + 0.28f - 0.2f },
    // The standing stone on the fourth island, from the west, through the orbs.
    { "the standing stone", { 53.5f, -29.0f }, { 57.0f, -29.0f }, 0.3f + 0.45f - 0.2f },
};
const double walk_seconds = 4.0;   // at 2 units/s, far past each one

// The camera case: the body 3 north of that tallest stalk, the camera
// looking north at it from behind the stalk, 15 degrees down.
const float camera_body[2] = { -5.0f, -0.5f };
const float stalk[2] = { -5.0f, -3.5f }, stalk_radius = 0.28f;
const double camera_seconds = 1.0;

struct run {
    size_t  step;           // the walk under way; std::size(walks): the camera case
    double  world;          // seconds of world time
    double  step_start;
    bool    placed;
    float   end[std::size(walks)][2];
    float   camera[3];      // the camera's position at the end
    bool    done;
};

const vec3 still = { 0.0f, 0.0f, 0.0f };

void place(struct scene *s, const float xz[2])
{
    vec3 pos = { xz[0], 0.0f, xz[1] };
    entity3d_position(s->control, pos);
    if (s->control->phys_body)
        phys_body_set_velocity(s->control->phys_body, still);
}

void decor_frame(struct vorn_context *ctx, void *data)
{
    auto *r = (struct run *)data;
    struct scene *s = vorn_get_scene(ctx);
    if (r->done || !s->control || !s->camera)
        return;
    r->world += fmin(vorn_frame_time(ctx), PHYS_MAX_STEPS * PHYS_STEP);
    double t = r->world - r->step_start;

    if (r->step < std::size(walks)) {
        const walk &w = walks[r->step];
        if (!r->placed) {
            place(s, w.from);
            r->placed = true;
            r->step_start = r->world;
            return;
        }
        // Aim beyond the centre, so the stick stays tilted all the way.
        float dx = w.at[0] - w.from[0], dz = w.at[1] - w.from[1];
        float beyond[2] = { w.at[0] + dx, w.at[1] + dz };
        level_stick_towards(ctx, &pad_source, beyond[0], beyond[1]);
        if (t < walk_seconds)
            return;
        vec3 pos;
        transform_pos(&s->control->xform, pos);
        r->end[r->step][0] = pos[0];
        r->end[r->step][1] = pos[2];
        r->step++;
        r->placed = false;
        return;
    }

    // The camera behind the stalk, looking north (+z) at the body.
    if (!r->placed) {
        place(s, camera_body);
        r->placed = true;
        r->step_start = r->world;
        t = 0.0;
    }
    vec3 angles = { -15.0f, 180.0f, 0.0f };
    transform_set_angles(&s->camera->xform, angles, true);
    transform_set_updated(&s->camera->xform);
    if (t < camera_seconds)
        return;
    transform_pos(&s->camera->xform, r->camera);
    r->done = true;
    display_request_exit();
}

TEST(solid_decor, bodies_and_the_camera_meet_the_decorations)
{
    struct run r = {};
    struct fernmoor_hooks hooks = { .frame = decor_frame, .data = &r, .width = 320, .height = 180 };
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    char name[] = "fernmoor_solid_decor_test";
    char *argv[] = { name, nullptr };
    ASSERT_EQ(fernmoor_main(1, argv, environ, &hooks), 0);
    ASSERT_TRUE(r.done) << "the game ended at step " << r.step;

    for (size_t i = 0; i < std::size(walks); i++) {
        const walk &w = walks[i];
        SCOPED_TRACE(w.what);
        // How far the body still is from the centre, along its walk.
        float ux = w.at[0] - w.from[0], uz = w.at[1] - w.from[1];
        float len = sqrtf(ux * ux + uz * uz);
        float left = ((w.at[0] - r.end[i][0]) * ux + (w.at[1] - r.end[i][1]) * uz) / len;
        EXPECT_GE(left, w.clear) << "the body ended at (" << r.end[i][0] << ", " << r.end[i][1] << ")";
        // It did walk: most of the way there.
        EXPECT_LE(left, len - 1.0f) << "the body ended at (" << r.end[i][0] << ", " << r.end[i][1] << ")";
    }

    // In front of the stalk, between it and the body: no further in than the
    // near plane reaches past the probe points.
    EXPECT_GT(r.camera[2], stalk[1] + stalk_radius - CAMERA_NEAR_PLANE)
        << "the camera is at (" << r.camera[0] << ", " << r.camera[1] << ", " << r.camera[2] << ")";
    EXPECT_LT(r.camera[2], camera_body[1]);
    EXPECT_NEAR(r.camera[0], stalk[0], 1.0f);
}

} // namespace
