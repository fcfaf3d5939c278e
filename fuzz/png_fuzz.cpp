// fuzz/png_fuzz.cpp: PNG decoding, in the image's own layout and as 8-bit
// RGB or RGBA.
//
// A decoded image has the size its header gives, within the decoder's
// limits, and every byte of its pixel block is there to be read.
#include "fuzz/fuzz.h"

#include "core/memory.h"
#include "core/pngloader.h"

// Bytes of one stored row of the image, from the header at the start of
// the data: width, bit depth and colour type of the IHDR chunk.
static size_t header_rowbytes(const uint8_t *data, size_t width)
{
    int depth = data[24], type = data[25];
    int channels = type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1;
    return (width * (size_t)channels * (size_t)depth + 7) / 8;
}

static unsigned touch(const unsigned char *px, size_t len)
{
    unsigned sum = 0;
    for (size_t i = 0; i < len; i++)
        sum += px[i];
    return sum;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The decoder takes a mutable buffer; it must not write to it.
    auto *buf = (unsigned char *)malloc(size ? size : 1);
    FUZZ_CHECK(buf);
    memcpy(buf, data, size);

    for (bool rgb8 : { false, true }) {
        int w = 0, h = 0, alpha = 0;
        unsigned char *px = rgb8 ? decode_png_rgb8(buf, size, &w, &h, &alpha)
                                 : decode_png(buf, size, &w, &h, &alpha);
        if (!px)
            continue;

        FUZZ_CHECK(size >= 33 && !memcmp(data + 12, "IHDR", 4));
        FUZZ_CHECK(w >= 1 && w <= PNG_MAX_DIMENSION && h >= 1 && h <= PNG_MAX_DIMENSION);
        size_t rowbytes = rgb8 ? (size_t)w * (alpha ? 4 : 3) : header_rowbytes(data, (size_t)w);
        volatile unsigned sum = touch(px, rowbytes * (size_t)h);
        (void)sum;
        mem_free(px);
    }

    FUZZ_CHECK(!memcmp(buf, data, size));
    free(buf);
    return 0;
}
