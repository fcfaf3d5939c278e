// Tests of core/gltf's instantiation, with the engine's window, renderer and
// main pipeline: meshes become textured models in a queue, with skeletons
// and clips when skinned; attribute layouts and formats from the file are
// converted or refused; the test character and prop of the test archive
// load; corrupted files instantiate or fail cleanly.
#include <gtest/gtest.h>

#include "core/camera.h"
#include "core/gltf.h"
#include "core/model.h"
#include "core/pipeline.h"
#include "core/render-gl.h"
#include "core/view.h"
#include "core/vorn.h"

#include "tests/engine_test_config.h"
#include "tests/gltf_doc.h"
#include "tests/test_capture.h"

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

class gltf_model_test : public testing::Test {
protected:
    struct vorn_context *ctx = nullptr;
    struct mq           mq = {};

    void SetUp() override
    {
        struct vorn_config cfg = test_engine_config("gltf test");
        auto res = vorn_init(&cfg, 0, nullptr, nullptr);
        ASSERT_FALSE(cerr_failed(res.err));
        ctx = res.val;
        ASSERT_NE(vorn_get_pipeline(ctx), nullptr);
        mq_init(&mq, nullptr);
    }

    void TearDown() override
    {
        mq_release(&mq);
        if (ctx)
            vorn_done(ctx, 0);
    }

    // A document parsed from JSON text (or a GLB) for the engine's pipeline.
    gltf_ptr doc(const std::string &bytes, bool glb = false)
    {
        gltf_ptr gd = glb ? parse_glb(bytes) : parse_json(bytes);
        struct pipeline *pl = vorn_get_pipeline(ctx);
        if (ref_get(pl))
            gd->pipeline = pl;
        gd->mq = &mq;
        return gd;
    }

    gltf_ptr load(const char *name)
    {
        return gltf_ptr(gltf_load(.name = name, .mq = &mq, .pipeline = vorn_get_pipeline(ctx)));
    }

    size_t queued(void)
    {
        size_t n = 0;
        for (struct list *l = mq.txmodels.next; l != &mq.txmodels; l = l->next)
            n++;
        return n;
    }

    struct model3dtx *last(void) { return mq_model_last(&mq); }

    // An entity of a model standing at the origin, its matrix and box made.
    struct entity3d *at_origin(struct model3dtx *txm)
    {
        struct entity3d *e = ref_new(entity3d, .txmodel = txm);
        if (e) {
            vec3 origin = { 0, 0, 0 };
            entity3d_position(e, origin);
            entity3d_reset(e);
        }
        return e;
    }

    // The one colour texture of the pictures below.
    static fbo_attachment color_attachment(void)
    {
        fbo_attachment color = {};
        color.color_textures = 1;
        return color;
    }

    // A square picture cleared to a colour; NULL when it cannot be made.
    fbo_t *picture(unsigned int size, const char *name, const vec4 clear)
    {
        fbo_attconfig cfg = { .load_action = FBOLOAD_CLEAR,
                              .clear_color = { clear[0], clear[1], clear[2], clear[3] } };
        cres(fbo_t *) res = fbo_new(.renderer = vorn_get_renderer(ctx), .width = size,
                                    .height = size, .attachment_config = color_attachment(),
                                    .color_config = &cfg, .name = name);
        EXPECT_FALSE(cerr_failed(res.err)) << name;
        return cerr_failed(res.err) ? nullptr : res.val;
    }

    // A camera at eye looking down -Z into a square picture.
    static void look_from(struct camera *cam, const vec3 eye, int size)
    {
        camera_init(cam);
        transform_set_pos(&cam->xform, eye);
        view_update_perspective_projection(&cam->view, size, size, 1.0f);
        view_update_from_angles(&cam->view, &cam->xform);
        view_calc_frustum(&cam->view);
    }

    // Draw the queue into a picture.
    void draw(fbo_t *fbo, int size, const struct models_render_options *opts)
    {
        renderer_t *r = vorn_get_renderer(ctx);
        renderer_frame_begin(r);
        fbo_prepare(fbo);
        _models_render(r, &mq, opts);
        fbo_done(fbo, size, size);
        renderer_frame_end(r);
    }

    // Start a clip at engine time 100 and pose the entity t seconds into it.
    void play(struct entity3d *e, const char *clip, double t)
    {
        struct scene *s = vorn_get_scene(ctx);
        ctx->ts.tv_sec  = 100;
        ctx->ts.tv_nsec = 0;
        ASSERT_TRUE(animation_push_by_name(e, s, clip, true, true)) << clip;
        animated_update(e, s);
        ctx->ts.tv_sec  = 100 + (time_t)t;
        ctx->ts.tv_nsec = (long)((t - std::floor(t)) * 1e9);
        animated_update(e, s);
    }
};

} // namespace

TEST_F(gltf_model_test, triangle_becomes_a_textured_model)
{
    gltf_doc d = triangle_doc();
    d.materials[0] = R"({"pbrMetallicRoughness":{"baseColorFactor":[1,0,0,1],"metallicFactor":1.7,"roughnessFactor":-0.2},"emissiveFactor":[0,1,0]})";
    gltf_ptr gd = doc(d.json(false));
    ASSERT_EQ(gltf_instantiate_one(gd.get(), 0).err, CERR_OK);
    ASSERT_EQ(queued(), 1u);

    struct model3dtx *txm = last();
    EXPECT_STREQ(txmodel_name(txm), "Tri");
    EXPECT_EQ(txm->model->nr_vertices, 3u);
    EXPECT_EQ(txm->model->nr_joints, 0u);
    EXPECT_EQ(darray_count(txm->model->animations), 0u);
    EXPECT_EQ(txm->mat.metallic, 1.0f);
    EXPECT_EQ(txm->mat.roughness, 0.0f);
    EXPECT_TRUE(texture_loaded(&txm->texture));
    EXPECT_TRUE(texture_loaded(&txm->emission));
    EXPECT_FALSE(texture_loaded(&txm->normals));
    EXPECT_EQ(txm->ref.count, 1);
    EXPECT_TRUE(txm->ref.consume);

    // The same mesh twice makes two models; an index past the meshes none.
    ASSERT_EQ(gltf_instantiate_one(gd.get(), 0).err, CERR_OK);
    EXPECT_EQ(queued(), 2u);
    EXPECT_EQ(gltf_instantiate_one(gd.get(), 1).err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(gltf_instantiate_one(gd.get(), -1).err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(queued(), 2u);
}

TEST_F(gltf_model_test, layouts_and_formats_from_the_file)
{
    // Positions and normals interleaved in one view, normalised texture
    // coordinates, unsigned byte indices, no material.
    gltf_doc d;
    std::vector<float> inter = { 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 1, 0, 2, 0, 0, 0, 1 };
    int bv = d.view(inter.data(), inter.size() * sizeof(float), 24);
    int vx = d.accessor(bv, GLTF_FLOAT, 3, "VEC3");
    int nm = d.accessor(bv, GLTF_FLOAT, 3, "VEC3", 12);
    int tx = d.data(std::vector<uint16_t>{ 0, 0, 65535, 0, 0, 65535 }, GLTF_USHORT, 2, "VEC2",
                    ",\"normalized\":true");
    int ix = d.data(std::vector<uint8_t>{ 0, 1, 2 }, GLTF_UBYTE, 1, "SCALAR");
    auto s = [](int v) { return std::to_string(v); };
    d.meshes.push_back("{\"primitives\":[{\"indices\":" + s(ix) + ",\"attributes\":{\"POSITION\":" +
                       s(vx) + ",\"NORMAL\":" + s(nm) + ",\"TEXCOORD_0\":" + s(tx) + "}}]}");
    d.nodes.push_back(R"({"mesh":0})");

    gltf_ptr gd = doc(d.json(false));
    ASSERT_EQ(gltf_instantiate_one(gd.get(), 0).err, CERR_OK);
    struct model3d *m = last()->model;
    ASSERT_EQ(m->collision_vxsz, 36u);
    // the positions came through the stride, not the normals between them
    const float want[] = { 0, 0, 0, 2, 0, 0, 0, 2, 0 };
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(m->collision_vx[i], want[i]) << i;
    EXPECT_EQ(last()->mat.metallic, 1.0f);
    EXPECT_TRUE(texture_loaded(&last()->texture));

    // Without indices, the vertices are the triangles.
    gltf_doc n = d;
    n.meshes[0] = replaced(n.meshes[0], "\"indices\":" + s(ix) + ",", "");
    gltf_ptr gn = doc(n.json(false));
    ASSERT_EQ(gltf_instantiate_one(gn.get(), 0).err, CERR_OK);
    EXPECT_EQ(last()->model->nr_faces[0], 3u);
}

TEST_F(gltf_model_test, refused_meshes)
{
    struct {
        const char  *what;
        std::function<void(gltf_doc &)> edit;
        cerr_enum   err;
        const char  *reason;
    } cases[] = {
        { "line strip", [](gltf_doc &d) { d.meshes[0] = replaced(d.meshes[0], "\"material\":0", "\"material\":0,\"mode\":3"); },
          CERR_NOT_SUPPORTED, "primitive mode 3" },
        { "integer positions", [](gltf_doc &d) { d.accessors[0] = replaced(d.accessors[0], "5126", "5123"); },
          CERR_INVALID_FORMAT, "POSITION accessor 0 is unusable" },
        { "sparse positions", [](gltf_doc &d) { d.accessors[0] = replaced(d.accessors[0], "}", ",\"sparse\":{}}"); },
          CERR_INVALID_FORMAT, "POSITION accessor 0 is unusable" },
        { "no positions", [](gltf_doc &d) { d.meshes[0] = replaced(d.meshes[0], "\"POSITION\":0,", ""); },
          CERR_INVALID_FORMAT, "POSITION accessor -1 is unusable" },
        { "index past the vertices", [](gltf_doc &d) {
              d.bin.replace(d.bin.size() - 2, 2, std::string("\3\0", 2)); },
          CERR_INVALID_FORMAT, "index 3 past the 3 vertices" },
        { "indices no whole triangle", [](gltf_doc &d) { d.accessors[3] = replaced(d.accessors[3], "\"count\":3", "\"count\":2"); },
          CERR_INVALID_FORMAT, "2 indices are no whole triangles" },
        { "float indices", [](gltf_doc &d) {
              d.accessors[3] = d.accessors[0]; },
          CERR_INVALID_FORMAT, "index accessor 3 is unusable" },
        { "texture coordinates of another count", [](gltf_doc &d) { d.accessors[1] = replaced(d.accessors[1], "\"count\":3", "\"count\":2"); },
          CERR_INVALID_FORMAT, "TEXCOORD_0 count 2 differs from POSITION's" },
        { "texture coordinates of integers", [](gltf_doc &d) {
              d.accessors[1] = replaced(d.accessors[1], "5126", "5123"); },
          CERR_INVALID_FORMAT, "TEXCOORD_0 accessor 1 is unusable" },
        { "normals as VEC4", [](gltf_doc &d) {
              d.accessors[2] = replaced(replaced(d.accessors[2], "VEC3", "VEC4"), "\"count\":3", "\"count\":2"); },
          CERR_INVALID_FORMAT, "NORMAL accessor 2 is unusable" },
        { "material past the materials", [](gltf_doc &d) { d.meshes[0] = replaced(d.meshes[0], "\"material\":0", "\"material\":4"); },
          CERR_INVALID_INDEX, nullptr },
    };
    for (auto &c : cases) {
        gltf_doc d = triangle_doc();
        c.edit(d);
        gltf_ptr gd;
        capture_stderr([&] { gd = doc(d.json(false)); });
        cerr err;
        capture_stderr([&] { err = gltf_instantiate_one(gd.get(), 0); });
        EXPECT_EQ(err.err, c.err) << c.what;
        // The level loader frees the document before it hands the error on.
        gd.reset();
        if (c.reason) {
            char buf[512];
            cerr_strbuf(buf, sizeof(buf), &err);
            EXPECT_NE(std::string(buf).find(c.reason), std::string::npos) << c.what << ": " << buf;
        }
        EXPECT_EQ(queued(), 0u) << c.what;
    }
}

// A mesh of more vertices than 16-bit indices reach is refused by the model;
// the error, read after the document is freed, counts the vertices and the
// log names the mesh.
TEST_F(gltf_model_test, mesh_past_16_bit_indices_is_refused_after_its_document_goes)
{
    // Without an index list each vertex is used once: none can be welded.
    const size_t nr = 65538;
    std::vector<float> vx(3 * nr), norm(3 * nr);
    for (size_t i = 0; i < nr; i++) {
        vx[3 * i] = (float)i;
        vx[3 * i + 1 + i % 2] = 1.0f;
        norm[3 * i + 2] = 1.0f;
    }
    gltf_doc d;
    int v = d.data(vx, GLTF_FLOAT, 3, "VEC3");
    int n = d.data(norm, GLTF_FLOAT, 3, "VEC3");
    d.meshes.push_back("{\"name\":\"Big\",\"primitives\":[{\"attributes\":{\"POSITION\":" +
                       std::to_string(v) + ",\"NORMAL\":" + std::to_string(n) + "}}]}");
    d.nodes.push_back(R"({"name":"Big","mesh":0})");

    gltf_ptr gd = doc(d.json(false));
    cerr err;
    std::string log = capture_stderr([&] { err = gltf_instantiate_one(gd.get(), 0); });
    gd.reset();
    EXPECT_EQ(err.err, CERR_INVALID_ARGUMENTS);
    char buf[512];
    cerr_strbuf(buf, sizeof(buf), &err);
    EXPECT_NE(std::string(buf).find("reason: indices past 16 bits, 65538 vertices"),
              std::string::npos) << buf;
    EXPECT_NE(log.find("mesh 'Big': indices past 16 bits"), std::string::npos) << log;
    EXPECT_EQ(queued(), 0u);
}

TEST_F(gltf_model_test, skinned_mesh_gets_skeleton_and_clips)
{
    for (bool glb : { false, true }) {
        gltf_doc d = skinned_doc();
        gltf_ptr gd = doc(glb ? d.glb() : d.json(false), glb);
        ASSERT_EQ(gltf_instantiate_one(gd.get(), 0).err, CERR_OK);
        struct model3d *m = last()->model;

        ASSERT_EQ(m->nr_joints, 3u);
        EXPECT_STREQ(m->joints[0].name, "root");
        EXPECT_STREQ(m->joints[2].name, "tip");
        EXPECT_EQ(m->joints[1].id, 1);
        ASSERT_EQ(darray_count(m->joints[0].children), 1u);
        EXPECT_EQ(m->joints[0].children.elems[0], 1);
        EXPECT_EQ(m->joints[1].children.elems[0], 2);
        EXPECT_EQ(darray_count(m->joints[2].children), 0u);
        // the inverse bind matrices are the file's
        EXPECT_EQ(m->joints[2].invmx[3][1], -2.0f);
        EXPECT_NEAR(m->joints[2].bindmx[3][1], 2.0f, 1e-6);

        // the armature node: a quarter turn about Y, then (1, 2, 3)
        EXPECT_NEAR(m->root_pose[0][2], -1.0f, 1e-5);
        EXPECT_NEAR(m->root_pose[2][0], 1.0f, 1e-5);
        EXPECT_EQ(m->root_pose[3][0], 1.0f);
        EXPECT_EQ(m->root_pose[3][1], 2.0f);
        EXPECT_EQ(m->root_pose[3][2], 3.0f);

        ASSERT_EQ(darray_count(m->animations), 1u);
        struct animation *an = &m->animations.elems[0];
        EXPECT_STREQ(an->name, "wave");
        EXPECT_EQ(an->cur_channel, 2u);
        EXPECT_EQ(an->time_end, 1.0f);
        EXPECT_EQ(an->channels[0].target, 1u);
        EXPECT_EQ(an->channels[0].path, CHAN_ROTATION);
        EXPECT_EQ(an->channels[0].interp, CHAN_LINEAR);
        EXPECT_EQ(an->channels[1].target, 2u);
        EXPECT_EQ(an->channels[1].path, CHAN_TRANSLATION);
        EXPECT_EQ(an->channels[1].data[4], 1.0f);
    }
}

TEST_F(gltf_model_test, channels_that_cannot_play_are_skipped)
{
    gltf_doc d = skinned_doc();
    // accessors: 6 key times, 7 rotations, 8 translations
    auto s = [](int v) { return std::to_string(v); };
    int bytes = d.data(std::vector<int8_t>{ 0, 0, 0, 127, 0, 0, 127, 0, 0, 0, 0, 127 }, GLTF_BYTE, 4,
                       "VEC4", ",\"normalized\":true");
    int cubic = d.data(std::vector<float>(27, 0.5f), GLTF_FLOAT, 3, "VEC3");
    int falling = d.data(std::vector<float>{ 0, 1, 0.5f }, GLTF_FLOAT, 1, "SCALAR");
    d.animations = {
        // sampler: 0 linear rotation, 1 normalised byte rotation, 2 cubic
        // translation, 3 falling times, 4 count mismatch, 5 step
        "{\"name\":\"mixed\",\"samplers\":[{\"input\":6,\"output\":7},{\"input\":6,\"output\":" + s(bytes) +
            "},{\"input\":6,\"output\":" + s(cubic) + ",\"interpolation\":\"CUBICSPLINE\"},{\"input\":" +
            s(falling) + ",\"output\":8},{\"input\":6,\"output\":" + s(cubic) + "},{\"input\":6,\"output\":8,"
            "\"interpolation\":\"STEP\"}],\"channels\":["
            "{\"sampler\":1,\"target\":{\"node\":0,\"path\":\"rotation\"}},"
            "{\"sampler\":2,\"target\":{\"node\":1,\"path\":\"translation\"}},"
            "{\"sampler\":3,\"target\":{\"node\":2,\"path\":\"translation\"}},"
            "{\"sampler\":4,\"target\":{\"node\":2,\"path\":\"translation\"}},"
            "{\"sampler\":9,\"target\":{\"node\":2,\"path\":\"translation\"}},"
            "{\"sampler\":0,\"target\":{\"node\":2,\"path\":\"scale\"}},"
            "{\"sampler\":0,\"target\":{\"node\":3,\"path\":\"rotation\"}},"
            "{\"sampler\":0,\"target\":{\"node\":4,\"path\":\"rotation\"}},"
            "{\"sampler\":0,\"target\":{\"node\":1,\"path\":\"weights\"}},"
            "{\"sampler\":5,\"target\":{\"node\":0,\"path\":\"scale\"}}]}",
        R"({"samplers":[{"input":6,"output":7}],"channels":[{"sampler":0,"target":{"node":4,"path":"rotation"}}]})",
    };
    gltf_ptr gd = doc(d.json(false));
    std::string log = capture_stderr([&] { ASSERT_EQ(gltf_instantiate_one(gd.get(), 0).err, CERR_OK); });
    struct model3d *m = last()->model;

    // channels on non-joints: counted, the warning once per document
    EXPECT_EQ(occurrences(log, "references a non-existent joint"), 1u) << log;
    EXPECT_NE(log.find("animation 'mixed' channel 2 references a non-existent joint 3 in skin 'Armature'"),
              std::string::npos) << log;
    EXPECT_EQ(gd->nr_bad_channels, 3);

    // the clip without a playable channel is gone
    ASSERT_EQ(darray_count(m->animations), 1u);
    struct animation *an = &m->animations.elems[0];
    EXPECT_EQ(an->nr_channels, 10u);
    ASSERT_EQ(an->cur_channel, 3u);
    // normalised bytes became a unit quaternion
    EXPECT_EQ(an->channels[0].path, CHAN_ROTATION);
    EXPECT_NEAR(an->channels[0].data[3], 1.0f, 1e-6);
    EXPECT_NEAR(an->channels[0].data[6], 1.0f, 1e-6);
    // cubic keys keep their tangents around each value
    EXPECT_EQ(an->channels[1].interp, CHAN_CUBICSPLINE);
    EXPECT_EQ(an->channels[1].nr, 3u);
    EXPECT_EQ(an->channels[2].interp, CHAN_STEP);
    EXPECT_EQ(an->channels[2].target, 0u);

    // a second mesh of the same document logs no second warning
    log = capture_stderr([&] { ASSERT_EQ(gltf_instantiate_one(gd.get(), 0).err, CERR_OK); });
    EXPECT_EQ(occurrences(log, "references a non-existent joint"), 0u) << log;
}

TEST_F(gltf_model_test, skin_data_checked_and_widened)
{
    auto s = [](int v) { return std::to_string(v); };
    struct {
        const char  *what;
        std::function<void(gltf_doc &)> edit;
        cerr_enum   err;
    } cases[] = {
        { "joints as unsigned short", [&](gltf_doc &d) {
              int j = d.data(std::vector<uint16_t>{ 0, 1, 0, 0, 0, 1, 0, 0, 2, 1, 0, 0, 2, 1, 0, 0 },
                             GLTF_USHORT, 4, "VEC4");
              d.meshes[0] = replaced(d.meshes[0], "\"JOINTS_0\":3", "\"JOINTS_0\":" + s(j)); },
          CERR_OK },
        { "weights as normalised bytes", [&](gltf_doc &d) {
              int w = d.data(std::vector<uint8_t>{ 255, 0, 0, 0, 255, 0, 0, 0, 128, 127, 0, 0, 128, 127, 0, 0 },
                             GLTF_UBYTE, 4, "VEC4", ",\"normalized\":true");
              d.meshes[0] = replaced(d.meshes[0], "\"WEIGHTS_0\":4", "\"WEIGHTS_0\":" + s(w)); },
          CERR_OK },
        { "joint index past the skeleton", [&](gltf_doc &d) {
              int j = d.data(std::vector<uint8_t>{ 0, 1, 0, 0, 0, 1, 0, 0, 3, 1, 0, 0, 2, 1, 0, 0 },
                             GLTF_UBYTE, 4, "VEC4");
              d.meshes[0] = replaced(d.meshes[0], "\"JOINTS_0\":3", "\"JOINTS_0\":" + s(j)); },
          CERR_INVALID_FORMAT },
        { "joints as floats", [&](gltf_doc &d) {
              d.meshes[0] = replaced(d.meshes[0], "\"JOINTS_0\":3", "\"JOINTS_0\":4"); },
          CERR_INVALID_FORMAT },
        { "weights as plain bytes", [&](gltf_doc &d) {
              d.meshes[0] = replaced(d.meshes[0], "\"WEIGHTS_0\":4", "\"WEIGHTS_0\":3"); },
          CERR_INVALID_FORMAT },
        { "unusable skin", [&](gltf_doc &d) { d.skins[0] = R"({"joints":[0,0]})"; }, CERR_INVALID_FORMAT },
        // a skin index past the skins leaves the mesh unskinned
        { "no such skin", [&](gltf_doc &d) { d.nodes[3] = R"({"name":"Body","mesh":0,"skin":4})"; }, CERR_OK },
    };
    for (auto &c : cases) {
        gltf_doc d = skinned_doc();
        c.edit(d);
        gltf_ptr gd = doc(d.json(false));
        cerr err;
        capture_stderr([&] { err = gltf_instantiate_one(gd.get(), 0); });
        EXPECT_EQ(err.err, c.err) << c.what;
    }
}

TEST_F(gltf_model_test, per_material_choice_of_png_or_pixels)
{
    // the prop's picture serves as a PNG of our own
    gltf_ptr prop = load("test-prop.glb");
    ASSERT_NE(prop, nullptr);
    int pm = gltf_root_mesh(prop.get());
    ASSERT_NE(gltf_tex(prop.get(), pm), nullptr);
    std::string png((const char *)gltf_tex(prop.get(), pm), gltf_texsz(prop.get(), pm));

    gltf_doc d = triangle_doc();
    int view = d.view(png.data(), png.size());
    d.images = { "{\"name\":\"p\",\"mimeType\":\"image/png\",\"bufferView\":" + std::to_string(view) + "}" };
    d.textures = { R"({"source":0})" };
    d.materials.push_back(R"({"pbrMetallicRoughness":{"baseColorTexture":{"index":0}},"normalTexture":{"index":0},"emissiveFactor":[1,0,0]})");
    d.meshes.push_back(replaced(d.meshes[0], "\"material\":0", "\"material\":1"));

    gltf_ptr gd = doc(d.glb(), true);
    ASSERT_TRUE(gd->png_textures);
    // the factor material is not read as PNG because another one has a texture
    ASSERT_EQ(gltf_instantiate_one(gd.get(), 0).err, CERR_OK);
    EXPECT_TRUE(texture_loaded(&last()->texture));
    ASSERT_EQ(gltf_instantiate_one(gd.get(), 1).err, CERR_OK);
    EXPECT_TRUE(texture_loaded(&last()->texture));
    EXPECT_TRUE(texture_loaded(&last()->normals));
    EXPECT_TRUE(texture_loaded(&last()->emission));
}

TEST_F(gltf_model_test, instantiate_all_logs_the_failures)
{
    gltf_doc d = triangle_doc();
    d.meshes.push_back(replaced(replaced(d.meshes[0], "\"Tri\"", "\"Broken\""), "\"material\":0", "\"material\":0,\"mode\":1"));
    d.meshes.push_back(replaced(d.meshes[0], "\"Tri\"", "\"Third\""));
    gltf_ptr gd = doc(d.json(false));
    std::string log = capture_stderr([&] { gltf_instantiate_all(gd.get()); });
    EXPECT_EQ(queued(), 2u);
    EXPECT_EQ(occurrences(log, "couldn't instantiate mesh"), 1u) << log;
    EXPECT_NE(log.find("couldn't instantiate mesh 'Broken'"), std::string::npos) << log;
    EXPECT_STREQ(txmodel_name(last()), "Third");
}

// -- node transforms and files from other exporters -----------------------------------

namespace {

void expect_model_box(struct model3d *m, std::initializer_list<float> want, const std::string &what)
{
    const float *w = want.begin();
    for (int i = 0; i < 6; i++)
        EXPECT_NEAR(m->aabb[i / 3][i % 3], w[i], 1e-4f) << what << " box component " << i;
}

void expect_pos(const float *p, float x, float y, float z, const std::string &what)
{
    EXPECT_NEAR(p[0], x, 1e-3f) << what;
    EXPECT_NEAR(p[1], y, 1e-3f) << what;
    EXPECT_NEAR(p[2], z, 1e-3f) << what;
}

} // namespace

// Two nodes of one mesh under a root node without a mesh: each becomes a
// model where its node puts it.
TEST_F(gltf_model_test, mesh_nodes_instantiate_where_their_nodes_are)
{
    gltf_doc d = triangle_doc();
    d.nodes = {
        R"({"name":"Root","children":[1,2],"translation":[0,1,0]})",
        R"({"name":"Near","mesh":0})",
        R"({"name":"Far","mesh":0,"translation":[5,0,0]})",
    };
    gltf_ptr gd = doc(d.json(false));
    int nodes[2] = {};
    ASSERT_EQ(gltf_scene_mesh_nodes(gd.get(), "collision", nodes, 2), 2);
    for (int node : nodes)
        ASSERT_EQ(gltf_instantiate_node(gd.get(), node).err, CERR_OK);
    ASSERT_EQ(queued(), 2u);
    expect_model_box(mq_model_first(&mq)->model, { 0, 1, 0, 1, 2, 0 }, "near");
    expect_model_box(last()->model, { 5, 1, 0, 6, 2, 0 }, "far");

    // By mesh: placed like the first node that uses it.
    ASSERT_EQ(gltf_instantiate_one(gd.get(), 0).err, CERR_OK);
    expect_model_box(last()->model, { 0, 1, 0, 1, 2, 0 }, "by mesh");
    EXPECT_EQ(gltf_instantiate_node(gd.get(), 0).err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(gltf_instantiate_node(gd.get(), 3).err, CERR_INVALID_ARGUMENTS);
}

// A plain cube (positions, normals and indices only) is drawn with its
// texture coordinates at zero, without one error line and without the abort
// that abort-on-error would make of one.
TEST_F(gltf_model_test, plain_cube_without_texture_coordinates)
{
    std::vector<float> vx, nm;
    std::vector<uint16_t> ix;
    for (int axis = 0; axis < 3; axis++)
        for (int sign = -1; sign <= 1; sign += 2) {
            int u = (axis + 1) % 3, v = (axis + 2) % 3;
            uint16_t base = (uint16_t)(vx.size() / 3);
            for (int k = 0; k < 4; k++) {
                float p[3], n[3] = {};
                p[axis] = (float)sign;
                p[u] = k & 1 ? 1.0f : -1.0f;
                p[v] = k & 2 ? 1.0f : -1.0f;
                n[axis] = (float)sign;
                vx.insert(vx.end(), p, p + 3);
                nm.insert(nm.end(), n, n + 3);
            }
            for (int k : { 0, 1, 3, 0, 3, 2 })
                ix.push_back((uint16_t)(base + k));
        }
    gltf_doc d;
    int a = d.data(vx, GLTF_FLOAT, 3, "VEC3");
    int n = d.data(nm, GLTF_FLOAT, 3, "VEC3");
    int i = d.data(ix, GLTF_USHORT, 1, "SCALAR");
    d.meshes.push_back("{\"name\":\"Cube\",\"primitives\":[{\"indices\":" + std::to_string(i) +
                       ",\"material\":0,\"attributes\":{\"POSITION\":" + std::to_string(a) +
                       ",\"NORMAL\":" + std::to_string(n) + "}}]}");
    d.materials.push_back(R"({"pbrMetallicRoughness":{"baseColorFactor":[0.8,0.8,0.8,1]}})");
    d.nodes.push_back(R"({"name":"Cube","mesh":0})");
    gltf_ptr gd = doc(d.json(false));

    int was = abort_on_error;
    abort_on_error = 1;
    cerr err;
    std::string log = capture_stderr([&] { err = gltf_instantiate_one(gd.get(), 0); });
    abort_on_error = was;
    ASSERT_EQ(err.err, CERR_OK) << log;
    EXPECT_EQ(log.find("error"), std::string::npos) << log;
    EXPECT_EQ(last()->model->nr_vertices, 24u);
    expect_model_box(last()->model, { -1, -1, -1, 1, 1, 1 }, "cube");
}

// Made by Blender as files converted from Z-up tools come: the armature and
// both meshes hang below "Turn", a quarter turn about -Z at (2, 1, 0), which
// takes (x, y, z) to (y + 2, 1 - x, z).
TEST_F(gltf_model_test, test_tilted_hangs_below_its_turned_parent)
{
    gltf_ptr gd = load("test-tilted.glb");
    ASSERT_NE(gd, nullptr);
    int nodes[2] = {};
    ASSERT_EQ(gltf_scene_mesh_nodes(gd.get(), NULL, nodes, 2), 2);
    struct model3dtx *block = nullptr, *post = nullptr;
    for (int node : nodes) {
        ASSERT_EQ(gltf_instantiate_node(gd.get(), node).err, CERR_OK);
        (!strcmp(txmodel_name(last()), "Block") ? block : post) = last();
    }
    ASSERT_NE(block, nullptr);
    ASSERT_NE(post, nullptr);

    // Block: 2 x 1 x 1 about (0, 3, 0) of Turn (Blender's (0, 0, 3), Y up)
    expect_model_box(block->model, { 4.5f, 0, -0.5f, 5.5f, 2, 0.5f }, "block");
    // Post: the exporter writes skinned vertices where they are drawn at rest
    expect_model_box(post->model, { 2, 0.8f, -0.2f, 4, 1.2f, 0.2f }, "post");

    // The skeleton's root pose is Turn, the parent chain of the root joint.
    struct model3d *m = post->model;
    ASSERT_EQ(m->nr_joints, 2u);
    EXPECT_NEAR(m->root_pose[0][1], -1.0f, 1e-5f);
    EXPECT_NEAR(m->root_pose[1][0], 1.0f, 1e-5f);
    EXPECT_NEAR(m->root_pose[2][2], 1.0f, 1e-5f);
    expect_pos(m->root_pose[3], 2, 1, 0, "root pose translation");

    struct entity3d *e = at_origin(post);
    ASSERT_NE(e, nullptr);

    // "bend" turns "base" about X: the head of "top", one unit along the
    // bone, goes from (0, 1, 0) to (0, cos t, sin t) in the rig, then Turn.
    for (double t : { 0.0, 0.5 }) {
        play(e, "bend", t);

        int base = strcmp(m->joints[0].name, "base") ? 1 : 0;
        float angle = (float)(t * M_PI / 2);
        std::string at = " at " + std::to_string(t);
        expect_pos(e->joints[base].pos, 2, 1, 0, "base" + at);
        expect_pos(e->joints[1 - base].pos, std::cos(angle) + 2, 1, std::sin(angle), "top" + at);
    }
}

namespace {

// A white mesh of one skinned primitive, and its skin over the joint nodes
// listed.
void skinned_mesh(gltf_doc &d, const char *name, int idx, int pos, int jn, int wt,
                  const char *skin, const char *joints, int ibm)
{
    auto s = [](int v) { return std::to_string(v); };
    d.meshes.push_back(std::string("{\"name\":\"") + name + "\",\"primitives\":[{\"indices\":" +
                       s(idx) + ",\"material\":0,\"attributes\":{\"POSITION\":" + s(pos) +
                       ",\"JOINTS_0\":" + s(jn) + ",\"WEIGHTS_0\":" + s(wt) + "}}]}");
    d.materials.push_back(R"({"pbrMetallicRoughness":{"baseColorFactor":[1,1,1,1]}})");
    d.skins.push_back(std::string("{\"name\":\"") + skin + "\",\"joints\":[" + joints +
                      "],\"inverseBindMatrices\":" + s(ibm) + "}");
}

// A rigged cylinder as Z-up tools write it: "Turn" stands Z up on Y up, the
// armature node's matrix doubles and moves by (1, 2, 0), joint "base" sits
// at the armature's origin and "top" one unit up the bone. The cylinder
// (four sides of radius 0.5, rings at z 0, 1 and 2 of the rig) follows base
// at the bottom ring, top at the upper ring and both halfway between. A
// point p of the rig is drawn at (2 p.x + 1, 2 p.z, -2 p.y - 2).
//
// Its clip "twist" drives only top: a quarter turn about the bone and a
// slide from one unit up to half a unit over one second. Clip "all"
// drives the translation, rotation and scale of both joints instead: base
// slides by 0.5 along x and turns a quarter about the bone, top stays one
// unit up. The rig can also come without a clip, or with a clip "stray"
// whose one channel turns the armature node, which is not a joint.
struct turned_rig {
    enum clip { twist, all, none, stray };

    std::vector<float>      vx;
    std::vector<uint8_t>    joints;
    std::vector<float>      weights;
    gltf_doc                d;

    explicit turned_rig(clip with = twist)
    {
        std::vector<uint16_t> ix;
        for (int ring = 0; ring < 3; ring++)
            for (int c = 0; c < 4; c++) {
                float a = (float)c * (float)M_PI / 2;
                vx.insert(vx.end(), { 0.5f * std::cos(a), 0.5f * std::sin(a), (float)ring });
                joints.insert(joints.end(), { (uint8_t)(ring == 2), (uint8_t)(ring == 1), 0, 0 });
                float w = ring == 1 ? 0.5f : 1.0f;
                weights.insert(weights.end(), { w, ring == 1 ? 0.5f : 0.0f, 0, 0 });
            }
        for (uint16_t band = 0; band < 2; band++)
            for (uint16_t c = 0; c < 4; c++) {
                uint16_t a = (uint16_t)(band * 4 + c), b = (uint16_t)(band * 4 + (c + 1) % 4);
                ix.insert(ix.end(), { a, b, (uint16_t)(b + 4), a, (uint16_t)(b + 4),
                                      (uint16_t)(a + 4) });
            }

        auto s = [](int v) { return std::to_string(v); };
        int pos = d.data(vx, GLTF_FLOAT, 3, "VEC3");
        int idx = d.data(ix, GLTF_USHORT, 1, "SCALAR");
        int jn = d.data(joints, GLTF_UBYTE, 4, "VEC4");
        int wt = d.data(weights, GLTF_FLOAT, 4, "VEC4");
        int ibm = d.data(std::vector<float>{ 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,
                                             1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -1, 1 },
                         GLTF_FLOAT, 16, "MAT4");
        const float h = std::sqrt(0.5f);
        int times = d.data(std::vector<float>{ 0, 1 }, GLTF_FLOAT, 1, "SCALAR");
        int turn = d.data(std::vector<float>{ 0, 0, 0, 1, 0, 0, h, h }, GLTF_FLOAT, 4, "VEC4");
        int still = d.data(std::vector<float>{ 0, 0, 0, 1, 0, 0, 0, 1 }, GLTF_FLOAT, 4, "VEC4");
        int slide = d.data(std::vector<float>{ 0, 0, 1, 0, 0, 0.5f }, GLTF_FLOAT, 3, "VEC3");
        int up = d.data(std::vector<float>{ 0, 0, 1, 0, 0, 1 }, GLTF_FLOAT, 3, "VEC3");
        int along = d.data(std::vector<float>{ 0, 0, 0, 0.5f, 0, 0 }, GLTF_FLOAT, 3, "VEC3");
        int one = d.data(std::vector<float>{ 1, 1, 1, 1, 1, 1 }, GLTF_FLOAT, 3, "VEC3");

        d.nodes = {
            R"({"name":"Turn","children":[1,4],"rotation":[-0.7071068,0,0,0.7071068]})",
            R"({"name":"Armature","children":[2],"matrix":[2,0,0,0,0,2,0,0,0,0,2,0,1,2,0,1]})",
            R"({"name":"base","children":[3]})",
            R"({"name":"top","translation":[0,0,1]})",
            R"({"name":"Cylinder","mesh":0,"skin":0})",
        };
        skinned_mesh(d, "Cylinder", idx, pos, jn, wt, "Rig", "2,3", ibm);

        // (node, path, output accessor) per channel
        std::vector<std::tuple<int, const char *, int>> chans;
        if (with == all)
            chans = { { 2, "translation", along }, { 2, "rotation", turn }, { 2, "scale", one },
                      { 3, "translation", up }, { 3, "rotation", still }, { 3, "scale", one } };
        else if (with == twist)
            chans = { { 3, "rotation", turn }, { 3, "translation", slide } };
        else if (with == stray)
            chans = { { 1, "rotation", turn } };
        if (chans.empty())
            return;
        std::string samplers, channels;
        for (size_t i = 0; i < chans.size(); i++) {
            auto [node, path, out] = chans[i];
            samplers += std::string(i ? "," : "") + "{\"input\":" + s(times) + ",\"output\":" +
                        s(out) + "}";
            channels += std::string(i ? "," : "") + "{\"sampler\":" + s((int)i) +
                        ",\"target\":{\"node\":" + s(node) + ",\"path\":\"" + path + "\"}}";
        }
        const char *name = with == all ? "all" : with == twist ? "twist" : "stray";
        d.animations.push_back(std::string("{\"name\":\"") + name +
                               "\",\"samplers\":[" + samplers + "],\"channels\":[" + channels +
                               "]}");
    }

    // Where a point of the rig is drawn.
    static void world(const float *p, vec3 out)
    {
        out[0] = 2 * p[0] + 1;
        out[1] = 2 * p[2];
        out[2] = -2 * p[1] - 2;
    }

    // Where "twist" at time t (0 to 1) draws vertex i: top turns its ring
    // about the bone and slides it down.
    void twisted(size_t i, float t, vec3 out) const
    {
        const float *v = &vx[i * 3];
        float a = t * (float)M_PI / 2, slide = 1 - 0.5f * t;
        float top[3] = { v[0] * std::cos(a) - v[1] * std::sin(a),
                         v[0] * std::sin(a) + v[1] * std::cos(a), v[2] - 1 + slide };
        // top's weight: none at ring 0, half at ring 1, all at ring 2
        float wt = v[2] / 2, p[3];
        for (int c = 0; c < 3; c++)
            p[c] = (1 - wt) * v[c] + wt * top[c];
        world(p, out);
    }

    // Where "all" at time t draws vertex i: base and with it the whole
    // cylinder turns about the bone and slides along x.
    void driven(size_t i, float t, vec3 out) const
    {
        const float *v = &vx[i * 3];
        float a = t * (float)M_PI / 2;
        float p[3] = { v[0] * std::cos(a) - v[1] * std::sin(a) + 0.5f * t,
                       v[0] * std::sin(a) + v[1] * std::cos(a), v[2] };
        world(p, out);
    }
};

// Where an entity's skinning matrices draw vertex i of the rig.
void skinned(struct entity3d *e, const turned_rig &rig, size_t i, vec3 out)
{
    vec4 v = { rig.vx[i * 3], rig.vx[i * 3 + 1], rig.vx[i * 3 + 2], 1 }, sum = {};
    for (int k = 0; k < 4; k++) {
        vec4 p;
        mat4x4_mul_vec4_post(p, e->joint_transforms[rig.joints[i * 4 + k]], v);
        for (int c = 0; c < 4; c++)
            sum[c] += p[c] * rig.weights[i * 4 + k];
    }
    mat4x4_mul_vec4_post(v, e->mx, sum);
    vec3_dup(out, v);
}

} // namespace

// A clip that drives only the second joint leaves the first where its node
// stands: the rig is turned once, by its parents, and stands upright at
// rest and while the clip plays; its box holds every drawn vertex.
TEST_F(gltf_model_test, undriven_joints_keep_the_pose_of_their_nodes)
{
    turned_rig rig;
    gltf_ptr gd = doc(rig.d.json(false));
    ASSERT_EQ(gltf_instantiate_one(gd.get(), 0).err, CERR_OK);
    struct model3d *m = last()->model;
    ASSERT_EQ(m->nr_joints, 2u);
    // upright: 1 wide, 2 tall and 1 deep in the rig, doubled
    expect_model_box(m, { 0, 0, -3, 2, 4, -1 }, "rest box");

    struct entity3d *e = at_origin(last());
    ASSERT_NE(e, nullptr);
    // the positions made with the entity predate its matrix
    joints_transform(e);

    // At rest first (as made), then twisted half-way and all the way.
    for (float t : { 0.0f, 0.5f, 1.0f }) {
        std::string at = " at " + std::to_string(t);
        if (t > 0)
            play(e, "twist", t);
        expect_pos(e->joints[0].pos, 1, 0, -2, "base" + at);
        expect_pos(e->joints[1].pos, 1, 2 - t, -2, "top" + at);

        for (size_t i = 0; i < rig.vx.size() / 3; i++) {
            vec3 got, want;
            skinned(e, rig, i, got);
            rig.twisted(i, t, want);
            std::string what = "vertex " + std::to_string(i) + at;
            expect_pos(got, want[0], want[1], want[2], what);
            for (int c = 0; c < 3; c++) {
                EXPECT_GE(got[c], e->aabb[0][c] - 1e-4f) << what << " in the box";
                EXPECT_LE(got[c], e->aabb[1][c] + 1e-4f) << what << " in the box";
            }
        }
    }
}

// A clip that drives every joint poses them as it always has: the rest
// pose never shows, neither in the joints nor in the turn about the bone,
// which only the vertices off the bone show.
TEST_F(gltf_model_test, a_clip_driving_every_joint_sets_the_whole_pose)
{
    turned_rig rig(turned_rig::all);
    gltf_ptr gd = doc(rig.d.json(false));
    ASSERT_EQ(gltf_instantiate_one(gd.get(), 0).err, CERR_OK);
    struct entity3d *e = at_origin(last());
    ASSERT_NE(e, nullptr);

    // base slides along x by 0.5 t, which the armature doubles
    for (float t : { 0.0f, 0.5f }) {
        play(e, "all", t);
        std::string at = " at " + std::to_string(t);
        expect_pos(e->joints[0].pos, 1 + t, 0, -2, "base" + at);
        expect_pos(e->joints[1].pos, 1 + t, 2, -2, "top" + at);
        for (size_t i = 0; i < rig.vx.size() / 3; i++) {
            vec3 got, want;
            skinned(e, rig, i, got);
            rig.driven(i, t, want);
            expect_pos(got, want[0], want[1], want[2], "vertex " + std::to_string(i) + at);
        }
    }
}

namespace {

// Every vertex a model's buffer holds, placed by an entity's matrix: what
// an unskinned draw puts on screen.
std::vector<std::array<float, 3>> drawn_vertices(struct entity3d *e)
{
    struct model3d *m = e->txmodel->model;
    struct buffer *vx = gl_buffer(&m->buffers[ATTR_POSITION]);
    std::vector<unsigned char> img(vx->stride * m->nr_vertices);
    glGetNamedBufferSubData(vx->gl_buf, 0, (GLsizeiptr)img.size(), img.data());

    std::vector<std::array<float, 3>> out;
    for (unsigned int i = 0; i < m->nr_vertices; i++) {
        const float *p = (const float *)&img[i * vx->stride + vx->off];
        vec4 v = { p[0], p[1], p[2], 1 }, w;
        mat4x4_mul_vec4_post(w, e->mx, v);
        out.push_back({ w[0], w[1], w[2] });
    }
    return out;
}

} // namespace

// A rig without a clip to play is drawn unskinned, as it was stored; it
// stands all the same where a skinned rest pose puts it, upright and inside
// its box, as in every glTF viewer. A file whose only clip drives no joint
// is the same case.
TEST_F(gltf_model_test, a_rig_without_clips_is_drawn_in_its_rest_pose)
{
    for (auto with : { turned_rig::none, turned_rig::stray }) {
        std::string what = with == turned_rig::none ? "no clip" : "stray clip";
        turned_rig rig(with);
        gltf_ptr gd = doc(rig.d.json(false));
        ASSERT_EQ(gltf_instantiate_one(gd.get(), 0).err, CERR_OK) << what;
        struct model3d *m = last()->model;
        EXPECT_EQ(m->nr_joints, 2u) << what;
        EXPECT_EQ(darray_count(m->animations), 0u) << what;
        expect_model_box(m, { 0, 0, -3, 2, 4, -1 }, what);
        struct entity3d *e = at_origin(last());
        ASSERT_NE(e, nullptr) << what;

        std::vector<std::array<float, 3>> drawn = drawn_vertices(e);
        ASSERT_FALSE(drawn.empty()) << what;
        std::vector<bool> found(rig.vx.size() / 3);
        for (auto &p : drawn) {
            std::string at = what + " vertex at " + std::to_string(p[0]) + ", " +
                             std::to_string(p[1]) + ", " + std::to_string(p[2]);
            bool rests = false;
            for (size_t i = 0; i < found.size(); i++) {
                vec3 want;
                rig.twisted(i, 0, want);
                if (std::fabs(p[0] - want[0]) < 1e-4f && std::fabs(p[1] - want[1]) < 1e-4f &&
                    std::fabs(p[2] - want[2]) < 1e-4f)
                    rests = found[i] = true;
            }
            EXPECT_TRUE(rests) << at << " is no vertex of the rest pose";
            for (int c = 0; c < 3; c++) {
                EXPECT_GE(p[c], e->aabb[0][c] - 1e-4f) << at << " in the box";
                EXPECT_LE(p[c], e->aabb[1][c] + 1e-4f) << at << " in the box";
            }
        }
        for (size_t i = 0; i < found.size(); i++)
            EXPECT_TRUE(found[i]) << what << ": rest vertex " << i << " not drawn";
    }
}

// Two root joints under two parents, each turned its own way: each stands
// where its own parent puts it, at rest and while a clip drives one of
// them, and so does a vertex off each joint.
TEST_F(gltf_model_test, root_joints_hang_from_their_own_parents)
{
    // "a" one unit up from "Left" at (-2, 0, 0), turned a quarter about +Z;
    // "b" one unit up from "Right" at (3, 0, 0), turned a quarter about -Z.
    // Each vertex follows one joint: one at it and one a unit along its x.
    std::vector<float> vx = { 0, 0, 0, 1, 0, 0, 0, 0, 0.5f, 0, 0, 0, 1, 0, 0, 0, 0, 0.5f };
    std::vector<uint8_t> jn = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0 };
    std::vector<float> wt(24, 0.0f);
    for (int v = 0; v < 6; v++)
        wt[v * 4] = 1;
    std::vector<float> ibm(32, 0.0f);
    for (int k = 0; k < 8; k++)
        ibm[k / 4 * 16 + k % 4 * 5] = 1;
    gltf_doc d;
    auto s = [](int v) { return std::to_string(v); };
    int pos = d.data(vx, GLTF_FLOAT, 3, "VEC3");
    int idx = d.data(std::vector<uint16_t>{ 0, 1, 2, 3, 4, 5 }, GLTF_USHORT, 1, "SCALAR");
    int joints = d.data(jn, GLTF_UBYTE, 4, "VEC4");
    int weights = d.data(wt, GLTF_FLOAT, 4, "VEC4");
    int inv = d.data(ibm, GLTF_FLOAT, 16, "MAT4");
    int times = d.data(std::vector<float>{ 0, 1 }, GLTF_FLOAT, 1, "SCALAR");
    int rise = d.data(std::vector<float>{ 0, 1, 0, 0, 2, 0 }, GLTF_FLOAT, 3, "VEC3");
    d.scenes = R"([{"name":"Scene","nodes":[0,2,4]}])";
    d.nodes = {
        R"({"name":"Left","children":[1],"translation":[-2,0,0],)"
        R"("rotation":[0,0,0.7071068,0.7071068]})",
        R"({"name":"a","translation":[0,1,0]})",
        R"({"name":"Right","children":[3],"translation":[3,0,0],)"
        R"("rotation":[0,0,-0.7071068,0.7071068]})",
        R"({"name":"b","translation":[0,1,0]})",
        R"({"name":"Pair","mesh":0,"skin":0})",
    };
    skinned_mesh(d, "Pair", idx, pos, joints, weights, "Pair", "1,3", inv);
    // "rise" slides b from one unit up to two over one second.
    d.animations.push_back("{\"name\":\"rise\",\"samplers\":[{\"input\":" + s(times) +
                           ",\"output\":" + s(rise) + "}],\"channels\":[{\"sampler\":0,"
                           "\"target\":{\"node\":3,\"path\":\"translation\"}}]}");

    gltf_ptr gd = doc(d.json(false));
    ASSERT_EQ(gltf_instantiate_one(gd.get(), 0).err, CERR_OK);
    struct entity3d *e = at_origin(last());
    ASSERT_NE(e, nullptr);
    joints_transform(e);

    // Left takes (x, y) to (-2 - y, x), Right takes it to (3 + y, -x).
    for (float t : { 0.0f, 0.5f }) {
        std::string at = " at " + std::to_string(t);
        if (t > 0)
            play(e, "rise", t);
        float up = 1 + t;
        expect_pos(e->joints[0].pos, -3, 0, 0, "a" + at);
        expect_pos(e->joints[1].pos, 3 + up, 0, 0, "b" + at);

        struct { size_t v; float x, y, z; } want[] = {
            { 1, -3, 1, 0 }, { 2, -3, 0, 0.5f }, { 4, 3 + up, -1, 0 }, { 5, 3 + up, 0, 0.5f },
        };
        for (auto &w : want) {
            vec4 p = { vx[w.v * 3], vx[w.v * 3 + 1], vx[w.v * 3 + 2], 1 }, got;
            mat4x4_mul_vec4_post(got, e->joint_transforms[jn[w.v * 4]], p);
            expect_pos(got, w.x, w.y, w.z, "vertex " + std::to_string(w.v) + at);
        }
    }
}

// A camera that looks at the upper half of the upright rig draws it, with
// its clip or without: the rig is not culled by a box that lies where the
// stored mesh would.
TEST_F(gltf_model_test, a_turned_rig_is_drawn_when_only_its_top_is_seen)
{
    for (auto with : { turned_rig::twist, turned_rig::none }) {
        std::string what = with == turned_rig::none ? "no clip" : "with its clip";
        mq_release(&mq);
        mq_init(&mq, nullptr);
        turned_rig rig(with);
        gltf_ptr gd = doc(rig.d.json(false));
        ASSERT_EQ(gltf_instantiate_one(gd.get(), 0).err, CERR_OK) << what;
        struct entity3d *e = at_origin(last());
        ASSERT_NE(e, nullptr) << what;

        const int size = 32;
        const vec4 black = { 0, 0, 0, 1 };
        fbo_t *fbo = picture(size, "top", black);
        ASSERT_NE(fbo, nullptr) << what;

        // Level with the top of the rig (y 3.5 of 0 to 4) and 1.5 to 3.5
        // units in front of it: nothing below y 1 is in sight.
        struct camera cam = {};
        const vec3 eye = { 1, 3.5f, 0.5f };
        look_from(&cam, eye, size);

        unsigned long drawn = 0, culled = 0;
        struct models_render_options opts = { .camera = &cam, .entity_count = &drawn,
                                              .culled_count = &culled };
        draw(fbo, size, &opts);
        fbo_put(fbo);

        EXPECT_EQ(drawn, 1u) << what;
        EXPECT_EQ(culled, 0u) << what;
    }
}

// -- the test archive's models --------------------------------------------------------

TEST_F(gltf_model_test, test_character)
{
    gltf_ptr gd = load("test-character.glb");
    ASSERT_NE(gd, nullptr);
    int mesh = gltf_root_mesh(gd.get());
    ASSERT_TRUE(gltf_mesh_is_skinned(gd.get(), mesh));
    ASSERT_EQ(gltf_instantiate_one(gd.get(), mesh).err, CERR_OK);

    struct model3d *m = last()->model;
    EXPECT_EQ(m->nr_joints, 12u);
    EXPECT_TRUE(texture_loaded(&last()->texture));
    EXPECT_GT(m->nr_vertices, 100u);

    // the thirteen clips of the character controller, frames at 30 per second
    const std::map<std::string, float> clips = {
        { "start", 60 }, { "start_to_idle", 36 }, { "idle", 60 }, { "motion_start", 9 },
        { "motion", 24 }, { "motion_stop", 9 }, { "idle_to_jump", 12 }, { "motion_to_jump", 8 },
        { "jump", 18 }, { "jump_to_idle", 12 }, { "jump_to_motion", 9 }, { "fall", 12 },
        { "fall_to_idle", 15 },
    };
    ASSERT_EQ(darray_count(m->animations), clips.size());
    darray_for_each(an, m->animations) {
        auto it = clips.find(an->name);
        ASSERT_NE(it, clips.end()) << an->name;
        EXPECT_NEAR(an->time_end, it->second / 30.0f, 1e-3) << an->name;
        EXPECT_EQ(an->cur_channel, an->nr_channels) << an->name;
    }
    EXPECT_EQ(gd->nr_bad_channels, 0);
}

TEST_F(gltf_model_test, test_prop)
{
    gltf_ptr gd = load("test-prop.glb");
    ASSERT_NE(gd, nullptr);
    int mesh = gltf_root_mesh(gd.get());
    EXPECT_FALSE(gltf_mesh_is_skinned(gd.get(), mesh));
    ASSERT_EQ(gltf_instantiate_one(gd.get(), mesh).err, CERR_OK);
    EXPECT_EQ(last()->model->nr_joints, 0u);
    EXPECT_TRUE(texture_loaded(&last()->texture));
    EXPECT_GT(last()->model->nr_vertices, 10u);
}

// The character drawn at two poses of two clips: the skinned silhouettes
// differ.
TEST_F(gltf_model_test, test_character_moves_between_poses)
{
    gltf_ptr gd = load("test-character.glb");
    ASSERT_NE(gd, nullptr);
    ASSERT_EQ(gltf_instantiate_one(gd.get(), gltf_root_mesh(gd.get())).err, CERR_OK);
    struct model3dtx *txm = last();

    struct entity3d *e = at_origin(txm);
    ASSERT_NE(e, nullptr);

    const int size = 64;
    // A blue background; unlit, the character comes out dark.
    const vec4 blue = { 0, 0, 1, 1 };
    fbo_t *fbo = picture(size, "character", blue);
    ASSERT_NE(fbo, nullptr);

    // A camera 4 units in front of the character, at its middle.
    struct camera cam = {};
    const vec3 eye = { 0, 0.75f, 4 };
    look_from(&cam, eye, size);

    auto silhouette = [&](const char *clip, double t) {
        play(e, clip, t);
        struct models_render_options opts = { .camera = &cam };
        draw(fbo, size, &opts);

        std::vector<unsigned char> px(size * size * 4);
        glGetTextureImage((GLuint)texture_id(fbo_texture(fbo, color_attachment())), 0, GL_RGBA,
                          GL_UNSIGNED_BYTE, (GLsizei)px.size(), px.data());
        std::vector<bool> mask(size * size);
        for (int i = 0; i < size * size; i++)
            mask[i] = px[i * 4 + 2] < 128;
        return mask;
    };

    // curled up asleep, then standing
    std::vector<bool> asleep = silhouette("start", 0.5);
    std::vector<bool> standing = silhouette("idle", 0.5);
    size_t on_asleep = 0, on_standing = 0, differ = 0;
    for (int i = 0; i < size * size; i++) {
        on_asleep += asleep[i];
        on_standing += standing[i];
        differ += asleep[i] != standing[i];
    }
    EXPECT_GT(on_asleep, 40u);
    EXPECT_GT(on_standing, 40u);
    EXPECT_GT(differ, 40u) << on_asleep << " " << on_standing;

    fbo_put(fbo);
}

// -- corrupted files ----------------------------------------------------------------

// Bytes of a small skinned GLB flipped (every other byte of the BIN chunk, where
// indices, joints and keys live, and every sixteenth of the rest): whatever
// parses is instantiated, and either becomes a model or fails cleanly.
TEST_F(gltf_model_test, flipped_bytes_instantiate_or_fail_cleanly)
{
    const gltf_doc d = skinned_doc();
    const std::string glb = d.glb();
    const size_t bin_start = glb.size() - d.bin.size();
    size_t made = 0;
    capture_stderr([&] {
        for (size_t i = 0; i < glb.size(); i += i < bin_start ? 16 : 2) {
            std::string bad = glb;
            bad[i] = (char)(bad[i] ^ (i % 2 ? 0x01 : 0x80));
            gltf_ptr gd = gltf_new_doc();
            if (cerr_failed(gltf_bin_parse(bad.data(), bad.size(), gd.get())))
                continue;
            struct pipeline *pl = vorn_get_pipeline(ctx);
            if (ref_get(pl))
                gd->pipeline = pl;
            gd->mq = &mq;
            for (int m = 0; m < gltf_get_meshes(gd.get()); m++)
                if (!cerr_failed(gltf_instantiate_one(gd.get(), m)))
                    made++;
            mq_release(&mq);
            mq_init(&mq, nullptr);
        }
    });
    EXPECT_GT(made, 0u);
}
