// core/camera: the follow camera.
//
// A third-person camera that orbits a target point on the controlled entity,
// turns with the right stick (yaw about the world up axis, pitch about its
// own horizontal axis, never past straight up or down) and keeps its view
// with cascades and frusta. The scene embeds four of them by value; a camera
// owns nothing on the heap.
//
// Turn rates are in degrees per second and applied once per frame divided by
// the frame rate; the field of view is in radians.
//
// Collision probes cast rays into the controlled entity's physics world: the
// camera pulls in when geometry comes between it and its target. An entity
// without a body blocks nothing.
//
// Depends on core/linmath, core/transform, core/view, core/interp (smoothing),
// core/physics (ray casts), core/model (entity boxes), core/scene (the
// controlled entity), core/messagebus (debug lines), core/ui-debug and
// core/ui-imgui (the "camera" panel), core/vorn (render options).
#pragma once

#include "core/linmath.h"
#include "core/transform.h"
#include "core/view.h"

#include <cstddef>

struct entity3d;
struct scene;

// -- types ------------------------------------------------------------------

// Defaults of a new camera.
#define CAMERA_NEAR_PLANE   0.1f
#define CAMERA_FAR_PLANE    500.0f
#define CAMERA_FOV_DEGREES  70.0
#define CAMERA_DIST         10.0f

// The transform comes first: the motion controller and the free camera
// treat a camera's address as its transform's.
struct camera {
    transform_t     xform;
    struct view     view;
    struct entity3d *enclosing_entity;  // smallest box holding camera and controlled entity
    float           enclosing_volume;
    vec3            target;             // the point the camera orbits
    unsigned int    zoom;               // 1 while the zoom key is held
    float           dist;               // orbit distance from target
    float           yaw_turn;           // degrees per second
    float           pitch_turn;         // degrees per second
    vec4            rays[4];            // probe points of the last candidate distance
    vec3            debug_rays[4];      // snapshot of rays
    vec3            debug_target;       // snapshot of target
};

static_assert(offsetof(struct camera, xform) == 0, "a camera begins with its transform");

// -- functions --------------------------------------------------------------

// Set a camera to the defaults of a new one: planes, field of view, follow
// distance, a fresh transform marked updated, the projection due.
void camera_init(struct camera *c);

// Set the yaw turn rate (replacing the previous one).
void camera_add_yaw(struct camera *c, float v);
// Set the pitch turn rate (replacing the previous one).
void camera_add_pitch(struct camera *c, float v);
// Stop both turns.
void camera_reset_movement(struct camera *c);
// Apply both turn rates for one frame at fps frames per second.
void camera_move(struct camera *c, unsigned long fps);
// Pitch by angle degrees unless that would turn the camera over.
void camera_apply_pitch(struct camera *c, float angle);
// Tell whether the camera turns or its transform changed.
bool camera_has_moved(struct camera *c);
// Aim at entity e: at its box centre, or for an owned entity (a character)
// three quarters up from its origin; set the wanted distance from its size.
void camera_target(struct camera *c, struct entity3d *e);
// Fill rays with the four probe points for a candidate orbit distance.
void camera_calc_rays(struct camera *c, float distance);
// Snapshot the probe points and the target for debug drawing.
void debug_camera_action(struct camera *c);
// Probe from start to end past entity e; on a hit set *scale to the hit's
// fraction of the way and return true.
bool test_if_ray_intersects_scene(struct entity3d *e, const vec3 start, const vec3 end,
                                  double *scale);
// Probe a candidate orbit distance; when something is in the way, set
// *next_distance to a shorter candidate and return false.
bool camera_position_is_good(struct camera *c, struct entity3d *e, double *next_distance,
                             float distance);
// Follow the scene's controlled entity for one frame: retarget, find a clear
// distance and orbit there; without one, stop turning.
void camera_update(struct camera *c, struct scene *s);
// Send the snapshot probe lines and draw the "camera" panel.
void debug_draw_camera(struct scene *s, struct camera *c);

// Return how far a light's eye is set back for the shadow fit, from the light
// direction and the extents x, y, z of the box around camera and target.
float camera_shadow_near_backup(const vec3 light_dir, float x, float y, float z);
