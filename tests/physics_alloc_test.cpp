// Memory that runs out while a body is made, a ray cast or bodies collide,
// inside ODE (its C++ parts use operator new, its C parts our allocator):
// the body or the hit is refused, or the contacts dropped, with a log line;
// nothing throws past the physics module, and the world goes on.
// A program of its own, since it replaces the global operator new.
#include <gtest/gtest.h>

#include "core/memory.h"
#include "core/physics.h"
#include "core/vorn.h"
#include "tests/phys_entity.h"
#include "tests/test_capture.h"

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>

// -- a global operator new that fails once, on request -----------------------

// Calls of operator new left before the one that throws; -1: none throws.
static long new_calls_left = -1;
// While set, every call throws.
static bool new_fails_all;
// Set when an armed call threw.
static bool new_failed;

static void *new_alloc(size_t size)
{
    if (new_fails_all || (new_calls_left >= 0 && new_calls_left-- == 0)) {
        new_failed = true;
        throw std::bad_alloc();
    }
    void *ret = malloc(size ? size : 1);
    if (!ret)
        throw std::bad_alloc();
    return ret;
}

void *operator new(size_t size) { return new_alloc(size); }
void *operator new[](size_t size) { return new_alloc(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    try {
        return new_alloc(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](size_t size, const std::nothrow_t &tag) noexcept
{
    return operator new(size, tag);
}
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }

// A trimesh whose constructor runs out of memory leaves ODE's placement
// record of it behind (ODE frees that record only in dGeomDestroy): the
// library's own leak on that path, not the engine's. Read by the leak
// checker where there is one.
extern "C" const char *__lsan_default_suppressions(void)
{
    return "leak:dxGeom::dxGeom\n";
}

// -- helpers -----------------------------------------------------------------

namespace {

// Run fn with the nth call of operator new from now failing (every call
// for n < 0); true when a call failed. *said gets what was logged.
bool with_new_failing(long n, std::string *said, const std::function<void()> &fn)
{
    *said = capture_stderr([&] {
        new_failed = false;
        if (n < 0)
            new_fails_all = true;
        else
            new_calls_left = n;
        fn();
        new_fails_all = false;
        new_calls_left = -1;
    });
    return new_failed;
}

// Cast straight down from above (x, z) onto the floor.
entity3d *cast_down(struct phys *phys, float x, float z)
{
    const vec3 start = { x, 3, z }, down = { 0, -1, 0 };
    double distance = 10;
    return phys_ray_cast2(phys, NULL, start, down, &distance);
}

// Step a body for three seconds and give its height.
double settle(struct phys *phys, struct phys_body *b)
{
    for (double t = 0; t < 3.0; t += PHYS_STEP)
        __phys_step(phys, PHYS_STEP);
    return dBodyGetPosition(b->body)[1];
}

} // namespace

// -- bodies made while one allocation fails ------------------------------------

namespace {

const vec3 box_min = { -0.5f, 0.0f, -0.5f };
const vec3 box_max = { 0.5f, 1.0f, 0.5f };

struct body_kind {
    const char  *name;
    geom_class  gclass;
    int         type;
};

const body_kind kinds[] = {
    { "static trimesh",  GEOM_TRIMESH, PHYS_GEOM },
    { "dynamic trimesh", GEOM_TRIMESH, PHYS_BODY },
    { "dynamic capsule", GEOM_CAPSULE, PHYS_BODY },
};

// Make a body of a kind with the nth allocation from now failing, through
// operator new or through the engine's allocator; a made body is dropped.
// True when the failure was reached; *made tells whether a body came.
bool make_failing(struct phys *phys, const body_kind &k, bool through_new, long n, bool *made,
                  std::string *said)
{
    phys_entity pe(box_min, box_max, "crate");
    cube_mesh(pe, 0.5f);
    struct phys_body *body = nullptr;
    auto make = [&] { body = entity3d_add_physics(&pe.e, phys, 1.0, k.gclass, k.type, 0, 0, 0); };
    bool failed = false;
    if (through_new) {
        failed = with_new_failing(n, said, make);
    } else {
        *said = capture_stderr([&] {
            mem_fail_inject(n);
            make();
            mem_fail_inject(-1);
        });
        // every input is sound: no body means the failure was given
        failed = body == nullptr;
    }
    *made = body != nullptr;
    return failed;
}

} // namespace

TEST(physics_alloc, a_body_whose_memory_runs_out_is_refused_and_the_world_goes_on)
{
    struct vorn_context *ctx = nullptr;
    struct phys *phys = nullptr;
    start_physics_engine(&ctx, &phys);
    ASSERT_NE(phys, nullptr);

    const long nths[] = { 0, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89 };
    for (const auto &k : kinds) {
        for (bool through_new : { true, false }) {
            int refused = 0;
            for (long n : nths) {
                SCOPED_TRACE(std::string(k.name) + (through_new ? ", operator new" : ", mem_alloc")
                             + " call " + std::to_string(n));
                unsigned long counted = phys->out_of_memory;
                bool made = false;
                std::string said;
                bool failed = make_failing(phys, k, through_new, n, &made, &said);
                if (!failed) {
                    EXPECT_TRUE(made) << said;
                    continue;
                }
                refused++;
                EXPECT_FALSE(made);
                EXPECT_NE(said.find("out of memory"), std::string::npos) << said;
                EXPECT_EQ(phys->out_of_memory, counted + 1);
            }
            // ODE's C++ parts allocate with operator new only for a trimesh.
            if (through_new && k.gclass != GEOM_TRIMESH)
                continue;
            EXPECT_GT(refused, 0) << k.name << ": no allocation failed";
        }
    }

    // The world still makes bodies and steps them.
    phys_entity floor(box_min, box_max, "floor");
    floor_mesh(floor, 5.0f);
    ASSERT_NE(entity3d_add_physics(&floor.e, phys, 1.0, GEOM_TRIMESH, PHYS_GEOM, 0, 0, 0), nullptr);

    // A ray cast (a level's ground clamp) whose memory runs out misses.
    int missed = 0;
    for (long n : nths) {
        SCOPED_TRACE("ray cast, mem_alloc call " + std::to_string(n));
        entity3d *hit = nullptr;
        std::string said = capture_stderr([&] {
            mem_fail_inject(n);
            hit = cast_down(phys, 0, 0);
            mem_fail_inject(-1);
        });
        if (hit) {
            EXPECT_EQ(hit, &floor.e);
            continue;
        }
        missed++;
        EXPECT_NE(said.find("ray cast: out of memory, no hit"), std::string::npos) << said;
    }
    EXPECT_GT(missed, 0);
    phys_entity crate(box_min, box_max, "crate");
    cube_mesh(crate, 0.5f);
    crate.place(0, 2, 0);
    struct phys_body *b =
        entity3d_add_physics(&crate.e, phys, 1.0, GEOM_TRIMESH, PHYS_BODY, 0, 0, 0);
    ASSERT_NE(b, nullptr);
    // without its motor it falls
    phys_body_attach_motor(b, false);
    EXPECT_NEAR(settle(phys, b), 0.5, 0.1);

    vorn_done(ctx, 0);
}

// -- collisions while operator new fails -----------------------------------------

namespace {

const char contacts_dropped[] = "out of memory, contacts dropped";

// A fresh engine with a trimesh floor. Made on a thread of its own (see
// in_fresh_world), ODE's collision caches start empty, so the first
// collision with the floor grows them through operator new.
struct floor_world {
    struct vorn_context *ctx = nullptr;
    struct phys         *phys = nullptr;
    phys_entity         floor{ box_min, box_max, "floor" };

    floor_world()
    {
        start_physics_engine(&ctx, &phys);
        floor_mesh(floor, 5.0f);
        if (!phys)
            return;
        EXPECT_NE(entity3d_add_physics(&floor.e, phys, 1.0, GEOM_TRIMESH, PHYS_GEOM, 0, 0, 0),
                  nullptr);
    }
    ~floor_world()
    {
        if (ctx)
            vorn_done(ctx, 0);
    }
};

// Run fn on a new thread, in a fresh floor world, and wait for it. ODE
// keeps its collision caches per thread, for good once grown, even past a
// world's end.
void in_fresh_world(const std::function<void(floor_world &)> &fn)
{
    std::thread t([&] {
        floor_world w;
        ASSERT_NE(w.phys, nullptr);
        fn(w);
    });
    t.join();
}

// Run a row for each of the first few calls of operator new, in a fresh
// world each: on grown caches no call fails.
void for_first_calls(const std::function<void(long n, floor_world &)> &row)
{
    for (long n : { 0, 1, 2, 3 }) {
        SCOPED_TRACE("operator new call " + std::to_string(n));
        in_fresh_world([&](floor_world &w) { row(n, w); });
    }
}

// After memory came back the world is whole: a geom is added and removed,
// a body made comes to rest on the floor, and a ray finds the floor.
void expect_world_works(floor_world &w)
{
    {
        phys_entity post(box_min, box_max, "post");
        cube_mesh(post, 0.5f);
        post.place(3, 0.5f, 3);
        EXPECT_NE(entity3d_add_physics(&post.e, w.phys, 1.0, GEOM_TRIMESH, PHYS_GEOM, 0, 0, 0),
                  nullptr);
    }
    phys_entity crate(box_min, box_max, "late crate");
    cube_mesh(crate, 0.5f);
    crate.place(-3, 2, -3);
    struct phys_body *b =
        entity3d_add_physics(&crate.e, w.phys, 1.0, GEOM_TRIMESH, PHYS_BODY, 0, 0, 0);
    ASSERT_NE(b, nullptr);
    phys_body_attach_motor(b, false);
    EXPECT_NEAR(settle(w.phys, b), 0.5, 0.1);
    EXPECT_EQ(cast_down(w.phys, 3, -3), &w.floor.e);
}

// What rests on the floor in the step rows: each meets the trimesh through
// another of OPCODE's colliders. (Two trimeshes meet without operator new.)
const body_kind resting[] = {
    { "capsule", GEOM_CAPSULE, PHYS_BODY },
    { "sphere", GEOM_SPHERE, PHYS_BODY },
};

// Make a body of a kind on the world's floor at the origin, dropped from
// a little above it, motor off.
struct phys_body *drop_body(floor_world &w, phys_entity &pe, const body_kind &k)
{
    cube_mesh(pe, 0.5f);
    pe.place(0, 1.5f, 0);
    struct phys_body *b = entity3d_add_physics(&pe.e, w.phys, 1.0, k.gclass, k.type, 0, 0, 0);
    if (b)
        phys_body_attach_motor(b, false);
    return b;
}

} // namespace

TEST(physics_alloc, a_ray_cast_whose_collision_runs_out_misses_and_the_world_goes_on)
{
    int missed = 0;
    for_first_calls([&](long n, floor_world &w) {
        unsigned long counted = w.phys->out_of_memory;
        entity3d *hit = nullptr;
        std::string said;
        if (with_new_failing(n, &said, [&] { hit = cast_down(w.phys, 0, 0); })) {
            missed++;
            EXPECT_EQ(hit, nullptr);
            EXPECT_NE(said.find("ray cast: out of memory, no hit"), std::string::npos) << said;
            EXPECT_EQ(w.phys->out_of_memory, counted + 1);
        } else {
            EXPECT_EQ(hit, &w.floor.e);
        }
        expect_world_works(w);
    });
    EXPECT_GT(missed, 0) << "no operator new call failed in a ray cast";
}

TEST(physics_alloc, a_step_whose_collision_runs_out_drops_contacts_and_the_world_goes_on)
{
    for (const auto &k : resting) {
        SCOPED_TRACE(k.name);
        // where the body rests when nothing fails
        double rest = 0;
        in_fresh_world([&](floor_world &w) {
            phys_entity pe(box_min, box_max, k.name);
            struct phys_body *b = drop_body(w, pe, k);
            ASSERT_NE(b, nullptr);
            rest = settle(w.phys, b);
        });

        int dropped = 0;
        for_first_calls([&](long n, floor_world &w) {
            phys_entity pe(box_min, box_max, k.name);
            struct phys_body *b = drop_body(w, pe, k);
            ASSERT_NE(b, nullptr);
            // just above where it rests: the first touch comes in a few steps
            const dReal *p = dBodyGetPosition(b->body);
            dBodySetPosition(b->body, p[0], rest + 0.01, p[2]);

            unsigned long counted = w.phys->out_of_memory;
            std::string said;
            bool failed = with_new_failing(n, &said, [&] {
                for (int i = 0; i < 12 && !new_failed; i++)
                    __phys_step(w.phys, PHYS_STEP);
            });
            if (failed) {
                dropped++;
                EXPECT_EQ(occurrences(said, contacts_dropped), 1u) << said;
                EXPECT_EQ(w.phys->out_of_memory, counted + 1);

                // Running out step after step is counted every step and
                // said no more.
                counted = w.phys->out_of_memory;
                EXPECT_TRUE(with_new_failing(-1, &said, [&] {
                    for (int i = 0; i < 10; i++)
                        __phys_step(w.phys, PHYS_STEP);
                }));
                EXPECT_EQ(occurrences(said, "out of memory"), 0u) << said;
                EXPECT_EQ(w.phys->out_of_memory, counted + 10);
            } else {
                EXPECT_EQ(said, "");
            }
            // with its contacts back the body rests where it would have
            EXPECT_NEAR(settle(w.phys, b), rest, 0.02);
            expect_world_works(w);
        });
        EXPECT_GT(dropped, 0) << "no operator new call failed in a step";
    }
}

TEST(physics_alloc, a_ground_contact_whose_collision_runs_out_is_dropped)
{
    const vec3 tall_max = { 0.5f, 2.0f, 0.5f };
    int dropped = 0;
    for_first_calls([&](long n, floor_world &w) {
        phys_entity hero(box_min, tall_max, "hero");
        struct phys_body *b =
            entity3d_add_physics(&hero.e, w.phys, 1.0, GEOM_CAPSULE, PHYS_BODY, 0, 0, 0);
        ASSERT_NE(b, nullptr);
        // sunk a little into the floor: the capsule touches it
        hero.place(0, -0.1f, 0);

        unsigned long counted = w.phys->out_of_memory;
        bool stands = false;
        std::string said;
        if (with_new_failing(n, &said, [&] { stands = phys_body_ground_collide(b, true); })) {
            dropped++;
            EXPECT_EQ(occurrences(said, "out of memory"), 1u) << said;
            EXPECT_EQ(w.phys->out_of_memory, counted + 1);
        }
        // the ground rays find the floor whatever the contact did
        EXPECT_TRUE(stands);
        dJointGroupEmpty(w.phys->contact_group);
        expect_world_works(w);
    });
    EXPECT_GT(dropped, 0) << "no operator new call failed in a ground contact";
}
