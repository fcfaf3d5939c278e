// core/view: views, subviews, frusta and shadow views.
//
// [SECTION] Records
// [SECTION] Camera views
// [SECTION] Frusta and culling
// [SECTION] Shadow views
// [SECTION] Cascade schedule
//
// A view is what the engine needs to look at the scene from one eye: a main
// subview over the whole depth range, four cascade subviews that cut that
// range into consecutive slabs for cascaded shadow maps, and four snapshot
// subviews kept for debug drawing. Every camera and every light owns one.
//
// View space is right-handed and looks down -Z; projections map view depth to
// 0..1 (near 0, far 1) and x, y to -1..1. Matrices are column-major,
// indexed [column][row].
//
// A light's view is fitted to a camera's view: each light cascade looks
// along the light at the matching camera cascade through an orthographic
// projection that holds exactly that cascade's corners.
//
// A light's cascades may also be fitted on a schedule (view_update_staggered):
// the first every frame, the outer ones, fitted with a margin, in turn or as
// soon as their kept fit no longer holds the camera's slice. A light
// cascade's subview is then always the fit its map was (or is about to be)
// drawn with, so everything reading it agrees with the map.
//
// Depends on core/linmath, core/transform, core/util (boxes of vertex arrays),
// core/model (an entity's world box), core/ui-debug and core/ui-imgui (the
// debug panel).
#pragma once

#include "core/linmath.h"
#include "core/transform.h"

struct entity3d;

// -- [SECTION] Records --------------------------------------------------------

#define CASCADES_MAX 4

// One eye's matrices and frustum.
struct subview {
    mat4x4  view_mx;            // world to view
    mat4x4  inv_view_mx;        // view to world
    mat4x4  proj_mx;            // projection, depth 0..1
    // left, right, bottom, top, near, far; a point p is on the inner side
    // when a*p.x + b*p.y + c*p.z + d >= 0; not normalised
    vec4    frustum_planes[6];
    // world corners, w = 1: near face 0..3, far face 4..7, each face
    // counter-clockwise from bottom-left as seen from the eye
    vec4    frustum_corners[8];
    float   near_plane;
    float   far_plane;
};

// When each light cascade was fitted and whether its map still waits to be
// drawn with that fit; all zero means no cascade holds a scheduled fit.
struct cascade_schedule {
    vec3            dir;                    // normalised light direction of the fits
    float           far_factor;             // far_factor of the fits
    bool            reverse_depth;
    bool            fitted[CASCADES_MAX];   // subview[i] holds a scheduled fit
    bool            due[CASCADES_MAX];      // its map is still to be drawn
    unsigned int    fit_frame[CASCADES_MAX];
    unsigned int    frame;                  // scheduled fits so far
    // What each fit covers in its light space: x and y bounds (left, right,
    // bottom, top), the nearest depth a slice may reach toward the light and
    // the farthest it may reach away from it.
    float           box[CASCADES_MAX][4];
    float           near_depth[CASCADES_MAX];
    float           backup[CASCADES_MAX];   // the near backup of each fit, 1 at least
    float           far_depth[CASCADES_MAX];
    unsigned long   draws[CASCADES_MAX];    // maps drawn, for figures
};

struct view {
    struct subview  main;                           // near to far plane
    struct subview  subview[CASCADES_MAX];          // cascades, nearest first
    struct subview  debug_subview[CASCADES_MAX];    // cascade snapshot for debug drawing
    float           divider[CASCADES_MAX];          // far distance of each cascade
    float           fov;                            // vertical, radians
    float           aspect;                         // width / height
    bool            proj_update;                    // rebuild the main projection
    struct cascade_schedule sched;                  // a light's cascade fits
};

// Far distances of cascades 0, 1 and 2; cascade 3 ends at the main far plane.
extern const float view_dividers[CASCADES_MAX - 1];

// Multiplier of every light cascade's far plane (1.0 at start).
extern float far_factor;

// -- [SECTION] Camera views ---------------------------------------------------

// Rebuild the main projection when proj_update is set; fov is scaled by zoom.
// A viewport without area leaves proj_update set for a later call.
void view_update_perspective_projection(struct view *view, int width, int height, float zoom);
// Set the main subview's view matrices from xform, then rebuild the cascades.
void view_update_from_angles(struct view *view, const transform_t *xform);
// Set a subview's view matrix from xform and its inverse.
void subview_update_from_angles(struct subview *sv, const transform_t *xform);
// Split the main depth range into the cascades and compute their frusta.
void view_update_perspective_subviews(struct view *view);

// -- [SECTION] Frusta and culling ---------------------------------------------

// Compute the main subview's frustum planes and corners.
void view_calc_frustum(struct view *view);
// Compute a subview's frustum planes and corners from proj_mx x view_mx.
void subview_calc_frustum(struct subview *sv);
// Tell whether a world box may be visible in the main subview; false only
// when it is certainly outside.
bool view_aabb_in_frustum(const struct view *view, const vec3 aabb[2]);
// Tell whether an entity's world box may be visible in the view.
bool view_entity_in_frustum(const struct view *view, struct entity3d *e);
// Tell whether a world box may throw a shadow into a light subview: inside
// its sides and on the light's side of its far plane, however close to the
// light; false only when it certainly cannot.
bool subview_aabb_casts_into(const struct subview *sv, const vec3 aabb[2]);

// -- [SECTION] Shadow views ---------------------------------------------------

// Fit a light's view to the camera view src for a light shining along dir.
// A zero direction leaves the light's view as it was. Every cascade is
// refitted, so any scheduled fits are dropped (all are due again).
void view_update_from_frustum(struct view *view, const struct view *src, const vec3 dir,
                              float near_backup, bool reverse_depth);
// Place every light subview with its eye toward target (a direction, the
// opposite of the light's) from the camera subview it covers.
void view_update_from_target(struct view *view, const struct view *src, const vec3 target,
                             float near_backup);
// Place one light subview against the camera subview src.
void subview_update_from_target(struct subview *dst, const struct subview *src,
                                const vec3 target, float near_backup);
// Fit every light cascade's projection to its camera cascade; then the frusta.
void view_projection_update(struct view *view, const struct view *src, bool reverse_depth,
                            float near_backup);
// Fit one light subview's orthographic projection to src's corners.
void subview_projection_update(struct subview *dst, const struct subview *src,
                               bool reverse_depth);

// -- [SECTION] Cascade schedule -----------------------------------------------

// Margin of an outer cascade's scheduled fit on each side, as a fraction of
// the camera slice's extent along that axis of the light's space.
extern const float cascade_margin;
// Frames an outer cascade may keep its fit while the camera moves.
#define CASCADE_KEEP_MAX 6

// Fit a light's view like view_update_from_frustum, but refit (and make
// due) only: cascade 0; every cascade when the light's direction,
// reverse_depth or far_factor change, or on the first fit; an outer cascade
// whose kept fit no longer holds src's slice (view_cascade_holds), or that is
// still due, or that has kept its fit CASCADE_KEEP_MAX frames; and, when no
// outer cascade is refitted otherwise, the one fitted longest ago.
void view_update_staggered(struct view *view, const struct view *src, const vec3 dir,
                           float near_backup, bool reverse_depth);
// Tell whether a light cascade's map may stay as it is: its fit is a
// scheduled one and the map has been drawn with it.
bool view_cascade_kept(const struct view *view, int cascade);
// Note that a light cascade's map has been drawn with its current fit.
void view_cascade_drawn(struct view *view, int cascade);
// Tell whether a kept fit of a light cascade holds a camera slice whose
// nearest point needs the near backup near_backup.
bool view_cascade_holds(const struct view *view, int cascade, const struct subview *slice,
                        float near_backup);
