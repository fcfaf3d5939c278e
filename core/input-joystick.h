// core/input-joystick: game-controller slots and their input messages.
//
// A platform backend (core/input-gamepad) names the sixteen slots and feeds
// them axes, buttons and motion once per frame; it knows nothing of
// messages. `joysticks_poll` then turns each slot into at most one input
// message: when a stick or trigger is outside the dead zone, a button went
// down, is held or came up, or the slot reports motion.
//
// Slot layout: axes 0-5 are left stick x, y, right stick x, y, left and
// right trigger, y growing downwards; buttons 0-14 are A, B, X, Y, left and
// right bumper, back, start, guide, left and right stick, d-pad up, right,
// down, left (GLFW's gamepad order); 15 and 16 the triggers pulled, 17 and 18
// the left and right back paddles.
//
// The table is process-wide, main thread only, and never allocates.
//
// Depends on core/input, core/messagebus, core/logger.
#pragma once

#include "core/messagebus.h"

#include <cstdint>

// -- defines ----------------------------------------------------------------

enum {
    NR_JOYSTICKS    = 16,   // slots 0-15
    JOYSTICK_MAX    = 64,   // axes and buttons per slot
    JOYSTICK_NAME   = 64,   // name bytes, the terminating zero included
    NR_JOY_MAP      = 19,   // buttons that feed a message field
};

// Button states computed by the poll.
enum {
    JOY_PRESSED  = 0,   // down now, up at the previous poll
    JOY_RELEASED = 1,   // up now, down at the previous poll
    JOY_HELD     = 2,   // down now and at the previous poll
    JOY_IDLE     = 3,   // up now and at the previous poll
};

// -- types ------------------------------------------------------------------

// One controller slot; an empty name marks a free slot.
struct joystick {
    char                    name[JOYSTICK_NAME];
    unsigned char           buttons[JOYSTICK_MAX];  // non-zero: down
    uint64_t                buttons_down;           // bit b: button b was down at the last poll
    int                     nr_axes;                // 0 until the first axes after a name
    int                     nr_buttons;
    double                  abuttons[JOYSTICK_MAX]; // analog button values, 0: none
    double                  axes[JOYSTICK_MAX];
    double                  axes_rest[JOYSTICK_MAX];
    float                   accel[3];               // gravity plus user acceleration
    float                   gyro[3];                // rotation rate
    quat                    attitude;               // (x, y, z, w)
    bool                    has_motion;
    bool                    sensors_enabled;
    struct message_source   msg_source;             // name and desc point at `name`
};

// How a button index feeds `struct message_input`.
struct joy_map {
    unsigned int    (*fn)(int state);
    const char      *name;      // the field's name
    int             offset;     // offsetof(struct message_input, field)
};

// -- globals ----------------------------------------------------------------

// Rows for buttons 0 to NR_JOY_MAP - 1.
extern const struct joy_map joy_map[NR_JOY_MAP];

// -- functions --------------------------------------------------------------

// Tell whether a slot holds a controller; false for an index outside 0-15.
bool joystick_present(int joy);
// Return a slot for reading (debug panel), or NULL for an index outside 0-15.
const struct joystick *joystick_get(int joy);

// Name a slot, rename it (a new controller: its state starts over) or free it
// with NULL or "". Names are cut to 63 bytes on a character boundary.
void joystick_name_update(int joy, const char *name);
// Store the axes (cut to 64); the first axes after a name are the rest position.
void joystick_axes_update(int joy, const double *axes, int count);
// Store the axes delivered as floats; as joystick_axes_update otherwise.
void joystick_faxes_update(int joy, const float *axes, int count);
// Store the button bytes (cut to 64).
void joystick_buttons_update(int joy, const unsigned char *buttons, int count);
// Store analog button values (cut to 64); later entries keep their values.
void joystick_abuttons_update(int joy, const double *abuttons, int count);
// Store motion values; each of the three may be NULL to keep what is there.
void joystick_motion_update(int joy, const float *accel, const float *gyro, const float *attitude);
// Record whether the controller has motion sensors.
void joystick_set_motion(int joy, bool has_motion);
// Tell whether the controller has motion sensors.
bool joystick_has_motion(int joy);
// Switch motion reporting on or off for a slot with sensors; off also clears
// the motion values.
void joystick_set_sensors(int joy, bool enable);
// Tell whether motion reporting is on for a slot.
bool joystick_get_sensors_enabled(int joy);

// Send one input message per slot that has something to say.
void joysticks_poll(struct vorn_context *ctx);
