// core/interp: blending scalars, vectors and rotations by a factor t.
//
// t = 0 gives the first operand and t = 1 the second; t is never clamped.
// The rotation blends expect unit quaternions. Results may be written over
// either operand.
//
// Depends on core/linmath.
#pragma once

#include "core/linmath.h"

#include <cmath>

// Blend two floats linearly: a * (1 - t) + b * t.
static inline float linf_interp(float a, float b, float t)
{
    // b * t in single precision, the rest widened: callers compare results
    return (float)((double)a * (1.0 - (double)t) + (double)(b * t));
}

// Blend two floats with a cosine ease (zero slope at t = 0 and t = 1).
static inline float cosf_interp(float a, float b, float t)
{
    float u = (float)((double)t * 3.141592653589793);
    float c = cosf(u);
    float t2 = (float)((1.0 - (double)c) / 2.0);
    return linf_interp(a, b, t2);
}

// Blend two vectors component by component with linf_interp.
static inline void vec3_interp(vec3 r, vec3 const a, vec3 const b, float t)
{
    for (int i = 0; i < 3; i++)
        r[i] = linf_interp(a[i], b[i], t);
}

// Blend two rotations linearly along the shorter way and normalise.
static inline void quat_interp(quat r, quat const a, quat const b, float t)
{
    float d = quat_inner_product(a, b);
    float u = 1.0f - t;

    if (d < 0) {
        for (int i = 0; i < 4; i++)
            r[i] = u * a[i] - t * b[i];
    } else {
        for (int i = 0; i < 4; i++)
            r[i] = u * a[i] + t * b[i];
    }
    vec4_norm(r, r);
}

// Interpolate two rotations along the shorter great arc; nearly equal ones
// fall back to quat_interp.
static inline void quat_slerp(quat r, quat const a, quat const b, float t)
{
    float d = quat_inner_product(a, b);
    quat b1;

    if (d < 0) {
        d = -d;
        for (int i = 0; i < 4; i++)
            b1[i] = -b[i];
    } else {
        for (int i = 0; i < 4; i++)
            b1[i] = b[i];
    }

    // also catches d > 1 from rounding, so acos() below sees [0, 0.9995]
    // and sin(theta0) is never 0
    if ((double)d > 0.9995) {
        quat_interp(r, a, b1, t);
        return;
    }

    float theta0 = (float)acos((double)d);
    float theta = t * theta0;
    float sin_theta = (float)sin((double)theta);
    float sin_theta0 = (float)sin((double)theta0);
    float cos_theta = (float)cos((double)theta);

    float k = d * sin_theta / sin_theta0;
    float sa = (float)((double)cos_theta - (double)k);
    float sb = sin_theta / sin_theta0;

    quat qa, qb;
    quat_scale(qa, a, sa);
    quat_scale(qb, b1, sb);
    quat_add(r, qa, qb);
}
