// core/input-keyboard: the key table and the key event.
#include "core/input-keyboard.h"

#include "core/input.h"

#include <GLFW/glfw3.h>

#include <cstring>

// -- internal declarations --------------------------------------------------

static unsigned int is_press(unsigned int kind);
// Declared ahead of the table because its rows store the address of this function.
static unsigned int to_press_release(unsigned int kind);

// -- globals ----------------------------------------------------------------

#define KM(_key, _field, _fn) \
    { .name = NULL, .key = (_key), .offset = offsetof(struct message_input, _field), .fn = (_fn) }

// Rows with is_press carry 1 only on the first press and 0 on repeat and release, while rows with
// to_press_release also report the key coming up. All names are NULL here, so a lookup by name
// finds nothing in this table.
const struct key_map key_map_wasd[] = {
    KM(GLFW_KEY_A,          left,           to_press_release),
    KM(GLFW_KEY_D,          right,          to_press_release),
    KM(GLFW_KEY_W,          up,             to_press_release),
    KM(GLFW_KEY_S,          down,           to_press_release),
    KM(GLFW_KEY_LEFT_SHIFT, dash,           is_press),
    KM(GLFW_KEY_UP,         arrow_up,       to_press_release),
    KM(GLFW_KEY_DOWN,       arrow_down,     to_press_release),
    KM(GLFW_KEY_LEFT,       arrow_left,     to_press_release),
    KM(GLFW_KEY_RIGHT,      arrow_right,    to_press_release),
    KM(GLFW_KEY_0,          zoom,           to_press_release),
    KM(GLFW_KEY_Q,          key_q,          is_press),
    KM(GLFW_KEY_E,          pad_y,          is_press),
    KM(GLFW_KEY_P,          debug_camera,   is_press),
    KM(GLFW_KEY_F1,         fullscreen,     is_press),
    KM(GLFW_KEY_F2,         volume_down,    is_press),
    KM(GLFW_KEY_F3,         volume_up,      is_press),
    KM(GLFW_KEY_F12,        verbose,        is_press),
    KM(GLFW_KEY_ENTER,      enter,          is_press),
    KM(GLFW_KEY_TAB,        tab,            is_press),
    KM(GLFW_KEY_ESCAPE,     escape,         is_press),
};

#undef KM

// Counted here because the header declares the array without a bound, so sizeof cannot be applied
// to it elsewhere.
const int key_map_wasd_nr = sizeof(key_map_wasd) / sizeof(key_map_wasd[0]);

// Change this together with key_map_nr: the lookup trusts the count and would read past a shorter
// table.
const struct key_map *key_map = key_map_wasd;
int key_map_nr = key_map_wasd_nr;

// -- definitions ------------------------------------------------------------

static unsigned int is_press(unsigned int kind)
{
    return kind == KEY_KIND_PRESS ? 1 : 0;
}

static bool is_press_hold(unsigned int kind)
{
    return kind == KEY_KIND_PRESS || kind == KEY_KIND_REPEAT;
}

static bool is_release(unsigned int kind)
{
    return kind == KEY_KIND_RELEASE;
}

// A repeat gives the same 1 as a press, so holding W sends up = 1 again for each repeat and up = 2
// once it is released.
static unsigned int to_press_release(unsigned int kind)
{
    if (is_press_hold(kind))
        return 1;
    if (is_release(kind))
        return 2;
    return 0;
}

// Linear search in which the first matching row wins. A given name rules out the key code
// entirely: if no row has that name the result is NULL, even when the code is in the table.
static const struct key_map *key_map_find(int key, const char *name)
{
    for (int i = 0; i < key_map_nr; i++) {
        const struct key_map *row = &key_map[i];
        if (name) {
            // rows without a name never match a lookup by name
            if (row->name && !strcmp(row->name, name))
                return row;
        } else if (row->key == key) {
            return row;
        }
    }
    return NULL;
}

void key_event(struct vorn_context *ctx, struct message_source *src, int key,
               const char *name, int mods, unsigned int kind)
{
    (void)mods;

    const struct key_map *row = key_map_find(key, name);
    if (!row)
        return;

    // A row may only address a key byte: anything else would scribble over
    // the analog fields or past the record.
    if (!row->fn || row->offset < 0 ||
        (size_t)row->offset >= offsetof(struct message_input, delta_lx))
        return;

    // Zeroed so that only the row's field and the marker below can be non-zero. Releasing Q, for
    // example, still sends a message, with key_q = 0 and from_key_map = 1.
    struct message_input mi = {};
    // the field is written even when the conversion gives 0: the message
    // still tells that the key acted
    reinterpret_cast<unsigned char *>(&mi)[row->offset] = (unsigned char)row->fn(kind);
    mi.from_key_map = 1;
    message_input_send(ctx, &mi, src);
}
