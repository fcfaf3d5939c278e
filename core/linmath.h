// core/linmath: vectors, quaternions and matrices as plain float arrays.
//
// Every operation is a static inline function taking the result first, then
// the read-only operands, then scalars. Matrices are column-major, indexed
// [column][row]; quaternions are (x, y, z, w).
#pragma once

#include <cmath>

typedef float vec2[2];
typedef float vec3[3];
typedef float vec4[4];
typedef vec4 quat;
typedef vec3 mat3x3[3];
typedef vec4 mat4x4[4];
