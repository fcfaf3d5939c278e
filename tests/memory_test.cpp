/*
 * Checks the allocation layer from the caller's side: zeroing, refusal of bad options and
 * overflowing sizes, string formatting, the frame counter and the heap warm-up. Running out of
 * memory is staged with mem_fail_inject, whose countdown is process-wide state, so a test that
 * arms it must see it fire or disarm it with -1 before other tests allocate. Expected aborts run
 * inside EXPECT_DEATH, in a child process, and leave the parent's state as it was.
 */
#include <gtest/gtest.h>

#include "core/memory.h"
#include "tests/test_asan.h"

#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <vector>

static bool all_zero(const void *p, size_t size)
{
    const unsigned char *b = (const unsigned char *)p;
    for (size_t i = 0; i < size; i++)
        if (b[i])
            return false;
    return true;
}

TEST(memory, alloc_zero_and_arrays)
{
    void *p = mem_alloc(16, .zero = 1);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(all_zero(p, 16));
    mem_free(p);

    // An array is zeroed without being asked.
    p = mem_alloc(4, .nr = 3);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(all_zero(p, 12));
    mem_free(p);

    // Nothing is promised about these contents, so they are written, not read; filling all 16
    // bytes lets a memory checker catch a short block.
    p = mem_alloc(16);
    ASSERT_NE(p, nullptr);
    memset(p, 0xa5, 16);
    mem_free(p);
}

TEST(memory, reserved_bits_fail_without_allocating)
{
    alloc_params opts{};
    opts.reserved = 1;  // bit 2 of the options word
    // Even with fatal_fail set the call has to return NULL: an abort here would take the whole
    // test program down.
    opts.fatal_fail = 1;
    EXPECT_EQ(_mem_alloc(__FILE__, 16, opts), nullptr);

    realloc_params ropts{};
    ropts.reserved = 1;
    ropts.fatal_fail = 1;
    EXPECT_EQ(_mem_realloc_array(__FILE__, nullptr, 1, 1, ropts), nullptr);
}

TEST(memory, overflowing_counts)
{
    // With a 64-bit size_t this is 2^63 times 2, which wraps to 0; an unchecked product would ask
    // for an empty block and succeed.
    EXPECT_EQ(mem_alloc(SIZE_MAX / 2 + 1, .nr = 2), nullptr);

    int *p = (int *)mem_alloc(sizeof(int), .nr = 4);
    ASSERT_NE(p, nullptr);
    p[3] = 42;
    EXPECT_EQ(mem_realloc_array(p, SIZE_MAX / 2 + 1, 2), nullptr);
    EXPECT_EQ(p[3], 42);  // the old block is intact
    mem_free(p);
}

TEST(memory, overflowing_counts_abort_when_fatal)
{
    EXPECT_DEATH(mem_alloc(SIZE_MAX / 2 + 1, .nr = 2, .fatal_fail = 1), "");
    EXPECT_DEATH(mem_realloc_array(nullptr, SIZE_MAX / 2 + 1, 2, .fatal_fail = 1), "");
}

TEST(memory, realloc_null_allocates)
{
    int *p = (int *)mem_realloc_array(nullptr, 10, 4);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 10; i++)
        p[i] = i;
    mem_free(p);
    mem_free(nullptr);
}

TEST(memory, injected_failure)
{
    // The argument counts the allocations that still succeed: a passes, b fails, and c works again
    // because the failure fires once.
    mem_fail_inject(1);
    void *a = mem_alloc(8);
    void *b = mem_alloc(8);
    void *c = mem_alloc(8);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    mem_free(a);
    mem_free(c);

    mem_fail_inject(0);
    EXPECT_DEATH(mem_alloc(8, .fatal_fail = 1), "");
    // The armed failure was used up in the child process only, so the parent has to disarm its own
    // copy.
    mem_fail_inject(-1);
}

TEST(memory, asprintf)
{
    char *s = nullptr;
    cres_int res = mem_asprintf(&s, "%s", "abc");
    ASSERT_FALSE(cerr_failed(res.err));
    EXPECT_EQ(res.val, 3);
    EXPECT_STREQ(s, "abc");
    mem_free(s);

    res = mem_asprintf(&s, "%s", "");
    ASSERT_FALSE(cerr_failed(res.err));
    EXPECT_EQ(res.val, 0);
    EXPECT_STREQ(s, "");
    mem_free(s);
}

TEST(memory, asprintf_out_of_memory)
{
    // A junk pointer instead of NULL proves that the failing call itself clears the output.
    char *s = (char *)0x1;
    mem_fail_inject(0);
    cres_int res = mem_asprintf(&s, "%d", 12345);
    EXPECT_EQ(res.err.err, CERR_NOMEM);
    EXPECT_EQ(s, nullptr);
}

TEST(memory, frame_counter)
{
    EXPECT_EQ(mem_frame_count(), 0);
    mem_frame_begin();
    mem_frame_begin();
    EXPECT_EQ(mem_frame_count(), 2);
    // One end takes the count from 2 straight to 0, not to 1.
    mem_frame_end();
    EXPECT_EQ(mem_frame_count(), 0);
}

// Page faults this thread has taken so far.
static long thread_faults(void)
{
    struct rusage ru = {};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_minflt;
}

// Blocks made after a warm-up find their pages mapped: writing 32 MiB
// faults far fewer than its 8192 pages. With no warm-up to do (a
// sanitizer's allocator) every call takes the NULL record.
TEST(memory, warmed_heap_serves_blocks_without_faults)
{
    struct mem_warm *w = mem_warm_start(48u << 20);
#if defined(VORN_TEST_ASAN)
    EXPECT_EQ(w, nullptr);
#else
    ASSERT_NE(w, nullptr);
#endif
    mem_warm_ready(w);

    long before = thread_faults();
    std::vector<void *> blocks;
    for (int i = 0; i < 4; i++) {
        void *b = malloc(8u << 20);
        ASSERT_NE(b, nullptr);
        memset(b, 0, 8u << 20);
        blocks.push_back(b);
    }
    long faults = thread_faults() - before;
    // The bound is a sixteenth of the 8192 pages; without a warm-up record there is nothing to
    // hold the heap to.
    if (w) {
        EXPECT_LT(faults, 512);
    }

    mem_warm_done(w);
    for (void *b : blocks)
        free(b);
    // The heap works on as before.
    void *p = mem_alloc(1u << 20, .zero = 1);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(all_zero(p, 1u << 20));
    mem_free(p);
}
