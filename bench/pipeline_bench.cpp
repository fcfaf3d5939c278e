// bench/pipeline_bench: the engine's standard pipeline against what this
// machine can fill, at 1280 x 720, drawing the lit scene of
// tests/pipeline_scene.h grown to about 50 entities, and optionally a field
// of small cubes on top, each drawn by every shadow cascade and the model
// pass.
//
// Usage: pipeline_bench [frames, at least 3 (default 30)] [small cubes (default 0)]
// Runs under tools/with-display.sh; leave LP_NUM_THREADS unset to measure
// llvmpipe as players get it (one thread per core).
//
// Printed:
// - start-up: process start to the first presented frame, with the parts
//   that can be timed again afterwards (a pipeline rebuild, colour tables,
//   the first and second frames);
// - frame: wall time of a whole frame (median), and each pass's time, taken
//   in a separate run with the driver drained between passes;
// - fill limit: a trivial full-screen shader drawn once into each drawn
//   pass's own target (same size, format and samples), summed, and the
//   ratio frame / limit;
// - CPU: the main thread's CPU time per frame: the engine and the GL
//   driver's work on that thread (run with GALLIUM_NOOP=1 the driver draws
//   nothing, leaving the engine and the GL state it sets);
// - memory: resident set size, and the bytes of each pass's targets.
#include "core/lut.h"
#include "core/pipeline.h"
#include "core/render-gl.h"
#include "core/vorn.h"
#include "tests/pipeline_scene.h"

#include "bench/bench_args.h"
#include "bench/bench_clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

// -- figures ------------------------------------------------------------------

static double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// -- targets -------------------------------------------------------------------

static unsigned int format_bytes(texture_format fmt)
{
    switch (fmt) {
    case TEX_FMT_R8:        return 1;
    case TEX_FMT_RGBA8:
    case TEX_FMT_RGBA8_SRGB:
    case TEX_FMT_RGB8:
    case TEX_FMT_RGB8_SRGB:
    case TEX_FMT_R32F:
    case TEX_FMT_DEPTH32F:  return 4;
    case TEX_FMT_RG32F:
    case TEX_FMT_RGBA16F:
    case TEX_FMT_RGB16F:    return 8;
    case TEX_FMT_RGBA32F:
    case TEX_FMT_RGB32F:    return 16;
    default:                return 4;
    }
}

// A framebuffer drawing into another's layer owns no memory; an array's
// depth that is not stored is one layer.
static double fbo_bytes(struct fbo *fbo)
{
    if (fbo->layer_of)
        return 0.0;
    double px = (double)fbo->width * fbo->height * fbo->layers * fbo->nr_samples, bytes = 0.0;
    for (int n = 0; n < fa_nr_color_texture(fbo->attachment_config); n++)
        bytes += px * format_bytes(fbo->color_config[n].format);
    if (fbo->attachment_config.depth_texture) {
        double depth_px = fbo->depth_config.store_action == FBOSTORE_DONTCARE ?
            px / fbo->layers : px;
        bytes += depth_px * format_bytes(fbo->depth_config.format);
    }
    return bytes;
}

static double pass_bytes(render_pass *pass)
{
    double bytes = fbo_bytes(pass->fbo);
    if (pass->layer_fbo)
        bytes += fbo_bytes(pass->layer_fbo);
    for (unsigned int i = 0; i < pass->nr_sources; i++)
        if (pass->blit_fbo[i])
            bytes += fbo_bytes(pass->blit_fbo[i]);
    return bytes;
}

// -- the fill limit --------------------------------------------------------------

static GLuint fill_program(int outputs)
{
    static const char *vs =
        "#version 450 core\n"
        "void main() {\n"
        "    vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);\n"
        "    gl_Position = vec4(p, 0.5, 1.0);\n"
        "}\n";
    std::string fs = "#version 450 core\n";
    for (int i = 0; i < outputs; i++)
        fs += "layout(location = " + std::to_string(i) + ") out vec4 out" + std::to_string(i) + ";\n";
    fs += "void main() {\n";
    for (int i = 0; i < outputs; i++)
        fs += "    out" + std::to_string(i) + " = vec4(0.25, 0.5, 0.75, 1.0);\n";
    fs += "}\n";

    GLuint prog = glCreateProgram();
    for (GLenum stage : { GL_VERTEX_SHADER, GL_FRAGMENT_SHADER }) {
        GLuint sh = glCreateShader(stage);
        const char *src = stage == GL_VERTEX_SHADER ? vs : fs.c_str();
        glShaderSource(sh, 1, &src, NULL);
        glCompileShader(sh);
        glAttachShader(prog, sh);
        glDeleteShader(sh);
    }
    glLinkProgram(prog);
    return prog;
}

// One full-screen triangle into a pass's own target (the screen for the pass
// drawn there), best of a few rounds, in milliseconds.
static double fill_time(struct fbo *fbo, bool screen, GLuint vao)
{
    int outputs = screen ? 1 : std::max(fa_nr_color_texture(fbo->attachment_config), 1);
    GLuint prog = fill_program(outputs);
    double best = 1e30;

    for (int round = 0; round < 5; round++) {
        glBindFramebuffer(GL_FRAMEBUFFER, screen ? 0 : fbo->fb);
        glViewport(0, 0, (GLsizei)fbo->width, (GLsizei)fbo->height);
        glDisable(GL_BLEND);
        glDisable(GL_CULL_FACE);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        if (!screen && fbo->attachment_config.depth_texture) {
            glEnable(GL_DEPTH_TEST);
            glDepthFunc(GL_ALWAYS);
            glDepthMask(GL_TRUE);
        } else {
            glDisable(GL_DEPTH_TEST);
        }
        glUseProgram(prog);
        glBindVertexArray(vao);
        glFinish();
        double t0 = now_ms();
        glDrawArrays(GL_TRIANGLES, 0, 3);
        glFinish();
        best = std::min(best, now_ms() - t0);
    }
    glUseProgram(0);
    glDeleteProgram(prog);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return best;
}

// -- per-pass times ---------------------------------------------------------------

struct pass_timer {
    std::vector<render_pass *>  order;
    std::vector<double>         start, sum;
    double                      t0;
};

static void pass_timing_hook(render_pass *pass, bool done, void *data)
{
    auto *pt = (pass_timer *)data;
    glFinish();
    double t = now_ms();
    if (!done) {
        pt->t0 = t;
        return;
    }
    auto it = std::find(pt->order.begin(), pt->order.end(), pass);
    size_t i = (size_t)(it - pt->order.begin());
    if (it == pt->order.end()) {
        pt->order.push_back(pass);
        pt->sum.push_back(0.0);
    }
    pt->sum[i] += t - pt->t0;
}

static const char *pass_label(render_pass *pass)
{
    return pass->name ? pass->name : "<unset>";
}

// The game's per-frame work, which the scene does without.
static void no_frame(struct vorn_context *, void *) {}

int main(int argc, char **argv)
{
    struct bench_args args = bench_args_start(argc, argv);
    int frames = bench_arg_int(&args, 30, 3, INT_MAX);
    int smalls = bench_arg_int(&args, 0, 0, 1000000);
    if (!bench_args_end(&args, "[frames >= 3] [small cubes 0 .. 1000000]"))
        return 2;
    double age_at_main = process_age_ms();
    double t_main = now_ms();

    struct vorn_config cfg = {};
    cfg.flags  = VORN_CFG_GRAPHICS | VORN_CFG_LOG_QUIET;
    cfg.title  = "pipeline bench";
    cfg.frame_cb = no_frame;
    cfg.width  = 1280;
    cfg.height = 720;
    // The colour tables the game makes at start-up.
    cfg.lut_presets = lut_presets_all;
    cres_vorn_context res = vorn_init(&cfg, 0, nullptr, nullptr);
    if (cerr_failed(res.err)) {
        char buf[512];
        cerr_strbuf(buf, sizeof(buf), &res.err);
        fprintf(stderr, "[%s] the engine did not start: run through tools/with-display.sh\n", buf);
        return 1;
    }
    struct vorn_context *ctx = res.val;
    double t_init = now_ms();

    struct pipeline_scene ps;
    if (!pipeline_scene_build(ctx, &ps, 47) || !pipeline_scene_field(ctx, &ps, (unsigned)smalls)) {
        fprintf(stderr, "the scene could not be built\n");
        vorn_done(ctx, 1);
        return 1;
    }
    double t_scene = now_ms();

    vorn_frame(ctx);
    glFinish();
    double t_first = now_ms();
    vorn_frame(ctx);
    glFinish();
    double t_second = now_ms();

    pipeline *pl = vorn_get_pipeline(ctx);
    int w = pl->width, h = pl->height;

    // Start-up parts that can be timed again.
    double t0 = now_ms();
    pipeline_clearout(pl);
    cerr err = build_main_pl(ctx);
    double rebuild_ms = now_ms() - t0;
    if (cerr_failed(err)) {
        fprintf(stderr, "the pipeline could not be rebuilt\n");
        vorn_done(ctx, 1);
        return 1;
    }
    struct list luts;
    list_init(&luts);
    t0 = now_ms();
    cres(struct lut *) lut = lut_generate(vorn_get_renderer(ctx), &luts, LUT_IDENTITY, 32);
    double lut_ms = now_ms() - t0;
    if (!cerr_failed(lut.err))
        luts_done(&luts);
    vorn_frame(ctx);
    glFinish();

    printf("pipeline_bench: %d x %d, %u entities, %d frames\n", w, h, ps.nr_entities, frames);
    printf("start-up to the first presented frame: %.0f ms\n",
           age_at_main + (t_first - t_main));
    printf("  before main %.0f, engine start %.0f, scene %.0f, first frame %.0f (second %.0f)\n",
           age_at_main, t_init - t_main, t_scene - t_init, t_first - t_scene,
           t_second - t_first);
    printf("  of which again: pipeline build %.1f ms, one colour table %.1f ms\n", rebuild_ms,
           lut_ms);

    // Whole frames, as the engine runs them.
    std::vector<double> wall, cpu;
    for (int i = 0; i < frames; i++) {
        double c0 = now_ms(CLOCK_THREAD_CPUTIME_ID), f0 = now_ms();
        vorn_frame(ctx);
        glFinish();
        wall.push_back(now_ms() - f0);
        cpu.push_back(now_ms(CLOCK_THREAD_CPUTIME_ID) - c0);
    }
    double frame_ms = median(wall), cpu_ms = median(cpu);

    // Each pass, drained before and after.
    pass_timer pt;
    pl->pass_hook = pass_timing_hook;
    pl->pass_hook_data = &pt;
    int profiled = std::max(frames / 3, 3);
    for (int i = 0; i < profiled; i++)
        vorn_frame(ctx);
    pl->pass_hook = NULL;
    pl->pass_hook_data = NULL;

    // The fill limit: every pass a running frame draws, up to the screen.
    GLuint vao = 0;
    glCreateVertexArrays(1, &vao);
    double limit = 0.0;
    std::vector<double> fill;
    render_pass *pass;
    list_for_each_entry(pass, &pl->passes, entry) {
        bool screen = pass->stop_level > 0;
        fill.push_back(fill_time(pass->fbo, screen, vao));
        limit += fill.back();
        if (screen)
            break;
    }
    glDeleteVertexArrays(1, &vao);

    printf("frame: %.2f ms (median of %d)\n", frame_ms, frames);
    printf("fill limit: %.2f ms, frame / limit = %.2f\n", limit, frame_ms / limit);
    printf("main thread CPU per frame: %.2f ms\n", cpu_ms);

    printf("%-14s %9s %8s %8s %10s\n", "pass", "size", "ms", "fill ms", "MiB");
    double total_bytes = 0.0;
    size_t i = 0;
    list_for_each_entry(pass, &pl->passes, entry) {
        double bytes = pass_bytes(pass);
        total_bytes += bytes;
        auto it = std::find(pt.order.begin(), pt.order.end(), pass);
        double ms = it == pt.order.end() ? 0.0 : pt.sum[(size_t)(it - pt.order.begin())] / profiled;
        char size[32];
        snprintf(size, sizeof(size), "%ux%u", fbo_width(pass->fbo), fbo_height(pass->fbo));
        if (i < fill.size())
            printf("%-14s %9s %8.2f %8.2f %10.1f\n", pass_label(pass), size, ms, fill[i], bytes / 1048576.0);
        else
            printf("%-14s %9s %8s %8s %10.1f\n", pass_label(pass), size, "paused", "-", bytes / 1048576.0);
        i++;
    }
    printf("targets: %.1f MiB\n", total_bytes / 1048576.0);

    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    while (f && fgets(line, sizeof(line), f))
        if (!strncmp(line, "VmRSS:", 6) || !strncmp(line, "VmHWM:", 6))
            printf("%s", line);
    if (f)
        fclose(f);

    vorn_done(ctx, 0);
    return 0;
}
