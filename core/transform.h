// core/transform: position, rotation and a changed-since-rebuilt flag.
//
// `transform_t` is embedded by value in entities, cameras and other movers.
// Every setter marks the record updated; its owner rebuilds whatever it
// derives from the transform (model or view matrix) and then clears the flag.
// Readers and the operations that apply the transform leave the flag alone,
// and so do writes through the pointers that _pos, _move and _rotation_quat
// return. No operation normalises the rotation.
//
// Depends on core/linmath and core/util (angle conversions).
#pragma once

#include "core/linmath.h"

typedef struct transform {
    vec3    pos;
    quat    rotation;   // (x, y, z, w)
    bool    updated;
} transform_t;

// Reset to the origin, the identity rotation and not updated.
void transform_init(transform_t *t);
// Copy all of src into dst and mark dst updated.
void transform_clone(transform_t *dst, const transform_t *src);
// Mark the transform changed (for owners whose matrix depends on more).
void transform_set_updated(transform_t *t);
// Clear the changed mark once the owner has rebuilt its matrices.
void transform_clear_updated(transform_t *t);
// Tell whether the transform changed since the mark was last cleared.
bool transform_is_updated(const transform_t *t);

// Set the position.
void transform_set_pos(transform_t *t, const vec3 pos);
// Add delta to the position; return the transform's own position.
float *transform_move(transform_t *t, const vec3 delta);
// Copy the position into out (when not NULL); return the transform's own one.
float *transform_pos(transform_t *t, vec3 out);
// Translate M in its own frame by the position: M = M x T(pos).
void transform_translate_mat4x4(const transform_t *t, mat4x4 M);

// Set the rotation from Euler angles about X, Y, Z (applied in that order),
// each wrapped once into +-180 degrees (or +-pi).
void transform_set_angles(transform_t *t, const vec3 angles, bool degrees);
// Set the rotation quaternion as given.
void transform_set_quat(transform_t *t, const quat q);
// Turn by angle about axis: about the world axis when the axis points up
// (its Y above 0.9), about the transform's own axis otherwise.
void transform_rotate_axis(transform_t *t, const vec3 axis, float angle, bool degrees);
// The degrees flag comes last: refuse the swapped order at compile time
// rather than let bool and float convert into each other silently.
void transform_rotate_axis(transform_t *t, const vec3 axis, bool degrees, float angle) = delete;
// Return the transform's own rotation quaternion.
float *transform_rotation_quat(transform_t *t);
// Write the Euler angles (X, Y, Z) of the rotation, unwrapped.
void transform_rotation(const transform_t *t, vec3 angles, bool degrees);
// Rotate v in place by the rotation.
void transform_rotate_vec3(const transform_t *t, vec3 v);
// Place the transform at distance from center along its own +Z axis.
void transform_orbit(transform_t *t, const vec3 center, float distance);
// Rotate M in its own frame by the rotation: M = M x R.
void transform_rotate_mat4x4(const transform_t *t, mat4x4 M);
// Write the view matrix R^T x T(-pos), the inverse of the model matrix.
void transform_view_mat4x4(const transform_t *t, mat4x4 M);
