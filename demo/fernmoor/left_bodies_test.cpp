// The game's own level: bodies the player leaves behind. The game runs as a
// player starts it; each test sets its bodies down where its story begins,
// then plays on with the left stick, E (jump) and Enter, and reads the bodies'
// positions and the second switch's state. Positions come from
// tools/assets/level.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/character.h"
#include "core/transform.h"
#include "demo/fernmoor/game.h"
#include "demo/fernmoor/level_play.h"
#include "demo/fernmoor/level_story.h"

namespace {

const char *const moss  = "Moss dude";
const char *const ember = "Ember dude";
const char *const switch2 = "moor.T.switch2";

// The second island's centre, its switch, and a point on the switch's
// planks over the gap north of it.
const xz isle2 = { 28.0f, 0.0f };
const float isle2_radius = 8.4f;    // its edge is nowhere nearer its centre
const xz switch2_at = { 33.0f, 4.0f };
const xz on_planks = { 28.0f, -11.0f };
// Ember's start and Moss beside it; a spot 0.8 short of the island's east
// rim, and a point past the rim due east of it.
const xz ember_spot = { 34.0f, -3.0f };
const xz moss_near = { 31.0f, -3.0f };
const xz near_east_rim = { 34.0f, -6.0f };
const xz past_east_rim = { 45.0f, -6.0f };

// -- the level as a player sees it --------------------------------------------

// Raised out of reach and hidden, as a switch lets go of them.
bool planks_gone(struct switch_obj *sobj)
{
    return level_planks_at(sobj, 100.0f);
}

// What became of the second switch and its planks.
struct planks_seen {
    bool    down = false, gone = false, connected = false;
};

step note_planks(const std::string &what, planks_seen *out)
{
    return { what, 1.0, [out](play &p) {
                (void)p;
                struct switch_obj *sobj = level_switch(switch2);
                out->down = level_planks_down(sobj);
                out->gone = planks_gone(sobj);
                out->connected = sobj->connected;
                return true;
            } };
}

// Moss holds the second switch; Ember is found and walked, so both have
// left their start pose.
std::vector<step> moss_holds_switch2()
{
    return {
        set_down(moss, switch2_at),
        { "the second switch brings its planks down", 10.0, [](play &p) {
             (void)p;
             return level_switch(switch2)->connected && level_planks_down(level_switch(switch2));
         } },
        set_down(ember, { 34.0f, 1.0f }),
        take_control(ember),
        walk("Ember wakes and walks a little", { 36.0f, 1.0f }, [](play &p) { return p.after(0.5); }),
    };
}

// -- the stories -----------------------------------------------------------------

// Ember stands on the second switch's planks; Moss steps off the switch and
// the planks go: Ember must fall, not stand in the air.
TEST(left_bodies, body_on_planks_falls_when_the_switch_lets_go)
{
    float before = NAN, after = NAN;

    std::vector<step> steps = moss_holds_switch2();
    steps.push_back(set_down(ember, on_planks));
    steps.push_back(wait(1.0));
    steps.push_back({ "Ember stands on a plank", 1.0, [&](play &p) {
                         (void)p;
                         vec3 pos;
                         where(ember, pos);
                         before = pos[1];
                         return true;
                     } });
    steps.push_back(take_control(moss));
    steps.push_back(walk("Moss steps off the switch", { 29.0f, 1.0f },
                         [](play &p) { (void)p; return planks_gone(level_switch(switch2)); }));
    steps.push_back({ "Ember falls", 3.0, [&](play &p) {
                         vec3 pos;
                         where(ember, pos);
                         after = pos[1];
                         return p.after(2.0);
                     } });
    ASSERT_TRUE(run(steps));

    EXPECT_NEAR(before, 0.03f, 0.1f) << "Ember did not stand on the plank";
    // Two seconds of free fall take a body some 19 units down.
    EXPECT_LT(after, before - 5.0f) << "Ember stayed in the air when the planks went";
}

// Moss and Ember both stand on the second switch. The first to step off
// leaves the planks down; when the second steps off they go.
TEST(left_bodies, temporary_switch_holds_while_any_body_stands_on_it)
{
    // Side by side on the switch, each with its own way off that crosses
    // neither the other nor the rim: Moss west, Ember north.
    struct on_switch {
        const char  *name;
        xz          at, off;
    } moss_on = { moss, { 32.5f, 4.0f }, { 29.0f, 4.0f } },
      ember_on = { ember, { 33.5f, 4.0f }, { 33.5f, 0.0f } };
    struct order {
        const on_switch *first, *second;
    } orders[] = { { &ember_on, &moss_on }, { &moss_on, &ember_on } };

    // The switch after the first and after the second stepped off, by order.
    planks_seen seen[2][2];

    // Off once its centre is clear of the switch stone (2.2 across).
    auto off = [](const on_switch *b) {
        return [b](play &p) {
            vec3 pos;
            where(b->name, pos);
            return p.after(0.1) && dist_xz(pos, switch2_at) > 2.0f;
        };
    };

    std::vector<step> steps = moss_holds_switch2();
    for (size_t i = 0; i < 2; i++) {
        const order &o = orders[i];
        std::string who = std::string(" (") + o.first->name + " first)";
        steps.push_back(set_down(moss, moss_on.at));
        steps.push_back(set_down(ember, ember_on.at));
        steps.push_back(take_control(o.first->name));
        steps.push_back({ "both stand on the switch" + who, 10.0, [](play &p) {
                             struct switch_obj *sobj = level_switch(switch2);
                             return sobj->connected && level_planks_down(sobj) &&
                                    character_of(moss)->collision == sobj->entity &&
                                    character_of(ember)->collision == sobj->entity && p.after(0.5);
                         } });
        steps.push_back(walk("the first steps off" + who, o.first->off, off(o.first)));
        steps.push_back(wait(1.0));
        steps.push_back(note_planks("the planks after the first" + who, &seen[i][0]));
        steps.push_back(take_control(o.second->name));
        steps.push_back(walk("the second steps off" + who, o.second->off, off(o.second)));
        steps.push_back(wait(0.5));
        steps.push_back(note_planks("the planks after the second" + who, &seen[i][1]));
    }
    EXPECT_TRUE(run(steps));

    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(std::string(orders[i].first->name) + " steps off first");
        EXPECT_TRUE(seen[i][0].down) << "the planks went with a body still on the switch";
        EXPECT_TRUE(seen[i][0].connected);
        EXPECT_TRUE(seen[i][1].gone) << "the planks stayed with nobody on the switch";
        EXPECT_FALSE(seen[i][1].connected);
    }
}

// Ember jumps; 0.35 s later control passes to Moss. Ember must come down
// onto the grass, not into it, and then stay where she landed.
TEST(left_bodies, body_handed_over_mid_jump_lands_and_stays)
{
    float ground = NAN;
    vec3 rest = {}, later = {};

    std::vector<step> steps = {
        set_down(moss, moss_near),
        set_down(ember, ember_spot),
        take_control(ember),
        walk("Ember wakes and walks a little", { 36.0f, -3.0f }, [](play &p) { return p.after(0.5); }),
        { "Ember stands", 5.0, [](play &p) {
             return character_of(ember)->state == CS_IDLE && p.after(1.0);
         } },
        { "Ember jumps", 1.0, [](play &p) {
             level_press_key(p.ctx, GLFW_KEY_E);
             return true;
         } },
        { "0.35 s into the jump", 1.0, [](play &p) { return p.after(0.35); } },
        { "Enter", 1.0, [](play &p) {
             level_press_key(p.ctx, GLFW_KEY_ENTER);
             return true;
         } },
        { "control has passed to Moss", 1.0, [](play &p) { return controls(p.ctx, moss); } },
        { "Ember comes down", 5.0, [&](play &p) {
             if (!p.after(3.0))
                 return false;
             where(ember, rest);
             ground = ground_at(level_body(ember), rest[0], rest[2], rest[1] + 1.0f);
             return true;
         } },
        { "twenty seconds on", 25.0, [&](play &p) {
             if (!p.after(20.0))
                 return false;
             where(ember, later);
             return true;
         } },
    };
    ASSERT_TRUE(run(steps));

    ASSERT_FALSE(std::isnan(ground)) << "no ground under Ember";
    EXPECT_NEAR(rest[1], ground, 0.05f) << "Ember is not on top of the ground";
    vec3 moved;
    vec3_sub(moved, later, rest);
    EXPECT_LT(vec3_len(moved), 0.1f) << "Ember moved by herself from (" << rest[0] << ", "
                                     << rest[1] << ", " << rest[2] << ") to (" << later[0] << ", "
                                     << later[1] << ", " << later[2] << ")";
}

// Ember walks off the second island's east rim; control passes to Moss
// while she falls. The fall recovery puts her back where she first walked,
// near the rim: she must land there and stay, and the ending must not play.
TEST(left_bodies, body_handed_over_mid_fall_is_caught_and_stays)
{
    float ground = NAN;
    vec3 caught = {}, later = {};
    bool ended_at_catch = true, ended_later = true;
    int state_later = -1;

    std::vector<step> steps = {
        set_down(moss, moss_near),
        set_down(ember, near_east_rim),
        take_control(ember),
        walk("Ember walks off the east rim", past_east_rim,
             [](play &p) {
                 (void)p;
                 vec3 pos;
                 where(ember, pos);
                 return pos[1] < -1.0f;
             }),
        { "Enter", 1.0, [](play &p) {
             level_press_key(p.ctx, GLFW_KEY_ENTER);
             return true;
         } },
        { "control has passed to Moss", 1.0, [](play &p) { return controls(p.ctx, moss); } },
        // 70 units of fall take 3.8 s
        { "Ember is caught", 10.0, [](play &p) {
             (void)p;
             vec3 pos;
             where(ember, pos);
             return pos[1] > -1.0f;
         } },
        { "Ember lands", 3.0, [&](play &p) {
             if (!p.after(2.0))
                 return false;
             where(ember, caught);
             ground = ground_at(level_body(ember), caught[0], caught[2], caught[1] + 1.0f);
             ended_at_catch = game_get()->ending;
             return true;
         } },
        { "twenty seconds on", 25.0, [&](play &p) {
             if (!p.after(20.0))
                 return false;
             where(ember, later);
             ended_later = game_get()->ending;
             state_later = game_get()->main_state;
             return true;
         } },
    };
    EXPECT_TRUE(run(steps));

    EXPECT_FALSE(ended_at_catch);
    EXPECT_FALSE(ended_later) << "the ending played with Moss standing on the island";
    EXPECT_EQ(state_later, 1) << "the closing texts came";
    EXPECT_LT(dist_xz(caught, isle2), isle2_radius + 1.5f)
        << "Ember did not come to rest on the island where she was put back, but at ("
        << caught[0] << ", " << caught[1] << ", " << caught[2] << ")";
    EXPECT_NEAR(caught[1], ground, 0.05f) << "Ember is not on top of the ground";
    vec3 moved;
    vec3_sub(moved, later, caught);
    EXPECT_LT(vec3_len(moved), 0.1f) << "Ember left the spot she was caught at, (" << caught[0]
                                     << ", " << caught[1] << ", " << caught[2] << "), for ("
                                     << later[0] << ", " << later[1] << ", " << later[2] << ")";
}

} // namespace
