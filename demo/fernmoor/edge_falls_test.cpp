// The game's own level: the Moss dude at edges. The game runs as a player
// starts it; each case sets him down with nothing remembered of where he
// stood, then plays on with the left stick (the right trigger to run) and
// the jump key. He walks along the south side of the first bridge's first
// plank, his centre just outside its edge, where he stands on one ground
// ray; and he jumps off the first island's south rim right after a catch,
// or after only jumping in place. Whatever he does, he must cross, or fall
// and be caught back onto ground, stand on top of it and walk again; the
// ending must not play. Positions come from tools/assets/level.py.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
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

const char *const moss = "Moss dude";
const char *const switch1 = "moor.P.switch1";
const xz switch1_at = { 4.0f, -4.0f };
// The first island's centre and the second's; the first bridge joins them
// along x, its planks 3 wide (z -1.5 .. 1.5) from x 7.5 to 20.5.
const xz isle1 = { 0.0f, 0.0f }, isle2 = { 28.0f, 0.0f };
const float across_x = 22.0f;   // on the second island, past the bridge
// Below this a body is falling; the catch puts it back above it. Past lost_y
// no catch comes any more.
const float fallen_y = -20.0f, caught_y = -1.0f, lost_y = -90.0f;

// What became of one case.
struct outcome {
    std::string what;
    bool        crossed = false, caught = false, lost = false, ended = false;
    vec3        last = {};          // where he was when the case gave up or ended
    int         state = -1;
    bool        airborne = true;
    float       ground = NAN;       // the top under where he came to rest
    vec3        rest = {};
    float       moved = 0.0f;       // under the stick, after coming to rest
    int         catches = 0;

    std::string where() const
    {
        std::ostringstream o;
        o << what << ": at (" << last[0] << ", " << last[1] << ", " << last[2] << ") "
          << character_state_string[state < 0 ? 0 : state] << (airborne ? ", airborne" : "");
        return o.str();
    }
};

void forget_spots(struct character *ch)
{
    ch->history = {};
}

void note(outcome *out)
{
    struct character *ch = character_of(moss);
    where(moss, out->last);
    out->state = ch->state;
    out->airborne = ch->airborne;
    out->ended |= game_get()->ending;
}

// The first bridge comes down under Moss on its switch, for good.
std::vector<step> bridge_down()
{
    return {
        set_down(moss, switch1_at),
        { "the first switch brings its planks down", 10.0, [](play &p) {
             (void)p;
             return level_planks_down(level_switch(switch1));
         } },
    };
}

// Moss set down at `at`, standing, nothing remembered.
step set_down_fresh(xz at)
{
    return { std::string(moss) + " set down afresh", 1.0, [at](play &p) {
                (void)p;
                place(level_body(moss), at);
                forget_spots(character_of(moss));
                return true;
            } };
}

// Counts the falls Moss is caught from while `go` steers him; done once he
// is caught `catches` times, or crosses when `cross` is set; gives up when
// he falls past any catch, or after `seconds` (hanging in the air).
step fall_or_cross(outcome *out, double seconds, int catches, bool cross,
                   std::function<void(play &, bool just_caught)> go)
{
    auto falling = std::make_shared<bool>(false);
    return { out->what + ": crosses or is caught", seconds + 1.0,
             [=](play &p) {
                 vec3 pos;
                 where(moss, pos);
                 bool just_caught = false;
                 if (pos[1] < fallen_y) {
                     *falling = true;
                 } else if (*falling && pos[1] > caught_y) {
                     *falling = false;
                     out->catches++;
                     just_caught = true;
                 }
                 out->caught = out->catches >= catches;
                 out->lost = pos[1] < lost_y;
                 out->crossed = cross && pos[0] > across_x && !character_of(moss)->airborne;
                 note(out);
                 // Lost: set him down again, so the ending does not play
                 // and the cases after start from a game still under way.
                 if (out->lost)
                     place(level_body(moss), isle1);
                 if (out->caught || out->crossed || out->lost || p.after(seconds))
                     return true;
                 go(p, just_caught);
                 return false;
             } };
}

// Moss, let go, comes to rest; then walks for a second towards the middle
// of the island nearer him.
std::vector<step> rest_and_walk(outcome *out)
{
    auto from = std::make_shared<std::array<float, 3>>();
    return {
        { out->what + ": comes to rest", 3.0, [out](play &p) {
             if (!p.after(2.0))
                 return false;
             note(out);
             vec3_dup(out->rest, out->last);
             out->ground = ground_at(level_body(moss), out->rest[0], out->rest[2],
                                     out->rest[1] + 1.0f);
             return true;
         } },
        { out->what + ": walks again", 2.0, [out, from](play &p) {
             vec3 pos;
             where(moss, pos);
             if (p.mark < 0)
                 std::copy(pos, pos + 3, from->begin());
             if (p.after(1.0)) {
                 vec3 d = { pos[0] - (*from)[0], 0.0f, pos[2] - (*from)[2] };
                 out->moved = vec3_len(d);
                 note(out);
                 return true;
             }
             walk_towards(p.ctx, dist_xz(pos, isle1) < dist_xz(pos, isle2) ? isle1 : isle2);
             return false;
         } },
    };
}

void expect_landed_and_walks(const outcome &o)
{
    SCOPED_TRACE(o.where());
    EXPECT_FALSE(o.ended) << "the ending played";
    EXPECT_FALSE(std::isnan(o.ground)) << "no ground under where he came to rest";
    EXPECT_NEAR(o.rest[1], o.ground, 0.05f) << "not on top of the ground";
    EXPECT_GT(o.moved, 0.5f) << "the stick did not move him";
}

// Walked and run east along plank 1's south side, his centre 0.27 to 0.33
// outside its edge: he crosses, or falls and is caught onto ground; either
// way he stands and walks again.
TEST(edge_falls, along_the_side_of_the_first_plank)
{
    struct row {
        float   z;
        bool    run;
    };
    std::vector<row> rows;
    for (bool run : { false, true })
        for (float z : { 1.77f, 1.79f, 1.8f, 1.81f, 1.83f })
            rows.push_back({ z, run });

    std::vector<outcome> out(rows.size());
    std::vector<step> steps = bridge_down();
    for (size_t i = 0; i < rows.size(); i++) {
        const row &r = rows[i];
        outcome *o = &out[i];
        std::ostringstream what;
        what << (r.run ? "run" : "walked") << " at z " << r.z;
        o->what = what.str();

        steps.push_back(set_down_fresh({ 4.0f, r.z }));
        steps.push_back(wait(0.5));
        steps.push_back(fall_or_cross(o, 25.0, 1, true, [r](play &p, bool) {
            walk_towards(p.ctx, { 40.0f, r.z }, r.run);
        }));
        for (step &st : rest_and_walk(o))
            steps.push_back(st);
    }
    ASSERT_TRUE(run(steps));

    for (const outcome &o : out) {
        SCOPED_TRACE(o.where());
        EXPECT_TRUE(o.crossed || o.caught) << "neither crossed nor fell and was caught"
                                           << (o.lost ? ": lost" : "");
        expect_landed_and_walks(o);
    }
}

// Off the first island's south rim: a jump and a step right after a catch,
// and after only jumping in place, are caught like any other fall.
TEST(edge_falls, off_the_rim_after_a_catch_or_after_jumping_in_place)
{
    const xz near_rim = { -3.0f, 7.0f }, past_rim = { -3.0f, 30.0f };
    struct row {
        const char  *what;
        int         jumps_in_place;
        int         catches;
        bool        jump_off;   // with the jump key held as well
    } rows[] = {
        { "caught, then jumps off at once", 0, 2, true },
        { "caught, then steps off at once", 0, 2, false },
        { "jumped in place, then jumps off", 3, 1, true },
        { "jumped in place, then walks off", 3, 1, false },
    };

    std::vector<outcome> out(std::size(rows));
    std::vector<step> steps;
    for (size_t i = 0; i < std::size(rows); i++) {
        const row &r = rows[i];
        outcome *o = &out[i];
        o->what = r.what;

        steps.push_back(set_down_fresh(near_rim));
        steps.push_back(wait(0.5));
        for (int j = 0; j < r.jumps_in_place; j++) {
            steps.push_back({ o->what + ": jumps in place", 1.0, [](play &p) {
                                 level_press_key(p.ctx, GLFW_KEY_E);
                                 return true;
                             } });
            steps.push_back({ o->what + ": lands", 5.0, [](play &p) {
                                 struct character *ch = character_of(moss);
                                 return p.after(0.5) && ch->state == CS_IDLE && !ch->airborne;
                             } });
        }
        // The stick held south all the way; with the jump key too, held
        // from the start and again for a second after each catch.
        auto since_catch = std::make_shared<double>(0.0);
        auto go = [r, past_rim, since_catch](play &p, bool just_caught) {
            if (just_caught || *since_catch == 0.0)
                *since_catch = p.world;
            if (r.jump_off && p.world - *since_catch < 1.0)
                level_press_key(p.ctx, GLFW_KEY_E);
            walk_towards(p.ctx, past_rim);
        };
        steps.push_back(fall_or_cross(o, 30.0, r.catches, false, go));
        for (step &st : rest_and_walk(o))
            steps.push_back(st);
    }
    ASSERT_TRUE(run(steps));

    for (const outcome &o : out) {
        SCOPED_TRACE(o.where());
        EXPECT_TRUE(o.caught) << "caught " << o.catches << " times"
                              << (o.lost ? ", then lost" : "");
        expect_landed_and_walks(o);
    }
}

} // namespace
