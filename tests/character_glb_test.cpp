// The character controller on the pipeline's skinned test character: loaded
// from its GLB into the scene, given a capsule and driven by input messages,
// it walks, jumps and lands, and every state starts the clip of its name.
#include <gtest/gtest.h>

#include "core/character.h"
#include "core/gltf.h"
#include "core/physics.h"
#include "core/scene.h"
#include "core/vorn.h"
#include "tests/engine_test_config.h"
#include "tests/input_send.h"
#include "tests/phys_entity.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>

// Each test gets its own engine, floor and character from SetUp, which also runs the first frames.
// A test then sends a key event, calls frame() to advance the simulation, and reads the
// character's state, its position and the clips recorded so far.
class character_glb_test : public ::testing::Test {
protected:
    struct vorn_context             *ctx = nullptr;
    struct phys                     *phys = nullptr;
    struct scene                    *s = nullptr;
    struct character                *ch = nullptr;
    std::unique_ptr<phys_entity>    floor;
    // Filled by frame() and not cleared between phases, so it also holds clips from the settling
    // frames in SetUp.
    std::set<std::string>           clips_seen;
    // Simulated time in seconds, advanced only by frame(), so results do not depend on the wall
    // clock.
    double                          t = 100.0;

    void SetUp() override
    {
        struct vorn_config cfg =
            test_engine_config("character test", VORN_CFG_GRAPHICS | VORN_CFG_PHYSICS | VORN_CFG_LOG_QUIET);
        auto res = vorn_init(&cfg, 0, nullptr, nullptr);
        ASSERT_FALSE(cerr_failed(res.err));
        ctx = res.val;
        phys = vorn_get_phys(ctx);
        ASSERT_NE(phys, nullptr);
        s = vorn_get_scene(ctx);

        struct gltf_data *gd = gltf_load(.name = "test-character.glb", .mq = &s->mq,
                                         .pipeline = vorn_get_pipeline(ctx));
        ASSERT_NE(gd, nullptr);
        cerr err = gltf_instantiate_one(gd, 0);
        // Freed before the result is checked, because a failing ASSERT returns from SetUp at once.
        gltf_free(gd);
        ASSERT_FALSE(cerr_failed(err));

        static const vec3 mn = { -0.5f, 0, -0.5f }, mx = { 0.5f, 1, 0.5f };
        floor = std::make_unique<phys_entity>(mn, mx, "floor");
        floor_mesh(*floor, 40.0f);
        floor->place(0, 0, 0);
        ASSERT_NE(entity3d_add_physics(&floor->e, phys, 1.0, GEOM_TRIMESH, PHYS_GEOM, 0, 0, 0),
                  nullptr);

        // Takes the last model in the scene's queue, so the GLB must be instantiated before this.
        ch = ref_new(character, .txmodel = mq_model_last(&s->mq), .scene = s);
        ASSERT_NE(ch, nullptr);
        ch->speed = 1.0f;
        ch->can_jump = true;
        ASSERT_NE(entity3d_add_physics(ch->entity, phys, 1.0, GEOM_CAPSULE, PHYS_BODY, 0, 0, 0),
                  nullptr);
        scene_control_next(s);
        ASSERT_EQ(scene_control_character(s), ch);
        // A third of a second to settle on the floor; the walking test expects a grounded, idle
        // character straight away.
        for (int i = 0; i < 20; i++)
            frame();
    }

    void TearDown() override
    {
        // TearDown also runs when an ASSERT in SetUp has failed, so the context may still be null.
        if (ctx)
            vorn_done(ctx, 0);
        floor.reset();
    }

    // Runs one 1/60 s step: the clock is set first, then input moves the character, physics steps
    // and the entity updates. The clip is sampled last, so it reflects this frame's state.
    void frame()
    {
        t += 1.0 / 60.0;
        ctx->ts.tv_sec = (time_t)t;
        ctx->ts.tv_nsec = (long)((t - std::floor(t)) * 1e9 + 0.5);
        scene_characters_move(s);
        phys_step(phys, 1.0 / 60.0);
        entity3d_update(ch->entity, s);
        motion_reset(&s->mctl);
        clips_seen.insert(current());
    }

    // Gives an empty string when no animation is queued.
    std::string current()
    {
        struct queued_animation *qa = ani_current(ch->entity);
        return qa ? darray_get(ch->entity->txmodel->model->animations, qa->animation)->name : "";
    }

    float pos(int axis) { return transform_pos(&ch->entity->xform, NULL)[axis]; }
};

TEST_F(character_glb_test, walks_at_its_height_per_second_with_its_clips)
{
    EXPECT_FALSE(ch->airborne);
    EXPECT_EQ(ch->state, CS_IDLE);
    EXPECT_EQ(current(), "idle");

    float height = entity3d_aabb_Y(ch->entity);
    ASSERT_GT(height, 1.0f);
    float x0 = pos(0);
    send_input(ctx, press_right);
    for (int i = 0; i < 120; i++)
        frame();
    EXPECT_EQ(ch->state, CS_MOVING);
    EXPECT_EQ(current(), "motion");
    // The starting clip has already given way to "motion" by now, so only the recorded set can
    // show it.
    EXPECT_TRUE(clips_seen.count("motion_start"));
    // two seconds at the character's height per second, the first step slower
    EXPECT_NEAR(pos(0) - x0, 2.0f * height, 0.15f * height);
    EXPECT_NEAR(pos(1), 0.0f, 0.05f);

    send_input(ctx, release_right);
    frame();
    EXPECT_EQ(ch->state, CS_IDLE);
    EXPECT_EQ(current(), "motion_stop");
}

TEST_F(character_glb_test, jumps_and_lands_with_its_clips)
{
    send_input(ctx, press_jump);
    float top = 0.0f;
    bool flew = false;
    // 2.5 seconds, against a flight of about 2 * 3.5 / 9.8 = 0.71, which leaves time for the
    // landing clip to finish.
    for (int i = 0; i < 150; i++) {
        frame();
        // Latched, since the state is back to idle by the end of the loop.
        flew |= ch->state == CS_JUMPING;
        top = fmaxf(top, pos(1));
    }
    EXPECT_TRUE(flew);
    // v^2 / 2g with the take-off speed 3.5
    EXPECT_NEAR(top, 0.625f, 0.15f);
    EXPECT_EQ(ch->state, CS_IDLE);
    EXPECT_FALSE(ch->airborne);
    for (const char *clip : { "idle_to_jump", "jump", "jump_to_idle" })
        EXPECT_TRUE(clips_seen.count(clip)) << clip;
}
