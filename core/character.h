// core/character: the character controller.
//
// [SECTION] Record, creation and input
// [SECTION] Movement and jumping
// [SECTION] State machine
// [SECTION] Update, motion history and fall recovery
//
// A character owns one entity of a model and makes it walk, run, dash, jump
// and fall under the player's input; an animation state machine picks the
// entity's clips by name and enables, stops and drives its physics body. The
// scene holds each character's creation reference; the character holds its
// entity's only reference and replaces the entity's update hook with its own,
// which calls the saved hook last. Every character gets a movement step and
// an update each frame, so one left behind still stands, falls and lands;
// only the scene's controlled character gets input.
//
// Depends on core/model (entities, animation queue), core/physics (bodies,
// ground contact), core/scene (control, motion controller), core/camera,
// core/messagebus, core/ui-debug and core/ui-imgui (debug panel), core/vorn
// (frame clock), core/object, core/linmath, core/util, core/error.
#pragma once

#include "core/error.h"
#include "core/linmath.h"
#include "core/object.h"
#include "core/util.h"

#include <ctime>

struct scene;
struct camera;
struct message;
struct mq;
typedef struct entity3d entity3d;

// -- [SECTION] Record, creation and input -----------------------------------

enum character_state : int {
    CS_START      = 0,
    CS_WAKING     = 1,
    CS_IDLE       = 2,
    CS_MOVING     = 3,
    CS_JUMP_START = 4,
    CS_JUMPING    = 5,
    CS_FALLING    = 6,
};

// Labels of the states, by value.
extern const char *character_state_string[];

#define CHARACTER_HISTORY 8
// How many of the last grounds stood on keep their last spot.
#define CHARACTER_GROUNDS 4

struct character {
    struct ref          ref;
    entity3d            *entity;        // its only reference; priv points back
    int                 (*orig_update)(entity3d *e, void *data);
    struct camera       *camera;        // the scene camera while controlled
    struct timespec     dash_started;   // zero: no dash running or cooling down
    vec3                motion;         // requested ground motion, units/s
    vec3                velocity;       // handed to the body
    vec3                normal;         // last ground normal
    float               speed;          // the model's speed factor
    float               jump_forward;
    float               jump_upward;
    float               lin_speed;      // units/s, the scene's motion speed
    struct list         entry;          // in scene.characters
    entity3d            *collision;     // underfoot now; not owned
    entity3d            *last_collision;    // underfoot at the last grounded step; not owned
    struct mq           *mq;
    struct {
        vec3            pos[CHARACTER_HISTORY];
        unsigned int    head;
        bool            wrapped;
        // The last spot stood on, on each of the last grounds, newest
        // first: a catch comes back to one of them when the ground of every
        // spot in the ring has gone, as planks a switch takes away.
        struct {
            vec3        pos;
            entity3d    *ground;    // not owned; NULL once it went away
        } last_on[CHARACTER_GROUNDS];
        unsigned int    grounds;    // slots of last_on in use
        vec3            start;      // the first spot stood on
        bool            started;
    } history;
    bool                jump;
    bool                airborne;
    bool                can_dash;
    bool                can_jump;
    enum character_state state;
};

// Options of ref_new(character, ...); both required.
struct character_init_options {
    struct model3dtx    *txmodel;
    struct scene        *scene;
};

DECLARE_REFCLASS(character);

// Make a character's entity on a model and register it with the scene.
cerr character_make(struct ref *ref, void *_opts);
// Release the entity and leave the queue's character count.
void character_drop(struct ref *ref);
// Return the character's reference record.
struct ref *character_ref(struct character *ch);
// Return the base linear speed: entity height times speed.
float character_lin_speed(struct character *ch);
// Restore speed, end or cool down the dash and clear the jump request (controlled only).
void character_motion_reset(struct character *ch, struct scene *s);
// Apply an input message: run factor, dash, jump request.
void character_handle_input(struct character *ch, struct scene *s, struct message *m);
// Start a dash when allowed.
void character_dash(struct character *ch, struct scene *s);
// Tell the following camera that the character moved.
void character_set_moved(struct character *ch);
// Forget an entity that is going away wherever the character points at it.
static inline void character_forget_entity(struct character *ch, entity3d *e)
{
    if (ch->collision == e)
        ch->collision = NULL;
    if (ch->last_collision == e)
        ch->last_collision = NULL;
    for (unsigned int i = 0; i < ch->history.grounds; i++)
        if (ch->history.last_on[i].ground == e)
            ch->history.last_on[i].ground = NULL;
}

// -- [SECTION] Movement and jumping -----------------------------------------

// A character's movement step for this frame; only the controlled one takes
// the motion and jump input, the others stand or fall where they are.
void character_move(struct character *ch, struct scene *s);
// Start a jump with a ground motion; true when one was started.
bool character_jump(struct character *ch, struct scene *s, float dx, float dz);
// Stop the character: no motion, no velocity, no jump request, idle requested.
void character_stop(struct character *ch, struct scene *s);

// -- [SECTION] State machine ------------------------------------------------

// Request a state; the current state decides what happens.
void character_set_state(struct character *ch, struct scene *s, enum character_state state);
// Drive the body at `velocity` and face `motion`.
void character_apply_velocity(struct character *ch);

// -- [SECTION] Update, motion history and fall recovery ---------------------

// The entity update hook of a character's entity (data: the scene).
int character_update(entity3d *e, void *data);
