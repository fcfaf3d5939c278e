// The inventory: its grid, navigation by keys, pad and stick, activation,
// the pause it holds while open, callers' clicks that close or reopen it,
// failed openings, and memory and GPU textures over many openings.
#include "ui_fixture.h"

#include "core/memory.h"
#include "test_capture.h"

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <vector>
#include <limits>
#include <string>

#include "test_asan.h"

#ifdef VORN_TEST_ASAN
// From the sanitizer runtime (its header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

namespace {

// Bytes of heap in use, by whichever allocator runs the test.
size_t heap_in_use()
{
#ifdef VORN_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Live GL texture objects: every name in use up to a new one and well past it.
unsigned int live_textures()
{
    GLuint probe = 0;
    glCreateTextures(GL_TEXTURE_2D, 1, &probe);
    glDeleteTextures(1, &probe);
    unsigned int n = 0;
    for (GLuint name = 1; name < probe + 4096; name++)
        n += glIsTexture(name) ? 1 : 0;
    return n;
}

struct click_log {
    int                 calls;
    struct ui_element   *uie;
    float               x, y;
};
click_log clicks;

void record_click(struct ui_element *uie, float x, float y)
{
    clicks.calls++;
    clicks.uie = uie;
    clicks.x = x;
    clicks.y = y;
}

void close_on_click(struct ui_element *uie, float, float)
{
    clicks.calls++;
    ui_inventory_done(uie->ui);
}

float reopened_maturity[] = { 0.5f };

void reopen_on_click(struct ui_element *uie, float, float)
{
    clicks.calls++;
    ui_inventory_init(uie->ui, 1, reopened_maturity, record_click);
}

class ui_inventory_test : public widget_fixture {
protected:
    void SetUp() override
    {
        widget_fixture::SetUp();
        clicks = {};
    }

    void TearDown() override
    {
        if (win) {
            ui_inventory_done(ui);
            ASSERT_FALSE(cerr_failed(librarian_init(NULL)));
        }
        widget_fixture::TearDown();
    }

    // Look the game's disk-only pictures up where the game keeps them.
    static void with_pictures()
    {
        ASSERT_FALSE(cerr_failed(librarian_init(VORN_SOURCE_DIR "/demo/fernmoor/")));
    }

    // Textured models of the UI queue with a name.
    unsigned int models_named(const char *name)
    {
        unsigned int n = 0;
        struct model3dtx *txm;
        list_for_each_entry(txm, &ui->mq.txmodels, entry)
            n += !strcmp(txmodel_name(txm), name);
        return n;
    }

    struct ui_widget *inv() { return ui->modal; }

    static struct ui_element *child(struct ui_element *uie, unsigned int k)
    {
        struct ui_element *c;
        list_for_each_entry(c, &uie->children, entry)
            if (!k--)
                return c;
        return NULL;
    }

    // The index of the one red frame; -1 when none is red, -2 when several are.
    int red_frame()
    {
        int red = -1;
        for (unsigned int i = 0; i < inv()->nr_uies; i++) {
            float *c = child(inv()->uies[i], 0)->entity->color;
            if (c[0] == 1.0f && c[1] == 0.0f && c[2] == 0.0f && c[3] == 1.0f)
                red = red == -1 ? (int)i : -2;
            else
                EXPECT_TRUE(c[0] == 1.0f && c[1] == 1.0f && c[2] == 1.0f && c[3] == 1.0f) << i;
        }
        return red;
    }

    // Hand the open inventory one input message.
    template <typename F>
    void send(F fn)
    {
        struct message m = input(fn);
        EXPECT_TRUE(ui_inventory_input(ui, inv(), &m));
    }

    void move(char c)
    {
        send([c](struct message_input &in) {
            in.up = c == 'u';
            in.down = c == 'd';
            in.left = c == 'l';
            in.right = c == 'r';
        });
    }

    void activate(unsigned int wx = 0, unsigned int wy = 0)
    {
        send([=](struct message_input &in) {
            in.pad_y = 1;
            in.x = wx;
            in.y = wy;
        });
    }

    void opening_with_failure(long k);
    void failed_openings(const std::vector<long> &cases);

    struct counts {
        unsigned long widgets, elements, txmodels, entities;
        bool operator==(const counts &) const = default;
    };
    static counts live()
    {
        return { ref_class_ui_widget.nr_active, ref_class_ui_element.nr_active,
                 ref_class_model3dtx.nr_active, ref_class_entity3d.nr_active };
    }
};

} // namespace

TEST_F(ui_inventory_test, grid_layout)
{
    with_pictures();
    float maturity[] = { 1.0f, 0.5f, 0.25f };
    EXPECT_FALSE(paused());
    ui_inventory_init(ui, 3, maturity, record_click);
    ASSERT_NE(inv(), nullptr);
    EXPECT_TRUE(paused());
    EXPECT_EQ(inv()->focus, -1);
    EXPECT_EQ(inv()->input_event, ui_inventory_input);
    EXPECT_EQ(red_frame(), -1);
    EXPECT_EQ(models_named("inventory apple"), 1u);
    EXPECT_EQ(models_named("inventory bar on immature apple"), 1u);
    EXPECT_EQ(models_named("inventory item frame"), 1u);

    tick(100.0);
    struct ui_element *root = inv()->root;
    EXPECT_EQ(root->affinity & (UI_AF_WFRAC | UI_AF_HFRAC), 0ul);
    EXPECT_FLOAT_EQ(root->actual_x, 330);
    EXPECT_FLOAT_EQ(root->actual_y, 50);
    EXPECT_FLOAT_EQ(root->actual_w, 620);
    EXPECT_FLOAT_EQ(root->actual_h, 620);

    // Cell: colour mode and alpha, bar width (-1: none), label text element present.
    struct {
        int     mode;
        float   alpha;
        float   bar;
    } cells[] = {
        { COLOR_PT_NONE, 0.0f, -1 }, { COLOR_PT_REPLACE_ALPHA, 0.3f, 100 },
        { COLOR_PT_REPLACE_ALPHA, 0.3f, 50 },
    };
    for (unsigned int i = 0; i < 9; i++) {
        SCOPED_TRACE(i);
        struct ui_element *cell = inv()->uies[i];
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ((uintptr_t)cell->priv, i);
        EXPECT_EQ(cell->on_focus, inv_onfocus);
        EXPECT_EQ(cell->on_click, i < 3 ? record_click : inv_onclick);
        EXPECT_FLOAT_EQ(cell->actual_x, 330.0f + 210.0f * (float)(i % 3));
        EXPECT_FLOAT_EQ(cell->actual_y, 470.0f - 210.0f * (float)(i / 3));
        EXPECT_FLOAT_EQ(cell->actual_w, 200);
        EXPECT_FLOAT_EQ(cell->actual_h, 200);
        if (i < 3) {
            EXPECT_STREQ(txmodel_name(cell->entity->txmodel), "inventory apple");
        } else {
            EXPECT_EQ(cell->entity->txmodel, plain);
        }

        struct ui_element *frame = child(cell, 0), *label = child(cell, 1);
        ASSERT_NE(frame, nullptr);
        ASSERT_NE(label, nullptr);
        EXPECT_FLOAT_EQ(frame->actual_x, cell->actual_x);
        EXPECT_FLOAT_EQ(frame->actual_y, cell->actual_y);
        EXPECT_FLOAT_EQ(frame->actual_w, 200);
        EXPECT_EQ(label->entity->color_pt, COLOR_PT_NONE);
        // The label is centred in its cell.
        EXPECT_NEAR(label->actual_x + label->actual_w / 2, cell->actual_x + 100, 0.5);

        float bar = i < 3 ? cells[i].bar : -1;
        if (i < 3) {
            EXPECT_EQ(cell->entity->color_pt, cells[i].mode);
            EXPECT_FLOAT_EQ(cell->entity->color[3], cells[i].alpha);
        }
        if (bar < 0) {
            EXPECT_EQ(child(frame, 0), nullptr);
            continue;
        }
        struct ui_element *b = child(frame, 0);
        ASSERT_NE(b, nullptr);
        EXPECT_FLOAT_EQ(b->actual_w, bar);
        EXPECT_FLOAT_EQ(b->actual_h, 5);
        EXPECT_FLOAT_EQ(b->actual_x, cell->actual_x);
        EXPECT_FLOAT_EQ(b->actual_y, cell->actual_y + 185);
        EXPECT_FLOAT_EQ(b->entity->color[1], 1.0f);
    }

    // On screen: the ripe apple's red picture in cell 0, the white frame of
    // an empty cell, nothing drawn between the cells.
    std::vector<unsigned char> px = draw_ui(1280, 720);
    auto at = [&](unsigned int x, unsigned int y) { return &px[((size_t)(719 - y) * 1280 + x) * 4]; };
    const unsigned char *apple = at(330 + 100, 470 + 80);
    EXPECT_GT(apple[0], 120);
    EXPECT_LT(apple[1], 80);
    const unsigned char *frame8 = at(330 + 420 + 1, 50 + 100);
    EXPECT_GT(frame8[0], 200);
    EXPECT_GT(frame8[1], 200);
    const unsigned char *gap = at(330 + 205, 470 + 100);
    EXPECT_LT(gap[0] + gap[1] + gap[2], 30);

    ui_inventory_done(ui);
    EXPECT_EQ(inv(), nullptr);
    EXPECT_FALSE(paused());
    EXPECT_EQ(ref_class_ui_widget.nr_active, 0ul);
    // The opening's models went with their cells.
    EXPECT_EQ(models_named("inventory apple") + models_named("inventory item frame") +
                  models_named("inventory bar on immature apple"),
              0u);
}

TEST_F(ui_inventory_test, models_each_opening_needs)
{
    with_pictures();
    float ripe_shown[12];
    for (int i = 0; i < 12; i++)
        ripe_shown[i] = i < 9 ? 1.0f : 0.5f;
    float one_young[] = { 1.0f, 0.9f };

    struct {
        const char  *what;
        int         nr;
        float       *maturity;
        unsigned    apple, bar;
    } cases[] = {
        { "no apples", 0, NULL, 0, 0 },
        { "ripe apples", 1, ripe_shown, 1, 0 },
        { "an immature apple", 2, one_young, 1, 1 },
        // Unripe apples past the ninth have no cell and make no bar model.
        { "twelve apples", 12, ripe_shown, 1, 0 },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        ui_inventory_init(ui, c.nr, c.maturity, NULL);
        ASSERT_NE(inv(), nullptr);
        EXPECT_EQ(models_named("inventory apple"), c.apple);
        EXPECT_EQ(models_named("inventory bar on immature apple"), c.bar);
        EXPECT_EQ(models_named("inventory item frame"), 1u);
        for (unsigned int i = 0; i < 9; i++)
            EXPECT_EQ(inv()->uies[i]->on_click, (int)i < c.nr ? NULL : inv_onclick) << i;
        ui_inventory_done(ui);
        EXPECT_FALSE(paused());
    }
}

TEST_F(ui_inventory_test, missing_apple_picture)
{
    // The picture is on disk only; without it apple cells are plain quads
    // that still carry their label, bar and click.
    float maturity[] = { 0.5f, 1.0f };
    ui_inventory_init(ui, 2, maturity, record_click);
    ASSERT_NE(inv(), nullptr);
    EXPECT_TRUE(paused());
    EXPECT_EQ(models_named("inventory apple"), 0u);
    for (unsigned int i = 0; i < 2; i++) {
        struct ui_element *cell = inv()->uies[i];
        EXPECT_EQ(cell->entity->txmodel, plain);
        EXPECT_EQ(cell->on_click, record_click);
        EXPECT_NE(child(cell, 1), nullptr);
    }
    EXPECT_NE(child(child(inv()->uies[0], 0), 0), nullptr);

    tick(100.0);
    move('r');
    activate(330 + 50, 720 - (470 + 20));
    EXPECT_EQ(clicks.calls, 1);
    EXPECT_FLOAT_EQ(clicks.x, 50);
    EXPECT_FLOAT_EQ(clicks.y, 20);
    EXPECT_EQ(inv(), nullptr);
    EXPECT_FALSE(paused());
}

TEST_F(ui_inventory_test, focus_moves_by_rows_and_columns)
{
    // Each row from a fresh inventory: the moves and the cell focused after them.
    struct {
        const char  *moves;
        int         focus;
    } cases[] = {
        { "r", 0 }, { "l", 8 }, { "d", 2 }, { "u", 8 },
        { "ru", 8 },            // up from the top-left wraps to the last cell
        { "lld", 1 },           // down from 7 goes to 1
        { "rrrr", 3 },          // right from 2 goes on to the next row
        { "lr", 0 },            // right from the last cell to the first
        { "rdd", 6 }, { "rddd", 0 }, { "dddl", 7 },
    };
    float maturity[] = { 1.0f };
    for (auto &c : cases) {
        SCOPED_TRACE(c.moves);
        ui_inventory_init(ui, 1, maturity, NULL);
        for (const char *m = c.moves; *m; m++)
            move(*m);
        EXPECT_EQ(inv()->focus, c.focus);
        EXPECT_EQ(red_frame(), c.focus);
        ui_inventory_done(ui);
    }
}

TEST_F(ui_inventory_test, which_inputs_step)
{
    float maturity[] = { 1.0f };
    ui_inventory_init(ui, 1, maturity, record_click);
    ASSERT_NE(inv(), nullptr);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each message from the focus left by the one before.
    struct {
        const char              *what;
        void                    (*fill)(struct message_input &);
        int                     focus;
    } cases[] = {
        { "arrow right", [](struct message_input &in) { in.arrow_right = 1; }, 0 },
        { "arrow down", [](struct message_input &in) { in.arrow_down = 1; }, 3 },
        { "key release does not step", [](struct message_input &in) { in.down = 2; }, 3 },
        { "key repeat steps", [](struct message_input &in) { in.arrow_down = 1; }, 6 },
        { "arrow up", [](struct message_input &in) { in.arrow_up = 1; }, 3 },
        { "arrow left", [](struct message_input &in) { in.arrow_left = 1; }, 2 },
        { "stick -40", [](struct message_input &in) { in.delta_ly = -40; }, 2 },
        { "stick -80", [](struct message_input &in) { in.delta_ly = -40; }, 2 },
        { "stick -120 steps up a row", [](struct message_input &in) { in.delta_ly = -40; }, 8 },
        { "the sum starts again", [](struct message_input &in) { in.delta_ly = -99; }, 8 },
        { "the other way past 100 steps down", [](struct message_input &in) { in.delta_ly = 200; }, 2 },
        { "a little right steps at once", [](struct message_input &in) { in.delta_lx = 0.01f; }, 3 },
        { "a little left", [](struct message_input &in) { in.delta_lx = -0.01f; }, 2 },
        { "up wins over activation", [](struct message_input &in) { in.up = 1; in.pad_y = 1; }, 8 },
        { "pointer moves do not focus", [](struct message_input &in) { in.x = 340; in.y = 200; }, 8 },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        send(c.fill);
        ASSERT_NE(inv(), nullptr);
        EXPECT_EQ(inv()->focus, c.focus);
        EXPECT_EQ(red_frame(), c.focus);
    }
    EXPECT_EQ(clicks.calls, 0);

    // A broken stick reading does not stall the sums.
    ui->nav_x = ui->nav_y = 0.0f;
    send([nan](struct message_input &in) { in.delta_lx = nan; in.delta_ly = nan; });
    EXPECT_EQ(ui->nav_x, 0.0f);
    EXPECT_EQ(ui->nav_y, 0.0f);
    send([](struct message_input &in) { in.delta_lx = 1.0f; });
    EXPECT_EQ(inv()->focus, 0);
    EXPECT_TRUE(paused());
}

TEST_F(ui_inventory_test, activation_clicks_and_closes)
{
    float maturity[] = { 1.0f, 1.0f };
    struct {
        const char  *what;
        const char  *moves;
        int         calls;
    } cases[] = {
        { "no focus: no click", "", 0 },
        { "empty cell: ignored", "rrr", 0 },
        { "apple cell: the caller's click", "rr", 1 },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        clicks = {};
        ui_inventory_init(ui, 2, maturity, record_click);
        tick(100.0);
        for (const char *m = c.moves; *m; m++)
            move(*m);
        EXPECT_TRUE(paused());
        // The pointer at window (600, 220) is the UI point (600, 500): inside cell 1.
        activate(600, 220);
        EXPECT_EQ(clicks.calls, c.calls);
        EXPECT_EQ(inv(), nullptr);
        EXPECT_FALSE(paused());
        EXPECT_EQ(ref_class_ui_widget.nr_active, 0ul);
    }
    EXPECT_FLOAT_EQ(clicks.x, 600 - 540);
    EXPECT_FLOAT_EQ(clicks.y, 500 - 470);

    // Input with nothing open does nothing.
    struct message m = input([](struct message_input &in) { in.pad_y = 1; in.right = 1; });
    EXPECT_TRUE(ui_inventory_input(ui, NULL, &m));
    EXPECT_TRUE(ui_inventory_input(ui, NULL, NULL));
    EXPECT_FALSE(paused());
}

TEST_F(ui_inventory_test, clicks_that_close_or_reopen)
{
    float maturity[] = { 1.0f };

    // The caller's click closes the inventory itself: one close, pause undone.
    ui_inventory_init(ui, 1, maturity, close_on_click);
    move('r');
    activate();
    EXPECT_EQ(clicks.calls, 1);
    EXPECT_EQ(inv(), nullptr);
    EXPECT_FALSE(paused());
    EXPECT_EQ(ref_class_ui_widget.nr_active, 0ul);

    // The caller's click opens a new one: it stays open, still paused. The
    // new one is told by its cells' click handler (the freed first one's
    // block may well be reused for it).
    clicks = {};
    ui_inventory_init(ui, 1, maturity, reopen_on_click);
    move('r');
    activate();
    EXPECT_EQ(clicks.calls, 1);
    ASSERT_NE(inv(), nullptr);
    EXPECT_EQ(inv()->uies[0]->on_click, record_click);
    EXPECT_TRUE(paused());
    EXPECT_EQ(ref_class_ui_widget.nr_active, 1ul);
    ui_inventory_done(ui);
    EXPECT_FALSE(paused());
    EXPECT_EQ(ref_class_ui_widget.nr_active, 0ul);
}

TEST_F(ui_inventory_test, opening_again_replaces_the_open_one)
{
    float maturity[] = { 1.0f, 0.5f };
    counts before = live();

    // What a two-apple inventory holds when opened on its own.
    ui_inventory_init(ui, 2, maturity, NULL);
    counts alone = live();
    ui_inventory_done(ui);
    ASSERT_TRUE(live() == before);

    // Reopening over a one-apple inventory: the first one's widget, elements
    // and models are gone, only the second one's are alive, and the pause
    // taken by the first is handed over, not taken twice.
    ui_inventory_init(ui, 1, maturity, NULL);
    ASSERT_NE(inv(), nullptr);
    ui_inventory_init(ui, 2, maturity, NULL);
    ASSERT_NE(inv(), nullptr);
    EXPECT_EQ(inv()->uies[1]->on_click, nullptr);
    EXPECT_EQ(ref_class_ui_widget.nr_active, 1ul);
    EXPECT_TRUE(live() == alone);
    EXPECT_TRUE(paused());
    ui_inventory_done(ui);
    EXPECT_FALSE(paused());
    EXPECT_TRUE(live() == before);

    // Closing with nothing open changes nothing.
    ui_inventory_done(ui);
    EXPECT_FALSE(paused());
}

TEST_F(ui_inventory_test, refused_arguments_open_nothing)
{
    float maturity[] = { 1.0f };
    counts before = live();
    std::string err = capture_stderr([&] {
        ui_inventory_init(ui, -1, maturity, NULL);
        ui_inventory_init(ui, 3, NULL, NULL);
        ui_inventory_init(NULL, 1, maturity, NULL);
    });
    EXPECT_EQ(occurrences(err, "refused"), 2u) << err;
    EXPECT_EQ(inv(), nullptr);
    EXPECT_FALSE(paused());
    EXPECT_TRUE(live() == before);

    // Values out of range: a negative maturity an empty bar, NaN a ripe apple.
    float odd[] = { -2.0f, std::numeric_limits<float>::quiet_NaN(), 7.0f };
    ui_inventory_init(ui, 3, odd, NULL);
    ASSERT_NE(inv(), nullptr);
    tick(100.0);
    struct ui_element *bar = child(child(inv()->uies[0], 0), 0);
    ASSERT_NE(bar, nullptr);
    EXPECT_FLOAT_EQ(bar->actual_w, 0.0f);
    EXPECT_EQ(child(child(inv()->uies[1], 0), 0), nullptr);
    EXPECT_EQ(child(child(inv()->uies[2], 0), 0), nullptr);
}

// One opening with allocation k failing, checked in a process of its own:
// exit status 0 when the pause state and the live objects stayed in step.
void ui_inventory_test::opening_with_failure(long k)
{
    float maturity[] = { 1.0f, 0.5f, 0.25f };
    counts before = live();
    std::string err = capture_stderr([&] {
        mem_fail_inject(k);
        ui_inventory_init(ui, 3, maturity, record_click);
        mem_fail_inject(-1);
    });
    bool ok = paused() == (inv() != nullptr);
    if (inv()) {
        // Whatever opened can be used and closed.
        move('d');
        activate();
        ok = ok && !paused() && !inv() && clicks.calls == 1;
    }
    ok = ok && live() == before && !paused();
    std::_Exit(ok ? 0 : 1);
}

// Each failing allocation runs in a fresh process (a re-run of this program
// with a window of its own), so the cases are spread over several tests that
// each stay short on a loaded machine: the first allocations one by one, then
// every 47th up to 1500 in four interleaved parts.
void ui_inventory_test::failed_openings(const std::vector<long> &cases)
{
    // Some of the engine's own allocations abort when they fail (mesh data):
    // each case runs in a fresh process, where that abort is an accepted end.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    with_pictures();
    auto unwound = [](int status) {
        return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
               (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
    };
    for (long k : cases)
        EXPECT_EXIT(opening_with_failure(k), unwound, "") << "allocation " << k << " failing";
}

static std::vector<long> later_failures(long part)
{
    std::vector<long> cases;
    for (long k = 12 + 47 * part; k < 1500; k += 47 * 4)
        cases.push_back(k);
    return cases;
}

TEST_F(ui_inventory_test, failed_openings_unwind)
{
    failed_openings({ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 });
}

TEST_F(ui_inventory_test, failed_later_openings_unwind_0) { failed_openings(later_failures(0)); }
TEST_F(ui_inventory_test, failed_later_openings_unwind_1) { failed_openings(later_failures(1)); }
TEST_F(ui_inventory_test, failed_later_openings_unwind_2) { failed_openings(later_failures(2)); }
TEST_F(ui_inventory_test, failed_later_openings_unwind_3) { failed_openings(later_failures(3)); }

TEST_F(ui_inventory_test, thousand_openings_keep_memory_and_textures_flat)
{
    with_pictures();
    // Every other opening has unripe apples only past the ninth, which no
    // cell shows.
    float few[] = { 1.0f, 0.5f, 0.25f, 0.9f };
    float many[] = { 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.1f, 0.2f, 0.3f };

    // Each opening in a frame of its own, as the game opens one: the texts
    // it draws take uniform storage, which the frame's end gives back.
    auto cycle = [&](int n) {
        for (int i = 0; i < n; i++) {
            renderer_frame_begin(rend);
            ui_inventory_init(ui, i % 2 ? 12 : 4, i % 2 ? many : few, record_click);
            ASSERT_NE(inv(), nullptr);
            tick(100.0 + i * 0.01);
            move('r');
            activate();
            ASSERT_EQ(inv(), nullptr);
            renderer_frame_end(rend);
        }
    };

    // Caches fill during the first openings (glyphs, and the driver's own
    // bookkeeping grows once with the texture names it has handed out).
    cycle(300);
    counts objects = live();
    unsigned int textures = live_textures();
    unsigned int models = 0;
    struct model3dtx *txm;
    list_for_each_entry(txm, &ui->mq.txmodels, entry)
        models++;
    size_t heap = heap_in_use();

    cycle(1000);
    EXPECT_TRUE(live() == objects);
    EXPECT_EQ(live_textures(), textures);
    unsigned int models_after = 0;
    list_for_each_entry(txm, &ui->mq.txmodels, entry)
        models_after++;
    EXPECT_EQ(models_after, models);
    // A leak of even one small record per opening would show as 1000 of them.
    EXPECT_LT(heap_in_use(), heap + 64 * 1024) << heap_in_use() - heap;
    EXPECT_EQ(clicks.calls, 1300);
    EXPECT_FALSE(paused());
}
