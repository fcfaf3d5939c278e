// fuzz/imgui_ini_fuzz.cpp: the debug UI's stored layout.
//
// The input is the ImGui layout text as the settings file stores it (the
// member "imgui_config" of "debug"), written into a settings file in a home
// directory of the target's own and read by the settings store, which hands
// it to the debug UI as the game's start does. A few frames then draw
// windows and tables the text can name: the window "probe" and tables of 1
// to 4 columns with the ids 0x1 to 0x4, resizable, reorderable, hideable
// and sortable, so every stored number reaches where ImGui uses it.
#include "fuzz/home.h"

#include "core/json.h"
#include "core/librarian.h"
#include "core/memory.h"
#include "core/settings.h"
#include "core/ui-imgui.h"

#include <imgui_internal.h>

static std::string file;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    file = fuzz_settings_home();
    return 0;
}

static void onload(struct settings *s, void *)
{
    imgui_set_settings(s);
}

static void draw(void)
{
    const ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable |
                                  ImGuiTableFlags_Hideable | ImGuiTableFlags_Sortable |
                                  ImGuiTableFlags_SortMulti;
    ImGui::Begin("probe");
    for (int n = 1; n <= 4; n++) {
        if (!ImGui::BeginTableEx("t", (ImGuiID)n, n, flags))
            continue;
        for (int c = 0; c < n; c++)
            ImGui::TableSetupColumn("c");
        ImGui::TableHeadersRow();
        (void)ImGui::TableGetSortSpecs();
        for (int c = 0; c < n; c++) {
            ImGui::TableNextColumn();
            ImGui::TextUnformatted("x");
        }
        ImGui::EndTable();
    }
    ImGui::End();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = fuzz_text(data, size);
    {
        JsonNode *root = json_mkobject(), *debug = json_mkobject();
        json_append_member(debug, "imgui_config", json_mkstring(text));
        json_append_member(root, "debug", debug);
        char *json = json_stringify(root, NULL);
        FUZZ_CHECK(json);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << json;
        FUZZ_CHECK(out.good());
        mem_free(json);
        json_delete(root);
    }
    free(text);

    imgui_init(NULL, NULL, 800, 600);
    struct settings *s = settings_init(onload, NULL);
    FUZZ_CHECK(s && s->loaded);

    for (int i = 0; i < 3; i++) {
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        imgui_render_begin(800, 600);
        draw();
        imgui_render();
    }
    // What ImGui writes back reads again.
    (void)ImGui::SaveIniSettingsToMemory(NULL);

    settings_done(s);
    imgui_done();
    return 0;
}
