// core/ssao: the CPU side of screen-space ambient occlusion.
//
// One ssao_state holds the 64 sample offsets of the kernel (tangent space,
// upper half of the unit ball around +Z, lengths growing with the index) and
// a 16 x 16 texture of random rotation vectors (RG32F, repeat, nearest),
// which the "ssao" program tiles over its target. The standard pipeline
// builder owns the engine's one state and switches it with the "ssao" render
// option; model drawing uploads the kernel and the noise tiling before each
// post-processing quad.
//
// Values come from the process-wide drand48 sequence, never seeded here: the
// noise takes 512 values, then the kernel 192.
//
// Depends on core/render (the noise texture), core/shader (setting the
// uniforms), core/linmath, core/interp, core/logger.
#pragma once

#include "core/linmath.h"
#include "core/render.h"

// -- constants --------------------------------------------------------------

#define SSAO_KERNEL_SIZE    64
#define SSAO_NOISE_DIM      16

// -- types ------------------------------------------------------------------

struct shader_prog;

typedef struct ssao_state {
    vec3        kernel[SSAO_KERNEL_SIZE];
    texture_t   noise;          // SSAO_NOISE_DIM x SSAO_NOISE_DIM, RG32F
    renderer_t  *renderer;      // the noise texture's
    bool        initialized;    // guards every operation
} ssao_state;

// -- functions --------------------------------------------------------------

// Make the noise texture and the kernel; nothing when already made.
void ssao_init(renderer_t *renderer, ssao_state *ssao);
// Release the noise texture; nothing when not made.
void ssao_done(ssao_state *ssao);
// Write the kernel and the noise tiling for a target of width x height pixels.
void ssao_upload(ssao_state *ssao, struct shader_prog *prog, unsigned int width,
                 unsigned int height);
// Draw the noise vectors and load them into the noise texture.
cerr ssao_noise_init(ssao_state *ssao);
// Draw the kernel's sample offsets.
void ssao_kernel_init(ssao_state *ssao);
