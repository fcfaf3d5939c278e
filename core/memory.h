// core/memory: the engine's allocator front.
//
// Every allocation names its caller's source file and takes an options record
// (element count, zero fill, abort on failure); element counts are checked for
// overflow. Blocks are the C library's heap blocks, so `free` releases them too.
// A per-thread frame counter is marked by the frame loop. A heap warm-up
// lets a worker take the page faults of large blocks a thread is about to
// make (a software GL driver fills each new render target as it makes it,
// and every first touch of a page faults).
//
// Depends on core/error.
#pragma once

#include "core/error.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// -- types ------------------------------------------------------------------

// Options of an allocation; all zero means one uninitialised block.
struct alloc_params {
    size_t nr;                  // 0: one block of the size; else an array, always zeroed
    uint64_t fatal_fail : 1;    // abort() when the allocation fails
    uint64_t zero       : 1;    // zero-fill a single block
    uint64_t reserved   : 62;   // must be 0, or the call fails
};

// Options of a reallocation.
struct realloc_params {
    uint64_t fatal_fail : 1;    // abort() when a non-empty reallocation fails
    uint64_t reserved   : 63;   // must be 0, or the call fails
    size_t old_size;            // informational
    const char *mod;            // owner tag standing in for the source file
};

// Options of a free; informational only.
struct free_params {
    size_t size;
    const char *mod;
};

// -- functions --------------------------------------------------------------

// Allocate a block or a zeroed array; NULL on failure.
void *_mem_alloc(const char *mod, size_t size, const alloc_params &opts);
// Resize a block to nr * size bytes; NULL on failure, the old block intact.
void *_mem_realloc_array(const char *mod, void *buf, size_t nr, size_t size,
                         const realloc_params &opts);
// Release a block; NULL is ignored.
void _mem_free(const char *mod, void *buf, const free_params &opts);
// Format into a new block of exactly the text's length plus its terminator.
cres_int _mem_vasprintf(const char *mod, char **ret, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
// Format into a new block; as _mem_vasprintf.
cres_int _mem_asprintf(const char *mod, char **ret, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Mark the start of a frame on this thread.
void mem_frame_begin(void);
// Mark the end of a frame on this thread.
void mem_frame_end(void);
// Return this thread's frame counter.
int mem_frame_count(void);

// Start faulting in about `size` bytes of this thread's heap on a worker:
// blocks of up to 32 MiB this thread allocates after mem_warm_ready reuse
// those pages instead of faulting them in one by one. NULL when there is
// nothing to do (another allocator than glibc's, a sanitizer's allocator,
// no memory or no thread): the calls below accept NULL.
struct mem_warm *mem_warm_start(size_t size);
// Wait for the worker and return the warmed pages to the heap's free space.
void mem_warm_ready(struct mem_warm *w);
// After the large blocks are made: the heap gives back to the system what
// they left unused, as it does normally, and the record is freed.
void mem_warm_done(struct mem_warm *w);

// Test seam: make the allocation that comes `after` allocations from now fail
// (0: the next one), on this thread only; a negative value switches it off.
void mem_fail_inject(long after);

// -- call forms -------------------------------------------------------------

#define mem_alloc(_size, ...) _mem_alloc(__FILE__, (_size), alloc_params{ __VA_ARGS__ })
#define mem_realloc_array(_buf, _nr, _size, ...) \
    _mem_realloc_array(__FILE__, (_buf), (_nr), (_size), realloc_params{ __VA_ARGS__ })
#define mem_free(_buf, ...) _mem_free(__FILE__, (void *)(_buf), free_params{ __VA_ARGS__ })
#define mem_vasprintf(_ret, _fmt, _ap) _mem_vasprintf(__FILE__, (_ret), (_fmt), (_ap))
#define mem_asprintf(_ret, _fmt, ...) _mem_asprintf(__FILE__, (_ret), (_fmt) __VA_OPT__(,) __VA_ARGS__)
// In a printf-style function: format its own arguments after its last named
// parameter `_fmt` into a new block at *_ret, as mem_vasprintf does.
#define mem_vasprintf_args(_ret, _fmt)                                      \
    __extension__({                                                         \
        va_list _mem_ap;                                                    \
        va_start(_mem_ap, _fmt);                                            \
        cres_int _mem_res = mem_vasprintf((_ret), (_fmt), _mem_ap);         \
        va_end(_mem_ap);                                                    \
        _mem_res;                                                           \
    })
