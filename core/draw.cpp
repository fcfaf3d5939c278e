// core/draw: canvases, images held in main memory.
//
// [SECTION] Converters
// [SECTION] Canvases
// [SECTION] Text on canvases and textures
#include "core/draw.h"

#include "core/font.h"
#include "core/linmath.h"
#include "core/memory.h"
#include "core/ui.h"
#include "core/util.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cmath>
#include <cstdint>
#include <cstring>

// -- [SECTION] Converters ---------------------------------------------------

// NaN has no byte value of its own: it is stored as 0 rather than cast, which
// would be undefined.
static void f32_to_u8(void *dst, const void *src)
{
    // The product is clamped before the cast because converting an out-of-range float to uint8_t
    // is undefined. The cast then truncates: 0.3 becomes 76.5 and is stored as 76, while 1.5
    // becomes 382.5 and is stored as 255.
    float f = *(const float *)src;
    if (std::isnan(f))
        f = 0;
    *(uint8_t *)dst = (uint8_t)clampf(f * 255.0f, 0.0f, 255.0f);
}

static void u8_to_f32(void *dst, const void *src)
{
    *(float *)dst = (float)*(const uint8_t *)src / 255.0f;
}

// Copies the bits, so the 32-bit integer formats keep the float's pattern.
static void f32_to_f32(void *dst, const void *src)
{
    memcpy(dst, src, sizeof(float));
}

// -- [SECTION] Canvases -----------------------------------------------------

static size_t pixel_size(const canvas *c)
{
    return texture_format_comp_size(c->format) * texture_format_nr_comps(c->format);
}

cres(canvas *) canvas_new(texture_format format, unsigned int width, unsigned int height)
{
    size_t comp_size = texture_format_comp_size(format);
    size_t nr_comps = texture_format_nr_comps(format);

    conv_write_fn write;
    conv_read_fn read;
    // Component size alone picks the converter pair, whatever the number of components. Other
    // sizes are refused here, before anything is allocated.
    if (comp_size == 1) {
        write = f32_to_u8;
        read = u8_to_f32;
    } else if (comp_size == 4) {
        write = f32_to_f32;
        read = f32_to_f32;
    } else {
        return cres_error(canvas *, CERR_INVALID_FORMAT);
    }

    size_t bytes;
    // Each step is checked for overflow, since a wrapped total would give a block smaller than the
    // pixels later written into it. A zero width or height passes and yields a block with only the
    // header, which font_load_glyph relies on for blank glyphs.
    if (__builtin_mul_overflow((size_t)width, (size_t)height, &bytes) ||
        __builtin_mul_overflow(bytes, comp_size * nr_comps, &bytes) ||
        __builtin_add_overflow(bytes, sizeof(canvas), &bytes))
        return cres_error(canvas *, CERR_TOO_LARGE);

    // font_load_glyph writes only covered pixels and depends on the others starting as zero.
    canvas *c = (canvas *)mem_alloc(bytes, .zero = 1);
    if (!c)
        return cres_error(canvas *, CERR_NOMEM);

    c->write = write;
    c->read = read;
    c->width = width;
    c->height = height;
    c->format = format;
    return cres_ok(canvas *, c);
}

void canvas_free(canvas *c)
{
    mem_free(c);
}

void cleanup__canvasp(canvas **pc)
{
    canvas_free(*pc);
    *pc = nullptr;
}

size_t canvas_size(const canvas *c)
{
    // This leaves out the header. The product cannot overflow, because canvas_new already checked
    // the same one with the header added.
    return (size_t)c->width * c->height * pixel_size(c);
}

void canvas_write(canvas *c, unsigned int x, unsigned int y, const float *rgba)
{
    if (x >= c->width || y >= c->height)
        return;

    size_t comp_size = texture_format_comp_size(c->format);
    size_t nr_comps = texture_format_nr_comps(c->format);
    // Widening y first keeps the index out of 32-bit arithmetic. With width 100 and four 1-byte
    // components, pixel (3, 2) starts at byte (2 * 100 + 3) * 4 = 812.
    unsigned char *px = c->buf + ((size_t)y * c->width + x) * comp_size * nr_comps;
    for (size_t i = 0; i < nr_comps; i++)
        c->write(px + i * comp_size, &rgba[i]);
}

void canvas_read(const canvas *c, unsigned int x, unsigned int y, float *rgba)
{
    if (x >= c->width || y >= c->height)
        return;

    size_t comp_size = texture_format_comp_size(c->format);
    size_t nr_comps = texture_format_nr_comps(c->format);
    const unsigned char *px = c->buf + ((size_t)y * c->width + x) * comp_size * nr_comps;
    for (size_t i = 0; i < nr_comps; i++)
        c->read(&rgba[i], px + i * comp_size);
}

void canvas_fill(canvas *c, const float *rgba)
{
    for (unsigned int y = 0; y < c->height; y++)
        for (unsigned int x = 0; x < c->width; x++)
            canvas_write(c, x, y, rgba);
}

void canvas_blit(canvas *dst, const canvas *src, unsigned int x, unsigned int y,
                 const float *color)
{
    // Only components present in both formats are tinted. canvas_write still stores all of dst's
    // components, so those that src lacks are written as 0.
    size_t n = std::min(texture_format_nr_comps(dst->format),
                        texture_format_nr_comps(src->format));

    // Computed in 64 bits so a source reaching past UINT_MAX is clipped, not
    // wrapped back over the destination.
    uint64_t y_end = std::min<uint64_t>((uint64_t)y + src->height, dst->height);
    uint64_t x_end = std::min<uint64_t>((uint64_t)x + src->width, dst->width);

    for (uint64_t py = y; py < y_end; py++)
        for (uint64_t px = x; px < x_end; px++) {
            // Cleared for every pixel because canvas_read fills only the components src has;
            // without this the skip test and the write would use indeterminate values.
            vec4 texel = { 0, 0, 0, 0 };
            canvas_read(src, (unsigned int)(px - x), (unsigned int)(py - y), texel);
            // The sum of squares is taken before tinting, so a colour with zero alpha still
            // overwrites. The threshold keeps the faintest 8-bit value: one component of 1/255
            // gives about 1.54e-5, just above 1e-5.
            if ((double)vec4_mul_inner(texel, texel) < 1e-5)
                continue;

            if (color)
                for (size_t k = 0; k < n; k++)
                    texel[k] *= color[k];
            canvas_write(dst, (unsigned int)px, (unsigned int)py, texel);
        }
}

// -- [SECTION] Text on canvases and textures -------------------------------

cres(canvas *) canvas_print(struct font *font, texture_format format, const float *color,
                            unsigned long flags, const char *str)
{
    if (!font || !str)
        return cres_error(canvas *, CERR_INVALID_ARGUMENTS);

    struct ui_text uit = {};
    uit.font     = font;
    uit.str      = str;
    uit.flags    = flags ? flags : (unsigned long)UI_TF_JUSTIFY;
    uit.margin_x = 10;
    uit.margin_y = 10;
    // From here on every way out must call ui_text_done; the line offsets and space widths read
    // from uit below are needed until the last character is placed.
    ui_text_measure(&uit);

    unsigned int width = (unsigned int)(uit.width + 2 * uit.margin_x);
    unsigned int height = (unsigned int)(uit.height + 2 * uit.margin_y);
    if (width > UI_TEXT_MAX || height > UI_TEXT_MAX) {
        ui_text_done(&uit);
        return cres_error(canvas *, CERR_TOO_LARGE);
    }

    cres(canvas *) res = canvas_new(format, width, height);
    if (cerr_failed(res.err)) {
        ui_text_done(&uit);
        return res;
    }
    canvas *c = res.val;

    static const float background[4] = { 0.3f, 0.3f, 0.3f, 0.3f };
    canvas_fill(c, background);

    // Every line gets an equal share of the measured height: 120 pixels over 3 lines give a pitch
    // of 40.
    unsigned int pitch = uit.height / (int)uit.nr_lines;
    // y is the baseline of the current line rather than its top; each glyph's bearing_y is
    // subtracted from it further down.
    long y = uit.margin_y + uit.y_off;
    long x = ui_text_x_off(&uit, 0);
    unsigned int line = 0;

    for (const char *p = str; *p; p++) {
        unsigned char ch = (unsigned char)*p;

        if (ch == '\n') {
            // Lines are counted just as the measured text is indexed: line selects both the
            // starting x and the space width, so it has to move on before ui_text_x_off is called.
            line++;
            y += pitch;
            x = ui_text_x_off(&uit, line);
            continue;
        }

        // A newline is whitespace too, so it has to be handled before this test. Tabs and other
        // whitespace advance by the same width as a space, which can differ from line to line.
        if (isspace(ch)) {
            x += uit.line_ws[line];
            continue;
        }

        // A byte without a usable glyph is dropped and takes up no width.
        struct glyph *g = font_get_glyph(font, ch);
        if (!g)
            continue;

        // A glyph reaching out before the left or top edge is left out whole.
        long gx = x + g->bearing_x, gy = y - g->bearing_y;
        if (gx >= 0 && gy >= 0 && g->canvas)
            canvas_blit(c, g->canvas, (unsigned int)gx, (unsigned int)gy, color);
        // The pen moves on even when the glyph was not drawn, so the following characters keep
        // their places.
        x += ui_text_glyph_advance(g);
    }

    ui_text_done(&uit);
    return cres_ok(canvas *, c);
}

cres(canvas *) canvas_printf(struct font *font, texture_format format, const float *color,
                             unsigned long flags, const char *fmt, ...)
{
    // Freed when the function returns, by which time canvas_print has finished reading it.
    char *str CU(cleanup__charp) = NULL;
    cres_int res = mem_vasprintf_args(&str, fmt);
    if (cerr_failed(res.err))
        return cres_from_cerr(canvas *, res.err);

    return canvas_print(font, format, color, flags, str);
}

cerr tex_print(texture_t *tex, struct font *font, texture_format format, const float *color,
               unsigned long flags, const char *str)
{
    cres(canvas *) res = canvas_print(font, format, color, flags, str);
    if (cerr_failed(res.err))
        return res.err;

    // The canvas is only a staging copy here: it is freed on return, after texture_load has run,
    // whether or not the load succeeded.
    canvas *c CU(cleanup__canvasp) = res.val;
    return texture_load(tex, format, c->width, c->height, canvas_data(c));
}

cerr tex_printf(texture_t *tex, struct font *font, texture_format format, const float *color,
                unsigned long flags, const char *fmt, ...)
{
    char *str CU(cleanup__charp) = NULL;
    cres_int res = mem_vasprintf_args(&str, fmt);
    if (cerr_failed(res.err))
        return res.err;

    return tex_print(tex, font, format, color, flags, str);
}
