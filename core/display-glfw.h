// core/display-glfw: the application window, its events and the main loop.
//
// Owns the single GLFW window: its size in points and content scale,
// fullscreen on the primary monitor, screen queries, the main loop that calls
// the engine's frame function, and the keyboard, mouse and scroll handlers
// that turn window events into input messages. The GL context and the
// renderer's start are in core/display-glfw-gl (where a Metal layer would be
// attached on other platforms).
//
// Here (X11/Wayland with OpenGL) there is no extended-dynamic-range output:
// display_supports_edr() answers false unless a test injects an answer.
//
// Depends on GLFW, core/input, core/input-keyboard, core/input-gamepad,
// core/input-joystick and core/input-fuzzer (window events become input
// messages), core/ui-imgui, core/vorn (the frame function), core/logger,
// core/memory, core/error.
#pragma once

#include "core/error.h"

struct vorn_context;
struct GLFWwindow;

typedef void (*display_update_fn)(void *data);
typedef void (*display_resize_fn)(void *data, int width, int height);

// Start GLFW, open the window with its GL context and renderer, install the
// window handlers.
cerr display_init(struct vorn_context *ctx, display_update_fn update_fn, display_resize_fn resize_fn);
// Create the window with an OpenGL 4.5 core context and start the renderer.
cerr display_gl_init(struct vorn_context *ctx, struct GLFWwindow **pwindow);
// Set the renderer's viewport to a size in points.
void display_gl_viewport(int width, int height);
// Stop the debug UI's GL side and the renderer.
void display_gl_done(void);
// Close the debug UI, the renderer and the window, and stop GLFW.
void display_done(void);
// Call the frame function until the window is asked to close; SIGINT and
// SIGTERM (taken over from display_init to display_done) ask it too, and the
// next of either kind ends the process at once.
void display_main_loop(void);
// Ask the main loop to stop after the current frame.
void display_request_exit(void);
// End a frame: poll window events and game controllers.
void display_swap_buffers(void);
// Measure the window, set the viewport and report the size to the engine.
void display_get_sizes(int *width, int *height);
// Measure the window again and report its size.
void display_resize(int width, int height);
// Return the smaller content scale.
float display_get_scale(void);
// Return the refresh rate of the screen in Hz (0 when unknown).
int display_refresh_rate(void);
// Tell whether the screen shows extended dynamic range.
bool display_supports_edr(void);
// Switch to fullscreen on the primary monitor at its current mode, which is
// never changed, remembering the windowed size; nothing when already
// fullscreen.
void display_enter_fullscreen(void);
// Switch back to the remembered windowed size; nothing when windowed.
void display_leave_fullscreen(void);
// Tell whether the window is fullscreen through F1 or the command line.
bool display_is_fullscreen(void);
// Tell whether the window exactly covers a monitor from its top-left
// corner, as full screen does, whoever made it so (the window manager too).
bool display_fills_monitor(void);
// The smallest window a saved placement may ask for.
#define DISPLAY_MIN_WIDTH   320
#define DISPLAY_MIN_HEIGHT  200

// Place and size the window.
void display_set_window_pos_size(int x, int y, int width, int height);
// Tell whether a window rectangle lies at least partly on a connected monitor.
bool display_window_on_screen(int x, int y, int width, int height);
// Return the window's position and size.
void display_get_window_pos_size(int *x, int *y, int *width, int *height);
// Set the window title from a format.
void display_title(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Start the debug UI on the window.
void display_debug_ui_init(struct vorn_context *ctx);
// Return the window (for the debug UI's platform glue).
struct GLFWwindow *display_get_window(void);

// Start input: the random input generator and the window's input handlers.
int input_init(struct vorn_context *ctx);
// Install the input handlers and load the controller mappings.
int platform_input_init(struct vorn_context *ctx);
// Poll the platform's game controllers.
void platform_joysticks_poll(void);

// Test seam: make display_supports_edr() answer 1 or 0; -1 asks the screen.
void display_inject_edr(int answer);
// Under AddressSanitizer, keep the GL driver loaded so far loaded to the end
// of the process; call once a context exists.
// Does nothing in other builds.
void display_pin_libraries(void);
// Test seam: call fn(data) with each finished frame just before it is shown,
// while the window's back buffer holds it (NULL: none).
void display_set_present_hook(void (*fn)(void *data), void *data);
