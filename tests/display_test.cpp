#include <gtest/gtest.h>

#include "core/display-glfw.h"
#include "core/json.h"
#include "core/messagebus.h"
#include "core/scene.h"
#include "core/vorn.h"
#include "tests/input_send.h"

#include <GLFW/glfw3.h>

#include <array>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

// The engine with a real window (under Xvfb when there is no display).

static std::vector<struct message_input> inputs;
static int frames;

static int record_input(struct vorn_context *, struct message *m, void *)
{
    inputs.push_back(m->input);
    return 0;
}

static void count_frame(struct vorn_context *, void *)
{
    frames++;
}

class display_test : public ::testing::Test {
protected:
    struct vorn_context *ctx = nullptr;
    std::vector<std::string> args;
    std::vector<char *> argv;

    void start(std::vector<std::string> extra = {}, unsigned int flags = 0)
    {
        args = { "display_test" };
        args.insert(args.end(), extra.begin(), extra.end());
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        struct vorn_config cfg = {};
        cfg.flags = VORN_CFG_GRAPHICS | VORN_CFG_INPUT | VORN_CFG_LOG_QUIET | flags;
        cfg.title = "display test";
        cfg.width = 320;
        cfg.height = 200;
        cfg.frame_cb = count_frame;
        auto res = vorn_init(&cfg, (int)args.size(), argv.data(), nullptr);
        ASSERT_FALSE(cerr_failed(res.err));
        ctx = res.val;
        inputs.clear();
        frames = 0;
        subscribe(ctx, MT_INPUT, record_input, nullptr);
    }

    void TearDown() override
    {
        if (ctx)
            vorn_done(ctx, 0);
    }
};

TEST_F(display_test, window_sizes)
{
    start();
    int w = 0, h = 0;
    display_get_sizes(&w, &h);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 200);
    EXPECT_GT(display_get_scale(), 0.0f);
    // Graphics bring the shared shader context with them.
    EXPECT_NE(vorn_get_shaders(ctx), nullptr);
    // The resize reaches the input subscribers as a message without source.
    ASSERT_FALSE(inputs.empty());
    EXPECT_EQ(inputs.back().resize, 1);
    EXPECT_EQ(inputs.back().x, 320u);
    EXPECT_EQ(inputs.back().y, 200u);
    EXPECT_FALSE(display_supports_edr());
    display_inject_edr(1);
    EXPECT_TRUE(display_supports_edr());
    display_inject_edr(-1);
}

static void parent_handler(int) {}

// The window takes SIGINT and SIGTERM over only while it is open: one the
// parent set to be ignored stays ignored, and at the end each has what it
// had before, also a handler of the program's own.
TEST_F(display_test, exit_signals_are_given_back_at_the_end)
{
    struct {
        const char  *what;
        void        (*handler)(int);
        bool        taken;
    } cases[] = {
        { "default", SIG_DFL, true },
        { "own handler", parent_handler, true },
        { "ignored", SIG_IGN, false },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct sigaction before = {}, now = {}, saved[2];
        before.sa_handler = c.handler;
        sigemptyset(&before.sa_mask);
        const int signals[] = { SIGINT, SIGTERM };
        for (int i = 0; i < 2; i++)
            ASSERT_EQ(sigaction(signals[i], &before, &saved[i]), 0);

        start();
        for (int sig : signals) {
            ASSERT_EQ(sigaction(sig, NULL, &now), 0);
            EXPECT_EQ(now.sa_handler != c.handler, c.taken) << strsignal(sig);
        }
        vorn_done(ctx, 0);
        ctx = nullptr;
        argv.clear();
        for (int sig : signals) {
            ASSERT_EQ(sigaction(sig, NULL, &now), 0);
            EXPECT_EQ(now.sa_handler, c.handler) << strsignal(sig);
        }

        for (int i = 0; i < 2; i++)
            sigaction(signals[i], &saved[i], NULL);
    }
}

static int presents, frames_at_present;

static void count_present(void *data)
{
    presents++;
    frames_at_present = *(int *)data;
}

// The present hook sees every finished frame once, after the frame's own
// work, and nothing once it is taken away.
TEST_F(display_test, present_hook)
{
    start();
    presents = 0;
    display_set_present_hook(count_present, &frames);
    vorn_frame(ctx);
    vorn_frame(ctx);
    EXPECT_EQ(presents, 2);
    EXPECT_EQ(frames_at_present, 2);

    display_set_present_hook(nullptr, nullptr);
    vorn_frame(ctx);
    EXPECT_EQ(presents, 2);
    EXPECT_EQ(frames, 3);
}

TEST_F(display_test, pointer_click_scroll_space)
{
    start();
    GLFWwindow *win = display_get_window();

    // Call the handlers the engine installed, as GLFW would.
    GLFWcursorposfun pointer = glfwSetCursorPosCallback(win, nullptr);
    glfwSetCursorPosCallback(win, pointer);
    GLFWscrollfun scroll = glfwSetScrollCallback(win, nullptr);
    glfwSetScrollCallback(win, scroll);
    GLFWkeyfun key = glfwSetKeyCallback(win, nullptr);
    glfwSetKeyCallback(win, key);
    GLFWmousebuttonfun click = glfwSetMouseButtonCallback(win, nullptr);
    glfwSetMouseButtonCallback(win, click);
    ASSERT_TRUE(pointer && scroll && key && click);

    inputs.clear();
    pointer(win, -3.5, 12.9);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].pointer_move, 1);
    EXPECT_EQ(inputs[0].x, 0u);
    EXPECT_EQ(inputs[0].y, 12u);

    inputs.clear();
    scroll(win, 0, -1);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].delta_lx, 0.0f);
    EXPECT_EQ(inputs[0].delta_ly, -1.0f);

    inputs.clear();
    click(win, GLFW_MOUSE_BUTTON_RIGHT, GLFW_PRESS, 0);
    click(win, GLFW_MOUSE_BUTTON_RIGHT, GLFW_RELEASE, 0);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].click, 1);

    // A key of the table: pressed, repeated and released.
    inputs.clear();
    key(win, GLFW_KEY_A, 0, GLFW_PRESS, 0);
    key(win, GLFW_KEY_A, 0, GLFW_REPEAT, 0);
    key(win, GLFW_KEY_A, 0, GLFW_RELEASE, 0);
    key(win, GLFW_KEY_X, 0, GLFW_PRESS, 0);     // not in the table: nothing
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs[0].left, 1);
    EXPECT_EQ(inputs[1].left, 1);
    EXPECT_EQ(inputs[2].left, 2);

    struct { int mods; uint8_t message_input::*field; } spaces[] = {
        { 0, &message_input::space },
        { GLFW_MOD_SHIFT | GLFW_MOD_CONTROL, &message_input::space_shift },
        { GLFW_MOD_CONTROL | GLFW_MOD_ALT, &message_input::space_ctrl },
        { GLFW_MOD_ALT, &message_input::space_alt },
    };
    for (auto &s : spaces) {
        inputs.clear();
        key(win, GLFW_KEY_SPACE, 0, GLFW_PRESS, s.mods);
        key(win, GLFW_KEY_SPACE, 0, GLFW_RELEASE, s.mods);
        ASSERT_EQ(inputs.size(), 2u);
        for (auto &mi : inputs) {
            EXPECT_EQ(mi.*s.field, 1);
            EXPECT_EQ(mi.space + mi.space_shift + mi.space_ctrl + mi.space_alt, 1);
        }
    }
}

TEST_F(display_test, main_loop_ends_after_exitafter)
{
    start({ "-e", "1" });
    display_main_loop();
    EXPECT_GE(frames, 1);
    EXPECT_EQ(ctx->exit_after, 0);
}

// F1 as the window delivers it: the input message, then the window's events.
static void press_f1(struct vorn_context *ctx)
{
    send_input(ctx, press_fullscreen);
    glfwPollEvents();
}

// Full screen asked for on the command line, which the scene has no part
// in: the first F1 still leaves it for the windowed size from before, and
// the next enters it again.
TEST_F(display_test, f1_after_command_line_fullscreen)
{
    start({ "-F" });
    struct scene *s = vorn_get_scene(ctx);
    vorn_frame(ctx);
    ASSERT_TRUE(display_is_fullscreen());
    int fw = 0, fh = 0;
    display_get_sizes(&fw, &fh);
    EXPECT_NE(fw, 320);

    struct {
        bool    fullscreen;
        int     width, height;
    } want[] = { { false, 320, 200 }, { true, fw, fh }, { false, 320, 200 } };
    for (auto &w : want) {
        press_f1(ctx);
        EXPECT_EQ(display_is_fullscreen(), w.fullscreen);
        EXPECT_EQ(s->fullscreen, w.fullscreen ? 1 : 0);
        int width = 0, height = 0;
        display_get_sizes(&width, &height);
        EXPECT_EQ(width, w.width);
        EXPECT_EQ(height, w.height);
    }
}

// A window nobody sees draws no frames; the clock still counts the
// exit-after seconds down, and the world does not move on by the sleep.
TEST_F(display_test, hidden_window_waits_instead_of_drawing)
{
    // The first frame's status command counts one second off.
    start({ "-e", "2" });
    vorn_frame(ctx);
    ASSERT_EQ(ctx->exit_after, 1);
    frames = 0;
    glfwHideWindow(display_get_window());
    glfwPollEvents();
    display_main_loop();
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(ctx->exit_after, 0);

    glfwShowWindow(display_get_window());
    glfwPollEvents();
    vorn_frame(ctx);
    EXPECT_EQ(frames, 1);
    EXPECT_LT(vorn_frame_time(ctx), 0.1);
}

static std::string read_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return "";
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// Write the settings file the engine will read; returns its path.
static std::string write_settings(const char *text)
{
    std::string path = std::string(getenv("HOME")) + "/.vorn.json";
    FILE *f = fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr);
    if (f) {
        fputs(text, f);
        fclose(f);
    }
    return path;
}

// A window's x, y, width and height.
typedef std::array<int, 4> placement;

// The placement stored in the settings file; -1 for a member not there.
static placement stored_window(const std::string &path)
{
    std::string text = read_file(path);
    JsonNode *root = json_decode(text.c_str());
    JsonNode *win = root ? json_find_member(root, "window") : nullptr;
    placement p = { -1, -1, -1, -1 };
    const char *keys[] = { "x", "y", "width", "height" };
    for (size_t i = 0; i < p.size(); i++) {
        JsonNode *n = win ? json_find_member(win, keys[i]) : nullptr;
        if (n && n->tag == JSON_NUMBER)
            p[i] = (int)n->number_;
    }
    if (root)
        json_delete(root);
    return p;
}

// A new window size reaches the renderer's viewport, the input subscribers
// and the game's resize callback, in that order.
static std::vector<std::string> resize_seen;

static void record_resize(struct vorn_context *ctx, void *, int width, int height)
{
    int vw = 0, vh = 0;
    vorn_get_viewport(ctx, nullptr, nullptr, &vw, &vh);
    resize_seen.push_back("cb " + std::to_string(width) + "x" + std::to_string(height) + " viewport " +
                          std::to_string(vw) + "x" + std::to_string(vh));
}

TEST_F(display_test, resize_reaches_viewport_input_and_game)
{
    start();
    ctx->cfg.resize_cb = record_resize;
    inputs.clear();
    resize_seen.clear();

    vorn_resize(ctx, 800, 600);

    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].resize, 1);
    EXPECT_EQ(inputs[0].x, 800u);
    EXPECT_EQ(inputs[0].y, 600u);
    ASSERT_EQ(resize_seen.size(), 1u);
    EXPECT_EQ(resize_seen[0], "cb 800x600 viewport 800x600");
}

TEST_F(display_test, window_placement_is_stored_and_applied)
{
    std::string path = write_settings(
        "{ \"music_volume\": 0, \"window\": { \"x\": 0, \"y\": 0, \"width\": 400, \"height\": 300 } }");

    start({}, VORN_CFG_SETTINGS);
    int x, y, w, h;
    display_get_window_pos_size(&x, &y, &w, &h);
    EXPECT_EQ(w, 400);
    EXPECT_EQ(h, 300);

    // A resize stores the window's placement.
    display_get_sizes(nullptr, nullptr);
    std::string text = read_file(path);
    EXPECT_NE(text.find("\"window\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"width\": 400"), std::string::npos) << text;
}

// A run that goes full screen, is resized there and ends leaves the
// windowed placement in the settings: the next start opens the window the
// player had, not one the size of the monitor. Full screen from the command
// line or from F1, one engine start per process.
class display_fullscreen_test : public display_test, public ::testing::WithParamInterface<const char *> {};

TEST_P(display_fullscreen_test, windowed_placement_outlasts_full_screen)
{
    std::string path =
        write_settings("{ \"window\": { \"x\": 30, \"y\": 20, \"width\": 400, \"height\": 300 } }");
    bool f1 = !strcmp(GetParam(), "F1");
    start(f1 ? std::vector<std::string>{} : std::vector<std::string>{ "-F" }, VORN_CFG_SETTINGS);
    vorn_frame(ctx);
    if (f1)
        press_f1(ctx);
    glfwPollEvents();
    ASSERT_TRUE(display_is_fullscreen());
    display_get_sizes(nullptr, nullptr);
    vorn_done(ctx, 0);
    ctx = nullptr;

    EXPECT_EQ(stored_window(path), (placement{ 30, 20, 400, 300 }));
}

INSTANTIATE_TEST_SUITE_P(entered_by, display_fullscreen_test, ::testing::Values("command_line", "F1"),
                         [](const auto &info) { return std::string(info.param); });

// A zero size, sizes no int can hold, a negative size: the window keeps the
// configured size. One engine start per process, so one case per test.
class display_settings_test : public display_test, public ::testing::WithParamInterface<const char *> {};

TEST_P(display_settings_test, unusable_stored_size_is_not_applied)
{
    write_settings(GetParam());
    start({}, VORN_CFG_SETTINGS);
    int x, y, w, h;
    display_get_window_pos_size(&x, &y, &w, &h);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 200);
}

INSTANTIATE_TEST_SUITE_P(
    stored, display_settings_test,
    ::testing::Values(
        "{ \"window\": { \"x\": 10, \"y\": 10, \"width\": 0, \"height\": 300 } }",
        "{ \"window\": { \"x\": 1e300, \"y\": -1e300, \"width\": 1e30, \"height\": 1e30 } }",
        "{ \"window\": { \"x\": 0, \"y\": 0, \"width\": -400, \"height\": 300 } }",
        // On no monitor, and too small to use.
        "{ \"window\": { \"x\": 50000, \"y\": 30000, \"width\": 400, \"height\": 300 } }",
        "{ \"window\": { \"x\": -5000, \"y\": 10, \"width\": 400, \"height\": 300 } }",
        "{ \"window\": { \"x\": 10, \"y\": 10, \"width\": 1, \"height\": 1 } }",
        "{ \"window\": { \"x\": 10, \"y\": 10, \"width\": 319, \"height\": 300 } }"));

// A window that reaches onto a monitor only in part is where the player left it.
TEST_F(display_test, window_partly_on_a_monitor_is_placed)
{
    write_settings("{ \"window\": { \"x\": -300, \"y\": -200, \"width\": 400, \"height\": 300 } }");
    start({}, VORN_CFG_SETTINGS);
    int x, y, w, h;
    display_get_window_pos_size(&x, &y, &w, &h);
    EXPECT_EQ(x, -300);
    EXPECT_EQ(y, -200);
    EXPECT_EQ(w, 400);
    EXPECT_EQ(h, 300);
    EXPECT_TRUE(display_window_on_screen(-300, -200, 400, 300));
    EXPECT_FALSE(display_window_on_screen(-300, -200, 300, 200));
    EXPECT_FALSE(display_window_on_screen(INT_MAX, INT_MAX, INT_MAX, INT_MAX));
}

// A window that exactly covers the monitor from its top-left corner is full
// screen, whoever made it so (a window manager's own full screen; here the
// test places it): the stored placement stays the last windowed one, and F1
// in and out comes back to that size. A pixel less, or a pixel off the
// corner, is a window, stored as it is.
TEST_F(display_test, window_covering_the_monitor_keeps_the_windowed_placement)
{
    std::string path =
        write_settings("{ \"window\": { \"x\": 30, \"y\": 20, \"width\": 400, \"height\": 300 } }");
    start({}, VORN_CFG_SETTINGS);
    GLFWmonitor *mon = glfwGetPrimaryMonitor();
    const GLFWvidmode *mode = mon ? glfwGetVideoMode(mon) : nullptr;
    ASSERT_NE(mode, nullptr);
    int mx = 0, my = 0;
    glfwGetMonitorPos(mon, &mx, &my);
    const int w = mode->width, h = mode->height;

    const struct {
        const char  *what;
        placement   window, stored;
    } steps[] = {
        { "covering", { mx, my, w, h }, { 30, 20, 400, 300 } },
        { "a pixel shorter", { mx, my, w, h - 1 }, { mx, my, w, h - 1 } },
        { "a pixel right of the corner", { mx + 1, my, w, h }, { mx + 1, my, w, h } },
        { "a pixel narrower", { mx, my, w - 1, h }, { mx, my, w - 1, h } },
        { "covering again", { mx, my, w, h }, { mx, my, w - 1, h } },
    };
    for (auto &st : steps) {
        display_set_window_pos_size(st.window[0], st.window[1], st.window[2], st.window[3]);
        glfwPollEvents();
        // Measured and reported to the engine, as a resize event does.
        display_get_sizes(nullptr, nullptr);
        EXPECT_FALSE(display_is_fullscreen()) << st.what;
        EXPECT_EQ(stored_window(path), st.stored) << st.what;
    }

    // F1 from there and back: the last window's size at the screen's corner.
    press_f1(ctx);
    ASSERT_TRUE(display_is_fullscreen());
    press_f1(ctx);
    ASSERT_FALSE(display_is_fullscreen());
    placement now;
    display_get_window_pos_size(&now[0], &now[1], &now[2], &now[3]);
    EXPECT_EQ(now, (placement{ 0, 0, w - 1, h }));
    EXPECT_EQ(stored_window(path), (placement{ 0, 0, w - 1, h }));
}
