// core/error: error values and result records.
//
// Every fallible operation returns a `cerr` by value; operations that also
// produce a value return a `cres` pairing the error with it. An error value
// carries its code, the source position where it was made and an optional
// printf-style reason, formatted only when the value is turned into text.
//
// Depends on core/util.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <type_traits>

// -- types ------------------------------------------------------------------

typedef enum cerr_enum : int {
    CERR_OK                     = 0,
    CERR_NOMEM                  = -1,
    CERR_INVALID_ARGUMENTS      = -2,
    CERR_NOT_SUPPORTED          = -3,
    CERR_INVALID_TEXTURE_SIZE   = -4,
    CERR_TEXTURE_NOT_LOADED     = -5,
    CERR_FRAMEBUFFER_INCOMPLETE = -6,
    CERR_PARSE_FAILED           = -7,
    CERR_ALREADY_LOADED         = -8,
    CERR_FONT_NOT_LOADED        = -9,
    CERR_INVALID_SHADER         = -10,
    CERR_TOO_LARGE              = -11,
    CERR_INVALID_OPERATION      = -12,
    CERR_INVALID_FORMAT         = -13,
    CERR_INITIALIZATION_FAILED  = -14,
    CERR_SHADER_NOT_LOADED      = -15,
    CERR_SOCK_ACCEPT_FAILED     = -16,
    CERR_SOCK_BIND_FAILED       = -17,
    CERR_SOCK_LISTEN_FAILED     = -18,
    CERR_SOUND_NOT_LOADED       = -19,
    CERR_BUFFER_OVERRUN         = -20,
    CERR_BUFFER_INCOMPLETE      = -21,
    CERR_INVALID_INDEX          = -22,
    CERR_NOT_FOUND              = -23,
    CERR_LUT_NOT_LOADED         = -24,
    CERR_SCENE_NOT_LOADED       = -25,
    CERR_OUT_OF_BOUNDS          = -26,
    CERR_EOF                    = -27,
    CERR_ACCESS_DENIED          = -28,
    CERR_NOT_DIRECTORY          = -29,
    CERR_TOO_MANY_OPEN_FILES    = -30,
    CERR_NAME_TOO_LONG          = -31,
    CERR_UNKNOWN                = -32,
    CERR_PERMISSION_DENIED      = -33,
    // Not a fault: start-up ends quietly after printing the help text.
    CERR_EXIT_NORMALLY          = -34,
} cerr_enum;

typedef struct cerr_reason {
    const char *fmt;   // NULL: no reason
    const void *a0;
    const void *a1;
    const void *a2;
} cerr_reason;

typedef struct cerr {
    cerr_enum   err;
    cerr_reason reason;
    int         line;
    const char  *file;
} cerr;

// A result: an error value and, on success, the value.
template <typename T>
struct cres_t {
    struct cerr err;
    T           val;
};

#define cres(T) cres_t<T>
typedef cres_t<int>    cres_int;
typedef cres_t<size_t> cres_size_t;
typedef cres_t<void *> cres_voidp;

// -- value-making forms -----------------------------------------------------

// Reason arguments are held as pointer-sized values: pointers as they are,
// integers converted.
template <typename T>
static inline const void *cerr_arg(T v)
{
    if constexpr (std::is_pointer_v<T>)
        return (const void *)v;
    else if constexpr (std::is_null_pointer_v<T>)
        return nullptr;
    else
        return (const void *)(intptr_t)v;
}

static inline cerr _cerr_make(cerr_enum code, int line, const char *file)
{
    return cerr{ .err = code, .reason = {}, .line = line, .file = file };
}

template <typename A0 = const void *, typename A1 = const void *, typename A2 = const void *>
static inline cerr _cerr_make_reason(cerr_enum code, int line, const char *file, const char *fmt,
                                     A0 a0 = nullptr, A1 a1 = nullptr, A2 a2 = nullptr)
{
    return cerr{
        .err    = code,
        .reason = { .fmt = fmt, .a0 = cerr_arg(a0), .a1 = cerr_arg(a1), .a2 = cerr_arg(a2) },
        .line   = line,
        .file   = file,
    };
}

// Make a success value stamped with this source position.
#define cerr_ok() _cerr_make(CERR_OK, __LINE__, __FILE__)
// Make an error value with a code and no reason.
#define cerr_error(code) _cerr_make((code), __LINE__, __FILE__)
// Make an error value with a code and a reason of up to three arguments.
#define cerr_error_reason(code, fmt, ...) \
    _cerr_make_reason((code), __LINE__, __FILE__, (fmt) __VA_OPT__(,) __VA_ARGS__)

// Make a successful result carrying a value.
#define cres_ok(T, value) (cres_t<T>{ .err = cerr_ok(), .val = (value) })
// Make a failed result with a code and a zero value.
#define cres_error(T, code) (cres_t<T>{ .err = cerr_error(code), .val = {} })
// Make a failed result carrying an error value unchanged.
#define cres_from_cerr(T, e) (cres_t<T>{ .err = (e), .val = {} })

// True when an error value is not a success.
static inline bool cerr_failed(const cerr &e) { return e.err != CERR_OK; }

// -- functions --------------------------------------------------------------

// Return the fixed text of an error code; "<unknown>" outside the table.
const char *cerr_str(cerr_enum err);
// Write an error value as one line of text; returns the full text's length.
ssize_t cerr_strbuf(char *buf, size_t size, const cerr *err);
