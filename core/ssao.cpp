// core/ssao: the SSAO kernel and noise texture, and their upload.
#include "core/ssao.h"

#include "core/interp.h"
#include "core/logger.h"
#include "core/shader.h"

#include <cstdlib>

// -- definitions ------------------------------------------------------------

cerr ssao_noise_init(ssao_state *ssao)
{
    vec2 noise[SSAO_NOISE_DIM * SSAO_NOISE_DIM];

    for (size_t i = 0; i < SSAO_NOISE_DIM * SSAO_NOISE_DIM; i++) {
        // Both draws are sequenced: the order of the drand48 values is part
        // of the result.
        double x = drand48();
        double y = drand48();
        vec2 v = { (float)(2.0 * x - 1.0), (float)(2.0 * y - 1.0) };
        vec2_norm_safe(noise[i], v);
    }

    cerr err = texture_init(&ssao->noise,
                            .renderer   = ssao->renderer,
                            .type       = TEX_2D,
                            .wrap       = TEX_WRAP_REPEAT,
                            .min_filter = TEX_FLT_NEAREST,
                            .mag_filter = TEX_FLT_NEAREST);
    if (cerr_failed(err))
        return err;

    // Entry i is texel (i mod 16, i / 16): the array is the image row by row.
    err = texture_load(&ssao->noise, TEX_FMT_RG32F, SSAO_NOISE_DIM, SSAO_NOISE_DIM, noise);
    if (cerr_failed(err)) {
        texture_deinit(&ssao->noise);
        return err;
    }

    return cerr_ok();
}

void ssao_kernel_init(ssao_state *ssao)
{
    for (int i = 0; i < SSAO_KERNEL_SIZE; i++) {
        double x = drand48();
        double y = drand48();
        double z = drand48();
        vec3 v = { (float)(2.0 * x - 1.0), (float)(2.0 * y - 1.0), (float)z };
        vec3_norm_safe(v, v);

        // Quadratic growth puts more samples close to the surface point.
        float s = (float)i / (float)SSAO_KERNEL_SIZE;
        float scale = linf_interp(0.1f, 1.0f, s * s);
        vec3_scale(ssao->kernel[i], v, scale);
    }
}

void ssao_init(renderer_t *renderer, ssao_state *ssao)
{
    if (ssao->initialized)
        return;

    ssao->renderer = renderer;

    cerr err = ssao_noise_init(ssao);
    if (cerr_failed(err)) {
        log_cerr(err, "couldn't initialize SSAO noise texture\n");
        return;
    }

    ssao_kernel_init(ssao);
    ssao->initialized = true;
}

void ssao_done(ssao_state *ssao)
{
    if (!ssao->initialized)
        return;

    texture_deinit(&ssao->noise);
    ssao->initialized = false;
}

void ssao_upload(ssao_state *ssao, struct shader_prog *prog, unsigned int width,
                 unsigned int height)
{
    if (!ssao->initialized)
        return;

    shader_set_var_ptr(prog, UNIFORM_SSAO_KERNEL, SSAO_KERNEL_SIZE, ssao->kernel);

    // One noise tile every 16 pixels of the target.
    vec2 noise_scale = { (float)width / (float)SSAO_NOISE_DIM,
                         (float)height / (float)SSAO_NOISE_DIM };
    shader_set_var_ptr(prog, UNIFORM_SSAO_NOISE_SCALE, 1, noise_scale);
}
