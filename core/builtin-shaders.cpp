// core/builtin-shaders: the built-in shader table.
//
// The texts live under core/shaders as GLSL files and their reflection
// documents; the build turns them into byte arrays (tools/embed-shaders.cmake,
// rows listed in core/shaders/builtin-shaders.cmake). Rows of a shared text
// point at the same array.
#include "core/builtin-shaders.h"

// The generated texts and BUILTIN_SHADER_ROWS.
#include "builtin-shaders.inc"

// -- globals ----------------------------------------------------------------

const struct builtin_file builtin_shaders[] = {
    BUILTIN_SHADER_ROWS
};

const int nr_builtin_shaders = (int)(sizeof(builtin_shaders) / sizeof(builtin_shaders[0]));
