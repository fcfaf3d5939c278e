// The game's four hints wait for the player: a window minimised (here
// hidden, as no window manager runs) for longer than the first hint's wait
// just as the intro begins, as a minimise asked for during loading lands,
// still shows the first hint at its time counted from the frames seen, also
// when the game is paused all the while.
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/display-glfw.h"
#include "core/messagebus.h"
#include "core/ui.h"
#include "core/vorn.h"
#include "demo/fernmoor/app.h"
#include "demo/fernmoor/game.h"

extern char **environ;

namespace {

// The first hint comes this long after the intro begins, in seen time.
const double first_hint_wait = 1.0;
// Status commands (once a second) the window stays hidden for: over two
// seconds, longer than the first hint's wait.
const int hidden_statuses = 3;
// Seen time after which a hint that has not shown never will.
const double give_up = 6.0;

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Seen time is counted from the frames' ends (the present hook) and from
// the window shown again, which the next frame follows at once.
struct watch {
    bool    paused;         // the game is paused from the first frame on
    int     frames;
    bool    hidden;
    int     statuses;       // while hidden
    double  presented[3];   // the ends of the first two frames
    double  hidden_at, shown_at;
    double  seen_at_hint;   // seen time from the intro to the first hint; -1: never
};

struct watch w;

// The intro's on-screen display, if it is up.
struct ui_widget *intro_widget(struct vorn_context *ctx)
{
    struct ui_widget *uiw;
    list_for_each_entry(uiw, &vorn_get_ui(ctx)->widgets, entry)
        if (uiw->nr_uies == 4 && uiw->uies[0] && uiw->uies[0]->priv &&
            !strcmp((const char *)uiw->uies[0]->priv, game_intro_texts[0]))
            return uiw;
    return nullptr;
}

void present(void *)
{
    if (w.frames <= 2)
        w.presented[w.frames] = now();
}

int show_again(struct vorn_context *, struct message *m, void *)
{
    if (m->type == MT_COMMAND && m->cmd.status && w.hidden && ++w.statuses >= hidden_statuses) {
        w.hidden   = false;
        w.shown_at = now();
        glfwShowWindow(display_get_window());
    }
    return 0;
}

void intro_frame(struct vorn_context *ctx, void *)
{
    // The first frame shown; the intro begins in the next.
    if (++w.frames == 1) {
        subscribe(ctx, MT_COMMAND, show_again, nullptr);
        display_set_present_hook(present, nullptr);
        // Paused here, the first paused frame (slower) is not the intro's.
        if (w.paused) {
            struct message m = {};
            m.type = MT_COMMAND;
            m.cmd.toggle_pause = 1;
            message_send(ctx, &m);
            EXPECT_TRUE(vorn_is_paused(ctx));
        }
        return;
    }
    if (w.frames == 2) {
        EXPECT_NE(intro_widget(ctx), nullptr);
        w.hidden    = true;
        w.hidden_at = now();
        glfwHideWindow(display_get_window());
        return;
    }

    // The intro's frame, and the frames since the window came back.
    double seen = (w.presented[2] - w.presented[1]) + (now() - w.shown_at);
    struct ui_widget *uiw = intro_widget(ctx);
    if (uiw && !uiw->uies[0]->force_hidden) {
        w.seen_at_hint = seen;
        display_request_exit();
    } else if (seen > give_up) {
        display_request_exit();
    }
}

TEST(intro_test, first_hint_waits_while_the_window_is_away)
{
    for (bool paused : { false, true }) {
        SCOPED_TRACE(paused ? "paused" : "playing");
        w = {};
        w.paused = paused;
        w.seen_at_hint = -1;
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        struct fernmoor_hooks hooks = { .frame = intro_frame, .data = nullptr, .width = 320,
                                        .height = 180 };
        char name[] = "fernmoor_intro_test";
        char *argv[] = { name, nullptr };
        ASSERT_EQ(fernmoor_main(1, argv, environ, &hooks), 0);
        display_set_present_hook(nullptr, nullptr);

        ASSERT_GT(w.shown_at, 0.0) << "the window was not shown again";
        EXPECT_GT(w.shown_at - w.hidden_at, 2.0 * first_hint_wait);
        ASSERT_GE(w.seen_at_hint, 0.0) << "the first hint never showed";
        // At its time, or a frame after it.
        EXPECT_GT(w.seen_at_hint, first_hint_wait - 0.1);
        EXPECT_LT(w.seen_at_hint, first_hint_wait + 1.5);
    }
}

} // namespace
