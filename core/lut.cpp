// core/lut: colour-grading lookup tables, their presets, .cube files and
// the lists that hold them.
//
// [SECTION] Presets
// [SECTION] Tables
// [SECTION] .cube files
// [SECTION] Lists of tables and loading
// [SECTION] Applying a table
//
// Tables are built on the CPU as size^3 RGBA float texels, uploaded into a
// 3D texture and released again; only the texture stays.
#include "core/lut.h"
#include "core/interp.h"
#include "core/librarian.h"
#include "core/logger.h"
#include "core/memory.h"
#include "core/pipeline.h"
#include "core/scene.h"
#include "core/ui-animations.h"
#include "core/ui-imgui.h"
#include "core/ui.h"
#include "core/vorn.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <imgui.h>

#include <thread>
#include <vector>

// -- types ------------------------------------------------------------------

// log2(17): the shaper's range, linear 0..16, onto 0..1.
#define LUT_LOG2_17 4.087462841250339

// -- internal declarations --------------------------------------------------

static void __identity(vec3 const in, vec3 out);
static void __orange_blue_filmic(vec3 const in, vec3 out);
static void __comic_red(vec3 const in, vec3 out);
static void __comic_green(vec3 const in, vec3 out);
static void __comic_blue(vec3 const in, vec3 out);
static void __sunset_warm(vec3 const in, vec3 out);
static void __hyper_sunset(vec3 const in, vec3 out);
static void __green_matrix(vec3 const in, vec3 out);
static void __scifi_bluegreen(vec3 const in, vec3 out);
static void __scifi_neon(vec3 const in, vec3 out);
static void __mad_max_bleach(vec3 const in, vec3 out);
static void __teal_orange(vec3 const in, vec3 out);

static float *lut_table_alloc(int size);

// -- globals ----------------------------------------------------------------

// in lut_preset order
const struct lut_preset_desc lut_presets[LUT_MAX] = {
    { "identity",           __identity,           2.0f, 0.05f },
    { "orange blue filmic", __orange_blue_filmic, 1.8f, 0.05f },
    { "comic red",          __comic_red,          2.4f, 0.05f },
    { "comic green",        __comic_green,        2.4f, 0.05f },
    { "comic blue",         __comic_blue,         2.4f, 0.05f },
    { "sunset warm",        __sunset_warm,        2.0f, 0.01f },
    { "hyper sunset",       __hyper_sunset,       1.0f, 0.05f },
    { "green matrix",       __green_matrix,       2.0f, 0.05f },
    { "scifi bluegreen",    __scifi_bluegreen,    2.0f, 0.05f },
    { "scifi neon",         __scifi_neon,         5.0f, 0.01f },
    { "mad max bleach",     __mad_max_bleach,     2.0f, 0.05f },
    { "teal orange",        __teal_orange,        2.0f, 0.05f },
};

enum lut_preset lut_presets_all[LUT_MAX + 1] = {
    LUT_IDENTITY, LUT_ORANGE_BLUE_FILMIC, LUT_COMIC_RED, LUT_COMIC_GREEN, LUT_COMIC_BLUE,
    LUT_SUNSET_WARM, LUT_HYPER_SUNSET, LUT_GREEN_MATRIX, LUT_SCIFI_BLUEGREEN, LUT_SCIFI_NEON,
    LUT_MAD_MAX_BLEACH, LUT_TEAL_ORANGE, LUT_MAX,
};

DEFINE_REFCLASS2(lut);

// -- [SECTION] Presets ------------------------------------------------------
//
// The functions see linear colours of 0..16 per channel during generation
// and may return anything; the shaper clamps. Steps marked double widen the
// float, work in double and narrow again: generated tables depend on it.

float lut_clampf(float x)
{
    return x;
}

// Return the luma 0.3 r + 0.59 g + 0.11 b.
static float lut_luma(vec3 const c)
{
    static const vec3 weights = { 0.3f, 0.59f, 0.11f };
    return vec3_mul_inner(c, weights);
}

static void __identity(vec3 const in, vec3 out)
{
    mat3x3 m;
    mat3x3_identity(m);
    mat3x3_transpose(m, m);
    mat3x3_mul_vec3(out, m, in);
}

static void __orange_blue_filmic(vec3 const in, vec3 out)
{
    static const vec3 gamma = { 0.9f, 0.95f, 1.1f };
    vec3 p;
    vec3_pow_vec3(p, in, gamma);

    vec3 t = {
        lut_clampf(1.6f * p[0] - 0.2f * p[1]),
        lut_clampf(p[1]),
        lut_clampf(1.3f * p[2] - 0.3f * p[0]),
    };
    vec3_dup(out, t);
}

// Grey, moving towards a tint of channel c the more c dominates the other two.
static void lut_comic(vec3 const in, vec3 out, int c)
{
    int o1 = c == 0 ? 1 : 0;
    int o2 = c == 2 ? 1 : 2;

    float L = lut_luma(in);
    float d = fminf(in[c] - in[o1], in[c] - in[o2]);
    float a = powf(fmaxf((float)((double)d - 0.125), 0.0f), 0.75f);

    vec3 grey = { L, L, L };
    vec3 tint;
    tint[c]  = powf(in[c], 0.25f);
    tint[o1] = (float)((double)L * 0.2);
    tint[o2] = tint[o1];

    vec3_interp(out, grey, tint, fminf(a, 1.0f));
}

static void __comic_red(vec3 const in, vec3 out)
{
    lut_comic(in, out, 0);
}

static void __comic_green(vec3 const in, vec3 out)
{
    lut_comic(in, out, 1);
}

static void __comic_blue(vec3 const in, vec3 out)
{
    lut_comic(in, out, 2);
}

static void __sunset_warm(vec3 const in, vec3 out)
{
    out[0] = lut_clampf((float)fma((double)in[0], 1.15, 0.05));
    out[1] = in[1];
    out[2] = (float)((double)in[2] * 0.85);
}

static void __hyper_sunset(vec3 const in, vec3 out)
{
    out[0] = lut_clampf((float)((double)in[0] * 1.5));
    out[1] = lut_clampf((float)((double)in[1] * 1.2));
    out[2] = lut_clampf((float)((double)in[2] * 0.7));
    vec3_pow(out, out, 0.85f);
}

static void __green_matrix(vec3 const in, vec3 out)
{
    // written row by row, so that each row makes one output channel
    mat3x3 m = {
        { 0.0f, 0.5f, 0.0f },
        { 0.1f, 1.0f, 0.1f },
        { 0.0f, 0.4f, 0.0f },
    };
    mat3x3_transpose(m, m);
    mat3x3_mul_vec3(out, m, in);
}

static void __scifi_bluegreen(vec3 const in, vec3 out)
{
    out[0] = lut_clampf(0.3f * in[0]);
    out[1] = lut_clampf(1.4f * in[1]);
    out[2] = lut_clampf(1.6f * in[2]);
}

static void __scifi_neon(vec3 const in, vec3 out)
{
    static const vec3 half = { 0.5f, 0.5f, 0.5f };

    vec3_dup(out, in);
    vec3_sub(out, out, half);
    vec3_scale(out, out, 1.6f);
    vec3_add(out, out, half);
    for (int i = 0; i < 3; i++)
        out[i] = lut_clampf(out[i]);
}

static void __mad_max_bleach(vec3 const in, vec3 out)
{
    float k = fminf(1.0f, 1.6f * lut_luma(in));

    out[0] = fmaxf(in[0], k);
    out[1] = fmaxf(0.9f * in[1], 0.8f * k);
    out[2] = fmaxf(0.6f * in[2], 0.6f * k);
}

static void __teal_orange(vec3 const in, vec3 out)
{
    static const vec3 gamma = { 0.9f, 1.0f, 1.1f };
    vec3 p;
    vec3_pow_vec3(p, in, gamma);

    out[0] = lut_clampf(1.3f * p[0] - 0.2f * p[2]);
    out[1] = lut_clampf(1.0f * p[1] + 0.05f * p[2]);
    out[2] = lut_clampf(1.1f * p[2] - 0.2f * p[0] - 0.1f * p[1]);
}

// -- [SECTION] Tables -------------------------------------------------------

float linear_to_lut(float y)
{
    // fmaxf() takes the 0 over a NaN
    float l = log2f(1.0f * fmaxf(y, 0.0f) + 1.0f);
    return clampf((float)((double)l / LUT_LOG2_17), 0.0f, 1.0f);
}

float lut_to_linear(float u)
{
    float p = powf(2.0f, u * log2f(17.0f));
    return (float)(((double)p - 1.0) / 1.0);
}

void arr_set(float *arr, int size, int x, int y, int z, vec3 const color)
{
    // in size_t: 4 * size^3 passes INT_MAX from size 813 on
    size_t s = (size_t)size;
    size_t at = 4 * (((size_t)z * s + (size_t)y) * s + (size_t)x);

    // clampf() passes a NaN (a .cube file may say "nan"), which would
    // spread through every filtered sample near it
    for (int c = 0; c < 3; c++)
        arr[at + c] = std::isnan(color[c]) ? 0.0f : clampf(color[c], 0.0f, 1.0f);
}

void cleanup__floatp(float **p)
{
    mem_free(*p);
    *p = NULL;
}

// Allocate a zero-filled table of size^3 RGBA float texels; NULL when the
// size is not positive, the byte count overflows or memory runs out.
static float *lut_table_alloc(int size)
{
    if (size <= 0)
        return NULL;

    size_t s = (size_t)size, texels;
    if (__builtin_mul_overflow(s, s, &texels) || __builtin_mul_overflow(texels, s, &texels))
        return NULL;

    // mem_alloc refuses a texel count whose byte count overflows
    return (float *)mem_alloc(4 * sizeof(float), .nr = texels);
}

cerr lut_make(struct ref *ref, void *_opts)
{
    auto *opts = (lut_init_options *)_opts;
    struct lut *lut = container_of(ref, struct lut, ref);

    if (!opts || !opts->renderer || !opts->name || !opts->list ||
        !opts->list->next || !opts->list->prev)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    lut->name     = opts->name;
    lut->renderer = opts->renderer;
    lut->exposure = 1.0f;
    lut->contrast = 0.15f;
    lut->fn       = __identity;
    list_append(opts->list, &lut->entry);

    return cerr_ok();
}

void lut_drop(struct ref *ref)
{
    struct lut *lut = container_of(ref, struct lut, ref);

    list_del(&lut->entry);
    texture_deinit(&lut->tex);
}

struct ref *lut_ref(struct lut *lut)
{
    return &lut->ref;
}

cerr lut_setup(struct lut *lut, float *arr, int size)
{
    if (!lut || !arr || size <= 0)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    // A second set-up replaces the texture; initialising over it would
    // lose the GL objects of the first.
    texture_deinit(&lut->tex);

    cerr err = texture_init(&lut->tex,
                            .renderer       = lut->renderer,
                            .type           = TEX_3D,
                            .wrap           = TEX_CLAMP_EDGE,
                            .min_filter     = TEX_FLT_LINEAR,
                            .mag_filter     = TEX_FLT_LINEAR,
                            .format         = TEX_FMT_RGBA32F,
                            .layers         = (unsigned int)size,
                            .multisampled   = false,
                            .render_target  = false,
                            .border         = NULL);
    if (cerr_failed(err))
        return cerr_error(CERR_TEXTURE_NOT_LOADED);

    err = texture_load(&lut->tex, TEX_FMT_RGBA32F, (unsigned int)size, (unsigned int)size, arr);
    if (cerr_failed(err))
        return cerr_error(CERR_TEXTURE_NOT_LOADED);

    texture_set_name(&lut->tex, "lut:%s", lut->name);
    return cerr_ok();
}

// Compute a preset's table of size^3 texels into arr; touches nothing else.
static void lut_fill(float *arr, enum lut_preset preset, int size)
{
    const struct lut_preset_desc *desc = &lut_presets[preset];
    float last = (float)(size - 1);
    for (int z = 0; z < size; z++)
        for (int y = 0; y < size; y++)
            for (int x = 0; x < size; x++) {
                vec3 in = {
                    lut_to_linear((float)x / last),
                    lut_to_linear((float)y / last),
                    lut_to_linear((float)z / last),
                };
                vec3 out;
                desc->fn(in, out);
                for (int c = 0; c < 3; c++)
                    out[c] = linear_to_lut(out[c]);
                arr_set(arr, size, x, y, z, out);
            }
}

// Make a preset's table in the list from its computed texels.
static cres(struct lut *) lut_from_table(renderer_t *renderer, struct list *list,
                                         enum lut_preset preset, float *arr, int size)
{
    const struct lut_preset_desc *desc = &lut_presets[preset];
    cres(struct lut *) res = ref_new_checked(lut, .name = desc->name, .list = list,
                                             .renderer = renderer);
    if (cerr_failed(res.err))
        return res;

    struct lut *lut = res.val;
    lut->exposure = desc->exposure;
    lut->contrast = desc->contrast;
    lut->fn       = desc->fn;

    cerr err = lut_setup(lut, arr, size);
    if (cerr_failed(err)) {
        ref_put_last(lut);
        return cres_from_cerr(struct lut *, err);
    }

    return cres_ok(struct lut *, lut);
}

cres(struct lut *) lut_generate(renderer_t *renderer, struct list *list, enum lut_preset preset,
                                int size)
{
    if ((unsigned int)preset >= LUT_MAX)
        return cres_error(struct lut *, CERR_INVALID_ARGUMENTS);
    // one grid point per axis would divide the grid step by zero
    if (size < 2)
        return cres_error(struct lut *, CERR_INVALID_ARGUMENTS);

    CU(cleanup__floatp) float *arr = lut_table_alloc(size);
    if (!arr)
        return cres_error(struct lut *, CERR_NOMEM);

    lut_fill(arr, preset, size);
    return lut_from_table(renderer, list, preset, arr, size);
}

// One worker per table: the colour functions are pure arithmetic and the
// tables independent, so only the textures wait for the calling thread.
cerr luts_generate(renderer_t *renderer, struct list *list, const enum lut_preset *presets,
                   int size)
{
    if (!presets)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    size_t nr = 0;
    while ((unsigned int)presets[nr] < (unsigned int)LUT_MAX)
        nr++;
    if (nr && size < 2)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    struct tables {
        std::vector<float *> arr;
        ~tables()
        {
            for (float *a : arr)
                mem_free(a);
        }
    } t;
    t.arr.assign(nr, nullptr);
    for (size_t i = 0; i < nr; i++) {
        t.arr[i] = lut_table_alloc(size);
        if (!t.arr[i])
            return cerr_error(CERR_NOMEM);
    }

    std::vector<std::thread> workers;
    workers.reserve(nr);
    for (size_t i = 0; i < nr; i++) {
        float *arr = t.arr[i];
        enum lut_preset preset = presets[i];
        try {
            workers.emplace_back(lut_fill, arr, preset, size);
        } catch (...) {
            // No thread to be had: this table is filled here instead.
            lut_fill(arr, preset, size);
        }
    }
    for (std::thread &w : workers)
        w.join();

    for (size_t i = 0; i < nr; i++) {
        cres(struct lut *) res = lut_from_table(renderer, list, presets[i], t.arr[i], size);
        if (cerr_failed(res.err))
            return res.err;
    }
    return cerr_ok();
}

// -- [SECTION] .cube files --------------------------------------------------

// Return the end of the `words`-th blank-separated word from p.
static char *cube_words_end(char *p, int words)
{
    for (int i = 0; i < words; i++) {
        while (*p && isspace((unsigned char)*p))
            p++;
        while (*p && !isspace((unsigned char)*p))
            p++;
    }
    return p;
}

// sscanf() on at most the next `words` words of p. glibc's sscanf measures
// the whole rest of its input on every call, which over tens of thousands
// of data lines would be quadratic; a conversion never reads past a blank,
// so the result is that of a scan of the whole text.
__attribute__((format(scanf, 3, 4)))
static int cube_scan(char *p, int words, const char *fmt, ...)
{
    char *end = cube_words_end(p, words);
    char saved = *end;
    *end = '\0';

    va_list ap;
    va_start(ap, fmt);
    int ret = vsscanf(p, fmt, ap);
    va_end(ap);

    *end = saved;
    return ret;
}

cerr cube_parse(struct lut *lut, const char *text, size_t len)
{
    if (!lut)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    CU(cleanup__floatp) float *arr = NULL;
    int size = 0;
    cerr err = cube_read_table(text, len, &arr, &size);
    if (cerr_failed(err))
        return err;

    return lut_setup(lut, arr, size);
}

cerr cube_read_table(const char *text, size_t len, float **table, int *table_size)
{
    if ((!text && len) || !table || !table_size)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    // A private, terminated copy: scans that run across line ends never
    // read past `len`, and the scanner may mark word ends in it.
    size_t n = text ? strnlen(text, len) : 0;
    CU(cleanup__charp) char *copy = (char *)mem_alloc(n + 1);
    if (!copy)
        return cerr_error(CERR_NOMEM);
    if (n)
        memcpy(copy, text, n);
    copy[n] = '\0';

    CU(cleanup__floatp) float *arr = NULL;
    int size = 0, x = 0, y = 0, z = 0;
    char *p = copy;

    for (;;) {
        p = (char *)skip_space(p);
        if (!*p)
            break;

        if (!strncmp(p, "LUT_1D_SIZE", 11))
            return cerr_error(CERR_NOT_SUPPORTED);

        if (!strncmp(p, "LUT_3D_SIZE", 11)) {
            long value;
            char *s = (char *)skip_space(p + 11);
            if (cube_scan(s, 1, "%ld", &value) != 1 || value < 32)
                return cerr_error(CERR_NOT_SUPPORTED);
            // no table of that many texels will be allocated
            if (value > LUT_CUBE_MAX_SIZE)
                return cerr_error(CERR_NOMEM);
            // Every texel takes a data line of at least a digit and a line
            // end (short lines borrow numbers from the next ones): refuse a
            // table that the rest of the text could never fill before
            // allocating it.
            size_t texels = (size_t)value * (size_t)value * (size_t)value;
            if (2 * texels - 1 > (size_t)(copy + n - s))
                return cerr_error_reason(CERR_INVALID_FORMAT,
                                         "LUT_3D_SIZE %ld in %zu bytes", value, n);

            if (arr) {
                // A repeated size line keeps the texels read so far; another
                // size would leave the counters outside the new table.
                if (value != size)
                    return cerr_error_reason(CERR_INVALID_FORMAT, "LUT_3D_SIZE %ld after %d",
                                             value, size);
            } else {
                arr = lut_table_alloc((int)value);
                if (!arr)
                    return cerr_error(CERR_NOMEM);
                size = (int)value;
            }
        } else if (isdigit((unsigned char)*p) || *p == '-') {
            vec3 color;
            if (cube_scan(p, 3, "%f %f %f", &color[0], &color[1], &color[2]) == 3) {
                if (!size || !arr)
                    return cerr_error(CERR_INVALID_FORMAT);

                arr_set(arr, size, x, y, z, color);
                if (++x == size) {
                    x = 0;
                    if (++y == size) {
                        y = 0;
                        if (++z == size)
                            break;
                    }
                }
            }
        }

        p = (char *)skip_to_new_line(p);
        if (p >= copy + n)
            break;
    }

    // without a size line there is no table to set up
    if (!size || x || y || z != size)
        return cerr_error(CERR_INVALID_FORMAT);

    *table      = arr;
    *table_size = size;
    arr = NULL;
    return cerr_ok();
}

// -- [SECTION] Lists of tables and loading ----------------------------------

cres(struct lut *) lut_first(struct list *list)
{
    if (!list || list_empty(list))
        return cres_error(struct lut *, CERR_INVALID_ARGUMENTS);

    return cres_ok(struct lut *, list_first_entry(list, struct lut, entry));
}

cres(struct lut *) lut_next(struct list *list, struct lut *lut)
{
    if (!list || list_empty(list))
        return cres_error(struct lut *, CERR_INVALID_ARGUMENTS);

    if (!lut || list->prev == &lut->entry)
        return lut_first(list);

    return cres_ok(struct lut *, list_next_entry(lut, entry));
}

cres(struct lut *) lut_find(struct list *list, const char *name)
{
    if (!list || !name)
        return cres_error(struct lut *, CERR_INVALID_ARGUMENTS);

    struct lut *lut;
    list_for_each_entry(lut, list, entry)
        if (!strcmp(lut->name, name))
            return cres_ok(struct lut *, lut);

    return cres_error(struct lut *, CERR_NOT_FOUND);
}

texture_t *lut_tex(struct lut *lut)
{
    return &lut->tex;
}

// Put the list's reference on a table. A table that others still hold is
// reported by ref_put_last and left to them, but leaves the list all the
// same: freeing it under them would leave their pointers dangling.
static void lut_release(struct lut *lut)
{
    list_del(&lut->entry);
    ref_put_last(lut);
}

void luts_done(struct list *list)
{
    if (!list)
        return;

    struct lut *lut, *next;
    list_for_each_entry_safe(lut, next, list, entry)
        lut_release(lut);
}

void lut_onload(struct lib_handle *h, void *data)
{
    auto *lut = (struct lut *)data;

    log_debug("loading '%s'\n", h->name);

    if (h->state == RES_ERROR) {
        log_warn("couldn't load '%s'\n", h->name);
    } else if (!str_endswith(h->name, ".cube")) {
        log_warn("LUT format not supported: %s\n", h->name);
        h->state = RES_ERROR;
    } else if (cerr_failed(cube_parse(lut, (const char *)h->buf, h->size))) {
        h->state = RES_ERROR;
    }

    ref_put(h);
}

cres(struct lut *) lut_load(renderer_t *renderer, struct list *list, const char *name)
{
    if (!name)
        return cres_error(struct lut *, CERR_INVALID_ARGUMENTS);

    cres(struct lut *) res = ref_new_checked(lut, .name = name, .list = list,
                                             .renderer = renderer);
    if (cerr_failed(res.err))
        return res;

    struct lut *lut = res.val;
    enum res_state state = RES_ERROR;

    // A cut path would name some other asset: such a name loads nothing.
    char path[4096];
    int len = snprintf(path, sizeof(path), "lut/%s.cube", name);
    if (len >= 0 && (size_t)len < sizeof(path)) {
        // NULL: the name was refused or the handle could not be made, and
        // the callback never ran
        struct lib_handle *h = lib_request(RES_ASSET, path, lut_onload, lut);
        if (h) {
            state = h->state;
            ref_put(h);
        }
    }

    if (state == RES_ERROR) {
        lut_release(lut);
        return cres_error(struct lut *, CERR_LUT_NOT_LOADED);
    }

    return cres_ok(struct lut *, lut);
}

// -- [SECTION] Applying a table ---------------------------------------------

void lut_osd_element_cb(struct ui_element *uie, unsigned int i)
{
    (void)i;
    uia_set_visible(uie, 1);
    uia_lin_float(uie, ui_element_set_alpha, 0.0f, 1.0f, true, 1.0);
    uia_skip_duration(uie, 2.0);
    uia_lin_float(uie, ui_element_set_alpha, 1.0f, 0.0f, true, 1.0);
    uia_set_visible(uie, 0);
}

// Show the table's name at the top of the screen, in the table's own
// grading of a warm orange. Without the in-game UI there is nowhere to show it.
static void lut_toast(struct vorn_context *ctx, struct lut *lut)
{
    if (!ctx->ui_up)
        return;

    static const vec3 osd_color_in = { 0.8f, 0.6f, 0.0f };
    vec3 rgb = { osd_color_in[0], osd_color_in[1], osd_color_in[2] };
    if (lut->fn)
        lut->fn(osd_color_in, rgb);

    struct ui_widget_builder uwb = {};
    uwb.root_affinity = UI_AF_TOP | UI_AF_LEFT | UI_AF_RIGHT;
    uwb.root_width    = 500.0f;
    uwb.root_height   = 0.3f;
    uwb.el_affinity   = UI_AF_CENTER;
    uwb.text_color[0] = rgb[0];
    uwb.text_color[1] = rgb[1];
    uwb.text_color[2] = rgb[2];
    uwb.text_color[3] = 1.0f;
    uwb.el_cb         = lut_osd_element_cb;

    // The widget deletes itself when its animation ends.
    const char *lines[] = { lut->name };
    (void)ui_osd_new(vorn_get_ui(ctx), &uwb, lines, 1);
}

void lut_apply(struct scene *scene, struct lut *lut)
{
    struct vorn_context *ctx = scene->ctx;
    pipeline *pl = vorn_get_pipeline(ctx);

    if (!pl || !lut)
        return;

    cres(render_pass *) res = pipeline_find_pass(pl, "combine");
    if (cerr_failed(res.err))
        return;

    render_options *ropts = vorn_get_render_options(ctx);
    ropts->lighting_lut      = lut;
    ropts->lighting_exposure = lut->exposure;
    ropts->contrast          = lut->contrast;

    render_pass_plug_texture(res.val, UNIFORM_LUT_TEX, lut_tex(lut));

    // The texture was swapped in place: record the options as built, or the
    // changed lighting_lut would rebuild the whole pipeline next frame.
    vorn_sync_render_options(ctx, false);

    lut_toast(ctx, lut);
}

void luts_debug(struct scene *scene)
{
    struct list *list = vorn_lut_list(scene->ctx);
    struct lut *cur = vorn_get_render_options(scene->ctx)->lighting_lut;
    if (!list)
        return;

    ImGui::Separator();
    ImGui::TextUnformatted("color grading");
    if (!ImGui::BeginCombo("LUT", cur && cur->name ? cur->name : "<none>", 0))
        return;

    struct lut *lut;
    list_for_each_entry(lut, list, entry) {
        ImGui::PushID(lut);
        if (ImGui::Selectable(lut->name ? lut->name : "", lut == cur)) {
            ImGui::SetItemDefaultFocus();
            lut_apply(scene, lut);
        }
        ImGui::PopID();
    }
    ImGui::EndCombo();
}
