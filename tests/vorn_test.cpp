/*
 * Exercises the engine core at two levels. The fixture tests fill in a context by hand and call
 * the option parser, the timers, the frame clock and the command handler directly, mostly setting
 * the context's clock instead of waiting. The later tests go through vorn_init and, where that
 * succeeds, hand the context to vorn_done. Callbacks report through file-scope variables such as
 * fired and the counters, so a test resets these before it relies on them. Cases that change or
 * replace the process run in a gtest child through EXPECT_EXIT and report by exit code.
 */
#include <gtest/gtest.h>

#include "core/input-fuzzer.h"
#include "core/logger.h"
#include "core/settings.h"
#include "core/sound.h"
#include "core/vorn.h"

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include "test_asan.h"
#include "test_files.h"

// A context made by hand, as start-up would have it before any subsystem.
class ctx_test : public ::testing::Test {
protected:
    // Zeroed, so the clock, the frame statistics and the config start empty. gtest builds a new
    // fixture for each test, so nothing in here carries over.
    struct vorn_context ctx = {};
    void SetUp() override
    {
        list_init(&ctx.timers);
        list_init(&ctx.luts);
        messagebus_init(&ctx);
        // -1 means no countdown is running. 0 would not do: it still counts as a countdown, and
        // the next status command takes it to -1.
        ctx.exit_after = -1;
        ctx.cfg.cli_opts_mask = VORN_CLI_ALL;
    }
    void TearDown() override
    {
        // Frees timers a test left pending, so a test may end with some still armed. The probes
        // they point to are gone by now, so they must be dropped here and not run.
        vorn_timers_done(&ctx);
        messagebus_done(&ctx);
    }

    // Moves the context's clock to t seconds without waiting. Arming and running timers go by this
    // clock, so due times in the tests are exact.
    void set_time(double t)
    {
        ctx.ts.tv_sec = (time_t)t;
        // The added 0.5 makes the cast round to the nearest nanosecond instead of cutting off. For
        // 11.5 the seconds are 11 and the rest becomes 500000000.
        ctx.ts.tv_nsec = (long)((t - (double)ctx.ts.tv_sec) * 1e9 + 0.5);
    }
};

// Stands for "a frame callback is set". The configuration is only checked and never run, so this
// is not called.
static void noop_frame(struct vorn_context *, void *) {}

TEST(vorn_config, rules)
{
    // The rows fix these rules: graphics needs both a frame callback and a title, the UI needs
    // graphics, and LUT presets are refused without graphics. Fonts and input together pass
    // without any of them.
    struct { unsigned int flags; bool frame_cb, title, presets, valid; } cases[] = {
        { 0, false, false, false, true },
        { VORN_CFG_UI, false, false, false, false },
        { VORN_CFG_GRAPHICS, false, true, false, false },
        { VORN_CFG_GRAPHICS, true, false, false, false },
        { VORN_CFG_GRAPHICS, true, true, false, true },
        { VORN_CFG_GRAPHICS | VORN_CFG_UI, true, true, true, true },
        { 0, false, false, true, false },
        { VORN_CFG_FONT | VORN_CFG_INPUT, false, false, false, true },
    };
    // The rows that want presets share this one zeroed element. It stays the test's own and is
    // freed after the loop.
    enum lut_preset *presets = (enum lut_preset *)calloc(1, sizeof(int));
    for (auto &c : cases) {
        struct vorn_config cfg = {};
        cfg.flags = c.flags;
        cfg.frame_cb = c.frame_cb ? noop_frame : nullptr;
        cfg.title = c.title ? "t" : nullptr;
        cfg.lut_presets = c.presets ? presets : nullptr;
        EXPECT_EQ(vorn_config_is_valid(&cfg), c.valid) << c.flags;
    }
    free(presets);
}

TEST_F(ctx_test, getters)
{
    render_options zero = {};
    // The options are compared as raw bytes with a zeroed struct: until vorn_init_render_options
    // runs, a context made by hand holds no defaults.
    EXPECT_EQ(memcmp(vorn_get_render_options(&ctx), &zero, sizeof(zero)), 0);
    EXPECT_EQ(vorn_get_settings(&ctx), nullptr);

    char a0[] = "prog", a1[] = "-F";
    char *argv[] = { a0, a1, nullptr };
    // argc counts the two strings and not the closing null, so 0 and 1 are the valid indexes. The
    // checks below take one of these and the neighbours on both sides, 2 and -1, which give null.
    ctx.argc = 2;
    ctx.argv = argv;
    EXPECT_STREQ(vorn_get_argv(&ctx, 1), "-F");
    EXPECT_EQ(vorn_get_argv(&ctx, 2), nullptr);
    EXPECT_EQ(vorn_get_argv(&ctx, -1), nullptr);

    // The context's clock is still zero here, so a result above zero means the getter took the
    // time itself. The exact match on the second call shows that it then keeps that value.
    double t = vorn_get_current_time(&ctx);
    EXPECT_GT(t, 0);
    EXPECT_EQ(vorn_get_current_time(&ctx), t);

    // The tags name the sanitizers this build carries, and only those (the
    // tests are built with the engine's flags).
    std::string tags;
#if defined(VORN_TEST_ASAN)
    // The order counts: the tags are compared as one string, with the address sanitizer's before
    // the other.
    tags += "[asan]";
#endif
#if defined(VORN_UBSAN)
    tags += "[ubsan]";
#endif
    const char *opts = vorn_build_options();
    EXPECT_STREQ(opts, tags.c_str());
    // The second call must return the same pointer with the same text. A getter that added its
    // tags to a kept buffer on every call would show them twice here.
    EXPECT_EQ(vorn_build_options(), opts);
    EXPECT_STREQ(opts, tags.c_str());

    // Without graphics there is no renderer and the viewport is left alone.
    EXPECT_EQ(vorn_get_renderer(&ctx), nullptr);
    // Four sevens add up to 28, so one sum checks the four outputs after the call.
    int x = 7, y = 7, w = 7, h = 7;
    vorn_get_viewport(&ctx, &x, &y, &w, &h);
    EXPECT_EQ(x + y + w + h, 28);
}

// Pins the values written into a zeroed context. Whoever changes a default has to change it here
// as well.
TEST_F(ctx_test, render_option_defaults)
{
    vorn_init_render_options(&ctx);
    render_options *r = vorn_get_render_options(&ctx);
    EXPECT_FLOAT_EQ(r->bloom_exposure, 1.7f);
    EXPECT_FLOAT_EQ(r->bloom_threshold, 0.27f);
    EXPECT_FLOAT_EQ(r->fog_far, 80.0f);
    EXPECT_FLOAT_EQ(r->fog_color[1], 0.14f);
    EXPECT_FLOAT_EQ(r->hdr_white_nits, 203.0f);
    EXPECT_EQ(r->laplace_kernel, 3);
    EXPECT_TRUE(r->shadow_outline && r->edge_antialiasing && r->ssao && r->shadow_vsm);
    EXPECT_TRUE(r->use_hdr && r->hdr_output);
    // hdr_output is on by default while hdr_output_active is off. They are separate flags, and
    // setting up the defaults touches only the first.
    EXPECT_FALSE(r->hdr_output_active || r->shadow_msaa || r->model_msaa || r->edge_sobel);
    EXPECT_EQ(r->lighting_lut, nullptr);
}

// -- command line -------------------------------------------------------------

struct cli_case {
    // The arguments without the program name, which run_cli puts in front.
    std::vector<std::string> args;
    // 0 stands for VORN_CLI_ALL, so only rows that narrow the options need to give a mask.
    unsigned int mask;
    cerr_enum err;
    // The value expected in the context afterwards; -1 where the option is absent or refused.
    int exit_after;
    bool fullscreen;
    bool aoe;
};

// Parses args as the command line of a program called lanterns. The caller supplies argv because
// ctx->argv points into it after the return, so it must live as long as the context is asked for
// arguments.
static cerr run_cli(struct vorn_context *ctx, std::vector<std::string> args, std::vector<char *> &argv)
{
    // Static, so the strings outlive the call: the context, and a server address taken from the
    // line, point into them. The next call replaces them, which leaves pointers from an earlier
    // call stale.
    static std::vector<std::string> keep;
    keep = args;
    // The name carries a directory on purpose: the usage text must show only its last part,
    // "lanterns". It has to go in before the addresses are taken below, because inserting moves
    // the strings.
    keep.insert(keep.begin(), "/usr/games/lanterns");
    argv.clear();
    for (auto &s : keep)
        argv.push_back(s.data());
    // Closes the array as C expects. It is not counted in argc, which is taken from keep.
    argv.push_back(nullptr);
    ctx->argc = (int)keep.size();
    ctx->argv = argv.data();
    return vorn_cli_opts_process(ctx);
}

TEST_F(ctx_test, cli_options)
{
    // Besides plain options the rows cover bundled letters ("-FE" sets both), a value after "=" or
    // as the next word, and a stray word that is let through. "-F" under a help-only mask is
    // refused and leaves fullscreen off. "-S" fails as not supported because this context has no
    // networking config.
    cli_case cases[] = {
        { {}, 0, CERR_OK, -1, false, false },
        { { "-F" }, 0, CERR_OK, -1, true, false },
        { { "--fullscreen" }, 0, CERR_OK, -1, true, false },
        { { "-E" }, 0, CERR_OK, -1, false, true },
        { { "--aoe" }, 0, CERR_OK, -1, false, true },
        { { "-FE" }, 0, CERR_OK, -1, true, true },
        { { "-e", "10" }, 0, CERR_OK, 10, false, false },
        { { "--exitafter=10" }, 0, CERR_OK, 10, false, false },
        { { "--exitafter", "7", "extra" }, 0, CERR_OK, 7, false, false },
        // Not a positive whole number: refused with the usage text.
        { { "--exitafter", "soon" }, 0, CERR_INVALID_ARGUMENTS, -1, false, false },
        { { "-e", "0" }, 0, CERR_INVALID_ARGUMENTS, -1, false, false },
        { { "-e", "-3" }, 0, CERR_INVALID_ARGUMENTS, -1, false, false },
        { { "-e", "5x" }, 0, CERR_INVALID_ARGUMENTS, -1, false, false },
        { { "-e" }, 0, CERR_INVALID_ARGUMENTS, -1, false, false },
        { { "-h" }, 0, CERR_EXIT_NORMALLY, -1, false, false },
        { { "--help" }, 0, CERR_EXIT_NORMALLY, -1, false, false },
        { { "-F" }, VORN_CLI_HELP, CERR_INVALID_ARGUMENTS, -1, false, false },
        { { "--bogus" }, 0, CERR_INVALID_ARGUMENTS, -1, false, false },
        { { "-S", "10.0.0.1" }, 0, CERR_NOT_SUPPORTED, -1, false, false },
    };
    for (auto &c : cases) {
        // The parser only changes what the line names, so the results of the row before have to be
        // cleared first. abort_on_error is a global and would survive even a new context.
        ctx.exit_after = -1;
        ctx.fullscreen = false;
        abort_on_error = 0;
        ctx.cfg.cli_opts_mask = c.mask ? c.mask : (unsigned int)VORN_CLI_ALL;
        std::vector<char *> argv;
        // Usage and error text is kept out of the test log. gtest allows one capture per stream at
        // a time, so both must be collected before the next row starts.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        cerr err = run_cli(&ctx, c.args, argv);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(err.err, c.err) << what;
        EXPECT_EQ(ctx.exit_after, c.exit_after) << what;
        EXPECT_EQ(ctx.fullscreen, c.fullscreen) << what;
        // The double negation turns the flag into a bool, so any nonzero value compares equal to
        // true.
        EXPECT_EQ(!!abort_on_error, c.aoe) << what;
    }
    // Other tests in this process share the flag, so it is left off for them.
    abort_on_error = 0;
}

TEST_F(ctx_test, cli_server)
{
    struct networking_config net = {};
    ctx.cfg.networking = &net;
    std::vector<char *> argv;
    EXPECT_FALSE(cerr_failed(run_cli(&ctx, { "-S", "10.0.0.1" }, argv)));
    EXPECT_STREQ(net.server_ip, "10.0.0.1");
    // The same pointer and not just the same text: the parser stores the address of the argument,
    // which is index 2 after the program name and "-S". The command line must therefore outlive
    // the config.
    EXPECT_EQ(net.server_ip, argv[2]);

    // Without a networking config the long form is refused as well. The reason is compared by its
    // format string, which tells this refusal apart from an unknown option.
    ctx.cfg.networking = nullptr;
    cerr err = run_cli(&ctx, { "--server", "x" }, argv);
    EXPECT_EQ(err.err, CERR_NOT_SUPPORTED);
    EXPECT_STREQ(err.reason.fmt, "server option with networking disabled");
}

TEST_F(ctx_test, help_text)
{
    std::vector<char *> argv;
    testing::internal::CaptureStdout();
    cerr err = run_cli(&ctx, { "--help" }, argv);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.err, CERR_EXIT_NORMALLY);
    // The whole text is compared, so a new or reworded option needs a change here. Help that was
    // asked for goes to standard output and returns CERR_EXIT_NORMALLY, which is a request to stop
    // and not a failure.
    EXPECT_EQ(out,
              "Usage: lanterns [OPTIONS]\n\nOptions:\n"
              "  -h, --help\n    print this help message\n\n"
              "  -F, --fullscreen\n    start in fullscreen\n\n"
              "  -e <seconds>, --exitafter <seconds>\n    exit after <seconds>\n\n"
              "  -E, --aoe\n    abort where an internal check fails (the \"error: \" log lines), "
              "not at other errors\n\n"
              "  -S <IP>, --server <IP>\n    IP address of a server: accepted and unused, "
              "there is no networking\n\n"
              "  -R, --random-input\n    send random input (a soak test)\n\n");
}

TEST_F(ctx_test, unknown_option_names_the_element)
{
    // The first row has a good option before the bad one, so the message must pick out the right
    // element. The second has a real option that the mask shuts out, which is reported just like
    // an unknown one.
    struct { std::vector<std::string> args; unsigned int mask; const char *named; } cases[] = {
        { { "--fullscreen", "--nope" }, 0, "'--nope'" },
        { { "-F" }, VORN_CLI_HELP, "'-F'" },
    };
    for (auto &c : cases) {
        ctx.cfg.cli_opts_mask = c.mask ? c.mask : (unsigned int)VORN_CLI_ALL;
        std::vector<char *> argv;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        run_cli(&ctx, c.args, argv);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(std::string("Unrecognized option ") + c.named), std::string::npos) << err;
        // With only help allowed, the usage text must not offer an option that would be refused.
        if (c.mask == VORN_CLI_HELP) {
            EXPECT_EQ(out.find("fullscreen"), std::string::npos) << out;
        }
    }
}

TEST_F(ctx_test, a_bad_exitafter_value_is_named_as_the_fault)
{
    // There are two different complaints. Text that is not a number to its last character is "not
    // a number", so "5x" fails despite its leading digit. A number outside the range gets the
    // other message, and 99999999999, too large for a 32-bit int, is refused there instead of
    // wrapping round.
    struct { const char *value; const char *says; } cases[] = {
        { "abc", "'abc' is not a number" },
        { "5x", "'5x' is not a number" },
        { "", "'' is not a number" },
        { "0", "'0' is not a number of seconds from 1" },
        { "-3", "'-3' is not a number of seconds from 1" },
        { "99999999999", "'99999999999' is not a number of seconds from 1" },
    };
    for (auto &c : cases) {
        ctx.cfg.cli_opts_mask = VORN_CLI_ALL;
        std::vector<char *> argv;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        cerr err = run_cli(&ctx, { "-e", c.value }, argv);
        std::string out = testing::internal::GetCapturedStdout();
        std::string text = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.err, CERR_INVALID_ARGUMENTS) << c.value;
        // The message uses the long name although the line had "-e". The usage text follows on
        // standard output, while the complaint itself goes to standard error.
        EXPECT_NE(text.find(std::string("option '--exitafter': ") + c.says), std::string::npos) << text;
        EXPECT_EQ(text.find("Unrecognized option"), std::string::npos) << text;
        EXPECT_NE(out.find("Usage:"), std::string::npos) << out;
    }
}

// A known option without the value it takes is named as written, with
// what it needs, and not called unrecognized.
TEST_F(ctx_test, an_option_without_its_value_says_it_needs_one)
{
    // With networking configured, "-S" gets as far as looking for its value. Without it the
    // refusal would be about networking and the test would miss its point.
    struct networking_config net = {};
    ctx.cfg.networking = &net;
    struct { std::vector<std::string> args; const char *says; } cases[] = {
        { { "-e" }, "option '-e' needs a value (<seconds>)" },
        { { "--exitafter" }, "option '--exitafter' needs a value (<seconds>)" },
        { { "-S" }, "option '-S' needs a value (<IP>)" },
        { { "-FS" }, "option '-S' needs a value (<IP>)" },
        { { "--server" }, "option '--server' needs a value (<IP>)" },
    };
    for (auto &c : cases) {
        ctx.cfg.cli_opts_mask = VORN_CLI_ALL;
        std::vector<char *> argv;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        cerr err = run_cli(&ctx, c.args, argv);
        std::string out = testing::internal::GetCapturedStdout();
        std::string text = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.err, CERR_INVALID_ARGUMENTS) << c.args[0];
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(text.find("Unrecognized option"), std::string::npos) << text;
        EXPECT_NE(out.find("Usage:"), std::string::npos) << out;
    }
    // A refused option must not have stored anything. The pointer is then taken out of the context
    // because net ends with this test, before TearDown runs.
    EXPECT_EQ(net.server_ip, nullptr);
    ctx.cfg.networking = nullptr;
}

// Counts its calls through the callback data and leaves the index alone, so the parser itself
// moves on to the next argument. Returning OK marks the option as taken.
static cerr take_unknown(struct vorn_context *, void *data, int *index)
{
    (*(int *)data)++;
    (void)index;
    return cerr_ok();
}

TEST_F(ctx_test, unknown_option_handler)
{
    int seen = 0;
    ctx.cfg.unknown_opt_cb = take_unknown;
    ctx.cfg.callback_data = &seen;
    std::vector<char *> argv;
    // The known option sits between two unknown ones: the handler must see exactly those two, and
    // parsing must go on after the first for "-F" to take effect.
    EXPECT_FALSE(cerr_failed(run_cli(&ctx, { "--one", "-F", "--two" }, argv)));
    EXPECT_EQ(seen, 2);
    EXPECT_TRUE(ctx.fullscreen);
}

// -- timers -------------------------------------------------------------------

static std::string fired;

// What a timer callback gets as its data. The timer holds only a pointer to it, so a probe must
// outlive its timer's last firing.
struct timer_probe {
    // Appended to fired when the timer goes off, so the order of firing can be read as a string.
    char                name;
    struct vorn_context *ctx;
    // Needed only by probes that re-arm or cancel their own timer. It can be filled in only after
    // vorn_timer_set has returned the timer; the others leave it null.
    vorn_timer          *self;
    double              rearm;  // < 0: don't re-arm
};

static void probe_fire(void *data)
{
    auto *p = (timer_probe *)data;
    fired += p->name;
    if (p->rearm >= 0) {
        double d = p->rearm;
        // Cleared before re-arming so that a probe re-arms once. Otherwise a delay of 0 would keep
        // the timer pending for ever.
        p->rearm = -1;
        // Passing the probe's own timer arms that one again instead of making a new one, and this
        // happens while the timer is still being run.
        vorn_timer_set(p->ctx, p->self, probe_fire, p, d);
    }
}

TEST_F(ctx_test, timers_fire_in_order)
{
    fired.clear();
    set_time(100);
    timer_probe a{ 'a', &ctx, nullptr, -1 }, b{ 'b', &ctx, nullptr, -1 }, c{ 'c', &ctx, nullptr, -1 },
        d{ 'd', &ctx, nullptr, -1 };
    // Armed at 100, these fall due at 103, 101, 102 and 102, so the order of arming differs from
    // the order of firing.
    vorn_timer_set(&ctx, nullptr, probe_fire, &a, 3);
    vorn_timer_set(&ctx, nullptr, probe_fire, &b, 1);
    vorn_timer_set(&ctx, nullptr, probe_fire, &c, 2);
    vorn_timer_set(&ctx, nullptr, probe_fire, &d, 2);   // same time as c: after it
    vorn_timers_run(&ctx);
    EXPECT_EQ(fired, "");
    // Exactly the due time of c and d: a timer fires when its time is reached, not only once it
    // has passed. a has a second to go and waits for the next run.
    set_time(102);
    vorn_timers_run(&ctx);
    EXPECT_EQ(fired, "bcd");
    set_time(110);
    vorn_timers_run(&ctx);
    EXPECT_EQ(fired, "bcda");
    EXPECT_TRUE(list_empty(&ctx.timers));
}

// While the window is away the world stands: timers keep the time they had
// left, and the frame after the sleep is timed as a first frame.
TEST_F(ctx_test, idle_time_moves_nothing_on)
{
    fired.clear();
    set_time(100);
    timer_probe a{ 'a', &ctx, nullptr, -1 };
    vorn_timer_set(&ctx, nullptr, probe_fire, &a, 2);
    // The timer was due at 102 and the 50 seconds away move it to 152. That is why the run at 130
    // fires nothing and the one at 152 does.
    vorn_idle(&ctx, 50.0);
    // A zero previous time marks the next frame as a first one, which gets the fixed 16 ms instead
    // of the length of the sleep.
    EXPECT_EQ(ctx.fps.ts_prev.tv_sec, 0);
    vorn_fps_calc(&ctx, &ctx.fps);
    EXPECT_NEAR(vorn_frame_time(&ctx), 0.016, 1e-9);

    set_time(130);
    vorn_timers_run(&ctx);
    EXPECT_EQ(fired, "");
    set_time(152);
    vorn_timers_run(&ctx);
    EXPECT_EQ(fired, "a");

    // A paused engine's timers are moved on when the pause ends, not twice.
    vorn_timer_set(&ctx, nullptr, probe_fire, &a, 2);
    // The flag is set directly, so no pause time is recorded and only the check inside vorn_idle
    // is at work. The due time must come out exactly as it was.
    ctx.paused = true;
    double due = list_first_entry(&ctx.timers, vorn_timer, entry)->time;
    vorn_idle(&ctx, 50.0);
    EXPECT_EQ(list_first_entry(&ctx.timers, vorn_timer, entry)->time, due);
    ctx.paused = false;
    // Drops the timer that never fired. TearDown makes the same call again, so it has to cope with
    // an empty list.
    vorn_timers_done(&ctx);
}

TEST_F(ctx_test, timer_rearm)
{
    fired.clear();
    set_time(10);
    // Both timers fall due at 11. This one re-arms for 16, the other with no delay for 11 again.
    timer_probe later{ 'l', &ctx, nullptr, 5 };
    timer_probe now{ 'n', &ctx, nullptr, 0 };
    later.self = vorn_timer_set(&ctx, nullptr, probe_fire, &later, 1).val;
    now.self = vorn_timer_set(&ctx, nullptr, probe_fire, &now, 1).val;

    set_time(11);
    vorn_timers_run(&ctx);
    // The second timer is already due again at 11 but must wait for the next run. If one run also
    // took timers armed during it, a zero delay could keep it from ending.
    EXPECT_EQ(fired, "ln");
    // Re-armed, even for "now": both are pending again, neither was freed.
    set_time(11.5);
    vorn_timers_run(&ctx);
    EXPECT_EQ(fired, "lnn");
    set_time(16);
    vorn_timers_run(&ctx);
    EXPECT_EQ(fired, "lnnl");
    EXPECT_TRUE(list_empty(&ctx.timers));
}

// Cancels the timer whose callback is running, so the runner must not touch or free that timer
// afterwards.
static void cancel_self(void *data)
{
    auto *p = (timer_probe *)data;
    fired += p->name;
    vorn_timer_cancel(p->ctx, p->self);
}

TEST_F(ctx_test, timer_cancelling_itself)
{
    fired.clear();
    set_time(1);
    timer_probe p{ 'c', &ctx, nullptr, -1 };
    p.self = vorn_timer_set(&ctx, nullptr, cancel_self, &p, 1).val;
    // Due at the same moment and queued behind the first. It must still fire, which shows that the
    // cancelling does not break the walk through the list.
    timer_probe q{ 'q', &ctx, nullptr, -1 };
    vorn_timer_set(&ctx, nullptr, probe_fire, &q, 1);
    set_time(2);
    vorn_timers_run(&ctx);      // ASan: no use after free, no double free
    EXPECT_EQ(fired, "cq");
    EXPECT_TRUE(list_empty(&ctx.timers));
}

TEST_F(ctx_test, timer_arming_errors_and_cancel)
{
    set_time(1);
    timer_probe p{ 'p', &ctx, nullptr, -1 };
    // A negative delay and a missing callback are both refused, and the list stays empty after
    // them.
    EXPECT_EQ(vorn_timer_set(&ctx, nullptr, probe_fire, &p, -1).err.err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(vorn_timer_set(&ctx, nullptr, nullptr, &p, 1).err.err, CERR_INVALID_ARGUMENTS);
    // Makes the next allocation fail, which is the one for the new timer. It works once: the
    // arming further down succeeds without a reset.
    mem_fail_inject(0);
    EXPECT_EQ(vorn_timer_set(&ctx, nullptr, probe_fire, &p, 1).err.err, CERR_NOMEM);
    EXPECT_TRUE(list_empty(&ctx.timers));

    // Armed at 1, t is due at 2 and u at 3, so t stands first. Re-arming t with a delay of 3 makes
    // it due at 4 and puts it behind u.
    vorn_timer *t = vorn_timer_set(&ctx, nullptr, probe_fire, &p, 1).val;
    vorn_timer *u = vorn_timer_set(&ctx, nullptr, probe_fire, &p, 2).val;
    // Re-arming a pending timer moves it; the list holds it once.
    vorn_timer_set(&ctx, t, probe_fire, &p, 3);
    EXPECT_EQ(list_first_entry(&ctx.timers, vorn_timer, entry), u);
    EXPECT_EQ(list_last_entry(&ctx.timers, vorn_timer, entry), t);
    vorn_timer_cancel(&ctx, u);
    EXPECT_EQ(list_first_entry(&ctx.timers, vorn_timer, entry), t);

    // A timer on the stack that was never armed. Cancelling it must only log and must not free it.
    // ctx.timers still holds t at this point, so the complaint concerns this timer's own entry.
    vorn_timer loose;
    list_init(&loose.entry);
    testing::internal::CaptureStderr();
    vorn_timer_cancel(&ctx, &loose);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("deleting timer while timer list is empty"),
              std::string::npos);
}

TEST_F(ctx_test, timers_pause)
{
    fired.clear();
    set_time(100);
    timer_probe p{ 'p', &ctx, nullptr, -1 };
    vorn_timer_set(&ctx, nullptr, probe_fire, &p, 2);

    // The command toggles, so sending the same message twice pauses and then resumes.
    struct message m = {};
    m.type = MT_COMMAND;
    m.cmd.toggle_pause = 1;
    vorn_handle_command(&ctx, &m, nullptr);
    EXPECT_TRUE(vorn_is_paused(&ctx));
    // Past the original due time of 102, yet nothing fires during the pause. Resuming at 105 adds
    // the five paused seconds, which makes the timer due at 107.
    set_time(105);
    vorn_timers_run(&ctx);
    EXPECT_EQ(fired, "");
    vorn_handle_command(&ctx, &m, nullptr);
    EXPECT_FALSE(vorn_is_paused(&ctx));
    set_time(106.5);
    vorn_timers_run(&ctx);
    EXPECT_EQ(fired, "");       // still 0.5 s to go
    set_time(107);
    vorn_timers_run(&ctx);
    EXPECT_EQ(fired, "p");

    // Pause and resume within one frame changes nothing.
    vorn_timer *t = vorn_timer_set(&ctx, nullptr, probe_fire, &p, 2).val;
    // The clock does not move between the two calls below, so the pause lasts zero seconds and the
    // due time must be exactly the same.
    double when = t->time;
    vorn_timers_pause(&ctx, true);
    vorn_timers_pause(&ctx, false);
    EXPECT_EQ(t->time, when);
}

// -- frame clock and commands ---------------------------------------------------

static int status_count;
static uint32_t last_fps;

static int count_status(struct vorn_context *, struct message *m, void *)
{
    // Other commands pass without being counted, so both variables describe status commands alone.
    if (m->cmd.status) {
        status_count++;
        last_fps = m->cmd.fps;
    }
    return 0;
}

TEST_F(ctx_test, frame_clock)
{
    status_count = 0;
    subscribe(&ctx, MT_COMMAND, count_status, nullptr);
    // With no previous time the frame counts as 16 ms, and 1000 / 16 = 62.5 is reported as 62. The
    // first call also sends a status command at once, with a rate of 0.
    vorn_fps_calc(&ctx, &ctx.fps);
    EXPECT_EQ(ctx.fps.ts_delta.tv_sec, 0);
    EXPECT_EQ(ctx.fps.ts_delta.tv_nsec, 16000000);
    EXPECT_EQ(ctx.fps.fps_fine, 62u);
    EXPECT_EQ(status_count, 1);
    EXPECT_EQ(last_fps, 0u);
    EXPECT_EQ(ctx.fps.frame_count, 1u);

    // A frame of 1.25 s counts as 1.25 s.
    ctx.fps.ts_prev.tv_sec -= 1;
    // Puts the previous frame 1.25 seconds further back. If the nanoseconds go below zero, a
    // second is borrowed: 100000000 becomes -150000000 and then 850000000, with one second less.
    ctx.fps.ts_prev.tv_nsec -= 250000000;
    if (ctx.fps.ts_prev.tv_nsec < 0) {
        ctx.fps.ts_prev.tv_nsec += 1000000000;
        ctx.fps.ts_prev.tv_sec -= 1;
    }
    vorn_fps_calc(&ctx, &ctx.fps);
    // One frame in 1.25 seconds is a rate of 0.8, reported as 1 and not as 0. The frame time has a
    // tolerance because real time passes between the two calls.
    EXPECT_EQ(ctx.fps.fps_fine, 1u);
    EXPECT_NEAR(vorn_frame_time(&ctx), 1.25, 0.05);

    // A long stall is clamped for the frame logic.
    ctx.fps.ts_delta = { 30, 0 };
    EXPECT_EQ(vorn_frame_time(&ctx), VORN_MAX_FRAME_TIME);
}

TEST_F(ctx_test, exit_after_countdown)
{
    struct message m = {};
    m.type = MT_COMMAND;
    m.cmd.status = 1;

    // Each status command takes one off: three from 3 leave 0, and one more from 0 leaves -1. At
    // -1 the countdown is off and stays there however many arrive.
    struct { int start; int commands; int left; } cases[] = {
        { 3, 3, 0 }, { 3, 2, 1 }, { 0, 1, -1 }, { -1, 5, -1 },
    };
    for (auto &c : cases) {
        ctx.exit_after = c.start;
        for (int i = 0; i < c.commands; i++)
            vorn_handle_command(&ctx, &m, nullptr);
        EXPECT_EQ(ctx.exit_after, c.left) << c.start;
    }

    // The status field is still set, so only the message type can keep the countdown from moving.
    m.type = MT_INPUT;
    ctx.exit_after = 2;
    vorn_handle_command(&ctx, &m, nullptr);
    EXPECT_EQ(ctx.exit_after, 2);
}

// -- start-up and teardown ----------------------------------------------------

TEST(vorn_init, null_config)
{
    char a0[] = "prog";
    char *argv[] = { a0, nullptr };
    // A null config starts the engine with no subsystem asked for. The option mask is then filled
    // in as "all", and the getters for shaders and sound give null.
    auto res = vorn_init(nullptr, 1, argv, nullptr);
    ASSERT_FALSE(cerr_failed(res.err));
    struct vorn_context *ctx = res.val;
    EXPECT_EQ(vorn_get_config(ctx)->cli_opts_mask, (unsigned int)VORN_CLI_ALL);
    EXPECT_EQ(ctx->exit_after, -1);
    EXPECT_STREQ(vorn_get_os(ctx)->name, "Linux");
    EXPECT_EQ(vorn_get_shaders(ctx), nullptr);
    EXPECT_EQ(vorn_get_sound(ctx), nullptr);
    EXPECT_TRUE(list_empty(vorn_lut_list(ctx)));
    vorn_done(ctx, 0);
}

// Sound starts before graphics and stops after them; the silent driver
// gives a ready context without an audio device.
TEST(vorn_init, sound_context)
{
    // Stays set for the rest of the process and replaces any value given from outside.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    struct vorn_config cfg = {};
    cfg.flags = VORN_CFG_SOUND | VORN_CFG_LOG_QUIET;
    auto res = vorn_init(&cfg, 0, nullptr, nullptr);
    ASSERT_FALSE(cerr_failed(res.err));
    ASSERT_NE(vorn_get_sound(res.val), nullptr);
    EXPECT_TRUE(vorn_get_sound(res.val)->ready);
    vorn_done(res.val, 0);
}

// Without a sound device the engine says so once and runs silent; the
// library of the ALSA driver says nothing of its own.
TEST(vorn_init, no_sound_device_is_said_once)
{
    // The first name matches no driver. The second is a real one, which fails only on a machine
    // without a card, hence the look at ready below.
    for (const char *driver : { "no-such-driver", "alsa" }) {
        // A global read at start-up. It is cleared before and after each round so that the driver
        // chosen here does not reach other tests.
        sound_mixer_config = {};
        sound_mixer_config.driver = driver;
        struct vorn_config cfg = {};
        // Logging is not made quiet here, because the log line is what the test looks for.
        cfg.flags = VORN_CFG_SOUND;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto res = vorn_init(&cfg, 0, nullptr, nullptr);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(cerr_failed(res.err));
        // Read before vorn_done, which ends the context it belongs to.
        bool ready = vorn_get_sound(res.val)->ready;
        vorn_done(res.val, 0);
        sound_mixer_config = {};
        // A machine with a sound card plays: nothing to say.
        if (ready)
            continue;
        const std::string said = "no sound device: running silent\n";
        EXPECT_NE(out.find(said), std::string::npos) << driver << ": " << out;
        // The first and the last place the line is found are the same, so it was logged once.
        EXPECT_EQ(out.find(said), out.rfind(said)) << out;
        EXPECT_EQ(err.find("ALSA"), std::string::npos) << driver << ": " << err;
    }
}

TEST(vorn_init, invalid_config_and_help)
{
    struct vorn_config cfg = {};
    cfg.flags = VORN_CFG_UI;
    // The same rule as in the vorn_config test, the UI without graphics, here stopping start-up
    // itself.
    EXPECT_EQ(vorn_init(&cfg, 0, nullptr, nullptr).err.err, CERR_INVALID_ARGUMENTS);

    char a0[] = "prog", a1[] = "-h";
    char *argv[] = { a0, a1, nullptr };
    testing::internal::CaptureStdout();
    auto res = vorn_init(nullptr, 2, argv, nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(res.err.err, CERR_EXIT_NORMALLY);
    // Help ends start-up without a context, so there is nothing to pass to vorn_done.
    EXPECT_EQ(res.val, nullptr);
}

// Start the settings alone as a user with no home directory at all (HOME
// unset or empty, none in the user database) and abort on error set; exit
// 0 when start-up went on without settings.
static void start_without_home(uid_t stranger, const char *home)
{
    // Giving up root cannot be undone, so this must run in a child process. The exit codes tell
    // the stages apart: 2 for no change of user, 3 for a failed start or settings that turned up
    // after all.
    if (setuid(stranger))
        _exit(2);
    if (home)
        setenv("HOME", home, 1);
    else
        unsetenv("HOME");
    struct vorn_config cfg = {};
    cfg.flags = VORN_CFG_SETTINGS;
    char a0[] = "prog", a1[] = "-E";
    char *argv[] = { a0, a1, nullptr };
    auto res = vorn_init(&cfg, 2, argv, nullptr);
    if (cerr_failed(res.err) || vorn_get_settings(res.val))
        _exit(3);
    vorn_done(res.val, 0);
    _exit(0);
}

// Without a home directory a warning says what is missing, abort on error
// (-E) does not end the start on it, and the engine runs on without
// settings.
TEST(vorn_init, no_home_directory_is_said_and_settings_go)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can become a user the user database does not know";
    uid_t stranger = 54321;
    // Moves on to the first number that the user database has no entry for, so no home directory
    // can come from there.
    while (getpwuid(stranger))
        stranger++;

    const struct {
        const char  *home;
        const char  *said;
    } cases[] = {
        { nullptr, "not set" },
        { "", "empty" },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.said);
        // The expected text is a regular expression matched against the child's standard error,
        // hence the escaped brackets.
        EXPECT_EXIT(start_without_home(stranger, c.home), testing::ExitedWithCode(0),
                    std::string("no home directory for the settings file \\(HOME is ") + c.said +
                    " and the user database names none\\): going on without settings");
    }
}

// Store a setting past a file-size limit (`ulimit -f`) below the file's
// size, as F3 does, and end; exit 0 when the engine lived through it.
static void store_past_the_file_size_limit(void)
{
    // Whatever an earlier start in this process left.
    signal(SIGXFSZ, SIG_DFL);
    // Room for the captured log, not for the file.
    struct rlimit limit;
    // Read first to keep the hard limit as it is; only the soft one is lowered.
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 1024;
    if (setrlimit(RLIMIT_FSIZE, &limit))
        _exit(2);
    struct vorn_config cfg = {};
    cfg.flags = VORN_CFG_SETTINGS;
    auto res = vorn_init(&cfg, 0, nullptr, nullptr);
    struct settings *s = cerr_failed(res.err) ? nullptr : vorn_get_settings(res.val);
    // The old file must have been loaded, or the write would not be replacing anything.
    if (!s || !s->loaded)
        _exit(3);
    settings_set_num(s, NULL, "music_volume", 0.75);
    vorn_done(res.val, 0);
    _exit(0);
}

// A write the file-size limit cuts short fails as one onto a full disk
// does: a warning, the old file whole, no temporary left, and the engine
// goes on.
TEST(vorn_init, file_size_limit_fails_a_settings_write_as_a_full_disk)
{
    std::string home = getenv("HOME");
    std::string file = home + "/.vorn.json";
    // The 2000 letters take the file past the 1024-byte limit, and the stored 0.5 differs from the
    // 0.75 set later, so there is a real change to write.
    std::string text = "{\"music_volume\": 0.5, \"keep\": \"" + std::string(2000, 'k') + "\"}";
    spit(file, text);

    // Going over the limit raises SIGXFSZ, which by default kills the process. Exit code 0
    // therefore shows that the engine turns it into an ordinary write error, "File too large".
    EXPECT_EXIT(store_past_the_file_size_limit(), testing::ExitedWithCode(0),
                "couldn't write " + file + ": File too large");
    EXPECT_EQ(slurp(file), text);
    for (auto &entry : std::filesystem::directory_iterator(home))
        EXPECT_NE(entry.path().extension(), ".tmp") << "left behind: " << entry.path();
    // Removed so that later starts in this home directory do not load it.
    std::filesystem::remove(file);
}

static cerr failing_early_init(struct vorn_context *, void *)
{
    return cerr_error_reason(CERR_NOT_FOUND, "early");
}

// An error from the early callback stops start-up, and vorn_init passes on its code and its reason
// unchanged.
TEST(vorn_init, early_init_failure)
{
    struct vorn_config cfg = {};
    cfg.early_init_cb = failing_early_init;
    auto res = vorn_init(&cfg, 0, nullptr, nullptr);
    EXPECT_EQ(res.err.err, CERR_NOT_FOUND);
    EXPECT_STREQ(res.err.reason.fmt, "early");
}

static int commands_seen, fuzzer_commands_seen, inputs_seen;

static int count_command(struct vorn_context *, struct message *m, void *)
{
    commands_seen++;
    if (m->cmd.input_fuzzer)
        fuzzer_commands_seen++;
    return 0;
}

static int count_input(struct vorn_context *, struct message *, void *)
{
    inputs_seen++;
    return 0;
}

// Runs as the early callback because the command under test is sent during start-up. A
// subscription made after vorn_init has returned would miss it.
static cerr watch_commands(struct vorn_context *ctx, void *)
{
    return subscribe(ctx, MT_COMMAND, count_command, NULL);
}

// An even draw makes the generator send a message at once.
static int even_rand(void) { return 0; }

// "--random-input" switches the random input generator on with one command
// as start-up ends; without it the generator stays off. The generator cannot
// be switched off again, so the case without the option comes first.
TEST(vorn_init, random_input_option)
{
    struct { std::vector<std::string> args; int fuzzer_commands; int inputs; } cases[] = {
        { { "prog" }, 0, 0 },
        { { "prog", "-e", "5" }, 0, 0 },
        { { "prog", "--random-input" }, 1, 1 },
        { { "prog", "-R" }, 1, 1 },
    };
    // Replaces the source of random numbers, so one step of the generator gives a known result.
    fuzzer_set_random(even_rand, NULL);
    for (auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<char *> argv;
        // Taken by reference: argv must point at the strings in the row, which live until
        // vorn_done, and not at copies that end with each pass.
        for (auto &a : c.args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        commands_seen = fuzzer_commands_seen = inputs_seen = 0;

        struct vorn_config cfg = {};
        cfg.flags = VORN_CFG_INPUT | VORN_CFG_LOG_QUIET;
        cfg.early_init_cb = watch_commands;
        auto res = vorn_init(&cfg, (int)c.args.size(), argv.data(), nullptr);
        ASSERT_FALSE(cerr_failed(res.err));
        EXPECT_EQ(fuzzer_commands_seen, c.fuzzer_commands);
        EXPECT_EQ(commands_seen, c.fuzzer_commands);     // nothing else on the way

        // Subscribed only after start-up, so the count covers just the single step below: one
        // message with the generator on, none with it off.
        ASSERT_FALSE(cerr_failed(subscribe(res.val, MT_INPUT, count_input, NULL)));
        fuzzer_input_step(res.val);
        EXPECT_EQ(inputs_seen, c.inputs);
        vorn_done(res.val, 0);
    }
    fuzzer_set_random(NULL, NULL);
}

TEST(vorn_init, networking_copy)
{
    struct networking_config net = {};
    net.server_ip = "1.2.3.4";
    struct vorn_config cfg = {};
    cfg.networking = &net;
    char a0[] = "prog", a1[] = "-S", a2[] = "5.6.7.8";
    char *argv[] = { a0, a1, a2, nullptr };
    auto res = vorn_init(&cfg, 3, argv, nullptr);
    ASSERT_FALSE(cerr_failed(res.err));
    // The engine works on its own copy of the networking config, which also points back to the
    // context. The option changes the address in the copy, and the caller's struct keeps the old
    // one.
    struct networking_config *copy = vorn_get_config(res.val)->networking;
    EXPECT_NE(copy, &net);
    EXPECT_EQ(copy->ctx, res.val);
    EXPECT_STREQ(copy->server_ip, "5.6.7.8");
    EXPECT_STREQ(net.server_ip, "1.2.3.4");
    vorn_done(res.val, 0);
}

TEST(vorn_restart, needs_a_command_line)
{
    auto res = vorn_init(nullptr, 0, nullptr, nullptr);
    ASSERT_FALSE(cerr_failed(res.err));
    // Started without arguments, the engine has nothing to run itself with again. The refusal
    // leaves the context in place, so it still has to be ended.
    EXPECT_EQ(vorn_restart(res.val).err.err, CERR_INVALID_ARGUMENTS);
    vorn_done(res.val, 0);
}

// Lets the gtest filter through, which the engine's parser does not know and would otherwise
// refuse.
static cerr accept_unknown(struct vorn_context *, void *, int *)
{
    return cerr_ok();
}

static void restart_as_no_test(void)
{
    // The first argument is not a path to the program, so the restart has to find the running
    // executable by other means.
    static char self[] = "vorn_test_restarted", filter[] = "--gtest_filter=none.such";
    static char *argv[] = { self, filter, nullptr };
    struct vorn_config cfg = {};
    cfg.unknown_opt_cb = accept_unknown;
    auto res = vorn_init(&cfg, 2, argv, environ);
    if (cerr_failed(res.err))
        exit(3);
    // Does not return when it works, because the new image takes over the process. Code 4
    // therefore means the restart failed, and 3 that start-up did.
    vorn_restart(res.val);
    exit(4);
}

TEST(vorn_restart, runs_this_program_again)
{
    // The restarted image is this test program, told to run no test: it
    // exits 0 only if the exec of the running program worked.
    EXPECT_EXIT(restart_as_no_test(), ::testing::ExitedWithCode(0), "");
}
