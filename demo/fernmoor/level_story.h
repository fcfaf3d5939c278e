// A story on the game's own level, told in steps one frame at a time: the
// game runs as a player starts it, and each step sets bodies down, presses
// keys or tilts the left stick until what it waits for holds, or times out.
// Shared by the game's test programs that play such stories.
#pragma once

#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/character.h"
#include "core/display-glfw.h"
#include "core/input.h"
#include "core/physics.h"
#include "core/scene.h"
#include "core/transform.h"
#include "core/vorn.h"
#include "demo/fernmoor/app.h"
#include "demo/fernmoor/level_play.h"

extern char **environ;

// -- the level as a player sees it --------------------------------------------

// A point on the ground plane.
struct xz {
    float x, z;
};

inline char story_pad_name[] = "story pad";
inline struct message_source story_pad = { .name = story_pad_name, .desc = story_pad_name,
                                           .type = MST_CONTROLLER };

static inline struct character *character_of(const char *name)
{
    entity3d *e = level_body(name);
    return e ? (struct character *)e->priv : nullptr;
}

static inline void where(const char *name, vec3 out)
{
    transform_pos(&level_body(name)->xform, out);
}

static inline float dist_xz(const vec3 pos, xz at)
{
    return hypotf(pos[0] - at.x, pos[2] - at.z);
}

// The top of what lies under (x, z), seen from `from_y` down; NAN for none.
static inline float ground_at(entity3d *e, float x, float z, float from_y)
{
    static const vec3 down = { 0.0f, -1.0f, 0.0f };
    vec3 start = { x, from_y, z };
    double d = 1e6;
    if (!phys_ray_cast(e, start, down, &d))
        return NAN;
    return from_y - (float)d;
}

// -- a player's moves ------------------------------------------------------------

// Set a body down on whatever lies under (x, z), at rest.
static inline void place(entity3d *e, xz at)
{
    static const vec3 still = { 0.0f, 0.0f, 0.0f };
    vec3 pos = { at.x, ground_at(e, at.x, at.z, 10.0f), at.z };
    ASSERT_FALSE(std::isnan(pos[1])) << "nothing under (" << at.x << ", " << at.z << ")";
    entity3d_position(e, pos);
    if (e->phys_body)
        phys_body_set_velocity(e->phys_body, still);
}

static inline void walk_towards(struct vorn_context *ctx, xz to, bool run = false)
{
    level_stick_towards(ctx, &story_pad, to.x, to.z, run);
}

static inline bool controls(struct vorn_context *ctx, const char *name)
{
    struct scene *s = vorn_get_scene(ctx);
    return s->control && s->control == level_body(name);
}

// -- a story told in steps, one frame at a time --------------------------------

struct play;

struct step {
    std::string                 what;
    double                      timeout;    // seconds of world time
    std::function<bool(play &)> done;       // called every frame until true
};

struct play {
    std::vector<step>   steps;
    size_t              at;
    double              world;      // seconds the physics has stepped
    double              started;    // world time the step began
    double              mark;       // a step's own clock; < 0: not started
    bool                over;
    std::string         failed;     // the step that timed out
    struct vorn_context *ctx;

    double in_step() const { return world - started; }
    // True once `seconds` of world time have passed since the first call
    // of this step.
    bool after(double seconds)
    {
        if (mark < 0)
            mark = world;
        return world - mark >= seconds;
    }
};

static inline void play_frame(struct vorn_context *ctx, void *data)
{
    auto *p = (struct play *)data;
    struct scene *s = vorn_get_scene(ctx);
    if (p->over || !s->control || !s->camera)
        return;
    p->ctx = ctx;
    // The world runs slow when frames take long: time the steps by it.
    p->world += fmin(vorn_frame_time(ctx), PHYS_MAX_STEPS * PHYS_STEP);

    step &st = p->steps[p->at];
    if (st.done(*p)) {
        p->started = p->world;
        p->mark = -1;
        if (++p->at == p->steps.size()) {
            p->over = true;
            display_request_exit();
        }
        return;
    }
    if (p->in_step() > st.timeout) {
        p->failed = st.what;
        p->over = true;
        display_request_exit();
    }
}

// Run the game through the steps; false with a message when it stopped early.
static inline ::testing::AssertionResult run(std::vector<step> steps)
{
    struct play p = {};
    p.steps = std::move(steps);
    p.mark = -1;
    struct fernmoor_hooks hooks = { .frame = play_frame, .data = &p, .width = 320, .height = 180 };
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    char name[] = "fernmoor_level_story";
    char *argv[] = { name, nullptr };
    int status = fernmoor_main(1, argv, environ, &hooks);
    if (status)
        return ::testing::AssertionFailure() << "the game exited with status " << status;
    if (!p.failed.empty())
        return ::testing::AssertionFailure() << "timed out at: " << p.failed;
    if (!p.over)
        return ::testing::AssertionFailure() << "the game ended at step " << p.at;
    return ::testing::AssertionSuccess();
}

// Steps that come back in several stories.

static inline step take_control(const char *name)
{
    // Enter, again each second until control has moved there.
    return { std::string("control passes to ") + name, 10.0, [name](play &p) {
                if (controls(p.ctx, name))
                    return true;
                if (p.mark < 0 || p.world - p.mark >= 1.0) {
                    p.mark = p.world;
                    level_press_key(p.ctx, GLFW_KEY_ENTER);
                }
                return false;
            } };
}

static inline step set_down(const char *name, xz at)
{
    return { std::string(name) + " set down", 1.0, [name, at](play &p) {
                (void)p;
                place(level_body(name), at);
                return true;
            } };
}

// Give the bodies a moment to settle where they are.
static inline step wait(double seconds)
{
    return { "a wait", seconds + 1.0, [seconds](play &p) { return p.after(seconds); } };
}

// The controlled body walks towards a point until `until` holds.
static inline step walk(const std::string &what, xz to, std::function<bool(play &)> until)
{
    return { what, 20.0, [to, until](play &p) {
                if (until(p))
                    return true;
                walk_towards(p.ctx, to);
                return false;
            } };
}
