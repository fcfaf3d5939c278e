// tests/gltf_doc: small glTF documents made in test code, as JSON text with
// a base64 buffer or as a GLB container, and their parsed form.
//
// A gltf_doc collects the binary buffer and the JSON of each collection;
// views and accessors are added through helpers that put the bytes in the
// buffer, the rest is written as JSON text by the test. triangle_doc() and
// skinned_doc() give the two documents most tests start from.
#pragma once

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/gltf.h"
#include "core/memory.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

struct gltf_doc {
    std::string                 bin;
    std::vector<std::string>    views, accessors, meshes, materials, nodes, skins, animations,
                                images, textures;
    std::string                 scenes = R"([{"name":"Scene","nodes":[0]}])";
    std::string                 extra;          // more top-level members, each ending in ","
    std::string                 buffer_extra;   // more members of the buffer object

    // Append bytes (4-aligned) and a view over them; its index.
    int view(const void *data, size_t size, unsigned int stride = 0)
    {
        while (bin.size() % 4)
            bin.push_back('\0');
        size_t off = bin.size();
        bin.append((const char *)data, size);
        std::string v = "{\"buffer\":0,\"byteOffset\":" + std::to_string(off) +
                        ",\"byteLength\":" + std::to_string(size);
        if (stride)
            v += ",\"byteStride\":" + std::to_string(stride);
        views.push_back(v + "}");
        return (int)views.size() - 1;
    }

    // Add an accessor; `more` is extra JSON members with a leading comma.
    int accessor(int view, unsigned int comptype, unsigned int count, const char *type,
                 size_t offset = 0, const std::string &more = "")
    {
        accessors.push_back("{\"bufferView\":" + std::to_string(view) + ",\"componentType\":" +
                            std::to_string(comptype) + ",\"count\":" + std::to_string(count) +
                            ",\"type\":\"" + type + "\",\"byteOffset\":" + std::to_string(offset) +
                            more + "}");
        return (int)accessors.size() - 1;
    }

    // Add a view over data and one accessor over all of it.
    template <typename T>
    int data(const std::vector<T> &v, unsigned int comptype, unsigned int comps, const char *type,
             const std::string &more = "")
    {
        int bv = view(v.data(), v.size() * sizeof(T));
        return accessor(bv, comptype, (unsigned int)(v.size() / comps), type, 0, more);
    }

    static std::string join(const std::vector<std::string> &v)
    {
        std::string s = "[";
        for (size_t i = 0; i < v.size(); i++)
            s += (i ? "," : "") + v[i];
        return s + "]";
    }

    std::string json(bool glb) const
    {
        std::string buffer = "{\"byteLength\":" + std::to_string(bin.size()) + buffer_extra;
        if (!glb) {
            std::string b64(base64_encoded_length(bin.size()) + 1, '\0');
            ssize_t n = base64_encode_using_maps(&base64_maps_rfc4648, b64.data(), b64.size(),
                                                 bin.data(), bin.size());
            b64.resize(n > 0 ? (size_t)n : 0);
            buffer += ",\"uri\":\"data:application/octet-stream;base64," + b64 + "\"";
        }
        buffer += "}";

        std::string s = "{" + extra + "\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":" +
                        scenes + ",\"nodes\":" + join(nodes) + ",\"meshes\":" + join(meshes) +
                        ",\"materials\":" + join(materials) + ",\"accessors\":" + join(accessors) +
                        ",\"bufferViews\":" + join(views) + ",\"buffers\":[" + buffer + "]";
        if (!skins.empty())
            s += ",\"skins\":" + join(skins);
        if (!animations.empty())
            s += ",\"animations\":" + join(animations);
        if (!images.empty())
            s += ",\"images\":" + join(images);
        if (!textures.empty())
            s += ",\"textures\":" + join(textures);
        return s + "}";
    }

    std::string glb() const { return make_glb(json(true), bin); }

    // A GLB container of a JSON text and a BIN chunk, both padded to 4 bytes.
    static std::string make_glb(std::string js, std::string b, uint32_t version = 2)
    {
        while (js.size() % 4)
            js.push_back(' ');
        while (b.size() % 4)
            b.push_back('\0');
        std::string out = "glTF";
        put32(out, version);
        put32(out, (uint32_t)(12 + 8 + js.size() + 8 + b.size()));
        put32(out, (uint32_t)js.size());
        out += "JSON" + js;
        put32(out, (uint32_t)b.size());
        out += std::string("BIN\0", 4) + b;
        return out;
    }

    static void put32(std::string &s, uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            s.push_back((char)(v >> (8 * i)));
    }
};

// One textured triangle: positions, texture coordinates, normals, indices,
// one material with a colour factor and one node.
static inline gltf_doc triangle_doc(void)
{
    gltf_doc d;
    int vx = d.data(std::vector<float>{ 0, 0, 0, 1, 0, 0, 0, 1, 0 }, GLTF_FLOAT, 3, "VEC3");
    int tx = d.data(std::vector<float>{ 0, 0, 1, 0, 0, 1 }, GLTF_FLOAT, 2, "VEC2");
    int nm = d.data(std::vector<float>{ 0, 0, 1, 0, 0, 1, 0, 0, 1 }, GLTF_FLOAT, 3, "VEC3");
    int ix = d.data(std::vector<uint16_t>{ 0, 1, 2 }, GLTF_USHORT, 1, "SCALAR");
    d.meshes.push_back("{\"name\":\"Tri\",\"primitives\":[{\"indices\":" + std::to_string(ix) +
                       ",\"material\":0,\"attributes\":{\"POSITION\":" + std::to_string(vx) +
                       ",\"TEXCOORD_0\":" + std::to_string(tx) + ",\"NORMAL\":" +
                       std::to_string(nm) + "}}]}");
    d.materials.push_back(R"({"name":"red","pbrMetallicRoughness":{"baseColorFactor":[1,0,0,1],"metallicFactor":0.25,"roughnessFactor":0.5}})");
    d.nodes.push_back(R"({"name":"Tri","mesh":0})");
    return d;
}

// A skinned quad of two triangles on a three-joint chain (nodes 0..2, the
// mesh node 3 and the armature node 4 named like the skin), with joints as
// unsigned bytes, and one animation "wave" rotating joint 1 and moving
// joint 2.
static inline gltf_doc skinned_doc(void)
{
    gltf_doc d;
    int vx = d.data(std::vector<float>{ -1, 0, 0, 1, 0, 0, 1, 2, 0, -1, 2, 0 }, GLTF_FLOAT, 3,
                    "VEC3");
    int tx = d.data(std::vector<float>{ 0, 0, 1, 0, 1, 1, 0, 1 }, GLTF_FLOAT, 2, "VEC2");
    int ix = d.data(std::vector<uint16_t>{ 0, 1, 2, 0, 2, 3 }, GLTF_USHORT, 1, "SCALAR");
    int jn = d.data(std::vector<uint8_t>{ 0, 1, 0, 0, 0, 1, 0, 0, 2, 1, 0, 0, 2, 1, 0, 0 },
                    GLTF_UBYTE, 4, "VEC4");
    int wt = d.data(std::vector<float>{ 1, 0, 0, 0, 1, 0, 0, 0, .5, .5, 0, 0, .5, .5, 0, 0 },
                    GLTF_FLOAT, 4, "VEC4");
    std::vector<float> ibm;
    for (int j = 0; j < 3; j++) {
        float m[16] = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -(float)j, 0, 1 };
        ibm.insert(ibm.end(), m, m + 16);
    }
    int ib = d.data(ibm, GLTF_FLOAT, 16, "MAT4");
    int t  = d.data(std::vector<float>{ 0, 0.5f, 1 }, GLTF_FLOAT, 1, "SCALAR");
    int r  = d.data(std::vector<float>{ 0, 0, 0, 1, 0, 0, 0.7071068f, 0.7071068f, 0, 0, 0, 1 },
                    GLTF_FLOAT, 4, "VEC4");
    int tr = d.data(std::vector<float>{ 0, 1, 0, 0.5f, 1, 0, 0, 1, 0 }, GLTF_FLOAT, 3, "VEC3");

    auto s = [](int v) { return std::to_string(v); };
    d.nodes = {
        R"({"name":"root","children":[1],"translation":[0,0,0]})",
        R"({"name":"mid","children":[2],"translation":[0,1,0]})",
        R"({"name":"tip","translation":[0,1,0]})",
        R"({"name":"Body","mesh":0,"skin":0})",
        R"({"name":"Armature","children":[0,3],"rotation":[0,0.7071068,0,0.7071068],"translation":[1,2,3]})",
    };
    d.scenes = R"([{"name":"Scene","nodes":[4]}])";
    d.meshes.push_back("{\"name\":\"Body\",\"primitives\":[{\"indices\":" + s(ix) +
                       ",\"material\":0,\"attributes\":{\"POSITION\":" + s(vx) +
                       ",\"TEXCOORD_0\":" + s(tx) + ",\"JOINTS_0\":" + s(jn) +
                       ",\"WEIGHTS_0\":" + s(wt) + "}}]}");
    d.materials.push_back(R"({"pbrMetallicRoughness":{"baseColorFactor":[0,1,0,1]}})");
    d.skins.push_back("{\"name\":\"Armature\",\"joints\":[0,1,2],\"inverseBindMatrices\":" + s(ib) +
                      "}");
    d.animations.push_back("{\"name\":\"wave\",\"samplers\":[{\"input\":" + s(t) + ",\"output\":" +
                           s(r) + ",\"interpolation\":\"LINEAR\"},{\"input\":" + s(t) +
                           ",\"output\":" + s(tr) + "}],\"channels\":[{\"sampler\":0,\"target\":{"
                           "\"node\":1,\"path\":\"rotation\"}},{\"sampler\":1,\"target\":{\"node\":2,"
                           "\"path\":\"translation\"}}]}");
    return d;
}

// Replace the first occurrence of `from`, which must be there.
static inline std::string replaced(std::string s, const std::string &from, const std::string &to)
{
    size_t pos = s.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos)
        s.replace(pos, from.size(), to);
    return s;
}

// A parsed document, freed with the pointer.
struct gltf_deleter {
    void operator()(struct gltf_data *gd) const { gltf_free(gd); }
};
typedef std::unique_ptr<struct gltf_data, gltf_deleter> gltf_ptr;

static inline gltf_ptr gltf_new_doc(void)
{
    return gltf_ptr((struct gltf_data *)mem_alloc(sizeof(struct gltf_data), .zero = 1));
}

// Parse a JSON text; the result, and the document whatever happened.
static inline gltf_ptr parse_json(const std::string &json, cerr *err = nullptr)
{
    gltf_ptr gd = gltf_new_doc();
    cerr e = gltf_json_parse(json.c_str(), gd.get());
    if (err)
        *err = e;
    return gd;
}

// Parse a GLB container held in a string.
static inline gltf_ptr parse_glb(const std::string &glb, cerr *err = nullptr)
{
    gltf_ptr gd = gltf_new_doc();
    std::string copy = glb;
    cerr e = gltf_bin_parse(copy.data(), copy.size(), gd.get());
    if (err)
        *err = e;
    return gd;
}
