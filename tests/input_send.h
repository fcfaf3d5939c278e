// tests/input_send: tests that drive the engine by input messages: one
// message, filled by a small function, delivered on the bus at once.
#pragma once

#include "core/messagebus.h"

#include <cstring>

typedef void (*input_fill_fn)(struct message_input *mi);

// Send one input message that `fill` sets up.
static inline void send_input(struct vorn_context *ctx, input_fill_fn fill)
{
    struct message m;
    memset((void *)&m, 0, sizeof(m));
    m.type = MT_INPUT;
    fill(&m.input);
    message_send(ctx, &m);
}

// Keys pressed (1) and released (2).
static inline void press_right(struct message_input *mi) { mi->right = 1; }
static inline void release_right(struct message_input *mi) { mi->right = 2; }
static inline void press_jump(struct message_input *mi) { mi->space = 1; }
static inline void press_dash(struct message_input *mi) { mi->dash = 1; }
static inline void press_run(struct message_input *mi) { mi->pad_rt = 1; }
// F1.
static inline void press_fullscreen(struct message_input *mi) { mi->fullscreen = 1; }
