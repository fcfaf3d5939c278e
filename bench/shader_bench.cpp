// bench/shader_bench: the cost of loading programs and setting variables.
//
// Usage: shader_bench [N (default 100000)]
// Needs a display: run it through tools/with-display.sh.
//
// Printed figures:
// - loading: the twenty built-in programs found and loaded by name into one
//   list (compiling and linking included), then found again by name;
// - setting: N writes of one float, one mat4 and the 200 joint matrices
//   through a program, in nanoseconds per call (no allocation, no text
//   handling: a slot test, an offset read and a copy);
// - per draw: N rounds of a model draw's uniform traffic (two matrices, four
//   floats, two ints, then the program's blocks bound), 256 rounds a frame.
#include "core/render-gl.h"
#include "core/render-common.h"
#include "core/shader.h"

#include "bench/bench_args.h"
#include "bench/bench_window.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

// -- helpers ----------------------------------------------------------------

static const char *const programs[] = {
    "ui", "glyph", "model", "contrast", "sobel", "sobel-msaa", "laplace", "smaa-blend-weights",
    "smaa-neighborhood-blend", "combine", "shadow", "debug", "hblur", "vblur", "downsample",
    "upsample", "terrain", "particle", "ssao", "shadow_vsm",
};

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// -- benchmark --------------------------------------------------------------

int main(int argc, char **argv)
{
    struct bench_args args = bench_args_start(argc, argv);
    long n = bench_arg_long(&args, 100000, 1, LONG_MAX);
    if (!bench_args_end(&args, "[N >= 1]"))
        return 2;

    GLFWwindow *win = bench_window(64, 64, "shader bench");
    if (!win)
        return 1;

    renderer_t rt = {};
    renderer_init(&rt, .window = win, .present = swap);
    renderer_viewport(&rt, 0, 0, 64, 64);

    cres(shader_context *) res = shader_vars_init(&rt);
    if (cerr_failed(res.err)) {
        fprintf(stderr, "shader_vars_init failed: %d\n", res.err.err);
        return 1;
    }
    shader_context *ctx = res.val;

    struct list list;
    list_init(&list);

    double t0 = now();
    for (const char *name : programs) {
        cres(struct shader_prog *) p = shader_prog_find_get(ctx, &list, name);
        if (cerr_failed(p.err)) {
            fprintf(stderr, "program '%s' failed to load: %d\n", name, p.err.err);
            return 1;
        }
        // The reference handed out is the one the list keeps.
    }
    double load = now() - t0;

    t0 = now();
    for (int round = 0; round < 1000; round++)
        for (const char *name : programs)
            ref_put(shader_prog_find(&list, name));
    double find = (now() - t0) / (1000.0 * 20);

    printf("loading: %d programs in %.1f ms (%.2f ms each); find by name %.0f ns\n", 20,
           load * 1e3, load * 1e3 / 20, find * 1e9);

    struct shader_prog *model = shader_prog_find(&list, "model");
    float one = 1.0f;
    float mat[16] = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 };
    std::vector<float> joints(200 * 16, 0.5f);

    struct {
        const char          *what;
        enum shader_vars    var;
        unsigned int        count;
        const void          *value;
    } sets[] = {
        { "float (bloom_exposure)", UNIFORM_BLOOM_EXPOSURE, 1, &one },
        { "mat4 (trans)", UNIFORM_TRANS, 1, mat },
        { "200 mat4 (joint_transforms)", UNIFORM_JOINT_TRANSFORMS, 200, joints.data() },
        { "unused block (particle_pos)", UNIFORM_PARTICLE_POS, 1, mat },
    };
    for (auto &s : sets) {
        // Alternate two values so every write copies.
        t0 = now();
        for (long i = 0; i < n; i++) {
            mat[12] = (float)(i & 1);
            one = (float)(i & 1);
            shader_set_var_ptr(model, s.var, s.count, s.value);
        }
        double t = now() - t0;
        printf("setting %-28s %8.1f ns per call\n", s.what, t * 1e9 / (double)n);
    }

    // A model draw's uniform traffic, frames of 256 draws.
    t0 = now();
    renderer_frame_begin(&rt);
    for (long i = 0; i < n; i++) {
        if (i && !(i % 256)) {
            renderer_frame_end(&rt);
            renderer_frame_begin(&rt);
        }
        mat[12] = (float)i;
        shader_set_var_ptr(model, UNIFORM_TRANS, 1, mat);
        shader_set_var_ptr(model, UNIFORM_VIEW, 1, mat);
        shader_set_var_float(model, UNIFORM_ROUGHNESS, 0.5f);
        shader_set_var_float(model, UNIFORM_METALLIC, 0.25f);
        shader_set_var_float(model, UNIFORM_BLOOM_EXPOSURE, 1.5f);
        shader_set_var_float(model, UNIFORM_BLOOM_THRESHOLD, 0.75f);
        shader_set_var_int(model, UNIFORM_USE_SKINNING, 0);
        shader_set_var_int(model, UNIFORM_OUTLINE_EXCLUDE, (int)(i & 1));
        shader_var_blocks_update(model);
    }
    renderer_frame_end(&rt);
    double t = now() - t0;
    printf("per draw (8 sets and a block update): %.1f ns, frame ends included\n",
           t * 1e9 / (double)n);

    ref_put(model);
    shaders_free(&list);
    shader_vars_done(ctx);
    renderer_done(&rt);
    glfwDestroyWindow(win);
    glfwTerminate();
    return 0;
}
