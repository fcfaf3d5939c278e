// Tests for the bounding boxes of vertex arrays in core/util.
#include <gtest/gtest.h>

#include "core/util.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

// The box of no vertices is inverted, min +inf and max -inf, so the first coordinate compared
// replaces both bounds.
static const float inf = std::numeric_limits<float>::infinity();

// Compares exactly, min corner first and then max. The index advances inside each comparison, so
// the failure message subtracts one to name the axis.
static void expect_box(vec3 *box, std::initializer_list<float> mn, std::initializer_list<float> mx)
{
    int i = 0;
    for (float v : mn)
        EXPECT_EQ(box[0][i++], v) << "min " << i - 1;
    i = 0;
    for (float v : mx)
        EXPECT_EQ(box[1][i++], v) << "max " << i - 1;
}

TEST(aabb, empty_array)
{
    float one[] = { 1, 2, 3 };
    // Sizes are in bytes: 11 is one short of the 12 that three floats take, so no vertex is
    // complete even where whole floats fit.
    for (size_t size : { 0, 1, 3, 4, 8, 11 }) {
        SCOPED_TRACE(size);
        // The fives must be gone after the call: an empty array still resets the box.
        vec3 box[2] = { { 5, 5, 5 }, { 5, 5, 5 } };
        vertex_array_aabb_calc(box, one, size, 0);
        expect_box(box, { inf, inf, inf }, { -inf, -inf, -inf });
        // The infinite point passes the min bound of the inverted box but fails against its max of
        // -inf.
        vec3 pts[] = { { 0, 0, 0 }, { 1, 2, 3 }, { inf, inf, inf } };
        for (auto &p : pts)
            EXPECT_FALSE(aabb_point_is_inside(box, p));
    }
}

// Twelve bytes is the smallest size that yields a vertex; both corners then equal it, and the
// point on them counts as inside.
TEST(aabb, single_vertex)
{
    float v[] = { 1, 2, 3 };
    vec3 box[2];
    vertex_array_aabb_calc(box, v, sizeof(v), 12);
    expect_box(box, { 1, 2, 3 }, { 1, 2, 3 });
    vec3 p = { 1, 2, 3 };
    EXPECT_TRUE(aabb_point_is_inside(box, p));
}

TEST(aabb, strides)
{
    // stride 16: the fourth float is skipped
    float v16[] = { 1, 2, 3, 100, -1, 5, 0, -100 };
    vec3 box[2];
    vertex_array_aabb_calc(box, v16, sizeof(v16), 16);
    expect_box(box, { -1, 2, 0 }, { 1, 5, 3 });

    // stride 0: packed triples
    float v12[] = { 1, 2, 3, 100, -1, 5, 0, -100, 7 };
    // The same kind of data now splits as (1,2,3), (100,-1,5), (0,-100,7), so the former padding
    // values become coordinates.
    vertex_array_aabb_calc(box, v12, sizeof(v12), 0);
    expect_box(box, { 0, -100, 3 }, { 100, 2, 7 });

    // interleaved position + normal + uv (32 bytes)
    float v32[] = { 1, 1, 1, 9, 9, 9, 9, 9, -2, 0, 4, -9, -9, -9, -9, -9 };
    vertex_array_aabb_calc(box, v32, sizeof(v32), 32);
    expect_box(box, { -2, 0, 1 }, { 1, 1, 4 });
}

TEST(aabb, partial_trailing_vertex_is_not_read)
{
    // exact-size heap block, so ASan sees any read past the end
    const size_t nr = 5;
    std::unique_ptr<float[]> v(new float[nr] { 1, 2, 3, 4, 5 });
    vec3 box[2];
    vertex_array_aabb_calc(box, v.get(), nr * sizeof(float), 12);
    expect_box(box, { 1, 2, 3 }, { 1, 2, 3 });

    // 4-float stride with 6 floats: the second vertex has only two
    std::unique_ptr<float[]> w(new float[6] { 1, 2, 3, 0, 8, 8 });
    vertex_array_aabb_calc(box, w.get(), 6 * sizeof(float), 16);
    expect_box(box, { 1, 2, 3 }, { 1, 2, 3 });

    // The box centre has x = 1, so shifting the incomplete second vertex would turn its 4 into 3.
    vec3 fix[2] = { { 1, 2, 3 }, { 1, 2, 3 } };
    vertex_array_fix_origin(v.get(), nr * sizeof(float), 12, fix);
    EXPECT_EQ(v[3], 4);
    EXPECT_EQ(v[4], 5);
}

TEST(aabb, stride_too_short_reads_packed)
{
    // a stride under 4 bytes would step by 0 floats and never end
    float v[] = { 1, 2, 3, -1, -2, -3 };
    // Strides 4 and 8 are whole floats but shorter than a triple. Taken literally, both would
    // start a vertex at the value 3 and give a max x of 3 instead of 1.
    for (size_t stride : { 1, 2, 3, 4, 8 }) {
        SCOPED_TRACE(stride);
        vec3 box[2];
        vertex_array_aabb_calc(box, v, sizeof(v), stride);
        expect_box(box, { -1, -2, -3 }, { 1, 2, 3 });
    }
}

TEST(aabb, through_a_matrix)
{
    float v[] = { 0, 0, 0, 1, 2, 3 };
    mat4x4 t;
    mat4x4_translate(t, 10, 0, 0);
    vec3 box[2];
    vertex_array_xlate_aabb_calc(box, v, sizeof(v), 0, t);
    expect_box(box, { 10, 0, 0 }, { 11, 2, 3 });

    // perspective divide: w = 2 halves every coordinate
    mat4x4 s;
    mat4x4_identity(s);
    s[3][3] = 2;
    vertex_array_xlate_aabb_calc(box, v, sizeof(v), 0, s);
    expect_box(box, { 0, 0, 0 }, { 0.5f, 1, 1.5f });

    // w = 0: infinite coordinates, and NaN (0/0) leaves that axis alone
    mat4x4 z;
    mat4x4_identity(z);
    z[3][3] = 0;
    // Dividing by w = 0 gives (inf, NaN, -inf). Comparisons with NaN are false, so y keeps its
    // empty bounds.
    float w0[] = { 1, 0, -1 };
    vertex_array_xlate_aabb_calc(box, w0, sizeof(w0), 0, z);
    expect_box(box, { inf, inf, -inf }, { inf, -inf, -inf });
}

// NaN drops out per axis, not per vertex: x comes only from the second vertex, y only from the
// first, and z from both.
TEST(aabb, nan_coordinate_is_ignored)
{
    float v[] = { NAN, 1, 1, 2, NAN, 2 };
    vec3 box[2];
    vertex_array_aabb_calc(box, v, sizeof(v), 0);
    expect_box(box, { 2, 1, 1 }, { 2, 1, 2 });
}

TEST(aabb, fix_origin)
{
    // box (0,0,0)..(2,4,6) with an extra float per vertex
    std::vector<float> v = { 0, 0, 0, 7, 2, 4, 6, 8, 1, 1, 1, 9 };
    size_t size = v.size() * sizeof(float);
    vec3 box[2];
    vertex_array_aabb_calc(box, v.data(), size, 16);
    expect_box(box, { 0, 0, 0 }, { 2, 4, 6 });

    // The box centre is x = 1, z = 3, and those are subtracted: (2,4,6) becomes (1,4,3). Heights
    // and each fourth float stay, and the box is moved along with the vertices.
    vertex_array_fix_origin(v.data(), size, 16, box);
    std::vector<float> want = { -1, 0, -3, 7, 1, 4, 3, 8, 0, 1, -2, 9 };
    EXPECT_EQ(v, want);
    expect_box(box, { -1, 0, -3 }, { 1, 4, 3 });
}

TEST(aabb, center_and_inside)
{
    vec3 box[2] = { { -1, -2, -3 }, { 1, 2, 3 } };
    vec3 c;
    aabb_center(box, c);
    EXPECT_EQ(c[0], 0);
    EXPECT_EQ(c[1], 0);
    EXPECT_EQ(c[2], 0);

    // Bounds are inclusive, and NaN on one axis puts the point outside. A test that only rejected
    // p < min or p > max would let NaN through.
    struct {
        vec3 p;
        bool inside;
    } cases[] = {
        { { 0, 0, 0 }, true },   { { 1, 2, 3 }, true },      // corner
        { { -1, 0, 0 }, true },  { { 1, 2, 0 }, true },      // face, edge
        { { 1.01f, 0, 0 }, false }, { { 0, -2.01f, 0 }, false },
        { { 0, 0, 3.01f }, false }, { { NAN, 0, 0 }, false }, { { 0, 0, NAN }, false },
    };
    for (auto &k : cases)
        EXPECT_EQ(aabb_point_is_inside(box, k.p), k.inside)
            << k.p[0] << " " << k.p[1] << " " << k.p[2];
}
