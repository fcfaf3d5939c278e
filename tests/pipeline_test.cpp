// Render pipelines on a real GL context (tools/with-display.sh): building
// passes from their descriptions and every way that can fail, names and
// labels, the texture list, clear-out and reuse, drawing order and the stop
// level, resizing, plugged textures, and the "pipeline passes" debug table.
// Post-processing passes are drawn for real and their pixels read back.
#include <gtest/gtest.h>

#include "core/camera.h"
#include "core/light.h"
#include "core/model.h"
#include "core/pipeline.h"
#include "core/pipeline-debug.h"
#include "core/render-gl.h"
#include "core/render-common.h"
#include "core/shader.h"
#include "core/vorn.h"

#include "gl_test_fixture.h"
#include "ui_test_harness.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// -- pass operations that record their calls ---------------------------------

struct op_call {
    // Either "resize" or "prepare", the two operations that record themselves; tests that care
    // about one kind filter or compare on this string.
    std::string     op;
    int             cascade;    // the tests give every pass its own
    // Copied as the pass holds it, sign included, so a pass built with -0.5 shows up here as -0.5.
    float           scale;
    // For a resize, the size handed in, before scaling; a prepare has no size and records 0 by 0.
    unsigned int    width, height;
    float           near_plane, far_plane;
    // NULL for a resize, which does not look at a render target. For a prepare it tells a draw
    // into the pass's own framebuffer from a draw to the screen.
    struct fbo      *bound;     // the open render target at prepare
};

// Shared by all tests and filled by the operations below. SetUp() empties it, but adding "src"
// there already records a resize, so a test that counts entries has to clear it again just before
// the step it measures.
static std::vector<op_call> calls;

// Width and height are both input and output: the viewport size comes in and the pass's size goes
// out. For example 64 by 32 with scale -0.5 becomes 32 by 16; fractions are cut off by the cast.
static bool scaled_resize(render_pass_ops_params *p, unsigned int *width, unsigned int *height)
{
    // Recorded before the two sizes are overwritten, so that tests can check which size the
    // pipeline started from.
    calls.push_back({ "resize", p->cascade, p->scale, *width, *height, p->near_plane,
                      p->far_plane, NULL });
    // A negative scale is kept by the pass; sizes take its magnitude.
    *width = (unsigned int)((float)*width * fabsf(p->scale));
    *height = (unsigned int)((float)*height * fabsf(p->scale));
    return true;
}

// Takes the render target from the renderer at the moment of the call, which is the only point
// where a test can see where the pass is about to draw. The pointer is kept for comparison only
// and is never followed.
static void record_prepare(render_pass_ops_params *p)
{
    calls.push_back({ "prepare", p->cascade, p->scale, 0, 0, p->near_plane, p->far_plane,
                      gl_renderer(p->renderer)->bound_fbo });
}

// Cascades (pass numbers) whose passes ask to keep their last drawing.
static std::vector<int> keeping;

// Answers by cascade number, so a test can change its mind between frames by editing the list,
// without rebuilding the pass. An empty list keeps nothing.
static bool keep_listed(render_pass_ops_params *p)
{
    return std::find(keeping.begin(), keeping.end(), p->cascade) != keeping.end();
}

// The three entries are resize, prepare and keep. With NULL for keep a pass has no say in being
// left out, so it is drawn in each frame that reaches it.
static const render_pass_ops test_ops = { scaled_resize, record_prepare, NULL };
static const render_pass_ops keep_ops = { scaled_resize, record_prepare, keep_listed };
// This table and the next each lack one operation that a pass must have; they serve the rows that
// expect CERR_INVALID_ARGUMENTS.
static const render_pass_ops no_resize_ops = { NULL, record_prepare, NULL };
static const render_pass_ops no_prepare_ops = { scaled_resize, NULL, NULL };

// -- sources and attachments --------------------------------------------------

static fbo_attachment with_depth(fbo_attachment a)
{
    // The attachment was passed by value, so the caller's description stays without depth.
    a.depth_texture = 1;
    return a;
}

// One pixel read back, 8 bits per channel.
struct rgba {
    // Plain int rather than a byte type, because a stream would print unsigned char as a character
    // and make failure messages unreadable.
    int r, g, b, a;
    bool operator==(const rgba &o) const = default;
};

// GoogleTest picks this up to print both colours when a comparison fails.
static std::ostream &operator<<(std::ostream &os, const rgba &p)
{
    return os << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
}

// Channels are only 0 or 255, which 8-bit textures store exactly, so read-back pixels can be
// compared for equality without a tolerance.
static const rgba red = { 255, 0, 0, 255 }, green = { 0, 255, 0, 255 }, blue = { 0, 0, 255, 255 };

// A read-back image, row 0 at the top.
struct image {
    unsigned int        width = 0, height = 0;
    std::vector<rgba>   px;

    // No range check: x must be below width and y below height. The cast makes the index
    // arithmetic run in size_t.
    rgba at(unsigned int x, unsigned int y) const { return px[(size_t)y * width + x]; }
};

// -- fixture ------------------------------------------------------------------

class pipeline_fixture : public gl_fixture {
protected:
    // The pipeline keeps the plain pointers to the context, light and camera it is given, so these
    // objects belong to the fixture and outlive it; TearDown() puts the pipeline before they are
    // destroyed.
    std::unique_ptr<vorn_context>   vctx = std::make_unique<vorn_context>();
    std::unique_ptr<struct light>   light = std::make_unique<struct light>();
    std::unique_ptr<struct camera>  cam = std::make_unique<struct camera>();
    ssao_state                      ssao = {};
    struct mq                       mq;
    struct mq                       mq2;
    struct mq                       *const mq_ptr = &mq;
    struct mq                       *const mq2_ptr = &mq2;
    // The fixture holds the reference and TearDown() drops it. A test that wants another pipeline
    // must put this one first and store the new one here, or the old one's objects upset the
    // counts in TearDown().
    pipeline                        *pl = NULL;
    // Backing store for the color_config pointer in what config() returns. Each config() call
    // writes it again with the same values, so an earlier configuration stays usable, but changing
    // a slot for one pass would affect all configurations still pending.
    fbo_attconfig                   colors[8] = {};
    // Belongs to the pipeline, not to the fixture. After pipeline_clearout(), or once the pipeline
    // is replaced, the pointer is stale and must not be used.
    render_pass                     *src = NULL;     // colour textures 0, 1 and depth
    // Zeroed here so that TearDown() can ask texture_loaded() whether a test ever filled it.
    texture_t                       two_tone = {};   // top half red, bottom half green
    texture_t                       plain_blue = {};

    // The order matters: the window and renderer come first, then the shader context and camera
    // planes, then the pipeline that reads them, and last the pass "src", which most tests use as
    // their source.
    void SetUp() override
    {
        calls.clear();
        mq_init(&mq, NULL);
        mq_init(&mq2, NULL);
        // Must be set before the pipeline is made: a context without graphics yields a pipeline
        // with no renderer and a size of 0 by 0.
        vctx->cfg.flags = VORN_CFG_GRAPHICS;
        gl_open(64, 32, "pipeline test", &vctx->renderer);
        // A fatal assertion inside gl_open() only leaves that function, so the failure has to be
        // asked for here. TearDown() still runs after this return, which is why it checks for a
        // window.
        if (HasFatalFailure())
            return;
        vctx->shaders = ctx;

        // Both planes differ from zero and from each other, so a test can tell a value taken from
        // the camera from a default and notice if the two were swapped.
        cam->view.main.near_plane = 0.5f;
        cam->view.main.far_plane = 40.0f;

        pl = make_pipeline(cam.get());
        ASSERT_NE(pl, nullptr);
        // The size is taken from the window's viewport. Many expected numbers below, such as 32
        // for half width, build on 64 by 32.
        ASSERT_EQ(pl->width, 64);
        ASSERT_EQ(pl->height, 32);

        // The source has no texture, so add() plugs the white pixel. Cascade -1 matters for the
        // texture list: a pass without a quad and with cascade 0 or more gets one "cascade" entry,
        // while this one lists depth, color 0 and color 1 separately.
        src = add({ render_source_pass(NULL, {}, RM_PLUG, UNIFORM_MODEL_TEX) }, "src", NULL, NULL, 0,
                  with_depth(fa_color_texture(1)), -1);
        ASSERT_NE(src, nullptr);
    }

    // Runs after each test, failed ones included. Everything holding GL objects goes first, then
    // the counts show whether a reference leaked, and the renderer is closed last because the
    // framebuffer check still reads it and the deletions need its context.
    void TearDown() override
    {
        // Panels shown by a test would draw without an ImGui context later.
        ui_debug_module(DEBUG_PIPELINE_PASSES)->display = false;
        ui_debug_module(DEBUG_PIPELINE_SELECTOR)->display = false;
        if (!win)
            return;
        // Dropping the pipeline releases its passes, and with them their framebuffers, quads and
        // programs; the counts below are only meaningful after this.
        if (pl)
            ref_put(pl);
        // Called whether or not a test set up SSAO; the state is zeroed when it did not.
        ssao_done(&ssao);
        for (texture_t *t : { &two_tone, &plain_blue })
            if (texture_loaded(t))
                texture_deinit(t);
        // The screen's own framebuffer lives until the renderer goes.
        EXPECT_EQ(ref_class_fbo.nr_active, gl_renderer(&vctx->renderer)->swapchain_fbo ? 1u : 0u);
        // Exact zeros work because a quad, its model and its programs live only as long as a pass
        // uses them. A test that forgets to put a program it looked up fails here.
        EXPECT_EQ(ref_class_entity3d.nr_active, 0u);
        EXPECT_EQ(ref_class_model3dtx.nr_active, 0u);
        EXPECT_EQ(ref_class_model3d.nr_active, 0u);
        EXPECT_EQ(ref_class_shader_prog.nr_active, 0u);
        gl_close();
    }

    // Returns a reference that the caller owns. The failure check is not fatal, so callers test
    // the pointer before using it. A NULL camera is allowed and gives passes zero near and far
    // planes.
    pipeline *make_pipeline(struct camera *camera)
    {
        cres(pipeline *) res = ref_new_checked(pipeline, .name = "test", .ctx = vctx.get(),
                                               .light = light.get(), .camera = camera,
                                               .ssao_state = &ssao);
        EXPECT_FALSE(cerr_failed(res.err));
        return res.val;
    }

    // Describe a pass: sources (the terminator is added here), programs,
    // scale, attachments (colour texture 0 alone by default).
    pipeline_pass_config config(std::vector<render_source> &sources, const char *name,
                                const char *shader, const char *shader_override, float scale = 0,
                                fbo_attachment att = {}, int cascade = 0,
                                unsigned int stop_level = 0)
    {
        // The terminator goes into the caller's own vector. That vector must therefore outlive the
        // returned configuration and not grow afterwards, since the configuration holds its data()
        // pointer. Any sources have to be pushed before this call, because what follows the
        // terminator is not part of the list.
        sources.push_back({});
        // An empty mask stands for "not given", so this helper cannot describe a pass without
        // attachments.
        if (!att.mask)
            att = fa_color_texture(0);
        // 8 bits per channel in each slot matches the byte read-back in read_pass(), so no
        // conversion can shift a colour.
        for (auto &c : colors)
            c = fbo_attconfig{ .format = TEX_FMT_RGBA8 };
        return pipeline_pass_config{
            .source             = sources.data(),
            .ops                = &test_ops,
            .shader             = shader,
            .shader_override    = shader_override,
            .name               = name,
            .color_config       = colors,
            .depth_config       = { .format = TEX_FMT_DEPTH32F, .depth_func = DEPTH_FUNC_LESS },
            .attachment         = att,
            .stop_level         = stop_level,
            .scale              = scale,
            .cascade            = cascade,
        };
    }

    // Add a pass that must build. A source without object in the first
    // position means "plug the white pixel" so that helpers stay short.
    render_pass *add(std::vector<render_source> sources, const char *name, const char *shader,
                     const char *shader_override, float scale = 0, fbo_attachment att = {},
                     int cascade = 0, unsigned int stop_level = 0)
    {
        // This also rewrites a plug whose texture was passed as NULL on purpose, which is how
        // tests write "any texture will do". The vector is a copy, so the caller's sources keep
        // their NULL and their length.
        for (auto &s : sources)
            if (s.method == RM_PLUG && !s.tex)
                s.tex = white_pixel();
        pipeline_pass_config cfg = config(sources, name, shader, shader_override, scale, att,
                                          cascade, stop_level);
        cres(render_pass *) res = _pipeline_add_pass(pl, &cfg);
        // Not fatal, so that the pointer can still be returned; a test that is going to follow it
        // should assert that it is not NULL.
        EXPECT_FALSE(cerr_failed(res.err)) << (name ? name : "<unnamed>") << ": "
                                           << cerr_str(res.err.err);
        return res.val;
    }

    // A snapshot in list order, which is the order the passes were added and are drawn in.
    // Comparing two snapshots shows added, lost and reordered passes at once.
    std::vector<render_pass *> passes()
    {
        std::vector<render_pass *> out;
        render_pass *pass;
        list_for_each_entry(pass, &pl->passes, entry)
            out.push_back(pass);
        return out;
    }

    // Asks the quad's material what is bound to a sampler, which is what drawing uses, as opposed
    // to the textures noted in the pass's sources. The pass must have a quad; a failed lookup
    // comes back as NULL.
    texture_t *quad_texture(render_pass *pass, enum shader_vars var)
    {
        cres(texture_t *) res = model3dtx_texture(pass->quad->txmodel, var);
        return cerr_failed(res.err) ? NULL : res.val;
    }

    // Points at the texture's current label and not at a copy, so read it before adding another
    // pass that may relabel the texture.
    const char *label(texture_t *tex)
    {
        return gl_texture(tex)->name;
    }

    // Show the pass selector panel and return the text of its third frame.
    std::string selector_panel_text(ui_harness &h)
    {
        // Stays on until TearDown() switches it off again, as the debug modules are shared between
        // tests.
        ui_debug_module(DEBUG_PIPELINE_SELECTOR)->display = true;
        auto draw = [&] {
            ui_log_begin();
            pipeline_debug(pl);
            ui_log_end();
        };
        h.frames(2, draw);
        return h.capture(draw);
    }

    // One frame of the pipeline at a level; `inside` runs before the frame ends.
    void frame(unsigned int level, const std::function<void()> &inside = {})
    {
        // Reading the screen belongs in `inside`, because GL leaves the back buffer undefined once
        // buffers are swapped. A pass's own framebuffer can be read after the frame as well.
        renderer_frame_begin(&vctx->renderer);
        pipeline_render(pl, level);
        if (inside)
            inside();
        renderer_frame_end(&vctx->renderer);
    }

    // Load an RGBA8 texture of the window's size: `top` over the upper
    // half, `bottom` over the lower.
    void load_texture(texture_t *tex, rgba top, rgba bottom)
    {
        const unsigned int w = 64, h = 32;
        std::vector<unsigned char> px;
        for (unsigned int y = 0; y < h; y++)
            for (unsigned int x = 0; x < w; x++) {
                // Row 0 of the data counts as the top, so rows 0 to 15 take the top colour and
                // rows 16 to 31 the bottom one.
                rgba c = y < h / 2 ? top : bottom;
                px.insert(px.end(), { (unsigned char)c.r, (unsigned char)c.g,
                                      (unsigned char)c.b, (unsigned char)c.a });
            }
        // These assertions leave only this helper; the test itself carries on with whatever state
        // the texture is in. A texture that is to be loaded a second time should be deinitialised
        // first, as the pass chain test does.
        ASSERT_FALSE(cerr_failed(texture_init(tex, .renderer = &vctx->renderer)));
        ASSERT_FALSE(cerr_failed(texture_load(tex, TEX_FMT_RGBA8, w, h, px.data())));
    }

    // Colour texture 0 of a pass's framebuffer.
    image read_pass(render_pass *pass)
    {
        // The size comes from the framebuffer at the time of the call, so this follows a resize.
        // Rows are taken as stored, without a flip, because passes keep their first row at the
        // top.
        image img = { fbo_width(pass->fbo), fbo_height(pass->fbo), {} };
        std::vector<unsigned char> px((size_t)img.width * img.height * 4);
        // Reads by texture name, so no binding changes and the call can be made in the middle of a
        // frame. The buffer size is passed along to bound what GL may write.
        glGetTextureImage((GLuint)texture_id(pipeline_pass_get_texture(pass, fa_color_texture(0))), 0,
                          GL_RGBA, GL_UNSIGNED_BYTE, (GLsizei)px.size(), px.data());
        for (size_t i = 0; i < px.size(); i += 4)
            img.px.push_back({ px[i], px[i + 1], px[i + 2], px[i + 3] });
        return img;
    }

    // The window's back buffer, flipped so that row 0 is the top.
    image read_screen(void)
    {
        image img = { 64, 32, {} };
        std::vector<unsigned char> px((size_t)img.width * img.height * 4);
        // Framebuffer 0 is the window itself. The read binding is left pointing there; nothing
        // restores it.
        glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        glReadBuffer(GL_BACK);
        // Rows of four-byte pixels meet GL's default pack alignment of 4, so there is no padding
        // to skip.
        glReadPixels(0, 0, 64, 32, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        img.px.resize(px.size() / 4);
        for (unsigned int y = 0; y < img.height; y++)
            for (unsigned int x = 0; x < img.width; x++) {
                // GL returns the bottom row first. For 64 by 32, image row 0 comes from source row
                // 31, which starts at byte 31 * 64 * 4 = 7936.
                unsigned char *p = &px[((size_t)(img.height - 1 - y) * img.width + x) * 4];
                img.px[(size_t)y * img.width + x] = { p[0], p[1], p[2], p[3] };
            }
        return img;
    }
};

// -- construction ---------------------------------------------------------------

TEST_F(pipeline_fixture, construction_errors_leave_the_pipeline_as_it_was)
{
    // `cfg` is a function and not a ready value because a configuration points into a source
    // vector that the loop creates afresh for each row. `before_alloc` marks refusals that must
    // come before the first allocation.
    struct row {
        const char                                      *what;
        std::function<pipeline_pass_config(std::vector<render_source> &)>  cfg;
        cerr_enum                                       code;
        bool                                            before_alloc;
    };
    // A valid, terminated source list. The rows that break another field point at it, so that the
    // field under test is the only reason to refuse.
    render_source plug_only[] = { render_source_plug(white_pixel(), UNIFORM_MODEL_TEX), {} };

    // Appends the terminator through config(), so a row pushes its sources before calling this.
    // Called on an empty vector it describes a pass with zero sources.
    auto base = [&](std::vector<render_source> &s, const char *shader = NULL,
                    const char *override = NULL) {
        return config(s, "bad", shader, override);
    };

    std::vector<row> rows = {
        { "no source array", [&](auto &s) { auto c = base(s); c.source = NULL; return c; },
          CERR_INVALID_ARGUMENTS, true },
        { "no operations", [&](auto &s) { auto c = base(s); c.source = plug_only; c.ops = NULL;
                                           return c; },
          CERR_INVALID_ARGUMENTS, true },
        { "no resize", [&](auto &s) { auto c = base(s); c.source = plug_only;
                                       c.ops = &no_resize_ops; return c; },
          CERR_INVALID_ARGUMENTS, true },
        { "no prepare", [&](auto &s) { auto c = base(s); c.source = plug_only;
                                        c.ops = &no_prepare_ops; return c; },
          CERR_INVALID_ARGUMENTS, true },
        { "shader and override", [&](auto &s) { auto c = base(s, "contrast", "shadow");
                                                 c.source = plug_only; return c; },
          CERR_INVALID_ARGUMENTS, true },
        { "zero sources", [&](auto &s) { return base(s); }, CERR_INVALID_ARGUMENTS, false },
        { "method out of range", [&](auto &s) {
              s.push_back(render_source_plug(white_pixel(), UNIFORM_MODEL_TEX));
              // Built as a valid plug first and then spoiled, so that only the method can cause
              // the refusal.
              s.back().method = (render_method)7;
              return base(s); },
          CERR_INVALID_ARGUMENTS, false },
        { "blit of no attachment", [&](auto &s) {
              // The source pass is fine but the attachment mask is empty, so there is nothing to
              // copy.
              s.push_back(render_source_pass(src, {}, RM_BLIT, UNIFORM_MODEL_TEX));
              return base(s, "contrast"); },
          CERR_INVALID_ARGUMENTS, false },
        { "blit of a missing colour texture", [&](auto &s) {
              // "src" has colour textures 0 and 1 only, so number 3 does not exist. The next row
              // asks for the same texture through RM_USE.
              s.push_back(render_source_pass(src, fa_color_texture(3), RM_BLIT, UNIFORM_MODEL_TEX));
              return base(s, "contrast"); },
          CERR_INVALID_ARGUMENTS, false },
        { "use of a missing colour texture", [&](auto &s) {
              s.push_back(render_source_pass(src, fa_color_texture(3), RM_USE, UNIFORM_MODEL_TEX));
              return base(s, "contrast"); },
          CERR_INVALID_ARGUMENTS, false },
        { "override without a model queue", [&](auto &s) {
              s.push_back(render_source_plug(white_pixel(), UNIFORM_MODEL_TEX));
              return base(s, NULL, "shadow"); },
          CERR_INVALID_ARGUMENTS, false },
        { "program without a texture source", [&](auto &s) {
              // A model queue is something to render and fills no sampler, so the quad that
              // "contrast" asks for would have no texture.
              s.push_back(render_source_mq(mq_ptr));
              return base(s, "contrast"); },
          CERR_INVALID_ARGUMENTS, false },
        { "unknown override program", [&](auto &s) {
              s.push_back(render_source_mq(mq_ptr));
              return base(s, NULL, "no-such-program"); },
          CERR_SHADER_NOT_LOADED, false },
        { "unknown quad program", [&](auto &s) {
              s.push_back(render_source_plug(white_pixel(), UNIFORM_MODEL_TEX));
              return base(s, "no-such-program"); },
          CERR_SHADER_NOT_LOADED, false },
        { "unknown stand-in program", [&](auto &s) {
              s.push_back(render_source_plug(white_pixel(), UNIFORM_MODEL_TEX));
              auto c = base(s, "contrast");
              // The main program is valid here, so the error can only come from looking up the
              // second one.
              c.shader_sdr = "no-such-program";
              return c; },
          CERR_SHADER_NOT_LOADED, false },
        { "third source fails after two blits", [&](auto &s) {
              s.push_back(render_source_pass(src, fa_color_texture(0), RM_BLIT, UNIFORM_MODEL_TEX));
              s.push_back(render_source_pass(src, fa_color_texture(1), RM_BLIT, UNIFORM_NORMAL_MAP));
              // The first two sources need a framebuffer each for their copies before this one is
              // refused. The framebuffer count after the call shows whether both were released.
              s.push_back(render_source_pass(src, fa_color_texture(5), RM_USE, UNIFORM_SOBEL_TEX));
              return base(s, "contrast"); },
          CERR_INVALID_ARGUMENTS, false },
    };

    for (auto &r : rows) {
        std::vector<render_source> sources;
        pipeline_pass_config cfg = r.cfg(sources);
        // Taken after the configuration is built and right before the call, so any difference
        // afterwards is due to the call alone.
        std::vector<render_pass *> before = passes();
        size_t fbos = ref_class_fbo.nr_active;
        size_t entries = darray_count(pl->dropdown);

        // Refusals made before anything is allocated never see the failure.
        if (r.before_alloc)
            mem_fail_inject(0);
        cres(render_pass *) res;
        // Refusals are expected to log; capturing keeps that noise out of the test output.
        std::string log = capture_stderr([&] { res = _pipeline_add_pass(pl, &cfg); });
        // Switched off straight after the call, otherwise the armed failure would hit an
        // allocation in a later row.
        mem_fail_inject(-1);

        EXPECT_EQ(res.err.err, r.code) << r.what;
        EXPECT_EQ(res.val, nullptr) << r.what;
        EXPECT_EQ(passes(), before) << r.what;
        EXPECT_EQ(ref_class_fbo.nr_active, fbos) << r.what;
        // Zero is exact rather than relative: "src" is the only pass here, and without a program
        // it has no quad.
        EXPECT_EQ(ref_class_entity3d.nr_active, 0u) << r.what;
        EXPECT_EQ(ref_class_model3d.nr_active, 0u) << r.what;
        EXPECT_EQ(darray_count(pl->dropdown), entries) << r.what;
    }
}

// The configuration is read only during the call: a refusal read after the
// caller's variant name is gone names the pass, and the log the variant.
TEST_F(pipeline_fixture, variant_refusal_outlives_the_configuration)
{
    std::vector<render_source> sources = { render_source_mq(mq_ptr) };
    pipeline_pass_config cfg = config(sources, "bad", NULL, NULL);
    auto variant = std::make_unique<std::string>("model without switches");
    // The configuration only borrows these characters; the string behind them is freed below,
    // before the error is formatted.
    cfg.model_variants[0] = variant->c_str();

    cres(render_pass *) res;
    std::string log = capture_stderr([&] { res = _pipeline_add_pass(pl, &cfg); });
    // From here on any pointer into the variant name kept by the error would dangle, so formatting
    // the error below checks that the reason was built without it.
    variant.reset();
    EXPECT_EQ(res.err.err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(res.val, nullptr);
    char buf[256];
    cerr_strbuf(buf, sizeof(buf), &res.err);
    EXPECT_NE(std::string(buf).find("reason: pass 'bad': a program variant has no switches"),
              std::string::npos) << buf;
    EXPECT_NE(log.find("program variant 'model without switches' has no switches"),
              std::string::npos) << log;
}

TEST_F(pipeline_fixture, allocation_failures_unwind_every_step)
{
    struct row {
        const char  *what;
        const char  *shader;
        const char  *shader_override;
        const char  *shader_sdr;
    } rows[] = {
        { "quad pass", "contrast", NULL, NULL },
        { "quad pass with a stand-in", "contrast", NULL, "contrast:STAND_IN" },
        { "override pass", NULL, "shadow", NULL },
    };

    for (auto &r : rows) {
        bool built = false;
        // Fails the first allocation, then the second, and so on, until the call gets through. If
        // a build made 40 allocations, n = 0 to 39 would each fail at a different step and n = 40
        // would succeed. The limit only ends the loop when a pass never builds.
        for (long n = 0; n < 2000 && !built; n++) {
            std::vector<render_source> sources;
            if (r.shader) {
                // One source of each kind a quad can read, so that the unwinding covers a blit
                // framebuffer, a shared texture and a plugged one in the same pass.
                sources = { render_source_pass(src, fa_color_texture(0), RM_BLIT, UNIFORM_MODEL_TEX),
                            render_source_pass(src, fa_color_texture(1), RM_USE, UNIFORM_NORMAL_MAP),
                            render_source_plug(white_pixel(), UNIFORM_SOBEL_TEX) };
            } else {
                // An override needs a model queue to apply to; the second source adds a texture to
                // a pass that has no quad.
                sources = { render_source_mq(mq_ptr), render_source_pass(src, fa_color_texture(0), RM_USE, UNIFORM_MODEL_TEX) };
            }
            pipeline_pass_config cfg = config(sources, r.what, r.shader, r.shader_override);
            cfg.shader_sdr = r.shader_sdr;

            std::vector<render_pass *> before = passes();
            size_t fbos = ref_class_fbo.nr_active;
            size_t entries = darray_count(pl->dropdown);
            // Relative counts are needed here because the passes built by earlier rows stay in the
            // pipeline: from the second row on, one quad exists before the call.
            size_t entities = ref_class_entity3d.nr_active;
            size_t txms = ref_class_model3dtx.nr_active;
            size_t models = ref_class_model3d.nr_active;

            mem_fail_inject(n);
            cres(render_pass *) res;
            capture_stderr([&] { res = _pipeline_add_pass(pl, &cfg); });
            // Disarmed before the snapshots are compared and before the next attempt builds its
            // sources.
            mem_fail_inject(-1);

            if (!cerr_failed(res.err)) {
                built = true;
                // A successful pass goes to the end of the list; that ends the row, as no later n
                // can fail it any more.
                EXPECT_EQ(passes().back(), res.val) << r.what;
                break;
            }
            // A refused pass must leave no trace: the same list, the same object counts and the
            // same number of texture entries as before the attempt.
            EXPECT_EQ(passes(), before) << r.what << " failing allocation " << n;
            EXPECT_EQ(ref_class_fbo.nr_active, fbos) << r.what << " failing allocation " << n;
            EXPECT_EQ(ref_class_entity3d.nr_active, entities) << r.what << " failing allocation " << n;
            EXPECT_EQ(ref_class_model3dtx.nr_active, txms) << r.what << " failing allocation " << n;
            EXPECT_EQ(ref_class_model3d.nr_active, models) << r.what << " failing allocation " << n;
            EXPECT_EQ(darray_count(pl->dropdown), entries) << r.what << " failing allocation " << n;
        }
        EXPECT_TRUE(built) << r.what;
    }
}

TEST_F(pipeline_fixture, names_scales_programs_and_quads)
{
    // The name falls back from the given one to the program, then to the override, and stays NULL
    // when there is none of them. Scale 0 means 1, and a negative scale is stored as it is.
    struct row {
        const char  *name;
        const char  *shader;
        const char  *shader_override;
        float       scale;
        const char  *want_name;
        float       want_scale;
    } rows[] = {
        { "given", "contrast", NULL, 0.0f, "given", 1.0f },
        { NULL, "contrast", NULL, 0.25f, "contrast", 0.25f },
        { NULL, NULL, "shadow", -0.5f, "shadow", -0.5f },
        { NULL, NULL, NULL, 2.0f, NULL, 2.0f },
    };

    for (auto &r : rows) {
        std::vector<render_source> sources;
        // Without a model queue the override would be refused.
        if (r.shader_override)
            sources.push_back(render_source_mq(mq_ptr));
        sources.push_back(render_source_pass(src, fa_color_texture(0), RM_USE, UNIFORM_MODEL_TEX));

        render_pass *pass = add(sources, r.name, r.shader, r.shader_override, r.scale);
        ASSERT_NE(pass, nullptr);
        if (r.want_name) {
            EXPECT_STREQ(pass->name, r.want_name);
        } else {
            EXPECT_EQ(pass->name, nullptr);
        }
        // Exact comparison is fine because all the scales are powers of two, or their negatives,
        // which a float holds exactly.
        EXPECT_EQ(pass->scale, r.want_scale) << r.want_name;
        EXPECT_EQ(pipeline_pass_get_scale(pass), r.want_scale);
        // add() works on its own copy, so the terminator it appends is not in this vector and the
        // sizes can be compared directly.
        EXPECT_EQ(pass->nr_sources, (unsigned int)sources.size());

        // The quad exactly with a program, the override exactly with its name.
        EXPECT_EQ(pass->quad != NULL, r.shader != NULL) << r.want_name;
        EXPECT_EQ(pass->prog_override != NULL, r.shader_override != NULL) << r.want_name;
        if (pass->prog_override) {
            EXPECT_STREQ(shader_name(pass->prog_override), r.shader_override);
        }
        if (pass->quad) {
            // The quad is meant to cover the target whatever the camera does, so culling, depth
            // testing and blending are off and its matrix is the identity.
            EXPECT_TRUE(pass->quad->skip_culling);
            EXPECT_FALSE(pass->quad->txmodel->model->depth_testing);
            EXPECT_FALSE(pass->quad->txmodel->model->alpha_blend);
            mat4x4 identity;
            mat4x4_identity(identity);
            EXPECT_EQ(memcmp(pass->quad->mx, identity, sizeof(identity)), 0);
        }

        // The first framebuffer size comes from the viewport through resize.
        EXPECT_EQ(fbo_width(pass->fbo), (unsigned int)(64 * fabsf(r.want_scale)));
    }

    // The programs live in the pipeline's list, found again by name.
    struct shader_prog *prog = shader_prog_find(&pl->shaders, "contrast");
    ASSERT_NE(prog, nullptr);
    // The lookup hands out a reference of its own. Without this put the program would outlive the
    // pipeline and fail the count in TearDown().
    ref_put(prog);
    cres(struct shader_prog *) res = pipeline_shader_find_get(pl, "shadow");
    ASSERT_FALSE(cerr_failed(res.err));
    ref_put(res.val);
}

TEST_F(pipeline_fixture, textures_are_labelled_by_the_pass_that_uses_them_last)
{
    texture_t *color0 = fbo_texture(src->fbo, fa_color_texture(0));
    texture_t *color1 = fbo_texture(src->fbo, fa_color_texture(1));

    add({ render_source_pass(src, fa_color_texture(0), RM_USE, UNIFORM_MODEL_TEX),
          render_source_plug(black_pixel(), UNIFORM_LUT_TEX) }, NULL, "contrast", NULL);
    // The unnamed pass goes by its program's name, followed by the sampler. Textures that belong
    // to a pass get the "[rt]" suffix; a plugged one does not.
    EXPECT_STREQ(label(color0), "contrast:model_tex [rt]");
    EXPECT_STREQ(label(black_pixel()), "contrast:lut_tex");

    add({ render_source_pass(src, fa_color_texture(0), RM_USE, UNIFORM_EMISSION_MAP),
          render_source_pass(src, fa_color_texture(1), RM_USE, UNIFORM_NORMAL_MAP) }, "later", NULL, NULL);
    // A texture has a single label, so the second use replaces the first.
    EXPECT_STREQ(label(color0), "later:emission_map [rt]");
    EXPECT_STREQ(label(color1), "later:normal_map [rt]");
}

TEST_F(pipeline_fixture, quad_binds_sources_in_order)
{
    // Sources 0 and 1 both aim at model_tex on purpose, and source 2 at a sampler that the program
    // does not have.
    render_pass *pass = add({ render_source_pass(src, fa_color_texture(0), RM_USE, UNIFORM_MODEL_TEX),
                              render_source_pass(src, fa_color_texture(1), RM_BLIT, UNIFORM_MODEL_TEX),
                              render_source_plug(black_pixel(), UNIFORM_SHADOW_MAP3) },
                            NULL, "contrast", NULL);
    ASSERT_NE(pass, nullptr);
    ASSERT_NE(pass->quad, nullptr);

    // The blit copy is one colour texture of the source's size and format.
    ASSERT_EQ(pass->blit_fbo[0], nullptr);
    ASSERT_NE(pass->blit_fbo[1], nullptr);
    EXPECT_EQ(pass->source_tex[0], fbo_texture(src->fbo, fa_color_texture(0)));
    // A blit source has no texture of its own here; what it samples belongs to the copy in
    // blit_fbo at the same index.
    EXPECT_EQ(pass->source_tex[1], nullptr);
    EXPECT_EQ(pass->source_tex[2], black_pixel());
    EXPECT_EQ(fbo_width(pass->blit_fbo[1]), fbo_width(src->fbo));
    EXPECT_EQ(fbo_height(pass->blit_fbo[1]), fbo_height(src->fbo));
    // The source was colour texture 1, yet the copy holds it as number 0, so lookups in a blit
    // copy must use index 0.
    EXPECT_TRUE(fbo_attachment_valid(pass->blit_fbo[1], fa_color_texture(0)));
    EXPECT_FALSE(fbo_attachment_valid(pass->blit_fbo[1], fa_color_texture(1)));
    EXPECT_FALSE(fbo_attachment_valid(pass->blit_fbo[1], fa_depth_texture()));

    // The later source to model_tex wins; contrast has no shadow_map3, so
    // that source is skipped and the pass is built all the same.
    EXPECT_EQ(quad_texture(pass, UNIFORM_MODEL_TEX), fbo_texture(pass->blit_fbo[1], fa_color_texture(0)));
}

TEST_F(pipeline_fixture, make_needs_name_and_context)
{
    cres(pipeline *) res = ref_new_checked(pipeline, .name = NULL, .ctx = vctx.get());
    EXPECT_EQ(res.err.err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(res.val, nullptr);
    // The first result carries no object, so it can be overwritten without a put.
    res = ref_new_checked(pipeline, .name = "x", .ctx = NULL);
    EXPECT_EQ(res.err.err, CERR_INVALID_ARGUMENTS);

    // Without graphics there is no renderer, shader context or viewport.
    vorn_context bare = {};
    res = ref_new_checked(pipeline, .name = "bare", .ctx = &bare);
    ASSERT_FALSE(cerr_failed(res.err));
    EXPECT_EQ(res.val->renderer, nullptr);
    EXPECT_EQ(res.val->width, 0);
    EXPECT_EQ(res.val->height, 0);
    EXPECT_EQ(res.val->ropts, vorn_get_render_options(&bare));
    // This pipeline is local to the test and has to be released here; TearDown() only knows about
    // `pl`.
    ref_put(res.val);

    EXPECT_EQ(pl->renderer, &vctx->renderer);
    EXPECT_EQ(pl->shader_ctx, vctx->shaders);
    EXPECT_EQ(pl->light, light.get());
    EXPECT_EQ(pl->camera, cam.get());
    EXPECT_EQ(pl->ssao_state, &ssao);
    EXPECT_STREQ(pl->name, "test");
}

TEST_F(pipeline_fixture, planes_come_from_the_camera_and_are_zero_without_one)
{
    render_pass *pass = add({ render_source_plug(NULL, UNIFORM_MODEL_TEX) }, "lit", NULL, NULL, 0, {}, 3);
    // The last record is the resize made while "lit" was being built, so the planes and the
    // cascade are already in place before any frame.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().near_plane, 0.5f);
    EXPECT_EQ(calls.back().far_plane, 40.0f);
    EXPECT_EQ(calls.back().cascade, 3);
    (void)pass;

    // Takes "src" with it. The new pipeline starts empty, which is why exactly the three calls of
    // "dark" are expected below.
    ref_put(pl);
    pl = make_pipeline(NULL);
    calls.clear();
    add({ render_source_plug(NULL, UNIFORM_MODEL_TEX) }, "dark", NULL, NULL);
    frame(0);
    ASSERT_EQ(calls.size(), 3u);    // resize, prepare into its own target, prepare to the screen
    for (auto &c : calls) {
        EXPECT_EQ(c.near_plane, 0.0f) << c.op;
        EXPECT_EQ(c.far_plane, 0.0f) << c.op;
    }
}

// -- the texture list -------------------------------------------------------------

TEST_F(pipeline_fixture, texture_list_names_inputs_targets_and_cascades)
{
    // The five passes cover each naming rule: a single depth target, a colour target that also has
    // depth, a quad with all three kinds of input, and separate entries for a pass with cascade
    // -1.
    add({ render_source_mq(mq_ptr) }, "shadow", NULL, "shadow", 0, fa_depth_texture(), 0);
    add({ render_source_mq(mq_ptr) }, "vsm", NULL, "shadow", 0, with_depth(fa_color_texture(0)), 2);
    add({ render_source_pass(src, fa_depth_texture(), RM_BLIT, UNIFORM_MODEL_TEX),
          render_source_plug(black_pixel(), UNIFORM_SOBEL_TEX),
          render_source_pass(src, fa_color_texture(1), RM_USE, UNIFORM_NORMAL_MAP) },
        "post", "contrast", NULL, 0, fa_color_texture(0), 0);
    add({ render_source_mq(mq_ptr) }, "model", NULL, NULL, 0, with_depth(fa_color_texture(2)), -1);

    // In the order of adding: 0 is "src", 1 "shadow", 2 "vsm", 3 "post" and 4 "model". The
    // expected table relies on these indices.
    std::vector<render_pass *> p = passes();
    ASSERT_EQ(p.size(), 5u);
    render_pass *post = p[3];

    // Entries go pass by pass: inputs in source order, then depth, then colours. A model queue
    // makes no entry but a pass with a cascade still lists its target. `pass` is set for a pass's
    // own targets and NULL for its inputs, even when the input is another pass's texture.
    struct entry {
        const char      *name;
        texture_t       *tex;
        render_pass     *pass;
    } want[] = {
        { "src input 0", white_pixel(), NULL },
        { "src depth", fbo_texture(src->fbo, fa_depth_texture()), src },
        { "src color 0", fbo_texture(src->fbo, fa_color_texture(0)), src },
        { "src color 1", fbo_texture(src->fbo, fa_color_texture(1)), src },
        { "shadow cascade 0", fbo_texture(p[1]->fbo, fa_depth_texture()), p[1] },
        { "vsm cascade 2", fbo_texture(p[2]->fbo, fa_color_texture(0)), p[2] },
        // A depth-only blit copy shows its depth texture (checked below).
        { "post input 0", NULL, NULL },
        { "post input 1", black_pixel(), NULL },
        { "post input 2", fbo_texture(src->fbo, fa_color_texture(1)), NULL },
        // Cascade 0 with a quad is an ordinary pass.
        { "post color 0", fbo_texture(post->fbo, fa_color_texture(0)), post },
        { "model depth", fbo_texture(p[4]->fbo, fa_depth_texture()), p[4] },
        { "model color 0", fbo_texture(p[4]->fbo, fa_color_texture(0)), p[4] },
        { "model color 1", fbo_texture(p[4]->fbo, fa_color_texture(1)), p[4] },
        { "model color 2", fbo_texture(p[4]->fbo, fa_color_texture(2)), p[4] },
    };

    // All names joined, so a wrong count shows which entry is extra or absent.
    std::string got;
    darray_for_each(e, pl->dropdown)
        got += std::string(e->name) + "\n";
    ASSERT_EQ(darray_count(pl->dropdown), sizeof(want) / sizeof(want[0])) << got;
    for (size_t i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
        struct pipeline_dropdown *e = darray_get(pl->dropdown, i);
        EXPECT_STREQ(e->name, want[i].name) << i;
        // Entry 6 is "post input 0", whose texture is the blit copy and so not known when the
        // table is written.
        if (i != 6) {
            EXPECT_EQ(e->tex, want[i].tex) << want[i].name;
        }
        EXPECT_EQ(e->pass, want[i].pass) << want[i].name;
    }
    ASSERT_NE(post->blit_fbo[0], nullptr);
    EXPECT_TRUE(fbo_attachment_valid(post->blit_fbo[0], fa_depth_texture()));
    // The same copy must be seen from three sides: the texture list, the pass's source lookup and
    // the quad's sampler.
    texture_t *copy = fbo_texture(post->blit_fbo[0], fa_depth_texture());
    EXPECT_EQ(darray_get(pl->dropdown, 6)->tex, copy);
    EXPECT_EQ(pipeline_pass_source_texture(post, 0), copy);
    EXPECT_EQ(quad_texture(post, UNIFORM_MODEL_TEX), copy);
}

TEST_F(pipeline_fixture, clearout_empties_and_the_pipeline_is_reused)
{
    add({ render_source_pass(src, fa_color_texture(0), RM_BLIT, UNIFORM_MODEL_TEX) }, NULL, "contrast", NULL);
    add({ render_source_mq(mq_ptr) }, NULL, NULL, "shadow");
    ASSERT_EQ(passes().size(), 3u);

    // Moves the size away from the initial 64 by 32, so that the checks below can tell a size that
    // was kept from one that was reset.
    pipeline_resize(pl, 100, 50);
    pipeline_clearout(pl);
    EXPECT_TRUE(list_empty(&pl->passes));
    EXPECT_EQ(darray_count(pl->dropdown), 0u);
    EXPECT_EQ(ref_class_fbo.nr_active, 0u);
    EXPECT_EQ(ref_class_entity3d.nr_active, 0u);
    EXPECT_EQ(ref_class_model3dtx.nr_active, 0u);
    EXPECT_EQ(ref_class_model3d.nr_active, 0u);
    // The textures other passes and the plugging side own stay alive.
    EXPECT_TRUE(texture_loaded(white_pixel()));

    // A program goes with its last user: the list keeps no reference.
    EXPECT_EQ(ref_class_shader_prog.nr_active, 0u);
    EXPECT_TRUE(list_empty(&pl->shaders));

    EXPECT_EQ(pl->width, 100);
    EXPECT_EQ(pl->height, 50);
    EXPECT_EQ(pl->camera, cam.get());
    EXPECT_EQ(pl->light, light.get());
    EXPECT_EQ(pl->ssao_state, &ssao);

    // An empty pipeline clears out to the same state and takes new passes.
    pipeline_clearout(pl);
    render_pass *again = add({ render_source_plug(NULL, UNIFORM_MODEL_TEX) }, "again", "contrast", NULL);
    ASSERT_NE(again, nullptr);
    // Scale 1 of the resized 100 by 50, which shows that a new pass uses the current size and not
    // the one from construction.
    EXPECT_EQ(fbo_width(again->fbo), 100u);
    EXPECT_EQ(ref_class_shader_prog.nr_active, 1u);
    // One entry for the plugged input and one for the colour target.
    EXPECT_EQ(darray_count(pl->dropdown), 2u);
    // The clear-out released this pass, so the stale pointer is dropped.
    src = NULL;
}

// -- drawing ------------------------------------------------------------------------

TEST_F(pipeline_fixture, stop_level_chooses_the_screen_pass)
{
    // Removes "src", whose prepares would otherwise appear among those of the four numbered
    // passes.
    pipeline_clearout(pl);

    // Passes 1 to 4 with stop levels 0, 1, 0, 2; each carries its number as
    // its cascade so the recorded prepares say which pass was drawn.
    const unsigned int stop_levels[] = { 0, 1, 0, 2 };
    std::vector<render_pass *> p;
    for (int i = 0; i < 4; i++)
        p.push_back(add({ render_source_plug(NULL, UNIFORM_MODEL_TEX) }, "pass", NULL, NULL, 0, {}, i + 1,
                        stop_levels[i]));

    struct draw { int pass; bool to_screen; };
    // The first pass whose stop level is above the frame's level draws to the screen and ends the
    // frame. At level 0 that is pass 2 (1 > 0), at level 1 pass 4 (2 > 1). At 2 and 7 no pass
    // qualifies, so the last one is drawn into its own framebuffer and then once more to the
    // screen.
    struct row {
        unsigned int        level;
        std::vector<draw>   draws;
    } rows[] = {
        { 0, { { 1, false }, { 2, true } } },
        { 1, { { 1, false }, { 2, false }, { 3, false }, { 4, true } } },
        { 2, { { 1, false }, { 2, false }, { 3, false }, { 4, false }, { 4, true } } },
        { 7, { { 1, false }, { 2, false }, { 3, false }, { 4, false }, { 4, true } } },
    };

    for (auto &r : rows) {
        calls.clear();
        frame(r.level);
        struct fbo *screen = gl_renderer(&vctx->renderer)->swapchain_fbo;
        // Also shows that an ordinary frame calls no resize, since that would add entries.
        ASSERT_EQ(calls.size(), r.draws.size()) << "level " << r.level;
        for (size_t i = 0; i < calls.size(); i++) {
            const draw &d = r.draws[i];
            EXPECT_EQ(calls[i].op, "prepare");
            EXPECT_EQ(calls[i].cascade, d.pass) << "level " << r.level << " draw " << i;
            // Passes are numbered from 1 in the table but stored from index 0.
            struct fbo *want = d.to_screen ? screen : (struct fbo *)p[d.pass - 1]->fbo;
            EXPECT_EQ(calls[i].bound, want) << "level " << r.level << " draw " << i;
        }
    }
}

// A pass that asks to keep its drawing is left out of the frame only while
// its framebuffer holds one: not before its first drawing, nor after a
// resize. Its target keeps what it drew for the passes after it.
TEST_F(pipeline_fixture, kept_pass_is_left_out_while_its_drawing_lasts)
{
    pipeline_clearout(pl);
    load_texture(&two_tone, red, green);
    load_texture(&plain_blue, blue, blue);

    // Pass 1 reads a plugged texture; pass 2 samples pass 1; both may keep.
    std::vector<render_source> s1 = { render_source_plug(&two_tone, UNIFORM_MODEL_TEX) };
    // Added by hand instead of through add(), because config() sets operations without a keep
    // callback and these passes need one.
    pipeline_pass_config c1 = config(s1, "one", "downsample", NULL, 0, {}, 1);
    c1.ops = &keep_ops;
    cres(render_pass *) one = _pipeline_add_pass(pl, &c1);
    ASSERT_FALSE(cerr_failed(one.err));
    std::vector<render_source> s2 = {
        render_source_pass(one.val, fa_color_texture(0), RM_USE, UNIFORM_MODEL_TEX)
    };
    pipeline_pass_config c2 = config(s2, "two", "downsample", NULL, 0, {}, 2);
    c2.ops = &keep_ops;
    cres(render_pass *) two = _pipeline_add_pass(pl, &c2);
    ASSERT_FALSE(cerr_failed(two.err));

    // The rows run in order and each depends on what the earlier ones left in the framebuffers, so
    // they cannot be reordered or run alone.
    struct row {
        const char          *what;
        std::vector<int>    keep;
        bool                resize;
        bool                replug;     // plug the blue texture into pass 1 first
        // A kept last pass still goes to the screen, so it is listed once instead of twice.
        std::vector<int>    drawn;      // prepares, in order (the last pass twice)
        // Shows which drawing pass 2 holds. Blue is plugged in at the second row, but pass 1 is
        // kept there and in the third, so pass 2 stays red. In the fourth pass 1 turns blue while
        // pass 2 is kept and still red; only the fifth row redraws both and gives blue.
        rgba                top;        // of pass 2's target afterwards
    } rows[] = {
        { "first frame, nothing held yet",  { 1, 2 }, false, false, { 1, 2, 2 },    red },
        { "both kept",                      { 1, 2 }, false, true,  { 2 },          red },
        { "pass 1 kept, pass 2 redrawn",    { 1 },    false, false, { 2, 2 },       red },
        { "pass 1 drawn again",             { 2 },    false, false, { 1, 2 },       red },
        { "nothing kept",                   {},       false, false, { 1, 2, 2 },    blue },
        { "after a resize",                 { 1, 2 }, true,  false, { 1, 2, 2 },    blue },
    };

    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        keeping = r.keep;
        if (r.replug)
            render_pass_plug_texture(one.val, UNIFORM_MODEL_TEX, &plain_blue);
        if (r.resize)
            pipeline_resize(pl, 64, 32);
        // After the resize, whose own calls are not of interest here.
        calls.clear();
        frame(0);

        std::vector<int> drawn;
        for (auto &c : calls)
            if (c.op == "prepare")
                drawn.push_back(c.cascade);
        EXPECT_EQ(drawn, r.drawn);
        // Row 8 of 32 lies in the middle of the upper half, clear of the red and green border.
        EXPECT_EQ(read_pass(two.val).at(0, 8), r.top);
    }
    // The list is global and SetUp() does not clear it.
    keeping.clear();
}

TEST_F(pipeline_fixture, empty_pipeline_draws_nothing)
{
    pipeline_clearout(pl);
    calls.clear();
    ui_harness h;
    // Switched on to show that even then an empty pipeline opens no table.
    ui_debug_module(DEBUG_PIPELINE_PASSES)->display = true;

    renderer_frame_begin(&vctx->renderer);
    h.frame([&] { pipeline_render(pl, 0); });
    // Checked before the frame ends, while the renderer still shows what rendering did: no target
    // was opened and nothing became drawable.
    EXPECT_FALSE(gl_renderer(&vctx->renderer)->drawable);
    EXPECT_EQ(gl_renderer(&vctx->renderer)->bound_fbo, nullptr);
    renderer_frame_end(&vctx->renderer);
    EXPECT_EQ(ui_window_containing("pipeline test"), nullptr);
    EXPECT_TRUE(calls.empty());
}

TEST_F(pipeline_fixture, extra_model_queues_are_reported_every_frame)
{
    add({ render_source_mq(mq_ptr), render_source_mq(mq2_ptr), render_source_mq(mq2_ptr) }, "many", NULL, NULL);

    // A second frame shows that the message is not limited to the first occurrence.
    for (int i = 0; i < 2; i++) {
        std::string log = capture_stderr([&] { frame(0); });
        // Two extra sources, and the pass is resolved once per frame.
        EXPECT_EQ(occurrences(log, "pass 'many' has multiple RM_RENDER sources\n"), 2u) << log;
    }
}

TEST_F(pipeline_fixture, debug_table_rows_follow_the_frame)
{
    // Stop level 1 makes this the screen pass at level 0 and an ordinary one at level 1. One
    // source of each of the use, blit and render methods gives each its own row.
    render_pass *use = add({ render_source_pass(src, fa_color_texture(1), RM_USE, UNIFORM_NORMAL_MAP),
                             render_source_pass(src, fa_color_texture(0), RM_BLIT, UNIFORM_MODEL_TEX),
                             render_source_mq(mq_ptr) }, "mixed", NULL, NULL, 0.5f, {}, 0, 1);
    add({ render_source_plug(NULL, UNIFORM_MODEL_TEX) }, "after", NULL, NULL);
    ASSERT_NE(use, nullptr);

    ui_harness h;
    ui_debug_module(DEBUG_PIPELINE_PASSES)->display = true;
    auto draw = [&](unsigned int level) {
        // The level is captured by value because the parameter is gone by the time the returned
        // function runs.
        return [&, level] {
            renderer_frame_begin(&vctx->renderer);
            ui_log_begin();
            pipeline_render(pl, level);
            ui_log_end();
            renderer_frame_end(&vctx->renderer);
        };
    };
    h.frames(2, draw(0));
    // In ImGui the part after ### alone identifies the window, so the pipeline's name in the title
    // can change without making a new window.
    EXPECT_TRUE(ui_window_active("pipeline test###pipeline passes"));

    std::string text = h.capture(draw(0));
    for (const char *cell : { "pass", "method", "src", "dim", "at", "count", "culled",
                              "src 64x32", "plugs", "mixed 32x16", "uses", "src:color texture1",
                              "normal_map", "blits", "src:color texture0", "model_tex", "64x32",
                              "renders", "<mq>" })
        EXPECT_NE(text.find(cell), std::string::npos) << cell << " in\n" << text;
    // The name and size only on a pass's first row; nothing of the passes
    // after the one drawn to the screen.
    EXPECT_EQ(occurrences(text, "mixed 32x16"), 1u) << text;
    EXPECT_EQ(text.find("after"), std::string::npos) << text;

    // With no stop the last pass gets rows and is drawn twice.
    text = h.capture(draw(1));
    EXPECT_NE(text.find("after 64x32"), std::string::npos) << text;
}

// -- resizing and plugging ----------------------------------------------------------

TEST_F(pipeline_fixture, resize_scales_passes_and_sizes_blits_by_their_source)
{
    pipeline_clearout(pl);
    // Scales 0.5 and 0.25 differ, so the sizes below reveal which pass's scale was used for the
    // copy.
    render_pass *half = add({ render_source_plug(NULL, UNIFORM_MODEL_TEX) }, "half", NULL, NULL, 0.5f, {}, 1);
    render_pass *full = add({ render_source_pass(half, fa_color_texture(0), RM_BLIT, UNIFORM_MODEL_TEX),
                              render_source_plug(NULL, UNIFORM_NORMAL_MAP) },
                            "full", "contrast", NULL, 0.25f, {}, 2);
    ASSERT_NE(full, nullptr);
    ASSERT_NE(full->blit_fbo[0], nullptr);

    calls.clear();
    pipeline_resize(pl, 200, 120);
    EXPECT_EQ(pl->width, 200);
    EXPECT_EQ(pl->height, 120);

    // From 200 by 120: half gives 100 by 60 and a quarter 50 by 30. The copy matches what it is
    // copied from, not the pass that owns it.
    struct { fbo_t *fbo; unsigned int w, h; } sizes[] = {
        { half->fbo, 100, 60 },
        { full->blit_fbo[0], 100, 60 },     // the source pass's scale and operation
        { full->fbo, 50, 30 },
    };
    for (auto &s : sizes) {
        EXPECT_EQ(fbo_width(s.fbo), s.w);
        EXPECT_EQ(fbo_height(s.fbo), s.h);
    }

    // half, then full's blit (with half's scale but full's cascade), then full.
    ASSERT_EQ(calls.size(), 3u);
    struct { int cascade; float scale; } want[] = { { 1, 0.5f }, { 2, 0.5f }, { 2, 0.25f } };
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(calls[i].op, "resize");
        EXPECT_EQ(calls[i].cascade, want[i].cascade) << i;
        EXPECT_EQ(calls[i].scale, want[i].scale) << i;
        // Each call starts from the full pipeline size; no result of one resize is fed into the
        // next.
        EXPECT_EQ(calls[i].width, 200u) << i;
        EXPECT_EQ(calls[i].height, 120u) << i;
    }
}

TEST_F(pipeline_fixture, find_pass_and_plug_texture)
{
    // Two sources share lut_tex so that plugging has a choice to make, and a second pass shares
    // the name so that finding has one too.
    render_pass *first = add({ render_source_plug(white_pixel(), UNIFORM_LUT_TEX),
                               render_source_plug(white_pixel(), UNIFORM_LUT_TEX),
                               render_source_plug(white_pixel(), UNIFORM_MODEL_TEX) },
                             "combine", "combine", NULL);
    render_pass *second = add({ render_source_plug(white_pixel(), UNIFORM_LUT_TEX) }, "combine", NULL, NULL);
    render_pass *unnamed = add({ render_source_plug(NULL, UNIFORM_MODEL_TEX) }, NULL, NULL, NULL);
    ASSERT_NE(unnamed, nullptr);

    cres(render_pass *) res = pipeline_find_pass(pl, "combine");
    ASSERT_FALSE(cerr_failed(res.err));
    // With two passes of the same name the one added first is returned.
    EXPECT_EQ(res.val, first);
    EXPECT_EQ(pipeline_find_pass(pl, "nothing").err.err, CERR_NOT_FOUND);
    // An unnamed pass is in the list; it must not be found under text that merely prints in place
    // of a NULL name.
    EXPECT_EQ(pipeline_find_pass(pl, "(null)").err.err, CERR_NOT_FOUND);
    EXPECT_EQ(pipeline_find_pass(pl, "<unset>").err.err, CERR_NOT_FOUND);

    // Only the first plugged source of the sampler changes.
    render_pass_plug_texture(first, UNIFORM_LUT_TEX, black_pixel());
    EXPECT_EQ(first->source[0].tex, black_pixel());
    EXPECT_EQ(first->source[1].tex, white_pixel());
    EXPECT_EQ(first->source_tex[0], white_pixel());     // as built
    // For a pass with a quad the new texture must also reach the quad, or drawing would go on with
    // the old one.
    EXPECT_EQ(quad_texture(first, UNIFORM_LUT_TEX), black_pixel());

    // No plugged source of that sampler: nothing changes.
    render_pass_plug_texture(first, UNIFORM_SOBEL_TEX, black_pixel());
    EXPECT_EQ(first->source[2].tex, white_pixel());
    EXPECT_EQ(quad_texture(first, UNIFORM_MODEL_TEX), white_pixel());

    // A pass without a quad keeps the texture in its source.
    render_pass_plug_texture(second, UNIFORM_LUT_TEX, black_pixel());
    EXPECT_EQ(second->source[0].tex, black_pixel());

    EXPECT_EQ(pipeline_pass_get_texture(src, fa_color_texture(1)), fbo_texture(src->fbo, fa_color_texture(1)));
    EXPECT_EQ(pipeline_pass_get_texture(src, fa_depth_texture()), fbo_texture(src->fbo, fa_depth_texture()));
    // "src" has no colour texture 4; the lookup answers NULL instead of failing.
    EXPECT_EQ(pipeline_pass_get_texture(src, fa_color_texture(4)), nullptr);
}

// -- the pass selector ----------------------------------------------------------------

TEST_F(pipeline_fixture, pass_selector_survives_a_shorter_list)
{
    ui_harness h;
    // The list holds the entries of "src" alone: its input, depth, color 0 and color 1, so 3 is
    // the last valid index.
    int selection = 3;
    texture_t *tex = NULL;
    render_pass *pass = NULL;

    h.frame([&] { pipeline_passes_dropdown(pl, &selection, &tex, &pass); });
    EXPECT_EQ(selection, 3);
    EXPECT_EQ(tex, fbo_texture(src->fbo, fa_color_texture(1)));
    EXPECT_EQ(pass, src);

    // Far past the end, as after switching to a pipeline with fewer passes. The selector falls
    // back to entry 0, which is an input and therefore has no pass.
    selection = 40;
    h.frame([&] { pipeline_passes_dropdown(pl, &selection, &tex, &pass); });
    EXPECT_EQ(selection, 0);
    EXPECT_EQ(tex, white_pixel());
    EXPECT_EQ(pass, nullptr);

    pipeline_clearout(pl);
    // With no entries there is nothing to fall back to: the index becomes 0, and the texture and
    // pass left over from the previous call must be cleared.
    selection = 2;
    h.frame([&] { pipeline_passes_dropdown(pl, &selection, &tex, &pass); });
    EXPECT_EQ(selection, 0);
    EXPECT_EQ(tex, nullptr);
    EXPECT_EQ(pass, nullptr);
    src = NULL;
}

TEST_F(pipeline_fixture, pass_selector_panel_shows_resolution)
{
    ui_harness h;
    std::string text = selector_panel_text(h);
    // The first entry is the white pixel plugged into "src".
    EXPECT_NE(text.find("src input 0"), std::string::npos) << text;
    EXPECT_NE(text.find("texture resolution: 1 x 1"), std::string::npos) << text;
    // The size control is meant for square shadow maps, and the selected entry here is a plain
    // input.
    EXPECT_EQ(text.find("dim log2"), std::string::npos) << text;
    EXPECT_TRUE(ui_window_active("Render pass preview"));
}

// Ignores the incoming size, so the pass stays at 256 by 256 whatever the window's shape; a scaled
// 64 by 32 would never be square.
static bool square_resize(render_pass_ops_params *, unsigned int *width, unsigned int *height)
{
    *width = *height = 256;
    return true;
}

static const render_pass_ops square_ops = { square_resize, record_prepare, NULL };

TEST_F(pipeline_fixture, pass_selector_offers_a_size_for_square_shadow_maps)
{
    pipeline_clearout(pl);
    src = NULL;
    std::vector<render_source> sources = { render_source_mq(mq_ptr) };
    pipeline_pass_config cfg = config(sources, "shadow", NULL, "shadow", 0, fa_depth_texture(), 0);
    // Replaced before the pass is added, because the first framebuffer size already comes from the
    // resize operation.
    cfg.ops = &square_ops;
    cres(render_pass *) res = _pipeline_add_pass(pl, &cfg);
    ASSERT_FALSE(cerr_failed(res.err));
    // The depth target only, since a model queue adds no input entry. The selector therefore
    // starts on the shadow map.
    ASSERT_EQ(darray_count(pl->dropdown), 1u);

    ui_harness h;
    std::string text = selector_panel_text(h);
    EXPECT_NE(text.find("shadow cascade 0"), std::string::npos) << text;
    EXPECT_NE(text.find("dim log2"), std::string::npos) << text;
    EXPECT_NE(text.find("shadow map resolution: 256 x 256"), std::string::npos) << text;
    EXPECT_EQ(text.find("texture resolution"), std::string::npos) << text;
}

// -- post-processing quads: pixels ------------------------------------------------

// The upper and lower quarter rows of an image, away from the filter's reach
// across the middle.
static void expect_halves(const image &img, rgba top, rgba bottom, const std::string &what)
{
    // With at least four rows, height / 4 is 1 or more, so the sampled rows stay off the outer
    // edges. A failure leaves only this helper and not the calling test.
    ASSERT_GT(img.height, 3u) << what;
    // Left edge, middle and right edge, so that a quad that does not span the full width is
    // noticed. For a height of 32 the rows are 8 and 23, for 12 they are 3 and 8.
    for (unsigned int x : { 0u, img.width / 2, img.width - 1 }) {
        EXPECT_EQ(img.at(x, img.height / 4), top) << what << " x " << x;
        EXPECT_EQ(img.at(x, img.height - 1 - img.height / 4), bottom) << what << " x " << x;
    }
}

TEST_F(pipeline_fixture, quad_pass_draws_into_its_framebuffer_and_to_the_screen)
{
    load_texture(&two_tone, red, green);
    render_pass *post = add({ render_source_plug(&two_tone, UNIFORM_MODEL_TEX) }, "post", "downsample", NULL);
    ASSERT_NE(post, nullptr);

    // The last pass goes into its framebuffer and then to the screen; the
    // image keeps its first row at the top in both.
    image screen;
    // "post" has no stop level, so as the last pass it is drawn twice, and one frame fills both
    // images that are compared.
    frame(0, [&] { screen = read_screen(); });
    expect_halves(read_pass(post), red, green, "framebuffer");
    expect_halves(screen, red, green, "screen");
}

TEST_F(pipeline_fixture, stop_pass_quad_goes_to_the_screen_only)
{
    load_texture(&two_tone, red, green);
    load_texture(&plain_blue, blue, blue);
    // Stop level 1 is above the frame's level 0, so this pass ends the frame even though another
    // one follows.
    render_pass *stop = add({ render_source_plug(&two_tone, UNIFORM_MODEL_TEX) }, "stop", "downsample", NULL,
                            0, {}, 0, 1);
    render_pass *after = add({ render_source_plug(&plain_blue, UNIFORM_MODEL_TEX) }, "after", "downsample",
                             NULL);
    ASSERT_NE(after, nullptr);

    image screen;
    frame(0, [&] { screen = read_screen(); });
    expect_halves(screen, red, green, "screen");
    // Neither the stop pass's framebuffer nor the later pass was drawn.
    EXPECT_NE(read_pass(stop).at(0, 0), red);
    // Blue is used in this pass alone, so finding it here would mean that the frame ran past the
    // stop.
    EXPECT_NE(read_pass(after).at(0, 0), blue);
}

TEST_F(pipeline_fixture, pass_chain_samples_the_earlier_pass)
{
    static const struct {
        const char      *what;
        render_method   method;
    } rows[] = {
        { "used colour texture", RM_USE },
        { "blit copy", RM_BLIT },
    };

    for (auto &r : rows) {
        // Leaves A and B as the only passes in each round and removes "src" in the first one.
        pipeline_clearout(pl);
        load_texture(&two_tone, red, green);
        // A, at half size, reads the texture; B reads only A's colour texture.
        render_pass *a = add({ render_source_plug(&two_tone, UNIFORM_MODEL_TEX) }, "a", "downsample", NULL,
                             0.5f);
        ASSERT_NE(a, nullptr) << r.what;
        // B never sees the loaded texture, so red and green in its target must have come through
        // A.
        render_pass *b = add({ render_source_pass(a, fa_color_texture(0), r.method, UNIFORM_MODEL_TEX) }, "b",
                             "downsample", NULL);
        ASSERT_NE(b, nullptr) << r.what;
        EXPECT_EQ(fbo_width(a->fbo), 32u) << r.what;
        EXPECT_EQ(fbo_width(b->fbo), 64u) << r.what;

        frame(0);
        expect_halves(read_pass(a), red, green, std::string(r.what) + ": a");
        expect_halves(read_pass(b), red, green, std::string(r.what) + ": b");

        // The passes go before the texture they were given, and the texture is released so that
        // the next round can load it again.
        pipeline_clearout(pl);
        texture_deinit(&two_tone);
    }
}

TEST_F(pipeline_fixture, plugged_texture_reaches_the_quad)
{
    load_texture(&two_tone, red, green);
    load_texture(&plain_blue, blue, blue);
    // The pass name and the program differ on purpose: the lookup below goes by the name
    // "combine", while "downsample" does the drawing.
    render_pass *post = add({ render_source_plug(&two_tone, UNIFORM_MODEL_TEX) }, "combine", "downsample",
                            NULL);
    ASSERT_NE(post, nullptr);

    frame(0);
    expect_halves(read_pass(post), red, green, "before plugging");

    cres(render_pass *) found = pipeline_find_pass(pl, "combine");
    ASSERT_FALSE(cerr_failed(found.err));
    // Done after a frame has already been drawn, so this shows that a running pipeline picks up
    // the change without a rebuild.
    render_pass_plug_texture(found.val, UNIFORM_MODEL_TEX, &plain_blue);
    image screen;
    frame(0, [&] { screen = read_screen(); });
    expect_halves(read_pass(post), blue, blue, "after plugging");
    expect_halves(screen, blue, blue, "screen after plugging");
}

TEST_F(pipeline_fixture, quad_pass_resizes_with_its_scale)
{
    load_texture(&two_tone, red, green);
    render_pass *post = add({ render_source_plug(&two_tone, UNIFORM_MODEL_TEX) }, "post", "downsample", NULL,
                            0.5f);
    ASSERT_NE(post, nullptr);
    EXPECT_EQ(fbo_width(post->fbo), 32u);
    EXPECT_EQ(fbo_height(post->fbo), 16u);

    pipeline_resize(pl, 40, 24);
    image img;
    // The image takes its size from the framebuffer, which should now be 40 * 0.5 = 20 by 24 * 0.5
    // = 12.
    frame(0, [&] { img = read_pass(post); });
    EXPECT_EQ(img.width, 20u);
    EXPECT_EQ(img.height, 12u);
    // The quad covers the whole resized target.
    expect_halves(img, red, green, "resized");
    // The right end of the first row and, below, the left end of the last row: opposite corners
    // that a quad still laid out for the old size could miss.
    EXPECT_EQ(img.at(19, 0), red);
    EXPECT_EQ(img.at(0, 11), green);
}

TEST_F(pipeline_fixture, quad_pass_uploads_ssao_for_its_target)
{
    // Fills the state that the pipeline has pointed to since SetUp(); TearDown() releases it.
    ssao_init(&vctx->renderer, &ssao);
    ASSERT_TRUE(ssao.initialized);

    render_pass *pass = add({ render_source_plug(NULL, UNIFORM_MODEL_TEX) }, "ssao", "ssao", NULL, 0.5f);
    ASSERT_NE(pass, nullptr);

    // One noise tile per 16 pixels of the pass's own 32 x 16 target.
    frame(0, [&] {
        // Read inside the frame, right after the quad was drawn with these values.
        const float *scale = var_bytes(UNIFORM_SSAO_NOISE_SCALE);
        // 32 / 16 = 2 across and 16 / 16 = 1 down. Taking the window's 64 by 32 instead would give
        // 4 and 2.
        EXPECT_EQ(scale[0], 2.0f);
        EXPECT_EQ(scale[1], 1.0f);
        // Compares the first kernel vector only, three floats, which is enough to show that the
        // kernel of this state was uploaded.
        EXPECT_EQ(memcmp(var_bytes(UNIFORM_SSAO_KERNEL), ssao.kernel[0], sizeof(float) * 3), 0);
    });
}
