// core/settings: the per-user settings store.
//
// One JSON document, kept in the file ".vorn.json" in the user's home
// directory, read once at start-up and written whole by every typed set and
// at teardown. Modules keep their own members in it; the store knows only
// the key of its default document. Getters give zero values until the file
// has been loaded.
//
// Writes never leave a truncated file: the text goes to a temporary file
// that replaces the old one only when it was written and closed whole. A
// file that does not parse, or whose top level is not an object, is kept as
// ".vorn.json.bak" before the defaults replace it.
//
// Depends on core/json, core/librarian (the file's path), core/fs-ops-posix,
// core/logger, core/memory.
#pragma once

#include "core/json.h"

// -- types ------------------------------------------------------------------

struct settings;
typedef void (*settings_onload_fn)(struct settings *settings, void *data);

struct settings {
    JsonNode            *root;          // the document, always an object
    settings_onload_fn  onload;
    void                *onload_data;
    bool                loaded;         // read or created: getters and setters work
    bool                dirty;          // has content the file must get; never cleared
};

// -- functions --------------------------------------------------------------

// Read the settings file (or create it) and call onload; NULL without a path.
struct settings *settings_init(settings_onload_fn onload, void *data);
// Store the document if anything changed, then release it.
void settings_done(struct settings *settings);

// Return a member of parent (NULL: the root), or NULL.
JsonNode *settings_get(struct settings *settings, JsonNode *parent, const char *key);
// Return a member of the given kind, replacing or adding an empty one.
JsonNode *settings_find_get(struct settings *settings, JsonNode *parent, const char *key,
                            JsonTag tag);
// Return a number member; 0.0 when absent or not a number.
double settings_get_num(struct settings *settings, JsonNode *parent, const char *key);
// Return a boolean member; false when absent or not a boolean.
bool settings_get_bool(struct settings *settings, JsonNode *parent, const char *key);
// Return a string member (owned by the document); NULL when absent or not a string.
const char *settings_get_str(struct settings *settings, JsonNode *parent, const char *key);

// Put a value (a root, taken over once loaded) last under key and store the file.
void settings_set(struct settings *settings, JsonNode *parent, const char *key, JsonNode *value);
// Set a number member and store the file.
void settings_set_num(struct settings *settings, JsonNode *parent, const char *key, double num);
// Set a boolean member and store the file.
void settings_set_bool(struct settings *settings, JsonNode *parent, const char *key, bool val);
// Set a string member (copied) and store the file.
void settings_set_string(struct settings *settings, JsonNode *parent, const char *key,
                         const char *str);
