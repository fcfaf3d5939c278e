// UI animations: start times, delays, actions, visibility steps and tweens
// at their ends, run through the UI tick on a clock set by the test.
#include "ui_fixture.h"

#include <cmath>
#include <vector>

namespace {

// What a setter received, in order.
std::vector<float> seen;

void record(struct ui_element *uie, float v)
{
    seen.push_back(v);
    ui_element_set_alpha(uie, v);
}

class ui_animations_test : public ui_fixture {
protected:
    struct ui_element *uie = NULL;

    void SetUp() override
    {
        ui_fixture::SetUp();
        if (HasFatalFailure())
            return;
        seen.clear();
        ui->time = 100.0;
        uie = element(UI_AF_BOTTOM | UI_AF_LEFT, 0, 0, 10, 10);
        ASSERT_NE(uie, nullptr);
    }

    void TearDown() override
    {
        if (uie)
            ref_put_last(uie);
        ui_fixture::TearDown();
    }

    std::vector<double> starts()
    {
        std::vector<double> v;
        struct ui_animation *ua;
        list_for_each_entry(ua, &uie->animations, entry)
            v.push_back(ua->start);
        return v;
    }

    float alpha() { return uie->entity->color[3]; }
};

} // namespace

TEST_F(ui_animations_test, notice_sequence)
{
    uia_skip_duration(uie, 1.0);
    uia_set_visible(uie, 1);
    uia_lin_float(uie, record, 0.0f, 1.0f, true, 1.0);
    uia_skip_duration(uie, 2.0);
    uia_lin_float(uie, record, 1.0f, 0.0f, true, 1.0);
    uia_set_visible(uie, 0);
    EXPECT_EQ(starts(), (std::vector<double>{ 100, 101, 101, 102, 104, 105 }));
    EXPECT_EQ(uie->entity->update, ui_animation_update);

    ui_element_set_visibility(uie, 0);
    tick(101.0);    // the delay is not over at exactly its end
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(uie->force_hidden);

    tick(101.25);   // it is over: shown, fade-in's first frame takes its start value
    EXPECT_FALSE(uie->force_hidden);
    EXPECT_EQ(seen, std::vector<float>{ 0.0f });

    tick(101.5);
    EXPECT_FLOAT_EQ(seen.back(), 0.5f);
    tick(102.0);    // progress 1: exactly the end value
    EXPECT_EQ(seen.back(), 1.0f);
    size_t n = seen.size();
    tick(103.0);    // holding
    EXPECT_EQ(seen.size(), n);

    tick(104.5);
    EXPECT_EQ(seen.back(), 1.0f);
    tick(104.75);
    EXPECT_FALSE(uie->force_hidden);
    tick(105.0);    // the fade-out ends and passes on to the hide in one update
    EXPECT_EQ(seen.back(), 0.0f);
    EXPECT_TRUE(uie->force_hidden);
    EXPECT_TRUE(list_empty(&uie->animations));
    // The update that finds the queue empty puts the plain hook back.
    tick(106.0);
    EXPECT_EQ(uie->entity->update, ui_element_update);
}

TEST_F(ui_animations_test, tweens_at_their_ends)
{
    struct {
        const char  *what;
        bool        cosine;
        float       from, to;
        double      duration;
        std::vector<double> ticks;
        std::vector<float>  want;
    } cases[] = {
        { "linear 0 to 1 past its end", false, 0, 1, 1.0, { 100, 100.5, 103 }, { 0, 0.5f, 1 } },
        { "equal ends: only expiring ends it", false, 5, 5, 1.0, { 100, 100.5, 101, 101.5 },
          { 5, 5, 5, 5 } },
        { "no duration: start value at its start, then its end", false, 2, 8, 0.0,
          { 100, 100, 100.001 }, { 2, 2, 8 } },
        { "cosine eases in and out", true, 0, 10, 2.0, { 100, 101, 102 }, { 0, 5, 10 } },
        { "cosine with equal ends", true, 3, 3, 1.0, { 100, 100.5, 101.5 }, { 3, 3, 3 } },
        { "cosine without duration", true, 1, 4, 0.0, { 100, 100, 100.5 }, { 1, 1, 4 } },
    };

    for (auto &c : cases) {
        seen.clear();
        ui->time = 100.0;
        if (c.cosine)
            uia_cos_float(uie, record, c.from, c.to, true, c.duration, 1.0f, 0.0f);
        else
            uia_lin_float(uie, record, c.from, c.to, true, c.duration);
        for (double t : c.ticks)
            tick(t);
        ASSERT_EQ(seen.size(), c.want.size()) << c.what;
        for (size_t i = 0; i < seen.size(); i++) {
            EXPECT_FALSE(std::isnan(seen[i])) << c.what;
            EXPECT_NEAR(seen[i], c.want[i], 1e-5) << c.what << " at " << i;
        }
        EXPECT_EQ(seen.back(), c.to) << c.what;
        EXPECT_TRUE(list_empty(&uie->animations)) << c.what;
    }
}

TEST_F(ui_animations_test, side_by_side_and_behind)
{
    // A tween beside a delay starts with it and is first run when the delay
    // passes on, expired by then: it applies its end value at once.
    uia_skip_duration(uie, 1.0);
    uia_lin_float(uie, record, 0.0f, 1.0f, false, 1.0);
    EXPECT_EQ(starts(), (std::vector<double>{ 100, 100 }));
    tick(101.5);
    EXPECT_EQ(seen, std::vector<float>{ 1.0f });

    // A move beside a running fade runs every frame and ends on its own value.
    seen.clear();
    uia_lin_float(uie, record, 0.0f, 1.0f, true, 1.0);
    uia_lin_move(uie, UIE_MV_X_OFF, 0.0f, 100.0f, false, 2.0);
    tick(102.0);
    tick(102.5);
    EXPECT_FLOAT_EQ(uie->x_off, 50.0f);
    EXPECT_FLOAT_EQ(uie->actual_x, 50.0f);     // laid out in the same update
    tick(103.0);
    tick(104.0);
    EXPECT_EQ(uie->x_off, 100.0f);
    EXPECT_EQ(seen.back(), 1.0f);
    EXPECT_TRUE(list_empty(&uie->animations));
}

TEST_F(ui_animations_test, moves_drive_each_requested_value)
{
    struct { enum uie_mv mv; float *field; } moves[] = {
        { UIE_MV_X_OFF, &uie->x_off }, { UIE_MV_Y_OFF, &uie->y_off },
        { UIE_MV_WIDTH, &uie->width }, { UIE_MV_HEIGHT, &uie->height },
    };
    for (auto &m : moves) {
        ui->time = 100.0;
        uia_cos_move(uie, m.mv, 10.0f, 30.0f, true, 1.0, 1.0f, 0.0f);
        tick(100.0);
        EXPECT_EQ(*m.field, 10.0f);
        tick(101.5);
        EXPECT_EQ(*m.field, 30.0f);
    }

    // Out of range targets and missing setters are refused: nothing queued.
    std::string err = capture_stderr([&] {
        uia_lin_move(uie, (enum uie_mv)4, 0.0f, 1.0f, true, 1.0);
        uia_cos_move(uie, (enum uie_mv)-1, 0.0f, 1.0f, true, 1.0, 1.0f, 0.0f);
        uia_lin_float(uie, NULL, 0.0f, 1.0f, true, 1.0);
        uia_cos_float(uie, NULL, 0.0f, 1.0f, true, 1.0, 1.0f, 0.0f);
    });
    EXPECT_NE(err.find("invalid move target"), std::string::npos);
    EXPECT_NE(err.find("NULL setter"), std::string::npos);
    EXPECT_TRUE(list_empty(&uie->animations));
}

TEST_F(ui_animations_test, actions_and_skipping)
{
    static int runs;
    runs = 0;
    uia_action(uie, [](struct ui_animation *ua) {
        runs++;
        EXPECT_NE(ui_animation_element(ua), nullptr);
    });
    tick(100.0);
    EXPECT_EQ(runs, 1);

    // Skipping a fade midway: the alpha stays where it was, nothing behind runs.
    uia_lin_float(uie, record, 0.0f, 1.0f, true, 4.0);
    uia_action(uie, [](struct ui_animation *) { runs++; });
    uia_set_visible(uie, 0);
    tick(101.0);
    tick(102.0);
    float at = alpha();
    ui_element_animations_skip(uie);
    tick(102.5);
    EXPECT_EQ(alpha(), at);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(uie->force_hidden);
    EXPECT_TRUE(list_empty(&uie->animations));

    // Dropping an element frees its queue without running it.
    struct ui_element *other = element(UI_AF_CENTER, 0, 0, 1, 1);
    ASSERT_NE(other, nullptr);
    uia_skip_duration(other, 1.0);
    uia_action(other, [](struct ui_animation *) { runs++; });
    ref_put_last(other);
    EXPECT_EQ(runs, 1);
}
