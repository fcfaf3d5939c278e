// core/particle: particle systems.
//
// A particle system is a cloud of at most 1024 small quads that face the
// camera, drift slowly around an emitter point and are thrown back into a
// sphere around it when they leave. The cloud is one entity, the emitter, of
// one textured quad model in a scene's model queue; the model pass draws
// that quad once per particle as instances, each placed from the shader
// variable `particle_pos`, which the system fills from one contiguous array
// of positions (`particle_system_upload`). The quads add colour and emission
// only: they write no depth and no edge, position or normal target, and are
// drawn after the models queued before them, which they do not hide from
// the later passes.
//
// The emitter's update hook runs once per frame in the scene's queue update:
// it turns the emitter's matrix to face the scene's current camera, moves
// every particle by its velocity (world units per frame) and respawns the
// ones that left the sphere. Nothing is allocated per frame.
//
// Ownership: the system holds the emitter's creation reference; the emitter
// holds the textured model, which holds the model. Dropping the system
// destroys the emitter, and with it the model, which leaves the queue. When
// the queue is released first, the emitter's destroy hook detaches it from
// the system, and the later drop only frees the particles. The `tex` and
// `emission` textures are handed over to the model on success.
//
// Random numbers come from drand48, which the rest of the engine shares.
//
// Depends on core/model, core/mesh, core/primitives, core/shader, core/render
// (white pixel), core/scene and core/camera (the queue's camera),
// core/transform, core/linmath, core/object, core/memory, core/util,
// core/error.
#pragma once

#include "core/error.h"
#include "core/linmath.h"
#include "core/object.h"
#include "core/render.h"
#include "core/util.h"

struct entity3d;
struct mq;
struct scene;
struct shader_prog;

// The most particles one system carries: the length of `particle_pos`.
#define PARTICLES_MAX 1024

// How far from the emitter a (re)spawned particle lands, with u uniform in
// [0, 1): radius x u (more particles near the centre), radius x sqrt(u),
// radius x cbrt(u) (uniform over the ball) or radius x u^0.75.
enum particle_dist : int {
    PART_DIST_LIN   = 0,
    PART_DIST_SQRT  = 1,
    PART_DIST_CBRT  = 2,
    PART_DIST_POW   = 3,
};

// One particle, owned by its system.
struct particle {
    struct list entry;
    vec3        pos;
    vec3        velocity;   // added at every update
};

typedef struct particle_system {
    struct ref          ref;
    struct entity3d     *emitter;   // creation reference held; NULL once its queue let it go
    struct list         particles;  // struct particle, in spawn order
    vec3                *pos;       // count positions in list order: the uploaded data
    double              radius;
    double              radius_sq;  // respawn threshold
    enum particle_dist  dist;
    unsigned int        count;      // particles in the list, 1 to PARTICLES_MAX
    struct scene        *scene;     // whose queue runs the emitter's update; not owned
} particle_system;

// Options of ref_new(particle_system, ...).
//   name      required; the model's name
//   prog      required; the program the model is drawn with ("particle")
//   mq        required; a scene's own model queue
//   center    the emitter's first position
//   radius    of the sphere the particles stay in
//   size      half the side of a quad; exactly 0 means 0.01
//   count     required; more than PARTICLES_MAX is taken as PARTICLES_MAX
//   dist      spawn distance rule; values outside the enumeration act as PART_DIST_LIN
//   tex       base colour, handed over; NULL: the white pixel
//   emission  emission map, handed over; NULL: the white pixel
struct particle_system_init_options {
    const char          *name;
    struct shader_prog  *prog;
    struct mq           *mq;
    vec3                center;
    double              radius;
    double              size;
    unsigned int        count;
    int                 dist;
    texture_t           *tex;
    texture_t           *emission;
};

DECLARE_REFCLASS(particle_system);

// Build the quad model, the emitter and the particles (the class's make).
cerr particle_system_make(struct ref *ref, void *_opts);
// Release the emitter and the particles (the class's drop).
void particle_system_drop(struct ref *ref);
// Return the system's reference record.
struct ref *particle_system_ref(struct particle_system *ps);
// Move the emitter; particles outside the sphere around it respawn at the next update.
void particle_system_position(struct particle_system *ps, const vec3 pos);
// Return the number of particles: the instance count of the emitter's draw.
unsigned int particle_system_count(struct particle_system *ps);
// Write the particle positions into `particle_pos` of a program.
void particle_system_upload(struct particle_system *ps, struct shader_prog *prog);
// The emitter's update hook; `data` is the scene of the queue. Always 0.
int particles_update(struct entity3d *e, void *data);
// Write a random point within radius of centre, its distance by the rule.
void random_point_sphere(vec3 out, const vec3 centre, float radius, enum particle_dist dist);
// Give a particle a new random velocity, each component in [-0.005, 0.005).
void particle_set_velocity(struct particle *p);
