// Tests for core/draw: canvas formats and sizes, the byte conversions, the
// pixel layout, bounds, fill and blit clipping.
#include <gtest/gtest.h>

#include "core/draw.h"
#include "core/memory.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// A canvas freed at scope exit; fails the test when it cannot be made.
struct owned_canvas {
    canvas *c = nullptr;
    owned_canvas(texture_format fmt, unsigned int w, unsigned int h)
    {
        auto res = canvas_new(fmt, w, h);
        // This is EXPECT, not ASSERT, because ASSERT returns from the function and a constructor
        // cannot use it. After a failure c still takes res.val, and the test goes on.
        EXPECT_FALSE(cerr_failed(res.err));
        c = res.val;
    }
    ~owned_canvas() { canvas_free(c); }
    // Lets the wrapper be passed straight to the canvas_*() calls. Ownership stays here, so the
    // pointer must not be kept beyond the wrapper's scope or freed by hand.
    operator canvas *() const { return c; }
};

std::vector<unsigned char> bytes(canvas *c)
{
    // A copy, so a snapshot taken before a write can be compared with the bytes after it.
    return std::vector<unsigned char>(canvas_data(c), canvas_data(c) + canvas_size(c));
}

TEST(Canvas, FormatsWithAndWithoutConverters)
{
    // size_4x4 is 16 pixels times the bytes of one: RGB8 gives 16 * 3 = 48, so rows carry no
    // padding, and RGBA32F gives 16 * 16 = 256. The zeros of the refused formats are not compared.
    struct {
        texture_format fmt;
        cerr_enum code;
        size_t size_4x4;
    } cases[] = {
        { TEX_FMT_RGBA8, CERR_OK, 64 },
        { TEX_FMT_R8, CERR_OK, 16 },
        { TEX_FMT_RGB8_SRGB, CERR_OK, 48 },
        { TEX_FMT_RGBA32F, CERR_OK, 256 },
        { TEX_FMT_RGBA32UI, CERR_OK, 256 },
        { TEX_FMT_RGBA16F, CERR_INVALID_FORMAT, 0 },
        { TEX_FMT_BGR10A2, CERR_INVALID_FORMAT, 0 },
        { TEX_FMT_MAX, CERR_INVALID_FORMAT, 0 },
        { (texture_format)1000, CERR_INVALID_FORMAT, 0 },
    };
    for (auto &tc : cases) {
        auto res = canvas_new(tc.fmt, 4, 4);
        EXPECT_EQ(res.err.err, tc.code) << "format " << (int)tc.fmt;
        if (!cerr_failed(res.err)) {
            EXPECT_EQ(canvas_size(res.val), tc.size_4x4);
            canvas_free(res.val);
        }
    }
}

TEST(Canvas, ImpossibleSizesAndAllocationFailure)
{
    // The pixel count alone, (2^32 - 1)^2, still fits 64 bits. Only the factor of 16 bytes per
    // pixel overflows, so a check on width times height would miss this case.
    unsigned int big = std::numeric_limits<unsigned int>::max();
    EXPECT_EQ(canvas_new(TEX_FMT_RGBA32F, big, big).err.err, CERR_TOO_LARGE)
        << "16 x (2^32)^2 bytes fit no size_t";

    mem_fail_inject(0);
    auto res = canvas_new(TEX_FMT_RGBA8, 2, 2);
    // Switched off before anything else runs, or later allocations, also those of other tests,
    // could fail.
    mem_fail_inject(-1);
    EXPECT_EQ(res.err.err, CERR_NOMEM);
}

TEST(Canvas, EmptyCanvasIsValid)
{
    owned_canvas c(TEX_FMT_RGBA8, 0, 0);
    ASSERT_NE(c.c, nullptr);
    EXPECT_EQ(canvas_size(c), 0u);
    float v[4] = { 1, 1, 1, 1 };
    canvas_fill(c, v);
    owned_canvas src(TEX_FMT_RGBA8, 2, 2);
    canvas_fill(src, v);
    // Nothing is compared here: the fill and the blit of a 2 x 2 source onto no pixels only have
    // to return without touching memory.
    canvas_blit(c, src, 0, 0, nullptr);
}

TEST(Canvas, NewIsZeroAndFillStoresTruncatedBytes)
{
    owned_canvas c(TEX_FMT_RGBA8, 2, 2);
    EXPECT_EQ(canvas_size(c), 16u);
    for (unsigned char b : bytes(c))
        EXPECT_EQ(b, 0);

    // 0.5 * 255 is 127.5 and is stored as 127; rounding to nearest would give 128.
    const float orange[4] = { 1, 0.5f, 0, 1 };
    canvas_fill(c, orange);
    std::vector<unsigned char> want;
    for (int i = 0; i < 4; i++)
        want.insert(want.end(), { 255, 127, 0, 255 });
    EXPECT_EQ(bytes(c), want);
}

TEST(Canvas, ByteConversionClampsAndTruncates)
{
    // 0.999 * 255 is 254.7 and becomes 254. Values outside 0..1 and NaN need handling before the
    // cast, since converting a float that does not fit the integer type is undefined in C++.
    struct {
        float in[4];
        unsigned char out[4];
    } cases[] = {
        { { 1.5f, -0.2f, 0.999f, 0.5f }, { 255, 0, 254, 127 } },
        { { NAN, -NAN, INFINITY, -INFINITY }, { 0, 0, 255, 0 } },
    };
    for (auto &tc : cases) {
        owned_canvas c(TEX_FMT_RGBA8, 1, 1);
        canvas_write(c, 0, 0, tc.in);
        EXPECT_EQ(bytes(c), std::vector<unsigned char>(tc.out, tc.out + 4));
    }
}

TEST(Canvas, EveryByteRoundTrips)
{
    owned_canvas c(TEX_FMT_R8, 1, 1);
    // All 256 values are tried because k / 255 is rarely exact in a float: a product landing just
    // below k would truncate to k - 1.
    for (int k = 0; k < 256; k++) {
        float in[4] = { (float)k / 255.0f }, out[4] = {};
        canvas_write(c, 0, 0, in);
        EXPECT_EQ(canvas_data(c)[0], k);
        canvas_read(c, 0, 0, out);
        EXPECT_EQ(out[0], (float)k / 255.0f);
    }
}

TEST(Canvas, FloatFormatsStoreValuesUnchanged)
{
    owned_canvas c(TEX_FMT_RGBA32F, 1, 1);
    const float in[4] = { 2.0f, -1.0f, 0.25f, 7.0f };
    canvas_write(c, 0, 0, in);
    // Compared bit by bit: 2, -1 and 7 lie outside 0..1 and must be neither clamped nor scaled.
    EXPECT_EQ(memcmp(canvas_data(c), in, sizeof(in)), 0);
    float out[4] = {};
    canvas_read(c, 0, 0, out);
    EXPECT_EQ(memcmp(out, in, sizeof(in)), 0);
}

TEST(Canvas, PixelLayoutAndBounds)
{
    // Width and height differ so that a wrong row stride shows. Pixel (3, 2) is number 2 * 5 + 3 =
    // 13, at byte 52; a stride of h would put it at number 9.
    const unsigned int w = 5, h = 3;
    owned_canvas c(TEX_FMT_RGBA8, w, h);
    const float white[4] = { 1, 1, 1, 1 };
    canvas_write(c, 3, 2, white);
    EXPECT_EQ(canvas_data(c)[(2 * w + 3) * 4], 255);
    EXPECT_EQ(canvas_data(c)[(2 * w + 3) * 4 + 3], 255);

    // Outside the canvas: nothing written, nothing read.
    auto before = bytes(c);
    // Without a check of x alone, (5, 0) would land on pixel (0, 1), still inside the buffer;
    // comparing all bytes catches that.
    canvas_write(c, w, 0, white);
    canvas_write(c, 0, h, white);
    canvas_write(c, ~0u, ~0u, white);
    EXPECT_EQ(bytes(c), before);
    // The nines mark what a read left alone; out[1] still relies on them in the R8 check below.
    float out[4] = { 9, 9, 9, 9 };
    canvas_read(c, w, h, out);
    EXPECT_EQ(out[0], 9);

    // Fewer components than four: the others are left alone.
    owned_canvas r(TEX_FMT_R8, 1, 1);
    canvas_write(r, 0, 0, white);
    canvas_read(r, 0, 0, out);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 9);
}

// Pixels of an RGBA8 canvas whose first byte is non-zero, as (x, y) pairs.
std::vector<std::pair<unsigned, unsigned>> touched(canvas *c)
{
    // Collected row by row, so the expected lists must be ordered by y, then x.
    std::vector<std::pair<unsigned, unsigned>> out;
    for (unsigned y = 0; y < c->height; y++)
        for (unsigned x = 0; x < c->width; x++)
            if (canvas_data(c)[(y * c->width + x) * 4])
                out.emplace_back(x, y);
    return out;
}

TEST(Canvas, BlitClipsAtTheDestinationEdges)
{
    const float white[4] = { 1, 1, 1, 1 };
    owned_canvas src(TEX_FMT_RGBA8, 4, 4);
    canvas_fill(src, white);

    using pts = std::vector<std::pair<unsigned, unsigned>>;
    // A 4 x 4 source at (3, 3) of a 5 x 5 canvas keeps only its top left 2 x 2 pixels. At ~0u - 1
    // the right edge would wrap to 2 and seem to fit.
    struct {
        unsigned x, y;
        pts want;
    } cases[] = {
        { 3, 3, pts{ { 3, 3 }, { 4, 3 }, { 3, 4 }, { 4, 4 } } },
        { 5, 0, pts{} },
        { 0, 5, pts{} },
        { ~0u - 1, 0, pts{} },  // x + width wraps in 32 bits
        { 0, ~0u - 1, pts{} },
    };
    for (auto &tc : cases) {
        owned_canvas dst(TEX_FMT_RGBA8, 5, 5);
        canvas_blit(dst, src, tc.x, tc.y, nullptr);
        EXPECT_EQ(touched(dst), tc.want) << "at " << tc.x << ", " << tc.y;
    }
}

TEST(Canvas, BlitSkipsEmptyPixelsAndTintsTheRest)
{
    owned_canvas dst(TEX_FMT_RGBA8, 2, 1);
    const float grey[4] = { 0.2f, 0.2f, 0.2f, 1 };
    canvas_fill(dst, grey);

    // Pixel 0 is empty and leaves the background; pixel 1 is replaced whole.
    owned_canvas src(TEX_FMT_RGBA8, 2, 1);
    // Written as raw bytes 4 to 7, which are pixel 1; pixel 0 keeps the zeros of a new canvas.
    canvas_data(src)[4] = 255;
    canvas_data(src)[5] = 255;
    canvas_data(src)[6] = 255;
    canvas_data(src)[7] = 200;
    const float tint[4] = { 1, 0.5f, 0, 1 };
    // The tint multiplies each component: 255 * 0.5 gives 127 and alpha stays 200. The result is
    // stored, not blended with the grey (51) below it.
    canvas_blit(dst, src, 0, 0, tint);
    EXPECT_EQ(bytes(dst), (std::vector<unsigned char>{ 51, 51, 51, 255, 255, 127, 0, 200 }));

    // Without a colour the copy equals the source; opaque black is copied.
    owned_canvas black(TEX_FMT_RGBA8, 1, 1);
    // Alpha counts when deciding whether a pixel is empty; a test of the colour alone would skip
    // this one.
    const float opaque_black[4] = { 0, 0, 0, 1 };
    canvas_fill(black, opaque_black);
    canvas_blit(dst, black, 0, 0, nullptr);
    EXPECT_EQ(bytes(dst)[0], 0);
    EXPECT_EQ(bytes(dst)[3], 255);
}

TEST(Canvas, BlitFromFewerComponentsZeroesTheRest)
{
    owned_canvas src(TEX_FMT_R8, 1, 1);
    canvas_data(src)[0] = 255;
    owned_canvas dst(TEX_FMT_RGBA8, 1, 1);
    const float grey[4] = { 0.2f, 0.2f, 0.2f, 1 };
    canvas_fill(dst, grey);
    // Red becomes 255 * 0.5 = 127. The components R8 lacks arrive as 0, alpha included, and
    // overwrite the grey.
    const float tint[4] = { 0.5f, 1, 1, 1 };
    canvas_blit(dst, src, 0, 0, tint);
    EXPECT_EQ(bytes(dst), (std::vector<unsigned char>{ 127, 0, 0, 0 }));
}

TEST(Canvas, ScopeExitRelease)
{
    canvas *kept;
    {
        CU(cleanup__canvasp) canvas *c = canvas_new(TEX_FMT_RGBA8, 1, 1).val;
        ASSERT_NE(c, nullptr);
        kept = c;
        c = nullptr;    // handed on: not freed
    }
    // Had the scope exit released the canvas despite the cleared variable, this would free it
    // twice. The block after it runs the cleanup on a null pointer.
    canvas_free(kept);
    { CU(cleanup__canvasp) canvas *none = nullptr; (void)none; }
}

} // namespace
