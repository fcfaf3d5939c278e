// core/input-joystick: game-controller slots and their input messages.
#include "core/input-joystick.h"

#include "core/input.h"
#include "core/logger.h"

#include <cmath>
#include <cstddef>
#include <cstring>

// -- defines ----------------------------------------------------------------

// Axes closer than this to their rest value count as centred.
#define JOY_DEAD_ZONE 0.2

// Buttons whose fresh press also stands for a key.
enum {
    JOY_BUTTON_A        = 0,
    JOY_BUTTON_B        = 1,
    JOY_BUTTON_BACK     = 6,
    JOY_BUTTON_START    = 7,
    JOY_BUTTON_LT       = 15,
    JOY_BUTTON_RT       = 16,
};

// -- internal declarations --------------------------------------------------

static unsigned int to_press(int state);
static unsigned int to_hold(int state);
static unsigned int to_press_hold(int state);
static unsigned int to_press_release(int state);

// -- globals ----------------------------------------------------------------

#define JM(_field, _fn) \
    { .fn = (_fn), .name = #_field, .offset = offsetof(struct message_input, _field) }

// Left bumper and left stick report for as long as they are held, their
// right-hand twins only on the fresh press: the scene takes a held left
// bumper together with a fresh right-bumper press.
const struct joy_map joy_map[NR_JOY_MAP] = {
    JM(pad_a,       to_press),
    JM(pad_b,       to_press),
    JM(pad_x,       to_press),
    JM(pad_y,       to_press),
    JM(pad_lb,      to_press_hold),
    JM(pad_rb,      to_press),
    JM(pad_min,     to_press_hold),
    JM(pad_plus,    to_press_hold),
    JM(pad_home,    to_press_hold),
    JM(stick_l,     to_press_hold),
    JM(stick_r,     to_press),
    JM(up,          to_press_release),
    JM(right,       to_press_release),
    JM(down,        to_press_release),
    JM(left,        to_press_release),
    JM(pad_lt,      to_press_hold),
    JM(pad_rt,      to_press_hold),
    JM(pad_lback,   to_press),
    JM(pad_rback,   to_press),
};

#undef JM

static struct joystick joys[NR_JOYSTICKS];

// -- definitions ------------------------------------------------------------

static unsigned int to_press(int state)
{
    return state == JOY_PRESSED ? 1 : 0;
}

static unsigned int to_hold(int state)
{
    return state == JOY_HELD ? 1 : 0;
}

static unsigned int to_press_hold(int state)
{
    return to_press(state) || to_hold(state) ? 1 : 0;
}

static unsigned int to_press_release(int state)
{
    if (state == JOY_PRESSED)
        return 1;
    if (state == JOY_RELEASED)
        return 2;
    return 0;
}

static bool joystick_index_valid(int joy)
{
    return joy >= 0 && joy < NR_JOYSTICKS;
}

bool joystick_present(int joy)
{
    return joystick_index_valid(joy) && joys[joy].name[0] != '\0';
}

const struct joystick *joystick_get(int joy)
{
    return joystick_index_valid(joy) ? &joys[joy] : NULL;
}

static int count_cut(int count)
{
    if (count < 0)
        return 0;
    return count > JOYSTICK_MAX ? JOYSTICK_MAX : count;
}

// Cut a name to fit the slot, never inside a UTF-8 sequence, so that the
// same long name always gives the same stored text.
static void name_cut(char out[JOYSTICK_NAME], const char *name)
{
    size_t len = strnlen(name, JOYSTICK_NAME);
    if (len >= JOYSTICK_NAME) {
        len = JOYSTICK_NAME - 1;
        while (len > 0 && ((unsigned char)name[len] & 0xc0) == 0x80)
            len--;
    }
    memset(out, 0, JOYSTICK_NAME);
    memcpy(out, name, len);
}

void joystick_name_update(int joy, const char *name)
{
    if (!joystick_index_valid(joy))
        return;

    char cut[JOYSTICK_NAME];
    name_cut(cut, name ? name : "");

    struct joystick *j = &joys[joy];
    // runs every frame for every slot: an unchanged controller keeps its state
    if (!memcmp(j->name, cut, JOYSTICK_NAME))
        return;

    memcpy(j->name, cut, JOYSTICK_NAME);
    j->nr_axes    = 0;
    j->nr_buttons = 0;
    j->msg_source.name = j->name;
    j->msg_source.desc = j->name;
    j->msg_source.type = MST_CONTROLLER;
    j->has_motion      = false;
    j->sensors_enabled = false;
    // Sensors are off for the newcomer, so its messages must not carry on
    // with the previous controller's motion.
    memset(j->accel, 0, sizeof(j->accel));
    memset(j->gyro, 0, sizeof(j->gyro));
}

void joystick_axes_update(int joy, const double *axes, int count)
{
    if (!joystick_present(joy))
        return;

    struct joystick *j = &joys[joy];
    count = count_cut(count);
    if (!j->nr_axes && count) {
        memcpy(j->axes_rest, axes, count * sizeof(*axes));
        log_debug("### axis[0]: %f\n", axes[0]);
    }
    j->nr_axes = count;
    if (count)
        memcpy(j->axes, axes, count * sizeof(*axes));
}

void joystick_faxes_update(int joy, const float *axes, int count)
{
    if (!joystick_present(joy))
        return;

    struct joystick *j = &joys[joy];
    count = count_cut(count);
    for (int a = 0; a < count; a++)
        j->axes[a] = axes[a];
    if (!j->nr_axes)
        for (int a = 0; a < count; a++)
            j->axes_rest[a] = j->axes[a];
    j->nr_axes = count;
}

void joystick_buttons_update(int joy, const unsigned char *buttons, int count)
{
    if (!joystick_present(joy))
        return;

    struct joystick *j = &joys[joy];
    count = count_cut(count);
    j->nr_buttons = count;
    if (count)
        memcpy(j->buttons, buttons, count);
}

void joystick_abuttons_update(int joy, const double *abuttons, int count)
{
    if (!joystick_present(joy))
        return;

    count = count_cut(count);
    if (count)
        memcpy(joys[joy].abuttons, abuttons, count * sizeof(*abuttons));
}

void joystick_motion_update(int joy, const float *accel, const float *gyro, const float *attitude)
{
    if (!joystick_present(joy))
        return;

    struct joystick *j = &joys[joy];
    if (accel)
        memcpy(j->accel, accel, sizeof(j->accel));
    if (gyro)
        memcpy(j->gyro, gyro, sizeof(j->gyro));
    if (attitude)
        memcpy(j->attitude, attitude, sizeof(j->attitude));
}

void joystick_set_motion(int joy, bool has_motion)
{
    if (joystick_index_valid(joy))
        joys[joy].has_motion = has_motion;
}

bool joystick_has_motion(int joy)
{
    return joystick_index_valid(joy) && joys[joy].has_motion;
}

void joystick_set_sensors(int joy, bool enable)
{
    if (!joystick_index_valid(joy) || !joys[joy].has_motion)
        return;

    struct joystick *j = &joys[joy];
    j->sensors_enabled = enable;
    if (!enable) {
        memset(j->accel, 0, sizeof(j->accel));
        memset(j->gyro, 0, sizeof(j->gyro));
        quat_identity(j->attitude);
    }
}

bool joystick_get_sensors_enabled(int joy)
{
    return joystick_index_valid(joy) && joys[joy].sensors_enabled;
}

// Fold the axes outside the dead zone into the message; returns the changes.
static int joystick_axes_poll(int joy, struct joystick *j, struct message_input *mi)
{
    int changes = 0;

    for (int a = 0; a < j->nr_axes; a++) {
        if (j->axes[a] == j->axes_rest[a])
            continue;

        log_verbose("joystick%d axis%d: %f\n", joy, a, j->axes[a]);

        double diff = j->axes[a] - j->axes_rest[a];
        if (fabs(diff) < JOY_DEAD_ZONE)
            continue;

        float v = (float)diff;
        switch (a) {
        case 0: mi->delta_lx  = v; break;
        case 1: mi->delta_ly  = v; break;
        case 2: mi->delta_rx  = v; break;
        case 3: mi->delta_ry  = v; break;
        case 4: mi->trigger_l = v; break;
        case 5: mi->trigger_r = v; break;
        default: break;
        }
        changes++;
    }

    return changes;
}

// Fold the button states into the message; returns the changes. A button
// the slot does not deliver (any more) counts as up, so a controller that
// goes away with a button down still has that button released.
static int joystick_buttons_poll(int joy, struct joystick *j, struct message_input *mi)
{
    auto *bytes = reinterpret_cast<unsigned char *>(mi);
    int nr_buttons = joystick_present(joy) ? j->nr_buttons : 0;
    int changes = 0;

    for (int b = 0; b < JOYSTICK_MAX; b++) {
        uint64_t bit = (uint64_t)1 << b;
        bool was_down = j->buttons_down & bit;
        bool down = b < nr_buttons && j->buttons[b];

        if (!was_down && !down)
            continue;   // idle

        int state;
        if (down) {
            state = was_down ? JOY_HELD : JOY_PRESSED;
            j->buttons_down |= bit;
            log_verbose("joystick%d button%d: %d\n", joy, b, j->buttons[b]);
        } else {
            state = JOY_RELEASED;
            j->buttons_down &= ~bit;
        }

        if (b < NR_JOY_MAP && joy_map[b].fn)
            bytes[joy_map[b].offset] = (unsigned char)joy_map[b].fn(state);

        // Keys that a button stands for come from that button's own fresh
        // press only: a held start button must not turn an unrelated
        // press into escape.
        switch (b) {
        case JOY_BUTTON_A:
            if (state == JOY_PRESSED)
                mi->back = 1;
            break;
        case JOY_BUTTON_B:
            if (state == JOY_PRESSED)
                mi->enter = 1;
            break;
        case JOY_BUTTON_BACK:
            if (state == JOY_PRESSED)
                mi->key_q = 1;
            break;
        case JOY_BUTTON_START:
            if (state == JOY_PRESSED)
                mi->escape = 1;
            break;
        case JOY_BUTTON_LT:
            // an analog value of the trigger button beats the trigger axis
            if (mi->pad_lt && j->abuttons[b] != 0.0)
                mi->trigger_l = (float)j->abuttons[b];
            break;
        case JOY_BUTTON_RT:
            if (mi->pad_rt && j->abuttons[b] != 0.0)
                mi->trigger_r = (float)j->abuttons[b];
            break;
        default:
            break;
        }

        changes++;
    }

    return changes;
}

void joysticks_poll(struct vorn_context *ctx)
{
    for (int joy = 0; joy < NR_JOYSTICKS; joy++) {
        struct joystick *j = &joys[joy];
        bool present = joystick_present(joy);

        // a freed slot still owes the release of buttons that were down
        if (!present && !j->buttons_down)
            continue;

        struct message_input mi = {};
        int changes = 0;

        if (present)
            changes += joystick_axes_poll(joy, j, &mi);
        changes += joystick_buttons_poll(joy, j, &mi);

        if (present) {
            memcpy(mi.accel, j->accel, sizeof(mi.accel));
            memcpy(mi.gyro, j->gyro, sizeof(mi.gyro));
            memcpy(mi.attitude, j->attitude, sizeof(mi.attitude));
            // the attitude alone is no news
            for (int k = 0; k < 3; k++)
                if (j->accel[k] != 0.0f || j->gyro[k] != 0.0f) {
                    changes++;
                    break;
                }
        }

        if (changes)
            message_input_send(ctx, &mi, &j->msg_source);
    }
}
