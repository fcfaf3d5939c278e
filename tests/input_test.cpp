/*
 * Checks that message_input_send puts the whole input record on the bus with its source, and that
 * it returns 1 whether or not anyone subscribes. The bus tests run on the harness fixture, whose
 * recorder copies delivered messages into got. A separate test pins the names, descriptions and
 * type numbers of two sources.
 */
#include <gtest/gtest.h>

#include "input_test_harness.h"

#include "core/input.h"
#include "core/vorn.h"

#include <cstring>
#include <vector>

// Records every input message delivered on a fresh bus.
using input_send_test = input_recorder_test;

TEST_F(input_send_test, delivers_whole_record_with_source)
{
    struct message_input mi = {};
    mi.left      = 1;
    mi.pad_rback = 2;
    mi.trigger_r = 0.75f;
    mi.attitude[3] = 1.0f;
    mi.x = 4000000000u;
    mi.y = 7;

    EXPECT_EQ(message_input_send(&ctx, &mi, &keyboard_source), 1);
    // the record is the sender's to reuse at once
    memset(&mi, 0xff, sizeof(mi));

    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, MT_INPUT);
    EXPECT_EQ(got[0].source, &keyboard_source);
    struct message_input want = {};
    want.left      = 1;
    want.pad_rback = 2;
    want.trigger_r = 0.75f;
    want.attitude[3] = 1.0f;
    want.x = 4000000000u;
    want.y = 7;
    // Comparing the raw bytes also covers the fields left at zero, so a stray write elsewhere in
    // the record fails too.
    EXPECT_EQ(memcmp(&got[0].input, &want, sizeof(want)), 0);
}

TEST_F(input_send_test, no_source_and_no_subscriber)
{
    struct message_input mi = {};
    mi.resize = 1;
    EXPECT_EQ(message_input_send(&ctx, &mi, NULL), 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].source, nullptr);
    EXPECT_EQ(got[0].input.resize, 1);

    // with nobody listening the send still succeeds
    messagebus_done(&ctx);
    // The new bus lacks the fixture's recorder, so got stays at one message; it also gives
    // TearDown a bus to close.
    ASSERT_FALSE(cerr_failed(messagebus_init(&ctx)));
    EXPECT_EQ(message_input_send(&ctx, &mi, NULL), 1);
    EXPECT_EQ(got.size(), 1u);
}

TEST(input_sources, names_and_types)
{
    struct { const struct message_source *src; const char *name, *desc; int type; } cases[] = {
        { &keyboard_source, "keyboard", "keyboard and mouse", 0 },
        { &fuzzer_source, "fuzzer", "random input generator", 3 },
    };
    for (auto &c : cases) {
        EXPECT_STREQ(c.src->name, c.name);
        EXPECT_STREQ(c.src->desc, c.desc);
        EXPECT_EQ((int)c.src->type, c.type);
    }
}
