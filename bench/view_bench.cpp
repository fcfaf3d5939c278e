// bench/view_bench: the per-frame cost of views: one camera view update with
// its cascades and frustum, one shadow fit of a light to it, and the culling
// test that runs for every entity in every pass that draws models.
//
// Usage: view_bench [rounds (default 5)]
//
// Printed, each the best of the rounds: microseconds per camera update, per
// light fit, and nanoseconds per culled box over a field of boxes around the
// camera (with the share found visible, so the work is not optimised away).
#include "bench/bench_args.h"
#include "bench/bench_clock.h"
#include "core/view.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

// -- definitions ------------------------------------------------------------

static void camera_frame(struct view *cam, transform_t *xform, int frame)
{
    vec3 angles = { -10.0f, (float)(frame % 360), 0.0f };
    transform_set_angles(xform, angles, true);
    view_update_from_angles(cam, xform);
    view_calc_frustum(cam);
}

int main(int argc, char **argv)
{
    struct bench_args args = bench_args_start(argc, argv);
    int rounds = bench_arg_int(&args, 5, 1, INT_MAX);
    if (!bench_args_end(&args, "[rounds >= 1]"))
        return 2;
    const int frames = 20000, nr_boxes = 4096;
    static struct view cam, light;
    transform_t xform;
    const vec3 dir = { 0.3f, -1.0f, 0.2f };

    transform_init(&xform);
    cam.main.near_plane = 0.1f;
    cam.main.far_plane = 500.0f;
    cam.fov = 70.0f * 3.14159265f / 180.0f;
    cam.proj_update = true;
    view_update_perspective_projection(&cam, 1280, 720, 1.0f);

    // a 16 x 16 x 16 field of unit boxes, 20 units apart, around the camera
    std::vector<float> boxes((size_t)nr_boxes * 6);
    for (int i = 0; i < nr_boxes; i++) {
        float c[3] = { (float)(i % 16 - 8) * 20.0f, (float)(i / 16 % 16 - 8) * 20.0f,
                       (float)(i / 256 - 8) * 20.0f };
        for (int a = 0; a < 3; a++) {
            boxes[i * 6 + a] = c[a] - 0.5f;
            boxes[i * 6 + 3 + a] = c[a] + 0.5f;
        }
    }

    double best_cam = 1e30, best_fit = 1e30, best_cull = 1e30;
    long visible = 0;
    for (int r = 0; r < rounds; r++) {
        double start = now_ns();
        for (int f = 0; f < frames; f++)
            camera_frame(&cam, &xform, f);
        double t = (now_ns() - start) / frames;
        best_cam = t < best_cam ? t : best_cam;

        start = now_ns();
        for (int f = 0; f < frames; f++)
            view_update_from_frustum(&light, &cam, dir, (float)(f % 8), true);
        t = (now_ns() - start) / frames;
        best_fit = t < best_fit ? t : best_fit;

        visible = 0;
        start = now_ns();
        for (int f = 0; f < 64; f++)
            for (int i = 0; i < nr_boxes; i++)
                visible += view_aabb_in_frustum(&cam, (const vec3 *)&boxes[i * 6]);
        t = (now_ns() - start) / (64.0 * nr_boxes);
        best_cull = t < best_cull ? t : best_cull;
    }

    printf("camera view update:  %8.2f us\n", best_cam / 1e3);
    printf("light shadow fit:    %8.2f us\n", best_fit / 1e3);
    printf("culling test:        %8.2f ns per box (%.1f%% visible)\n", best_cull,
           100.0 * (double)visible / (64.0 * nr_boxes));
    return 0;
}
