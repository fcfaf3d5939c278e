// core/debug_draw: debug shapes drawn over the scene.
#include "core/debug_draw.h"
#include "core/camera.h"
#include "core/memory.h"
#include "core/messagebus.h"
#include "core/ui-imgui.h"

#include <imgui.h>

#include <cmath>

// -- types and tables ---------------------------------------------------------

// Where a shape is drawn: the list, the display size and the camera's matrices.
struct dd_target {
    ImDrawList  *list;
    float       width;
    float       height;
    mat4x4      mvp;
    struct subview *sv;
};

// The smallest clip w of a point in front of the camera.
static const double dd_w_min = 0.001;

// Box corners as (x, y, z) picks of min (0) or max (1).
static const unsigned char aabb_corners[8][3] = {
    { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 }, { 0, 1, 0 },
    { 0, 0, 1 }, { 1, 0, 1 }, { 1, 1, 1 }, { 0, 1, 1 },
};

// The face at minimum z, the face at maximum z, then the edges joining them.
static const unsigned char aabb_edges[12][2] = {
    { 0, 1 }, { 1, 2 }, { 2, 3 }, { 3, 0 },
    { 4, 5 }, { 5, 6 }, { 6, 7 }, { 7, 4 },
    { 0, 4 }, { 1, 5 }, { 2, 6 }, { 3, 7 },
};

static const int circle_segments = 64;
static const int disc_segments   = 16;

// -- helpers ------------------------------------------------------------------

static unsigned int color_byte(float c)
{
    // NaN fails both tests and ends up 0
    if (!(c > 0.0f))
        return 0;
    if (c >= 1.0f)
        return 255;
    return (unsigned int)(c * 255.0f);
}

uint32_t debug_draw_color(const vec4 color)
{
    return color_byte(color[0]) | color_byte(color[1]) << 8 | color_byte(color[2]) << 16 |
           color_byte(color[3]) << 24;
}

// Clip coordinates to screen pixels.
static ImVec2 dd_screen(const struct dd_target *t, const vec4 c)
{
    return ImVec2((c[0] / c[3] + 1.0f) / 2.0f * t->width,
                  (1.0f - c[1] / c[3]) / 2.0f * t->height);
}

// Project a world point; false when it is on or behind the camera's plane
// (`strict`: w must exceed the minimum rather than reach it).
static bool dd_project(const struct dd_target *t, const vec3 p, bool strict, ImVec2 *out)
{
    vec4 c = { p[0], p[1], p[2], 1.0f };
    mat4x4_mul_vec4_post(c, t->mvp, c);

    double w = c[3];
    if (strict ? !(w > dd_w_min) : !(w >= dd_w_min))
        return false;

    *out = dd_screen(t, c);
    return true;
}

static void dd_line(const struct dd_target *t, const vec3 a, const vec3 b, ImU32 col,
                    float thickness)
{
    ImVec2 sa, sb;
    if (dd_project(t, a, false, &sa) && dd_project(t, b, false, &sb))
        t->list->AddLine(sa, sb, col, thickness);
}

static void dd_aabb(const struct dd_target *t, const struct message_debug_draw *dd, ImU32 col)
{
    const float *ends[2] = { dd->p0, dd->p1 };
    vec3 corners[8];

    for (int i = 0; i < 8; i++)
        for (int k = 0; k < 3; k++)
            corners[i][k] = ends[aabb_corners[i][k]][k];

    for (auto &e : aabb_edges)
        dd_line(t, corners[e[0]], corners[e[1]], col, dd->thickness);
}

// A circle or disc around p0, facing the viewer.
static void dd_round(const struct dd_target *t, const struct message_debug_draw *dd, ImU32 col)
{
    vec4 e = { dd->p0[0], dd->p0[1], dd->p0[2], 1.0f };
    mat4x4_mul_vec4_post(e, t->sv->view_mx, e);

    vec4 c = { e[0], e[1], e[2], 1.0f };
    mat4x4_mul_vec4_post(c, t->sv->proj_mx, c);
    if (!(c[3] >= (float)dd_w_min))
        return;

    ImVec2 centre = dd_screen(t, c);

    if (dd->shape == DEBUG_DRAW_DISC) {
        t->list->AddCircleFilled(centre, dd->radius, col, disc_segments);
        return;
    }

    // The world radius shrinks with the distance in front of the camera;
    // without a positive distance (an orthographic view of a point behind
    // it) there is no size to give it.
    float depth = -e[2];
    if (!(depth >= (float)dd_w_min))
        return;

    float radius = dd->radius * t->sv->proj_mx[0][0] / depth * t->width / 2.0f;
    if (!std::isfinite(radius))
        return;

    float thickness = dd->thickness < 0.1f ? 0.1f : dd->thickness;
    t->list->AddCircle(centre, radius, col, circle_segments, thickness);
}

static void dd_text(const struct dd_target *t, const struct message_debug_draw *dd, ImU32 col)
{
    ImVec2 at;
    if (dd->text && dd_project(t, dd->p0, true, &at))
        t->list->AddText(at, col, dd->text);
}

static void dd_grid(const struct dd_target *t, const struct message_debug_draw *dd, ImU32 col)
{
    // A zero spacing would never advance.
    if (!dd->cell)
        return;

    for (double x = 0; x < t->width; x += dd->cell)
        t->list->AddLine(ImVec2((float)x, 0), ImVec2((float)x, t->height), col, 1.0f);
    for (double y = 0; y < t->height; y += dd->cell)
        t->list->AddLine(ImVec2(0, (float)y), ImVec2(t->width, (float)y), col, 1.0f);
}

// -- interface ----------------------------------------------------------------

cerr debug_draw_install(struct vorn_context *ctx, struct camera *camera)
{
    if (!ctx)
        return cerr_error(CERR_INVALID_ARGUMENTS);
    return subscribe(ctx, MT_DEBUG_DRAW, debug_draw, camera);
}

int debug_draw(struct vorn_context *ctx, struct message *m, void *data)
{
    (void)ctx;

    struct message_debug_draw *dd = &m->debug;
    auto *cam = (struct camera *)data;

    if (cam && imgui_frame_open()) {
        struct dd_target t;
        t.list   = ImGui::GetBackgroundDrawList();
        t.width  = ImGui::GetIO().DisplaySize.x;
        t.height = ImGui::GetIO().DisplaySize.y;
        t.sv     = &cam->view.main;
        mat4x4_mul(t.mvp, t.sv->proj_mx, t.sv->view_mx);

        ImU32 col = debug_draw_color(dd->color);

        switch (dd->shape) {
        case DEBUG_DRAW_LINE:
            dd_line(&t, dd->p0, dd->p1, col, dd->thickness);
            break;
        case DEBUG_DRAW_AABB:
            dd_aabb(&t, dd, col);
            break;
        case DEBUG_DRAW_CIRCLE:
        case DEBUG_DRAW_DISC:
            dd_round(&t, dd, col);
            break;
        case DEBUG_DRAW_TEXT:
            dd_text(&t, dd, col);
            break;
        case DEBUG_DRAW_GRID:
            dd_grid(&t, dd, col);
            break;
        default:
            break;
        }
    }

    // This handler takes the text: freed once, drawn or not, and gone for
    // every later handler.
    if (dd->shape == DEBUG_DRAW_TEXT) {
        mem_free(dd->text);
        dd->text = NULL;
    }

    return 0;
}
