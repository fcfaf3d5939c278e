// Tests for core/transform: the updated-flag contract, Euler wrapping,
// world/own-frame turns, orbit, and the model and view matrices.
#include <gtest/gtest.h>

#include "core/transform.h"
#include "core/util.h"

#include <cmath>
#include <cstring>
#include <functional>

// Stricter than comparing floats: 0 and -0 differ. It suits results where the test repeats the
// same arithmetic, so no rounding difference is allowed for.
static bool same_bits(const float *a, const float *b, int n)
{
    return memcmp(a, b, sizeof(float) * n) == 0;
}

// With the default tolerance of 0 the values must be equal, though -0 still passes for 0.
static void expect_vec3(const float *got, float x, float y, float z, float tol = 0)
{
    EXPECT_NEAR(got[0], x, tol);
    EXPECT_NEAR(got[1], y, tol);
    EXPECT_NEAR(got[2], z, tol);
}

// The swapped (degrees before angle) order must not compile.
template <typename... A>
concept can_rotate_axis = requires(A... a) { transform_rotate_axis(a...); };
// bool and float convert to each other silently, so a plain float, bool signature would accept
// swapped arguments and turn by 1 or 0. These two assertions keep the interface strict about the
// order.
static_assert(can_rotate_axis<transform_t *, float *, float, bool>);
static_assert(!can_rotate_axis<transform_t *, float *, bool, float>);

TEST(transform, init_over_garbage)
{
    transform_t t;
    // Fills each byte with a nonzero pattern, so a field that transform_init forgets cannot pass
    // as zero by luck.
    memset(&t, 0xa5, sizeof(t));
    transform_init(&t);
    expect_vec3(t.pos, 0, 0, 0);
    float id[] = { 0, 0, 0, 1 };
    EXPECT_TRUE(same_bits(t.rotation, id, 4));
    EXPECT_FALSE(transform_is_updated(&t));
}

TEST(transform, updated_flag_contract)
{
    vec3 v = { 1, 2, 3 };
    quat q = { 0, 0, 0, 1 };
    vec3 out;
    mat4x4 m;
    transform_t other;
    transform_init(&other);

    struct {
        const char *name;
        std::function<void(transform_t *)> op;
        // Whether op must raise the flag. Readers must not, even when the caller writes through
        // the pointer they return, as the pos and rotation_quat rows do; such a caller has to use
        // transform_set_updated.
        bool sets;
    } cases[] = {
        { "set_pos", [&](transform_t *t) { transform_set_pos(t, v); }, true },
        { "move", [&](transform_t *t) { transform_move(t, v); }, true },
        { "set_angles", [&](transform_t *t) { transform_set_angles(t, v, true); }, true },
        { "set_quat", [&](transform_t *t) { transform_set_quat(t, q); }, true },
        { "rotate_axis", [&](transform_t *t) { transform_rotate_axis(t, v, 10.0f, true); }, true },
        { "orbit", [&](transform_t *t) { transform_orbit(t, v, 3); }, true },
        { "clone", [&](transform_t *t) { transform_clone(t, &other); }, true },
        { "set_updated", [&](transform_t *t) { transform_set_updated(t); }, true },
        { "pos", [&](transform_t *t) { transform_pos(t, out)[0] = 9; }, false },
        { "rotation_quat", [&](transform_t *t) { transform_rotation_quat(t)[0] = 0; }, false },
        { "rotation", [&](transform_t *t) { transform_rotation(t, out, true); }, false },
        { "rotate_vec3", [&](transform_t *t) { transform_rotate_vec3(t, out); }, false },
        { "translate_mat4x4", [&](transform_t *t) { transform_translate_mat4x4(t, m); }, false },
        { "rotate_mat4x4", [&](transform_t *t) { transform_rotate_mat4x4(t, m); }, false },
        { "view_mat4x4", [&](transform_t *t) { transform_view_mat4x4(t, m); }, false },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        transform_t t;
        transform_init(&t);
        // The operations share m and out by reference, so both are reset to keep one case's output
        // from feeding the next.
        mat4x4_identity(m);
        vec3_setup(out, 1, 0, 0);
        c.op(&t);
        EXPECT_EQ(transform_is_updated(&t), c.sets);
        transform_clear_updated(&t);
        EXPECT_FALSE(transform_is_updated(&t));
    }
}

TEST(transform, clone_marks_copy_even_from_clean_source)
{
    transform_t src, dst;
    transform_init(&src);
    vec3 p = { 4, 5, 6 };
    transform_set_pos(&src, p);
    // The source's flag is cleared first, so the flag on dst can only come from the clone itself
    // and not from a copied field.
    transform_clear_updated(&src);
    transform_init(&dst);
    transform_clone(&dst, &src);
    EXPECT_TRUE(transform_is_updated(&dst));
    EXPECT_FALSE(transform_is_updated(&src));
    expect_vec3(dst.pos, 4, 5, 6);
}

TEST(transform, position_accessors)
{
    transform_t t;
    transform_init(&t);
    vec3 p = { 1, 2, 3 }, d = { 0.5f, -1, 2 };
    transform_set_pos(&t, p);
    // Moves add to the position, here 1 + 0.5, 2 - 1 and 3 + 2, and return the transform's own
    // array, not a copy.
    float *own = transform_move(&t, d);
    EXPECT_EQ(own, t.pos);
    expect_vec3(t.pos, 1.5f, 1, 5);

    // NULL out: only the pointer
    EXPECT_EQ(transform_pos(&t, NULL), t.pos);
    vec3 out;
    EXPECT_EQ(transform_pos(&t, out), t.pos);
    expect_vec3(out, 1.5f, 1, 5);
}

TEST(transform, set_angles_wraps_once)
{
    struct {
        float in;
        bool degrees;
        // An angle beyond half a turn is moved by one full turn, once: 190 becomes -170, but 600
        // becomes 240 and stays out of range. Exactly 180 is left alone.
        float used;  // the radian angle the rotation is built from
    } cases[] = {
        { 190, true, to_radians(-170) },
        { 540, true, to_radians(180) },
        { 600, true, to_radians(240) },  // one step only
        { 180, true, to_radians(180) },
        { -190, true, to_radians(170) },
        { 3.1415927f, false, -3.1415927f },  // the float above pi wraps
        { 3.1415925f, false, 3.1415925f },
        { -4.0f, false, -4.0f + 6.2831855f },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.in);
        transform_t t;
        transform_init(&t);
        vec3 angles = { c.in, 0, 0 };
        transform_set_angles(&t, angles, c.degrees);
        quat want;
        // Built by the same quaternion function from the wrapped angle, so a bitwise match shows
        // which angle was used; the sine and cosine of an angle a full turn away would round
        // differently.
        quat_from_euler_xyz(want, c.used, 0, 0);
        EXPECT_TRUE(same_bits(t.rotation, want, 4));
    }

    transform_t t;
    transform_init(&t);
    // NaN must reach the rotation instead of being replaced by some valid angle.
    vec3 nan_angles = { NAN, 0, 0 };
    transform_set_angles(&t, nan_angles, true);
    EXPECT_TRUE(std::isnan(t.rotation[0]));
}

TEST(transform, angles_round_trip)
{
    transform_t t;
    transform_init(&t);
    // All angles lie inside the wrap range and the middle one is far from a quarter turn, so the
    // same three values can be read back.
    vec3 in = { 10, 20, 30 }, out;
    transform_set_angles(&t, in, true);
    transform_rotation(&t, out, true);
    expect_vec3(out, 10, 20, 30, 2e-5f);

    vec3 rin = { 0.3f, -0.4f, 2.0f };
    transform_set_angles(&t, rin, false);
    transform_rotation(&t, out, false);
    expect_vec3(out, 0.3f, -0.4f, 2.0f, 1e-6f);
}

TEST(transform, rotate_axis_world_and_own_frame)
{
    vec3 xaxis = { 1, 0, 0 }, yaxis = { 0, 1, 0 }, down = { 0, -1, 0 };

    struct {
        const char *name;
        float *axis;
        // Which side the turn is multiplied on: r * before turns about the world axis, before * r
        // about the object's own. Only an axis close to +Y takes the world side, so the down axis
        // does not.
        bool world_side;
    } cases[] = {
        { "yaw about world up", yaxis, true },
        { "pitch about own X", xaxis, false },
        { "down axis turns in own frame", down, false },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        transform_t t;
        transform_init(&t);
        vec3 pitch = { 30, 0, 0 };
        transform_set_angles(&t, pitch, true);
        quat before, r, want;
        // Saved first, because transform_rotate_axis changes t.rotation in place.
        vec4_dup(before, t.rotation);
        transform_rotate_axis(&t, c.axis, 90.0f, true);
        quat_from_axis_angle(r, c.axis, to_radians(90.0f));
        if (c.world_side)
            quat_mul(want, r, before);
        else
            quat_mul(want, before, r);
        EXPECT_TRUE(same_bits(t.rotation, want, 4));
    }

    // yaw about the world: the pitched forward keeps its height
    transform_t t;
    transform_init(&t);
    vec3 pitch = { 30, 0, 0 };
    transform_set_angles(&t, pitch, true);
    transform_rotate_axis(&t, yaxis, 90.0f, true);
    vec3 fwd = { 0, 0, -1 };
    transform_rotate_vec3(&t, fwd);
    // Pitching by 30 degrees lifts the forward vector to a height of sin 30 = 0.5, and a world yaw
    // keeps that. A yaw about the object's own Y would bring the height to 0.
    EXPECT_NEAR(fwd[1], sinf(to_radians(30)), 1e-6f);
}

TEST(transform, rotate_axis_threshold_and_radians)
{
    // single-precision 0.9 widened to double is below 0.9: own frame
    vec3 axis = { 0, 0.9f, 0.4359f };
    transform_t t;
    transform_init(&t);
    vec3 pitch = { 0.5f, 0, 0 };
    transform_set_angles(&t, pitch, false);
    quat before, r, want;
    vec4_dup(before, t.rotation);
    transform_rotate_axis(&t, axis, 1.25f, false);
    quat_from_axis_angle(r, axis, 1.25f);
    quat_mul(want, before, r);
    EXPECT_TRUE(same_bits(t.rotation, want, 4));

    // a zero axis leaves the rotation as it was
    vec3 zero = { 0, 0, 0 };
    transform_rotate_axis(&t, zero, 45.0f, true);
    EXPECT_TRUE(same_bits(t.rotation, want, 4));
}

TEST(transform, orbit)
{
    transform_t t;
    transform_init(&t);
    vec3 center = { 1, 2, 3 };
    transform_orbit(&t, center, 5);
    // Without rotation the object sits distance along +Z from the centre, 3 + 5 = 8, and so looks
    // at it down its own -Z.
    expect_vec3(t.pos, 1, 2, 8);
    EXPECT_TRUE(transform_is_updated(&t));

    // in view space the centre lies straight ahead at -distance
    vec3 ang = { -20, 45, 0 };
    transform_set_angles(&t, ang, true);
    transform_orbit(&t, center, 5);
    mat4x4 v;
    transform_view_mat4x4(&t, v);
    // The fourth component is 1, so the view matrix's translation applies to the point.
    vec4 c = { 1, 2, 3, 1 };
    mat4x4_mul_vec4_post(c, v, c);
    EXPECT_NEAR(c[0], 0, 1e-5f);
    EXPECT_NEAR(c[1], 0, 1e-5f);
    EXPECT_NEAR(c[2], -5, 1e-5f);
}

TEST(transform, view_matrix)
{
    transform_t t;
    transform_init(&t);
    vec3 p = { 1, 2, 3 };
    transform_set_pos(&t, p);
    mat4x4 v, want;
    transform_view_mat4x4(&t, v);
    // With no rotation the view matrix is just a move by the negated position.
    mat4x4_translate(want, -1, -2, -3);
    EXPECT_TRUE(same_bits(&v[0][0], &want[0][0], 16));
}

TEST(transform, view_inverts_model)
{
    transform_t t;
    transform_init(&t);
    vec3 p = { -4, 7, 2.5f }, ang = { 25, -70, 140 };
    transform_set_pos(&t, p);
    transform_set_angles(&t, ang, true);

    mat4x4 model, view, prod;
    // The translate and rotate calls multiply onto the matrix they are given, so it has to start
    // as identity. Translating first, then rotating, gives a model matrix that rotates a point
    // before moving it.
    mat4x4_identity(model);
    transform_translate_mat4x4(&t, model);
    transform_rotate_mat4x4(&t, model);
    transform_view_mat4x4(&t, view);
    mat4x4_mul(prod, view, model);
    // The view matrix must undo the model matrix, so their product is identity up to rounding.
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
            EXPECT_NEAR(prod[c][r], c == r ? 1.0f : 0.0f, 1e-5f);

    // the model matrix turns about the origin, then moves to pos
    vec3 local = { 1, 0, 0 }, want;
    vec3_dup(want, local);
    // Takes the point through the quaternion and an addition instead of the matrix, which gives an
    // independent answer to compare with.
    transform_rotate_vec3(&t, want);
    vec3_add(want, want, p);
    vec4 pt = { 1, 0, 0, 1 };
    mat4x4_mul_vec4_post(pt, model, pt);
    expect_vec3(pt, want[0], want[1], want[2], 1e-5f);
}

TEST(transform, non_unit_rotation_scales_matrix)
{
    transform_t t;
    transform_init(&t);
    // The rotation is used without normalising: w = 2 puts w * w = 4 on the diagonal, while the
    // last element stays 1. Callers who want a pure rotation must pass a unit quaternion.
    quat q = { 0, 0, 0, 2 };
    transform_set_quat(&t, q);
    mat4x4 m;
    mat4x4_identity(m);
    transform_rotate_mat4x4(&t, m);
    EXPECT_EQ(m[0][0], 4.0f);
    EXPECT_EQ(m[1][1], 4.0f);
    EXPECT_EQ(m[2][2], 4.0f);
    EXPECT_EQ(m[3][3], 1.0f);
}
