// core/profiler: frame-stage timings and the "frame profiler" panel.
#include "core/profiler.h"

#include "core/ui-imgui.h"
#include "core/util.h"

// -- globals ----------------------------------------------------------------

static debug_plot frame_total = DEBUG_PLOT_INIT("total avg: %f", 0.0f, 1.0f, 200.0f, 40.0f);
static debug_plot fps_plot    = DEBUG_PLOT_INIT("fps avg: %.02f", 0.0f, 120.0f, 200.0f, 60.0f);

// -- functions --------------------------------------------------------------

float profile_seconds(const struct timespec *diff)
{
    // The whole seconds count: a 1.25 s hitch is 1.25, not 0.25.
    return (float)((double)diff->tv_sec + (double)diff->tv_nsec / 1e9);
}

void profile_record(struct profile *prev, struct profile *p)
{
    clock_gettime(CLOCK_MONOTONIC, &p->ts);
    prev->next = p;
    timespec_diff(&prev->ts, &p->ts, &p->diff);
    debug_plot_push(&p->plot, profile_seconds(&p->diff));
}

void profiler_show(struct profile *first, unsigned long fps)
{
    // The frame-rate history stays current while the panel is hidden.
    debug_plot_push(&fps_plot, (float)fps);

    debug_module *m = ui_igBegin(DEBUG_FRAME_PROFILER, ImGuiWindowFlags_AlwaysAutoResize);
    if (!m->display)
        return;

    if (m->unfolded) {
        struct profile *last = NULL;
        for (struct profile *p = first->next; p; p = p->next) {
            ui_igDebugPlotLines(p->name, &p->plot);
            last = p;
        }

        // A chain with no recorded stage has no total to show.
        if (last) {
            struct timespec total;
            timespec_diff(&first->ts, &last->ts, &total);
            debug_plot_push(&frame_total, profile_seconds(&total));
            ui_igDebugPlotLines("##total", &frame_total);
        }
        ui_igDebugPlotLines("##fps", &fps_plot);
    }

    ui_igEnd(DEBUG_FRAME_PROFILER);
}
