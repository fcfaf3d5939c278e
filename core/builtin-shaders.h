// core/builtin-shaders: the shader texts carried in the engine as data.
//
// Each row is one file by its bare name ("ui.vert", "ui.vert.json", ...);
// the asset library answers shader requests from this table before it looks
// into the asset archive or on disk. Texts are zero-terminated and live as
// long as the program.
//
// Depends on no other module of the engine.
#pragma once

#include <cstddef>

// -- types ------------------------------------------------------------------

// One built-in file: a table row here, or an entry of the asset archive.
struct builtin_file {
    const char  *name;
    const char  *contents;
    size_t      size;       // bytes of contents, without a terminating zero
};

// -- globals ----------------------------------------------------------------

extern const struct builtin_file builtin_shaders[];
extern const int nr_builtin_shaders;
