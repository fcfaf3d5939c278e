// core/draw: canvases, images held in main memory.
//
// [SECTION] Types
// [SECTION] Canvases
// [SECTION] Text on canvases and textures
//
// A canvas is one heap block: the header below, then the pixels. Rows follow
// each other from row 0, pixels within a row from column 0, components in the
// format's order, each of the format's component size. Pixels are written and
// read one at a time as floats; 8-bit formats store float x 255 clamped to
// 0..255 and truncated, 32-bit formats store the float as it is. Formats with
// other component sizes (half floats, packed 10-bit) have no converters and
// are refused.
//
// Fonts rasterise glyphs into canvases, canvas text copies glyphs into a
// larger canvas, and the glTF loader carries constant material colours as
// 1 x 1 canvases.
//
// Canvas text lays a block of text out in one font as UI text does (the same
// line breaks, alignment and justification, core/ui's text layout), paints
// a 10-pixel margin and the text's box in the background (0.3, 0.3, 0.3,
// 0.3), and copies each glyph's canvas in: covered pixels take the colour
// (white when NULL) with the coverage times its alpha, replacing what was
// there. Text is bytes: one byte, one glyph.
//
// Depends on core/render (format sizes, texture upload), core/memory,
// core/error, core/font and core/ui (text layout), core/linmath, core/util.
#pragma once

#include "core/error.h"
#include "core/render.h"

#include <cstddef>

// -- [SECTION] Types --------------------------------------------------------

// Convert one component: destination first, source second.
typedef void (*conv_write_fn)(void *dst, const void *src);
typedef void (*conv_read_fn)(void *dst, const void *src);

typedef struct canvas {
    conv_write_fn   write;
    conv_read_fn    read;
    unsigned int    width;
    unsigned int    height;
    texture_format  format;
    unsigned char   buf[];
} canvas;

// -- [SECTION] Canvases -----------------------------------------------------

// Make a zeroed canvas; CERR_INVALID_FORMAT for a format without converters,
// CERR_TOO_LARGE when its size does not fit in memory, CERR_NOMEM.
cres(canvas *) canvas_new(texture_format format, unsigned int width, unsigned int height);
// Free a canvas; NULL is ignored.
void canvas_free(canvas *c);
// Scope-exit release of a canvas variable.
void cleanup__canvasp(canvas **pc);

// Return the address of the pixel bytes.
static inline unsigned char *canvas_data(canvas *c) { return c->buf; }
// Return the byte size of the pixels.
size_t canvas_size(const canvas *c);

// Store pixel (x, y) from the first n floats, n the format's component count;
// a pixel outside the canvas is not written.
void canvas_write(canvas *c, unsigned int x, unsigned int y, const float *rgba);
// Read pixel (x, y) into the first n floats, leaving the others; a pixel
// outside the canvas leaves all of them.
void canvas_read(const canvas *c, unsigned int x, unsigned int y, float *rgba);
// Write one value into every pixel.
void canvas_fill(canvas *c, const float *rgba);
// Copy src into dst with src's pixel (0, 0) at (x, y), clipped at dst's right
// and bottom edges. All-zero source pixels are skipped; the others replace
// the destination pixel whole, each component first multiplied by the
// matching one of `color` when it is not NULL.
void canvas_blit(canvas *dst, const canvas *src, unsigned int x, unsigned int y,
                 const float *color);

// -- [SECTION] Text on canvases and textures -------------------------------

struct font;

// Draw a text into a new canvas of a format (flags: UI_TF_*, 0 = justified);
// the caller frees the canvas.
cres(canvas *) canvas_print(struct font *font, texture_format format, const float *color,
                            unsigned long flags, const char *str);
// Format a text printf-style, then canvas_print it.
cres(canvas *) canvas_printf(struct font *font, texture_format format, const float *color,
                             unsigned long flags, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
// Draw a text and load it into a texture the caller has set up.
cerr tex_print(texture_t *tex, struct font *font, texture_format format, const float *color,
               unsigned long flags, const char *str);
// Format a text printf-style, then tex_print it.
cerr tex_printf(texture_t *tex, struct font *font, texture_format format, const float *color,
                unsigned long flags, const char *fmt, ...) __attribute__((format(printf, 6, 7)));
