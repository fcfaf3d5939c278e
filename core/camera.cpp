// core/camera: the follow camera.
#include "core/camera.h"
#include "core/interp.h"
#include "core/messagebus.h"
#include "core/model.h"
#include "core/physics.h"
#include "core/scene.h"
#include "core/ui-debug.h"
#include "core/ui-imgui.h"
#include "core/vorn.h"

#include <cmath>
#include <cstring>

// -- globals ----------------------------------------------------------------

static const vec3 world_up = { 0.0f, 1.0f, 0.0f };
static const vec3 own_right = { 1.0f, 0.0f, 0.0f };

// -- definitions --------------------------------------------------------------

void camera_init(struct camera *c)
{
    memset(c, 0, sizeof(*c));

    c->view.main.near_plane = CAMERA_NEAR_PLANE;
    c->view.main.far_plane = CAMERA_FAR_PLANE;
    c->view.fov = (float)(CAMERA_FOV_DEGREES * M_PI / 180.0);
    c->view.proj_update = true;
    c->dist = CAMERA_DIST;

    // marked updated so that the first follow step runs
    transform_init(&c->xform);
    transform_set_updated(&c->xform);
}

void camera_add_yaw(struct camera *c, float v)
{
    c->yaw_turn = v;
}

void camera_add_pitch(struct camera *c, float v)
{
    c->pitch_turn = v;
}

void camera_reset_movement(struct camera *c)
{
    c->pitch_turn = 0.0f;
    c->yaw_turn = 0.0f;
}

void camera_move(struct camera *c, unsigned long fps)
{
    if (!fps)
        return;

    camera_apply_pitch(c, -c->pitch_turn / (float)fps);
    // an axis this close to world up turns on the world side: a true yaw
    transform_rotate_axis(&c->xform, world_up, -c->yaw_turn / (float)fps, true);
}

void camera_apply_pitch(struct camera *c, float angle)
{
    transform_t scratch;
    vec3 up = { 0.0f, 1.0f, 0.0f };

    if (angle == 0.0f)
        return;

    transform_clone(&scratch, &c->xform);
    transform_rotate_axis(&scratch, own_right, angle, true);

    // Past vertical the camera's up would point down: drop the whole step
    // rather than clamp it.
    transform_rotate_vec3(&scratch, up);
    if (up[1] < 0.0f)
        return;

    transform_clone(&c->xform, &scratch);
}

bool camera_has_moved(struct camera *c)
{
    return c->yaw_turn != 0.0f || c->pitch_turn != 0.0f || transform_is_updated(&c->xform);
}

void camera_target(struct camera *c, struct entity3d *e)
{
    float h;

    if (e->priv) {
        // a character's origin is at its feet: look at its shoulders
        transform_pos(&e->xform, c->target);
        h = entity3d_aabb_Y(e) * 3.0f / 4.0f;
        c->target[1] += h;
    } else {
        vec3_dup(c->target, e->aabb_center);
        h = entity3d_aabb_Y(e) / 2.0f;
    }

    // frame it from 3h, but no further than its size calls for and never
    // within 10 units of the far plane
    float reach = fminf(fmaxf(10.0f, entity3d_aabb_avg_edge(e)), c->view.main.far_plane - 10.0f);
    c->dist = fminf(3.0f * h, reach);
}

void camera_calc_rays(struct camera *c, float distance)
{
    transform_t scratch;
    mat4x4 m, m_inverse;

    // Before its first projection a view has no aspect; count it as square
    // rather than send infinite probe points into the ray casts.
    float aspect = c->view.aspect > 0.0f ? c->view.aspect : 1.0f;
    float x = c->view.main.near_plane;
    float y = c->view.main.near_plane / aspect;

    transform_clone(&scratch, &c->xform);
    transform_orbit(&scratch, c->target, distance);
    transform_view_mat4x4(&scratch, m);
    mat4x4_invert(m_inverse, m);

    // in the plane of the candidate position, not on the near plane
    const vec4 probes[4] = {
        {  x,  y, 0.0f, 1.0f },
        { -x,  y, 0.0f, 1.0f },
        {  x, -y, 0.0f, 1.0f },
        { -x, -y, 0.0f, 1.0f },
    };
    for (int i = 0; i < 4; i++)
        mat4x4_mul_vec4(c->rays[i], m_inverse, probes[i]);
}

void debug_camera_action(struct camera *c)
{
    for (int i = 0; i < 4; i++)
        vec3_dup(c->debug_rays[i], c->rays[i]);
    vec3_dup(c->debug_target, c->target);
}

float camera_shadow_near_backup(const vec3 light_dir, float x, float y, float z)
{
    static const vec3 unit_x = { 1.0f, 0.0f, 0.0f };
    vec3 u;

    vec3_norm_safe(u, light_dir);

    // The box's extent across the light: its Z depth for a light along Z,
    // its X width for one along X.
    float t = fabsf(vec3_mul_inner(u, unit_x));
    float d = linf_interp(z, x, t);
    // a flat light would push the eye out without bound
    float c = fmaxf(fabsf(vec3_mul_inner(u, world_up)), 0.2f);
    float e = cbrtf(x * y * z);

    return d / c < e ? d / c : e;
}

bool test_if_ray_intersects_scene(struct entity3d *e, const vec3 start, const vec3 end,
                                  double *scale)
{
    vec3 dir;
    vec3_sub(dir, end, start);
    float len = vec3_len(dir);

    // A probe point on the target itself has no way to be blocked.
    if (!(len > 0.0f))
        return false;

    double distance = len;
    if (!phys_ray_cast(e, start, dir, &distance))
        return false;

    *scale = distance / len;
    return true;
}

bool camera_position_is_good(struct camera *c, struct entity3d *e, double *next_distance,
                             float distance)
{
    double best = 1.0;

    camera_calc_rays(c, distance);
    for (int i = 0; i < 4; i++) {
        double scale;
        if (test_if_ray_intersects_scene(e, c->target, c->rays[i], &scale))
            best = fmin(best, scale);
    }

    // a hit at the far end of a probe is the camera grazing something
    if (best < 0.99) {
        *next_distance = distance * best;
        return false;
    }

    return true;
}

void camera_update(struct camera *c, struct scene *s)
{
    entity3d *e = s->control;

    if (!e) {
        camera_reset_movement(c);
        return;
    }

    if (camera_has_moved(c)) {
        camera_target(c, e);

        double next_distance = c->dist;
        camera_reset_movement(c);
        transform_clear_updated(&c->xform);

        // Every blocked candidate is at least 1% shorter: this ends.
        while (next_distance > 0.1)
            if (camera_position_is_good(c, e, &next_distance, (float)next_distance))
                break;

        if ((double)c->dist != next_distance)
            transform_set_updated(&c->xform);
        c->dist = (float)next_distance;
        transform_orbit(&c->xform, c->target, c->dist);
    }

    debug_draw_camera(s, c);
}

void debug_draw_camera(struct scene *s, struct camera *c)
{
    if (vorn_get_render_options(s->ctx)->debug_draws) {
        struct message m;
        memset((void *)&m, 0, sizeof(m));
        m.type = MT_DEBUG_DRAW;
        m.debug.shape = DEBUG_DRAW_LINE;
        vec4_setup(m.debug.color, 1.0f, 0.0f, 1.0f, 1.0f);
        m.debug.thickness = 4.0f;
        vec3_dup(m.debug.p0, c->debug_target);
        for (int i = 0; i < 4; i++) {
            vec3_dup(m.debug.p1, c->debug_rays[i]);
            message_send(s->ctx, &m);
        }
    }

    // The panel needs a debug UI frame; start-up calculates cameras before one.
    if (!s->ctx->debug_ui_up)
        return;

    debug_module *dbgm = ui_igBegin(DEBUG_CAMERA, ImGuiWindowFlags_AlwaysAutoResize);
    if (!dbgm || !dbgm->display)
        return;

    if (dbgm->unfolded) {
        if (ui_igVecTableHeader("camera", 3)) {
            vec3 angles;
            ui_igVecRow(transform_pos(&c->xform, NULL), 3, "pos");
            transform_rotation(&c->xform, angles, true);
            ui_igVecRow(angles, 3, "angles");
            ImGui::EndTable();
        }
        if (ui_igVecTableHeader("rotation", 4)) {
            ui_igVecRow(transform_rotation_quat(&c->xform), 4, "quat");
            ImGui::EndTable();
        }
    }

    ui_igEnd(DEBUG_CAMERA);
}
