// core/shader: shader variables, uniform blocks and shader programs.
//
// Sections: the variable and block tables; the shader context; setting
// variables. The shader texts bind every block at its table binding and
// every sampler at its table slot, and lay blocks out exactly as the
// context's layout pass does (std140).
//
// Depends on core/render, core/object, core/util, core/logger.
#include "core/shader.h"

#include "core/logger.h"
#include "core/memory.h"

#include <cstring>

// -- [SECTION] Variable and block tables -------------------------------------

#define ATTR(_name, _type, _count) \
    { .name = _name, .type = _type, .texture_slot = -1, .attr_count = _count, .elements = 0 }
#define SAMPLER(_name, _slot) \
    { .name = _name, .type = DT_INT, .texture_slot = _slot, .attr_count = 0, .elements = 0 }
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

static const enum shader_vars shadow_vars[] = {
    UNIFORM_SHADOW_MVP, UNIFORM_CASCADE_DISTANCES, UNIFORM_LIGHT_FAR, UNIFORM_SHADOW_TINT,
    UNIFORM_SHADOW_VSM, UNIFORM_SHADOW_OUTLINE, UNIFORM_SHADOW_OUTLINE_THRESHOLD,
    SHADER_VAR_MAX,
};

static const enum shader_vars transform_vars[] = {
    UNIFORM_TRANS,
    SHADER_VAR_MAX,
};

static const enum shader_vars projview_vars[] = {
    UNIFORM_PROJ, UNIFORM_VIEW, UNIFORM_INVERSE_VIEW,
    SHADER_VAR_MAX,
};

static const enum shader_vars skinning_vars[] = {
    UNIFORM_USE_SKINNING, UNIFORM_JOINT_TRANSFORMS,
    SHADER_VAR_MAX,
};

static const enum shader_vars particles_vars[] = {
    UNIFORM_PARTICLE_POS,
    SHADER_VAR_MAX,
};

static const enum shader_vars material_vars[] = {
    UNIFORM_REFLECTIVITY, UNIFORM_SHINE_DAMPER, UNIFORM_ROUGHNESS, UNIFORM_METALLIC,
    UNIFORM_ROUGHNESS_CEIL, UNIFORM_ROUGHNESS_AMP, UNIFORM_ROUGHNESS_OCT, UNIFORM_ROUGHNESS_SCALE,
    UNIFORM_METALLIC_CEIL, UNIFORM_METALLIC_AMP, UNIFORM_METALLIC_OCT, UNIFORM_METALLIC_SCALE,
    UNIFORM_METALLIC_MODE, UNIFORM_SHARED_SCALE,
    SHADER_VAR_MAX,
};

static const enum shader_vars render_common_vars[] = {
    UNIFORM_USE_MSAA, UNIFORM_USE_EDGE_AA, UNIFORM_USE_HDR, UNIFORM_HDR_OUTPUT,
    UNIFORM_HDR_WHITE_NITS, UNIFORM_HDR_PEAK_NITS, UNIFORM_HDR_COMPRESS_KNEE,
    UNIFORM_HDR_KNEE_SOFTNESS,
    SHADER_VAR_MAX,
};

static const enum shader_vars outline_vars[] = {
    UNIFORM_OUTLINE_EXCLUDE, UNIFORM_SOBEL_SOLID, UNIFORM_SOBEL_SOLID_ID,
    SHADER_VAR_MAX,
};

static const enum shader_vars bloom_vars[] = {
    UNIFORM_BLOOM_EXPOSURE, UNIFORM_BLOOM_INTENSITY, UNIFORM_BLOOM_THRESHOLD,
    UNIFORM_BLOOM_OPERATOR,
    SHADER_VAR_MAX,
};

static const enum shader_vars postproc_vars[] = {
    UNIFORM_WIDTH, UNIFORM_HEIGHT, UNIFORM_NEAR_PLANE, UNIFORM_FAR_PLANE, UNIFORM_SSAO_KERNEL,
    UNIFORM_SSAO_NOISE_SCALE, UNIFORM_SSAO_RADIUS, UNIFORM_SSAO_WEIGHT, UNIFORM_USE_SSAO,
    UNIFORM_LAPLACE_KERNEL, UNIFORM_CONTRAST, UNIFORM_LIGHTING_EXPOSURE,
    UNIFORM_LIGHTING_OPERATOR, UNIFORM_FOG_COLOR, UNIFORM_FOG_NEAR, UNIFORM_FOG_FAR,
    SHADER_VAR_MAX,
};

static const enum shader_vars color_pt_vars[] = {
    UNIFORM_IN_COLOR, UNIFORM_COLOR_PASSTHROUGH,
    SHADER_VAR_MAX,
};

#define VS SHADER_STAGE_VERTEX_BIT
#define FS SHADER_STAGE_FRAGMENT_BIT
#define GS SHADER_STAGE_GEOMETRY_BIT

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
    if ((unsigned int)var >= SHADER_VAR_MAX)
        return "<none>";
    return shader_var_desc[var].name;
}

// Release one block: its offsets, its buffer, its binding points.
static void shader_var_block_done(shader_context *ctx, int binding)
{
    struct shader_var_block *block = &ctx->var_blocks[binding];

    darray_clearout(block->offsets);
    uniform_buffer_done(&block->ub);
    binding_points_done(&block->binding_points);
}

// Release the blocks below a binding, in reverse order.
static void shader_var_blocks_unwind(shader_context *ctx, int binding)
{
    for (int i = binding - 1; i >= 0; i--)
        if (shader_var_block_desc[i].name)
            shader_var_block_done(ctx, i);
}

// Lay a block's variables out and give its buffer the storage they need.
static cerr shader_var_block_layout(shader_context *ctx, struct shader_var_block *block)
{
    const struct shader_var_block_desc *desc = block->desc;
    size_t size = 0;

    for (int i = 0; desc->vars[i] != SHADER_VAR_MAX; i++) {
        enum shader_vars var = desc->vars[i];

        size_t *offset = darray_add(block->offsets);
        if (!offset)
            return cerr_error(CERR_NOMEM);

        // The layout pass: no value, only the offset and the running size.
        cerr err = uniform_buffer_set(&block->ub, shader_var_desc[var].type, offset, &size,
                                      shader_var_desc[var].elements, NULL);
        if (cerr_failed(err))
            return err;

        ctx->vars[var].block = block;
        ctx->vars[var].index = i;
    }

    cerr err = uniform_buffer_data_alloc(&block->ub, size);
    if (cerr_failed(err))
        return err;

    return uniform_buffer_bind(&block->ub, &block->binding_points);
}

cres(shader_context *) shader_vars_init(renderer_t *r)
{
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
            shader_var_blocks_unwind(ctx, i);
            mem_free(ctx);
            return cres_from_cerr(shader_context *, err);
        }

        binding_points_init(&block->binding_points);
        for (int stage = 0; stage < 4; stage++)
            if (desc->stages & (1u << stage))
                binding_points_add(&block->binding_points, stage, desc->binding);

        err = shader_var_block_layout(ctx, block);
        if (cerr_failed(err)) {
            shader_var_blocks_unwind(ctx, i + 1);
            mem_free(ctx);
            return cres_from_cerr(shader_context *, err);
        }
    }

    ctx->renderer = r;
    return cres_ok(shader_context *, ctx);
}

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
