// core/render-common: texture format table, std140 packing, default textures.
//
// [SECTION] Texture formats
// [SECTION] Texture texts
// [SECTION] Std140 packing
// [SECTION] Default textures
//
// Nothing here touches the GPU directly: the default textures go through the
// texture operations of the backend.
#include "core/render-common.h"

#include "core/logger.h"
#include "core/util.h"

#include <cstring>
#include <iterator>

// -- [SECTION] Texture formats ----------------------------------------------

const texture_format_desc texture_format_table[TEX_FMT_MAX] = {
    { "RGBA8",        1, 4 },
    { "RGB8",         1, 3 },
    { "RGBA8_sRGB",   1, 4 },
    { "RGB8_sRGB",    1, 3 },
    { "RGBA16F",      2, 4 },
    { "RGB16F",       2, 3 },
    { "RGBA32F",      4, 4 },
    { "RGB32F",       4, 3 },
    { "DEPTH16F",     2, 1 },
    { "DEPTH24F",     3, 1 },
    { "DEPTH32F",     4, 1 },
    { "R8",           1, 1 },
    { "R16F",         2, 1 },
    { "R32F",         4, 1 },
    { "RG8",          1, 2 },
    { "RG16F",        2, 2 },
    { "RG32F",        4, 2 },
    { "R32UI",        4, 1 },
    { "RG32UI",       4, 2 },
    { "RGBA32UI",     4, 4 },
    { NULL,           0, 0 },
    { NULL,           0, 0 },
    { NULL,           0, 0 },
};

static inline bool format_in_range(texture_format format)
{
    return (unsigned int)format < TEX_FMT_MAX;
}

const char *texture_format_string(texture_format format)
{
    return format_in_range(format) ? texture_format_table[format].name : "<invalid>";
}

size_t texture_format_comp_size(texture_format format)
{
    return format_in_range(format) ? texture_format_table[format].comp_size : 0;
}

size_t texture_format_nr_comps(texture_format format)
{
    return format_in_range(format) ? texture_format_table[format].nr_comps : 0;
}

// -- [SECTION] Texture texts ------------------------------------------------

// Only the kinds a debug listing can meet have a text: no module makes 1D
// textures, and an index past a table is answered, not read.
static const char *const texture_type_str[] = { "2D", "2D array", "3D" };
static const char *const texture_wrap_str[] = {
    "clamp edge", "clamp border", "repeat", "mirrored repeat",
};
static const char *const texture_filter_str[] = { "linear", "nearest" };

const char *texture_type_string(texture_type type)
{
    if ((unsigned int)type >= std::size(texture_type_str))
        return "<invalid>";
    return texture_type_str[type];
}

const char *texture_wrap_string(texture_wrap wrap)
{
    if ((unsigned int)wrap >= std::size(texture_wrap_str))
        return "<invalid>";
    return texture_wrap_str[wrap];
}

const char *texture_filter_string(texture_filter filter)
{
    if ((unsigned int)filter >= std::size(texture_filter_str))
        return "<invalid>";
    return texture_filter_str[filter];
}

// -- [SECTION] Std140 packing -----------------------------------------------

size_t type_storage_size(data_type type)
{
    size_t size = data_type_size(type);
    if (!size)
        vorn_unreachable();

    // Matrix columns take a vec4 slot each.
    if (type == DT_MAT2)
        return 2 * data_type_size(DT_VEC4);
    if (type == DT_MAT3)
        return 3 * data_type_size(DT_VEC4);
    return size;
}

cerr std140_set(void *data, size_t buf_size, bool *dirty, data_type type, size_t *offset,
                size_t *size, unsigned int count, const void *value)
{
    size_t elem    = data_type_size(type);
    size_t storage = type_storage_size(type);
    bool changed   = *dirty;
    cerr err       = cerr_ok();

    // The destination comes from the offset as the caller passed it.
    unsigned char *dst = value ? (unsigned char *)data + *offset : NULL;
    const unsigned char *src = (const unsigned char *)value;

    *offset = *size;

    // Array elements are padded to a vec4.
    if (storage < 16 && count > 1)
        storage = 16;

    if (storage == 8)
        *offset = (*offset + 7) & ~(size_t)7;
    else if (storage > 4)
        *offset = (*offset + 15) & ~(size_t)15;

    *size = *offset;

    for (unsigned int i = 0; i < count; i++) {
        if (value) {
            if (*size + storage > buf_size) {
                err = cerr_error(CERR_BUFFER_OVERRUN);
                break;
            }

            if (type == DT_MAT2 || type == DT_MAT3) {
                int cols = type == DT_MAT2 ? 2 : 3;
                size_t col = type == DT_MAT2 ? 8 : 12;
                unsigned char *d = dst;
                for (int c = 0; c < cols; c++, src += col, d += 16)
                    if (memcmp(d, src, col)) {
                        memcpy(d, src, col);
                        changed = true;
                    }
                dst += storage;
            } else {
                // Compare first: an unchanged value costs no store into the
                // GPU-visible memory.
                if (memcmp(dst, src, elem)) {
                    memcpy(dst, src, elem);
                    changed = true;
                }
                src += elem;
                dst += storage;
            }
        }

        *size += storage;
    }

    *dirty = changed;
    return err;
}

bool std140_same(const void *data, size_t buf_size, data_type type, size_t offset,
                 unsigned int count, const void *value)
{
    size_t elem    = data_type_size(type);
    size_t storage = type_storage_size(type);
    if (storage < 16 && count > 1)
        storage = 16;
    if (!data || !value || !count || offset > buf_size || count > (buf_size - offset) / storage)
        return false;

    const unsigned char *dst = (const unsigned char *)data + offset;
    const unsigned char *src = (const unsigned char *)value;
    for (unsigned int i = 0; i < count; i++, dst += storage) {
        if (type == DT_MAT2 || type == DT_MAT3) {
            int cols = type == DT_MAT2 ? 2 : 3;
            size_t col = type == DT_MAT2 ? 8 : 12;
            for (int c = 0; c < cols; c++, src += col)
                if (memcmp(dst + c * 16, src, col))
                    return false;
        } else {
            if (memcmp(dst, src, elem))
                return false;
            src += elem;
        }
    }
    return true;
}

// -- [SECTION] Default textures ---------------------------------------------

static texture_t _white_pixel;
static texture_t _black_pixel;
static texture_t _transparent_pixel;

texture_t *white_pixel(void)       { return &_white_pixel; }
texture_t *black_pixel(void)       { return &_black_pixel; }
texture_t *transparent_pixel(void) { return &_transparent_pixel; }

cerr texture_pixel_init(renderer_t *r, texture_t *tex, float color[4])
{
    cerr err = texture_init(tex, .renderer = r);
    if (cerr_failed(err))
        return err;

    texture_format format = TEX_FMT_RGBA8;
    if (texture_format_supported(TEX_FMT_RGBA32F))
        for (int i = 0; i < 4; i++)
            if (color[i] > 1.0f) {
                format = TEX_FMT_RGBA32F;
                break;
            }

    if (format == TEX_FMT_RGBA32F)
        return texture_load(tex, format, 1, 1, color);

    // Below 0 or not a number has no byte: such a component is 0, never a
    // conversion out of range.
    unsigned char rgba[4];
    for (int i = 0; i < 4; i++)
        rgba[i] = color[i] > 0.0f ? (unsigned char)((double)color[i] * 255.0) : 0;

    return texture_load(tex, format, 1, 1, rgba);
}

void textures_init(renderer_t *r)
{
    float white[4] = { 1, 1, 1, 1 };
    float black[4] = { 0, 0, 0, 1 };
    float transparent[4] = { 0, 0, 0, 0 };

    cerr werr = texture_pixel_init(r, &_white_pixel, white);
    cerr berr = texture_pixel_init(r, &_black_pixel, black);
    cerr terr = texture_pixel_init(r, &_transparent_pixel, transparent);

    if (cerr_failed(werr) || cerr_failed(berr) || cerr_failed(terr))
        log_err_abort("failed: %d/%d/%d\n", werr.err, berr.err, terr.err);

    texture_set_name(&_white_pixel, "white pixel");
    texture_set_name(&_black_pixel, "black pixel");
    texture_set_name(&_transparent_pixel, "transparent pixel");
}

void textures_done(void)
{
    // The three are embedded records: texture_done would leave them alone,
    // so their images and samplers are given back here while the GL context
    // still exists.
    texture_deinit(&_white_pixel);
    texture_deinit(&_black_pixel);
    texture_deinit(&_transparent_pixel);
}
