// bench/mixer_bench: mixing throughput of the sound engine through the
// manual pull entry (no device): 32 looping stereo voices at 48000 Hz, fed
// straight to the endpoint, or through one effect chain of a large reverb
// and a stereo delay with feedback; last, the chain's tails alone, decaying
// after every voice has stopped (where unflushed subnormals would cost).
//
// Usage: mixer_bench [seconds of audio per round, above 0.1 up to 3600 (default 10)]
//                    [rounds (default 5)]
//
// Printed for the best and the worst round: seconds of audio mixed per
// second of CPU time (times real time); and the best round's CPU time per
// 512-frame pull.
#include "bench/bench_args.h"
#include "bench/bench_clock.h"
#include "core/mixer.h"
#include "core/sound.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#define NR_VOICES   32
#define RATE        48000
#define CHANNELS    2
#define PULL_FRAMES 512

// The best and worst of the rounds of mixing `seconds` of audio each, in
// CPU nanoseconds per round. The rounds run on from one another: a decaying
// tail passes through every level once.
struct rounds {
    double  best;
    double  worst;
};

static struct rounds mix_rounds(sound_context *sctx, double seconds, int nr_rounds)
{
    std::vector<float> out(PULL_FRAMES * CHANNELS);
    size_t pulls = (size_t)(seconds * RATE / PULL_FRAMES);
    struct rounds res = { 1e300, 0 };

    for (int r = 0; r < nr_rounds; r++) {
        double t0 = thread_cpu_ns();
        for (size_t i = 0; i < pulls; i++)
            mixer_pull(&sctx->engine, out.data(), PULL_FRAMES);
        double t = thread_cpu_ns() - t0;
        res.best = std::min(res.best, t);
        res.worst = std::max(res.worst, t);
    }
    return res;
}

static void report(const char *what, double seconds, struct rounds ns)
{
    size_t pulls = (size_t)(seconds * RATE / PULL_FRAMES);
    double mixed = (double)pulls * PULL_FRAMES / RATE;
    printf("%-32s %10.1f %10.1f %12.1f\n", what, mixed / (ns.best * 1e-9),
           mixed / (ns.worst * 1e-9), ns.best / (double)pulls / 1000.0);
}

int main(int argc, char **argv)
{
    struct bench_args args = bench_args_start(argc, argv);
    double seconds = bench_arg_double(&args, 10.0, 0.1, 3600);
    int rounds = bench_arg_int(&args, 5, 1, INT_MAX);
    if (!bench_args_end(&args, "[seconds, above 0.1 up to 3600] [rounds >= 1]"))
        return 2;

    sound_mixer_config = { .driver = NULL, .manual = true, .channels = CHANNELS, .rate = RATE };
    cres(sound_context *) sres = sound_init(NULL);
    if (cerr_failed(sres.err) || !sres.val->ready) {
        fprintf(stderr, "no sound engine\n");
        return 1;
    }
    sound_context *sctx = sres.val;

    // Voices of different lengths (0.5 to 2 s) and pitches, so that their
    // loops wrap at different points.
    static std::vector<float> samples[NR_VOICES];
    static struct mixer_buffer buffers[NR_VOICES];
    static struct mixer_voice voices[NR_VOICES];
    for (int v = 0; v < NR_VOICES; v++) {
        size_t frames = RATE / 2 + (size_t)v * RATE / 20;
        float step = 6.2831853f * (110.0f + 20.0f * (float)v) / RATE;
        samples[v].resize(frames * CHANNELS);
        for (size_t i = 0; i < frames; i++) {
            float env = 1.0f - (float)i / (float)frames;
            samples[v][i * 2] = std::sin(step * (float)i) * env;
            samples[v][i * 2 + 1] = std::sin(step * 1.01f * (float)i) * env;
        }
        mixer_buffer_init(&buffers[v], samples[v].data(), frames, CHANNELS);
        if (cerr_failed(mixer_voice_init(&voices[v], &sctx->engine, &buffers[v]))) {
            fprintf(stderr, "no voice\n");
            return 1;
        }
        mixer_voice_set_gain(&voices[v], 1.0f / NR_VOICES);
        mixer_voice_set_looping(&voices[v], true);
        mixer_voice_start(&voices[v]);
    }

    printf("%d voices, %d Hz stereo, %g s of audio per round, %d rounds\n", NR_VOICES, RATE,
           seconds, rounds);
    printf("%-32s %10s %10s %12s\n", "mix (times real time)", "best", "worst",
           "us per pull");

    report("voices to the endpoint", seconds, mix_rounds(sctx, seconds, rounds));

    // The chain is made only now: a chain in the graph runs even when
    // nothing is routed to it.
    struct sound_effect_chain *chain = ref_new(sound_effect_chain, .sctx = sctx);
    struct sound_effect *reverb = ref_new(sound_effect, .sctx = sctx, .type = SOUND_EFFECT_REVERB,
                                          .reverb_type = REVERB_LARGE, .room_size = 0.8f,
                                          .damping = 0.5f, .wet = 0.3f);
    struct sound_effect *delay = ref_new(sound_effect, .sctx = sctx, .type = SOUND_EFFECT_DELAY,
                                         .reverb_type = REVERB_SMALL, .room_size = 0,
                                         .damping = 0, .wet = 0.3f, .delay_ms = { 250, 375 },
                                         .feedback = 0.4f);
    if (!chain || !reverb || !delay) {
        fprintf(stderr, "no effect chain\n");
        return 1;
    }
    sound_effect_chain_add(chain, reverb);
    sound_effect_chain_add(chain, delay);

    for (auto &v : voices)
        mixer_voice_attach(&v, &chain->node);
    report("voices through reverb + delay", seconds, mix_rounds(sctx, seconds, rounds));

    for (auto &v : voices)
        mixer_voice_stop(&v);
    report("reverb + delay tails alone", seconds, mix_rounds(sctx, seconds, rounds));

    for (auto &v : voices)
        mixer_voice_done(&v);
    ref_put(reverb);
    ref_put(delay);
    ref_put(chain);
    sound_done(sctx);
    return 0;
}
