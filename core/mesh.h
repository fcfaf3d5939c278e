// core/mesh: the CPU mesh, its attribute arrays and the operations on them.
//
// A mesh is a reference-counted, named record with up to seven typed
// attribute arrays (positions, texture coordinates, normals, tangents, joint
// weights, indices, joint indices) and the bounding box of its positions.
// Storage is reserved before it is filled: `nr` counts the filled elements,
// the room behind it is not recorded anywhere, and appending code never grows
// an array. Indices are 16-bit (stride 2) or 32-bit (stride 4); the optimiser
// works on 32-bit lists, level-of-detail lists are always 16-bit.
//
// Depends on core/object, core/memory, core/logger, core/util (vertex-array
// boxes), core/datatypes, core/linmath, core/error and meshoptimizer
// (optimisation and LOD lists).
#pragma once

#include "core/datatypes.h"
#include "core/error.h"
#include "core/linmath.h"
#include "core/logger.h"
#include "core/object.h"

#include <cstddef>

// -- types ------------------------------------------------------------------

enum mesh_attrs : int {
    MESH_VX = 0,    // positions, vec3
    MESH_TX,        // texture coordinates, vec2
    MESH_NORM,      // normals, vec3
    MESH_TANGENT,   // tangents, vec4
    MESH_WEIGHTS,   // joint weights, vec4
    MESH_IDX,       // triangle indices, 16- or 32-bit by stride
    MESH_JOINTS,    // joint indices, uvec4
    MESH_MAX,
};

// One attribute array.
struct mesh_attr {
    void            *data;      // owned by the mesh (engine allocator)
    size_t          nr;         // filled elements; the storage may hold more
    unsigned int    stride;     // bytes per element
    enum mesh_attrs type;       // informational
};

typedef struct mesh {
    struct ref          ref;
    const char          *name;          // borrowed: must outlive the mesh
    struct mesh_attr    attr[MESH_MAX];
    vec3                aabb[2];        // box of the positions: min, max
    bool                fix_origin;     // move duplicated positions to the bottom centre
} mesh_t;

// Options of ref_new(mesh, ...).
struct mesh_init_options {
    const char  *name;          // required, not copied
    bool        fix_origin;
};

DECLARE_REFCLASS(mesh);

// -- creation and release -----------------------------------------------------

// Set up a new mesh from its options (the class's make operation).
cerr mesh_make(struct ref *ref, void *_opts);
// Release every attribute's storage (the class's drop operation).
void mesh_drop(struct ref *ref);
// Return the mesh's reference record.
struct ref *mesh_ref(mesh_t *mesh);
// Put the reference a mesh_t * variable holds when it goes out of scope.
void cleanup__mesh_tp(mesh_t **p);

// -- attribute storage ----------------------------------------------------------

// Reserve zeroed room for nr elements of a kind, releasing what it held; the count starts at 0.
cerr mesh_attr_alloc(struct mesh *mesh, enum mesh_attrs attr, size_t stride, size_t nr);
// Resize a kind's storage to nr elements of its stride; the count becomes at most nr.
cerr mesh_attr_resize(struct mesh *mesh, enum mesh_attrs attr, size_t nr);
// Take over an engine-allocated array as a kind's storage without copying.
cerr mesh_attr_add(struct mesh *mesh, enum mesh_attrs attr, void *data, size_t stride, size_t nr);
// Copy nr elements into a kind; byte joint indices are widened to 32 bits.
cerr mesh_attr_dup(struct mesh *mesh, enum mesh_attrs attr, void *data, size_t stride, size_t nr);

// -- box and element access -----------------------------------------------------

// Recompute the box from the positions, when there are any.
void mesh_aabb_calc(struct mesh *mesh);
// Return the address of element idx of a kind; NULL past the count.
void *mesh_attr_element(struct mesh *mesh, enum mesh_attrs attr, size_t idx);
// Return the element type of a kind.
data_type mesh_attr_type(enum mesh_attrs attr);
// Return how many elements of the kind's type make one attribute element.
unsigned int mesh_attr_comp_count(enum mesh_attrs attr);

// -- index widths, merging, interleaving ------------------------------------------

// Widen a 16-bit index list into a new 32-bit one.
unsigned int *idx_to_idx32(unsigned short *idx, size_t nr);
// Narrow a 32-bit index list into a new 16-bit one; NULL when a value does not fit.
unsigned short *idx32_to_idx(unsigned int *idx32, size_t nr);
// Return the indices as 32-bit values: the mesh's own array when already 32-bit.
unsigned int *mesh_idx_to_idx32(struct mesh *mesh);
// Install a 32-bit list (taken over) as the mesh's indices, 16-bit when every value fits.
void mesh_idx_from_idx32(struct mesh *mesh, unsigned int *idx32);
// Cut a 32-bit list (taken over) to a new 16-bit list of the mesh's index count.
unsigned short *mesh_lod_from_idx32(struct mesh *mesh, unsigned int *idx32);
// Append src to mesh, positions scaled then moved; the room must be reserved.
void mesh_push_mesh(struct mesh *mesh, struct mesh *src, float x, float y, float z, float scale);
// Interleave the listed attributes into a new vertex image of stride bytes per vertex.
cres(void *) mesh_flatten(struct mesh *mesh, const enum mesh_attrs *attrs, const size_t *offs,
                          unsigned int nr_attrs, unsigned int stride);

// -- optimisation and levels of detail ------------------------------------------------

// Weld identical vertices and reorder triangles and vertices for drawing.
void mesh_optimize(struct mesh *mesh);
// Compute the simplified 16-bit index list of one level; returns its index count.
size_t mesh_idx_to_lod(struct mesh *mesh, int lod, unsigned short **idx, float *error);
// Compute a coarse 16-bit index list for depth-only drawing (shadow maps):
// vertices at the same position (and with the same joints and weights) are
// welded first, so the seams of other attributes do not hold the simplifier
// back; returns its index count, with the error relative to the mesh's
// extent. *idx is NULL when none is made.
size_t mesh_idx_to_shadow_lod(struct mesh *mesh, unsigned short **idx, float *error);
// The full 16-bit index list with vertices at the same position (and with
// the same joints and weights) welded, for depth-only drawing: the same
// triangles, and a vertex shaded once where the seams of other attributes
// (flat shading, texture seams) split it. Returns its index count, the
// mesh's; *nr_used is the count of distinct vertices it reads. *idx is NULL
// when none is made.
size_t mesh_idx_to_shadow_weld(struct mesh *mesh, unsigned short **idx, size_t *nr_used);
// Install the engine's allocator in the mesh optimiser.
void mesh_init(void);
// Allocate for the mesh optimiser.
void *meshopt_alloc(size_t size);
// Release an allocation of the mesh optimiser.
void meshopt_dealloc(void *p);

// -- accessor helpers -------------------------------------------------------------

// Test whether a value is one of the seven attribute kinds.
static inline bool mesh_attr_valid(enum mesh_attrs attr)
{
    return (unsigned int)attr < (unsigned int)MESH_MAX;
}

// Return a kind's attribute record; NULL (after an error) for no kind.
static inline struct mesh_attr *mesh_attr(struct mesh *mesh, enum mesh_attrs attr)
{
    if (!mesh_attr_valid(attr)) {
        log_err_abort("");
        return NULL;
    }
    return &mesh->attr[attr];
}

// Return a kind's element count; 0 (after an error) for no kind.
static inline size_t mesh_nr(struct mesh *mesh, enum mesh_attrs attr)
{
    if (!mesh_attr_valid(attr)) {
        log_err_abort("");
        return 0;
    }
    return mesh->attr[attr].nr;
}

// Return a kind's element size in bytes; 0 (after an error) for no kind.
static inline size_t mesh_stride(struct mesh *mesh, enum mesh_attrs attr)
{
    if (!mesh_attr_valid(attr)) {
        log_err_abort("");
        return 0;
    }
    return mesh->attr[attr].stride;
}

// Return a kind's filled size in bytes; 0 (after an error) for no kind.
static inline size_t mesh_sz(struct mesh *mesh, enum mesh_attrs attr)
{
    if (!mesh_attr_valid(attr)) {
        log_err_abort("");
        return 0;
    }
    return mesh->attr[attr].nr * mesh->attr[attr].stride;
}

// Return the positions.
static inline float *mesh_vx(struct mesh *mesh) { return (float *)mesh->attr[MESH_VX].data; }
// Return the texture coordinates.
static inline float *mesh_tx(struct mesh *mesh) { return (float *)mesh->attr[MESH_TX].data; }
// Return the normals.
static inline float *mesh_norm(struct mesh *mesh) { return (float *)mesh->attr[MESH_NORM].data; }
// Return the indices, typed for 16 bits (mesh_idx_stride tells).
static inline unsigned short *mesh_idx(struct mesh *mesh)
{
    return (unsigned short *)mesh->attr[MESH_IDX].data;
}

// Return the position count.
static inline size_t mesh_nr_vx(struct mesh *mesh) { return mesh_nr(mesh, MESH_VX); }
// Return the normal count.
static inline size_t mesh_nr_norm(struct mesh *mesh) { return mesh_nr(mesh, MESH_NORM); }
// Return the index count.
static inline size_t mesh_nr_idx(struct mesh *mesh) { return mesh_nr(mesh, MESH_IDX); }
// Return the positions' filled size in bytes.
static inline size_t mesh_vx_sz(struct mesh *mesh) { return mesh_sz(mesh, MESH_VX); }
// Return the indices' filled size in bytes.
static inline size_t mesh_idx_sz(struct mesh *mesh) { return mesh_sz(mesh, MESH_IDX); }
// Return the position stride.
static inline size_t mesh_vx_stride(struct mesh *mesh) { return mesh_stride(mesh, MESH_VX); }
// Return the index stride: 2 or 4.
static inline size_t mesh_idx_stride(struct mesh *mesh) { return mesh_stride(mesh, MESH_IDX); }
