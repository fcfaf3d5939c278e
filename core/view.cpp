// core/view: views, subviews, frusta and shadow views.
//
// [SECTION] Camera views
// [SECTION] Frusta and culling
// [SECTION] Shadow views
// [SECTION] Cascade schedule
// [SECTION] Shadow and frustum debug panel
#include "core/view.h"
#include "core/model.h"
#include "core/ui-debug.h"
#include "core/ui-imgui.h"
#include "core/util.h"

#include <cmath>
#include <cstring>

// -- globals ----------------------------------------------------------------

const float view_dividers[CASCADES_MAX - 1] = { 25.0f, 70.0f, 150.0f };

const float cascade_margin = 0.1f;

float far_factor = 1.0f;

// Normalised device corners, near face first, each face counter-clockwise
// from bottom-left as seen from the eye.
static const vec4 corners[8] = {
    { -1.0f, -1.0f, 0.0f, 1.0f },
    {  1.0f, -1.0f, 0.0f, 1.0f },
    {  1.0f,  1.0f, 0.0f, 1.0f },
    { -1.0f,  1.0f, 0.0f, 1.0f },
    { -1.0f, -1.0f, 1.0f, 1.0f },
    {  1.0f, -1.0f, 1.0f, 1.0f },
    {  1.0f,  1.0f, 1.0f, 1.0f },
    { -1.0f,  1.0f, 1.0f, 1.0f },
};

static const vec3 world_up = { 0.0f, 1.0f, 0.0f };

// -- internal declarations --------------------------------------------------

static void subview_corners_aabb(const struct subview *src, vec3 aabb[2], mat4x4 const trans);
static bool debug_shown(void);
static void view_debug_begin(float near_backup);
static void view_frustum_debug(const struct view *src, int i);
static void subview_debug(const struct subview *dst, const struct subview *src, const vec3 box_min,
                          const vec3 box_max);
static void view_debug_end(void);

// A far plane at the near plane gives a projection with a zero depth range,
// whose matrix divides by zero: move it a little beyond.
static float far_apart(float near_plane, float far_plane)
{
    if (far_plane != near_plane)
        return far_plane;
    return near_plane + fmaxf(fabsf(near_plane) * 1e-3f, 1e-3f);
}

// -- [SECTION] Camera views ---------------------------------------------------

void view_update_perspective_projection(struct view *view, int width, int height, float zoom)
{
    if (!view->proj_update)
        return;

    // A minimised window has no area: an aspect from it would be infinite or
    // NaN. Keep the rebuild due until a real size arrives.
    if (width <= 0 || height <= 0)
        return;

    view->proj_update = false;
    view->aspect = (float)width / (float)height;
    mat4x4_perspective(view->main.proj_mx, view->fov * zoom, view->aspect,
                       view->main.near_plane, far_apart(view->main.near_plane, view->main.far_plane));
}

void subview_update_from_angles(struct subview *sv, const transform_t *xform)
{
    transform_view_mat4x4(xform, sv->view_mx);
    mat4x4_invert(sv->inv_view_mx, sv->view_mx);
}

void view_update_from_angles(struct view *view, const transform_t *xform)
{
    subview_update_from_angles(&view->main, xform);
    view_update_perspective_subviews(view);
}

void view_update_perspective_subviews(struct view *view)
{
    // Fixed split points: they do not follow the far plane, so a far plane
    // of 150 or less leaves the last cascade inverted.
    view->subview[0].near_plane = view->main.near_plane;
    for (int i = 0; i < CASCADES_MAX - 1; i++) {
        view->divider[i] = view_dividers[i];
        view->subview[i].far_plane = view->divider[i];
        view->subview[i + 1].near_plane = view->subview[i].far_plane;
    }
    view->divider[CASCADES_MAX - 1] = view->main.far_plane;
    view->subview[CASCADES_MAX - 1].far_plane = view->main.far_plane;

    for (int i = 0; i < CASCADES_MAX; i++) {
        struct subview *sv = &view->subview[i];

        mat4x4_dup(sv->view_mx, view->main.view_mx);
        mat4x4_dup(sv->inv_view_mx, view->main.inv_view_mx);
        // the zoom narrows only the main projection
        mat4x4_perspective(sv->proj_mx, view->fov, view->aspect, sv->near_plane,
                           far_apart(sv->near_plane, sv->far_plane));
        subview_calc_frustum(sv);
    }
}

// -- [SECTION] Frusta and culling ---------------------------------------------

void view_calc_frustum(struct view *view)
{
    subview_calc_frustum(&view->main);
}

void subview_calc_frustum(struct subview *sv)
{
    mat4x4 mvp, t, inv;

    mat4x4_mul(mvp, sv->proj_mx, sv->view_mx);
    mat4x4_transpose(t, mvp);   // t[k] is row k of mvp
    mat4x4_invert(inv, mvp);

    vec4_add(sv->frustum_planes[0], t[3], t[0]);    // left
    vec4_sub(sv->frustum_planes[1], t[3], t[0]);    // right
    vec4_add(sv->frustum_planes[2], t[3], t[1]);    // bottom
    vec4_sub(sv->frustum_planes[3], t[3], t[1]);    // top
    vec4_add(sv->frustum_planes[4], t[3], t[2]);    // near
    vec4_sub(sv->frustum_planes[5], t[3], t[2]);    // far

    for (int k = 0; k < 8; k++) {
        vec4 q;

        mat4x4_mul_vec4_post(q, inv, corners[k]);
        vec4_scale(sv->frustum_corners[k], q, 1.0f / q[3]);
    }
}

// Tell whether all eight corners of a box lie outside (behind) a plane; a
// corner the plane cannot place (NaN) counts as inside.
static bool aabb_outside_plane(const vec4 plane, const vec3 aabb[2])
{
    const float *min = aabb[0], *max = aabb[1];

    for (int c = 0; c < 8; c++) {
        vec4 p;

        vec4_setup(p, (c & 1) ? max[0] : min[0], (c & 2) ? max[1] : min[1],
                   (c & 4) ? max[2] : min[2], 1.0f);
        if (!(vec4_mul_inner(plane, p) < 0.0f))
            return false;
    }
    return true;
}

bool view_aabb_in_frustum(const struct view *view, const vec3 aabb[2])
{
    const struct subview *sv = &view->main;
    const float *min = aabb[0], *max = aabb[1];

    // A box with all eight corners outside one plane is outside.
    for (int i = 0; i < 6; i++)
        if (aabb_outside_plane(sv->frustum_planes[i], aabb))
            return false;

    // Large boxes near a frustum edge straddle two planes and pass the plane
    // test; the frustum is also outside when all its corners lie beyond one
    // of the box's faces.
    for (int axis = 0; axis < 3; axis++) {
        int above = 0, below = 0;

        for (int k = 0; k < 8; k++)
            above += sv->frustum_corners[k][axis] > max[axis];
        if (above == 8)
            return false;

        for (int k = 0; k < 8; k++)
            below += sv->frustum_corners[k][axis] < min[axis];
        if (below == 8)
            return false;
    }

    return true;
}

bool subview_aabb_casts_into(const struct subview *sv, const vec3 aabb[2])
{
    // The four sides, and the far plane taken from the view itself, so it
    // holds whichever way the projection runs its depth. No near plane: a
    // caster between the light and the subview shadows it all the same.
    vec4 planes[5];
    for (int i = 0; i < 4; i++)
        vec4_dup(planes[i], sv->frustum_planes[i]);
    vec4_setup(planes[4], sv->view_mx[0][2], sv->view_mx[1][2], sv->view_mx[2][2],
               sv->view_mx[3][2] + sv->far_plane);

    for (const vec4 &plane : planes)
        if (aabb_outside_plane(plane, aabb))
            return false;
    return true;
}

bool view_entity_in_frustum(const struct view *view, struct entity3d *e)
{
    vec3 aabb[2];

    entity3d_aabb_min(e, aabb[0]);
    entity3d_aabb_max(e, aabb[1]);
    return view_aabb_in_frustum(view, aabb);
}

// -- [SECTION] Shadow views ---------------------------------------------------

// The box of a subview's eight world corners, each carried through trans
// first when it is not NULL.
static void subview_corners_aabb(const struct subview *src, vec3 aabb[2], mat4x4 const trans)
{
    vertex_array_xlate_aabb_calc(aabb, &src->frustum_corners[0][0], sizeof(src->frustum_corners),
                                 sizeof(src->frustum_corners[0]), trans);
}

void subview_update_from_target(struct subview *dst, const struct subview *src,
                                const vec3 target, float near_backup)
{
    vec3 aabb[2], light_aabb[2], p, u, back, eye;

    vec3_norm_safe(u, target);
    // Without a direction the eye would sit on the aim point and the look-at
    // would be all NaN: keep the subview as it was.
    if (u[0] == 0.0f && u[1] == 0.0f && u[2] == 0.0f)
        return;

    // aim at the middle of the bottom face of the cascade's world box
    subview_corners_aabb(src, aabb, NULL);
    aabb_center(aabb, p);
    p[1] = aabb[0][1];

    // fmaxf also turns a NaN backup into 1.0
    float b = fmaxf(near_backup, 1.0f);

    vec3_scale(back, u, b);
    vec3_add(eye, p, back);
    mat4x4_look_at_safe(dst->view_mx, eye, p, world_up);

    // step further back by the depth the cascade has as seen from there,
    // and at least so far that its corner nearest to the light stands the
    // backup in front of the eye: the aim point is not always the corner
    // farthest from the light (a low sun across a long slice), and what
    // stood behind the eye would be clipped off the map, receivers and
    // casters alike
    subview_corners_aabb(src, light_aabb, dst->view_mx);
    float depth = fabsf(light_aabb[0][2] - light_aabb[1][2]);
    float nearest = light_aabb[1][2] + b;   // above the aim point, toward the light
    if (nearest > depth)
        depth = nearest;

    vec3_scale(back, back, (b + depth) / b);
    vec3_add(eye, p, back);
    mat4x4_look_at_safe(dst->view_mx, eye, p, world_up);
    mat4x4_invert(dst->inv_view_mx, dst->view_mx);
}

void view_update_from_target(struct view *view, const struct view *src, const vec3 target,
                             float near_backup)
{
    for (int i = 0; i < CASCADES_MAX; i++)
        subview_update_from_target(&view->subview[i], &src->subview[i], target, near_backup);
    subview_update_from_target(&view->main, &src->main, target, near_backup);
}

// An orthographic projection of dst over left..right, bottom..top, from its
// near plane to far_depth (scaled by far_factor) down the light's -Z.
static void subview_ortho(struct subview *dst, float left, float right, float bottom, float top,
                          float far_depth, bool reverse_depth)
{
    dst->near_plane = 0.1f;
    dst->far_plane = far_apart(dst->near_plane, far_depth * far_factor);

    if (reverse_depth)
        mat4x4_ortho(dst->proj_mx, left, right, bottom, top, dst->far_plane, dst->near_plane);
    else
        mat4x4_ortho(dst->proj_mx, left, right, bottom, top, dst->near_plane, dst->far_plane);

    subview_calc_frustum(dst);
}

void subview_projection_update(struct subview *dst, const struct subview *src, bool reverse_depth)
{
    vec3 aabb[2];

    subview_corners_aabb(src, aabb, dst->view_mx);

    // The light looks down -Z: the most negative z is the farthest corner.
    subview_ortho(dst, aabb[0][0], aabb[1][0], aabb[0][1], aabb[1][1], -aabb[0][2],
                  reverse_depth);
}

void view_projection_update(struct view *view, const struct view *src, bool reverse_depth,
                            float near_backup)
{
    view_debug_begin(near_backup);
    for (int i = 0; i < CASCADES_MAX; i++) {
        view_frustum_debug(src, i);
        subview_projection_update(&view->subview[i], &src->subview[i], reverse_depth);
        if (debug_shown()) {
            vec3 box[2];
            subview_corners_aabb(&src->subview[i], box, view->subview[i].view_mx);
            subview_debug(&view->subview[i], &src->subview[i], box[0], box[1]);
        }
    }
    view_debug_end();

    // The main subview is fitted too, to the camera's whole range: nothing
    // draws with it, but its frustum would otherwise come from whatever
    // projection it held (all zero at first, giving non-finite corners).
    subview_projection_update(&view->main, &src->main, reverse_depth);
}

void view_update_from_frustum(struct view *view, const struct view *src, const vec3 dir,
                              float near_backup, bool reverse_depth)
{
    // An unset light (a zero direction) has nothing to fit to.
    if (dir[0] == 0.0f && dir[1] == 0.0f && dir[2] == 0.0f)
        return;

    vec3 target = { -dir[0], -dir[1], -dir[2] };

    view_update_from_target(view, src, target, near_backup);
    view_projection_update(view, src, reverse_depth, near_backup);

    // No cascade holds a scheduled fit any more.
    view->sched = {};
}

// -- [SECTION] Cascade schedule -----------------------------------------------

// Widen a plain fit of dst to src by margin on every side: x and y grow by
// that fraction of the slice's extent, the eye steps back and the far plane
// out by that fraction of its depth. Records what the fit covers.
static void subview_fit_margin(struct subview *dst, const struct subview *src, bool reverse_depth,
                               float margin, struct cascade_schedule *sched, int i)
{
    vec3 aabb[2];
    subview_corners_aabb(src, aabb, dst->view_mx);

    float mx = (aabb[1][0] - aabb[0][0]) * margin;
    float my = (aabb[1][1] - aabb[0][1]) * margin;
    float mz = (aabb[1][2] - aabb[0][2]) * margin;

    // Moving the eye back along its own axis only shifts view depth.
    dst->view_mx[3][2] -= mz;
    mat4x4_invert(dst->inv_view_mx, dst->view_mx);
    aabb[0][2] -= mz;
    aabb[1][2] -= mz;

    float left = aabb[0][0] - mx, right = aabb[1][0] + mx;
    float bottom = aabb[0][1] - my, top = aabb[1][1] + my;
    float far_depth = -aabb[0][2] + mz;
    subview_ortho(dst, left, right, bottom, top, far_depth, reverse_depth);

    sched->box[i][0] = left;
    sched->box[i][1] = right;
    sched->box[i][2] = bottom;
    sched->box[i][3] = top;
    // The slice may come closer to the light by the margin: the eye keeps
    // at least the headroom the plain fit gave casters above it.
    sched->near_depth[i] = -aabb[1][2] - mz;
    sched->far_depth[i] = far_depth;
}

bool view_cascade_holds(const struct view *view, int cascade, const struct subview *slice,
                        float near_backup)
{
    const struct cascade_schedule *sched = &view->sched;
    if (cascade < 0 || cascade >= CASCADES_MAX || !sched->fitted[cascade])
        return false;
    // A camera now inside something taller needs more room above.
    if (fmaxf(near_backup, 1.0f) > sched->backup[cascade])
        return false;

    vec3 aabb[2];
    subview_corners_aabb(slice, aabb, view->subview[cascade].view_mx);

    const float *box = sched->box[cascade];
    // Written so that a NaN corner fails.
    return aabb[0][0] >= box[0] && aabb[1][0] <= box[1] &&
           aabb[0][1] >= box[2] && aabb[1][1] <= box[3] &&
           -aabb[1][2] >= sched->near_depth[cascade] &&
           -aabb[0][2] <= sched->far_depth[cascade];
}

void view_update_staggered(struct view *view, const struct view *src, const vec3 dir,
                           float near_backup, bool reverse_depth)
{
    if (dir[0] == 0.0f && dir[1] == 0.0f && dir[2] == 0.0f)
        return;

    struct cascade_schedule sched = view->sched;
    vec3 u;
    vec3_norm_safe(u, dir);
    bool refit_all = !sched.fitted[0] || sched.reverse_depth != reverse_depth ||
                     sched.far_factor != far_factor ||
                     u[0] != sched.dir[0] || u[1] != sched.dir[1] || u[2] != sched.dir[2];

    bool refit[CASCADES_MAX];
    bool outer = false;
    sched.frame++;
    for (int i = 0; i < CASCADES_MAX; i++) {
        refit[i] = refit_all || i == 0 || !sched.fitted[i] || sched.due[i] ||
                   sched.frame - sched.fit_frame[i] >= CASCADE_KEEP_MAX ||
                   !view_cascade_holds(view, i, &src->subview[i], near_backup);
        outer |= i > 0 && refit[i];
    }

    // One outer cascade takes its turn when none is refitted anyway, so
    // what moves in them is not left behind for long.
    if (!outer) {
        int oldest = 1;
        for (int i = 2; i < CASCADES_MAX; i++)
            if (sched.frame - sched.fit_frame[i] > sched.frame - sched.fit_frame[oldest])
                oldest = i;
        refit[oldest] = true;
    }

    if (refit_all) {
        vec3_dup(sched.dir, u);
        sched.far_factor = far_factor;
        sched.reverse_depth = reverse_depth;
    }

    // The plain fit of every cascade (the debug panel shows it); the kept
    // ones are put back. The main subview always follows the camera:
    // nothing draws with it.
    struct subview kept[CASCADES_MAX];
    memcpy(kept, view->subview, sizeof(kept));
    view_update_from_frustum(view, src, dir, near_backup, reverse_depth);

    for (int i = 0; i < CASCADES_MAX; i++) {
        if (!refit[i]) {
            view->subview[i] = kept[i];
            continue;
        }
        // The first cascade is refitted every frame: it needs no margin.
        subview_fit_margin(&view->subview[i], &src->subview[i], reverse_depth,
                           i ? cascade_margin : 0.0f, &sched, i);
        sched.fitted[i] = true;
        sched.due[i] = true;
        sched.fit_frame[i] = sched.frame;
        sched.backup[i] = fmaxf(near_backup, 1.0f);
    }
    view->sched = sched;
}

bool view_cascade_kept(const struct view *view, int cascade)
{
    if (cascade < 0 || cascade >= CASCADES_MAX)
        return false;
    return view->sched.fitted[cascade] && !view->sched.due[cascade];
}

void view_cascade_drawn(struct view *view, int cascade)
{
    if (cascade < 0 || cascade >= CASCADES_MAX)
        return;
    view->sched.due[cascade] = false;
    view->sched.draws[cascade]++;
}

// -- [SECTION] Shadow and frustum debug panel ---------------------------------
//
// Drawn from inside the fit, so it shows the latest fit of the frame; only
// inside a debug UI frame, and only while the panel is shown and unfolded.

static bool debug_shown(void)
{
    if (!imgui_frame_open())
        return false;
    debug_module *m = ui_debug_module(DEBUG_FRUSTUM_VIEW);
    return m && m->display && m->unfolded;
}

static void view_debug_begin(float near_backup)
{
    if (!imgui_frame_open())
        return;
    debug_module *m = ui_igBegin(DEBUG_FRUSTUM_VIEW, ImGuiWindowFlags_AlwaysAutoResize);
    if (!m || !m->display || !m->unfolded)
        return;

    ImGui::Text("near_backup: %.02f", near_backup);
    ImGui::SliderFloat("far plane", &far_factor, -10.0f, 10.0f, "%.1f",
                       ImGuiSliderFlags_AlwaysClamp);
}

static void view_frustum_debug(const struct view *src, int i)
{
    if (!debug_shown())
        return;
    ImGui::Separator();
    ImGui::Text("subview %d near/far_plane: %f .. %f", i, src->subview[i].near_plane,
                src->subview[i].far_plane);
}

static void subview_debug(const struct subview *dst, const struct subview *src, const vec3 box_min,
                          const vec3 box_max)
{
    if (!debug_shown())
        return;
    if (!ImGui::TreeNodeEx((const void *)dst, 0, "subview %.02f..%.02f", dst->near_plane,
                           dst->far_plane))
        return;

    vec3 world[2];
    subview_corners_aabb(src, world, NULL);
    vec4 light_dir = { -dst->view_mx[2][0], -dst->view_mx[2][1], -dst->view_mx[2][2], 1.0f };
    vec4 light_pos = { -dst->view_mx[3][0], -dst->view_mx[3][1], -dst->view_mx[3][2], 1.0f };
    vec4 light_pos_world;
    mat4x4_mul_vec4_post(light_pos_world, dst->inv_view_mx, light_pos);

    ImGui::TextUnformatted("projection matrix");
    ui_igMat4x4(dst->proj_mx, "projection");
    ImGui::TextUnformatted("view matrix");
    ui_igMat4x4(dst->view_mx, "view");
    if (ui_igVecTableHeader("AABB", 4)) {
        ui_igVecRow(light_dir, 4, "light dir");
        ui_igVecRow(light_pos, 4, "light pos");
        ui_igVecRow(light_pos_world, 4, "light pos world");
        ui_igVecRow(world[0], 3, "world_aabb_min");
        ui_igVecRow(world[1], 3, "world_aabb_max");
        ui_igVecRow(box_min, 3, "aabb_min");
        ui_igVecRow(box_max, 3, "aabb_max");
        ImGui::EndTable();
    }
    ImGui::TreePop();
}

static void view_debug_end(void)
{
    if (imgui_frame_open())
        ui_igEnd(DEBUG_FRUSTUM_VIEW);
}
