// core/motion: the motion controller.
#include "core/motion.h"

#include "core/transform.h"

#include <cmath>

// -- definitions ------------------------------------------------------------

// 1 holds a key, 2 lets it go; anything else says nothing about it.
static void key_state(float *state, unsigned char v)
{
    if (v == 1)
        *state = 1.0f;
    else if (v == 2)
        *state = 0.0f;
}

void motion_parse_input(struct motionctl *mctl, const struct message *m)
{
    const struct message_input *mi = &m->input;

    key_state(&mctl->ls_right, mi->right);
    key_state(&mctl->ls_left, mi->left);
    key_state(&mctl->ls_up, mi->up);
    key_state(&mctl->ls_down, mi->down);

    // Only the stick's direction counts: any deflection moves at full speed.
    if (mi->delta_lx != 0.0f || mi->delta_ly != 0.0f) {
        float a = atan2f(mi->delta_ly, mi->delta_lx);
        mctl->ls_dx = (float)cos((double)a);
        mctl->ls_dy = (float)sin((double)a);
    }

    key_state(&mctl->rs_up, mi->arrow_up);
    key_state(&mctl->rs_down, mi->arrow_down);
    if (mi->delta_ry != 0.0f)
        mctl->rs_dy = mi->delta_ry;

    key_state(&mctl->rs_right, mi->arrow_right);
    key_state(&mctl->rs_left, mi->arrow_left);
    if (mi->delta_rx != 0.0f)
        mctl->rs_dx = mi->delta_rx;
}

void motion_compute_ls(struct motionctl *mctl)
{
    int n = 0;

    // held keys override the stick on their axis
    if (mctl->ls_left != 0.0f || mctl->ls_right != 0.0f) {
        mctl->ls_dx = mctl->ls_right - mctl->ls_left;
        n++;
    }
    if (mctl->ls_up != 0.0f || mctl->ls_down != 0.0f) {
        mctl->ls_dy = mctl->ls_down - mctl->ls_up;
        n++;
    }

    // a diagonal is as long as a straight line
    if (n == 2) {
        mctl->ls_dx = (float)(mctl->ls_dx * cos(M_PI / 4));
        mctl->ls_dy = (float)(mctl->ls_dy * sin(M_PI / 4));
    }
}

void motion_compute_rs(struct motionctl *mctl)
{
    if (mctl->rs_left != 0.0f || mctl->rs_right != 0.0f)
        mctl->rs_dx = mctl->rs_right - mctl->rs_left;
    if (mctl->rs_up != 0.0f || mctl->rs_down != 0.0f)
        mctl->rs_dy = mctl->rs_down - mctl->rs_up;
}

void motion_get(struct motionctl *mctl, struct camera *cam, float speed)
{
    float a = mctl->ls_dx * speed;
    float b = mctl->ls_dy * speed;

    if (!cam) {
        mctl->dx = a;
        mctl->dz = b;
        return;
    }

    mctl->dx = 0.0f;
    mctl->dz = 0.0f;

    // "Is the stick deflected at all" is asked of the stick itself: asked of
    // the scaled vector it would swallow every step shorter than ~0.003,
    // which is every step of a slow mover or of a fast frame rate.
    vec2 stick = { mctl->ls_dx, mctl->ls_dy };
    if ((double)vec2_mul_inner(stick, stick) < 0.00001)
        return;

    // In the camera's frame, forward (W) is -z and right (D) is +x. A camera
    // begins with its transform.
    const transform_t *xform = reinterpret_cast<const transform_t *>(cam);
    vec3 d = { a, 0.0f, b };
    transform_rotate_vec3(xform, d);

    // Only the ground part moves; looking straight down leaves none.
    vec2 g = { d[0], d[2] };
    if (vec2_mul_inner(g, g) > 0.0f) {
        vec2_norm(g, g);
        vec2_scale(g, g, speed);
        mctl->dx = g[0];
        mctl->dz = g[1];
    }
}

void motion_compute(struct motionctl *mctl, struct camera *cam, float speed)
{
    motion_compute_ls(mctl);
    motion_compute_rs(mctl);
    motion_get(mctl, cam, speed);
}

void motion_reset(struct motionctl *mctl)
{
    mctl->ls_dy = 0.0f;
    mctl->ls_dx = 0.0f;
    mctl->rs_dy = 0.0f;
    mctl->rs_dx = 0.0f;
}
