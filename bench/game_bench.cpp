// bench/game_bench: the game as a player gets it, at 1280 x 720.
//
// Usage: game_bench [frames, at least 3 (default 300)]
// Runs the real game (the level, its bodies, physics, particles and texts)
// under tools/with-display.sh; leave LP_NUM_THREADS unset to measure llvmpipe
// as players get it (one thread per core). Once the level has loaded the
// camera leaves the player's body and flies a fixed tour: over the first
// island, along the first bridge, across the second island and bridge and
// down the terraces; the same views every run, spread over `frames` frames.
// A small count (say 5) is a quick check that it all runs.
//
// Printed, the first figure line first:
// - game: median and 5th-percentile frames per second over the tour (the
//   5th percentile is the frame rate of the slow frames: 95% are faster);
// - frame: median wall time and the main thread's CPU time per frame;
// - start-up: process start to the first playable frame presented, split
//   into before main, engine start and level load, and the first frame,
//   and the main thread's CPU time by then (the figure a loaded machine
//   disturbs least: the wall times include waiting for other processes);
// - passes: each pass's median time, from a second, shorter lap in which
//   the engine's pass hook drains the driver before and after every pass,
//   and the main thread's CPU time within it (under llvmpipe the vertex
//   shading and binning of the pass's draws), over the frames that drew
//   it, in the pipeline's order, with the share of frames that drew it (a
//   kept shadow cascade is left out of a frame); their sum weighs each
//   pass by its share;
// - pass counts: from a third lap over the same views, each pass's median
//   draws, vertices fetched and shaded, triangles in and after clipping
//   and culling, fragments shaded and samples that passed the depth test
//   (the driver's pipeline statistics), and pixels covered (nearer than the
//   cleared depth, where the pass has a single-sampled depth texture);
//   "depth" is samples passed per pixel covered;
// - memory: peak and current resident set size;
// - shadow cascades: how often each cascade's map was drawn over the tour.
//
// The game reads and writes its settings under HOME: a fresh scratch HOME
// keeps the player's own settings out of the figures. Mesa's shader cache
// stays in the real HOME: the start-up figure is a second launch's, and with
// MESA_SHADER_CACHE_DISABLE=true a first launch's.
#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/display-glfw.h"
#include "core/pipeline.h"
#include "core/render-gl.h"
#include "core/scene.h"
#include "core/transform.h"
#include "core/vorn.h"
#include "demo/fernmoor/app.h"

#include "bench/bench_args.h"
#include "bench/bench_clock.h"

namespace {

// -- process figures ---------------------------------------------------------

// A field of /proc/self/status in MiB ("VmHWM", "VmRSS"); -1 if absent.
double status_mib(const char *field)
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return -1.0;
    char line[256];
    double mib = -1.0;
    size_t len = strlen(field);
    while (fgets(line, sizeof(line), f))
        if (!strncmp(line, field, len) && line[len] == ':') {
            mib = strtod(line + len + 1, NULL) / 1024.0;
            break;
        }
    fclose(f);
    return mib;
}

// The value below which `q` of the values lie (0.5: the median).
double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(q * (double)(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// -- the tour -------------------------------------------------------------------

// Where the camera is and where it looks, in the level's coordinates
// (tools/assets/level.py lays the islands out: the tops at y = 0 from the
// first island at the origin to the third at (28, -28), the terraces
// stepping down south-west of it to the lowest island at (-28, -75, -52)).
struct view_key {
    float eye[3];
    float at[3];
};

const view_key tour[] = {
    { { -10.0f, 7.0f, 11.0f },   { 0.0f, 1.0f, 0.0f } },       // the first island
    { { 2.0f, 8.0f, 10.0f },     { 10.0f, 0.0f, 0.0f } },      // towards the first bridge
    { { 9.0f, 7.0f, 7.0f },      { 20.0f, 0.0f, 0.0f } },      // along it
    { { 20.0f, 9.0f, 10.0f },    { 30.0f, 0.0f, -2.0f } },     // the second island
    { { 34.0f, 9.0f, -2.0f },    { 28.0f, 0.0f, -16.0f } },    // the second bridge
    { { 35.0f, 10.0f, -18.0f },  { 28.0f, 0.0f, -32.0f } },    // the third island
    { { 37.0f, 12.0f, -36.0f },  { 16.0f, -24.0f, -50.0f } },  // over the terraces
    { { 20.0f, -8.0f, -38.0f },  { -4.0f, -50.0f, -54.0f } },  // down them
    { { 4.0f, -38.0f, -36.0f },  { -28.0f, -75.0f, -54.0f } }, // the lowest island
};
constexpr size_t tour_keys = sizeof(tour) / sizeof(tour[0]);

// Place the camera at the tour's point t in [0, 1]: eye and aim move
// smoothly from one key to the next.
void tour_place(struct camera *cam, double t)
{
    double span = std::clamp(t, 0.0, 1.0) * (double)(tour_keys - 1);
    size_t k = std::min((size_t)span, tour_keys - 2);
    float f = (float)(span - (double)k);
    f = f * f * (3.0f - 2.0f * f);

    vec3 eye, at, dir;
    for (int i = 0; i < 3; i++) {
        eye[i] = tour[k].eye[i] + (tour[k + 1].eye[i] - tour[k].eye[i]) * f;
        at[i]  = tour[k].at[i] + (tour[k + 1].at[i] - tour[k].at[i]) * f;
    }
    vec3_sub(dir, at, eye);
    vec3_norm(dir, dir);

    // The camera looks down its -Z: pitch about X, then yaw about Y.
    float pitch = asinf(std::clamp(dir[1], -1.0f, 1.0f));
    float yaw   = atan2f(-dir[0], -dir[2]);
    vec3 x_axis = { 1.0f, 0.0f, 0.0f }, y_axis = { 0.0f, 1.0f, 0.0f };
    quat qp, qy, q;
    quat_from_axis_angle(qp, x_axis, pitch);
    quat_from_axis_angle(qy, y_axis, yaw);
    quat_mul(q, qy, qp);

    transform_set_pos(&cam->xform, eye);
    transform_set_quat(&cam->xform, q);
    transform_set_updated(&cam->xform);
}

// -- per-pass times ---------------------------------------------------------------

struct pass_times {
    std::vector<render_pass *>          order;
    std::vector<std::vector<double>>    ms;     // per pass, one entry per frame drawing it
    std::vector<std::vector<double>>    cpu;    // the main thread's share of ms
    std::vector<double>                 frame;  // this frame's sum per pass
    std::vector<double>                 frame_cpu;
    std::vector<char>                   ran;    // drawn in this frame
    std::vector<int>                    rank;   // place in the pipeline
    int                                 frames = 0;
    double                              t0, c0;
};

void pass_hook(render_pass *pass, bool done, void *data)
{
    auto *pt = (pass_times *)data;
    glFinish();
    double t = now_ms(), c = now_ms(CLOCK_THREAD_CPUTIME_ID);
    if (!done) {
        pt->t0 = t;
        pt->c0 = c;
        return;
    }
    auto it = std::find(pt->order.begin(), pt->order.end(), pass);
    size_t i = (size_t)(it - pt->order.begin());
    if (it == pt->order.end()) {
        pt->order.push_back(pass);
        pt->ms.emplace_back();
        pt->cpu.emplace_back();
        pt->frame.push_back(0.0);
        pt->frame_cpu.push_back(0.0);
        pt->ran.push_back(0);
    }
    pt->ran[i] = 1;
    pt->frame[i] += t - pt->t0;
    pt->frame_cpu[i] += c - pt->c0;
}

// -- per-pass counts --------------------------------------------------------------

// The driver's counters read around each pass of the counting lap.
constexpr GLenum count_targets[] = {
    GL_VERTICES_SUBMITTED_ARB, GL_VERTEX_SHADER_INVOCATIONS_ARB, GL_PRIMITIVES_SUBMITTED_ARB,
    GL_CLIPPING_OUTPUT_PRIMITIVES_ARB, GL_FRAGMENT_SHADER_INVOCATIONS_ARB, GL_SAMPLES_PASSED,
};
constexpr size_t nr_counts = sizeof(count_targets) / sizeof(count_targets[0]);

struct pass_counts {
    struct renderer                     *renderer = nullptr;
    GLuint                              queries[nr_counts] = {};
    size_t                              draws0 = 0;
    std::vector<render_pass *>          order;
    std::vector<int>                    pixels;     // the pass target's size
    std::vector<float>                  depth;      // a read-back depth buffer
    // per pass, per counter (draws first), one entry per frame drawing it
    std::vector<std::vector<std::vector<double>>> v;
};

void count_hook(render_pass *pass, bool done, void *data)
{
    auto *pc = (pass_counts *)data;
    if (!done) {
        pc->draws0 = pc->renderer->nr_draws;
        for (size_t k = 0; k < nr_counts; k++)
            glBeginQuery(count_targets[k], pc->queries[k]);
        return;
    }
    for (size_t k = 0; k < nr_counts; k++)
        glEndQuery(count_targets[k]);

    auto it = std::find(pc->order.begin(), pc->order.end(), pass);
    size_t i = (size_t)(it - pc->order.begin());
    if (it == pc->order.end()) {
        pc->order.push_back(pass);
        pc->pixels.push_back((int)(fbo_width(pass->fbo) * fbo_height(pass->fbo)));
        pc->v.emplace_back(nr_counts + 2);
    }
    pc->v[i][0].push_back((double)(pc->renderer->nr_draws - pc->draws0));
    for (size_t k = 0; k < nr_counts; k++) {
        GLuint64 n = 0;
        glGetQueryObjectui64v(pc->queries[k], GL_QUERY_RESULT, &n);
        pc->v[i][k + 1].push_back((double)n);
    }

    // The pixels something was drawn into: nearer than the cleared depth.
    struct texture *depth = gl_texture(&pass->fbo->depth_tex);
    double covered = 0.0;
    if (depth->texture && depth->target == GL_TEXTURE_2D && pass->fbo->nr_samples <= 1) {
        size_t n = (size_t)pc->pixels[i];
        pc->depth.resize(n);
        glGetTextureImage(depth->texture, 0, GL_DEPTH_COMPONENT, GL_FLOAT,
                          (GLsizei)(n * sizeof(float)), pc->depth.data());
        for (float d : pc->depth)
            covered += d < 1.0f;
    }
    pc->v[i][nr_counts + 1].push_back(covered);
}

// -- the run ----------------------------------------------------------------------

enum phase { LOADING, TOUR, PROFILE, COUNT, DONE };

struct bench {
    int         frames;         // tour frames to time
    int         profiled;       // frames of the pass lap
    phase       ph;
    int         frame;          // frame hooks seen in this phase
    double      age_at_main;    // ms
    double      t_main;         // ms, monotonic
    double      t_loaded;       // the first frame hook
    double      t_first;        // the first frame presented
    double      cpu_first;      // the main thread's CPU time by then
    bool        presented;
    double      last, last_cpu;
    std::vector<double> wall, cpu;
    pass_times  pt;
    pass_counts pc;
    double      peak_mib, rss_mib;
    int         width, height;
    unsigned long draws[CASCADES_MAX];  // cascade maps drawn in the tour
};

// Add (sign 1) or take away (sign -1) the light's cascade map counts.
void count_draws(bench *bp, struct scene *s, long sign)
{
    for (int i = 0; i < CASCADES_MAX; i++)
        bp->draws[i] += (unsigned long)(sign * (long)s->light.view[0].sched.draws[i]);
}

bench b;

// The present hook: the first frame of the game, finished and shown.
void present(void *data)
{
    auto *bp = (bench *)data;
    if (bp->ph == LOADING || bp->presented)
        return;
    glFinish();
    bp->t_first   = now_ms();
    bp->cpu_first = now_ms(CLOCK_THREAD_CPUTIME_ID);
    bp->presented = true;
}

void frame(struct vorn_context *ctx, void *data)
{
    auto *bp = (bench *)data;
    struct scene *s = vorn_get_scene(ctx);
    double t = now_ms(), c = now_ms(CLOCK_THREAD_CPUTIME_ID);

    switch (bp->ph) {
    case LOADING:
        // The level is in and the game runs its first frame: from now on
        // the camera flies the tour instead of following the player.
        bp->t_loaded = t;
        bp->ph = TOUR;
        bp->frame = 0;
        vorn_get_viewport(ctx, NULL, NULL, &bp->width, &bp->height);
        s->control = NULL;
        count_draws(bp, s, -1);
        break;
    case TOUR:
        // The interval between two frame hooks is one whole frame: the
        // previous frame's drawing and presenting, and this one's world.
        if (bp->frame > 0) {
            bp->wall.push_back(t - bp->last);
            bp->cpu.push_back(c - bp->last_cpu);
        }
        if (bp->frame == bp->frames) {
            count_draws(bp, s, 1);
            bp->ph = PROFILE;
            bp->frame = 0;
            pipeline *pl = vorn_get_pipeline(ctx);
            if (pl) {
                pl->pass_hook = pass_hook;
                pl->pass_hook_data = &bp->pt;
            }
        }
        break;
    case PROFILE:
        if (bp->frame > 0) {
            bp->pt.frames++;
            for (size_t i = 0; i < bp->pt.order.size(); i++) {
                if (bp->pt.ran[i]) {
                    bp->pt.ms[i].push_back(bp->pt.frame[i]);
                    bp->pt.cpu[i].push_back(bp->pt.frame_cpu[i]);
                }
                bp->pt.frame[i] = 0.0;
                bp->pt.frame_cpu[i] = 0.0;
                bp->pt.ran[i] = 0;
            }
        }
        if (bp->frame == bp->profiled) {
            pipeline *pl = vorn_get_pipeline(ctx);
            if (pl) {
                for (render_pass *pass : bp->pt.order) {
                    int rank = 0;
                    render_pass *p;
                    list_for_each_entry(p, &pl->passes, entry) {
                        if (p == pass)
                            break;
                        rank++;
                    }
                    bp->pt.rank.push_back(rank);
                }
                pl->pass_hook = NULL;
                pl->pass_hook_data = NULL;
            }
            bp->peak_mib = status_mib("VmHWM");
            bp->rss_mib  = status_mib("VmRSS");
            bp->ph = COUNT;
            bp->frame = 0;
            if (pl) {
                bp->pc.renderer = (struct renderer *)vorn_get_renderer(ctx);
                glGenQueries((GLsizei)nr_counts, bp->pc.queries);
                pl->pass_hook = count_hook;
                pl->pass_hook_data = &bp->pc;
            }
        }
        break;
    case COUNT:
        if (bp->frame == bp->profiled) {
            pipeline *pl = vorn_get_pipeline(ctx);
            if (pl) {
                pl->pass_hook = NULL;
                pl->pass_hook_data = NULL;
                glDeleteQueries((GLsizei)nr_counts, bp->pc.queries);
            }
            bp->ph = DONE;
            display_request_exit();
        }
        break;
    case DONE:
        return;
    }

    // The camera placed now is the one the next frame draws from.
    if (s->camera && bp->ph != DONE) {
        double at = bp->ph == TOUR ? (double)bp->frame / (double)std::max(bp->frames, 1)
                                   : (double)bp->frame / (double)std::max(bp->profiled, 1);
        tour_place(s->camera, at);
    }
    bp->frame++;
    bp->last = now_ms();
    bp->last_cpu = now_ms(CLOCK_THREAD_CPUTIME_ID);
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    b.age_at_main = process_age_ms();
    b.t_main = now_ms();
    struct bench_args cli = bench_args_start(argc, argv);
    b.frames = bench_arg_int(&cli, 300, 3, INT_MAX);
    if (!bench_args_end(&cli, "[frames >= 3]"))
        return 2;
    b.profiled = std::max(b.frames / 5, 3);

    // The level and the pictures on disk are found from the source tree.
    if (chdir(VORN_SOURCE_DIR)) {
        perror("game_bench: " VORN_SOURCE_DIR);
        return 1;
    }
    // Mesa's shader cache stays where it is for the player (under the real
    // HOME), so a second run starts warm as a second launch of the game does.
    const char *real_home = getenv("HOME");
    if (real_home && !getenv("XDG_CACHE_HOME") && !getenv("MESA_SHADER_CACHE_DIR"))
        setenv("XDG_CACHE_HOME", (std::string(real_home) + "/.cache").c_str(), 1);
    char home[] = "/tmp/game_bench.XXXXXX";
    if (!mkdtemp(home)) {
        perror("game_bench: scratch HOME");
        return 1;
    }
    setenv("HOME", home, 1);
    setenv("SDL_AUDIODRIVER", "dummy", 0);

    struct fernmoor_hooks hooks = {};
    hooks.frame  = frame;
    hooks.data   = &b;
    hooks.width  = 1280;
    hooks.height = 720;
    display_set_present_hook(present, &b);
    char *args[] = { argv[0], NULL };
    int status = fernmoor_main(1, args, envp, &hooks);
    display_set_present_hook(nullptr, nullptr);

    std::string cleanup = std::string("rm -rf '") + home + "'";
    if (system(cleanup.c_str()))
        fprintf(stderr, "game_bench: could not remove %s\n", home);

    if (status || b.ph != DONE) {
        fprintf(stderr, "game_bench: the game stopped early (status %d)\n", status);
        return 1;
    }

    double med = quantile(b.wall, 0.5), slow = quantile(b.wall, 0.95);
    printf("game_bench: %d x %d, %d tour frames, %d frames of pass times\n", b.width, b.height,
           b.frames, b.profiled);
    printf("game: median %.1f fps, 5th percentile %.1f fps\n", 1000.0 / med, 1000.0 / slow);
    printf("frame: median %.2f ms, 95th percentile %.2f ms, slowest %.2f ms\n", med, slow,
           quantile(b.wall, 1.0));
    printf("main thread CPU per frame: %.2f ms (median)\n", quantile(b.cpu, 0.5));
    printf("start-up to the first playable frame: %.0f ms\n",
           b.age_at_main + (b.t_first - b.t_main));
    printf("  before main %.0f, engine start and level %.0f, first frame %.0f\n", b.age_at_main,
           b.t_loaded - b.t_main, b.t_first - b.t_loaded);
    printf("  main thread CPU by the first frame: %.0f ms\n", b.cpu_first);
    printf("%-14s %8s %8s %6s\n", "pass", "ms", "cpu ms", "drawn");
    std::vector<size_t> by_rank(b.pt.order.size());
    for (size_t i = 0; i < by_rank.size(); i++)
        by_rank[i] = i;
    if (b.pt.rank.size() == by_rank.size())
        std::stable_sort(by_rank.begin(), by_rank.end(),
                         [&](size_t x, size_t y) { return b.pt.rank[x] < b.pt.rank[y]; });
    double sum = 0.0, sum_cpu = 0.0;
    for (size_t i : by_rank) {
        double ms = quantile(b.pt.ms[i], 0.5), cpu = quantile(b.pt.cpu[i], 0.5);
        double share = b.pt.frames > 0 ? (double)b.pt.ms[i].size() / b.pt.frames : 0.0;
        sum += ms * share;
        sum_cpu += cpu * share;
        render_pass *pass = b.pt.order[i];
        printf("%-14s %8.2f %8.2f %6.2f\n", pass->name ? pass->name : "<unset>", ms, cpu, share);
    }
    printf("%-14s %8.2f %8.2f\n", "passes", sum, sum_cpu);
    // The counting lap lists the passes in the order they were first drawn:
    // the pipeline's, as the kept cascades come back within a few frames.
    printf("%-14s %6s %9s %9s %9s %9s %10s %10s %10s %6s\n", "pass counts", "draws", "verts",
           "vs runs", "tris", "clipped", "fs runs", "passed", "covered", "depth");
    for (size_t i = 0; i < b.pc.order.size(); i++) {
        render_pass *pass = b.pc.order[i];
        double m[nr_counts + 2];
        for (size_t k = 0; k <= nr_counts + 1; k++)
            m[k] = quantile(b.pc.v[i][k], 0.5);
        printf("%-14s %6.0f %9.0f %9.0f %9.0f %9.0f %10.0f %10.0f %10.0f %6.2f\n",
               pass->name ? pass->name : "<unset>", m[0], m[1], m[2], m[3], m[4], m[5], m[6],
               m[7], m[7] > 0.0 ? m[6] / m[7] : 0.0);
    }
    printf("memory: peak %.0f MiB resident, %.0f MiB at the end of the tour\n", b.peak_mib, b.rss_mib);
    printf("shadow cascades drawn per frame:");
    double outer = 0.0;
    for (int i = 0; i < CASCADES_MAX; i++) {
        double per = b.frames > 0 ? (double)b.draws[i] / b.frames : 0.0;
        printf(" %d: %.2f", i, per);
        if (i)
            outer += per;
    }
    printf(", outer cascades %.2f\n", outer);
    return 0;
}
