// bench/bench_args: the benchmarks' command-line arguments, each checked.
//
// A benchmark reads its arguments in order; a value that is not a number, or
// is out of its range, or an argument too many, ends the run with the usage
// line and status 2 instead of figures measured on nonsense:
//
//     struct bench_args a = bench_args_start(argc, argv);
//     int rounds = bench_arg_int(&a, 5, 1, INT_MAX);
//     if (!bench_args_end(&a, "[rounds >= 1]"))
//         return 2;
#pragma once

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

struct bench_args {
    int         argc;
    char        **argv;
    int         next;
    bool        ok;
};

static inline struct bench_args bench_args_start(int argc, char **argv)
{
    return bench_args{ argc, argv, 1, true };
}

// The next argument, or NULL when there is none left.
static inline const char *bench_arg_next(struct bench_args *a)
{
    return a->next < a->argc ? a->argv[a->next++] : NULL;
}

// The next argument as text, or def.
static inline const char *bench_arg_string(struct bench_args *a, const char *def)
{
    const char *s = bench_arg_next(a);
    return s ? s : def;
}

// The next argument as a whole number from lo to hi, or def.
static inline long bench_arg_long(struct bench_args *a, long def, long lo, long hi)
{
    const char *s = bench_arg_next(a);
    if (!s)
        return def;

    char *end;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (!*s || *end || errno || v < lo || v > hi) {
        a->ok = false;
        return def;
    }
    return v;
}

static inline int bench_arg_int(struct bench_args *a, int def, int lo, int hi)
{
    return (int)bench_arg_long(a, def, lo, hi);
}

// The next argument as a number above `above` and at most hi, or def.
static inline double bench_arg_double(struct bench_args *a, double def, double above, double hi)
{
    const char *s = bench_arg_next(a);
    if (!s)
        return def;

    char *end;
    errno = 0;
    double v = strtod(s, &end);
    // strtod reads "nan" and "inf" too: neither is in any range.
    if (!*s || *end || errno || !std::isfinite(v) || !(v > above) || v > hi) {
        a->ok = false;
        return def;
    }
    return v;
}

// True when every argument was good and none is left over; otherwise print
// the usage line with `usage` after the program's name.
static inline bool bench_args_end(struct bench_args *a, const char *usage)
{
    if (a->ok && a->next >= a->argc)
        return true;
    fprintf(stderr, "usage: %s %s\n", a->argc > 0 ? a->argv[0] : "benchmark", usage);
    return false;
}
