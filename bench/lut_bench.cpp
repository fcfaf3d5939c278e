// bench/lut_bench: the cost of colour-grading tables at start-up and of
// reading .cube files.
//
// Usage: lut_bench [rounds (default 5)]
// Needs a display: run it through tools/with-display.sh (Xvfb and Mesa's
// llvmpipe on a machine without a GPU).
//
// Printed, each the best of the rounds:
// - the start-up set: all twelve presets generated at 32 per axis and
//   uploaded, at once as the engine does it, and one by one;
// - .cube texts of 32 and 64 per axis (32,768 and 262,144 data lines)
//   parsed and uploaded, in milliseconds and megabytes of text per second.
#include "core/lut.h"
#include "core/render-gl.h"

#include "bench/bench_args.h"
#include "bench/bench_window.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

// -- definitions ------------------------------------------------------------

static double now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

static std::string cube_text(int size)
{
    std::string text = "TITLE \"bench\"\nLUT_3D_SIZE " + std::to_string(size) + "\n";
    char line[96];
    float d = (float)(size - 1);
    for (long n = 0; n < (long)size * size * size; n++) {
        snprintf(line, sizeof(line), "%.6f %.6f %.6f\n", (float)(n % size) / d,
                 (float)(n / size % size) / d, (float)(n / size / size) / d);
        text += line;
    }
    return text;
}

// Generate every preset into a fresh list, one by one or (as the engine
// does) all at once; the time in ms, < 0 on failure.
static double bench_presets(renderer_t *r, bool at_once)
{
    struct list luts;
    list_init(&luts);

    double start = now_ms();
    if (at_once && cerr_failed(luts_generate(r, &luts, lut_presets_all, 32))) {
        luts_done(&luts);
        return -1.0;
    }
    for (enum lut_preset *p = lut_presets_all; !at_once && (unsigned int)*p < LUT_MAX; p++)
        if (cerr_failed(lut_generate(r, &luts, *p, 32).err)) {
            luts_done(&luts);
            return -1.0;
        }
    glFinish();
    double ms = now_ms() - start;

    luts_done(&luts);
    return ms;
}

// Parse a .cube text into a fresh table; the time in ms, < 0 on failure.
static double bench_cube(renderer_t *r, const std::string &text)
{
    struct list luts;
    list_init(&luts);
    struct lut *lut = ref_new(lut, .name = "bench", .list = &luts, .renderer = r);
    if (!lut)
        return -1.0;

    double start = now_ms();
    cerr err = cube_parse(lut, text.c_str(), text.size());
    glFinish();
    double ms = now_ms() - start;

    luts_done(&luts);
    return cerr_failed(err) ? -1.0 : ms;
}

int main(int argc, char **argv)
{
    struct bench_args args = bench_args_start(argc, argv);
    int rounds = bench_arg_int(&args, 5, 1, INT_MAX);
    if (!bench_args_end(&args, "[rounds >= 1]"))
        return 2;

    GLFWwindow *win = bench_window(16, 16, "lut bench");
    if (!win)
        return 1;

    renderer_t rt = {};
    renderer_init(&rt, .window = win);

    std::string cube32 = cube_text(32), cube64 = cube_text(64);
    double presets = 1e30, serial = 1e30, c32 = 1e30, c64 = 1e30;
    int ret = 0;
    for (int i = 0; i < rounds; i++) {
        double p = bench_presets(&rt, true), q = bench_presets(&rt, false);
        double a = bench_cube(&rt, cube32), b = bench_cube(&rt, cube64);
        if (p < 0 || q < 0 || a < 0 || b < 0) {
            fprintf(stderr, "a table failed\n");
            ret = 1;
            break;
        }
        presets = p < presets ? p : presets;
        serial = q < serial ? q : serial;
        c32 = a < c32 ? a : c32;
        c64 = b < c64 ? b : c64;
    }

    if (!ret) {
        printf("twelve presets at 32:     %8.1f ms  (one by one: %.1f ms)\n", presets, serial);
        printf(".cube 32 (%5.2f MB):      %8.1f ms  %6.1f MB/s\n", (double)cube32.size() / 1e6, c32,
               (double)cube32.size() / 1e3 / c32);
        printf(".cube 64 (%5.2f MB):      %8.1f ms  %6.1f MB/s\n", (double)cube64.size() / 1e6, c64,
               (double)cube64.size() / 1e3 / c64);
    }

    renderer_done(&rt);
    glfwDestroyWindow(win);
    glfwTerminate();
    return ret;
}
