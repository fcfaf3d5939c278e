// core/settings: the per-user settings store.
//
// [SECTION] File access
// [SECTION] Life cycle
// [SECTION] Getters and setters
#include "core/settings.h"
#include "core/fs-ops-posix.h"
#include "core/librarian.h"
#include "core/logger.h"
#include "core/memory.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// -- types ------------------------------------------------------------------

#define SETTINGS_NAME       "vorn.json"
#define SETTINGS_DEFAULT    "{ \"music_volume\": 0}"
#define SETTINGS_INDENT     "    "
// No settings file comes near this; a larger one is not read at all.
#define SETTINGS_MAX_SIZE   (4 * 1024 * 1024)

// -- globals ----------------------------------------------------------------

static struct settings _settings;
static char *settings_file;

// -- internal declarations --------------------------------------------------

static int settings_load(struct settings *settings);
static int settings_store(struct settings *settings);
static int settings_default(struct settings *settings);
static void settings_sync(int close_result);
static int write_file_safely(const char *path, const char *text, size_t len);

// -- [SECTION] File access ----------------------------------------------------

// Runs after every write of the file.
static void settings_sync(int close_result)
{
    (void)close_result;
}

// Write a whole file safely (see fs_posix_write_file_safely); 0 or -1.
static int write_file_safely(const char *path, const char *text, size_t len)
{
    int err = fs_posix_write_file_safely(path, text, len);
    settings_sync(err ? -1 : 0);
    if (err) {
        log_warn("couldn't write %s: %s\n", path, strerror(err));
        return -1;
    }
    return 0;
}

static int settings_default(struct settings *settings)
{
    settings->root = json_decode(SETTINGS_DEFAULT);
    if (!settings->root) {
        log_err_abort("couldn't parse default settings\n");
        return -1;
    }

    settings->dirty = true;
    return settings_store(settings);
}

static int settings_store(struct settings *settings)
{
    if (!settings->dirty)
        return 0;

    if (!settings->root) {
        // The defaults write the file themselves.
        int ret = settings_default(settings);
        return settings->root ? ret : -1;
    }

    if (!settings_file)
        return -1;

    CU(cleanup__charp) char *text = json_stringify(settings->root, SETTINGS_INDENT);
    if (!text)
        return -1;

    if (write_file_safely(settings_file, text, strlen(text)))
        return -1;

    log_verbose("wrote '%s' settings\n", text);
    return 0;
}

static int settings_load(struct settings *settings)
{
    struct stat st;
    if (stat(settings_file, &st)) {
        if (errno != ENOENT) {
            log_warn("couldn't look at %s: %s; going on without settings\n", settings_file,
                     strerror(errno));
            return -1;
        }

        settings->dirty = true;
        int ret = settings_store(settings);
        if (ret)
            return ret;

        settings->loaded = true;
        return 0;
    }

    // Something other than a file there is not ours to replace.
    if (!S_ISREG(st.st_mode)) {
        log_warn("%s is %s, not a settings file: going on without settings\n", settings_file,
                 S_ISDIR(st.st_mode) ? "a directory" : "something else");
        return -1;
    }

    CU(cleanup__FILEp) FILE *f = fopen(settings_file, "r");
    if (!f) {
        log_warn("couldn't read %s: %s; going on without settings\n", settings_file, strerror(errno));
        return -1;
    }

    if (settings->root) {
        if (settings->dirty)
            return -1;
        json_delete(settings->root);
        settings->root = NULL;
    }

    // Too large to be ours: set aside whole, by name, as a file that does
    // not parse would be, without reading it.
    if (st.st_size > SETTINGS_MAX_SIZE) {
        log_warn("%s holds %lld bytes, more than settings can, restoring defaults\n",
                 settings_file, (long long)st.st_size);
        CU(cleanup__charp) char *bak = NULL;
        if (cerr_failed(mem_asprintf(&bak, "%s.bak", settings_file).err))
            return -1;
        if (rename(settings_file, bak)) {
            log_warn("couldn't move %s aside: %s; going on without settings\n", settings_file,
                     strerror(errno));
            return -1;
        }
        settings_default(settings);
        settings->loaded = true;
        return 0;
    }

    size_t size = (size_t)st.st_size;
    CU(cleanup__charp) char *buf = (char *)mem_alloc(size + 1, .fatal_fail = 1, .zero = 1);
    bool whole = size && fread(buf, size, 1, f) == 1;
    if (whole) {
        settings->root = json_decode(buf);
        // The members live under an object root; anything else is as
        // useless as a text that does not parse.
        if (settings->root && settings->root->tag != JSON_OBJECT) {
            json_delete(settings->root);
            settings->root = NULL;
        }
    }

    if (!settings->root) {
        log_warn("couldn't parse %s, restoring defaults\n", settings_file);

        // Keep what the user had before the defaults replace it. Without a
        // copy the file stays untouched, and we go on without settings.
        if (whole) {
            CU(cleanup__charp) char *bak = NULL;
            if (cerr_failed(mem_asprintf(&bak, "%s.bak", settings_file).err) ||
                write_file_safely(bak, buf, size))
                return -1;
        }

        settings_default(settings);
    }

    log_verbose("read '%s' from settings\n", buf);
    settings->loaded = true;
    return 0;
}

// -- [SECTION] Life cycle -----------------------------------------------------

struct settings *settings_init(settings_onload_fn onload, void *data)
{
    struct settings *settings = &_settings;

    settings->onload      = onload;
    settings->onload_data = data;

    // After settings_done a new start begins clean; a store still holding
    // its document keeps its state (and a dirty one refuses the reload).
    if (!settings->root) {
        settings->loaded = false;
        settings->dirty  = false;
    }

    mem_free(settings_file);
    settings_file = lib_figure_uri(RES_STATE, SETTINGS_NAME);
    if (!settings_file) {
        // The name is ours and fits: no home directory (HOME unset or
        // empty, and none in the user database) leaves no path, and else
        // only a failed allocation does.
        const char *home = getenv("HOME");
        if (home && *home)
            log_warn("couldn't make the settings file's path in %s: going on without settings\n",
                     home);
        else
            log_warn("no home directory for the settings file (HOME is %s and the user "
                     "database names none): going on without settings\n",
                     home ? "empty" : "not set");
        return NULL;
    }

    settings_load(settings);

    if (onload)
        onload(settings, data);

    return settings;
}

void settings_done(struct settings *settings)
{
    settings_store(settings);

    mem_free(settings_file);
    settings_file = NULL;

    json_delete(settings->root);
    settings->root   = NULL;
    settings->loaded = false;
}

// -- [SECTION] Getters and setters --------------------------------------------

JsonNode *settings_get(struct settings *settings, JsonNode *parent, const char *key)
{
    if (!settings->loaded || !key)
        return NULL;

    if (!parent)
        parent = settings->root;

    return parent ? json_find_member(parent, key) : NULL;
}

// Unlink and free every member of an object with this key. A hand-edited
// file may name a key twice, and lookups find the first: a set that left
// an older one in place would read back, and load next time, the old value.
static void drop_members(JsonNode *object, const char *key)
{
    for (JsonNode *m = json_find_member(object, key); m; m = json_find_member(object, key))
        json_delete(m);
}

// Make the empty value of a kind.
static JsonNode *make_empty(JsonTag tag)
{
    switch (tag) {
    case JSON_NULL:     return json_mknull();
    case JSON_BOOL:     return json_mkbool(false);
    case JSON_STRING:   return json_mkstring("");
    case JSON_NUMBER:   return json_mknumber(0);
    case JSON_ARRAY:    return json_mkarray();
    case JSON_OBJECT:   return json_mkobject();
    default:            return NULL;
    }
}

JsonNode *settings_find_get(struct settings *settings, JsonNode *parent, const char *key,
                            JsonTag tag)
{
    if (!settings->loaded || !key)
        return NULL;

    if (!parent)
        parent = settings->root;
    if (!parent)
        return NULL;

    JsonNode *node = settings_get(settings, parent, key);
    if (node && node->tag == tag)
        return node;

    JsonNode *fresh = make_empty(tag);
    if (!fresh)
        return NULL;

    if (node)
        drop_members(parent, key);

    bool linked = false;
    if (parent->tag == JSON_ARRAY)
        linked = json_append_element(parent, fresh);
    else if (parent->tag == JSON_OBJECT)
        linked = json_append_member(parent, key, fresh);

    if (!linked) {
        json_delete(fresh);
        return NULL;
    }

    return fresh;
}

double settings_get_num(struct settings *settings, JsonNode *parent, const char *key)
{
    JsonNode *node = settings_get(settings, parent, key);
    return node && node->tag == JSON_NUMBER ? node->number_ : 0.0;
}

bool settings_get_bool(struct settings *settings, JsonNode *parent, const char *key)
{
    JsonNode *node = settings_get(settings, parent, key);
    return node && node->tag == JSON_BOOL ? node->bool_ : false;
}

const char *settings_get_str(struct settings *settings, JsonNode *parent, const char *key)
{
    JsonNode *node = settings_get(settings, parent, key);
    return node && node->tag == JSON_STRING ? node->string_ : NULL;
}

void settings_set(struct settings *settings, JsonNode *parent, const char *key, JsonNode *value)
{
    if (!settings->loaded)
        return;

    if (!settings->root) {
        log_err_abort("");
        return;
    }

    if (!parent)
        parent = settings->root;

    // The value is ours from here: one that cannot be linked is freed.
    if (parent->tag != JSON_OBJECT || !key || !value) {
        json_delete(value);
        return;
    }

    drop_members(parent, key);

    if (!json_append_member(parent, key, value)) {
        json_delete(value);
        return;
    }

    settings->dirty = true;
    settings_store(settings);
}

void settings_set_num(struct settings *settings, JsonNode *parent, const char *key, double num)
{
    if (!settings->loaded)
        return;

    JsonNode *node = json_mknumber(num);
    if (!node) {
        log_err_abort("failed: %ld\n", 0L);
        return;
    }

    settings_set(settings, parent, key, node);
}

void settings_set_bool(struct settings *settings, JsonNode *parent, const char *key, bool val)
{
    if (!settings->loaded)
        return;

    JsonNode *node = json_mkbool(val);
    if (!node) {
        log_err_abort("failed: %ld\n", 0L);
        return;
    }

    settings_set(settings, parent, key, node);
}

void settings_set_string(struct settings *settings, JsonNode *parent, const char *key,
                         const char *str)
{
    if (!settings->loaded)
        return;

    JsonNode *node = json_mkstring(str);
    if (!node) {
        log_err_abort("failed: %ld\n", 0L);
        return;
    }

    settings_set(settings, parent, key, node);
}
