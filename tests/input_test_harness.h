// Test harness for the input tests: a fresh message bus and a record of the
// input messages delivered on it.
#pragma once

#include <gtest/gtest.h>

#include "core/input.h"
#include "core/vorn.h"

#include <vector>

class input_recorder_test : public ::testing::Test {
protected:
    struct vorn_context ctx = {};
    std::vector<struct message> got;

    static int record(struct vorn_context *, struct message *m, void *data)
    {
        static_cast<input_recorder_test *>(data)->got.push_back(*m);
        return 0;
    }

    // Start recording the bus's input messages into got.
    void record_input()
    {
        ASSERT_FALSE(cerr_failed(subscribe(&ctx, MT_INPUT, record, this)));
    }

    void SetUp() override
    {
        ASSERT_FALSE(cerr_failed(messagebus_init(&ctx)));
        record_input();
    }
    void TearDown() override { messagebus_done(&ctx); }
};
