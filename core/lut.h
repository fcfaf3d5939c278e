// core/lut: colour-grading lookup tables.
//
// [SECTION] Presets
// [SECTION] Tables
// [SECTION] .cube files
// [SECTION] Lists of tables and loading
// [SECTION] Applying a table
//
// A `struct lut` owns one 3D texture that the "combine" pass samples to grade
// the image, with the colour function it was made from and the exposure and
// contrast that go with it. Tables are generated from twelve built-in presets
// or read from `.cube` text assets ("lut/<name>.cube"); all of an engine's
// tables hang in one list that holds their creation references.
//
// Grid coordinates and stored values share one logarithmic encoding (the
// shaper): u = log2(1 + y) / log2(17), clamped to 0..1, so linear 0..16 maps
// onto 0..1; the combine shader decodes with the same base and scale.
//
// Texel (x, y, z) of a table (red, green, blue index) starts at float
// 4 * (z * size * size + y * size + x): red fastest, as in a .cube file.
// Only the colour channels are written; alpha stays 0.
//
// Depends on core/render (3D textures), core/object, core/librarian,
// core/pipeline, core/scene and core/vorn (applying a table to the main
// pipeline), core/ui, core/ui-animations and core/ui-imgui (the preset name on
// screen, the debug panel), core/interp, core/linmath, core/logger,
// core/memory, core/util, core/error.
#pragma once

#include "core/error.h"
#include "core/linmath.h"
#include "core/object.h"
#include "core/render.h"
#include "core/util.h"

#include <cstddef>

struct lib_handle;
struct scene;
struct ui_element;

// -- [SECTION] Presets ------------------------------------------------------

enum lut_preset : int {
    LUT_IDENTITY = 0,
    LUT_ORANGE_BLUE_FILMIC,
    LUT_COMIC_RED,
    LUT_COMIC_GREEN,
    LUT_COMIC_BLUE,
    LUT_SUNSET_WARM,
    LUT_HYPER_SUNSET,
    LUT_GREEN_MATRIX,
    LUT_SCIFI_BLUEGREEN,
    LUT_SCIFI_NEON,
    LUT_MAD_MAX_BLEACH,
    LUT_TEAL_ORANGE,
    LUT_MAX,                // the count, and the end of preset lists
};

// A colour function: linear RGB in, linear RGB out; `out` is never `in`.
typedef void (*lut_fn)(vec3 const in, vec3 out);

// One built-in preset.
struct lut_preset_desc {
    const char  *name;
    lut_fn      fn;
    float       exposure;
    float       contrast;
};

// The built-in presets, indexed by lut_preset.
extern const struct lut_preset_desc lut_presets[LUT_MAX];
// Every preset in order, then LUT_MAX: a configuration's list of them all.
extern enum lut_preset lut_presets_all[LUT_MAX + 1];

// Return x unchanged: the presets' output channels pass through it.
float lut_clampf(float x);

// -- [SECTION] Tables -------------------------------------------------------

struct lut {
    texture_t   tex;        // first: a table's address is its texture's
    const char  *name;      // the creator's string, kept by pointer
    struct list entry;
    struct ref  ref;
    renderer_t  *renderer;
    lut_fn      fn;         // default: the identity
    float       exposure;   // default: 1.0
    float       contrast;   // default: 0.15
};

// Creation options; all three are required. `name` must outlive the table.
typedef struct lut_init_options {
    const char  *name;
    struct list *list;      // an initialised head; the table joins at the tail
    renderer_t  *renderer;
} lut_init_options;

DECLARE_REFCLASS(lut);

// Make a table (class make, through ref_new): defaults, joined to its list.
cerr lut_make(struct ref *ref, void *opts);
// Drop a table (class drop): leave the list, release the texture.
void lut_drop(struct ref *ref);
// Return a table's reference record.
struct ref *lut_ref(struct lut *lut);

// Generate a preset's table of size^3 texels, set it up and leave it in the
// list, which holds the creation reference. Sizes below 2 are refused.
cres(struct lut *) lut_generate(renderer_t *renderer, struct list *list, enum lut_preset preset,
                                int size);
// Generate the tables of `presets` (ended by LUT_MAX) into the list in that
// order, as lut_generate would one by one; the texels are computed on worker
// threads at once. The first table that cannot be made stops it with its
// error; the tables made before it stay in the list.
cerr luts_generate(renderer_t *renderer, struct list *list, const enum lut_preset *presets,
                   int size);
// Decode a shaper value u (0..1) to a linear intensity (0..16).
float lut_to_linear(float u);
// Encode a linear intensity to a shaper value, clamped to 0..1; NaN gives 0.
float linear_to_lut(float y);
// Store one texel's colour, each channel clamped to 0..1 (NaN: 0); alpha is
// left alone.
void arr_set(float *arr, int size, int x, int y, int z, vec3 const color);
// Create the table's 3D texture from size^3 RGBA float texels and upload it;
// a texture set up before is released first.
cerr lut_setup(struct lut *lut, float *arr, int size);
// Release a table's texel array at scope exit.
void cleanup__floatp(float **p);

// -- [SECTION] .cube files --------------------------------------------------

// The largest table a .cube file may ask for: 256^3 texels are 256 MiB.
#define LUT_CUBE_MAX_SIZE 256

// Read a .cube text (3D tables of 32 to an axis or more) into the table's
// texture; the colour function, exposure and contrast are left as they are.
// Reading stops at a zero byte or after `len` bytes.
cerr cube_parse(struct lut *lut, const char *text, size_t len);
// Read a .cube text as cube_parse does into a new table of size^3 RGBA float
// texels (mem_free it), without touching any texture.
cerr cube_read_table(const char *text, size_t len, float **table, int *table_size);

// -- [SECTION] Lists of tables and loading ----------------------------------

// Return the first table of a list; CERR_INVALID_ARGUMENTS for a NULL or empty list.
cres(struct lut *) lut_first(struct list *list);
// Return the table after `lut`, or the first after the last one or for NULL.
cres(struct lut *) lut_next(struct list *list, struct lut *lut);
// Find the first table whose name equals `name` byte for byte; CERR_NOT_FOUND.
cres(struct lut *) lut_find(struct list *list, const char *name);
// Return a table's 3D texture.
texture_t *lut_tex(struct lut *lut);
// Release every table of a list, which must be their last holder; the list
// ends empty.
void luts_done(struct list *list);
// Make a table from the asset "lut/<name>.cube" and add it to the list;
// CERR_LUT_NOT_LOADED when the asset is missing or unusable. `name` must
// outlive the table.
cres(struct lut *) lut_load(renderer_t *renderer, struct list *list, const char *name);
// Fill the table `data` from a loaded asset (lut_load's completion callback);
// an unusable asset leaves the handle in RES_ERROR.
void lut_onload(struct lib_handle *h, void *data);

// -- [SECTION] Applying a table ---------------------------------------------

// Make a table the lighting table: render options, the main pipeline's
// "combine" pass, options recorded as built; its name shows on screen for
// four seconds when the UI runs. Without such a pass nothing changes.
void lut_apply(struct scene *scene, struct lut *lut);
// Queue the name toast's animation on its line: fade in, hold, fade out.
void lut_osd_element_cb(struct ui_element *uie, unsigned int i);
// Debug UI rows: a "color grading" separator and a "LUT" combo over the
// engine's tables; choosing one applies it. Only inside a debug UI frame.
void luts_debug(struct scene *scene);
