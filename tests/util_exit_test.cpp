/*
 * Checks handlers registered to run at exit and variables released when their scope ends. The
 * handlers add a letter and the status to one shared string, which then shows the order and number
 * of calls. Registrations are process-wide, so the process exit test empties them before adding
 * its own.
 */
#include <gtest/gtest.h>

#include "core/util.h"

#include <fcntl.h>
#include <string>
#include <unistd.h>

static std::string calls;

static void handler_p(int status) { calls += "P" + std::to_string(status); }
static void handler_q(int status) { calls += "Q" + std::to_string(status); }
static void handler_r(int status) { calls += "R" + std::to_string(status); }

TEST(exit_cleanup, runs_in_registration_order_once)
{
    calls.clear();
    exit_cleanup_run(0);
    EXPECT_EQ(calls, "");

    ASSERT_FALSE(cerr_failed(exit_cleanup(handler_p)));
    ASSERT_FALSE(cerr_failed(exit_cleanup(handler_q)));
    ASSERT_FALSE(cerr_failed(exit_cleanup(handler_r)));
    // A handler registered twice runs twice, so P3 stands at both ends; the second run adds
    // nothing because the first used up the registrations.
    ASSERT_FALSE(cerr_failed(exit_cleanup(handler_p)));
    exit_cleanup_run(3);
    EXPECT_EQ(calls, "P3Q3R3P3");
    exit_cleanup_run(3);
    EXPECT_EQ(calls, "P3Q3R3P3");
}

TEST(exit_cleanup, registration_out_of_memory)
{
    mem_fail_inject(0);
    EXPECT_EQ(exit_cleanup(handler_p).err, CERR_NOMEM);
}

static void say_bye(int status)
{
    fprintf(stderr, "bye %d\n", status);
}

TEST(exit_cleanup, runs_at_process_exit)
{
    // The block runs in a child process, so exit(0) ends only the child; stderr is matched because
    // the child's changes to calls would not reach the parent.
    EXPECT_EXIT(
        {
            exit_cleanup_run(0);
            exit_cleanup(say_bye);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "bye 0");
}

static int cleanup_fd_scope(int fd)
{
    // The release runs after the return value is copied, so the caller gets the number of a closed
    // descriptor.
    int f CU(cleanup__fd) = fd;
    return f;
}

TEST(scope_release, descriptors_and_streams)
{
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    cleanup_fd_scope(fd);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);

    // A negative descriptor is no descriptor: nothing is closed.
    int keep = open("/dev/null", O_RDONLY);
    ASSERT_GE(keep, 0);
    cleanup_fd_scope(-1);
    EXPECT_NE(fcntl(keep, F_GETFD), -1);
    close(keep);

    {
        FILE *fp CU(cleanup__FILEp) = nullptr;
        (void)fp;
    }
    {
        FILE *fp CU(cleanup__FILEp) = fopen("/dev/null", "r");
        ASSERT_NE(fp, nullptr);
    }
}

static int release_on_every_path(bool early)
{
    // Null from the start, because the early return releases buf before anything is allocated.
    char *buf CU(cleanup__charp) = nullptr;
    if (early)
        return 1;
    buf = (char *)mem_alloc(32);
    void *v CU(cleanup__voidp) = mem_alloc(8);
    uchar *u CU(cleanup__ucharp) = (uchar *)mem_alloc(8);
    (void)v;
    (void)u;
    return 2;
}

TEST(scope_release, memory)
{
    // LeakSanitizer reports at exit if any path leaks.
    EXPECT_EQ(release_on_every_path(true), 1);
    EXPECT_EQ(release_on_every_path(false), 2);
}
