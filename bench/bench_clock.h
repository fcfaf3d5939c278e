// bench/bench_clock: the benchmarks' monotonic clock.
#pragma once

#include <ctime>

// Return the monotonic clock in nanoseconds.
static inline double now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

// Return the calling thread's CPU time in nanoseconds.
static inline double thread_cpu_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}
