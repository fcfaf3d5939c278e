// core/profiler: frame-stage timings and the "frame profiler" panel.
//
// The frame function keeps one static `struct profile` per stage of its
// frame and links them into a chain as the frame runs: the first only takes
// its time stamp, every later one records how long its stage took
// (`profile_record`). `profiler_show` then plots the last 40 durations of
// every stage, the whole frame's time and the frame rate.
//
//     static struct profile prof_start = PROFILE_INIT(start);
//     static struct profile prof_move  = PROFILE_INIT(move);
//     static struct profile prof_phys  = PROFILE_INIT(phys);   // ... and so on
//     clock_gettime(CLOCK_MONOTONIC, &prof_start.ts);
//     ... movement ...;   profile_record(&prof_start, &prof_move);
//     ... physics ...;    profile_record(&prof_move, &prof_phys);
//     ...
//     profiler_show(&prof_start, fps_fine);
//
// Depends on core/ui-debug (panel protocol, plots), core/ui-imgui (plot
// widget), core/util.
#pragma once

#include "core/ui-debug.h"

#include <time.h>

// -- types ------------------------------------------------------------------

// One measured stage of a frame.
struct profile {
    struct timespec ts;     // monotonic time at the end of the stage
    struct timespec diff;   // ts minus the previous stage's ts
    struct profile  *next;  // next stage; NULL after the last
    const char      *name;  // the plot's label: "##" and the stage's name
    debug_plot      plot;   // the last 40 durations, in seconds
};

// A stage's static initialiser: PROFILE_INIT(move) plots "move avg: %f".
#define PROFILE_INIT(_stage) \
    { .ts = {}, .diff = {}, .next = NULL, .name = "##" #_stage, \
      .plot = DEBUG_PLOT_INIT(#_stage " avg: %f", 0.0f, 1.0f, 200.0f, 40.0f) }

// -- functions --------------------------------------------------------------

// Record the end of a stage: time stamp, link from the previous stage, plot.
void profile_record(struct profile *prev, struct profile *p);
// Return a time difference in seconds, whole seconds included.
float profile_seconds(const struct timespec *diff);
// Feed the frame-rate plot and draw the "frame profiler" panel.
void profiler_show(struct profile *first, unsigned long fps);
