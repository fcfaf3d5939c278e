// The debug UI on a real window and renderer: ImGui's GLFW and OpenGL 3
// backends draw over a frame's screen pass, and the pixels are read back.
// Runs under tools/with-display.sh (Xvfb with Mesa's llvmpipe).
#include "core/render-gl.h"
#include "core/ui-debug.h"
#include "core/ui-imgui-gl.h"
#include "core/ui-imgui.h"
#include "core/vorn.h"

#include "gl_test_window.h"
#include "ui_test_harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class ui_gl : public ::testing::Test {
protected:
    static constexpr int W = 320;
    static constexpr int H = 240;

    GLFWwindow          *win = NULL;
    struct vorn_context *ctx = NULL;    // only its renderer is used
    renderer_t          *rt = NULL;

    void SetUp() override
    {
        ASSERT_TRUE(glfwInit()) << "no display: run the tests through tools/with-display.sh";
        win = gl_test_window(W, H, "debug ui test");
        ASSERT_NE(win, nullptr) << "no OpenGL 4.5 core context";

        ctx = (struct vorn_context *)calloc(1, sizeof(*ctx));
        ctx->cfg.flags = VORN_CFG_GRAPHICS;
        rt = vorn_get_renderer(ctx);
        renderer_init(rt, .window = win, .present = swap);
        renderer_viewport(rt, 0, 0, W, H);
        imgui_init(ctx, win, W, H);
        imgui_set_style(IMGUI_STYLE_MAROON);
    }

    void TearDown() override
    {
        if (!win)
            return;
        imgui_done();
        renderer_done(rt);
        free(ctx);
        EXPECT_TRUE(gl_errors.empty()) << gl_errors.front();
        // GLFW stays initialised: terminating it unloads the GL driver, whose
        // own allocations would then show up as leaks.
        glfwDestroyWindow(win);
    }

    // One engine frame with the debug UI drawn last into the screen pass;
    // returns the screen's pixels as they are before presentation.
    std::vector<unsigned char> frame(const std::function<void()> &panels, bool screen_pass = true)
    {
        renderer_frame_begin(rt);
        imgui_render_begin(W, H);
        panels();
        if (screen_pass)
            renderer_swapchain_begin(rt);
        else
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
        // The engine's own drawing of the frame: one flat colour.
        glClearColor(0.0f, 0.25f, 0.5f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        imgui_render();

        std::vector<unsigned char> px(W * H * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, px.data());

        renderer_swapchain_end(rt);
        renderer_frame_end(rt);
        return px;
    }
};

size_t differing(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b)
{
    size_t n = 0;
    for (size_t i = 0; i < a.size(); i += 4)
        n += a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2];
    return n;
}

} // namespace

TEST_F(ui_gl, debug_ui_draws_over_the_frame)
{
    auto nothing = [] {};
    std::vector<unsigned char> empty;
    for (int i = 0; i < 3; i++)
        empty = frame(nothing);

    // The renderer's panel at the top left, over the same frame.
    ui_debug_module(DEBUG_RENDERER)->display = true;
    auto panel = [this] {
        const ImVec2 corner(0, 0);
        renderer_debug(rt, &corner);
    };
    std::vector<unsigned char> shown;
    for (int i = 0; i < 3; i++)
        shown = frame(panel);
    EXPECT_TRUE(ui_window_active("renderer"));

    size_t changed = differing(empty, shown);
    EXPECT_GT(changed, 2000u);

    // Only where the window is: the bottom right corner stays as it was.
    // (Rows are read bottom-up from the screen.)
    size_t corner = (size_t)(0 * W + (W - 1)) * 4;
    EXPECT_EQ(empty[corner], shown[corner]);
    EXPECT_EQ(empty[corner + 1], shown[corner + 1]);

    // The top left is the window's title bar in Maroon's red, over the blue.
    size_t top_left = (size_t)((H - 5) * W + 5) * 4;
    EXPECT_LT(empty[top_left], 10);
    EXPECT_GT(empty[top_left + 2], 100);
    EXPECT_GT(shown[top_left], 80);
    EXPECT_GT(shown[top_left], shown[top_left + 1]);
    EXPECT_GT(shown[top_left], shown[top_left + 2]);

    // Hidden again: the frame is as before.
    ui_debug_module(DEBUG_RENDERER)->display = false;
    std::vector<unsigned char> hidden;
    for (int i = 0; i < 2; i++)
        hidden = frame(panel);
    EXPECT_EQ(differing(empty, hidden), 0u);

    // Shown, but the frame has no screen pass open: nothing is drawn.
    ui_debug_module(DEBUG_RENDERER)->display = true;
    std::vector<unsigned char> no_pass;
    for (int i = 0; i < 2; i++)
        no_pass = frame(panel, false);
    EXPECT_TRUE(ui_window_active("renderer"));
    EXPECT_EQ(differing(empty, no_pass), 0u);
}

// The renderer's panel needs no GL: it reads and edits the renderer record.
TEST(ui_imgui_gl, renderer_panel_shows_counters_and_edits_the_cap)
{
    ui_harness h;
    renderer_t rt = {};
    struct renderer *r = gl_renderer(&rt);
    r->frame_idx        = 2;
    r->nr_draws         = 17;
    r->frames_in_flight = 1;
    r->gpu_time         = 0.25;
    r->fps_cap          = 60;

    auto panel = [&] {
        const ImVec2 corner(0, 0);
        renderer_debug(&rt, &corner);
    };
    auto logged = [&] {
        ui_log_begin();
        panel();
    };

    // Hidden: nothing.
    ui_debug_module(DEBUG_RENDERER)->display = false;
    EXPECT_EQ(h.capture(logged).find_first_not_of(" \n"), std::string::npos);

    ui_debug_module(DEBUG_RENDERER)->display = true;
    h.frames(2, panel);
    std::string text = h.capture(logged);
    for (const char *line : { "frame: 2", "draws: 17", "cmdbufs: 1", "cmdbuf time: 0.250000",
                              "FPS cap", "60" })
        EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;

    // The slider edits the cap in place: a click at either end of it.
    ImGuiWindow *w = ui_window("renderer");
    float fh = ImGui::GetFrameHeight();
    float y = w->DC.CursorMaxPos.y - fh / 2;
    h.click(panel, ImVec2(w->DC.CursorStartPos.x + 1, y));
    EXPECT_EQ(r->fps_cap, 0);
    h.click(panel, ImVec2(w->DC.CursorStartPos.x + w->ItemWidthDefault - 1, y));
    EXPECT_EQ(r->fps_cap, 320);
}

// Buffer and texture rows of real GL objects, in their two tables.
TEST_F(ui_gl, buffer_and_texture_rows)
{
    vertex_array_t va;
    buffer_t vb, ib;
    texture_t flat, layered, ms;
    float pos[9] = {};
    unsigned short idx[3] = { 0, 1, 2 };
    ASSERT_FALSE(cerr_failed(vertex_array_init(&va, rt)));
    ASSERT_FALSE(cerr_failed(buffer_init(&vb, .renderer = rt, .type = BUF_ARRAY,
                                         .comp_type = DT_FLOAT, .comp_count = 3, .loc = 2,
                                         .stride = 12, .data = pos, .size = sizeof(pos))));
    ASSERT_FALSE(cerr_failed(buffer_init(&ib, .renderer = rt, .type = BUF_ELEMENT_ARRAY,
                                         .comp_type = DT_USHORT, .data = idx, .size = sizeof(idx))));
    vertex_array_unbind(&va);
    ASSERT_FALSE(cerr_failed(texture_init(&flat, .renderer = rt, .wrap = TEX_WRAP_REPEAT,
                                          .min_filter = TEX_FLT_LINEAR,
                                          .mag_filter = TEX_FLT_NEAREST)));
    ASSERT_FALSE(cerr_failed(texture_load(&flat, TEX_FMT_RGBA8, 512, 256, NULL)));
    ASSERT_FALSE(cerr_failed(texture_init(&layered, .renderer = rt, .type = TEX_2DARR,
                                          .format = TEX_FMT_RGBA8, .layers = 6)));
    ASSERT_FALSE(cerr_failed(texture_load(&layered, TEX_FMT_RGBA8, 512, 256, NULL)));
    ASSERT_FALSE(cerr_failed(texture_init(&ms, .renderer = rt, .multisampled = true,
                                          .render_target = true)));
    ASSERT_FALSE(cerr_failed(texture_load(&ms, TEX_FMT_RGBA8, 16, 16, NULL)));

    std::string text;
    auto panel = [&] {
        ImGui::GetIO().SetClipboardTextFn = [](void *, const char *t) {
            *(std::string *)ImGui::GetIO().ClipboardUserData += t;
        };
        ImGui::GetIO().ClipboardUserData = &text;
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(W, H));
        ImGui::Begin("model");
        ImGui::LogToClipboard(0);
        if (ImGui::BeginTabBar("tabs")) {
            if (ImGui::BeginTabItem("buffers")) {
                if (buffer_debug_header()) {
                    buffer_debug(&ib, "index");
                    buffer_debug(&vb, "position");
                    ImGui::EndTable();
                }
                ImGui::EndTabItem();
            }
            ImGui::EndTabBar();
        }
        // Both tables carry the id "buffers"; each lives in its own scope.
        ImGui::PushID("textures");
        if (texture_debug_header()) {
            texture_debug(&flat, "albedo");
            texture_debug(&layered, "shadow");
            texture_debug(&ms, "target");
            ImGui::EndTable();
        }
        ImGui::PopID();
        ImGui::End();
    };
    for (int i = 0; i < 2; i++) {
        text.clear();
        frame(panel);
    }

    for (const char *cell : { "attribute", "binding", "usage", "offset", "comp",
                              "index", "-1", "element array", "static", "6",
                              "position", "array", "36", "float (4) x 3",
                              "name", "format", "wrap", "min", "mag", "ms",
                              "albedo", "2D", "512 x 256", "repeat", "linear", "nearest",
                              "shadow", "2D array", "512 x 256 x 6", "target", "16 x 16" })
        EXPECT_NE(text.find(cell), std::string::npos) << cell << " in " << text;
    EXPECT_EQ(text.find("512 x 256 x 1"), std::string::npos);
    // The index buffer: "index", binding -1, its type next to its size.
    EXPECT_LT(text.find("index"), text.find("-1"));

    texture_deinit(&ms);
    texture_deinit(&layered);
    texture_deinit(&flat);
    buffer_deinit(&ib);
    buffer_deinit(&vb);
    vertex_array_done(&va);
}
