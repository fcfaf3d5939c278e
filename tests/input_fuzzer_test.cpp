#include <gtest/gtest.h>

#include "input_test_harness.h"

#include "core/input-fuzzer.h"
#include "core/input.h"
#include "core/vorn.h"

#include <cstddef>
#include <deque>
#include <vector>

// Scripted random sources: each draw takes the next value and is counted.
static std::deque<int> rands;
static std::deque<double> drands;
static int rand_draws, drand_draws;

static int script_rand(void)
{
    rand_draws++;
    if (rands.empty())
        return 0;
    int v = rands.front();
    rands.pop_front();
    return v;
}

static double script_drand(void)
{
    drand_draws++;
    if (drands.empty())
        return 0.5;
    double v = drands.front();
    drands.pop_front();
    return v;
}

class fuzzer_test : public input_recorder_test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(cerr_failed(messagebus_init(&ctx)));
        record_input();
        fuzzer_input_init(&ctx);
        rands.clear();
        drands.clear();
        rand_draws = drand_draws = 0;
        fuzzer_set_random(script_rand, script_drand);
    }
    void TearDown() override
    {
        fuzzer_set_random(NULL, NULL);
        messagebus_done(&ctx);
    }

    void command(bool input_fuzzer, bool others = false)
    {
        struct message m = {};
        m.type = MT_COMMAND;
        m.cmd.input_fuzzer = input_fuzzer;
        m.cmd.toggle_pause = others;
        m.cmd.status = others;
        m.cmd.toggle_noise = others;
        m.cmd.sound_ready = others;
        message_send(&ctx, &m);
    }

    void step() { fuzzer_input_step(&ctx); }
};

#define F(field) offsetof(struct message_input, field)

// Before being switched on, the generator is silent and draws nothing. The
// process-wide on switch cannot be undone, so this is the only test that
// sees it off.
TEST_F(fuzzer_test, off_until_asked)
{
    step();
    command(false, true);
    step();
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(rand_draws, 0);
    EXPECT_EQ(drand_draws, 0);

    command(true);
    rands = { 1 };      // odd: a pause of 0
    step();
    EXPECT_EQ(rand_draws, 1);
}

TEST_F(fuzzer_test, pauses)
{
    command(true);
    command(true);      // twice changes nothing

    // odd r: a pause of (r >> 1) & 15 steps, no message
    rands = { (3 << 1) | 1 };
    step();
    EXPECT_EQ(rand_draws, 1);
    for (int i = 0; i < 3; i++)
        step();
    EXPECT_EQ(rand_draws, 1);
    EXPECT_TRUE(got.empty());

    // the fourth step draws again; bits 1-4 clear: no pause at all
    rands = { (16 << 1) | 1 };
    step();
    EXPECT_EQ(rand_draws, 2);
    rands = { (15 << 1) | 1 };
    step();
    EXPECT_EQ(rand_draws, 3);
    for (int i = 0; i < 15; i++)
        step();
    EXPECT_EQ(rand_draws, 3);
    EXPECT_TRUE(got.empty());
}

TEST_F(fuzzer_test, one_message_from_the_pool)
{
    command(true);

    // keys: count 1 (two picks): 0 presses `left`, 47 releases field 3, `up`
    unsigned int keys = 1 | (0 << 4) | (47 << 10);
    // values: count 2 (three picks): 5 trigger_r, 6 x, 7 y
    int values = 2 | (5 << 4) | (6 << 7) | (7 << 10);
    rands = { (int)(keys << 1), values, 1234, 5678 };
    drands = { 0.0 };
    step();

    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].source, &fuzzer_source);
    struct message_input want = {};
    want.left = 1;
    want.up = 2;
    want.trigger_r = -1.0f;     // [-1, 1), for the triggers too
    want.x = 1234;
    want.y = 5678;
    EXPECT_EQ(memcmp(&got[0].input, &want, sizeof(want)), 0);
    EXPECT_EQ(rand_draws, 4);
    EXPECT_EQ(drand_draws, 1);
}

TEST_F(fuzzer_test, stick_values_and_overwrites)
{
    command(true);
    // one key pick from a fresh draw (pool empty after the count): 43
    // presses pad_rback; then six values, delta_lx twice: the later wins
    int values = 5 | (0 << 4) | (1 << 7) | (2 << 10) | (3 << 13) | (4 << 16) | (0 << 19);
    rands = { 0, 43, values };
    drands = { 0.75, 0.25, 0.5, 0.0, 0.999, 0.125 };
    step();
    ASSERT_EQ(got.size(), 1u);
    const struct message_input &mi = got[0].input;
    EXPECT_EQ(mi.pad_rback, 1);
    EXPECT_EQ(mi.delta_lx, -0.75f);
    EXPECT_EQ(mi.delta_ly, -0.5f);
    EXPECT_EQ(mi.delta_rx, 0.0f);
    EXPECT_EQ(mi.delta_ry, -1.0f);
    EXPECT_FLOAT_EQ(mi.trigger_l, 0.998f);
}

TEST_F(fuzzer_test, forbidden_fields_stay_zero)
{
    command(true);
    // eight key picks, each from its own draw
    const size_t picks[] = {
        F(exit), F(fullscreen), F(resize), F(volume_up), F(verbose),
        F(space_shift), F(space_alt), F(volume_down),
    };
    rands = { 7 << 1 };
    for (size_t p : picks)
        rands.push_back((int)p);
    rands.push_back(0);     // values: one pick of delta_lx
    step();

    ASSERT_EQ(got.size(), 1u);
    struct message_input want = {};
    want.volume_down = 1;
    want.delta_lx = 0.0f;   // drand 0.5 -> 0
    EXPECT_EQ(memcmp(&got[0].input, &want, sizeof(want)), 0);
}

TEST_F(fuzzer_test, real_random_messages)
{
    // with the real sources: key bytes hold only 1 or 2, the forbidden
    // fields stay clear, the values stay in range
    fuzzer_set_random(NULL, NULL);
    command(true);
    int sent = 0;
    for (int i = 0; i < 2000; i++) {
        got.clear();
        step();
        if (got.empty())
            continue;
        sent++;
        ASSERT_EQ(got.size(), 1u);
        const struct message_input &mi = got[0].input;
        auto *bytes = reinterpret_cast<const unsigned char *>(&mi);
        for (size_t b = 0; b < F(delta_lx); b++)
            ASSERT_LE(bytes[b], 2) << b;
        for (size_t off : { F(exit), F(fullscreen), F(resize), F(volume_up), F(verbose),
                            F(space_shift), F(space_alt) })
            ASSERT_EQ(bytes[off], 0) << off;
        for (float v : { mi.delta_lx, mi.delta_ly, mi.delta_rx, mi.delta_ry,
                         mi.trigger_l, mi.trigger_r }) {
            ASSERT_GE(v, -1.0f);
            ASSERT_LE(v, 1.0f);
        }
    }
    // some steps pause, most of the rest send
    EXPECT_GT(sent, 200);
    EXPECT_LT(sent, 2000);
}
