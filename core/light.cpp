// core/light: the light table.
#include "core/light.h"

#include <cstring>

// -- internal declarations --------------------------------------------------

static bool light_idx_valid(int idx);
static void light_set3(float *arr, int idx, const float v[3]);

// -- definitions --------------------------------------------------------------

// Callers are meant to pass indices from light_get or a loop over the table;
// a stray index would write past the arrays, so it is dropped instead.
static bool light_idx_valid(int idx)
{
    return idx >= 0 && idx < LIGHTS_MAX;
}

static void light_set3(float *arr, int idx, const float v[3])
{
    if (!light_idx_valid(idx))
        return;

    memcpy(&arr[idx * 3], v, sizeof(float) * 3);
}

cres(int) light_get(struct light *light)
{
    if (light->nr_lights >= LIGHTS_MAX)
        return cres_error(int, CERR_TOO_LARGE);

    return cres_ok(int, light->nr_lights++);
}

void light_set_pos(struct light *light, int idx, const float pos[3])
{
    light_set3(light->pos, idx, pos);
}

void light_set_color(struct light *light, int idx, const float color[3])
{
    light_set3(light->color, idx, color);
}

void light_set_attenuation(struct light *light, int idx, const float attenuation[3])
{
    light_set3(light->attenuation, idx, attenuation);
}

void light_set_directional(struct light *light, int idx, bool directional)
{
    if (!light_idx_valid(idx))
        return;

    light->directional[idx] = directional ? 1 : 0;
}

void light_set_ambient(struct light *light, const float ambient[3])
{
    memcpy(light->ambient, ambient, sizeof(float) * 3);
}

void light_set_shadow_tint(struct light *light, const float shadow_tint[3])
{
    memcpy(light->shadow_tint, shadow_tint, sizeof(float) * 3);
}
