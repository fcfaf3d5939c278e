// Primitives: the emitters and shape generators on CPU meshes, and the
// quad, reversed quad, frame and cube models on a real GL context
// (tools/with-display.sh).
#include <gtest/gtest.h>

#include "core/model.h"
#include "core/primitives.h"
#include "core/render-gl.h"
#include "core/shader.h"

#include "gl_test_fixture.h"

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// -- fixtures -----------------------------------------------------------------

struct mesh_put {
    // A mesh_ptr owns one reference and drops it at the end of its scope, so a test that an ASSERT
    // ends early still releases its mesh.
    void operator()(mesh_t *mesh) const { ref_put(mesh); }
};
using mesh_ptr = std::unique_ptr<mesh_t, mesh_put>;

// Each flag is a bit of its own, so several can be joined with | and sized_mesh() can test them
// one at a time with &.
enum {
    NO_TX   = 1,
    NO_NORM = 2,
    NO_IDX  = 4,
    NO_VX   = 8,
};

// A mesh with room for n vertices in every kind the flags leave in.
static mesh_ptr sized_mesh(size_t n, int without = 0)
{
    // Only the storage is set up here. The counts stay at zero until an emitter adds vertices,
    // which is why the tests can compare the counts with exactly what they emitted.
    mesh_t *mesh = ref_new(mesh, .name = "prim");
    EXPECT_NE(mesh, nullptr);
    // Ties each flag to the storage it leaves out and to the size of one element. Indices take two
    // bytes each, the only index width the emitters accept.
    static const struct { int flag; enum mesh_attrs kind; size_t stride; } kinds[] = {
        { NO_VX, MESH_VX, sizeof(vec3) }, { NO_TX, MESH_TX, sizeof(vec2) },
        { NO_NORM, MESH_NORM, sizeof(vec3) }, { NO_IDX, MESH_IDX, sizeof(uint16_t) },
    };
    for (auto &k : kinds) {
        if (!(without & k.flag)) {
            // A kind that is left out never gets storage, and this is the state missing_storage
            // relies on.
            EXPECT_FALSE(cerr_failed(mesh_attr_alloc(mesh, k.kind, k.stride, n)));
        }
    }
    return mesh_ptr(mesh);
}

// No storage at all: the cylinder and sphere generators reserve what they need themselves, while
// the triangle, quad and vertex emitters are given room by sized_mesh().
static mesh_ptr empty_mesh(void)
{
    return mesh_ptr(ref_new(mesh, .name = "shape"));
}

// These accessors turn a vertex number into a float offset, three floats per position or normal
// and two per coordinate: vertex 2 has its position at floats 6 to 8. There is no bounds check, so
// check the counts first. Don't keep the pointer across a call that may resize the mesh.
static float *vx(mesh_t *mesh, size_t i) { return mesh_vx(mesh) + 3 * i; }
static float *tx(mesh_t *mesh, size_t i) { return mesh_tx(mesh) + 2 * i; }
static float *norm(mesh_t *mesh, size_t i) { return mesh_norm(mesh) + 3 * i; }

// The loop that runs once makes the three checks one statement, so the macro works as the body of
// an unbraced for. An eps of 0 asks for an exact match. The vector argument is evaluated three
// times, so it must have no side effects.
#define EXPECT_VEC3_NEAR(v, x, y, z, eps, msg) do {  \
        EXPECT_NEAR((v)[0], (x), (eps)) << msg;      \
        EXPECT_NEAR((v)[1], (y), (eps)) << msg;      \
        EXPECT_NEAR((v)[2], (z), (eps)) << msg;      \
    } while (0)

// The four counts are checked apart because they can differ: normals lag behind until a triangle
// is complete, and a kind without storage stays at zero.
static void expect_counts(mesh_t *mesh, size_t vx_nr, size_t tx_nr, size_t norm_nr, size_t idx_nr,
                          const char *what)
{
    EXPECT_EQ(mesh_nr_vx(mesh), vx_nr) << what;
    EXPECT_EQ(mesh_nr(mesh, MESH_TX), tx_nr) << what;
    EXPECT_EQ(mesh_nr_norm(mesh), norm_nr) << what;
    EXPECT_EQ(mesh_nr_idx(mesh), idx_nr) << what;
}

// Every index of an emitted mesh names its own vertex.
static void expect_own_indices(mesh_t *mesh, const char *what)
{
    // An empty index array passes, so callers check the counts as well. The ASSERT leaves only
    // this helper, and the calling test goes on.
    for (size_t i = 0; i < mesh_nr_idx(mesh); i++)
        ASSERT_EQ(mesh_idx(mesh)[i], i) << what;
}

// -- emitters ------------------------------------------------------------------------

TEST(primitives, triangle_winding_sets_the_normal)
{
    // Reversing swaps the second and third vertex together with their coordinates. The normal
    // follows the winding: (1,0,0) x (0,1,0) gives +z, and with the edges swapped the product
    // gives -z.
    struct {
        bool    reverse;
        float   vx[3][3];
        float   uv[3][2];
        float   nz;
    } cases[] = {
        { false, { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 } }, { { 0, 0 }, { 0, 1 }, { 1, 0 } }, 1 },
        { true, { { 0, 0, 0 }, { 0, 1, 0 }, { 1, 0, 0 } }, { { 0, 0 }, { 1, 0 }, { 0, 1 } }, -1 },
    };

    for (auto &c : cases) {
        auto mesh = sized_mesh(3);
        vec3 tri[3] = { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 } };
        // Without coordinates from the caller the emitter falls back on (0,0), (0,1), (1,0) for
        // the three corners.
        struct prim_emit_opts opts = { .mesh = mesh.get(), .uv = NULL, .reverse = c.reverse };
        _prim_emit_triangle(tri, &opts);

        expect_counts(mesh.get(), 3, 3, 3, 3, c.reverse ? "reverse" : "forward");
        expect_own_indices(mesh.get(), "triangle");
        for (int i = 0; i < 3; i++) {
            // The tolerance is zero because positions are copied and these unit edges give a
            // normal without rounding.
            EXPECT_VEC3_NEAR(vx(mesh.get(), i), c.vx[i][0], c.vx[i][1], c.vx[i][2], 0, i);
            EXPECT_EQ(tx(mesh.get(), i)[0], c.uv[i][0]) << c.reverse << i;
            EXPECT_EQ(tx(mesh.get(), i)[1], c.uv[i][1]) << c.reverse << i;
            EXPECT_VEC3_NEAR(norm(mesh.get(), i), 0, 0, c.nz, 0, i);
        }
    }
}

// The quad is split along the diagonal between corners 1 and 3, and no vertices are shared, so
// four corners become six vertices with six indices.
TEST(primitives, quad_is_two_triangles)
{
    auto mesh = sized_mesh(6);
    vec3 quad[4] = { { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 }, { 0, 1, 0 } };
    struct prim_emit_opts opts = { .mesh = mesh.get() };
    _prim_emit_quad(quad, &opts);

    expect_counts(mesh.get(), 6, 6, 6, 6, "quad");
    expect_own_indices(mesh.get(), "quad");
    // Corners that run counter-clockwise seen from +z come out as triangles facing -z. For 0, 3, 1
    // the edges are (0,1,0) and (1,0,0), whose cross product is (0,0,-1), and 3, 2, 1 gives the
    // same.
    const int order[6] = { 0, 3, 1, 3, 2, 1 };
    // The default coordinates belong to the corner and not to the place in the triangle: corner 3
    // has (0,1) and corner 1 has (1,0) in both triangles, so a texture runs on across the
    // diagonal.
    const float uv[6][2] = { { 0, 0 }, { 0, 1 }, { 1, 0 }, { 0, 1 }, { 1, 1 }, { 1, 0 } };
    for (int i = 0; i < 6; i++) {
        float *q = quad[order[i]];
        EXPECT_VEC3_NEAR(vx(mesh.get(), i), q[0], q[1], q[2], 0, i);
        EXPECT_EQ(tx(mesh.get(), i)[0], uv[i][0]) << i;
        EXPECT_EQ(tx(mesh.get(), i)[1], uv[i][1]) << i;
        EXPECT_VEC3_NEAR(norm(mesh.get(), i), 0, 0, -1, 0, i);
    }

    // the caller's coordinates: each triangle takes the first three
    mesh = sized_mesh(6);
    // The fourth pair is a marker that must not turn up in the mesh: the expected values below use
    // i % 3, so it is never among them.
    vec2 mine[4] = { { 0.25f, 0.5f }, { 0.75f, 0.5f }, { 0.5f, 1 }, { 9, 9 } };
    // The assignment above has released the first mesh, so the options must be pointed at the new
    // one before they are used again.
    opts = { .mesh = mesh.get(), .uv = mine };
    _prim_emit_quad(quad, &opts);
    // The emitter must hand the options back with the caller's pointer in place, or a second call
    // with them would use other coordinates.
    EXPECT_EQ(opts.uv, mine);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(tx(mesh.get(), i)[0], mine[i % 3][0]) << i;
        EXPECT_EQ(tx(mesh.get(), i)[1], mine[i % 3][1]) << i;
    }
}

TEST(primitives, vertex_by_vertex)
{
    auto mesh = sized_mesh(6);
    // For a single vertex uv points to one pair, not to an array of three as it does for a
    // triangle.
    vec2 uv = { 0.5f, 0.25f };
    struct prim_emit_opts with_uv = { .mesh = mesh.get(), .uv = &uv };
    struct prim_emit_opts plain = { .mesh = mesh.get() };
    // In this order the edges are (1,0,0) and (0,0,-1), and their cross product is (0,1,0), the
    // normal expected once the third vertex is in.
    vec3 p[] = { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 0, -1 } };

    // the normal count moves only when a triangle is complete
    _prim_emit_vertex(p[0], &with_uv);
    // Without a pair from the caller a single vertex gets (0,0), since it has no corner number to
    // choose a default by.
    _prim_emit_vertex(p[1], &plain);
    expect_counts(mesh.get(), 2, 2, 0, 2, "two vertices");
    EXPECT_EQ(tx(mesh.get(), 0)[0], 0.5f);
    EXPECT_EQ(tx(mesh.get(), 0)[1], 0.25f);
    EXPECT_EQ(tx(mesh.get(), 1)[0], 0.0f);
    EXPECT_EQ(tx(mesh.get(), 1)[1], 0.0f);

    // The third vertex closes the triangle, and now all three normals are written at once: the
    // count goes from 0 to 3.
    _prim_emit_vertex(p[2], &plain);
    expect_counts(mesh.get(), 3, 3, 3, 3, "three vertices");
    EXPECT_VEC3_NEAR(norm(mesh.get(), 0), 0, 1, 0, 0, "");

    // a second triangle carries its own face normal
    vec3 wall[3] = { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 } };
    // Whole triangles can follow single vertices on the same mesh, provided the vertices before
    // them make up complete triangles.
    _prim_emit_triangle(wall, &plain);
    expect_counts(mesh.get(), 6, 6, 6, 6, "two triangles");
    // Vertices 2 and 3 lie on either side of the border between the triangles. Each keeps the
    // normal of its own face, with no averaging, although both triangles have an edge in common.
    EXPECT_VEC3_NEAR(norm(mesh.get(), 2), 0, 1, 0, 0, "");
    EXPECT_VEC3_NEAR(norm(mesh.get(), 3), 0, 0, 1, 0, "");
    EXPECT_VEC3_NEAR(norm(mesh.get(), 5), 0, 0, 1, 0, "");
}

TEST(primitives, missing_storage)
{
    vec3 tri[3] = { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 } };
    vec3 quad[4] = { { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 }, { 0, 1, 0 } };

    // One triangle and one quad make 3 + 6 = 9 vertices. Normals and coordinates are optional and
    // are simply left out, but without positions or indices the emitters add nothing to any of the
    // arrays.
    struct {
        const char  *what;
        int         without;
        size_t      vx, tx, norm, idx;
    } cases[] = {
        { "no normals", NO_NORM, 9, 9, 0, 9 },
        { "no coordinates", NO_TX, 9, 0, 9, 9 },
        { "no indices", NO_IDX, 0, 0, 0, 0 },
        { "no positions", NO_VX, 0, 0, 0, 0 },
    };
    for (auto &c : cases) {
        auto mesh = sized_mesh(9, c.without);
        struct prim_emit_opts opts = { .mesh = mesh.get() };
        _prim_emit_triangle(tri, &opts);
        _prim_emit_quad(quad, &opts);
        expect_counts(mesh.get(), c.vx, c.tx, c.norm, c.idx, c.what);
    }

    // 32-bit index storage is no place for 16-bit indices
    auto wide = sized_mesh(3, NO_IDX);
    // The mesh is built without index storage so that it can be added here with four-byte
    // elements. The room would do for three indices, and only the element size makes the emitter
    // refuse.
    ASSERT_FALSE(cerr_failed(mesh_attr_alloc(wide.get(), MESH_IDX, 4, 3)));
    struct prim_emit_opts opts = { .mesh = wide.get() };
    _prim_emit_triangle(tri, &opts);
    expect_counts(wide.get(), 0, 0, 0, 0, "32-bit indices");
}

// The three points lie on one line, so the edges (1,1,1) and (2,2,2) have a zero cross product.
// Dividing by its length would give NaN, which EXPECT_NEAR rejects, so the normal has to stay
// zero.
TEST(primitives, degenerate_triangle_gets_a_zero_normal)
{
    auto mesh = sized_mesh(3);
    vec3 tri[3] = { { 1, 1, 1 }, { 2, 2, 2 }, { 3, 3, 3 } };
    struct prim_emit_opts opts = { .mesh = mesh.get() };
    _prim_emit_triangle(tri, &opts);
    for (int i = 0; i < 3; i++)
        EXPECT_VEC3_NEAR(norm(mesh.get(), i), 0, 0, 0, 0, i);
}

// When a triangle is complete, the normal count should be the position count less three. The test
// breaks this rule by hand and checks what is logged and what is still written.
TEST(primitives, normal_count_out_of_step)
{
    vec3 tri[3] = { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 } };

    struct {
        const char  *what;
        // The second triangle brings the positions to 6, so 3 normals would be in step. With 0 the
        // normals go to vertices 0 to 2 and the count ends at 3. With 6 it stays at 6.
        size_t      norm_before;
        size_t      norm_after;
        const char  *message;
    } cases[] = {
        // behind: the triangle at the normal count gets its normals
        { "behind", 0, 3, "error: norm_idx != vx_idx - 3: 0, 6\n" },
        // ahead: nothing past the positions is written
        { "ahead", 6, 6, "error: norm_idx != vx_idx - 3: 6, 6\n" },
    };
    for (auto &c : cases) {
        auto mesh = sized_mesh(9);
        struct prim_emit_opts opts = { .mesh = mesh.get() };
        _prim_emit_triangle(tri, &opts);
        mesh->attr[MESH_NORM].nr = c.norm_before;

        // Capturing starts after the first triangle, so the text comes from the second one, whose
        // third vertex finds the mismatch.
        testing::internal::CaptureStderr();
        _prim_emit_triangle(tri, &opts);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
        EXPECT_NE(err.find("@_prim_emit_vertex]"), std::string::npos) << err;
        EXPECT_EQ(mesh_nr_norm(mesh.get()), c.norm_after) << c.what;
        // The positions go on to 6 in both cases: the mismatch affects the normals and does not
        // stop the vertices.
        EXPECT_EQ(mesh_nr_vx(mesh.get()), 6u) << c.what;
    }

    // With abort_on_error set, the same mismatch ends the process instead of only being logged.
    // The block runs in a child process, so the flag does not stay set for the tests that follow.
    EXPECT_DEATH({
        auto mesh = sized_mesh(6);
        struct prim_emit_opts opts = { .mesh = mesh.get() };
        _prim_emit_triangle(tri, &opts);
        mesh->attr[MESH_NORM].nr = 0;
        abort_on_error = 1;
        _prim_emit_triangle(tri, &opts);
    }, "norm_idx != vx_idx - 3");
}

TEST(primitives, no_vertex_past_16_bit_indices)
{
    // Room for 65537 vertices, one more than 16-bit indices can name, so that it is the index
    // range and not the storage that stops the emitter.
    auto mesh = sized_mesh(0x10001);
    // Setting the counts directly saves emitting 65534 vertices. The contents below them don't
    // matter to this test.
    mesh->attr[MESH_VX].nr = mesh->attr[MESH_TX].nr = mesh->attr[MESH_IDX].nr = 0xfffe;
    // 65534 % 3 is 2, so this gives 65532, the normal count with two vertices of a triangle
    // pending. The next vertex brings the positions to 65535, and 65535 - 3 matches, so no
    // mismatch is reported.
    mesh->attr[MESH_NORM].nr = 0xfffe - 0xfffe % 3;
    struct prim_emit_opts opts = { .mesh = mesh.get() };
    vec3 p = { 1, 2, 3 };

    _prim_emit_vertex(p, &opts);
    _prim_emit_vertex(p, &opts);
    EXPECT_EQ(mesh_nr_vx(mesh.get()), 0x10000u);
    EXPECT_EQ(mesh_nr_idx(mesh.get()), 0x10000u);
    // The last vertex that fits has number 65535, the largest value an index can hold.
    EXPECT_EQ(mesh_idx(mesh.get())[0xffff], 0xffff);

    // One more vertex would wrap round to index 0, so it is dropped whole, and neither positions
    // nor indices move.
    _prim_emit_vertex(p, &opts);
    EXPECT_EQ(mesh_nr_vx(mesh.get()), 0x10000u);
    EXPECT_EQ(mesh_nr_idx(mesh.get()), 0x10000u);
}

// -- cylinder -----------------------------------------------------------------------

TEST(primitives, cylinder)
{
    auto mesh = empty_mesh();
    vec3 org = { 0, 0, 0 };
    struct prim_emit_opts opts = { .mesh = mesh.get() };
    // The arguments are base centre, height 2, radius 1 and 4 segments. Each segment takes 12
    // vertices: 3 for the bottom, 6 for the two side triangles and 3 for the top, so 4 * 12 = 48.
    _prim_emit_cylinder(org, 2, 1, 4, &opts);

    expect_counts(mesh.get(), 48, 48, 48, 48, "cylinder");
    expect_own_indices(mesh.get(), "cylinder");

    // first bottom triangle, facing down
    EXPECT_VEC3_NEAR(vx(mesh.get(), 0), 0, 0, 0, 0, "");
    // The rim starts on the +x axis and turns towards +z. With 4 segments the next point is a
    // quarter turn on, and its cosine is only nearly zero, hence the tolerance on the next vertex.
    EXPECT_VEC3_NEAR(vx(mesh.get(), 1), 1, 0, 0, 0, "");
    EXPECT_VEC3_NEAR(vx(mesh.get(), 2), 0, 0, 1, 1e-6, "");
    EXPECT_VEC3_NEAR(norm(mesh.get(), 0), 0, -1, 0, 1e-6, "");
    EXPECT_EQ(tx(mesh.get(), 2)[0], 1.0f);

    for (int seg = 0; seg < 4; seg++) {
        size_t base = seg * 12;
        // Both side triangles of a segment lie in one flat face, so their normal points along the
        // middle of the segment's angle: 45 degrees for segment 0, 135 for segment 1.
        double bisector = M_PI / 2 * (seg + 0.5);
        for (size_t v = 0; v < 3; v++)
            EXPECT_VEC3_NEAR(norm(mesh.get(), base + v), 0, -1, 0, 1e-6, seg);
        for (size_t v = 3; v < 9; v++) {
            EXPECT_VEC3_NEAR(norm(mesh.get(), base + v), cos(bisector), 0, sin(bisector), 1e-5,
                             seg);
        }
        for (size_t v = 9; v < 12; v++) {
            EXPECT_VEC3_NEAR(norm(mesh.get(), base + v), 0, 1, 0, 1e-6, seg);
            // The top cap must lie at the full height over the base, which is at y = 0 here.
            EXPECT_NEAR(vx(mesh.get(), base + v)[1], 2, 0) << seg;
        }
    }
    // A plain number beside the computed ones: the cosine and sine of 45 degrees are both about
    // 0.7071.
    EXPECT_VEC3_NEAR(norm(mesh.get(), 3), 0.7071, 0, 0.7071, 1e-4, "first side");
}

TEST(primitives, cylinder_reversed_faces_inward)
{
    auto mesh = empty_mesh();
    // The base is away from the origin, so an axis wrongly taken through the origin would show up
    // in the side check below.
    vec3 org = { 5, 1, 5 };
    struct prim_emit_opts opts = { .mesh = mesh.get(), .reverse = true };
    _prim_emit_cylinder(org, 1, 2, 6, &opts);
    ASSERT_EQ(mesh_nr_norm(mesh.get()), 72u);

    for (size_t v = 0; v < 72; v++) {
        float *n = norm(mesh.get(), v), *p = vx(mesh.get(), v);
        // The place within a segment's 12 vertices tells the part: 0 to 2 the bottom, 9 to 11 the
        // top and the rest the side. Reversed, the bottom faces up and the top faces down.
        switch (v % 12) {
        case 0: case 1: case 2:
            EXPECT_NEAR(n[1], 1, 1e-6) << v;
            break;
        case 9: case 10: case 11:
            EXPECT_NEAR(n[1], -1, 1e-6) << v;
            break;
        default:
            // The product of the normal and the offset from the axis is negative when the normal
            // points inwards. Only the sign is checked, as a flat side's normal is not radial at
            // its vertices: with 6 segments they are 30 degrees off, which gives about -1.73 for
            // radius 2.
            EXPECT_LT(n[0] * (p[0] - org[0]) + n[2] * (p[2] - org[2]), 0) << v;
        }
    }
}

TEST(primitives, cylinder_without_segments_emits_nothing)
{
    // Zero and a negative number are treated alike: the mesh stays empty, and no smallest cylinder
    // is put in its place as happens for a sphere with too few sectors.
    for (int segments : { 0, -3 }) {
        auto mesh = empty_mesh();
        vec3 org = { 0, 0, 0 };
        struct prim_emit_opts opts = { .mesh = mesh.get() };
        _prim_emit_cylinder(org, 1, 1, segments, &opts);
        expect_counts(mesh.get(), 0, 0, 0, 0, "no segments");
    }

    // no mesh at all: nothing to do
    struct prim_emit_opts none = {};
    vec3 org = { 0, 0, 0 };
    // There is nothing to inspect afterwards. The test passes if both calls return without
    // touching the null mesh.
    _prim_emit_cylinder(org, 1, 1, 4, &none);
    _prim_emit_sphere(org, 1, 4, &none);
}

// -- sphere ---------------------------------------------------------------------------

TEST(primitives, sphere_sizes)
{
    // Fewer than 3 sectors are raised to 3. The sizes fit 6 * sectors * (stacks - 1), with half as
    // many stacks as sectors but at least 2: 8 sectors give 6 * 8 * 3 = 144, and 16 give 6 * 16 *
    // 7 = 672. The rows at the poles need one triangle per sector instead of two.
    struct {
        int     sectors;
        size_t  vertices;
    } cases[] = {
        { 1, 18 }, { 0, 18 }, { -4, 18 }, { 3, 18 }, { 4, 24 }, { 8, 144 }, { 16, 672 },
    };
    for (auto &c : cases) {
        auto mesh = empty_mesh();
        vec3 org = { 0, 0, 0 };
        struct prim_emit_opts opts = { .mesh = mesh.get() };
        _prim_emit_sphere(org, 1, c.sectors, &opts);
        std::string what = std::to_string(c.sectors) + " sectors";
        expect_counts(mesh.get(), c.vertices, c.vertices, c.vertices, c.vertices, what.c_str());
        expect_own_indices(mesh.get(), what.c_str());
    }
}

TEST(primitives, sphere_normals_and_coordinates)
{
    // Unlike the cylinder, a reversed sphere changes only its winding. Its normals still point
    // outwards, so both passes expect the same normals and differ only in the face check at the
    // end.
    for (bool reverse : { false, true }) {
        auto mesh = empty_mesh();
        // Three different components, so that a missing offset or two axes mixed up cannot go
        // unnoticed.
        vec3 org = { 1, -2, 3 };
        const float radius = 2;
        struct prim_emit_opts opts = { .mesh = mesh.get(), .reverse = reverse };
        _prim_emit_sphere(org, radius, 8, &opts);
        ASSERT_EQ(mesh_nr_vx(mesh.get()), 144u);

        // The checks at the poles sit behind conditions. These flags prove that such vertices were
        // found, so the checks cannot pass by never running.
        bool north = false, south = false, seam = false;
        for (size_t v = 0; v < 144; v++) {
            float *p = vx(mesh.get(), v), *n = norm(mesh.get(), v), *uv = tx(mesh.get(), v);
            vec3 d = { p[0] - org[0], p[1] - org[1], p[2] - org[2] };
            EXPECT_NEAR(vec3_len(d), radius, 1e-5) << v;
            // radial and outward, whatever the winding
            EXPECT_VEC3_NEAR(n, d[0] / radius, d[1] / radius, d[2] / radius, 1e-5, v);

            // At the top pole the position, the normal and v = 0 must be exact, while the bottom
            // pole below allows for rounding.
            if (p[1] == org[1] + radius) {
                north = true;
                EXPECT_VEC3_NEAR(n, 0, 1, 0, 0, v);
                EXPECT_EQ(uv[1], 0.0f) << v;
            }
            if (fabsf(p[1] - (org[1] - radius)) < 1e-6) {
                south = true;
                EXPECT_VEC3_NEAR(n, 0, -1, 0, 1e-6, v);
                EXPECT_NEAR(uv[1], 1.0f, 1e-6) << v;
            }
            // At least one vertex must have u at exactly 1. If the last sector took u = 0 from the
            // first column instead, the texture would run backwards across it.
            if (uv[0] == 1.0f)
                seam = true;
        }
        EXPECT_TRUE(north && south && seam) << reverse;

        // faces run counter-clockwise from outside, or the other way round reversed
        for (size_t t = 0; t < 144; t += 3) {
            vec3 a, b, face, d;
            vec3_sub(a, vx(mesh.get(), t + 1), vx(mesh.get(), t));
            vec3_sub(b, vx(mesh.get(), t + 2), vx(mesh.get(), t));
            vec3_mul_cross(face, a, b);
            vec3_sub(d, vx(mesh.get(), t), org);
            // The cross product of two edges is the face's own normal, not the stored one. Its
            // product with the offset from the centre is positive when the face is wound to look
            // outwards. Only the sign counts, so nothing is normalised.
            float outward = vec3_mul_inner(face, d);
            EXPECT_TRUE(reverse ? outward < 0 : outward > 0) << t;
        }
    }
}

// -- both shapes -----------------------------------------------------------------------

TEST(primitives, shapes_append_behind_what_is_there)
{
    auto mesh = empty_mesh();
    vec3 org = { 0, 0, 0 };
    struct prim_emit_opts opts = { .mesh = mesh.get() };
    _prim_emit_cylinder(org, 2, 1, 4, &opts);
    // The values are copied out because the sphere makes the mesh grow, which may move its storage
    // and leave earlier pointers stale.
    std::vector<float> first(mesh_vx(mesh.get()), mesh_vx(mesh.get()) + 48 * 3);
    std::vector<float> first_norm(mesh_norm(mesh.get()), mesh_norm(mesh.get()) + 48 * 3);

    vec3 far = { 10, 0, 0 };
    _prim_emit_sphere(far, 1, 4, &opts);
    // The cylinder's 48 vertices and the sphere's 6 * 4 = 24 make 72. The index check runs over
    // both shapes, so the sphere's indices must go on from 48 and not start again at 0.
    expect_counts(mesh.get(), 72, 72, 72, 72, "cylinder and sphere");
    expect_own_indices(mesh.get(), "cylinder and sphere");
    EXPECT_EQ(std::vector<float>(mesh_vx(mesh.get()), mesh_vx(mesh.get()) + 48 * 3), first);
    EXPECT_EQ(std::vector<float>(mesh_norm(mesh.get()), mesh_norm(mesh.get()) + 48 * 3), first_norm);
    // Vertex 48 is the first of the sphere, and its x is that of the new centre.
    EXPECT_NEAR(vx(mesh.get(), 48)[0], 10, 1e-6);

    // Three segments add 36 vertices to the 72, so the mesh can grow more than once.
    _prim_emit_cylinder(far, 1, 1, 3, &opts);
    expect_counts(mesh.get(), 108, 108, 108, 108, "and a second cylinder");
}

TEST(primitives, shapes_take_the_callers_coordinates)
{
    vec2 uv[3] = { { 0.1f, 0.2f }, { 0.3f, 0.4f }, { 0.5f, 0.6f } };
    vec3 org = { 0, 0, 0 };

    // Shape 0 is the cylinder and shape 1 the sphere.
    for (int shape = 0; shape < 2; shape++) {
        auto mesh = empty_mesh();
        struct prim_emit_opts opts = { .mesh = mesh.get(), .uv = uv };
        if (shape)
            _prim_emit_sphere(org, 1, 6, &opts);
        else
            _prim_emit_cylinder(org, 1, 1, 5, &opts);

        // Without this check an empty mesh would pass, as the loop below would have nothing to
        // compare.
        ASSERT_GT(mesh_nr(mesh.get(), MESH_TX), 0u);
        for (size_t v = 0; v < mesh_nr(mesh.get(), MESH_TX); v++) {
            // The three pairs start again with every triangle, so vertex 4 takes uv[1]. The
            // generators' own coordinates are not mixed in.
            EXPECT_EQ(tx(mesh.get(), v)[0], uv[v % 3][0]) << shape << " " << v;
            EXPECT_EQ(tx(mesh.get(), v)[1], uv[v % 3][1]) << shape << " " << v;
        }
    }
}

TEST(primitives, shapes_that_cannot_be_sized_emit_nothing)
{
    vec3 org = { 0, 0, 0 };

    // a failed resize: nothing is emitted
    auto mesh = empty_mesh();
    struct prim_emit_opts opts = { .mesh = mesh.get() };
    _prim_emit_cylinder(org, 1, 1, 3, &opts);
    // From here the resize inside the sphere call fails. The -1 after it must come before the next
    // mesh is made, or its allocations could fail as well.
    mem_fail_inject(0);
    _prim_emit_sphere(org, 1, 4, &opts);
    mem_fail_inject(-1);
    // The 36 vertices of the cylinder, 3 * 12, are still there: a failed resize leaves the mesh as
    // it was.
    expect_counts(mesh.get(), 36, 36, 36, 36, "failed resize");

    // positions without coordinate storage cannot be grown to match
    auto bare = sized_mesh(3, NO_TX);
    // This mesh has room for 3 vertices and the cylinder needs 36, so it would have to grow.
    opts.mesh = bare.get();
    _prim_emit_cylinder(org, 1, 1, 3, &opts);
    expect_counts(bare.get(), 0, 0, 0, 0, "no coordinate storage");

    // past 65536 vertices nothing is reserved or emitted
    struct {
        // A nonzero segments picks the cylinder, otherwise the sphere is made. 5461 * 12 = 65532
        // fits and 5462 * 12 = 65544 does not. 149 sectors need 6 * 149 * 73 = 65262, while 150
        // need 6 * 150 * 74 = 66600.
        int     segments, sectors;
        size_t  vertices;
    } cases[] = {
        { 5461, 0, 65532 }, { 5462, 0, 0 }, { 0, 149, 65262 }, { 0, 150, 0 },
    };
    for (auto &c : cases) {
        auto big = empty_mesh();
        opts.mesh = big.get();
        testing::internal::CaptureStderr();
        if (c.segments)
            _prim_emit_cylinder(org, 1, 1, c.segments, &opts);
        else
            _prim_emit_sphere(org, 1, c.sectors, &opts);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(mesh_nr_vx(big.get()), c.vertices) << c.segments << " " << c.sectors;
        // An error must be logged exactly when nothing was emitted, so this also catches a message
        // for a shape that fits.
        EXPECT_EQ(err.find("error: ") != std::string::npos, c.vertices == 0) << err;
        if (!c.vertices) {
            // No storage either: a shape that is too big is turned down before anything is
            // allocated.
            EXPECT_EQ(mesh_vx(big.get()), nullptr);
        }
    }
}

// -- models -------------------------------------------------------------------
//
// Models need a program and a GL context (tools/with-display.sh). What a
// model keeps of its mesh is read back: the positions and indices it copies
// for collisions and the interleaved vertex buffer on the GPU.

class prim_model_fixture : public gl_fixture {
protected:
    struct shader_prog  *prog = NULL;   // "model": positions, coordinates and normals

    void SetUp() override
    {
        gl_open(32, 32, "primitives test");
        // A fatal failure inside gl_open() returns only from that function, so without this check
        // the set-up would go on without a context.
        if (HasFatalFailure())
            return;
        mesh_init();
        prog = load("model");
        ASSERT_NE(prog, nullptr);
    }

    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, and without a window there is nothing to check
        // or close.
        if (!win)
            return;
        // The model_ptr variables of a test are gone by now, so a model still counted here has
        // leaked a reference.
        EXPECT_EQ(ref_class_model3d.nr_active, 0u);
        // The list holds the only reference once every model is gone.
        if (prog) {
            EXPECT_EQ(prog->ref.count, 1) << "a model kept its program";
        }
        gl_close();
    }

    // One attribute of every vertex, read from the model's vertex buffer.
    std::vector<std::vector<float>> vertex_attr(struct model3d *m, size_t offset, size_t comps)
    {
        // The attributes are interleaved in one buffer, so the position's buffer holds the others
        // too. The value for vertex v starts at v * stride + offset bytes.
        struct buffer *buf = gl_buffer(&m->buffers[ATTR_POSITION]);
        std::vector<unsigned char> bytes((size_t)prog->stride * m->nr_vertices);
        // This call takes the buffer by name, so the read does not disturb any binding.
        glGetNamedBufferSubData(buf->gl_buf, 0, (GLsizeiptr)bytes.size(), bytes.data());

        std::vector<std::vector<float>> out;
        for (unsigned int v = 0; v < m->nr_vertices; v++) {
            const float *f = (const float *)&bytes[(size_t)v * prog->stride + offset];
            out.emplace_back(f, f + comps);
        }
        return out;
    }

    // These come from the copy in main memory and not from the GPU, and are packed as three floats
    // per vertex.
    std::vector<std::vector<float>> positions(struct model3d *m)
    {
        std::vector<std::vector<float>> out;
        for (unsigned int v = 0; v < m->nr_vertices; v++)
            out.emplace_back(m->collision_vx + 3 * v, m->collision_vx + 3 * v + 3);
        return out;
    }

    std::vector<unsigned short> indices(struct model3d *m)
    {
        // Despite its name, nr_faces[0] counts indices, three for each triangle: the cube has 12
        // triangles and 36 here.
        return std::vector<unsigned short>(m->collision_idx, m->collision_idx + m->nr_faces[0]);
    }
};

struct model_put {
    // Drops the creation reference, the one each model3d_new_ function leaves with its caller.
    void operator()(struct model3d *m) const { ref_put(m); }
};
using model_ptr = std::unique_ptr<struct model3d, model_put>;

// The z of (t1 - t0) x (t2 - t0): positive where the triangle runs
// counter-clockwise seen from +z.
static float winding_z(const std::vector<std::vector<float>> &vx, const unsigned short *tri)
{
    // The three entries of tri are indices into vx. For (-1,-1), (1,-1), (-1,1) the result is 2 *
    // 2 - 0 * 0 = 4, twice the area of the triangle, and it is zero when the points lie on a line.
    const std::vector<float> &a = vx[tri[0]], &b = vx[tri[1]], &c = vx[tri[2]];
    return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

TEST_F(prim_model_fixture, flat_models)
{
    using vecs = std::vector<std::vector<float>>;
    // The first corner is the one at y + height, followed by the one at y and then the two at x +
    // width. So (0,0) goes to the y + height edge.
    const vecs quad_tx = { { 0, 0 }, { 0, 1 }, { 1, 1 }, { 1, 0 } };
    const vecs frame_tx = { { 0, 0 }, { 0, 1 }, { 1, 1 }, { 1, 0 },
                            { 0.5f, 0.5f }, { 0.5f, 0.5f }, { 0.5f, 0.5f }, { 0.5f, 0.5f } };
    // Corners 0 to 3 are the outer ones and 4 to 7 the inner ones. Each side of the frame is two
    // triangles between them, such as 4, 0, 5 and 0, 1, 5, and the last side wraps from corner 3
    // back to 0.
    const std::vector<unsigned short> frame_idx = {
        4, 0, 5, 0, 1, 5, 5, 1, 2, 5, 2, 6, 6, 2, 3, 6, 3, 7, 7, 3, 0, 7, 0, 4,
    };

    // A quad given x, y, z, width and height has its corners at y + height and y, so a negative
    // height turns its winding round: the unit quad has -1, the other two plain quads 1. The
    // reversed quad swaps the index order instead. The frame's inner corners are moved in by its
    // last argument, 0.02, to 0.02 and 0.98.
    struct {
        const char                      *what;
        std::function<struct model3d *(struct shader_prog *)> make;
        const char                      *name;
        vecs                            vx, tx;
        std::vector<unsigned short>     idx;
        float                           winding;    // sign seen from +z
    } cases[] = {
        { "full-screen quad", [](auto *p) { return model3d_new_quad(p, -1, 1, 0, 2, -2); }, "quad",
          { { -1, -1, 0 }, { -1, 1, 0 }, { 1, 1, 0 }, { 1, -1, 0 } }, quad_tx,
          { 0, 3, 1, 3, 2, 1 }, 1 },
        { "unit quad", [](auto *p) { return model3d_new_quad(p, 0, 0, 0, 1, 1); }, "quad",
          { { 0, 1, 0 }, { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 } }, quad_tx,
          { 0, 3, 1, 3, 2, 1 }, -1 },
        { "glyph quad", [](auto *p) { return model3d_new_quad(p, 0, 1, 0, 1, -1); }, "quad",
          { { 0, 0, 0 }, { 0, 1, 0 }, { 1, 1, 0 }, { 1, 0, 0 } }, quad_tx,
          { 0, 3, 1, 3, 2, 1 }, 1 },
        { "reversed unit quad", [](auto *p) { return model3d_new_quadrev(p, 0, 0, 0, 1, 1); },
          "quad", { { 0, 1, 0 }, { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 } }, quad_tx,
          { 0, 1, 3, 3, 1, 2 }, 1 },
        { "reversed rectangle", [](auto *p) { return model3d_new_quadrev(p, 2, 3, 0.5f, 4, 2); },
          "quad", { { 2, 5, 0.5f }, { 2, 3, 0.5f }, { 6, 3, 0.5f }, { 6, 5, 0.5f } }, quad_tx,
          { 0, 1, 3, 3, 1, 2 }, 1 },
        { "inventory frame", [](auto *p) { return model3d_new_frame(p, 0, 0, 0.01f, 1, 1, 0.02f); },
          "frame",
          { { 0, 1, 0.01f }, { 0, 0, 0.01f }, { 1, 0, 0.01f }, { 1, 1, 0.01f },
            { 0.02f, 0.98f, 0.01f }, { 0.02f, 0.02f, 0.01f }, { 0.98f, 0.02f, 0.01f },
            { 0.98f, 0.98f, 0.01f } },
          frame_tx, frame_idx, 1 },
    };

    for (auto &c : cases) {
        model_ptr m(c.make(prog));
        ASSERT_NE(m, nullptr) << c.what;
        EXPECT_STREQ(m->name, c.name) << c.what;
        EXPECT_EQ(m->prog, prog) << c.what;
        // These two are fatal because the loops below index the arrays with the expected sizes.
        ASSERT_EQ(m->nr_vertices, c.vx.size()) << c.what;
        ASSERT_EQ(m->nr_faces[0], c.idx.size()) << c.what;

        // The coordinates start at byte 12, after the three floats of the position.
        vecs vx = positions(m.get()), tx = vertex_attr(m.get(), 12, 2);
        for (size_t v = 0; v < c.vx.size(); v++) {
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(vx[v][k], c.vx[v][k], 1e-6f) << c.what << " vertex " << v;
            EXPECT_EQ(tx[v], c.tx[v]) << c.what << " vertex " << v;
        }
        EXPECT_EQ(indices(m.get()), c.idx) << c.what;

        for (size_t t = 0; t < c.idx.size(); t += 3)
            EXPECT_GT(winding_z(vx, &c.idx[t]) * c.winding, 0.0f) << c.what << " triangle " << t / 3;

        // Screen-space shapes take no box from their mesh.
        EXPECT_TRUE(m->skip_aabb) << c.what;
        // With the box skipped, both of its corners stay at zero.
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(m->aabb[0][k], 0.0f) << c.what;
            EXPECT_EQ(m->aabb[1][k], 0.0f) << c.what;
        }
    }
}

TEST_F(prim_model_fixture, cube_faces_outwards)
{
    // The second argument true leaves out the bounding box. The cube has 6 faces of 4 vertices, 24
    // in all: corners are not shared between faces, because each face needs its own normals and
    // coordinates.
    model_ptr m(model3d_new_cube(prog, true));
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, "cube");
    ASSERT_EQ(m->nr_vertices, 24u);
    ASSERT_EQ(m->nr_faces[0], 36u);

    auto vx = positions(m.get());
    auto tx = vertex_attr(m.get(), 12, 2);
    // The normals follow three position floats and two coordinate floats, so they start at byte 12
    // + 8 = 20.
    auto norm = vertex_attr(m.get(), 20, 3);
    auto idx = indices(m.get());

    for (unsigned int v = 0; v < 24; v++) {
        for (int k = 0; k < 3; k++)
            EXPECT_TRUE(vx[v][k] == 0.0f || vx[v][k] == 1.0f) << "vertex " << v;
        for (int k = 0; k < 2; k++)
            EXPECT_TRUE(tx[v][k] == 0.0f || tx[v][k] == 1.0f) << "vertex " << v;
    }

    // Each face: four vertices of its own, on the face its unit normal
    // points out of, and two triangles wound counter-clockwise seen from
    // outside, so that their face normal is the vertices' normal.
    int faces_seen[3][2] = {};
    for (unsigned int f = 0; f < 6; f++) {
        // The first vertex of a face gives the normal that its other vertices and both its
        // triangles are held to.
        const std::vector<float> &n = norm[4 * f];
        int axis = -1;
        for (int k = 0; k < 3; k++)
            if (n[k] != 0.0f)
                axis = k;
        ASSERT_GE(axis, 0) << "face " << f;
        EXPECT_EQ(fabsf(n[axis]), 1.0f) << "face " << f;
        // A positive normal belongs to the face at coordinate 1 and a negative one to the face at
        // 0, so for +x all four vertices must have x = 1.
        int side = n[axis] > 0;
        faces_seen[axis][side]++;

        for (unsigned int v = 4 * f; v < 4 * f + 4; v++) {
            EXPECT_EQ(norm[v], n) << "vertex " << v;
            EXPECT_EQ(vx[v][axis], (float)side) << "vertex " << v;
        }

        for (unsigned int t = 6 * f; t < 6 * f + 6; t += 3) {
            vec3 e1, e2, cross;
            for (int k = 0; k < 3; k++) {
                // Vertices are numbered by face, so an index divided by 4 gives its face: face 2
                // may use only 8 to 11.
                EXPECT_EQ(idx[t + k] / 4u, f) << "triangle " << t / 3;
                e1[k] = vx[idx[t + 1]][k] - vx[idx[t]][k];
                e2[k] = vx[idx[t + 2]][k] - vx[idx[t]][k];
            }
            // Each triangle is half of a unit square, so the cross product has length 1 and can be
            // compared with the unit normal exactly, without normalising.
            vec3_mul_cross(cross, e1, e2);
            for (int k = 0; k < 3; k++)
                EXPECT_EQ(cross[k], n[k]) << "triangle " << t / 3;
        }
    }
    // Each of the six sides must turn up exactly once. Without this, two faces in the same place
    // and a missing one would pass.
    for (auto &axis : faces_seen)
        EXPECT_TRUE(axis[0] == 1 && axis[1] == 1);
}

TEST_F(prim_model_fixture, cylinder_model)
{
    vec3 org = { 1, -1, 2 };
    // The result carries an error and a value, and the value may be used only after the error has
    // been checked. The arguments are base centre, height 2, radius 0.5 and 16 segments.
    cres(struct model3d *) res = model3d_new_cylinder(prog, org, 2, 0.5f, 16);
    ASSERT_FALSE(cerr_failed(res.err));
    model_ptr m(res.val);
    EXPECT_STREQ(m->name, "cylinder");
    EXPECT_EQ(m->prog, prog);
    EXPECT_FALSE(m->skip_aabb);
    // Centres, rims and caps: the optimiser shares what is the same.
    EXPECT_EQ(m->nr_faces[0], 16u * 12);
    EXPECT_LT(m->nr_vertices, 16u * 12);

    // The box is the generated shape's: radius around the base, height up.
    const float want[2][3] = { { 0.5f, -1, 1.5f }, { 1.5f, 1, 2.5f } };
    for (int c = 0; c < 2; c++)
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(m->aabb[c][k], want[c][k], 1e-5f) << c << "," << k;

    // Every index names a vertex.
    for (unsigned short i : indices(m.get()))
        EXPECT_LT(i, m->nr_vertices);

    // Zero, a negative number and one over the limit are refused with an error and a null value,
    // unlike _prim_emit_cylinder(), which returns nothing to its caller.
    for (int segments : { 0, -3, PRIM_CYLINDER_SEGMENTS_MAX + 1 }) {
        cres(struct model3d *) bad = model3d_new_cylinder(prog, org, 2, 0.5f, segments);
        EXPECT_EQ(bad.err.err, CERR_INVALID_ARGUMENTS) << segments;
        EXPECT_EQ(bad.val, nullptr) << segments;
    }

    // The most segments 16-bit indices reach still make a model.
    cres(struct model3d *) big = model3d_new_cylinder(prog, org, 2, 0.5f,
                                                      PRIM_CYLINDER_SEGMENTS_MAX);
    ASSERT_FALSE(cerr_failed(big.err));
    // This model is not in a model_ptr, so its reference is dropped by hand.
    ref_put(big.val);
    // The mesh each cylinder was generated in must be gone too, after refusals as well as
    // successes.
    EXPECT_EQ(ref_class_mesh.nr_active, 0u);
}

TEST_F(prim_model_fixture, cube_box_and_shared_mesh)
{
    // With false the model gets a box and with true it does not, though both cubes have the same
    // shape.
    model_ptr boxed(model3d_new_cube(prog, false));
    model_ptr bare(model3d_new_cube(prog, true));
    ASSERT_NE(boxed, nullptr);
    ASSERT_NE(bare, nullptr);

    // With a box, the unit cube's own.
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(boxed->aabb[0][k], 0.0f);
        EXPECT_EQ(boxed->aabb[1][k], 1.0f);
        EXPECT_EQ(bare->aabb[1][k], 0.0f);
    }

    // Releasing cubes leaves the shared mesh as it was for the next one.
    auto before = positions(boxed.get());
    auto before_idx = indices(boxed.get());
    // Both cubes go before the next one is made, so it cannot lean on data that a living model
    // holds.
    boxed.reset();
    bare.reset();
    model_ptr again(model3d_new_cube(prog, false));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(positions(again.get()), before);
    EXPECT_EQ(indices(again.get()), before_idx);
    EXPECT_EQ(again->aabb[1][1], 1.0f);
}

TEST_F(prim_model_fixture, caller_owns_the_creation_reference)
{
    // The count is read and not assumed, so the checks below compare differences.
    int prog_refs = prog->ref.count;
    std::function<struct model3d *()> makers[] = {
        [&] { return model3d_new_quad(prog, 0, 0, 0, 1, 1); },
        [&] { return model3d_new_quadrev(prog, 0, 0, 0, 1, 1); },
        [&] { return model3d_new_frame(prog, 0, 0, 0, 1, 1, 0.1f); },
        [&] { return model3d_new_cube(prog, false); },
    };

    for (auto &make : makers) {
        // A raw pointer is used on purpose, so that the release is a visible step and the counts
        // can be checked on both sides of it.
        struct model3d *m = make();
        ASSERT_NE(m, nullptr);
        // One reference, the caller's; the model holds one on the program.
        EXPECT_EQ(m->ref.count, 1);
        EXPECT_EQ(prog->ref.count, prog_refs + 1);
        ref_put(m);
        EXPECT_EQ(prog->ref.count, prog_refs);
        EXPECT_EQ(ref_class_model3d.nr_active, 0u);
    }
}

TEST_F(prim_model_fixture, failed_creation_gives_null)
{
    std::function<struct model3d *(struct shader_prog *)> makers[] = {
        [](auto *p) { return model3d_new_quad(p, 0, 0, 0, 1, 1); },
        [](auto *p) { return model3d_new_quadrev(p, 0, 0, 0, 1, 1); },
        [](auto *p) { return model3d_new_frame(p, 0, 0, 0, 1, 1, 0.1f); },
        [](auto *p) { return model3d_new_cube(p, false); },
    };

    for (auto &make : makers) {
        // No program: model creation refuses.
        EXPECT_EQ(make(NULL), nullptr);

        // No memory for the model itself.
        mem_fail_inject(0);
        struct model3d *m = make(prog);
        // Injection ends before the checks, so that the next maker starts with working
        // allocations.
        mem_fail_inject(-1);
        EXPECT_EQ(m, nullptr);
        // No half-made model may stay behind. A reference left on the program would be caught in
        // TearDown, which expects a count of 1.
        EXPECT_EQ(ref_class_model3d.nr_active, 0u);
    }
}
