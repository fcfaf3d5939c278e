// core/ui-imgui: Dear ImGui bound to the engine.
//
// [SECTION] Set-up, frames and teardown
// [SECTION] Colour styles
// [SECTION] Table widgets
// [SECTION] Plots
//
// See the header for the engine's wiring. The GL drawing of ImGui's frames is
// core/ui-imgui-gl; the GLFW platform backend is driven from here.
#include "core/ui-imgui.h"

#include "core/logger.h"
#include "core/memory.h"
#include "core/settings.h"
#include "core/ui-debug.h"
#include "core/ui-imgui-gl.h"

#include <backends/imgui_impl_glfw.h>
#include <imgui_internal.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// -- types ------------------------------------------------------------------

struct style_color {
    // Index into ImGuiStyle::Colors that style_colors_apply overwrites with the colour beside it.
    ImGuiCol    idx;
    ImVec4      color;
};

// -- globals ----------------------------------------------------------------

static ImGuiContext     *ctx;
// Points into ctx, so it is valid only from imgui_init to imgui_done, which clears both together.
static ImGuiIO          *io;
// NULL until imgui_set_settings hands a store over; until then nothing is read or saved.
// imgui_done leaves it set.
static struct settings  *settings;
static GLFWwindow       *window;    // NULL: no platform or renderer backend
static bool             in_frame;  // between imgui_render_begin and imgui_render
static bool             show_demo;
// Style last applied, as an IMGUI_STYLE_ number. imgui_set_style keeps it in range, and the radio
// buttons of imgui_style_switcher write to it directly.
static int              imstyle;

// -- internal declarations --------------------------------------------------

static void *imgui_alloc(size_t size, void *user_data);
static void imgui_free(void *ptr, void *user_data);
static void debug_debugger(void);

// -- [SECTION] Set-up, frames and teardown ----------------------------------

static void *imgui_alloc(size_t size, void *user_data)
{
    (void)user_data;
    // Together with imgui_free this puts ImGui's memory under the engine's allocator. The two have
    // to stay a pair, as ImGui hands what one returned to the other.
    return mem_alloc(size);
}

static void imgui_free(void *ptr, void *user_data)
{
    (void)user_data;
    mem_free(ptr);
}

// Creates the context and, when win is given, both backends. With win NULL the context still lays
// out frames but nothing is drawn. Has to run before the other functions here that touch ImGui, as
// they use the current context or io.
void imgui_init(struct vorn_context *vctx, struct GLFWwindow *win, int width, int height)
{
    // Has to come before CreateContext: the context itself is allocated through these functions,
    // and DestroyContext would otherwise release it with a different allocator than the one it
    // came from.
    ImGui::SetAllocatorFunctions(imgui_alloc, imgui_free, NULL);

    ctx = ImGui::CreateContext(NULL);
    ImGui::SetCurrentContext(ctx);
    io = &ImGui::GetIO();

    // The layout travels through the settings file only.
    io->IniFilename = NULL;
    io->LogFilename = NULL;
    // A starting size only; imgui_render_begin sets it anew for each frame.
    io->DisplaySize = ImVec2((float)width, (float)height);

    // Needed for its sizes and for imstyle. The colours it writes are replaced by StyleColorsDark
    // at the end of this function, so imstyle says Maroon while the dark colours show.
    imgui_set_style(IMGUI_STYLE_MAROON);

    // Linux keyboard conventions: Ctrl shortcuts, Home/End.
    io->ConfigMacOSXBehaviors = false;

    // Kept for the later calls: a non-NULL window is what tells the frame functions and imgui_done
    // that the backends exist.
    window = win;
    if (window) {
        // The engine's own callbacks are installed already; the backend
        // keeps them and calls them for every event.
        ImGui_ImplGlfw_InitForOpenGL(window, true);
        // Set up after the platform backend; imgui_done takes the two down in the opposite order.
        ui_imgui_gl_init(vctx);
    } else {
        // No renderer backend builds the font atlas for us.
        unsigned char *pixels;
        // The pixels and sizes are not used. The call is made for its side effect of building the
        // atlas, which NewFrame requires, and the atlas keeps ownership of the pixels.
        int w, h;
        io->Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }

    // Start from ImGui's dark colours over Maroon's sizes; a stored style
    // replaces them once the settings are loaded.
    ImGui::StyleColorsDark(NULL);
}

// Tears down in the reverse order of imgui_init. The settings pointer, show_demo and imstyle keep
// their values.
void imgui_done(void)
{
    // Makes a call without imgui_init, or a second call, do nothing.
    if (!ctx)
        return;

    if (window) {
        // Both backends go before the context, since they keep their state in it and reach it
        // through the current context.
        ui_imgui_gl_shutdown();
        ImGui_ImplGlfw_Shutdown();
    }
    ImGui::DestroyContext(ctx);

    // Clears the flag for a teardown between imgui_render_begin and imgui_render, so that
    // imgui_frame_open does not report a frame whose context is gone.
    in_frame = false;
    ctx    = NULL;
    io     = NULL;
    window = NULL;
}

// Opens a frame. Widgets may be submitted from here until imgui_render, and each call needs a
// matching imgui_render before the next one.
void imgui_render_begin(int width, int height)
{
    // This is the size that counts without a window. With one, the GLFW backend's new-frame call
    // below replaces it with the window's own size.
    io->DisplaySize = ImVec2((float)width, (float)height);
    if (window) {
        // The backends go before ImGui::NewFrame, which consumes the display size, time step and
        // input they provide. Without a window the time step stays at ImGui's default.
        ui_imgui_gl_new_frame();
        ImGui_ImplGlfw_NewFrame();
    }
    // Laid out and drawn at a scale of 1, whatever the window's content scale.
    io->DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
    // The scale is overwritten just before this call because the GLFW backend sets it from the
    // framebuffer; set any earlier, the value of 1 would be lost.
    ImGui::NewFrame();
    in_frame = true;
}

// Lets code that may run outside a frame find out whether it can submit widgets, which ImGui
// accepts only between NewFrame and Render.
bool imgui_frame_open(void)
{
    return in_frame;
}

// Return the settings object "debug", made when missing; NULL until loaded.
static JsonNode *debug_group_get(void)
{
    if (!settings)
        return NULL;
    // Looks the group up by name on each call instead of caching the node, so no pointer into the
    // settings tree is held between frames.
    return settings_find_get(settings, NULL, "debug", JSON_OBJECT);
}

// Closes the frame opened by imgui_render_begin, draws it when there is a window, and stores the
// layout if ImGui asks for that.
void imgui_render(void)
{
    // Submitted here because the debugger window is made of widgets too and needs the frame still
    // open; after Render it would be too late.
    debug_debugger();

    ImGui::Render();
    in_frame = false;
    if (window)
        ui_imgui_gl_render_draw_data(ImGui::GetDrawData());

    // A save request stays pending until a loaded store can take it.
    if (io->WantSaveIniSettings) {
        // ImGui raises the flag by itself some time after the layout changed, because IniFilename
        // is NULL and it has no file to write.
        JsonNode *debug = debug_group_get();
        if (debug) {
            // The text belongs to the context and is overwritten by the next save, so it is passed
            // on at once.
            settings_set_string(settings, debug, "imgui_config",
                                ImGui::SaveIniSettingsToMemory(NULL));
            // ImGui does not clear this flag itself. Left set, it would make the layout be written
            // out again on each frame.
            io->WantSaveIniSettings = false;
        }
    }
}

// The stored layout is read by ImGui's own ini reader, which trusts its
// numbers: a table section with a column count outside 1 .. 64, or a column
// order or sort order outside its table, makes it write outside what it
// allocated. Each section is checked here with the same scans ImGui makes,
// and one ImGui could not have written is dropped with a warning; the rest
// goes through as it stands. ImGui looks every section up among those read
// before it, so their number is bounded too: a few hundred thousand would
// stall the start for minutes.
#define INI_MAX_SECTIONS    1000

// Skip blanks as ImGui's line reader does.
static const char *ini_skip_blank(const char *p)
{
    // Stops at the terminating NUL as well, so it cannot run past the end of a line.
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

static bool ini_fits_short(int v)
{
    // ImGui keeps window positions and sizes as 16-bit values, so -32768 .. 32767 is what fits;
    // 40000 would not come back as 40000.
    return v >= SHRT_MIN && v <= SHRT_MAX;
}

// Check a window section's line; NULL when ImGui can take it, else why not.
static const char *ini_window_line(const char *line, char *why, size_t size)
{
    // The return value of this and the two checks below points to why itself. The caller discards
    // it and looks at whether why is empty, so nothing may be written there for an accepted line.
    int x, y;
    // A line that matches neither pattern, such as one with a single number, is accepted: ImGui
    // does not take a position or size from it either.
    if (sscanf(line, "Pos=%i,%i", &x, &y) == 2) {
        if (!ini_fits_short(x) || !ini_fits_short(y)) {
            snprintf(why, size, "position %d,%d is out of range", x, y);
            return why;
        }
    } else if (sscanf(line, "Size=%i,%i", &x, &y) == 2) {
        if (!ini_fits_short(x) || !ini_fits_short(y)) {
            snprintf(why, size, "size %d,%d is out of range", x, y);
            return why;
        }
    }
    return NULL;
}

// Check a table section's name; NULL when fine (*columns set, or -1 when
// ImGui ignores the section), else why not.
static const char *ini_table_open(const char *name, int *columns, char *why, size_t size)
{
    // The id is parsed only because both fields must be present, as in "0x1A2B3C4D,3", which gives
    // 3 columns. Its value is not checked.
    unsigned int id = 0;
    int count = 0;
    *columns = -1;
    // With fewer than two fields ImGui skips the section, so it is kept with *columns at -1, and
    // imgui_ini_checked then leaves its lines unchecked.
    if (sscanf(name, "0x%08X,%d", &id, &count) < 2)
        return NULL;
    // ImGui sizes the table's settings by this count, so it is checked before the lines that index
    // by it.
    if (count < 1 || count > IMGUI_TABLE_MAX_COLUMNS) {
        snprintf(why, size, "column count %d is not within 1 .. %d", count,
                 IMGUI_TABLE_MAX_COLUMNS);
        return why;
    }
    *columns = count;
    return NULL;
}

// Check a table section's line the way ImGui reads it, field by field.
static const char *ini_table_line(const char *line, int columns, char *why, size_t size)
{
    float f = 0.0f;
    int column_n = 0, r = 0, n = 0;

    // A reference scale stands on a line of its own, so an accepted one needs no further checks.
    if (sscanf(line, "RefScale=%f", &f) == 1) {
        // isfinite is tested as well because %f also reads "inf" and "nan", and a NaN would pass
        // the f <= 0 test.
        if (!std::isfinite(f) || f <= 0.0f) {
            snprintf(why, size, "reference scale %g is not a positive number", (double)f);
            return why;
        }
        return NULL;
    }

    // ImGui passes over a column number outside the table, so such a line does no harm and is
    // kept. %n is not counted in sscanf's result, which is why one conversion is expected.
    if (sscanf(line, "Column %d%n", &column_n, &r) != 1 || column_n < 0 || column_n >= columns)
        return NULL;

    // r holds the number of characters the last scan consumed. For "Column 0  Width=120 Order=2",
    // r is 8, the two blanks are skipped and the next scan starts at "Width".
    line = ini_skip_blank(line + r);
    char c = 0;
    unsigned int id;
    // The fields are optional but have a fixed order. A scan that fails leaves line where it was,
    // so the next pattern is tried at the same place. The id is read only to step over it.
    if (sscanf(line, "UserID=0x%08X%n", &id, &r) == 1)
        line = ini_skip_blank(line + r);
    if (sscanf(line, "Width=%d%n", &n, &r) == 1) {
        line = ini_skip_blank(line + r);
        // Only the sign is checked here; the column number has already been tested against the
        // table.
        if (n < 0) {
            snprintf(why, size, "column %d: width %d is negative", column_n, n);
            return why;
        }
    }
    if (sscanf(line, "Weight=%f%n", &f, &r) == 1) {
        line = ini_skip_blank(line + r);
        // Weights divide up the free width between stretched columns, so zero, negative, infinite
        // and NaN values are refused.
        if (!std::isfinite(f) || f <= 0.0f) {
            snprintf(why, size, "column %d: weight %g is not a positive number", column_n,
                     (double)f);
            return why;
        }
    }
    // Visible is read as a flag, so any number will do, and the scan is made only to reach the
    // fields after it.
    if (sscanf(line, "Visible=%d%n", &n, &r) == 1)
        line = ini_skip_blank(line + r);
    if (sscanf(line, "Order=%d%n", &n, &r) == 1) {
        line = ini_skip_blank(line + r);
        // The order is used as an index into the table's columns: with 3 columns, 0 .. 2 are
        // accepted and 3 gets the section dropped.
        if (n < 0 || n >= columns) {
            snprintf(why, size, "column %d: order %d is not within 0 .. %d", column_n, n,
                     columns - 1);
            return why;
        }
    }
    // Two conversions are required, the number and the direction character after it. A "Sort=0"
    // that ends there is not taken as a sort order and so is not checked.
    if (sscanf(line, "Sort=%d%c%n", &n, &c, &r) == 2) {
        if (n < 0 || n >= columns) {
            snprintf(why, size, "column %d: sort order %d is not within 0 .. %d", column_n, n,
                     columns - 1);
            return why;
        }
    }
    return NULL;
}

// INI_NONE covers text before the first header and sections without a handler, which ImGui skips:
// both are kept. INI_OTHER has a handler that no check here covers, so it is dropped.
enum ini_kind { INI_NONE, INI_WINDOW, INI_TABLE, INI_OTHER };

// One section while its lines are copied: where its text starts in the
// output, and why it is dropped (empty: kept).
struct ini_section {
    enum ini_kind   kind;
    // Above 0 only for a table whose header was accepted, and only then are the section's lines
    // checked.
    int             columns;
    // Length of the output before this section's header was copied; resetting the output length to
    // it removes the whole section.
    size_t          start;
    const char      *header;    // in the caller's text, header_len long
    int             header_len;
    // Doubles as the flag for dropping. The first reason stays, since later lines are not checked
    // once it is set.
    char            why[128];
};

// End a section: a dropped one is cut from the output again.
static void ini_section_end(struct ini_section *sec, size_t *out_len)
{
    // Returning here leaves the copied text as it is. Clearing why at the end makes a second call
    // for the same section do nothing.
    if (!sec->why[0])
        return;
    // The header is not terminated after its length, hence %.*s with header_len.
    log_warn("debug UI layout: dropping section %.*s: %s\n", sec->header_len, sec->header,
             sec->why);
    *out_len = sec->start;
    sec->why[0] = 0;
}

// Lines are split as ImGui splits them.
char *imgui_ini_checked(const char *text, size_t *out_len)
{
    // Returns a new NUL-terminated text which the caller releases with mem_free, its length in
    // *out_len, or NULL when memory runs out; *out_len is not written then. Needs a current
    // context to look up section handlers.
    size_t len = strlen(text);
    // A working copy, because the loop writes NULs into it to end lines and names while text stays
    // untouched.
    char *buf = (char *)mem_alloc(len + 1);
    // Each line is written with one newline, so a last line without one grows the text by a
    // character, and the NUL takes another: "ab" becomes "ab", newline, NUL, which is 4 bytes for
    // a length of 2.
    char *out = (char *)mem_alloc(len + 2);
    if (!buf || !out) {
        mem_free(buf);
        mem_free(out);
        return NULL;
    }
    memcpy(buf, text, len + 1);

    char *buf_end = buf + len;
    size_t olen = 0;
    int nr_sections = 0;
    bool cut = false;
    struct ini_section sec = {};

    char *line_end = NULL;
    for (char *line = buf; line < buf_end && !cut; line = line_end + 1) {
        // Also drops empty lines from the output. The NUL at buf_end stops the loop when the text
        // ends in line breaks.
        while (*line == '\n' || *line == '\r')
            line++;
        line_end = line;
        while (line_end < buf_end && *line_end != '\n' && *line_end != '\r')
            line_end++;
        *line_end = 0;
        // Taken before the header's brackets are replaced by NULs, so the copy at the end of the
        // loop covers the full line.
        size_t line_len = (size_t)(line_end - line);

        // A header looks like "[Window][Name]". type_end becomes its first closing bracket,
        // name_start the next opening one, and name_end the last character.
        if (line[0] == '[' && line_end > line && line_end[-1] == ']') {
            char *name_end = line_end - 1;
            char *type_end = (char *)memchr(line + 1, ']', (size_t)(name_end - (line + 1)));
            char *name_start = type_end ? (char *)memchr(type_end + 1, '[',
                                                         (size_t)(name_end - (type_end + 1)))
                                        : NULL;
            // ImGui skips a header it cannot split and reads the lines after
            // it as lines of the section before, as here.
            if (type_end && name_start) {
                // The previous section is settled first, because cutting it changes olen, which is
                // where the new section starts.
                ini_section_end(&sec, &olen);
                // Sections that were dropped count as well. The 1000th header is still accepted,
                // and the 1001st ends the copy before any of it is written.
                if (++nr_sections > INI_MAX_SECTIONS) {
                    log_warn("debug UI layout: more than %d sections, dropping the rest\n",
                             INI_MAX_SECTIONS);
                    cut = true;
                    break;
                }

                // Clears the kind, column count and reason of the section before, so that none of
                // them carries over.
                sec = {};
                sec.start  = olen;
                // Points into the caller's text and not into buf, where the brackets are about to
                // be overwritten for a moment. It stays readable until the section ends and its
                // warning is logged.
                sec.header = text + (line - buf);
                sec.header_len = (int)line_len;
                *type_end = 0;
                *name_end = 0;
                // FindSettingsHandler compares whole names, so the type has to be NUL-terminated;
                // both brackets are put back below before the line is copied out.
                ImGuiSettingsHandler *handler = ImGui::FindSettingsHandler(line + 1);
                if (!handler)
                    sec.kind = INI_NONE;
                else if (!strcmp(handler->TypeName, "Window"))
                    sec.kind = INI_WINDOW;
                else if (!strcmp(handler->TypeName, "Table"))
                    sec.kind = INI_TABLE;
                else
                    sec.kind = INI_OTHER;

                // A bad column count sets why right here, which also keeps the lines that follow
                // from being checked against a count that was refused.
                if (sec.kind == INI_TABLE)
                    (void)ini_table_open(name_start + 1, &sec.columns, sec.why, sizeof(sec.why));
                else if (sec.kind == INI_OTHER)
                    snprintf(sec.why, sizeof(sec.why), "its kind is not known here");
                *type_end = ']';
                *name_end = ']';
            }
        } else if (line[0] != ';' && !sec.why[0]) {
            // Reached for lines that are neither headers nor comments, and only while the section
            // has no reason against it yet.
            if (sec.kind == INI_WINDOW)
                (void)ini_window_line(line, sec.why, sizeof(sec.why));
            else if (sec.kind == INI_TABLE && sec.columns > 0)
                (void)ini_table_line(line, sec.columns, sec.why, sizeof(sec.why));
        }

        // Copied even when the section is already marked for dropping: ini_section_end removes it
        // in one step when the section is over.
        memcpy(out + olen, line, line_len);
        olen += line_len;
        out[olen++] = '\n';
    }
    // Settles the last section, which no header follows. After a cut at the section limit why is
    // already empty, so this does nothing.
    ini_section_end(&sec, &olen);

    out[olen] = 0;
    mem_free(buf);
    *out_len = olen;
    return out;
}

void imgui_set_settings(struct settings *s)
{
    // Set first because debug_group_get reads it. Call this after imgui_init: both the style and
    // the layout are applied to the current context.
    settings = s;

    JsonNode *debug = debug_group_get();
    if (!debug)
        return;

    JsonNode *node = settings_find_get(settings, debug, "imgui_style", JSON_NUMBER);
    // The tag is tested too, so that a value of another type in the file leaves the style as it
    // is.
    if (node && node->tag == JSON_NUMBER)
        imgui_set_style(imgui_style_from_number(node->number_));

    const char *text = settings_get_str(settings, debug, "imgui_config");
    if (!text)
        return;

    size_t len = 0;
    char *checked = imgui_ini_checked(text, &len);
    // An empty result, for instance when no section was kept, is not loaded. ImGui parses from a
    // copy of its own, so the text can be released straight after.
    if (checked && len)
        ImGui::LoadIniSettingsFromMemory(checked, len);
    mem_free(checked);
}

// Draws the row of buttons in the current window and, on a click, applies and stores the style.
// Needs an open frame.
void imgui_style_switcher(void)
{
    // Sets the order on screen, which is independent of the style numbers.
    static const struct {
        const char  *label;
        int         value;
    } buttons[] = {
        { "Maroon",     IMGUI_STYLE_MAROON },
        { "Matrix",     IMGUI_STYLE_MATRIX },
        { "Teal",       IMGUI_STYLE_TEAL },
        { "Solarized",  IMGUI_STYLE_SOLARIZED },
    };

    ImGui::Separator();
    ImGui::TextUnformatted("ImGui style");

    bool clicked = false;
    // Stops at the clicked button, so the ones after it are missing for that single frame.
    for (size_t i = 0; i < IM_ARRAYSIZE(buttons) && !clicked; i++) {
        if (i)
            ImGui::SameLine();
        // The button writes its value into imstyle when clicked, so imstyle already names the new
        // style when the loop ends.
        clicked = ImGui::RadioButton(buttons[i].label, &imstyle, buttons[i].value);
    }

    if (!clicked)
        return;

    // The click changed only the number; this call writes the sizes and colours that go with it.
    imgui_set_style(imstyle);

    // Without loaded settings the style still changes, but it is not stored.
    JsonNode *debug = debug_group_get();
    if (debug)
        settings_set_num(settings, debug, "imgui_style", (double)imstyle);
}

bool __ui_mouse_event_propagate(void)
{
    // io is NULL without a context, so this test also guards the access below.
    if (!ctx)
        return false;
    // True while ImGui claims the mouse, for instance with the pointer over one of its windows.
    // ImGui updates the flag in NewFrame, so between frames it reflects the latest one.
    return io->WantCaptureMouse;
}

static void debug_debugger(void)
{
    debug_module *m = ui_igBegin_name(DEBUG_DEBUGGER, ImGuiWindowFlags_AlwaysAutoResize, "debugger");
    if (!m->display)
        return;

    if (m->unfolded) {
        ImGui::Checkbox("ImGui Demo Window", &show_demo);
        // The demo window is submitted only while the debugger window is unfolded, so folding the
        // debugger hides it although show_demo stays set.
        if (show_demo)
            ImGui::ShowDemoWindow(NULL);
    }

    ui_igEnd(DEBUG_DEBUGGER);
}

// -- [SECTION] Colour styles ------------------------------------------------

// Each style writes exactly its own sizes and colours; every other field
// keeps whatever an earlier style (or ImGui's dark colours) left there.

#define RGBA(_idx, _r, _g, _b, _a) { ImGuiCol_##_idx, ImVec4(_r, _g, _b, _a) }
// For entries that take one of the named palette colours below; RGBA is for colours written out in
// place.
#define PAL(_idx, _name) { ImGuiCol_##_idx, _name }

// Lists the same entries as matrix_colors, so switching between these two leaves none of the
// other's colours behind.
static const struct style_color maroon_colors[] = {
    RGBA(Text,                  0.90f, 0.90f, 0.90f, 1.00f),
    RGBA(TextDisabled,          0.60f, 0.60f, 0.60f, 1.00f),
    RGBA(WindowBg,              0.07f, 0.02f, 0.02f, 0.85f),
    RGBA(ChildBg,               0.00f, 0.00f, 0.00f, 0.00f),
    RGBA(PopupBg,               0.14f, 0.11f, 0.11f, 0.92f),
    RGBA(Border,                0.50f, 0.50f, 0.50f, 0.50f),
    RGBA(BorderShadow,          0.00f, 0.00f, 0.00f, 0.00f),
    RGBA(FrameBg,               0.43f, 0.43f, 0.43f, 0.39f),
    RGBA(FrameBgHovered,        0.70f, 0.41f, 0.41f, 0.40f),
    RGBA(FrameBgActive,         0.75f, 0.48f, 0.48f, 0.69f),
    RGBA(TitleBg,               0.48f, 0.18f, 0.18f, 0.80f),
    RGBA(TitleBgActive,         0.52f, 0.12f, 0.12f, 0.90f),
    RGBA(TitleBgCollapsed,      0.80f, 0.40f, 0.40f, 0.20f),
    RGBA(MenuBarBg,             0.00f, 0.00f, 0.00f, 0.80f),
    RGBA(ScrollbarBg,           0.30f, 0.20f, 0.20f, 0.60f),
    RGBA(ScrollbarGrab,         0.96f, 0.17f, 0.17f, 0.30f),
    RGBA(ScrollbarGrabHovered,  1.00f, 0.07f, 0.07f, 0.40f),
    RGBA(ScrollbarGrabActive,   1.00f, 0.36f, 0.36f, 0.60f),
    RGBA(CheckMark,             0.90f, 0.90f, 0.90f, 0.50f),
    RGBA(SliderGrab,            1.00f, 1.00f, 1.00f, 0.30f),
    RGBA(SliderGrabActive,      0.80f, 0.39f, 0.39f, 0.60f),
    RGBA(Button,                0.71f, 0.18f, 0.18f, 0.62f),
    RGBA(ButtonHovered,         0.71f, 0.27f, 0.27f, 0.79f),
    RGBA(ButtonActive,          0.80f, 0.46f, 0.46f, 1.00f),
    RGBA(Header,                0.56f, 0.16f, 0.16f, 0.45f),
    RGBA(HeaderHovered,         0.53f, 0.11f, 0.11f, 1.00f),
    RGBA(HeaderActive,          0.87f, 0.53f, 0.53f, 0.80f),
    RGBA(Separator,             0.50f, 0.50f, 0.50f, 0.60f),
    RGBA(SeparatorHovered,      0.60f, 0.60f, 0.70f, 1.00f),
    RGBA(SeparatorActive,       0.70f, 0.70f, 0.90f, 1.00f),
    RGBA(ResizeGrip,            1.00f, 1.00f, 1.00f, 0.10f),
    RGBA(ResizeGripHovered,     0.78f, 0.82f, 1.00f, 0.60f),
    RGBA(ResizeGripActive,      0.78f, 0.82f, 1.00f, 0.90f),
    RGBA(TabHovered,            0.68f, 0.21f, 0.21f, 0.80f),
    RGBA(Tab,                   0.47f, 0.12f, 0.12f, 0.79f),
    RGBA(TabActive,             0.68f, 0.21f, 0.21f, 1.00f),
    RGBA(TabUnfocused,          0.00f, 0.00f, 0.00f, 0.83f),
    RGBA(TabUnfocusedActive,    0.00f, 0.00f, 0.00f, 0.83f),
    RGBA(PlotLines,             1.00f, 1.00f, 1.00f, 1.00f),
    RGBA(PlotLinesHovered,      0.90f, 0.70f, 0.00f, 1.00f),
    RGBA(PlotHistogram,         0.90f, 0.70f, 0.00f, 1.00f),
    RGBA(PlotHistogramHovered,  1.00f, 0.60f, 0.00f, 1.00f),
    RGBA(TableHeaderBg,         0.56f, 0.16f, 0.16f, 0.45f),
    RGBA(TableBorderStrong,     0.68f, 0.21f, 0.21f, 0.80f),
    RGBA(TableBorderLight,      0.26f, 0.26f, 0.28f, 1.00f),
    RGBA(TableRowBg,            0.00f, 0.00f, 0.00f, 0.00f),
    RGBA(TableRowBgAlt,         1.00f, 1.00f, 1.00f, 0.07f),
    RGBA(TextSelectedBg,        1.00f, 0.00f, 0.00f, 0.35f),
    RGBA(DragDropTarget,        1.00f, 1.00f, 0.00f, 0.90f),
    RGBA(NavWindowingHighlight, 1.00f, 1.00f, 1.00f, 0.70f),
    RGBA(NavWindowingDimBg,     0.80f, 0.80f, 0.80f, 0.20f),
    RGBA(ModalWindowDimBg,      0.20f, 0.20f, 0.20f, 0.35f),
};

// Has no entries for popups, tabs, drag and drop, or the dimmed backgrounds. After Matrix, for
// example, the tabs stay green under Teal.
static const struct style_color teal_colors[] = {
    RGBA(Text,                  0.00f, 1.00f, 1.00f, 1.00f),
    RGBA(TextDisabled,          0.00f, 0.40f, 0.41f, 1.00f),
    RGBA(WindowBg,              0.00f, 0.00f, 0.00f, 0.70f),
    RGBA(ChildBg,               0.00f, 0.00f, 0.00f, 0.00f),
    RGBA(Border,                0.00f, 1.00f, 1.00f, 0.65f),
    RGBA(BorderShadow,          0.00f, 0.00f, 0.00f, 0.00f),
    RGBA(FrameBg,               0.44f, 0.80f, 0.80f, 0.18f),
    RGBA(FrameBgHovered,        0.44f, 0.80f, 0.80f, 0.27f),
    RGBA(FrameBgActive,         0.44f, 0.81f, 0.86f, 0.66f),
    RGBA(TitleBg,               0.14f, 0.28f, 0.31f, 0.80f),
    RGBA(TitleBgActive,         0.00f, 0.45f, 0.45f, 0.70f),
    RGBA(TitleBgCollapsed,      0.00f, 0.00f, 0.00f, 0.54f),
    RGBA(MenuBarBg,             0.00f, 0.00f, 0.00f, 0.20f),
    RGBA(ScrollbarBg,           0.22f, 0.29f, 0.30f, 0.71f),
    RGBA(ScrollbarGrab,         0.00f, 1.00f, 1.00f, 0.44f),
    RGBA(ScrollbarGrabHovered,  0.00f, 1.00f, 1.00f, 0.74f),
    RGBA(ScrollbarGrabActive,   0.00f, 1.00f, 1.00f, 1.00f),
    RGBA(CheckMark,             0.00f, 1.00f, 1.00f, 0.68f),
    RGBA(SliderGrab,            0.00f, 1.00f, 1.00f, 0.36f),
    RGBA(SliderGrabActive,      0.00f, 1.00f, 1.00f, 0.76f),
    RGBA(Button,                0.00f, 0.65f, 0.65f, 0.46f),
    RGBA(ButtonHovered,         0.01f, 1.00f, 1.00f, 0.43f),
    RGBA(ButtonActive,          0.00f, 1.00f, 1.00f, 0.62f),
    RGBA(Header,                0.00f, 1.00f, 1.00f, 0.33f),
    RGBA(HeaderHovered,         0.00f, 1.00f, 1.00f, 0.42f),
    RGBA(HeaderActive,          0.00f, 1.00f, 1.00f, 0.54f),
    RGBA(Separator,             0.00f, 0.10f, 0.10f, 0.80f),
    RGBA(SeparatorHovered,      0.00f, 0.10f, 0.10f, 0.90f),
    RGBA(SeparatorActive,       0.00f, 0.10f, 0.10f, 1.00f),
    RGBA(ResizeGrip,            0.00f, 1.00f, 1.00f, 0.54f),
    RGBA(ResizeGripHovered,     0.00f, 1.00f, 1.00f, 0.74f),
    RGBA(ResizeGripActive,      0.00f, 1.00f, 1.00f, 1.00f),
    RGBA(PlotLines,             0.00f, 1.00f, 1.00f, 1.00f),
    RGBA(PlotLinesHovered,      0.00f, 1.00f, 1.00f, 1.00f),
    RGBA(PlotHistogram,         0.00f, 1.00f, 1.00f, 1.00f),
    RGBA(PlotHistogramHovered,  0.00f, 1.00f, 1.00f, 1.00f),
    RGBA(TableHeaderBg,         0.00f, 1.00f, 1.00f, 0.40f),
    RGBA(TableBorderStrong,     0.00f, 1.00f, 1.00f, 0.80f),
    RGBA(TableBorderLight,      0.00f, 1.00f, 1.00f, 0.60f),
    RGBA(TableRowBg,            0.00f, 0.00f, 0.00f, 0.00f),
    RGBA(TableRowBgAlt,         0.00f, 1.00f, 1.00f, 0.07f),
    RGBA(TextSelectedBg,        0.00f, 1.00f, 1.00f, 0.22f),
};

static const struct style_color matrix_colors[] = {
    RGBA(Text,                  0.30f, 1.00f, 0.30f, 1.00f),
    RGBA(TextDisabled,          0.10f, 0.50f, 0.10f, 1.00f),
    RGBA(WindowBg,              0.00f, 0.05f, 0.00f, 0.85f),
    RGBA(ChildBg,               0.00f, 0.00f, 0.00f, 0.00f),
    RGBA(PopupBg,               0.00f, 0.10f, 0.00f, 0.92f),
    RGBA(Border,                0.20f, 0.80f, 0.20f, 0.50f),
    RGBA(BorderShadow,          0.00f, 0.00f, 0.00f, 0.00f),
    RGBA(FrameBg,               0.00f, 0.30f, 0.00f, 0.39f),
    RGBA(FrameBgHovered,        0.00f, 0.60f, 0.00f, 0.40f),
    RGBA(FrameBgActive,         0.00f, 0.80f, 0.00f, 0.69f),
    RGBA(TitleBg,               0.00f, 0.20f, 0.00f, 0.80f),
    RGBA(TitleBgActive,         0.00f, 0.40f, 0.00f, 0.90f),
    RGBA(TitleBgCollapsed,      0.00f, 0.30f, 0.00f, 0.20f),
    RGBA(MenuBarBg,             0.00f, 0.10f, 0.00f, 0.80f),
    RGBA(ScrollbarBg,           0.00f, 0.10f, 0.00f, 0.60f),
    RGBA(ScrollbarGrab,         0.00f, 0.80f, 0.00f, 0.30f),
    RGBA(ScrollbarGrabHovered,  0.20f, 1.00f, 0.20f, 0.40f),
    RGBA(ScrollbarGrabActive,   0.30f, 1.00f, 0.30f, 0.60f),
    RGBA(CheckMark,             0.30f, 1.00f, 0.30f, 0.90f),
    RGBA(SliderGrab,            0.20f, 1.00f, 0.20f, 0.40f),
    RGBA(SliderGrabActive,      0.30f, 1.00f, 0.30f, 0.70f),
    RGBA(Button,                0.00f, 0.40f, 0.00f, 0.62f),
    RGBA(ButtonHovered,         0.00f, 0.60f, 0.00f, 0.79f),
    RGBA(ButtonActive,          0.00f, 0.80f, 0.00f, 1.00f),
    RGBA(Header,                0.00f, 0.30f, 0.00f, 0.45f),
    RGBA(HeaderHovered,         0.00f, 0.50f, 0.00f, 1.00f),
    RGBA(HeaderActive,          0.30f, 1.00f, 0.30f, 0.80f),
    RGBA(Separator,             0.20f, 0.60f, 0.20f, 0.60f),
    RGBA(SeparatorHovered,      0.40f, 1.00f, 0.40f, 1.00f),
    RGBA(SeparatorActive,       0.50f, 1.00f, 0.50f, 1.00f),
    RGBA(ResizeGrip,            0.30f, 1.00f, 0.30f, 0.20f),
    RGBA(ResizeGripHovered,     0.30f, 1.00f, 0.30f, 0.70f),
    RGBA(ResizeGripActive,      0.30f, 1.00f, 0.30f, 0.90f),
    RGBA(TabHovered,            0.00f, 0.60f, 0.00f, 0.80f),
    RGBA(Tab,                   0.00f, 0.30f, 0.00f, 0.79f),
    RGBA(TabActive,             0.00f, 0.80f, 0.00f, 1.00f),
    RGBA(TabUnfocused,          0.00f, 0.10f, 0.00f, 0.83f),
    RGBA(TabUnfocusedActive,    0.00f, 0.10f, 0.00f, 0.83f),
    RGBA(PlotLines,             0.00f, 1.00f, 0.00f, 1.00f),
    RGBA(PlotLinesHovered,      0.50f, 1.00f, 0.50f, 1.00f),
    RGBA(PlotHistogram,         0.40f, 1.00f, 0.40f, 1.00f),
    RGBA(PlotHistogramHovered,  0.60f, 1.00f, 0.60f, 1.00f),
    RGBA(TableHeaderBg,         0.00f, 0.30f, 0.00f, 0.45f),
    RGBA(TableBorderStrong,     0.00f, 0.80f, 0.00f, 0.80f),
    RGBA(TableBorderLight,      0.10f, 0.30f, 0.10f, 1.00f),
    RGBA(TableRowBg,            0.00f, 0.00f, 0.00f, 0.00f),
    RGBA(TableRowBgAlt,         0.00f, 1.00f, 0.00f, 0.05f),
    RGBA(TextSelectedBg,        0.00f, 1.00f, 0.00f, 0.35f),
    RGBA(DragDropTarget,        1.00f, 1.00f, 0.00f, 0.90f),
    RGBA(NavWindowingHighlight, 0.30f, 1.00f, 0.30f, 0.70f),
    RGBA(NavWindowingDimBg,     0.00f, 0.20f, 0.00f, 0.20f),
    RGBA(ModalWindowDimBg,      0.00f, 0.20f, 0.00f, 0.35f),
};

// The palette has to stand above solarized_colors, which copies these values when it is
// initialised; objects in one source file are initialised in order.
static const ImVec4 bg_dark      = ImVec4(0.00f, 0.17f, 0.21f, 1.00f);
static const ImVec4 bg_light     = ImVec4(0.03f, 0.21f, 0.26f, 1.00f);
static const ImVec4 fg_base      = ImVec4(0.61f, 0.68f, 0.69f, 1.00f);
static const ImVec4 fg_dim       = ImVec4(0.40f, 0.47f, 0.48f, 1.00f);
static const ImVec4 accent_blue  = ImVec4(0.12f, 0.42f, 0.65f, 1.00f);
static const ImVec4 accent_cyan  = ImVec4(0.103f, 0.425f, 0.05f, 1.00f);
static const ImVec4 accent_red   = ImVec4(0.86f, 0.20f, 0.18f, 1.00f);
static const ImVec4 accent_green = ImVec4(0.44f, 0.50f, 0.00f, 1.00f);
// The three grab colours feed the scrollbar and slider entries. The first is bg_light at lower
// opacity; the hovered and active ones differ only in opacity.
static const ImVec4 grab         = ImVec4(0.03f, 0.21f, 0.26f, 0.74f);
static const ImVec4 grab_hovered = ImVec4(0.00f, 0.40f, 0.50f, 0.74f);
static const ImVec4 grab_active  = ImVec4(0.00f, 0.40f, 0.50f, 1.00f);

// Title bars when collapsed, the menu bar, unfocused tabs, plots, and table borders and rows are
// not listed, so they keep the colours of the style before.
static const struct style_color solarized_colors[] = {
    PAL(Text,                   fg_base),
    PAL(TextDisabled,           fg_dim),
    RGBA(WindowBg,              0.00f, 0.00f, 0.00f, 0.70f),
    RGBA(ChildBg,               0.00f, 0.00f, 0.00f, 0.00f),
    PAL(PopupBg,                bg_light),
    RGBA(Border,                0.20f, 0.28f, 0.30f, 0.60f),
    RGBA(BorderShadow,          0.00f, 0.00f, 0.00f, 0.00f),
    RGBA(FrameBg,               0.05f, 0.25f, 0.30f, 0.60f),
    PAL(FrameBgHovered,         bg_dark),
    PAL(FrameBgActive,          accent_cyan),
    PAL(TitleBg,                bg_light),
    PAL(TitleBgActive,          accent_blue),
    RGBA(ScrollbarBg,           0.20f, 0.20f, 0.30f, 0.71f),
    PAL(ScrollbarGrab,          grab),
    PAL(ScrollbarGrabHovered,   grab_hovered),
    PAL(ScrollbarGrabActive,    grab_active),
    PAL(CheckMark,              accent_blue),
    PAL(SliderGrab,             accent_blue),
    PAL(SliderGrabActive,       grab_active),
    RGBA(Button,                0.10f, 0.30f, 0.34f, 0.70f),
    PAL(ButtonHovered,          bg_dark),
    PAL(ButtonActive,           accent_cyan),
    RGBA(Header,                0.10f, 0.30f, 0.34f, 0.70f),
    PAL(HeaderHovered,          bg_dark),
    PAL(HeaderActive,           accent_cyan),
    RGBA(Separator,             0.20f, 0.28f, 0.30f, 0.60f),
    PAL(ResizeGrip,             bg_dark),
    PAL(ResizeGripHovered,      accent_blue),
    PAL(ResizeGripActive,       accent_red),
    PAL(TabHovered,             bg_dark),
    PAL(Tab,                    bg_light),
    PAL(TabActive,              accent_blue),
    PAL(TableHeaderBg,          accent_blue),
    PAL(TextSelectedBg,         accent_green),
};

#undef RGBA
#undef PAL

static void style_colors_apply(ImGuiStyle *style, const struct style_color *colors, size_t nr)
{
    // Entries are matched by their index and not by position, so a table may be incomplete and in
    // any order.
    for (size_t i = 0; i < nr; i++)
        style->Colors[colors[i].idx] = colors[i].color;
}

// The sizes of Maroon and Matrix: rounded windows, every other shape a
// little less.
static void style_sizes_rounded(ImGuiStyle *style)
{
    // Does not touch Alpha or GrabMinSize: after Teal or Solarized, GrabMinSize remains 20 under
    // Maroon and Matrix.
    style->WindowRounding    = 4.0f;
    style->ChildRounding     = 4.0f;
    style->FrameRounding     = 3.0f;
    style->PopupRounding     = 3.0f;
    style->ScrollbarRounding = 3.0f;
    style->GrabRounding      = 3.0f;
    style->TabRounding       = 3.0f;
}

// The sizes of Teal and Solarized: opaque, with large, barely rounded grabs.
static void style_sizes_grabby(ImGuiStyle *style)
{
    style->Alpha          = 1.0f;
    style->WindowRounding = 3.0f;
    style->ChildRounding  = 3.0f;
    style->FrameRounding  = 3.0f;
    style->GrabRounding   = 1.0f;
    // Popup, scrollbar and tab rounding are not set here, so they stay at what Maroon or Matrix
    // wrote.
    style->GrabMinSize    = 20.0f;
}

static void imgui_style_maroon(ImGuiStyle *style)
{
    style_sizes_rounded(style);
    style_colors_apply(style, maroon_colors, IM_ARRAYSIZE(maroon_colors));
}

static void imgui_style_duskfinch(ImGuiStyle *style)
{
    style_sizes_grabby(style);
    style_colors_apply(style, teal_colors, IM_ARRAYSIZE(teal_colors));
}

static void imgui_style_matrix(ImGuiStyle *style)
{
    style_sizes_rounded(style);
    style_colors_apply(style, matrix_colors, IM_ARRAYSIZE(matrix_colors));
}

static void imgui_style_solarized(ImGuiStyle *style)
{
    style_sizes_grabby(style);
    style_colors_apply(style, solarized_colors, IM_ARRAYSIZE(solarized_colors));
}

// Writes into the current context's style, so imgui_init must have created one. Takes effect for
// what is drawn afterwards and stores nothing in the settings.
void imgui_set_style(int style)
{
    ImGuiStyle *s = &ImGui::GetStyle();

    switch (style) {
        case IMGUI_STYLE_TEAL:
            imgui_style_duskfinch(s);
            break;
        case IMGUI_STYLE_MATRIX:
            imgui_style_matrix(s);
            break;
        case IMGUI_STYLE_SOLARIZED:
            imgui_style_solarized(s);
            break;
        // An unknown number falls back to Maroon, and style is corrected too, so that imstyle
        // names what is really shown.
        default:
            imgui_style_maroon(s);
            style = IMGUI_STYLE_MAROON;
            break;
    }

    imstyle = style;
}

int imgui_get_style(void)
{
    return imstyle;
}

int imgui_style_from_number(double num)
{
    // A number from a hand-edited file may be anything: converting a
    // negative, huge or non-finite double to an integer is undefined, so
    // only the range that can name a style is converted at all.
    if (!std::isfinite(num) || num < 0.0 || num >= (double)INT_MAX)
        return IMGUI_STYLE_MAROON;

    // The fraction is cut off, so 2.9 gives 2. The range test above has already made sure that the
    // value fits an int.
    int style = (int)num;
    // Treats Solarized as the highest style number; a new style numbered above it would be turned
    // into Maroon here until this test is changed.
    if (style > IMGUI_STYLE_SOLARIZED)
        return IMGUI_STYLE_MAROON;
    return style;
}

// -- [SECTION] Table widgets ------------------------------------------------

#define UI_ID_SIZE 128
#define UI_TABLE_MAX_COLUMNS 64     // ImGui's own limit

// On true the table is open and the caller must finish it with ImGui::EndTable; on false there is
// none to end. labels needs at least n entries.
bool ui_igTableHeader(const char *str_id, const char **labels, int n)
{
    // ImGui stops the program on a column count outside 1..64.
    if (n < 1 || n > UI_TABLE_MAX_COLUMNS)
        return false;
    if (!ImGui::BeginTable(str_id, n, ImGuiTableFlags_Borders, ImVec2(0, 0), 0.0f))
        return false;

    // The first column takes the width left over by the others, which fit their contents. Columns
    // have to be set up before the first row.
    ImGui::TableSetupColumn(labels[0], ImGuiTableColumnFlags_WidthStretch, 0.0f, 0);
    for (int i = 1; i < n; i++)
        ImGui::TableSetupColumn(labels[i], ImGuiTableColumnFlags_WidthFixed, 0.0f, 0);
    ImGui::TableHeadersRow();

    return true;
}

// Starts a table for rows made by ui_igVecRow with the same n: one heading column plus one for
// each component.
bool ui_igVecTableHeader(const char *str_id, int n)
{
    if (n < 0 || n > 4)
        return false;

    // str_id serves as table id and as first heading. With n = 3 the columns are str_id, X, Y, Z,
    // so 4 are passed on; n = 4 uses up the array.
    const char *labels[] = { str_id, "X", "Y", "Z", "W" };
    return ui_igTableHeader(str_id, labels, n + 1);
}

// Draws the whole table and ends it itself, so unlike after the header functions the caller must
// not call EndTable, whatever is returned.
bool ui_igMat4x4(const mat4x4 m, const char *str_id)
{
    if (!ImGui::BeginTable(str_id, 4, ImGuiTableFlags_Borders, ImVec2(0, 0), 0.0f))
        return false;

    static const char *labels[] = { "X", "Y", "Z", "W" };
    // The names are given to the columns, but no heading row is submitted, so they are not shown
    // as one.
    for (int i = 0; i < 4; i++)
        ImGui::TableSetupColumn(labels[i], ImGuiTableColumnFlags_WidthFixed, 0.0f, 0);

    for (int i = 0; i < 4; i++) {
        ImGui::TableNextRow(0, 0.0f);
        for (int j = 0; j < 4; j++) {
            ImGui::TableNextColumn();
            // The first index selects the row on screen and the second the column.
            ImGui::Text("%f", m[i][j]);
        }
    }

    ImGui::EndTable();
    return true;
}

// Adds a cell to the table the caller has open. Pass new_row for the first cell of each row, and
// false to continue in the next column.
void ui_igTableCell(bool new_row, const char *fmt, ...)
{
    if (new_row)
        ImGui::TableNextRow(0, 0.0f);
    ImGui::TableNextColumn();

    va_list ap;
    va_start(ap, fmt);
    ImGui::TextV(fmt, ap);
    va_end(ap);
}

void ui_igTableRow(const char *key, const char *fmt, ...)
{
    ImGui::TableNextRow(0, 0.0f);
    ImGui::TableNextColumn();
    // The key is shown as it is, so a percent sign in it does no harm; only the value goes through
    // the format.
    ImGui::TextUnformatted(key, NULL);
    ImGui::TableNextColumn();

    va_list ap;
    va_start(ap, fmt);
    ImGui::TextV(fmt, ap);
    va_end(ap);
}

void ui_igVecRow(const float *v, int n, const char *fmt, ...)
{
    // Checked before the row is started, so a refused vector leaves no empty row. The limit
    // matches ui_igVecTableHeader.
    if (n > 4)
        return;

    ImGui::TableNextRow(0, 0.0f);
    ImGui::TableNextColumn();

    va_list ap;
    va_start(ap, fmt);
    ImGui::TextV(fmt, ap);
    va_end(ap);

    for (int i = 0; i < n; i++) {
        ImGui::TableNextColumn();
        ImGui::Text("%f", (double)v[i]);
    }
}

static void ui_igTooltipV(const char *fmt, va_list ap)
{
    // Refers to the item submitted last, so a tooltip call has to follow its widget directly.
    if (!ImGui::IsItemHovered(ImGuiHoveredFlags_None))
        return;

    ImGui::BeginTooltip();
    // Wraps at 35 times the font size, so long texts become several lines: with a 13 pixel font
    // that is 455 pixels.
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 35.0f);
    ImGui::TextV(fmt, ap);
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
}

void ui_igTooltip(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ui_igTooltipV(fmt, ap);
    va_end(ap);
}

void ui_igHelpTooltip(const char *text)
{
    // Places the marker on the same line, 4 pixels after the previous item; the tooltip then
    // belongs to the marker and not to that item.
    ImGui::SameLine(0.0f, 4.0f);
    ImGui::TextDisabled("(?)");
    // Help texts are fixed strings: shown as they are, never as a format.
    ui_igTooltip("%s", text);
}

// Starts the two-column table that the control functions below add rows to. The arguments for fmt
// come after longest. On true the caller ends the table; on false only the title was drawn.
bool ui_igControlTableHeader(const char *fmt, const char *longest, ...)
{
    char title[UI_ID_SIZE];

    va_list ap;
    va_start(ap, longest);
    // A title longer than 127 characters is cut. It is also the table's id, so it should differ
    // between tables of one window.
    vsnprintf(title, sizeof(title), fmt, ap);
    va_end(ap);

    ImGui::Separator();
    ImGui::TextUnformatted(title);

    if (!ImGui::BeginTable(title, 2, ImGuiTableFlags_SizingFixedFit, ImVec2(0, 0), 0.0f))
        return false;

    // Measures the widest label the caller expects, without any part after "##", so the key column
    // fits all rows.
    float w = ImGui::CalcTextSize(longest, NULL, true, 0.0f).x;

    ImGui::PushID(title);
    // The extra 4 pixels are the gap ui_igLabel leaves: for the longest label its offset is w + 4
    // - w - 4 = 0.
    ImGui::TableSetupColumn("key", ImGuiTableColumnFlags_WidthFixed, w + 4.0f, 0);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch, 0.0f, 0);
    ImGui::PopID();

    return true;
}

// Starts a new row and fills its first column; the caller moves on to the value column.
void ui_igLabel(const char *label)
{
    ImGui::TableNextRow(0, 0.0f);
    ImGui::TableNextColumn();

    // Right-align the label 4 pixels before the column's edge; a label wider
    // than the column is pushed right by its overflow.
    float w = ImGui::CalcTextSize(label, NULL, true, 0.0f).x;
    float x = ImGui::GetCursorPosX();
    // With 104 pixels of column and a 60 pixel label the shift is 40, which leaves 4 at the right.
    // A 110 pixel label gives -10, and fabsf turns that into 10 to the right.
    ImGui::SetCursorPosX(x + fabsf(ImGui::GetColumnWidth(0) - w - 4.0f));
    ImGui::TextUnformatted(label, NULL);
}

// Start a labelled control row: label, value column, full width.
static void control_row_begin(const char *label, char *id)
{
    ui_igLabel(label);
    // The text after "##" counts for the id but is not drawn, as the label is already in the first
    // column. id must have room for UI_ID_SIZE bytes; the size is not known from the pointer.
    snprintf(id, UI_ID_SIZE, "##%s", label);
    ImGui::TableNextColumn();
    // Left pushed on return: each caller must pop it once its widget is submitted, or the width
    // would apply to later items.
    ImGui::PushItemWidth(-1.0f);
}

bool ui_igCheckbox(const char *label, bool *v)
{
    ImGui::TableNextRow(0, 0.0f);
    // The first column is passed over, because the checkbox draws its own label beside the box in
    // the value column.
    ImGui::TableNextColumn();
    ImGui::TableNextColumn();
    return ImGui::Checkbox(label, v);
}

bool ui_igSliderFloat(const char *label, float *v, float min, float max, const char *format,
                      ImGuiSliderFlags flags)
{
    char id[UI_ID_SIZE];
    control_row_begin(label, id);
    // True in frames where the user changed the value. The width is popped before returning,
    // whatever the result.
    bool ret = ImGui::SliderFloat(id, v, min, max, format, flags);
    ImGui::PopItemWidth();
    return ret;
}

bool ui_igSliderInt(const char *label, int *v, int min, int max, const char *format,
                    ImGuiSliderFlags flags)
{
    char id[UI_ID_SIZE];
    control_row_begin(label, id);
    bool ret = ImGui::SliderInt(id, v, min, max, format, flags);
    ImGui::PopItemWidth();
    return ret;
}

bool ui_igSliderFloat3(const char *label, float v[3], float min, float max, const char *format,
                       ImGuiSliderFlags flags)
{
    char id[UI_ID_SIZE];
    control_row_begin(label, id);
    bool ret = ImGui::SliderFloat3(id, v, min, max, format, flags);
    ImGui::PopItemWidth();
    return ret;
}

// On true the list is open: submit the items and then call ui_igEndCombo. On false do not call it,
// as the width has been popped here.
bool ui_igBeginCombo(const char *label, const char *preview, ImGuiComboFlags flags)
{
    char id[UI_ID_SIZE];
    control_row_begin(label, id);
    bool ret = ImGui::BeginCombo(id, preview, flags);
    // An open combo keeps the width for its items; ui_igEndCombo pops it.
    if (!ret)
        ImGui::PopItemWidth();
    return ret;
}

void ui_igEndCombo(void)
{
    ImGui::EndCombo();
    ImGui::PopItemWidth();
}

// Turn a colour component into a byte-ish value for the hex text; above 1.0
// shows as more than two digits, nothing is converted out of range.
static unsigned int color_hex(float c)
{
    // 1.0 gives 255, shown as ff; 0.5 gives 127.5, cut to 127 or 7f; 2.0 gives 510, shown as 1fe.
    double v = (double)c * 255.0;
    // Written as a negated comparison so that NaN ends up here too, along with zero and negative
    // values.
    if (!(v > 0.0))
        return 0;
    if (v >= (double)UINT_MAX)
        return UINT_MAX;
    return (unsigned int)v;
}

// Unlike the other controls this puts the editor in the first column and the values as text in the
// second, so the label is used only for the id and not shown.
bool ui_igColorEdit3(const char *label, float color[3], ImGuiColorEditFlags flags)
{
    char id[UI_ID_SIZE];
    snprintf(id, sizeof(id), "##%s", label);

    ImGui::TableNextRow(0, 0.0f);
    ImGui::TableNextColumn();
    bool ret = ImGui::ColorEdit3(id, color, flags);
    ImGui::TableNextColumn();
    // Comes after the editor, so the text already shows a change made in this frame.
    ImGui::Text("RGB: #%02x%02x%02x (%.02f,%.02f,%.02f)",
                color_hex(color[0]), color_hex(color[1]), color_hex(color[2]),
                (double)color[0], (double)color[1], (double)color[2]);
    return ret;
}

// -- [SECTION] Plots --------------------------------------------------------

void ui_igDebugPlotLines(const char *label, struct debug_plot *plot)
{
    float sum = 0.0f;
    for (int i = 0; i < DEBUG_PLOT_SAMPLES; i++)
        sum += plot->samples[i];
    // The mean of the whole buffer, taken anew on each call; the order of the samples does not
    // matter for it.
    float avg = sum / (float)DEBUG_PLOT_SAMPLES;

    char text[128];
    // plot->fmt has to consume exactly one double, the average. The result is drawn over the plot
    // and cut at 127 characters.
    snprintf(text, sizeof(text), plot->fmt, (double)avg);

    // head is passed as the starting offset into a ring: with head at 3 the line begins at sample
    // 3, wraps round and ends at sample 2. For a line from oldest to newest, head must be the
    // oldest sample.
    ImGui::PlotLines(label, plot->samples, DEBUG_PLOT_SAMPLES, (int)plot->head, text,
                     plot->scale_min, plot->scale_max, ImVec2(plot->size[0], plot->size[1]),
                     sizeof(float));
}
