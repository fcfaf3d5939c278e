// core/pipeline: render pipelines and their render passes.
//
// [SECTION] Records
// [SECTION] Construction and teardown
// [SECTION] Rendering and resizing
// [SECTION] Debug hooks
//
// A pipeline is a reference-counted, ordered list of render passes. Each pass
// draws into its own framebuffer either a model queue (shadow and model
// passes) or one full-screen quad whose post-processing program samples the
// targets of earlier passes. A pass is built from a constant description
// (pipeline_pass_config) whose source array names its inputs and ends with an
// all-zero entry; the callee copies what it keeps. The names of the pipeline
// and its passes are borrowed and must outlive it; programs keep copies of
// theirs.
//
// pipeline_render walks the passes in build order and draws the first pass
// whose stop level exceeds the requested level to the screen instead of its
// framebuffer, ending the walk there; without such a pass the last pass is
// drawn to its framebuffer and then once more to the screen.
// A pass whose keep operation says so, and whose framebuffer still holds what
// it drew last (no build or resize since), is left out of a frame: its
// targets stay as they are for the passes that read them.
//
// The pipeline also keeps a list of every texture its passes read or write
// (the debug pass selector shows it) and writes a table of the passes of the
// current frame into the "pipeline passes" debug panel while it renders.
//
// Main thread only.
//
// Depends on core/render (framebuffers, textures), core/shader (program lists,
// variable numbers), core/model (pass quads, model queues and their drawing),
// core/primitives, core/ssao, core/camera (near and far planes), core/ui-debug
// (debug panels), core/vorn (the engine's renderer, options, shaders and
// viewport), core/object, core/linmath, core/logger, core/memory, core/util,
// core/error.
#pragma once

#include "core/error.h"
#include "core/object.h"
#include "core/render.h"
#include "core/shader.h"
#include "core/ssao.h"
#include "core/util.h"

#include <cstdint>

// Samples per pixel of a pass built multisampled.
#define PIPELINE_MSAA_SAMPLES 4u

// -- types ------------------------------------------------------------------

struct vorn_context;
struct render_options;
struct camera;
struct light;
struct mq;
struct entity3d;
struct render_pass;

// [SECTION] Records

// How a pass consumes one source.
typedef enum render_method : int {
    RM_BLIT = 0,    // a resolved copy of the source pass's attachment is sampled
    RM_USE,         // the source pass's attachment texture is sampled directly
    RM_RENDER,      // the model queue is drawn into the pass
    RM_PLUG,        // an outside texture is sampled; render_pass_plug_texture swaps it
} render_method;

// One input of a pass; a source array ends with an entry whose object is NULL.
typedef struct render_source {
    union {
        struct render_pass  *pass;  // RM_BLIT, RM_USE
        struct mq           *mq;    // RM_RENDER
        texture_t           *tex;   // RM_PLUG
    };
    fbo_attachment      attachment; // of the source pass's framebuffer
    render_method       method;
    enum shader_vars    sampler;    // the post-processing program's texture variable
} render_source;

// Return a source that reads an attachment of another pass.
static inline render_source render_source_pass(struct render_pass *pass, fbo_attachment att,
                                               render_method method, enum shader_vars sampler)
{
    render_source s = {};
    s.pass = pass;
    s.attachment = att;
    s.method = method;
    s.sampler = sampler;
    return s;
}

// Return a source that samples an outside texture.
static inline render_source render_source_plug(texture_t *tex, enum shader_vars sampler)
{
    render_source s = {};
    s.tex = tex;
    s.method = RM_PLUG;
    s.sampler = sampler;
    return s;
}

// Return a source that draws a model queue.
static inline render_source render_source_mq(struct mq *mq)
{
    render_source s = {};
    s.mq = mq;
    s.method = RM_RENDER;
    return s;
}

// What a pass operation gets, filled afresh for every call.
typedef struct render_pass_ops_params {
    renderer_t      *renderer;
    struct light    *light;
    struct camera   *camera;
    float           scale;          // the pass's
    float           near_plane;     // the camera's main view's; 0 without a camera
    float           far_plane;
    int             cascade;        // the pass's; -1 for none
} render_pass_ops_params;

// A pass's operations; resize and prepare are required.
typedef struct render_pass_ops {
    // Turn the viewport size into the pass framebuffer's size.
    bool (*resize)(render_pass_ops_params *params, unsigned int *width, unsigned int *height);
    // Adjust the parameters before each drawing of the pass.
    void (*prepare)(render_pass_ops_params *params);
    // Optional: tell whether the pass may keep its last drawing this frame;
    // asked only while its framebuffer holds one.
    bool (*keep)(render_pass_ops_params *params);
} render_pass_ops;

// The constant description of one pass; read only during _pipeline_add_pass,
// which copies what it keeps but borrows the pass's name (see the head
// comment). Zero defaults: no programs, name taken from a program, 1 layer,
// scale 1.0.
//
// A pass with layers above 1 stores into layer `cascade` of its array
// targets; a pass with `layer_of` stores into layer `cascade` of that pass's
// arrays instead of targets of its own (the same attachments). Each clears
// and draws its own layer only. A multisampled one draws into targets of
// its own and resolves them into its layer after drawing. Readers of such a
// pass sample the whole array.
typedef struct pipeline_pass_config {
    render_source                   *source;            // required, ends with an all-zero entry
    const struct render_pass_ops    *ops;               // required
    const char                      *shader;            // program of the pass quad
    const char                      *shader_sdr;        // the quad's while HDR output is off
    const char                      *shader_override;   // program drawing the model queue
    // "program:SWITCHES" variants the model queue draws in place of that
    // program: [0] for any material, [1] for a plain one (no normal map, no
    // surface noise); both name the same program.
    const char                      *model_variants[2];
    const char                      *name;              // NULL: shader, else shader_override
    fbo_attconfig                   *color_config;      // one per colour attachment
    fbo_attconfig                   depth_config;
    unsigned int                    layers;             // 0: the backend's default
    struct render_pass              *layer_of;          // stores into its arrays
    fbo_attachment                  attachment;         // of the pass framebuffer
    unsigned int                    stop_level;
    float                           scale;              // 0 means 1.0
    int                             cascade;            // -1 for none
    bool                            multisampled;
} pipeline_pass_config;

// One pass: a heap record owned by its pipeline.
typedef struct render_pass {
    render_source                   *source;        // copy, nr_sources entries
    fbo_t                           **blit_fbo;     // per source: RM_BLIT copies, owned
    texture_t                       **source_tex;   // per source: RM_USE / RM_PLUG textures, not owned
    fbo_t                           *fbo;
    fbo_t                           *layer_fbo;     // the layer a multisampled pass resolves into
    struct render_pass              *layer_of;      // the pass whose arrays it stores into
    struct entity3d                 *quad;          // post-processing passes only
    const struct render_pass_ops    *ops;
    struct list                     entry;          // in the pipeline's passes
    struct shader_prog              *prog_override; // one reference, or NULL
    struct shader_prog              *prog_sdr;      // one reference, or NULL
    struct shader_prog              *prog_variant_of;   // one reference, or NULL
    struct shader_prog              *prog_variant[2];   // one reference each, or NULL
    const char                      *name;          // borrowed; may be NULL
    unsigned int                    nr_sources;
    int                             cascade;
    float                           scale;
    unsigned int                    stop_level;
    bool                            holds_drawing;  // its framebuffer, since the last resize
} render_pass;

// One entry of a pipeline's texture list.
struct pipeline_dropdown {
    char                name[128];
    texture_t           *tex;       // may be NULL
    struct render_pass  *pass;      // NULL for a pass input
};

typedef struct pipeline {
    struct ref              ref;
    struct list             passes;     // drawing order
    const char              *name;      // borrowed
    renderer_t              *renderer;
    struct render_options   *ropts;
    struct list             shaders;    // the pipeline's program list
    shader_context          *shader_ctx;
    struct camera           *camera;
    struct light            *light;
    struct ssao_state       *ssao_state;
    int                     width;      // viewport, pixels
    int                     height;
    darray(struct pipeline_dropdown, dropdown);
    // When set, called before each pass resolves its sources and after it is
    // drawn (done): benchmarks time the passes with it.
    void                    (*pass_hook)(struct render_pass *pass, bool done, void *data);
    void                    *pass_hook_data;
} pipeline;

// Options of ref_new(pipeline, ...); name and ctx are required.
typedef struct pipeline_init_options {
    const char          *name;
    struct vorn_context *ctx;
    struct light        *light;
    struct camera       *camera;
    struct ssao_state   *ssao_state;
} pipeline_init_options;

DECLARE_REFCLASS(pipeline);

// -- functions --------------------------------------------------------------

// [SECTION] Construction and teardown

// Set up a new pipeline from its options (the class's make operation).
cerr pipeline_make(struct ref *ref, void *opts);
// Release every pass and the program list (the class's drop operation).
void pipeline_drop(struct ref *ref);
// Return the pipeline's reference record.
struct ref *pipeline_ref(pipeline *pl);
// Find or load a program in the pipeline's list; the caller gets a reference.
cres(struct shader_prog *) pipeline_shader_find_get(pipeline *pl, const char *name);
// Build a pass from its description and append it; the pipeline keeps it.
cres(render_pass *) _pipeline_add_pass(pipeline *pl, const pipeline_pass_config *cfg);
// Free every pass and the texture list; the pipeline stays, empty.
void pipeline_clearout(pipeline *pl);

static inline cres(render_pass *) __pipeline_add_pass(pipeline *pl, pipeline_pass_config cfg)
{
    return _pipeline_add_pass(pl, &cfg);
}
#define pipeline_add_pass(_pl, ...) __pipeline_add_pass((_pl), pipeline_pass_config{ __VA_ARGS__ })

// [SECTION] Rendering and resizing

// Draw one frame; the first pass whose stop level exceeds level goes to the screen.
void pipeline_render(pipeline *pl, unsigned int level);
// Size every pass and blit framebuffer for a new viewport.
void pipeline_resize(pipeline *pl, int width, int height);
// Size one pass's targets; passes storing into the same array follow it.
cerr pipeline_pass_resize(pipeline *pl, render_pass *pass, unsigned int width,
                          unsigned int height);
// Find the first pass of a name; CERR_NOT_FOUND when none has it.
cres(render_pass *) pipeline_find_pass(pipeline *pl, const char *name);
// Swap the texture of the first plugged source feeding a sampler.
void render_pass_plug_texture(render_pass *pass, enum shader_vars sampler, texture_t *tex);
// Return a pass framebuffer's texture for an attachment; NULL if it has none.
texture_t *pipeline_pass_get_texture(render_pass *pass, fbo_attachment attachment);
// Return the texture a pass samples for one source: the resolved copy of a
// blitted source, the texture of a used or plugged one; NULL for a model queue.
texture_t *pipeline_pass_source_texture(render_pass *pass, unsigned int idx);
// Return a pass's scale.
float pipeline_pass_get_scale(render_pass *pass);
// Fill the operation parameters of a pass from its pipeline.
void pipeline_pass_params(pipeline *pl, render_pass *pass, render_pass_ops_params *params);

// [SECTION] Debug hooks

// Set up the empty texture list.
void pipeline_debug_init(pipeline *pl);
// Free the texture list.
void pipeline_debug_done(pipeline *pl);
// Add a built pass's inputs and targets to the texture list.
void pipeline_dropdown_push(pipeline *pl, render_pass *pass);
// Begin the "pipeline passes" panel and its table, when shown.
void pipeline_debug_begin(pipeline *pl);
// Write the row of one source of a pass, when shown.
void pipeline_pass_debug_begin(pipeline *pl, render_pass *pass, int src_idx);
// Write a pass drawing's entity counts, when shown.
void pipeline_pass_debug_end(pipeline *pl, uint64_t count, uint64_t culled);
// End the table and the panel, when shown.
void pipeline_debug_end(pipeline *pl);
