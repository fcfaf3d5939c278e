// Tests for core/lut: the shaper, the twelve presets, table layout, the
// table object and its lists, .cube parsing and loading, applying a table to
// the main pipeline. Generation and
// uploads run on a real driver (tools/with-display.sh) and are read back
// from the 3D texture; everything that fails before an upload runs without
// a context.
#include <gtest/gtest.h>

#include "core/librarian.h"
#include "core/lut.h"
#include "core/memory.h"
#include "core/pipeline.h"
#include "core/render-gl.h"
#include "core/scene.h"
#include "core/ui.h"
#include "core/vorn.h"
#include "tests/engine_test_config.h"

#include "gl_test_window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Never set up: tables that fail before their upload only keep the pointer.
renderer_t no_renderer;

// Test tables hold colours in this form and copy them into a vec3 for the calls that take one.
struct rgb {
    float r, g, b;
};

// Lets the traces below print a colour when a check fails.
std::ostream &operator<<(std::ostream &os, const rgb &c)
{
    return os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// A list of tables, released at the end of the test.
struct lut_list {
    struct list head;

    // Constructor and destructor bracket the list, so a test that leaves early through an ASSERT
    // still releases its tables. A table dropped before that has already left the list and is not
    // released twice.
    lut_list() { list_init(&head); }
    ~lut_list() { luts_done(&head); }

    // A snapshot in list order. The pointers are borrowed: no reference is taken, so they are good
    // only while the tables stay alive.
    std::vector<struct lut *> items()
    {
        std::vector<struct lut *> v;
        struct lut *lut;
        list_for_each_entry(lut, &head, entry)
            v.push_back(lut);
        return v;
    }
};

struct lut *make_lut(struct list *list, const char *name, renderer_t *r = &no_renderer)
{
    // The new table appends itself to the list, and the list's luts_done gives up its reference.
    // Callers therefore use the returned pointer without putting it. The default renderer is never
    // set up, which is enough as long as nothing is uploaded.
    return ref_new(lut, .name = name, .list = list, .renderer = r);
}

// `count` .cube data lines of a size^3 table whose n-th entry encodes its
// own red, green and blue index as index / (size - 1).
std::string cube_lines(int size, long count, const char *eol = "\n")
{
    std::string text;
    char line[96];
    for (long n = 0; n < count; n++) {
        // size has to be at least 2, or this divisor is 0.
        float d = (float)(size - 1);
        // Red runs fastest, then green, then blue. With size 32, n = 1 gives red 1/31 = 0.032258,
        // n = 32 gives green 1/31 with red back at 0, and n = 1024 is the first entry of the
        // second blue slice.
        snprintf(line, sizeof(line), "%.6f %.6f %.6f%s", (float)(n % size) / d,
                 (float)(n / size % size) / d, (float)(n / size / size) / d, eol);
        text += line;
    }
    return text;
}

// The size line and every data line of such a table.
std::string cube_text(int size, const std::string &keyword = "LUT_3D_SIZE ", const char *eol = "\n")
{
    // The keyword brings its own separator, so a case can vary the blanks around it. The long cast
    // keeps the product size^3 from being computed in int.
    return keyword + std::to_string(size) + eol + cube_lines(size, (long)size * size * size, eol);
}

cerr parse(struct lut *lut, const std::string &text)
{
    return cube_parse(lut, text.c_str(), text.size());
}

} // namespace

// -- shaper -----------------------------------------------------------------

TEST(lut_shaper, encodes_linear_0_to_16_onto_0_to_1)
{
    // The expected values follow log2(1 + y) / log2(17), which maps 16 to 1. For y = 1 that is 1 /
    // 4.0875, and for y = 3 it is 2 / 4.0875. Negative input and NaN end at 0, anything above 16
    // at 1.
    struct {
        float   y;
        float   u;
    } cases[] = {
        { 0.0f, 0.0f },
        { -1.0f, 0.0f },
        { -0.0f, 0.0f },
        { NAN, 0.0f },
        { 16.0f, 1.0f },
        { 100.0f, 1.0f },
        { INFINITY, 1.0f },
        { 1.0f, (float)(1.0 / 4.087462841250339) },
        { 3.0f, (float)(2.0 / 4.087462841250339) },
    };
    for (auto &c : cases)
        EXPECT_NEAR(linear_to_lut(c.y), c.u, 1e-6) << "y " << c.y;

    // The inverse is 17^u - 1, so the middle of the range is sqrt(17) - 1, about 3.12, and not 8:
    // the lower half of a table covers the darker values much more finely.
    EXPECT_EQ(lut_to_linear(0.0f), 0.0f);
    EXPECT_NEAR(lut_to_linear(1.0f), 16.0f, 1e-5);
    EXPECT_NEAR(lut_to_linear(0.5f), sqrtf(17.0f) - 1.0f, 1e-5);
}

TEST(lut_shaper, grid_points_survive_a_round_trip)
{
    // A generated table decodes each grid point, applies the preset and encodes the result again.
    // The identity table can only hold its own coordinates if this round trip is exact enough,
    // here at the 32 points i / 31.
    for (int i = 0; i < 32; i++) {
        float u = (float)i / 31.0f;
        EXPECT_NEAR(linear_to_lut(lut_to_linear(u)), u, 1e-6) << "grid point " << i;
    }
}

// -- presets ----------------------------------------------------------------

TEST(lut_presets, table_and_list_of_all)
{
    // One index serves the enum, lut_presets and these rows, so their order has to agree. A preset
    // added to the enum without a row here would leave a NULL name at the end and fail the
    // comparison.
    struct {
        const char  *name;
        float       exposure;
        float       contrast;
    } rows[LUT_MAX] = {
        { "identity", 2.0f, 0.05f },           { "orange blue filmic", 1.8f, 0.05f },
        { "comic red", 2.4f, 0.05f },          { "comic green", 2.4f, 0.05f },
        { "comic blue", 2.4f, 0.05f },         { "sunset warm", 2.0f, 0.01f },
        { "hyper sunset", 1.0f, 0.05f },       { "green matrix", 2.0f, 0.05f },
        { "scifi bluegreen", 2.0f, 0.05f },    { "scifi neon", 5.0f, 0.01f },
        { "mad max bleach", 2.0f, 0.05f },     { "teal orange", 2.0f, 0.05f },
    };
    for (int i = 0; i < LUT_MAX; i++) {
        EXPECT_STREQ(lut_presets[i].name, rows[i].name);
        EXPECT_EQ(lut_presets[i].exposure, rows[i].exposure) << rows[i].name;
        EXPECT_EQ(lut_presets[i].contrast, rows[i].contrast) << rows[i].name;
        EXPECT_NE(lut_presets[i].fn, nullptr) << rows[i].name;
        EXPECT_EQ(lut_presets_all[i], (enum lut_preset)i);
    }
    // LUT_MAX closes the list. Loops such as the one in every_preset_in_list_order run until they
    // meet it.
    EXPECT_EQ(lut_presets_all[LUT_MAX], LUT_MAX);
    EXPECT_EQ(LUT_MAX, 12);
}

TEST(lut_presets, edge_values)
{
    // The brightness of a colour is weighted 0.3, 0.59 and 0.11. Pure red of 2 has 0.6, so the
    // comic red case expects 0.2 * 0.6 = 0.12 in the other two channels. L_mix is the brightness
    // of (0.5, 0.4, 0.4), which is 0.43.
    const float L_red2 = 0.3f * 2.0f, L_green2 = 0.59f * 2.0f, L_blue2 = 0.11f * 2.0f;
    const float L_mix = 0.3f * 0.5f + 0.59f * 0.4f + 0.11f * 0.4f;
    struct {
        enum lut_preset preset;
        rgb             in;
        rgb             out;
        // 0 asks for an exact match. It is used where a preset returns its input or plain zeros,
        // while the rows with powers or products get some room for float rounding.
        float           tolerance;
    } cases[] = {
        { LUT_IDENTITY, { 0.25f, 3.0f, 16.0f }, { 0.25f, 3.0f, 16.0f }, 0.0f },
        { LUT_IDENTITY, { 0.0f, 0.1f, 7.3f }, { 0.0f, 0.1f, 7.3f }, 0.0f },
        { LUT_GREEN_MATRIX, { 1, 0, 0 }, { 0, 0.1f, 0 }, 1e-7f },
        { LUT_GREEN_MATRIX, { 0, 1, 0 }, { 0.5f, 1.0f, 0.4f }, 1e-7f },
        { LUT_GREEN_MATRIX, { 0, 0, 1 }, { 0, 0.1f, 0 }, 1e-7f },
        // a grey comes out as its luma, which is the grey itself
        { LUT_COMIC_RED, { 0.7f, 0.7f, 0.7f }, { 0.7f, 0.7f, 0.7f }, 1e-6f },
        { LUT_COMIC_GREEN, { 3.0f, 3.0f, 3.0f }, { 3.0f, 3.0f, 3.0f }, 1e-5f },
        { LUT_COMIC_BLUE, { 0.2f, 0.2f, 0.2f }, { 0.2f, 0.2f, 0.2f }, 1e-6f },
        // dominating by more than 0.125 and a >= 1: the tint alone
        { LUT_COMIC_RED, { 2, 0, 0 }, { powf(2, 0.25f), 0.2f * L_red2, 0.2f * L_red2 }, 1e-6f },
        { LUT_COMIC_GREEN, { 0, 2, 0 }, { 0.2f * L_green2, powf(2, 0.25f), 0.2f * L_green2 }, 1e-6f },
        { LUT_COMIC_BLUE, { 0, 0, 2 }, { 0.2f * L_blue2, 0.2f * L_blue2, powf(2, 0.25f) }, 1e-6f },
        // dominating by 0.1 only: still grey
        { LUT_COMIC_RED, { 0.5f, 0.4f, 0.4f }, { L_mix, L_mix, L_mix }, 1e-6f },
        { LUT_SCIFI_NEON, { 0.5f, 0.0f, 1.0f }, { 0.5f, -0.3f, 1.3f }, 1e-6f },
        { LUT_MAD_MAX_BLEACH, { 0, 0, 0 }, { 0, 0, 0 }, 0.0f },
        { LUT_MAD_MAX_BLEACH, { 1, 1, 1 }, { 1.0f, 0.9f, 0.6f }, 1e-6f },
        { LUT_SUNSET_WARM, { 0, 0, 0 }, { 0.05f, 0, 0 }, 1e-7f },
        { LUT_SUNSET_WARM, { 1, 1, 1 }, { 1.2f, 1.0f, 0.85f }, 1e-6f },
        { LUT_HYPER_SUNSET, { 1, 1, 1 }, { powf(1.5f, 0.85f), powf(1.2f, 0.85f), powf(0.7f, 0.85f) }, 1e-6f },
        { LUT_ORANGE_BLUE_FILMIC, { 1, 1, 1 }, { 1.4f, 1.0f, 1.0f }, 1e-6f },
        { LUT_ORANGE_BLUE_FILMIC, { 0, 16, 0 }, { -0.2f * powf(16, 0.95f), powf(16, 0.95f), 0 }, 1e-5f },
        { LUT_TEAL_ORANGE, { 1, 1, 1 }, { 1.1f, 1.05f, 0.8f }, 1e-6f },
        { LUT_SCIFI_BLUEGREEN, { 1, 1, 1 }, { 0.3f, 1.4f, 1.6f }, 1e-6f },
    };
    for (auto &c : cases) {
        vec3 in = { c.in.r, c.in.g, c.in.b };
        // Starting from NaN exposes a channel that the preset leaves unwritten, because a
        // comparison with NaN fails at any tolerance.
        vec3 out = { NAN, NAN, NAN };
        lut_presets[c.preset].fn(in, out);
        rgb got = { out[0], out[1], out[2] };
        SCOPED_TRACE(testing::Message() << lut_presets[c.preset].name << " of " << c.in << " gave " << got);
        EXPECT_NEAR(got.r, c.out.r, c.tolerance);
        EXPECT_NEAR(got.g, c.out.g, c.tolerance);
        EXPECT_NEAR(got.b, c.out.b, c.tolerance);
        // the input is left as it was
        EXPECT_EQ(in[0], c.in.r);
        EXPECT_EQ(in[1], c.in.g);
        EXPECT_EQ(in[2], c.in.b);
    }

    // Values above 16 and below 0 pass through lut_clampf unchanged. Presets may therefore return
    // such values, as the neon row's -0.3 shows; the limits come later, when a colour is encoded
    // and stored.
    EXPECT_EQ(lut_clampf(20.0f), 20.0f);
    EXPECT_EQ(lut_clampf(-1.0f), -1.0f);
}

// -- tables -----------------------------------------------------------------

TEST(lut_table, arr_set_layout_and_limits)
{
    const int size = 3;
    // arr_set limits what it stores to 0..1, so a float that still holds 7 was certainly not
    // written.
    std::vector<float> arr(size * size * size * 4, 7.0f);

    // One row goes beyond both limits, one feeds in NaN and both infinities, and one is in range
    // and has to arrive unchanged. NaN is stored as 0.
    struct {
        int     x, y, z;
        rgb     color;
        rgb     stored;
    } cases[] = {
        { 2, 1, 0, { 1.5f, -0.2f, 0.25f }, { 1.0f, 0.0f, 0.25f } },
        { 0, 0, 2, { NAN, INFINITY, -INFINITY }, { 0.0f, 1.0f, 0.0f } },
        { 1, 2, 1, { 0.5f, 0.75f, 1.0f }, { 0.5f, 0.75f, 1.0f } },
    };
    std::vector<bool> written(arr.size(), false);
    for (auto &c : cases) {
        vec3 color = { c.color.r, c.color.g, c.color.b };
        arr_set(arr.data(), size, c.x, c.y, c.z, color);
        // x runs fastest, then y, then z, with four floats per texel. For (2, 1, 0) at size 3 the
        // texel is 0 * 9 + 1 * 3 + 2 = 5, so its red is float 20.
        size_t at = 4 * (size_t)(c.z * size * size + c.y * size + c.x);
        EXPECT_EQ(arr[at + 0], c.stored.r);
        EXPECT_EQ(arr[at + 1], c.stored.g);
        EXPECT_EQ(arr[at + 2], c.stored.b);
        // Three channels and not four: the alpha stays unmarked, and the sweep below then demands
        // that it was left alone.
        for (int k = 0; k < 3; k++)
            written[at + k] = true;
    }
    // alpha and every other texel untouched
    for (size_t i = 0; i < arr.size(); i++) {
        if (!written[i]) {
            EXPECT_EQ(arr[i], 7.0f) << "float " << i;
        }
    }
}

TEST(lut_table, make_needs_every_option)
{
    lut_list l;
    // The two broken heads stand for a list that nobody passed to list_init. Linking a table into
    // one would follow a NULL pointer, so creation has to refuse them up front.
    struct list unset = { NULL, NULL };
    struct list half = { &half, NULL };
    // Counts are compared with this starting value, so the check does not depend on how many
    // tables exist beforehand.
    unsigned long live = ref_class_lut.nr_active;

    struct {
        const char  *what;
        const char  *name;
        struct list *list;
        renderer_t  *renderer;
    } cases[] = {
        { "no name", NULL, &l.head, &no_renderer },
        { "no list", "x", NULL, &no_renderer },
        { "no renderer", "x", &l.head, NULL },
        { "list head with NULL links", "x", &unset, &no_renderer },
        { "list head with one NULL link", "x", &half, &no_renderer },
    };
    for (auto &c : cases) {
        // The checked form hands back the error code along with the pointer, where plain ref_new
        // yields just the pointer.
        auto res = ref_new_checked(lut, .name = c.name, .list = c.list, .renderer = c.renderer);
        EXPECT_EQ(res.err.err, CERR_INVALID_ARGUMENTS) << c.what;
        EXPECT_EQ(res.val, nullptr) << c.what;
    }
    EXPECT_TRUE(list_empty(&l.head));
    // The refused head must not have been initialised on the side.
    EXPECT_EQ(unset.next, nullptr);
    EXPECT_EQ(ref_class_lut.nr_active, live);
}

TEST(lut_table, made_with_defaults_at_the_tail)
{
    lut_list l;
    const char *name = "first";
    struct lut *a = make_lut(&l.head, name);
    struct lut *b = make_lut(&l.head, "second");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    EXPECT_EQ(l.items(), (std::vector<struct lut *>{ a, b }));
    // Compared by address, not by text: the table makes no copy, so whoever creates it has to keep
    // the string alive for as long as the table lives.
    EXPECT_EQ(a->name, name);   // kept by pointer
    EXPECT_EQ(a->renderer, &no_renderer);
    // A fresh table shares the identity preset's function but not its settings: exposure is 1.0
    // and contrast 0.15 here, where the preset itself has 2.0 and 0.05.
    EXPECT_EQ(a->fn, lut_presets[LUT_IDENTITY].fn);
    EXPECT_EQ(a->exposure, 1.0f);
    EXPECT_EQ(a->contrast, 0.15f);
    // The texture sits at the very start of the struct, which is what makes this cast valid.
    EXPECT_EQ(lut_tex(a), (texture_t *)a);
    EXPECT_EQ(lut_ref(a), &a->ref);
    EXPECT_FALSE(texture_loaded(lut_tex(a)));

    // dropping leaves the list
    testing::internal::CaptureStderr();
    // This is the last reference, so the release must print nothing and must unlink the table
    // before the list's own cleanup runs.
    ref_put_last(a);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(l.items(), (std::vector<struct lut *>{ b }));
}

TEST(lut_table, setup_failure_is_texture_not_loaded)
{
    lut_list l;
    struct lut *lut = make_lut(&l.head, "broken");
    ASSERT_NE(lut, nullptr);
    std::vector<float> arr(2 * 2 * 2 * 4, 0.0f);

    // Creation refuses a missing renderer, so the pointer is taken away afterwards to reach the
    // failure inside lut_setup. The bad arguments below get a different code than a texture that
    // could not be made.
    lut->renderer = NULL;   // the texture cannot be made without one
    EXPECT_EQ(lut_setup(lut, arr.data(), 2).err, CERR_TEXTURE_NOT_LOADED);
    EXPECT_FALSE(texture_loaded(lut_tex(lut)));
    EXPECT_EQ(lut_setup(lut, NULL, 2).err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(lut_setup(lut, arr.data(), 0).err, CERR_INVALID_ARGUMENTS);
}

TEST(lut_generate, refused_presets_and_sizes)
{
    lut_list l;
    // The presets are plain ints here so that values outside the enum can be listed. Size 1 is
    // refused because a grid coordinate is index / (size - 1); smallest_grid shows that 2 is
    // accepted.
    struct {
        int preset;
        int size;
    } cases[] = {
        { LUT_MAX, 32 }, { -1, 32 }, { 1000, 32 },
        { LUT_IDENTITY, 1 }, { LUT_IDENTITY, 0 }, { LUT_TEAL_ORANGE, -32 },
    };
    for (auto &c : cases) {
        auto res = lut_generate(&no_renderer, &l.head, (enum lut_preset)c.preset, c.size);
        EXPECT_EQ(res.err.err, CERR_INVALID_ARGUMENTS) << "preset " << c.preset << " size " << c.size;
        EXPECT_EQ(res.val, nullptr);
    }
    EXPECT_TRUE(list_empty(&l.head));
}

TEST(lut_generate, out_of_memory_leaves_the_list_alone)
{
    lut_list l;
    struct {
        const char  *what;
        // The number of allocations that still succeed before one fails; -1 switches the injection
        // off. The last two rows thus fail by arithmetic alone: (2^21)^3 = 2^63 texels of 16 bytes
        // exceed 64 bits, and with 0x7fffffff the texel count does so by itself.
        long        fail_after;
        int         size;
    } cases[] = {
        { "table", 0, 32 },
        { "object", 1, 32 },
        { "size^3 * 16 bytes overflow", -1, 1 << 21 },
        { "size^3 overflows", -1, 0x7fffffff },
    };
    unsigned long live = ref_class_lut.nr_active;
    for (auto &c : cases) {
        mem_fail_inject(c.fail_after);
        auto res = lut_generate(&no_renderer, &l.head, LUT_IDENTITY, c.size);
        // Switched off before the checks, so that nothing after the call under test runs into the
        // injected failure.
        mem_fail_inject(-1);
        EXPECT_EQ(res.err.err, CERR_NOMEM) << c.what;
        EXPECT_EQ(res.val, nullptr) << c.what;
    }
    EXPECT_TRUE(list_empty(&l.head));
    EXPECT_EQ(ref_class_lut.nr_active, live);
}

// -- lists ------------------------------------------------------------------

TEST(lut_list, first_next_and_find)
{
    lut_list l;
    // Two tables share the name "a", and the lookup below has to return the one added first. "A"
    // is a different name, since case counts.
    struct lut *a1 = make_lut(&l.head, "a");
    struct lut *b = make_lut(&l.head, "b");
    struct lut *a2 = make_lut(&l.head, "a");
    struct lut *A = make_lut(&l.head, "A");
    ASSERT_TRUE(a1 && b && a2 && A);

    EXPECT_EQ(lut_first(&l.head).val, a1);
    struct {
        struct lut  *from;
        struct lut  *next;
    } walk[] = { { NULL, a1 }, { a1, b }, { b, a2 }, { a2, A }, { A, a1 } };
    // The walk starts at the first table for NULL and wraps from the last back to the first, so
    // repeated calls go round the list without end.
    for (auto &w : walk) {
        auto res = lut_next(&l.head, w.from);
        EXPECT_EQ(res.err.err, CERR_OK);
        EXPECT_EQ(res.val, w.next) << "after " << (w.from ? w.from->name : "NULL");
    }

    struct {
        const char  *name;
        struct lut  *found;
    } finds[] = { { "a", a1 }, { "A", A }, { "b", b }, { "b ", NULL }, { "", NULL }, { "B", NULL } };
    // Names have to match in full: a trailing blank or an empty string finds nothing, and that is
    // reported as not found, not as a bad argument.
    for (auto &f : finds) {
        auto res = lut_find(&l.head, f.name);
        EXPECT_EQ(res.err.err, f.found ? CERR_OK : CERR_NOT_FOUND) << "'" << f.name << "'";
        EXPECT_EQ(res.val, f.found) << "'" << f.name << "'";
    }
}

TEST(lut_list, empty_single_and_missing_lists)
{
    lut_list l;
    // An empty list is an invalid argument for lut_first and lut_next, which have no table to
    // return, but for lut_find it is just a list without that name.
    EXPECT_EQ(lut_first(&l.head).err.err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(lut_next(&l.head, NULL).err.err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(lut_find(&l.head, "identity").err.err, CERR_NOT_FOUND);

    EXPECT_EQ(lut_first(NULL).err.err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(lut_next(NULL, NULL).err.err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(lut_find(NULL, "identity").err.err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(lut_find(&l.head, NULL).err.err, CERR_INVALID_ARGUMENTS);
    luts_done(NULL);

    struct lut *only = make_lut(&l.head, "only");
    ASSERT_NE(only, nullptr);
    // A single table is its own successor, because the walk wraps around.
    EXPECT_EQ(lut_next(&l.head, only).val, only);
    EXPECT_EQ(lut_next(&l.head, NULL).val, only);
}

TEST(lut_list, done_releases_every_table_quietly)
{
    unsigned long live = ref_class_lut.nr_active;
    // A bare head in place of lut_list, so the explicit luts_done below is the one release under
    // test.
    struct list head;
    list_init(&head);
    for (const char *name : { "x", "y", "z" })
        ASSERT_NE(make_lut(&head, name), nullptr);
    EXPECT_EQ(ref_class_lut.nr_active, live + 3);

    testing::internal::CaptureStderr();
    luts_done(&head);
    // luts_done prints an error for a table that someone else still holds, so silence means that
    // each one was really let go.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(list_empty(&head));
    EXPECT_EQ(ref_class_lut.nr_active, live);
}

TEST(lut_list, done_reports_a_table_held_elsewhere_and_leaves_it_to_its_holder)
{
    unsigned long live = ref_class_lut.nr_active;
    struct list head;
    list_init(&head);
    struct lut *kept = make_lut(&head, "kept");
    ASSERT_NE(make_lut(&head, "other"), nullptr);
    // The second reference. luts_done gives up the list's own, and this one keeps the table alive.
    ASSERT_TRUE(ref_get(kept));

    testing::internal::CaptureStderr();
    luts_done(&head);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("error: 'struct lut': 1"), std::string::npos) << err;
    EXPECT_TRUE(list_empty(&head));

    // still whole for the other holder, out of every list
    EXPECT_STREQ(kept->name, "kept");
    // The entry has been reset to point at itself and not merely cut loose, so the table holds no
    // link into the old list when it is finally dropped below.
    EXPECT_TRUE(list_empty(&kept->entry));
    EXPECT_EQ(ref_class_lut.nr_active, live + 1);
    ref_put(kept);
    EXPECT_EQ(ref_class_lut.nr_active, live);
}

// -- .cube files that fail before their upload --------------------------------

TEST(lut_cube, refused_texts)
{
    std::string full = cube_text(32);
    std::string one_short = "LUT_3D_SIZE 32\n" + cube_lines(32, 32 * 32 * 32 - 1);
    // Each copy differs from the full text only in the first character of one entry, and that is
    // enough for the whole table to be refused.
    std::string plus = full, dot = full;
    plus.replace(plus.find("\n0.032258") + 1, 1, "+");     // "+0.032258 ..."
    dot.replace(dot.find("\n0.064516") + 1, 1, "");         // ".064516 ..."
    std::string nul = full;
    // The length passed below still spans the whole text, so this checks that parsing ends at the
    // zero byte and then finds too few entries.
    nul[nul.size() / 2] = '\0';

    // The codes tell three kinds of refusal apart: a table kind or size that is not handled (1D,
    // or fewer than 32 points), a text that is incomplete or out of order, and a size whose table
    // could not be allocated. A number too large for an int belongs to the last kind.
    struct {
        const char  *what;
        std::string text;
        size_t      len;        // 0: the whole text
        cerr_enum   err;
    } cases[] = {
        { "1D table", "LUT_1D_SIZE 32\n0 0 0\n", 0, CERR_NOT_SUPPORTED },
        { "1D line inside a 3D table", "LUT_3D_SIZE 32\n" + cube_lines(32, 100) + "LUT_1D_SIZE 32\n" + full,
          0, CERR_NOT_SUPPORTED },
        { "size 17", "LUT_3D_SIZE 17\n", 0, CERR_NOT_SUPPORTED },
        { "size 31", cube_text(31), 0, CERR_NOT_SUPPORTED },
        { "size without a number", "LUT_3D_SIZE\n", 0, CERR_NOT_SUPPORTED },
        { "size not a number", "LUT_3D_SIZE large\n0 0 0\n", 0, CERR_NOT_SUPPORTED },
        { "data before the size", "0 0 0\n" + full, 0, CERR_INVALID_FORMAT },
        { "one entry short", one_short, 0, CERR_INVALID_FORMAT },
        { "an entry written with '+'", plus, 0, CERR_INVALID_FORMAT },
        { "an entry written with '.'", dot, 0, CERR_INVALID_FORMAT },
        { "cut by the length", full, full.size() - 20, CERR_INVALID_FORMAT },
        { "cut by a zero byte", nul, 0, CERR_INVALID_FORMAT },
        { "empty text", "", 0, CERR_INVALID_FORMAT },
        { "only comments", "# nothing\nTITLE \"none\"\n\n", 0, CERR_INVALID_FORMAT },
        { "a second, different size", "LUT_3D_SIZE 32\nLUT_3D_SIZE 33\n" + full, 0, CERR_INVALID_FORMAT },
        { "size past int", "LUT_3D_SIZE 99999999999\n", 0, CERR_NOMEM },
        { "size^3 * 16 bytes overflow", "LUT_3D_SIZE 2097152\n", 0, CERR_NOMEM },
    };

    lut_list l;
    // One table serves all the rows, so a refused text also has to leave it fit for the next
    // attempt, still without a texture.
    struct lut *lut = make_lut(&l.head, "refused");
    ASSERT_NE(lut, nullptr);
    for (auto &c : cases) {
        cerr err = cube_parse(lut, c.text.c_str(), c.len ? c.len : c.text.size());
        EXPECT_EQ(err.err, c.err) << c.what;
        EXPECT_FALSE(texture_loaded(lut_tex(lut))) << c.what;
    }

    // the table of the texels cannot be allocated (the text's copy can)
    mem_fail_inject(1);
    EXPECT_EQ(parse(lut, full).err, CERR_NOMEM);
    mem_fail_inject(-1);

    // A missing text or table is caught as a bad argument before the length is used.
    EXPECT_EQ(cube_parse(lut, NULL, 10).err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(cube_parse(NULL, full.c_str(), full.size()).err, CERR_INVALID_ARGUMENTS);
}

TEST(lut_cube, size_is_bounded_by_the_text_that_follows)
{
    // The smallest data lines: one number each, the next two lines lending
    // the other two values, so the last texel needs two lines after it.
    std::string shortest = "LUT_3D_SIZE 32\n";
    // 32768 + 2 = 32770 lines of two bytes each. Without the final newline, removed below, 65539
    // bytes remain after the size line; a bound that asked for one byte more would refuse a table
    // that can be read.
    for (int i = 0; i < 32 * 32 * 32 + 2; i++)
        shortest += "0\n";
    shortest.pop_back();

    // Sizes 4200 and 257 are refused as too large for any table. Size 200 is within the limit but
    // would need 8,000,000 entries, so the short text after it makes it a format error.
    struct {
        const char  *what;
        std::string text;
        cerr_enum   err;
    } cases[] = {
        { "size 4200 in a few bytes", "LUT_3D_SIZE 4200\n0 0 0\n", CERR_NOMEM },
        { "size above the largest table", "LUT_3D_SIZE 257\n0 0 0\n", CERR_NOMEM },
        { "size 200 in a few bytes", "LUT_3D_SIZE 200\n0 0 0\n", CERR_INVALID_FORMAT },
        { "size 32 in the shortest lines", shortest, CERR_OK },
        { "size 32 in full lines", cube_text(32), CERR_OK },
    };
    for (auto &c : cases) {
        float *table = NULL;
        int size = 0;
        // Reading the numbers is separate from the upload, so neither a table object nor a
        // renderer is needed. On failure the outputs stay NULL and 0; on success the caller owns
        // the array and has to free it.
        cerr err = cube_read_table(c.text.c_str(), c.text.size(), &table, &size);
        EXPECT_EQ(err.err, c.err) << c.what;
        EXPECT_EQ(!!table, c.err == CERR_OK) << c.what;
        EXPECT_EQ(size, c.err == CERR_OK ? 32 : 0) << c.what;
        mem_free(table);
    }
}

// -- loading failures -------------------------------------------------------

class lut_load_test : public ::testing::Test {
protected:
    // A game directory whose asset/lut folder the tests fill with files of their own.
    std::filesystem::path base;

    void SetUp() override
    {
        // HOME has to be set for these tests, because a path cannot be built from the NULL that
        // getenv would return. The files below are really written there.
        base = std::filesystem::path(getenv("HOME")) / "game";
        std::filesystem::create_directories(base / "asset" / "lut");
        std::string dir = base.string() + "/";
        ASSERT_FALSE(cerr_failed(librarian_init(dir.c_str())));
    }

    void write(const std::string &name, const std::string &text)
    {
        // Binary mode keeps the line ends as given. The stream is a temporary, so the file is
        // closed and complete when the statement ends.
        std::ofstream(base / "asset" / "lut" / name, std::ios::binary) << text;
    }
};

TEST_F(lut_load_test, unusable_assets_leave_the_list_as_it_was)
{
    write("short.cube", "LUT_3D_SIZE 17\n");
    write("1d.cube", "LUT_1D_SIZE 1024\n");
    // Longer than the 4096 bytes that a path may have on Linux.
    std::string long_name(5000, 'n');

    struct {
        const char  *name;
        // Text that has to appear on stderr. An empty string is found in any output, so those rows
        // make no demand on the message.
        const char  *logged;
    } cases[] = {
        { "missing", "couldn't load 'lut/missing.cube'" },
        { "short", "" },
        { "1d", "" },
        { "../escape", "" },
        { long_name.c_str(), "" },
    };

    lut_list l;
    struct lut *other = make_lut(&l.head, "other");
    ASSERT_NE(other, nullptr);
    unsigned long live = ref_class_lut.nr_active;
    for (auto &c : cases) {
        testing::internal::CaptureStderr();
        auto res = lut_load(&no_renderer, &l.head, c.name);
        std::string err = testing::internal::GetCapturedStderr();
        // The caller sees one code for all of these, whether the file is missing or its text was
        // refused with a code of its own.
        EXPECT_EQ(res.err.err, CERR_LUT_NOT_LOADED) << c.name;
        EXPECT_EQ(res.val, nullptr);
        EXPECT_NE(err.find(c.logged), std::string::npos) << err;
        // The half-made table is dropped on failure. Were a reference to it left over, the release
        // would report it with "error:".
        EXPECT_EQ(err.find("error:"), std::string::npos) << err;
        EXPECT_EQ(l.items(), (std::vector<struct lut *>{ other })) << c.name;
        EXPECT_EQ(ref_class_lut.nr_active, live) << c.name;
    }

    EXPECT_EQ(lut_load(&no_renderer, &l.head, NULL).err.err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(lut_load(NULL, &l.head, "missing").err.err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(lut_load(&no_renderer, NULL, "missing").err.err, CERR_INVALID_ARGUMENTS);
    // Running out of memory keeps its own code and is not folded into CERR_LUT_NOT_LOADED.
    mem_fail_inject(0);
    EXPECT_EQ(lut_load(&no_renderer, &l.head, "missing").err.err, CERR_NOMEM);
    mem_fail_inject(-1);
    EXPECT_EQ(l.items(), (std::vector<struct lut *>{ other }));
}

TEST_F(lut_load_test, onload_refuses_other_formats)
{
    // the test archive carries asset/hello.txt
    ASSERT_FALSE(cerr_failed(librarian_init(NULL)));
    lut_list l;
    struct lut *lut = make_lut(&l.head, "hello");
    ASSERT_NE(lut, nullptr);

    testing::internal::CaptureStderr();
    // The request returns a handle even though the callback refuses the data, and the state can be
    // read at once. The handle carries a reference that the test has to put.
    struct lib_handle *h = lib_request(RES_ASSET, "hello.txt", lut_onload, lut);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->state, RES_ERROR);
    EXPECT_NE(err.find("LUT format not supported: hello.txt"), std::string::npos) << err;
    EXPECT_FALSE(texture_loaded(lut_tex(lut)));
    ref_put(h);
}

// -- on a real driver -------------------------------------------------------

class lut_gl : public ::testing::Test {
protected:
    GLFWwindow  *win = NULL;
    renderer_t  rt = {};
    // A pointer and not a plain member, so that TearDown can choose when the tables go.
    lut_list    *luts = NULL;

    void SetUp() override
    {
        // A failed ASSERT leaves win NULL, and TearDown, which runs all the same, takes that as
        // the sign that no renderer was set up.
        ASSERT_TRUE(glfwInit()) << "no display: run the tests through tools/with-display.sh";
        win = gl_test_window(16, 16, "lut test");
        ASSERT_NE(win, nullptr) << "no OpenGL 4.5 core context";
        renderer_init(&rt, .window = win, .present = swap);
        luts = new lut_list;
    }

    void TearDown() override
    {
        // The tables own textures, and those can be freed only while the renderer and its context
        // exist, so the list goes first.
        delete luts;
        if (win) {
            renderer_done(&rt);
            glfwDestroyWindow(win);
        }
        glfwTerminate();
        // front() is evaluated only when the check fails, so it is never called on an empty
        // collection.
        EXPECT_TRUE(gl_errors.empty()) << gl_errors.front();
    }

    struct image {
        int                 width = 0, height = 0, depth = 0;
        GLint               internal = 0, target = 0;
        std::string         label;
        std::vector<float>  texels;

        const float *at(int x, int y, int z) const
        {
            // The same order as arr_set: texel (5, 6, 7) of a 32-point table is 7 * 1024 + 6 * 32
            // + 5 = 7365 and starts at float 29460. The indices are not checked, so callers assert
            // the image's size first.
            return &texels[4 * ((size_t)z * height * width + (size_t)y * width + x)];
        }
    };

    // Read a table's texture back from the driver.
    static image read_back(struct lut *lut)
    {
        image img;
        GLuint id = (GLuint)texture_id(lut_tex(lut));
        // A table without a texture yields an image of size 0 with no texels.
        if (!id)
            return img;

        glGetTextureParameteriv(id, GL_TEXTURE_TARGET, &img.target);
        glGetTextureLevelParameteriv(id, 0, GL_TEXTURE_WIDTH, &img.width);
        glGetTextureLevelParameteriv(id, 0, GL_TEXTURE_HEIGHT, &img.height);
        glGetTextureLevelParameteriv(id, 0, GL_TEXTURE_DEPTH, &img.depth);
        glGetTextureLevelParameteriv(id, 0, GL_TEXTURE_INTERNAL_FORMAT, &img.internal);

        char label[128] = "";
        GLsizei len = 0;
        glGetObjectLabel(GL_TEXTURE, id, sizeof(label), &len, label);
        img.label.assign(label, (size_t)len);

        // The size comes from the driver and not from the test, so the buffer fits whatever was
        // really uploaded.
        img.texels.resize(4 * (size_t)img.width * img.height * img.depth);
        glGetTextureImage(id, 0, GL_RGBA, GL_FLOAT, (GLsizei)(img.texels.size() * sizeof(float)),
                          img.texels.data());
        return img;
    }
};

TEST_F(lut_gl, identity_table_at_32)
{
    auto res = lut_generate(&rt, &luts->head, LUT_IDENTITY, 32);
    ASSERT_EQ(res.err.err, CERR_OK);
    struct lut *lut = res.val;
    EXPECT_EQ(luts->items(), (std::vector<struct lut *>{ lut }));
    EXPECT_STREQ(lut->name, "identity");
    EXPECT_EQ(lut->fn, lut_presets[LUT_IDENTITY].fn);
    EXPECT_EQ(lut->exposure, 2.0f);
    EXPECT_EQ(lut->contrast, 0.05f);

    image img = read_back(lut);
    EXPECT_EQ(img.target, GL_TEXTURE_3D);
    EXPECT_EQ(img.internal, GL_RGBA32F);
    EXPECT_EQ(img.label, "lut:identity");
    ASSERT_EQ(img.width, 32);
    ASSERT_EQ(img.height, 32);
    ASSERT_EQ(img.depth, 32);

    // Each wrong texel is counted, but only the first five are printed, since a broken layout
    // would otherwise fill the log with up to 32768 lines.
    int bad = 0;
    for (int z = 0; z < 32; z++)
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 32; x++) {
                const float *t = img.at(x, y, z);
                // Texels hold encoded values, so the identity table stores its own grid
                // coordinate: x / 31 in red, y / 31 in green, z / 31 in blue. The alpha is never
                // filled in and stays 0.
                bool ok = fabsf(t[0] - x / 31.0f) < 1e-5f && fabsf(t[1] - y / 31.0f) < 1e-5f &&
                          fabsf(t[2] - z / 31.0f) < 1e-5f && t[3] == 0.0f;
                if (!ok && bad++ < 5)
                    ADD_FAILURE() << "texel (" << x << ", " << y << ", " << z << ") is (" << t[0]
                                  << ", " << t[1] << ", " << t[2] << ", " << t[3] << ")";
            }
    EXPECT_EQ(bad, 0);
}

TEST_F(lut_gl, every_preset_in_list_order)
{
    for (enum lut_preset *p = lut_presets_all; (unsigned int)*p < LUT_MAX; p++) {
        auto res = lut_generate(&rt, &luts->head, *p, 32);
        ASSERT_EQ(res.err.err, CERR_OK) << lut_presets[*p].name;
    }

    auto items = luts->items();
    ASSERT_EQ(items.size(), (size_t)LUT_MAX);
    // Each table joins the tail of the list, so item i is preset i. The cases below rely on this
    // when they index items by preset.
    for (int i = 0; i < LUT_MAX; i++) {
        EXPECT_STREQ(items[i]->name, lut_presets[i].name);
        EXPECT_EQ(items[i]->fn, lut_presets[i].fn);
        EXPECT_EQ(items[i]->exposure, lut_presets[i].exposure);
        EXPECT_EQ(items[i]->contrast, lut_presets[i].contrast);
    }
    auto teal = lut_find(&luts->head, "teal orange");
    ASSERT_EQ(teal.err.err, CERR_OK);
    EXPECT_EQ(teal.val, items.back());
    EXPECT_EQ(read_back(teal.val).label, "lut:teal orange");

    // grid corners are linear 0 and 16; what a preset makes of them is
    // stored encoded, above 16 as 1 and below 0 as 0
    const float e = 1e-6f;
    // At index 31 the linear input is 16. Green matrix turns pure green into (0.5, 1, 0.4) * 16 =
    // (8, 16, 6.4), and the 16 is stored as 1. Bluegreen turns white into (4.8, 22.4, 25.6), so
    // just its red stays below the limit.
    struct {
        enum lut_preset preset;
        int             x, y, z;
        rgb             stored;
    } cases[] = {
        { LUT_IDENTITY, 31, 31, 31, { 1, 1, 1 } },
        { LUT_IDENTITY, 0, 31, 0, { 0, 1, 0 } },
        { LUT_SCIFI_NEON, 0, 0, 0, { 0, 0, 0 } },
        { LUT_SCIFI_BLUEGREEN, 31, 31, 31, { linear_to_lut(0.3f * 16), 1, 1 } },
        { LUT_SUNSET_WARM, 0, 0, 0, { linear_to_lut(0.05f), 0, 0 } },
        { LUT_ORANGE_BLUE_FILMIC, 0, 31, 0, { 0, linear_to_lut(powf(16, 0.95f)), 0 } },
        { LUT_GREEN_MATRIX, 0, 31, 0, { linear_to_lut(8), 1, linear_to_lut(6.4f) } },
        { LUT_MAD_MAX_BLEACH, 0, 0, 0, { 0, 0, 0 } },
    };
    for (auto &c : cases) {
        image img = read_back(items[c.preset]);
        ASSERT_EQ(img.width, 32);
        const float *t = img.at(c.x, c.y, c.z);
        SCOPED_TRACE(testing::Message() << lut_presets[c.preset].name << " at (" << c.x << ", "
                                        << c.y << ", " << c.z << ")");
        EXPECT_NEAR(t[0], c.stored.r, e);
        EXPECT_NEAR(t[1], c.stored.g, e);
        EXPECT_NEAR(t[2], c.stored.b, e);
        EXPECT_EQ(t[3], 0.0f);
    }
}

// The tables made at once on workers are the ones made one by one: same
// order, same settings, the same texels to the bit.
TEST_F(lut_gl, tables_made_at_once_match_one_by_one)
{
    lut_list one_by_one;
    // 17 points are fine for a generated table, although a .cube text of that size is refused.
    for (enum lut_preset *p = lut_presets_all; (unsigned int)*p < LUT_MAX; p++)
        ASSERT_EQ(lut_generate(&rt, &one_by_one.head, *p, 17).err.err, CERR_OK);

    // A list in another order than the presets' own.
    std::vector<enum lut_preset> order(lut_presets_all, lut_presets_all + LUT_MAX);
    std::reverse(order.begin(), order.end());
    // The end marker is added after the reversal; before it, it would come first and the list
    // would count as empty.
    order.push_back(LUT_MAX);
    ASSERT_EQ(luts_generate(&rt, &luts->head, order.data(), 17).err, CERR_OK);

    auto want = one_by_one.items(), got = luts->items();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        // The second list was asked for in reverse, so with 12 tables item 0 is compared with item
        // 11 of the first.
        struct lut *w = want[want.size() - 1 - i], *g = got[i];
        SCOPED_TRACE(w->name);
        EXPECT_STREQ(g->name, w->name);
        EXPECT_EQ(g->fn, w->fn);
        EXPECT_EQ(g->exposure, w->exposure);
        EXPECT_EQ(g->contrast, w->contrast);
        image wi = read_back(w), gi = read_back(g);
        EXPECT_EQ(gi.label, wi.label);
        EXPECT_EQ(gi.depth, 17);
        // Compared without a tolerance: both ways have to run the same arithmetic on each texel.
        EXPECT_TRUE(gi.texels == wi.texels);
    }
}

TEST(luts_generate, refusals_leave_the_list_alone)
{
    lut_list l;
    // The last row's list is empty and returns success even with size 1, which is refused as soon
    // as a preset is asked for. With 1 << 22 the texel count is 2^66, too large for 64 bits.
    enum lut_preset one[] = { LUT_COMIC_RED, LUT_MAX };
    enum lut_preset none[] = { LUT_MAX };
    struct {
        const enum lut_preset   *presets;
        int                     size;
        cerr_enum               err;
    } cases[] = {
        { NULL, 32, CERR_INVALID_ARGUMENTS },
        { one, 1, CERR_INVALID_ARGUMENTS },
        { one, -32, CERR_INVALID_ARGUMENTS },
        // size^3 texels overflow before any worker starts
        { one, 1 << 22, CERR_NOMEM },
        // nothing asked, nothing made
        { none, 1, CERR_OK },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(luts_generate(&no_renderer, &l.head, c.presets, c.size).err, c.err);
        EXPECT_TRUE(list_empty(&l.head));
    }
}

TEST_F(lut_gl, smallest_grid)
{
    // With two points per axis the grid consists of corners alone: index 0 is stored as 0 and
    // index 1 as 1.
    auto res = lut_generate(&rt, &luts->head, LUT_IDENTITY, 2);
    ASSERT_EQ(res.err.err, CERR_OK);
    image img = read_back(res.val);
    ASSERT_EQ(img.depth, 2);
    EXPECT_EQ(img.at(0, 0, 0)[0], 0.0f);
    EXPECT_NEAR(img.at(1, 1, 1)[2], 1.0f, 1e-6);
}

TEST_F(lut_gl, cube_layout_and_tolerated_lines)
{
    // In the last row the table is already full when the stray lines arrive. Earlier in the text,
    // that 1D size line would have the whole table refused.
    struct {
        const char  *what;
        std::string text;
    } cases[] = {
        { "plain", cube_text(32) },
        { "header, comments, blanks and leading space",
          "# made by hand\nTITLE \"ramp\"\n\n  DOMAIN_MIN 0 0 0\n\tDOMAIN_MAX 1 1 1\n" +
              cube_text(32, "  LUT_3D_SIZE\t") },
        { "Windows line ends", cube_text(32, "LUT_3D_SIZE ", "\r\n") },
        { "malformed lines after the table", cube_text(32) + "LUT_1D_SIZE 5\n1 2\nLUT_3D_SIZE 3\n" },
    };

    for (auto &c : cases) {
        // A new table for each case, so a texture left by the previous one cannot make a failed
        // parse look right.
        struct lut *lut = make_lut(&luts->head, "ramp", &rt);
        ASSERT_NE(lut, nullptr);
        ASSERT_EQ(parse(lut, c.text).err, CERR_OK) << c.what;

        // the texture alone changes
        EXPECT_EQ(lut->fn, lut_presets[LUT_IDENTITY].fn);
        EXPECT_EQ(lut->exposure, 1.0f);
        EXPECT_EQ(lut->contrast, 0.15f);

        image img = read_back(lut);
        EXPECT_EQ(img.label, "lut:ramp") << c.what;
        ASSERT_EQ(img.depth, 32) << c.what;
        int bad = 0;
        for (int n = 0; n < 32 * 32 * 32; n++) {
            int x = n % 32, y = n / 32 % 32, z = n / 1024;
            const float *t = img.at(x, y, z);
            bool ok = fabsf(t[0] - x / 31.0f) < 1e-6f && fabsf(t[1] - y / 31.0f) < 1e-6f &&
                      fabsf(t[2] - z / 31.0f) < 1e-6f && t[3] == 0.0f;
            if (!ok && bad++ < 5)
                ADD_FAILURE() << c.what << ": line " << n << " at (" << x << ", " << y << ", "
                              << z << ") is (" << t[0] << ", " << t[1] << ", " << t[2] << ")";
        }
        EXPECT_EQ(bad, 0) << c.what;
        // Releases this case's table and leaves the head empty and ready for the next one.
        luts_done(&luts->head);
    }
}

TEST_F(lut_gl, cube_sizes_and_values)
{
    for (int size : { 32, 33, 64 }) {
        struct lut *lut = make_lut(&luts->head, "sized", &rt);
        ASSERT_NE(lut, nullptr);
        ASSERT_EQ(parse(lut, cube_text(size)).err, CERR_OK) << size;
        image img = read_back(lut);
        EXPECT_EQ(img.width, size);
        EXPECT_EQ(img.depth, size);
        // Blue is at its highest in the last slice, so this catches a wrong depth stride at each
        // of the sizes.
        EXPECT_NEAR(img.at(size - 1, 0, size - 1)[2], 1.0f, 1e-6);
    }

    // values are limited to 0..1; a repeated size line of the same size
    // keeps what was read before it
    std::string text = "LUT_3D_SIZE 32\n1.5 -0.2 0.5\n-nan inf 0.25\n-0.0 0 0\nLUT_3D_SIZE 32\n" +
                       cube_lines(32, 32 * 32 * 32 - 3);
    struct lut *lut = make_lut(&luts->head, "values", &rt);
    // Three entries written by hand and 32765 generated ones make exactly 32768, so the repeated
    // size line must neither reset the count nor use up an entry.
    ASSERT_EQ(parse(lut, text).err, CERR_OK);
    image img = read_back(lut);
    ASSERT_EQ(img.depth, 32);
    const float *t0 = img.at(0, 0, 0), *t1 = img.at(1, 0, 0), *t2 = img.at(2, 0, 0);
    EXPECT_EQ(t0[0], 1.0f);
    EXPECT_EQ(t0[1], 0.0f);
    EXPECT_EQ(t0[2], 0.5f);
    EXPECT_EQ(t1[0], 0.0f);     // not a number
    EXPECT_EQ(t1[1], 1.0f);
    EXPECT_EQ(t1[2], 0.25f);
    EXPECT_EQ(t2[0], 0.0f);
    // the entries after the repeated size line go on from texel 3
    EXPECT_EQ(img.at(3, 0, 0)[0], 0.0f);
    EXPECT_NEAR(img.at(31, 31, 31)[0], (float)((32 * 32 * 32 - 4) % 32) / 31.0f, 1e-6);
}

TEST_F(lut_gl, cube_parsed_again_replaces_the_texture)
{
    struct lut *lut = make_lut(&luts->head, "twice", &rt);
    ASSERT_NE(lut, nullptr);
    ASSERT_EQ(parse(lut, cube_text(32)).err, CERR_OK);
    // A different size, so the depth read back below proves that the new texture replaced the old
    // one instead of being ignored. The label comes along because it is derived from the table's
    // name.
    ASSERT_EQ(parse(lut, cube_text(33)).err, CERR_OK);
    image img = read_back(lut);
    EXPECT_EQ(img.depth, 33);
    EXPECT_EQ(img.label, "lut:twice");
}

TEST_F(lut_gl, loaded_from_an_asset)
{
    auto base = std::filesystem::path(getenv("HOME")) / "game";
    std::filesystem::create_directories(base / "asset" / "lut");
    std::ofstream(base / "asset" / "lut" / "ramp.cube", std::ios::binary)
        << "TITLE \"ramp\"\n" << cube_text(32);
    std::string dir = base.string() + "/";
    ASSERT_FALSE(cerr_failed(librarian_init(dir.c_str())));

    // Put in first to show that a loaded table goes to the tail.
    struct lut *first = make_lut(&luts->head, "first", &rt);
    ASSERT_NE(first, nullptr);

    testing::internal::CaptureStderr();
    auto res = lut_load(&rt, &luts->head, "ramp");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(res.err.err, CERR_OK) << err;
    EXPECT_EQ(err.find("error"), std::string::npos) << err;
    EXPECT_EQ(luts->items(), (std::vector<struct lut *>{ first, res.val }));
    EXPECT_STREQ(res.val->name, "ramp");
    EXPECT_EQ(res.val->renderer, &rt);
    EXPECT_EQ(lut_find(&luts->head, "ramp").val, res.val);

    image img = read_back(res.val);
    EXPECT_EQ(img.label, "lut:ramp");
    ASSERT_EQ(img.depth, 32);
    // Three different indices, so a mix-up of two axes would show: green at (5, 6, 7) has to be 6
    // / 31.
    EXPECT_NEAR(img.at(5, 6, 7)[1], 6 / 31.0f, 1e-6);
}

// -- applying a table ---------------------------------------------------------

// An engine with three tables, a scene of the test's own and, on request, a
// main pipeline of the test's own with a pass of a given name that plugs the
// table texture after another input.
class lut_apply_test : public ::testing::Test {
protected:
    struct vorn_context     *ctx = nullptr;
    std::unique_ptr<scene>  s = std::make_unique<scene>();
    pipeline                *pl = nullptr;
    pipeline                *engine_pl = nullptr;   // the engine's own, put back at the end
    // The pipeline links this pass in place instead of owning it, so TearDown has to unlink it
    // before the pipeline is released.
    render_pass             pass = {};
    render_source           src[3] = {};
    // Never loaded. Its address marks a source that lut_apply has not touched.
    texture_t               other = {};

    // Called from SetUp and not from a constructor, so the override in lut_toast_test takes
    // effect.
    virtual unsigned int flags() { return VORN_CFG_GRAPHICS | VORN_CFG_LOG_QUIET; }

    void SetUp() override
    {
        // The order sets what lut_at returns: 0 is identity, 1 comic red, 2 teal orange. LUT_MAX
        // ends the list.
        static enum lut_preset presets[] = { LUT_IDENTITY, LUT_COMIC_RED, LUT_TEAL_ORANGE, LUT_MAX };
        struct vorn_config cfg = test_engine_config("lut apply test", flags());
        cfg.lut_presets = presets;
        auto res = vorn_init(&cfg, 0, nullptr, nullptr);
        ASSERT_FALSE(cerr_failed(res.err));
        ctx = res.val;
        ASSERT_FALSE(cerr_failed(scene_init(s.get(), ctx)));
    }

    void TearDown() override
    {
        if (!ctx)
            return;
        if (pl) {
            // The engine gets its own pipeline back first. The pass is a member of this fixture,
            // so it leaves the list before the pipeline that holds it is released; the scene then
            // goes before the engine it was made with.
            ctx->pl = engine_pl;
            list_del(&pass.entry);
            ref_put(pl);
        }
        scene_done(s.get());
        vorn_done(ctx, 0);
    }

    void add_pipeline(const char *pass_name)
    {
        pl = ref_new(pipeline, .name = "main", .ctx = ctx);
        ASSERT_NE(pl, nullptr);
        // Two inputs with different samplers, both starting at the same texture. One that changes
        // without being the table sampler is therefore noticed.
        src[0].method = RM_PLUG;
        src[0].sampler = UNIFORM_MODEL_TEX;
        src[0].tex = &other;
        src[1].method = RM_PLUG;
        src[1].sampler = UNIFORM_LUT_TEX;
        src[1].tex = &other;
        pass.source = src;
        pass.nr_sources = 2;
        pass.name = pass_name;
        list_append(&pl->passes, &pass.entry);
        engine_pl = ctx->pl;
        ctx->pl = pl;
        vorn_sync_render_options(ctx, false);
    }

    struct lut *lut_at(int n)
    {
        struct lut *lut;
        // Counts n down and returns the table at which it reaches 0, or null when the list is
        // shorter.
        list_for_each_entry(lut, vorn_lut_list(ctx), entry)
            if (!n--)
                return lut;
        return nullptr;
    }
};

// Without a main pipeline or without its "combine" pass, nothing changes.
TEST_F(lut_apply_test, needs_a_combine_pass)
{
    // The round without a pipeline has to come first: src is still zeroed then, which is why a
    // null texture is expected. The pointer is put back at the end of that round, because
    // add_pipeline remembers the current one for TearDown to restore.
    for (const char *pass_name : { (const char *)nullptr, "not combine" }) {
        SCOPED_TRACE(pass_name ? pass_name : "no pipeline");
        struct pipeline *saved = ctx->pl;
        if (pass_name)
            add_pipeline(pass_name);
        else
            ctx->pl = nullptr;

        render_options before = *vorn_get_render_options(ctx);
        lut_apply(s.get(), lut_at(1));
        EXPECT_EQ(memcmp((void *)&before, (void *)vorn_get_render_options(ctx), sizeof(before)), 0);
        EXPECT_EQ(src[1].tex, pass_name ? &other : nullptr);
        if (!pass_name)
            ctx->pl = saved;
    }
}

// The table becomes the lighting table with its exposure and contrast, its
// texture feeds the pass's table sampler (and no other), and the options
// count as built: the next frame rebuilds nothing.
TEST_F(lut_apply_test, makes_the_table_current)
{
    add_pipeline("combine");
    render_options *ropts = vorn_get_render_options(ctx);

    // The settings are changed away from the presets' values, for example to 1.5 and 0.25 for
    // table 1, so they must be read from the table itself at the moment it is applied. Ending with
    // table 0 shows that going back works too.
    for (int i : { 1, 2, 0 }) {
        SCOPED_TRACE(i);
        struct lut *lut = lut_at(i);
        lut->exposure = 0.5f + (float)i;
        lut->contrast = 0.25f * (float)i;
        lut_apply(s.get(), lut);

        EXPECT_EQ(ropts->lighting_lut, lut);
        EXPECT_EQ(ropts->lighting_exposure, lut->exposure);
        EXPECT_EQ(ropts->contrast, lut->contrast);
        EXPECT_EQ(src[1].tex, lut_tex(lut));
        EXPECT_EQ(src[0].tex, &other);
        EXPECT_EQ(memcmp((void *)&ctx->ropts_built, (void *)ropts, sizeof(*ropts)), 0);
        EXPECT_FALSE(cerr_failed(rebuild_pl_if_needed(ctx)));
    }
    // No UI: no toast.
    EXPECT_EQ(ref_class_ui_widget.nr_active, 0ul);
}

// The same engine with fonts and its UI: applying a table shows its name.
class lut_toast_test : public lut_apply_test {
protected:
    unsigned int flags() override
    {
        return VORN_CFG_GRAPHICS | VORN_CFG_FONT | VORN_CFG_UI | VORN_CFG_LOG_QUIET;
    }

    void tick(double t)
    {
        // The engine's clock is set by hand, so no test waits for real time: 1000.25 becomes 1000
        // seconds and 250000000 nanoseconds. Rounding keeps a fraction without an exact binary
        // form from losing a nanosecond.
        ctx->ts.tv_sec  = (time_t)t;
        ctx->ts.tv_nsec = (long)std::lround((t - std::floor(t)) * 1e9);
        ui_update(vorn_get_ui(ctx));
    }

    // The toasts on screen, oldest first.
    std::vector<struct ui_widget *> toasts()
    {
        std::vector<struct ui_widget *> v;
        struct ui_widget *uiw;
        list_for_each_entry(uiw, &vorn_get_ui(ctx)->widgets, entry)
            v.push_back(uiw);
        return v;
    }

    static struct ui_element *text_of(struct ui_widget *uiw)
    {
        // The toast's first element carries the name, and its first child is the entity that is
        // drawn and fades.
        return list_first_entry(&uiw->uies[0]->children, struct ui_element, entry);
    }
};

TEST_F(lut_toast_test, name_shows_for_four_seconds)
{
    add_pipeline("combine");
    // Sets the clock before the table is applied, so the four seconds are counted from 1000.
    tick(1000.0);
    struct lut *identity = lut_at(0);
    lut_apply(s.get(), identity);
    std::vector<struct ui_widget *> v = toasts();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_STREQ((const char *)v[0]->uies[0]->priv, identity->name);

    // The identity table leaves the orange as it is.
    struct ui_element *text = text_of(v[0]);
    EXPECT_NEAR(text->entity->color[0], 0.8f, 1e-6);
    EXPECT_NEAR(text->entity->color[1], 0.6f, 1e-6);
    EXPECT_NEAR(text->entity->color[2], 0.0f, 1e-6);
    EXPECT_NEAR(text->entity->color[3], 1.0f, 1e-6);

    // Shown at once; a fade starts from its first value in the first update
    // that reaches it.
    const struct { double t; float alpha; } steps[] = {
        { 1000.0, 0.0f }, { 1000.25, 0.25f }, { 1000.5, 0.5f }, { 1001.0, 1.0f }, { 1002.0, 1.0f },
        { 1003.0, 1.0f }, { 1003.25, 1.0f }, { 1003.5, 0.5f },
    };
    for (auto &st : steps) {
        SCOPED_TRACE(st.t);
        // The times have to be stepped through in this order. A fade begins with the update that
        // first reaches it, so leaving out a step would shift the opacity expected at the next
        // one.
        tick(st.t);
        ASSERT_EQ(toasts().size(), 1u);
        EXPECT_EQ(text->entity->visible, st.alpha < 0 ? 0u : 1u);
        if (st.alpha >= 0) {
            EXPECT_NEAR(text->entity->color[3], st.alpha, 1e-4);
        }
    }

    // At the top edge, centred.
    struct ui *ui = vorn_get_ui(ctx);
    // y grows upwards, so touching the top edge means that bottom plus height equals the UI's
    // height. Half a pixel of play is left for centring an odd width.
    EXPECT_FLOAT_EQ(v[0]->root->actual_y + v[0]->root->actual_h, (float)ui->height);
    EXPECT_NEAR(v[0]->root->actual_x + v[0]->root->actual_w / 2.0f, ui->width / 2.0f, 0.5f);

    tick(1004.0);
    EXPECT_TRUE(toasts().empty());
    EXPECT_FALSE(vorn_is_paused(ctx));
}

TEST_F(lut_toast_test, each_apply_has_its_own_toast_in_its_own_colour)
{
    add_pipeline("combine");
    tick(1000.0);
    struct lut *red = lut_at(1), *teal = lut_at(2);
    lut_apply(s.get(), red);
    // One second apart, so the two toasts overlap and their ends can be told apart below.
    tick(1001.0);
    lut_apply(s.get(), teal);
    std::vector<struct ui_widget *> v = toasts();
    ASSERT_EQ(v.size(), 2u);

    struct { struct ui_widget *uiw; struct lut *lut; } both[] = { { v[0], red }, { v[1], teal } };
    for (auto &b : both) {
        vec3 orange = { 0.8f, 0.6f, 0.0f }, want;
        // The text colour is the toast's orange put through the table's own function, so the
        // expected value is computed the same way, once for each table.
        b.lut->fn(orange, want);
        struct ui_element *text = text_of(b.uiw);
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(text->entity->color[c], want[c], 1e-6) << b.lut->name << " " << c;
    }

    // The first toast began at 1000 and is gone at 1004. The second, begun at 1001, has to outlive
    // it and go at 1005.
    tick(1004.0);
    ASSERT_EQ(toasts().size(), 1u);
    EXPECT_EQ(toasts()[0], v[1]);
    tick(1005.0);
    EXPECT_TRUE(toasts().empty());
}
