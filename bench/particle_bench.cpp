// bench/particle_bench: the per-frame CPU cost of a particle system: the
// emitter's update (every particle moved, the ones outside the sphere
// respawned, the position array refreshed) and the upload of the positions
// into the program's uniform block.
//
// Usage: particle_bench [frames (default 2000)] [rounds (default 5)]
// Needs a display: run it through tools/with-display.sh.
//
// Systems of 64, 512 (the game's cloud) and 1024 particles, radius 40, the
// emitter following a body that moves 0.05 a frame. Printed, each the best of
// the rounds: nanoseconds per frame for the update and for the upload.
#include "bench/bench_args.h"
#include "bench/bench_clock.h"
#include "core/mesh.h"
#include "core/messagebus.h"
#include "core/particle.h"
#include "core/render-gl.h"
#include "core/render-common.h"
#include "core/scene.h"
#include "core/shader.h"
#include "core/vorn.h"

#include "bench/bench_window.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

int main(int argc, char **argv)
{
    struct bench_args args = bench_args_start(argc, argv);
    int frames = bench_arg_int(&args, 2000, 1, INT_MAX);
    int rounds = bench_arg_int(&args, 5, 1, INT_MAX);
    if (!bench_args_end(&args, "[frames >= 1] [rounds >= 1]"))
        return 2;

    GLFWwindow *win = bench_window(64, 64, "particle bench");
    if (!win)
        return 1;

    renderer_t rt = {};
    renderer_init(&rt, .window = win, .present = swap);
    textures_init(&rt);
    mesh_init();
    cres(shader_context *) sres = shader_vars_init(&rt);
    if (cerr_failed(sres.err)) {
        fprintf(stderr, "no shader context\n");
        return 1;
    }
    struct list progs;
    list_init(&progs);
    cres(struct shader_prog *) pres = shader_prog_find_get(sres.val, &progs, "particle");
    if (cerr_failed(pres.err)) {
        fprintf(stderr, "no particle program\n");
        return 1;
    }
    struct shader_prog *prog = pres.val;

    auto *ctx = (struct vorn_context *)calloc(1, sizeof(struct vorn_context));
    auto *s = (struct scene *)calloc(1, sizeof(struct scene));
    if (!ctx || !s || cerr_failed(messagebus_init(ctx)) || cerr_failed(scene_init(s, ctx))) {
        fprintf(stderr, "no scene\n");
        return 1;
    }
    struct camera *cam = &s->cameras[0];
    camera_init(cam);
    mat4x4_identity(cam->view.main.view_mx);
    s->camera = cam;

    printf("%-10s %14s %14s\n", "particles", "update ns", "upload ns");
    for (unsigned int count : { 64u, 512u, 1024u }) {
        srand48(1);
        struct particle_system *ps = ref_new(particle_system, .name = "cloud", .prog = prog,
                                             .mq = &s->mq, .radius = 40.0, .size = 0.02,
                                             .count = count);
        if (!ps) {
            fprintf(stderr, "no particle system of %u\n", count);
            return 1;
        }

        double best_update = 1e300, best_upload = 1e300;
        vec3 pos = {};
        for (int r = 0; r < rounds; r++) {
            double t0 = now_ns();
            for (int f = 0; f < frames; f++) {
                pos[0] += 0.05f;
                particle_system_position(ps, pos);
                mq_update(&s->mq);
            }
            double t1 = now_ns();

            shader_prog_use(prog, true);
            double t2 = now_ns();
            for (int f = 0; f < frames; f++)
                particle_system_upload(ps, prog);
            double t3 = now_ns();
            shader_prog_done(prog, true);

            if ((t1 - t0) / frames < best_update)
                best_update = (t1 - t0) / frames;
            if ((t3 - t2) / frames < best_upload)
                best_upload = (t3 - t2) / frames;
        }
        printf("%-10u %14.0f %14.0f\n", count, best_update, best_upload);
        ref_put(ps);
    }

    scene_done(s);
    messagebus_done(ctx);
    free(s);
    free(ctx);
    shader_prog_done(prog, false);
    shaders_free(&progs);
    shader_vars_done(sres.val);
    textures_done();
    renderer_done(&rt);
    glfwDestroyWindow(win);
    glfwTerminate();
    return 0;
}
