// core/ui-debug: the registry of debug panels and the "Debug controls" window.
//
// Fifteen debug panels, each one flag "shown" that the settings object
// "debug" keeps under the panel's name. Every panel follows one protocol:
//
//     debug_module *m = ui_igBegin(DEBUG_RENDERER, ImGuiWindowFlags_AlwaysAutoResize);
//     if (!m->display)
//         return;                 // nothing was begun: no ui_igEnd
//     if (m->unfolded)
//         ... contents ...
//     ui_igEnd(DEBUG_RENDERER);
//
// A title that carries data ("entity '%s'") gets "###" and the panel's name
// appended, so the window keeps one identity whatever it shows. A changed
// flag is stored at the panel's next begin.
//
// Also here: the "Debug controls" selector with one checkbox per panel and the
// style switcher, the start-up hand-over of the settings store, the plot ring
// that frame-time plots are fed through, and the game-controller panel.
//
// Depends on Dear ImGui, core/ui-imgui, core/settings, core/input-joystick,
// core/linmath.
#pragma once

#include "core/linmath.h"

#include <imgui.h>

// -- types ------------------------------------------------------------------

struct settings;

// Panel indices; the enumeration is unsigned, valid below DEBUG_MODULES_MAX.
enum debug_modules : unsigned int {
    DEBUG_ENTITY_INSPECTOR  = 0,
    DEBUG_PIPELINE_PASSES   = 1,
    DEBUG_PIPELINE_SELECTOR = 2,
    DEBUG_SCENE_PARAMETERS  = 3,
    DEBUG_FRUSTUM_VIEW      = 4,
    DEBUG_CAMERA            = 5,
    DEBUG_LIGHT_POSITION    = 6,
    DEBUG_CHARACTERS        = 7,
    DEBUG_CHARACTER_MOTION  = 8,
    DEBUG_INPUT             = 9,
    DEBUG_CONTROLLERS       = 10,
    DEBUG_FRAME_PROFILER    = 11,
    DEBUG_RENDERER          = 12,
    DEBUG_DEBUGGER          = 13,
    DEBUG_MEMORY            = 14,
    DEBUG_MODULES_MAX       = 15,
};

// One panel of the registry.
typedef struct debug_module {
    const char  *name;          // fixed: selector label, window identity, settings key
    bool        display;        // the panel is shown
    bool        unfolded;       // its window is expanded this frame (valid while shown)
    bool        open;           // the window's open flag; the close button clears it
    bool        saved_display;  // `display` as last stored or loaded
} debug_module;

#define DEBUG_PLOT_SAMPLES 40

// A ring of the last 40 samples of one value, drawn as a line plot.
typedef struct debug_plot {
    float           samples[DEBUG_PLOT_SAMPLES];
    unsigned int    head;       // next to write, so also the oldest
    const char      *fmt;       // overlay text, given the average as a double
    float           scale_min;  // value at the bottom
    float           scale_max;  // value at the top
    vec2            size;       // pixels
} debug_plot;

// A plot's static initialiser.
#define DEBUG_PLOT_INIT(_fmt, _min, _max, _w, _h) \
    { .samples = {}, .head = 0, .fmt = (_fmt), .scale_min = (_min), .scale_max = (_max), \
      .size = { (_w), (_h) } }

// -- functions --------------------------------------------------------------

// Return the registry entry of a panel, or NULL for an invalid index.
debug_module *ui_debug_module(enum debug_modules mod);
// Begin a panel's window (when shown) with a formatted title; see the
// protocol. It opens at the panel's own place the first time.
debug_module *ui_igBegin_name(enum debug_modules mod, ImGuiWindowFlags flags, const char *fmt, ...)
    IM_FMTARGS(3);
// End a panel's window begun while it was shown; the close button hides it.
void ui_igEnd(enum debug_modules mod);
// Store a panel's shown flag when it changed since it was last stored.
void ui_debug_set_one(enum debug_modules mod);

// Show or hide "Debug controls" and store the choice.
void ui_toggle_debug_selector(void);
// Tell whether "Debug controls" is shown.
bool ui_debug_selector_shown(void);
// Draw "Debug controls" when it is shown.
void ui_debug_selector(void);
// Hand over the loaded settings store and apply what the debug UI keeps there.
void ui_debug_set_settings(struct settings *rs);

// Draw the "controllers" panel: every present controller slot, with its
// motion-sensor switch; pos as for ui_igBegin.
void controllers_debug(const ImVec2 *pos = NULL);

// Begin a panel's window (when shown) titled with its name: at pos every
// frame when given, else at the panel's own place the first time.
debug_module *ui_igBegin(enum debug_modules mod, ImGuiWindowFlags flags,
                         const ImVec2 *pos = NULL);

// Append one sample to a plot, overwriting the oldest.
static inline void debug_plot_push(debug_plot *plot, float value)
{
    plot->samples[plot->head] = value;
    if (++plot->head >= DEBUG_PLOT_SAMPLES)
        plot->head = 0;
}
