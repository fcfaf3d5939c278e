// Tests for core/character: the state machine on a bare model whose clips
// play through the real animation queue, input (run factor, dash, jump
// request), and the controller driven by input messages in a real physics
// world: walking, jumping and landing, dashing, fall recovery, contact hooks
// and the scene's hand-over of control.
#include <gtest/gtest.h>

#include "core/camera.h"
#include "core/character.h"
#include "core/messagebus.h"
#include "core/physics.h"
#include "core/scene.h"
#include "core/vorn.h"
#include "tests/input_send.h"
#include "tests/phys_entity.h"
#include "tests/ui_test_harness.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// -- fixture ----------------------------------------------------------------------

static const char *all_clips[] = {
    "start", "start_to_idle", "idle", "motion_start", "motion", "motion_stop", "idle_to_jump",
    "motion_to_jump", "jump", "jump_to_idle", "jump_to_motion", "fall", "fall_to_idle",
};

// A bare character model 2 units tall with one joint and the clips the state
// machine asks for (transitions 0.25 s, loops 1 s), minus those left out.
struct clip_model {
    struct model3d      m = {};
    struct model3dtx    txm = {};

    explicit clip_model(std::vector<std::string> missing = {})
    {
        m.name = (char *)"hero";
        vec3_setup(m.aabb[0], -0.25f, 0.0f, -0.25f);
        vec3_setup(m.aabb[1], 0.25f, 2.0f, 0.25f);
        darray_init(m.animations);
        mat4x4 inv;
        mat4x4_identity(inv);
        EXPECT_EQ(model3d_add_skinning(&m, 1, &inv), 0);

        for (const char *name : all_clips) {
            bool skip = false;
            for (auto &x : missing)
                skip |= x == name;
            if (skip)
                continue;
            std::string n = name;
            float len = (n == "idle" || n == "motion" || n == "jump" || n == "fall" || n == "start")
                            ? 1.0f : 0.25f;
            struct animation *an = animation_new(&m, name, 1);
            float times[2] = { 0.0f, len };
            float values[6] = { 0, 0, 0, 0, 0, 0 };
            EXPECT_TRUE(animation_add_channel_interp(an, 2, times, values, 12, 0, CHAN_TRANSLATION,
                                                     CHAN_LINEAR));
        }

        // never the last reference: entities only count on it
        txm.model = &m;
        txm.ref.refclass = &ref_class_model3dtx;
        txm.ref.count = 1000;
        list_init(&txm.entities);
    }

    ~clip_model() { model3d_skeleton_clearout(&m); }
};

class character_test : public ::testing::Test {
protected:
    struct vorn_context             *ctx = nullptr;
    struct phys                     *phys = nullptr;
    struct scene                    *s = nullptr;
    std::unique_ptr<clip_model>     model = std::make_unique<clip_model>();
    std::vector<std::unique_ptr<phys_entity>> level;
    double                          t = 100.0;

    void SetUp() override
    {
        start_physics_engine(&ctx, &phys);
        if (HasFatalFailure())
            return;
        s = vorn_get_scene(ctx);
        ASSERT_FALSE(cerr_failed(scene_init(s, ctx)));
        ctx->scene_up = true;
        at(t);
    }

    void TearDown() override
    {
        // the scene drops the characters, the world the level's bodies
        if (ctx)
            vorn_done(ctx, 0);
        level.clear();
    }

    void at(double time)
    {
        ctx->ts.tv_sec = (time_t)time;
        ctx->ts.tv_nsec = (long)((time - std::floor(time)) * 1e9 + 0.5);
    }

    struct character *make(bool body = true, clip_model *cm = nullptr)
    {
        struct character *ch = ref_new(character, .txmodel = &(cm ? cm : model.get())->txm,
                                       .scene = s);
        EXPECT_NE(ch, nullptr);
        ch->speed = 1.0f;
        ch->can_jump = ch->can_dash = true;
        if (body) {
            EXPECT_NE(entity3d_add_physics(ch->entity, phys, 1.0, GEOM_CAPSULE, PHYS_BODY, 0, 0, 0),
                      nullptr);
        }
        return ch;
    }

    phys_entity &add_floor(float half, float x = 0.0f, float y = 0.0f)
    {
        static const vec3 mn = { -0.5f, 0, -0.5f }, mx = { 0.5f, 1, 0.5f };
        level.push_back(std::make_unique<phys_entity>(mn, mx, "floor"));
        phys_entity &f = *level.back();
        floor_mesh(f, half);
        f.place(x, y, 0);
        EXPECT_NE(entity3d_add_physics(&f.e, phys, 1.0, GEOM_TRIMESH, PHYS_GEOM, 0, 0, 0), nullptr);
        return f;
    }

    // A closed box from `mn` to `mx` with its faces turned outwards.
    phys_entity &add_box(const vec3 mn, const vec3 mx)
    {
        level.push_back(std::make_unique<phys_entity>(mn, mx, "box"));
        phys_entity &b = *level.back();
        std::vector<float> vx;
        for (int i = 0; i < 8; i++)
            for (int k = 0; k < 3; k++)
                vx.push_back(i & (1 << k) ? mx[k] : mn[k]);
        // each face: its four corners round the edge
        static const unsigned short faces[6][4] = {
            { 0, 2, 6, 4 }, { 1, 3, 7, 5 }, { 0, 1, 5, 4 },
            { 2, 3, 7, 6 }, { 0, 1, 3, 2 }, { 4, 5, 7, 6 },
        };
        std::vector<unsigned short> idx;
        for (auto &f : faces) {
            vec3 a, b0, n, out, centre, mid;
            const float *v[4];
            for (int i = 0; i < 4; i++)
                v[i] = &vx[f[i] * 3];
            vec3_sub(a, v[1], v[0]);
            vec3_sub(b0, v[2], v[0]);
            vec3_mul_cross(n, a, b0);
            vec3_add(centre, mn, mx);
            vec3_scale(centre, centre, 0.5f);
            vec3_add(mid, v[0], v[2]);
            vec3_scale(mid, mid, 0.5f);
            vec3_sub(out, mid, centre);
            bool flip = vec3_mul_inner(n, out) < 0.0f;
            unsigned short q[4] = { f[0], flip ? f[3] : f[1], f[2], flip ? f[1] : f[3] };
            idx.insert(idx.end(), { q[0], q[1], q[2], q[0], q[2], q[3] });
        }
        b.set_mesh(vx, idx);
        EXPECT_NE(entity3d_add_physics(&b.e, phys, 1.0, GEOM_TRIMESH, PHYS_GEOM, 0, 0, 0), nullptr);
        return b;
    }

    // A controlled character standing on a floor of half-size `half`.
    struct character *standing(float half = 20.0f)
    {
        add_floor(half);
        struct character *ch = make();
        scene_control_next(s);
        for (int i = 0; i < 10; i++)
            frame();
        return ch;
    }

    // One engine frame at 60 fps: movement, physics, every character's update.
    void frame()
    {
        t += 1.0 / 60.0;
        at(t);
        if (s->control)
            scene_characters_move(s);
        phys_step(phys, 1.0 / 60.0);
        struct character *ch;
        list_for_each_entry(ch, &s->characters, entry)
            entity3d_update(ch->entity, s);
        motion_reset(&s->mctl);
    }

    // Drop a character, controlled or not, for the next case.
    void drop(struct character *ch)
    {
        if (s->control == ch->entity)
            s->control = nullptr;
        ref_put_last(ch);
    }

    // Frames until the character has fallen past 60 below and been caught
    // back above -1; false when it is not within ten seconds.
    bool caught_from_a_fall(struct character *ch)
    {
        float lowest = 0.0f;
        for (int i = 0; i < 600; i++) {
            frame();
            lowest = fminf(lowest, y(ch));
            if (lowest < -60.0f && y(ch) > -1.0f)
                return true;
        }
        return false;
    }

    std::string current(struct character *ch)
    {
        struct queued_animation *qa = ani_current(ch->entity);
        return qa ? ch->entity->txmodel->model->animations.elems[qa->animation].name : "";
    }

    float y(struct character *ch) { return transform_pos(&ch->entity->xform, NULL)[1]; }
    float x(struct character *ch) { return transform_pos(&ch->entity->xform, NULL)[0]; }
};

// -- record and input ---------------------------------------------------------------

TEST_F(character_test, make_registers_and_drop_counts_down)
{
    struct character *a = make(false);
    struct character *b = make(false);
    EXPECT_EQ(s->mq.nr_characters, 2u);
    EXPECT_EQ(a->state, CS_IDLE);
    EXPECT_EQ(a->entity->priv, a);
    EXPECT_EQ(a->entity->update, character_update);
    EXPECT_EQ(list_first_entry(&s->characters, struct character, entry), a);
    // not controlled: no speed yet
    EXPECT_EQ(a->lin_speed, 0.0f);

    ref_put_last(b);
    EXPECT_EQ(s->mq.nr_characters, 1u);
    EXPECT_EQ(list_last_entry(&s->characters, struct character, entry), a);

    EXPECT_EQ(ref_new(character, .txmodel = &model->txm, .scene = NULL), nullptr);
    EXPECT_EQ(ref_new(character, .txmodel = NULL, .scene = s), nullptr);
    EXPECT_EQ(s->mq.nr_characters, 1u);
}

TEST_F(character_test, run_factor_and_jump_request)
{
    struct character *ch = make(false);
    scene_control_next(s);
    ASSERT_EQ(scene_control_character(s), ch);

    struct {
        float   trigger;
        uint8_t pad_rt;
        float   factor;
    } cases[] = {
        { 0.5f, 0, 4.5f }, { 0.5f, 1, 4.5f }, { 0.0f, 1, 3.0f }, { 0.0f, 0, 1.0f }, { -1.0f, 0, 0.0f },
    };
    for (auto &c : cases) {
        character_motion_reset(ch, s);
        struct message m;
        memset((void *)&m, 0, sizeof(m));
        m.type = MT_INPUT;
        m.input.trigger_r = c.trigger;
        m.input.pad_rt = c.pad_rt;
        character_handle_input(ch, s, &m);
        EXPECT_FLOAT_EQ(ch->lin_speed, 2.0f * c.factor) << c.trigger << " " << (int)c.pad_rt;
    }

    for (enum character_state st : { CS_JUMP_START, CS_JUMPING, CS_IDLE }) {
        ch->state = st;
        ch->jump = false;
        send_input(ctx, press_jump);
        EXPECT_EQ(ch->jump, st == CS_IDLE) << st;
    }
}

TEST_F(character_test, dash_boosts_once_and_run_factors_do_not_pile_up)
{
    add_floor(20.0f);
    struct character *ch = make();
    scene_control_next(s);
    send_input(ctx, press_right);
    for (int i = 0; i < 30; i++)
        frame();
    ASSERT_EQ(ch->state, CS_MOVING);
    EXPECT_FLOAT_EQ(ch->lin_speed, 2.0f);

    send_input(ctx, press_dash);
    EXPECT_FLOAT_EQ(ch->lin_speed, 3.0f);
    struct timespec started = ch->dash_started;
    EXPECT_TRUE(timespec_nonzero(&started));

    // a second dash within two seconds does not start; the run factor of
    // each frame's input applies to the boosted speed once
    for (int i = 0; i < 30; i++) {
        send_input(ctx, press_dash);
        send_input(ctx, press_run);
        EXPECT_FLOAT_EQ(ch->lin_speed, 9.0f) << i;
        frame();
    }
    EXPECT_EQ(ch->dash_started.tv_sec, started.tv_sec);

    // boost over after a second, cool-down over after two
    for (int i = 0; i < 40; i++)
        frame();
    EXPECT_FLOAT_EQ(ch->lin_speed, 2.0f);
    EXPECT_TRUE(timespec_nonzero(&ch->dash_started));
    for (int i = 0; i < 60; i++)
        frame();
    EXPECT_FALSE(timespec_nonzero(&ch->dash_started));
    send_input(ctx, press_dash);
    EXPECT_FLOAT_EQ(ch->lin_speed, 3.0f);

    // no dash without the ability
    ch->can_dash = false;
    memset(&ch->dash_started, 0, sizeof(ch->dash_started));
    character_motion_reset(ch, s);
    send_input(ctx, press_dash);
    EXPECT_FLOAT_EQ(ch->lin_speed, 2.0f);
}

// -- state machine ----------------------------------------------------------------------

TEST_F(character_test, state_machine_rows)
{
    struct {
        enum character_state    from;
        bool                    airborne;
        enum character_state    request;
        const char              *missing;
        enum character_state    to;
        const char              *clip;
    } rows[] = {
        { CS_START, false, CS_IDLE, "", CS_START, "" },
        { CS_START, false, CS_MOVING, "", CS_WAKING, "start_to_idle" },
        { CS_WAKING, false, CS_MOVING, "", CS_WAKING, "" },
        { CS_IDLE, false, CS_MOVING, "", CS_MOVING, "motion_start" },
        { CS_MOVING, false, CS_MOVING, "", CS_MOVING, "" },
        { CS_MOVING, false, CS_IDLE, "", CS_IDLE, "motion_stop" },
        { CS_JUMPING, false, CS_IDLE, "", CS_IDLE, "jump_to_idle" },
        { CS_FALLING, false, CS_IDLE, "", CS_IDLE, "fall_to_idle" },
        { CS_FALLING, true, CS_IDLE, "", CS_FALLING, "" },
        { CS_JUMP_START, false, CS_IDLE, "", CS_JUMP_START, "" },
        { CS_FALLING, false, CS_MOVING, "", CS_MOVING, "jump_to_motion" },
        // queued behind nothing: it starts with the next update
        { CS_FALLING, true, CS_MOVING, "", CS_MOVING, "" },
        { CS_JUMP_START, false, CS_MOVING, "", CS_JUMP_START, "" },
        { CS_IDLE, false, CS_JUMP_START, "", CS_JUMP_START, "idle_to_jump" },
        { CS_MOVING, false, CS_JUMP_START, "", CS_JUMP_START, "motion_to_jump" },
        { CS_JUMPING, false, CS_JUMP_START, "", CS_IDLE, "jump_to_idle" },
        { CS_FALLING, false, CS_JUMP_START, "", CS_JUMP_START, "idle_to_jump" },
        { CS_JUMP_START, false, CS_JUMPING, "", CS_JUMPING, "jump" },
        { CS_IDLE, false, CS_JUMPING, "", CS_IDLE, "" },
        { CS_MOVING, false, CS_FALLING, "", CS_FALLING, "fall" },
        { CS_IDLE, false, CS_FALLING, "", CS_FALLING, "fall" },
        { CS_JUMPING, true, CS_FALLING, "", CS_JUMPING, "" },
        { CS_JUMP_START, true, CS_FALLING, "", CS_JUMP_START, "" },
        { CS_IDLE, false, CS_MOVING, "motion_start", CS_IDLE, "" },
        { CS_IDLE, false, CS_MOVING, "motion", CS_IDLE, "motion_start" },
        { CS_IDLE, false, CS_JUMP_START, "idle_to_jump", CS_IDLE, "" },
        { CS_MOVING, false, CS_JUMP_START, "motion_to_jump", CS_MOVING, "" },
        { CS_JUMP_START, true, CS_JUMPING, "jump", CS_JUMPING, "" },
    };

    for (auto &r : rows) {
        clip_model cm({ r.missing });
        struct character *ch = make(false, &cm);
        ch->state = r.from;
        ch->airborne = r.airborne;
        vec3_setup(ch->motion, 1, 0, 0);

        character_set_state(ch, s, r.request);
        std::string what = std::string(character_state_string[r.from]) + " -> " +
                           character_state_string[r.request] + " without '" + r.missing + "'";
        EXPECT_EQ(ch->state, r.to) << what;
        EXPECT_EQ(current(ch), r.clip) << what;

        ref_put_last(ch);
    }
}

TEST_F(character_test, clip_ends_move_the_machine_on)
{
    struct character *ch = make(false);
    ch->state = CS_START;

    character_set_state(ch, s, CS_MOVING);
    EXPECT_EQ(ch->state, CS_WAKING);
    t += 0.3;
    at(t);
    entity3d_update(ch->entity, s);
    EXPECT_EQ(ch->state, CS_IDLE);
    EXPECT_EQ(current(ch), "idle");

    vec3_setup(ch->motion, 1, 0, 0);
    character_set_state(ch, s, CS_MOVING);
    EXPECT_EQ(current(ch), "motion_start");
    t += 0.3;
    at(t);
    entity3d_update(ch->entity, s);
    EXPECT_EQ(ch->state, CS_MOVING);
    // the queue holds a frame after a clearing push, then moves on
    t += 0.02;
    at(t);
    entity3d_update(ch->entity, s);
    EXPECT_EQ(current(ch), "motion");
}

// -- movement in a physics world -----------------------------------------------------------

TEST_F(character_test, walks_the_expected_distance_and_stops)
{
    add_floor(20.0f);
    struct character *ch = make();
    scene_control_next(s);

    for (int i = 0; i < 10; i++)
        frame();
    EXPECT_FALSE(ch->airborne);
    EXPECT_EQ(ch->state, CS_IDLE);
    EXPECT_NEAR(y(ch), 0.001f, 1e-3f);

    send_input(ctx, press_right);
    for (int i = 0; i < 120; i++)
        frame();
    EXPECT_EQ(ch->state, CS_MOVING);
    EXPECT_EQ(current(ch), "motion");
    // two seconds at 2 units per second (the first step at 30 %)
    EXPECT_NEAR(x(ch), 4.0f, 0.2f);
    EXPECT_NEAR(y(ch), 0.001f, 1e-2f);
    EXPECT_EQ(ch->collision, &level[0]->e);

    send_input(ctx, release_right);
    frame();
    EXPECT_EQ(ch->state, CS_IDLE);
    EXPECT_EQ(current(ch), "motion_stop");
    float stopped = x(ch);
    for (int i = 0; i < 30; i++)
        frame();
    EXPECT_NEAR(x(ch), stopped, 0.05f);
}

TEST_F(character_test, jumps_to_the_expected_height_and_lands)
{
    struct character *ch = standing();

    send_input(ctx, press_jump);
    float top = 0.0f;
    bool started = false, flew = false;
    for (int i = 0; i < 120; i++) {
        frame();
        started |= ch->state == CS_JUMP_START;
        flew |= ch->state == CS_JUMPING;
        top = fmaxf(top, y(ch));
    }
    EXPECT_TRUE(started);
    EXPECT_TRUE(flew);
    // v^2 / 2g with v = 3.5
    EXPECT_NEAR(top, 0.625f, 0.1f);
    EXPECT_EQ(ch->state, CS_IDLE);
    EXPECT_FALSE(ch->airborne);
    EXPECT_NEAR(y(ch), 0.001f, 1e-2f);
}

TEST_F(character_test, standing_jump_with_a_direction_held_leaves_the_ground)
{
    struct character *ch = standing();

    send_input(ctx, press_right);
    send_input(ctx, press_jump);
    float top = 0.0f;
    for (int i = 0; i < 60; i++) {
        frame();
        top = fmaxf(top, y(ch));
    }
    EXPECT_GT(top, 0.4f);
}

TEST_F(character_test, running_jump_flies_forward_and_lands_moving)
{
    struct character *ch = standing();
    send_input(ctx, press_right);
    for (int i = 0; i < 30; i++)
        frame();
    ASSERT_EQ(ch->state, CS_MOVING);

    send_input(ctx, press_jump);
    float top = 0.0f, x0 = x(ch);
    bool flew = false;
    for (int i = 0; i < 90; i++) {
        frame();
        flew |= ch->state == CS_JUMPING;
        top = fmaxf(top, y(ch));
    }
    EXPECT_TRUE(flew);
    EXPECT_GT(top, 0.4f);
    EXPECT_GT(x(ch), x0 + 1.0f);
    EXPECT_FALSE(ch->airborne);
    EXPECT_EQ(ch->state, CS_MOVING);
}

TEST_F(character_test, recovers_after_a_long_drop)
{
    add_floor(2.0f);
    struct character *ch = make();
    s->limbo_height = 70.0f;
    scene_control_next(s);

    send_input(ctx, press_right);
    float lowest = 0.0f;
    bool recovered = false;
    for (int i = 0; i < 600 && !recovered; i++) {
        frame();
        if (y(ch) < lowest)
            lowest = y(ch);
        recovered = lowest < -60.0f && y(ch) > -1.0f;
    }
    ASSERT_TRUE(recovered);
    EXPECT_LT(x(ch), 2.5f);
    // the spot it was put back on is all it remembers
    EXPECT_EQ(ch->history.head, 1u);
    EXPECT_FALSE(ch->history.wrapped);

    send_input(ctx, release_right);
    for (int i = 0; i < 60; i++)
        frame();
    EXPECT_FALSE(ch->airborne);
    EXPECT_NEAR(y(ch), 0.0f, 0.05f);
}

TEST_F(character_test, no_recovery_without_a_limbo_height)
{
    add_floor(2.0f);
    struct character *ch = make();
    scene_control_next(s);
    send_input(ctx, press_right);
    for (int i = 0; i < 400; i++)
        frame();
    EXPECT_LT(y(ch), -70.0f);
}

TEST_F(character_test, without_a_body_it_walks_its_transform)
{
    struct character *ch = make(false);
    scene_control_next(s);
    send_input(ctx, press_right);
    frame();
    EXPECT_FALSE(ch->airborne);
    // no ground normal ever: the velocity stays zero
    EXPECT_EQ(x(ch), 0.0f);

    // a degenerate ground normal along X gives no NaN
    vec3_setup(ch->normal, 1.0f, 0.0f, 0.0f);
    frame();
    frame();
    EXPECT_TRUE(std::isfinite(x(ch)));
    EXPECT_GT(x(ch), 0.0f);
    EXPECT_TRUE(std::isfinite(ch->velocity[1]));
}

// Counts of the contact hooks of two neighbouring floors.
static int connects[2], disconnects[2];
static void on_connect(entity3d *, entity3d *, void *data) { connects[(long)data]++; }
static void on_disconnect(entity3d *, entity3d *, void *data) { disconnects[(long)data]++; }

TEST_F(character_test, contact_hooks_and_a_deleted_floor)
{
    phys_entity &a = add_floor(2.0f, 0.0f);
    phys_entity &b = add_floor(2.0f, 4.0f);
    a.e.connect = b.e.connect = on_connect;
    a.e.disconnect = b.e.disconnect = on_disconnect;
    a.e.connect_priv = (void *)0L;
    b.e.connect_priv = (void *)1L;
    connects[0] = connects[1] = disconnects[0] = disconnects[1] = 0;

    struct character *ch = make();
    scene_control_next(s);
    for (int i = 0; i < 10; i++)
        frame();
    EXPECT_EQ(connects[0], 1);

    send_input(ctx, press_right);
    for (int i = 0; i < 90; i++)
        frame();
    EXPECT_EQ(disconnects[0], 1);
    EXPECT_EQ(connects[1], 1);
    EXPECT_EQ(ch->last_collision, &b.e);

    // the floor goes away: nothing points at it any more
    phys_body_done(b.e.phys_body);
    b.e.phys_body = NULL;
    EXPECT_EQ(ch->collision, nullptr);
    EXPECT_EQ(ch->last_collision, nullptr);
}

// A character left behind has no input but keeps its ground: when its
// floor goes it falls, lands on the floor below in the idle pose, and then
// stays; it still tells the floors it steps off and onto.
TEST_F(character_test, left_behind_falls_when_its_floor_goes_and_lands)
{
    phys_entity &upper = add_floor(2.0f);
    phys_entity &lower = add_floor(6.0f, 0.0f, -3.0f);
    upper.e.connect = lower.e.connect = on_connect;
    upper.e.disconnect = lower.e.disconnect = on_disconnect;
    upper.e.connect_priv = (void *)0L;
    lower.e.connect_priv = (void *)1L;
    connects[0] = connects[1] = disconnects[0] = disconnects[1] = 0;

    struct character *left = make();
    struct character *other = make();
    vec3 aside = { 4.0f, -3.0f, 0.0f };
    entity3d_position(other->entity, aside);
    scene_control_next(s);
    for (int i = 0; i < 10; i++)
        frame();
    scene_control_next(s);
    ASSERT_EQ(scene_control_character(s), other);
    frame();
    EXPECT_EQ(left->state, CS_IDLE);
    EXPECT_NEAR(y(left), 0.001f, 1e-3f);

    // the upper floor is taken away, as a switch raises its planks
    vec3 raised = { 0.0f, 100.0f, 0.0f };
    entity3d_position(&upper.e, raised);
    bool fell = false;
    for (int i = 0; i < 120; i++) {
        frame();
        fell |= left->state == CS_FALLING;
    }
    EXPECT_TRUE(fell);
    EXPECT_FALSE(left->airborne);
    EXPECT_EQ(left->state, CS_IDLE);
    EXPECT_NEAR(y(left), -3.0f + 0.001f, 1e-2f);
    EXPECT_EQ(disconnects[0], 1);
    EXPECT_EQ(connects[1], 2);  // the other one landed there too

    vec3 landed;
    transform_pos(&left->entity->xform, landed);
    for (int i = 0; i < 300; i++)
        frame();
    vec3 now, moved;
    transform_pos(&left->entity->xform, now);
    vec3_sub(moved, now, landed);
    EXPECT_LT(vec3_len(moved), 1e-3f);
    EXPECT_FALSE(dBodyIsEnabled(left->entity->phys_body->body));
}

// A jump pressed in the frame control passes on is not carried out: not by
// the character left behind, nor when control comes back to it.
TEST_F(character_test, jump_pressed_as_control_leaves_never_fires)
{
    struct character *ch = standing();
    struct character *other = make();
    vec3 aside = { 4.0f, 0.0f, 0.0f };
    entity3d_position(other->entity, aside);

    send_input(ctx, press_jump);
    ASSERT_TRUE(ch->jump);
    scene_control_next(s);
    for (int i = 0; i < 30; i++)
        frame();
    EXPECT_EQ(ch->state, CS_IDLE);

    scene_control_next(s);
    ASSERT_EQ(scene_control_character(s), ch);
    float top = 0.0f;
    bool took_off = false;
    for (int i = 0; i < 60; i++) {
        frame();
        took_off |= ch->state == CS_JUMP_START;
        top = fmaxf(top, y(ch));
    }
    EXPECT_FALSE(took_off);
    EXPECT_LT(top, 0.01f);
}

// -- scene control ------------------------------------------------------------------------

TEST_F(character_test, control_passes_in_creation_order)
{
    ASSERT_FALSE(cerr_failed(scene_camera_add(s).err));
    struct character *c[3] = { make(false), make(false), make(false) };

    scene_control_next(s);
    EXPECT_EQ(s->control, c[0]->entity);
    EXPECT_EQ(c[0]->camera, s->camera);

    vec3_setup(c[0]->motion, 1, 0, 0);
    s->camera->dist = 3.0f;
    scene_control_next(s);
    EXPECT_EQ(s->control, c[1]->entity);
    EXPECT_EQ(c[0]->camera, nullptr);
    EXPECT_EQ(c[0]->motion[0], 0.0f);
    EXPECT_EQ(s->camera->dist, 10.0f);

    scene_control_next(s);
    scene_control_next(s);
    EXPECT_EQ(s->control, c[0]->entity);
}

TEST_F(character_test, a_single_controlled_character_keeps_control)
{
    ASSERT_FALSE(cerr_failed(scene_camera_add(s).err));
    struct character *ch = make(false);
    scene_control_next(s);
    s->camera->dist = 3.0f;
    scene_control_next(s);
    EXPECT_EQ(s->control, ch->entity);
    EXPECT_EQ(s->camera->dist, 3.0f);
}

// -- follow camera --------------------------------------------------------------------------

TEST_F(character_test, follow_camera_pulls_in_before_a_wall)
{
    ASSERT_FALSE(cerr_failed(scene_camera_add(s).err));
    struct character *ch = standing();
    EXPECT_EQ(scene_control_character(s), ch);

    // nothing in the way: the wanted distance, 3/4 of the height times 3
    camera_update(s->camera, s);
    EXPECT_NEAR(s->camera->dist, 4.5f, 1e-4f);

    // a wall 2 units behind the character, facing it, between it and the camera
    static const vec3 mn = { -0.5f, 0, -0.5f }, mx = { 0.5f, 1, 0.5f };
    level.push_back(std::make_unique<phys_entity>(mn, mx, "wall"));
    phys_entity &wall = *level.back();
    wall.set_mesh({ -5, -5, 2, 5, -5, 2, 5, 5, 2, -5, 5, 2 }, { 0, 2, 1, 0, 3, 2 });
    ASSERT_NE(entity3d_add_physics(&wall.e, phys, 1.0, GEOM_TRIMESH, PHYS_GEOM, 0, 0, 0), nullptr);

    transform_set_updated(&s->camera->xform);
    camera_update(s->camera, s);
    EXPECT_LT(s->camera->dist, 2.05f);
    EXPECT_GT(s->camera->dist, 1.5f);
}

// -- motion panel ---------------------------------------------------------------------------

TEST_F(character_test, motion_panel_shows_the_controlled_character)
{
    ui_harness ui;
    struct character *ch = make(false);
    scene_control_next(s);
    ctx->debug_ui_up = true;
    debug_module *dbgm = ui_debug_module(DEBUG_CHARACTER_MOTION);

    dbgm->display = true;
    std::string text = ui.capture([&] {
        ui_log_begin();
        character_move(ch, s);
    });
    EXPECT_NE(text.find("collision <none>"), std::string::npos) << text;
    EXPECT_NE(text.find("upness 0.000000"), std::string::npos) << text;
    EXPECT_NE(text.find("state idle"), std::string::npos) << text;
    ImGuiWindow *w = ui_window_containing("character hero");
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->Active);

    // hidden: the window is not submitted at all
    dbgm->display = false;
    ui.frame([&] { character_move(ch, s); });
    EXPECT_FALSE(w->Active);

    ctx->debug_ui_up = false;
}

// -- motion history and fall recovery ------------------------------------------------------

TEST_F(character_test, recovery_returns_to_the_oldest_recorded_place)
{
    s->limbo_height = 70.0f;
    struct {
        const char  *what;
        int         recorded;   // positions P1..Pn at x = 1..n, y = 5
        float       y;          // where the character is when it updates
        float       back_x;     // where it is after; 0: not moved
    } cases[] = {
        { "three recorded", 3, -70.0f, 1.0f },
        { "ten recorded, the ring holds P3..P10", 10, -70.0f, 3.0f },
        { "not far enough", 3, -60.0f, 0.0f },
        { "pushed up as far", 3, 80.0f, 1.0f },
        { "nothing recorded", 0, -500.0f, 0.0f },
    };

    for (auto &c : cases) {
        struct character *ch = make(false);
        for (int i = 1; i <= c.recorded; i++) {
            vec3_setup(ch->history.pos[ch->history.head], (float)i, 5.0f, 0.0f);
            ch->history.head = (ch->history.head + 1) % CHARACTER_HISTORY;
            if (!ch->history.head)
                ch->history.wrapped = true;
        }
        vec3 pos = { 0.0f, c.y, 0.0f };
        entity3d_position(ch->entity, pos);
        entity3d_update(ch->entity, s);

        if (c.back_x != 0.0f) {
            EXPECT_FLOAT_EQ(x(ch), c.back_x) << c.what;
            EXPECT_FLOAT_EQ(y(ch), 5.0f) << c.what;
            // emptied but for the spot it was put back on
            EXPECT_EQ(ch->history.head, 1u) << c.what;
            EXPECT_FALSE(ch->history.wrapped) << c.what;
            EXPECT_FLOAT_EQ(ch->history.pos[0][0], c.back_x) << c.what;
        } else {
            EXPECT_FLOAT_EQ(x(ch), 0.0f) << c.what;
            EXPECT_FLOAT_EQ(y(ch), c.y) << c.what;
        }
        ref_put_last(ch);
    }
}

// Remembered spots P1.. on a floor reaching to 2 in x and z; the character
// is found far below them and put back on the oldest spot that has ground
// under its centre, which it then remembers. A spot at the rim, its centre
// over the void and one ground ray on the floor, is passed over.
TEST_F(character_test, recovery_skips_spots_with_no_ground_under_the_centre)
{
    add_floor(2.0f);
    s->limbo_height = 70.0f;
    struct {
        const char          *what;
        std::vector<float>  xs;     // the spots, oldest first, at y = 0.001
        float               back_x;
    } cases[] = {
        { "the oldest at the rim", { 2.2f, 1.5f, 1.0f }, 1.5f },
        { "all on the floor", { 1.0f, 0.5f }, 1.0f },
        // nowhere better to go: the oldest, as before, and remembered, so
        // that it is caught again
        { "all at the rim", { 2.2f, 2.15f }, 2.2f },
    };

    for (auto &c : cases) {
        struct character *ch = make();
        for (float sx : c.xs) {
            vec3_setup(ch->history.pos[ch->history.head], sx, 0.001f, 0.0f);
            ch->history.head++;
        }
        vec3 below = { 0.0f, -75.0f, 0.0f };
        entity3d_position(ch->entity, below);
        entity3d_update(ch->entity, s);

        EXPECT_FLOAT_EQ(x(ch), c.back_x) << c.what;
        EXPECT_NEAR(y(ch), 0.001f, 1e-4f) << c.what;
        EXPECT_EQ(ch->history.head, 1u) << c.what;
        EXPECT_FALSE(ch->history.wrapped) << c.what;
        drop(ch);
    }
}

// A falling character whose capsule touches the side of a box slides down
// it and lands on the floor below; it never hangs there with no speed.
TEST_F(character_test, falls_past_the_side_of_a_box_it_touches)
{
    static const vec3 box_min = { -2.0f, -3.0f, -2.0f }, box_max = { 2.0f, 0.0f, 2.0f };
    add_box(box_min, box_max);
    add_floor(10.0f, 0.0f, -6.0f);

    // The capsule (radius 0.25) sinks 0.02 into the side, its feet a little
    // below the box's top.
    struct {
        const char  *what;
        vec3        at;
        float       vy;     // its vertical speed as the case starts
    } cases[] = {
        { "falling past the east side", { 2.23f, -1.2f, 0.0f }, -1.0f },
        { "falling past the south side", { 0.0f, -1.2f, 2.23f }, -1.0f },
        { "rising past the east side", { 2.23f, -1.2f, 0.0f }, 2.0f },
    };

    for (auto &c : cases) {
        struct character *ch = make();
        scene_control_next(s);
        ASSERT_EQ(scene_control_character(s), ch) << c.what;
        struct phys_body *pb = ch->entity->phys_body;
        entity3d_position(ch->entity, c.at);
        // in the air, as a fall or a jump leaves it
        ch->airborne = true;
        ch->state = CS_FALLING;
        phys_body_enable(pb, true);
        phys_body_attach_motor(pb, false);
        vec3 v = { 0.0f, c.vy, 0.0f };
        phys_body_set_velocity(pb, v);

        int still_in_air = 0;
        for (int i = 0; i < 180; i++) {
            frame();
            vec3 now;
            phys_body_get_velocity(pb, now);
            if (ch->airborne && vec3_len(now) < 1e-3f)
                still_in_air++;
        }
        EXPECT_EQ(still_in_air, 0) << c.what << ": frames in the air with no speed";
        EXPECT_FALSE(ch->airborne) << c.what;
        EXPECT_NEAR(y(ch), -6.0f + 0.001f, 1e-2f) << c.what << " at x " << x(ch);
        drop(ch);
    }
}

// A character that has never walked on the ground, only stood and jumped in
// place, is caught when it then jumps off its floor; one caught jumps off
// again at once and is caught again.
TEST_F(character_test, caught_after_only_jumping_and_right_after_a_catch)
{
    add_floor(2.0f);
    s->limbo_height = 70.0f;
    struct {
        const char  *what;
        int         jumps_in_place;
        int         catches;    // jumps off the rim right after each catch
    } cases[] = {
        { "stood still, jumps off", 0, 1 },
        { "jumped in place, jumps off", 3, 1 },
        { "caught, jumps off at once", 0, 3 },
    };

    for (auto &c : cases) {
        struct character *ch = make();
        // 0.2 short of the east rim
        vec3 start = { 1.8f, 0.0f, 0.0f };
        entity3d_position(ch->entity, start);
        scene_control_next(s);
        ASSERT_EQ(scene_control_character(s), ch) << c.what;
        for (int i = 0; i < 10; i++)
            frame();

        for (int j = 0; j < c.jumps_in_place; j++) {
            send_input(ctx, press_jump);
            for (int i = 0; i < 90; i++)
                frame();
            ASSERT_EQ(ch->state, CS_IDLE) << c.what;
        }

        int caught = 0;
        for (int n = 0; n < c.catches; n++) {
            // off the rim to the east: a running jump from standing
            send_input(ctx, press_right);
            send_input(ctx, press_jump);
            bool back = caught_from_a_fall(ch);
            send_input(ctx, release_right);
            if (!back)
                break;
            caught++;
        }
        EXPECT_EQ(caught, c.catches) << c.what;

        for (int i = 0; i < 60; i++)
            frame();
        EXPECT_FALSE(ch->airborne) << c.what;
        EXPECT_NEAR(y(ch), 0.0f, 0.05f) << c.what;
        EXPECT_LE(fabsf(x(ch)), 2.0f) << c.what;
        drop(ch);
    }
}

// A character that has only stood still, never moving on the ground, is
// caught when it is then set beside its floor, in control or left behind:
// the spot it stands on is remembered though no move records it.
TEST_F(character_test, caught_after_only_standing_still)
{
    add_floor(2.0f);
    s->limbo_height = 70.0f;

    for (bool controlled : { true, false }) {
        const char *what = controlled ? "in control" : "left behind";
        struct character *ch = make();
        struct character *other = controlled ? nullptr : make();
        vec3 at = { 1.0f, 0.0f, 0.0f }, aside = { -1.0f, 0.0f, 0.0f };
        entity3d_position(ch->entity, at);
        if (other)
            entity3d_position(other->entity, aside);
        scene_control_next(s);
        if (other)
            scene_control_next(s);
        ASSERT_EQ(scene_control_character(s), other ? other : ch) << what;
        for (int i = 0; i < 30; i++)
            frame();
        // at rest: forget what settling on the floor recorded
        ch->history = {};
        for (int i = 0; i < 30; i++)
            frame();

        vec3 beside = { 5.0f, 0.0f, 0.0f };
        entity3d_position(ch->entity, beside);
        EXPECT_TRUE(caught_from_a_fall(ch)) << what;
        for (int i = 0; i < 60; i++)
            frame();
        EXPECT_FALSE(ch->airborne) << what;
        EXPECT_NEAR(x(ch), 1.0f, 0.05f) << what;
        EXPECT_NEAR(y(ch), 0.0f, 0.05f) << what;
        if (other)
            drop(other);
        drop(ch);
    }
}

// Six floors in a row, each 2 wide, as an island and the planks beyond it;
// the character walks from the first onto the last, so that every spot in
// its ring is on the last. Floors are taken away; caught, it comes back on
// the last ground it stood on that is still there, else on its start spot.
// With no ground left anywhere it is put back in the air and caught again
// and again, until ground comes back.
TEST_F(character_test, recovery_comes_back_on_ground_still_there)
{
    s->limbo_height = 70.0f;
    struct {
        const char          *what;
        std::vector<int>    gone;       // floors 0..5 taken away
        float               back_min, back_max;
    } cases[] = {
        { "the last floor goes: back on the one before", { 5 }, 7.0f, 9.05f },
        { "two go: back on the third from the end", { 4, 5 }, 5.0f, 7.05f },
        { "all but the first go: back on its start spot", { 1, 2, 3, 4, 5 }, -0.05f, 0.05f },
        { "all go: caught in the air until the last comes back", { 0, 1, 2, 3, 4, 5 }, 9.0f, 11.0f },
    };

    for (auto &c : cases) {
        level.clear();
        std::vector<phys_entity *> floors;
        for (int k = 0; k < 6; k++)
            floors.push_back(&add_floor(1.0f, 2.0f * (float)k));
        struct character *ch = make();
        scene_control_next(s);
        ASSERT_EQ(scene_control_character(s), ch) << c.what;
        for (int i = 0; i < 10; i++)
            frame();
        send_input(ctx, press_right);
        for (int i = 0; i < 600 && x(ch) < 10.3f; i++)
            frame();
        send_input(ctx, release_right);
        for (int i = 0; i < 30; i++)
            frame();
        ASSERT_GT(x(ch), 10.0f) << c.what;
        ASSERT_FALSE(ch->airborne) << c.what;

        for (int k : c.gone)
            floors[k]->place(2.0f * (float)k, 100.0f, 0.0f);
        int catches = 0;
        bool falling = false, returned = false;
        for (int i = 0; i < 1200 && catches < 3; i++) {
            frame();
            if (y(ch) < -60.0f) {
                falling = true;
            } else if (falling && y(ch) > -1.0f) {
                falling = false;
                catches++;
            }
            // caught twice with nothing under it: the last floor comes back
            // as it falls again
            if (c.gone.size() == 6 && catches == 2 && y(ch) < -10.0f && !returned) {
                floors[5]->place(10.0f, 0.0f, 0.0f);
                returned = true;
            }
            if (c.gone.size() < 6 && catches == 1)
                break;
        }
        EXPECT_EQ(catches, c.gone.size() == 6 ? 3 : 1) << c.what;
        for (int i = 0; i < 60; i++)
            frame();
        EXPECT_FALSE(ch->airborne) << c.what;
        EXPECT_NEAR(y(ch), 0.0f, 0.05f) << c.what;
        EXPECT_GE(x(ch), c.back_min) << c.what;
        EXPECT_LE(x(ch), c.back_max) << c.what;
        drop(ch);
    }
}
