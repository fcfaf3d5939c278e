// The game's rules on entities made by hand: roles by name, switches and
// their platforms, discovering and switching bodies, the ending.
#include <gtest/gtest.h>

#include <memory>
#include <string.h>
#include <string>
#include <vector>

#include "core/camera.h"
#include "core/character.h"
#include "demo/fernmoor/game.h"
#include "tests/bare_entity.h"

namespace {

// The box is 1 wide and 2 high, with its base at the entity's position. The proximity test depends
// on this height: changing it moves the distance at which a body is found.
static const vec3 body_min = { -0.5f, 0.0f, -0.5f };
static const vec3 body_max = { 0.5f, 2.0f, 0.5f };

// An entity that is also a character when a scene is given. The scene's list and the game's
// records then point into this object, and nothing unlinks it on destruction, so it must outlive
// their use, or the list must be reset as intro_and_outro_once_each does.
struct body {
    bare_entity         be;
    struct character    ch;

    body(const char *name, float x, float y, float z, struct scene *s = nullptr)
        : be(body_min, body_max)
    {
        // The pointer is stored as it is, without a copy. The tests pass string literals, so it
        // stays valid for a switch record, which borrows the name too.
        be.e.name = (char *)name;
        vec3 pos = { x, y, z };
        transform_set_pos(&be.e.xform, pos);
        // Clearing has to come before list_append, which writes the links in ch.entry; clearing
        // afterwards would cut the body out of the scene's list.
        memset((void *)&ch, 0, sizeof(ch));
        // Without a scene, priv is not set here and the entity joins no list, which is how a test
        // makes a thing that is named like a body but is no character.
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
        // A list head is empty when it points to itself, not when it is zero, so this must follow
        // the memset.
        list_init(&s.characters);
        // A finite value that the ending is seen to replace; fall_to_ending_height_ends_once
        // checks that it is still 70 before the fall counts.
        s.limbo_height = 70.0f;
        game_init(&g);
    }
    // The bodies are locals of the test and are already destroyed when this runs, so game_done
    // must not reach through the records' entity pointers.
    void TearDown() override { game_done(&g); }

    // Records are made in the order given, and the tests index pobjs, sobjs and cobjs by that
    // order. Linking waits until all are classified, so a platform may be listed before its
    // switch. A failed ASSERT leaves this helper but not the test that called it.
    void classify(std::initializer_list<body *> bodies)
    {
        for (body *b : bodies)
            ASSERT_FALSE(cerr_failed(game_classify_entity(&g, &s, &b->be.e)));
        game_link_records(&g);
    }
};

// Stands in for an entity's own update hook and borrows ani_idx as its call counter, so a test can
// tell both that it ran and how often.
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
    // The name matches both roles and the entity is a character, yet it must become a switch: one
    // body record and two switch records are expected. It takes sobjs slot 0, so lvl1.T.switch1 is
    // slot 1 below.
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
    // No switch is called "nowhere", so the platform keeps its record but has no switch.
    EXPECT_EQ(darray_get(g.pobjs, 1)->sobj, nullptr);
    // Platforms start hidden, raised out of reach.
    EXPECT_EQ(platform.be.e.visible, 0u);
    vec3 pos;
    transform_pos(&platform.be.e.xform, pos);
    // It was set down at height 2 and hiding raises it by 100.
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
        // Each row starts a fresh game. The first pass frees what SetUp made, later ones the
        // records of the row before, whose bodies are gone by now.
        game_done(&g);
        game_init(&g);
        body sw(c.sw, 0, 0, 0), pl(c.pl, 4, 1, 0), walker("walker", 0, 0, 0);
        pl.be.e.update = counting_update;
        classify({ &sw, &pl });

        entity3d *e = &sw.be.e;
        // No physics runs here, so the test makes the call itself: the switch, the body stepping
        // on, and the switch's own connect_priv.
        e->connect(e, &walker.be.e, e->connect_priv);
        EXPECT_EQ(pl.be.e.visible, 1u);
        // One update stands for the next frame. By its end the platform must be at its home height
        // of 1, with the entity's own hook called exactly once on the way.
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
        // The temporary switch raises its platform from 1 to 101 and hides it; the permanent one
        // leaves it at 1.
        EXPECT_FLOAT_EQ(pos[1], c.stays_after_leaving ? 1.0f : 101.0f);
        EXPECT_EQ(pl.be.e.update, counting_update);
    }
}

// Two bodies on one switch, stepping off in either order: a temporary one
// keeps its planks until the last is off; a body told twice counts once.
TEST_F(game_fixture, temporary_switch_lets_go_with_its_last_body)
{
    struct case_ {
        const char  *sw, *pl;
        int         first_off;      // 0 or 1
        bool        up_after_last;
    } cases[] = {
        { "lvl1.T.switch1", "lvl1.T.switch1.platform1", 0, true },
        { "lvl1.T.switch1", "lvl1.T.switch1.platform1", 1, true },
        { "lvl1.P.switch2", "lvl1.P.switch2.platform1", 0, false },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.sw) + ", body " + std::to_string(c.first_off) + " off first");
        game_done(&g);
        game_init(&g);
        // The walkers are not classified: a switch tracks whichever entities it is told about, by
        // pointer.
        body sw(c.sw, 0, 0, 0), pl(c.pl, 4, 1, 0), a("a.dude", 0, 0, 0), b("b.dude", 0, 0, 0);
        body *walkers[2] = { &a, &b };
        classify({ &sw, &pl });
        entity3d *e = &sw.be.e;
        auto on = [&](int i) { e->connect(e, &walkers[i]->be.e, e->connect_priv); };
        auto off = [&](int i) { e->disconnect(e, &walkers[i]->be.e, e->connect_priv); };
        struct switch_obj *sobj = darray_get(g.sobjs, 0);

        // With body 0 off first, the bodies standing go from {0, 1} to {1} to none. Had the
        // repeated on(1) been stored twice, one entry for body 1 would remain at the end and the
        // planks would stay down.
        on(0);
        on(1);
        on(1);
        off(c.first_off);
        EXPECT_TRUE(sobj->connected);
        EXPECT_EQ(pl.be.e.visible, 1u);
        // the one already off stepping off again changes nothing
        off(c.first_off);
        EXPECT_TRUE(sobj->connected);

        // The other index: 1 when body 0 went first, 0 when body 1 did.
        off(1 - c.first_off);
        EXPECT_EQ(sobj->connected, !c.up_after_last);
        EXPECT_EQ(pl.be.e.visible, c.up_after_last ? 0u : 1u);
    }
}

TEST_F(game_fixture, bodies_discovered_by_proximity_list_rebuilt_on_change)
{
    // Bodies are 2 high: found within 6 units, strictly.
    body a("a.dude", 0, 0, 0, &s), near("b.dude", 5.9f, 0, 0, &s), edge("c.dude", 0, 0, 6, &s);
    classify({ &a, &near, &edge });
    s.control = &a.be.e;

    auto *ca = darray_get(g.cobjs, 0);
    // Updating the controlled body alone measures the others too. In squared distances, b is at
    // 34.81, below 36, and is found; c is at exactly 36 and is not.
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

// Kept at file scope because the hook is a plain function pointer with no data argument to carry a
// test's own state.
static std::vector<std::vector<float>> moved_to;

static void record_moved(struct scene *s, const vec3 pos)
{
    (void)s;
    // The values are copied out, since pos is just a pointer for the length of the call.
    moved_to.push_back({ pos[0], pos[1], pos[2] });
}

// The controlled body reports where it is in every update, not only when
// the list changes: the particle cloud follows it step by step.
TEST_F(game_fixture, controlled_body_reports_every_move)
{
    body a("a.dude", 0, 0, 0, &s), b("b.dude", 1, 0, 0, &s);
    classify({ &a, &b });
    s.control = &a.be.e;
    moved_to.clear();
    game_control_moved = record_moved;

    for (int i = 0; i < 3; i++) {
        vec3 pos = { (float)i, 0.0f, 2.0f };
        transform_set_pos(&a.be.e.xform, pos);
        game_character_update(&g, &s, darray_get(g.cobjs, 0), 0.016f);
        // The other body is updated as well, to show that it reports nothing: six updates must
        // give three entries, all of them a's.
        game_character_update(&g, &s, darray_get(g.cobjs, 1), 0.016f);
    }
    // The hook is shared by the whole process, so it is cleared before later tests run.
    game_control_moved = nullptr;
    std::vector<std::vector<float>> want = { { 0, 0, 2 }, { 1, 0, 2 }, { 2, 0, 2 } };
    EXPECT_EQ(moved_to, want);
}

TEST_F(game_fixture, enter_switches_between_discovered_bodies_only)
{
    body a("a.dude", 0, 0, 0, &s), b("b.dude", 1, 0, 0, &s), c("c.dude", 100, 0, 0, &s);
    classify({ &a, &b, &c });
    s.control = &a.be.e;
    game_character_update(&g, &s, darray_get(g.cobjs, 0), 0.016f);

    // From a the next is b; from b the search passes undiscovered c, wraps round to a, and then
    // reaches b again.
    const entity3d *seen[] = { &b.be.e, &a.be.e, &b.be.e };
    for (const entity3d *want : seen) {
        game_character_next(&g, &s);
        EXPECT_EQ(s.control, want);
    }
}

TEST_F(game_fixture, enter_with_one_discovered_body_comes_back)
{
    body a("a.dude", 0, 0, 0, &s), far1("b.dude", 50, 0, 0, &s), far2("c.dude", 0, 0, 50, &s);
    classify({ &a, &far1, &far2 });
    s.control = &a.be.e;
    game_character_update(&g, &s, darray_get(g.cobjs, 0), 0.016f);
    char before[512], after[512];
    game_body_list(&g, &s, before, sizeof(before));

    // The search passes both undiscovered bodies and arrives back where it began, so control, and
    // with it the marker, must not change.
    game_character_next(&g, &s);
    EXPECT_EQ(s.control, &a.be.e);
    EXPECT_FALSE(game_character_update(&g, &s, darray_get(g.cobjs, 0), 0.016f));
    game_body_list(&g, &s, after, sizeof(after));
    EXPECT_STREQ(after, before);
    EXPECT_STREQ(after, "> a.dude <");
}

TEST_F(game_fixture, list_marker_moves_with_control)
{
    body a("a.dude", 0, 0, 0, &s), b("b.dude", 1, 0, 0, &s);
    classify({ &a, &b });
    s.control = &a.be.e;
    game_character_update(&g, &s, darray_get(g.cobjs, 0), 0.016f);
    char buf[512];
    game_body_list(&g, &s, buf, sizeof(buf));
    EXPECT_STREQ(buf, "> a.dude <\nb.dude");

    game_character_next(&g, &s);
    ASSERT_EQ(s.control, &b.be.e);
    // The newly controlled body's next update finds the marker elsewhere.
    EXPECT_TRUE(game_character_update(&g, &s, darray_get(g.cobjs, 1), 0.016f));
    game_body_list(&g, &s, buf, sizeof(buf));
    EXPECT_STREQ(buf, "a.dude\n> b.dude <");
    // The marker is remembered as the character, not as its entity.
    EXPECT_EQ(g.control, &b.ch);
}

TEST_F(game_fixture, platforms_join_the_first_switch_of_a_name)
{
    body first("lvl1.T.switch1", 0, 0, 0), second("lvl1.T.switch1", 5, 0, 0);
    body p1("lvl1.T.switch1.platform1", 1, 0, 0), p2("lvl1.T.switch1.platform2", 2, 0, 0);
    body walker("walker", 0, 0, 0);
    classify({ &first, &second, &p1, &p2 });

    ASSERT_EQ(darray_count(g.sobjs), 2u);
    // Both switches match the platforms' prefix; the one with the earlier record takes them both.
    EXPECT_EQ(darray_get(g.pobjs, 0)->sobj, darray_get(g.sobjs, 0));
    EXPECT_EQ(darray_get(g.pobjs, 1)->sobj, darray_get(g.sobjs, 0));
    EXPECT_TRUE(list_empty(&darray_get(g.sobjs, 1)->platforms));

    // The second switch of the name brings nothing down.
    entity3d *e = &second.be.e;
    e->connect(e, &walker.be.e, e->connect_priv);
    EXPECT_EQ(p1.be.e.visible, 0u);
    EXPECT_EQ(p2.be.e.visible, 0u);
    e = &first.be.e;
    e->connect(e, &walker.be.e, e->connect_priv);
    EXPECT_EQ(p1.be.e.visible, 1u);
    EXPECT_EQ(p2.be.e.visible, 1u);
}

TEST_F(game_fixture, enter_ends_without_discovered_bodies)
{
    // Characters without body records, and no controlled one yet.
    body x("x", 0, 0, 0, &s), y("y", 0, 0, 0, &s);
    classify({ &x, &y });
    // No character here qualifies and there is no current one to return to, so the search could
    // run on for ever without its limit of one pass. The test asks that some character gets
    // control, not which.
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
    // Starts as if the intro had been shown. The ending moves main_state on by one, so it reaches
    // 2 from here; from 0 it would reach 1.
    g.main_state = 1;

    // At -129.9 the body is just above the limit of -130, which itself counts as fallen.
    game_character_update(&g, &s, darray_get(g.cobjs, 1), 0.016f);
    EXPECT_EQ(g.main_state, 1);
    EXPECT_FLOAT_EQ(s.limbo_height, 70.0f);

    vec3 fall = { 50, -130.0f, 0 };
    transform_set_pos(&b.be.e.xform, fall);
    // Body b stays at the limit for three rounds. If each update counted as a new fall, main_state
    // would run past 2.
    for (int i = 0; i < 3; i++) {
        game_character_update(&g, &s, darray_get(g.cobjs, 1), 0.016f);
        game_character_update(&g, &s, darray_get(g.cobjs, 0), 0.016f);
    }
    // A body other than the controlled one ends the game, once.
    EXPECT_EQ(g.main_state, 2);
    EXPECT_FLOAT_EQ(s.limbo_height, game_ending_limbo);
}

TEST_F(game_fixture, ending_camera_turns_per_second)
{
    // Already below the ending height, so the first update both ends the game and begins the turn.
    body a("a.dude", 0, -200.0f, 0, &s);
    classify({ &a });
    s.control = &a.be.e;
    struct camera cam;
    memset((void *)&cam, 0, sizeof(cam));
    transform_init(&cam.xform);
    // Other tests end the game with s.camera still NULL, so the update has to cope with both
    // cases.
    s.camera = &cam;

    // Two frames of 0.5 s turn as far as one of 1 s, whatever the frame rate.
    vec3 angles;
    game_character_update(&g, &s, darray_get(g.cobjs, 0), 0.5f);
    game_character_update(&g, &s, darray_get(g.cobjs, 0), 0.5f);
    transform_rotation(&cam.xform, angles, true);
    // The rate is -(90 / 320) * 60 = -16.875 degrees per second, so each half-second step adds
    // -8.4375.
    EXPECT_NEAR(angles[1], game_ending_turn, 0.01f);
}

// What game_frame asked the on-screen display to show, in order.
static std::vector<std::vector<std::string>> osd_shown;

static struct ui_widget *record_osd(struct ui *ui, const struct ui_widget_builder *uwb,
                                    const char **lines, unsigned int nr_lines)
{
    (void)ui;
    EXPECT_EQ(uwb, nullptr);    // the display's own layout
    // Copies the lines into strings, so the record does not depend on the caller's array.
    osd_shown.emplace_back(lines, lines + nr_lines);
    return nullptr;
}

struct game_frame_fixture : game_fixture {
    // Initialised when the fixture is constructed, before SetUp puts the recorder in place, so it
    // holds the real function.
    decltype(game_osd_new) saved_osd_new = game_osd_new;

    void SetUp() override
    {
        game_fixture::SetUp();
        osd_shown.clear();
        game_osd_new = record_osd;
    }
    void TearDown() override
    {
        game_osd_new = saved_osd_new;
        game_fixture::TearDown();
    }

    // Run frames; between them, body a is at the given height.
    void frames(body &a, const std::vector<float> &heights)
    {
        // One height is one frame. The update runs before game_frame, so a fall is shown in the
        // same pass: with heights 0 and -130, the first takes main_state from 0 to 1 with the
        // intro, the second to 2 in the update and to 3 with the outro.
        for (float y : heights) {
            vec3 pos = { 0.0f, y, 0.0f };
            transform_set_pos(&a.be.e.xform, pos);
            game_character_update(&g, &s, darray_get(g.cobjs, 0), 0.016f);
            game_frame(&g, nullptr);
        }
    }
};

// Spelled out here instead of read from game_intro_texts, so a change to the texts shows up as a
// failure.
static const std::vector<std::string> intro = { "Arrows to move the camera", "WASD to move the character",
                                                "Enter to switch bodies", "Have fun" };
static const std::vector<std::string> outro = { "Thank you for playing!", "The End" };

TEST_F(game_frame_fixture, intro_and_outro_once_each)
{
    struct case_ {
        const char                                      *what;
        bool                                            before_first_frame; // fall before frame 1
        std::vector<float>                              heights;
        std::vector<std::vector<std::string>>           shown;
        int                                             state;
    } cases[] = {
        { "playing without a fall", false, { 0, 0, -129.9f, 0 }, { intro }, 1 },
        { "a fall, and the body stays down", false, { 0, -130.0f, -200.0f, -300.0f }, { intro, outro }, 3 },
        { "a fall, recovered, and another", false, { 0, -130.0f, 0, -131.0f, 0 }, { intro, outro }, 3 },
        { "a fall before the first frame", true, { -200.0f, -200.0f }, {}, 1 },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        game_done(&g);
        game_init(&g);
        osd_shown.clear();
        // A row that ended the game left this at infinity, and game_init does not touch the scene.
        s.limbo_height = 70.0f;
        body a("a.dude", 0, 0, 0, &s);
        classify({ &a });
        s.control = &a.be.e;

        // A fall in state 0 moves it to 1, which game_frame takes as the intro already shown. The
        // ending happens once, so state 2 is not reached and the outro does not come either.
        if (c.before_first_frame) {
            vec3 down = { 0.0f, -140.0f, 0.0f };
            transform_set_pos(&a.be.e.xform, down);
            game_character_update(&g, &s, darray_get(g.cobjs, 0), 0.016f);
            EXPECT_EQ(g.main_state, 1);
        }
        frames(a, c.heights);
        EXPECT_EQ(osd_shown, c.shown);
        EXPECT_EQ(g.main_state, c.state);
        // Body a is destroyed at the end of this pass; without the reset, the next row's body
        // would be linked to a dead one.
        list_init(&s.characters);
    }
}

} // namespace
