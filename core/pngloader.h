// core/pngloader: PNG images decoded from memory or from an asset.
//
// The result is one zero-filled block of `height` rows of libpng's row size,
// top row first, in the PNG's own sample layout (no transformation: palette
// indices stay indices, 16-bit samples stay 16-bit, big-endian). Release it
// with mem_free. Images wider or taller than PNG_MAX_DIMENSION are refused.
//
// The _rgb8 forms are for textures: every colour type and bit depth comes
// out as tightly packed 8-bit RGB, or RGBA when has_alpha is set (palettes
// and grey expanded, 16-bit samples scaled down, a tRNS chunk ignored).
//
// Depends on libpng, core/librarian, core/logger, core/memory.
#pragma once

#include <cstddef>

// -- types ------------------------------------------------------------------

#define PNG_MAX_DIMENSION 16384

// -- functions --------------------------------------------------------------

// Decode PNG data; width, height and has_alpha are set once the header is read.
unsigned char *decode_png(void *buf, size_t size, int *width, int *height, int *has_alpha);
// Read an asset through the asset library and decode it.
unsigned char *fetch_png(const char *name, int *width, int *height, int *has_alpha);
// Decode PNG data into 8-bit RGB, or RGBA when has_alpha is set.
unsigned char *decode_png_rgb8(void *buf, size_t size, int *width, int *height, int *has_alpha);
// Read an asset through the asset library and decode it into 8-bit RGB or RGBA.
unsigned char *fetch_png_rgb8(const char *name, int *width, int *height, int *has_alpha);
