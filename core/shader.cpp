// core/shader: shader variables, uniform blocks and shader programs.
//
// [SECTION] Variable and block tables
// [SECTION] Shader context
// [SECTION] Shader programs
// [SECTION] Shader sources
// [SECTION] Attributes and textures
// [SECTION] Setting variables
//
// The shader texts bind every block at its table binding and every sampler
// at its table slot, and lay blocks out exactly as the context's layout
// pass does (std140).
#include "core/shader.h"

#include "core/json.h"
#include "core/librarian.h"
#include "core/logger.h"
#include "core/memory.h"

#include <climits>
#include <cstdio>
#include <cstring>

// -- [SECTION] Variable and block tables -------------------------------------

#define ATTR(_name, _type, _count) \
    { .name = _name, .type = _type, .texture_slot = -1, .attr_count = _count, .elements = 0 }
// A sampler is typed DT_INT because shader_plug_texture writes its texture slot number into the
// uniform as one int. The slot is zero or more, and that is what tells samplers from other
// variables in the texture functions and in the reflection matching.
#define SAMPLER(_name, _slot) \
    { .name = _name, .type = DT_INT, .texture_slot = _slot, .attr_count = 0, .elements = 0 }
// The element count does two jobs: shader_var_block_layout reserves that many elements in the
// block, and shader_set_var_ptr cuts longer writes down to it. The texture slot of -1 makes
// shader_plug_texture ignore the variable.
#define VAR(_name, _type, _elements) \
    { .name = _name, .type = _type, .texture_slot = -1, .attr_count = 0, .elements = _elements }

// The attribute rows only describe: a program's vertex layout takes its
// types from the mesh attribute kinds (joints are four 32-bit integers there).
const struct shader_var_desc shader_var_desc[SHADER_VAR_MAX] = {
    [ATTR_POSITION]                     = ATTR("position", DT_FLOAT, 3),
    [ATTR_TEX]                          = ATTR("tex", DT_FLOAT, 2),
    [ATTR_NORMAL]                       = ATTR("normal", DT_FLOAT, 3),
    [ATTR_TANGENT]                      = ATTR("tangent", DT_FLOAT, 4),
    [ATTR_JOINTS]                       = ATTR("joints", DT_BYTE, 4),
    [ATTR_WEIGHTS]                      = ATTR("weights", DT_FLOAT, 4),
    // shadow_map1, shadow_map_ms and lut_tex share slot 5: no program
    // samples two of them.
    [UNIFORM_MODEL_TEX]                 = SAMPLER("model_tex", 0),
    [UNIFORM_NORMAL_MAP]                = SAMPLER("normal_map", 1),
    [UNIFORM_SOBEL_TEX]                 = SAMPLER("sobel_tex", 3),
    [UNIFORM_SHADOW_MAP]                = SAMPLER("shadow_map", 4),
    [UNIFORM_SHADOW_MAP1]               = SAMPLER("shadow_map1", 5),
    [UNIFORM_SHADOW_MAP2]               = SAMPLER("shadow_map2", 6),
    [UNIFORM_SHADOW_MAP3]               = SAMPLER("shadow_map3", 7),
    [UNIFORM_SHADOW_MAP_MS]             = SAMPLER("shadow_map_ms", 5),
    [UNIFORM_EMISSION_MAP]              = SAMPLER("emission_map", 2),
    [UNIFORM_LUT_TEX]                   = SAMPLER("lut_tex", 5),
    [UNIFORM_WIDTH]                     = VAR("width", DT_FLOAT, 1),
    [UNIFORM_HEIGHT]                    = VAR("height", DT_FLOAT, 1),
    [UNIFORM_NEAR_PLANE]                = VAR("near_plane", DT_FLOAT, 1),
    [UNIFORM_FAR_PLANE]                 = VAR("far_plane", DT_FLOAT, 1),
    [UNIFORM_PROJ]                      = VAR("proj", DT_MAT4, 1),
    [UNIFORM_VIEW]                      = VAR("view", DT_MAT4, 1),
    [UNIFORM_TRANS]                     = VAR("trans", DT_MAT4, 1),
    [UNIFORM_INVERSE_VIEW]              = VAR("inverse_view", DT_MAT4, 1),
    [UNIFORM_LIGHT_POS]                 = VAR("light_pos", DT_VEC3, 32),
    [UNIFORM_LIGHT_COLOR]               = VAR("light_color", DT_VEC3, 32),
    [UNIFORM_LIGHT_DIR]                 = VAR("light_dir", DT_VEC3, 32),
    [UNIFORM_LIGHT_DIRECTIONAL]         = VAR("light_directional", DT_INT, 32),
    [UNIFORM_NR_LIGHTS]                 = VAR("nr_lights", DT_INT, 1),
    [UNIFORM_LIGHT_AMBIENT]             = VAR("light_ambient", DT_VEC3, 1),
    [UNIFORM_ATTENUATION]               = VAR("attenuation", DT_VEC3, 32),
    [UNIFORM_SHINE_DAMPER]              = VAR("shine_damper", DT_FLOAT, 1),
    [UNIFORM_REFLECTIVITY]              = VAR("reflectivity", DT_FLOAT, 1),
    [UNIFORM_ROUGHNESS]                 = VAR("roughness", DT_FLOAT, 1),
    [UNIFORM_METALLIC]                  = VAR("metallic", DT_FLOAT, 1),
    [UNIFORM_ROUGHNESS_CEIL]            = VAR("roughness_ceil", DT_FLOAT, 1),
    [UNIFORM_ROUGHNESS_AMP]             = VAR("roughness_amp", DT_FLOAT, 1),
    [UNIFORM_ROUGHNESS_OCT]             = VAR("roughness_oct", DT_INT, 1),
    [UNIFORM_ROUGHNESS_SCALE]           = VAR("roughness_scale", DT_FLOAT, 1),
    [UNIFORM_METALLIC_CEIL]             = VAR("metallic_ceil", DT_FLOAT, 1),
    [UNIFORM_METALLIC_AMP]              = VAR("metallic_amp", DT_FLOAT, 1),
    [UNIFORM_METALLIC_OCT]              = VAR("metallic_oct", DT_INT, 1),
    [UNIFORM_METALLIC_SCALE]            = VAR("metallic_scale", DT_FLOAT, 1),
    [UNIFORM_METALLIC_MODE]             = VAR("metallic_mode", DT_INT, 1),
    [UNIFORM_SHARED_SCALE]              = VAR("shared_scale", DT_INT, 1),
    [UNIFORM_IN_COLOR]                  = VAR("in_color", DT_VEC4, 1),
    [UNIFORM_COLOR_PASSTHROUGH]         = VAR("color_passthrough", DT_INT, 1),
    [UNIFORM_SHADOW_VSM]                = VAR("shadow_vsm", DT_INT, 1),
    [UNIFORM_SHADOW_MVP]                = VAR("shadow_mvp", DT_MAT4, 4),
    [UNIFORM_LIGHT_FAR]                 = VAR("light_far", DT_FLOAT, 4),
    [UNIFORM_CASCADE_DISTANCES]         = VAR("cascade_distances", DT_FLOAT, 4),
    [UNIFORM_SHADOW_TINT]               = VAR("shadow_tint", DT_VEC3, 1),
    [UNIFORM_SHADOW_OUTLINE]            = VAR("shadow_outline", DT_INT, 1),
    [UNIFORM_SHADOW_OUTLINE_THRESHOLD]  = VAR("shadow_outline_threshold", DT_FLOAT, 1),
    [UNIFORM_OUTLINE_EXCLUDE]           = VAR("outline_exclude", DT_INT, 1),
    [UNIFORM_LAPLACE_KERNEL]            = VAR("laplace_kernel", DT_INT, 1),
    [UNIFORM_SOBEL_SOLID_ID]            = VAR("sobel_solid_id", DT_FLOAT, 1),
    [UNIFORM_USE_NORMALS]               = VAR("use_normals", DT_INT, 1),
    [UNIFORM_USE_SKINNING]              = VAR("use_skinning", DT_INT, 1),
    [UNIFORM_USE_MSAA]                  = VAR("use_msaa", DT_INT, 1),
    [UNIFORM_USE_EDGE_AA]               = VAR("use_edge_aa", DT_INT, 1),
    [UNIFORM_USE_HDR]                   = VAR("use_hdr", DT_INT, 1),
    [UNIFORM_HDR_OUTPUT]                = VAR("hdr_output", DT_INT, 1),
    [UNIFORM_USE_SSAO]                  = VAR("use_ssao", DT_INT, 1),
    [UNIFORM_SSAO_KERNEL]               = VAR("ssao_kernel", DT_VEC3, 64),
    [UNIFORM_SSAO_NOISE_SCALE]          = VAR("ssao_noise_scale", DT_VEC2, 1),
    [UNIFORM_SSAO_RADIUS]               = VAR("ssao_radius", DT_FLOAT, 1),
    [UNIFORM_SSAO_WEIGHT]               = VAR("ssao_weight", DT_FLOAT, 1),
    [UNIFORM_SOBEL_SOLID]               = VAR("sobel_solid", DT_INT, 1),
    [UNIFORM_JOINT_TRANSFORMS]          = VAR("joint_transforms", DT_MAT4, 200),
    [UNIFORM_BLOOM_EXPOSURE]            = VAR("bloom_exposure", DT_FLOAT, 1),
    [UNIFORM_BLOOM_INTENSITY]           = VAR("bloom_intensity", DT_FLOAT, 1),
    [UNIFORM_BLOOM_THRESHOLD]           = VAR("bloom_threshold", DT_FLOAT, 1),
    [UNIFORM_BLOOM_OPERATOR]            = VAR("bloom_operator", DT_FLOAT, 1),
    [UNIFORM_LIGHTING_EXPOSURE]         = VAR("lighting_exposure", DT_FLOAT, 1),
    [UNIFORM_LIGHTING_OPERATOR]         = VAR("lighting_operator", DT_FLOAT, 1),
    [UNIFORM_CONTRAST]                  = VAR("contrast", DT_FLOAT, 1),
    [UNIFORM_FOG_NEAR]                  = VAR("fog_near", DT_FLOAT, 1),
    [UNIFORM_FOG_FAR]                   = VAR("fog_far", DT_FLOAT, 1),
    [UNIFORM_FOG_COLOR]                 = VAR("fog_color", DT_VEC3, 1),
    [UNIFORM_HDR_WHITE_NITS]            = VAR("hdr_white_nits", DT_FLOAT, 1),
    [UNIFORM_HDR_PEAK_NITS]             = VAR("hdr_peak_nits", DT_FLOAT, 1),
    [UNIFORM_HDR_COMPRESS_KNEE]         = VAR("hdr_compress_knee", DT_FLOAT, 1),
    [UNIFORM_HDR_KNEE_SOFTNESS]         = VAR("hdr_knee_softness", DT_FLOAT, 1),
    [UNIFORM_PARTICLE_POS]              = VAR("particle_pos", DT_VEC3, 1024),
};

#undef ATTR
#undef SAMPLER
#undef VAR

// Each block's variables in layout order: the shader texts declare their
// members in exactly this order.
static const enum shader_vars lighting_vars[] = {
    UNIFORM_LIGHT_POS, UNIFORM_LIGHT_COLOR, UNIFORM_LIGHT_DIR, UNIFORM_ATTENUATION,
    UNIFORM_LIGHT_DIRECTIONAL, UNIFORM_NR_LIGHTS, UNIFORM_USE_NORMALS, UNIFORM_LIGHT_AMBIENT,
    SHADER_VAR_MAX,
};

// By std140 each array element takes at least 16 bytes, so the four floats of cascade_distances
// fill 64 bytes, not 16. The offsets run shadow_mvp 0, cascade_distances 256, light_far 320,
// shadow_tint 384. The tint ends at 396, where shadow_vsm follows without a gap.
static const enum shader_vars shadow_vars[] = {
    UNIFORM_SHADOW_MVP, UNIFORM_CASCADE_DISTANCES, UNIFORM_LIGHT_FAR, UNIFORM_SHADOW_TINT,
    UNIFORM_SHADOW_VSM, UNIFORM_SHADOW_OUTLINE, UNIFORM_SHADOW_OUTLINE_THRESHOLD,
    SHADER_VAR_MAX,
};

// A single matrix, 64 bytes at offset 0. The closing SHADER_VAR_MAX is needed even here, since
// shader_var_block_layout walks a list until it meets it.
static const enum shader_vars transform_vars[] = {
    UNIFORM_TRANS,
    SHADER_VAR_MAX,
};

// Three matrices of 64 bytes each, at offsets 0, 64 and 128, which makes 192 bytes.
static const enum shader_vars projview_vars[] = {
    UNIFORM_PROJ, UNIFORM_VIEW, UNIFORM_INVERSE_VIEW,
    SHADER_VAR_MAX,
};

// The matrix array must start on a 16-byte boundary, so 12 bytes of padding follow use_skinning.
// With 200 matrices the block takes 16 + 200 * 64 = 12816 bytes.
static const enum shader_vars skinning_vars[] = {
    UNIFORM_USE_SKINNING, UNIFORM_JOINT_TRANSFORMS,
    SHADER_VAR_MAX,
};

// Each vec3 of an std140 array takes 16 bytes, so 1024 positions come to 16384 bytes. That is the
// uniform block size that OpenGL and Vulkan promise at the least, so a larger count may not work
// on every device.
static const enum shader_vars particles_vars[] = {
    UNIFORM_PARTICLE_POS,
    SHADER_VAR_MAX,
};

// Fourteen scalars of 4 bytes pack without padding, from reflectivity at 0 to shared_scale at 52.
// Inserting one moves everything after it, so the shader text must change in the same place.
static const enum shader_vars material_vars[] = {
    UNIFORM_REFLECTIVITY, UNIFORM_SHINE_DAMPER, UNIFORM_ROUGHNESS, UNIFORM_METALLIC,
    UNIFORM_ROUGHNESS_CEIL, UNIFORM_ROUGHNESS_AMP, UNIFORM_ROUGHNESS_OCT, UNIFORM_ROUGHNESS_SCALE,
    UNIFORM_METALLIC_CEIL, UNIFORM_METALLIC_AMP, UNIFORM_METALLIC_OCT, UNIFORM_METALLIC_SCALE,
    UNIFORM_METALLIC_MODE, UNIFORM_SHARED_SCALE,
    SHADER_VAR_MAX,
};

// Eight scalars packed into 32 bytes. Ints and floats align alike in std140, so mixing them costs
// no padding.
static const enum shader_vars render_common_vars[] = {
    UNIFORM_USE_MSAA, UNIFORM_USE_EDGE_AA, UNIFORM_USE_HDR, UNIFORM_HDR_OUTPUT,
    UNIFORM_HDR_WHITE_NITS, UNIFORM_HDR_PEAK_NITS, UNIFORM_HDR_COMPRESS_KNEE,
    UNIFORM_HDR_KNEE_SOFTNESS,
    SHADER_VAR_MAX,
};

// Three scalars at offsets 0, 4 and 8. The last one is a float, unlike the two ints before it.
static const enum shader_vars outline_vars[] = {
    UNIFORM_OUTLINE_EXCLUDE, UNIFORM_SOBEL_SOLID, UNIFORM_SOBEL_SOLID_ID,
    SHADER_VAR_MAX,
};

// Four floats at offsets 0, 4, 8 and 12. The operator is a float too, so it has to be set with
// shader_set_var_float: an int's bytes would be copied unchanged and read as a float.
static const enum shader_vars bloom_vars[] = {
    UNIFORM_BLOOM_EXPOSURE, UNIFORM_BLOOM_INTENSITY, UNIFORM_BLOOM_THRESHOLD,
    UNIFORM_BLOOM_OPERATOR,
    SHADER_VAR_MAX,
};

// The order decides the padding. The four leading floats fill 16 bytes, so ssao_kernel starts at
// 16 and its 64 elements end at 1040. Further on lighting_operator ends at 1076, but fog_color is
// a vec3 and moves up to 1088, with fog_near right behind it at 1100.
static const enum shader_vars postproc_vars[] = {
    UNIFORM_WIDTH, UNIFORM_HEIGHT, UNIFORM_NEAR_PLANE, UNIFORM_FAR_PLANE, UNIFORM_SSAO_KERNEL,
    UNIFORM_SSAO_NOISE_SCALE, UNIFORM_SSAO_RADIUS, UNIFORM_SSAO_WEIGHT, UNIFORM_USE_SSAO,
    UNIFORM_LAPLACE_KERNEL, UNIFORM_CONTRAST, UNIFORM_LIGHTING_EXPOSURE,
    UNIFORM_LIGHTING_OPERATOR, UNIFORM_FOG_COLOR, UNIFORM_FOG_NEAR, UNIFORM_FOG_FAR,
    SHADER_VAR_MAX,
};

// The vec4 comes first and fills 16 bytes, so the int sits at offset 16 with no gap between them.
static const enum shader_vars color_pt_vars[] = {
    UNIFORM_IN_COLOR, UNIFORM_COLOR_PASSTHROUGH,
    SHADER_VAR_MAX,
};

// Short names for the table below only; they are undefined again right after it.
#define VS SHADER_STAGE_VERTEX_BIT
#define FS SHADER_STAGE_FRAGMENT_BIT
#define GS SHADER_STAGE_GEOMETRY_BIT

// A row's index must equal its binding. Blocks in the context are indexed by row, a program's by
// binding, and shader_get_var_block_by_binding uses one number for both. Row 0 has no name, which
// is how every loop over the table knows to skip it.
const struct shader_var_block_desc shader_var_block_desc[SHADER_VAR_BLOCK_MAX] = {
    [0]  = { .name = NULL, .binding = 0, .stages = 0, .vars = NULL },
    [1]  = { .name = "lighting", .binding = 1, .stages = VS | FS, .vars = lighting_vars },
    [2]  = { .name = "shadow", .binding = 2, .stages = FS | GS, .vars = shadow_vars },
    [3]  = { .name = "transform", .binding = 3, .stages = VS | FS, .vars = transform_vars },
    [4]  = { .name = "projview", .binding = 4, .stages = VS | FS, .vars = projview_vars },
    [5]  = { .name = "skinning", .binding = 5, .stages = VS, .vars = skinning_vars },
    [6]  = { .name = "particles", .binding = 6, .stages = VS, .vars = particles_vars },
    [7]  = { .name = "material", .binding = 7, .stages = FS, .vars = material_vars },
    [8]  = { .name = "render_common", .binding = 8, .stages = FS, .vars = render_common_vars },
    [9]  = { .name = "outline", .binding = 9, .stages = FS, .vars = outline_vars },
    [10] = { .name = "bloom", .binding = 10, .stages = FS, .vars = bloom_vars },
    [11] = { .name = "postproc", .binding = 11, .stages = FS, .vars = postproc_vars },
    [12] = { .name = "color_pt", .binding = 12, .stages = FS, .vars = color_pt_vars },
};

#undef VS
#undef FS
#undef GS

// -- [SECTION] Shader context ------------------------------------------------

const char *shader_get_var_name(int var)
{
    // The cast turns a negative number into a huge unsigned one, so a single comparison rejects
    // both ends of the range.
    if ((unsigned int)var >= SHADER_VAR_MAX)
        return "<none>";
    return shader_var_desc[var].name;
}

// Release one block: its offsets, its buffer, its binding points.
static void shader_var_block_done(shader_context *ctx, int binding)
{
    // The index is a row of the block table, which equals the binding. The caller must have
    // checked that the row has a name, because unnamed rows are never set up.
    struct shader_var_block *block = &ctx->var_blocks[binding];

    darray_clearout(block->offsets);
    uniform_buffer_done(&block->ub);
    binding_points_done(&block->binding_points);
}

// Release the blocks below a binding, in reverse order.
static void shader_var_blocks_unwind(shader_context *ctx, int binding)
{
    // The given binding itself is left out: shader_vars_init passes i when block i failed to
    // initialise, and i + 1 when it was set up but its layout failed.
    for (int i = binding - 1; i >= 0; i--)
        if (shader_var_block_desc[i].name)
            shader_var_block_done(ctx, i);
}

// Lay a block's variables out and give its buffer the storage they need.
static cerr shader_var_block_layout(shader_context *ctx, struct shader_var_block *block)
{
    // The descriptor has to be set in the block already, as shader_vars_init does before calling
    // this. On failure the offsets added so far stay in the block, and the caller releases them
    // with shader_var_block_done.
    const struct shader_var_block_desc *desc = block->desc;
    size_t size = 0;

    // The size carries over from one variable to the next, so the order of the list fixes the
    // offsets. In the skinning block use_skinning gets offset 0, then joint_transforms gets 16
    // after alignment.
    for (int i = 0; desc->vars[i] != SHADER_VAR_MAX; i++) {
        enum shader_vars var = desc->vars[i];

        // The pointer goes straight into the array and is used before the next add, since growing
        // the array may move its elements.
        size_t *offset = darray_add(block->offsets);
        if (!offset)
            return cerr_error(CERR_NOMEM);

        // The layout pass: no value, only the offset and the running size.
        cerr err = uniform_buffer_set(&block->ub, shader_var_desc[var].type, offset, &size,
                                      shader_var_desc[var].elements, NULL);
        if (cerr_failed(err))
            return err;

        // A variable remembers one block and its place in that block's list. Listed in two blocks
        // it would resolve to the later one, so the lists must not overlap. Variables in no list,
        // such as attributes and samplers, keep the null block from the zeroed allocation.
        ctx->vars[var].block = block;
        ctx->vars[var].index = i;
    }

    // The total is known only after the last variable, so the storage is allocated here, and the
    // binding to the stages' points follows once there is storage to bind.
    cerr err = uniform_buffer_data_alloc(&block->ub, size);
    if (cerr_failed(err))
        return err;

    return uniform_buffer_bind(&block->ub, &block->binding_points);
}

// Builds the context that programs share: one uniform buffer for each named row of the block
// table, laid out and bound before any program exists. Either the whole context is returned, or
// everything set up so far is released and the error passed on.
cres(shader_context *) shader_vars_init(renderer_t *r)
{
    // The zeroing matters: variables outside every block must show a null block, and full_reported
    // must start out false.
    shader_context *ctx = (shader_context *)mem_alloc(sizeof(*ctx), .zero = 1);
    if (!ctx)
        return cres_error(shader_context *, CERR_NOMEM);

    for (int i = 0; i < SHADER_VAR_BLOCK_MAX; i++) {
        const struct shader_var_block_desc *desc = &shader_var_block_desc[i];
        struct shader_var_block *block = &ctx->var_blocks[i];

        if (!desc->name)
            continue;

        darray_init(block->offsets);
        block->desc = desc;

        cerr err = uniform_buffer_init(r, &block->ub, desc->name, desc->binding);
        if (cerr_failed(err)) {
            // Block i has no buffer yet, so only the blocks before it are released.
            shader_var_blocks_unwind(ctx, i);
            mem_free(ctx);
            return cres_from_cerr(shader_context *, err);
        }

        binding_points_init(&block->binding_points);
        // The stage bits are tested by shifting 1 by the stage number, so the number handed on is
        // the position of the bit. The lighting block, with the vertex and fragment bits, gets two
        // points with the same binding number.
        for (int stage = 0; stage < 4; stage++)
            if (desc->stages & (1u << stage))
                binding_points_add(&block->binding_points, stage, desc->binding);

        err = shader_var_block_layout(ctx, block);
        if (cerr_failed(err)) {
            // Block i has its buffer and binding points by now, so i + 1 includes it in the
            // release.
            shader_var_blocks_unwind(ctx, i + 1);
            mem_free(ctx);
            return cres_from_cerr(shader_context *, err);
        }
    }

    ctx->renderer = r;
    return cres_ok(shader_context *, ctx);
}

// Programs keep pointers to the context and to its blocks, so none may be used for drawing or
// setting variables after this. A null context is accepted.
void shader_vars_done(shader_context *ctx)
{
    if (!ctx)
        return;

    for (int i = 0; i < SHADER_VAR_BLOCK_MAX; i++)
        if (shader_var_block_desc[i].name)
            shader_var_block_done(ctx, i);

    mem_free(ctx);
}

void cleanup__shader_contextp(shader_context **ctxp)
{
    if (*ctxp)
        mem_free(*ctxp);
}

// -- [SECTION] Shader programs -----------------------------------------------

static cerr shader_prog_make(struct ref *ref, void *_opts);
static void shader_prog_drop(struct ref *ref);

DEFINE_REFCLASS2(shader_prog);

// The mesh attribute kind that feeds each attribute variable.
static const enum mesh_attrs attr_to_mesh_map[ATTR_MAX] = {
    [ATTR_POSITION] = MESH_VX,
    [ATTR_TEX]      = MESH_TX,
    [ATTR_NORMAL]   = MESH_NORM,
    [ATTR_TANGENT]  = MESH_TANGENT,
    [ATTR_JOINTS]   = MESH_JOINTS,
    [ATTR_WEIGHTS]  = MESH_WEIGHTS,
};

// Look a variable's own slot up in the backend, unless it is final: an
// answer of -2 (the backend cannot tell yet) is asked again next time.
static void shader_fetch_var(struct shader_prog *p, enum shader_vars var)
{
    // The slot values are: -2 not known yet, -1 absent, zero or more a real slot. Anything from -1
    // up is final, which also protects what shader_prog_use_block and the reflection have stored
    // from being overwritten by a later query.
    if (p->var_fetched[var] || p->vars[var] >= -1)
        return;

    const char *name = shader_var_desc[var].name;
    // Attributes and uniforms are looked up by different backend calls. The attribute call also
    // gets the variable's number, the same one shader_setup_attributes gives the buffer as its
    // location.
    if (var < ATTR_MAX)
        p->vars[var] = shader_attribute(&p->shader, name, var);
    else
        p->vars[var] = shader_uniform(&p->shader, name);

    if (p->vars[var] != -2)
        p->var_fetched[var] = true;
}

// Test whether the program has its own slot (location or texture slot) for
// a variable.
static bool __shader_has_var(struct shader_prog *p, enum shader_vars var)
{
    if ((unsigned int)var >= SHADER_VAR_MAX)
        return false;

    // Testing may query the backend, so a variable still at -2 can turn from absent to present
    // between two calls. Block members are pinned at -1 and give false here; shader_has_var covers
    // those as well.
    shader_fetch_var(p, var);
    return p->vars[var] >= 0;
}

// The program's block that holds a variable; NULL when it uses none.
static struct shader_var_block *shader_get_var_block_by_var(struct shader_prog *p,
                                                            enum shader_vars var)
{
    if ((unsigned int)var >= SHADER_VAR_MAX)
        return NULL;

    // Two steps: the context tells which block holds the variable, then the program's own table
    // tells whether this program uses that block. A variable can therefore have a block in the
    // context and still give NULL here.
    struct shader_var_block *block = p->ctx->vars[var].block;
    if (!block)
        return NULL;

    return p->var_blocks[block->desc->binding];
}

// Asks for every variable once while shader_prog_make holds the program in use. The reflection
// runs after this and may replace the answers, so the order of the two matters.
static void shader_prog_link(struct shader_prog *p)
{
    for (int v = 0; v < SHADER_VAR_MAX; v++)
        shader_fetch_var(p, (enum shader_vars)v);
}

// A reflection number as a binding or slot: truncated; false for a value no
// int can hold (never a binding of ours).
static bool reflection_int(JsonNode *node, int *out)
{
    double d = node->number_;
    // The limits are one beyond the int range because the cast drops the fraction: 2147483647.5
    // passes and becomes 2147483647, while 2147483648 is refused. A NaN fails both comparisons and
    // is refused through the negation. Without the test the cast would be undefined for such
    // values.
    if (!(d > (double)INT_MIN - 1.0 && d < (double)INT_MAX + 1.0))
        return false;
    *out = (int)d;
    return true;
}

// Use the context's block at a binding: every variable of it is now the
// block's, not a slot of the program's own.
static void shader_prog_use_block(struct shader_prog *p, struct shader_var_block *block)
{
    const struct shader_var_block_desc *desc = block->desc;

    // The block is the context's, not a copy. A value set through one program is therefore seen by
    // every other program that uses the same block.
    p->var_blocks[desc->binding] = block;
    // The offsets array has one entry for each listed variable, so its count bounds the list
    // without looking for the end mark. Storing -1 as a final answer sends shader_set_var_ptr to
    // the block instead of to a uniform location.
    for (size_t i = 0; i < darray_count(block->offsets); i++) {
        enum shader_vars var = desc->vars[i];
        p->vars[var]        = -1;
        p->var_fetched[var] = true;
    }
}

// Apply one stage's reflection document: its textures fix sampler slots,
// its blocks are attached. Problems are logged and skipped, never fatal.
static cerr shader_reflection_apply(struct shader_prog *p, const char *text)
{
    // The document is released on every return path, and the names read from it are only compared
    // or logged, never kept.
    CU(cleanup__JsonNodep) JsonNode *doc = json_decode(text);

    JsonNode *textures = json_find_member(doc, "textures");
    if (textures && textures->tag == JSON_ARRAY)
        for (JsonNode *t = textures->children.head; t; t = t->next) {
            JsonNode *type = json_find_member(t, "type");
            JsonNode *name = json_find_member(t, "name");
            JsonNode *binding = json_find_member(t, "binding");
            int slot;

            // An entry must have all three members with the right kinds. The type is used only in
            // the log message, yet an entry without it is skipped too.
            if (!type || type->tag != JSON_STRING || !name || name->tag != JSON_STRING ||
                !binding || binding->tag != JSON_NUMBER || !reflection_int(binding, &slot))
                continue;

            // The reflection is matched to the table by name, among samplers only, and the first
            // match ends the search. A name the table does not know is passed over silently.
            for (int v = 0; v < SHADER_VAR_MAX; v++) {
                const struct shader_var_desc *desc = &shader_var_desc[v];
                if (desc->texture_slot < 0 || strcmp(desc->name, name->string_))
                    continue;

                // The table is the authority, since textures are bound at its slots. With
                // normal_map at 1 in the table and 2 in the document, the mismatch is logged and
                // the variable keeps whatever the backend answered.
                if (desc->texture_slot != slot) {
                    log_err("tex '%s' (%s) bindings don't match: %d <> %d\n", name->string_,
                            type->string_, desc->texture_slot, slot);
                } else {
                    p->vars[v]        = slot;
                    p->var_fetched[v] = true;
                }
                break;
            }
        }

    JsonNode *ubos = json_find_member(doc, "ubos");
    if (ubos && ubos->tag == JSON_ARRAY)
        for (JsonNode *u = ubos->children.head; u; u = u->next) {
            JsonNode *name = json_find_member(u, "name");
            JsonNode *binding = json_find_member(u, "binding");
            int bind;

            if (!name || name->tag != JSON_STRING || !binding || binding->tag != JSON_NUMBER ||
                !reflection_int(binding, &bind))
                continue;

            for (int i = 0; i < SHADER_VAR_BLOCK_MAX; i++) {
                const struct shader_var_block_desc *desc = &shader_var_block_desc[i];
                if (!desc->name || strcmp(desc->name, name->string_))
                    continue;

                // A block listed at another binding is not attached here. Its buffer is bound at
                // the table's number, so the shader would read from a different point.
                if (desc->binding != bind) {
                    log_err("ubo '%s' bindings don't match: %d <> %d\n", desc->name,
                            desc->binding, bind);
                    break;
                }

                // An earlier stage listed it already.
                if (p->var_blocks[desc->binding])
                    break;

                // The table row i also picks the context's block. If the backend refuses the
                // binding, the program is left without the block and its variables keep their
                // earlier slots.
                struct shader_var_block *block = &p->ctx->var_blocks[i];
                if (cerr_failed(shader_uniform_buffer_bind(&p->shader, &block->ub, desc->name)))
                    break;

                shader_prog_use_block(p, block);
                break;
            }
        }

    return cerr_ok();
}

// Without full reflection every block the program does not use yet is
// attached by name, and the backend is asked where each variable sits.
static void shader_prog_bind_blocks(struct shader_prog *p)
{
    // Blocks that reflection attached are skipped, so this only fills the gaps. A bind that fails
    // is the normal way to learn that the program does not have the block, hence no message.
    for (int i = 0; i < SHADER_VAR_BLOCK_MAX; i++) {
        if (!shader_var_block_desc[i].name)
            continue;

        struct shader_var_block *block = &p->ctx->var_blocks[i];
        const struct shader_var_block_desc *desc = block->desc;
        if (p->var_blocks[desc->binding])
            continue;

        if (cerr_failed(shader_uniform_buffer_bind(&p->shader, &block->ub, desc->name)))
            continue;

        shader_prog_use_block(p, block);

        for (size_t n = 0; n < darray_count(block->offsets); n++) {
            enum shader_vars var = desc->vars[n];
            const char *var_name = shader_get_var_name(var);

            // From here on it is a check only: the backend's offset is compared with the context's
            // layout. A difference is logged, but the block stays attached and the context's
            // offset stays in use.
            cres(size_t) res = shader_uniform_offset_query(&p->shader, desc->name, var_name);
            if (res.err.err == CERR_NOT_FOUND)
                log_err("uniform %s not found in %s\n", var_name, desc->name);
            if (cerr_failed(res.err))
                continue;

            // The index was stored by the layout pass and leads to the variable's offset in its
            // block.
            size_t offset = *darray_get(block->offsets, p->ctx->vars[var].index);
            if (res.val != offset)
                log_err("prog[%s] UBO[%s] var[%s] offsets don't match: %zu vs %zu\n", p->name,
                        desc->name, var_name, offset, res.val);
        }
    }
}

// Lay the program's vertex inputs out interleaved, in attribute order. Runs
// once: it adds to the stride.
static void shader_setup_mesh_attrs(struct shader_prog *p)
{
    data_type types[ATTR_MAX];
    size_t counts[ATTR_MAX];
    size_t prev_size = 0;
    unsigned int n = 0;

    // With n attributes found, entry i of the program's arrays describes the i-th one present, not
    // attribute variable i. If positions take 12 bytes, texture coordinates 8 and normals 12, the
    // offsets are 0, 12 and 20 and the stride is 32.
    p->attr_offsets[0] = 0;
    for (int v = 0; v < ATTR_MAX; v++) {
        if (!shader_has_var(p, (enum shader_vars)v))
            continue;

        enum mesh_attrs kind = attr_to_mesh_map[v];
        p->attrs[n] = kind;
        types[n]    = mesh_attr_type(kind);
        counts[n]   = mesh_attr_comp_count(kind);

        size_t size = data_type_size(types[n]) * counts[n];
        p->stride += (unsigned int)size;
        // An offset is the previous offset plus the previous size. The first attribute has no
        // predecessor and keeps the 0 set above.
        if (n > 0)
            p->attr_offsets[n] = p->attr_offsets[n - 1] + prev_size;
        prev_size = size;
        n++;
    }

    shader_set_vertex_attrs(&p->shader, p->stride, p->attr_offsets, types, counts, n);
    // The end mark stops the loop in shader_setup_attributes, which does not look at nr_attrs.
    p->attrs[n] = MESH_MAX;
    p->nr_attrs = n;
}

// Builds a program in a fixed order: compile, ask the backend for slots, let reflection override
// them, attach the remaining blocks, and lay out the vertex inputs last, when the attributes are
// known. A context, a name, and vertex and fragment texts are required; the geometry text and the
// reflection documents are optional.
static cerr shader_prog_make(struct ref *ref, void *_opts)
{
    auto *opts = (struct shader_prog_init_options *)_opts;

    if (!opts->ctx || !opts->vert || !opts->frag)
        return cerr_error(CERR_INVALID_ARGUMENTS);
    if (!opts->name)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    struct shader_prog *p = container_of(ref, struct shader_prog, ref);
    // The entry is linked to itself first, so that shader_prog_drop can unlink a program that was
    // never put on a list.
    list_init(&p->entry);
    // Its own copy: callers look programs up by names they build on the
    // stack, and the program outlives them.
    p->name = (char *)memdup(opts->name, strlen(opts->name) + 1);
    if (!p->name)
        return cerr_error(CERR_NOMEM);

    cerr err = shader_init(opts->ctx->renderer, &p->shader, opts->vert, opts->geom, opts->frag);
    if (cerr_failed(err)) {
        log_err("couldn't create program '%s'\n", opts->name);
        shader_done(&p->shader);
        mem_free(p->name);
        return err;
    }
    shader_set_name(&p->shader, p->name);

    p->ctx = opts->ctx;
    // Every slot starts as unknown. A zero left here would count as a real slot, and
    // shader_fetch_var would never ask the backend.
    for (int v = 0; v < SHADER_VAR_MAX; v++)
        p->vars[v] = -2;

    // Hold the program for linking and reflection, as any user would.
    shader_prog_use(p, false);
    shader_prog_link(p);

    // A stage without a document counts as no error here, which is why the test further down looks
    // at the document pointers as well as at these results.
    cerr vert_err = opts->vert_ref ? shader_reflection_apply(p, opts->vert_ref) : cerr_ok();
    cerr geom_err = opts->geom_ref ? shader_reflection_apply(p, opts->geom_ref) : cerr_ok();
    cerr frag_err = opts->frag_ref ? shader_reflection_apply(p, opts->frag_ref) : cerr_ok();

    // Undoes the use above, reference included, before any of the failure returns below.
    shader_prog_done(p, false);

    // The vertex layout and shader_setup_attributes are built around the positions, whose buffer
    // holds the whole vertex image. A program without them is refused, and what was made for it is
    // released here.
    if (!__shader_has_var(p, ATTR_POSITION)) {
        log_err("program '%s' doesn't have position attribute\n", p->name);
        shader_done(&p->shader);
        mem_free(p->name);
        return cerr_error(CERR_INVALID_SHADER);
    }

    // A geometry document alone does not count: it only adds its blocks.
    if (!opts->vert_ref || cerr_failed(vert_err) || !opts->frag_ref || cerr_failed(frag_err) ||
        (opts->geom && (!opts->geom_ref || cerr_failed(geom_err))))
        shader_prog_bind_blocks(p);

    shader_setup_mesh_attrs(p);
    return cerr_ok();
}

// Releases only what the program owns: the backend shader and the copied name. The blocks it used
// belong to the context and stay.
static void shader_prog_drop(struct ref *ref)
{
    struct shader_prog *p = container_of(ref, struct shader_prog, ref);

    shader_done(&p->shader);
    list_del(&p->entry);
    mem_free(p->name);
}

// The result carries a new reference that the caller must put. Names are compared whole, switches
// included, so "combine:A,B" and "combine:B,A" are two different programs. The first match
// decides: if no reference can be taken on it, the answer is NULL.
struct shader_prog *shader_prog_find(struct list *list, const char *name)
{
    if (!name)
        return NULL;

    struct shader_prog *p;
    list_for_each_entry(p, list, entry)
        if (!strcmp(p->name, name))
            return ref_get(p) ? p : NULL;

    return NULL;
}

// The safe form of the walk keeps the next entry in a second variable, because putting the
// reference may free the current program.
void shaders_free(struct list *list)
{
    struct shader_prog *p, *spare;

    list_for_each_entry_safe(p, spare, list, entry) {
        // Someone else still holds it: it outlives the list, so it must not
        // point into it.
        if (p->ref.count != 1)
            list_del(&p->entry);
        ref_put_last(p);
    }
}

// Each call must be paired with shader_prog_done with the same draw flag. The reference keeps the
// program alive while it is in use, even if its other holders let go.
void shader_prog_use(struct shader_prog *p, bool draw)
{
    ref_get(p);
    shader_use(&p->shader, draw);
}

void shader_prog_done(struct shader_prog *p, bool draw)
{
    // The shader is released from use first, since putting the reference may free the program.
    shader_unuse(&p->shader, draw);
    ref_put(p);
}

struct ref *shader_prog_ref(struct shader_prog *p)
{
    return &p->ref;
}

renderer_t *shader_prog_renderer(struct shader_prog *p)
{
    return p->ctx->renderer;
}

shader_t *shader_prog_shader(struct shader_prog *p)
{
    return &p->shader;
}

const char *shader_name(struct shader_prog *p)
{
    return p->name;
}

// True for a variable with its own slot and for one in a block the program uses, so callers need
// not know which way a value will travel. shader_set_var_ptr looks in the same order.
bool shader_has_var(struct shader_prog *p, enum shader_vars var)
{
    return __shader_has_var(p, var) || shader_get_var_block_by_var(p, var);
}

// -- [SECTION] Shader sources ------------------------------------------------

// The six files of a program, in the order they are read.
enum {
    SRC_VERT = 0,
    SRC_FRAG,
    SRC_GEOM,
    SRC_VERT_REF,
    SRC_FRAG_REF,
    SRC_GEOM_REF,
    SRC_MAX,
};

// The placeholder takes the name without its switches, so "combine:A,B" reads combine.vert,
// combine.frag and so on.
static const char *const shader_src_fmt[SRC_MAX] = {
    [SRC_VERT]      = "%s.vert",
    [SRC_FRAG]      = "%s.frag",
    [SRC_GEOM]      = "%s.geom",
    [SRC_VERT_REF]  = "%s.vert.json",
    [SRC_FRAG_REF]  = "%s.frag.json",
    [SRC_GEOM_REF]  = "%s.geom.json",
};

// The file names and handles of one load, released in reverse on every
// return path: handles first (they point at the names).
struct shader_sources {
    char                *names[SRC_MAX];
    struct lib_handle   *handles[SRC_MAX];
    // Borrowed pointers: each leads to the data read with a handle or to the entry in switched
    // that replaced it, so the destructor does not free them.
    const char          *texts[SRC_MAX];
    char                *switched[SRC_MAX];     // texts with the switches defined
    char                *base;                  // the name without its switches

    // Runs over all six entries whatever was reached, so the structure must start out zeroed, as
    // lib_request_shaders makes it.
    ~shader_sources()
    {
        for (int i = 0; i < SRC_MAX; i++)
            mem_free(switched[i]);
        for (int i = 0; i < SRC_MAX; i++)
            cleanup__lib_handlep(&handles[i]);
        for (int i = 0; i < SRC_MAX; i++)
            mem_free(names[i]);
        mem_free(base);
    }
};

// A program name may carry switches after a colon, "combine:A,B": the texts
// of "combine" with A and B defined. A switch fixes at build time what a
// text would otherwise decide on a uniform, and a software rasteriser runs
// both sides of every branch. The defines go right after the version line,
// which must stay first.
static cerr shader_text_switch(const char *text, const char *switches, char **out)
{
    // Everything up to and including the version line is the head and is copied first. Without a
    // version line the head is empty and the defines open the text.
    const char *version = strstr(text, "#version");
    const char *body = version ? strchr(version, '\n') : NULL;
    size_t head = body ? (size_t)(body + 1 - text) : 0;

    // One "#define X 1" line per switch: 11 bytes of frame each at most.
    size_t nr = 1;
    // One more than the number of commas, so "A,B" counts as 2. Empty entries are counted too,
    // which only makes the buffer larger.
    for (const char *c = switches; *c; c++)
        nr += *c == ',';
    // For "A,B" this reserves 3 + 22 + 1 bytes beyond the text. The two lines "#define A 1" and
    // "#define B 1" take 12 bytes each with their newlines, 24 in all, so the text and its
    // terminator fit.
    size_t size = strlen(text) + strlen(switches) + nr * 11 + 1;
    char *buf = (char *)mem_alloc(size);
    if (!buf)
        return cerr_error(CERR_NOMEM);

    memcpy(buf, text, head);
    size_t len = head;
    for (const char *sw = switches; *sw;) {
        // The length up to the next comma or the end of the string. It is 0 for an empty entry, as
        // in "A,,B", and no define is written for that.
        size_t n = strcspn(sw, ",");
        if (n)
            len += (size_t)snprintf(buf + len, size - len, "#define %.*s 1\n", (int)n, sw);
        // Steps over the comma only if there is one. At the end of the string the pointer stays on
        // the terminator and the loop stops.
        sw += n + (sw[n] == ',');
    }
    // The extra byte copies the terminator along with the rest of the text.
    memcpy(buf + len, text + head, strlen(text + head) + 1);

    *out = buf;
    return cerr_ok();
}

// Reads a program's files, applies the switches and appends the new program to the end of the
// list. It does not look for an existing program of that name; shader_prog_find_get does so first.
cerr lib_request_shaders(shader_context *ctx, const char *name, struct list *list)
{
    if (!name)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    // The empty braces null every pointer, so the destructor can run after a failure at any step.
    shader_sources src = {};

    const char *switches = strchr(name, ':');
    if (cerr_failed(mem_asprintf(&src.base, "%.*s",
                                 (int)(switches ? switches - name : (ptrdiff_t)strlen(name)),
                                 name).err))
        return cerr_error(CERR_NOMEM);

    for (int i = 0; i < SRC_MAX; i++)
        if (cerr_failed(mem_asprintf(&src.names[i], shader_src_fmt[i], src.base).err))
            return cerr_error(CERR_NOMEM);

    for (int i = 0; i < SRC_MAX; i++) {
        void *buf = NULL;
        size_t size = 0;
        // All six files are tried, and one that cannot be read leaves a null text. Only the vertex
        // and fragment texts are required; a program without geometry or reflection files is still
        // built.
        src.handles[i] = lib_read_file(RES_SHADER, src.names[i], &buf, &size);
        src.texts[i] = src.handles[i] ? (const char *)buf : NULL;
    }

    if (!src.texts[SRC_VERT] || !src.texts[SRC_FRAG])
        return cerr_error(CERR_SHADER_NOT_LOADED);

    // The reflection documents describe every switch's program alike.
    if (switches) {
        // The switches go into all the shader stages present, geometry included, so the stages
        // agree on them. The added 1 skips the colon.
        for (int i : { SRC_VERT, SRC_FRAG, SRC_GEOM }) {
            if (!src.texts[i])
                continue;
            cerr err = shader_text_switch(src.texts[i], switches + 1, &src.switched[i]);
            if (cerr_failed(err))
                return err;
            src.texts[i] = src.switched[i];
        }
    }

    // The program gets the full name with its switches, not the base name, so that a later
    // shader_prog_find with the same string finds it.
    cres(struct shader_prog *) res = ref_new_checked(shader_prog,
                                                     .ctx      = ctx,
                                                     .name     = name,
                                                     .vert     = src.texts[SRC_VERT],
                                                     .geom     = src.texts[SRC_GEOM],
                                                     .frag     = src.texts[SRC_FRAG],
                                                     .vert_ref = src.texts[SRC_VERT_REF],
                                                     .geom_ref = src.texts[SRC_GEOM_REF],
                                                     .frag_ref = src.texts[SRC_FRAG_REF]);
    if (cerr_failed(res.err))
        return res.err;

    // Appending at the end is relied on: shader_prog_find_get takes the last entry as the program
    // just made.
    list_append(list, &res.val->entry);
    return cerr_ok();
}

cres(struct shader_prog *) shader_prog_find_get(shader_context *ctx, struct list *list,
                                                const char *name)
{
    // A program already on the list comes back with a reference taken by the search, a new one
    // with its creation reference. Either way the caller has one reference to put.
    struct shader_prog *p = shader_prog_find(list, name);
    if (p)
        return cres_ok(struct shader_prog *, p);

    cerr err = lib_request_shaders(ctx, name, list);
    if (cerr_failed(err))
        return cres_from_cerr(struct shader_prog *, err);

    // The list's creation reference goes to the caller.
    return cres_ok(struct shader_prog *, list_last_entry(list, struct shader_prog, entry));
}

// -- [SECTION] Attributes and textures ----------------------------------------

// The attribute variable that carries each mesh attribute kind; indices
// (MESH_IDX) are never a vertex input.
static const enum shader_vars mesh_to_attr_map[MESH_MAX] = {
    [MESH_VX]       = ATTR_POSITION,
    [MESH_TX]       = ATTR_TEX,
    [MESH_NORM]     = ATTR_NORMAL,
    [MESH_TANGENT]  = ATTR_TANGENT,
    [MESH_WEIGHTS]  = ATTR_WEIGHTS,
    [MESH_IDX]      = ATTR_POSITION,
    [MESH_JOINTS]   = ATTR_JOINTS,
};

// Turns a mesh into vertex buffers for this program's layout. The buffers array is indexed by
// attribute variable and needs room for ATTR_MAX entries. On failure the buffers made so far are
// released again, so the caller has nothing to undo.
cerr shader_setup_attributes(struct shader_prog *p, buffer_t *buffers, struct mesh *mesh)
{
    // The stride is widened before the multiplication, so a large vertex count cannot overflow 32
    // bits where size_t is wider.
    size_t size = (size_t)p->stride * mesh_nr_vx(mesh);

    // Kinds the mesh lacks stay zero in the image.
    cres(void *) img = mesh_flatten(mesh, p->attrs, p->attr_offsets, p->nr_attrs, p->stride);
    if (cerr_failed(img.err))
        return cerr_error(CERR_NOMEM);

    // The positions' buffer holds the whole image; the others describe their
    // input inside it.
    buffer_t *main = NULL;
    // The program's list, not the mesh, decides which buffers are made, so each input of the
    // program gets one. Main is null until the positions have been handled, which is why they have
    // to come first.
    for (unsigned int i = 0; i < MESH_MAX && p->attrs[i] != MESH_MAX; i++) {
        enum mesh_attrs kind = p->attrs[i];
        enum shader_vars var = mesh_to_attr_map[kind];

        cerr err = buffer_init(&buffers[var],
                               .renderer   = p->ctx->renderer,
                               .type       = BUF_ARRAY,
                               .usage      = BUF_STATIC,
                               .comp_type  = mesh_attr_type(kind),
                               .comp_count = mesh_attr_comp_count(kind),
                               .loc        = var,
                               .off        = (uint32_t)p->attr_offsets[i],
                               .stride     = p->stride,
                               .main       = main,
                               .data       = img.val,
                               .size       = size);
        if (cerr_failed(err)) {
            // Entry i itself failed, so the count goes down before the first release: a failure at
            // 2 releases entries 1 and 0.
            while (i--)
                buffer_deinit(&buffers[mesh_to_attr_map[p->attrs[i]]]);
            mem_free(img.val);
            return err;
        }

        if (kind == MESH_VX) {
            main = &buffers[var];
            buffer_set_name(main, "%s:vx", mesh->name);
        }
    }

    // The image is freed as soon as the last buffer is made, as it serves only to fill them.
    mem_free(img.val);
    return cerr_ok();
}

// The buffer is found by attribute variable but bound at the slot the backend reported for it.
// Attributes the program lacks are skipped, so their buffers are not touched.
void shader_plug_attributes(struct shader_prog *p, buffer_t *buffers)
{
    for (int v = 0; v < ATTR_MAX; v++)
        if (__shader_has_var(p, (enum shader_vars)v))
            buffer_bind(&buffers[v], p->vars[v]);
}

// Tests the same attributes as shader_plug_attributes and needs the same program and buffers to
// undo its bindings.
void shader_unplug_attributes(struct shader_prog *p, buffer_t *buffers)
{
    for (int v = 0; v < ATTR_MAX; v++)
        if (__shader_has_var(p, (enum shader_vars)v))
            buffer_unbind(&buffers[v], p->vars[v]);
}

// Gives the table's slot, not the uniform's location. The answer is -1 both when the program lacks
// the variable and when the variable is no sampler.
int shader_get_texture_slot(struct shader_prog *p, enum shader_vars var)
{
    if (!__shader_has_var(p, var))
        return -1;
    return shader_var_desc[var].texture_slot;
}

void shader_plug_texture(struct shader_prog *p, enum shader_vars var, texture_t *tex)
{
    // Only samplers have a texture slot.
    int slot = shader_get_texture_slot(p, var);
    if (slot < 0)
        return;

    // A missing or unloaded texture is not bound, but the sampler is still pointed at its slot
    // below.
    if (tex && texture_loaded(tex))
        texture_bind(tex, (unsigned int)slot);
    uniform_set_ptr(p->vars[var], DT_INT, 1, &slot);
}

// Takes the texture off its slot and leaves the sampler uniform as it is. The texture must be the
// one that was plugged.
void shader_unplug_texture(struct shader_prog *p, enum shader_vars var, texture_t *tex)
{
    int slot = shader_get_texture_slot(p, var);
    if (slot < 0)
        return;

    if (tex && texture_loaded(tex))
        texture_unbind(tex, (unsigned int)slot);
}

void shader_plug_textures_multisample(struct shader_prog *p, bool multisampled,
                                      enum shader_vars var, enum shader_vars var_ms,
                                      texture_t *tex)
{
    // Both samplers get a texture in either case, the real one on the side that matches and a
    // white pixel on the other. With shadow_map at slot 4 and shadow_map_ms at 5, a multisampled
    // texture goes to 5 and the white pixel to 4.
    shader_plug_texture(p, var_ms, multisampled ? tex : white_pixel());
    shader_plug_texture(p, var, multisampled ? white_pixel() : tex);
}

// -- [SECTION] Setting variables ----------------------------------------------

// The program's block at a binding; NULL when it does not use it.
static struct shader_var_block *shader_get_var_block_by_binding(struct shader_prog *p,
                                                                int binding)
{
    // Besides numbers out of range this refuses binding 0, whose row has no name. The same number
    // serves as row and as binding.
    if ((unsigned int)binding >= SHADER_VAR_BLOCK_MAX || !shader_var_block_desc[binding].name)
        return NULL;
    return p->var_blocks[binding];
}

// Sets a variable wherever the program keeps it: directly in its own uniform, or else in the
// shared block. Nothing happens, and nothing is logged, when the value is null or the program has
// no such variable. The value must point at count elements of the table's type.
void shader_set_var_ptr(struct shader_prog *p, enum shader_vars var, unsigned int count,
                        const void *value)
{
    if (!value)
        return;

    // The program's own slot wins. The count goes through unchanged here; the cut to the table's
    // size applies to blocks only.
    if (__shader_has_var(p, var)) {
        uniform_set_ptr(p->vars[var], shader_var_desc[var].type, count, value);
        return;
    }

    struct shader_var_block *block = shader_get_var_block_by_var(p, var);
    if (!block)
        return;

    const struct shader_var_desc *desc = &shader_var_desc[var];

    // More elements than the variable has would overwrite its neighbours in
    // the block: write what fits and report the rest.
    unsigned int fit = count;
    // Setting 40 elements of light_pos, which has 32, writes the first 32 and then reports "40
    // elements of 32".
    if (fit > (unsigned int)desc->elements)
        fit = (unsigned int)desc->elements;

    // Offset and size are local copies, so the call can advance them without changing the layout
    // that all programs of the context share.
    size_t offset = *darray_get(block->offsets, p->ctx->vars[var].index);
    size_t size = offset;
    cerr err = uniform_buffer_set(&block->ub, desc->type, &offset, &size, fit, value);
    if (!cerr_failed(err) && fit < count)
        err = cerr_error_reason(CERR_BUFFER_OVERRUN, "%u elements of %d", count,
                                desc->elements);

    if (!cerr_failed(err))
        return;

    // Storage that cannot grow refuses every further draw's values alike:
    // one message, not one a draw.
    if (err.err == CERR_NOMEM) {
        // The flag belongs to the context's block, so one message covers every variable of the
        // block and every program that uses it.
        if (block->full_reported)
            return;
        block->full_reported = true;
        log_cerr(err, "failed to set a uniform buffer variable '%s'; further refusals of "
                 "block '%s' are not reported\n", desc->name, block->desc->name);
        return;
    }
    log_cerr(err, "failed to set a uniform buffer variable '%s'\n", desc->name);
}

// Passes the address of its own parameter, which lives until the call returns. The variable must
// be a float in the table, as the value's bytes are read by the table's type, not converted.
void shader_set_var_float(struct shader_prog *p, enum shader_vars var, float value)
{
    shader_set_var_ptr(p, var, 1, &value);
}

// For variables the table types as DT_INT, including flags such as use_hdr.
void shader_set_var_int(struct shader_prog *p, enum shader_vars var, int value)
{
    shader_set_var_ptr(p, var, 1, &value);
}

// Meant to follow the setters, before the draw that needs their values. It runs over all blocks
// the program uses, not just those it changed, because another program may have written to a
// shared block in the meantime.
void shader_var_blocks_update(struct shader_prog *p)
{
    for (int i = 0; i < SHADER_VAR_BLOCK_MAX; i++) {
        struct shader_var_block *block = shader_get_var_block_by_binding(p, i);
        if (block)
            uniform_buffer_update(&block->ub, &block->binding_points);
    }
}
