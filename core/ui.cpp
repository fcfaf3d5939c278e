// core/ui: UI context, elements, layout, the per-frame update, UI text, the
// UI's start-up and teardown, and the widgets built on them.
//
// [SECTION] Elements
// [SECTION] Layout
// [SECTION] Per-frame update, visibility and alpha
// [SECTION] Widgets
// [SECTION] Text layout
// [SECTION] Text rendering
// [SECTION] Start-up, commands and teardown
// [SECTION] Progress bar
// [SECTION] On-screen display
// [SECTION] Menu
// [SECTION] Wheel
// [SECTION] Inventory
// [SECTION] Pocket
#include "core/ui.h"
#include "core/font.h"
#include "core/logger.h"
#include "core/memory.h"
#include "core/messagebus.h"
#include "core/primitives.h"
#include "core/shader.h"
#include "core/ui-animations.h"
#include "core/ui-debug.h"
#include "core/vorn.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>

// -- [SECTION] Elements -----------------------------------------------------

DEFINE_REFCLASS2(ui_element);

// The shared plain quad; the UI queue owns it.
static struct model3dtx *ui_quadtx;

struct ref *ui_element_ref(struct ui_element *uie)
{
    return &uie->ref;
}

struct model3dtx *ui_quadtx_get(void)
{
    return ui_quadtx;
}

cerr ui_element_make(struct ref *ref, void *_opts)
{
    auto *opts = (struct ui_element_init_options *)_opts;
    struct ui_element *uie = container_of(ref, struct ui_element, ref);

    if (!opts->ui || !opts->txmodel)
        return cerr_error(CERR_INVALID_ARGUMENTS);
    if (!opts->affinity && !(opts->uwb && opts->uwb->root_affinity))
        return cerr_error(CERR_INVALID_ARGUMENTS);

    // A parent that cannot be shared (static, or on its way out) would leave
    // a child linked under nobody: refuse the element.
    if (opts->parent && !ref_get(opts->parent))
        return cerr_error_reason(CERR_INVALID_ARGUMENTS, "parent reference cannot be taken");

    cres(entity3d *) res = ref_new_checked(entity3d, .txmodel = opts->txmodel);
    if (cerr_failed(res.err)) {
        if (opts->parent)
            ref_put(opts->parent);
        return res.err;
    }

    uie->entity = res.val;
    uie->entity->destroy = ui_element_destroy;
    uie->ui = opts->ui;

    list_init(&uie->entry);
    list_init(&uie->children);
    list_init(&uie->animations);

    if (opts->parent) {
        uie->parent = opts->parent;
        uie->widget = opts->parent->widget;
        list_append(&opts->parent->children, &uie->entry);
    }

    if (opts->uwb && !opts->root) {
        uie->affinity = opts->uwb->el_affinity;
        uie->width    = opts->uwb->el_width;
        uie->height   = opts->uwb->el_height;
        uie->x_off    = opts->uwb->el_x_off;
        uie->y_off    = opts->uwb->el_y_off;
    } else if (opts->uwb) {
        uie->affinity = opts->uwb->root_affinity;
        uie->width    = opts->uwb->root_width;
        uie->height   = opts->uwb->root_height;
        uie->x_off    = opts->uwb->root_x_off;
        uie->y_off    = opts->uwb->root_y_off;
    }

    if (opts->affinity)
        uie->affinity = opts->affinity;
    if (opts->width)
        uie->width = opts->width;
    if (opts->height)
        uie->height = opts->height;
    if (opts->x_off)
        uie->x_off = opts->x_off;
    if (opts->y_off)
        uie->y_off = opts->y_off;

    struct entity3d *e = uie->entity;
    e->update  = ui_element_update;
    e->priv    = uie;
    e->visible = 1;
    vec4 none = {};
    entity3d_color(e, COLOR_PT_NONE, none);

    return cerr_ok();
}

void ui_element_drop(struct ref *ref)
{
    struct ui_element *uie = container_of(ref, struct ui_element, ref);

    log_verbose("dropping ui_element\n");

    struct ui_element *child, *spare;
    list_for_each_entry_safe(child, spare, &uie->children, entry) {
        list_del(&child->entry);
        child->parent = NULL;
        ref_put(child);
    }

    if (uie->parent) {
        list_del(&uie->entry);
        ref_put(uie->parent);
        uie->parent = NULL;
    }

    ui_element_animations_done(uie);

    if (!list_empty(&uie->children))
        log_err_abort("ui_element still has children\n");

    ref_put_last(uie->entity);
}

void ui_element_destroy(struct entity3d *e)
{
    ref_put((struct ui_element *)e->priv);
}

void ui_element_children(struct ui_element *uie, struct list *list)
{
    struct ui_element *child, *spare;
    list_for_each_entry_safe(child, spare, &uie->children, entry)
        ui_element_children(child, list);

    list_del(&uie->entry);
    list_append(list, &uie->entry);
}

void ui_element_put_tree(struct ui_element *uie)
{
    struct list tree;
    list_init(&tree);
    ui_element_children(uie, &tree);

    // Descendants first: each put is then the element's last one.
    struct ui_element *e, *spare;
    list_for_each_entry_safe(e, spare, &tree, entry) {
        list_del(&e->entry);
        ref_put(e);
    }
}

struct model3d *ui_quad_new(struct shader_prog *p, float x, float y, float w, float h)
{
    struct model3d *m = model3d_new_quadrev(p, x, y, 0.0f, w, h);
    if (!m)
        return NULL;

    m->depth_testing = false;
    m->alpha_blend   = true;
    return m;
}

void ui_add_model(struct ui *ui, struct model3dtx *txmodel)
{
    mq_add_model(&ui->mq, txmodel);
}

void ui_add_model_tail(struct ui *ui, struct model3dtx *txmodel)
{
    mq_add_model_tail(&ui->mq, txmodel);
}

void ui_modality_send(struct ui *ui)
{
    struct message m = {};
    m.type = MT_COMMAND;
    m.cmd.toggle_pause = 1;
    message_send(ui->ctx, &m);
}

// -- [SECTION] Layout -------------------------------------------------------

static float ui_element_parent_width(struct ui_element *uie)
{
    return uie->parent ? uie->parent->actual_w : (float)uie->ui->width;
}

static float ui_element_parent_height(struct ui_element *uie)
{
    return uie->parent ? uie->parent->actual_h : (float)uie->ui->height;
}

float ui_element_x_off(struct ui_element *uie)
{
    return uie->affinity & UI_AF_XFRAC ? uie->x_off * ui_element_parent_width(uie) : uie->x_off;
}

float ui_element_y_off(struct ui_element *uie)
{
    return uie->affinity & UI_AF_YFRAC ? uie->y_off * ui_element_parent_height(uie) : uie->y_off;
}

float ui_element_width(struct ui_element *uie)
{
    return uie->affinity & UI_AF_WFRAC ? uie->width * ui_element_parent_width(uie) : uie->width;
}

float ui_element_height(struct ui_element *uie)
{
    return uie->affinity & UI_AF_HFRAC ? uie->height * ui_element_parent_height(uie) : uie->height;
}

static bool ui_element_unclamped(struct ui_element *uie)
{
    return uie->affinity & (UI_AF_UNCLAMPED_0 | UI_AF_UNCLAMPED_1);
}

static bool __ui_element_is_visible(struct ui_element *uie, struct ui *ui)
{
    if (ui_element_unclamped(uie))
        return true;
    if (uie->actual_x + uie->actual_w < 0.0f)
        return false;
    if (uie->actual_x > (float)ui->width)
        return false;
    if (uie->actual_y + uie->actual_h < 0.0f)
        return false;
    if (uie->actual_y > (float)ui->height)
        return false;
    return !uie->force_hidden;
}

void ui_element_position(struct ui_element *uie, struct ui *ui)
{
    if (uie->actual_x >= 0.0f)
        return;

    float pw = (float)ui->width, ph = (float)ui->height;
    struct ui_element *parent = uie->parent;
    if (parent) {
        if (parent->actual_x < 0.0f)
            ui_element_position(parent, ui);
        pw = parent->actual_w;
        ph = parent->actual_h;
    }

    float xo = ui_element_x_off(uie), yo = ui_element_y_off(uie);
    uie->actual_w = ui_element_width(uie);
    uie->actual_h = ui_element_height(uie);

    if (parent && !ui_element_unclamped(uie)) {
        uie->actual_w = fminf(uie->actual_w, pw - xo);
        uie->actual_h = fminf(uie->actual_h, ph - yo);
    }

    switch (uie->affinity & UI_AF_VCENTER) {
    case UI_AF_VCENTER:
        uie->actual_y = (ph - uie->actual_h) / 2.0f;
        break;
    case UI_AF_TOP:
        uie->actual_y = ph - yo - uie->actual_h;
        break;
    case UI_AF_BOTTOM:
        uie->actual_y = yo;
        break;
    default:
        break;
    }

    switch (uie->affinity & UI_AF_HCENTER) {
    case UI_AF_HCENTER:
        uie->actual_x = (pw - uie->actual_w) / 2.0f;
        break;
    case UI_AF_RIGHT:
        uie->actual_x = pw - xo - uie->actual_w;
        break;
    case UI_AF_LEFT:
        uie->actual_x = xo;
        break;
    default:
        break;
    }

    if (parent) {
        uie->actual_x += parent->actual_x;
        uie->actual_y += parent->actual_y;
    }

    struct entity3d *e = uie->entity;
    e->visible = __ui_element_is_visible(uie, ui) ? 1 : 0;

    mat4x4_identity(e->mx);
    mat4x4_translate_in_place(e->mx, uie->actual_x, uie->actual_y, 0.0f);
    if (!uie->prescaled)
        mat4x4_scale_aniso(e->mx, e->mx, uie->actual_w, uie->actual_h, 1.0f);
}

int ui_element_update(struct entity3d *e, void *data)
{
    (void)data;
    auto *uie = (struct ui_element *)e->priv;
    struct ui *ui = uie->ui;

    ui_element_position(uie, ui);
    if (!e->visible)
        return 0;

    // A minimised window has no size: nothing to project onto, and the
    // projection would divide by zero.
    if (ui->width <= 0 || ui->height <= 0) {
        e->visible = 0;
        return 0;
    }

    mat4x4 p, mx;
    mat4x4_identity(p);
    mat4x4_ortho(p, 0.0f, (float)ui->width, 0.0f, (float)ui->height, 1.0f, -1.0f);
    mat4x4_dup(mx, e->mx);
    mat4x4_mul(e->mx, p, mx);
    return 0;
}

void ui_reset_positioning(struct entity3d *e, void *data)
{
    (void)data;
    auto *uie = (struct ui_element *)e->priv;
    uie->actual_x = uie->actual_y = uie->actual_w = uie->actual_h = -1.0f;
}

bool ui_element_within(struct ui_element *uie, struct uivec point)
{
    float x = (float)point.x, y = (float)point.y;
    return x >= uie->actual_x && x < uie->actual_x + uie->actual_w && y >= uie->actual_y &&
           y < uie->actual_y + uie->actual_h;
}

// -- [SECTION] Per-frame update, visibility and alpha ----------------------

// The roll slot; nothing in the engine fills it.
static struct ui_element *ui_roll_element;

void ui_update(struct ui *ui)
{
    if (ui->ctx) {
        ui->time = vorn_get_shown_time(ui->ctx);
        if (ui->ctx->debug_ui_up)
            ui_debug_selector();
    }

    mq_for_each(&ui->mq, ui_reset_positioning, NULL);
    mq_update(&ui->mq);
    widgets_cleanup(&ui->widget_cleanup);
}

void widgets_cleanup(struct list *list)
{
    struct ui_widget *uiw, *spare;
    list_for_each_entry_safe(uiw, spare, list, entry) {
        // Out of the list first: a widget somebody else still holds must not
        // be put again by the next cleanup; its last holder drops it.
        list_del(&uiw->entry);
        ref_put_last(uiw);
    }
}

void ui_element_for_each_child(struct ui_element *uie, void (*fn)(struct ui_element *, void *),
                               void *data)
{
    struct ui_element *child, *spare;
    list_for_each_entry_safe(child, spare, &uie->children, entry)
        ui_element_for_each_child(child, fn, data);
    fn(uie, data);
}

static void __set_visibility(struct ui_element *uie, void *data)
{
    int visible = *(int *)data;
    uie->entity->visible = visible ? 1 : 0;
    uie->force_hidden    = !visible;
}

void ui_element_set_visibility(struct ui_element *uie, int visible)
{
    ui_element_for_each_child(uie, __set_visibility, &visible);
}

static void __set_alpha(struct ui_element *uie, void *data)
{
    uie->entity->color[3] = *(float *)data;
}

void ui_element_set_alpha(struct ui_element *uie, float alpha)
{
    ui_element_for_each_child(uie, __set_alpha, &alpha);
}

void ui_element_set_alpha_one(struct ui_element *uie, float alpha)
{
    __set_alpha(uie, &alpha);
}

void ui_roll_done(void)
{
    if (!ui_roll_element)
        return;
    ref_put_last(ui_roll_element);
    ui_roll_element = NULL;
}

// -- [SECTION] Widgets ------------------------------------------------------

DEFINE_REFCLASS2(ui_widget);

struct ref *ui_widget_ref(struct ui_widget *uiw)
{
    return &uiw->ref;
}

cerr ui_widget_make(struct ref *ref, void *_opts)
{
    auto *opts = (struct ui_widget_init_options *)_opts;
    struct ui_widget *uiw = container_of(ref, struct ui_widget, ref);

    if (!opts->ui || !opts->uwb || !opts->nr_uies)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    uiw->uies = (struct ui_element **)mem_alloc(sizeof(*uiw->uies), .nr = opts->nr_uies,
                                                .zero = 1);
    if (!uiw->uies)
        return cerr_error(CERR_NOMEM);

    // All five root values come from the template.
    cres(ui_element *) res = ref_new_checked(ui_element, .ui = opts->ui, .txmodel = ui_quadtx,
                                             .uwb = opts->uwb, .root = true);
    if (cerr_failed(res.err)) {
        mem_free(uiw->uies);
        uiw->uies = NULL;
        return res.err;
    }

    uiw->root = res.val;
    uiw->root->widget = uiw;
    uiw->nr_uies = opts->nr_uies;
    uiw->input_event = opts->uwb->input_event;
    uiw->on_create = opts->uwb->on_create;
    list_append(&opts->ui->widgets, &uiw->entry);
    return cerr_ok();
}

void ui_widget_drop(struct ref *ref)
{
    struct ui_widget *uiw = container_of(ref, struct ui_widget, ref);

    // A creator that failed half-way puts its widget back with slots unfilled.
    for (unsigned int i = 0; i < uiw->nr_uies; i++) {
        if (!uiw->uies[i])
            continue;

        struct ui_element *uie = uiw->uies[i];
        uiw->uies[i] = NULL;
        ui_element_put_tree(uie);
    }

    if (uiw->root)
        ref_put_last(uiw->root);

    list_del(&uiw->entry);
    mem_free(uiw->uies);
}

void ui_widget_delete(struct ui_widget *uiw)
{
    list_del(&uiw->entry);
    list_append(&uiw->root->ui->widget_cleanup, &uiw->entry);
}

// The queued step that deletes its element's widget.
void ui_widget_delete_action(struct ui_animation *ua)
{
    struct ui_element *uie = ui_animation_element(ua);
    if (uie->widget)
        ui_widget_delete(uie->widget);
}

void ui_widget_schedule_deletion(struct ui_element *uie)
{
    if (!uie->widget) {
        log_err("trying to delete an element without a widget: %s\n", entity_name(uie->entity));
        return;
    }
    uia_action(uie, ui_widget_delete_action);
}

void ui_widget_finalize(struct ui_widget *uiw, const struct ui_widget_builder *uwb)
{
    (void)uwb;
    float width = 0.0f, height = 0.0f;

    for (unsigned int i = 0; i < uiw->nr_uies; i++) {
        struct ui_element *uie = uiw->uies[i];
        if (!uie)
            continue;
        width  = fmaxf(width, ui_element_width(uie) + ui_element_x_off(uie));
        height = fmaxf(height, ui_element_height(uie) + ui_element_y_off(uie));
    }

    // The root only grows; a fractional size is compared as stored and so
    // in practice turns into the pixel size.
    struct ui_element *root = uiw->root;
    bool changed = false;
    if (root->width < width) {
        root->width = width;
        root->affinity &= ~(unsigned long)UI_AF_WFRAC;
        changed = true;
    }
    if (root->height < height) {
        root->height = height;
        root->affinity &= ~(unsigned long)UI_AF_HFRAC;
        changed = true;
    }
    if (changed)
        ui_reset_positioning(root->entity, NULL);
}

// A hidden element, or one laid out off the screen, takes no input.
static bool ui_element_takes_input(struct ui_element *uie, struct uivec point)
{
    if (uie->force_hidden || !uie->entity->visible)
        return false;
    return ui_element_within(uie, point);
}

cres_int ui_widget_within(struct ui_widget *uiw, struct uivec point)
{
    for (unsigned int i = 0; i < uiw->nr_uies; i++)
        if (uiw->uies[i] && ui_element_takes_input(uiw->uies[i], point))
            return cres_ok(int, (int)i);

    return cres_error(int, CERR_OUT_OF_BOUNDS);
}

// The element at idx, or NULL for an index outside the array.
static struct ui_element *ui_widget_element(struct ui_widget *uiw, int idx)
{
    if (idx < 0 || (unsigned int)idx >= uiw->nr_uies)
        return NULL;
    return uiw->uies[idx];
}

void ui_widget_on_click(struct ui_widget *uiw, int idx, struct uivec point)
{
    struct ui_element *uie = ui_widget_element(uiw, idx);
    if (!uie || !uie->on_click)
        return;
    uie->on_click(uie, (float)point.x - uie->actual_x, (float)point.y - uie->actual_y);
}

bool ui_widget_click(struct ui_widget *uiw, struct uivec point)
{
    cres_int res = ui_widget_within(uiw, point);
    if (cerr_failed(res.err))
        return false;
    ui_widget_on_click(uiw, res.val, point);
    return true;
}

void ui_widget_on_focus(struct ui_widget *uiw, int idx, bool focused)
{
    struct ui_element *uie = ui_widget_element(uiw, idx);
    if (!uie || !uie->on_focus)
        return;
    uie->on_focus(uie, focused);
}

void ui_widget_hover(struct ui_widget *uiw, struct uivec point)
{
    cres_int res = ui_widget_within(uiw, point);
    int n = cerr_failed(res.err) ? -1 : res.val;
    if (n == uiw->focus)
        return;

    // The new element gains focus before the old one loses it.
    if (n >= 0)
        ui_widget_on_focus(uiw, n, true);
    if (uiw->focus >= 0)
        ui_widget_on_focus(uiw, uiw->focus, false);
    uiw->focus = n;
}

void ui_widget_pick_rel(struct ui_widget *uiw, int step)
{
    if (!step)
        return;

    ui_widget_on_focus(uiw, uiw->focus, false);

    // Back past the first lands on the last whatever the step; forward past
    // the last wraps by the count once.
    long n = (long)uiw->focus + step;
    if (n < 0)
        n = (long)uiw->nr_uies - 1;
    if (n >= (long)uiw->nr_uies)
        n -= (long)uiw->nr_uies;
    uiw->focus = (int)n;
    ui_widget_on_focus(uiw, uiw->focus, true);
}

// The state of a hit test over every UI element.
struct ui_element_match_struct {
    struct ui_element   *uie;
    struct uivec        uivec;
};

// The first element met in the queue's walk order wins.
static void ui_element_match(struct entity3d *e, void *data)
{
    auto *ms = (struct ui_element_match_struct *)data;
    if (ms->uie)
        return;

    auto *uie = (struct ui_element *)e->priv;
    if (uie && ui_element_takes_input(uie, ms->uivec))
        ms->uie = uie;
}

bool ui_element_click(struct ui *ui, struct uivec point)
{
    struct ui_element_match_struct ms = { .uie = NULL, .uivec = point };
    mq_for_each(&ui->mq, ui_element_match, &ms);

    struct ui_element *uie = ms.uie;
    if (!uie || !uie->on_click)
        return false;

    // Relative to where the element was laid out, not to its requested offsets.
    uie->on_click(uie, (float)point.x - uie->actual_x, (float)point.y - uie->actual_y);
    return true;
}

struct uivec uivec_from_input(struct ui *ui, struct message *m)
{
    // The window's pointer origin is the top left, the UI's the bottom left.
    return { .x = m->input.x, .y = (uint32_t)ui->height - m->input.y };
}

int ui_handle_input(struct vorn_context *ctx, struct message *m, void *data)
{
    (void)ctx;
    auto *ui = (struct ui *)data;

    // Before start-up and after teardown the UI has nothing to hit.
    if (m->type != MT_INPUT || !m->input.click || !ui->ui_prog)
        return 0;

    // A click the UI takes is not the world's to see as well.
    return ui_element_click(ui, uivec_from_input(ui, m)) ? -1 : 0;
}

// -- [SECTION] Text layout --------------------------------------------------

// Font data with a negative or huge advance cannot make the line sums wrap.
unsigned int ui_text_glyph_advance(const struct glyph *g)
{
    int adv = g->advance_x >> 6;
    if (adv < 0)
        return 0;
    return (unsigned int)adv < UI_TEXT_MAX ? (unsigned int)adv : UI_TEXT_MAX;
}

static unsigned int sat_add(unsigned int a, unsigned int b)
{
    unsigned long long s = (unsigned long long)a + b;
    return s > UI_TEXT_MAX * 4ull ? UI_TEXT_MAX * 4u : (unsigned int)s;
}

void ui_text_done(struct ui_text *uit)
{
    mem_free(uit->line_nrw);
    mem_free(uit->line_ws);
    mem_free(uit->line_w);
    uit->line_nrw = uit->line_ws = uit->line_w = NULL;
}

void ui_text_measure(struct ui_text *uit)
{
    size_t len = strlen(uit->str);

    ui_text_done(uit);

    struct glyph *dash = font_get_glyph(uit->font, '-');
    unsigned int space = dash ? (dash->width < UI_TEXT_MAX ? dash->width : UI_TEXT_MAX) : 0;

    unsigned int width = 0, w = 0, nrw = 0;
    int ascent = 0, descent = 0;

    for (size_t i = 0; i <= len; i++) {
        unsigned char c = (unsigned char)uit->str[i];

        if (c == '\n' || !c) {
            nrw++;
            unsigned int n = uit->nr_lines + 1;
            uit->line_w = (unsigned int *)mem_realloc_array(uit->line_w, n, sizeof(unsigned int),
                                                           .fatal_fail = 1);
            uit->line_ws = (unsigned int *)mem_realloc_array(uit->line_ws, n, sizeof(unsigned int),
                                                            .fatal_fail = 1);
            uit->line_nrw = (unsigned int *)mem_realloc_array(uit->line_nrw, n,
                                                             sizeof(unsigned int), .fatal_fail = 1);
            uit->line_w[uit->nr_lines]   = w;
            uit->line_nrw[uit->nr_lines] = nrw - 1;
            unsigned long long extent = (unsigned long long)w + (unsigned long long)space * (nrw - 1);
            unsigned int ext = extent > UI_TEXT_MAX * 4ull ? UI_TEXT_MAX * 4u : (unsigned int)extent;
            if (ext > width)
                width = ext;
            uit->nr_lines++;
            nrw = 0;
            w = 0;
            continue;
        }

        if (isspace(c)) {
            nrw++;
            continue;
        }

        struct glyph *g = font_get_glyph(uit->font, c);
        if (!g)
            continue;

        w = sat_add(w, ui_text_glyph_advance(g));

        // Every row of the bitmap inside the line box: a glyph wholly below
        // the baseline reaches down rows - top rows.
        int top = g->bearing_y, rows = (int)g->height;
        if (top > ascent)
            ascent = top;
        if (rows - top > descent)
            descent = rows - top;
    }

    for (unsigned int l = 0; l < uit->nr_lines; l++) {
        if ((uit->flags & UI_TF_JUSTIFY) == UI_TF_JUSTIFY)
            uit->line_ws[l] = uit->line_nrw[l] ? (width - uit->line_w[l]) / uit->line_nrw[l] : 0;
        else
            uit->line_ws[l] = space;
    }

    long long pitch = ascent + descent;
    if (uit->flags & UI_TF_FONT_LINES) {
        int f_ascent, f_descent, f_line;
        font_line_metrics(uit->font, &f_ascent, &f_descent, &f_line);
        ascent = ascent > f_ascent ? ascent : f_ascent;
        descent = descent > f_descent ? descent : f_descent;
        pitch = ascent + descent > f_line ? ascent + descent : f_line;
    }
    long long height = pitch * uit->nr_lines;
    uit->width  = (int)width;
    uit->y_off  = ascent;
    uit->height = height > (long long)UI_TEXT_MAX * 4 ? (int)UI_TEXT_MAX * 4 : (int)height;
}

int ui_text_x_off(struct ui_text *uit, unsigned int line)
{
    int x = uit->margin_x;
    unsigned int extent = uit->line_w[line] + uit->line_ws[line] * uit->line_nrw[line];

    if (!(uit->flags & UI_TF_RIGHT))
        return x;

    if (uit->flags & UI_TF_LEFT) {
        if (uit->line_w[line])
            x += (int)(((unsigned int)uit->width - extent) / 2);
        return x;
    }

    return uit->width + uit->margin_x - (int)extent;
}

// -- [SECTION] Text rendering -----------------------------------------------

// The count check of new objects: a creation reference only.
static void ui_ref_check(struct ref *ref)
{
    if (ref->count != 1)
        log_err_abort("'%s' expected %d, got %d\n", _ref_name(ref), 1, ref->count);
}

struct model3dtx *ui_txm_find_by_texture(struct ui *ui, texture_t *tex)
{
    uintptr_t id = texture_id(tex);
    struct model3dtx *txm;

    list_for_each_entry(txm, &ui->mq.txmodels, entry) {
        cres(texture_t *) res = model3dtx_texture(txm, UNIFORM_MODEL_TEX);
        if (cerr_failed(res.err))
            continue;
        if (texture_id(res.val) == id)
            return txm;
    }

    return NULL;
}

// One glyph quad of a text, placed in the text's own target; false when
// its model or element cannot be made.
static bool ui_printf_glyph(struct ui *ui, struct ui *fbo_ui, struct font *font, struct glyph *g,
                            unsigned char c, float x, float y, float *color)
{
    struct model3dtx *txm = ui_txm_find_by_texture(fbo_ui, &g->tex);
    if (!txm) {
        struct model3d *m = ui_quad_new(ui->ui_prog, 0.0f, 0.0f, (float)g->width, (float)g->height);
        if (!m)
            return false;
        model3d_set_name(m, "glyph_%s_%c", font_name(font), c);

        // The textured model takes its own reference; ours goes either way.
        txm = ref_new(model3dtx, .model = m, .tex = &g->tex);
        ref_put(m);
        if (!txm)
            return false;
        ui_add_model(fbo_ui, txm);
    }

    struct ui_element *uie = ref_new(ui_element, .ui = fbo_ui, .txmodel = txm,
                                     .affinity = UI_AF_TOP | UI_AF_LEFT,
                                     .x_off = x + (float)g->bearing_x,
                                     .y_off = y - (float)g->bearing_y,
                                     .width = (float)g->width, .height = (float)g->height);
    if (!uie)
        return false;

    ui_ref_check(&uie->entity->ref);
    ui_ref_check(&uie->ref);
    entity3d_color(uie->entity, COLOR_PT_SET_RGB | COLOR_PT_BLEND_ALPHA, color);

    uie->prescaled = true;
    uie->actual_x = uie->actual_y = -1.0f;
    entity3d_update(uie->entity, fbo_ui);
    return true;
}

struct ui_element *ui_printf(struct ui *ui, struct font *font, struct ui_element *parent,
                             float *color, unsigned long flags, const char *fmt, ...)
{
    char *str CU(cleanup__charp) = NULL;
    cres_int res = mem_vasprintf_args(&str, fmt);
    if (cerr_failed(res.err))
        return NULL;

    // A zero byte inside the result ends the text for measuring and drawing alike.
    size_t len = strlen(str);

    struct ui_text uit = {};
    uit.flags    = flags ? flags : (unsigned long)UI_TF_JUSTIFY;
    uit.margin_x = 10;
    uit.margin_y = 10;
    uit.str      = str;
    uit.font     = font;
    ui_text_measure(&uit);

    struct ui fbo_ui = {};
    fbo_ui.width    = uit.width + 2 * uit.margin_x;
    fbo_ui.height   = uit.height + 2 * uit.margin_y;
    fbo_ui.ui_prog  = ui->ui_prog;
    fbo_ui.renderer = ui->renderer;
    mq_init(&fbo_ui.mq, &fbo_ui);

    if ((unsigned int)fbo_ui.width > UI_TEXT_MAX || (unsigned int)fbo_ui.height > UI_TEXT_MAX) {
        log_err("text of %d x %d pixels is too large\n", fbo_ui.width, fbo_ui.height);
        ui_text_done(&uit);
        return NULL;
    }

    fbo_attconfig color_config = {};
    color_config.format       = TEX_FMT_RGBA8;
    color_config.load_action  = FBOLOAD_CLEAR;
    color_config.store_action = FBOSTORE_STORE;
    cres(fbo_t *) fbo_res = fbo_new(.renderer = ui->renderer,
                                    .width = (unsigned int)fbo_ui.width,
                                    .height = (unsigned int)fbo_ui.height,
                                    .attachment_config = fa_color_texture(0),
                                    .color_config = &color_config,
                                    .name = "ui_printf");
    if (cerr_failed(fbo_res.err)) {
        ui_text_done(&uit);
        return NULL;
    }
    fbo_t *fbo = fbo_res.val;

    if (parent) {
        parent->width  = (float)fbo_ui.width;
        parent->height = (float)fbo_ui.height;
        ui_element_position(parent, ui);
    }

    float y = (float)(uit.margin_y + uit.y_off);
    if (y < 0.0f)
        log_debug("condition 'y < 0': y: %f, height: %d y_off: %d, margin_y: %d\n", y,
                  uit.height, uit.y_off, uit.margin_y);

    uit.nr_uies = (unsigned int)len;
    unsigned int line = 0;
    float x = (float)ui_text_x_off(&uit, 0);
    unsigned int pitch = uit.nr_lines ? (unsigned int)uit.height / uit.nr_lines : 0;

    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)str[i];

        if (c == '\n') {
            line++;
            y += (float)pitch;
            x = (float)ui_text_x_off(&uit, line);
            continue;
        }

        if (isspace(c)) {
            x += (float)uit.line_ws[line];
            continue;
        }

        struct glyph *g = font_get_glyph(font, c);
        if (!g)
            continue;

        // A blank glyph has nothing to draw, only its advance.
        if (g->width && g->height &&
            !ui_printf_glyph(ui, &fbo_ui, font, g, c, x, y, color))
            log_err("failed to place glyph %c\n", c);

        x += (float)ui_text_glyph_advance(g);
    }

    // The text may be made in the middle of another pass (the screen's, a
    // loading frame's): that pass is closed around ours and opened again
    // with what it drew and its viewport.
    fbo_t *suspended = renderer_pass_suspend(ui->renderer);
    fbo_prepare(fbo);
    struct models_render_options mopts = {};
    _models_render(ui->renderer, &fbo_ui.mq, &mopts);
    mq_release(&fbo_ui.mq);
    fbo_done(fbo, (unsigned int)ui->width, (unsigned int)ui->height);
    renderer_pass_resume(ui->renderer, suspended);

    ui_text_done(&uit);

    struct model3d *m = model3d_new_quad(ui->glyph_prog, 0.0f, 1.0f, 0.0f, 1.0f, -1.0f);
    if (!m) {
        fbo_put_last(fbo);
        return NULL;
    }
    model3d_set_name(m, "ui_text: '%s'", str);
    m->depth_testing = false;
    m->alpha_blend   = true;

    texture_t *tex = texture_clone(fbo_texture(fbo, fa_color_texture(0)));
    fbo_put_last(fbo);
    if (!tex) {
        ref_put(m);
        return NULL;
    }

    struct model3dtx *txm = ref_new(model3dtx, .model = m, .tex = tex);
    ref_put(m);
    if (!txm) {
        texture_done(tex);
        return NULL;
    }
    ui_add_model(ui, txm);

    struct ui_element *uie = ref_new(ui_element, .ui = ui, .parent = parent, .txmodel = txm,
                                     .affinity = parent ? (unsigned long)UI_AF_CENTER
                                                        : (unsigned long)(UI_AF_BOTTOM | UI_AF_HCENTER),
                                     .width = (float)fbo_ui.width, .height = (float)fbo_ui.height);
    if (!uie) {
        // Nobody instanced it: the queue lets go of its creation reference.
        list_del(&txm->entry);
        ref_put(txm);
        return NULL;
    }

    uit.uietex = uie;
    entity3d_color(uie->entity, COLOR_PT_SET_RGB | COLOR_PT_BLEND_ALPHA, color);
    ui_ref_check(&uie->entity->ref);
    ui_ref_check(&uie->ref);
    return uie;
}

// -- [SECTION] Start-up, commands and teardown ------------------------------

static struct ui_element *uie1;            // the build-information line's container
static struct ui_element *build_uit;       // its text
static bool display_fps;
static struct ui_element *bottom_element;  // the frame-rate overlay's container
static struct ui_element *bottom_uit;      // its current text

struct ui_element *ui_build_info_container(void)
{
    return uie1;
}

struct ui_element *ui_build_info_text(void)
{
    return build_uit;
}

static cerr ui_model_init(struct ui *ui)
{
    struct model3d *m = ui_quad_new(ui->ui_prog, 0.0f, 0.0f, 1.0f, 1.0f);
    if (!m)
        return cerr_error(CERR_INITIALIZATION_FAILED);
    model3d_set_name(m, "ui_quad:main");

    ui_quadtx = ref_new(model3dtx, .model = m, .tex = transparent_pixel());
    ref_put(m);
    if (!ui_quadtx)
        return cerr_error(CERR_INITIALIZATION_FAILED);

    ui_add_model_tail(ui, ui_quadtx);
    return cerr_ok();
}

static void build_onclick(struct ui_element *uie, float x, float y)
{
    (void)uie;
    (void)x;
    (void)y;
    ui_toggle_debug_selector();
}

static float ui_text_color[] = { 0.7f, 0.7f, 0.7f, 1.0f };

static void ui_fps_overlay_done(void)
{
    if (bottom_uit)
        ref_put_last(bottom_uit);
    if (bottom_element)
        ref_put_last(bottom_element);
    bottom_uit = bottom_element = NULL;
}

static int ui_handle_command(struct vorn_context *ctx, struct message *m, void *data)
{
    (void)ctx;
    auto *ui = (struct ui *)data;

    // Without fonts there is nothing to show; the command itself is not
    // ours to stop, so later subscribers still get it.
    font_context *fctx = vorn_get_font(ui->ctx);
    struct font *font = fctx ? font_get_default(fctx) : NULL;
    if (!font)
        return 0;

    if (m->type != MT_COMMAND) {
        font_put(font);
        return 0;
    }

    if (m->cmd.status && display_fps) {
        if (bottom_uit) {
            ref_put_last(bottom_uit);
            bottom_uit = NULL;
        } else if (!bottom_element) {
            bottom_element = ref_new(ui_element, .ui = ui, .txmodel = ui_quadtx,
                                     .affinity = UI_AF_BOTTOM | UI_AF_RIGHT | UI_AF_XFRAC,
                                     .x_off = 0.01f, .y_off = 50.0f,
                                     .width = 400.0f, .height = 150.0f);
        }

        if (bottom_element)
            bottom_uit = ui_printf(ui, font, bottom_element, ui_text_color, UI_TF_RIGHT,
                                   "FPS: %d\nTime: %d:%02d", (int)m->cmd.fps,
                                   (int)(m->cmd.time / 60), (int)(m->cmd.time % 60));
    }

    font_put(font);
    return 0;
}

void ui_display_fps(struct ui *ui, bool on)
{
    (void)ui;
    if (display_fps && !on)
        ui_fps_overlay_done();
    display_fps = on;
}

// The pocket's kinds: the pictures come from the asset directory on disk.
static const char *pocket_textures[] = { "apple.png", "mushroom thumb.png" };

cerr ui_init(struct ui *ui, struct vorn_context *ctx, int width, int height)
{
    ui->width  = width;
    ui->height = height;
    mq_init(&ui->mq, ui);
    list_init(&ui->shaders);
    list_init(&ui->widgets);
    list_init(&ui->widget_cleanup);

    shader_context *shaders = vorn_get_shaders(ctx);
    (void)lib_request_shaders(shaders, "glyph", &ui->shaders);
    (void)lib_request_shaders(shaders, "ui", &ui->shaders);

    ui->ctx      = ctx;
    ui->renderer = vorn_get_renderer(ctx);
    ui->time     = vorn_get_shown_time(ctx);

    ui->ui_prog    = shader_prog_find(&ui->shaders, "ui");
    ui->glyph_prog = shader_prog_find(&ui->shaders, "glyph");

    cerr err = cerr_ok();
    struct font *font = NULL;
    font_context *fctx = vorn_get_font(ctx);

    if (!ui->ui_prog || !ui->glyph_prog) {
        err = cerr_error(CERR_SHADER_NOT_LOADED);
        goto err_shaders;
    }

    // The build line needs fonts; without a font context it fails the same way.
    font = fctx ? ref_new(font, .ctx = fctx, .name = "ProggyTiny.ttf", .size = 16) : NULL;
    if (!font) {
        err = cerr_error(CERR_FONT_NOT_LOADED);
        goto err_shaders;
    }

    err = ui_model_init(ui);
    if (cerr_failed(err)) {
        font_put(font);
        goto err_shaders;
    }

    uie1 = ref_new(ui_element, .ui = ui, .txmodel = ui_quadtx, .affinity = UI_AF_TOP | UI_AF_LEFT,
                   .x_off = 10.0f, .y_off = 10.0f, .width = 300.0f, .height = 100.0f);
    if (uie1) {
        uie1->on_click = build_onclick;
        build_uit = ui_printf(ui, font, uie1, ui_text_color, 0, "%s @%s %s", vorn_version,
                              build_date, vorn_build_options());
    }

    // Hidden until the game shows it; without its font there is none.
    pocket = ui_pocket_new(ui, pocket_textures, (int)std::size(pocket_textures));

    font_put(font);

    err = subscribe(ctx, MT_COMMAND, ui_handle_command, ui);
    if (cerr_failed(err))
        goto err_elements;

    return cerr_ok();

err_elements:
    ui_pocket_done();
    if (build_uit)
        ref_put_last(build_uit);
    if (uie1)
        ref_put_last(uie1);
    build_uit = uie1 = NULL;
    mq_release(&ui->mq);
    ui_quadtx = NULL;
err_shaders:
    if (ui->ui_prog)
        shader_prog_done(ui->ui_prog, false);
    if (ui->glyph_prog)
        shader_prog_done(ui->glyph_prog, false);
    ui->ui_prog = ui->glyph_prog = NULL;
    shaders_free(&ui->shaders);
    return err;
}

void ui_done(struct ui *ui)
{
    // Never started (or its start-up failed): nothing to release.
    if (!ui->ui_prog)
        return;

    if (ui->ctx)
        (void)unsubscribe(ui->ctx, MT_COMMAND, ui);

    if (ui->modal)
        ui_inventory_done(ui);

    widgets_cleanup(&ui->widget_cleanup);
    widgets_cleanup(&ui->widgets);
    ui_pocket_done();

    if (build_uit)
        ref_put_last(build_uit);
    if (uie1)
        ref_put_last(uie1);
    build_uit = uie1 = NULL;

    ui_fps_overlay_done();
    ui_roll_done();

    mq_release(&ui->mq);
    ui_quadtx = NULL;

    shader_prog_done(ui->ui_prog, false);
    shader_prog_done(ui->glyph_prog, false);
    ui->ui_prog = ui->glyph_prog = NULL;
    shaders_free(&ui->shaders);
}

// -- [SECTION] Progress bar -------------------------------------------------

void ui_quadtx_set(struct model3dtx *txm)
{
    ui_quadtx = txm;
}

// A textured model around a fresh model on the white texture, handed to the
// UI queue; NULL when either cannot be made.
static struct model3dtx *ui_white_model(struct ui *ui, struct model3d *m)
{
    if (!m)
        return NULL;
    struct model3dtx *txm = ref_new(model3dtx, .model = m, .tex = white_pixel());
    ref_put(m);
    if (txm)
        ui_add_model(ui, txm);
    return txm;
}

// Negative or NaN sizes (a border wider than half the bar) become empty.
static float ui_size_clamp(float v)
{
    if (!(v > 0.0f))
        return 0.0f;
    // The full width is kept as a 32-bit count in the widget.
    return v < 4294967040.0f ? v : 4294967040.0f;
}

cres(struct ui_widget *) _ui_progress_bar_new(struct ui *ui, const progress_bar_options *opts)
{
    if (!ui || !opts || !opts->width || !opts->height || !opts->affinity || !ui_quadtx)
        return cres_error(struct ui_widget *, CERR_INVALID_ARGUMENTS);

    float inner_w = ui_size_clamp(opts->width - 2.0f * opts->border);
    float inner_h = ui_size_clamp(opts->height - 2.0f * opts->border);
    float border  = ui_size_clamp(opts->border);

    struct ui_widget_builder uwb = {};
    uwb.root_affinity = opts->affinity;
    uwb.root_y_off    = opts->y_off;
    uwb.root_width    = opts->width;
    uwb.root_height   = opts->height;

    cres(ui_widget *) wres = ref_new_checked(ui_widget, .ui = ui, .uwb = &uwb, .nr_uies = 2);
    if (cerr_failed(wres.err))
        return cres_from_cerr(struct ui_widget *, wres.err);
    struct ui_widget *uiw = wres.val;
    uiw->priv = (void *)(uintptr_t)(unsigned int)inner_w;

    // From here every failure gives the widget back: its drop releases what
    // was made so far.
    auto fail = [uiw](cerr err) {
        ref_put(uiw);
        return cres_from_cerr(struct ui_widget *, err);
    };

    struct model3d *fm = model3d_new_frame(ui->ui_prog, 0.0f, 0.0f, 0.0f, opts->width,
                                           opts->height, border);
    if (fm) {
        fm->depth_testing = false;
        fm->alpha_blend   = false;
    }
    struct model3dtx *frame_txm = ui_white_model(ui, fm);
    if (!frame_txm)
        return fail(cerr_error(CERR_NOMEM));

    struct model3dtx *fill_txm = ui_white_model(ui, ui_quad_new(ui->ui_prog, 0.0f, 0.0f, 1.0f, 1.0f));
    if (!fill_txm)
        return fail(cerr_error(CERR_NOMEM));

    cres(ui_element *) eres = ref_new_checked(ui_element, .ui = ui, .parent = uiw->root,
                                              .txmodel = fill_txm,
                                              .affinity = UI_AF_TOP | UI_AF_BOTTOM | UI_AF_LEFT,
                                              .x_off = border, .y_off = border, .width = inner_w,
                                              .height = inner_h);
    if (cerr_failed(eres.err))
        return fail(eres.err);
    uiw->uies[0] = eres.val;

    static float fill_default[4]  = { 0.0f, 0.0f, 1.0f, 1.0f };
    static float frame_default[4] = { 1.0f, 1.0f, 1.0f, 1.0f };
    entity3d_color(uiw->uies[0]->entity, COLOR_PT_REPLACE_RGB | COLOR_PT_REPLACE_ALPHA,
                   opts->fill_color ? opts->fill_color : fill_default);

    // The frame model is built at the bar's pixel size: a 1 x 1 element keeps it so.
    eres = ref_new_checked(ui_element, .ui = ui, .parent = uiw->root, .txmodel = frame_txm,
                           .affinity = UI_AF_BOTTOM | UI_AF_LEFT, .width = 1.0f, .height = 1.0f);
    if (cerr_failed(eres.err))
        return fail(eres.err);
    uiw->uies[1] = eres.val;
    ui_element_position(uiw->uies[1], ui);
    entity3d_color(uiw->uies[1]->entity, COLOR_PT_REPLACE_RGB | COLOR_PT_REPLACE_ALPHA,
                   opts->frame_color ? opts->frame_color : frame_default);

    return cres_ok(struct ui_widget *, uiw);
}

void ui_progress_bar_set_progress(struct ui_widget *uiw, float progress)
{
    if (!uiw || !uiw->uies[0])
        return;
    // NaN fails both tests and reads as no progress.
    if (!(progress > 0.0f))
        progress = 0.0f;
    else if (progress > 1.0f)
        progress = 1.0f;
    uiw->uies[0]->width = (float)(uintptr_t)uiw->priv * progress;
}

void ui_progress_bar_set_color(struct ui_widget *uiw, float *color)
{
    if (!uiw || !uiw->uies[1] || !color)
        return;
    entity3d_color(uiw->uies[1]->entity, COLOR_PT_REPLACE_RGB | COLOR_PT_REPLACE_ALPHA, color);
}

// -- [SECTION] On-screen display --------------------------------------------

// The font of on-screen displays and menus, loaded at 32 pixels per widget.
static const char menu_font[] = "ofl/Unbounded-Regular.ttf";

// Make the module font for one widget build; NULL without fonts.
static struct font *ui_menu_font(struct ui *ui)
{
    font_context *fctx = ui->ctx ? vorn_get_font(ui->ctx) : NULL;
    if (!fctx)
        return NULL;
    return ref_new(font, .ctx = fctx, .name = menu_font, .size = 32);
}

static const struct ui_widget_builder osd_template = {
    .root_affinity  = UI_AF_BOTTOM | UI_AF_LEFT | UI_AF_RIGHT | UI_AF_YFRAC,
    .root_x_off     = 0.0f,
    .root_y_off     = 0.05f,
    .root_width     = 0.0f,
    .root_height    = 0.0f,
    .el_affinity    = UI_AF_CENTER,
    .el_x_off       = 0.0f,
    .el_y_off       = 0.0f,
    .el_width       = 0.0f,
    .el_height      = 0.0f,
    .el_margin      = 0.0f,
    .font           = NULL,
    .el_color       = { 0.0f, 0.0f, 0.0f, 0.0f },
    .text_color     = { 0.8f, 0.8f, 0.8f, 1.0f },
    .el_cb          = ui_osd_element_cb,
    .on_click       = NULL,
    .on_focus       = NULL,
    .on_create      = NULL,
    .input_event    = NULL,
};

void ui_osd_element_cb(struct ui_element *uie, unsigned int i)
{
    // Each line waits for the ones before it, with a second of nothing between.
    uia_skip_duration(uie, 5.0 * (double)i + 1.0);
    uia_set_visible(uie, 1);
    uia_lin_float(uie, ui_element_set_alpha, 0.0f, 1.0f, true, 1.0);
    uia_skip_duration(uie, 2.0);
    uia_lin_float(uie, ui_element_set_alpha, 1.0f, 0.0f, true, 1.0);
    uia_set_visible(uie, 0);
}

struct ui_widget *ui_osd_build(struct ui *ui, struct ui_widget_builder *uwb, const char **lines,
                               unsigned int nr_lines)
{
    if (!uwb || !uwb->font || !lines)
        return NULL;

    cres(ui_widget *) wres = ref_new_checked(ui_widget, .ui = ui, .uwb = uwb, .nr_uies = nr_lines);
    if (cerr_failed(wres.err))
        return NULL;
    struct ui_widget *uiw = wres.val;

    for (unsigned int i = 0; i < nr_lines; i++) {
        cres(ui_element *) eres = ref_new_checked(ui_element, .ui = ui, .parent = uiw->root,
                                                  .txmodel = ui_quadtx,
                                                  .affinity = uwb->el_affinity, .uwb = uwb);
        if (cerr_failed(eres.err)) {
            // Without the element the line has nowhere to go: show nothing.
            ref_put(uiw);
            return NULL;
        }

        struct ui_element *uie = eres.val;
        const char *line = lines[i] ? lines[i] : "";
        uiw->uies[i] = uie;
        uie->priv = (void *)line;

        if (uwb->el_cb)
            uwb->el_cb(uie, i);
        if (i == nr_lines - 1)
            ui_widget_schedule_deletion(uie);

        if (!ui_printf(ui, uwb->font, uie, uwb->text_color, 0, "%s", line))
            log_err_abort("failed: %ld\n", 0L);

        ui_element_set_visibility(uie, 0);
    }

    ui_widget_finalize(uiw, uwb);
    return uiw;
}

struct ui_widget *ui_osd_new(struct ui *ui, const struct ui_widget_builder *uwb,
                             const char **lines, unsigned int nr_lines)
{
    if (!ui || !lines || !nr_lines)
        return NULL;

    struct ui_widget_builder b = uwb ? *uwb : osd_template;
    b.font = ui_menu_font(ui);
    if (!b.font)
        return NULL;

    struct ui_widget *uiw = ui_osd_build(ui, &b, lines, nr_lines);
    font_put(b.font);
    return uiw;
}

// -- [SECTION] Menu ---------------------------------------------------------

static const struct ui_widget_builder menu_template = {
    .root_affinity  = UI_AF_TOP | UI_AF_BOTTOM | UI_AF_RIGHT | UI_AF_HFRAC,
    .root_x_off     = 10.0f,
    .root_y_off     = 10.0f,
    .root_width     = 500.0f,
    .root_height    = 0.8f,
    .el_affinity    = UI_AF_TOP | UI_AF_RIGHT,
    .el_x_off       = 10.0f,
    .el_y_off       = 10.0f,
    .el_width       = 300.0f,
    .el_height      = 100.0f,
    .el_margin      = 4.0f,
    .font           = NULL,
    .el_color       = { 0.52f, 0.12f, 0.12f, 1.0f },
    .text_color     = { 0.9375f, 0.902344f, 0.859375f, 1.0f },
    .el_cb          = NULL,
    .on_click       = NULL,
    .on_focus       = NULL,
    .on_create      = NULL,
    .input_event    = NULL,
};

bool is_item_valid(const struct ui_menu_item *item)
{
    return item->children || item->fn;
}

// Shown children of an item: up to the terminator, never past the array's
// stated length nor the cap.
static unsigned int ui_menu_count(const struct ui_menu_item *items)
{
    unsigned int max = items->nr_children ? items->nr_children : UI_MENU_MAX_ITEMS;
    if (max > UI_MENU_MAX_ITEMS)
        max = UI_MENU_MAX_ITEMS;

    unsigned int n = 0;
    while (n < max && is_item_valid(&items->children[n]))
        n++;
    return n;
}

static bool ui_menu_paused(struct ui *ui)
{
    return ui->ctx && vorn_is_paused(ui->ctx);
}

// Put the engine back into the pause state the menu found when it opened.
static void ui_menu_restore_pause(struct ui *ui, bool paused)
{
    if (ui->ctx && vorn_is_paused(ui->ctx) != paused)
        ui_modality_send(ui);
}

struct ui_widget *ui_menu_build(struct ui *ui, struct ui_widget_builder *uwb,
                                const struct ui_menu_item *items)
{
    if (!ui || !uwb || !items || !items->children)
        return NULL;

    unsigned int n = ui_menu_count(items);
    cres(ui_widget *) wres = ref_new_checked(ui_widget, .ui = ui, .uwb = uwb, .nr_uies = n);
    if (cerr_failed(wres.err))
        return NULL;
    struct ui_widget *menu = wres.val;
    menu->focus = -1;

    float width = 0.0f, height = 0.0f;
    for (unsigned int i = 0; i < n; i++) {
        cres(ui_element *) eres = ref_new_checked(ui_element, .ui = ui, .parent = menu->root,
                                                  .txmodel = ui_quadtx, .uwb = uwb);
        if (cerr_failed(eres.err)) {
            // A menu with a hole would focus and activate nothing there.
            ref_put(menu);
            return NULL;
        }

        struct ui_element *button = eres.val;
        menu->uies[i] = button;
        button->on_click = ui_menu_on_click;
        button->on_focus = uwb->on_focus;
        button->priv     = (void *)&items->children[i];
        entity3d_color(button->entity, COLOR_PT_REPLACE_RGB | COLOR_PT_REPLACE_ALPHA,
                       uwb->el_color);

        const char *label = items->children[i].label;
        if (!ui_printf(ui, uwb->font, button, uwb->text_color, 0, "%s", label ? label : ""))
            log_err_abort("failed: %ld\n", 0L);

        width  = fmaxf(width, button->width);
        height = fmaxf(height, button->height);

        if (uwb->el_cb)
            uwb->el_cb(button, i);
        if (i == n - 1)
            uia_action(button, ui_menu_preselect);
    }

    // One size for every button, one row every height + margin from the top.
    for (unsigned int i = 0; i < n; i++) {
        struct ui_element *button = menu->uies[i];
        button->width  = width;
        button->height = height;
        if (i)
            button->y_off = uwb->el_y_off + (float)i * (height + uwb->el_margin);
    }

    ui_widget_finalize(menu, uwb);
    return menu;
}

struct ui_widget *ui_menu_new(struct ui *ui, const struct ui_menu_item *items)
{
    if (!ui || !items || !items->children)
        return NULL;

    struct ui_widget_builder uwb = items->uwb ? *items->uwb : menu_template;
    if (!uwb.input_event)
        uwb.input_event = ui_menu_input;

    uwb.font = ui_menu_font(ui);
    if (!uwb.font)
        return NULL;

    struct ui_widget *menu = ui_menu_build(ui, &uwb, items);
    font_put(uwb.font);
    if (menu)
        menu->paused = ui_menu_paused(ui);
    return menu;
}

// Close the menu: it is gone when the owner hears of it.
static void ui_menu_close(struct ui *ui, struct ui_widget *menu)
{
    on_create_fn on_create = menu->on_create;
    bool paused = menu->paused;
    ref_put(menu);
    ui_menu_restore_pause(ui, paused);
    if (on_create)
        on_create(ui, NULL);
}

bool ui_menu_input(struct ui *ui, struct ui_widget *menu, struct message *m)
{
    struct uivec p = uivec_from_input(ui, m);
    struct message_input *mi = &m->input;

    if (mi->pointer_move)
        ui_widget_hover(menu, p);

    ui->nav_y += mi->delta_ly;

    if (mi->up == 1 || mi->arrow_up == 1 || ui->nav_y <= -10.0f) {
        ui->nav_y = 0.0f;
        ui_widget_pick_rel(menu, -1);
    } else if (mi->down == 1 || mi->arrow_down == 1 || ui->nav_y >= 10.0f) {
        ui->nav_y = 0.0f;
        ui_widget_pick_rel(menu, 1);
    } else if (mi->left == 1 || mi->arrow_left == 1 || (double)mi->delta_lx < -0.99 || mi->back) {
        ui_menu_close(ui, menu);
    } else if (mi->right == 1 || mi->arrow_right == 1 || (double)mi->delta_lx > 0.99 ||
               mi->enter) {
        // May replace the menu: nothing of it is touched afterwards.
        ui_widget_on_click(menu, menu->focus, p);
    }

    return true;
}

void ui_menu_on_click(struct ui_element *uie, float x, float y)
{
    (void)x;
    (void)y;
    auto *item = (const struct ui_menu_item *)uie->priv;
    struct ui_widget *menu = uie->widget;
    struct ui *ui = uie->ui;
    if (!item || !menu)
        return;

    if (!item->children && item->fn) {
        item->fn(ui, item);
        return;
    }

    // The button and its menu go before the submenu is built; only what
    // was copied out of them is used afterwards.
    on_create_fn on_create = menu->on_create;
    void *priv = menu->priv;
    bool paused = menu->paused;
    ref_put(menu);

    struct ui_widget *submenu = ui_menu_new(ui, item);
    if (submenu) {
        submenu->priv   = priv;
        submenu->paused = paused;
    } else {
        // No submenu: the menu is closed as if the user had gone back.
        ui_menu_restore_pause(ui, paused);
    }
    if (on_create)
        on_create(ui, submenu);
}

void ui_menu_preselect(struct ui_animation *ua)
{
    struct ui_element *uie = ui_animation_element(ua);
    if (!uie || !uie->widget)
        return;

    struct ui_widget *menu = uie->widget;
    if (menu->focus < 0 || (unsigned int)menu->focus >= menu->nr_uies)
        return;

    ui_element_animations_skip(uie);
    ui_widget_on_focus(menu, menu->focus, true);
}

// -- [SECTION] Wheel --------------------------------------------------------

// Where each segment sits and which offset slides it: every segment moves
// along the axis it is anchored on, from 200 pixels inside the root's edge
// to 1 pixel from it; its other axis stays centred.
static const struct {
    unsigned long   affinity;
    enum uie_mv     slide;
} wheel_sides[] = {
    { UI_AF_TOP | UI_AF_HCENTER,    UIE_MV_Y_OFF },
    { UI_AF_VCENTER | UI_AF_RIGHT,  UIE_MV_X_OFF },
    { UI_AF_BOTTOM | UI_AF_HCENTER, UIE_MV_Y_OFF },
    { UI_AF_VCENTER | UI_AF_LEFT,   UIE_MV_X_OFF },
};

// The font of the wheel's labels and the pocket's counters, made for one
// build or update; NULL without fonts.
static struct font *ui_tiny_font(struct ui *ui)
{
    font_context *fctx = ui && ui->ctx ? vorn_get_font(ui->ctx) : NULL;
    return fctx ? ref_new(font, .ctx = fctx, .name = "ProggyTiny.ttf", .size = 48) : NULL;
}

static const float wheel_slide_from = 200.0f;
static const float wheel_slide_to   = 1.0f;
static const float wheel_gap        = 10.0f;

void default_onclick(struct ui_element *uie, float x, float y)
{
    (void)uie;
    (void)x;
    (void)y;
}

void default_onfocus(struct ui_element *uie, bool focus)
{
    (void)uie;
    (void)focus;
}

struct ui_widget *ui_wheel_new(struct ui *ui, const char **labels)
{
    static float seg_color[4]  = { 0.0f, 0.3f, 0.1f, 1.0f };
    static float text_color[4] = { 0.7f, 0.7f, 0.7f, 1.0f };

    if (!ui || !labels)
        return NULL;

    struct ui_widget_builder uwb = {};
    uwb.root_affinity = UI_AF_CENTER;
    cres(ui_widget *) wres = ref_new_checked(ui_widget, .ui = ui, .uwb = &uwb, .nr_uies = 4);
    if (cerr_failed(wres.err))
        return NULL;
    struct ui_widget *uiw = wres.val;
    uiw->focus = -1;

    struct font *font = ui_tiny_font(ui);
    if (!font) {
        ref_put(uiw);
        return NULL;
    }

    float width = 0.0f, height = 0.0f;
    for (unsigned int i = 0; i < 4; i++) {
        struct ui_element *seg = ref_new(ui_element, .ui = ui, .parent = uiw->root,
                                         .txmodel = ui_quadtx,
                                         .affinity = wheel_sides[i].affinity,
                                         .width = 300.0f, .height = 100.0f);
        if (!seg) {
            // A wheel short of a segment is no wheel: give back what was made.
            font_put(font);
            ref_put(uiw);
            return NULL;
        }
        uiw->uies[i] = seg;
        seg->on_click = default_onclick;
        seg->on_focus = default_onfocus;
        seg->priv     = (void *)(uintptr_t)i;
        entity3d_color(seg->entity, COLOR_PT_REPLACE_RGB | COLOR_PT_REPLACE_ALPHA, seg_color);

        // All three start at the creation time: shown, faded in, slid out.
        uia_set_visible(seg, 1);
        uia_lin_float(seg, ui_element_set_alpha_one, 0.0f, 1.0f, false, 1.6);
        uia_cos_move(seg, wheel_sides[i].slide, wheel_slide_from, wheel_slide_to, false, 0.5, 1.0f,
                     0.0f);

        if (!ui_printf(ui, font, seg, text_color, 0, "%s", labels[i] ? labels[i] : ""))
            log_err_abort("failed: %ld\n", 0L);

        width  = fmaxf(width, seg->width);
        height = fmaxf(height, seg->height);
        ui_element_set_visibility(seg, 0);
    }

    for (unsigned int i = 0; i < 4; i++) {
        uiw->uies[i]->width  = width;
        uiw->uies[i]->height = height;
        ui_reset_positioning(uiw->uies[i]->entity, NULL);
    }

    // The root in pixels: three segments side by side each way, and room
    // for a segment 200 pixels in from any edge, so nothing is clamped.
    struct ui_element *root = uiw->root;
    root->width  = fmaxf(3.0f * width + 2.0f * wheel_gap, width + wheel_slide_from + wheel_slide_to);
    root->height = fmaxf(3.0f * height + 2.0f * wheel_gap,
                         height + wheel_slide_from + wheel_slide_to);
    ui_reset_positioning(root->entity, NULL);

    font_put(font);
    return uiw;
}

// -- [SECTION] Inventory ----------------------------------------------------

enum { INV_COLUMNS = 3, INV_CELLS = 9 };

static const float inv_cell  = 200.0f;
static const float inv_pitch = 210.0f;     // a cell and the gap after it
static const float inv_grid  = 620.0f;     // three cells and two gaps

static const struct ui_widget_builder inventory_template = {
    .root_affinity  = UI_AF_CENTER | UI_AF_WFRAC | UI_AF_HFRAC,
    .root_x_off     = 0.0f,
    .root_y_off     = 0.0f,
    .root_width     = 0.3f,
    .root_height    = 0.3f,
    .input_event    = ui_inventory_input,
};

// The textured models one opening makes; each goes with its last cell.
struct inv_models {
    struct model3dtx *apple;   // NULL: no apples, or no picture on disk
    struct model3dtx *bar;     // NULL: no immature apple shown
    struct model3dtx *frame;
};

// Take a textured model that no element ever used back out of the UI queue,
// which otherwise keeps it for the rest of the program.
static void ui_txm_release_unused(struct model3dtx *txm)
{
    if (!txm || !txm->ref.consume || !list_empty(&txm->entities))
        return;
    list_del(&txm->entry);
    txm->ref.consume = false;
    ref_put(txm);
}

// The inventory's pause toggles; without an engine there is nothing to pause.
static void ui_inventory_modality(struct ui *ui)
{
    if (ui->ctx)
        ui_modality_send(ui);
}

static struct model3dtx *inv_apple_model(struct ui *ui)
{
    struct model3d *m = ui_quad_new(ui->ui_prog, 0.0f, 0.0f, 1.0f, 1.0f);
    if (!m)
        return NULL;
    model3d_set_name(m, "inventory apple");
    // The picture lives on disk only: without it there is no model.
    struct model3dtx *txm = ref_new(model3dtx, .model = m, .texture_name = "apple.png");
    ref_put(m);
    if (txm)
        ui_add_model(ui, txm);
    return txm;
}

static struct model3dtx *inv_white_model(struct ui *ui, struct model3d *m, const char *name)
{
    if (!m)
        return NULL;
    model3d_set_name(m, "%s", name);
    m->depth_testing = false;
    m->alpha_blend   = false;
    return ui_white_model(ui, m);
}

// Build cell i with its frame, label and bar; false when a part that the
// cell cannot do without is missing.
static bool inv_cell_build(struct ui *ui, struct ui_widget *inv, int i, const struct inv_models *mod,
                           bool apple, float maturity, on_click_fn on_click, struct font *font)
{
    static float faded[4]       = { 0.1f, 0.5f, 0.9f, 0.3f };
    static float none[4]        = { 0.0f, 0.0f, 0.0f, 0.0f };
    static float label_color[4] = { 0.5f, 0.5f, 0.4f, 1.0f };
    static float green[4]       = { 0.0f, 1.0f, 0.0f, 1.0f };
    static float white[4]       = { 1.0f, 1.0f, 1.0f, 1.0f };

    // NaN is not below 1.0: such an apple counts as ripe.
    bool immature = apple && maturity < 1.0f;

    // Without the apple picture an apple cell still shows its label and bar.
    struct model3dtx *cell_txm = apple && mod->apple ? mod->apple : ui_quadtx;
    struct ui_element *cell = ref_new(ui_element, .ui = ui, .parent = inv->root, .txmodel = cell_txm,
                                      .affinity = UI_AF_TOP | UI_AF_LEFT,
                                      .x_off = (float)(i % INV_COLUMNS) * inv_pitch,
                                      .y_off = (float)(i / INV_COLUMNS) * inv_pitch,
                                      .width = 100.0f, .height = 100.0f);
    if (!cell)
        return false;
    inv->uies[i] = cell;

    // The frame must be the cell's first child: the focus colours it.
    struct ui_element *frame = ref_new(ui_element, .ui = ui, .parent = cell, .txmodel = mod->frame,
                                       .affinity = UI_AF_BOTTOM | UI_AF_LEFT, .width = 1.0f,
                                       .height = 1.0f);
    if (!frame)
        return false;

    cell->on_click = apple ? on_click : inv_onclick;
    cell->on_focus = inv_onfocus;
    cell->priv     = (void *)(uintptr_t)i;
    if (apple)
        entity3d_color(cell->entity, immature ? COLOR_PT_REPLACE_ALPHA : COLOR_PT_NONE,
                       immature ? faded : none);

    struct ui_element *label = font ? ui_printf(ui, font, cell, label_color, 0, "%s",
                                                apple ? "apple" : "empty")
                                    : NULL;
    if (label)
        label->entity->color_pt = COLOR_PT_NONE;
    else
        log_err_abort("failed: %ld\n", 0L);

    if (immature) {
        // Out-of-range values give an empty bar rather than a negative one.
        float filled = maturity > 0.0f ? maturity : 0.0f;
        struct ui_element *bar = ref_new(ui_element, .ui = ui, .parent = frame, .txmodel = mod->bar,
                                         .affinity = UI_AF_TOP | UI_AF_LEFT, .y_off = 10.0f,
                                         .width = inv_cell * filled, .height = 5.0f);
        if (!bar)
            return false;
        entity3d_color(bar->entity, COLOR_PT_REPLACE_RGB | COLOR_PT_REPLACE_ALPHA, green);
    }

    entity3d_color(frame->entity, COLOR_PT_REPLACE_RGB | COLOR_PT_REPLACE_ALPHA, white);
    // Undo the label's fit of the cell.
    cell->width = cell->height = inv_cell;
    frame->width = frame->height = inv_cell;
    return true;
}

// Build the grid; NULL (with everything made released) when it cannot be.
static struct ui_widget *inv_build(struct ui *ui, int nr_apples, const float *maturity,
                                   on_click_fn on_click, struct font *font)
{
    int shown = nr_apples < INV_CELLS ? nr_apples : INV_CELLS;
    // Only apples that get a cell are read: nothing past the ninth.
    bool any_immature = false;
    for (int i = 0; i < shown; i++)
        any_immature = any_immature || maturity[i] < 1.0f;

    struct ui_widget_builder uwb = inventory_template;
    cres(ui_widget *) wres = ref_new_checked(ui_widget, .ui = ui, .uwb = &uwb,
                                             .nr_uies = INV_CELLS);
    if (cerr_failed(wres.err))
        return NULL;
    struct ui_widget *inv = wres.val;
    inv->focus = -1;

    struct inv_models mod = {};
    if (shown > 0)
        mod.apple = inv_apple_model(ui);
    if (any_immature)
        mod.bar = inv_white_model(ui, ui_quad_new(ui->ui_prog, 0.0f, 0.0f, 1.0f, 1.0f),
                                  "inventory bar on immature apple");
    mod.frame = inv_white_model(ui, model3d_new_frame(ui->ui_prog, 0.0f, 0.0f, 0.01f, 1.0f, 1.0f,
                                                      0.02f),
                                "inventory item frame");

    bool ok = mod.frame && (mod.bar || !any_immature);
    for (int i = 0; ok && i < INV_CELLS; i++)
        ok = inv_cell_build(ui, inv, i, &mod, i < shown, i < shown ? maturity[i] : 1.0f, on_click,
                            font);

    // Models that no cell took would stay in the queue; the others go with
    // their last cell.
    ui_txm_release_unused(mod.apple);
    ui_txm_release_unused(mod.bar);
    ui_txm_release_unused(mod.frame);

    if (!ok) {
        ref_put(inv);
        return NULL;
    }

    // The grid in pixels, centred on the screen.
    struct ui_element *root = inv->root;
    root->width  = inv_grid;
    root->height = inv_grid;
    root->affinity &= ~(unsigned long)(UI_AF_WFRAC | UI_AF_HFRAC);
    ui_reset_positioning(root->entity, NULL);
    return inv;
}

void ui_inventory_init(struct ui *ui, int nr_apples, float *maturity, on_click_fn on_click)
{
    if (!ui)
        return;
    if (nr_apples < 0 || (nr_apples > 0 && !maturity)) {
        log_err("inventory of %d apples without their maturity refused\n", nr_apples);
        return;
    }

    // The newer contents win; closing first keeps the pause toggles paired.
    if (ui->modal)
        ui_inventory_done(ui);

    font_context *fctx = ui->ctx ? vorn_get_font(ui->ctx) : NULL;
    struct font *font = fctx ? font_get_default(fctx) : NULL;

    ui_inventory_modality(ui);
    struct ui_widget *inv = inv_build(ui, nr_apples, maturity, on_click, font);
    if (inv) {
        ui->modal = inv;
    } else {
        log_err_abort("failed: %ld\n", 0L);
        // Nothing opened: resume what the opening paused.
        ui_inventory_modality(ui);
    }

    if (font)
        font_put(font);
}

void ui_inventory_done(struct ui *ui)
{
    if (!ui || !ui->modal)
        return;

    log_debug("bai\n");
    struct ui_widget *inv = ui->modal;
    ui->modal = NULL;
    ui_inventory_modality(ui);
    ref_put(inv);
}

bool ui_inventory_input(struct ui *ui, struct ui_widget *uiw, struct message *m)
{
    (void)uiw;
    if (!ui || !m || !ui->modal)
        return true;

    struct ui_widget *inv = ui->modal;
    struct message_input *in = &m->input;
    struct uivec p = uivec_from_input(ui, m);

    // A NaN or infinite delta would stall the sums for good.
    if (std::isfinite(in->delta_ly))
        ui->nav_y += in->delta_ly;
    if (std::isfinite(in->delta_lx))
        ui->nav_x += in->delta_lx;

    if (in->up == 1 || in->arrow_up == 1 || ui->nav_y <= -100.0f) {
        ui->nav_y = 0.0f;
        ui_widget_pick_rel(inv, -INV_COLUMNS);
    } else if (in->down == 1 || in->arrow_down == 1 || ui->nav_y >= 100.0f) {
        ui->nav_y = 0.0f;
        ui_widget_pick_rel(inv, INV_COLUMNS);
    } else if (in->left == 1 || in->arrow_left == 1 || ui->nav_x < 0.0f) {
        ui->nav_x = 0.0f;
        ui_widget_pick_rel(inv, -1);
    } else if (in->right == 1 || in->arrow_right == 1 || ui->nav_x > 0.0f) {
        ui->nav_x = 0.0f;
        ui_widget_pick_rel(inv, 1);
    } else if (in->pad_y) {
        // Held across the caller's click, which may close or reopen the
        // inventory: only the inventory clicked is closed here.
        ref_get(inv);
        ui_widget_on_click(inv, inv->focus, p);
        if (ui->modal == inv)
            ui_inventory_done(ui);
        ref_put(inv);
    }

    return true;
}

void inv_onfocus(struct ui_element *uie, bool focused)
{
    static const float red[4]   = { 1.0f, 0.0f, 0.0f, 1.0f };
    static const float white[4] = { 1.0f, 1.0f, 1.0f, 1.0f };
    (void)focused;

    struct ui_widget *inv = uie->widget;
    if (!inv)
        return;

    // Exactly one frame is red: the one of the cell called last.
    uintptr_t n = (uintptr_t)uie->priv;
    for (unsigned int i = 0; i < inv->nr_uies; i++) {
        struct ui_element *cell = inv->uies[i];
        if (!cell || list_empty(&cell->children))
            continue;
        struct ui_element *frame = list_first_entry(&cell->children, struct ui_element, entry);
        memcpy(frame->entity->color, i == n ? red : white, sizeof(red));
    }
}

void inv_onclick(struct ui_element *uie, float x, float y)
{
    (void)x;
    (void)y;
    log_debug("ignoring click on '%s'\n", entity_name(uie->entity));
}

// -- [SECTION] Pocket -------------------------------------------------------

struct ui_element *pocket;
struct ui_element **pocket_text;
static struct ui_element **pocket_box;    // per kind the counter's box; NULL: no row
static int *pocket_count;
static int *pocket_total;
static int pocket_buckets;

static const float pocket_row = 100.0f;

static float pocket_text_color[4] = { 1.0f, 1.0f, 1.0f, 1.0f };

static void pocket_arrays_free(void)
{
    mem_free(pocket_text);
    mem_free(pocket_box);
    mem_free(pocket_count);
    mem_free(pocket_total);
    pocket_text = pocket_box = NULL;
    pocket_count = pocket_total = NULL;
    pocket_buckets = 0;
}

// One kind's row: its picture and the box its counter is printed into.
static void pocket_row_new(struct ui *ui, struct ui_element *root, struct font *font,
                           const char *tex, int i)
{
    struct model3d *m = tex ? ui_quad_new(ui->ui_prog, 0.0f, 0.0f, 1.0f, 1.0f) : NULL;
    if (!m)
        return;
    model3d_set_name(m, "ui_pocket_element");
    struct model3dtx *txm = ref_new(model3dtx, .model = m, .texture_name = tex);
    ref_put(m);
    // No picture (it lives on disk only): no row.
    if (!txm)
        return;
    ui_add_model(ui, txm);

    struct ui_element *pic = ref_new(ui_element, .ui = ui, .parent = root, .txmodel = txm,
                                     .affinity = UI_AF_TOP | UI_AF_LEFT,
                                     .y_off = pocket_row * (float)i, .width = pocket_row,
                                     .height = pocket_row);
    if (!pic) {
        ui_txm_release_unused(txm);
        return;
    }

    struct ui_element *box = ref_new(ui_element, .ui = ui, .parent = root, .txmodel = ui_quadtx,
                                     .affinity = UI_AF_TOP | UI_AF_LEFT, .x_off = pocket_row,
                                     .y_off = pocket_row * (float)i, .width = pocket_row,
                                     .height = pocket_row);
    if (!box)
        return;
    pocket_box[i]  = box;
    pocket_text[i] = ui_printf(ui, font, box, pocket_text_color, UI_TF_JUSTIFY | UI_TF_LEFT, "%s",
                               tex);
}

struct ui_element *ui_pocket_new(struct ui *ui, const char **tex, int nr)
{
    if (!ui || nr < 0 || (nr > 0 && !tex))
        return NULL;

    // The counters index the arrays of the newest pocket: one pocket at a time.
    ui_pocket_done();

    struct font *font = ui_tiny_font(ui);
    if (!font)
        return NULL;
    size_t n = nr ? (size_t)nr : 1;
    pocket_text  = (struct ui_element **)mem_alloc(sizeof(*pocket_text), .nr = n, .fatal_fail = 1);
    pocket_box   = (struct ui_element **)mem_alloc(sizeof(*pocket_box), .nr = n, .fatal_fail = 1);
    pocket_count = (int *)mem_alloc(sizeof(*pocket_count), .nr = n, .fatal_fail = 1);
    pocket_total = (int *)mem_alloc(sizeof(*pocket_total), .nr = n, .fatal_fail = 1);

    struct ui_element *root = ref_new(ui_element, .ui = ui, .txmodel = ui_quadtx,
                                      .affinity = UI_AF_TOP | UI_AF_RIGHT, .x_off = 10.0f,
                                      .y_off = 10.0f, .width = 200.0f,
                                      .height = pocket_row * (float)nr);
    if (!root) {
        pocket_arrays_free();
        font_put(font);
        return NULL;
    }

    for (int i = 0; i < nr; i++)
        pocket_row_new(ui, root, font, tex[i], i);

    ui_element_set_visibility(root, 0);
    font_put(font);
    pocket_buckets = nr;
    pocket = root;
    return root;
}

void pocket_update(struct ui *ui)
{
    if (!pocket || !pocket_buckets)
        return;

    struct font *font = ui_tiny_font(ui);
    if (!font)
        return;

    for (int i = 0; i < pocket_buckets; i++) {
        struct ui_element *box = pocket_box[i];
        if (!box)
            continue;
        if (pocket_text[i])
            ref_put_last(pocket_text[i]);
        pocket_text[i] = ui_printf(ui, font, box, pocket_text_color, UI_TF_JUSTIFY | UI_TF_LEFT,
                                   "x %d/%d", pocket_count[i], pocket_total[i]);
        // A new counter follows its box: a hidden pocket stays hidden.
        if (pocket_text[i] && box->force_hidden)
            ui_element_set_visibility(pocket_text[i], 0);
    }

    font_put(font);
}

static bool pocket_kind_valid(int kind)
{
    if (kind >= 0 && kind < pocket_buckets)
        return true;
    log_err("pocket has no kind %d\n", kind);
    return false;
}

void pocket_count_set(struct ui *ui, int kind, int count)
{
    if (!pocket_kind_valid(kind))
        return;
    pocket_count[kind] = count;
    pocket_update(ui);
}

void pocket_total_set(struct ui *ui, int kind, int total)
{
    if (!pocket_kind_valid(kind))
        return;
    pocket_total[kind] = total;
    pocket_update(ui);
}

void show_apple_in_pocket(void)
{
    if (pocket)
        ui_element_set_visibility(pocket, 1);
}

void show_empty_pocket(void)
{
    if (pocket)
        ui_element_set_visibility(pocket, 0);
}

void ui_pocket_done(void)
{
    if (pocket)
        ui_element_put_tree(pocket);
    pocket = NULL;
    pocket_arrays_free();
}
