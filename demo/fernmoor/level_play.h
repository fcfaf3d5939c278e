// What the game's test programs that play the real level read and send:
// its bodies and switches found by name, whether a switch's planks are in
// place, and the left stick tilted towards a point as a player tilts it.
#pragma once

#include <cmath>
#include <cstring>

#include "core/input-keyboard.h"
#include "core/input.h"
#include "core/scene.h"
#include "core/transform.h"
#include "core/vorn.h"
#include "demo/fernmoor/game.h"

// The body record of that name; NULL when there is none.
static inline struct character_obj *level_body_record(const char *name)
{
    darray_for_each(cobj, game_get()->cobjs)
        if (!strcmp(entity_name(cobj->entity), name))
            return cobj;
    return nullptr;
}

// The body entity of that name; NULL when there is none.
static inline entity3d *level_body(const char *name)
{
    struct character_obj *cobj = level_body_record(name);
    return cobj ? cobj->entity : nullptr;
}

// The switch record of that name; NULL when there is none.
static inline struct switch_obj *level_switch(const char *name)
{
    darray_for_each(sobj, game_get()->sobjs)
        if (sobj->name && !strcmp(sobj->name, name))
            return sobj;
    return nullptr;
}

// Every plank of the switch `above` over where it belongs (within 0.01),
// shown when it is in place and hidden when it is not; false for a switch
// without planks. In place is 0 above, raised out of reach 100.
static inline bool level_planks_at(struct switch_obj *sobj, float above)
{
    if (!sobj || list_empty(&sobj->platforms))
        return false;
    struct platform_obj *pobj;
    list_for_each_entry(pobj, &sobj->platforms, entry) {
        vec3 pos;
        transform_pos(&pobj->entity->xform, pos);
        if (!pobj->entity->visible != (above != 0.0f) ||
            fabsf(pos[1] - pobj->home[1] - above) > 0.01f)
            return false;
    }
    return true;
}

// Every plank of the switch in place and shown.
static inline bool level_planks_down(struct switch_obj *sobj)
{
    return level_planks_at(sobj, 0.0f);
}

// Tilt the left stick of `src` fully so the controlled entity walks towards
// (x, z), or runs there with the right trigger held: the stick is read
// relative to where the camera looks.
static inline void level_stick_towards(struct vorn_context *ctx, struct message_source *src,
                                       float x, float z, bool run = false)
{
    struct scene *s = vorn_get_scene(ctx);
    if (!s->control || !s->camera)
        return;
    vec3 pos, right = { 1.0f, 0.0f, 0.0f }, back = { 0.0f, 0.0f, 1.0f };
    transform_pos(&s->control->xform, pos);
    float wx = x - pos[0], wz = z - pos[2];
    transform_rotate_vec3(&s->camera->xform, right);
    transform_rotate_vec3(&s->camera->xform, back);
    // Solve a * right + b * back = w on the ground.
    float det = right[0] * back[2] - right[2] * back[0];
    float len = sqrtf(wx * wx + wz * wz);
    if (fabsf(det) < 1e-6f || len < 1e-3f)
        return;
    struct message_input mi = {};
    mi.delta_lx = (wx * back[2] - wz * back[0]) / det / len;
    mi.delta_ly = (right[0] * wz - right[2] * wx) / det / len;
    mi.pad_rt = run;
    message_input_send(ctx, &mi, src);
}

// A key pressed and released at once, as the keyboard delivers a tap.
static inline void level_press_key(struct vorn_context *ctx, int key)
{
    key_event(ctx, &keyboard_source, key, nullptr, 0, KEY_KIND_PRESS);
    key_event(ctx, &keyboard_source, key, nullptr, 0, KEY_KIND_RELEASE);
}
