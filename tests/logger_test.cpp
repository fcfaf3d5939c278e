/*
 * Drives the logger from its first message to its aborting paths and checks what reaches stdout,
 * stderr, the ring and the message bus. The fixture cases own a context with a live bus, because
 * log_init subscribes a handler there that moves log_floor on a toggle_noise command; the plain
 * cases pass a null context or let the first call start the logger. Output is captured around the
 * calls under test, so whether log_init stands inside or outside the capture decides if start-up
 * text is part of the comparison. log_floor, log_rb and abort_on_error are shared by the whole
 * process.
 */
#include <gtest/gtest.h>

#include "core/logger.h"
#include "core/vorn.h"

#include <string>
#include <thread>
#include <vector>

// Every test runs in a process of its own, so each starts with the logger
// not yet started.

static int command_subscribers(struct vorn_context *ctx)
{
    int n = 0;
    // The list is circular and its head marks the end, so a bus without subscribers yields 0.
    for (struct list *l = ctx->mb.subscribers[MT_COMMAND].next;
         l != &ctx->mb.subscribers[MT_COMMAND]; l = l->next)
        n++;
    return n;
}

// The first call raises the logger to LOG_VERBOSE and the second takes it down to LOG_DEBUG,
// whatever floor it started with.
static void toggle_noise(struct vorn_context *ctx)
{
    struct message m = {};
    m.type = MT_COMMAND;
    m.cmd.toggle_noise = 1;
    message_send(ctx, &m);
}

class logger_test : public ::testing::Test {
protected:
    // Zeroed, with nothing but its bus set up; no engine is started.
    struct vorn_context ctx = {};
    void SetUp() override { messagebus_init(&ctx); }
    void TearDown() override { messagebus_done(&ctx); }
};

TEST_F(logger_test, verbose_toggle)
{
    log_init(&ctx, LOG_STDIO);
    EXPECT_EQ(log_floor, LOG_DEBUG);

    testing::internal::CaptureStderr();
    log_verbose("hidden\n");
    toggle_noise(&ctx);
    EXPECT_EQ(log_floor, LOG_VERBOSE);
    log_verbose("shown\n");
    toggle_noise(&ctx);
    log_verbose("hidden again\n");
    std::string err = testing::internal::GetCapturedStderr();

    // This search covers "hidden again" as well, so it proves silence both before the first toggle
    // and after the second.
    EXPECT_EQ(err.find("hidden"), std::string::npos) << err;
    EXPECT_NE(err.find("@TestBody] shown\n"), std::string::npos) << err;
    EXPECT_EQ(log_floor, LOG_DEBUG);
}

TEST_F(logger_test, quiet_start)
{
    testing::internal::CaptureStderr();
    log_init(&ctx, LOG_STDIO | LOG_QUIET);
    log_debug("dropped\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_EQ(log_floor, LOG_NORMAL);

    toggle_noise(&ctx);
    EXPECT_EQ(log_floor, LOG_VERBOSE);
    // Toggling back lands on LOG_DEBUG, not on the LOG_NORMAL of the quiet start.
    toggle_noise(&ctx);
    EXPECT_EQ(log_floor, LOG_DEBUG);
}

TEST_F(logger_test, streams_and_prefix)
{
    log_init(&ctx, LOG_STDIO | LOG_QUIET);

    testing::internal::CaptureStdout();
    log_msg("plain %d", 42);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "plain 42");

    testing::internal::CaptureStderr();
    logg(LOG_WARNING, "/some/dir/x", 12, "load", "careful\n");
    logg(LOG_ERROR, "noslash.cpp", 3, "fn", "bad\n");
    // A negative level is dropped, even with a null file and function. The comparison below is
    // exact, so any trace of it would show.
    logg(-3, nullptr, 0, nullptr, "never\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[x:12 @load] careful\n[noslash.cpp:3 @fn] bad\n");
}

TEST_F(logger_test, first_message_starts_logging)
{
    testing::internal::CaptureStderr();
    log_err("first\n");
    std::string err = testing::internal::GetCapturedStderr();
    size_t init = err.find(std::string("logger initialized, build ") + build_date);
    size_t first = err.find("first");
    ASSERT_NE(init, std::string::npos) << err;
    EXPECT_LT(init, first);
    EXPECT_NE(log_rb, nullptr);     // both sinks attached

    // The engine's later start only subscribes the handler, once.
    testing::internal::CaptureStderr();
    log_init(&ctx, LOG_STDIO | LOG_QUIET);
    log_init(&ctx, LOG_STDIO | LOG_QUIET);
    // The expected prefix below is computed as __LINE__ - 4, so the number of lines between this
    // call and that comparison has to stay as it is.
    log_err("once\n");
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(command_subscribers(&ctx), 1);
    EXPECT_EQ(log_floor, LOG_DEBUG);    // the quiet flag came too late
    EXPECT_EQ(err, std::string("[logger_test.cpp:") + std::to_string(__LINE__ - 4) +
                       " @TestBody] once\n");
}

TEST_F(logger_test, restart_on_a_new_bus_subscribes_again)
{
    log_init(&ctx, LOG_STDIO);
    EXPECT_EQ(command_subscribers(&ctx), 1);
    // The new bus lives in the same context, so a logger that only remembered the context's
    // address would take itself for subscribed and miss the toggle below.
    messagebus_done(&ctx);
    messagebus_init(&ctx);
    log_init(&ctx, LOG_STDIO);
    EXPECT_EQ(command_subscribers(&ctx), 1);
    toggle_noise(&ctx);
    EXPECT_EQ(log_floor, LOG_VERBOSE);
}

TEST(logger, failed_exit_handler_does_not_link_a_sink_twice)
{
    // The ring's slots are the first allocation, its exit handler the second.
    mem_fail_inject(1);
    testing::internal::CaptureStderr();
    log_init(nullptr, LOG_STDIO | LOG_RB);
    log_err("after\n");
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_NE(err.find("] couldn't install rb_cleanup()\n"), std::string::npos) << err;
    EXPECT_NE(err.find("memory allocation error"), std::string::npos) << err;
    size_t after = err.find("after\n");
    ASSERT_NE(after, std::string::npos) << err;
    // A sink linked twice would print the message twice, so a second match is the failure looked
    // for here.
    EXPECT_EQ(err.find("after\n", after + 1), std::string::npos) << err;
    EXPECT_NE(log_rb, nullptr);
}

TEST(logger, ring_allocation_failure_leaves_stdio)
{
    // 0 makes the very first allocation fail, which is the one for the ring's slots.
    mem_fail_inject(0);
    testing::internal::CaptureStderr();
    log_init(nullptr, LOG_STDIO | LOG_RB);
    log_err("still here\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log_rb, nullptr);
    EXPECT_NE(err.find("still here"), std::string::npos);
}

TEST(logger, error_forms)
{
    log_init(nullptr, LOG_STDIO);

    testing::internal::CaptureStderr();
    log_cerr(cerr_ok(), "nothing\n");
    log_cerr(cerr_error(CERR_EXIT_NORMALLY), "nothing\n");
    // Kept in a variable because the expected text below needs the line stored in it.
    cerr e = cerr_error(CERR_NOT_FOUND);
    log_cerr(e, "lookup %s\n", "x");
    log_debug_on(1 + 1 == 2, "sum %d\n", 2);
    log_debug_on(false, "never\n");
    log_err_abort("%s\n", "no abort");
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(err.find("nothing"), std::string::npos);
    EXPECT_NE(err.find("[not found at logger_test.cpp:" + std::to_string(e.line) + "] lookup x\n"),
              std::string::npos) << err;
    EXPECT_NE(err.find("condition '1 + 1 == 2': sum 2\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("never"), std::string::npos);
    EXPECT_NE(err.find("error: no abort\n"), std::string::npos);
}

TEST(logger, aborting_forms)
{
    log_init(nullptr, LOG_STDIO);
    EXPECT_DEATH(log_fatal_on(2 > 1), "condition '2 > 1': ");
    // The death itself happens in a child process, which sees the value set here. The parent lives
    // on, so it has to reset the flag before the last call, which must return.
    abort_on_error = 1;
    EXPECT_DEATH(log_err_abort("boom\n"), "error: boom");
    EXPECT_DEATH(__asan_error_report(), "");
    abort_on_error = 0;
    __asan_error_report();
}

TEST(logger, hexdump_rows)
{
    log_init(nullptr, LOG_STDIO);

    unsigned char bytes[20];
    for (int i = 0; i < 20; i++)
        bytes[i] = (unsigned char)('a' + i);
    testing::internal::CaptureStderr();
    hexdump(bytes, sizeof(bytes));
    unsigned char three[] = { 0x41, 0x20, 0x7a };
    hexdump(three, sizeof(three));
    hexdump(three, 0);
    std::string err = testing::internal::GetCapturedStderr();

    std::string row1 = "XD: 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70  abcdefghijklmnop\n";
    // Each missing byte is padded with 3 spaces, plus 2 before the text column: 12 * 3 + 2 = 38
    // here and 13 * 3 + 2 = 41 for three bytes. The space 0x20 is shown as a dot.
    std::string row2 = "XD: 71 72 73 74" + std::string(38, ' ') + "qrst\n";
    std::string row3 = "XD: 41 20 7a" + std::string(41, ' ') + "A.z\n";
    EXPECT_NE(err.find(row1), std::string::npos) << err;
    EXPECT_NE(err.find(row2), std::string::npos) << err;
    EXPECT_NE(err.find(row3), std::string::npos) << err;
    size_t rows = 0;
    for (size_t p = err.find("XD: "); p != std::string::npos; p = err.find("XD: ", p + 1))
        rows++;
    // 20 bytes make two rows, 3 bytes one, and a length of 0 none.
    EXPECT_EQ(rows, 3u);
}

TEST(logger, instrumentation_hooks_start_but_print_nothing)
{
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    __cyg_profile_func_enter((void *)1, (void *)2);
    __cyg_profile_func_exit((void *)1, (void *)2);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.find("<-"), std::string::npos);
    EXPECT_NE(err.find("logger initialized"), std::string::npos);
}

TEST(logger, concurrent_logging)
{
    log_init(nullptr, LOG_RB);
    // Three threads write 3 * 2000 = 6000 messages, enough to go round the ring several times, so
    // each slot has to end up holding a text.
    auto work = [](int id) {
        for (int i = 0; i < 2000; i++)
            log_warn("thread %d message %d\n", id, i);
    };
    std::thread a(work, 1), b(work, 2);
    work(3);
    a.join();
    b.join();

    int filled = 0;
    for (int i = 0; i < log_rb_sz; i++)
        filled += !!log_rb[i].msg;
    EXPECT_EQ(filled, log_rb_sz);
}

TEST(logger, build_date_format)
{
    // YYYYMMDD_HHMMSS
    std::string d = build_date;
    ASSERT_EQ(d.size(), 15u);
    // Eight digits, the underscore at index 8 and six more digits make 15. The cast is needed
    // because isdigit is undefined for negative char values.
    for (size_t i = 0; i < d.size(); i++) {
        if (i == 8)
            EXPECT_EQ(d[i], '_');
        else
            EXPECT_TRUE(isdigit((unsigned char)d[i])) << d;
    }
}
