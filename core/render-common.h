// core/render-common: the backend-neutral parts of the render backend.
//
// The texture format table, std140 packing of uniform blocks, the texts of
// texture types, wraps and filters, and the shared 1 x 1 textures. The
// operations are declared in core/render.h; this header adds the tables.
//
// Depends on core/render (texture operations of the backend), core/logger,
// core/util.
#pragma once

#include "core/render.h"

// -- globals ----------------------------------------------------------------

// One row per texture format, indexed by its value; the drawable formats'
// rows are empty.
extern const texture_format_desc texture_format_table[TEX_FMT_MAX];
