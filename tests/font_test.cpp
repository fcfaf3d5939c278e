// Fonts: names, loading failures, and every glyph checked against FreeType's
// own rendering of the same file, for both fonts the engine carries; blank
// and bitmap glyphs; fonts that outlive their context.
#include "ui_fixture.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class font_test : public ui_fixture {
protected:
    bool want_fonts() override { return true; }
};

// A bitmap font of one size (8 pixels): 'A' as a 5 x 6 picture with a hole,
// '-' one row, and nothing else. FreeType renders such glyphs one bit per pixel.
const char tiny_bdf[] =
    "STARTFONT 2.1\n"
    "FONT -test-tiny-medium-r-normal--8-80-75-75-c-80-iso10646-1\n"
    "SIZE 8 75 75\n"
    "FONTBOUNDINGBOX 8 8 0 -2\n"
    "STARTPROPERTIES 4\n"
    "PIXEL_SIZE 8\n"
    "FONT_ASCENT 6\n"
    "FONT_DESCENT 2\n"
    "DEFAULT_CHAR 65\n"
    "ENDPROPERTIES\n"
    "CHARS 2\n"
    "STARTCHAR A\nENCODING 65\nSWIDTH 500 0\nDWIDTH 8 0\nBBX 5 6 1 0\nBITMAP\n"
    "70\n88\n88\nF8\n88\n88\nENDCHAR\n"
    "STARTCHAR minus\nENCODING 45\nSWIDTH 500 0\nDWIDTH 8 0\nBBX 6 1 1 3\nBITMAP\nFC\nENDCHAR\n"
    "ENDFONT\n";

// FreeType's rendering of one character, as an independent reference.
struct ft_glyph {
    unsigned int width, rows;
    int left, top;
    long advance;
    std::vector<unsigned char> coverage;    // rows x width, top row first
};

ft_glyph ft_render(const char *path, unsigned int size, unsigned long c)
{
    FT_Library lib;
    FT_Face face;
    ft_glyph g = {};
    EXPECT_EQ(FT_Init_FreeType(&lib), 0);
    EXPECT_EQ(FT_New_Face(lib, path, 0, &face), 0) << path;
    EXPECT_EQ(FT_Set_Pixel_Sizes(face, size, size), 0);
    EXPECT_EQ(FT_Load_Char(face, c, FT_LOAD_RENDER), 0);
    FT_Bitmap *bm = &face->glyph->bitmap;
    EXPECT_EQ(bm->pixel_mode, FT_PIXEL_MODE_GRAY);
    g.width   = bm->width;
    g.rows    = bm->rows;
    g.left    = face->glyph->bitmap_left;
    g.top     = face->glyph->bitmap_top;
    g.advance = face->glyph->advance.x;
    for (unsigned int y = 0; y < bm->rows; y++)
        for (unsigned int x = 0; x < bm->width; x++)
            g.coverage.push_back(bm->buffer[y * bm->pitch + x]);
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return g;
}

// The glyph's canvas and texture both hold (255, 255, 255, coverage) or zeros.
void expect_glyph_image(struct glyph *g, const std::vector<unsigned char> &coverage,
                        const std::string &what)
{
    ASSERT_EQ(coverage.size(), (size_t)g->width * g->height) << what;
    std::vector<unsigned char> tex = read_texture(&g->tex, g->width, g->height);
    const unsigned char *cv = canvas_data(g->canvas);
    for (size_t i = 0; i < coverage.size(); i++) {
        unsigned char want[4] = { 255, 255, 255, coverage[i] };
        if (!coverage[i])
            want[0] = want[1] = want[2] = 0;
        for (int k = 0; k < 4; k++) {
            ASSERT_EQ(cv[i * 4 + k], want[k]) << what << " canvas pixel " << i;
            ASSERT_EQ(tex[i * 4 + k], want[k]) << what << " texture pixel " << i;
        }
    }
}

} // namespace

TEST_F(font_test, names_and_default_font)
{
    struct font *def = font_get_default(fonts);
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(font_name(def), "ofl/Unbounded-Regular.ttf:32");
    int count = def->ref.count;
    struct font *again = font_get_default(fonts);
    EXPECT_EQ(again, def);
    EXPECT_EQ(def->ref.count, count + 1);
    font_put(again);
    font_put(def);

    struct font *tiny = ref_new(font, .ctx = fonts, .name = "ProggyTiny.ttf", .size = 16);
    ASSERT_NE(tiny, nullptr);
    EXPECT_STREQ(font_name(tiny), "ProggyTiny.ttf:16");
    font_put(tiny);
}

TEST_F(font_test, assets_that_are_no_fonts)
{
    struct {
        const char *name;
        const char *log;
    } cases[] = {
        { "no such font.ttf", "failed to fetch font 'no such font.ttf'" },
        { "hello.txt", "failed to load font 'hello.txt'" },
    };
    for (auto &c : cases) {
        std::string err = capture_stderr([&] {
            EXPECT_EQ(ref_new_checked(font, .ctx = fonts, .name = c.name, .size = 16).err.err,
                      CERR_FONT_NOT_LOADED);
        });
        EXPECT_NE(err.find(c.log), std::string::npos) << err;
    }
    EXPECT_EQ(fonts->nr_fonts, 1u);
}

TEST_F(font_test, glyphs_match_freetype_for_both_fonts)
{
    struct {
        const char      *asset;
        const char      *path;
        unsigned int    size;
    } faces[] = {
        { "ProggyTiny.ttf", "/usr/share/fonts/truetype/proggy/ProggyTiny.ttf", 16 },
        { "ofl/Unbounded-Regular.ttf", "/usr/share/fonts/truetype/comfortaa/Comfortaa-Regular.ttf",
          32 },
    };
    // Letters with and without descenders, digits, punctuation, a byte above
    // 127 (U+00E9), and a character the font lacks (its missing-glyph shape).
    const unsigned char chars[] = { 'A', 'g', 'j', '0', '-', '.', 'W', 233, 0x7f };

    for (auto &f : faces) {
        struct font *font = ref_new(font, .ctx = fonts, .name = f.asset, .size = f.size);
        ASSERT_NE(font, nullptr) << f.asset;
        for (unsigned char c : chars) {
            std::string what = std::string(f.asset) + " byte " + std::to_string(c);
            struct glyph *g = font_get_glyph(font, c);
            ASSERT_NE(g, nullptr) << what;
            EXPECT_EQ(font_get_glyph(font, c), g) << what;     // cached

            ft_glyph ref = ft_render(f.path, f.size, c);
            EXPECT_EQ(g->width, ref.width) << what;
            EXPECT_EQ(g->height, ref.rows) << what;
            EXPECT_EQ(g->bearing_x, ref.left) << what;
            EXPECT_EQ(g->bearing_y, ref.top) << what;
            EXPECT_EQ(g->advance_x, ref.advance) << what;
            EXPECT_EQ(g->advance_y, 0) << what;
            if (g->width && g->height)
                expect_glyph_image(g, ref.coverage, what);
        }
        font_put(font);
    }
}

TEST_F(font_test, blank_glyphs_that_are_not_ascii_space)
{
    struct font *font = font_get_default(fonts);
    ASSERT_NE(font, nullptr);

    // U+00A0 renders nothing but still advances the pen.
    struct glyph *g = font_get_glyph(font, 0xa0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->width, 0u);
    EXPECT_EQ(g->height, 0u);
    EXPECT_EQ(g->advance_x, ft_render("/usr/share/fonts/truetype/comfortaa/Comfortaa-Regular.ttf",
                                      32, 0xa0).advance);
    ASSERT_NE(g->canvas, nullptr);
    EXPECT_EQ(canvas_size(g->canvas), 0u);
    EXPECT_FALSE(texture_loaded(&g->tex));
    font_put(font);
}

TEST_F(font_test, bitmap_font_in_mono_and_at_sizes_it_lacks)
{
    std::string tmpl = (fs::temp_directory_path() / "vorn-font-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    fs::create_directories(tmpl + "/asset");
    std::ofstream(tmpl + "/asset/tiny.bdf") << tiny_bdf;
    ASSERT_FALSE(cerr_failed(librarian_init((tmpl + "/").c_str())));

    // A size the face does not offer fails the font, not its glyphs later.
    std::string err = capture_stderr([&] {
        EXPECT_EQ(ref_new_checked(font, .ctx = fonts, .name = "tiny.bdf", .size = 16).err.err,
                  CERR_FONT_NOT_LOADED);
    });
    EXPECT_NE(err.find("tiny.bdf"), std::string::npos) << err;

    struct font *font = ref_new(font, .ctx = fonts, .name = "tiny.bdf", .size = 8);
    ASSERT_NE(font, nullptr);
    struct glyph *g = font_get_glyph(font, 'A');
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->width, 5u);
    EXPECT_EQ(g->height, 6u);
    EXPECT_EQ(g->bearing_x, 1);
    EXPECT_EQ(g->bearing_y, 6);
    EXPECT_EQ(g->advance_x >> 6, 8);
    const char *rows[] = { ".###.", "#...#", "#...#", "#####", "#...#", "#...#" };
    std::vector<unsigned char> coverage;
    for (const char *row : rows)
        for (const char *p = row; *p; p++)
            coverage.push_back(*p == '#' ? 255 : 0);
    expect_glyph_image(g, coverage, "mono A");
    font_put(font);

    fs::remove_all(tmpl);
}

TEST_F(font_test, fonts_outlive_their_context)
{
    struct font *font = ref_new(font, .ctx = fonts, .name = "ProggyTiny.ttf", .size = 16);
    ASSERT_NE(font, nullptr);

    std::string err = capture_stderr([&] { font_done(fonts); });
    fonts = NULL;
    EXPECT_NE(err.find("1 fonts still alive"), std::string::npos) << err;

    // The face still works: a glyph never asked for before rasterises.
    struct glyph *g = font_get_glyph(font, 'Q');
    ASSERT_NE(g, nullptr);
    EXPECT_GT(g->width, 0u);
    // The last font takes the library with it (the sanitizers see the rest).
    font_put(font);
}
