#include <gtest/gtest.h>

#include "core/memory.h"
#include "core/mixer.h"
#include "tests/sound_test_files.h"

#include <cfloat>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

// A manual mono engine at 48000 Hz and a voice over a short ramp.
class mixer_test : public ::testing::Test {
protected:
    struct mixer m = {};
    std::vector<float> ramp = { 1, 2, 3, 4 };
    struct mixer_buffer buf = {};
    struct mixer_voice v = {};

    void SetUp() override
    {
        struct mixer_config cfg = { .driver = NULL, .manual = true, .channels = 1, .rate = 48000 };
        ASSERT_EQ(mixer_init(&m, &cfg).err, CERR_OK);
        ASSERT_EQ(mixer_start(&m).err, CERR_OK);
        mixer_buffer_init(&buf, ramp.data(), ramp.size(), 1);
        ASSERT_EQ(mixer_voice_init(&v, &m, &buf).err, CERR_OK);
    }
    void TearDown() override
    {
        mixer_voice_done(&v);
        mixer_done(&m);
    }

    std::vector<float> pull(size_t n)
    {
        std::vector<float> out(n * mixer_channels(&m), -99.0f);
        mixer_pull(&m, out.data(), n);
        return out;
    }
};

TEST_F(mixer_test, voice_gain_loop_stop_and_restart)
{
    enum step { START, STOP, SEEK0, LOOP_ON, GAIN2, PULL2, PULL6 };
    struct {
        const char          *what;
        std::vector<step>   steps;
        std::vector<float>  heard;      // the samples of every pull, in order
        bool                playing;
    } cases[] = {
        { "a stopped voice is silent", { PULL2 }, { 0, 0 }, false },
        { "plays once then silence", { START, PULL6 }, { 1, 2, 3, 4, 0, 0 }, false },
        { "gain is linear and not capped", { GAIN2, START, PULL6 }, { 2, 4, 6, 8, 0, 0 }, false },
        { "looping wraps", { LOOP_ON, START, PULL6 }, { 1, 2, 3, 4, 1, 2 }, true },
        { "stop keeps the position", { START, PULL2, STOP, PULL2, START, PULL2 },
          { 1, 2, 0, 0, 3, 4 }, false },
        { "a finished voice starts over", { START, PULL6, START, PULL2 },
          { 1, 2, 3, 4, 0, 0, 1, 2 }, true },
        { "seek to 0 while playing", { START, PULL2, SEEK0, PULL2 }, { 1, 2, 1, 2 }, true },
        { "starting a playing voice changes nothing", { START, PULL2, START, PULL2 },
          { 1, 2, 3, 4 }, false },
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        mixer_voice_done(&v);
        ASSERT_EQ(mixer_voice_init(&v, &m, &buf).err, CERR_OK);

        std::vector<float> heard;
        for (auto s : c.steps) {
            switch (s) {
            case START: mixer_voice_start(&v); break;
            case STOP: mixer_voice_stop(&v); break;
            case SEEK0: mixer_voice_seek(&v, 0); break;
            case LOOP_ON: mixer_voice_set_looping(&v, true); break;
            case GAIN2: mixer_voice_set_gain(&v, 2.0f); break;
            case PULL2: case PULL6: {
                auto out = pull(s == PULL2 ? 2 : 6);
                heard.insert(heard.end(), out.begin(), out.end());
                break;
            }
            }
        }
        EXPECT_EQ(heard, c.heard);
        EXPECT_EQ(mixer_voice_is_playing(&v), c.playing);
    }
}

TEST_F(mixer_test, voices_sum_across_blocks)
{
    // A buffer longer than one mixing pass, so the pull runs several passes.
    std::vector<float> longer(MIXER_BLOCK_FRAMES * 2 + 7);
    for (size_t i = 0; i < longer.size(); i++)
        longer[i] = (float)i;
    struct mixer_buffer b2;
    struct mixer_voice v2;
    mixer_buffer_init(&b2, longer.data(), longer.size(), 1);
    ASSERT_EQ(mixer_voice_init(&v2, &m, &b2).err, CERR_OK);

    mixer_voice_start(&v);
    mixer_voice_start(&v2);
    auto out = pull(longer.size() + 1);
    for (size_t i = 0; i < longer.size(); i++)
        ASSERT_EQ(out[i], longer[i] + (i < ramp.size() ? ramp[i] : 0.0f)) << i;
    EXPECT_EQ(out.back(), 0.0f);
    EXPECT_FALSE(mixer_voice_is_playing(&v2));
    mixer_voice_done(&v2);
}

// A node that records the input it was handed and outputs it times ten.
static std::vector<float> node_seen;
static void times_ten(struct mixer_node *, const float *in, float *out, unsigned int nr)
{
    for (unsigned int i = 0; i < nr; i++) {
        node_seen.push_back(in[i]);
        out[i] = in[i] * 10.0f;
    }
}

TEST_F(mixer_test, node_routing)
{
    struct mixer_node node;
    ASSERT_EQ(mixer_node_init(&node, &m, times_ten, 1).err, CERR_OK);

    // Not yet fed into the graph: the voice attached to it is not heard.
    ASSERT_EQ(mixer_voice_attach(&v, &node).err, CERR_OK);
    mixer_voice_start(&v);
    node_seen.clear();
    EXPECT_EQ(pull(1), std::vector<float>{ 0 });
    EXPECT_TRUE(node_seen.empty());

    // Fed into the endpoint: the voice is heard through it, and only through it.
    ASSERT_EQ(mixer_node_attach(&node, mixer_endpoint(&m)).err, CERR_OK);
    EXPECT_EQ(pull(1), std::vector<float>{ 10 });
    EXPECT_EQ(node_seen, std::vector<float>{ 1 });

    // Attaching the voice to the endpoint takes it out of the node.
    ASSERT_EQ(mixer_voice_attach(&v, mixer_endpoint(&m)).err, CERR_OK);
    node_seen.clear();
    EXPECT_EQ(pull(1), std::vector<float>{ 2 });
    EXPECT_EQ(node_seen, std::vector<float>{ 0 });

    // A node cannot feed itself, nor can the endpoint feed anything.
    EXPECT_EQ(mixer_node_attach(&node, &node).err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(mixer_node_attach(mixer_endpoint(&m), &node).err, CERR_INVALID_ARGUMENTS);

    // Releasing a node detaches what fed it; the voice falls silent.
    ASSERT_EQ(mixer_voice_attach(&v, &node).err, CERR_OK);
    mixer_node_done(&node);
    EXPECT_EQ(pull(1), std::vector<float>{ 0 });
    EXPECT_EQ(v.out, nullptr);
}

TEST_F(mixer_test, mixing_allocates_nothing)
{
    struct mixer_node node;
    ASSERT_EQ(mixer_node_init(&node, &m, times_ten, 1).err, CERR_OK);
    ASSERT_EQ(mixer_node_attach(&node, mixer_endpoint(&m)).err, CERR_OK);
    ASSERT_EQ(mixer_voice_attach(&v, &node).err, CERR_OK);
    mixer_voice_set_looping(&v, true);
    mixer_voice_start(&v);
    node_seen.reserve(MIXER_BLOCK_FRAMES * 4);
    node_seen.clear();

    // Arm a failure for the very next allocation; if mixing made one, the
    // armed failure is spent and the allocation after the pull succeeds.
    std::vector<float> out(MIXER_BLOCK_FRAMES * 3);
    mem_fail_inject(0);
    mixer_pull(&m, out.data(), out.size());
    void *p = mem_alloc(16);
    mem_fail_inject(-1);
    EXPECT_EQ(p, nullptr);
    mem_free(p);
    EXPECT_EQ(out[4], 10.0f);
    mixer_node_done(&node);
}

TEST_F(mixer_test, mismatched_channels_refused)
{
    std::vector<float> stereo = { 1, 1 };
    struct mixer_buffer b2;
    struct mixer_voice v2 = {};
    struct mixer_node node = {};
    mixer_buffer_init(&b2, stereo.data(), 1, 2);
    EXPECT_EQ(mixer_voice_init(&v2, &m, &b2).err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(mixer_node_init(&node, &m, times_ten, 2).err, CERR_INVALID_ARGUMENTS);

    // A voice that was never made ignores every operation.
    mixer_voice_start(&v2);
    mixer_voice_set_gain(&v2, 3.0f);
    EXPECT_FALSE(mixer_voice_is_playing(&v2));
    mixer_voice_done(&v2);
}

// -- decoding ---------------------------------------------------------------

static std::vector<float> decode_all(const std::vector<uint8_t> &file, unsigned int channels,
                                     unsigned int rate, cerr_enum *err, size_t *length)
{
    struct mixer_decoder dec;
    *length = 0;
    cerr e = mixer_decoder_open(&dec, file.data(), file.size(), channels, rate);
    *err = e.err;
    if (cerr_failed(e))
        return {};
    *length = mixer_decoder_length(&dec).val;
    std::vector<float> out(*length * channels + channels);
    size_t got = 0;
    *err = mixer_decoder_read(&dec, out.data(), *length, &got).err;
    mixer_decoder_close(&dec);
    out.resize(got * channels);
    return out;
}

TEST(mixer_decode, bad_input_refused)
{
    auto good = make_sound_file(std::vector<float>(400, 0.5f), 1, 48000);
    ASSERT_FALSE(good.empty());
    std::vector<uint8_t> garbage(300);
    for (size_t i = 0; i < garbage.size(); i++)
        garbage[i] = (uint8_t)(i * 37 + 11);
    std::vector<uint8_t> header_only(good.begin(), good.begin() + 12);

    struct { const char *what; std::vector<uint8_t> bytes; } cases[] = {
        { "garbage", garbage },
        { "empty", {} },
        { "cut inside the header", header_only },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct mixer_decoder dec;
        uint8_t dummy = 0;
        const void *data = c.bytes.empty() ? (const void *)&dummy : c.bytes.data();
        EXPECT_TRUE(cerr_failed(mixer_decoder_open(&dec, data, c.bytes.size(), 1, 48000)));
        mixer_decoder_close(&dec);
    }
}

TEST(mixer_decode, truncated_data_decodes_what_is_there)
{
    std::vector<float> samples(1000);
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = (float)i / 1000.0f;
    auto file = make_sound_file(samples, 1, 48000);
    // Drop the last 100 samples' bytes: the header still says 1000, but
    // the length is taken from the data that is there.
    file.resize(file.size() - 400);

    cerr_enum err;
    size_t length;
    auto out = decode_all(file, 1, 48000, &err, &length);
    ASSERT_EQ(err, CERR_OK);
    EXPECT_EQ(length, 900u);
    ASSERT_EQ(out.size(), 900u);
    for (size_t i = 0; i < out.size(); i++)
        ASSERT_EQ(out[i], samples[i]) << i;
}

TEST(mixer_decode, formats_and_conversion)
{
    std::vector<float> mono(4800);
    for (size_t i = 0; i < mono.size(); i++)
        mono[i] = (float)(i % 100) / 200.0f;

    struct {
        const char      *what;
        int             format;
        int             in_rate;
        unsigned int    channels;
        unsigned int    rate;
        bool            exact;
    } cases[] = {
        { "float WAV at the engine's format", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, 48000, true },
        { "16-bit WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, 48000, false },
        { "FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 1, 48000, false },
        { "Ogg Vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 48000, 1, 48000, false },
        { "mono to stereo", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, 48000, false },
        { "44100 to 48000", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 1, 48000, false },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto file = make_sound_file(mono, 1, c.in_rate, c.format);
        ASSERT_FALSE(file.empty());
        cerr_enum err;
        size_t length;
        auto out = decode_all(file, c.channels, c.rate, &err, &length);
        ASSERT_EQ(err, CERR_OK);

        size_t expect = (mono.size() * c.rate + c.in_rate - 1) / c.in_rate;
        EXPECT_EQ(length, expect);
        size_t frames = out.size() / c.channels;
        EXPECT_EQ(frames, length);
        if (c.exact) {
            EXPECT_EQ(out, mono);
            continue;
        }
        // Lossy or converted: close to the source over the middle.
        double err_sum = 0;
        size_t n = 0;
        for (size_t i = 1000; i < 3000; i += 7) {
            size_t src = i * c.in_rate / c.rate;
            err_sum += std::abs(out[i * c.channels] - mono[src]);
            n++;
        }
        EXPECT_LT(err_sum / n, 0.05);
    }
}

// -- devices ----------------------------------------------------------------

TEST(mixer_device, unknown_driver_opens_nothing)
{
    struct mixer m;
    struct mixer_config cfg = { .driver = "no-such-driver", .manual = false, .channels = 0, .rate = 0 };
    EXPECT_EQ(mixer_init(&m, &cfg).err, CERR_INITIALIZATION_FAILED);
    mixer_done(&m);     // harmless on an engine that never opened
}

TEST(mixer_device, dummy_driver_plays_on_the_audio_thread)
{
    struct mixer m;
    struct mixer_config cfg = { .driver = "dummy", .manual = false, .channels = 0, .rate = 0 };
    ASSERT_EQ(mixer_init(&m, &cfg).err, CERR_OK);
    ASSERT_GE(mixer_channels(&m), 1u);
    ASSERT_GT(mixer_rate(&m), 0u);

    // A tenth of a second of sound, routed through a node, while the device
    // thread runs and the main thread edits the graph.
    std::vector<float> samples((size_t)mixer_rate(&m) / 10 * mixer_channels(&m), 0.25f);
    struct mixer_buffer b;
    struct mixer_voice v;
    struct mixer_node node;
    mixer_buffer_init(&b, samples.data(), samples.size() / mixer_channels(&m), mixer_channels(&m));
    ASSERT_EQ(mixer_voice_init(&v, &m, &b).err, CERR_OK);
    ASSERT_EQ(mixer_node_init(&node, &m, NULL, mixer_channels(&m)).err, CERR_OK);
    ASSERT_EQ(mixer_node_attach(&node, mixer_endpoint(&m)).err, CERR_OK);
    ASSERT_EQ(mixer_start(&m).err, CERR_OK);
    mixer_voice_start(&v);
    for (int i = 0; i < 50; i++) {
        mixer_voice_attach(&v, i & 1 ? &node : mixer_endpoint(&m));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // The deadline only stops a hang: a loaded machine may keep the device
    // thread waiting for seconds.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (mixer_voice_is_playing(&v) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(mixer_voice_is_playing(&v));

    mixer_stop(&m);
    mixer_voice_done(&v);
    mixer_node_done(&node);
    mixer_done(&m);
}

// A feedback step that halves its state each sample: without flushing, its
// decaying tail runs through every subnormal float on the way to zero.
struct halving {
    struct mixer_node   node;       // first: the step turns the node back into this
    float               state;
    bool                subnormal;  // a subnormal state or output was seen
    bool                silent;     // the state has decayed to zero
};

static void halving_step(struct mixer_node *node, const float *in, float *out,
                         unsigned int nr_frames)
{
    auto *h = (struct halving *)node;
    for (unsigned int i = 0; i < nr_frames * node->channels; i++) {
        h->state = h->state * 0.5f + in[i];
        out[i] = h->state;
        if (std::fpclassify(h->state) == FP_SUBNORMAL)
            h->subnormal = true;
    }
    h->silent = h->state == 0.0f;
}

// The audio thread mixes with subnormals flushed: a tail decaying through
// their range comes out as a step from the smallest normal float to zero.
TEST(mixer_device, audio_thread_flushes_subnormals)
{
    struct mixer m;
    struct mixer_config cfg = { .driver = "dummy", .manual = false, .channels = 0, .rate = 0 };
    ASSERT_EQ(mixer_init(&m, &cfg).err, CERR_OK);
    unsigned int channels = mixer_channels(&m);

    std::vector<float> impulse(channels, 1.0f);
    struct mixer_buffer b;
    struct mixer_voice v;
    struct halving h = {};
    mixer_buffer_init(&b, impulse.data(), 1, channels);
    ASSERT_EQ(mixer_voice_init(&v, &m, &b).err, CERR_OK);
    ASSERT_EQ(mixer_node_init(&h.node, &m, halving_step, channels).err, CERR_OK);
    ASSERT_EQ(mixer_node_attach(&h.node, mixer_endpoint(&m)).err, CERR_OK);
    ASSERT_EQ(mixer_voice_attach(&v, &h.node).err, CERR_OK);
    ASSERT_EQ(mixer_start(&m).err, CERR_OK);
    mixer_voice_start(&v);

    bool silent = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!silent && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        mixer_lock(&m);
        silent = h.silent && !v.playing;
        mixer_unlock(&m);
    }
    mixer_stop(&m);
    EXPECT_TRUE(silent);
    EXPECT_FALSE(h.subnormal);

    mixer_voice_done(&v);
    mixer_node_done(&h.node);
    mixer_done(&m);
}

// A manual pull flushes the same way, and gives the caller's thread its own
// floating-point mode back.
TEST_F(mixer_test, pull_flushes_subnormals_and_restores_the_mode)
{
    struct halving h = {};
    ASSERT_EQ(mixer_node_init(&h.node, &m, halving_step, 1).err, CERR_OK);
    ASSERT_EQ(mixer_node_attach(&h.node, mixer_endpoint(&m)).err, CERR_OK);
    ASSERT_EQ(mixer_voice_attach(&v, &h.node).err, CERR_OK);
    mixer_voice_start(&v);

    std::vector<float> out = pull(400);
    EXPECT_TRUE(h.silent);
    EXPECT_FALSE(h.subnormal);
    bool tiny = false;
    for (float x : out) {
        EXPECT_NE(std::fpclassify(x), FP_SUBNORMAL);
        tiny |= x != 0.0f && x < 4 * FLT_MIN;
    }
    EXPECT_TRUE(tiny);      // the tail did reach the bottom of the normal range

    volatile float smallest = FLT_MIN;
    volatile float half = smallest * 0.5f;
    EXPECT_EQ(std::fpclassify(half), FP_SUBNORMAL);
    mixer_node_done(&h.node);
}

// -- mono buffers on a stereo engine -----------------------------------------

TEST(mixer_mono, kept_channels)
{
    struct { unsigned int file, node, kept; } cases[] = {
        { 1, 2, 1 }, { 1, 1, 1 }, { 2, 2, 2 }, { 2, 1, 1 }, { 1, 6, 6 }, { 6, 2, 2 },
    };
    for (auto &c : cases)
        EXPECT_EQ(mixer_buffer_channels(c.file, c.node), c.kept) << c.file << " on " << c.node;
}

// A mono file decoded mono and played on a stereo engine sounds exactly as
// the same file converted to stereo: same samples on both sides, through the
// gain, the loop and block boundaries.
TEST(mixer_mono, plays_as_its_stereo_conversion)
{
    std::vector<float> mono(3000);
    for (size_t i = 0; i < mono.size(); i++)
        mono[i] = std::sin((float)i * 0.05f) * 0.8f;

    struct { const char *what; int format; int in_rate; } cases[] = {
        { "float WAV", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000 },
        { "Ogg Vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 48000 },
        { "resampled", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100 },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto file = make_sound_file(mono, 1, c.in_rate, c.format);
        ASSERT_FALSE(file.empty());
        cerr_enum err;
        size_t len1, len2;
        auto as_mono = decode_all(file, mixer_buffer_channels(1, 2), 48000, &err, &len1);
        ASSERT_EQ(err, CERR_OK);
        auto as_stereo = decode_all(file, 2, 48000, &err, &len2);
        ASSERT_EQ(err, CERR_OK);
        ASSERT_EQ(len1, len2);
        ASSERT_EQ(as_mono.size() * 2, as_stereo.size());

        std::vector<float> heard[2];
        std::vector<float> *bufs[2] = { &as_mono, &as_stereo };
        for (int k = 0; k < 2; k++) {
            struct mixer m = {};
            struct mixer_config cfg = { .driver = NULL, .manual = true, .channels = 2, .rate = 48000 };
            ASSERT_EQ(mixer_init(&m, &cfg).err, CERR_OK);
            ASSERT_EQ(mixer_start(&m).err, CERR_OK);
            struct mixer_buffer b;
            mixer_buffer_init(&b, bufs[k]->data(), len1, k ? 2 : 1);
            struct mixer_voice v = {};
            ASSERT_EQ(mixer_voice_init(&v, &m, &b).err, CERR_OK);
            mixer_voice_set_gain(&v, 0.7f);
            mixer_voice_set_looping(&v, true);
            mixer_voice_start(&v);
            // Past the end once, and across the engine's block size.
            heard[k].assign((len1 + 2500) * 2, 0.0f);
            mixer_pull(&m, heard[k].data(), len1 + 2500);
            mixer_voice_done(&v);
            mixer_done(&m);
        }
        ASSERT_EQ(heard[0].size(), heard[1].size());
        for (size_t i = 0; i < heard[0].size(); i++)
            ASSERT_EQ(heard[0][i], heard[1][i]) << "sample " << i;
    }
}

TEST(mixer_mono, plays_only_on_stereo)
{
    std::vector<float> one = { 0.5f, 0.25f };
    struct mixer_buffer b;
    mixer_buffer_init(&b, one.data(), one.size(), 1);

    struct { unsigned int channels; cerr_enum err; } cases[] = {
        { 1, CERR_OK }, { 2, CERR_OK }, { 4, CERR_INVALID_ARGUMENTS },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.channels);
        struct mixer m = {};
        struct mixer_config cfg = { .driver = NULL, .manual = true, .channels = c.channels,
                                    .rate = 48000 };
        ASSERT_EQ(mixer_init(&m, &cfg).err, CERR_OK);
        struct mixer_voice v = {};
        EXPECT_EQ(mixer_voice_init(&v, &m, &b).err, c.err);
        // Routed through an effect node of the engine's own channel count.
        struct mixer_node node = {};
        ASSERT_EQ(mixer_node_init(&node, &m, NULL, c.channels).err, CERR_OK);
        EXPECT_EQ(mixer_voice_attach(&v, &node).err, v.m ? CERR_OK : CERR_INVALID_ARGUMENTS);
        mixer_voice_done(&v);
        mixer_node_done(&node);
        mixer_done(&m);
    }
}
