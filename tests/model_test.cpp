// Models on a real GL context (tools/with-display.sh): GPU models made from
// small meshes, their LOD lists and boxes, textured models and their slots,
// entities and their boxes, model queues and the reference chain
// queue -> textured model -> model -> program.
#include <gtest/gtest.h>

#include "core/camera.h"
#include "core/librarian.h"
#include "core/light.h"
#include "core/mesh.h"
#include "core/messagebus.h"
#include "core/model.h"
#include "core/render-gl.h"
#include "core/render-common.h"
#include "core/scene.h"
#include "core/shader.h"
#include "core/view.h"
#include "core/vorn.h"

#include "gl_test_fixture.h"
#include "test_files.h"

#include <png.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// -- helpers ----------------------------------------------------------------

static void png_write_cb(png_structp png, png_bytep data, size_t len)
{
    // libpng hands back the pointer that png_set_write_fn was given, here the output vector. It
    // calls this once per piece of the file, so the bytes must be appended; assigning them would
    // keep just the last piece.
    auto *out = (std::vector<unsigned char> *)png_get_io_ptr(png);
    out->insert(out->end(), data, data + len);
}

// Nothing is buffered outside the vector, so there is nothing to flush. The empty function still
// has to be passed: with NULL, libpng falls back to its own flush, which treats the io pointer as
// a FILE.
static void png_flush_cb(png_structp) {}

// An 8-bit RGB or RGBA PNG of one colour.
static std::vector<unsigned char> make_png(int w, int h, bool alpha)
{
    std::vector<unsigned char> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, png_write_cb, png_flush_cb);
    int comps = alpha ? 4 : 3;
    png_set_IHDR(png, info, w, h, 8, alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // One row serves for the whole image, and its alpha byte is 200 like the colour bytes. A 2 x 2
    // RGBA image has an 8-byte row, written twice.
    std::vector<unsigned char> row(w * comps, 200);
    for (int y = 0; y < h; y++)
        png_write_row(png, row.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// A PNG of any colour type and depth from its raw rows; palette images get
// the palette and, when given, a tRNS chunk.
static std::vector<unsigned char> encode_png(int w, int h, int color_type, int depth,
                                             const std::vector<unsigned char> &rows,
                                             const std::vector<png_color> &palette = {},
                                             const std::vector<png_byte> &trns = {})
{
    std::vector<unsigned char> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, png_write_cb, png_flush_cb);
    png_set_IHDR(png, info, w, h, depth, color_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The palette and transparency must be set before png_write_info, which is the call that
    // writes their chunks. The palette must also come before tRNS. Both stay empty for image types
    // without a palette.
    if (!palette.empty())
        png_set_PLTE(png, info, palette.data(), (int)palette.size());
    if (!trns.empty())
        png_set_tRNS(png, info, trns.data(), (int)trns.size(), NULL);
    png_write_info(png, info);
    // The row length comes from the data, not from the width and depth: two bytes for a 3 x 2
    // one-bit image give a stride of 1. The caller must pass h above zero and rows exactly as long
    // as the header implies, because png_write_row reads by the header and does not know the
    // vector's size.
    size_t stride = rows.size() / h;
    for (int y = 0; y < h; y++)
        png_write_row(png, rows.data() + y * stride);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Reads the format the GL backend recorded, which can differ from the one asked for: raw
// three-byte maps come back as TEX_FMT_RGBA8.
static texture_format tex_format(texture_t *tex)
{
    return gl_texture(tex)->format;
}

// -- fixture ----------------------------------------------------------------

class model_fixture : public gl_fixture {
protected:
    // This initialiser runs when the fixture is constructed, ahead of SetUp and gl_open. The tests
    // use the pointer to look at state the renderer tracks, such as the bound vertex array, the
    // textures per slot and the cull mode.
    struct renderer     *r = gl_renderer(&rt);
    struct shader_prog  *prog = NULL;     // "model": every model sampler
    struct shader_prog  *ui = NULL;       // "ui": base colour only
    // Root of the asset directory, with a trailing slash. A file written to base + "asset/tex.png"
    // is then asked for as "tex.png".
    std::string         base;

    void SetUp() override
    {
        gl_open(32, 32, "model test");
        // A fatal assertion inside gl_open returns from gl_open alone, so SetUp has to look for
        // the failure itself or it would go on without a context.
        if (HasFatalFailure())
            return;
        mesh_init();

        // PNG assets come from a directory of this test's own.
        base = testing::TempDir() + "model_test_assets/";
        std::filesystem::create_directories(base + "asset");
        ASSERT_FALSE(cerr_failed(librarian_init(base.c_str())));

        prog = load("model");
        ui = load("ui");
        ASSERT_NE(prog, nullptr);
        ASSERT_NE(ui, nullptr);
    }

    void TearDown() override
    {
        // gtest runs TearDown even after SetUp failed. Without a window there is nothing to check
        // or close, and the programs may still be NULL if SetUp stopped early, hence the separate
        // tests on them. The counts are read before gl_close, while the programs are still there.
        if (!win)
            return;
        // The list holds the only reference once every model is gone.
        if (prog) {
            EXPECT_EQ(prog->ref.count, 1) << "a model kept its program";
        }
        if (ui) {
            EXPECT_EQ(ui->ref.count, 1) << "a model kept its program";
        }
        gl_close();
    }

    // A mesh from positions and 16-bit indices.
    struct mesh *mesh_of(std::vector<float> vx, std::vector<unsigned short> idx,
                         bool fix_origin = false)
    {
        // The mesh comes back with one reference, which the caller must put. An empty vector
        // leaves its attribute out altogether, which is how the refusal test gets meshes without
        // positions or without indices.
        struct mesh *m = ref_new(mesh, .name = "m", .fix_origin = fix_origin);
        EXPECT_NE(m, nullptr);
        if (!vx.empty()) {
            // The stride is 12 bytes for three floats and the count is in vertices, so the quad's
            // 12 floats are passed as 4 elements. Indices below have a stride of 2 and a count of
            // single indices.
            EXPECT_FALSE(cerr_failed(mesh_attr_dup(m, MESH_VX, vx.data(), 12, vx.size() / 3)));
        }
        if (!idx.empty()) {
            EXPECT_FALSE(cerr_failed(mesh_attr_dup(m, MESH_IDX, idx.data(), 2, idx.size())));
        }
        return m;
    }

    // The unit quad in the XY plane, counter-clockwise seen from +Z.
    struct mesh *quad(float z = 0)
    {
        return mesh_of({ -1, -1, z,  1, -1, z,  1, 1, z,  -1, 1, z }, { 0, 1, 2, 0, 2, 3 });
    }

    // A box from (-1, 0, -1) to (1, 2, 1).
    struct mesh *box(void)
    {
        // Four corners are enough: they form one slanted quad whose lowest and highest coordinates
        // are those of the box. The tests depend on its extents, not on closed sides, and it is
        // still just two triangles.
        return mesh_of({ -1, 0, -1,  1, 0, -1,  1, 2, 1,  -1, 2, 1 }, { 0, 1, 2, 0, 2, 3 });
    }

    // A bumpy n x n grid: enough triangles for the simplifier to work on.
    struct mesh *grid(int n)
    {
        // An n x n grid has (n + 1) squared vertices and 6 * n * n indices: n = 24 gives 625
        // vertices and 3456 indices. The indices are 16 bits wide, so n must not go above 255,
        // where the vertex count reaches 65536.
        std::vector<float> vx;
        std::vector<unsigned short> idx;
        for (int y = 0; y <= n; y++)
            for (int x = 0; x <= n; x++) {
                vx.push_back((float)x);
                vx.push_back((float)y);
                // The height changes from vertex to vertex so that removing vertices moves the
                // surface. A flat grid could be simplified without error, and the tests need
                // levels with an error above zero.
                vx.push_back(0.3f * sinf((float)x * 0.7f) * cosf((float)y * 0.5f));
            }
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++) {
                // The corners of a cell are a and b on the lower row, c and d above them. With n =
                // 2, the cell x = 1, y = 1 has a = 4, b = 5, c = 7, d = 8 and gives triangles 4 5
                // 8 and 4 8 7, both counter-clockwise from +Z.
                unsigned short a = (unsigned short)(y * (n + 1) + x), b = a + 1;
                unsigned short c = (unsigned short)(a + n + 1), d = c + 1;
                idx.insert(idx.end(), { a, b, d, a, d, c });
            }
        return mesh_of(vx, idx);
    }

    // Builds a GPU model, with the "model" program unless another is given. The caller keeps its
    // reference to the mesh and gets one to the model. A failed make is reported without stopping
    // the test and yields NULL, so callers assert on the result where they go on to use it.
    struct model3d *model(struct mesh *mesh, struct shader_prog *p = NULL,
                          const char *name = "model", bool fix_origin = false,
                          bool skip_aabb = false)
    {
        cres(struct model3d *) res = ref_new_checked(model3d, .name = name, .prog = p ? p : prog,
                                                     .mesh = mesh, .fix_origin = fix_origin,
                                                     .skip_aabb = skip_aabb);
        EXPECT_FALSE(cerr_failed(res.err));
        return res.val;
    }

    // A textured model of a fresh quad model, the model's reference handed over.
    struct model3dtx *txmodel(struct shader_prog *p = NULL, const char *name = "model")
    {
        struct mesh *mesh = quad();
        struct model3d *m = model(mesh, p, name);
        ref_put(mesh);
        // With consume set, the next taker absorbs this reference instead of adding one. The
        // model's count stays at 1 and putting the textured model frees the model too. Without it
        // the local reference would be left over and TearDown would find the program still in use.
        m->ref.consume = true;
        struct model3dtx *txm = ref_new(model3dtx, .model = m);
        EXPECT_NE(txm, nullptr);
        return txm;
    }
};

// -- GPU model --------------------------------------------------------------

TEST_F(model_fixture, model_refuses_what_it_cannot_draw)
{
    struct mesh *good = quad();
    // Each of the next three meshes breaks a single rule, so a refusal can be tied to it. In the
    // last one there are three vertices, numbered 0 to 2, and the second triangle uses index 3,
    // the first value out of range.
    struct mesh *no_vx = mesh_of({}, { 0, 1, 2 });
    struct mesh *no_idx = mesh_of({ 0, 0, 0,  1, 0, 0,  0, 1, 0 }, {});
    struct mesh *past_end = mesh_of({ 0, 0, 0,  1, 0, 0,  0, 1, 0 }, { 0, 1, 2,  1, 3, 2 });

    struct {
        const char          *what;
        const char          *name;
        struct shader_prog  *prog;
        struct mesh         *mesh;
    } cases[] = {
        { "no program", "x", NULL, good },
        { "no mesh", "x", prog, NULL },
        { "no name", NULL, prog, good },
        { "no positions", "x", prog, no_vx },
        { "no indices", "x", prog, no_idx },
        { "an index at the vertex count", "x", prog, past_end },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        cres(struct model3d *) res = ref_new_checked(model3d, .name = c.name, .prog = c.prog,
                                                     .mesh = c.mesh);
        // The error must come without a half-made object, and the program's count must be back at
        // the one reference held by the list. A refusal after the program was taken would show up
        // here as 2.
        EXPECT_EQ(res.err.err, CERR_INVALID_ARGUMENTS);
        EXPECT_EQ(res.val, nullptr);
        EXPECT_EQ(prog->ref.count, 1);
    }
    EXPECT_EQ(ref_class_model3d.nr_active, 0u);

    ref_put(good);
    ref_put(no_vx);
    ref_put(no_idx);
    ref_put(past_end);
}

TEST_F(model_fixture, model_from_a_quad)
{
    struct mesh *mesh = quad(0.5f);
    struct model3d *m = model(mesh, NULL, "quad");
    ASSERT_NE(m, nullptr);

    // The model owns copies; the mesh can go at once.
    std::vector<float> vx(mesh_vx(mesh), mesh_vx(mesh) + 12);
    ref_put(mesh);

    EXPECT_STREQ(m->name, "quad");
    EXPECT_EQ(m->prog, prog);
    // One reference belongs to the program list and one to the new model. It falls back to 1 at
    // the end of the test, when the model is put.
    EXPECT_EQ(prog->ref.count, 2);
    EXPECT_TRUE(m->cull_face);
    EXPECT_TRUE(m->depth_testing);
    EXPECT_FALSE(m->alpha_blend);
    EXPECT_FALSE(m->skip_shadow);
    EXPECT_EQ(m->draw_type, (unsigned int)DRAW_TYPE_TRIANGLES);
    EXPECT_EQ(m->nr_vertices, 4u);
    EXPECT_EQ(m->nr_faces[0], 6u);
    EXPECT_GE(m->nr_lods, 1u);
    EXPECT_EQ(m->lod_min, 0u);
    EXPECT_LE(m->lod_max, m->nr_lods - 1);
    EXPECT_EQ(m->aabb[0][0], -1.0f);
    EXPECT_EQ(m->aabb[1][1], 1.0f);
    EXPECT_EQ(m->aabb[1][2], 0.5f);

    // Sizes are in bytes: four vertices of three floats make 48, and six 16-bit indices make 12.
    ASSERT_EQ(m->collision_vxsz, 48u);
    EXPECT_EQ(std::vector<float>(m->collision_vx, m->collision_vx + 12), vx);
    ASSERT_EQ(m->collision_idxsz, 12u);
    EXPECT_EQ(m->collision_idx[2], 2);

    // The vertex buffer follows the program's layout; index 0 is the full list.
    struct buffer *vb = gl_buffer(&m->buffers[ATTR_POSITION]);
    EXPECT_TRUE(vb->loaded);
    // The vertex buffer is named after the mesh, which mesh_of calls "m", while index buffers
    // carry the model's name and their level.
    EXPECT_STREQ(vb->name, "m:vx");
    EXPECT_EQ(vb->size, 4u * prog->stride);
    struct buffer *ib = gl_buffer(&m->index[0]);
    EXPECT_TRUE(ib->loaded);
    EXPECT_STREQ(ib->name, "quad:index0");
    EXPECT_EQ(ib->size, 12u);
    // Made, not current.
    EXPECT_EQ(r->vertex_array, nullptr);

    // The name is a printf-style format with its arguments, so a name that contains a percent sign
    // must not be passed as the format itself.
    model3d_set_name(m, "%s-%d", "renamed", 2);
    EXPECT_STREQ(m->name, "renamed-2");

    ref_put(m);
    EXPECT_EQ(prog->ref.count, 1);
}

TEST_F(model_fixture, model_origin_and_box)
{
    // The mesh spans Y from 2 to 4. Fixing the origin lowers it by 2, so its box runs from 0 to 2;
    // X and Z are already centred and stay put. The third row shows that the fix depends on the
    // box: with skip_aabb set the positions do not move, even though fix_origin is asked for.
    struct {
        const char  *what;
        bool        fix_origin;
        bool        skip_aabb;
        float       dy;         // how far the positions moved in Y
        vec3        min, max;
    } cases[] = {
        { "as is", false, false, 0, { -1, 2, -1 }, { 1, 4, 1 } },
        { "fixed origin", true, false, -2, { -1, 0, -1 }, { 1, 2, 1 } },
        { "no box", true, true, 0, { 0, 0, 0 }, { 0, 0, 0 } },
        { "no box, no fix", false, true, 0, { 0, 0, 0 }, { 0, 0, 0 } },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A flat list of x, y, z, so i % 3 == 1 in the check below picks the Y values, the ones
        // expected to move by dy.
        std::vector<float> vx = { -1, 2, -1,  1, 2, -1,  1, 4, 1,  -1, 4, 1 };
        struct mesh *mesh = mesh_of(vx, { 0, 1, 2, 0, 2, 3 });
        struct model3d *m = model(mesh, NULL, "box", c.fix_origin, c.skip_aabb);
        ASSERT_NE(m, nullptr);
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(m->aabb[0][k], c.min[k]) << k;
            EXPECT_EQ(m->aabb[1][k], c.max[k]) << k;
        }
        EXPECT_EQ(m->skip_aabb, c.skip_aabb);
        // The collision copy holds the (possibly moved) positions.
        for (size_t i = 0; i < vx.size(); i++)
            EXPECT_EQ(m->collision_vx[i], vx[i] + (i % 3 == 1 ? c.dy : 0)) << i;
        ref_put(mesh);
        ref_put(m);
    }
}

TEST_F(model_fixture, model_box_extents)
{
    struct mesh *mesh = quad();
    struct model3d *m = model(mesh);
    ref_put(mesh);
    ASSERT_NE(m, nullptr);

    // Corners stored the wrong way round still give positive extents.
    vec3 min = { 3, 4, 5 }, max = { 1, 1, 1 };
    vec3_dup(m->aabb[0], min);
    vec3_dup(m->aabb[1], max);
    EXPECT_EQ(model3d_aabb_X(m), 2.0f);
    EXPECT_EQ(model3d_aabb_Y(m), 3.0f);
    EXPECT_EQ(model3d_aabb_Z(m), 4.0f);
    vec3 c;
    // The centre is the midpoint of the two corners, so their order does not matter: (3 + 1) / 2 =
    // 2, (4 + 1) / 2 = 2.5 and (5 + 1) / 2 = 3.
    model3d_aabb_center(m, c);
    EXPECT_EQ(c[0], 2.0f);
    EXPECT_EQ(c[1], 2.5f);
    EXPECT_EQ(c[2], 3.0f);
    ref_put(m);
}

TEST_F(model_fixture, model_32bit_indices)
{
    // Indices given as 32-bit values are accepted when they fit 16 bits. 70000 is above 65535; cut
    // to 16 bits it would turn into 4464 without notice, so the make has to refuse it.
    struct {
        const char      *what;
        unsigned int    last;
        cerr_enum       err;
    } cases[] = {
        { "narrowed", 3, CERR_OK },
        { "too wide", 70000, CERR_INVALID_ARGUMENTS },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        float vx[] = { -1, -1, 0,  1, -1, 0,  1, 1, 0,  -1, 1, 0 };
        unsigned int idx[] = { 0, 1, 2, 0, 2, c.last };
        struct mesh *mesh = ref_new(mesh, .name = "wide");
        ASSERT_FALSE(cerr_failed(mesh_attr_dup(mesh, MESH_VX, vx, 12, 4)));
        // A stride of 4 marks the indices as 32-bit, unlike the 2 that mesh_of uses. Six of them
        // take 24 bytes here and 12 in the finished model.
        ASSERT_FALSE(cerr_failed(mesh_attr_dup(mesh, MESH_IDX, idx, 4, 6)));
        cres(struct model3d *) res = ref_new_checked(model3d, .name = "wide", .prog = prog,
                                                     .mesh = mesh);
        EXPECT_EQ(res.err.err, c.err);
        if (res.val) {
            // Drawn and kept as 16-bit indices.
            EXPECT_EQ(res.val->collision_idxsz, 12u);
            EXPECT_EQ(res.val->collision_idx[5], 3);
            EXPECT_EQ(gl_buffer(&res.val->index[0])->size, 12u);
            ref_put(res.val);
        }
        ref_put(mesh);
    }
}

TEST_F(model_fixture, model_levels_of_detail)
{
    struct mesh *mesh = grid(24);
    // The full index count, 24 * 24 * 6 = 3456. Level 0 must keep all of it, and the simpler
    // levels are measured against it.
    size_t n = mesh_nr_idx(mesh);
    struct model3d *m = model(mesh, NULL, "grid");
    ref_put(mesh);
    ASSERT_NE(m, nullptr);

    ASSERT_GE(m->nr_lods, 2u) << "the grid should simplify";
    ASSERT_LE(m->nr_lods, (unsigned int)LOD_MAX);
    EXPECT_EQ(m->nr_faces[0], n);
    EXPECT_EQ(m->lod_errors[0], 0.0f);

    // Counts the levels after 0 whose error is above zero. The highest usable level must equal
    // this count, so a level that was made with a zero error adds to nr_lods but not to lod_max.
    unsigned int positive = 0;
    for (unsigned int l = 1; l < m->nr_lods; l++) {
        SCOPED_TRACE(l);
        // The comparison is with the full list and not with the level before, so nothing is
        // claimed here about how the simpler levels relate to each other.
        EXPECT_LT(m->nr_faces[l], n);
        EXPECT_GE(m->lod_errors[l], 0.0f);
        positive += m->lod_errors[l] > 0;
        struct buffer *ib = gl_buffer(&m->index[l]);
        EXPECT_TRUE(ib->loaded);
        EXPECT_EQ(ib->size, m->nr_faces[l] * 2u);
        EXPECT_EQ(std::string(ib->name), "grid:index" + std::to_string(l));
    }
    // Slots past the last level must hold no buffer, since a level number beyond nr_lods would
    // otherwise find something to draw.
    for (unsigned int l = m->nr_lods; l < LOD_MAX; l++)
        EXPECT_FALSE(gl_buffer(&m->index[l])->loaded);
    EXPECT_EQ(m->lod_max, positive);

    // Requests are clamped into lod_min..lod_max and not refused: -3 becomes the lowest level and
    // 99 the highest, while values at the ends pass unchanged.
    struct { int in, out; } clamps[] = {
        { -3, (int)m->lod_min }, { 99, (int)m->lod_max }, { 0, 0 },
        { (int)m->lod_max, (int)m->lod_max },
    };
    for (auto &c : clamps)
        EXPECT_EQ(model3d_validate_lod(m, c.in), c.out) << c.in;

    ref_put(m);
}

TEST_F(model_fixture, model_without_simpler_levels)
{
    // Two triangles do not simplify: one level, and it is the only one allowed.
    struct mesh *mesh = quad();
    struct model3d *m = model(mesh);
    ref_put(mesh);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->nr_lods, 1u);
    EXPECT_EQ(m->lod_max, 0u);
    for (int lod : { -5, 0, 1, 3, 100 })
        EXPECT_EQ(model3d_validate_lod(m, lod), 0) << lod;
    ref_put(m);
}

TEST_F(model_fixture, model_allocation_failures_unwind)
{
    // Fail each allocation of a make in turn: every failure leaves nothing
    // behind (the sanitizer checks the memory, the program its count).
    bool made = false;
    // Each round lets the make get one allocation further. The first round in which the make
    // succeeds ends the loop, because no allocation is left to fail. The limit of 200 stops a make
    // that never succeeds, and the last check of the test reports that case.
    for (long n = 0; n < 200 && !made; n++) {
        SCOPED_TRACE(n);
        struct mesh *mesh = grid(6);
        cres(struct model3d *) res;
        capture_stderr([&] {
            // The injection is armed after the mesh was built and disarmed straight after the
            // make. Otherwise the failure could hit the mesh, the capture of stderr or gtest
            // itself instead of the model.
            mem_fail_inject(n);
            res = ref_new_checked(model3d, .name = "grid", .prog = prog, .mesh = mesh);
            mem_fail_inject(-1);
        });
        if (res.val) {
            made = true;
            ref_put(res.val);
        } else {
            EXPECT_TRUE(cerr_failed(res.err));
        }
        ref_put(mesh);
        EXPECT_EQ(prog->ref.count, 1);
        // A make that fails while its vertex array is bound has to unbind it as well, or later GL
        // calls would change an object that is gone.
        EXPECT_EQ(r->vertex_array, nullptr);
    }
    EXPECT_TRUE(made);
}

TEST_F(model_fixture, model_drop_deletes_clips_and_joints)
{
    struct mesh *mesh = quad();
    struct model3d *m = model(mesh);
    ref_put(mesh);
    ASSERT_NE(m, nullptr);

    // The joints and clips are built by hand, in the form in which the model owns them: arrays
    // from mem_alloc, names from strdup, children in a dynamic array. The test frees none of them,
    // so whatever the drop forgets is reported as a leak.
    m->nr_joints = 2;
    m->joints = (struct model_joint *)mem_alloc(sizeof(struct model_joint), .nr = 2);
    for (unsigned int j = 0; j < 2; j++) {
        darray_init(m->joints[j].children);
        *darray_add(m->joints[j].children) = 1;
        m->joints[j].name = strdup("joint");
    }
    for (const char *name : { "walk", "run", "idle" }) {
        struct animation *an = darray_add(m->animations);
        an->name = strdup(name);
        an->model = m;
        an->nr_channels = 2;
        an->channels = (struct channel *)mem_alloc(sizeof(struct channel), .nr = 2);
        an->channels[0].time = (float *)mem_alloc(sizeof(float), .nr = 3);
    }

    // Deleting the middle clip moves the last one down.
    animation_delete(&m->animations.elems[1]);
    ASSERT_EQ(darray_count(m->animations), 2u);
    EXPECT_STREQ(m->animations.elems[1].name, "idle");

    // A clip that is not in the model's array is refused.
    struct animation stray = {};
    // The refusal has to leave the record alone: it lives on the stack and its name is a string
    // literal, so neither could be freed. The model pointer is set because the search runs over
    // that model's array.
    stray.model = m;
    stray.name = (char *)"stray";
    std::string err = capture_stderr([&] { animation_delete(&stray); });
    EXPECT_NE(err.find("trying to delete an non-existent animation 'stray'"), std::string::npos);
    EXPECT_EQ(darray_count(m->animations), 2u);

    // The rest goes with the model (the sanitizer reports anything left).
    ref_put(m);
}

TEST_F(model_fixture, model_sound_effects_go_with_it)
{
    struct mesh *mesh = quad();
    struct model3d *m = model(mesh);
    ref_put(mesh);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(list_empty(&m->sfxc.sfxs));

    // An effect without a sound: the drop frees the record and its name.
    auto *sfx = (struct sfx *)mem_alloc(sizeof(struct sfx), .zero = 1);
    sfx->name = strdup("footstep_left");
    // From here on the container owns the record and its strdup'ed name, and the test does not
    // free them. The lookup returns the same pointer, so the record is linked in and not copied.
    sfx_container_add(&m->sfxc, sfx);
    EXPECT_EQ(sfx_get(&m->sfxc, "footstep_left"), sfx);
    ref_put(m);
}

// -- textured model ---------------------------------------------------------

TEST_F(model_fixture, txmodel_without_textures)
{
    struct model3dtx *txm = txmodel();
    ASSERT_NE(txm, nullptr);
    struct model3d *m = txm->model;
    EXPECT_EQ(m->ref.count, 1) << "the handed-over reference is taken over";

    for (auto var : { UNIFORM_MODEL_TEX, UNIFORM_NORMAL_MAP, UNIFORM_EMISSION_MAP }) {
        SCOPED_TRACE(shader_get_var_name(var));
        EXPECT_EQ(model3dtx_loaded_texture(txm, var).err.err, CERR_TEXTURE_NOT_LOADED);
        EXPECT_FALSE(model3dtx_tex_is_ext(txm, var));
    }

    // The texture slots cover the uniforms from UNIFORM_MODEL_TEX to UNIFORM_LUT_TEX, both
    // included; one step outside either end is "not found". An empty slot inside the range is no
    // error for model3dtx_texture, which then returns a NULL texture.
    struct { int var; cerr_enum err; } lookups[] = {
        { UNIFORM_MODEL_TEX - 1, CERR_NOT_FOUND }, { UNIFORM_LUT_TEX + 1, CERR_NOT_FOUND },
        { UNIFORM_LUT_TEX, CERR_OK }, { UNIFORM_SHADOW_MAP, CERR_OK },
    };
    for (auto &l : lookups) {
        cres(texture_t *) res = model3dtx_texture(txm, (enum shader_vars)l.var);
        EXPECT_EQ(res.err.err, l.err) << l.var;
        EXPECT_EQ(res.val, nullptr) << l.var;
        // A failed lookup passes its own error through. A lookup that succeeds but has nothing
        // loaded turns into CERR_TEXTURE_NOT_LOADED, so callers can tell a wrong uniform from an
        // empty slot.
        EXPECT_EQ(model3dtx_loaded_texture(txm, (enum shader_vars)l.var).err.err,
                  l.err ? l.err : CERR_TEXTURE_NOT_LOADED);
    }
    // The base colour slot is set from the start and points at the texture embedded in the
    // textured model, unlike the other slots tried above, which are NULL. A non-NULL result
    // therefore does not mean that a texture is loaded.
    EXPECT_EQ(model3dtx_texture(txm, UNIFORM_MODEL_TEX).val, &txm->texture);

    // Drawing with a program that samples all three plugs black for each.
    GLuint black = (GLuint)texture_id(black_pixel());
    // The renderer tracks textures by the slot the program gave each sampler, so the slot is
    // looked up per program. The check sits between prepare and done because that is when the
    // bindings are meant to hold.
    model3dtx_prepare(txm, prog);
    for (auto var : { UNIFORM_MODEL_TEX, UNIFORM_NORMAL_MAP, UNIFORM_EMISSION_MAP })
        EXPECT_EQ(r->textures[shader_get_texture_slot(prog, var)], black)
            << shader_get_var_name(var);
    model3dtx_done(txm, prog);
    EXPECT_EQ(r->vertex_array, nullptr);

    ref_put(txm);
}

TEST_F(model_fixture, txmodel_creation_errors)
{
    // Twelve zero bytes do double duty: they are enough raw pixels for a 1 x 1 image, and they do
    // not start with the PNG signature, so they fail when passed as PNG data.
    unsigned char px[12] = {};
    texture_t *white = white_pixel();

    // A texture may come from one source: an external texture excludes a buffer and a name, and
    // the normal and emission maps take either a buffer or a name. The last row fails on its
    // second texture, so the base colour loaded before it must be released again.
    struct {
        const char                      *what;
        struct shader_prog              *prog;
        struct model3dtx_init_options   opts;
    } cases[] = {
        { "external and a buffer", NULL, { .tex = white, .texture_buffer = px,
                                           .texture_width = 1, .texture_height = 1 } },
        { "external and a name", NULL, { .tex = white, .texture_name = "a.png" } },
        { "normal buffer and name", NULL, { .normal_name = "n.png", .normal_buffer = px,
                                            .normal_width = 1, .normal_height = 1 } },
        { "emission buffer and name", NULL, { .emission_name = "e.png", .emission_buffer = px,
                                              .emission_width = 1, .emission_height = 1 } },
        { "no sampler for it", ui, { .normal_buffer = px, .normal_width = 1,
                                     .normal_height = 1 } },
        { "missing asset", NULL, { .texture_name = "nowhere.png" } },
        { "PNG that is not", NULL, { .texture_buffer = px, .texture_size = sizeof(px),
                                     .buffers_png = true } },
        { "negative size", NULL, { .texture_buffer = px, .texture_width = -1,
                                   .texture_height = 4 } },
        { "emission after a good base colour", NULL,
          { .emission_name = "nowhere.png", .texture_buffer = px, .texture_width = 1,
            .texture_height = 1 } },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct mesh *mesh = quad();
        struct model3d *m = model(mesh, c.prog);
        ref_put(mesh);
        ASSERT_NE(m, nullptr);

        // The options come from a table, so they are copied, given this round's model and passed
        // to the function under the ref_new_checked macro, which itself takes designated
        // initialisers.
        struct model3dtx_init_options opts = c.opts;
        opts.model = m;
        cres(struct model3dtx *) res;
        capture_stderr([&] {
            res = _ref_new_checked<struct model3dtx>(&ref_class_model3dtx, opts, __LINE__,
                                                     __FILE__);
        });
        EXPECT_EQ(res.err.err, CERR_INVALID_ARGUMENTS);
        EXPECT_EQ(res.val, nullptr);
        // No reference is left on the model.
        EXPECT_EQ(m->ref.count, 1);
        ref_put(m);
    }
    EXPECT_EQ(ref_class_model3dtx.nr_active, 0u);

    cres(struct model3dtx *) res = ref_new_checked(model3dtx, .model = NULL);
    EXPECT_EQ(res.err.err, CERR_INVALID_ARGUMENTS);
}

TEST_F(model_fixture, txmodel_texture_formats)
{
    std::vector<unsigned char> rgb = make_png(2, 2, false), rgba = make_png(2, 2, true);
    // Sixteen zero bytes, exactly 2 x 2 pixels of four bytes for the base colour.
    unsigned char raw[4 * 4] = {};
    // Exactly 2 x 2 three-byte pixels: reading them as four bytes would overrun.
    std::vector<unsigned char> raw3 = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };

    spit(base + "asset/tex.png", std::string(rgba.begin(), rgba.end()));

    // TEX_FMT_MAX in a row stands for a texture that must stay unloaded. The texture_format option
    // applies to the base colour; in the raw row the normal and emission maps ignore it and end up
    // as RGBA8, although the option asks for sRGB.
    struct {
        const char                      *what;
        struct model3dtx_init_options   opts;
        texture_format                  color, normal, emission;
    } cases[] = {
        { "PNG bytes: colours in sRGB, normals linear",
          { .texture_buffer = rgba.data(), .normal_buffer = rgb.data(),
            .emission_buffer = rgb.data(), .texture_size = rgba.size(),
            .normal_size = rgb.size(), .emission_size = rgb.size(), .buffers_png = true },
          TEX_FMT_RGBA8_SRGB, TEX_FMT_RGBA8, TEX_FMT_RGBA8_SRGB },
        { "an asset loads linear", { .texture_name = "tex.png" },
          TEX_FMT_RGBA8, TEX_FMT_MAX, TEX_FMT_MAX },
        { "raw maps are always RGB8",
          { .texture_buffer = raw, .normal_buffer = raw3.data(), .emission_buffer = raw3.data(),
            .texture_width = 2, .texture_height = 2, .normal_width = 2, .normal_height = 2,
            .emission_width = 2, .emission_height = 2, .texture_format = TEX_FMT_RGBA8_SRGB },
          TEX_FMT_RGBA8_SRGB, TEX_FMT_RGBA8, TEX_FMT_RGBA8 },
        { "a buffer wins over a name",
          { .texture_name = "nowhere.png", .texture_buffer = raw, .texture_width = 1,
            .texture_height = 1 },
          TEX_FMT_RGBA8, TEX_FMT_MAX, TEX_FMT_MAX },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct mesh *mesh = quad();
        struct model3d *m = model(mesh);
        ref_put(mesh);
        ASSERT_NE(m, nullptr);
        // The textured model takes this reference over, so the single put at the end of the round
        // frees both objects before the next round starts.
        m->ref.consume = true;

        struct model3dtx_init_options opts = c.opts;
        opts.model = m;
        opts.roughness = 1.5f;
        opts.metallic = -0.25f;
        cres(struct model3dtx *) res = _ref_new_checked<struct model3dtx>(
            &ref_class_model3dtx, opts, __LINE__, __FILE__);
        ASSERT_FALSE(cerr_failed(res.err));
        struct model3dtx *txm = res.val;

        std::pair<texture_t *, texture_format> expect[] = {
            { &txm->texture, c.color }, { &txm->normals, c.normal },
            { &txm->emission, c.emission },
        };
        for (auto &e : expect) {
            if (e.second == TEX_FMT_MAX) {
                EXPECT_FALSE(texture_loaded(e.first));
            } else {
                EXPECT_TRUE(texture_loaded(e.first));
                EXPECT_EQ(tex_format(e.first), e.second);
            }
        }
        // Three-byte pixels arrive whole (the backend keeps 8-bit RGB as RGBA).
        if (c.opts.normal_buffer == raw3.data()) {
            unsigned char out[16];
            // The check looks at the second pixel because it shows the pixel size used for
            // reading: three-byte steps give 4, 5, 6 with a filled-in alpha of 255, while
            // four-byte steps would give 5, 6, 7, 8.
            glGetTextureImage((GLuint)texture_id(&txm->normals), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                              sizeof(out), out);
            EXPECT_EQ(std::vector<int>(out + 4, out + 8), (std::vector<int>{ 4, 5, 6, 255 }));
        }
        // Stored as given, unclamped.
        EXPECT_EQ(txm->mat.roughness, 1.5f);
        EXPECT_EQ(txm->mat.metallic, -0.25f);
        // Not among the options set, so it must be zero and not a leftover value.
        EXPECT_EQ(txm->mat.roughness_oct, 0);
        ref_put(txm);
    }
}

// Every PNG layout reaches the GPU as the pixels it shows, from PNG bytes and
// from an asset alike; an upload that took the decoder's rows for RGB(A)
// would read past them (grey, 1-bit) or show shifted bytes (16-bit, palette).
TEST_F(model_fixture, txmodel_png_layouts_upload_as_pixels)
{
    const std::vector<png_color> pal = { { 10, 20, 30 }, { 40, 50, 60 }, { 70, 80, 90 },
                                         { 200, 210, 220 } };
    using px = std::vector<int>;
    // Rows are packed as in the file, highest bit first. In the one-bit image 0xa0 is 1010 0000,
    // so its three pixels are white, black, white, and 0x60 gives black, white, white. In the
    // two-bit palette image 0xe4 is 11 10 01 00, so the pixels use entries 3, 2 and 1, and the
    // last pair is padding.
    struct {
        const char                  *what;
        int                         w, h, color_type, depth;
        // The 16-bit samples repeat one byte, as in 0xab 0xab. Dropping the low byte and scaling
        // to 8 bits then both give 0xab, so the expected pixels do not depend on which of them the
        // decoder does.
        std::vector<unsigned char>  rows;
        std::vector<png_byte>       trns;
        std::vector<px>             want;     // RGBA, row by row
    } cases[] = {
        { "rgb8", 2, 2, PNG_COLOR_TYPE_RGB, 8,
          { 1, 2, 3, 4, 5, 6,  7, 8, 9, 10, 11, 12 }, {},
          { { 1, 2, 3, 255 }, { 4, 5, 6, 255 }, { 7, 8, 9, 255 }, { 10, 11, 12, 255 } } },
        { "rgba8", 2, 2, PNG_COLOR_TYPE_RGBA, 8,
          { 1, 2, 3, 4, 5, 6, 7, 8,  9, 10, 11, 12, 13, 14, 15, 16 }, {},
          { { 1, 2, 3, 4 }, { 5, 6, 7, 8 }, { 9, 10, 11, 12 }, { 13, 14, 15, 16 } } },
        { "grey8", 2, 2, PNG_COLOR_TYPE_GRAY, 8, { 0, 50,  100, 255 }, {},
          { { 0, 0, 0, 255 }, { 50, 50, 50, 255 }, { 100, 100, 100, 255 },
            { 255, 255, 255, 255 } } },
        { "grey1, odd width", 3, 2, PNG_COLOR_TYPE_GRAY, 1, { 0xa0, 0x60 }, {},
          { { 255, 255, 255, 255 }, { 0, 0, 0, 255 }, { 255, 255, 255, 255 },
            { 0, 0, 0, 255 }, { 255, 255, 255, 255 }, { 255, 255, 255, 255 } } },
        { "grey+alpha8", 2, 2, PNG_COLOR_TYPE_GRAY_ALPHA, 8, { 10, 20, 30, 40,  50, 60, 70, 80 },
          {},
          { { 10, 10, 10, 20 }, { 30, 30, 30, 40 }, { 50, 50, 50, 60 }, { 70, 70, 70, 80 } } },
        { "grey16", 2, 2, PNG_COLOR_TYPE_GRAY, 16,
          { 0x12, 0x12, 0xab, 0xab,  0xff, 0xff, 0x00, 0x00 }, {},
          { { 0x12, 0x12, 0x12, 255 }, { 0xab, 0xab, 0xab, 255 }, { 255, 255, 255, 255 },
            { 0, 0, 0, 255 } } },
        { "rgb16", 2, 1, PNG_COLOR_TYPE_RGB, 16,
          { 0x11, 0x11, 0x22, 0x22, 0x33, 0x33,  0x44, 0x44, 0x55, 0x55, 0x66, 0x66 }, {},
          { { 0x11, 0x22, 0x33, 255 }, { 0x44, 0x55, 0x66, 255 } } },
        { "rgba16", 1, 2, PNG_COLOR_TYPE_RGBA, 16,
          { 1, 1, 2, 2, 3, 3, 4, 4,  9, 9, 8, 8, 7, 7, 6, 6 }, {},
          { { 1, 2, 3, 4 }, { 9, 8, 7, 6 } } },
        { "palette8", 2, 2, PNG_COLOR_TYPE_PALETTE, 8, { 3, 0,  1, 2 }, {},
          { { 200, 210, 220, 255 }, { 10, 20, 30, 255 }, { 40, 50, 60, 255 },
            { 70, 80, 90, 255 } } },
        // has_alpha says no alpha for a palette with tRNS: the chunk is dropped.
        { "palette2 + tRNS, odd width", 3, 1, PNG_COLOR_TYPE_PALETTE, 2, { 0xe4 }, { 0, 128 },
          { { 200, 210, 220, 255 }, { 70, 80, 90, 255 }, { 40, 50, 60, 255 } } },
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The palette is handed over for palette images alone; the other layouts are written
        // without a PLTE chunk.
        bool palette = c.color_type == PNG_COLOR_TYPE_PALETTE;
        std::vector<unsigned char> file =
            encode_png(c.w, c.h, c.color_type, c.depth, c.rows,
                       palette ? pal : std::vector<png_color>{}, c.trns);
        // Every round overwrites the same asset name. The pixels match just when the file is read
        // again for each model, so a cache keyed by name would make this test fail from the second
        // layout on.
        spit(base + "asset/layout.png", std::string(file.begin(), file.end()));

        struct mesh *mesh = quad();
        struct model3d *m = model(mesh);
        ref_put(mesh);
        ASSERT_NE(m, nullptr);
        m->ref.consume = true;

        // The same file goes in twice, once by name as the base colour and once as bytes for the
        // normal map, so both loading paths must agree on one list of expected pixels.
        cres(struct model3dtx *) res = ref_new_checked(model3dtx, .model = m,
                                                       .texture_name = "layout.png",
                                                       .normal_buffer = file.data(),
                                                       .normal_size = file.size(),
                                                       .buffers_png = true);
        ASSERT_FALSE(cerr_failed(res.err));
        struct model3dtx *txm = res.val;

        // The asset (base colour) and the PNG bytes (normal map) both load linear.
        for (texture_t *tex : { &txm->texture, &txm->normals }) {
            ASSERT_TRUE(texture_loaded(tex));
            // GL pads read-back rows to four bytes by default. Pixels of four bytes meet that at
            // any width, so w * h * 4 is the exact size even for the images that are three pixels
            // wide.
            std::vector<unsigned char> out(c.w * c.h * 4);
            glGetTextureImage((GLuint)texture_id(tex), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                              (GLsizei)out.size(), out.data());
            for (size_t i = 0; i < c.want.size(); i++)
                EXPECT_EQ(px(out.begin() + i * 4, out.begin() + i * 4 + 4), c.want[i])
                    << "pixel " << i << (tex == &txm->texture ? " (asset)" : " (bytes)");
        }
        ref_put(txm);
    }
}

TEST_F(model_fixture, txmodel_slots)
{
    struct model3dtx *txm = txmodel(ui, "flat");
    ASSERT_NE(txm, nullptr);

    // A sampler the program lacks: a debug line for a texture, none for NULL.
    int floor = log_floor;
    // The message is logged at debug level, so the floor is lowered for these calls and put back
    // before the checks, which keeps later tests as quiet as they were.
    log_floor = LOG_DEBUG;
    std::string out = capture_stderr([&] {
        model3dtx_set_texture(txm, UNIFORM_SOBEL_TEX, white_pixel());
        model3dtx_set_texture(txm, UNIFORM_SOBEL_TEX, NULL);
        model3dtx_set_texture(txm, UNIFORM_TRANS, white_pixel());
    });
    log_floor = floor;
    EXPECT_EQ(txm->slots[UNIFORM_SOBEL_TEX - UNIFORM_MODEL_TEX], nullptr);
    EXPECT_NE(out.find("program 'ui' doesn't have texture sobel_tex or it's not a texture"),
              std::string::npos) << out;
    // The second search starts just past the first mention of the name, so it finds a match only
    // if the message was logged twice, which would mean that the NULL call complained as well.
    EXPECT_EQ(out.find("sobel_tex or it's not a texture", out.find("sobel_tex") + 10),
              std::string::npos) << out;

    // An external base colour: the shared pixel is released by nothing.
    model3dtx_set_texture(txm, UNIFORM_MODEL_TEX, white_pixel());
    EXPECT_TRUE(model3dtx_tex_is_ext(txm, UNIFORM_MODEL_TEX));
    EXPECT_FALSE(model3dtx_tex_is_ext(txm, UNIFORM_NORMAL_MAP));
    EXPECT_FALSE(model3dtx_tex_is_ext(txm, UNIFORM_SHADOW_MAP));
    // Clearing an external base colour does not bring back the embedded texture: the slot still
    // counts as external afterwards.
    model3dtx_set_texture(txm, UNIFORM_MODEL_TEX, NULL);
    EXPECT_TRUE(model3dtx_tex_is_ext(txm, UNIFORM_MODEL_TEX));
    ref_put(txm);
    EXPECT_TRUE(texture_loaded(white_pixel()));
}

TEST_F(model_fixture, txmodel_drop_leaves_borrowed_textures)
{
    struct model3dtx *txm = txmodel();
    ASSERT_NE(txm, nullptr);

    // A pass output plugged into a sampler and not cleared before the drop:
    // the drop must not release a texture it does not own.
    texture_t shadow = {};
    ASSERT_FALSE(cerr_failed(texture_init(&shadow, .renderer = &rt)));
    unsigned char px[4] = { 1, 2, 3, 4 };
    ASSERT_FALSE(cerr_failed(texture_load(&shadow, TEX_FMT_RGBA8, 1, 1, px)));
    model3dtx_set_texture(txm, UNIFORM_SHADOW_MAP, &shadow);
    EXPECT_EQ(txm->slots[UNIFORM_SHADOW_MAP - UNIFORM_MODEL_TEX], &shadow);

    ref_put(txm);
    // The texture lives on the test's stack and must still have its GL object after the drop. The
    // test releases it itself in the next step.
    EXPECT_TRUE(texture_loaded(&shadow));
    texture_deinit(&shadow);
}

TEST_F(model_fixture, txmodel_external_texture_handed_over)
{
    // A heap texture given as the base colour comes with its reference: the
    // textured model releases it.
    texture_t tmp = {};
    ASSERT_FALSE(cerr_failed(texture_init(&tmp, .renderer = &rt)));
    unsigned char px[4] = { 9, 9, 9, 9 };
    ASSERT_FALSE(cerr_failed(texture_load(&tmp, TEX_FMT_RGBA8, 1, 1, px)));
    texture_t *heap = texture_clone(&tmp);
    ASSERT_NE(heap, nullptr);

    struct mesh *mesh = quad();
    struct model3d *m = model(mesh);
    ref_put(mesh);
    m->ref.consume = true;
    struct model3dtx *txm = ref_new(model3dtx, .model = m, .tex = heap);
    ASSERT_NE(txm, nullptr);
    // Slots are counted from UNIFORM_MODEL_TEX, so the base colour is slot 0. The slot holds the
    // very pointer that was passed in, not a copy.
    EXPECT_EQ(txm->slots[0], heap);
    EXPECT_TRUE(model3dtx_tex_is_ext(txm, UNIFORM_MODEL_TEX));
    ref_put(txm);       // the sanitizer reports the clone if it stays
}

// -- entity -----------------------------------------------------------------

class entity_fixture : public model_fixture {
protected:
    struct model3dtx *box_txmodel(bool skip_aabb = false)
    {
        struct mesh *mesh = box();
        struct model3d *m = model(mesh, NULL, "box", false, skip_aabb);
        ref_put(mesh);
        // Hands the model's one reference to the textured model, as txmodel does. The caller of
        // box_txmodel ends up with a single reference that keeps both alive.
        m->ref.consume = true;
        struct model3dtx *txm = ref_new(model3dtx, .model = m);
        EXPECT_NE(txm, nullptr);
        return txm;
    }

    static void expect_vec3(const float *v, std::vector<float> want, float eps = 1e-5f)
    {
        // Compares with a tolerance, since rotated boxes go through sines and square roots. The
        // expected vector must have at least three elements.
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(v[k], want[k], eps) << k;
    }
};

TEST_F(entity_fixture, entity_defaults_and_first_update)
{
    struct model3dtx *txm = box_txmodel();
    txm->ref.consume = true;
    struct entity3d *e = ref_new(entity3d, .txmodel = txm);
    ASSERT_NE(e, nullptr);

    EXPECT_EQ(txm->ref.count, 1) << "the first entity takes the handed-over reference";
    EXPECT_TRUE(entity3d_matches(e, ENTITY3D_ALIVE));
    EXPECT_EQ(e->visible, 1u);
    EXPECT_EQ(e->ani_idx, -1);
    EXPECT_EQ(e->light_idx, -1);
    EXPECT_EQ(e->force_lod, -1);
    EXPECT_EQ(e->scale, 1.0f);
    EXPECT_EQ(e->update, default_update);
    EXPECT_EQ(e->joints, nullptr);
    EXPECT_EQ(e->joint_transforms, nullptr);
    EXPECT_FALSE(entity_animated(e));
    // The new entity links itself into the textured model's list on creation, which is how the
    // model queue later finds it.
    EXPECT_EQ(txm->entities.next, &e->entry);

    // Never moved: a zero matrix collapses the box to the origin.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(e->mx[i / 4][i % 4], 0.0f);
    expect_vec3(e->aabb[0], { 0, 0, 0 });
    expect_vec3(e->aabb[1], { 0, 0, 0 });
    expect_vec3(e->aabb_center, { 0, 0, 0 });

    // Nothing pending: the update changes nothing.
    EXPECT_EQ(default_update(e, NULL), 0);
    expect_vec3(e->aabb[1], { 0, 0, 0 });

    // Scale alone marks the transform; position, scale, update.
    vec3 pos = { 10, 0, 0 };
    entity3d_position(e, pos);
    entity3d_scale(e, 2);
    // The update applies the pending transform to the model's box: (-1, 0, -1)..(1, 2, 1) scaled
    // by 2 and moved by 10 in X gives (8, 0, -2)..(12, 4, 2). The translation ends up in the
    // fourth row of the matrix, mx[3].
    entity3d_reset(e);
    EXPECT_FALSE(transform_is_updated(&e->xform));
    expect_vec3(e->aabb[0], { 8, 0, -2 });
    expect_vec3(e->aabb[1], { 12, 4, 2 });
    expect_vec3(e->aabb_center, { 10, 2, 0 });
    EXPECT_EQ(e->mx[3][0], 10.0f);
    EXPECT_EQ(e->mx[0][0], 2.0f);
    EXPECT_EQ(entity3d_aabb_X(e), 4.0f);
    EXPECT_EQ(entity3d_aabb_Y(e), 4.0f);
    EXPECT_EQ(entity3d_aabb_Z(e), 4.0f);
    EXPECT_NEAR(entity3d_aabb_avg_edge(e), 4.0f, 1e-5f);

    // Turned 45 degrees: the world box widens, the extents do not.
    entity3d_rotate(e, 0, (float)M_PI / 4, 0);
    entity3d_update(e, NULL);
    // A box corner is 2 units from the axis in X and in Z, so its distance is 2 * sqrt(2), about
    // 2.83. After a turn of 45 degrees the corners lie on the X and Z axes, and the world box
    // reaches from about 7.17 to 12.83 in X. The X extent stays 4 because it is the model's width
    // times the scale, without the rotation.
    float hw = 2.0f * sqrtf(2.0f);
    expect_vec3(e->aabb[0], { 10 - hw, 0, -hw });
    expect_vec3(e->aabb[1], { 10 + hw, 4, hw });
    EXPECT_EQ(entity3d_aabb_X(e), 4.0f);

    // A move adds to the position.
    vec3 off = { -10, 1, 0 };
    // The offset is added in world space: the centre goes from (10, 2, 0) to (0, 3, 0), and the Y
    // range from 0..4 to 1..5.
    entity3d_move(e, off);
    entity3d_update(e, NULL);
    expect_vec3(e->aabb_center, { 0, 3, 0 });
    vec3 min, max;
    entity3d_aabb_min(e, min);
    entity3d_aabb_max(e, max);
    expect_vec3(min, { -hw, 1, -hw });
    expect_vec3(max, { hw, 5, hw });

    ref_put(e);
    EXPECT_EQ(ref_class_model3dtx.nr_active, 0u) << "the last entity takes its model along";
}

TEST_F(entity_fixture, entity_without_box_and_flat_box)
{
    struct model3dtx *txm = box_txmodel(true);
    txm->ref.consume = true;
    struct entity3d *e = ref_new(entity3d, .txmodel = txm);
    ASSERT_NE(e, nullptr);
    vec3 pos = { 5, 5, 5 };
    entity3d_position(e, pos);
    entity3d_update(e, NULL);
    // Without a model box the world box stays at zero and does not become a point at (5, 5, 5).
    // Its position says nothing about where such an entity is.
    expect_vec3(e->aabb[0], { 0, 0, 0 });
    expect_vec3(e->aabb[1], { 0, 0, 0 });
    expect_vec3(e->aabb_center, { 0, 0, 0 });
    // No box of its own: extents are zero, so is the mean edge.
    EXPECT_EQ(entity3d_aabb_avg_edge(e), 0.0f);
    ref_put(e);

    // The quad is flat along Z: a mean edge of 0.
    struct model3dtx *flat = txmodel();
    flat->ref.consume = true;
    e = ref_new(entity3d, .txmodel = flat);
    // The extents are 2, 2 and 0. An arithmetic mean would be 4/3, so a result of zero means that
    // one flat side brings the whole value to zero; callers that divide by it must expect that.
    EXPECT_EQ(entity3d_aabb_avg_edge(e), 0.0f);
    EXPECT_EQ(entity3d_aabb_X(e), 2.0f);
    ref_put(e);
}

TEST_F(entity_fixture, entity_color_modes)
{
    struct model3dtx *txm = box_txmodel();
    txm->ref.consume = true;
    struct entity3d *e = ref_new(entity3d, .txmodel = txm);
    ASSERT_NE(e, nullptr);

    vec4 first = { 0.1f, 0.2f, 0.3f, 0.4f };
    entity3d_color(e, COLOR_PT_SET_RGB, first);

    // Each step passes a colour with this red; invalid modes change nothing,
    // mode 0 keeps the colour.
    struct {
        int         bits;
        float       in_r;
        int         color_pt;
        float       r;
        const char  *log;
    } cases[] = {
        { 0x03, 0.5f, COLOR_PT_SET_RGB, 0.1f, "invalid color_pt setting: 03" },
        { 0x0c, 0.5f, COLOR_PT_SET_RGB, 0.1f, "invalid color_pt setting: 0c" },
        { 0x18, 0.5f, COLOR_PT_SET_RGB, 0.1f, "invalid color_pt setting: 18" },
        { 0x11, 0.6f, 0x11, 0.6f, NULL },
        { 0x00, 0.7f, 0x00, 0.6f, NULL },
        { 0x20, 0.8f, 0x20, 0.8f, NULL },
        { 0x04, 0.9f, 0x04, 0.9f, NULL },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.bits);
        vec4 color = { c.in_r, 0, 0, 1 };
        std::string out = capture_stderr([&] { entity3d_color(e, c.bits, color); });
        EXPECT_EQ(e->color_pt, c.color_pt);
        EXPECT_EQ(e->color[0], c.r);
        if (c.log)
            EXPECT_NE(out.find(c.log), std::string::npos) << out;
        else
            EXPECT_EQ(out, "");
    }
    ref_put(e);
}

TEST_F(entity_fixture, entity_lod_selection)
{
    struct model3dtx *txm = box_txmodel();
    txm->ref.consume = true;
    struct entity3d *e = ref_new(entity3d, .txmodel = txm);
    ASSERT_NE(e, nullptr);

    // A model with three levels, the two simpler ones usable.
    struct model3d *m = txm->model;
    // The level counts are set by hand on a model of two triangles. Just the choice of level is
    // tested and nothing is drawn, so no index buffers are needed for the extra levels.
    m->nr_lods = 3;
    m->lod_max = 2;

    // Each step starts from the state the one before left. 7 is clamped to level 2; forcing 9
    // stores 2 and also uses it; the request for 0 is then ignored. Forcing a negative level lifts
    // the override, stores -1 and goes to level 0.
    struct {
        int     lod;
        bool    force;
        int     cur, forced;
    } steps[] = {
        { 1, false, 1, -1 },
        { 7, false, 2, -1 },
        { 9, true, 2, 2 },
        { 0, false, 2, 2 },     // a forced level wins
        { -5, true, 0, -1 },    // back to automatic
        { 1, false, 1, -1 },
        { -1, false, 0, -1 },
    };
    for (auto &s : steps) {
        SCOPED_TRACE(testing::Message() << s.lod << (s.force ? " forced" : ""));
        entity3d_set_lod(e, s.lod, s.force);
        EXPECT_EQ(e->cur_lod, s.cur);
        EXPECT_EQ(e->force_lod, s.forced);
    }

    // A forced level outside the usable range still draws within it.
    m->lod_max = 1;
    entity3d_set_lod(e, 2, true);
    // The two clamps differ: the forced value is limited by the levels that exist, so 2 of 3 is
    // kept, while the level in use is limited by lod_max, now 1.
    EXPECT_EQ(e->force_lod, 2);
    EXPECT_EQ(e->cur_lod, 1);

    // The counts go back to a single level before the last put, so that the model is dropped with
    // numbers that fit the buffers it has.
    m->nr_lods = 1;
    m->lod_max = 0;
    ref_put(e);
}

TEST_F(entity_fixture, entity_names)
{
    struct model3dtx *txm = box_txmodel();
    txm->ref.consume = true;
    struct entity3d *e = ref_new(entity3d, .txmodel = txm);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(entity_name(NULL), "<none>");
    // An entity without a name of its own goes by its model's name, and a NULL entity has a
    // printable name too, so log messages can use entity_name without a check.
    EXPECT_STREQ(entity_name(e), "box");
    EXPECT_STREQ(txmodel_name(txm), "box");
    // The name is allocated with strdup because the entity takes it over; the test does not free
    // it.
    e->name = strdup("lamp");
    EXPECT_STREQ(entity_name(e), "lamp");
    ref_put(e);
}

TEST_F(entity_fixture, entity_of_an_animated_model_gets_poses)
{
    struct model3dtx *txm = box_txmodel();
    struct model3d *m = txm->model;
    // Joints and a clip must be in place before the entity is made, since the pose arrays are
    // allocated at its creation and sized by the model's joints.
    m->nr_joints = 3;
    m->joints = (struct model_joint *)mem_alloc(sizeof(struct model_joint), .nr = 3);
    struct animation *an = darray_add(m->animations);
    an->name = strdup("idle");
    an->model = m;

    txm->ref.consume = true;
    struct entity3d *e = ref_new(entity3d, .txmodel = txm);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(entity_animated(e));
    ASSERT_NE(e->joints, nullptr);
    ASSERT_NE(e->joint_transforms, nullptr);
    // Reads the last element of the third and last matrix: the array must cover all three joints
    // and start out as zeros.
    EXPECT_EQ(e->joint_transforms[2][3][3], 0.0f);
    ref_put(e);
}

// Debug draws: a recorder on a bare message bus.
static int record_draw(struct vorn_context *, struct message *m, void *data)
{
    ((std::vector<struct message_debug_draw> *)data)->push_back(m->debug);
    // The push stores a copy of the draw, so the record outlives the message. Pointers inside it,
    // such as text, still refer to the sender's memory.
    return 0;
}

// An engine context with only a message bus, keeping every debug draw sent to it.
struct debug_draw_recorder {
    std::unique_ptr<struct vorn_context>    ctx = std::make_unique<struct vorn_context>();
    std::vector<struct message_debug_draw>  draws;

    debug_draw_recorder()
    {
        // The whole context is zeroed first and then the bus is set up, so the bus is the one part
        // of it that may be used. The subscription keeps the address of draws, so the recorder
        // must stay where it is until the destructor shuts the bus down.
        memset((void *)ctx.get(), 0, sizeof(*ctx));
        EXPECT_FALSE(cerr_failed(messagebus_init(ctx.get())));
        EXPECT_FALSE(cerr_failed(subscribe(ctx.get(), MT_DEBUG_DRAW, record_draw, &draws)));
    }
    ~debug_draw_recorder() { messagebus_done(ctx.get()); }
};

// The camera's enclosing entity is the smallest box around both the camera
// and the controlled entity, whatever order the updates run in.
TEST_F(entity_fixture, enclosing_entity_is_the_smallest)
{
    struct model3dtx *txm = box_txmodel();
    // Unit boxes span (-1, 0, -1)..(1, 2, 1) around the position: volume 8.
    auto place = [&](float x, float scale) {
        // Consume is not set here, so each entity adds a reference of its own. The test's
        // reference can be put once all five exist, and the last entity frees the model.
        struct entity3d *e = ref_new(entity3d, .txmodel = txm);
        vec3 pos = { x, 0, 0 };
        entity3d_position(e, pos);
        entity3d_scale(e, scale);
        entity3d_reset(e);
        return e;
    };
    struct entity3d *hall = place(0, 4);        // volume 512
    struct entity3d *room = place(0, 2);        // volume 64
    struct entity3d *twin = place(0, 2);        // the same volume
    struct entity3d *nook = place(-0.5f, 1);    // holds the camera, not the player
    // The player stands at x = 1.5, and its box spans 0.5 to 2.5. The room's box ends at x = 2 and
    // is still expected to enclose the player, so the whole box of the player need not fit. The
    // camera at x = 0.2 is outside the player's box at scale 1.
    struct entity3d *player = place(1.5f, 1);
    ref_put(txm);

    struct camera cam = {};
    transform_init(&cam.xform);
    vec3 at = { 0.2f, 1, 0 };
    transform_set_pos(&cam.xform, at);

    // At scale 3 the player's box runs from -1.5 to 4.5 in X and has a volume of 216. It holds the
    // camera and is smaller than the hall's 512, so size alone would choose it. In the tie row the
    // room comes first and the twin has the same volume, so a later box must be strictly smaller
    // to replace the one found.
    struct {
        const char                      *what;
        std::vector<struct entity3d *>  order;
        struct entity3d                 *control;
        struct entity3d                 *want;
        float                           player_scale;
    } cases[] = {
        { "small after large", { hall, room }, player, room, 1 },
        { "large after small", { room, hall }, player, room, 1 },
        { "a tie keeps the first", { room, twin, hall }, player, room, 1 },
        { "box misses the player", { hall, nook }, player, hall, 1 },
        // Scaled up, the player's box holds the camera and is smaller than the hall's.
        { "the player is never chosen", { hall, player }, player, hall, 3 },
        { "no player: the camera alone", { hall, nook, room }, NULL, nook, 1 },
        { "nothing qualifies", { nook, player }, player, NULL, 1 },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        entity3d_scale(player, c.player_scale);
        entity3d_reset(player);
        // The search builds up over the calls: each entity is compared with the best one so far,
        // which is kept in the camera. Both fields must be cleared before a new round, or the last
        // round's smaller box would block this one.
        cam.enclosing_entity = NULL;
        cam.enclosing_volume = 0;
        for (struct entity3d *e : c.order)
            entity3d_enclose_camera(e, &cam, c.control);
        EXPECT_EQ(cam.enclosing_entity, c.want) << entity_name(cam.enclosing_entity);
        if (c.want) {
            EXPECT_FLOAT_EQ(cam.enclosing_volume, entity3d_aabb_X(c.want) *
                                                  entity3d_aabb_Y(c.want) *
                                                  entity3d_aabb_Z(c.want));
        }
    }

    for (struct entity3d *e : { hall, room, twin, nook, player })
        ref_put(e);
}

TEST_F(entity_fixture, entity_box_debug_draws)
{
    debug_draw_recorder rec;
    std::vector<struct message_debug_draw> &draws = rec.draws;
    struct vorn_context *vctx = rec.ctx.get();

    struct model3dtx *txm = box_txmodel();
    txm->ref.consume = true;
    struct entity3d *e = ref_new(entity3d, .txmodel = txm);
    vec3 pos = { 1, 0, 0 };
    entity3d_position(e, pos);
    // A quarter turn about Y takes (x, z) to (z, -x). The model's lower corner (-1, 0, -1) goes to
    // (-1, 0, 1) and, moved by 1 in X, to (0, 0, 1).
    entity3d_rotate(e, 0, (float)M_PI / 2, 0);
    entity3d_update(e, NULL);

    entity3d_aabb_draw_ctx(vctx, e, false, false);
    EXPECT_TRUE(draws.empty());

    entity3d_aabb_draw_ctx(vctx, e, true, true);
    ASSERT_EQ(draws.size(), 2u);
    // The world box first, in yellow.
    EXPECT_EQ(draws[0].shape, DEBUG_DRAW_AABB);
    expect_vec3(draws[0].p0, { 0, 0, -1 });
    expect_vec3(draws[0].p1, { 2, 2, 1 });
    EXPECT_EQ(std::vector<float>(draws[0].color, draws[0].color + 4),
              (std::vector<float>{ 1, 1, 0, 1 }));
    EXPECT_EQ(draws[0].thickness, 1.0f);
    // Then the model box's two corners carried through the matrix, in red.
    expect_vec3(draws[1].p0, { 0, 0, 1 });
    // The two corners are turned but not sorted again, so the second one has the lower Z here. A
    // receiver must not take p0 as the minimum for this kind of draw.
    expect_vec3(draws[1].p1, { 2, 2, -1 });
    EXPECT_EQ(std::vector<float>(draws[1].color, draws[1].color + 4),
              (std::vector<float>{ 1, 0, 0, 1 }));
    EXPECT_EQ(draws[1].text, nullptr);

    ref_put(e);
}

// -- model queue ------------------------------------------------------------

static void record_entity(struct entity3d *e, void *data)
{
    ((std::vector<struct entity3d *> *)data)->push_back(e);
}

// An update hook gets the queue's priv pointer as its data. The test points priv at an int, so the
// hook counts how many entities the queue updated.
static int count_update(struct entity3d *, void *data)
{
    (*(int *)data)++;
    return 0;
}

class mq_fixture : public entity_fixture {
protected:
    struct mq mq;

    void SetUp() override
    {
        entity_fixture::SetUp();
        // The fixture has no TearDown of its own, so tests built directly on it must release the
        // queue themselves; otherwise the program counts are checked while models still use them.
        mq_init(&mq, NULL);
    }

    struct model3dtx *add(const char *name, bool tail = false)
    {
        // The queue takes over the reference from txmodel. The pointer returned is borrowed and
        // stays valid until the queue is released, unless the test takes another reference.
        struct model3dtx *txm = txmodel(NULL, name);
        if (tail)
            mq_add_model_tail(&mq, txm);
        else
            mq_add_model(&mq, txm);
        return txm;
    }

    struct entity3d *instance(struct model3dtx *txm)
    {
        // The tests do not put this reference in the normal case: releasing the queue deletes the
        // entities it finds. A test that wants to keep an entity longer takes an extra reference.
        struct entity3d *e = ref_new(entity3d, .txmodel = txm);
        EXPECT_NE(e, nullptr);
        return e;
    }
};

TEST_F(mq_fixture, order_references_and_walks)
{
    struct model3dtx *m1 = add("m1"), *m2 = add("m2"), *m3 = add("m3", true);
    // As the checks show, mq_add_model appends and mq_add_model_tail puts the model in front, so
    // the order is m3, m1, m2. The walk below follows it, and within a model it goes through the
    // entities in the order they were made: d, a, b, c.
    EXPECT_EQ(mq_model_first(&mq), m3);
    EXPECT_EQ(mq_model_last(&mq), m2);

    struct entity3d *a = instance(m1), *b = instance(m1), *c = instance(m2), *d = instance(m3);
    EXPECT_EQ(m1->ref.count, 2) << "the first entity's reference is absorbed";
    EXPECT_EQ(m3->ref.count, 1);

    std::vector<struct entity3d *> seen;
    mq_for_each(&mq, record_entity, &seen);
    EXPECT_EQ(seen, (std::vector<struct entity3d *>{ d, a, b, c }));

    // A deleted entity still held elsewhere stays linked but leaves the walks.
    ref_get(b);
    entity3d_delete(b);
    EXPECT_EQ(b->ref.count, 1);
    EXPECT_FALSE(entity3d_matches(b, ENTITY3D_ALIVE));
    seen.clear();
    mq_for_each(&mq, record_entity, &seen);
    EXPECT_EQ(seen, (std::vector<struct entity3d *>{ d, a, c }));

    int updates = 0;
    mq.priv = &updates;
    for (auto *e : { a, b, c, d })
        e->update = count_update;
    mq_update(&mq);
    // Four entities have the hook, but the deleted one is passed over by updates as it is by
    // walks, so the count is 3.
    EXPECT_EQ(updates, 3);
    // The pointer leads to a local variable, so it is cleared once the updates are done.
    mq.priv = NULL;

    ref_put(b);
    mq_release(&mq);
    EXPECT_TRUE(list_empty(&mq.txmodels));
    EXPECT_EQ(ref_class_entity3d.nr_active, 0u);
    EXPECT_EQ(ref_class_model3dtx.nr_active, 0u);
    EXPECT_EQ(ref_class_model3d.nr_active, 0u);
}

TEST_F(mq_fixture, nonempty_search)
{
    EXPECT_EQ(mq_nonempty_txm_next(&mq, NULL, true), nullptr);

    struct model3dtx *m1 = add("m1"), *m2 = add("m2"), *m3 = add("m3"), *m4 = add("m4");
    EXPECT_EQ(mq_nonempty_txm_next(&mq, NULL, true), nullptr);
    // With no entities at all, the search must stop after one round and return NULL, also when it
    // starts from a model inside the queue.
    EXPECT_EQ(mq_nonempty_txm_next(&mq, m2, false), nullptr);

    instance(m2);
    instance(m4);
    // The order is m1, m2, m3, m4, and just m2 and m4 have entities. The search wraps at both
    // ends: forward from m4 it passes the empty m1 and finds m2, and back from m2 it passes m1 and
    // finds m4. NULL starts at the first or last model, depending on the direction, and an empty
    // model is a valid start.
    struct {
        struct model3dtx    *from;
        bool                fwd;
        struct model3dtx    *to;
    } cases[] = {
        { NULL, true, m2 }, { NULL, false, m4 }, { m2, true, m4 }, { m4, true, m2 },
        { m2, false, m4 }, { m1, false, m4 }, { m3, false, m2 }, { m3, true, m4 },
    };
    for (auto &c : cases)
        EXPECT_EQ(mq_nonempty_txm_next(&mq, c.from, c.fwd), c.to)
            << (c.from ? txmodel_name(c.from) : "NULL") << (c.fwd ? " forward" : " back");

    mq_release(&mq);
    EXPECT_EQ(ref_class_model3dtx.nr_active, 0u);
}

TEST_F(mq_fixture, nonempty_search_single_model)
{
    struct model3dtx *m1 = add("m1");
    instance(m1);
    // When no other model has entities, the search comes round to its starting point and returns
    // it, in both directions.
    EXPECT_EQ(mq_nonempty_txm_next(&mq, m1, true), m1);
    EXPECT_EQ(mq_nonempty_txm_next(&mq, m1, false), m1);
    mq_release(&mq);
}

// Stands in for an entity owner's destroy hook. Setting a hook hands over the duty to drop the
// reference, so it must put the entity itself or the release would leave it behind.
static void destroy_cb(struct entity3d *e)
{
    (*(int *)e->priv)++;
    ref_put(e);
}

TEST_F(mq_fixture, release_through_destroy_callbacks)
{
    struct model3dtx *m1 = add("m1");
    int destroyed = 0;
    for (int i = 0; i < 3; i++) {
        struct entity3d *e = instance(m1);
        e->destroy = destroy_cb;
        e->priv = &destroyed;
    }
    // One entity without a hook is mixed in, so the release has to handle both ways in the same
    // list. It does not add to the count of 3.
    instance(m1);
    mq_release(&mq);
    EXPECT_EQ(destroyed, 3);
    EXPECT_EQ(ref_class_entity3d.nr_active, 0u);
    EXPECT_EQ(ref_class_model3dtx.nr_active, 0u);
}

TEST_F(mq_fixture, release_finishes_on_stuck_models)
{
    // A model never instantiated, one whose entity is still held elsewhere,
    // one with an extra reference: the release neither hangs nor loses the
    // queue's own references.
    add("never");
    struct model3dtx *held = add("held");
    struct entity3d *kept = instance(held);
    struct entity3d *other = instance(held);
    ref_get(kept);
    struct model3dtx *extra = add("extra");
    instance(extra);
    // The model has one reference after its first entity, which absorbed the queue's. This one
    // makes 2, the number the error message reports when the release expected to hold the last
    // one.
    ref_get(extra);

    std::string out = capture_stderr([&] { mq_release(&mq); });
    EXPECT_NE(out.find("error: 'struct model3dtx' expected 1, got 2"), std::string::npos) << out;
    EXPECT_TRUE(list_empty(&mq.txmodels));

    // What others hold is still theirs, alive and in one piece.
    EXPECT_EQ(extra->ref.count, 1);
    EXPECT_TRUE(list_empty(&extra->entities));
    EXPECT_EQ(kept->ref.count, 1);
    EXPECT_EQ(kept->txmodel, held);
    (void)other;
    // The kept entity holds the last reference to its model, so this put frees both. The zero
    // counts below confirm that the release had dropped all the references the queue was
    // responsible for.
    ref_put(kept);
    ref_put(extra);
    EXPECT_EQ(ref_class_entity3d.nr_active, 0u);
    EXPECT_EQ(ref_class_model3dtx.nr_active, 0u);
    EXPECT_EQ(ref_class_model3d.nr_active, 0u);
}

// -- drawing a model queue --------------------------------------------------

class render_fixture : public mq_fixture {
protected:
    fbo_t           *fbo = NULL;
    fbo_attachment  color = {};

    void SetUp() override
    {
        mq_fixture::SetUp();
        if (HasFatalFailure())
            return;
        // The colour target is cleared at the start of a pass, so a pixel read afterwards comes
        // from the last draw and not from an earlier one.
        fbo_attconfig cfg = { .load_action = FBOLOAD_CLEAR };
        color.color_textures = 1;
        cres(fbo_t *) res = fbo_new(.renderer = &rt, .width = 8, .height = 8,
                                    .attachment_config = color, .color_config = &cfg,
                                    .name = "models");
        ASSERT_FALSE(cerr_failed(res.err));
        fbo = res.val;
    }

    void TearDown() override
    {
        // The queue goes first, since its models hold references to the programs that the base
        // TearDown counts. Tests that have released it already leave an empty queue, for which
        // this does nothing more.
        mq_release(&mq);
        if (fbo)
            fbo_put(fbo);
        mq_fixture::TearDown();
    }

    // An entity at the origin of a screen-filling quad, in one flat colour.
    struct entity3d *flat(struct model3dtx *txm, float red, float green)
    {
        struct entity3d *e = instance(txm);
        vec3 zero = {};
        vec4 c = { red, green, 0, 1 };
        // Setting the position is needed even at the origin: it marks the transform as changed, so
        // the reset that follows builds a matrix. An entity that was not moved has a zero matrix,
        // and its triangles would collapse to a point.
        entity3d_position(e, zero);
        entity3d_reset(e);
        entity3d_color(e, COLOR_PT_REPLACE_RGB | COLOR_PT_REPLACE_ALPHA, c);
        return e;
    }

    void draw(const struct models_render_options &opts)
    {
        // One complete frame: the target is bound and cleared inside the frame, and the queue is
        // drawn between prepare and done. The counters in the options are added to during the
        // render call, so their values can be read once this returns.
        renderer_frame_begin(&rt);
        fbo_prepare(fbo);
        _models_render(&rt, &mq, &opts);
        fbo_done(fbo, 8, 8);
        renderer_frame_end(&rt);
    }

    std::vector<int> pixel(int x, int y)
    {
        // The whole 8 x 8 image is read back and one pixel picked from it: (4, 4) is at byte 4 *
        // (4 * 8 + 4) = 144. Row 0 is the bottom row, as GL stores images.
        unsigned char out[8 * 8 * 4];
        glGetTextureImage((GLuint)texture_id(fbo_texture(fbo, color)), 0, GL_RGBA,
                          GL_UNSIGNED_BYTE, sizeof(out), out);
        unsigned char *px = out + 4 * (y * 8 + x);
        return { px[0], px[1], px[2], px[3] };
    }
};

TEST_F(render_fixture, empty_queue_adds_nothing)
{
    // Starting at 5 tells counters that were left alone from counters that were reset to zero.
    unsigned long drawn = 5, txms = 5, culled = 5;
    size_t draws = r->nr_draws;
    draw({ .entity_count = &drawn, .txm_count = &txms, .culled_count = &culled });
    EXPECT_EQ(drawn, 5u);
    EXPECT_EQ(txms, 5u);
    EXPECT_EQ(culled, 5u);
    EXPECT_EQ(r->nr_draws, draws);
}

TEST_F(render_fixture, draws_live_visible_entities)
{
    struct model3dtx *txm = txmodel(ui, "quad");
    mq_add_model(&mq, txm);
    struct entity3d *hidden = flat(txm, 1, 0);
    entity3d_visible(hidden, 0);
    flat(txm, 0, 1);
    struct entity3d *gone = flat(txm, 1, 0);
    // The extra reference keeps the deleted entity linked in its model, so the renderer really
    // meets a dead entity and has to pass over it. It is put at the end, before TearDown releases
    // the queue.
    ref_get(gone);
    entity3d_delete(gone);

    // Counters are added to: a second draw into the same counts keeps the
    // first one's, as a pass that draws twice needs.
    unsigned long drawn = 0, txms = 0, culled = 7;
    for (unsigned long pass = 1; pass <= 2; pass++) {
        draw({ .entity_count = &drawn, .txm_count = &txms, .culled_count = &culled });
        EXPECT_EQ(drawn, pass);
        EXPECT_EQ(txms, pass);
        EXPECT_EQ(culled, 7u);
    }
    // The hidden and the deleted entity are red and the live one is green, so the colour shows
    // which of them was drawn.
    EXPECT_EQ(pixel(4, 4), (std::vector<int>{ 0, 255, 0, 255 }));
    EXPECT_EQ(ui->ref.count, 2) << "the draw released its use of the program";
    ref_put(gone);
}

TEST_F(render_fixture, override_program_culling_and_shadow_skip)
{
    struct model3dtx *a = txmodel(ui, "a"), *b = txmodel(ui, "b");
    mq_add_model(&mq, a);
    mq_add_model(&mq, b);
    flat(a, 0, 1);
    flat(b, 0, 1);

    // The queue draws a and then b, so b normally decides the cull mode that is left behind.
    // Skipping for shadows takes effect only with an override program: the first row sets the flag
    // and still draws both. In the third row b is left out, so the mode is the one a set.
    struct {
        const char          *what;
        bool                b_shadow;   // b skips shadow passes
        bool                b_cull;
        struct shader_prog  *override;
        unsigned long       txms;
        int                 cull;       // the mode the last drawn model left
        bool                vsm = false;
    } cases[] = {
        { "own programs", true, true, NULL, 2, CULL_FACE_BACK },
        // Both kinds of shadow map keep the sides facing the light, the
        // receivers' among them.
        { "override culls back faces", false, true, ui, 2, CULL_FACE_BACK },
        { "override skips b", true, true, ui, 1, CULL_FACE_BACK },
        { "no culling", false, false, NULL, 2, CULL_FACE_NONE },
        { "override without culling", false, false, ui, 2, CULL_FACE_NONE },
        { "override with variance maps", false, true, ui, 2, CULL_FACE_BACK, true },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        b->model->skip_shadow = c.b_shadow;
        b->model->cull_face = c.b_cull;
        unsigned long txms = 0;
        struct render_options ropts = {};
        ropts.shadow_vsm = c.vsm;
        draw({ .shader_override = c.override, .txm_count = &txms, .ropts = &ropts });
        EXPECT_EQ(txms, c.txms);
        EXPECT_EQ(r->cull_mode, c.cull);
    }
}

TEST_F(render_fixture, scene_queue_sends_entity_boxes)
{
    debug_draw_recorder rec;
    std::vector<struct message_debug_draw> &draws = rec.draws;
    struct vorn_context *vctx = rec.ctx.get();

    auto sc = std::make_unique<struct scene>();
    memset((void *)sc.get(), 0, sizeof(*sc));
    sc->ctx = vctx;
    // The scene is passed as the queue's priv, and this leads the renderer to the scene's context.
    // The fixture's own queue was set up with NULL, so it has no such way to a message bus.
    mq_init(&sc->mq, sc.get());

    // Hidden entities get their boxes too; a model without a box gets none.
    struct model3dtx *boxed = txmodel(ui, "boxed");
    mq_add_model(&sc->mq, boxed);
    instance(boxed);
    entity3d_visible(instance(boxed), 0);
    struct model3dtx *unboxed = txmodel(ui, "unboxed");
    unboxed->model->skip_aabb = true;
    mq_add_model(&sc->mq, unboxed);
    instance(unboxed);

    // A queue that is not a scene's has no context to send to.
    instance(add("elsewhere"));

    render_options ropts = {};
    // Two entities with a box, one of them hidden, send a world box and a model box each, which
    // makes 4. The entities of the model without a box add none.
    struct {
        const char  *what;
        struct mq   *queue;
        bool        on;
        size_t      boxes;
    } rows[] = {
        { "switch off", &sc->mq, false, 0 },
        { "scene queue", &sc->mq, true, 4 },
        { "other queue", &mq, true, 0 },
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.what);
        draws.clear();
        ropts.aabb_draws = row.on;
        struct models_render_options opts = { .ropts = &ropts, .cascade = -1 };
        renderer_frame_begin(&rt);
        fbo_prepare(fbo);
        _models_render(&rt, row.queue, &opts);
        fbo_done(fbo, 8, 8);
        renderer_frame_end(&rt);
        ASSERT_EQ(draws.size(), row.boxes);
        for (size_t i = 0; i < draws.size(); i++)
            EXPECT_EQ(draws[i].color[1], i % 2 ? 0.0f : 1.0f) << "yellow, then red";
    }

    // TearDown releases the fixture's queue but not this one, and its models must be gone before
    // the program counts are checked.
    mq_release(&sc->mq);
}

TEST_F(render_fixture, camera_culls_and_picks_levels)
{
    struct camera cam = {};
    camera_init(&cam);
    vec3 eye = { 0, 0, 5 };
    transform_set_pos(&cam.xform, eye);
    view_update_perspective_projection(&cam.view, 8, 8, 1.0f);
    view_update_from_angles(&cam.view, &cam.xform);
    // The frustum is taken from the view and projection set just before, so it has to be computed
    // last. Moving the camera's transform later does not change it until these steps are repeated.
    view_calc_frustum(&cam.view);

    struct mesh *mesh = grid(24);
    struct model3d *m = model(mesh, ui, "grid");
    ref_put(mesh);
    ASSERT_GE(m->nr_lods, 2u);
    m->ref.consume = true;
    struct model3dtx *txm = ref_new(model3dtx, .model = m);
    mq_add_model(&mq, txm);

    struct entity3d *ahead = flat(txm, 0, 1);
    struct entity3d *behind = flat(txm, 0, 1);
    vec3 back = { 0, 0, 50 };
    entity3d_position(behind, back);
    entity3d_reset(behind);
    struct entity3d *kept = flat(txm, 0, 1);
    entity3d_position(kept, back);
    entity3d_reset(kept);
    // Stands at the same place behind the camera as the culled entity, so the flag alone makes the
    // difference: two of the three entities are drawn and one is culled.
    kept->skip_culling = true;
    ahead->force_lod = 1;

    unsigned long drawn = 0, culled = 0;
    draw({ .camera = &cam, .entity_count = &drawn, .culled_count = &culled, .cascade = -1 });
    EXPECT_EQ(drawn, 2u);
    EXPECT_EQ(culled, 1u);
    EXPECT_EQ(ahead->cur_lod, 1);
    // A culled entity keeps its level; a near one gets level 0.
    EXPECT_EQ(behind->cur_lod, 0);
    EXPECT_EQ(kept->cur_lod, 0);

    // With the camera inside an entity's box the level stays.
    kept->cur_lod = 1;
    vec3 inside = { 5, 5, 50 };
    transform_set_pos(&cam.xform, inside);
    draw({ .camera = &cam, .cascade = -1 });
    EXPECT_EQ(kept->cur_lod, 1);

    // Without a camera nothing is culled or re-levelled.
    drawn = culled = 0;
    draw({ .entity_count = &drawn, .culled_count = &culled });
    EXPECT_EQ(drawn, 3u);
    EXPECT_EQ(culled, 0u);
}

// Shadow casters are drawn at the coarsest level whose simplification error,
// scaled to the entity, stays within one texel of the cascade's map; never
// finer than the camera's level, and only in an orthographic cascade pass.
TEST_F(render_fixture, shadow_casters_take_coarser_levels_within_a_texel)
{
    struct mesh *mesh = grid(24);
    struct model3d *m = model(mesh, ui, "grid");
    ref_put(mesh);
    ASSERT_GE(m->lod_max, 1u);
    m->ref.consume = true;
    struct model3dtx *txm = ref_new(model3dtx, .model = m);
    mq_add_model(&mq, txm);
    struct entity3d *e = flat(txm, 0, 1);
    // The light's view volume is changed from case to case, so culling is switched off for this
    // entity; otherwise some cases could draw nothing at all.
    e->skip_culling = true;

    auto light = std::make_unique<struct light>();
    memset((void *)light.get(), 0, sizeof(*light));
    light->nr_lights = 1;
    // Subview 1 belongs to cascade 1, the one the cases name. The rest of the light is zero, so
    // using another cascade's matrices would give a different result.
    struct subview *sv = &light->view[0].subview[1];
    mat4x4_identity(sv->view_mx);

    // The grid is 24 units wide: its levels move the surface by these. The
    // coarsest of its levels and its depth-only list is drawn for huge texels.
    const int top = (int)m->lod_max;
    ASSERT_GT(m->shadow_faces, 0u);
    // The stored errors are relative to the size of the mesh, so they are multiplied by its 24
    // units to compare them with a texel in world units.
    const float coarse = fmaxf(m->lod_errors[top], m->shadow_error) * 24.0f;
    const float fine = m->lod_errors[1] * 24.0f;
    ASSERT_GT(fine, 0.0f);
    // LOD_MAX is one past the last real level and stands here for the depth-only list. That list
    // is expected for huge texels just when it has fewer indices than the coarsest level.
    const int depth = m->shadow_faces < m->nr_faces[top] ? LOD_MAX : top;

    struct {
        const char  *what;
        float       texel;          // world units per texel of the 8 x 8 target
        bool        ortho, shadow;  // an orthographic light view; an override pass
        int         cascade, cur_lod;
        float       scale;
        int         level;          // the level drawn
    } cases[] = {
        { "huge texels", coarse * 2, true, true, 1, 0, 1, depth },
        { "tiny texels", fine / 8, true, true, 1, 0, 1, 0 },
        { "camera's level is the floor", fine / 8, true, true, 1, top, 1, top },
        { "scaled up entity", coarse * 2, true, true, 1, 0, 1000, 0 },
        { "no cascade", coarse * 2, true, true, -1, 0, 1, 0 },
        { "own programs", coarse * 2, true, false, 1, 0, 1, 0 },
        { "perspective light", coarse * 2, false, true, 1, 0, 1, 0 },
    };
    GLuint query = 0;
    glGenQueries(1, &query);
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The projection is 2 * half wide over a target of 8 texels, so half is four texels: a
        // texel of 0.5 units gives half = 2 and a width of 4. This works because the draw below
        // passes 8 as its width and height.
        float half = c.texel * 4;
        if (c.ortho)
            mat4x4_ortho(sv->proj_mx, -half, half, -half, half, -100, 100);
        else
            mat4x4_perspective(sv->proj_mx, 1.0f, 1.0f, 0.1f, 100.0f);
        entity3d_scale(e, c.scale);
        entity3d_reset(e);
        e->cur_lod = c.cur_lod;

        // The query counts triangles as they leave vertex processing, before clipping and face
        // culling. The number depends on the index list drawn and not on what is visible, and with
        // a single entity in the queue it identifies the level.
        glBeginQuery(GL_PRIMITIVES_GENERATED, query);
        draw({ .shader_override = c.shadow ? ui : NULL, .light = light.get(), .ropts = NULL,
               .width = 8, .height = 8, .cascade = c.cascade });
        glEndQuery(GL_PRIMITIVES_GENERATED);
        GLuint prims = 0;
        glGetQueryObjectuiv(query, GL_QUERY_RESULT, &prims);
        EXPECT_EQ(prims, (c.level == LOD_MAX ? m->shadow_faces : m->nr_faces[c.level]) / 3);
        EXPECT_EQ(e->cur_lod, c.cur_lod) << "a shadow pass keeps the camera's level";
    }
    glDeleteQueries(1, &query);
}

// A mesh whose corners repeat a position (flat shading, seams) gets a welded
// depth list; one whose corners are shared already has nothing to gain.
TEST_F(render_fixture, shadow_weld_only_where_positions_repeat)
{
    // The first mesh has six vertices but four positions: corner 3 repeats corner 0 and corner 4
    // repeats corner 2. The grid shares its vertices between cells, so no position occurs twice.
    struct {
        const char  *what;
        struct mesh *mesh;
        bool        weld;
    } cases[] = {
        { "corners repeated", mesh_of({ -1, -1, 0,  1, -1, 0,  1, 1, 0,
                                        -1, -1, 0,  1, 1, 0,  -1, 1, 0 },
                                      { 0, 1, 2, 3, 4, 5 }), true },
        { "corners shared", grid(8), false },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct model3d *m = model(c.mesh);
        ref_put(c.mesh);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->shadow_weld, c.weld);
        ref_put(m);
    }
}

TEST_F(render_fixture, shadow_maps_are_plugged_for_one_model_only)
{
    struct model3dtx *txm = txmodel(prog, "lit");
    mq_add_model(&mq, txm);
    flat(txm, 0, 1);

    texture_t shadow = {};
    ASSERT_FALSE(cerr_failed(texture_init(&shadow, .renderer = &rt)));
    unsigned char px[4] = { 255, 255, 255, 255 };
    ASSERT_FALSE(cerr_failed(texture_load(&shadow, TEX_FMT_RGBA8, 1, 1, px)));

    auto light = std::make_unique<struct light>();
    memset((void *)light.get(), 0, sizeof(*light));
    // Just the first shadow map of the first light is set. The check after the draw still covers
    // all the shadow map slots, which must be empty whether or not something was plugged in.
    light->shadow[0][0] = &shadow;
    light->nr_lights = 1;

    // A model of a program that samples no shadow map is drawn in the same
    // pass without being offered them (no complaint about it each frame).
    struct model3dtx *unlit = txmodel(ui, "unlit");
    mq_add_model(&mq, unlit);
    flat(unlit, 1, 0);

    unsigned long drawn = 0;
    std::string out = capture_stderr([&] {
        draw({ .light = light.get(), .entity_count = &drawn, .cascade = -1 });
    });
    EXPECT_EQ(drawn, 2u);
    EXPECT_EQ(out.find("doesn't have texture shadow_map"), std::string::npos) << out;
    // The maps are borrowed for the draw and must be unplugged afterwards. A pointer left in a
    // slot would outlive the texture, which belongs to the test.
    for (int v = UNIFORM_SHADOW_MAP; v <= UNIFORM_SHADOW_MAP3; v++)
        EXPECT_EQ(txm->slots[v - UNIFORM_MODEL_TEX], nullptr) << shader_get_var_name(v);

    // Released here and not left to TearDown, so that the texture can be checked after the models
    // are gone and before the test lets go of it.
    mq_release(&mq);
    EXPECT_TRUE(texture_loaded(&shadow));
    texture_deinit(&shadow);
}
