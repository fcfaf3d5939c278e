// core/fs-ops-posix: a table of file-system operations and its POSIX instance.
//
// Modules that browse directories or move file contents go through a
// `struct fs_ops` so that a test or another platform can hand in its own
// table. `fs_ops_posix` is built on POSIX directory calls and stdio streams;
// platform error numbers become engine error codes through one fixed table.
// Nothing here logs.
//
// Depends on core/cpio (compat_set_binary), core/memory, core/util,
// core/error.
#pragma once

#include "core/error.h"

#include <cstddef>
#include <cstdint>

// -- types ------------------------------------------------------------------

#define FS_NAME_MAX 1024

typedef cres_t<size_t> cres_size;

// One directory entry; a longer name is cut to 1023 bytes.
struct fs_dirent {
    char    name[FS_NAME_MAX];
    bool    is_dir;     // the directory reports a directory (not a link to one)
};

enum fs_open_mode : int {
    FS_OPEN_READ    = 0,
    FS_OPEN_WRITE   = 1,
    FS_OPEN_APPEND  = 2,
    FS_OPEN_RW      = 3,    // read and write, truncated or created
};

enum fs_seek_origin : int {
    FS_SEEK_SET = 0,
    FS_SEEK_CUR = 1,
    FS_SEEK_END = 2,
};

// Directory handles are directory streams, file handles stdio streams.
struct fs_ops {
    cerr        (*const get_cwd)(char *buf);    // buf holds FS_NAME_MAX bytes
    cres_voidp  (*const open_dir)(const char *path);
    cerr        (*const read_dir)(void *dir, struct fs_dirent *dirent);  // CERR_EOF at the end
    void        (*const close_dir)(void *dir);
    int         (*const dirent_cmp)(const void *a, const void *b);
    cerr        (*const make_dir)(const char *path);
    cerr        (*const remove_dir)(const char *path);
    cres_voidp  (*const open)(const char *path, enum fs_open_mode mode, bool create,
                              bool exclusive, bool binary);
    cerr        (*const close)(void *file);
    cres_size   (*const read)(void *file, void *buf, size_t count);
    cres_size   (*const write)(void *file, const void *buf, size_t count);
    cerr        (*const seek)(void *file, int64_t offset, enum fs_seek_origin origin);
};

// -- globals ----------------------------------------------------------------

extern const struct fs_ops fs_ops_posix;

// -- functions --------------------------------------------------------------

// Copy the current working directory into a FS_NAME_MAX-byte buffer.
cerr fs_posix_get_cwd(char *buf);
// Open a directory for reading its entries.
cres_voidp fs_posix_open_dir(const char *path);
// Read the next directory entry; CERR_EOF once the directory is exhausted.
cerr fs_posix_read_dir(void *dir, struct fs_dirent *dirent);
// Close a directory handle; NULL is ignored.
void fs_posix_close_dir(void *dir);
// Compare two entries' names ignoring ASCII case, for qsort().
int fs_posix_dirent_cmp(const void *a, const void *b);
// Create a directory with permissions 0755.
cerr fs_posix_make_dir(const char *path);
// Remove an empty directory.
cerr fs_posix_remove_dir(const char *path);
// Open a file stream; without `create` the file must exist and is never created.
cres_voidp fs_posix_open(const char *path, enum fs_open_mode mode, bool create, bool exclusive,
                         bool binary);
// Close a file stream; NULL is success.
cerr fs_posix_close(void *file);
// Read up to count bytes; fewer at the end of the file.
cres_size fs_posix_read(void *file, void *buf, size_t count);
// Write count bytes.
cres_size fs_posix_write(void *file, const void *buf, size_t count);
// Move the stream position; an unknown origin counts as FS_SEEK_SET.
cerr fs_posix_seek(void *file, int64_t offset, enum fs_seek_origin origin);
// Replace a whole file through a temporary beside it, flushed to the device
// and renamed over it, so readers see the old file or the new one, never a
// part. Each call makes a temporary of its own (a short unique name, created
// exclusively), so writers of the same file never share one. A symbolic
// link is written through to the file it names, also one not there yet (its
// folder is not made); the file's permissions are kept. Returns 0, or the
// errno value of the step that failed (the temporary is then removed and
// the old file left as it was).
int fs_posix_write_file_safely(const char *path, const void *data, size_t len);
