/*
 * Tests the mesh record from storage upwards: attribute arrays, index width conversion, merging,
 * interleaving, optimisation and the making of detail and depth index lists. Small fixture meshes
 * are filled through the copying path, changed by one operation and then compared by counts,
 * strides, bytes or a normalised list of triangles. Many checks are about ownership, that is, who
 * frees an array after a call, so a leak or address checker adds to what the expectations show.
 * Error paths are observed through captured stderr, the injected allocation failure and output
 * variables preset to junk.
 */
#include <gtest/gtest.h>

#include "core/mesh.h"

#include <algorithm>
#include <array>
#include <functional>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// -- fixtures -----------------------------------------------------------------

struct mesh_put {
    // The smart pointer gives up a reference instead of deleting the object, so a mesh that
    // something else still holds survives the end of the test.
    void operator()(mesh_t *mesh) const { ref_put(mesh); }
};
using mesh_ptr = std::unique_ptr<mesh_t, mesh_put>;

static mesh_ptr new_mesh(const char *name = "test", bool fix_origin = false)
{
    mesh_t *mesh = ref_new(mesh, .name = name, .fix_origin = fix_origin);
    // ASSERT_NE cannot be used here, since it returns without a value and this function returns
    // one; a failed creation is recorded and the caller gets an empty pointer.
    EXPECT_NE(mesh, nullptr);
    return mesh_ptr(mesh);
}

static size_t count_of(const std::string &s, const std::string &what)
{
    size_t n = 0;
    // The search resumes one character after each hit, not after its end, so overlapping matches
    // count too: "aa" is found twice in "aaa".
    for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + 1))
        n++;
    return n;
}

// Fill a kind from a vector through the copying path.
template <typename T>
static void fill(mesh_t *mesh, enum mesh_attrs attr, std::vector<T> v, size_t stride = sizeof(T))
{
    // The element count is derived from the bytes: 12 floats at stride 16 are 48 / 16 = 3
    // elements. The vector dies when this function returns, which is fine only because the mesh
    // keeps its own copy. A failed assertion leaves this function, not the calling test.
    ASSERT_FALSE(cerr_failed(mesh_attr_dup(mesh, attr, v.data(), stride, v.size() * sizeof(T) / stride)));
}

// Plain floats without padding, so sizeof gives the strides the mesh expects: 12 bytes for a
// position or normal, 8 for a texture coordinate.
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
    // The index must be below the filled count: past it mesh_attr_element returns NULL and the
    // copy would read from address 0.
    memcpy(&v, mesh_attr_element(mesh, MESH_VX, i), sizeof(v));
    return v;
}

// -- record and attribute storage ----------------------------------------------

TEST(mesh, creation_needs_a_name)
{
    auto res = ref_new_checked(mesh, .name = NULL);
    EXPECT_EQ(res.err.err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(res.val, nullptr);
    // A refused creation must not leave a live object behind. The counter covers the whole
    // process, so this also relies on earlier tests having dropped their meshes.
    EXPECT_EQ(ref_class_mesh.nr_active, 0u);

    static const char name[] = "rock";
    mesh_t *mesh = ref_new(mesh, .name = name, .fix_origin = true);
    ASSERT_NE(mesh, nullptr);
    // This compares addresses, not text: the mesh keeps the caller's pointer, so a name has to
    // outlive its mesh. The static array here does.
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
        // Both cleanups run at the closing brace. The first gives up the only reference, which
        // brings the active count back to 0; the second shows that a variable still holding NULL
        // is accepted.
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
    // Six elements of 12 bytes are 72 bytes, or the 18 zero floats read below. Reserving sets the
    // stride but leaves the count at 0, which is why even element 0 cannot be reached yet.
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
    // The block must exist even for zero elements, because the resize that follows works on a kind
    // that already has storage and a stride.
    EXPECT_NE(mesh_idx(mesh.get()), nullptr);
    EXPECT_FALSE(cerr_failed(mesh_attr_resize(mesh.get(), MESH_IDX, 3)));
}

TEST(mesh, kinds_out_of_range_are_refused)
{
    auto mesh = new_mesh();
    fill(mesh.get(), MESH_VX, std::vector<vec3s>{ { 1, 2, 3 } });
    // A snapshot of the whole record, pointers and counts included; the byte comparison at the end
    // catches a refused call that still wrote into some kind.
    struct mesh before = *mesh;
    float data[3] = {};

    // The first value past the range, one below it and one far above: a check of the upper bound
    // alone could let -1 through as a negative array index.
    for (auto kind : { MESH_MAX, (enum mesh_attrs)-1, (enum mesh_attrs)100 }) {
        EXPECT_EQ(mesh_attr_alloc(mesh.get(), kind, 12, 1).err, CERR_INVALID_ARGUMENTS) << kind;
        EXPECT_EQ(mesh_attr_dup(mesh.get(), kind, data, 12, 1).err, CERR_INVALID_ARGUMENTS) << kind;
        EXPECT_EQ(mesh_attr_add(mesh.get(), kind, data, 12, 1).err, CERR_INVALID_ARGUMENTS) << kind;
        EXPECT_EQ(mesh_attr_resize(mesh.get(), kind, 1).err, CERR_INVALID_ARGUMENTS) << kind;
        EXPECT_EQ(mesh_attr_type(kind), DT_NONE);
        EXPECT_EQ(mesh_attr_comp_count(kind), 0u);

        // Capturing starts after the calls that return an error code, so the five messages
        // expected below belong to the five accessors, one each. These have no error to return and
        // report through the log.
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
    // The flag is set inside the statement run by the child process, so it does not stay on for
    // later tests. The mesh is made before that, to leave mesh_nr as the call that stops.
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
    // Growing changes the room, not the count: there is space for 25, but still 10 filled
    // elements.
    ASSERT_FALSE(cerr_failed(mesh_attr_resize(mesh.get(), MESH_VX, 25)));
    EXPECT_EQ(mesh_nr_vx(mesh.get()), 10u);
    EXPECT_EQ(vx_at(mesh.get(), 9).x, 9.0f);

    // Shrinking below the filled count has to lower it as well, from 10 to 4, or the count would
    // reach past the end of the storage.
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
    // Remembered to show that a failed resize leaves the very same block installed, not merely
    // equal contents.
    void *data = mesh_vx(mesh.get());

    // Armed right before the call, so the failure hits the reallocation for 1000 elements and none
    // of the allocations made while filling the mesh.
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
    // Four one-byte joints per element become four 32-bit ones, so the stride goes from 4 to 16
    // while the count stays 2. The second element then starts at joints[4], with the value 5.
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
    // A NULL source is an error only when elements are asked for; with a count of 0 there is
    // nothing to read and the call succeeds.
    EXPECT_FALSE(cerr_failed(mesh_attr_dup(mesh.get(), MESH_TX, NULL, 8, 0)));
}

TEST(mesh, dup_positions_sets_the_box)
{
    // Worked example for fix_origin: the box runs from 0 to 2 in x and z, so its centre is at 1
    // and both axes move by -1, giving -1 to 1. The height stays 0 to 4. The box stored in the
    // mesh must describe the moved positions, not the source.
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

        // The shift belongs to the mesh's copy; the caller's array has to come out as it went in.
        float orig[] = { 0, 0, 0, 2, 4, 2 };
        EXPECT_EQ(memcmp(src, orig, sizeof(src)), 0) << c.fix_origin;
    }
}

TEST(mesh, add_takes_the_array_over)
{
    auto mesh = new_mesh("add", true);
    // Gives the kind an array of its own first, so the add below has an old block to release.
    fill(mesh.get(), MESH_VX, std::vector<vec3s>{ { 9, 9, 9 } });

    // Allocated with mem_alloc because the mesh becomes the owner of the block and releases it
    // later; the test must not free it.
    auto *vx = (float *)mem_alloc(sizeof(float), .nr = 6);
    float v[] = { 0, 0, 0, 2, 4, 2 };
    memcpy(vx, v, sizeof(v));
    ASSERT_FALSE(cerr_failed(mesh_attr_add(mesh.get(), MESH_VX, vx, 12, 2)));
    EXPECT_EQ(mesh_vx(mesh.get()), vx);
    EXPECT_EQ(mesh_nr_vx(mesh.get()), 2u);
    // no origin fix on this path
    EXPECT_EQ(memcmp(vx, v, sizeof(v)), 0);
    EXPECT_EQ(mesh->aabb[1][1], 4.0f);

    // no array for elements that are claimed
    EXPECT_EQ(mesh_attr_add(mesh.get(), MESH_TX, NULL, 8, 2).err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(mesh->attr[MESH_TX].data, nullptr);

    // installing the same array again is no release
    ASSERT_FALSE(cerr_failed(mesh_attr_add(mesh.get(), MESH_VX, vx, 12, 1)));
    // The value sits in the second element, past the new count of 1, and is still there. Releasing
    // the old array before installing the new one would have freed this very block.
    EXPECT_EQ(vx[4], 4.0f);
}

TEST(mesh, box_and_element_access)
{
    auto mesh = new_mesh();
    // A marker value: with no positions to measure, the calculation must leave the box alone
    // instead of resetting it.
    mesh->aabb[0][0] = 7;
    mesh_aabb_calc(mesh.get());
    EXPECT_EQ(mesh->aabb[0][0], 7.0f);

    // reserved but unfilled positions are no positions either
    ASSERT_FALSE(cerr_failed(mesh_attr_alloc(mesh.get(), MESH_VX, 12, 2)));
    mesh_aabb_calc(mesh.get());
    EXPECT_EQ(mesh->aabb[0][0], 7.0f);

    fill(mesh.get(), MESH_VX, std::vector<vec3s>{ { 1, 2, 3 }, { -1, 5, 0 } });
    // Float 4 is the y of vertex 1 (1 * 3 + 1), which goes from 5 to -8. Writing through the
    // pointer does not update the box, so it is recalculated, and the largest y is then the 2 of
    // vertex 0.
    mesh_vx(mesh.get())[4] = -8;
    mesh_aabb_calc(mesh.get());
    EXPECT_EQ(mesh->aabb[0][0], -1.0f);
    EXPECT_EQ(mesh->aabb[0][1], -8.0f);
    EXPECT_EQ(mesh->aabb[1][1], 2.0f);

    // The count is 2, so index 2 is the first one refused; index 1 lies one stride of 12 bytes
    // into the array.
    EXPECT_EQ(mesh_attr_element(mesh.get(), MESH_VX, 2), nullptr);
    EXPECT_EQ(mesh_attr_element(mesh.get(), MESH_VX, 1), (char *)mesh_vx(mesh.get()) + 12);
    EXPECT_EQ(mesh_attr_element(mesh.get(), MESH_NORM, 0), nullptr);
}

TEST(mesh, element_types)
{
    // Indices are no vertex attribute: their kind is valid, yet answers DT_NONE and 0 just as an
    // out-of-range kind does.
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
    // The table above has a row for each of the seven kinds; a new kind breaks this line until it
    // gets its own row.
    EXPECT_EQ(MESH_MAX, 7);
}

// -- index widths ------------------------------------------------------------------

TEST(mesh, narrowing_stops_at_16_bits)
{
    // 65535 is the largest 16-bit value. Cut to 16 bits, 65536 would become 0 and 70000 would
    // become 4464, so such lists are refused whole, wherever the value stands. An empty list fits
    // and still returns a block, since NULL means failure.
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
        // Runs for the refused lists too, where the pointer is NULL.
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
    // For 16-bit indices the widened list is a new block that the caller must free. For 32-bit
    // ones it is the mesh's own array, which the caller must not free; the second half checks that
    // the addresses are equal.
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
    // The call takes the list over, so it is not freed here. The mesh's indices 0 1 2 0 2 3 were
    // reversed to 3 2 0 2 1 0 and are stored as 16-bit values again.
    mesh_idx_from_idx32(mesh.get(), list);
    EXPECT_EQ(mesh_nr_idx(mesh.get()), 6u);
    EXPECT_EQ(mesh_idx_stride(mesh.get()), 2u);
    unsigned short want[] = { 3, 2, 0, 2, 1, 0 };
    EXPECT_EQ(memcmp(mesh_idx(mesh.get()), want, sizeof(want)), 0);

    // 32-bit mesh handing back its own array: released once
    auto wide = new_mesh();
    fill(wide.get(), MESH_IDX, std::vector<unsigned int>{ 2, 1, 0 });
    // The list passed in is the array already installed, so releasing the old array and the list
    // separately would free one block twice.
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
    // 70000 and 65536 do not fit, so the list itself becomes the index array, as the pointer
    // comparison shows. The mesh owns it from here on and its stride changes from 2 to 4.
    mesh_idx_from_idx32(big.get(), big_list);
    EXPECT_EQ(mesh_idx_stride(big.get()), 4u);
    EXPECT_EQ(mesh_nr_idx(big.get()), 3u);
    EXPECT_EQ((void *)mesh_idx(big.get()), (void *)big_list);
}

TEST(mesh, lod_list_from_a_32_bit_list)
{
    auto mesh = quad_mesh();
    auto *list = (unsigned int *)mem_alloc(sizeof(unsigned int), .nr = 8);
    // Each value has its number in both halves: entry 3 is 0x30003 and keeps 3 when cut to 16
    // bits. Unlike mesh_idx_from_idx32, this conversion cuts values instead of refusing them.
    for (unsigned int i = 0; i < 8; i++)
        list[i] = 0x10000 * i + i;
    // The call gets no length, only the mesh, whose six indices are the part of the eight entries
    // checked here. The list is handed over; the result belongs to the caller.
    unsigned short *lod = mesh_lod_from_idx32(mesh.get(), list);
    for (unsigned short i = 0; i < 6; i++)
        EXPECT_EQ(lod[i], i);
    mem_free(lod);

    // the mesh's own array stays the mesh's
    auto wide = new_mesh();
    fill(wide.get(), MESH_IDX, std::vector<unsigned int>{ 0, 1, 2 });
    lod = mesh_lod_from_idx32(wide.get(), mesh_idx_to_idx32(wide.get()));
    EXPECT_EQ(lod[2], 2);
    // Reads the mesh's array after the conversion: had the call released the list as it does a
    // separate one, this would be a read of freed memory.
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

    // Makes room beyond the three filled elements while the counts stay at 3, provided room is at
    // least 3. Kinds without data are passed over, because resizing one that was never allocated
    // is an error.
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
        // Merging fills room that is already reserved, hence the 6 for the destination: three
        // elements of its own and three to come. Source indices are raised by the destination's
        // earlier vertex count, so 0 1 2 arrive as 3 4 5.
        mesh_push_mesh(dst.get(), src.get(), 1, 0, 0, 2);

        EXPECT_EQ(mesh_nr_vx(dst.get()), 6u);
        EXPECT_EQ(mesh_nr(dst.get(), MESH_TX), 6u);
        EXPECT_EQ(mesh_nr_norm(dst.get()), 6u);
        EXPECT_EQ(mesh_nr_idx(dst.get()), 6u);
        for (unsigned int i = 0; i < 6; i++) {
            unsigned int v = stride == 2 ? mesh_idx(dst.get())[i] : ((unsigned int *)mesh_idx(dst.get()))[i];
            EXPECT_EQ(v, i) << stride;
        }

        // Scaling comes before moving: x of the source's first vertex is 1 * 2 + 1 = 3, where the
        // other order would give (1 + 1) * 2 = 4. With no offset in y and z, these are just
        // doubled to 2.
        vec3s moved = vx_at(dst.get(), 3), kept = vx_at(dst.get(), 0);
        EXPECT_EQ(moved.x, 3.0f);
        EXPECT_EQ(moved.y, 2.0f);
        EXPECT_EQ(moved.z, 2.0f);
        EXPECT_EQ(kept.x, 1.0f);
        // Element 4 is the source's vertex 1. Its texture coordinate arrives unchanged, as scale
        // and offset apply to positions only.
        EXPECT_EQ(((vec2s *)mesh_tx(dst.get()))[4].u, 1.0f);
    }
}

TEST(mesh, push_mesh_skips_what_does_not_match)
{
    // no normals in the source: the destination's normal count stays
    auto dst = triangle(true, 6);
    auto src = triangle(false, 3);
    mesh_push_mesh(dst.get(), src.get(), 0, 0, 0, 1);
    // A kind missing from the source is skipped, so the mesh ends with 6 vertices but only 3
    // normals.
    EXPECT_EQ(mesh_nr_norm(dst.get()), 3u);
    EXPECT_EQ(mesh_nr_vx(dst.get()), 6u);
    EXPECT_EQ(mesh_nr_idx(dst.get()), 6u);

    // positions of another stride and 32-bit indices into 16-bit ones:
    // reported and left out
    auto odd = triangle(false, 3, 4);
    // The 12 floats at stride 16 make three positions of four floats, which do not fit a
    // destination with stride 12. Together with the 32-bit indices that makes two messages.
    fill(odd.get(), MESH_VX, std::vector<float>{ 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3 }, 16);
    dst = triangle(true, 6);
    testing::internal::CaptureStderr();
    mesh_push_mesh(dst.get(), odd.get(), 0, 0, 0, 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "@mesh_push_mesh] error: "), 2u) << err;
    EXPECT_EQ(mesh_nr_vx(dst.get()), 3u);
    EXPECT_EQ(mesh_nr_idx(dst.get()), 3u);
    // Each kind is judged by itself: the texture coordinates match and are appended, although the
    // positions were left out.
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
    // Positions take bytes 0 to 11, texture coordinates 12 to 19 and normals 20 to 31. The stride
    // of 36 leaves four bytes of padding, so floats 5 to 8 of a vertex are the empty normal and
    // that padding, and all four must be zero.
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
    // Each vertex without a normal gives one message: four when none is filled, one for el[3] when
    // three are, none when complete. Reserved storage counts as an attribute that falls short,
    // unlike a kind with no array at all, which stays silent.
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
        // The 2 in the message is the number of the kind, not its place in attrs, where the
        // normals stand at 1.
        EXPECT_EQ(count_of(err, "error: mesh[quad] attr[2] el["), c.messages) << c.what << err;
        if (c.messages == 1) {
            EXPECT_NE(err.find("el[3]\n"), std::string::npos) << err;
        }

        auto *image = (float *)res.val;
        // At 24 bytes a vertex has six floats, so this is float 5 of vertex 3: the z of the last
        // normal. It is 1 when that normal was filled in and 0 when it was missing.
        float last_norm_z = image[3 * 6 + 5];
        EXPECT_EQ(last_norm_z, c.messages ? 0.0f : 1.0f) << c.what;
        mem_free(res.val);
    }
}

TEST(mesh, flatten_refuses_layouts_past_the_vertex)
{
    auto mesh = quad_mesh();
    const enum mesh_attrs attrs[] = { MESH_VX, MESH_TX };

    // A texture coordinate needs 8 bytes: 12 + 8 = 20 just fits a stride of 20, while 16 + 8 = 24
    // does not, nor does 20 in a stride of 16. Offset 40 starts past the vertex altogether, where
    // an unsigned 20 - 40 would wrap to a huge remainder and look like plenty of room.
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

// -- optimisation ---------------------------------------------------------------------

// A triangle as the positions and texture coordinates of its corners, turned
// so that the smallest corner comes first (the winding is kept).
using corner = std::array<float, 5>;
using tri = std::array<corner, 3>;

// Brings a mesh into a form that does not depend on vertex numbers or triangle order, so meshes
// can be compared before and after a reordering. It reads three floats per position and two per
// texture coordinate, without asking for the strides.
static std::vector<tri> triangles(mesh_t *mesh)
{
    std::vector<tri> out;
    bool wide = mesh_idx_stride(mesh) == 4;
    // Written as i + 2 < count because count - 2 would wrap around for an empty mesh. A tail of
    // one or two indices is left out.
    for (size_t i = 0; i + 2 < mesh_nr_idx(mesh); i += 3) {
        tri t;
        for (int j = 0; j < 3; j++) {
            size_t v = wide ? ((unsigned int *)mesh_idx(mesh))[i + j] : mesh_idx(mesh)[i + j];
            EXPECT_LT(v, mesh_nr_vx(mesh));
            float *p = mesh_vx(mesh) + v * 3;
            float *uv = mesh_tx(mesh) ? mesh_tx(mesh) + v * 2 : nullptr;
            t[j] = { p[0], p[1], p[2], uv ? uv[0] : 0, uv ? uv[1] : 0 };
        }
        // A rotation turns (c, a, b) into (a, b, c) but never swaps two corners, so a triangle
        // whose winding was flipped still compares as different.
        std::rotate(t.begin(), std::min_element(t.begin(), t.end()), t.end());
        out.push_back(t);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A quad as two triangles over six vertices: the shared corners repeated.
static mesh_ptr split_quad(unsigned int idx_stride)
{
    // Vertex 3 repeats vertex 0 and vertex 4 repeats vertex 2 in positions, texture coordinates
    // and normals alike, so welding can bring six vertices down to four.
    auto mesh = new_mesh("quad");
    fill(mesh.get(), MESH_VX, std::vector<vec3s>{ { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 },
                                                  { 0, 0, 0 }, { 1, 1, 0 }, { 0, 1, 0 } });
    fill(mesh.get(), MESH_TX, std::vector<vec2s>{ { 0, 0 }, { 1, 0 }, { 1, 1 },
                                                  { 0, 0 }, { 1, 1 }, { 0, 1 } });
    fill(mesh.get(), MESH_NORM, std::vector<vec3s>(6, vec3s{ 0, 0, 1 }));
    if (idx_stride == 2)
        fill(mesh.get(), MESH_IDX, std::vector<unsigned short>{ 0, 1, 2, 3, 4, 5 });
    else
        fill(mesh.get(), MESH_IDX, std::vector<unsigned int>{ 0, 1, 2, 3, 4, 5 });
    return mesh;
}

// A cube of eight shared corners, twelve triangles.
static mesh_ptr cube(void)
{
    auto mesh = new_mesh("cube");
    std::vector<vec3s> vx;
    // The bits of i are the coordinates: corner 5 is binary 101, so x = 1, y = 0 and z = 1. No two
    // corners are equal.
    for (int i = 0; i < 8; i++)
        vx.push_back({ (float)(i & 1), (float)((i >> 1) & 1), (float)((i >> 2) & 1) });
    fill(mesh.get(), MESH_VX, vx);
    fill(mesh.get(), MESH_IDX, std::vector<unsigned short>{
        0, 2, 1, 1, 2, 3,   4, 5, 6, 5, 7, 6,   0, 1, 4, 1, 5, 4,
        2, 6, 3, 3, 6, 7,   0, 4, 2, 2, 4, 6,   1, 3, 5, 3, 7, 5 });
    return mesh;
}

// An n x n grid of quads in the XZ plane: flat, so it simplifies well.
static mesh_ptr grid(int n, unsigned int idx_stride = 2)
{
    auto mesh = new_mesh("grid");
    std::vector<vec3s> vx;
    // Both loops include n, as n quads in a row need n + 1 vertices. For n = 20 that makes 21 * 21
    // = 441 vertices and 20 * 20 * 6 = 2400 indices.
    for (int z = 0; z <= n; z++)
        for (int x = 0; x <= n; x++)
            vx.push_back({ (float)x, 0, (float)z });
    fill(mesh.get(), MESH_VX, vx);

    std::vector<unsigned int> idx;
    for (int z = 0; z < n; z++) {
        for (int x = 0; x < n; x++) {
            // The corners of one quad: a and b on this row, c and d one row of n + 1 vertices
            // further. The first quad for n = 20 has 0, 1, 21 and 22. Both triangles, a c b and b
            // c d, wind the same way.
            unsigned int a = z * (n + 1) + x, b = a + 1, c = a + n + 1, d = c + 1;
            for (unsigned int v : { a, c, b, b, c, d })
                idx.push_back(v);
        }
    }
    if (idx_stride == 4) {
        fill(mesh.get(), MESH_IDX, idx);
    } else {
        fill(mesh.get(), MESH_IDX, std::vector<unsigned short>(idx.begin(), idx.end()));
    }
    return mesh;
}

TEST(mesh, optimize_welds_identical_vertices)
{
    for (unsigned int stride : { 2u, 4u }) {
        auto mesh = split_quad(stride);
        auto before = triangles(mesh.get());

        testing::internal::CaptureStderr();
        mesh_optimize(mesh.get());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("remapping mesh vertices vx: 6 -> 4\n"), std::string::npos) << err;

        EXPECT_EQ(mesh_nr_vx(mesh.get()), 4u) << stride;
        EXPECT_EQ(mesh_nr(mesh.get(), MESH_TX), 4u) << stride;
        EXPECT_EQ(mesh_nr_norm(mesh.get()), 4u) << stride;
        EXPECT_EQ(mesh_nr_idx(mesh.get()), 6u) << stride;
        // Indices come out 16 bits wide for both inputs, since four vertices fit easily.
        EXPECT_EQ(mesh_idx_stride(mesh.get()), 2u) << stride;
        EXPECT_EQ(triangles(mesh.get()), before) << stride;

        // vertices numbered in order of first use
        unsigned short next = 0;
        // An index may repeat an earlier one or be the next unused number, but not skip ahead: 0 1
        // 2 0 2 3 passes, while a list starting with 1 fails at once.
        for (size_t i = 0; i < 6; i++) {
            unsigned short v = mesh_idx(mesh.get())[i];
            EXPECT_LE(v, next) << stride;
            if (v == next)
                next++;
        }
    }
}

TEST(mesh, optimize_keeps_what_differs)
{
    // the same corners with other texture coordinates are other vertices
    auto seam = split_quad(2);
    ((vec2s *)mesh_tx(seam.get()))[3] = { 0.5f, 0.5f };
    // Vertex 3 now differs from vertex 0 in its texture coordinate, which leaves vertex 4 folding
    // into vertex 2 as the only weld: 6 - 1 = 5.
    mesh_optimize(seam.get());
    EXPECT_EQ(mesh_nr_vx(seam.get()), 5u);
    EXPECT_EQ(mesh_nr(seam.get(), MESH_TX), 5u);

    // nothing to weld: counts stay, triangles survive the reordering
    auto box = cube();
    ASSERT_FALSE(cerr_failed(mesh_attr_alloc(box.get(), MESH_NORM, 12, 8)));
    // The address is kept to show later that the empty kind's storage was not replaced.
    void *norm = mesh_norm(box.get());
    auto before = triangles(box.get());
    mesh_optimize(box.get());
    EXPECT_EQ(mesh_nr_vx(box.get()), 8u);
    EXPECT_EQ(mesh_nr_idx(box.get()), 36u);
    EXPECT_EQ(triangles(box.get()), before);
    // a kind with no elements is neither remapped nor resized
    EXPECT_EQ(mesh_norm(box.get()), norm);
    EXPECT_EQ(mesh_nr_norm(box.get()), 0u);
}

TEST(mesh, optimize_leaves_unusable_meshes_alone)
{
    // Each row damages a good quad in one way and names a piece of the expected message. The quad
    // has vertices 0 to 3, so index 4 is the first one out of range; four indices leave one over
    // after a whole triangle.
    struct {
        const char                  *what;
        std::function<void(mesh_t *)> spoil;
        const char                  *message;
    } cases[] = {
        { "no vertex data", [](mesh_t *m) {
              mesh_attr_alloc(m, MESH_VX, 12, 4);
              mesh_attr_alloc(m, MESH_TX, 8, 4);
          }, "@mesh_optimize] error: " },
        { "no indices", [](mesh_t *m) { m->attr[MESH_IDX].nr = 0; }, "make no whole triangles" },
        { "odd index count", [](mesh_t *m) { m->attr[MESH_IDX].nr = 4; }, "make no whole triangles" },
        { "index past the vertices", [](mesh_t *m) { mesh_idx(m)[5] = 4; }, "past 4 vertices" },
        { "short attribute", [](mesh_t *m) { m->attr[MESH_TX].nr = 3; }, "attr 1 has 3 elements" },
        { "positions of 2 floats", [](mesh_t *m) { m->attr[MESH_VX].stride = 8; }, "no usable positions" },
    };

    for (auto &c : cases) {
        auto mesh = quad_mesh();
        c.spoil(mesh.get());
        // Taken after the damage, so the comparison covers what mesh_optimize did and not the
        // damage itself.
        struct mesh before = *mesh;
        // Reads six indices even where the count was lowered, because changing nr leaves the
        // storage at its full size.
        std::vector<unsigned short> idx(mesh_idx(mesh.get()), mesh_idx(mesh.get()) + 6);

        testing::internal::CaptureStderr();
        mesh_optimize(mesh.get());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
        EXPECT_EQ(memcmp(&before, mesh.get(), sizeof(before)), 0) << c.what;
        EXPECT_EQ(memcmp(idx.data(), mesh_idx(mesh.get()), 12), 0) << c.what;
    }
}

TEST(mesh, optimize_goes_on_when_a_shrink_fails)
{
    // With the library on its own allocator, the logger started and no debug
    // line formatted, the first allocation is the remap table and the second
    // the position shrink.
    log_verbose("start the logger\n");
    log_floor = LOG_NORMAL;
    auto mesh = split_quad(4);
    auto before = triangles(mesh.get());

    // One allocation passes and the second fails. The fixture and the triangle list are built
    // before this, so their allocations do not use up the countdown.
    mem_fail_inject(1);
    testing::internal::CaptureStderr();
    mesh_optimize(mesh.get());
    std::string err = testing::internal::GetCapturedStderr();
    mem_fail_inject(-1);

    EXPECT_NE(err.find("] mesh 'quad' attr 0 resize failed\n"), std::string::npos) << err;
    // The count drops to 4 although the block could not be made smaller; a shrink that fails costs
    // memory, not correctness, and the texture coordinates are still handled after it.
    EXPECT_EQ(mesh_nr_vx(mesh.get()), 4u);
    EXPECT_EQ(mesh_nr(mesh.get(), MESH_TX), 4u);
    EXPECT_EQ(triangles(mesh.get()), before);
}

TEST(mesh, optimize_keeps_32_bit_indices_past_65536_vertices)
{
    auto mesh = new_mesh("big");
    // Divisible by 3, so the indices make whole triangles (21846 of them), and large enough that
    // the last index, 65537, does not fit in 16 bits.
    const unsigned int nr = 65538;
    std::vector<vec3s> vx;
    std::vector<unsigned int> idx;
    for (unsigned int i = 0; i < nr; i++) {
        // The pair i % 256 and i / 256 is different for each i, so no two vertices are equal and
        // welding must keep all of them.
        vx.push_back({ (float)(i % 256), (float)(i / 256), (float)(i % 3) });
        idx.push_back(i);
    }
    fill(mesh.get(), MESH_VX, vx);
    fill(mesh.get(), MESH_IDX, idx);

    log_floor = LOG_NORMAL;
    mesh_optimize(mesh.get());
    EXPECT_EQ(mesh_nr_vx(mesh.get()), nr);
    EXPECT_EQ(mesh_nr_idx(mesh.get()), nr);
    ASSERT_EQ(mesh_idx_stride(mesh.get()), 4u);
    auto *list = (unsigned int *)mesh_idx(mesh.get());
    // The highest vertex number still appears; indices cut to 16 bits could not reach 65537.
    EXPECT_EQ(*std::max_element(list, list + nr), nr - 1);

    // its levels cannot be 16-bit lists: no list comes with no count
    unsigned short *lod = (unsigned short *)1;
    float error = 1;
    size_t count = mesh_idx_to_lod(mesh.get(), 0, &lod, &error);
    // A list and a count go together: either both are there or neither is. The junk address set
    // above would show up if the output were left unwritten.
    EXPECT_EQ(lod == NULL, count == 0);
    mem_free(lod);
}

TEST(mesh, optimiser_allocates_through_the_engine)
{
    void *p = meshopt_alloc(16);
    EXPECT_NE(p, nullptr);
    meshopt_dealloc(p);

    // the library has no failure path: running out stops the process
    EXPECT_DEATH({
        mesh_init();
        auto mesh = split_quad(4);
        log_verbose("start the logger\n");
        log_floor = LOG_NORMAL;
        // remap table, then the library's first scratch block
        mem_fail_inject(1);
        mesh_optimize(mesh.get());
    }, "");
}

// -- levels of detail -------------------------------------------------------------------

TEST(mesh, lod_lists_stay_inside_the_mesh)
{
    for (unsigned int stride : { 2u, 4u }) {
        auto mesh = grid(20, stride);
        size_t nr_idx = mesh_nr_idx(mesh.get());
        // Copied as bytes, so one comparison serves both index widths.
        std::vector<char> idx_before((char *)mesh_idx(mesh.get()),
                                     (char *)mesh_idx(mesh.get()) + mesh_idx_sz(mesh.get()));

        for (int lod = 0; lod < 5; lod++) {
            unsigned short *idx = NULL;
            // Starts negative, so a call that forgot to write the error would fail the sign check
            // below.
            float error = -100;
            size_t nr = mesh_idx_to_lod(mesh.get(), lod, &idx, &error);
            ASSERT_NE(idx, nullptr) << lod;
            // Each level halves the limit: of 2400 indices, level 0 may keep 1200 and level 4 at
            // most 75.
            EXPECT_LE(nr, nr_idx >> (lod + 1)) << lod;
            EXPECT_EQ(nr % 3, 0u) << lod;
            // a regular attempt: never negative, not even -0
            EXPECT_FALSE(std::signbit(error)) << lod << " " << error;
            for (size_t i = 0; i < nr; i++)
                ASSERT_LT(idx[i], mesh_nr_vx(mesh.get())) << lod << " " << i;
            mem_free(idx);
        }

        // the mesh is never touched, also with 32-bit indices
        EXPECT_EQ(mesh_idx_stride(mesh.get()), stride);
        EXPECT_EQ(memcmp(idx_before.data(), mesh_idx(mesh.get()), idx_before.size()), 0);
    }
}

TEST(mesh, lod_falls_back_to_sloppy_simplification)
{
    // a cube's corners cannot go within the error bound: the fallback list
    // comes back, marked by a negated error (-0 included)
    auto mesh = cube();
    for (int lod = 0; lod < 3; lod++) {
        unsigned short *idx = NULL;
        // Starts positive, the opposite of what is expected, so the sign must come from the call.
        // signbit is needed because -0 < 0 is false.
        float error = 100;
        size_t nr = mesh_idx_to_lod(mesh.get(), lod, &idx, &error);
        ASSERT_NE(idx, nullptr);
        EXPECT_TRUE(std::signbit(error)) << lod << " " << error;
        // The limit is the full 36 indices and not the halved target, as the fallback is not held
        // to the target of its level.
        EXPECT_LE(nr, 36u) << lod;
        EXPECT_EQ(nr % 3, 0u) << lod;
        for (size_t i = 0; i < nr; i++)
            EXPECT_LT(idx[i], 8) << lod;
        mem_free(idx);
    }
}

// A split quad whose corner 3 (at corner 0's place) follows joint `j3`;
// the others follow joint 0.
static mesh_ptr skinned_split_quad(unsigned int j3)
{
    auto mesh = split_quad(2);
    struct uvec4s { unsigned int j[4]; };
    std::vector<uvec4s> joints(6, uvec4s{ { 0, 0, 0, 0 } });
    // Vertex 3 lies where vertex 0 does. With j3 = 0 the two can be welded; with j3 = 1 they would
    // move apart under animation and must stay separate.
    joints[3].j[0] = j3;
    fill(mesh.get(), MESH_JOINTS, joints);
    // 24 floats at a stride of 16 bytes are six elements of four weights, each set adding up to 1.
    fill(mesh.get(), MESH_WEIGHTS, std::vector<float>(6 * 4, 0.25f), 16);
    return mesh;
}

// The welded depth list draws the very triangles of the mesh (positions and
// winding), reading each position once however many vertices repeat it,
// except where vertices at one place follow different joints.
TEST(mesh, shadow_weld_keeps_the_triangles_and_shares_positions)
{
    // The expected count is that of different positions, 4 for the quads and 8 for the cube. The
    // last row has 5, because the corner on joint 1 cannot share with its twin.
    struct {
        const char  *what;
        mesh_ptr    mesh;
        size_t      nr_used;
    } cases[] = {
        { "corners repeated, 16-bit", split_quad(2), 4 },
        { "corners repeated, 32-bit", split_quad(4), 4 },
        { "nothing to weld", cube(), 8 },
        { "skinned, one skin", skinned_split_quad(0), 4 },
        { "skinned, a corner on another joint", skinned_split_quad(1), 5 },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        mesh_t *mesh = c.mesh.get();
        unsigned short *idx = nullptr;
        size_t nr_used = 0;
        size_t nr = mesh_idx_to_shadow_weld(mesh, &idx, &nr_used);
        ASSERT_NE(idx, nullptr);
        ASSERT_EQ(nr, mesh_nr_idx(mesh));
        EXPECT_EQ(nr_used, c.nr_used);

        // Positions only: the texture coordinates are what the weld ignores.
        auto positions = [](std::vector<tri> tris) {
            // Clearing the texture coordinates can change how triangles compare, so the list has
            // to be sorted again afterwards.
            for (auto &t : tris)
                for (auto &corner : t)
                    corner[3] = corner[4] = 0;
            std::sort(tris.begin(), tris.end());
            return tris;
        };
        // Has to be taken before the new list replaces the mesh's indices below.
        auto before = positions(triangles(mesh));
        std::vector<unsigned short> list(idx, idx + nr);
        mem_free(idx);
        // Installs the welded list over the untouched vertices, so that triangles() reads what the
        // list would draw. The copy made above lets the returned block be freed first.
        fill(mesh, MESH_IDX, list);
        EXPECT_EQ(positions(triangles(mesh)), before);
    }

    auto mesh = cube();
    // 35 indices make no whole triangles. Both outputs hold junk beforehand, so the checks show
    // that a refusal resets the pointer and the count.
    mesh->attr[MESH_IDX].nr = 35;
    unsigned short *idx = (unsigned short *)1;
    size_t nr_used = 5;
    testing::internal::CaptureStderr();
    EXPECT_EQ(mesh_idx_to_shadow_weld(mesh.get(), &idx, &nr_used), 0u);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(idx, nullptr);
    EXPECT_EQ(nr_used, 0u);

    // A skin with fewer elements than positions makes no list.
    auto short_skin = skinned_split_quad(0);
    // Five joint elements for six positions: vertex 5 would have no joints to compare, so both
    // shadow functions refuse the mesh.
    short_skin->attr[MESH_JOINTS].nr = 5;
    EXPECT_EQ(mesh_idx_to_shadow_weld(short_skin.get(), &idx, &nr_used), 0u);
    EXPECT_EQ(idx, nullptr);
    float error = 0;
    EXPECT_EQ(mesh_idx_to_shadow_lod(short_skin.get(), &idx, &error), 0u);
    EXPECT_EQ(idx, nullptr);
}

TEST(mesh, lod_of_unusable_meshes_is_empty)
{
    // Three rows must be refused with all outputs cleared. Level 200 is valid but shifts by more
    // than a size_t has bits, which C++ leaves undefined, so its target has to be settled as 0
    // without such a shift.
    struct {
        const char  *what;
        int         lod;
        size_t      nr_idx;
    } cases[] = {
        { "negative level", -1, 36 },
        { "odd index count", 0, 35 },
        { "no indices", 0, 0 },
        { "level past every shift", 200, 36 },
    };
    for (auto &c : cases) {
        auto mesh = cube();
        // Only the count changes; the array keeps its 36 entries, so even a row with a wrong count
        // has readable storage behind it.
        mesh->attr[MESH_IDX].nr = c.nr_idx;
        unsigned short *idx = (unsigned short *)1;
        float error = 5;
        testing::internal::CaptureStderr();
        size_t nr = mesh_idx_to_lod(mesh.get(), c.lod, &idx, &error);
        // The text is dropped on purpose, and the capture is closed before the branch so that the
        // next row can start its own.
        testing::internal::GetCapturedStderr();
        if (c.lod > 100) {
            // a target of 0: the fallback makes whatever it can
            EXPECT_NE(idx, nullptr) << c.what;
            EXPECT_LE(nr, 36u) << c.what;
            mem_free(idx);
            continue;
        }
        EXPECT_EQ(nr, 0u) << c.what;
        EXPECT_EQ(idx, nullptr) << c.what;
        EXPECT_EQ(error, 0.0f) << c.what;
    }
}
