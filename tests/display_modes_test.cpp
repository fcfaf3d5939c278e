// Full screen after the player changed the screen's resolution: F1 fills the
// screen at its current mode, the process lives on, and neither F1 in nor
// F1 out changes the mode. The modes are changed through RandR, as the
// desktop's display settings do, on an X server of the case's own: the
// other tests' windows share the usual one.
#include <gtest/gtest.h>

#include "core/display-glfw.h"
#include "core/vorn.h"
#include "tests/engine_test_config.h"
#include "tests/input_send.h"

#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <climits>
#include <cstdlib>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

const char own_server_env[] = "VORN_DISPLAY_MODES_SERVER";

// Run the current case again in a child under a private X server
// (tools/with-display.sh without DISPLAY); true in the parent, which only
// checks that the child passed. An X error ends the child with status 1.
bool run_on_own_server()
{
    if (getenv(own_server_env))
        return false;

    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char self[PATH_MAX] = {};
    ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
    EXPECT_GT(len, 0);
    if (len <= 0)
        return true;

    pid_t pid = fork();
    if (!pid) {
        setenv(own_server_env, "1", 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        execl("/bin/sh", "sh", VORN_SOURCE_DIR "/tools/with-display.sh", self, filter.c_str(),
              (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(passed) << "the case on its own server ended with wait status " << status;
    return true;
}

// The screen through RandR, on a connection of the test's own.
struct screen {
    Display     *dpy = nullptr;
    Window      root = 0;

    bool open()
    {
        dpy = XOpenDisplay(nullptr);
        if (!dpy)
            return false;
        root = DefaultRootWindow(dpy);
        return true;
    }

    ~screen()
    {
        if (dpy)
            XCloseDisplay(dpy);
    }

    // The mode of that size the output has, added when it has none.
    RRMode mode(XRRScreenResources *res, RROutput out, int w, int h)
    {
        for (int i = 0; i < res->nmode; i++)
            if ((int)res->modes[i].width == w && (int)res->modes[i].height == h)
                return res->modes[i].id;

        // 60 Hz timings; the blanking only has to be plausible.
        std::string name = std::to_string(w) + "x" + std::to_string(h) + "_test";
        XRRModeInfo mi = {};
        mi.width      = (unsigned int)w;
        mi.height     = (unsigned int)h;
        mi.hSyncStart = (unsigned int)w + 48;
        mi.hSyncEnd   = (unsigned int)w + 160;
        mi.hTotal     = (unsigned int)w + 320;
        mi.vSyncStart = (unsigned int)h + 3;
        mi.vSyncEnd   = (unsigned int)h + 9;
        mi.vTotal     = (unsigned int)h + 38;
        mi.dotClock   = (unsigned long)mi.hTotal * mi.vTotal * 60;
        mi.name       = name.data();
        mi.nameLength = (unsigned int)name.size();
        RRMode id = XRRCreateMode(dpy, root, &mi);
        XRRAddOutputMode(dpy, out, id);
        return id;
    }

    // Switch the first output to a mode of that size, as xrandr --mode does:
    // off, the screen resized, on again.
    bool set(int w, int h)
    {
        XRRScreenResources *res = XRRGetScreenResources(dpy, root);
        if (!res || !res->noutput) {
            if (res)
                XRRFreeScreenResources(res);
            return false;
        }
        RROutput out = res->outputs[0];
        XRROutputInfo *oi = XRRGetOutputInfo(dpy, res, out);
        RRCrtc crtc = oi ? oi->crtc : 0;
        if (oi)
            XRRFreeOutputInfo(oi);
        RRMode id = mode(res, out, w, h);
        XRRFreeScreenResources(res);
        res = XRRGetScreenResources(dpy, root);

        bool ok = crtc && id;
        if (ok) {
            XGrabServer(dpy);
            ok = !XRRSetCrtcConfig(dpy, res, crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
            XRRSetScreenSize(dpy, root, w, h, (int)(w * 25.4 / 96), (int)(h * 25.4 / 96));
            ok = ok && !XRRSetCrtcConfig(dpy, res, crtc, CurrentTime, 0, 0, id, RR_Rotate_0, &out, 1);
            XUngrabServer(dpy);
        }
        XRRFreeScreenResources(res);
        XSync(dpy, False);
        return ok;
    }

    // The size of the mode the first output shows now.
    void current(int *w, int *h)
    {
        *w = *h = 0;
        XRRScreenResources *res = XRRGetScreenResourcesCurrent(dpy, root);
        if (!res)
            return;
        XRROutputInfo *oi = res->noutput ? XRRGetOutputInfo(dpy, res, res->outputs[0]) : nullptr;
        XRRCrtcInfo *ci = oi && oi->crtc ? XRRGetCrtcInfo(dpy, res, oi->crtc) : nullptr;
        if (ci) {
            *w = (int)ci->width;
            *h = (int)ci->height;
            XRRFreeCrtcInfo(ci);
        }
        if (oi)
            XRRFreeOutputInfo(oi);
        XRRFreeScreenResources(res);
    }
};

struct mode_change {
    const char  *name;
    int         w, h;       // the screen's mode after the start at 1280 x 720
};

void PrintTo(const mode_change &c, std::ostream *os)
{
    *os << c.name << " " << c.w << "x" << c.h;
}

class display_modes_test : public ::testing::TestWithParam<mode_change> {};

// The game starts with the screen at 1280 x 720; the player then changes it
// and presses F1 twice.
TEST_P(display_modes_test, f1_fills_the_screen_at_its_current_mode)
{
    if (run_on_own_server())
        return;

    const mode_change &c = GetParam();
    struct screen scr;
    ASSERT_TRUE(scr.open());
    ASSERT_TRUE(scr.set(1280, 720));

    struct vorn_config cfg = test_engine_config("display modes test",
                                                VORN_CFG_GRAPHICS | VORN_CFG_INPUT | VORN_CFG_LOG_QUIET);
    cfg.width  = 320;
    cfg.height = 200;
    auto res = vorn_init(&cfg, 0, nullptr, nullptr);
    ASSERT_FALSE(cerr_failed(res.err));
    struct vorn_context *ctx = res.val;
    vorn_frame(ctx);

    ASSERT_TRUE(scr.set(c.w, c.h));
    glfwPollEvents();

    struct {
        bool    fullscreen;
        int     width, height;      // the window's, in points
    } want[] = {
        { true, (int)((float)c.w / display_get_scale()), (int)((float)c.h / display_get_scale()) },
        { false, 320, 200 },
    };
    for (auto &w : want) {
        send_input(ctx, press_fullscreen);
        glfwPollEvents();
        vorn_frame(ctx);
        EXPECT_EQ(display_is_fullscreen(), w.fullscreen);
        int width = 0, height = 0;
        display_get_sizes(&width, &height);
        EXPECT_EQ(width, w.width) << "full screen " << w.fullscreen;
        EXPECT_EQ(height, w.height) << "full screen " << w.fullscreen;
        int mw = 0, mh = 0;
        scr.current(&mw, &mh);
        EXPECT_EQ(mw, c.w) << "full screen " << w.fullscreen;
        EXPECT_EQ(mh, c.h) << "full screen " << w.fullscreen;
    }

    vorn_done(ctx, 0);
}

INSTANTIATE_TEST_SUITE_P(screen, display_modes_test,
                         ::testing::Values(mode_change{ "smaller", 1024, 768 },
                                           mode_change{ "larger", 1920, 1080 }),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
