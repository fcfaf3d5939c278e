// Shader programs on a real GL context (tools/with-display.sh): creation
// from texts and reflection documents, program lists and their references,
// loading by name from a table or from disk, vertex buffers and textures of
// a model, setting variables in the shared blocks, and a real draw.
#include <gtest/gtest.h>

#include "core/librarian.h"
#include "core/mesh.h"
#include "core/render-gl.h"
#include "core/render-common.h"
#include "core/shader.h"

#include "gl_test_fixture.h"
#include "test_files.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// -- texts ------------------------------------------------------------------

// A UI-like program: transform in the vertex stage, color_pt and a texture
// in the fragment stage.
static const char *ui_vert = R"(#version 450 core
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 tex;
layout(std140, binding = 3) uniform transform { mat4 trans; };
layout(location = 0) out vec2 uv;
void main()
{
    gl_Position = trans * vec4(position, 1.0);
    uv = tex;
}
)";

// With color_passthrough at 0 the output is the texture times in_color; with another value it is
// in_color alone and the texture does not matter. The draw test sets it to 0 so that the sampler
// is really exercised.
static const char *ui_frag = R"(#version 450 core
layout(std140, binding = 12) uniform color_pt {
    vec4 in_color;
    int color_passthrough;
};
layout(binding = 0) uniform sampler2D model_tex;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 FragColor;
void main()
{
    FragColor = color_passthrough != 0 ? in_color : texture(model_tex, uv) * in_color;
}
)";

// The binding 3 here has to agree with the layout in ui_vert, since the program attaches its
// blocks from this document. Only position is listed as an input although the text takes tex too;
// the vertex layout does not depend on this list, as vertex_layout still expects all six
// attributes.
static const char *ui_vert_json = R"({
    "entryPoints": [ { "name": "main", "mode": "vert" } ],
    "inputs": [ { "type": "vec3", "name": "position", "location": 0 } ],
    "ubos": [ { "type": "_12", "name": "transform", "block_size": 64, "set": 0, "binding": 3 } ]
})";

// The block_size of 20 is the vec4 at 0 to 16 plus the int at 16 to 20, without padding at the
// end. Block 12 and sampler slot 0 repeat the layout qualifiers in ui_frag.
static const char *ui_frag_json = R"({
    "entryPoints": [ { "name": "main", "mode": "frag" } ],
    "textures": [ { "type": "sampler2D", "name": "model_tex", "set": 0, "binding": 0 } ],
    "ubos": [ { "type": "_20", "name": "color_pt", "block_size": 20, "set": 0, "binding": 12 } ]
})";

// A second program on the same color_pt block, without a texture.
static const char *flat_frag = R"(#version 450 core
layout(std140, binding = 12) uniform color_pt {
    vec4 in_color;
    int color_passthrough;
};
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 FragColor;
void main()
{
    FragColor = in_color;
}
)";

// Without a "textures" member the program gets no sampler slot, so plugging model_tex while this
// program is drawn binds nothing. The block is the same one ui_frag_json names, which is what lets
// the two programs share values.
static const char *flat_frag_json = R"({
    "ubos": [ { "type": "_20", "name": "color_pt", "block_size": 20, "set": 0, "binding": 12 } ]
})";

// The version line is valid, so it is the body that fails to compile. Tests that use this text
// make the driver report errors and clear gl_errors afterwards.
static const char *broken = "#version 450 core\nvoid main() { this does not compile }\n";

// -- fixture ----------------------------------------------------------------

class shader_prog_fixture : public gl_fixture {
protected:
    // Set when the fixture is constructed, before SetUp opens the renderer, so its fields mean
    // something only after gl_open has succeeded.
    struct renderer *r = gl_renderer(&rt);
    // Storage behind the pointer given to librarian_set_shader_table. It is a member so that the
    // rows outlive the call to table() and last through the loads a test makes.
    std::vector<builtin_file> rows;

    void SetUp() override
    {
        // A fatal assertion inside a helper returns from that helper only, so the failure has to
        // be asked for here before going on with a context that may not exist.
        gl_open(32, 32, "shader program test");
        if (HasFatalFailure())
            return;

        // flat.vert is ui.vert under another name, so the two programs have the same vertex stage.
        // The draw test relies on this when it draws with flat from buffers that were set up
        // through ui.
        table({
            { "ui.vert", ui_vert }, { "ui.vert.json", ui_vert_json },
            { "ui.frag", ui_frag }, { "ui.frag.json", ui_frag_json },
            { "flat.vert", ui_vert }, { "flat.vert.json", ui_vert_json },
            { "flat.frag", flat_frag }, { "flat.frag.json", flat_frag_json },
        });
    }

    void TearDown() override
    {
        // googletest runs TearDown even when SetUp failed fatally, so without a window there is
        // nothing to close.
        if (!win)
            return;
        gl_close();
        // NULL and 0 put the built-in table back. This comes before the fixture is destroyed,
        // since rows goes with it and the next test would otherwise start with a pointer into
        // freed storage.
        librarian_set_shader_table(NULL, 0);
    }

    // Serve shader files from these rows instead of the built-in table.
    void table(std::vector<std::pair<const char *, const char *>> files)
    {
        // Reusing the vector ends the life of the rows set earlier, so a second call replaces the
        // whole table rather than adding to it. Tests that call table() again no longer have "ui"
        // or "flat" unless they list them.
        rows.clear();
        for (auto &f : files)
            rows.push_back({ f.first, f.second, strlen(f.second) });
        // The pointer is taken only after the last push_back, because a growing vector may move
        // its rows.
        librarian_set_shader_table(rows.data(), (int)rows.size());
    }

    // Make a program outside any list straight from texts.
    struct shader_prog *make(const char *vert, const char *frag, const char *vert_ref,
                             const char *frag_ref, const char *geom = NULL,
                             const char *geom_ref = NULL, cerr *errp = NULL)
    {
        // The new program belongs to the caller, who has to drop it with ref_put. All programs
        // made here are named "test", which causes no clash because they are in no list to be
        // looked up from.
        cres(struct shader_prog *) res = ref_new_checked(shader_prog, .ctx = ctx, .name = "test",
                                                         .vert = vert, .geom = geom, .frag = frag,
                                                         .vert_ref = vert_ref,
                                                         .geom_ref = geom_ref,
                                                         .frag_ref = frag_ref);
        // A caller that passes errp judges the error itself. Otherwise a failure is recorded
        // without stopping the test, and the caller still receives res.val, so tests assert that
        // it is not NULL before using it.
        if (errp)
            *errp = res.err;
        else
            EXPECT_FALSE(cerr_failed(res.err));
        return res.val;
    }

    std::vector<int> used_blocks(struct shader_prog *p)
    {
        // Bindings are collected in rising order, so callers can compare the result with a sorted
        // literal such as { 3, 12 }.
        std::vector<int> used;
        for (int b = 0; b < SHADER_VAR_BLOCK_MAX; b++)
            if (p->var_blocks[b]) {
                // A program points at the context's block and has no copy of its own. This sharing
                // is what makes a value set through one program visible to another.
                EXPECT_EQ(p->var_blocks[b], &ctx->var_blocks[b]);
                used.push_back(b);
            }
        return used;
    }

    // The latest contents of a block's buffer.
    const unsigned char *block_bytes(int binding)
    {
        // prev wins over data when it is set. The result points into live storage, so a test that
        // wants to compare before and after has to copy the bytes first.
        struct uniform_buffer *ub = gl_uniform_buffer(&ctx->var_blocks[binding].ub);
        return (const unsigned char *)(ub->prev ? ub->prev : ub->data);
    }

    size_t block_size(int binding)
    {
        return gl_uniform_buffer(&ctx->var_blocks[binding].ub)->size;
    }
};

// -- programs ---------------------------------------------------------------

TEST_F(shader_prog_fixture, ui_program_uses_its_reflected_blocks_only)
{
    struct shader_prog *p = make(ui_vert, ui_frag, ui_vert_json, ui_frag_json);
    ASSERT_NE(p, nullptr);

    // Block 3 comes from the vertex document and block 12 from the fragment document. If
    // reflection were ignored, blocks 1 to 12 would all be attached, as blocks_without_reflection
    // shows.
    EXPECT_EQ(used_blocks(p), (std::vector<int>{ 3, 12 }));
    EXPECT_EQ(p->ctx, ctx);
    EXPECT_STREQ(shader_name(p), "test");
    EXPECT_EQ(shader_prog_renderer(p), &rt);
    EXPECT_EQ(shader_prog_shader(p), &p->shader);
    EXPECT_EQ(shader_prog_ref(p), &p->ref);
    // Creation gives exactly one reference, and the accessors called above, shader_prog_ref among
    // them, have not added another.
    EXPECT_EQ(p->ref.count, 1);

    // In vars, a number from 0 up is a location or texture slot, -1 means the variable lives in a
    // block the program uses, and -2 means no place is known. Having a variable covers the first
    // two kinds.
    struct { enum shader_vars var; bool has; int slot; } cases[] = {
        { ATTR_POSITION, true, 0 },
        { ATTR_WEIGHTS, true, 5 },              // every attribute has its own location here
        { UNIFORM_MODEL_TEX, true, 0 },         // by reflection
        { UNIFORM_NORMAL_MAP, false, -2 },      // not reflected: not known yet
        { UNIFORM_TRANS, true, -1 },            // in a used block
        { UNIFORM_IN_COLOR, true, -1 },
        { UNIFORM_COLOR_PASSTHROUGH, true, -1 },
        { UNIFORM_PROJ, false, -2 },            // in a block it does not use
        { UNIFORM_LIGHT_POS, false, -2 },
        { SHADER_VAR_MAX, false, 0 },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(shader_get_var_name(c.var));
        EXPECT_EQ(shader_has_var(p, c.var), c.has);
        // SHADER_VAR_MAX is asked for only to see that an index past the end is answered with
        // false; reading vars at that index would run off the array.
        if (c.var < SHADER_VAR_MAX) {
            EXPECT_EQ(p->vars[c.var], c.slot);
        }
    }

    // Slots the backend cannot tell yet are asked again; the others are final.
    EXPECT_TRUE(p->var_fetched[ATTR_POSITION]);
    EXPECT_TRUE(p->var_fetched[UNIFORM_MODEL_TEX]);
    EXPECT_TRUE(p->var_fetched[UNIFORM_TRANS]);
    // The slot is still -2, so it stays unfetched and can be looked up later. Marking it as
    // fetched would make the miss permanent.
    EXPECT_FALSE(p->var_fetched[UNIFORM_NORMAL_MAP]);

    ref_put(p);
}

TEST_F(shader_prog_fixture, vertex_layout)
{
    struct shader_prog *p = make(ui_vert, ui_frag, ui_vert_json, ui_frag_json);
    ASSERT_NE(p, nullptr);

    const enum mesh_attrs attrs[] = { MESH_VX, MESH_TX, MESH_NORM, MESH_TANGENT, MESH_JOINTS,
                                      MESH_WEIGHTS, MESH_MAX };
    // Each offset is the previous one plus the size of the attribute before it: 12 bytes of
    // position, 8 of texture coordinates, 12 of normal, 16 of tangent, 16 of joints. The 16 bytes
    // of weights at 64 then end at the stride of 80.
    const size_t offsets[] = { 0, 12, 20, 32, 48, 64 };
    EXPECT_EQ(p->nr_attrs, 6u);
    EXPECT_EQ(p->stride, 80u);
    // Seven entries for six attributes: the list is closed by MESH_MAX, and this end mark is
    // checked too. The offsets have no such mark, so the next loop stops at six.
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(p->attrs[i], attrs[i]) << i;
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(p->attr_offsets[i], offsets[i]) << i;
    // The backend shader has its own stride, which has to equal the program's or the vertex array
    // would step through the interleaved buffer wrongly.
    EXPECT_EQ(gl_shader(&p->shader)->stride, 80u);
    EXPECT_NE(gl_shader(&p->shader)->vao, 0u);

    ref_put(p);
}

// Without full reflection every block is attached by name, and the backend,
// which cannot tell block offsets, reports each variable it was asked about.
TEST_F(shader_prog_fixture, blocks_without_reflection)
{
    // The counts follow from which blocks were reflected. With no document 69 variables are asked
    // about. Reflecting transform takes away its one variable, leaving 68, and reflecting color_pt
    // as well takes away two more, leaving 66. That 66 appears only when a geometry text without a
    // document sends the remaining blocks back to lookup by name; with both documents and no such
    // text nothing is asked.
    struct {
        const char  *what;
        const char  *vert_ref, *frag_ref, *geom, *geom_ref;
        size_t      not_found;
        std::vector<int> blocks;
    } cases[] = {
        { "no documents", NULL, NULL, NULL, NULL, 69,
          { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 } },
        { "vertex document only", ui_vert_json, NULL, NULL, NULL, 68,
          { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 } },
        { "both documents", ui_vert_json, ui_frag_json, NULL, NULL, 0, { 3, 12 } },
        { "geometry text without its document", ui_vert_json, ui_frag_json, ui_vert, NULL, 66,
          { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 } },
        { "geometry document without a geometry text", ui_vert_json, ui_frag_json, NULL,
          R"({ "ubos": [ { "name": "shadow", "binding": 2 } ] })", 0, { 2, 3, 12 } },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct shader_prog *p = NULL;
        std::string err = capture_stderr([&] {
            p = make(ui_vert, ui_frag, c.vert_ref, c.frag_ref, c.geom, c.geom_ref);
        });
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(occurrences(err, "not found in"), c.not_found) << err;
        EXPECT_EQ(used_blocks(p), c.blocks);
        if (c.not_found) {
            EXPECT_NE(err.find("uniform particle_pos not found in particles\n"), std::string::npos);
        }
        // A block attached by reflection is not asked about.
        if (c.vert_ref) {
            // The vertex document attaches transform, so its only variable must be missing from
            // the log even in the cases where the other blocks are looked up by name.
            EXPECT_EQ(err.find("uniform trans not found"), std::string::npos);
        }
        // Variables from UNIFORM_WIDTH on belong to blocks. For each of them, having the variable
        // must be the same as having its block attached, whichever way the block was attached.
        for (int v = UNIFORM_WIDTH; v < SHADER_VAR_MAX; v++)
            EXPECT_EQ(shader_has_var(p, (enum shader_vars)v),
                      !!p->var_blocks[ctx->vars[v].block->desc->binding]);
        ref_put(p);
    }
}

TEST_F(shader_prog_fixture, reflection_problems_are_logged_and_skipped)
{
    // Only the fragment document varies; the vertex document is always good, which is why block 3
    // is in each expected list. A bad entry is passed over without failing the program. Fractions
    // are cut toward zero, so 4.7 attaches block 4 and 0.9 gives slot 0, while 1e300 is too large
    // for an int and is ignored.
    struct {
        const char  *what;
        const char  *frag_ref;
        const char  *message;       // NULL: nothing logged
        std::vector<int> blocks;
        int         model_tex;      // the slot model_tex ends with
    } cases[] = {
        { "texture slot disagrees",
          R"({ "textures": [ { "type": "sampler2D", "name": "model_tex", "binding": 3 } ] })",
          "tex 'model_tex' (sampler2D) bindings don't match: 0 <> 3\n", { 3 }, -2 },
        { "block binding disagrees",
          R"({ "ubos": [ { "name": "postproc", "binding": 2 } ] })",
          "ubo 'postproc' bindings don't match: 11 <> 2\n", { 3 }, -2 },
        { "binding truncated",
          R"({ "ubos": [ { "name": "projview", "binding": 4.7 } ],
               "textures": [ { "type": "sampler2D", "name": "model_tex", "binding": 0.9 } ] })",
          NULL, { 3, 4 }, 0 },
        { "block listed by both stages",
          R"({ "ubos": [ { "name": "transform", "binding": 3 }, { "name": "transform", "binding": 3 } ] })",
          NULL, { 3 }, -2 },
        { "not JSON", "{ \"ubos\": [", NULL, { 3 }, -2 },
        { "trailing text", "{} {}", NULL, { 3 }, -2 },
        { "not an object", "[ 1, 2 ]", NULL, { 3 }, -2 },
        { "members of the wrong kind",
          R"({ "textures": { "name": "model_tex" }, "ubos": "color_pt" })", NULL, { 3 }, -2 },
        { "elements of the wrong kind",
          R"({ "textures": [ 1, { "type": 1, "name": "model_tex", "binding": 0 },
                             { "type": "sampler2D", "name": "model_tex", "binding": "0" },
                             { "type": "sampler2D", "binding": 0 } ],
               "ubos": [ null, { "name": 12, "binding": 12 }, { "name": "color_pt" },
                         { "name": "color_pt", "binding": [ 12 ] } ] })", NULL, { 3 }, -2 },
        { "unknown names",
          R"({ "textures": [ { "type": "sampler2D", "name": "in_color", "binding": 0 },
                             { "type": "sampler2D", "name": "nothing", "binding": 0 } ],
               "ubos": [ { "name": "nothing", "binding": 3 }, { "name": "", "binding": 0 } ] })",
          NULL, { 3 }, -2 },
        { "bindings no int holds",
          R"({ "textures": [ { "type": "sampler2D", "name": "model_tex", "binding": 1e300 } ],
               "ubos": [ { "name": "color_pt", "binding": -1e300 } ] })", NULL, { 3 }, -2 },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct shader_prog *p = NULL;
        std::string err = capture_stderr([&] {
            p = make(ui_vert, ui_frag, ui_vert_json, c.frag_ref);
        });
        ASSERT_NE(p, nullptr);
        if (c.message) {
            EXPECT_EQ(occurrences(err, c.message), 1u) << err;
            // The expected message contains "match" once, so a total of one shows that no second
            // mismatch was logged beside it.
            EXPECT_EQ(occurrences(err, "match"), 1u) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        EXPECT_EQ(used_blocks(p), c.blocks);
        // A slot that disagrees with the variable table is not taken over: the document says 3,
        // the table says 0, and the variable stays at -2.
        EXPECT_EQ(p->vars[UNIFORM_MODEL_TEX], c.model_tex);
        ref_put(p);
    }
}

TEST_F(shader_prog_fixture, creation_failures)
{
    struct {
        const char  *what;
        // Used as a yes or no, never followed: a value other than NULL is replaced by the
        // fixture's ctx at creation. The static-looking 1 only marks the cases that should have a
        // context.
        shader_context *ctx;
        const char  *name, *vert, *frag;
        cerr_enum   err;
        const char  *message;
    } cases[] = {
        { "no context", NULL, "p", ui_vert, ui_frag, CERR_INVALID_ARGUMENTS, NULL },
        { "no name", (shader_context *)1, NULL, ui_vert, ui_frag, CERR_INVALID_ARGUMENTS, NULL },
        { "no vertex text", (shader_context *)1, "p", NULL, ui_frag, CERR_INVALID_ARGUMENTS, NULL },
        { "no fragment text", (shader_context *)1, "p", ui_vert, NULL, CERR_INVALID_ARGUMENTS, NULL },
        { "vertex text broken", (shader_context *)1, "bad", broken, ui_frag, CERR_SHADER_NOT_LOADED,
          "couldn't create program 'bad'\n" },
        { "fragment text broken", (shader_context *)1, "bad", ui_vert, broken,
          CERR_SHADER_NOT_LOADED, "couldn't create program 'bad'\n" },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        cres(struct shader_prog *) res;
        std::string err = capture_stderr([&] {
            res = ref_new_checked(shader_prog, .ctx = c.ctx ? ctx : NULL, .name = c.name,
                                  .vert = c.vert, .frag = c.frag);
        });
        EXPECT_EQ(res.err.err, c.err);
        EXPECT_EQ(res.val, nullptr);
        // Bad arguments are refused without a word in the log, while texts that fail to compile
        // are reported with the program's name.
        if (c.message)
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        else
            EXPECT_EQ(err, "");
        // No object of the class may be left alive. This is checked after each case, so a leak is
        // pinned to the failure that caused it.
        EXPECT_EQ(ref_class_shader_prog.nr_active, 0u);
    }

    // The driver reports the broken texts, as it should.
    gl_errors.clear();

    // Failed creations gave their backend shader ids back.
    EXPECT_EQ(bitmap_find_first_unset(&r->shader_ids).val, 0);
}

// -- program lists ----------------------------------------------------------

TEST_F(shader_prog_fixture, find_and_references)
{
    EXPECT_EQ(shader_prog_find(&list, "ui"), nullptr);

    // The one reference made by the first load is the list's. The references returned by later
    // loads and finds come on top of it and are the caller's to drop.
    struct shader_prog *p = load("ui");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ref.count, 1);
    EXPECT_EQ(list_first_entry(&list, struct shader_prog, entry), p);

    EXPECT_EQ(shader_prog_find(&list, "flat"), nullptr);
    // Names are compared with case, so "UI" is not "ui".
    EXPECT_EQ(shader_prog_find(&list, "UI"), nullptr);
    EXPECT_EQ(shader_prog_find(&list, NULL), nullptr);
    // Lookups that miss, the one by NULL included, leave the counts of other programs alone.
    EXPECT_EQ(p->ref.count, 1);

    // A find that succeeds hands out a new reference, hence the count of 2 and the ref_put that
    // follows.
    EXPECT_EQ(shader_prog_find(&list, "ui"), p);
    EXPECT_EQ(p->ref.count, 2);
    ref_put(p);

    // Use and done work as a pair: the first holds the program while it is in use and the second
    // lets go, so the count goes from 1 to 2 and back to 1. A missing done would keep the program
    // alive.
    shader_prog_use(p, false);
    EXPECT_EQ(p->ref.count, 2);
    shader_prog_done(p, false);
    EXPECT_EQ(p->ref.count, 1);

    // A second load finds the first; its reference is the caller's.
    EXPECT_EQ(load("ui"), p);
    EXPECT_EQ(p->ref.count, 2);
    ref_put(p);

    // The last reference drops it from the list; asking again loads it anew.
    ref_put(p);
    // An entry left in the list after the last ref_put would point to a freed program, and the
    // next find would run into it.
    EXPECT_TRUE(list_empty(&list));
    EXPECT_EQ(shader_prog_find(&list, "ui"), nullptr);
    struct shader_prog *q = load("ui");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->ref.count, 1);
}

// A program keeps its name whatever becomes of the text it was looked up by
// (a name built in a buffer the caller reuses).
TEST_F(shader_prog_fixture, a_program_keeps_its_name)
{
    char name[8] = "ui";
    struct shader_prog *p = load(name);
    ASSERT_NE(p, nullptr);
    // Overwrites the text the program was loaded by. A program that had kept the pointer would now
    // call itself "flat".
    strcpy(name, "flat");

    EXPECT_STREQ(shader_name(p), "ui");
    EXPECT_EQ(shader_prog_find(&list, "flat"), nullptr);
    // The find takes a reference, which is why the test ends with a ref_put although the load did
    // not need one.
    ASSERT_EQ(shader_prog_find(&list, "ui"), p);
    ref_put(p);
}

TEST_F(shader_prog_fixture, shaders_free)
{
    // An empty list: nothing.
    std::string err = capture_stderr([&] { shaders_free(&list); });
    EXPECT_EQ(err, "");

    // Programs holding only their list reference go quietly.
    ASSERT_NE(load("ui"), nullptr);
    ASSERT_NE(load("flat"), nullptr);
    err = capture_stderr([&] { shaders_free(&list); });
    EXPECT_EQ(err, "");
    EXPECT_TRUE(list_empty(&list));
    // An empty list alone would not show that the programs were destroyed; the class count does.
    EXPECT_EQ(ref_class_shader_prog.nr_active, 0u);
}

// A program someone else still holds is reported and survives the list: its
// holder can still use and release it after the list is gone.
TEST_F(shader_prog_fixture, shaders_free_with_another_holder)
{
    // The list is on the heap so that it can be freed while the program lives on. A later release
    // that still touched the list would then touch freed memory, which a list on the stack would
    // hide.
    struct list *heap_list = (struct list *)mem_alloc(sizeof(*heap_list));
    ASSERT_NE(heap_list, nullptr);
    list_init(heap_list);

    cres(struct shader_prog *) res = shader_prog_find_get(ctx, heap_list, "ui");
    ASSERT_FALSE(cerr_failed(res.err));
    struct shader_prog *p = res.val;
    // The second reference, beside the list's own. shaders_free drops only the list's, so the
    // count goes from 2 to 1 and the program stays.
    struct shader_prog *held = shader_prog_find(heap_list, "ui");
    ASSERT_EQ(held, p);

    std::string err = capture_stderr([&] { shaders_free(heap_list); });
    EXPECT_NE(err.find("error: 'struct shader_prog': 1\n"), std::string::npos) << err;
    // The program is unlinked even though it is still held. This has to happen before the list is
    // freed, or the last ref_put would try to unlink it from memory that is gone.
    EXPECT_TRUE(list_empty(heap_list));
    mem_free(heap_list);

    // From here the remaining holder is alone: use raises the count to 2, done brings it back to
    // 1, and ref_put destroys the program without the list.
    EXPECT_EQ(p->ref.count, 1);
    shader_prog_use(p, false);
    shader_prog_done(p, false);
    ref_put(p);
    EXPECT_EQ(ref_class_shader_prog.nr_active, 0u);
}

// -- shader sources ---------------------------------------------------------

TEST_F(shader_prog_fixture, missing_sources)
{
    // Three ways to be incomplete: a vertex text with no fragment text, the reverse, and a pair
    // that is complete but does not compile. This table replaces the fixture's, so "ui" is gone as
    // well.
    table({ { "vonly.vert", ui_vert }, { "fonly.frag", ui_frag },
            { "bad.vert", broken }, { "bad.frag", ui_frag } });

    struct { const char *name; cerr_enum err; } cases[] = {
        { "nothing", CERR_SHADER_NOT_LOADED },
        { "vonly", CERR_SHADER_NOT_LOADED },
        { "fonly", CERR_SHADER_NOT_LOADED },
        { "../ui", CERR_SHADER_NOT_LOADED },
        { "bad", CERR_SHADER_NOT_LOADED },
        { NULL, CERR_INVALID_ARGUMENTS },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "NULL");
        cres(struct shader_prog *) res;
        capture_stderr([&] { res = shader_prog_find_get(ctx, &list, c.name); });
        EXPECT_EQ(res.err.err, c.err);
        EXPECT_EQ(res.val, nullptr);
        // A load that fails must not leave an entry behind, or the next lookup of that name would
        // find a program that was never made.
        EXPECT_TRUE(list_empty(&list));
    }

    // The case "bad" reached the compiler, so the driver has reported an error that this test
    // expects.
    gl_errors.clear();

    // Makes the allocation inside the next call fail; -1 switches this off again. The current
    // table has no "ui", so getting CERR_NOMEM and not CERR_SHADER_NOT_LOADED shows that the
    // failed allocation is not taken for a missing text.
    mem_fail_inject(0);
    cres(struct shader_prog *) res = shader_prog_find_get(ctx, &list, "ui");
    mem_fail_inject(-1);
    EXPECT_EQ(res.err.err, CERR_NOMEM);
    EXPECT_TRUE(list_empty(&list));
}

// Files under asset/glsl count only where the table has no row of that name.
TEST_F(shader_prog_fixture, files_on_disk)
{
    std::string base = std::string(getenv("HOME")) + "/base/";
    std::filesystem::create_directories(base + "asset/glsl");
    // The directory has to exist and be handed to the librarian before the loads below. The path
    // ends in a slash, as the file names are joined to it the same way in this test.
    ASSERT_FALSE(cerr_failed(librarian_init(base.c_str())));

    // A broken ui.vert on disk does not replace the table's.
    spit(base + "asset/glsl/ui.vert", broken);
    // A program found on disk only, with its documents.
    spit(base + "asset/glsl/disk.vert", ui_vert);
    // There is deliberately no disk.vert.json, which leaves transform without reflection and makes
    // the log count below meaningful.
    spit(base + "asset/glsl/disk.frag", ui_frag);
    spit(base + "asset/glsl/disk.frag.json", ui_frag_json);
    // A vertex file alone is not a program.
    spit(base + "asset/glsl/half.vert", ui_vert);

    // Loading succeeds only if the table's text was used, since the one on disk does not compile.
    struct shader_prog *ui = load("ui");
    ASSERT_NE(ui, nullptr);

    struct shader_prog *disk = NULL;
    std::string err = capture_stderr([&] { disk = load("disk"); });
    ASSERT_NE(disk, nullptr);
    // No vertex document: every block but the reflected color_pt is queried.
    EXPECT_EQ(occurrences(err, "not found in"), 67u) << err;
    // The slot can only have come from disk.frag.json, so documents are read from disk along with
    // the texts.
    EXPECT_EQ(disk->vars[UNIFORM_MODEL_TEX], 0);

    cres(struct shader_prog *) res = shader_prog_find_get(ctx, &list, "half");
    EXPECT_EQ(res.err.err, CERR_SHADER_NOT_LOADED);
}

// -- attributes and textures ------------------------------------------------

class shader_attr_fixture : public shader_prog_fixture {
protected:
    // Makes a mesh of four vertices and two triangles that spans -1 to 1 in x and y, so it fills
    // the whole target under an identity transform. The caller owns the reference. Normals,
    // tangents, joints and weights are left out on purpose, to see how missing attributes are
    // handled.
    struct mesh *quad(void)
    {
        struct mesh *m = ref_new(mesh, .name = "quad");
        EXPECT_NE(m, nullptr);
        float vx[] = { -1, -1, 0,  1, -1, 0,  1, 1, 0,  -1, 1, 0 };
        float tx[] = { 0, 0,  1, 0,  1, 1,  0, 1 };
        unsigned short idx[] = { 0, 1, 2, 0, 2, 3 };
        // The last two arguments are the size of one element and the number of elements: 12 bytes
        // for three floats, four times. The arrays are locals of this function, so the mesh needs
        // copies of its own.
        EXPECT_FALSE(cerr_failed(mesh_attr_dup(m, MESH_VX, vx, 12, 4)));
        EXPECT_FALSE(cerr_failed(mesh_attr_dup(m, MESH_TX, tx, 8, 4)));
        EXPECT_FALSE(cerr_failed(mesh_attr_dup(m, MESH_IDX, idx, 2, 6)));
        return m;
    }
};

TEST_F(shader_attr_fixture, vertex_buffers_of_a_mesh)
{
    struct shader_prog *p = load("ui");
    ASSERT_NE(p, nullptr);
    struct mesh *m = quad();

    buffer_t buffers[ATTR_MAX] = {};
    // The buffers are indexed by shader variable, and all of them are filled from one interleaved
    // image. The mesh can be released right after, because the vertex data is then in the buffer.
    ASSERT_FALSE(cerr_failed(shader_setup_attributes(p, buffers, m)));
    ref_put(m);

    struct buffer *vx = gl_buffer(&buffers[ATTR_POSITION]);
    EXPECT_TRUE(vx->loaded);
    EXPECT_NE(vx->gl_buf, 0u);
    // Four vertices of 80 bytes each, including room for the attributes the mesh does not have.
    EXPECT_EQ(vx->size, 320u);
    EXPECT_STREQ(vx->name, "quad:vx");

    // The interleaved image: texture coordinates at 12, zero normals at 20.
    std::vector<float> img(80);
    glGetNamedBufferSubData(vx->gl_buf, 0, 320, img.data());
    // The image is read as floats, so the stride of 80 bytes is 20 elements. Vertex 1 begins at
    // img[20], its u at byte 12 is element 3 and its normal at byte 20 is element 5.
    EXPECT_EQ(img[0], -1.0f);
    EXPECT_EQ(img[20 + 3], 1.0f);       // vertex 1's u
    EXPECT_EQ(img[20 + 5], 0.0f);       // vertex 1's normal x

    // The other attributes are views into the position buffer and differ only in their offset,
    // which repeats the layout checked in vertex_layout.
    struct { enum shader_vars var; size_t off; } inputs[] = {
        { ATTR_TEX, 12 }, { ATTR_NORMAL, 20 }, { ATTR_TANGENT, 32 }, { ATTR_JOINTS, 48 },
        { ATTR_WEIGHTS, 64 },
    };
    for (auto &in : inputs) {
        SCOPED_TRACE(shader_get_var_name(in.var));
        struct buffer *b = gl_buffer(&buffers[in.var]);
        EXPECT_TRUE(b->loaded);
        // Loaded, yet without a GL buffer of its own: the storage belongs to the position buffer.
        EXPECT_EQ(b->gl_buf, 0u);
        EXPECT_EQ(b->opts.off, in.off);
        EXPECT_EQ(b->opts.stride, 80u);
        EXPECT_EQ(b->opts.loc, in.var);
        // main points into this array, so the array has to stay where it is as long as the buffers
        // are used.
        EXPECT_EQ(b->opts.main, &buffers[ATTR_POSITION]);
    }
    // Joints are indices and stay integers; the type tells the backend not to treat the 16 bytes
    // as floats.
    EXPECT_EQ(gl_buffer(&buffers[ATTR_JOINTS])->opts.comp_type, DT_UVEC4);

    // Plugging makes the position buffer the vertex buffer.
    shader_plug_attributes(p, buffers);
    EXPECT_EQ(r->vbo, vx);
    // The stride has to reach the bound buffer, since the draw steps through the interleaved
    // vertices with it.
    EXPECT_EQ(r->vbo->stride, 80u);
    shader_unplug_attributes(p, buffers);

    for (auto &b : buffers)
        buffer_deinit(&b);
    ref_put(p);
}

TEST_F(shader_attr_fixture, vertex_buffer_failure_unwinds)
{
    struct shader_prog *p = load("ui");
    ASSERT_NE(p, nullptr);
    struct mesh *m = quad();

    // The interleaved image cannot be allocated: no buffer is made.
    buffer_t buffers[ATTR_MAX] = {};
    // Fails the first allocation of the setup. The injection is switched off before the checks so
    // that it cannot hit anything else.
    mem_fail_inject(0);
    cerr err = shader_setup_attributes(p, buffers, m);
    mem_fail_inject(-1);
    EXPECT_EQ(err.err, CERR_NOMEM);
    for (auto &b : buffers)
        EXPECT_FALSE(gl_buffer(&b)->loaded);

    // No renderer: the first buffer fails, nothing is left made.
    renderer_t *saved = ctx->renderer;
    ctx->renderer = NULL;
    // The same array is passed again after the failed first attempt, so a failure has to leave the
    // buffers in a state from which setup can start over.
    err = shader_setup_attributes(p, buffers, m);
    // Put back before the checks, because releasing the program and closing the fixture still need
    // the renderer.
    ctx->renderer = saved;
    EXPECT_EQ(err.err, CERR_INVALID_ARGUMENTS);
    for (auto &b : buffers)
        EXPECT_FALSE(gl_buffer(&b)->loaded);

    ref_put(m);
    ref_put(p);
}

TEST_F(shader_attr_fixture, texture_slots_and_plugging)
{
    table({
        { "lut.vert", ui_vert }, { "lut.vert.json", ui_vert_json },
        { "lut.frag", R"(#version 450 core
layout(binding = 0) uniform sampler2D model_tex;
layout(binding = 5) uniform sampler3D lut_tex;
layout(binding = 1) uniform sampler2D normal_map;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 FragColor;
void main()
{
    FragColor = texture(lut_tex, texture(model_tex, uv).rgb) + texture(normal_map, uv);
}
)" },
        { "lut.frag.json", R"({ "textures": [
            { "type": "sampler2D", "name": "model_tex", "set": 0, "binding": 0 },
            { "type": "sampler3D", "name": "lut_tex", "set": 0, "binding": 5 },
            { "type": "sampler2D", "name": "normal_map", "set": 0, "binding": 1 } ] })" },
    });
    struct shader_prog *p = load("lut");
    ASSERT_NE(p, nullptr);

    // A slot is reported only for a sampler the program has. Absent samplers, attributes, block
    // variables and the index past the end all give -1, also where vars itself would hold a
    // location or -2.
    struct { enum shader_vars var; int slot; } slots[] = {
        { UNIFORM_LUT_TEX, 5 }, { UNIFORM_MODEL_TEX, 0 }, { UNIFORM_NORMAL_MAP, 1 },
        { UNIFORM_SHADOW_MAP, -1 }, { UNIFORM_SHADOW_MAP_MS, -1 }, { ATTR_POSITION, -1 },
        { UNIFORM_TRANS, -1 }, { SHADER_VAR_MAX, -1 },
    };
    for (auto &s : slots)
        EXPECT_EQ(shader_get_texture_slot(p, s.var), s.slot) << shader_get_var_name(s.var);

    // tex gets one pixel of storage below, while empty is initialised but never loaded, which is
    // the case of a texture without storage.
    texture_t tex = {}, empty = {};
    ASSERT_FALSE(cerr_failed(texture_init(&tex, .renderer = &rt)));
    unsigned char px[4] = { 1, 2, 3, 4 };
    ASSERT_FALSE(cerr_failed(texture_load(&tex, TEX_FMT_RGBA8, 1, 1, px)));
    ASSERT_FALSE(cerr_failed(texture_init(&empty, .renderer = &rt)));
    // The white pixel is what fills the sampler of a pair that is not in use, so that it has a
    // complete texture bound.
    GLuint white = (GLuint)texture_id(white_pixel());
    GLuint mine = (GLuint)texture_id(&tex);

    // A texture without storage, a sampler the program lacks, an attribute:
    // nothing is bound.
    GLuint before[RENDER_BIND_SLOTS];
    // The renderer's record of bound textures is copied and compared as a whole, so a bind to a
    // wrong slot would show as well as one to the expected slot.
    memcpy(before, r->textures, sizeof(before));
    shader_plug_texture(p, UNIFORM_MODEL_TEX, &empty);
    shader_plug_texture(p, UNIFORM_SHADOW_MAP, &tex);
    shader_plug_texture(p, ATTR_POSITION, &tex);
    shader_plug_texture(p, UNIFORM_MODEL_TEX, NULL);
    EXPECT_EQ(memcmp(before, r->textures, sizeof(before)), 0);

    shader_plug_texture(p, UNIFORM_LUT_TEX, &tex);
    // Slot 5 comes from the reflected binding of lut_tex.
    EXPECT_EQ(r->textures[5], mine);
    shader_unplug_texture(p, UNIFORM_LUT_TEX, &tex);

    // The twin pair: the texture goes where the flag says, white elsewhere.
    shader_plug_textures_multisample(p, true, UNIFORM_MODEL_TEX, UNIFORM_NORMAL_MAP, &tex);
    // True selects the second variable named, normal_map at slot 1, and leaves white in slot 0.
    // False swaps the two, so the texture from the first call must also be replaced, not just left
    // bound.
    EXPECT_EQ(r->textures[1], mine);
    EXPECT_EQ(r->textures[0], white);
    shader_plug_textures_multisample(p, false, UNIFORM_MODEL_TEX, UNIFORM_NORMAL_MAP, &tex);
    EXPECT_EQ(r->textures[1], white);
    EXPECT_EQ(r->textures[0], mine);

    texture_deinit(&empty);
    texture_deinit(&tex);
    ref_put(p);
}

// -- setting variables ------------------------------------------------------

TEST_F(shader_prog_fixture, set_values_land_in_the_shared_blocks)
{
    // Two programs on the transform block; only the full one has projview
    // (no documents: every block).
    struct shader_prog *ui = make(ui_vert, ui_frag, ui_vert_json, ui_frag_json);
    struct shader_prog *all = NULL;
    // The capture only keeps the many "not found" lines out of the test output; the count is
    // checked in blocks_without_reflection.
    capture_stderr([&] { all = make(ui_vert, ui_frag, NULL, NULL); });
    ASSERT_NE(ui, nullptr);
    ASSERT_NE(all, nullptr);

    // A value set through one program is what the other sees.
    float m[16];
    // Sixteen different values, so a matrix that was shifted or transposed on its way into the
    // block would not compare equal.
    for (int i = 0; i < 16; i++)
        m[i] = (float)i;
    shader_set_var_ptr(ui, UNIFORM_TRANS, 1, m);
    EXPECT_EQ(memcmp(block_bytes(3), m, sizeof(m)), 0);
    shader_set_var_ptr(all, UNIFORM_PROJ, 1, m);
    EXPECT_EQ(memcmp(block_bytes(4), m, sizeof(m)), 0);

    // A variable of a block the program does not use changes nothing.
    float m2[16];
    // Values that differ from those already in block 4, so that a write which got through would be
    // visible.
    for (int i = 0; i < 16; i++)
        m2[i] = (float)(100 + i);
    // Copied and not just pointed to, since block_bytes returns the live storage and comparing
    // that with itself would prove nothing.
    std::vector<unsigned char> bloom(block_bytes(10), block_bytes(10) + 16);
    std::vector<unsigned char> proj(block_bytes(4), block_bytes(4) + 192);
    std::string err = capture_stderr([&] {
        shader_set_var_float(ui, UNIFORM_BLOOM_EXPOSURE, 5.0f);
        shader_set_var_ptr(ui, UNIFORM_PROJ, 1, m2);
        shader_set_var_ptr(ui, UNIFORM_LIGHT_POS, 1, m2);
        // An index past the last variable is ignored as quietly as a variable whose block is not
        // attached.
        shader_set_var_int(ui, SHADER_VAR_MAX, 1);
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(memcmp(block_bytes(10), bloom.data(), 16), 0);
    EXPECT_EQ(memcmp(block_bytes(4), proj.data(), 192), 0);

    // A single vec3 leaves the word after it to the next scalar.
    shader_set_var_int(all, UNIFORM_USE_NORMALS, 7);
    shader_set_var_int(all, UNIFORM_NR_LIGHTS, 3);
    float ambient[3] = { 0.5f, 0.25f, 0.125f };
    shader_set_var_ptr(all, UNIFORM_LIGHT_AMBIENT, 1, ambient);
    int word;
    // The offsets follow std140: nr_lights at 2560 and use_normals at 2564 end at 2568, and the
    // vec3 has to start on a multiple of 16, which is 2576. It takes 12 bytes there and leaves
    // both ints before it alone.
    memcpy(&word, block_bytes(1) + 2564, 4);
    EXPECT_EQ(word, 7);
    memcpy(&word, block_bytes(1) + 2560, 4);
    EXPECT_EQ(word, 3);
    EXPECT_EQ(memcmp(block_bytes(1) + 2576, ambient, 12), 0);

    float tint[3] = { 1, 2, 3 };
    shader_set_var_ptr(all, UNIFORM_SHADOW_TINT, 1, tint);
    shader_set_var_int(all, UNIFORM_SHADOW_VSM, 1);
    shader_set_var_int(all, UNIFORM_SHADOW_OUTLINE, 9);
    // The vec3 covers 384 to 396, and an int needs only 4-byte alignment, so the next one sits
    // directly at 396 and the one after it at 400.
    EXPECT_EQ(memcmp(block_bytes(2) + 384, tint, 12), 0);
    memcpy(&word, block_bytes(2) + 396, 4);
    EXPECT_EQ(word, 1);
    memcpy(&word, block_bytes(2) + 400, 4);
    EXPECT_EQ(word, 9);

    // Arrays of scalars take a 16-byte stride.
    float far[4] = { 10, 20, 30, 40 };
    // The source is packed at 4 bytes per float, while the block has one every 16, at 320, 336,
    // 352 and 368. Copying it in one piece would put 20 at 324, where the shader does not look.
    shader_set_var_ptr(all, UNIFORM_LIGHT_FAR, 4, far);
    for (int i = 0; i < 4; i++) {
        float f;
        memcpy(&f, block_bytes(2) + 320 + 16 * i, 4);
        EXPECT_EQ(f, far[i]) << i;
    }

    ref_put(all);
    ref_put(ui);
}

TEST_F(shader_prog_fixture, set_more_than_fits)
{
    struct shader_prog *all = NULL;
    capture_stderr([&] { all = make(ui_vert, ui_frag, NULL, NULL); });
    ASSERT_NE(all, nullptr);

    // 200 joint matrices fill the skinning block from 16 to its end.
    std::vector<float> joints(201 * 16);
    // There are 201 matrices here although only 200 fit, so that the call with one too many still
    // reads from valid memory.
    for (size_t i = 0; i < joints.size(); i++)
        joints[i] = (float)(i + 1);
    std::string err = capture_stderr([&] {
        shader_set_var_ptr(all, UNIFORM_JOINT_TRANSFORMS, 200, joints.data());
    });
    EXPECT_EQ(err, "");
    // 200 matrices of 64 bytes are 12800 bytes. Starting at 16 they end at 12816, which is exactly
    // the size of the block.
    EXPECT_EQ(memcmp(block_bytes(5) + 16, joints.data(), 12800), 0);
    EXPECT_EQ(block_size(5), 12816u);

    // One more writes the 200 and reports the rest.
    std::fill(joints.begin(), joints.end(), 2.0f);
    err = capture_stderr([&] {
        shader_set_var_ptr(all, UNIFORM_JOINT_TRANSFORMS, 201, joints.data());
    });
    EXPECT_NE(err.find("buffer overrun"), std::string::npos) << err;
    EXPECT_NE(err.find("] failed to set a uniform buffer variable 'joint_transforms'\n"),
              std::string::npos) << err;
    // All 200 that fit hold the new value 2, so the overlong call was cut short and not refused as
    // a whole.
    EXPECT_EQ(memcmp(block_bytes(5) + 16, joints.data(), 12800), 0);

    // An array variable in the middle of a block keeps to its own length:
    // its neighbour stays as it was.
    std::vector<float> colors(4 * 33, 0.0f), pos(4 * 33, 9.0f);
    // The first light colour is set to zero beforehand. It sits at 512, just behind the 32
    // positions of 16 bytes each, so it is what a 33rd position would overwrite.
    shader_set_var_ptr(all, UNIFORM_LIGHT_COLOR, 1, colors.data());
    err = capture_stderr([&] { shader_set_var_ptr(all, UNIFORM_LIGHT_POS, 33, pos.data()); });
    EXPECT_NE(err.find("failed to set a uniform buffer variable 'light_pos'"), std::string::npos);
    float f;
    // Position 31, the last that fits, begins at 31 * 16 = 496 and has the new value. The word at
    // 512 must still be the zero set above.
    memcpy(&f, block_bytes(1) + 31 * 16, 4);
    EXPECT_EQ(f, 9.0f);
    memcpy(&f, block_bytes(1) + 512, 4);
    EXPECT_EQ(f, 0.0f);

    ref_put(all);
}

// A block whose storage cannot grow refuses every further draw's values,
// past the slices a slot once stopped at too: the first refusal is
// reported, the rest of them are not.
TEST_F(shader_prog_fixture, full_block_is_reported_once)
{
    struct shader_prog *ui = make(ui_vert, ui_frag, ui_vert_json, ui_frag_json);
    ASSERT_NE(ui, nullptr);

    struct uniform_buffer *ub = gl_uniform_buffer(&ctx->var_blocks[3].ub);
    size_t saved = ub->capacity;
    // Sets the capacity to what this frame's slices already take, so the next one finds no room.
    ub->capacity = ub->slices[r->frame_idx] * gl_ubo_stride(ub);
    std::string err = capture_stderr([&] {
        for (int i = 0; i < 1100; i++) {
            mat4x4 m;
            mat4x4_identity(m);
            // A different matrix on each turn, so none of the updates can be skipped as unchanged.
            m[3][0] = (float)i;
            shader_set_var_ptr(ui, UNIFORM_TRANS, 1, m);
            // Updating after each set stands for a draw, and so asks for fresh storage for the
            // next value instead of overwriting the current one.
            shader_var_blocks_update(ui);
        }
    });
    // Restored before the checks and the release, so the shared block is whole again whatever the
    // checks find.
    ub->capacity = saved;
    EXPECT_EQ(occurrences(err, "failed to set a uniform buffer variable 'trans'"), 1u) << err;
    EXPECT_NE(err.find("no uniform storage for 'transform'"), std::string::npos) << err;
    ref_put(ui);
}

TEST_F(shader_prog_fixture, blocks_update_binds_the_programs_blocks)
{
    struct shader_prog *ui = make(ui_vert, ui_frag, ui_vert_json, ui_frag_json);
    ASSERT_NE(ui, nullptr);

    GLuint before[RENDER_BIND_SLOTS];
    // Earlier work may have left buffers bound, so the other slots are compared with this copy and
    // not with zero.
    memcpy(before, r->ubo_bufs, sizeof(before));
    shader_var_blocks_update(ui);
    for (int b = 0; b < RENDER_BIND_SLOTS; b++) {
        SCOPED_TRACE(b);
        if (b == 3 || b == 12)
            EXPECT_EQ(r->ubo_bufs[b],
                      gl_uniform_buffer(&ctx->var_blocks[b].ub)->bufs[r->frame_idx]);
        else
            EXPECT_EQ(r->ubo_bufs[b], before[b]);
    }
    ref_put(ui);
}

// -- drawing ----------------------------------------------------------------

// Two programs loaded by name draw a quad with colours set through the
// shared block; the second draw sees the value set through the first
// program, and the texture plugged for the first is sampled.
TEST_F(shader_attr_fixture, draw)
{
    struct shader_prog *ui = load("ui");
    struct shader_prog *flat = load("flat");
    ASSERT_NE(ui, nullptr);
    ASSERT_NE(flat, nullptr);

    struct mesh *m = quad();
    vertex_array_t va = {};
    ASSERT_FALSE(cerr_failed(vertex_array_init(&va, &rt)));
    buffer_t buffers[ATTR_MAX] = {};
    // Set up through ui but also used to draw with flat. This works because both have the same
    // vertex text and so the same layout.
    ASSERT_FALSE(cerr_failed(shader_setup_attributes(ui, buffers, m)));
    buffer_t ib = {};
    ASSERT_FALSE(cerr_failed(buffer_init(&ib, .renderer = &rt, .type = BUF_ELEMENT_ARRAY,
                                         .comp_type = DT_USHORT, .comp_count = 1,
                                         .data = mesh_idx(m), .size = mesh_idx_sz(m))));
    // Only now, since the index buffer was created from the pointer mesh_idx returned, which
    // belongs to the mesh.
    ref_put(m);

    texture_t tex = {};
    ASSERT_FALSE(cerr_failed(texture_init(&tex, .renderer = &rt)));
    unsigned char px[4] = { 255, 128, 255, 255 };
    ASSERT_FALSE(cerr_failed(texture_load(&tex, TEX_FMT_RGBA8, 1, 1, px)));

    // Clearing on load keeps the first draw from showing through in the second, which goes to the
    // same target.
    fbo_attconfig color = { .load_action = FBOLOAD_CLEAR };
    fbo_attachment a = {};
    a.color_textures = 1;
    cres(fbo_t *) fbo = fbo_new(.renderer = &rt, .width = 8, .height = 8, .attachment_config = a,
                                .color_config = &color, .name = "draw");
    ASSERT_FALSE(cerr_failed(fbo.err));

    // Values have to be set before this is called, as shader_var_blocks_update binds what the
    // blocks hold at that point. The vertex array is bound before the attributes and the index
    // buffer because in GL it records both, and undoing runs in the reverse order.
    auto draw = [&](struct shader_prog *p) {
        shader_prog_use(p, true);
        shader_var_blocks_update(p);
        vertex_array_bind(&va);
        shader_plug_attributes(p, buffers);
        buffer_bind(&ib, -1);
        // Does nothing for flat, which has no model_tex, so one sequence serves both programs.
        shader_plug_texture(p, UNIFORM_MODEL_TEX, &tex);
        renderer_draw(&rt, DRAW_TYPE_TRIANGLES, 6, DT_USHORT, 1);
        shader_unplug_texture(p, UNIFORM_MODEL_TEX, &tex);
        buffer_unbind(&ib, -1);
        shader_unplug_attributes(p, buffers);
        vertex_array_unbind(&va);
        shader_prog_done(p, true);
    };
    auto pixel = [&](void) {
        unsigned char out[8 * 8 * 4];
        glGetTextureImage((GLuint)texture_id(fbo_texture(fbo.val, a)), 0, GL_RGBA,
                          GL_UNSIGNED_BYTE, sizeof(out), out);
        // Pixel 27 of an 8 by 8 image is row 3, column 3, well inside the quad and away from the
        // edges.
        return std::vector<int>{ out[4 * 27], out[4 * 27 + 1], out[4 * 27 + 2], out[4 * 27 + 3] };
    };

    float identity[16] = { 1, 0, 0, 0,  0, 1, 0, 0,  0, 0, 1, 0,  0, 0, 0, 1 };
    float half_blue[4] = { 0, 0, 1, 0.5f };

    renderer_frame_begin(&rt);
    fbo_prepare(fbo.val);
    shader_set_var_ptr(ui, UNIFORM_TRANS, 1, identity);
    shader_set_var_ptr(ui, UNIFORM_IN_COLOR, 1, half_blue);
    shader_set_var_int(ui, UNIFORM_COLOR_PASSTHROUGH, 0);
    draw(ui);
    fbo_done(fbo.val, 8, 8);
    // The texture times the colour.
    std::vector<int> px0 = pixel();
    // The texture is about (1, 0.5, 1, 1) and the colour (0, 0, 1, 0.5), so the product is (0, 0,
    // 1, 0.5).
    EXPECT_EQ(px0[0], 0);
    EXPECT_EQ(px0[1], 0);
    EXPECT_EQ(px0[2], 255);
    // Half of 255 is 127.5, which may be rounded either way.
    EXPECT_NEAR(px0[3], 128, 1);

    float green[4] = { 0, 1, 0, 1 };
    fbo_prepare(fbo.val);
    // Set through ui, yet drawn by flat. Nothing is set through flat at all, the transform
    // included, so its picture depends wholly on the shared blocks.
    shader_set_var_ptr(ui, UNIFORM_IN_COLOR, 1, green);
    draw(flat);
    fbo_done(fbo.val, 8, 8);
    EXPECT_EQ(pixel(), (std::vector<int>{ 0, 255, 0, 255 }));
    renderer_frame_end(&rt);

    fbo_put(fbo.val);
    texture_deinit(&tex);
    buffer_deinit(&ib);
    for (auto &b : buffers)
        buffer_deinit(&b);
    vertex_array_done(&va);
    // Finding, using and drawing have left no reference behind; only the list's is left.
    EXPECT_EQ(ui->ref.count, 1);
}

// Switches after the name: each is defined after the version line of the
// texts of the name before the colon, and each set is a program of its own.
TEST_F(shader_attr_fixture, switches_define_names_in_the_texts)
{
    // Each combination gives a colour of its own, so the pixel tells which names were defined.
    // GREEN alone would fall to the last branch, which is why it is tested only together with RED.
    static const char *switched_frag = R"(#version 450 core
layout(std140, binding = 12) uniform color_pt {
    vec4 in_color;
    int color_passthrough;
};
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 FragColor;
void main()
{
#if defined(RED) && defined(GREEN)
    FragColor = vec4(1.0, 1.0, 0.0, 1.0);
#elif defined(RED)
    FragColor = vec4(1.0, 0.0, 0.0, 1.0);
#else
    FragColor = in_color;
#endif
}
)";
    table({ { "sw.vert", ui_vert }, { "sw.vert.json", ui_vert_json },
            { "sw.frag", switched_frag }, { "sw.frag.json", flat_frag_json } });

    struct mesh *m = quad();
    vertex_array_t va = {};
    ASSERT_FALSE(cerr_failed(vertex_array_init(&va, &rt)));
    buffer_t buffers[ATTR_MAX] = {};
    buffer_t ib = {};
    fbo_attconfig color = { .load_action = FBOLOAD_CLEAR };
    fbo_attachment a = {};
    a.color_textures = 1;
    cres(fbo_t *) fbo = fbo_new(.renderer = &rt, .width = 8, .height = 8, .attachment_config = a,
                                .color_config = &color, .name = "switches");
    ASSERT_FALSE(cerr_failed(fbo.err));

    float identity[16] = { 1, 0, 0, 0,  0, 1, 0, 0,  0, 0, 1, 0,  0, 0, 0, 1 };
    float blue[4] = { 0, 0, 1, 1 };

    struct switch_case {
        const char          *name;
        std::vector<int>    want;
    };
    // The order of the switches and empty ones do not change the colour, but the name is taken as
    // written: "sw:RED,GREEN" and "sw:GREEN,,RED" draw the same and are still two programs, as are
    // "sw" and "sw:".
    const std::vector<switch_case> cases = {
        { "sw", { 0, 0, 255, 255 } },
        { "sw:RED", { 255, 0, 0, 255 } },
        { "sw:RED,GREEN", { 255, 255, 0, 255 } },
        { "sw:GREEN,,RED", { 255, 255, 0, 255 } },     // an empty switch is none
        { "sw:", { 0, 0, 255, 255 } },
    };
    std::vector<struct shader_prog *> progs;
    bool laid_out = false;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct shader_prog *p = load(c.name);
        ASSERT_NE(p, nullptr);
        // The name kept is the full one with its switches, because that is what a later lookup
        // compares.
        EXPECT_STREQ(shader_name(p), c.name);
        // Every set is its own program, none found under another's name.
        for (auto *q : progs)
            EXPECT_NE(p, q);
        // The programs are kept to compare pointers with, and none is released in the loop, so an
        // address cannot be reused by a later one and look like a shared program.
        progs.push_back(p);

        // One vertex layout serves every set: the vertex text is the same.
        if (!laid_out) {
            laid_out = true;
            // The mesh is needed on the first turn of the loop only, but it is released after the
            // loop, since the setup happens inside it.
            ASSERT_FALSE(cerr_failed(shader_setup_attributes(p, buffers, m)));
            ASSERT_FALSE(cerr_failed(buffer_init(&ib, .renderer = &rt, .type = BUF_ELEMENT_ARRAY,
                                                 .comp_type = DT_USHORT, .comp_count = 1,
                                                 .data = mesh_idx(m), .size = mesh_idx_sz(m))));
        }

        renderer_frame_begin(&rt);
        fbo_prepare(fbo.val);
        shader_set_var_ptr(p, UNIFORM_TRANS, 1, identity);
        // Blue shows only when RED is not defined, so it stands for the text without switches.
        shader_set_var_ptr(p, UNIFORM_IN_COLOR, 1, blue);
        shader_prog_use(p, true);
        shader_var_blocks_update(p);
        vertex_array_bind(&va);
        shader_plug_attributes(p, buffers);
        buffer_bind(&ib, -1);
        renderer_draw(&rt, DRAW_TYPE_TRIANGLES, 6, DT_USHORT, 1);
        buffer_unbind(&ib, -1);
        shader_unplug_attributes(p, buffers);
        vertex_array_unbind(&va);
        shader_prog_done(p, true);
        fbo_done(fbo.val, 8, 8);
        renderer_frame_end(&rt);

        unsigned char out[8 * 8 * 4];
        glGetTextureImage((GLuint)texture_id(fbo_texture(fbo.val, a)), 0, GL_RGBA,
                          GL_UNSIGNED_BYTE, sizeof(out), out);
        // Pixel 27 again, row 3 and column 3.
        EXPECT_EQ((std::vector<int>{ out[4 * 27], out[4 * 27 + 1], out[4 * 27 + 2], out[4 * 27 + 3] }),
                  c.want);
    }
    ref_put(m);

    // The texts come from the name before the colon: none, no program.
    cres(struct shader_prog *) res;
    // RED is a good switch, so the failure comes from the name before the colon, which has no
    // texts.
    capture_stderr([&] { res = shader_prog_find_get(ctx, &list, "none:RED"); });
    EXPECT_EQ(res.err.err, CERR_SHADER_NOT_LOADED);

    fbo_put(fbo.val);
    buffer_deinit(&ib);
    for (auto &b : buffers)
        buffer_deinit(&b);
    vertex_array_done(&va);
}

// -- the built-in set -------------------------------------------------------

// Every built-in program loads by name from the built-in table with exactly
// the samplers and blocks of its documents, which agree with the variable
// and block tables: nothing is logged.
TEST_F(shader_prog_fixture, builtin_programs)
{
    // Drops the table SetUp installed, whose "ui" row would otherwise be served in place of the
    // built-in one.
    librarian_set_shader_table(NULL, 0);

    struct {
        const char                      *name;
        std::vector<enum shader_vars>   textures;
        std::vector<int>                blocks;
    } programs[] = {
        { "ui", { UNIFORM_MODEL_TEX }, { 3, 12 } },
        { "glyph", { UNIFORM_MODEL_TEX }, { 3, 12 } },
        { "model", { UNIFORM_MODEL_TEX, UNIFORM_NORMAL_MAP, UNIFORM_EMISSION_MAP,
                     UNIFORM_SHADOW_MAP }, { 1, 2, 3, 4, 5, 7, 8, 9, 10 } },
        { "contrast", { UNIFORM_MODEL_TEX }, { 3, 11 } },
        { "sobel", { UNIFORM_MODEL_TEX, UNIFORM_NORMAL_MAP }, { 3, 11 } },
        { "sobel-msaa", { UNIFORM_MODEL_TEX, UNIFORM_NORMAL_MAP }, { 3, 11 } },
        { "laplace", { UNIFORM_MODEL_TEX, UNIFORM_NORMAL_MAP }, { 3, 11 } },
        { "smaa-blend-weights", { UNIFORM_MODEL_TEX }, { 3 } },
        { "smaa-neighborhood-blend", { UNIFORM_MODEL_TEX, UNIFORM_NORMAL_MAP }, { 3 } },
        { "combine", { UNIFORM_MODEL_TEX, UNIFORM_NORMAL_MAP, UNIFORM_EMISSION_MAP,
                       UNIFORM_SOBEL_TEX, UNIFORM_SHADOW_MAP, UNIFORM_LUT_TEX,
                       UNIFORM_SHADOW_MAP2 }, { 3, 8, 10, 11 } },
        { "shadow", {}, { 2, 3, 4, 5 } },
        { "debug", {}, { 3, 4, 12 } },
        { "hblur", { UNIFORM_MODEL_TEX }, { 3 } },
        { "vblur", { UNIFORM_MODEL_TEX }, { 3 } },
        { "downsample", { UNIFORM_MODEL_TEX }, { 3 } },
        { "upsample", { UNIFORM_MODEL_TEX, UNIFORM_EMISSION_MAP }, { 3, 8, 10 } },
        { "terrain", { UNIFORM_MODEL_TEX }, { 1, 3, 4, 7 } },
        { "particle", { UNIFORM_MODEL_TEX, UNIFORM_EMISSION_MAP }, { 3, 4, 6 } },
        { "ssao", { UNIFORM_MODEL_TEX, UNIFORM_NORMAL_MAP, UNIFORM_SOBEL_TEX }, { 3, 4, 11 } },
        { "shadow_vsm", {}, { 2, 3, 4, 5, 11 } },
    };
    for (auto &prog : programs) {
        SCOPED_TRACE(prog.name);
        struct shader_prog *p = NULL;
        // The log is captured around the load alone, so a single disagreement between a document
        // and the tables fails the program that caused it.
        std::string err = capture_stderr([&] { p = load(prog.name); });
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(err, "");
        EXPECT_EQ(used_blocks(p), prog.blocks);
        // The samplers are the variables from UNIFORM_MODEL_TEX up to, but not including,
        // UNIFORM_WIDTH. All of them are asked about, so a sampler that a program has but the list
        // above lacks fails too.
        for (int v = UNIFORM_MODEL_TEX; v < UNIFORM_WIDTH; v++) {
            auto var = (enum shader_vars)v;
            bool listed = std::find(prog.textures.begin(), prog.textures.end(), var) !=
                          prog.textures.end();
            // A listed sampler must be at the slot the variable table gives it, not merely at some
            // slot, and the others must give -1.
            EXPECT_EQ(shader_get_texture_slot(p, var), listed ? shader_var_desc[v].texture_slot : -1)
                << shader_get_var_name(v);
        }
        // All programs share the one vertex layout, whatever inputs their vertex texts read.
        EXPECT_EQ(p->stride, 80u);
        // Drops the only reference, so each program is unloaded before the next is loaded and the
        // list is empty at the end.
        ref_put(p);
    }
    EXPECT_TRUE(list_empty(&list));
}
