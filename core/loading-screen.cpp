// core/loading-screen: the screen shown while the level loads.
#include "core/loading-screen.h"

#include "core/display-glfw.h"
#include "core/font.h"
#include "core/logger.h"
#include "core/memory.h"
#include "core/primitives.h"
#include "core/render.h"
#include "core/ui.h"
#include "core/vorn.h"

// Builds the loading picture, title and progress bar inside a UI the caller supplies, then draws
// them on demand. Init makes the bar before the record that holds it, then lets two helpers fill
// in the background and title. Either helper may give up early and leave its pointers NULL, so the
// later calls test each part before using it. Progress calls belong between init and done, since
// done frees the record.
static void loading_screen_background(struct loading_screen *ls)
{
    struct ui *ui = ls->ui;
    struct model3d *m = ui_quad_new(ui->ui_prog, 0.0f, 0.0f, 1.0f, 1.0f);
    if (!m)
        return;
    // Without the picture on disk no textured model is made: no background.
    struct model3dtx *txm = ref_new(model3dtx, .model = m, .texture_name = "background.png");
    // Dropped before the check below, so the local reference to the quad is released whether or
    // not the textured model was made.
    ref_put(m);
    if (!txm)
        return;
    // Drawn first: everything else of the UI goes over the picture.
    ui_add_model_tail(ui, txm);
    // With the fraction flags, 1.0 by 1.0 spans the whole screen, unlike the title's 300 by 100.
    ls->background = ref_new(ui_element, .ui = ui, .txmodel = txm,
                             .affinity = UI_AF_BOTTOM | UI_AF_LEFT | UI_AF_WFRAC | UI_AF_HFRAC,
                             .width = 1.0f, .height = 1.0f);
}

static void loading_screen_title(struct loading_screen *ls)
{
    struct ui *ui = ls->ui;
    struct model3dtx *quad = ui_quadtx_get();
    font_context *fctx = ui->ctx ? vorn_get_font(ui->ctx) : NULL;
    struct vorn_config *cfg = ui->ctx ? vorn_get_config(ui->ctx) : NULL;
    if (!fctx || !quad || !cfg)
        return;

    struct font *font = ref_new(font, .ctx = fctx, .name = cfg->default_font, .size = 48);
    if (!font)
        return;

    ls->title = ref_new(ui_element, .ui = ui, .txmodel = quad, .affinity = UI_AF_CENTER,
                        .width = 300.0f, .height = 100.0f);
    if (ls->title) {
        static float color[4] = { 0.7f, 0.7f, 0.7f, 1.0f };
        // The title goes through "%s", so a percent sign in it, as in "100% Fun", is printed as
        // text and not read as a format. A NULL title becomes an empty string.
        ls->title_text = ui_printf(ui, font, ls->title, color, UI_TF_JUSTIFY | UI_TF_CENTER, "%s",
                                   cfg->title ? cfg->title : "");
    }
    ref_put(font);
}

struct loading_screen *loading_screen_init(struct ui *ui)
{
    static float frame_color[4] = { 0.7f, 0.7f, 0.7f, 1.0f };
    static float fill_color[4]  = { 0.0f, 0.0f, 1.0f, 1.0f };

    cres(struct ui_widget *) res = ui_progress_bar_new(ui,
                                                       .width    = (float)(ui->width / 3),
                                                       .height   = 21.0f,
                                                       .border   = 1.0f,
                                                       .y_off    = 100.0f,
                                                       .affinity = UI_AF_BOTTOM | UI_AF_HCENTER,
                                                       .frame_color = frame_color,
                                                       .fill_color  = fill_color);
    log_cerr(res.err, "error creating progress bar\n");

    // Zeroed because the helpers return without touching their fields on failure, and the NULL
    // tests in the later calls rely on that.
    auto *ls = (struct loading_screen *)mem_alloc(sizeof(struct loading_screen), .zero = 1);
    if (!ls) {
        // No record exists to own the bar, so it must be released here.
        if (res.val)
            ref_put(res.val);
        return NULL;
    }

    ls->ui  = ui;
    // A failed bar is only logged; the screen still works without it.
    ls->bar = cerr_failed(res.err) ? NULL : res.val;
    loading_screen_background(ls);
    loading_screen_title(ls);
    return ls;
}

void loading_screen_progress(struct loading_screen *ls, float progress)
{
    if (!ls)
        return;
    struct ui *ui = ls->ui;
    if (ls->bar)
        ui_progress_bar_set_progress(ls->bar, progress);
    ui_update(ui);
    renderer_frame_begin(ui->renderer);
    renderer_swapchain_begin(ui->renderer);
    struct models_render_options mopts = {};
    _models_render(ui->renderer, &ui->mq, &mopts);
    renderer_frame_end(ui->renderer);
    display_swap_buffers();
}

void loading_screen_done(struct loading_screen *ls)
{
    if (!ls)
        return;
    // This frame is opened but not ended here, so the caller has to finish it.
    renderer_frame_begin(ls->ui->renderer);
    renderer_swapchain_begin(ls->ui->renderer);

    if (ls->title_text)
        ref_put(ls->title_text);
    if (ls->title)
        ref_put(ls->title);
    if (ls->bar)
        ref_put(ls->bar);
    if (ls->background)
        ref_put(ls->background);
    mem_free(ls);
}
