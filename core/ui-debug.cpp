// core/ui-debug: the registry of debug panels and the "Debug controls" window.
//
// Also the game-controller panel, which needs nothing but the registry, the
// vector tables and the controller slots.
#include "core/ui-debug.h"

#include "core/input-joystick.h"
#include "core/settings.h"
#include "core/ui-imgui.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// -- globals ----------------------------------------------------------------

#define DEBUG_MODULE(_name) { .name = (_name) }

// Indexed by enum debug_modules, in its order.
static debug_module debug_enabled[DEBUG_MODULES_MAX] = {
    DEBUG_MODULE("entity inspector"),    // DEBUG_ENTITY_INSPECTOR
    DEBUG_MODULE("pipeline passes"),     // DEBUG_PIPELINE_PASSES
    DEBUG_MODULE("pipeline selector"),   // DEBUG_PIPELINE_SELECTOR
    DEBUG_MODULE("scene parameters"),    // DEBUG_SCENE_PARAMETERS
    DEBUG_MODULE("frustum view"),        // DEBUG_FRUSTUM_VIEW
    DEBUG_MODULE("camera"),              // DEBUG_CAMERA
    DEBUG_MODULE("light position"),      // DEBUG_LIGHT_POSITION
    DEBUG_MODULE("characters"),          // DEBUG_CHARACTERS
    DEBUG_MODULE("character motion"),    // DEBUG_CHARACTER_MOTION
    DEBUG_MODULE("input"),               // DEBUG_INPUT
    DEBUG_MODULE("controllers"),         // DEBUG_CONTROLLERS
    DEBUG_MODULE("frame profiler"),      // DEBUG_FRAME_PROFILER
    DEBUG_MODULE("renderer"),            // DEBUG_RENDERER
    DEBUG_MODULE("debugger"),            // DEBUG_DEBUGGER
    DEBUG_MODULE("memory"),              // DEBUG_MEMORY
};

#undef DEBUG_MODULE

static struct settings  *settings;
static JsonNode         *debug_group;
static bool             debug_selector;
static bool             debug_selector_ui_open;

// -- internal declarations --------------------------------------------------

#define DEBUG_TITLE_SIZE 128

static void title_format(char *title, const char *name, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
static debug_module *panel_begin(enum debug_modules mod, ImGuiWindowFlags flags,
                                 const ImVec2 *pos, const char *fmt, va_list *ap);

// -- panel registry ---------------------------------------------------------

debug_module *ui_debug_module(enum debug_modules mod)
{
    if (mod >= DEBUG_MODULES_MAX)
        return NULL;
    return &debug_enabled[mod];
}

void ui_debug_set_one(enum debug_modules mod)
{
    debug_module *m = ui_debug_module(mod);
    if (!m || !debug_group)
        return;

    if (m->saved_display == m->display)
        return;

    m->saved_display = m->display;
    settings_set_bool(settings, debug_group, m->name, m->display);
}

// Build "<formatted text>###<name>" in DEBUG_TITLE_SIZE bytes. The text is
// shortened so that the whole suffix always fits: a cut suffix would give
// two panels with long titles the same ImGui identity.
static void title_format(char *title, const char *name, const char *fmt, va_list ap)
{
    size_t suffix = 3 + strlen(name);
    size_t room   = DEBUG_TITLE_SIZE - 1 - suffix;

    int len = vsnprintf(title, DEBUG_TITLE_SIZE, fmt, ap);
    size_t visible = len < 0 ? 0 : (size_t)len;

    if (visible > room) {
        visible = room;
        // Don't leave half of a UTF-8 sequence at the end.
        while (visible > 0 && ((unsigned char)title[visible] & 0xc0) == 0x80)
            visible--;
    }

    snprintf(title + visible, DEBUG_TITLE_SIZE - visible, "###%s", name);
}

// Where a window opens the first time (its place is remembered after
// that): "Debug controls" below the build line, the panels in a cascade to
// its right, each a title bar lower than the one before, so no window
// hides another's title.
static const ImVec2 debug_selector_pos(10.0f, 40.0f);

static ImVec2 debug_first_pos(enum debug_modules mod)
{
    float step = 24.0f;
    return ImVec2(300.0f + step * (float)mod, 40.0f + step * (float)mod);
}

// Both begins: the title's arguments in *ap, read only when fmt is given. A
// window the caller places (pos) stays there; any other opens the first
// time at the panel's own place.
static debug_module *panel_begin(enum debug_modules mod, ImGuiWindowFlags flags,
                                 const ImVec2 *pos, const char *fmt, va_list *ap)
{
    debug_module *m = ui_debug_module(mod);

    // A pending change is stored before anything is drawn.
    ui_debug_set_one(mod);

    if (!m)
        return NULL;
    if (!m->display)
        return m;

    char title[DEBUG_TITLE_SIZE];
    const char *label = m->name;
    if (fmt) {
        title_format(title, m->name, fmt, *ap);
        label = title;
    }

    m->open     = true;
    if (pos)
        ImGui::SetNextWindowPos(*pos);
    else
        ImGui::SetNextWindowPos(debug_first_pos(mod), ImGuiCond_FirstUseEver);
    m->unfolded = ImGui::Begin(label, &m->open, flags);

    return m;
}

debug_module *ui_igBegin_name(enum debug_modules mod, ImGuiWindowFlags flags, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    debug_module *m = panel_begin(mod, flags, NULL, fmt, &ap);
    va_end(ap);
    return m;
}

debug_module *ui_igBegin(enum debug_modules mod, ImGuiWindowFlags flags, const ImVec2 *pos)
{
    return panel_begin(mod, flags, pos, NULL, NULL);
}

void ui_igEnd(enum debug_modules mod)
{
    debug_module *m = ui_debug_module(mod);
    if (!m || !m->display)
        return;

    ImGui::End();
    // The close button clears `open`: hidden from the next frame on.
    m->display = m->open;
}

// -- debug selector ---------------------------------------------------------

void ui_toggle_debug_selector(void)
{
    debug_selector = !debug_selector;
    if (debug_group)
        settings_set_bool(settings, debug_group, "debug_selector", debug_selector);
}

bool ui_debug_selector_shown(void)
{
    return debug_selector;
}

void ui_debug_selector(void)
{
    if (!debug_selector)
        return;

    // The close button hides the window for this run; only the toggle stores.
    ImGui::SetNextWindowPos(debug_selector_pos, ImGuiCond_FirstUseEver);
    debug_selector_ui_open = ImGui::Begin("Debug controls", &debug_selector,
                                          ImGuiWindowFlags_AlwaysAutoResize);
    if (!debug_selector_ui_open) {
        ImGui::End();
        return;
    }

    for (unsigned int i = 0; i < DEBUG_MODULES_MAX; i++)
        ImGui::Checkbox(debug_enabled[i].name, &debug_enabled[i].display);

    imgui_style_switcher();
    ImGui::End();
}

void ui_debug_set_settings(struct settings *rs)
{
    if (!rs)
        return;

    imgui_set_settings(rs);
    settings = rs;

    debug_group = settings_find_get(rs, NULL, "debug", JSON_OBJECT);
    if (!debug_group)
        return;

    debug_selector = settings_get_bool(rs, debug_group, "debug_selector");
    imgui_set_style(imgui_style_from_number(settings_get_num(rs, debug_group, "imgui_style")));

    // Loading writes nothing back: the saved state is what was read.
    for (unsigned int i = 0; i < DEBUG_MODULES_MAX; i++) {
        debug_module *m  = &debug_enabled[i];
        m->display       = settings_get_bool(rs, debug_group, m->name);
        m->saved_display = m->display;
    }
}

// -- controllers panel ------------------------------------------------------

// Keep a count taken from a slot inside the slot's arrays.
static int slot_count(int nr)
{
    return nr < 0 ? 0 : nr > JOYSTICK_MAX ? JOYSTICK_MAX : nr;
}

static void controller_slot_debug(int joy, const struct joystick *j)
{
    ImGui::PushID(joy);

    char label[1024];
    snprintf(label, sizeof(label), "[%d] %s", joy, j->name);
    if (ImGui::TreeNode(label)) {
        int nr_axes = slot_count(j->nr_axes);

        ImGui::TextUnformatted("axes");
        for (int i = 0; i < nr_axes; i++)
            ImGui::Text("%d:\t%lf", i, j->axes[i]);

        // As many analog buttons as the slot has axes.
        ImGui::TextUnformatted("analog buttons");
        for (int i = 0; i < nr_axes; i++)
            ImGui::Text("%d:\t%lf", i, j->abuttons[i]);

        ImGui::TextUnformatted("buttons");
        int nr_buttons = slot_count(j->nr_buttons);
        for (int i = 0; i < nr_buttons && i < NR_JOY_MAP; i++)
            if (joy_map[i].name)
                ImGui::Text("%s:\t%d", joy_map[i].name, j->buttons[i]);

        if (j->has_motion) {
            bool enabled = j->sensors_enabled;
            if (ImGui::Checkbox("Sensors Enabled", &enabled))
                joystick_set_sensors(joy, enabled);

            if (ui_igVecTableHeader("motion", 4)) {
                ui_igVecRow(j->accel, 3, "accel");
                ui_igVecRow(j->gyro, 3, "gyro");
                ui_igVecRow(j->attitude, 4, "attitude");
                ImGui::EndTable();
            }
        }

        ImGui::TreePop();
    }

    ImGui::PopID();
}

void controllers_debug(const ImVec2 *pos)
{
    debug_module *m = ui_igBegin(DEBUG_CONTROLLERS, ImGuiWindowFlags_AlwaysAutoResize, pos);
    if (!m->display)
        return;

    if (m->unfolded)
        for (int joy = 0; joy < NR_JOYSTICKS; joy++)
            if (joystick_present(joy))
                controller_slot_debug(joy, joystick_get(joy));

    ui_igEnd(DEBUG_CONTROLLERS);
}
