// core/vorn: the engine core.
//
// [SECTION] Configuration
// [SECTION] Render options
// [SECTION] Context
// [SECTION] Start-up and teardown
// [SECTION] Command line
// [SECTION] Frame loop and commands
// [SECTION] Timers
// [SECTION] Main pipeline
// [SECTION] Resize and settings
// [SECTION] Colour grading
//
// Everything the engine owns hangs off one `struct vorn_context`, made by
// vorn_init() from the game's `struct vorn_config` and freed by vorn_done().
// Subsystems reach each other through the context's getters.
//
// Depends on every subsystem it starts, each started only when the
// configuration asks for it: core/display-glfw, core/input, core/input-fuzzer,
// core/render, core/shader, core/mesh, core/font, core/librarian,
// core/settings, core/sound, core/physics, core/scene, core/pipeline,
// core/pipeline-builder, core/pipeline-debug, core/lut, core/ui,
// core/ui-debug, core/ui-imgui, core/ui-imgui-gl, core/profiler,
// core/messagebus, core/object, core/logger, core/memory, core/str,
// core/linmath, core/util, core/error.
#pragma once

#include "core/error.h"
#include "core/linmath.h"
#include "core/messagebus.h"
#include "core/render.h"
#include "core/scene.h"
#include "core/ui.h"
#include "core/util.h"

#include <time.h>

struct vorn_context;
struct settings;
struct shader_context;
struct sound_context;
struct phys;
struct lut;
struct pipeline;
struct font_context;
enum lut_preset : int;

// -- [SECTION] Configuration ------------------------------------------------

enum {
    VORN_CFG_LOG_RINGBUF = 0x001,   // logging keeps its ring buffer
    VORN_CFG_LOG_QUIET   = 0x002,   // drop messages below LOG_NORMAL
    VORN_CFG_INPUT       = 0x004,   // input; with graphics also the debug UI
    VORN_CFG_FONT        = 0x008,   // fonts (only with graphics)
    VORN_CFG_SOUND       = 0x010,   // sound
    VORN_CFG_PHYSICS     = 0x020,   // physics world
    VORN_CFG_GRAPHICS    = 0x040,   // window, renderer, scene, pipeline
    VORN_CFG_UI          = 0x080,   // in-game UI (needs graphics)
    VORN_CFG_SETTINGS    = 0x100,   // the per-user settings file
};

// Command-line options offered, one bit per option.
typedef unsigned int vorn_cli_opts;
enum {
    VORN_CLI_HELP       = 0x01,
    VORN_CLI_FULLSCREEN = 0x02,
    VORN_CLI_EXITAFTER  = 0x04,
    VORN_CLI_AOE        = 0x08,
    VORN_CLI_SERVER     = 0x10,
    VORN_CLI_RANDOM_INPUT = 0x20,
    VORN_CLI_ALL        = 0x3f,
};

struct networking_config {
    struct vorn_context *ctx;       // set in the engine's own copy
    const char          *server_ip; // replaced by the "server" option
    unsigned int        port1;
    unsigned int        port2;
    unsigned int        flag : 1;
    uint32_t            word;
};

// The game's start-up record; zero means "default" for every field.
//   flags: VORN_CFG_* bits; 0 starts only the bus, logging and assets
//   cli_opts_mask: 0 offers every option
//   lut_presets: NULL generates only the identity table
struct vorn_config {
    unsigned int                flags;
    const char                  *title;
    const char                  *base_url;
    const char                  *default_font;
    struct networking_config    *networking;
    int                         width;
    int                         height;
    cerr                        (*early_init_cb)(struct vorn_context *ctx, void *data);
    void                        (*graphics_init_cb)(struct vorn_context *ctx, void *data);
    void                        (*frame_cb)(struct vorn_context *ctx, void *data);
    void                        (*resize_cb)(struct vorn_context *ctx, void *data, int width, int height);
    void                        *callback_data;
    void                        (*settings_cb)(struct vorn_context *ctx, struct settings *rs, void *data);
    void                        *settings_cb_data;
    enum lut_preset             *lut_presets;
    cerr                        (*unknown_opt_cb)(struct vorn_context *ctx, void *data, int *index);
    vorn_cli_opts               cli_opts_mask;
};

// -- [SECTION] Render options -----------------------------------------------

// Rendering switches and tunables; defaults are set by vorn_init_render_options().
typedef struct render_options {
    struct lut  *lighting_lut;
    float       bloom_exposure;
    float       bloom_intensity;
    float       bloom_threshold;
    float       bloom_operator;
    float       lighting_exposure;
    float       lighting_operator;
    float       contrast;
    float       ssao_radius;
    float       ssao_weight;
    float       fog_near;
    float       fog_far;
    vec3        fog_color;
    float       hdr_white_nits;
    float       hdr_peak_nits;
    float       hdr_compress_knee;
    float       hdr_knee_softness;
    bool        shadow_outline;
    bool        shadow_msaa;
    bool        model_msaa;
    bool        debug_draws;
    float       shadow_outline_threshold;
    int         laplace_kernel;
    bool        edge_antialiasing;
    bool        edge_sobel;
    bool        ssao;
    bool        shadow_vsm;
    bool        use_hdr;
    bool        hdr_output_active;
    bool        hdr_output;
    bool        collision_draws;
    bool        velocity_draws;
    bool        aabb_draws;
    bool        camera_frusta_draws;
    bool        light_frusta_draws;
    bool        overlay_draws;
} render_options;

// -- [SECTION] Context ------------------------------------------------------

// The frame clock.
struct fps_data {
    struct timespec ts_prev;
    struct timespec ts_delta;
    unsigned long   fps_fine;
    unsigned long   fps_coarse;
    long            second;
    unsigned long   frame_count;
};

struct vorn_os_info {
    char    *name;
    bool    limited;
};

struct vorn_context {
    struct vorn_config  cfg;            // first: the context's address is the config's
    struct fps_data     fps;
    char                **argv;
    char                **envp;
    struct vorn_os_info os;
    struct timespec     ts;             // monotonic time at the start of this frame
    struct settings     *settings;
    struct shader_context *shaders;     // shared uniform blocks; NULL without graphics
    struct sound_context *sound;        // NULL without sound
    struct phys         *phys;          // NULL without physics, or when it failed
    struct font_context *font;          // NULL without graphics and fonts
    renderer_t          renderer;
    render_options      ropts;
    render_options      ropts_built;    // ropts as of the last pipeline build
    struct pipeline     *pl;            // the main pipeline; NULL until built
    struct scene        scene;
    struct ui           ui;             // all zero unless the UI runs
    struct list         luts;
    struct list         timers;
    struct vorn_timer   *timer_firing;  // the timer whose callback runs now
    struct messagebus   mb;
    int                 argc;
    int                 exit_after;     // seconds left; -1: off
    double              timers_paused_at;
    double              unseen;         // seconds spent idle while nobody saw the window
    bool                fullscreen;     // pending request
    bool                random_input;   // switch the random input generator on at start
    bool                paused;
    bool                display_up;     // the window layer was started
    bool                textures_up;    // the shared 1 x 1 textures exist
    bool                debug_ui_up;
    bool                input_up;
    bool                scene_up;
    bool                ui_up;
};

// Check a configuration's rules.
bool vorn_config_is_valid(const struct vorn_config *cfg);

// Return the engine's copy of the configuration.
static inline struct vorn_config *vorn_get_config(struct vorn_context *ctx) { return &ctx->cfg; }
// Return the message bus embedded in the context.
static inline struct messagebus *vorn_get_messagebus(struct vorn_context *ctx) { return &ctx->mb; }
// Return the renderer, or NULL without graphics.
static inline renderer_t *vorn_get_renderer(struct vorn_context *ctx)
{
    return ctx->cfg.flags & VORN_CFG_GRAPHICS ? &ctx->renderer : NULL;
}
// Return the current render options (all zero without graphics).
static inline render_options *vorn_get_render_options(struct vorn_context *ctx) { return &ctx->ropts; }
// Return the shared shader context, or NULL without graphics.
static inline struct shader_context *vorn_get_shaders(struct vorn_context *ctx) { return ctx->shaders; }
// Return the sound context, or NULL without sound.
static inline struct sound_context *vorn_get_sound(struct vorn_context *ctx) { return ctx->sound; }
// Return the physics world, or NULL without one.
static inline struct phys *vorn_get_phys(struct vorn_context *ctx) { return ctx->phys; }
// Return the scene embedded in the context.
static inline struct scene *vorn_get_scene(struct vorn_context *ctx) { return &ctx->scene; }
// Return the UI record embedded in the context (all zero unless the UI runs).
static inline struct ui *vorn_get_ui(struct vorn_context *ctx) { return &ctx->ui; }
// Return the font context, or NULL without graphics and fonts.
static inline struct font_context *vorn_get_font(struct vorn_context *ctx) { return ctx->font; }
// Return the main render pipeline, or NULL before it is built.
static inline struct pipeline *vorn_get_pipeline(struct vorn_context *ctx) { return ctx->pl; }
// Return the settings store, or NULL.
static inline struct settings *vorn_get_settings(struct vorn_context *ctx) { return ctx->settings; }
// Return the operating-system record.
static inline struct vorn_os_info *vorn_get_os(struct vorn_context *ctx) { return &ctx->os; }
// Return whether the engine is paused.
static inline bool vorn_is_paused(struct vorn_context *ctx) { return ctx->paused; }
// Return the last frame's duration.
static inline struct timespec vorn_get_fps_delta(struct vorn_context *ctx) { return ctx->fps.ts_delta; }
// Return the instantaneous frame rate.
static inline unsigned long vorn_get_fps_fine(struct vorn_context *ctx) { return ctx->fps.fps_fine; }
// Return the frames counted in the previous whole second.
static inline unsigned long vorn_get_fps_coarse(struct vorn_context *ctx) { return ctx->fps.fps_coarse; }
// Return the time of the current frame.
static inline struct timespec vorn_get_current_timespec(struct vorn_context *ctx) { return ctx->ts; }

// Write the viewport of the renderer; untouched without graphics.
void vorn_get_viewport(struct vorn_context *ctx, int *x, int *y, int *width, int *height);
// Return the time of the current frame in seconds (reads the clock once
// before the first frame).
double vorn_get_current_time(struct vorn_context *ctx);
// Return the time of the current frame less the time nobody saw the window
// (minimised or hidden): the clock of what is timed for the player to see.
double vorn_get_shown_time(struct vorn_context *ctx);
// Return command-line argument n, or NULL.
char *vorn_get_argv(struct vorn_context *ctx, int n);
// Return the sanitizer tags of this build.
const char *vorn_build_options(void);
// Fill the operating-system record.
cerr vorn_os_init(struct vorn_context *ctx);

// -- [SECTION] Start-up and teardown ----------------------------------------

typedef cres(struct vorn_context *) cres_vorn_context;

// Start the engine from a configuration (may be NULL) and the command line;
// a standard stream the process was started without is opened on /dev/null.
cres_vorn_context vorn_init(const struct vorn_config *cfg, int argc, char **argv, char **envp);
// Stop the engine, free the context and run the exit handlers with a status.
void vorn_done(struct vorn_context *ctx, int status);
// Stop the engine and start this program again with the same command line.
cres_int vorn_restart(struct vorn_context *ctx);

// Release a context that start-up did not hand out.
void cleanup__vorn_contextp(struct vorn_context **ctx);

// Fill the render options with their defaults.
void vorn_init_render_options(struct vorn_context *ctx);

// -- [SECTION] Command line -------------------------------------------------

// Apply the command line to the context.
cerr vorn_cli_opts_process(struct vorn_context *ctx);
// Print the help text; an unrecognised option is named first.
cerr handle_help_opt(struct vorn_context *ctx, const char *opt);
// Take the server address.
cerr handle_server_opt(struct vorn_context *ctx, const char *arg);

// -- [SECTION] Frame loop and commands --------------------------------------

// Longest frame time the frame logic is given, in seconds: a stall (a
// debugger, a suspended laptop) must not turn into one huge physics step.
#define VORN_MAX_FRAME_TIME 2.0

// Run one frame; `data` is the engine context.
void vorn_frame(void *data);
// Instead of a frame while nobody sees the window: `slept` seconds went by
// without one. The clock and its once-a-second status go on; the world,
// the timers and the shown time included, does not move on by that time.
void vorn_idle(struct vorn_context *ctx, double slept);
// Advance the frame clock; sends the status command once per second.
void vorn_fps_calc(struct vorn_context *ctx, struct fps_data *f);
// Return the last frame's duration in seconds for the frame logic.
double vorn_frame_time(struct vorn_context *ctx);
// Handle the engine's commands (pause, status).
int vorn_handle_command(struct vorn_context *ctx, struct message *m, void *data);

// -- [SECTION] Timers -------------------------------------------------------

typedef void (*vorn_timer_fn)(void *data);

typedef struct vorn_timer {
    struct list     entry;
    vorn_timer_fn   fn;
    void            *data;
    double          time;
    bool            armed;      // set by vorn_timer_set, cleared while firing
} vorn_timer;

// Arm a new timer (timer NULL) or re-arm one, `seconds` from now.
cres(vorn_timer *) vorn_timer_set(struct vorn_context *ctx, vorn_timer *timer, vorn_timer_fn fn,
                                  void *data, double seconds);
// Cancel and free a pending timer.
void vorn_timer_cancel(struct vorn_context *ctx, vorn_timer *timer);
// Fire the timers that are due, unless paused.
void vorn_timers_run(struct vorn_context *ctx);
// Pause or resume the timers; resuming shifts them by the paused time.
void vorn_timers_pause(struct vorn_context *ctx, bool pause);
// Cancel every pending timer.
void vorn_timers_done(struct vorn_context *ctx);

// -- [SECTION] Main pipeline ------------------------------------------------

// Take the render options as built (rebuild false), or rebuild the main
// pipeline if an option that shapes it changed (rebuild true).
void vorn_sync_render_options(struct vorn_context *ctx, bool rebuild);
// Rebuild the main pipeline when an option that shapes it changed.
cerr rebuild_pl_if_needed(struct vorn_context *ctx);
// Build the main pipeline (again) from the render options and the scene.
cerr build_main_pl(struct vorn_context *ctx);

// -- [SECTION] Resize and settings ------------------------------------------

// React to a new window size in points; `data` is the engine context.
void vorn_resize(void *data, int width, int height);
// Tell touch input the window size (nothing to do on this platform).
void touch_input_set_size(int width, int height);
// Apply the loaded settings; `data` is the engine context.
void vorn_settings_onload(struct settings *rs, void *data);

// -- [SECTION] Colour grading -----------------------------------------------

// Generate one colour-grading table of `size`^3 per preset of `presets` (up
// to the first value that is no preset) into the context's list; on a failure
// the list is emptied and the error returned.
cerr vorn_lut_generate(struct vorn_context *ctx, enum lut_preset *presets, int size);
// Return the context's list of colour-grading tables.
struct list *vorn_lut_list(struct vorn_context *ctx);
// Find a generated table by its exact name.
cres(struct lut *) vorn_lut_find(struct vorn_context *ctx, const char *name);
// Make the table of that name the lighting table of the render options.
cerr vorn_set_lighting_lut(struct vorn_context *ctx, const char *name);
