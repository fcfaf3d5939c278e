// core/gltf: glTF 2.0 documents (GLB containers or JSON text with base64
// data URIs) read into memory, and their meshes instantiated as textured,
// skinned and animated models.
//
// [SECTION] Document records
// [SECTION] JSON reader and sub-readers
// [SECTION] GLB container and loading
// [SECTION] Element access
// [SECTION] Instantiation
//
// A file is outside input. Every cross reference keeps the glTF index as
// written and is used as a position in the matching array, so every element
// of a collection keeps its place: an element that fails its checks stays as
// a placeholder that lookups treat as absent (a view or accessor with `valid`
// false, a NULL buffer, an image or texture without a picture), never as a
// gap that shifts later elements. Bounds are checked once, at read time:
// every view lies inside its buffer and every accessor inside its view, so
// element access can trust a valid accessor. Buffer bytes are read with
// memcpy only (nothing in a file is aligned for us). What the engine cannot
// use (external files, sparse accessors, non-triangle primitives, required
// extensions) is refused with a message, never loaded as empty data.
//
// Depends on core/json, core/base64, core/librarian, core/mesh, core/model,
// core/pipeline, core/draw (colour-factor canvases), core/linmath,
// core/logger, core/memory, core/util, core/error.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "core/linmath.h"
#include "core/model.h"
#include "core/util.h"

#include <cstddef>
#include <sys/types.h>

struct canvas;
struct pipeline;
struct mq;

// -- constants --------------------------------------------------------------


// glTF component type codes.
enum {
    GLTF_BYTE   = 5120,
    GLTF_UBYTE  = 5121,
    GLTF_SHORT  = 5122,
    GLTF_USHORT = 5123,
    GLTF_UINT   = 5125,
    GLTF_FLOAT  = 5126,
};

// -- [SECTION] Document records ---------------------------------------------

// A bufferView. Invalid (`valid` false) when its buffer is missing or the
// view does not lie inside it.
struct gltf_bufview {
    unsigned int    buffer;     // index into buffers
    size_t          offset;     // "byteOffset", 0 when absent
    size_t          length;     // "byteLength"
    unsigned int    stride;     // "byteStride"; 0: elements are tightly packed
    bool            valid;
};

// An accessor. Invalid when its view is invalid, its type or component type
// is unknown, it is sparse, or its elements do not lie inside the view.
struct gltf_accessor {
    unsigned int    bufview;    // index into bufviews
    unsigned int    comptype;   // GLTF_BYTE ... GLTF_FLOAT
    unsigned int    count;      // elements, at least 1 when valid
    data_type       type;       // DT_FLOAT (scalar), DT_VEC2..4, DT_MAT2..4
    size_t          offset;     // "byteOffset", 0 when absent
    bool            normalized;
    bool            valid;
};

// A mesh, reduced to its first primitive; attribute fields are accessor
// indices, -1 when the primitive lacks them.
struct gltf_mesh {
    char    *name;      // owned; "mesh<index>" for an unnamed mesh
    int     idx;        // indices accessor, -1: none
    int     material;   // -1: glTF's default material
    int     mode;       // primitive mode; 4 (triangles) is the one drawn
    int     vx;         // "POSITION"
    int     norm;       // "NORMAL"
    int     tx;         // "TEXCOORD_0"
    int     tangent;    // "TANGENT"
    int     color;      // "COLOR_0"
    int     joints;     // "JOINTS_0"
    int     weights;    // "WEIGHTS_0"
    int     nr_prims;   // primitives in the file; those after the first are not read
    bool    morph;      // the primitive has morph targets (not read)
};

// A material. The base colour comes from a texture (`tex`, with
// `base_canvas` NULL) or from a 1x1 canvas of its factor (white by default).
struct gltf_material {
    int             tex;            // base colour texture, below nr_texs; 0 when base_canvas
    int             nmap;           // normal map texture, -1: none
    int             em;             // emission texture, -1: none
    double          metallic;       // "metallicFactor", 1 when absent
    double          roughness;      // "roughnessFactor", 1 when absent
    struct canvas   *base_canvas;   // owned 1x1 RGBA8, or NULL with a texture
    struct canvas   *em_canvas;     // owned 1x1 RGBA8 of "emissiveFactor" (alpha 0), or NULL
};

// A node with glTF's defaults: identity rotation, unit scale, no mesh or skin.
// Its local transform is `matrix` when the file gives one, else translation,
// rotation and scale, in that order.
struct gltf_node {
    char            *name;          // owned; "node<index>" for an unnamed node
    quat            rotation;       // x y z w
    vec3            scale;
    vec3            translation;
    mat4x4          matrix;         // "matrix", valid with has_matrix
    bool            has_matrix;
    int             mesh;           // -1: none
    int             skin;           // -1: none
    int             parent;         // -1: a root of the node forest
    unsigned int    id;             // the node's glTF index (its position)
    unsigned int    nr_children;
    int             *children;      // owned node indices, each below the node count
};

// A skin. Invalid skins (bad joints or matrices) keep their place.
struct gltf_skin {
    mat4x4          *invmxs;        // owned, nr_joints matrices (identity when the file has none)
    char            *name;          // owned, may be NULL
    int             *joints;        // owned node index per joint
    int             *nodes;         // owned joint position per node, -1: not a joint
    unsigned int    nr_joints;
    unsigned int    nr_invmxs;      // matrices in the file's accessor
    unsigned int    nr_nodes;       // entries of nodes: the document's node count
    bool            valid;
};

struct gltf_channel {
    int             sampler;        // -1: none
    int             node;           // -1: none
    enum chan_path  path;           // CHAN_NONE for "weights" and unknown paths
};

struct gltf_sampler {
    int input;      // accessor of the key times, -1: none
    int output;     // accessor of the key values, -1: none
    int interp;     // 0 "STEP", 1 "LINEAR", 2 "CUBICSPLINE", 3 "NONE", -1 absent or unknown
};

struct gltf_animation {
    char                        *name;  // owned; "animation<index>" when unnamed
    darray(struct gltf_sampler, samplers);
    darray(struct gltf_channel, channels);
};

// One loaded document.
struct gltf_data {
    struct mq                   *mq;            // not owned
    struct pipeline             *pipeline;      // one reference held
    darray(void *, buffers);                    // owned blocks; NULL: no data
    darray(size_t, bufsz);                      // byte length of each buffer
    darray(struct gltf_bufview, bufviews);
    darray(struct gltf_accessor, accessors);
    darray(struct gltf_mesh, meshes);
    darray(struct gltf_material, materials);
    darray(struct gltf_node, nodes);
    darray(struct gltf_animation, animations);
    darray(struct gltf_skin, skins);
    darray(int, images);                        // bufferView per image, -1: no picture
    darray(int, scene_nodes);                   // root nodes of the default scene
    unsigned int                *texs;          // image per texture; UINT_MAX: none
    void                        *bin;           // BIN chunk while a GLB is parsed
    size_t                      bin_len;        // its length
    int                         root_node;      // -1: none
    int                         nr_bad_channels;
    unsigned int                nr_texs;
    bool                        fix_origin;
    bool                        png_textures;   // some material names a base colour texture
    // The first extension the file requires and the reader lacks: the
    // refusal's reason names it, so it lives here, not in the freed tree.
    char                        required_ext[64];
};

// Initialise a zero-filled mesh record: a copy of the name, the index and
// material accessors, every attribute -1, triangles.
void gltf_mesh_init(struct gltf_mesh *mesh, const char *name, int indices, int material);
// Release a document and everything it owns; NULL is ignored.
void gltf_free(struct gltf_data *gd);

// -- [SECTION] JSON reader and sub-readers ------------------------------------

// Read a zero-terminated glTF JSON text into a prepared document. A
// refusal's reason may name text the document holds: turn it into text
// before gltf_free().
cerr gltf_json_parse(const char *json, struct gltf_data *gd);
// Decode standard base64 into dst; the byte count, or -1 when dst is smaller
// than base64_decoded_length(srclen) or the text is not base64.
ssize_t base64_decode(void *dst, size_t size, const char *src, size_t srclen);
// Read the "animations" array (NULL: none).
void gltf_load_animations(struct gltf_data *gd, JsonNode *anis);
// Read the "skins" array (NULL: none); after the nodes and accessors.
void gltf_load_skins(struct gltf_data *gd, JsonNode *skins);
// Read the "images" array; after the bufferViews.
cerr gltf_load_images(struct gltf_data *gd, JsonNode *images);
// Read the "textures" array; after the images.
void gltf_load_textures(struct gltf_data *gd, JsonNode *textures);

// -- [SECTION] GLB container and loading ----------------------------------------

struct glb_header {
    uint32_t    magic;
    uint32_t    version;
    uint32_t    length;
};

struct glb_chunk {
    uint32_t    length;
    uint32_t    type;
};

// Arguments of _gltf_load; name, mq and pipeline are required.
typedef struct gltf_load_options {
    const char          *name;      // RES_ASSET name
    struct mq           *mq;        // where instantiated models go; not referenced
    struct pipeline     *pipeline;  // whose "model" program they use; referenced
    bool                fix_origin; // re-centre positions at instantiation
} gltf_load_options;

// Load a model asset (GLB, else JSON text) into a new document; NULL on failure.
struct gltf_data *_gltf_load(const gltf_load_options *opts);
// Parse the asset's bytes (the asset library's completion callback).
void gltf_onload(struct lib_handle *h, void *data);
// Read a GLB container into a document (a refusal as gltf_json_parse's).
cerr gltf_bin_parse(void *buf, size_t size, struct gltf_data *gd);

static inline struct gltf_data *gltf_load_opts(gltf_load_options opts)
{
    return _gltf_load(&opts);
}
#define gltf_load(...) gltf_load_opts(gltf_load_options{ __VA_ARGS__ })

// -- [SECTION] Element access ----------------------------------------------------

// Return the number of meshes.
int gltf_get_meshes(struct gltf_data *gd);
// Return a mesh record; NULL when absent.
struct gltf_mesh *gltf_mesh(struct gltf_data *gd, int mesh);
// Return a mesh's name; NULL when absent.
const char *gltf_mesh_name(struct gltf_data *gd, int mesh);
// Find the first mesh of a name, ignoring case; -1 when none.
int gltf_mesh_by_name(struct gltf_data *gd, const char *name);
// Return the mesh of the root node; 0 without a root node or when it has none.
int gltf_root_mesh(struct gltf_data *gd);
// Return the number of mesh nodes of the default scene, its nodes and their
// descendants in depth-first order, leaving out meshes named like skip
// (ignoring case; NULL skips none); fill up to max node indices into nodes.
int gltf_scene_mesh_nodes(struct gltf_data *gd, const char *skip, int *nodes, int max);
// Compute a node's local matrix.
void gltf_node_local(struct gltf_node *node, mat4x4 m);
// Compute a node's world matrix through all its ancestors; the identity for
// a node that names nothing.
void gltf_node_world(struct gltf_data *gd, int node, mat4x4 m);
// Return a mesh's material; NULL when the mesh or material is absent.
struct gltf_material *gltf_material(struct gltf_data *gd, int mesh);

// Return the size of a component type; 0 for an unknown one.
size_t gltf_type_size(unsigned int comptype);
// Return an accessor when it is valid; NULL otherwise.
struct gltf_accessor *gltf_accessor(struct gltf_data *gd, int accr);
// Return an accessor's bufferView; NULL when either is absent.
struct gltf_bufview *gltf_bufview_accr(struct gltf_data *gd, int accr);
// Return the address of an accessor's first element; NULL when absent.
void *gltf_accessor_buf(struct gltf_data *gd, int accr);
// Return the bytes from one element to the next; 0 when absent.
size_t gltf_accessor_stride(struct gltf_data *gd, int accr);
// Return the element count; 0 when absent.
unsigned int gltf_accessor_nr(struct gltf_data *gd, int accr);
// Return the byte length of the accessor's bufferView; 0 when absent.
unsigned int gltf_accessor_sz(struct gltf_data *gd, int accr);
// Return the address of component el counted from the first element; NULL
// when absent or past the accessor's bytes.
void *gltf_accessor_element(struct gltf_data *gd, int accr, size_t el);
// Return the bufferView holding a texture's picture; NULL when absent.
struct gltf_bufview *gltf_bufview_tex(struct gltf_data *gd, int tex);

// The mesh fields that name accessors, and the material fields that name
// textures; each list makes the queries below, here and in core/gltf.cpp.
#define GLTF_MESH_ACCESSORS(X) X(vx) X(idx) X(tx) X(norm) X(tangent) X(color) X(joints) X(weights)
#define GLTF_MATERIAL_TEXTURES(X) X(tex) X(nmap) X(em)

// Five queries per mesh accessor: data address, view size, presence,
// element stride and element count.
#define GLTF_ACCESSOR_GETTERS(x)                                            \
    void *gltf_##x(struct gltf_data *gd, int mesh);                         \
    unsigned int gltf_##x##sz(struct gltf_data *gd, int mesh);              \
    bool gltf_has_##x(struct gltf_data *gd, int mesh);                      \
    size_t gltf_##x##_stride(struct gltf_data *gd, int mesh);               \
    unsigned int gltf_nr_##x(struct gltf_data *gd, int mesh);
GLTF_MESH_ACCESSORS(GLTF_ACCESSOR_GETTERS)
#undef GLTF_ACCESSOR_GETTERS

// Three queries per material texture: presence, PNG bytes and their size.
#define GLTF_TEXTURE_GETTERS(x)                                             \
    bool gltf_has_##x(struct gltf_data *gd, int mesh);                      \
    void *gltf_##x(struct gltf_data *gd, int mesh);                         \
    unsigned int gltf_##x##sz(struct gltf_data *gd, int mesh);
GLTF_MATERIAL_TEXTURES(GLTF_TEXTURE_GETTERS)
#undef GLTF_TEXTURE_GETTERS

// Return the skin of a mesh (the first node that places it with a skin); -1: none.
int gltf_mesh_skin(struct gltf_data *gd, int mesh);
// Tell whether a mesh has a skin.
bool gltf_mesh_is_skinned(struct gltf_data *gd, int mesh);
// Return a node's joint position in a skin; -1 when it is no joint.
int gltf_skin_node_to_joint(struct gltf_data *gd, int skin, int node);
// Copy a mesh's positions, indices, texture coordinates and normals (each
// pair optional) as the bytes from the accessor's first element to the end
// of its view.
void gltf_mesh_data(struct gltf_data *gd, int mesh, float **vx, size_t *vxsz, unsigned short **idx,
                    size_t *idxsz, float **tx, size_t *txsz, float **norm, size_t *normsz);

// -- [SECTION] Instantiation ---------------------------------------------------

// Build one mesh into a textured model (skinned and animated when it has a
// skin) and append it to the document's model queue. An unskinned mesh is
// placed by the world transform of the first node that uses it.
cerr gltf_instantiate_one(struct gltf_data *gd, int mesh);
// The same for a node's mesh, placed by that node's world transform.
cerr gltf_instantiate_node(struct gltf_data *gd, int node);
// Build the mesh of a node as instantiation does (placed, with flat normals
// when the file has none and texture coordinates always), without a model:
// a skinned mesh stays as stored, not posed by its skeleton.
cres(mesh_t *) gltf_node_mesh(struct gltf_data *gd, int node);
// Instantiate every mesh, logging the ones that fail.
void gltf_instantiate_all(struct gltf_data *gd);
