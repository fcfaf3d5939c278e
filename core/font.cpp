// core/font: the font context, fonts and their glyph caches on FreeType.
//
// [SECTION] Font context
// [SECTION] Fonts
// [SECTION] Glyphs
#include "core/font.h"
#include "core/draw.h"
#include "core/librarian.h"
#include "core/logger.h"
#include "core/memory.h"

#include <ft2build.h>
#include FT_FREETYPE_H

// -- [SECTION] Font context -------------------------------------------------

#define DEFAULT_FONT_NAME "ofl/Unbounded-Regular.ttf"
#define DEFAULT_FONT_SIZE 32

static void font_context_free(font_context *ctx)
{
    // The library handle is stored inside ctx, so it is shut down before the block is freed.
    FT_Done_FreeType(ctx->ft);
    mem_free(ctx);
}

// Releases only the memory block. FreeType is shut down explicitly in font_init, because this
// handler also runs when FT_Init_FreeType itself has failed.
static void cleanup__font_contextp(font_context **ctxp)
{
    if (*ctxp)
        mem_free(*ctxp);
}

cres(font_context *) font_init(renderer_t *r, const char *default_font)
{
    font_context *ctx CU(cleanup__font_contextp) =
        (font_context *)mem_alloc(sizeof(*ctx), .zero = 1);
    if (!ctx)
        return cres_error(font_context *, CERR_NOMEM);

    if (FT_Init_FreeType(&ctx->ft))
        return cres_error(font_context *, CERR_INITIALIZATION_FAILED);

    if (!default_font)
        default_font = DEFAULT_FONT_NAME;
    // Must be set before the default font is made: font_make copies the renderer out of the
    // context.
    ctx->renderer = r;

    cres(font *) res = ref_new_checked(font, .ctx = ctx, .name = default_font,
                                       .size = DEFAULT_FONT_SIZE);
    if (cerr_failed(res.err)) {
        log_err("couldn't load default font\n");
        // The scope handler frees ctx afterwards, on return.
        FT_Done_FreeType(ctx->ft);
        return cres_from_cerr(font_context *, res.err);
    }
    ctx->default_font = res.val;

    log_debug("freetype initialized\n");

    font_context *ret = ctx;
    // Clearing the variable disarms the scope handler, which would otherwise free the context
    // being returned.
    ctx = NULL;
    return cres_ok(font_context *, ret);
}

void font_done(font_context *ctx)
{
    // The default font's own reference goes first, so that nr_fonts below counts just the fonts
    // still held elsewhere.
    if (ctx->default_font)
        font_put(ctx->default_font);
    ctx->default_font = NULL;

    // Every face belongs to the library: while a font is still held, the
    // library lives on and the last font's drop ends it.
    if (ctx->nr_fonts) {
        log_warn("%u fonts still alive at font_done\n", ctx->nr_fonts);
        // If one font is still held, its font_drop takes nr_fonts from 1 to 0, sees this flag and
        // frees the context.
        ctx->closing = true;
        return;
    }

    font_context_free(ctx);
}

// -- [SECTION] Fonts --------------------------------------------------------

DEFINE_REFCLASS2(font);

struct ref *font_ref(struct font *font)
{
    return &font->ref;
}

struct font *font_get(struct font *font)
{
    return ref_get(font) ? font : NULL;
}

void font_put(struct font *font)
{
    ref_put(font);
}

void cleanup__fontp(struct font **fontp)
{
    if (*fontp)
        font_put(*fontp);
}

struct font *font_get_default(font_context *ctx)
{
    // The caller receives a reference of its own and has to give it back with font_put.
    return ctx->default_font ? font_get(ctx->default_font) : NULL;
}

const char *font_name(struct font *font)
{
    return font->name;
}

void font_line_metrics(struct font *font, int *ascent, int *descent, int *line)
{
    *ascent = *descent = *line = 0;
    if (!font->face || !font->face->size)
        return;
    // Shifting by 6 divides by 64: an ascender of 2048 gives 32 pixels. The descender is negated
    // first, so -448 comes out as 7, a distance below the baseline.
    const FT_Size_Metrics *m = &font->face->size->metrics;
    // 26.6 fixed point; the descender is negative below the baseline.
    *ascent  = (int)(m->ascender >> 6);
    *descent = (int)(-m->descender >> 6);
    *line    = (int)(m->height >> 6);
}

cerr font_make(struct ref *ref, void *_opts)
{
    auto *opts = (struct font_init_options *)_opts;
    struct font *font = container_of(ref, struct font, ref);

    if (!opts->ctx || !opts->name)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    void *data;
    size_t size;
    struct lib_handle *lh CU(cleanup__lib_handlep) = lib_read_file(RES_ASSET, opts->name, &data,
                                                                   &size);
    if (!lh || lh->state == RES_ERROR) {
        log_err("failed to fetch font '%s'\n", opts->name);
        return cerr_error(CERR_FONT_NOT_LOADED);
    }

    // FT_New_Memory_Face does not copy its input and reads from it for as long as the face lives.
    // The font therefore keeps its own copy, since the librarian handle is released when this
    // function returns.
    void *buf = memdup(data, size);
    if (!buf)
        return cerr_error(CERR_NOMEM);

    FT_Face face;
    if (FT_New_Memory_Face(opts->ctx->ft, (const FT_Byte *)buf, (FT_Long)size, 0, &face)) {
        log_err("failed to load font '%s'\n", opts->name);
        mem_free(buf);
        return cerr_error(CERR_FONT_NOT_LOADED);
    }

    // A face that cannot take this size would rasterise nothing we asked for.
    if (FT_Set_Pixel_Sizes(face, opts->size, opts->size)) {
        log_err("failed to set font '%s' to %u pixels\n", opts->name, opts->size);
        // The face goes before the buffer it reads from, here and in font_drop.
        FT_Done_Face(face);
        mem_free(buf);
        return cerr_error(CERR_FONT_NOT_LOADED);
    }

    cres_int res = mem_asprintf(&font->name, "%s:%u", opts->name, opts->size);
    if (cerr_failed(res.err)) {
        FT_Done_Face(face);
        mem_free(buf);
        return res.err;
    }

    font->buf      = buf;
    font->face     = face;
    font->renderer = opts->ctx->renderer;
    font->ctx      = opts->ctx;
    // Counted only once nothing can fail any more, so each count is matched by exactly one
    // decrement in font_drop.
    font->ctx->nr_fonts++;
    return cerr_ok();
}

void font_drop(struct ref *ref)
{
    struct font *font = container_of(ref, struct font, ref);

    for (int i = 0; i < 256; i++) {
        struct glyph *g = &font->glyphs[i];
        // Blank glyphs are loaded but have no texture, hence the size test. Their canvas does
        // exist and is freed below like the others.
        if (g->loaded && g->width && g->height)
            texture_deinit(&g->tex);
        canvas_free(g->canvas);
        g->canvas = NULL;
    }

    mem_free(font->name);
    FT_Done_Face(font->face);
    mem_free(font->buf);

    // Read before the count is lowered; the context may be freed here, so nothing can use it
    // afterwards.
    font_context *ctx = font->ctx;
    if (!--ctx->nr_fonts && ctx->closing)
        font_context_free(ctx);
}

// -- [SECTION] Glyphs -------------------------------------------------------

// The coverage of bitmap pixel (x, y), row 0 the top row, whatever the row
// order and bit depth FreeType handed out; -1 for a depth we cannot read.
static int bitmap_coverage(const FT_Bitmap *bm, unsigned int x, unsigned int y)
{
    // A negative pitch stores the rows bottom-up.
    long pitch = bm->pitch;
    // With 10 rows and a pitch of -4, the top row y = 0 maps to row 9, at byte 36 of the buffer.
    long row = pitch >= 0 ? (long)y : (long)(bm->rows - 1 - y);
    const unsigned char *p = bm->buffer + row * labs(pitch);

    switch (bm->pixel_mode) {
    case FT_PIXEL_MODE_GRAY:
        // num_grays may be below 256; scale to 0..255.
        if (bm->num_grays > 1 && bm->num_grays != 256)
            return p[x] * 255 / (bm->num_grays - 1);
        // Reached with 256 levels, where the byte already is the coverage, and with num_grays of 0
        // or 1, which would make the divisor above -1 or 0.
        return p[x];
    case FT_PIXEL_MODE_MONO:
        // Eight pixels share a byte, leftmost in the highest bit: x = 10 reads byte 1 with mask
        // 0x20.
        return p[x >> 3] & (0x80 >> (x & 7)) ? 255 : 0;
    default:
        return -1;
    }
}

static void font_load_glyph(struct font *font, unsigned char c)
{
    struct glyph *g = &font->glyphs[c];
    FT_Face face = font->face;

    // On this and every later failure loaded stays false, so the next font_get_glyph for the
    // character tries again.
    if (FT_Load_Char(face, c, FT_LOAD_RENDER)) {
        log_err("failed to load glyph %c\n", c);
        return;
    }

    // The slot belongs to the face and is overwritten by the next FT_Load_Char, so all that is
    // needed from it is copied before returning.
    FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap *bm = &slot->bitmap;

    // Tested before the canvas exists, so there is nothing to release. An empty bitmap is let
    // through whatever its mode, as no pixel of it will be read.
    if (bm->width && bm->rows && bm->pixel_mode != FT_PIXEL_MODE_GRAY &&
        bm->pixel_mode != FT_PIXEL_MODE_MONO) {
        log_err("glyph %c: unsupported pixel mode %d\n", c, bm->pixel_mode);
        return;
    }

    cres(canvas *) cres = canvas_new(TEX_FMT_RGBA8, bm->width, bm->rows);
    if (cerr_failed(cres.err))
        return;
    canvas *cv = cres.val;

    for (unsigned int y = 0; y < bm->rows; y++)
        for (unsigned int x = 0; x < bm->width; x++) {
            int cov = bitmap_coverage(bm, x, y);
            if (cov <= 0)
                continue;
            // White with the coverage as alpha lets canvas_blit tint the glyph by plain
            // multiplication: coverage 128 gives an alpha of about 0.5.
            float px[4] = { 1.0f, 1.0f, 1.0f, (float)cov / 255.0f };
            canvas_write(cv, x, y, px);
        }

    // A blank glyph (U+00A0 and the like) has metrics and nothing to show:
    // no texture is made for it.
    if (bm->width && bm->rows) {
        cerr err = texture_init(&g->tex, .renderer = font->renderer);
        if (cerr_failed(err)) {
            canvas_free(cv);
            return;
        }

        err = texture_load(&g->tex, TEX_FMT_RGBA8, bm->width, bm->rows, canvas_data(cv));
        if (cerr_failed(err)) {
            texture_deinit(&g->tex);
            canvas_free(cv);
            return;
        }
    }

    // The glyph takes ownership of the canvas, and font_drop frees it. The entry is filled in only
    // after the texture steps have succeeded.
    g->canvas    = cv;
    g->width     = bm->width;
    g->height    = bm->rows;
    // Advances stay in FreeType's 26.6 units, 64 to the pixel, whereas the bearings are whole
    // pixels; convert before adding them together.
    g->advance_x = (int)slot->advance.x;
    g->advance_y = (int)slot->advance.y;
    g->bearing_x = slot->bitmap_left;
    g->bearing_y = slot->bitmap_top;
    g->loaded    = true;
}

struct glyph *font_get_glyph(struct font *font, unsigned char c)
{
    struct glyph *g = &font->glyphs[c];

    // Glyphs are rasterised on first use and then served from the cache, so the pointer stays
    // valid as long as the font does.
    if (!g->loaded)
        font_load_glyph(font, c);

    return g->loaded ? g : NULL;
}
