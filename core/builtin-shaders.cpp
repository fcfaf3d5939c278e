// core/builtin-shaders: the built-in shader table.
//
// No shader texts are built in yet; the placeholder row keeps the array
// non-empty and is not counted.
#include "core/builtin-shaders.h"

// -- globals ----------------------------------------------------------------

const struct builtin_file builtin_shaders[] = {
    { NULL, NULL, 0 },
};

const int nr_builtin_shaders = 0;
