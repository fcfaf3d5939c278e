// core/input-gamepad: game controllers through GLFW's gamepad API.
//
// Fills the controller slots of core/input-joystick once per frame, after
// window events were polled and before `joysticks_poll`: slot = GLFW joystick
// id (0-15); only joysticks with a gamepad mapping are read. Also loads the
// optional mapping database "gamecontrollerdb.txt" at start-up.
// Cannot do here: GLFW knows no back paddles (buttons 17 and 18 stay up) and
// no motion sensors (every slot reports none).
//
// Depends on core/input-joystick, core/librarian, core/memory, GLFW.
#pragma once

#include <cstddef>

struct GLFWgamepadstate;

// -- types ------------------------------------------------------------------

// Where the poll reads controllers; zero fields mean GLFW's own functions.
struct gamepad_backend {
    int         (*is_gamepad)(int jid);
    int         (*get_state)(int jid, struct GLFWgamepadstate *state);
    const char  *(*get_name)(int jid);
    int         (*update_mappings)(const char *text);
};

// -- functions --------------------------------------------------------------

// Read every gamepad into its slot; free the slots of the others.
void gamepad_input_poll(void);
// Hand the asset "gamecontrollerdb.txt" to GLFW when there is one.
void gamepad_mappings_load(void);
// Hand a mapping text of size bytes (no terminating zero needed) to GLFW;
// returns GLFW's answer, false for no text.
bool gamepad_mappings_update(const char *text, size_t size);

// Test seam: read controllers from other functions (NULL: GLFW).
void gamepad_set_backend(const struct gamepad_backend *backend);
