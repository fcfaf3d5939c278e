// ImGui set-up, colour styles, the style switcher, settings of the layout
// and style, the mouse gate, the debugger panel, table widgets and plots;
// all in an ImGui context without a window.
#include "core/memory.h"
#include "core/settings.h"
#include "core/ui-debug.h"
#include "core/ui-imgui.h"

#include "test_capture.h"
#include "ui_test_harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// Builds the path from HOME afresh on each call, so it follows a HOME that changes between calls.
// HOME must be set, because a std::string cannot be built from a null pointer.
std::string settings_path()
{
    return std::string(getenv("HOME")) + "/.vorn.json";
}

// The stream is a temporary that truncates the file and closes at the end of the statement, so the
// text is on disk before the caller goes on to settings_init.
void settings_file_write(const char *text)
{
    std::ofstream(settings_path()) << text;
}

// A missing file reads as an empty string: nothing is inserted into the string stream and no error
// is reported. Tests use this to tell that nothing was stored.
std::string settings_file_text()
{
    std::ifstream in(settings_path());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The "debug" object of the settings file as it is on disk.
JsonNode *settings_file_debug(JsonNode **root)
{
    *root = json_decode(settings_file_text().c_str());
    // The returned node lives inside the tree handed back in *root, so the caller frees the root
    // with json_delete after the last use of the node. Text that does not decode gives NULL for
    // both.
    return *root ? json_find_member(*root, "debug") : NULL;
}

// Load callback for settings_init: it hands the store to the ImGui layer, which from then on reads
// and writes the style and the layout there.
void onload_imgui(struct settings *s, void *)
{
    imgui_set_settings(s);
}

// Compares the live style channel by channel, with gtest's small float tolerance, and names the
// colour slot in a failure.
void expect_color(ImGuiCol idx, float r, float g, float b, float a)
{
    const ImVec4 &c = ImGui::GetStyle().Colors[idx];
    EXPECT_FLOAT_EQ(c.x, r) << ImGui::GetStyleColorName(idx);
    EXPECT_FLOAT_EQ(c.y, g) << ImGui::GetStyleColorName(idx);
    EXPECT_FLOAT_EQ(c.z, b) << ImGui::GetStyleColorName(idx);
    EXPECT_FLOAT_EQ(c.w, a) << ImGui::GetStyleColorName(idx);
}

// Compares exactly, which suits markers and colours copied unchanged. Use expect_color where
// rounding may differ.
bool same_color(const ImVec4 &a, const ImVec4 &b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

// Holds a pointer to a member rather than to a value, so one table works on whichever ImGuiStyle
// object it is applied to.
struct size_field {
    const char  *name;
    float ImGuiStyle::*field;
};

// Sizes watched by styles_write_exactly_their_fields. WindowBorderSize is listed although no style
// sets it, so a style that began to write it would raise the count there. A size that styles newly
// write must be added here to be counted.
const size_field size_fields[] = {
    { "Alpha",             &ImGuiStyle::Alpha },
    { "WindowRounding",    &ImGuiStyle::WindowRounding },
    { "ChildRounding",     &ImGuiStyle::ChildRounding },
    { "FrameRounding",     &ImGuiStyle::FrameRounding },
    { "PopupRounding",     &ImGuiStyle::PopupRounding },
    { "ScrollbarRounding", &ImGuiStyle::ScrollbarRounding },
    { "GrabRounding",      &ImGuiStyle::GrabRounding },
    { "TabRounding",       &ImGuiStyle::TabRounding },
    { "GrabMinSize",       &ImGuiStyle::GrabMinSize },
    { "WindowBorderSize",  &ImGuiStyle::WindowBorderSize },
    { "IndentSpacing",     &ImGuiStyle::IndentSpacing },
};

// Draw the style switcher in a window of its own at the top left corner and
// return where each radio button is (in switcher order).
struct switcher_layout {
    // Centres of the buttons in screen coordinates, indexed by place in the row and not by style
    // number.
    ImVec2 button[4];
};

// The fixed position and the auto-sized window keep the row where switcher_positions computes it.
// The log calls bracket the widgets so that their text can be captured.
void draw_switcher()
{
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::Begin("switcher", NULL, ImGuiWindowFlags_AlwaysAutoResize);
    ui_log_begin();
    imgui_style_switcher();
    ui_log_end();
    ImGui::End();
}

// Recomputes the row's geometry from ImGui's metrics, as the switcher does not report where its
// buttons are. The window must have been drawn before, with the whole row in it, since its cursor
// positions are read here. The labels must match the drawn ones in text and order.
switcher_layout switcher_positions()
{
    static const char *labels[] = { "Maroon", "Matrix", "Teal", "Solarized" };
    ImGuiWindow *w = ui_window("switcher");
    const ImGuiStyle &st = ImGui::GetStyle();
    float fh = ImGui::GetFrameHeight();

    switcher_layout l;
    float x = w->DC.CursorStartPos.x;
    // The row of buttons is the last thing in the window, so its middle lies half a frame height
    // above the lowest point the content reached.
    float y = w->DC.CursorMaxPos.y - fh / 2;
    for (int i = 0; i < 4; i++) {
        l.button[i] = ImVec2(x + fh / 2, y);
        // A radio button is a square of one frame height, followed by the inner spacing, its label
        // and the item spacing. With a frame height of 19, spacings of 4 and 8 and a label 42
        // wide, the next button starts 73 pixels further right.
        x += fh + st.ItemInnerSpacing.x + ImGui::CalcTextSize(labels[i]).x + st.ItemSpacing.x;
    }
    return l;
}

} // namespace

// -- set-up -------------------------------------------------------------------

TEST(ui_imgui, init_configures_the_context)
{
    ui_harness h;
    ImGuiIO &io = ImGui::GetIO();

    EXPECT_EQ(io.IniFilename, nullptr);
    EXPECT_EQ(io.LogFilename, nullptr);
    EXPECT_FALSE(io.ConfigMacOSXBehaviors);
    EXPECT_EQ(io.ConfigFlags, 0);
    EXPECT_EQ(io.DisplaySize.x, (float)ui_harness::W);
    EXPECT_EQ(io.DisplaySize.y, (float)ui_harness::H);
    EXPECT_TRUE(io.Fonts->IsBuilt());

    // ImGui allocates through the engine allocator.
    ImGuiMemAllocFunc alloc_fn;
    ImGuiMemFreeFunc free_fn;
    void *user;
    ImGui::GetAllocatorFunctions(&alloc_fn, &free_fn, &user);
    // Called directly, not through an ImGui widget, so that the result can be checked for both
    // success and failure.
    void *p = alloc_fn(16, NULL);
    ASSERT_NE(p, nullptr);
    free_fn(p, NULL);
    EXPECT_EQ(user, nullptr);
    // With the injection at 0 the next engine allocation fails, and ImGui's allocator must pass
    // the null on. It is switched off again straight after, as later ImGui calls need memory.
    mem_fail_inject(0);
    EXPECT_EQ(alloc_fn(16, NULL), nullptr);
    mem_fail_inject(-1);

    // Dark colours over Maroon's sizes, Maroon marked in force.
    ImGuiStyle dark;
    // Fills a separate style object, so the reference colours are made without touching the live
    // style they are compared with.
    ImGui::StyleColorsDark(&dark);
    for (int i = 0; i < ImGuiCol_COUNT; i++)
        EXPECT_TRUE(same_color(ImGui::GetStyle().Colors[i], dark.Colors[i]))
            << ImGui::GetStyleColorName(i);
    EXPECT_EQ(ImGui::GetStyle().WindowRounding, 4.0f);
    EXPECT_EQ(ImGui::GetStyle().TabRounding, 3.0f);
    EXPECT_EQ(imgui_get_style(), IMGUI_STYLE_MAROON);
}

TEST(ui_imgui, frames_run_at_scale_one)
{
    ui_harness h;
    h.frame([] {
        EXPECT_EQ(ImGui::GetIO().DisplayFramebufferScale.x, 1.0f);
        EXPECT_EQ(ImGui::GetIO().DisplayFramebufferScale.y, 1.0f);
    });

    // Begins a frame by hand at a size given here, which shows that the display size comes from
    // the arguments of imgui_render_begin.
    imgui_render_begin(640, 480);
    EXPECT_EQ(ImGui::GetIO().DisplaySize.x, 640.0f);
    EXPECT_EQ(ImGui::GetIO().DisplaySize.y, 480.0f);
    imgui_render();
    // ImGui returns null draw data between the start of a frame and its render, so a non-null
    // pointer shows that the frame was finished.
    EXPECT_NE(ImGui::GetDrawData(), nullptr);
}

TEST(ui_imgui, mouse_gate_follows_imgui)
{
    // The harness is declared only after this check, so the gate has to answer while there is no
    // ImGui context to ask.
    EXPECT_FALSE(__ui_mouse_event_propagate());    // before set-up

    ui_harness h;
    auto draw = [] {
        ImGui::SetNextWindowPos(ImVec2(100, 100));
        ImGui::SetNextWindowSize(ImVec2(200, 200));
        ImGui::Begin("gate");
        ImGui::End();
    };
    h.frames(2, draw);

    // ImGui picks the window under the mouse at the start of a frame, from windows it already
    // knows, so the position is held for two frames. The point 150,150 lies inside the window,
    // which spans 100 to 300 both ways; there the gate returns true.
    h.frame(draw, ImVec2(150, 150));
    h.frame(draw, ImVec2(150, 150));
    EXPECT_TRUE(__ui_mouse_event_propagate());

    h.frame(draw, ImVec2(1000, 1000));
    h.frame(draw, ImVec2(1000, 1000));
    EXPECT_FALSE(__ui_mouse_event_propagate());

    // The context goes away in the middle of the test to show that the gate falls back to false
    // and does not read a destroyed one.
    imgui_done();
    EXPECT_FALSE(__ui_mouse_event_propagate());    // after teardown
    imgui_init(NULL, NULL, 100, 100);              // for the harness's teardown
}

// -- colour styles ------------------------------------------------------------

TEST(ui_imgui, set_style_by_number)
{
    ui_harness h;
    // The number passed in, the number reported afterwards and a text colour that tells the styles
    // apart. Numbers outside 0 to 3, here 7 and -1, end up as style 0 in both respects.
    struct {
        int     style;
        int     in_force;
        ImVec4  text;
    } cases[] = {
        { 0,  0, ImVec4(0.9f, 0.9f, 0.9f, 1.0f) },
        { 1,  1, ImVec4(0.0f, 1.0f, 1.0f, 1.0f) },
        { 2,  2, ImVec4(0.3f, 1.0f, 0.3f, 1.0f) },
        { 3,  3, ImVec4(0.61f, 0.68f, 0.69f, 1.0f) },
        { 7,  0, ImVec4(0.9f, 0.9f, 0.9f, 1.0f) },
        { -1, 0, ImVec4(0.9f, 0.9f, 0.9f, 1.0f) },
    };
    for (auto &c : cases) {
        // Puts a different style in force first, so a call that did nothing would show. For 7 the
        // text goes from Solarized's 0.61 back to 0.9; for Solarized itself the style before is
        // Maroon.
        imgui_set_style(IMGUI_STYLE_SOLARIZED == c.style ? IMGUI_STYLE_MAROON : IMGUI_STYLE_SOLARIZED);
        imgui_set_style(c.style);
        EXPECT_EQ(imgui_get_style(), c.in_force) << c.style;
        EXPECT_TRUE(same_color(ImGui::GetStyle().Colors[ImGuiCol_Text], c.text)) << c.style;
    }
}

// Every style writes exactly its own fields: paint every colour and size
// with a marker, apply the style and count what changed.
TEST(ui_imgui, styles_write_exactly_their_fields)
{
    ui_harness h;
    // The expected number of colours and of sizes that change. They must be adjusted when a style
    // gains or loses a field.
    struct {
        int style;
        int colors;
        int sizes;
    } cases[] = {
        // The two overline tab colours have no place in this ImGui.
        { IMGUI_STYLE_MAROON,    52, 7 },
        { IMGUI_STYLE_TEAL,      42, 6 },
        { IMGUI_STYLE_MATRIX,    52, 7 },
        { IMGUI_STYLE_SOLARIZED, 34, 6 },
    };
    // Negative values stand apart from real colours and sizes, so a field that differs from its
    // marker was written by the style.
    const ImVec4 marker(-1, -1, -1, -1);
    const float size_marker = -7.0f;

    // The paint is renewed for each style, as fields written by the previous one would otherwise
    // be counted again.
    for (auto &c : cases) {
        // The reference stays valid across imgui_set_style, which writes into the context's own
        // style object.
        ImGuiStyle &st = ImGui::GetStyle();
        for (int i = 0; i < ImGuiCol_COUNT; i++)
            st.Colors[i] = marker;
        for (auto &f : size_fields)
            st.*f.field = size_marker;

        imgui_set_style(c.style);

        int colors = 0, sizes = 0;
        // A bool adds 0 or 1, so the sum is the number of slots that no longer hold the marker.
        for (int i = 0; i < ImGuiCol_COUNT; i++)
            colors += !same_color(st.Colors[i], marker);
        for (auto &f : size_fields)
            sizes += st.*f.field != size_marker;
        EXPECT_EQ(colors, c.colors) << c.style;
        EXPECT_EQ(sizes, c.sizes) << c.style;

        // Never written by any style.
        EXPECT_TRUE(same_color(st.Colors[ImGuiCol_NavHighlight], marker));
        EXPECT_EQ(st.WindowBorderSize, size_marker);
    }
}

// Samples a few values per style. The styles are laid over one another without a reset, so a field
// that a style failed to write would show the colour of the one before.
TEST(ui_imgui, style_values)
{
    ui_harness h;

    imgui_set_style(IMGUI_STYLE_MAROON);
    expect_color(ImGuiCol_WindowBg, 0.07f, 0.02f, 0.02f, 0.85f);
    expect_color(ImGuiCol_TabActive, 0.68f, 0.21f, 0.21f, 1.0f);
    expect_color(ImGuiCol_TabUnfocusedActive, 0.0f, 0.0f, 0.0f, 0.83f);
    expect_color(ImGuiCol_ModalWindowDimBg, 0.2f, 0.2f, 0.2f, 0.35f);

    imgui_set_style(IMGUI_STYLE_MATRIX);
    expect_color(ImGuiCol_TableRowBgAlt, 0.0f, 1.0f, 0.0f, 0.05f);
    expect_color(ImGuiCol_TabUnfocused, 0.0f, 0.1f, 0.0f, 0.83f);

    imgui_set_style(IMGUI_STYLE_TEAL);
    expect_color(ImGuiCol_ButtonHovered, 0.01f, 1.0f, 1.0f, 0.43f);
    EXPECT_EQ(ImGui::GetStyle().GrabRounding, 1.0f);

    // Solarized uses its palette by name.
    imgui_set_style(IMGUI_STYLE_SOLARIZED);
    expect_color(ImGuiCol_FrameBgActive, 0.103f, 0.425f, 0.05f, 1.0f);    // accent_cyan
    expect_color(ImGuiCol_ResizeGripActive, 0.86f, 0.2f, 0.18f, 1.0f);    // accent_red
    expect_color(ImGuiCol_TextSelectedBg, 0.44f, 0.5f, 0.0f, 1.0f);       // accent_green
    expect_color(ImGuiCol_ScrollbarGrab, 0.03f, 0.21f, 0.26f, 0.74f);     // grab
}

// Applying a style is not a reset: fields it does not write keep their old values, so the look
// depends on the order in which styles were applied.
TEST(ui_imgui, styles_leave_earlier_fields)
{
    ui_harness h;
    ImGuiStyle &st = ImGui::GetStyle();

    // Maroon, then Teal: what Teal does not write stays Maroon's.
    imgui_set_style(IMGUI_STYLE_MAROON);
    imgui_set_style(IMGUI_STYLE_TEAL);
    EXPECT_EQ(st.PopupRounding, 3.0f);
    EXPECT_EQ(st.ScrollbarRounding, 3.0f);
    EXPECT_EQ(st.TabRounding, 3.0f);
    expect_color(ImGuiCol_PopupBg, 0.14f, 0.11f, 0.11f, 0.92f);
    expect_color(ImGuiCol_TabHovered, 0.68f, 0.21f, 0.21f, 0.8f);
    expect_color(ImGuiCol_DragDropTarget, 1.0f, 1.0f, 0.0f, 0.9f);
    expect_color(ImGuiCol_NavWindowingDimBg, 0.8f, 0.8f, 0.8f, 0.2f);

    // Teal, then Maroon: Teal's grab size stays.
    imgui_set_style(IMGUI_STYLE_MAROON);
    EXPECT_EQ(st.Alpha, 1.0f);
    EXPECT_EQ(st.GrabMinSize, 20.0f);

    // Solarized after Matrix keeps Matrix's plot and table colours.
    imgui_set_style(IMGUI_STYLE_MATRIX);
    imgui_set_style(IMGUI_STYLE_SOLARIZED);
    expect_color(ImGuiCol_PlotLines, 0.0f, 1.0f, 0.0f, 1.0f);
    expect_color(ImGuiCol_TitleBgCollapsed, 0.0f, 0.3f, 0.0f, 0.2f);
    expect_color(ImGuiCol_TableBorderLight, 0.1f, 0.3f, 0.1f, 1.0f);
    expect_color(ImGuiCol_SeparatorActive, 0.5f, 1.0f, 0.5f, 1.0f);
}

// Fractions are cut off, so 2.7 gives 2 and 3.99 gives 3, and whatever falls outside the known
// styles gives 0. The range has to be tested on the double: UINT_MAX + 2.0 is 4294967297, which
// would wrap to 1 in 32 bits, and NaN fails ordinary comparisons.
TEST(ui_imgui, stored_style_numbers)
{
    struct {
        double  num;
        int     style;
    } cases[] = {
        { 0.0, 0 }, { 1.0, 1 }, { 2.0, 2 }, { 2.7, 2 }, { 3.0, 3 }, { 3.99, 3 },
        { 4.0, 0 }, { 7.0, 0 }, { -0.5, 0 }, { -1.0, 0 }, { 1e300, 0 }, { -1e300, 0 },
        { (double)INT_MAX, 0 }, { (double)UINT_MAX + 2.0, 0 },
        { NAN, 0 }, { INFINITY, 0 }, { -INFINITY, 0 },
    };
    for (auto &c : cases)
        EXPECT_EQ(imgui_style_from_number(c.num), c.style) << c.num;
}

// -- style switcher -----------------------------------------------------------

TEST(ui_imgui, switcher_applies_and_stores)
{
    settings_file_write("{}");
    ui_harness h;
    // Loads the file and runs the callback, which connects the store; without this step a click
    // would change the style but store nothing.
    struct settings *s = settings_init(onload_imgui, NULL);
    ASSERT_NE(s, nullptr);
    h.frames(3, draw_switcher);

    // Switcher order is Maroon, Matrix, Teal, Solarized; the stored number
    // is the style's, not the button's place.
    struct {
        // For instance the second button, place 1, is Matrix, whose style number is 2. The last
        // two cases click Maroon twice: choosing the style already in force still writes the file.
        int button;
        int style;
    } cases[] = { { 1, 2 }, { 2, 1 }, { 3, 3 }, { 0, 0 }, { 0, 0 } };

    for (auto &c : cases) {
        // A file removed before the click shows that the click writes it.
        remove(settings_path().c_str());
        h.frames(2, draw_switcher);     // the auto-sized window regrows after a cut row
        // Taken again for each case, after the frames above have brought the window back to its
        // full size.
        switcher_layout l = switcher_positions();
        h.click(draw_switcher, l.button[c.button]);
        EXPECT_EQ(imgui_get_style(), c.style);

        JsonNode *root;
        // Reads the file back from disk and not the tree in memory, so the check covers the save
        // as well.
        JsonNode *debug = settings_file_debug(&root);
        ASSERT_NE(debug, nullptr);
        JsonNode *num = json_find_member(debug, "imgui_style");
        ASSERT_NE(num, nullptr);
        EXPECT_EQ(num->number_, (double)c.style);
        json_delete(root);
    }
    settings_done(s);
}

TEST(ui_imgui, switcher_click_stops_the_row)
{
    ui_harness h;
    h.frames(3, draw_switcher);
    switcher_layout l = switcher_positions();

    // In the frame of a click on Maroon only Maroon is drawn.
    h.frame(draw_switcher, l.button[0], false);
    // Moving, pressing and releasing take a frame each. ImGui's radio button reports the click on
    // release, and that falls into the frame captured next.
    h.frame(draw_switcher, l.button[0], true);
    std::string text = h.capture(draw_switcher, l.button[0]);
    EXPECT_NE(text.find("Maroon"), std::string::npos);
    EXPECT_EQ(text.find("Matrix"), std::string::npos);
    EXPECT_EQ(text.find("Solarized"), std::string::npos);

    // One frame later, with no click, the row is whole again.
    text = h.capture(draw_switcher);
    EXPECT_NE(text.find("Matrix"), std::string::npos);
    EXPECT_NE(text.find("Teal"), std::string::npos);
    EXPECT_NE(text.find("Solarized"), std::string::npos);
    EXPECT_NE(text.find("ImGui style"), std::string::npos);
}

// No settings_init here, so there is no store: the click must still change the colours, and the
// empty text at the end shows that no settings were written.
TEST(ui_imgui, switcher_without_store_applies_only)
{
    ui_harness h;
    h.frames(3, draw_switcher);
    h.click(draw_switcher, switcher_positions().button[1]);
    EXPECT_EQ(imgui_get_style(), IMGUI_STYLE_MATRIX);
    expect_color(ImGuiCol_Text, 0.3f, 1.0f, 0.3f, 1.0f);
    EXPECT_TRUE(settings_file_text().empty());
}

// -- settings: style and layout ------------------------------------------------

TEST(ui_imgui, settings_apply_stored_style)
{
    // Only the first file holds a usable number. Out of range, of the wrong type or absent, the
    // stored style turns into Maroon.
    struct {
        const char  *file;
        int         style;
    } cases[] = {
        { "{\"debug\": {\"imgui_style\": 2}}", IMGUI_STYLE_MATRIX },
        { "{\"debug\": {\"imgui_style\": 7}}", IMGUI_STYLE_MAROON },
        { "{\"debug\": {\"imgui_style\": -3}}", IMGUI_STYLE_MAROON },
        { "{\"debug\": {\"imgui_style\": 1e300}}", IMGUI_STYLE_MAROON },
        { "{\"debug\": {\"imgui_style\": \"teal\"}}", IMGUI_STYLE_MAROON },
        { "{}", IMGUI_STYLE_MAROON },
    };
    for (auto &c : cases) {
        settings_file_write(c.file);
        ui_harness h;
        // Starts from Solarized, so that a fall back to Maroon is a visible change and not just
        // the style that set-up left in force.
        imgui_set_style(IMGUI_STYLE_SOLARIZED);
        struct settings *s = settings_init(onload_imgui, NULL);
        EXPECT_EQ(imgui_get_style(), c.style) << c.file;
        // A missing or mistyped style becomes the number 0 in the tree.
        JsonNode *debug = settings_find_get(s, NULL, "debug", JSON_OBJECT);
        // Looks in the loaded tree, not in the file: loading itself puts the number there.
        JsonNode *num = json_find_member(debug, "imgui_style");
        ASSERT_NE(num, nullptr);
        EXPECT_EQ(num->tag, JSON_NUMBER);
        settings_done(s);
    }
}

TEST(ui_imgui, layout_saved_when_imgui_asks)
{
    ui_harness h;
    // The position applies only while ImGui has no stored one for the window. Creating the window
    // changes the layout and so starts ImGui's wait for a save.
    auto draw = [] {
        ImGui::SetNextWindowPos(ImVec2(123, 45), ImGuiCond_FirstUseEver);
        ImGui::Begin("probe");
        ImGui::End();
    };

    // No store yet: the request stays pending.
    ImGui::GetIO().DeltaTime = 10.0f;
    // After a layout change ImGui waits, five seconds by default, before it raises the save
    // request. At ten seconds a frame that wait is over at once.
    h.frames(3, draw);
    EXPECT_TRUE(ImGui::GetIO().WantSaveIniSettings);

    // A store that did not load: still pending.
    struct settings unloaded = {};
    // A zeroed struct has no tree to write into. The request must stay raised then, or the layout
    // would be lost before a usable store arrives.
    imgui_set_settings(&unloaded);
    h.frame(draw);
    EXPECT_TRUE(ImGui::GetIO().WantSaveIniSettings);

    settings_file_write("{}");
    // The callback replaces the unloaded store with this one, and the request still pending is
    // served in the next frame.
    struct settings *s = settings_init(onload_imgui, NULL);
    h.frame(draw);
    EXPECT_FALSE(ImGui::GetIO().WantSaveIniSettings);

    JsonNode *root;
    JsonNode *debug = settings_file_debug(&root);
    ASSERT_NE(debug, nullptr);
    JsonNode *ini = json_find_member(debug, "imgui_config");
    ASSERT_NE(ini, nullptr);
    ASSERT_EQ(ini->tag, JSON_STRING);
    // The layout is kept as ImGui's own ini text in a single JSON string, so the checks look for
    // its lines inside that string.
    EXPECT_NE(strstr(ini->string_, "[Window][probe]"), nullptr);
    EXPECT_NE(strstr(ini->string_, "Pos=123,45"), nullptr);
    json_delete(root);
    settings_done(s);
}

TEST(ui_imgui, layout_restored_from_settings)
{
    // The doubled backslashes leave \n escapes in the file, which the JSON decoder turns into the
    // line breaks that ImGui's reader needs.
    settings_file_write("{\"debug\": {\"imgui_config\": "
                        "\"[Window][probe]\\nPos=321,54\\nSize=200,100\\nCollapsed=0\\n\\n\"}}");
    ui_harness h;
    // Must come before the first frame that draws the window, as a window takes its stored place
    // when it is created.
    struct settings *s = settings_init(onload_imgui, NULL);

    h.frame([] {
        ImGui::Begin("probe");
        ImGui::End();
    });
    // The window was begun without a position or size of its own, so these numbers can only come
    // from the stored layout.
    ImGuiWindow *w = ui_window("probe");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->Pos.x, 321.0f);
    EXPECT_EQ(w->Pos.y, 54.0f);
    EXPECT_EQ(w->Size.x, 200.0f);
    settings_done(s);
}

// A stored layout with sections ImGui's reader cannot take (it writes
// outside its tables' storage for them): each such section is dropped with
// a warning, the start goes on with the debug UI up, and the good sections
// of the same text are applied.
TEST(ui_imgui, stored_layout_keeps_only_sections_imgui_can_take)
{
    // The live table "t" of the window "probe", as ImGui names it.
    ImGuiID table_id = ImHashStr("t", 0, ImHashStr("probe"));
    // The text is built at run time because the id is a hash, seeded with the window's. It names
    // the two-column table drawn below, so its order of 64 would meet a live table if it were let
    // through.
    char order_past[128];
    snprintf(order_past, sizeof(order_past),
             "[Table][0x%08X,2]\nColumn 0 Order=64\nColumn 1 Order=1\n", table_id);

    // One section for a window that is drawn and one for a table that is not. Both come after the
    // bad section, so they also show that reading goes on past the cut.
    const char *good = "[Window][probe]\nPos=321,54\nSize=200,100\nCollapsed=0\n\n"
                       "[Table][0x00000009,3]\nColumn 0  Width=42\n\n";
    // Warnings are matched as parts of the log. The case with the computed id leaves out the
    // section name, since that is not a constant.
    struct {
        const char  *what;
        const char  *bad;
        const char  *warning;
    } cases[] = {
        { "negative column count", "[Table][0x1,-2]\n",
          "dropping section [Table][0x1,-2]: column count -2 is not within 1 .. 64" },
        { "column count past any table", "[Table][0x1,2147483647]\n",
          "dropping section [Table][0x1,2147483647]: column count 2147483647 is not within" },
        { "column order past its table", order_past, "column 0: order 64 is not within 0 .. 1" },
        { "window far off", "[Window][far]\nPos=99999,0\n",
          "dropping section [Window][far]: position 99999,0 is out of range" },
        { "nothing bad", "", NULL },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = std::string(c.bad) + good, escaped;
        // A JSON string cannot hold raw line breaks, so each one is written as an escape.
        for (char ch : text)
            escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
        settings_file_write(("{\"debug\": {\"imgui_config\": \"" + escaped + "\"}}").c_str());

        ui_harness h;
        ui_debug_module(DEBUG_DEBUGGER)->display = true;
        struct settings *s = NULL;
        // Only settings_init is captured, so the warning has to be given while loading and not
        // when the table is drawn later.
        std::string log = capture_stderr([&] { s = settings_init(onload_imgui, NULL); });
        ASSERT_NE(s, nullptr);
        // Draws the window and the two-column table the sections refer to, which makes ImGui apply
        // what it took from the layout.
        h.frames(2, [] {
            ImGui::Begin("probe");
            if (ImGui::BeginTable("t", 2)) {
                ImGui::TableNextColumn();
                ImGui::TextUnformatted("a");
                ImGui::TableNextColumn();
                ImGui::TextUnformatted("b");
                ImGui::EndTable();
            }
            ImGui::End();
        });

        ImGuiWindow *w = ui_window("probe");
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->Pos.x, 321.0f);
        EXPECT_EQ(w->Pos.y, 54.0f);
        // ImGui's own copy of the settings shows that the good table section was taken in,
        // although no table with that id is drawn. The text is copied because the buffer belongs
        // to ImGui.
        std::string ini = ImGui::SaveIniSettingsToMemory(NULL);
        EXPECT_NE(ini.find("[Table][0x00000009,3]\nColumn 0  Width=42"), std::string::npos) << ini;
        if (c.warning) {
            EXPECT_NE(log.find(c.warning), std::string::npos) << log;
            EXPECT_EQ(occurrences(log, "dropping section"), 1u) << log;
        } else {
            EXPECT_EQ(log.find("dropping"), std::string::npos) << log;
        }
        ui_debug_module(DEBUG_DEBUGGER)->display = false;
        settings_done(s);
    }
}

// The layout check's output for a text, with what it logged in *log.
static std::string layout_checked(const std::string &text, std::string *log)
{
    // Receives the length of the checked text. The string below is built from it, so the
    // comparison covers the exact length and not just the part up to a terminator.
    size_t len = 0;
    char *out = NULL;
    *log = capture_stderr([&] { out = imgui_ini_checked(text.c_str(), &len); });
    // A marker text keeps a failed allocation apart from a valid but empty result.
    if (!out)
        return "<no memory>";
    std::string ret(out, len);
    // The check returns a buffer from the engine allocator that belongs to the caller.
    mem_free(out);
    return ret;
}

// The check's own output, for what ImGui's reader would take without a sign
// (it is a prebuilt library: writes past its tables go unseen by the
// sanitizers): each bad section is cut, warned about once, and the good
// sections around it come through unchanged.
TEST(ui_imgui, layout_check_cuts_sections_imgui_could_not_take)
{
    // The bad section is put between these two, so the cut must end exactly where the next header
    // starts.
    const std::string before = "[Window][a]\nPos=1,2\n";
    const std::string after  = "[Table][0x00000009,3]\nColumn 0  Width=42\n";
    // Sort orders count from 0, so two columns allow 0 and 1 and an order of 2 is already too
    // large. The mark after the number is the sort direction. A weight has to be greater than
    // zero, which also rules out NaN.
    struct {
        const char  *what;
        const char  *bad;
        const char  *warning;
    } cases[] = {
        { "sort order past its table", "[Table][0x1,2]\nColumn 0 Sort=2v\n",
          "column 0: sort order 2 is not within 0 .. 1" },
        { "negative sort order", "[Table][0x1,2]\nColumn 1 Sort=-1^\n",
          "column 1: sort order -1 is not within 0 .. 1" },
        { "zero weight", "[Table][0x1,2]\nColumn 0 Weight=0\n",
          "column 0: weight 0 is not a positive number" },
        { "negative weight", "[Table][0x1,2]\nColumn 1 Weight=-0.5\n",
          "column 1: weight -0.5 is not a positive number" },
        { "weight not a number", "[Table][0x1,2]\nColumn 0 Weight=nan\n",
          "column 0: weight nan is not a positive number" },
    };

    ui_harness h;
    std::string log;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(layout_checked(before + c.bad + after, &log), before + after);
        EXPECT_NE(log.find(c.warning), std::string::npos) << log;
        EXPECT_EQ(occurrences(log, "dropping section"), 1u) << log;
    }

    // A sort order inside its table and a positive weight pass.
    std::string fine = before + "[Table][0x1,2]\nColumn 1 Weight=0.5 Sort=1v\n" + after;
    // The highest order two columns allow passes unchanged, and the empty log shows that sound
    // text gives no warning.
    EXPECT_EQ(layout_checked(fine, &log), fine);
    EXPECT_EQ(log, "");
}

// ImGui looks each section up among all read before it: past the first
// 1000 the rest is dropped, with one warning.
TEST(ui_imgui, layout_check_keeps_the_first_thousand_sections)
{
    // Five sections more than the limit: w0 to w999 are expected back, w1000 to w1004 are not.
    std::string text, first;
    for (int i = 0; i < 1005; i++) {
        std::string sec = "[Window][w" + std::to_string(i) + "]\nCollapsed=0\n";
        text += sec;
        if (i < 1000)
            first += sec;
    }

    ui_harness h;
    std::string log;
    EXPECT_EQ(layout_checked(text, &log), first);
    // The limit is reported once for the whole remainder, not once for each of the five dropped
    // sections.
    EXPECT_EQ(occurrences(log, "more than 1000 sections, dropping the rest"), 1u) << log;
}

// -- debugger panel -----------------------------------------------------------

TEST(ui_imgui, debugger_panel_and_demo_window)
{
    ui_harness h;
    // The panel is drawn by the frame itself and not by the test's callback, so the callback stays
    // empty.
    auto nothing = [] {};

    // Hidden: neither the panel nor the demo window.
    h.frames(2, nothing);
    EXPECT_FALSE(ui_window_active("###debugger"));

    ui_debug_module(DEBUG_DEBUGGER)->display = true;
    h.frames(3, nothing);
    // ImGui forms a window's id from the part starting at ###, so this name and
    // "debugger###debugger" find the same window.
    ImGuiWindow *w = ui_window("###debugger");
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->Active);
    EXPECT_FALSE(ui_window_active("Dear ImGui Demo"));

    // The checkbox is the panel's only item.
    ImVec2 box(w->DC.CursorStartPos.x + ImGui::GetFrameHeight() / 2,
               w->DC.CursorStartPos.y + ImGui::GetFrameHeight() / 2);
    // A checkbox is a square of one frame height at the start of the content. With a start of 8,27
    // and a height of 19 the click lands at 17.5,36.5.
    h.click(nothing, box);
    // The click changes the checkbox during its own frame; one more frame makes sure the demo
    // window is drawn.
    h.frame(nothing);
    EXPECT_TRUE(ui_window_active("Dear ImGui Demo"));

    // Collapsed: the demo window goes away with it.
    ImGui::SetWindowCollapsed("debugger###debugger", true);
    h.frames(2, nothing);
    EXPECT_FALSE(ui_window_active("Dear ImGui Demo"));
    // Collapsing is not hiding: the module's display flag stays set.
    EXPECT_TRUE(ui_debug_module(DEBUG_DEBUGGER)->display);

    ImGui::SetWindowCollapsed("debugger###debugger", false);
    h.frames(2, nothing);
    // The demo window returns without another click, so the checkbox kept its state while
    // collapsed.
    EXPECT_TRUE(ui_window_active("Dear ImGui Demo"));

    // Hidden again: nothing drawn.
    ui_debug_module(DEBUG_DEBUGGER)->display = false;
    h.frames(2, nothing);
    EXPECT_FALSE(ui_window_active("Dear ImGui Demo"));
    EXPECT_FALSE(ui_window_active("debugger###debugger"));
}

// -- table widgets --------------------------------------------------------------

namespace {

// Gives the body a large fixed window, so that cells are not clipped out of the captured text. A
// failed ASSERT in the body returns from the body alone, so the log and the window are still
// closed.
void in_window(const std::function<void()> &body)
{
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1200, 800));
    ImGui::Begin("tables");
    ui_log_begin();
    body();
    ui_log_end();
    ImGui::End();
}

} // namespace

TEST(ui_imgui, vec_table_header)
{
    ui_harness h;
    h.frame([] {
        in_window([] {
            ASSERT_TRUE(ui_igVecTableHeader("light", 3));
            ImGuiTable *t = GImGui->CurrentTable;
            ASSERT_NE(t, nullptr);
            // One column for the name and one for each of the three components.
            EXPECT_EQ(t->ColumnsCount, 4);
            // Borders is a combination of several bits. Comparing the masked value with the whole
            // asks for all of them, where a plain truth test would pass on one.
            EXPECT_EQ(t->Flags & ImGuiTableFlags_Borders, ImGuiTableFlags_Borders);
            EXPECT_TRUE(t->Columns[0].Flags & ImGuiTableColumnFlags_WidthStretch);
            for (int i = 1; i < 4; i++)
                EXPECT_TRUE(t->Columns[i].Flags & ImGuiTableColumnFlags_WidthFixed);
            EXPECT_STREQ(ImGui::TableGetColumnName(0), "light");
            EXPECT_STREQ(ImGui::TableGetColumnName(1), "X");
            EXPECT_STREQ(ImGui::TableGetColumnName(3), "Z");
            // After a true result the caller ends the table; after false there is none to end.
            ImGui::EndTable();

            // Too many components: nothing begun.
            EXPECT_FALSE(ui_igVecTableHeader("five", 5));
            EXPECT_EQ(GImGui->CurrentTable, nullptr);
        });
    });
}

TEST(ui_imgui, column_counts_imgui_refuses_begin_nothing)
{
    ui_harness h;
    h.frame([] {
        in_window([] {
            // Only the first label is set and the rest are null, so a count of 65 has to be
            // refused before the labels are used.
            static const char *labels[65] = { "a" };
            for (int n : { 0, -1, 65 }) {
                EXPECT_FALSE(ui_igTableHeader("bad", labels, n)) << n;
                EXPECT_EQ(GImGui->CurrentTable, nullptr) << n;
            }
            // The name column is added to the count, so -1 component makes 0 columns, which is
            // refused, while 0 components make the one column accepted below.
            EXPECT_FALSE(ui_igVecTableHeader("negative", -1));
            EXPECT_EQ(GImGui->CurrentTable, nullptr);

            // A name column alone is still a table.
            ASSERT_TRUE(ui_igVecTableHeader("name only", 0));
            EXPECT_EQ(GImGui->CurrentTable->ColumnsCount, 1);
            ImGui::EndTable();
        });
    });
}

TEST(ui_imgui, table_rows_print_their_cells)
{
    ui_harness h;
    mat4x4 id = { { 1, 0, 0, 0 }, { 0, 1, 0, 0 }, { 0, 0, 1, 0 }, { 0, 0, 0, 1 } };
    float v[3] = { 1, 2, 3 };
    float v5[5] = { 9, 9, 9, 9, 9 };

    std::string text;
    for (int i = 0; i < 2; i++)     // tables settle their column widths in the first frame
        text = h.capture([&] {
            in_window([&] {
                // The matrix begins and ends its own table, so the caller adds no EndTable.
                EXPECT_TRUE(ui_igMat4x4(id, "mat"));
                EXPECT_EQ(GImGui->CurrentTable, nullptr);

                if (ui_igVecTableHeader("pos", 3)) {
                    // The first cell takes a format and its arguments, here giving "row 7"; the
                    // components follow in the other three columns.
                    ui_igVecRow(v, 3, "row %d", 7);
                    // Five components do not fit this table's three, so the whole row is left out:
                    // neither its name nor any of its nines may appear in the text.
                    ui_igVecRow(v5, 5, "never");
                    ImGui::EndTable();
                }

                const char *labels[] = { "k", "v" };
                if (ui_igTableHeader("kv", labels, 2)) {
                    ui_igTableRow("key", "%d items", 5);
                    ui_igTableCell(true, "%s", "first");
                    ui_igTableCell(false, "%u", 42u);
                    ImGui::EndTable();
                }
            });
        });

    // Identity: four ones, twelve zeros, six decimals.
    size_t ones = 0, zeros = 0;
    // Moving one place past each hit makes the search go on, and the loop ends when find returns
    // npos.
    for (size_t p = 0; (p = text.find("1.000000", p)) != std::string::npos; p++)
        ones++;
    for (size_t p = 0; (p = text.find("0.000000", p)) != std::string::npos; p++)
        zeros++;
    EXPECT_EQ(ones, 5u);    // the identity's four and the vector's first
    EXPECT_EQ(zeros, 12u);

    EXPECT_NE(text.find("row 7"), std::string::npos);
    EXPECT_NE(text.find("2.000000"), std::string::npos);
    EXPECT_NE(text.find("3.000000"), std::string::npos);
    EXPECT_EQ(text.find("never"), std::string::npos);
    EXPECT_EQ(text.find("9.000000"), std::string::npos);
    EXPECT_NE(text.find("key"), std::string::npos);
    EXPECT_NE(text.find("5 items"), std::string::npos);
    EXPECT_NE(text.find("first"), std::string::npos);
    EXPECT_NE(text.find("42"), std::string::npos);
}

TEST(ui_imgui, color_edit_text)
{
    // The hex part is each channel times 255 with the fraction cut off: 0.5 gives 127.5, then 127,
    // shown as 7f. Above 1 it grows a digit, as 1.5 gives 382, or 17e. Negative values and NaN
    // show 00, while the brackets keep the numbers as they are.
    struct {
        float       rgb[3];
        const char  *text;
    } cases[] = {
        { { 1.0f, 0.5f, 0.0f }, "RGB: #ff7f00 (1.00,0.50,0.00)" },
        { { 1.5f, 0.0f, 1.0f }, "RGB: #17e00ff (1.50,0.00,1.00)" },
        // Out of range below zero shows 00, never a wrapped-around number.
        { { -0.5f, 0.25f, 0.0f }, "RGB: #003f00 (-0.50,0.25,0.00)" },
        { { NAN, 0.0f, 0.0f }, "RGB: #000000 (nan,0.00,0.00)" },
    };
    for (auto &c : cases) {
        ui_harness h;
        // A copy, because the colour widget takes a pointer it may write through.
        float rgb[3] = { c.rgb[0], c.rgb[1], c.rgb[2] };
        std::string text = h.capture([&] {
            in_window([&] {
                // The title is a format whose argument comes last, after the label that sets the
                // key column's width.
                if (ui_igControlTableHeader("colour %d", "tint", 1)) {
                    ui_igColorEdit3("tint", rgb, 0);
                    ImGui::EndTable();
                }
            });
        });
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        EXPECT_NE(text.find("colour 1"), std::string::npos);
    }
}

TEST(ui_imgui, control_rows_keep_the_item_width_stack)
{
    ui_harness h;
    float f = 0.5f, f3[3] = {};
    int i = 1;
    bool b = false;

    h.frames(2, [&] {
        in_window([&] {
            ImGuiWindow *w = GImGui->CurrentWindow;
            // Taken before any widget, as a baseline. A control that pushed an item width without
            // popping it would leave the stack deeper and change the width of later items.
            int depth = w->DC.ItemWidthStack.Size;

            ASSERT_TRUE(ui_igControlTableHeader("controls", "a very long key label"));
            // The key column fits the widest label plus 4 pixels.
            ImGuiTable *t = GImGui->CurrentTable;
            // For a column of fixed width this field holds the width in pixels, so a label 140
            // wide gives 144.
            EXPECT_EQ(t->Columns[0].InitStretchWeightOrWidth,
                      ImGui::CalcTextSize("a very long key label").x + 4.0f);
            EXPECT_TRUE(t->Columns[1].Flags & ImGuiTableColumnFlags_WidthStretch);
            ui_igSliderFloat("float", &f, 0, 1, "%.2f", 0);
            ui_igSliderInt("int", &i, 0, 10, "%d", 0);
            ui_igSliderFloat3("vec", f3, 0, 1, "%.2f", 0);
            ui_igCheckbox("flag", &b);
            ui_igHelpTooltip("help");
            EXPECT_EQ(w->DC.ItemWidthStack.Size, depth);

            // A closed combo has already popped its width.
            EXPECT_FALSE(ui_igBeginCombo("combo", "preview", 0));
            // After a false result ui_igEndCombo must not be called, as it would pop a width that
            // is no longer there.
            EXPECT_EQ(w->DC.ItemWidthStack.Size, depth);
            ImGui::EndTable();
        });
    });
}

TEST(ui_imgui, open_combo_keeps_width_until_its_end)
{
    ui_harness h;
    ImVec2 combo;
    auto draw = [&] {
        in_window([&] {
            ImGuiWindow *w = GImGui->CurrentWindow;
            int depth = w->DC.ItemWidthStack.Size;
            if (ui_igControlTableHeader("c", "combo")) {
                if (ui_igBeginCombo("combo", "preview", 0)) {
                    // While the combo is open its width stays pushed, one entry above the
                    // baseline, until ui_igEndCombo removes it.
                    EXPECT_EQ(w->DC.ItemWidthStack.Size, depth + 1);
                    ImGui::Selectable("item", false);
                    ui_igEndCombo();
                    EXPECT_EQ(w->DC.ItemWidthStack.Size, depth);
                } else {
                    // Notes the centre of the closed combo, which is the last item at this point,
                    // so that the click below can hit it.
                    combo = ImVec2((GImGui->LastItemData.Rect.Min.x + GImGui->LastItemData.Rect.Max.x) / 2,
                                   (GImGui->LastItemData.Rect.Min.y + GImGui->LastItemData.Rect.Max.y) / 2);
                }
                ImGui::EndTable();
            }
        });
    };
    h.frames(2, draw);
    h.click(draw, combo);
    // Makes sure the click opened the popup; otherwise the checks in the open branch could be
    // skipped unnoticed. With this flag ImGui ignores the empty name.
    EXPECT_TRUE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId));
    // Draws once more with the combo open, so the depth checks of that branch run.
    h.frame(draw);
}

TEST(ui_imgui, help_tooltip_shows_on_hover)
{
    ui_harness h;
    bool b = false;
    ImVec2 marker, box_max;
    auto draw = [&] {
        in_window([&] {
            ImGui::Checkbox("flag", &b);
            // Must be read before the help marker is drawn, since ImGui reports the rectangle of
            // the last item only.
            box_max = ImGui::GetItemRectMax();
            ui_igHelpTooltip("what the flag does");
            marker = ImGui::GetItemRectMin();
        });
    };
    h.frames(2, draw);

    // Four pixels right of the checkbox, greyed.
    EXPECT_FLOAT_EQ(marker.x, box_max.x + 4.0f);

    // The tooltip is a window of its own, shown only while hovered.
    h.frame(draw);
    // The name ImGui gives its first tooltip window, so the check needs no text from the tooltip.
    EXPECT_FALSE(ui_window_active("##Tooltip_00"));
    std::string away = h.capture(draw);
    EXPECT_NE(away.find("(?)"), std::string::npos);

    ImVec2 over(marker.x + 3, marker.y + 3);
    // The mouse rests just inside the marker for two frames, so that ImGui has found the window
    // beneath it before the result is read.
    h.frame(draw, over);
    h.frame(draw, over);
    EXPECT_TRUE(ui_window_active("##Tooltip_00"));
}

// -- plots ----------------------------------------------------------------------

TEST(ui_imgui, plot_overlay_averages_all_samples)
{
    ui_harness h;
    debug_plot move = DEBUG_PLOT_INIT("move avg: %f", 0.0f, 1.0f, 200.0f, 40.0f);
    for (int i = 0; i < 4; i++)
        debug_plot_push(&move, 0.02f);

    std::string text = h.capture([&] { in_window([&] { ui_igDebugPlotLines("##move", &move); }); });
    // The sum is divided by the ring's forty slots, not by the number of pushes: four times 0.02
    // is 0.08, and 0.08 over 40 is 0.002. Slots not yet filled count as zero.
    EXPECT_NE(text.find("move avg: 0.002000"), std::string::npos) << text;

    debug_plot fps = DEBUG_PLOT_INIT("fps avg: %.02f", 0.0f, 120.0f, 200.0f, 60.0f);
    // Forty samples fill the ring, so the average is the true 60.
    for (int i = 0; i < 40; i++)
        debug_plot_push(&fps, 60.0f);
    text = h.capture([&] { in_window([&] { ui_igDebugPlotLines("##fps", &fps); }); });
    EXPECT_NE(text.find("fps avg: 60.00"), std::string::npos) << text;

    // Above the range: the average is still the true one.
    for (int i = 0; i < 40; i++)
        debug_plot_push(&fps, 240.0f);
    // The second forty samples have replaced the first. The plot's range ends at 120, but the
    // average is taken from the samples as pushed and not cut to that range.
    text = h.capture([&] { in_window([&] { ui_igDebugPlotLines("##fps", &fps); }); });
    EXPECT_NE(text.find("fps avg: 240.00"), std::string::npos) << text;
}

TEST(ui_imgui, plot_ring_wraps)
{
    debug_plot p = DEBUG_PLOT_INIT("%f", 0.0f, 1.0f, 10.0f, 10.0f);
    // One push more than the ring has slots: the 41st goes back to slot 0 and overwrites the first
    // sample.
    for (int i = 1; i <= 41; i++)
        debug_plot_push(&p, (float)i);
    // The head is the slot for the next push, here 41 modulo 40. In a full ring that slot also
    // holds the oldest sample.
    EXPECT_EQ(p.head, 1u);
    EXPECT_EQ(p.samples[0], 41.0f);
    EXPECT_EQ(p.samples[1], 2.0f);      // the oldest, drawn first
    EXPECT_EQ(p.samples[39], 40.0f);
}
