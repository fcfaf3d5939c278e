// core/scene: the world of one engine context.
//
// [SECTION] Set-up and teardown
// [SECTION] Control and per-frame movement
// [SECTION] Input
// [SECTION] Cameras and cascade fitting
// [SECTION] Colour-grading autoswitch
// [SECTION] Level description
// [SECTION] Debug panels
#include "core/scene.h"
#include "core/loading-screen.h"
#include "core/character.h"
#include "core/debug_draw.h"
#include "core/display-glfw.h"
#include "core/fs-ops-posix.h"
#include "core/gltf.h"
#include "core/json.h"
#include "core/librarian.h"
#include "core/logger.h"
#include "core/lut.h"
#include "core/memory.h"
#include "core/messagebus.h"
#include "core/physics.h"
#include "core/render.h"
#include "core/shader.h"
#include "core/ui-debug.h"
#include "core/ui-debug-fs.h"
#include "core/ui-imgui.h"
#include "core/vorn.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <vector>

// -- globals ------------------------------------------------------------------

static const float light_attenuation_default[3] = { 1.0f, 0.0f, 0.0f };
static const float light_ambient_default[3]     = { 0.1f, 0.1f, 0.1f };
static const float light_shadow_tint_default[3] = { 0.1f, 0.1f, 0.1f };

// =============================================================================
// [SECTION] Set-up and teardown
// =============================================================================

cerr scene_init(struct scene *s, struct vorn_context *ctx)
{
    // The zero fill gives the counts, pointers and flags their starting values, and later code
    // relies on them: nr_cameras is 0, json, control and lut_timer are NULL, level_partial is
    // false. It releases nothing, so a scene that is already in use must go through scene_done
    // before it is set up again.
    memset((void *)s, 0, sizeof(*s));
    s->ctx = ctx;

    // Joint 0 is a real joint, so the zero left by the memset would highlight it. -1 matches no
    // joint index and means that no joint is highlighted.
    s->inspector.hl = -1;

    mq_init(&s->mq, s);
    // A zeroed list head is not an empty list: its links have to point back at itself. Without
    // these calls the first walk or list_empty() test would follow NULL.
    list_init(&s->characters);
    list_init(&s->instantiators);
    sfx_container_init(&s->sfxc);

    // Every slot gets the defaults, not just the ones in use, because light_get() hands slots out
    // later and a level may set only a position and a colour. A slot counts as directional until
    // an entity's "light_attenuation" turns that off.
    for (int i = 0; i < LIGHTS_MAX; i++) {
        light_set_attenuation(&s->light, i, light_attenuation_default);
        light_set_directional(&s->light, i, true);
    }
    light_set_ambient(&s->light, light_ambient_default);
    light_set_shadow_tint(&s->light, light_shadow_tint_default);

    // The scene's address is both the handler's data and the key by which scene_done unsubscribes,
    // so the struct must not move while it is subscribed. This is the only step here whose failure
    // is reported.
    cerr err = subscribe(ctx, MT_INPUT, scene_handle_input, s);
    if (cerr_failed(err))
        return err;

    return cerr_ok();
}

// The context must still be alive here, since the unsubscribe calls at the end go through it.
// Characters are released before the model queue, because their entities sit in the entity lists
// of the queue's models. json and file_name are cleared after they are freed, so that
// scene_load_check and scene_save see no level.
void scene_done(struct scene *s)
{
    if (s->json) {
        json_delete(s->json);
        s->json = NULL;
    }

    mem_free(s->file_name);
    s->file_name = NULL;

    // The scene holds each character's last reference; dropping one drops
    // its entity.
    struct character *ch, *next;
    // The walk fetches the following entry before the body runs, because the body gives up the
    // last reference to the current one. The character is unlinked first, so the list never holds
    // a released entry.
    list_for_each_entry_safe(ch, next, &s->characters, entry) {
        list_del(&ch->entry);
        ref_put_last(ch);
    }

    // What is left here are requests that no loaded model has answered by name;
    // model_new_from_json unlinks and frees the ones it serves.
    while (!list_empty(&s->instantiators)) {
        struct instantiator *inst = list_first_entry(&s->instantiators, struct instantiator, entry);
        list_del(&inst->entry);
        mem_free(inst);
    }

    sfx_container_clearout(&s->sfxc);
    mq_release(&s->mq);

    // Input must not reach a scene that is gone or set up again.
    (void)unsubscribe(s->ctx, MT_INPUT, s);

    // The cameras' debug-draw handlers would outlive the cameras they draw through.
    for (int i = 0; i < s->nr_cameras; i++)
        (void)unsubscribe(s->ctx, MT_DEBUG_DRAW, &s->cameras[i]);
}

int scene_add_model(struct scene *s, struct model3dtx *txm)
{
    // The queue takes the model at its tail, which is where mq_model_last and the tail comparison
    // in scene_read look for new models. The result is 0 in every case.
    mq_add_model(&s->mq, txm);
    return 0;
}

// =============================================================================
// [SECTION] Control and per-frame movement
// =============================================================================

void scene_control_next(struct scene *s)
{
    // This is NULL when nothing is controlled or when the controlled entity is not a character's.
    // The choice below then starts from the first character.
    struct character *current = scene_control_character(s);

    // Without characters the control stays where it was. scene_inspector_delete depends on this:
    // it compares s->control again after the call to find out whether anyone took over.
    if (list_empty(&s->characters))
        return;

    struct character *next;
    // The list is walked as a ring. With characters A, B and C, control at A goes to B and control
    // at C goes back to A; with A alone, next is A again.
    if (!current || current == list_last_entry(&s->characters, struct character, entry))
        next = list_first_entry(&s->characters, struct character, entry);
    else
        next = list_next_entry(current, entry);

    s->control = next->entity;
    // A lone character is its own successor. Going on would reset its follow distance and stop it
    // in the middle of a move, so nothing but s->control is written.
    if (next == current)
        return;

    if (current)
        current->camera = NULL;

    next->camera = s->camera;
    character_set_moved(next);
    // the follow distance starts again from its initial value
    if (s->camera)
        s->camera->dist = 10.0f;

    // Input goes to the controlled character alone, so the one left behind would get no further
    // message to end its motion. It is stopped here, after control has passed on.
    if (current)
        character_stop(current, s);

    log_verbose("scene control at: '%s'\n", entity_name(s->control));
    log_debug("scene control at: '%s'\n", entity_name(s->control));
}

void scene_characters_move(struct scene *s)
{
    // A controlled character moves at its own speed, in units per second:
    // its controller turns the motion into a velocity for its body.
    struct character *current = scene_control_character(s);
    // The speed is passed without the frame time, unlike the branch further down, because a
    // character's motion becomes a velocity and not a step.
    if (current)
        motion_compute(&s->mctl, s->camera, current->lin_speed);

    // Every character is stepped, controlled or not: one left behind must
    // fall when its ground goes and land where it comes down.
    struct character *ch;
    list_for_each_entry(ch, &s->characters, entry)
        character_move(ch, s);

    // From here on the controlled entity is not a character. No controller steps it, so it is
    // shifted directly by this frame's distance.
    if (current || !s->control)
        return;

    // The engine's frame time: a stall of several seconds moves no further
    // than the frame logic's longest step.
    float speed = s->lin_speed * (float)vorn_frame_time(s->ctx);
    // The speed is already a distance for this frame: a lin_speed of 4 and a frame time of 0.016
    // give 0.064 units. The computed motion lands in mctl.dx and mctl.dz, which the next lines
    // read.
    motion_compute(&s->mctl, s->camera, speed);

    // The step lies in the horizontal plane; the Y component stays 0, so the entity keeps its
    // height.
    vec3 off = { s->mctl.dx, 0.0f, s->mctl.dz };
    entity3d_move(s->control, off);
    if (s->camera)
        transform_set_updated(&s->camera->xform);
}

void scene_update(struct scene *s)
{
    // The panels come before the model queue's update, so a position or material edited in them is
    // already in use when the entities are updated in the same frame. Each returns at once when no
    // debug UI frame is open.
    scene_parameters_debug(s, 0);
    scene_characters_debug(s);
    scene_entity_inspector_debug(s);
    light_debug(s);

    mq_update(&s->mq);

    struct camera *cam = s->camera;
    if (cam) {
        // A resting stick must not mark the camera as changed, hence the test against zero on each
        // axis. With a deflection of 0.5 and an ang_speed of 2, pitch changes by 1.0 and yaw,
        // below, by 1.5.
        if (s->mctl.rs_dy) {
            camera_add_pitch(cam, s->mctl.rs_dy * s->ang_speed);
            transform_set_updated(&cam->xform);
        }

        // yaw turns faster than pitch for the same deflection
        if (s->mctl.rs_dx) {
            camera_add_yaw(cam, (float)((double)(s->mctl.rs_dx * s->ang_speed) * 1.5));
            transform_set_updated(&cam->xform);
        }

        // The move follows both turns, so it works from this frame's angles.
        camera_move(cam, vorn_get_fps_fine(s->ctx));
    }

    render_options *ropts = vorn_get_render_options(s->ctx);
    if (ropts && ropts->camera_frusta_draws && cam)
        scene_debug_frusta(s, &cam->view);
    if (ropts && ropts->light_frusta_draws)
        scene_debug_frusta(s, &s->light.view[0]);

    // The motion gathered by scene_handle_input is dropped once it has been used.
    // scene_characters_move reads the same state, so it has to run between the input and this
    // reset, or it would find no motion.
    motion_reset(&s->mctl);
}

// =============================================================================
// [SECTION] Input
// =============================================================================

int scene_handle_input(struct vorn_context *ctx, struct message *m, void *data)
{
    auto *s = (struct scene *)data;
    struct message_input *mi = &m->input;
    struct camera *cam = s->camera;

    // The return value is 0 on every path, whether or not the message was used.
    if (m->type != MT_INPUT)
        return 0;

    // Freeze what the frusta debug draws show until the next press.
    if (mi->debug_camera || (mi->pad_lb && mi->pad_rb)) {
        if (cam) {
            debug_camera_action(cam);
            // scene_camera_calc goes on rewriting subview every frame, while scene_debug_frusta
            // draws debug_subview. Copying one into the other at a key press is what makes the
            // drawn frusta stand still while the camera moves on.
            memcpy(cam->view.debug_subview, cam->view.subview, sizeof(cam->view.debug_subview));
        }
        struct view *lv = &s->light.view[0];
        memcpy(lv->debug_subview, lv->subview, sizeof(lv->debug_subview));
    }

    if (mi->exit)
        display_request_exit();

    if (mi->tab || mi->stick_r)
        scene_control_next(s);

    // Only a mark is set here. The projection is rebuilt from the new viewport size when
    // scene_camera_calc next runs for this camera.
    if (mi->resize && cam)
        cam->view.proj_update = true;

    if (mi->fullscreen) {
        // the command line may have entered fullscreen without the scene
        if (display_is_fullscreen())
            s->fullscreen = 1;
        // The flag mirrors the display's state and decides the direction. If the display entered
        // fullscreen on its own, the flag has just been raised from 0 to 1, so this press leaves
        // fullscreen and the flag ends at 0; without that correction the first press would ask for
        // fullscreen a second time.
        if (!s->fullscreen)
            display_enter_fullscreen();
        else
            display_leave_fullscreen();
        s->fullscreen = !s->fullscreen;
        log_verbose("fullscreen: %d\n", s->fullscreen);
    }

    if (mi->verbose) {
        log_msg("toggle noise\n");
        struct message cm;
        // The message is cleared as a whole, so that a receiver finds no other command set by
        // leftover stack contents.
        memset((void *)&cm, 0, sizeof(cm));
        cm.type = MT_COMMAND;
        cm.cmd.toggle_noise = 1;
        message_send(ctx, &cm);
    }

    // What stands above works in a paused game too: the debug freeze, exit, change of control,
    // resize, fullscreen and the log toggle. Zoom and motion stop here, so no motion piles up in
    // mctl during a pause.
    if (vorn_is_paused(ctx))
        return 0;

    if (cam) {
        // A zoom of 1 switches on, 2 switches off and anything else leaves the state alone. The
        // projection is marked only when the state really changes, so repeated messages with the
        // same value cost no rebuild.
        if (mi->zoom == 1) {
            if (!cam->zoom)
                cam->view.proj_update = true;
            cam->zoom = 1;
        } else if (mi->zoom == 2) {
            if (cam->zoom)
                cam->view.proj_update = true;
            cam->zoom = 0;
        }
    }

    // The message is folded into mctl, where it waits for scene_characters_move and scene_update
    // later in the frame.
    motion_parse_input(&s->mctl, m);

    struct character *ch = scene_control_character(s);
    if (ch)
        character_handle_input(ch, s, m);

    return 0;
}

// =============================================================================
// [SECTION] Cameras and cascade fitting
// =============================================================================

cres(int) scene_camera_add(struct scene *s)
{
    // Cameras live in a fixed array inside the scene and never move, so s->camera and the address
    // given to the debug-draw handler stay valid. A full array refuses the new camera without
    // touching the existing ones.
    if (s->nr_cameras < 0 || s->nr_cameras >= SCENE_CAMERAS_MAX)
        return cres_from_cerr(int, cerr_error_reason(CERR_TOO_LARGE, "scene has %d cameras already",
                                                     s->nr_cameras));

    struct camera *c = &s->cameras[s->nr_cameras];
    camera_init(c);
    // The newest camera becomes the current one, so the order in which cameras are added decides
    // which of them the scene follows.
    s->camera = c;

    // Debug shapes are projected through every camera; the scene goes on
    // without them when the handler cannot be subscribed.
    cerr err = debug_draw_install(s->ctx, c);
    if (cerr_failed(err)) {
        char buf[512];
        cerr_strbuf(buf, sizeof(buf), &err);
        log_err("[%s] failed to initialize debug draw", buf);
    }

    // The count goes up after the index is taken: the first camera returns 0 and leaves nr_cameras
    // at 1. A failed debug-draw handler does not change the result.
    return cres_ok(int, s->nr_cameras++);
}

void scene_cameras_calc(struct scene *s)
{
    for (int i = 0; i < s->nr_cameras; i++)
        scene_camera_calc(s, i);
}

void scene_camera_calc(struct scene *s, int idx)
{
    // An index without a camera is ignored silently. This also covers a scene with no cameras, so
    // s->camera is set whenever the code below runs.
    if (idx < 0 || idx >= s->nr_cameras)
        return;

    int width = 0, height = 0;
    vorn_get_viewport(s->ctx, NULL, NULL, &width, &height);

    struct camera *cam = &s->cameras[idx];
    // The projection comes first because the frustum below depends on it. Zoom passes the factor
    // 0.5 in place of 1.0, and a change of zoom takes effect through the proj_update mark that the
    // input handler sets.
    view_update_perspective_projection(&cam->view, width, height, cam->zoom ? 0.5f : 1.0f);

    // the current camera follows, once per calculated camera
    camera_update(s->camera, s);

    // The order carries data forward: camera_update may have just moved the transform, the view is
    // made from the transform, the frustum from the view, and the light's view further down is
    // fitted to that frustum. Swapping any two would use values from the previous frame.
    view_update_from_angles(&cam->view, &cam->xform);
    view_calc_frustum(&cam->view);

    // The entity updates choose the enclosing entity afresh every frame.
    entity3d *env = cam->enclosing_entity;
    // The choice is saved in env before it is cleared, so this frame still uses it. If no entity
    // claims the camera by the next calculation, the field is NULL and the shadow view gets no
    // extra depth.
    cam->enclosing_entity = NULL;

    float near_backup = 0.0f;
    // Without an enclosing entity the value stays 0. With one, it is worked out from the light's
    // direction and the entity's extent along the three axes.
    if (env)
        near_backup = camera_shadow_near_backup(&s->light.dir[0], entity3d_aabb_X(env),
                                                entity3d_aabb_Y(env), entity3d_aabb_Z(env));

    // Variance shadow maps want near and far in the usual order, the depth
    // comparison the exchanged one.
    render_options *ropts = vorn_get_render_options(s->ctx);
    // Only light 0 has its shadow view refitted each frame. Other lights keep the view they were
    // given when the level was loaded.
    struct view *lv = &s->light.view[0];
    // The outer cascades are refitted (and their maps redrawn) only in turn
    // or when the camera leaves what their kept fits cover.
    view_update_staggered(lv, &cam->view, &s->light.dir[0], near_backup, !ropts->shadow_vsm);
    view_calc_frustum(lv);
}

// =============================================================================
// [SECTION] Colour-grading autoswitch
// =============================================================================

void scene_lut_autoswitch_set(struct scene *s)
{
    // A pending timer is cancelled before the new one is set, so two chains of switches never run
    // side by side. Clearing the pointer here also leaves it NULL when setting the new timer
    // fails.
    if (s->lut_timer) {
        vorn_timer_cancel(s->ctx, s->lut_timer);
        s->lut_timer = NULL;
    }

    // An interval of 0 is passed on like any other; it is scene_lut_autoswitch that takes 0 as off
    // and ends the chain. Moving the slider from 10 to 30 drops the rest of the 10 seconds and
    // starts a full 30.
    cres(vorn_timer *) res = vorn_timer_set(s->ctx, NULL, scene_lut_autoswitch, s,
                                            (double)s->lut_autoswitch);
    if (!cerr_failed(res.err))
        s->lut_timer = res.val;
}

void scene_lut_autoswitch(void *data)
{
    auto *s = (struct scene *)data;
    struct list *list = vorn_lut_list(s->ctx);
    struct lut *cur = vorn_get_render_options(s->ctx)->lighting_lut;

    // Every return without a re-arm lets the engine free the timer that
    // fired: forget it.
    if (!s->lut_autoswitch || !list || list_empty(list) || !cur) {
        s->lut_timer = NULL;
        return;
    }

    // The successor is looked up from the table now in use, not from a stored position, so a table
    // picked by hand in the meantime is where the cycle goes on.
    cres(struct lut *) next = lut_next(list, cur);
    if (cerr_failed(next.err)) {
        s->lut_timer = NULL;
        return;
    }

    lut_apply(s, next.val);

    // The timer that has just fired is handed in again to be re-armed, where
    // scene_lut_autoswitch_set passes NULL to get a new one. If re-arming fails the pointer is
    // dropped, as on the early returns.
    cres(vorn_timer *) res = vorn_timer_set(s->ctx, s->lut_timer, scene_lut_autoswitch, s,
                                            (double)s->lut_autoswitch);
    s->lut_timer = cerr_failed(res.err) ? NULL : res.val;
}

// =============================================================================
// [SECTION] Level description
// =============================================================================

// Models counted and loaded by every load of the process: the loading
// screen's progress is nr_models / total_models.
static unsigned int total_models;
// Neither counter is reset between levels. After a level with 4 models, one with 6 more starts its
// progress at 4/10 and not at 0.
static unsigned int nr_models;

// Copy a name into a 128-byte field, cut to 127 bytes without splitting a
// UTF-8 character.
static void copy_name(char dst[128], const char *src)
{
    // Take 126 plain characters followed by a two-byte one and more text. The length is first 127,
    // and src[127] is a continuation byte, so len drops to 126, where the lead byte stops the
    // loop; 126 bytes are copied and the half character is left out. A name of exactly 127 bytes
    // has 0 at src[127] and is kept whole.
    size_t len = strnlen(src, 127);
    if (len == 127 && src[127])
        while (len && ((unsigned char)src[len] & 0xc0) == 0x80)
            len--;
    memcpy(dst, src, len);
    dst[len] = 0;
}

// Read the first three numbers of an array as floats; an array of fewer
// than three would leave components undefined: it is refused.
static bool read_vec3(JsonNode *node, float out[3])
{
    double v[3];
    // A nonzero result means that three numbers could not be read, and out is then left untouched.
    // [1, 2, 3, 4] gives 1, 2, 3, while [1, 2] is refused.
    if (json_double_array_head(node, v, 3))
        return false;
    for (int i = 0; i < 3; i++)
        out[i] = (float)v[i];
    return true;
}

// An entry's place in its array, for messages.
static int json_index(JsonNode *n)
{
    int pos = 0;
    // The place is the number of entries before this one, so messages count from 0: the third
    // entry is reported as 2.
    for (n = n->prev; n; n = n->prev)
        pos++;
    return pos;
}

// A refused light refuses the level: the message is all the player gets.
static cerr scene_add_light_from_json(struct scene *s, JsonNode *light)
{
    int entry = json_index(light);
    if (light->tag != JSON_OBJECT) {
        log_err("light entry %d: not an object\n", entry);
        return cerr_error(CERR_INVALID_FORMAT);
    }

    float v[3];
    // The three kinds of entry exclude each other, in this order: ambient colour, shadow tint,
    // positioned light. An entry with "ambient_color" returns before its other members are looked
    // at.
    JsonNode *ambient = json_find_member(light, "ambient_color");
    if (ambient) {
        if (ambient->tag != JSON_ARRAY || !read_vec3(ambient, v)) {
            log_err("light entry %d: \"ambient_color\" is not three numbers\n", entry);
            return cerr_error(CERR_INVALID_FORMAT);
        }
        light_set_ambient(&s->light, v);
        return cerr_ok();
    }

    JsonNode *tint = json_find_member(light, "shadow_tint");
    if (tint) {
        if (tint->tag != JSON_ARRAY || !read_vec3(tint, v)) {
            log_err("light entry %d: \"shadow_tint\" is not three numbers\n", entry);
            return cerr_error(CERR_INVALID_FORMAT);
        }
        light_set_shadow_tint(&s->light, v);
        return cerr_ok();
    }

    JsonNode *jpos = json_find_member(light, "position");
    JsonNode *jcolor = json_find_member(light, "color");
    // A missing member and one of the wrong type are treated alike, so the tag is tested before
    // read_vec3 walks the node as an array.
    if (!jpos || jpos->tag != JSON_ARRAY || !jcolor || jcolor->tag != JSON_ARRAY) {
        log_err("light entry %d: \"position\" and \"color\" arrays are both needed\n", entry);
        return cerr_error(CERR_INVALID_FORMAT);
    }

    float pos[3], color[3];
    // The second read_vec3 call, inside the message, only finds out which of the two arrays
    // failed; it reads the position again and changes nothing that is used later.
    if (!read_vec3(jpos, pos) || !read_vec3(jcolor, color)) {
        log_err("light entry %d: \"%s\" is not three numbers\n", entry,
                read_vec3(jpos, pos) ? "color" : "position");
        return cerr_error(CERR_INVALID_FORMAT);
    }

    // The shadow view is fitted to the current camera's view: without one
    // there is nothing to fit it to.
    if (!s->camera) {
        log_err("light entry %d: a positioned light needs a camera\n", entry);
        return cerr_error_reason(CERR_INVALID_ARGUMENTS, "a light needs a camera");
    }

    // The slot is taken only after every check of the entry has passed, so a refused entry does
    // not use up a light. A full table refuses the level.
    cres(int) res = light_get(&s->light);
    if (cerr_failed(res.err)) {
        log_err("light entry %d: the light table is full (%d lights)\n", entry, LIGHTS_MAX);
        return res.err;
    }
    int idx = res.val;

    light_set_pos(&s->light, idx, pos);
    light_set_color(&s->light, idx, color);

    render_options *ropts = vorn_get_render_options(s->ctx);
    bool vsm = ropts && ropts->shadow_vsm;
    // Each light owns three consecutive floats, so light 2 uses dir[6] to dir[8]. The light shines
    // from its position towards the origin: a position of (10, 20, 0) gives the direction (-10,
    // -20, 0). Subtracting from 0 keeps a zero component positive, where negation would give -0.
    float *dir = &s->light.dir[idx * 3];
    for (int i = 0; i < 3; i++)
        dir[i] = 0.0f - pos[i];
    // This is a first fit with no extra depth for an enclosing entity. For light 0,
    // scene_camera_calc replaces it in the following frames.
    view_update_from_frustum(&s->light.view[idx], &s->camera->view, dir, 0.0f, !vsm);

    return cerr_ok();
}

// Add one member of an "sfx" object (name: sound file) to a container.
static cerr sfx_add_from_json(struct sfx_container *sfxc, struct sound_context *sctx, JsonNode *sfx)
{
    // Failures are logged as warnings because both callers discard the result: an effect that
    // cannot be added is lost alone, and the level goes on loading.
    if (sfx->tag != JSON_STRING) {
        log_warn("sound effect '%s': not a file name, skipped\n", sfx->key);
        return cerr_error(CERR_PARSE_FAILED);
    }

    // A context without sound is a normal way to run, so the effects are skipped one by one. A
    // later lookup by name then finds nothing, and play_cue stays silent.
    if (!sctx) {
        log_warn("no sound: skipping sound effect '%s'\n", sfx->key);
        return cerr_error(CERR_INVALID_ARGUMENTS);
    }

    cres(struct sfx *) res = sfx_new(sfxc, sfx->key, sfx->string_, sctx);
    if (cerr_failed(res.err)) {
        char buf[256];
        cerr_strbuf(buf, sizeof(buf), &res.err);
        log_warn("sound effect '%s' ('%s') skipped: %s\n", sfx->key, sfx->string_, buf);
    }
    return res.err;
}

// -- animation sound cues -------------------------------------------------------

// The effect to play for a cue: from the model the character stands on when
// it has one of that name, else from the scene; none in the air or for an
// entity that is not a character's.
struct sfx *scene_get_sfx(struct scene *s, entity3d *e, const char *name)
{
    auto *ch = (struct character *)e->priv;
    if (!ch || ch->airborne)
        return NULL;

    struct sfx *sfx = NULL;
    if (ch->collision)
        sfx = sfx_get(&ch->collision->txmodel->model->sfxc, name);
    if (!sfx)
        sfx = sfx_get(&s->sfxc, name);
    return sfx;
}

static void play_cue(struct scene *s, entity3d *e, const char *name)
{
    struct sfx *sfx = scene_get_sfx(s, e, name);
    if (sfx)
        sfx_play(sfx);
}

// Alternating steps, `segments` of them per cycle, at t = (2k + 1) / n; the
// count advances before the lookup, so a missing effect is not retried.
static void motion_frame_sfx(struct queued_animation *qa, entity3d *e, struct scene *s, double t)
{
    // With 8 segments the steps fall due at t = 1/8, 3/8, 5/8 and so on: a counter of 0 waits for
    // 0.125, a counter of 1 for 0.375. A call plays at most one step, so a long frame that passes
    // two marks plays the second on the next call. Zero segments return before the division and
    // mean no steps.
    struct animation *an = darray_get(e->txmodel->model->animations, qa->animation);
    unsigned int n = an->segments;
    if (!n || t < (2.0 * qa->counter + 1.0) / n)
        return;

    // The parity is taken after the increment, so the first step of a run is the right foot
    // (counter 1) and the second the left (counter 2).
    qa->counter++;
    play_cue(s, e, (qa->counter & 1) ? "footstep_right" : "footstep_left");
}

// One left step at the first frame of a stop or a landing.
static void fall_frame_sfx(struct queued_animation *qa, entity3d *e, struct scene *s, double t)
{
    (void)t;
    // The counter serves here as a flag that the step has been played. It is set before the
    // lookup, so a missing effect is not searched for again in every frame.
    if (qa->counter)
        return;
    qa->counter = 1;
    play_cue(s, e, "footstep_left");
}

// One right step once half of the clip has played.
static void jump_to_motion_frame_sfx(struct queued_animation *qa, entity3d *e, struct scene *s,
                                     double t)
{
    if (t < 0.5 || qa->counter)
        return;
    qa->counter = 1;
    play_cue(s, e, "footstep_right");
}

// The names are the keys of an entry's "animations" object, not the clip names in the model file.
// instance_setup_animations installs the matching callback; a clip under any other key gets none
// from here.
static const struct animation_sfx {
    const char  *name;
    ::frame_fn  frame_fn;
} animation_sfx[] = {
    { "motion",         motion_frame_sfx },
    { "motion_stop",    fall_frame_sfx },
    { "fall_to_idle",   fall_frame_sfx },
    { "jump_to_idle",   fall_frame_sfx },
    { "jump_to_motion", jump_to_motion_frame_sfx },
};

// -- model entries --------------------------------------------------------------

double clampd(double x, double lo, double hi)
{
    // For a step count the caller truncates first: 8.9 becomes 8, -3 becomes 0, which switches the
    // steps off, and 1e12 becomes INT_MAX, so the conversion to an integer stays in range.
    if (x > hi)
        return hi;
    if (x < lo)
        return lo;
    return x;
}

// Physics settings of every instance of a model entry.
struct model_physics {
    double      bounce, bounce_vel, mass, yoffset, radius, length;
    geom_class  geom;
    int         type;
};

// The model-wide settings of one entry, as read from its members; a later
// member of the same key wins.
struct model_entry {
    // The strings and nodes point into the level's JSON tree and are not copied. They hold as long
    // as the tree does, so anything that outlives the load has to be duplicated.
    const char          *name, *gltf;
    JsonNode            *physics, *entity, *character, *animations, *sfx;
    bool                terrain_clamp, cull_face, alpha_blend, can_dash, can_jump;
    bool                outline_exclude, fix_origin;
    // For metallic and roughness a negative value means that the entry gave none; the material
    // then keeps what the model file says. The defaults are set in model_new_from_json.
    double              speed, motion_segments, metallic, roughness;
    struct model_physics phys;
};

static void read_model_physics(JsonNode *physics, struct model_physics *p)
{
    // Type and key must both match. A "mass" written as text is ignored and leaves the mass at its
    // default of 1, and an unknown key is passed over without a message.
    for (JsonNode *m = json_first_child(physics); m; m = m->next) {
        if (m->tag == JSON_NUMBER) {
            if (!strcmp(m->key, "bounce"))
                p->bounce = m->number_;
            else if (!strcmp(m->key, "bounce_vel"))
                p->bounce_vel = m->number_;
            else if (!strcmp(m->key, "mass"))
                p->mass = m->number_;
            else if (!strcmp(m->key, "yoffset"))
                p->yoffset = m->number_;
            else if (!strcmp(m->key, "radius"))
                p->radius = m->number_;
            else if (!strcmp(m->key, "length"))
                p->length = m->number_;
        } else if (m->tag == JSON_STRING) {
            // an unknown text keeps the previous value
            if (!strcmp(m->key, "geom")) {
                if (!strcmp(m->string_, "sphere"))
                    p->geom = GEOM_SPHERE;
                else if (!strcmp(m->string_, "capsule"))
                    p->geom = GEOM_CAPSULE;
                else if (!strcmp(m->string_, "trimesh"))
                    p->geom = GEOM_TRIMESH;
            } else if (!strcmp(m->key, "type")) {
                if (!strcmp(m->string_, "body"))
                    p->type = PHYS_BODY;
                else if (!strcmp(m->string_, "geom"))
                    p->type = PHYS_GEOM;
            }
        }
    }
}

static void read_model_entry(JsonNode *model, struct model_entry *me)
{
    // Members are sorted by type first and by key second, so one of the wrong type counts as
    // absent: "can_jump": 1 is a number and leaves can_jump false. Nothing is validated here; that
    // is left to model_new_from_json, which knows the defaults.
    for (JsonNode *m = json_first_child(model); m; m = m->next) {
        const char *k = m->key;
        switch (m->tag) {
        case JSON_STRING:
            if (!strcmp(k, "name"))
                me->name = m->string_;
            else if (!strcmp(k, "gltf"))
                me->gltf = m->string_;
            break;
        case JSON_BOOL:
            if (!strcmp(k, "terrain_clamp"))
                me->terrain_clamp = m->bool_;
            else if (!strcmp(k, "cull_face"))
                me->cull_face = m->bool_;
            else if (!strcmp(k, "alpha_blend"))
                me->alpha_blend = m->bool_;
            else if (!strcmp(k, "can_dash"))
                me->can_dash = m->bool_;
            else if (!strcmp(k, "can_jump"))
                me->can_jump = m->bool_;
            else if (!strcmp(k, "outline_exclude"))
                me->outline_exclude = m->bool_;
            else if (!strcmp(k, "fix_origin"))
                me->fix_origin = m->bool_;
            break;
        case JSON_NUMBER:
            if (!strcmp(k, "speed"))
                me->speed = m->number_;
            else if (!strcmp(k, "motion_segments"))
                me->motion_segments = m->number_;
            else if (!strcmp(k, "metallic"))
                me->metallic = m->number_;
            else if (!strcmp(k, "roughness"))
                me->roughness = m->number_;
            break;
        case JSON_OBJECT:
            if (!strcmp(k, "physics"))
                me->physics = m;
            else if (!strcmp(k, "animations"))
                me->animations = m;
            else if (!strcmp(k, "sfx"))
                me->sfx = m;
            break;
        case JSON_ARRAY:
            // an empty array counts as absent
            if (!strcmp(k, "entity"))
                me->entity = json_first_child(m) ? m : NULL;
            else if (!strcmp(k, "character"))
                me->character = json_first_child(m) ? m : NULL;
            break;
        default:
            break;
        }
    }
}

// Numbers the physics cannot take for any instance refuse the entry, as a
// mass at or below 0 does; sizes that depend on an instance's scale are
// the body's own to refuse.
static bool model_physics_usable(const struct model_entry *me)
{
    const struct model_physics *p = &me->phys;
    // Each condition says what is acceptable, so NaN fails the range tests. The mass matters only
    // for a PHYS_BODY; the others are checked for either type. A bounce of 1e39 is finite as a
    // double but infinite as a float, and is refused. bounce_vel may be infinite, which is its
    // default.
    const struct {
        const char  *key;
        double      v;
        bool        ok;
    } checks[] = {
        { "mass", p->mass, p->type != PHYS_BODY ||
                           (p->mass >= PHYS_MIN_MASS && p->mass <= PHYS_MAX_MASS) },
        { "radius", p->radius, std::isfinite(p->radius) && fabs(p->radius) <= PHYS_MAX_COORD },
        { "yoffset", p->yoffset, std::isfinite(p->yoffset) && fabs(p->yoffset) <= PHYS_MAX_COORD },
        { "length", p->length, std::isfinite(p->length) },
        // narrowed to floats; no bounce is slower than none at all
        { "bounce", p->bounce, std::isfinite((float)p->bounce) },
        { "bounce_vel", p->bounce_vel, !std::isnan(p->bounce_vel) },
    };
    // The first value that fails is reported by key and number, and the rest are not looked at.
    for (const auto &c : checks)
        if (!c.ok) {
            log_err("model '%s': \"%s\" %g cannot be used\n", me->name, c.key, c.v);
            return false;
        }
    return true;
}

// Turned by anything but whole turns.
static bool entity_turned(entity3d *e)
{
    // For a turn by an angle a, the first three components of a unit quaternion have the squared
    // length sin²(a/2). A turn of 360 degrees gives 0 and counts as unturned, where comparing with
    // the identity would not, since the fourth component is then -1. The limit of 1e-12 lets
    // through about two millionths of a radian.
    const float *q = transform_rotation_quat(&e->xform);
    return (double)q[0] * q[0] + (double)q[1] * q[1] + (double)q[2] * q[2] > 1e-12;
}

// Give a new instance its body with the entry's contact parameters; a
// character's body waits, disabled, until the character moves.
static void instance_add_physics(struct scene *s, entity3d *e, const struct model_entry *me,
                                 bool character)
{
    const struct model_physics *p = &me->phys;
    entity3d_add_physics(e, vorn_get_phys(s->ctx), p->mass, p->geom, p->type, p->yoffset,
                         p->radius, p->length);
    // The entity can come back without a body, and then there is nothing to set contact values on
    // or to disable. The entity itself stays in the scene.
    if (!e->phys_body)
        return;

    phys_contact_params params = { .bounce = (float)p->bounce, .bounce_vel = (float)p->bounce_vel };
    _phys_body_set_contact_params(e->phys_body, &params);
    if (character)
        phys_body_enable(e->phys_body, false);

    // A static mesh is built as the file has it: bodies meet it where it
    // would stand unturned, not where it is drawn.
    if (p->geom == GEOM_TRIMESH && !phys_body_has_body(e->phys_body) && entity_turned(e))
        log_warn("model '%s', entity '%s': turned, but its collision mesh is not: "
                 "bodies meet it unturned\n", me->name, entity_name(e));
}

// Name the model's clips as the entry says, install their sound cues, and
// start a character in its start pose when the model has one.
static void instance_setup_animations(struct scene *s, entity3d *e, struct character *ch,
                                      const struct model_entry *me)
{
    struct model3d *model = e->txmodel->model;
    // The settings apply to a model that is animated and an entry that names its clips. Returning
    // here also skips the start pose.
    if (!entity_animated(e) || !me->animations)
        return;

    // The key is the name the game uses and the value is the clip's name in the file: "motion":
    // "Walk" renames the clip Walk to motion. The renaming is done on the model, which all
    // instances share, so for a second instance Walk is no longer found and the entry is passed
    // over.
    for (JsonNode *m = json_first_child(me->animations); m; m = m->next) {
        if (m->tag != JSON_STRING)
            continue;
        int idx = animation_by_name(model, m->string_);
        if (idx < 0)
            continue;

        struct animation *an = darray_get(model->animations, idx);
        // The clip gets a copy of its own, because the key belongs to the JSON tree and the clip's
        // name is freed separately from it.
        char *name = json_strdup(m->key);
        mem_free(an->name);
        an->name = name;

        // A count of steps per cycle: negative or beyond int makes no sense
        // and is clamped.
        if (!strcmp(m->key, "motion"))
            an->segments = (unsigned int)clampd(trunc(me->motion_segments), 0, INT_MAX);

        for (const auto &row : animation_sfx)
            if (!strcmp(m->key, row.name)) {
                an->frame_cb = row.frame_fn;
                break;
            }
    }

    if (ch && animation_by_name(model, "start") >= 0 &&
        animation_by_name(model, "start_to_idle") >= 0) {
        // Both clips are needed: a character put into CS_START without a "start_to_idle" clip
        // would lack the animation that leads out of it. State and animation are set together so
        // that they agree from the first frame.
        ch->state = CS_START;
        animation_push_by_name(e, s, "start", true, true);
    }
}

// Create one instance of an entry's model; an element that stops early keeps
// what was set before it stopped.
static void instance_new_from_json(struct scene *s, struct model3dtx *txm, JsonNode *el,
                                   const struct model_entry *me, bool character)
{
    // An element that is not an object is skipped without a message, and the elements after it are
    // still created.
    if (el->tag != JSON_OBJECT)
        return;

    entity3d *e;
    struct character *ch = NULL;
    // A character brings its own entity, so the two branches differ in who made e; everything
    // below works on e alike. When either cannot be made, this one instance is lost and the load
    // goes on.
    if (character) {
        cres(struct character *) res = ref_new_checked(character, .txmodel = txm, .scene = s);
        if (cerr_failed(res.err)) {
            log_err("model '%s': couldn't make a character\n", me->name);
            return;
        }
        ch = res.val;
        e = ch->entity;
        e->skip_culling = true;
        ch->can_dash = me->can_dash;
        ch->can_jump = me->can_jump;
    } else {
        cres(entity3d *) res = ref_new_checked(entity3d, .txmodel = txm);
        if (cerr_failed(res.err)) {
            log_err("model '%s': couldn't make an entity\n", me->name);
            return;
        }
        e = res.val;
    }

    // The element's own value wins over the entry's. A value that is not a boolean counts as
    // absent.
    JsonNode *jv = json_find_member(el, "outline_exclude");
    e->outline_exclude = jv && jv->tag == JSON_BOOL ? jv->bool_ : me->outline_exclude;

    jv = json_find_member(el, "name");
    if (jv && jv->tag == JSON_STRING) {
        mem_free(e->name);
        e->name = json_strdup(jv->string_);
    }

    // [x, y, z, scale, turn about Y in degrees]; the turn is optional.
    JsonNode *jpos = json_find_member(el, "position");
    if (!jpos || jpos->tag != JSON_ARRAY)
        return;
    // [10, 0, -5, 2, 90] places the entity at (10, 0, -5) with scale 2 and a quarter turn about Y.
    // The loop leaves c at the fourth element, where the scale is read, so the position has to be
    // read first.
    JsonNode *c = json_first_child(jpos);
    vec3 e_pos = {};
    for (int i = 0; i < 3; i++, c = c->next) {
        if (!c || c->tag != JSON_NUMBER)
            return;
        // The range is tested on the narrowed float, since that is what the entity will hold. The
        // test is written as a negated comparison because NaN fails every comparison and is
        // thereby refused too.
        e_pos[i] = (float)c->number_;
        // Out there neither physics nor drawing works: the element stops.
        if (!(fabs((double)e_pos[i]) <= PHYS_MAX_COORD)) {
            log_err("model '%s', entity '%s': position %g must be within %g of the origin\n",
                    me->name, entity_name(e), c->number_, PHYS_MAX_COORD);
            return;
        }
    }
    entity3d_position(e, e_pos);

    // A scale at or below 0 makes a box without volume or turned inside out,
    // which bodies cannot be made from: the element stops as without one.
    if (!c || c->tag != JSON_NUMBER)
        return;
    if (!(c->number_ > 0.0)) {
        log_err("model '%s': scale %f must be above 0\n", me->name, c->number_);
        return;
    }
    // A positive double can still be useless as a float: 1e-60 becomes 0 and 1e300 becomes
    // infinity. So the narrowed value is tested again.
    float scale = (float)c->number_;
    if (!std::isfinite(scale) || !(scale > 0.0f)) {
        log_err("model '%s', entity '%s': scale %g is beyond a float\n", me->name, entity_name(e),
                c->number_);
        return;
    }
    entity3d_scale(e, scale);
    c = c->next;
    if (c && c->tag == JSON_NUMBER) {
        // A turn such as 1e39 becomes infinite as a float and would give a rotation without
        // meaning. The element then stops with its position and scale already set.
        float turn = (float)c->number_;
        if (!std::isfinite(turn)) {
            log_err("model '%s', entity '%s': turn %g must be finite\n", me->name,
                    entity_name(e), c->number_);
            return;
        }
        entity3d_rotate(e, 0, to_radians(turn), 0);
    }

    float v[3];
    // The loop runs once and exists for its breaks: a fault in one light setting skips the
    // remaining light settings, while bloom, body and animations below are still handled.
    do {
        jv = json_find_member(el, "light_color");
        // The entity stands without (part of) its light: say so, or a
        // level author sees only a darker world.
        auto no_light = [&](const char *why) {
            log_warn("model '%s', entity '%s': %s\n", me->name, entity_name(e), why);
        };
        if (jv && jv->tag == JSON_ARRAY) {
            // The slot is taken before the colour is read. With a malformed colour the entity
            // therefore keeps its light in the default colour, but offset and attenuation are not
            // applied.
            cres(int) res = light_get(&s->light);
            if (cerr_failed(res.err)) {
                no_light("no light of its own: the light table is full");
                break;
            }
            e->light_idx = res.val;
            if (!read_vec3(jv, v)) {
                no_light("\"light_color\" is not three numbers: its light keeps the default colour");
                break;
            }
            light_set_color(&s->light, e->light_idx, v);
        }

        jv = json_find_member(el, "light_offset");
        if (jv && jv->tag == JSON_ARRAY && e->light_idx >= 0) {
            if (!read_vec3(jv, v)) {
                no_light("\"light_offset\" is not three numbers: ignored with what follows it");
                break;
            }
            vec3_dup(e->light_offset, v);
        }

        jv = json_find_member(el, "light_attenuation");
        if (jv && jv->tag == JSON_ARRAY && e->light_idx >= 0) {
            if (!read_vec3(jv, v)) {
                no_light("\"light_attenuation\" is not three numbers: ignored");
                break;
            }
            light_set_attenuation(&s->light, e->light_idx, v);
            // An attenuation turns the light from a directional one, as scene_init set it, into
            // one that fades with distance. An entity light without "light_attenuation" stays
            // directional.
            light_set_directional(&s->light, e->light_idx, false);
        }
    } while (0);

    jv = json_find_member(el, "bloom_intensity");
    if (jv && jv->tag == JSON_NUMBER)
        e->bloom_intensity = (float)jv->number_;
    jv = json_find_member(el, "bloom_threshold");
    if (jv && jv->tag == JSON_NUMBER)
        e->bloom_threshold = (float)jv->number_;

    // Grounding can change the entity's height, so it comes before the matrix and the body, which
    // are both built from the final position.
    if (me->terrain_clamp)
        phys_ground_entity(vorn_get_phys(s->ctx), e);

    if (ch)
        ch->speed = (float)me->speed;

    // The matrix is filled now and not left to the next update, because parts_follow_entities
    // copies it for the other meshes of the file.
    transform_translate_mat4x4(&e->xform, e->mx);
    mat4x4_scale_aniso(e->mx, e->mx, e->scale, e->scale, e->scale);

    // This is reached only with a valid position and scale. An element that returned earlier
    // stands in the scene without a body and without its clips set up.
    if (me->physics)
        instance_add_physics(s, e, me, character);

    instance_setup_animations(s, e, ch, me);
}

// The model settings a model entry gives.
static void model_settings_from_entry(struct scene *s, struct model3dtx *txm,
                                      const struct model_entry *me)
{
    struct model3d *m = txm->model;
    m->cull_face = me->cull_face;
    m->alpha_blend = me->alpha_blend;
    // The default of -1 fails this test and keeps the file's material. A given value is limited to
    // the range 0 to 1, so 1.7 becomes 1.
    if (me->roughness >= 0)
        txm->mat.roughness = (float)clampd(me->roughness, 0, 1);
    if (me->metallic >= 0)
        txm->mat.metallic = (float)clampd(me->metallic, 0, 1);
    // The entry's name replaces the one from the file. Waiting instantiators are compared with the
    // model's name later in the load, so this has to happen before that.
    model3d_set_name(m, "%s", me->name);
    // The ready callback is copied from the scene's container before any effect is added to the
    // model's, so that the new effects are created with it in place.
    m->sfxc.ready_cb = s->sfxc.ready_cb;
    m->sfxc.ready_priv = s->sfxc.ready_priv;
}

// Another part of a multi-mesh file stands where each entity of the entry's
// model stands, placed as it; lights, bodies and control stay with the
// entity itself.
static void parts_follow_entities(struct model3dtx *txm, struct model3dtx *part)
{
    entity3d *e;
    list_for_each_entry(e, &txm->entities, entry) {
        // The new entity joins the part's list, not the one being walked. That holds because the
        // entry's own model has been removed from the parts; otherwise the walk would keep meeting
        // the entities it adds.
        cres(entity3d *) res = ref_new_checked(entity3d, .txmodel = part);
        if (cerr_failed(res.err)) {
            log_err("model '%s': couldn't make an entity\n", txmodel_name(txm));
            return;
        }
        entity3d *pe = res.val;
        transform_clone(&pe->xform, &e->xform);
        pe->scale = e->scale;
        pe->outline_exclude = e->outline_exclude;
        pe->bloom_intensity = e->bloom_intensity;
        pe->bloom_threshold = e->bloom_threshold;
        mem_free(pe->name);
        // Each entity frees its own name, so the text is duplicated and not shared.
        pe->name = e->name ? json_strdup(e->name) : NULL;
        mat4x4_dup(pe->mx, e->mx);
    }
}

cerr model_new_from_json(struct scene *s, JsonNode *model)
{
    if (model->tag != JSON_OBJECT) {
        log_err("json: model entry %d is not an object\n", json_index(model));
        return cerr_error(CERR_PARSE_FAILED);
    }

    // Members not listed start as false, 0 or NULL. An entry whose "physics" object is empty thus
    // gets a sphere body of mass 1 and radius 1, with an infinite bounce_vel. The -1 values mark
    // metallic and roughness as not given.
    struct model_entry me = {
        .cull_face = true,
        .speed = 0.75,
        .motion_segments = 8,
        .metallic = -1,
        .roughness = -1,
        .phys = {
            .bounce_vel = INFINITY,
            .mass = 1,
            .radius = 1,
            .length = 1,
            .geom = GEOM_SPHERE,
            .type = PHYS_BODY,
        },
    };
    read_model_entry(model, &me);

    // The entry's place in the array tells which one a level editor must fix.
    if (!me.name || !me.gltf) {
        log_err("json: name '%s' or gltf '%s' missing (model entry %d)\n",
                me.name ? me.name : "<none>", me.gltf ? me.gltf : "<none>", json_index(model));
        return cerr_error(CERR_PARSE_FAILED);
    }

    // Bodies and ground clamps need a physics world: refused rather than
    // loaded without what the level relies on.
    if ((me.physics || me.terrain_clamp) && !vorn_get_phys(s->ctx)) {
        log_err("model '%s': %s without a physics world\n", me.name,
                me.physics ? "\"physics\"" : "\"terrain_clamp\"");
        return cerr_error(CERR_INVALID_ARGUMENTS);
    }

    if (me.physics) {
        read_model_physics(me.physics, &me.phys);
        // The negated comparison refuses NaN as well as 0 and negative values. A PHYS_GEOM needs
        // no mass and skips this test.
        if (me.phys.type == PHYS_BODY && !(me.phys.mass > 0)) {
            log_err("model '%s': \"mass\" %f must be above 0\n", me.name, me.phys.mass);
            return cerr_error(CERR_INVALID_ARGUMENTS);
        }
        if (!model_physics_usable(&me))
            return cerr_error(CERR_INVALID_ARGUMENTS);
    }
    // The limit applies to the magnitude, so a negative speed within it is accepted. The value is
    // narrowed to a float for each character later.
    if (!std::isfinite((float)me.speed) || fabs(me.speed) > PHYS_MAX_SPEED) {
        log_err("model '%s': \"speed\" %g must be within %g\n", me.name, me.speed, PHYS_MAX_SPEED);
        return cerr_error(CERR_INVALID_ARGUMENTS);
    }

    // Every refusal above happens before the file is opened, so a bad entry adds no model to the
    // queue. From here on a failure can leave models behind, which scene_read detects.
    struct gltf_data *gd = gltf_load(.name = me.gltf, .mq = &s->mq,
                                     .pipeline = vorn_get_pipeline(s->ctx),
                                     .fix_origin = me.fix_origin);
    if (!gd) {
        log_warn("Error loading GLTF '%s'\n", me.gltf);
        return cerr_error(CERR_PARSE_FAILED);
    }

    // Every mesh node of the file's scene, each where its node puts it; a
    // file whose scene places no mesh gives its first mesh. A mesh named
    // "collision" is for physics, not for drawing.
    int nr_nodes = gltf_scene_mesh_nodes(gd, "collision", NULL, 0);
    // The first call, without a buffer, only counts; the second fills the array of that size. Both
    // must be given the same excluded name, or count and contents would differ.
    std::vector<int> nodes((size_t)nr_nodes);
    gltf_scene_mesh_nodes(gd, "collision", nodes.data(), nr_nodes);
    std::vector<struct model3dtx *> parts;
    cerr err = cerr_ok();
    if (nodes.empty())
        err = gltf_instantiate_one(gd, 0);
    for (size_t i = 0; i < nodes.size() && !cerr_failed(err); i++) {
        // Each node that succeeds appends exactly one model, so parts[i] always belongs to
        // nodes[i]. The choice of the root below relies on this pairing, and a failure ends the
        // loop before it could break.
        err = gltf_instantiate_node(gd, nodes[i]);
        if (!cerr_failed(err))
            parts.push_back(mq_model_last(&s->mq));
    }
    if (cerr_failed(err)) {
        // the reason may point into the file's document: logged before it goes
        char buf[512];
        cerr_strbuf(buf, sizeof(buf), &err);
        log_err("model '%s' ('%s') refused: %s\n", me.name, me.gltf, buf);
        gltf_free(gd);
        return err;
    }

    // The root node's model is the entry's model, the last one built when
    // the root has no mesh: the root is the object the file holds. The
    // others are further parts of it, with its settings, drawn where each
    // of its entities stands.
    struct model3dtx *txm = mq_model_last(&s->mq);
    // With nodes {2, 5, 7} and root node 5, txm becomes parts[1], and the erase below leaves the
    // models of nodes 2 and 7 as further parts. When the root places no mesh, the model of node 7,
    // the last built, stays the entry's model and is erased from the parts instead.
    for (size_t i = 0; i < nodes.size(); i++)
        if (nodes[i] == gd->root_node)
            txm = parts[i];
    std::erase(parts, txm);
    for (struct model3dtx *part : parts)
        model_settings_from_entry(s, part, &me);
    model_settings_from_entry(s, txm, &me);
    struct model3d *m = txm->model;

    // The effects go into the entry's main model, after model_settings_from_entry has given its
    // container the ready callback. scene_get_sfx finds them when a character stands on an entity
    // of this model.
    if (me.sfx) {
        struct sound_context *sctx = vorn_get_sound(s->ctx);
        for (JsonNode *e = json_first_child(me.sfx); e; e = e->next)
            (void)sfx_add_from_json(&m->sfxc, sctx, e);
    }

    JsonNode *instances = me.entity ? me.entity : me.character;
    bool characters = me.character != NULL;
    struct phys *phys = vorn_get_phys(s->ctx);
    // Creating an instance reports no error, so a body that could not be allocated shows only in
    // this counter. It is read before the instances are made and compared once they all exist.
    unsigned long out_of_memory = phys ? phys->out_of_memory : 0;
    for (JsonNode *el = json_first_child(instances); el; el = el->next)
        instance_new_from_json(s, txm, el, &me, characters);
    // A part stands still: it cannot follow a character or a falling body.
    bool moving = characters || (me.physics && me.phys.type == PHYS_BODY);
    if (moving && !parts.empty())
        log_warn("model '%s': %zu more mesh node(s) not drawn: they cannot move with %s\n",
                 me.name, parts.size(), characters ? "a character" : "a body");
    for (struct model3dtx *part : parts)
        if (!moving)
            parts_follow_entities(txm, part);

    struct instantiator *inst, *spare;
    // Requests may have been queued before their model existed. Each one with this model's name is
    // turned into an entity, unlinked and freed, so it is served once; the walk keeps the next
    // entry because the current one goes away.
    list_for_each_entry_safe(inst, spare, &s->instantiators, entry) {
        if (strcmp(inst->name, txmodel_name(txm)))
            continue;
        entity3d *e = instantiate_entity(txm, inst, true, 0.5f, s);
        list_del(&inst->entry);
        mem_free(inst);
        if (e && me.physics)
            instance_add_physics(s, e, &me, false);
    }

    // The entry's own settings point into the level's JSON tree and not into this file, so they
    // can still be used in the messages below.
    gltf_free(gd);
    // Refused, not played without the bodies it stands on.
    if (phys && phys->out_of_memory != out_of_memory) {
        // The model and its instances are already in the queue at this point and stay there.
        // scene_read sees the longer queue and marks the level as partly loaded.
        log_err("model '%s' refused: out of memory for its bodies\n", me.name);
        return cerr_error(CERR_NOMEM);
    }
    log_debug("loaded model '%s'\n", me.name);

    // Taken before the increment: N models report 0, 1/N, ..., (N - 1)/N.
    if (s->ls)
        loading_screen_progress(s->ls, scene_load_progress(nr_models, total_models));
    nr_models++;

    return cerr_ok();
}

// A level loads into a scene without one, and not after a refused level
// left part of itself behind: loading again would make everything twice.
static cerr scene_load_check(struct scene *s, const char *name)
{
    if (s->json) {
        log_err("a level is already loaded: not loading '%s'\n", name);
        return cerr_error(CERR_ALREADY_LOADED);
    }
    if (s->level_partial) {
        log_err("a refused level is still partly loaded: not loading '%s'\n", name);
        return cerr_error(CERR_ALREADY_LOADED);
    }
    return cerr_ok();
}

// Walk a level's text into the scene; on refusal the description goes and
// level_partial tells whether the walk left anything behind.
static cerr scene_read(struct scene *s, const char *text, const char *name)
{
    char problem[JSON_PROBLEM_SIZE];
    // The tails of what a load adds to, to tell afterwards whether it added.
    const struct list *model_tail = s->mq.txmodels.prev;
    const struct list *sfx_tail = s->sfxc.sfxs.prev;
    int nr_lights = s->light.nr_lights;

    // The tree is kept in the scene after a successful load: scene_save writes it back, and its
    // presence is what marks a level as loaded.
    s->json = json_decode(text);
    if (!s->json) {
        log_err("couldn't parse '%s'\n", name);
        goto failed;
    }

    if (!json_check(s->json, problem)) {
        log_err("error parsing '%s': '%s'\n", name, problem);
        goto failed;
    }

    if (s->json->tag != JSON_OBJECT) {
        log_err("parse error in '%s'\n", name);
        goto failed;
    }

    {
        // The models are counted before the first one loads, so that the progress has its full
        // denominator from the start.
        JsonNode *models = json_find_member(s->json, "model");
        if (models && models->tag == JSON_ARRAY)
            total_models += (unsigned int)json_arraysz(models);
    }

    // Members are handled in the order of the file. A "name" or "model" of the wrong type refuses
    // the level, while a "light" or "sfx" of the wrong type and any unknown key are passed over.
    // With two names, the later one remains.
    for (JsonNode *p = json_first_child(s->json); p; p = p->next) {
        if (!strcmp(p->key, "name")) {
            if (p->tag != JSON_STRING) {
                log_err("parse error in '%s'\n", name);
                goto failed;
            }
            copy_name(s->name, p->string_);
        } else if (!strcmp(p->key, "model")) {
            if (p->tag != JSON_ARRAY) {
                log_err("parse error in '%s'\n", name);
                goto failed;
            }
            // The first refused model ends the walk; the models before it stay in the queue and
            // are accounted for under the failed label.
            for (JsonNode *m = json_first_child(p); m; m = m->next)
                if (cerr_failed(model_new_from_json(s, m)))
                    goto failed;
        } else if (!strcmp(p->key, "light") && p->tag == JSON_ARRAY) {
            for (JsonNode *l = json_first_child(p); l; l = l->next)
                if (cerr_failed(scene_add_light_from_json(s, l)))
                    goto failed;
        } else if (!strcmp(p->key, "sfx") && p->tag == JSON_OBJECT) {
            // a sound that fails loses only its own effect
            struct sound_context *sctx = vorn_get_sound(s->ctx);
            for (JsonNode *e = json_first_child(p); e; e = e->next)
                (void)sfx_add_from_json(&s->sfxc, sctx, e);
        }
    }

    log_debug("loaded scene: '%s'\n", s->name);
    return cerr_ok();

failed:
    // What the walk made stays; a later load must not make it twice.
    if (s->mq.txmodels.prev != model_tail || s->sfxc.sfxs.prev != sfx_tail ||
        s->light.nr_lights != nr_lights)
        s->level_partial = true;
    json_delete(s->json);
    // With the pointer cleared, scene_load_check no longer takes the level for loaded, and
    // level_partial alone decides whether another load may start.
    s->json = NULL;
    return cerr_error(CERR_SCENE_NOT_LOADED);
}

static void scene_onload(struct lib_handle *h, void *data)
{
    auto *s = (struct scene *)data;

    // A read error leaves no text to parse, so scene_read is not called. The code goes on to the
    // common end with the state still RES_ERROR, which keeps control from being handed out.
    if (h->state == RES_ERROR) {
        log_err("couldn't load scene %s\n", h->name);
    } else if (cerr_failed(scene_read(s, (const char *)h->buf, h->name))) {
        // The refusal travels back through the handle: scene_load looks at its state after the
        // request and turns anything but RES_LOADED into an error.
        h->state = RES_ERROR;
        ref_put(h);
        return;
    }

    mem_free(s->file_name);
    // The resolved path is what scene_save writes to when it is called without a name.
    s->file_name = lib_figure_uri(h->type, h->name);
    // The state is copied first, because the handle must not be read after its reference is given
    // up.
    bool loaded = h->state == RES_LOADED;
    ref_put(h);
    if (loaded)
        scene_control_next(s);
}

cerr scene_load(struct scene *s, const char *name)
{
    cerr err = scene_load_check(s, name);
    if (cerr_failed(err))
        return err;

    // The code below reads the handle's state right after the request, so it counts on
    // scene_onload having run by then. The callback gives up one reference and this function the
    // other, which is why ref_put_last is used at the end.
    struct lib_handle *h = lib_request(RES_ASSET, name, scene_onload, s);
    if (!h) {
        log_err("couldn't read scene %s\n", name);
        return cerr_error(CERR_SCENE_NOT_LOADED);
    }

    err = h->state == RES_LOADED ? cerr_ok() : cerr_error(CERR_SCENE_NOT_LOADED);
    ref_put_last(h);
    return err;
}

cerr scene_load_text(struct scene *s, const char *text, const char *name)
{
    cerr err = scene_load_check(s, name);
    if (cerr_failed(err))
        return err;

    // No file name is recorded on this path, since the text did not come from a file. Control goes
    // to the first character only when the whole text was accepted.
    err = scene_read(s, text, name);
    if (!cerr_failed(err))
        scene_control_next(s);
    return err;
}

cerr scene_save(struct scene *s, const char *name)
{
    // What gets written is the tree kept from loading. This function itself changes nothing in it
    // but the name.
    if (!s->json)
        return cerr_error_reason(CERR_INVALID_ARGUMENTS, "no level loaded");
    if (!name)
        name = s->file_name;
    if (!name)
        return cerr_error_reason(CERR_INVALID_ARGUMENTS, "no file to save the level to");

    // Every root "name" gets the scene's: loading takes the last one, so a
    // stale later one would undo a rename.
    // The name field is edited by hand: text the writer cannot carry is
    // refused before the tree changes.
    JsonNode *str = json_mkstring(s->name);
    // The new node doubles as a check of the text: no node means the text cannot be written, and
    // the tree is still unchanged at this point.
    if (!str)
        return cerr_error_reason(CERR_INVALID_FORMAT, "level name is not UTF-8");

    bool named = false;
    for (JsonNode *m = json_first_child(s->json); m; m = m->next) {
        if (m->tag != JSON_STRING || strcmp(m->key, "name"))
            continue;
        // The copy is made before the old text is freed, and each matching member gets its own,
        // because every node frees its string separately.
        char *copy = json_strdup(s->name);
        mem_free(m->string_);
        m->string_ = copy;
        named = true;
    }
    // When a name already existed, the node was needed only for the check and is freed. Otherwise
    // the tree takes it over, and it is freed here only if that fails.
    if (named)
        json_delete(str);
    else if (!json_prepend_member(s->json, "name", str)) {
        json_delete(str);
        return cerr_error(CERR_NOMEM);
    }

    // The text is released automatically when the function returns, on the error paths as well.
    CU(cleanup__charp) char *text = json_stringify(s->json, "    ");
    if (!text)
        return cerr_error(CERR_NOMEM);

    // A failed write leaves the new name in the tree, so a second attempt saves the same contents.
    int err = fs_posix_write_file_safely(name, text, strlen(text));
    if (err) {
        log_err("couldn't save level to '%s': %s\n", name, strerror(err));
        // strerror()'s text may be rewritten by its next call.
        const char *why = strerrordesc_np(err);
        return cerr_error_reason(CERR_INVALID_OPERATION, "%s", why ? why : "write failed");
    }

    log_debug("saved level to '%s'\n", name);
    return cerr_ok();
}

// =============================================================================
// [SECTION] Debug panels
// =============================================================================
//
// Each panel runs only inside a debug UI frame; the scene updates without
// one too (tests, a game without the debug UI).

// -- scene parameters -----------------------------------------------------------

// Tab completion does nothing in the scene name field.
static int input_text_callback(ImGuiInputTextCallbackData *data)
{
    (void)data;
    return 0;
}

// Two radio buttons over a float option that holds 0 (Reinhard) or 1 (ACES),
// written back as the truncated choice.
static void tonemap_radios(const char *label, const char *id, float *op)
{
    // Any stored value between the two is shown as its whole part: 0.9 selects Reinhard and is
    // written back as 0.
    int v = (int)*op;
    ImGui::TextUnformatted(label);
    ImGui::SameLine();
    // The panel calls this twice with the same button labels. The pushed id keeps the two groups
    // apart; without it the UI would confuse their buttons.
    ImGui::PushID(id);
    ImGui::RadioButton("Reinhard", &v, 0);
    ImGui::SameLine();
    ImGui::RadioButton("ACES", &v, 1);
    ImGui::PopID();
    *op = (float)v;
}

void scene_parameters_debug(struct scene *s, int cam_idx)
{
    if (!imgui_frame_open() || !s->camera)
        return;

    debug_module *dbgm = ui_igBegin(DEBUG_SCENE_PARAMETERS, ImGuiWindowFlags_AlwaysAutoResize);
    // A panel that is not shown returns without ui_igEnd, while one that is merely folded still
    // reaches it at the bottom. The other panels follow the same rule.
    if (!dbgm || !dbgm->display)
        return;

    if (dbgm->unfolded) {
        const ImGuiSliderFlags clamp = ImGuiSliderFlags_AlwaysClamp;
        // The index counts from the current camera, not from the start of the array. scene_update
        // passes 0, which is the current camera itself.
        struct camera *cam = s->camera + cam_idx;
        struct view *view = &cam->view;
        struct subview *main = &view->main;

        if (ImGui::SliderFloat("near plane", &main->near_plane, 0.1f, 10.0f, "%f", clamp))
            view->proj_update = true;
        if (ImGui::SliderFloat("far plane", &main->far_plane, 10.0f, 1000.0f, "%f", clamp))
            view->proj_update = true;
        // The view keeps the angle in radians and the slider shows degrees. It is written back
        // only on a change, so merely showing the panel does not wear the value down by repeated
        // conversion.
        float fov = to_degrees(view->fov);
        if (ImGui::SliderFloat("FOV", &fov, 30.0f, 120.0f, "%f", clamp)) {
            view->fov = to_radians(fov);
            view->proj_update = true;
        }
        // Without a controlled entity scene_characters_move still steps the characters, but none
        // of them is driven by the input.
        if (ImGui::Button("Detach camera"))
            s->control = NULL;

        luts_debug(s);
        if (ImGui::SliderInt("lut autoswitch", &s->lut_autoswitch, 0, 60, "%d", 0))
            scene_lut_autoswitch_set(s);

        render_options *ropts = vorn_get_render_options(s->ctx);
        struct phys *phys = vorn_get_phys(s->ctx);

        ImGui::Checkbox("shadow outline", &ropts->shadow_outline);
        if (ropts->shadow_outline)
            ImGui::SliderFloat("shadow outline threshold", &ropts->shadow_outline_threshold, 0.0f,
                               1.0f, "%.02f", clamp);
        ImGui::Checkbox("VSM shadows", &ropts->shadow_vsm);
        ImGui::Checkbox("shadow msaa", &ropts->shadow_msaa);
        ImGui::Checkbox("model msaa", &ropts->model_msaa);
        ImGui::Checkbox("edge sobel", &ropts->edge_sobel);
        ImGui::Checkbox("edge antialiasing", &ropts->edge_antialiasing);
        if (!ropts->edge_sobel) {
            ImGui::TextUnformatted("Laplace kernel size");
            ImGui::SameLine();
            ImGui::RadioButton("3x3", &ropts->laplace_kernel, 3);
            ImGui::SameLine();
            ImGui::RadioButton("5x5", &ropts->laplace_kernel, 5);
        }
        ImGui::Checkbox("overlay draws", &ropts->overlay_draws);
        // The physics keeps its own switch for these shapes, so it is told when the box changes.
        // Without a physics world only the option itself is changed.
        if (ImGui::Checkbox("debug draws", &ropts->debug_draws) && phys)
            phys_capsules_debug_enable(phys, ropts->debug_draws);
        if (ImGui::Checkbox("collision draws", &ropts->collision_draws) && phys)
            phys_contacts_debug_enable(phys, ropts->collision_draws);
        if (ImGui::Checkbox("velocity draws", &ropts->velocity_draws) && phys)
            phys_velocities_debug_enable(phys, ropts->velocity_draws);
        ImGui::Checkbox("camera frusta draws", &ropts->camera_frusta_draws);
        ImGui::Checkbox("light frusta draws", &ropts->light_frusta_draws);
        ImGui::Checkbox("aabb draws", &ropts->aabb_draws);
        ImGui::Checkbox("use SSAO", &ropts->ssao);
        if (ropts->ssao) {
            ImGui::SliderFloat("SSAO radius", &ropts->ssao_radius, 0.1f, 2.0f, "%.2f", clamp);
            ImGui::SliderFloat("SSAO weight", &ropts->ssao_weight, 0.0f, 1.0f, "%.4f", clamp);
        }
        ImGui::Checkbox("use HDR pipeline", &ropts->use_hdr);
        if (ImGui::Checkbox("enable HDR output", &ropts->hdr_output)) {
            renderer_t *r = vorn_get_renderer(s->ctx);
            if (r)
                renderer_hdr_enable(r, ropts->hdr_output);
        }
        ImGui::SliderFloat("bloom exposure", &ropts->bloom_exposure, 0.01f, 5.0f, "%.2f", clamp);
        ImGui::SliderFloat("bloom intensity", &ropts->bloom_intensity, 0.1f, 10.0f, "%.2f", clamp);
        ImGui::SliderFloat("bloom threshold", &ropts->bloom_threshold, 0.01f, 1.0f, "%.2f", clamp);
        tonemap_radios("bloom tonemapping op:", "bop", &ropts->bloom_operator);
        ImGui::SliderFloat("lighting exposure", &ropts->lighting_exposure, 0.1f, 10.0f, "%.2f",
                           clamp);
        if (ropts->hdr_output_active) {
            ImGui::SliderFloat("peak nits", &ropts->hdr_peak_nits, 1.0f, 20000.0f, "%.1f", 0);
            // The white level's upper bound is the current peak, so dragging it cannot make white
            // brighter than the peak.
            ImGui::SliderFloat("white nits", &ropts->hdr_white_nits, 1.0f, ropts->hdr_peak_nits,
                               "%.1f", 0);
            ImGui::SliderFloat("compress knee", &ropts->hdr_compress_knee, 0.1f, 10.0f, "%.1f", 0);
            ImGui::SliderFloat("knee softness", &ropts->hdr_knee_softness, 1.0f, 64.0f, "%.1f", 0);
        } else {
            tonemap_radios("lighting tonemapping op:", "lop", &ropts->lighting_operator);
        }
        ImGui::SliderFloat("contrast", &ropts->contrast, 0.01f, 1.0f, "%.2f", clamp);

        ImGui::Separator();
        // Fog that begins and ends at the far plane touches nothing that is drawn before it. The
        // range slider below has the same upper bound.
        float far = s->camera->view.main.far_plane;
        if (ImGui::Button("disable fog"))
            ropts->fog_near = ropts->fog_far = far;
        ImGui::DragFloatRange2("fog near/far", &ropts->fog_near, &ropts->fog_far, 1.0f, 1.0f, far,
                               "near: %.02f", "far: %.02f", 0);
        ImGui::ColorEdit3("fog_color", ropts->fog_color,
                          ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_NoTooltip |
                          ImGuiColorEditFlags_NoLabel);
        ImGui::SameLine();
        ImGui::TextUnformatted("fog color");

        ImGui::Separator();
        ImGui::InputText("scene name", s->name, sizeof(s->name),
                         ImGuiInputTextFlags_CallbackCompletion, input_text_callback, NULL);
        if (ImGui::Button("save level"))
            (void)scene_save(s, NULL);
    }

    ui_igEnd(DEBUG_SCENE_PARAMETERS);
}

// -- model picker and model tabs ------------------------------------------------

static ui_debug_fs_dialog model_fs_dialog;
static const char *model_picker_exts[] = { ".gltf", ".glb", NULL };
// The order must match the order of the model's buffers, because the buffers tab uses one index
// for both.
static const char *attr_names[] = {
    "vertex", "UV", "normals", "tangents", "joints", "joint weights",
};

static void model_picker(struct scene *s)
{
    entity_inspector *ins = &s->inspector;

    if (ui_igControlTableHeader("model", "model")) {
        const char *preview = ins->entity ? txmodel_name(ins->entity->txmodel) : "<none>";
        if (ui_igBeginCombo("model", preview, ImGuiComboFlags_HeightLargest)) {
            struct model3dtx *txm;
            list_for_each_entry(txm, &s->mq.txmodels, entry) {
                // Two models may carry the same name. The address gives each row an identity of
                // its own, and the same is done for entities in the inspector.
                ImGui::PushID(txm);
                bool selected = ins->entity && ins->entity->txmodel == txm;
                if (ImGui::Selectable(txmodel_name(txm), selected)) {
                    ImGui::SetItemDefaultFocus();
                    // A model without entities cannot be inspected, since the selection is an
                    // entity. The tooltip and the log say so, and the earlier selection stays.
                    if (list_empty(&txm->entities)) {
                        ImGui::BeginTooltip();
                        ImGui::Text("model '%s' has no entities", txmodel_name(txm));
                        ImGui::EndTooltip();
                        log_err("model '%s' has no entities\n", txmodel_name(txm));
                    } else {
                        ins->entity = list_first_entry(&txm->entities, entity3d, entry);
                        // With the switch on, picking a model also moves the control to its first
                        // entity. The camera is marked because its target changed while its own
                        // transform did not.
                        if (ins->switch_control) {
                            s->control = ins->entity;
                            if (s->camera)
                                transform_set_updated(&s->camera->xform);
                        }
                    }
                }
                ImGui::PopID();
            }
            ui_igEndCombo();
        }

        ui_igCheckbox("switch scene control", &ins->switch_control);
        ui_igHelpTooltip("Switch scene control to the selected model / entity. You can move the "
                         "entity with motion controls onlywhen it's the controlled entity");
        ui_igCheckbox("follow scene control", &ins->follow_control);
        ui_igHelpTooltip("Automatically switched to the control entity");
        ImGui::EndTable();
    }
}

static void model_picker_properties(const char *dir, const char *item, bool flag, void *data)
{
    (void)flag;
    (void)data;
    ImGui::Text("dir:\t%s\nitem:\t%s", dir ? dir : "", item ? item : "");
}

// The chosen file is only reported: loading a model into a running scene
// is not something the inspector does.
static void model_picker_accept(const char *dir, const char *item, bool flag, void *data)
{
    (void)flag;
    (void)data;
    if (!item || !*item)
        return;

    char path[1024];
    // The list of path parts ends with NULL. A missing directory becomes an empty part, since a
    // NULL in first place would end the list there.
    const char *parts[] = { dir ? dir : "", item, NULL };
    if (cerr_failed(path_joinv(path, sizeof(path), parts)))
        return;
    log_debug("will open '%s'\n", path);
}

static void scene_open_model_dialog(struct scene *s)
{
    struct ui_debug_fs_config cfg = {
        .title          = "Select a GLB/glTF model",
        .modal          = true,
        .input_label    = "File name:",
        .accept_label   = "Open",
        .select_mode    = UI_DEBUG_FS_SELECT_FILE,
        .start_path     = NULL,
        .extensions     = model_picker_exts,
        .filter         = NULL,
        .side_panel     = model_picker_properties,
        .accept         = model_picker_accept,
        .data           = s,
    };
    cerr err = ui_debug_fs_open(&model_fs_dialog, &cfg, NULL);
    // This code is not treated as a failure, so it is left out of the log.
    if (cerr_failed(err) && err.err != CERR_EXIT_NORMALLY) {
        char buf[512];
        cerr_strbuf(buf, sizeof(buf), &err);
        log_err("[%s] failed to open filesystem dialog\n", buf);
    }
}

static void model_joint_subtree(struct model3d *m, unsigned int j, ImGuiTreeNodeFlags flags)
{
    struct model_joint *mj = &m->joints[j];
    // A closed node returns without TreePop, because the UI library expects that call only for an
    // open one. Its children are then neither visited nor drawn.
    if (!ImGui::TreeNodeEx(mj->name ? mj->name : "", flags, "%s (id: %d/%u)",
                           mj->name ? mj->name : "", mj->id, j))
        return;
    // Child indices outside the model's joints are skipped, because they would read past the joint
    // array.
    darray_for_each(child, mj->children)
        if (*child >= 0 && (unsigned int)*child < m->nr_joints)
            model_joint_subtree(m, (unsigned int)*child, flags);
    ImGui::TreePop();
}

static void model_tabs(struct model3dtx *txm)
{
    struct model3d *m = txm->model;
    if (!ImGui::BeginTabBar("model properties", 0))
        return;

    if (ImGui::BeginTabItem("buffers")) {
        const char *cols[] = { "buffer", "loaded" };
        if (ui_igTableHeader("buffers", cols, 2)) {
            for (unsigned int i = 0; i < m->nr_lods && i < LOD_MAX; i++)
                if (buffer_loaded(&m->index[i]))
                    ui_igTableRow("index", "LOD %u", i);
            for (int i = 0; i < (int)std::size(attr_names) && i < ATTR_MAX; i++)
                if (buffer_loaded(&m->buffers[i]))
                    ui_igTableRow(attr_names[i], "yes");
            ImGui::EndTable();
        }
        ImGui::EndTabItem();
    }

    if (ImGui::BeginTabItem("LODs")) {
        ImGui::Separator();
        ImGui::TextUnformatted("LODs");
        ImGui::Text("vertices: %u", m->nr_vertices);
        const char *cols[] = { "LOD", "faces", "edges", "error" };
        if (ui_igTableHeader("lod", cols, 4)) {
            for (unsigned int i = 0; i < m->nr_lods && i < LOD_MAX; i++) {
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                ImGui::Text("%d", (int)i);
                ImGui::TableNextColumn();
                ImGui::Text("%u", m->nr_faces[i]);
                ImGui::TableNextColumn();
                // The figure is three edges per triangle: 10 faces give 30. An edge shared by two
                // triangles is counted for both.
                ImGui::Text("%u", m->nr_faces[i] * 3);
                ImGui::TableNextColumn();
                ImGui::Text("%f", m->lod_errors[i]);
            }
            ImGui::EndTable();
        }
        ImGui::EndTabItem();
    }

    if (ImGui::BeginTabItem("textures")) {
        const char *cols[] = { "texture", "size" };
        if (ui_igTableHeader("textures", cols, 2)) {
            // The loop walks the shader variables from the first to the last texture by number, so
            // a texture variable added outside this range would not be listed. Variables without a
            // loaded texture are skipped.
            for (int var = UNIFORM_MODEL_TEX; var <= UNIFORM_LUT_TEX; var++) {
                cres(texture_t *) res = model3dtx_loaded_texture(txm, (enum shader_vars)var);
                if (cerr_failed(res.err) || !res.val)
                    continue;
                unsigned int w = 0, h = 0;
                texture_get_dimesnions(res.val, &w, &h);
                ui_igTableRow(shader_get_var_name(var), "%u x %u", w, h);
            }
            ImGui::EndTable();
        }
        ImGui::EndTabItem();
    }

    if (m->nr_joints && ImGui::BeginTabItem("joints")) {
        // EndChild is called whether or not BeginChild returned true, while EndTabItem belongs
        // inside the condition. The UI library requires this difference.
        if (ImGui::BeginChild("joints", ImVec2(0, 0), true))
            model_joint_subtree(m, m->root_joint, ImGuiTreeNodeFlags_DefaultOpen);
        ImGui::EndChild();
        ImGui::EndTabItem();
    }

    if (ImGui::BeginTabItem("material")) {
        struct material *mat = &txm->mat;
        if (ui_igControlTableHeader("material", "roughness")) {
            // The octave count is also the switch: 0 means no noise. Ticking the box sets 1, and
            // the slider starts at 1, so dragging it cannot switch the noise off.
            bool noisy_roughness = mat->roughness_oct > 0;
            if (ui_igCheckbox("noisy roughness", &noisy_roughness))
                mat->roughness_oct = noisy_roughness ? 1 : 0;
            if (noisy_roughness) {
                ImGui::PushID("roughness noise");
                ui_igSliderFloat("-> scale", &mat->roughness_scale, 0, 100, "%.02f", 0);
                // With noise on, the plain roughness field serves as the lower end of the range.
                // Switching the noise off shows the same field again as the single value.
                ui_igSliderFloat("-> floor", &mat->roughness, 0, 1, "%.04f", 0);
                ui_igSliderFloat("-> ceil", &mat->roughness_ceil, 0, 1, "%.04f", 0);
                ui_igSliderFloat("-> amp", &mat->roughness_amp, 0, 1, "%.04f", 0);
                ui_igSliderInt("-> oct", &mat->roughness_oct, 1, 10, "%d", 0);
                ImGui::PopID();
            } else {
                ui_igSliderFloat("roughness", &mat->roughness, 0, 1, "%.04f", 0);
                // Metallic modes 1 and 2 are offered only alongside roughness noise. When that
                // noise is off, the mode goes back to 0, so that it does not depend on a noise
                // that is gone.
                mat->metallic_mode = 0;
            }

            bool noisy_metallic = mat->metallic_oct > 0;
            if (ui_igCheckbox("noisy metallic", &noisy_metallic))
                mat->metallic_oct = noisy_metallic ? 1 : 0;
            if (noisy_metallic) {
                ImGui::PushID("metallic noise");
                if (noisy_roughness)
                    ui_igCheckbox("shared scale", &mat->shared_scale);
                else
                    mat->shared_scale = false;
                if (!mat->shared_scale)
                    ui_igSliderFloat("-> scale", &mat->metallic_scale, 0, 100, "%.02f", 0);
                ui_igSliderFloat("-> floor", &mat->metallic, 0, 1, "%.04f", 0);
                ui_igSliderFloat("-> ceil", &mat->metallic_ceil, 0, 1, "%.04f", 0);
                ui_igLabel("mode");
                ImGui::TableNextColumn();
                ImGui::RadioButton("independent", &mat->metallic_mode, 0);
                if (noisy_roughness) {
                    ImGui::SameLine(0, 4);
                    ImGui::RadioButton("roughness", &mat->metallic_mode, 1);
                    ImGui::SameLine(0, 4);
                    ImGui::RadioButton("1-roughness", &mat->metallic_mode, 2);
                }
                // The noise settings of its own matter only in independent mode, so they are
                // hidden when metallic follows the roughness.
                if (mat->metallic_mode == 0) {
                    ui_igSliderFloat("-> amp", &mat->metallic_amp, 0, 1, "%.04f", 0);
                    ui_igSliderInt("-> oct", &mat->metallic_oct, 1, 10, "%d", 0);
                }
                ImGui::PopID();
            } else {
                ui_igSliderFloat("metallic", &mat->metallic, 0, 1, "%.04f", 0);
            }
            ImGui::EndTable();
        }
        ImGui::EndTabItem();
    }

    ImGui::EndTabBar();
    ImGui::Separator();
}

// -- entity inspector -------------------------------------------------------------

static void entity_joint_subtree(entity3d *e, int j, ImGuiTreeNodeFlags flags)
{
    // The caller makes sure that the entity has joints and starts at the root joint. From there on
    // the range test on the children keeps every index inside the arrays.
    struct model3d *m = e->txmodel->model;
    struct model_joint *mj = &m->joints[j];
    const char *name = mj->name ? mj->name : "";

    if (!ImGui::TreeNodeEx(name, flags, "%s (id: %d/%u)", name, mj->id, (unsigned int)j))
        return;

    const char *cols[] = { "transform", "X", "Y", "Z", "W " };
    if (ui_igTableHeader("joint TRS", cols, 5)) {
        ui_igVecRow(e->joints[j].translation, 3, "translation");
        ui_igVecRow(e->joints[j].rotation, 4, "rotation");
        ImGui::EndTable();
    }
    ui_igMat4x4(e->joint_transforms[j], name);

    darray_for_each(child, mj->children)
        if (*child >= 0 && (unsigned int)*child < m->nr_joints)
            entity_joint_subtree(e, *child, flags);
    ImGui::TreePop();
}

static void send_debug(struct scene *s, debug_draw_shape shape, const float *p0, const float *p1,
                       const vec4 color, float thickness, float radius)
{
    struct message m;
    // Clearing the message first gives the fields that are not set below a value of 0: the second
    // point when p1 is NULL, and the radius of a line.
    memset((void *)&m, 0, sizeof(m));
    m.type = MT_DEBUG_DRAW;
    m.debug.shape = shape;
    vec3_dup(m.debug.p0, p0);
    if (p1)
        vec3_dup(m.debug.p1, p1);
    vec4_dup(m.debug.color, color);
    m.debug.thickness = thickness;
    if (radius)
        m.debug.radius = radius;
    message_send(s->ctx, &m);
}

// The skeleton: a disc per joint (the highlighted one large and red), a
// line to each child.
static void entity_draw_armature(struct scene *s, entity3d *e, int hl)
{
    static const vec4 red = { 1, 0, 0, 1 }, green = { 0, 1, 0, 1 }, olive = { 0.5, 0.5, 0, 1 };
    struct model3d *m = e->txmodel->model;
    // An entity without joints has no skeleton to draw, even when its model lists some.
    if (!e->joints)
        return;

    for (unsigned int i = 0; i < m->nr_joints; i++) {
        // A highlight of -1 equals no index, so every joint is then drawn small and green.
        bool lit = (int)i == hl;
        send_debug(s, DEBUG_DRAW_DISC, e->joints[i].pos, NULL, lit ? red : green, 0,
                   lit ? 8.0f : 2.0f);
        darray_for_each(child, m->joints[i].children)
            if (*child >= 0 && (unsigned int)*child < m->nr_joints)
                send_debug(s, DEBUG_DRAW_LINE, e->joints[i].pos, e->joints[*child].pos, olive,
                           2.0f, 0);
    }
}

bool scene_inspector_delete(struct scene *s, entity3d *e)
{
    // The private pointer ties an entity to its character, which would be left pointing at a
    // deleted entity. Such an entity is therefore refused, and the caller goes on using it.
    if (e->priv) {
        log_err("entity '%s' belongs to a character: not deleted\n", entity_name(e));
        return false;
    }

    entity_inspector *ins = &s->inspector;
    struct model3dtx *txm = e->txmodel;
    // the model may go with its last entity
    ref_get(txm);

    // Control is moved away before the entity is deleted, so the scene never points at a deleted
    // one.
    if (e == s->control)
        scene_control_next(s);
    // with no character to take over, nothing is controlled
    if (e == s->control)
        s->control = NULL;
    // The callback runs while the entity still exists, so its receiver can look at it and drop its
    // own pointers.
    if (s->entity_deleted)
        s->entity_deleted(e, s->entity_deleted_data);
    entity3d_delete(e);

    entity3d *next = NULL, *it;
    // The deleted entity may still be on the list, so the first one that is still alive is taken
    // as the new selection. If the model has none left, the selection goes to the controlled
    // entity, which may be NULL.
    list_for_each_entry(it, &txm->entities, entry)
        if (entity3d_matches(it, ENTITY3D_ALIVE)) {
            next = it;
            break;
        }
    ins->entity = next ? next : s->control;
    ref_put(txm);
    return true;
}

void scene_entity_inspector_debug(struct scene *s)
{
    entity_inspector *ins = &s->inspector;
    bool &draw_armature = ins->draw_armature, &draw_aabb = ins->draw_aabb;
    int &hl = ins->hl;

    if (!imgui_frame_open())
        return;

    // A selection that is no longer alive may be gone any moment: drop it.
    if (ins->entity && !entity3d_matches(ins->entity, ENTITY3D_ALIVE))
        ins->entity = NULL;
    if (!ins->entity || ins->follow_control)
        ins->entity = s->control;

    debug_module *dbgm = ui_igBegin_name(DEBUG_ENTITY_INSPECTOR, 0, "entity '%s'",
                                         entity_name(ins->entity));
    // The file dialog is drawn before the early returns, so it stays open and usable while the
    // inspector is hidden or folded.
    ui_debug_fs_draw(&model_fs_dialog);
    if (!dbgm || !dbgm->display)
        return;
    if (!dbgm->unfolded)
        goto end;

    ImGui::PushItemWidth(-1);
    model_picker(s);
    if (ImGui::Button("browse glTF..."))
        scene_open_model_dialog(s);

    if (!ins->entity) {
        ImGui::PopItemWidth();
        goto end;
    }

    {
        struct model3dtx *txm = ins->entity->txmodel;
        // This reference keeps the model alive to the end of the block, even if its last entity is
        // deleted from the panel. It is given back after the last use of txm.
        ref_get(txm);
        model_tabs(txm);

        bool table = ui_igControlTableHeader("entity", "bloom thr");
        if (ui_igBeginCombo("entity", entity_name(ins->entity), ImGuiComboFlags_HeightLargest)) {
            entity3d *it;
            list_for_each_entry(it, &txm->entities, entry) {
                if (!entity3d_matches(it, ENTITY3D_ALIVE))
                    continue;
                ImGui::PushID(it);
                if (ImGui::Selectable(entity_name(it), it == ins->entity)) {
                    ImGui::SetItemDefaultFocus();
                    ins->entity = it;
                    if (ins->switch_control) {
                        s->control = it;
                        if (s->camera)
                            transform_set_updated(&s->camera->xform);
                    }
                }
                ImGui::PopID();
            }
            ui_igEndCombo();
        }

        entity3d *e = ins->entity;
        bool deleted = false;
        ui_igLabel("actions");
        ImGui::TableNextColumn();
        // the rest of this frame leaves a deleted entity alone
        if (ImGui::Button("delete"))
            deleted = scene_inspector_delete(s, e);

        if (!deleted) {
            ImGui::SameLine(0, 4);
            // Grounding needs a physics world; without one the button is shown but does nothing.
            if (ImGui::Button("terrain clamp") && vorn_get_phys(s->ctx))
                phys_ground_entity(vorn_get_phys(s->ctx), e);

            struct model3d *m = e->txmodel->model;
            ui_igCheckbox("skip shadow", &txm->model->skip_shadow);
            ui_igCheckbox("draw armature", &draw_armature);
            if (draw_armature) {
                // one highlight for every model: past this model's joints it
                // means none
                int lit = hl >= 0 && (unsigned int)hl < m->nr_joints ? hl : -1;
                const char *preview = lit >= 0 && m->joints[lit].name ? m->joints[lit].name
                                                                       : "<none>";
                if (ui_igBeginCombo("joint", preview, ImGuiComboFlags_HeightLargest)) {
                    for (unsigned int i = 0; i < m->nr_joints; i++) {
                        ImGui::PushID((int)i);
                        if (ImGui::Selectable(m->joints[i].name ? m->joints[i].name : "",
                                              lit == (int)i)) {
                            ImGui::SetItemDefaultFocus();
                            hl = lit = (int)i;
                        }
                        ImGui::PopID();
                    }
                    ui_igEndCombo();
                }
                entity_draw_armature(s, e, lit);
            }

            ui_igCheckbox("draw aabb", &draw_aabb);
            if (draw_aabb) {
                static const vec4 red = { 1, 0, 0, 1 };
                vec3 min, max;
                // The box and the disc at its centre are sent as messages every frame while the
                // switch is on.
                entity3d_aabb_min(e, min);
                entity3d_aabb_max(e, max);
                send_debug(s, DEBUG_DRAW_AABB, min, max, red, 4.0f, 0);
                send_debug(s, DEBUG_DRAW_DISC, e->aabb_center, NULL, red, 0, 10.0f);
            }

            ui_igCheckbox("outline exclude", &e->outline_exclude);
            bool visible = e->visible;
            if (ui_igCheckbox("visible", &visible))
                e->visible = visible;

            vec3 pos;
            transform_pos(&e->xform, pos);
            ui_igLabel("pos");
            ImGui::TableNextColumn();
            // a typed position is kept to the range a drag reaches
            if (ImGui::DragFloat3("##pos", pos, 0.1f, -500.0f, 500.0f, "%.02f",
                                  ImGuiSliderFlags_AlwaysClamp)) {
                entity3d_position(e, pos);
                if (s->camera)
                    transform_set_updated(&s->camera->xform);
            }

            vec3 rot;
            transform_rotation(&e->xform, rot, true);
            // The results are added up and not joined with a logical or, which would stop at the
            // first changed slider and leave the others undrawn in that frame.
            int changed = 0;
            changed += ui_igSliderFloat("rx", &rot[0], -180.0f, 180.0f, "%.02f", 0);
            changed += ui_igSliderFloat("ry", &rot[1], -180.0f, 180.0f, "%.02f", 0);
            changed += ui_igSliderFloat("rz", &rot[2], -180.0f, 180.0f, "%.02f", 0);
            // A typed angle goes on as typed and is wrapped; one that is
            // not finite makes no rotation at all and is refused.
            if (changed && std::isfinite(rot[0]) && std::isfinite(rot[1]) &&
                std::isfinite(rot[2]))
                transform_set_angles(&e->xform, rot, true);

            ui_igSliderFloat("bloom thr", &e->bloom_threshold, 0.0f, 1.0f, "%.02f", 0);
            ui_igSliderFloat("bloom int", &e->bloom_intensity, -10.0f, 10.0f, "%.04f", 0);

            int lod = e->cur_lod;
            // A model with 4 levels gives a slider from 0 to 3. With none the difference is -1,
            // and the upper bound becomes 0.
            int max_lod = (int)txm->model->nr_lods - 1;
            if (ui_igSliderInt("LOD", &lod, 0, max_lod > 0 ? max_lod : 0, "%u", 0))
                entity3d_set_lod(e, lod, true);
        }

        if (table)
            ImGui::EndTable();

        // The deletion test comes first, so a deleted entity's joints are not looked at. The child
        // window follows the end of the table because it is drawn below it.
        if (!deleted && txm->model->nr_joints && ins->entity == e && e->joints) {
            if (ImGui::BeginChild("joints", ImVec2(0, 0), true))
                entity_joint_subtree(e, (int)txm->model->root_joint,
                                     ImGuiTreeNodeFlags_None);
            ImGui::EndChild();
        }
        ImGui::PopItemWidth();
        ref_put(txm);
    }

end:
    ui_igEnd(DEBUG_ENTITY_INSPECTOR);
}

// -- characters, light and frusta ---------------------------------------------------

void scene_characters_debug(struct scene *s)
{
    if (!imgui_frame_open())
        return;

    debug_module *dbgm = ui_igBegin(DEBUG_CHARACTERS, 0);
    if (!dbgm || !dbgm->display)
        return;

    if (dbgm->unfolded) {
        const ImGuiSliderFlags clamp = ImGuiSliderFlags_AlwaysClamp;
        struct character *ch;
        list_for_each_entry(ch, &s->characters, entry) {
            // The early continue stands before PushID, so every pushed id is popped again. A
            // folded table has nothing to end either.
            if (!ui_igControlTableHeader("character '%s'", "jump forward", entity_name(ch->entity)))
                continue;
            ImGui::PushID(ch);
            ui_igSliderFloat("jump forward", &ch->jump_forward, 0.1f, 10.0f, "%f", clamp);
            ui_igSliderFloat("jump upward", &ch->jump_upward, 0.1f, 10.0f, "%f", clamp);
            ui_igSliderFloat("speed", &ch->speed, 0.1f, 10.0f, "%f", clamp);
            ui_igCheckbox("can jump", &ch->can_jump);
            ui_igCheckbox("can dash", &ch->can_dash);
            ImGui::PopID();
            ImGui::EndTable();
        }
    }

    ui_igEnd(DEBUG_CHARACTERS);
}

void light_debug(struct scene *s)
{
    if (!imgui_frame_open())
        return;

    debug_module *dbgm = ui_igBegin(DEBUG_LIGHT_POSITION, 0);
    if (!dbgm || !dbgm->display)
        return;

    if (dbgm->unfolded) {
        struct light *l = &s->light;
        const ImGuiColorEditFlags cflags = ImGuiColorEditFlags_NoInputs |
                                           ImGuiColorEditFlags_NoTooltip |
                                           ImGuiColorEditFlags_NoLabel;

        if (ui_igControlTableHeader("ambient light", "color")) {
            ui_igColorEdit3("color", l->ambient, cflags);
            ImGui::EndTable();
        }
        if (ui_igControlTableHeader("shadow tint", "color")) {
            ui_igColorEdit3("color", l->shadow_tint, cflags);
            ImGui::EndTable();
        }

        for (int i = 0; i < l->nr_lights && i < LIGHTS_MAX; i++) {
            // The arrays are flat with three floats per light: light 1 uses elements 3 to 5.
            float *pos = &l->pos[i * 3], *dir = &l->dir[i * 3];
            ImGui::PushID(i);
            if (ui_igControlTableHeader("light %d", "pos", i)) {
                bool directional = l->directional[i];
                if (ui_igCheckbox("directional", &directional))
                    l->directional[i] = directional;
                // a directional light points from its position at the origin
                if (ui_igSliderFloat3("pos", pos, -500.0f, 500.0f, "%.02f", 0) &&
                    l->directional[i])
                    for (int k = 0; k < 3; k++)
                        dir[k] = 0.0f - pos[k];
                // Position and direction of a directional light are two views of one vector, so
                // each slider updates the other: a position of (0, 100, 50) gives the direction
                // (0, -100, -50) and the reverse. For other lights the two are independent.
                if (ui_igSliderFloat3("dir", dir, -500.0f, 500.0f, "%.02f", 0) &&
                    l->directional[i])
                    for (int k = 0; k < 3; k++)
                        pos[k] = 0.0f - dir[k];
                ui_igSliderFloat3("att", &l->attenuation[i * 3], 0.0001f, 10.0f, "%.04f", 0);
                ui_igColorEdit3("color", &l->color[i * 3], cflags);
                ImGui::EndTable();
            }
            ImGui::PopID();
        }
    }

    ui_igEnd(DEBUG_LIGHT_POSITION);
}

// Corners 0 to 3 form one end of the frustum and 4 to 7 the other. The first two rows run round
// the two ends, and the last joins each corner to its counterpart, so corner order and table must
// agree.
static const uint8_t frustum_edges[12][2] = {
    { 0, 1 }, { 1, 2 }, { 2, 3 }, { 3, 0 },
    { 4, 5 }, { 5, 6 }, { 6, 7 }, { 7, 4 },
    { 0, 4 }, { 1, 5 }, { 2, 6 }, { 3, 7 },
};

// The cascades are red, green, blue and yellow, in index order.
static const vec4 color_for_cascade[CASCADES_MAX] = {
    { 1, 0, 0, 1 }, { 0, 1, 0, 1 }, { 0, 0, 1, 1 }, { 1, 1, 0, 1 },
};

void scene_debug_frusta(struct scene *s, struct view *view)
{
    // The corners come from the frozen copy, not from the live cascades, so what is drawn is the
    // state at the last debug key press. Each call sends 12 lines per cascade.
    for (int i = 0; i < CASCADES_MAX; i++) {
        struct subview *sv = &view->debug_subview[i];
        for (int j = 0; j < 12; j++)
            send_debug(s, DEBUG_DRAW_LINE, sv->frustum_corners[frustum_edges[j][0]],
                       sv->frustum_corners[frustum_edges[j][1]], color_for_cascade[i], 2.0f, 0);
    }
}
