/*
 * Checks small value helpers: time differences, clamping, angle conversion and the trap for
 * unreachable code. The tests share no state, and the trap is tried in a child process because it
 * ends the program.
 */
#include <gtest/gtest.h>

#include "core/util.h"

#include <cmath>

TEST(timespec, diff)
{
    // The result is b minus a with nanoseconds kept non-negative by borrowing a second: 500 - 700
    // = -200 ns becomes -1 s plus 999999800 ns.
    struct { timespec a, b, expect; } cases[] = {
        { { 1, 200000000 }, { 3, 100000000 }, { 1, 900000000 } },
        { { 5, 5 }, { 5, 5 }, { 0, 0 } },
        { { 1, 700 }, { 1, 500 }, { -1, 999999800 } },
        { { 2, 0 }, { 1, 0 }, { -1, 0 } },
    };
    for (auto &c : cases) {
        timespec r;
        timespec_diff(&c.a, &c.b, &r);
        EXPECT_EQ(r.tv_sec, c.expect.tv_sec);
        EXPECT_EQ(r.tv_nsec, c.expect.tv_nsec);
    }
}

TEST(timespec, nonzero)
{
    timespec zero{ 0, 0 }, ns{ 0, 1 }, neg{ -1, 0 };
    EXPECT_FALSE(timespec_nonzero(&zero));
    EXPECT_TRUE(timespec_nonzero(&ns));
    EXPECT_TRUE(timespec_nonzero(&neg));
}

TEST(scalar, clamp)
{
    EXPECT_EQ(clamp(5, 0, 3), 3);
    EXPECT_EQ(clamp(-2, 0, 3), 0);
    EXPECT_EQ(clamp(3, 0, 3), 3);
    // With the limits reversed the upper one is tested first: 7 exceeds 5 and gives 5, while 3
    // does not and is raised to 10.
    EXPECT_EQ(clamp(7, 10, 5), 5);
    EXPECT_EQ(clamp(3, 10, 5), 10);
    EXPECT_EQ(clampf(1.5f, 0.0f, 1.0f), 1.0f);
    // NaN compares false with both limits, so it passes through unchanged.
    EXPECT_TRUE(std::isnan(clampf(NAN, 0.0f, 1.0f)));
}

TEST(scalar, angles)
{
    EXPECT_EQ(to_radians(180.0f), (float)M_PI);
    EXPECT_EQ(to_degrees((float)M_PI), 180.0f);
    EXPECT_EQ(to_radians(90.0f), (float)(M_PI / 2));
}

static int pick(int v)
{
    switch (v) {
    case 0: return 10;
    default: vorn_unreachable();
    }
}

TEST(scalar, unreachable_traps)
{
    EXPECT_EQ(pick(0), 10);
    EXPECT_DEATH(pick(1), "unreachable code reached at .*util_scalar_test.cpp");
}
