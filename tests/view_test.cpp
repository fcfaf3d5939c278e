// Tests for core/view: the perspective projection and its rebuild rule, the
// cascade split, frustum planes and corners, the culling test, and fitting a
// light's shadow view to a camera view.
#include <gtest/gtest.h>

#include "core/model.h"
#include "core/util.h"
#include "core/view.h"
#include "tests/ui_test_harness.h"

#include <cmath>
#include <cstring>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

// -- helpers ------------------------------------------------------------------

static std::unique_ptr<struct view> new_view()
{
    auto view = std::make_unique<struct view>();
    memset(view.get(), 0, sizeof(struct view));
    return view;
}

// A camera view as the scene builds it each frame.
static std::unique_ptr<struct view> camera_view(const transform_t *xform, float fov_deg,
                                                int width, int height, float n, float f)
{
    auto view = new_view();
    view->main.near_plane = n;
    view->main.far_plane = f;
    view->fov = to_radians(fov_deg);
    view->proj_update = true;
    view_update_perspective_projection(view.get(), width, height, 1.0f);
    view_update_from_angles(view.get(), xform);
    view_calc_frustum(view.get());
    return view;
}

static transform_t at(float x, float y, float z, float yaw_deg = 0, float pitch_deg = 0)
{
    transform_t t;
    transform_init(&t);
    vec3 pos = { x, y, z }, angles = { pitch_deg, yaw_deg, 0 };
    transform_set_pos(&t, pos);
    transform_set_angles(&t, angles, true);
    return t;
}

static void forward_of(const transform_t *t, vec3 fwd)
{
    vec3_setup(fwd, 0, 0, -1);
    transform_rotate_vec3(t, fwd);
}

static float plane_dot(const vec4 plane, const vec3 p)
{
    vec4 q = { p[0], p[1], p[2], 1 };
    return vec4_mul_inner(plane, q);
}

// -- perspective projection ---------------------------------------------------

TEST(view, perspective_projection_values)
{
    const struct {
        float   fov_deg, zoom;
        int     w, h;
        float   n, f;
        float   m00, m11, m22, m32;     // m[2][3] is always -1
    } cases[] = {
        // a = 1 / tan(fov * zoom / 2); m00 = a / aspect; m22 = -f/(f-n); m32 = -fn/(f-n)
        { 90, 1.0f, 200, 100, 1, 11, 0.5f, 1.0f, -1.1f, -1.1f },
        { 120, 0.5f, 100, 100, 2, 4, 1.7320508f, 1.7320508f, -2.0f, -4.0f },
        { 70, 1.0f, 1280, 720, 0.1f, 500, 0.8033333f, 1.4281480f, -1.0002001f, -0.1000200f },
    };

    for (auto &c : cases) {
        auto view = new_view();
        view->main.near_plane = c.n;
        view->main.far_plane = c.f;
        view->fov = to_radians(c.fov_deg);
        view->proj_update = true;

        view_update_perspective_projection(view.get(), c.w, c.h, c.zoom);
        SCOPED_TRACE(c.fov_deg);
        EXPECT_FALSE(view->proj_update);
        EXPECT_FLOAT_EQ(view->aspect, (float)c.w / (float)c.h);

        mat4x4 want = {};
        want[0][0] = c.m00;
        want[1][1] = c.m11;
        want[2][2] = c.m22;
        want[2][3] = -1;
        want[3][2] = c.m32;
        for (int col = 0; col < 4; col++)
            for (int row = 0; row < 4; row++)
                EXPECT_NEAR(view->main.proj_mx[col][row], want[col][row],
                            1e-6f * fmaxf(1.0f, fabsf(want[col][row])))
                    << "[" << col << "][" << row << "]";

        // near maps to depth 0, far to depth 1
        for (float d : { c.n, c.f }) {
            vec4 p = { 0, 0, -d, 1 }, q;
            mat4x4_mul_vec4(q, view->main.proj_mx, p);
            EXPECT_NEAR(q[2] / q[3], d == c.n ? 0.0f : 1.0f, 1e-5f);
        }
    }
}

// The projection is rebuilt only when due; a viewport without area keeps the
// rebuild due instead of making a non-finite matrix.
TEST(view, perspective_projection_rebuild_rule)
{
    auto view = new_view();
    view->main.near_plane = 1;
    view->main.far_plane = 10;
    view->fov = to_radians(90);
    view->proj_update = true;
    view_update_perspective_projection(view.get(), 200, 100, 1.0f);

    struct view first = *view;
    view_update_perspective_projection(view.get(), 100, 100, 0.5f);
    EXPECT_EQ(memcmp(&first, view.get(), sizeof(first)), 0) << "rebuilt without proj_update";

    const int sizes[][2] = { { 100, 0 }, { 0, 100 }, { 0, 0 }, { -5, 10 } };
    for (auto &s : sizes) {
        view->proj_update = true;
        view_update_perspective_projection(view.get(), s[0], s[1], 1.0f);
        EXPECT_TRUE(view->proj_update) << s[0] << "x" << s[1];
        EXPECT_EQ(view->aspect, 2.0f);
        EXPECT_TRUE(mat4x4_finite(view->main.proj_mx));
    }

    view_update_perspective_projection(view.get(), 100, 100, 1.0f);
    EXPECT_FALSE(view->proj_update);
    EXPECT_EQ(view->aspect, 1.0f);
}

// -- cascades -------------------------------------------------------------------

TEST(view, cascade_split)
{
    const struct {
        float n, f;
        float planes[4][2];
    } cases[] = {
        { 0.1f, 500, { { 0.1f, 25 }, { 25, 70 }, { 70, 150 }, { 150, 500 } } },
        { 2, 1000, { { 2, 25 }, { 25, 70 }, { 70, 150 }, { 150, 1000 } } },
        // the split does not follow a short far plane: the last cascade inverts
        { 0.1f, 100, { { 0.1f, 25 }, { 25, 70 }, { 70, 150 }, { 150, 100 } } },
    };

    for (auto &c : cases) {
        transform_t xform = at(0, 0, 0);
        auto view = camera_view(&xform, 70, 1280, 720, c.n, c.f);

        for (int i = 0; i < CASCADES_MAX; i++) {
            SCOPED_TRACE(testing::Message() << "far " << c.f << " cascade " << i);
            EXPECT_EQ(view->subview[i].near_plane, c.planes[i][0]);
            EXPECT_EQ(view->subview[i].far_plane, c.planes[i][1]);
            EXPECT_EQ(view->divider[i], c.planes[i][1]);
            EXPECT_EQ(memcmp(view->subview[i].view_mx, view->main.view_mx, sizeof(mat4x4)), 0);
            EXPECT_EQ(memcmp(view->subview[i].inv_view_mx, view->main.inv_view_mx,
                             sizeof(mat4x4)), 0);
        }
    }
}

// Zoom narrows the main projection only; the cascades keep the full field.
TEST(view, zoom_leaves_cascades)
{
    transform_t xform = at(0, 0, 0);
    auto plain = camera_view(&xform, 70, 100, 100, 0.1f, 500);
    auto zoomed = new_view();
    zoomed->main.near_plane = 0.1f;
    zoomed->main.far_plane = 500;
    zoomed->fov = to_radians(70);
    zoomed->proj_update = true;
    view_update_perspective_projection(zoomed.get(), 100, 100, 0.5f);
    view_update_from_angles(zoomed.get(), &xform);

    EXPECT_GT(zoomed->main.proj_mx[1][1], plain->main.proj_mx[1][1] * 1.9f);
    for (int i = 0; i < CASCADES_MAX; i++)
        EXPECT_EQ(memcmp(zoomed->subview[i].proj_mx, plain->subview[i].proj_mx, sizeof(mat4x4)),
                  0) << i;
}

// -- frusta ---------------------------------------------------------------------

// Hand-worked corners: an eye at (1, 2, 3) looking down -Z with a 90 degree
// square field sees half-widths equal to the depth.
TEST(view, frustum_corners_axis_aligned)
{
    transform_t xform = at(1, 2, 3);
    auto view = camera_view(&xform, 90, 100, 100, 1, 10);
    const float want[8][3] = {
        { 0, 1, 2 }, { 2, 1, 2 }, { 2, 3, 2 }, { 0, 3, 2 },
        { -9, -8, -7 }, { 11, -8, -7 }, { 11, 12, -7 }, { -9, 12, -7 },
    };

    for (int k = 0; k < 8; k++) {
        const float *c = view->main.frustum_corners[k];
        SCOPED_TRACE(k);
        EXPECT_NEAR(c[0], want[k][0], 1e-4f);
        EXPECT_NEAR(c[1], want[k][1], 1e-4f);
        EXPECT_NEAR(c[2], want[k][2], 1e-4f);
        EXPECT_NEAR(c[3], 1.0f, 1e-6f);
    }
}

// Corners 0-3 lie at the near distance along the view direction, 4-7 at the
// far one, for the main subview and every cascade of a turned camera.
TEST(view, frustum_corners_depths)
{
    const transform_t xforms[] = { at(0, 0, 0), at(5, -3, 7, 90), at(-2, 4, 1, 30, -20),
                                   at(0, 10, 0, -135, 45) };

    for (auto &xform : xforms) {
        auto view = camera_view(&xform, 70, 1280, 720, 0.1f, 500);
        vec3 fwd;
        forward_of(&xform, fwd);

        struct subview *svs[] = { &view->main, &view->subview[0], &view->subview[1],
                                  &view->subview[2], &view->subview[3] };
        for (auto *sv : svs) {
            for (int k = 0; k < 8; k++) {
                vec3 d;
                vec3_sub(d, sv->frustum_corners[k], xform.pos);
                float want = k < 4 ? sv->near_plane : sv->far_plane;
                EXPECT_NEAR(vec3_mul_inner(d, fwd), want, want * 2e-3f)
                    << "subview " << sv - &view->main << " corner " << k;
                EXPECT_NEAR(sv->frustum_corners[k][3], 1.0f, 1e-6f);
            }
        }
    }
}

// Each plane holds the corners of its face; the centre of the frustum is on
// the inner side of all six.
TEST(view, frustum_planes)
{
    transform_t xform = at(3, 1, -2, 40, 10);
    auto view = camera_view(&xform, 60, 300, 200, 1, 50);
    const struct subview *sv = &view->main;
    // corners on each plane: left, right, bottom, top (near and far faces)
    const int on_plane[4][4] = { { 0, 3, 4, 7 }, { 1, 2, 5, 6 }, { 0, 1, 4, 5 }, { 2, 3, 6, 7 } };

    for (int i = 0; i < 4; i++)
        for (int k : on_plane[i]) {
            float scale = vec3_len(sv->frustum_planes[i]) * 50;
            EXPECT_NEAR(plane_dot(sv->frustum_planes[i], sv->frustum_corners[k]), 0, 1e-4f * scale)
                << "plane " << i << " corner " << k;
        }
    // the far plane holds the far corners
    for (int k = 4; k < 8; k++) {
        float scale = vec3_len(sv->frustum_planes[5]) * 50;
        EXPECT_NEAR(plane_dot(sv->frustum_planes[5], sv->frustum_corners[k]), 0, 1e-3f * scale);
    }

    vec3 centre = {};
    for (int k = 0; k < 8; k++)
        vec3_add(centre, centre, sv->frustum_corners[k]);
    vec3_scale(centre, centre, 1.0f / 8);
    for (int i = 0; i < 6; i++)
        EXPECT_GT(plane_dot(sv->frustum_planes[i], centre), 0) << i;
}

// The near plane of the 0..1 depth projection is extracted as w + z >= 0,
// which sits at depth n*f / (2f - n), about half the near distance.
TEST(view, near_plane_at_half_distance)
{
    transform_t xform = at(0, 0, 0);
    auto view = camera_view(&xform, 90, 100, 100, 1, 10);
    const float cut = 10.0f / 19.0f;
    const struct {
        float   depth;
        bool    inside;
    } cases[] = {
        { 1.0f, true }, { 0.7f, true }, { cut + 0.01f, true }, { cut - 0.01f, false }, { 0.2f, false },
    };

    for (auto &c : cases) {
        vec3 p = { 0, 0, -c.depth };
        EXPECT_EQ(plane_dot(view->main.frustum_planes[4], p) >= 0, c.inside) << c.depth;
    }
}

// -- culling --------------------------------------------------------------------

// How many box corners lie outside each plane; used to show that a case
// really reaches the corner stage.
static bool plane_stage_rejects(const struct view *view, const vec3 aabb[2])
{
    for (int i = 0; i < 6; i++) {
        int out = 0;
        for (int c = 0; c < 8; c++) {
            vec3 p = { aabb[(c >> 0) & 1][0], aabb[(c >> 1) & 1][1], aabb[(c >> 2) & 1][2] };
            out += plane_dot(view->main.frustum_planes[i], p) < 0;
        }
        if (out == 8)
            return true;
    }
    return false;
}

TEST(view, aabb_culling)
{
    // eye at the origin looking down -Z, 90 degrees square: at depth d the
    // frustum spans -d..d in x and y; near 1, far 100
    transform_t xform = at(0, 0, 0);
    auto view = camera_view(&xform, 90, 100, 100, 1, 100);
    const struct {
        const char  *name;
        vec3        aabb[2];
        bool        visible;
        bool        corner_stage;   // outside, but only the corner stage can tell
    } cases[] = {
        { "inside", { { -1, -1, -11 }, { 1, 1, -9 } }, true, false },
        { "straddles left", { { -11, -1, -11 }, { -9, 1, -9 } }, true, false },
        { "straddles far", { { -1, -1, -120 }, { 1, 1, -90 } }, true, false },
        { "straddles near", { { -0.1f, -0.1f, -2 }, { 0.1f, 0.1f, 5 } }, true, false },
        { "encloses frustum", { { -1000, -1000, -1000 }, { 1000, 1000, 1000 } }, true, false },
        { "left of it", { { -30, -1, -11 }, { -20, 1, -9 } }, false, false },
        { "above it", { { -1, 20, -11 }, { 1, 30, -9 } }, false, false },
        { "behind the eye", { { -1, -1, 2 }, { 1, 1, 4 } }, false, false },
        { "beyond far", { { -1, -1, -300 }, { 1, 1, -150 } }, false, false },
        { "flat on the far edge", { { -5, -5, -101 }, { 5, 5, -100.5f } }, false, false },
        { "beside a far corner", { { 105, -10, -200 }, { 200, 10, -90 } }, false, true },
        { "below a far corner", { { -10, -200, -200 }, { 10, -105, -90 } }, false, true },
    };

    for (auto &c : cases) {
        EXPECT_EQ(view_aabb_in_frustum(view.get(), c.aabb), c.visible) << c.name;
        if (c.corner_stage) {
            EXPECT_FALSE(plane_stage_rejects(view.get(), c.aabb)) << c.name;
        }
    }
}

// The entity form reads the entity's world box and nothing else.
TEST(view, entity_culling)
{
    transform_t xform = at(0, 0, 0);
    auto view = camera_view(&xform, 90, 100, 100, 1, 100);
    const struct {
        vec3    aabb[2];
        bool    visible;
    } cases[] = {
        { { { -1, -1, -11 }, { 1, 1, -9 } }, true },
        { { { -11, -1, -11 }, { -9, 1, -9 } }, true },
        { { { -30, -1, -11 }, { -20, 1, -9 } }, false },
        { { { 105, -10, -200 }, { 200, 10, -90 } }, false },
    };

    for (auto &c : cases) {
        auto e = std::make_unique<entity3d>();
        memset((void *)e.get(), 0, sizeof(*e));
        memcpy(e->aabb, c.aabb, sizeof(e->aabb));
        EXPECT_EQ(view_entity_in_frustum(view.get(), e.get()), c.visible)
            << c.aabb[0][0] << "," << c.aabb[0][1] << "," << c.aabb[0][2];
    }
}

// A point box culls exactly by its own position, for a turned camera too.
TEST(view, aabb_culling_turned_camera)
{
    transform_t xform = at(10, 0, 0, 90);   // looks down -X
    auto view = camera_view(&xform, 90, 100, 100, 1, 100);
    const struct {
        vec3    p;
        bool    visible;
    } cases[] = {
        { { 0, 0, 0 }, true }, { { -50, 20, -30 }, true }, { { 20, 0, 0 }, false },
        { { 0, 0, -20 }, false }, { { 0, 15, 0 }, false }, { { -95, 0, 0 }, false },
    };

    for (auto &c : cases) {
        vec3 box[2];
        vec3_dup(box[0], c.p);
        vec3_dup(box[1], c.p);
        EXPECT_EQ(view_aabb_in_frustum(view.get(), box), c.visible)
            << c.p[0] << "," << c.p[1] << "," << c.p[2];
    }
}

// -- shadow views -----------------------------------------------------------------

struct shadow_fixture : testing::Test {
    std::unique_ptr<struct view> cam;
    std::unique_ptr<struct view> light;

    void SetUp() override
    {
        far_factor = 1.0f;
        transform_t xform = at(3, 2, 8, 25, -10);
        cam = camera_view(&xform, 70, 1280, 720, 0.1f, 500);
        light = new_view();
    }

    void TearDown() override { far_factor = 1.0f; }

    static void eye_of(const struct subview *sv, vec3 eye)
    {
        vec4 o = { 0, 0, 0, 1 }, q;
        mat4x4_mul_vec4(q, sv->inv_view_mx, o);
        vec3_dup(eye, q);
    }

    // the middle of the bottom face of a camera subview's world box
    static void aim_of(const struct subview *src, vec3 aim)
    {
        vec3 box[2];
        vertex_array_aabb_calc(box, &src->frustum_corners[0][0], sizeof(src->frustum_corners),
                               sizeof(vec4));
        aabb_center(box, aim);
        aim[1] = box[0][1];
    }
};

// The eye sits on the line through the aim point against the light, b plus
// the cascade's depth away, and never nearer than b beyond the corner
// nearest the light: a camera looking down and away from a light behind it
// (the second case) has corners nearer to the light than the aim point's
// depth reaches, and the eye steps back past them. Backups below 1 count
// as 1.
TEST_F(shadow_fixture, eye_placement)
{
    const struct {
        vec3        dir;
        transform_t xform;
    } cases[] = {
        { { 0.3f, -1, 0.2f }, at(3, 2, 8, 25, -10) },
        { { -8, -12, -10 }, at(2.5f, 2.2f, 3.5f, 35, -25) },
    };
    const float backups[] = { 0, 0.5f, 1, 5, -3 };

    for (int d = 0; d < 2; d++) {
        const float *dir = cases[d].dir;
        cam = camera_view(&cases[d].xform, 70, 1280, 720, 0.1f, 500);
        vec3 u;
        vec3_scale(u, dir, -1);
        vec3_norm(u, u);
        float dist_at_1[CASCADES_MAX] = {};

        for (float nb : backups) {
            auto lv = new_view();
            view_update_from_frustum(lv.get(), cam.get(), dir, nb, true);
            float b = fmaxf(nb, 1.0f);

            for (int i = 0; i < CASCADES_MAX; i++) {
                vec3 eye, aim, off;
                eye_of(&lv->subview[i], eye);
                aim_of(&cam->subview[i], aim);
                vec3_sub(off, eye, aim);
                float dist = vec3_len(off);

                SCOPED_TRACE(testing::Message() << "direction " << d << " backup " << nb
                                                << " cascade " << i);
                // along u
                EXPECT_NEAR(vec3_mul_inner(off, u), dist, dist * 1e-4f);
                if (b == 1.0f && !dist_at_1[i])
                    dist_at_1[i] = dist;
                // the depth term does not depend on b
                EXPECT_NEAR(dist - b, dist_at_1[i] - 1.0f, dist * 1e-4f);
                // and is the cascade's extent along the light, or the
                // height of its nearest corner over the aim point
                float lo = INFINITY, hi = -INFINITY;
                for (int k = 0; k < 8; k++) {
                    float along = vec3_mul_inner(cam->subview[i].frustum_corners[k], u);
                    lo = fminf(lo, along);
                    hi = fmaxf(hi, along);
                }
                float over_aim = hi - vec3_mul_inner(aim, u);
                EXPECT_NEAR(dist, b + fmaxf(hi - lo, over_aim), dist * 1e-4f);
                if (d == 1 && i == 0) {
                    EXPECT_GT(over_aim, hi - lo);
                }
                // every corner at least b in front of the eye
                EXPECT_GE(vec3_mul_inner(eye, u) - hi, b * (1.0f - 1e-4f));
            }
        }
    }
}

// Every camera cascade corner projects inside the light cascade's box, the
// extreme ones onto its edges; the farthest lands on the far plane.
TEST_F(shadow_fixture, projection_holds_cascade)
{
    const vec3 dirs[] = { { 0.3f, -1, 0.2f }, { 0, -1, 0 }, { -1, -0.1f, 0 }, { 0.5f, 0.7f, -0.2f } };

    for (auto &dir : dirs) {
        for (bool reverse : { false, true }) {
            auto lv = new_view();
            view_update_from_frustum(lv.get(), cam.get(), dir, 2.0f, reverse);

            for (int i = 0; i < CASCADES_MAX; i++) {
                struct subview *dst = &lv->subview[i];
                SCOPED_TRACE(testing::Message() << "dir " << dir[0] << "," << dir[1] << ","
                                                << dir[2] << " reverse " << reverse << " cascade " << i);
                ASSERT_TRUE(mat4x4_finite(dst->view_mx));
                ASSERT_TRUE(mat4x4_finite(dst->proj_mx));
                EXPECT_EQ(dst->near_plane, 0.1f);

                mat4x4 mvp;
                mat4x4_mul(mvp, dst->proj_mx, dst->view_mx);
                float lo[3] = { INFINITY, INFINITY, INFINITY }, hi[3] = { -INFINITY, -INFINITY, -INFINITY };
                for (int k = 0; k < 8; k++) {
                    vec4 q;
                    mat4x4_mul_vec4(q, mvp, cam->subview[i].frustum_corners[k]);
                    for (int a = 0; a < 3; a++) {
                        lo[a] = fminf(lo[a], q[a]);
                        hi[a] = fmaxf(hi[a], q[a]);
                    }
                }
                EXPECT_NEAR(lo[0], -1, 1e-4f);
                EXPECT_NEAR(hi[0], 1, 1e-4f);
                EXPECT_NEAR(lo[1], -1, 1e-4f);
                EXPECT_NEAR(hi[1], 1, 1e-4f);
                // the farthest corner sits on the far plane: depth 1, or 0 reversed
                if (reverse) {
                    EXPECT_NEAR(lo[2], 0, 1e-4f);
                } else {
                    EXPECT_NEAR(hi[2], 1, 1e-4f);
                }
            }
        }
    }
}

// Reversed depth puts the near plane at depth 1 and the far plane at 0.
TEST_F(shadow_fixture, reverse_depth)
{
    const vec3 dir = { 0.3f, -1, 0.2f };

    for (bool reverse : { false, true }) {
        auto lv = new_view();
        view_update_from_frustum(lv.get(), cam.get(), dir, 0, reverse);
        for (int i = 0; i < CASCADES_MAX; i++) {
            struct subview *sv = &lv->subview[i];
            vec4 pn = { 0, 0, -sv->near_plane, 1 }, pf = { 0, 0, -sv->far_plane, 1 }, qn, qf;
            mat4x4_mul_vec4(qn, sv->proj_mx, pn);
            mat4x4_mul_vec4(qf, sv->proj_mx, pf);
            EXPECT_NEAR(qn[2], reverse ? 1 : 0, 1e-5f) << i;
            EXPECT_NEAR(qf[2], reverse ? 0 : 1, 1e-5f) << i;
        }
    }
}

// A cascade keeps the boxes that can shadow it: inside it, or between it
// and the light however far toward the light; beside it or beyond its far
// plane they go, whichever way the depth runs.
TEST_F(shadow_fixture, casters_of_a_cascade)
{
    const vec3 dirs[] = { { 0.3f, -1, 0.2f }, { 0, -1, 0 }, { -1, -0.4f, 0.1f } };

    for (auto &dir : dirs) {
        vec3 u, side, up = { 0, 1, 0 }, across = { 1, 0, 0 };
        vec3_scale(u, dir, -1);
        vec3_norm(u, u);
        vec3_mul_cross(side, u, fabsf(u[1]) > 0.9f ? across : up);
        vec3_norm(side, side);

        for (bool reverse : { false, true }) {
            auto lv = new_view();
            view_update_from_frustum(lv.get(), cam.get(), dir, 2.0f, reverse);

            for (int i = 0; i < CASCADES_MAX; i++) {
                const struct subview *sv = &lv->subview[i];
                vec3 box[2], mid;
                vertex_array_aabb_calc(box, &cam->subview[i].frustum_corners[0][0],
                                       sizeof(cam->subview[i].frustum_corners), sizeof(vec4));
                aabb_center(box, mid);
                float reach = sv->far_plane * 4.0f;

                struct {
                    const char  *name;
                    float       toward_light, sideways;
                    bool        casts;
                } cases[] = {
                    { "inside", 0, 0, true },
                    { "toward the light, past the near plane", reach, 0, true },
                    { "beyond the far plane", -reach, 0, false },
                    { "beside", 0, reach, false },
                    { "beside, toward the light", reach, reach, false },
                };
                for (auto &c : cases) {
                    SCOPED_TRACE(testing::Message() << c.name << ", dir " << dir[0] << "," << dir[1]
                                                    << "," << dir[2] << " reverse " << reverse
                                                    << " cascade " << i);
                    vec3 at, off, aabb[2];
                    vec3_scale(off, u, c.toward_light);
                    vec3_add(at, mid, off);
                    vec3_scale(off, side, c.sideways);
                    vec3_add(at, at, off);
                    for (int a = 0; a < 3; a++) {
                        aabb[0][a] = at[a] - 0.5f;
                        aabb[1][a] = at[a] + 0.5f;
                    }
                    EXPECT_EQ(subview_aabb_casts_into(sv, aabb), c.casts);
                }
            }
        }
    }
}

TEST_F(shadow_fixture, far_factor_scales_far_planes)
{
    const vec3 dir = { 0.3f, -1, 0.2f };
    auto full = new_view();
    view_update_from_frustum(full.get(), cam.get(), dir, 0, true);

    for (float ff : { 0.5f, 2.0f, -1.0f }) {
        far_factor = ff;
        auto lv = new_view();
        view_update_from_frustum(lv.get(), cam.get(), dir, 0, true);
        for (int i = 0; i < CASCADES_MAX; i++) {
            EXPECT_FLOAT_EQ(lv->subview[i].far_plane, full->subview[i].far_plane * ff) << ff;
            EXPECT_EQ(memcmp(lv->subview[i].view_mx, full->subview[i].view_mx, sizeof(mat4x4)), 0);
        }
    }
}

// Shining straight down the look-at swaps its up vector and stays finite;
// the light looks down -Y.
TEST_F(shadow_fixture, straight_down)
{
    const vec3 dir = { 0, -1, 0 };
    view_update_from_frustum(light.get(), cam.get(), dir, 0, true);

    for (int i = 0; i < CASCADES_MAX; i++) {
        struct subview *sv = &light->subview[i];
        ASSERT_TRUE(mat4x4_finite(sv->view_mx)) << i;
        ASSERT_TRUE(mat4x4_finite(sv->inv_view_mx)) << i;
        // row 2 of the view matrix is -forward
        EXPECT_NEAR(sv->view_mx[0][2], 0, 1e-6f);
        EXPECT_NEAR(sv->view_mx[1][2], 1, 1e-6f);
        EXPECT_NEAR(sv->view_mx[2][2], 0, 1e-6f);
    }
}

// The light's main subview is fitted to the camera's whole range, so its
// frustum is finite too.
TEST_F(shadow_fixture, main_subview_finite)
{
    const vec3 dir = { 0.3f, -1, 0.2f };
    view_update_from_frustum(light.get(), cam.get(), dir, 0, false);

    ASSERT_TRUE(mat4x4_finite(light->main.proj_mx));
    for (int k = 0; k < 8; k++)
        for (int a = 0; a < 4; a++)
            EXPECT_TRUE(std::isfinite(light->main.frustum_corners[k][a])) << k;
    for (int p = 0; p < 6; p++)
        for (int a = 0; a < 4; a++)
            EXPECT_TRUE(std::isfinite(light->main.frustum_planes[p][a])) << p;
}

// A light without a direction has nothing to aim at: its view stays as it
// was instead of filling with NaN.
TEST_F(shadow_fixture, zero_direction_keeps_view)
{
    const vec3 dir = { 0.3f, -1, 0.2f }, zero = {};
    view_update_from_frustum(light.get(), cam.get(), dir, 0, true);
    struct view before = *light;

    view_update_from_frustum(light.get(), cam.get(), zero, 0, true);
    EXPECT_EQ(memcmp(&before, light.get(), sizeof(before)), 0);

    view_update_from_target(light.get(), cam.get(), zero, 3);
    EXPECT_EQ(memcmp(&before, light.get(), sizeof(before)), 0);
}

// A far plane at the near plane would give a projection with no depth range
// (a division by zero): the main view, a cascade whose split meets the far
// plane, and a light cascade whose fitted far plane lands on its near plane.
TEST(view, far_plane_at_the_near_plane_stays_finite)
{
    transform_t xform = at(0, 0, 0);
    auto check = [](const struct subview *sv, const char *what) {
        EXPECT_TRUE(mat4x4_finite(sv->proj_mx)) << what;
        for (int k = 0; k < 8; k++)
            for (int a = 0; a < 4; a++)
                EXPECT_TRUE(std::isfinite(sv->frustum_corners[k][a])) << what << " corner " << k;
    };

    auto short_far = camera_view(&xform, 70, 100, 100, 0.1f, 150);
    check(&short_far->subview[CASCADES_MAX - 1], "cascade ending at 150");

    auto flat = camera_view(&xform, 70, 100, 100, 10, 10);
    check(&flat->main, "main 10 .. 10");

    // Corners from 0.1 in front of an identity light view to 5 behind it:
    // the fitted far plane is exactly the near plane, 0.1.
    auto src = new_view(), dst = new_view();
    for (int k = 0; k < 8; k++)
        vec4_setup(src->subview[0].frustum_corners[k], (k & 1) ? 1 : -1, (k & 2) ? 1 : -1,
                   (k & 4) ? -0.1f : 5.0f, 1);
    mat4x4_identity(dst->subview[0].view_mx);
    far_factor = 1.0f;
    subview_projection_update(&dst->subview[0], &src->subview[0], true);
    EXPECT_GT(dst->subview[0].far_plane, dst->subview[0].near_plane);
    check(&dst->subview[0], "light cascade");
}

// -- shadow and frustum debug panel ------------------------------------------

// The panel is drawn by the fit itself, inside a debug UI frame: hidden it
// draws nothing; shown it lists camera cascade lines and light cascade
// sections alternately; outside a frame (the other tests) it touches nothing.
TEST_F(shadow_fixture, debug_panel_follows_the_fit)
{
    ui_harness h;
    const vec3 dir = { 0.3f, -1, 0.2f };
    auto fit = [&] { view_update_from_frustum(light.get(), cam.get(), dir, 2.5f, true); };

    ui_debug_module(DEBUG_FRUSTUM_VIEW)->display = false;
    h.frame(fit);
    EXPECT_FALSE(ui_window_active("frustum view"));

    ui_debug_module(DEBUG_FRUSTUM_VIEW)->display = true;
    h.frame(fit);
    ImGuiWindow *w = ui_window("frustum view");
    ASSERT_NE(w, nullptr);
    // Open every cascade section.
    for (int i = 0; i < CASCADES_MAX; i++)
        w->StateStorage.SetInt(w->GetID((const void *)&light->subview[i]), 1);

    std::string text = h.capture([&] {
        ui_log_begin();
        fit();
    });
    EXPECT_TRUE(ui_window_active("frustum view"));
    EXPECT_NE(text.find("near_backup: 2.50"), std::string::npos) << text;

    size_t at = 0;
    for (int i = 0; i < CASCADES_MAX; i++) {
        char cam_line[64], light_label[64];
        snprintf(cam_line, sizeof(cam_line), "subview %d near/far_plane:", i);
        snprintf(light_label, sizeof(light_label), "subview %.02f..%.02f",
                 light->subview[i].near_plane, light->subview[i].far_plane);
        size_t c = text.find(cam_line, at);
        ASSERT_NE(c, std::string::npos) << cam_line << "\n" << text;
        size_t l = text.find(light_label, c);
        ASSERT_NE(l, std::string::npos) << light_label << "\n" << text;
        at = l;
    }
    EXPECT_NE(text.find("light pos world"), std::string::npos) << text;
}

// A scheduled fit refits cascade 0 every frame and the outer cascades in
// turn, or at once when their kept fit stops holding the camera's slice or
// what the fits depend on changes. One light followed through a run of
// frames; after each the drawn maps are noted unless the row says not.
TEST_F(shadow_fixture, staggered_fit_schedule)
{
    const vec3 down = { 0.3f, -1, 0.2f }, other = { -0.4f, -1, 0.1f };
    transform_t xform = at(3, 2, 8, 25, -10);

    struct row {
        const char          *what;
        std::function<void()> change;
        const float         *dir;
        float               near_backup;
        bool                reverse;
        std::vector<int>    due;
        bool                drawn;
    };
    auto move = [&](float dx, float yaw) {
        return [&, dx, yaw] {
            xform = at(3 + dx, 2, 8, 25 + yaw, -10);
            cam = camera_view(&xform, 70, 1280, 720, 0.1f, 500);
        };
    };
    auto nothing = [] {};
    const std::vector<int> all = { 0, 1, 2, 3 };

    row rows[] = {
        { "first frame",                    nothing,     down,  0, true,  all,        true },
        { "still: cascade 1's turn",        nothing,     down,  0, true,  { 0, 1 },   true },
        { "still: cascade 2's turn",        nothing,     down,  0, true,  { 0, 2 },   true },
        { "still: cascade 3's turn",        nothing,     down,  0, true,  { 0, 3 },   true },
        { "turns come round",               nothing,     down,  0, true,  { 0, 1 },   true },
        { "moved within the margin",        move(0.2f, 0), down, 0, true, { 0, 2 },   true },
        { "light turned",                   nothing,     other, 0, true,  all,        true },
        { "depth order changed",            nothing,     other, 0, false, all,        true },
        { "turn, maps not drawn",           nothing,     other, 0, false, { 0, 1 },   false },
        { "undrawn map refitted, no turn",  nothing,     other, 0, false, { 0, 1 },   true },
        { "moved beyond every margin",      move(400, 0), other, 0, false, all,       true },
        { "camera turned round",            move(400, 180), other, 0, false, all,     true },
        { "taller room above the camera",   nothing,     other, 40, false, all,       true },
        { "lower room keeps the fits",      nothing,     other, 5, false, { 0, 1 },   true },
    };

    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        r.change();
        view_update_staggered(light.get(), cam.get(), r.dir, r.near_backup, r.reverse);

        std::vector<int> due;
        for (int i = 0; i < CASCADES_MAX; i++) {
            if (!view_cascade_kept(light.get(), i))
                due.push_back(i);
            // Whatever was kept still covers what the camera sees.
            EXPECT_TRUE(view_cascade_holds(light.get(), i, &cam->subview[i], r.near_backup) ||
                        i == 0) << "cascade " << i;
        }
        EXPECT_EQ(due, r.due);
        if (r.drawn)
            for (int i : due)
                view_cascade_drawn(light.get(), i);
    }

    // The far plane factor is part of every fit; a plain fit drops the
    // schedule altogether.
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i ? "plain fit" : "far plane factor");
        if (i)
            view_update_from_frustum(light.get(), cam.get(), other, 5, false);
        else
            far_factor = 1.5f;
        for (int c = 0; c < CASCADES_MAX; c++)
            EXPECT_FALSE(i && view_cascade_kept(light.get(), c)) << c;
        view_update_staggered(light.get(), cam.get(), other, 5, false);
        for (int c = 0; c < CASCADES_MAX; c++) {
            EXPECT_FALSE(view_cascade_kept(light.get(), c)) << c;
            view_cascade_drawn(light.get(), c);
        }
    }
}

// An outer cascade's scheduled fit is its plain fit widened by the margin:
// the same light direction, a box that holds the plain one, and a camera
// slice moved by less than the margin still inside it; the first cascade
// gets exactly its plain fit.
TEST_F(shadow_fixture, staggered_fit_widens_outer_cascades)
{
    const vec3 dir = { 0.3f, -1, 0.2f };
    auto plain = new_view();
    view_update_from_frustum(plain.get(), cam.get(), dir, 2, true);
    view_update_staggered(light.get(), cam.get(), dir, 2, true);

    for (int i = 0; i < CASCADES_MAX; i++) {
        SCOPED_TRACE(i);
        const struct subview *a = &plain->subview[i], *b = &light->subview[i];
        // The same direction: the view's z axis.
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(a->view_mx[k][2], b->view_mx[k][2], 1e-5f);
        if (!i) {
            for (int c = 0; c < 4; c++)
                for (int r = 0; r < 4; r++)
                    EXPECT_NEAR(a->proj_mx[c][r], b->proj_mx[c][r], 1e-5f);
            continue;
        }
        // Every plain frustum corner lies inside the widened one.
        for (int k = 0; k < 8; k++)
            for (int p = 0; p < 6; p++)
                EXPECT_GE(vec4_mul_inner(b->frustum_planes[p], a->frustum_corners[k]), -1e-3f)
                    << "corner " << k << " plane " << p;
        EXPECT_GT(b->far_plane, a->far_plane);
    }
}
