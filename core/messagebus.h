// core/messagebus: the records that travel on the bus and the bus itself.
//
// A sender builds a zeroed `struct message` on its stack and hands it to
// `message_send`; every handler subscribed to its type runs synchronously,
// in subscription order, and their results are combined.
//
// Depends on core/vorn (the context holds the subscriptions), core/logger,
// core/memory, core/util, core/linmath, core/error.
#pragma once

#include "core/error.h"
#include "core/linmath.h"
#include "core/util.h"

#include <cstdint>

struct vorn_context;

// -- message records --------------------------------------------------------

enum message_type : int {
    MT_INPUT      = 1,
    MT_COMMAND    = 2,
    MT_DEBUG_DRAW = 4,
    MT_MAX        = 5,
};

enum message_source_type : int {
    MST_CONTROLLER = -1,
    MST_KEYBOARD   = 0,
    MST_FUZZER     = 3,
};

// The device an input message came from.
struct message_source {
    char                        *name;
    const char                  *desc;
    enum message_source_type    type;
};

// Input payload: 1 pressed (or happened), 2 released, 0 nothing to say.
struct message_input {
    uint8_t left;
    uint8_t right;
    uint8_t down;
    uint8_t up;
    uint8_t pad_a;
    uint8_t pad_b;
    uint8_t pad_x;
    uint8_t pad_y;
    uint8_t stick_l;
    uint8_t stick_r;
    uint8_t pad_lb;
    uint8_t pad_rb;
    uint8_t pad_lt;
    uint8_t pad_rt;
    uint8_t pad_min;
    uint8_t pad_plus;
    uint8_t pad_home;
    uint8_t tab;
    uint8_t enter;
    uint8_t space;
    uint8_t back;
    uint8_t zoom;
    uint8_t arrow_up;
    uint8_t arrow_down;
    uint8_t arrow_left;
    uint8_t arrow_right;
    uint8_t space_alt;
    uint8_t space_shift;
    uint8_t space_ctrl;
    uint8_t verbose;
    uint8_t fullscreen;
    uint8_t resize;
    uint8_t volume_up;
    uint8_t volume_down;
    uint8_t escape;
    uint8_t key_q;
    uint8_t pointer_move;
    uint8_t click;
    uint8_t exit;
    uint8_t dash;
    uint8_t debug_camera;
    uint8_t from_key_map;
    uint8_t pad_lback;
    uint8_t pad_rback;
    float   delta_lx;
    float   delta_ly;
    float   delta_rx;
    float   delta_ry;
    float   trigger_l;
    float   trigger_r;
    vec3    accel;
    vec3    gyro;
    quat    attitude;
    uint32_t x;
    uint32_t y;
};

// Command payload; several flags may be set in one message.
struct message_command {
    uint32_t toggle_pause : 1;      // bit 0
    uint32_t _reserved1   : 1;
    uint32_t status       : 1;      // bit 2: carries fps and time
    uint32_t _reserved3   : 3;
    uint32_t input_fuzzer : 1;      // bit 6
    uint32_t toggle_noise : 1;      // bit 7
    uint32_t sound_ready  : 1;      // bit 8
    uint32_t _reserved9   : 23;
    uint32_t fps;
    uint32_t time;
};

typedef enum debug_draw_shape : int {
    DEBUG_DRAW_LINE   = 0,
    DEBUG_DRAW_AABB   = 1,
    DEBUG_DRAW_CIRCLE = 2,
    DEBUG_DRAW_TEXT   = 3,
    DEBUG_DRAW_DISC   = 4,
    DEBUG_DRAW_GRID   = 5,
} debug_draw_shape;

// Debug-draw payload. A DEBUG_DRAW_TEXT `text` is a mem_alloc block handed
// over with the message: the first handler that takes it frees it and clears
// the field (later handlers see NULL), or the bus when nobody takes it.
struct message_debug_draw {
    vec3                p0;
    vec3                p1;
    debug_draw_shape    shape;
    vec4                color;
    float               thickness;
    union {
        char            *text;
        float           radius;
        uint32_t        cell;
    };
};

struct message {
    struct message_source   *source;
    enum message_type       type;
    union {
        struct message_input        input;
        struct message_command      cmd;
        struct message_debug_draw   debug;
    };
};

// -- the bus ----------------------------------------------------------------

typedef int (*subscriber_fn)(struct vorn_context *ctx, struct message *m, void *data);

struct messagebus {
    struct list subscribers[MT_MAX];
    int         delivering;     // nesting depth of message_send
    bool        needs_sweep;    // a subscription was removed during delivery
};

// Make every subscriber list empty.
cerr messagebus_init(struct vorn_context *ctx);
// Remove and free every subscription.
void messagebus_done(struct vorn_context *ctx);
// Append a handler with its data to a type's subscribers.
cerr subscribe(struct vorn_context *ctx, enum message_type type, subscriber_fn fn, void *data);
// Remove the first subscription of a type with this data.
cerr unsubscribe(struct vorn_context *ctx, enum message_type type, void *data);
// Deliver a message to its type's subscribers; returns their results OR-ed,
// up to a handler that returns -1.
int message_send(struct vorn_context *ctx, struct message *m);
