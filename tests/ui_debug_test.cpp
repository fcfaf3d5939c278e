// The debug panel registry, its begin/end protocol and window titles, the
// "Debug controls" selector and the debug UI's stored settings.
#include "core/input-joystick.h"
#include "core/settings.h"
#include "core/ui-debug.h"
#include "core/ui-imgui.h"

#include "ui_test_harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

std::string settings_path()
{
    // HOME is read at each call, so the path follows the environment the test runs in.
    return std::string(getenv("HOME")) + "/.vorn.json";
}

void settings_file_write(const char *text)
{
    // The stream is a temporary, flushed and closed at the end of this statement, so the text is
    // on disk before settings_init can read it. The old contents are replaced.
    std::ofstream(settings_path()) << text;
}

bool settings_file_exists()
{
    struct stat st;
    return !stat(settings_path().c_str(), &st);
}

// A member of the "debug" object as the file on disk has it; its tag, or -1.
int stored_tag(const char *key, JsonNode **out_root = NULL, JsonNode **out = NULL)
{
    std::ifstream in(settings_path());
    std::stringstream ss;
    ss << in.rdbuf();
    JsonNode *root = json_decode(ss.str().c_str());
    if (!root)
        return -1;
    JsonNode *debug = json_find_member(root, "debug");
    JsonNode *node = debug ? json_find_member(debug, key) : NULL;
    int tag = node ? node->tag : -1;
    // When the caller asks for the tree it also takes over deleting it. The member points into
    // that tree and is good only until the root is deleted.
    if (out_root) {
        *out_root = root;
        *out = node;
    } else {
        json_delete(root);
    }
    return tag;
}

// The stored bool under key: 1, 0, or -1 when missing or not a bool.
int stored_bool(const char *key)
{
    JsonNode *root, *node;
    if (stored_tag(key, &root, &node) != JSON_BOOL) {
        if (root)
            json_delete(root);
        return -1;
    }
    // Copied out before the tree is deleted, since the node goes with it.
    int v = node->bool_;
    json_delete(root);
    return v;
}

void onload_debug(struct settings *s, void *)
{
    // Runs as the load callback of settings_init. From here on the registry has a store, which is
    // what lets later begins write their flags.
    ui_debug_set_settings(s);
}

// A panel drawn the way every panel is: returns whether contents were drawn.
bool draw_panel(enum debug_modules mod, const char *fmt = NULL, const char *arg = NULL)
{
    debug_module *m = fmt ? ui_igBegin_name(mod, 0, fmt, arg) : ui_igBegin(mod, 0);
    // A hidden panel began no window, so it must not be ended either.
    if (!m->display)
        return false;
    // A collapsed window is begun but has no contents to draw. ui_igEnd still has to follow, so
    // only the contents depend on this flag.
    bool drawn = m->unfolded;
    if (drawn)
        ImGui::TextUnformatted("contents");
    ui_igEnd(mod);
    return drawn;
}

// In the order of enum debug_modules, as tests index it by panel number. Each name is also the
// panel's window title, or the part after "###", and its key in the "debug" object of the settings
// file.
const char *const panel_names[DEBUG_MODULES_MAX] = {
    "entity inspector", "pipeline passes", "pipeline selector", "scene parameters",
    "frustum view", "camera", "light position", "characters", "character motion", "input",
    "controllers", "frame profiler", "renderer", "debugger", "memory",
};

} // namespace

// -- registry -----------------------------------------------------------------

TEST(ui_debug, registry_names_and_bounds)
{
    for (unsigned int i = 0; i < DEBUG_MODULES_MAX; i++) {
        debug_module *m = ui_debug_module((enum debug_modules)i);
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->name, panel_names[i]);
        // The registry is global and outlives a test, so this expects to meet it with every panel
        // still hidden.
        EXPECT_FALSE(m->display);
        EXPECT_FALSE(m->saved_display);
    }
    EXPECT_STREQ(ui_debug_module(DEBUG_MEMORY)->name, "memory");

    // The fifteen panels have the indices 0 to 14, so 15 is the first one out of range, and ~0u is
    // what a -1 turns into. Lookup and begin answer NULL, and the calls without a result have to
    // return quietly.
    for (unsigned int bad : { 15u, 16u, 1000u, ~0u }) {
        EXPECT_EQ(ui_debug_module((enum debug_modules)bad), nullptr);
        EXPECT_EQ(ui_igBegin((enum debug_modules)bad, 0), nullptr);
        ui_igEnd((enum debug_modules)bad);          // nothing happens
        ui_debug_set_one((enum debug_modules)bad);
    }
}

// -- begin/end protocol ---------------------------------------------------------

TEST(ui_debug, hidden_panel_begins_nothing)
{
    ui_harness h;
    h.frame([] {
        int windows = GImGui->Windows.Size;
        debug_module *m = ui_igBegin(DEBUG_RENDERER, ImGuiWindowFlags_AlwaysAutoResize);
        // NULL is kept for an index out of range. A hidden panel still gets its record, which is
        // how a caller can read display without a check.
        ASSERT_NE(m, nullptr);
        EXPECT_FALSE(m->display);
        EXPECT_EQ(GImGui->Windows.Size, windows);
        // ImGui's own fallback window is still the current one, so nothing was pushed that would
        // need an End.
        EXPECT_STREQ(GImGui->CurrentWindow->Name, "Debug##Default");
    });
    EXPECT_EQ(ui_window("renderer"), nullptr);
}

TEST(ui_debug, shown_panel_opens_and_closes_its_window)
{
    ui_harness h;
    ui_debug_module(DEBUG_RENDERER)->display = true;

    bool drawn = false;
    // The variable keeps the result of the last of the three frames.
    h.frames(3, [&] { drawn = draw_panel(DEBUG_RENDERER); });
    EXPECT_TRUE(drawn);
    EXPECT_TRUE(ui_window_active("renderer"));
    EXPECT_TRUE(ui_debug_module(DEBUG_RENDERER)->open);

    // Collapsed: begun and ended, no contents.
    ImGui::SetWindowCollapsed("renderer", true);
    h.frames(2, [&] { drawn = draw_panel(DEBUG_RENDERER); });
    EXPECT_FALSE(drawn);
    // Collapsing is not hiding: the flag that gets stored stays on, and only the contents are
    // skipped.
    EXPECT_TRUE(ui_debug_module(DEBUG_RENDERER)->display);
    ImGui::SetWindowCollapsed("renderer", false);

    // The close button: hidden from the next frame on.
    ImGuiWindow *w = ui_window("renderer");
    const ImGuiStyle &st = ImGui::GetStyle();
    // The middle of ImGui's close button, at the right end of the title bar: one frame padding in
    // from the edge, then half a font size.
    ImVec2 close(w->Pos.x + w->Size.x - st.FramePadding.x - ImGui::GetFontSize() / 2,
                 w->Pos.y + w->TitleBarHeight() / 2);
    // The window was collapsed until now, so it is drawn open again before the click is aimed at
    // it.
    h.frames(2, [&] { draw_panel(DEBUG_RENDERER); });
    h.click([&] { draw_panel(DEBUG_RENDERER); }, close);
    EXPECT_FALSE(ui_debug_module(DEBUG_RENDERER)->display);
    // ImGui counts a window as active for the frame it was submitted in, so one more frame is
    // needed before its absence shows.
    h.frame([&] { draw_panel(DEBUG_RENDERER); });
    EXPECT_FALSE(ui_window_active("renderer"));
}

TEST(ui_debug, titles_keep_one_identity)
{
    ui_harness h;
    ui_debug_module(DEBUG_ENTITY_INSPECTOR)->display = true;

    h.frame([] { draw_panel(DEBUG_ENTITY_INSPECTOR, "entity '%s'", "tree"); });
    // ImGui makes the window's id from the part starting at "###" alone, so the text before it can
    // change without making a second window.
    ImGuiWindow *w = ui_window("entity 'tree'###entity inspector");
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w->Name, "entity 'tree'###entity inspector");

    int windows = GImGui->Windows.Size;
    h.frame([] { draw_panel(DEBUG_ENTITY_INSPECTOR, "entity '%s'", "rock"); });
    // Another title finds the same window object. If the whole title made the id, this would be a
    // new window, and its position and size would be lost with each change of entity.
    EXPECT_EQ(ui_window("entity 'rock'###entity inspector"), w);
    EXPECT_TRUE(w->Active);
    EXPECT_EQ(GImGui->Windows.Size, windows);

    // A format without data still gets the suffix; no format: the name alone.
    ui_debug_module(DEBUG_CAMERA)->display = true;
    ui_debug_module(DEBUG_FRUSTUM_VIEW)->display = true;
    h.frame([] {
        draw_panel(DEBUG_CAMERA, "camera");
        draw_panel(DEBUG_FRUSTUM_VIEW);
    });
    EXPECT_NE(ui_window("camera###camera"), nullptr);
    EXPECT_NE(ui_window("frustum view"), nullptr);
    EXPECT_STREQ(ui_window("frustum view")->Name, "frustum view");
}

// Long titles are shortened so the whole "###" suffix fits: the visible text
// loses characters, the identity never does.
TEST(ui_debug, long_titles_keep_the_whole_suffix)
{
    // Two panels are given the same text, so that only their suffixes can keep their windows
    // apart.
    ui_debug_module(DEBUG_ENTITY_INSPECTOR)->display = true;
    ui_debug_module(DEBUG_CHARACTER_MOTION)->display = true;

    // A fresh context each time: ImGui names a window once, when it makes it.
    for (size_t len : { 90u, 108u, 109u, 126u, 127u, 200u, 1000u }) {
        ui_harness h;
        std::string text(len, 'x');
        h.frame([&] {
            draw_panel(DEBUG_ENTITY_INSPECTOR, "%s", text.c_str());
            draw_panel(DEBUG_CHARACTER_MOTION, "%s", text.c_str());
        });

        ImGuiWindow *entity = NULL, *character = NULL;
        for (ImGuiWindow *w : GImGui->Windows) {
            if (!w->Active)
                continue;
            std::string name = w->Name;
            if (name.find("###entity inspector") != std::string::npos)
                entity = w;
            if (name.find("###character motion") != std::string::npos)
                character = w;
        }
        ASSERT_NE(entity, nullptr) << len;
        ASSERT_NE(character, nullptr) << len;
        EXPECT_NE(entity, character);
        // 127 characters and a terminator is the most a title may take.
        EXPECT_LE(strlen(entity->Name), 127u);
        EXPECT_TRUE(std::string(entity->Name).ends_with("###entity inspector"));
        EXPECT_TRUE(std::string(character->Name).ends_with("###character motion"));
        size_t visible = std::string(entity->Name).find("###");
        // "###entity inspector" has 3 + 16 = 19 characters, which leaves 127 - 19 = 108 for the
        // text. Lengths 90 and 108 stay whole, and 109 and above are cut to 108.
        EXPECT_EQ(visible, std::min(len, (size_t)(127 - strlen("###entity inspector"))));
    }
}

TEST(ui_debug, cut_title_keeps_whole_characters)
{
    ui_harness h;
    ui_debug_module(DEBUG_ENTITY_INSPECTOR)->display = true;

    // Two-byte characters across the cut.
    std::string text;
    for (int i = 0; i < 80; i++)
        text += "\xc3\xa9";
    h.frame([&] { draw_panel(DEBUG_ENTITY_INSPECTOR, "%s", text.c_str()); });

    // The visible text does not count towards the id, so the suffix alone finds the window.
    ImGuiWindow *w = ui_window("###entity inspector");
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(utf8_validate(w->Name)) << w->Name;
    std::string name = w->Name;
    // Each character takes two bytes, so an odd offset would mean that the cut had left half a
    // character before the suffix. The 160 bytes of text are well over the 108 that fit.
    EXPECT_EQ(name.find("###") % 2, 0u);
}

TEST(ui_debug, failed_title_format_keeps_identity)
{
    ui_harness h;
    ui_debug_module(DEBUG_ENTITY_INSPECTOR)->display = true;

    // A wide character the C locale cannot convert makes formatting fail.
    h.frame([] {
        // Called directly because draw_panel passes its argument on as a char pointer, and "%ls"
        // needs a wide string.
        debug_module *m = ui_igBegin_name(DEBUG_ENTITY_INSPECTOR, 0, "%ls", L"\u00e9\u4e2d");
        if (m->display)
            ui_igEnd(DEBUG_ENTITY_INSPECTOR);
    });
    ImGuiWindow *w = ui_window("###entity inspector");
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(std::string(w->Name).ends_with("###entity inspector"));
}

// -- storing the shown flags ------------------------------------------------------

TEST(ui_debug, changed_flag_stored_at_next_begin)
{
    settings_file_write("{}");
    ui_harness h;
    struct settings *s = settings_init(onload_debug, NULL);
    // Flags are written only through a store that has loaded, so without this the checks below
    // would fail for another reason.
    ASSERT_TRUE(s->loaded);

    debug_module *m = ui_debug_module(DEBUG_FRAME_PROFILER);
    m->display = true;
    // Setting the flag by hand writes nothing. The registry notices the difference from
    // saved_display at the panel's next begin.
    EXPECT_EQ(stored_bool("frame profiler"), -1);

    h.frame([] { draw_panel(DEBUG_FRAME_PROFILER); });
    EXPECT_EQ(stored_bool("frame profiler"), 1);
    EXPECT_TRUE(m->saved_display);

    // Unchanged: no more writes.
    remove(settings_path().c_str());
    // With the file just deleted, any write would bring it back, so its absence after three frames
    // shows that none was made.
    h.frames(3, [] { draw_panel(DEBUG_FRAME_PROFILER); });
    EXPECT_FALSE(settings_file_exists());

    // Closed by its window: stored false at the next begin, hidden or not.
    h.frame([] {
        debug_module *p = ui_igBegin(DEBUG_FRAME_PROFILER, 0);
        ASSERT_TRUE(p->display);
        p->open = false;            // as the close button does
        // The end carries the cleared open flag over into display. It does not write, so the file
        // is still missing after this frame.
        ui_igEnd(DEBUG_FRAME_PROFILER);
        EXPECT_FALSE(p->display);
    });
    EXPECT_FALSE(settings_file_exists());
    // The panel is hidden by now, yet its begin still compares and stores the flag. A caller that
    // stopped calling begin for hidden panels would leave the old value in the file.
    h.frame([] { draw_panel(DEBUG_FRAME_PROFILER); });
    EXPECT_EQ(stored_bool("frame profiler"), 0);

    settings_done(s);
}

TEST(ui_debug, no_store_without_loaded_settings)
{
    ui_harness h;

    // Never handed a store.
    ui_debug_module(DEBUG_RENDERER)->display = true;
    h.frame([] { draw_panel(DEBUG_RENDERER); });
    // saved_display stands for what the store holds. With no store nothing was written, so it
    // stays false although the panel is shown.
    EXPECT_FALSE(ui_debug_module(DEBUG_RENDERER)->saved_display);

    // Handed one that did not load.
    struct settings unloaded = {};
    // An all-zero record has loaded unset, so handing it over must neither read flags from it nor
    // lead to a write later on.
    ui_debug_set_settings(&unloaded);
    EXPECT_TRUE(ui_debug_module(DEBUG_RENDERER)->display);     // nothing read
    ui_toggle_debug_selector();
    h.frame([] {
        draw_panel(DEBUG_RENDERER);
        ui_debug_selector();
    });
    EXPECT_TRUE(ui_window_active("Debug controls"));
    EXPECT_FALSE(settings_file_exists());
}

// -- start-up ---------------------------------------------------------------------

TEST(ui_debug, settings_bring_back_flags_and_style)
{
    // One value of each sort: a panel that is on, one that is off, a number where a bool belongs,
    // which is ignored, and a style number with a fraction, which still picks a style.
    settings_file_write("{\"debug\": {\"renderer\": true, \"debug_selector\": true, "
                        "\"memory\": false, \"camera\": 1, \"imgui_style\": 2.7}}");
    ui_harness h;
    struct settings *s = settings_init(onload_debug, NULL);
    ASSERT_NE(s, nullptr);

    EXPECT_TRUE(ui_debug_module(DEBUG_RENDERER)->display);
    // Loading sets both fields alike. If saved_display stayed behind, the first begin would take
    // the flag for a change and write the file again.
    EXPECT_TRUE(ui_debug_module(DEBUG_RENDERER)->saved_display);
    EXPECT_FALSE(ui_debug_module(DEBUG_MEMORY)->display);
    EXPECT_FALSE(ui_debug_module(DEBUG_CAMERA)->display);      // not a bool
    EXPECT_EQ(imgui_get_style(), IMGUI_STYLE_MATRIX);

    // Loading writes nothing back.
    remove(settings_path().c_str());
    h.frames(2, [] {
        draw_panel(DEBUG_RENDERER);
        draw_panel(DEBUG_MEMORY);
        ui_debug_selector();
    });
    EXPECT_TRUE(ui_window_active("renderer"));
    EXPECT_TRUE(ui_window_active("Debug controls"));
    EXPECT_FALSE(settings_file_exists());
    settings_done(s);
}

TEST(ui_debug, stored_style_numbers_are_clamped)
{
    // Fractions still pick a style, as 3.2 does, while numbers outside the range give Maroon.
    // 4294967297 is 2^32 + 1 and would wrap to 1 if it were cut to 32 bits, so the range has to be
    // checked on the number as read.
    struct {
        const char  *file;
        int         style;
    } cases[] = {
        { "{\"debug\": {\"imgui_style\": -1}}", IMGUI_STYLE_MAROON },
        { "{\"debug\": {\"imgui_style\": -0.9}}", IMGUI_STYLE_MAROON },
        { "{\"debug\": {\"imgui_style\": 3.2}}", IMGUI_STYLE_SOLARIZED },
        { "{\"debug\": {\"imgui_style\": 1e308}}", IMGUI_STYLE_MAROON },
        { "{\"debug\": {\"imgui_style\": -1e308}}", IMGUI_STYLE_MAROON },
        { "{\"debug\": {\"imgui_style\": 4294967297}}", IMGUI_STYLE_MAROON },
        { "{\"debug\": []}", IMGUI_STYLE_MAROON },
    };
    for (auto &c : cases) {
        settings_file_write(c.file);
        ui_harness h;
        // Starts from a style that no case expects, so a Maroon at the end was put there by the
        // load and is not simply left over.
        imgui_set_style(IMGUI_STYLE_TEAL);
        struct settings *s = settings_init(onload_debug, NULL);
        EXPECT_EQ(imgui_get_style(), c.style) << c.file;
        settings_done(s);
    }
}

// -- the selector -------------------------------------------------------------------

TEST(ui_debug, toggle_stores_the_selector)
{
    settings_file_write("{}");
    ui_harness h;
    struct settings *s = settings_init(onload_debug, NULL);

    h.frame(ui_debug_selector);
    EXPECT_FALSE(ui_window_active("Debug controls"));

    ui_toggle_debug_selector();
    // The selector's flag is stored by the toggle itself, with no frame in between, unlike a
    // panel's flag, which waits for the next begin.
    EXPECT_EQ(stored_bool("debug_selector"), 1);
    h.frames(2, ui_debug_selector);
    EXPECT_TRUE(ui_window_active("Debug controls"));

    ui_toggle_debug_selector();
    EXPECT_EQ(stored_bool("debug_selector"), 0);
    h.frame(ui_debug_selector);
    EXPECT_FALSE(ui_window_active("Debug controls"));
    settings_done(s);
}

TEST(ui_debug, selector_lists_every_panel_and_the_styles)
{
    ui_harness h;
    ui_toggle_debug_selector();
    h.frames(2, ui_debug_selector);
    std::string text = h.capture([] {
        ui_log_begin();
        ui_debug_selector();
    });
    size_t at = 0;
    for (const char *name : panel_names) {
        // Each search starts where the last name was found, so the names must come in index order.
        // After a miss the position is npos, and the later searches fail as well.
        size_t next = text.find(name, at);
        EXPECT_NE(next, std::string::npos) << name;
        at = next;
    }
    for (const char *style : { "ImGui style", "Maroon", "Matrix", "Teal", "Solarized" })
        EXPECT_NE(text.find(style, at), std::string::npos) << style;

    // One checkbox row per panel, in index order.
    float row = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemSpacing.y;

    // Tick "frame profiler" and "input": both are shown and stored.
    settings_file_write("{}");
    struct settings *s = settings_init(onload_debug, NULL);
    ui_toggle_debug_selector();     // the load hid it again
    h.frames(2, ui_debug_selector);
    ImGuiWindow *w = ui_window("Debug controls");
    for (enum debug_modules mod : { DEBUG_FRAME_PROFILER, DEBUG_INPUT }) {
        // The middle of the panel's checkbox. "input" has index 9 in panel_names, so its box is
        // nine rows below the first.
        ImVec2 box(w->DC.CursorStartPos.x + ImGui::GetFrameHeight() / 2,
                   w->DC.CursorStartPos.y + row * (float)mod + ImGui::GetFrameHeight() / 2);
        h.click(ui_debug_selector, box);
        EXPECT_TRUE(ui_debug_module(mod)->display) << mod;
    }

    // The profiler's next begin stores its flag; "input" is stored by its own
    // begin, which nothing but the registry's protocol makes.
    h.frame([] {
        ui_debug_selector();
        draw_panel(DEBUG_FRAME_PROFILER);
        // Stores the flag by itself, with no window drawn, for a panel whose begin is not called
        // in this test.
        ui_debug_set_one(DEBUG_INPUT);
    });
    EXPECT_EQ(stored_bool("frame profiler"), 1);
    EXPECT_EQ(stored_bool("input"), 1);
    settings_done(s);
}

// Opened together, the windows do not open on top of one another.
TEST(ui_debug, windows_open_each_at_their_own_place)
{
    ui_harness h;
    ui_toggle_debug_selector();
    for (unsigned int i = 0; i < DEBUG_MODULES_MAX; i++)
        ui_debug_module((enum debug_modules)i)->display = true;
    h.frames(2, [] {
        ui_debug_selector();
        for (unsigned int i = 0; i < DEBUG_MODULES_MAX; i++)
            draw_panel((enum debug_modules)i);
    });

    // The selector and fifteen panels make sixteen windows, compared below in 120 pairs. Two of
    // them may overlap, but they must differ in x or in y.
    std::vector<std::pair<std::string, ImVec2>> seen = { { "Debug controls", ui_window("Debug controls")->Pos } };
    for (const char *name : panel_names)
        seen.push_back({ name, ui_window(name)->Pos });
    for (size_t i = 0; i < seen.size(); i++)
        for (size_t j = i + 1; j < seen.size(); j++)
            EXPECT_TRUE(seen[i].second.x != seen[j].second.x || seen[i].second.y != seen[j].second.y)
                << seen[i].first << " and " << seen[j].first << " open at one place";
    // Below the build line in the top-left corner.
    EXPECT_GE(seen[0].second.y, 30.0f);

    // The registry keeps its flags after the test, so the panels and the selector are put back to
    // hidden.
    for (unsigned int i = 0; i < DEBUG_MODULES_MAX; i++)
        ui_debug_module((enum debug_modules)i)->display = false;
    ui_toggle_debug_selector();
}

// A panel its caller places stays where it is put, every frame; the next
// panel still opens at its own place.
TEST(ui_debug, a_placed_panel_stays_where_its_caller_puts_it)
{
    ui_harness h;
    ui_debug_module(DEBUG_MEMORY)->display = true;
    ui_debug_module(DEBUG_RENDERER)->display = true;
    ImVec2 place(123, 45);
    // Takes place by reference, so assigning to it further down moves the panel in the next frame.
    auto draw = [&] {
        if (ui_igBegin(DEBUG_MEMORY, 0, &place)->display)
            ui_igEnd(DEBUG_MEMORY);
        draw_panel(DEBUG_RENDERER);
    };
    h.frames(2, draw);
    EXPECT_EQ(ui_window("memory")->Pos.x, 123.0f);
    EXPECT_EQ(ui_window("memory")->Pos.y, 45.0f);
    // Kept for the check after the move. A position given for one panel must not carry over to the
    // window that begins after it.
    ImVec2 own = ui_window("renderer")->Pos;
    EXPECT_TRUE(own.x != 123.0f || own.y != 45.0f);

    place = ImVec2(300, 200);
    h.frame(draw);
    EXPECT_EQ(ui_window("memory")->Pos.x, 300.0f);
    EXPECT_EQ(ui_window("memory")->Pos.y, 200.0f);
    // Moving the placed panel leaves the other where it first opened.
    EXPECT_EQ(ui_window("renderer")->Pos.x, own.x);
    EXPECT_EQ(ui_window("renderer")->Pos.y, own.y);

    ui_debug_module(DEBUG_MEMORY)->display = false;
    ui_debug_module(DEBUG_RENDERER)->display = false;
}

TEST(ui_debug, selector_close_button_is_not_stored)
{
    settings_file_write("{\"debug\": {\"debug_selector\": true}}");
    ui_harness h;
    struct settings *s = settings_init(onload_debug, NULL);
    h.frames(3, ui_debug_selector);
    ImGuiWindow *w = ui_window("Debug controls");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->Active);

    const ImGuiStyle &st = ImGui::GetStyle();
    ImVec2 close(w->Pos.x + w->Size.x - st.FramePadding.x - ImGui::GetFontSize() / 2,
                 w->Pos.y + w->TitleBarHeight() / 2);
    h.click(ui_debug_selector, close);
    h.frame(ui_debug_selector);
    EXPECT_FALSE(ui_window_active("Debug controls"));
    // Closing by the window's button lasts for this run only. The file still says true, so the
    // selector comes back with the next load, while ui_toggle_debug_selector would have stored the
    // change.
    EXPECT_EQ(stored_bool("debug_selector"), 1);
    settings_done(s);
}

// -- round trip through the file ---------------------------------------------------

// Panel flags, the style and ImGui's layout go into the file in one run and
// come back from it in the next.
TEST(ui_debug, settings_round_trip)
{
    auto probe = [] {
        // FirstUseEver yields to a position that ImGui already has for the window, so this one
        // counts only when no layout has been loaded.
        ImGui::SetNextWindowPos(ImVec2(222, 111), ImGuiCond_FirstUseEver);
        ImGui::Begin("probe");
        ImGui::End();
        draw_panel(DEBUG_CONTROLLERS);
        draw_panel(DEBUG_MEMORY);
    };

    {
        ui_harness h;
        struct settings *s = settings_init(onload_debug, NULL);
        ASSERT_TRUE(s->loaded);

        ui_debug_module(DEBUG_CONTROLLERS)->display = true;
        ui_toggle_debug_selector();
        // ImGui asks for its layout to be saved only after an interval, five seconds by default,
        // so frames of ten seconds get there at once.
        ImGui::GetIO().DeltaTime = 10.0f;       // let ImGui ask for its save
        h.frames(3, probe);

        // Picking a style goes through the switcher in the selector.
        h.frames(2, ui_debug_selector);
        ImGuiWindow *w = ui_window("Debug controls");
        float fh = ImGui::GetFrameHeight();
        ImVec2 maroon(w->DC.CursorStartPos.x + fh / 2, w->DC.CursorMaxPos.y - fh / 2);
        // The second choice on the same row, reached by passing the first: its box, the inner gap,
        // the label "Maroon" and the gap between items. With a frame height of 20, gaps of 4 and 8
        // and a label 42 wide, that is 74 to the right.
        ImVec2 matrix(maroon.x + fh + ImGui::GetStyle().ItemInnerSpacing.x +
                      ImGui::CalcTextSize("Maroon").x + ImGui::GetStyle().ItemSpacing.x, maroon.y);
        h.click(ui_debug_selector, matrix);
        EXPECT_EQ(imgui_get_style(), IMGUI_STYLE_MATRIX);
        h.frames(2, probe);
        // Done inside the block, while the ImGui context the settings work with still exists. The
        // harness goes at the closing brace.
        settings_done(s);
    }

    // The next run: a new context, the registry loaded again from the file.
    ui_debug_module(DEBUG_CONTROLLERS)->display = false;
    // Both flags are now the opposite of what the first run left, so the values checked below can
    // only come from the load.
    ui_debug_module(DEBUG_MEMORY)->display = true;
    {
        ui_harness h;
        // Shows that the new context starts with the default style, so the Matrix seen after the
        // load came from the file.
        EXPECT_EQ(imgui_get_style(), IMGUI_STYLE_MAROON);
        struct settings *s = settings_init(onload_debug, NULL);
        EXPECT_TRUE(ui_debug_module(DEBUG_CONTROLLERS)->display);
        EXPECT_FALSE(ui_debug_module(DEBUG_MEMORY)->display);
        EXPECT_EQ(imgui_get_style(), IMGUI_STYLE_MATRIX);

        h.frame([] {
            // No position is given this time, so the one checked below must be the layout brought
            // back from the file.
            ImGui::Begin("probe");
            ImGui::End();
            ui_debug_selector();
        });
        EXPECT_EQ(ui_window("probe")->Pos.x, 222.0f);
        EXPECT_EQ(ui_window("probe")->Pos.y, 111.0f);
        EXPECT_TRUE(ui_window_active("Debug controls"));
        settings_done(s);
    }
}

// -- controllers panel ------------------------------------------------------------

namespace {

std::string controllers_text(ui_harness &h)
{
    // The panel is drawn inside a capture with ImGui's logging switched on around it, so the
    // result is the text of what was drawn. A folded node adds only its title.
    return h.capture([] {
        const ImVec2 place(10, 10);
        ui_log_begin();
        controllers_debug(&place);
        ui_log_end();
    });
}

// Open a slot's tree node: the n-th line of the panel.
void open_slot(ui_harness &h, int line)
{
    auto draw = [] {
        const ImVec2 place(10, 10);
        controllers_debug(&place);
    };
    // Two frames settle the layout, because the click is worked out from the window's positions.
    // The panel has to be shown already, or there is no window to find.
    h.frames(2, draw);
    ImGuiWindow *w = ui_window("controllers");
    float step = ImGui::GetFontSize() + ImGui::GetStyle().ItemSpacing.y;
    h.click(draw, ImVec2(w->DC.CursorStartPos.x + 30,
                         w->DC.CursorStartPos.y + step * (float)line + ImGui::GetFontSize() / 2));
}

} // namespace

TEST(ui_debug, controllers_panel_without_controllers)
{
    ui_harness h;
    // While the panel is hidden the capture holds nothing but blanks and line ends.
    EXPECT_EQ(controllers_text(h).find_first_not_of(" \n"), std::string::npos);
    EXPECT_FALSE(ui_window_active("controllers"));

    ui_debug_module(DEBUG_CONTROLLERS)->display = true;
    h.frames(2, [] { controllers_debug(); });
    EXPECT_TRUE(ui_window_active("controllers"));
    std::string text = controllers_text(h);
    // A listed slot's title starts with its number in brackets, as in "[2] pad two", so no bracket
    // means no slot.
    EXPECT_EQ(text.find("["), std::string::npos) << text;
}

TEST(ui_debug, controllers_panel_lists_a_slot)
{
    joystick_name_update(2, "pad two");
    double axes[3] = { 0.5, -0.25, 1.0 };
    joystick_axes_update(2, axes, 3);
    double abuttons[3] = { 0.75, 0, 0 };
    joystick_abuttons_update(2, abuttons, 3);
    // Three buttons are pressed, but the one at index 20 lies past the panel's name map, so only
    // two of them can show up as a named row with a 1.
    unsigned char buttons[25] = {};
    buttons[0] = 1;
    buttons[18] = 1;
    buttons[20] = 1;
    joystick_buttons_update(2, buttons, 25);

    ui_harness h;
    ui_debug_module(DEBUG_CONTROLLERS)->display = true;
    std::string text = controllers_text(h);
    EXPECT_NE(text.find("[2] pad two"), std::string::npos) << text;
    EXPECT_EQ(text.find("axes"), std::string::npos);       // folded

    open_slot(h, 0);
    text = controllers_text(h);
    EXPECT_NE(text.find("axes"), std::string::npos) << text;
    EXPECT_NE(text.find("0:\t0.500000"), std::string::npos) << text;
    EXPECT_NE(text.find("1:\t-0.250000"), std::string::npos);
    EXPECT_NE(text.find("analog buttons"), std::string::npos);
    EXPECT_NE(text.find("0:\t0.750000"), std::string::npos);
    EXPECT_NE(text.find("pad_a:\t1"), std::string::npos);
    EXPECT_NE(text.find("pad_rback:\t1"), std::string::npos);
    // A named button that is not pressed is listed too, with a 0.
    EXPECT_NE(text.find("pad_b:\t0"), std::string::npos);
    EXPECT_EQ(text.find("20:"), std::string::npos);         // no row past the map
    // No motion sensors: no switch, no table.
    EXPECT_EQ(text.find("Sensors Enabled"), std::string::npos);
    EXPECT_EQ(text.find("attitude"), std::string::npos);
}

TEST(ui_debug, controllers_panel_switches_sensors)
{
    joystick_name_update(0, "moving pad");
    joystick_set_motion(0, true);
    float accel[3] = { 0, -9.8f, 0 }, gyro[3] = { 1, 2, 3 }, att[4] = { 0, 0, 0, 1 };
    // The attitude is a quaternion, and 0, 0, 0, 1 means no rotation. Feeding the readings does
    // not switch the sensors on, as the check further down shows.
    joystick_motion_update(0, accel, gyro, att);

    ui_harness h;
    ui_debug_module(DEBUG_CONTROLLERS)->display = true;
    open_slot(h, 0);
    std::string text = controllers_text(h);
    EXPECT_NE(text.find("Sensors Enabled"), std::string::npos) << text;
    EXPECT_NE(text.find("motion"), std::string::npos);
    EXPECT_NE(text.find("accel"), std::string::npos);
    EXPECT_NE(text.find("-9.800000"), std::string::npos);
    EXPECT_NE(text.find("attitude"), std::string::npos);
    EXPECT_FALSE(joystick_get_sensors_enabled(0));

    // The checkbox sits below the slot's lines: title, "axes", "analog
    // buttons", "buttons" (no axes or buttons yet).
    auto draw = [] {
        const ImVec2 place(10, 10);
        controllers_debug(&place);
    };
    ImGuiWindow *w = ui_window("controllers");
    float step = ImGui::GetFontSize() + ImGui::GetStyle().ItemSpacing.y;
    // Four lines down and one tree indent in. With a font size of 13 and a spacing of 4, the
    // checkbox starts 4 * 17 = 68 below the first line, and half a frame height more is its
    // middle.
    ImVec2 box(w->DC.CursorStartPos.x + ImGui::GetStyle().IndentSpacing + ImGui::GetFrameHeight() / 2,
               w->DC.CursorStartPos.y + step * 4 + ImGui::GetFrameHeight() / 2);
    h.click(draw, box);
    EXPECT_TRUE(joystick_get_sensors_enabled(0));

    // The same point works again, since the lines above the checkbox do not change when it is
    // ticked.
    h.click(draw, box);
    EXPECT_FALSE(joystick_get_sensors_enabled(0));
    EXPECT_EQ(joystick_get(0)->gyro[0], 0.0f);              // switching off clears
    // Clearing does not mean all zeros here: the attitude goes back to no rotation, whose last
    // component is 1.
    EXPECT_EQ(joystick_get(0)->attitude[3], 1.0f);
}
