// core/ui: the in-game UI core.
//
// [SECTION] UI context
// [SECTION] Elements
// [SECTION] Layout
// [SECTION] Per-frame update, visibility and alpha
// [SECTION] Widgets
// [SECTION] Text
// [SECTION] Start-up, commands and teardown
// [SECTION] Progress bar
// [SECTION] On-screen display
// [SECTION] Menu
// [SECTION] Wheel
// [SECTION] Inventory
// [SECTION] Pocket
//
// Every UI element owns one quad entity in the UI context's model queue.
// Elements form trees; each frame the update resets every element's resolved
// rectangle, then the queue's update runs every element's hook, which runs
// its due animation steps (core/ui-animations) and lays it out against its
// parent (laid out first) or the screen, and projects its quad. Coordinates
// are pixels with the origin at the bottom left, y up. Text is baked: one
// ui_printf renders its glyphs once into a texture shown on one quad.
//
// Widgets group elements under a root made from a template: the progress
// bar, the on-screen display, the menu, the wheel and the inventory are
// built here, and the pocket from plain elements. Input reaches a widget
// only through its owner calling its input_event handler.
//
// Depends on core/model, core/primitives, core/shader, core/font,
// core/ui-animations, core/messagebus, core/vorn, core/ui-debug, core/linmath,
// core/object, core/logger, core/memory, core/util, core/error.
#pragma once

#include "core/error.h"
#include "core/linmath.h"
#include "core/model.h"
#include "core/object.h"
#include "core/util.h"

struct vorn_context;
struct font;
struct glyph;
struct shader_prog;
struct ui_widget;
struct ui_widget_builder;

// -- [SECTION] UI context ---------------------------------------------------

// The UI's state; one per engine context, embedded in it (all zero until ui_init).
struct ui {
    struct mq           mq;             // every element's entity; priv = this
    struct list         shaders;        // the UI's own programs
    struct shader_prog  *ui_prog;       // "ui": element and glyph quads; one reference
    struct shader_prog  *glyph_prog;    // "glyph": finished text quads; one reference
    renderer_t          *renderer;
    struct ui_widget    *modal;
    struct list         widgets;        // live widgets
    struct list         widget_cleanup; // widgets dropped at the next update
    double              time;           // the shown time of the frame, in seconds
    struct vorn_context *ctx;
    int                 width;          // screen size in pixels
    int                 height;
    float               nav_x;
    float               nav_y;
};

// -- [SECTION] Elements -----------------------------------------------------

// Anchor and unit bits of an element's affinity.
enum {
    UI_AF_TOP           = 0x1,
    UI_AF_BOTTOM        = 0x2,
    UI_AF_VCENTER       = 0x3,
    UI_AF_LEFT          = 0x4,
    UI_AF_RIGHT         = 0x8,
    UI_AF_HCENTER       = 0xc,
    UI_AF_CENTER        = 0xf,
    UI_AF_UNCLAMPED_0   = 0x10,
    UI_AF_UNCLAMPED_1   = 0x20,
    UI_AF_WFRAC         = 0x40,
    UI_AF_HFRAC         = 0x80,
    UI_AF_XFRAC         = 0x100,
    UI_AF_YFRAC         = 0x200,
};

// Which requested value a move animation drives.
enum uie_mv {
    UIE_MV_X_OFF = 0,
    UIE_MV_Y_OFF,
    UIE_MV_WIDTH,
    UIE_MV_HEIGHT,
    UIE_MV_MAX,
};

struct ui_element;
typedef void (*on_click_fn)(struct ui_element *uie, float x, float y);
typedef void (*on_focus_fn)(struct ui_element *uie, bool focused);

// A rectangle of the UI with its quad entity; reference-counted.
struct ui_element {
    struct ref          ref;
    struct entity3d     *entity;        // the only reference is ours
    struct ui_element   *parent;        // one reference held, or NULL
    struct ui           *ui;
    struct list         children;       // ui_element.entry, creation order
    struct list         entry;
    struct list         animations;     // ui_animation.entry
    unsigned long       affinity;       // UI_AF_*
    struct ui_widget    *widget;        // not counted
    void                *priv;
    on_click_fn         on_click;
    on_focus_fn         on_focus;
    bool                prescaled;      // the quad already has the element's pixel size
    bool                force_hidden;
    union {
        struct {
            float       x_off, y_off, width, height;
        };
        float           mv[UIE_MV_MAX];  // indexed by enum uie_mv
    };
    float               actual_x, actual_y, actual_w, actual_h;
};

// Options of ref_new(ui_element, ...); zero placement values are "not given".
//   ui, txmodel  required
//   uwb          a widget template: its placement is the default
//   root         take the template's root placement instead of its per-element one
//   affinity     0: the template's anchor bits; creation without any is refused
struct ui_element_init_options {
    struct ui                   *ui;
    struct ui_element           *parent;
    struct model3dtx            *txmodel;
    unsigned long               affinity;
    float                       x_off, y_off, width, height;
    struct ui_widget_builder    *uwb;
    bool                        root;
};

DECLARE_REFCLASS(ui_element);

// Set an element up with its entity (the class's make).
cerr ui_element_make(struct ref *ref, void *_opts);
// Release an element's children, parent, animations and entity (the class's drop).
void ui_element_drop(struct ref *ref);
// Return the element's reference record.
struct ref *ui_element_ref(struct ui_element *uie);
// Put one reference of the entity's element (every element entity's destroy hook).
void ui_element_destroy(struct entity3d *e);
// Move the element's subtree onto a list, every element after its descendants.
void ui_element_children(struct ui_element *uie, struct list *list);
// Put the element and its subtree, descendants first (each put the last one).
void ui_element_put_tree(struct ui_element *uie);
// Make a unit (or pixel-sized) UI quad model: no depth test, alpha blended; NULL on failure.
struct model3d *ui_quad_new(struct shader_prog *p, float x, float y, float w, float h);
// Hand a textured model to the UI queue, drawn after the ones there.
void ui_add_model(struct ui *ui, struct model3dtx *txmodel);
// Hand a textured model to the UI queue, drawn before the ones there.
void ui_add_model_tail(struct ui *ui, struct model3dtx *txmodel);
// Return the shared plain quad (NULL while the UI is not running).
struct model3dtx *ui_quadtx_get(void);
// Send the pause toggle that modal widgets send when they open and close.
void ui_modality_send(struct ui *ui);

// -- [SECTION] Layout -------------------------------------------------------

// A point in UI pixels, origin at the bottom left of the screen.
struct uivec {
    unsigned int x;
    unsigned int y;
};

// Lay the element out and project its quad (every element entity's update hook).
int ui_element_update(struct entity3d *e, void *data);
// Lay the element out unless it already is for this frame.
void ui_element_position(struct ui_element *uie, struct ui *ui);
// Mark the entity's element not laid out (resolved rectangle all -1).
void ui_reset_positioning(struct entity3d *e, void *data);
// Return the requested offsets and size with fractions resolved against the parent.
float ui_element_x_off(struct ui_element *uie);
float ui_element_y_off(struct ui_element *uie);
float ui_element_width(struct ui_element *uie);
float ui_element_height(struct ui_element *uie);
// Tell whether the point lies in the element's resolved rectangle (half-open).
bool ui_element_within(struct ui_element *uie, struct uivec point);

// -- [SECTION] Per-frame update, visibility and alpha ----------------------

// The UI's per-frame tick.
void ui_update(struct ui *ui);
// Drop every widget of a list; each must hold its last reference there.
void widgets_cleanup(struct list *list);
// Call fn for every element of the subtree, the element itself last.
void ui_element_for_each_child(struct ui_element *uie, void (*fn)(struct ui_element *, void *),
                               void *data);
// Show or hide the element and its subtree.
void ui_element_set_visibility(struct ui_element *uie, int visible);
// Set the colour alpha of the element and its subtree.
void ui_element_set_alpha(struct ui_element *uie, float alpha);
// Set the colour alpha of the element alone.
void ui_element_set_alpha_one(struct ui_element *uie, float alpha);
// Release the element of the roll slot, if any.
void ui_roll_done(void);

// -- [SECTION] Widgets ------------------------------------------------------

struct message;

// A widget's input handler: one input message per call.
typedef bool (*input_event_fn)(struct ui *ui, struct ui_widget *uiw, struct message *m);
// A creation callback kept in the widget for its user.
typedef void (*on_create_fn)(struct ui *ui, struct ui_widget *uiw);

// The template of a widget: where its root and its elements go, how its
// elements look and which callbacks they get.
//   root_affinity  required
//   el_margin      spacing a creator puts between elements (the fit ignores it)
//   font           NULL: the creator's font
//   el_cb          called by the creator for each element it made, with its index
struct ui_widget_builder {
    unsigned long   root_affinity;
    float           root_x_off;
    float           root_y_off;
    float           root_width;
    float           root_height;
    unsigned long   el_affinity;
    float           el_x_off;
    float           el_y_off;
    float           el_width;
    float           el_height;
    float           el_margin;
    struct font     *font;
    vec4            el_color;
    vec4            text_color;
    void            (*el_cb)(struct ui_element *uie, unsigned int i);
    on_click_fn     on_click;
    on_focus_fn     on_focus;
    on_create_fn    on_create;
    input_event_fn  input_event;
};

// A group of elements under one root that acts as one control; reference-
// counted. Its creation reference stands for its place in the UI's lists.
struct ui_widget {
    struct ui_element   *root;          // creation reference held
    struct ui_element   **uies;         // nr_uies element trees under root, one reference each
    input_event_fn      input_event;
    on_create_fn        on_create;
    struct ref          ref;
    unsigned int        nr_uies;
    int                 focus;          // focused element; -1: none
    struct list         entry;          // in ui->widgets or ui->widget_cleanup
    void                *priv;          // the owner's
    bool                paused;         // the engine's pause state a modal widget found
};

// Options of ref_new(ui_widget, ...); all required.
struct ui_widget_init_options {
    struct ui                   *ui;
    struct ui_widget_builder    *uwb;
    unsigned int                nr_uies;
};

DECLARE_REFCLASS(ui_widget);

// Make the root from the template and link the widget among the live ones (the class's make).
cerr ui_widget_make(struct ref *ref, void *_opts);
// Release the widget's element trees, its root and its array (the class's drop).
void ui_widget_drop(struct ref *ref);
// Return the widget's reference record.
struct ref *ui_widget_ref(struct ui_widget *uiw);
// Make the widget due for deletion at the end of the current or next UI update.
void ui_widget_delete(struct ui_widget *uiw);
// Queue the deletion of the element's widget behind the element's steps.
void ui_widget_schedule_deletion(struct ui_element *uie);
// Grow the root to hold every element; called once a creator made them all.
void ui_widget_finalize(struct ui_widget *uiw, const struct ui_widget_builder *uwb);
// Return the lowest index whose element takes a click at the point (CERR_OUT_OF_BOUNDS: none).
cres_int ui_widget_within(struct ui_widget *uiw, struct uivec point);
// Call the click callback of element idx with the point relative to its corner.
void ui_widget_on_click(struct ui_widget *uiw, int idx, struct uivec point);
// Click the widget's element under the point; false when there is none.
bool ui_widget_click(struct ui_widget *uiw, struct uivec point);
// Call the focus callback of element idx.
void ui_widget_on_focus(struct ui_widget *uiw, int idx, bool focused);
// Move the focus to the element under the point (none: no focus).
void ui_widget_hover(struct ui_widget *uiw, struct uivec point);
// Move the focus by a signed step, wrapping around.
void ui_widget_pick_rel(struct ui_widget *uiw, int step);
// Click the first UI element under the point; false when none takes it.
bool ui_element_click(struct ui *ui, struct uivec point);
// Return an input message's pointer position as a UI point.
struct uivec uivec_from_input(struct ui *ui, struct message *m);
// Input subscriber (data: the UI): a pointer click becomes a UI point and
// goes to ui_element_click; -1 (delivery stops there) when an element took
// it. Subscribed ahead of the scene, so the world never sees such a click.
int ui_handle_input(struct vorn_context *ctx, struct message *m, void *data);

// -- [SECTION] Text ---------------------------------------------------------

// Text flags of UI text and canvas text; 0 means UI_TF_JUSTIFY.
enum {
    UI_TF_JUSTIFY   = 0x3,
    UI_TF_LEFT      = 0x4,
    UI_TF_RIGHT     = 0x8,
    UI_TF_CENTER    = 0xc,
    // Lines one font line apart (the font's own ascent, descent and line
    // height), not packed by the extents of the glyphs they happen to hold.
    UI_TF_FONT_LINES = 0x10,
};

// The layout record of one UI text.
struct ui_text {
    struct font         *font;          // borrowed
    const char          *str;           // borrowed
    struct ui_element   *uietex;
    unsigned long       flags;
    unsigned int        nr_uies;
    unsigned int        nr_lines;
    unsigned int        *line_w;        // per line: advances of its glyphs
    unsigned int        *line_ws;       // per line: width of each whitespace
    unsigned int        *line_nrw;      // per line: whitespace characters
    int                 width;
    int                 height;
    int                 y_off;          // ascent
    int                 margin_x;
    int                 margin_y;
};

// Largest text block in pixels either way; larger ones are refused.
#define UI_TEXT_MAX 16384u

// Measure a text: lines, their widths and whitespace, the block's size and ascent.
void ui_text_measure(struct ui_text *uit);
// Return the x at which a measured line starts.
int ui_text_x_off(struct ui_text *uit, unsigned int line);
// Release a text record's line arrays.
void ui_text_done(struct ui_text *uit);
// Return a glyph's advance in whole pixels, never negative nor beyond UI_TEXT_MAX.
unsigned int ui_text_glyph_advance(const struct glyph *g);
// Render a formatted text into a new element (parent: resized to the text, text
// centred in it; else at the bottom centre of the screen); NULL on failure.
struct ui_element *ui_printf(struct ui *ui, struct font *font, struct ui_element *parent,
                             float *color, unsigned long flags, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));
// Find the UI queue's textured model that draws a texture.
struct model3dtx *ui_txm_find_by_texture(struct ui *ui, texture_t *tex);

// -- [SECTION] Start-up, commands and teardown ------------------------------

// Start the UI for a screen of width x height.
cerr ui_init(struct ui *ui, struct vorn_context *ctx, int width, int height);
// Stop the UI and release everything it holds.
void ui_done(struct ui *ui);
// Turn the frame-rate overlay on or off (off releases the overlay).
void ui_display_fps(struct ui *ui, bool on);
// Return the build-information line's container and text elements (NULL when not running).
struct ui_element *ui_build_info_container(void);
struct ui_element *ui_build_info_text(void);

// -- [SECTION] Progress bar -------------------------------------------------

// Hand the UI its shared plain quad when it was set up without ui_init.
void ui_quadtx_set(struct model3dtx *txm);

// A horizontal bar: a frame of `border` pixels and a fill inside it.
//   width, height, affinity  required (non-zero)
//   y_off                    offset of the whole bar from its anchor edge
//   frame_color, fill_color  RGBA; NULL: white frame, blue fill
typedef struct progress_bar_options {
    float           width;
    float           height;
    float           border;
    float           y_off;
    unsigned long   affinity;
    float           *frame_color;
    float           *fill_color;
} progress_bar_options;

// Make a bar; the caller holds the widget's reference.
cres(struct ui_widget *) _ui_progress_bar_new(struct ui *ui, const progress_bar_options *opts);
static inline const progress_bar_options *progress_bar_options_ptr(const progress_bar_options &o)
{
    return &o;
}
#define ui_progress_bar_new(_ui, ...) \
    _ui_progress_bar_new((_ui), progress_bar_options_ptr(progress_bar_options{ __VA_ARGS__ }))
// Set the fill to a fraction (clamped to [0, 1]) of the inner width; shows at the next layout.
void ui_progress_bar_set_progress(struct ui_widget *uiw, float progress);
// Give the frame a new colour.
void ui_progress_bar_set_color(struct ui_widget *uiw, float *color);

// -- [SECTION] On-screen display --------------------------------------------

// Show text lines one after another near the bottom of the screen (or as
// the template says); the widget deletes itself after the last line. The
// texts use the module's font whatever the template names. NULL when
// nothing is shown (no lines, no font, no widget).
struct ui_widget *ui_osd_new(struct ui *ui, const struct ui_widget_builder *uwb,
                             const char **lines, unsigned int nr_lines);
// Build an on-screen display from a template that carries its font.
struct ui_widget *ui_osd_build(struct ui *ui, struct ui_widget_builder *uwb, const char **lines,
                               unsigned int nr_lines);
// Queue line i's default timing: shown 5 i + 1 s after the start for 4 s, fading in and out.
void ui_osd_element_cb(struct ui_element *uie, unsigned int i);

// -- [SECTION] Menu ---------------------------------------------------------

struct ui_menu_item;

// A leaf item's action; the menu stays open while it runs.
typedef void (*ui_menu_item_fn)(struct ui *ui, const struct ui_menu_item *item);

// One node of a menu tree; the caller keeps the tree alive while any menu
// made from it exists.
//   uwb          template of the menu listing this item's children; NULL: the menu template
//   fn           a leaf's action
//   children     NULL for a leaf; ends at the first entry without children
//                and fn, or after nr_children entries when that is not 0
//   nr_children  0: the terminator alone ends the array (at most UI_MENU_MAX_ITEMS)
struct ui_menu_item {
    const char                      *label;
    const struct ui_widget_builder  *uwb;
    ui_menu_item_fn                 fn;
    struct ui_menu_item             *children;
    unsigned int                    nr_children;
};

// The most entries a children array is read for.
#define UI_MENU_MAX_ITEMS 256u

// Tell whether an item is shown (it has children or an action).
bool is_item_valid(const struct ui_menu_item *item);
// Show the children of items as a column of buttons; NULL when nothing is
// shown. The menu gives up its own reference when it is closed or replaced
// by a submenu, and tells the owner through its template's on_create.
struct ui_widget *ui_menu_new(struct ui *ui, const struct ui_menu_item *items);
// Build a menu from a complete template (its font set).
struct ui_widget *ui_menu_build(struct ui *ui, struct ui_widget_builder *uwb,
                                const struct ui_menu_item *items);
// Handle one input message: focus by pointer, keys, stick or scroll; go back
// or activate. The menu may be gone when it returns.
bool ui_menu_input(struct ui *ui, struct ui_widget *menu, struct message *m);
// Activate a button: run a leaf's action, or replace the menu by the item's submenu.
void ui_menu_on_click(struct ui_element *uie, float x, float y);
// Show the focus a creator stored before the menu's first update.
void ui_menu_preselect(struct ui_animation *ua);

// -- [SECTION] Wheel --------------------------------------------------------

// Four labelled segments around the middle of the screen (top, right,
// bottom, left), fading in and sliding outwards from the first update on.
// labels: four texts in that order (a NULL text shows an empty segment).
// The caller holds the widget's reference; NULL without labels, font or widget.
struct ui_widget *ui_wheel_new(struct ui *ui, const char **labels);
// The segments' click and focus callbacks until the owner sets its own: nothing.
void default_onclick(struct ui_element *uie, float x, float y);
void default_onfocus(struct ui_element *uie, bool focus);

// -- [SECTION] Inventory ----------------------------------------------------

// Open the modal inventory: a centred 3 x 3 grid of apple and empty cells,
// held in ui->modal; the engine pauses. maturity: one value per apple (below
// 1.0: immature, drawn faded with a green bar); on_click: the apple cells'
// click callback (NULL: none). An open inventory is closed first. Nothing
// opens (and the pause state stays) when the grid cannot be built.
void ui_inventory_init(struct ui *ui, int nr_apples, float *maturity, on_click_fn on_click);
// Close the open inventory and resume the engine; nothing when none is open.
void ui_inventory_done(struct ui *ui);
// The inventory's input handler: moves the focus by rows and columns, and on
// activation clicks the focused cell and closes. Acts on ui->modal.
bool ui_inventory_input(struct ui *ui, struct ui_widget *uiw, struct message *m);
// The cells' focus callback: the focused cell's frame turns red.
void inv_onfocus(struct ui_element *uie, bool focused);
// The empty cells' click callback: nothing but a debug line.
void inv_onclick(struct ui_element *uie, float x, float y);

// -- [SECTION] Pocket -------------------------------------------------------

// The panel of item counters in the top-right corner, made hidden by ui_init
// with the kinds "apple.png" and "mushroom thumb.png": per kind its picture
// and "x count/total". A kind whose picture cannot be loaded gets no row.
extern struct ui_element *pocket;       // its root; NULL when it could not be made
extern struct ui_element **pocket_text; // per kind the counter text; NULL: none

// Make the pocket (hidden) with one kind per picture; NULL without its font.
struct ui_element *ui_pocket_new(struct ui *ui, const char **tex, int nr);
// Print every kind's counter anew.
void pocket_update(struct ui *ui);
// Set a kind's count or total and print the counters; an unknown kind is refused.
void pocket_count_set(struct ui *ui, int kind, int count);
void pocket_total_set(struct ui *ui, int kind, int total);
// Show or hide the whole pocket.
void show_apple_in_pocket(void);
void show_empty_pocket(void);
// Release the pocket's elements and counters (the UI's teardown).
void ui_pocket_done(void);
