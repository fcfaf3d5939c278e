// core/scene: the world of one engine context.
//
// [SECTION] Set-up and teardown
// [SECTION] Control and per-frame movement
// [SECTION] Input
// [SECTION] Cameras and cascade fitting
// [SECTION] Colour-grading autoswitch
//
// Depends on core/camera, core/character, core/light, core/model, core/motion,
// core/messagebus, core/sound, core/lut, core/display-glfw, core/json,
// core/logger, core/memory, core/vorn.
#include "core/scene.h"
#include "core/character.h"
#include "core/debug_draw.h"
#include "core/display-glfw.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/lut.h"
#include "core/memory.h"
#include "core/messagebus.h"
#include "core/vorn.h"

#include <cstring>

// -- globals ------------------------------------------------------------------

static const float light_attenuation_default[3] = { 1.0f, 0.0f, 0.0f };
static const float light_ambient_default[3]     = { 0.1f, 0.1f, 0.1f };
static const float light_shadow_tint_default[3] = { 0.1f, 0.1f, 0.1f };

// =============================================================================
// [SECTION] Set-up and teardown
// =============================================================================

cerr scene_init(struct scene *s, struct vorn_context *ctx)
{
    memset((void *)s, 0, sizeof(*s));
    s->ctx = ctx;

    mq_init(&s->mq, s);
    list_init(&s->characters);
    list_init(&s->instantiators);
    sfx_container_init(&s->sfxc);

    for (int i = 0; i < LIGHTS_MAX; i++) {
        light_set_attenuation(&s->light, i, light_attenuation_default);
        light_set_directional(&s->light, i, true);
    }
    light_set_ambient(&s->light, light_ambient_default);
    light_set_shadow_tint(&s->light, light_shadow_tint_default);

    cerr err = subscribe(ctx, MT_INPUT, scene_handle_input, s);
    if (cerr_failed(err))
        return err;

    return cerr_ok();
}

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
    list_for_each_entry_safe(ch, next, &s->characters, entry) {
        list_del(&ch->entry);
        ref_put_last(ch);
    }

    while (!list_empty(&s->instantiators)) {
        struct instantiator *inst = list_first_entry(&s->instantiators, struct instantiator, entry);
        list_del(&inst->entry);
        mem_free(inst);
    }

    sfx_container_clearout(&s->sfxc);
    mq_release(&s->mq);

    // The cameras' debug-draw handlers would outlive the cameras they draw through.
    for (int i = 0; i < s->nr_cameras; i++)
        (void)unsubscribe(s->ctx, MT_DEBUG_DRAW, &s->cameras[i]);
}

int scene_add_model(struct scene *s, struct model3dtx *txm)
{
    mq_add_model(&s->mq, txm);
    return 0;
}

// =============================================================================
// [SECTION] Control and per-frame movement
// =============================================================================

void scene_control_next(struct scene *s)
{
    struct character *current = scene_control_character(s);

    if (list_empty(&s->characters))
        return;

    struct character *next;
    if (!current || current == list_last_entry(&s->characters, struct character, entry))
        next = list_first_entry(&s->characters, struct character, entry);
    else
        next = list_next_entry(current, entry);

    s->control = next->entity;
    if (next == current)
        return;

    if (current)
        current->camera = NULL;

    next->camera = s->camera;
    character_set_moved(next);
    // the follow distance starts again from its initial value
    if (s->camera)
        s->camera->dist = 10.0f;

    if (current)
        character_stop(current, s);

    log_verbose("scene control at: '%s'\n", entity_name(s->control));
    log_debug("scene control at: '%s'\n", entity_name(s->control));
}

void scene_characters_move(struct scene *s)
{
    if (!s->control)
        return;

    // A controlled character moves at its own speed, in units per second:
    // its controller turns the motion into a velocity for its body.
    struct character *current = scene_control_character(s);
    if (current) {
        motion_compute(&s->mctl, s->camera, current->lin_speed);

        struct character *ch;
        list_for_each_entry(ch, &s->characters, entry)
            if (ch == current)
                character_move(ch, s);
        return;
    }

    // The engine's frame time: a stall of several seconds moves no further
    // than the frame logic's longest step.
    float speed = s->lin_speed * (float)vorn_frame_time(s->ctx);
    motion_compute(&s->mctl, s->camera, speed);

    vec3 off = { s->mctl.dx, 0.0f, s->mctl.dz };
    entity3d_move(s->control, off);
    if (s->camera)
        transform_set_updated(&s->camera->xform);
}

void scene_update(struct scene *s)
{
    // The scene's debug panels come here once they exist.

    mq_update(&s->mq);

    struct camera *cam = s->camera;
    if (cam) {
        if (s->mctl.rs_dy) {
            camera_add_pitch(cam, s->mctl.rs_dy * s->ang_speed);
            transform_set_updated(&cam->xform);
        }

        // yaw turns faster than pitch for the same deflection
        if (s->mctl.rs_dx) {
            camera_add_yaw(cam, (float)((double)(s->mctl.rs_dx * s->ang_speed) * 1.5));
            transform_set_updated(&cam->xform);
        }

        camera_move(cam, vorn_get_fps_fine(s->ctx));
    }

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

    if (m->type != MT_INPUT)
        return 0;

    // Freeze what the frusta debug draws show until the next press.
    if (mi->debug_camera || (mi->pad_lb && mi->pad_rb)) {
        if (cam) {
            debug_camera_action(cam);
            memcpy(cam->view.debug_subview, cam->view.subview, sizeof(cam->view.debug_subview));
        }
        struct view *lv = &s->light.view[0];
        memcpy(lv->debug_subview, lv->subview, sizeof(lv->debug_subview));
    }

    if (mi->exit)
        display_request_exit();

    if (mi->tab || mi->stick_r)
        scene_control_next(s);

    if (mi->resize && cam)
        cam->view.proj_update = true;

    if (mi->fullscreen) {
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
        memset((void *)&cm, 0, sizeof(cm));
        cm.type = MT_COMMAND;
        cm.cmd.toggle_noise = 1;
        message_send(ctx, &cm);
    }

    if (vorn_is_paused(ctx))
        return 0;

    if (cam) {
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
    if (s->nr_cameras < 0 || s->nr_cameras >= SCENE_CAMERAS_MAX)
        return cres_from_cerr(int, cerr_error_reason(CERR_TOO_LARGE, "scene has %d cameras already",
                                                     s->nr_cameras));

    struct camera *c = &s->cameras[s->nr_cameras];
    camera_init(c);
    s->camera = c;

    // Debug shapes are projected through every camera; the scene goes on
    // without them when the handler cannot be subscribed.
    cerr err = debug_draw_install(s->ctx, c);
    if (cerr_failed(err)) {
        char buf[512];
        cerr_strbuf(buf, sizeof(buf), &err);
        log_err("[%s] failed to initialize debug draw", buf);
    }

    return cres_ok(int, s->nr_cameras++);
}

void scene_cameras_calc(struct scene *s)
{
    for (int i = 0; i < s->nr_cameras; i++)
        scene_camera_calc(s, i);
}

void scene_camera_calc(struct scene *s, int idx)
{
    if (idx < 0 || idx >= s->nr_cameras)
        return;

    int width = 0, height = 0;
    vorn_get_viewport(s->ctx, NULL, NULL, &width, &height);

    struct camera *cam = &s->cameras[idx];
    view_update_perspective_projection(&cam->view, width, height, cam->zoom ? 0.5f : 1.0f);

    // the current camera follows, once per calculated camera
    camera_update(s->camera, s);

    view_update_from_angles(&cam->view, &cam->xform);
    view_calc_frustum(&cam->view);

    // The entity updates choose the enclosing entity afresh every frame.
    entity3d *env = cam->enclosing_entity;
    cam->enclosing_entity = NULL;

    float near_backup = 0.0f;
    if (env)
        near_backup = camera_shadow_near_backup(&s->light.dir[0], entity3d_aabb_X(env),
                                                entity3d_aabb_Y(env), entity3d_aabb_Z(env));

    // Variance shadow maps want near and far in the usual order, the depth
    // comparison the exchanged one.
    render_options *ropts = vorn_get_render_options(s->ctx);
    struct view *lv = &s->light.view[0];
    view_update_from_frustum(lv, &cam->view, &s->light.dir[0], near_backup, !ropts->shadow_vsm);
    view_calc_frustum(lv);
}

// =============================================================================
// [SECTION] Colour-grading autoswitch
// =============================================================================

void scene_lut_autoswitch_set(struct scene *s)
{
    if (s->lut_timer) {
        vorn_timer_cancel(s->ctx, s->lut_timer);
        s->lut_timer = NULL;
    }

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

    cres(struct lut *) next = lut_next(list, cur);
    if (cerr_failed(next.err)) {
        s->lut_timer = NULL;
        return;
    }

    lut_apply(s, next.val);

    cres(vorn_timer *) res = vorn_timer_set(s->ctx, s->lut_timer, scene_lut_autoswitch, s,
                                            (double)s->lut_autoswitch);
    s->lut_timer = cerr_failed(res.err) ? NULL : res.val;
}
