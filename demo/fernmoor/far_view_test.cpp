// The game's own level as a player sees it from afar: the game started as
// a player starts it (at 1280 x 720, every option at its default), the
// camera set 20 to 40 m from islands and looking across at their rock, and
// the frame the window shows read back.
//
// Textures have one level and no mipmaps, so where a pixel spans several
// texels it takes one of them: a picture's detail much darker than what is
// round it and narrower than that span shows as a lone black pixel, which
// shimmers as the camera moves. The level's pictures keep such details a
// few texels wide: the rock shows few of them.
//
// Each view is drawn three times: as the game draws it, then with only the
// islands' rock shown and with nothing shown; where the last two differ,
// the rock is drawn, and only there are lone black pixels counted.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/display-glfw.h"
#include "core/model.h"
#include "core/scene.h"
#include "core/transform.h"
#include "core/vorn.h"
#include "demo/fernmoor/app.h"
#include "demo/fernmoor/shown_frame.h"

#ifndef FAR_VIEW_OUT
#define FAR_VIEW_OUT "."
#endif

extern char **environ;

namespace {

struct far_view {
    const char  *what;
    vec3        pos;
    float       pitch, yaw;     // degrees; yaw 0 looks along -z, 90 along -x
};

// Across the first bridge from the first switch, as the play-through's
// switch picture; up at the raised island, a half-size one, from beside
// the first; and from the third island east at the fourth.
const far_view views[] = {
    { "the second island from the first switch", { 2.0f, 3.0f, -4.0f }, -12.0f, -98.0f },
    { "up at the raised island", { -14.0f, 7.0f, -9.0f }, 10.0f, 39.0f },
    { "the fourth island from the third", { 30.0f, 3.0f, -22.0f }, -12.0f, -82.0f },
};

// What a view's frames show, in the order they are drawn.
enum shown { SHOWN_GAME, SHOWN_ROCK, SHOWN_NOTHING, NR_SHOWN };

// Frames a view holds still before one is read: the outer shadow cascades
// are refitted in turn after the camera moves.
const unsigned settle_frames[NR_SHOWN] = { 8, 2, 2 };

struct viewing {
    size_t              view;
    int                 shown;
    unsigned            frames;     // drawn of the current view and kind
    bool                read;       // read the frame being drawn
    std::vector<std::pair<struct entity3d *, unsigned int>> visible;    // as the game left them
    struct shown_frame  frames_read[std::size(views)][NR_SHOWN];
    bool                failed;
    struct vorn_context *ctx;
};

bool is_rock(const struct model3dtx *txm)
{
    const char *name = txm->model->name;
    size_t len = strlen(name);
    return !strncmp(name, "isle ", 5) && len > 5 && !strcmp(name + len - 5, " rock");
}

// Show what this kind of frame shows; the game's own choice for its frames.
void show(struct scene *s, struct viewing *v)
{
    if (v->visible.empty()) {
        struct model3dtx *txm;
        list_for_each_entry(txm, &s->mq.txmodels, entry) {
            struct entity3d *e;
            list_for_each_entry(e, &txm->entities, entry)
                v->visible.push_back({ e, e->visible });
        }
    }
    size_t i = 0;
    struct model3dtx *txm;
    list_for_each_entry(txm, &s->mq.txmodels, entry) {
        struct entity3d *e;
        list_for_each_entry(e, &txm->entities, entry) {
            unsigned int game = i < v->visible.size() && v->visible[i].first == e ? v->visible[i].second : 0;
            i++;
            entity3d_visible(e, v->shown == SHOWN_GAME || (v->shown == SHOWN_ROCK && is_rock(txm)) ? game : 0);
        }
    }
}

void view_frame(struct vorn_context *ctx, void *data)
{
    auto *v = (struct viewing *)data;
    v->ctx = ctx;
    if (v->view == std::size(views))
        return;

    // The camera stands where it is put, not behind a body.
    struct scene *s = vorn_get_scene(ctx);
    s->control = nullptr;
    show(s, v);
    const far_view &fv = views[v->view];
    struct camera *cam = &s->cameras[0];
    vec3 angles = { fv.pitch, fv.yaw, 0.0f };
    transform_set_pos(&cam->xform, fv.pos);
    transform_set_angles(&cam->xform, angles, true);
    transform_set_updated(&cam->xform);
    scene_cameras_calc(s);

    v->read = ++v->frames >= settle_frames[v->shown];
}

void view_present(void *data)
{
    auto *v = (struct viewing *)data;
    if (!v->read)
        return;
    v->read = false;
    v->frames = 0;
    if (!shown_frame_read(v->ctx, &v->frames_read[v->view][v->shown]))
        v->failed = true;
    if (++v->shown < NR_SHOWN)
        return;
    v->shown = SHOWN_GAME;
    if (++v->view == std::size(views))
        display_request_exit();
}

int channel_sum(const struct shown_frame &f, int x, int y)
{
    const unsigned char *p = f.at(x, y);
    return p[0] + p[1] + p[2];
}

// A black pixel (its channels sum under 40) whose eight neighbours are all
// bright (over 120), where the rock or a neighbour of it is drawn.
int lone_black_pixels_on_rock(const struct shown_frame &game, const struct shown_frame &rock,
                              const struct shown_frame &nothing, int *rock_pixels, std::string *where)
{
    auto drawn = [&](int x, int y) { return memcmp(rock.at(x, y), nothing.at(x, y), 3) != 0; };
    int lone = 0;
    *rock_pixels = 0;
    for (int y = 1; y + 1 < game.h; y++)
        for (int x = 1; x + 1 < game.w; x++) {
            bool on_rock = false, bright = true;
            for (int dy = -1; dy <= 1; dy++)
                for (int dx = -1; dx <= 1; dx++) {
                    on_rock = on_rock || drawn(x + dx, y + dy);
                    if (dx || dy)
                        bright = bright && channel_sum(game, x + dx, y + dy) > 120;
                }
            *rock_pixels += drawn(x, y);
            if (on_rock && bright && channel_sum(game, x, y) < 40 && !lone++)
                *where = "first at (" + std::to_string(x) + ", " + std::to_string(y) + ")";
        }
    return lone;
}

// A few lone black pixels may show where the shadow's edge or a crease
// meets the rock; the pictures' own details must not add more.
TEST(far_view, islands_rock_shows_few_lone_black_pixels)
{
    struct viewing v = {};
    struct fernmoor_hooks hooks = { .frame = view_frame, .data = &v, .width = 1280, .height = 720 };

    // Sound goes to SDL's silent driver, whatever the machine's devices.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    char name[] = "fernmoor_far_view_test";
    char *argv[] = { name, nullptr };
    display_set_present_hook(view_present, &v);
    int status = fernmoor_main(1, argv, environ, &hooks);
    display_set_present_hook(nullptr, nullptr);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(v.view, std::size(views)) << "the game ended before every view was read";
    ASSERT_FALSE(v.failed);

    for (size_t i = 0; i < std::size(views); i++) {
        SCOPED_TRACE(views[i].what);
        const struct shown_frame *f = v.frames_read[i];
        std::string path = std::string(FAR_VIEW_OUT) + "/far-view-" + std::to_string(i + 1) + ".png";
        EXPECT_TRUE(shown_frame_write_png(f[SHOWN_GAME], path.c_str()));

        int rock_pixels = 0;
        std::string where;
        int lone = lone_black_pixels_on_rock(f[SHOWN_GAME], f[SHOWN_ROCK], f[SHOWN_NOTHING], &rock_pixels,
                                             &where);
        // The view shows a good part of some rock, or it tells nothing.
        EXPECT_GT(rock_pixels, f[SHOWN_GAME].w * f[SHOWN_GAME].h / 100);
        EXPECT_LE(lone, 20) << where << "; picture " << path;
        fprintf(stderr, "%s: %d lone black pixels on %d of rock\n", views[i].what, lone, rock_pixels);
    }
}

} // namespace
