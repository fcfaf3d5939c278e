// bench/physics_bench: the cost of the physics world's fixed step and of one
// character's frame.
//
// Usage: physics_bench [rounds (default 5)]
//
// The level is one static trimesh of 9,800 triangles: a 70 x 70 grid of unit
// squares with gentle bumps. Dynamic spheres (radius 0.5, motor detached) are
// dropped onto it in a grid and left to settle for two seconds before the
// timing starts. Printed, each the best of the rounds: milliseconds per 1/120 s
// step and steps per second for 1, 100 and 1000 resting bodies; then the cost
// of one frame of a walking character (ground contact, movement and state
// machine, and its entity update, without the world's step) in microseconds.
#include "bench/bench_args.h"
#include "bench/bench_clock.h"
#include "core/character.h"
#include "core/linmath.h"
#include "core/model.h"
#include "core/physics.h"
#include "core/scene.h"
#include "core/vorn.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

// -- definitions ------------------------------------------------------------

static const int grid = 70;

// A model and textured model that are never freed through their counts, and
// an entity of them, without GL.
struct bare {
    struct model3d      m = {};
    struct model3dtx    txm = {};
    entity3d            e = {};
    std::vector<float>  vx;
    std::vector<unsigned short> idx;

    bare(float half, float height)
    {
        m.name = (char *)"bench";
        vec3_setup(m.aabb[0], -half, 0.0f, -half);
        vec3_setup(m.aabb[1], half, height, half);
        darray_init(m.animations);
        txm.model = &m;
        txm.ref.refclass = &ref_class_model3dtx;
        txm.ref.count = 1000000;
        list_init(&txm.entities);
        e.txmodel = &txm;
        e.scale = 1.0f;
        e.flags = ENTITY3D_ALIVE;
        transform_init(&e.xform);
    }
};

static float bump(int x, int z)
{
    return 0.3f * sinf((float)x * 0.4f) * cosf((float)z * 0.3f);
}

static void build_level(bare *level)
{
    for (int z = 0; z <= grid; z++)
        for (int x = 0; x <= grid; x++) {
            level->vx.push_back((float)(x - grid / 2));
            level->vx.push_back(bump(x, z));
            level->vx.push_back((float)(z - grid / 2));
        }
    for (int z = 0; z < grid; z++)
        for (int x = 0; x < grid; x++) {
            unsigned short a = (unsigned short)(z * (grid + 1) + x), b = (unsigned short)(a + 1);
            unsigned short c = (unsigned short)(a + grid + 1), d = (unsigned short)(c + 1);
            // faces up: counter-clockwise seen from above
            unsigned short tris[6] = { a, c, d, a, d, b };
            level->idx.insert(level->idx.end(), tris, tris + 6);
        }
    level->m.collision_vx = level->vx.data();
    level->m.collision_vxsz = level->vx.size() * sizeof(float);
    level->m.collision_idx = level->idx.data();
    level->m.collision_idxsz = level->idx.size() * sizeof(unsigned short);
}

static void bench_steps(struct phys *phys, int nr_bodies, int rounds)
{
    std::vector<std::unique_ptr<bare>> balls;
    int side = (int)ceil(sqrt((double)nr_bodies));
    for (int i = 0; i < nr_bodies; i++) {
        balls.push_back(std::make_unique<bare>(0.5f, 1.0f));
        bare *b = balls.back().get();
        vec3 pos = { (float)(i % side) * 2.0f - (float)side, 2.0f, (float)(i / side) * 2.0f - (float)side };
        entity3d_position(&b->e, pos);
        struct phys_body *pb = entity3d_add_physics(&b->e, phys, 1.0, GEOM_SPHERE, PHYS_BODY, 0, 0, 0);
        if (!pb) {
            fprintf(stderr, "no body\n");
            exit(1);
        }
        phys_body_attach_motor(pb, false);
    }

    for (int i = 0; i < 240; i++)
        __phys_step(phys, PHYS_STEP);

    const int steps = nr_bodies >= 1000 ? 60 : 240;
    double best = 1e30;
    for (int r = 0; r < rounds; r++) {
        double t0 = now_ns();
        for (int i = 0; i < steps; i++)
            __phys_step(phys, PHYS_STEP);
        double per = (now_ns() - t0) / steps;
        if (per < best)
            best = per;
    }

    printf("step, %4d resting bodies: %8.4f ms per step, %9.0f steps per second\n", nr_bodies,
           best / 1e6, 1e9 / best);

    for (auto &b : balls)
        phys_body_done(b->e.phys_body);
}

static void bench_character(struct vorn_context *ctx, struct phys *phys, int rounds)
{
    struct scene *s = vorn_get_scene(ctx);
    bare model(0.25f, 2.0f);
    static const char *clips[] = { "idle", "motion_start", "motion", "motion_stop" };
    mat4x4 inv;
    mat4x4_identity(inv);
    model3d_add_skinning(&model.m, 1, &inv);
    for (const char *name : clips) {
        struct animation *an = animation_new(&model.m, name, 1);
        float times[2] = { 0.0f, 1.0f }, values[6] = {};
        animation_add_channel_interp(an, 2, times, values, 12, 0, CHAN_TRANSLATION, CHAN_LINEAR);
    }

    struct character *ch = ref_new(character, .txmodel = &model.txm, .scene = s);
    if (!ch) {
        fprintf(stderr, "no character\n");
        exit(1);
    }
    ch->speed = 1.0f;
    entity3d_add_physics(ch->entity, phys, 1.0, GEOM_CAPSULE, PHYS_BODY, 0, 0, 0);
    scene_control_next(s);

    double t = 100.0;
    const int frames = 600;
    double best = 1e30;
    for (int r = 0; r < rounds; r++) {
        vec3 start = { 0.0f, 0.5f, 0.0f };
        entity3d_position(ch->entity, start);
        double spent = 0.0;
        for (int i = 0; i < frames; i++) {
            t += 1.0 / 60.0;
            ctx->ts.tv_sec = (time_t)t;
            ctx->ts.tv_nsec = (long)((t - floor(t)) * 1e9);
            // walk in a slow circle
            s->mctl.ls_dx = cosf((float)i * 0.01f);
            s->mctl.ls_dy = sinf((float)i * 0.01f);

            double t0 = now_ns();
            scene_characters_move(s);
            double t1 = now_ns();
            phys_step(phys, 1.0 / 60.0);
            double t2 = now_ns();
            entity3d_update(ch->entity, s);
            spent += (t1 - t0) + (now_ns() - t2);
        }
        if (spent / frames < best)
            best = spent / frames;
    }

    printf("character frame (ground contact, movement, update): %8.2f us\n", best / 1e3);

    s->control = NULL;
    list_del(&ch->entry);
    ref_put_last(ch);
    model3d_skeleton_clearout(&model.m);
}

int main(int argc, char **argv)
{
    struct bench_args args = bench_args_start(argc, argv);
    int rounds = bench_arg_int(&args, 5, 1, INT_MAX);
    if (!bench_args_end(&args, "[rounds >= 1]"))
        return 2;

    struct vorn_config cfg = {};
    cfg.flags = VORN_CFG_LOG_QUIET | VORN_CFG_PHYSICS;
    auto res = vorn_init(&cfg, 0, nullptr, nullptr);
    if (cerr_failed(res.err) || !vorn_get_phys(res.val)) {
        fprintf(stderr, "engine start failed\n");
        return 1;
    }
    struct vorn_context *ctx = res.val;
    struct phys *phys = vorn_get_phys(ctx);
    struct scene *s = vorn_get_scene(ctx);
    if (cerr_failed(scene_init(s, ctx)))
        return 1;
    ctx->scene_up = true;

    auto level = std::make_unique<bare>(grid / 2.0f, 1.0f);
    build_level(level.get());
    if (!entity3d_add_physics(&level->e, phys, 1.0, GEOM_TRIMESH, PHYS_GEOM, 0, 0, 0))
        return 1;
    printf("level: %zu triangles\n", level->idx.size() / 3);

    for (int n : { 1, 100, 1000 })
        bench_steps(phys, n, rounds);
    bench_character(ctx, phys, rounds);

    phys_body_done(level->e.phys_body);
    level->e.phys_body = NULL;
    vorn_done(ctx, 0);
    return 0;
}
