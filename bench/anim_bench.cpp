// bench/anim_bench: the per-frame cost of skeletal animation: one playback
// step (key sampling of every channel, the pose walk with skinning matrices
// and joint positions, the queue's end-of-clip work) for every animated
// entity, at 60 frames per second.
//
// Usage: anim_bench [rounds (default 5)] [frames per round (default 600)]
//
// The skeleton is a character's: 40 joints (a spine with a head, two arms
// and two legs), every joint driven in translation, rotation and scale by
// one looping clip of 31 keys over one second, and every entity set off at
// its own point of the clip. Printed, each the best of the rounds: nanoseconds
// per animated entity per frame for 1, 100 and 1000 entities.
#include "bench/bench_args.h"
#include "bench/bench_clock.h"
#include "core/linmath.h"
#include "core/model.h"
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

static const unsigned int nr_joints = 40, nr_keys = 31;

static void set_time(struct vorn_context *ctx, double t)
{
    ctx->ts.tv_sec  = (time_t)t;
    ctx->ts.tv_nsec = (long)((t - floor(t)) * 1e9);
}

// A spine of 8 joints (0..7, the head on top) with four limbs of 8 joints
// each hanging off joints 4 (arms) and 1 (legs).
static void build_skeleton(struct model3d *m)
{
    std::vector<mat4x4> invmx(nr_joints);
    for (unsigned int j = 0; j < nr_joints; j++)
        mat4x4_translate(invmx[j], 0, -0.1f * (float)(j % 8), 0);
    model3d_add_skinning(m, nr_joints, invmx.data());

    for (unsigned int j = 0; j + 1 < 8; j++)
        *darray_add(m->joints[j].children) = (int)j + 1;
    for (unsigned int limb = 0; limb < 4; limb++) {
        unsigned int first = 8 + limb * 8;
        *darray_add(m->joints[limb < 2 ? 4 : 1].children) = (int)first;
        for (unsigned int j = first; j + 1 < first + 8; j++)
            *darray_add(m->joints[j].children) = (int)j + 1;
    }
}

// One looping clip driving every joint's translation, rotation and scale.
static void build_clip(struct model3d *m)
{
    struct animation *an = animation_new(m, "idle", nr_joints * 3);
    std::vector<float> times(nr_keys), vec(nr_keys * 3), rot(nr_keys * 4);

    for (unsigned int j = 0; j < nr_joints; j++) {
        for (unsigned int k = 0; k < nr_keys; k++) {
            float t = (float)k / (float)(nr_keys - 1), a = t * 6.2831853f + (float)j;
            times[k] = t;
            vec[k * 3 + 0] = 0.01f * sinf(a);
            vec[k * 3 + 1] = 0.1f;
            vec[k * 3 + 2] = 0.01f * cosf(a);
            rot[k * 4 + 0] = 0.2f * sinf(a);
            rot[k * 4 + 1] = 0;
            rot[k * 4 + 2] = 0;
            rot[k * 4 + 3] = sqrtf(1.0f - rot[k * 4 + 0] * rot[k * 4 + 0]);
        }
        animation_add_channel(an, nr_keys, times.data(), vec.data(), 12, j, CHAN_TRANSLATION);
        animation_add_channel(an, nr_keys, times.data(), rot.data(), 16, j, CHAN_ROTATION);
        for (unsigned int k = 0; k < nr_keys; k++)
            vec[k * 3 + 0] = vec[k * 3 + 1] = vec[k * 3 + 2] = 1.0f + 0.05f * sinf((float)k);
        animation_add_channel(an, nr_keys, times.data(), vec.data(), 12, j, CHAN_SCALE);
    }
}

int main(int argc, char **argv)
{
    struct bench_args args = bench_args_start(argc, argv);
    int rounds = bench_arg_int(&args, 5, 1, INT_MAX);
    int frames = bench_arg_int(&args, 600, 1, INT_MAX);
    if (!bench_args_end(&args, "[rounds >= 1] [frames >= 1]"))
        return 2;

    // A bare model and textured model: playback needs no GPU.
    static struct model3d model;
    static struct model3dtx txm;
    model.name = (char *)"character";
    darray_init(model.animations);
    build_skeleton(&model);
    build_clip(&model);
    txm.model = &model;
    txm.ref.refclass = &ref_class_model3dtx;
    txm.ref.count = 1 << 30;
    list_init(&txm.entities);

    auto ctx = std::make_unique<struct vorn_context>();
    memset((void *)ctx.get(), 0, sizeof(*ctx));
    auto scene = std::make_unique<struct scene>();
    memset((void *)scene.get(), 0, sizeof(*scene));
    scene->ctx = ctx.get();

    printf("skeleton: %u joints, clip: %u channels of %u keys\n", nr_joints, nr_joints * 3,
           nr_keys);

    for (int nr_entities : { 1, 100, 1000 }) {
        std::vector<struct entity3d *> entities;
        double start = 1000.0;
        set_time(ctx.get(), start);
        for (int i = 0; i < nr_entities; i++) {
            struct entity3d *e = ref_new(entity3d, .txmodel = &txm);
            animation_push_by_name(e, scene.get(), "idle", true, true);
            e->ani_time -= (double)i / nr_entities;
            mat4x4_identity(e->mx);
            entities.push_back(e);
        }

        double best = 1e30, sum = 0;
        for (int r = 0; r < rounds; r++) {
            double t0 = now_ns();
            for (int f = 0; f < frames; f++) {
                set_time(ctx.get(), start + (double)(r * frames + f) / 60.0);
                for (auto *e : entities)
                    animated_update(e, scene.get());
            }
            double ns = (now_ns() - t0) / frames / nr_entities;
            if (ns < best)
                best = ns;
        }
        for (auto *e : entities) {
            sum += e->joint_transforms[nr_joints - 1][3][1];
            ref_put(e);
        }

        printf("%5d entities: %8.0f ns per entity per frame (%.3f ms per frame)  [%g]\n",
               nr_entities, best, best * nr_entities / 1e6, sum);
    }

    model3d_skeleton_clearout(&model);
    return 0;
}
