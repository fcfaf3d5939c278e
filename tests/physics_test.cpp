// Tests for core/physics on the real ODE: the world and its hooks, fixed
// steps, bodies resting on a trimesh, push-back, ray casts, ground contact of
// a character capsule, body state, debug draws and every refused input.
#include <gtest/gtest.h>

#include "core/character.h"
#include "core/logger.h"
#include "core/memory.h"
#include "core/messagebus.h"
#include "core/physics.h"
#include "core/vorn.h"
#include "tests/phys_entity.h"
#include "tests/test_capture.h"

#include <cmath>
#include <cstdarg>
#include <functional>
#include <memory>
#include <vector>

// -- fixtures ---------------------------------------------------------------------

static const vec3 unit_min = { -0.5f, 0.0f, -0.5f };
// With unit_min this makes a box one unit wide whose bottom, not its middle, lies at the entity's
// origin. A sphere sized from it has radius 0.5 and its centre 0.5 above the origin, which is why
// many checks below expect a body at 0.5 when the entity is at 0.
static const vec3 unit_max = { 0.5f, 1.0f, 0.5f };

// Gives every test an engine and world of its own. If SetUp fails fatally, gtest skips the test
// body, so tests use phys without checking it. Entities declared inside a test die before
// TearDown, while the world still exists, so their destructors can drop their bodies.
class physics_test : public ::testing::Test {
protected:
    struct vorn_context *ctx = nullptr;
    struct phys         *phys = nullptr;

    void SetUp() override { start_physics_engine(&ctx, &phys); }

    void TearDown() override
    {
        // A test may have ended the engine itself and set ctx to NULL, as
        // no_body_outlives_the_world does. The check also covers an engine that never started.
        if (ctx)
            vorn_done(ctx, 0);
    }

    // Radius comes before yoffset here, while entity3d_add_physics takes yoffset first. A radius
    // or yoffset of 0 leaves that size to be taken from the entity's box. The body starts where
    // the entity stands, so place the entity before the call.
    struct phys_body *add(phys_entity &pe, geom_class gc, int type, double mass = 1.0,
                          double radius = 0.0, double yoffset = 0.0)
    {
        return entity3d_add_physics(&pe.e, phys, mass, gc, type, yoffset, radius, 0);
    }

    // Calls the single-step function directly, so phys->time_acc and the limit on steps per frame
    // play no part. Time that is not a whole number of steps is rounded up to one more step.
    void run(double seconds)
    {
        for (double t = 0; t < seconds; t += PHYS_STEP)
            __phys_step(phys, PHYS_STEP);
    }
};

// Height of the ODE body's centre, which differs from phys_entity::y() by the body's yoffset. Only
// for PHYS_BODY records: static ones have no ODE body to ask.
static double body_y(struct phys_body *b)
{
    return dBodyGetPosition(b->body)[1];
}

// -- world ------------------------------------------------------------------------

TEST_F(physics_test, world_starts_still_with_switches_off)
{
    EXPECT_EQ(phys->time_acc, 0.0);
    EXPECT_FALSE(phys->draw_contacts);
    EXPECT_FALSE(phys->draw_capsules);
    EXPECT_FALSE(phys->draw_velocities);
    EXPECT_EQ(phys->ctx, ctx);
    dVector3 g;
    dWorldGetGravity(phys->world, g);
    EXPECT_DOUBLE_EQ(g[1], -9.8);
}

// ODE's handlers take a va_list, which can only be built inside a variadic function, so the tests
// reach them through this wrapper. With the debug handler the call does not come back, as that one
// aborts.
static void call_hook(dMessageFunction *fn, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fn(3, fmt, ap);
    va_end(ap);
}

TEST_F(physics_test, ode_reports_reach_the_log_once)
{
    // The whole captured text is compared, so a report that was logged twice, or without its line
    // end, fails as well as a wrong one. Errors go to stderr, plain messages to stdout.
    std::string err = capture_stderr([] { call_hook(dGetErrorHandler(), "bad %s", "argument"); });
    EXPECT_EQ(err, "[ODE:-1 @] bad argument\n");

    testing::internal::CaptureStdout();
    call_hook(dGetMessageHandler(), "note %d", 5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "note 5\n");
}

TEST_F(physics_test, ode_consistency_failure_aborts)
{
    // The death test runs the call in a child process, so this one survives the abort. The empty
    // pattern matches whatever the child prints: only its death is checked.
    EXPECT_DEATH(call_hook(dGetDebugHandler(), "broken"), "");
}

TEST_F(physics_test, ode_allocates_through_the_engine)
{
    EXPECT_EQ(dGetAllocHandler(), dGetAllocHandler());
    EXPECT_NE(dGetAllocHandler(), nullptr);
    EXPECT_NE(dGetFreeHandler(), nullptr);
    // a failed engine allocation reaches ODE as NULL, not an abort
    mem_fail_inject(0);
    void *p = dGetAllocHandler()(64);
    // Disarmed before anything else runs, so a failure that was not used up cannot hit a later
    // engine allocation.
    mem_fail_inject(-1);
    EXPECT_EQ(p, nullptr);
}

// Fixed steps, counted through a free falling body's speed (v = g t).
TEST_F(physics_test, fixed_steps_per_frame)
{
    // A step is 1/120 s, about 0.00833. Two frames of 0.005 give no step, then one, and leave 0.01
    // - 0.00833 = 0.00167 for later. A frame of 0.1 would hold 12 steps but is held to 5, and the
    // rest is thrown away rather than kept. Negative and NAN frames add no time.
    struct {
        std::vector<double> frames;
        int                 steps;
        double              left;
    } cases[] = {
        { { 0.0 }, 0, 0.0 },
        { { 1.0 / 120.0 }, 1, 0.0 },
        { { 0.1 }, 5, 0.0 },
        { { 0.005, 0.005 }, 1, 0.01 - 1.0 / 120.0 },
        { { -1.0 }, 0, 0.0 },
        { { NAN }, 0, 0.0 },
    };

    for (auto &c : cases) {
        phys_entity ball(unit_min, unit_max, "ball");
        ball.place(0, 100, 0);
        struct phys_body *b = add(ball, GEOM_SPHERE, PHYS_BODY);
        ASSERT_NE(b, nullptr);
        // An attached motor holds the body at its target speed, zero at first, so gravity would
        // leave no speed to count steps by.
        phys_body_attach_motor(b, false);
        // The world is shared by all rows: without this the 0.00167 left by the two-frame row
        // would show up in the next one.
        phys->time_acc = 0.0;

        for (double dt : c.frames)
            phys_step(phys, dt);

        vec3 v;
        // Each step adds 9.8 / 120, about 0.082, to the falling speed, so five steps give about
        // -0.408. The tolerance of 0.002 is far smaller than one step's share, so a count that is
        // off by one is caught.
        phys_body_get_velocity(b, v);
        // (the world's damping takes a little off)
        EXPECT_NEAR(v[1], -9.8 * c.steps / 120.0, 2e-3) << c.frames[0];
        EXPECT_NEAR(phys->time_acc, c.left, 1e-9) << c.frames[0];

    }
}

// -- bodies at rest and push-back -----------------------------------------------------

TEST_F(physics_test, bodies_fall_and_rest_on_a_trimesh)
{
    phys_entity ground(unit_min, unit_max, "ground");
    floor_mesh(ground, 20.0f);
    ASSERT_NE(add(ground, GEOM_TRIMESH, PHYS_GEOM), nullptr);

    // a sphere with its bottom at the origin and an upright capsule
    phys_entity ball(unit_min, unit_max, "ball");
    ball.place(0, 3, 0);
    struct phys_body *sb = add(ball, GEOM_SPHERE, PHYS_BODY);
    // This box gives a capsule of radius 0.25 whose centre is 1.0 above the feet and whose half
    // height is 0.5, so its bottom is 0.5 above them. Resting on the floor the body is at 0.5 and
    // the entity at 0.5 - 1.0 = -0.5.
    const vec3 tall_min = { -0.25f, 0.0f, -0.25f }, tall_max = { 0.25f, 2.0f, 0.25f };
    phys_entity tall(tall_min, tall_max, "tall");
    tall.place(5, 2, 0);
    struct phys_body *cb = add(tall, GEOM_CAPSULE, PHYS_BODY, 2.0);
    ASSERT_NE(sb, nullptr);
    ASSERT_NE(cb, nullptr);
    phys_body_attach_motor(sb, false);
    phys_body_attach_motor(cb, false);

    // phys_body_update is not called in this test, so the entity heights checked below also show
    // that the step itself carries the bodies' places over to their entities.
    run(3.0);

    // resting on the bottoms of their geometry, bodies still; the capsule
    // stops half a unit above the feet (ground contact covers that gap)
    EXPECT_NEAR(ball.y(), 0.0f, 0.05f);
    EXPECT_NEAR(body_y(sb), 0.5, 0.05);
    EXPECT_NEAR(body_y(cb), 0.5, 0.05);
    EXPECT_NEAR(tall.y(), -0.5f, 0.05f);
    vec3 v;
    phys_body_get_velocity(sb, v);
    EXPECT_LT(vec3_len(v), 0.1f);
}

TEST_F(physics_test, a_dynamic_closed_trimesh_falls_and_rests)
{
    phys_entity ground(unit_min, unit_max, "ground");
    floor_mesh(ground, 20.0f);
    ASSERT_NE(add(ground, GEOM_TRIMESH, PHYS_GEOM), nullptr);

    phys_entity box(unit_min, unit_max, "box");
    cube_mesh(box, 0.5f);
    // cube_mesh is centred on the origin and a trimesh body gets no offset from the box, so here
    // the entity's origin is the middle of the cube. It rests at the cube's half-size, 0.5.
    box.place(0, 2, 0);
    struct phys_body *b = add(box, GEOM_TRIMESH, PHYS_BODY, 3.0);
    ASSERT_NE(b, nullptr);
    // The mass asked for is the total for the whole mesh, whatever its volume. ODE needs the
    // centre of mass at the body's origin, hence the check on c[0].
    EXPECT_NEAR(b->mass.mass, 3.0, 1e-9);
    EXPECT_NEAR(b->mass.c[0], 0.0, 1e-9);
    phys_body_attach_motor(b, false);

    run(3.0);
    EXPECT_NEAR(body_y(b), 0.5, 0.1);
}

TEST_F(physics_test, push_back_lifts_a_body_out_of_static_ground)
{
    // the body touches both triangles: it still goes up by the overlap once
    phys_entity ground(unit_min, unit_max, "ground");
    floor_mesh(ground, 20.0f);
    add(ground, GEOM_TRIMESH, PHYS_GEOM);

    phys_entity ball(unit_min, unit_max, "ball");
    // The sphere's centre is at 0.3 and its bottom 0.2 under the floor. It stands on the diagonal
    // shared by the two floor triangles, so adding up a push per contact would lift it 0.4, to 0.7
    // instead of 0.5.
    ball.place(0, -0.2f, 0);
    struct phys_body *b = add(ball, GEOM_SPHERE, PHYS_BODY);
    ASSERT_NE(b, nullptr);

    __phys_step(phys, PHYS_STEP);
    // the motor holds the body still: only the push-back moves it
    EXPECT_NEAR(body_y(b), 0.5, 0.02);
    // The body has left the list of overlapping bodies and its depth is back to zero, so the next
    // step does not push it again for an overlap already dealt with.
    EXPECT_TRUE(list_empty(&b->pen_entry));
    EXPECT_EQ(b->pen_depth, 0.0);
}

TEST_F(physics_test, push_back_separates_two_dynamic_bodies)
{
    phys_entity a(unit_min, unit_max, "a"), c(unit_min, unit_max, "c");
    a.place(0, 5, 0);
    // Two radii of 0.5 with centres 0.6 apart overlap by 0.4. After one step the centres must be
    // 1.0 apart, with both bodies moved. How the 0.4 is shared between them is left open. Their
    // motors keep them from falling meanwhile.
    c.place(0.6f, 5, 0);
    struct phys_body *ba = add(a, GEOM_SPHERE, PHYS_BODY);
    struct phys_body *bc = add(c, GEOM_SPHERE, PHYS_BODY);
    ASSERT_NE(ba, nullptr);
    ASSERT_NE(bc, nullptr);

    __phys_step(phys, PHYS_STEP);

    double xa = dBodyGetPosition(ba->body)[0], xc = dBodyGetPosition(bc->body)[0];
    EXPECT_LT(xa, 0.0);
    EXPECT_GT(xc, 0.6);
    EXPECT_NEAR(xc - xa, 1.0, 0.02);
}

TEST_F(physics_test, sync_copies_dynamic_positions_only)
{
    phys_entity ground(unit_min, unit_max, "ground");
    floor_mesh(ground, 20.0f);
    add(ground, GEOM_TRIMESH, PHYS_GEOM);
    EXPECT_FALSE(phys_body_update(&ground.e));

    phys_entity ball(unit_min, unit_max, "ball");
    ball.place(1, 4, 2);
    struct phys_body *b = add(ball, GEOM_SPHERE, PHYS_BODY);
    struct character ch = {};
    // A character in priv is what makes the update keep the entity's own rotation. Clearing priv
    // further down lets the body's rotation through.
    ball.e.priv = &ch;

    // a moving character body: the entity follows, its rotation does not
    dQuaternion q = { 0.7071, 0.7071, 0, 0 };
    // ODE puts w first, so this is a quarter turn about X. The engine's quaternions put w last:
    // element 3 equal to 1 means no turn, and the X part is element 0.
    dBodySetQuaternion(b->body, q);
    // The body's centre is 0.5 above the entity's origin, so 6.5 here must come out as 6.0 on the
    // entity.
    dBodySetPosition(b->body, 1, 6.5, 2);
    dBodySetLinearVel(b->body, 0, 1, 0);
    EXPECT_TRUE(phys_body_update(&ball.e));
    EXPECT_FLOAT_EQ(ball.y(), 6.0f);
    EXPECT_FLOAT_EQ(transform_rotation_quat(&ball.e.xform)[3], 1.0f);
    // the entity's echo left the body alone; the next move moves it
    EXPECT_EQ(b->updated, 0);
    ball.place(1, 0, 2);
    EXPECT_DOUBLE_EQ(body_y(b), 0.5);

    // a still body reports no movement
    ball.e.priv = NULL;
    // The result of phys_body_update follows the speed set just before it: true for 1, false for
    // 0. The false does not mean nothing was copied, since the entity's rotation still changes in
    // this call.
    dBodySetLinearVel(b->body, 0, 0, 0);
    EXPECT_FALSE(phys_body_update(&ball.e));
    EXPECT_NEAR(transform_rotation_quat(&ball.e.xform)[0], 0.7071f, 1e-3f);
}

// -- bodies: sizes and refusals ---------------------------------------------------------

TEST_F(physics_test, capsule_sizes_from_the_box)
{
    // In the rows with the 0.5 x 2 x 0.5 box the cylinder's length is 2 * (half - r): 2 * (0.5 -
    // 0.25) = 0.5 for the radius from the box and 2 * (0.5 - 0.3) = 0.4 for the given one. A
    // radius of 0.5 leaves no cylinder, so a sphere is made although a capsule was asked for. A
    // given radius and yoffset are used unchanged.
    struct {
        vec3        max;
        double      radius, yoffset;
        int         gclass;
        double      r, len, off, half;
    } cases[] = {
        { { 0.5f, 2.0f, 0.5f }, 0, 0, dCapsuleClass, 0.25, 0.5, 1.0, 0.5 },
        { { 1.0f, 1.5f, 1.0f }, 0, 0, dSphereClass, 0.5, 0, 0.75, 0.5 },
        { { 3.0f, 1.0f, 1.0f }, 0, 0, dSphereClass, 0.5, 0, 0.5, 0.5 },
        { { 1.0f, 1.0f, 1.0f }, 0, 0, dSphereClass, 0.5, 0, 0.0, 0.5 },
        { { 1.0f, 0.5f, 3.0f }, 0, 0, dCapsuleClass, 0.5, 2.0, -0.25, 0.5 },
        { { 0.5f, 2.0f, 0.5f }, 0.5, 0.9, dSphereClass, 0.5, 0, 0.9, 0.5 },
        { { 0.5f, 2.0f, 0.5f }, 0.3, 0.9, dCapsuleClass, 0.3, 0.4, 0.9, 0.5 },
    };

    for (auto &c : cases) {
        // With the lower corner at zero, the numbers in max are the box's extents.
        const vec3 zero = { 0, 0, 0 };
        phys_entity pe(zero, c.max, "capsule");
        struct phys_body *b = add(pe, GEOM_CAPSULE, PHYS_BODY, 1.0, c.radius, c.yoffset);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(dGeomGetClass(b->geom), c.gclass) << c.max[0] << c.max[1] << c.max[2];
        EXPECT_NEAR(b->radius, c.r, 1e-6);
        EXPECT_NEAR(b->yoffset, c.off, 1e-6);
        EXPECT_NEAR(b->half_height, c.half, 1e-6);
        // ODE's capsule calls are only valid on a capsule geom, and some rows end up with a
        // sphere.
        if (c.gclass == dCapsuleClass) {
            dReal r, len;
            dGeomCapsuleGetParams(b->geom, &r, &len);
            EXPECT_NEAR(len, c.len, 1e-6);
            // upright: the capsule's axis is world Y
            const dReal *R = dGeomGetRotation(b->geom);
            // ODE keeps rotations as three rows of four, so this is row Y, column Z: how much of
            // the geom's own Z axis, along which ODE lays its capsules, points up.
            EXPECT_NEAR(R[1 * 4 + 2], 1.0, 1e-6);
        }
        // The motor's greatest force is 100 times the mass, here 100 * 1.0. The body of mass 2 in
        // body_state_and_motor gets 200.
        EXPECT_NEAR(dJointGetLMotorParam(b->lmotor, dParamFMax), 100.0, 1e-9);
    }
}

TEST_F(physics_test, trimesh_scale_and_static_placement)
{
    phys_entity pe(unit_min, unit_max, "scaled", 2.0f);
    pe.set_mesh({ 0, 0, 0, 1, 2, 3, 1, 0, 0 }, { 0, 1, 2 });
    pe.place(1, 1, 1);
    struct phys_body *b = add(pe, GEOM_TRIMESH, PHYS_GEOM);
    ASSERT_NE(b, nullptr);
    // A PHYS_GEOM record has a geom but no ODE body, motor or mass, even though a mass of 1.0 was
    // passed. Code that takes any record must check body before using it.
    EXPECT_EQ(b->body, nullptr);
    EXPECT_EQ(b->lmotor, nullptr);
    EXPECT_EQ(b->mass.mass, 0.0);
    // Elements 3 to 5 are the second vertex, (1, 2, 3) times the entity's scale of 2. The scale is
    // worked into the record's own vertices, so the entity's mesh arrays stay as they were.
    EXPECT_EQ(b->trimesh_vx[3], 2.0);
    EXPECT_EQ(b->trimesh_vx[4], 4.0);
    EXPECT_EQ(b->trimesh_vx[5], 6.0);
    EXPECT_EQ(dGeomGetSpace(b->geom), phys->static_space);
    EXPECT_EQ(dGeomGetPosition(b->geom)[1], 1.0);
}

TEST_F(physics_test, unusable_input_is_refused_without_a_body)
{
    const vec3 zero = { 0, 0, 0 };
    // Rows leave out trailing fields, which then take their defaults: a box that is not flat, no
    // mesh, no text to look for, scale 1 and x 0. The open mesh would do as static ground but
    // encloses no volume to take a mass from. The flat closed one has every edge shared by two
    // faces and yet a volume of zero.
    struct {
        const char                  *what;
        // An int rather than geom_class, so that a row can hold a value outside the enum. It is
        // cast at the call.
        int                         gclass;
        int                         type;
        double                      mass, radius;
        bool                        flat_box;
        std::vector<float>          vx;
        std::vector<unsigned short> idx;
        const char                  *says = nullptr;    // in the log line
        float                       scale = 1.0f, x = 0.0f;
    } cases[] = {
        { "zero mass", GEOM_CAPSULE, PHYS_BODY, 0.0, 0 },
        { "negative mass", GEOM_SPHERE, PHYS_BODY, -1.0, 0 },
        { "nan mass", GEOM_SPHERE, PHYS_BODY, NAN, 0 },
        { "negative radius", GEOM_CAPSULE, PHYS_GEOM, 1.0, -0.5 },
        { "zero-extent capsule", GEOM_CAPSULE, PHYS_BODY, 1.0, 0, true },
        { "zero-extent sphere", GEOM_SPHERE, PHYS_GEOM, 1.0, 0, true },
        { "unknown class", 5, PHYS_GEOM, 1.0, 0 },
        { "no triangles", GEOM_TRIMESH, PHYS_GEOM, 1.0, 0, false, { 0, 0, 0 }, {} },
        { "partial triangle", GEOM_TRIMESH, PHYS_GEOM, 1.0, 0, false,
          { 0, 0, 0, 1, 0, 0, 0, 0, 1 }, { 0, 1, 2, 0 } },
        { "index past the vertices", GEOM_TRIMESH, PHYS_GEOM, 1.0, 0, false,
          { 0, 0, 0, 1, 0, 0, 0, 0, 1 }, { 0, 1, 3 } },
        { "open mesh, dynamic", GEOM_TRIMESH, PHYS_BODY, 1.0, 0, false,
          { -1, 0, -1, 1, 0, -1, 1, 0, 1, -1, 0, 1 }, { 0, 3, 2, 0, 2, 1 } },
        { "flat closed mesh, dynamic", GEOM_TRIMESH, PHYS_BODY, 1.0, 0, false,
          { 0, 0, 0, 1, 0, 0, 0, 0, 1 }, { 0, 1, 2, 0, 2, 1 } },
        // numbers ODE cannot work with, refused by the body itself
        { "heavy capsule", GEOM_CAPSULE, PHYS_BODY, 1e300, 0, false, {}, {},
          "mass 1e+300 must be within" },
        { "heavy sphere", GEOM_SPHERE, PHYS_BODY, 1e300, 0, false, {}, {},
          "mass 1e+300 must be within" },
        { "light capsule", GEOM_CAPSULE, PHYS_BODY, 5e-324, 0, false, {}, {},
          "mass 4.94066e-324 must be within" },
        { "light sphere", GEOM_SPHERE, PHYS_BODY, 5e-324, 0, false, {}, {},
          "mass 4.94066e-324 must be within" },
        { "far body", GEOM_CAPSULE, PHYS_BODY, 1.0, 0, false, {}, {},
          "position 2e+06, 0, 0 must be within", 1.0f, 2e6f },
        { "shrunk mesh", GEOM_TRIMESH, PHYS_GEOM, 1.0, 0, false, { 0, 0, 0, 1, 0, 0, 0, 0, 1 },
          { 0, 1, 2 }, "size 1e-09 and reach 1e-09 must be within", 1e-9f },
        { "far-reaching mesh", GEOM_TRIMESH, PHYS_GEOM, 1.0, 0, false,
          { 0, 0, 0, 2e6f, 0, 0, 0, 0, 1 }, { 0, 1, 2 }, "reach 2e+06 must be within" },
    };

    for (auto &c : cases) {
        phys_entity pe(zero, c.flat_box ? zero : unit_max, c.what, c.scale);
        if (c.gclass == GEOM_TRIMESH)
            pe.set_mesh(c.vx, c.idx);
        if (c.x != 0.0f)
            pe.place(c.x, 0, 0);
        // Starts as a junk pointer, so a NULL afterwards can only have come from the call.
        struct phys_body *b = (struct phys_body *)1;
        std::string err = capture_stderr([&] {
            b = add(pe, (geom_class)c.gclass, c.type, c.mass, c.radius);
        });
        EXPECT_EQ(b, nullptr) << c.what;
        EXPECT_EQ(pe.e.phys_body, nullptr) << c.what;
        // One line end means one log line: a refusal must be reported, but not again by each
        // function it passes through.
        EXPECT_EQ(occurrences(err, "\n"), 1u) << c.what << ": " << err;
        if (c.says) {
            EXPECT_NE(err.find(c.says), std::string::npos) << c.what << ": " << err;
        }
    }

    // nothing of the refused bodies is left in the world
    EXPECT_EQ(dSpaceGetNumGeoms(phys->body_space), 0);
    EXPECT_EQ(dSpaceGetNumGeoms(phys->static_space), 0);
    // In ODE a space is itself a geom, so the outer space counts the two spaces inside it. A count
    // above 2 would mean a refused geom was left directly in it.
    EXPECT_EQ(dSpaceGetNumGeoms(phys->space), 2);
}

// A refusal names what is wrong: a box that is not finite as such, not as
// the radius taken from it; the smallest size itself is no refusal, though
// a radius held as a float falls just below it as a double.
TEST_F(physics_test, size_refusals_name_their_cause)
{
    const vec3 zero = { 0, 0, 0 };
    const vec3 inf_max = { 1.0f, INFINITY, 1.0f };
    struct {
        const char  *what;
        int         gclass;
        const float *max;
        double      radius;
        const char  *message;   // NULL: the body is made
    } cases[] = {
        { "capsule on an infinite box", GEOM_CAPSULE, inf_max, 0,
          "capsule 'capsule on an infinite box': its mesh box 1 x inf x 1 is not finite" },
        { "sphere on an infinite box", GEOM_SPHERE, inf_max, 0,
          "sphere 'sphere on an infinite box': its mesh box 1 x inf x 1 is not finite" },
        { "capsule of the smallest radius", GEOM_CAPSULE, unit_max, PHYS_MIN_SIZE, NULL },
        { "sphere of the smallest radius", GEOM_SPHERE, unit_max, PHYS_MIN_SIZE, NULL },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        phys_entity pe(zero, c.max, c.what);
        struct phys_body *b = NULL;
        std::string err = capture_stderr([&] {
            // Made as static geometry, so that the size is what decides and not the mass.
            b = add(pe, (geom_class)c.gclass, PHYS_GEOM, 1.0, c.radius);
        });
        if (!c.message) {
            EXPECT_NE(b, nullptr) << err;
            continue;
        }
        EXPECT_EQ(b, nullptr);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

TEST_F(physics_test, no_world_no_body)
{
    phys_entity pe(unit_min, unit_max, "lonely");
    // None of these calls has a world to work in: none is passed, and the entity has no body that
    // could lead to one. They must give NULL or leave the entity in place.
    EXPECT_EQ(entity3d_add_physics(&pe.e, NULL, 1.0, GEOM_CAPSULE, PHYS_BODY, 0, 0, 0), nullptr);
    pe.place(0, 5, 0);
    phys_ground_entity(NULL, &pe.e);
    EXPECT_FLOAT_EQ(pe.y(), 5.0f);
    const vec3 start = { 0, 0, 0 }, dir = { 0, -1, 0 };
    double d = 10;
    EXPECT_EQ(phys_ray_cast(&pe.e, start, dir, &d), nullptr);
    EXPECT_EQ(phys_ray_cast2(NULL, &pe.e, start, dir, &d), nullptr);
}

TEST(physics_init, a_failed_world_is_null)
{
    // A plain TEST, as a started engine is not needed: the world is made directly, and the first
    // engine allocation from here on is the one to fail.
    mem_fail_inject(0);
    struct phys *p = phys_init(NULL);
    mem_fail_inject(-1);
    EXPECT_EQ(p, nullptr);
}

TEST_F(physics_test, no_body_outlives_the_world)
{
    phys_entity pe(unit_min, unit_max, "held");
    ASSERT_NE(entity3d_add_physics(&pe.e, phys, 1.0, GEOM_CAPSULE, PHYS_BODY, 0, 0, 0), nullptr);
    vorn_done(ctx, 0);
    // TearDown would otherwise end the engine a second time.
    ctx = NULL;
    // The cleared pointer is what stops the destructor of pe, which runs after the world has gone,
    // from dropping a body that went with it.
    EXPECT_EQ(pe.e.phys_body, nullptr);
}

// -- body state ------------------------------------------------------------------------

TEST_F(physics_test, body_state_and_motor)
{
    phys_entity pe(unit_min, unit_max, "mover");
    struct phys_body *b = add(pe, GEOM_SPHERE, PHYS_BODY, 2.0, 0, 1.0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(phys_body_entity(b), &pe.e);
    EXPECT_NEAR(dJointGetLMotorParam(b->lmotor, dParamFMax3), 200.0, 1e-9);

    const vec3 p = { 2, 0, 3 };
    // Takes the place of the entity's origin and adds the yoffset of 1.0, while phys_body_position
    // gives the body's centre. That is why a height of 0 is read back as 1.
    phys_body_set_position(b, p);
    vec3 got;
    phys_body_position(b, got);
    EXPECT_FLOAT_EQ(got[1], 1.0f);

    quat q;
    phys_body_rotation(b, q);
    EXPECT_FLOAT_EQ(q[3], 1.0f);

    // a falling body is caught again by stop
    phys_body_attach_motor(b, false);
    // A detached motor has no body. phys_body_stop has to attach it again, otherwise the body
    // would go on falling during the half second that follows.
    EXPECT_EQ(dJointGetBody(b->lmotor, 0), nullptr);
    phys_body_stop(b);
    EXPECT_EQ(dJointGetBody(b->lmotor, 0), b->body);
    run(0.5);
    phys_body_position(b, got);
    EXPECT_NEAR(got[1], 1.0f, 1e-3f);

    // motor only: the body accelerates towards the target
    const vec3 v = { 1, 0, 0 };
    // With false only the motor's target changes, so the speed read straight after is still 0.
    // With true the body would take on the speed at once.
    phys_body_set_motor_velocity(b, false, v);
    vec3 now;
    phys_body_get_velocity(b, now);
    EXPECT_FLOAT_EQ(now[0], 0.0f);
    // A force of at most 200 on a mass of 2 adds speed at 100 per second, so reaching 1.0 takes
    // about 0.01 s, well within the 0.1 s run.
    run(0.1);
    phys_body_get_velocity(b, now);
    EXPECT_NEAR(now[0], 1.0f, 1e-3f);

    phys_contact_params cp = { 0.5f, INFINITY };
    _phys_body_set_contact_params(b, &cp);
    EXPECT_EQ(b->bounce, 0.5);
    EXPECT_TRUE(std::isinf(b->bounce_vel));
}

TEST_F(physics_test, static_geometry_ignores_body_operations)
{
    phys_entity pe(unit_min, unit_max, "rock");
    struct phys_body *b = add(pe, GEOM_CAPSULE, PHYS_GEOM);
    ASSERT_NE(b, nullptr);

    vec3 v = { 7, 7, 7 };
    // For static geometry the output is left untouched rather than zeroed, so callers must fill it
    // in beforehand.
    phys_body_get_velocity(b, v);
    EXPECT_EQ(v[0], 7.0f);
    phys_body_set_velocity(b, v);
    phys_body_set_motor_velocity(b, true, v);
    phys_body_stop(b);
    phys_body_enable(b, false);

    quat q;
    phys_body_rotation(b, q);
    EXPECT_EQ(q[3], 1.0f);

    // turning it replaces the upright rotation
    transform_t t;
    transform_init(&t);
    phys_body_rotate_xform(b, &t);
    EXPECT_NEAR(dGeomGetRotation(b->geom)[0], 1.0, 1e-9);
}

// A place or speed ODE cannot work with is refused with a log line, and the
// body keeps the one it had.
TEST_F(physics_test, a_body_keeps_its_state_when_given_what_it_cannot_take)
{
    phys_entity pe(unit_min, unit_max, "keeper");
    struct phys_body *b = add(pe, GEOM_SPHERE, PHYS_BODY, 1.0, 0.5, 0.5);
    ASSERT_NE(b, nullptr);
    const vec3 at = { 1, 2, 3 }, slow = { 1, 0, 0 };
    const vec3 far = { 2e6f, 0, 0 }, fast = { 1e30f, 0, 0 };

    struct {
        const char              *what;
        std::function<void()>   give;
    } cases[] = {
        { "position", [&] { phys_body_set_position(b, far); } },
        { "velocity", [&] { phys_body_set_velocity(b, fast); } },
        { "motor velocity", [&] { phys_body_set_motor_velocity(b, false, fast); } },
        { "motor and body velocity", [&] { phys_body_set_motor_velocity(b, true, fast); } },
    };
    for (auto &c : cases) {
        // Every row starts from the same known state, so whatever one row changed cannot hide in
        // the next. With a yoffset of 0.5 the height of 2 becomes 2.5 on the body.
        phys_body_set_position(b, at);
        phys_body_set_motor_velocity(b, true, slow);

        std::string err = capture_stderr(c.give);
        EXPECT_EQ(occurrences(err, "\n"), 1u) << c.what << ": " << err;
        EXPECT_NE(err.find("body 'keeper': "), std::string::npos) << c.what << ": " << err;

        const dReal *p = dBodyGetPosition(b->body), *v = dBodyGetLinearVel(b->body);
        EXPECT_EQ(p[0], 1.0) << c.what;
        EXPECT_EQ(p[1], 2.5) << c.what;
        EXPECT_EQ(v[0], 1.0) << c.what;
        // In the last row both the body's speed and the motor's target were to change. Both must
        // still be 1, so the value has to be refused before either is written.
        EXPECT_EQ(dJointGetLMotorParam(b->lmotor, dParamVel), 1.0) << c.what;
    }
}

// -- ray casts ------------------------------------------------------------------------

TEST_F(physics_test, ray_casts)
{
    phys_entity ground(unit_min, unit_max, "ground");
    floor_mesh(ground, 20.0f);
    add(ground, GEOM_TRIMESH, PHYS_GEOM);

    // static spheres of radius 0.5 whose near sides are 3 and 5 along +X at y 1
    phys_entity near_ball(unit_min, unit_max, "near"), far_ball(unit_min, unit_max, "far");
    near_ball.place(3.5f, 0.5f, 0);
    far_ball.place(5.5f, 0.5f, 0);
    // The far sphere goes in first, so a cast that simply took the first geom found would give the
    // wrong one.
    add(far_ball, GEOM_SPHERE, PHYS_GEOM);
    add(near_ball, GEOM_SPHERE, PHYS_GEOM);

    // a caster with its own capsule around the ray start
    const vec3 tall_min = { -0.25f, 0.0f, -0.25f }, tall_max = { 0.25f, 2.0f, 0.25f };
    phys_entity caster(tall_min, tall_max, "caster");
    // Its capsule spans heights 0.5 to 1.5 here, so the ray going down from height 2 passes right
    // through it before reaching the floor 2.0 below.
    caster.place(0, 0, 10);
    add(caster, GEOM_CAPSULE, PHYS_BODY);

    // The distance goes in as the greatest reach and comes out as the distance to the hit, in
    // world units even for a direction of length 7. On a miss it keeps the value passed in. From
    // height 2.5 a reach of 2 ends 0.5 above the floor, while 3 finds it at 2.5. The floor faces
    // up, so a ray from below goes through it.
    struct {
        const char  *what;
        entity3d    *caster;
        vec3        start, dir;
        double      length;
        entity3d    *hit;
        double      distance;
    } cases[] = {
        { "nearest of two", &caster.e, { 0, 1, 0 }, { 1, 0, 0 }, 100, &near_ball.e, 3.0 },
        { "direction length does not matter", &caster.e, { 0, 1, 0 }, { 7, 0, 0 }, 100,
          &near_ball.e, 3.0 },
        { "nothing in reach", &caster.e, { 0, 1, 0 }, { 1, 0, 0 }, 2.5, NULL, 2.5 },
        { "own capsule ignored", &caster.e, { 0, 2, 10 }, { 0, -1, 0 }, 100, &ground.e, 2.0 },
        { "floor from below", &caster.e, { 0, -1, 0 }, { 0, 1, 0 }, 100, NULL, 100 },
        { "length bounds the search", &caster.e, { 0, 2.5f, -5 }, { 0, -1, 0 }, 2, NULL, 2 },
        { "no caster", NULL, { 0, 2.5f, -5 }, { 0, -1, 0 }, 3, &ground.e, 2.5 },
    };

    for (auto &c : cases) {
        double d = c.length;
        dContact contact;
        // A known byte pattern, so that a miss can be seen to leave the caller's contact
        // unwritten.
        memset((void *)&contact, 0x5a, sizeof(contact));
        entity3d *hit = __phys_ray_cast(phys, c.caster, c.start, c.dir, &d, &contact);
        EXPECT_EQ(hit, c.hit) << c.what;
        EXPECT_NEAR(d, c.distance, 1e-4) << c.what;
        if (hit) {
            // For a ray ODE reports the distance along it as the contact's depth.
            EXPECT_NEAR(contact.geom.depth, c.distance, 1e-4) << c.what;
        } else {
            EXPECT_EQ(((unsigned char *)&contact)[0], 0x5a) << c.what;
        }
    }

    // a deleted entity is passed over for the one behind it
    near_ball.e.flags = (enum entity3d_flags)0;
    const vec3 start = { 0, 1, 0 }, dir = { 1, 0, 0 };
    double d = 100;
    // The near sphere's geom is still in the world, but its entity is no longer marked alive. The
    // far sphere's near side is at 5.5 - 0.5 = 5.0.
    EXPECT_EQ(phys_ray_cast(&caster.e, start, dir, &d), &far_ball.e);
    EXPECT_NEAR(d, 5.0, 1e-4);

    // the ray is gone again
    EXPECT_EQ(dSpaceGetNumGeoms(phys->space), 2);
}

TEST_F(physics_test, zero_length_ray_is_refused)
{
    // A zero vector cannot be brought to unit length. The cast has to say so and leave the
    // distance as it was, just like a miss.
    const vec3 start = { 0, 1, 0 }, zero = { 0, 0, 0 };
    double d = 10;
    entity3d *hit = (entity3d *)1;
    std::string err = capture_stderr([&] { hit = phys_ray_cast2(phys, NULL, start, zero, &d); });
    EXPECT_EQ(hit, nullptr);
    EXPECT_EQ(d, 10.0);
    EXPECT_EQ(occurrences(err, "direction"), 1u);
}

TEST_F(physics_test, ground_entity_drops_onto_the_floor)
{
    phys_entity ground(unit_min, unit_max, "ground");
    floor_mesh(ground, 5.0f);
    add(ground, GEOM_TRIMESH, PHYS_GEOM);

    phys_entity rock(unit_min, unit_max, "rock");
    rock.place(1, 8, 1);
    phys_ground_entity(phys, &rock.e);
    EXPECT_NEAR(rock.y(), 0.0f, 1e-4f);

    // nothing beneath: no move
    rock.place(50, 8, 1);
    phys_ground_entity(phys, &rock.e);
    EXPECT_FLOAT_EQ(rock.y(), 8.0f);

    // a body record moves with the entity
    phys_entity ball(unit_min, unit_max, "ball");
    ball.place(0, 4, 0);
    struct phys_body *b = add(ball, GEOM_SPHERE, PHYS_BODY);
    // No world is passed, yet this works, because the ball has a body that belongs to one. The
    // floor has to be found below the ball's own sphere.
    phys_ground_entity(NULL, &ball.e);
    EXPECT_NEAR(ball.y(), 0.0f, 1e-4f);
    EXPECT_NEAR(body_y(b), 0.5, 1e-4);
}

// -- ground contact ----------------------------------------------------------------------

class ground_test : public physics_test {
protected:
    const vec3              tall_min = { -0.25f, 0.0f, -0.25f }, tall_max = { 0.25f, 2.0f, 0.25f };
    // Unlike entities local to a test, these are destroyed with the fixture, after TearDown has
    // ended the world. By then their phys_body pointers have been cleared, so their destructors
    // have nothing to drop.
    std::unique_ptr<phys_entity> ground, ch_ent;
    // Hung on the hero's priv, where the ground check writes the entity stood on and the ground's
    // normal.
    struct character        ch = {};
    struct phys_body        *body = nullptr;

    // A flat floor, or one rising at `angle` radians along +Z.
    void build(float angle = 0.0f, float half = 5.0f)
    {
        ground = std::make_unique<phys_entity>(unit_min, unit_max, "ground");
        // The square is turned about the X axis through the origin, so it passes through (0, 0, 0)
        // at any angle and a hero placed there stands on it. For 30 degrees and half 5, the edges
        // are at z -4.33, y -2.5 and z 4.33, y 2.5.
        float s = sinf(angle) * half, c = cosf(angle) * half;
        ground->set_mesh({ -half, -s, -c, half, -s, -c, half, s, c, -half, s, c },
                         { 0, 3, 2, 0, 2, 1 });
        ASSERT_NE(add(*ground, GEOM_TRIMESH, PHYS_GEOM), nullptr);

        ch_ent = std::make_unique<phys_entity>(tall_min, tall_max, "hero");
        ch_ent->e.priv = &ch;
        body = add(*ch_ent, GEOM_CAPSULE, PHYS_BODY);
        ASSERT_NE(body, nullptr);
    }
};

TEST_F(ground_test, flat_ground)
{
    build();
    // The flag `grounded` tells the check whether the hero stood before. At height 0.3 a standing
    // hero is pulled down to the floor, while a falling one stays put, though the floor is still
    // recorded as touched. At x 5.2 the centre is past the floor's edge at 5, but the capsule's
    // rim, 0.25 out, reaches back to 4.95. A grounded hero ends 0.001 above the floor.
    struct {
        const char  *what;
        float       x, height;
        bool        grounded;
        bool        result;
        float       after;
        bool        collision;
    } cases[] = {
        { "standing on it", 0, 0.0f, true, true, 0.001f, true },
        { "pulled down while standing", 0, 0.3f, true, true, 0.001f, true },
        { "falling onto it", 0, 0.3f, false, false, 0.3f, true },
        { "out of reach", 0, 0.6f, true, false, 0.6f, false },
        { "on the edge, centre over the void", 5.2f, 0.0f, true, true, 0.001f, true },
        { "sunk in", 0, -0.6f, true, true, 0.001f, true },
    };

    for (auto &c : cases) {
        ch_ent->place(c.x, c.height, 0);
        // Cleared for each row, so a value left by the row before cannot pass for a fresh result.
        ch.collision = NULL;
        vec3_setup(ch.normal, 0, 0, 0);
        bool r = phys_body_ground_collide(body, c.grounded);
        EXPECT_EQ(r, c.result) << c.what;
        EXPECT_NEAR(ch_ent->y(), c.after, 1e-4f) << c.what;
        EXPECT_EQ(ch.collision, c.collision ? &ground->e : nullptr) << c.what;
        if (c.result) {
            EXPECT_NEAR(ch.normal[1], 1.0f, 1e-5f) << c.what;
        }
        // The check can add contact joints to this group. They are removed here so that the next
        // row does not begin with those of this one.
        dJointGroupEmpty(phys->contact_group);
    }
}

TEST_F(ground_test, slope_normal_and_no_nan)
{
    build((float)M_PI / 6.0f);
    ch_ent->place(0, 0.0f, 0);
    EXPECT_TRUE(phys_body_ground_collide(body, true));
    // The normal of ground rising 30 degrees along +Z is (0, 0.866, -0.5): it leans back, against
    // the rise. A NaN would fail these checks too, since it is not near any number.
    EXPECT_NEAR(ch.normal[1], cosf((float)M_PI / 6.0f), 1e-3f);
    EXPECT_NEAR(ch.normal[2], -sinf((float)M_PI / 6.0f), 1e-3f);
}

TEST_F(ground_test, geometry_below_the_feet_still_lands)
{
    // a small yoffset puts the capsule's bottom under the entity's origin
    ground = std::make_unique<phys_entity>(unit_min, unit_max, "ground");
    floor_mesh(*ground, 5.0f);
    add(*ground, GEOM_TRIMESH, PHYS_GEOM);
    ch_ent = std::make_unique<phys_entity>(tall_min, tall_max, "hero");
    ch_ent->e.priv = &ch;
    // The half height is 0.5 and the centre only 0.2 above the origin, so the capsule's bottom is
    // 0.3 below it. The capsule therefore meets the floor while the entity is still 0.3 above.
    body = add(*ch_ent, GEOM_CAPSULE, PHYS_BODY, 1.0, 0, 0.2);
    ASSERT_NE(body, nullptr);
    ASSERT_LT(body->yoffset - body->half_height, 0.0);

    ch_ent->place(0, 1.0f, 0);
    phys_body_attach_motor(body, false);
    bool grounded = false;
    // 240 steps are two seconds. The capsule's bottom starts at 0.7 and needs about 0.4 s to fall
    // that far, so running out of steps means the landing was not noticed.
    for (int i = 0; i < 240 && !grounded; i++) {
        grounded = phys_body_ground_collide(body, false);
        __phys_step(phys, PHYS_STEP);
        // Brings the fallen position over to the entity before the next ground check looks at it.
        phys_body_update(&ch_ent->e);
    }
    EXPECT_TRUE(grounded);
}

TEST_F(ground_test, static_record_counts_as_grounded)
{
    phys_entity rock(unit_min, unit_max, "rock");
    struct phys_body *b = add(rock, GEOM_CAPSULE, PHYS_GEOM);
    rock.e.priv = &ch;
    // Set beforehand to the rock itself, to show that for static geometry the check answers true
    // without looking for ground or changing what is recorded.
    ch.collision = &rock.e;
    EXPECT_TRUE(phys_body_ground_collide(b, false));
    EXPECT_EQ(ch.collision, &rock.e);
}

TEST_F(physics_test, contact_geom_by_class)
{
    phys_entity ball(unit_min, unit_max, "ball"), tall(unit_min, unit_max, "tall");
    struct phys_body *sb = add(ball, GEOM_SPHERE, PHYS_GEOM);
    const vec3 tall_max = { 0.5f, 3.0f, 0.5f };
    // Has to come before the body is made, as the sizes are read from the box then. The plain unit
    // box would give a sphere even for GEOM_CAPSULE, and the test needs two different classes.
    vec3_dup(tall.model.aabb[1], tall_max);
    struct phys_body *cb = add(tall, GEOM_CAPSULE, PHYS_GEOM);
    ASSERT_NE(sb, nullptr);
    ASSERT_NE(cb, nullptr);

    dContactGeom g = {};
    g.g1 = sb->geom;
    g.g2 = cb->geom;
    // Both are filled in first, so the NULLs after the failed search show that the function clears
    // its outputs when neither geom has the class.
    entity3d *m = &ball.e, *o = &ball.e;
    EXPECT_FALSE(entity_and_other_by_class(&g, dRayClass, &m, &o));
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(o, nullptr);
    EXPECT_TRUE(entity_and_other_by_class(&g, dCapsuleClass, &m, &o));
    EXPECT_EQ(m, &tall.e);
    EXPECT_EQ(o, &ball.e);
    // both of the class: the first wins
    g.g2 = sb->geom;
    dGeomID gm, go;
    EXPECT_TRUE(geom_and_other_by_class(&g, dSphereClass, &gm, &go));
    EXPECT_EQ(gm, g.g1);
}

// -- debug drawing -----------------------------------------------------------------------

static std::vector<struct message_debug_draw> drawn;

// Copies the drawing data out of each message, since the test looks at it only after the call that
// sent it has returned.
static int record_draw(struct vorn_context *, struct message *m, void *)
{
    drawn.push_back(m->debug);
    return 0;
}

TEST_F(physics_test, debug_draws)
{
    ASSERT_FALSE(cerr_failed(subscribe(ctx, MT_DEBUG_DRAW, record_draw, NULL)));
    // The list is shared by the whole program, so it is emptied before each part that counts what
    // was drawn.
    drawn.clear();

    phys_entity ball(unit_min, unit_max, "ball");
    ball.place(0, 0.5f, 0);
    struct phys_body *b = add(ball, GEOM_SPHERE, PHYS_BODY);

    phys_debug_draw(NULL, b);
    EXPECT_TRUE(drawn.empty());

    phys_capsules_debug_enable(phys, true);
    phys_debug_draw(NULL, b);
    ASSERT_EQ(drawn.size(), 4u);
    EXPECT_EQ(drawn[0].shape, DEBUG_DRAW_LINE);
    // The sphere's centre is at height 0.5 + 0.5 = 1.0 and its radius is 0.5, so the drawn heights
    // run from 0.5 to 1.5 and the sides lie 0.5 out from the middle.
    EXPECT_FLOAT_EQ(drawn[0].p0[0], -0.5f);
    EXPECT_FLOAT_EQ(drawn[0].p0[1], 0.5f);
    EXPECT_FLOAT_EQ(drawn[0].p1[1], 1.5f);
    EXPECT_FLOAT_EQ(drawn[0].p1[2], 0.5f);
    EXPECT_FLOAT_EQ(drawn[0].thickness, 4.0f);

    // velocity lines: none below the threshold, a unit line above it
    phys_capsules_debug_enable(phys, false);
    phys_velocities_debug_enable(phys, true);
    drawn.clear();
    const vec3 slow = { 0.01f, 0, 0 }, fast = { 0, 0, 5 };
    phys_body_set_velocity(b, slow);
    phys_debug_draw(NULL, b);
    EXPECT_TRUE(drawn.empty());
    phys_body_set_velocity(b, fast);
    phys_debug_draw(NULL, b);
    ASSERT_EQ(drawn.size(), 1u);
    // The speed is 5 but the line is 1 long: it shows the direction only.
    EXPECT_FLOAT_EQ(drawn[0].p1[2] - drawn[0].p0[2], 1.0f);
    EXPECT_FLOAT_EQ(drawn[0].color[1], 1.0f);

    // contact markers from a step
    phys_entity ground(unit_min, unit_max, "ground");
    floor_mesh(ground, 5.0f);
    add(ground, GEOM_TRIMESH, PHYS_GEOM);
    phys_velocities_debug_enable(phys, false);
    drawn.clear();
    __phys_step(phys, PHYS_STEP);
    EXPECT_TRUE(drawn.empty());
    phys_contacts_debug_enable(phys, true);
    // Sinks the ball 0.1 into the floor, so the coming step is sure to find a contact to mark. The
    // step before it ran with the switch off and had to draw nothing.
    ball.place(0, -0.1f, 0);
    __phys_step(phys, PHYS_STEP);
    ASSERT_FALSE(drawn.empty());
    EXPECT_EQ(drawn[0].shape, DEBUG_DRAW_DISC);
    EXPECT_FLOAT_EQ(drawn[0].radius, 10.0f);
}
