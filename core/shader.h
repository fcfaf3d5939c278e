// core/shader: shader variables, uniform blocks and shader programs.
//
// [SECTION] Shader variables and uniform blocks
// [SECTION] Shader programs
// [SECTION] Shader sources
// [SECTION] Attributes and textures
// [SECTION] Setting variables
//
// Every input a shader of the engine can take is one of the numbered shader
// variables (enum shader_vars, table shader_var_desc): vertex attributes,
// texture samplers and uniform values. Uniform values live in twelve uniform
// blocks shared by every program (table shader_var_block_desc); the shader
// context owns one uniform buffer per block, so a value set through any
// program that uses a block is seen by every later draw of every program that
// uses it. Nobody addresses a uniform by name or offset: setters take the
// variable number.
//
// A program (struct shader_prog) is one compiled backend shader with its own
// slot for each variable, the blocks it uses and its interleaved vertex
// layout. Programs are reference counted and live in program lists owned by
// their users (the pipeline, the UI), found or loaded by name from the shader
// texts and their reflection documents (built-in table first, then
// "asset/glsl" under the base directory).
//
// Depends on core/render (backend shaders, uniform buffers, vertex buffers,
// textures), core/mesh (attribute kinds and interleaving), core/datatypes,
// core/librarian (shader texts), core/json (reflection documents),
// core/object, core/logger, core/memory, core/util, core/error.
#pragma once

#include "core/datatypes.h"
#include "core/error.h"
#include "core/mesh.h"
#include "core/object.h"
#include "core/render.h"
#include "core/util.h"

#include <cstddef>

// -- constants --------------------------------------------------------------

// The shader variables; the numbers are vertex input locations for the
// attributes and index shader_var_desc.
enum shader_vars : int {
    ATTR_POSITION = 0,
    ATTR_TEX,
    ATTR_NORMAL,
    ATTR_TANGENT,
    ATTR_JOINTS,
    ATTR_WEIGHTS,
    ATTR_MAX,
    UNIFORM_MODEL_TEX = ATTR_MAX,
    UNIFORM_NORMAL_MAP,
    UNIFORM_SOBEL_TEX,
    UNIFORM_SHADOW_MAP,
    UNIFORM_SHADOW_MAP1,
    UNIFORM_SHADOW_MAP2,
    UNIFORM_SHADOW_MAP3,
    UNIFORM_SHADOW_MAP_MS,
    UNIFORM_EMISSION_MAP,
    UNIFORM_LUT_TEX,
    UNIFORM_WIDTH,
    UNIFORM_HEIGHT,
    UNIFORM_NEAR_PLANE,
    UNIFORM_FAR_PLANE,
    UNIFORM_PROJ,
    UNIFORM_VIEW,
    UNIFORM_TRANS,
    UNIFORM_INVERSE_VIEW,
    UNIFORM_LIGHT_POS,
    UNIFORM_LIGHT_COLOR,
    UNIFORM_LIGHT_DIR,
    UNIFORM_LIGHT_DIRECTIONAL,
    UNIFORM_NR_LIGHTS,
    UNIFORM_LIGHT_AMBIENT,
    UNIFORM_ATTENUATION,
    UNIFORM_SHINE_DAMPER,
    UNIFORM_REFLECTIVITY,
    UNIFORM_ROUGHNESS,
    UNIFORM_METALLIC,
    UNIFORM_ROUGHNESS_CEIL,
    UNIFORM_ROUGHNESS_AMP,
    UNIFORM_ROUGHNESS_OCT,
    UNIFORM_ROUGHNESS_SCALE,
    UNIFORM_METALLIC_CEIL,
    UNIFORM_METALLIC_AMP,
    UNIFORM_METALLIC_OCT,
    UNIFORM_METALLIC_SCALE,
    UNIFORM_METALLIC_MODE,
    UNIFORM_SHARED_SCALE,
    UNIFORM_IN_COLOR,
    UNIFORM_COLOR_PASSTHROUGH,
    UNIFORM_SHADOW_VSM,
    UNIFORM_SHADOW_MVP,
    UNIFORM_LIGHT_FAR,
    UNIFORM_CASCADE_DISTANCES,
    UNIFORM_SHADOW_TINT,
    UNIFORM_SHADOW_OUTLINE,
    UNIFORM_SHADOW_OUTLINE_THRESHOLD,
    UNIFORM_OUTLINE_EXCLUDE,
    UNIFORM_LAPLACE_KERNEL,
    UNIFORM_SOBEL_SOLID_ID,
    UNIFORM_USE_NORMALS,
    UNIFORM_USE_SKINNING,
    UNIFORM_USE_MSAA,
    UNIFORM_USE_EDGE_AA,
    UNIFORM_USE_HDR,
    UNIFORM_HDR_OUTPUT,
    UNIFORM_USE_SSAO,
    UNIFORM_SSAO_KERNEL,
    UNIFORM_SSAO_NOISE_SCALE,
    UNIFORM_SSAO_RADIUS,
    UNIFORM_SSAO_WEIGHT,
    UNIFORM_SOBEL_SOLID,
    UNIFORM_JOINT_TRANSFORMS,
    UNIFORM_BLOOM_EXPOSURE,
    UNIFORM_BLOOM_INTENSITY,
    UNIFORM_BLOOM_THRESHOLD,
    UNIFORM_BLOOM_OPERATOR,
    UNIFORM_LIGHTING_EXPOSURE,
    UNIFORM_LIGHTING_OPERATOR,
    UNIFORM_CONTRAST,
    UNIFORM_FOG_NEAR,
    UNIFORM_FOG_FAR,
    UNIFORM_FOG_COLOR,
    UNIFORM_HDR_WHITE_NITS,
    UNIFORM_HDR_PEAK_NITS,
    UNIFORM_HDR_COMPRESS_KNEE,
    UNIFORM_HDR_KNEE_SOFTNESS,
    UNIFORM_PARTICLE_POS,
    SHADER_VAR_MAX,
};

// Rows of shader_var_block_desc, indexed by binding; row 0 is empty (binding
// 0 is the vertex buffer's).
#define SHADER_VAR_BLOCK_MAX 13

// Stage bits of a block.
enum {
    SHADER_STAGE_VERTEX_BIT     = 1,
    SHADER_STAGE_FRAGMENT_BIT   = 2,
    SHADER_STAGE_GEOMETRY_BIT   = 4,
};

// -- types ------------------------------------------------------------------

// One shader variable.
struct shader_var_desc {
    const char  *name;          // as in the shader texts
    data_type   type;           // DT_INT for samplers
    int         texture_slot;   // samplers only; -1 for the rest
    int         attr_count;     // components of an attribute; 0 for the rest
    int         elements;       // array length of a block variable; 0 for the rest
};

// One uniform block.
struct shader_var_block_desc {
    const char              *name;      // NULL in row 0
    int                     binding;    // equal to the row number
    unsigned int            stages;     // SHADER_STAGE_*_BIT
    const enum shader_vars  *vars;      // layout order, ended by SHADER_VAR_MAX; NULL in row 0
};

// A block of the shader context: its buffer and the offset of each of its
// variables, in the order of its table row.
struct shader_var_block {
    uniform_buffer_t                    ub;
    binding_points_t                    binding_points;
    darray(size_t, offsets);
    const struct shader_var_block_desc  *desc;
    bool                                full_reported;  // its storage refused a write
};

// The engine's one shader context: the block buffers and where each
// variable sits in them.
typedef struct shader_context {
    renderer_t                  *renderer;
    struct shader_var_block     var_blocks[SHADER_VAR_BLOCK_MAX];
    struct {
        struct shader_var_block *block;     // NULL for attributes and samplers
        int                     index;      // into block->offsets
    } vars[SHADER_VAR_MAX];
} shader_context;

// A compiled program: its own slot for each variable (-2 not looked up yet,
// -1 none, else an attribute location or a texture slot), the context blocks
// it uses and its interleaved vertex layout.
struct shader_prog {
    struct shader_var_block *var_blocks[SHADER_VAR_BLOCK_MAX];  // NULL: unused
    shader_context          *ctx;
    char                    *name;          // its own copy
    uniform_t               vars[SHADER_VAR_MAX];
    bool                    var_fetched[SHADER_VAR_MAX];    // the slot is final
    shader_t                shader;
    enum mesh_attrs         attrs[MESH_MAX];        // layout order, ended by MESH_MAX
    size_t                  attr_offsets[ATTR_MAX];
    unsigned int            stride;
    unsigned int            nr_attrs;
    struct ref              ref;
    struct list             entry;          // in its program list
};

// Options of ref_new(shader_prog, ...); texts are read during creation only.
struct shader_prog_init_options {
    shader_context  *ctx;       // required
    const char      *name;      // required; the program keeps a copy
    const char      *vert;      // required
    const char      *geom;      // NULL: no geometry stage
    const char      *frag;      // required
    const char      *vert_ref;  // reflection documents; NULL: absent
    const char      *geom_ref;
    const char      *frag_ref;
};

DECLARE_REFCLASS(shader_prog);

// -- globals ----------------------------------------------------------------

extern const struct shader_var_desc shader_var_desc[SHADER_VAR_MAX];
extern const struct shader_var_block_desc shader_var_block_desc[SHADER_VAR_BLOCK_MAX];

// -- [SECTION] Shader variables and uniform blocks --------------------------

// Create the shader context with a uniform buffer per block for a renderer.
cres(shader_context *) shader_vars_init(renderer_t *r);
// Release every block and the context.
void shader_vars_done(shader_context *ctx);
// Free a context pointer variable's memory at scope exit (blocks not released).
void cleanup__shader_contextp(shader_context **ctxp);
// Return a variable's name; "<none>" out of range.
const char *shader_get_var_name(int var);

// -- [SECTION] Shader programs ------------------------------------------------

// Find a program by name in a list and take a reference; NULL if absent.
struct shader_prog *shader_prog_find(struct list *list, const char *name);
// Release every program of a list, each expected to hold only the list's reference.
void shaders_free(struct list *list);
// Take a reference for a use of the program and bind its draw state when drawing.
void shader_prog_use(struct shader_prog *p, bool draw);
// End a use: unbind the draw state when drawing, then put the use's reference.
void shader_prog_done(struct shader_prog *p, bool draw);
// Return the program's reference record.
struct ref *shader_prog_ref(struct shader_prog *p);
// Return the renderer of the program's context.
renderer_t *shader_prog_renderer(struct shader_prog *p);
// Return the program's backend shader.
shader_t *shader_prog_shader(struct shader_prog *p);
// Return the program's name.
const char *shader_name(struct shader_prog *p);
// Test whether the program has its own slot for a variable or uses its block.
bool shader_has_var(struct shader_prog *p, enum shader_vars var);

// -- [SECTION] Shader sources -------------------------------------------------

// Load a program from its texts and append it to a list. "name:A,B" loads
// the texts of "name" with A and B defined (as 1) after the version line.
cerr lib_request_shaders(shader_context *ctx, const char *name, struct list *list);
// Find a program in a list, loading it first when absent; the caller gets a reference.
cres(struct shader_prog *) shader_prog_find_get(shader_context *ctx, struct list *list,
                                                const char *name);

// -- [SECTION] Attributes and textures ----------------------------------------

// Build a model's vertex buffers (six, indexed by attribute variable) from a mesh.
cerr shader_setup_attributes(struct shader_prog *p, buffer_t *buffers, struct mesh *mesh);
// Bind a model's vertex buffer for the program's attributes.
void shader_plug_attributes(struct shader_prog *p, buffer_t *buffers);
// Unbind what shader_plug_attributes bound.
void shader_unplug_attributes(struct shader_prog *p, buffer_t *buffers);
// Return a sampler's texture slot when the program samples it; -1 otherwise.
int shader_get_texture_slot(struct shader_prog *p, enum shader_vars var);
// Bind a loaded texture at the slot of a sampler the program has.
void shader_plug_texture(struct shader_prog *p, enum shader_vars var, texture_t *tex);
// Unbind a loaded texture from the slot of a sampler the program has.
void shader_unplug_texture(struct shader_prog *p, enum shader_vars var, texture_t *tex);
// Plug a texture into the multisampled or the single-sampled twin, white into the other.
void shader_plug_textures_multisample(struct shader_prog *p, bool multisampled,
                                      enum shader_vars var, enum shader_vars var_ms,
                                      texture_t *tex);

// -- [SECTION] Setting variables ----------------------------------------------

// Write count elements of a variable through the program (no more than its length).
void shader_set_var_ptr(struct shader_prog *p, enum shader_vars var, unsigned int count,
                        const void *value);
// Write one float variable.
void shader_set_var_float(struct shader_prog *p, enum shader_vars var, float value);
// Write one int variable (bools as 0 or 1).
void shader_set_var_int(struct shader_prog *p, enum shader_vars var, int value);
// Bind the current slice of every block the program uses, before a draw.
void shader_var_blocks_update(struct shader_prog *p);
