// core/view: views, subviews, frusta and shadow views.
//
// [SECTION] Records
// [SECTION] Camera views
// [SECTION] Frusta and culling
// [SECTION] Shadow views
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

struct view {
    struct subview  main;                           // near to far plane
    struct subview  subview[CASCADES_MAX];          // cascades, nearest first
    struct subview  debug_subview[CASCADES_MAX];    // cascade snapshot for debug drawing
    float           divider[CASCADES_MAX];          // far distance of each cascade
    float           fov;                            // vertical, radians
    float           aspect;                         // width / height
    bool            proj_update;                    // rebuild the main projection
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
// A zero direction leaves the light's view as it was.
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
