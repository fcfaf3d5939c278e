// Memory that runs out while a body is made or a ray cast, inside ODE (its
// C++ parts use operator new, its C parts our allocator): the body or the
// hit is refused with a log line, nothing throws past the physics module,
// and the world goes on.
// A program of its own, since it replaces the global operator new.
#include <gtest/gtest.h>

#include "core/memory.h"
#include "core/physics.h"
#include "core/vorn.h"
#include "tests/phys_entity.h"
#include "tests/test_capture.h"

#include <cstdlib>
#include <new>
#include <string>

// -- a global operator new that fails once, on request -----------------------

// Calls of operator new left before the one that throws; -1: none throws.
static long new_calls_left = -1;
// Set when the armed call threw.
static bool new_failed;

static void *new_alloc(size_t size)
{
    if (new_calls_left >= 0 && new_calls_left-- == 0) {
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
    bool failed = false;
    *said = capture_stderr([&] {
        if (through_new) {
            new_failed = false;
            new_calls_left = n;
        } else {
            mem_fail_inject(n);
        }
        body = entity3d_add_physics(&pe.e, phys, 1.0, k.gclass, k.type, 0, 0, 0);
        if (through_new) {
            failed = new_failed;
            new_calls_left = -1;
        } else {
            // every input is sound: no body means the failure was given
            failed = body == nullptr;
            mem_fail_inject(-1);
        }
    });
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
        const vec3 start = { 0, 3, 0 }, down = { 0, -1, 0 };
        double distance = 10;
        entity3d *hit = nullptr;
        std::string said = capture_stderr([&] {
            mem_fail_inject(n);
            hit = phys_ray_cast2(phys, NULL, start, down, &distance);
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
    for (double t = 0; t < 3.0; t += PHYS_STEP)
        __phys_step(phys, PHYS_STEP);
    EXPECT_NEAR(dBodyGetPosition(b->body)[1], 0.5, 0.1);

    vorn_done(ctx, 0);
}
