// core/mixer: a small audio mixer on SDL2 audio and libsndfile.
//
// [SECTION] Engine: device, lock, mixing
// [SECTION] Decoding
// [SECTION] Voices
// [SECTION] Nodes
#include "core/mixer.h"

#include "core/memory.h"

#include <SDL2/SDL.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <dlfcn.h>

#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE__))
#include <xmmintrin.h>
#define MIXER_MXCSR 1
#endif

// -- defines ----------------------------------------------------------------

#define MIXER_DEFAULT_CHANNELS  2
#define MIXER_DEFAULT_RATE      48000
// Frames asked of libsndfile at a time while decoding.
#define DECODE_CHUNK_FRAMES     1024

// -- internal declarations --------------------------------------------------

static void mixer_callback(void *data, Uint8 *stream, int len);
static void node_render(struct mixer_node *node, float *dst, unsigned int nr_frames);
static void voice_mix(struct mixer_voice *v, float *dst, unsigned int nr_frames,
                      unsigned int channels);
static void voice_unlink(struct mixer_voice *v);
static void node_unlink(struct mixer_node *node);

// -- [SECTION] Engine: device, lock, mixing ----------------------------------

// ALSA's library prints a line for every device it fails to open while SDL
// probes for one: on a machine without a sound card, a screenful that says
// nothing the "no sound device" line does not. Its error handler is set to
// one that keeps quiet before SDL loads it (the same library, once loaded,
// keeps the handler); our own handle keeps it loaded for the process.
typedef void (*alsa_error_fn)(const char *file, int line, const char *function, int err,
                              const char *fmt, ...);

static void alsa_quiet(const char *file, int line, const char *function, int err,
                       const char *fmt, ...)
{
    (void)file;
    (void)line;
    (void)function;
    (void)err;
    (void)fmt;
}

static void alsa_silence(void)
{
    static void *alsa;
    if (alsa)
        return;
    alsa = dlopen("libasound.so.2", RTLD_LAZY | RTLD_LOCAL);
    if (!alsa)
        return;
    auto set_handler = (int (*)(alsa_error_fn))dlsym(alsa, "snd_lib_error_set_handler");
    if (set_handler)
        set_handler(alsa_quiet);
}

// Leave SDL's audio; when nothing else of SDL is in use, SDL itself, which
// also lets go of the D-Bus connection its audio start may have opened.
static void mixer_sdl_quit(void)
{
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    if (!SDL_WasInit(SDL_INIT_EVERYTHING))
        SDL_Quit();
}

static void endpoint_init(struct mixer *m)
{
    struct mixer_node *ep = &m->endpoint;

    *ep = {};
    ep->m = m;
    ep->channels = m->channels;
    list_init(&ep->voices);
    list_init(&ep->nodes);
    list_init(&ep->entry);
}

cerr mixer_init(struct mixer *m, const struct mixer_config *cfg)
{
    static const struct mixer_config defaults = {};
    if (!m)
        return cerr_error(CERR_INVALID_ARGUMENTS);
    if (!cfg)
        cfg = &defaults;

    *m = {};

    if (cfg->manual) {
        m->channels = cfg->channels ? cfg->channels : MIXER_DEFAULT_CHANNELS;
        m->rate = cfg->rate ? cfg->rate : MIXER_DEFAULT_RATE;
        if (m->channels > MIXER_MAX_CHANNELS)
            return cerr_error(CERR_INVALID_ARGUMENTS);
        m->manual_lock = SDL_CreateMutex();
        if (!m->manual_lock)
            return cerr_error(CERR_INITIALIZATION_FAILED);
        endpoint_init(m);
        return cerr_ok();
    }

    alsa_silence();
    // SDL would take SIGINT and SIGTERM for quit events nobody reads: the
    // window's main loop handles them.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (cfg->driver)
        SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, cfg->driver, SDL_HINT_OVERRIDE);
    int ret = SDL_InitSubSystem(SDL_INIT_AUDIO);
    if (cfg->driver)
        SDL_ResetHint(SDL_HINT_AUDIODRIVER);
    if (ret < 0) {
        mixer_sdl_quit();
        return cerr_error(CERR_INITIALIZATION_FAILED);
    }
    m->sdl_up = true;

    // Ask for the device's own format where SDL can tell it; SDL converts
    // from float samples if the device wants another sample type.
    SDL_AudioSpec def = {}, want = {}, have = {};
    if (!SDL_GetDefaultAudioInfo(NULL, &def, 0) && def.freq > 0 && def.channels > 0) {
        want.freq = def.freq;
        want.channels = def.channels;
    } else {
        want.freq = MIXER_DEFAULT_RATE;
        want.channels = MIXER_DEFAULT_CHANNELS;
    }
    want.format = AUDIO_F32SYS;
    want.samples = 512;
    want.callback = mixer_callback;
    want.userdata = m;

    m->dev = SDL_OpenAudioDevice(NULL, 0, &want, &have,
                                 SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
    if (!m->dev || have.channels < 1 || have.channels > MIXER_MAX_CHANNELS || have.freq <= 0) {
        if (m->dev)
            SDL_CloseAudioDevice(m->dev);
        mixer_sdl_quit();
        *m = {};
        return cerr_error(CERR_INITIALIZATION_FAILED);
    }

    m->channels = have.channels;
    m->rate = (unsigned int)have.freq;
    endpoint_init(m);
    return cerr_ok();
}

cerr mixer_start(struct mixer *m)
{
    if (!m || !m->endpoint.m)
        return cerr_error(CERR_INVALID_OPERATION);
    if (m->dev)
        SDL_PauseAudioDevice(m->dev, 0);
    m->started = true;
    return cerr_ok();
}

void mixer_stop(struct mixer *m)
{
    if (!m || !m->endpoint.m)
        return;
    if (m->dev)
        SDL_PauseAudioDevice(m->dev, 1);
    m->started = false;
}

void mixer_done(struct mixer *m)
{
    if (!m || !m->endpoint.m)
        return;

    // Closing waits for the audio thread to finish.
    if (m->dev)
        SDL_CloseAudioDevice(m->dev);
    if (m->sdl_up)
        mixer_sdl_quit();
    if (m->manual_lock)
        SDL_DestroyMutex((SDL_mutex *)m->manual_lock);
    *m = {};
}

unsigned int mixer_channels(struct mixer *m)
{
    return m->channels;
}

unsigned int mixer_rate(struct mixer *m)
{
    return m->rate;
}

struct mixer_node *mixer_endpoint(struct mixer *m)
{
    return &m->endpoint;
}

void mixer_lock(struct mixer *m)
{
    if (m->dev)
        SDL_LockAudioDevice(m->dev);
    else if (m->manual_lock)
        SDL_LockMutex((SDL_mutex *)m->manual_lock);
}

void mixer_unlock(struct mixer *m)
{
    if (m->dev)
        SDL_UnlockAudioDevice(m->dev);
    else if (m->manual_lock)
        SDL_UnlockMutex((SDL_mutex *)m->manual_lock);
}

// Feedback tails (reverb, delay) decay into subnormal floats, which cost
// many times a normal operation on x86: mixing flushes them to zero, both
// results (FTZ) and inputs (DAZ). The mode is the calling thread's, so the
// caller's is put back afterwards; returns the mode to restore.
static unsigned long fp_flush_denormals(void)
{
#if defined(MIXER_MXCSR)
    unsigned int csr = _mm_getcsr();
    _mm_setcsr(csr | 0x8000 /* FTZ */ | 0x0040 /* DAZ */);
    return csr;
#elif defined(__aarch64__)
    unsigned long fpcr;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr | (1ul << 24) /* FZ */));
    return fpcr;
#else
    return 0;
#endif
}

static void fp_restore(unsigned long mode)
{
#if defined(MIXER_MXCSR)
    _mm_setcsr((unsigned int)mode);
#elif defined(__aarch64__)
    __asm__ __volatile__("msr fpcr, %0" : : "r"(mode));
#else
    (void)mode;
#endif
}

// Mix with the lock held.
static void mixer_mix(struct mixer *m, float *out, size_t nr_frames)
{
    unsigned long fp_mode = fp_flush_denormals();

    while (nr_frames) {
        unsigned int n = (unsigned int)std::min<size_t>(nr_frames, MIXER_BLOCK_FRAMES);
        node_render(&m->endpoint, out, n);
        out += (size_t)n * m->channels;
        nr_frames -= n;
    }

    fp_restore(fp_mode);
}

void mixer_pull(struct mixer *m, float *out, size_t nr_frames)
{
    if (!m || !m->endpoint.m || !out)
        return;
    mixer_lock(m);
    mixer_mix(m, out, nr_frames);
    mixer_unlock(m);
}

// SDL calls this on its audio thread with the device lock held.
static void mixer_callback(void *data, Uint8 *stream, int len)
{
    auto *m = (struct mixer *)data;
    size_t frame_size = sizeof(float) * m->channels;

    mixer_mix(m, (float *)stream, (size_t)len / frame_size);
}

// Fill dst with a node's output for nr_frames frames.
static void node_render(struct mixer_node *node, float *dst, unsigned int nr_frames)
{
    size_t nr = (size_t)nr_frames * node->channels;
    float *in = node->process ? node->in_buf : dst;

    memset(in, 0, nr * sizeof(float));

    struct mixer_voice *v;
    list_for_each_entry(v, &node->voices, entry)
        voice_mix(v, in, nr_frames, node->channels);

    struct mixer_node *child;
    list_for_each_entry(child, &node->nodes, entry) {
        node_render(child, child->out_buf, nr_frames);
        for (size_t i = 0; i < nr; i++)
            in[i] += child->out_buf[i];
    }

    if (node->process)
        node->process(node, in, dst, nr_frames);
}

// Add a voice's next frames, scaled by its gain, into dst.
static void voice_mix(struct mixer_voice *v, float *dst, unsigned int nr_frames,
                      unsigned int channels)
{
    const struct mixer_buffer *b = v->buffer;
    size_t done = 0;

    if (!v->playing)
        return;

    while (done < nr_frames) {
        if (v->cursor >= b->nr_frames) {
            if (!v->looping || !b->nr_frames)
                break;
            v->cursor = 0;
        }

        size_t n = std::min<size_t>(nr_frames - done, b->nr_frames - v->cursor);
        const float *src = b->frames + v->cursor * b->channels;
        float *out = dst + done * channels;
        if (b->channels == channels) {
            for (size_t i = 0; i < n * channels; i++)
                out[i] += src[i] * v->gain;
        } else {
            // A mono buffer on a stereo node: both sides get the sample.
            for (size_t i = 0; i < n; i++) {
                float s = src[i] * v->gain;
                out[2 * i] += s;
                out[2 * i + 1] += s;
            }
        }
        v->cursor += n;
        done += n;
    }

    if (v->cursor >= b->nr_frames && !v->looping)
        v->playing = false;
}

// -- [SECTION] Decoding -------------------------------------------------------

static sf_count_t vio_get_filelen(void *data)
{
    return (sf_count_t)((struct mixer_decoder *)data)->size;
}

static sf_count_t vio_seek(sf_count_t offset, int whence, void *data)
{
    auto *dec = (struct mixer_decoder *)data;
    sf_count_t base;

    switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = (sf_count_t)dec->pos; break;
    case SEEK_END: base = (sf_count_t)dec->size; break;
    default: return -1;
    }
    if (offset < -base || offset > (sf_count_t)dec->size - base)
        return -1;
    dec->pos = (size_t)(base + offset);
    return (sf_count_t)dec->pos;
}

static sf_count_t vio_read(void *ptr, sf_count_t count, void *data)
{
    auto *dec = (struct mixer_decoder *)data;

    if (count <= 0)
        return 0;
    size_t n = std::min<size_t>((size_t)count, dec->size - dec->pos);
    memcpy(ptr, dec->data + dec->pos, n);
    dec->pos += n;
    return (sf_count_t)n;
}

static sf_count_t vio_write(const void *, sf_count_t, void *)
{
    return 0;
}

static sf_count_t vio_tell(void *data)
{
    return (sf_count_t)((struct mixer_decoder *)data)->pos;
}

cerr mixer_decoder_open(struct mixer_decoder *dec, const void *data, size_t size,
                        unsigned int channels, unsigned int rate)
{
    if (!dec)
        return cerr_error(CERR_INVALID_ARGUMENTS);
    *dec = {};
    if (!data || !size || !channels || channels > MIXER_MAX_CHANNELS || !rate)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    dec->data = (const uint8_t *)data;
    dec->size = size;
    dec->channels = channels;
    dec->rate = rate;

    SF_VIRTUAL_IO vio = {
        .get_filelen = vio_get_filelen,
        .seek        = vio_seek,
        .read        = vio_read,
        .write       = vio_write,
        .tell        = vio_tell,
    };
    SF_INFO info = {};
    SNDFILE *sf = sf_open_virtual(&vio, SFM_READ, &info, dec);
    if (!sf)
        return cerr_error(CERR_INVALID_FORMAT);
    dec->sf = sf;

    if (info.channels < 1 || info.channels > MIXER_MAX_CHANNELS || info.samplerate <= 0 ||
        info.frames < 0) {
        mixer_decoder_close(dec);
        return cerr_error(CERR_INVALID_FORMAT);
    }
    dec->in_channels = (unsigned int)info.channels;
    dec->in_rate = (unsigned int)info.samplerate;

    // The length at the output rate sizes the caller's buffer: a tiny file
    // at 1 Hz would ask for gigabytes.
    unsigned int in_rate = dec->in_rate;
    bool rate_bad = in_rate < MIXER_MIN_FILE_RATE || in_rate > MIXER_MAX_FILE_RATE;
    if (rate_bad || (uint64_t)info.frames > (uint64_t)in_rate * MIXER_MAX_FILE_SECONDS) {
        mixer_decoder_close(dec);
        dec->in_rate = in_rate;
        dec->length  = (size_t)info.frames;
        return cerr_error(rate_bad ? CERR_OUT_OF_BOUNDS : CERR_TOO_LARGE);
    }

    // The announced length at the output rate, rounded up.
    if ((uint64_t)info.frames > (UINT64_MAX - dec->in_rate) / rate) {
        mixer_decoder_close(dec);
        return cerr_error(CERR_TOO_LARGE);
    }
    dec->length = (size_t)(((uint64_t)info.frames * rate + dec->in_rate - 1) / dec->in_rate);

    if (dec->in_rate != rate)
        dec->pad_left = dec->in_rate / 10 + DECODE_CHUNK_FRAMES;

    dec->stream = SDL_NewAudioStream(AUDIO_F32SYS, (Uint8)dec->in_channels, (int)dec->in_rate,
                                     AUDIO_F32SYS, (Uint8)channels, (int)rate);
    if (!dec->stream) {
        mixer_decoder_close(dec);
        return cerr_error(CERR_NOT_SUPPORTED);
    }
    return cerr_ok();
}

cres(size_t) mixer_decoder_length(struct mixer_decoder *dec)
{
    if (!dec || !dec->sf)
        return cres_error(size_t, CERR_INVALID_OPERATION);
    return cres_ok(size_t, dec->length);
}

// SDL's resampler rounds every piece it is given down to whole output
// frames: fed in pieces of 1024 frames, a minute of 22050 Hz sound comes out
// 150 frames short at 48000 Hz, and the announced length ends it in silence,
// which a loop hears as a click. Fed whole it loses under a frame. Files too
// large for that are fed in pieces after all. True when the file was fed.
#define DECODE_WHOLE_MAX_BYTES (64u << 20)

static bool decoder_feed_whole(struct mixer_decoder *dec)
{
    SF_INFO info = {};
    if (sf_command((SNDFILE *)dec->sf, SFC_GET_CURRENT_SF_INFO, &info, sizeof(info)))
        return false;
    size_t frame_bytes = sizeof(float) * dec->in_channels;
    if (info.frames <= 0 || (size_t)info.frames > DECODE_WHOLE_MAX_BYTES / frame_bytes)
        return false;
    size_t frames = (size_t)info.frames;

    auto *all = (float *)mem_alloc(frame_bytes, .nr = frames);
    if (!all)
        return false;
    sf_count_t n = 0;
    while ((size_t)n < frames) {
        sf_count_t r = sf_readf_float((SNDFILE *)dec->sf, all + (size_t)n * dec->in_channels,
                                      (sf_count_t)frames - n);
        if (r <= 0)
            break;
        n += r;
    }
    // A failed feed has used the file up all the same: what comes out is
    // the pad of silence, as for a file that ends early.
    if (n)
        (void)SDL_AudioStreamPut((SDL_AudioStream *)dec->stream, all,
                                 (int)((size_t)n * frame_bytes));
    mem_free(all);
    return n > 0;
}

cerr mixer_decoder_read(struct mixer_decoder *dec, float *out, size_t nr_frames, size_t *read)
{
    float chunk[DECODE_CHUNK_FRAMES * MIXER_MAX_CHANNELS];
    size_t got = 0;

    if (read)
        *read = 0;
    if (!dec || !dec->sf || !out)
        return cerr_error(CERR_INVALID_OPERATION);

    size_t frame_size = sizeof(float) * dec->channels;

    while (got < nr_frames) {
        int avail = SDL_AudioStreamAvailable((SDL_AudioStream *)dec->stream);
        if (dec->produced >= dec->length)
            break;
        if (avail >= (int)frame_size) {
            size_t want = std::min<size_t>(nr_frames - got, (size_t)avail / frame_size);
            want = std::min(want, dec->length - dec->produced);
            int n = SDL_AudioStreamGet((SDL_AudioStream *)dec->stream, out + got * dec->channels,
                                       (int)(want * frame_size));
            if (n < 0)
                return cerr_error(CERR_INVALID_FORMAT);
            got += (size_t)n / frame_size;
            dec->produced += (size_t)n / frame_size;
            continue;
        }
        if (dec->eof)
            break;

        // Nothing read yet: feed the resampler the whole file if it can be.
        if (dec->in_rate != dec->rate && sf_seek((SNDFILE *)dec->sf, 0, SEEK_CUR) == 0 &&
            decoder_feed_whole(dec))
            continue;

        sf_count_t n = sf_readf_float((SNDFILE *)dec->sf, chunk, DECODE_CHUNK_FRAMES);
        if (n < 0)
            return cerr_error(CERR_INVALID_FORMAT);
        if (n == 0 && dec->pad_left) {
            // SDL's resampler holds back the last few hundred frames even
            // through a flush: push silence after the file so they come
            // out; the announced length cuts the silence off again.
            n = (sf_count_t)std::min<size_t>(dec->pad_left, DECODE_CHUNK_FRAMES);
            memset(chunk, 0, (size_t)n * dec->in_channels * sizeof(float));
            dec->pad_left -= (size_t)n;
        } else if (n == 0) {
            if (SDL_AudioStreamFlush((SDL_AudioStream *)dec->stream) < 0)
                return cerr_error(CERR_INVALID_FORMAT);
            dec->eof = true;
            continue;
        }
        if (SDL_AudioStreamPut((SDL_AudioStream *)dec->stream, chunk,
                               (int)((size_t)n * dec->in_channels * sizeof(float))) < 0)
            return cerr_error(CERR_INVALID_FORMAT);
    }

    if (read)
        *read = got;
    return cerr_ok();
}

void mixer_decoder_close(struct mixer_decoder *dec)
{
    if (!dec)
        return;
    if (dec->stream)
        SDL_FreeAudioStream((SDL_AudioStream *)dec->stream);
    if (dec->sf)
        sf_close((SNDFILE *)dec->sf);
    *dec = {};
}

// -- [SECTION] Voices ---------------------------------------------------------

unsigned int mixer_buffer_channels(unsigned int file_channels, unsigned int channels)
{
    return file_channels == 1 && channels == 2 ? 1 : channels;
}

// A voice plays a buffer of its node's channel count, or a mono buffer on
// a stereo node.
static bool buffer_fits(const struct mixer_buffer *b, unsigned int channels)
{
    return b->channels == channels || (b->channels == 1 && channels == 2);
}

void mixer_buffer_init(struct mixer_buffer *b, const float *frames, size_t nr_frames,
                       unsigned int channels)
{
    b->frames = frames;
    b->nr_frames = frames ? nr_frames : 0;
    b->channels = channels;
}

cerr mixer_voice_init(struct mixer_voice *v, struct mixer *m, struct mixer_buffer *b)
{
    if (!v || !m || !m->endpoint.m || !b || !buffer_fits(b, m->channels))
        return cerr_error(CERR_INVALID_ARGUMENTS);

    *v = {};
    v->buffer = b;
    v->gain = 1.0f;
    list_init(&v->entry);
    v->m = m;

    mixer_lock(m);
    v->out = &m->endpoint;
    list_append(&m->endpoint.voices, &v->entry);
    mixer_unlock(m);
    return cerr_ok();
}

// Take a voice out of its node; the lock is held.
static void voice_unlink(struct mixer_voice *v)
{
    list_del(&v->entry);
    v->out = NULL;
}

void mixer_voice_done(struct mixer_voice *v)
{
    if (!v || !v->m)
        return;

    struct mixer *m = v->m;
    mixer_lock(m);
    voice_unlink(v);
    v->playing = false;
    mixer_unlock(m);
    v->m = NULL;
}

cerr mixer_voice_attach(struct mixer_voice *v, struct mixer_node *node)
{
    if (!v || !v->m)
        return cerr_error(CERR_INVALID_ARGUMENTS);
    if (node && (node->m != v->m || !buffer_fits(v->buffer, node->channels)))
        return cerr_error(CERR_INVALID_ARGUMENTS);

    mixer_lock(v->m);
    voice_unlink(v);
    if (node) {
        v->out = node;
        list_append(&node->voices, &v->entry);
    }
    mixer_unlock(v->m);
    return cerr_ok();
}

void mixer_voice_set_gain(struct mixer_voice *v, float gain)
{
    if (!v || !v->m)
        return;
    mixer_lock(v->m);
    v->gain = gain;
    mixer_unlock(v->m);
}

void mixer_voice_set_looping(struct mixer_voice *v, bool looping)
{
    if (!v || !v->m)
        return;
    mixer_lock(v->m);
    v->looping = looping;
    mixer_unlock(v->m);
}

void mixer_voice_start(struct mixer_voice *v)
{
    if (!v || !v->m)
        return;
    mixer_lock(v->m);
    if (!v->playing && v->cursor >= v->buffer->nr_frames)
        v->cursor = 0;
    v->playing = true;
    mixer_unlock(v->m);
}

void mixer_voice_stop(struct mixer_voice *v)
{
    if (!v || !v->m)
        return;
    mixer_lock(v->m);
    v->playing = false;
    mixer_unlock(v->m);
}

bool mixer_voice_is_playing(struct mixer_voice *v)
{
    if (!v || !v->m)
        return false;
    mixer_lock(v->m);
    bool playing = v->playing;
    mixer_unlock(v->m);
    return playing;
}

void mixer_voice_seek(struct mixer_voice *v, size_t frame)
{
    if (!v || !v->m)
        return;
    mixer_lock(v->m);
    v->cursor = std::min(frame, v->buffer->nr_frames);
    mixer_unlock(v->m);
}

// -- [SECTION] Nodes ----------------------------------------------------------

cerr mixer_node_init(struct mixer_node *node, struct mixer *m, mixer_process_fn process,
                     unsigned int channels)
{
    if (!node || !m || !m->endpoint.m || channels != m->channels)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    *node = {};
    node->in_buf = (float *)mem_alloc(sizeof(float) * channels, .nr = MIXER_BLOCK_FRAMES);
    node->out_buf = (float *)mem_alloc(sizeof(float) * channels, .nr = MIXER_BLOCK_FRAMES);
    if (!node->in_buf || !node->out_buf) {
        mem_free(node->in_buf);
        mem_free(node->out_buf);
        *node = {};
        return cerr_error(CERR_NOMEM);
    }

    node->process = process;
    node->channels = channels;
    list_init(&node->voices);
    list_init(&node->nodes);
    list_init(&node->entry);
    node->m = m;
    return cerr_ok();
}

// Take a node out of the node it feeds; the lock is held.
static void node_unlink(struct mixer_node *node)
{
    list_del(&node->entry);
    node->out = NULL;
}

cerr mixer_node_attach(struct mixer_node *node, struct mixer_node *target)
{
    if (!node || !node->m || node == &node->m->endpoint)
        return cerr_error(CERR_INVALID_ARGUMENTS);
    if (target && (target->m != node->m || target->channels != node->channels))
        return cerr_error(CERR_INVALID_ARGUMENTS);

    // A node may not feed itself, directly or through others.
    for (struct mixer_node *t = target; t; t = t->out)
        if (t == node)
            return cerr_error(CERR_INVALID_ARGUMENTS);

    mixer_lock(node->m);
    node_unlink(node);
    if (target) {
        node->out = target;
        list_append(&target->nodes, &node->entry);
    }
    mixer_unlock(node->m);
    return cerr_ok();
}

void mixer_node_done(struct mixer_node *node)
{
    if (!node || !node->m || node == &node->m->endpoint)
        return;

    struct mixer *m = node->m;
    mixer_lock(m);
    while (!list_empty(&node->voices))
        voice_unlink(list_first_entry(&node->voices, struct mixer_voice, entry));
    while (!list_empty(&node->nodes))
        node_unlink(list_first_entry(&node->nodes, struct mixer_node, entry));
    node_unlink(node);
    mixer_unlock(m);

    mem_free(node->in_buf);
    mem_free(node->out_buf);
    *node = {};
}
