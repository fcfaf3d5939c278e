// Particle systems on a real GL context (tools/with-display.sh): making one
// and every way that fails or unwinds, the per-frame update with its
// respawns and camera-facing matrix, both orders of teardown, the inspector
// deleting the emitter, the spawn distance rules, and the instanced draw of
// the model pass read back.
#include <gtest/gtest.h>

#include "core/camera.h"
#include "core/memory.h"
#include "core/mesh.h"
#include "core/messagebus.h"
#include "core/model.h"
#include "core/particle.h"
#include "core/render-gl.h"
#include "core/scene.h"
#include "core/shader.h"
#include "core/vorn.h"

#include "gl_test_fixture.h"
#include "test_capture.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// -- fixture ------------------------------------------------------------------

class particle_fixture : public gl_fixture {
protected:
    struct vorn_context             *vctx = NULL;
    std::unique_ptr<struct scene>   s = std::make_unique<struct scene>();
    struct shader_prog              *prog = NULL;
    bool                            scene_up = false;

    void SetUp() override
    {
        gl_open(32, 32, "particle test");
        if (HasFatalFailure())
            return;
        mesh_init();
        srand48(1);

        vctx = (struct vorn_context *)calloc(1, sizeof(*vctx));
        ASSERT_FALSE(cerr_failed(messagebus_init(vctx)));
        ASSERT_FALSE(cerr_failed(scene_init(s.get(), vctx)));
        scene_up = true;

        prog = load("particle");
        ASSERT_NE(prog, nullptr);
    }

    void TearDown() override
    {
        if (scene_up)
            scene_done(s.get());
        if (vctx) {
            messagebus_done(vctx);
            free(vctx);
        }
        if (!win)
            return;
        EXPECT_EQ(ref_class_particle_system.nr_active, 0u);
        EXPECT_EQ(ref_class_entity3d.nr_active, 0u);
        EXPECT_EQ(ref_class_model3dtx.nr_active, 0u);
        EXPECT_EQ(ref_class_model3d.nr_active, 0u);
        if (prog) {
            EXPECT_EQ(prog->ref.count, 1) << "a model kept its program";
        }
        gl_close();
    }

    cres(struct particle_system *) make(unsigned int count, double radius = 2.0,
                                        double size = 0.0, texture_t *emission = NULL)
    {
        return ref_new_checked(particle_system, .name = "spores", .prog = prog, .mq = &s->mq,
                               .center = { 1, 2, 3 }, .radius = radius, .size = size,
                               .count = count, .dist = PART_DIST_LIN, .tex = NULL,
                               .emission = emission);
    }

    // The particles in list order.
    static std::vector<struct particle *> particles(struct particle_system *ps)
    {
        std::vector<struct particle *> out;
        struct particle *p;
        list_for_each_entry(p, &ps->particles, entry)
            out.push_back(p);
        return out;
    }

    // With its emitter gone, the system holds no entity, and moving and
    // dropping it later touches nothing that is gone.
    static void expect_emitter_forgotten(struct particle_system *ps)
    {
        EXPECT_EQ(ps->emitter, nullptr);
        EXPECT_EQ(ref_class_entity3d.nr_active, 0u);

        vec3 pos = { 0, 0, 0 };
        particle_system_position(ps, pos);
        std::string out = capture_stderr([&] { ref_put(ps); });
        EXPECT_EQ(out, "");
    }

    // Give the scene a current camera looking down -Z from the origin.
    struct camera *camera(void)
    {
        struct camera *cam = &s->cameras[0];
        camera_init(cam);
        mat4x4_identity(cam->view.main.view_mx);
        mat4x4_perspective(cam->view.main.proj_mx, (float)M_PI / 2, 1.0f, 0.1f, 100.0f);
        s->camera = cam;
        return cam;
    }
};

static float dist(const float *a, const float *b)
{
    vec3 d;
    vec3_sub(d, a, b);
    return vec3_len(d);
}

// -- making ---------------------------------------------------------------------

TEST_F(particle_fixture, refused_options_make_nothing)
{
    struct mq ui_queue;
    int not_a_scene = 0;
    mq_init(&ui_queue, &not_a_scene);

    struct {
        const char                          *what;
        struct particle_system_init_options opts;
    } rows[] = {
        { "no name", { .name = NULL, .prog = prog, .mq = &s->mq, .count = 4 } },
        { "no program", { .name = "p", .prog = NULL, .mq = &s->mq, .count = 4 } },
        { "no queue", { .name = "p", .prog = prog, .mq = NULL, .count = 4 } },
        { "no particles", { .name = "p", .prog = prog, .mq = &s->mq, .count = 0 } },
        { "not a scene's queue", { .name = "p", .prog = prog, .mq = &ui_queue, .count = 4 } },
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.what);
        cres(struct particle_system *) res =
            _ref_new_checked<struct particle_system>(&ref_class_particle_system, row.opts,
                                                     __LINE__, __FILE__);
        EXPECT_EQ(res.err.err, CERR_INVALID_ARGUMENTS);
        EXPECT_EQ(res.val, nullptr);
        EXPECT_TRUE(list_empty(&s->mq.txmodels));
        EXPECT_TRUE(list_empty(&ui_queue.txmodels));
        EXPECT_EQ(ref_class_model3dtx.nr_active, 0u);
    }
}

TEST_F(particle_fixture, made_system_is_ready_to_draw)
{
    cres(struct particle_system *) res = make(1500, 2.0);
    ASSERT_FALSE(cerr_failed(res.err));
    struct particle_system *ps = res.val;

    EXPECT_EQ(particle_system_count(ps), (unsigned int)PARTICLES_MAX);
    std::vector<struct particle *> list = particles(ps);
    ASSERT_EQ(list.size(), (size_t)PARTICLES_MAX);

    // The positions follow the list, all around the centre, before any update.
    vec3 centre = { 1, 2, 3 };
    for (size_t i = 0; i < list.size(); i++) {
        EXPECT_EQ(memcmp(ps->pos[i], list[i]->pos, sizeof(vec3)), 0) << i;
        EXPECT_LE(dist(ps->pos[i], centre), 2.0f + 1e-5f) << i;
        for (int k = 0; k < 3; k++) {
            EXPECT_GE(list[i]->velocity[k], -0.005f);
            EXPECT_LT(list[i]->velocity[k], 0.005f);
        }
    }

    // The emitter: first in its scene's queue, never culled, not in shadows,
    // with a quad of the default size and white pixels in both slots.
    struct entity3d *e = ps->emitter;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->particles, ps);
    EXPECT_TRUE(e->skip_culling);
    EXPECT_EQ(e->update, particles_update);
    EXPECT_EQ(mq_model_first(&s->mq), e->txmodel);
    struct model3d *m = e->txmodel->model;
    EXPECT_TRUE(m->skip_shadow);
    EXPECT_STREQ(m->name, "spores");
    EXPECT_NEAR(m->aabb[0][0], -0.01f, 1e-6f);
    EXPECT_NEAR(m->aabb[1][1], 0.01f, 1e-6f);
    EXPECT_EQ(model3dtx_texture(e->txmodel, UNIFORM_MODEL_TEX).val, white_pixel());
    EXPECT_EQ(model3dtx_texture(e->txmodel, UNIFORM_EMISSION_MAP).val, white_pixel());
    EXPECT_EQ(transform_pos(&e->xform, NULL)[2], 3.0f);
    // Drawable before its first update: an upright quad at the centre.
    EXPECT_EQ(e->mx[0][0], 1.0f);
    EXPECT_EQ(e->mx[3][2], 3.0f);
    EXPECT_EQ(e->mx[3][3], 1.0f);

    ref_put(ps);
    // The model went with its emitter: nothing stays in the queue.
    EXPECT_TRUE(list_empty(&s->mq.txmodels));
}

TEST_F(particle_fixture, every_failed_allocation_unwinds)
{
    // Fail each allocation of a make in turn. A failure leaves nothing
    // behind and keeps the caller's texture; a particle that could not be
    // made is not counted.
    bool whole = false;
    for (long n = 0; n < 400 && !whole; n++) {
        SCOPED_TRACE(n);
        texture_t *emission = texture_clone(white_pixel());
        ASSERT_NE(emission, nullptr);
        cres(struct particle_system *) res;
        capture_stderr([&] {
            mem_fail_inject(n);
            res = make(4, 1.0, 0.0, emission);
            mem_fail_inject(-1);
        });
        if (!res.val) {
            EXPECT_TRUE(cerr_failed(res.err));
            EXPECT_TRUE(list_empty(&s->mq.txmodels));
            EXPECT_EQ(ref_class_entity3d.nr_active, 0u);
            EXPECT_EQ(ref_class_model3dtx.nr_active, 0u);
            EXPECT_EQ(gl_texture(emission)->ref.count, 1);
            texture_done(emission);
            continue;
        }

        struct particle_system *ps = res.val;
        EXPECT_EQ(particles(ps).size(), (size_t)particle_system_count(ps));
        EXPECT_GE(particle_system_count(ps), 1u);
        whole = particle_system_count(ps) == 4;
        EXPECT_EQ(model3dtx_texture(ps->emitter->txmodel, UNIFORM_EMISSION_MAP).val, emission);

        // The system took the texture and releases it with itself.
        ref_put(ps);
    }
    EXPECT_TRUE(whole);
}

// -- update -----------------------------------------------------------------------

TEST_F(particle_fixture, update_moves_faces_and_respawns)
{
    struct camera *cam = camera();
    // A camera turned about Y: the emitter's rotation is its inverse.
    mat4x4 &v = cam->view.main.view_mx;
    mat4x4_identity(v);
    v[0][0] = cosf(0.5f);
    v[0][2] = -sinf(0.5f);
    v[2][0] = sinf(0.5f);
    v[2][2] = cosf(0.5f);
    v[3][0] = 7.0f;

    struct particle_system *ps = make(64, 2.0).val;
    ASSERT_NE(ps, nullptr);
    std::vector<struct particle *> list = particles(ps);
    std::vector<std::vector<float>> before;
    for (auto *p : list)
        before.push_back({ p->pos[0], p->pos[1], p->pos[2] });

    mq_update(&s->mq);

    struct entity3d *e = ps->emitter;
    for (int c = 0; c < 3; c++)
        for (int r = 0; r < 3; r++)
            EXPECT_FLOAT_EQ(e->mx[c][r], cam->view.main.view_mx[r][c]) << c << r;
    EXPECT_EQ(e->mx[3][0], 1.0f);
    EXPECT_EQ(e->mx[3][1], 2.0f);
    EXPECT_EQ(e->mx[3][2], 3.0f);

    // Inside the sphere every particle moved by its own velocity.
    for (size_t i = 0; i < list.size(); i++)
        for (int k = 0; k < 3; k++) {
            EXPECT_FLOAT_EQ(list[i]->pos[k], before[i][k] + list[i]->velocity[k]);
            EXPECT_EQ(ps->pos[i][k], list[i]->pos[k]);
        }

    // Exactly on the sphere stays; just outside respawns.
    struct particle *edge = list[0];
    vec3 still = {};
    for (float x : { 3.0f, 3.01f }) {
        vec3 at = { x, 2, 3 };
        vec3_dup(edge->pos, at);
        vec3_dup(edge->velocity, still);
        mq_update(&s->mq);
        vec3 centre = { 1, 2, 3 };
        EXPECT_EQ(edge->pos[0] == x, x == 3.0f) << x;
        EXPECT_LE(dist(edge->pos, centre), 2.0f + 0.01f) << x;
    }

    // Moved far away: every particle respawns around the new place in that
    // same update, and the uploaded positions follow.
    vec3 far = { 50, 0, 0 };
    particle_system_position(ps, far);
    mq_update(&s->mq);
    for (size_t i = 0; i < list.size(); i++) {
        EXPECT_LE(dist(list[i]->pos, far), 2.0f + 0.01f) << i;
        EXPECT_EQ(memcmp(ps->pos[i], list[i]->pos, sizeof(vec3)), 0) << i;
    }
    ref_put(ps);
}

TEST_F(particle_fixture, radius_zero_keeps_the_cloud_at_the_emitter)
{
    struct particle_system *ps = make(16, 0.0).val;
    ASSERT_NE(ps, nullptr);
    vec3 centre = { 1, 2, 3 };
    for (int frame = 0; frame < 5; frame++) {
        mq_update(&s->mq);
        for (unsigned int i = 0; i < particle_system_count(ps); i++)
            for (int k = 0; k < 3; k++)
                EXPECT_LE(fabsf(ps->pos[i][k] - centre[k]), 0.005f + 1e-6f) << frame << " " << i;
    }
    ref_put(ps);
}

TEST_F(particle_fixture, update_without_a_camera_or_its_scene)
{
    struct particle_system *ps = make(8).val;
    ASSERT_NE(ps, nullptr);
    struct entity3d *e = ps->emitter;

    // No current camera, then data that is not the system's scene: the
    // particles move, the quads keep facing +Z.
    int foreign = 0;
    for (void *data : { (void *)s.get(), (void *)&foreign, (void *)NULL }) {
        s->camera = NULL;
        float x = ps->pos[0][0];
        EXPECT_EQ(particles_update(e, data), 0);
        EXPECT_NE(ps->pos[0][0], x);
        mat4x4 expect;
        mat4x4_identity(expect);
        expect[3][0] = 1;
        expect[3][1] = 2;
        expect[3][2] = 3;
        EXPECT_EQ(memcmp(e->mx, expect, sizeof(mat4x4)), 0);
    }
    ref_put(ps);
}

// -- teardown orders ----------------------------------------------------------------

TEST_F(particle_fixture, queue_released_before_the_system)
{
    struct particle_system *ps = make(8).val;
    ASSERT_NE(ps, nullptr);

    mq_release(&s->mq);
    expect_emitter_forgotten(ps);
}

// The inspector deletes the emitter as any entity: the system forgets it.
TEST_F(particle_fixture, emitter_deleted_by_the_inspector)
{
    struct particle_system *ps = make(8).val;
    ASSERT_NE(ps, nullptr);
    entity3d *emitter = ps->emitter;
    ASSERT_NE(emitter, nullptr);

    EXPECT_TRUE(scene_inspector_delete(s.get(), emitter));
    expect_emitter_forgotten(ps);
}

// -- spawn distances -------------------------------------------------------------------

TEST(particle_spawn, distance_rules)
{
    // radius 2: the mean distance of each rule is 2 x E[f(u)].
    struct {
        enum particle_dist  dist;
        double              mean;
    } rows[] = {
        { PART_DIST_LIN, 2.0 / 2 }, { PART_DIST_SQRT, 2.0 * 2 / 3 },
        { PART_DIST_CBRT, 2.0 * 3 / 4 }, { PART_DIST_POW, 2.0 / 1.75 },
    };
    srand48(7);
    vec3 centre = { 5, -1, 0 };
    for (auto &row : rows) {
        SCOPED_TRACE(row.dist);
        double sum = 0;
        const int n = 20000;
        for (int i = 0; i < n; i++) {
            vec3 p;
            random_point_sphere(p, centre, 2.0f, row.dist);
            float d = dist(p, centre);
            ASSERT_LE(d, 2.0f + 1e-5f);
            sum += d;
        }
        EXPECT_NEAR(sum / n, row.mean, 0.02);
    }
}

// -- drawing ------------------------------------------------------------------------

TEST_F(particle_fixture, drawn_once_per_particle)
{
    struct camera *cam = camera();
    fbo_attconfig cfg = { .load_action = FBOLOAD_CLEAR };
    fbo_attachment color = {};
    color.color_textures = 1;
    cres(fbo_t *) fres = fbo_new(.renderer = &rt, .width = 32, .height = 32,
                                 .attachment_config = color, .color_config = &cfg,
                                 .name = "particles");
    ASSERT_FALSE(cerr_failed(fres.err));
    fbo_t *fbo = fres.val;

    // Four still particles, one per quarter of the view; the emitter sits
    // in front of the camera.
    struct particle_system *ps = ref_new(particle_system, .name = "spores", .prog = prog,
                                         .mq = &s->mq, .center = { 0, 0, -3 }, .radius = 50,
                                         .size = 0.6, .count = 4);
    ASSERT_NE(ps, nullptr);
    const float spots[4][2] = { { -1, 1 }, { 1, 1 }, { -1, -1 }, { 1, -1 } };
    int i = 0;
    for (auto *p : particles(ps)) {
        p->pos[0] = spots[i][0];
        p->pos[1] = spots[i][1];
        p->pos[2] = -3;
        vec3 still = {};
        vec3_dup(p->velocity, still);
        i++;
    }
    mq_update(&s->mq);

    unsigned long drawn = 0;
    struct models_render_options opts = { .camera = cam, .entity_count = &drawn, .cascade = -1 };
    renderer_frame_begin(&rt);
    fbo_prepare(fbo);
    size_t draws = gl_renderer(&rt)->nr_draws;
    _models_render(&rt, &s->mq, &opts);
    EXPECT_EQ(gl_renderer(&rt)->nr_draws, draws + 1) << "one instanced draw";
    fbo_done(fbo, 32, 32);
    renderer_frame_end(&rt);
    EXPECT_EQ(drawn, 1u) << "one entity";

    std::vector<unsigned char> px(32 * 32 * 4);
    glGetTextureImage((GLuint)texture_id(fbo_texture(fbo, color)), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                      (GLsizei)px.size(), px.data());
    auto lit = [&](int x, int y) { return px[(size_t)(y * 32 + x) * 4] > 200; };

    // A white quad in every quarter, the centre and the corners empty. The
    // quarter's centre sits at +-1 / 3 of the half-width from the middle.
    for (int qy = 0; qy < 2; qy++)
        for (int qx = 0; qx < 2; qx++) {
            int x = qx ? 21 : 10, y = qy ? 21 : 10;
            EXPECT_TRUE(lit(x, y)) << x << ", " << y;
        }
    EXPECT_FALSE(lit(16, 16));
    EXPECT_FALSE(lit(0, 0));
    EXPECT_FALSE(lit(31, 31));

    ref_put(ps);
    fbo_put(fbo);
}
