// core/ui-animations: queued steps of UI elements on the UI clock.
//
// Each element has a queue of steps: delays, actions, visibility changes and
// float tweens (through a setter, or into one of the element's requested
// offsets and sizes), easing linearly or along a cosine. A step starts when
// the last queued one ends (or together with it). While steps are queued the
// element's entity hook is ui_animation_update, which runs the due steps and
// then lays the element out; an empty queue puts the plain layout hook back.
//
// Depends on core/ui, core/interp, core/logger, core/memory.
#pragma once

#include "core/ui.h"

// -- types ------------------------------------------------------------------

// One queued step.
struct ui_animation {
    struct list         entry;          // in uie->animations
    struct ui_element   *uie;           // not counted
    void                (*trans)(struct ui_animation *);
    void                *setter;        // void (*)(struct ui_element *, float)
    void                (*iter)(struct ui_animation *);  // easing, or the action
    double              start;
    double              duration;
    int                 state;
    int                 mv;             // enum uie_mv of move tweens
    float               cur;
    float               from;
    float               to;
    float               rate;
    float               offset;
};

typedef void (*uia_setter_fn)(struct ui_element *uie, float value);
typedef void (*uia_action_fn)(struct ui_animation *ua);

// -- queuing ----------------------------------------------------------------

// Queue a delay after the last step.
void uia_skip_duration(struct ui_element *uie, double duration);
// Queue an action after the last step.
void uia_action(struct ui_element *uie, uia_action_fn action);
// Queue a visibility change after the last step.
void uia_set_visible(struct ui_element *uie, int visible);
// Queue a linear tween through a setter; wait: after the last step, else beside it.
void uia_lin_float(struct ui_element *uie, uia_setter_fn setter, float from, float to, bool wait,
                   double duration);
// Queue a cosine tween through a setter.
void uia_cos_float(struct ui_element *uie, uia_setter_fn setter, float from, float to, bool wait,
                   double duration, float freq, float phase);
// Queue a linear tween of a requested offset or size.
void uia_lin_move(struct ui_element *uie, enum uie_mv mv, float from, float to, bool wait,
                  double duration);
// Queue a cosine tween of a requested offset or size.
void uia_cos_move(struct ui_element *uie, enum uie_mv mv, float from, float to, bool wait,
                  double duration, float freq, float phase);

// -- queue control ----------------------------------------------------------

// Make every queued step end at the next update without effect; a queued
// widget deletion still runs.
void ui_element_animations_skip(struct ui_element *uie);
// Free every queued step at once without running anything.
void ui_element_animations_done(struct ui_element *uie);
// Return the step's element.
struct ui_element *ui_animation_element(struct ui_animation *ua);
// Run the due steps, then lay the element out (an animated element's entity hook).
int ui_animation_update(struct entity3d *e, void *data);
