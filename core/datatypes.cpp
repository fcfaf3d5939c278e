// core/datatypes: the constant tables behind the data type queries.
#include "core/datatypes.h"

#include <strings.h>

// Answers queries about a data type by using its enum value as the index into four parallel
// tables. The tables must keep the enum's order, so a new type needs an entry at the same position
// in each; a missing name would leave a null pointer for strcasecmp.
static constexpr const char *type_name[DT_MAX] = {
    "none", "byte", "short", "ushort", "int", "uint", "float",
    "ivec2", "ivec3", "ivec4", "uvec2", "uvec3", "uvec4",
    "vec2", "vec3", "vec4", "mat2", "mat3", "mat4",
};

static constexpr unsigned int comp_count[DT_MAX] = {
    0, 1, 1, 1, 1, 1, 1, 2, 3, 4, 2, 3, 4, 2, 3, 4, 4, 9, 16,
};

static constexpr size_t comp_size[DT_MAX] = {
    0, 1, 2, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
};

static constexpr data_type comp_subtype[DT_MAX] = {
    DT_NONE, DT_BYTE, DT_SHORT, DT_USHORT, DT_INT, DT_UINT, DT_FLOAT,
    DT_INT, DT_INT, DT_INT, DT_UINT, DT_UINT, DT_UINT,
    DT_FLOAT, DT_FLOAT, DT_FLOAT, DT_FLOAT, DT_FLOAT, DT_FLOAT,
};

static inline bool in_range(data_type type)
{
    // The cast turns a negative value into a huge one, so one comparison rejects both ends.
    return (unsigned int)type < DT_MAX;
}

const char *data_type_name(data_type type)
{
    return in_range(type) ? type_name[type] : "<unknown>";
}

data_type data_type_by_name(const char *name)
{
    // Starts past DT_NONE, as that value is also the answer for an unknown name.
    for (int i = DT_NONE + 1; i < DT_MAX; i++)
        if (!strcasecmp(name, type_name[i]))
            return (data_type)i;

    if (!strcasecmp(name, "scalar"))
        return DT_FLOAT;

    return DT_NONE;
}

unsigned int data_comp_count(data_type type)
{
    return in_range(type) ? comp_count[type] : 0;
}

size_t data_comp_size(data_type type)
{
    return in_range(type) ? comp_size[type] : 0;
}

size_t data_type_size(data_type type)
{
    if (!in_range(type))
        return 0;
    // Tightly packed size without alignment padding: mat3 gives 4 * 9 = 36 bytes.
    return comp_size[type] * comp_count[type];
}

data_type data_type_subtype(data_type type)
{
    return in_range(type) ? comp_subtype[type] : DT_NONE;
}
