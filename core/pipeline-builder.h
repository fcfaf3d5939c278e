// core/pipeline-builder: the engine's standard multi-pass pipeline.
//
// pipeline_build makes (or refills an emptied) pipeline from the render
// options: four cascaded shadow passes, each into its layer of one array, the
// lit model pass with its six colour targets, a bloom chain, edge detection,
// optional edge-antialiasing weights, optional SSAO with its blur, the
// combine pass that makes the frame (drawn to the screen unpaused), and a
// blurred, contrast-adjusted copy of the frame that is shown while the
// engine is paused.
//
// The builder owns the engine's one SSAO state (kernel and noise texture): a
// build with the "ssao" option on sets it up, a build with it off releases
// it. Every build rewrites row 0 of the light's shadow-map table: slot 0 is
// the array of every cascade's map that the model pass reads, the other
// slots are NULL; the light does not own it.
//
// Main thread only; the static SSAO state makes it non-reentrant.
//
// Depends on core/pipeline, core/ssao, core/lut, core/light, core/camera,
// core/view, core/vorn, core/display-glfw, core/linmath, core/util,
// core/error.
#pragma once

#include "core/error.h"
#include "core/pipeline.h"

// -- types ------------------------------------------------------------------

struct mq;

// What pipeline_build works from.
//   pl_opts  name, engine context and light (all required) and camera of a
//            new pipeline; the context also gives the options and tables
//   mq       the model queue the shadow and model passes draw (required)
//   pl       an emptied pipeline to fill again (it keeps its name, light,
//            camera and SSAO state); NULL makes a new one
struct pipeline_builder_opts {
    struct pipeline_init_options    *pl_opts;
    struct mq                       *mq;
    struct pipeline                 *pl;
};

// -- globals ----------------------------------------------------------------

// Shadow passes: square power-of-two maps sized from the screen density of
// the camera's first cascade; drawn from light 0 without the camera; a map
// is kept while its cascade keeps a scheduled fit it was drawn with.
extern const struct render_pass_ops shadow_ops;
// The model pass: viewport size, nothing to prepare.
extern const struct render_pass_ops model_ops;
// Post-processing passes: the viewport scaled by the pass's scale.
extern const struct render_pass_ops postproc_ops;

// -- functions --------------------------------------------------------------

// Build the standard pipeline; on failure no pipeline is returned (a new one
// is released, a given one keeps the passes added so far).
cres(pipeline *) pipeline_build(struct pipeline_builder_opts *opts);
// Release the builder's SSAO state; the engine calls it when its renderer
// goes, so a later start does not keep a texture of the old renderer.
void pipeline_builder_done(void);
// About the bytes of the targets pipeline_build makes with these options
// for a window of this size (shadow maps at their largest side), before a
// renderer is up to say which formats it has: HDR targets are counted at
// four half floats, as drivers store three.
size_t pipeline_build_target_bytes(const struct render_options *ropts, unsigned int width,
                                   unsigned int height);
