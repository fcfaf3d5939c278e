// A bare entity for physics tests: alive, optionally with collision copies
// of its model, dropping its body when it goes (as the entity's drop would).
#pragma once

#include "core/physics.h"
#include "core/vorn.h"
#include "tests/bare_entity.h"

#include <gtest/gtest.h>

#include <vector>

// A bare entity that is alive and may carry collision copies.
struct phys_entity : bare_entity {
    std::vector<float>          vx;
    std::vector<unsigned short> idx;

    phys_entity(vec3 const min, vec3 const max, const char *name, float scale = 1.0f)
        : bare_entity(min, max, scale)
    {
        model.name = (char *)name;
        e.flags = ENTITY3D_ALIVE;
    }

    // The entity's drop would do this; a world already gone took it before.
    ~phys_entity()
    {
        if (e.phys_body)
            phys_body_done(e.phys_body);
    }

    void set_mesh(std::vector<float> v, std::vector<unsigned short> i)
    {
        vx = std::move(v);
        idx = std::move(i);
        model.collision_vx = vx.data();
        model.collision_vxsz = vx.size() * sizeof(float);
        model.collision_idx = idx.data();
        model.collision_idxsz = idx.size() * sizeof(unsigned short);
    }

    void place(float x, float y, float z)
    {
        vec3 p = { x, y, z };
        entity3d_position(&e, p);
    }

    float y() { return transform_pos(&e.xform, NULL)[1]; }
};

// A closed cube of half-size h around the origin, faces outwards.
static inline void cube_mesh(phys_entity &c, float h)
{
    std::vector<float> v;
    for (int i = 0; i < 8; i++) {
        v.push_back(i & 1 ? h : -h);
        v.push_back(i & 2 ? h : -h);
        v.push_back(i & 4 ? h : -h);
    }
    c.set_mesh(v, { 0, 2, 3, 0, 3, 1,   4, 5, 7, 4, 7, 6,   0, 1, 5, 0, 5, 4,
                    2, 6, 7, 2, 7, 3,   0, 4, 6, 0, 6, 2,   1, 3, 7, 1, 7, 5 });
}

// A square floor of half-size h at height y, facing up.
static inline void floor_mesh(phys_entity &f, float h, float y = 0.0f)
{
    f.set_mesh({ -h, y, -h, h, y, -h, h, y, h, -h, y, h }, { 0, 3, 2, 0, 2, 1 });
}


// Start the engine with a physics world and nothing else.
static inline void start_physics_engine(struct vorn_context **ctx, struct phys **phys)
{
    struct vorn_config cfg = {};
    cfg.flags = VORN_CFG_LOG_QUIET | VORN_CFG_PHYSICS;
    auto res = vorn_init(&cfg, 0, nullptr, nullptr);
    ASSERT_FALSE(cerr_failed(res.err));
    *ctx = res.val;
    *phys = vorn_get_phys(*ctx);
    ASSERT_NE(*phys, nullptr);
}
