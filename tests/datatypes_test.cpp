/*
 * Checks the data type tables from three sides: type to name, name to type, and the sizes and
 * component type of each kind. Values outside the enum are passed on purpose, and each lookup must
 * answer them with a fixed fallback.
 */
#include <gtest/gtest.h>

#include "core/datatypes.h"

TEST(datatypes, names)
{
    EXPECT_STREQ(data_type_name(DT_MAT4), "mat4");
    EXPECT_STREQ(data_type_name((data_type)19), "<unknown>");
    EXPECT_STREQ(data_type_name((data_type)-1), "<unknown>");
    EXPECT_STREQ(data_type_name(DT_NONE), "none");
}

TEST(datatypes, by_name)
{
    // Letter case is ignored and "scalar" is a second name for float. An unknown name gives
    // DT_NONE, just as "none" does, so the result alone cannot tell them apart.
    struct { const char *name; data_type type; } cases[] = {
        { "MAT4", DT_MAT4 }, { "scalar", DT_FLOAT }, { "SCALAR", DT_FLOAT }, { "Float", DT_FLOAT },
        { "VeC3", DT_VEC3 }, { "none", DT_NONE }, { "double", DT_NONE }, { "", DT_NONE },
        { "byte", DT_BYTE }, { "uvec4", DT_UVEC4 },
    };
    for (auto &c : cases)
        EXPECT_EQ(data_type_by_name(c.name), c.type) << c.name;

    // Every name reads back as its own type.
    for (int t = DT_BYTE; t < DT_MAX; t++)
        EXPECT_EQ(data_type_by_name(data_type_name((data_type)t)), t);
}

TEST(datatypes, sizes)
{
    // The full size is count times component size: DT_UVEC3 is 3 * 4 = 12.
    struct { data_type t; unsigned int count; size_t comp, size; data_type sub; } cases[] = {
        { DT_NONE, 0, 0, 0, DT_NONE },
        { DT_BYTE, 1, 1, 1, DT_BYTE },
        { DT_SHORT, 1, 2, 2, DT_SHORT },
        { DT_USHORT, 1, 2, 2, DT_USHORT },
        { DT_UVEC3, 3, 4, 12, DT_UINT },
        { DT_IVEC2, 2, 4, 8, DT_INT },
        { DT_MAT2, 4, 4, 16, DT_FLOAT },
        { DT_MAT3, 9, 4, 36, DT_FLOAT },
        { DT_MAT4, 16, 4, 64, DT_FLOAT },
        { (data_type)19, 0, 0, 0, DT_NONE },
        { (data_type)200, 0, 0, 0, DT_NONE },
    };
    for (auto &c : cases) {
        EXPECT_EQ(data_comp_count(c.t), c.count) << c.t;
        EXPECT_EQ(data_comp_size(c.t), c.comp) << c.t;
        EXPECT_EQ(data_type_size(c.t), c.size) << c.t;
        EXPECT_EQ(data_type_subtype(c.t), c.sub) << c.t;
    }
}
