// core/light: the light table.
//
// Up to 32 lights, each with a position, colour, attenuation, direction and
// directional flag, one view per light for shadow fitting, a row of four
// cascade shadow textures per light, and the scene-wide ambient colour and
// shadow tint. The per-light arrays are laid out as the lighting shader's
// arrays (three floats or one int per light, 32 entries), so drawing hands
// each to the shader in one piece. Light 0 alone casts shadows.
//
// Lights are taken with light_get and never given back; a slot keeps its
// values whether or not it is taken. The table does not own the shadow
// textures: the pipeline builder stores them in row 0.
//
// Depends on core/error, core/linmath, core/render (texture_t), core/view.
#pragma once

#include "core/error.h"
#include "core/linmath.h"
#include "core/render.h"
#include "core/view.h"

// -- types ------------------------------------------------------------------

#define LIGHTS_MAX 32

struct light {
    float       pos[LIGHTS_MAX * 3];
    float       color[LIGHTS_MAX * 3];
    float       attenuation[LIGHTS_MAX * 3];   // a0, a1, a2; point lights only
    float       dir[LIGHTS_MAX * 3];           // where the light shines, not normalised
    int         directional[LIGHTS_MAX];       // 1 directional, 0 point light at pos
    struct view view[LIGHTS_MAX];
    texture_t   *shadow[LIGHTS_MAX][CASCADES_MAX];
    vec3        ambient;
    vec3        shadow_tint;
    int         nr_lights;                     // lights 0 .. nr_lights - 1 are taken
};

// -- functions --------------------------------------------------------------

// Take the next light: its index, or CERR_TOO_LARGE when all 32 are taken.
cres(int) light_get(struct light *light);
// Set a light's position; an index outside the table changes nothing.
void light_set_pos(struct light *light, int idx, const float pos[3]);
// Set a light's colour; an index outside the table changes nothing.
void light_set_color(struct light *light, int idx, const float color[3]);
// Set a light's attenuation factors; an index outside the table changes nothing.
void light_set_attenuation(struct light *light, int idx, const float attenuation[3]);
// Make a light directional or a point light; an index outside the table
// changes nothing.
void light_set_directional(struct light *light, int idx, bool directional);
// Set the scene's ambient colour.
void light_set_ambient(struct light *light, const float ambient[3]);
// Set the tint of shadowed areas.
void light_set_shadow_tint(struct light *light, const float shadow_tint[3]);
