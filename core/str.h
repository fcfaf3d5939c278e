// core/str: string views, bounded text buffers filled by formatted appends.
//
// Depends on core/error.
#pragma once

#include "core/error.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>

typedef struct string_view {
    char    *buf;
    size_t  start;
    size_t  end;    // the terminator sits here after every append
    size_t  size;   // capacity of buf, terminator included
} string_view;

// Return the view's length.
static inline size_t sv_len(string_view *sv)
{
    return sv->end - sv->start;
}

// Append formatted text; CERR_TOO_LARGE when it does not fit whole.
static inline __attribute__((format(printf, 2, 3)))
cres_size_t sv_append(string_view *sv, const char *fmt, ...)
{
    if (sv->end >= sv->size - 1) {
        sv->end = sv->size - 1;
        return cres_error(size_t, CERR_TOO_LARGE);
    }

    size_t room = sv->size - sv->end;
    va_list ap;
    va_start(ap, fmt);
    int ret = vsnprintf(sv->buf + sv->end, room, fmt, ap);
    va_end(ap);

    if (ret < 0) {
        sv->buf[sv->end] = '\0';
        return cres_error(size_t, CERR_TOO_LARGE);
    }

    if ((size_t)ret < room) {
        sv->end += ret;
        return cres_ok(size_t, sv->end);
    }

    sv->end = sv->size - 1;
    return cres_error(size_t, CERR_TOO_LARGE);
}
