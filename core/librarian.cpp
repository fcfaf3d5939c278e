// core/librarian: the asset library.
//
// [SECTION] Start-up and the archive index
// [SECTION] Paths
// [SECTION] Built-in lookup
// [SECTION] Loaders
//
// The archive comes from the symbols vorn_asset_cpio_start/_end, which the
// program links in from an assembler file. They are weak so that a program
// without an archive (a tool, a benchmark) links and simply has none.
#include "core/librarian.h"
#include "core/cpio.h"
#include "core/logger.h"
#include "core/memory.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// -- types ------------------------------------------------------------------

#define BASE_URL_SIZE 1024

// -- globals ----------------------------------------------------------------

extern "C" {
extern const unsigned char vorn_asset_cpio_start[] __attribute__((weak));
extern const unsigned char vorn_asset_cpio_end[] __attribute__((weak));
}

struct ref_class ref_class_lib_handle = {
    .entry     = LIST_INIT(ref_class_lib_handle.entry),
    .name      = "struct lib_handle",
    .make      = NULL,
    .drop      = handle_drop,
    .size      = sizeof(struct lib_handle),
    .offset    = offsetof(struct lib_handle, ref),
    .nr_active = 0,
};

darray(struct builtin_file, builtin_assets);

static char base_url[BASE_URL_SIZE] = "./";

static const struct builtin_file *shader_rows = builtin_shaders;
static int nr_shader_rows = -1;     // -1: nr_builtin_shaders

// -- internal declarations --------------------------------------------------

static bool name_is_safe(const char *name);
static char *figure_uri(enum res_type type, const char *name, const char **lookup);
static bool load_file(struct lib_handle *h, const char *path, bool *opened);

// -- [SECTION] Start-up and the archive index --------------------------------

void builtin_add_file(void *data, const char *name, const void *contents, size_t size)
{
    auto *index = (darray_of<struct builtin_file> *)data;

    struct builtin_file *f = darray_add(*index);
    if (!f)
        return;

    f->name     = name;
    f->contents = (const char *)contents;
    f->size     = size;
}

cerr librarian_init(const char *base)
{
    cerr ret = cerr_ok();

    darray_clearout(builtin_assets);
    darray_init(builtin_assets);

    strcpy(base_url, "./");
    if (base && *base) {
        // A cut base would quietly load assets from some other directory.
        size_t len = strlen(base);
        if (len >= sizeof(base_url)) {
            log_err_abort("base directory too long: %zu bytes\n", len);
            ret = cerr_error(CERR_NAME_TOO_LONG);
        } else {
            memcpy(base_url, base, len + 1);
        }
    }

    uintptr_t start = (uintptr_t)vorn_asset_cpio_start;
    uintptr_t end   = (uintptr_t)vorn_asset_cpio_end;
    if (!start || end <= start + 1)
        return ret;

    CU(cleanup__cpio_contextp) cpio_context *ctx =
        cpio_open(.buf = vorn_asset_cpio_start, .size = end - start,
                  .data = &builtin_assets, .add_file = builtin_add_file);
    if (!ctx)
        return ret;

    cerr err = cpio_read(ctx);
    if (cerr_failed(err)) {
        log_err_abort("cpio_read() failed: %d\n", err.err);
        return err;
    }

    return ret;
}

void librarian_set_shader_table(const struct builtin_file *rows, int nr)
{
    shader_rows    = rows ? rows : builtin_shaders;
    nr_shader_rows = rows ? nr : -1;
}

// -- [SECTION] Paths ----------------------------------------------------------

int path_cmp(const char *a, const char *b)
{
    return strcmp(a, b);
}

char *path_to_os(char *path)
{
    return path;
}

// Refuse names that could leave the resource directories.
static bool name_is_safe(const char *name)
{
    if (!name || !*name || *name == '/')
        return false;

    for (const char *p = name; *p; ) {
        const char *slash = strchr(p, '/');
        size_t len = slash ? (size_t)(slash - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.')
            return false;
        if (!slash)
            break;
        p = slash + 1;
    }

    return true;
}

// The home directory: $HOME, else the password database's entry.
static const char *home_dir(char *buf, size_t size)
{
    const char *home = getenv("HOME");
    if (home && *home)
        return home;

    struct passwd pw, *res = NULL;
    if (getpwuid_r(getuid(), &pw, buf, size, &res) || !res || !res->pw_dir || !*res->pw_dir)
        return NULL;

    return res->pw_dir;
}

// Compose the path; *lookup (when asked for) points at its part after the
// base, or is NULL for kinds that are never built in.
static char *figure_uri(enum res_type type, const char *name, const char **lookup)
{
    if (lookup)
        *lookup = NULL;

    if (!name_is_safe(name))
        return NULL;

    char pwbuf[4096];
    const char *base = base_url, *dir, *prefix = "";
    switch (type) {
    case RES_CONFIG:
        dir = "config";
        break;
    case RES_ASSET:
        dir = "asset";
        break;
    case RES_SHADER:
        dir = "asset/glsl";
        break;
    case RES_STATE:
        base   = "";
        prefix = ".";
        dir    = home_dir(pwbuf, sizeof(pwbuf));
        if (!dir)
            return NULL;
        break;
    default:
        return NULL;
    }

    char *path = NULL;
    cres_int res = mem_asprintf(&path, "%s%s/%s%s", base, dir, prefix, name);
    if (cerr_failed(res.err))
        return NULL;

    path = path_to_os(path);
    if (lookup && type != RES_STATE)
        *lookup = path + strlen(base);

    return path;
}

char *lib_figure_uri(enum res_type type, const char *name)
{
    return figure_uri(type, name, NULL);
}

// -- [SECTION] Built-in lookup ------------------------------------------------

const char *builtin_file_contents(enum res_type type, const char *name, size_t *size)
{
    if (type == RES_SHADER) {
        const char *base = str_basename(name);
        int nr = nr_shader_rows < 0 ? nr_builtin_shaders : nr_shader_rows;

        for (int i = 0; i < nr; i++) {
            const struct builtin_file *row = &shader_rows[i];
            if (!row->name || !row->contents || strcmp(row->name, base))
                continue;

            // Table rows are zero-terminated texts: a size of 0 is measured.
            *size = row->size ? row->size : strlen(row->contents);
            return row->contents;
        }
    }

    // Archive entries are not zero-terminated: a size of 0 is an empty file.
    darray_for_each(f, builtin_assets)
        if (!path_cmp(f->name, name)) {
            *size = f->size;
            return f->contents;
        }

    return NULL;
}

// -- [SECTION] Loaders --------------------------------------------------------

struct ref *lib_handle_ref(struct lib_handle *h)
{
    return &h->ref;
}

void handle_drop(struct ref *ref)
{
    struct lib_handle *h = container_of(ref, struct lib_handle, ref);

    if (!h->keep_buf)
        mem_free(h->buf);
    h->buf = NULL;
}

void cleanup__lib_handlep(struct lib_handle **h)
{
    if (*h)
        ref_put_last(*h);
}

// Read a whole file into a zero-terminated buffer; false when it cannot be
// opened or does not arrive whole in one read (an empty file included).
static bool load_file(struct lib_handle *h, const char *path, bool *opened)
{
    CU(cleanup__FILEp) FILE *f = fopen(path, "r");
    *opened = !!f;
    if (!f)
        return false;

    struct stat st;
    if (fstat(fileno(f), &st) || st.st_size <= 0)
        return false;

    size_t size = (size_t)st.st_size;
    char *buf = (char *)mem_alloc(size + 1, .zero = 1);
    if (!buf)
        return false;

    if (fread(buf, size, 1, f) != 1) {
        mem_free(buf);
        return false;
    }

    h->buf  = buf;
    h->size = size;
    return true;
}

struct lib_handle *lib_request(enum res_type type, const char *name, lib_complete_fn cb,
                               void *data)
{
    if (!cb)
        return NULL;

    const char *lookup;
    CU(cleanup__charp) char *path = figure_uri(type, name, &lookup);
    if (!path)
        return NULL;

    struct lib_handle *h = ref_new(lib_handle);
    if (!h)
        return NULL;

    h->name = name;
    h->type = type;
    h->data = data;

    size_t size = 0;
    const char *contents = lookup ? builtin_file_contents(type, lookup, &size) : NULL;
    if (contents) {
        // Callers may keep or change the bytes: they get their own copy.
        h->buf = mem_alloc(size + 1, .zero = 1);
        if (!h->buf) {
            ref_put(h);
            return NULL;
        }

        memcpy(h->buf, contents, size);
        h->size  = size;
        h->state = RES_LOADED;
        ref_get(h);
        cb(h, data);
        return h;
    }

    h->func  = cb;
    h->state = RES_REQUESTED;
    ref_get(h);

    bool opened;
    if (!load_file(h, path, &opened)) {
        if (opened) {
            ref_put(h);
            ref_put(h);
            return NULL;
        }

        h->state = RES_ERROR;
        cb(h, data);
        return h;
    }

    h->state = RES_LOADED;
    cb(h, data);
    return h;
}

struct lib_handle *lib_read_file(enum res_type type, const char *name, void **buf, size_t *size)
{
    const char *lookup;
    CU(cleanup__charp) char *path = figure_uri(type, name, &lookup);
    if (!path)
        return NULL;

    struct lib_handle *h = ref_new(lib_handle);
    if (!h)
        return NULL;

    h->name = name;
    h->type = type;

    size_t bsize = 0;
    const char *contents = lookup ? builtin_file_contents(type, lookup, &bsize) : NULL;
    if (contents) {
        h->buf      = (void *)contents;
        h->size     = bsize;
        h->keep_buf = true;
        h->state    = RES_LOADED;
        *buf  = h->buf;
        *size = h->size;
        return h;
    }

    h->state = RES_REQUESTED;
    ref_get(h);

    bool opened;
    if (!load_file(h, path, &opened)) {
        ref_put(h);
        ref_put(h);
        return NULL;
    }

    h->state = RES_LOADED;
    *buf  = h->buf;
    *size = h->size;
    ref_put(h);
    return h;
}
