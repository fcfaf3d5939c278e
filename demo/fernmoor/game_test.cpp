// The game's rules on entities made by hand: roles by name, switches and
// their platforms, discovering and switching bodies, the ending.
#include <gtest/gtest.h>

#include <memory>
#include <string.h>

#include "core/character.h"
#include "demo/fernmoor/game.h"
#include "tests/bare_entity.h"

namespace {

static const vec3 body_min = { -0.5f, 0.0f, -0.5f };
static const vec3 body_max = { 0.5f, 2.0f, 0.5f };

struct body {
    bare_entity         be;
    struct character    ch;

    body(const char *name, float x, float y, float z, struct scene *s = nullptr)
        : be(body_min, body_max)
    {
        be.e.name = (char *)name;
        vec3 pos = { x, y, z };
        transform_set_pos(&be.e.xform, pos);
        memset((void *)&ch, 0, sizeof(ch));
        if (s) {
            ch.entity   = &be.e;
            be.e.priv   = &ch;
            list_append(&s->characters, &ch.entry);
        }
    }
};

struct game_fixture : ::testing::Test {
    struct scene    s;
    struct game     g;

    void SetUp() override
    {
        memset((void *)&s, 0, sizeof(s));
        list_init(&s.characters);
        s.limbo_height = 70.0f;
        game_init(&g);
    }
    void TearDown() override { game_done(&g); }

    void classify(std::initializer_list<body *> bodies)
    {
        for (body *b : bodies)
            ASSERT_FALSE(cerr_failed(game_classify_entity(&g, &s, &b->be.e)));
        game_link_records(&g);
    }
};

static int counting_update(entity3d *e, void *data)
{
    (void)data;
    e->ani_idx++;
    return 0;
}

TEST_F(game_fixture, roles_by_name)
{
    body character_dude("lvl1.dude", 0, 0, 0, &s);
    body plain_dude("statue dude", 5, 0, 0);       // not a character
    body switch_dude("lvl1.T.switch.dude", 0, 0, 0, &s);
    body tswitch("lvl1.T.switch1", 0, 0, 0);
    body platform("lvl1.T.switch1.platform1", 1, 2, 3);
    body orphan("nowhere.platform1", 0, 0, 0);
    classify({ &character_dude, &plain_dude, &switch_dude, &tswitch, &platform, &orphan });

    EXPECT_EQ(darray_count(g.cobjs), 1u);
    EXPECT_EQ(darray_get(g.cobjs, 0)->entity, &character_dude.be.e);
    EXPECT_EQ(plain_dude.be.e.connect_priv, nullptr);
    EXPECT_EQ(darray_count(g.sobjs), 2u);
    EXPECT_NE(switch_dude.be.e.connect, nullptr);
    ASSERT_EQ(darray_count(g.pobjs), 2u);
    EXPECT_STREQ(darray_get(g.pobjs, 0)->name, "lvl1.T.switch1");
    EXPECT_EQ(darray_get(g.pobjs, 0)->sobj, darray_get(g.sobjs, 1));
    EXPECT_EQ(darray_get(g.pobjs, 1)->sobj, nullptr);
    // Platforms start hidden, raised out of reach.
    EXPECT_EQ(platform.be.e.visible, 0u);
    vec3 pos;
    transform_pos(&platform.be.e.xform, pos);
    EXPECT_FLOAT_EQ(pos[1], 102.0f);
}

TEST_F(game_fixture, switch_brings_platforms_down)
{
    struct case_ {
        const char  *sw, *pl;
        bool        stays_after_leaving;
    } cases[] = {
        { "lvl1.T.switch1", "lvl1.T.switch1.platform1", false },
        { "lvl1.P.switch2", "lvl1.P.switch2.platform1", true },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.sw);
        game_done(&g);
        game_init(&g);
        body sw(c.sw, 0, 0, 0), pl(c.pl, 4, 1, 0), walker("walker", 0, 0, 0);
        pl.be.e.update = counting_update;
        classify({ &sw, &pl });

        entity3d *e = &sw.be.e;
        e->connect(e, &walker.be.e, e->connect_priv);
        EXPECT_EQ(pl.be.e.visible, 1u);
        ASSERT_EQ(pl.be.e.update(&pl.be.e, &s), 0);
        EXPECT_EQ(pl.be.e.ani_idx, 1);              // its own hook ran
        EXPECT_EQ(pl.be.e.update, counting_update); // and is back in place
        vec3 pos;
        transform_pos(&pl.be.e.xform, pos);
        EXPECT_FLOAT_EQ(pos[1], 1.0f);

        // Stepping on again changes nothing.
        e->connect(e, &walker.be.e, e->connect_priv);
        EXPECT_EQ(pl.be.e.update, counting_update);

        e->disconnect(e, &walker.be.e, e->connect_priv);
        transform_pos(&pl.be.e.xform, pos);
        EXPECT_EQ(pl.be.e.visible, c.stays_after_leaving ? 1u : 0u);
        EXPECT_FLOAT_EQ(pos[1], c.stays_after_leaving ? 1.0f : 101.0f);
        EXPECT_EQ(pl.be.e.update, counting_update);
    }
}

TEST_F(game_fixture, bodies_discovered_by_proximity_list_rebuilt_on_change)
{
    // Bodies are 2 high: found within 6 units, strictly.
    body a("a.dude", 0, 0, 0, &s), near("b.dude", 5.9f, 0, 0, &s), edge("c.dude", 0, 0, 6, &s);
    classify({ &a, &near, &edge });
    s.control = &a.be.e;

    auto *ca = darray_get(g.cobjs, 0);
    EXPECT_TRUE(game_character_update(&g, &s, ca, 0.016f));
    EXPECT_TRUE(ca->discovered);
    EXPECT_TRUE(darray_get(g.cobjs, 1)->discovered);
    EXPECT_FALSE(darray_get(g.cobjs, 2)->discovered);

    char buf[512];
    game_body_list(&g, &s, buf, sizeof(buf));
    EXPECT_STREQ(buf, "> a.dude <\nb.dude");
    // Nothing changed: no rebuild while the near body stays near.
    EXPECT_FALSE(game_character_update(&g, &s, ca, 0.016f));
}

TEST_F(game_fixture, enter_switches_between_discovered_bodies_only)
{
    body a("a.dude", 0, 0, 0, &s), b("b.dude", 1, 0, 0, &s), c("c.dude", 100, 0, 0, &s);
    classify({ &a, &b, &c });
    s.control = &a.be.e;
    game_character_update(&g, &s, darray_get(g.cobjs, 0), 0.016f);

    const entity3d *seen[] = { &b.be.e, &a.be.e, &b.be.e };
    for (const entity3d *want : seen) {
        game_character_next(&g, &s);
        EXPECT_EQ(s.control, want);
    }
}

TEST_F(game_fixture, enter_ends_without_discovered_bodies)
{
    // Characters without body records, and no controlled one yet.
    body x("x", 0, 0, 0, &s), y("y", 0, 0, 0, &s);
    classify({ &x, &y });
    game_character_next(&g, &s);
    EXPECT_NE(s.control, nullptr);

    struct scene empty;
    memset((void *)&empty, 0, sizeof(empty));
    list_init(&empty.characters);
    game_character_next(&g, &empty);
    EXPECT_EQ(empty.control, nullptr);
}

TEST_F(game_fixture, fall_to_ending_height_ends_once)
{
    body a("a.dude", 0, 0, 0, &s), b("b.dude", 50, -129.9f, 0, &s);
    classify({ &a, &b });
    s.control = &a.be.e;
    g.main_state = 1;

    game_character_update(&g, &s, darray_get(g.cobjs, 1), 0.016f);
    EXPECT_EQ(g.main_state, 1);
    EXPECT_FLOAT_EQ(s.limbo_height, 70.0f);

    vec3 fall = { 50, -130.0f, 0 };
    transform_set_pos(&b.be.e.xform, fall);
    for (int i = 0; i < 3; i++) {
        game_character_update(&g, &s, darray_get(g.cobjs, 1), 0.016f);
        game_character_update(&g, &s, darray_get(g.cobjs, 0), 0.016f);
    }
    // A body other than the controlled one ends the game, once.
    EXPECT_EQ(g.main_state, 2);
    EXPECT_FLOAT_EQ(s.limbo_height, game_ending_limbo);
}

} // namespace
