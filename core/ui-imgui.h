// core/ui-imgui: Dear ImGui bound to the engine.
//
// [SECTION] Set-up, frames and teardown
// [SECTION] Colour styles
// [SECTION] Table widgets
// [SECTION] Plots
//
// One ImGui context for the process. ImGui allocates through the engine
// allocator and reads and writes no file of its own: its ini text (window
// layout) and the chosen colour style live in the settings object "debug".
// A stored layout section ImGui's reader could not take safely (a number
// outside what ImGui itself writes) is dropped with a warning at load.
// Four colour styles can be applied by number. The table widgets give every
// debug panel the same look: bordered data tables and two-column key/value
// control tables.
//
// Without a window (tests, or an engine without graphics) `imgui_init` sets
// up a context with a built font atlas and no platform or renderer backend:
// frames can be opened and rendered, nothing reaches the screen.
//
// Engine wiring, in this order:
//   start-up:  with the window's GL context current and the renderer
//              started, install the engine's own GLFW input callbacks, then
//              imgui_init(ctx, window, width, height), then load the settings
//              file, whose loaded callback calls ui_debug_set_settings();
//   per frame: renderer_frame_begin(); imgui_render_begin(viewport w, h);
//              ... every debug panel ...; with the screen pass open
//              (renderer_swapchain_begin): imgui_render(); then
//              renderer_swapchain_end(), renderer_frame_end();
//   input:     the key, mouse-button, cursor and scroll callbacks return
//              without passing the event on while __ui_mouse_event_propagate()
//              answers true;
//   teardown:  imgui_done(), then renderer_done(), then destroy the window.
//
// Depends on Dear ImGui 1.86 (with its GLFW backend), core/ui-imgui-gl,
// core/ui-debug (panel registry), core/settings, core/logger, core/memory,
// core/linmath.
#pragma once

#include "core/linmath.h"

#include <imgui.h>

// -- types ------------------------------------------------------------------

struct vorn_context;
struct GLFWwindow;
struct settings;
struct debug_plot;

// The colour styles, as stored under "imgui_style".
enum imgui_style : int {
    IMGUI_STYLE_MAROON      = 0,
    IMGUI_STYLE_TEAL        = 1,
    IMGUI_STYLE_MATRIX      = 2,
    IMGUI_STYLE_SOLARIZED   = 3,
};

// -- [SECTION] Set-up, frames and teardown ----------------------------------

// Create the ImGui context on a window (NULL: no backend, see above).
void imgui_init(struct vorn_context *ctx, struct GLFWwindow *window, int width, int height);
// Shut the backends down and destroy the context.
void imgui_done(void);
// Open the ImGui frame for a viewport of width x height pixels.
void imgui_render_begin(int width, int height);
// Draw the debugger panel, finish the frame and draw it into the open screen pass.
void imgui_render(void);
// Tell whether a debug UI frame is open, so widgets may be drawn now.
bool imgui_frame_open(void);
// Hand over the settings store and apply the stored layout and style.
void imgui_set_settings(struct settings *settings);
// Copy a stored layout text without the sections ImGui's reader could not
// take, warning about each, and without those past the first 1000; its
// length in *out_len. Free with mem_free; NULL without memory.
char *imgui_ini_checked(const char *text, size_t *out_len);
// Draw the style radio buttons into the current window; a click is stored.
void imgui_style_switcher(void);
// Tell whether ImGui has taken the mouse (the window callbacks then keep the event).
bool __ui_mouse_event_propagate(void);

// -- [SECTION] Colour styles ------------------------------------------------

// Apply a colour style by number; any number but 1 to 3 is Maroon (0).
void imgui_set_style(int style);
// Return the number of the style in force.
int imgui_get_style(void);
// Turn a stored style number into a style number: truncated toward zero,
// anything negative, non-finite or out of range is Maroon (0).
int imgui_style_from_number(double num);

// -- [SECTION] Table widgets ------------------------------------------------

// Begin a bordered data table with a header row; the first column stretches.
bool ui_igTableHeader(const char *str_id, const char **labels, int n);
// Begin a data table of a name column and n (at most 4) component columns.
bool ui_igVecTableHeader(const char *str_id, int n);
// Draw a column-major 4x4 matrix as a table of its own (row i: column i).
bool ui_igMat4x4(const mat4x4 m, const char *str_id);
// Print a formatted cell in the next column, on a new row when asked.
void ui_igTableCell(bool new_row, const char *fmt, ...) IM_FMTARGS(2);
// Print a row of a key and a formatted value.
void ui_igTableRow(const char *key, const char *fmt, ...) IM_FMTARGS(2);
// Print a row of a formatted label and n (at most 4) components.
void ui_igVecRow(const float *v, int n, const char *fmt, ...) IM_FMTARGS(3);
// Show a formatted tooltip while the last item is hovered.
void ui_igTooltip(const char *fmt, ...) IM_FMTARGS(1);
// Draw a greyed "(?)" after the last item that shows the text when hovered.
void ui_igHelpTooltip(const char *text);
// Begin a two-column key/value control table under a titled separator;
// `longest` is the widest key label.
bool ui_igControlTableHeader(const char *fmt, const char *longest, ...)
    __attribute__((format(printf, 1, 3)));
// Start a control row with a label right-aligned in the key column.
void ui_igLabel(const char *label);
// A checkbox row; the label shows in the value column.
bool ui_igCheckbox(const char *label, bool *v);
// A labelled float slider row filling the value column.
bool ui_igSliderFloat(const char *label, float *v, float min, float max, const char *format,
                      ImGuiSliderFlags flags);
// A labelled int slider row filling the value column.
bool ui_igSliderInt(const char *label, int *v, int min, int max, const char *format,
                    ImGuiSliderFlags flags);
// A labelled row of three float sliders sharing one range.
bool ui_igSliderFloat3(const char *label, float v[3], float min, float max, const char *format,
                       ImGuiSliderFlags flags);
// A labelled combo row; when it answers true, draw the items, then ui_igEndCombo().
bool ui_igBeginCombo(const char *label, const char *preview, ImGuiComboFlags flags);
// Close a combo opened by ui_igBeginCombo().
void ui_igEndCombo(void);
// A colour editor row with the colour's hex and decimal values beside it.
bool ui_igColorEdit3(const char *label, float color[3], ImGuiColorEditFlags flags);

// -- [SECTION] Plots --------------------------------------------------------

// Draw a plot's ring oldest first with its average written over it.
void ui_igDebugPlotLines(const char *label, struct debug_plot *plot);
