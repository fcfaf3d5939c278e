// core/logger: the sink chain, the standard-stream sink, the ring-buffer sink
// and the debugging hooks.
//
// [SECTION] State
// [SECTION] Standard streams
// [SECTION] Ring buffer
// [SECTION] Start-up and submission
// [SECTION] Hooks
#include "core/logger.h"
#include "core/memory.h"
#include "core/messagebus.h"
#include "core/util.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// -- [SECTION] State --------------------------------------------------------

std::atomic<int> log_floor{ LOG_DEBUG };
int abort_on_error;

static struct logger *logger;
static std::atomic<int> log_up;
static bool log_starting;
static bool log_cmd_subscribed;

// Serialises start-up, submission to the sinks and the ring: the audio
// thread logs too. Recursive, because a sink's start-up may log.
static std::recursive_mutex log_lock;

static cerr stdio_log(int level, const char *mod, int line, const char *func, const char *msg);
static cerr rb_init(void);
static cerr rb_log(int level, const char *mod, int line, const char *func, const char *msg);

static struct logger logger_stdio = { "stdio", NULL, stdio_log, NULL };
static struct logger logger_rb    = { "ring buffer", rb_init, rb_log, NULL };

// -- [SECTION] Standard streams ---------------------------------------------

static cerr stdio_log(int level, const char *mod, int line, const char *func, const char *msg)
{
    if (level < LOG_VERBOSE)
        return cerr_ok();

    FILE *out = level == LOG_NORMAL ? stdout : stderr;
    if (level != LOG_NORMAL)
        fprintf(out, "[%s:%d @%s] ", mod ? str_basename(mod) : "", line, func ? func : "");
    fputs(msg, out);

    return cerr_ok();
}

// -- [SECTION] Ring buffer --------------------------------------------------

#define LOG_RB_SIZE 512

struct rb_sink {
    struct list entry;
    rb_sink_fn  fn;
    void        *data;
    int         threshold;
    int         rp;
    int         min_level;
};

struct log_entry *log_rb;
int log_rb_sz;
int log_rb_wp;
static DECLARE_LIST(log_rb_sinks);

// Distance from a read position to the write position.
static int rb_space(int rp)
{
    return log_rb_wp < rp ? log_rb_wp - rp + log_rb_sz : log_rb_wp - rp;
}

// How many writes ago a slot was written; the slot at the write position is
// the oldest, log_rb_sz writes ago.
static int rb_age(int slot)
{
    return slot < log_rb_wp ? log_rb_wp - slot : log_rb_wp - slot + log_rb_sz;
}

static void rb_release(struct log_entry *e)
{
    mem_free(e->msg);
    e->msg  = NULL;
    e->file = NULL;
    e->func = NULL;
}

static bool rb_needs_flush(struct rb_sink *s)
{
    if (s->rp < 0) {
        // A new consumer receives what is logged from now on.
        s->rp = (log_rb_wp + log_rb_sz - 1) % log_rb_sz;
        return true;
    }

    // The next write would lap this consumer: its pending entries would then
    // look like none at all.
    if (s->rp == log_rb_wp)
        return true;

    if (log_rb[log_rb_wp].msg)
        return true;

    return rb_space(s->rp) >= s->threshold;
}

// Hand one consumer its pending entries. The read position moves over the
// entries it does not want too, or a slot rewritten behind a stale read
// position would never be delivered.
static void rb_flush_one(struct rb_sink *s)
{
    for (int i = (s->rp + 1) % log_rb_sz; i != log_rb_wp; i = (i + 1) % log_rb_sz) {
        struct log_entry *e = &log_rb[i];
        if (e->msg && e->level >= s->min_level)
            s->fn(e, s->data);
        s->rp = i;
    }
}

// Hand pending entries to the consumers that need it, then release the texts
// that every consumer has passed. Ages, not slot numbers, order the read
// positions, so the release is right across the wrap-around.
static void rb_flush(void)
{
    int start = -1, start_age = -1;

    struct rb_sink *s;
    list_for_each_entry(s, &log_rb_sinks, entry) {
        if (!rb_needs_flush(s))
            continue;

        int age = rb_age(s->rp);
        if (age > start_age) {
            start_age = age;
            start     = s->rp;
        }
        rb_flush_one(s);
    }

    if (start < 0)
        return;

    // The least advanced consumer, flushed or not, bounds the release.
    int end = -1, end_age = -1;
    list_for_each_entry(s, &log_rb_sinks, entry) {
        if (s->rp < 0)
            continue;
        int age = rb_age(s->rp);
        if (age > end_age) {
            end_age = age;
            end     = s->rp;
        }
    }

    if (end_age >= start_age)
        return;

    for (int i = start; i != end; i = (i + 1) % log_rb_sz)
        rb_release(&log_rb[i]);
}

static void rb_cleanup(int status)
{
    (void)status;
    std::lock_guard<std::recursive_mutex> guard(log_lock);
    if (log_rb)
        rb_flush();
}

static cerr rb_init(void)
{
    log_rb = (struct log_entry *)mem_alloc(sizeof(struct log_entry), .nr = LOG_RB_SIZE);
    if (!log_rb)
        return cerr_error(CERR_NOMEM);

    log_rb_sz = LOG_RB_SIZE;

    cerr err = exit_cleanup(rb_cleanup);
    if (cerr_failed(err))
        log_cerr(err, "couldn't install rb_cleanup()\n");

    return cerr_ok();
}

static cerr rb_log(int level, const char *mod, int line, const char *func, const char *msg)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);

    // One block holds the text and the ring's copies of the file and function
    // names, so the slot never points at a caller's short-lived strings.
    size_t msg_len = strlen(msg) + 1;
    size_t mod_len = mod ? strlen(mod) + 1 : 0;
    size_t func_len = func ? strlen(func) + 1 : 0;
    char *copy = (char *)mem_alloc(msg_len + mod_len + func_len);
    if (!copy)
        return cerr_error(CERR_NOMEM);

    memcpy(copy, msg, msg_len);
    char *mod_copy = mod ? (char *)memcpy(copy + msg_len, mod, mod_len) : NULL;
    char *func_copy = func ? (char *)memcpy(copy + msg_len + mod_len, func, func_len) : NULL;

    rb_flush();

    struct log_entry *e = &log_rb[log_rb_wp];
    if (e->msg)
        rb_release(e);

    e->file  = mod_copy;
    e->func  = func_copy;
    e->line  = line;
    e->level = level;
    e->ts    = ts;
    e->msg   = copy;

    log_rb_wp = (log_rb_wp + 1) % log_rb_sz;

    return cerr_ok();
}

cerr rb_sink_add(rb_sink_fn fn, void *data, int min_level, int threshold)
{
    auto *s = (struct rb_sink *)mem_alloc(sizeof(struct rb_sink), .zero = 1);
    if (!s)
        return cerr_error(CERR_NOMEM);

    s->fn        = fn;
    s->min_level = min_level;
    s->threshold = threshold;
    s->data      = data;
    s->rp        = -1;

    std::lock_guard<std::recursive_mutex> guard(log_lock);
    list_append(&log_rb_sinks, &s->entry);

    return cerr_ok();
}

void rb_sink_del(void *data)
{
    std::lock_guard<std::recursive_mutex> guard(log_lock);

    struct rb_sink *s;
    list_for_each_entry(s, &log_rb_sinks, entry)
        if (s->data == data) {
            list_del(&s->entry);
            mem_free(s);
            return;
        }
}

// -- [SECTION] Start-up and submission --------------------------------------

static void logger_append(struct logger *lg)
{
    struct logger **tail = &logger;
    while (*tail) {
        // A sink is linked once at most: a second link would loop the chain.
        if (*tail == lg)
            return;
        tail = &(*tail)->next;
    }

    if (lg->init && cerr_failed(lg->init()))
        return;

    lg->next = NULL;
    *tail    = lg;
}

static void log_submit(int level, const char *mod, int line, const char *func, const char *msg)
{
    for (struct logger *lg = logger; lg; lg = lg->next)
        lg->log(level, mod, line, func, msg);
}

static int log_command_handler(struct vorn_context *ctx, struct message *m, void *data)
{
    (void)ctx;
    (void)data;
    if (m->cmd.toggle_noise)
        log_floor = log_floor == LOG_VERBOSE ? LOG_DEBUG : LOG_VERBOSE;
    return 0;
}

// Attach the sinks once; a message logged while the sinks are being attached
// goes to those already attached instead of starting the logger again.
static bool log_start(unsigned int flags)
{
    if (log_up || log_starting)
        return false;

    log_starting = true;
    if (flags & LOG_STDIO)
        logger_append(&logger_stdio);
    if (flags & LOG_RB)
        logger_append(&logger_rb);
    if (flags & LOG_QUIET)
        log_floor = LOG_NORMAL;
    log_up++;
    log_starting = false;

    return true;
}

void log_init(struct vorn_context *ctx, unsigned int flags)
{
    bool started;
    {
        std::lock_guard<std::recursive_mutex> guard(log_lock);

        if (ctx) {
            // One subscription per bus: the data pointer is its key, and a
            // bus set up again after teardown gets a fresh one.
            unsubscribe(ctx, MT_COMMAND, &log_cmd_subscribed);
            cerr err = subscribe(ctx, MT_COMMAND, log_command_handler, &log_cmd_subscribed);
            log_cmd_subscribed = !cerr_failed(err);
        }

        started = log_start(flags);
    }

    if (started)
        log_debug("logger initialized, build %s\n", build_date);
}

void vlogg(int level, const char *mod, int line, const char *func, const char *fmt, va_list va)
{
    if (!log_up) {
        bool started;
        {
            std::lock_guard<std::recursive_mutex> guard(log_lock);
            started = log_start(LOG_STDIO | LOG_RB);
        }
        if (started)
            log_debug("logger initialized, build %s\n", build_date);
    }

    if (level < log_floor)
        return;

    char *msg = NULL;
    cres_int res = mem_vasprintf(&msg, fmt, va);
    if (cerr_failed(res.err))
        return;

    {
        std::lock_guard<std::recursive_mutex> guard(log_lock);
        log_submit(level, mod, line, func, msg);
    }

    mem_free(msg);
}

void logg(int level, const char *mod, int line, const char *func, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    vlogg(level, mod, line, func, fmt, va);
    va_end(va);
}

void hexdump(unsigned char *buf, size_t size)
{
    // Hex column at 0..47, a blank at 48, characters at 49..64. A short last
    // row is padded so its character column lines up with the others.
    char row[68];
    size_t i;

    for (i = 0; i < size; i++) {
        size_t col = i % 16;
        if (!col && i)
            log_debug("XD: %s\n", row);
        if (!col)
            memset(row, ' ', sizeof(row));

        snprintf(row + col * 3, 4, "%02x ", buf[i]);
        row[col * 3 + 3] = ' ';
        row[49 + col] = isalnum(buf[i]) ? (char)buf[i] : '.';
        row[49 + col + 1] = '\0';
    }

    if (size)
        log_debug("XD: %s\n", row);
}

// -- [SECTION] Hooks --------------------------------------------------------

extern "C" {

void __cyg_profile_func_enter(void *func, void *caller)
{
    logg(-3, NULL, 0, NULL, "%p <- %p\n", func, caller);
}

void __cyg_profile_func_exit(void *func, void *caller)
{
    logg(-3, NULL, 0, NULL, "%p <- %p\n", func, caller);
}

void __asan_error_report(void)
{
    if (abort_on_error)
        abort();
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's own hook, called when it finds an error.
void __asan_on_error(void)
{
    __asan_error_report();
}
#endif

} // extern "C"
