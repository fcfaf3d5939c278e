// The built-in shader table: its rows, the reflection documents against the
// texts and against the engine's tables of shader variables and uniform
// blocks, and every program compiled and linked by the GL driver with its
// blocks, samplers and vertex inputs where the engine binds them. The GL
// cases run under tools/with-display.sh.
#include <gtest/gtest.h>

#include "core/render-gl.h"
#include "core/builtin-shaders.h"
#include "core/json.h"

#include "gl_test_window.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

// -- the engine's tables ----------------------------------------------------

struct member {
    std::string type;
    std::string name;
    int         elements;   // 1 for a plain value
    int         offset;
};

// One uniform block as the tests expect it. The size is where the last member ends, with no
// rounding up: lighting ends with a vec3 at 2576, so 2576 + 12 = 2588. Binding and size also drive
// the buffers the drawing tests create, so a wrong row disturbs both the comparisons and the drawn
// results.
struct block_row {
    std::string         name;
    int                 binding;
    int                 size;
    std::vector<member> members;
};

// Uniform blocks in binding order, members in layout order with their offsets.
static const std::vector<block_row> blocks = {
    { "lighting", 1, 2588, {
        { "vec3", "light_pos", 32, 0 }, { "vec3", "light_color", 32, 512 }, { "vec3", "light_dir", 32, 1024 },
        { "vec3", "attenuation", 32, 1536 }, { "int", "light_directional", 32, 2048 },
        { "int", "nr_lights", 1, 2560 }, { "int", "use_normals", 1, 2564 }, { "vec3", "light_ambient", 1, 2576 } } },
    { "shadow", 2, 408, {
        { "mat4", "shadow_mvp", 4, 0 }, { "float", "cascade_distances", 4, 256 }, { "float", "light_far", 4, 320 },
        { "vec3", "shadow_tint", 1, 384 }, { "int", "shadow_vsm", 1, 396 }, { "int", "shadow_outline", 1, 400 },
        { "float", "shadow_outline_threshold", 1, 404 } } },
    { "transform", 3, 64, { { "mat4", "trans", 1, 0 } } },
    { "projview", 4, 192, { { "mat4", "proj", 1, 0 }, { "mat4", "view", 1, 64 }, { "mat4", "inverse_view", 1, 128 } } },
    { "skinning", 5, 12816, { { "int", "use_skinning", 1, 0 }, { "mat4", "joint_transforms", 200, 16 } } },
    { "particles", 6, 16384, { { "vec3", "particle_pos", 1024, 0 } } },
    { "material", 7, 56, {
        { "float", "reflectivity", 1, 0 }, { "float", "shine_damper", 1, 4 }, { "float", "roughness", 1, 8 },
        { "float", "metallic", 1, 12 }, { "float", "roughness_ceil", 1, 16 }, { "float", "roughness_amp", 1, 20 },
        { "int", "roughness_oct", 1, 24 }, { "float", "roughness_scale", 1, 28 },
        { "float", "metallic_ceil", 1, 32 }, { "float", "metallic_amp", 1, 36 }, { "int", "metallic_oct", 1, 40 },
        { "float", "metallic_scale", 1, 44 }, { "int", "metallic_mode", 1, 48 }, { "int", "shared_scale", 1, 52 } } },
    { "render_common", 8, 32, {
        { "int", "use_msaa", 1, 0 }, { "int", "use_edge_aa", 1, 4 }, { "int", "use_hdr", 1, 8 },
        { "int", "hdr_output", 1, 12 }, { "float", "hdr_white_nits", 1, 16 }, { "float", "hdr_peak_nits", 1, 20 },
        { "float", "hdr_compress_knee", 1, 24 }, { "float", "hdr_knee_softness", 1, 28 } } },
    { "outline", 9, 12, {
        { "int", "outline_exclude", 1, 0 }, { "int", "sobel_solid", 1, 4 }, { "float", "sobel_solid_id", 1, 8 } } },
    { "bloom", 10, 16, {
        { "float", "bloom_exposure", 1, 0 }, { "float", "bloom_intensity", 1, 4 },
        { "float", "bloom_threshold", 1, 8 }, { "float", "bloom_operator", 1, 12 } } },
    { "postproc", 11, 1108, {
        { "float", "width", 1, 0 }, { "float", "height", 1, 4 }, { "float", "near_plane", 1, 8 },
        { "float", "far_plane", 1, 12 }, { "vec3", "ssao_kernel", 64, 16 }, { "vec2", "ssao_noise_scale", 1, 1040 },
        { "float", "ssao_radius", 1, 1048 }, { "float", "ssao_weight", 1, 1052 }, { "int", "use_ssao", 1, 1056 },
        { "int", "laplace_kernel", 1, 1060 }, { "float", "contrast", 1, 1064 },
        { "float", "lighting_exposure", 1, 1068 }, { "float", "lighting_operator", 1, 1072 },
        { "vec3", "fog_color", 1, 1088 }, { "float", "fog_near", 1, 1100 }, { "float", "fog_far", 1, 1104 } } },
    { "color_pt", 12, 20, { { "vec4", "in_color", 1, 0 }, { "int", "color_passthrough", 1, 16 } } },
};

// Finds a block by its exact name. The pointer goes into the static table and stays good for the
// whole run; nullptr means the name is in no row, which callers report as a block the table does
// not know.
static const block_row *find_block(const std::string &name)
{
    for (auto &b : blocks)
        if (b.name == name)
            return &b;
    return nullptr;
}

// Vertex attribute numbers: an input's location is its variable number.
static const std::map<std::string, int> attributes = {
    { "position", 0 }, { "tex", 1 }, { "normal", 2 }, { "tangent", 3 }, { "joints", 4 }, { "weights", 5 },
};

// A sampler as one program uses it. The slot is compared with the document's binding and with the
// value the linked program holds for the uniform; the type is spelled as in GLSL. The same name
// can have another type elsewhere: shadow_map is a sampler2DArray in "model" and a sampler2D in
// "combine".
struct sampler_row {
    std::string name;
    int         slot;
    std::string type;
};

using names = std::vector<std::string>;

// What one program must look like from outside. The name is also the stem of its files, so "ui"
// leads to ui.vert, ui.frag and their .json documents. The block lists are compared as sets, so
// their order here does not matter, but the order of the rows themselves is the order of the file
// table.
struct program_row {
    std::string                 name;
    names                       inputs;         // vertex inputs the text declares
    std::vector<sampler_row>    textures;       // samplers of the fragment text
    names                       vert_blocks;
    names                       frag_blocks;
    names                       geom_blocks;    // empty: no geometry text
    int                         outputs;        // colour outputs of the fragment text
};

// These shared pieces must stand above the program table. Objects with static storage in one
// source file are initialised in the order they are defined, and the table copies these while it
// is being built, so moving them below it would copy objects not yet constructed.
static const names quad_in = { "position", "tex" };
static const names skin_in = { "position", "tex", "joints", "weights" };
static const sampler_row model_tex = { "model_tex", 0, "sampler2D" };
static const sampler_row normal_map = { "normal_map", 1, "sampler2D" };
static const sampler_row emission_map = { "emission_map", 2, "sampler2D" };
static const sampler_row sobel_tex = { "sobel_tex", 3, "sampler2D" };

// The twenty programs in table order.
static const std::vector<program_row> programs = {
    { "ui", quad_in, { model_tex }, { "transform" }, { "color_pt" }, {}, 1 },
    { "glyph", quad_in, { model_tex }, { "transform" }, { "color_pt" }, {}, 1 },
    { "model", { "position", "tex", "normal", "tangent", "joints", "weights" },
      { model_tex, normal_map, emission_map, { "shadow_map", 4, "sampler2DArray" } },
      { "transform", "skinning", "projview", "lighting", "material" },
      { "shadow", "lighting", "transform", "material", "projview", "render_common", "bloom", "outline" }, {}, 6 },
    { "contrast", quad_in, { model_tex }, { "transform" }, { "postproc" }, {}, 1 },
    { "sobel", quad_in, { model_tex, normal_map }, { "transform" }, { "postproc" }, {}, 1 },
    { "sobel-msaa", quad_in, { { "model_tex", 0, "sampler2DMS" }, { "normal_map", 1, "sampler2DMS" } },
      { "transform" }, { "postproc" }, {}, 1 },
    { "laplace", quad_in, { model_tex, normal_map }, { "transform" }, { "postproc" }, {}, 1 },
    { "smaa-blend-weights", quad_in, { model_tex }, { "transform" }, {}, {}, 1 },
    { "smaa-neighborhood-blend", quad_in, { model_tex, normal_map }, { "transform" }, {}, {}, 1 },
    { "combine", quad_in,
      { model_tex, normal_map, emission_map, sobel_tex, { "shadow_map", 4, "sampler2D" },
        { "lut_tex", 5, "sampler3D" }, { "shadow_map2", 6, "sampler2D" } },
      { "transform" }, { "render_common", "postproc", "bloom" }, {}, 1 },
    { "shadow", skin_in, {}, { "skinning", "transform", "projview" }, {}, { "shadow" }, 0 },
    { "debug", { "position" }, {}, { "projview", "transform" }, { "color_pt" }, {}, 1 },
    { "hblur", quad_in, { model_tex }, { "transform" }, {}, {}, 1 },
    { "vblur", quad_in, { model_tex }, { "transform" }, {}, {}, 1 },
    { "downsample", quad_in, { model_tex }, { "transform" }, {}, {}, 1 },
    { "upsample", quad_in, { model_tex, emission_map }, { "transform" }, { "render_common", "bloom" }, {}, 1 },
    { "terrain", { "position", "tex", "normal", "tangent" }, { model_tex }, { "transform", "projview", "lighting" },
      { "lighting", "material" }, {}, 1 },
    { "particle", quad_in, { model_tex, emission_map }, { "transform", "particles", "projview" }, {}, {}, 2 },
    { "ssao", quad_in, { model_tex, normal_map, sobel_tex }, { "transform" }, { "postproc", "projview" }, {}, 1 },
    { "shadow_vsm", skin_in, {}, { "skinning", "transform", "projview" }, { "postproc" }, { "shadow" }, 1 },
};

// -- helpers ----------------------------------------------------------------

static const builtin_file *row(const std::string &name)
{
    // A linear search by full file name, suffix included, such as "ui.vert" or "ui.vert.json".
    // With fewer than a hundred rows that costs nothing worth an index.
    for (int i = 0; i < nr_builtin_shaders; i++)
        if (name == builtin_shaders[i].name)
            return &builtin_shaders[i];
    return nullptr;
}

// Copies a file's contents using the stored size, not the terminator. An unknown name gives an
// empty string, the same as an empty file would, so a caller that must tell the two apart has to
// ask row() first.
static std::string text(const std::string &name)
{
    const builtin_file *f = row(name);
    return f ? std::string(f->contents, f->size) : std::string();
}

// Turns a name list into a set so that comparisons ignore order and repeats.
static std::set<std::string> as_set(const names &v)
{
    return std::set<std::string>(v.begin(), v.end());
}

// What a stage text declares, or what its reflection document says it does.
struct interface {
    // The maps are keyed by name, so two interfaces compare equal whatever the order of their
    // declarations.
    std::map<std::string, int>                          inputs;     // name -> location
    std::map<std::string, int>                          outputs;
    // A block declared without a binding gets -1 from the text parser, so it differs from a
    // document that gives it a real binding.
    std::map<std::string, int>                          ubos;       // name -> binding
    std::map<std::string, std::pair<int, std::string>>  textures;   // name -> slot, type
    // Filled by text_interface() alone. doc_interface() leaves it empty, because the document
    // tests walk the member lists through the "types" object instead.
    std::map<std::string, std::vector<member>>          members;    // block -> declared members
};

// Identifiers, numbers and single punctuation characters, comments dropped.
static std::vector<std::string> tokens(const std::string &src)
{
    // A flat token list is enough here because the declarations of interest have a fixed shape.
    // For example "layout(location = 0) in vec3 position;" becomes: layout ( location = 0 ) in
    // vec3 position ;
    std::vector<std::string> out;
    size_t i = 0;
    while (i < src.size()) {
        char c = src[i];
        if (isspace((unsigned char)c)) {
            i++;
        } else if (src.compare(i, 2, "//") == 0) {
            // Stops on the newline itself, which the next round skips as white space. A comment on
            // the last line with no newline after it ends the scan.
            i = src.find('\n', i);
            if (i == std::string::npos)
                break;
        } else if (isalnum((unsigned char)c) || c == '_') {
            // A dot may continue a word but not start one, which keeps a number such as 0.5 in one
            // token. A member access such as a.b also stays whole, which does no harm since the
            // parser looks only at layout declarations.
            size_t j = i;
            while (j < src.size() && (isalnum((unsigned char)src[j]) || src[j] == '_' || src[j] == '.'))
                j++;
            out.push_back(src.substr(i, j - i));
            i = j;
        } else {
            out.push_back(std::string(1, c));
            i++;
        }
    }
    return out;
}

// The layout-qualified declarations of a GLSL text: inputs and outputs by
// location, blocks by binding with their members, samplers by binding.
static interface text_interface(const std::string &src)
{
    // Walks the tokens looking for "layout (" and reads each declaration by its position after the
    // closing parenthesis. Anything without a layout qualifier is passed over, so ordinary
    // uniforms, functions and unqualified variables never enter the result.
    std::vector<std::string> t = tokens(src);
    interface ifc;
    // Lookahead that yields an empty string past the end. The comparisons below then simply fail
    // on a truncated declaration, with no index check needed at each place.
    auto at = [&](size_t k) { return k < t.size() ? t[k] : std::string(); };

    for (size_t i = 0; i + 1 < t.size(); i++) {
        if (t[i] != "layout" || t[i + 1] != "(")
            continue;
        // Collects the qualifiers in the parentheses. "layout(std140, binding = 3)" gives std140
        // the value 0 and binding the value 3, and leaves k on the closing parenthesis. A bare
        // word's 0 is a placeholder: the code below asks count() before it reads a value.
        std::map<std::string, int> quals;
        size_t k = i + 2;
        while (k < t.size() && t[k] != ")") {
            if (at(k + 1) == "=") {
                // The value has to be a literal number. std::stoi throws on anything else, so a
                // binding given through a macro name would end the test with an exception.
                quals[t[k]] = std::stoi(at(k + 2));
                k += 3;
            } else {
                quals[t[k]] = 0;
                k++;
            }
            if (at(k) == ",")
                k++;
        }
        // The three words after the parenthesis mean different things by declaration. For "in vec3
        // position ;" they are kind, type and variable name. For "uniform transform {" the second
        // word is the block's name and the third is the opening brace, which is how a block is
        // told from a sampler.
        std::string kind = at(k + 1), type = at(k + 2), name = at(k + 3);
        // The location test matters beyond the number it supplies: a geometry text also has lines
        // such as "layout(triangles) in;", which carry a layout and the word in but declare no
        // variable. Without a location they are ignored.
        if ((kind == "in" || kind == "out") && at(k + 4) == ";" && quals.count("location")) {
            (kind == "in" ? ifc.inputs : ifc.outputs)[name] = quals["location"];
        } else if (kind == "uniform" && name == "{") {
            ifc.ubos[type] = quals.count("binding") ? quals["binding"] : -1;
            std::vector<member> &ms = ifc.members[type];
            size_t m = k + 4;
            // Reads one member per turn, in the shape type, name, optional [count], semicolon.
            // "mat4 shadow_mvp[4];" gives type mat4, name shadow_mvp and 4 elements: two tokens,
            // then three for the brackets, then one for the semicolon. A qualifier before the type
            // or several names in one declaration would throw the steps out of line.
            while (m + 2 < t.size() && t[m] != "}") {
                // The offset stays 0 because the text does not state it. Tests that use these
                // members compare type, name, count and order, from which std140 fixes the
                // offsets.
                member mb = { t[m], t[m + 1], 1, 0 };
                m += 2;
                if (at(m) == "[") {
                    mb.elements = std::stoi(at(m + 1));
                    m += 3;
                }
                ms.push_back(mb);
                m++;    // ';'
            }
        } else if (kind == "uniform" && at(k + 4) == ";") {
            ifc.textures[name] = { quals.count("binding") ? quals["binding"] : -1, type };
        }
    }
    return ifc;
}

// Returns the node's own string, not a copy, so the pointer is for use before the document is
// deleted. A missing key and a value of another type both give nullptr.
static const char *json_str(JsonNode *obj, const char *key)
{
    JsonNode *n = json_find_member(obj, key);
    return n && n->tag == JSON_STRING ? n->string_ : nullptr;
}

// Leaves *out as it was when the key is missing or not a number. Callers preset it to a value and
// test the result before relying on it.
static bool json_num(JsonNode *obj, const char *key, double *out)
{
    JsonNode *n = json_find_member(obj, key);
    if (!n || n->tag != JSON_NUMBER)
        return false;
    *out = n->number_;
    return true;
}

// The direct children of the array under a key, as pointers into the document tree. A missing key
// or a value that is no array gives an empty list, so a document that leaves out "textures" reads
// the same as one with an empty "textures" array.
static std::vector<JsonNode *> json_objects(JsonNode *doc, const char *key)
{
    std::vector<JsonNode *> out;
    JsonNode *arr = json_find_member(doc, key);
    if (arr && arr->tag == JSON_ARRAY)
        for (JsonNode *n = json_first_child(arr); n; n = n->next)
            out.push_back(n);
    return out;
}

// The document's interface; failures name the document.
static interface doc_interface(JsonNode *doc, const std::string &what)
{
    // Copies the names and numbers out of the tree, so the result outlives json_delete(). Failures
    // use EXPECT and not ASSERT: a googletest ASSERT returns without a value and so cannot stand
    // in a function that returns one.
    interface ifc;

    // A row missing its name or number is reported and left out.
    for (auto *kind : { "inputs", "outputs" })
        for (JsonNode *n : json_objects(doc, kind)) {
            const char *name = json_str(n, "name");
            double num = 0;
            // The order of the test matters: the name is checked first and json_num() fills num
            // only on success. The insertion below runs just when both are present, since building
            // a std::string from a null name would be undefined.
            bool ok = name && json_num(n, "location", &num);
            EXPECT_TRUE(ok) << what << ": " << kind;
            if (ok)
                (std::string(kind) == "inputs" ? ifc.inputs : ifc.outputs)[name] = (int)num;
        }
    for (JsonNode *n : json_objects(doc, "ubos")) {
        const char *name = json_str(n, "name");
        double num = 0;
        bool ok = name && json_num(n, "binding", &num);
        EXPECT_TRUE(ok) << what << ": ubos";
        if (ok)
            ifc.ubos[name] = (int)num;
    }
    for (JsonNode *n : json_objects(doc, "textures")) {
        const char *name = json_str(n, "name");
        const char *type = json_str(n, "type");
        double num = 0;
        bool ok = name && type && json_num(n, "binding", &num);
        EXPECT_TRUE(ok) << what << ": textures";
        if (ok)
            ifc.textures[name] = { (int)num, type };
    }
    return ifc;
}

// -- the table --------------------------------------------------------------

TEST(builtin_shaders, table_holds_every_program_file_in_order)
{
    // Builds the whole expected list of names from the program table, then compares it row by row.
    // Each program contributes its vertex and fragment files, every text followed by its document,
    // and its geometry pair last when it has one.
    std::vector<std::string> expected;
    for (auto &p : programs) {
        for (auto *suffix : { ".vert", ".vert.json", ".frag", ".frag.json" })
            expected.push_back(p.name + suffix);
        if (!p.geom_blocks.empty()) {
            expected.push_back(p.name + ".geom");
            expected.push_back(p.name + ".geom.json");
        }
    }
    // Twenty programs with four files each make 80, and the geometry pairs of shadow and
    // shadow_vsm add 4. This count guards the expectation itself, and the next one guards the
    // index into it: both must hold before the loop may read expected[i].
    ASSERT_EQ(expected.size(), 84u);
    ASSERT_EQ(nr_builtin_shaders, 84);

    for (int i = 0; i < nr_builtin_shaders; i++) {
        const builtin_file &f = builtin_shaders[i];
        EXPECT_EQ(f.name, expected[i]) << "row " << i;
        ASSERT_NE(f.contents, nullptr) << f.name;
        // Together with the strlen check this proves that the terminator sits exactly at the
        // stored size and that no NUL lies inside the text. Both kinds of reader then see the same
        // bytes: text() goes by the size, json_decode() by the terminator.
        EXPECT_EQ(f.contents[f.size], '\0') << f.name;
        EXPECT_EQ(strlen(f.contents), f.size) << f.name;
        EXPECT_GT(f.size, 0u) << f.name;
    }
}

// Checks that files with the same content are stored once. Each group names the row taken as the
// owner and the rows that must point at the same storage.
TEST(builtin_shaders, shared_texts_are_one_text)
{
    struct group {
        std::string owner;
        names       sharers;
    };
    const std::vector<group> groups = {
        { "glyph.vert", { "contrast.vert", "sobel.vert", "sobel-msaa.vert", "laplace.vert",
                          "smaa-blend-weights.vert", "smaa-neighborhood-blend.vert", "combine.vert",
                          "hblur.vert", "vblur.vert", "downsample.vert", "upsample.vert", "ssao.vert" } },
        { "ui.frag", { "glyph.frag" } },
        { "shadow.geom", { "shadow_vsm.geom" } },
        { "hblur.frag.json", { "vblur.frag.json", "downsample.frag.json" } },
    };

    for (auto &g : groups) {
        const builtin_file *owner = row(g.owner);
        ASSERT_NE(owner, nullptr) << g.owner;
        for (auto &name : g.sharers) {
            const builtin_file *f = row(name);
            ASSERT_NE(f, nullptr) << name;
            // For character pointers EXPECT_EQ compares addresses, not characters. A second copy
            // of the same text would therefore fail here, which is the point of the test.
            EXPECT_EQ(f->contents, owner->contents) << name << " is not " << g.owner;
            EXPECT_EQ(f->size, owner->size) << name;
            // Texts that are shared must share their documents too: glyph.frag points at the text
            // of ui.frag, so glyph.frag.json must point at ui.frag.json. A name that is itself a
            // document has no such companion and skips this step.
            const builtin_file *doc = row(name + ".json");
            if (doc && !strstr(name.c_str(), ".json")) {
                EXPECT_EQ(doc->contents, row(g.owner + ".json")->contents) << name << ".json";
            }
        }
    }

    // The UI quad keeps its texture coordinate, the shared quad flips it.
    EXPECT_NE(row("ui.vert")->contents, row("glyph.vert")->contents);
}

// -- reflection documents ---------------------------------------------------

TEST(builtin_shaders, reflection_documents_match_the_tables)
{
    for (auto &p : programs) {
        // Pairs each stage file with the blocks it should use. The pointers go into the static
        // program table, so they stay good through the loop and nothing is copied.
        const std::vector<std::pair<std::string, const names *>> stages = {
            { p.name + ".vert", &p.vert_blocks },
            { p.name + ".frag", &p.frag_blocks },
            { p.name + ".geom", &p.geom_blocks },
        };
        for (auto &[file, expected_blocks] : stages) {
            // The last four characters of the file name are the stage, and they are also the
            // spelling the document must use for the mode of its entry point.
            std::string mode = file.substr(file.size() - 4);
            if (mode == "geom" && p.geom_blocks.empty())
                continue;
            // An absent document reads as an empty string and stops the test here, before the
            // parser is handed nothing to work on.
            std::string src = text(file + ".json");
            ASSERT_FALSE(src.empty()) << file << ".json";
            JsonNode *doc = json_decode(src.c_str());
            ASSERT_NE(doc, nullptr) << file << ".json does not parse";

            auto eps = json_objects(doc, "entryPoints");
            ASSERT_EQ(eps.size(), 1u) << file;
            EXPECT_STREQ(json_str(eps[0], "name"), "main") << file;
            EXPECT_STREQ(json_str(eps[0], "mode"), mode.c_str()) << file;

            interface ifc = doc_interface(doc, file + ".json");

            // The names are gathered into a set first and compared after the loop. That way a
            // block that is declared but not expected and one that is expected but absent both
            // fail, while the loop itself checks that each binding agrees with the block table.
            std::set<std::string> ubo_names;
            for (auto &[name, binding] : ifc.ubos) {
                ubo_names.insert(name);
                const block_row *b = find_block(name);
                ASSERT_NE(b, nullptr) << file << ": block " << name;
                EXPECT_EQ(binding, b->binding) << file << ": block " << name;
            }
            EXPECT_EQ(ubo_names, as_set(*expected_blocks)) << file;

            // Block sizes and member offsets, through the "types" the ubos name.
            JsonNode *types = json_find_member(doc, "types");
            // A second walk over the blocks, this time for their layout. Each entry's "type" is a
            // key into the document's "types" object, and the member list hangs off that. Array
            // lengths are not compared here; the text test and the driver test cover them.
            for (JsonNode *u : json_objects(doc, "ubos")) {
                const block_row *b = find_block(json_str(u, "name"));
                if (!b)
                    continue;
                double size = 0;
                EXPECT_TRUE(json_num(u, "block_size", &size) && (int)size == b->size) << file << ": " << b->name;
                const char *type = json_str(u, "type");
                JsonNode *t = type ? json_find_member(types, type) : nullptr;
                ASSERT_NE(t, nullptr) << file << ": type of " << b->name;
                auto ms = json_objects(t, "members");
                // Has to be fatal: the loop below indexes the table's members with the document's
                // count.
                ASSERT_EQ(ms.size(), b->members.size()) << file << ": " << b->name;
                for (size_t i = 0; i < ms.size(); i++) {
                    double off = -1;
                    EXPECT_STREQ(json_str(ms[i], "name"), b->members[i].name.c_str()) << file;
                    EXPECT_STREQ(json_str(ms[i], "type"), b->members[i].type.c_str()) << file;
                    EXPECT_TRUE(json_num(ms[i], "offset", &off) && (int)off == b->members[i].offset)
                        << file << ": " << b->members[i].name;
                }
            }

            // Stays empty for vertex and geometry stages, so the comparison also states that no
            // sampler may appear in those documents.
            std::map<std::string, std::pair<int, std::string>> textures;
            if (mode == "frag")
                for (auto &s : p.textures)
                    textures[s.name] = { s.slot, s.type };
            EXPECT_EQ(ifc.textures, textures) << file;

            if (mode == "vert") {
                std::map<std::string, int> inputs;
                // attributes.at() throws for a name with no number. A new vertex input therefore
                // needs an entry in the attribute map before a program row may list it.
                for (auto &name : p.inputs)
                    inputs[name] = attributes.at(name);
                EXPECT_EQ(ifc.inputs, inputs) << file;
            }
            if (mode == "frag") {
                // Only the number of outputs is held against the table. Their names and locations
                // are compared with the text in the next test, and the linked program's locations
                // with the range from 0 up in the driver test.
                EXPECT_EQ((int)ifc.outputs.size(), p.outputs) << file;
            }

            json_delete(doc);
        }
    }
}

// Closes the triangle: the test above holds documents against the tables, this one holds them
// against the GLSL they describe. It goes over the rows of the file table, so a document is
// checked even if no program row leads to it.
TEST(builtin_shaders, reflection_documents_match_their_texts)
{
    for (int i = 0; i < nr_builtin_shaders; i++) {
        std::string name = builtin_shaders[i].name;
        // The length test comes first because size() - 5 is unsigned and would wrap to a huge
        // position for a shorter name.
        if (name.size() < 5 || name.substr(name.size() - 5) != ".json")
            continue;
        std::string stage = name.substr(0, name.size() - 5);
        ASSERT_NE(row(stage), nullptr) << name << " has no text";

        JsonNode *doc = json_decode(builtin_shaders[i].contents);
        ASSERT_NE(doc, nullptr) << name;
        // The interface owns copies of its strings, which is what allows the document to be
        // deleted before the comparison below.
        interface from_doc = doc_interface(doc, name);
        json_delete(doc);
        interface from_text = text_interface(text(stage));

        EXPECT_EQ(from_doc.inputs, from_text.inputs) << name;
        EXPECT_EQ(from_doc.outputs, from_text.outputs) << name;
        EXPECT_EQ(from_doc.ubos, from_text.ubos) << name;
        EXPECT_EQ(from_doc.textures, from_text.textures) << name;
    }
}

// Every block a text declares has the members of the block table, in order,
// so std140 gives them the engine's offsets.
TEST(builtin_shaders, texts_declare_blocks_as_laid_out)
{
    // Looks at the texts only, skipping the documents. The count is asserted before the members
    // are compared by index, and blocks missing from the table stop the test, so a block added to
    // a shader must be added to the table as well.
    for (int i = 0; i < nr_builtin_shaders; i++) {
        std::string name = builtin_shaders[i].name;
        if (name.find(".json") != std::string::npos)
            continue;
        interface ifc = text_interface(text(name));
        for (auto &[block, got] : ifc.members) {
            const block_row *b = find_block(block);
            ASSERT_NE(b, nullptr) << name << ": block " << block;
            ASSERT_EQ(got.size(), b->members.size()) << name << ": " << block;
            for (size_t k = 0; k < got.size(); k++) {
                EXPECT_EQ(got[k].type, b->members[k].type) << name << ": " << block;
                EXPECT_EQ(got[k].name, b->members[k].name) << name << ": " << block;
                EXPECT_EQ(got[k].elements, b->members[k].elements) << name << ": " << b->members[k].name;
            }
        }
    }
}

// -- the GL driver ----------------------------------------------------------

struct builtin_shaders_gl : ::testing::Test {
    GLFWwindow *win = NULL;

    // A failed ASSERT here marks the set-up as fatally failed, so googletest skips the test body
    // but still calls TearDown(). That is why TearDown() has to cope with a window that was never
    // made.
    void SetUp() override
    {
        ASSERT_TRUE(glfwInit()) << "no display: run the tests through tools/with-display.sh";
        win = gl_test_window(16, 16, "shader test");
        ASSERT_NE(win, nullptr) << "no OpenGL 4.5 core context";
    }

    void TearDown() override
    {
        if (!win)
            return;
        // The streamed part is evaluated only when the expectation fails, so front() is never
        // called on an empty list.
        EXPECT_TRUE(gl_errors.empty()) << gl_errors.front();
        // GLFW stays initialised: terminating it unloads the GL driver, whose
        // own allocations would then show up as leaks.
        glfwDestroyWindow(win);
    }

    // Compile one stage; 0 on failure, with the compiler's log in *log.
    static GLuint compile(GLenum stage, const std::string &src, std::string *log)
    {
        // On success the caller owns the returned shader and must delete it. The log is filled in
        // both cases, so it can hold warnings from a stage that compiled.
        GLuint sh = glCreateShader(stage);
        const char *p = src.c_str();
        glShaderSource(sh, 1, &p, NULL);
        glCompileShader(sh);
        GLint ok = 0, len = 0;
        glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
        glGetShaderiv(sh, GL_INFO_LOG_LENGTH, &len);
        // GL counts the terminating NUL in the log length and reports 0 when there is no log. The
        // string is sized to that count first because GL writes straight into its storage.
        log->assign(len > 0 ? (size_t)len : 0, '\0');
        if (len > 0)
            glGetShaderInfoLog(sh, len, NULL, log->data());
        if (!ok) {
            glDeleteShader(sh);
            return 0;
        }
        return sh;
    }

    // Links a vertex and a fragment stage only; geometry stages are compiled by their own test and
    // take no part here. A failed program is deleted before 0 is returned, while the two shaders
    // remain the caller's in either case.
    static GLuint link(GLuint vs, GLuint fs, std::string *log)
    {
        GLuint prog = glCreateProgram();
        glAttachShader(prog, vs);
        glAttachShader(prog, fs);
        glLinkProgram(prog);
        GLint ok = 0, len = 0;
        glGetProgramiv(prog, GL_LINK_STATUS, &ok);
        glGetProgramiv(prog, GL_INFO_LOG_LENGTH, &len);
        log->assign(len > 0 ? (size_t)len : 0, '\0');
        if (len > 0)
            glGetProgramInfoLog(prog, len, NULL, log->data());
        if (!ok) {
            glDeleteProgram(prog);
            return 0;
        }
        return prog;
    }

    // A switch, when given, is defined after the fragment text's version
    // line, as the engine builds "program:SWITCH".
    static GLuint build(const program_row &p, const std::string &frag_switch = "")
    {
        std::string log;
        GLuint vs = compile(GL_VERTEX_SHADER, text(p.name + ".vert"), &log);
        EXPECT_NE(vs, 0u) << p.name << ".vert: " << log;
        std::string frag = text(p.name + ".frag");
        if (!frag_switch.empty()) {
            // GLSL wants the version directive ahead of any other code, so the definition goes in
            // just after the first newline. This relies on the directive being the text's first
            // line; for a text without any newline the definition is put at the end.
            size_t eol = frag.find('\n');
            frag.insert(eol == std::string::npos ? frag.size() : eol + 1,
                        "#define " + frag_switch + " 1\n");
        }
        GLuint fs = compile(GL_FRAGMENT_SHADER, frag, &log);
        EXPECT_NE(fs, 0u) << p.name << ".frag: " << log;
        if (!vs || !fs)
            return 0;
        GLuint prog = link(vs, fs, &log);
        EXPECT_NE(prog, 0u) << p.name << ": " << log;
        // Deleting a shader that is still attached only marks it. GL frees it when the program it
        // is attached to is deleted, so the caller has just the program to look after.
        glDeleteShader(vs);
        glDeleteShader(fs);
        return prog;
    }
};

// Asks GL for the name of an active resource and brings it into the form the tables use, so
// "light_pos[0]" comes back as "light_pos". The buffer starts as an empty string, which leaves an
// empty name if the query writes nothing.
static std::string resource_name(GLuint prog, GLenum iface, GLuint index)
{
    char buf[256] = "";
    glGetProgramResourceName(prog, iface, index, sizeof(buf), NULL, buf);
    std::string s = buf;
    // Arrays report their first element: "light_pos[0]".
    if (s.size() > 3 && s.substr(s.size() - 3) == "[0]")
        s.resize(s.size() - 3);
    return s;
}

TEST_F(builtin_shaders_gl, programs_link_with_the_engine_bindings)
{
    for (auto &p : programs) {
        GLuint prog = build(p);
        if (!prog)
            continue;

        // The blocks either stage may use. A driver may drop a block that the code never reads, so
        // the test demands that each active block is declared but not that each declared block is
        // active.
        std::set<std::string> declared = as_set(p.vert_blocks);
        for (auto &b : p.frag_blocks)
            declared.insert(b);

        // Active blocks: at the table's binding, every member at its offset.
        GLint nr_blocks = 0;
        glGetProgramInterfaceiv(prog, GL_UNIFORM_BLOCK, GL_ACTIVE_RESOURCES, &nr_blocks);
        for (GLint i = 0; i < nr_blocks; i++) {
            std::string name = resource_name(prog, GL_UNIFORM_BLOCK, i);
            const block_row *b = find_block(name);
            ASSERT_NE(b, nullptr) << p.name << ": block " << name;
            EXPECT_TRUE(declared.count(name)) << p.name << " uses " << name;

            // The values come back in the order the properties are listed: binding, buffer size,
            // number of variables.
            const GLenum props[] = { GL_BUFFER_BINDING, GL_BUFFER_DATA_SIZE, GL_NUM_ACTIVE_VARIABLES };
            GLint vals[3] = {};
            glGetProgramResourceiv(prog, GL_UNIFORM_BLOCK, i, 3, props, 3, NULL, vals);
            EXPECT_EQ(vals[0], b->binding) << p.name << ": " << name;
            // A driver may round a block's size up, for instance from 2588 to a multiple of 16, so
            // the reported size may be larger than the table's. A smaller one would mean that the
            // layouts differ.
            EXPECT_GE(vals[1], b->size) << p.name << ": " << name;
            // In a std140 block each member counts as active even if the shader never reads it,
            // and an array of basic type counts once. So the number matches the table's members
            // exactly, with light_pos and its 32 elements being one variable.
            EXPECT_EQ(vals[2], (GLint)b->members.size()) << p.name << ": " << name;

            // The indices returned here are positions in the GL_UNIFORM list, not in the block,
            // which is why the next queries use that interface. The vector is sized from the count
            // just read, so GL has room for each index.
            std::vector<GLint> vars(vals[2] > 0 ? vals[2] : 0);
            const GLenum active = GL_ACTIVE_VARIABLES;
            glGetProgramResourceiv(prog, GL_UNIFORM_BLOCK, i, 1, &active, (GLsizei)vars.size(), NULL, vars.data());
            for (GLint v : vars) {
                std::string mname = resource_name(prog, GL_UNIFORM, v);
                const GLenum off_prop[] = { GL_OFFSET, GL_ARRAY_SIZE };
                GLint off[2] = {};
                // GL reports an array size of 1 for a plain value, the same convention as the
                // table's element count, so one comparison serves both.
                glGetProgramResourceiv(prog, GL_UNIFORM, v, 2, off_prop, 2, NULL, off);
                bool found = false;
                for (auto &m : b->members)
                    if (m.name == mname) {
                        found = true;
                        EXPECT_EQ(off[0], m.offset) << p.name << ": " << name << "." << mname;
                        EXPECT_EQ(off[1], m.elements) << p.name << ": " << name << "." << mname;
                    }
                EXPECT_TRUE(found) << p.name << ": " << name << "." << mname;
            }
        }

        // Samplers outside blocks: at their texture slots.
        GLint nr_uniforms = 0;
        glGetProgramInterfaceiv(prog, GL_UNIFORM, GL_ACTIVE_RESOURCES, &nr_uniforms);
        for (GLint i = 0; i < nr_uniforms; i++) {
            const GLenum props[] = { GL_BLOCK_INDEX, GL_LOCATION };
            GLint vals[2] = {};
            glGetProgramResourceiv(prog, GL_UNIFORM, i, 2, props, 2, NULL, vals);
            // Members of a block carry that block's index and were checked above. What has -1
            // lives outside any block, and there only the program's samplers are accepted: any
            // other loose uniform fails the lookup below.
            if (vals[0] != -1)
                continue;
            std::string name = resource_name(prog, GL_UNIFORM, i);
            const sampler_row *s = nullptr;
            for (auto &t : p.textures)
                if (t.name == name)
                    s = &t;
            ASSERT_NE(s, nullptr) << p.name << ": uniform " << name << " outside any block";
            GLint slot = -1;
            // Reads the sampler uniform's current value. Nothing has set it since linking, so it
            // is the binding written in the shader, which is the texture unit the program will
            // read from.
            glGetUniformiv(prog, vals[1], &slot);
            EXPECT_EQ(slot, s->slot) << p.name << ": " << name;
        }

        // Vertex inputs at their variable numbers.
        GLint nr_inputs = 0;
        glGetProgramInterfaceiv(prog, GL_PROGRAM_INPUT, GL_ACTIVE_RESOURCES, &nr_inputs);
        for (GLint i = 0; i < nr_inputs; i++) {
            std::string name = resource_name(prog, GL_PROGRAM_INPUT, i);
            // Built-in inputs such as gl_VertexID can be listed as active too. They have no
            // attribute number, so they are left out.
            if (name.rfind("gl_", 0) == 0)
                continue;
            ASSERT_TRUE(attributes.count(name)) << p.name << ": input " << name;
            // Asks the linked program for the location, so this checks what the driver assigned.
            // Inputs the shader declares but does not read may be absent from the list, and that
            // is accepted.
            EXPECT_EQ(glGetProgramResourceLocation(prog, GL_PROGRAM_INPUT, name.c_str()), attributes.at(name))
                << p.name << ": " << name;
        }

        // Colour outputs: locations 0 up, one per target.
        GLint nr_outputs = 0;
        glGetProgramInterfaceiv(prog, GL_PROGRAM_OUTPUT, GL_ACTIVE_RESOURCES, &nr_outputs);
        std::set<GLint> locations;
        for (GLint i = 0; i < nr_outputs; i++) {
            std::string name = resource_name(prog, GL_PROGRAM_OUTPUT, i);
            locations.insert(glGetProgramResourceLocation(prog, GL_PROGRAM_OUTPUT, name.c_str()));
        }
        // Comparing sets demands exactly the locations 0 to outputs - 1, without gaps. For
        // "shadow", which writes no colour, both sets are empty.
        std::set<GLint> expected;
        for (int k = 0; k < p.outputs; k++)
            expected.insert(k);
        EXPECT_EQ(locations, expected) << p.name;

        glDeleteProgram(prog);
    }
}

TEST_F(builtin_shaders_gl, geometry_texts_compile)
{
    for (auto &p : programs) {
        if (p.geom_blocks.empty())
            continue;
        std::string log;
        GLuint gs = compile(GL_GEOMETRY_SHADER, text(p.name + ".geom"), &log);
        EXPECT_NE(gs, 0u) << p.name << ".geom: " << log;
        // GL ignores the name 0, so this is fine after a failed compile as well.
        glDeleteShader(gs);
    }
}

// -- drawing with the programs ----------------------------------------------

// A small float target, a full-screen quad in the engine's 80-byte vertex,
// the twelve blocks as zeroed buffers at their bindings and textures at
// their slots. Offscreen targets keep row 0 at the top, as the engine's do.
struct builtin_shaders_draw : builtin_shaders_gl {
    static constexpr int W = 4, H = 4;
    // GL names start at 0 and the delete calls ignore 0, so a set-up that stopped half way can
    // still be torn down.
    GLuint                                      fbo = 0, target = 0, depth = 0, vao = 0, vbo = 0;
    // Indexed by binding number. The blocks use 1 to 12, so entry 0 stays unused and exists to
    // spare an offset in each access.
    GLuint                                      ubo[13] = {};
    // A copy in memory of each block's bytes, keyed by block name. set() changes it first and then
    // uploads the changed part, so it mirrors what the buffers hold.
    std::map<std::string, std::vector<char>>    data;
    // Textures made during a test. Filling a slot again binds a new texture and leaves the earlier
    // one alive here until TearDown(), so a test may refill a slot as often as it likes.
    std::vector<GLuint>                         textures;

    // The field order fixes the attribute offsets in SetUp(): 12 bytes of position, 8 of texture
    // coordinate, 12 of normal and three times 16 give 0, 12, 20, 32, 48 and 64, with 80 in total.
    // A change here needs the same change there.
    struct vertex {
        float    position[3];
        float    tex[2];
        float    normal[3];
        float    tangent[4];
        uint32_t joints[4];
        float    weights[4];
    };

    void SetUp() override
    {
        builtin_shaders_gl::SetUp();
        // An ASSERT that fails inside the base set-up returns from that function alone, so this
        // one would carry on and call GL without a context. The missing window is the sign to
        // stop.
        if (!win)
            return;
        // With this setting clip y = 1 lands in row 0 and clip depth 0 becomes window depth 0. The
        // quad lies at z = 0, so it is drawn at the near end of the depth range; under GL's
        // default mapping it would be at 0.5. Expected pixels in the tests below depend on both.
        glClipControl(GL_UPPER_LEFT, GL_ZERO_TO_ONE);

        glCreateTextures(GL_TEXTURE_2D, 1, &target);
        // A 32-bit float target keeps values below 0 and above 1. The tests need that: they clear
        // to -7 to expose pixels that were not drawn, and some expected results are as large as 2.
        glTextureStorage2D(target, 1, GL_RGBA32F, W, H);
        glCreateTextures(GL_TEXTURE_2D, 1, &depth);
        glTextureStorage2D(depth, 1, GL_DEPTH_COMPONENT32F, W, H);
        glCreateFramebuffers(1, &fbo);
        glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, target, 0);
        glNamedFramebufferTexture(fbo, GL_DEPTH_ATTACHMENT, depth, 0);

        // Texture coordinates with v running up the quad, as the engine's
        // quad model has them.
        // The quad faces +z, its tangent runs along +x.
        const vertex quad[6] = {
            { { -1, -1, 0 }, { 0, 0 }, { 0, 0, 1 }, { 1, 0, 0, 1 } },
            { { 1, -1, 0 }, { 1, 0 }, { 0, 0, 1 }, { 1, 0, 0, 1 } },
            { { 1, 1, 0 }, { 1, 1 }, { 0, 0, 1 }, { 1, 0, 0, 1 } },
            { { -1, -1, 0 }, { 0, 0 }, { 0, 0, 1 }, { 1, 0, 0, 1 } },
            { { 1, 1, 0 }, { 1, 1 }, { 0, 0, 1 }, { 1, 0, 0, 1 } },
            { { -1, 1, 0 }, { 0, 1 }, { 0, 0, 1 }, { 1, 0, 0, 1 } },
        };
        glCreateBuffers(1, &vbo);
        glNamedBufferStorage(vbo, sizeof(quad), quad, 0);
        glCreateVertexArrays(1, &vao);
        glVertexArrayVertexBuffer(vao, 0, vbo, 0, sizeof(vertex));
        // Byte offsets of the vertex fields, in the order of the attribute numbers. The loop uses
        // k as the attribute number, so the entries must keep that order: 0 position, 1 tex, up to
        // 5 weights.
        const GLuint offsets[6] = { 0, 12, 20, 32, 48, 64 };
        const GLint comps[6] = { 3, 2, 3, 4, 4, 4 };
        for (GLuint k = 0; k < 6; k++) {
            // Attribute 4 holds joint numbers. The integer form hands them to the shader as they
            // are; the other form would convert them to floating point, which does not suit an
            // integer input.
            glEnableVertexArrayAttrib(vao, k);
            if (k == 4)
                glVertexArrayAttribIFormat(vao, k, comps[k], GL_UNSIGNED_INT, offsets[k]);
            else
                glVertexArrayAttribFormat(vao, k, comps[k], GL_FLOAT, GL_FALSE, offsets[k]);
            glVertexArrayAttribBinding(vao, k, 0);
        }

        // Gives each block of the table a zeroed buffer at its binding. The bindings stay in place
        // for the whole test, so a program finds its blocks without further calls, and whatever a
        // test leaves unset reads as 0: no lights, no skinning, no HDR, no edge antialiasing.
        for (auto &b : blocks) {
            data[b.name].assign((size_t)b.size, 0);
            glCreateBuffers(1, &ubo[b.binding]);
            glNamedBufferData(ubo[b.binding], b.size, data[b.name].data(), GL_DYNAMIC_DRAW);
            glBindBufferBase(GL_UNIFORM_BUFFER, b.binding, ubo[b.binding]);
        }
        // Every transform the quad passes through is the identity.
        const float identity[16] = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 };
        // Only these four matrices are set. The shadow and joint matrices stay zero, so a test
        // that reads shadows has to set shadow_mvp itself.
        for (auto *m : { "trans", "proj", "view", "inverse_view" })
            set(m, identity, 16);
    }

    void TearDown() override
    {
        // The GL objects go first, while the context still exists; the base class destroys the
        // window after that.
        if (win) {
            glDeleteTextures((GLsizei)textures.size(), textures.data());
            glDeleteBuffers(13, ubo);
            glDeleteVertexArrays(1, &vao);
            glDeleteBuffers(1, &vbo);
            glDeleteFramebuffers(1, &fbo);
            glDeleteTextures(1, &target);
            glDeleteTextures(1, &depth);
        }
        builtin_shaders_gl::TearDown();
    }

    // Write a block member (its first element onwards, 4-byte words).
    template <typename T>
    void set(const std::string &name, const T *values, int words, int element = 0)
    {
        // Words are copied bit for bit, so the type has to be as wide as a GLSL float or int.
        // Passing doubles would compile without this check and upload nonsense.
        static_assert(sizeof(T) == 4);
        for (auto &b : blocks)
            for (auto &m : b.members) {
                if (m.name != name)
                    continue;
                // In std140 an array of scalars or vec3 has a step of 16 bytes and one of mat4 a
                // step of 64. For example element 2 of light_dir starts at 1024 + 2 * 16 = 1056. A
                // plain member has step 0, so the element argument has no effect on it. The
                // element must lie inside the array: nothing here checks it.
                int stride = m.elements > 1 ? (m.type == "mat4" ? 64 : 16) : 0;
                int off = m.offset + element * stride;
                memcpy(data[b.name].data() + off, values, (size_t)words * 4);
                // Uploads just the words that changed, from the copy, at the same offset. The
                // search stops at the first member with the name, which works because member names
                // are unique across the block table.
                glNamedBufferSubData(ubo[b.binding], off, words * 4, data[b.name].data() + off);
                return;
            }
        ADD_FAILURE() << "no member " << name;
    }

    // These shorthands write to element 0 of an array member, so set3("light_color", ...) sets the
    // colour of light 0 alone.
    void setf(const std::string &name, float v) { set(name, &v, 1); }
    void seti(const std::string &name, int v) { set(name, &v, 1); }
    void set3(const std::string &name, float x, float y, float z)
    {
        const float v[3] = { x, y, z };
        set(name, v, 3);
    }

    // A w x h RGBA float texture at a slot, rows top first, nearest filtering.
    void texture(int slot, int w, int h, const std::vector<float> &rgba)
    {
        // Expects w * h * 4 floats; GL reads that many from the vector whatever its length. The
        // storage has a fixed size once made, which is one reason for a new texture on each call.
        GLuint t = 0;
        glCreateTextures(GL_TEXTURE_2D, 1, &t);
        glTextureStorage2D(t, 1, GL_RGBA32F, w, h);
        glTextureSubImage2D(t, 0, 0, 0, w, h, GL_RGBA, GL_FLOAT, rgba.data());
        glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        // Reads beyond the border return the border texel. The edge programs look at neighbouring
        // pixels, and the expected values computed on the CPU clamp their coordinates in the same
        // way.
        glTextureParameteri(t, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTextureParameteri(t, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glBindTextureUnit(slot, t);
        textures.push_back(t);
    }

    // One colour everywhere.
    void fill(int slot, float r, float g, float b, float a)
    {
        // One texel is enough: with clamping, a read at any coordinate returns it.
        texture(slot, 1, 1, { r, g, b, a });
    }

    // A 1 x 1 RGBA float array at a slot, one colour per layer.
    void fill_layers(int slot, const std::vector<std::vector<float>> &layers)
    {
        // Each layer needs four floats. No wrap mode is set because a layer has a single texel, so
        // a repeated coordinate finds the same one.
        GLuint t = 0;
        auto n = (GLsizei)layers.size();
        glCreateTextures(GL_TEXTURE_2D_ARRAY, 1, &t);
        glTextureStorage3D(t, 1, GL_RGBA32F, 1, 1, n);
        for (GLsizei i = 0; i < n; i++)
            glTextureSubImage3D(t, 0, 0, 0, i, 1, 1, 1, GL_RGBA, GL_FLOAT, layers[i].data());
        glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glBindTextureUnit(slot, t);
        textures.push_back(t);
    }

    // An identity colour-grading table at the table's slot: the graded
    // colour is the scene colour.
    void identity_lut()
    {
        GLuint lut = 0;
        glCreateTextures(GL_TEXTURE_3D, 1, &lut);
        glTextureStorage3D(lut, 1, GL_RGBA32F, 2, 2, 2);
        // The eight corners of the colour cube, with red changing fastest because it is the x axis
        // of the texture, then green, then blue. Each corner holds its own coordinates, and linear
        // filtering fills in the colours between them.
        std::vector<float> cube;
        for (int b = 0; b < 2; b++)
            for (int g = 0; g < 2; g++)
                for (int r = 0; r < 2; r++)
                    cube.insert(cube.end(), { (float)r, (float)g, (float)b, 1.0f });
        glTextureSubImage3D(lut, 0, 0, 0, 0, 2, 2, 2, GL_RGBA, GL_FLOAT, cube.data());
        glTextureParameteri(lut, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTextureParameteri(lut, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glBindTextureUnit(5, lut);
        textures.push_back(lut);
    }

    // The four shadow cascades, every one the same.
    void fill_cascades(float r, float g, float b, float a)
    {
        fill_layers(4, { { r, g, b, a }, { r, g, b, a }, { r, g, b, a }, { r, g, b, a } });
    }

    // Every cascade's view of the light 2 mm across: the map's one texel is
    // that wide, so the variance read, which looks the map up from a point
    // lifted off the quad by up to two texels, and the filtered read, whose
    // cone widens by texels, both stay well within the map's depth range.
    void fine_light_views()
    {
        // Scales x and y by 1000 and leaves depth alone. The clip range from -1 to 1 is 2 units
        // wide, so it covers 2 / 1000 = 0.002 units of the scene, while a point's depth reaches
        // the shadow lookup unchanged.
        const float fine[16] = { 1000, 0, 0, 0, 0, 1000, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 };
        for (int i = 0; i < 4; i++)
            set("shadow_mvp", fine, 16, i);
    }

    // Draw the quad with a program into n targets; each read back, row 0 first.
    std::vector<std::vector<float>> draw_targets(const std::string &program, int n)
    {
        // Starts with the same -7 the targets are cleared to. A test that goes on after a failed
        // build then sees values that no expected result contains, not something that might pass.
        std::vector<std::vector<float>> out(n, std::vector<float>(W * H * 4, -7.0f));
        const program_row *p = nullptr;
        for (auto &q : programs)
            if (q.name == program)
                p = &q;
        GLuint prog = p ? build(*p) : 0;
        if (!prog) {
            // Reached for an unknown name and for a program that did not build. In the second case
            // build() has already reported the compiler's or linker's log.
            ADD_FAILURE() << "no program " << program;
            return out;
        }

        std::vector<GLuint> tex(n);
        std::vector<GLenum> bufs(n);
        GLuint mrt = 0;
        glCreateFramebuffers(1, &mrt);
        // The targets are made fresh for each call and deleted at the end, so no result can leak
        // from one draw into the next. Only the depth texture is shared, and it is not cleared
        // here: with the depth test off, as GL starts, its contents have no effect.
        glCreateTextures(GL_TEXTURE_2D, n, tex.data());
        for (int i = 0; i < n; i++) {
            glTextureStorage2D(tex[i], 1, GL_RGBA32F, W, H);
            glNamedFramebufferTexture(mrt, GL_COLOR_ATTACHMENT0 + i, tex[i], 0);
            bufs[i] = GL_COLOR_ATTACHMENT0 + i;
        }
        glNamedFramebufferTexture(mrt, GL_DEPTH_ATTACHMENT, depth, 0);
        // Routes fragment output i to attachment i. With n below the program's number of outputs
        // the others are discarded, which lets the lighting tests draw "model" with n = 1 and look
        // at its colour alone.
        glNamedFramebufferDrawBuffers(mrt, n, bufs.data());

        glBindFramebuffer(GL_FRAMEBUFFER, mrt);
        glViewport(0, 0, W, H);
        const float c[4] = { -7.0f, -7.0f, -7.0f, -7.0f };
        // The index here counts draw buffers, not textures, so it depends on the call above having
        // set all n of them.
        for (int i = 0; i < n; i++)
            glClearBufferfv(GL_COLOR, i, c);
        glUseProgram(prog);
        glBindVertexArray(vao);
        glDrawArrays(GL_TRIANGLES, 0, 6);
        // Reads the texture directly, so row 0 of the result is row 0 of the target. The size is
        // given in bytes: 4 * 4 pixels with four floats of 4 bytes make 256.
        for (int i = 0; i < n; i++)
            glGetTextureImage(tex[i], 0, GL_RGBA, GL_FLOAT, (GLsizei)(out[i].size() * 4), out[i].data());
        glUseProgram(0);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &mrt);
        glDeleteTextures(n, tex.data());
        glDeleteProgram(prog);
        return out;
    }

    // Draw the quad with a program and read the target back, row 0 first.
    std::vector<float> draw(const std::string &program, float clear = -7.0f,
                            const std::string &frag_switch = "")
    {
        const program_row *p = nullptr;
        for (auto &q : programs)
            if (q.name == program)
                p = &q;
        // An unknown program or a failed build returns zeros, with the failure already recorded.
        // Expected values of 0 could match these, so the recorded failure is what makes the test
        // fail.
        std::vector<float> px(W * H * 4, 0.0f);
        if (!p) {
            ADD_FAILURE() << "no program " << program;
            return px;
        }
        GLuint prog = build(*p, frag_switch);
        if (!prog)
            return px;

        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glViewport(0, 0, W, H);
        // The target is reused by each call, so clearing it is what separates one draw from the
        // next. A pixel that a program fails to write keeps the clear value.
        const float c[4] = { clear, clear, clear, clear };
        glClearBufferfv(GL_COLOR, 0, c);
        glUseProgram(prog);
        glBindVertexArray(vao);
        glDrawArrays(GL_TRIANGLES, 0, 6);
        glGetTextureImage(target, 0, GL_RGBA, GL_FLOAT, (GLsizei)(px.size() * 4), px.data());
        glUseProgram(0);
        glDeleteProgram(prog);
        return px;
    }

    static std::vector<float> pixel(const std::vector<float> &px, int x, int y)
    {
        // Four floats per pixel, rows one after another: pixel (1, 1) starts at (1 * 4 + 1) * 4 =
        // 20.
        return { px[(y * W + x) * 4], px[(y * W + x) * 4 + 1], px[(y * W + x) * 4 + 2], px[(y * W + x) * 4 + 3] };
    }
};

static void expect_near(const std::vector<float> &got, const std::vector<float> &want, const std::string &what,
                        float tolerance = 1e-4f)
{
    // Fatal because the loop indexes both vectors with one count. It ends this helper only, not
    // the calling test. A failure is reported at a line in here, so the text in what must say
    // which case it was.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_NEAR(got[i], want[i], tolerance) << what << ", component " << i;
}

TEST_F(builtin_shaders_draw, ui_applies_the_entity_colour_modes)
{
    // The mode is a set of bits: in these rows 0x01 and 0x02 act on the colour, 0x04, 0x08 and
    // 0x10 on the alpha. The combined rows show which bit prevails. 0x18 multiplies the two
    // alphas, 0.5 * 0.5 = 0.25, and with 0x04 added the entity's 0.5 is taken whatever the texel
    // holds.
    struct mode_case {
        const char          *what;
        int                 mode;
        std::vector<float>  texel;
        std::vector<float>  want;
    };
    // The entity colour is (0.2, 0.4, 0.6, 0.5).
    const std::vector<mode_case> cases = {
        { "none", 0x00, { 0.9f, 0.8f, 0.7f, 1.0f }, { 0.9f, 0.8f, 0.7f, 1.0f } },
        { "replace rgb", 0x01, { 0.9f, 0.8f, 0.7f, 1.0f }, { 0.2f, 0.4f, 0.6f, 1.0f } },
        { "set rgb on empty", 0x02, { 0, 0, 0, 0 }, { 0, 0, 0, 0 } },
        { "set rgb on clear white", 0x02, { 1, 1, 1, 0 }, { 0.2f, 0.4f, 0.6f, 0 } },
        { "replace and set rgb", 0x03, { 0, 0, 0, 0 }, { 0.2f, 0.4f, 0.6f, 0 } },
        { "replace alpha", 0x04, { 0.9f, 0.8f, 0.7f, 1.0f }, { 0.9f, 0.8f, 0.7f, 0.5f } },
        { "set alpha on clear", 0x08, { 0.9f, 0.8f, 0.7f, 0 }, { 0.9f, 0.8f, 0.7f, 0 } },
        { "set alpha on opaque", 0x08, { 0.9f, 0.8f, 0.7f, 1 }, { 0.9f, 0.8f, 0.7f, 0.5f } },
        { "blend alpha", 0x10, { 0.9f, 0.8f, 0.7f, 1 }, { 0.9f, 0.8f, 0.7f, 0.5f } },
        { "blend over set alpha", 0x18, { 0.9f, 0.8f, 0.7f, 0.5f }, { 0.9f, 0.8f, 0.7f, 0.25f } },
        { "replace alpha wins", 0x1c, { 0.9f, 0.8f, 0.7f, 0.2f }, { 0.9f, 0.8f, 0.7f, 0.5f } },
    };
    const float entity[4] = { 0.2f, 0.4f, 0.6f, 0.5f };
    set("in_color", entity, 4);

    for (auto &c : cases) {
        fill(0, c.texel[0], c.texel[1], c.texel[2], c.texel[3]);
        seti("color_passthrough", c.mode);
        // Both programs run on each row. They share a fragment text, so they must agree; the one
        // pixel looked at is as good as any because the texture is a single colour.
        for (auto *prog : { "ui", "glyph" })
            expect_near(pixel(draw(prog), 1, 1), c.want, std::string(prog) + ": " + c.what);
    }
}

TEST_F(builtin_shaders_draw, glyph_shows_the_texture_upside_down_against_ui)
{
    // Rows 0 to 3 of a 1 x 4 texture hold 0, 1, 2, 3 in red.
    texture(0, 1, H, { 0, 0, 0, 1, 1, 0, 0, 1, 2, 0, 0, 1, 3, 0, 0, 1 });
    // The values can be compared exactly, since nearest filtering returns one texel and these
    // whole numbers are stored without loss in a float target.
    std::vector<float> ui = draw("ui"), glyph = draw("glyph");
    for (int y = 0; y < H; y++) {
        EXPECT_EQ(pixel(ui, 0, y)[0], pixel(glyph, 0, H - 1 - y)[0]) << "row " << y;
        // With four rows no row is its own mirror image, and each has a different value. So this
        // catches a glyph program that does not flip, which the line above alone would report less
        // directly.
        EXPECT_NE(pixel(ui, 0, y)[0], pixel(glyph, 0, y)[0]) << "row " << y;
    }
}

TEST_F(builtin_shaders_draw, debug_colours_transparent_black)
{
    const float entity[4] = { 0.2f, 0.4f, 0.6f, 0.5f };
    set("in_color", entity, 4);
    // This program has no texture, so the colour the modes start from is transparent black. Mode
    // 0x05 combines the two replace bits and yields the entity colour with its alpha, while 0x02
    // and 0x08 have nothing to act on and leave zeros.
    const std::vector<std::pair<int, std::vector<float>>> cases = {
        { 0x00, { 0, 0, 0, 0 } },
        { 0x01, { 0.2f, 0.4f, 0.6f, 0 } },
        { 0x02, { 0, 0, 0, 0 } },
        { 0x05, { 0.2f, 0.4f, 0.6f, 0.5f } },
        { 0x08, { 0, 0, 0, 0 } },
    };
    for (auto &[mode, want] : cases) {
        seti("color_passthrough", mode);
        expect_near(pixel(draw("debug"), 2, 2), want, "mode " + std::to_string(mode));
    }
}

TEST_F(builtin_shaders_draw, filters_keep_a_flat_image)
{
    // An even image stays even through the blurs (their weights sum to 1),
    // the downsample and contrast 0.
    fill(0, 0.25f, 0.5f, 0.75f, 1.0f);
    // The contrast value is never set, so it is the 0 of the cleared block. The wider tolerance
    // leaves room for rounding in the filter weights.
    for (auto *prog : { "hblur", "vblur", "downsample", "contrast" })
        expect_near(pixel(draw(prog), 1, 2), { 0.25f, 0.5f, 0.75f, 1.0f }, prog, 1e-3f);
}

TEST_F(builtin_shaders_draw, upsample_mixes_or_adds_the_bloom)
{
    fill(0, 0.8f, 0.8f, 0.8f, 1.0f);      // blurred
    fill(2, 0.2f, 0.4f, 0.0f, 1.0f);      // full-size emission
    struct bloom_case {
        int                 hdr;
        float               intensity, exposure;
        std::vector<float>  want;
    };
    // Without HDR the intensity mixes from emission to blur: 0.2 and 0.8 at 0.5 give 0.5, and
    // values outside 0 to 1 end at one of the two inputs. The HDR row expects 0.9 and 1.0, more
    // than either input holds, which no mix could give, so it shows that the two are added.
    const std::vector<bloom_case> cases = {
        { 0, 0.5f, 1.0f, { 0.5f, 0.6f, 0.4f, 1.0f } },
        { 0, 2.0f, 1.0f, { 0.8f, 0.8f, 0.8f, 1.0f } },     // the mix factor stops at 1
        { 0, -1.0f, 1.0f, { 0.2f, 0.4f, 0.0f, 1.0f } },
        { 1, 2.0f, 0.5f, { 0.9f, 1.0f, 0.8f, 1.0f } },
    };
    for (auto &c : cases) {
        seti("use_hdr", c.hdr);
        setf("bloom_intensity", c.intensity);
        setf("bloom_exposure", c.exposure);
        expect_near(pixel(draw("upsample"), 0, 0), c.want, "intensity " + std::to_string(c.intensity));
    }
}

TEST_F(builtin_shaders_draw, edge_programs_find_no_edge_on_flat_or_empty_areas)
{
    setf("near_plane", 0.1f);
    setf("far_plane", 100.0f);
    seti("laplace_kernel", 3);
    struct flat_case {
        const char          *what;
        std::vector<float>  depth, normal;
    };
    // An empty area is what the cleared targets and particles leave: depth
    // 0 and a normal divisor of 0.
    const std::vector<flat_case> cases = {
        { "flat surface", { 0.9f, 0, 0, 0 }, { 0.5f, 1.0f, 0.5f, 1.0f } },
        { "solid colour", { 0.9f, 0, 0, 0 }, { 0.3f, 0.2f, 0.1f, 0.5f } },
        { "empty", { 0, 0, 0, 0 }, { 0, 0, 0, 0 } },
    };
    for (auto &c : cases) {
        fill(0, c.depth[0], c.depth[1], c.depth[2], c.depth[3]);
        fill(1, c.normal[0], c.normal[1], c.normal[2], c.normal[3]);
        // A result of 1 means no edge. The image is one colour throughout, so any darker value
        // would come from the program itself, for example from a division by the empty area's 0.
        expect_near(pixel(draw("sobel"), 1, 1), { 1, 1, 1, 1 }, std::string("sobel: ") + c.what);
        expect_near(pixel(draw("laplace"), 1, 1), { 1, 0, 0, 1 }, std::string("laplace 3: ") + c.what);
        seti("laplace_kernel", 5);
        expect_near(pixel(draw("laplace"), 1, 1), { 1, 0, 0, 1 }, std::string("laplace 5: ") + c.what);
        // Puts the kernel back to 3, because the next case draws its first laplace check without
        // setting it.
        seti("laplace_kernel", 3);
    }
}

TEST_F(builtin_shaders_draw, edge_programs_at_the_border_of_empty_areas)
{
    setf("near_plane", 0.1f);
    setf("far_plane", 100.0f);
    seti("laplace_kernel", 3);
    struct border_case {
        const char  *what;
        float       empty_depth;
        bool        edge;       // the two columns at the border
    };
    // Left half drawn, right half empty (normal divisor 0). An empty texel
    // has no normal to differ from, so only a depth step makes an edge.
    const std::vector<border_case> cases = {
        { "depth step", 0.0f, true },
        { "same depth", 0.9f, false },
    };
    for (auto &c : cases) {
        std::vector<float> depth, normal;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                // Columns 0 and 1 are drawn, 2 and 3 are empty, and the rows are alike. So the
                // only step in the image runs between columns 1 and 2, and the two columns beside
                // it are where an edge may show.
                bool drawn = x < W / 2;
                depth.insert(depth.end(), { drawn ? 0.9f : c.empty_depth, 0, 0, 0 });
                if (drawn)
                    normal.insert(normal.end(), { 0.5f, 1.0f, 0.5f, 1.0f });
                else
                    normal.insert(normal.end(), { 0, 0, 0, 0 });
            }
        texture(0, W, H, depth);
        texture(1, W, H, normal);
        for (auto *prog : { "sobel", "laplace" }) {
            std::vector<float> px = draw(prog);
            for (int x = 0; x < W; x++) {
                float v = pixel(px, x, 1)[0];
                bool border = x == W / 2 - 1 || x == W / 2;
                // The outer columns see no step within one texel, so they must stay at 1 in both
                // cases. With equal depth the border columns must stay at 1 as well, even though
                // the stored normals differ there.
                if (c.edge && border) {
                    EXPECT_LT(v, 0.5f) << prog << ": " << c.what << ", column " << x;
                } else {
                    EXPECT_NEAR(v, 1.0f, 1e-4f) << prog << ": " << c.what << ", column " << x;
                }
            }
        }
    }
}

TEST_F(builtin_shaders_draw, smaa_weights_follow_the_edge_direction)
{
    struct weight_case {
        const char          *what;
        std::vector<float>  column;     // edge mask (1 no edge) of the columns 0 to 3, same in every row
        std::vector<float>  want;       // weights at column 1
    };
    // Vertical edges through column 1 have Gy = 0; the gradient's sign
    // picks the side whose weight it raises.
    const std::vector<weight_case> cases = {
        { "no edge", { 1, 1, 1, 1 }, { 0, 0, 0, 0 } },
        { "even edge", { 0.5f, 0.5f, 0.5f, 0.5f }, { 0, 0, 0, 0 } },
        { "edge begins here", { 1.0f, 0.5f, 0.5f, 0.5f }, { 2, 0, 0, 0 } },
        { "edge ends here", { 0.5f, 0.5f, 1.0f, 1.0f }, { 0, 2, 0, 0 } },
    };
    for (auto &c : cases) {
        std::vector<float> mask;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                mask.insert(mask.end(), { c.column[x], 0, 0, 1 });
        texture(0, W, H, mask);
        expect_near(pixel(draw("smaa-blend-weights"), 1, 1), c.want, c.what);
    }
}

// Built with EDGE_FACTOR, the weights program writes what the frame pass
// made of the weights and the edge mask: the pixel's colour darkened by its
// own edge and, weighted, by its four neighbours' (as the weights stood in
// an 8-bit target), over 1 plus the weights' sum; and that sum over 4.
TEST_F(builtin_shaders_draw, smaa_edge_factor_is_the_blend_of_the_weights)
{
    struct mask_case {
        const char          *what;
        std::vector<float>  mask;   // W x H edge mask (1 no edge), rows top first
    };
    const std::vector<mask_case> cases = {
        { "no edge", std::vector<float>(W * H, 1.0f) },
        { "vertical edge", { 1, 0.5f, 0.5f, 0.5f,  1, 0.5f, 0.5f, 0.5f,  1, 0.5f, 0.5f, 0.5f,
                             1, 0.5f, 0.5f, 0.5f } },
        { "corner", { 1, 1, 1, 1,  1, 0.2f, 0.4f, 1,  1, 0.6f, 0, 1,  1, 1, 1, 1 } },
        { "diagonal", { 0.1f, 1, 1, 1,  1, 0.3f, 1, 1,  1, 1, 0.7f, 1,  1, 1, 1, 0.9f } },
    };
    for (auto &c : cases) {
        std::vector<float> rgba;
        for (float m : c.mask)
            rgba.insert(rgba.end(), { m, 0, 0, 1 });
        texture(0, W, H, rgba);
        // The plain build supplies the weights and the switched build the factor, both from the
        // mask still bound at slot 0. The test thus checks the two builds against each other and
        // needs no expected numbers of its own.
        std::vector<float> weights = draw("smaa-blend-weights");
        std::vector<float> factor = draw("smaa-blend-weights", -7.0f, "EDGE_FACTOR");

        // Clamps the coordinates so that a neighbour outside the image is the border pixel, as the
        // texture's wrap mode gives it to the shader.
        auto edge = [&](int x, int y) {
            return c.mask[std::clamp(y, 0, H - 1) * W + std::clamp(x, 0, W - 1)];
        };
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                std::vector<float> w = pixel(weights, x, y);
                // Left, right, then the rows above and below in the texture.
                const int dx[4] = { -1, 1, 0, 0 }, dy[4] = { 0, 0, 1, -1 };
                float sum = 0.0f, blend = edge(x, y);
                for (int i = 0; i < 4; i++) {
                    // Cuts the weight to 0 to 1 and rounds it to a step of 1/255, the value an
                    // 8-bit target would have held. A weight of 2 becomes 1.
                    float q = std::round(std::clamp(w[i], 0.0f, 1.0f) * 255.0f) / 255.0f;
                    sum += q;
                    // Take pixel (1, 1) of the vertical edge, with weights 2, 0, 0, 0. Its own
                    // mask is 0.5, the left neighbour's is 1, and the first weight counts as 1, so
                    // blend is 0.5 + 1 * (1 - 0 * 1) = 1.5 and sum is 1. The program must then
                    // write 1.5 / 2 = 0.75 and 1 / 4 = 0.25.
                    blend += q * (1.0f - (1.0f - edge(x + dx[i], y + dy[i])) * q);
                }
                std::string what = std::string(c.what) + " at " + std::to_string(x) + ", " +
                                   std::to_string(y);
                std::vector<float> got = pixel(factor, x, y);
                expect_near({ got[0], got[1] }, { blend / (1.0f + sum), sum / 4.0f }, what);
            }
    }
}

TEST_F(builtin_shaders_draw, combine_fogs_by_distance)
{
    // Scene colour 0.5, no edges, no bloom, no occlusion, an identity-free
    // path: without HDR the output is the fogged colour, gamma encoded.
    fill(0, 0.5f, 0.5f, 0.5f, 1.0f);
    // Neutral inputs for the rest of the pass: black where a texture adds light, white where it
    // darkens. Slot 6 can be black because edge antialiasing is off and its factor is not applied.
    fill(2, 0, 0, 0, 1);
    fill(3, 1, 1, 1, 1);
    fill(4, 1, 1, 1, 1);
    fill(6, 0, 0, 0, 0);
    set3("fog_color", 1.0f, 1.0f, 1.0f);
    struct fog_case {
        const char  *what;
        float       distance, near, far;
        float       fog;
    };
    // The half-way row is (42.5 - 5) / (80 - 5) = 0.5. Fog is switched off by equal planes, which
    // leave a range of no width: the result must then jump from 0 at the planes to 1 beyond them,
    // without dividing 0 by 0.
    const std::vector<fog_case> cases = {
        { "nearer than the fog", 2.0f, 5.0f, 80.0f, 0.0f },
        { "half way", 42.5f, 5.0f, 80.0f, 0.5f },
        { "beyond the fog", 100.0f, 5.0f, 80.0f, 1.0f },
        { "fog off, nearer", 100.0f, 300.0f, 300.0f, 0.0f },
        { "fog off, at the planes", 300.0f, 300.0f, 300.0f, 0.0f },
        { "fog off, beyond", 400.0f, 300.0f, 300.0f, 1.0f },
    };
    for (auto &c : cases) {
        // The view position's z is negative in front of the camera, so a distance of 42.5 is
        // stored as -42.5.
        fill(1, 0, 0, -c.distance, 1);
        setf("fog_near", c.near);
        setf("fog_far", c.far);
        // The scene's 0.5 moves toward the white fog: a fog of 0.5 gives 0.75, which is then gamma
        // encoded for comparison.
        float linear = 0.5f + (1.0f - 0.5f) * c.fog;
        float want = powf(linear, 1.0f / 2.2f);
        expect_near(pixel(draw("combine"), 1, 1), { want, want, want, 1.0f }, c.what);
    }
}

// With edge antialiasing the colour is darkened by the factor the weights
// pass wrote, and the weights' sum thins the HDR edge darkening; without it
// the pixel's own edge darkens the colour, and the factor texel is white.
TEST_F(builtin_shaders_draw, combine_darkens_by_the_edge_factor)
{
    identity_lut();
    fill(0, 0.5f, 0.5f, 0.5f, 1.0f);
    fill(1, 0, 0, -1.0f, 1);
    fill(2, 0, 0, 0, 1);
    fill(3, 0.6f, 0.6f, 0.6f, 1);
    fill(4, 1, 1, 1, 1);
    // The surface is 1 unit away, far nearer than the fog begins, so fog plays no part in these
    // results.
    setf("fog_near", 200.0f);
    setf("fog_far", 400.0f);
    setf("lighting_exposure", 1.0f);

    struct factor_case {
        const char  *what;
        int         edge_aa, hdr;
        float       factor, quarter_sum;
        float       want;   // before the output encoding
    };
    // Must equal what slot 3 was filled with above, since the expected values are computed from
    // it.
    const float edge = 0.6f;
    // For the HDR row with antialiasing a quarter sum of 0.5 means a sum of 2, so the edge acts at
    // 0.75: 1 - exp(-0.15) is about 0.139, times 1 - 0.4 * 0.75 = 0.7 gives about 0.098. Without
    // antialiasing the full edge acts: about 0.259 * 0.6 = 0.156.
    const std::vector<factor_case> cases = {
        { "no antialiasing", 0, 0, 1.0f, 1.0f, 0.5f * edge },
        { "antialiasing", 1, 0, 0.3f, 0.5f, 0.5f * 0.3f },
        // Reinhard of the darkened colour, then the edge at 1 - 2 / 8.
        { "antialiasing, HDR", 1, 1, 0.3f, 0.5f,
          (1.0f - expf(-0.15f)) * (1.0f - (1.0f - edge) * 0.75f) },
        { "no antialiasing, HDR", 0, 1, 1.0f, 1.0f,
          (1.0f - expf(-0.5f * edge)) * (1.0f - (1.0f - edge) * 1.0f) },
    };
    for (auto &c : cases) {
        // Red carries the factor and green a quarter of the weights' sum, the two values the
        // EDGE_FACTOR build writes.
        fill(6, c.factor, c.quarter_sum, 1.0f, 1.0f);
        seti("use_edge_aa", c.edge_aa);
        seti("use_hdr", c.hdr);
        float want = powf(c.want, 1.0f / 2.2f);
        expect_near(pixel(draw("combine"), 1, 1), { want, want, want, 1.0f }, c.what, 1e-3f);
    }
}

// The HDR output path on CPU: display mapping with the knee, then PQ.
static float pq_of_mapped(float x, float white, float peak, float knee, float softness)
{
    // Works in units of the white level, so a peak of 1000 and a white of 200 give 5. The input
    // must be above 0, since the result is scaled by y2 / y.
    float peak_rel = peak / white;
    float y = x;    // a grey: its luminance is its value
    float y2 = y;
    if (y > knee) {
        // With scene 8, knee 1 and softness 16, t is 7 / 4 = 1.75 and the curve is log(29) /
        // log(17), about 1.19, so y2 is about 5.75. t is not held to 1, so results may pass the
        // peak. Softness 0 takes the straight branch, because the logarithm of 1 would divide by
        // zero, and returns 8.
        float t = (y - knee) / std::max(0.000001f, peak_rel - knee);
        float curve = softness > 0 ? logf(1 + softness * t) / logf(1 + softness) : t;
        y2 = knee + (peak_rel - knee) * curve;
    }
    // PQ encodes absolute brightness with 10000 nits as full scale. A scene value of 0.5 at a
    // white of 200 nits is 100 nits, so l is 0.01.
    float l = std::clamp(x * (y2 / y) * white / 10000.0f, 0.0f, 1.0f);
    const float m1 = 0.1593017578125f, c1 = 0.8359375f, c2 = 18.8515625f, c3 = 18.6875f, m2 = 78.84375f;
    float lm = powf(l, m1);
    return powf((c1 + c2 * lm) / (1 + c3 * lm), m2);
}

TEST_F(builtin_shaders_draw, combine_maps_hdr_output_through_the_knee)
{
    identity_lut();

    fill(1, 0, 0, -1.0f, 1);
    fill(2, 0, 0, 0, 1);
    fill(3, 1, 1, 1, 1);
    fill(4, 1, 1, 1, 1);
    fill(6, 0, 0, 0, 0);
    setf("fog_near", 50.0f);
    setf("fog_far", 80.0f);
    setf("lighting_exposure", 1.0f);
    seti("use_hdr", 1);
    seti("hdr_output", 1);
    setf("hdr_white_nits", 200.0f);
    setf("hdr_peak_nits", 1000.0f);
    setf("hdr_compress_knee", 1.0f);

    struct knee_case {
        float   scene, softness;
    };
    // Below the knee the value passes; above it the softness bends the
    // curve, and no softness leaves the straight line.
    const std::vector<knee_case> cases = { { 0.5f, 16.0f }, { 8.0f, 16.0f }, { 8.0f, 4.0f }, { 8.0f, 0.0f } };
    // The white, peak and knee passed to the CPU version must be those set in the blocks above.
    // The first case lies under the knee, so its softness has no effect.
    for (auto &c : cases) {
        fill(0, c.scene, c.scene, c.scene, 1.0f);
        setf("hdr_knee_softness", c.softness);
        float want = pq_of_mapped(c.scene, 200.0f, 1000.0f, 1.0f, c.softness);
        expect_near(pixel(draw("combine"), 1, 1), { want, want, want, 1.0f },
                    "scene " + std::to_string(c.scene) + ", softness " + std::to_string(c.softness), 2e-3f);
    }
}

TEST_F(builtin_shaders_draw, variance_shadows_store_linear_depth_moments)
{
    setf("near_plane", 0.5f);
    setf("far_plane", 40.0f);
    // GL writes depth only while the depth test is enabled. The function is set to ALWAYS because
    // draw() clears the colour but not the depth, and the quad must not lose against whatever the
    // texture happens to hold.
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_ALWAYS);
    // The quad lies at clip depth 0: the near plane.
    std::vector<float> px = draw("shadow_vsm");
    glDisable(GL_DEPTH_TEST);
    // The two moments are the depth and its square: 0.5 at the near plane and 0.5 * 0.5 = 0.25.
    expect_near({ pixel(px, 1, 1)[0], pixel(px, 1, 1)[1] }, { 0.5f, 0.25f }, "near plane");
}

TEST_F(builtin_shaders_draw, model_fills_the_six_targets)
{
    // A grey quad facing the camera, no lights in the table: what is lit is
    // the ambient term, which a shadow leaves as it is. Where light 0's
    // cascade (the last: every cascade distance is 0) holds an occluder in
    // its layer, the shadow outline marks the edge normal black. The other
    // layers hold nothing that shadows in either kind of map: a read of the
    // wrong layer shows.
    fill(0, 0.5f, 0.5f, 0.5f, 1.0f);
    fill(2, 0.6f, 0.6f, 0.6f, 1.0f);
    // The ambient result is this colour times the texture's 0.5: 0.1, 0.2 and 0.3. nr_lights stays
    // 0, so the light colour and the shadow tint set below must leave no trace in it.
    set3("light_ambient", 0.2f, 0.4f, 0.6f);
    set3("light_color", 1.0f, 0.5f, 0.25f);
    set3("shadow_tint", 0.4f, 0.4f, 0.4f);
    setf("bloom_threshold", 0.1f);
    setf("sobel_solid_id", 0.75f);
    seti("shadow_outline", 1);
    setf("shadow_outline_threshold", 0.5f);
    fine_light_views();
    setf("roughness", 0.5f);
    // Element 3 belongs to the last cascade, the one these cases look up.
    const float far = 50.0f;
    set("light_far", &far, 1, 3);

    struct model_case {
        const char          *what;
        float               light_z;        // light 0 shines along (0, 0, light_z)
        int                 vsm;
        std::vector<float>  map;            // the last cascade's layer
        float               intensity;      // bloom intensity
        int                 hdr, exclude, solid;
        std::vector<float>  color, emissive, edge_normal;
        float               edge_depth;
    };
    // The expected values shared by the rows. A normal is stored as n * 0.5 + 0.5, so the quad's
    // (0, 0, 1) becomes (0.5, 0.5, 1).
    const std::vector<float> ambient = { 0.1f, 0.2f, 0.3f, 2.0f };
    const std::vector<float> up = { 0.5f, 0.5f, 1.0f, 1.0f };
    const std::vector<float> black = { 0.0f, 0.0f, 0.0f, 1.0f };
    // Each row varies several settings at once, so read it by column. For positive intensities the
    // emission is (0.6 - 0.1) times the intensity: 1.0 at 2, 0.25 at 0.5 and 2.0 at 4. Only the
    // excluded row expects 1 in the edge depth, and only the solid row expects the texture's
    // colour with the id 0.75 in place of the normal.
    const std::vector<model_case> cases = {
        { "light from behind", 1.0f, 0, { 1, 0, 0, 1 }, 2.0f, 0, 0, 0,
          ambient, { 1.0f, 1.0f, 1.0f, 1.0f }, up, 0.0f },
        { "occluder nearer the light", -1.0f, 0, { 1, 0, 0, 1 }, 2.0f, 1, 0, 0,
          ambient, { 1.0f, 1.0f, 1.0f, 1.0f }, black, 0.0f },
        { "nothing nearer the light", -1.0f, 0, { 0, 0, 0, 1 }, 0.5f, 0, 0, 0,
          ambient, { 0.25f, 0.25f, 0.25f, 1.0f }, up, 0.0f },
        { "variance: moments in front", -1.0f, 1, { 0.01f, 0.0001f, 0, 1 }, -2.0f, 0, 1, 0,
          ambient, { 0.8f, 0.8f, 0.8f, 1.0f }, black, 1.0f },
        { "variance: moments behind", -1.0f, 1, { 5.0f, 25.0f, 0, 1 }, 4.0f, 1, 0, 1,
          ambient, { 2.0f, 2.0f, 2.0f, 1.0f }, { 0.5f, 0.5f, 0.5f, 0.75f }, 0.0f },
        { "variance: negative second moment", -1.0f, 1, { 0.01f, -1.0f, 0, 1 }, 2.0f, 0, 0, 0,
          ambient, { 1.0f, 1.0f, 1.0f, 1.0f }, up, 0.0f },
    };

    for (auto &c : cases) {
        set3("light_dir", 0.0f, 0.0f, c.light_z);
        seti("shadow_vsm", c.vsm);
        const std::vector<float> nothing = { 0.0f, -1.0f, 0.0f, 1.0f };
        // The layer under test goes last. Its three neighbours hold values that cast no shadow, so
        // the black edge normal can only come from reading layer 3.
        fill_layers(4, { nothing, nothing, nothing, c.map });
        setf("bloom_intensity", c.intensity);
        seti("use_hdr", c.hdr);
        seti("outline_exclude", c.exclude);
        seti("sobel_solid", c.solid);
        // The indices of t follow the program's output locations, so reordering the outputs in the
        // shader would mix up the checks below.
        auto t = draw_targets("model", 6);
        expect_near(pixel(t[0], 1, 1), c.color, std::string(c.what) + ": FragColor");
        expect_near(pixel(t[1], 1, 1), c.emissive, std::string(c.what) + ": EmissiveColor");
        expect_near(pixel(t[2], 1, 1), c.edge_normal, std::string(c.what) + ": EdgeNormal");
        EXPECT_NEAR(pixel(t[3], 1, 1)[0], c.edge_depth, 1e-5f) << c.what << ": EdgeDepthMask";
        // Pixel (1, 1) of 4 x 4 is centred at clip (-0.25, 0.25), rows running down.
        expect_near(pixel(t[4], 1, 1), { -0.25f, 0.25f, 0.0f, 1.0f }, std::string(c.what) + ": ViewPosition");
        expect_near(pixel(t[5], 1, 1), up, std::string(c.what) + ": Normal");
    }
}

// Light 0 straight onto the quad: its shadow darkens the lit colour, never
// brightens it, whatever the base colour, light colour and tint, and keeps
// the ambient term (which is all that is left at tint 0).
TEST_F(builtin_shaders_draw, model_shadow_only_darkens)
{
    fine_light_views();
    seti("nr_lights", 1);
    int directional = 1;
    set("light_directional", &directional, 1);
    set3("light_dir", 0.0f, 0.0f, -1.0f);
    setf("roughness", 0.8f);
    set3("light_ambient", 0.05f, 0.05f, 0.05f);

    struct shadow_case {
        float base[3], light[3], tint[3];
    };
    // Each channel is checked for itself, so one row can cover several situations: the last has a
    // tint of 3 in red, 0.5 in green and 0 in blue, which must come out as no darkening, partial
    // darkening and ambient only.
    const shadow_case cases[] = {
        // The game's own settings: grey ground, light colour 2.5, tint 0.1.
        { { 0.5f, 0.5f, 0.5f }, { 2.5f, 2.5f, 2.5f }, { 0.1f, 0.1f, 0.1f } },
        { { 0.2f, 0.6f, 0.9f }, { 2.5f, 2.5f, 2.5f }, { 0.1f, 0.1f, 0.1f } },
        { { 0.9f, 0.9f, 0.9f }, { 1.0f, 0.5f, 0.25f }, { 0.0f, 0.0f, 0.0f } },
        { { 0.1f, 0.1f, 0.1f }, { 4.0f, 4.0f, 4.0f }, { 1.0f, 1.0f, 1.0f } },
        // A tint above 1 would add light: it counts as 1.
        { { 0.3f, 0.3f, 0.3f }, { 1.0f, 1.0f, 1.0f }, { 3.0f, 0.5f, 0.0f } },
    };
    for (const auto &c : cases) {
        fill(0, c.base[0], c.base[1], c.base[2], 1.0f);
        set("light_color", c.light, 3);
        set("shadow_tint", c.tint, 3);

        // Two draws that differ in the shadow map alone: 0 leaves the quad lit, 1 puts an occluder
        // in front of it in every cascade. Any difference between the two colours is therefore the
        // shadow's doing.
        fill_cascades(0, 0, 0, 1);
        std::vector<float> lit = pixel(draw_targets("model", 1)[0], 1, 1);
        fill_cascades(1, 0, 0, 1);
        std::vector<float> dark = pixel(draw_targets("model", 1)[0], 1, 1);

        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE(testing::Message() << "base " << c.base[i] << " light " << c.light[i]
                                            << " tint " << c.tint[i] << " channel " << i);
            float ambient = 0.05f * c.base[i];
            // Makes sure that the light reaches the quad at all. Without this margin an unlit quad
            // would satisfy the comparisons below with both colours equal to the ambient term.
            EXPECT_GT(lit[i], ambient + 0.01f);
            EXPECT_LE(dark[i], lit[i] + 1e-5f);
            EXPECT_GE(dark[i], ambient - 1e-5f);
            // Only the dropped highlight differs at full tint.
            if (c.tint[i] >= 1.0f)
                EXPECT_NEAR(dark[i], lit[i], 2e-3f);
            else if (c.tint[i] == 0.0f)
                EXPECT_NEAR(dark[i], ambient, 1e-4f);
            else
                EXPECT_LT(dark[i], lit[i] - 0.01f);
        }
    }
}

// Every light in the table adds its own share, whichever its kind and its
// place in the table (light 0, unshadowed, is one like the others); a point
// light far along a directional light's direction lights as that one does,
// its attenuation divides what it adds, and an empty table leaves the ambient.
TEST_F(builtin_shaders_draw, model_lights_add_up)
{
    // Unlike fine_light_views(), this maps the scene to the light's view unchanged. The cascades
    // are filled with 0, which casts no shadow, so the fine scale is not needed.
    const float identity[16] = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 };
    for (int i = 0; i < 4; i++)
        set("shadow_mvp", identity, 16, i);
    // The camera in front of the quad; nothing in the cascades shadows it.
    const float eye[16] = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 5, 1 };
    set("inverse_view", eye, 16);
    fill_cascades(0, 0, 0, 1);
    set3("light_dir", 0.3f, -0.2f, -1.0f);
    fill(0, 0.5f, 0.4f, 0.3f, 1.0f);
    setf("roughness", 0.4f);
    set3("light_ambient", 0.1f, 0.1f, 0.1f);

    struct lamp {
        int     directional;
        float   at[3];          // direction for a directional light, else position
        float   color[3];
        float   att[3];
    };
    // Writes the lamps into the table from entry 0 up, draws, and returns the colour without
    // alpha. Entries left from an earlier, longer list are still in the buffer; nr_lights is what
    // keeps them out of the result. Each lamp sets either its direction or its position, never
    // both.
    auto draw_lamps = [&](const std::vector<lamp> &lamps) {
        for (size_t i = 0; i < lamps.size(); i++) {
            const lamp &l = lamps[i];
            set("light_directional", &l.directional, 1, (int)i);
            set(l.directional ? "light_dir" : "light_pos", l.at, 3, (int)i);
            set("light_color", l.color, 3, (int)i);
            set("attenuation", l.att, 3, (int)i);
        }
        seti("nr_lights", (int)lamps.size());
        std::vector<float> px = pixel(draw_targets("model", 1)[0], 1, 1);
        return std::vector<float>(px.begin(), px.begin() + 3);
    };
    // The ambient light of 0.1 times the base colour 0.5, 0.4, 0.3.
    const std::vector<float> ambient = { 0.05f, 0.04f, 0.03f };
    // What a light adds to the ambient when it is the only one.
    auto share = [&](const lamp &l) {
        // Each drawing contains the ambient term once. It has to be taken off here, or a sum of
        // three shares would count it three times more than the combined drawing does.
        std::vector<float> c = draw_lamps({ l });
        for (int i = 0; i < 3; i++)
            c[i] -= ambient[i];
        return c;
    };

    const lamp sun = { 1, { 0.3f, -0.2f, -1.0f }, { 1.0f, 0.8f, 0.6f }, { 1, 0, 0 } };
    const lamp near_lamp = { 0, { 0.5f, 0.5f, 2.0f }, { 0.5f, 1.0f, 0.25f }, { 1.0f, 0.2f, 0.1f } };
    const lamp side_lamp = { 0, { -1.0f, 0.0f, 1.0f }, { 0.7f, 0.7f, 0.7f }, { 2.0f, 0.0f, 0.5f } };
    const std::vector<float> s_sun = share(sun), s_near = share(near_lamp), s_side = share(side_lamp);
    for (int i = 0; i < 3; i++) {
        // A share near zero would make the sums below hold for a light that does nothing, so each
        // has to be clearly visible first.
        EXPECT_GT(s_sun[i], 0.01f);
        EXPECT_GT(s_near[i], 0.01f);
        EXPECT_GT(s_side[i], 0.01f);
    }

    struct sum_case {
        const char          *what;
        std::vector<lamp>   lamps;
        std::vector<float>  want;
    };
    auto sum = [&](std::initializer_list<std::vector<float>> shares) {
        std::vector<float> c = ambient;
        for (auto &s : shares)
            for (int i = 0; i < 3; i++)
                c[i] += s[i];
        return c;
    };
    // The far light stands at -1000 times the sun's direction (0.3, -0.2, -1), which is (-300,
    // 200, 1000). From there its rays reach the small quad nearly parallel, and attenuation (1, 0,
    // 0) does not weaken them. The quarter case multiplies near_lamp's three attenuation terms by
    // 4, which divides its share by 4 at any distance.
    const sum_case cases[] = {
        { "directional first", { sun, near_lamp, side_lamp }, sum({ s_sun, s_near, s_side }) },
        { "point first", { near_lamp, sun, side_lamp }, sum({ s_sun, s_near, s_side }) },
        { "the same light twice", { side_lamp, near_lamp, side_lamp }, sum({ s_side, s_near, s_side }) },
        { "a point light far along the sun's way",
          { { 0, { -300.0f, 200.0f, 1000.0f }, { 1.0f, 0.8f, 0.6f }, { 1, 0, 0 } } }, sum({ s_sun }) },
        { "four times the attenuation, a quarter of the light",
          { { 0, { 0.5f, 0.5f, 2.0f }, { 0.5f, 1.0f, 0.25f }, { 4.0f, 0.8f, 0.4f } } },
          sum({ { s_near[0] / 4, s_near[1] / 4, s_near[2] / 4 } }) },
        { "no lights", {}, ambient },
    };
    for (const auto &c : cases)
        expect_near(draw_lamps(c.lamps), c.want, c.what, 1e-3f);
}

// The program has outputs for the colour and emission targets only (the
// table above counts them): the model pass keeps the others as the surface
// behind left them.
TEST_F(builtin_shaders_draw, particles_add_colour_and_emission_only)
{
    fill(0, 0.3f, 0.6f, 0.9f, 0.5f);
    fill(2, 0.1f, 0.2f, 0.3f, 0.5f);
    // The texels have an alpha of 0.5, yet both outputs are expected with 1, so the texture's
    // alpha must not pass through to the targets.
    auto t = draw_targets("particle", 2);
    expect_near(pixel(t[0], 2, 2), { 0.3f, 0.6f, 0.9f, 1.0f }, "FragColor");
    expect_near(pixel(t[1], 2, 2), { 0.1f, 0.2f, 0.3f, 1.0f }, "EmissiveColor");
}

TEST_F(builtin_shaders_draw, terrain_takes_grass_on_flat_ground_and_rock_on_walls)
{
    // A 2 x 2 atlas: grass at the top left, rock at the bottom right.
    const std::vector<float> grass = { 0.1f, 0.8f, 0.2f, 1.0f }, rock = { 0.5f, 0.4f, 0.3f, 1.0f };
    // The other two cells hold 9, far outside the range of either colour, so a read from the wrong
    // cell cannot be mistaken for grass or rock.
    texture(0, 2, 2, { grass[0], grass[1], grass[2], grass[3], 9, 9, 9, 1,
                       9, 9, 9, 1, rock[0], rock[1], rock[2], rock[3] });
    set3("light_color", 1.0f, 1.0f, 1.0f);

    // Lying flat, the quad's normal turns from +z to +y; the view turns it
    // back so it still covers the target.
    const float identity[16] = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 };
    // Stored by columns, lay_down takes (x, y, z) to (x, z, -y), so the normal (0, 0, 1) becomes
    // (0, 1, 0). look_down takes (x, y, z) to (x, -z, y). One after the other they give back (x,
    // y, z), which is why the quad covers the same pixels in both cases.
    const float lay_down[16] = { 1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1 };
    const float look_down[16] = { 1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1 };
    struct terrain_case {
        const char          *what;
        const float         *trans, *view;
        float               light[3];
        std::vector<float>  texel;
    };
    // The light stands 1000 units out along the surface's own normal in each case, so the ground
    // and the wall are both lit head on and the expected colour is the plain texel.
    const std::vector<terrain_case> cases = {
        { "flat ground", lay_down, look_down, { 0, 1000, 0 }, grass },
        { "wall", identity, identity, { 0, 0, 1000 }, rock },
    };
    for (auto &c : cases) {
        set("trans", c.trans, 16);
        set("view", c.view, 16);
        set("light_pos", c.light, 3);
        std::vector<float> want = c.texel;
        // The expected alpha is 2, one more than the texel's; the float target keeps it.
        want[3] += 1.0f;
        expect_near(pixel(draw("terrain"), 1, 2), want, c.what, 1e-3f);
    }
}

TEST_F(builtin_shaders_draw, ssao_counts_the_covered_kernel_samples)
{
    setf("far_plane", 100.0f);
    setf("ssao_radius", 0.3f);
    const float scale[2] = { 1.0f, 1.0f };
    set("ssao_noise_scale", scale, 2);
    fill(0, 0.5f, 0, 0, 1);         // depth, the same everywhere
    // A constant value in place of random noise makes the same rotation apply at each pixel, so
    // the result can be predicted.
    fill(3, 1.0f, 0, 0, 0);         // noise

    struct ssao_case {
        const char  *what;
        float       normal_z;       // the surface faces +z or -z
        float       want;
    };
    // Kernel samples leave the surface along its normal: toward the camera
    // they are all open, away from it all behind the surface.
    const std::vector<ssao_case> cases = {
        { "facing out", 1.0f, 1.0f },
        { "facing in", -1.0f, 0.0f },
    };
    // All 64 samples get the same direction, straight along the surface normal. They are then all
    // open or all covered, and the result is exactly 1 or 0 with nothing between to estimate.
    const float k[3] = { 0.0f, 0.0f, 0.5f };
    for (int i = 0; i < 64; i++)
        set("ssao_kernel", k, 3, i);
    for (auto &c : cases) {
        // Stores the normal as n * 0.5 + 0.5, so a z of 1 is written as 1 and a z of -1 as 0; x
        // and y are 0, stored as 0.5.
        fill(1, 0.5f, 0.5f, c.normal_z * 0.5f + 0.5f, 1);
        EXPECT_NEAR(pixel(draw("ssao"), 1, 1)[0], c.want, 1e-4f) << c.what;
    }
}
