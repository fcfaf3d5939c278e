// core/font: TrueType fonts on FreeType and their glyph caches.
//
// One font context per engine holds the FreeType library and the default
// font. A font is one font file at one pixel size, reference-counted, with a
// cache of 256 glyphs, one per byte value (bytes 128 to 255 are U+0080 to
// U+00FF; nothing decodes multi-byte text). A glyph is rasterised on first
// use into a white RGBA canvas with the coverage in alpha, row 0 the top row,
// and uploaded as a texture of its own. A glyph whose bitmap is empty (a
// blank such as U+00A0) is loaded with its metrics and an empty canvas and
// no texture.
//
// Depends on core/draw (canvases), core/librarian (font files), core/render
// (textures), core/object, core/logger, core/memory, core/error, and FreeType
// (only here).
#pragma once

#include "core/error.h"
#include "core/object.h"
#include "core/render.h"

struct canvas;
struct FT_LibraryRec_;
struct FT_FaceRec_;

// -- types ------------------------------------------------------------------

// One cached character; every field but `loaded` is valid only when it is set.
struct glyph {
    texture_t       tex;            // RGBA8, width x height; empty for a blank glyph
    struct canvas   *canvas;        // RGBA8, width x height, row 0 at the top
    unsigned int    width;          // bitmap columns
    unsigned int    height;         // bitmap rows
    int             bearing_x;      // pen to the bitmap's left column
    int             bearing_y;      // baseline up to the bitmap's top row
    int             advance_x;      // 26.6 fixed point
    int             advance_y;      // 26.6 fixed point
    bool            loaded;
};

typedef struct font_context {
    struct FT_LibraryRec_   *ft;
    renderer_t              *renderer;
    struct font             *default_font;  // one reference held
    unsigned int            nr_fonts;       // fonts alive on this library
    bool                    closing;        // font_done ran; the last font ends it
} font_context;

// One font file at one pixel size.
struct font {
    char                    *name;          // "<asset>:<size>"
    void                    *buf;           // the file's bytes, read by the face
    struct FT_FaceRec_      *face;
    struct glyph            glyphs[256];
    struct ref              ref;
    renderer_t              *renderer;
    font_context            *ctx;
};

// Options of ref_new(font, ...): all required.
struct font_init_options {
    font_context    *ctx;
    const char      *name;          // asset name of the font file
    unsigned int    size;           // pixel size of the em square
};

DECLARE_REFCLASS(font);

// -- functions --------------------------------------------------------------

// Start FreeType and load the default font (NULL: "ofl/Unbounded-Regular.ttf") at 32 pixels.
cres(font_context *) font_init(renderer_t *r, const char *default_font);
// Put the default font and stop FreeType once no font is left.
void font_done(font_context *ctx);
// Load a font file into a face at a pixel size (the class's make).
cerr font_make(struct ref *ref, void *_opts);
// Release the glyphs, name, face and bytes (the class's drop).
void font_drop(struct ref *ref);
// Take a reference; NULL when none can be taken.
struct font *font_get(struct font *font);
// Put a reference.
void font_put(struct font *font);
// Return the font's reference record.
struct ref *font_ref(struct font *font);
// Return the default font with a reference taken, or NULL.
struct font *font_get_default(font_context *ctx);
// Return the font's name.
const char *font_name(struct font *font);
// Write the font's ascent and descent (both in pixels, up and down from the
// baseline) and its line height; all 0 for a font without a face.
void font_line_metrics(struct font *font, int *ascent, int *descent, int *line);
// Return a character's glyph, rasterising it on first use; NULL when it cannot be loaded.
struct glyph *font_get_glyph(struct font *font, unsigned char c);
// Put the font a variable holds at scope exit.
void cleanup__fontp(struct font **fontp);
