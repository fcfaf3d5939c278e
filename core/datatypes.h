// core/datatypes: element types of attributes, uniforms and buffers.
//
// Depends on no other module of the engine.
#pragma once

#include <cstddef>

typedef enum data_type : int {
    DT_NONE = 0,
    DT_BYTE,
    DT_SHORT,
    DT_USHORT,
    DT_INT,
    DT_UINT,
    DT_FLOAT,
    DT_IVEC2,
    DT_IVEC3,
    DT_IVEC4,
    DT_UVEC2,
    DT_UVEC3,
    DT_UVEC4,
    DT_VEC2,
    DT_VEC3,
    DT_VEC4,
    DT_MAT2,
    DT_MAT3,
    DT_MAT4,
    DT_MAX,
} data_type;

// Return a type's name; "<unknown>" out of range.
const char *data_type_name(data_type type);
// Look a type up by name, ignoring case; "scalar" is DT_FLOAT; DT_NONE if unknown.
data_type data_type_by_name(const char *name);
// Return the number of components; 0 out of range.
unsigned int data_comp_count(data_type type);
// Return the size of one component in bytes; 0 out of range.
size_t data_comp_size(data_type type);
// Return the packed size in bytes; 0 out of range.
size_t data_type_size(data_type type);
// Return the type of one component; DT_NONE out of range.
data_type data_type_subtype(data_type type);
