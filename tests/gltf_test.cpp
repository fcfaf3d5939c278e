// Tests of core/gltf's readers and element access, without a GPU: the JSON
// reader's checks and defaults, buffers, views and accessors with their
// bounds, the GLB container, skins, animations, images, textures,
// materials, meshes, loading through the asset library, and truncated or
// corrupted files that must load or fail cleanly.
#include <gtest/gtest.h>

#include "core/draw.h"
#include "core/gltf.h"
#include "core/librarian.h"
#include "core/pipeline.h"

#include "tests/gltf_doc.h"
#include "tests/test_capture.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

namespace {

// A canvas pixel as bytes.
std::vector<unsigned char> pixel(canvas *c)
{
    // Gtest's ASSERT macros return without a value, so a function with a result can't use them. A
    // null canvas is recorded as a failure here, and the empty vector then also differs from
    // whatever four bytes the caller expects, instead of the test crashing.
    EXPECT_NE(c, nullptr);
    if (!c)
        return {};
    // The first four bytes are copied out, so the result does not depend on the canvas living on.
    return std::vector<unsigned char>(canvas_data(c), canvas_data(c) + 4);
}

} // namespace

// -- document, defaults and placeholders ------------------------------------------------

TEST(gltf_reader, triangle_reads_and_answers_queries)
{
    gltf_doc d = triangle_doc();
    // The same document goes through both containers. As a GLB its data sits in the BIN chunk, as
    // plain JSON it is a base64 URI inside the text, and the answers below must not differ between
    // the two.
    for (bool glb : { false, true }) {
        cerr err;
        gltf_ptr gd = glb ? parse_glb(d.glb(), &err) : parse_json(d.json(false), &err);
        ASSERT_EQ(err.err, CERR_OK) << glb;

        EXPECT_EQ(gltf_get_meshes(gd.get()), 1);
        EXPECT_STREQ(gltf_mesh_name(gd.get(), 0), "Tri");
        // Names are compared without regard to case, and a name that is not found gives -1, the
        // value used for "no such index" throughout.
        EXPECT_EQ(gltf_mesh_by_name(gd.get(), "tRI"), 0);
        EXPECT_EQ(gltf_mesh_by_name(gd.get(), "collision"), -1);
        EXPECT_EQ(gltf_root_mesh(gd.get()), 0);
        EXPECT_EQ(gd->root_node, 0);

        EXPECT_TRUE(gltf_has_vx(gd.get(), 0));
        EXPECT_TRUE(gltf_has_norm(gd.get(), 0));
        EXPECT_FALSE(gltf_has_tangent(gd.get(), 0));
        // A missing attribute answers null, a count of 0 and a stride of 0 together, so a loop
        // over its elements runs zero times.
        EXPECT_EQ(gltf_tangent(gd.get(), 0), nullptr);
        EXPECT_EQ(gltf_nr_tangent(gd.get(), 0), 0u);
        EXPECT_EQ(gltf_tangent_stride(gd.get(), 0), 0u);
        // Strides are bytes per element of tightly packed data: 3 floats make 12, 2 floats make 8,
        // one unsigned short makes 2. Three positions of 12 bytes give the 36 that gltf_vxsz
        // answers.
        EXPECT_EQ(gltf_vx_stride(gd.get(), 0), 12u);
        EXPECT_EQ(gltf_tx_stride(gd.get(), 0), 8u);
        EXPECT_EQ(gltf_idx_stride(gd.get(), 0), 2u);
        EXPECT_EQ(gltf_nr_vx(gd.get(), 0), 3u);
        EXPECT_EQ(gltf_vxsz(gd.get(), 0), 36u);
        EXPECT_EQ(gltf_nr_idx(gd.get(), 0), 3u);

        float second_x;
        // Twelve bytes in is the x of the second vertex, (1, 0, 0). Copying the bytes out makes no
        // demand on the alignment of the buffer.
        memcpy(&second_x, (char *)gltf_vx(gd.get(), 0) + 12, 4);
        EXPECT_EQ(second_x, 1.0f);

        // Queries of things that are not there answer absent.
        EXPECT_EQ(gltf_mesh(gd.get(), 1), nullptr);
        // The document has one mesh, so 1 is the first number past the end, and -1 is what an
        // absent reference looks like. Both must be turned away by the bounds check rather than
        // used as an index.
        EXPECT_EQ(gltf_mesh(gd.get(), -1), nullptr);
        EXPECT_FALSE(gltf_has_vx(gd.get(), 7));
        EXPECT_EQ(gltf_accessor(gd.get(), 99), nullptr);
        EXPECT_EQ(gltf_accessor_stride(gd.get(), -1), 0u);
        EXPECT_EQ(gltf_mesh_skin(gd.get(), 0), -1);
    }
}

// Each case spoils one member of a good document by replacing text, so the expected message can be
// pinned to that member. Renaming a key makes it missing, while changing its value gives it the
// wrong kind, and the reader words the two differently.
TEST(gltf_reader, required_members_and_their_kinds)
{
    const std::string json = triangle_doc().json(false);
    struct {
        std::string from, to, message;
    } cases[] = {
        { "\"scenes\":", "\"scenez\":", "GLTF doesn't have 'scenes' property\n" },
        { "\"scene\":0", "\"scene\":\"0\"", "GLTF has 'scene' property that's not JSON_NUMBER\n" },
        { "\"scene\":0,", "", "GLTF doesn't have 'scene' property\n" },
        { "\"nodes\":[{", "\"nodes\":{\"a\":{", "GLTF has 'nodes' property that's not JSON_ARRAY\n" },
        { "\"materials\":", "\"mats\":", "GLTF doesn't have 'materials' property\n" },
        { "\"meshes\":", "\"m\":", "GLTF doesn't have 'meshes' property\n" },
        { "\"accessors\":", "\"a\":", "GLTF doesn't have 'accessors' property\n" },
        { "\"bufferViews\":", "\"b\":", "GLTF doesn't have 'bufferViews' property\n" },
        { "\"buffers\":", "\"c\":", "GLTF doesn't have 'buffers' property\n" },
        { "\"asset\"", "\"animations\":{},\"asset\"", "GLTF has animations node that's not an array\n" },
    };
    // The error code is the same for these cases, so the message is what tells them apart. It is
    // searched for inside the log, which may hold other text.
    for (auto &c : cases) {
        std::string text = replaced(json, c.from, c.to);
        // This case needs a second edit. Its first one opens an object inside an object, so the
        // "}]" that ended the array has to become "}}". Without that the text would not be JSON at
        // all and would fail before the kind of 'nodes' is looked at.
        if (c.from == "\"nodes\":[{")
            text = replaced(text, "\"mesh\":0}]", "\"mesh\":0}}");
        cerr err;
        std::string log = capture_stderr([&] { parse_json(text, &err); });
        EXPECT_EQ(err.err, CERR_PARSE_FAILED) << c.message;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.message << log;
    }

    cerr err;
    // Text that breaks off is no JSON, and the reader then prints nothing itself: the error code
    // alone carries the failure to the caller.
    std::string log = capture_stderr([&] { parse_json("{\"scenes\":", &err); });
    EXPECT_EQ(err.err, CERR_PARSE_FAILED);
    EXPECT_TRUE(log.empty()) << log;
}

TEST(gltf_reader, glTF_defaults_apply_and_elements_keep_their_place)
{
    // Node 0 and mesh 0 come from the triangle; the elements added after them leave members out,
    // so what is read back for those members has to be a default.
    gltf_doc d = triangle_doc();
    d.nodes = {
        R"({"name":"Tri","mesh":0})",
        R"({"translation":[1,2,3]})",
        R"({"name":"third","scale":[2,2,2],"rotation":[0,0,1,0]})",
    };
    // An empty object is a valid material. It must still take slot 1, because meshes name
    // materials by position.
    d.materials.push_back("{}");
    d.meshes.push_back(R"({"primitives":[{"attributes":{"POSITION":0,"TEXCOORD_1":1}}]})");
    // A view without byteOffset starts at 0.
    d.views.push_back(R"({"buffer":0,"byteLength":12})");
    // The triangle has views 0 to 3, so the view added above is number 4. The type is written in
    // lower case on purpose: it is still read as DT_VEC3 below.
    d.accessors.push_back(R"({"bufferView":4,"componentType":5126,"count":1,"type":"vec3"})");

    cerr err;
    gltf_ptr gd = parse_json(d.json(false), &err);
    ASSERT_EQ(err.err, CERR_OK);

    ASSERT_EQ(darray_count(gd->nodes), 3u);
    struct gltf_node *n1 = &gd->nodes.elems[1];
    // An element without a name is given one from its kind and its position, here "node1" and
    // further down "mesh1".
    EXPECT_STREQ(n1->name, "node1");
    EXPECT_EQ(n1->id, 1u);
    EXPECT_EQ(n1->mesh, -1);
    EXPECT_EQ(n1->skin, -1);
    EXPECT_EQ(n1->translation[2], 3.0f);
    // Rotations are stored x, y, z, w, so the default that turns nothing has its 1 in the last
    // place. Node 2's [0,0,1,0] keeps its 1 at index 2, which shows that the order of the file is
    // kept.
    EXPECT_EQ(n1->rotation[3], 1.0f);
    EXPECT_EQ(n1->scale[0], 1.0f);
    EXPECT_EQ(gd->nodes.elems[2].id, 2u);
    EXPECT_EQ(gd->nodes.elems[2].rotation[2], 1.0f);

    ASSERT_EQ(darray_count(gd->materials), 2u);
    struct gltf_material *plain = &gd->materials.elems[1];
    // Without a factor or a texture the base colour is a white pixel, and metallic and roughness
    // are 1, the defaults glTF gives them. A -1 stands for no texture.
    EXPECT_EQ(pixel(plain->base_canvas), (std::vector<unsigned char>{ 255, 255, 255, 255 }));
    EXPECT_EQ(plain->metallic, 1.0);
    EXPECT_EQ(plain->roughness, 1.0);
    EXPECT_EQ(plain->nmap, -1);
    EXPECT_EQ(plain->em, -1);
    EXPECT_EQ(plain->em_canvas, nullptr);

    ASSERT_EQ(gltf_get_meshes(gd.get()), 2);
    struct gltf_mesh *m1 = gltf_mesh(gd.get(), 1);
    EXPECT_STREQ(m1->name, "mesh1");
    EXPECT_EQ(m1->idx, -1);
    EXPECT_EQ(m1->material, -1);
    // Mode 4 is glTF's number for a list of triangles, the default when a primitive names no mode.
    EXPECT_EQ(m1->mode, 4);
    EXPECT_EQ(m1->vx, 0);
    // The mesh has TEXCOORD_1 and no TEXCOORD_0. The second set is not taken in place of the
    // first, so tx stays absent.
    EXPECT_EQ(m1->tx, -1);
    // The number passed is a mesh, not a material. Material 1 does exist, but mesh 1 names none,
    // so the answer is null.
    EXPECT_EQ(gltf_material(gd.get(), 1), nullptr);

    ASSERT_EQ(darray_count(gd->bufviews), 5u);
    EXPECT_EQ(gd->bufviews.elems[4].offset, 0u);
    EXPECT_TRUE(gd->bufviews.elems[4].valid);
    struct gltf_accessor *a = gltf_accessor(gd.get(), 4);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type, DT_VEC3);
}

TEST(gltf_reader, materials)
{
    gltf_doc d = triangle_doc();
    // a 1x1 PNG is not needed: the reader only records where the bytes are
    const unsigned char fake_png[8] = { 0x89, 'P', 'N', 'G', 1, 2, 3, 4 };
    // The view's number is taken from d.view() because it depends on how many views the triangle
    // already has. Both textures below name image 0 and so lead to these same eight bytes.
    int view = d.view(fake_png, sizeof(fake_png));
    d.images = { "{\"name\":\"tex\",\"mimeType\":\"image/png\",\"bufferView\":" +
                 std::to_string(view) + "}" };
    d.textures = { R"({"source":0})", R"({"source":0})" };
    d.materials = {
        R"({"pbrMetallicRoughness":{"baseColorFactor":[1,0,0,1]},"emissiveFactor":[1,1,1]})",
        R"({"pbrMetallicRoughness":{"baseColorTexture":{"index":1},"baseColorFactor":[0,1,0,1],"metallicFactor":1.7,"roughnessFactor":-0.2},"normalTexture":{"index":0}})",
        R"({"pbrMetallicRoughness":{"baseColorTexture":{"index":2}},"emissiveTexture":{"index":1},"emissiveFactor":[1,1,1]})",
        R"({"pbrMetallicRoughness":{"baseColorFactor":[0.5,"x",1,1]},"emissiveTexture":{"index":5}})",
    };

    cerr err;
    gltf_ptr gd = parse_json(d.json(false), &err);
    ASSERT_EQ(err.err, CERR_OK);
    ASSERT_EQ(darray_count(gd->materials), 4u);
    // The count is of textures, not of images: two textures share the one PNG.
    EXPECT_TRUE(gd->png_textures);
    EXPECT_EQ(gd->nr_texs, 2u);

    // A colour factor becomes a canvas whose first pixel is read here, each component multiplied
    // by 255 and cut to a whole number. The 0.5 in the last material gives 127.5 and is stored as
    // 127.
    struct gltf_material *m = gd->materials.elems;
    EXPECT_EQ(pixel(m[0].base_canvas), (std::vector<unsigned char>{ 255, 0, 0, 255 }));
    // An emissive factor has three components, and the fourth byte of its pixel is 0, unlike a
    // base colour, whose alpha is given or defaults to 255.
    EXPECT_EQ(pixel(m[0].em_canvas), (std::vector<unsigned char>{ 255, 255, 255, 0 }));
    EXPECT_EQ(m[0].em, -1);

    // a texture wins over the factor
    EXPECT_EQ(m[1].base_canvas, nullptr);
    EXPECT_EQ(m[1].tex, 1);
    EXPECT_EQ(m[1].nmap, 0);
    // Values outside 0 to 1 are kept as written, not clamped. The comparison is exact, so the
    // fields must also hold the full double: 1.7 stored as a float would not compare equal.
    EXPECT_EQ(m[1].metallic, 1.7);
    EXPECT_EQ(m[1].roughness, -0.2);

    // a texture index past the textures falls back to the (default) factor;
    // an emissive texture replaces the factor
    EXPECT_EQ(pixel(m[2].base_canvas), (std::vector<unsigned char>{ 255, 255, 255, 255 }));
    EXPECT_EQ(m[2].em, 1);
    EXPECT_EQ(m[2].em_canvas, nullptr);

    // a factor with a non-number keeps the components before it, white after;
    // an emissive texture that names nothing leaves no emission
    EXPECT_EQ(pixel(m[3].base_canvas), (std::vector<unsigned char>{ 127, 255, 255, 255 }));
    EXPECT_EQ(m[3].em, -1);

    // texture lookups follow texture, image, view
    gd->meshes.elems[0].material = 1;
    // Mesh 0 now uses material 1, whose base colour is texture 1. That leads to image 0, then to
    // the view with the fake PNG, so the size is 8 and the bytes are the ones put in. The normal
    // map takes the same path from texture 0.
    EXPECT_TRUE(gltf_has_tex(gd.get(), 0));
    EXPECT_EQ(gltf_texsz(gd.get(), 0), 8u);
    ASSERT_NE(gltf_tex(gd.get(), 0), nullptr);
    EXPECT_EQ(memcmp(gltf_tex(gd.get(), 0), fake_png, 8), 0);
    EXPECT_EQ(gltf_nmapsz(gd.get(), 0), 8u);
    // Material 1 has no emissive texture, and the lookup must stop at that -1 instead of following
    // it into the textures.
    EXPECT_FALSE(gltf_has_em(gd.get(), 0));
    EXPECT_EQ(gltf_em(gd.get(), 0), nullptr);
    // Textures 0 and 1 exist, so 2 is the first number past the end.
    EXPECT_EQ(gltf_bufview_tex(gd.get(), 2), nullptr);
}

TEST(gltf_reader, images_and_textures_keep_their_place)
{
    gltf_doc d = triangle_doc();
    const unsigned char bytes[4] = { 1, 2, 3, 4 };
    int view = d.view(bytes, sizeof(bytes));
    std::string v = std::to_string(view);
    // One image per outcome: a JPEG, which is not read, a PNG in a good view, a PNG in a view that
    // does not exist, and a PNG given as a data URI instead of a view. Only the second ends up
    // with bytes.
    d.images = {
        "{\"name\":\"a\",\"mimeType\":\"image/jpeg\",\"bufferView\":" + v + "}",
        "{\"mimeType\":\"image/png\",\"bufferView\":" + v + "}",
        "{\"name\":\"c\",\"mimeType\":\"image/png\",\"bufferView\":99}",
        "{\"name\":\"d\",\"uri\":\"data:image/png;base64,AAAA\"}",
    };
    // Texture 0 names the one usable image. The others name image 4, one past the last, then
    // nothing at all, then the refused JPEG.
    d.textures = { R"({"source":1})", R"({"source":4})", R"({})", R"({"source":0})" };

    cerr err;
    gltf_ptr gd;
    std::string log = capture_stderr([&] { gd = parse_json(d.json(false), &err); });
    ASSERT_EQ(err.err, CERR_OK);
    EXPECT_NE(log.find("image 'a' as it's 'image/jpeg' and not image/png\n"), std::string::npos);

    ASSERT_EQ(darray_count(gd->images), 4u);
    // A slot holds the number of the image's view, or -1. Images that can't be used keep their
    // slot, since textures refer to images by position: if the JPEG were dropped, source 1 would
    // mean the image after the right one.
    EXPECT_EQ(gd->images.elems[0], -1);
    EXPECT_EQ(gd->images.elems[1], view);
    EXPECT_EQ(gd->images.elems[2], -1);
    EXPECT_EQ(gd->images.elems[3], -1);

    ASSERT_EQ(gd->nr_texs, 4u);
    EXPECT_EQ(gd->texs[0], 1u);
    EXPECT_NE(gltf_bufview_tex(gd.get(), 0), nullptr);
    // In turn: a source past the images, no source, an image that was refused, a texture past the
    // end, and a negative number. Each is a different step of the lookup that has to end in null.
    for (int t : { 1, 2, 3, 4, -1 })
        EXPECT_EQ(gltf_bufview_tex(gd.get(), t), nullptr) << t;
}

TEST(gltf_reader, meshes)
{
    gltf_doc d = triangle_doc();
    // The second primitive of "strip" has a normal and the first has not. Only the first primitive
    // of a mesh is read, so norm must stay -1 below; 2 would mean that the primitives had been
    // mixed.
    d.meshes.push_back(R"({"name":"strip","primitives":[{"mode":5,"attributes":{"POSITION":0}},{"attributes":{"NORMAL":2}}]})");
    d.meshes.push_back(R"({"name":"none"})");
    // Four ways for a number to be no index: negative, fractional, text, and too large for an int.
    // Each turns into -1 on its own, and the mesh itself is kept.
    d.meshes.push_back(R"({"name":"bad","primitives":[{"indices":-1,"material":0.5,"attributes":{"POSITION":"0","NORMAL":1e30}}]})");

    cerr err;
    gltf_ptr gd = parse_json(d.json(false), &err);
    ASSERT_EQ(err.err, CERR_OK);
    ASSERT_EQ(gltf_get_meshes(gd.get()), 4);

    struct gltf_mesh *strip = gltf_mesh(gd.get(), 1);
    EXPECT_EQ(strip->mode, 5);
    EXPECT_EQ(strip->vx, 0);
    EXPECT_EQ(strip->norm, -1);

    struct gltf_mesh *none = gltf_mesh(gd.get(), 2);
    // A mesh without primitives has nothing to draw but still holds its number, so the mesh after
    // it stays number 3.
    EXPECT_EQ(none->vx, -1);
    EXPECT_EQ(none->idx, -1);

    struct gltf_mesh *bad = gltf_mesh(gd.get(), 3);
    EXPECT_EQ(bad->idx, -1);
    EXPECT_EQ(bad->material, -1);
    EXPECT_EQ(bad->vx, -1);
    EXPECT_EQ(bad->norm, -1);
    EXPECT_EQ(gltf_mesh_by_name(gd.get(), "BAD"), 3);
}

// -- buffers, views, accessors -----------------------------------------------------------

TEST(gltf_reader, accessors_lie_inside_views_and_views_inside_buffers)
{
    // An accessor fits when its offset, plus stride times count - 1, plus one element, is at most
    // the view's length. Four VEC3 of 12 bytes fill 48 exactly. Interleaved with stride 24 from
    // offset 12, the second element starts at 36 and ends at 48. Three elements at stride 24 from
    // 0 would end at 60 and are refused.
    struct {
        const char  *what;
        std::string view;       // over a 48-byte buffer
        std::string accessor;
        bool        valid;
    } cases[] = {
        { "exact fit", R"({"buffer":0,"byteLength":48})",
          R"({"bufferView":1,"componentType":5126,"count":4,"type":"VEC3"})", true },
        { "one past the view", R"({"buffer":0,"byteLength":48})",
          R"({"bufferView":1,"componentType":5126,"count":4,"type":"VEC3","byteOffset":4})", false },
        { "offset inside, last element fits", R"({"buffer":0,"byteLength":48})",
          R"({"bufferView":1,"componentType":5126,"count":3,"type":"VEC3","byteOffset":12})", true },
        { "view past the buffer", R"({"buffer":0,"byteOffset":4,"byteLength":48})",
          R"({"bufferView":1,"componentType":5126,"count":1,"type":"SCALAR"})", false },
        { "view offset wraps", R"({"buffer":0,"byteOffset":9007199254740992,"byteLength":8})",
          R"({"bufferView":1,"componentType":5126,"count":1,"type":"SCALAR"})", false },
        { "interleaved stride", R"({"buffer":0,"byteLength":48,"byteStride":24})",
          R"({"bufferView":1,"componentType":5126,"count":2,"type":"VEC3","byteOffset":12})", true },
        { "stride past the view", R"({"buffer":0,"byteLength":48,"byteStride":24})",
          R"({"bufferView":1,"componentType":5126,"count":3,"type":"VEC3"})", false },
        { "stride below the element", R"({"buffer":0,"byteLength":48,"byteStride":8})",
          R"({"bufferView":1,"componentType":5126,"count":2,"type":"VEC3"})", false },
        { "stride not a multiple of 4", R"({"buffer":0,"byteLength":48,"byteStride":14})",
          R"({"bufferView":1,"componentType":5126,"count":2,"type":"VEC3"})", false },
        { "unknown component type", R"({"buffer":0,"byteLength":48})",
          R"({"bufferView":1,"componentType":5124,"count":1,"type":"SCALAR"})", false },
        { "component type 0", R"({"buffer":0,"byteLength":48})",
          R"({"bufferView":1,"componentType":0,"count":1,"type":"SCALAR"})", false },
        { "no such type", R"({"buffer":0,"byteLength":48})",
          R"({"bufferView":1,"componentType":5126,"count":1,"type":"VEC5"})", false },
        { "count 0", R"({"buffer":0,"byteLength":48})",
          R"({"bufferView":1,"componentType":5126,"count":0,"type":"SCALAR"})", false },
        { "huge count", R"({"buffer":0,"byteLength":48})",
          R"({"bufferView":1,"componentType":5126,"count":4294967295,"type":"MAT4"})", false },
        { "count past unsigned", R"({"buffer":0,"byteLength":48})",
          R"({"bufferView":1,"componentType":5126,"count":1e300,"type":"SCALAR"})", false },
        { "negative offset", R"({"buffer":0,"byteLength":48})",
          R"({"bufferView":1,"componentType":5126,"count":1,"type":"SCALAR","byteOffset":-4})", false },
        { "fractional view index", R"({"buffer":0,"byteLength":48})",
          R"({"bufferView":0.5,"componentType":5126,"count":1,"type":"SCALAR"})", false },
        { "view index as text", R"({"buffer":0,"byteLength":48})",
          R"({"bufferView":"1","componentType":5126,"count":1,"type":"SCALAR"})", false },
        { "sparse", R"({"buffer":0,"byteLength":48})",
          R"({"bufferView":1,"componentType":5126,"count":1,"type":"SCALAR","sparse":{"count":1}})", false },
    };

    for (auto &c : cases) {
        // Each case gets a fresh document where view 1 and accessor 1 are the ones under test,
        // between neighbours that are good. The meshes are removed because the triangle's mesh
        // refers to accessors that this list no longer holds.
        gltf_doc d = triangle_doc();
        d.bin.assign(48, '\0');
        d.views = { d.views[0], c.view };
        d.accessors = { d.accessors[0], c.accessor,
                        R"({"bufferView":0,"componentType":5126,"count":1,"type":"SCALAR"})" };
        d.meshes.clear();

        cerr err;
        gltf_ptr gd;
        // A refusal may print, so stderr is captured. A bad view or accessor is no reason to fail
        // the document: parsing still answers CERR_OK and only the one accessor becomes unusable.
        capture_stderr([&] { gd = parse_json(d.json(false), &err); });
        ASSERT_EQ(err.err, CERR_OK) << c.what;
        ASSERT_EQ(darray_count(gd->accessors), 3u) << c.what;
        EXPECT_EQ(gltf_accessor(gd.get(), 1) != nullptr, c.valid) << c.what;
        // a refused accessor keeps its place: the next one is still number 2
        EXPECT_NE(gltf_accessor(gd.get(), 2), nullptr) << c.what;
        if (c.valid) {
            // The address is the buffer's start plus the view's offset plus the accessor's offset.
            // For the case with byteOffset 12 that is 0 + 12, so leaving out either offset would
            // show here.
            const char *start = (const char *)gd->buffers.elems[0];
            const char *first = (const char *)gltf_accessor_buf(gd.get(), 1);
            EXPECT_EQ((size_t)(first - start), gd->bufviews.elems[1].offset +
                                                   gd->accessors.elems[1].offset) << c.what;
        } else {
            // All three queries must agree that the accessor is absent. A count or a stride left
            // over from the refused entry would invite a caller to walk from a null pointer.
            EXPECT_EQ(gltf_accessor_buf(gd.get(), 1), nullptr) << c.what;
            EXPECT_EQ(gltf_accessor_nr(gd.get(), 1), 0u) << c.what;
            EXPECT_EQ(gltf_accessor_stride(gd.get(), 1), 0u) << c.what;
        }
    }
}

TEST(gltf_reader, accessor_strides_and_element_addresses)
{
    gltf_doc d;
    // Five accessors of different types share one view of 960 bytes. The first covers 40 * 12 =
    // 480 of them and the second starts right there, at offset 480.
    std::vector<uint8_t> bytes(960);
    int bv = d.view(bytes.data(), bytes.size());
    int a0 = d.accessor(bv, GLTF_FLOAT, 40, "VEC3");
    int a1 = d.accessor(bv, GLTF_FLOAT, 10, "VEC2", 480);
    int a2 = d.accessor(bv, GLTF_USHORT, 4, "SCALAR");
    int a3 = d.accessor(bv, GLTF_UINT, 4, "SCALAR");
    int a4 = d.accessor(bv, GLTF_UBYTE, 4, "VEC4");

    cerr err;
    gltf_ptr gd = parse_json(d.json(false), &err);
    ASSERT_EQ(err.err, CERR_OK);

    // The stride comes from component size times component count: 4 * 3, 4 * 2, 2 * 1, 4 * 1 and 1
    // * 4.
    EXPECT_EQ(gltf_accessor_stride(gd.get(), a0), 12u);
    EXPECT_EQ(gltf_accessor_stride(gd.get(), a1), 8u);
    EXPECT_EQ(gltf_accessor_stride(gd.get(), a2), 2u);
    EXPECT_EQ(gltf_accessor_stride(gd.get(), a3), 4u);
    EXPECT_EQ(gltf_accessor_stride(gd.get(), a4), 4u);
    EXPECT_EQ((char *)gltf_accessor_buf(gd.get(), a1) - (char *)gltf_accessor_buf(gd.get(), a0), 480);
    // The size answered is that of the whole view, not of the accessor's elements: a0 covers 480
    // bytes and a1 only 80, yet both give 960. It is therefore no length to copy from
    // gltf_accessor_buf(), since a1 starts 480 bytes in.
    EXPECT_EQ(gltf_accessor_sz(gd.get(), a0), 960u);
    EXPECT_EQ(gltf_accessor_sz(gd.get(), a1), 960u);

    // component el, not element el; nothing past the view
    EXPECT_EQ((char *)gltf_accessor_element(gd.get(), a0, 1) - (char *)gltf_accessor_buf(gd.get(), a0), 4);
    // The index counts 4-byte components from the accessor's start and is bounded by the view, not
    // by the accessor's count. Component 119 of a1 lies at 480 + 119 * 4 = 956, the last four
    // bytes of 960; component 120 would start at 960, which is the end.
    EXPECT_NE(gltf_accessor_element(gd.get(), a1, 119), nullptr);
    EXPECT_EQ(gltf_accessor_element(gd.get(), a1, 120), nullptr);
    EXPECT_EQ(gltf_accessor_element(gd.get(), 99, 0), nullptr);
}

TEST(gltf_reader, mesh_data_copies_stay_inside_the_view)
{
    gltf_doc d = triangle_doc();
    // positions start 12 bytes into a 48-byte view of their own
    std::vector<float> vx(12, 7.0f);
    int bv = d.view(vx.data(), vx.size() * sizeof(float));
    int acc = d.accessor(bv, GLTF_FLOAT, 3, "VEC3", 12);
    // The mesh now takes its positions from an accessor that does not start where its view does,
    // which the triangle's own data would not show.
    d.meshes[0] = replaced(d.meshes[0], "\"POSITION\":0", "\"POSITION\":" + std::to_string(acc));

    gltf_ptr gd = parse_json(d.json(false));
    float *pos = nullptr, *tx = nullptr;
    size_t possz = 0, txsz = 0;
    // Outputs that are not wanted are passed as null, here the indices and the normals, and are
    // skipped.
    gltf_mesh_data(gd.get(), 0, &pos, &possz, nullptr, nullptr, &tx, &txsz, nullptr, nullptr);
    // Three positions of 12 bytes make 36, which from offset 12 reaches exactly the end of the
    // 48-byte view. Copying the view's full 48 bytes from that offset would read 12 bytes too far.
    EXPECT_EQ(possz, 36u);
    ASSERT_NE(pos, nullptr);
    // The ninth float is the last of the copy, so this looks at its far end.
    EXPECT_EQ(pos[8], 7.0f);
    EXPECT_EQ(txsz, 24u);
    // The arrays are copies that belong to the caller, who has to release them with mem_free().
    mem_free(pos);
    mem_free(tx);
}

TEST(gltf_reader, buffers)
{
    // AQID is base64 for the bytes 1, 2, 3. A byteLength of 2 keeps the first two, 3 keeps them
    // all, and 4 is refused. The BIN chunk used below has eight bytes, so byteLength 3 fits in it
    // and 9 is one too many.
    struct {
        const char  *what;
        std::string buffers;
        bool        glb;
        bool        has_data;
        // The size recorded for the buffer, which must be 0 whenever there is no data, so that no
        // view can be found to lie inside it.
        size_t      size;
    } cases[] = {
        { "data URI", "[{\"byteLength\":3,\"uri\":\"data:application/octet-stream;base64,AQID\"}]",
          false, true, 3 },
        { "gltf-buffer URI", "[{\"byteLength\":2,\"uri\":\"data:application/gltf-buffer;base64,AQID\"}]",
          false, true, 2 },
        // the text holds 3 bytes: a longer byteLength would leave bytes unset
        { "base64 shorter than byteLength",
          "[{\"byteLength\":4,\"uri\":\"data:application/octet-stream;base64,AQID\"}]", false, false, 0 },
        { "huge byteLength", "[{\"byteLength\":1e15,\"uri\":\"data:application/octet-stream;base64,AQID\"}]",
          false, false, 0 },
        { "not base64", "[{\"byteLength\":3,\"uri\":\"data:application/octet-stream;base64,A!ID\"}]",
          false, false, 0 },
        { "another media type", "[{\"byteLength\":3,\"uri\":\"data:image/png;base64,AQID\"}]",
          false, false, 0 },
        { "no URI outside a GLB", "[{\"byteLength\":3}]", false, false, 0 },
        { "BIN chunk", "[{\"byteLength\":3}]", true, true, 3 },
        { "byteLength past the BIN chunk", "[{\"byteLength\":9}]", true, false, 0 },
        { "negative byteLength", "[{\"byteLength\":-3}]", true, false, 0 },
    };
    for (auto &c : cases) {
        gltf_doc d;
        // A document without data writes one buffer of length 0; the case's own list takes its
        // place in the finished text.
        std::string js = replaced(d.json(true), "\"buffers\":[{\"byteLength\":0}]",
                                  "\"buffers\":" + c.buffers);
        cerr err;
        gltf_ptr gd;
        capture_stderr([&] {
            // The same kind of entry, a buffer without a URI, has data in a GLB and none in plain
            // JSON, so the case also chooses the container.
            gd = c.glb ? parse_glb(gltf_doc::make_glb(js, "\1\2\3\4\5\6\7\10"), &err)
                       : parse_json(js, &err);
        });
        // A buffer that can't be read does not fail the document. It stays in the list with a null
        // pointer, and views and accessors that rely on it are the ones to suffer.
        ASSERT_EQ(err.err, CERR_OK) << c.what;
        ASSERT_EQ(darray_count(gd->buffers), 1u) << c.what;
        EXPECT_EQ(gd->buffers.elems[0] != nullptr, c.has_data) << c.what;
        EXPECT_EQ(gd->bufsz.elems[0], c.size) << c.what;
        if (c.has_data) {
            EXPECT_EQ(memcmp(gd->buffers.elems[0], "\1\2\3", c.size), 0) << c.what;
        }
    }
}

TEST(gltf_reader, glb_uses_its_bin_chunk_once)
{
    gltf_doc d;
    // Buffer 0 carries its own data (CQk= is the bytes 9, 9) and must not use up the BIN chunk.
    // Buffer 1 is the first without a URI and gets it; buffer 2 finds it gone.
    std::string js = replaced(d.json(true), "\"buffers\":[{\"byteLength\":0}]",
                              "\"buffers\":[{\"byteLength\":2,\"uri\":\"data:application/octet-stream;base64,CQk=\"},"
                              "{\"byteLength\":4},{\"byteLength\":4}]");
    gltf_ptr gd = parse_glb(gltf_doc::make_glb(js, "\1\2\3\4"));
    ASSERT_EQ(darray_count(gd->buffers), 3u);
    EXPECT_EQ(memcmp(gd->buffers.elems[0], "\11\11", 2), 0);
    ASSERT_NE(gd->buffers.elems[1], nullptr);
    EXPECT_EQ(memcmp(gd->buffers.elems[1], "\1\2\3\4", 4), 0);
    // The chunk is handed out once. Giving it to buffer 2 as well would leave two entries pointing
    // at one block, with no telling which of them is to release it.
    EXPECT_EQ(gd->buffers.elems[2], nullptr);
    // The document's own pointer is null after the hand-over, so the block has one holder.
    EXPECT_EQ(gd->bin, nullptr);
}

TEST(gltf_reader, refusals_with_a_message)
{
    // Two kinds of error are kept apart. CERR_NOT_SUPPORTED is for a file that may be good glTF
    // but asks for something the reader does not do, CERR_PARSE_FAILED for a structure that is
    // wrong in itself.
    const std::string json = triangle_doc().json(false);
    struct {
        const char  *what;
        // For the external buffer the data URI's prefix is swapped for a file name, so the base64
        // text behind it becomes part of that name. That is why the expected message has no
        // closing quote after "model.bin#".
        std::string from, to;
        cerr_enum   err;
        const char  *message;
    } cases[] = {
        { "external buffer file", "data:application/octet-stream;base64,", "model.bin#",
          CERR_NOT_SUPPORTED, "external file 'model.bin#" },
        { "external image file", "\"asset\"", "\"images\":[{\"uri\":\"tex.png\"}],\"asset\"",
          CERR_NOT_SUPPORTED, "image 0: external file 'tex.png' is not loaded" },
        { "required extension", "\"asset\"", "\"extensionsRequired\":[\"KHR_draco_mesh_compression\"],\"asset\"",
          CERR_NOT_SUPPORTED, "GLTF requires extension 'KHR_draco_mesh_compression'" },
        { "node cycle", "{\"name\":\"Tri\",\"mesh\":0}",
          "{\"name\":\"a\",\"children\":[1]},{\"name\":\"b\",\"children\":[0]}", CERR_PARSE_FAILED,
          "is its own ancestor" },
        { "node its own child", "{\"name\":\"Tri\",\"mesh\":0}", "{\"name\":\"a\",\"children\":[0]}",
          CERR_PARSE_FAILED, "node 0 is its own ancestor" },
        { "two parents", "{\"name\":\"Tri\",\"mesh\":0}",
          "{\"children\":[2]},{\"children\":[2]},{}", CERR_PARSE_FAILED, "node 2 has more than one parent" },
        { "textures not an array", "\"asset\"", "\"textures\":{\"source\":0},\"asset\"",
          CERR_PARSE_FAILED, "'textures' property that's not JSON_ARRAY" },
    };
    // Cycles and shared children have to be refused while reading: code that walks from a node to
    // its children, or up to its parents, would otherwise never end or would place a node twice.
    for (auto &c : cases) {
        cerr err;
        std::string log = capture_stderr([&] { parse_json(replaced(json, c.from, c.to), &err); });
        EXPECT_EQ(err.err, c.err) << c.what;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
    }

    // an empty list of required extensions is no requirement
    cerr err;
    parse_json(replaced(json, "\"asset\"", "\"extensionsRequired\":[],\"asset\""), &err);
    EXPECT_EQ(err.err, CERR_OK);
}

// A refusal's error is turned into text after the document's text and JSON
// tree are gone (and, for an instantiation, after the document itself, as
// the level loader does); the text still names what the reader saw.
TEST(gltf_reader, refusal_reasons_outlive_the_document)
{
    // The text in extra is pasted into the JSON object as it stands, so it has to bring its own
    // trailing comma.
    auto requiring = [](const std::string &exts) {
        gltf_doc d = triangle_doc();
        d.extra = "\"extensionsRequired\":[" + exts + "],";
        return d;
    };
    // The name is 4 + 100 = 104 characters long, and the reason keeps the first 63 of them. The
    // reason thus has a bounded copy of the name and not a pointer into the text it came from.
    const std::string long_name = "EXT_" + std::string(100, 'q');
    struct {
        const char                          *what;
        // The document is handed back through gd, not dropped inside the function, so that the
        // loop can decide whether it is freed before or after the error becomes text.
        std::function<cerr(gltf_ptr &gd)>   read;
        bool                                free_doc;
        std::string                         text;
    } cases[] = {
        { "JSON text requiring an extension", [&](gltf_ptr &gd) {
              cerr err;
              gd = parse_json(requiring("\"KHR_draco_mesh_compression\"").json(false), &err);
              return err;
          }, false, "reason: required extension 'KHR_draco_mesh_compression'" },
        { "GLB requiring an extension", [&](gltf_ptr &gd) {
              cerr err;
              gd = parse_glb(requiring("\"EXT_meshopt_compression\"").glb(), &err);
              return err;
          }, false, "reason: required extension 'EXT_meshopt_compression'" },
        { "the first of several required extensions", [&](gltf_ptr &gd) {
              cerr err;
              gd = parse_json(requiring("\"KHR_texture_basisu\",\"KHR_mesh_quantization\"").json(false),
                              &err);
              return err;
          }, false, "reason: required extension 'KHR_texture_basisu'" },
        { "a long extension name is cut", [&](gltf_ptr &gd) {
              cerr err;
              gd = parse_json(requiring("\"" + long_name + "\"").json(false), &err);
              return err;
          }, false, "reason: required extension '" + long_name.substr(0, 63) + "'" },
        { "a mesh without a pipeline, the document freed", [&](gltf_ptr &gd) {
              // parse_json() sets no pipeline on the document, which is what makes the
              // instantiation fail.
              gd = parse_json(triangle_doc().json(false));
              return gltf_instantiate_one(gd.get(), 0);
          }, true, "reason: no pipeline to draw mesh 0 with" },
    };
    for (auto &c : cases) {
        gltf_ptr gd;
        cerr err;
        // The JSON text is a temporary inside read() and is gone when it returns. Whatever the
        // error still pointed to in it would be read after its release by cerr_strbuf() below.
        capture_stderr([&] { err = c.read(gd); });
        ASSERT_TRUE(cerr_failed(err)) << c.what;
        if (c.free_doc)
            gd.reset();
        char buf[512];
        // Turning the error into text is left until here on purpose, after the document has been
        // freed where the case asks for it. Doing it earlier would hide a dangling reason.
        ssize_t n = cerr_strbuf(buf, sizeof(buf), &err);
        ASSERT_LT(n, (ssize_t)sizeof(buf)) << c.what;
        std::string text(buf);
        // This has to come before the substr() below: with a text shorter than the expected one
        // the unsigned subtraction would wrap, and substr() would throw. Just the end is compared,
        // so what cerr_strbuf() puts before the reason is left open.
        ASSERT_GE(text.size(), c.text.size()) << c.what << ": " << text;
        EXPECT_EQ(text.substr(text.size() - c.text.size()), c.text) << c.what;
    }
}

TEST(gltf_reader, node_values_out_of_range)
{
    gltf_doc d = triangle_doc();
    // The document must load although nearly each member here is off. What happens depends on the
    // member: a bad rotation is dropped whole, a bad translation keeps the numbers before the bad
    // one, and a scale that is too long is read up to its third number.
    d.nodes = {
        R"({"name":"Tri","mesh":0,"rotation":[1e300,0,0,1],"translation":[1,"x",3],"scale":[1,2,3,4,5],"children":[7]})",
        R"({"name":"b","mesh":-1,"skin":2.5,"children":[0,1e10]})",
    };
    cerr err;
    gltf_ptr gd;
    capture_stderr([&] { gd = parse_json(d.json(false), &err); });
    ASSERT_EQ(err.err, CERR_OK);
    struct gltf_node *n = gd->nodes.elems;
    // a rotation that does not fit floats is not taken at all
    EXPECT_EQ(n[0].rotation[0], 0.0f);
    // The rotation falls back to (0, 0, 0, 1) as a unit. Keeping the parts that do fit would leave
    // a quaternion that is no longer the one in the file.
    EXPECT_EQ(n[0].rotation[3], 1.0f);
    EXPECT_EQ(n[0].translation[0], 1.0f);
    EXPECT_EQ(n[0].translation[1], 0.0f);
    EXPECT_EQ(n[0].scale[2], 3.0f);
    // Child 7 names no node, so the list is dropped: the count is 0 and the pointer null, never
    // one without the other.
    EXPECT_EQ(n[0].nr_children, 0u);
    EXPECT_EQ(n[0].children, nullptr);
    EXPECT_EQ(n[1].mesh, -1);
    EXPECT_EQ(n[1].skin, -1);
    // Node 0 would be a valid child, but 1e10 beside it is not, and the whole list goes. No
    // half-read list is left behind.
    EXPECT_EQ(n[1].nr_children, 0u);
}

TEST(gltf_reader, root_node)
{
    // The first node of a scene that exists and is not called "Light" or "Camera" becomes its
    // root, and with two scenes the later one decides: A and B in scenes 0 and 1 give 1. The names
    // must match in full, so "Light.001" does count as a root. Numbers that name no node are
    // passed over, and -1 means that nothing was left.
    struct {
        std::string nodes, scenes;
        int         root;
    } cases[] = {
        { R"({"name":"Light"},{"name":"Body"})", R"([{"nodes":[0]},{"nodes":[1]}])", 1 },
        { R"({"name":"A"},{"name":"B"})", R"([{"nodes":[0]},{"nodes":[1]}])", 1 },
        { R"({"name":"Light.001"},{"name":"B"})", R"([{"nodes":[0,1]}])", 0 },
        { R"({"name":"Camera"},{"name":"Light"})", R"([{"nodes":[0,1,5]}])", -1 },
        { R"({"name":"A"})", R"([{"nodes":[-1,2,0]}])", 0 },
        { R"({"name":"A"})", R"([{"nodes":[]}])", -1 },
    };
    for (auto &c : cases) {
        gltf_doc d;
        d.nodes = { c.nodes };
        d.scenes = c.scenes;
        cerr err;
        gltf_ptr gd = parse_json(d.json(false), &err);
        ASSERT_EQ(err.err, CERR_OK) << c.nodes;
        EXPECT_EQ(gd->root_node, c.root) << c.nodes << c.scenes;
        // The root mesh is 0 in each case, also where root_node is -1 and although these documents
        // add no mesh. A 0 from it is thus no proof that there is a mesh to use.
        EXPECT_EQ(gltf_root_mesh(gd.get()), 0);
    }
}

// -- node transforms, flat normals, texture coordinates ---------------------------------

namespace {

// A built mesh, released with the pointer (before its document: the mesh
// borrows the document's name).
struct mesh_deleter {
    void operator()(mesh_t *m) const { ref_put(m); }
};
// Declare one after the gltf_ptr it was built from: locals are destroyed in reverse order, so the
// mesh then goes before the name it borrows.
typedef std::unique_ptr<mesh_t, mesh_deleter> mesh_ptr;

mesh_ptr node_mesh(struct gltf_data *gd, int node)
{
    // A cres holds an error and a value, and the value is read only if the error says success. On
    // failure the test is marked as failed and an empty pointer returned, which callers have to
    // look at before using the mesh.
    cres(mesh_t *) res = gltf_node_mesh(gd, node);
    EXPECT_EQ(res.err.err, CERR_OK);
    return mesh_ptr(cerr_failed(res.err) ? nullptr : res.val);
}

// The index counts whole elements, so i is a vertex number and the result points to the first
// component of that vertex.
const float *mesh_vec(mesh_t *m, enum mesh_attrs kind, size_t i)
{
    return (const float *)mesh_attr_element(m, kind, i);
}

uint32_t mesh_index(mesh_t *m, size_t i)
{
    void *p = mesh_attr_element(m, MESH_IDX, i);
    // Indices are stored as 2 or 4 bytes, and the stride tells which. Reading 2-byte indices as 32
    // bits would merge two neighbours into one number.
    if (m->attr[MESH_IDX].stride == 2)
        return *(uint16_t *)p;
    return *(uint32_t *)p;
}

// Every triangle turns its front (counter-clockwise) to its normals; with
// flat, every corner carries exactly the triangle's face normal.
void expect_faces_match_normals(mesh_t *m, bool flat, const std::string &what)
{
    // Corners are looked up through the index array, three at a time, and the bound t + 2 keeps an
    // incomplete last triangle from being read past the end.
    for (size_t t = 0; t + 2 < m->attr[MESH_IDX].nr; t += 3) {
        const float *a = mesh_vec(m, MESH_VX, mesh_index(m, t));
        const float *b = mesh_vec(m, MESH_VX, mesh_index(m, t + 1));
        const float *c = mesh_vec(m, MESH_VX, mesh_index(m, t + 2));
        vec3 ab = { b[0] - a[0], b[1] - a[1], b[2] - a[2] };
        vec3 ac = { c[0] - a[0], c[1] - a[1], c[2] - a[2] };
        vec3 face;
        // The cross product of the edges from a to b and from a to c points to the side from which
        // the corners run counter-clockwise. For (0,0,0) (1,0,0) (0,1,0) it is (1,0,0) x (0,1,0) =
        // (0,0,1).
        vec3_mul_cross(face, ab, ac);
        vec3_norm(face, face);
        for (size_t k = 0; k < 3; k++) {
            const float *n = mesh_vec(m, MESH_NORM, mesh_index(m, t + k));
            if (flat) {
                for (int i = 0; i < 3; i++)
                    EXPECT_NEAR(n[i], face[i], 1e-5f) << what << " triangle " << t / 3;
            } else {
                // For two unit vectors the inner product is the cosine of the angle between them,
                // so above 0.99 means within about 8 degrees. A triangle wound the wrong way round
                // gives about -1 and fails clearly.
                EXPECT_GT(vec3_mul_inner(n, face), 0.99f) << what << " triangle " << t / 3;
            }
        }
    }
}

void expect_box(const vec3 box[2], std::initializer_list<float> want, const std::string &what)
{
    // The wanted numbers are the low corner's x, y, z and then the high corner's. Six of them are
    // read without a look at the list's length, so a caller must give exactly six. Component 4,
    // for example, is box[1][1], the upper y.
    const float *w = want.begin();
    for (int i = 0; i < 6; i++)
        EXPECT_NEAR(box[i / 3][i % 3], w[i], 1e-5f) << what << " box component " << i;
}

} // namespace

// The triangle (0,0,0) (1,0,0) (0,1,0) with its normal (0,0,1), placed by
// its node and every ancestor.
TEST(gltf_mesh_build, node_transforms_place_unskinned_meshes)
{
    // A node's scale applies first, then its rotation, then its translation, and then the same for
    // its parent. In the turned case the three corners arrive at (0,0,4), (0,0,2) and (0,2,4),
    // which gives the box from (0,0,2) to (0,2,4), and the normal (0,0,1) turns into (1,0,0).
    struct {
        const char                      *what;
        std::vector<std::string>        nodes;
        std::string                     scenes;
        int                             node;
        std::initializer_list<float>    box;
        vec3                            normal;
    } cases[] = {
        { "no transform", { R"({"name":"Tri","mesh":0})" }, R"([{"nodes":[0]}])", 0,
          { 0, 0, 0, 1, 1, 0 }, { 0, 0, 1 } },
        // twice the size, then moved by (1, 2, 3)
        { "matrix", { R"({"name":"Tri","mesh":0,"matrix":[2,0,0,0,0,2,0,0,0,0,2,0,1,2,3,1]})" },
          R"([{"nodes":[0]}])", 0, { 1, 2, 3, 3, 4, 3 }, { 0, 0, 1 } },
        // (1,0,0) (3,0,0) (1,2,0) in the parent, whose quarter turn about Y
        // takes (x, y, z) to (z, y, -x), then (0, 0, 5) on
        { "translation, rotation and scale under a turned parent",
          { R"({"name":"Tri","mesh":0,"translation":[1,0,0],"scale":[2,2,2]})",
            R"({"name":"Turn","children":[0],"rotation":[0,0.7071068,0,0.7071068],"translation":[0,0,5]})" },
          R"([{"nodes":[1]}])", 0, { 0, 0, 2, 0, 2, 4 }, { 1, 0, 0 } },
        // a mirror keeps the front face in front: the winding turns
        { "mirrored", { R"({"name":"Tri","mesh":0,"scale":[-1,1,1]})" }, R"([{"nodes":[0]}])", 0,
          { -1, 0, 0, 0, 1, 0 }, { 0, 0, 1 } },
        // a rotation of length 0 turns nothing
        { "zero rotation", { R"({"name":"Tri","mesh":0,"rotation":[0,0,0,0],"translation":[0,1,0]})" },
          R"([{"nodes":[0]}])", 0, { 0, 1, 0, 1, 2, 0 }, { 0, 0, 1 } },
    };
    for (auto &c : cases) {
        gltf_doc d = triangle_doc();
        d.nodes = c.nodes;
        d.scenes = c.scenes;
        cerr err;
        gltf_ptr gd = parse_json(d.json(false), &err);
        ASSERT_EQ(err.err, CERR_OK) << c.what;
        mesh_ptr m = node_mesh(gd.get(), c.node);
        ASSERT_NE(m, nullptr) << c.what;
        // The box has to be that of the placed positions. The box of the file's own data would be
        // (0,0,0) to (1,1,0) in each case.
        expect_box(m->aabb, c.box, c.what);
        for (size_t i = 0; i < m->attr[MESH_NORM].nr; i++)
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(mesh_vec(m.get(), MESH_NORM, i)[k], c.normal[k], 1e-5f) << c.what;
        // This is what catches a mirror whose winding was left alone. With x negated the corners
        // (0,0,0) (-1,0,0) (0,1,0) have the face normal (0,0,-1), against the expected (0,0,1), so
        // two corners of each triangle must change places.
        expect_faces_match_normals(m.get(), false, c.what);
    }

    // Under a mirror a tangent's direction is mirrored and its handedness
    // (w) turns, so the bitangent follows the mirror too.
    {
        gltf_doc d = triangle_doc();
        // One tangent per vertex, each (1, 0, 0) with handedness 1 in the fourth component.
        int tg = d.data(std::vector<float>{ 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1 }, GLTF_FLOAT, 4,
                        "VEC4");
        d.meshes[0] = replaced(d.meshes[0], "\"attributes\":{",
                               "\"attributes\":{\"TANGENT\":" + std::to_string(tg) + ",");
        d.nodes = { R"({"name":"Tri","mesh":0,"scale":[-1,1,1]})" };
        gltf_ptr gd = parse_json(d.json(false));
        mesh_ptr m = node_mesh(gd.get(), 0);
        ASSERT_NE(m, nullptr);
        // The bitangent is the cross product of normal and tangent, times w. Before the mirror it
        // is (0,0,1) x (1,0,0) * 1 = (0,1,0). After it, (0,0,1) x (-1,0,0) * -1 is (0,1,0) again,
        // as it should be, since a mirror in x leaves y alone. Without the change of w it would
        // point down.
        for (size_t i = 0; i < m->attr[MESH_TANGENT].nr; i++) {
            const float *t = mesh_vec(m.get(), MESH_TANGENT, i);
            EXPECT_EQ(t[0], -1.0f);
            EXPECT_EQ(t[3], -1.0f);
        }
    }

    // A matrix that is not 16 numbers is not used, with a warning.
    gltf_doc d = triangle_doc();
    // The node has both a matrix that is too short and a translation, so it can be seen what is
    // used in the matrix's place.
    d.nodes = { R"({"name":"Tri","mesh":0,"matrix":[2,0,0,0],"translation":[0,0,1]})" };
    gltf_ptr gd;
    std::string log = capture_stderr([&] { gd = parse_json(d.json(false)); });
    EXPECT_NE(log.find("node 0: \"matrix\" is not 16 numbers"), std::string::npos) << log;
    mesh_ptr m = node_mesh(gd.get(), 0);
    ASSERT_NE(m, nullptr);
    // The box lies at z = 1, so the translation was applied and nothing of the matrix, whose first
    // number would have doubled x.
    expect_box(m->aabb, { 0, 0, 1, 1, 1, 1 }, "short matrix");
}

// Without NORMAL every triangle gets its own corners with its face normal;
// without TEXCOORD_0 every vertex gets (0, 0).
TEST(gltf_mesh_build, missing_normals_are_flat_and_missing_coordinates_zero)
{
    // Two triangles sharing an edge on the Y axis, one facing +Z, one +X.
    gltf_doc d;
    // The points are the origin and one step along each axis. Triangle 0, 1, 2 lies in the XY
    // plane and faces +Z; triangle 0, 2, 3 lies in the YZ plane, and (0,1,0) x (0,0,1) makes it
    // face +X. Vertices 0 and 2 belong to both.
    int vx = d.data(std::vector<float>{ 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1 }, GLTF_FLOAT, 3, "VEC3");
    int ix = d.data(std::vector<uint16_t>{ 0, 1, 2, 0, 2, 3 }, GLTF_USHORT, 1, "SCALAR");
    d.meshes.push_back("{\"name\":\"Fold\",\"primitives\":[{\"indices\":" + std::to_string(ix) +
                       ",\"material\":0,\"attributes\":{\"POSITION\":" + std::to_string(vx) + "}}]}");
    d.materials.push_back(R"({"pbrMetallicRoughness":{"baseColorFactor":[1,1,1,1]}})");
    d.nodes = { R"({"name":"Fold","mesh":0})",
                R"({"name":"Turned","mesh":0,"rotation":[0.3826834,0,0,0.9238795]})" };
    d.scenes = R"([{"nodes":[0,1]}])";
    gltf_ptr gd = parse_json(d.json(false));

    mesh_ptr m = node_mesh(gd.get(), 0);
    ASSERT_NE(m, nullptr);
    // Four vertices become 2 * 3 = 6. The shared corners need a different normal in each triangle,
    // and a vertex can hold just one, so they have to be split.
    ASSERT_EQ(m->attr[MESH_VX].nr, 6u);
    ASSERT_EQ(m->attr[MESH_NORM].nr, 6u);
    expect_faces_match_normals(m.get(), true, "fold");
    int up = 0, side = 0;
    for (size_t i = 0; i < 6; i++) {
        const float *n = mesh_vec(m.get(), MESH_NORM, i);
        // Each comparison adds 0 or 1, so these count the vertices that face exactly +Z and
        // exactly +X. Three of each means that no corner has an averaged normal.
        up += n[2] == 1.0f && n[0] == 0.0f;
        side += n[0] == 1.0f && n[2] == 0.0f;
    }
    EXPECT_EQ(up, 3);
    EXPECT_EQ(side, 3);
    ASSERT_EQ(m->attr[MESH_TX].nr, 6u);
    // The coordinates are filled in for the six vertices after the split, not for the four in the
    // file.
    for (size_t i = 0; i < 6; i++) {
        EXPECT_EQ(mesh_vec(m.get(), MESH_TX, i)[0], 0.0f);
        EXPECT_EQ(mesh_vec(m.get(), MESH_TX, i)[1], 0.0f);
    }

    // Placed first, then made flat: the normals follow the turn (45 degrees
    // about X).
    m = node_mesh(gd.get(), 1);
    ASSERT_NE(m, nullptr);
    expect_faces_match_normals(m.get(), true, "turned fold");
    for (size_t i = 0; i < 6; i++) {
        const float *n = mesh_vec(m.get(), MESH_NORM, i);
        // The triangle that faces +X lies across the axis of the turn, so its normal does not
        // change. Only the other one, which went from (0,0,1) to (0, -0.7071, 0.7071), is compared
        // below.
        if (n[0] > 0.5f)
            continue;
        EXPECT_NEAR(n[1], -0.7071068f, 1e-5f);
        EXPECT_NEAR(n[2], 0.7071068f, 1e-5f);
    }

    // A skinned mesh without normals keeps each corner's joints and weights;
    // its two triangles lie in one plane, so shared corners stay shared.
    gltf_ptr sk = parse_json(skinned_doc().json(false));
    m = node_mesh(sk.get(), 3);
    ASSERT_NE(m, nullptr);
    // Here the number of vertices stays at 4. Corners with the same position, normal, joints and
    // weights can share a vertex, so splitting depends on a difference and is not done for each
    // triangle regardless.
    ASSERT_EQ(m->attr[MESH_VX].nr, 4u);
    expect_faces_match_normals(m.get(), true, "skinned");
    // The order of the rebuilt vertices is left open: each is recognised by its height, and its
    // joints and weights must be the ones that belong to that height.
    for (size_t i = 0; i < 4; i++) {
        const float *p = mesh_vec(m.get(), MESH_VX, i);
        const uint32_t *j = (const uint32_t *)mesh_attr_element(m.get(), MESH_JOINTS, i);
        const float *w = mesh_vec(m.get(), MESH_WEIGHTS, i);
        // the file's vertices: at y 0 wholly on joint 0, at y 2 half on 2 and 1
        if (p[1] == 0.0f) {
            EXPECT_EQ(j[0], 0u);
            EXPECT_EQ(w[0], 1.0f);
        } else {
            EXPECT_EQ(j[0], 2u);
            EXPECT_EQ(j[1], 1u);
            EXPECT_EQ(w[1], 0.5f);
        }
    }
}

// The mesh nodes of the default scene, depth first, without "collision".
TEST(gltf_reader, scene_mesh_nodes)
{
    gltf_doc d = triangle_doc();
    // The copy is called "Collision" with a capital, while the query passes "collision", so
    // leaving it out has to disregard case.
    d.meshes.push_back(replaced(d.meshes[0], "\"Tri\"", "\"Collision\""));
    d.nodes = {
        R"({"name":"Root","children":[2,1]})",      // no mesh: not counted
        R"({"name":"Second","mesh":0})",
        R"({"name":"First","mesh":0,"children":[3]})",
        R"({"name":"Hull","mesh":1})",
        R"({"name":"Elsewhere","mesh":0})",         // in another scene only
    };
    // The default scene is the second one, and node 4 belongs to the first. A walk over the wrong
    // scene, or over the whole node list, would bring up node 4.
    d.scenes = R"([{"nodes":[4]},{"nodes":[0]}])";
    d.extra = R"("scene":1,)";
    // The usual "scene":0 is cut out because extra brings its own "scene":1, and the text would
    // otherwise hold the key twice.
    gltf_ptr gd = parse_json(replaced(d.json(false), "\"scene\":0,", ""));

    int nodes[4] = {};
    // Children are visited in the order of the list [2,1], not by number. Node 2 comes first, its
    // child 3 is the collision mesh and is left out, and node 1 follows.
    EXPECT_EQ(gltf_scene_mesh_nodes(gd.get(), "collision", nodes, 4), 2);
    EXPECT_EQ(nodes[0], 2);
    EXPECT_EQ(nodes[1], 1);
    // Without a name to leave out, node 3 is counted too and comes right after its parent: 2, 3,
    // 1.
    EXPECT_EQ(gltf_scene_mesh_nodes(gd.get(), NULL, nodes, 4), 3);
    EXPECT_EQ(nodes[1], 3);
    // The result is the number of mesh nodes there are, even if the array has room for fewer. A
    // caller must therefore compare it with the room it gave before reading that many entries.
    EXPECT_EQ(gltf_scene_mesh_nodes(gd.get(), NULL, nodes, 1), 3);
    // the root node has no mesh: the level loader's old test for one root mesh
    EXPECT_EQ(gd->nodes.elems[gd->root_node].mesh, -1);
}

// -- skins and animations ----------------------------------------------------------------

TEST(gltf_reader, skins)
{
    gltf_doc base = skinned_doc();
    cerr err;
    gltf_ptr gd = parse_glb(base.glb(), &err);
    ASSERT_EQ(err.err, CERR_OK);
    ASSERT_EQ(darray_count(gd->skins), 1u);

    struct gltf_skin *skin = gd->skins.elems;
    EXPECT_TRUE(skin->valid);
    EXPECT_STREQ(skin->name, "Armature");
    EXPECT_EQ(skin->nr_joints, 3u);
    EXPECT_EQ(skin->nr_invmxs, 3u);
    // There is one entry for each node of the document, not for each joint: the table answers
    // which joint a node is.
    EXPECT_EQ(skin->nr_nodes, 5u);
    // the matrices are the file's, copied out of the buffer
    EXPECT_EQ(skin->invmxs[2][3][1], -2.0f);
    // The first index is the column, so [3][1] above is the y of the translation, and [0][0] is on
    // the diagonal.
    EXPECT_EQ(skin->invmxs[2][0][0], 1.0f);
    EXPECT_GT(gltf_mesh_skin(gd.get(), 0), -1);
    EXPECT_TRUE(gltf_mesh_is_skinned(gd.get(), 0));
    EXPECT_EQ(gltf_skin_node_to_joint(gd.get(), 0, 2), 2);
    // Node 3 exists but is no joint, node 5 is the first past the five nodes, and skin 1 does not
    // exist. These different misses share the answer -1.
    EXPECT_EQ(gltf_skin_node_to_joint(gd.get(), 0, 3), -1);
    EXPECT_EQ(gltf_skin_node_to_joint(gd.get(), 0, 5), -1);
    EXPECT_EQ(gltf_skin_node_to_joint(gd.get(), 0, -1), -1);
    EXPECT_EQ(gltf_skin_node_to_joint(gd.get(), 1, 0), -1);

    struct {
        const char  *what;
        std::string skin;
        bool        valid;
        // With joints [2,0,1], node 2 is joint 0, node 0 is joint 1 and node 1 is joint 2, which
        // read by node gives 1, 2, 0. The list is left empty where the skin is refused, so the
        // loop over it does nothing then.
        std::vector<int> node_to_joint;     // for nodes 0..4
    } cases[] = {
        { "reordered joints", R"({"joints":[2,0,1]})", true, { 1, 2, 0, -1, -1 } },
        // joints past the first nr_joints nodes are still found
        { "late joints", R"({"joints":[3,4]})", true, { -1, -1, -1, 0, 1 } },
        { "joint names no node", R"({"joints":[0,5]})", false, {} },
        { "negative joint", R"({"joints":[-1]})", false, {} },
        { "repeated joint", R"({"joints":[1,1]})", false, {} },
        { "no joints", R"({"joints":[]})", false, {} },
        { "joints not numbers", R"({"joints":[0,"1"]})", false, {} },
        { "matrices not MAT4", R"({"joints":[0],"inverseBindMatrices":0})", false, {} },
        { "too few matrices", R"({"joints":[0,1,2,3],"inverseBindMatrices":5})", false, {} },
        { "matrices accessor past the end", R"({"joints":[0],"inverseBindMatrices":50})", false, {} },
    };
    for (auto &c : cases) {
        gltf_doc d = skinned_doc();
        d.skins = { c.skin };
        gltf_ptr g;
        // A bad skin is marked as not valid and keeps its place in the list; the document still
        // loads.
        capture_stderr([&] { g = parse_json(d.json(false), &err); });
        ASSERT_EQ(err.err, CERR_OK) << c.what;
        ASSERT_EQ(darray_count(g->skins), 1u);
        EXPECT_EQ(g->skins.elems[0].valid, c.valid) << c.what;
        for (size_t n = 0; n < c.node_to_joint.size(); n++)
            EXPECT_EQ(gltf_skin_node_to_joint(g.get(), 0, (int)n), c.node_to_joint[n]) << c.what << n;
        if (c.valid) {
            // A skin without inverseBindMatrices is legal, and each joint then gets the identity.
            EXPECT_EQ(g->skins.elems[0].invmxs[0][0][0], 1.0f) << "identity without matrices";
        }
    }

    // more joints than the shaders have skinning matrices
    gltf_doc d = skinned_doc();
    std::string joints;
    d.nodes.clear();
    // The loop runs up to and including JOINTS_MAX, which makes one joint more than is allowed.
    // The nodes are real, so the number of joints is the one thing wrong with the skin.
    for (int i = 0; i <= JOINTS_MAX; i++) {
        d.nodes.push_back("{\"name\":\"j" + std::to_string(i) + "\"}");
        joints += (i ? "," : "") + std::to_string(i);
    }
    d.scenes = R"([{"nodes":[0]}])";
    d.skins = { "{\"joints\":[" + joints + "]}" };
    gltf_ptr g;
    std::string log = capture_stderr([&] { g = parse_json(d.json(false), &err); });
    ASSERT_EQ(err.err, CERR_OK);
    EXPECT_FALSE(g->skins.elems[0].valid);
    // The 200 is written out here and not taken from JOINTS_MAX.
    EXPECT_NE(log.find("more than 200"), std::string::npos);
}

TEST(gltf_reader, animations)
{
    gltf_doc d = skinned_doc();
    // Channels and samplers refer to each other by position, so the entries that can't be read
    // (the 5 and the "x") must keep their slots with each field at its "nothing" value. The other
    // entries have one odd member each beside usable ones.
    d.animations.push_back(R"({"channels":[5,{"sampler":1.5,"target":{"node":0,"path":"weights"}},{"sampler":0,"target":{"node":1,"path":"Rotation"}},{"sampler":0,"target":{"node":1,"path":"scale"}}],"samplers":[{"input":0,"output":1,"interpolation":"CUBICSPLINE"},{"interpolation":"linear"},"x"]})");
    d.animations.push_back("7");

    cerr err;
    gltf_ptr gd = parse_json(d.json(false), &err);
    ASSERT_EQ(err.err, CERR_OK);
    ASSERT_EQ(darray_count(gd->animations), 3u);
    EXPECT_STREQ(gd->animations.elems[0].name, "wave");
    EXPECT_STREQ(gd->animations.elems[1].name, "animation1");
    EXPECT_STREQ(gd->animations.elems[2].name, "animation2");
    // The third animation is the number 7. It still gets a name from its position and simply has
    // no channels.
    EXPECT_EQ(darray_count(gd->animations.elems[2].channels), 0u);

    struct gltf_animation *an = &gd->animations.elems[1];
    ASSERT_EQ(darray_count(an->channels), 4u);
    struct gltf_channel *ch = an->channels.elems;
    EXPECT_EQ(ch[0].sampler, -1);
    EXPECT_EQ(ch[0].node, -1);
    EXPECT_EQ(ch[0].path, CHAN_NONE);
    EXPECT_EQ(ch[1].sampler, -1);
    // The node of this channel is read although its sampler and path are unusable: the fields are
    // judged one by one.
    EXPECT_EQ(ch[1].node, 0);
    EXPECT_EQ(ch[1].path, CHAN_NONE);
    // Paths are matched in exact case, so "Rotation" is not the rotation path. Accessor types are
    // more lenient, as the "vec3" further up shows.
    EXPECT_EQ(ch[2].path, CHAN_NONE);
    EXPECT_EQ(ch[3].path, CHAN_SCALE);

    ASSERT_EQ(darray_count(an->samplers), 3u);
    // CUBICSPLINE is stored as 2. The lower-case "linear" of the next sampler is no known
    // interpolation and gives -1, not the default.
    EXPECT_EQ(an->samplers.elems[0].interp, 2);
    EXPECT_EQ(an->samplers.elems[0].input, 0);
    EXPECT_EQ(an->samplers.elems[0].output, 1);
    EXPECT_EQ(an->samplers.elems[1].interp, -1);
    EXPECT_EQ(an->samplers.elems[1].input, -1);
    EXPECT_EQ(an->samplers.elems[2].output, -1);
}

// -- the GLB container ------------------------------------------------------------------

TEST(gltf_container, container_checks)
{
    const std::string good = triangle_doc().glb();
    // Writes a 32-bit number at a byte offset, lowest byte first, as GLB stores them. The string
    // is passed by value, so the good file stays as it is for the next case.
    auto with32 = [](std::string s, size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            s[at + i] = (char)(v >> (8 * i));
        return s;
    };
    // The file header takes 12 bytes, with the version at 4 and the total length at 8. The JSON
    // chunk follows with its length at 12, its type at 16 and its text at 20, so the BIN chunk's
    // length lies at 20 + json_len. Two bytes are read, which is enough for a text below 65536
    // bytes. The masks undo the sign that a char may have.
    uint32_t json_len = (uint32_t)(good[12] & 0xff) | (uint32_t)(good[13] & 0xff) << 8;
    // An extra chunk has a 4-byte length, a 4-byte type and here 4 bytes of data. The size 12 is
    // given because the text holds zero bytes, at the first of which a plain C string would end.
    std::string two_chunks = good + std::string("\4\0\0\0XTRAabcd", 12);

    struct {
        const char  *what;
        std::string file;
        bool        ok;
    } cases[] = {
        { "good", good, true },
        { "version 3", with32(good, 4, 3), true },
        { "version 1", with32(good, 4, 1), false },
        { "bad magic", "gltf" + good.substr(4), false },
        { "length one short", with32(good, 8, (uint32_t)good.size() - 1), false },
        { "length one long", with32(good, 8, (uint32_t)good.size() + 1), false },
        { "third chunk", with32(two_chunks, 8, (uint32_t)two_chunks.size()), false },
        { "only a JSON chunk", with32(gltf_doc::make_glb("{}", "").substr(0, 24), 8, 24), false },
        { "JSON type", replaced(good, "JSON", "JSOM"), false },
        { "BIN type", replaced(good, std::string("BIN\0", 4), "BINX"), false },
        // 28 + json_len must not wrap around past the size check
        { "JSON length wraps", with32(good, 12, 0xfffffff0u), false },
        { "JSON length past the end", with32(good, 12, (uint32_t)good.size()), false },
        { "BIN length wraps", with32(good, 20 + json_len, 0xffffffffu), false },
        { "header only", with32(good.substr(0, 12), 8, 12), false },
        { "too short", good.substr(0, 11), false },
    };
    for (auto &c : cases) {
        cerr err;
        gltf_ptr gd = parse_glb(c.file, &err);
        // parse_glb() returns a document even on failure, so the error is what tells the outcome,
        // and a refused file must have left no meshes in that document.
        EXPECT_EQ(err.err == CERR_OK, c.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(darray_count(gd->meshes), 0u) << c.what;
        }
    }
}

TEST(gltf_container, json_chunk_padding)
{
    gltf_doc d = triangle_doc();
    // GLB pads its JSON chunk with spaces, and zero bytes are accepted as well. Either must be
    // taken as the end of the text and not as something wrong behind the JSON object.
    for (char pad : { ' ', '\0' }) {
        std::string js = d.json(true);
        js.append(7, pad);
        cerr err;
        gltf_ptr gd = parse_glb(gltf_doc::make_glb(js, d.bin), &err);
        EXPECT_EQ(err.err, CERR_OK) << (int)pad;
        EXPECT_EQ(gltf_get_meshes(gd.get()), 1);
    }
}

// -- loading through the asset library ---------------------------------------------------

namespace {

class gltf_load_test : public testing::Test {
protected:
    // The directory the test's files are in, and the one to go back to.
    std::string dir, old_cwd;
    // Loading only counts references on the pipeline: a bare record serves.
    pipeline pl = {};
    struct mq mq = {};

    void SetUp() override
    {
        // HOME has to be set, since a std::string can't be made from a null pointer. mkdtemp()
        // writes the real name over the XXXXXX, so dir is filled only after it has succeeded.
        std::string tmpl = std::string(getenv("HOME")) + "/gltf-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        old_cwd = std::filesystem::current_path();
        // The working directory changes before the library starts, so that the asset directory
        // made below is the one in which it finds the files that spit() writes.
        ASSERT_EQ(chdir(dir.c_str()), 0);
        ASSERT_EQ(librarian_init(NULL).err, CERR_OK);
        std::filesystem::create_directories(dir + "/asset");
        // The count starts at 1 for the fixture itself. As long as each load gives back what it
        // took, it can't reach 0, and the pipeline's release never runs on this record, which is a
        // plain member of the fixture.
        pl.ref.refclass = &ref_class_pipeline;
        pl.ref.count = 1;
        mq_init(&mq, NULL);
    }

    void TearDown() override
    {
        EXPECT_EQ(chdir(old_cwd.c_str()), 0);
        // By now the documents of the test body are gone, as its locals end before TearDown(). A
        // library handle still active, or a pipeline count above 1, is a reference that some path
        // forgot to give back.
        EXPECT_EQ(ref_class_lib_handle.nr_active, 0u);
        EXPECT_EQ(pl.ref.count, 1);
    }

    // Written in binary mode, so that the bytes of a GLB reach the disk unchanged.
    void spit(const std::string &name, const std::string &data)
    {
        std::ofstream f(dir + "/asset/" + name, std::ios::binary);
        f << data;
    }

    gltf_ptr load(const char *name, std::string *log = nullptr)
    {
        gltf_ptr gd;
        // fix_origin is set to true, which is not what a zeroed record would hold, so a test can
        // see that the option has reached the document. A failed load leaves gd empty.
        std::string out = capture_stderr([&] {
            gd.reset(gltf_load(.name = name, .mq = &mq, .pipeline = &pl, .fix_origin = true));
        });
        if (log)
            *log = out;
        return gd;
    }
};

} // namespace

TEST_F(gltf_load_test, glb_and_json_files)
{
    spit("tri.glb", triangle_doc().glb());
    spit("tri.gltf", triangle_doc().json(false));

    for (const char *name : { "tri.glb", "tri.gltf" }) {
        gltf_ptr gd = load(name);
        ASSERT_NE(gd, nullptr) << name;
        EXPECT_EQ(gd->pipeline, &pl);
        // One reference is the fixture's and one the document's. The document goes at the end of
        // each round, so the second file starts from 1 again.
        EXPECT_EQ(pl.ref.count, 2);
        EXPECT_EQ(gd->mq, &mq);
        EXPECT_TRUE(gd->fix_origin);
        // For the GLB the chunk has moved to its buffer, and for the JSON file there never was
        // one.
        EXPECT_EQ(gd->bin, nullptr);
        EXPECT_EQ(gltf_get_meshes(gd.get()), 1);
        EXPECT_NE(gltf_vx(gd.get(), 0), nullptr);
    }
}

TEST_F(gltf_load_test, failures)
{
    std::string glb = triangle_doc().glb();
    std::string v1 = glb;
    // Byte 4 is the lowest byte of the version, so this is the same file claiming version 1.
    v1[4] = 1;
    spit("v1.glb", v1);
    spit("empty.glb", "");
    spit("garbage.glb", "not a model");

    gltf_doc draco = triangle_doc();
    draco.extra = R"("extensionsRequired":["KHR_draco_mesh_compression"],)";
    spit("draco.gltf", draco.json(false));
    spit("draco.glb", draco.glb());

    gltf_doc no_scenes = triangle_doc();
    // The container is sound here and the JSON inside it lacks a member, so the failure comes from
    // the second stage of reading a GLB.
    spit("no-scenes.glb", gltf_doc::make_glb(replaced(no_scenes.json(true), "\"scenes\"", "\"Scenes\""),
                                            no_scenes.bin));
    // Four bytes are missing at the end while the header still gives the old length.
    spit("cut.glb", glb.substr(0, glb.size() - 4));

    // A GLB file reports its own first failure and is not read again as
    // JSON text (which would only say that it is no JSON).
    struct {
        const char  *name;
        // Both texts are looked for in the log separately, in no order; null means that the case
        // asks for no particular text.
        const char  *message, *reason;
    } cases[] = {
        { "v1.glb", "couldn't parse 'v1.glb'", "GLB version 1 is older than 2" },
        { "cut.glb", "couldn't parse 'cut.glb'", "GLB length" },
        { "no-scenes.glb", "GLTF doesn't have 'scenes' property", "couldn't parse 'no-scenes.glb'" },
        { "garbage.glb", "couldn't parse 'garbage.glb'", "not JSON text" },
        // the reason is turned into text after the JSON tree is gone
        { "draco.gltf", "couldn't parse 'draco.gltf'", "required extension 'KHR_draco_mesh_compression'" },
        { "draco.glb", "couldn't parse 'draco.glb'", "required extension 'KHR_draco_mesh_compression'" },
        { "missing.glb", "couldn't load 'missing.glb'", nullptr },
        { "empty.glb", nullptr, nullptr },
        { "../escape.glb", nullptr, nullptr },
    };
    for (auto &c : cases) {
        std::string log;
        gltf_ptr gd = load(c.name, &log);
        EXPECT_EQ(gd, nullptr) << c.name;
        if (c.message) {
            EXPECT_NE(log.find(c.message), std::string::npos) << c.name << log;
        }
        if (c.reason) {
            EXPECT_NE(log.find(c.reason), std::string::npos) << c.name << log;
        }
        // The file garbage.glb is exempt because it does not start as a GLB at all. It is tried as
        // JSON despite its name, and "not JSON text" is then the right thing to say.
        if (strstr(c.name, ".glb") && strcmp(c.name, "garbage.glb")) {
            EXPECT_EQ(log.find("not JSON text"), std::string::npos) << c.name << log;
        }
        EXPECT_LE(occurrences(log, "couldn't parse"), 1u) << c.name << log;
        // A failed load must give back the pipeline reference, whichever stage it failed in.
        EXPECT_EQ(pl.ref.count, 1) << c.name;
    }

    // A name, a queue and a pipeline are each required. This test never writes tri.glb, so an
    // attempt to load it would be reported; the empty log shows that the call returned before
    // looking for the file.
    std::string log = capture_stderr([&] {
        EXPECT_EQ(gltf_load(.name = NULL, .mq = &mq, .pipeline = &pl), nullptr);
        EXPECT_EQ(gltf_load(.name = "tri.glb", .mq = NULL, .pipeline = &pl), nullptr);
        EXPECT_EQ(gltf_load(.name = "tri.glb", .mq = &mq, .pipeline = NULL), nullptr);
    });
    EXPECT_TRUE(log.empty()) << log;
}

// What the engine does not use is named once per file, with the reason.
TEST_F(gltf_load_test, ignored_content_is_named_once)
{
    gltf_doc d = triangle_doc();
    // Twelve floats make three colours of four components, one for each vertex.
    int col = d.data(std::vector<float>(12, 0.5f), GLTF_FLOAT, 4, "VEC4");
    int t = d.data(std::vector<float>{ 0, 1 }, GLTF_FLOAT, 1, "SCALAR");
    int tr = d.data(std::vector<float>{ 0, 0, 0, 0, 1, 0 }, GLTF_FLOAT, 3, "VEC3");
    auto s = [](int v) { return std::to_string(v); };
    d.meshes[0] = replaced(d.meshes[0], "\"attributes\":{", "\"targets\":[{\"POSITION\":0}],\"attributes\":{\"COLOR_0\":" + s(col) + ",");
    d.meshes[0] = replaced(d.meshes[0], "\"primitives\"", "\"weights\":[0.5],\"primitives\"");
    d.nodes.push_back(R"({"name":"Lamp"})");
    // Node 0 is animated by two channels and node 1 by one, and neither is a joint. The expected
    // line names 'Tri' once all the same, so nodes are gathered by name and not listed for each
    // channel.
    d.animations.push_back("{\"name\":\"bob\",\"samplers\":[{\"input\":" + s(t) + ",\"output\":" + s(tr) +
                           "}],\"channels\":[{\"sampler\":0,\"target\":{\"node\":0,\"path\":\"translation\"}},"
                           "{\"sampler\":0,\"target\":{\"node\":1,\"path\":\"translation\"}},"
                           "{\"sampler\":0,\"target\":{\"node\":0,\"path\":\"scale\"}}]}");
    spit("ignored.gltf", d.json(false));
    spit("plain.glb", triangle_doc().glb());

    std::string log;
    gltf_ptr gd = load("ignored.gltf", &log);
    ASSERT_NE(gd, nullptr) << log;
    // Three kinds of content are ignored, but they share one line for the file.
    EXPECT_EQ(occurrences(log, "ignored:"), 1u) << log;
    EXPECT_NE(log.find("'ignored.gltf': ignored: vertex colours (COLOR_0) of mesh 'Tri' (materials "
                       "give the colour); morph targets and their weights of mesh 'Tri' (meshes are "
                       "not morphed); animation channels on node 'Tri', 'Lamp' (only joints of a skin "
                       "are animated)\n"), std::string::npos) << log;
    // the subset that is read stays as it was
    EXPECT_EQ(gltf_get_meshes(gd.get()), 1);
    // The accessor of the colours is still recorded on the mesh; being ignored concerns drawing,
    // not reading.
    EXPECT_GE(gd->meshes.elems[0].color, 0);

    // A file with nothing to ignore, and the skinned file whose channels all
    // drive joints, say nothing.
    spit("skinned.glb", skinned_doc().glb());
    for (const char *name : { "plain.glb", "skinned.glb" }) {
        gd = load(name, &log);
        ASSERT_NE(gd, nullptr) << name;
        EXPECT_EQ(log.find("ignored"), std::string::npos) << name << log;
    }
}

// -- truncated and corrupted files --------------------------------------------------------

// Every prefix of a small skinned GLB, and the file with each byte flipped,
// loads or fails without a read or write outside a block (the sanitizers
// watch) and without a leak.
TEST(gltf_fuzz, truncated_and_flipped_glb)
{
    const std::string glb = skinned_doc().glb();
    const std::string json = skinned_doc().json(false);
    size_t loaded = 0;
    // The copied bytes are added up so that each of them is really read, which gives the
    // sanitizers something to see if a copy is shorter than its size says.
    unsigned int checksum = 0;

    auto attempt = [&](const std::string &bytes) {
        // Both readers below get the same document. When the container is refused, the JSON reader
        // goes on with what the first attempt left, so that must still be a usable document.
        gltf_ptr gd = gltf_new_doc();
        // as the loader does it: the container first, then the bytes as text
        std::string copy = bytes;
        if (!cerr_failed(gltf_bin_parse(copy.data(), copy.size(), gd.get()))) {
            loaded++;
        } else {
            if (!cerr_failed(gltf_json_parse(copy.c_str(), gd.get())))
                loaded++;
        }
        // walk what the queries can reach
        for (int m = 0; m < gltf_get_meshes(gd.get()); m++) {
            gltf_mesh_skin(gd.get(), m);
            float *vx = nullptr;
            size_t vxsz = 0;
            unsigned short *idx = nullptr;
            size_t idxsz = 0;
            // Only positions and indices are asked for. Both pointers start as null and are freed
            // below whatever the call did, so a mesh without either must leave them null or set
            // them to a block of its own.
            gltf_mesh_data(gd.get(), m, &vx, &vxsz, &idx, &idxsz, nullptr, nullptr, nullptr, nullptr);
            unsigned int sum = 0;
            for (size_t i = 0; i < vxsz; i++)
                sum += ((unsigned char *)vx)[i];
            checksum += sum;
            mem_free(vx);
            mem_free(idx);
            gltf_tex(gd.get(), m);
        }
    };

    capture_stderr([&] {
        // Includes length 0, the empty file, and the full length, which is the one prefix sure to
        // load.
        for (size_t len = 0; len <= glb.size(); len++)
            attempt(glb.substr(0, len));
        // The JSON text is cut at every seventh length only, which keeps the number of attempts
        // down.
        for (size_t len = 0; len <= json.size(); len += 7)
            attempt(json.substr(0, len));
        for (size_t i = 0; i < glb.size(); i++)
            for (unsigned char mask : { 0x01, 0x20, 0x80, 0xff }) {
                // Each byte is changed in four ways: its lowest bit, the bit that switches the
                // case of an ASCII letter, the top bit, which takes text out of ASCII, and all
                // eight bits. In the binary parts the same masks make lengths and offsets slightly
                // or wildly wrong.
                std::string bad = glb;
                bad[i] = (char)(bad[i] ^ mask);
                attempt(bad);
            }
    });
    // the whole file loaded at least, and the flips that hit padding too
    EXPECT_GT(loaded, 1u);
    (void)checksum;
}
