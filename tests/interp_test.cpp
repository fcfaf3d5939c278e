// Tests for core/interp: linear and cosine blends, vector and rotation
// blends, with slerp cross-checked against GLM (double precision, test only).
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include <gtest/gtest.h>

#include "core/interp.h"

#include <cmath>
#include <cstring>
#include <random>

// Stricter than comparing floats with ==: +0 and -0 count as different, so a match means that both
// results came out of the same arithmetic.
static bool same_bits(const float *a, const float *b, int n)
{
    return memcmp(a, b, sizeof(float) * n) == 0;
}

// Compares component by component, so q and -q differ here although they are the same rotation.
// The caller must pass the sign it expects.
static void expect_quat(const float *got, const float *want, float tol)
{
    for (int i = 0; i < 4; i++)
        EXPECT_NEAR(got[i], want[i], tol) << "component " << i;
}

// Draws four components from -1 to 1 and draws again while the length is under 0.1, so that
// normalising does not divide by a value near zero.
static void random_unit_quat(std::mt19937 &rng, quat q)
{
    std::uniform_real_distribution<float> u(-1, 1);
    do {
        vec4_setup(q, u(rng), u(rng), u(rng), u(rng));
    } while (vec4_len(q) < 0.1f);
    vec4_norm(q, q);
}

TEST(interp_scalar, linear)
{
    struct {
        float a, b, t, want;
    } cases[] = {
        { 2, 4, 0, 2 },     { 2, 4, 1, 4 },     { 2, 4, 1.5f, 5 },  // no clamping
        { 2, 4, -0.5f, 1 }, { -3, 3, 0.5f, 0 }, { 0.1f, 0.7f, 0, 0.1f },
        { 0.1f, 0.7f, 1, 0.7f },
    };
    // The values are compared exactly, and t may leave 0..1: for a = 2, b = 4, t = 1.5 the sum is
    // 2 * -0.5 + 4 * 1.5 = 5.
    for (auto &c : cases)
        EXPECT_EQ(linf_interp(c.a, c.b, c.t), c.want) << c.a << " " << c.b << " " << c.t;

    // b*t in float, the rest in double, rounded once
    float a = 0.3f, b = 1.7f, t = 0.37f;
    EXPECT_EQ(linf_interp(a, b, t), (float)((double)a * (1.0 - (double)t) + (double)(b * t)));
}

TEST(interp_scalar, cosine)
{
    struct {
        float a, b, t, want;
    } cases[] = {
        { 2, 6, 0, 2 }, { 2, 6, 0.5f, 4 }, { 2, 6, 1, 6 }, { 2, 6, 2, 2 },  // period 2
        { -1, 1, 0.5f, 0 },
    };
    // The values fit a weight of (1 - cos(pi * t)) / 2 for b: t = 0.5 gives 0.5 and so 4, while t
    // = 2 gives 0 again and so returns to a.
    for (auto &c : cases)
        EXPECT_NEAR(cosf_interp(c.a, c.b, c.t), c.want, 1e-6f) << c.t;

    // eased: slower than linear near the ends
    EXPECT_LT(cosf_interp(0, 1, 0.1f), 0.1f);
    EXPECT_GT(cosf_interp(0, 1, 0.9f), 0.9f);
}

TEST(interp_vec3, blend_and_aliasing)
{
    vec3 a = { 0, 2, -4 }, b = { 10, 4, 4 }, r;
    vec3_interp(r, a, b, 0.25f);
    EXPECT_EQ(r[0], 2.5f);
    EXPECT_EQ(r[1], 2.5f);
    EXPECT_EQ(r[2], -2.0f);

    // The result may be written over either input. An implementation that read a component after
    // overwriting it would differ in bits from the separate result r.
    vec3 a1 = { 0, 2, -4 }, b1 = { 10, 4, 4 };
    vec3_interp(a1, a1, b, 0.25f);
    EXPECT_TRUE(same_bits(a1, r, 3));
    vec3_interp(b1, a, b1, 0.25f);
    EXPECT_TRUE(same_bits(b1, r, 3));
}

TEST(interp_quat, linear_blend_takes_the_shorter_way)
{
    // b is -a, the same rotation. A plain halfway blend would be the zero vector, which has no
    // direction to normalise; the expected identity needs one sign turned first.
    quat a = { 0, 0, 0, 1 }, b = { 0, 0, 0, -1 }, r;
    quat_interp(r, a, b, 0.5f);
    float want[] = { 0, 0, 0, 1 };
    expect_quat(r, want, 0);
    EXPECT_EQ(vec4_len(r), 1.0f);

    std::mt19937 rng(5);
    for (int n = 0; n < 50; n++) {
        quat p, q, sep, alias;
        random_unit_quat(rng, p);
        random_unit_quat(rng, q);
        quat_interp(sep, p, q, 0.3f);
        EXPECT_NEAR(vec4_len(sep), 1.0f, 1e-6f);
        vec4_dup(alias, p);
        quat_interp(alias, alias, q, 0.3f);
        EXPECT_TRUE(same_bits(alias, sep, 4));
        vec4_dup(alias, q);
        quat_interp(alias, p, alias, 0.3f);
        EXPECT_TRUE(same_bits(alias, sep, 4));
    }
}

TEST(interp_quat, slerp_examples)
{
    quat id = { 0, 0, 0, 1 }, x = { 1, 0, 0, 0 }, r;
    // x is a half turn about the x axis, so halfway is a quarter turn: sin 45 and cos 45 degrees,
    // both 0.7071068.
    quat_slerp(r, id, x, 0.5f);
    float half[] = { 0.7071068f, 0, 0, 0.7071068f };
    expect_quat(r, half, 1e-7f);

    std::mt19937 rng(9);
    for (int n = 0; n < 50; n++) {
        quat a, b, neg_a, neg_b;
        random_unit_quat(rng, a);
        random_unit_quat(rng, b);
        vec4_scale(neg_a, a, -1);
        vec4_scale(neg_b, b, -1);
        // Between a and itself, or its negative, there is no arc to travel, so even t = 1.7 must
        // give a back.
        for (float t : { 0.0f, 0.3f, 1.0f, 1.7f }) {
            quat_slerp(r, a, a, t);
            expect_quat(r, a, 1e-6f);
            quat_slerp(r, a, neg_a, t);
            expect_quat(r, a, 1e-6f);
        }
        quat_slerp(r, a, b, 0);
        expect_quat(r, a, 1e-6f);
        quat_slerp(r, a, b, 1);
        // At t = 1 the result ends on b or -b, whichever has a non-negative inner product with a.
        expect_quat(r, quat_inner_product(a, b) < 0 ? neg_b : b, 1e-6f);
    }
}

TEST(interp_quat, slerp_threshold)
{
    // The fallback needs d strictly above 0.9995 as a double; the float
    // nearest 0.9995 lies below it, so that pair takes the spherical path.
    // With a = identity and b = (s, 0, 0, d), the inner product is d.
    struct {
        float d;
        bool linear;
    } cases[] = {
        { 0.9995f, false },
        { nextafterf(0.9995f, 1.0f), true },
        { 0.99f, false },
        { 1.0f, true },
    };
    quat a = { 0, 0, 0, 1 };
    for (auto &c : cases) {
        SCOPED_TRACE(c.d);
        // Chosen so that b has unit length: s * s + d * d = 1. For d = 1 it is 0 and b equals a.
        float s = sqrtf(1.0f - c.d * c.d);
        quat b = { s, 0, 0, c.d }, r, lin;
        ASSERT_EQ(quat_inner_product(a, b), c.d);
        quat_slerp(r, a, b, 0.25f);
        quat_interp(lin, a, b, 0.25f);
        if (c.linear) {
            // Equal bits show that the fallback gives the same result as quat_interp. Below, only
            // d = 0.99 is required to differ from it; for 0.9995 the two blends lie too close to
            // demand that.
            EXPECT_TRUE(same_bits(r, lin, 4));
        } else if (c.d < 0.999f) {
            EXPECT_FALSE(same_bits(r, lin, 4));
        }

        // the spherical path is what the formula gives, computed as stated
        if (!c.linear) {
            // Each narrowing to float matters, because the comparison is by bits. For d = 0.99,
            // th0 is about 0.1415 and th 0.0354, which gives sb of about 0.2508 and sa of about
            // 0.7511.
            float th0 = (float)acos((double)c.d);
            float th = 0.25f * th0;
            float st = (float)sin((double)th), st0 = (float)sin((double)th0);
            float sa = (float)((double)(float)cos((double)th) - (double)(c.d * st / st0));
            float sb = st / st0;
            float want[] = { 0 * sa + s * sb, 0, 0, 1 * sa + c.d * sb };
            EXPECT_TRUE(same_bits(r, want, 4));
        }
    }
}

TEST(interp_quat, slerp_with_rounding_above_one)
{
    // d a little above 1 must not reach acos(): fallback, finite unit result
    quat a = { 0, 0, 0, 1.0000001f }, r;
    quat_slerp(r, a, a, 0.5f);
    for (int i = 0; i < 4; i++)
        EXPECT_FALSE(std::isnan(r[i]));
    EXPECT_NEAR(vec4_len(r), 1.0f, 1e-6f);
}

TEST(interp_quat, slerp_aliasing)
{
    std::mt19937 rng(13);
    for (int n = 0; n < 50; n++) {
        quat a, b, want, x;
        random_unit_quat(rng, a);
        random_unit_quat(rng, b);
        // As for quat_interp, the output may be either input, so both must be read in full before
        // the first component is stored.
        quat_slerp(want, a, b, 0.6f);
        vec4_dup(x, a);
        quat_slerp(x, x, b, 0.6f);
        EXPECT_TRUE(same_bits(x, want, 4));
        vec4_dup(x, b);
        quat_slerp(x, a, x, 0.6f);
        EXPECT_TRUE(same_bits(x, want, 4));
    }
}

TEST(interp_glm, slerp)
{
    std::mt19937 rng(2001);
    std::uniform_real_distribution<float> ut(0, 1);
    for (int n = 0; n < 400; n++) {
        quat a, b, r;
        random_unit_quat(rng, a);
        random_unit_quat(rng, b);
        // every tenth pair nearly equal, to exercise the linear fallback
        if (n % 10 == 0) {
            quat c;
            // Moves x, y and z by at most 0.01 each, about 0.0173 in total, which keeps the inner
            // product near 0.99985 or higher and so above the 0.9995 threshold.
            vec4_setup(c, 0.01f * ut(rng), 0.01f * ut(rng), 0.01f * ut(rng), 0);
            vec4_add(b, a, c);
            vec4_norm(b, b);
        }
        float t = ut(rng);
        quat_slerp(r, a, b, t);

        // GLM's constructor takes w first, while quat keeps it last, hence a[3] in front.
        glm::dquat ga(a[3], a[0], a[1], a[2]), gb(b[3], b[0], b[1], b[2]);
        glm::dquat g = glm::slerp(ga, gb, (double)t); // also the shorter arc
        float want[] = { (float)g.x, (float)g.y, (float)g.z, (float)g.w };
        SCOPED_TRACE(n);
        expect_quat(r, want, 2e-6f);
    }
}
