#include <gtest/gtest.h>

#include "core/logger.h"
#include "core/util.h"

#include <string>
#include <vector>

// Every test runs in a process of its own with only the ring attached.

struct consumer {
    std::vector<std::string> got;
    std::vector<int> lines;
};

static void collect(struct log_entry *e, void *data)
{
    auto *c = (consumer *)data;
    c->got.push_back(e->msg);
    c->lines.push_back(e->line);
}

static void logn(int from, int to, int level = LOG_WARNING)
{
    for (int i = from; i < to; i++)
        logg(level, __FILE__, i, __func__, "m%d", i);
}

static std::vector<std::string> range(int from, int to)
{
    std::vector<std::string> v;
    for (int i = from; i < to; i++)
        v.push_back("m" + std::to_string(i));
    return v;
}

class rb_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_init(nullptr, LOG_RB | LOG_QUIET);
        // Start every test from an empty ring at slot 0.
        for (int i = 0; i < log_rb_sz; i++) {
            mem_free(log_rb[i].msg);
            log_rb[i] = {};
        }
        log_rb_wp = 0;
    }
};

TEST_F(rb_test, fills_and_wraps)
{
    ASSERT_EQ(log_rb_sz, 512);
    for (int i = 0; i < log_rb_sz; i++)
        EXPECT_EQ(log_rb[i].msg, nullptr);

    logn(0, 513);
    EXPECT_EQ(log_rb_wp, 1);
    EXPECT_STREQ(log_rb[0].msg, "m512");
    EXPECT_STREQ(log_rb[1].msg, "m1");
    EXPECT_EQ(log_rb[0].line, 512);
    EXPECT_EQ(log_rb[0].level, LOG_WARNING);
    EXPECT_STREQ(str_basename(log_rb[0].file), "logger_rb_test.cpp");
    EXPECT_STREQ(log_rb[0].func, "logn");
    EXPECT_NE(log_rb[0].ts.tv_sec, 0);
}

TEST_F(rb_test, keeps_its_own_copy_of_file_and_function)
{
    char file[] = "/tmp/generated.cpp";
    char func[] = "generated";
    logg(LOG_WARNING, file, 1, func, "x");
    memset(file, 0, sizeof(file));
    memset(func, 0, sizeof(func));
    EXPECT_STREQ(log_rb[0].file, "/tmp/generated.cpp");
    EXPECT_STREQ(log_rb[0].func, "generated");
}

TEST_F(rb_test, threshold_one_delivers_on_the_next_message)
{
    consumer c;
    ASSERT_FALSE(cerr_failed(rb_sink_add(collect, &c, LOG_DEBUG, 1)));
    logn(0, 1);
    EXPECT_TRUE(c.got.empty());
    logn(1, 2);
    EXPECT_EQ(c.got, range(0, 1));
    logn(2, 3);
    EXPECT_EQ(c.got, range(0, 2));
    rb_sink_del(&c);
}

TEST_F(rb_test, min_level_filters)
{
    consumer c;
    rb_sink_add(collect, &c, LOG_ERROR, 1);
    logn(0, 3, LOG_WARNING);
    logn(3, 5, LOG_ERROR);
    logn(5, 6, LOG_WARNING);
    EXPECT_EQ(c.got, range(3, 5));
    rb_sink_del(&c);
}

TEST_F(rb_test, batches_and_release)
{
    consumer a, b;
    rb_sink_add(collect, &a, LOG_DEBUG, 4);
    rb_sink_add(collect, &b, LOG_DEBUG, 2);
    logn(0, 1);     // both start
    logn(1, 3);     // b flushed at space 2: gets m0, m1
    EXPECT_TRUE(a.got.empty());
    EXPECT_EQ(b.got, range(0, 2));
    // a has not passed m0 yet: nothing released.
    EXPECT_STREQ(log_rb[0].msg, "m0");

    logn(3, 5);     // m3: a flushed (space 4) gets m0..m2, b gets m2; m4: b gets m3
    EXPECT_EQ(a.got, range(0, 3));
    EXPECT_EQ(b.got, range(0, 4));
    // Both passed slots 0 and 1; the last slot a consumer read is kept.
    EXPECT_EQ(log_rb[0].msg, nullptr);
    EXPECT_EQ(log_rb[1].msg, nullptr);
    EXPECT_STREQ(log_rb[2].msg, "m2");
    EXPECT_STREQ(log_rb[3].msg, "m3");
    EXPECT_STREQ(log_rb[4].msg, "m4");
    rb_sink_del(&a);
    rb_sink_del(&b);
}

TEST_F(rb_test, a_consumer_about_to_be_lapped_is_flushed)
{
    consumer c;
    rb_sink_add(collect, &c, LOG_DEBUG, 100000);
    logn(0, 511);
    EXPECT_TRUE(c.got.empty());
    logn(511, 512);     // the next write would lap the consumer: flush first
    EXPECT_EQ(c.got, range(0, 511));
    // The texts the consumer passed are released; m511 waits for the threshold.
    EXPECT_EQ(log_rb[0].msg, nullptr);
    logn(512, 513);
    EXPECT_EQ(c.got.size(), 511u);
    EXPECT_STREQ(log_rb[0].msg, "m512");
    EXPECT_STREQ(log_rb[511].msg, "m511");
    rb_sink_del(&c);
}

TEST_F(rb_test, no_consumer_loses_entries_across_the_wrap)
{
    // Consumers flushed at different times sit on both sides of the
    // wrap-around; each must still get every entry, in order.
    consumer a, b, c;
    rb_sink_add(collect, &a, LOG_DEBUG, 1);
    rb_sink_add(collect, &b, LOG_DEBUG, 97);
    rb_sink_add(collect, &c, LOG_DEBUG, 300);
    logn(0, 3000);
    rb_sink_del(&a);
    rb_sink_del(&b);
    rb_sink_del(&c);

    for (consumer *x : { &a, &b, &c }) {
        ASSERT_FALSE(x->got.empty());
        EXPECT_EQ(x->got, range(0, (int)x->got.size()));
    }
    EXPECT_EQ(a.got.size(), 2999u);
}

TEST_F(rb_test, full_ring_flushes_every_consumer)
{
    logn(0, 600);
    consumer c;
    rb_sink_add(collect, &c, LOG_DEBUG, 1000000);
    logn(600, 601);
    EXPECT_TRUE(c.got.empty());
    logn(601, 602);     // the slot to be written holds an old text: flush first
    EXPECT_EQ(c.got, std::vector<std::string>{ "m600" });
    rb_sink_del(&c);
}

TEST_F(rb_test, filtered_consumer_is_never_lapped)
{
    // A consumer that skips most entries still gets every one it wants,
    // however far the ring wraps between its wanted entries.
    consumer c;
    rb_sink_add(collect, &c, LOG_ERROR, 1000000);
    std::vector<std::string> want;
    for (int i = 0; i < 5000; i++) {
        int level = i % 700 == 0 ? LOG_ERROR : LOG_WARNING;
        logg(level, __FILE__, i, __func__, "m%d", i);
        if (level == LOG_ERROR)
            want.push_back("m" + std::to_string(i));
    }
    logn(5000, 5000 + 512);
    EXPECT_EQ(c.got, want);
    rb_sink_del(&c);
}

TEST_F(rb_test, sink_del)
{
    consumer c;
    rb_sink_del(&c);    // unknown: nothing happens
    rb_sink_add(collect, &c, LOG_DEBUG, 1);
    rb_sink_add(collect, &c, LOG_DEBUG, 1);
    rb_sink_del(&c);
    logn(0, 2);
    EXPECT_EQ(c.got, range(0, 1));  // one consumer left
    rb_sink_del(&c);
    logn(2, 4);
    EXPECT_EQ(c.got, range(0, 1));
}

TEST_F(rb_test, sink_add_out_of_memory)
{
    consumer c;
    mem_fail_inject(0);
    EXPECT_EQ(rb_sink_add(collect, &c, LOG_DEBUG, 1).err, CERR_NOMEM);
}

TEST_F(rb_test, exit_flush)
{
    consumer due, waiting;
    rb_sink_add(collect, &due, LOG_DEBUG, 1);
    rb_sink_add(collect, &waiting, LOG_DEBUG, 50);
    logn(0, 1);
    logn(1, 4);
    exit_cleanup_run(0);
    EXPECT_EQ(due.got, range(0, 4));
    EXPECT_TRUE(waiting.got.empty());
    rb_sink_del(&due);
    rb_sink_del(&waiting);
}
