// The game's music through the mixer with no device: the stored volume is
// read at start-up, F3 and F2 move it in steps of 0.05 and store it, and the
// piece loops without a seam.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/librarian.h"
#include "core/messagebus.h"
#include "core/settings.h"
#include "core/sound.h"
#include "core/vorn.h"
#include "demo/fernmoor/music.h"
#include "tests/sound_test_files.h"

#ifndef FERNMOOR_SOURCE_DIR
#define FERNMOOR_SOURCE_DIR "demo/fernmoor/"
#endif

namespace fs = std::filesystem;

namespace {

class music_test : public ::testing::Test {
protected:
    struct vorn_context ctx = {};
    sound_context *sctx = nullptr;
    struct settings *settings = nullptr;
    struct sound *music = nullptr;

    void SetUp() override
    {
        ASSERT_FALSE(cerr_failed(messagebus_init(&ctx)));
        // A manual engine: no device, frames come out through mixer_pull.
        sound_mixer_config = { .driver = NULL, .manual = true, .channels = 2, .rate = 48000 };
        cres(sound_context *) res = sound_init(&ctx);
        ASSERT_EQ(res.err.err, CERR_OK);
        sctx = res.val;
        ASSERT_TRUE(sctx->ready);
        settings = settings_init(NULL, NULL);
        ASSERT_NE(settings, nullptr);
        ASSERT_EQ(librarian_init(FERNMOOR_SOURCE_DIR).err, CERR_OK);
    }

    void TearDown() override
    {
        if (music)
            ref_put(music);
        if (settings)
            settings_done(settings);
        if (sctx)
            sound_done(sctx);
        sound_mixer_config = {};
        messagebus_done(&ctx);
    }

    std::vector<float> pull(size_t frames)
    {
        std::vector<float> out(frames * 2, -99.0f);
        mixer_pull(&sctx->engine, out.data(), frames);
        return out;
    }

    bool keys(bool up, bool down)
    {
        struct message_input mi = {};
        mi.volume_up = up;
        mi.volume_down = down;
        return fernmoor_music_input(music, settings, &mi);
    }
};

TEST_F(music_test, the_piece_starts_silent_loops_and_has_no_seam)
{
    music = fernmoor_music_start(sctx, settings, FERNMOOR_MUSIC);
    ASSERT_NE(music, nullptr);
    // It decodes on a worker; the frame loop would take it in once done.
    sound_load_wait(music);
    EXPECT_EQ(sound_get_gain(music), 0.0f);
    EXPECT_TRUE(music->looping);
    EXPECT_TRUE(mixer_voice_is_playing(&music->voice));

    // At least a minute of sound, and silent at the default volume.
    size_t n = music->buffer.nr_frames;
    EXPECT_GE(n, (size_t)60 * 48000);
    for (float v : pull(4800))
        ASSERT_EQ(v, 0.0f);

    // Seamless: the last few milliseconds are about as loud as the first
    // few, which follow them when the piece goes round (the lossy coding
    // blurs each end a little). An end that falls silent or fades out is
    // heard as a drop at the seam, a start that does as a gap after it.
    const float *f = music->buffer.frames;
    size_t nch = music->buffer.channels;
    const size_t few = 48000 / 200;     // 5 ms
    auto loudness = [&](size_t from) {
        double sum = 0.0;
        for (size_t i = from * nch; i < (from + few) * nch; i++)
            sum += (double)f[i] * f[i];
        return std::sqrt(sum / (double)(few * nch));
    };
    double first = loudness(0), last = loudness(n - few);
    EXPECT_GT(last, first / 2.0);
    EXPECT_LT(last, first * 2.0);
    // And it is not silence.
    EXPECT_GT(first, 0.01);

    // Nor a click: in every channel, the step from the last frame to the
    // first is no larger than all but a thousandth of the steps inside the
    // piece.
    for (size_t c = 0; c < nch; c++) {
        std::vector<float> steps;
        for (size_t i = 1; i < n; i++)
            steps.push_back(std::fabs(f[i * nch + c] - f[(i - 1) * nch + c]));
        size_t rank = (size_t)(0.999 * (double)(steps.size() - 1));
        std::nth_element(steps.begin(), steps.begin() + (long)rank, steps.end());
        float seam = std::fabs(f[c] - f[(n - 1) * nch + c]);
        EXPECT_LE(seam, steps[rank]) << "channel " << c
                                     << ": seam step against the 99.9th percentile step";
    }
}

TEST_F(music_test, the_stored_volume_is_read_and_the_keys_step_and_store_it)
{
    settings_set_num(settings, NULL, "music_volume", 0.25);
    music = fernmoor_music_start(sctx, settings, FERNMOOR_MUSIC);
    ASSERT_NE(music, nullptr);
    sound_load_wait(music);
    EXPECT_EQ(sound_get_gain(music), 0.25f);
    // The voice plays at that gain.
    std::vector<float> out = pull(48000);
    // The piece is mono, held mono: each frame is heard on both sides.
    EXPECT_EQ(music->buffer.channels, 1u);
    const float *f = music->buffer.frames;
    for (size_t i = 0; i < out.size(); i += 997)
        ASSERT_FLOAT_EQ(out[i], f[i / 2] * 0.25f) << i;

    struct step {
        bool    up, down;
        bool    changed;
        float   gain;       // the sum formed in double, kept as a float
    } steps[] = {
        { true, false, true, (float)(0.25 + 0.05) },
        { true, false, true, (float)((double)(float)(0.25 + 0.05) + 0.05) },
        { false, true, true, 0.0f },        // filled in below
        { true, true, true, 0.0f },         // F3 wins over F2
        { false, false, false, 0.0f },      // no volume key: nothing
    };
    steps[2].gain = (float)((double)steps[1].gain - 0.05);
    steps[3].gain = (float)((double)steps[2].gain + 0.05);
    steps[4].gain = steps[3].gain;
    for (const auto &s : steps) {
        EXPECT_EQ(keys(s.up, s.down), s.changed);
        EXPECT_EQ(sound_get_gain(music), s.gain);
        EXPECT_EQ(music->voice.gain, s.gain);
        EXPECT_EQ(settings_get_num(settings, NULL, "music_volume"), (double)s.gain);
    }

    // Down to silence and no further: a negative gain would be heard.
    for (int i = 0; i < 12; i++)
        (void)keys(false, true);
    EXPECT_EQ(sound_get_gain(music), 0.0f);
    EXPECT_FALSE(keys(false, true));
    EXPECT_EQ(settings_get_num(settings, NULL, "music_volume"), 0.0);

    // The file has it for the next start.
    EXPECT_TRUE(keys(true, false));
    settings_done(settings);
    settings = settings_init(NULL, NULL);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings_get_num(settings, NULL, "music_volume"), (double)(float)0.05);
}

TEST_F(music_test, a_volume_that_is_no_usable_gain_starts_silent_and_the_keys_work)
{
    // beyond a float, and so large that 0.05 less is the same float
    for (double volume : { 1e300, 1e39, -1e39, 1e30 }) {
        settings_set_num(settings, NULL, "music_volume", volume);
        music = fernmoor_music_start(sctx, settings, FERNMOOR_MUSIC);
        ASSERT_NE(music, nullptr) << volume;
        sound_load_wait(music);
        EXPECT_EQ(sound_get_gain(music), 0.0f) << volume;
        EXPECT_TRUE(keys(true, false)) << volume;
        EXPECT_EQ(sound_get_gain(music), 0.05f) << volume;
        EXPECT_EQ(settings_get_num(settings, NULL, "music_volume"), (double)0.05f) << volume;
        ref_put(music);
        music = nullptr;
    }
}

TEST_F(music_test, the_loop_goes_round_through_the_mixer)
{
    // A short piece, so the round is seen whole.
    std::string tmpl = std::string(getenv("HOME")) + "/music-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    fs::create_directories(tmpl + "/asset");
    std::vector<float> ramp = { 1, -1, 2, -2, 3, -3, 4, -4, 5, -5 };
    auto bytes = make_sound_file(ramp, 2, 48000);
    std::ofstream(tmpl + "/asset/short.wav", std::ios::binary)
        .write((const char *)bytes.data(), (std::streamsize)bytes.size());
    ASSERT_EQ(librarian_init((tmpl + "/").c_str()).err, CERR_OK);

    settings_set_num(settings, NULL, "music_volume", 0.5);
    music = fernmoor_music_start(sctx, settings, "short.wav");
    ASSERT_NE(music, nullptr);
    sound_load_wait(music);
    std::vector<float> out = pull(12);
    for (size_t i = 0; i < out.size(); i++)
        EXPECT_FLOAT_EQ(out[i], ramp[i % ramp.size()] * 0.5f) << i;
    EXPECT_TRUE(mixer_voice_is_playing(&music->voice));
}

TEST_F(music_test, no_sound_context_or_no_file_gives_no_music_and_keys_do_nothing)
{
    EXPECT_EQ(fernmoor_music_start(nullptr, settings, FERNMOOR_MUSIC), nullptr);
    EXPECT_EQ(fernmoor_music_start(sctx, settings, "no-such-music.ogg"), nullptr);
    double stored = settings_get_num(settings, NULL, "music_volume");
    EXPECT_FALSE(keys(true, false));
    EXPECT_EQ(settings_get_num(settings, NULL, "music_volume"), stored);
}

} // namespace
