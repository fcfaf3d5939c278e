// core/primitives: procedural geometry appended to CPU meshes.
//
// The emitters append single vertices, triangles and quads; every vertex gets
// its own index (the index list of an emitted mesh reads 0, 1, 2, ...), a
// texture coordinate and, once its triangle is complete, the triangle's flat
// face normal. Triangles running counter-clockwise as seen by the viewer face
// the viewer. Indices are 16-bit, so a mesh filled here holds at most 65536
// vertices. The emitters never allocate: the caller reserves the room first.
// The cylinder and sphere generators size the mesh storage themselves.
//
// The model constructors make ready-to-draw models of a quad, a reversed
// quad, a frame, the unit cube and a cylinder for a program; the caller owns the
// returned model's creation reference.
//
// Depends on core/mesh, core/linmath, core/logger, core/model, core/error.
#pragma once

#include "core/error.h"
#include "core/linmath.h"
#include "core/mesh.h"

struct model3d;
struct shader_prog;

// Most cylinder segments one mesh of 16-bit indices holds (12 vertices each).
#define PRIM_CYLINDER_SEGMENTS_MAX (65536 / 12)

// -- types ------------------------------------------------------------------

// Options of every emitter; zero-initialise, then set `mesh`.
struct prim_emit_opts {
    struct mesh *mesh;      // appended to; required
    vec2        *uv;        // NULL: built-in coordinates; else one per input vertex
    bool        reverse;    // swap every triangle's second and third vertex
};

// -- emitters ---------------------------------------------------------------

// Append one vertex and its index; a completed triangle gets its flat normal.
void _prim_emit_vertex(vec3 pos, const struct prim_emit_opts *opts);
// Write the face normal of the triangle starting at vertex `first` into its three normals.
void _prim_calc_normals(size_t first, const struct prim_emit_opts *opts);
// Append a triangle given as an array of three positions.
void _prim_emit_triangle(vec3 tri[3], const struct prim_emit_opts *opts);
// Append a triangle given as three positions.
void _prim_emit_triangle3(vec3 a, vec3 b, vec3 c, const struct prim_emit_opts *opts);
// Append a quad as the triangles (q0, q3, q1) and (q3, q2, q1).
void _prim_emit_quad(vec3 quad[4], const struct prim_emit_opts *opts);

// -- shapes -----------------------------------------------------------------

// Append a capped cylinder standing on +Y on its base centre, 12 vertices per segment.
void _prim_emit_cylinder(vec3 org, float height, float radius, int segments,
                         const struct prim_emit_opts *opts);
// Append a latitude-longitude sphere with radial normals.
void _prim_emit_sphere(vec3 org, float radius, int sectors, const struct prim_emit_opts *opts);

// Write the sphere point at polar angle theta (from +Y) and azimuth phi (from +X towards +Z).
void _prim_sphere_vx(vec3 r, vec3 org, float radius, float theta, float phi);
// Write the texture coordinate (phi / 2 pi, theta / pi).
void _prim_sphere_uv(vec2 r, float theta, float phi);
// Append a triangle with its own three texture coordinates, unless the options carry some.
void _prim_emit_triangle3_uv(vec3 a, vec3 b, vec3 c, vec2 uva, vec2 uvb, vec2 uvc,
                             const struct prim_emit_opts *opts);
// Point the normals of the mesh's last three vertices away from the centre.
void _prim_sphere_smooth_normals(vec3 org, const struct prim_emit_opts *opts);

// -- models -----------------------------------------------------------------

// Make a quad model spanning (x, y) to (x + w, y + h) at depth z; NULL on failure.
struct model3d *model3d_new_quad(struct shader_prog *prog, float x, float y, float z, float w,
                                 float h);
// Make the quad model with the opposite winding; NULL on failure.
struct model3d *model3d_new_quadrev(struct shader_prog *prog, float x, float y, float z, float w,
                                    float h);
// Make a frame model: the quad with a hole inset by t on every side; NULL on failure.
struct model3d *model3d_new_frame(struct shader_prog *prog, float x, float y, float z, float w,
                                  float h, float t);
// Make a unit cube model from (0, 0, 0) to (1, 1, 1); NULL on failure.
struct model3d *model3d_new_cube(struct shader_prog *prog, bool skip_aabb);
// Make a capped cylinder model standing on its base centre, with its box;
// CERR_INVALID_ARGUMENTS for fewer than one segment or more than 16-bit
// indices reach (PRIM_CYLINDER_SEGMENTS_MAX).
cres(struct model3d *) model3d_new_cylinder(struct shader_prog *prog, vec3 org, float height,
                                            float radius, int segments);
