// core/input: input messages and the devices they come from.
//
// Every producer of input (window handlers, the controller poll, the random
// input generator, the resize function) fills a zeroed `struct message_input`
// on its stack and hands it to `message_input_send`, which delivers it on the
// message bus at once. Sources are static records that outlive every message,
// so subscribers may keep comparing their addresses.
//
// Depends on core/messagebus.
#pragma once

#include "core/messagebus.h"

// -- globals ----------------------------------------------------------------

// The keyboard and mouse, as the window layer's handlers report them.
extern struct message_source keyboard_source;
// The random input generator.
extern struct message_source fuzzer_source;

// -- functions --------------------------------------------------------------

// Wrap an input record into a message from src (may be NULL) and deliver it;
// always returns 1. The record may be reused once the call returns.
int message_input_send(struct vorn_context *ctx, const struct message_input *mi,
                       struct message_source *src);
