// bench/render_bench: frame time and per-draw CPU cost of the GL backend.
//
// Usage: render_bench [N (default 1000)] [frames, at least 2 (default 60)]
// Needs a display: run it through tools/with-display.sh (Xvfb and Mesa's
// llvmpipe on a machine without a GPU).
//
// Three scenes at 1280 x 720, each drawn for the given number of frames into
// the window's framebuffer through the engine's own calls:
// - instanced: N textured quads in one instanced draw;
// - separate: N small meshes (a cube each), every one with its own uniform
//   write, uniform update, texture bind and draw, as the model pass does;
//   once with one texture for all, once switching textures between draws
//   (each change costs llvmpipe a new copy of the draw state in its scene;
//   with the C library's default heap trimming, which the engine turns off
//   at start-up and this program as well, also fresh pages every frame).
// Printed per scene: the mean frame time (frame begin to frame begin, the
// GPU's work included since llvmpipe renders on the CPU) and the main
// thread's CPU time spent issuing the draws, per draw call.
#include "core/render-gl.h"
#include "core/render-common.h"

#include "bench/bench_args.h"
#include "bench/bench_window.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <malloc.h>
#include <vector>

// -- types ------------------------------------------------------------------

struct mesh {
    vertex_array_t  va;
    buffer_t        vb;
    buffer_t        ib;
    unsigned int    nr_idx;
};

struct scene_figures {
    double  frame_ms;       // mean wall time of one frame
    double  submit_us;      // main-thread CPU time per draw call
};

// -- shaders ----------------------------------------------------------------

static const char *vs_text = R"(#version 450 core
layout(location = 0) in vec3 position;
layout(std140, binding = 1) uniform draw {
    vec4 color;
    vec4 offset;    // xy: position, z: scale, w: instances per row (0: not instanced)
};
out vec2 uv;
out vec4 tint;
void main()
{
    vec2 at = offset.xy;
    if (offset.w > 0.0) {
        float row = floor(float(gl_InstanceID) / offset.w);
        float col = float(gl_InstanceID) - row * offset.w;
        at += vec2(col, row) * (2.0 / offset.w);
    }
    vec3 p = position * offset.z;
    gl_Position = vec4(p.xy + at, 0.5 + p.z * 0.25, 1.0);
    uv = position.xy * 0.5 + 0.5;
    tint = color * (0.75 + 0.25 * fract(float(gl_InstanceID) * 0.37));
}
)";

static const char *fs_text = R"(#version 450 core
layout(binding = 0) uniform sampler2D tex;
in vec2 uv;
in vec4 tint;
out vec4 frag;
void main()
{
    frag = tint * texture(tex, uv);
}
)";

// -- helpers ----------------------------------------------------------------

static double now_s(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void mesh_make(renderer_t *r, mesh *m, const std::vector<float> &pos,
                      const std::vector<unsigned short> &idx)
{
    vertex_array_init(&m->va, r);
    buffer_init(&m->vb, .renderer = r, .type = BUF_ARRAY, .comp_type = DT_FLOAT, .comp_count = 3,
                .loc = 0, .stride = 12, .data = (void *)pos.data(),
                .size = pos.size() * sizeof(float));
    buffer_init(&m->ib, .renderer = r, .type = BUF_ELEMENT_ARRAY, .comp_type = DT_SHORT,
                .data = (void *)idx.data(), .size = idx.size() * sizeof(unsigned short));
    m->nr_idx = (unsigned int)idx.size();
    vertex_array_unbind(&m->va);
}

static void mesh_done(mesh *m)
{
    buffer_deinit(&m->ib);
    buffer_deinit(&m->vb);
    vertex_array_done(&m->va);
}

static std::vector<float> cube_positions(void)
{
    std::vector<float> p;
    // Six faces of four corners each, counter-clockwise seen from outside.
    static const float faces[6][4][3] = {
        { { -1, -1, 1 }, { 1, -1, 1 }, { 1, 1, 1 }, { -1, 1, 1 } },
        { { 1, -1, -1 }, { -1, -1, -1 }, { -1, 1, -1 }, { 1, 1, -1 } },
        { { -1, -1, -1 }, { -1, -1, 1 }, { -1, 1, 1 }, { -1, 1, -1 } },
        { { 1, -1, 1 }, { 1, -1, -1 }, { 1, 1, -1 }, { 1, 1, 1 } },
        { { -1, 1, 1 }, { 1, 1, 1 }, { 1, 1, -1 }, { -1, 1, -1 } },
        { { -1, -1, -1 }, { 1, -1, -1 }, { 1, -1, 1 }, { -1, -1, 1 } },
    };
    for (auto &f : faces)
        for (auto &v : f)
            p.insert(p.end(), v, v + 3);
    return p;
}

static std::vector<unsigned short> quads_indices(int nr_quads)
{
    std::vector<unsigned short> idx;
    for (int q = 0; q < nr_quads; q++) {
        unsigned short b = (unsigned short)(q * 4);
        idx.insert(idx.end(), { b, (unsigned short)(b + 1), (unsigned short)(b + 2), b,
                                (unsigned short)(b + 2), (unsigned short)(b + 3) });
    }
    return idx;
}

// -- main -------------------------------------------------------------------

int main(int argc, char **argv)
{
    struct bench_args args = bench_args_start(argc, argv);
    int n      = bench_arg_int(&args, 1000, 1, INT_MAX);
    int frames = bench_arg_int(&args, 60, 2, INT_MAX);
    if (!bench_args_end(&args, "[N >= 1] [frames >= 2]"))
        return 2;

    // As the engine leaves the heap after start-up: blocks below 32 MiB from
    // the heap, and freed memory kept for the next frame.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);

    GLFWwindow *win = bench_window(1280, 720, "render bench");
    if (!win)
        return 1;

    renderer_t rt = {};
    renderer_init(&rt, .window = win, .present = swap);
    int fbw, fbh;
    glfwGetFramebufferSize(win, &fbw, &fbh);
    renderer_viewport(&rt, 0, 0, fbw, fbh);
    textures_init(&rt);

    shader_t prog = {};
    if (cerr_failed(shader_init(&rt, &prog, vs_text, NULL, fs_text)))
        return 1;
    size_t offsets[1] = { 0 };
    data_type types[1] = { DT_VEC3 };
    size_t comps[1] = { 3 };
    shader_set_vertex_attrs(&prog, 12, offsets, types, comps, 1);

    uniform_buffer_t ubo;
    uniform_buffer_init(&rt, &ubo, "draw", 1);
    size_t color_off = 0, offset_off = 0, size = 0;
    uniform_buffer_set(&ubo, DT_VEC4, &color_off, &size, 1, NULL);
    uniform_buffer_set(&ubo, DT_VEC4, &offset_off, &size, 1, NULL);
    uniform_buffer_data_alloc(&ubo, size);
    binding_points_t bp;
    binding_points_init(&bp);
    binding_points_add(&bp, 0, 1);
    binding_points_add(&bp, 1, 1);
    if (cerr_failed(uniform_buffer_bind(&ubo, &bp)))
        return 1;

    // A checker texture for the quads.
    std::vector<unsigned char> checker(64 * 64 * 3);
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++) {
            unsigned char v = ((x / 8) ^ (y / 8)) & 1 ? 255 : 64;
            unsigned char *p = &checker[(size_t)(y * 64 + x) * 3];
            p[0] = v;
            p[1] = (unsigned char)(x * 4);
            p[2] = (unsigned char)(y * 4);
        }
    texture_t tex;
    texture_init(&tex, .renderer = &rt, .wrap = TEX_WRAP_REPEAT);
    texture_load(&tex, TEX_FMT_RGB8, 64, 64, checker.data());

    mesh quad, cube;
    mesh_make(&rt, &quad, { -1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0 }, quads_indices(1));
    mesh_make(&rt, &cube, cube_positions(), quads_indices(6));

    // Uniform slices bound one frame's separate draws.
    int per_row = 1;
    while (per_row * per_row < n)
        per_row++;
    int separate = n < 1023 ? n : 1023;

    printf("render_bench: %dx%d, N = %d, %d frames, %s\n", fbw, fbh, n, frames,
           (const char *)glGetString(GL_RENDERER));

    const char *names[3] = { "instanced quads", "separate draws", "separate, textures" };
    scene_figures figs[3] = {};

    for (int scene = 0; scene < 3; scene++) {
        double frame_start = 0, submit = 0;
        int timed = 0, draws = 0;

        for (int f = 0; f < frames + 1; f++) {
            // The first frame warms the shader variants up and is not timed.
            if (f == 1)
                frame_start = now_s(CLOCK_MONOTONIC);

            renderer_frame_begin(&rt);
            renderer_swapchain_begin(&rt);

            double cpu0 = now_s(CLOCK_THREAD_CPUTIME_ID);
            if (scene == 0) {
                float color[4] = { 1, 1, 1, 1 };
                float off[4] = { -1 + 1.0f / per_row, -1 + 1.0f / per_row, 0.8f / per_row,
                                 (float)per_row };
                size_t o = color_off;
                uniform_buffer_set(&ubo, DT_VEC4, &o, &o, 1, color);
                o = offset_off;
                uniform_buffer_set(&ubo, DT_VEC4, &o, &o, 1, off);

                shader_use(&prog, true);
                uniform_buffer_update(&ubo, &bp);
                texture_bind(&tex, 0);
                vertex_array_bind(&quad.va);
                buffer_bind(&quad.vb, 0);
                buffer_bind(&quad.ib, -1);
                renderer_draw(&rt, DRAW_TYPE_TRIANGLES, quad.nr_idx, DT_USHORT, (unsigned int)n);
                buffer_unbind(&quad.ib, -1);
                vertex_array_unbind(&quad.va);
                shader_unuse(&prog, true);
                draws += f ? 1 : 0;
            } else {
                for (int i = 0; i < separate; i++) {
                    int col = i % per_row, row = i / per_row;
                    float color[4] = { (float)col / per_row, (float)row / per_row, 0.5f, 1 };
                    float off[4] = { -1 + (2.0f * col + 1) / per_row,
                                     -1 + (2.0f * row + 1) / per_row, 0.6f / per_row, 0 };
                    size_t o = color_off;
                    uniform_buffer_set(&ubo, DT_VEC4, &o, &o, 1, color);
                    o = offset_off;
                    uniform_buffer_set(&ubo, DT_VEC4, &o, &o, 1, off);

                    shader_use(&prog, true);
                    uniform_buffer_update(&ubo, &bp);
                    texture_bind(scene == 2 && (i & 1) ? white_pixel() : &tex, 0);
                    vertex_array_bind(&cube.va);
                    buffer_bind(&cube.vb, 0);
                    buffer_bind(&cube.ib, -1);
                    renderer_draw(&rt, DRAW_TYPE_TRIANGLES, cube.nr_idx, DT_USHORT, 1);
                    buffer_unbind(&cube.ib, -1);
                    vertex_array_unbind(&cube.va);
                    shader_unuse(&prog, true);
                }
                draws += f ? separate : 0;
            }
            double cpu1 = now_s(CLOCK_THREAD_CPUTIME_ID);
            if (f)
                submit += cpu1 - cpu0;

            renderer_swapchain_end(&rt);
            renderer_frame_end(&rt);
            timed += f ? 1 : 0;
        }

        // Let the last frames finish so their time counts.
        glFinish();
        double total = now_s(CLOCK_MONOTONIC) - frame_start;
        figs[scene].frame_ms  = total * 1000.0 / timed;
        figs[scene].submit_us = submit * 1e6 / draws;
    }

    for (int scene = 0; scene < 3; scene++)
        printf("  %-18s %4d draws/frame: frame %8.3f ms (%6.1f fps), CPU per draw call %8.3f us\n",
               names[scene], scene ? separate : 1, figs[scene].frame_ms,
               1000.0 / figs[scene].frame_ms, figs[scene].submit_us);

    mesh_done(&cube);
    mesh_done(&quad);
    texture_deinit(&tex);
    binding_points_done(&bp);
    uniform_buffer_done(&ubo);
    shader_done(&prog);
    textures_done();
    renderer_done(&rt);
    glfwDestroyWindow(win);
    return 0;
}
