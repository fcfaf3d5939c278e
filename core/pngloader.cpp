// core/pngloader: PNG decoding with libpng.
//
// libpng reports errors by longjmp() back to the last setjmp(): the frames
// between hold no C++ objects with destructors, and what changes after a
// setjmp() is volatile. The reader never hands out bytes past the end of the
// data: a short read is a libpng error, not a half-filled buffer.
#include "core/pngloader.h"
#include "core/librarian.h"
#include "core/logger.h"
#include "core/memory.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <png.h>

// -- types ------------------------------------------------------------------

// The memory source libpng reads through; the signature is checked before.
// It also carries the picture's name and libpng's last error, so a failure
// says which picture failed and why.
struct png_cursor {
    void        *buf;
    size_t      pos;
    size_t      size;
    const char  *name;
    char        reason[128];
};

// The most a deflate stream can inflate to per compressed byte: one
// length-258 match per bit pair of a fixed-code block, just under 1032.
#define PNG_MAX_INFLATE_RATIO 1032

// -- internal declarations --------------------------------------------------

static unsigned char *parse_png(png_structp png, png_infop info, int *width, int *height,
                                int *has_alpha, bool rgb8);
static unsigned char *decode_png_as(const char *name, void *buf, size_t size, int *width,
                                    int *height, int *has_alpha, bool rgb8);
static void png_read_mem(png_structp png, png_bytep data, size_t length);

// -- definitions ------------------------------------------------------------

// The name of data that came without one.
static const char png_unnamed[] = "PNG data";

static void png_error_keep(png_structp png, png_const_charp msg)
{
    auto *cur = (struct png_cursor *)png_get_error_ptr(png);
    snprintf(cur->reason, sizeof(cur->reason), "%s", msg ? msg : "unknown error");
    png_longjmp(png, 1);
}

static void png_warning_named(png_structp png, png_const_charp msg)
{
    auto *cur = (struct png_cursor *)png_get_error_ptr(png);
    log_warn("picture '%s': %s\n", cur->name, msg ? msg : "");
}

static void png_read_mem(png_structp png, png_bytep data, size_t length)
{
    auto *cur = (struct png_cursor *)png_get_io_ptr(png);

    if (length > cur->size - cur->pos)
        png_error(png, "read past the end of the PNG data");

    memcpy(data, (unsigned char *)cur->buf + cur->pos, length);
    cur->pos += length;
}

// Return the bytes of every IDAT chunk of a PNG held whole in memory: the
// most compressed image data the decoder can ever be handed.
static size_t png_idat_bytes(const unsigned char *buf, size_t size)
{
    size_t total = 0;

    for (size_t pos = 8; size - pos >= 8; ) {
        const unsigned char *c = buf + pos;
        size_t len = ((size_t)c[0] << 24) | ((size_t)c[1] << 16) | ((size_t)c[2] << 8) | c[3];
        if (len > size - pos - 8)
            len = size - pos - 8;
        if (!memcmp(c + 4, "IDAT", 4))
            total += len;
        else if (!memcmp(c + 4, "IEND", 4))
            break;
        // length, type, data and CRC
        if (size - pos - 8 - len < 4)
            break;
        pos += 12 + len;
    }

    return total;
}

static unsigned char *parse_png(png_structp png, png_infop info, int *width, int *height,
                                int *has_alpha, bool rgb8)
{
    // libpng's handlers check for a header before them, but skipped chunks
    // are not handled: a file must start with its header all the same.
    auto *cur = (struct png_cursor *)png_get_io_ptr(png);
    if (cur->size < 16 || memcmp((const unsigned char *)cur->buf + 12, "IHDR", 4))
        png_error(png, "the first chunk is not IHDR");

    png_set_sig_bytes(png, 8);
    png_read_info(png, info);

    png_uint_32 w        = png_get_image_width(png, info);
    png_uint_32 h        = png_get_image_height(png, info);
    int color_type       = png_get_color_type(png, info);
    int bit_depth        = png_get_bit_depth(png, info);
    size_t rowbytes      = png_get_rowbytes(png, info);
    // Every stored row, before any transformation.
    size_t image_bytes   = (size_t)h * rowbytes;

    *width     = (int)w;
    *height    = (int)h;
    *has_alpha = !!(color_type & PNG_COLOR_MASK_ALPHA);
    log_debug("image %dx%u color_type %d bit_depth %d rowbytes %d\n", (int)w, h, color_type,
              bit_depth, (int)rowbytes);

    if (rgb8) {
        // Textures take 8-bit RGB or RGBA. A tRNS chunk is dropped rather
        // than turned into alpha, so the pixel size follows has_alpha.
        png_set_expand(png);
        png_set_scale_16(png);
        png_set_gray_to_rgb(png);
        if (!*has_alpha)
            png_set_strip_alpha(png);
        png_set_interlace_handling(png);
    }

    png_read_update_info(png, info);

    // The rows as they come out of the transformations.
    if (rgb8)
        rowbytes = png_get_rowbytes(png, info);

    png_bytep *volatile rows       = NULL;
    unsigned char *volatile pixels = NULL;

    if (setjmp(png_jmpbuf(png))) {
        log_err("picture '%s' can't be read: %s\n", cur->name, cur->reason);
        png_destroy_read_struct(&png, &info, NULL);
        mem_free(rows);
        mem_free(pixels);
        return NULL;
    }

    // The user limits bound width and height; check the block size anyway.
    size_t total;
    if (!w || !h || !rowbytes || __builtin_mul_overflow((size_t)h, rowbytes, &total))
        png_error(png, "image size out of range");
    if (rgb8 && (png_get_bit_depth(png, info) != 8 ||
                 png_get_channels(png, info) != (*has_alpha ? 4 : 3)))
        png_error(png, "image did not expand to 8-bit RGB or RGBA");

    // The header alone may promise gigabytes: nothing is allocated for rows
    // that the compressed data at hand could never fill.
    size_t idat = png_idat_bytes((const unsigned char *)cur->buf, cur->size);
    if (idat < image_bytes / PNG_MAX_INFLATE_RATIO)
        png_error(png, "image data too short for the image size");

    rows   = (png_bytep *)mem_alloc(sizeof(png_bytep), .nr = h);
    pixels = (unsigned char *)mem_alloc(rowbytes, .nr = h);
    if (!rows || !pixels)
        png_error(png, "out of memory for the image");

    for (png_uint_32 i = 0; i < h; i++)
        rows[i] = pixels + (size_t)i * rowbytes;

    png_read_image(png, rows);

    png_destroy_read_struct(&png, &info, NULL);
    mem_free(rows);
    return pixels;
}

static unsigned char *decode_png_as(const char *name, void *buf, size_t size, int *width,
                                    int *height, int *has_alpha, bool rgb8)
{
    struct png_cursor cur = { .buf = buf, .pos = 8, .size = size, .name = name, .reason = "" };

    if (size < 8 || png_sig_cmp((png_const_bytep)buf, 0, 8)) {
        log_err("picture '%s' is not a PNG file\n", name);
        return NULL;
    }

    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &cur, png_error_keep,
                                             png_warning_named);
    png_infop info  = png ? png_create_info_struct(png) : NULL;
    if (!png || !info) {
        log_err_abort("failed: %ld\n", 1L);
        if (png)
            png_destroy_read_struct(&png, NULL, NULL);
        return NULL;
    }

    png_set_user_limits(png, PNG_MAX_DIMENSION, PNG_MAX_DIMENSION);
    // libpng buffers an ancillary chunk it knows whole, at the size its
    // header claims (only warning when that is gigabytes). Nothing here reads
    // texts, profiles or the like: every chunk but IHDR, PLTE, tRNS, IDAT
    // and IEND is skipped unread.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, NULL, -1);

    if (setjmp(png_jmpbuf(png))) {
        log_err("picture '%s' can't be read: %s\n", name, cur.reason);
        png_destroy_read_struct(&png, &info, NULL);
        return NULL;
    }

    png_set_read_fn(png, &cur, png_read_mem);
    return parse_png(png, info, width, height, has_alpha, rgb8);
}

unsigned char *decode_png(void *buf, size_t size, int *width, int *height, int *has_alpha)
{
    return decode_png_as(png_unnamed, buf, size, width, height, has_alpha, false);
}

unsigned char *decode_png_rgb8(void *buf, size_t size, int *width, int *height, int *has_alpha)
{
    return decode_png_as(png_unnamed, buf, size, width, height, has_alpha, true);
}

// Read a picture's file; a refused one has been named with its reason by
// the library, a missing one is named here.
static struct lib_handle *fetch_picture(const char *name, void **buf, size_t *size)
{
    cerr why;
    struct lib_handle *lh = lib_read_file(RES_ASSET, name, buf, size, &why);
    if (lh && lh->state != RES_ERROR)
        return lh;
    if (lh)
        ref_put_last(lh);
    if (!lh && why.err == CERR_NOT_FOUND)
        log_warn("picture '%s' can't be read: it is neither in the archive nor on the disk\n", name);
    return NULL;
}

unsigned char *fetch_png(const char *name, int *width, int *height, int *has_alpha)
{
    void *buf;
    size_t size;

    CU(cleanup__lib_handlep) struct lib_handle *lh = fetch_picture(name, &buf, &size);
    if (!lh)
        return NULL;

    return decode_png_as(name, buf, size, width, height, has_alpha, false);
}

unsigned char *fetch_png_rgb8(const char *name, int *width, int *height, int *has_alpha)
{
    void *buf;
    size_t size;

    CU(cleanup__lib_handlep) struct lib_handle *lh = fetch_picture(name, &buf, &size);
    if (!lh)
        return NULL;

    return decode_png_as(name, buf, size, width, height, has_alpha, true);
}
