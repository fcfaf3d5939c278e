// core/memory: allocation with option records, overflow checks and a
// per-thread frame counter.
#include "core/memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

static thread_local int frame_count;
static thread_local long fail_countdown = -1;

// The test seam: true when this allocation is to fail.
static bool injected_failure(void)
{
    if (fail_countdown < 0)
        return false;
    return fail_countdown-- == 0;
}

void mem_fail_inject(long after)
{
    fail_countdown = after < 0 ? -1 : after;
}

void *_mem_alloc(const char *mod, size_t size, const alloc_params &opts)
{
    (void)mod;
    if (opts.reserved)
        return NULL;

    void *ret = NULL;
    size_t total;
    if (!__builtin_mul_overflow(opts.nr ? opts.nr : 1, size, &total) && !injected_failure())
        ret = opts.nr ? calloc(opts.nr, size) : malloc(size);

    if (!ret) {
        if (opts.fatal_fail)
            abort();
        return NULL;
    }

    if (!opts.nr && opts.zero)
        memset(ret, 0, size);

    return ret;
}

void *_mem_realloc_array(const char *mod, void *buf, size_t nr, size_t size,
                         const realloc_params &opts)
{
    (void)mod;
    if (opts.reserved)
        return NULL;

    size_t total;
    if (__builtin_mul_overflow(nr, size, &total)) {
        if (opts.fatal_fail)
            abort();
        return NULL;
    }

    void *ret = injected_failure() ? NULL : realloc(buf, total);
    if (!ret && total && opts.fatal_fail)
        abort();

    return ret;
}

void _mem_free(const char *mod, void *buf, const free_params &opts)
{
    (void)mod;
    (void)opts;
    free(buf);
}

cres_int _mem_vasprintf(const char *mod, char **ret, const char *fmt, va_list ap)
{
    va_list aq;
    va_copy(aq, ap);
    int len = vsnprintf(NULL, 0, fmt, aq);
    va_end(aq);

    if (len < 0)
        return cres_error(int, CERR_INVALID_ARGUMENTS);

    *ret = (char *)_mem_alloc(mod, (size_t)len + 1, alloc_params{});
    if (!*ret)
        return cres_error(int, CERR_NOMEM);

    int n = vsnprintf(*ret, (size_t)len + 1, fmt, ap);
    if (n < 0) {
        // Leave no half-made text behind.
        free(*ret);
        *ret = NULL;
        return cres_error(int, CERR_INVALID_ARGUMENTS);
    }

    return cres_ok(int, len);
}

cres_int _mem_asprintf(const char *mod, char **ret, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    cres_int res = _mem_vasprintf(mod, ret, fmt, ap);
    va_end(ap);
    return res;
}

void mem_frame_begin(void)
{
    frame_count++;
}

void mem_frame_end(void)
{
    frame_count = 0;
}

int mem_frame_count(void)
{
    return frame_count;
}

// -- heap warm-up ------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
#define MEM_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define MEM_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__GLIBC__) && !defined(MEM_OWN_ALLOCATOR)
#define MEM_WARM 1
#endif

// glibc serves a block below its mmap threshold from the heap and keeps
// freed space at the heap's top while it is under the trim threshold: the
// warm blocks are made below the one, freed under the other, and the
// driver's targets are carved from them. Both thresholds are set for good
// (a fixed mmap threshold stops glibc's own adjusting, which ends at this
// same 32 MiB once a block that large has been freed, the trim threshold
// at twice that).
//
// Kept for what it measurably saves under a software rasteriser: game_bench
// at 1280 x 720 on llvmpipe (8 cores), run alternately with a build without
// the warm-up and these thresholds, reached its first frame in 0.92-0.99 s
// against 1.09-1.24 s on a quiet machine (1.7 s against 3.9 s on a loaded
// one), at the same frame rates and 5 MiB more peak memory.
#define WARM_BLOCK      (16u << 20)
#define WARM_BLOCKS_MAX 16
#define WARM_MMAP_MIN   (32u << 20)
#define WARM_TRIM_KEEP  (512u << 20)
#define WARM_TRIM_AFTER (64u << 20)

struct mem_warm {
    void        *blocks[WARM_BLOCKS_MAX];
    int         nr_blocks;
    std::thread worker;
};

#if defined(MEM_WARM)
static void warm_touch(struct mem_warm *w)
{
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0)
        page = 4096;
    for (int i = 0; i < w->nr_blocks; i++)
        for (size_t off = 0; off < WARM_BLOCK; off += (size_t)page)
            ((volatile char *)w->blocks[i])[off] = 0;
}
#endif

struct mem_warm *mem_warm_start(size_t size)
{
#if defined(MEM_WARM)
    int nr = (int)((size + WARM_BLOCK - 1) / WARM_BLOCK);
    if (nr <= 0)
        return NULL;
    if (nr > WARM_BLOCKS_MAX)
        nr = WARM_BLOCKS_MAX;

    auto *w = new (std::nothrow) mem_warm();
    if (!w)
        return NULL;
    if (!mallopt(M_MMAP_THRESHOLD, (int)WARM_MMAP_MIN) ||
        !mallopt(M_TRIM_THRESHOLD, (int)WARM_TRIM_KEEP)) {
        delete w;
        return NULL;
    }
    for (; w->nr_blocks < nr; w->nr_blocks++) {
        w->blocks[w->nr_blocks] = malloc(WARM_BLOCK);
        if (!w->blocks[w->nr_blocks])
            break;
    }
    try {
        w->worker = std::thread(warm_touch, w);
    } catch (...) {
        // No thread: no warm-up, and the blocks go back untouched.
        for (int i = 0; i < w->nr_blocks; i++)
            free(w->blocks[i]);
        w->nr_blocks = 0;
    }
    return w;
#else
    (void)size;
    return NULL;
#endif
}

void mem_warm_ready(struct mem_warm *w)
{
    if (!w)
        return;
    if (w->worker.joinable())
        w->worker.join();
    // Last first: each joins the free space above it.
    for (int i = w->nr_blocks - 1; i >= 0; i--)
        free(w->blocks[i]);
    w->nr_blocks = 0;
}

void mem_warm_done(struct mem_warm *w)
{
    if (!w)
        return;
    mem_warm_ready(w);
#if defined(MEM_WARM)
    // Twice the mmap threshold, where glibc's own adjusting would leave it:
    // a heap trimmed at every free would fault the frame's large transient
    // blocks in again every frame.
    mallopt(M_TRIM_THRESHOLD, (int)WARM_TRIM_AFTER);
    malloc_trim(0);
#endif
    delete w;
}
