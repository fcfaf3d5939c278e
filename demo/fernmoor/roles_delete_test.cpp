// The game's roles on a loaded level with physics: the entity inspector
// deletes entities that have a role (platforms, switches, glowing
// decorations; a body is refused), and what uses them goes on: stepping on
// and off a switch, switching bodies, linking the records again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "core/character.h"
#include "core/physics.h"
#include "core/scene.h"
#include "core/vorn.h"
#include "demo/fernmoor/game.h"
#include "tests/engine_test_config.h"
#include "tests/scene_lookup.h"
#include "tests/test_files.h"

namespace fs = std::filesystem;

namespace {

texture_t peach;

// Floors and switches are lantern posts scaled up and sunk so that the tops
// of their poles, above their origins, are at y = 0; the platforms wait
// elsewhere until a switch calls them.
const char *level = R"({"name": "roles", "light": [
    {"position": [0, 50, 50], "color": [0.8, 0.8, 0.8]}], "model": [
    {"name": "floor", "gltf": "test-prop.glb",
     "physics": {"type": "geom", "geom": "trimesh"},
     "entity": [{"name": "lvl.floor", "position": [0, -22, 0, 10]},
                {"name": "lvl.rest", "position": [-10, -22, 0, 10]}]},
    {"name": "switch", "gltf": "test-prop.glb",
     "physics": {"type": "geom", "geom": "trimesh"},
     "entity": [{"name": "lvl.P.switch1", "position": [20, -11, 0, 5]},
                {"name": "lvl.T.switch2", "position": [40, -11, 0, 5]},
                {"name": "lvl.T.switch3", "position": [60, -11, 0, 5]}]},
    {"name": "plank", "gltf": "test-prop.glb",
     "entity": [{"name": "lvl.P.switch9.platform1", "position": [80, 0, 10, 1]},
                {"name": "lvl.P.switch1.platform1", "position": [20, 0, 10, 1]},
                {"name": "lvl.P.switch1.platform2", "position": [22, 0, 10, 1]},
                {"name": "lvl.T.switch2.platform1", "position": [40, 0, 10, 1]},
                {"name": "lvl.T.switch2.platform2", "position": [42, 0, 10, 1]},
                {"name": "lvl.T.switch3.platform1", "position": [60, 0, 10, 1]}]},
    {"name": "spheres", "gltf": "test-prop.glb",
     "entity": [{"name": "glowing spheres around lvl", "position": [-20, 0, 0, 1]}]},
    {"name": "dude", "gltf": "test-character.glb", "physics": {"geom": "capsule"},
     "character": [{"name": "lvl.a dude", "position": [0, 0.1, 0, 1]},
                   {"name": "lvl.b dude", "position": [-10, 0.1, 0, 1]}]}]})";

class roles_delete_test : public ::testing::Test {
protected:
    struct vorn_context *ctx = nullptr;
    struct scene        *s = nullptr;
    struct game         *g = game_get();

    void SetUp() override
    {
        std::string tmpl = std::string(getenv("HOME")) + "/roles-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        std::string base = tmpl + "/";
        fs::create_directories(base + "asset");
        spit(base + "asset/scene.json", level);

        struct vorn_config cfg = test_engine_config("roles test",
                                                    VORN_CFG_GRAPHICS | VORN_CFG_PHYSICS |
                                                    VORN_CFG_LOG_QUIET);
        cfg.base_url = base.c_str();
        auto res = vorn_init(&cfg, 0, nullptr, nullptr);
        ASSERT_FALSE(cerr_failed(res.err));
        ctx = res.val;
        s = vorn_get_scene(ctx);
        ASSERT_EQ(scene_load(s, "scene.json").err, CERR_OK);

        // As the game starts up.
        game_init(g);
        float color[4] = { 0.5f, 0.375f, 0.3f, 1.0f };
        ASSERT_FALSE(cerr_failed(texture_pixel_init(vorn_get_renderer(ctx), &peach, color)));
        g->emission_peach      = &peach;
        s->entity_deleted      = game_entity_deleted;
        s->entity_deleted_data = g;
        ASSERT_FALSE(cerr_failed(game_process_scene(g, s)));
    }

    void TearDown() override
    {
        game_done(g);
        if (ctx)
            vorn_done(ctx, 0);
    }

    entity3d *entity_named(const char *name)
    {
        return scene_live_entity_named(s, name);
    }

    // Whether any of the game's records, or a switch's list, points at e.
    bool game_holds(entity3d *e)
    {
        darray_for_each(pobj, g->pobjs)
            if (pobj->entity == e)
                return true;
        darray_for_each(cobj, g->cobjs)
            if (cobj->entity == e)
                return true;
        darray_for_each(sobj, g->sobjs) {
            if (sobj->entity == e)
                return true;
            struct platform_obj *pobj;
            list_for_each_entry(pobj, &sobj->platforms, entry)
                if (pobj->entity == e)
                    return true;
        }
        return false;
    }

    // One frame of the game's world: movement, physics, every update hook.
    void frame()
    {
        if (s->control)
            scene_characters_move(s);
        phys_step(vorn_get_phys(ctx), 1.0 / 60.0);
        scene_update(s);
    }

    // Put the controlled body on top of a pole and let it settle there.
    void stand_on(entity3d *ground)
    {
        vec3 pos;
        transform_pos(&ground->xform, pos);
        pos[1] = ground->aabb[1][1] + 0.05f;
        entity3d_position(s->control, pos);
        for (int i = 0; i < 10; i++)
            frame();
        auto *ch = scene_control_character(s);
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(ch->last_collision, ground) << entity_name(ground);
    }
};

} // namespace

TEST_F(roles_delete_test, deleted_roles_are_let_go)
{
    entity3d *floor = entity_named("lvl.floor");
    ASSERT_NE(floor, nullptr);
    ASSERT_NE(s->control, nullptr);
    stand_on(floor);

    auto step_on_and_off = [&](const char *sw, const char *other_platform, bool stays) {
        entity3d *e = entity_named(sw), *pl = entity_named(other_platform);
        ASSERT_NE(e, nullptr);
        ASSERT_NE(pl, nullptr);
        stand_on(e);
        EXPECT_EQ(pl->visible, 1u) << other_platform;
        stand_on(floor);
        EXPECT_EQ(pl->visible, stays ? 1u : 0u) << other_platform;
    };

    // A plank whose switch is not in the level belongs to no list: its link
    // must be its own where the record ended up, not where it was added.
    darray_for_each(pobj, g->pobjs) {
        if (!pobj->sobj) {
            EXPECT_EQ(pobj->entry.next, &pobj->entry) << pobj->name;
        }
    }

    struct {
        const char              *name;
        bool                    deleted;
        std::function<void()>   then;
    } cases[] = {
        { "lvl.P.switch9.platform1", true, [&] { for (int i = 0; i < 5; i++) frame(); } },
        { "lvl.P.switch1.platform1", true,
          [&] { step_on_and_off("lvl.P.switch1", "lvl.P.switch1.platform2", true); } },
        { "lvl.T.switch2.platform1", true,
          [&] { step_on_and_off("lvl.T.switch2", "lvl.T.switch2.platform2", false); } },
        // a switch's platforms stay where they wait
        { "lvl.T.switch3", true,
          [&] {
              game_link_records(g);
              entity3d *pl = entity_named("lvl.T.switch3.platform1");
              ASSERT_NE(pl, nullptr);
              EXPECT_EQ(pl->visible, 0u);
              for (int i = 0; i < 5; i++)
                  frame();
          } },
        { "glowing spheres around lvl", true, [&] { for (int i = 0; i < 5; i++) frame(); } },
        // a body is refused; switching bodies goes on
        { "lvl.b dude", false,
          [&] {
              darray_for_each(cobj, g->cobjs)
                  cobj->discovered = true;
              entity3d *before = s->control;
              game_character_next(g, s);
              EXPECT_NE(s->control, before);
              for (int i = 0; i < 5; i++)
                  frame();
              game_character_next(g, s);
              EXPECT_EQ(s->control, before);
          } },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        entity3d *e = entity_named(c.name);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(scene_inspector_delete(s, e), c.deleted);
        if (c.deleted) {
            EXPECT_FALSE(game_holds(e));
            EXPECT_EQ(entity_named(c.name), nullptr);
        }
        c.then();
    }
}
