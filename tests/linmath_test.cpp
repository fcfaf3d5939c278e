// Tests for core/linmath: vectors, quaternions, matrices, projections and
// look-at, with a cross-check against GLM (an outside reference, double
// precision, used here only).
#define GLM_FORCE_DEPTH_ZERO_TO_ONE
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include <gtest/gtest.h>

#include "core/linmath.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

// Expected values for results that overflow or are undefined. A wanted qnan is matched by
// expect_vec with isnan, so the sign and payload of the NaN do not matter there.
static const float inf = std::numeric_limits<float>::infinity();
static const float qnan = std::numeric_limits<float>::quiet_NaN();

// Same bits, so -0 differs from +0 and NaN equals NaN.
static bool same_bits(const float *a, const float *b, int n)
{
    // Matrices are passed as &m[0][0] with n = 16, or 9 for a mat3x3, which relies on the columns
    // lying one after the other without gaps.
    return memcmp(a, b, sizeof(float) * n) == 0;
}

// Checks as many components as the list holds, so a list of two looks at x and y of a vec4 and
// ignores the rest. With tol 0 the comparison is ==, which takes -0 for +0; tests that care about
// the sign of a zero use same_bits or signbit.
static void expect_vec(const float *got, std::initializer_list<float> want, float tol = 0.0f)
{
    int i = 0;
    for (float w : want) {
        if (std::isnan(w))
            EXPECT_TRUE(std::isnan(got[i])) << "component " << i << " = " << got[i];
        else if (tol == 0.0f)
            EXPECT_EQ(got[i], w) << "component " << i;
        else
            EXPECT_NEAR(got[i], w, tol) << "component " << i;
        i++;
    }
}

// Compare a matrix against its four columns as written in the worked examples.
static void expect_mat(mat4x4 const m, std::initializer_list<std::initializer_list<float>> cols,
                       float tol = 0.0f)
{
    // The trace adds the column to a failure message, since expect_vec knows just the component.
    int c = 0;
    for (auto col : cols) {
        SCOPED_TRACE("column " + std::to_string(c));
        expect_vec(m[c], col, tol);
        c++;
    }
}

// Used to fill a result before the call under test, so that an element the function forgets to
// write keeps a value that the checks reject.
static void mat_fill(mat4x4 m, float v)
{
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
            m[c][r] = v;
}

// M[c][r] = 10c + r + add
static void mat_count(mat4x4 m, float add = 0)
{
    // The value tells where an element came from: with add 1, column 2, row 1 holds 22. A swapped
    // row and column therefore shows in the numbers.
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
            m[c][r] = 10.0f * c + r + add;
}

// -- vectors ------------------------------------------------------------------

TEST(linmath_vec, norm_of_zero_is_nan_norm_safe_copies)
{
    // The length is 0, its reciprocal is inf, and inf * 0 is NaN in each component. The guarded
    // form copies the vector instead of dividing.
    vec3 z = { 0, 0, 0 }, r;
    vec3_norm(r, z);
    expect_vec(r, { qnan, qnan, qnan });

    vec3_norm_safe(r, z);
    expect_vec(r, { 0, 0, 0 });

    // The copy must keep the sign of each zero, which == could not tell.
    vec3 nz = { -0.0f, 0.0f, -0.0f };
    vec3_norm_safe(r, nz);
    EXPECT_TRUE(same_bits(r, nz, 3));
}

TEST(linmath_vec, norm_safe_matches_norm)
{
    // The length is exactly 5, so the parts are 3/5, 0 and 4/5. For a length other than 0 both
    // forms must agree to the last bit.
    vec3 v = { 3, 0, 4 }, a, b;
    vec3_norm(a, v);
    vec3_norm_safe(b, v);
    expect_vec(a, { 0.6f, 0.0f, 0.8f });
    EXPECT_TRUE(same_bits(a, b, 3));
}

TEST(linmath_vec, norm_uses_one_rounded_reciprocal)
{
    // k = 1/len in double, rounded once, then three multiplications
    vec3 v = { 1.1f, -2.3f, 7.9f }, r;
    // The comparison below is exact, so this has to round as the library does: the sum of squares
    // in float, the reciprocal in double, then one rounding to float.
    float len = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    float k = (float)(1.0 / (double)len);
    vec3_norm(r, v);
    expect_vec(r, { v[0] * k, v[1] * k, v[2] * k });

    // The length has to be taken from the whole input before the first component is overwritten.
    vec3_norm(v, v); // in place
    EXPECT_TRUE(same_bits(v, r, 3));
}

TEST(linmath_vec, length_underflow_and_overflow)
{
    // squares round to zero: length 0, so norm_safe returns it unchanged
    float tiny = ldexpf(1.0f, -75);
    // The square of 2^-75 is 2^-150, half of the smallest float above zero, 2^-149. The tie rounds
    // to even, which is 0, so a vector that is not zero has length 0.
    vec3 t = { tiny, -tiny, tiny }, r;
    EXPECT_EQ(vec3_len(t), 0.0f);
    vec3_norm_safe(r, t);
    EXPECT_TRUE(same_bits(r, t, 3));

    // 1e20 squared is 1e40, beyond the largest float of about 3.4e38, so the length is inf. Its
    // reciprocal is 0, and the result is the zero vector, not a unit one.
    vec3 big = { 1e20f, 0, 0 };
    EXPECT_EQ(vec3_len(big), inf);
    vec3_norm(r, big);
    expect_vec(r, { 0, 0, 0 });
}

TEST(linmath_vec, nan_component_normalises_to_nan)
{
    // One NaN makes the length NaN and so spoils the other two components as well. A NaN length
    // does not equal 0, so the guarded form does not take its copy path.
    vec3 v = { 1, qnan, 2 }, r;
    vec3_norm(r, v);
    expect_vec(r, { qnan, qnan, qnan });
    vec3_norm_safe(r, v);
    expect_vec(r, { qnan, qnan, qnan });
}

TEST(linmath_vec, cross_product_right_handed)
{
    vec3 x = { 1, 0, 0 }, y = { 0, 1, 0 }, r;
    // x cross y gives +z, and swapping the operands flips the sign.
    vec3_mul_cross(r, x, y);
    expect_vec(r, { 0, 0, 1 });
    vec3_mul_cross(r, y, x);
    expect_vec(r, { 0, 0, -1 });
}

TEST(linmath_vec, cross_product_result_may_be_an_operand)
{
    // Each component of a cross product needs the other two components of both operands, so
    // writing into an operand too early would spoil the later ones. Both operands are tried as the
    // result.
    vec3 a = { 1.5f, -2, 3 }, b = { 0.25f, 4, -1 }, want;
    vec3_mul_cross(want, a, b);

    vec3 a1 = { 1.5f, -2, 3 };
    vec3_mul_cross(a1, a1, b);
    EXPECT_TRUE(same_bits(a1, want, 3));

    vec3 b1 = { 0.25f, 4, -1 };
    vec3_mul_cross(b1, a, b1);
    EXPECT_TRUE(same_bits(b1, want, 3));
}

TEST(linmath_vec, in_place_arithmetic)
{
    vec3 v = { 1, -2, 3.5f };
    vec3_add(v, v, v);
    expect_vec(v, { 2, -4, 7 });
    vec3_sub(v, v, v);
    expect_vec(v, { 0, 0, 0 });

    vec3 a = { 1, 2, 3 }, b = { 3, 6, 11 }, m;
    // The two scaled inputs are added: (1 + 3) / 2 = 2, (2 + 6) / 2 = 4 and (3 + 11) / 2 = 7. The
    // second call writes over its first operand and must give the same.
    vec3_add_scaled(m, a, b, 0.5f, 0.5f);
    expect_vec(m, { 2, 4, 7 });
    vec3_add_scaled(a, a, b, 0.5f, 0.5f);
    expect_vec(a, { 2, 4, 7 });
}

TEST(linmath_vec, shorter_operation_leaves_the_rest)
{
    quat q = { 1, 2, 3, 4 };
    // A vec3 function given a quaternion touches x, y and z; w must still be 4 afterwards.
    vec3_scale(q, q, 2);
    expect_vec(q, { 2, 4, 6, 4 });
}

TEST(linmath_vec, powers)
{
    vec3 v = { 0.25f, 1, 4 }, r;
    vec3_pow(r, v, 0.5f);
    expect_vec(r, { 0.5f, 1, 2 });

    // One exponent for each component: 2^0 = 1, 2^1 = 2 and 2^3 = 8.
    vec3 two = { 2, 2, 2 }, e = { 0, 1, 3 };
    vec3_pow_vec3(r, two, e);
    expect_vec(r, { 1, 2, 8 });

    // powf rules show through: a negative base with a fractional exponent is NaN, while exponent 0
    // gives 1 for any base, 0 included.
    vec3 neg = { -2, 0, 5 };
    vec3_pow(r, neg, 0.5f);
    EXPECT_TRUE(std::isnan(r[0]));
    vec3_pow(r, neg, 0.0f);
    expect_vec(r, { 1, 1, 1 });
}

TEST(linmath_vec, sizes_two_and_four)
{
    vec2 a2 = { 3, 4 }, r2;
    EXPECT_EQ(vec2_len(a2), 5.0f);
    vec2_norm(r2, a2);
    expect_vec(r2, { 0.6f, 0.8f });
    vec2 z2 = { 0, 0 };
    vec2_norm_safe(r2, z2);
    expect_vec(r2, { 0, 0 });

    vec4 a4 = { 1, 2, 3, 4 }, b4 = { 4, 3, 2, 1 }, r4;
    // 1*4 + 2*3 + 3*2 + 4*1 = 20, all small integers, so the comparison can be exact.
    EXPECT_EQ(vec4_mul_inner(a4, b4), 20.0f);
    vec4_sub(r4, a4, b4);
    expect_vec(r4, { -3, -1, 1, 3 });
    vec4_setup(r4, 0, 0, 3, 4);
    EXPECT_EQ(vec4_len(r4), 5.0f);
    vec3 r3;
    vec3_setup(r3, 7, 8, 9);
    expect_vec(r3, { 7, 8, 9 });
}

TEST(linmath_vec, inner_product_forms_every_product)
{
    // an infinity facing a 0 makes NaN: no product is skipped
    vec4 a = { inf, 1, 1, 1 }, b = { 0, 1, 1, 1 };
    // inf * 0 is NaN, and adding the other three products, 1 each, keeps it NaN. A version that
    // skipped zero factors would return inf.
    EXPECT_TRUE(std::isnan(vec4_mul_inner(a, b)));
}

// -- quaternions --------------------------------------------------------------

TEST(linmath_quat, identity_and_its_matrix)
{
    // Starting from 5s shows that all four components are written. The order is x, y, z, w, so the
    // 1 comes last.
    quat q = { 5, 5, 5, 5 };
    quat_identity(q);
    expect_vec(q, { 0, 0, 0, 1 });

    mat4x4 m, id;
    // An element left unwritten would stay NaN. The bit comparison also demands +0, not -0, off
    // the diagonal.
    mat_fill(m, qnan);
    mat4x4_from_quat(m, q);
    mat4x4_identity(id);
    EXPECT_TRUE(same_bits(&m[0][0], &id[0][0], 16));
}

TEST(linmath_quat, axis_angle)
{
    // A zero axis has no direction, so whatever the angle the result is the identity and not NaN.
    vec3 zero = { 0, 0, 0 };
    for (float angle : { 0.0f, 1.0f, -3.0f, 100.0f }) {
        quat q;
        quat_from_axis_angle(q, zero, angle);
        expect_vec(q, { 0, 0, 0, 1 });
    }

    // the axis length is divided out
    vec3 z2 = { 0, 0, 2 }, z1 = { 0, 0, 1 };
    quat a, b;
    quat_from_axis_angle(a, z2, (float)M_PI_2);
    quat_from_axis_angle(b, z1, (float)M_PI_2);
    // A quaternion holds half the angle: a quarter turn about z has sin(pi/4) in z and cos(pi/4)
    // in w.
    expect_vec(a, { 0, 0, sinf((float)M_PI_4), cosf((float)M_PI_4) }, 1e-7f);
    EXPECT_TRUE(same_bits(a, b, 4));

    // A NaN axis also falls back to the identity, so here a NaN does not spread as it does through
    // vec3_norm.
    vec3 nan_axis = { qnan, 0, 0 };
    quat_from_axis_angle(a, nan_axis, 1.0f);
    expect_vec(a, { 0, 0, 0, 1 });
}

TEST(linmath_quat, rotate_vector)
{
    vec3 z = { 0, 0, 1 }, x = { 1, 0, 0 }, r;
    quat q;
    quat_from_axis_angle(q, z, (float)M_PI_2);
    // A quarter turn about z takes +x to +y. The tolerance covers the rounding of pi/2 and of the
    // sine and cosine.
    quat_mul_vec3(r, q, x);
    expect_vec(r, { 0, 1, 0 }, 1e-6f);

    quat_mul_vec3(x, q, x); // in place
    EXPECT_TRUE(same_bits(x, r, 3));
}

TEST(linmath_quat, product_rotates_by_q_then_p)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int n = 0; n < 50; n++) {
        // The axes are not unit vectors, which quat_from_axis_angle divides out. The fixed seed
        // gives the same cases on each run.
        vec3 ax1 = { u(rng), u(rng), u(rng) }, ax2 = { u(rng), u(rng), u(rng) };
        vec3 v = { u(rng), u(rng), u(rng) };
        quat p, q, r;
        quat_from_axis_angle(p, ax1, 3 * u(rng));
        quat_from_axis_angle(q, ax2, 3 * u(rng));
        quat_mul(r, p, q);

        vec3 by_r, by_q, by_qp;
        quat_mul_vec3(by_r, r, v);
        quat_mul_vec3(by_q, q, v);
        // p is applied to the vector already turned by q: the right factor of quat_mul acts first,
        // as with matrices.
        quat_mul_vec3(by_qp, p, by_q);
        expect_vec(by_r, { by_qp[0], by_qp[1], by_qp[2] }, 1e-5f);
    }
}

TEST(linmath_quat, product_components)
{
    // The values come to x = 14 - 18 + 8 + 20 = 24, y = 48, z = 48 and w = 32 - 5 - 12 - 21 = -6.
    // Distinct factors make a wrong sign or a swapped pair visible.
    quat p = { 1, 2, 3, 4 }, q = { 5, 6, 7, 8 }, r;
    quat_mul(r, p, q);
    // r.x = py*qz - pz*qy + px*qw + qx*pw, and so on
    expect_vec(r, { 2 * 7 - 3 * 6 + 1 * 8 + 5 * 4, 3 * 5 - 1 * 7 + 2 * 8 + 6 * 4,
                    1 * 6 - 2 * 5 + 3 * 8 + 7 * 4, 4 * 8 - 1 * 5 - 2 * 6 - 3 * 7 });

    // a scratch quaternion makes in-place products safe
    quat p1 = { 1, 2, 3, 4 }, q1 = { 5, 6, 7, 8 };
    quat_mul(p1, p1, q);
    EXPECT_TRUE(same_bits(p1, r, 4));
    quat_mul(q1, p, q1);
    EXPECT_TRUE(same_bits(q1, r, 4));
}

TEST(linmath_quat, euler_angles)
{
    vec3 xaxis = { 1, 0, 0 };
    quat a, b;
    // With the other two angles at 0 this must be the plain rotation about x.
    quat_from_euler_xyz(a, 0.7f, 0, 0);
    quat_from_axis_angle(b, xaxis, 0.7f);
    expect_vec(a, { b[0], b[1], b[2], b[3] }, 1e-7f);

    // qz * (qy * qx)
    float x = 0.3f, y = -0.4f, z = 2.0f;
    vec3 yaxis = { 0, 1, 0 }, zaxis = { 0, 0, 1 };
    quat qx, qy, qz, qyx, want;
    quat_from_axis_angle(qx, xaxis, x);
    quat_from_axis_angle(qy, yaxis, y);
    quat_from_axis_angle(qz, zaxis, z);
    // The inner product is formed first because the rightmost rotation acts first: about x, then
    // y, then z.
    quat_mul(qyx, qy, qx);
    quat_mul(want, qz, qyx);
    quat_from_euler_xyz(a, x, y, z);
    expect_vec(a, { want[0], want[1], want[2], want[3] }, 1e-6f);

    float ox, oy, oz;
    // The angles come back unchanged because y = -0.4 lies within a quarter turn of 0. Outside
    // that range another triple would describe the same rotation.
    quat_to_euler_xyz(a, &ox, &oy, &oz);
    EXPECT_NEAR(ox, 0.3f, 1e-6f);
    EXPECT_NEAR(oy, -0.4f, 1e-6f);
    EXPECT_NEAR(oz, 2.0f, 1e-6f);
}

TEST(linmath_quat, euler_y_clamped_for_non_unit)
{
    // These quaternions have length sqrt(2), so the usual sine term 2(wy - zx) is 2 or -2, outside
    // the domain of asin. Clamped to 1 or -1 it gives a quarter turn, where an unclamped value
    // would give NaN.
    struct {
        quat q;
        float y;
    } cases[] = {
        { { 0, 1, 0, 1 }, 1.5707964f },
        { { 0, -1, 0, 1 }, -1.5707964f },
    };
    for (auto &c : cases) {
        float x, y, z;
        quat_to_euler_xyz(c.q, &x, &y, &z);
        EXPECT_EQ(y, c.y);
        EXPECT_FALSE(std::isnan(x));
        EXPECT_FALSE(std::isnan(z));
    }
}

TEST(linmath_quat, matrix_of_non_unit_scales)
{
    // Its squared length is 4, and the rotation block comes out scaled by that factor. The
    // function does not normalise, so callers who want a pure rotation must pass a unit
    // quaternion. The corner stays 1.
    quat q = { 0, 0, 0, 2 };
    mat4x4 m;
    mat4x4_from_quat(m, q);
    expect_mat(m, { { 4, 0, 0, 0 }, { 0, 4, 0, 0 }, { 0, 0, 4, 0 }, { 0, 0, 0, 1 } });
}

TEST(linmath_quat, matrix_rotates_like_quaternion)
{
    vec3 axis = { 0.3f, -1, 0.5f };
    quat q;
    quat_from_axis_angle(q, axis, 2.1f);
    mat4x4 m;
    mat4x4_from_quat(m, q);
    vec3 v = { 1, 2, -3 }, want;
    // The same rotation by two routes: the quaternion applied directly, and its matrix applied to
    // a point with w = 1. With no translation in the matrix the two must meet.
    quat_mul_vec3(want, q, v);
    vec4 p = { 1, 2, -3, 1 };
    mat4x4_mul_vec4_post(p, m, p);
    expect_vec(p, { want[0], want[1], want[2], 1 }, 1e-5f);
}

TEST(linmath_quat, add_and_scale_in_place)
{
    quat a = { 1, 2, 3, 4 }, b = { 0.5f, 0.5f, 0.5f, 0.5f };
    quat_add(a, a, b);
    expect_vec(a, { 1.5f, 2.5f, 3.5f, 4.5f });
    quat_add(b, a, b);
    expect_vec(b, { 2, 3, 4, 5 });
    quat_scale(b, b, -2);
    expect_vec(b, { -4, -6, -8, -10 });
    // 6 + 15 + 28 + 45 = 94, negated because b was scaled by -2. These numbers are exact in float,
    // so no tolerance is needed.
    EXPECT_EQ(quat_inner_product(a, b), -(1.5f * 4 + 2.5f * 6 + 3.5f * 8 + 4.5f * 10));
}

// -- matrix types and element operations ------------------------------------------

TEST(linmath_mat, identity_overwrites_everything)
{
    mat4x4 m;
    // Identity must write zeros as well as ones; a function that set just the diagonal would leave
    // NaN elsewhere.
    mat_fill(m, qnan);
    mat4x4_identity(m);
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++) {
            EXPECT_EQ(m[c][r], c == r ? 1.0f : 0.0f);
            // -0 == 0 holds, so the sign needs a check of its own.
            EXPECT_FALSE(std::signbit(m[c][r]));
        }

    mat3x3 n;
    for (auto &col : n)
        vec3_setup(col, qnan, qnan, qnan);
    mat3x3_identity(n);
    for (int c = 0; c < 3; c++)
        for (int r = 0; r < 3; r++) {
            EXPECT_EQ(n[c][r], c == r ? 1.0f : 0.0f);
            EXPECT_FALSE(std::signbit(n[c][r]));
        }
}

TEST(linmath_mat, dup_onto_itself)
{
    mat4x4 m, keep;
    mat_count(m);
    // The two values that == cannot check: -0 equals +0, and NaN equals nothing. The copies are
    // therefore compared by their bits.
    m[1][2] = -0.0f;
    m[2][1] = qnan;
    mat4x4_dup(keep, m);
    mat4x4_dup(m, m);
    EXPECT_TRUE(same_bits(&m[0][0], &keep[0][0], 16));

    mat3x3 a = { { 1, 2, 3 }, { 4, 5, 6 }, { 7, 8, 9 } }, b;
    mat3x3_dup(b, a);
    mat3x3_dup(a, a);
    EXPECT_TRUE(same_bits(&a[0][0], &b[0][0], 9));
}

TEST(linmath_mat, transpose)
{
    mat4x4 m, t, keep;
    mat_count(m);
    mat4x4_dup(keep, m);
    mat4x4_transpose(t, m);
    // Row 0 of the input, 0, 10, 20, 30, becomes column 0 of the result: t[c][r] is m[r][c].
    expect_mat(t, { { 0, 10, 20, 30 }, { 1, 11, 21, 31 }, { 2, 12, 22, 32 }, { 3, 13, 23, 33 } });
    EXPECT_TRUE(same_bits(&m[0][0], &keep[0][0], 16));

    // In place each pair across the diagonal has to be swapped; copying one half over the other
    // would lose values.
    mat4x4_transpose(m, m);
    EXPECT_TRUE(same_bits(&m[0][0], &t[0][0], 16));

    // twice gives back every bit, -0 and NaN included
    m[0][1] = -0.0f;
    m[3][2] = qnan;
    mat4x4_dup(keep, m);
    mat4x4_transpose(m, m);
    mat4x4_transpose(m, m);
    EXPECT_TRUE(same_bits(&m[0][0], &keep[0][0], 16));

    mat4x4 id, idt;
    mat4x4_identity(id);
    mat4x4_transpose(idt, id);
    EXPECT_TRUE(same_bits(&id[0][0], &idt[0][0], 16));

    mat3x3 n;
    for (int c = 0; c < 3; c++)
        for (int r = 0; r < 3; r++)
            n[c][r] = 10.0f * c + r;
    mat3x3_transpose(n, n);
    expect_vec(n[0], { 0, 10, 20 });
    expect_vec(n[1], { 1, 11, 21 });
    expect_vec(n[2], { 2, 12, 22 });
}

TEST(linmath_mat, row)
{
    mat4x4 m, t;
    mat_count(m);
    mat4x4_transpose(t, m);
    for (int i = 0; i < 4; i++) {
        vec4 r;
        // A row is spread over the four columns: row 1 is 1, 11, 21, 31. It must equal column i of
        // the transpose.
        mat4x4_row(r, m, i);
        expect_vec(r, { (float)i, 10.0f + i, 20.0f + i, 30.0f + i });
        EXPECT_TRUE(same_bits(r, t[i], 4));
    }

    mat4x4 aff;
    mat4x4_translate(aff, 1, 2, 3);
    vec4 r3;
    mat4x4_row(r3, aff, 3);
    // The bottom row of an affine matrix. Here r3 gathers element 3 of each column and not the
    // translation, which is column 3.
    expect_vec(r3, { 0, 0, 0, 1 });
}

TEST(linmath_mat, transpose_rotation_block)
{
    mat4x4 m, keep;
    mat_count(m);
    mat4x4_dup(keep, m);
    // Just the upper 3x3 block is swapped. Elements 3, 13 and 23 at the foot of the columns and
    // the whole of column 3 stay where they were.
    mat4x4_transpose_mat3x3(m);
    expect_mat(m, { { 0, 10, 20, 3 }, { 1, 11, 21, 13 }, { 2, 12, 22, 23 }, { 30, 31, 32, 33 } });
    mat4x4_transpose_mat3x3(m);
    EXPECT_TRUE(same_bits(&m[0][0], &keep[0][0], 16));

    // rotation with a translation: R^T R = I, translation left as it was
    vec3 axis = { 1, 2, 3 };
    quat q;
    quat_from_axis_angle(q, axis, 0.9f);
    mat4x4 r, rt, p;
    mat4x4_from_quat(r, q);
    mat4x4_dup(rt, r);
    mat4x4_transpose_mat3x3(rt);
    // For a rotation the transpose is the inverse, so the product is the identity up to rounding.
    mat4x4_mul(p, rt, r);
    expect_mat(p, { { 1, 0, 0, 0 }, { 0, 1, 0, 0 }, { 0, 0, 1, 0 }, { 0, 0, 0, 1 } }, 1e-6f);

    // The translation stays 4, 5, 6, so this call alone does not invert a rigid transform; that
    // would also need the translation turned back and negated.
    r[3][0] = 4;
    r[3][1] = 5;
    r[3][2] = 6;
    mat4x4_transpose_mat3x3(r);
    expect_vec(r[3], { 4, 5, 6, 1 });
}

TEST(linmath_mat, translation_memory_layout)
{
    mat4x4 m;
    mat4x4_translate(m, 7, 8, 9);
    // Flat index is 4 * column + row, so the translation in column 3 lies at 12, 13 and 14, and
    // the diagonal at multiples of 5.
    const float *f = &m[0][0];
    EXPECT_EQ(f[12], 7);
    EXPECT_EQ(f[13], 8);
    EXPECT_EQ(f[14], 9);
    for (int i : { 0, 5, 10, 15 })
        EXPECT_EQ(f[i], 1);
}

// -- matrix-vector products -------------------------------------------------------

TEST(linmath_mat, product_with_column_vector)
{
    mat4x4 m;
    // Row 0 is 1, 11, 21, 31, and against 1, 2, 3, 4 it gives 1 + 22 + 63 + 124 = 210. Each later
    // row is larger by 1 throughout, which adds 1 + 2 + 3 + 4 = 10.
    mat_count(m, 1);
    vec4 v = { 1, 2, 3, 4 }, r, p;
    mat4x4_mul_vec4(r, m, v);
    expect_vec(r, { 210, 220, 230, 240 });
    mat4x4_mul_vec4_post(p, m, v);
    expect_vec(p, { 210, 220, 230, 240 });
    expect_vec(v, { 1, 2, 3, 4 });

    // The result is also the operand: later rows still need the old components of v.
    mat4x4_mul_vec4_post(v, m, v);
    expect_vec(v, { 210, 220, 230, 240 });

    vec4 w = { 1, 2, 3, 4 };
    mat4x4_mul_vec4(w, m, w); // hardened: a scratch vector keeps this right
    expect_vec(w, { 210, 220, 230, 240 });

    mat3x3 n;
    for (int c = 0; c < 3; c++)
        for (int rr = 0; rr < 3; rr++)
            n[c][rr] = 10.0f * c + rr + 1;
    vec3 v3 = { 1, 2, 3 }, r3;
    mat3x3_mul_vec3(r3, n, v3);
    // Row 0 gives 1*1 + 11*2 + 21*3 = 86, and each further row adds 1 + 2 + 3 = 6.
    expect_vec(r3, { 86, 92, 98 });
}

TEST(linmath_mat, product_points_directions_and_w)
{
    mat4x4 t;
    mat4x4_identity(t);
    // The translation is multiplied by w, so the point with w = 1 moves by 5, 6, 7 and the
    // direction with w = 0 does not.
    vec4_setup(t[3], 5, 6, 7, 1);
    vec4 pt = { 1, 2, 3, 1 }, dir = { 1, 2, 3, 0 }, r;
    mat4x4_mul_vec4(r, t, pt);
    expect_vec(r, { 6, 8, 10, 1 });
    mat4x4_mul_vec4_post(r, t, dir);
    expect_vec(r, { 1, 2, 3, 0 });

    mat4x4 p;
    mat4x4_identity(p);
    // The -1 at the foot of column 2 puts -z into w, as a perspective matrix does: z = -4 gives w
    // = 4. Column 3 is all zero, so the input's own w adds nothing.
    vec4_setup(p[2], 0, 0, 1, -1);
    vec4_setup(p[3], 0, 0, 0, 0);
    vec4 v = { 1, 2, -4, 1 };
    mat4x4_mul_vec4_post(r, p, v);
    expect_vec(r, { 1, 2, -4, 4 });
}

TEST(linmath_mat, product_non_finite_and_signed_zero)
{
    mat4x4 id;
    mat4x4_identity(id);
    vec4 v = { inf, 0, 0, 1 }, r;
    mat4x4_mul_vec4(r, id, v);
    // Row 0 meets inf * 1 and stays inf. The other rows meet inf * 0, which is NaN, so even the
    // identity does not pass an infinity through cleanly.
    expect_vec(r, { inf, qnan, qnan, qnan });
    mat4x4_mul_vec4_post(r, id, v);
    expect_vec(r, { inf, qnan, qnan, qnan });

    mat3x3 id3;
    mat3x3_identity(id3);
    vec3 v3 = { inf, 0, 0 }, r3;
    mat3x3_mul_vec3(r3, id3, v3);
    expect_vec(r3, { inf, qnan, qnan });

    // the plain form sums from +0, the alias-safe one from the first product
    vec4 nz = { -0.0f, -0.0f, -0.0f, -0.0f };
    // The products with nz are all -0. A sum begun at +0 ends at +0, while -0 plus -0 stays -0, so
    // the two functions differ in bits though == calls them equal.
    vec4 pz = { 0, 0, 0, 0 };
    mat4x4_mul_vec4(r, id, nz);
    EXPECT_TRUE(same_bits(r, pz, 4));
    mat4x4_mul_vec4_post(r, id, nz);
    EXPECT_TRUE(same_bits(r, nz, 4));
    vec3 nz3 = { -0.0f, -0.0f, -0.0f };
    mat3x3_mul_vec3(r3, id3, nz3);
    EXPECT_TRUE(same_bits(r3, pz, 3));
}

TEST(linmath_mat, finite_test_sees_every_element)
{
    mat4x4 m;
    mat4x4_identity(m);
    EXPECT_TRUE(mat4x4_finite(m));
    for (float bad : { inf, -inf, qnan }) {
        m[3][2] = bad;
        EXPECT_FALSE(mat4x4_finite(m)) << bad;
        // Put back to the identity, so that each pass has a single bad element.
        mat4x4_identity(m);
    }

    // The inverse of a singular matrix is caught.
    mat4x4 zero = {}, inv;
    mat4x4_invert(inv, zero);
    // The determinant is 0, and 0 * (1/0) is NaN, so a finite test on the inverse reveals a
    // singular input.
    EXPECT_FALSE(mat4x4_finite(inv));
}

// -- matrix product and affine composition -------------------------------------------

TEST(linmath_mat, identity_product)
{
    mat4x4 id, b, r;
    mat4x4_identity(id);
    mat_count(b, 0.5f);
    mat4x4_mul(r, id, b);
    EXPECT_TRUE(same_bits(&r[0][0], &b[0][0], 16));
    mat4x4_mul(r, b, id);
    EXPECT_TRUE(same_bits(&r[0][0], &b[0][0], 16));

    // The -0 is summed with products that are +0, and the sum is +0. So a product with the
    // identity keeps values but not the sign of a zero.
    b[1][1] = -0.0f;
    mat4x4_mul(r, id, b);
    EXPECT_EQ(r[1][1], 0.0f);
    EXPECT_FALSE(std::signbit(r[1][1]));
}

TEST(linmath_mat, product_order_matters)
{
    mat4x4 t, s, id, ts, st;
    mat4x4_translate(t, 1, 2, 3);
    mat4x4_identity(id);
    mat4x4_scale_aniso(s, id, 2, 2, 2);
    // The right factor acts first. T*S scales and then moves, so the translation stays 1, 2, 3;
    // S*T moves first and then scales the translation to 2, 4, 6.
    mat4x4_mul(ts, t, s);
    expect_mat(ts, { { 2, 0, 0, 0 }, { 0, 2, 0, 0 }, { 0, 0, 2, 0 }, { 1, 2, 3, 1 } });
    mat4x4_mul(st, s, t);
    expect_mat(st, { { 2, 0, 0, 0 }, { 0, 2, 0, 0 }, { 0, 0, 2, 0 }, { 2, 4, 6, 1 } });
}

TEST(linmath_mat, product_aliasing)
{
    mat4x4 a, b, want, x;
    mat_count(a, 1);
    mat_count(b, -7);
    // Breaks the regular pattern of b, so that the two factors do not differ by a constant alone.
    b[2][1] = 0.25f;

    mat4x4_mul(want, a, b);
    mat4x4_dup(x, a);
    // The result is in turn the left factor, the right factor and both at once; each must match
    // the product written to a separate matrix.
    mat4x4_mul(x, x, b);
    EXPECT_TRUE(same_bits(&x[0][0], &want[0][0], 16));
    mat4x4_dup(x, b);
    mat4x4_mul(x, a, x);
    EXPECT_TRUE(same_bits(&x[0][0], &want[0][0], 16));

    mat4x4_mul(want, a, a);
    mat4x4_dup(x, a);
    mat4x4_mul(x, x, x);
    EXPECT_TRUE(same_bits(&x[0][0], &want[0][0], 16));
}

TEST(linmath_mat, product_zero_does_not_hide_infinity)
{
    mat4x4 a, id, r;
    mat_count(a);
    // The infinity sits in column 3, which the identity weights with 0 for the result's columns 0
    // to 2: inf * 0 makes their row 0 NaN. Column 3 weights it with 1 and keeps inf.
    a[3][0] = inf;
    mat4x4_identity(id);
    mat4x4_mul(r, a, id);
    EXPECT_TRUE(std::isnan(r[0][0]));
    EXPECT_TRUE(std::isnan(r[1][0]));
    EXPECT_TRUE(std::isnan(r[2][0]));
    EXPECT_EQ(r[3][0], inf);
}

TEST(linmath_mat, translate)
{
    mat4x4 t;
    // A leftover 999 would show an element that the function does not set.
    mat_fill(t, 999);
    mat4x4_translate(t, 1.5f, -2, 3);
    expect_mat(t, { { 1, 0, 0, 0 }, { 0, 1, 0, 0 }, { 0, 0, 1, 0 }, { 1.5f, -2, 3, 1 } });

    mat4x4 m;
    mat4x4_identity(m);
    mat4x4_translate_in_place(m, 1.5f, -2, 3);
    EXPECT_TRUE(same_bits(&m[0][0], &t[0][0], 16));

    // row 3 takes part
    mat4x4_identity(m);
    // With 1 at the foot of column 0, moving by x = 2 also adds 2 * 1 to the corner: 1 + 2 = 3.
    // The function does not assume an affine bottom row.
    m[0][3] = 1;
    mat4x4_translate_in_place(m, 2, 0, 0);
    expect_mat(m, { { 1, 0, 0, 1 }, { 0, 1, 0, 0 }, { 0, 0, 1, 0 }, { 2, 0, 0, 3 } });

    mat4x4_identity(m);
    // Adding finite terms to inf would give inf. The NaN expected here needs the old column 3 to
    // be multiplied by 0 as well, so this pins down that the fourth product is formed and not
    // skipped.
    m[3][0] = inf;
    mat4x4_translate_in_place(m, 1, 1, 1);
    EXPECT_TRUE(std::isnan(m[3][0]));
}

TEST(linmath_mat, translate_in_place_equals_product)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-10, 10);
    for (int n = 0; n < 200; n++) {
        mat4x4 m, t, want;
        for (int c = 0; c < 4; c++)
            for (int r = 0; r < 3; r++)
                m[c][r] = u(rng);
        // Random numbers fill the upper three rows, and the bottom row is made affine by hand: 0,
        // 0, 0, 1.
        m[0][3] = m[1][3] = m[2][3] = 0;
        m[3][3] = 1;
        float x = u(rng), y = u(rng), z = u(rng);
        mat4x4_translate(t, x, y, z);
        mat4x4_mul(want, m, t);
        mat4x4 keep;
        mat4x4_dup(keep, m);
        mat4x4_translate_in_place(m, x, y, z);
        // The short form has to match the full product bit for bit, not just closely, so both must
        // add their terms with the same roundings.
        ASSERT_TRUE(same_bits(&m[0][0], &want[0][0], 16)) << "case " << n;
        // columns 0..2 untouched, affine row 3 kept
        EXPECT_TRUE(same_bits(&m[0][0], &keep[0][0], 12));
        EXPECT_EQ(m[3][3], 1.0f);
    }
}

TEST(linmath_mat, scale_aniso)
{
    mat4x4 a, r;
    mat_count(a, 1);
    // Three factors that differ in sign and size show a column scaled by the wrong one. Column 3,
    // the translation, must not be scaled.
    mat4x4_scale_aniso(r, a, 2, -3, 0.5f);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(r[0][i], a[0][i] * 2);
        EXPECT_EQ(r[1][i], a[1][i] * -3);
        EXPECT_EQ(r[2][i], a[2][i] * 0.5f);
    }
    EXPECT_TRUE(same_bits(r[3], a[3], 4));
    mat4x4_scale_aniso(a, a, 2, -3, 0.5f);
    EXPECT_TRUE(same_bits(&a[0][0], &r[0][0], 16));

    // zero factors keep the product's sign; column 3 copied bit for bit
    mat_count(a, -5);
    a[3][0] = qnan;
    a[3][1] = -0.0f;
    mat4x4_scale_aniso(r, a, 0, 0, 0);
    for (int c = 0; c < 3; c++)
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(r[c][i], 0.0f);
            EXPECT_EQ(std::signbit(r[c][i]), std::signbit(a[c][i]));
        }
    EXPECT_TRUE(same_bits(r[3], a[3], 4));
}

TEST(linmath_mat, model_matrix_composition)
{
    vec3 p = { 1, -2, 3 }, axis = { 0, 1, 0 };
    float s = 2.5f;
    quat q;
    quat_from_axis_angle(q, axis, 0.8f);
    mat4x4 m, rot;
    mat4x4_identity(m);
    // Builds T * R * S: each step multiplies on the right, so the step written last acts first on
    // a point. The check below follows that order by hand: scale, rotate, then move.
    mat4x4_translate_in_place(m, p[0], p[1], p[2]);
    mat4x4_from_quat(rot, q);
    mat4x4_mul(m, m, rot);
    mat4x4_scale_aniso(m, m, s, s, s);

    vec3 v = { 0.5f, 1, -1 }, sv, want;
    vec3_scale(sv, v, s);
    quat_mul_vec3(want, q, sv);
    vec3_add(want, want, p);
    vec4 pt = { v[0], v[1], v[2], 1 };
    mat4x4_mul_vec4_post(pt, m, pt);
    expect_vec(pt, { want[0], want[1], want[2], 1 }, 1e-5f);
}

// -- inversion ------------------------------------------------------------------------

TEST(linmath_invert, exact_cases)
{
    // The determinants are powers of two, for example 2 * 4 * 0.5 * 8 = 32 for the diagonal case,
    // so their reciprocals are exact and the results can be compared with ==. In the rigid case
    // the translation is the old one turned back and negated: 1, 2, 3 becomes -2, 1, -3.
    struct {
        const char *name;
        mat4x4 m;
        mat4x4 inv;
    } cases[] = {
        { "identity",
          { { 1, 0, 0, 0 }, { 0, 1, 0, 0 }, { 0, 0, 1, 0 }, { 0, 0, 0, 1 } },
          { { 1, 0, 0, 0 }, { 0, 1, 0, 0 }, { 0, 0, 1, 0 }, { 0, 0, 0, 1 } } },
        { "diagonal",
          { { 2, 0, 0, 0 }, { 0, 4, 0, 0 }, { 0, 0, 0.5f, 0 }, { 0, 0, 0, 8 } },
          { { 0.5f, 0, 0, 0 }, { 0, 0.25f, 0, 0 }, { 0, 0, 2, 0 }, { 0, 0, 0, 0.125f } } },
        { "rigid",
          { { 0, 1, 0, 0 }, { -1, 0, 0, 0 }, { 0, 0, 1, 0 }, { 1, 2, 3, 1 } },
          { { 0, -1, 0, 0 }, { 1, 0, 0, 0 }, { 0, 0, 1, 0 }, { -2, 1, -3, 1 } } },
        { "translation",
          { { 1, 0, 0, 0 }, { 0, 1, 0, 0 }, { 0, 0, 1, 0 }, { 5, -6, 7, 1 } },
          { { 1, 0, 0, 0 }, { 0, 1, 0, 0 }, { 0, 0, 1, 0 }, { -5, 6, -7, 1 } } },
        { "general, det 128",
          { { 2, 1, 0, 1 }, { 0, 3, 1, 0 }, { 1, 0, 4, 2 }, { 0, 1, 0, 5 } },
          { { 0.484375f, -0.125f, 0.03125f, -0.109375f },
            { 0.0390625f, 0.3125f, -0.078125f, 0.0234375f },
            { -0.1171875f, 0.0625f, 0.234375f, -0.0703125f },
            { -0.0078125f, -0.0625f, 0.015625f, 0.1953125f } } },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        mat4x4 r;
        mat4x4_invert(r, c.m);
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                EXPECT_EQ(r[i][j], c.inv[i][j]) << "[" << i << "][" << j << "]";

        mat4x4 p, id;
        // Multiplying back must give the exact identity too, which also checks the expected
        // inverses in the table.
        mat4x4_mul(p, c.m, r);
        mat4x4_identity(id);
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                EXPECT_EQ(p[i][j], id[i][j]);
    }

    // The determinant is 105, whose reciprocal is not exact in float, so this case needs a
    // tolerance.
    mat4x4 d = { { 3, 0, 0, 0 }, { 0, 5, 0, 0 }, { 0, 0, 7, 0 }, { 0, 0, 0, 1 } }, r;
    mat4x4_invert(r, d);
    expect_mat(r, { { 1 / 3.0f, 0, 0, 0 }, { 0, 0.2f, 0, 0 }, { 0, 0, 1 / 7.0f, 0 }, { 0, 0, 0, 1 } },
               1e-7f);
}

TEST(linmath_invert, in_place)
{
    // hardened: the input is copied first, so the result may be the input
    mat4x4 m = { { 2, 1, 0, 1 }, { 0, 3, 1, 0 }, { 1, 0, 4, 2 }, { 0, 1, 0, 5 } }, want;
    mat4x4_invert(want, m);
    mat4x4_invert(m, m);
    EXPECT_TRUE(same_bits(&m[0][0], &want[0][0], 16));
}

TEST(linmath_invert, well_conditioned_random)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int n = 0; n < 300; n++) {
        // Adding 2 moves the diagonal to 1..3 while the other elements stay in -1..1. That keeps
        // these seeded matrices far enough from singular for a tolerance of 2e-6.
        mat4x4 m, r, p;
        for (int c = 0; c < 4; c++)
            for (int j = 0; j < 4; j++)
                m[c][j] = u(rng) + (c == j ? 2.0f : 0.0f);
        mat4x4_invert(r, m);
        mat4x4_mul(p, m, r);
        for (int c = 0; c < 4; c++)
            for (int j = 0; j < 4; j++)
                ASSERT_NEAR(p[c][j], c == j ? 1.0f : 0.0f, 2e-6f) << "case " << n;
    }
}

TEST(linmath_invert, singular_and_out_of_range)
{
    mat4x4 r;

    mat4x4 zero;
    mat_fill(zero, 0);
    // The determinant and the cofactors are all 0, so each element is 0 * inf, which is NaN.
    mat4x4_invert(r, zero);
    for (int i = 0; i < 16; i++)
        EXPECT_TRUE(std::isnan((&r[0][0])[i])) << i;

    mat4x4 rank2 = { { 1, 2, 3, 4 }, { 5, 6, 7, 8 }, { 9, 10, 11, 12 }, { 13, 14, 15, 16 } };
    // Rank 2 means that each 3x3 minor is 0 as well as the determinant, so this matrix inverts to
    // NaN throughout just as the zero matrix does.
    mat4x4_invert(r, rank2);
    for (int i = 0; i < 16; i++)
        EXPECT_TRUE(std::isnan((&r[0][0])[i])) << i;

    mat4x4 w0;
    mat4x4_identity(w0);
    // The determinant is 0, but the cofactor at [3][3] is the 1 of the upper block. So that
    // element is 1 * inf = inf, and the others are 0 * inf = NaN.
    w0[3][3] = 0;
    mat4x4_invert(r, w0);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            if (i == 3 && j == 3)
                EXPECT_EQ(r[i][j], inf);
            else
                EXPECT_TRUE(std::isnan(r[i][j])) << i << "," << j;
        }

    // Columns 0 and 1 are equal, so the determinant is 0. Element r[i][j] comes from the minor
    // without column j. Dropping 0 or 1 leaves the same minor with opposite sign, hence the
    // mirrored infinities. Dropping 2 or 3 leaves both equal columns, a minor of 0 and so NaN.
    mat4x4 eq01 = { { 1, 2, 3, 4 }, { 1, 2, 3, 4 }, { 0, 1, 0, 2 }, { 5, 0, 1, 1 } };
    mat4x4_invert(r, eq01);
    float row0[] = { -inf, -inf, inf, inf };
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(r[i][0], row0[i]);
        EXPECT_EQ(r[i][1], -row0[i]);
        EXPECT_TRUE(std::isnan(r[i][2]));
        EXPECT_TRUE(std::isnan(r[i][3]));
    }

    // determinant 1e-40 underflows the reciprocal's range
    mat4x4 tiny;
    mat4x4_identity(tiny);
    mat4x4_scale_aniso(tiny, tiny, 1e-10f, 1e-10f, 1e-10f);
    tiny[3][3] = 1e-10f;
    // 1e-40 can still be held as a subnormal, but its reciprocal 1e40 overflows to inf. The
    // diagonal becomes inf and the zeros off it become NaN, although the matrix has an inverse.
    mat4x4_invert(r, tiny);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            if (i == j)
                EXPECT_EQ(r[i][j], inf);
            else
                EXPECT_TRUE(std::isnan(r[i][j]));
        }

    mat4x4 small;
    mat4x4_identity(small);
    mat4x4_scale_aniso(small, small, 1e-9f, 1e-9f, 1e-9f);
    small[3][3] = 1e-9f;
    // Here the determinant is 1e-36 and its reciprocal 1e36 still fits, so the diagonal comes out
    // right: 1e-27 * 1e36 = 1e9.
    mat4x4_invert(r, small);
    for (int i = 0; i < 4; i++)
        EXPECT_NEAR(r[i][i], 1e9f, 1e9f * 1e-6f);

    // determinant 1e40 overflows: every element comes out 0
    mat4x4 big;
    mat4x4_identity(big);
    mat4x4_scale_aniso(big, big, 1e10f, 1e10f, 1e10f);
    big[3][3] = 1e10f;
    // The determinant is inf and its reciprocal 0, while the cofactors, about 1e30, are finite.
    // The result is a finite matrix of zeros, which a test for finite elements would let through.
    mat4x4_invert(r, big);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ((&r[0][0])[i], 0.0f);
}

TEST(linmath_invert, nan_anywhere_poisons_everything)
{
    // Puts the NaN at each of the 16 places in turn. It enters the determinant, whose reciprocal
    // multiplies every element of the result.
    for (int k = 0; k < 16; k++) {
        mat4x4 m = { { 2, 1, 0, 1 }, { 0, 3, 1, 0 }, { 1, 0, 4, 2 }, { 0, 1, 0, 5 } }, r;
        (&m[0][0])[k] = qnan;
        mat4x4_invert(r, m);
        for (int i = 0; i < 16; i++)
            EXPECT_TRUE(std::isnan((&r[0][0])[i])) << "nan at " << k << ", element " << i;
    }
}

// -- projections ------------------------------------------------------------------------

// clip z / clip w of a view-space point
static float depth_of(mat4x4 const m, float z)
{
    // The point lies on the view axis, so x and y are 0 and just columns 2 and 3 of the matrix
    // matter.
    vec4 v = { 0, 0, z, 1 }, c;
    mat4x4_mul_vec4(c, m, v);
    return c[2] / c[3];
}

TEST(linmath_proj, perspective_examples)
{
    // m11 is 1 / tan(fov / 2) and m00 is that over the aspect; m22 is f / (n - f) and m32 is n * f
    // / (n - f). For n = 1, f = 3 both are 3 / -2 = -1.5. The last row has near beyond far, a
    // reversed depth range, which turns the signs of m22 and m32.
    struct {
        float fov, aspect, n, f;
        float m00, m11, m22, m32;
    } cases[] = {
        { 1.2217305f, 1.7777778f, 0.1f, 500, 0.8033333f, 1.428148f, -1.0002f, -0.10002001f },
        { 0.61086524f, 1.7777778f, 0.1f, 500, 1.7840221f, 3.1715949f, -1.0002f, -0.10002001f },
        { 1.5707964f, 1, 1, 3, 0.99999994f, 0.99999994f, -1.5f, -1.5f },
        { 1, 1.5f, 100, 0.1f, 1.2203251f, 1.8304877f, 0.001001001f, 0.1001001f },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.fov);
        mat4x4 m;
        mat_fill(m, 7);
        mat4x4_perspective(m, c.fov, c.aspect, c.n, c.f);
        EXPECT_FLOAT_EQ(m[0][0], c.m00);
        EXPECT_FLOAT_EQ(m[1][1], c.m11);
        EXPECT_FLOAT_EQ(m[2][2], c.m22);
        EXPECT_FLOAT_EQ(m[3][2], c.m32);
        EXPECT_EQ(m[2][3], -1.0f);
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++) {
                // Skips the five elements that the projection sets. The rest must be +0, and the
                // fill with 7 makes sure that they were written.
                if ((i == 0 && j == 0) || (i == 1 && j == 1) || (i == 2 && j >= 2) || (i == 3 && j == 2))
                    continue;
                EXPECT_EQ(m[i][j], 0.0f) << i << "," << j;
                EXPECT_FALSE(std::signbit(m[i][j]));
            }
        mat4x4 z;
        // Filled with 0 here, not 7; the two functions must still give the same bits.
        mat_fill(z, 0);
        mat4x4_perspective_ndc_z_1(z, c.fov, c.aspect, c.n, c.f);
        EXPECT_TRUE(same_bits(&z[0][0], &m[0][0], 16));
    }

    // the reciprocal of tan(pi/4) is rounded once from double: not 1
    mat4x4 m;
    mat4x4_perspective(m, 1.5707964f, 1, 1, 3);
    EXPECT_EQ(m[0][0], 0.99999994f);
    EXPECT_EQ(m[2][2], -1.5f);
    EXPECT_EQ(m[3][2], -1.5f);
    // At the near plane z is 1.5 - 1.5 = 0. At z = -3 it is 4.5 - 1.5 = 3 over w = 3, which is 1,
    // so depth runs from 0 to 1.
    EXPECT_EQ(depth_of(m, -1), 0.0f);
    EXPECT_EQ(depth_of(m, -3), 1.0f);
}

TEST(linmath_proj, perspective_degenerate)
{
    mat4x4 m;
    // tan(0) is 0, so its reciprocal is inf. An aspect of 0 below has the same effect on m00
    // alone.
    mat4x4_perspective(m, 0, 1, 0.1f, 10);
    EXPECT_EQ(m[0][0], inf);
    EXPECT_EQ(m[1][1], inf);

    mat4x4_perspective(m, 1, 0, 0.1f, 10);
    EXPECT_EQ(m[0][0], inf);

    // Equal planes make the denominator 0: a numerator other than 0 gives -inf, and with both
    // planes at 0 it is 0/0, NaN.
    mat4x4_perspective(m, 1, 1, 2, 2);
    EXPECT_EQ(m[2][2], -inf);
    EXPECT_EQ(m[3][2], -inf);
    mat4x4_perspective(m, 1, 1, 0, 0);
    EXPECT_TRUE(std::isnan(m[2][2]));
    EXPECT_TRUE(std::isnan(m[3][2]));

    // near 0: everything in front lands on depth 1
    mat4x4_perspective(m, 1, 1, 0, 10);
    // With near 0, m22 is -1 and m32 is -0, so z and w of a point in front are equal: 5 / 5 = 1,
    // whatever the distance.
    EXPECT_EQ(m[2][2], -1.0f);
    EXPECT_EQ(m[3][2], 0.0f);
    EXPECT_TRUE(std::signbit(m[3][2]));
    EXPECT_EQ(depth_of(m, -5), 1.0f);
}

TEST(linmath_proj, ortho_examples)
{
    mat4x4 m;
    mat_fill(m, 7);
    // Screen-sized bounds: corner 0, 0 maps to -1, -1 and 1280, 720 to 1, 1. With near 1 and far
    // -1, m22 and m32 are both 1/2, so z = -1 has depth 0 and z = 1 has depth 1.
    mat4x4_ortho(m, 0, 1280, 0, 720, 1, -1);
    EXPECT_FLOAT_EQ(m[0][0], 0.0015625f);
    EXPECT_FLOAT_EQ(m[1][1], 0.0027777778f);
    EXPECT_EQ(m[2][2], 0.5f);
    expect_vec(m[3], { -1, -1, 0.5f, 1 });
    vec4 p0 = { 0, 0, 0, 1 }, p1 = { 1280, 720, 0, 1 }, c;
    mat4x4_mul_vec4(c, m, p0);
    expect_vec(c, { -1, -1 });
    mat4x4_mul_vec4(c, m, p1);
    expect_vec(c, { 1, 1 });
    EXPECT_EQ(depth_of(m, -1), 0.0f);
    EXPECT_EQ(depth_of(m, 1), 1.0f);

    // Bounds symmetric about 0 make the offset -(10 - 10) / 20, which is -0; the sign is pinned
    // down below because == would miss it.
    mat4x4_ortho(m, -10, 10, -5, 5, 0.1f, 40);
    EXPECT_FLOAT_EQ(m[0][0], 0.1f);
    EXPECT_FLOAT_EQ(m[1][1], 0.2f);
    EXPECT_FLOAT_EQ(m[2][2], -0.025062656f);
    EXPECT_FLOAT_EQ(m[3][2], -0.0025062656f);
    EXPECT_EQ(m[3][0], 0.0f);
    EXPECT_TRUE(std::signbit(m[3][0]));
    EXPECT_TRUE(std::signbit(m[3][1]));

    // Swapping the planes reverses the depth: z = -0.1 now lands on 1 and z = -40 on 0.
    mat4x4_ortho(m, -10, 10, -5, 5, 40, 0.1f);
    EXPECT_FLOAT_EQ(m[2][2], 0.025062656f);
    EXPECT_FLOAT_EQ(m[3][2], 1.0025063f);
    EXPECT_NEAR(depth_of(m, -0.1f), 1.0f, 1e-7f);
    EXPECT_NEAR(depth_of(m, -40), 0.0f, 1e-7f);

    mat4x4 z;
    mat_fill(z, 0);
    mat4x4_ortho_ndc_z_1(z, -10, 10, -5, 5, 40, 0.1f);
    EXPECT_TRUE(same_bits(&z[0][0], &m[0][0], 16));
}

TEST(linmath_proj, ortho_degenerate)
{
    mat4x4 m;
    // left equals right, so the scale is 2/0 = inf and the offset -(1 + 1)/0 = -inf.
    mat4x4_ortho(m, 1, 1, 0, 2, 0, 1);
    EXPECT_EQ(m[0][0], inf);
    EXPECT_EQ(m[3][0], -inf);

    // With the bounds at 0 the offsets become 0/0, NaN, while the scales still divide a nonzero
    // number by 0. The corner is a constant 1.
    mat4x4_ortho(m, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(m[0][0], inf);
    EXPECT_EQ(m[1][1], inf);
    EXPECT_EQ(m[2][2], -inf);
    EXPECT_TRUE(std::isnan(m[3][0]));
    EXPECT_TRUE(std::isnan(m[3][1]));
    EXPECT_TRUE(std::isnan(m[3][2]));
    EXPECT_EQ(m[3][3], 1.0f);
}

// -- view matrix -------------------------------------------------------------------------

TEST(linmath_view, look_at_examples)
{
    // Rows 0, 1 and 2 of a wanted matrix are the side, the up and the reversed view direction;
    // column 3 is the eye expressed in them and negated. "longer up" must equal "general" because
    // the length of up divides out. The overhead cases look along up, where the plain form gets a
    // zero cross product and so NaN. The guard does not help when eye and target coincide: there
    // is no direction at all.
    struct {
        const char *name;
        bool safe;
        vec3 eye, target, up;
        mat4x4 want;
    } cases[] = {
        { "pure translation", false, { 0, 0, 5 }, { 0, 0, 0 }, { 0, 1, 0 },
          { { 1, 0, 0, 0 }, { 0, 1, 0, 0 }, { 0, 0, 1, 0 }, { 0, 0, -5, 1 } } },
        { "general", false, { 1, 2, 3 }, { 4, -5, 6 }, { 0, 1, 0 },
          { { -0.707107f, 0.604708f, -0.366508f, 0 }, { 0, 0.518321f, 0.855186f, 0 },
            { 0.707107f, 0.604708f, -0.366508f, 0 }, { -1.41421f, -3.45547f, -0.244339f, 1 } } },
        { "longer up", false, { 1, 2, 3 }, { 4, -5, 6 }, { 0, 2, 0 },
          { { -0.707107f, 0.604708f, -0.366508f, 0 }, { 0, 0.518321f, 0.855186f, 0 },
            { 0.707107f, 0.604708f, -0.366508f, 0 }, { -1.41421f, -3.45547f, -0.244339f, 1 } } },
        { "safe, general", true, { 1, 2, 3 }, { 4, -5, 6 }, { 0, 1, 0 },
          { { -0.707107f, 0.604708f, -0.366508f, 0 }, { 0, 0.518321f, 0.855186f, 0 },
            { 0.707107f, 0.604708f, -0.366508f, 0 }, { -1.41421f, -3.45547f, -0.244339f, 1 } } },
        { "safe, light overhead", true, { 1, 10, 2 }, { 1, 0, 2 }, { 0, 1, 0 },
          { { 1, 0, 0, 0 }, { 0, 0, 1, 0 }, { 0, -1, 0, 0 }, { -1, 2, -10, 1 } } },
        { "safe, looking up", true, { 0, 0, 0 }, { 0, 5, 0 }, { 0, 1, 0 },
          { { -1, 0, 0, 0 }, { 0, 0, -1, 0 }, { 0, -1, 0, 0 }, { 0, 0, 0, 1 } } },
        { "overhead, unguarded", false, { 1, 10, 2 }, { 1, 0, 2 }, { 0, 1, 0 },
          { { qnan, qnan, 0, 0 }, { qnan, qnan, 1, 0 }, { qnan, qnan, 0, 0 },
            { qnan, qnan, -10, 1 } } },
        { "eye at target", false, { 1, 2, 3 }, { 1, 2, 3 }, { 0, 1, 0 },
          { { qnan, qnan, qnan, 0 }, { qnan, qnan, qnan, 0 }, { qnan, qnan, qnan, 0 },
            { qnan, qnan, qnan, 1 } } },
        { "safe, eye at target", true, { 1, 2, 3 }, { 1, 2, 3 }, { 0, 1, 0 },
          { { qnan, qnan, qnan, 0 }, { qnan, qnan, qnan, 0 }, { qnan, qnan, qnan, 0 },
            { qnan, qnan, qnan, 1 } } },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        vec3 eye, target, up;
        // The calls get copies, so the table keeps the originals for the check that the inputs
        // were not changed.
        vec3_dup(eye, c.eye);
        vec3_dup(target, c.target);
        vec3_dup(up, c.up);
        mat4x4 m;
        mat_fill(m, 7);
        if (c.safe)
            mat4x4_look_at_safe(m, eye, target, up);
        else
            mat4x4_look_at(m, eye, target, up);
        expect_mat(m, { { c.want[0][0], c.want[0][1], c.want[0][2], c.want[0][3] },
                        { c.want[1][0], c.want[1][1], c.want[1][2], c.want[1][3] },
                        { c.want[2][0], c.want[2][1], c.want[2][2], c.want[2][3] },
                        { c.want[3][0], c.want[3][1], c.want[3][2], c.want[3][3] } },
                   5e-6f);
        // inputs untouched
        EXPECT_TRUE(same_bits(eye, c.eye, 3));
        EXPECT_TRUE(same_bits(target, c.target, 3));
        EXPECT_TRUE(same_bits(up, c.up, 3));
    }
}

TEST(linmath_view, look_at_eye_may_be_the_result_column)
{
    // hardened: the eye is copied first, so it may live inside the result
    vec3 eye = { 1, 2, 3 }, target = { 4, -5, 6 }, up = { 0, 1, 0 };
    mat4x4 want, m;
    mat4x4_look_at(want, eye, target, up);
    mat_fill(m, 0);
    // The eye now sits in the column that receives the translation, so writing there before the
    // eye has been read for the last time would spoil the result.
    vec3_dup(m[3], eye);
    mat4x4_look_at(m, m[3], target, up);
    EXPECT_TRUE(same_bits(&m[0][0], &want[0][0], 16));
}

TEST(linmath_view, guard_threshold)
{
    // The cosine is about 0.999002 at 2.56 degrees and 0.998994 at 2.57, either side of the 0.999
    // threshold. Looking down, the plain side vector points to -x for a positive angle and +x for
    // a negative one, while the replacement up gives +x. So the guard changes the sign at 2.56 but
    // not at -2.56.
    struct {
        double deg;
        float safe_s0, plain_s0;
    } cases[] = {
        { 2.56, 1, -1 },   // inside the cone: the guard turns s half round
        { 2.57, -1, -1 },  // just outside: both forms agree
        { -2.56, 1, 1 },
        { -2.57, 1, 1 },
    };
    vec3 eye = { 0, 0, 0 }, up = { 0, 1, 0 };
    for (auto &c : cases) {
        SCOPED_TRACE(c.deg);
        float a = (float)(c.deg * M_PI / 180.0);
        // A point 10 units away, turned by the angle from straight down towards +z; angle 0 would
        // look exactly against up.
        vec3 target = { 0, -10 * cosf(a), 10 * sinf(a) };
        mat4x4 safe, plain;
        mat4x4_look_at_safe(safe, eye, target, up);
        mat4x4_look_at(plain, eye, target, up);
        EXPECT_NEAR(safe[0][0], c.safe_s0, 1e-6f);
        EXPECT_NEAR(plain[0][0], c.plain_s0, 1e-6f);
    }
}

TEST(linmath_view, guard_uses_unnormalised_up)
{
    // d exactly at the threshold keeps the given up: parallel, so rows 0
    // and 1 are NaN; one step above fires the guard
    vec3 eye = { 0, 0, 0 }, target = { 0, 5, 0 };
    vec3 at = { 0, 0.999f, 0 };
    mat4x4 m;
    mat4x4_look_at_safe(m, eye, target, at);
    // Up is parallel to the view, so the side vector is a zero vector normalised, which is NaN,
    // and the up row built from it is NaN too.
    for (int i = 0; i < 4; i++) {
        EXPECT_TRUE(std::isnan(m[i][0]));
        EXPECT_TRUE(std::isnan(m[i][1]));
    }

    vec3 above = { 0, nextafterf(0.999f, 1.0f), 0 };
    mat4x4_look_at_safe(m, eye, target, above);
    // The same matrix as in the "safe, looking up" case: once the guard fires, the given up no
    // longer plays a part.
    expect_mat(m, { { -1, 0, 0, 0 }, { 0, 0, -1, 0 }, { 0, -1, 0, 0 }, { 0, 0, 0, 1 } });
}

// -- cross-check against GLM --------------------------------------------------------------
//
// GLM in double precision is the reference; our single-precision results
// must agree within a relative tolerance.

static void expect_close(mat4x4 const m, const glm::dmat4 &g, double tol, int n)
{
    // The tolerance is absolute for values up to 1 and relative above: a wanted 50 with tol 1e-4
    // may be off by 0.005. Both matrices are indexed by column, then row.
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++) {
            double want = g[c][r];
            double scale = std::max(1.0, std::fabs(want));
            ASSERT_NEAR(m[c][r], want, tol * scale)
                << "case " << n << " [" << c << "][" << r << "]";
        }
}

TEST(linmath_glm, perspective)
{
    std::mt19937 rng(1001);
    std::uniform_real_distribution<float> fov(0.1f, 3.0f), aspect(0.3f, 3.0f), near(0.01f, 10.0f),
        depth(1.0f, 1000.0f);
    for (int n = 0; n < 300; n++) {
        // far is near plus at least 1, so the denominator stays away from 0, where the float
        // result would lose its accuracy.
        float fv = fov(rng), as = aspect(rng), nr = near(rng), fr = nr + depth(rng);
        mat4x4 m;
        mat4x4_perspective(m, fv, as, nr, fr);
        // RH_ZO is GLM's right-handed form with depth from 0 to 1, the convention that these
        // matrices follow.
        glm::dmat4 g = glm::perspectiveRH_ZO((double)fv, (double)as, (double)nr, (double)fr);
        expect_close(m, g, 1e-5, n);
    }
}

TEST(linmath_glm, ortho)
{
    std::mt19937 rng(1002);
    std::uniform_real_distribution<float> pos(-100, 100), ext(0.5f, 200);
    for (int n = 0; n < 300; n++) {
        float l = pos(rng), r = l + ext(rng), b = pos(rng), t = b + ext(rng);
        // Odd cases put far above near and even ones below, so both directions of depth are
        // compared. right and top always exceed left and bottom by at least 0.5.
        float nr = pos(rng), fr = nr + (n & 1 ? 1 : -1) * ext(rng);
        mat4x4 m;
        mat4x4_ortho(m, l, r, b, t, nr, fr);
        glm::dmat4 g = glm::orthoRH_ZO((double)l, (double)r, (double)b, (double)t, (double)nr,
                                       (double)fr);
        expect_close(m, g, 1e-4, n);
    }
}

TEST(linmath_glm, look_at)
{
    std::mt19937 rng(1003);
    std::uniform_real_distribution<float> u(-20, 20);
    int checked = 0;
    for (int n = 0; n < 300; n++) {
        vec3 eye = { u(rng), u(rng), u(rng) }, target = { u(rng), u(rng), u(rng) };
        vec3 up = { u(rng), u(rng), u(rng) };
        glm::dvec3 ge(eye[0], eye[1], eye[2]), gt(target[0], target[1], target[2]),
            gu(up[0], up[1], up[2]);
        // keep away from up parallel to the view, where both are ill-conditioned
        glm::dvec3 f = glm::normalize(gt - ge);
        // For unit vectors this length is the sine of the angle between them, so 0.05 drops cases
        // within about 3 degrees of parallel.
        if (glm::length(glm::cross(f, glm::normalize(gu))) < 0.05)
            continue;
        mat4x4 m;
        mat4x4_look_at(m, eye, target, up);
        // scale the tolerance with the translation's magnitude
        expect_close(m, glm::lookAtRH(ge, gt, gu), 2e-5 * 40, n);
        checked++;
    }
    // Guards against a skip condition that drops most cases and lets the test pass having compared
    // almost nothing.
    EXPECT_GT(checked, 250);
}

TEST(linmath_glm, look_at_safe_matches_away_from_the_pole)
{
    std::mt19937 rng(1004);
    std::uniform_real_distribution<float> u(-20, 20);
    vec3 up = { 0, 1, 0 };
    for (int n = 0; n < 300; n++) {
        vec3 eye = { u(rng), u(rng), u(rng) }, target = { u(rng), u(rng), u(rng) };
        glm::dvec3 ge(eye[0], eye[1], eye[2]), gt(target[0], target[1], target[2]);
        glm::dvec3 f = glm::normalize(gt - ge);
        mat4x4 m;
        mat4x4_look_at_safe(m, eye, target, up);
        // GLM has no such guard, so the reference applies the same rule by hand: beyond 0.999 the
        // up vector becomes 0, 0, -1.
        glm::dvec3 gup = std::fabs(f.y) > 0.999 ? glm::dvec3(0, 0, -1) : glm::dvec3(0, 1, 0);
        if (std::fabs(std::fabs(f.y) - 0.999) < 1e-4)
            continue; // float and double may disagree on the side of the threshold
        expect_close(m, glm::lookAtRH(ge, gt, gup), 2e-5 * 40, n);
    }
}

TEST(linmath_glm, invert)
{
    std::mt19937 rng(1005);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int n = 0; n < 300; n++) {
        mat4x4 m, r;
        glm::dmat4 g;
        for (int c = 0; c < 4; c++)
            for (int j = 0; j < 4; j++) {
                m[c][j] = u(rng) + (c == j ? 2.0f : 0.0f);
                // The double matrix takes the rounded float value, so both sides invert exactly
                // the same matrix and any difference comes from the inversion.
                g[c][j] = m[c][j];
            }
        mat4x4_invert(r, m);
        expect_close(r, glm::inverse(g), 1e-5, n);
    }

    // rigid transforms, as the views invert them
    for (int n = 0; n < 300; n++) {
        vec3 axis = { u(rng), u(rng), u(rng) };
        quat q;
        quat_from_axis_angle(q, axis, 3 * u(rng));
        // Brings the length back to 1 within rounding, because mat4x4_from_quat would turn an
        // error in length into a scale.
        vec4_scale(q, q, 1.0f / vec4_len(q));
        mat4x4 m, r;
        mat4x4_from_quat(m, q);
        // Translations reach 50 in each direction, which costs absolute accuracy in column 3; the
        // tolerance below is ten times wider than for the small matrices above.
        vec4_setup(m[3], 50 * u(rng), 50 * u(rng), 50 * u(rng), 1);
        glm::dmat4 g;
        for (int c = 0; c < 4; c++)
            for (int j = 0; j < 4; j++)
                g[c][j] = m[c][j];
        mat4x4_invert(r, m);
        expect_close(r, glm::inverse(g), 1e-4, n);
    }
}

TEST(linmath_glm, quaternion_to_matrix_and_rotation)
{
    std::mt19937 rng(1006);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int n = 0; n < 300; n++) {
        quat q = { u(rng), u(rng), u(rng), u(rng) };
        float len = vec4_len(q);
        // Dividing by a very small length is avoided by leaving such draws out.
        if (len < 0.1f)
            continue;
        vec4_scale(q, q, 1.0f / len);
        glm::dquat gq(q[3], q[0], q[1], q[2]); // GLM takes w first

        mat4x4 m;
        mat4x4_from_quat(m, q);
        // q has unit length here, so the two conversions describe a pure rotation and can be
        // compared directly.
        expect_close(m, glm::mat4_cast(gq), 2e-6, n);

        vec3 v = { 5 * u(rng), 5 * u(rng), 5 * u(rng) }, r;
        quat_mul_vec3(r, q, v);
        glm::dvec3 gr = gq * glm::dvec3(v[0], v[1], v[2]);
        // The components of v go up to 5, so the tolerance is scaled by the same factor.
        for (int i = 0; i < 3; i++)
            ASSERT_NEAR(r[i], gr[i], 1e-5 * 5) << "case " << n;

        // p is left unnormalised on purpose of the formula: the product is linear in each factor,
        // so it must agree for any length.
        quat p = { u(rng), u(rng), u(rng), u(rng) }, pq;
        quat_mul(pq, p, q);
        glm::dquat gp(p[3], p[0], p[1], p[2]);
        glm::dquat gpq = gp * gq;
        expect_vec(pq, { (float)gpq.x, (float)gpq.y, (float)gpq.z, (float)gpq.w }, 1e-5f);
    }
}

TEST(linmath_glm, euler_to_quaternion)
{
    std::mt19937 rng(1007);
    std::uniform_real_distribution<float> u(-3.1f, 3.1f);
    for (int n = 0; n < 300; n++) {
        // y is halved to stay within 1.55, just inside a quarter turn (about 1.5708). There the
        // angles are unique, so the way back below can be compared with the inputs.
        float x = u(rng), y = u(rng) / 2, z = u(rng);
        quat q;
        quat_from_euler_xyz(q, x, y, z);
        glm::dquat g(glm::dvec3(x, y, z)); // also X first, then Y, then Z
        // q and -q are the same rotation, but this compares components, so the sign must match
        // GLM's as well.
        expect_vec(q, { (float)g.x, (float)g.y, (float)g.z, (float)g.w }, 1e-6f);

        float ox, oy, oz;
        quat_to_euler_xyz(q, &ox, &oy, &oz);
        // Much wider than the tolerance above: asin is steep near its ends, so when y comes close
        // to a quarter turn small errors in q grow in the angles.
        EXPECT_NEAR(ox, x, 2e-4f) << n;
        EXPECT_NEAR(oy, y, 2e-4f) << n;
        EXPECT_NEAR(oz, z, 2e-4f) << n;
    }
}
