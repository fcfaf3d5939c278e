// core/librarian: the asset library.
//
// Finds the bytes of a resource by kind and name: first among the built-in
// files (the built-in shader table for shader sources, then the asset
// archive carried in the executable), then as a file under the base
// directory or, for the per-user state file, in the home directory. All
// loading is synchronous; results come in reference-counted handles.
//
// Files on the disk are read only when they are regular files, opened
// without waiting, and refused with a warning naming file and size past
// what a file of their kind can hold: LIB_MAPPINGS_MAX_SIZE for the
// controller mappings ("gamecontrollerdb.txt"), LIB_PICTURE_MAX_SIZE for a
// picture (".png"), LIB_JSON_MAX_SIZE for a JSON file (".json"), and
// LIB_FILE_MAX_SIZE for any other. An empty file is refused too.
//
// Names are relative: an absolute name or one with a ".." component is
// refused, so a level file or a glTF document cannot reach outside the
// asset directories.
//
// Depends on core/cpio, core/builtin-shaders, core/object, core/logger,
// core/memory, core/util, core/error.
#pragma once

#include "core/builtin-shaders.h"
#include "core/error.h"
#include "core/object.h"
#include "core/util.h"

#include <cstddef>

// -- types ------------------------------------------------------------------

#define LIB_MAPPINGS_MAX_SIZE   (1 << 20)
#define LIB_PICTURE_MAX_SIZE    (64 << 20)
#define LIB_JSON_MAX_SIZE       (64 << 20)
#define LIB_FILE_MAX_SIZE       (256 << 20)

enum res_type : int {
    RES_CONFIG  = 0,    // <base>config/<name>
    RES_ASSET   = 1,    // <base>asset/<name>
    RES_STATE   = 2,    // $HOME/.<name>, never built in
    RES_SHADER  = 3,    // <base>asset/glsl/<name>
};

enum res_state : int {
    RES_REQUESTED   = 0,
    RES_LOADED      = 1,
    RES_ERROR       = 2,
};

struct lib_handle;
typedef void (*lib_complete_fn)(struct lib_handle *h, void *data);

typedef struct lib_handle {
    const char      *name;      // the caller's name, not copied
    void            *buf;       // the bytes; see keep_buf
    size_t          size;       // bytes at buf, without a terminating zero
    void            *data;      // the caller's data of lib_request
    struct ref      ref;
    enum res_type   type;
    enum res_state  state;
    lib_complete_fn func;
    bool            keep_buf;   // buf points into built-in data and is not ours
} lib_handle;

// Nothing to set at creation; the loaders fill the handle.
struct lib_handle_init_options {};

DECLARE_REFCLASS(lib_handle);

// -- globals ----------------------------------------------------------------

// The embedded archive's regular files in archive order; names and contents
// point into the archive.
extern darray(struct builtin_file, builtin_assets);

// -- functions --------------------------------------------------------------

// Set the base directory (NULL or "": "./") and index the embedded archive.
cerr librarian_init(const char *base);
// Compose a resource's file path (free with mem_free); NULL for a refused name.
char *lib_figure_uri(enum res_type type, const char *name);
// Load a resource as a zero-terminated copy and call cb with it before returning.
struct lib_handle *lib_request(enum res_type type, const char *name, lib_complete_fn cb,
                               void *data);
// Load a resource; built-in bytes are handed out in place and must not be changed.
// On NULL, *why (when given) is CERR_NOT_FOUND for a resource that is neither
// built in nor on the disk, else the reason it was refused (already logged).
struct lib_handle *lib_read_file(enum res_type type, const char *name, void **buf, size_t *size,
                                 cerr *why = NULL);
// Return the reference embedded in a handle.
struct ref *lib_handle_ref(struct lib_handle *h);
// Release a lib_read_file handle that must hold its last reference (scope exit).
void cleanup__lib_handlep(struct lib_handle **h);
// Release a handle's bytes when its last reference goes.
void handle_drop(struct ref *ref);

// Find a built-in file by kind and lookup name ("asset/scene.json").
const char *builtin_file_contents(enum res_type type, const char *name, size_t *size);
// Append one archive file to an index (an add_file callback; data is the index).
void builtin_add_file(void *data, const char *name, const void *contents, size_t size);
// Compare two resource paths byte-wise; 0 when equal.
int path_cmp(const char *a, const char *b);
// Turn a composed path into the platform's form in place.
char *path_to_os(char *path);

// Test seam: look shader names up in another table (NULL: the built-in one).
void librarian_set_shader_table(const struct builtin_file *rows, int nr);
