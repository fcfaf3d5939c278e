// core/input-gamepad: game controllers through GLFW's gamepad API.
#include "core/input-gamepad.h"

#include "core/input-joystick.h"
#include "core/librarian.h"
#include "core/memory.h"

#include <GLFW/glfw3.h>

#include <cstring>

// -- defines ----------------------------------------------------------------

enum {
    GAMEPAD_AXES    = 6,
    GAMEPAD_BUTTONS = 19,   // GLFW's 15, the two triggers pulled, two paddles
    GAMEPAD_LT      = 15,
    GAMEPAD_RT      = 16,
};

// A trigger counts as pulled beyond half its travel. A mapped but missing
// trigger reads 0 in GLFW's -1..1, exactly half after rescaling, so it is
// never taken for pulled.
#define GAMEPAD_TRIGGER_PULLED 0.5f

static_assert(NR_JOYSTICKS == GLFW_JOYSTICK_LAST + 1, "one slot per GLFW joystick id");
static_assert(GLFW_GAMEPAD_BUTTON_LAST + 1 == GAMEPAD_LT, "GLFW's buttons fill slots 0-14");
static_assert(GLFW_GAMEPAD_AXIS_LAST + 1 == GAMEPAD_AXES, "GLFW's axes fill slots 0-5");

// -- globals ----------------------------------------------------------------

static const struct gamepad_backend glfw_backend = {
    .is_gamepad      = glfwJoystickIsGamepad,
    .get_state       = glfwGetGamepadState,
    .get_name        = glfwGetGamepadName,
    .update_mappings = glfwUpdateGamepadMappings,
};

static struct gamepad_backend backend = glfw_backend;

// -- definitions ------------------------------------------------------------

void gamepad_set_backend(const struct gamepad_backend *b)
{
    backend = b ? *b : glfw_backend;
    if (!backend.is_gamepad)
        backend.is_gamepad = glfw_backend.is_gamepad;
    if (!backend.get_state)
        backend.get_state = glfw_backend.get_state;
    if (!backend.get_name)
        backend.get_name = glfw_backend.get_name;
    if (!backend.update_mappings)
        backend.update_mappings = glfw_backend.update_mappings;
}

// GLFW's triggers run from -1 at rest to 1 pulled; the slots want 0 to 1,
// or every message would carry a trigger of -1 (a run factor of 0).
static float trigger_rescale(float v)
{
    float t = (v + 1.0f) * 0.5f;
    if (!(t > 0.0f))
        return 0.0f;    // also a NaN
    return t > 1.0f ? 1.0f : t;
}

static void gamepad_read(int jid, const GLFWgamepadstate *st)
{
    // GLFW's stick y already grows downwards, as the slots want it.
    float axes[GAMEPAD_AXES];
    for (int a = 0; a < GAMEPAD_AXES; a++)
        axes[a] = st->axes[a];
    axes[GLFW_GAMEPAD_AXIS_LEFT_TRIGGER]  = trigger_rescale(axes[GLFW_GAMEPAD_AXIS_LEFT_TRIGGER]);
    axes[GLFW_GAMEPAD_AXIS_RIGHT_TRIGGER] = trigger_rescale(axes[GLFW_GAMEPAD_AXIS_RIGHT_TRIGGER]);
    joystick_faxes_update(jid, axes, GAMEPAD_AXES);

    unsigned char buttons[GAMEPAD_BUTTONS] = {};
    for (int b = 0; b <= GLFW_GAMEPAD_BUTTON_LAST; b++)
        buttons[b] = st->buttons[b] == GLFW_PRESS;
    buttons[GAMEPAD_LT] = axes[GLFW_GAMEPAD_AXIS_LEFT_TRIGGER] > GAMEPAD_TRIGGER_PULLED;
    buttons[GAMEPAD_RT] = axes[GLFW_GAMEPAD_AXIS_RIGHT_TRIGGER] > GAMEPAD_TRIGGER_PULLED;
    // no paddles: buttons 17 and 18 stay 0
    joystick_buttons_update(jid, buttons, GAMEPAD_BUTTONS);

    // no motion sensors through GLFW
    joystick_set_motion(jid, false);
}

void gamepad_input_poll(void)
{
    for (int jid = 0; jid < NR_JOYSTICKS; jid++) {
        // A joystick without a gamepad mapping frees its slot too: left
        // alone, a slot would replay a vanished controller's held buttons.
        if (!backend.is_gamepad(jid)) {
            joystick_name_update(jid, NULL);
            continue;
        }

        GLFWgamepadstate st;
        if (!backend.get_state(jid, &st)) {
            // gone since the question above
            joystick_name_update(jid, NULL);
            continue;
        }

        // An empty mapping name must not make a working controller vanish.
        const char *name = backend.get_name(jid);
        if (name && !*name)
            name = "gamepad";
        joystick_name_update(jid, name);
        gamepad_read(jid, &st);
    }
}

bool gamepad_mappings_update(const char *text, size_t size)
{
    if (!text || !size)
        return false;

    // GLFW reads up to a zero byte; archive entries have none.
    char *copy = (char *)mem_alloc(size + 1);
    if (!copy)
        return false;
    memcpy(copy, text, size);
    copy[size] = '\0';

    // A bad line is reported through the error callback and skipped; the
    // good lines are taken all the same.
    bool ok = backend.update_mappings(copy);
    mem_free(copy);
    return ok;
}

void gamepad_mappings_load(void)
{
    void *buf = NULL;
    size_t size = 0;
    CU(cleanup__lib_handlep) struct lib_handle *h =
        lib_read_file(RES_ASSET, "gamecontrollerdb.txt", &buf, &size);
    if (!h)
        return;

    gamepad_mappings_update((const char *)buf, size);
}
