// core/mesh: the CPU mesh record, index widths, merging, interleaving,
// optimisation and level-of-detail index lists.
//
// [SECTION] Record and attribute storage
// [SECTION] Index widths, merging and interleaving
// [SECTION] Optimisation and levels of detail
//
// meshoptimizer checks its inputs with assertions only and writes through
// its scratch allocations unchecked, so everything handed to it is checked
// here first (whole triangles, indices inside the vertex range, usable
// strides, equal attribute counts) and its allocator never returns NULL.
#include "core/mesh.h"
#include "core/memory.h"
#include "core/util.h"

#include <meshoptimizer.h>

#include <climits>
#include <cstring>
#include <sys/types.h>

// -- types and tables -------------------------------------------------------

// Indexed by enum mesh_attrs.
static const data_type attr_comp_type[MESH_MAX] = {
    DT_VEC3,    // MESH_VX
    DT_VEC2,    // MESH_TX
    DT_VEC3,    // MESH_NORM
    DT_VEC4,    // MESH_TANGENT
    DT_VEC4,    // MESH_WEIGHTS
    DT_NONE,    // MESH_IDX: the width is the stride
    DT_UVEC4,   // MESH_JOINTS
};

static const unsigned int attr_comp_count[MESH_MAX] = { 1, 1, 1, 1, 1, 0, 1 };

// The vertex attributes in stream order: everything but the indices.
static const enum mesh_attrs vertex_attrs[] = {
    MESH_VX, MESH_TX, MESH_NORM, MESH_TANGENT, MESH_WEIGHTS, MESH_JOINTS,
};

DEFINE_REFCLASS2(mesh);

// -- internal declarations --------------------------------------------------

static bool mesh_geometry_usable(struct mesh *mesh);
static bool mesh_streams_usable(struct mesh *mesh);
static unsigned int *mesh_idx32_copy(struct mesh *mesh);
static void mesh_idx32_refill(struct mesh *mesh, unsigned int *list);
static void mesh_remap_attrs(struct mesh *mesh, const unsigned int *remap, size_t nr_unique);
static bool mesh_idx32_weld(struct mesh *mesh, unsigned int *list);

// -- [SECTION] Record and attribute storage ---------------------------------

cerr mesh_make(struct ref *ref, void *_opts)
{
    auto *opts = (struct mesh_init_options *)_opts;
    if (!opts->name)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    auto *mesh = container_of(ref, struct mesh, ref);
    mesh->name = opts->name;
    mesh->fix_origin = opts->fix_origin;
    return cerr_ok();
}

void mesh_drop(struct ref *ref)
{
    auto *mesh = container_of(ref, struct mesh, ref);

    for (int i = 0; i < MESH_MAX; i++) {
        mem_free(mesh->attr[i].data);
        mesh->attr[i].data = NULL;
        mesh->attr[i].nr = 0;
        mesh->attr[i].stride = 0;
    }
}

struct ref *mesh_ref(mesh_t *mesh)
{
    return &mesh->ref;
}

void cleanup__mesh_tp(mesh_t **p)
{
    if (*p)
        ref_put(*p);
}

cerr mesh_attr_alloc(struct mesh *mesh, enum mesh_attrs attr, size_t stride, size_t nr)
{
    if (!mesh_attr_valid(attr) || stride > UINT_MAX)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    struct mesh_attr *a = &mesh->attr[attr];
    mem_free(a->data);

    // nr 0 still reserves one element, so the kind has storage
    if (nr)
        a->data = mem_alloc(stride, .nr = nr, .fatal_fail = 1);
    else
        a->data = mem_alloc(stride, .fatal_fail = 1);

    a->stride = (unsigned int)stride;
    a->nr = 0;
    a->type = attr;
    return cerr_ok();
}

cerr mesh_attr_resize(struct mesh *mesh, enum mesh_attrs attr, size_t nr)
{
    if (!mesh_attr_valid(attr))
        return cerr_error(CERR_INVALID_ARGUMENTS);

    // Without a stride there is nothing to size the room by: the kind was
    // never allocated, and a zero-byte block would pass for storage.
    struct mesh_attr *a = &mesh->attr[attr];
    if (!a->data || !a->stride)
        return cerr_error(CERR_INVALID_OPERATION);

    // Keep at least one element: a zero-byte realloc frees the block and
    // returns NULL, which would read as a failure with the storage gone.
    void *data = mem_realloc_array(a->data, nr ? nr : 1, a->stride);
    if (!data)
        return cerr_error(CERR_NOMEM);

    a->data = data;
    if (nr < a->nr)
        a->nr = nr;
    return cerr_ok();
}

cerr mesh_attr_add(struct mesh *mesh, enum mesh_attrs attr, void *data, size_t stride, size_t nr)
{
    if (!mesh_attr_valid(attr) || stride > UINT_MAX || (!data && nr))
        return cerr_error(CERR_INVALID_ARGUMENTS);

    struct mesh_attr *a = &mesh->attr[attr];
    // the mesh owns what the kind held: replacing it must not leak it
    if (a->data != data)
        mem_free(a->data);

    a->data = data;
    a->stride = (unsigned int)stride;
    a->nr = nr;
    a->type = attr;

    if (attr == MESH_VX && data)
        vertex_array_aabb_calc(mesh->aabb, (const float *)data, nr * stride, stride);

    return cerr_ok();
}

cerr mesh_attr_dup(struct mesh *mesh, enum mesh_attrs attr, void *data, size_t stride, size_t nr)
{
    if (!mesh_attr_valid(attr) || (!data && nr))
        return cerr_error(CERR_INVALID_ARGUMENTS);

    struct mesh_attr *a = &mesh->attr[attr];

    if (attr == MESH_JOINTS && stride == 4) {
        // four byte joint indices become four 32-bit ones
        cerr err = mesh_attr_alloc(mesh, attr, 4 * data_type_size(DT_INT), nr);
        if (cerr_failed(err))
            return err;

        const unsigned char *src = (const unsigned char *)data;
        uint32_t *dst = (uint32_t *)a->data;
        for (size_t i = 0; i < nr * 4; i++)
            dst[i] = src[i];
    } else {
        cerr err = mesh_attr_alloc(mesh, attr, stride, nr);
        if (cerr_failed(err))
            return err;

        if (nr)
            memcpy(a->data, data, nr * stride);
    }

    a->nr = nr;

    if (attr == MESH_VX) {
        vertex_array_aabb_calc(mesh->aabb, (const float *)data, nr * stride, stride);
        if (mesh->fix_origin)
            vertex_array_fix_origin((float *)a->data, nr * stride, stride, mesh->aabb);
    }

    return cerr_ok();
}

void mesh_aabb_calc(struct mesh *mesh)
{
    if (mesh_vx(mesh) && mesh_vx_sz(mesh))
        vertex_array_aabb_calc(mesh->aabb, mesh_vx(mesh), mesh_vx_sz(mesh), mesh_vx_stride(mesh));
}

void *mesh_attr_element(struct mesh *mesh, enum mesh_attrs attr, size_t idx)
{
    struct mesh_attr *a = mesh_attr(mesh, attr);
    if (!a || idx >= a->nr)
        return NULL;

    return (char *)a->data + idx * a->stride;
}

data_type mesh_attr_type(enum mesh_attrs attr)
{
    return mesh_attr_valid(attr) ? attr_comp_type[attr] : DT_NONE;
}

unsigned int mesh_attr_comp_count(enum mesh_attrs attr)
{
    return mesh_attr_valid(attr) ? attr_comp_count[attr] : 0;
}

// -- [SECTION] Index widths, merging and interleaving -----------------------

unsigned int *idx_to_idx32(unsigned short *idx, size_t nr)
{
    auto *idx32 = (unsigned int *)mem_alloc(sizeof(unsigned int), .nr = nr ? nr : 1, .fatal_fail = 1);

    for (size_t i = 0; i < nr; i++)
        idx32[i] = idx[i];

    return idx32;
}

unsigned short *idx32_to_idx(unsigned int *idx32, size_t nr)
{
    auto *idx = (unsigned short *)mem_alloc(sizeof(unsigned short), .nr = nr ? nr : 1, .fatal_fail = 1);

    for (size_t i = 0; i < nr; i++) {
        if (idx32[i] > 0xffff) {
            mem_free(idx);
            return NULL;
        }
        idx[i] = (unsigned short)idx32[i];
    }

    return idx;
}

unsigned int *mesh_idx_to_idx32(struct mesh *mesh)
{
    if (mesh_idx_stride(mesh) == 4)
        return (unsigned int *)mesh_idx(mesh);

    return idx_to_idx32(mesh_idx(mesh), mesh_nr_idx(mesh));
}

void mesh_idx_from_idx32(struct mesh *mesh, unsigned int *idx32)
{
    struct mesh_attr *a = &mesh->attr[MESH_IDX];
    unsigned short *idx = idx32_to_idx(idx32, a->nr);

    if (!idx) {
        // Past 16 bits the list stays 32-bit: a mesh with that many
        // vertices is valid, only its indices are wider.
        if (a->data != idx32)
            mem_free(a->data);
        a->data = idx32;
        a->stride = 4;
        a->type = MESH_IDX;
        log_debug("mesh '%s' keeps 32-bit indices\n", mesh->name);
        return;
    }

    void *old = a->data;
    a->data = idx;
    a->stride = 2;
    a->type = MESH_IDX;

    mem_free(old);
    if (idx32 != old)
        mem_free(idx32);
}

unsigned short *mesh_lod_from_idx32(struct mesh *mesh, unsigned int *idx32)
{
    uint32_t nr = (uint32_t)mesh_nr_idx(mesh);
    auto *idx = (unsigned short *)mem_alloc(sizeof(unsigned short), .nr = nr ? nr : 1, .fatal_fail = 1);

    for (uint32_t i = 0; i < nr; i++)
        idx[i] = (unsigned short)idx32[i];

    // the mesh's own 32-bit array is not ours to release
    if (idx32 != (unsigned int *)mesh_idx(mesh))
        mem_free(idx32);

    return idx;
}

void mesh_push_mesh(struct mesh *mesh, struct mesh *src, float x, float y, float z, float scale)
{
    static const enum mesh_attrs plain[] = { MESH_TX, MESH_NORM, MESH_TANGENT, MESH_WEIGHTS };
    size_t base = mesh_nr_vx(mesh);

    for (auto kind : plain) {
        struct mesh_attr *s = &src->attr[kind], *d = &mesh->attr[kind];
        if (!s->nr || s->stride != d->stride || !d->data)
            continue;

        memcpy((char *)d->data + mesh_sz(mesh, kind), s->data, s->nr * d->stride);
        d->nr += s->nr;
    }

    // A mismatch is reported and the kind skipped: reading one layout as
    // another would run past the source or scatter the destination.
    struct mesh_attr *s = &src->attr[MESH_VX], *d = &mesh->attr[MESH_VX];
    if (!s->data || !s->nr || s->stride != d->stride || s->stride < 3 * sizeof(float) || !d->data) {
        log_err_abort("");
    } else {
        for (size_t i = 0; i < s->nr; i++) {
            const float *sv = (const float *)((const char *)s->data + i * s->stride);
            float *dv = (float *)((char *)d->data + (d->nr + i) * d->stride);

            if (d->stride > 3 * sizeof(float))
                memcpy(dv, sv, d->stride);
            dv[0] = sv[0] * scale + x;
            dv[1] = sv[1] * scale + y;
            dv[2] = sv[2] * scale + z;
        }
        d->nr += s->nr;
    }

    s = &src->attr[MESH_IDX];
    d = &mesh->attr[MESH_IDX];
    if (!s->data || !s->nr || s->stride != d->stride || !d->data ||
        (s->stride != 2 && s->stride != 4)) {
        log_err_abort("");
    } else if (s->stride == 2) {
        const unsigned short *si = (const unsigned short *)s->data;
        unsigned short *di = (unsigned short *)d->data + d->nr;
        for (size_t i = 0; i < s->nr; i++)
            di[i] = (unsigned short)(si[i] + base);
        d->nr += s->nr;
    } else {
        const unsigned int *si = (const unsigned int *)s->data;
        unsigned int *di = (unsigned int *)d->data + d->nr;
        for (size_t i = 0; i < s->nr; i++)
            di[i] = (unsigned int)(si[i] + base);
        d->nr += s->nr;
    }
}

cres(void *) mesh_flatten(struct mesh *mesh, const enum mesh_attrs *attrs, const size_t *offs,
                          unsigned int nr_attrs, unsigned int stride)
{
    // A layout that puts an element past the end of its vertex would write
    // into the next vertex, and past the image on the last one.
    for (unsigned int i = 0; i < nr_attrs; i++) {
        struct mesh_attr *a = mesh_attr(mesh, attrs[i]);
        if (a && a->data && (offs[i] > stride || a->stride > stride - offs[i]))
            return cres_error(void *, CERR_INVALID_ARGUMENTS);
    }

    size_t nr_vx = mesh_nr_vx(mesh);
    char *image = (char *)mem_alloc(stride ? stride : 1, .nr = nr_vx ? nr_vx : 1);
    if (!image)
        return cres_error(void *, CERR_NOMEM);

    for (size_t v = 0; v < nr_vx; v++) {
        for (unsigned int i = 0; i < nr_attrs; i++) {
            if (!mesh_attr_valid(attrs[i]))
                continue;

            struct mesh_attr *a = &mesh->attr[attrs[i]];
            if (!a->data)
                continue;

            void *el = mesh_attr_element(mesh, attrs[i], v);
            if (!el) {
                log_err_abort("mesh[%s] attr[%d] el[%zu]\n", mesh->name, (int)attrs[i], v);
                continue;
            }

            memcpy(image + v * stride + offs[i], el, a->stride);
        }
    }

    return cres_ok(void *, image);
}

// -- [SECTION] Optimisation and levels of detail ----------------------------

void *meshopt_alloc(size_t size)
{
    // The library writes through what it gets without a check: running out
    // here stops the process rather than writing near address zero.
    return mem_alloc(size, .fatal_fail = 1);
}

void meshopt_dealloc(void *p)
{
    mem_free(p);
}

void mesh_init(void)
{
    meshopt_setAllocator(meshopt_alloc, meshopt_dealloc);
}

// Positions and indices the library can take: whole triangles, every index
// inside the vertex range, a position stride of 12..256 bytes in floats.
static bool mesh_geometry_usable(struct mesh *mesh)
{
    size_t nr_vx = mesh_nr_vx(mesh), nr_idx = mesh_nr_idx(mesh);
    size_t vx_stride = mesh_vx_stride(mesh), idx_stride = mesh_idx_stride(mesh);

    if (!nr_vx || !mesh_vx(mesh) || vx_stride < 12 || vx_stride > 256 || vx_stride % 4) {
        log_err_abort("mesh '%s': no usable positions (%zu, stride %zu)\n", mesh->name, nr_vx,
                      vx_stride);
        return false;
    }

    if (!nr_idx || nr_idx % 3 || !mesh_idx(mesh) || (idx_stride != 2 && idx_stride != 4)) {
        log_err_abort("mesh '%s': %zu indices of stride %zu make no whole triangles\n",
                      mesh->name, nr_idx, idx_stride);
        return false;
    }

    for (size_t i = 0; i < nr_idx; i++) {
        size_t v = idx_stride == 2 ? mesh_idx(mesh)[i] : ((unsigned int *)mesh_idx(mesh))[i];
        if (v >= nr_vx) {
            log_err_abort("mesh '%s': index %zu is %zu, past %zu vertices\n", mesh->name, i, v,
                          nr_vx);
            return false;
        }
    }

    return true;
}

// Every vertex attribute with elements has one per position, at a stride the
// library takes (1..256 bytes).
static bool mesh_streams_usable(struct mesh *mesh)
{
    for (auto kind : vertex_attrs) {
        struct mesh_attr *a = &mesh->attr[kind];
        if (!a->nr)
            continue;

        if (a->nr != mesh_nr_vx(mesh) || !a->data || !a->stride || a->stride > 256) {
            log_err_abort("mesh '%s': attr %d has %zu elements of %u bytes for %zu vertices\n",
                          mesh->name, (int)kind, a->nr, a->stride, mesh_nr_vx(mesh));
            return false;
        }
    }

    return true;
}

// A private 32-bit copy of the mesh's indices, also when they are 32-bit.
static unsigned int *mesh_idx32_copy(struct mesh *mesh)
{
    if (mesh_idx_stride(mesh) != 4)
        return idx_to_idx32(mesh_idx(mesh), mesh_nr_idx(mesh));

    size_t nr = mesh_nr_idx(mesh);
    auto *list = (unsigned int *)mem_alloc(sizeof(unsigned int), .nr = nr ? nr : 1, .fatal_fail = 1);
    memcpy(list, mesh_idx(mesh), nr * sizeof(unsigned int));
    return list;
}

// Put the mesh's full index list back into a working list of its size.
static void mesh_idx32_refill(struct mesh *mesh, unsigned int *list)
{
    size_t nr = mesh_nr_idx(mesh);

    if (mesh_idx_stride(mesh) == 4) {
        memcpy(list, mesh_idx(mesh), nr * sizeof(unsigned int));
    } else {
        for (size_t i = 0; i < nr; i++)
            list[i] = mesh_idx(mesh)[i];
    }
}

static void mesh_remap_attrs(struct mesh *mesh, const unsigned int *remap, size_t nr_unique)
{
    for (auto kind : vertex_attrs) {
        struct mesh_attr *a = &mesh->attr[kind];
        if (!a->nr)
            continue;

        meshopt_remapVertexBuffer(a->data, a->data, a->nr, a->stride, remap);
        if (nr_unique >= a->nr)
            continue;

        cerr err = mesh_attr_resize(mesh, kind, nr_unique);
        if (cerr_failed(err)) {
            log_cerr(err, "mesh '%s' attr %d resize failed\n", mesh->name, (int)kind);
            // The welded elements are all in front: the bigger block still
            // holds them, and the count must match the next remap table.
            a->nr = nr_unique;
        }
    }
}

void mesh_optimize(struct mesh *mesh)
{
    meshopt_Stream streams[MESH_MAX];
    size_t nr_streams = 0;

    for (auto kind : vertex_attrs) {
        struct mesh_attr *a = &mesh->attr[kind];
        if (!a->nr)
            continue;
        streams[nr_streams++] = { a->data, a->stride, a->stride };
    }

    if (!nr_streams) {
        log_err_abort("");
        return;
    }

    if (!mesh_geometry_usable(mesh) || !mesh_streams_usable(mesh))
        return;

    size_t nr_vx = mesh_nr_vx(mesh), nr_idx = mesh_nr_idx(mesh);

    auto *remap = (unsigned int *)mem_alloc(sizeof(unsigned int), .nr = nr_vx, .fatal_fail = 1);
    unsigned int *list = mesh_idx_to_idx32(mesh);

    size_t nr_unique = meshopt_generateVertexRemapMulti(remap, list, nr_idx, nr_vx, streams,
                                                        nr_streams);
    log_debug("remapping mesh vertices vx: %zd -> %zd\n", (ssize_t)nr_vx, (ssize_t)nr_unique);

    meshopt_remapIndexBuffer(list, list, nr_idx, remap);
    mesh_remap_attrs(mesh, remap, nr_unique);
    mem_free(remap);

    meshopt_optimizeVertexCache(list, list, nr_idx, nr_unique);
    meshopt_optimizeOverdraw(list, list, nr_idx, mesh_vx(mesh), mesh_nr_vx(mesh),
                             mesh_vx_stride(mesh), 1.05f);

    remap = (unsigned int *)mem_alloc(sizeof(unsigned int), .nr = nr_unique, .fatal_fail = 1);
    meshopt_optimizeVertexFetchRemap(remap, list, nr_idx, mesh_nr_vx(mesh));
    meshopt_remapIndexBuffer(list, list, nr_idx, remap);
    mesh_remap_attrs(mesh, remap, nr_unique);
    mem_free(remap);

    mesh_idx_from_idx32(mesh, list);
}

// Point each index of a private 32-bit list at the first vertex with its
// position and, in a skinned mesh, its joints and weights, for lists that
// are drawn for depth alone. Vertices at one place that follow different
// joints stay apart: a shared one would drag the other's triangles after
// its own joints. False, with the list untouched, when the skin's elements
// do not match the positions.
static bool mesh_idx32_weld(struct mesh *mesh, unsigned int *list)
{
    size_t nr_vx = mesh_nr_vx(mesh);
    meshopt_Stream streams[3] = { { mesh_vx(mesh), sizeof(float) * 3, mesh_vx_stride(mesh) } };
    size_t nr_streams = 1;

    for (auto kind : { MESH_JOINTS, MESH_WEIGHTS }) {
        struct mesh_attr *a = &mesh->attr[kind];
        if (!a->nr)
            continue;
        if (a->nr != nr_vx || !a->data || !a->stride || a->stride > 256)
            return false;
        streams[nr_streams++] = { a->data, a->stride, a->stride };
    }

    meshopt_generateShadowIndexBufferMulti(list, list, mesh_nr_idx(mesh), nr_vx, streams,
                                           nr_streams);
    return true;
}

// I >> n without the undefined shifts of 64 and more.
static size_t idx_shr(size_t nr, int n)
{
    return n >= (int)(sizeof(size_t) * CHAR_BIT) ? 0 : nr >> n;
}

size_t mesh_idx_to_lod(struct mesh *mesh, int lod, unsigned short **idx, float *error)
{
    *idx = NULL;
    *error = 0;

    if (lod < 0 || !mesh_geometry_usable(mesh))
        return 0;

    size_t nr_idx = mesh_nr_idx(mesh);
    const float *vx = mesh_vx(mesh);
    size_t nr_vx = mesh_nr_vx(mesh), vx_stride = mesh_vx_stride(mesh);

    size_t target = idx_shr(nr_idx, lod + 1);
    float target_error = 0.01f + 0.02f * (float)lod;
    float result_error = 0;

    // every attempt starts from the full list, never from an earlier result
    unsigned int *list = mesh_idx32_copy(mesh);
    size_t nr = meshopt_simplify(list, list, nr_idx, vx, nr_vx, vx_stride, target, target_error, 0,
                                 &result_error);

    for (int step = 2; nr > target && step <= 3; step++) {
        target += idx_shr(nr_idx, lod + step);
        mesh_idx32_refill(mesh, list);
        nr = meshopt_simplify(list, list, nr_idx, vx, nr_vx, vx_stride, target, target_error, 0,
                              &result_error);
    }

    if (nr > target) {
        mesh_idx32_refill(mesh, list);
        nr = meshopt_simplifySloppy(list, list, nr_idx, vx, nr_vx, vx_stride, target,
                                    target_error, &result_error);
        result_error = -result_error;
    }

    *error = result_error;
    *idx = idx32_to_idx(list, nr);
    mem_free(list);

    // no list of that count exists: report none rather than a count without one
    return *idx ? nr : 0;
}

size_t mesh_idx_to_shadow_lod(struct mesh *mesh, unsigned short **idx, float *error)
{
    *idx = NULL;
    *error = 0;

    if (!mesh_geometry_usable(mesh))
        return 0;

    size_t nr_idx = mesh_nr_idx(mesh);
    const float *vx = mesh_vx(mesh);
    size_t nr_vx = mesh_nr_vx(mesh), vx_stride = mesh_vx_stride(mesh);

    // A depth pass reads positions and skinning only: a quarter of the
    // triangles within a few percent of the extent is as coarse as its
    // callers go.
    float result_error = 0;
    unsigned int *list = mesh_idx32_copy(mesh);
    if (!mesh_idx32_weld(mesh, list)) {
        mem_free(list);
        return 0;
    }
    size_t nr = meshopt_simplify(list, list, nr_idx, vx, nr_vx, vx_stride, idx_shr(nr_idx, 2),
                                 0.05f, 0, &result_error);

    // Borders the simplifier keeps (pieces that do not close) may stop it
    // early; the sloppy one ignores the topology, which depth does not need.
    if (nr > nr_idx / 4 * 3) {
        mesh_idx32_refill(mesh, list);
        mesh_idx32_weld(mesh, list);
        nr = meshopt_simplifySloppy(list, list, nr_idx, vx, nr_vx, vx_stride, idx_shr(nr_idx, 2),
                                    0.05f, &result_error);
    }
    meshopt_optimizeVertexCache(list, list, nr, nr_vx);

    *error = result_error;
    *idx = nr ? idx32_to_idx(list, nr) : NULL;
    mem_free(list);
    return *idx ? nr : 0;
}

size_t mesh_idx_to_shadow_weld(struct mesh *mesh, unsigned short **idx, size_t *nr_used)
{
    *idx = NULL;
    *nr_used = 0;

    if (!mesh_geometry_usable(mesh))
        return 0;

    size_t nr_idx = mesh_nr_idx(mesh);
    size_t nr_vx = mesh_nr_vx(mesh);

    unsigned int *list = mesh_idx32_copy(mesh);
    if (!mesh_idx32_weld(mesh, list)) {
        mem_free(list);
        return 0;
    }
    meshopt_optimizeVertexCache(list, list, nr_idx, nr_vx);

    auto *used = (unsigned char *)mem_alloc(1, .nr = nr_vx, .fatal_fail = 1);
    for (size_t i = 0; i < nr_idx; i++)
        if (list[i] < nr_vx && !used[list[i]]) {
            used[list[i]] = 1;
            (*nr_used)++;
        }
    mem_free(used);

    *idx = idx32_to_idx(list, nr_idx);
    mem_free(list);
    if (!*idx)
        *nr_used = 0;
    return *idx ? nr_idx : 0;
}
