// core/physics: the rigid-body world on ODE.
//
// [SECTION] World
// [SECTION] Fixed-step simulation and body sync
// [SECTION] Contacts and push-back
// [SECTION] Debug drawing
// [SECTION] Bodies
// [SECTION] Body state and the linear motor
// [SECTION] Ray casts
// [SECTION] Character ground contact
//
// One world per engine context: an ODE world (double precision), a top hash
// space with one child space for geoms with a dynamic body and one for static
// geometry, and the joint group of a step's contact joints. The world runs in
// fixed steps of 1/120 s, at most five per frame; bodies write their positions
// back into their entities from the contact callback and from the character
// update, never in a pass over all bodies.
//
// A body's centre sits `yoffset` above its entity's origin. ODE aborts the
// process on some input (mass 0, negative radius, zero-length ray, bad
// trimesh data), so every such input is refused here, logged, and no body is
// made. Only this module calls ODE.
//
// Depends on core/model (entities, collision copies), core/scene and core/vorn
// (the context's world), core/messagebus (debug draws), core/transform,
// core/linmath, core/memory, core/logger, core/util, core/character (ground
// contact writes the character's ground fields).
#pragma once

#include "core/linmath.h"
#include "core/transform.h"
#include "core/util.h"

#include <ode/ode.h>

struct vorn_context;
struct scene;
typedef struct entity3d entity3d;

// -- [SECTION] World --------------------------------------------------------

// Fixed step length and the most steps one frame runs.
#define PHYS_STEP       (1.0 / 120.0)
#define PHYS_MAX_STEPS  5

struct phys {
    dWorldID            world;
    dSpaceID            space;          // top space: ray casts see every geom
    dSpaceID            body_space;     // geoms with a dynamic body
    dSpaceID            static_space;   // geoms without one
    dJointGroupID       contact_group;  // emptied after every step
    double              time_acc;       // seconds not yet simulated
    bool                draw_contacts;
    bool                draw_capsules;
    bool                draw_velocities;
    struct vorn_context *ctx;
    struct list         bodies;         // every live phys_body, by `entry`
    // bodies and ray casts refused, collisions without contacts, for want of memory
    unsigned long       out_of_memory;
    bool                contacts_dropped_said;  // the first collision without them was logged
};

// Create the world; NULL when its record or ODE's start cannot be allocated.
struct phys *phys_init(struct vorn_context *ctx);
// Destroy the world and every body still in it (their entities lose them).
void phys_done(struct phys *phys);

// -- [SECTION] Fixed-step simulation and body sync --------------------------

// Add frame time and run the fixed steps it holds (at most five).
void phys_step(struct phys *phys, double dt);
// Run one fixed step: collide, push back, integrate, drop the contacts.
void __phys_step(struct phys *phys, double dt);
// Move an entity to its dynamic body; true when that body moves faster than 0.001.
bool phys_body_update(entity3d *e);

// -- [SECTION] Contacts and push-back ---------------------------------------

#define PHYS_CONTACTS_MAX 16

// The contacts a ray or ground query collected.
struct contact {
    dContact    contact[PHYS_CONTACTS_MAX];
    int         count;
    bool        out_of_memory;  // a pair's collision ran out: its contact is missing
};

// Clear n contact records and give them the engine's one contact surface.
void phys_contact_surface(entity3d *e1, entity3d *e2, dContact *contact, int n);
// Find which geom of a contact has an ODE class; optional outputs for both.
bool geom_and_other_by_class(dContactGeom *geom, int geom_class, dGeomID *match, dGeomID *other);
// The same, giving the geoms' entities.
bool entity_and_other_by_class(dContactGeom *geom, int geom_class, entity3d **match,
                               entity3d **other);

// -- [SECTION] Debug drawing ------------------------------------------------

// Mark contact points with red discs.
void phys_contacts_debug_enable(struct phys *phys, bool enable);
// Outline capsules and spheres with red lines.
void phys_capsules_debug_enable(struct phys *phys, bool enable);
// Draw the velocities of moving bodies as green lines.
void phys_velocities_debug_enable(struct phys *phys, bool enable);

struct phys_body;
// Send a body's outline and velocity line as far as the switches ask.
void phys_debug_draw(struct scene *scene, struct phys_body *body);
// Send a moving body's velocity line when velocity lines are on.
void phys_debug_draw_velocity(struct phys_body *body);

// -- [SECTION] Bodies -------------------------------------------------------

// Geometry classes; the values are ODE's geom class numbers.
typedef enum geom_class : int {
    GEOM_SPHERE  = dSphereClass,    // 0
    GEOM_CAPSULE = dCapsuleClass,   // 2
    GEOM_TRIMESH = dTriMeshClass,   // 8
} geom_class;

// Body types: a dynamic body with mass and a linear motor, or static geometry.
enum {
    PHYS_BODY = 0,
    PHYS_GEOM = 1,
};

struct phys_body {
    struct phys *phys;
    dGeomID     geom;           // data: the entity
    dBodyID     body;           // NULL for static geometry; data: the entity
    double      yoffset;        // centre above the entity's origin
    double      half_height;    // centre down to the lowest point
    double      radius;         // 0 for a trimesh
    dJointID    lmotor;         // NULL for static geometry
    double      bounce;
    double      bounce_vel;
    dMass       mass;
    struct list pen_entry;      // in the running step's penetration list
    vec3        pen_norm;       // summed contact pushes of the running step
    double      pen_depth;
    int         pen_count;      // contacts summed into pen_norm
    double      *trimesh_vx;
    dTriIndex   *trimesh_idx;
    int         updated;        // the next phys_body_set_position is an echo
    geom_class  gclass;
    struct list entry;          // in phys.bodies
};

// What a body can be given. ODE aborts on what it cannot normalise or
// invert; within these bounds its arithmetic stays finite: positions and
// sizes within PHYS_MAX_COORD of the origin, sizes (radius, box) of at
// least PHYS_MIN_SIZE, masses between PHYS_MIN_MASS and PHYS_MAX_MASS and
// speeds up to PHYS_MAX_SPEED.
#define PHYS_MAX_COORD  1e6
#define PHYS_MIN_SIZE   1e-4
#define PHYS_MIN_MASS   1e-6
#define PHYS_MAX_MASS   1e9
#define PHYS_MAX_SPEED  1e4

// Make an entity's geometry of a class, with a dynamic body for PHYS_BODY;
// radius and yoffset 0 ask for sizes from the entity's box. NULL when no
// geometry was made (refused input is logged; memory that ran out, in ODE
// too, is logged and counted in out_of_memory).
struct phys_body *phys_body_new(struct phys *phys, entity3d *entity, geom_class gclass,
                                double radius, double yoffset, int type, double mass);
// Destroy a body's geometry, trimesh data, body and record.
void phys_body_done(struct phys_body *body);

// -- [SECTION] Body state and the linear motor ------------------------------

// Contact parameters of one body.
typedef struct phys_contact_params {
    float   bounce;
    float   bounce_vel;
} phys_contact_params;

// Tell whether the record has a dynamic body.
static inline bool phys_body_has_body(struct phys_body *body) { return body->body != NULL; }
// Return the body's entity.
entity3d *phys_body_entity(struct phys_body *body);
// Write the geom's position (the raised centre).
void phys_body_position(struct phys_body *body, vec3 pos);
// Write the body's rotation; identity for static geometry.
void phys_body_rotation(struct phys_body *body, quat q);
// Turn the body or geom by the upper-left 3x3 block of a matrix.
void phys_body_rotate_mat4x4(struct phys_body *body, mat4x4 m);
// Turn the body or geom by a transform's rotation.
void phys_body_rotate_xform(struct phys_body *body, transform_t *xform);
// Place the body at an entity position (raised by yoffset); skipped once after a sync.
void phys_body_set_position(struct phys_body *body, const vec3 pos);
// Enable or disable the dynamic body.
void phys_body_enable(struct phys_body *body, bool enable);
// Write the body's linear velocity; untouched for static geometry.
void phys_body_get_velocity(struct phys_body *body, vec3 vel);
// Set the body's linear velocity.
void phys_body_set_velocity(struct phys_body *body, const vec3 vel);
// Attach the linear motor to the body or detach it.
void phys_body_attach_motor(struct phys_body *body, bool attach);
// Drive the motor at a velocity (attaching it), optionally setting the body's too.
void phys_body_set_motor_velocity(struct phys_body *body, bool also_body, const vec3 vel);
// Stop the body: motor and velocities zero.
void phys_body_stop(struct phys_body *body);
// Store the body's contact parameters.
void _phys_body_set_contact_params(struct phys_body *body, const phys_contact_params *params);

// -- [SECTION] Ray casts ----------------------------------------------------

// Cast a ray for a caster; the nearest live entity hit other than the caster,
// with *distance the distance to it and *contact its contact; NULL on a miss
// (outputs untouched).
entity3d *__phys_ray_cast(struct phys *phys, entity3d *e, const vec3 start, const vec3 dir,
                          double *distance, dContact *contact);
// The same without the contact.
entity3d *phys_ray_cast2(struct phys *phys, entity3d *e, const vec3 start, const vec3 dir,
                         double *distance);
// Cast in the world of the caster's body; NULL for a caster without one.
entity3d *phys_ray_cast(entity3d *e, const vec3 start, const vec3 dir, double *distance);
// Drop an entity straight down onto what lies beneath it.
void phys_ground_entity(struct phys *phys, entity3d *e);

// -- [SECTION] Character ground contact -------------------------------------

// Find and hold the ground under a character's body; true when it stands.
bool phys_body_ground_collide(struct phys_body *body, bool grounded);
// Pin a character's body to the ground for the next step.
void phys_body_stick(struct phys_body *body, dContact *contact);
// Tell whether ground lies under the body's centre when its entity stands at
// `pos`, within the reach of the ground test's rays; true without a body.
// `ground`, when given, gets the entity hit (NULL without a body).
bool phys_body_ground_under(struct phys_body *body, const vec3 pos, entity3d **ground = NULL);
