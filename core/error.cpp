// core/error: the texts of error codes and of whole error values.
#include "core/error.h"
#include "core/util.h"

#include <cstdio>

// Turns error codes and whole error values into text. The table is indexed by the negated code, so
// its order must follow cerr_enum: CERR_TOO_LARGE, -11, finds entry 11. cerr_strbuf takes the
// code's text from cerr_str, adds the source position and only then formats the reason.
static constexpr const char *cerr_texts[] = {
    "no error",
    "memory allocation error",
    "invalid arguments",
    "not supported",
    "invalid texture size",
    "texture is not loaded",
    "incomplete framebuffer",
    "parse failed",
    "object is already loaded",
    "font is not loaded",
    "invalid shader",
    "too large",
    "invalid operation",
    "invalid format",
    "initialization failed",
    "shader is not loaded",
    "socket accept failed",
    "socket bind failed",
    "socket listen failed",
    "sound not loaded",
    "buffer overrun",
    "buffer incomplete",
    "invalid index",
    "not found",
    "LUT is not loaded",
    "scene is not loaded",
    "out of bounds",
    "end of file",
    "access denied",
    "not a directory",
    "too many open files",
    "name too long",
    "unknown error",
    "permission denied",
};

const char *cerr_str(cerr_enum err)
{
    // Codes are zero or negative; CERR_EXIT_NORMALLY deliberately has no text.
    long idx = -(long)err;
    if (idx < 0 || idx >= (long)(sizeof(cerr_texts) / sizeof(cerr_texts[0])))
        return "<unknown>";
    return cerr_texts[idx];
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
ssize_t cerr_strbuf(char *buf, size_t size, const cerr *err)
{
    const char *file = err->file ? str_basename(err->file) : "<none>";
    int n = snprintf(buf, size, "%s at %s:%d%s", cerr_str(err->err), file, err->line,
                     err->reason.fmt ? " reason: " : "");

    // A negative n becomes huge when cast, so a failed snprintf leaves here too, and size - n
    // below stays at least 1.
    if (!err->reason.fmt || (size_t)n >= size)
        return n;

    // Starts on the terminator of the first part. Arguments the format does not use are ignored.
    // With size 64, n = 50 and m = 30 the result is 80, though only 63 characters fit.
    int m = snprintf(buf + n, size - n, err->reason.fmt, err->reason.a0, err->reason.a1,
                     err->reason.a2);
    return m < 0 ? n : n + m;
}
#pragma GCC diagnostic pop
