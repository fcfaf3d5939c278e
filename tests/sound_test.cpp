#include <gtest/gtest.h>

#include "core/librarian.h"
#include "core/memory.h"
#include "core/messagebus.h"
#include "core/sound.h"
#include "core/vorn.h"
#include "tests/sound_test_files.h"
#include "tests/test_capture.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

// -- fixture ----------------------------------------------------------------

// Counts the sound-ready commands the bus delivers.
static int nr_sound_ready;
static int count_ready(struct vorn_context *, struct message *m, void *)
{
    if (m->cmd.sound_ready)
        nr_sound_ready++;
    return 0;
}

// An engine context with a message bus, an asset directory of generated
// sounds and a sound context on a manual stereo 48000 Hz engine (or, with
// `broken`, on a driver that does not exist: not ready).
class sound_test : public ::testing::Test {
protected:
    struct vorn_context ctx = {};
    sound_context *sctx = NULL;
    std::string base;
    // The ramp sound: 6 stereo frames, left 1..6, right -1..-6.
    std::vector<float> ramp = { 1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 6, -6 };
    static int marker;

    void SetUp() override
    {
        ASSERT_FALSE(cerr_failed(messagebus_init(&ctx)));
        std::string tmpl = std::string(getenv("HOME")) + "/snd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        base = tmpl + "/";
        fs::create_directories(base + "asset");
        ASSERT_EQ(librarian_init(base.c_str()).err, CERR_OK);

        write_asset("ramp.wav", make_sound_file(ramp, 2, 48000));
        write_asset("other.wav", make_sound_file(std::vector<float>(8, 0.5f), 2, 48000));
        std::vector<uint8_t> garbage(256);
        for (size_t i = 0; i < garbage.size(); i++)
            garbage[i] = (uint8_t)(i * 91 + 7);
        write_asset("garbage.ogg", garbage);
        // A file whose header says 6 frames and whose data holds 4.
        auto cut = make_sound_file(ramp, 2, 48000);
        cut.resize(cut.size() - 2 * 2 * sizeof(float));
        write_asset("cut.wav", cut);

        nr_sound_ready = 0;
        subscribe(&ctx, MT_COMMAND, count_ready, &marker);
    }

    void start(bool broken = false)
    {
        sound_mixer_config = {};
        if (broken)
            sound_mixer_config.driver = "no-such-driver";
        else
            sound_mixer_config = { .driver = NULL, .manual = true, .channels = 2, .rate = 48000 };
        cres(sound_context *) res = sound_init(&ctx);
        ASSERT_EQ(res.err.err, CERR_OK);
        sctx = res.val;
        ASSERT_NE(sctx, nullptr);
        ASSERT_EQ(sctx->ready, !broken);
    }

    void TearDown() override
    {
        if (sctx)
            sound_done(sctx);
        sound_mixer_config = {};
        messagebus_done(&ctx);
    }

    void write_asset(const char *name, const std::vector<uint8_t> &bytes)
    {
        std::ofstream(base + "asset/" + name, std::ios::binary)
            .write((const char *)bytes.data(), (std::streamsize)bytes.size());
    }

    std::vector<float> pull(size_t frames)
    {
        std::vector<float> out(frames * 2, -99.0f);
        mixer_pull(&sctx->engine, out.data(), frames);
        return out;
    }

    struct sound *make(const char *name, cerr_enum expect = CERR_OK)
    {
        cres(struct sound *) res = ref_new_checked(sound, .name = name, .sctx = sctx);
        EXPECT_EQ(res.err.err, expect) << name;
        return res.val;
    }

    size_t nr_sounds()
    {
        size_t n = 0;
        struct sound *s;
        list_for_each_entry(s, &sctx->sounds, entry)
            n++;
        return n;
    }
};
int sound_test::marker;

// The ramp's first n frames times a gain.
static std::vector<float> ramp_frames(const std::vector<float> &ramp, size_t from, size_t n,
                                      float gain = 1.0f)
{
    std::vector<float> out;
    for (size_t i = from * 2; i < (from + n) * 2; i++)
        out.push_back(ramp[i] * gain);
    return out;
}

static std::vector<float> cat(std::vector<float> a, const std::vector<float> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// -- context and sounds -------------------------------------------------------

TEST_F(sound_test, ready_engine_announces_itself_once)
{
    start();
    EXPECT_EQ(nr_sound_ready, 1);
    EXPECT_EQ(mixer_channels(&sctx->engine), 2u);
}

TEST_F(sound_test, not_ready_keeps_stored_values)
{
    start(true);
    EXPECT_EQ(nr_sound_ready, 0);

    // Nothing is decoded, so even a missing asset makes a sound.
    struct sound *s = make("missing.ogg");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->samples, nullptr);
    EXPECT_EQ(sound_get_gain(s), 0.0f);
    sound_set_gain(s, 0.7f);
    sound_set_looping(s, true);
    EXPECT_EQ(sound_get_gain(s), 0.7f);
    EXPECT_TRUE(s->looping);
    sound_play(s);
    EXPECT_TRUE(s->play_pending);

    // No chain without a running engine.
    cres(struct sound_effect_chain *) chain =
        ref_new_checked(sound_effect_chain, .sctx = sctx);
    EXPECT_EQ(chain.err.err, CERR_INVALID_ARGUMENTS);
    chain = ref_new_checked(sound_effect_chain, .sctx = NULL);
    EXPECT_EQ(chain.err.err, CERR_INVALID_ARGUMENTS);

    // Routing an undecoded sound only updates the links.
    sound_set_effect_chain(s, NULL);
    EXPECT_EQ(s->effect_chain, nullptr);
    // sound_done drops it without an engine.
}

TEST_F(sound_test, creation_errors)
{
    start();
    struct {
        const char  *name;
        cerr_enum   err;
    } cases[] = {
        { "missing.ogg", CERR_SOUND_NOT_LOADED },
        { "garbage.ogg", CERR_SOUND_NOT_LOADED },
        { NULL, CERR_INVALID_ARGUMENTS },
    };
    unsigned long live = ref_class_sound.nr_active;
    for (auto &c : cases) {
        cres(struct sound *) res = ref_new_checked(sound, .name = c.name, .sctx = sctx);
        EXPECT_EQ(res.err.err, c.err);
        EXPECT_EQ(res.val, nullptr);
        EXPECT_EQ(res.err.reason.fmt, nullptr);
    }
    cres(struct sound *) res = ref_new_checked(sound, .name = "ramp.wav", .sctx = NULL);
    EXPECT_EQ(res.err.err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(nr_sounds(), 0u);
    EXPECT_EQ(ref_class_sound.nr_active, live);

    // Out of memory while decoding: the same error, nothing left behind.
    for (long n = 0; n < 8; n++) {
        mem_fail_inject(n);
        res = ref_new_checked(sound, .name = "ramp.wav", .sctx = sctx);
        mem_fail_inject(-1);
        if (!cerr_failed(res.err)) {
            ref_put(res.val);
            continue;
        }
        EXPECT_TRUE(res.err.err == CERR_SOUND_NOT_LOADED || res.err.err == CERR_NOMEM) << n;
        EXPECT_EQ(nr_sounds(), 0u);
    }
}

// A small file at a rate no sound is made at, or one playing for hours:
// refused when it is opened, before its length at the engine's rate sizes
// anything (2000 frames at 1 Hz would take 384 MB at 48000 Hz), with a
// warning naming the file and what is wrong.
TEST_F(sound_test, absurd_rate_or_length_refused_at_open)
{
    start();
    const int u8 = SF_FORMAT_WAV | SF_FORMAT_PCM_U8;
    write_asset("1hz-short.wav", make_sound_file(std::vector<float>(2000, 0.25f), 1, 1, u8));
    write_asset("1hz-long.wav", make_sound_file(std::vector<float>(1000000, 0.25f), 1, 1, u8));
    size_t too_long = (size_t)MIXER_MIN_FILE_RATE * (MIXER_MAX_FILE_SECONDS + 1);
    write_asset("long.wav", make_sound_file(std::vector<float>(too_long, 0.25f), 1,
                                            MIXER_MIN_FILE_RATE, u8));
    write_asset("fast.wav", make_sound_file(std::vector<float>(100, 0.25f), 1, 384000, u8));

    struct {
        const char  *name;
        std::string warning;
    } cases[] = {
        { "1hz-short.wav", "sound '1hz-short.wav': sample rate 1 Hz is not within 8000 .. 192000 Hz" },
        { "1hz-long.wav", "sound '1hz-long.wav': sample rate 1 Hz is not within 8000 .. 192000 Hz" },
        { "fast.wav", "sound 'fast.wav': sample rate 384000 Hz is not within 8000 .. 192000 Hz" },
        { "long.wav", "sound 'long.wav': 4808000 frames at 8000 Hz play longer than 600 s" },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct sound *s = NULL;
        std::string log = capture_stderr([&] { s = make(c.name, CERR_SOUND_NOT_LOADED); });
        EXPECT_EQ(s, nullptr);
        EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    }
    EXPECT_EQ(nr_sounds(), 0u);
}

TEST_F(sound_test, playback_gain_and_restart)
{
    start();
    enum step { PLAY, GAIN1, GAIN2, LOOP, PULL2, PULL8 };
    struct {
        const char          *what;
        std::vector<step>   steps;
        std::vector<float>  heard;
    } cases[] = {
        { "default gain is 1", { PLAY, PULL8 },
          cat(ramp_frames(ramp, 0, 6), std::vector<float>(4, 0.0f)) },
        { "gain 2 is twice gain 1", { GAIN2, PLAY, PULL2 }, ramp_frames(ramp, 0, 2, 2.0f) },
        { "playing again while sounding restarts", { GAIN1, PLAY, PULL2, PLAY, PULL2 },
          cat(ramp_frames(ramp, 0, 2), ramp_frames(ramp, 0, 2)) },
        { "a finished sound plays again from the start", { PLAY, PULL8, PLAY, PULL2 },
          cat(cat(ramp_frames(ramp, 0, 6), std::vector<float>(4, 0.0f)), ramp_frames(ramp, 0, 2)) },
        { "looping", { LOOP, PLAY, PULL8 }, cat(ramp_frames(ramp, 0, 6), ramp_frames(ramp, 0, 2)) },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct sound *s = make("ramp.wav");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(sound_get_gain(s), 0.0f);
        std::vector<float> heard;
        for (auto st : c.steps) {
            switch (st) {
            case PLAY: sound_play(s); break;
            case GAIN1: sound_set_gain(s, 1.0f); break;
            case GAIN2: sound_set_gain(s, 2.0f); break;
            case LOOP: sound_set_looping(s, true); break;
            case PULL2: case PULL8: heard = cat(heard, pull(st == PULL2 ? 2 : 8)); break;
            }
        }
        EXPECT_EQ(heard, c.heard);
        EXPECT_FALSE(s->play_pending);
        ref_put(s);
        EXPECT_EQ(nr_sounds(), 0u);
    }
}

TEST_F(sound_test, short_file_plays_only_decoded_frames)
{
    start();
    struct sound *s = make("cut.wav");
    ASSERT_NE(s, nullptr);
    sound_set_looping(s, true);
    sound_play(s);
    // Only the frames that are there are played: the loop wraps after 4.
    EXPECT_EQ(pull(6), cat(ramp_frames(ramp, 0, 4), ramp_frames(ramp, 0, 2)));
    ref_put(s);
}

TEST_F(sound_test, teardown_with_sounds_still_held)
{
    start();
    unsigned long live = ref_class_sound.nr_active;
    struct sound *once = make("ramp.wav");
    struct sound *twice = make("other.wav");
    ASSERT_NE(once, nullptr);
    ASSERT_NE(twice, nullptr);
    ref_get(twice);
    sound_play(once);
    sound_play(twice);

    // sound_done puts one reference each: `once` goes, `twice` is cut loose.
    sound_done(sctx);
    sctx = NULL;
    EXPECT_EQ(ref_class_sound.nr_active, live + 1);
    EXPECT_EQ(twice->sctx, nullptr);
    EXPECT_EQ(twice->samples, nullptr);

    // What the holder can still do is harmless, and its put frees it.
    sound_set_gain(twice, 0.5f);
    sound_play(twice);
    sound_set_effect_chain(twice, NULL);
    ref_put(twice);
    EXPECT_EQ(ref_class_sound.nr_active, live);
}

// -- sounds decoded on a worker ---------------------------------------------------

// A background sound keeps what it is asked before its samples are in and
// applies it all once they are; heard, it is the sound decoded at once.
TEST_F(sound_test, background_sound_applies_requests_once_decoded)
{
    start();
    struct sound_effect_chain *chain = ref_new(sound_effect_chain, .sctx = sctx);
    ASSERT_NE(chain, nullptr);
    enum step { PLAY, GAIN2, LOOP, ROUTE };
    struct {
        const char          *what;
        std::vector<step>   before;     // asked while decoding
        std::vector<float>  heard;      // the 8 frames after it is in
    } cases[] = {
        { "nothing asked: silent", {}, std::vector<float>(16, 0.0f) },
        { "play", { PLAY }, cat(ramp_frames(ramp, 0, 6), std::vector<float>(4, 0.0f)) },
        { "gain, looping and play", { GAIN2, LOOP, PLAY },
          cat(ramp_frames(ramp, 0, 6, 2.0f), ramp_frames(ramp, 0, 2, 2.0f)) },
        // an empty chain passes its input on
        { "routed to a chain", { ROUTE, PLAY },
          cat(ramp_frames(ramp, 0, 6), std::vector<float>(4, 0.0f)) },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        cres(struct sound *) res = ref_new_checked(sound, .name = "ramp.wav", .sctx = sctx,
                                                   .background = true);
        ASSERT_EQ(res.err.err, CERR_OK);
        struct sound *s = res.val;
        ASSERT_NE(s->loader, nullptr);
        for (auto st : c.before) {
            switch (st) {
            case PLAY: sound_play(s); break;
            case GAIN2: sound_set_gain(s, 2.0f); break;
            case LOOP: sound_set_looping(s, true); break;
            case ROUTE: sound_set_effect_chain(s, chain); break;
            }
        }
        // Nothing is heard before the sound has its voice.
        EXPECT_EQ(pull(2), std::vector<float>(4, 0.0f));

        sound_load_wait(s);
        EXPECT_EQ(s->loader, nullptr);
        EXPECT_FALSE(s->play_pending);
        EXPECT_EQ(s->voice.out, s->effect_chain ? &chain->node : mixer_endpoint(&sctx->engine));
        EXPECT_EQ(pull(8), c.heard);
        ref_put(s);
        EXPECT_EQ(nr_sounds(), 0u);
    }
    ref_put(chain);
}

// The frame loop's update gives the sound its voice once the worker is done.
TEST_F(sound_test, background_sound_taken_by_the_update)
{
    start();
    cres(struct sound *) res = ref_new_checked(sound, .name = "ramp.wav", .sctx = sctx,
                                               .background = true);
    ASSERT_EQ(res.err.err, CERR_OK);
    struct sound *s = res.val;
    sound_play(s);
    while (s->loader) {
        sound_update(sctx);
        std::this_thread::yield();
    }
    EXPECT_EQ(pull(2), ramp_frames(ramp, 0, 2));

    // Updating again, or waiting for a sound without a worker, changes nothing.
    sound_update(sctx);
    sound_load_wait(s);
    sound_update(NULL);
    sound_load_wait(NULL);
    EXPECT_EQ(pull(2), ramp_frames(ramp, 2, 2));
    ref_put(s);
}

// Unreadable files fail at once; a sound put or cut loose while its worker
// runs waits for it and leaves nothing behind.
TEST_F(sound_test, background_sound_errors_drop_and_teardown)
{
    start();
    unsigned long live = ref_class_sound.nr_active;
    struct {
        const char  *name;
        cerr_enum   err;
    } cases[] = {
        { "missing.ogg", CERR_SOUND_NOT_LOADED },
        { "garbage.ogg", CERR_SOUND_NOT_LOADED },
    };
    for (auto &c : cases) {
        cres(struct sound *) res = ref_new_checked(sound, .name = c.name, .sctx = sctx,
                                                   .background = true);
        EXPECT_EQ(res.err.err, c.err) << c.name;
        EXPECT_EQ(res.val, nullptr);
    }
    EXPECT_EQ(nr_sounds(), 0u);

    cres(struct sound *) dropped = ref_new_checked(sound, .name = "ramp.wav", .sctx = sctx,
                                                   .background = true);
    ASSERT_EQ(dropped.err.err, CERR_OK);
    sound_play(dropped.val);
    ref_put(dropped.val);
    EXPECT_EQ(nr_sounds(), 0u);
    EXPECT_EQ(ref_class_sound.nr_active, live);

    cres(struct sound *) held = ref_new_checked(sound, .name = "other.wav", .sctx = sctx,
                                                .background = true);
    ASSERT_EQ(held.err.err, CERR_OK);
    ref_get(held.val);
    sound_done(sctx);
    sctx = NULL;
    EXPECT_EQ(held.val->loader, nullptr);
    EXPECT_EQ(held.val->sctx, nullptr);
    EXPECT_EQ(held.val->samples, nullptr);
    sound_play(held.val);
    sound_load_wait(held.val);
    ref_put(held.val);
    EXPECT_EQ(ref_class_sound.nr_active, live);
}

// A mono file is held mono on the stereo engine, decoded at once or on a
// worker, and heard on both sides at its gain.
TEST_F(sound_test, mono_file_held_mono_heard_on_both_sides)
{
    start();
    std::vector<float> mono = { 0.5f, -0.25f, 0.125f };
    write_asset("mono.wav", make_sound_file(mono, 1, 48000));
    for (bool background : { false, true }) {
        SCOPED_TRACE(background ? "on a worker" : "at once");
        cres(struct sound *) res = ref_new_checked(sound, .name = "mono.wav", .sctx = sctx,
                                                   .background = background);
        ASSERT_EQ(res.err.err, CERR_OK);
        struct sound *s = res.val;
        sound_set_gain(s, 2.0f);
        sound_play(s);
        sound_load_wait(s);
        EXPECT_EQ(s->buffer.channels, 1u);
        EXPECT_EQ(s->buffer.nr_frames, 3u);
        EXPECT_EQ(pull(4), (std::vector<float>{ 1.0f, 1.0f, -0.5f, -0.5f, 0.25f, 0.25f, 0, 0 }));
        ref_put(s);
    }
}

// A sound dropped while the audio thread mixes it: the drop waits for the
// mixer lock before it touches the buffer the voice reads, so the audio side
// (here: this thread, holding the lock) never sees a torn buffer.
TEST_F(sound_test, dropping_a_playing_sound_waits_for_the_audio_side)
{
    start();
    struct sound *s = make("ramp.wav");
    ASSERT_NE(s, nullptr);
    sound_play(s);
    const float *frames = s->buffer.frames;
    ASSERT_NE(frames, nullptr);

    mixer_lock(&sctx->engine);
    std::thread dropper([s] { ref_put(s); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(s->buffer.frames, frames);
    EXPECT_EQ(s->buffer.nr_frames, 6u);
    EXPECT_TRUE(s->voice.playing);
    // Mixing now, as the audio thread would, reads the whole buffer intact.
    EXPECT_EQ(pull(6), ramp_frames(ramp, 0, 6, s->voice.gain));
    mixer_unlock(&sctx->engine);
    dropper.join();
    EXPECT_EQ(nr_sounds(), 0u);
}

// Sounds played, routed and dropped while a live device thread (the dummy
// driver) mixes them, round after round: the drop's locking against the
// real audio thread, with the sanitizer watching. The order within a drop
// is pinned by the test above; races this narrow are seldom hit here.
TEST_F(sound_test, dropping_sounds_while_a_device_mixes)
{
    std::vector<float> long_ramp(2 * 4800);
    for (size_t i = 0; i < long_ramp.size(); i++)
        long_ramp[i] = (float)(i % 200) / 200.0f;
    write_asset("long.wav", make_sound_file(long_ramp, 2, 48000));

    sound_mixer_config = { .driver = "dummy", .manual = false, .channels = 0, .rate = 0 };
    cres(sound_context *) res = sound_init(&ctx);
    ASSERT_EQ(res.err.err, CERR_OK);
    sctx = res.val;
    ASSERT_TRUE(sctx->ready);
    struct sound_effect_chain *chain = ref_new(sound_effect_chain, .sctx = sctx);
    ASSERT_NE(chain, nullptr);

    unsigned long live = ref_class_sound.nr_active;
    for (int round = 0; round < 200; round++) {
        struct sound *a = make("long.wav");
        struct sound *b = make("ramp.wav");
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        sound_set_looping(a, true);
        if (round & 1)
            sound_set_effect_chain(a, chain);
        sound_play(a);
        sound_play(b);
        if (round % 10 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ref_put(round & 2 ? a : b);
        ref_put(round & 2 ? b : a);
    }
    EXPECT_EQ(ref_class_sound.nr_active, live);
    ref_put(chain);
}

// -- named sound effects ------------------------------------------------------

static std::vector<std::pair<struct sound *, void *>> ready_calls;
static void on_ready(struct sound *s, void *data)
{
    ready_calls.push_back({ s, data });
}

TEST_F(sound_test, sfx_share_sounds_and_find_names)
{
    start();
    struct sfx_container a = {}, b = {};
    sfx_container_init(&a);
    sfx_container_init(&b);

    cres(struct sfx *) l = sfx_new(&a, "footstep_left", "ramp.wav", sctx);
    ASSERT_EQ(l.err.err, CERR_OK);
    sound_set_gain(l.val->sound, 0.25f);
    cres(struct sfx *) r = sfx_new(&b, "footstep_right", "ramp.wav", sctx);
    ASSERT_EQ(r.err.err, CERR_OK);
    cres(struct sfx *) dup = sfx_new(&a, "footstep_left", "other.wav", sctx);
    ASSERT_EQ(dup.err.err, CERR_OK);

    // One decoded sound per file, its gain reset by the newer effect.
    EXPECT_EQ(l.val->sound, r.val->sound);
    EXPECT_EQ(nr_sounds(), 2u);
    EXPECT_EQ(sound_get_gain(l.val->sound), 1.0f);

    struct { struct sfx_container *c; const char *name; struct sfx *found; } lookups[] = {
        { &a, "footstep_left", l.val },     // the first of two with that name
        { &b, "footstep_right", r.val },
        { &a, "Footstep_Left", NULL },
        { &a, "footstep_right", NULL },
        { &b, "", NULL },
    };
    for (auto &lk : lookups)
        EXPECT_EQ(sfx_get(lk.c, lk.name), lk.found) << lk.name;

    // Playing by name plays the found effect's sound; an absent name nothing.
    sfx_play_by_name(&a, "nothing here");
    EXPECT_EQ(pull(1), std::vector<float>({ 0, 0 }));
    sfx_play_by_name(&b, "footstep_right");
    EXPECT_EQ(pull(1), ramp_frames(ramp, 0, 1));
    sfx_play(l.val);    // restarts the shared sound
    EXPECT_EQ(pull(1), ramp_frames(ramp, 0, 1));

    // Clearing one container keeps the shared sound for the other.
    sfx_container_clearout(&a);
    EXPECT_TRUE(list_empty(&a.sfxs));
    EXPECT_EQ(nr_sounds(), 1u);
    EXPECT_EQ(sfx_get(&b, "footstep_right")->sound->ref.count, 1);
    sfx_container_clearout(&b);
    EXPECT_EQ(nr_sounds(), 0u);
    sfx_container_clearout(&b);     // empty: nothing happens
}

TEST_F(sound_test, sfx_failures_leave_the_container_unchanged)
{
    start(true);
    struct sfx_container c = {};
    sfx_container_init(&c);
    EXPECT_EQ(sfx_new(&c, "x", "ramp.wav", NULL).err.err, CERR_INVALID_ARGUMENTS);
    EXPECT_TRUE(list_empty(&c.sfxs));
    sound_done(sctx);
    sctx = NULL;

    start();
    cres(struct sfx *) res = sfx_new(&c, "x", "missing.ogg", sctx);
    EXPECT_EQ(res.err.err, CERR_SOUND_NOT_LOADED);
    EXPECT_EQ(res.val, nullptr);
    EXPECT_TRUE(list_empty(&c.sfxs));
    EXPECT_EQ(nr_sounds(), 0u);

    for (long n = 0; n < 3; n++) {
        mem_fail_inject(n);
        res = sfx_new(&c, "x", "ramp.wav", sctx);
        mem_fail_inject(-1);
        if (cerr_failed(res.err)) {
            EXPECT_TRUE(list_empty(&c.sfxs)) << n;
            EXPECT_EQ(nr_sounds(), 0u) << n;
        }
        sfx_container_clearout(&c);
    }
}

TEST_F(sound_test, sfx_ready_callback_and_subscription)
{
    start();
    struct sfx_container c = {};
    sfx_container_init(&c);
    c.ready_cb = on_ready;
    c.ready_priv = &c;
    ready_calls.clear();

    // Each new effect is reported at once while the engine runs.
    cres(struct sfx *) e1 = sfx_new(&c, "one", "ramp.wav", sctx);
    cres(struct sfx *) e2 = sfx_new(&c, "two", "ramp.wav", sctx);
    ASSERT_EQ(ready_calls.size(), 2u);
    EXPECT_EQ(ready_calls[0].first, e1.val->sound);
    EXPECT_EQ(ready_calls[1].first, e2.val->sound);
    EXPECT_EQ(ready_calls[1].second, (void *)&c);

    // A later sound-ready command reports every effect, shared sounds twice;
    // other commands report nothing.
    struct message m = {};
    m.type = MT_COMMAND;
    m.cmd.toggle_pause = 1;
    message_send(&ctx, &m);
    EXPECT_EQ(ready_calls.size(), 2u);
    m.cmd.sound_ready = 1;
    message_send(&ctx, &m);
    EXPECT_EQ(ready_calls.size(), 4u);

    // Cleared out: unsubscribed; filled again: subscribed again.
    sfx_container_clearout(&c);
    message_send(&ctx, &m);
    EXPECT_EQ(ready_calls.size(), 4u);
    sfx_new(&c, "three", "other.wav", sctx);
    EXPECT_EQ(ready_calls.size(), 5u);
    message_send(&ctx, &m);
    EXPECT_EQ(ready_calls.size(), 6u);
    sfx_container_clearout(&c);
    EXPECT_EQ(c.ready_cb, on_ready);
}

// -- effects and chains -------------------------------------------------------

static struct sound_effect *make_delay(sound_context *sctx, float l_ms, float r_ms, float wet,
                                       float feedback)
{
    return ref_new(sound_effect, .sctx = sctx, .type = SOUND_EFFECT_DELAY, .reverb_type = REVERB_SMALL,
                   .room_size = 0, .damping = 0, .wet = wet, .delay_ms = { l_ms, r_ms },
                   .feedback = feedback);
}

TEST_F(sound_test, effect_types_checked)
{
    start();
    unsigned long live = ref_class_sound_effect.nr_active;
    for (int type : { 1, 2, 4, 100, -1 }) {
        cres(struct sound_effect *) res =
            ref_new_checked(sound_effect, .sctx = sctx, .type = (sound_effect_type)type);
        EXPECT_EQ(res.err.err, CERR_INVALID_ARGUMENTS) << type;
        EXPECT_EQ(res.val, nullptr);
    }
    EXPECT_EQ(ref_class_sound_effect.nr_active, live);
    EXPECT_STREQ(sound_effect_descs[SOUND_EFFECT_REVERB].name, "reverb");
    EXPECT_STREQ(sound_effect_descs[SOUND_EFFECT_DELAY].name, "delay");
}

TEST_F(sound_test, chain_passes_input_when_empty_or_disabled)
{
    start();
    struct sound_effect_chain *chain = ref_new(sound_effect_chain, .sctx = sctx);
    ASSERT_NE(chain, nullptr);
    struct sound *s = make("ramp.wav");
    sound_set_effect_chain(s, chain);

    sound_play(s);
    EXPECT_EQ(pull(2), ramp_frames(ramp, 0, 2));

    // Disabled: the effect does not run at all (wet 1 delay would silence it).
    struct sound_effect *d = make_delay(sctx, 1000, 1000, 1.0f, 0.0f);
    ASSERT_NE(d, nullptr);
    sound_effect_chain_add(chain, d);
    sound_effect_chain_enable(chain, false);
    EXPECT_EQ(pull(2), ramp_frames(ramp, 2, 2));
    EXPECT_EQ(((delay_data *)d->priv)->pos, 0u);
    sound_effect_chain_enable(chain, true);
    EXPECT_EQ(pull(2), std::vector<float>(4, 0.0f));
    EXPECT_EQ(((delay_data *)d->priv)->pos, 2u);

    // NULL arguments are ignored.
    sound_effect_chain_enable(NULL, true);
    sound_effect_chain_add(NULL, d);
    sound_effect_chain_add(chain, NULL);
    sound_effect_chain_remove(chain, NULL);
    sound_set_effect_chain(NULL, chain);

    ref_put(d);
    ref_put(s);
    ref_put(chain);
}

TEST_F(sound_test, chain_order_and_removal)
{
    start();
    struct sound_effect_chain *chain = ref_new(sound_effect_chain, .sctx = sctx);
    // Made against a 1000 Hz rate, so a millisecond is one frame.
    sound_context khz = {};
    khz.engine.rate = 1000;
    struct sound_effect *first = make_delay(&khz, 2, 2, 1.0f, 0.0f);
    struct sound_effect *second = make_delay(&khz, 1, 1, 0.5f, 0.0f);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(((delay_data *)first->priv)->size, 2u);
    ASSERT_EQ(((delay_data *)second->priv)->size, 1u);

    sound_effect_chain_add(chain, first);
    sound_effect_chain_add(chain, second);
    sound_effect_chain_add(chain, first);   // already in a chain: stays where it is
    EXPECT_EQ(list_first_entry(&chain->effects, struct sound_effect, entry), first);
    EXPECT_EQ(list_last_entry(&chain->effects, struct sound_effect, entry), second);
    EXPECT_EQ(first->ref.count, 2);

    struct sound *s = make("ramp.wav");
    sound_set_effect_chain(s, chain);
    sound_play(s);
    // first: 2 frames late, alone; second: half that plus half of it 1 frame late.
    // Left channel: first gives 0, 0, 1, 2; second gives 0, 0, .5, 1.5.
    auto out = pull(4);
    std::vector<float> left = { out[0], out[2], out[4], out[6] };
    EXPECT_EQ(left, std::vector<float>({ 0, 0, 0.5f, 1.5f }));

    // Without the first, the second works on the raw input.
    sound_effect_chain_remove(chain, first);
    EXPECT_EQ(first->ref.count, 1);
    out = pull(2);
    // Raw input 5, 6 (frames 4, 5); the second's ring holds the first's last output, 2.
    EXPECT_EQ(out[0], 0.5f * 5 + 0.5f * 2);
    EXPECT_EQ(out[2], 0.5f * 6 + 0.5f * 5);

    ref_put(s);
    ref_put(first);
    ref_put(second);
    ref_put(chain);
}

TEST_F(sound_test, routing_and_chain_drop)
{
    start();
    unsigned long live = ref_class_sound_effect.nr_active;
    struct sound_effect_chain *chain = ref_new(sound_effect_chain, .sctx = sctx);
    ASSERT_NE(chain, nullptr);
    struct sound *a = make("ramp.wav");
    struct sound *b = make("other.wav");

    // Routed there and back: the chain's list is empty again.
    sound_set_effect_chain(a, chain);
    EXPECT_EQ(a->effect_chain, chain);
    sound_set_effect_chain(a, NULL);
    EXPECT_TRUE(list_empty(&chain->sounds));
    EXPECT_EQ(a->voice.out, mixer_endpoint(&sctx->engine));
    sound_set_effect_chain(b, NULL);    // never in a chain
    EXPECT_EQ(b->voice.out, mixer_endpoint(&sctx->engine));

    // A silencing effect (wet 1, long delay) makes routing audible.
    struct sound_effect *held = make_delay(sctx, 500, 500, 1.0f, 0.0f);
    struct sound_effect *handed = make_delay(sctx, 500, 500, 1.0f, 0.0f);
    sound_effect_chain_add(chain, held);
    handed->ref.consume = true;
    sound_effect_chain_add(chain, handed);
    sound_set_effect_chain(a, chain);
    sound_set_effect_chain(b, chain);
    sound_set_effect_chain(b, chain);   // again: linked once
    sound_play(a);
    sound_play(b);
    EXPECT_EQ(pull(1), std::vector<float>({ 0, 0 }));

    // Dropping the chain sends both sounds straight to the endpoint; the
    // creator's effect survives with its state, the handed-over one goes.
    ref_put(chain);
    EXPECT_EQ(a->effect_chain, nullptr);
    EXPECT_EQ(b->effect_chain, nullptr);
    EXPECT_TRUE(list_empty(&a->chain_entry));
    EXPECT_TRUE(list_empty(&sctx->chains));
    EXPECT_EQ(pull(1), std::vector<float>({ 2 + 0.5f, -2 + 0.5f }));
    EXPECT_EQ(ref_class_sound_effect.nr_active, live + 1);
    EXPECT_TRUE(list_empty(&held->entry));
    EXPECT_EQ(((delay_data *)held->priv)->pos, 1u);
    ref_put(held);
    EXPECT_EQ(ref_class_sound_effect.nr_active, live);
    ref_put(a);
    ref_put(b);
}

TEST_F(sound_test, teardown_drops_chains_and_routed_sounds)
{
    start();
    unsigned long chains = ref_class_sound_effect_chain.nr_active;
    struct sound_effect_chain *dropped = ref_new(sound_effect_chain, .sctx = sctx);
    struct sound_effect_chain *kept = ref_new(sound_effect_chain, .sctx = sctx);
    ASSERT_NE(kept, nullptr);
    ref_get(kept);
    struct sound *s = make("ramp.wav");
    sound_set_effect_chain(s, dropped);
    struct sound_effect *handed = make_delay(sctx, 1, 1, 0.5f, 0.5f);
    handed->ref.consume = true;
    sound_effect_chain_add(dropped, handed);
    EXPECT_EQ(s->effect_chain, dropped);

    sound_done(sctx);
    sctx = NULL;
    EXPECT_EQ(ref_class_sound_effect_chain.nr_active, chains + 1);
    EXPECT_EQ(kept->node.m, nullptr);
    sound_effect_chain_enable(kept, false);
    ref_put(kept);
    EXPECT_EQ(ref_class_sound_effect_chain.nr_active, chains);
}

TEST_F(sound_test, processing_allocates_nothing)
{
    start();
    struct sound_effect_chain *chain = ref_new(sound_effect_chain, .sctx = sctx);
    struct sound_effect *rv = ref_new(sound_effect, .sctx = sctx, .type = SOUND_EFFECT_REVERB,
                                      .reverb_type = REVERB_LARGE, .room_size = 1, .damping = 0.5f,
                                      .wet = 0.5f);
    struct sound_effect *dl = make_delay(sctx, 20, 30, 0.5f, 0.5f);
    sound_effect_chain_add(chain, rv);
    sound_effect_chain_add(chain, dl);
    struct sound *s = make("ramp.wav");
    sound_set_looping(s, true);
    sound_set_effect_chain(s, chain);
    sound_play(s);

    std::vector<float> out(MIXER_BLOCK_FRAMES * 2 * 3);
    mem_fail_inject(0);
    mixer_pull(&sctx->engine, out.data(), out.size() / 2);
    void *p = mem_alloc(8);
    mem_fail_inject(-1);
    EXPECT_EQ(p, nullptr);
    mem_free(p);

    ref_put(s);
    ref_put(rv);
    ref_put(dl);
    ref_put(chain);
}

// A subnormal float anywhere in a range.
static bool has_subnormal(const float *v, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (std::fpclassify(v[i]) == FP_SUBNORMAL)
            return true;
    return false;
}

// The tails of a reverb and a delay with feedback, mixed until they fall
// silent: neither the mix nor the effects' state ever holds a subnormal.
TEST_F(sound_test, feedback_tails_end_without_subnormals)
{
    start();
    struct sound_effect_chain *chain = ref_new(sound_effect_chain, .sctx = sctx);
    struct sound_effect *rv = ref_new(sound_effect, .sctx = sctx, .type = SOUND_EFFECT_REVERB,
                                      .reverb_type = REVERB_SMALL, .room_size = 0.05f,
                                      .damping = 0.2f, .wet = 0.5f);
    struct sound_effect *dl = make_delay(sctx, 1, 2, 0.5f, 0.5f);
    ASSERT_NE(rv, nullptr);
    ASSERT_NE(dl, nullptr);
    sound_effect_chain_add(chain, rv);
    sound_effect_chain_add(chain, dl);
    struct sound *s = make("ramp.wav");
    sound_set_effect_chain(s, chain);
    sound_play(s);

    auto *rd = (reverb_data *)rv->priv;
    auto *dd = (delay_data *)dl->priv;
    float smallest = INFINITY;
    bool silent = false;
    for (int block = 0; block < 100 && !silent; block++) {
        std::vector<float> out = pull(MIXER_BLOCK_FRAMES);
        ASSERT_FALSE(has_subnormal(out.data(), out.size())) << "block " << block;
        for (auto &comb : rd->combs) {
            ASSERT_FALSE(has_subnormal(comb.buffer, (size_t)comb.size)) << "block " << block;
            ASSERT_NE(std::fpclassify(comb.lowpass), FP_SUBNORMAL) << "block " << block;
        }
        for (auto &ap : rd->allpasses)
            ASSERT_FALSE(has_subnormal(ap.buffer, (size_t)ap.size)) << "block " << block;
        ASSERT_FALSE(has_subnormal(dd->buffer, 2 * (size_t)dd->size)) << "block " << block;

        silent = true;
        for (float x : out)
            if (x != 0.0f) {
                smallest = std::min(smallest, std::fabs(x));
                silent = false;
            }
    }
    EXPECT_TRUE(silent);
    EXPECT_LT(smallest, 1e-36f);    // the tail decayed right through to the flush

    ref_put(s);
    ref_put(rv);
    ref_put(dl);
    ref_put(chain);
}

// -- reverb -------------------------------------------------------------------

TEST(reverb, options_checked)
{
    struct { int type; float room, damping, wet; cerr_enum err; } cases[] = {
        { 0, 0.5f, 0.5f, 0.5f, CERR_OK },
        { 1, 0, 0, 0, CERR_OK },
        { 1, 1, 1, 1, CERR_OK },
        { 2, 0.5f, 0.5f, 0.5f, CERR_INVALID_ARGUMENTS },
        { -1, 0.5f, 0.5f, 0.5f, CERR_INVALID_ARGUMENTS },
        { 0, 1.5f, 0.5f, 0.5f, CERR_INVALID_ARGUMENTS },
        { 0, -0.1f, 0.5f, 0.5f, CERR_INVALID_ARGUMENTS },
        { 0, 0.5f, 1.5f, 0.5f, CERR_INVALID_ARGUMENTS },
        { 0, 0.5f, -0.1f, 0.5f, CERR_INVALID_ARGUMENTS },
        { 0, 0.5f, 0.5f, 1.5f, CERR_INVALID_ARGUMENTS },
        { 0, 0.5f, 0.5f, -0.1f, CERR_INVALID_ARGUMENTS },
        { 0, NAN, 0.5f, 0.5f, CERR_INVALID_ARGUMENTS },
        { 0, 0.5f, 0.5f, NAN, CERR_INVALID_ARGUMENTS },
    };
    for (auto &c : cases) {
        cres(struct sound_effect *) res =
            ref_new_checked(sound_effect, .sctx = NULL, .type = SOUND_EFFECT_REVERB,
                            .reverb_type = (reverb_type)c.type, .room_size = c.room,
                            .damping = c.damping, .wet = c.wet);
        EXPECT_EQ(res.err.err, c.err) << c.type << " " << c.room << " " << c.damping << " " << c.wet;
        if (res.val)
            ref_put(res.val);
    }
}

static struct sound_effect *make_reverb(int type, float room, float damping, float wet)
{
    return ref_new(sound_effect, .sctx = NULL, .type = SOUND_EFFECT_REVERB,
                   .reverb_type = (reverb_type)type, .room_size = room, .damping = damping,
                   .wet = wet);
}

TEST(reverb, filter_lengths)
{
    struct { int type; float room; std::vector<int> combs, allpasses; } cases[] = {
        { 0, 0.5f, { 600, 716, 798, 879 }, { 74, 105 } },
        { 1, 1.0f, { 1723, 1999, 2239, 2503, 2801, 3203 }, { 173, 263 } },
        // Lengths that would come to 0 are raised to 1.
        { 0, 0.0f, { 1, 1, 1, 1 }, { 1, 1 } },
        { 1, 0.001f, { 1, 1, 2, 2, 2, 3 }, { 1, 1 } },
    };
    for (auto &c : cases) {
        struct sound_effect *e = make_reverb(c.type, c.room, 0.5f, 0.5f);
        ASSERT_NE(e, nullptr);
        auto *rd = (reverb_data *)e->priv;
        for (size_t i = 0; i < c.combs.size(); i++)
            EXPECT_EQ(rd->combs[i].size, c.combs[i]) << c.room << " comb " << i;
        for (size_t i = c.combs.size(); i < REVERB_MAX_COMBS; i++)
            EXPECT_EQ(rd->combs[i].size, 0);
        for (size_t i = 0; i < 2; i++)
            EXPECT_EQ(rd->allpasses[i].size, c.allpasses[i]) << c.room << " allpass " << i;

        // Long enough to wrap every filter; the sanitizer checks the bounds.
        std::vector<float> block(8000, 0.0f);
        block[0] = 1.0f;
        reverb_process(e, block.data(), 4000, 2);
        ref_put(e);
    }
}

TEST(reverb, filter_steps)
{
    // A comb of length 3 fed an impulse, at three dampings.
    struct { float damping; std::vector<float> out; } combs[] = {
        { 0.0f, { 0, 0, 0, 1, 0, 0, 0.84f, 0, 0, 0.84f * 0.84f } },
        { 1.0f, { 0, 0, 0, 1, 0, 0, 0, 0, 0, 0 } },
        { 0.5f, { 0, 0, 0, 1, 0, 0, 0.5f * 0.84f, 0.25f * 0.84f, 0.125f * 0.84f,
                  (0.5f * 0.84f * 0.5f + 0.0625f) * 0.84f } },
    };
    for (auto &c : combs) {
        reverb_comb comb = {};
        comb.size = 3;
        comb.feedback = 0.84f;
        comb.damping = c.damping;
        comb.undamped = 1.0f - c.damping;
        for (size_t n = 0; n < c.out.size(); n++)
            EXPECT_FLOAT_EQ(reverb_comb_process(&comb, n == 0 ? 1.0f : 0.0f), c.out[n])
                << c.damping << " at " << n;
    }

    // An allpass of length 2: -x now, then the stored x, halved each round.
    reverb_allpass ap = {};
    ap.size = 2;
    std::vector<float> expect = { -1, 0, 1, 0, 0.5f, 0, 0.25f };
    for (size_t n = 0; n < expect.size(); n++)
        EXPECT_FLOAT_EQ(reverb_allpass_process(&ap, n == 0 ? 1.0f : 0.0f), expect[n]) << n;
}

TEST(reverb, impulse_response)
{
    // Preset 0 at half size, no recirculation, wet only: combs 600, 716,
    // 798, 879; allpasses 74, 105.
    struct sound_effect *e = make_reverb(0, 0.5f, 1.0f, 1.0f);
    std::vector<float> x(1000, 0.0f);
    x[0] = 1.0f;
    reverb_process(e, x.data(), (unsigned int)x.size(), 1);
    struct { size_t n; float y; } at[] = {
        { 0, 0 }, { 599, 0 },
        { 600, 0.25f },     // comb 0 arrives: allpass 0 gives -0.25, allpass 1 turns it to 0.25
        { 601, 0 },
        { 674, -0.25f },    // allpass 0's stored 0.25 after 74, negated by allpass 1
        { 705, -0.25f },    // allpass 1's stored -0.25 after 105
        { 716, 0.25f },     // comb 1 arrives
    };
    for (auto &a : at)
        EXPECT_FLOAT_EQ(x[a.n], a.y) << a.n;
    ref_put(e);

    // Dry only: the input unchanged.
    e = make_reverb(1, 0.3f, 0.2f, 0.0f);
    std::vector<float> in(4000);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = (float)(i % 17) / 17.0f;
    auto out = in;
    reverb_process(e, out.data(), 2000, 2);
    EXPECT_EQ(out, in);
    ref_put(e);

    // The filters run over the interleaved samples: one signal as mono and
    // the same signal on both stereo channels come out differently.
    struct sound_effect *mono = make_reverb(0, 0.1f, 0.5f, 0.5f);
    struct sound_effect *stereo = make_reverb(0, 0.1f, 0.5f, 0.5f);
    std::vector<float> a(in.begin(), in.begin() + 2000), b, left;
    for (float v : a)
        b.insert(b.end(), { v, v });
    reverb_process(mono, a.data(), 2000, 1);
    reverb_process(stereo, b.data(), 2000, 2);
    for (size_t i = 0; i < b.size(); i += 2)
        left.push_back(b[i]);
    EXPECT_NE(a, left);
    ref_put(mono);
    ref_put(stereo);
}

// -- delay --------------------------------------------------------------------

class delay_test : public ::testing::Test {
protected:
    sound_context sctx = {};
    void SetUp() override { sctx.engine.rate = 48000; }
    struct sound_effect *make(float l, float r, float wet = 1.0f, float feedback = 0.0f)
    {
        return make_delay(&sctx, l, r, wet, feedback);
    }
};

TEST_F(delay_test, options_and_sizes)
{
    struct { unsigned int rate; float l, r, wet, feedback; cerr_enum err; unsigned int f0, f1; } cases[] = {
        { 48000, 250, 500, 1, 0, CERR_OK, 12000, 24000 },
        { 48000, 2000, 0, 1, 0, CERR_OK, 96000, 0 },
        { 48000, 2001, 0, 1, 0, CERR_INVALID_ARGUMENTS, 0, 0 },
        { 48000, 0, 1e12f, 1, 0, CERR_INVALID_ARGUMENTS, 0, 0 },
        { 44100, 2176, 0, 1, 0, CERR_OK, 95961, 0 },
        { 44100, 0, 2177, 1, 0, CERR_INVALID_ARGUMENTS, 0, 0 },
        { 48000, 0.02f, 0, 1, 0, CERR_OK, 0, 0 },
        { 48000, -1, 0, 1, 0, CERR_INVALID_ARGUMENTS, 0, 0 },
        { 48000, 0, NAN, 1, 0, CERR_INVALID_ARGUMENTS, 0, 0 },
        { 48000, 10, 10, 1, 1.5f, CERR_INVALID_ARGUMENTS, 0, 0 },
        { 48000, 10, 10, -0.1f, 0, CERR_INVALID_ARGUMENTS, 0, 0 },
        { 48000, 10, 10, 0, 1, CERR_OK, 480, 480 },
    };
    for (auto &c : cases) {
        sctx.engine.rate = c.rate;
        unsigned long live = ref_class_sound_effect.nr_active;
        cres(struct sound_effect *) res =
            ref_new_checked(sound_effect, .sctx = &sctx, .type = SOUND_EFFECT_DELAY,
                            .reverb_type = REVERB_SMALL, .room_size = 0, .damping = 0,
                            .wet = c.wet, .delay_ms = { c.l, c.r }, .feedback = c.feedback);
        EXPECT_EQ(res.err.err, c.err) << c.l << " " << c.r;
        if (!res.val) {
            EXPECT_EQ(ref_class_sound_effect.nr_active, live);
            continue;
        }
        auto *dd = (delay_data *)res.val->priv;
        EXPECT_EQ(dd->delay_frames[0], c.f0);
        EXPECT_EQ(dd->delay_frames[1], c.f1);
        EXPECT_EQ(dd->size, std::max(c.f0, c.f1));
        EXPECT_EQ(dd->sample_rate, c.rate);
        ref_put(res.val);
    }

    // No context: no sample rate to work from.
    EXPECT_EQ(ref_new_checked(sound_effect, .sctx = NULL, .type = SOUND_EFFECT_DELAY).err.err,
              CERR_INVALID_ARGUMENTS);
}

// The ring bound applies to the whole frame count: a fraction of a frame
// past 96000 is cut off before the comparison, not refused.
TEST_F(delay_test, ring_bound_on_the_truncated_count)
{
    struct { unsigned int rate; float ms; cerr_enum err; unsigned int frames; } cases[] = {
        { 48000, 1999.99f, CERR_OK, 95999 },                // 95999.52
        { 48000, 2000.0f, CERR_OK, 96000 },
        { 48000, 2000.01f, CERR_OK, 96000 },                // 96000.48
        { 48000, 2000.0205f, CERR_OK, 96000 },              // 96000.98
        { 48000, 2000.021f, CERR_INVALID_ARGUMENTS, 0 },    // 96001.01
        { 44100, 2176.88f, CERR_OK, 96000 },                // 96000.4
        { 44100, 2176.9f, CERR_INVALID_ARGUMENTS, 0 },      // 96001.3
        { 48000, -0.0f, CERR_OK, 0 },
        { 48000, -0.001f, CERR_INVALID_ARGUMENTS, 0 },
        { 48000, NAN, CERR_INVALID_ARGUMENTS, 0 },
        { 48000, -NAN, CERR_INVALID_ARGUMENTS, 0 },
        { 48000, INFINITY, CERR_INVALID_ARGUMENTS, 0 },
        { 48000, 9e7f, CERR_INVALID_ARGUMENTS, 0 },         // 4.32e9 frames: past 32 bits
    };
    for (auto &c : cases) {
        sctx.engine.rate = c.rate;
        for (int ch = 0; ch < 2; ch++) {
            float ms[2] = { 1, 1 };
            ms[ch] = c.ms;
            unsigned long live = ref_class_sound_effect.nr_active;
            cres(struct sound_effect *) res =
                ref_new_checked(sound_effect, .sctx = &sctx, .type = SOUND_EFFECT_DELAY,
                                .reverb_type = REVERB_SMALL, .room_size = 0, .damping = 0,
                                .wet = 1, .delay_ms = { ms[0], ms[1] }, .feedback = 0);
            EXPECT_EQ(res.err.err, c.err) << c.rate << " Hz, " << c.ms << " ms, channel " << ch;
            if (!res.val) {
                EXPECT_EQ(ref_class_sound_effect.nr_active, live);
                continue;
            }
            auto *dd = (delay_data *)res.val->priv;
            EXPECT_EQ(dd->delay_frames[ch], c.frames) << c.rate << " Hz, " << c.ms << " ms";
            EXPECT_EQ(dd->size, std::max(c.frames, dd->delay_frames[1 - ch]));

            // A ring of exactly 96000 frames wraps inside its buffer.
            std::vector<float> block(2 * 1000, 0.5f);
            for (int i = 0; i < 100; i++)
                delay_process(res.val, block.data(), 1000, 2);
            ref_put(res.val);
        }
    }
}

// Where the first non-zero sample of each channel comes out, after an
// impulse on both channels at frame 0.
static void first_echo(struct sound_effect *e, unsigned int frames, long *at)
{
    std::vector<float> block((size_t)frames * 2, 0.0f);
    block[0] = block[1] = 1.0f;
    delay_process(e, block.data(), frames, 2);
    at[0] = at[1] = -1;
    for (unsigned int i = 0; i < frames; i++)
        for (int c = 0; c < 2; c++)
            if (at[c] < 0 && block[c + 2 * i] != 0.0f)
                at[c] = i;
}

TEST_F(delay_test, channel_delays)
{
    struct { float l, r; long at0, at1; } cases[] = {
        { 250, 500, 12000, 24000 },
        { 0, 500, 24000, 24000 },    // a zero delay takes the ring's length
        { 0, 0, 0, 0 },              // size 0: the block passes unchanged
    };
    for (auto &c : cases) {
        struct sound_effect *e = make(c.l, c.r);
        long at[2];
        first_echo(e, 30000, at);
        EXPECT_EQ(at[0], c.at0) << c.l;
        EXPECT_EQ(at[1], c.at1) << c.r;
        ref_put(e);
    }
}

TEST_F(delay_test, feedback_echoes_and_mixing)
{
    // 1 ms at 48000 Hz: 48 frames; each echo halves.
    struct sound_effect *e = make(1, 1, 1.0f, 0.5f);
    std::vector<float> block(48 * 5 * 2, 0.0f);
    block[0] = 1.0f;
    delay_process(e, block.data(), 48 * 5, 2);
    for (unsigned int k = 0; k < 5; k++)
        EXPECT_EQ(block[2 * 48 * k], k == 0 ? 0.0f : std::pow(0.5f, (float)(k - 1))) << k;
    ref_put(e);

    // Dry only: the input unchanged, while the ring fills; mono: untouched.
    e = make(1, 2, 0.0f, 0.5f);
    std::vector<float> in(200);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = (float)i;
    auto out = in;
    delay_process(e, out.data(), 100, 2);
    EXPECT_EQ(out, in);
    EXPECT_NE(((delay_data *)e->priv)->buffer[2 * 50], 0.0f);
    out = in;
    delay_process(e, out.data(), 200, 1);
    EXPECT_EQ(out, in);
    ref_put(e);
}
