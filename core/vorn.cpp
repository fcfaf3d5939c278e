// core/vorn: the engine context, start-up and teardown, the command line,
// the frame loop, timers, render options and the reaction to resizes.
//
// [SECTION] Context
// [SECTION] Render options
// [SECTION] Command line
// [SECTION] Timers
// [SECTION] Frame loop and commands
// [SECTION] Main pipeline
// [SECTION] Resize and settings
// [SECTION] Colour grading
// [SECTION] Start-up and teardown
#include "core/vorn.h"
#include "core/display-glfw.h"
#include "core/font.h"
#include "core/input.h"
#include "core/input-fuzzer.h"
#include "core/librarian.h"
#include "core/logger.h"
#include "core/lut.h"
#include "core/memory.h"
#include "core/mesh.h"
#include "core/object.h"
#include "core/pipeline.h"
#include "core/pipeline-builder.h"
#include "core/pipeline-debug.h"
#include "core/physics.h"
#include "core/profiler.h"
#include "core/settings.h"
#include "core/shader.h"
#include "core/sound.h"
#include "core/str.h"
#include "core/ui-debug.h"
#include "core/ui-imgui.h"
#include "core/ui-imgui-gl.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

// -- [SECTION] Context ------------------------------------------------------

bool vorn_config_is_valid(const struct vorn_config *cfg)
{
    bool graphics = cfg->flags & VORN_CFG_GRAPHICS;

    if (graphics && !cfg->frame_cb)
        return false;
    if (graphics && !cfg->title)
        return false;
    if ((cfg->flags & VORN_CFG_UI) && !graphics)
        return false;
    if (cfg->lut_presets && !graphics)
        return false;

    return true;
}

double vorn_get_current_time(struct vorn_context *ctx)
{
    if (!ctx->ts.tv_nsec && !ctx->ts.tv_sec)
        clock_gettime(CLOCK_MONOTONIC, &ctx->ts);

    return (double)ctx->ts.tv_sec + (double)ctx->ts.tv_nsec / 1e9;
}

double vorn_get_shown_time(struct vorn_context *ctx)
{
    return vorn_get_current_time(ctx) - ctx->unseen;
}

void vorn_get_viewport(struct vorn_context *ctx, int *x, int *y, int *width, int *height)
{
    renderer_t *r = vorn_get_renderer(ctx);
    if (r)
        renderer_get_viewport(r, x, y, width, height);
}

char *vorn_get_argv(struct vorn_context *ctx, int n)
{
    if (n < 0 || n >= ctx->argc || !ctx->argv)
        return NULL;
    return ctx->argv[n];
}

static char vorn_build_options_str[128];

const char *vorn_build_options(void)
{
    string_view sv = { .buf = vorn_build_options_str, .start = 0, .end = 0,
                       .size = sizeof(vorn_build_options_str) };
    vorn_build_options_str[0] = '\0';
    // GCC says __SANITIZE_ADDRESS__, clang only answers __has_feature.
#if defined(__SANITIZE_ADDRESS__)
    sv_append(&sv, "[asan]");
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    sv_append(&sv, "[asan]");
#endif
#endif
#if defined(VORN_UBSAN)
    sv_append(&sv, "[ubsan]");
#endif
    (void)sv;
    return vorn_build_options_str;
}

cerr vorn_os_init(struct vorn_context *ctx)
{
    ctx->os.name = (char *)memdup("Linux", sizeof("Linux"));
    if (!ctx->os.name)
        return cerr_error(CERR_NOMEM);
    return cerr_ok();
}

// -- [SECTION] Render options -----------------------------------------------

void vorn_init_render_options(struct vorn_context *ctx)
{
    render_options *ropts = &ctx->ropts;

    ropts->bloom_exposure           = 1.7;
    ropts->bloom_intensity          = 2.0;
    ropts->bloom_threshold          = 0.27;
    ropts->bloom_operator           = 1.0;
    ropts->lighting_exposure        = 1.3;
    ropts->lighting_operator        = 0.0;
    ropts->contrast                 = 0.15;
    ropts->ssao_radius              = 0.3;
    ropts->ssao_weight              = 0.85;
    ropts->fog_near                 = 5.0;
    ropts->fog_far                  = 80.0;
    ropts->fog_color[0]             = 0.11;
    ropts->fog_color[1]             = 0.14;
    ropts->fog_color[2]             = 0.03;
    ropts->hdr_white_nits           = 203.0;
    ropts->hdr_peak_nits            = 1000.0;
    ropts->hdr_compress_knee        = 1.0;
    ropts->hdr_knee_softness        = 16.0;
    ropts->shadow_outline           = true;
    ropts->shadow_outline_threshold = 0.4;
    ropts->laplace_kernel           = 3;
    ropts->edge_antialiasing        = true;
    ropts->ssao                     = true;
    ropts->shadow_vsm               = true;
    ropts->use_hdr                  = true;
    ropts->hdr_output               = true;
}

// -- [SECTION] Command line -------------------------------------------------

typedef enum cli_opt_type {
    CLI_OPT_NONE = 0,
    CLI_OPT_BOOL,
    CLI_OPT_INT,
    CLI_OPT_LONG,
    CLI_OPT_STRING,
} cli_opt_type;

struct vorn_cli_options_desc {
    const char      *desc;
    const char      *arg_name;
    const char      *long_opt;
    char            short_opt;
    bool            has_arg;
    cli_opt_type    type;
    size_t          offset;
    void            *ptr;
    cerr            (*handler)(struct vorn_context *ctx, const char *arg);
    // A positive whole number is required; anything else is an unusable value.
    bool            positive;
};

static cerr handle_exitafter_opt(struct vorn_context *ctx, const char *arg);

static const struct vorn_cli_options_desc vorn_cli_options_desc[] = {
    { .desc = "print this help message", .arg_name = NULL, .long_opt = "help", .short_opt = 'h',
      .has_arg = false, .type = CLI_OPT_NONE, .offset = 0, .ptr = NULL, .handler = handle_help_opt },
    { .desc = "start in fullscreen", .arg_name = NULL, .long_opt = "fullscreen", .short_opt = 'F',
      .has_arg = false, .type = CLI_OPT_BOOL, .offset = offsetof(struct vorn_context, fullscreen) },
    { .desc = "exit after <seconds>", .arg_name = "seconds", .long_opt = "exitafter", .short_opt = 'e',
      .has_arg = true, .type = CLI_OPT_INT, .offset = offsetof(struct vorn_context, exit_after),
      .ptr = NULL, .handler = handle_exitafter_opt },
    { .desc = "abort where an internal check fails (the \"error: \" log lines), not at other errors",
      .arg_name = NULL, .long_opt = "aoe", .short_opt = 'E',
      .has_arg = false, .type = CLI_OPT_BOOL, .offset = 0, .ptr = &abort_on_error },
    { .desc = "IP address of a server: accepted and unused, there is no networking",
      .arg_name = "IP", .long_opt = "server", .short_opt = 'S', .has_arg = true,
      .type = CLI_OPT_STRING, .offset = 0, .ptr = NULL,
      .handler = handle_server_opt },
    { .desc = "send random input (a soak test)", .arg_name = NULL, .long_opt = "random-input",
      .short_opt = 'R', .has_arg = false, .type = CLI_OPT_BOOL,
      .offset = offsetof(struct vorn_context, random_input) },
};

#define NR_CLI_OPTS (sizeof(vorn_cli_options_desc) / sizeof(vorn_cli_options_desc[0]))

cerr handle_help_opt(struct vorn_context *ctx, const char *opt)
{
    if (opt)
        log_err("Unrecognized option '%s'\n", opt);

    const char *argv0 = vorn_get_argv(ctx, 0);
    log_msg("Usage: %s [OPTIONS]\n\nOptions:\n", argv0 ? str_basename(argv0) : "vorn");

    for (size_t i = 0; i < NR_CLI_OPTS; i++) {
        const struct vorn_cli_options_desc *o = &vorn_cli_options_desc[i];
        if (!(ctx->cfg.cli_opts_mask & (1u << i)))
            continue;

        char buf[256];
        string_view sv = { .buf = buf, .start = 0, .end = 0, .size = sizeof(buf) };
        buf[0] = '\0';
        if (o->short_opt)
            sv_append(&sv, "%s-%c", "  ", o->short_opt);
        if (o->arg_name)
            sv_append(&sv, " <%s>", o->arg_name);
        if (o->long_opt)
            sv_append(&sv, "%s--%s", sv_len(&sv) ? ", " : "  ", o->long_opt);
        if (o->arg_name)
            sv_append(&sv, " <%s>", o->arg_name);
        if (o->desc)
            sv_append(&sv, "\n%s%s%s", "  ", "  ", o->desc);
        log_msg("%s\n\n", buf);
    }

    return opt ? cerr_error(CERR_INVALID_ARGUMENTS) : cerr_error(CERR_EXIT_NORMALLY);
}

cerr handle_server_opt(struct vorn_context *ctx, const char *arg)
{
    if (!ctx->cfg.networking)
        return cerr_error_reason(CERR_NOT_SUPPORTED, "server option with networking disabled");

    ctx->cfg.networking->server_ip = arg;
    return cerr_ok();
}

// "exitafter" takes a positive whole number of seconds: "abc" or "-3" read
// as 0 would make the engine exit at once or never.
static cerr handle_exitafter_opt(struct vorn_context *ctx, const char *arg)
{
    char *end;
    errno = 0;
    long secs = arg ? strtol(arg, &end, 10) : 0;
    bool number = arg && *arg && !*end && !errno;
    if (!number || secs <= 0 || secs > INT_MAX) {
        // The option is known; only its value is wrong, so say that.
        log_err("option '--exitafter': '%s' is not %s\n", arg ? arg : "",
                number ? "a number of seconds from 1 to 2147483647" : "a number");
        (void)handle_help_opt(ctx, NULL);
        return cerr_error(CERR_INVALID_ARGUMENTS);
    }

    ctx->exit_after = (int)secs;
    return cerr_ok();
}

// The option a letter stands for; NULL when none does.
static const struct vorn_cli_options_desc *cli_opt_by_letter(int c)
{
    for (size_t i = 0; i < NR_CLI_OPTS; i++)
        if (vorn_cli_options_desc[i].short_opt == c)
            return &vorn_cli_options_desc[i];
    return NULL;
}

// A known option at the end of the command line, without the value it
// takes: "unrecognized" would send the player looking for a typo.
static cerr cli_opt_missing_value(struct vorn_context *ctx, const char *text)
{
    const struct vorn_cli_options_desc *o = cli_opt_by_letter(optopt);
    if (!o || !o->arg_name)
        return handle_help_opt(ctx, text);

    // Named as written: "--server", or "-S" also out of a group such as "-FS".
    char shortname[3] = { '-', o->short_opt, 0 };
    log_err("option '%s' needs a value (<%s>)\n", !strncmp(text, "--", 2) ? text : shortname,
            o->arg_name);
    (void)handle_help_opt(ctx, NULL);
    return cerr_error(CERR_INVALID_ARGUMENTS);
}

static void cli_opt_store(struct vorn_context *ctx, const struct vorn_cli_options_desc *o,
                          const char *arg)
{
    void *target = o->ptr ? o->ptr : (char *)ctx + o->offset;

    switch (o->type) {
    case CLI_OPT_BOOL: {
        bool val = o->has_arg ? strtobool(arg) : true;
        // abort_on_error is an int; the context's flags are bools.
        if (target == &abort_on_error)
            abort_on_error = val;
        else
            *(bool *)target = val;
        break;
    }
    case CLI_OPT_INT:
        *(int *)target = atoi(arg);
        break;
    case CLI_OPT_LONG:
        *(long *)target = strtol(arg, NULL, 10);
        break;
    case CLI_OPT_STRING:
        *(const char **)target = arg;
        break;
    default:
        vorn_unreachable();
    }
}

cerr vorn_cli_opts_process(struct vorn_context *ctx)
{
    struct option longopts[NR_CLI_OPTS + 1];
    char shortopts[NR_CLI_OPTS * 2 + 2];
    size_t nlong = 0, nshort = 0;

    // A leading ':' makes a missing argument come back as ':', not '?'.
    shortopts[nshort++] = ':';
    for (size_t i = 0; i < NR_CLI_OPTS; i++) {
        const struct vorn_cli_options_desc *o = &vorn_cli_options_desc[i];
        if (!(ctx->cfg.cli_opts_mask & (1u << i)))
            continue;

        longopts[nlong++] = (struct option){ o->long_opt, o->has_arg ? required_argument : no_argument,
                                             NULL, o->short_opt };
        shortopts[nshort++] = o->short_opt;
        if (o->has_arg)
            shortopts[nshort++] = ':';
    }
    longopts[nlong] = (struct option){ NULL, 0, NULL, 0 };
    shortopts[nshort] = '\0';

    if (!ctx->argc || !ctx->argv)
        return cerr_ok();

    // Start the parser afresh: the engine may be started again in one process.
    optind = 0;
    opterr = 0;

    for (;;) {
        int idx = 0;
        int c = getopt_long(ctx->argc, ctx->argv, shortopts, longopts, &idx);
        if (c == -1)
            return cerr_ok();

        const struct vorn_cli_options_desc *o = NULL;
        if (c != '?' && c != ':')
            o = cli_opt_by_letter(c);

        if (!o) {
            int bad = optind - 1;
            const char *text = bad >= 0 && bad < ctx->argc ? ctx->argv[bad] : "";

            if (ctx->cfg.unknown_opt_cb) {
                cerr err = ctx->cfg.unknown_opt_cb(ctx, ctx->cfg.callback_data, &bad);
                if (cerr_failed(err))
                    return err;
                continue;
            }

            if (c == ':')
                return cli_opt_missing_value(ctx, text);
            return handle_help_opt(ctx, text);
        }

        if (o->handler) {
            cerr err = o->handler(ctx, o->has_arg ? optarg : NULL);
            if (cerr_failed(err))
                return err;
            continue;
        }

        if (o->has_arg || o->type == CLI_OPT_BOOL) {
            cli_opt_store(ctx, o, o->has_arg ? optarg : NULL);
            continue;
        }

        // The reason is formatted later: its texts must outlive this call.
        static char letters[NR_CLI_OPTS][2];
        char *letter = letters[o - vorn_cli_options_desc];
        letter[0] = o->short_opt;
        return cerr_error_reason(CERR_INVALID_ARGUMENTS, "malformed option '%s' / '%-1s'",
                                 o->long_opt ? o->long_opt : "<no-long-name>", letter);
    }
}

// -- [SECTION] Timers -------------------------------------------------------

cres(vorn_timer *) vorn_timer_set(struct vorn_context *ctx, vorn_timer *timer, vorn_timer_fn fn,
                                  void *data, double seconds)
{
    if (seconds < 0 || !fn)
        return cres_error(vorn_timer *, CERR_INVALID_ARGUMENTS);

    if (!timer) {
        timer = (vorn_timer *)mem_alloc(sizeof(vorn_timer));
        if (!timer)
            return cres_error(vorn_timer *, CERR_NOMEM);
    } else {
        list_del(&timer->entry);
    }

    double time = vorn_get_current_time(ctx) + seconds;

    vorn_timer *t;
    struct list *before = &ctx->timers;
    list_for_each_entry(t, &ctx->timers, entry)
        if (t->time > time) {
            before = &t->entry;
            break;
        }
    list_append(before, &timer->entry);

    timer->fn    = fn;
    timer->data  = data;
    timer->time  = time;
    timer->armed = true;

    return cres_ok(vorn_timer *, timer);
}

void vorn_timer_cancel(struct vorn_context *ctx, vorn_timer *timer)
{
    if (list_empty(&timer->entry)) {
        log_err("deleting timer while timer list is empty\n");
        return;
    }

    list_del(&timer->entry);

    // A callback cancelling its own timer: the run that called it still
    // holds the timer and frees it when the callback returns.
    if (timer == ctx->timer_firing) {
        timer->armed = false;
        return;
    }

    mem_free(timer);
}

void vorn_timers_run(struct vorn_context *ctx)
{
    if (ctx->paused)
        return;

    double now = vorn_get_current_time(ctx);
    struct list firing;
    list_init(&firing);

    vorn_timer *t, *spare;
    list_for_each_entry_safe(t, spare, &ctx->timers, entry) {
        if (t->time > now)
            break;
        list_del(&t->entry);
        list_append(&firing, &t->entry);
    }

    while (!list_empty(&firing)) {
        t = list_first_entry(&firing, vorn_timer, entry);
        t->armed = false;
        ctx->timer_firing = t;
        t->fn(t->data);
        ctx->timer_firing = NULL;
        // A callback that armed its timer again, even for "now", keeps it:
        // it is back in the pending list and fires in a later run.
        if (!t->armed) {
            list_del(&t->entry);
            mem_free(t);
        }
    }
}

void vorn_timers_pause(struct vorn_context *ctx, bool pause)
{
    if (pause) {
        ctx->timers_paused_at = vorn_get_current_time(ctx);
        return;
    }

    if (!ctx->timers_paused_at)
        return;

    double d = vorn_get_current_time(ctx) - ctx->timers_paused_at;
    ctx->timers_paused_at = 0;
    if (d <= 0)
        return;

    vorn_timer *t;
    list_for_each_entry(t, &ctx->timers, entry)
        t->time += d;
}

void vorn_timers_done(struct vorn_context *ctx)
{
    vorn_timer *t, *spare;
    list_for_each_entry_safe(t, spare, &ctx->timers, entry)
        vorn_timer_cancel(ctx, t);
}

// -- [SECTION] Frame loop and commands --------------------------------------

void vorn_fps_calc(struct vorn_context *ctx, struct fps_data *f)
{
    clock_gettime(CLOCK_MONOTONIC, &ctx->ts);

    if (!f->ts_prev.tv_sec && !f->ts_prev.tv_nsec) {
        f->ts_delta.tv_sec  = 0;
        f->ts_delta.tv_nsec = 16000000;
    } else {
        timespec_diff(&f->ts_prev, &ctx->ts, &f->ts_delta);
    }
    f->ts_prev = ctx->ts;

    bool status = false;
    if (f->second != ctx->ts.tv_sec) {
        f->fps_coarse  = f->frame_count;
        f->frame_count = 0;
        f->second      = ctx->ts.tv_sec;
        status         = true;
    }
    f->frame_count++;

    if (f->ts_delta.tv_sec)
        f->fps_fine = 1;
    else
        f->fps_fine = f->ts_delta.tv_nsec ? 1000000000 / f->ts_delta.tv_nsec : 1;

    if (status) {
        struct message m = {};
        m.type = MT_COMMAND;
        m.cmd.status = 1;
        m.cmd.fps = (uint32_t)f->fps_coarse;
        m.cmd.time = (uint32_t)ctx->ts.tv_sec;
        message_send(ctx, &m);
    }
}

double vorn_frame_time(struct vorn_context *ctx)
{
    // The whole duration: a 1.25 s frame is 1.25 s, not its 0.25 s remainder.
    double dt = (double)ctx->fps.ts_delta.tv_sec + (double)ctx->fps.ts_delta.tv_nsec / 1e9;
    if (dt > VORN_MAX_FRAME_TIME)
        dt = VORN_MAX_FRAME_TIME;
    if (dt < 0)
        dt = 0;
    return dt;
}

int vorn_handle_command(struct vorn_context *ctx, struct message *m, void *data)
{
    (void)data;
    if (m->type != MT_COMMAND)
        return 0;

    if (m->cmd.toggle_pause) {
        ctx->paused = !ctx->paused;
        vorn_timers_pause(ctx, ctx->paused);
    }

    if (m->cmd.status && ctx->exit_after >= 0) {
        if (!--ctx->exit_after && ctx->display_up)
            display_request_exit();
    }

    return 0;
}

// Empty hooks of the frame: input event dispatch and the input panel.
void input_events_dispatch(void) {}
void input_debug(void) {}
// Empty hook: there is no touch input on this platform.
void touch_input_set_size(int width, int height)
{
    (void)width;
    (void)height;
}

void vorn_idle(struct vorn_context *ctx, double slept)
{
    vorn_fps_calc(ctx, &ctx->fps);
    // The next frame is timed as a first one, not across the sleep.
    ctx->fps.ts_prev = {};
    // What is timed for the player to see (hints, fades) waits for them,
    // paused or not.
    if (slept > 0)
        ctx->unseen += slept;

    // Paused timers are moved on by the pause itself when it ends.
    if (ctx->paused || !(slept > 0))
        return;
    vorn_timer *t;
    list_for_each_entry(t, &ctx->timers, entry)
        t->time += slept;
}

void vorn_frame(void *data)
{
    static struct profile prof_start        = PROFILE_INIT(start);
    static struct profile prof_move         = PROFILE_INIT(move);
    static struct profile prof_phys         = PROFILE_INIT(phys);
    static struct profile prof_net          = PROFILE_INIT(net);
    static struct profile prof_updates      = PROFILE_INIT(updates);
    static struct profile prof_callback     = PROFILE_INIT(callback);
    static struct profile prof_scene_render = PROFILE_INIT(scene_render);
    static struct profile prof_ui_render    = PROFILE_INIT(ui_render);

    auto *ctx = (struct vorn_context *)data;
    renderer_t *r = vorn_get_renderer(ctx);

    mem_frame_begin();
    vorn_fps_calc(ctx, &ctx->fps);
    vorn_timers_run(ctx);
    sound_update(ctx->sound);

    if (ctx->fullscreen) {
        ctx->fullscreen = false;
        display_enter_fullscreen();
    }

    render_options *ropts = &ctx->ropts;
    ropts->hdr_output_active = ropts->hdr_output && display_supports_edr();

    renderer_frame_begin(r);
    if (ctx->debug_ui_up) {
        int width = 0, height = 0;
        renderer_get_viewport(r, NULL, NULL, &width, &height);
        imgui_render_begin(width, height);
    }

    if (ctx->input_up)
        fuzzer_input_step(ctx);
    input_events_dispatch();

    clock_gettime(CLOCK_MONOTONIC, &prof_start.ts);

    struct scene *scene = vorn_get_scene(ctx);
    if (ctx->scene_up) {
        // the characters are stepped with or without a controlled entity
        scene_characters_move(scene);
        if (!scene->control && scene->camera) {
            // The free camera; the frame time is the whole (clamped) time
            // between frames, so a long frame moves it as far as it lasted.
            float dt = (float)vorn_frame_time(ctx);
            struct motionctl *mctl = &scene->mctl;
            motion_compute(mctl, scene->camera, 4.0f * scene->lin_speed * dt);
            vec3 delta = { mctl->dx, 0.0f, mctl->dz };
            transform_move(&scene->camera->xform, delta);
            transform_set_updated(&scene->camera->xform);
        }
    }
    profile_record(&prof_start, &prof_move);
    if (ctx->phys)
        phys_step(ctx->phys, vorn_frame_time(ctx));
    profile_record(&prof_move, &prof_phys);
    profile_record(&prof_phys, &prof_net);

    if (ctx->scene_up) {
        scene_update(scene);
        scene_cameras_calc(scene);
    }
    if (ctx->ui_up)
        ui_update(&ctx->ui);
    profile_record(&prof_net, &prof_updates);

    if (ctx->cfg.frame_cb)
        ctx->cfg.frame_cb(ctx, ctx->cfg.callback_data);
    profile_record(&prof_updates, &prof_callback);

    // The main pipeline's last pass opens the screen pass; without a pipeline
    // the frame opens it itself, so the screen is cleared and the debug UI
    // has a pass to draw into.
    if (ctx->pl) {
        pipeline_render(ctx->pl, ctx->paused ? 1 : 0);
        (void)rebuild_pl_if_needed(ctx);
    } else {
        renderer_swapchain_begin(r);
    }
    profile_record(&prof_callback, &prof_scene_render);

    if (ctx->ui_up) {
        struct models_render_options mopts = {};
        _models_render(r, &ctx->ui.mq, &mopts);
    }
    profile_record(&prof_scene_render, &prof_ui_render);

    if (ctx->debug_ui_up) {
        // The UI's update draws the selector when the UI runs.
        if (!ctx->ui_up)
            ui_debug_selector();
        profiler_show(&prof_start, ctx->fps.fps_fine);
        renderer_debug(r);
        if (ctx->pl)
            pipeline_debug(ctx->pl);
        input_debug();
        controllers_debug();
        memory_debug();
        imgui_render();
    }

    renderer_swapchain_end(r);
    renderer_frame_end(r);

    display_swap_buffers();
    mem_frame_end();
}

// -- [SECTION] Main pipeline ------------------------------------------------

// The render options that shape the pipeline itself; the others are read
// every frame through uniforms and flags.
struct rebuild_reason {
    const char  *name;
    size_t      offset;
    size_t      size;
};

#define REBUILD_REASON(f) { #f, offsetof(render_options, f), sizeof(((render_options *)0)->f) }
static constexpr struct rebuild_reason rebuild_reason[] = {
    REBUILD_REASON(shadow_msaa),
    REBUILD_REASON(model_msaa),
    REBUILD_REASON(edge_sobel),
    REBUILD_REASON(ssao),
    REBUILD_REASON(shadow_vsm),
    REBUILD_REASON(edge_antialiasing),
    REBUILD_REASON(lighting_lut),
};
#undef REBUILD_REASON

void vorn_sync_render_options(struct vorn_context *ctx, bool rebuild)
{
    if (!ctx->pl)
        return;

    if (rebuild)
        (void)rebuild_pl_if_needed(ctx);
    else
        ctx->ropts_built = ctx->ropts;
}

cerr rebuild_pl_if_needed(struct vorn_context *ctx)
{
    bool rebuild = false;

    for (const auto &rr : rebuild_reason) {
        if (!memcmp((char *)&ctx->ropts + rr.offset, (char *)&ctx->ropts_built + rr.offset, rr.size))
            continue;
        log_debug("pipeline rebuild reason: %s\n", rr.name);
        rebuild = true;
    }

    if (!rebuild)
        return cerr_ok();

    pipeline_clearout(ctx->pl);
    return build_main_pl(ctx);
}

cerr build_main_pl(struct vorn_context *ctx)
{
    struct scene *scene = vorn_get_scene(ctx);

    struct pipeline_init_options pl_opts = {
        .name   = "main",
        .ctx    = ctx,
        .light  = &scene->light,
        .camera = &scene->cameras[0],
    };
    struct pipeline_builder_opts opts = {
        .pl_opts = &pl_opts,
        .mq      = &scene->mq,
        .pl      = ctx->pl,
    };

    cres(pipeline *) res = pipeline_build(&opts);
    if (cerr_failed(res.err))
        return res.err;

    ctx->pl = res.val;
    vorn_sync_render_options(ctx, false);
    return cerr_ok();
}

// -- [SECTION] Resize and settings ------------------------------------------

void vorn_resize(void *data, int width, int height)
{
    auto *ctx = (struct vorn_context *)data;

    // Full screen covers the monitor: the placement to come back to at the
    // next start stays the last windowed one, also when the window manager
    // made it full screen.
    if (ctx->settings && !display_is_fullscreen() && !display_fills_monitor()) {
        int x = 0, y = 0, w = 0, h = 0;
        display_get_window_pos_size(&x, &y, &w, &h);
        JsonNode *win = settings_find_get(ctx->settings, NULL, "window", JSON_OBJECT);
        if (win) {
            settings_set_num(ctx->settings, win, "x", x);
            settings_set_num(ctx->settings, win, "y", y);
            settings_set_num(ctx->settings, win, "width", w);
            settings_set_num(ctx->settings, win, "height", h);
        }
    }

    renderer_viewport(vorn_get_renderer(ctx), 0, 0, width, height);
    ctx->ui.width  = width;
    ctx->ui.height = height;

    struct message_input mi = {};
    mi.resize = 1;
    mi.x = (uint32_t)width;
    mi.y = (uint32_t)height;
    message_input_send(ctx, &mi, NULL);

    // A minimised window has no size: the pipeline keeps its targets until
    // the window comes back.
    if (ctx->pl && width > 0 && height > 0)
        pipeline_resize(ctx->pl, width, height);

    if (ctx->cfg.resize_cb)
        ctx->cfg.resize_cb(ctx, ctx->cfg.callback_data, width, height);

    touch_input_set_size(width, height);
}

// A window coordinate from the settings file, which anyone can edit: whole
// numbers within a screen's reach, anything else (NaN, 1e30) reads as 0.
static int settings_coord(double v)
{
    if (!(v > -65536.0 && v < 65536.0))
        return 0;
    return (int)v;
}

void vorn_settings_onload(struct settings *rs, void *data)
{
    auto *ctx = (struct vorn_context *)data;

    JsonNode *win = settings_find_get(rs, NULL, "window", JSON_OBJECT);
    if (win && ctx->display_up) {
        int x = settings_coord(settings_get_num(rs, win, "x"));
        int y = settings_coord(settings_get_num(rs, win, "y"));
        int w = settings_coord(settings_get_num(rs, win, "width"));
        int h = settings_coord(settings_get_num(rs, win, "height"));
        // A monitor unplugged since, or a hand-edited file, must not leave
        // the window out of sight or too small to use.
        if (!w && !h)
            ;
        else if (w < DISPLAY_MIN_WIDTH || h < DISPLAY_MIN_HEIGHT)
            log_msg("the saved window size %d x %d is below %d x %d: using the default window\n",
                    w, h, DISPLAY_MIN_WIDTH, DISPLAY_MIN_HEIGHT);
        else if (!display_window_on_screen(x, y, w, h))
            log_msg("the saved window at %d, %d (%d x %d) is on no connected monitor: using the default window\n",
                    x, y, w, h);
        else
            display_set_window_pos_size(x, y, w, h);
    }

    if (ctx->debug_ui_up)
        ui_debug_set_settings(rs);

    if (ctx->cfg.settings_cb)
        ctx->cfg.settings_cb(ctx, rs, ctx->cfg.settings_cb_data);
}

// -- [SECTION] Colour grading -----------------------------------------------

// Tables generated when the configuration names no presets.
static enum lut_preset default_lut_presets[] = { LUT_IDENTITY, LUT_MAX };

cerr vorn_lut_generate(struct vorn_context *ctx, enum lut_preset *presets, int size)
{
    if (!(ctx->cfg.flags & VORN_CFG_GRAPHICS))
        return cerr_error(CERR_INVALID_OPERATION);
    if (!presets)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    cerr err = luts_generate(vorn_get_renderer(ctx), &ctx->luts, presets, size);
    if (cerr_failed(err)) {
        luts_done(&ctx->luts);
        // Every table is gone: the lighting table must not point at one.
        ctx->ropts.lighting_lut = NULL;
        return err;
    }

    return cerr_ok();
}

struct list *vorn_lut_list(struct vorn_context *ctx)
{
    return &ctx->luts;
}

cres(struct lut *) vorn_lut_find(struct vorn_context *ctx, const char *name)
{
    return lut_find(&ctx->luts, name);
}

cerr vorn_set_lighting_lut(struct vorn_context *ctx, const char *name)
{
    cres(struct lut *) res = vorn_lut_find(ctx, name);
    if (cerr_failed(res.err))
        return res.err;

    ctx->ropts.lighting_lut = res.val;
    return cerr_ok();
}

// -- [SECTION] Start-up and teardown ----------------------------------------

void cleanup__vorn_contextp(struct vorn_context **ctx)
{
    if (*ctx)
        mem_free(*ctx);
}

// Stop what start-up has started so far, in reverse order. Used by a failed
// start-up and by teardown; the context's memory is its caller's to free.
static void vorn_stop(struct vorn_context *ctx)
{
    if (ctx->ui_up) {
        ui_done(&ctx->ui);
        ctx->ui_up = false;
    }

    if (ctx->scene_up) {
        scene_done(&ctx->scene);
        ctx->scene_up = false;
    }

    if (ctx->pl) {
        ref_put(ctx->pl);
        ctx->pl = NULL;
    }
    if (ctx->display_up)
        pipeline_builder_done();

    if (ctx->shaders) {
        shader_vars_done(ctx->shaders);
        ctx->shaders = NULL;
    }

    // The tables' textures need the renderer: before the display goes.
    luts_done(&ctx->luts);

    if (ctx->textures_up) {
        textures_done();
        ctx->textures_up = false;
    }

    if (ctx->display_up) {
        display_done();
        ctx->display_up = false;
        ctx->debug_ui_up = false;
    }

    // After the scene: its entities take their bodies with them.
    if (ctx->phys) {
        phys_done(ctx->phys);
        ctx->phys = NULL;
    }

    if (ctx->sound) {
        sound_done(ctx->sound);
        ctx->sound = NULL;
    }

    // After everything that holds fonts: the UI, the scene, the display.
    if (ctx->font) {
        font_done(ctx->font);
        ctx->font = NULL;
    }

    // After the debug UI: it writes its layout into the settings as it stops.
    if (ctx->settings) {
        settings_done(ctx->settings);
        ctx->settings = NULL;
    }

    if (ctx->cfg.networking) {
        mem_free(ctx->cfg.networking);
        ctx->cfg.networking = NULL;
    }

    messagebus_done(ctx);
    mem_free(ctx->os.name);
    ctx->os.name = NULL;
    vorn_timers_done(ctx);
}

// Open /dev/null on each standard stream the process was started without.
// Left closed, the next file opened takes its number: the X connection on
// number 2 would carry every log line, a settings file on number 1 every
// text printed.
static void std_streams_fill(void)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number: this one, as the lower ones are open.
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

// A write past the file-size limit (`ulimit -f`) fails with EFBIG, as one
// onto a full disk does, where the limit's signal would end the game in
// the middle of it. A handler the program set itself stays.
static void file_size_signal_ignore(void)
{
    struct sigaction old;
    if (!sigaction(SIGXFSZ, NULL, &old) && old.sa_handler == SIG_DFL)
        signal(SIGXFSZ, SIG_IGN);
}

cres_vorn_context vorn_init(const struct vorn_config *cfg, int argc, char **argv, char **envp)
{
    // Before anything opens a file.
    std_streams_fill();
    file_size_signal_ignore();

    if (cfg && !vorn_config_is_valid(cfg))
        return cres_error(struct vorn_context *, CERR_INVALID_ARGUMENTS);

    struct vorn_context *ctx CU(cleanup__vorn_contextp) =
        (struct vorn_context *)mem_alloc(sizeof(*ctx), .zero = 1);
    if (!ctx)
        return cres_error(struct vorn_context *, CERR_NOMEM);

    list_init(&ctx->luts);
    list_init(&ctx->timers);
    // Empty subscriber lists from the start, so a start-up that fails before
    // the bus is set up can still tear it down.
    messagebus_init(ctx);

    cerr err = vorn_os_init(ctx);
    if (cerr_failed(err))
        return cres_from_cerr(struct vorn_context *, err);

    mesh_init();

    if (cfg)
        ctx->cfg = *cfg;
    ctx->exit_after = -1;

    if (ctx->cfg.networking) {
        auto *net = (struct networking_config *)memdup(ctx->cfg.networking,
                                                       sizeof(*ctx->cfg.networking));
        if (!net) {
            ctx->cfg.networking = NULL;
            vorn_stop(ctx);
            return cres_error(struct vorn_context *, CERR_NOMEM);
        }
        net->ctx = ctx;
        ctx->cfg.networking = net;
    }

    if (!ctx->cfg.cli_opts_mask)
        ctx->cfg.cli_opts_mask = VORN_CLI_ALL;

    ctx->argc = argc;
    ctx->argv = argv;
    ctx->envp = envp;

    err = vorn_cli_opts_process(ctx);
    if (cerr_failed(err)) {
        vorn_stop(ctx);
        return cres_from_cerr(struct vorn_context *, err);
    }

    unsigned int log_flags = LOG_STDIO;
    if (ctx->cfg.flags & VORN_CFG_LOG_RINGBUF)
        log_flags |= LOG_RB;
    if (ctx->cfg.flags & VORN_CFG_LOG_QUIET)
        log_flags |= LOG_QUIET;

    err = messagebus_init(ctx);
    if (!cerr_failed(err))
        err = subscribe(ctx, MT_COMMAND, vorn_handle_command, ctx);
    // Clicks reach the UI before the scene's input handler, which the
    // scene subscribes as it starts.
    if (!cerr_failed(err) && (ctx->cfg.flags & VORN_CFG_UI))
        err = subscribe(ctx, MT_INPUT, ui_handle_input, &ctx->ui);
    if (!cerr_failed(err) && ctx->cfg.early_init_cb)
        err = ctx->cfg.early_init_cb(ctx, ctx->cfg.callback_data);
    if (cerr_failed(err)) {
        vorn_stop(ctx);
        return cres_from_cerr(struct vorn_context *, err);
    }

    log_init(ctx, log_flags);
    librarian_init(ctx->cfg.base_url);

    if (ctx->cfg.flags & VORN_CFG_SOUND) {
        cres(sound_context *) sound = sound_init(ctx);
        if (cerr_failed(sound.err)) {
            vorn_stop(ctx);
            return cres_from_cerr(struct vorn_context *, sound.err);
        }
        ctx->sound = sound.val;
        // Said once here; everything that plays sounds goes on quietly.
        if (!ctx->sound->ready)
            log_msg("no sound device: running silent\n");
    }

    // Without a world the engine runs on without physics.
    if (ctx->cfg.flags & VORN_CFG_PHYSICS) {
        ctx->phys = phys_init(ctx);
        if (!ctx->phys)
            log_err_abort("failed: %ld\n", 0L);
    }

    int width = ctx->cfg.width, height = ctx->cfg.height;

    if (ctx->cfg.flags & VORN_CFG_GRAPHICS) {
        vorn_init_render_options(ctx);

        // The pass targets are filled by the driver as they are made, page
        // by page: a worker faults their pages in while the window and the
        // context come up.
        size_t warm_size = pipeline_build_target_bytes(&ctx->ropts,
                                                       width > 0 ? (unsigned int)width : 1280,
                                                       height > 0 ? (unsigned int)height : 720);
        // Any early return below waits for the worker and lets the heap go.
        struct warm_guard {
            struct mem_warm *w;
            ~warm_guard() { mem_warm_done(w); }
        } warm = { mem_warm_start(warm_size) };

        err = display_init(ctx, vorn_frame, vorn_resize);
        if (cerr_failed(err)) {
            vorn_stop(ctx);
            return cres_from_cerr(struct vorn_context *, err);
        }
        ctx->display_up = true;
        display_get_sizes(&width, &height);

        if (ctx->cfg.flags & VORN_CFG_FONT) {
            cres(font_context *) font = font_init(vorn_get_renderer(ctx), ctx->cfg.default_font);
            if (cerr_failed(font.err)) {
                vorn_stop(ctx);
                return cres_from_cerr(struct vorn_context *, font.err);
            }
            ctx->font = font.val;
        }

        textures_init(vorn_get_renderer(ctx));
        ctx->textures_up = true;

        cres(shader_context *) shaders = shader_vars_init(vorn_get_renderer(ctx));
        if (cerr_failed(shaders.err)) {
            vorn_stop(ctx);
            return cres_from_cerr(struct vorn_context *, shaders.err);
        }
        ctx->shaders = shaders.val;

        err = vorn_lut_generate(ctx, ctx->cfg.lut_presets ? ctx->cfg.lut_presets
                                                          : default_lut_presets, 32);
        if (cerr_failed(err)) {
            vorn_stop(ctx);
            return cres_from_cerr(struct vorn_context *, err);
        }

        struct scene *scene = vorn_get_scene(ctx);
        err = scene_init(scene, ctx);
        if (cerr_failed(err)) {
            vorn_stop(ctx);
            return cres_from_cerr(struct vorn_context *, err);
        }
        ctx->scene_up = true;
        (void)scene_camera_add(scene);
        scene_cameras_calc(scene);

        if (ctx->cfg.graphics_init_cb)
            ctx->cfg.graphics_init_cb(ctx, ctx->cfg.callback_data);

        renderer_hdr_enable(vorn_get_renderer(ctx), ctx->ropts.hdr_output);

        mem_warm_ready(warm.w);
        err = build_main_pl(ctx);
        mem_warm_done(warm.w);
        warm.w = NULL;
        if (cerr_failed(err)) {
            vorn_stop(ctx);
            return cres_from_cerr(struct vorn_context *, err);
        }
    }

    if (ctx->cfg.flags & VORN_CFG_INPUT) {
        input_init(ctx);
        ctx->input_up = true;
    }

    if (ctx->cfg.flags & VORN_CFG_UI) {
        err = ui_init(&ctx->ui, ctx, width, height);
        if (cerr_failed(err)) {
            vorn_stop(ctx);
            return cres_from_cerr(struct vorn_context *, err);
        }
        ctx->ui_up = true;
    }

    if ((ctx->cfg.flags & VORN_CFG_GRAPHICS) && (ctx->cfg.flags & VORN_CFG_INPUT)) {
        display_debug_ui_init(ctx);
        ctx->debug_ui_up = true;
    }

    if (ctx->cfg.flags & VORN_CFG_SETTINGS) {
        // Without a store (no home directory: settings_init says so) the
        // game runs on its defaults.
        ctx->settings = settings_init(vorn_settings_onload, ctx);
    }

    // The generator listens for its command only; input start-up has
    // subscribed it by now.
    if (ctx->random_input) {
        struct message m = {};
        m.type = MT_COMMAND;
        m.cmd.input_fuzzer = 1;
        message_send(ctx, &m);
    }

    struct vorn_context *ret = ctx;
    ctx = NULL;
    return cres_ok(struct vorn_context *, ret);
}

void vorn_done(struct vorn_context *ctx, int status)
{
    vorn_stop(ctx);
    mem_free(ctx);
    exit_cleanup_run(status);
}

cres_int vorn_restart(struct vorn_context *ctx)
{
    if (!ctx->argc || !ctx->argv)
        return cres_error(int, CERR_INVALID_ARGUMENTS);

    char **argv = ctx->argv;
    char **envp = ctx->envp;
    vorn_done(ctx, 0);

    // Start this very program again, whatever argv[0] says.
    int ret = execve("/proc/self/exe", argv, envp);
    // strerror()'s text may be rewritten by its next call.
    const char *why = strerrordesc_np(errno);
    return cres_t<int>{ .err = cerr_error_reason(CERR_INITIALIZATION_FAILED, "execve failed: %s",
                                                 why ? why : "unknown error"),
                        .val = ret };
}
