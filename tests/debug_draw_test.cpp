// Debug drawing: what each shape puts on the debug UI's background draw list
// (an ImGui context without a window, counted in lines of one width), the
// colour packing, who frees a text, what happens without a camera or a
// debug-UI frame, and, on a real window (tools/with-display.sh), a line, a
// box and a grid drawn over the frame and read back.
#include "core/camera.h"
#include "core/debug_draw.h"
#include "core/memory.h"
#include "core/messagebus.h"
#include "core/render-gl.h"
#include "core/ui-imgui.h"
#include "core/vorn.h"

#include "gl_test_window.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

// What one frame left on the background draw list.
struct drawn {
    int     vertices = 0;
    ImVec2  min = ImVec2(FLT_MAX, FLT_MAX);
    ImVec2  max = ImVec2(-FLT_MAX, -FLT_MAX);

    float width() const { return max.x - min.x; }
};

struct message shape(debug_draw_shape kind, std::vector<float> p0, std::vector<float> p1 = { 0, 0, 0 },
                     float thickness = 1.0f)
{
    struct message m = {};
    m.type = MT_DEBUG_DRAW;
    m.debug.shape = kind;
    for (int k = 0; k < 3; k++) {
        m.debug.p0[k] = p0[k];
        m.debug.p1[k] = p1[k];
    }
    m.debug.color[0] = 1.0f;
    m.debug.color[3] = 1.0f;
    m.debug.thickness = thickness;
    return m;
}

struct message text_at(std::vector<float> p0, const char *text)
{
    struct message m = shape(DEBUG_DRAW_TEXT, p0);
    EXPECT_FALSE(cerr_failed(mem_asprintf(&m.debug.text, "%s", text).err));
    return m;
}

// A camera at the origin looking down -Z with a 90 degree field of view.
void perspective(struct camera *cam, float width, float height)
{
    mat4x4_identity(cam->view.main.view_mx);
    mat4x4_perspective(cam->view.main.proj_mx, (float)M_PI / 2, width / height, 0.1f, 100.0f);
}

// A camera whose world (x, -y) lands on pixel (x, y) at any depth.
void pixel_ortho(struct camera *cam, float width, float height)
{
    mat4x4_identity(cam->view.main.view_mx);
    mat4x4_ortho(cam->view.main.proj_mx, 0, width, -height, 0, 0.1f, 100.0f);
}

// -- the draw list, without a window --------------------------------------------

class debug_draw_list : public ::testing::Test {
protected:
    static constexpr int    W = 1280;
    static constexpr int    H = 720;
    struct vorn_context     *ctx = NULL;
    struct camera           cam = {};
    int                     line = 0;       // vertices of one line of width 1

    void SetUp() override
    {
        ctx = (struct vorn_context *)calloc(1, sizeof(*ctx));
        ASSERT_FALSE(cerr_failed(messagebus_init(ctx)));
        imgui_init(ctx, NULL, W, H);
        perspective(&cam, W, H);

        struct message m = shape(DEBUG_DRAW_LINE, { -1, 0, -5 }, { 1, 0, -5 });
        line = draw(m).vertices;
        ASSERT_GT(line, 0);
    }

    void TearDown() override
    {
        imgui_done();
        messagebus_done(ctx);
        free(ctx);
    }

    // Run `send` inside one debug-UI frame and measure the background list.
    drawn frame(const std::function<void()> &send)
    {
        imgui_render_begin(W, H);
        send();
        drawn d;
        ImDrawList *dl = ImGui::GetBackgroundDrawList();
        d.vertices = dl->VtxBuffer.Size;
        for (const ImDrawVert &v : dl->VtxBuffer) {
            d.min = ImVec2(fminf(d.min.x, v.pos.x), fminf(d.min.y, v.pos.y));
            d.max = ImVec2(fmaxf(d.max.x, v.pos.x), fmaxf(d.max.y, v.pos.y));
        }
        imgui_render();
        return d;
    }

    // One message straight into the handler, through this fixture's camera.
    drawn draw(struct message &m, struct camera *through = NULL)
    {
        return frame([&] { EXPECT_EQ(debug_draw(ctx, &m, through ? through : &cam), 0); });
    }
};

TEST_F(debug_draw_list, shapes_in_lines)
{
    struct message grid = shape(DEBUG_DRAW_GRID, { 0, 0, 0 });
    grid.debug.cell = 10;
    struct message no_grid = grid;
    no_grid.debug.cell = 0;
    struct message unknown = shape((debug_draw_shape)6, { 0, 0, -5 }, { 1, 1, -5 });

    struct {
        const char      *what;
        struct message  m;
        int             lines;
    } rows[] = {
        { "line in front", shape(DEBUG_DRAW_LINE, { -1, 1, -5 }, { 2, 0, -9 }), 1 },
        { "line with one end behind", shape(DEBUG_DRAW_LINE, { 0, 0, -50 }, { 0, 0, 5 }), 0 },
        { "line ending on the camera's plane", shape(DEBUG_DRAW_LINE, { 0, 0, -5 }, { 1, 1, 0 }), 0 },
        { "box in front", shape(DEBUG_DRAW_AABB, { -1, -1, -6 }, { 1, 1, -4 }), 12 },
        // Only the face at minimum z lies in front: its four edges.
        { "box across the camera's plane", shape(DEBUG_DRAW_AABB, { -1, -1, -5 }, { 1, 1, 5 }), 4 },
        { "box behind", shape(DEBUG_DRAW_AABB, { -1, -1, 2 }, { 1, 1, 4 }), 0 },
        // 128 columns (x = 0 to 1270) and 72 rows (y = 0 to 710).
        { "grid of 10 pixels", grid, 128 + 72 },
        { "grid of 0 pixels", no_grid, 0 },
        { "unknown shape", unknown, 0 },
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(draw(row.m).vertices, row.lines * line);
    }
}

TEST_F(debug_draw_list, colours_are_clamped_and_truncated)
{
    struct {
        vec4        color;
        uint32_t    packed;
    } rows[] = {
        { { 1.0f, 0.5f, 0.0f, 1.0f }, 0xFF007FFFu },
        { { 0.0f, 0.0f, 0.0f, 0.0f }, 0x00000000u },
        { { 2.0f, -1.0f, NAN, 0.5f }, 0x7F0000FFu },
        { { INFINITY, -INFINITY, 0.999f, 1.0f }, 0xFFFE00FFu },
    };
    for (auto &row : rows)
        EXPECT_EQ(debug_draw_color(row.color), row.packed)
            << row.color[0] << " " << row.color[1] << " " << row.color[2] << " " << row.color[3];

    // The packed value is the one on the list.
    struct message m = shape(DEBUG_DRAW_LINE, { -1, 0, -5 }, { 1, 0, -5 });
    m.debug.color[1] = 0.5f;
    uint32_t col = 0;
    frame([&] {
        debug_draw(ctx, &m, &cam);
        col = ImGui::GetBackgroundDrawList()->VtxBuffer[0].col;
    });
    EXPECT_EQ(col & 0x00FFFFFFu, 0x007FFFu);
}

TEST_F(debug_draw_list, circles_and_discs)
{
    struct message near_circle = shape(DEBUG_DRAW_CIRCLE, { 0, 0, -5 }, { 0, 0, 0 }, 0.0f);
    near_circle.debug.radius = 1.0f;
    struct message far_circle = near_circle;
    far_circle.debug.p0[2] = -10;

    // Thickness 0 still draws; the circle halves with twice the distance.
    drawn n = draw(near_circle), f = draw(far_circle);
    ASSERT_GT(n.vertices, 0);
    EXPECT_NEAR(n.width() / f.width(), 2.0f, 0.05f);

    struct message near_disc = shape(DEBUG_DRAW_DISC, { 0, 0, -5 });
    near_disc.debug.radius = 10.0f;
    struct message far_disc = near_disc;
    far_disc.debug.p0[2] = -10;
    EXPECT_NEAR(draw(near_disc).width(), draw(far_disc).width(), 1.0f);
    EXPECT_NEAR(draw(near_disc).width(), 20.0f, 2.0f);

    struct message behind = near_disc;
    behind.debug.p0[2] = 5;
    EXPECT_EQ(draw(behind).vertices, 0);

    // Under an orthographic view every point has a w of 1: a circle on or
    // behind the camera has no distance to be sized by and is left out.
    struct camera ortho = {};
    pixel_ortho(&ortho, W, H);
    for (float z : { 0.0f, 3.0f, -5.0f }) {
        struct message m = near_circle;
        m.debug.radius = 1000.0f;
        m.debug.p0[2] = z;
        drawn d = draw(m, &ortho);
        EXPECT_EQ(d.vertices > 0, z < 0) << z;
    }
}

TEST_F(debug_draw_list, texts_are_freed_once_wherever_they_go)
{
    // In front: drawn, and freed by the handler.
    struct message m = text_at({ 0, 0, -5 }, "crate");
    EXPECT_GT(draw(m).vertices, 0);
    EXPECT_EQ(m.debug.text, nullptr);

    // Behind the camera, without a camera, without a frame, without ImGui:
    // never drawn, always freed (the leak checker sees the rest).
    m = text_at({ 0, 0, 5 }, "behind");
    EXPECT_EQ(draw(m).vertices, 0);
    EXPECT_EQ(m.debug.text, nullptr);

    m = text_at({ 0, 0, -5 }, "no camera");
    EXPECT_EQ(frame([&] { EXPECT_EQ(debug_draw(ctx, &m, NULL), 0); }).vertices, 0);
    EXPECT_EQ(m.debug.text, nullptr);

    m = text_at({ 0, 0, -5 }, "between frames");
    EXPECT_EQ(debug_draw(ctx, &m, &cam), 0);
    EXPECT_EQ(m.debug.text, nullptr);

    // A NULL text is skipped.
    m = shape(DEBUG_DRAW_TEXT, { 0, 0, -5 });
    EXPECT_EQ(draw(m).vertices, 0);

    // Two cameras receive it: drawn by the first, freed once.
    struct camera second = {};
    perspective(&second, W, H);
    ASSERT_FALSE(cerr_failed(debug_draw_install(ctx, &cam)));
    ASSERT_FALSE(cerr_failed(debug_draw_install(ctx, &second)));
    struct message one = text_at({ 0, 0, -5 }, "crate");
    int once = draw(one).vertices;
    m = text_at({ 0, 0, -5 }, "crate");
    int sent = frame([&] { EXPECT_EQ(message_send(ctx, &m), 0); }).vertices;
    EXPECT_EQ(sent, once);
    EXPECT_EQ(m.debug.text, nullptr);

    imgui_done();
    m = text_at({ 0, 0, -5 }, "no debug UI");
    EXPECT_EQ(message_send(ctx, &m), 0);
    EXPECT_EQ(m.debug.text, nullptr);
    imgui_init(ctx, NULL, W, H);
}

// -- read back from a real window ---------------------------------------------------

class debug_draw_gl : public ::testing::Test {
protected:
    static constexpr int    W = 320;
    static constexpr int    H = 240;
    GLFWwindow              *win = NULL;
    struct vorn_context     *ctx = NULL;
    renderer_t              *rt = NULL;
    struct camera           cam = {};

    void SetUp() override
    {
        ASSERT_TRUE(glfwInit()) << "no display: run the tests through tools/with-display.sh";
        win = gl_test_window(W, H, "debug draw test");
        ASSERT_NE(win, nullptr) << "no OpenGL 4.5 core context";

        ctx = (struct vorn_context *)calloc(1, sizeof(*ctx));
        ctx->cfg.flags = VORN_CFG_GRAPHICS;
        ASSERT_FALSE(cerr_failed(messagebus_init(ctx)));
        rt = vorn_get_renderer(ctx);
        renderer_init(rt, .window = win, .present = swap);
        renderer_viewport(rt, 0, 0, W, H);
        imgui_init(ctx, win, W, H);

        pixel_ortho(&cam, W, H);
        ASSERT_FALSE(cerr_failed(debug_draw_install(ctx, &cam)));
    }

    void TearDown() override
    {
        if (!win)
            return;
        imgui_done();
        renderer_done(rt);
        messagebus_done(ctx);
        free(ctx);
        EXPECT_TRUE(gl_errors.empty()) << gl_errors.front();
        glfwDestroyWindow(win);
    }

    // One frame with the messages sent inside the debug UI's frame, over a
    // dark grey screen; the pixels as drawn, row 0 at the top.
    std::vector<unsigned char> frame(std::vector<struct message> msgs)
    {
        std::vector<unsigned char> px(W * H * 4), out(W * H * 4);
        // A few frames: the backend settles its state on the first ones.
        for (int i = 0; i < 2; i++) {
            renderer_frame_begin(rt);
            imgui_render_begin(W, H);
            for (auto m : msgs)
                message_send(ctx, &m);
            renderer_swapchain_begin(rt);
            glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            imgui_render();
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
            renderer_swapchain_end(rt);
            renderer_frame_end(rt);
        }
        for (int y = 0; y < H; y++)
            memcpy(&out[(size_t)y * W * 4], &px[(size_t)(H - 1 - y) * W * 4], W * 4);
        return out;
    }

    static const unsigned char *at(const std::vector<unsigned char> &px, int x, int y)
    {
        return &px[((size_t)y * W + x) * 4];
    }

    // Mostly channel c (0 red, 1 green, 2 blue), the others dark.
    static bool is(const std::vector<unsigned char> &px, int x, int y, int c)
    {
        const unsigned char *p = at(px, x, y);
        for (int k = 0; k < 3; k++)
            if (k == c ? p[k] < 150 : p[k] > 60)
                return false;
        return true;
    }

    static bool background(const std::vector<unsigned char> &px, int x, int y)
    {
        const unsigned char *p = at(px, x, y);
        return p[0] < 40 && p[1] < 40 && p[2] < 40;
    }
};

TEST_F(debug_draw_gl, line_box_and_grid_over_the_frame)
{
    // Pixel (x, y) is world (x, -y) through this camera.
    struct message line = shape(DEBUG_DRAW_LINE, { 20, -120, -5 }, { 300, -120, -5 }, 3.0f);
    std::vector<unsigned char> px = frame({ line });
    EXPECT_TRUE(is(px, 160, 120, 0));
    EXPECT_TRUE(is(px, 25, 120, 0));
    EXPECT_TRUE(background(px, 160, 110));
    EXPECT_TRUE(background(px, 10, 120));
    EXPECT_TRUE(background(px, 310, 120));

    struct message box = shape(DEBUG_DRAW_AABB, { 40, -200, -6 }, { 120, -140, -4 }, 3.0f);
    box.debug.color[0] = 0.0f;
    box.debug.color[1] = 1.0f;
    px = frame({ box });
    EXPECT_TRUE(is(px, 80, 140, 1));     // top edge
    EXPECT_TRUE(is(px, 80, 200, 1));     // bottom edge
    EXPECT_TRUE(is(px, 40, 170, 1));     // left edge
    EXPECT_TRUE(is(px, 120, 170, 1));    // right edge
    EXPECT_TRUE(background(px, 80, 170));
    EXPECT_TRUE(background(px, 160, 120));

    struct message grid = shape(DEBUG_DRAW_GRID, { 0, 0, 0 });
    grid.debug.cell = 40;
    grid.debug.color[0] = 0.0f;
    grid.debug.color[2] = 1.0f;
    px = frame({ grid });
    for (int x = 0; x < W; x += 40) {
        EXPECT_TRUE(is(px, x, 20, 2)) << x;
        EXPECT_TRUE(background(px, x + 20, 20)) << x;
    }
    for (int y = 0; y < H; y += 40) {
        EXPECT_TRUE(is(px, 20, y, 2)) << y;
        EXPECT_TRUE(background(px, 20, y + 20)) << y;
    }

    // Nothing sent: the frame is the background alone.
    px = frame({});
    EXPECT_TRUE(background(px, 160, 120));
    EXPECT_TRUE(background(px, 80, 140));
}

} // namespace
