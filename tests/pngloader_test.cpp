// Tests of PNG decoding. Images are made here with libpng's writer.
#include <gtest/gtest.h>

#include "core/librarian.h"
#include "core/memory.h"
#include "core/pngloader.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <png.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

// One test image: its format, how encode() writes it and what the decoder should report.
// make_pixels() and encode() both trust rowbytes to be the packed row size, width * channels *
// bit_depth rounded up to whole bytes, and never compute it themselves. For 5 pixels of 4-bit grey
// that is 20 bits, so 3 bytes.
struct png_spec {
    const char  *what;
    int         width, height;
    int         color_type;
    int         bit_depth;
    bool        interlace;
    int         palette;    // palette entries (palette images)
    int         trns;       // transparency entries (palette images)
    // Expected value of the decoder's alpha output. It stays 0 for a palette image even with tRNS
    // entries, because the raw form returns the indices and not the colours behind them.
    int         want_alpha;
    size_t      rowbytes;
};

// Samples per pixel as stored in the file, used to work out how many bits of a row are real.
int channels(int color_type)
{
    switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:       return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB:        return 3;
    case PNG_COLOR_TYPE_RGBA:       return 4;
    default:                        return 1;   // palette indices
    }
}

// Sample bytes for an image: every byte differs from its neighbours, and
// palette indices stay below the palette size.
std::vector<unsigned char> make_pixels(const png_spec &s)
{
    std::vector<unsigned char> px(s.rowbytes * s.height);
    // The step of 37 modulo 256 makes neighbours differ, so a shifted or repeated byte shows up in
    // a memcmp: 11, 48, 85 and so on.
    for (size_t i = 0; i < px.size(); i++)
        px[i] = (unsigned char)(i * 37 + 11);

    if (s.color_type == PNG_COLOR_TYPE_PALETTE) {
        // Each packed index must name a palette entry.
        int per_byte = 8 / s.bit_depth;
        // Keeps an index within its bit field, so that it can't spill into the neighbouring
        // pixel's bits when it is shifted into place.
        unsigned mask = (1u << s.bit_depth) - 1;
        for (size_t i = 0; i < px.size(); i++) {
            unsigned char b = 0;
            for (int k = 0; k < per_byte; k++) {
                // Indices count up through the palette and wrap at its size. With 4 entries at 2
                // bits, each byte holds 0, 1, 2, 3, which packs to 0x1b; with 6 entries at 8 bits,
                // the bytes run 0 to 5 and start again.
                unsigned idx = ((i * per_byte + k) % s.palette) & mask;
                // PNG packs the leftmost pixel into the highest bits. At 2 bits, k = 0 shifts by 6
                // and k = 3 by 0.
                b |= idx << (8 - s.bit_depth * (k + 1));
            }
            px[i] = b;
        }
    }

    // Bits past the last pixel of a row are padding: libpng leaves them 0.
    size_t bits = (size_t)s.width * channels(s.color_type) * s.bit_depth;
    // The tests compare whole rows with memcmp, so the padding has to match too. Seven 2-bit
    // pixels take 14 bits: 14 % 8 = 6 bits of the last byte are used, the mask is 0xfc, and 0x1b
    // becomes 0x18. Rows that end on a byte boundary need no mask.
    if (bits % 8)
        for (int y = 0; y < s.height; y++)
            px[y * s.rowbytes + s.rowbytes - 1] &= (unsigned char)(0xff << (8 - bits % 8));

    return px;
}

// libpng's output hook. libpng hands over the file in pieces and in order, so appending each one
// rebuilds it. The io pointer is the vector that encode() registered.
void write_cb(png_structp png, png_bytep data, size_t len)
{
    auto *out = (std::vector<unsigned char> *)png_get_io_ptr(png);
    out->insert(out->end(), data, data + len);
}

// Must exist although there is nothing to flush: given NULL, libpng would fall back to its own
// flush, which treats the io pointer as a FILE.
void flush_cb(png_structp) {}

// Writes px as a complete PNG file in memory. px must hold rowbytes * height bytes in PNG's own
// layout, that is packed low depths and big-endian 16-bit samples, since no libpng transformation
// is set. It is not const only because libpng takes non-const row pointers.
std::vector<unsigned char> encode(const png_spec &s, std::vector<unsigned char> &px)
{
    std::vector<unsigned char> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, write_cb, flush_cb);
    png_set_IHDR(png, info, s.width, s.height, s.bit_depth, s.color_type,
                 s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);

    if (s.color_type == PNG_COLOR_TYPE_PALETTE) {
        // Both pal and alpha are gone before png_write_info() runs. That works because the png_set
        // calls copy the arrays into libpng's own structures.
        std::vector<png_color> pal(s.palette);
        for (int i = 0; i < s.palette; i++)
            pal[i] = { (png_byte)(i * 40), (png_byte)(255 - i * 40), (png_byte)(i * 7) };
        png_set_PLTE(png, info, pal.data(), s.palette);
        if (s.trns) {
            // Covers just the first s.trns palette entries. PNG treats the entries after them as
            // opaque.
            std::vector<png_byte> alpha(s.trns, 128);
            png_set_tRNS(png, info, alpha.data(), s.trns, NULL);
        }
    }

    std::vector<png_bytep> rows(s.height);
    for (int y = 0; y < s.height; y++)
        rows[y] = px.data() + y * s.rowbytes;

    png_write_info(png, info);
    // Takes full-size rows for interlaced images as well: png_write_image() makes the Adam7 passes
    // itself, going over the same row pointers each time.
    png_write_image(png, rows.data());
    png_write_end(png, NULL);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Decode from an exact-size heap copy, so any read past the end shows.
unsigned char *decode(const std::vector<unsigned char> &data, size_t len, int *w, int *h, int *a)
{
    // malloc(0) may return NULL, so an empty input still gets one byte. len may be smaller than
    // the data, which is how the tests cut a file short, but it must not be larger. The caller
    // releases the returned pixels with mem_free().
    auto *copy = (unsigned char *)malloc(len ? len : 1);
    memcpy(copy, data.data(), len);
    unsigned char *px = decode_png(copy, len, w, h, a);
    free(copy);
    return px;
}

// Offset just past the last IDAT chunk (its CRC included).
size_t end_of_image_data(const std::vector<unsigned char> &png)
{
    // Starts behind the 8-byte signature. A chunk is 4 bytes of length, 4 of type, the data and 4
    // of CRC, hence the step of 12 + len. A later IDAT overwrites end, so the last one counts;
    // without any, the result is 0.
    size_t off = 8, end = 0;
    while (off + 8 <= png.size()) {
        uint32_t len = (png[off] << 24) | (png[off + 1] << 16) | (png[off + 2] << 8) | png[off + 3];
        if (!memcmp(&png[off + 4], "IDAT", 4))
            end = off + 12 + len;
        off += 12 + len;
    }
    return end;
}

// One chunk: length, type, data and CRC.
void put_chunk(std::vector<unsigned char> &out, const char *type, const std::vector<unsigned char> &data)
{
    uint32_t len = (uint32_t)data.size();
    for (int i = 3; i >= 0; i--)
        out.push_back((unsigned char)(len >> (i * 8)));
    // The CRC covers the type and the data but not the length, so the start is noted once the
    // length is written.
    size_t at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    uint32_t crc = (uint32_t)crc32(0, out.data() + at, (uInt)(out.size() - at));
    for (int i = 3; i >= 0; i--)
        out.push_back((unsigned char)(crc >> (i * 8)));
}

// A PNG whose header promises a width x height image, followed by `idat`
// bytes of (not necessarily valid) image data.
std::vector<unsigned char> header_only(uint32_t width, uint32_t height, int bit_depth,
                                       int color_type, size_t idat)
{
    std::vector<unsigned char> out = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    std::vector<unsigned char> ihdr;
    for (uint32_t v : { width, height })
        for (int i = 3; i >= 0; i--)
            ihdr.push_back((unsigned char)(v >> (i * 8)));
    // The five bytes after width and height complete the 13-byte IHDR: depth, colour type, then
    // compression, filter and interlace methods, all 0. Zero for the last means not interlaced.
    ihdr.insert(ihdr.end(), { (unsigned char)bit_depth, (unsigned char)color_type, 0, 0, 0 });
    put_chunk(out, "IHDR", ihdr);
    // The filler goes through put_chunk() and so has a correct CRC. A refusal therefore can't be
    // put down to a damaged chunk. With idat = 0 there is still an IDAT chunk, just an empty one.
    put_chunk(out, "IDAT", std::vector<unsigned char>(idat, 0x78));
    put_chunk(out, "IEND", {});
    return out;
}

} // namespace

// Checks both sides of the plausibility test: headers that claim too much are refused, and a real
// image that compresses extremely well is not. Deflate can't expand data more than about 1032
// times, so 30 KiB yields at most some 30.2 MiB, just short of the 32 MiB the third case promises.
TEST(pngloader, header_size_is_checked_against_the_image_data)
{
    // Headers that promise far more pixels than their image data could
    // inflate to are refused before any pixel block is allocated.
    struct {
        const char  *what;
        uint32_t    w, h;
        int         depth, type;
        size_t      idat;
    } cases[] = {
        { "2 GiB, no image data", PNG_MAX_DIMENSION, PNG_MAX_DIMENSION, 16, PNG_COLOR_TYPE_RGBA, 0 },
        { "2 GiB, 1 KiB of data", PNG_MAX_DIMENSION, PNG_MAX_DIMENSION, 16, PNG_COLOR_TYPE_RGBA, 1024 },
        { "32 MiB of 1-bit grey, 30 KiB of data", PNG_MAX_DIMENSION, PNG_MAX_DIMENSION, 1,
          PNG_COLOR_TYPE_GRAY, 30 * 1024 },
    };

    for (auto &c : cases) {
        std::vector<unsigned char> file = header_only(c.w, c.h, c.depth, c.type, c.idat);
        // Both entry points have to make the check, so each file goes through the raw and the rgb8
        // decoder.
        for (bool rgb8 : { false, true }) {
            int w = 0, h = 0, a = 0;
            testing::internal::CaptureStderr();
            unsigned char *out = rgb8 ? decode_png_rgb8(file.data(), file.size(), &w, &h, &a)
                                      : decode_png(file.data(), file.size(), &w, &h, &a);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(out, nullptr) << c.what;
            EXPECT_NE(err.find("image data too short for the image size"), std::string::npos)
                << c.what << ": " << err;
            // The width is reported even though the decode fails, which shows that the header was
            // accepted and the refusal came after it.
            EXPECT_EQ(w, (int)c.w) << c.what;
            mem_free(out);
        }
    }

    // A large image of one grey compresses about a thousand to one, and
    // still decodes.
    png_spec s = { "grey 8", 4096, 4096, PNG_COLOR_TYPE_GRAY, 8, false, 0, 0, 0, 4096 };
    std::vector<unsigned char> px(s.rowbytes * s.height, 0);
    std::vector<unsigned char> file = encode(s, px);
    // Makes sure the image really is an extreme case: 16 MiB of pixels must shrink to less than
    // 33,554 bytes, or the decode below would prove little.
    ASSERT_LT(file.size(), px.size() / 500);
    int w, h, a;
    unsigned char *out = decode(file, file.size(), &w, &h, &a);
    ASSERT_NE(out, nullptr);
    // The last byte of the last row, so the block must extend to the full image size.
    EXPECT_EQ(out[px.size() - 1], 0);
    mem_free(out);
}

TEST(pngloader, chunks_it_does_not_use_are_skipped_but_the_header_comes_first)
{
    // Holds the decoder to PNG's chunk order: an ancillary chunk is harmless after IHDR, but
    // nothing may stand between the signature and IHDR.
    png_spec s = { "rgba", 5, 4, PNG_COLOR_TYPE_RGBA, 8, false, 0, 0, 1, 20 };
    std::vector<unsigned char> px = make_pixels(s);
    std::vector<unsigned char> file = encode(s, px);

    // A text chunk after the header is passed over.
    std::vector<unsigned char> with_text(file.begin(), file.begin() + 33);
    // The cut at 33 falls right after IHDR: 8 bytes of signature plus 12 + 13 for the chunk. The
    // text data is a keyword, a zero byte and the text.
    put_chunk(with_text, "tEXt", { 'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'x' });
    with_text.insert(with_text.end(), file.begin() + 33, file.end());
    int w, h, a;
    unsigned char *out = decode(with_text, with_text.size(), &w, &h, &a);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(memcmp(out, px.data(), px.size()), 0);
    mem_free(out);

    // Before the header, it makes the file invalid.
    std::vector<unsigned char> text_first(file.begin(), file.begin() + 8);
    // Here the cut is at 8, directly after the signature. The chunk itself is the same valid one
    // as before, so only its position can cause the error.
    put_chunk(text_first, "tEXt", { 'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'x' });
    text_first.insert(text_first.end(), file.begin() + 8, file.end());
    testing::internal::CaptureStderr();
    EXPECT_EQ(decode(text_first, text_first.size(), &w, &h, &a), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("the first chunk is not IHDR"), std::string::npos) << err;
}

TEST(pngloader, allocation_failure_is_a_decoding_failure)
{
    png_spec s = { "rgba interlaced", 13, 11, PNG_COLOR_TYPE_RGBA, 8, true, 0, 0, 1, 52 };
    std::vector<unsigned char> px = make_pixels(s);
    std::vector<unsigned char> file = encode(s, px);

    // Each allocation of a decode (logging's included) fails in turn: no
    // abort, no leak, only failed decodes.
    for (int rgb8 = 0; rgb8 < 2; rgb8++) {
        int failed = 0;
        // Once n passes the number of allocations a decode makes, the decodes succeed. The loop
        // therefore can't demand 32 failures, and the check after it asks for at least one.
        for (long n = 0; n < 32; n++) {
            int w, h, a;
            testing::internal::CaptureStderr();
            mem_fail_inject(n);
            unsigned char *out = rgb8 ? decode_png_rgb8(file.data(), file.size(), &w, &h, &a)
                                      : decode_png(file.data(), file.size(), &w, &h, &a);
            // Injection is switched back before the captured text is fetched, so that only the
            // decoder call runs under it and not gtest's own work.
            mem_fail_inject(-1);
            testing::internal::GetCapturedStderr();
            failed += !out;
            mem_free(out);
        }
        EXPECT_GT(failed, 0) << rgb8;
    }
}

TEST(pngloader, colour_types_and_bit_depths)
{
    // Each rowbytes is worked out by hand from the format: 13 one-bit pixels need 2 bytes, two
    // 16-bit RGB pixels need 2 * 3 * 2 = 12.
    const png_spec cases[] = {
        { "rgba8 3x2", 3, 2, PNG_COLOR_TYPE_RGBA, 8, false, 0, 0, 1, 12 },
        { "rgb8 3x2", 3, 2, PNG_COLOR_TYPE_RGB, 8, false, 0, 0, 0, 9 },
        { "grey+alpha 8", 5, 3, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, 0, 0, 1, 10 },
        { "grey 8", 4, 4, PNG_COLOR_TYPE_GRAY, 8, false, 0, 0, 0, 4 },
        { "grey 1, packed", 13, 3, PNG_COLOR_TYPE_GRAY, 1, false, 0, 0, 0, 2 },
        { "grey 4, packed", 5, 2, PNG_COLOR_TYPE_GRAY, 4, false, 0, 0, 0, 3 },
        { "grey 16", 3, 2, PNG_COLOR_TYPE_GRAY, 16, false, 0, 0, 0, 6 },
        { "rgb16", 2, 2, PNG_COLOR_TYPE_RGB, 16, false, 0, 0, 0, 12 },
        { "rgba16", 2, 3, PNG_COLOR_TYPE_RGBA, 16, false, 0, 0, 1, 16 },
        { "palette 8 + tRNS", 4, 2, PNG_COLOR_TYPE_PALETTE, 8, false, 6, 3, 0, 4 },
        { "palette 2, packed", 7, 2, PNG_COLOR_TYPE_PALETTE, 2, false, 4, 0, 0, 2 },
        { "rgb8 interlaced", 9, 7, PNG_COLOR_TYPE_RGB, 8, true, 0, 0, 0, 27 },
        { "rgba8 1x1", 1, 1, PNG_COLOR_TYPE_RGBA, 8, false, 0, 0, 1, 4 },
    };

    for (const png_spec &s : cases) {
        std::vector<unsigned char> px = make_pixels(s);
        std::vector<unsigned char> file = encode(s, px);

        // Start values that no successful decode gives, so an output left unwritten fails the
        // checks.
        int w = -1, h = -1, a = -1;
        unsigned char *out = decode(file, file.size(), &w, &h, &a);
        ASSERT_NE(out, nullptr) << s.what;
        EXPECT_EQ(w, s.width) << s.what;
        EXPECT_EQ(h, s.height) << s.what;
        EXPECT_EQ(a, s.want_alpha) << s.what;
        // Top row first, samples as stored: 16-bit most significant byte
        // first, palette indices unexpanded, low depths packed.
        EXPECT_EQ(memcmp(out, px.data(), px.size()), 0) << s.what;
        mem_free(out);
    }
}

TEST(pngloader, rgba_pixels_in_order)
{
    png_spec s = { "rgba", 3, 2, PNG_COLOR_TYPE_RGBA, 8, false, 0, 0, 1, 12 };
    // Written out by hand rather than taken from make_pixels(), so a swap of channels, pixels or
    // rows can be read straight from the failure output. Pixels with alpha 0 and 4 also show that
    // colours are not multiplied by alpha.
    std::vector<unsigned char> px = {
        255, 0, 0, 255,    0, 255, 0, 128,   0, 0, 255, 0,
        1, 2, 3, 4,        5, 6, 7, 8,       9, 10, 11, 12,
    };
    std::vector<unsigned char> file = encode(s, px);

    int w, h, a;
    unsigned char *out = decode(file, file.size(), &w, &h, &a);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 24), px);
    mem_free(out);
}

TEST(pngloader, not_a_png)
{
    png_spec s = { "rgb", 2, 2, PNG_COLOR_TYPE_RGB, 8, false, 0, 0, 0, 6 };
    std::vector<unsigned char> px = make_pixels(s);
    std::vector<unsigned char> file = encode(s, px);
    std::vector<unsigned char> jpeg = { 0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0 };

    // The length is kept apart from the data so that a good file can be cut. Seven bytes is one
    // short of the signature, while the JPEG start is long enough and fails on its content.
    struct {
        const char *what;
        std::vector<unsigned char> data;
        size_t len;
    } cases[] = {
        { "7 bytes", file, 7 },
        { "nothing", file, 0 },
        { "jpeg", jpeg, jpeg.size() },
    };

    for (auto &c : cases) {
        int w = -5, h = -6, a = -7;
        testing::internal::CaptureStderr();
        EXPECT_EQ(decode(c.data, c.len, &w, &h, &a), nullptr) << c.what;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("picture 'PNG data' is not a PNG file\n"), std::string::npos) << err;
        // Without a PNG signature the outputs must stay untouched. Three different start values
        // would also reveal a mix-up between them.
        EXPECT_EQ(w, -5);
        EXPECT_EQ(h, -6);
        EXPECT_EQ(a, -7);
    }
}

TEST(pngloader, short_data_is_an_error)
{
    png_spec s = { "rgba", 40, 30, PNG_COLOR_TYPE_RGBA, 8, false, 0, 0, 1, 160 };
    std::vector<unsigned char> px = make_pixels(s);
    std::vector<unsigned char> file = encode(s, px);
    size_t idat_end = end_of_image_data(file);
    // Guards the loop below against running on next to nothing. It also keeps idat_end - 20 above
    // 33, so the two ranges with a checked message don't overlap.
    ASSERT_GT(idat_end, 60u);

    // Every cut before the end of the image data fails; none reads past
    // the bytes it was given (the copy is exactly that long).
    for (size_t len = 8; len < idat_end; len++) {
        int w, h, a;
        testing::internal::CaptureStderr();
        unsigned char *out = decode(file, len, &w, &h, &a);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, nullptr) << len;
        mem_free(out);

        // A cut inside the pixel data fails while the rows are read.
        if (len > idat_end - 20) {
            EXPECT_NE(err.find("picture 'PNG data' can't be read: "), std::string::npos) << len << err;
        }
        // A cut inside the header fails before.
        if (len < 33) {
            EXPECT_NE(err.find("picture 'PNG data' can't be read: "), std::string::npos) << len << err;
        }
    }

    // The whole data decodes, its last byte included.
    int w, h, a;
    unsigned char *out = decode(file, file.size(), &w, &h, &a);
    ASSERT_NE(out, nullptr);
    mem_free(out);
}

TEST(pngloader, corrupt_pixel_data)
{
    png_spec s = { "rgb", 16, 16, PNG_COLOR_TYPE_RGB, 8, false, 0, 0, 0, 48 };
    std::vector<unsigned char> px = make_pixels(s);
    std::vector<unsigned char> file = encode(s, px);
    size_t idat_end = end_of_image_data(file);

    // A damaged byte in the compressed rows breaks the chunk's CRC.
    file[idat_end - 8] ^= 0x55;
    int w = 0, h = 0, a = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(decode(file, file.size(), &w, &h, &a), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("picture 'PNG data' can't be read: IDAT: "), std::string::npos) << err;
    // The header had been read.
    EXPECT_EQ(w, 16);
    EXPECT_EQ(h, 16);
}

TEST(pngloader, oversized_images_are_refused)
{
    // The limit is inclusive and applies to each side on its own: exactly PNG_MAX_DIMENSION
    // passes, one more fails. The other side is 1 pixel, so the images stay tiny and their total
    // size can't be the reason for a refusal.
    struct {
        int w, h;
        bool ok;
    } cases[] = {
        { PNG_MAX_DIMENSION, 1, true },
        { 1, PNG_MAX_DIMENSION, true },
        { PNG_MAX_DIMENSION + 1, 1, false },
        { 1, PNG_MAX_DIMENSION + 1, false },
    };

    for (auto &c : cases) {
        png_spec s = { "grey 1", c.w, c.h, PNG_COLOR_TYPE_GRAY, 1, false, 0, 0, 0,
                       (size_t)(c.w + 7) / 8 };
        std::vector<unsigned char> px(s.rowbytes * s.height, 0);
        std::vector<unsigned char> file = encode(s, px);

        int w, h, a;
        testing::internal::CaptureStderr();
        unsigned char *out = decode(file, file.size(), &w, &h, &a);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(!!out, c.ok) << c.w << "x" << c.h;
        if (!c.ok) {
            EXPECT_NE(err.find("picture 'PNG data' can't be read: "), std::string::npos) << err;
            // This wording is libpng's own, from its check of the user-set width and height limits
            // while it reads IHDR.
            EXPECT_NE(err.find("exceeds user limit"), std::string::npos) << err;
        }
        mem_free(out);
    }
}

TEST(pngloader, fetch_by_asset_name)
{
    // mkdtemp() replaces the X's in place, so tmpl holds the real directory name afterwards. HOME
    // must be set and writable. The chdir() makes the relative asset paths below land in that
    // directory, and it stays in force for the rest of the process.
    std::string tmpl = std::string(getenv("HOME")) + "/png-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    ASSERT_EQ(chdir(tmpl.c_str()), 0);
    librarian_init(NULL);

    png_spec s = { "grey+alpha", 2, 2, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, 0, 0, 1, 4 };
    std::vector<unsigned char> px = make_pixels(s);
    std::vector<unsigned char> file = encode(s, px);
    std::filesystem::create_directories("asset/tex");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before fetch_png() looks for it. Assets are written under asset/ but requested without
    // that prefix.
    std::ofstream("asset/tex/a.png", std::ios::binary).write((const char *)file.data(), file.size());

    int w = 0, h = 0, a = 0;
    unsigned char *out = fetch_png("tex/a.png", &w, &h, &a);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(memcmp(out, px.data(), px.size()), 0);
    mem_free(out);

    // An asset that is not a PNG, and one that does not exist.
    // Each failure names the picture and says why.
    std::ofstream("asset/broken.png", std::ios::binary).write((const char *)file.data(), 40);
    std::ofstream("asset/hello.txt") << "hello";
    w = h = a = -1;
    struct { const char *name; const char *says; } fails[] = {
        { "hello.txt", "picture 'hello.txt' is not a PNG file\n" },
        { "missing.png", "picture 'missing.png' can't be read: it is neither in the archive nor on the disk\n" },
        { "broken.png", "picture 'broken.png' can't be read: " },
    };
    for (auto &f : fails) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(fetch_png(f.name, &w, &h, &a), nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(f.says), std::string::npos) << err;
        testing::internal::CaptureStderr();
        EXPECT_EQ(fetch_png_rgb8(f.name, &w, &h, &a), nullptr);
        err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(f.says), std::string::npos) << err;
    }
    // No failure may have touched the width, not even that of broken.png: its header is whole, but
    // the data ends before the size is handed out.
    EXPECT_EQ(w, -1);
    // Every handle taken during the fetches must be given back, on the failure paths as well as
    // after the successful one.
    EXPECT_EQ(ref_class_lib_handle.nr_active, 0u);
}

// The texture form: tight 8-bit RGB or RGBA whatever the layout, interlaced
// images included; refusals as in the raw form.
TEST(pngloader, rgb8_form)
{
    // The source is already 8-bit RGB, so the output must equal the original rows byte for byte,
    // with the interlacing undone.
    png_spec rgb = { "rgb8 interlaced", 9, 7, PNG_COLOR_TYPE_RGB, 8, true, 0, 0, 0, 27 };
    std::vector<unsigned char> px = make_pixels(rgb);
    std::vector<unsigned char> file = encode(rgb, px);
    int w = 0, h = 0, a = -1;
    unsigned char *out = decode_png_rgb8(file.data(), file.size(), &w, &h, &a);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(w, 9);
    EXPECT_EQ(h, 7);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(memcmp(out, px.data(), px.size()), 0);
    mem_free(out);

    png_spec ga = { "grey+alpha interlaced", 3, 3, PNG_COLOR_TYPE_GRAY_ALPHA, 8, true, 0, 0, 1, 6 };
    px = make_pixels(ga);
    file = encode(ga, px);
    out = decode_png_rgb8(file.data(), file.size(), &w, &h, &a);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(a, 1);
    // Grey is repeated into R, G and B, and alpha is carried over: 2 bytes in become 4 out. The
    // first pixel, 11 and 48, becomes 11, 11, 11, 48.
    for (size_t i = 0; i < 9; i++) {
        unsigned char g = px[i * 2], alpha = px[i * 2 + 1];
        EXPECT_EQ(std::vector<int>(out + i * 4, out + i * 4 + 4),
                  (std::vector<int>{ g, g, g, alpha })) << i;
    }
    mem_free(out);

    w = h = a = -3;
    testing::internal::CaptureStderr();
    // Seven bytes can't hold a signature, and the asset doesn't exist. Both refusals must leave
    // the outputs at -3.
    EXPECT_EQ(decode_png_rgb8(file.data(), 7, &w, &h, &a), nullptr);
    EXPECT_EQ(fetch_png_rgb8("missing.png", &w, &h, &a), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(w, -3);
    EXPECT_EQ(a, -3);
}
