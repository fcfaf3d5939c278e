// core/motion: the motion controller.
//
// Folds input messages into two virtual sticks, the left one from W, A, S, D,
// the d-pad and analog left-stick values (the scroll wheel arrives as those),
// the right one from the arrow keys and the analog right stick, and turns the
// left stick into a camera-relative ground motion once per frame. Key states
// last until their release arrives; stick vectors last one frame, until
// `motion_reset`.
//
// Depends on core/transform, core/messagebus.
#pragma once

#include "core/messagebus.h"

struct camera;

// -- types ------------------------------------------------------------------

// Key states are 1.0 while held, 0.0 once released. The left stick's y grows
// downwards (W gives -1). Zero-filled is the idle state.
struct motionctl {
    float   ls_left;
    float   ls_right;
    float   ls_up;
    float   ls_down;
    float   ls_dx;
    float   ls_dy;
    float   rs_left;
    float   rs_right;
    float   rs_up;
    float   rs_down;
    float   rs_dx;      // camera turn input (yaw)
    float   rs_dy;      // camera tilt input (pitch)
    float   dx;         // ground motion along world x, last computation
    float   dz;         // ground motion along world z, last computation
};

// -- functions --------------------------------------------------------------

// Fold one input message into the key states and stick vectors.
void motion_parse_input(struct motionctl *mctl, const struct message *m);
// Turn held left-stick keys into the left stick vector.
void motion_compute_ls(struct motionctl *mctl);
// Turn held right-stick keys into the right stick vector.
void motion_compute_rs(struct motionctl *mctl);
// Turn the left stick into a ground motion of length speed; with a camera
// (whose transform is its first member) relative to where it looks.
void motion_get(struct motionctl *mctl, struct camera *cam, float speed);
// Compute both sticks and the ground motion for this frame.
void motion_compute(struct motionctl *mctl, struct camera *cam, float speed);
// Clear the per-frame stick vectors; key states and the motion stay.
void motion_reset(struct motionctl *mctl);
