// core/character: the character controller.
//
// [SECTION] Record, creation and input
// [SECTION] Movement and jumping
// [SECTION] State machine
// [SECTION] Update, motion history and fall recovery
// [SECTION] Debug panel
#include "core/character.h"
#include "core/camera.h"
#include "core/messagebus.h"
#include "core/model.h"
#include "core/physics.h"
#include "core/scene.h"
#include "core/ui-debug.h"
#include "core/ui-imgui.h"
#include "core/vorn.h"

#include <cmath>
#include <cstring>

// -- constants --------------------------------------------------------------

const char *character_state_string[] = {
    "start", "waking", "idle", "moving", "jump start", "jumping", "falling",
};

// Speed and animation factor of a dash.
static const double dash_factor = 1.5;
// The first step out of any other state walks at this share of the speed.
static const float ramp_factor = 0.3f;

static const vec3 zero3 = { 0.0f, 0.0f, 0.0f };

static void character_debug(struct character *ch);

// =============================================================================
// [SECTION] Record, creation and input
// =============================================================================

DEFINE_REFCLASS2(character);

struct ref *character_ref(struct character *ch)
{
    return &ch->ref;
}

cerr character_make(struct ref *ref, void *_opts)
{
    auto *opts = (struct character_init_options *)_opts;
    struct character *ch = container_of(ref, struct character, ref);

    if (!opts->txmodel || !opts->scene)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    auto res = ref_new_checked(entity3d, .txmodel = opts->txmodel);
    if (cerr_failed(res.err))
        return res.err;

    ch->entity = res.val;
    ch->entity->priv = ch;
    ch->orig_update = ch->entity->update;
    ch->entity->update = character_update;

    ch->state = CS_IDLE;
    ch->jump_forward = 0.5f;
    ch->jump_upward = 3.5f;

    ch->mq = &opts->scene->mq;
    list_append(&opts->scene->characters, &ch->entry);
    ch->mq->nr_characters++;

    character_motion_reset(ch, opts->scene);
    return cerr_ok();
}

void character_drop(struct ref *ref)
{
    struct character *ch = container_of(ref, struct character, ref);

    ch->mq->nr_characters--;
    list_del(&ch->entry);

    // An entity that someone else still holds must not call back into the
    // freed controller.
    ch->entity->update = ch->orig_update;
    ch->entity->priv = NULL;
    ref_put_last(ch->entity);
}

float character_lin_speed(struct character *ch)
{
    return entity3d_aabb_Y(ch->entity) * ch->speed;
}

void character_set_moved(struct character *ch)
{
    if (ch->camera)
        transform_set_updated(&ch->camera->xform);
}

void character_motion_reset(struct character *ch, struct scene *s)
{
    if (scene_control_character(s) != ch)
        return;

    // standing still ends a dash and its cool-down at once
    if (ch->state == CS_IDLE)
        memset(&ch->dash_started, 0, sizeof(ch->dash_started));

    float base = character_lin_speed(ch);
    if (timespec_nonzero(&ch->dash_started)) {
        struct timespec now = vorn_get_current_timespec(s->ctx), diff;
        timespec_diff(&ch->dash_started, &now, &diff);

        // The boost is restored each frame like the base speed, so run
        // factors of later input messages do not pile up on it.
        if (diff.tv_sec >= 1) {
            ch->lin_speed = base;
            animation_set_speed(ch->entity, s, 1.0f);
        } else {
            ch->lin_speed = (float)(base * dash_factor);
        }

        if (diff.tv_sec >= 2)
            memset(&ch->dash_started, 0, sizeof(ch->dash_started));
    } else {
        ch->lin_speed = base;
    }

    ch->jump = false;
}

void character_dash(struct character *ch, struct scene *s)
{
    if (!ch->can_dash || timespec_nonzero(&ch->dash_started))
        return;

    ch->dash_started = vorn_get_current_timespec(s->ctx);
    ch->lin_speed = (float)(ch->lin_speed * dash_factor);
    animation_set_speed(ch->entity, s, (float)dash_factor);
}

void character_handle_input(struct character *ch, struct scene *s, struct message *m)
{
    struct message_input *mi = &m->input;

    if (mi->trigger_r != 0.0f)
        ch->lin_speed *= (mi->trigger_r + 1.0f) * 3.0f;
    else if (mi->pad_rt)
        ch->lin_speed *= 3.0f;

    if (mi->dash || mi->pad_rb)
        character_dash(ch, s);

    if ((mi->space || mi->pad_y) && ch->state != CS_JUMPING && ch->state != CS_JUMP_START)
        ch->jump = true;
}

// =============================================================================
// [SECTION] Movement and jumping
// =============================================================================

// The entity underfoot, unless it has been deleted since.
static entity3d *alive_or_null(entity3d *e)
{
    return e && entity3d_matches(e, ENTITY3D_ALIVE) ? e : NULL;
}

// Turn a ground motion into a velocity along the ground's slope.
static void slope_velocity(struct character *ch)
{
    static const vec3 unit_x = { 1.0f, 0.0f, 0.0f };
    float k = ch->state == CS_MOVING ? 1.0f : ramp_factor;
    vec3 n, across, along;

    vec3_dup(n, ch->normal);
    if (!(vec3_len(n) > 0.0f))
        return;

    vec3_mul_cross(across, unit_x, n);
    // A normal along X leaves no across axis: walk as on level ground
    // rather than divide by zero.
    if (!(vec3_len(across) > 1e-6f)) {
        vec3_scale(ch->velocity, ch->motion, k);
        return;
    }

    vec3_mul_cross(along, n, across);
    vec3_norm(along, along);
    vec3_norm(across, across);

    vec3_scale(along, along, ch->motion[0] * k);
    vec3_scale(across, across, ch->motion[2] * k);
    vec3_add(ch->velocity, along, across);
}

void character_move(struct character *ch, struct scene *s)
{
    struct phys_body *pb = ch->entity->phys_body;
    bool controlled = scene_control_character(s) == ch;

    if (pb)
        ch->airborne = !phys_body_ground_collide(pb, !ch->airborne);
    else
        ch->airborne = false;

    if (ch->airborne) {
        character_set_state(ch, s, CS_FALLING);
        goto out;
    }

    ch->collision = alive_or_null(ch->collision);
    ch->last_collision = alive_or_null(ch->last_collision);
    if (ch->collision != ch->last_collision) {
        entity3d *last = ch->last_collision, *cur = ch->collision;
        if (last && last->disconnect)
            last->disconnect(last, ch->entity, last->connect_priv);
        if (cur && cur->connect)
            cur->connect(cur, ch->entity, cur->connect_priv);
        ch->last_collision = cur;
    }

    // Only the controlled character takes input; the others stand still.
    if (controlled)
        vec3_setup(ch->motion, s->mctl.dx, 0.0f, s->mctl.dz);
    else
        vec3_dup(ch->motion, zero3);

    if (controlled && ch->jump && character_jump(ch, s, s->mctl.dx, s->mctl.dz))
        goto out;

    // A take-off keeps its jump velocity until the clip hands it to the body.
    if (ch->state == CS_JUMP_START)
        goto out;

    if (vec3_len(ch->motion) != 0.0f) {
        slope_velocity(ch);
        character_set_state(ch, s, CS_MOVING);
    } else {
        character_set_state(ch, s, CS_IDLE);
    }

out:
    if (controlled)
        character_debug(ch);
}

bool character_jump(struct character *ch, struct scene *s, float dx, float dz)
{
    struct phys_body *pb = ch->entity->phys_body;

    if (!ch->can_jump || ch->airborne)
        return false;
    if (!pb || !phys_body_has_body(pb))
        return false;

    vec3_setup(ch->velocity, dx * ch->jump_forward, ch->jump_upward, dz * ch->jump_forward);
    character_set_state(ch, s, CS_JUMP_START);
    return true;
}

void character_stop(struct character *ch, struct scene *s)
{
    vec3_dup(ch->motion, zero3);
    vec3_dup(ch->velocity, zero3);
    // a jump pressed as control left must not fire when it comes back
    ch->jump = false;
    character_set_state(ch, s, CS_IDLE);
}

// =============================================================================
// [SECTION] State machine
// =============================================================================

static bool play(struct character *ch, struct scene *s, const char *clip, bool clear, bool repeat)
{
    return animation_push_by_name(ch->entity, s, clip, clear, repeat);
}

static void character_idle(struct scene *s, void *priv)
{
    auto *ch = (struct character *)priv;
    ch->state = CS_IDLE;
    play(ch, s, "idle", true, true);
}

static void character_start_motion(struct scene *s, void *priv)
{
    (void)s;
    auto *ch = (struct character *)priv;
    ch->state = CS_MOVING;
}

static void character_jump_frame_callback(struct queued_animation *qa, entity3d *e,
                                          struct scene *s, double phase)
{
    (void)s;
    auto *ch = (struct character *)e->priv;
    if (phase < 0.5 || !ch)
        return;

    if (e->phys_body)
        phys_body_set_velocity(e->phys_body, ch->velocity);
    qa->frame_cb = NULL;
}

static void character_any_to_jump(struct scene *s, void *priv)
{
    auto *ch = (struct character *)priv;
    struct phys_body *pb = ch->entity->phys_body;

    ch->airborne = true;
    if (pb && phys_body_has_body(pb)) {
        phys_body_attach_motor(pb, false);
        phys_body_set_velocity(pb, ch->velocity);
    }
    character_set_state(ch, s, CS_JUMPING);
}

void character_apply_velocity(struct character *ch)
{
    entity3d *e = ch->entity;

    if (e->phys_body)
        phys_body_set_motor_velocity(e->phys_body, true, ch->velocity);
    else
        transform_move(&e->xform, ch->velocity);

    entity3d_rotate(e, 0.0f, atan2f(ch->motion[0], ch->motion[2]), 0.0f);
}

static void set_idle(struct character *ch, struct scene *s, struct phys_body *pb)
{
    const char *clip;

    if (ch->airborne)
        return;

    switch (ch->state) {
    case CS_MOVING:     clip = "motion_stop"; break;
    case CS_JUMPING:    clip = "jump_to_idle"; break;
    case CS_FALLING:    clip = "fall_to_idle"; break;
    default:            return;
    }

    play(ch, s, clip, true, false);
    play(ch, s, "idle", false, true);
    if (pb) {
        phys_body_stop(pb);
        phys_body_enable(pb, false);
    }
    ch->state = CS_IDLE;
}

static void set_moving(struct character *ch, struct scene *s, struct phys_body *pb)
{
    character_apply_velocity(ch);
    character_set_moved(ch);

    switch (ch->state) {
    case CS_MOVING:
        return;

    case CS_IDLE:
        if (!play(ch, s, "motion_start", true, false))
            return set_idle(ch, s, pb);
        animation_set_end_callback(ch->entity, character_start_motion, ch);
        if (pb)
            phys_body_enable(pb, true);
        if (!play(ch, s, "motion", false, true))
            return set_idle(ch, s, pb);
        break;

    case CS_FALLING:
    case CS_JUMPING:
        if (!ch->airborne) {
            if (!play(ch, s, "jump_to_motion", true, false))
                return set_idle(ch, s, pb);
            if (pb)
                phys_body_enable(pb, true);
        } else if (pb) {
            phys_body_enable(pb, true);
        }
        if (!play(ch, s, "motion", false, true))
            return set_idle(ch, s, pb);
        break;

    default:
        return set_idle(ch, s, pb);
    }

    ch->state = CS_MOVING;
}

static void set_jump_start(struct character *ch, struct scene *s, struct phys_body *pb)
{
    switch (ch->state) {
    case CS_IDLE:
        if (pb)
            phys_body_enable(pb, true);
        if (!play(ch, s, "idle_to_jump", true, false))
            return set_idle(ch, s, pb);
        animation_set_frame_callback(ch->entity, character_jump_frame_callback);
        animation_set_end_callback(ch->entity, character_any_to_jump, ch);
        break;

    case CS_MOVING:
        if (pb) {
            phys_body_attach_motor(pb, false);
            phys_body_set_velocity(pb, ch->velocity);
        }
        ch->airborne = true;
        if (!play(ch, s, "motion_to_jump", true, false))
            return set_idle(ch, s, pb);
        animation_set_end_callback(ch->entity, character_any_to_jump, ch);
        break;

    case CS_FALLING:
        // Landing and jumping in one frame: land first, then take off from
        // standing, so no take-off is left without a clip to end it.
        set_idle(ch, s, pb);
        if (ch->state == CS_IDLE)
            set_jump_start(ch, s, pb);
        return;

    default:
        return set_idle(ch, s, pb);
    }

    ch->state = CS_JUMP_START;
}

void character_set_state(struct character *ch, struct scene *s, enum character_state state)
{
    // Nothing but idle is taken before the wake-up has ended.
    if (state != CS_IDLE && (ch->state == CS_START || ch->state == CS_WAKING)) {
        if (ch->state == CS_START) {
            ch->state = CS_WAKING;
            if (play(ch, s, "start_to_idle", true, false))
                animation_set_end_callback(ch->entity, character_idle, ch);
            else
                character_idle(s, ch);
        }
        return;
    }

    struct phys_body *pb = ch->entity->phys_body;

    switch (state) {
    case CS_IDLE:
        set_idle(ch, s, pb);
        break;

    case CS_MOVING:
        set_moving(ch, s, pb);
        break;

    case CS_JUMP_START:
        set_jump_start(ch, s, pb);
        break;

    case CS_JUMPING:
        if (ch->state != CS_JUMP_START)
            return set_idle(ch, s, pb);
        // the flight goes on without its clip
        play(ch, s, "jump", true, true);
        ch->state = CS_JUMPING;
        break;

    case CS_FALLING:
        switch (ch->state) {
        case CS_MOVING:
            if (pb && phys_body_has_body(pb)) {
                phys_body_set_motor_velocity(pb, false, zero3);
                phys_body_attach_motor(pb, false);
            }
            break;
        case CS_IDLE:
            if (pb && phys_body_has_body(pb)) {
                phys_body_enable(pb, true);
                phys_body_attach_motor(pb, false);
            }
            break;
        default:
            // already falling: the looping clip plays on; in a take-off or
            // a jump the flight is not a fall
            return;
        }
        play(ch, s, "fall", true, true);
        ch->state = CS_FALLING;
        break;

    default:
        ch->state = state;
        break;
    }
}

// =============================================================================
// [SECTION] Update, motion history and fall recovery
// =============================================================================

static bool history_empty(struct character *ch)
{
    return !ch->history.head && !ch->history.wrapped;
}

static void history_record(struct character *ch, const vec3 pos)
{
    vec3_dup(ch->history.pos[ch->history.head], pos);
    ch->history.head = (ch->history.head + 1) % CHARACTER_HISTORY;
    if (!ch->history.head && !ch->history.wrapped)
        ch->history.wrapped = true;
}

// Only a spot with ground under the body's centre is worth coming back to:
// on a stand at an edge, held by one of the outer ground rays, a body put
// back drops again at once. `ground` gets what is under it, when asked.
static bool stood_on_ground(struct character *ch, const vec3 pos, entity3d **ground = NULL)
{
    struct phys_body *pb = ch->entity->phys_body;
    if (ground)
        *ground = NULL;
    return !pb || phys_body_ground_under(pb, pos, ground);
}

// Keep `pos` as the last spot on `ground`, which moves to the front.
static void remember_ground(struct character *ch, const vec3 pos, entity3d *ground)
{
    auto &h = ch->history;
    unsigned int i = 0;

    while (i < h.grounds && h.last_on[i].ground != ground)
        i++;
    // a ground not kept yet takes the slot of the one stood on longest ago
    if (i == h.grounds) {
        if (h.grounds < CHARACTER_GROUNDS)
            h.grounds++;
        i = h.grounds - 1;
    }
    for (; i > 0; i--)
        h.last_on[i] = h.last_on[i - 1];
    vec3_dup(h.last_on[0].pos, pos);
    h.last_on[0].ground = ground;
}

static void history_push(struct character *ch)
{
    entity3d *ground;
    vec3 pos;

    if (ch->airborne)
        return;

    transform_pos(&ch->entity->xform, pos);
    if (!stood_on_ground(ch, pos, &ground))
        return;

    history_record(ch, pos);
    if (ground)
        remember_ground(ch, pos, ground);
    if (!ch->history.started) {
        vec3_dup(ch->history.start, pos);
        ch->history.started = true;
    }
}

// Where a catch puts the body back: the oldest spot of the ring that still
// has ground under it; when none has, the last spot stood on whose ground
// is still there (where it stepped onto planks that went, say), or else the
// first spot it stood on. When none has ground, the oldest spot of the ring
// all the same. Empties the ring.
static void history_fetch(struct character *ch, vec3 pos)
{
    auto &h = ch->history;
    unsigned int n = h.wrapped ? CHARACTER_HISTORY : h.head;
    unsigned int oldest = h.wrapped ? h.head : 0;
    bool ground = false;

    vec3_dup(pos, h.pos[oldest]);
    for (unsigned int i = 0; i < n && !ground; i++) {
        const float *p = h.pos[(oldest + i) % CHARACTER_HISTORY];
        if (stood_on_ground(ch, p)) {
            vec3_dup(pos, p);
            ground = true;
        }
    }
    for (unsigned int i = 0; i < h.grounds && !ground; i++) {
        if (stood_on_ground(ch, h.last_on[i].pos)) {
            vec3_dup(pos, h.last_on[i].pos);
            ground = true;
        }
    }
    if (!ground && h.started && stood_on_ground(ch, h.start)) {
        vec3_dup(pos, h.start);
        ground = true;
    }

    h.wrapped = false;
    h.head = 0;
}

static void history_newest(struct character *ch, vec3 pos)
{
    if (ch->history.head)
        vec3_dup(pos, ch->history.pos[ch->history.head - 1]);
    else if (ch->history.wrapped)
        vec3_dup(pos, ch->history.pos[CHARACTER_HISTORY - 1]);
    else
        vec3_dup(pos, zero3);
}

int character_update(entity3d *e, void *data)
{
    auto *s = (struct scene *)data;
    auto *ch = (struct character *)e->priv;

    // Fall recovery; a height of 0 (the scene's default) means off, or it
    // would fire on every frame.
    if (s && s->limbo_height > 0.0f) {
        vec3 newest, pos;
        history_newest(ch, newest);
        transform_pos(&e->xform, pos);
        if (vec3_mul_inner(newest, newest) > 0.0f &&
            fabsf(newest[1] - pos[1]) >= s->limbo_height) {
            vec3 back;
            history_fetch(ch, back);
            entity3d_position(e, back);
            // the speed of the fall would carry it through the ground
            if (e->phys_body)
                phys_body_set_velocity(e->phys_body, zero3);
            // A jump or a step off right after the catch is caught again
            // there. So is a body put back where no ground is left: each
            // catch looks for ground again, which may have come back.
            history_record(ch, back);
        }
    }

    if (e->phys_body && phys_body_update(e)) {
        history_push(ch);
        character_set_moved(ch);
    } else if (e->phys_body && history_empty(ch)) {
        // A body that stands or only jumps in place records no move: the
        // spot it stands on is where it comes back to.
        history_push(ch);
    }

    if (s)
        character_motion_reset(ch, s);

    return ch->orig_update ? ch->orig_update(e, data) : 0;
}

// =============================================================================
// [SECTION] Debug panel
// =============================================================================

static void character_debug(struct character *ch)
{
    entity3d *e = ch->entity;
    struct scene *s = NULL;

    // the panel needs a debug UI frame
    if (ch->mq)
        s = (struct scene *)ch->mq->priv;
    if (!s || !s->ctx || !s->ctx->debug_ui_up)
        return;

    debug_module *dbgm = ui_igBegin_name(DEBUG_CHARACTER_MOTION, ImGuiWindowFlags_AlwaysAutoResize,
                                         "character %s", entity_name(e));
    if (!dbgm || !dbgm->display)
        return;

    if (dbgm->unfolded) {
        static const vec3 up = { 0.0f, 1.0f, 0.0f };

        if (ui_igVecTableHeader("vectors", 3)) {
            ui_igVecRow(transform_pos(&e->xform, NULL), 3, "position");
            ui_igVecRow(ch->motion, 3, "motion");
            ui_igVecRow(ch->velocity, 3, "velocity");
            ui_igVecRow(ch->normal, 3, "normal");
            ImGui::EndTable();
        }
        ImGui::Text("upness %f", (double)vec3_mul_inner(ch->normal, up));
        ImGui::Text("collision %s", entity_name(ch->collision));
        ImGui::Text("state %s", character_state_string[ch->state]);
        ImGui::Checkbox("airborne", &ch->airborne);
        bool moved = transform_is_updated(&e->xform);
        ImGui::BeginDisabled();
        ImGui::Checkbox("moved", &moved);
        ImGui::EndDisabled();
        if (ImGui::Button("disable body") && e->phys_body)
            phys_body_enable(e->phys_body, false);
    }

    ui_igEnd(DEBUG_CHARACTER_MOTION);
}
