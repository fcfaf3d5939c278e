// core/input-fuzzer: the random input generator.
//
// Off until a command message with `input_fuzzer` switches it on (nothing
// switches it off). Then each frame's step either counts down a pause,
// starts a new pause of 0-15 steps, or sends one input message from
// `fuzzer_source` with random key presses, stick and trigger values and
// pointer coordinates. Nothing seeds the random sources, so a run repeats.
//
// Depends on core/input, core/messagebus.
#pragma once

#include "core/messagebus.h"

// -- functions --------------------------------------------------------------

// Subscribe the command handler that switches the generator on.
void fuzzer_input_init(struct vorn_context *ctx);
// Switch the generator on for a command with `input_fuzzer`; returns 0.
int fuzzer_handle_command(struct vorn_context *ctx, struct message *m, void *data);
// Run one step; called once per frame.
void fuzzer_input_step(struct vorn_context *ctx);

// Test seam: draw from other sources (NULL: the standard rand and drand48).
void fuzzer_set_random(int (*rand_fn)(void), double (*drand_fn)(void));
