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
