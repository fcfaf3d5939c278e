// core/display-glfw: the window, its handlers and the main loop on GLFW.
//
// [SECTION] State
// [SECTION] Window handlers
// [SECTION] Window operations
// [SECTION] Input handlers
#include "core/display-glfw.h"
#include "core/input.h"
#include "core/input-fuzzer.h"
#include "core/input-gamepad.h"
#include "core/input-joystick.h"
#include "core/input-keyboard.h"
#include "core/logger.h"
#include "core/memory.h"
#include "core/ui-imgui.h"
#include "core/vorn.h"

#include <GLFW/glfw3.h>

#include <csignal>
#include <cstdarg>

// -- [SECTION] State --------------------------------------------------------

static struct display {
    GLFWwindow          *window;
    int                 refresh_rate;
    int                 width;
    int                 height;
    float               scale_x;
    float               scale_y;
    int                 saved_width;
    int                 saved_height;
    // The size last measured while the window was a window, not covering
    // a monitor: what F1 comes back to from the window manager's full screen.
    int                 windowed_width;
    int                 windowed_height;
    bool                fullscreen;
    display_update_fn   update_fn;
    void                *update_fn_data;
    struct vorn_context *vorn_ctx;
    display_resize_fn   resize_fn;
    int                 edr_answer;     // -1: ask the screen
} display = { .edr_answer = -1 };

// SIGINT and SIGTERM close the window as its close button does; the
// handler only raises this flag, which the main loop reads (before its
// first frame for one that came during loading). It serves once for both:
// a game blocked where the loop cannot see the flag (a log write into a
// full pipe, a long frame) is ended by the next signal of either kind, by
// its default action.
static volatile sig_atomic_t exit_signalled;
static const int exit_signals[] = { SIGINT, SIGTERM };
static struct sigaction saved_actions[2];
static volatile sig_atomic_t signal_taken[2];
static bool signals_taken;

// -- [SECTION] Window handlers ----------------------------------------------

static void __error_cb(int error, const char *desc)
{
    // Reported, never fatal: outside data (a bad controller mapping line)
    // can make GLFW complain while the game is perfectly able to run.
    log_err("glfw error %d: '%s'\n", error, desc);
}

// Give both signals taken over their default action; safe in a handler.
static void exit_signals_default(void)
{
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (size_t i = 0; i < sizeof(exit_signals) / sizeof(exit_signals[0]); i++)
        if (signal_taken[i])
            sigaction(exit_signals[i], &dfl, NULL);
}

static void __exit_signal_cb(int sig)
{
    (void)sig;
    exit_signalled = 1;
    // The other one is held off while this runs, so whichever comes next
    // finds the default action.
    exit_signals_default();
}

// Take SIGINT and SIGTERM over; one a parent set to be ignored stays ignored.
static void exit_signals_take(void)
{
    exit_signalled = 0;
    struct sigaction act = {};
    act.sa_handler = __exit_signal_cb;
    act.sa_flags   = SA_RESTART;
    sigemptyset(&act.sa_mask);
    for (size_t i = 0; i < sizeof(exit_signals) / sizeof(exit_signals[0]); i++)
        sigaddset(&act.sa_mask, exit_signals[i]);

    for (size_t i = 0; i < sizeof(exit_signals) / sizeof(exit_signals[0]); i++)
        signal_taken[i] = !sigaction(exit_signals[i], NULL, &saved_actions[i]) &&
                          saved_actions[i].sa_handler != SIG_IGN;
    for (size_t i = 0; i < sizeof(exit_signals) / sizeof(exit_signals[0]); i++)
        if (signal_taken[i])
            sigaction(exit_signals[i], &act, NULL);
    // One that came before the other was taken over left that one ours.
    if (exit_signalled)
        exit_signals_default();
    signals_taken = true;
}

// Give the signals back as they were before display_init.
static void exit_signals_restore(void)
{
    if (!signals_taken)
        return;
    for (size_t i = 0; i < sizeof(exit_signals) / sizeof(exit_signals[0]); i++)
        if (signal_taken[i]) {
            signal_taken[i] = 0;
            sigaction(exit_signals[i], &saved_actions[i], NULL);
        }
    signals_taken = false;
}

static void get_content_scale(void)
{
    glfwGetWindowContentScale(display.window, &display.scale_x, &display.scale_y);
    if (!(display.scale_x > 0))
        display.scale_x = 1.0;
    if (!(display.scale_y > 0))
        display.scale_y = 1.0;
}

static int __display_refresh_rate(void)
{
    GLFWmonitor *mon = display.window ? glfwGetWindowMonitor(display.window) : NULL;
    if (!mon)
        mon = glfwGetPrimaryMonitor();
    const GLFWvidmode *mode = mon ? glfwGetVideoMode(mon) : NULL;
    return mode ? mode->refreshRate : 0;
}

static void measure(void)
{
    int fb_width = 0, fb_height = 0;
    glfwGetFramebufferSize(display.window, &fb_width, &fb_height);
    get_content_scale();
    display.width  = (int)((float)fb_width / display.scale_x);
    display.height = (int)((float)fb_height / display.scale_y);
}

static void __resize_cb(GLFWwindow *window, int w, int h)
{
    (void)window;
    (void)w;
    (void)h;
    measure();
    if (!display.fullscreen && !display_fills_monitor()) {
        display.windowed_width  = display.width;
        display.windowed_height = display.height;
    }
    display.refresh_rate = __display_refresh_rate();
    if (display.resize_fn)
        display.resize_fn(display.update_fn_data, display.width, display.height);
}

static void __move_cb(GLFWwindow *window, int x, int y)
{
    (void)window;
    (void)x;
    (void)y;
    display.refresh_rate = __display_refresh_rate();
    display_get_sizes(NULL, NULL);
}

static void __scale_cb(GLFWwindow *window, float xs, float ys)
{
    (void)window;
    if (!(xs > 0) || !(ys > 0))
        return;
    display.width   = (int)((float)display.width * (display.scale_x / xs));
    display.height  = (int)((float)display.height * (display.scale_y / ys));
    display.scale_x = xs;
    display.scale_y = ys;
}

// -- [SECTION] Window operations --------------------------------------------

cerr display_init(struct vorn_context *ctx, display_update_fn update_fn, display_resize_fn resize_fn)
{
    struct vorn_config *cfg = vorn_get_config(ctx);

    display.width          = cfg->width;
    display.height         = cfg->height;
    display.update_fn      = update_fn;
    display.update_fn_data = ctx;
    display.vorn_ctx       = ctx;
    display.resize_fn      = resize_fn;

    // Before glfwInit(), so a failing start says why (no display, ...).
    glfwSetErrorCallback(__error_cb);

    if (!glfwInit()) {
        log_err("failed to initialize GLFW\n");
        return cerr_error(CERR_INITIALIZATION_FAILED);
    }

    cerr err = display_gl_init(ctx, &display.window);
    if (cerr_failed(err)) {
        glfwTerminate();
        return err;
    }

    get_content_scale();

    glfwSetWindowPosCallback(display.window, __move_cb);
    glfwSetFramebufferSizeCallback(display.window, __resize_cb);
    glfwSetWindowContentScaleCallback(display.window, __scale_cb);

    // Only with a window to close: a start that fails keeps the defaults.
    exit_signals_take();
    return cerr_ok();
}

void display_done(void)
{
    exit_signals_restore();
    display_gl_done();
    if (display.window)
        glfwDestroyWindow(display.window);
    display.window = NULL;
    glfwTerminate();
}

// Minimised, or unmapped without a window manager to say so: nobody sees
// a frame, so none is drawn.
static bool display_unseen(void)
{
    return glfwGetWindowAttrib(display.window, GLFW_ICONIFIED) ||
           !glfwGetWindowAttrib(display.window, GLFW_VISIBLE);
}

void display_main_loop(void)
{
    while (!glfwWindowShouldClose(display.window)) {
        if (exit_signalled) {
            log_msg("asked to stop by a signal\n");
            glfwSetWindowShouldClose(display.window, 1);
            break;
        }
        if (!display_unseen()) {
            display.update_fn(display.update_fn_data);
            continue;
        }

        // Wait for the window to come back, waking now and then so the
        // engine's clock (the exit-after countdown) goes on.
        double start = glfwGetTime();
        glfwWaitEventsTimeout(0.25);
        if (display.vorn_ctx)
            vorn_idle(display.vorn_ctx, glfwGetTime() - start);
    }
}

void display_request_exit(void)
{
    if (display.window)
        glfwSetWindowShouldClose(display.window, 1);
}

void display_swap_buffers(void)
{
    glfwPollEvents();
    platform_joysticks_poll();
    joysticks_poll(display.vorn_ctx);
}

void display_get_sizes(int *width, int *height)
{
    measure();
    display_gl_viewport(display.width, display.height);
    if (width)
        *width = display.width;
    if (height)
        *height = display.height;
    __resize_cb(display.window, 0, 0);
}

void display_resize(int width, int height)
{
    (void)width;
    (void)height;
    __resize_cb(display.window, 0, 0);
}

float display_get_scale(void)
{
    if (display.scale_x != display.scale_x)
        return display.scale_y;
    if (display.scale_y != display.scale_y)
        return display.scale_x;
    return display.scale_x < display.scale_y ? display.scale_x : display.scale_y;
}

int display_refresh_rate(void)
{
    // Xvfb may report 0: ask again next time rather than caching "unknown".
    if (!display.refresh_rate)
        display.refresh_rate = __display_refresh_rate();
    return display.refresh_rate;
}

bool display_supports_edr(void)
{
    if (display.edr_answer >= 0)
        return display.edr_answer;
    return false;
}

void display_inject_edr(int answer)
{
    display.edr_answer = answer < 0 ? -1 : !!answer;
}

void display_enter_fullscreen(void)
{
    // A second entry would remember the full-screen size as the windowed one.
    if (display.fullscreen)
        return;

    // Asked now, not kept from the start: the player may have changed the
    // resolution since, or unplugged that monitor, which frees its handle.
    // Its current mode, exactly: GLFW then leaves the monitor's mode alone,
    // and a mode the monitor no longer has would be an X error that ends
    // the process.
    GLFWmonitor *monitor = glfwGetPrimaryMonitor();
    const GLFWvidmode *cur = monitor ? glfwGetVideoMode(monitor) : NULL;
    if (!cur) {
        log_msg("no monitor to go full screen on\n");
        return;
    }
    GLFWvidmode mode = *cur;

    // Already covering a monitor (the window manager's full screen): the
    // way back is to the window from before that.
    int width = display.width, height = display.height;
    if (display_fills_monitor() && display.windowed_width > 0 && display.windowed_height > 0) {
        width  = display.windowed_width;
        height = display.windowed_height;
    }

    glfwSetWindowMonitor(display.window, monitor, 0, 0, mode.width, mode.height, mode.refreshRate);
    get_content_scale();
    display.saved_width  = width;
    display.saved_height = height;
    display.fullscreen   = true;
    display_resize((int)((float)mode.width / display.scale_x),
                   (int)((float)mode.height / display.scale_y));
}

void display_leave_fullscreen(void)
{
    // Nothing to return to: no windowed size was remembered.
    if (!display.fullscreen)
        return;
    display.fullscreen = false;
    glfwSetWindowMonitor(display.window, NULL, 0, 0, display.saved_width, display.saved_height, 0);
    display_resize(display.saved_width, display.saved_height);
}

bool display_is_fullscreen(void)
{
    return display.fullscreen;
}

void display_set_window_pos_size(int x, int y, int width, int height)
{
    glfwSetWindowPos(display.window, x, y);
    glfwSetWindowSize(display.window, width, height);
}

// Whether fn(rect, monitor) holds for some connected monitor's rectangle:
// its position and its current mode's size, as x, y, width, height.
static bool any_monitor(bool (*fn)(const int *rect, const int *mon), const int *rect)
{
    int count = 0;
    GLFWmonitor **monitors = glfwGetMonitors(&count);
    for (int i = 0; monitors && i < count; i++) {
        const GLFWvidmode *mode = glfwGetVideoMode(monitors[i]);
        if (!mode)
            continue;
        int mon[4] = { 0, 0, mode->width, mode->height };
        glfwGetMonitorPos(monitors[i], &mon[0], &mon[1]);
        if (fn(rect, mon))
            return true;
    }
    return false;
}

static bool overlaps(const int *r, const int *m)
{
    // In 64 bits: the sums of outside numbers cannot wrap.
    long long x = r[0], y = r[1], w = r[2], h = r[3];
    return x < m[0] + m[2] && x + w > m[0] && y < m[1] + m[3] && y + h > m[1];
}

static bool same_rect(const int *r, const int *m)
{
    return r[0] == m[0] && r[1] == m[1] && r[2] == m[2] && r[3] == m[3];
}

bool display_window_on_screen(int x, int y, int width, int height)
{
    const int rect[4] = { x, y, width, height };
    return any_monitor(overlaps, rect);
}

bool display_fills_monitor(void)
{
    if (!display.window)
        return false;
    int rect[4] = {};
    display_get_window_pos_size(&rect[0], &rect[1], &rect[2], &rect[3]);
    return any_monitor(same_rect, rect);
}

void display_get_window_pos_size(int *x, int *y, int *width, int *height)
{
    glfwGetWindowPos(display.window, x, y);
    glfwGetWindowSize(display.window, width, height);
}

void display_title(const char *fmt, ...)
{
    char *title = NULL;
    va_list ap;
    va_start(ap, fmt);
    cres_int res = mem_vasprintf(&title, fmt, ap);
    va_end(ap);
    if (cerr_failed(res.err))
        return;

    glfwSetWindowTitle(display.window, title);
    mem_free(title);
}

void display_debug_ui_init(struct vorn_context *ctx)
{
    imgui_init(ctx, display.window, display.width, display.height);
}

struct GLFWwindow *display_get_window(void)
{
    return display.window;
}

// -- [SECTION] Input handlers -----------------------------------------------

// Positions left of or above the window arrive as 0, never wrapped.
static uint32_t pointer_coord(double v)
{
    if (!(v > 0))
        return 0;
    if (v >= 4294967295.0)
        return UINT32_MAX;
    return (uint32_t)v;
}

// While the debug UI has the mouse, no window input reaches the engine.
// Send a pointer event: the event's field set, and the position.
static void send_pointer_event(uint8_t message_input::*event, double x, double y)
{
    struct message_input mi = {};
    mi.*event = 1;
    mi.x = pointer_coord(x);
    mi.y = pointer_coord(y);
    message_input_send(display.vorn_ctx, &mi, &keyboard_source);
}

static bool ui_wants_mouse(void)
{
    return __ui_mouse_event_propagate();
}

static void key_cb(GLFWwindow *window, int key, int scancode, int action, int mods)
{
    (void)window;
    if (ui_wants_mouse())
        return;

    log_verbose("key %d scancode %d action %d mods %d\n", key, scancode, action, mods);

    int kind = action == GLFW_PRESS ? KEY_KIND_PRESS :
               action == GLFW_REPEAT ? KEY_KIND_REPEAT : KEY_KIND_RELEASE;
    struct message_input mi = {};

    if (key == GLFW_KEY_SPACE) {
        if (mods & GLFW_MOD_SHIFT)
            mi.space_shift = 1;
        else if (mods & GLFW_MOD_CONTROL)
            mi.space_ctrl = 1;
        else if (mods & GLFW_MOD_ALT)
            mi.space_alt = 1;
        else
            mi.space = 1;
        message_input_send(display.vorn_ctx, &mi, &keyboard_source);
        return;
    }

    key_event(display.vorn_ctx, &keyboard_source, key, NULL, mods, kind);
}

static void click_cb(GLFWwindow *window, int button, int action, int mods)
{
    (void)button;
    (void)mods;
    if (ui_wants_mouse())
        return;
    if (action != GLFW_PRESS)
        return;

    double x = 0, y = 0;
    glfwGetCursorPos(window, &x, &y);

    send_pointer_event(&message_input::click, x, y);
}

static void pointer_cb(GLFWwindow *window, double x, double y)
{
    (void)window;
    if (ui_wants_mouse())
        return;

    send_pointer_event(&message_input::pointer_move, x, y);
}

static void scroll_cb(GLFWwindow *window, double xoff, double yoff)
{
    (void)window;
    if (ui_wants_mouse())
        return;

    log_verbose("scrolling %g,%g\n", xoff, yoff);

    struct message_input mi = {};
    mi.delta_lx = (float)xoff;
    mi.delta_ly = (float)yoff;
    message_input_send(display.vorn_ctx, &mi, &keyboard_source);
}

int platform_input_init(struct vorn_context *ctx)
{
    (void)ctx;
    glfwSetKeyCallback(display.window, key_cb);
    glfwSetInputMode(display.window, GLFW_CURSOR, GLFW_CURSOR_HIDDEN);
    if (glfwRawMouseMotionSupported())
        glfwSetInputMode(display.window, GLFW_RAW_MOUSE_MOTION, 1);
    glfwSetCursorPosCallback(display.window, pointer_cb);
    glfwSetMouseButtonCallback(display.window, click_cb);
    glfwSetScrollCallback(display.window, scroll_cb);

    gamepad_mappings_load();

    log_msg("input initialized\n");
    return 0;
}

int input_init(struct vorn_context *ctx)
{
    fuzzer_input_init(ctx);
    return display.window ? platform_input_init(ctx) : 0;
}

void platform_joysticks_poll(void)
{
    gamepad_input_poll();
}
