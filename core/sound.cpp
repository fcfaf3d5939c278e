// core/sound: the sound context, sounds, named sound effects and effect chains.
//
// [SECTION] Context and sounds
// [SECTION] Named sound effects
// [SECTION] Effects and chains
// [SECTION] Reverb
// [SECTION] Delay
//
// Threads: everything here runs on the main thread except the chains'
// process step and the effects' process operations, which the mixer calls
// on the audio thread with its lock held, and the decoding of a background
// sound, which touches only its loader until the main thread joins it. The
// main thread takes the same lock around every change the process step
// reads (a chain's enabled flag and effect list), so a change lands between
// two blocks.
#include "core/sound.h"

#include "core/librarian.h"
#include "core/logger.h"
#include "core/memory.h"
#include "core/messagebus.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

// -- globals ----------------------------------------------------------------

struct mixer_config sound_mixer_config;

static const size_t reverb_small_combs[] = { 1200, 1433, 1597, 1759 };
static const size_t reverb_small_allpasses[] = { 149, 211 };
static const size_t reverb_large_combs[] = { 1723, 1999, 2239, 2503, 2801, 3203 };
static const size_t reverb_large_allpasses[] = { 173, 263 };

const reverb_preset reverb_types[2] = {
    { 4, reverb_small_combs, reverb_small_allpasses },     // REVERB_SMALL
    { 6, reverb_large_combs, reverb_large_allpasses },     // REVERB_LARGE
};

const sound_effect_desc sound_effect_descs[4] = {
    { "reverb", reverb_init, reverb_done, reverb_process },    // SOUND_EFFECT_REVERB
    {},
    {},
    { "delay", delay_init, delay_done, delay_process },        // SOUND_EFFECT_DELAY
};

DEFINE_REFCLASS2(sound);
DEFINE_REFCLASS2(sound_effect);
DEFINE_REFCLASS2(sound_effect_chain);

static_assert(offsetof(struct sound_effect_chain, node) == 0,
              "the process step turns the node back into its chain");

// -- internal declarations --------------------------------------------------

static void do_sound_init(sound_context *sctx);
static cerr do_sound_make(struct sound *sound, sound_context *sctx);
static void sound_release_voice(struct sound *sound);
static void chain_lock(struct sound_effect_chain *chain);
static void chain_unlock(struct sound_effect_chain *chain);

// -- [SECTION] Context and sounds ---------------------------------------------

void cleanup__sound_contextp(sound_context **psctx)
{
    if (*psctx)
        mem_free(*psctx);
}

cres(sound_context *) sound_init(struct vorn_context *ctx)
{
    CU(cleanup__sound_contextp) sound_context *sctx =
        (sound_context *)mem_alloc(sizeof(*sctx), .zero = 1);
    if (!sctx)
        return cres_error(sound_context *, CERR_NOMEM);

    sctx->ctx = ctx;
    list_init(&sctx->sounds);
    list_init(&sctx->chains);

    do_sound_init(sctx);

    sound_context *ret = sctx;
    sctx = NULL;
    return cres_ok(sound_context *, ret);
}

// Start the engine; a context whose engine does not start stays not ready.
static void do_sound_init(sound_context *sctx)
{
    if (cerr_failed(mixer_init(&sctx->engine, &sound_mixer_config)))
        return;

    struct sound *sound;
    list_for_each_entry(sound, &sctx->sounds, entry) {
        if (cerr_failed(do_sound_make(sound, sctx)))
            continue;
        mixer_voice_set_looping(&sound->voice, sound->looping);
        mixer_voice_set_gain(&sound->voice, sound->gain);
    }

    if (cerr_failed(mixer_start(&sctx->engine))) {
        list_for_each_entry(sound, &sctx->sounds, entry)
            sound_release_voice(sound);
        mixer_done(&sctx->engine);
        return;
    }

    sctx->ready = true;

    list_for_each_entry(sound, &sctx->sounds, entry)
        if (sound->play_pending)
            sound_play(sound);

    if (sctx->ctx) {
        struct message m = {};
        m.type = MT_COMMAND;
        m.cmd.sound_ready = 1;
        message_send(sctx->ctx, &m);
    }
}

// A sound's asset opened for decoding: the file's bytes (the decoder reads
// them) and the samples it is decoded into.
struct sound_source {
    struct lib_handle       *lh;
    struct mixer_decoder    dec;
    float                   *samples;
    size_t                  length;
    size_t                  nr_read;
};

static void sound_source_close(struct sound_source *src)
{
    mixer_decoder_close(&src->dec);
    cleanup__lib_handlep(&src->lh);
    src->lh = NULL;
    mem_free(src->samples);
    src->samples = NULL;
}

// Read the asset, check its format and make room for its samples.
static cerr sound_source_open(struct sound_source *src, struct sound *sound, sound_context *sctx)
{
    *src = {};
    void *buf = NULL;
    size_t size = 0;
    src->lh = lib_read_file(RES_ASSET, sound->file, &buf, &size);
    if (!src->lh || src->lh->state == RES_ERROR) {
        sound_source_close(src);
        return cerr_error(CERR_SOUND_NOT_LOADED);
    }

    unsigned int channels = mixer_channels(&sctx->engine), rate = mixer_rate(&sctx->engine);
    cerr err = mixer_decoder_open(&src->dec, buf, size, channels, rate);
    if (err.err == CERR_OUT_OF_BOUNDS)
        log_warn("sound '%s': sample rate %u Hz is not within %u .. %u Hz, skipped\n",
                 sound->file, src->dec.in_rate, MIXER_MIN_FILE_RATE, MIXER_MAX_FILE_RATE);
    else if (err.err == CERR_TOO_LARGE && src->dec.in_rate)
        log_warn("sound '%s': %zu frames at %u Hz play longer than %u s, skipped\n",
                 sound->file, src->dec.length, src->dec.in_rate, MIXER_MAX_FILE_SECONDS);
    if (cerr_failed(err)) {
        sound_source_close(src);
        return cerr_error(CERR_SOUND_NOT_LOADED);
    }
    // A mono file is held mono where the voice can spread it itself (the
    // music: a minute of it is 12 MB less).
    unsigned int keep = mixer_buffer_channels(src->dec.in_channels, channels);
    if (keep != channels) {
        mixer_decoder_close(&src->dec);
        channels = keep;
        if (cerr_failed(mixer_decoder_open(&src->dec, buf, size, channels, rate))) {
            sound_source_close(src);
            return cerr_error(CERR_SOUND_NOT_LOADED);
        }
    }

    cres(size_t) length = mixer_decoder_length(&src->dec);
    if (cerr_failed(length.err)) {
        sound_source_close(src);
        return cerr_error(CERR_SOUND_NOT_LOADED);
    }

    // An empty file gets a one-frame block that is never played.
    src->samples = (float *)mem_alloc(sizeof(float) * channels, .nr = length.val, .zero = 1);
    if (!src->samples) {
        sound_source_close(src);
        return cerr_error(CERR_SOUND_NOT_LOADED);
    }
    src->length = length.val;
    return cerr_ok();
}

// Decode the whole asset; false when the decoder fails.
static bool sound_source_decode(struct sound_source *src)
{
    return !cerr_failed(mixer_decoder_read(&src->dec, src->samples, src->length, &src->nr_read));
}

// Hand the decoded samples to the sound and make its voice.
static cerr sound_source_adopt(struct sound_source *src, struct sound *sound, sound_context *sctx)
{
    mixer_buffer_init(&sound->buffer, src->samples, src->nr_read, src->dec.channels);
    sound->samples = src->samples;
    src->samples = NULL;
    sound_source_close(src);

    if (cerr_failed(mixer_voice_init(&sound->voice, &sctx->engine, &sound->buffer))) {
        sound->buffer = {};
        mem_free(sound->samples);
        sound->samples = NULL;
        return cerr_error(CERR_SOUND_NOT_LOADED);
    }

    return cerr_ok();
}

// Decode a sound's asset whole and make its voice.
static cerr do_sound_make(struct sound *sound, sound_context *sctx)
{
    struct sound_source src;
    cerr err = sound_source_open(&src, sound, sctx);
    if (cerr_failed(err))
        return err;

    if (!sound_source_decode(&src)) {
        sound_source_close(&src);
        return cerr_error(CERR_SOUND_NOT_LOADED);
    }

    return sound_source_adopt(&src, sound, sctx);
}

// A background sound's decoding: the worker fills `src` and sets `done`;
// the main thread reads `src` only after joining it.
struct sound_loader {
    struct sound_source src;
    std::thread         worker;
    std::atomic<bool>   done;
    bool                ok;
    bool                gain_set;   // a voice keeps gain 1 until a gain is set
};

static void sound_loader_run(struct sound_loader *l)
{
    l->ok = sound_source_decode(&l->src);
    l->done.store(true, std::memory_order_release);
}

// Open the asset here and decode it on a worker; without a thread it is
// decoded at once.
static cerr sound_load_start(struct sound *sound, sound_context *sctx)
{
    auto *l = new (std::nothrow) sound_loader();
    if (!l)
        return cerr_error(CERR_NOMEM);

    cerr err = sound_source_open(&l->src, sound, sctx);
    if (cerr_failed(err)) {
        delete l;
        return err;
    }

    try {
        l->worker = std::thread(sound_loader_run, l);
    } catch (...) {
        sound_loader_run(l);
    }
    sound->loader = l;
    return cerr_ok();
}

// Join a sound's worker and free its loader; with `adopt`, the samples
// become the sound's voice, which takes the stored state.
static void sound_load_end(struct sound *sound, bool adopt)
{
    struct sound_loader *l = sound->loader;
    if (!l)
        return;
    if (l->worker.joinable())
        l->worker.join();
    sound->loader = NULL;

    bool made = false, gain_set = l->gain_set;
    if (adopt && sound->sctx && sound->sctx->ready) {
        made = l->ok && !cerr_failed(sound_source_adopt(&l->src, sound, sound->sctx));
        // Silent from now on, as a sound that failed to load.
        if (!made)
            log_err("couldn't decode the sound '%s'\n", sound->file);
    }
    sound_source_close(&l->src);
    delete l;
    if (!made)
        return;

    if (sound->effect_chain)
        mixer_voice_attach(&sound->voice, &sound->effect_chain->node);
    mixer_voice_set_looping(&sound->voice, sound->looping);
    if (gain_set)
        mixer_voice_set_gain(&sound->voice, sound->gain);
    if (sound->play_pending)
        sound_play(sound);
}

void sound_load_wait(struct sound *sound)
{
    if (sound)
        sound_load_end(sound, true);
}

void sound_update(sound_context *sctx)
{
    if (!sctx)
        return;

    struct sound *sound;
    list_for_each_entry(sound, &sctx->sounds, entry)
        if (sound->loader && sound->loader->done.load(std::memory_order_acquire))
            sound_load_end(sound, true);
}

// Release a sound's voice, buffer and samples. The voice leaves the graph
// first, under the mixer lock: until then the audio thread may read the
// buffer, so clearing it earlier could hand that thread a torn record.
static void sound_release_voice(struct sound *sound)
{
    mixer_voice_done(&sound->voice);
    sound->voice = {};
    sound->buffer = {};
    mem_free(sound->samples);
    sound->samples = NULL;
}

cerr sound_make(struct ref *ref, void *_opts)
{
    auto *opts = (sound_init_options *)_opts;
    struct sound *sound = container_of(ref, struct sound, ref);

    if (!opts->name || !opts->sctx)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    sound->sctx = opts->sctx;
    size_t len = strlen(opts->name);
    sound->file = (char *)mem_alloc(len + 1);
    if (!sound->file)
        return cerr_error(CERR_NOMEM);
    memcpy(sound->file, opts->name, len + 1);
    list_init(&sound->chain_entry);
    list_init(&sound->entry);

    if (sound->sctx->ready) {
        cerr err = opts->background ? sound_load_start(sound, sound->sctx) :
                                      do_sound_make(sound, sound->sctx);
        if (cerr_failed(err)) {
            mem_free(sound->file);
            sound->file = NULL;
            return err;
        }
    }

    list_append(&sound->sctx->sounds, &sound->entry);
    return cerr_ok();
}

void sound_drop(struct ref *ref)
{
    struct sound *sound = container_of(ref, struct sound, ref);

    sound_load_end(sound, false);
    if (sound->effect_chain)
        sound_set_effect_chain(sound, NULL);
    sound_release_voice(sound);
    list_del(&sound->entry);
    mem_free(sound->file);
    sound->file = NULL;
}

struct ref *sound_ref(struct sound *sound)
{
    return &sound->ref;
}

void cleanup__soundp(struct sound **psound)
{
    if (*psound)
        ref_put(*psound);
}

// A sound outlived by its context (orphaned at teardown) has no engine; a
// sound still decoding has no voice yet.
static bool sound_engine_runs(struct sound *sound)
{
    return sound->sctx && sound->sctx->ready && !sound->loader;
}

void sound_set_gain(struct sound *sound, float gain)
{
    sound->gain = gain;
    if (sound->loader)
        sound->loader->gain_set = true;
    if (sound_engine_runs(sound))
        mixer_voice_set_gain(&sound->voice, gain);
}

float sound_get_gain(struct sound *sound)
{
    return sound->gain;
}

void sound_set_looping(struct sound *sound, bool looping)
{
    sound->looping = looping;
    if (sound_engine_runs(sound))
        mixer_voice_set_looping(&sound->voice, looping);
}

void sound_play(struct sound *sound)
{
    if (!sound_engine_runs(sound)) {
        sound->play_pending = true;
        return;
    }

    sound->play_pending = false;
    if (mixer_voice_is_playing(&sound->voice))
        mixer_voice_seek(&sound->voice, 0);
    mixer_voice_start(&sound->voice);
}

void sound_done(sound_context *sctx)
{
    if (!sctx)
        return;

    struct sound *sound, *spare_sound;
    list_for_each_entry_safe(sound, spare_sound, &sctx->sounds, entry)
        ref_put(sound);

    // A holder that keeps a sound past this point would reach a freed
    // context and engine: cut such sounds loose, silent and engine-less.
    while (!list_empty(&sctx->sounds)) {
        sound = list_first_entry(&sctx->sounds, struct sound, entry);
        sound_load_end(sound, false);
        if (sound->effect_chain)
            sound_set_effect_chain(sound, NULL);
        sound_release_voice(sound);
        list_del(&sound->entry);
        sound->sctx = NULL;
    }

    struct sound_effect_chain *chain, *spare_chain;
    list_for_each_entry_safe(chain, spare_chain, &sctx->chains, entry)
        ref_put(chain);

    // Likewise for a chain still held elsewhere: it leaves the graph now.
    while (!list_empty(&sctx->chains)) {
        chain = list_first_entry(&sctx->chains, struct sound_effect_chain, entry);
        mixer_node_done(&chain->node);
        list_del(&chain->entry);
    }

    if (sctx->ready) {
        mixer_stop(&sctx->engine);
        mixer_done(&sctx->engine);
    }

    mem_free(sctx);
}

// -- [SECTION] Named sound effects --------------------------------------------

void sfx_container_init(struct sfx_container *sfxc)
{
    list_init(&sfxc->sfxs);
}

// The engine context of an effect's sound; NULL for an orphaned sound.
static struct vorn_context *sfx_vorn_context(struct sfx *sfx)
{
    if (!sfx->sound || !sfx->sound->sctx)
        return NULL;
    return sfx->sound->sctx->ctx;
}

void sfx_container_clearout(struct sfx_container *sfxc)
{
    if (list_empty(&sfxc->sfxs))
        return;

    struct sfx *first = list_first_entry(&sfxc->sfxs, struct sfx, entry);
    struct vorn_context *ctx = sfx_vorn_context(first);
    if (ctx)
        unsubscribe(ctx, MT_COMMAND, sfxc);

    while (!list_empty(&sfxc->sfxs))
        sfx_done(list_first_entry(&sfxc->sfxs, struct sfx, entry));
}

void sfx_done(struct sfx *sfx)
{
    if (sfx->sound)
        ref_put(sfx->sound);
    list_del(&sfx->entry);
    mem_free(sfx->name);
    mem_free(sfx);
}

void cleanup__sfxp(struct sfx **psfx)
{
    if (*psfx)
        sfx_done(*psfx);
}

cres(struct sfx *) sfx_new(struct sfx_container *sfxc, const char *name, const char *file,
                           sound_context *sctx)
{
    CU(cleanup__sfxp) struct sfx *sfx = (struct sfx *)mem_alloc(sizeof(*sfx), .zero = 1);
    if (!sfx)
        return cres_error(struct sfx *, CERR_NOMEM);

    list_init(&sfx->entry);
    if (!name || !file)
        return cres_error(struct sfx *, CERR_INVALID_ARGUMENTS);
    size_t len = strlen(name);
    sfx->name = (char *)mem_alloc(len + 1);
    if (!sfx->name)
        return cres_error(struct sfx *, CERR_NOMEM);
    memcpy(sfx->name, name, len + 1);

    if (!sctx)
        return cres_error(struct sfx *, CERR_INVALID_ARGUMENTS);

    struct sound *sound;
    list_for_each_entry(sound, &sctx->sounds, entry)
        if (!strcmp(sound->file, file) && ref_get(sound)) {
            sfx->sound = sound;
            break;
        }

    if (!sfx->sound) {
        cres(struct sound *) res = ref_new_checked(sound, .name = file, .sctx = sctx);
        if (cerr_failed(res.err))
            return cres_from_cerr(struct sfx *, res.err);
        sfx->sound = res.val;
    }

    sound_set_gain(sfx->sound, 1.0f);
    sfx_container_add(sfxc, sfx);

    struct sfx *ret = sfx;
    sfx = NULL;
    return cres_ok(struct sfx *, ret);
}

void sfx_container_add(struct sfx_container *sfxc, struct sfx *sfx)
{
    if (list_empty(&sfxc->sfxs)) {
        struct vorn_context *ctx = sfx_vorn_context(sfx);
        if (ctx)
            subscribe(ctx, MT_COMMAND, sfx_handle_command, sfxc);
    }

    list_append(&sfxc->sfxs, &sfx->entry);
    sfx->sfxc = sfxc;

    if (sfx->sound && sound_engine_runs(sfx->sound) && sfxc->ready_cb)
        sfxc->ready_cb(sfx->sound, sfxc->ready_priv);
}

struct sfx *sfx_get(struct sfx_container *sfxc, const char *name)
{
    struct sfx *sfx;

    if (!name)
        return NULL;
    list_for_each_entry(sfx, &sfxc->sfxs, entry)
        if (!strcmp(sfx->name, name))
            return sfx;
    return NULL;
}

void sfx_play(struct sfx *sfx)
{
    sound_play(sfx->sound);
}

void sfx_play_by_name(struct sfx_container *sfxc, const char *name)
{
    struct sfx *sfx = sfx_get(sfxc, name);
    if (sfx)
        sound_play(sfx->sound);
}

int sfx_handle_command(struct vorn_context *, struct message *m, void *data)
{
    auto *sfxc = (struct sfx_container *)data;

    if (!m->cmd.sound_ready)
        return 0;
    if (list_empty(&sfxc->sfxs) || !sfxc->ready_cb)
        return 0;

    struct sfx *sfx;
    list_for_each_entry(sfx, &sfxc->sfxs, entry)
        sfxc->ready_cb(sfx->sound, sfxc->ready_priv);
    return 0;
}

// -- [SECTION] Effects and chains ---------------------------------------------

cerr sound_effect_make(struct ref *ref, void *_opts)
{
    auto *opts = (sound_effect_init_options *)_opts;
    struct sound_effect *effect = container_of(ref, struct sound_effect, ref);

    if ((unsigned int)opts->type >= 4 || !sound_effect_descs[opts->type].process)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    effect->desc = &sound_effect_descs[opts->type];
    list_init(&effect->entry);

    if (effect->desc->init)
        return effect->desc->init(effect, opts);
    return cerr_ok();
}

void sound_effect_drop(struct ref *ref)
{
    struct sound_effect *effect = container_of(ref, struct sound_effect, ref);

    if (effect->desc->done)
        effect->desc->done(effect);
    list_del(&effect->entry);
}

struct ref *sound_effect_ref(struct sound_effect *effect)
{
    return &effect->ref;
}

void cleanup__sound_effectp(struct sound_effect **peffect)
{
    if (*peffect)
        ref_put(*peffect);
}

// The lock is the engine's; a chain cut loose at teardown has none.
static void chain_lock(struct sound_effect_chain *chain)
{
    if (chain->node.m)
        mixer_lock(chain->node.m);
}

static void chain_unlock(struct sound_effect_chain *chain)
{
    if (chain->node.m)
        mixer_unlock(chain->node.m);
}

cerr sound_effect_chain_make(struct ref *ref, void *_opts)
{
    auto *opts = (sound_effect_chain_init_options *)_opts;
    struct sound_effect_chain *chain = container_of(ref, struct sound_effect_chain, ref);
    sound_context *sctx = opts->sctx;

    if (!sctx || !sctx->ready)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    list_init(&chain->effects);
    list_init(&chain->sounds);
    list_init(&chain->entry);
    chain->enabled = true;

    unsigned int channels = mixer_channels(&sctx->engine);
    if (cerr_failed(mixer_node_init(&chain->node, &sctx->engine,
                                    sound_effect_chain_process_pcm_frames, channels)))
        return cerr_error(CERR_SOUND_NOT_LOADED);

    if (cerr_failed(mixer_node_attach(&chain->node, mixer_endpoint(&sctx->engine)))) {
        mixer_node_done(&chain->node);
        return cerr_error(CERR_SOUND_NOT_LOADED);
    }

    list_append(&sctx->chains, &chain->entry);
    return cerr_ok();
}

void sound_effect_chain_drop(struct ref *ref)
{
    struct sound_effect_chain *chain = container_of(ref, struct sound_effect_chain, ref);

    while (!list_empty(&chain->sounds))
        sound_set_effect_chain(list_first_entry(&chain->sounds, struct sound, chain_entry), NULL);

    while (!list_empty(&chain->effects))
        sound_effect_chain_remove(chain,
                                  list_first_entry(&chain->effects, struct sound_effect, entry));

    mixer_node_done(&chain->node);
    list_del(&chain->entry);
}

struct ref *sound_effect_chain_ref(struct sound_effect_chain *chain)
{
    return &chain->ref;
}

void cleanup__sound_effect_chainp(struct sound_effect_chain **pchain)
{
    if (*pchain)
        ref_put(*pchain);
}

void sound_effect_chain_enable(struct sound_effect_chain *chain, bool enable)
{
    if (!chain)
        return;
    chain_lock(chain);
    chain->enabled = enable;
    chain_unlock(chain);
}

void sound_effect_chain_add(struct sound_effect_chain *chain, struct sound_effect *effect)
{
    if (!chain || !effect)
        return;
    // One link per effect: an effect already in a chain is left where it is.
    if (!list_empty(&effect->entry))
        return;
    if (!ref_get(effect))
        return;

    chain_lock(chain);
    list_append(&chain->effects, &effect->entry);
    chain_unlock(chain);
}

void sound_effect_chain_remove(struct sound_effect_chain *chain, struct sound_effect *effect)
{
    if (!chain || !effect || list_empty(&effect->entry))
        return;

    chain_lock(chain);
    list_del(&effect->entry);
    chain_unlock(chain);

    // Out of the list and past the lock: no block can still be running it.
    ref_put(effect);
}

void sound_set_effect_chain(struct sound *sound, struct sound_effect_chain *chain)
{
    if (!sound)
        return;

    // One link per sound: a sound routed elsewhere leaves that chain first.
    list_del(&sound->chain_entry);
    sound->effect_chain = chain;

    if (chain) {
        mixer_voice_attach(&sound->voice, &chain->node);
        list_append(&chain->sounds, &sound->chain_entry);
    } else if (sound->sctx && sound->sctx->ready) {
        mixer_voice_attach(&sound->voice, mixer_endpoint(&sound->sctx->engine));
    }
}

void sound_effect_chain_process_pcm_frames(struct mixer_node *node, const float *in, float *out,
                                           unsigned int nr_frames)
{
    auto *chain = (struct sound_effect_chain *)node;
    unsigned int channels = node->channels;

    memcpy(out, in, sizeof(float) * channels * nr_frames);
    if (!chain->enabled || list_empty(&chain->effects))
        return;

    struct sound_effect *effect;
    list_for_each_entry(effect, &chain->effects, entry)
        if (effect->desc->process)
            effect->desc->process(effect, out, nr_frames, channels);
}

// -- [SECTION] Reverb ---------------------------------------------------------

// A share from 0 to 1; not a number is refused too.
static bool unit_range(float v)
{
    return v >= 0.0f && v <= 1.0f;
}

// A preset length scaled by the room size, at least 1 so that the
// position's modulo stays defined for the smallest rooms.
static int reverb_length(size_t preset, float room_size)
{
    int len = (int)((float)preset * room_size);
    return len < 1 ? 1 : len;
}

cerr reverb_init(struct sound_effect *effect, sound_effect_init_options *opts)
{
    if (opts->reverb_type != REVERB_SMALL && opts->reverb_type != REVERB_LARGE)
        return cerr_error(CERR_INVALID_ARGUMENTS);
    if (!unit_range(opts->room_size) || !unit_range(opts->damping) || !unit_range(opts->wet))
        return cerr_error(CERR_INVALID_ARGUMENTS);

    auto *rd = (reverb_data *)mem_alloc(sizeof(reverb_data), .zero = 1);
    if (!rd)
        return cerr_error(CERR_NOMEM);

    const reverb_preset *preset = &reverb_types[opts->reverb_type];
    rd->type = opts->reverb_type;
    rd->wet = opts->wet;
    rd->dry = 1.0f - opts->wet;

    for (size_t i = 0; i < preset->nr_combs; i++) {
        reverb_comb *comb = &rd->combs[i];
        comb->size = reverb_length(preset->comb_delays[i], opts->room_size);
        comb->pos = 0;
        comb->feedback = 0.84f;
        comb->lowpass = 0.0f;
        comb->damping = opts->damping;
        comb->undamped = 1.0f - opts->damping;
    }
    for (size_t i = 0; i < 2; i++) {
        rd->allpasses[i].size = reverb_length(preset->allpass_delays[i], opts->room_size);
        rd->allpasses[i].pos = 0;
    }

    effect->priv = rd;
    return cerr_ok();
}

void reverb_done(struct sound_effect *effect)
{
    mem_free(effect->priv);
    effect->priv = NULL;
}

float reverb_comb_process(reverb_comb *comb, float input)
{
    float y = comb->buffer[comb->pos];
    comb->lowpass = y * comb->undamped + comb->lowpass * comb->damping;
    comb->buffer[comb->pos] = input + comb->lowpass * comb->feedback;
    comb->pos = (comb->pos + 1) % comb->size;
    return y;
}

float reverb_allpass_process(reverb_allpass *allpass, float input)
{
    float b = allpass->buffer[allpass->pos];
    float y = b - input;
    allpass->buffer[allpass->pos] = input + b * 0.5f;
    allpass->pos = (allpass->pos + 1) % allpass->size;
    return y;
}

void reverb_process(struct sound_effect *effect, float *frames, unsigned int nr_frames,
                    unsigned int channels)
{
    auto *rd = (reverb_data *)effect->priv;
    size_t nr_combs = reverb_types[rd->type].nr_combs;
    size_t nr = (size_t)nr_frames * channels;

    for (size_t i = 0; i < nr; i++) {
        float x = frames[i];
        float sum = 0.0f;
        for (size_t c = 0; c < nr_combs; c++)
            sum += reverb_comb_process(&rd->combs[c], x);
        float y = sum / (float)nr_combs;
        y = reverb_allpass_process(&rd->allpasses[0], y);
        y = reverb_allpass_process(&rd->allpasses[1], y);
        frames[i] = x * rd->dry + y * rd->wet;
    }
}

// -- [SECTION] Delay ----------------------------------------------------------

cerr delay_init(struct sound_effect *effect, sound_effect_init_options *opts)
{
    // Not a number counts as negative here.
    if (!(opts->delay_ms[0] >= 0.0f) || !(opts->delay_ms[1] >= 0.0f))
        return cerr_error(CERR_INVALID_ARGUMENTS);
    if (!unit_range(opts->feedback) || !unit_range(opts->wet))
        return cerr_error(CERR_INVALID_ARGUMENTS);
    // The rate comes from the engine: without a context there is none.
    if (!opts->sctx)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    auto *dd = (delay_data *)mem_alloc(sizeof(delay_data), .zero = 1);
    if (!dd)
        return cerr_error(CERR_NOMEM);

    dd->sample_rate = mixer_rate(&opts->sctx->engine);
    dd->wet = opts->wet;
    dd->dry = 1.0f - opts->wet;
    dd->feedback = opts->feedback;

    for (int c = 0; c < 2; c++) {
        // The whole frame count is what must fit the ring: 96000.5 frames
        // truncate to 96000 and are accepted. A count past 32 bits cannot
        // be converted at all, so it is refused before the truncation.
        float frames = opts->delay_ms[c] / 1000.0f * (float)dd->sample_rate;
        if (!(frames < 4294967296.0f) || (unsigned int)frames > DELAY_MAX_FRAMES) {
            mem_free(dd);
            return cerr_error(CERR_INVALID_ARGUMENTS);
        }
        dd->delay_frames[c] = (unsigned int)frames;
    }

    dd->size = dd->delay_frames[0] > dd->delay_frames[1] ? dd->delay_frames[0]
                                                         : dd->delay_frames[1];
    dd->pos = 0;
    effect->priv = dd;
    return cerr_ok();
}

void delay_done(struct sound_effect *effect)
{
    mem_free(effect->priv);
    effect->priv = NULL;
}

void delay_process(struct sound_effect *effect, float *frames, unsigned int nr_frames,
                   unsigned int channels)
{
    auto *dd = (delay_data *)effect->priv;

    if (channels != 2 || !dd->size)
        return;

    for (unsigned int i = 0; i < nr_frames; i++) {
        for (unsigned int c = 0; c < 2; c++) {
            unsigned int r = (dd->pos + dd->size - dd->delay_frames[c]) % dd->size;
            float d = dd->buffer[c + 2 * r];
            float x = frames[c + 2 * i];
            dd->buffer[c + 2 * dd->pos] = x + d * dd->feedback;
            frames[c + 2 * i] = x * dd->dry + d * dd->wet;
        }
        dd->pos = (dd->pos + 1) % dd->size;
    }
}
