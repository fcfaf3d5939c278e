// Frame-stage timings and the "frame profiler" panel.
#include "core/profiler.h"

#include "ui_test_harness.h"

#include <gtest/gtest.h>

namespace {

// The stages start unlinked, and a test joins them through next or profile_record(). The macro
// takes the member's own name because the plot labels are made from it.
struct chain {
    struct profile start = PROFILE_INIT(start);
    struct profile move  = PROFILE_INIT(move);
    struct profile phys  = PROFILE_INIT(phys);
};

// Draws the panel for one frame and returns its text. This frame feeds the plots too, so it counts
// in the averages the tests expect.
std::string profiler_text(ui_harness &h, struct profile *first, unsigned long fps)
{
    return h.capture([&] {
        ui_log_begin();
        profiler_show(first, fps);
        ui_log_end();
    });
}

size_t count(const std::string &text, const char *what)
{
    size_t n = 0;
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p++)
        n++;
    return n;
}

} // namespace

TEST(profiler, seconds_include_whole_seconds)
{
    struct {
        struct timespec diff;
        float           seconds;
    } cases[] = {
        { { 0, 0 }, 0.0f },
        { { 0, 20000000 }, 0.02f },
        { { 1, 250000000 }, 1.25f },
        { { 3, 0 }, 3.0f },
    };
    for (auto &c : cases)
        EXPECT_FLOAT_EQ(profile_seconds(&c.diff), c.seconds);
}

TEST(profiler, record_links_and_plots_a_stage)
{
    chain c;
    EXPECT_STREQ(c.move.name, "##move");
    EXPECT_STREQ(c.move.plot.fmt, "move avg: %f");
    EXPECT_EQ(c.move.plot.scale_max, 1.0f);
    EXPECT_EQ(c.move.plot.size[0], 200.0f);
    EXPECT_EQ(c.move.plot.size[1], 40.0f);
    EXPECT_EQ(c.start.next, nullptr);

    // A stage that took 1.25 s is plotted as 1.25 s.
    clock_gettime(CLOCK_MONOTONIC, &c.start.ts);
    // Moves the start 1.25 s into the past. If the nanoseconds go below zero, a second is
    // borrowed: 100000000 - 250000000 becomes 850000000 with one second less.
    c.start.ts.tv_sec -= 1;
    c.start.ts.tv_nsec -= 250000000;
    if (c.start.ts.tv_nsec < 0) {
        c.start.ts.tv_nsec += 1000000000;
        c.start.ts.tv_sec--;
    }
    // Recording links the new stage behind the previous one and stores the time between them in
    // the new one.
    profile_record(&c.start, &c.move);
    EXPECT_EQ(c.start.next, &c.move);
    EXPECT_EQ(c.move.diff.tv_sec, 1);
    EXPECT_GE(c.move.plot.samples[0], 1.25f);
    // The upper bound leaves room for the time that passes between reading the clock and
    // recording.
    EXPECT_LT(c.move.plot.samples[0], 1.5f);
    EXPECT_EQ(c.move.plot.head, 1u);

    profile_record(&c.move, &c.phys);
    EXPECT_EQ(c.move.next, &c.phys);
    EXPECT_GE(c.phys.plot.samples[0], 0.0f);
    EXPECT_LT(c.phys.plot.samples[0], 0.25f);
    EXPECT_EQ(c.start.plot.head, 0u);       // the first stage is never fed
}

TEST(profiler, hidden_panel_keeps_the_frame_rate)
{
    ui_harness h;
    chain c;
    c.start.next = &c.move;

    // Nothing is drawn, yet each call feeds the frame rate. The 40 calls fill the plot, so the
    // average is 60.00 as soon as the panel is shown.
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(profiler_text(h, &c.start, 60).find_first_not_of(" \n"), std::string::npos);
    EXPECT_FALSE(ui_window_active("frame profiler"));

    ui_debug_module(DEBUG_FRAME_PROFILER)->display = true;
    h.frames(2, [&] { profiler_show(&c.start, 60); });
    std::string text = profiler_text(h, &c.start, 60);
    EXPECT_NE(text.find("fps avg: 60.00"), std::string::npos) << text;
}

TEST(profiler, unfolded_panel_plots_every_stage_and_the_total)
{
    ui_harness h;
    chain c;
    c.start.next = &c.move;
    c.move.next  = &c.phys;
    c.start.ts   = { 10, 0 };
    c.move.ts    = { 10, 500000000 };
    c.phys.ts    = { 11, 250000000 };
    // The average is taken over 40 samples, with empty ones as zero: 4 * 0.02 / 40 = 0.002.
    for (int i = 0; i < 4; i++)
        debug_plot_push(&c.move.plot, 0.02f);

    ui_debug_module(DEBUG_FRAME_PROFILER)->display = true;
    // This frame and the captured one each add 11.25 - 10 = 1.25 s to the total, and 2 * 1.25 / 40
    // = 0.0625.
    h.frame([&] { profiler_show(&c.start, 60); });
    std::string text = profiler_text(h, &c.start, 60);

    EXPECT_NE(text.find("move avg: 0.002000"), std::string::npos) << text;
    EXPECT_NE(text.find("phys avg: 0.000000"), std::string::npos) << text;
    EXPECT_EQ(text.find("start avg"), std::string::npos);
    EXPECT_LT(text.find("move avg"), text.find("phys avg"));
    EXPECT_LT(text.find("phys avg"), text.find("total avg"));
    EXPECT_LT(text.find("total avg"), text.find("fps avg"));

    // Two unfolded frames, each 1.25 s from the first stage to the last.
    EXPECT_NE(text.find("total avg: 0.062500"), std::string::npos) << text;
}

TEST(profiler, collapsed_panel_feeds_no_total)
{
    ui_harness h;
    chain c;
    c.start.next = &c.move;
    c.start.ts   = { 0, 0 };
    c.move.ts    = { 0, 400000000 };

    ui_debug_module(DEBUG_FRAME_PROFILER)->display = true;
    h.frames(2, [&] { profiler_show(&c.start, 30); });
    ImGui::SetWindowCollapsed("frame profiler", true);
    // If these five collapsed frames were fed to the total, the average at the end would be
    // higher.
    for (int i = 0; i < 5; i++) {
        std::string text = profiler_text(h, &c.start, 30);
        EXPECT_EQ(text.find("avg"), std::string::npos) << text;
    }
    // Collapsing the window must not switch the module off, or it could not be unfolded again
    // below.
    EXPECT_TRUE(ui_debug_module(DEBUG_FRAME_PROFILER)->display);

    // Unfolded again: the total holds the two earlier frames and this one.
    ImGui::SetWindowCollapsed("frame profiler", false);
    std::string text = profiler_text(h, &c.start, 30);
    // Three unfolded frames of 0.4 s over 40 samples: 3 * 0.4 / 40 = 0.03.
    EXPECT_NE(text.find("total avg: 0.030000"), std::string::npos) << text;
    EXPECT_EQ(count(text, "move avg"), 1u);
}

TEST(profiler, chain_without_stages)
{
    ui_harness h;
    chain c;
    ui_debug_module(DEBUG_FRAME_PROFILER)->display = true;
    // Only the first stage exists, so there is no span to total, but the frame rate does not
    // depend on the chain and is still shown.
    h.frame([&] { profiler_show(&c.start, 60); });
    std::string text = profiler_text(h, &c.start, 60);
    EXPECT_EQ(text.find("total avg"), std::string::npos);
    EXPECT_NE(text.find("fps avg"), std::string::npos);
}
