// core/memory: allocation with option records, overflow checks and a
// per-thread frame counter.
#include "core/memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
