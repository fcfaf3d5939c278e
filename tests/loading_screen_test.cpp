// The progress bar widget and the loading screen that draws it frame by frame.
#include "ui_fixture.h"

#include "core/loading-screen.h"

#include <cmath>
#include <limits>

namespace {

// Makes the base fixture's quad the UI's plain quad for the length of each test. Bars need it:
// while the pointer is NULL their creation is refused, as bar_rejects_missing_values shows.
class loading_screen_test : public ui_fixture {
protected:
    void SetUp() override
    {
        ui_fixture::SetUp();
        // A failed ASSERT in the base SetUp only leaves that function, so without this check the
        // code would go on and use a quad that may not exist.
        if (HasFatalFailure())
            return;
        ui_quadtx_set(quad);
    }

    void TearDown() override
    {
        // Taken back before the base teardown, so the UI no longer points at the quad while the
        // base fixture is dismantled.
        ui_quadtx_set(NULL);
        ui_fixture::TearDown();
    }

    // Blue fill pixels in one row of a read-back picture (row 0 at the top).
    static unsigned int blue_in_row(const std::vector<unsigned char> &px, unsigned int w,
                                    unsigned int row)
    {
        unsigned int n = 0;
        for (unsigned int x = 0; x < w; x++) {
            const unsigned char *p = &px[((size_t)row * w + x) * 4];
            // The blue has to be nearly pure. White frame pixels fail on red and green, and the
            // margins leave room for rounding in the drawing.
            if (p[2] > 200 && p[0] < 60 && p[1] < 60)
                n++;
        }
        return n;
    }
};

const float nan_f = std::numeric_limits<float>::quiet_NaN();

} // namespace

TEST_F(loading_screen_test, bar_layout_table)
{
    // Bars anchored bottom-left at (10, 20); fill rectangle after one layout.
    struct {
        const char  *what;
        float       width, height, border, progress;
        uintptr_t   priv;
        // The expected fill: a 426 x 21 bar with border 1 leaves 426 - 2 = 424 by 19 at (10 + 1,
        // 20 + 1), and half progress gives 212. A border of 8 on a 10 x 10 bar would leave -6, so
        // the size becomes 0; x is then 10 + 8 = 18 and y is 25, the middle of the bar's height.
        float       fx, fy, fw, fh;
    } cases[] = {
        { "half of a 426 x 21 bar", 426, 21, 1, 0.5f, 424, 11, 21, 212, 19 },
        { "full", 426, 21, 1, 1.0f, 424, 11, 21, 424, 19 },
        { "empty", 426, 21, 1, 0.0f, 424, 11, 21, 0, 19 },
        { "no border: the fill covers the bar", 100, 10, 0, 1.0f, 100, 10, 20, 100, 10 },
        { "fraction above 1 is clamped", 426, 21, 1, 7.0f, 424, 11, 21, 424, 19 },
        { "negative fraction is clamped", 426, 21, 1, -3.0f, 424, 11, 21, 0, 19 },
        { "NaN fraction shows nothing", 426, 21, 1, nan_f, 424, 11, 21, 0, 19 },
        { "inner width 424.6 stores 424", 426.6f, 21, 1, 1.0f, 424, 11, 21, 424, 19 },
        { "border wider than half the bar", 10, 10, 8, 1.0f, 0, 18, 25, 0, 0 },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        cres(struct ui_widget *) res = ui_progress_bar_new(ui, .width = c.width, .height = c.height,
                                                           .border = c.border, .y_off = 20,
                                                           .affinity = UI_AF_BOTTOM | UI_AF_LEFT);
        ASSERT_FALSE(cerr_failed(res.err));
        struct ui_widget *bar = res.val;
        bar->root->x_off = 10;
        // priv holds the full inner width as a whole number in the pointer itself, so 426.6 - 2 =
        // 424.6 becomes 424, and a progress of 1 then fills 424.
        EXPECT_EQ((uintptr_t)bar->priv, c.priv);
        ui_progress_bar_set_progress(bar, c.progress);
        // The tick does the layout; the actual_* values reflect x_off and the progress only after
        // it.
        tick(0);
        struct ui_element *fill = bar->uies[0];
        EXPECT_FLOAT_EQ(fill->actual_x, c.fx);
        EXPECT_FLOAT_EQ(fill->actual_y, c.fy);
        EXPECT_FLOAT_EQ(fill->actual_w, c.fw);
        EXPECT_FLOAT_EQ(fill->actual_h, c.fh);
        // The frame keeps its built size: a 1 x 1 element at the bar's corner.
        EXPECT_FLOAT_EQ(bar->uies[1]->actual_x, 10);
        EXPECT_FLOAT_EQ(bar->uies[1]->actual_w, 1);
        ref_put(bar);
    }
    EXPECT_EQ(ref_class_ui_widget.nr_active, 0ul);
}

TEST_F(loading_screen_test, new_bar_shows_full_fill)
{
    // No progress is set here, so the fill keeps its exact inner width of 424.6. The table above
    // gets 424 for the same bar because setting the progress works from the whole number in priv.
    cres(struct ui_widget *) res = ui_progress_bar_new(ui, .width = 426.6f, .height = 21,
                                                       .border = 1, .affinity = UI_AF_CENTER);
    ASSERT_FALSE(cerr_failed(res.err));
    tick(0);
    EXPECT_FLOAT_EQ(res.val->uies[0]->actual_w, 424.6f);
    ref_put(res.val);
}

TEST_F(loading_screen_test, bar_rejects_missing_values)
{
    struct {
        const char      *what;
        float           width, height;
        unsigned long   affinity;
        bool            quad;
    } cases[] = {
        { "no width", 0, 21, UI_AF_CENTER, true },
        { "no height", 100, 0, UI_AF_CENTER, true },
        { "no anchor", 100, 21, 0, true },
        { "UI without its plain quad", 100, 21, UI_AF_CENTER, false },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        ui_quadtx_set(c.quad ? quad : NULL);
        cres(struct ui_widget *) res = ui_progress_bar_new(ui, .width = c.width, .height = c.height,
                                                           .affinity = c.affinity);
        EXPECT_EQ(res.err.err, CERR_INVALID_ARGUMENTS);
        EXPECT_EQ(res.val, nullptr);
        EXPECT_EQ(ref_class_ui_widget.nr_active, 0ul);
    }
}

TEST_F(loading_screen_test, bar_colors)
{
    float red[4] = { 1, 0, 0, 1 };
    cres(struct ui_widget *) res = ui_progress_bar_new(ui, .width = 100, .height = 10, .border = 2,
                                                       .affinity = UI_AF_CENTER);
    ASSERT_FALSE(cerr_failed(res.err));
    struct ui_widget *bar = res.val;
    EXPECT_FLOAT_EQ(bar->uies[0]->entity->color[2], 1.0f);     // blue fill
    EXPECT_FLOAT_EQ(bar->uies[0]->entity->color[0], 0.0f);
    EXPECT_FLOAT_EQ(bar->uies[1]->entity->color[1], 1.0f);     // white frame
    ui_progress_bar_set_color(bar, red);
    EXPECT_FLOAT_EQ(bar->uies[1]->entity->color[1], 0.0f);
    EXPECT_FLOAT_EQ(bar->uies[1]->entity->color[0], 1.0f);
    EXPECT_FLOAT_EQ(bar->uies[0]->entity->color[2], 1.0f);     // fill untouched
    // A NULL colour has to be tolerated; coming back from the call is the whole check.
    ui_progress_bar_set_color(bar, NULL);
    ref_put(bar);
}

TEST_F(loading_screen_test, frames_show_a_growing_bar)
{
    // Without an engine there is no font and no picture: the screen comes up
    // with its bar alone.
    struct loading_screen *ls = loading_screen_init(ui);
    ASSERT_NE(ls, nullptr);
    ASSERT_NE(ls->bar, nullptr);
    EXPECT_EQ(ls->title, nullptr);
    EXPECT_EQ(ls->background, nullptr);

    // 1280 / 3 = 426 wide, centred, 100 pixels above the bottom.
    struct ui_element *root = ls->bar->root;
    const float fractions[] = { 0.0f, 0.25f, 0.5f, 0.75f };
    // The inner width is 426 - 2 = 424, so a quarter is 106, a half 212 and three quarters 318.
    const unsigned int want[] = { 0, 106, 212, 318 };
    unsigned int prev = 0;
    for (size_t i = 0; i < std::size(fractions); i++) {
        SCOPED_TRACE(fractions[i]);
        // No tick follows, so loading_screen_progress itself has to bring the layout up to date
        // before the values are read.
        loading_screen_progress(ls, fractions[i]);
        EXPECT_FLOAT_EQ(root->actual_x, 427);
        EXPECT_FLOAT_EQ(root->actual_y, 100);
        EXPECT_FLOAT_EQ(root->actual_w, 426);
        EXPECT_FLOAT_EQ(root->actual_h, 21);

        std::vector<unsigned char> px = draw_ui(1280, 720);
        // The picture counts rows from the top, the UI from the bottom. Height 110 lies inside the
        // bar's 100 to 121 and is row 609; height 200, checked below, is above the bar and has to
        // stay free of blue.
        unsigned int n = blue_in_row(px, 1280, 720 - 1 - 110);
        EXPECT_NEAR(n, want[i], 2);
        // The first round has nothing to compare with, and 0 is not greater than 0.
        if (i) {
            EXPECT_GT(n, prev);
        }
        prev = n;
        EXPECT_EQ(blue_in_row(px, 1280, 720 - 1 - 200), 0u);
    }

    loading_screen_done(ls);
    renderer_frame_end(rend);
    EXPECT_EQ(ref_class_ui_widget.nr_active, 0ul);
}

TEST_F(loading_screen_test, narrow_screen_goes_on_without_a_bar)
{
    // A third of 2 pixels is 0 in whole numbers, and a bar without width is refused. The screen
    // still comes up, and the progress and done calls below have to cope with a NULL bar.
    ui->width = 2;
    struct loading_screen *ls = NULL;
    std::string err = capture_stderr([&] { ls = loading_screen_init(ui); });
    EXPECT_NE(err.find("error creating progress bar"), std::string::npos) << err;
    ASSERT_NE(ls, nullptr);
    EXPECT_EQ(ls->bar, nullptr);
    loading_screen_progress(ls, 0.5f);
    loading_screen_done(ls);
    renderer_frame_end(rend);
    loading_screen_done(NULL);
}

TEST_F(loading_screen_test, background_picture_comes_from_the_disk)
{
    // The game's picture lies in its asset directory, not in the archive.
    ASSERT_FALSE(cerr_failed(librarian_init(VORN_SOURCE_DIR "/demo/fernmoor/")));
    struct loading_screen *ls = loading_screen_init(ui);
    ASSERT_NE(ls, nullptr);
    ASSERT_NE(ls->background, nullptr);

    loading_screen_progress(ls, 0.0f);
    EXPECT_FLOAT_EQ(ls->background->actual_w, 1280);
    EXPECT_FLOAT_EQ(ls->background->actual_h, 720);

    // Drawn upright and behind the bar: the pale moon high on the right, the
    // dark night sky in the top-left corner.
    std::vector<unsigned char> px = draw_ui(1280, 720);
    const unsigned char *moon = &px[((size_t)120 * 1280 + 1010) * 4];
    const unsigned char *sky  = &px[((size_t)8 * 1280 + 8) * 4];
    EXPECT_GT(moon[0], 170);
    EXPECT_GT(moon[2], 170);
    EXPECT_LT(sky[0], 40);
    EXPECT_GT(sky[2], sky[0]);
    // The progress is 0, so the bar adds no blue here; the picture's own colours in this row must
    // not pass for fill either.
    EXPECT_EQ(blue_in_row(px, 1280, 720 - 1 - 110), 0u);

    loading_screen_done(ls);
    renderer_frame_end(rend);
    ASSERT_FALSE(cerr_failed(librarian_init(NULL)));
}
