// The "memory" debug panel: object classes and their live heap objects.
#include "core/object.h"
#include "core/ui-debug.h"

#include "ui_test_harness.h"

#include <gtest/gtest.h>

namespace {

struct probe {
    struct ref ref;
};
struct probe_init_options {};
void probe_drop(struct ref *) {}
DEFINE_REFCLASS_NOMAKE(probe);

struct embedded {
    struct ref ref;
};
struct embedded_init_options {};
void embedded_drop(struct ref *) {}
DEFINE_REFCLASS_NOMAKE(embedded);

// Draw the panel with its texts captured.
std::string memory_text(ui_harness &h)
{
    return h.capture([] {
        ui_log_begin();
        memory_debug();
        ui_log_end();
    });
}

} // namespace

TEST(ui_memory, hidden_panel_draws_nothing)
{
    ui_harness h;
    EXPECT_EQ(memory_text(h).find_first_not_of(" \n"), std::string::npos);
    EXPECT_FALSE(ui_window_active("###memory"));
}

TEST(ui_memory, classes_and_live_objects)
{
    ui_harness h;
    ui_debug_module(DEBUG_MEMORY)->display = true;
    h.frames(2, memory_debug);
    EXPECT_TRUE(ui_window_active("memory###memory"));

    // No heap object yet: a header and no rows.
    std::string text = memory_text(h);
    EXPECT_NE(text.find("refclass"), std::string::npos);
    EXPECT_NE(text.find("objects"), std::string::npos);
    EXPECT_NE(text.find("total: 0"), std::string::npos) << text;
    EXPECT_EQ(text.find("struct probe"), std::string::npos);

    probe *a = ref_new(probe);
    probe *b = ref_new(probe);
    embedded e;
    ASSERT_FALSE(cerr_failed(ref_embed_make(embedded, &e)));
    ref_put(a);

    text = memory_text(h);
    size_t row = text.find("struct probe");
    ASSERT_NE(row, std::string::npos) << text;
    EXPECT_NE(text.find("1", row), std::string::npos);
    EXPECT_EQ(text.find("struct embedded"), std::string::npos);    // never counted
    EXPECT_NE(text.find("total: 1"), std::string::npos) << text;

    // A class whose objects are all gone stays listed, with 0.
    ref_put(b);
    text = memory_text(h);
    row = text.find("struct probe");
    ASSERT_NE(row, std::string::npos);
    EXPECT_NE(text.find("0", row + strlen("struct probe")), std::string::npos);
    EXPECT_NE(text.find("total: 1"), std::string::npos);

    // Collapsed: the window stays, its table goes.
    ImGui::SetWindowCollapsed("###memory", true);
    h.frame(memory_debug);
    text = memory_text(h);
    EXPECT_EQ(text.find("refclass"), std::string::npos);
    EXPECT_TRUE(ui_debug_module(DEBUG_MEMORY)->display);
}
