// core/logger: levelled log messages through a chain of sinks.
//
// Messages below `log_floor` are dropped before formatting; the rest are
// formatted once and handed to every attached sink: the standard streams and
// a ring buffer of the last 512 messages with registered consumers. Logging
// is safe from any thread: submission and the ring are serialised.
//
// Depends on core/messagebus, core/memory, core/util, core/error.
#pragma once

#include "core/error.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <time.h>

struct vorn_context;

// -- levels and flags -------------------------------------------------------

enum {
    LOG_VERBOSE = -2,
    LOG_DEBUG   = -1,
    LOG_NORMAL  = 0,
    LOG_WARNING = 1,
    LOG_ERROR   = 2,
};

enum {
    LOG_STDIO = 1,  // attach the standard-stream sink
    LOG_RB    = 2,  // attach the ring-buffer sink
    LOG_QUIET = 4,  // start with the floor at LOG_NORMAL
};

// -- types ------------------------------------------------------------------

// One sink in the chain.
struct logger {
    const char      *name;
    cerr            (*init)(void);
    cerr            (*log)(int level, const char *mod, int line, const char *func,
                           const char *msg);
    struct logger   *next;
};

// One slot of the ring buffer. The ring owns `msg`; `file` and `func` are
// the ring's own copies too, so they live as long as the slot.
struct log_entry {
    struct timespec ts;
    const char      *file;
    const char      *func;
    char            *msg;   // NULL: empty slot
    int             line;
    int             level;
};

typedef void (*rb_sink_fn)(struct log_entry *e, void *data);

// -- state ------------------------------------------------------------------

extern std::atomic<int> log_floor;
extern int abort_on_error;
extern const char *build_date;
// The engine version in git-describe form, fixed when the build is configured.
extern const char *vorn_version;

// The ring: log_rb_sz slots, the next one written at log_rb_wp. Read it only
// from a ring consumer, or where nothing else logs.
extern struct log_entry *log_rb;
extern int log_rb_sz;
extern int log_rb_wp;

// -- functions --------------------------------------------------------------

// Start logging with the given sinks; with a context, also subscribe the
// verbosity command handler.
void log_init(struct vorn_context *ctx, unsigned int flags);
// Log one message.
void logg(int level, const char *mod, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
// Log one message from an argument list.
void vlogg(int level, const char *mod, int line, const char *func, const char *fmt, va_list va)
    __attribute__((format(printf, 5, 0)));
// Log a buffer as rows of 16 bytes in hex and as characters.
void hexdump(unsigned char *buf, size_t size);

// Register a ring-buffer consumer.
cerr rb_sink_add(rb_sink_fn fn, void *data, int min_level, int threshold);
// Remove the first ring-buffer consumer registered with this data.
void rb_sink_del(void *data);

extern "C" {
void __cyg_profile_func_enter(void *func, void *caller) __attribute__((no_instrument_function));
void __cyg_profile_func_exit(void *func, void *caller) __attribute__((no_instrument_function));
void __asan_error_report(void);
}

// -- call forms -------------------------------------------------------------

#define log_verbose(fmt, ...) logg(LOG_VERBOSE, __FILE__, __LINE__, __func__, fmt __VA_OPT__(,) __VA_ARGS__)
#define log_debug(fmt, ...)   logg(LOG_DEBUG, __FILE__, __LINE__, __func__, fmt __VA_OPT__(,) __VA_ARGS__)
#define log_msg(fmt, ...)     logg(LOG_NORMAL, __FILE__, __LINE__, __func__, fmt __VA_OPT__(,) __VA_ARGS__)
#define log_warn(fmt, ...)    logg(LOG_WARNING, __FILE__, __LINE__, __func__, fmt __VA_OPT__(,) __VA_ARGS__)
#define log_err(fmt, ...)     logg(LOG_ERROR, __FILE__, __LINE__, __func__, fmt __VA_OPT__(,) __VA_ARGS__)

// Log an error behind "error: " and abort when abort-on-error is set.
#define log_err_abort(fmt, ...) do {                                            \
        logg(LOG_ERROR, __FILE__, __LINE__, __func__, "error: " fmt __VA_OPT__(,) __VA_ARGS__); \
        if (abort_on_error)                                                     \
            abort();                                                            \
    } while (0)

// Log a failed error value in brackets before the message; silent for success
// and for CERR_EXIT_NORMALLY.
#define log_cerr(_err, fmt, ...) do {                                           \
        const cerr &__e = (_err);                                               \
        if (__e.err != CERR_OK && __e.err != CERR_EXIT_NORMALLY) {              \
            char __buf[512];                                                    \
            cerr_strbuf(__buf, sizeof(__buf), &__e);                            \
            logg(LOG_ERROR, __FILE__, __LINE__, __func__, "[%s] " fmt, __buf __VA_OPT__(,) __VA_ARGS__); \
        }                                                                       \
    } while (0)

// Log a condition at debug level when it holds.
#define log_debug_on(cond, fmt, ...) do {                                       \
        if (cond)                                                               \
            logg(LOG_DEBUG, __FILE__, __LINE__, __func__, "condition '%s': " fmt, #cond __VA_OPT__(,) __VA_ARGS__); \
    } while (0)

// Log a condition and abort when it holds.
#define log_fatal_on(cond) do {                                                 \
        if (cond) {                                                             \
            logg(LOG_ERROR, __FILE__, __LINE__, __func__, "condition '%s': ", #cond); \
            abort();                                                            \
        }                                                                       \
    } while (0)
