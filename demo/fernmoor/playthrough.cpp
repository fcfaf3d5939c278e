// Lanterns Below played from start to end on the real level, by input
// messages alone, the way the window layer and a game controller send them:
// the left stick to walk, Enter to switch bodies, and the window's close
// request at the end. Like a player looking at the screen, the player here
// reads where things are (bodies, switches, the camera) to steer, but never
// moves anything or changes the game's state itself.
//
// The route: the first body walks onto the first switch and its planks come
// down (the camera turns to show them); it crosses them, finds the second
// body and holds the second switch; a click beside the body list changes
// nothing, a click on it switches to the second body and another one back;
// Enter hands control to the second body, which crosses the second bridge,
// walks down the terraces and off the lowest island, and falls until the
// game ends. The closing texts must be on screen before the window closes.
//
// Frames read back from the window are saved as PNG pictures beside the
// program: at the start, at the first switch and at the end. The exit status
// is 0 when every stage was reached in time; otherwise the failing stage is
// named.
#include <epoxy/gl.h>
#include <GLFW/glfw3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/character.h"
#include "core/display-glfw.h"
#include "core/input.h"
#include "core/input-keyboard.h"
#include "core/physics.h"
#include "core/transform.h"
#include "core/vorn.h"
#include "demo/fernmoor/app.h"
#include "demo/fernmoor/game.h"
#include "demo/fernmoor/level_play.h"
#include "demo/fernmoor/shown_frame.h"

#ifndef PLAYTHROUGH_OUT
#define PLAYTHROUGH_OUT "."
#endif

namespace {

// The level's places, as tools/assets/level.py lays them out.
const char *const first_body    = "Moss dude";
const char *const second_body   = "Ember dude";
const char *const first_switch  = "moor.P.switch1";
const char *const second_switch = "moor.T.switch2";

// A game controller the player holds: its sticks arrive as input messages.
char pad_name[] = "playthrough pad";
struct message_source pad_source = { .name = pad_name, .desc = pad_name, .type = MST_CONTROLLER };

struct point {
    float x, z;
};

struct play;
typedef bool (*stage_fn)(struct play *p, struct vorn_context *ctx);

struct stage {
    const char  *name;
    double      timeout;    // seconds of world time
    stage_fn    step;       // true once the stage is reached
};

struct play {
    size_t      stage;
    double      world;          // world time: seconds the physics has stepped
    double      stage_start;    // world time the stage began
    double      stage_wall;     // wall-clock time the stage began
    double      mark;           // when something in the stage happened; 0: not yet
    bool        exit_asked;
    bool        failed;
    bool        done;
    unsigned    frames;
    const char  *shot;          // picture to save when this frame is shown
    unsigned    bad_shots;      // pictures not saved, or blank
    unsigned    clicks;         // mouse clicks sent so far
    struct vorn_context *ctx;
};

bool save_frame(struct vorn_context *ctx, const char *name);

// The present hook: the frame is drawn, not yet shown.
void shoot(void *data)
{
    auto *p = (struct play *)data;
    if (p->shot) {
        if (!save_frame(p->ctx, p->shot))
            p->bad_shots++;
        p->shot = nullptr;
    }
}

// -- reading the game -------------------------------------------------------

void position(entity3d *e, vec3 out)
{
    transform_pos(&e->xform, out);
}

// The on-screen display whose lines are exactly these texts, if one is up.
bool osd_shows(struct vorn_context *ctx, const char *const *texts, unsigned int nr)
{
    struct ui *ui = vorn_get_ui(ctx);
    struct ui_widget *uiw;
    list_for_each_entry(uiw, &ui->widgets, entry) {
        if (uiw->nr_uies != nr)
            continue;
        unsigned int i;
        for (i = 0; i < nr; i++)
            if (!uiw->uies[i] || !uiw->uies[i]->priv ||
                strcmp((const char *)uiw->uies[i]->priv, texts[i]))
                break;
        if (i == nr)
            return true;
    }
    return false;
}

// -- input ------------------------------------------------------------------

// The last stick tilt sent, for the failure report.
float stick_x, stick_y;
unsigned stick_frames;

// Tilt the left stick so the controlled body walks towards `to`: the stick
// is read relative to where the camera looks, so find the tilt whose ground
// motion points at the target. `run` holds the right trigger down too.
void walk_towards(struct vorn_context *ctx, struct point to, bool run = false)
{
    struct scene *s = vorn_get_scene(ctx);
    if (!s->control || !s->camera)
        return;

    vec3 pos;
    position(s->control, pos);
    float wx = to.x - pos[0], wz = to.z - pos[2];
    if (wx * wx + wz * wz < 1e-4f)
        return;

    vec3 right = { 1.0f, 0.0f, 0.0f }, back = { 0.0f, 0.0f, 1.0f };
    transform_rotate_vec3(&s->camera->xform, right);
    transform_rotate_vec3(&s->camera->xform, back);
    // Solve a * right + b * back = w on the ground.
    float det = right[0] * back[2] - right[2] * back[0];
    if (fabsf(det) < 1e-6f)
        return;
    float a = (wx * back[2] - wz * back[0]) / det;
    float b = (right[0] * wz - right[2] * wx) / det;

    struct message_input mi = {};
    mi.delta_lx = a;
    mi.delta_ly = b;
    mi.pad_rt   = run;
    message_input_send(ctx, &mi, &pad_source);
    stick_x = a;
    stick_y = b;
    stick_frames++;
}

// Walk along the segment from `a` to `b`, aiming a little ahead of the
// nearest point on it, so the body keeps to a narrow bridge. True once the
// body is within `near` of b.
bool follow(struct vorn_context *ctx, struct point a, struct point b, float near, bool run = false)
{
    struct scene *s = vorn_get_scene(ctx);
    vec3 pos;
    position(s->control, pos);

    float dx = b.x - a.x, dz = b.z - a.z;
    float len = sqrtf(dx * dx + dz * dz);
    float rx = pos[0] - b.x, rz = pos[2] - b.z;
    if (rx * rx + rz * rz < near * near)
        return true;

    float t = ((pos[0] - a.x) * dx + (pos[2] - a.z) * dz) / len;
    t = fminf(fmaxf(t + 1.5f, 0.0f), len);
    walk_towards(ctx, { a.x + dx * t / len, a.z + dz * t / len }, run);
    return false;
}

// Walk a path of points; true once at its end.
bool follow_path(struct vorn_context *ctx, const std::vector<point> &path, size_t *leg, float near,
                 bool run = false)
{
    while (*leg + 1 < path.size()) {
        bool last = *leg + 2 == path.size();
        if (!follow(ctx, path[*leg], path[*leg + 1], last ? near : 1.0f, run))
            return false;
        if (last)
            return true;
        ++*leg;
    }
    return true;
}

// A mouse click at a UI point (origin bottom left), sent as the window's
// mouse-button handler sends it (origin top left).
void click_ui(struct vorn_context *ctx, float x, float y)
{
    struct ui *ui = vorn_get_ui(ctx);
    struct message_input mi = {};
    mi.click = 1;
    mi.x = (uint32_t)x;
    mi.y = (uint32_t)((float)ui->height - y);
    message_input_send(ctx, &mi, &keyboard_source);
}

// Turn the camera with the right stick until it looks at `to` (within
// `within` degrees); true once it does.
bool look_at(struct vorn_context *ctx, struct point to, float within)
{
    struct scene *s = vorn_get_scene(ctx);
    if (!s->camera)
        return false;
    vec3 eye, fwd = { 0.0f, 0.0f, -1.0f };
    transform_pos(&s->camera->xform, eye);
    transform_rotate_vec3(&s->camera->xform, fwd);
    float tx = to.x - eye[0], tz = to.z - eye[2];
    // The camera's right is forward turned a quarter to the right.
    float side = tx * -fwd[2] + tz * fwd[0];
    float ahead = tx * fwd[0] + tz * fwd[2];
    float off = atan2f(side, ahead) * 180.0f / (float)M_PI;
    if (fabsf(off) <= within)
        return true;

    struct message_input mi = {};
    // Slower near the target, so the turn does not overshoot.
    mi.delta_rx = copysignf(fminf(1.0f, fmaxf(0.15f, fabsf(off) / 60.0f)), off);
    message_input_send(ctx, &mi, &pad_source);
    return false;
}

bool controls(struct vorn_context *ctx, const char *name)
{
    struct scene *s = vorn_get_scene(ctx);
    return s->control && s->control == level_body(name);
}

// -- pictures ---------------------------------------------------------------

// Save the finished frame in the window's back buffer as a PNG; false
// when it could not be saved or shows nothing at all.
bool save_frame(struct vorn_context *ctx, const char *name)
{
    struct shown_frame f;
    if (!shown_frame_read(ctx, &f)) {
        fprintf(stderr, "playthrough: no viewport to read %s from\n", name);
        return false;
    }
    std::string path = std::string(PLAYTHROUGH_OUT) + "/" + name;
    if (!shown_frame_write_png(f, path.c_str()))
        return false;
    fprintf(stderr, "playthrough: saved %s\n", path.c_str());

    // Every frame of the game shows at least the text line at the top left.
    for (unsigned char c : f.rgb)
        if (c)
            return true;
    fprintf(stderr, "playthrough: %s is all black\n", path.c_str());
    return false;
}

// -- the stages -------------------------------------------------------------

// Wall-clock time, which the on-screen texts follow.
double now(struct vorn_context *ctx)
{
    return vorn_get_current_time(ctx);
}

// A moment after the stage's event, once.
bool after(struct play *p, struct vorn_context *ctx, double seconds)
{
    if (!p->mark)
        p->mark = now(ctx);
    return now(ctx) - p->mark >= seconds;
}

bool stage_start(struct play *p, struct vorn_context *ctx)
{
    // The intro's first line fades in one second after the first frame.
    if (!controls(ctx, first_body) || !osd_shows(ctx, game_intro_texts, 4))
        return false;
    if (!after(p, ctx, 2.5))
        return false;
    p->shot = "playthrough-start.png";
    return true;
}

bool stage_first_switch(struct play *p, struct vorn_context *ctx)
{
    struct switch_obj *sobj = level_switch(first_switch);
    if (!sobj)
        return false;
    if (!sobj->connected || !level_planks_down(sobj)) {
        vec3 pos;
        position(sobj->entity, pos);
        walk_towards(ctx, { pos[0], pos[2] });
        return false;
    }
    // Standing on the switch: turn to look along its planks, then show them.
    float x = 0.0f, z = 0.0f, n = 0.0f;
    struct platform_obj *pobj;
    list_for_each_entry(pobj, &sobj->platforms, entry) {
        x += pobj->home[0];
        z += pobj->home[2];
        n += 1.0f;
    }
    if (!look_at(ctx, { x / n, z / n }, 6.0f)) {
        p->mark = 0;
        return false;
    }
    if (!after(p, ctx, 0.5))
        return false;
    p->shot = "playthrough-switch.png";
    return true;
}

bool stage_first_bridge(struct play *p, struct vorn_context *ctx)
{
    static const std::vector<point> path = { { 4.0f, -4.0f }, { 6.0f, 0.0f }, { 23.0f, 0.0f } };
    static size_t leg;
    if (!p->mark) {
        leg = 0;
        p->mark = now(ctx);
    }
    return follow_path(ctx, path, &leg, 1.0f);
}

bool stage_find_second_body(struct play *p, struct vorn_context *ctx)
{
    (void)p;
    struct character_obj *cobj = level_body_record(second_body);
    if (!cobj)
        return false;
    if (cobj->discovered)
        return true;
    vec3 pos;
    position(cobj->entity, pos);
    walk_towards(ctx, { pos[0], pos[2] });
    return false;
}

bool stage_second_switch(struct play *p, struct vorn_context *ctx)
{
    struct switch_obj *sobj = level_switch(second_switch);
    if (!sobj)
        return false;
    if (!sobj->connected || !level_planks_down(sobj)) {
        p->mark = 0;
        vec3 pos;
        position(sobj->entity, pos);
        walk_towards(ctx, { pos[0], pos[2] });
        return false;
    }
    // Let the body come to rest on the switch.
    return after(p, ctx, 0.5);
}

// A click beside the list changes nothing; a click on it hands control to
// the next found body, and another one back.
bool stage_click(struct play *p, struct vorn_context *ctx)
{
    struct ui_element *list = fernmoor_body_list();
    struct ui *ui = vorn_get_ui(ctx);
    if (!list || list->actual_w <= 0.0f)
        return false;
    float x = list->actual_x + list->actual_w / 2, y = list->actual_y + list->actual_h / 2;

    switch (p->clicks++) {
    case 0: {
        // A point on the world, off the list and off the build line (which
        // fill much of a small window).
        struct ui_element *build = ui_build_info_container();
        auto inside = [](struct ui_element *e, float px, float py) {
            return e && px >= e->actual_x && px < e->actual_x + e->actual_w && py >= e->actual_y &&
                   py < e->actual_y + e->actual_h;
        };
        float bx = -1.0f, by = -1.0f;
        for (int i = 1; i < 8 && bx < 0.0f; i++)
            for (int j = 1; j < 8 && bx < 0.0f; j++) {
                float px = (float)ui->width * (float)i / 8, py = (float)ui->height * (float)j / 8;
                if (!inside(list, px, py) && !inside(build, px, py)) {
                    bx = px;
                    by = py;
                }
            }
        if (bx < 0.0f)
            return false;
        click_ui(ctx, bx, by);
        if (!controls(ctx, first_body)) {
            fprintf(stderr, "playthrough: a click beside the body list switched bodies\n");
            p->failed = true;
        }
        return false;
    }
    case 1:
        click_ui(ctx, x, y);
        if (!controls(ctx, second_body)) {
            fprintf(stderr, "playthrough: a click on the body list did not switch to the second body\n");
            p->failed = true;
        }
        return false;
    default:
        click_ui(ctx, x, y);
        if (!controls(ctx, first_body)) {
            fprintf(stderr, "playthrough: a second click on the body list did not switch back\n");
            p->failed = true;
        }
        return true;
    }
}

bool stage_enter(struct play *p, struct vorn_context *ctx)
{
    if (controls(ctx, second_body))
        return true;
    // One press, and another each second until control has moved.
    if (!p->mark || now(ctx) - p->mark >= 1.0) {
        p->mark = now(ctx);
        level_press_key(ctx, GLFW_KEY_ENTER);
    }
    return false;
}

bool stage_second_bridge(struct play *p, struct vorn_context *ctx)
{
    static const std::vector<point> path = { { 34.0f, -3.0f }, { 28.0f, -5.0f }, { 28.0f, -29.0f } };
    static size_t leg;
    if (!p->mark) {
        leg = 0;
        p->mark = now(ctx);
    }
    struct switch_obj *sobj = level_switch(second_switch);
    if (!sobj || !sobj->connected) {
        fprintf(stderr, "playthrough: the second switch let go while crossing\n");
        p->failed = true;
        return false;
    }
    return follow_path(ctx, path, &leg, 1.0f);
}

bool stage_fall(struct play *p, struct vorn_context *ctx)
{
    // South off the third island onto the terraces, then west down them and
    // off the lowest one.
    static const std::vector<point> path = { { 28.0f, -29.0f }, { 28.0f, -48.0f }, { -70.0f, -52.0f } };
    static size_t leg;
    if (!p->mark) {
        leg = 0;
        p->mark = now(ctx);
    }
    if (game_get()->ending)
        return true;
    // Broad islands and drops all the way: running is safe.
    (void)follow_path(ctx, path, &leg, 0.5f, true);
    return false;
}

bool stage_outro(struct play *p, struct vorn_context *ctx)
{
    if (game_get()->main_state != 3 || !osd_shows(ctx, game_outro_texts, 2))
        return false;
    // The first closing line is fully in by two seconds after it started.
    if (!after(p, ctx, 2.5))
        return false;
    p->shot = "playthrough-end.png";
    return true;
}

const struct stage stages[] = {
    { "start: the first body controlled, the intro shown", 30.0, stage_start },
    { "the first body walks onto the first switch and its planks come down", 60.0, stage_first_switch },
    { "the first body crosses the first bridge", 60.0, stage_first_bridge },
    { "the first body finds the second body", 40.0, stage_find_second_body },
    { "the first body holds the second switch", 40.0, stage_second_switch },
    { "clicks: beside the body list nothing, on it the second body and back", 10.0, stage_click },
    { "Enter hands control to the second body", 10.0, stage_enter },
    { "the second body crosses the second bridge", 60.0, stage_second_bridge },
    { "the second body walks off the lowest island and falls to the ending", 120.0, stage_fall },
    { "the closing texts are shown", 15.0, stage_outro },
};

void play_frame(struct vorn_context *ctx, void *data)
{
    auto *p = (struct play *)data;
    p->frames++;
    p->ctx = ctx;
    if (p->exit_asked)
        return;

    // The world runs slow when frames take long (the physics steps at
    // most so far per frame), so stages are timed in world time: a slow
    // machine takes more frames, not more world seconds.
    p->world += fmin(vorn_frame_time(ctx), PHYS_MAX_STEPS * PHYS_STEP);
    double t = p->world;
    if (!p->stage_wall)
        p->stage_wall = now(ctx);

    const struct stage *st = &stages[p->stage];
    if (!p->failed && st->step(p, ctx)) {
        fprintf(stderr, "playthrough: reached after %.1f s of world time, %.1f s wall-clock (frame %u): %s\n",
                t - p->stage_start, now(ctx) - p->stage_wall, p->frames, st->name);
        p->stage++;
        p->stage_start = t;
        p->stage_wall = now(ctx);
        p->mark = 0;
        if (p->stage == std::size(stages)) {
            p->done = true;
            p->exit_asked = true;
            // As the window's close button does.
            display_request_exit();
        }
        return;
    }

    if (p->failed || t - p->stage_start > st->timeout) {
        struct scene *s = vorn_get_scene(ctx);
        vec3 pos = {};
        if (s->control)
            position(s->control, pos);
        struct character *ch = scene_control_character(s);
        fprintf(stderr, "playthrough: FAILED at stage '%s' after %.1f s of world time (frame %u); controlling '%s' at "
                "(%.2f, %.2f, %.2f), %s, standing on '%s'\n",
                st->name, t - p->stage_start, p->frames, s->control ? entity_name(s->control) : "nothing",
                (double)pos[0], (double)pos[1], (double)pos[2],
                ch ? character_state_string[ch->state] : "-",
                ch && ch->collision ? entity_name(ch->collision) : "nothing");
        fprintf(stderr, "playthrough: the stick was last tilted (%.2f, %.2f), in %u frames in all\n",
                (double)stick_x, (double)stick_y, stick_frames);
        p->failed = true;
        p->exit_asked = true;
        display_request_exit();
    }
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    struct play p = {};
    struct fernmoor_hooks hooks = {};
    hooks.frame  = play_frame;
    hooks.data   = &p;
    // Small by default, for speed; PLAYTHROUGH_SIZE=1280x720 for pictures
    // worth looking at.
    hooks.width  = 320;
    hooks.height = 180;
    if (const char *size = getenv("PLAYTHROUGH_SIZE"))
        if (sscanf(size, "%dx%d", &hooks.width, &hooks.height) != 2)
            hooks.width = hooks.height = 0;

    display_set_present_hook(shoot, &p);
    int status = fernmoor_main(argc, argv, envp, &hooks);
    display_set_present_hook(nullptr, nullptr);
    fprintf(stderr, "playthrough: %u frames, game exit status %d\n", p.frames, status);
    if (status)
        return status;
    if (!p.done) {
        if (!p.failed)
            fprintf(stderr, "playthrough: the game ended before stage '%s'\n", stages[p.stage].name);
        return 1;
    }
    if (p.bad_shots) {
        fprintf(stderr, "playthrough: %u of the pictures failed\n", p.bad_shots);
        return 1;
    }
    return 0;
}
