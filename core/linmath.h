// core/linmath: vectors, quaternions and matrices as plain float arrays.
//
// Every operation is a static inline function taking the result first, then
// the read-only operands, then scalars. Matrices are column-major, indexed
// [column][row], translation in column 3; quaternions are (x, y, z, w).
// Projections map depth to [0, 1]; view space looks down -Z with +Y up.
//
// [SECTION] Vectors
// [SECTION] Quaternions
// [SECTION] Matrix types and element operations
// [SECTION] Matrix-vector products
// [SECTION] Matrix product and affine composition
// [SECTION] Matrix inversion
// [SECTION] Projections
// [SECTION] View matrix
//
// Single precision throughout; the few steps that widen to double say so.
// The order of every sum is part of the contract (callers compare results
// bit for bit), so keep loops and operand order as they are.
//
// Depends on the C math library only.
#pragma once

#include <cmath>

typedef float vec2[2];
typedef float vec3[3];
typedef float vec4[4];
typedef vec4 quat;
typedef vec3 mat3x3[3];
typedef vec4 mat4x4[4];

// -- [SECTION] Vectors ------------------------------------------------------
//
// The element-wise family exists for N = 2, 3 and 4. An operation of size N
// touches components 0..N-1 only, so vec3_* on a vec4 or quat leaves the
// fourth component alone. The result may be any operand: each component is
// read before the same component of the result is written.

#define LINMATH_DEFINE_VEC(n)                                                      \
/* Add two vectors: r = a + b. */                                                  \
static inline void vec##n##_add(vec##n r, vec##n const a, vec##n const b)          \
{                                                                                  \
    for (int i = 0; i < n; i++)                                                    \
        r[i] = a[i] + b[i];                                                        \
}                                                                                  \
/* Subtract two vectors: r = a - b. */                                             \
static inline void vec##n##_sub(vec##n r, vec##n const a, vec##n const b)          \
{                                                                                  \
    for (int i = 0; i < n; i++)                                                    \
        r[i] = a[i] - b[i];                                                        \
}                                                                                  \
/* Scale a vector: r = v * s. */                                                   \
static inline void vec##n##_scale(vec##n r, vec##n const v, float s)               \
{                                                                                  \
    for (int i = 0; i < n; i++)                                                    \
        r[i] = v[i] * s;                                                           \
}                                                                                  \
/* Return the dot product, summed from +0 in index order. */                       \
static inline float vec##n##_mul_inner(vec##n const a, vec##n const b)             \
{                                                                                  \
    float p = 0.0f;                                                                \
    for (int i = 0; i < n; i++)                                                    \
        p += a[i] * b[i];                                                          \
    return p;                                                                      \
}                                                                                  \
/* Return the length; no rescaling, so it overflows and underflows. */             \
static inline float vec##n##_len(vec##n const v)                                   \
{                                                                                  \
    return sqrtf(vec##n##_mul_inner(v, v));                                        \
}                                                                                  \
/* Normalise; a zero vector becomes NaN (use _norm_safe where one may occur). */   \
static inline void vec##n##_norm(vec##n r, vec##n const v)                         \
{                                                                                  \
    /* one correctly rounded reciprocal, then multiplications */                   \
    float k = (float)(1.0 / (double)vec##n##_len(v));                              \
    vec##n##_scale(r, v, k);                                                       \
}                                                                                  \
/* Copy a vector: r = v. */                                                        \
static inline void vec##n##_dup(vec##n r, vec##n const v)                          \
{                                                                                  \
    for (int i = 0; i < n; i++)                                                    \
        r[i] = v[i];                                                               \
}                                                                                  \
/* Normalise, copying a vector of length 0 unchanged. */                           \
static inline void vec##n##_norm_safe(vec##n r, vec##n const v)                    \
{                                                                                  \
    if (vec##n##_len(v) == 0.0f)                                                   \
        vec##n##_dup(r, v);                                                        \
    else                                                                           \
        vec##n##_norm(r, v);                                                       \
}                                                                                  \
/* Blend two vectors: r = a * sa + b * sb. */                                      \
static inline void vec##n##_add_scaled(vec##n r, vec##n const a, vec##n const b,   \
                                       float sa, float sb)                         \
{                                                                                  \
    for (int i = 0; i < n; i++)                                                    \
        r[i] = a[i] * sa + b[i] * sb;                                              \
}                                                                                  \
/* Raise every component to the power e. */                                        \
static inline void vec##n##_pow(vec##n r, vec##n const v, float e)                 \
{                                                                                  \
    for (int i = 0; i < n; i++)                                                    \
        r[i] = powf(v[i], e);                                                      \
}                                                                                  \
/* Raise every component to the power of the matching component of e. */          \
static inline void vec##n##_pow_vec##n(vec##n r, vec##n const v, vec##n const e)   \
{                                                                                  \
    for (int i = 0; i < n; i++)                                                    \
        r[i] = powf(v[i], e[i]);                                                   \
}

LINMATH_DEFINE_VEC(2)
LINMATH_DEFINE_VEC(3)
LINMATH_DEFINE_VEC(4)

#undef LINMATH_DEFINE_VEC

// Compute the right-handed cross product r = a x b.
static inline void vec3_mul_cross(vec3 r, vec3 const a, vec3 const b)
{
    // All three components are formed before any is stored, so r may be a
    // or b; the values are those of the component-by-component form.
    float x = a[1] * b[2] - a[2] * b[1];
    float y = a[2] * b[0] - a[0] * b[2];
    float z = a[0] * b[1] - a[1] * b[0];
    r[0] = x;
    r[1] = y;
    r[2] = z;
}

// Set the three components of a vector.
static inline void vec3_setup(vec3 r, float x, float y, float z)
{
    r[0] = x;
    r[1] = y;
    r[2] = z;
}

// Set the four components of a vector.
static inline void vec4_setup(vec4 r, float x, float y, float z, float w)
{
    r[0] = x;
    r[1] = y;
    r[2] = z;
    r[3] = w;
}

// -- [SECTION] Quaternions --------------------------------------------------
//
// A rotation by angle a about the unit axis n is (n * sin(a/2), cos(a/2)).
// Nothing here normalises: a non-unit quaternion is used as it is.

// Set the identity rotation (0, 0, 0, 1).
static inline void quat_identity(quat q)
{
    q[0] = q[1] = q[2] = 0.0f;
    q[3] = 1.0f;
}

// Add two quaternions component by component.
static inline void quat_add(quat r, quat const a, quat const b)
{
    vec4_add(r, a, b);
}

// Scale all four components of a quaternion.
static inline void quat_scale(quat r, quat const v, float s)
{
    vec4_scale(r, v, s);
}

// Return the four-component inner product.
static inline float quat_inner_product(quat const a, quat const b)
{
    float p = 0.0f;
    for (int i = 0; i < 4; i++)
        p += a[i] * b[i];
    return p;
}

// Compose rotations: r = p * q (rotate by q first, then by p).
static inline void quat_mul(quat r, quat const p, quat const q)
{
    // Built in a scratch quaternion, so r may also be p or q.
    quat t;
    vec3 w;
    vec3_mul_cross(t, p, q);
    vec3_scale(w, p, q[3]);
    vec3_add(t, t, w);
    vec3_scale(w, q, p[3]);
    vec3_add(t, t, w);
    t[3] = p[3] * q[3] - vec3_mul_inner(p, q);
    for (int i = 0; i < 4; i++)
        r[i] = t[i];
}

// Rotate a vector by a quaternion; r may be v.
static inline void quat_mul_vec3(vec3 r, quat const q, vec3 const v)
{
    vec3 t, u;
    vec3 q_xyz = { q[0], q[1], q[2] };

    vec3_mul_cross(t, q_xyz, v);
    vec3_scale(t, t, 2);
    vec3_mul_cross(u, q_xyz, t);
    vec3_scale(t, t, q[3]);
    vec3_add(r, v, t);
    vec3_add(r, r, u);
}

// Build the rotation by angle (radians) about an axis of any length; a zero
// axis gives the identity.
static inline void quat_from_axis_angle(quat r, vec3 const axis, float angle)
{
    float l2 = vec3_mul_inner(axis, axis);
    if (l2 > 0.0f) {
        float h = angle * 0.5f;
        float s = sinf(h) / sqrtf(l2);
        r[0] = axis[0] * s;
        r[1] = axis[1] * s;
        r[2] = axis[2] * s;
        r[3] = cosf(h);
    } else {
        quat_identity(r);
    }
}

// Build the rotation of Euler angles (radians): X first, then Y, then Z,
// about the fixed axes (qz * qy * qx).
static inline void quat_from_euler_xyz(quat q, float x, float y, float z)
{
    float cx = cosf(x / 2), sx = sinf(x / 2);
    float cy = cosf(y / 2), sy = sinf(y / 2);
    float cz = cosf(z / 2), sz = sinf(z / 2);

    q[0] = sx * cy * cz - cx * sy * sz;
    q[1] = cx * sy * cz + sx * cy * sz;
    q[2] = cx * cy * sz - sx * sy * cz;
    q[3] = cx * cy * cz + sx * sy * sz;
}

// Recover the Euler angles (radians) of a quaternion; Y is clamped to
// +-pi/2 where the arc sine would leave its domain.
static inline void quat_to_euler_xyz(quat const q, float *x, float *y, float *z)
{
    float qx = q[0], qy = q[1], qz = q[2], qw = q[3];

    *x = atan2f(2 * (qw * qx + qy * qz), 1 - 2 * (qx * qx + qy * qy));
    float s = 2 * (qw * qy - qz * qx);
    if (fabsf(s) >= 1)
        *y = copysignf(1.5707964f, s);
    else
        *y = asinf(s);
    *z = atan2f(2 * (qw * qz + qx * qy), 1 - 2 * (qy * qy + qz * qz));
}

// Write the rotation matrix of a quaternion; a quaternion of squared length
// n scales the 3x3 block by n.
static inline void mat4x4_from_quat(mat4x4 M, quat const q)
{
    float a = q[3], b = q[0], c = q[1], d = q[2];
    float a2 = a * a, b2 = b * b, c2 = c * c, d2 = d * d;

    M[0][0] = a2 + b2 - c2 - d2;
    M[0][1] = 2.0f * (b * c + a * d);
    M[0][2] = 2.0f * (b * d - a * c);
    M[0][3] = 0.0f;

    M[1][0] = 2.0f * (b * c - a * d);
    M[1][1] = a2 - b2 + c2 - d2;
    M[1][2] = 2.0f * (c * d + a * b);
    M[1][3] = 0.0f;

    M[2][0] = 2.0f * (b * d + a * c);
    M[2][1] = 2.0f * (c * d - a * b);
    M[2][2] = a2 - b2 - c2 + d2;
    M[2][3] = 0.0f;

    M[3][0] = M[3][1] = M[3][2] = 0.0f;
    M[3][3] = 1.0f;
}

// -- [SECTION] Matrix types and element operations ---------------------------

// Set a 4x4 matrix to the identity.
static inline void mat4x4_identity(mat4x4 M)
{
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
            M[c][r] = c == r ? 1.0f : 0.0f;
}

// Set a 3x3 matrix to the identity.
static inline void mat3x3_identity(mat3x3 M)
{
    for (int c = 0; c < 3; c++)
        for (int r = 0; r < 3; r++)
            M[c][r] = c == r ? 1.0f : 0.0f;
}

// Copy a 4x4 matrix; the two are the same matrix or apart.
static inline void mat4x4_dup(mat4x4 M, mat4x4 const N)
{
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
            M[c][r] = N[c][r];
}

// Copy a 3x3 matrix; the two are the same matrix or apart.
static inline void mat3x3_dup(mat3x3 M, mat3x3 const N)
{
    for (int c = 0; c < 3; c++)
        for (int r = 0; r < 3; r++)
            M[c][r] = N[c][r];
}

// Transpose a 4x4 matrix; M may be N.
static inline void mat4x4_transpose(mat4x4 M, mat4x4 const N)
{
    mat4x4 temp;
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
            temp[r][c] = N[c][r];
    mat4x4_dup(M, temp);
}

// Transpose a 3x3 matrix; M may be N.
static inline void mat3x3_transpose(mat3x3 M, mat3x3 const N)
{
    mat3x3 temp;
    for (int c = 0; c < 3; c++)
        for (int r = 0; r < 3; r++)
            temp[r][c] = N[c][r];
    mat3x3_dup(M, temp);
}

// Gather row i (0..3) of a matrix.
static inline void mat4x4_row(vec4 r, mat4x4 const M, int i)
{
    // gathered first, so r may even be a column of M
    vec4 t = { M[0][i], M[1][i], M[2][i], M[3][i] };
    vec4_dup(r, t);
}

// Transpose the upper-left 3x3 block in place; row 3 and column 3 stay.
static inline void mat4x4_transpose_mat3x3(mat4x4 M)
{
    mat4x4 r;
    mat4x4_dup(r, M);
    for (int k = 0; k < 3; k++) {
        vec3 row = { M[0][k], M[1][k], M[2][k] };
        vec3_dup(r[k], row);
    }
    mat4x4_dup(M, r);
}

// -- [SECTION] Matrix-vector products ---------------------------------------
//
// The matrix acts on a column vector: r[i] = sum over j of M[j][i] * v[j].
// Nothing divides by w.

// Multiply a 4x4 matrix by a vector; each sum starts from +0.
static inline void mat4x4_mul_vec4(vec4 r, mat4x4 const M, vec4 const v)
{
    // Summed in a scratch vector, so a result that aliases v is still right.
    vec4 t;
    for (int i = 0; i < 4; i++) {
        t[i] = 0.0f;
        for (int j = 0; j < 4; j++)
            t[i] += M[j][i] * v[j];
    }
    vec4_dup(r, t);
}

// Multiply a 3x3 matrix by a vector; each sum starts from +0.
static inline void mat3x3_mul_vec3(vec3 r, mat3x3 const M, vec3 const v)
{
    vec3 t;
    for (int i = 0; i < 3; i++) {
        t[i] = 0.0f;
        for (int j = 0; j < 3; j++)
            t[i] += M[j][i] * v[j];
    }
    vec3_dup(r, t);
}

// Multiply a 4x4 matrix by a vector, in place when r is v; each sum starts
// from the first product (so four -0 products stay -0).
static inline void mat4x4_mul_vec4_post(vec4 r, mat4x4 const M, vec4 const v)
{
    vec4 temp;
    for (int i = 0; i < 4; i++) {
        temp[i] = M[0][i] * v[0] + M[1][i] * v[1] + M[2][i] * v[2];
        temp[i] = temp[i] + M[3][i] * v[3];
    }
    vec4_dup(r, temp);
}

// -- [SECTION] Matrix product and affine composition -------------------------

// Multiply two matrices: M = a x b; M may be a, b or both.
static inline void mat4x4_mul(mat4x4 M, mat4x4 const a, mat4x4 const b)
{
    mat4x4 temp;
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++) {
            temp[c][r] = 0.0f;
            for (int k = 0; k < 4; k++)
                temp[c][r] += a[k][r] * b[c][k];
        }
    mat4x4_dup(M, temp);
}

// Build the translation matrix T(x, y, z).
static inline void mat4x4_translate(mat4x4 T, float x, float y, float z)
{
    mat4x4_identity(T);
    T[3][0] = x;
    T[3][1] = y;
    T[3][2] = z;
}

// Translate in the matrix's own frame: M = M x T(x, y, z).
static inline void mat4x4_translate_in_place(mat4x4 M, float x, float y, float z)
{
    vec4 t = { x, y, z, 0 };
    vec4 r;
    // row 3 takes part too, so a projection's bottom row is updated as well
    for (int i = 0; i < 4; i++) {
        mat4x4_row(r, M, i);
        M[3][i] += vec4_mul_inner(r, t);
    }
}

// Scale the first three axes: M = a x diag(x, y, z, 1); M may be a.
static inline void mat4x4_scale_aniso(mat4x4 M, mat4x4 const a, float x, float y, float z)
{
    vec4_scale(M[0], a[0], x);
    vec4_scale(M[1], a[1], y);
    vec4_scale(M[2], a[2], z);
    for (int i = 0; i < 4; i++)
        M[3][i] = a[3][i];
}

// Tell whether every element of a 4x4 matrix is a finite number.
static inline bool mat4x4_finite(mat4x4 const M)
{
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
            if (!std::isfinite(M[c][r]))
                return false;
    return true;
}

// -- [SECTION] Matrix inversion ----------------------------------------------

// Invert a general 4x4 matrix by its adjugate. A singular matrix is not
// detected: its result holds infinities and NaNs.
static inline void mat4x4_invert(mat4x4 T, mat4x4 const M_in)
{
    // Work from a copy so that T may be M_in; the arithmetic is unchanged.
    mat4x4 M;
    mat4x4_dup(M, M_in);

    float s[6], c[6];
    s[0] = M[0][0] * M[1][1] - M[1][0] * M[0][1];
    s[1] = M[0][0] * M[1][2] - M[1][0] * M[0][2];
    s[2] = M[0][0] * M[1][3] - M[1][0] * M[0][3];
    s[3] = M[0][1] * M[1][2] - M[1][1] * M[0][2];
    s[4] = M[0][1] * M[1][3] - M[1][1] * M[0][3];
    s[5] = M[0][2] * M[1][3] - M[1][2] * M[0][3];

    c[0] = M[2][0] * M[3][1] - M[3][0] * M[2][1];
    c[1] = M[2][0] * M[3][2] - M[3][0] * M[2][2];
    c[2] = M[2][0] * M[3][3] - M[3][0] * M[2][3];
    c[3] = M[2][1] * M[3][2] - M[3][1] * M[2][2];
    c[4] = M[2][1] * M[3][3] - M[3][1] * M[2][3];
    c[5] = M[2][2] * M[3][3] - M[3][2] * M[2][3];

    float det = s[0] * c[5] - s[1] * c[4] + s[2] * c[3] + s[3] * c[2] - s[4] * c[1] + s[5] * c[0];
    float inv = 1.0f / det;

    T[0][0] = ( M[1][1] * c[5] - M[1][2] * c[4] + M[1][3] * c[3]) * inv;
    T[0][1] = (-M[0][1] * c[5] + M[0][2] * c[4] - M[0][3] * c[3]) * inv;
    T[0][2] = ( M[3][1] * s[5] - M[3][2] * s[4] + M[3][3] * s[3]) * inv;
    T[0][3] = (-M[2][1] * s[5] + M[2][2] * s[4] - M[2][3] * s[3]) * inv;

    T[1][0] = (-M[1][0] * c[5] + M[1][2] * c[2] - M[1][3] * c[1]) * inv;
    T[1][1] = ( M[0][0] * c[5] - M[0][2] * c[2] + M[0][3] * c[1]) * inv;
    T[1][2] = (-M[3][0] * s[5] + M[3][2] * s[2] - M[3][3] * s[1]) * inv;
    T[1][3] = ( M[2][0] * s[5] - M[2][2] * s[2] + M[2][3] * s[1]) * inv;

    T[2][0] = ( M[1][0] * c[4] - M[1][1] * c[2] + M[1][3] * c[0]) * inv;
    T[2][1] = (-M[0][0] * c[4] + M[0][1] * c[2] - M[0][3] * c[0]) * inv;
    T[2][2] = ( M[3][0] * s[4] - M[3][1] * s[2] + M[3][3] * s[0]) * inv;
    T[2][3] = (-M[2][0] * s[4] + M[2][1] * s[2] - M[2][3] * s[0]) * inv;

    T[3][0] = (-M[1][0] * c[3] + M[1][1] * c[1] - M[1][2] * c[0]) * inv;
    T[3][1] = ( M[0][0] * c[3] - M[0][1] * c[1] + M[0][2] * c[0]) * inv;
    T[3][2] = (-M[3][0] * s[3] + M[3][1] * s[1] - M[3][2] * s[0]) * inv;
    T[3][3] = ( M[2][0] * s[3] - M[2][1] * s[1] + M[2][2] * s[0]) * inv;
}

// -- [SECTION] Projections ----------------------------------------------------
//
// Right-handed view space, depth 0 at the near distance and 1 at the far
// one. Nothing is validated: degenerate boxes give infinities and NaNs.

// Build a perspective projection from a vertical field of view (radians).
static inline void mat4x4_perspective_ndc_z_1(mat4x4 m, float y_fov, float aspect,
                                              float n, float f)
{
    // tangent and reciprocal in double, rounded to float once: a 90 degree
    // field of view gives 0.99999994 here, not 1
    float half = y_fov / 2.0f;
    float s = (float)(1.0 / tan((double)half));

    m[0][0] = s / aspect;
    m[0][1] = 0.0f;
    m[0][2] = 0.0f;
    m[0][3] = 0.0f;

    m[1][0] = 0.0f;
    m[1][1] = s;
    m[1][2] = 0.0f;
    m[1][3] = 0.0f;

    m[2][0] = 0.0f;
    m[2][1] = 0.0f;
    m[2][2] = -(f / (f - n));
    m[2][3] = -1.0f;

    m[3][0] = 0.0f;
    m[3][1] = 0.0f;
    m[3][2] = -((f * n) / (f - n));
    m[3][3] = 0.0f;
}

// Build the engine's perspective projection (depth in [0, 1]).
static inline void mat4x4_perspective(mat4x4 m, float y_fov, float aspect, float n, float f)
{
    mat4x4_perspective_ndc_z_1(m, y_fov, aspect, n, f);
}

// Build an orthographic projection of a box; n > f reverses depth.
static inline void mat4x4_ortho_ndc_z_1(mat4x4 M, float l, float r, float b, float t,
                                        float n, float f)
{
    M[0][0] = 2.0f / (r - l);
    M[0][1] = M[0][2] = M[0][3] = 0.0f;

    M[1][1] = 2.0f / (t - b);
    M[1][0] = M[1][2] = M[1][3] = 0.0f;

    M[2][2] = -1.0f / (f - n);
    M[2][0] = M[2][1] = M[2][3] = 0.0f;

    // negated before dividing: a zero sum gives -0
    M[3][0] = -(r + l) / (r - l);
    M[3][1] = -(t + b) / (t - b);
    M[3][2] = -n / (f - n);
    M[3][3] = 1.0f;
}

// Build the engine's orthographic projection (depth in [0, 1]).
static inline void mat4x4_ortho(mat4x4 M, float l, float r, float b, float t, float n, float f)
{
    mat4x4_ortho_ndc_z_1(M, l, r, b, t, n, f);
}

// -- [SECTION] View matrix ------------------------------------------------------

// Build the view matrix of a camera at eye looking at center. Eye equal to
// center, or up parallel to the view, gives NaN rows (see _safe).
static inline void mat4x4_look_at(mat4x4 m, vec3 const eye, vec3 const center, vec3 const up)
{
    // eye is read again after m is written: keep a copy in case they alias
    vec3 e = { eye[0], eye[1], eye[2] };
    vec3 f, s, t;

    vec3_sub(f, center, e);
    vec3_norm(f, f);

    vec3_mul_cross(s, f, up);
    vec3_norm(s, s);

    vec3_mul_cross(t, s, f);

    m[0][0] = s[0];
    m[0][1] = t[0];
    m[0][2] = -f[0];
    m[0][3] = 0.0f;

    m[1][0] = s[1];
    m[1][1] = t[1];
    m[1][2] = -f[1];
    m[1][3] = 0.0f;

    m[2][0] = s[2];
    m[2][1] = t[2];
    m[2][2] = -f[2];
    m[2][3] = 0.0f;

    m[3][0] = 0.0f;
    m[3][1] = 0.0f;
    m[3][2] = 0.0f;
    m[3][3] = 1.0f;

    mat4x4_translate_in_place(m, -e[0], -e[1], -e[2]);
}

// Build a view matrix that stays finite when looking straight along up:
// within about 2.56 degrees of it, up becomes (0, 0, -1).
static inline void mat4x4_look_at_safe(mat4x4 m, vec3 const eye, vec3 const center,
                                       vec3 const up)
{
    vec3 forward, up_adj;
    static const vec3 alt_up = { 0.0f, 0.0f, -1.0f };

    vec3_sub(forward, center, eye);
    vec3_norm(forward, forward);

    // up is taken as given, unnormalised; a NaN fails the test
    float d = fabsf(vec3_mul_inner(forward, up));
    if (d > 0.999f)
        vec3_dup(up_adj, alt_up);
    else
        vec3_dup(up_adj, up);

    mat4x4_look_at(m, eye, center, up_adj);
}
