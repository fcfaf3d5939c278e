// core/sound: the sound context, sounds, named sound effects and effect chains.
//
// The sound context owns the audio engine (core/mixer) and lists every live
// sound and effect chain. A sound is one asset file decoded whole, at the
// engine's format (a mono file stays mono on a stereo engine, whose voice
// sends it to both sides), and played by one voice with a stored gain and looping
// flag. When no output device opens the context is not ready: everything
// keeps its stored values and nothing is heard. A long sound (music) may be
// decoded on a worker thread: until sound_update takes its samples it keeps
// its stored values as a sound of a context not yet ready does.
//
// Named sound effects bind names to shared sounds in containers that the
// scene and the models embed. Effect chains are graph nodes that run their
// effects (reverb, stereo delay) over the mixed input of the sounds routed
// to them, on the audio thread; chain edits take the engine's lock.
//
// Depends on core/mixer, core/librarian, core/logger, core/messagebus,
// core/object, core/memory, core/util, core/error.
#pragma once

#include "core/error.h"
#include "core/mixer.h"
#include "core/object.h"
#include "core/util.h"

#include <cstddef>

// -- types: context and sounds ----------------------------------------------

struct vorn_context;
struct message;
struct sound_effect_chain;
struct sound_loader;

typedef struct sound_context {
    struct mixer            engine;
    bool                    ready;      // the engine was initialised and started
    struct list             sounds;     // every live sound, oldest first; no references
    struct list             chains;     // every live effect chain
    struct vorn_context     *ctx;
} sound_context;

struct sound {
    char                        *file;
    sound_context               *sctx;
    struct mixer_voice          voice;
    struct mixer_buffer         buffer;
    float                       *samples;
    float                       gain;
    bool                        looping;
    bool                        play_pending;
    struct sound_effect_chain   *effect_chain;
    struct sound_loader         *loader;    // decoding on a worker; NULL otherwise
    struct list                 entry;
    struct list                 chain_entry;
    struct ref                  ref;
};

// The first two fields are required.
typedef struct sound_init_options {
    const char      *name;      // asset file name
    sound_context   *sctx;
    bool            background; // decode on a worker thread (the file is read at once)
} sound_init_options;

DECLARE_REFCLASS(sound);

// -- types: named sound effects -----------------------------------------------

typedef void (*sfx_ready_fn)(struct sound *sound, void *data);

struct sfx_container {
    struct list     sfxs;
    sfx_ready_fn    ready_cb;
    void            *ready_priv;
};

struct sfx {
    struct sound            *sound;
    char                    *name;
    struct list             entry;
    struct sfx_container    *sfxc;
};

// -- types: effects and chains ------------------------------------------------

typedef enum sound_effect_type : int {
    SOUND_EFFECT_REVERB = 0,
    SOUND_EFFECT_DELAY  = 3,
} sound_effect_type;

typedef enum reverb_type : int {
    REVERB_SMALL = 0,
    REVERB_LARGE = 1,
} reverb_type;

struct sound_effect;

// Options of every effect type; each type reads its own fields. All zero
// is a reverb of preset 0 with every float 0.
typedef struct sound_effect_init_options {
    sound_context       *sctx;          // delay: the engine whose sample rate it reads
    sound_effect_type   type;
    enum reverb_type    reverb_type;    // reverb: preset
    float               room_size;      // reverb: 0..1, scales the filter lengths
    float               damping;        // reverb: 0..1
    float               wet;            // reverb, delay: 0..1
    float               delay_ms[2];    // delay: per channel, >= 0
    float               feedback;       // delay: 0..1
} sound_effect_init_options;

typedef cerr (*sound_effect_init_fn)(struct sound_effect *effect, sound_effect_init_options *opts);
typedef void (*sound_effect_done_fn)(struct sound_effect *effect);
typedef void (*sound_effect_process_fn)(struct sound_effect *effect, float *frames,
                                        unsigned int nr_frames, unsigned int channels);

typedef struct sound_effect_desc {
    const char              *name;
    sound_effect_init_fn    init;
    sound_effect_done_fn    done;
    sound_effect_process_fn process;
} sound_effect_desc;

struct sound_effect {
    const sound_effect_desc *desc;
    void                    *priv;
    struct list             entry;      // link in a chain's effects
    struct ref              ref;
};

typedef struct sound_effect_chain_init_options {
    sound_context   *sctx;
} sound_effect_chain_init_options;

struct sound_effect_chain {
    struct mixer_node   node;       // first: the node the process step gets is the chain
    struct list         effects;    // one reference each, in processing order
    struct list         sounds;     // routed sounds; no references
    bool                enabled;
    struct ref          ref;
    struct list         entry;      // link in the context's chains
};

DECLARE_REFCLASS(sound_effect);
DECLARE_REFCLASS(sound_effect_chain);

// -- types: reverb and delay state --------------------------------------------

#define REVERB_MAX_COMBS        6
#define REVERB_COMB_CAPACITY    3203
#define REVERB_ALLPASS_CAPACITY 556
#define DELAY_MAX_FRAMES        96000

typedef struct reverb_preset {
    size_t          nr_combs;
    const size_t    *comb_delays;
    const size_t    *allpass_delays;
} reverb_preset;

typedef struct reverb_comb {
    float   buffer[REVERB_COMB_CAPACITY];
    int     size;
    int     pos;
    float   feedback;
    float   lowpass;
    float   damping;
    float   undamped;
} reverb_comb;

typedef struct reverb_allpass {
    float   buffer[REVERB_ALLPASS_CAPACITY];
    int     size;
    int     pos;
} reverb_allpass;

typedef struct reverb_data {
    reverb_comb     combs[REVERB_MAX_COMBS];
    reverb_allpass  allpasses[2];
    float           wet;
    float           dry;
    reverb_type     type;
} reverb_data;

typedef struct delay_data {
    float           buffer[DELAY_MAX_FRAMES * 2];
    unsigned int    size;
    unsigned int    pos;
    unsigned int    delay_frames[2];
    float           feedback;
    float           wet;
    float           dry;
    unsigned int    sample_rate;
} delay_data;

// -- globals ----------------------------------------------------------------

extern const sound_effect_desc sound_effect_descs[4];
extern const reverb_preset reverb_types[2];

// Test seam: the engine settings sound_init opens its engine with; all zero
// (the default) opens the default output device.
extern struct mixer_config sound_mixer_config;

// -- functions: context and sounds --------------------------------------------

// Make the sound context and try to start its audio engine; fails only for memory.
cres(sound_context *) sound_init(struct vorn_context *ctx);
// Drop every sound and chain still listed, stop the engine and free the context.
void sound_done(sound_context *sctx);
// Free a context allocation when the pointer is set (scope exit).
void cleanup__sound_contextp(sound_context **psctx);

// Make a sound (the class make): decode its asset when the context is ready,
// on a worker thread with `background`.
cerr sound_make(struct ref *ref, void *opts);
// Give every sound whose worker has finished decoding its voice, with the
// stored gain, looping flag and pending play; the frame loop calls it.
void sound_update(sound_context *sctx);
// Wait for a sound's worker, if it has one, and give the sound its voice.
void sound_load_wait(struct sound *sound);
// Drop a sound (the class drop).
void sound_drop(struct ref *ref);
// Return a sound's reference record.
struct ref *sound_ref(struct sound *sound);
// Put a sound's reference when the pointer is set (scope exit).
void cleanup__soundp(struct sound **psound);
// Store a sound's gain and apply it to its voice when the engine runs.
void sound_set_gain(struct sound *sound, float gain);
// Return a sound's stored gain.
float sound_get_gain(struct sound *sound);
// Store a sound's looping flag and apply it when the engine runs.
void sound_set_looping(struct sound *sound, bool looping);
// Play a sound from its first frame (or remember the request until the engine runs).
void sound_play(struct sound *sound);

// -- functions: named sound effects -------------------------------------------

// Make a container empty; its callback fields stay as they are.
void sfx_container_init(struct sfx_container *sfxc);
// Unsubscribe a container and free all its effects.
void sfx_container_clearout(struct sfx_container *sfxc);
// Make a named effect over a shared or new sound and add it to a container.
cres(struct sfx *) sfx_new(struct sfx_container *sfxc, const char *name, const char *file,
                           sound_context *sctx);
// Return the first effect of a name, or NULL.
struct sfx *sfx_get(struct sfx_container *sfxc, const char *name);
// Play an effect's sound.
void sfx_play(struct sfx *sfx);
// Play the first effect of a name; nothing when there is none.
void sfx_play_by_name(struct sfx_container *sfxc, const char *name);
// Link an effect into a container, subscribing the container when it was empty.
void sfx_container_add(struct sfx_container *sfxc, struct sfx *sfx);
// Free one effect and put its sound.
void sfx_done(struct sfx *sfx);
// Free an effect when the pointer is set (scope exit).
void cleanup__sfxp(struct sfx **psfx);
// Report a container's sounds to its owner on the sound-ready command.
int sfx_handle_command(struct vorn_context *ctx, struct message *m, void *data);

// -- functions: effects and chains --------------------------------------------

// Make an effect (the class make): check the type and run its init.
cerr sound_effect_make(struct ref *ref, void *opts);
// Drop an effect (the class drop).
void sound_effect_drop(struct ref *ref);
// Return an effect's reference record.
struct ref *sound_effect_ref(struct sound_effect *effect);
// Put an effect's reference when the pointer is set (scope exit).
void cleanup__sound_effectp(struct sound_effect **peffect);

// Make a chain (the class make): a graph node feeding the endpoint.
cerr sound_effect_chain_make(struct ref *ref, void *opts);
// Drop a chain (the class drop): its sounds go back to the endpoint.
void sound_effect_chain_drop(struct ref *ref);
// Return a chain's reference record.
struct ref *sound_effect_chain_ref(struct sound_effect_chain *chain);
// Put a chain's reference when the pointer is set (scope exit).
void cleanup__sound_effect_chainp(struct sound_effect_chain **pchain);
// Switch a chain's processing on or off.
void sound_effect_chain_enable(struct sound_effect_chain *chain, bool enable);
// Append an effect to a chain, which takes a reference.
void sound_effect_chain_add(struct sound_effect_chain *chain, struct sound_effect *effect);
// Take an effect out of its chain and put the chain's reference.
void sound_effect_chain_remove(struct sound_effect_chain *chain, struct sound_effect *effect);
// Route a sound into a chain, or with NULL back to the endpoint.
void sound_set_effect_chain(struct sound *sound, struct sound_effect_chain *chain);
// Run a chain over one block (the node's process step, audio thread).
void sound_effect_chain_process_pcm_frames(struct mixer_node *node, const float *in, float *out,
                                           unsigned int nr_frames);

// -- functions: reverb and delay ----------------------------------------------

// Check the reverb options and make its state.
cerr reverb_init(struct sound_effect *effect, sound_effect_init_options *opts);
// Free the reverb state.
void reverb_done(struct sound_effect *effect);
// Reverberate interleaved frames in place.
void reverb_process(struct sound_effect *effect, float *frames, unsigned int nr_frames,
                    unsigned int channels);
// Run one comb filter over one sample.
float reverb_comb_process(reverb_comb *comb, float input);
// Run one allpass filter over one sample.
float reverb_allpass_process(reverb_allpass *allpass, float input);

// Check the delay options and make its state.
cerr delay_init(struct sound_effect *effect, sound_effect_init_options *opts);
// Free the delay state.
void delay_done(struct sound_effect *effect);
// Delay stereo interleaved frames in place; other channel counts pass unchanged.
void delay_process(struct sound_effect *effect, float *frames, unsigned int nr_frames,
                   unsigned int channels);
