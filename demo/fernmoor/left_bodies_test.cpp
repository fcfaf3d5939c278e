// The game's own level: bodies the player leaves behind. The game runs as a
// player starts it; each test sets its bodies down where its story begins,
// then plays on with the left stick, E (jump) and Enter, and reads the bodies'
// positions and the second switch's state. Positions come from
// tools/assets/level.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <sstream>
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
const char *const frost = "Frost dude";
const char *const switch2 = "moor.T.switch2";
const char *const switch3 = "moor.T.switch3";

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
// The third island's centre and its switch, whose planks cross east.
const xz isle3 = { 28.0f, -28.0f };
const xz switch3_at = { 24.0f, -32.0f };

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

// Bodies stood on a temporary switch's planks far enough that all they
// remember of where they stood is on them; the holder steps off and the
// planks go. Each must come back on ground within a few seconds, on the
// island it stepped onto the planks from, and walk again once in control;
// the ending must not play.
TEST(left_bodies, body_on_planks_that_go_comes_back_on_ground_and_walks)
{
    struct row {
        const char  *body;
        const char  *sw;
        xz          switch_at;
        xz          holder_off;     // where the holder walks off the switch
        xz          isle;           // the island it steps onto the planks from
        xz          from;           // set down there, near that island's rim
        xz          onto;           // walked towards until past `stop`
        float       stop;           // along the planks: z for switch 2, x for switch 3
    } rows[] = {
        { ember, switch2, switch2_at, { 29.0f, 1.0f }, isle2, { 28.0f, -6.0f }, { 28.0f, -30.0f }, -10.5f },
        { ember, switch2, switch2_at, { 29.0f, 1.0f }, isle2, { 28.0f, -6.0f }, { 28.0f, -30.0f }, -13.0f },
        { ember, switch2, switch2_at, { 29.0f, 1.0f }, isle2, { 28.0f, -6.0f }, { 28.0f, -30.0f }, -17.0f },
        { frost, switch3, switch3_at, { 27.0f, -29.0f }, isle3, { 33.0f, -28.0f }, { 60.0f, -28.0f }, 41.0f },
    };
    // Below this a body is falling; past lost_y it is no more caught.
    const float fallen_y = -5.0f, lost_y = -90.0f;

    struct outcome {
        std::string what;
        float       stood = NAN;    // its height on the planks
        bool        fell = false, lost = false, ended = false, back = false;
        vec3        rest = {};
        float       ground = NAN, moved = 0.0f;
    };
    std::vector<outcome> out(std::size(rows));

    std::vector<step> steps = moss_holds_switch2();
    for (size_t i = 0; i < std::size(rows); i++) {
        const row &r = rows[i];
        outcome *o = &out[i];
        std::ostringstream what;
        what << r.body << " on " << r.sw << "'s planks, stopped at " << r.stop;
        o->what = what.str();
        bool along_z = r.sw == switch2;
        auto past = [r, along_z](const vec3 pos) {
            return along_z ? pos[2] <= r.stop : pos[0] >= r.stop;
        };

        steps.push_back(set_down(moss, r.switch_at));
        steps.push_back(take_control(moss));
        steps.push_back({ o->what + ": the switch brings its planks down", 10.0, [r](play &p) {
                             (void)p;
                             return level_planks_down(level_switch(r.sw));
                         } });
        // beside Moss first, so that he finds it
        steps.push_back(set_down(r.body, { r.switch_at.x + 1.5f, r.switch_at.z }));
        steps.push_back(wait(0.5));
        steps.push_back(set_down(r.body, r.from));
        steps.push_back(take_control(r.body));
        steps.push_back(walk(o->what + ": walks onto the planks", r.onto, [r, past](play &p) {
            (void)p;
            vec3 pos;
            where(r.body, pos);
            return past(pos);
        }));
        steps.push_back({ o->what + ": stands on the planks", 5.0, [r, o](play &p) {
                             struct character *ch = character_of(r.body);
                             if (!p.after(1.0) || ch->state != CS_IDLE)
                                 return false;
                             vec3 pos;
                             where(r.body, pos);
                             o->stood = pos[1];
                             return true;
                         } });
        steps.push_back(take_control(moss));
        steps.push_back(walk(o->what + ": Moss steps off the switch", r.holder_off, [r](play &p) {
            (void)p;
            return planks_gone(level_switch(r.sw));
        }));
        // 70 units of fall take 3.8 s
        steps.push_back({ o->what + ": falls and comes back", 15.0, [r, o, fallen_y, lost_y](play &p) {
                             struct character *ch = character_of(r.body);
                             vec3 pos;
                             where(r.body, pos);
                             o->fell |= pos[1] < fallen_y;
                             o->ended |= game_get()->ending;
                             // Lost: set it down again, so the ending does
                             // not play and the rows after start from a
                             // game still under way.
                             if (pos[1] < lost_y) {
                                 o->lost = true;
                                 place(level_body(r.body), r.isle);
                                 return true;
                             }
                             if (!o->fell || ch->airborne || ch->state != CS_IDLE)
                                 return false;
                             if (!p.after(1.0))
                                 return false;
                             o->back = true;
                             vec3_dup(o->rest, pos);
                             o->ground = ground_at(level_body(r.body), pos[0], pos[2], pos[1] + 1.0f);
                             return true;
                         } });
        steps.push_back(take_control(r.body));
        auto from = std::make_shared<std::array<float, 3>>();
        steps.push_back({ o->what + ": walks again", 2.0, [r, o, from](play &p) {
                             vec3 pos;
                             where(r.body, pos);
                             if (p.mark < 0)
                                 std::copy(pos, pos + 3, from->begin());
                             if (p.after(1.0)) {
                                 vec3 d = { pos[0] - (*from)[0], 0.0f, pos[2] - (*from)[2] };
                                 o->moved = vec3_len(d);
                                 o->ended |= game_get()->ending;
                                 return true;
                             }
                             walk_towards(p.ctx, r.isle);
                             return false;
                         } });
    }
    ASSERT_TRUE(run(steps));

    for (size_t i = 0; i < std::size(rows); i++) {
        const outcome &o = out[i];
        SCOPED_TRACE(o.what);
        EXPECT_NEAR(o.stood, 0.03f, 0.1f) << "did not stand on a plank";
        EXPECT_TRUE(o.fell) << "did not fall when the planks went";
        EXPECT_FALSE(o.lost) << "fell past any catch";
        EXPECT_FALSE(o.ended) << "the ending played";
        EXPECT_TRUE(o.back) << "did not come back to stand";
        if (!o.back)
            continue;
        EXPECT_LT(dist_xz(o.rest, rows[i].isle), isle2_radius + 1.5f)
            << "came back off its island, at (" << o.rest[0] << ", " << o.rest[1] << ", "
            << o.rest[2] << ")";
        EXPECT_NEAR(o.rest[1], o.ground, 0.05f) << "not on top of the ground";
        EXPECT_GT(o.moved, 0.5f) << "the stick did not move it";
    }
}

} // namespace
