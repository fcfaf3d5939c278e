// core/gltf: glTF 2.0 documents and their instantiation into models.
//
// [SECTION] Document records
// [SECTION] Numbers and kinds from JSON
// [SECTION] JSON reader: nodes, scenes, buffers, views, accessors
// [SECTION] Skins and animations
// [SECTION] Images and textures
// [SECTION] Materials and meshes
// [SECTION] GLB container and loading
// [SECTION] Element access
// [SECTION] Instantiation
#include "core/gltf.h"

#include "core/base64.h"
#include "core/draw.h"
#include "core/librarian.h"
#include "core/logger.h"
#include "core/memory.h"
#include "core/mesh.h"
#include "core/pipeline.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

// A step that must not fail did: report it the engine's way.
#define check_failed(val) log_err_abort("failed: %ld\n", (long)(val))

// -- [SECTION] Document records -----------------------------------------------

void gltf_mesh_init(struct gltf_mesh *mesh, const char *name, int indices, int material)
{
    // The record owns its copy, which gltf_free releases with free(). strdup() must not be given
    // NULL, so an unnamed mesh keeps a NULL name and readers such as gltf_mesh_by_name test for
    // it.
    mesh->name     = name ? strdup(name) : NULL;
    mesh->idx      = indices;
    mesh->material = material;
    // Mode 4 is glTF's triangle list, the value a primitive has when it gives no "mode".
    // gltf_mesh_check refuses any other mode.
    mesh->mode     = 4;
    // Accessor 0 is a real accessor, so a missing attribute is marked -1 here and below.
    // gltf_accessor turns a negative index into NULL, and gltf_has_*() compares with -1.
    mesh->vx       = -1;
    mesh->norm     = -1;
    mesh->tx       = -1;
    mesh->tangent  = -1;
    mesh->color    = -1;
    mesh->joints   = -1;
    mesh->weights  = -1;
}

// Frees what the elements own first and the arrays last, because the loops walk those arrays. Two
// allocators are in play: strings made by strdup() go to free(), while blocks from mem_alloc() and
// memdup() go to mem_free(). A new owned field must be released with the partner of whatever
// allocated it.
void gltf_free(struct gltf_data *gd)
{
    if (!gd)
        return;

    // _gltf_load stores the pipeline only after ref_get() succeeded, so this put balances exactly
    // that one reference.
    if (gd->pipeline)
        ref_put(gd->pipeline);

    darray_for_each(an, gd->animations) {
        free(an->name);
        darray_clearout(an->channels);
        darray_clearout(an->samplers);
    }
    // A buffer's block is the document's own: decoded base64 text or a copy of the BIN chunk. It
    // does not point into the asset's bytes, so the asset can be gone by now.
    darray_for_each(buf, gd->buffers)
        mem_free(*buf);
    darray_for_each(mesh, gd->meshes)
        free(mesh->name);
    darray_for_each(mat, gd->materials) {
        // gltf_load_materials makes these one-pixel canvases only where a colour comes from a
        // factor instead of a texture.
        canvas_free(mat->base_canvas);
        canvas_free(mat->em_canvas);
    }
    darray_for_each(node, gd->nodes) {
        free(node->name);
        mem_free(node->children);
    }
    darray_for_each(skin, gd->skins) {
        mem_free(skin->joints);
        mem_free(skin->nodes);
        free(skin->name);
        mem_free(skin->invmxs);
    }

    darray_clearout(gd->buffers);
    darray_clearout(gd->bufsz);
    darray_clearout(gd->bufviews);
    darray_clearout(gd->meshes);
    darray_clearout(gd->accessors);
    darray_clearout(gd->nodes);
    darray_clearout(gd->materials);
    darray_clearout(gd->animations);
    darray_clearout(gd->skins);
    darray_clearout(gd->images);
    darray_clearout(gd->scene_nodes);

    mem_free(gd->texs);
    mem_free(gd);
}

// -- [SECTION] Numbers and kinds from JSON --------------------------------------
//
// Numbers are doubles; each is range-checked before it becomes an index, a
// count, a size or a float, so no conversion can overflow.

static bool json_is(JsonNode *n, JsonTag tag)
{
    // A NULL node gives false, so the result of a json_find_member() that found nothing can be
    // passed straight in. The number and string readers below inherit this and treat a missing
    // member like one of the wrong type.
    return n && n->tag == tag;
}

// The string still belongs to the JSON tree, which is freed when gltf_json_parse returns. Whoever
// keeps a name must copy it, as gltf_name does.
static const char *json_str(JsonNode *n)
{
    return json_is(n, JSON_STRING) ? n->string_ : NULL;
}

// A whole number in [0, limit).
static bool json_index(JsonNode *n, size_t limit, unsigned int *out)
{
    // On failure *out is left as it was, so a caller must either preset it or not look at it.
    if (!json_is(n, JSON_NUMBER))
        return false;
    double v = n->number_;
    // The comparisons are written negated so that a NaN, for which every comparison is false, is
    // refused. With a limit of 3, the value 2 passes while 3, -1 and 1.5 fail. The INT_MAX bound
    // applies whatever the limit is, since callers store the result in an int whose negative
    // values mean "none".
    if (!(v >= 0.0) || !(v < (double)limit) || v != floor(v) || v > (double)INT_MAX)
        return false;
    *out = (unsigned int)v;
    return true;
}

// A whole number in [0, max]; max at most 2^53.
static bool json_size(JsonNode *n, size_t max, size_t *out)
{
    if (!json_is(n, JSON_NUMBER))
        return false;
    // Unlike json_index, the bound itself is allowed here. It has to stay at or below 2^53 because
    // beyond that (double)max could round up and let a larger number through.
    double v = n->number_;
    if (!(v >= 0.0) || !(v <= (double)max) || v != floor(v))
        return false;
    *out = (size_t)v;
    return true;
}

// Any number a float can hold.
static bool json_float(JsonNode *n, float *out)
{
    // The negated test also catches NaN and infinity, and a double beyond FLT_MAX is refused
    // before the cast, where the conversion would be undefined.
    if (!json_is(n, JSON_NUMBER) || !(fabs(n->number_) <= (double)FLT_MAX))
        return false;
    *out = (float)n->number_;
    return true;
}

// Fill up to max floats from an array of numbers; false (the components
// before it written) at the first element that is not one.
static bool json_floats(JsonNode *arr, float *out, int max)
{
    // An array shorter than max still succeeds and leaves the remaining entries alone, so the
    // caller's defaults show through: [0.5, 0.5, 0.5] read over { 1, 1, 1, 1 } keeps an alpha of
    // 1. Elements after max are not looked at.
    int i = 0;
    for (JsonNode *el = json_first_child(arr); el && i < max; el = el->next, i++)
        if (!json_float(el, &out[i]))
            return false;
    return true;
}

// The largest byte count the reader accepts for anything: a JSON double
// holds every whole number up to 2^53 exactly.
#define GLTF_SIZE_MAX ((size_t)1 << 53)

// -- [SECTION] JSON reader: nodes, scenes, buffers, views, accessors -------------

ssize_t base64_decode(void *dst, size_t size, const char *src, size_t srclen)
{
    // base64_decoded_length() sees just the text's length, not its padding, so the real result can
    // be shorter than the room asked for. Callers must therefore use the returned count. A
    // destination that is too small is reported as -1, so callers handle it together with a failed
    // decode.
    if (size < base64_decoded_length(srclen))
        return -1;
    return base64_decode_using_maps(&base64_maps_rfc4648, (char *)dst, size, src, srclen);
}

// Give an element a name of its kind and position when the file has none.
static char *gltf_name(const char *name, const char *kind, size_t idx)
{
    // The result belongs to the caller and is released with free(). Without a name in the file,
    // kind "node" and index 3 give "node3". NULL means there was no memory.
    if (name)
        return strdup(name);

    char *gen = NULL;
    cres_int res = mem_asprintf(&gen, "%s%zu", kind, idx);
    if (cerr_failed(res.err))
        return NULL;
    // Names are released with free(), like the strdup() copies.
    char *ret = strdup(gen);
    mem_free(gen);
    return ret;
}

// Fills one node from its JSON object, starting from glTF's defaults and overwriting what the file
// gives. A malformed mesh, skin or child list is dropped and not treated as an error of the whole
// file. The parent is not known yet; gltf_nodes_check writes it once the whole tree has been
// checked.
static void gltf_node_read(struct gltf_node *node, JsonNode *jn, size_t nr_nodes)
{
    node->mesh   = -1;
    node->skin   = -1;
    node->parent = -1;
    // No rotation and a scale of 1 are what an absent member means. A scale left at 0 would
    // collapse the node's mesh to a point.
    quat_identity(node->rotation);
    node->scale[0] = node->scale[1] = node->scale[2] = 1.0f;

    JsonNode *jmesh = json_find_member(jn, "mesh");
    JsonNode *jskin = json_find_member(jn, "skin");
    JsonNode *jchildren = json_find_member(jn, "children");
    unsigned int v;

    // Meshes and skins are read after the nodes, so their counts are unknown here and INT_MAX
    // serves as the limit. The real bound is applied at lookup, by gltf_mesh and by darray_get()
    // on the skins.
    if (json_index(jmesh, INT_MAX, &v))
        node->mesh = (int)v;
    if (json_index(jskin, INT_MAX, &v))
        node->skin = (int)v;

    JsonNode *jrot = json_find_member(jn, "rotation");
    if (json_is(jrot, JSON_ARRAY)) {
        // The rotation is read into a temporary so that an array that fails halfway does not leave
        // a mix of old and new components in the node.
        quat q = { 0, 0, 0, 1 };
        if (json_floats(jrot, q, 4))
            memcpy(node->rotation, q, sizeof(q));
        else
            check_failed(-1);
    }
    JsonNode *jtrans = json_find_member(jn, "translation");
    if (json_is(jtrans, JSON_ARRAY) && !json_floats(jtrans, node->translation, 3))
        check_failed(-1);
    JsonNode *jscale = json_find_member(jn, "scale");
    if (json_is(jscale, JSON_ARRAY) && !json_floats(jscale, node->scale, 3))
        check_failed(-1);
    // Column-major, as glTF writes it and as mat4x4 holds it.
    JsonNode *jmatrix = json_find_member(jn, "matrix");
    if (json_is(jmatrix, JSON_ARRAY)) {
        float m[16];
        // The length is tested as well because json_floats accepts a short array, which would
        // leave part of m uninitialised. Once has_matrix is set, gltf_node_local ignores
        // translation, rotation and scale.
        if (json_arraysz(jmatrix) == 16 && json_floats(jmatrix, m, 16)) {
            memcpy(node->matrix, m, sizeof(m));
            node->has_matrix = true;
        } else {
            log_warn("node %u: \"matrix\" is not 16 numbers\n", node->id);
        }
    }

    if (!json_is(jchildren, JSON_ARRAY))
        return;

    int n = json_arraysz(jchildren);
    if (n <= 0)
        return;
    int *children = (int *)mem_alloc(sizeof(int), .nr = (size_t)n);
    if (!children) {
        check_failed(0);
        return;
    }
    // nr_nodes is the length of the file's whole node array, so a child may name a node that has
    // not been read yet. One bad entry discards the entire list.
    int i = 0;
    for (JsonNode *el = json_first_child(jchildren); el; el = el->next, i++) {
        if (!json_index(el, nr_nodes, &v)) {
            log_warn("node %u: child %d is not a node index\n", node->id, i);
            mem_free(children);
            return;
        }
        children[i] = (int)v;
    }
    // The list is attached only after every index has passed. gltf_nodes_check and
    // gltf_scene_mesh_nodes use the children as array indices without testing them again.
    node->children    = children;
    node->nr_children = (unsigned int)n;
}

// The nodes must form a forest: every node the child of at most one parent
// and never its own ancestor. A node tree that does not is refused; joints
// and the pose walk rely on it.
static bool gltf_nodes_check(struct gltf_data *gd)
{
    // Works in two passes over a scratch parent array: the first records who claims each child and
    // refuses a second claim, the second looks for cycles. The nodes' own parent fields are
    // written only when both succeed.
    size_t nr = darray_count(gd->nodes);
    if (!nr)
        return true;

    int *parent = (int *)mem_alloc(sizeof(int), .nr = nr);
    if (!parent) {
        check_failed(0);
        return false;
    }
    for (size_t i = 0; i < nr; i++)
        parent[i] = -1;

    bool ok = true;
    for (size_t i = 0; i < nr && ok; i++) {
        struct gltf_node *node = &gd->nodes.elems[i];
        for (unsigned int c = 0; c < node->nr_children; c++) {
            int child = node->children[c];
            // This also refuses a node that lists the same child twice, since the first listing
            // has already filled the slot.
            if (parent[child] >= 0) {
                log_warn("node %d has more than one parent\n", child);
                ok = false;
                break;
            }
            parent[child] = (int)i;
        }
    }

    // With one parent each, a cycle is a walk up that never ends.
    for (size_t i = 0; i < nr && ok; i++) {
        // A walk up through nr distinct nodes has at most nr - 1 steps, so passing nr proves a
        // loop. With two nodes that are each other's parent, nr is 2 and the third step trips the
        // test.
        size_t steps = 0;
        for (int p = parent[i]; p >= 0; p = parent[p])
            if (++steps > nr) {
                log_warn("node %zu is its own ancestor\n", i);
                ok = false;
                break;
            }
    }

    // gltf_node_world follows these links up until it meets -1, with no loop guard of its own, so
    // they must not be stored for a tree that failed.
    if (ok)
        for (size_t i = 0; i < nr; i++)
            gd->nodes.elems[i].parent = parent[i];
    mem_free(parent);
    return ok;
}

static void gltf_load_nodes(struct gltf_data *gd, JsonNode *nodes)
{
    // The count is taken before the loop because gltf_node_read checks children against all nodes
    // of the file, not against those added so far.
    size_t nr = (size_t)json_arraysz(nodes);
    size_t id = 0;

    for (JsonNode *jn = json_first_child(nodes); jn; jn = jn->next, id++) {
        struct gltf_node *node = darray_add(gd->nodes);
        if (!node) {
            check_failed(0);
            return;
        }
        // The id equals the node's position in gd->nodes. gltf_scene_mesh_nodes and
        // gltf_instantiate_one hand the id out as an index, so the two must stay the same.
        node->id   = (unsigned int)id;
        node->name = gltf_name(json_str(json_find_member(jn, "name")), "node", id);
        gltf_node_read(node, jn, nr);
    }
}

// Derives two things from the scenes: scene_nodes, the roots that gltf_scene_mesh_nodes walks, and
// root_node, from which gltf_root_mesh picks a mesh. The nodes must be loaded first, since their
// count bounds the indices and their names are consulted.
static void gltf_load_scenes(struct gltf_data *gd, JsonNode *scenes, JsonNode *scene_idx)
{
    // The default scene's node list: "scene" when it names a scene, else the
    // first scene.
    unsigned int def = 0, pos = 0;
    // An index past the end counts as no choice: "scene": 2 in a file with two scenes selects
    // scene 0.
    if (!json_index(scene_idx, (size_t)json_arraysz(scenes), &def))
        def = 0;

    for (JsonNode *scene = json_first_child(scenes); scene; scene = scene->next, pos++) {
        JsonNode *jnodes = json_find_member(scene, "nodes");
        if (!json_is(jnodes, JSON_ARRAY))
            continue;

        // The test of pos against def sits in the loop condition, so for any scene but the default
        // one the body does not run at all.
        for (JsonNode *el = json_first_child(jnodes); el && pos == def; el = el->next) {
            unsigned int n;
            // Indices that name no node are skipped here, because gltf_scene_mesh_nodes uses the
            // stored ones on gd->nodes without a check.
            if (!json_index(el, darray_count(gd->nodes), &n))
                continue;
            int *slot = darray_add(gd->scene_nodes);
            if (!slot) {
                check_failed(0);
                break;
            }
            *slot = (int)n;
        }

        for (JsonNode *el = json_first_child(jnodes); el; el = el->next) {
            unsigned int n;
            if (!json_index(el, darray_count(gd->nodes), &n))
                continue;
            const char *name = gd->nodes.elems[n].name;
            // Nodes with exactly these two names are passed over, case included, and the first
            // other node of the list is taken.
            if (name && (!strcmp(name, "Light") || !strcmp(name, "Camera")))
                continue;
            // This loop runs for each scene that has a node list, so a node found in a later scene
            // replaces one from an earlier scene. If none is found, root_node keeps the -1 set by
            // gltf_json_parse.
            gd->root_node = (int)n;
            log_debug("root node: '%s'\n", name);
            break;
        }
    }
}

// Add a buffer slot; a NULL block is a buffer without data.
static bool gltf_buffer_add(struct gltf_data *gd, void *block, size_t size)
{
    // The two arrays run in parallel and are indexed by the file's buffer number. A buffer that
    // cannot be used must still get a slot, or the buffer views would refer to the wrong data from
    // there on.
    void **buf = darray_add(gd->buffers);
    size_t *sz = darray_add(gd->bufsz);
    if (!buf || !sz) {
        check_failed(0);
        // The block is handed over by the call itself, so it is released here on failure and the
        // caller must not free it in either case.
        mem_free(block);
        return false;
    }
    *buf = block;
    *sz  = block ? size : 0;
    return true;
}

// Returns a pointer to the base64 text just past the prefix, inside the same string, or NULL when
// the URI is not one of the accepted kinds. The match is exact, including case.
static const char *gltf_data_uri(const char *uri)
{
    static const char *const prefixes[] = {
        "data:application/octet-stream;base64,",
        "data:application/gltf-buffer;base64,",
    };
    for (const char *prefix : prefixes)
        if (!strncmp(uri, prefix, strlen(prefix)))
            return uri + strlen(prefix);
    return NULL;
}

// Every buffer of the file ends up with one slot, filled from base64 text, from the GLB's BIN
// chunk, or empty when its data is missing or bad. An empty slot makes the views on it invalid
// later, whereas a reference to an external file or a lack of slots fails the whole document.
static cerr gltf_load_buffers(struct gltf_data *gd, JsonNode *buffers)
{
    size_t idx = 0;
    // Set once a buffer has claimed the BIN chunk, even if the claim then fails for its length, so
    // a later buffer without a URI gets no data.
    bool bin_used = false;

    for (JsonNode *jb = json_first_child(buffers); jb; jb = jb->next, idx++) {
        size_t length;
        // The JSON node is kept beside the string because uri can be cleared below. A buffer that
        // did have a URI, though an unusable one, must not be mistaken for the one that owns the
        // BIN chunk.
        JsonNode *juri = json_find_member(jb, "uri");
        const char *uri = json_str(juri);

        if (uri && !strncmp(uri, "data:", 5) && !gltf_data_uri(uri)) {
            log_warn("buffer %zu: data URI of another kind than octet-stream\n", idx);
            uri = NULL;
        } else if (uri && !gltf_data_uri(uri)) {
            // A model is one file: nothing it names is ever opened.
            log_warn("buffer %zu: external file '%s' is not loaded\n", idx, uri);
            return cerr_error_reason(CERR_NOT_SUPPORTED, "buffer %zu refers to an external file",
                                     idx);
        }

        // A missing, malformed or zero length yields an empty slot, which keeps the numbering of
        // the buffers that follow.
        if (!json_size(json_find_member(jb, "byteLength"), GLTF_SIZE_MAX, &length) || !length) {
            if (!gltf_buffer_add(gd, NULL, 0))
                return cerr_error(CERR_NOMEM);
            continue;
        }

        if (uri) {
            const char *text = gltf_data_uri(uri);
            size_t textlen = strlen(text);
            // The block is sized by the text, never by a length the file
            // claims; the text must then hold at least byteLength bytes.
            size_t room = base64_decoded_length(textlen);
            // Base64 carries three bytes in four characters, so 8 characters hold 6 bytes at most
            // and a byteLength of 7 is refused before anything is allocated.
            if (room < length) {
                log_err("error decoding base64 buffer %zu\n", idx);
                if (!gltf_buffer_add(gd, NULL, 0))
                    return cerr_error(CERR_NOMEM);
                continue;
            }
            void *block = mem_alloc(room, .fatal_fail = 1);
            ssize_t n = base64_decode(block, room, text, textlen);
            // The text may decode to less than the room because of its padding. A result shorter
            // than byteLength is treated like a failed decode, since bufsz would otherwise promise
            // bytes that were not written.
            if (n < 0 || (size_t)n < length) {
                log_err("error decoding base64 buffer %zu\n", idx);
                mem_free(block);
                block = NULL;
            }
            if (!gltf_buffer_add(gd, block, length))
                return cerr_error(CERR_NOMEM);
            continue;
        }

        // The one buffer without a URI is the GLB's BIN chunk.
        void *block = NULL;
        if (!juri && gd->bin && !bin_used) {
            // The chunk may be longer than byteLength, because GLB pads chunks to four bytes; only
            // a buffer longer than the chunk is refused. The bytes are duplicated since gd->bin
            // points into the asset, which does not outlive the parse.
            bin_used = true;
            if (length > gd->bin_len)
                log_warn("buffer %zu: byteLength %zu exceeds the BIN chunk's %zu bytes\n", idx,
                         length, gd->bin_len);
            else if (!(block = memdup(gd->bin, length)))
                check_failed(0);
        }
        // The block is still NULL if the chunk was missing, already taken or too short, and the
        // slot then records a size of 0.
        if (!gltf_buffer_add(gd, block, length))
            return cerr_error(CERR_NOMEM);
    }
    return cerr_ok();
}

// Does [offset, offset + length) lie inside size bytes?
static bool range_inside(size_t offset, size_t length, size_t size)
{
    // The subtraction comes after the first test, so it cannot go below zero, and no sum is formed
    // that could wrap. For 16 bytes, offset 8 with length 8 fits, while offset 12 with length 8
    // fails because only 4 bytes remain.
    return offset <= size && length <= size - offset;
}

// Turns the JSON views into records that gltf_bufview_bytes can use without further range checks.
// The buffers must be loaded first, as a view is measured against the size of its buffer's actual
// data.
static void gltf_load_bufviews(struct gltf_data *gd, JsonNode *views)
{
    for (JsonNode *jv = json_first_child(views); jv; jv = jv->next) {
        // The record is added before anything is checked, so that accessors can refer to views by
        // the file's numbering. A view that fails below keeps its place and does not get its valid
        // flag set.
        struct gltf_bufview *bv = darray_add(gd->bufviews);
        if (!bv) {
            check_failed(0);
            return;
        }

        unsigned int buffer;
        size_t offset = 0, length, stride = 0;
        JsonNode *joffset = json_find_member(jv, "byteOffset");
        JsonNode *jstride = json_find_member(jv, "byteStride");

        // The offset and the stride are optional, but one that is present and malformed rejects
        // the view instead of falling back to the default. A stride must be a multiple of 4 from 4
        // to 252, as glTF demands: 12 passes, while 0 and 10 do not.
        if (!json_index(json_find_member(jv, "buffer"), darray_count(gd->buffers), &buffer) ||
            !json_size(json_find_member(jv, "byteLength"), GLTF_SIZE_MAX, &length) ||
            (joffset && !json_size(joffset, GLTF_SIZE_MAX, &offset)) ||
            (jstride && (!json_size(jstride, 252, &stride) || stride < 4 || stride % 4)))
            continue;

        bv->buffer = buffer;
        bv->offset = offset;
        bv->length = length;
        // A stride of 0 records that the file gave none. The elements are then packed, and
        // gltf_accessor_stride puts the element size in its place.
        bv->stride = (unsigned int)stride;
        bv->valid  = gd->buffers.elems[buffer] &&
                     range_inside(offset, length, gd->bufsz.elems[buffer]);
    }
}

// Gives the bytes of one component and 0 for an unknown code. That 0 would be a divisor in
// gltf_accessor_element, which is why gltf_load_accessors tests the type with gltf_comptype_known
// before it marks an accessor valid.
size_t gltf_type_size(unsigned int comptype)
{
    switch (comptype) {
    case 5120: case 5121:           return 1;
    case 5122: case 5123:           return 2;
    case 5124: case 5125: case 5126: return 4;
    case 5127:                      return 2;
    case 5128:                      return 3;
    case 5129:                      return 4;
    case 5130:                      return 8;
    default:                        return 0;
    }
}

// The component types glTF 2.0 defines; the others of the size table are
// refused by the reader.
static bool gltf_comptype_known(unsigned int comptype)
{
    switch (comptype) {
    case GLTF_BYTE: case GLTF_UBYTE: case GLTF_SHORT: case GLTF_USHORT:
    case GLTF_UINT: case GLTF_FLOAT:
        return true;
    default:
        return false;
    }
}

static data_type gltf_accessor_type(const char *name)
{
    // The names are compared without regard to case, so "vec3" is taken as well. A missing or
    // unknown name gives DT_NONE, on which the accessor is rejected.
    static const struct { const char *name; data_type type; } types[] = {
        { "SCALAR", DT_FLOAT }, { "VEC2", DT_VEC2 }, { "VEC3", DT_VEC3 }, { "VEC4", DT_VEC4 },
        { "MAT2", DT_MAT2 }, { "MAT3", DT_MAT3 }, { "MAT4", DT_MAT4 },
    };
    if (!name)
        return DT_NONE;
    for (const auto &t : types)
        if (!strcasecmp(name, t.name))
            return t.type;
    return DT_NONE;
}

static size_t gltf_element_size(const struct gltf_accessor *acc)
{
    // Size of one packed element: a VEC3 of floats takes 3 x 4 = 12 bytes.
    return data_comp_count(acc->type) * gltf_type_size(acc->comptype);
}

// Checks each accessor against its view once, at load, so the readers further down can walk the
// data without testing each element. Views must be loaded first. A rejected accessor stays in the
// array without its valid flag, which gltf_accessor then reports as NULL.
static void gltf_load_accessors(struct gltf_data *gd, JsonNode *accessors)
{
    size_t idx = 0;
    for (JsonNode *ja = json_first_child(accessors); ja; ja = ja->next, idx++) {
        struct gltf_accessor *acc = darray_add(gd->accessors);
        if (!acc) {
            check_failed(0);
            return;
        }

        unsigned int bufview, comptype;
        size_t count, offset = 0;
        JsonNode *joffset = json_find_member(ja, "byteOffset");
        data_type type = gltf_accessor_type(json_str(json_find_member(ja, "type")));

        // A count of 0 is refused because the span below is computed from count - 1, which would
        // wrap for an unsigned value.
        if (!json_index(json_find_member(ja, "bufferView"), darray_count(gd->bufviews), &bufview) ||
            !json_size(json_find_member(ja, "count"), UINT_MAX, &count) || !count ||
            !json_index(json_find_member(ja, "componentType"), UINT_MAX, &comptype) ||
            type == DT_NONE || (joffset && !json_size(joffset, GLTF_SIZE_MAX, &offset)))
            continue;

        acc->bufview    = bufview;
        acc->comptype   = comptype;
        acc->count      = (unsigned int)count;
        acc->type       = type;
        acc->offset     = offset;
        // A missing member, or one that is not a JSON boolean, counts as not normalised.
        acc->normalized = json_is(json_find_member(ja, "normalized"), JSON_BOOL) &&
                          json_find_member(ja, "normalized")->bool_;

        // The plain fields are filled in already, but leaving here keeps the accessor from
        // becoming valid. Reading the base data without its sparse replacements would give wrong
        // geometry without any message.
        if (json_find_member(ja, "sparse")) {
            log_warn("accessor %zu: sparse accessors are not supported\n", idx);
            continue;
        }
        if (!gltf_comptype_known(comptype)) {
            log_warn("accessor %zu: unknown component type %u\n", idx, comptype);
            continue;
        }

        struct gltf_bufview *bv = &gd->bufviews.elems[bufview];
        size_t elsz = gltf_element_size(acc);
        size_t stride = bv->stride ? bv->stride : elsz;
        // A stride smaller than the element would make neighbours overlap, so such an accessor
        // stays unusable, as does one on an invalid view.
        if (!bv->valid || stride < elsz)
            continue;

        // The last element ends at offset + (count - 1) x stride + elsz,
        // which must stay inside the view; count < 2^32 and stride <= 252
        // keep the product far from overflow.
        size_t span = (count - 1) * stride + elsz;
        // For three float VEC3 elements with a stride of 16, the span is 2 x 16 + 12 = 44 bytes.
        // The last element needs no padding after it, so a view of 44 bytes from the accessor's
        // offset is enough.
        acc->valid = range_inside(offset, span, bv->length);
    }
}

// -- [SECTION] Skins and animations -----------------------------------------------

static const char *const chan_paths[] = { "translation", "rotation", "scale", "none" };
// The order of both tables is part of the logic. gltf_load_animations casts a position in
// chan_paths to enum chan_path, and gltf_channel_keys compares a position in this table with 0 and
// 2.
static const char *const chan_interps[] = { "STEP", "LINEAR", "CUBICSPLINE", "NONE" };

// Returns the position in the table, or -1 for a name that is not in it. A NULL name stops the
// loop before the first comparison, so a missing member gives -1 as well.
static int name_lookup(const char *name, const char *const *table, int nr)
{
    for (int i = 0; name && i < nr; i++)
        if (!strcmp(name, table[i]))
            return i;
    return -1;
}

// Records channels and samplers as they stand in the file, with little judgement. Whether a
// channel can be played is decided in gltf_channel_keys, when a skeleton is built.
void gltf_load_animations(struct gltf_data *gd, JsonNode *anis)
{
    size_t idx = 0;
    for (JsonNode *ja = json_first_child(anis); ja; ja = ja->next, idx++) {
        struct gltf_animation *an = darray_add(gd->animations);
        if (!an) {
            check_failed(0);
            return;
        }
        an->name = gltf_name(json_str(json_find_member(ja, "name")), "animation", idx);
        // Both arrays are prepared before the first early return, so gltf_free can clear them even
        // for an animation that was read halfway.
        darray_init(an->channels);
        darray_init(an->samplers);

        JsonNode *jchans = json_find_member(ja, "channels");
        JsonNode *jsamps = json_find_member(ja, "samplers");
        unsigned int v;

        for (JsonNode *jc = json_is(jchans, JSON_ARRAY) ? json_first_child(jchans) : NULL; jc;
             jc = jc->next) {
            struct gltf_channel *ch = darray_add(an->channels);
            if (!ch) {
                check_failed(0);
                return;
            }
            // These defaults mark an unusable channel. It stays in the list with whatever parts
            // were valid, and the instantiation skips it.
            ch->sampler = -1;
            ch->node    = -1;
            ch->path    = CHAN_NONE;

            // The samplers of this animation have not been read yet, so the index is only checked
            // to be a whole number. gltf_channel_keys looks it up through darray_get() later.
            if (json_index(json_find_member(jc, "sampler"), INT_MAX, &v))
                ch->sampler = (int)v;
            JsonNode *target = json_find_member(jc, "target");
            if (json_index(json_find_member(target, "node"), INT_MAX, &v))
                ch->node = (int)v;
            // A path outside the table, such as glTF's "weights" for morph targets, leaves the
            // channel at CHAN_NONE.
            int path = name_lookup(json_str(json_find_member(target, "path")), chan_paths, 4);
            if (path >= 0)
                ch->path = (enum chan_path)path;
        }

        for (JsonNode *js = json_is(jsamps, JSON_ARRAY) ? json_first_child(jsamps) : NULL; js;
             js = js->next) {
            struct gltf_sampler *s = darray_add(an->samplers);
            if (!s) {
                check_failed(0);
                return;
            }
            s->input  = -1;
            s->output = -1;
            // An absent or unknown interpolation is stored as -1, which gltf_channel_keys plays as
            // LINEAR, the default glTF sets.
            s->interp = name_lookup(json_str(json_find_member(js, "interpolation")), chan_interps, 4);

            if (json_index(json_find_member(js, "input"), INT_MAX, &v))
                s->input = (int)v;
            if (json_index(json_find_member(js, "output"), INT_MAX, &v))
                s->output = (int)v;
        }
    }
}

// Copy nr elements of a float accessor of comps components into a packed
// array, honouring the view's stride.
static void gltf_accessor_copy_floats(struct gltf_data *gd, int accr, float *dst,
                                      unsigned int nr, unsigned int comps)
{
    // The caller must have checked that the accessor is valid, holds floats and has at least nr
    // elements of comps components; nothing is tested here. memcpy() also copes with data that is
    // not aligned for a float.
    const unsigned char *src = (const unsigned char *)gltf_accessor_buf(gd, accr);
    size_t stride = gltf_accessor_stride(gd, accr);
    for (unsigned int i = 0; i < nr; i++)
        memcpy(dst + (size_t)i * comps, src + i * stride, comps * sizeof(float));
}

// Builds the two-way mapping between a skin's joints and the document's nodes and reads the
// inverse bind matrices. On false the skin stays in the array with whatever was allocated, for
// gltf_free to release, and gltf_mesh_check refuses to build a mesh with it.
static bool gltf_skin_read(struct gltf_data *gd, struct gltf_skin *skin, JsonNode *js, size_t idx)
{
    size_t nr_nodes = darray_count(gd->nodes);
    JsonNode *jjoints = json_find_member(js, "joints");
    int n = json_arraysz(jjoints);

    if (n <= 0) {
        log_warn("skin %zu has no joints\n", idx);
        return false;
    }
    if (n > JOINTS_MAX) {
        log_warn("skin %zu has %d joints, more than %d\n", idx, n, JOINTS_MAX);
        return false;
    }

    // joints and nodes are inverse tables. For "joints": [4, 2], joints[0] is 4 and joints[1] is
    // 2, while nodes[4] is 0, nodes[2] is 1 and the other nodes hold -1.
    skin->joints = (int *)mem_alloc(sizeof(int), .nr = (size_t)n, .fatal_fail = 1);
    skin->nr_joints = (unsigned int)n;
    skin->nr_nodes = (unsigned int)nr_nodes;
    skin->nodes = nr_nodes ? (int *)mem_alloc(sizeof(int), .nr = nr_nodes, .fatal_fail = 1) : NULL;
    for (size_t i = 0; i < nr_nodes; i++)
        skin->nodes[i] = -1;

    int k = 0;
    for (JsonNode *el = json_first_child(jjoints); el; el = el->next, k++) {
        unsigned int node;
        if (!json_index(el, nr_nodes, &node)) {
            log_warn("skin %zu: joint %d is not a node\n", idx, k);
            return false;
        }
        // A node listed twice would need two joint numbers, but nodes[] has room for one, so the
        // two tables could no longer agree.
        if (skin->nodes[node] >= 0) {
            log_warn("skin %zu: node %u is a joint twice\n", idx, node);
            return false;
        }
        skin->joints[k] = (int)node;
        skin->nodes[node] = k;
    }

    // Sized by the number of joints and not by the accessor's count, because exactly n matrices
    // are copied below.
    skin->invmxs = (mat4x4 *)mem_alloc(sizeof(mat4x4), .nr = (size_t)n, .fatal_fail = 1);
    JsonNode *jibm = json_find_member(js, "inverseBindMatrices");
    if (!jibm) {
        // glTF's default: every joint's bind pose is the model's origin.
        for (int j = 0; j < n; j++)
            mat4x4_identity(skin->invmxs[j]);
        return true;
    }

    unsigned int accr;
    struct gltf_accessor *acc = json_index(jibm, darray_count(gd->accessors), &accr)
                                ? gltf_accessor(gd, (int)accr) : NULL;
    // gltf_accessor_copy_floats copies raw bytes, so the type has to be exactly a float MAT4
    // before it is called.
    if (!acc || acc->type != DT_MAT4 || acc->comptype != GLTF_FLOAT) {
        log_warn("skin %zu: inverse bind matrices are not a float MAT4 accessor\n", idx);
        return false;
    }
    skin->nr_invmxs = acc->count;
    // More matrices than joints are accepted and the surplus is ignored. Fewer would leave some
    // joints without a bind pose.
    if (acc->count < (unsigned int)n) {
        log_warn("skin %zu: %u inverse bind matrices for %d joints\n", idx, acc->count, n);
        return false;
    }
    // A matrix is copied as 16 consecutive floats; glTF and mat4x4 both store them column by
    // column, so nothing is transposed.
    gltf_accessor_copy_floats(gd, (int)accr, &skin->invmxs[0][0][0], (unsigned int)n, 16);
    return true;
}

// Needs the nodes and the accessors in place, since joints are checked against the one and bind
// matrices are read through the other. The member is optional, and anything but an array is passed
// over.
void gltf_load_skins(struct gltf_data *gd, JsonNode *skins)
{
    if (!json_is(skins, JSON_ARRAY))
        return;

    size_t idx = 0;
    for (JsonNode *js = json_first_child(skins); js; js = js->next, idx++) {
        struct gltf_skin *skin = darray_add(gd->skins);
        if (!skin) {
            check_failed(0);
            return;
        }
        const char *name = json_str(json_find_member(js, "name"));
        if (name)
            skin->name = strdup(name);
        // The skin keeps its slot even when reading it fails, so that the skin indices held by
        // nodes still match the file.
        skin->valid = gltf_skin_read(gd, skin, js, idx);
        log_debug("skin '%s' nr_joints: %d\n", skin->name ? skin->name : "<unnamed>",
                  skin->nr_joints);
    }
}

// -- [SECTION] Images and textures ---------------------------------------------

cerr gltf_load_images(struct gltf_data *gd, JsonNode *images)
{
    // Fills gd->images with one entry per image: the number of the buffer view with its PNG data,
    // or -1 if it cannot be used. Keeping the unusable ones preserves the numbering that textures
    // refer to.
    size_t idx = 0;
    for (JsonNode *ji = json_first_child(images); ji; ji = ji->next, idx++) {
        int *img = darray_add(gd->images);
        if (!img) {
            check_failed(0);
            return cerr_error(CERR_NOMEM);
        }
        *img = -1;

        const char *uri = json_str(json_find_member(ji, "uri"));
        const char *name = json_str(json_find_member(ji, "name"));
        const char *mime = json_str(json_find_member(ji, "mimeType"));
        unsigned int view;

        // An external file fails the whole document. An image given as a data URI passes this
        // test, but without a buffer view it ends as -1 just below.
        if (uri && strncmp(uri, "data:", 5)) {
            log_warn("image %zu: external file '%s' is not loaded\n", idx, uri);
            return cerr_error_reason(CERR_NOT_SUPPORTED, "image %zu refers to an external file",
                                     idx);
        }
        if (!json_index(json_find_member(ji, "bufferView"), darray_count(gd->bufviews), &view)) {
            log_warn("image %zu '%s' is not in a buffer view\n", idx, name ? name : "");
            continue;
        }
        // gltf_txmodel passes these bytes on marked as PNG, so any other type has to stop here.
        if (!mime || strcmp(mime, "image/png")) {
            log_warn("image '%s' as it's '%s' and not image/png\n", name ? name : "",
                     mime ? mime : "");
            continue;
        }
        *img = (int)view;
        log_debug("image %zu: bufferView: %d\n", darray_count(gd->images), *img);
    }
    return cerr_ok();
}

void gltf_load_textures(struct gltf_data *gd, JsonNode *textures)
{
    // Counted first so the table can be allocated in one piece. Without textures gd->texs is not
    // allocated and nr_texs does not grow, so no index passes the bound in gltf_texture_ref.
    size_t nr = 0;
    for (JsonNode *jt = json_first_child(textures); jt; jt = jt->next)
        nr++;
    if (!nr || nr > INT_MAX)
        return;

    gd->texs = (unsigned int *)mem_alloc(sizeof(unsigned int), .nr = nr, .fatal_fail = 1);
    for (JsonNode *jt = json_first_child(textures); jt; jt = jt->next) {
        unsigned int src;
        // The images must be loaded before this. A texture with a missing or bad source gets
        // UINT_MAX, which gltf_bufview_tex then rejects as lying beyond the images.
        if (!json_index(json_find_member(jt, "source"), darray_count(gd->images), &src))
            src = UINT_MAX;
        gd->texs[gd->nr_texs++] = src;
    }
}

// -- [SECTION] Materials and meshes ----------------------------------------------

// A 1x1 RGBA8 canvas of a colour; NULL when it cannot be made.
static struct canvas *color_canvas(const float color[4])
{
    cres(canvas *) res = canvas_new(TEX_FMT_RGBA8, 1, 1);
    if (cerr_failed(res.err))
        return NULL;
    canvas_write(res.val, 0, 0, color);
    return res.val;
}

// A texture reference's "index", when it names a texture of the document.
static bool gltf_texture_ref(struct gltf_data *gd, JsonNode *ref, int *tex)
{
    // *tex is written only on success, so the caller's earlier value, such as the -1 for no map,
    // survives a bad reference.
    unsigned int v;
    if (!json_is(ref, JSON_OBJECT) || !json_index(json_find_member(ref, "index"), gd->nr_texs, &v))
        return false;
    *tex = (int)v;
    return true;
}

// Decides for each material whether base colour and emission come from a texture or from a
// one-pixel canvas. The textures must be loaded first, because gltf_texture_ref checks against
// nr_texs.
static void gltf_load_materials(struct gltf_data *gd, JsonNode *materials)
{
    size_t idx = 0;
    for (JsonNode *jm = json_first_child(materials); jm; jm = jm->next, idx++) {
        struct gltf_material *mat = darray_add(gd->materials);
        if (!mat) {
            check_failed(0);
            return;
        }
        // glTF's defaults: white, fully metallic and rough, no maps.
        mat->nmap      = -1;
        mat->em        = -1;
        mat->metallic  = 1.0;
        mat->roughness = 1.0;

        JsonNode *pbr = json_find_member(jm, "pbrMetallicRoughness");
        JsonNode *jbase = json_find_member(pbr, "baseColorTexture");
        if (jbase)
            gd->png_textures = true;
        // A texture reference that names no texture of the document falls back to the colour
        // factor, and without a factor to white.
        if (!gltf_texture_ref(gd, jbase, &mat->tex)) {
            float base[4] = { 1, 1, 1, 1 };
            JsonNode *factor = json_find_member(pbr, "baseColorFactor");
            if (json_is(factor, JSON_ARRAY) && !json_floats(factor, base, 4))
                log_warn("material %zu: baseColorFactor holds a non-number\n", idx);
            // The 0 does not select texture 0 here: gltf_txmodel looks at base_canvas first and
            // uses the texture only when there is no canvas.
            mat->tex = 0;
            mat->base_canvas = color_canvas(base);
            if (!mat->base_canvas)
                check_failed(0);
        }

        JsonNode *jem = json_find_member(jm, "emissiveTexture");
        JsonNode *jemf = json_find_member(jm, "emissiveFactor");
        // An emissiveTexture member takes precedence over the factor even when its index is bad.
        // The material then has neither a texture nor a canvas for emission.
        if (jem) {
            gltf_texture_ref(gd, jem, &mat->em);
        } else if (json_is(jemf, JSON_ARRAY)) {
            float em[4] = { 0, 0, 0, 0 };
            json_floats(jemf, em, 3);
            mat->em_canvas = color_canvas(em);
        }

        // The factors are kept as the file's raw doubles; gltf_txmodel clamps them to the range 0
        // to 1.
        double *factors[] = { &mat->metallic, &mat->roughness };
        const char *keys[] = { "metallicFactor", "roughnessFactor" };
        for (int i = 0; i < 2; i++) {
            JsonNode *f = json_find_member(pbr, keys[i]);
            if (json_is(f, JSON_NUMBER))
                *factors[i] = f->number_;
        }

        gltf_texture_ref(gd, json_find_member(jm, "normalTexture"), &mat->nmap);

        log_debug("material %zu: tex: %d nmap: %d emission: %d met: %f rough: %f\n", idx,
                  mat->tex, mat->nmap, mat->em, mat->metallic, mat->roughness);
    }
}

// Reads a mesh's first primitive and notes what else the mesh has for gltf_log_ignored. The
// accessor and material numbers are stored without a bound check, because gltf_accessor and
// gltf_material apply one at each lookup.
static void gltf_load_meshes(struct gltf_data *gd, JsonNode *meshes)
{
    // Maps an attribute's JSON key to the int field of gltf_mesh that receives its accessor
    // number. The write further down goes through the offset as an int, so each field named here
    // must be an int. Keys that are not listed, such as TEXCOORD_1, are ignored.
    static const struct { const char *key; size_t off; } attrs[] = {
        { "POSITION",   offsetof(struct gltf_mesh, vx) },
        { "NORMAL",     offsetof(struct gltf_mesh, norm) },
        { "TANGENT",    offsetof(struct gltf_mesh, tangent) },
        { "TEXCOORD_0", offsetof(struct gltf_mesh, tx) },
        { "COLOR_0",    offsetof(struct gltf_mesh, color) },
        { "JOINTS_0",   offsetof(struct gltf_mesh, joints) },
        { "WEIGHTS_0",  offsetof(struct gltf_mesh, weights) },
    };

    size_t idx = 0;
    for (JsonNode *jm = json_first_child(meshes); jm; jm = jm->next, idx++) {
        struct gltf_mesh *mesh = darray_add(gd->meshes);
        if (!mesh) {
            check_failed(0);
            return;
        }

        JsonNode *prims = json_find_member(jm, "primitives");
        JsonNode *prim = json_is(prims, JSON_ARRAY) ? json_first_child(prims) : NULL;
        unsigned int indices, material, mode = 4;

        // Without an index list the value is -1, and gltf_read_indices then takes the vertices in
        // order.
        int ind = json_index(json_find_member(prim, "indices"), INT_MAX, &indices)
                  ? (int)indices : -1;
        int mat = json_index(json_find_member(prim, "material"), INT_MAX, &material)
                  ? (int)material : -1;

        // gltf_mesh_init copies the name, so the temporary is freed right after the call.
        char *name = gltf_name(json_str(json_find_member(jm, "name")), "mesh", idx);
        gltf_mesh_init(mesh, name, ind, mat);
        free(name);

        mesh->nr_prims = json_is(prims, JSON_ARRAY) ? json_arraysz(prims) : 0;
        mesh->morph = json_first_child(json_find_member(prim, "targets")) != NULL;

        // A missing mode means triangles, the 4 set above. A malformed one becomes -1, so that
        // gltf_mesh_check refuses the mesh instead of drawing it as triangles.
        JsonNode *jmode = json_find_member(prim, "mode");
        if (jmode && !json_index(jmode, INT_MAX, &mode))
            mode = UINT_MAX;
        mesh->mode = mode == UINT_MAX ? -1 : (int)mode;

        JsonNode *jattrs = json_find_member(prim, "attributes");
        for (JsonNode *ja = json_is(jattrs, JSON_OBJECT) ? json_first_child(jattrs) : NULL; ja;
             ja = ja->next) {
            unsigned int accr;
            if (!ja->key || !json_index(ja, INT_MAX, &accr))
                continue;
            for (const auto &a : attrs)
                if (!strcmp(ja->key, a.key))
                    *(int *)((char *)mesh + a.off) = (int)accr;
        }
    }
}

// -- the reader's entry ----------------------------------------------------------

cerr gltf_json_parse(const char *json, struct gltf_data *gd)
{
    // The tree is freed on every return from here on, so nothing stored in gd may point into it.
    CU(cleanup__JsonNodep) JsonNode *root = json_decode(json);
    if (!root)
        return cerr_error_reason(CERR_PARSE_FAILED, "not JSON text");

    gd->root_node = -1;
    // A document is read once; arrays already prepared keep what they hold.
    if (!gd->nodes.base.elsz) {
        darray_init(gd->nodes);
        darray_init(gd->meshes);
        darray_init(gd->bufviews);
        darray_init(gd->materials);
        darray_init(gd->accessors);
        darray_init(gd->buffers);
        darray_init(gd->bufsz);
        darray_init(gd->animations);
        darray_init(gd->skins);
        darray_init(gd->images);
        darray_init(gd->scene_nodes);
    }

    JsonNode *scenes     = json_find_member(root, "scenes");
    JsonNode *scene      = json_find_member(root, "scene");
    JsonNode *nodes      = json_find_member(root, "nodes");
    JsonNode *materials  = json_find_member(root, "materials");
    JsonNode *meshes     = json_find_member(root, "meshes");
    JsonNode *animations = json_find_member(root, "animations");
    JsonNode *textures   = json_find_member(root, "textures");
    JsonNode *images     = json_find_member(root, "images");
    JsonNode *skins      = json_find_member(root, "skins");
    JsonNode *accessors  = json_find_member(root, "accessors");
    JsonNode *bufviews   = json_find_member(root, "bufferViews");
    JsonNode *buffers    = json_find_member(root, "buffers");

    // Entry i here describes entry i of found[] below, so the two lists have to be kept in the
    // same order.
    static const struct { const char *name; JsonTag tag; } required[] = {
        { "scenes", JSON_ARRAY }, { "scene", JSON_NUMBER }, { "nodes", JSON_ARRAY },
        { "materials", JSON_ARRAY }, { "meshes", JSON_ARRAY }, { "accessors", JSON_ARRAY },
        { "bufferViews", JSON_ARRAY }, { "buffers", JSON_ARRAY },
    };
    JsonNode *found[] = { scenes, scene, nodes, materials, meshes, accessors, bufviews, buffers };
    // Indexed by JsonTag for the warning, so the names must follow the order of that enum.
    static const char *const tag_names[] = {
        "JSON_NULL", "JSON_BOOL", "JSON_STRING", "JSON_NUMBER", "JSON_ARRAY", "JSON_OBJECT",
    };
    for (size_t i = 0; i < sizeof(required) / sizeof(required[0]); i++) {
        if (!found[i]) {
            log_warn("GLTF doesn't have '%s' property\n", required[i].name);
            return cerr_error(CERR_PARSE_FAILED);
        }
        if (found[i]->tag != required[i].tag) {
            log_warn("GLTF has '%s' property that's not %s\n", required[i].name,
                     tag_names[required[i].tag]);
            return cerr_error(CERR_PARSE_FAILED);
        }
    }

    // Animations, textures and images may be absent, but one that is present must be an array.
    // Skins are not tested here, since gltf_load_skins checks for itself.
    if (animations && animations->tag != JSON_ARRAY) {
        log_warn("GLTF has animations node that's not an array\n");
        return cerr_error(CERR_PARSE_FAILED);
    }
    JsonNode *textures_or_images[] = { textures, images };
    for (JsonNode *n : textures_or_images)
        if (n && n->tag != JSON_ARRAY) {
            log_warn("GLTF has '%s' property that's not JSON_ARRAY\n", n->key);
            return cerr_error(CERR_PARSE_FAILED);
        }

    // What a file declares it cannot be read without, we cannot read.
    JsonNode *ext_req = json_find_member(root, "extensionsRequired");
    if (json_first_child(ext_req)) {
        const char *ext = json_str(json_first_child(ext_req));
        log_warn("GLTF requires extension '%s', which is not supported\n", ext ? ext : "?");
        // The tree goes on return: the reason keeps a copy (a long name cut).
        snprintf(gd->required_ext, sizeof(gd->required_ext), "%s", ext ? ext : "?");
        return cerr_error_reason(CERR_NOT_SUPPORTED, "required extension '%s'", gd->required_ext);
    }

    // The order of the loaders matters, because each checks its indices against what is already
    // there: scenes against nodes, views against buffers, accessors against views, skins against
    // nodes and accessors, images against views, textures against images, and materials against
    // textures. Moving one ahead of its source would make its references look out of range.
    gltf_load_nodes(gd, nodes);
    if (!gltf_nodes_check(gd))
        return cerr_error_reason(CERR_PARSE_FAILED, "the nodes do not form trees");
    gltf_load_scenes(gd, scenes, scene);

    cerr err = gltf_load_buffers(gd, buffers);
    if (cerr_failed(err))
        return err;
    gltf_load_bufviews(gd, bufviews);
    gltf_load_accessors(gd, accessors);

    gltf_load_animations(gd, animations);
    gltf_load_skins(gd, skins);
    if (images) {
        err = gltf_load_images(gd, images);
        if (cerr_failed(err))
            return err;
    }
    if (textures)
        gltf_load_textures(gd, textures);

    gltf_load_materials(gd, materials);
    gltf_load_meshes(gd, meshes);
    return cerr_ok();
}

// -- [SECTION] GLB container and loading ------------------------------------------

static uint32_t le32(const unsigned char *p)
{
    // Assembles the value byte by byte, so it depends neither on the machine's byte order nor on
    // alignment. The bytes 02 00 00 00 give 2. Each byte is widened before the shift so that the
    // top one cannot run into a sign bit.
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Expects a 12-byte header, then the JSON chunk and the BIN chunk, each behind 8 bytes of length
// and type. The JSON text thus starts at 20, the BIN chunk's length is at 20 + json_len, its type
// at 24 + json_len and its data at 28 + json_len. The checks run from front to back, so no byte is
// read before the size is known to cover it.
cerr gltf_bin_parse(void *_buf, size_t size, struct gltf_data *gd)
{
    const unsigned char *buf = (const unsigned char *)_buf;

    // Every length is widened to 64 bits before it is added, so no sum of
    // file values can wrap past a check.
    if (size < 12 || memcmp(buf, "glTF", 4))
        return cerr_error_reason(CERR_PARSE_FAILED, "not a GLB container");
    if (le32(buf + 4) < 2)
        return cerr_error_reason(CERR_PARSE_FAILED, "GLB version %u is older than 2",
                                 le32(buf + 4));
    if (le32(buf + 8) != size)
        return cerr_error_reason(CERR_PARSE_FAILED, "GLB length %u but the file has %zu bytes",
                                 le32(buf + 8), size);
    if (size < 20 || memcmp(buf + 16, "JSON", 4))
        return cerr_error_reason(CERR_PARSE_FAILED, "GLB has no JSON chunk first");

    uint64_t json_len = le32(buf + 12);
    // The size test comes first and guards the memcmp() as well as the read of the BIN length
    // below.
    if (28 + json_len > size || memcmp(buf + 24 + json_len, "BIN\0", 4))
        return cerr_error_reason(CERR_PARSE_FAILED, "GLB has no BIN chunk after its JSON chunk");

    uint64_t bin_len = le32(buf + 20 + json_len);
    // The chunks must fill the file exactly. With 100 bytes of JSON and 40 of BIN, the size has to
    // be 28 + 100 + 40 = 168.
    if (28 + json_len + bin_len != size)
        return cerr_error_reason(CERR_PARSE_FAILED,
                                 "GLB chunks do not end where the file ends (%zu bytes)", size);

    const char *text = (const char *)buf + 20;
    // The chunk carries no terminating zero, but json_decode() takes a C string, so the text is
    // copied with one added.
    CU(cleanup__charp) char *json = strndup(text, json_len);
    if (!json)
        return cerr_error(CERR_NOMEM);

    // Borrowed from the asset's bytes for the length of the parse; gltf_load_buffers duplicates
    // what it needs from it.
    gd->bin     = (void *)(buf + 28 + json_len);
    gd->bin_len = bin_len;
    cerr err = gltf_json_parse(json, gd);
    // The chunk goes with the asset's bytes; nothing may look at it later.
    gd->bin     = NULL;
    gd->bin_len = 0;
    return err;
}

// Is a node animated as a joint of some skin?
static bool gltf_node_is_joint(struct gltf_data *gd, int node)
{
    for (size_t s = 0; s < darray_count(gd->skins); s++)
        if (gltf_skin_node_to_joint(gd, (int)s, node) >= 0)
            return true;
    return false;
}

// One part of the line about ignored content: what, why, and the first few
// names of the elements that have it.
struct gltf_ignored {
    // what and why point at string literals, while names is filled in place by gltf_ignored_add.
    // nr counts all the elements reported, including those whose names are left out.
    const char  *what;
    const char  *why;
    char        names[160];
    int         nr;
};

static void gltf_ignored_add(struct gltf_ignored *ig, const char *name)
{
    // The increment happens before the return, so nr goes on counting past the three names that
    // are kept, and gltf_log_ignored can tell how many more there are.
    if (ig->nr++ >= 3)
        return;
    // Appends behind what is there. len is at most 159, so at least one byte remains, and
    // snprintf() cuts a long name and still terminates the text.
    size_t len = strlen(ig->names);
    snprintf(ig->names + len, sizeof(ig->names) - len, "%s'%s'", len ? ", " : "", name);
}

// Say once per file, by name, what of it the engine does not use.
static void gltf_log_ignored(struct gltf_data *gd, const char *file)
{
    // The loops below address these entries by position, 0 to 3.
    struct gltf_ignored ig[] = {
        { "vertex colours (COLOR_0) of mesh", "materials give the colour", "", 0 },
        { "morph targets and their weights of mesh", "meshes are not morphed", "", 0 },
        { "primitives after the first of mesh", "one primitive per mesh is drawn", "", 0 },
        { "animation channels on node", "only joints of a skin are animated", "", 0 },
    };

    darray_for_each(mesh, gd->meshes) {
        if (mesh->color >= 0)
            gltf_ignored_add(&ig[0], mesh->name);
        if (mesh->morph)
            gltf_ignored_add(&ig[1], mesh->name);
        if (mesh->nr_prims > 1)
            gltf_ignored_add(&ig[2], mesh->name);
    }
    // Each node once, however many channels drive it.
    bool *seen = (bool *)mem_alloc(sizeof(bool), .nr = darray_count(gd->nodes) + 1, .zero = 1);
    darray_for_each(an, gd->animations)
        darray_for_each(ch, an->channels) {
            // The channel's node was only checked to be a whole number, so it is looked up here
            // before it is used as an index into seen.
            struct gltf_node *node = ch->node < 0 ? NULL : darray_get(gd->nodes, (size_t)ch->node);
            // If seen could not be allocated, every channel is skipped. The report then lacks its
            // animation part, but loading goes on.
            if (!seen || !node || seen[ch->node] || gltf_node_is_joint(gd, ch->node))
                continue;
            seen[ch->node] = true;
            gltf_ignored_add(&ig[3], node->name);
        }
    mem_free(seen);

    char line[1024] = "";
    size_t len = 0;
    for (auto &i : ig) {
        // snprintf() returns the length the full text would have had, so len can pass the end of
        // line once something is cut. It is compared before each further write because
        // sizeof(line) - len would otherwise wrap to a huge size.
        if (!i.nr || len >= sizeof(line))
            continue;
        len += snprintf(line + len, sizeof(line) - len, "%s%s %s", len ? "; " : "", i.what,
                        i.names);
        // With five elements, three are named and "and 2 more" follows.
        if (len < sizeof(line) && i.nr > 3)
            len += snprintf(line + len, sizeof(line) - len, " and %d more", i.nr - 3);
        if (len < sizeof(line))
            len += snprintf(line + len, sizeof(line) - len, " (%s)", i.why);
    }
    if (len)
        log_warn("'%s': ignored: %s\n", file, line);
}

// Callback of the request made by _gltf_load, with the document as its data. It reports the
// outcome through the handle's state and does not free the document; that is left to _gltf_load.
void gltf_onload(struct lib_handle *h, void *data)
{
    struct gltf_data *gd = (struct gltf_data *)data;

    log_debug("loading '%s'\n", h->name);
    if (h->state == RES_ERROR) {
        log_warn("couldn't load '%s'\n", h->name);
        goto out;
    }

    {
        // A GLB file is read as a container only: its own failure is the
        // one to report. Anything else is offered as JSON text.
        bool glb = h->size >= 4 && !memcmp(h->buf, "glTF", 4);
        cerr err = glb ? gltf_bin_parse(h->buf, h->size, gd)
                       : gltf_json_parse((const char *)h->buf, gd);
        if (cerr_failed(err)) {
            log_cerr(err, "couldn't parse '%s'\n", h->name);
            // _gltf_load reads this state after the request, so a parse failure looks the same to
            // it as a file that could not be loaded.
            h->state = RES_ERROR;
        } else {
            gltf_log_ignored(gd, h->name);
        }
    }

out:
    // Both paths end here, so the callback's reference is dropped whether or not the parse took
    // place.
    ref_put(h);
}

// Loads and parses in one call and returns a document to be released with gltf_free, or NULL. The
// state is examined as soon as lib_request() returns, so the code depends on gltf_onload having
// run by then.
struct gltf_data *_gltf_load(const gltf_load_options *opts)
{
    if (!opts->name || !opts->mq || !opts->pipeline)
        return NULL;

    auto *gd = (struct gltf_data *)mem_alloc(sizeof(struct gltf_data), .fatal_fail = 1, .zero = 1);
    // When no reference can be taken, the field stays NULL from the zeroed allocation and
    // gltf_free has nothing to put.
    if (ref_get(opts->pipeline))
        gd->pipeline = opts->pipeline;
    // No reference is taken on the queue, so it has to outlive any instantiation done with this
    // document.
    gd->mq         = opts->mq;
    gd->fix_origin = opts->fix_origin;

    struct lib_handle *h = lib_request(RES_ASSET, opts->name, gltf_onload, gd);
    if (!h) {
        gltf_free(gd);
        return NULL;
    }

    // The state is copied out before the put, since the handle may not exist after it.
    enum res_state state = h->state;
    ref_put(h);
    if (state == RES_ERROR) {
        gltf_free(gd);
        return NULL;
    }
    return gd;
}

// -- [SECTION] Element access -------------------------------------------------------

int gltf_get_meshes(struct gltf_data *gd)
{
    return (int)darray_count(gd->meshes);
}

struct gltf_mesh *gltf_mesh(struct gltf_data *gd, int mesh)
{
    // The negative test has to come before the cast, which would turn -1 into a huge index. The
    // lookups by mesh number below go through here, so they can be given the -1 that stands for no
    // mesh.
    return mesh < 0 ? NULL : darray_get(gd->meshes, (size_t)mesh);
}

const char *gltf_mesh_name(struct gltf_data *gd, int mesh)
{
    struct gltf_mesh *m = gltf_mesh(gd, mesh);
    return m ? m->name : NULL;
}

int gltf_mesh_by_name(struct gltf_data *gd, const char *name)
{
    // The comparison ignores case, and the first of several meshes with the same name is returned.
    for (int i = 0; i < gltf_get_meshes(gd); i++)
        if (gd->meshes.elems[i].name && !strcasecmp(gd->meshes.elems[i].name, name))
            return i;
    return -1;
}

int gltf_root_mesh(struct gltf_data *gd)
{
    struct gltf_node *node = gd->root_node < 0 ? NULL : darray_get(gd->nodes, (size_t)gd->root_node);
    // Falls back to mesh 0 when there is no root node or it carries no mesh. The 0 is not proof
    // that the document has a mesh.
    return node && node->mesh >= 0 ? node->mesh : 0;
}

// Walks the default scene depth first and collects the nodes that carry a named mesh, leaving out
// those whose mesh is called skip. It returns how many there are, which may be more than max; only
// the first max are written. A caller can thus pass a max of 0 to learn the size it needs.
int gltf_scene_mesh_nodes(struct gltf_data *gd, const char *skip, int *out, int max)
{
    size_t nr_nodes = darray_count(gd->nodes);
    if (!nr_nodes)
        return 0;

    // The nodes form a forest, so a walk with an explicit stack visits each
    // node once and never needs more slots than there are nodes.
    int *stack = (int *)mem_alloc(sizeof(int), .nr = nr_nodes);
    if (!stack) {
        check_failed(0);
        return 0;
    }

    int found = 0;
    darray_for_each(root, gd->scene_nodes) {
        size_t top = 0;
        stack[top++] = *root;
        while (top) {
            struct gltf_node *node = &gd->nodes.elems[stack[--top]];
            // gltf_mesh_name gives NULL both for a node without a mesh and for a mesh number that
            // does not exist, so either kind is left out while its children are still visited.
            const char *name = gltf_mesh_name(gd, node->mesh);
            if (name && (!skip || strcasecmp(name, skip))) {
                if (found < max)
                    out[found] = (int)node->id;
                found++;
            }
            // Children go on in reverse, so they come off in file order.
            for (unsigned int c = node->nr_children; c-- > 0 && top < nr_nodes;)
                stack[top++] = node->children[c];
        }
    }

    mem_free(stack);
    return found;
}

// Computes the node's transform relative to its parent. A matrix from the file is used as it is;
// otherwise the result is translation x rotation x scale.
void gltf_node_local(struct gltf_node *node, mat4x4 m)
{
    if (node->has_matrix) {
        mat4x4_dup(m, node->matrix);
        return;
    }

    // A rotation of length 0 (or not a number) turns nothing.
    quat q;
    // The rotation is normalised because the conversion below expects a unit quaternion; another
    // length would add scaling to the matrix.
    float len = sqrtf(quat_inner_product(node->rotation, node->rotation));
    if (len > 0.0f && std::isfinite(len))
        for (int i = 0; i < 4; i++)
            q[i] = node->rotation[i] / len;
    else
        quat_identity(q);

    mat4x4 rot;
    // The factors are applied from the right, so a point is scaled first, then rotated, then
    // moved. With scale 2 and translation (5, 0, 0), the point x = 1 goes to 2 and then to 7.
    mat4x4_translate(m, node->translation[0], node->translation[1], node->translation[2]);
    mat4x4_from_quat(rot, q);
    mat4x4_mul(m, m, rot);
    mat4x4_scale_aniso(m, m, node->scale[0], node->scale[1], node->scale[2]);
}

void gltf_node_world(struct gltf_data *gd, int node, mat4x4 m)
{
    // A node of -1 skips the loop and leaves the identity, which gltf_skeleton_roots uses for
    // joints without a parent.
    mat4x4_identity(m);
    // The forest check bounds every walk up by the node count.
    for (int n = node; n >= 0 && (size_t)n < darray_count(gd->nodes);
         n = gd->nodes.elems[n].parent) {
        mat4x4 local;
        gltf_node_local(&gd->nodes.elems[n], local);
        // The walk goes upward, so each ancestor is multiplied on the left of what has been
        // gathered so far and acts after it.
        mat4x4_mul(m, local, m);
    }
}

struct gltf_material *gltf_material(struct gltf_data *gd, int mesh)
{
    // NULL stands both for a mesh without a material and for a material number out of range.
    // gltf_txmodel looks at the mesh's own field to tell them apart.
    struct gltf_mesh *m = gltf_mesh(gd, mesh);
    if (!m || m->material < 0)
        return NULL;
    return darray_get(gd->materials, (size_t)m->material);
}

struct gltf_accessor *gltf_accessor(struct gltf_data *gd, int accr)
{
    // The gate to all accessor data: one that failed the reader's checks is reported as missing.
    // What gets through is known to lie inside its view and buffer, which the functions below rely
    // on.
    struct gltf_accessor *acc = accr < 0 ? NULL : darray_get(gd->accessors, (size_t)accr);
    return acc && acc->valid ? acc : NULL;
}

struct gltf_bufview *gltf_bufview_accr(struct gltf_data *gd, int accr)
{
    struct gltf_accessor *acc = gltf_accessor(gd, accr);
    return acc ? darray_get(gd->bufviews, acc->bufview) : NULL;
}

// The bytes of a valid view: inside its buffer by the reader's check.
static unsigned char *gltf_bufview_bytes(struct gltf_data *gd, struct gltf_bufview *bv)
{
    if (!bv || !bv->valid)
        return NULL;
    // The size was checked at load, but the view's length still has to be respected by the caller.
    return (unsigned char *)gd->buffers.elems[bv->buffer] + bv->offset;
}

void *gltf_accessor_buf(struct gltf_data *gd, int accr)
{
    struct gltf_accessor *acc = gltf_accessor(gd, accr);
    unsigned char *view = acc ? gltf_bufview_bytes(gd, gltf_bufview_accr(gd, accr)) : NULL;
    return view ? view + acc->offset : NULL;
}

size_t gltf_accessor_stride(struct gltf_data *gd, int accr)
{
    // Returns the distance between the starts of two elements. The view is not tested for NULL
    // because a valid accessor was checked against an existing view.
    struct gltf_accessor *acc = gltf_accessor(gd, accr);
    if (!acc)
        return 0;
    struct gltf_bufview *bv = gltf_bufview_accr(gd, accr);
    return bv->stride ? bv->stride : gltf_element_size(acc);
}

unsigned int gltf_accessor_nr(struct gltf_data *gd, int accr)
{
    struct gltf_accessor *acc = gltf_accessor(gd, accr);
    return acc ? acc->count : 0;
}

unsigned int gltf_accessor_sz(struct gltf_data *gd, int accr)
{
    // This is the length of the whole view, not of the accessor's own data. For interleaved
    // attributes that share a view, each of them reports the same number.
    struct gltf_bufview *bv = gltf_bufview_accr(gd, accr);
    return bv ? (unsigned int)bv->length : 0;
}

void *gltf_accessor_element(struct gltf_data *gd, int accr, size_t el)
{
    // el counts single components from the accessor's first byte, and the view's stride plays no
    // part. In packed float VEC3 data, el 4 is byte 16, the y of the second element.
    struct gltf_accessor *acc = gltf_accessor(gd, accr);
    unsigned char *buf = (unsigned char *)gltf_accessor_buf(gd, accr);
    if (!buf)
        return NULL;
    size_t compsz = gltf_type_size(acc->comptype);
    struct gltf_bufview *bv = gltf_bufview_accr(gd, accr);
    // A valid accessor's offset lies inside the view, so the subtraction cannot wrap. With 44
    // bytes in the view, an offset of 8 and 4-byte components, el may run from 0 to 8.
    if (el >= (bv->length - acc->offset) / compsz)
        return NULL;
    return buf + el * compsz;
}

// Follows texture to image to buffer view. NULL means that one of the links is missing, including
// the UINT_MAX and -1 markers left by gltf_load_textures and gltf_load_images.
struct gltf_bufview *gltf_bufview_tex(struct gltf_data *gd, int tex)
{
    if (tex < 0 || (unsigned int)tex >= gd->nr_texs)
        return NULL;
    unsigned int img = gd->texs[tex];
    if (img >= darray_count(gd->images))
        return NULL;
    int view = gd->images.elems[img];
    if (view < 0)
        return NULL;
    return darray_get(gd->bufviews, (size_t)view);
}

// Defines five functions for each attribute x named in GLTF_MESH_ACCESSORS: its data, byte size,
// presence, stride and element count. gltf_has_x only says that the mesh names an accessor; the
// accessor may still be invalid, in which case the data is NULL and the count 0.
#define GLTF_ACCESSOR_GETTERS(x)                                            \
    void *gltf_##x(struct gltf_data *gd, int mesh)                          \
    {                                                                       \
        struct gltf_mesh *m = gltf_mesh(gd, mesh);                          \
        return m ? gltf_accessor_buf(gd, m->x) : NULL;                      \
    }                                                                       \
    unsigned int gltf_##x##sz(struct gltf_data *gd, int mesh)               \
    {                                                                       \
        struct gltf_mesh *m = gltf_mesh(gd, mesh);                          \
        return m ? gltf_accessor_sz(gd, m->x) : 0;                          \
    }                                                                       \
    bool gltf_has_##x(struct gltf_data *gd, int mesh)                       \
    {                                                                       \
        struct gltf_mesh *m = gltf_mesh(gd, mesh);                          \
        return m && m->x != -1;                                             \
    }                                                                       \
    size_t gltf_##x##_stride(struct gltf_data *gd, int mesh)                \
    {                                                                       \
        struct gltf_mesh *m = gltf_mesh(gd, mesh);                          \
        return m ? gltf_accessor_stride(gd, m->x) : 0;                      \
    }                                                                       \
    unsigned int gltf_nr_##x(struct gltf_data *gd, int mesh)                \
    {                                                                       \
        struct gltf_mesh *m = gltf_mesh(gd, mesh);                          \
        return m ? gltf_accessor_nr(gd, m->x) : 0;                          \
    }
GLTF_MESH_ACCESSORS(GLTF_ACCESSOR_GETTERS)
#undef GLTF_ACCESSOR_GETTERS

#define GLTF_TEXTURE_GETTERS(x)                                             \
    bool gltf_has_##x(struct gltf_data *gd, int mesh)                       \
    {                                                                       \
        struct gltf_material *mat = gltf_material(gd, mesh);                \
        return mat && mat->x >= 0;                                          \
    }                                                                       \
    void *gltf_##x(struct gltf_data *gd, int mesh)                          \
    {                                                                       \
        struct gltf_material *mat = gltf_material(gd, mesh);                \
        return mat ? gltf_bufview_bytes(gd, gltf_bufview_tex(gd, mat->x)) : NULL; \
    }                                                                       \
    unsigned int gltf_##x##sz(struct gltf_data *gd, int mesh)               \
    {                                                                       \
        struct gltf_material *mat = gltf_material(gd, mesh);                \
        struct gltf_bufview *bv = mat ? gltf_bufview_tex(gd, mat->x) : NULL; \
        return bv && bv->valid ? (unsigned int)bv->length : 0;              \
    }
GLTF_MATERIAL_TEXTURES(GLTF_TEXTURE_GETTERS)
#undef GLTF_TEXTURE_GETTERS

int gltf_mesh_skin(struct gltf_data *gd, int mesh)
{
    // In glTF a skin is attached to a node and not to a mesh, so the nodes are searched for the
    // first that uses this mesh with a skin. Without both joints and weights the vertices cannot
    // follow a skeleton, and the mesh counts as unskinned.
    if (!gltf_has_joints(gd, mesh) || !gltf_has_weights(gd, mesh))
        return -1;
    darray_for_each(node, gd->nodes)
        if (node->mesh == mesh && node->skin >= 0)
            return node->skin;
    return -1;
}

bool gltf_mesh_is_skinned(struct gltf_data *gd, int mesh)
{
    return gltf_mesh_skin(gd, mesh) >= 0;
}

int gltf_skin_node_to_joint(struct gltf_data *gd, int skin, int node)
{
    // -1 is an accepted node, so the parent of a top node can be passed without a test. The check
    // of s->nodes covers a skin that failed before its tables were allocated.
    struct gltf_skin *s = skin < 0 ? NULL : darray_get(gd->skins, (size_t)skin);
    if (!s || !s->nodes || node < 0 || (unsigned int)node >= s->nr_nodes)
        return -1;
    return s->nodes[node];
}

// Copy the bytes from an accessor's first element to the end of its view.
static void *gltf_accessor_dup(struct gltf_data *gd, int accr, size_t *size)
{
    struct gltf_accessor *acc = gltf_accessor(gd, accr);
    void *buf = gltf_accessor_buf(gd, accr);
    // The size is set to 0 together with the NULL, so a caller can rely on it without testing the
    // pointer first.
    if (!buf) {
        *size = 0;
        return NULL;
    }
    *size = gltf_bufview_accr(gd, accr)->length - acc->offset;
    return memdup(buf, *size);
}

// Hands out raw copies that the caller owns. The casts convert nothing: the bytes keep the
// component type and stride of the file, unlike the arrays that gltf_mesh_make builds. An array
// pointer may be NULL to skip that array, but one that is given needs its size pointer too.
void gltf_mesh_data(struct gltf_data *gd, int mesh, float **vx, size_t *vxsz, unsigned short **idx,
                    size_t *idxsz, float **tx, size_t *txsz, float **norm, size_t *normsz)
{
    struct gltf_mesh *m = gltf_mesh(gd, mesh);
    if (!m)
        return;
    if (vx)
        *vx = (float *)gltf_accessor_dup(gd, m->vx, vxsz);
    if (idx)
        *idx = (unsigned short *)gltf_accessor_dup(gd, m->idx, idxsz);
    if (tx)
        *tx = (float *)gltf_accessor_dup(gd, m->tx, txsz);
    if (norm)
        *norm = (float *)gltf_accessor_dup(gd, m->norm, normsz);
}

// -- [SECTION] Instantiation ----------------------------------------------------------
//
// Every attribute, index list and key list is converted into a packed array
// of the engine's own layout before it is handed on: the file's strides,
// component types and normalisation stay here, and so do the checks that
// make the data safe to draw (counts that agree, indices inside the vertex
// array, joint indices inside the skeleton).

// A normalised integer component as a float.
static float gltf_norm_component(const unsigned char *p, unsigned int comptype)
{
    // p can have any alignment inside the buffer, so the wider types are copied out with memcpy()
    // instead of being read through a cast pointer.
    switch (comptype) {
    case GLTF_UBYTE:
        return (float)p[0] / 255.0f;
    case GLTF_BYTE:
        // Signed types have one more negative value than positive ones: -128 / 127 is about
        // -1.008, so the result is held at -1. The short case below does the same for -32768.
        return fmaxf((float)(signed char)p[0] / 127.0f, -1.0f);
    case GLTF_USHORT: {
        uint16_t v;
        memcpy(&v, p, 2);
        return (float)v / 65535.0f;
    }
    case GLTF_SHORT: {
        int16_t v;
        memcpy(&v, p, 2);
        return fmaxf((float)v / 32767.0f, -1.0f);
    }
    // Floats end up here and pass through unchanged. The caller must have ruled out other types,
    // because four bytes are read.
    default: {
        float v;
        memcpy(&v, p, 4);
        return v;
    }
    }
}

// An accessor of comps components per element, of floats or, with
// allow_norm, of normalised integers.
static bool gltf_accessor_is_floats(struct gltf_accessor *acc, unsigned int comps, bool allow_norm)
{
    if (!acc || data_comp_count(acc->type) != comps)
        return false;
    if (acc->comptype == GLTF_FLOAT)
        return true;
    // Plain integers are refused because nothing says how they map to the unit range the engine
    // expects.
    if (!allow_norm || !acc->normalized)
        return false;
    return acc->comptype == GLTF_UBYTE || acc->comptype == GLTF_BYTE ||
           acc->comptype == GLTF_USHORT || acc->comptype == GLTF_SHORT;
}

// Read the first nr elements as packed floats.
static float *gltf_read_floats(struct gltf_data *gd, int accr, unsigned int comps, unsigned int nr)
{
    // The accessor must have passed gltf_accessor_is_floats and hold at least nr elements; it is
    // used here without a test. The result belongs to the caller.
    struct gltf_accessor *acc = gltf_accessor(gd, accr);
    const unsigned char *src = (const unsigned char *)gltf_accessor_buf(gd, accr);
    size_t stride = gltf_accessor_stride(gd, accr);
    size_t compsz = gltf_type_size(acc->comptype);

    float *out = (float *)mem_alloc(sizeof(float), .nr = (size_t)nr * comps);
    if (!out)
        return NULL;
    for (size_t i = 0; i < nr; i++) {
        const unsigned char *el = src + i * stride;
        for (unsigned int c = 0; c < comps; c++)
            out[i * comps + c] = gltf_norm_component(el + c * compsz, acc->comptype);
    }
    return out;
}

// Read an accessor of unsigned integers (byte, short or int) as packed
// 32-bit values, comps per element.
static uint32_t *gltf_read_uints(struct gltf_data *gd, int accr, unsigned int comps, bool allow_int)
{
    struct gltf_accessor *acc = gltf_accessor(gd, accr);
    // Indices and joint numbers are whole numbers, so a normalised accessor makes no sense for
    // them and is refused. allow_int is true for index lists and false for joints, which glTF
    // limits to bytes and shorts.
    if (!acc || data_comp_count(acc->type) != comps || acc->normalized)
        return NULL;
    if (acc->comptype != GLTF_UBYTE && acc->comptype != GLTF_USHORT &&
        !(allow_int && acc->comptype == GLTF_UINT))
        return NULL;

    const unsigned char *src = (const unsigned char *)gltf_accessor_buf(gd, accr);
    size_t stride = gltf_accessor_stride(gd, accr);
    size_t compsz = gltf_type_size(acc->comptype);
    uint32_t *out = (uint32_t *)mem_alloc(sizeof(uint32_t), .nr = (size_t)acc->count * comps);
    if (!out)
        return NULL;

    for (size_t i = 0; i < acc->count; i++)
        for (unsigned int c = 0; c < comps; c++) {
            // The stride leads to the element and the component size to the value inside it, so
            // interleaved data comes out packed.
            const unsigned char *p = src + i * stride + c * compsz;
            uint32_t v = 0;
            if (compsz == 1) {
                v = p[0];
            } else if (compsz == 2) {
                uint16_t s;
                memcpy(&s, p, 2);
                v = s;
            } else {
                memcpy(&v, p, 4);
            }
            out[i * comps + c] = v;
        }
    return out;
}

// A mesh's vertices in the engine's layout, packed, before they go into the
// mesh: placing, flat normals and zero texture coordinates are done here.
// An array is NULL when the mesh has no such attribute.
struct gltf_vertices {
    // Number of elements in each array but idx. gltf_vertices_flat replaces it when it gives
    // triangles their own vertices.
    unsigned int    nr_vx;
    size_t          nr_idx;
    // Components per vertex: 3 for vx and norm, 2 for tx, 4 for tangent and weights.
    float           *vx, *tx, *norm, *tangent, *weights;
    uint32_t        *joints, *idx;
};

// Runs at scope exit in gltf_mesh_make, on success as well as on failure. The record starts zeroed
// there, so arrays that were not read are still NULL.
static void gltf_vertices_done(struct gltf_vertices *v)
{
    mem_free(v->vx);
    mem_free(v->tx);
    mem_free(v->norm);
    mem_free(v->tangent);
    mem_free(v->weights);
    mem_free(v->joints);
    mem_free(v->idx);
}

// Read one float attribute: it must have the positions' count.
static cerr gltf_read_attr(struct gltf_data *gd, int accr, unsigned int comps, bool allow_norm,
                           unsigned int nr_vx, const char *what, float **out)
{
    // A mesh without POSITION fails here too: its accessor number is -1, which makes the accessor
    // NULL and so unusable.
    struct gltf_accessor *acc = gltf_accessor(gd, accr);
    if (!gltf_accessor_is_floats(acc, comps, allow_norm))
        return cerr_error_reason(CERR_INVALID_FORMAT, "%s accessor %d is unusable", what, accr);
    // One index list addresses all the arrays, so a shorter one would be read past its end.
    if (acc->count != nr_vx)
        return cerr_error_reason(CERR_INVALID_FORMAT, "%s count %u differs from POSITION's",
                                 what, acc->count);

    *out = gltf_read_floats(gd, accr, comps, nr_vx);
    return *out ? cerr_ok() : cerr_error(CERR_NOMEM);
}

// Produces the triangle list and checks it against nr_vx, which must be set already. The later
// steps use the indices on the vertex arrays without testing them again.
static cerr gltf_read_indices(struct gltf_data *gd, struct gltf_mesh *gm, struct gltf_vertices *v)
{
    if (gm->idx < 0) {
        // Without an index list the vertices are the triangles, in order.
        v->nr_idx = v->nr_vx;
        // One element is allocated for an empty mesh, so that a request for zero bytes is not
        // confused with a lack of memory. The empty list is then refused just below.
        v->idx = (uint32_t *)mem_alloc(sizeof(uint32_t), .nr = v->nr_idx ? v->nr_idx : 1);
        if (!v->idx)
            return cerr_error(CERR_NOMEM);
        for (size_t i = 0; i < v->nr_idx; i++)
            v->idx[i] = (uint32_t)i;
    } else {
        v->idx = gltf_read_uints(gd, gm->idx, 1, true);
        if (!v->idx)
            return cerr_error_reason(CERR_INVALID_FORMAT, "index accessor %d is unusable", gm->idx);
        v->nr_idx = gltf_accessor_nr(gd, gm->idx);
    }

    // Nine indices are three triangles, while eight or none are an error.
    if (!v->nr_idx || v->nr_idx % 3)
        return cerr_error_reason(CERR_INVALID_FORMAT, "%zu indices are no whole triangles",
                                 v->nr_idx);
    for (size_t i = 0; i < v->nr_idx; i++)
        if (v->idx[i] >= v->nr_vx)
            return cerr_error_reason(CERR_INVALID_FORMAT, "index %u past the %u vertices",
                                     v->idx[i], v->nr_vx);
    return cerr_ok();
}

static cerr gltf_read_skin(struct gltf_data *gd, struct gltf_mesh *gm, struct gltf_vertices *v,
                           unsigned int nr_joints)
{
    // The numbers in JOINTS_0 count positions in the skin's joint list, not document nodes, so
    // they need no translation.
    v->joints = gltf_read_uints(gd, gm->joints, 4, false);
    if (!v->joints)
        return cerr_error_reason(CERR_INVALID_FORMAT, "JOINTS_0 accessor %d is unusable",
                                 gm->joints);
    if (gltf_accessor_nr(gd, gm->joints) != v->nr_vx)
        return cerr_error_reason(CERR_INVALID_FORMAT, "JOINTS_0 count %u differs from POSITION's",
                                 gltf_accessor_nr(gd, gm->joints));

    // All four joints of a vertex are checked, also those whose weight is 0, because the number
    // may be used to fetch a joint matrix whatever its weight.
    for (size_t i = 0; i < (size_t)v->nr_vx * 4; i++)
        if (v->joints[i] >= nr_joints)
            return cerr_error_reason(CERR_INVALID_FORMAT, "joint index %u past the %u joints",
                                     v->joints[i], nr_joints);

    return gltf_read_attr(gd, gm->weights, 4, true, v->nr_vx, "WEIGHTS_0", &v->weights);
}

static void vec3_normalize_or(float *n, float x, float y, float z)
{
    // A zero, infinite or NaN length has no direction, so the caller's axis is used instead. This
    // happens for a triangle without area, whose cross product is 0.
    float len = sqrtf(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (len > 0.0f && std::isfinite(len)) {
        n[0] /= len;
        n[1] /= len;
        n[2] /= len;
    } else {
        n[0] = x;
        n[1] = y;
        n[2] = z;
    }
}

// Place an unskinned mesh by its node's world matrix: positions by the
// matrix, normals by its inverse transpose, tangent directions by its 3x3
// part. A mirroring matrix also turns the winding, so front faces stay front.
static void gltf_vertices_place(struct gltf_vertices *v, mat4x4 m)
{
    // A node that moves nothing is recognised by comparing bytes, which saves the work and keeps
    // the file's values free of rounding. The indices must be read before this function is called,
    // because it may reorder them.
    mat4x4 id;
    mat4x4_identity(id);
    if (!memcmp(m, id, sizeof(mat4x4)))
        return;

    for (unsigned int i = 0; i < v->nr_vx; i++) {
        float *p = &v->vx[i * 3];
        // The 1 in w lets the matrix's translation act on positions. Normals and tangents below
        // use 0, since a direction must not be moved.
        vec4 in = { p[0], p[1], p[2], 1 }, out;
        mat4x4_mul_vec4_post(out, m, in);
        p[0] = out[0];
        p[1] = out[1];
        p[2] = out[2];
    }

    // Normals need the inverse transpose to stay perpendicular under uneven scaling. With x scaled
    // by 2, the normal (1, 1, 0) becomes (0.5, 1, 0) before it is normalised, whereas the plain
    // matrix would tilt it the wrong way.
    mat4x4 inv, nmx;
    mat4x4_invert(inv, m);
    mat4x4_transpose(nmx, inv);
    // A matrix that flattens an axis has no inverse and gives values that are not finite. The
    // normals are then left as they were.
    if (v->norm && mat4x4_finite(nmx))
        for (unsigned int i = 0; i < v->nr_vx; i++) {
            float *n = &v->norm[i * 3];
            vec4 in = { n[0], n[1], n[2], 0 }, out;
            mat4x4_mul_vec4_post(out, nmx, in);
            memcpy(n, out, 3 * sizeof(float));
            vec3_normalize_or(n, 0, 1, 0);
        }
    // Only the direction is transformed. The fourth component is the sign of the bitangent and is
    // handled with the mirroring below.
    if (v->tangent)
        for (unsigned int i = 0; i < v->nr_vx; i++) {
            float *t = &v->tangent[i * 4];
            vec4 in = { t[0], t[1], t[2], 0 }, out;
            mat4x4_mul_vec4_post(out, m, in);
            memcpy(t, out, 3 * sizeof(float));
            vec3_normalize_or(t, 1, 0, 0);
        }

    // The triple product of the first three columns is the determinant of the 3x3 part. It is
    // negative when the matrix mirrors: a scale of (-1, 1, 1) gives -1.
    vec3 c12;
    vec3_mul_cross(c12, m[1], m[2]);
    if (m[0][0] * c12[0] + m[0][1] * c12[1] + m[0][2] * c12[2] >= 0.0f)
        return;
    // Swapping the last two corners turns triangle (0, 1, 2) into (0, 2, 1), which undoes the
    // reversal caused by the mirror.
    for (size_t t = 0; t + 2 < v->nr_idx; t += 3) {
        uint32_t tmp = v->idx[t + 1];
        v->idx[t + 1] = v->idx[t + 2];
        v->idx[t + 2] = tmp;
    }
    // The bitangent (normal x tangent, times w) turns with the mirror.
    if (v->tangent)
        for (unsigned int i = 0; i < v->nr_vx; i++)
            v->tangent[i * 4 + 3] = -v->tangent[i * 4 + 3];
}

// One element per index, copied from the vertex it names; NULL when there
// is no source array or no memory.
static void *gltf_unindex(const void *src, size_t elsz, const uint32_t *idx, size_t nr)
{
    if (!src)
        return NULL;
    // The indices must already be known to lie inside src. For indices 0, 2, 1, the output holds
    // the elements 0, 2 and 1 of src in that order.
    auto *out = (unsigned char *)mem_alloc(elsz, .nr = nr);
    if (out)
        for (size_t i = 0; i < nr; i++)
            memcpy(out + i * elsz, (const unsigned char *)src + idx[i] * elsz, elsz);
    return out;
}

// A mesh without normals is drawn flat: every triangle gets three vertices
// of its own carrying the face normal.
static cerr gltf_vertices_flat(struct gltf_vertices *v)
{
    // nr becomes the new vertex count, as each index gets a vertex of its own. Two triangles that
    // share an edge go from four vertices to six.
    size_t nr = v->nr_idx;
    if (nr > UINT_MAX)
        return cerr_error_reason(CERR_INVALID_FORMAT, "%zu indices are too many to draw flat", nr);

    // Normals are absent from this table because the function is called only when there are none.
    // An attribute added to gltf_vertices must be listed here, or it would keep the old vertex
    // order.
    struct { void **arr; size_t elsz; } attrs[] = {
        { (void **)&v->vx, 3 * sizeof(float) },       { (void **)&v->tx, 2 * sizeof(float) },
        { (void **)&v->tangent, 4 * sizeof(float) },  { (void **)&v->weights, 4 * sizeof(float) },
        { (void **)&v->joints, 4 * sizeof(uint32_t) },
    };
    for (auto &a : attrs) {
        if (!*a.arr)
            continue;
        // The source is not NULL here, so a NULL result can only mean a lack of memory.
        void *flat = gltf_unindex(*a.arr, a.elsz, v->idx, nr);
        if (!flat)
            return cerr_error(CERR_NOMEM);
        // Each array is replaced as soon as its copy exists. If a later one fails, every pointer
        // still owns exactly one block and gltf_vertices_done can free them.
        mem_free(*a.arr);
        *a.arr = flat;
    }

    v->norm = (float *)mem_alloc(3 * sizeof(float), .nr = nr);
    if (!v->norm)
        return cerr_error(CERR_NOMEM);
    for (size_t t = 0; t < nr; t += 3) {
        const float *a = &v->vx[t * 3], *b = a + 3, *c = a + 6;
        // The face normal is the cross product of two edges from the first corner. For (0,0,0),
        // (1,0,0) and (0,1,0) it is (0, 0, 1), facing the side from which the corners run
        // counter-clockwise.
        vec3 ab = { b[0] - a[0], b[1] - a[1], b[2] - a[2] };
        vec3 ac = { c[0] - a[0], c[1] - a[1], c[2] - a[2] };
        float *n = &v->norm[t * 3];
        vec3_mul_cross(n, ab, ac);
        vec3_normalize_or(n, 0, 1, 0);
        memcpy(n + 3, n, 3 * sizeof(float));
        memcpy(n + 6, n, 3 * sizeof(float));
    }

    // The old indices were needed until now to copy the attributes. From here on vertex i belongs
    // to index i, so the list simply counts up.
    for (size_t i = 0; i < nr; i++)
        v->idx[i] = (uint32_t)i;
    v->nr_vx = (unsigned int)nr;
    return cerr_ok();
}

// Key times and values of one channel, checked and converted; false when
// the channel cannot be played (it is then skipped with a warning).
static bool gltf_channel_keys(struct gltf_data *gd, struct gltf_animation *an,
                              struct gltf_channel *ch, float **times, float **values,
                              unsigned int *nr, unsigned int *comps, enum chan_interp *interp)
{
    // Resolves the channel's sampler to its input (key times) and output (values) accessors and
    // checks that they fit the path. On success the caller owns *times and *values.
    struct gltf_sampler *s = ch->sampler < 0 ? NULL : darray_get(an->samplers, (size_t)ch->sampler);
    if (!s || ch->path == CHAN_NONE)
        return false;

    struct gltf_accessor *in = gltf_accessor(gd, s->input);
    struct gltf_accessor *out = gltf_accessor(gd, s->output);
    *comps = ch->path == CHAN_ROTATION ? 4 : 3;
    // Times must be single floats. A rotation has four components and may be stored as normalised
    // integers, while translation and scale have three and must be floats.
    if (!in || in->type != DT_FLOAT || in->comptype != GLTF_FLOAT ||
        !gltf_accessor_is_floats(out, *comps, ch->path == CHAN_ROTATION))
        return false;

    // glTF's table: 0 STEP, 1 LINEAR, 2 CUBICSPLINE; LINEAR by default.
    // CUBICSPLINE keys carry an in-tangent, the value and an out-tangent.
    *interp = s->interp == 0 ? CHAN_STEP : s->interp == 2 ? CHAN_CUBICSPLINE : CHAN_LINEAR;
    // Five CUBICSPLINE keys thus need 15 output elements, and the other two modes need 5. The
    // comparison is made in 64 bits because three times the count may exceed 32.
    unsigned int per_key = *interp == CHAN_CUBICSPLINE ? 3 : 1;
    *nr = in->count;
    if ((uint64_t)out->count != (uint64_t)*nr * per_key)
        return false;

    *times = gltf_read_floats(gd, s->input, 1, *nr);
    *values = gltf_read_floats(gd, s->output, *comps, out->count);
    if (!*times || !*values)
        goto fail;
    // Times must be finite and must not decrease; two equal neighbours are accepted.
    for (unsigned int i = 0; i < *nr; i++)
        if (!std::isfinite((*times)[i]) || (i && (*times)[i] < (*times)[i - 1]))
            goto fail;
    return true;

fail:
    // Reached with one, both or none of the arrays allocated. The pointers are reset afterwards
    // because gltf_skeleton_clips frees them in any case and would release them twice.
    mem_free(*times);
    mem_free(*values);
    *times = *values = NULL;
    return false;
}

// Hang each root joint from its node's parent: everything above the first
// root (an armature node, a turn from another up axis) is the root pose, and
// a root under another parent keeps that parent relative to it.
static void gltf_skeleton_roots(struct gltf_data *gd, struct model3d *model, int skin_idx)
{
    // Requires that the model has its joints already, since the offsets are stored in them. A root
    // is a joint whose parent node is not a joint of the same skin.
    struct gltf_skin *skin = &gd->skins.elems[skin_idx];

    // root_inv is set with the first root; the optimiser cannot see that.
    mat4x4 root_pose, root_inv;
    mat4x4_identity(root_pose);
    mat4x4_identity(root_inv);
    // -2 means that no root has been seen yet. It cannot be -1, because that is the parent of a
    // root joint at the top of the node tree.
    int first = -2;
    for (unsigned int i = 0; i < skin->nr_joints; i++) {
        int parent = gd->nodes.elems[skin->joints[i]].parent;
        // Passes over joints inside the skeleton and over roots that share the first root's
        // parent, for which the root pose is already right.
        if (gltf_skin_node_to_joint(gd, skin_idx, parent) >= 0 || parent == first)
            continue;
        if (first == -2) {
            first = parent;
            gltf_node_world(gd, parent, root_pose);
            mat4x4_invert(root_inv, root_pose);
            continue;
        }
        struct model_joint *joint = &model->joints[i];
        mat4x4 above;
        gltf_node_world(gd, parent, above);
        // The offset is chosen so that root_pose x root_offset equals the parent's world matrix.
        // If the first root's parent is moved to x = 1 and this one's to x = 4, the offset is a
        // move by 3.
        mat4x4_mul(joint->root_offset, root_inv, above);
        // If the root pose has no inverse, the offset is not finite and the joint is not marked as
        // having a parent of its own.
        joint->own_parent = mat4x4_finite(joint->root_offset);
    }
    memcpy(model->root_pose, root_pose, sizeof(mat4x4));
}

// Give the model the skin's joints, their tree and poses and the root pose.
// A skin the model refuses leaves it unskinned; a joint tree that fails its
// check fails the instantiation.
static cerr gltf_skeleton_joints(struct gltf_data *gd, struct model3d *model, int skin_idx)
{
    struct gltf_skin *skin = &gd->skins.elems[skin_idx];

    if (model3d_add_skinning(model, skin->nr_joints, skin->invmxs))
        return cerr_ok();

    // This writes into model->joints, so it has to follow model3d_add_skinning().
    gltf_skeleton_roots(gd, model, skin_idx);

    for (unsigned int i = 0; i < skin->nr_joints; i++) {
        struct gltf_node *node = &gd->nodes.elems[skin->joints[i]];
        struct model_joint *joint = &model->joints[i];

        joint->name = strdup(node->name);
        joint->id   = (int)node->id;
        // Until a clip drives it, a joint stands as its node does in the file.
        mat4x4 local;
        gltf_node_local(node, local);
        model3d_joint_pose(model, i, local);
        for (unsigned int c = 0; c < node->nr_children; c++) {
            // Children are translated from node numbers to joint numbers. A child node that is no
            // joint of this skin is left out, and a joint beneath such a node has been treated as
            // a root by gltf_skeleton_roots.
            int child = gltf_skin_node_to_joint(gd, skin_idx, node->children[c]);
            if (child < 0)
                continue;
            int *slot = darray_add(joint->children);
            if (!slot) {
                check_failed(0);
                break;
            }
            *slot = child;
        }
    }

    return model3d_skeleton_check(model);
}

// Give a skeleton a clip per animation that drives any of its joints.
static void gltf_skeleton_clips(struct gltf_data *gd, struct model3d *model, int skin_idx)
{
    struct gltf_skin *skin = &gd->skins.elems[skin_idx];

    darray_for_each(gan, gd->animations) {
        // The full channel count is an upper limit for the clip, as channels that drive other
        // nodes are skipped below.
        unsigned int nr_chans = (unsigned int)darray_count(gan->channels);
        struct animation *an = animation_new(model, gan->name, nr_chans);
        if (!an) {
            check_failed(0);
            continue;
        }

        for (unsigned int c = 0; c < nr_chans; c++) {
            struct gltf_channel *ch = &gan->channels.elems[c];
            int joint = gltf_skin_node_to_joint(gd, skin_idx, ch->node);
            if (joint < 0) {
                // The counter belongs to the document, so just the first such channel is reported,
                // however many animations and skins follow.
                if (!gd->nr_bad_channels++)
                    log_warn("animation '%s' channel %d references a non-existent joint %d in skin '%s'\n",
                             an->name, an->cur_channel, ch->node, skin->name ? skin->name : "");
                continue;
            }

            // Both start as NULL because gltf_channel_keys can return before it sets them, and
            // they are freed below in every case.
            float *times = NULL, *values = NULL;
            unsigned int nr = 0, comps = 0;
            enum chan_interp interp;
            if (!gltf_channel_keys(gd, gan, ch, &times, &values, &nr, &comps, &interp) ||
                !animation_add_channel_interp(an, nr, times, values, comps * sizeof(float),
                                              (unsigned int)joint, ch->path, interp))
                log_warn("animation '%s' channel %u has unusable keys\n", an->name, c);
            mem_free(times);
            mem_free(values);
        }

        // animation_new may have moved the array; a clip without channels goes.
        an = &model->animations.elems[darray_count(model->animations) - 1];
        if (!an->cur_channel)
            animation_delete(an);
    }
}

// Make the textured model: PNG textures and colour-factor pixels are chosen
// per texture, so materials of both kinds can share a document.
static cres(struct model3dtx *) gltf_txmodel(struct gltf_data *gd, int mesh, struct model3d *model)
{
    struct gltf_mesh *gm = gltf_mesh(gd, mesh);
    struct gltf_material *mat = gltf_material(gd, mesh);
    // A material number that names nothing is an error, whereas a mesh without a material (-1) is
    // drawn in white.
    if (gm->material >= 0 && !mat)
        return cres_error(struct model3dtx *, CERR_INVALID_INDEX);

    static const float white[4] = { 1, 1, 1, 1 };
    CU(cleanup__canvasp) canvas *own_base = NULL;
    canvas *base = mat ? mat->base_canvas : (own_base = color_canvas(white));
    canvas *em = mat ? mat->em_canvas : NULL;

    // Where a canvas gives the colour, the PNG arguments are left empty and the pixel is added
    // separately below, because these buffers are all declared to be PNG. A map the material lacks
    // comes back as NULL with size 0.
    cres(struct model3dtx *) res = ref_new_checked(model3dtx,
        .model           = model,
        .texture_buffer  = base ? NULL : gltf_tex(gd, mesh),
        .normal_buffer   = gltf_nmap(gd, mesh),
        .emission_buffer = em ? NULL : gltf_em(gd, mesh),
        .texture_size    = base ? 0 : gltf_texsz(gd, mesh),
        .normal_size     = gltf_nmapsz(gd, mesh),
        .emission_size   = em ? 0 : gltf_emsz(gd, mesh),
        .texture_format  = TEX_FMT_RGBA8,
        .buffers_png     = true);
    if (cerr_failed(res.err))
        return res;

    struct model3dtx *txm = res.val;
    cerr err = cerr_ok();
    if (base)
        err = model3dtx_add_texture_from_buffer(txm, UNIFORM_MODEL_TEX, canvas_data(base), 1, 1,
                                                TEX_FMT_RGBA8);
    if (!cerr_failed(err) && em)
        err = model3dtx_add_texture_from_buffer(txm, UNIFORM_EMISSION_MAP, canvas_data(em), 1, 1,
                                                TEX_FMT_RGBA8);
    if (cerr_failed(err)) {
        ref_put_last(txm);
        return cres_from_cerr(struct model3dtx *, err);
    }

    // Clamped as doubles: a factor from the file may not fit a float.
    txm->mat.metallic  = mat ? (float)fmin(fmax(mat->metallic, 0.0), 1.0) : 1.0f;
    txm->mat.roughness = mat ? (float)fmin(fmax(mat->roughness, 0.0), 1.0) : 1.0f;
    return res;
}

// Build the CPU mesh of a mesh placed by a node (-1: none) with a skin
// (-1: none, else a valid skin).
static cres(mesh_t *) gltf_mesh_make(struct gltf_data *gd, int mesh, int node, int skin)
{
    // Reads, places, completes and finally copies the vertices into a new mesh. gltf_mesh_check
    // must have accepted the mesh and the skin beforehand. The order of the steps matters: the
    // later ones rely on checked indices, and flattening changes the vertex count.
    struct gltf_mesh *gm = gltf_mesh(gd, mesh);
    struct gltf_skin *gs = skin < 0 ? NULL : darray_get(gd->skins, (size_t)skin);

    CU(gltf_vertices_done) struct gltf_vertices v = {};
    // The count of POSITION sets the number of vertices, and the other attributes are measured
    // against it.
    v.nr_vx = gltf_nr_vx(gd, mesh);
    cerr err = gltf_read_attr(gd, gm->vx, 3, false, v.nr_vx, "POSITION", &v.vx);
    if (cerr_failed(err))
        return cres_from_cerr(mesh_t *, err);
    if (gm->tx >= 0 &&
        cerr_failed(err = gltf_read_attr(gd, gm->tx, 2, true, v.nr_vx, "TEXCOORD_0", &v.tx)))
        return cres_from_cerr(mesh_t *, err);
    if (cerr_failed(err = gltf_read_indices(gd, gm, &v)))
        return cres_from_cerr(mesh_t *, err);
    if (gm->norm >= 0 &&
        cerr_failed(err = gltf_read_attr(gd, gm->norm, 3, false, v.nr_vx, "NORMAL", &v.norm)))
        return cres_from_cerr(mesh_t *, err);
    if (gs && cerr_failed(err = gltf_read_skin(gd, gm, &v, gs->nr_joints)))
        return cres_from_cerr(mesh_t *, err);
    if (gm->tangent >= 0 &&
        cerr_failed(err = gltf_read_attr(gd, gm->tangent, 4, false, v.nr_vx, "TANGENT",
                                         &v.tangent)))
        return cres_from_cerr(mesh_t *, err);

    // A skinned mesh is placed by its skeleton (the root pose), not by the
    // node that holds it.
    if (!gs && node >= 0) {
        // Placement comes before the flat normals are computed, so those are taken from the final
        // positions and the final winding.
        mat4x4 world;
        gltf_node_world(gd, node, world);
        gltf_vertices_place(&v, world);
    }
    // Flattening has to wait until all attributes are read and checked against the file's vertex
    // count. The zero texture coordinates come after it, since they are sized by the new count.
    if (!v.norm && cerr_failed(err = gltf_vertices_flat(&v)))
        return cres_from_cerr(mesh_t *, err);
    // Without texture coordinates every vertex samples the texture's corner.
    if (!v.tx && !(v.tx = (float *)mem_alloc(2 * sizeof(float), .nr = v.nr_vx, .zero = 1)))
        return cres_error(mesh_t *, CERR_NOMEM);

    cres(mesh_t *) mres = ref_new_checked(mesh, .name = gm->name, .fix_origin = gd->fix_origin);
    if (cerr_failed(mres.err))
        return mres;
    mesh_t *me = mres.val;

    // Lists the arrays with the layout of one element. An array that is NULL was not in the file
    // and is skipped by the loop.
    struct {
        enum mesh_attrs kind;
        const void      *data;
        size_t          stride;
        size_t          nr;
    } attrs[] = {
        { MESH_VX,      v.vx,       3 * sizeof(float),      v.nr_vx },
        { MESH_TX,      v.tx,       2 * sizeof(float),      v.nr_vx },
        { MESH_IDX,     v.idx,      sizeof(uint32_t),       v.nr_idx },
        { MESH_NORM,    v.norm,     3 * sizeof(float),      v.nr_vx },
        { MESH_JOINTS,  v.joints,   4 * sizeof(uint32_t),   v.nr_vx },
        { MESH_WEIGHTS, v.weights,  4 * sizeof(float),      v.nr_vx },
        { MESH_TANGENT, v.tangent,  4 * sizeof(float),      v.nr_vx },
    };
    for (auto &a : attrs)
        if (a.data && cerr_failed(err = mesh_attr_dup(me, a.kind, (void *)a.data, a.stride, a.nr))) {
            // The half-filled mesh is dropped here, while the source arrays go with the cleanup of
            // v.
            ref_put(me);
            return cres_from_cerr(mesh_t *, err);
        }

    mesh_optimize(me);
    return mres;
}

// Can a mesh be built with a skin (-1: none, as is a skin index that names
// no skin)?
static cerr gltf_mesh_check(struct gltf_data *gd, int mesh, int *skin)
{
    // skin is both input and output: a number that names no skin becomes -1, so the mesh is built
    // unskinned. A skin that exists but failed its checks is an error instead.
    struct gltf_mesh *gm = gltf_mesh(gd, mesh);
    if (!gm)
        return cerr_error(CERR_INVALID_ARGUMENTS);
    // Also refuses the -1 that gltf_load_meshes stores for a malformed mode.
    if (gm->mode != 4)
        return cerr_error_reason(CERR_NOT_SUPPORTED, "primitive mode %d: only triangles are drawn",
                                 gm->mode);

    struct gltf_skin *gs = *skin < 0 ? NULL : darray_get(gd->skins, (size_t)*skin);
    if (gs && !gs->valid)
        return cerr_error_reason(CERR_INVALID_FORMAT, "skin %d is unusable", *skin);
    if (!gs)
        *skin = -1;
    return cerr_ok();
}

// A node's skin, when its mesh can be skinned; -1 otherwise.
static int gltf_node_skin(struct gltf_data *gd, struct gltf_node *n)
{
    // A node without a mesh has the number -1, for which gltf_has_joints is false, so the answer
    // is -1.
    return gltf_has_joints(gd, n->mesh) && gltf_has_weights(gd, n->mesh) ? n->skin : -1;
}

cres(mesh_t *) gltf_node_mesh(struct gltf_data *gd, int node)
{
    // Gives just the converted mesh, placed like the node, and needs no pipeline. The returned
    // reference belongs to the caller.
    struct gltf_node *n = node < 0 ? NULL : darray_get(gd->nodes, (size_t)node);
    if (!n)
        return cres_error(mesh_t *, CERR_INVALID_ARGUMENTS);
    int skin = gltf_node_skin(gd, n);
    cerr err = gltf_mesh_check(gd, n->mesh, &skin);
    if (cerr_failed(err))
        return cres_from_cerr(mesh_t *, err);
    return gltf_mesh_make(gd, n->mesh, node, skin);
}

// A model of a mesh drawn with the pipeline's model program.
static cres(model3d *) gltf_model(struct gltf_data *gd, struct gltf_mesh *gm, struct mesh *me)
{
    // The lookup gives a reference on the program, which is put again below whether or not the
    // model could be made.
    cres(struct shader_prog *) prog = pipeline_shader_find_get(gd->pipeline, "model");
    if (cerr_failed(prog.err))
        return cres_from_cerr(model3d *, prog.err);

    cres(model3d *) model = ref_new_checked(model3d, .name = gm->name, .prog = prog.val, .mesh = me);
    // The model took its own reference on the program.
    ref_put(prog.val);
    return model;
}

// Build a mesh placed by a node (-1: none) with a skin (-1: none).
static cerr gltf_instantiate(struct gltf_data *gd, int mesh, int node, int skin)
{
    // This call may reset skin to -1, so whether the mesh is skinned is decided after it.
    cerr err = gltf_mesh_check(gd, mesh, &skin);
    if (cerr_failed(err))
        return err;
    struct gltf_mesh *gm = gltf_mesh(gd, mesh);
    bool skinned = skin >= 0;

    cres(mesh_t *) mres = gltf_mesh_make(gd, mesh, node, skin);
    if (cerr_failed(mres.err))
        return mres.err;
    // This function's reference on the mesh is dropped on every return below.
    CU(cleanup__mesh_tp) mesh_t *me = mres.val;

    // Checked after the mesh is built, so that a document read without a
    // pipeline (no graphics) still has every attribute converted and checked.
    // The reason names the mesh by its place: the caller may free the
    // document, and its names, before it reads the error.
    if (!gd->pipeline)
        return cerr_error_reason(CERR_INVALID_ARGUMENTS, "no pipeline to draw mesh %d with", mesh);
    cres(model3d *) model = gltf_model(gd, gm, me);
    if (cerr_failed(model.err))
        return model.err;

    if (gm->tangent >= 0)
        log_debug("added tangents for mesh '%s'\n", gm->name);

    if (skinned) {
        // An error here means a joint tree that failed its check, so the model is dropped. A model
        // that merely refused the skinning comes back as a success without joints.
        err = gltf_skeleton_joints(gd, model.val, skin);
        if (cerr_failed(err)) {
            ref_put(model.val);
            return err;
        }
        gltf_skeleton_clips(gd, model.val, skin);

        // Culled and framed by what is drawn: the skeleton may turn the mesh.
        // Without a clip to play the model is drawn unskinned, so it is made
        // again from its mesh posed at rest, which its box and shadows follow.
        if (!model.val->joints || darray_count(model.val->animations) ||
            !model3d_rest_mesh(model.val, me)) {
            // Taken when the model refused its skinning, when there is a clip to play, or when no
            // mesh at rest could be made.
            model3d_skinned_aabb(model.val, me);
        } else {
            ref_put(model.val);
            model = gltf_model(gd, gm, me);
            if (cerr_failed(model.err))
                return model.err;
            // The new model starts without a skeleton, so the joints are set up again. The clips
            // are not, because this branch is reached only when there are none.
            err = gltf_skeleton_joints(gd, model.val, skin);
            if (cerr_failed(err)) {
                ref_put(model.val);
                return err;
            }
        }
    }

    cres(struct model3dtx *) txm = gltf_txmodel(gd, mesh, model.val);
    // The textured model holds the model now, or the model goes with its failure.
    ref_put(model.val);
    if (cerr_failed(txm.err)) {
        log_warn("failed to load texture(s) for mesh '%s'\n", gm->name);
        return txm.err;
    }

    // The textured model is passed to the queue and its reference is not put here.
    mq_add_model(gd->mq, txm.val);
    return cerr_ok();
}

cerr gltf_instantiate_one(struct gltf_data *gd, int mesh)
{
    // Placed like the node that gives it its skin, else the first that uses it.
    int skin = gltf_mesh_skin(gd, mesh), node = -1;
    // With a skin, the node must match both the mesh and the skin, since other nodes may use the
    // same mesh without one. If no node uses the mesh, node stays -1 and the mesh is built where
    // its vertices are.
    darray_for_each(n, gd->nodes)
        if (n->mesh == mesh && (skin < 0 || n->skin == skin)) {
            node = (int)n->id;
            break;
        }
    return gltf_instantiate(gd, mesh, node, skin);
}

cerr gltf_instantiate_node(struct gltf_data *gd, int node)
{
    // Unlike gltf_instantiate_one, the caller picks the node, so a mesh used by several nodes can
    // be drawn at each of their places.
    struct gltf_node *n = node < 0 ? NULL : darray_get(gd->nodes, (size_t)node);
    if (!n)
        return cerr_error(CERR_INVALID_ARGUMENTS);
    return gltf_instantiate(gd, n->mesh, node, gltf_node_skin(gd, n));
}

void gltf_instantiate_all(struct gltf_data *gd)
{
    // A mesh that fails does not stop the ones after it, and the caller learns of it only through
    // the log.
    for (int i = 0; i < gltf_get_meshes(gd); i++) {
        cerr err = gltf_instantiate_one(gd, i);
        log_cerr(err, "couldn't instantiate mesh '%s'\n", gltf_mesh_name(gd, i));
    }
}
