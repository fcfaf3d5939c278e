// core/cpio: old-binary cpio archives.
//
// Reads archives held in memory, in a file or on a stream, handing every
// regular file to a callback as pointers into the archive bytes (nothing is
// copied), and writes archives to a stream. Headers are 26 bytes of 16-bit
// words, little-endian when we write them; the reader also takes big-endian
// archives. 32-bit values (mtime, file size) keep their high half in the
// first word whatever the byte order.
//
// Depends on core/error, core/memory and core/util. Logs nothing.
#pragma once

#include "core/error.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// -- types ------------------------------------------------------------------

#define CPIO_MAGIC          0070707
#define CPIO_TYPE_MASK      0170000
#define CPIO_TYPE_REG       0100000
#define CPIO_TRAILER        "TRAILER!!!"

// The on-disk header; words are in the archive's byte order.
typedef struct cpio_header {
    uint16_t    c_magic;
    uint16_t    c_dev;
    uint16_t    c_ino;
    uint16_t    c_mode;
    uint16_t    c_uid;
    uint16_t    c_gid;
    uint16_t    c_nlink;
    uint16_t    c_rdev;
    uint16_t    c_mtime[2];     // high half first
    uint16_t    c_namesize;     // name length with its terminating zero
    uint16_t    c_filesize[2];  // high half first
} cpio_header;

static_assert(sizeof(cpio_header) == 26, "cpio header is 26 bytes");

// Called for every regular file; name and contents point into the archive.
typedef void (*add_file)(void *data, const char *name, const void *contents, size_t size);

typedef struct cpio_context {
    const unsigned char *buf;       // archive bytes of a read context
    const unsigned char *pos;       // header being read
    size_t              size;       // bytes at buf
    FILE                *file;      // stream read from or written to
    ::add_file          add_file;
    void                *data;
    uint16_t            ino;        // c_ino of the next written entry
    bool                swap;       // words are big-endian
    bool                write;
    bool                free_buf;   // buf was read in at open
    bool                close_file; // file was opened from a path
} cpio_context;

// Open options; give exactly one of buf, path and file.
typedef struct cpio_params {
    const void  *buf;       // archive in memory (always a read context)
    const char  *path;      // file to read or write
    FILE        *file;      // caller's stream, neither closed nor flushed by us
    size_t      size;       // length of buf
    void        *data;      // first argument of add_file
    ::add_file  add_file;   // called by cpio_read for each regular file
    bool        write;      // open for writing (path or file only)
} cpio_params;

// -- functions --------------------------------------------------------------

// Open an archive for reading or writing; NULL on any failure.
cpio_context *_cpio_open(const cpio_params *params);
// Walk every entry from the start, handing regular files to add_file.
cerr cpio_read(cpio_context *ctx);
// Append one entry: a regular file with data, or a directory entry without.
cerr cpio_write(cpio_context *ctx, const char *name, const void *data, size_t size);
// Finish a context: a writer appends the trailer; reports write and close errors.
cerr cpio_close(cpio_context *ctx);
// Close the context held in a variable, if any (scope-exit release).
void cleanup__cpio_contextp(cpio_context **pctx);

// Read a header word in the context's byte order.
uint16_t cpio_val(const cpio_context *ctx, const uint16_t *word);
// Store a header word in the context's byte order.
void cpio_set_val(const cpio_context *ctx, uint16_t *word, uint16_t val);
// Switch a stream to binary mode where the platform has one (never on POSIX).
void compat_set_binary(FILE *file);

// -- call forms -------------------------------------------------------------

static inline cpio_context *__cpio_open(const cpio_params &params)
{
    return _cpio_open(&params);
}

// Open with named options: cpio_open(.buf = p, .size = n, .add_file = fn).
#define cpio_open(...) __cpio_open(cpio_params{ __VA_ARGS__ })
