// Shader variables, the shared uniform blocks and setting variables, on a
// real GL context (tools/with-display.sh): block layouts against the
// engine's fixed offsets, variable lookups, and the unwinding of a failed
// start-up.
#include <gtest/gtest.h>

#include "core/render-gl.h"
#include "core/render-common.h"
#include "core/shader.h"

#include "gl_test_window.h"

#include <cstring>
#include <set>
#include <string>

// -- fixture ----------------------------------------------------------------

class shader_ctx : public ::testing::Test {
protected:
    // Stays NULL if SetUp fails before the window exists; TearDown reads that as nothing to undo.
    GLFWwindow      *win = NULL;
    renderer_t      rt = {};
    // The backend's side of rt, used to look at its list of uniform buffers. Members are
    // initialized in declaration order, so rt has to stay declared above it.
    struct renderer *r = gl_renderer(&rt);
    // Filled in by a successful start-up. Tests that end without a context leave it NULL, and
    // TearDown passes it on to shader_vars_done as it is.
    shader_context  *ctx = NULL;

    void SetUp() override
    {
        ASSERT_TRUE(glfwInit()) << "no display: run the tests through tools/with-display.sh";
        win = gl_test_window(32, 32, "shader test");
        ASSERT_NE(win, nullptr) << "no OpenGL 4.5 core context";
        renderer_init(&rt, .window = win, .present = swap);
        renderer_viewport(&rt, 0, 0, 32, 32);
    }

    void TearDown() override
    {
        // A fatal failure in SetUp skips the test body but not TearDown, so the half-made fixture
        // has to be recognized here.
        if (!win)
            return;
        // The order matters: the context's uniform buffers go first, so the list can be checked
        // for leftovers while the renderer still exists. The window goes last, because the GL
        // calls before it need its context.
        shader_vars_done(ctx);
        EXPECT_TRUE(list_empty(&r->ubos));
        renderer_done(&rt);
        // Checked after renderer_done so that errors raised during teardown count too. The
        // streamed front() is evaluated only when the expectation fails, that is, when the list
        // has an element.
        EXPECT_TRUE(gl_errors.empty()) << gl_errors.front();
        glfwDestroyWindow(win);
    }

    // Returns void because the ASSERT macros leave their function with a plain return. ctx is
    // assigned only after both checks pass, so a failed start-up leaves it NULL for TearDown.
    void init(void)
    {
        cres(shader_context *) res = shader_vars_init(&rt);
        ASSERT_FALSE(cerr_failed(res.err));
        ASSERT_NE(res.val, nullptr);
        ctx = res.val;
    }

    // Works for block variables only, and after init(): attributes and samplers have no block to
    // follow. The variable's index selects its entry in the block's offsets, which run parallel to
    // the block's variable list.
    size_t offset_of(enum shader_vars var)
    {
        struct shader_var_block *block = ctx->vars[var].block;
        return *darray_get(block->offsets, ctx->vars[var].index);
    }
};

// -- tables -----------------------------------------------------------------

// Where each block variable must sit: the shader texts declare the same.
static const struct { enum shader_vars var; int binding; size_t offset; } var_offsets[] = {
    { UNIFORM_WIDTH, 11, 0 },                   { UNIFORM_HEIGHT, 11, 4 },
    { UNIFORM_NEAR_PLANE, 11, 8 },              { UNIFORM_FAR_PLANE, 11, 12 },
    { UNIFORM_PROJ, 4, 0 },                     { UNIFORM_VIEW, 4, 64 },
    { UNIFORM_TRANS, 3, 0 },                    { UNIFORM_INVERSE_VIEW, 4, 128 },
    { UNIFORM_LIGHT_POS, 1, 0 },                { UNIFORM_LIGHT_COLOR, 1, 512 },
    { UNIFORM_LIGHT_DIR, 1, 1024 },             { UNIFORM_LIGHT_DIRECTIONAL, 1, 2048 },
    { UNIFORM_NR_LIGHTS, 1, 2560 },             { UNIFORM_LIGHT_AMBIENT, 1, 2576 },
    { UNIFORM_ATTENUATION, 1, 1536 },           { UNIFORM_SHINE_DAMPER, 7, 4 },
    { UNIFORM_REFLECTIVITY, 7, 0 },             { UNIFORM_ROUGHNESS, 7, 8 },
    { UNIFORM_METALLIC, 7, 12 },                { UNIFORM_ROUGHNESS_CEIL, 7, 16 },
    { UNIFORM_ROUGHNESS_AMP, 7, 20 },           { UNIFORM_ROUGHNESS_OCT, 7, 24 },
    { UNIFORM_ROUGHNESS_SCALE, 7, 28 },         { UNIFORM_METALLIC_CEIL, 7, 32 },
    { UNIFORM_METALLIC_AMP, 7, 36 },            { UNIFORM_METALLIC_OCT, 7, 40 },
    { UNIFORM_METALLIC_SCALE, 7, 44 },          { UNIFORM_METALLIC_MODE, 7, 48 },
    { UNIFORM_SHARED_SCALE, 7, 52 },            { UNIFORM_IN_COLOR, 12, 0 },
    { UNIFORM_COLOR_PASSTHROUGH, 12, 16 },      { UNIFORM_SHADOW_VSM, 2, 396 },
    { UNIFORM_SHADOW_MVP, 2, 0 },               { UNIFORM_LIGHT_FAR, 2, 320 },
    { UNIFORM_CASCADE_DISTANCES, 2, 256 },      { UNIFORM_SHADOW_TINT, 2, 384 },
    { UNIFORM_SHADOW_OUTLINE, 2, 400 },         { UNIFORM_SHADOW_OUTLINE_THRESHOLD, 2, 404 },
    { UNIFORM_OUTLINE_EXCLUDE, 9, 0 },          { UNIFORM_LAPLACE_KERNEL, 11, 1060 },
    { UNIFORM_SOBEL_SOLID_ID, 9, 8 },           { UNIFORM_USE_NORMALS, 1, 2564 },
    { UNIFORM_USE_SKINNING, 5, 0 },             { UNIFORM_USE_MSAA, 8, 0 },
    { UNIFORM_USE_EDGE_AA, 8, 4 },              { UNIFORM_USE_HDR, 8, 8 },
    { UNIFORM_HDR_OUTPUT, 8, 12 },              { UNIFORM_USE_SSAO, 11, 1056 },
    { UNIFORM_SSAO_KERNEL, 11, 16 },            { UNIFORM_SSAO_NOISE_SCALE, 11, 1040 },
    { UNIFORM_SSAO_RADIUS, 11, 1048 },          { UNIFORM_SSAO_WEIGHT, 11, 1052 },
    { UNIFORM_SOBEL_SOLID, 9, 4 },              { UNIFORM_JOINT_TRANSFORMS, 5, 16 },
    { UNIFORM_BLOOM_EXPOSURE, 10, 0 },          { UNIFORM_BLOOM_INTENSITY, 10, 4 },
    { UNIFORM_BLOOM_THRESHOLD, 10, 8 },         { UNIFORM_BLOOM_OPERATOR, 10, 12 },
    { UNIFORM_LIGHTING_EXPOSURE, 11, 1068 },    { UNIFORM_LIGHTING_OPERATOR, 11, 1072 },
    { UNIFORM_CONTRAST, 11, 1064 },             { UNIFORM_FOG_NEAR, 11, 1100 },
    { UNIFORM_FOG_FAR, 11, 1104 },              { UNIFORM_FOG_COLOR, 11, 1088 },
    { UNIFORM_HDR_WHITE_NITS, 8, 16 },          { UNIFORM_HDR_PEAK_NITS, 8, 20 },
    { UNIFORM_HDR_COMPRESS_KNEE, 8, 24 },       { UNIFORM_HDR_KNEE_SOFTNESS, 8, 28 },
    { UNIFORM_PARTICLE_POS, 6, 0 },
};

// Each block's name, stage bits and size (the end of its last variable).
static const struct { const char *name; unsigned int stages; size_t size; } block_sizes[] = {
    { NULL, 0, 0 },
    { "lighting", 3, 2588 },        { "shadow", 6, 408 },       { "transform", 3, 64 },
    { "projview", 3, 192 },         { "skinning", 1, 12816 },   { "particles", 1, 16384 },
    { "material", 2, 56 },          { "render_common", 2, 32 }, { "outline", 2, 12 },
    { "bloom", 2, 16 },             { "postproc", 2, 1108 },    { "color_pt", 2, 20 },
};

// Bytes a block variable spans: a single value its own size (a vec3 leaves
// its fourth word to the next scalar), an array its padded stride throughout.
static size_t var_span(enum shader_vars var)
{
    // For example, light_ambient starts at 2576 and spans 12 bytes, giving the lighting block its
    // 2588, while two vec2 elements in an array span 2 * 16 = 32 instead of 16.
    const struct shader_var_desc &d = shader_var_desc[var];
    if (d.elements == 1)
        return data_type_size(d.type);
    size_t storage = type_storage_size(d.type);
    return (storage < 16 ? 16 : storage) * d.elements;
}

// -- variable table ---------------------------------------------------------

TEST(shader_var_table, names_and_kinds)
{
    // The ids are plain ints so that values outside the enum can be passed: the end marker, a
    // large number and a negative one all have to give the placeholder name.
    struct { int var; const char *name; } names[] = {
        { ATTR_POSITION, "position" },          { ATTR_WEIGHTS, "weights" },
        { UNIFORM_MODEL_TEX, "model_tex" },     { UNIFORM_LUT_TEX, "lut_tex" },
        { UNIFORM_WIDTH, "width" },             { UNIFORM_SHADOW_VSM, "shadow_vsm" },
        { UNIFORM_JOINT_TRANSFORMS, "joint_transforms" },
        { UNIFORM_PARTICLE_POS, "particle_pos" },
        { SHADER_VAR_MAX, "<none>" },           { 1000, "<none>" },     { -1, "<none>" },
    };
    for (auto &n : names)
        EXPECT_STREQ(shader_get_var_name(n.var), n.name) << n.var;

    // These counts pin the numbering. With 6 attributes and 10 samplers the block variables start
    // at 16, which leaves 85 - 16 = 69 of them, one for each row of var_offsets. Adding a variable
    // means updating the count and the tables together.
    EXPECT_EQ(ATTR_MAX, 6);
    EXPECT_EQ(SHADER_VAR_MAX, 85);

    // Attributes, then ten samplers, then block variables.
    for (int v = 0; v < SHADER_VAR_MAX; v++) {
        SCOPED_TRACE(shader_get_var_name(v));
        const struct shader_var_desc &d = shader_var_desc[v];
        // Fatal, because the uniqueness check below builds a std::string from each name, which
        // must not be done from NULL.
        ASSERT_NE(d.name, nullptr);
        if (v < ATTR_MAX) {
            EXPECT_GT(d.attr_count, 0);
            EXPECT_EQ(d.texture_slot, -1);
            EXPECT_EQ(d.elements, 0);
        } else if (v < UNIFORM_WIDTH) {
            // A sampler uniform in GL holds the number of a texture unit, hence the integer type.
            EXPECT_EQ(d.type, DT_INT);
            EXPECT_GE(d.texture_slot, 0);
            EXPECT_EQ(d.elements, 0);
        } else {
            EXPECT_EQ(d.texture_slot, -1);
            EXPECT_EQ(d.attr_count, 0);
            // One means a single value and more means an array; var_span relies on this to choose
            // between plain size and stride.
            EXPECT_GE(d.elements, 1);
        }
    }

    // Names are unique: lookups by name in reflection documents depend on it.
    std::set<std::string> seen;
    // insert() returns false in .second for a name already in the set, so the later of two
    // duplicates is the one reported.
    for (int v = 0; v < SHADER_VAR_MAX; v++)
        EXPECT_TRUE(seen.insert(shader_var_desc[v].name).second) << shader_var_desc[v].name;
}

TEST(shader_var_table, every_block_variable_in_exactly_one_block)
{
    // Counts how often each variable is listed. The end marker equals the array's size, so the
    // loop below has to stop on it before using it as an index.
    int listed[SHADER_VAR_MAX] = {};
    for (int b = 0; b < SHADER_VAR_BLOCK_MAX; b++) {
        const struct shader_var_block_desc &d = shader_var_block_desc[b];
        // A block's place in the table is its binding, which lets the other tests index
        // descriptions and context blocks by binding number.
        EXPECT_EQ(d.binding, b);
        EXPECT_STREQ(d.name ? d.name : "", block_sizes[b].name ? block_sizes[b].name : "");
        EXPECT_EQ(d.stages, block_sizes[b].stages) << b;
        if (!d.vars)
            continue;
        for (int i = 0; d.vars[i] != SHADER_VAR_MAX; i++)
            listed[d.vars[i]]++;
    }
    // A count of 2 would mean a variable claimed by two blocks, although the context keeps one
    // block pointer and one index per variable.
    for (int v = 0; v < SHADER_VAR_MAX; v++)
        EXPECT_EQ(listed[v], v < UNIFORM_WIDTH ? 0 : 1) << shader_get_var_name(v);
}

// The block layout rules on raw memory: where a vec2 lands after scalars,
// and that arrays of small types take a 16-byte stride.
TEST(shader_var_table, vec2_alignment)
{
    struct {
        const char          *what;
        std::vector<data_type> before;
        unsigned int        count;
        size_t              want;
    } cases[] = {
        { "after two floats", { DT_FLOAT, DT_FLOAT }, 1, 8 },
        { "after one float", { DT_FLOAT }, 1, 8 },
        { "after three floats", { DT_FLOAT, DT_FLOAT, DT_FLOAT }, 1, 16 },
        { "first", {}, 1, 0 },
        { "array after one float", { DT_FLOAT }, 2, 16 },
        { "array after two floats", { DT_FLOAT, DT_FLOAT }, 2, 16 },
        { "array after five floats", { DT_FLOAT, DT_FLOAT, DT_FLOAT, DT_FLOAT, DT_FLOAT }, 3, 32 },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        bool dirty = false;
        // Both carry the layout from one call to the next. After three floats the data ends at 12,
        // so a vec2 moves up to 16 and the size becomes 24; after five floats it ends at 20, so an
        // array of three starts at 32 and ends at 80.
        size_t size = 0, off = 0;
        for (data_type t : c.before)
            ASSERT_FALSE(cerr_failed(std140_set(NULL, 0, &dirty, t, &off, &size, 1, NULL)));
        ASSERT_FALSE(cerr_failed(std140_set(NULL, 0, &dirty, DT_VEC2, &off, &size, c.count, NULL)));
        EXPECT_EQ(off, c.want);
        EXPECT_EQ(size, c.want + (c.count == 1 ? 8 : 16 * c.count));
    }
}

// -- shader context ---------------------------------------------------------

TEST_F(shader_ctx, block_offsets_and_sizes)
{
    init();

    for (auto &o : var_offsets) {
        SCOPED_TRACE(shader_get_var_name(o.var));
        // Fatal, since the lines below and offset_of follow this pointer.
        ASSERT_NE(ctx->vars[o.var].block, nullptr);
        EXPECT_EQ(ctx->vars[o.var].block, &ctx->var_blocks[o.binding]);
        EXPECT_EQ(ctx->vars[o.var].block->desc, &shader_var_block_desc[o.binding]);
        EXPECT_EQ(offset_of(o.var), o.offset);
        // The index is the variable's place in its block's list.
        EXPECT_EQ(shader_var_block_desc[o.binding].vars[ctx->vars[o.var].index], o.var);
    }

    for (int v = 0; v < UNIFORM_WIDTH; v++)
        EXPECT_EQ(ctx->vars[v].block, nullptr) << shader_get_var_name(v);

    EXPECT_EQ(ctx->renderer, &rt);
    // Entry 0 is an unused slot that keeps index and binding equal, so the loop below starts at 1.
    EXPECT_EQ(ctx->var_blocks[0].desc, nullptr);

    for (int b = 1; b < SHADER_VAR_BLOCK_MAX; b++) {
        SCOPED_TRACE(block_sizes[b].name);
        struct shader_var_block *block = &ctx->var_blocks[b];
        const struct shader_var_block_desc *d = block->desc;
        ASSERT_NE(d, nullptr);

        // Counts up to the end marker; there must be exactly one stored offset per listed variable
        // before the last one is looked up.
        size_t nr = 0;
        while (d->vars[nr] != SHADER_VAR_MAX)
            nr++;
        ASSERT_EQ(darray_count(block->offsets), nr);

        // The last listed variable has to be the one that ends the block, so lists follow offset
        // order. In outline, sobel_solid_id at 8 plus 4 bytes gives 12.
        enum shader_vars last = d->vars[nr - 1];
        EXPECT_EQ(offset_of(last) + var_span(last), block_sizes[b].size);

        struct uniform_buffer *ub = gl_uniform_buffer(&block->ub);
        // The buffer is rounded up to a multiple of 16: lighting's 2588 becomes 2592 and
        // postproc's 1108 becomes 1120, while transform's 64 stays.
        EXPECT_EQ(ub->size, (block_sizes[b].size + 15) & ~(size_t)15);
        EXPECT_EQ(ub->binding, b);
        EXPECT_STREQ(ub->name, block_sizes[b].name);

        // The backend binds the vertex and fragment stages; the geometry bit
        // rides along.
        EXPECT_EQ(block->binding_points.binding, b);
        EXPECT_EQ((unsigned int)block->binding_points.stages, block_sizes[b].stages);
    }
}

TEST_F(shader_ctx, no_renderer_no_context)
{
    cres(shader_context *) res = shader_vars_init(NULL);
    EXPECT_EQ(res.err.err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(res.val, nullptr);
}

// A failed allocation anywhere in start-up is reported, leaves no context
// and releases every block made before it (the leak checker sees the rest).
// The context is allocation 0, then one per block variable in block order.
TEST_F(shader_ctx, allocation_failures_unwind)
{
    // Skinning's case adds the context and the variables of lighting, shadow, transform and
    // projview: 1 + 8 + 7 + 1 + 3 = 20. The last case is 85 - 16 = 69, the final allocation.
    struct { const char *what; long n; } cases[] = {
        { "the context", 0 },
        { "lighting's first offset", 1 },
        { "skinning's first offset, four blocks made", 1 + 8 + 7 + 1 + 3 },
        { "color_pt's last offset", SHADER_VAR_MAX - UNIFORM_WIDTH },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Armed just before the call and switched off with -1 right after it, so allocations made
        // by the checks themselves are not hit.
        mem_fail_inject(c.n);
        cres(shader_context *) res = shader_vars_init(&rt);
        mem_fail_inject(-1);
        EXPECT_EQ(res.err.err, CERR_NOMEM);
        EXPECT_EQ(res.val, nullptr);
        // An empty list shows that the uniform buffers of the blocks finished before the failure
        // were released as well.
        EXPECT_TRUE(list_empty(&r->ubos));
    }

    // One allocation later than the last one start-up makes, it succeeds.
    mem_fail_inject(SHADER_VAR_MAX - UNIFORM_WIDTH + 1);
    // Start-up uses allocations 0 to 69, so a failure set for number 70 is not reached.
    cres(shader_context *) res = shader_vars_init(&rt);
    mem_fail_inject(-1);
    EXPECT_FALSE(cerr_failed(res.err));
    // Handed to the fixture so that TearDown releases it.
    ctx = res.val;
}
