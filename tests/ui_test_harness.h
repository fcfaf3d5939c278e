// Test harness for the debug UI: an ImGui context without a window, frames
// driven by hand, simulated mouse and keyboard, and capture of the texts
// that widgets draw (through ImGui's own text logging).
#pragma once

#include "core/ui-debug.h"
#include "core/ui-imgui.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <string>

// Text capture goes through ImGui's own logging of rendered text, "to the
// clipboard", whose setter collects the text. ImGui stops logging at the end
// of any top-level window, so a capture started before a window is begun
// covers that window; ui_log_end() stops a capture still running.
static inline std::string &ui_log_text()
{
    static std::string text;
    return text;
}

static inline void ui_log_collect(void *, const char *text)
{
    ui_log_text() += text;
}

static inline void ui_log_begin()
{
    if (GImGui->LogEnabled)
        return;
    ImGui::GetIO().SetClipboardTextFn = ui_log_collect;
    ImGui::LogToClipboard(0);      // 0: logging opens no tree node by itself
}

static inline void ui_log_end()
{
    if (GImGui->LogEnabled)
        ImGui::LogFinish();
}

struct ui_harness {
    // Big enough that the file dialog (a quarter of the display) shows
    // plenty of rows.
    static constexpr int W = 2400;
    static constexpr int H = 2000;

    ui_harness() { imgui_init(NULL, NULL, W, H); }
    ~ui_harness() { imgui_done(); }

    ImGuiIO &io() { return ImGui::GetIO(); }

    // Run one frame with the mouse at `mouse`, the left button as given.
    void frame(const std::function<void()> &draw, ImVec2 mouse = ImVec2(-FLT_MAX, -FLT_MAX),
               bool down = false)
    {
        ImGui::GetIO().MousePos     = mouse;
        ImGui::GetIO().MouseDown[0] = down;
        imgui_render_begin(W, H);
        draw();
        imgui_render();
    }

    // Run n frames with nothing pressed.
    void frames(int n, const std::function<void()> &draw)
    {
        for (int i = 0; i < n; i++)
            frame(draw);
    }

    // Hover over a point in a frame long enough that the next press never
    // pairs with an earlier one into a double click.
    void hover_apart(const std::function<void()> &draw, ImVec2 at)
    {
        float dt = ImGui::GetIO().DeltaTime;
        ImGui::GetIO().DeltaTime = 1.0f;
        frame(draw, at, false);
        ImGui::GetIO().DeltaTime = dt;
    }

    // Hover, press and release the left button over a point.
    void click(const std::function<void()> &draw, ImVec2 at)
    {
        hover_apart(draw, at);
        frame(draw, at, true);
        frame(draw, at, false);
    }

    // Two clicks in quick succession.
    void double_click(const std::function<void()> &draw, ImVec2 at)
    {
        hover_apart(draw, at);
        frame(draw, at, true);
        frame(draw, at, false);
        frame(draw, at, true);
        frame(draw, at, false);
    }

    // Press a key (an ImGuiKey_) for one frame, then release it.
    void key(const std::function<void()> &draw, ImGuiKey k, ImVec2 mouse)
    {
        ImGuiIO &i = ImGui::GetIO();
        i.KeyMap[k] = 100 + k;
        i.KeysDown[100 + k] = true;
        frame(draw, mouse);
        i.KeysDown[100 + k] = false;
        frame(draw, mouse);
    }

    // Type text into the focused field.
    void type(const std::function<void()> &draw, const char *text, ImVec2 mouse)
    {
        ImGui::GetIO().AddInputCharactersUTF8(text);
        frame(draw, mouse);
    }

    // Run a frame and return the texts logged in it (see ui_log_begin).
    std::string capture(const std::function<void()> &draw, ImVec2 mouse = ImVec2(-FLT_MAX, -FLT_MAX));
};

// Find a window by its exact name (with "###" identity rules).
static inline ImGuiWindow *ui_window(const char *name)
{
    return ImGui::FindWindowByName(name);
}

// Find a window whose name contains a text (child windows get decorated names).
static inline ImGuiWindow *ui_window_containing(const char *part)
{
    for (ImGuiWindow *w : GImGui->Windows)
        if (strstr(w->Name, part))
            return w;
    return NULL;
}

// Tell whether a window was submitted in the latest frame (call between frames).
static inline bool ui_window_active(const char *name)
{
    ImGuiWindow *w = ui_window(name);
    return w && w->Active;
}

inline std::string ui_harness::capture(const std::function<void()> &draw, ImVec2 mouse)
{
    ui_log_text().clear();
    frame(draw, mouse);
    return ui_log_text();
}
