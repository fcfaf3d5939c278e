// core/primitives: vertex, triangle and quad emitters; cylinder and sphere.
//
// [SECTION] Emitters
// [SECTION] Cylinder and sphere
// [SECTION] Models
//
// Vertices are never shared: welding is the optimiser's business. Each
// attribute is addressed through its own stride, and storage an emitter
// cannot use (none, or elements too small for the data) counts as absent.
#include "core/primitives.h"
#include "core/logger.h"
#include "core/model.h"

#include <cmath>
#include <cstdint>

// -- types and tables -------------------------------------------------------

// Texture coordinates of the three input vertices of a triangle.
static const float tri_uv[3][2] = { { 0, 0 }, { 0, 1 }, { 1, 0 } };
// Texture coordinates of the four corners of a quad.
static const float quad_uv[4][2] = { { 0, 0 }, { 1, 0 }, { 1, 1 }, { 0, 1 } };

// Every emitted vertex must have a 16-bit index.
static const size_t max_vertices = 0x10000;

static const double pi = 3.141592653589793;
static const double two_pi = 6.283185307179586;

// -- internal declarations --------------------------------------------------

static float *attr_slot(struct mesh_attr *a, size_t i);
static bool attr_usable(const struct mesh_attr *a, size_t min_stride);
static bool prim_size_storage(struct mesh *mesh, long long budget, long long *target,
                              const char *what);

// -- [SECTION] Emitters -----------------------------------------------------

static float *attr_slot(struct mesh_attr *a, size_t i)
{
    return (float *)((char *)a->data + i * a->stride);
}

static bool attr_usable(const struct mesh_attr *a, size_t min_stride)
{
    return a->data && a->stride >= min_stride;
}

void _prim_emit_vertex(vec3 pos, const struct prim_emit_opts *opts)
{
    struct mesh *mesh = opts->mesh;
    struct mesh_attr *vx = &mesh->attr[MESH_VX], *idx = &mesh->attr[MESH_IDX];
    struct mesh_attr *tx = &mesh->attr[MESH_TX], *norm = &mesh->attr[MESH_NORM];

    if (!attr_usable(vx, sizeof(vec3)) || !idx->data || idx->stride != sizeof(uint16_t))
        return;

    // past vertex 65535 no 16-bit index can name the vertex
    size_t v = vx->nr, i = idx->nr;
    if (v >= max_vertices || i >= max_vertices)
        return;

    vec3_dup(attr_slot(vx, v), pos);
    ((uint16_t *)idx->data)[i] = (uint16_t)v;

    // without coordinate storage the count stays 0: nothing to read there
    if (attr_usable(tx, sizeof(vec2))) {
        float *uv = attr_slot(tx, v);
        uv[0] = opts->uv ? (*opts->uv)[0] : 0.0f;
        uv[1] = opts->uv ? (*opts->uv)[1] : 0.0f;
        tx->nr = v + 1;
    }

    vx->nr = v + 1;
    idx->nr = i + 1;

    if (!attr_usable(norm, sizeof(vec3)) || (v + 1) % 3)
        return;

    size_t n = norm->nr;
    if (n != v + 1 - 3)
        log_err_abort("norm_idx != vx_idx - 3: %zu, %zu\n", n, v + 1);

    // A count ahead of the vertices would put normals past the positions
    // they are made from: leave it until the vertices catch up.
    if (n + 3 > v + 1)
        return;

    _prim_calc_normals(n, opts);
    norm->nr = n + 3;
}

void _prim_calc_normals(size_t first, const struct prim_emit_opts *opts)
{
    struct mesh *mesh = opts->mesh;
    struct mesh_attr *vx = &mesh->attr[MESH_VX], *norm = &mesh->attr[MESH_NORM];

    if (first % 3 || first + 3 > vx->nr || !attr_usable(norm, sizeof(vec3)))
        return;

    vec3 t0, t1, t2, a, b, n;
    vec3_dup(t0, attr_slot(vx, first));
    vec3_dup(t1, attr_slot(vx, first + 1));
    vec3_dup(t2, attr_slot(vx, first + 2));

    vec3_sub(a, t0, t1);
    vec3_sub(b, t0, t2);
    vec3_mul_cross(n, a, b);
    // a degenerate triangle gets a zero normal rather than NaN
    vec3_norm_safe(n, n);

    for (size_t i = 0; i < 3; i++)
        vec3_dup(attr_slot(norm, first + i), n);
}

void _prim_emit_triangle3(vec3 a, vec3 b, vec3 c, const struct prim_emit_opts *opts)
{
    struct prim_emit_opts local = *opts;
    vec2 uv[3];

    for (int k = 0; k < 3; k++)
        vec2_dup(uv[k], opts->uv ? opts->uv[k] : tri_uv[k]);

    local.uv = &uv[0];
    _prim_emit_vertex(a, &local);

    if (opts->reverse) {
        local.uv = &uv[2];
        _prim_emit_vertex(c, &local);
        local.uv = &uv[1];
        _prim_emit_vertex(b, &local);
    } else {
        local.uv = &uv[1];
        _prim_emit_vertex(b, &local);
        local.uv = &uv[2];
        _prim_emit_vertex(c, &local);
    }
}

void _prim_emit_triangle(vec3 tri[3], const struct prim_emit_opts *opts)
{
    _prim_emit_triangle3(tri[0], tri[1], tri[2], opts);
}

void _prim_emit_quad(vec3 quad[4], const struct prim_emit_opts *opts)
{
    struct prim_emit_opts local = *opts;
    vec2 first[3], second[3];

    if (!opts->uv) {
        static const int first_corners[3] = { 0, 3, 1 }, second_corners[3] = { 3, 2, 1 };
        for (int k = 0; k < 3; k++) {
            vec2_dup(first[k], quad_uv[first_corners[k]]);
            vec2_dup(second[k], quad_uv[second_corners[k]]);
        }
        local.uv = first;
    }
    _prim_emit_triangle3(quad[0], quad[3], quad[1], &local);

    if (!opts->uv)
        local.uv = second;
    _prim_emit_triangle3(quad[3], quad[2], quad[1], &local);
}

// -- [SECTION] Cylinder and sphere ------------------------------------------

// Reserve room for `budget` more vertices in positions, coordinates, normals
// and indices; false when nothing may be emitted.
static bool prim_size_storage(struct mesh *mesh, long long budget, long long *target,
                              const char *what)
{
    size_t nr_vx = mesh_vx(mesh) ? mesh_nr_vx(mesh) : 0;

    // refused before sizing: the room would be reserved for vertices that
    // no 16-bit index can name
    if (budget + (long long)nr_vx > (long long)max_vertices) {
        log_err_abort("%s of %lld vertices on %zu: past %zu vertices\n", what, budget, nr_vx,
                      max_vertices);
        return false;
    }

    if (!mesh_vx(mesh)) {
        static const struct { enum mesh_attrs kind; size_t stride; } kinds[] = {
            { MESH_VX, sizeof(vec3) }, { MESH_TX, sizeof(vec2) },
            { MESH_NORM, sizeof(vec3) }, { MESH_IDX, sizeof(uint16_t) },
        };
        for (auto &k : kinds) {
            if (cerr_failed(mesh_attr_alloc(mesh, k.kind, k.stride, (size_t)budget)))
                return false;
        }
        *target = budget;
        return true;
    }

    *target = budget + (long long)nr_vx;
    for (auto kind : { MESH_VX, MESH_TX, MESH_NORM, MESH_IDX }) {
        if (cerr_failed(mesh_attr_resize(mesh, kind, (size_t)*target)))
            return false;
    }
    return true;
}

void _prim_emit_cylinder(vec3 org, float height, float radius, int segments,
                         const struct prim_emit_opts *opts)
{
    struct mesh *mesh = opts->mesh;
    if (!mesh)
        return;

    // a negative count makes no cylinder
    if (segments < 0)
        segments = 0;

    long long target;
    if (!prim_size_storage(mesh, 12LL * segments, &target, "cylinder"))
        return;

    for (int i = 0; i < segments; i++) {
        if ((long long)mesh_nr_vx(mesh) >= target) {
            log_err_abort("last_vert: %zu nr_vert: %d\n", mesh_nr_vx(mesh), (int)target);
            return;
        }

        double a = two_pi * i / segments, a1 = two_pi * (i + 1) / segments;
        float px = (float)(org[0] + radius * cos(a)), pz = (float)(org[2] + radius * sin(a));
        float px1 = (float)(org[0] + radius * cos(a1)), pz1 = (float)(org[2] + radius * sin(a1));
        float bottom = org[1], top = org[1] + height;

        vec3 base[3] = { { org[0], bottom, org[2] }, { px, bottom, pz }, { px1, bottom, pz1 } };
        _prim_emit_triangle(base, opts);

        vec3 side[4] = { { px, bottom, pz }, { px1, bottom, pz1 }, { px1, top, pz1 }, { px, top, pz } };
        _prim_emit_quad(side, opts);

        vec3 cap[3] = { { org[0], top, org[2] }, { px1, top, pz1 }, { px, top, pz } };
        _prim_emit_triangle(cap, opts);
    }
}

void _prim_sphere_vx(vec3 r, vec3 org, float radius, float theta, float phi)
{
    float st = (float)sin(theta);
    r[0] = (float)(org[0] + (double)(radius * st) * cos(phi));
    r[1] = (float)(org[1] + radius * cos(theta));
    r[2] = (float)(org[2] + (double)(radius * st) * sin(phi));
}

void _prim_sphere_uv(vec2 r, float theta, float phi)
{
    r[0] = (float)(phi / two_pi);
    r[1] = (float)(theta / pi);
}

void _prim_emit_triangle3_uv(vec3 a, vec3 b, vec3 c, vec2 uva, vec2 uvb, vec2 uvc,
                             const struct prim_emit_opts *opts)
{
    if (opts->uv) {
        _prim_emit_triangle3(a, b, c, opts);
        return;
    }

    vec2 uv[3];
    vec2_dup(uv[0], uva);
    vec2_dup(uv[1], uvb);
    vec2_dup(uv[2], uvc);

    struct prim_emit_opts local = *opts;
    local.uv = uv;
    _prim_emit_triangle3(a, b, c, &local);
}

void _prim_sphere_smooth_normals(vec3 org, const struct prim_emit_opts *opts)
{
    struct mesh *mesh = opts->mesh;
    struct mesh_attr *vx = &mesh->attr[MESH_VX], *norm = &mesh->attr[MESH_NORM];

    if (!attr_usable(norm, sizeof(vec3)) || !attr_usable(vx, sizeof(vec3)) || vx->nr < 3)
        return;

    for (size_t v = vx->nr - 3; v < vx->nr; v++) {
        vec3 n;
        vec3_sub(n, attr_slot(vx, v), org);
        vec3_norm_safe(n, n);
        vec3_dup(attr_slot(norm, v), n);
    }
}

void _prim_emit_sphere(vec3 org, float radius, int sectors, const struct prim_emit_opts *opts)
{
    struct mesh *mesh = opts->mesh;
    if (!mesh)
        return;

    if (sectors < 3)
        sectors = 3;
    int rings = sectors / 2;
    if (rings < 2)
        rings = 2;

    long long target;
    if (!prim_size_storage(mesh, 6LL * sectors * (rings - 1), &target, "sphere"))
        return;

    for (int j = 0; j < rings; j++) {
        float theta1 = (float)(pi * j / rings), theta2 = (float)(pi * (j + 1) / rings);

        for (int k = 0; k < sectors; k++) {
            if ((long long)mesh_nr_vx(mesh) >= target) {
                log_err_abort("last_vert: %zu nr_vert: %d\n", mesh_nr_vx(mesh), (int)target);
                return;
            }

            float phi1 = (float)(two_pi * k / sectors), phi2 = (float)(two_pi * (k + 1) / sectors);
            vec3 n1, n2, s1, s2;
            vec2 uv_n1, uv_n2, uv_s1, uv_s2;
            _prim_sphere_vx(n1, org, radius, theta1, phi1);
            _prim_sphere_vx(n2, org, radius, theta1, phi2);
            _prim_sphere_vx(s1, org, radius, theta2, phi1);
            _prim_sphere_vx(s2, org, radius, theta2, phi2);
            _prim_sphere_uv(uv_n1, theta1, phi1);
            _prim_sphere_uv(uv_n2, theta1, phi2);
            _prim_sphere_uv(uv_s1, theta2, phi1);
            _prim_sphere_uv(uv_s2, theta2, phi2);

            // the polar rings have one corner pair on the pole: one triangle
            if (j != rings - 1) {
                _prim_emit_triangle3_uv(n1, s2, s1, uv_n1, uv_s2, uv_s1, opts);
                _prim_sphere_smooth_normals(org, opts);
            }
            if (j != 0) {
                if (j == rings - 1)
                    _prim_emit_triangle3_uv(n1, n2, s1, uv_n1, uv_n2, uv_s1, opts);
                else
                    _prim_emit_triangle3_uv(n1, n2, s2, uv_n1, uv_n2, uv_s2, opts);
                _prim_sphere_smooth_normals(org, opts);
            }
        }
    }
}

// -- [SECTION] Models -------------------------------------------------------

// Model creation copies what it needs and keeps no reference to the mesh, so
// the meshes here are static-count records over constant arrays: the quad and
// frame meshes live on the constructor's stack, the cube mesh is shared by
// every cube. Read-only storage also guarantees that no model ever changes it.

// Texture coordinates of the quad's corners (and the frame's outer corners).
static const float quad_tx[4][2] = { { 0, 0 }, { 0, 1 }, { 1, 1 }, { 1, 0 } };
// Both triangles clockwise seen from +z for positive w and h.
static const uint16_t quad_idx[6] = { 0, 3, 1, 3, 2, 1 };
static const uint16_t quadrev_idx[6] = { 0, 1, 3, 3, 1, 2 };

static const float frame_tx[8][2] = {
    { 0, 0 }, { 0, 1 }, { 1, 1 }, { 1, 0 },
    { 0.5f, 0.5f }, { 0.5f, 0.5f }, { 0.5f, 0.5f }, { 0.5f, 0.5f },
};
// Two triangles per side, counter-clockwise seen from +z.
static const uint16_t frame_idx[24] = {
    4, 0, 5,  0, 1, 5,  5, 1, 2,  5, 2, 6,  6, 2, 3,  6, 3, 7,  7, 3, 0,  7, 0, 4,
};

// Four vertices per face, faces -z, +z, +x, -x, +y, -y.
static const float cube_vx[24][3] = {
    { 0, 1, 0 }, { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 },
    { 0, 1, 1 }, { 0, 0, 1 }, { 1, 0, 1 }, { 1, 1, 1 },
    { 1, 1, 0 }, { 1, 0, 0 }, { 1, 0, 1 }, { 1, 1, 1 },
    { 0, 1, 0 }, { 0, 0, 0 }, { 0, 0, 1 }, { 0, 1, 1 },
    { 0, 1, 1 }, { 0, 1, 0 }, { 1, 1, 0 }, { 1, 1, 1 },
    { 0, 0, 1 }, { 0, 0, 0 }, { 1, 0, 0 }, { 1, 0, 1 },
};
static const float cube_tx[24][2] = {
    { 1, 1 }, { 0, 1 }, { 1, 0 }, { 0, 0 },
    { 0, 1 }, { 1, 1 }, { 0, 0 }, { 1, 0 },
    { 0, 1 }, { 0, 0 }, { 1, 0 }, { 1, 1 },
    { 1, 1 }, { 1, 0 }, { 0, 0 }, { 0, 1 },
    { 0, 1 }, { 0, 0 }, { 1, 0 }, { 1, 1 },
    { 0, 0 }, { 0, 1 }, { 1, 1 }, { 1, 0 },
};
static const float cube_norm[24][3] = {
    { 0, 0, -1 }, { 0, 0, -1 }, { 0, 0, -1 }, { 0, 0, -1 },
    { 0, 0, 1 },  { 0, 0, 1 },  { 0, 0, 1 },  { 0, 0, 1 },
    { 1, 0, 0 },  { 1, 0, 0 },  { 1, 0, 0 },  { 1, 0, 0 },
    { -1, 0, 0 }, { -1, 0, 0 }, { -1, 0, 0 }, { -1, 0, 0 },
    { 0, 1, 0 },  { 0, 1, 0 },  { 0, 1, 0 },  { 0, 1, 0 },
    { 0, -1, 0 }, { 0, -1, 0 }, { 0, -1, 0 }, { 0, -1, 0 },
};
// Counter-clockwise seen from outside.
static const uint16_t cube_idx[36] = {
    0, 3, 1,  1, 3, 2,  4, 5, 7,  7, 5, 6,  8, 11, 9,  9, 11, 10,
    12, 13, 15,  15, 13, 14,  16, 19, 17,  19, 18, 17,  20, 21, 23,  23, 21, 22,
};

// An attribute over a constant array; the mesh never writes through it.
static struct mesh_attr prim_attr(enum mesh_attrs type, const void *data, unsigned int stride,
                                  size_t nr)
{
    struct mesh_attr attr = {};
    attr.data   = const_cast<void *>(data);
    attr.nr     = nr;
    attr.stride = stride;
    attr.type   = type;
    return attr;
}

// A static-count mesh of positions, texture coordinates, normals (may be NULL) and indices.
static struct mesh prim_static_mesh(const char *name, const float *vx, const float *tx,
                                    const float *norm, size_t nr_vx, const uint16_t *idx,
                                    size_t nr_idx)
{
    struct mesh mesh = {};
    mesh.ref.refclass = &ref_class_mesh;
    mesh.ref.count    = REF_STATIC;
    mesh.name         = name;
    for (int i = 0; i < MESH_MAX; i++)
        mesh.attr[i].type = (enum mesh_attrs)i;

    mesh.attr[MESH_VX]  = prim_attr(MESH_VX, vx, sizeof(float) * 3, nr_vx);
    mesh.attr[MESH_TX]  = prim_attr(MESH_TX, tx, sizeof(float) * 2, nr_vx);
    if (norm)
        mesh.attr[MESH_NORM] = prim_attr(MESH_NORM, norm, sizeof(float) * 3, nr_vx);
    mesh.attr[MESH_IDX] = prim_attr(MESH_IDX, idx, sizeof(uint16_t), nr_idx);
    return mesh;
}

// Failures are the caller's to notice through NULL; nothing is logged here.
static struct model3d *prim_model(const char *name, struct shader_prog *prog, struct mesh *mesh,
                                  bool skip_aabb)
{
    return ref_new(model3d, .name = name, .prog = prog, .mesh = mesh, .fix_origin = false,
                   .skip_aabb = skip_aabb);
}

static struct model3d *prim_quad(struct shader_prog *prog, float x, float y, float z, float w,
                                 float h, const uint16_t *idx)
{
    const float quad_vx[4][3] = {
        { x, y + h, z }, { x, y, z }, { x + w, y, z }, { x + w, y + h, z },
    };
    struct mesh quad_mesh = prim_static_mesh("quad", &quad_vx[0][0], &quad_tx[0][0], NULL, 4,
                                             idx, 6);
    return prim_model("quad", prog, &quad_mesh, true);
}

struct model3d *model3d_new_quad(struct shader_prog *prog, float x, float y, float z, float w,
                                 float h)
{
    return prim_quad(prog, x, y, z, w, h, quad_idx);
}

struct model3d *model3d_new_quadrev(struct shader_prog *prog, float x, float y, float z, float w,
                                    float h)
{
    return prim_quad(prog, x, y, z, w, h, quadrev_idx);
}

struct model3d *model3d_new_frame(struct shader_prog *prog, float x, float y, float z, float w,
                                  float h, float t)
{
    const float frame_vx[8][3] = {
        { x, y + h, z },         { x, y, z },
        { x + w, y, z },         { x + w, y + h, z },
        { x + t, y + h - t, z }, { x + t, y + t, z },
        { x + w - t, y + t, z }, { x + w - t, y + h - t, z },
    };
    struct mesh frame_mesh = prim_static_mesh("quad", &frame_vx[0][0], &frame_tx[0][0], NULL, 8,
                                              frame_idx, 24);
    return prim_model("frame", prog, &frame_mesh, true);
}

struct model3d *model3d_new_cube(struct shader_prog *prog, bool skip_aabb)
{
    // The unit cube's own box, so that a cube with a box culls and sizes
    // like any other model.
    static struct mesh cube_mesh = [] {
        struct mesh m = prim_static_mesh("cube", &cube_vx[0][0], &cube_tx[0][0], &cube_norm[0][0],
                                         24, cube_idx, 36);
        m.aabb[1][0] = m.aabb[1][1] = m.aabb[1][2] = 1.0f;
        return m;
    }();

    return prim_model("cube", prog, &cube_mesh, skip_aabb);
}

cres(struct model3d *) model3d_new_cylinder(struct shader_prog *prog, vec3 org, float height,
                                            float radius, int segments)
{
    if (segments < 1 || segments > PRIM_CYLINDER_SEGMENTS_MAX)
        return cres_error(struct model3d *, CERR_INVALID_ARGUMENTS);

    cres(struct mesh *) mres = ref_new_checked(mesh, .name = "cylinder");
    if (cerr_failed(mres.err))
        return cres_from_cerr(struct model3d *, mres.err);

    // The model keeps no reference: the mesh goes on every return.
    CU(cleanup__mesh_tp) struct mesh *mesh = mres.val;

    struct prim_emit_opts opts = { .mesh = mesh };
    _prim_emit_cylinder(org, height, radius, segments, &opts);
    mesh_aabb_calc(mesh);
    mesh_optimize(mesh);

    return ref_new_checked(model3d, .name = "cylinder", .prog = prog, .mesh = mesh,
                           .fix_origin = false, .skip_aabb = false);
}
