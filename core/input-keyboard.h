// core/input-keyboard: the key table and the key event.
//
// The window layer's key handler turns a GLFW key action into a kind (1 press,
// 2 repeat, 3 release) and hands it to `key_event`, which looks the key up in
// the active table and sends one input message. Keys the table does not know
// are dropped quietly. SPACE is not in the table: the key handler builds its
// messages itself, by modifier.
//
// Depends on core/input, core/messagebus.
#pragma once

#include "core/messagebus.h"

#include <cstddef>

// -- types ------------------------------------------------------------------

// Key action kinds handed to a conversion.
enum {
    KEY_KIND_PRESS   = 1,
    KEY_KIND_REPEAT  = 2,
    KEY_KIND_RELEASE = 3,
};

// One row of a key table: a key (GLFW code) or a name, the byte of
// `struct message_input` it feeds, and how the action kind becomes its value.
struct key_map {
    const char      *name;      // NULL: the row is found by its key only
    int             key;
    int             offset;     // offsetof(struct message_input, field)
    unsigned int    (*fn)(unsigned int kind);
};

// -- globals ----------------------------------------------------------------

// The built-in WASD table.
extern const struct key_map key_map_wasd[];
extern const int key_map_wasd_nr;

// The active table and its row count.
extern const struct key_map *key_map;
extern int key_map_nr;

// -- functions --------------------------------------------------------------

// Look the key (by name when one is given, else by code) up in the active
// table and send one keyboard message for it; modifiers are accepted and
// not used.
void key_event(struct vorn_context *ctx, struct message_source *src, int key,
               const char *name, int mods, unsigned int kind);
