// Tests for core/scene: set-up and teardown, the movement of a controlled
// entity, the per-frame camera turns, the input handler, cameras with their
// shadow fit, the follow step and the colour-grading autoswitch.
//
// Each case starts the engine once (with a window under Xvfb where cameras
// need a viewport) and drives a scene of its own.
#include <gtest/gtest.h>

#include "core/debug_draw.h"
#include "core/json.h"
#include "core/lut.h"
#include "core/logger.h"
#include "core/memory.h"
#include "core/mesh.h"
#include "core/pipeline.h"
#include "core/scene.h"
#include "core/shader.h"
#include "core/vorn.h"
#include "tests/engine_test_config.h"
#include "tests/bare_entity.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

// -- helpers --------------------------------------------------------------------

static struct message input_message(void)
{
    struct message m;
    memset((void *)&m, 0, sizeof(m));
    m.type = MT_INPUT;
    return m;
}

static bool subviews_equal(const struct subview *a, const struct subview *b, int n)
{
    return !memcmp((const void *)a, (const void *)b, sizeof(*a) * n);
}

// Tell whether two light views hold the same cascade fit, within float noise.
// Compare the light fits of cascades 0..n-1.
static bool light_fit_matches(const struct view *a, const struct view *b, int n = CASCADES_MAX)
{
    for (int i = 0; i < n; i++)
        for (int c = 0; c < 4; c++)
            for (int r = 0; r < 4; r++) {
                if (fabsf(a->subview[i].view_mx[c][r] - b->subview[i].view_mx[c][r]) > 1e-3f)
                    return false;
                if (fabsf(a->subview[i].proj_mx[c][r] - b->subview[i].proj_mx[c][r]) > 1e-5f)
                    return false;
            }
    return true;
}

// Move every element of a non-empty list from one head to another.
static void list_move_all(struct list *dst, struct list *src)
{
    *dst = *src;
    dst->next->prev = dst;
    dst->prev->next = dst;
    list_init(src);
}

// Set the engine's frame clock to t seconds.
static void set_time(struct vorn_context *ctx, double t)
{
    ctx->ts.tv_sec  = (time_t)t;
    ctx->ts.tv_nsec = (long)((t - floor(t)) * 1e9 + 0.5);
}

class scene_test : public ::testing::Test {
protected:
    struct vorn_context             *ctx = nullptr;
    std::unique_ptr<struct scene>   s = std::make_unique<struct scene>();
    bool                            scene_up = false;

    void start(bool graphics, enum lut_preset *presets = nullptr)
    {
        struct vorn_config cfg =
            test_engine_config("scene test", VORN_CFG_LOG_QUIET | (graphics ? VORN_CFG_GRAPHICS : 0));
        cfg.lut_presets = presets;
        auto res = vorn_init(&cfg, 0, nullptr, nullptr);
        ASSERT_FALSE(cerr_failed(res.err));
        ctx = res.val;

        ASSERT_FALSE(cerr_failed(scene_init(s.get(), ctx)));
        scene_up = true;
    }

    void TearDown() override
    {
        if (scene_up)
            scene_done(s.get());
        if (ctx)
            vorn_done(ctx, 0);
    }
};

// -- set-up and teardown ----------------------------------------------------------

TEST_F(scene_test, init_state)
{
    struct vorn_context *c = nullptr;
    {
        struct vorn_config cfg = {};
        cfg.flags = VORN_CFG_LOG_QUIET;
        auto res = vorn_init(&cfg, 0, nullptr, nullptr);
        ASSERT_FALSE(cerr_failed(res.err));
        ctx = c = res.val;
    }

    memset((void *)s.get(), 0x5a, sizeof(*s));
    ASSERT_FALSE(cerr_failed(scene_init(s.get(), c)));
    scene_up = true;

    EXPECT_EQ(s->ctx, c);
    EXPECT_STREQ(s->name, "");
    EXPECT_TRUE(list_empty(&s->mq.txmodels));
    EXPECT_EQ(s->mq.priv, s.get());
    EXPECT_TRUE(list_empty(&s->characters));
    EXPECT_TRUE(list_empty(&s->instantiators));
    EXPECT_TRUE(list_empty(&s->sfxc.sfxs));
    EXPECT_EQ(s->control, nullptr);
    EXPECT_EQ(s->camera, nullptr);
    EXPECT_EQ(s->nr_cameras, 0);
    EXPECT_EQ(s->light.nr_lights, 0);
    for (int i = 0; i < LIGHTS_MAX; i++) {
        EXPECT_EQ(s->light.attenuation[i * 3 + 0], 1.0f) << i;
        EXPECT_EQ(s->light.attenuation[i * 3 + 1], 0.0f) << i;
        EXPECT_EQ(s->light.attenuation[i * 3 + 2], 0.0f) << i;
        EXPECT_EQ(s->light.directional[i], 1) << i;
    }
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(s->light.ambient[k], 0.1f);
        EXPECT_EQ(s->light.shadow_tint[k], 0.1f);
    }
    EXPECT_EQ(s->lin_speed, 0.0f);
    EXPECT_EQ(s->ang_speed, 0.0f);
    EXPECT_EQ(s->limbo_height, 0.0f);
    EXPECT_EQ(s->fullscreen, 0);
    EXPECT_EQ(s->lut_autoswitch, 0);
    EXPECT_EQ(s->lut_timer, nullptr);
    EXPECT_EQ(s->json, nullptr);
    EXPECT_EQ(s->file_name, nullptr);
    EXPECT_EQ(s->ls, nullptr);
    EXPECT_EQ(s->inspector.entity, nullptr);

    // The input handler is on the bus: a zoom press reaches the camera.
    ASSERT_FALSE(cerr_failed(scene_camera_add(s.get()).err));
    struct message m = input_message();
    m.input.zoom = 1;
    message_send(c, &m);
    EXPECT_EQ(s->camera->zoom, 1u);
}

TEST_F(scene_test, init_fails_with_its_subscription)
{
    struct vorn_config cfg = {};
    cfg.flags = VORN_CFG_LOG_QUIET;
    auto res = vorn_init(&cfg, 0, nullptr, nullptr);
    ASSERT_FALSE(cerr_failed(res.err));
    ctx = res.val;

    mem_fail_inject(0);
    cerr err = scene_init(s.get(), ctx);
    mem_fail_inject(-1);
    EXPECT_EQ(err.err, CERR_NOMEM);
}

// Teardown frees what loading leaves behind (the sanitizer's leak check
// holds the rest) and empties the lists, whether or not a level was loaded.
TEST_F(scene_test, done_frees_leftovers)
{
    start(false);

    for (int i = 0; i < 3; i++) {
        auto *inst = (struct instantiator *)mem_alloc(sizeof(struct instantiator), .zero = 1);
        ASSERT_NE(inst, nullptr);
        inst->name = "tree";
        list_append(&s->instantiators, &inst->entry);
    }
    ASSERT_FALSE(cerr_failed(mem_asprintf(&s->file_name, "%s", "/tmp/scene.json").err));
    s->json = json_mkarray();
    json_append_element(s->json, json_mkstring("level"));
    ASSERT_NE(s->json, nullptr);
    ASSERT_FALSE(cerr_failed(scene_camera_add(s.get()).err));

    scene_done(s.get());
    scene_up = false;
    EXPECT_TRUE(list_empty(&s->instantiators));
    EXPECT_EQ(s->json, nullptr);
    EXPECT_EQ(s->file_name, nullptr);
    EXPECT_TRUE(list_empty(&s->mq.txmodels));

    // Input no longer reaches the scene: it may be freed or set up again.
    struct message m = input_message();
    m.input.zoom = 1;
    message_send(ctx, &m);
    EXPECT_EQ(s->cameras[0].zoom, 0u);
}

TEST_F(scene_test, add_model_updates_and_releases)
{
    start(true);

    struct list progs;
    list_init(&progs);
    cres(struct shader_prog *) prog = shader_prog_find_get(vorn_get_shaders(ctx), &progs, "model");
    ASSERT_FALSE(cerr_failed(prog.err));

    mesh_init();
    struct mesh *mesh = ref_new(mesh, .name = "box");
    ASSERT_NE(mesh, nullptr);
    float vx[] = { -1, 0, -1,  1, 0, -1,  1, 2, 1,  -1, 2, 1 };
    unsigned short idx[] = { 0, 1, 2, 0, 2, 3 };
    ASSERT_FALSE(cerr_failed(mesh_attr_dup(mesh, MESH_VX, vx, 12, 4)));
    ASSERT_FALSE(cerr_failed(mesh_attr_dup(mesh, MESH_IDX, idx, 2, 6)));
    struct model3d *m = ref_new(model3d, .name = "box", .prog = prog.val, .mesh = mesh);
    ref_put(mesh);
    ASSERT_NE(m, nullptr);
    m->ref.consume = true;
    struct model3dtx *txm = ref_new(model3dtx, .model = m);
    ASSERT_NE(txm, nullptr);

    EXPECT_EQ(scene_add_model(s.get(), txm), 0);
    EXPECT_EQ(mq_model_first(&s->mq), txm);

    struct entity3d *e = ref_new(entity3d, .txmodel = txm);
    ASSERT_NE(e, nullptr);
    e->scale = 1.0f;
    vec3 pos = { 5, 0, 0 };
    entity3d_position(e, pos);

    // The scene's update runs the entity's: the box follows the new position.
    scene_update(s.get());
    vec3 min;
    entity3d_aabb_min(e, min);
    EXPECT_NEAR(min[0], 4.0f, 1e-5f);

    // Teardown releases the entity, the textured model and the model; the
    // program list then holds the program's last reference.
    scene_done(s.get());
    scene_up = false;
    EXPECT_TRUE(list_empty(&s->mq.txmodels));
    EXPECT_EQ(prog.val->ref.count, 1);
    shaders_free(&progs);
}

// The scene's entity update places the light that follows an entity and
// offers the entity as the room the current camera is in.
TEST_F(scene_test, entity_update_places_its_light_and_encloses_the_camera)
{
    start(true);
    ASSERT_FALSE(cerr_failed(scene_camera_add(s.get()).err));
    struct camera *cam = s->camera;

    vec3 room_min = { -5, -5, -5 }, room_max = { 5, 5, 5 };
    bare_entity room(room_min, room_max);
    room.e.light_idx = 3;
    vec3 offset = { 0, 1, 0 }, pos = { 2, 0, 0 };
    vec3_dup(room.e.light_offset, offset);
    entity3d_position(&room.e, pos);

    EXPECT_EQ(default_update(&room.e, s.get()), 0);
    EXPECT_EQ(s->light.pos[3 * 3 + 0], 2.0f);
    EXPECT_EQ(s->light.pos[3 * 3 + 1], 1.0f);
    EXPECT_EQ(s->light.pos[3 * 3 + 2], 0.0f);
    EXPECT_EQ(cam->enclosing_entity, &room.e);

    // An entity whose box misses the controlled entity is no room for it.
    vec3 far_min = { 100, 100, 100 }, far_max = { 101, 101, 101 };
    bare_entity player(far_min, far_max);
    player.e.light_idx = -1;
    vec3 far_pos = { 100, 100, 100 };
    entity3d_position(&player.e, far_pos);
    default_update(&player.e, s.get());
    s->control = &player.e;
    cam->enclosing_entity = nullptr;
    default_update(&room.e, s.get());
    EXPECT_EQ(cam->enclosing_entity, nullptr);

    // Without a scene only the matrix and box are kept up to date.
    s->control = nullptr;
    default_update(&room.e, nullptr);
    EXPECT_EQ(cam->enclosing_entity, nullptr);
}

// -- control and per-frame movement ------------------------------------------------

TEST_F(scene_test, control_next_without_characters)
{
    start(false);
    ASSERT_FALSE(cerr_failed(scene_camera_add(s.get()).err));

    const vec3 lo = { -1, -1, -1 }, hi = { 1, 1, 1 };
    bare_entity be(lo, hi);
    s->control = &be.e;
    s->camera->dist = 3.0f;

    scene_control_next(s.get());
    EXPECT_EQ(s->control, &be.e);
    EXPECT_EQ(s->camera->dist, 3.0f);
    EXPECT_EQ(scene_control_character(s.get()), nullptr);
    EXPECT_TRUE(scene_camera_follows(s.get(), nullptr));
}

// A controlled entity that is no character moves lin_speed x the frame time
// along the camera's ground direction; the camera then re-targets.
TEST_F(scene_test, non_character_moves_by_frame_time)
{
    start(false);
    ASSERT_FALSE(cerr_failed(scene_camera_add(s.get()).err));

    const struct {
        const char  *name;
        long        sec, nsec;
        float       lin_speed;
        float       want;
    } cases[] = {
        { "1.25 s",         1, 250000000, 2.0f, 2.5f },
        { "one 60th",       0,  16666667, 3.0f, 0.05f },
        { "standing still", 0,         0, 2.0f, 0.0f },
    };

    for (auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        const vec3 lo = { -1, -1, -1 }, hi = { 1, 1, 1 };
        bare_entity be(lo, hi);
        s->control = &be.e;
        s->lin_speed = cs.lin_speed;
        ctx->fps.ts_delta.tv_sec = cs.sec;
        ctx->fps.ts_delta.tv_nsec = cs.nsec;
        transform_clear_updated(&s->camera->xform);

        struct message m = input_message();
        m.input.up = 1;     // forward: -z for a camera looking down -z
        scene_handle_input(ctx, &m, s.get());
        scene_characters_move(s.get());

        EXPECT_NEAR(be.e.xform.pos[0], 0.0f, 1e-5f);
        EXPECT_NEAR(be.e.xform.pos[1], 0.0f, 1e-5f);
        EXPECT_NEAR(be.e.xform.pos[2], -cs.want, 1e-5f);
        EXPECT_TRUE(transform_is_updated(&s->camera->xform));

        m.input.up = 2;
        scene_handle_input(ctx, &m, s.get());
        s->control = nullptr;
    }
}

TEST_F(scene_test, update_turns_camera)
{
    start(false);
    ASSERT_FALSE(cerr_failed(scene_camera_add(s.get()).err));
    struct camera *cam = s->camera;
    s->ang_speed = 90.0f;
    ctx->fps.fps_fine = 0;      // camera_move leaves the rates for us to read

    const struct {
        const char  *name;
        float       rs_dx, rs_dy;
        float       yaw, pitch;
        bool        updated;
    } cases[] = {
        { "both",        1,     1, 135,  90, true },
        { "yaw only",   -1,     0, -135,  0, true },
        { "pitch only",  0,  0.5f,  0,   45, true },
        { "neither",     0,     0,  0,    0, false },
    };

    for (auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        camera_reset_movement(cam);
        transform_clear_updated(&cam->xform);
        s->mctl.rs_dx = cs.rs_dx;
        s->mctl.rs_dy = cs.rs_dy;
        s->mctl.ls_dx = 1.0f;
        s->mctl.ls_up = 1.0f;

        scene_update(s.get());

        EXPECT_EQ(cam->yaw_turn, cs.yaw);
        EXPECT_EQ(cam->pitch_turn, cs.pitch);
        EXPECT_EQ(transform_is_updated(&cam->xform), cs.updated);
        // stick vectors are gone, key states stay
        EXPECT_EQ(s->mctl.rs_dx, 0.0f);
        EXPECT_EQ(s->mctl.rs_dy, 0.0f);
        EXPECT_EQ(s->mctl.ls_dx, 0.0f);
        EXPECT_EQ(s->mctl.ls_up, 1.0f);
    }

    // With a frame rate the turn is applied: 90 degrees per second of yaw at
    // 10 frames per second is 9 degrees.
    ctx->fps.fps_fine = 10;
    s->mctl.rs_dx = 1.0f / 1.5f;
    scene_update(s.get());
    vec3 fwd = { 0, 0, -1 };
    transform_rotate_vec3(&cam->xform, fwd);
    EXPECT_NEAR(fabsf(atan2f(fwd[0], -fwd[2])) * 180.0f / (float)M_PI, 9.0f, 1e-3f);
}

// -- input --------------------------------------------------------------------------

TEST_F(scene_test, debug_camera_snapshot)
{
    start(true);
    ASSERT_FALSE(cerr_failed(scene_camera_add(s.get()).err));
    struct camera *cam = s->camera;
    const vec3 lo = { -1, 0, -1 }, hi = { 1, 2, 1 };
    bare_entity be(lo, hi);
    s->control = &be.e;
    s->light.dir[1] = -1.0f;

    const struct {
        const char  *name;
        uint8_t     p, lb, rb, tab;
        bool        snap;
    } cases[] = {
        { "P",                  1, 0, 0, 0, true },
        { "P with Tab",         1, 0, 0, 1, true },
        { "both shoulders",     0, 1, 1, 0, true },
        { "left shoulder",      0, 1, 0, 0, false },
        { "right shoulder",     0, 0, 1, 0, false },
    };

    for (auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        scene_cameras_calc(s.get());
        memset((void *)cam->view.debug_subview, 0, sizeof(cam->view.debug_subview));
        memset((void *)s->light.view[0].debug_subview, 0, sizeof(s->light.view[0].debug_subview));
        memset(cam->debug_rays, 0, sizeof(cam->debug_rays));
        memset(cam->debug_target, 0, sizeof(cam->debug_target));

        struct message m = input_message();
        m.input.debug_camera = cs.p;
        m.input.pad_lb = cs.lb;
        m.input.pad_rb = cs.rb;
        m.input.tab = cs.tab;
        EXPECT_EQ(scene_handle_input(ctx, &m, s.get()), 0);

        EXPECT_EQ(subviews_equal(cam->view.debug_subview, cam->view.subview, CASCADES_MAX), cs.snap);
        EXPECT_EQ(subviews_equal(s->light.view[0].debug_subview, s->light.view[0].subview,
                                 CASCADES_MAX), cs.snap);
        if (cs.snap) {
            for (int i = 0; i < 3; i++) {
                EXPECT_EQ(cam->debug_target[i], cam->target[i]);
                for (int r = 0; r < 4; r++)
                    EXPECT_EQ(cam->debug_rays[r][i], cam->rays[r][i]);
            }
        }
        EXPECT_EQ(s->control, &be.e);
    }
}

TEST_F(scene_test, zoom_and_resize)
{
    start(true);
    ASSERT_FALSE(cerr_failed(scene_camera_add(s.get()).err));
    struct camera *cam = s->camera;
    scene_cameras_calc(s.get());
    ASSERT_FALSE(cam->view.proj_update);

    // field value, zoom before, zoom after, projection due
    const struct {
        const char  *name;
        uint8_t     zoom, resize;
        unsigned    before, after;
        bool        proj_update;
    } cases[] = {
        { "press",                  1, 0, 0, 1, true },
        { "press while zoomed",     1, 0, 1, 1, false },
        { "release",                2, 0, 1, 0, true },
        { "release while not",      2, 0, 0, 0, false },
        { "other value",            3, 0, 1, 1, false },
        { "resize",                 0, 1, 0, 0, true },
        { "nothing",                0, 0, 1, 1, false },
    };

    for (auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        cam->zoom = cs.before;
        cam->view.proj_update = false;
        struct message m = input_message();
        m.input.zoom = cs.zoom;
        m.input.resize = cs.resize;
        EXPECT_EQ(scene_handle_input(ctx, &m, s.get()), 0);
        EXPECT_EQ(cam->zoom, cs.after);
        EXPECT_EQ(cam->view.proj_update, cs.proj_update);
    }
}

// While paused, F1, F12, Tab, P and resizes still act; zoom and movement keys
// are dropped and the motion controller keeps its key states.
TEST_F(scene_test, paused_input)
{
    start(true);
    ASSERT_FALSE(cerr_failed(scene_camera_add(s.get()).err));
    struct camera *cam = s->camera;
    scene_cameras_calc(s.get());
    ctx->paused = true;
    s->mctl.ls_left = 1.0f;

    struct message m = input_message();
    m.input.zoom = 1;
    m.input.up = 1;
    m.input.left = 2;
    m.input.resize = 1;
    m.input.debug_camera = 1;
    m.input.verbose = 1;
    int floor = log_floor;
    testing::internal::CaptureStdout();
    EXPECT_EQ(scene_handle_input(ctx, &m, s.get()), 0);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(cam->zoom, 0u);
    EXPECT_EQ(s->mctl.ls_up, 0.0f);
    EXPECT_EQ(s->mctl.ls_left, 1.0f);
    EXPECT_TRUE(cam->view.proj_update);
    EXPECT_TRUE(subviews_equal(cam->view.debug_subview, cam->view.subview, CASCADES_MAX));
    EXPECT_NE(out.find("toggle noise\n"), std::string::npos);
    EXPECT_NE((int)log_floor, floor);

    ctx->paused = false;
    m.input.verbose = 0;
    EXPECT_EQ(scene_handle_input(ctx, &m, s.get()), 0);
    EXPECT_EQ(cam->zoom, 1u);
    EXPECT_EQ(s->mctl.ls_up, 1.0f);
    EXPECT_EQ(s->mctl.ls_left, 0.0f);
}

TEST_F(scene_test, verbose_toggles_log_floor)
{
    start(false);
    log_floor = LOG_DEBUG;

    struct message m = input_message();
    m.input.verbose = 1;
    const int want[] = { LOG_VERBOSE, LOG_DEBUG, LOG_VERBOSE };
    for (int w : want) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(scene_handle_input(ctx, &m, s.get()), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "toggle noise\n");
        EXPECT_EQ((int)log_floor, w);
    }
}

TEST_F(scene_test, fullscreen_toggles)
{
    start(true);
    log_floor = LOG_VERBOSE;

    struct message m = input_message();
    m.input.fullscreen = 1;
    for (int want : { 1, 0, 1, 0 }) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(scene_handle_input(ctx, &m, s.get()), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s->fullscreen, want);
        EXPECT_NE(err.find("fullscreen: " + std::to_string(want) + "\n"), std::string::npos) << err;
    }
}

// Messages that are not input, or input that touches nothing, are let
// through; a scene without a camera takes camera keys without harm.
TEST_F(scene_test, handler_returns_zero)
{
    start(false);

    struct message m = input_message();
    EXPECT_EQ(scene_handle_input(ctx, &m, s.get()), 0);
    m.input.zoom = 1;
    m.input.resize = 1;
    m.input.debug_camera = 1;
    m.input.tab = 1;
    m.input.stick_r = 1;
    EXPECT_EQ(scene_handle_input(ctx, &m, s.get()), 0);

    struct message cmd;
    memset((void *)&cmd, 0, sizeof(cmd));
    cmd.type = MT_COMMAND;
    cmd.cmd.status = 1;
    EXPECT_EQ(scene_handle_input(ctx, &cmd, s.get()), 0);
}

// -- cameras and cascade fitting ------------------------------------------------------

TEST_F(scene_test, camera_add_defaults_and_limit)
{
    start(false);

    for (int i = 0; i < SCENE_CAMERAS_MAX; i++) {
        cres(int) res = scene_camera_add(s.get());
        ASSERT_FALSE(cerr_failed(res.err));
        EXPECT_EQ(res.val, i);
        EXPECT_EQ(s->nr_cameras, i + 1);
        struct camera *c = &s->cameras[i];
        EXPECT_EQ(s->camera, c);
        EXPECT_EQ(c->view.main.near_plane, 0.1f);
        EXPECT_EQ(c->view.main.far_plane, 500.0f);
        EXPECT_EQ(c->view.fov, (float)(70.0 * M_PI / 180.0));
        EXPECT_TRUE(c->view.proj_update);
        EXPECT_EQ(c->dist, 10.0f);
        EXPECT_TRUE(transform_is_updated(&c->xform));
    }

    // A fifth camera has no room: refused, nothing changes.
    struct scene before;
    memcpy((void *)&before, (void *)s.get(), sizeof(before));
    cres(int) res = scene_camera_add(s.get());
    EXPECT_EQ(res.err.err, CERR_TOO_LARGE);
    EXPECT_EQ(s->nr_cameras, SCENE_CAMERAS_MAX);
    EXPECT_EQ(s->camera, &s->cameras[SCENE_CAMERAS_MAX - 1]);
    EXPECT_EQ(memcmp((void *)&before, (void *)s.get(), sizeof(before)), 0);
}

// Every camera gets a debug-draw handler; the scene takes them away with it.
TEST_F(scene_test, cameras_draw_debug_shapes_while_the_scene_lives)
{
    start(false);
    ASSERT_FALSE(cerr_failed(scene_camera_add(s.get()).err));
    ASSERT_FALSE(cerr_failed(scene_camera_add(s.get()).err));

    for (int i = 0; i < 2; i++) {
        EXPECT_FALSE(cerr_failed(unsubscribe(ctx, MT_DEBUG_DRAW, &s->cameras[i]))) << i;
        ASSERT_FALSE(cerr_failed(debug_draw_install(ctx, &s->cameras[i])));
    }

    // Without memory for the handler the camera is added all the same.
    mem_fail_inject(0);
    cres(int) res = scene_camera_add(s.get());
    mem_fail_inject(-1);
    ASSERT_FALSE(cerr_failed(res.err));
    EXPECT_EQ(res.val, 2);
    EXPECT_EQ(s->camera, &s->cameras[2]);
    EXPECT_EQ(unsubscribe(ctx, MT_DEBUG_DRAW, &s->cameras[2]).err, CERR_NOT_FOUND);

    scene_done(s.get());
    scene_up = false;
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(unsubscribe(ctx, MT_DEBUG_DRAW, &s->cameras[i]).err, CERR_NOT_FOUND) << i;
}

// The first calculation builds the projection from the viewport; a zoomed
// camera's rebuild uses half the field of view.
TEST_F(scene_test, camera_projection)
{
    start(true);
    ASSERT_FALSE(cerr_failed(scene_camera_add(s.get()).err));
    struct camera *cam = s->camera;
    int width = 0, height = 0;
    vorn_get_viewport(ctx, NULL, NULL, &width, &height);
    ASSERT_GT(width, 0);
    ASSERT_GT(height, 0);

    scene_cameras_calc(s.get());
    EXPECT_FALSE(cam->view.proj_update);
    EXPECT_FLOAT_EQ(cam->view.aspect, (float)width / (float)height);
    EXPECT_NEAR(cam->view.main.proj_mx[1][1], 1.0f / tanf(to_radians(35.0f)), 1e-4f);

    struct message m = input_message();
    m.input.zoom = 1;
    scene_handle_input(ctx, &m, s.get());
    EXPECT_TRUE(cam->view.proj_update);
    scene_cameras_calc(s.get());
    EXPECT_FALSE(cam->view.proj_update);
    EXPECT_NEAR(cam->view.main.proj_mx[1][1], 1.0f / tanf(to_radians(17.5f)), 1e-4f);

    // no rebuild without a due projection, zoomed or not
    cam->zoom = 0;
    scene_cameras_calc(s.get());
    EXPECT_NEAR(cam->view.main.proj_mx[1][1], 1.0f / tanf(to_radians(17.5f)), 1e-4f);
}

// Light 0's view is fitted to each camera with a set-back distance from the
// light direction and the enclosing box; the entity is consumed.
TEST_F(scene_test, shadow_fit)
{
    start(true);
    ASSERT_FALSE(cerr_failed(scene_camera_add(s.get()).err));
    struct camera *cam = s->camera;

    const struct {
        const char  *name;
        vec3        dir;
        bool        enclosed;
        vec3        box;        // X, Y, Z
        bool        vsm;
        float       want;
    } cases[] = {
        { "no enclosing entity",     { 0, -1, 0 },         false, {},              false, 0 },
        { "straight down",           { 0, -1, 0 },         true,  { 4, 2, 8 },     false, 4 },
        { "flat light clamped",      { 1, -0.1f, 0 },      true,  { 3, 3, 3 },     false, 3 },
        { "slanted",                 { 0.6f, -0.8f, 0 },   true,  { 10, 1000, 2 }, false, 8.5f },
        { "slanted, variance maps",  { 0.6f, -0.8f, 0 },   true,  { 10, 1000, 2 }, true,  8.5f },
    };

    for (auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        const vec3 origin = { 0, 0, 0 };
        bare_entity be(origin, cs.box);
        vec3_dup(&s->light.dir[0], cs.dir);
        vorn_get_render_options(ctx)->shadow_vsm = cs.vsm;
        cam->enclosing_entity = cs.enclosed ? &be.e : nullptr;

        scene_cameras_calc(s.get());
        EXPECT_EQ(cam->enclosing_entity, nullptr);

        // Each case changes the direction, the depth order or grows the
        // backup: every cascade is fitted afresh, as on a first frame.
        auto want = std::make_unique<struct view>();
        memcpy((void *)want.get(), (void *)&s->light.view[0], sizeof(*want));
        want->sched = {};
        view_update_staggered(want.get(), &cam->view, cs.dir, cs.want, !cs.vsm);
        view_calc_frustum(want.get());
        for (int i = 0; i < CASCADES_MAX; i++) {
            SCOPED_TRACE(i);
            for (int c = 0; c < 4; c++)
                for (int r = 0; r < 4; r++) {
                    EXPECT_NEAR(s->light.view[0].subview[i].view_mx[c][r],
                                want->subview[i].view_mx[c][r], 1e-3f);
                    EXPECT_NEAR(s->light.view[0].subview[i].proj_mx[c][r],
                                want->subview[i].proj_mx[c][r], 1e-5f);
                }
        }
        for (int p = 0; p < 6; p++)
            for (int k = 0; k < 4; k++)
                EXPECT_NEAR(s->light.view[0].main.frustum_planes[p][k],
                            want->main.frustum_planes[p][k], 1e-3f);
    }
}

// Every camera is calculated; the last one's fit is the one light 0 keeps
// for its first cascade, and its other cascades hold the last camera's view.
TEST_F(scene_test, several_cameras_last_fit_wins)
{
    start(true);
    ASSERT_FALSE(cerr_failed(scene_camera_add(s.get()).err));
    ASSERT_FALSE(cerr_failed(scene_camera_add(s.get()).err));
    s->light.dir[1] = -1.0f;
    vec3 pos = { 50, 0, 0 };
    transform_set_pos(&s->cameras[1].xform, pos);

    scene_cameras_calc(s.get());
    EXPECT_FALSE(s->cameras[0].view.proj_update);
    EXPECT_FALSE(s->cameras[1].view.proj_update);

    // camera 1 looks at other ground than camera 0: the fits differ
    for (int i = 0; i < 2; i++) {
        auto want = std::make_unique<struct view>();
        memcpy((void *)want.get(), (void *)&s->light.view[0], sizeof(*want));
        view_update_from_frustum(want.get(), &s->cameras[i].view, &s->light.dir[0], 0,
                                 !vorn_get_render_options(ctx)->shadow_vsm);
        EXPECT_EQ(light_fit_matches(want.get(), &s->light.view[0], 1), i == 1) << i;
    }
    for (int c = 0; c < CASCADES_MAX; c++)
        EXPECT_TRUE(view_cascade_holds(&s->light.view[0], c, &s->cameras[1].view.subview[c], 0))
            << c;
}

// The current camera follows the controlled entity: aimed at it, orbiting at
// its wanted distance. Without one it stops turning and stays put.
TEST_F(scene_test, camera_follows_control)
{
    start(true);
    ASSERT_FALSE(cerr_failed(scene_camera_add(s.get()).err));
    struct camera *cam = s->camera;
    static int owner;

    const struct {
        const char  *name;
        bool        owned;
        vec3        min, max, pos, centre;
        vec3        target;
        float       dist;
    } cases[] = {
        // 2 tall: 1.5 above its feet, from 4.5
        { "character", true, { -0.5f, 0, -0.5f }, { 0.5f, 2, 0.5f }, { 1, 0, 3 }, { 9, 9, 9 },
          { 1, 1.5f, 3 }, 4.5f },
        // edge 8: its centre, from min(12, max(10, 8)) = 10
        { "cube", false, { -4, -4, -4 }, { 4, 4, 4 }, { 0, 0, 0 }, { 5, 4, 5 },
          { 5, 4, 5 }, 10 },
    };

    for (auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        bare_entity be(cs.min, cs.max);
        be.e.priv = cs.owned ? &owner : nullptr;
        transform_set_pos(&be.e.xform, cs.pos);
        vec3_dup(be.e.aabb_center, cs.centre);
        s->control = &be.e;
        transform_set_updated(&cam->xform);
        camera_add_yaw(cam, 10);

        scene_cameras_calc(s.get());

        for (int i = 0; i < 3; i++)
            EXPECT_NEAR(cam->target[i], cs.target[i], 1e-5f) << i;
        EXPECT_NEAR(cam->dist, cs.dist, 1e-4f);
        EXPECT_EQ(cam->yaw_turn, 0.0f);
        // identity rotation: straight behind the target along +z
        EXPECT_NEAR(cam->xform.pos[0], cs.target[0], 1e-4f);
        EXPECT_NEAR(cam->xform.pos[1], cs.target[1], 1e-4f);
        EXPECT_NEAR(cam->xform.pos[2], cs.target[2] + cs.dist, 1e-4f);
        // the view follows the same frame
        EXPECT_NEAR(cam->view.main.inv_view_mx[3][2], cs.target[2] + cs.dist, 1e-3f);
        s->control = nullptr;
    }

    vec3 before;
    transform_pos(&cam->xform, before);
    camera_add_yaw(cam, 10);
    camera_add_pitch(cam, 10);
    scene_cameras_calc(s.get());
    EXPECT_EQ(cam->yaw_turn, 0.0f);
    EXPECT_EQ(cam->pitch_turn, 0.0f);
    EXPECT_EQ(memcmp(before, cam->xform.pos, sizeof(before)), 0);
}

// -- colour-grading autoswitch -----------------------------------------------------------

// A "combine" pass of the test's own in a pipeline of the test's own: all
// that applying a table needs.
class scene_lut_test : public scene_test {
protected:
    pipeline        *pl = nullptr;
    pipeline        *engine_pl = nullptr;   // the engine's own, put back at the end
    render_pass     pass = {};
    render_source   src[2] = {};

    void start_luts(enum lut_preset *presets)
    {
        start(true, presets);
        pl = ref_new(pipeline, .name = "main", .ctx = ctx);
        ASSERT_NE(pl, nullptr);
        src[0].method = RM_PLUG;
        src[0].sampler = UNIFORM_LUT_TEX;
        pass.source = src;
        pass.nr_sources = 1;
        pass.name = "combine";
        list_append(&pl->passes, &pass.entry);
        engine_pl = ctx->pl;
        ctx->pl = pl;
    }

    void TearDown() override
    {
        if (pl) {
            ctx->pl = engine_pl;
            list_del(&pass.entry);
            ref_put(pl);
        }
        scene_test::TearDown();
    }

    struct lut *lut_at(int n)
    {
        struct lut *lut;
        list_for_each_entry(lut, vorn_lut_list(ctx), entry)
            if (!n--)
                return lut;
        return nullptr;
    }

    struct lut *current(void) { return vorn_get_render_options(ctx)->lighting_lut; }
};

TEST_F(scene_lut_test, cycles_through_the_tables)
{
    enum lut_preset presets[] = { LUT_IDENTITY, LUT_COMIC_RED, LUT_TEAL_ORANGE, LUT_MAX };
    start_luts(presets);
    vorn_get_render_options(ctx)->lighting_lut = lut_at(1);

    set_time(ctx, 100.0);
    s->lut_autoswitch = 5;
    scene_lut_autoswitch_set(s.get());
    ASSERT_NE(s->lut_timer, nullptr);

    const struct {
        double  t;
        int     want;
    } steps[] = {
        { 104.9, 1 }, { 105.0, 2 }, { 109.0, 2 }, { 110.0, 0 }, { 115.0, 1 }, { 120.0, 2 },
    };
    for (auto &st : steps) {
        set_time(ctx, st.t);
        vorn_timers_run(ctx);
        EXPECT_EQ(current(), lut_at(st.want)) << st.t;
        EXPECT_NE(s->lut_timer, nullptr) << st.t;
        EXPECT_EQ(src[0].tex, st.t < 105.0 ? nullptr : lut_tex(lut_at(st.want))) << st.t;
    }

    // The table's exposure and contrast come along; the pipeline counts the
    // options as built, so nothing is rebuilt.
    render_options *ropts = vorn_get_render_options(ctx);
    EXPECT_EQ(ropts->lighting_exposure, lut_at(2)->exposure);
    EXPECT_EQ(ropts->contrast, lut_at(2)->contrast);
    EXPECT_EQ(ctx->ropts_built.lighting_lut, lut_at(2));
}

TEST_F(scene_lut_test, period_change_restarts)
{
    enum lut_preset presets[] = { LUT_IDENTITY, LUT_COMIC_RED, LUT_TEAL_ORANGE, LUT_MAX };
    start_luts(presets);
    vorn_get_render_options(ctx)->lighting_lut = lut_at(0);

    set_time(ctx, 10.0);
    s->lut_autoswitch = 5;
    scene_lut_autoswitch_set(s.get());
    set_time(ctx, 12.0);
    s->lut_autoswitch = 20;
    scene_lut_autoswitch_set(s.get());

    for (double t : { 15.0, 31.9 }) {
        set_time(ctx, t);
        vorn_timers_run(ctx);
        EXPECT_EQ(current(), lut_at(0)) << t;
    }
    set_time(ctx, 32.0);
    vorn_timers_run(ctx);
    EXPECT_EQ(current(), lut_at(1));

    // one timer pending: the cancelled one is gone
    int pending = 0;
    vorn_timer *t;
    list_for_each_entry(t, &ctx->timers, entry)
        pending++;
    EXPECT_EQ(pending, 1);
}

// Each way the cycle ends leaves no timer behind and changes no table; moving
// the slider again arms a new one.
TEST_F(scene_lut_test, cycle_ends)
{
    const struct {
        const char  *name;
        bool        empty_list;
        bool        no_current;
        bool        period_zero;
    } cases[] = {
        { "period set to 0",    false, false, true },
        { "no current table",   false, true,  false },
        { "no tables",          true,  false, false },
    };

    enum lut_preset presets[] = { LUT_IDENTITY, LUT_COMIC_RED, LUT_MAX };
    start_luts(presets);

    for (auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        render_options *ropts = vorn_get_render_options(ctx);
        ropts->lighting_lut = cs.no_current ? nullptr : lut_at(0);
        set_time(ctx, 50.0);
        s->lut_autoswitch = 5;
        scene_lut_autoswitch_set(s.get());

        struct list saved;
        if (cs.empty_list)
            list_move_all(&saved, vorn_lut_list(ctx));     // lift the tables out for a while
        if (cs.period_zero) {
            s->lut_autoswitch = 0;
            scene_lut_autoswitch_set(s.get());
        }

        struct lut *before = ropts->lighting_lut;
        set_time(ctx, cs.period_zero ? 50.0 : 55.0);
        vorn_timers_run(ctx);
        EXPECT_EQ(ropts->lighting_lut, before);
        EXPECT_EQ(s->lut_timer, nullptr);
        EXPECT_TRUE(list_empty(&ctx->timers));

        if (cs.empty_list)
            list_move_all(vorn_lut_list(ctx), &saved);

        s->lut_autoswitch = 5;
        scene_lut_autoswitch_set(s.get());
        EXPECT_NE(s->lut_timer, nullptr);
        s->lut_autoswitch = 0;
        scene_lut_autoswitch_set(s.get());
        vorn_timers_run(ctx);
        EXPECT_EQ(s->lut_timer, nullptr);
    }
}

TEST_F(scene_lut_test, paused_engine_switches_later)
{
    enum lut_preset presets[] = { LUT_IDENTITY, LUT_COMIC_RED, LUT_MAX };
    start_luts(presets);
    vorn_get_render_options(ctx)->lighting_lut = lut_at(0);

    set_time(ctx, 10.0);
    s->lut_autoswitch = 5;
    scene_lut_autoswitch_set(s.get());

    ctx->paused = true;
    set_time(ctx, 20.0);
    vorn_timers_run(ctx);
    EXPECT_EQ(current(), lut_at(0));

    ctx->paused = false;
    vorn_timers_run(ctx);
    EXPECT_EQ(current(), lut_at(1));
}

TEST_F(scene_lut_test, arming_fails_quietly)
{
    enum lut_preset presets[] = { LUT_IDENTITY, LUT_MAX };
    start_luts(presets);

    s->lut_autoswitch = 5;
    mem_fail_inject(0);
    scene_lut_autoswitch_set(s.get());
    mem_fail_inject(-1);
    EXPECT_EQ(s->lut_timer, nullptr);
    EXPECT_TRUE(list_empty(&ctx->timers));
}
