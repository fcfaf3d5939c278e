#include <gtest/gtest.h>

#include "core/mesh.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// -- fixtures -----------------------------------------------------------------

struct mesh_put {
    void operator()(mesh_t *mesh) const { ref_put(mesh); }
};
using mesh_ptr = std::unique_ptr<mesh_t, mesh_put>;

static mesh_ptr new_mesh(const char *name = "test", bool fix_origin = false)
{
    mesh_t *mesh = ref_new(mesh, .name = name, .fix_origin = fix_origin);
    EXPECT_NE(mesh, nullptr);
    return mesh_ptr(mesh);
}

static size_t count_of(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + 1))
        n++;
    return n;
}

// Fill a kind from a vector through the copying path.
template <typename T>
static void fill(mesh_t *mesh, enum mesh_attrs attr, std::vector<T> v, size_t stride = sizeof(T))
{
    ASSERT_FALSE(cerr_failed(mesh_attr_dup(mesh, attr, v.data(), stride, v.size() * sizeof(T) / stride)));
}

struct vec3s { float x, y, z; };
struct vec2s { float u, v; };

// A unit quad as two triangles over four shared corners, 16-bit indices.
static mesh_ptr quad_mesh(void)
{
    auto mesh = new_mesh("quad");
    fill(mesh.get(), MESH_VX, std::vector<vec3s>{ { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 }, { 0, 1, 0 } });
    fill(mesh.get(), MESH_TX, std::vector<vec2s>{ { 0, 0 }, { 1, 0 }, { 1, 1 }, { 0, 1 } });
    fill(mesh.get(), MESH_IDX, std::vector<unsigned short>{ 0, 1, 2, 0, 2, 3 });
    return mesh;
}

static vec3s vx_at(mesh_t *mesh, size_t i)
{
    vec3s v;
    memcpy(&v, mesh_attr_element(mesh, MESH_VX, i), sizeof(v));
    return v;
}

// -- record and attribute storage ----------------------------------------------

TEST(mesh, creation_needs_a_name)
{
    auto res = ref_new_checked(mesh, .name = NULL);
    EXPECT_EQ(res.err.err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(res.val, nullptr);
    EXPECT_EQ(ref_class_mesh.nr_active, 0u);

    static const char name[] = "rock";
    mesh_t *mesh = ref_new(mesh, .name = name, .fix_origin = true);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->name, name);
    EXPECT_TRUE(mesh->fix_origin);
    EXPECT_STREQ(ref_name(mesh), "struct mesh");
    EXPECT_EQ(mesh_ref(mesh), &mesh->ref);
    for (int i = 0; i < MESH_MAX; i++) {
        EXPECT_EQ(mesh->attr[i].data, nullptr);
        EXPECT_EQ(mesh->attr[i].nr, 0u);
    }
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(mesh->aabb[i / 3][i % 3], 0.0f);

    {
        CU(cleanup__mesh_tp) mesh_t *held = mesh;
        CU(cleanup__mesh_tp) mesh_t *none = NULL;
        (void)held;
        (void)none;
    }
    EXPECT_EQ(ref_class_mesh.nr_active, 0u);
}

TEST(mesh, alloc_reserves_room_and_counts_nothing)
{
    auto mesh = new_mesh();
    ASSERT_FALSE(cerr_failed(mesh_attr_alloc(mesh.get(), MESH_VX, 12, 6)));
    EXPECT_EQ(mesh_nr_vx(mesh.get()), 0u);
    EXPECT_EQ(mesh_vx_stride(mesh.get()), 12u);
    EXPECT_EQ(mesh->attr[MESH_VX].type, MESH_VX);
    for (int i = 0; i < 18; i++)
        EXPECT_EQ(mesh_vx(mesh.get())[i], 0.0f);
    EXPECT_EQ(mesh_attr_element(mesh.get(), MESH_VX, 0), nullptr);

    // other kinds sized for the same vertices while the position count is 0
    EXPECT_FALSE(cerr_failed(mesh_attr_alloc(mesh.get(), MESH_TX, 8, 6)));
    EXPECT_FALSE(cerr_failed(mesh_attr_alloc(mesh.get(), MESH_NORM, 12, 6)));

    // a second allocation replaces the first (the leak checker sees the old block)
    EXPECT_FALSE(cerr_failed(mesh_attr_alloc(mesh.get(), MESH_VX, 16, 2)));
    EXPECT_EQ(mesh_vx_stride(mesh.get()), 16u);

    // nothing reserved still leaves storage to resize later
    EXPECT_FALSE(cerr_failed(mesh_attr_alloc(mesh.get(), MESH_IDX, 2, 0)));
    EXPECT_NE(mesh_idx(mesh.get()), nullptr);
    EXPECT_FALSE(cerr_failed(mesh_attr_resize(mesh.get(), MESH_IDX, 3)));
}

TEST(mesh, kinds_out_of_range_are_refused)
{
    auto mesh = new_mesh();
    fill(mesh.get(), MESH_VX, std::vector<vec3s>{ { 1, 2, 3 } });
    struct mesh before = *mesh;
    float data[3] = {};

    for (auto kind : { MESH_MAX, (enum mesh_attrs)-1, (enum mesh_attrs)100 }) {
        EXPECT_EQ(mesh_attr_alloc(mesh.get(), kind, 12, 1).err, CERR_INVALID_ARGUMENTS) << kind;
        EXPECT_EQ(mesh_attr_dup(mesh.get(), kind, data, 12, 1).err, CERR_INVALID_ARGUMENTS) << kind;
        EXPECT_EQ(mesh_attr_add(mesh.get(), kind, data, 12, 1).err, CERR_INVALID_ARGUMENTS) << kind;
        EXPECT_EQ(mesh_attr_resize(mesh.get(), kind, 1).err, CERR_INVALID_ARGUMENTS) << kind;
        EXPECT_EQ(mesh_attr_type(kind), DT_NONE);
        EXPECT_EQ(mesh_attr_comp_count(kind), 0u);

        testing::internal::CaptureStderr();
        EXPECT_EQ(mesh_attr(mesh.get(), kind), nullptr);
        EXPECT_EQ(mesh_nr(mesh.get(), kind), 0u);
        EXPECT_EQ(mesh_stride(mesh.get(), kind), 0u);
        EXPECT_EQ(mesh_sz(mesh.get(), kind), 0u);
        EXPECT_EQ(mesh_attr_element(mesh.get(), kind, 0), nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count_of(err, "] error: "), 5u) << err;
    }
    EXPECT_EQ(memcmp(&before, mesh.get(), sizeof(before)), 0);
}

TEST(mesh, kind_out_of_range_stops_with_abort_on_error)
{
    EXPECT_DEATH({
        auto mesh = new_mesh();
        abort_on_error = 1;
        mesh_nr(mesh.get(), MESH_MAX);
    }, "mesh_nr\\] error: ");
}

TEST(mesh, resize_keeps_or_cuts_the_count)
{
    auto mesh = new_mesh();
    std::vector<vec3s> ten;
    for (int i = 0; i < 10; i++)
        ten.push_back({ (float)i, 0, 0 });

    fill(mesh.get(), MESH_VX, ten);
    ASSERT_FALSE(cerr_failed(mesh_attr_resize(mesh.get(), MESH_VX, 25)));
    EXPECT_EQ(mesh_nr_vx(mesh.get()), 10u);
    EXPECT_EQ(vx_at(mesh.get(), 9).x, 9.0f);

    ASSERT_FALSE(cerr_failed(mesh_attr_resize(mesh.get(), MESH_VX, 4)));
    EXPECT_EQ(mesh_nr_vx(mesh.get()), 4u);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(vx_at(mesh.get(), i).x, (float)i);

    // down to nothing: the kind keeps storage to grow again
    ASSERT_FALSE(cerr_failed(mesh_attr_resize(mesh.get(), MESH_VX, 0)));
    EXPECT_EQ(mesh_nr_vx(mesh.get()), 0u);
    EXPECT_NE(mesh_vx(mesh.get()), nullptr);
    EXPECT_FALSE(cerr_failed(mesh_attr_resize(mesh.get(), MESH_VX, 3)));
}

TEST(mesh, resize_failures_leave_the_kind_alone)
{
    auto mesh = new_mesh();
    fill(mesh.get(), MESH_VX, std::vector<vec3s>{ { 1, 2, 3 }, { 4, 5, 6 } });
    void *data = mesh_vx(mesh.get());

    mem_fail_inject(0);
    EXPECT_EQ(mesh_attr_resize(mesh.get(), MESH_VX, 1000).err, CERR_NOMEM);
    mem_fail_inject(-1);
    EXPECT_EQ(mesh_vx(mesh.get()), data);
    EXPECT_EQ(mesh_nr_vx(mesh.get()), 2u);
    EXPECT_EQ(vx_at(mesh.get(), 1).z, 6.0f);

    // a kind never allocated has no stride to size the room by
    EXPECT_EQ(mesh_attr_resize(mesh.get(), MESH_NORM, 4).err, CERR_INVALID_OPERATION);
    EXPECT_EQ(mesh->attr[MESH_NORM].data, nullptr);
}

TEST(mesh, dup_widens_byte_joints)
{
    auto mesh = new_mesh();
    unsigned char bytes[] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    ASSERT_FALSE(cerr_failed(mesh_attr_dup(mesh.get(), MESH_JOINTS, bytes, 4, 2)));
    EXPECT_EQ(mesh_stride(mesh.get(), MESH_JOINTS), 16u);
    EXPECT_EQ(mesh_nr(mesh.get(), MESH_JOINTS), 2u);
    auto *joints = (uint32_t *)mesh_attr(mesh.get(), MESH_JOINTS)->data;
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(joints[i], (uint32_t)i + 1);

    // any other width is copied as it is
    unsigned short shorts[] = { 1, 2, 3, 4 };
    ASSERT_FALSE(cerr_failed(mesh_attr_dup(mesh.get(), MESH_JOINTS, shorts, 8, 1)));
    EXPECT_EQ(mesh_stride(mesh.get(), MESH_JOINTS), 8u);
    EXPECT_EQ(memcmp(mesh_attr(mesh.get(), MESH_JOINTS)->data, shorts, 8), 0);

    // no source for elements that are asked for
    EXPECT_EQ(mesh_attr_dup(mesh.get(), MESH_TX, NULL, 8, 2).err, CERR_INVALID_ARGUMENTS);
    EXPECT_FALSE(cerr_failed(mesh_attr_dup(mesh.get(), MESH_TX, NULL, 8, 0)));
}

TEST(mesh, dup_positions_sets_the_box)
{
    struct {
        bool    fix_origin;
        vec3s   first, second, min, max;
    } cases[] = {
        { false, { 0, 0, 0 }, { 2, 4, 2 }, { 0, 0, 0 }, { 2, 4, 2 } },
        { true, { -1, 0, -1 }, { 1, 4, 1 }, { -1, 0, -1 }, { 1, 4, 1 } },
    };

    for (auto &c : cases) {
        auto mesh = new_mesh("box", c.fix_origin);
        float src[] = { 0, 0, 0, 2, 4, 2 };
        ASSERT_FALSE(cerr_failed(mesh_attr_dup(mesh.get(), MESH_VX, src, 12, 2)));

        vec3s a = vx_at(mesh.get(), 0), b = vx_at(mesh.get(), 1);
        EXPECT_EQ(memcmp(&a, &c.first, sizeof(a)), 0) << c.fix_origin;
        EXPECT_EQ(memcmp(&b, &c.second, sizeof(b)), 0) << c.fix_origin;
        EXPECT_EQ(memcmp(mesh->aabb[0], &c.min, 12), 0) << c.fix_origin;
        EXPECT_EQ(memcmp(mesh->aabb[1], &c.max, 12), 0) << c.fix_origin;

        float orig[] = { 0, 0, 0, 2, 4, 2 };
        EXPECT_EQ(memcmp(src, orig, sizeof(src)), 0) << c.fix_origin;
    }
}

TEST(mesh, add_takes_the_array_over)
{
    auto mesh = new_mesh("add", true);
    fill(mesh.get(), MESH_VX, std::vector<vec3s>{ { 9, 9, 9 } });

    auto *vx = (float *)mem_alloc(sizeof(float), .nr = 6);
    float v[] = { 0, 0, 0, 2, 4, 2 };
    memcpy(vx, v, sizeof(v));
    ASSERT_FALSE(cerr_failed(mesh_attr_add(mesh.get(), MESH_VX, vx, 12, 2)));
    EXPECT_EQ(mesh_vx(mesh.get()), vx);
    EXPECT_EQ(mesh_nr_vx(mesh.get()), 2u);
    // no origin fix on this path
    EXPECT_EQ(memcmp(vx, v, sizeof(v)), 0);
    EXPECT_EQ(mesh->aabb[1][1], 4.0f);

    // installing the same array again is no release
    ASSERT_FALSE(cerr_failed(mesh_attr_add(mesh.get(), MESH_VX, vx, 12, 1)));
    EXPECT_EQ(vx[4], 4.0f);
}

TEST(mesh, box_and_element_access)
{
    auto mesh = new_mesh();
    mesh->aabb[0][0] = 7;
    mesh_aabb_calc(mesh.get());
    EXPECT_EQ(mesh->aabb[0][0], 7.0f);

    // reserved but unfilled positions are no positions either
    ASSERT_FALSE(cerr_failed(mesh_attr_alloc(mesh.get(), MESH_VX, 12, 2)));
    mesh_aabb_calc(mesh.get());
    EXPECT_EQ(mesh->aabb[0][0], 7.0f);

    fill(mesh.get(), MESH_VX, std::vector<vec3s>{ { 1, 2, 3 }, { -1, 5, 0 } });
    mesh_vx(mesh.get())[4] = -8;
    mesh_aabb_calc(mesh.get());
    EXPECT_EQ(mesh->aabb[0][0], -1.0f);
    EXPECT_EQ(mesh->aabb[0][1], -8.0f);
    EXPECT_EQ(mesh->aabb[1][1], 2.0f);

    EXPECT_EQ(mesh_attr_element(mesh.get(), MESH_VX, 2), nullptr);
    EXPECT_EQ(mesh_attr_element(mesh.get(), MESH_VX, 1), (char *)mesh_vx(mesh.get()) + 12);
    EXPECT_EQ(mesh_attr_element(mesh.get(), MESH_NORM, 0), nullptr);
}

TEST(mesh, element_types)
{
    struct {
        enum mesh_attrs kind;
        data_type       type;
        unsigned int    count;
    } cases[] = {
        { MESH_VX, DT_VEC3, 1 },      { MESH_TX, DT_VEC2, 1 },      { MESH_NORM, DT_VEC3, 1 },
        { MESH_TANGENT, DT_VEC4, 1 }, { MESH_WEIGHTS, DT_VEC4, 1 }, { MESH_IDX, DT_NONE, 0 },
        { MESH_JOINTS, DT_UVEC4, 1 },
    };
    for (auto &c : cases) {
        EXPECT_EQ(mesh_attr_type(c.kind), c.type) << c.kind;
        EXPECT_EQ(mesh_attr_comp_count(c.kind), c.count) << c.kind;
    }
    EXPECT_EQ(MESH_MAX, 7);
}

// -- index widths ------------------------------------------------------------------

TEST(mesh, narrowing_stops_at_16_bits)
{
    struct {
        std::vector<unsigned int>   in;
        bool                        fits;
    } cases[] = {
        { { 0, 65535 }, true },
        { { 0, 65536 }, false },
        { { 70000, 1 }, false },
        { {}, true },
    };
    for (auto &c : cases) {
        auto in = c.in;
        unsigned short *out = idx32_to_idx(in.data(), in.size());
        EXPECT_EQ(out != NULL, c.fits);
        EXPECT_EQ(in, c.in);
        for (size_t i = 0; out && i < in.size(); i++)
            EXPECT_EQ(out[i], in[i]);
        mem_free(out);
    }

    unsigned short idx[] = { 3, 65535, 0 };
    unsigned int *wide = idx_to_idx32(idx, 3);
    EXPECT_EQ(wide[0], 3u);
    EXPECT_EQ(wide[1], 65535u);
    EXPECT_EQ(wide[2], 0u);
    mem_free(wide);
}

TEST(mesh, widening_a_mesh)
{
    auto narrow = quad_mesh();
    unsigned int *list = mesh_idx_to_idx32(narrow.get());
    EXPECT_NE((void *)list, (void *)mesh_idx(narrow.get()));
    for (size_t i = 0; i < 6; i++)
        EXPECT_EQ(list[i], mesh_idx(narrow.get())[i]);
    mem_free(list);

    auto wide = new_mesh();
    fill(wide.get(), MESH_IDX, std::vector<unsigned int>{ 0, 1, 2 });
    EXPECT_EQ((void *)mesh_idx_to_idx32(wide.get()), (void *)mesh_idx(wide.get()));
}

TEST(mesh, indices_from_a_32_bit_list)
{
    // 16-bit mesh: the widened list comes back in its new order
    auto mesh = quad_mesh();
    unsigned int *list = mesh_idx_to_idx32(mesh.get());
    std::reverse(list, list + 6);
    mesh_idx_from_idx32(mesh.get(), list);
    EXPECT_EQ(mesh_nr_idx(mesh.get()), 6u);
    EXPECT_EQ(mesh_idx_stride(mesh.get()), 2u);
    unsigned short want[] = { 3, 2, 0, 2, 1, 0 };
    EXPECT_EQ(memcmp(mesh_idx(mesh.get()), want, sizeof(want)), 0);

    // 32-bit mesh handing back its own array: released once
    auto wide = new_mesh();
    fill(wide.get(), MESH_IDX, std::vector<unsigned int>{ 2, 1, 0 });
    mesh_idx_from_idx32(wide.get(), mesh_idx_to_idx32(wide.get()));
    EXPECT_EQ(mesh_idx_stride(wide.get()), 2u);
    EXPECT_EQ(mesh_idx(wide.get())[0], 2);

    // values past 16 bits stay a 32-bit list instead of being lost
    auto big = new_mesh();
    fill(big.get(), MESH_IDX, std::vector<unsigned short>{ 0, 1, 2 });
    auto *big_list = (unsigned int *)mem_alloc(sizeof(unsigned int), .nr = 3);
    big_list[0] = 70000;
    big_list[1] = 1;
    big_list[2] = 65536;
    mesh_idx_from_idx32(big.get(), big_list);
    EXPECT_EQ(mesh_idx_stride(big.get()), 4u);
    EXPECT_EQ(mesh_nr_idx(big.get()), 3u);
    EXPECT_EQ((void *)mesh_idx(big.get()), (void *)big_list);
}

TEST(mesh, lod_list_from_a_32_bit_list)
{
    auto mesh = quad_mesh();
    auto *list = (unsigned int *)mem_alloc(sizeof(unsigned int), .nr = 8);
    for (unsigned int i = 0; i < 8; i++)
        list[i] = 0x10000 * i + i;
    unsigned short *lod = mesh_lod_from_idx32(mesh.get(), list);
    for (unsigned short i = 0; i < 6; i++)
        EXPECT_EQ(lod[i], i);
    mem_free(lod);

    // the mesh's own array stays the mesh's
    auto wide = new_mesh();
    fill(wide.get(), MESH_IDX, std::vector<unsigned int>{ 0, 1, 2 });
    lod = mesh_lod_from_idx32(wide.get(), mesh_idx_to_idx32(wide.get()));
    EXPECT_EQ(lod[2], 2);
    EXPECT_EQ(((unsigned int *)mesh_idx(wide.get()))[2], 2u);
    mem_free(lod);
}

// -- merging -------------------------------------------------------------------------

// A one-triangle mesh with room reserved for `room` vertices in every kind given.
static mesh_ptr triangle(bool normals, size_t room, unsigned int idx_stride = 2)
{
    auto mesh = new_mesh("triangle");
    fill(mesh.get(), MESH_VX, std::vector<vec3s>{ { 1, 1, 1 }, { 0, 0, 0 }, { 0, 1, 0 } });
    fill(mesh.get(), MESH_TX, std::vector<vec2s>{ { 0, 0 }, { 1, 0 }, { 0, 1 } });
    if (normals)
        fill(mesh.get(), MESH_NORM, std::vector<vec3s>{ { 0, 0, 1 }, { 0, 0, 1 }, { 0, 0, 1 } });
    if (idx_stride == 2)
        fill(mesh.get(), MESH_IDX, std::vector<unsigned short>{ 0, 1, 2 });
    else
        fill(mesh.get(), MESH_IDX, std::vector<unsigned int>{ 0, 1, 2 });

    for (int k = 0; k < MESH_MAX; k++) {
        if (mesh->attr[k].data) {
            EXPECT_FALSE(cerr_failed(mesh_attr_resize(mesh.get(), (enum mesh_attrs)k, room)));
        }
    }
    return mesh;
}

TEST(mesh, push_mesh_appends_moved_and_scaled)
{
    for (unsigned int stride : { 2u, 4u }) {
        auto dst = triangle(true, 6, stride);
        auto src = triangle(true, 3, stride);
        mesh_push_mesh(dst.get(), src.get(), 1, 0, 0, 2);

        EXPECT_EQ(mesh_nr_vx(dst.get()), 6u);
        EXPECT_EQ(mesh_nr(dst.get(), MESH_TX), 6u);
        EXPECT_EQ(mesh_nr_norm(dst.get()), 6u);
        EXPECT_EQ(mesh_nr_idx(dst.get()), 6u);
        for (unsigned int i = 0; i < 6; i++) {
            unsigned int v = stride == 2 ? mesh_idx(dst.get())[i] : ((unsigned int *)mesh_idx(dst.get()))[i];
            EXPECT_EQ(v, i) << stride;
        }

        vec3s moved = vx_at(dst.get(), 3), kept = vx_at(dst.get(), 0);
        EXPECT_EQ(moved.x, 3.0f);
        EXPECT_EQ(moved.y, 2.0f);
        EXPECT_EQ(moved.z, 2.0f);
        EXPECT_EQ(kept.x, 1.0f);
        EXPECT_EQ(((vec2s *)mesh_tx(dst.get()))[4].u, 1.0f);
    }
}

TEST(mesh, push_mesh_skips_what_does_not_match)
{
    // no normals in the source: the destination's normal count stays
    auto dst = triangle(true, 6);
    auto src = triangle(false, 3);
    mesh_push_mesh(dst.get(), src.get(), 0, 0, 0, 1);
    EXPECT_EQ(mesh_nr_norm(dst.get()), 3u);
    EXPECT_EQ(mesh_nr_vx(dst.get()), 6u);
    EXPECT_EQ(mesh_nr_idx(dst.get()), 6u);

    // positions of another stride and 32-bit indices into 16-bit ones:
    // reported and left out
    auto odd = triangle(false, 3, 4);
    fill(odd.get(), MESH_VX, std::vector<float>{ 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3 }, 16);
    dst = triangle(true, 6);
    testing::internal::CaptureStderr();
    mesh_push_mesh(dst.get(), odd.get(), 0, 0, 0, 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "@mesh_push_mesh] error: "), 2u) << err;
    EXPECT_EQ(mesh_nr_vx(dst.get()), 3u);
    EXPECT_EQ(mesh_nr_idx(dst.get()), 3u);
    EXPECT_EQ(mesh_nr(dst.get(), MESH_TX), 6u);

    // a source without positions or indices is reported too
    auto empty = new_mesh();
    testing::internal::CaptureStderr();
    mesh_push_mesh(dst.get(), empty.get(), 0, 0, 0, 1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "@mesh_push_mesh] error: "), 2u) << err;
    EXPECT_EQ(mesh_nr_vx(dst.get()), 3u);
}

// -- interleaving ------------------------------------------------------------------------

TEST(mesh, flatten_interleaves_at_the_offsets)
{
    auto mesh = quad_mesh();
    const enum mesh_attrs attrs[] = { MESH_VX, MESH_TX, MESH_NORM };
    const size_t offs[] = { 0, 12, 20 };

    testing::internal::CaptureStderr();
    auto res = mesh_flatten(mesh.get(), attrs, offs, 3, 36);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(cerr_failed(res.err));
    // no normal array at all: zero bytes, nothing logged
    EXPECT_EQ(err, "");

    auto *image = (float *)res.val;
    for (int v = 0; v < 4; v++) {
        EXPECT_EQ(memcmp(&image[v * 9], mesh_attr_element(mesh.get(), MESH_VX, v), 12), 0) << v;
        EXPECT_EQ(memcmp(&image[v * 9 + 3], mesh_attr_element(mesh.get(), MESH_TX, v), 8), 0) << v;
        for (int j = 5; j < 9; j++)
            EXPECT_EQ(image[v * 9 + j], 0.0f) << v;
    }
    mem_free(res.val);
}

TEST(mesh, flatten_reports_short_attributes)
{
    struct {
        const char  *what;
        size_t      nr_norm;        // filled normals; -1: reserved, none filled
        size_t      messages;
    } cases[] = {
        { "reserved, empty", (size_t)-1, 4 },
        { "one short", 3, 1 },
        { "complete", 4, 0 },
    };
    const enum mesh_attrs attrs[] = { MESH_VX, MESH_NORM };
    const size_t offs[] = { 0, 12 };

    for (auto &c : cases) {
        auto mesh = quad_mesh();
        std::vector<vec3s> norms(4, vec3s{ 0, 0, 1 });
        if (c.nr_norm == (size_t)-1) {
            ASSERT_FALSE(cerr_failed(mesh_attr_alloc(mesh.get(), MESH_NORM, 12, 4)));
        } else {
            norms.resize(c.nr_norm);
            fill(mesh.get(), MESH_NORM, norms);
        }

        testing::internal::CaptureStderr();
        auto res = mesh_flatten(mesh.get(), attrs, offs, 2, 24);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(cerr_failed(res.err)) << c.what;
        EXPECT_EQ(count_of(err, "error: mesh[quad] attr[2] el["), c.messages) << c.what << err;
        if (c.messages == 1) {
            EXPECT_NE(err.find("el[3]\n"), std::string::npos) << err;
        }

        auto *image = (float *)res.val;
        float last_norm_z = image[3 * 6 + 5];
        EXPECT_EQ(last_norm_z, c.messages ? 0.0f : 1.0f) << c.what;
        mem_free(res.val);
    }
}

TEST(mesh, flatten_refuses_layouts_past_the_vertex)
{
    auto mesh = quad_mesh();
    const enum mesh_attrs attrs[] = { MESH_VX, MESH_TX };

    struct {
        size_t          tx_off;
        unsigned int    stride;
        cerr_enum       want;
    } cases[] = {
        { 12, 20, CERR_OK },
        { 16, 20, CERR_INVALID_ARGUMENTS },
        { 12, 16, CERR_INVALID_ARGUMENTS },
        { 40, 20, CERR_INVALID_ARGUMENTS },
    };
    for (auto &c : cases) {
        const size_t offs[] = { 0, c.tx_off };
        auto res = mesh_flatten(mesh.get(), attrs, offs, 2, c.stride);
        EXPECT_EQ(res.err.err, c.want) << c.tx_off << " " << c.stride;
        mem_free(res.val);
    }

    const size_t offs[] = { 0, 12 };
    mem_fail_inject(0);
    auto res = mesh_flatten(mesh.get(), attrs, offs, 2, 20);
    mem_fail_inject(-1);
    EXPECT_EQ(res.err.err, CERR_NOMEM);
    EXPECT_EQ(res.val, nullptr);
}
