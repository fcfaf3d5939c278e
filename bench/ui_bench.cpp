// bench/ui_bench: the cost of UI text and of the UI's per-frame update.
//
// Usage: ui_bench [calls (default 50)] [frames (default 500)] [rounds (default 3)]
// Needs a display: run it through tools/with-display.sh.
//
// Printed, each the best of the rounds:
// - microseconds per call to lay out and render a 20-line paragraph into a
//   texture, on the GPU as UI text (ui_printf: glyph quads into a target,
//   the target's texture on one quad) and on the CPU as texture text
//   (tex_print: a canvas uploaded), in ProggyTiny 16 and the default font;
// - microseconds per UI update (ui_update: reset, animation steps, layout and
//   projection) of 1000 elements, flat and as trees with fades running.
#include "bench/bench_clock.h"
#include "core/draw.h"
#include "core/font.h"
#include "core/librarian.h"
#include "core/primitives.h"
#include "core/render-gl.h"
#include "core/render-common.h"
#include "core/shader.h"
#include "core/ui.h"
#include "core/ui-animations.h"

#include "bench/bench_args.h"
#include "bench/bench_window.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

// 20 lines of about 50 characters each.
static std::string paragraph(void)
{
    std::string text;
    for (int i = 0; i < 20; i++) {
        char line[96];
        snprintf(line, sizeof(line), "%2d: The lanterns below the island glow, %s\n", i + 1,
                 i & 1 ? "dimly and far." : "bright as day.");
        text += line;
    }
    return text;
}

static double text_bench(struct ui *ui, struct font *font, int calls, int rounds, bool gpu,
                         const std::string &text)
{
    float color[4] = { 0.9f, 0.8f, 0.5f, 1.0f };
    double best = 1e300;
    for (int r = 0; r < rounds; r++) {
        double t0 = now_ns();
        for (int i = 0; i < calls; i++) {
            renderer_frame_begin(ui->renderer);
            if (gpu) {
                struct ui_element *uie = ui_printf(ui, font, NULL, color, 0, "%s", text.c_str());
                if (!uie) {
                    fprintf(stderr, "ui_printf failed\n");
                    exit(1);
                }
                ref_put_last(uie);
            } else {
                texture_t tex;
                if (cerr_failed(texture_init(&tex, .renderer = ui->renderer)) ||
                    cerr_failed(tex_print(&tex, font, TEX_FMT_RGBA8, color, 0, text.c_str()))) {
                    fprintf(stderr, "tex_print failed\n");
                    exit(1);
                }
                texture_deinit(&tex);
            }
            renderer_frame_end(ui->renderer);
        }
        double t = (now_ns() - t0) / calls / 1e3;
        if (t < best)
            best = t;
    }
    return best;
}

static double update_bench(struct ui *ui, struct model3dtx *quad, int frames, int rounds,
                           bool trees)
{
    static struct ui_element *uies[1000];
    for (int i = 0; i < 1000; i++) {
        struct ui_element *parent = trees && i % 10 ? uies[i - i % 10] : NULL;
        uies[i] = ref_new(ui_element, .ui = ui, .parent = parent, .txmodel = quad,
                          .affinity = (unsigned long)(i % 2 ? UI_AF_TOP | UI_AF_RIGHT
                                                            : UI_AF_BOTTOM | UI_AF_LEFT | UI_AF_WFRAC),
                          .x_off = (float)(i % 37), .y_off = (float)(i % 23),
                          .width = i % 2 ? 30.0f : 0.1f, .height = 20.0f);
        if (!uies[i]) {
            fprintf(stderr, "no element %d\n", i);
            exit(1);
        }
    }

    double best = 1e300;
    for (int r = 0; r < rounds; r++) {
        if (trees)
            for (int i = 0; i < 1000; i += 10)
                uia_lin_float(uies[i], ui_element_set_alpha, 0.0f, 1.0f, true, 1e9);
        double t0 = now_ns();
        for (int f = 0; f < frames; f++) {
            ui->time += 1.0 / 60.0;
            ui_update(ui);
        }
        double t = (now_ns() - t0) / frames / 1e3;
        if (t < best)
            best = t;
        for (int i = 0; i < 1000; i += 10)
            ui_element_animations_done(uies[i]);
    }

    for (int i = 999; i >= 0; i--)
        ref_put_last(uies[i]);
    return best;
}

int main(int argc, char **argv)
{
    struct bench_args args = bench_args_start(argc, argv);
    int calls = bench_arg_int(&args, 50, 1, INT_MAX);
    int frames = bench_arg_int(&args, 500, 1, INT_MAX);
    int rounds = bench_arg_int(&args, 3, 1, INT_MAX);
    if (!bench_args_end(&args, "[calls >= 1] [frames >= 1] [rounds >= 1]"))
        return 2;

    GLFWwindow *win = bench_window(64, 64, "ui bench");
    if (!win)
        return 1;

    renderer_t rt = {};
    renderer_init(&rt, .window = win, .present = swap);
    renderer_viewport(&rt, 0, 0, 1280, 720);
    textures_init(&rt);
    librarian_init(NULL);
    cres(shader_context *) sres = shader_vars_init(&rt);
    cres(font_context *) fres = font_init(&rt, NULL);
    if (cerr_failed(sres.err) || cerr_failed(fres.err)) {
        fprintf(stderr, "no shader or font context\n");
        return 1;
    }

    // A UI context set up as start-up does, without an engine around it.
    static struct ui uirec;
    struct ui *ui = &uirec;
    ui->width = 1280;
    ui->height = 720;
    ui->renderer = &rt;
    mq_init(&ui->mq, ui);
    list_init(&ui->shaders);
    list_init(&ui->widgets);
    list_init(&ui->widget_cleanup);
    ui->ui_prog = shader_prog_find_get(sres.val, &ui->shaders, "ui").val;
    ui->glyph_prog = shader_prog_find_get(sres.val, &ui->shaders, "glyph").val;
    struct model3d *m = ui->ui_prog ? ui_quad_new(ui->ui_prog, 0, 0, 1, 1) : NULL;
    struct model3dtx *quad = m ? ref_new(model3dtx, .model = m, .tex = white_pixel()) : NULL;
    if (!quad) {
        fprintf(stderr, "no UI programs\n");
        return 1;
    }
    ref_put(m);
    ui_add_model_tail(ui, quad);
    // Keeps the quad for the whole run; the queue's release drops it.
    ref_new(ui_element, .ui = ui, .txmodel = quad, .affinity = UI_AF_CENTER);

    std::string text = paragraph();
    struct font *tiny = ref_new(font, .ctx = fres.val, .name = "ProggyTiny.ttf", .size = 16);
    struct font *def = font_get_default(fres.val);
    if (!tiny || !def) {
        fprintf(stderr, "no fonts\n");
        return 1;
    }

    printf("%-34s %12s\n", "20-line paragraph into a texture", "us per call");
    printf("%-34s %12.0f\n", "ui_printf, ProggyTiny 16", text_bench(ui, tiny, calls, rounds, true, text));
    printf("%-34s %12.0f\n", "ui_printf, default font 32", text_bench(ui, def, calls, rounds, true, text));
    printf("%-34s %12.0f\n", "tex_print, ProggyTiny 16", text_bench(ui, tiny, calls, rounds, false, text));
    printf("%-34s %12.0f\n", "tex_print, default font 32", text_bench(ui, def, calls, rounds, false, text));

    printf("%-34s %12s\n", "UI update of 1000 elements", "us per frame");
    printf("%-34s %12.1f\n", "flat", update_bench(ui, quad, frames, rounds, false));
    printf("%-34s %12.1f\n", "trees of 10, fades running", update_bench(ui, quad, frames, rounds, true));

    font_put(tiny);
    font_put(def);
    mq_release(&ui->mq);
    shader_prog_done(ui->ui_prog, false);
    shader_prog_done(ui->glyph_prog, false);
    shaders_free(&ui->shaders);
    font_done(fres.val);
    shader_vars_done(sres.val);
    textures_done();
    renderer_done(&rt);
    glfwDestroyWindow(win);
    glfwTerminate();
    return 0;
}
