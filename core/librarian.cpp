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

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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
static cerr load_file(struct lib_handle *h, const char *path, bool *opened);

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

// What a file of a kind may hold; no real asset comes near these. The
// controller mappings are held smallest: SDL's whole database is a few
// hundred KB, and every line goes through the windowing library's mapping
// update at start-up.
static const struct {
    const char  *suffix;
    const char  *kind;
    off_t       max;
} file_kinds[] = {
    { "gamecontrollerdb.txt",   "controller mapping file",  LIB_MAPPINGS_MAX_SIZE },
    { ".png",                   "picture",                  LIB_PICTURE_MAX_SIZE },
    { ".json",                  "JSON file",                LIB_JSON_MAX_SIZE },
};

// The kind's name and bound for a path.
static const char *file_kind(const char *path, off_t *max)
{
    size_t len = strlen(path);
    for (const auto &k : file_kinds) {
        size_t slen = strlen(k.suffix);
        if (len >= slen && !strcmp(path + len - slen, k.suffix)) {
            *max = k.max;
            return k.kind;
        }
    }
    *max = LIB_FILE_MAX_SIZE;
    return "file";
}

// Name what a stat result is when it is not a regular file.
static const char *not_file_kind(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "something other than a file";
}

// Refuse what a stat found when it is not a regular file of a sane size;
// the warning names the file and why.
static bool file_usable(const char *path, const struct stat *st)
{
    if (!S_ISREG(st->st_mode)) {
        log_warn("%s is %s, not a file: not read\n", path, not_file_kind(st->st_mode));
        return false;
    }
    if (st->st_size <= 0) {
        log_warn("%s is empty: not read\n", path);
        return false;
    }

    off_t max;
    const char *kind = file_kind(path, &max);
    if (st->st_size > max) {
        log_warn("%s holds %lld bytes, more than a %s can (%lld): not read\n", path,
                 (long long)st->st_size, kind, (long long)max);
        return false;
    }
    return true;
}

// Read a whole regular file into a zero-terminated buffer. CERR_NOT_FOUND
// when nothing is there to open; anything else there that cannot be used
// (not a regular file, empty, past its kind's size, not read whole) is
// refused with a warning. *opened tells whether something was there that
// could be opened.
// Nothing here waits: a FIFO or a device is never opened for reading.
static cerr load_file(struct lib_handle *h, const char *path, bool *opened)
{
    *opened = false;

    struct stat st;
    if (stat(path, &st)) {
        if (errno == ENOENT || errno == ENOTDIR)
            return cerr_error(CERR_NOT_FOUND);
        log_warn("couldn't look at %s: %s\n", path, strerror(errno));
        return cerr_error(CERR_ACCESS_DENIED);
    }
    *opened = true;
    if (!file_usable(path, &st))
        return cerr_error(CERR_INVALID_FORMAT);

    // Non-blocking, and checked again once open: it may have been swapped
    // for a FIFO since.
    CU(cleanup__fd) int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // As when there is nothing: only what opens counts as there.
        *opened = false;
        if (errno == ENOENT || errno == ENOTDIR)
            return cerr_error(CERR_NOT_FOUND);
        log_warn("couldn't open %s: %s\n", path, strerror(errno));
        return cerr_error(CERR_ACCESS_DENIED);
    }
    if (fstat(fd, &st)) {
        log_warn("couldn't look at %s: %s\n", path, strerror(errno));
        return cerr_error(CERR_INVALID_FORMAT);
    }
    if (!file_usable(path, &st))
        return cerr_error(CERR_INVALID_FORMAT);

    size_t size = (size_t)st.st_size;
    char *buf = (char *)mem_alloc(size + 1, .zero = 1);
    if (!buf)
        return cerr_error(CERR_NOMEM);

    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0)
                log_warn("couldn't read %s: %s\n", path, strerror(errno));
            else
                log_warn("%s ended after %zu of its %zu bytes: not read\n", path, got, size);
            mem_free(buf);
            return cerr_error(CERR_INVALID_FORMAT);
        }
        got += (size_t)n;
    }

    h->buf  = buf;
    h->size = size;
    return cerr_ok();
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
    if (cerr_failed(load_file(h, path, &opened))) {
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

struct lib_handle *lib_read_file(enum res_type type, const char *name, void **buf, size_t *size,
                                 cerr *why)
{
    if (why)
        *why = cerr_error(CERR_NOT_FOUND);

    const char *lookup;
    CU(cleanup__charp) char *path = figure_uri(type, name, &lookup);
    if (!path)
        return NULL;

    struct lib_handle *h = ref_new(lib_handle);
    if (!h) {
        if (why)
            *why = cerr_error(CERR_NOMEM);
        return NULL;
    }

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
    cerr err = load_file(h, path, &opened);
    if (cerr_failed(err)) {
        if (why)
            *why = err;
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
