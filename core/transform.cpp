// core/transform: position, rotation and a changed-since-rebuilt flag.
#include "core/transform.h"
#include "core/util.h"

#include <cmath>
#include <cstring>

// -- internal declarations --------------------------------------------------

static float clamp_degrees(float x);
static float clamp_radians(float x);

// -- definitions --------------------------------------------------------------

// One step of wrapping only: a whole turn leaves the rotation as it is, so
// larger angles are left outside the range rather than looped over.
static float clamp_degrees(float x)
{
    // Exactly 180 stays as it is; 190 becomes -170, and 550 comes out as 190.
    if (fabs((double)x) > 180.0)
        return x - copysignf(360.0f, x);
    return x;
}

static float clamp_radians(float x)
{
    // The float nearest to pi lies just above this double, so that angle wraps to its negative,
    // which is the same turn.
    if (fabs((double)x) > 3.141592653589793)
        return x - copysignf(6.2831855f, x);
    return x;
}

void transform_init(transform_t *t)
{
    memset(t, 0, sizeof(*t));
    // A zeroed quaternion is not a rotation, so the identity has to be written after the memset.
    quat_identity(t->rotation);
}

void transform_clone(transform_t *dst, const transform_t *src)
{
    vec3_dup(dst->pos, src->pos);
    vec4_dup(dst->rotation, src->rotation);
    // Set whatever src's own flag says, since dst's owner has yet to rebuild from the new values.
    dst->updated = true;
}

void transform_set_updated(transform_t *t)
{
    t->updated = true;
}

void transform_clear_updated(transform_t *t)
{
    t->updated = false;
}

bool transform_is_updated(const transform_t *t)
{
    return t->updated;
}

void transform_set_pos(transform_t *t, const vec3 pos)
{
    vec3_dup(t->pos, pos);
    t->updated = true;
}

float *transform_move(transform_t *t, const vec3 delta)
{
    vec3_add(t->pos, t->pos, delta);
    t->updated = true;
    return t->pos;
}

float *transform_pos(transform_t *t, vec3 out)
{
    if (out)
        vec3_dup(out, t->pos);
    return t->pos;
}

void transform_translate_mat4x4(const transform_t *t, mat4x4 M)
{
    mat4x4_translate_in_place(M, t->pos[0], t->pos[1], t->pos[2]);
}

void transform_set_angles(transform_t *t, const vec3 angles, bool degrees)
{
    float rad[3];

    // Wrapping comes before the conversion, in the unit of the input: 270 degrees becomes -90,
    // then about -1.571 radians.
    for (int i = 0; i < 3; i++)
        rad[i] = degrees ? to_radians(clamp_degrees(angles[i])) : clamp_radians(angles[i]);

    quat_from_euler_xyz(t->rotation, rad[0], rad[1], rad[2]);
    t->updated = true;
}

void transform_set_quat(transform_t *t, const quat q)
{
    vec4_dup(t->rotation, q);
    t->updated = true;
}

void transform_rotate_axis(transform_t *t, const vec3 axis, float angle, bool degrees)
{
    static const vec3 up = { 0.0f, 1.0f, 0.0f };
    quat src, r;

    // The product is written into t->rotation, so the old rotation is kept apart as an operand.
    vec4_dup(src, t->rotation);
    // The angle is not wrapped here. The axis is expected to have unit length, as the test below
    // compares its raw inner product with 0.9: (0, 0.5, 0) would not count as up.
    quat_from_axis_angle(r, axis, degrees ? to_radians(angle) : angle);

    // A turn about (nearly) world up is a yaw and goes on the world side;
    // anything else (pitch, or an axis pointing down) turns in the own frame.
    if ((double)vec3_mul_inner(axis, up) > 0.9)
        quat_mul(t->rotation, r, src);
    else
        quat_mul(t->rotation, src, r);

    t->updated = true;
}

float *transform_rotation_quat(transform_t *t)
{
    return t->rotation;
}

void transform_rotation(const transform_t *t, vec3 angles, bool degrees)
{
    quat_to_euler_xyz(t->rotation, &angles[0], &angles[1], &angles[2]);
    if (degrees) {
        for (int i = 0; i < 3; i++)
            angles[i] = to_degrees(angles[i]);
    }
}

void transform_rotate_vec3(const transform_t *t, vec3 v)
{
    vec3 res;
    quat_mul_vec3(res, t->rotation, v);
    vec3_dup(v, res);
}

// The rotation is kept and decides the side: with the identity, center (1, 2, 3) and distance 5
// the position becomes (1, 2, 8).
void transform_orbit(transform_t *t, const vec3 center, float distance)
{
    vec3 v = { 0.0f, 0.0f, distance };
    vec3 pos;

    transform_rotate_vec3(t, v);
    vec3_add(pos, center, v);
    transform_set_pos(t, pos);
}

void transform_rotate_mat4x4(const transform_t *t, mat4x4 M)
{
    mat4x4 R;
    mat4x4_from_quat(R, t->rotation);
    mat4x4_mul(M, M, R);
}

void transform_view_mat4x4(const transform_t *t, mat4x4 M)
{
    mat4x4_identity(M);
    transform_rotate_mat4x4(t, M);
    // The transpose is the inverse of R only while the quaternion has unit length. It comes before
    // the translation, which must not be transposed with it.
    mat4x4_transpose_mat3x3(M);
    mat4x4_translate_in_place(M, -t->pos[0], -t->pos[1], -t->pos[2]);
}
