// core/mixer: a small audio mixer on SDL2 audio and libsndfile.
//
// One engine per sound context: it opens the default output device (32-bit
// float samples at the device's own rate and channel count) and mixes a
// graph of voices and processing nodes into it. Voices play whole decoded
// buffers with a linear gain and optional looping; they feed the endpoint
// or a processing node, whose callback runs on the audio thread and whose
// output feeds the endpoint (or another node).
//
// The audio thread and the main thread meet at one lock: the device lock
// (SDL_LockAudioDevice), which SDL also holds around its callback. Every
// graph and voice change takes it, so removing a voice or a node is over
// when the call returns. The audio thread never allocates: each node's
// mixing buffers are made when the node is made. Mixing (on the audio
// thread and in mixer_pull) flushes subnormal floats to zero, so decaying
// feedback in a node's step stays cheap; the caller's mode is kept.
//
// Headless runs: SDL's "dummy" and "disk" drivers (SDL_AUDIODRIVER, or the
// `driver` option), or a manual engine that opens no device and advances
// only through mixer_pull, for deterministic tests.
//
// Depends on SDL2 (audio only), libsndfile, core/memory, core/util,
// core/error.
#pragma once

#include "core/error.h"
#include "core/util.h"

#include <cstddef>
#include <cstdint>

// -- defines ----------------------------------------------------------------

// Frames mixed in one pass; a longer request is mixed in several passes.
#define MIXER_BLOCK_FRAMES 1024
// Channel counts the mixer accepts.
#define MIXER_MAX_CHANNELS 8
// Sample rates a file may have, and the longest a file may play: past these
// a decoder is refused before anything is sized by them.
#define MIXER_MIN_FILE_RATE     8000
#define MIXER_MAX_FILE_RATE     192000
#define MIXER_MAX_FILE_SECONDS  600

// -- types ------------------------------------------------------------------

struct mixer;
struct mixer_node;

// A node's processing step: `in` holds the mixed input of the node's voices
// and nodes, `out` receives the node's output; both hold nr_frames frames
// of the node's channel count. Runs on the audio thread with the lock held.
typedef void (*mixer_process_fn)(struct mixer_node *node, const float *in, float *out,
                                 unsigned int nr_frames);

// A point of the graph that voices and other nodes feed.
struct mixer_node {
    struct mixer        *m;         // NULL: not made, or released
    mixer_process_fn    process;    // NULL: the output is the mixed input
    unsigned int        channels;
    struct list         voices;     // voices feeding this node
    struct list         nodes;      // nodes feeding this node
    struct mixer_node   *out;       // the node this one feeds; NULL: none
    struct list         entry;      // link in out->nodes
    float               *in_buf;    // MIXER_BLOCK_FRAMES frames each
    float               *out_buf;
};

// Interleaved float frames a voice reads; not owned. A voice plays a buffer
// of its node's channel count, or a mono buffer on a stereo node, which it
// sends to both sides: a mono sound takes half the memory of its stereo copy.
struct mixer_buffer {
    const float     *frames;
    size_t          nr_frames;
    unsigned int    channels;
};

// One playing position over a buffer. A zero-filled voice was never made:
// every operation on it does nothing.
struct mixer_voice {
    struct mixer            *m;         // NULL: not made, or released
    struct mixer_buffer     *buffer;
    struct mixer_node       *out;       // the node it feeds; NULL: detached
    struct list             entry;      // link in out->voices
    size_t                  cursor;     // next frame to read
    float                   gain;       // 1.0 when made
    bool                    looping;
    bool                    playing;
};

// Options of an engine; all zero opens the default device with SDL's
// choice of driver.
struct mixer_config {
    const char      *driver;    // SDL audio driver name; NULL: SDL_AUDIODRIVER or SDL's choice
    bool            manual;     // open no device: frames advance through mixer_pull only
    unsigned int    channels;   // manual engine only; 0: 2
    unsigned int    rate;       // manual engine only; 0: 48000
};

struct mixer {
    struct mixer_node   endpoint;   // feeds the device
    uint32_t            dev;        // SDL_AudioDeviceID; 0 for a manual engine
    unsigned int        channels;
    unsigned int        rate;
    bool                started;
    bool                sdl_up;     // this engine started SDL's audio subsystem
    void                *manual_lock;   // SDL_mutex * of a manual engine
};

// Decodes one in-memory file into float frames at an engine's format.
struct mixer_decoder {
    void            *sf;        // SNDFILE *
    void            *stream;    // SDL_AudioStream *
    const uint8_t   *data;
    size_t          size;
    size_t          pos;
    size_t          length;     // announced output frames
    size_t          produced;   // output frames handed out so far
    size_t          pad_left;   // silent input frames still to push after the file
    unsigned int    in_channels;
    unsigned int    in_rate;
    unsigned int    channels;   // output
    unsigned int    rate;
    bool            eof;
};

// -- functions: the engine --------------------------------------------------

// Open the output device (not yet running), or a manual engine; fails with
// CERR_INITIALIZATION_FAILED when no device opens.
cerr mixer_init(struct mixer *m, const struct mixer_config *cfg);
// Start the device; mixing begins.
cerr mixer_start(struct mixer *m);
// Stop the device; voices keep their positions.
void mixer_stop(struct mixer *m);
// Close the device; every node and voice must have been released.
void mixer_done(struct mixer *m);
// Return the engine's output channel count.
unsigned int mixer_channels(struct mixer *m);
// Return the engine's output sample rate.
unsigned int mixer_rate(struct mixer *m);
// Return the node that feeds the device.
struct mixer_node *mixer_endpoint(struct mixer *m);
// Mix nr_frames frames into out (interleaved, the engine's channels).
void mixer_pull(struct mixer *m, float *out, size_t nr_frames);
// Take the lock between the audio thread and the main thread.
void mixer_lock(struct mixer *m);
// Release the lock.
void mixer_unlock(struct mixer *m);

// -- functions: decoding ----------------------------------------------------

// Open a whole in-memory file (WAV, FLAC, Ogg Vorbis, MP3, ...); the bytes
// must stay valid until mixer_decoder_close. A file whose rate is outside
// MIXER_MIN_FILE_RATE .. MIXER_MAX_FILE_RATE fails with CERR_OUT_OF_BOUNDS,
// one longer than MIXER_MAX_FILE_SECONDS with CERR_TOO_LARGE; both leave
// in_rate and length (in the file's frames) telling what it holds.
cerr mixer_decoder_open(struct mixer_decoder *dec, const void *data, size_t size,
                        unsigned int channels, unsigned int rate);
// Return the announced length in output frames.
cres(size_t) mixer_decoder_length(struct mixer_decoder *dec);
// Decode up to nr_frames frames; *read gets the frames decoded.
cerr mixer_decoder_read(struct mixer_decoder *dec, float *out, size_t nr_frames, size_t *read);
// Close a decoder; harmless on a closed or zero-filled one.
void mixer_decoder_close(struct mixer_decoder *dec);

// -- functions: buffers, voices and nodes -----------------------------------

// The channel count to decode a file of file_channels into for a node of
// `channels`: a mono file stays mono on a stereo node (it plays as its
// stereo conversion would), any other file takes the node's count.
unsigned int mixer_buffer_channels(unsigned int file_channels, unsigned int channels);
// Describe frames for voices to read; no copy is made.
void mixer_buffer_init(struct mixer_buffer *b, const float *frames, size_t nr_frames,
                       unsigned int channels);
// Make a voice over a buffer, feeding the endpoint, stopped, gain 1.0.
cerr mixer_voice_init(struct mixer_voice *v, struct mixer *m, struct mixer_buffer *b);
// Release a voice; the audio thread no longer reads its buffer afterwards.
void mixer_voice_done(struct mixer_voice *v);
// Feed a voice into a node (NULL: into nothing); it leaves its old node first.
cerr mixer_voice_attach(struct mixer_voice *v, struct mixer_node *node);
// Set a voice's linear gain.
void mixer_voice_set_gain(struct mixer_voice *v, float gain);
// Set whether a voice starts over at its end.
void mixer_voice_set_looping(struct mixer_voice *v, bool looping);
// Start a voice; one that has reached its end starts from its first frame.
void mixer_voice_start(struct mixer_voice *v);
// Stop a voice where it is.
void mixer_voice_stop(struct mixer_voice *v);
// Test whether a voice is playing.
bool mixer_voice_is_playing(struct mixer_voice *v);
// Move a voice's position to a frame.
void mixer_voice_seek(struct mixer_voice *v, size_t frame);

// Make a node with a processing step, feeding nothing yet.
cerr mixer_node_init(struct mixer_node *node, struct mixer *m, mixer_process_fn process,
                     unsigned int channels);
// Feed a node's output into another node (NULL: into nothing).
cerr mixer_node_attach(struct mixer_node *node, struct mixer_node *target);
// Release a node: what fed it is detached, and it leaves the graph.
void mixer_node_done(struct mixer_node *node);
