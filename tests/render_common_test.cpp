// The backend-neutral render code: std140 packing and the format table.
// Nothing here needs a GPU; the same layouts are checked against the GL
// driver in render_readback_test.
#include <gtest/gtest.h>

#include "core/render-common.h"

#include <cstring>
#include <vector>

// Expected std140 offsets are worked out by hand in tables and compared with what std140_set
// answers, first with no storage behind it and then on small blocks filled with a marker byte, so
// that stray writes show. The layout helper runs one table through std140_set, handing the running
// size from variable to variable, and std140_same is held against blocks that std140_set wrote.
// The remaining tests walk the texture format and kind functions over known, drawable and out of
// range values. The tests share no state and can run in any order.
struct std140_var {
    data_type       type;
    unsigned int    count;
    size_t          offset;     // expected
};

// The order of vars is part of the data: each expected offset follows from the sizes and
// alignments of the variables before it, so a row cannot be moved or inserted without working out
// the later ones again.
struct std140_layout {
    const char              *name;
    std::vector<std140_var> vars;
    size_t                  size;   // expected running size at the end
};

// Lay a block out variable by variable, as the shader layer does.
static size_t layout(std::vector<std140_var> &vars, std::vector<size_t> &offsets)
{
    size_t size = 0;
    bool dirty = false;
    for (auto &v : vars) {
        size_t off = 0;
        // With no block and no value the call only places the variable. The offset comes back
        // through off, which starts at 0 each round, while size carries the running end that the
        // next variable is aligned from.
        cerr err = std140_set(NULL, 0, &dirty, v.type, &off, &size, v.count, NULL);
        EXPECT_FALSE(cerr_failed(err));
        offsets.push_back(off);
    }
    EXPECT_FALSE(dirty);
    return size;
}

// The blocks the built-in shaders use, and the layouts they must get.
static std::vector<std140_layout> worked_layouts()
{
    // Each row holds type, count and expected offset. In lighting, 64 vec3 take 16 bytes each, so
    // the vec2 after them lands on 16 + 64 * 16 = 1040. The float at 1072 ends at 1076, and the
    // next vec3 is rounded up to 1088; being 12 bytes long, it leaves 1100 free for a float.
    return {
        { "lighting",
          { { DT_FLOAT, 1, 0 }, { DT_FLOAT, 1, 4 }, { DT_FLOAT, 1, 8 }, { DT_FLOAT, 1, 12 },
            { DT_VEC3, 64, 16 }, { DT_VEC2, 1, 1040 }, { DT_FLOAT, 1, 1048 },
            { DT_FLOAT, 1, 1052 }, { DT_INT, 1, 1056 }, { DT_INT, 1, 1060 },
            { DT_FLOAT, 1, 1064 }, { DT_FLOAT, 1, 1068 }, { DT_FLOAT, 1, 1072 },
            { DT_VEC3, 1, 1088 }, { DT_FLOAT, 1, 1100 }, { DT_FLOAT, 1, 1104 } },
          1108 },
        { "lights",
          { { DT_VEC3, 32, 0 }, { DT_VEC3, 32, 512 }, { DT_VEC3, 32, 1024 },
            { DT_VEC3, 32, 1536 }, { DT_INT, 32, 2048 }, { DT_INT, 1, 2560 },
            { DT_INT, 1, 2564 }, { DT_VEC3, 1, 2576 } },
          2588 },
        { "shadow",
          { { DT_MAT4, 4, 0 }, { DT_FLOAT, 4, 256 }, { DT_FLOAT, 4, 320 }, { DT_VEC3, 1, 384 },
            { DT_INT, 1, 396 }, { DT_INT, 1, 400 }, { DT_FLOAT, 1, 404 } },
          408 },
        { "skinning", { { DT_INT, 1, 0 }, { DT_MAT4, 200, 16 } }, 12816 },
        { "small", { { DT_VEC4, 1, 0 }, { DT_INT, 1, 16 } }, 20 },
        // Alignment rules one at a time.
        { "vec2 pair", { { DT_VEC2, 1, 0 }, { DT_VEC2, 1, 8 } }, 16 },
        { "float vec2", { { DT_FLOAT, 1, 0 }, { DT_VEC2, 1, 8 } }, 16 },
        { "floats vec2", { { DT_FLOAT, 1, 0 }, { DT_FLOAT, 1, 4 }, { DT_VEC2, 1, 8 } }, 16 },
        { "vec3 float", { { DT_VEC3, 1, 0 }, { DT_FLOAT, 1, 12 } }, 16 },
        { "float array", { { DT_FLOAT, 4, 0 }, { DT_FLOAT, 1, 64 } }, 68 },
        { "mat3 mat2", { { DT_MAT3, 1, 0 }, { DT_MAT2, 1, 48 }, { DT_FLOAT, 1, 80 } }, 84 },
        { "float vec4", { { DT_FLOAT, 1, 0 }, { DT_VEC4, 1, 16 } }, 32 },
    };
}

TEST(render_std140, worked_layouts)
{
    for (auto &l : worked_layouts()) {
        SCOPED_TRACE(l.name);
        std::vector<size_t> offsets;
        EXPECT_EQ(layout(l.vars, offsets), l.size);
        for (size_t i = 0; i < l.vars.size(); i++)
            EXPECT_EQ(offsets[i], l.vars[i].offset) << "variable " << i;
    }
}

TEST(render_std140, empty_array_aligns_only)
{
    size_t size = 4, off = 0;
    bool dirty = false;
    unsigned char block[64];
    memset(block, 0xaa, sizeof(block));

    // A vec4 aligns to 16, so a running size of 4 moves up to 16; with a count of 0 nothing is
    // added after that.
    EXPECT_FALSE(cerr_failed(std140_set(block, sizeof(block), &dirty, DT_VEC4, &off, &size, 0,
                                        NULL)));
    EXPECT_EQ(off, 16u);
    EXPECT_EQ(size, 16u);

    // A write of no elements touches nothing.
    float v[4] = { 1, 2, 3, 4 };
    off = size = 16;
    EXPECT_FALSE(cerr_failed(std140_set(block, sizeof(block), &dirty, DT_VEC4, &off, &size, 0, v)));
    EXPECT_FALSE(dirty);
    for (unsigned char b : block)
        EXPECT_EQ(b, 0xaa);
}

// Matrix columns are written into vec4 slots; the padding keeps its bytes.
TEST(render_std140, matrix_columns)
{
    // The written pairs are half open byte ranges, one per column: a mat3 column is 12 bytes at
    // the start of a 16 byte slot, a mat2 column 8.
    struct { data_type type; int floats; std::vector<std::pair<int, int>> written; } cases[] = {
        { DT_MAT3, 9, { { 0, 12 }, { 16, 28 }, { 32, 44 } } },
        { DT_MAT2, 4, { { 0, 8 }, { 16, 24 } } },
    };

    for (auto &c : cases) {
        SCOPED_TRACE(data_type_name(c.type));
        unsigned char block[48];
        memset(block, 0xaa, sizeof(block));
        float m[9];
        for (int i = 0; i < 9; i++)
            m[i] = (float)(i + 1);

        size_t off = 0, size = 0;
        bool dirty = false;
        ASSERT_FALSE(cerr_failed(std140_set(block, sizeof(block), &dirty, c.type, &off, &size, 1,
                                            m)));
        EXPECT_TRUE(dirty);
        EXPECT_EQ(size, type_storage_size(c.type));

        int col = 0;
        // All 48 bytes are checked for both types, so for mat2 this also covers the 16 bytes past
        // its own 32.
        for (int b = 0; b < 48; b++) {
            bool in = false;
            for (auto &w : c.written)
                in |= b >= w.first && b < w.second;
            if (!in) {
                EXPECT_EQ(block[b], 0xaa) << "byte " << b;
            }
        }
        for (auto &w : c.written) {
            // The source is packed without padding: column 1 of a mat3 starts at m[3] but lands on
            // byte 16.
            int comps = (w.second - w.first) / 4;
            EXPECT_EQ(memcmp(block + w.first, m + col * comps, (size_t)(w.second - w.first)), 0);
            col++;
        }
    }
}

TEST(render_std140, unchanged_write_keeps_dirty)
{
    float block[4] = {};
    float v[2] = { 3, 4 };
    bool dirty = false;

    size_t off = 8, size = 8;
    std140_set(block, sizeof(block), &dirty, DT_VEC2, &off, &size, 1, v);
    EXPECT_TRUE(dirty);
    EXPECT_EQ(block[2], 3);
    EXPECT_EQ(block[3], 4);
    EXPECT_EQ(size, 16u);

    // The flag is lowered by hand, so that it would show if the second write raised it for equal
    // bytes.
    dirty = false;
    off = size = 8;
    std140_set(block, sizeof(block), &dirty, DT_VEC2, &off, &size, 1, v);
    EXPECT_FALSE(dirty);
}

// What std140_set wrote reads as the same value, padding aside; another
// value, or one that would not fit, does not.
TEST(render_std140, same_value)
{
    float vals[9] = { 1, 2, 3, 4, 5, 6, 7, 8, 9 }, other[9];
    memcpy(other, vals, sizeof(other));
    // Every case below has at least two components, so a change in the second float reaches each
    // of them.
    other[1] += 1.0f;
    struct { data_type type; unsigned int count; } cases[] = {
        { DT_MAT3, 1 }, { DT_MAT2, 1 }, { DT_FLOAT, 3 }, { DT_VEC2, 1 },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(data_type_name(c.type));
        unsigned char block[64];
        memset(block, 0xaa, sizeof(block));
        size_t off = 0, size = 0;
        bool dirty = false;
        ASSERT_FALSE(cerr_failed(std140_set(block, sizeof(block), &dirty, c.type, &off, &size,
                                            c.count, vals)));
        EXPECT_TRUE(std140_same(block, sizeof(block), c.type, 0, c.count, vals));
        EXPECT_FALSE(std140_same(block, sizeof(block), c.type, 0, c.count, other));
        // Past the block's end nothing is the same.
        EXPECT_FALSE(std140_same(block, 4, c.type, 0, c.count, vals));
    }
}

TEST(render_std140, overrun)
{
    unsigned char block[40];
    float v[3] = { 1, 2, 3 };
    bool dirty = false;

    // The last element ends exactly at the block's size.
    size_t off = 36, size = 36;
    EXPECT_FALSE(cerr_failed(std140_set(block, 40, &dirty, DT_FLOAT, &off, &size, 1, v)));

    // One byte further is refused.
    off = size = 37;
    // A float starts on a multiple of 4, so 37 moves to 40, where the block already ends.
    EXPECT_EQ(std140_set(block, 40, &dirty, DT_FLOAT, &off, &size, 1, v).err,
              CERR_BUFFER_OVERRUN);

    // An array stops at the first element that does not fit; the ones
    // before it stay written and count as a change.
    memset(block, 0, sizeof(block));
    dirty = false;
    off = size = 0;
    // Array elements need their whole 16 byte slot. The first two fill 0 to 32; the third would
    // take 32 to 48 and is refused in a 40 byte block, although its 4 bytes of data would end at
    // 36.
    EXPECT_EQ(std140_set(block, 40, &dirty, DT_FLOAT, &off, &size, 3, v).err,
              CERR_BUFFER_OVERRUN);
    EXPECT_TRUE(dirty);
    EXPECT_EQ(size, 32u);
    float got[2];
    memcpy(&got[0], block, 4);
    memcpy(&got[1], block + 16, 4);
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[1], 2);
}

TEST(render_std140, storage_sizes)
{
    // Matrix columns count as 16 bytes each, 2 * 16 = 32 for mat2, while a lone vec3 keeps its 12
    // so that a scalar can follow it directly.
    EXPECT_EQ(type_storage_size(DT_MAT2), 32u);
    EXPECT_EQ(type_storage_size(DT_MAT3), 48u);
    EXPECT_EQ(type_storage_size(DT_MAT4), 64u);
    EXPECT_EQ(type_storage_size(DT_VEC3), 12u);
    EXPECT_EQ(type_storage_size(DT_BYTE), 1u);
    EXPECT_DEATH(type_storage_size(DT_NONE), "unreachable");
}

TEST(render_formats, descriptor_table)
{
    struct { texture_format f; const char *name; size_t comp_size, nr_comps; } rows[] = {
        { TEX_FMT_RGBA8, "RGBA8", 1, 4 },       { TEX_FMT_RGB8, "RGB8", 1, 3 },
        { TEX_FMT_RGBA8_SRGB, "RGBA8_sRGB", 1, 4 }, { TEX_FMT_RGB8_SRGB, "RGB8_sRGB", 1, 3 },
        { TEX_FMT_RGBA16F, "RGBA16F", 2, 4 },   { TEX_FMT_RGB16F, "RGB16F", 2, 3 },
        { TEX_FMT_RGBA32F, "RGBA32F", 4, 4 },   { TEX_FMT_RGB32F, "RGB32F", 4, 3 },
        { TEX_FMT_DEPTH16F, "DEPTH16F", 2, 1 }, { TEX_FMT_DEPTH24F, "DEPTH24F", 3, 1 },
        { TEX_FMT_DEPTH32F, "DEPTH32F", 4, 1 }, { TEX_FMT_R8, "R8", 1, 1 },
        { TEX_FMT_R16F, "R16F", 2, 1 },         { TEX_FMT_R32F, "R32F", 4, 1 },
        { TEX_FMT_RG8, "RG8", 1, 2 },           { TEX_FMT_RG16F, "RG16F", 2, 2 },
        { TEX_FMT_RG32F, "RG32F", 4, 2 },       { TEX_FMT_R32UI, "R32UI", 4, 1 },
        { TEX_FMT_RG32UI, "RG32UI", 4, 2 },     { TEX_FMT_RGBA32UI, "RGBA32UI", 4, 4 },
    };

    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(texture_format_string(row.f), row.name);
        EXPECT_EQ(texture_format_comp_size(row.f), row.comp_size);
        EXPECT_EQ(texture_format_nr_comps(row.f), row.nr_comps);
    }
    // The 20 rows above and the 3 drawable formats of the next test make 23. A format added to the
    // enum fails here until it is covered.
    EXPECT_EQ(TEX_FMT_MAX, 23);
}

TEST(render_formats, drawable_and_invalid)
{
    for (texture_format f : { TEX_FMT_BGRA8, TEX_FMT_BGR10A2, TEX_FMT_BGRA10_XR }) {
        // These formats are in the enum but have no description: the name is null, not the invalid
        // text, so a caller that prints it has to check first.
        EXPECT_EQ(texture_format_string(f), nullptr);
        EXPECT_EQ(texture_format_comp_size(f), 0u);
        EXPECT_EQ(texture_format_nr_comps(f), 0u);
    }
    for (int f : { (int)TEX_FMT_MAX, 100, -1 }) {
        EXPECT_STREQ(texture_format_string((texture_format)f), "<invalid>");
        EXPECT_EQ(texture_format_comp_size((texture_format)f), 0u);
        EXPECT_EQ(texture_format_nr_comps((texture_format)f), 0u);
    }
}

TEST(render_formats, texture_texts)
{
    EXPECT_STREQ(texture_type_string(TEX_2D), "2D");
    EXPECT_STREQ(texture_type_string(TEX_2DARR), "2D array");
    EXPECT_STREQ(texture_type_string(TEX_3D), "3D");
    EXPECT_STREQ(texture_type_string(TEX_1D), "<invalid>");
    EXPECT_STREQ(texture_type_string((texture_type)-1), "<invalid>");
    EXPECT_STREQ(texture_wrap_string(TEX_WRAP_MIRRORED_REPEAT), "mirrored repeat");
    EXPECT_STREQ(texture_wrap_string((texture_wrap)4), "<invalid>");
    EXPECT_STREQ(texture_filter_string(TEX_FLT_NEAREST), "nearest");
    EXPECT_STREQ(texture_filter_string((texture_filter)2), "<invalid>");
}
