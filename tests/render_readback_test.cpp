// The GL backend on a real driver: pixels are drawn through the engine's
// own calls and read back. Runs under tools/with-display.sh (Xvfb with Mesa's
// llvmpipe); each test opens a small hidden window with a 4.5 core context,
// and any error the driver reports through its debug output fails the test.
#include <gtest/gtest.h>

#include "core/render-gl.h"
#include "core/render-common.h"

#include "gl_test_window.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

// -- shaders ----------------------------------------------------------------

// Texture coordinates run downwards from the top left, as the engine's
// shader formulas expect of every target.
static const char *vs_text = R"(#version 450 core
layout(location = 0) in vec3 position;
layout(std140, binding = 1) uniform draw {
    vec4 color;
    vec4 offset;
};
out vec2 uv;
void main()
{
    gl_Position = vec4(position.xy + offset.xy, position.z, 1.0);
    uv = vec2(position.x * 0.5 + 0.5, 0.5 - position.y * 0.5);
}
)";

// The draw block repeats the vertex shader's member list, since both stages declare it at binding
// 1 and must agree for the program to link. The output is color times texel, so a white texture
// leaves the plain color to be read back.
static const char *fs_text = R"(#version 450 core
layout(std140, binding = 1) uniform draw {
    vec4 color;
    vec4 offset;
};
layout(binding = 0) uniform sampler2D tex;
in vec2 uv;
out vec4 frag;
void main()
{
    frag = color * texture(tex, uv);
}
)";

// -- helpers ----------------------------------------------------------------

struct rgba {
    // Ints rather than bytes, so the stream operator prints numbers and not characters.
    int r, g, b, a;
};

static std::ostream &operator<<(std::ostream &os, const rgba &p)
{
    return os << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
}

// Compares channel by channel. The default tolerance of 2 absorbs rounding between float and 8-bit
// values: 0.25 * 255 is 63.75, which may come back as 63 or 64. A tolerance of 0 asks for an exact
// match.
static bool near(rgba p, rgba q, int tolerance = 2)
{
    return std::abs(p.r - q.r) <= tolerance && std::abs(p.g - q.g) <= tolerance &&
           std::abs(p.b - q.b) <= tolerance && std::abs(p.a - q.a) <= tolerance;
}

// A triangle list with its vertex array, vertex and index buffers.
struct mesh {
    vertex_array_t  va;
    buffer_t        vb;
    buffer_t        ib;

    // Returns void because the ASSERT macros leave the function with a plain return. The vertex
    // array is set up first and unbound last, with both buffers made in between. The vectors are
    // taken by value, so their data stays in place until both uploads have returned.
    void make(renderer_t *r, std::vector<float> pos, std::vector<unsigned short> idx)
    {
        ASSERT_FALSE(cerr_failed(vertex_array_init(&va, r)));
        // The stride is one position of three 4-byte floats, matching the layout SetUp gives the
        // program. The size is in bytes: a quad of four vertices has 12 floats, hence 48.
        ASSERT_FALSE(cerr_failed(buffer_init(&vb, .renderer = r, .type = BUF_ARRAY,
                                             .comp_type = DT_FLOAT, .comp_count = 3, .loc = 0,
                                             .stride = 12, .data = pos.data(),
                                             .size = pos.size() * sizeof(float))));
        ASSERT_FALSE(cerr_failed(buffer_init(&ib, .renderer = r, .type = BUF_ELEMENT_ARRAY,
                                             .comp_type = DT_SHORT, .data = idx.data(),
                                             .size = idx.size() * sizeof(unsigned short))));
        vertex_array_unbind(&va);
    }

    // Releases in the reverse order of make(). There is no destructor, so a test calls this
    // itself, before TearDown takes the renderer away.
    void done()
    {
        buffer_deinit(&ib);
        buffer_deinit(&vb);
        vertex_array_done(&va);
    }
};

class render_readback : public ::testing::Test {
protected:
    GLFWwindow          *win = NULL;
    renderer_t          rt = {};
    // The backend's view of rt, used to look at state such as viewport_width and frames_in_flight.
    // Members are initialised in declaration order, so rt has to stay above it.
    struct renderer     *r = gl_renderer(&rt);
    shader_t            prog = {};
    uniform_buffer_t    ubo;
    binding_points_t    bp;
    // Byte offsets of the two block members. SetUp fills them in while it lays the block out, and
    // set_color() and set_offset() write through them.
    size_t              color_off = 0, offset_off = 0;

    void SetUp() override
    {
        // A fatal failure in SetUp skips the test body, but TearDown still runs. That is why win
        // starts as NULL and TearDown checks it before touching anything else.
        ASSERT_TRUE(glfwInit()) << "no display: run the tests through tools/with-display.sh";
        win = gl_test_window(64, 64, "render test");
        ASSERT_NE(win, nullptr) << "no OpenGL 4.5 core context";

        renderer_init(&rt, .window = win, .present = swap);
        int w, h;
        // The framebuffer may differ in pixels from the 64 by 64 window asked for, so the viewport
        // takes the real size. Tests that read the screen use the viewport's size again rather
        // than 64.
        glfwGetFramebufferSize(win, &w, &h);
        renderer_viewport(&rt, 0, 0, w, h);

        ASSERT_FALSE(cerr_failed(shader_init(&rt, &prog, vs_text, NULL, fs_text)));
        // One attribute: three floats at offset 0 of a 12-byte vertex, feeding location 0 of the
        // vertex shader.
        size_t offsets[1] = { 0 };
        data_type types[1] = { DT_VEC3 };
        size_t comps[1] = { 3 };
        shader_set_vertex_attrs(&prog, 12, offsets, types, comps, 1);

        ASSERT_FALSE(cerr_failed(uniform_buffer_init(&rt, &ubo, "draw", 1)));
        // With NULL for the value these calls only lay the block out: color lands at 0, offset at
        // 16, and size grows to 32. The order must follow the member order in the shader texts,
        // and the storage can be allocated only once the total is known.
        size_t size = 0;
        uniform_buffer_set(&ubo, DT_VEC4, &color_off, &size, 1, NULL);
        uniform_buffer_set(&ubo, DT_VEC4, &offset_off, &size, 1, NULL);
        ASSERT_FALSE(cerr_failed(uniform_buffer_data_alloc(&ubo, size)));
        binding_points_init(&bp);
        // Both entries carry binding 1, which the vertex and the fragment shader both declare for
        // the block.
        binding_points_add(&bp, 0, 1);
        binding_points_add(&bp, 1, 1);
        ASSERT_FALSE(cerr_failed(uniform_buffer_bind(&ubo, &bp)));

        textures_init(&rt);
    }

    void TearDown() override
    {
        // Without a window SetUp stopped before it created any of the objects released below.
        if (!win)
            return;
        // The engine's objects go while the renderer and the window's context still exist, and the
        // renderer goes after them. The window is destroyed last.
        textures_done();
        binding_points_done(&bp);
        uniform_buffer_done(&ubo);
        shader_done(&prog);
        renderer_done(&rt);
        // Checked after the releases, so an error raised while tearing down fails the test too.
        // The message after << is evaluated only on failure, so front() is not called on an empty
        // list.
        EXPECT_TRUE(gl_errors.empty()) << gl_errors.front();
        // GLFW stays initialised: terminating it unloads the GL driver, whose
        // own allocations would then show up as leaks.
        glfwDestroyWindow(win);
    }

    void set_color(float cr, float cg, float cb, float ca)
    {
        float c[4] = { cr, cg, cb, ca };
        // uniform_buffer_set() takes the offset and the size by pointer. One local copy serves for
        // both, which keeps the offset stored in the fixture unchanged for later calls.
        size_t off = color_off;
        ASSERT_FALSE(cerr_failed(uniform_buffer_set(&ubo, DT_VEC4, &off, &off, 1, c)));
    }

    // Shifts the geometry in clip space, where 1 is half the target's width or height. The texture
    // coordinates come from the unshifted position, so a texture moves along with the mesh. The
    // value stays in force until it is set again.
    void set_offset(float x, float y)
    {
        float o[4] = { x, y, 0, 0 };
        size_t off = offset_off;
        ASSERT_FALSE(cerr_failed(uniform_buffer_set(&ubo, DT_VEC4, &off, &off, 1, o)));
    }

    // Draws with whatever color and offset were set last: uniform_buffer_update() runs here, not
    // in the setters. The program is put in use before the buffers are bound and released after
    // them. The caller has to have a target prepared or the screen pass begun.
    void draw(mesh &m, texture_t *tex = NULL)
    {
        shader_use(&prog, true);
        uniform_buffer_update(&ubo, &bp);
        // Unit 0 is where the fragment shader's sampler reads. Without a texture the shared white
        // pixel makes the texel factor 1, so the result is the plain color.
        texture_bind(tex ? tex : white_pixel(), 0);
        vertex_array_bind(&m.va);
        // The vertex buffer feeds attribute location 0. The index buffer belongs to no attribute,
        // hence the -1 below.
        buffer_bind(&m.vb, 0);
        buffer_bind(&m.ib, -1);
        // The index type has to match the unsigned shorts that mesh::make() stored; another width
        // would read the wrong vertices.
        renderer_draw(&rt, DRAW_TYPE_TRIANGLES, 0, DT_USHORT, 1);
        buffer_unbind(&m.ib, -1);
        vertex_array_unbind(&m.va);
        shader_unuse(&prog, true);
    }

    // Makes a target with one color texture, plus a depth texture when depth is given. The caller
    // owns the result and gives it back with fbo_put(). The function returns a value, which rules
    // out ASSERT, so a failure is recorded by EXPECT and the test goes on.
    fbo_t *target(unsigned int w, unsigned int h, fbo_attconfig color, fbo_attconfig *depth = NULL,
                  unsigned int samples = 0)
    {
        fbo_attachment a = {};
        a.color_textures = 1;
        if (depth)
            a.depth_textures = 1;
        // color is a by-value parameter, so its address holds for the whole call, even when the
        // caller passed a temporary such as {}.
        cres(fbo_t *) res = fbo_new(.renderer = &rt, .width = w, .height = h,
                                    .attachment_config = a, .nr_samples = samples,
                                    .color_config = &color,
                                    .depth_config = depth ? *depth : fbo_attconfig{},
                                    .name = "target");
        EXPECT_FALSE(cerr_failed(res.err));
        return res.val;
    }

    // The first colour texture of a target, first row first.
    std::vector<rgba> read(fbo_t *fbo)
    {
        // Meant for targets with one sample per pixel: GL does not read multisampled textures back
        // this way, so those are blitted into a plain target first.
        fbo_attachment a = {};
        a.color_textures = 1;
        return read_texture(fbo_texture(fbo, a), fbo_width(fbo), fbo_height(fbo));
    }

    // Reads level 0 in the order the texture stores its rows. GL converts to 8 bits: floats are
    // clamped to 0..1 and scaled, and a missing alpha reads as 255. The size given must be the
    // texture's own, because a buffer that is too small is a GL error.
    std::vector<rgba> read_texture(texture_t *tex, unsigned int w, unsigned int h)
    {
        // Rows of 4-byte pixels are already multiples of four, so GL's default pack alignment adds
        // no padding between them.
        std::vector<unsigned char> px((size_t)w * h * 4);
        glGetTextureImage((GLuint)texture_id(tex), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                          (GLsizei)px.size(), px.data());
        std::vector<rgba> out;
        for (size_t i = 0; i < px.size(); i += 4)
            out.push_back({ px[i], px[i + 1], px[i + 2], px[i + 3] });
        return out;
    }

    // The window's back buffer, top row first.
    std::vector<rgba> read_screen(int w, int h)
    {
        std::vector<unsigned char> px((size_t)w * h * 4);
        // Only the read binding changes; the draw binding stays as it was. This has to run before
        // the frame is presented, since a swap leaves the back buffer's contents undefined.
        glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        glReadBuffer(GL_BACK);
        glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        std::vector<rgba> out((size_t)w * h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                // GL hands the window's bottom row over first, so rows are taken in reverse: with
                // h = 64, output row 0 comes from GL row 63 and output row 63 from GL row 0.
                unsigned char *p = &px[((size_t)(h - 1 - y) * w + x) * 4];
                out[(size_t)y * w + x] = { p[0], p[1], p[2], p[3] };
            }
        return out;
    }
};

// Rows follow one another without gaps: in a 16-wide image, x = 2 and y = 8 is element 130.
// Nothing checks the range, so w must be the width the image was read with.
static rgba at(const std::vector<rgba> &img, unsigned int w, unsigned int x, unsigned int y)
{
    return img[(size_t)y * w + x];
}

// Two triangles over the left and the right half: counter-clockwise on the
// left, clockwise on the right (as seen with y up).
static const std::vector<float> halves = {
    -1, -1, 0,  0, -1, 0,  -1, 1, 0,
    0, -1, 0,  0, 1, 0,  1, -1, 0,
};
// The indices keep the vertices in their listed order. Swapping two within a triangle would turn
// its winding round and change which half gets culled.
static const std::vector<unsigned short> halves_idx = { 0, 1, 2, 3, 4, 5 };

// A quad over the top half of the target, counter-clockwise.
static const std::vector<float> top_half = {
    -1, 0, 0,  1, 0, 0,  1, 1, 0,  -1, 1, 0,
};
// Splits a quad along the diagonal from corner 0 to corner 2. Both triangles keep the winding of
// the corner list, so corners listed counter-clockwise survive back-face culling.
static const std::vector<unsigned short> quad_idx = { 0, 1, 2, 0, 2, 3 };

// The vertex shader passes z through with w = 1, so z is the depth before the viewport is applied.
// The corners run counter-clockwise to suit quad_idx.
static std::vector<float> full_quad(float z)
{
    return { -1, -1, z,  1, -1, z,  1, 1, z,  -1, 1, z };
}

// -- tests ------------------------------------------------------------------

TEST_F(render_readback, clear_colors)
{
    // The 8-bit values are the clear colors times 255, for example 0.75 * 255 = 191.25. The last
    // case expects the cleared alpha of 0 back from an RGB8 target, unlike an RGB8 texture filled
    // by texture_load(), which reads back with alpha 255 in the uploads test.
    struct { texture_format format; float c[4]; rgba want; } cases[] = {
        { TEX_FMT_RGBA8, { 0.25f, 0.5f, 0.75f, 1 }, { 64, 128, 191, 255 } },
        { TEX_FMT_RGBA16F, { 1, 0, 0.5f, 0.5f }, { 255, 0, 128, 128 } },
        { TEX_FMT_RGB8, { 0, 1, 0, 0 }, { 0, 255, 0, 0 } },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(texture_format_string(c.format));
        fbo_attconfig color = { .format = c.format, .load_action = FBOLOAD_CLEAR };
        memcpy(color.clear_color, c.c, sizeof(c.c));
        fbo_t *fbo = target(8, 4, color);
        // Preparing the target carries out its load action. Nothing is drawn before fbo_done(), so
        // the pixels read below come from the clear alone.
        fbo_prepare(fbo);
        fbo_done(fbo, 8, 4);
        for (rgba p : read(fbo))
            ASSERT_TRUE(near(p, c.want)) << p;
        fbo_put(fbo);
    }
    renderer_frame_end(&rt);
}

// Back faces are culled by winding as seen with y up, in offscreen targets
// and on the screen alike; offscreen targets keep their top row first.
TEST_F(render_readback, winding_culling_orientation)
{
    mesh m;
    m.make(&rt, halves, halves_idx);
    mesh top;
    top.make(&rt, top_half, quad_idx);
    fbo_attconfig color = { .load_action = FBOLOAD_CLEAR };
    fbo_t *fbo = target(16, 16, color);

    renderer_frame_begin(&rt);
    set_color(1, 0, 0, 1);
    fbo_prepare(fbo);
    draw(m);
    fbo_done(fbo, 16, 16);
    std::vector<rgba> img = read(fbo);
    // Pixel (2, 8) has its centre at x = -0.69, y = -0.06, inside the left triangle. Pixel (9, 12)
    // is at x = 0.19, y = -0.56, inside the right one, so finding the clear color there means that
    // triangle was culled.
    EXPECT_TRUE(near(at(img, 16, 2, 8), { 255, 0, 0, 255 })) << at(img, 16, 2, 8);
    EXPECT_TRUE(near(at(img, 16, 9, 12), { 0, 0, 0, 0 })) << at(img, 16, 9, 12);

    // With culling off both halves show.
    renderer_cull_face(&rt, CULL_FACE_NONE);
    // Preparing again clears the target, so this picture owes nothing to the previous pass.
    fbo_prepare(fbo);
    draw(m);
    fbo_done(fbo, 16, 16);
    img = read(fbo);
    EXPECT_TRUE(near(at(img, 16, 9, 12), { 255, 0, 0, 255 })) << at(img, 16, 9, 12);
    // The checks on the screen below need culling back on, since they expect the right triangle of
    // the same mesh to be missing.
    renderer_cull_face(&rt, CULL_FACE_BACK);

    // The top half of clip space lands in the first rows.
    set_color(0, 1, 0, 1);
    fbo_prepare(fbo);
    draw(top);
    fbo_done(fbo, 16, 16);
    img = read(fbo);
    // Row 1 lies in the half the quad covers. Row 14 lies in the other half and must still hold
    // the clear color; a flipped target would swap the two.
    EXPECT_TRUE(near(at(img, 16, 8, 1), { 0, 255, 0, 255 })) << at(img, 16, 8, 1);
    EXPECT_TRUE(near(at(img, 16, 8, 14), { 0, 0, 0, 0 })) << at(img, 16, 8, 14);

    // The screen: same winding, top half at the top of the window.
    int w = r->viewport_width, h = r->viewport_height;
    renderer_swapchain_begin(&rt);
    // The back buffer is cleared by hand to a known value, because one check below expects a pixel
    // that no draw has touched.
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    set_color(0, 0, 1, 1);
    draw(m);
    set_color(1, 1, 0, 1);
    draw(top);
    std::vector<rgba> screen = read_screen(w, h);
    // The first two points lie near the bottom corners, one inside each triangle, so the black one
    // shows culling at work. The third is in the top right corner, which only the quad over the
    // top half reaches.
    EXPECT_TRUE(near(at(screen, w, 2, h - 2), { 0, 0, 255, 255 })) << at(screen, w, 2, h - 2);
    EXPECT_TRUE(near(at(screen, w, w - 3, h - 2), { 0, 0, 0, 0 })) << at(screen, w, w - 3, h - 2);
    EXPECT_TRUE(near(at(screen, w, w - 3, 1), { 255, 255, 0, 255 })) << at(screen, w, w - 3, 1);
    renderer_frame_end(&rt);

    fbo_put(fbo);
    top.done();
    m.done();
}

// A texture's first row is sampled at the top (texture coordinate 0), in an
// offscreen target and on the screen.
TEST_F(render_readback, texture_orientation)
{
    // Red fills the first row and blue the second, so a vertical flip swaps the colors in the
    // checks.
    unsigned char px[2 * 2 * 4] = {
        255, 0, 0, 255,  255, 0, 0, 255,
        0, 0, 255, 255,  0, 0, 255, 255,
    };
    texture_t tex;
    // Nearest filtering keeps the two rows apart. A linear filter could mix red and blue near the
    // edges that are sampled below.
    ASSERT_FALSE(cerr_failed(texture_init(&tex, .renderer = &rt, .min_filter = TEX_FLT_NEAREST,
                                          .mag_filter = TEX_FLT_NEAREST)));
    ASSERT_FALSE(cerr_failed(texture_load(&tex, TEX_FMT_RGBA8, 2, 2, px)));
    mesh quad;
    quad.make(&rt, full_quad(0), quad_idx);
    // No load action is asked for: the quad covers the whole target, so earlier contents cannot
    // show.
    fbo_t *fbo = target(8, 8, {});

    renderer_frame_begin(&rt);
    set_color(1, 1, 1, 1);
    fbo_prepare(fbo);
    draw(quad, &tex);
    fbo_done(fbo, 8, 8);
    std::vector<rgba> img = read(fbo);
    // The centre of row 0 has texture coordinate 0.5 / 8 = 0.06, which picks the red row. Row 7
    // gives 7.5 / 8 = 0.94, which picks the blue one.
    EXPECT_TRUE(near(at(img, 8, 4, 0), { 255, 0, 0, 255 })) << at(img, 8, 4, 0);
    EXPECT_TRUE(near(at(img, 8, 4, 7), { 0, 0, 255, 255 })) << at(img, 8, 4, 7);

    // Sampling a rendered target the same way keeps it upright, and so does
    // the screen.
    int w = r->viewport_width, h = r->viewport_height;
    fbo_attachment c0 = {};
    c0.color_textures = 1;
    renderer_swapchain_begin(&rt);
    // The target becomes the source here, which is possible because fbo_done() has ended the pass
    // that wrote it. A texture must not be sampled while it is being drawn to.
    draw(quad, fbo_texture(fbo, c0));
    std::vector<rgba> screen = read_screen(w, h);
    EXPECT_TRUE(near(at(screen, w, w / 2, 1), { 255, 0, 0, 255 })) << at(screen, w, w / 2, 1);
    EXPECT_TRUE(near(at(screen, w, w / 2, h - 2), { 0, 0, 255, 255 }))
        << at(screen, w, w / 2, h - 2);

    // A blit from a target to the window turns it upright too.
    glClearColor(0, 0, 0, 0);
    // The draw before left the same red over blue in the back buffer. Without this clear, a blit
    // that copied nothing would still pass.
    glClear(GL_COLOR_BUFFER_BIT);
    // The 8 by 8 target is stretched over the whole window, so the checks can stay near the
    // window's top and bottom edges.
    fbo_blit_from_fbo(r->swapchain_fbo, fbo, c0);
    screen = read_screen(w, h);
    EXPECT_TRUE(near(at(screen, w, w / 2, 1), { 255, 0, 0, 255 })) << at(screen, w, w / 2, 1);
    EXPECT_TRUE(near(at(screen, w, w / 2, h - 2), { 0, 0, 255, 255 }))
        << at(screen, w, w / 2, h - 2);
    renderer_frame_end(&rt);

    fbo_put(fbo);
    quad.done();
    texture_deinit(&tex);
}

TEST_F(render_readback, depth_test)
{
    mesh near_q, mid_q, far_q, behind_q;
    near_q.make(&rt, full_quad(0.3f), quad_idx);
    mid_q.make(&rt, full_quad(0.5f), quad_idx);
    far_q.make(&rt, full_quad(0.7f), quad_idx);
    // Depth runs from 0 to 1: a negative depth is outside.
    behind_q.make(&rt, full_quad(-0.5f), quad_idx);

    // Depth starts at 0.6 and the quads come in the order 0.5, 0.7, 0.3. LESS takes 0.5, rejects
    // 0.7 and takes 0.3: blue. GREATER rejects 0.5, takes 0.7 and rejects 0.3: red. ALWAYS keeps
    // the last one drawn, blue, and NEVER leaves the clear color.
    struct { depth_func func; rgba want; } cases[] = {
        { DEPTH_FUNC_LESS, { 0, 0, 255, 255 } },
        { DEPTH_FUNC_GREATER, { 255, 0, 0, 255 } },
        { DEPTH_FUNC_ALWAYS, { 0, 0, 255, 255 } },
        { DEPTH_FUNC_NEVER, { 0, 0, 0, 0 } },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.func);
        fbo_attconfig color = { .load_action = FBOLOAD_CLEAR };
        // The comparison is part of the attachment's configuration, so each case makes its own
        // target. A clear value of 0.6 lies between the middle and the far quad, which makes the
        // clear itself decide whether those two pass.
        fbo_attconfig depth = { .format = TEX_FMT_DEPTH32F, .load_action = FBOLOAD_CLEAR,
                                .depth_func = c.func, .clear_depth = 0.6 };
        fbo_t *fbo = target(8, 8, color, &depth);

        renderer_frame_begin(&rt);
        fbo_prepare(fbo);
        set_color(0, 1, 0, 1);
        draw(behind_q);
        set_color(0.5f, 0.5f, 0.5f, 1);
        draw(mid_q);
        set_color(1, 0, 0, 1);
        draw(far_q);
        set_color(0, 0, 1, 1);
        draw(near_q);
        fbo_done(fbo, 8, 8);
        renderer_frame_end(&rt);

        std::vector<rgba> img = read(fbo);
        EXPECT_TRUE(near(at(img, 8, 4, 4), c.want)) << at(img, 8, 4, 4);
        fbo_put(fbo);
    }

    // Depth runs from 0 to 1: what lies before 0 is clipped away.
    fbo_attconfig color = { .load_action = FBOLOAD_CLEAR };
    // With depth cleared to 1.0, a quad inside the range would lie in front of it. Were depth to
    // run from -1 to 1, the quad's -0.5 would map to 0.25 and count as inside.
    fbo_attconfig depth = { .format = TEX_FMT_DEPTH32F, .load_action = FBOLOAD_CLEAR,
                            .clear_depth = 1.0 };
    fbo_t *fbo = target(8, 8, color, &depth);
    renderer_frame_begin(&rt);
    fbo_prepare(fbo);
    set_color(0, 1, 0, 1);
    draw(behind_q);
    fbo_done(fbo, 8, 8);
    renderer_frame_end(&rt);
    EXPECT_TRUE(near(at(read(fbo), 8, 4, 4), { 0, 0, 0, 0 }));
    fbo_put(fbo);

    behind_q.done();
    far_q.done();
    mid_q.done();
    near_q.done();
}

TEST_F(render_readback, blend_modes)
{
    mesh quad;
    quad.make(&rt, full_quad(0), quad_idx);
    // Opaque blue underneath, so blending leaves a trace in the blue channel that plain
    // overwriting does not.
    fbo_attconfig color = { .load_action = FBOLOAD_CLEAR, .clear_color = { 0, 0, 1, 1 } };
    fbo_t *fbo = target(4, 4, color);

    // Half-transparent red over opaque blue. Unblended, the source replaces everything, alpha
    // included. Blended, red and blue give half each, 128. Alpha 255 fits 0.5 + 1 * 0.5; weighting
    // the source alpha by itself as well would give 0.75, or 191.
    struct { bool blend; rgba want; } cases[] = {
        { false, { 255, 0, 0, 128 } },
        { true, { 128, 0, 128, 255 } },
    };
    for (auto &c : cases) {
        renderer_frame_begin(&rt);
        renderer_blend(&rt, c.blend, 1, 2);
        fbo_prepare(fbo);
        set_color(1, 0, 0, 0.5f);
        draw(quad);
        fbo_done(fbo, 4, 4);
        renderer_frame_end(&rt);
        // Element 5 of a 4 by 4 image is the pixel at (1, 1). The quad covers the whole target, so
        // another pixel would do as well.
        rgba p = read(fbo)[5];
        EXPECT_TRUE(near(p, c.want)) << c.blend << " " << p;
    }
    renderer_blend(&rt, false, 0, 0);

    fbo_put(fbo);
    quad.done();
}

// Each draw reads the uniform values it was issued with, and values nobody
// writes again carry into the next frames.
TEST_F(render_readback, uniforms_per_draw)
{
    mesh left, right;
    left.make(&rt, { -1, -1, 0,  0, -1, 0,  0, 1, 0,  -1, 1, 0 }, quad_idx);
    right.make(&rt, { 0, -1, 0,  1, -1, 0,  1, 1, 0,  0, 1, 0 }, quad_idx);
    fbo_attconfig color = { .load_action = FBOLOAD_CLEAR };
    fbo_t *fbo = target(8, 8, color);

    renderer_frame_begin(&rt);
    fbo_prepare(fbo);
    set_color(1, 0, 0, 1);
    set_offset(0, 0);
    draw(left);
    // Changed after the first draw was issued but before the frame ends. If both draws shared
    // storage that is overwritten in place, the left half could turn green too.
    set_color(0, 1, 0, 1);
    draw(right);
    fbo_done(fbo, 8, 8);
    renderer_frame_end(&rt);
    std::vector<rgba> img = read(fbo);
    EXPECT_TRUE(near(at(img, 8, 1, 4), { 255, 0, 0, 255 })) << at(img, 8, 1, 4);
    EXPECT_TRUE(near(at(img, 8, 6, 4), { 0, 255, 0, 255 })) << at(img, 8, 6, 4);

    // No setter runs in this loop, so green has to carry over from the frame above. Four more
    // frames go once round the three frame slots and beyond, so a slot still holding older values
    // would show. The right half checks that the target was cleared again.
    for (int i = 0; i < 4; i++) {
        renderer_frame_begin(&rt);
        fbo_prepare(fbo);
        draw(left);
        fbo_done(fbo, 8, 8);
        renderer_frame_end(&rt);
        img = read(fbo);
        EXPECT_TRUE(near(at(img, 8, 1, 4), { 0, 255, 0, 255 })) << i << at(img, 8, 1, 4);
        EXPECT_TRUE(near(at(img, 8, 6, 4), { 0, 0, 0, 0 })) << i << at(img, 8, 6, 4);
    }
    EXPECT_LE(r->frames_in_flight, 3);

    fbo_put(fbo);
    right.done();
    left.done();
}

// A program draws from each vertex buffer through a vertex array of that
// buffer's own, made at their first draw together and never pointed at
// another buffer: the driver then never has to lay the vertex fetch out
// anew (under llvmpipe, a second compile of the vertex stage). A buffer's
// vertex arrays are told apart by the layout they describe, so reloading a
// program adds none. Buffers take their vertex arrays with them, and a
// buffer made later (even under a name GL hands out again) gets fresh ones.
TEST_F(render_readback, vertex_arrays_per_buffer)
{
    mesh left, right;
    left.make(&rt, { -1, -1, 0,  0, -1, 0,  0, 1, 0,  -1, 1, 0 }, quad_idx);
    right.make(&rt, { 0, -1, 0,  1, -1, 0,  1, 1, 0,  0, 1, 0 }, quad_idx);
    fbo_attconfig color = { .load_action = FBOLOAD_CLEAR };
    fbo_t *fbo = target(8, 8, color);

    // The vertex array a draw of a mesh used and the buffer it reads.
    auto draw_seen = [&](mesh &m, GLint *vao, GLint *vbo) {
        draw(m);
        // Asked after draw() has returned, so this relies on the unbind calls there leaving GL's
        // own vertex array binding in place. A result of 0 would make the next query a GL error,
        // and that fails the test in TearDown.
        glGetIntegerv(GL_VERTEX_ARRAY_BINDING, vao);
        // Index 0 is the binding point that supplies the position attribute.
        glGetVertexArrayIndexediv((GLuint)*vao, 0, GL_VERTEX_BINDING_BUFFER, vbo);
    };

    GLint first_left = 0, first_right = 0;
    // Eight frames go round the frame slots more than twice, so a vertex array made per slot or
    // per frame would differ from the one noted in frame 0.
    for (int frame = 0; frame < 8; frame++) {
        SCOPED_TRACE(frame);
        renderer_frame_begin(&rt);
        fbo_prepare(fbo);
        set_offset(0, 0);
        GLint vao_left, vbo_left, vao_right, vbo_right;
        set_color(1, 0, 0, 1);
        draw_seen(left, &vao_left, &vbo_left);
        set_color(0, 0, 1, 1);
        draw_seen(right, &vao_right, &vbo_right);
        fbo_done(fbo, 8, 8);
        renderer_frame_end(&rt);

        std::vector<rgba> img = read(fbo);
        EXPECT_TRUE(near(at(img, 8, 1, 4), { 255, 0, 0, 255 })) << at(img, 8, 1, 4);
        EXPECT_TRUE(near(at(img, 8, 6, 4), { 0, 0, 255, 255 })) << at(img, 8, 6, 4);

        // Compares GL's own buffer names, which shows that the vertex array really reads this
        // mesh's buffer and does not merely produce the right picture.
        EXPECT_EQ((GLuint)vbo_left, gl_buffer(&left.vb)->gl_buf);
        EXPECT_EQ((GLuint)vbo_right, gl_buffer(&right.vb)->gl_buf);
        EXPECT_NE(vao_left, vao_right);
        if (!frame) {
            first_left = vao_left;
            first_right = vao_right;
        }
        EXPECT_EQ(vao_left, first_left);
        EXPECT_EQ(vao_right, first_right);
    }

    // The program reloaded with the same layout draws with the vertex array
    // it had; another layout gets one of its own. Either way the picture
    // is the same (a missing z reads as 0).
    struct {
        data_type   type;
        size_t      comps;
        bool        same;
    } reloads[] = {
        { DT_VEC3, 3, true },
        { DT_VEC2, 2, false },
    };
    GLint vao = 0, vbo = 0;
    for (auto &rl : reloads) {
        SCOPED_TRACE(rl.comps);
        shader_done(&prog);
        ASSERT_FALSE(cerr_failed(shader_init(&rt, &prog, vs_text, NULL, fs_text)));
        size_t offsets[1] = { 0 };
        // A fresh program has to be told its layout again. The stride stays at 12 in both cases,
        // so the two-component layout steps over each z in the buffer. The mesh's z is 0 anyway,
        // hence the same picture.
        shader_set_vertex_attrs(&prog, 12, offsets, &rl.type, &rl.comps, 1);
        renderer_frame_begin(&rt);
        fbo_prepare(fbo);
        set_color(0, 1, 0, 1);
        draw_seen(left, &vao, &vbo);
        fbo_done(fbo, 8, 8);
        renderer_frame_end(&rt);
        EXPECT_EQ(vao == first_left, rl.same);
        // The first reload finds the vertex array already there, so the count stays at 1. The
        // second adds one for its layout and keeps the old one, which makes 2.
        EXPECT_EQ(gl_buffer(&left.vb)->nr_vaos, rl.same ? 1u : 2u);
        EXPECT_EQ((GLuint)vbo, gl_buffer(&left.vb)->gl_buf);
        EXPECT_TRUE(near(at(read(fbo), 8, 1, 4), { 0, 255, 0, 255 }));
    }

    // A buffer's vertex arrays go with it; a new buffer draws its own data.
    left.done();
    // Both checks come before the next mesh is made, because GL may hand a deleted name out again
    // and the name would then be valid once more.
    EXPECT_FALSE(glIsVertexArray((GLuint)first_left));
    // vao still holds the vertex array of the two-component layout from the last reload.
    EXPECT_FALSE(glIsVertexArray((GLuint)vao));
    mesh middle;
    middle.make(&rt, { -0.5f, -1, 0,  0.5f, -1, 0,  0.5f, 1, 0,  -0.5f, 1, 0 }, quad_idx);
    renderer_frame_begin(&rt);
    fbo_prepare(fbo);
    set_color(1, 1, 0, 1);
    draw_seen(middle, &vao, &vbo);
    set_color(0, 0, 1, 1);
    draw(right);
    fbo_done(fbo, 8, 8);
    renderer_frame_end(&rt);
    EXPECT_EQ((GLuint)vbo, gl_buffer(&middle.vb)->gl_buf);
    std::vector<rgba> img = read(fbo);
    // The new quad covers columns 2 to 5, and the right one, drawn after it, columns 4 to 7.
    // Column 0 stays clear unless the deleted mesh's data is still read, column 3 belongs to the
    // new quad alone and column 7 to the right one.
    EXPECT_TRUE(near(at(img, 8, 0, 4), { 0, 0, 0, 0 })) << at(img, 8, 0, 4);
    EXPECT_TRUE(near(at(img, 8, 3, 4), { 255, 255, 0, 255 })) << at(img, 8, 3, 4);
    EXPECT_TRUE(near(at(img, 8, 7, 4), { 0, 0, 255, 255 })) << at(img, 8, 7, 4);

    fbo_put(fbo);
    middle.done();
    right.done();
}

TEST_F(render_readback, uploads)
{
    // Three components come back with opaque alpha.
    unsigned char rgb[2 * 3] = { 10, 20, 30, 40, 50, 60 };
    texture_t t8;
    ASSERT_FALSE(cerr_failed(texture_init(&t8, .renderer = &rt)));
    ASSERT_FALSE(cerr_failed(texture_load(&t8, TEX_FMT_RGB8, 2, 1, rgb)));
    std::vector<rgba> got = read_texture(&t8, 2, 1);
    // Tolerance 0, since bytes stored and read back as 8 bits need no rounding.
    EXPECT_TRUE(near(got[0], { 10, 20, 30, 255 }, 0)) << got[0];
    EXPECT_TRUE(near(got[1], { 40, 50, 60, 255 }, 0)) << got[1];
    texture_deinit(&t8);

    // A 3D texture holds every layer where it was given.
    std::vector<unsigned char> vox(4 * 4 * 4 * 4);
    // There are 256 bytes, and 7 shares no factor with 256, so each byte value occurs exactly
    // once. Swapped layers, rows or channels therefore cannot go unnoticed.
    for (size_t i = 0; i < vox.size(); i++)
        vox[i] = (unsigned char)(i * 7);
    texture_t t3;
    ASSERT_FALSE(cerr_failed(texture_init(&t3, .renderer = &rt, .type = TEX_3D, .layers = 4)));
    ASSERT_FALSE(cerr_failed(texture_load(&t3, TEX_FMT_RGBA8, 4, 4, vox.data())));
    std::vector<unsigned char> back(vox.size());
    // For a 3D texture GL returns all the layers one after another, in the order they were loaded,
    // so the two buffers can be compared whole.
    glGetTextureImage((GLuint)texture_id(&t3), 0, GL_RGBA, GL_UNSIGNED_BYTE, (GLsizei)back.size(),
                      back.data());
    EXPECT_EQ(back, vox);
    texture_deinit(&t3);

    // 2D arrays get their first slice.
    texture_t ta;
    ASSERT_FALSE(cerr_failed(texture_init(&ta, .renderer = &rt, .type = TEX_2DARR, .layers = 2)));
    ASSERT_FALSE(cerr_failed(texture_load(&ta, TEX_FMT_RGBA8, 2, 2, vox.data())));
    // Room for both slices, as the read returns the whole array and a smaller buffer would be a GL
    // error.
    std::vector<unsigned char> slices(2 * 2 * 4 * 2);
    glGetTextureImage((GLuint)texture_id(&ta), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                      (GLsizei)slices.size(), slices.data());
    // One slice is 2 * 2 * 4 = 16 bytes. The second was given no data of its own here, so its
    // contents are left out of the comparison.
    EXPECT_EQ(memcmp(slices.data(), vox.data(), 16), 0);
    texture_deinit(&ta);
}

TEST_F(render_readback, default_textures)
{
    // These textures are shared and belong to the engine: textures_init() in SetUp comes before
    // their use and textures_done() in TearDown after it, so the test does not release them.
    struct { texture_t *tex; rgba want; } shared[] = {
        { white_pixel(), { 255, 255, 255, 255 } },
        { black_pixel(), { 0, 0, 0, 255 } },
        { transparent_pixel(), { 0, 0, 0, 0 } },
    };
    for (auto &s : shared) {
        EXPECT_TRUE(texture_loaded(s.tex));
        EXPECT_TRUE(near(read_texture(s.tex, 1, 1)[0], s.want, 0)) << read_texture(s.tex, 1, 1)[0];
    }
    EXPECT_STREQ(gl_texture(white_pixel())->name, "white pixel");
    EXPECT_STREQ(gl_texture(transparent_pixel())->name, "transparent pixel");

    texture_t grey;
    float half[4] = { 0.5f, 0.5f, 0.5f, 1 };
    ASSERT_FALSE(cerr_failed(texture_pixel_init(&rt, &grey, half)));
    EXPECT_EQ(gl_texture(&grey)->format, TEX_FMT_RGBA8);
    // The fraction is dropped, not rounded: 0.5 * 255 = 127.5 gives 127. With tolerance 0, a
    // change to rounding fails here.
    EXPECT_TRUE(near(read_texture(&grey, 1, 1)[0], { 127, 127, 127, 255 }, 0));
    texture_deinit(&grey);

    // Components below 0 or not a number give 0.
    texture_t odd;
    // The valid components beside the bad ones must come through unharmed, and the bad ones must
    // not move the texture to a float format.
    float below[4] = { -0.5f, NAN, 0.5f, 1 };
    ASSERT_FALSE(cerr_failed(texture_pixel_init(&rt, &odd, below)));
    EXPECT_EQ(gl_texture(&odd)->format, TEX_FMT_RGBA8);
    EXPECT_TRUE(near(read_texture(&odd, 1, 1)[0], { 0, 0, 127, 255 }, 0))
        << read_texture(&odd, 1, 1)[0];
    texture_deinit(&odd);

    texture_t bright;
    // A component above 1 does not fit into 8 bits, so the texture is expected to switch to 32-bit
    // floats and keep the value instead of clamping it to 1.
    float over[4] = { 2, 0.5f, 0.5f, 1 };
    ASSERT_FALSE(cerr_failed(texture_pixel_init(&rt, &bright, over)));
    EXPECT_EQ(gl_texture(&bright)->format, TEX_FMT_RGBA32F);
    float f[4];
    glGetTextureImage((GLuint)texture_id(&bright), 0, GL_RGBA, GL_FLOAT, sizeof(f), f);
    // Read as floats, the values undergo no conversion, so they can be compared byte for byte.
    EXPECT_EQ(memcmp(f, over, sizeof(f)), 0);
    texture_deinit(&bright);
}

// A multisampled target keeps its samples, and the blit resolves them.
TEST_F(render_readback, multisample_resolve)
{
    mesh m;
    // The slanted edge runs from corner to corner and cuts through the pixels on the diagonal,
    // which gives the resolve something to average.
    m.make(&rt, { -1, -1, 0,  1, -1, 0,  -1, 1, 0 }, { 0, 1, 2 });
    fbo_attconfig color = { .load_action = FBOLOAD_CLEAR };
    fbo_t *ms = target(16, 16, color, NULL, 4);
    fbo_t *resolved = target(16, 16, {});
    GLint samples = 0;
    glGetTextureLevelParameteriv((GLuint)texture_id(&ms->color_tex[0]), 0, GL_TEXTURE_SAMPLES,
                                 &samples);
    EXPECT_EQ(samples, 4);

    renderer_frame_begin(&rt);
    fbo_prepare(ms);
    set_color(1, 1, 1, 1);
    draw(m);
    fbo_done(ms, 16, 16);
    fbo_attachment c0 = {};
    c0.color_textures = 1;
    fbo_prepare(resolved);
    // The multisampled pass has ended by now, so its samples are complete when they are averaged
    // into the plain target.
    fbo_blit_from_fbo(resolved, ms, c0);
    fbo_done(resolved, 16, 16);
    renderer_frame_end(&rt);

    std::vector<rgba> img = read(resolved);
    // Pixel (2, 13) lies well inside the triangle and (13, 2) well outside, so both must come out
    // of the resolve unmixed.
    EXPECT_TRUE(near(at(img, 16, 2, 13), { 255, 255, 255, 255 })) << at(img, 16, 2, 13);
    EXPECT_TRUE(near(at(img, 16, 13, 2), { 0, 0, 0, 0 })) << at(img, 16, 13, 2);
    int partial = 0;
    // Counts pixels that are neither empty nor full. With four samples, one that is half covered
    // averages to about 128; with a single sample there would be only 0 and 255.
    for (rgba p : img)
        partial += p.r > 20 && p.r < 235;
    EXPECT_GT(partial, 0);

    fbo_put(resolved);
    fbo_put(ms);
    m.done();
}

// Framebuffers over the layers of one array each clear and draw their own
// layer alone: what the others hold stays, whichever drew last. A depth
// that is not stored is one plain texture they share. A framebuffer drawing
// into another's layer follows it through a resize, and a multisampled
// target resolves into a layer.
TEST_F(render_readback, array_layers_drawn_one_at_a_time)
{
    mesh m;
    m.make(&rt, top_half, quad_idx);
    fbo_attachment att = {};
    att.color_textures = 1;
    att.depth_textures = 1;
    // All three framebuffers use this configuration on one shared depth texture. Each clears it to
    // 1.0 when prepared, so depth left by one layer cannot reject the drawing of the next.
    fbo_attconfig depth = { .format = TEX_FMT_DEPTH32F, .load_action = FBOLOAD_CLEAR,
                            .store_action = FBOSTORE_DONTCARE, .depth_func = DEPTH_FUNC_LESS,
                            .clear_depth = 1.0 };
    fbo_attconfig red = { .load_action = FBOLOAD_CLEAR, .clear_color = { 1, 0, 0, 1 } };
    fbo_attconfig green = { .load_action = FBOLOAD_CLEAR, .clear_color = { 0, 1, 0, 1 } };
    fbo_attconfig black = { .load_action = FBOLOAD_CLEAR, .clear_color = { 0, 0, 0, 1 } };

    // This one creates the array with layers 0 to 2 and draws into layer 0. The two below create
    // no color texture but name it through layer_of, so it has to exist first. The three clear
    // colors differ so that a clear reaching the wrong layer shows.
    cres(fbo_t *) owner = fbo_new(.renderer = &rt, .width = 4, .height = 4, .layers = 3,
                                  .attachment_config = att, .color_config = &red,
                                  .depth_config = depth, .name = "layers");
    ASSERT_FALSE(cerr_failed(owner.err));
    cres(fbo_t *) l1 = fbo_new(.renderer = &rt, .width = 4, .height = 4, .layer = 1,
                               .layer_of = owner.val, .attachment_config = att,
                               .color_config = &green, .depth_config = depth, .name = "layer 1");
    ASSERT_FALSE(cerr_failed(l1.err));
    cres(fbo_t *) l2 = fbo_new(.renderer = &rt, .width = 4, .height = 4, .layer = 2,
                               .layer_of = owner.val, .attachment_config = att,
                               .color_config = &black, .depth_config = depth, .name = "layer 2");
    ASSERT_FALSE(cerr_failed(l2.err));

    texture_t *array = fbo_texture(owner.val, fa_color_texture(0));
    EXPECT_EQ(gl_texture(array)->target, (GLenum)GL_TEXTURE_2D_ARRAY);
    EXPECT_EQ(gl_texture(&owner.val->depth_tex)->target, (GLenum)GL_TEXTURE_2D);
    // Compares pointers: a layer's framebuffer hands out the owner's texture object itself, not a
    // copy of it.
    EXPECT_EQ(fbo_texture(l1.val, fa_color_texture(0)), array);
    EXPECT_EQ(fbo_texture(l2.val, fa_depth_texture()), &owner.val->depth_tex);

    // Reads slice i alone, by asking for a depth of 1 at z offset i. The texture is looked up
    // through the owner on each call, so this still works after a resize, provided side is the
    // current size. It cannot be used once the owner has been put.
    auto layer = [&](int i, unsigned int side) {
        std::vector<unsigned char> px((size_t)side * side * 4);
        glGetTextureSubImage((GLuint)texture_id(fbo_texture(owner.val, fa_color_texture(0))), 0,
                             0, 0, i, (GLsizei)side, (GLsizei)side, 1, GL_RGBA, GL_UNSIGNED_BYTE,
                             (GLsizei)px.size(), px.data());
        std::vector<rgba> out;
        for (size_t k = 0; k < px.size(); k += 4)
            out.push_back({ px[k], px[k + 1], px[k + 2], px[k + 3] });
        return out;
    };
    const rgba want_red = { 255, 0, 0, 255 }, want_green = { 0, 255, 0, 255 };
    const rgba want_white = { 255, 255, 255, 255 }, want_black = { 0, 0, 0, 255 };

    // Layers 1 and 2 first, layer 0's clear last.
    renderer_frame_begin(&rt);
    // The order matters: a clear by the owner that reached the whole array would paint layers 1
    // and 2 red, and coming last it could not be covered up by their own passes.
    fbo_prepare(l1.val);
    fbo_done(l1.val, 4, 4);
    fbo_prepare(l2.val);
    set_color(1, 1, 1, 1);
    set_offset(0, 0);
    draw(m);
    fbo_done(l2.val, 4, 4);
    fbo_prepare(owner.val);
    fbo_done(owner.val, 4, 4);
    renderer_frame_end(&rt);

    std::vector<rgba> img = layer(0, 4);
    EXPECT_TRUE(near(at(img, 4, 1, 1), want_red)) << at(img, 4, 1, 1);
    img = layer(1, 4);
    EXPECT_TRUE(near(at(img, 4, 1, 1), want_green)) << at(img, 4, 1, 1);
    img = layer(2, 4);
    // The mesh covers the top half, so row 0 is white and row 3 keeps the black of the layer's own
    // clear.
    EXPECT_TRUE(near(at(img, 4, 1, 0), want_white)) << at(img, 4, 1, 0);
    EXPECT_TRUE(near(at(img, 4, 1, 3), want_black)) << at(img, 4, 1, 3);

    // A resize of the array takes its layers along, whatever size they ask.
    ASSERT_FALSE(cerr_failed(fbo_resize(owner.val, 8, 8)));
    // The owner is resized first. The layer then takes the owner's 8 by 8 and disregards the 999
    // passed in.
    ASSERT_FALSE(cerr_failed(fbo_resize(l1.val, 999, 999)));
    EXPECT_EQ(fbo_width(l1.val), 8u);
    EXPECT_EQ(fbo_texture(l1.val, fa_color_texture(0)), fbo_texture(owner.val, fa_color_texture(0)));
    renderer_frame_begin(&rt);
    // The layer is cleared anew before it is read, so the check tells whether its framebuffer now
    // points at the resized array.
    fbo_prepare(l1.val);
    fbo_done(l1.val, 8, 8);
    renderer_frame_end(&rt);
    img = layer(1, 8);
    EXPECT_TRUE(near(at(img, 8, 6, 6), want_green)) << at(img, 8, 6, 6);

    // Multisampled drawing resolved into layer 2.
    fbo_t *ms = target(8, 8, black, NULL, 4);
    // Layer 2 has to pick up the owner's new size before it can serve as the target of the blit.
    ASSERT_FALSE(cerr_failed(fbo_resize(l2.val, 8, 8)));
    renderer_frame_begin(&rt);
    fbo_prepare(ms);
    // The color is still the white set for layer 2 above, as uniform values last until they are
    // written again.
    draw(m);
    fbo_done(ms, 8, 8);
    // Layer 2 is not prepared here, so its own clear does not run: both the white and the black
    // half come from the multisampled target.
    fbo_blit_from_fbo(l2.val, ms, fa_color_texture(0));
    renderer_frame_end(&rt);
    img = layer(2, 8);
    EXPECT_TRUE(near(at(img, 8, 2, 1), want_white)) << at(img, 8, 2, 1);
    EXPECT_TRUE(near(at(img, 8, 2, 6), want_black)) << at(img, 8, 2, 6);
    img = layer(1, 8);
    EXPECT_TRUE(near(at(img, 8, 2, 1), want_green)) << at(img, 8, 2, 1);

    // No layer past the array's end, no samples the array lacks, no
    // attachment it does not have.
    cres(fbo_t *) bad = fbo_new(.renderer = &rt, .width = 4, .height = 4, .layer = 3,
                                .layer_of = owner.val, .attachment_config = att,
                                .color_config = &green, .depth_config = depth);
    // The array has layers 0 to 2, so 3 is the first index out of range. A refused call yields no
    // framebuffer, so there is nothing to put for the cases here.
    EXPECT_EQ(bad.err.err, CERR_INVALID_ARGUMENTS);
    bad = fbo_new(.renderer = &rt, .width = 4, .height = 4, .layer = 1, .layer_of = owner.val,
                  .attachment_config = att, .nr_samples = 4, .color_config = &green,
                  .depth_config = depth);
    EXPECT_EQ(bad.err.err, CERR_INVALID_ARGUMENTS);
    // Two configurations go with a request for color texture 1, while the owner was made with
    // color texture 0 alone.
    fbo_attconfig two[2] = { green, green };
    bad = fbo_new(.renderer = &rt, .width = 4, .height = 4, .layer = 1, .layer_of = owner.val,
                  .attachment_config = fa_color_texture(1), .color_config = two);
    EXPECT_EQ(bad.err.err, CERR_INVALID_ARGUMENTS);

    // The layers hold the array: it outlives its own first holder.
    fbo_put(ms);
    // The owner goes before its layers on purpose. From here on the array may be reached only
    // through l1 and l2, and not through the layer() helper.
    fbo_put(owner.val);
    EXPECT_TRUE(texture_loaded(fbo_texture(l1.val, fa_color_texture(0))));
    fbo_put(l1.val);
    fbo_put(l2.val);
    m.done();
}

// The driver lays the engine's blocks out where the packer puts them.
TEST_F(render_readback, std140_matches_driver)
{
    // decl goes into the shader text and type to the packer, so the two must name the same type. A
    // count of 1 means a plain member, not an array of one.
    struct var { const char *decl, *name; data_type type; unsigned int count; };
    struct block { const char *name; std::vector<var> vars; };
    std::vector<block> blocks = {
        { "lighting",
          { { "float", "a", DT_FLOAT, 1 }, { "float", "b", DT_FLOAT, 1 },
            { "float", "c", DT_FLOAT, 1 }, { "float", "d", DT_FLOAT, 1 },
            { "vec3", "kernel", DT_VEC3, 64 }, { "vec2", "noise_scale", DT_VEC2, 1 },
            { "float", "e", DT_FLOAT, 1 }, { "float", "f", DT_FLOAT, 1 },
            { "int", "g", DT_INT, 1 }, { "int", "h", DT_INT, 1 }, { "float", "i", DT_FLOAT, 1 },
            { "float", "j", DT_FLOAT, 1 }, { "float", "k", DT_FLOAT, 1 },
            { "vec3", "l", DT_VEC3, 1 }, { "float", "m", DT_FLOAT, 1 },
            { "float", "n", DT_FLOAT, 1 } } },
        { "lights",
          { { "vec3", "pos", DT_VEC3, 32 }, { "vec3", "color", DT_VEC3, 32 },
            { "vec3", "dir", DT_VEC3, 32 }, { "vec3", "attenuation", DT_VEC3, 32 },
            { "int", "directional", DT_INT, 32 }, { "int", "nr", DT_INT, 1 },
            { "int", "use", DT_INT, 1 }, { "vec3", "ambient", DT_VEC3, 1 } } },
        { "shadow",
          { { "mat4", "mvp", DT_MAT4, 4 }, { "float", "splits", DT_FLOAT, 4 },
            { "float", "bias", DT_FLOAT, 4 }, { "vec3", "tint", DT_VEC3, 1 },
            { "int", "pcf", DT_INT, 1 }, { "int", "vsm", DT_INT, 1 },
            { "float", "outline", DT_FLOAT, 1 } } },
        { "skinning", { { "int", "use_skinning", DT_INT, 1 }, { "mat4", "joints", DT_MAT4, 200 } } },
        { "small", { { "vec4", "v", DT_VEC4, 1 }, { "int", "x", DT_INT, 1 } } },
        { "matrices",
          { { "float", "s", DT_FLOAT, 1 }, { "mat3", "m3", DT_MAT3, 1 },
            { "mat2", "m2", DT_MAT2, 2 }, { "vec2", "t", DT_VEC2, 1 },
            { "vec3", "u", DT_VEC3, 1 }, { "uint", "w", DT_UINT, 1 } } },
    };

    for (auto &b : blocks) {
        SCOPED_TRACE(b.name);
        std::string src = "#version 450 core\nlayout(std140, binding = 2) uniform ";
        src += b.name;
        src += " {\n";
        for (auto &v : b.vars) {
            src += std::string("    ") + v.decl + " " + v.name;
            if (v.count > 1)
                src += "[" + std::to_string(v.count) + "]";
            src += ";\n";
        }
        src += "};\nout vec4 frag;\nvoid main() { frag = vec4(0.0";
        // The shader adds up one scalar from each member, so the whole block is in use. Arrays are
        // read at element 1, matrices at their first entry and vectors at x; scalars need no
        // suffix, and float() converts the integers.
        for (auto &v : b.vars) {
            std::string use = v.name;
            if (v.count > 1)
                use += "[1]";
            if (v.type == DT_MAT4 || v.type == DT_MAT3 || v.type == DT_MAT2)
                use += "[0][0]";
            else if (v.type != DT_FLOAT && v.type != DT_INT && v.type != DT_UINT)
                use += ".x";
            src += " + float(" + use + ")";
        }
        src += "); }\n";

        const char *text = src.c_str();
        // Compiles and links the fragment stage alone, so no vertex shader is needed. If the
        // source does not compile, the program stays unlinked, and the link status below catches
        // both kinds of failure.
        GLuint fs = glCreateShaderProgramv(GL_FRAGMENT_SHADER, 1, &text);
        GLint linked = 0;
        glGetProgramiv(fs, GL_LINK_STATUS, &linked);
        ASSERT_TRUE(linked) << src;

        size_t size = 0;
        bool dirty = false;
        for (auto &v : b.vars) {
            size_t off = 0;
            // Without a buffer this only computes places: off receives the member's offset and
            // size carries the running end to the next one. In the lighting block the four floats
            // take 0 to 15, kernel starts at 16 with 16 bytes per element, and noise_scale follows
            // at 16 + 64 * 16 = 1040.
            std140_set(NULL, 0, &dirty, v.type, &off, &size, v.count, NULL);
            // GL lists an array member under the name of its first element, so the plain name is
            // extended with [0].
            std::string name = std::string(v.name) + (v.count > 1 ? "[0]" : "");
            const char *n = name.c_str();
            GLuint index = GL_INVALID_INDEX;
            glGetUniformIndices(fs, 1, &n, &index);
            ASSERT_NE(index, GL_INVALID_INDEX) << name;
            GLint driver = -1;
            glGetActiveUniformsiv(fs, 1, &index, GL_UNIFORM_OFFSET, &driver);
            EXPECT_EQ((size_t)driver, off) << name;
        }

        GLuint bi = glGetUniformBlockIndex(fs, b.name);
        GLint data_size = 0;
        glGetActiveUniformBlockiv(fs, bi, GL_UNIFORM_BLOCK_DATA_SIZE, &data_size);
        // The packer's size ends with the last member, while the driver's is expected as a
        // multiple of 16. The small block ends at 16 + 4 = 20, which rounds up to 32.
        EXPECT_EQ((size_t)data_size, (size + 15) / 16 * 16);
        glDeleteProgram(fs);
    }
}

// At file scope because the present callback receives the window and nothing else through which it
// could reach a counter in the test.
static int swaps;

static void counting_swap(void *window)
{
    swaps++;
    glfwSwapBuffers((GLFWwindow *)window);
}

// Frames go round the three slots, each screen pass is presented, and no
// frame is left waiting.
TEST_F(render_readback, frames_present)
{
    swaps = 0;
    r->display.present = counting_swap;
    for (int i = 0; i < 5; i++) {
        renderer_frame_begin(&rt);
        renderer_swapchain_begin(&rt);
        renderer_swapchain_end(&rt);
        renderer_frame_end(&rt);
        EXPECT_LE(r->frames_in_flight, 2);
    }
    // A frame without a screen pass has nothing to present, so the count must stay at 5.
    renderer_frame_begin(&rt);
    renderer_frame_end(&rt);
    EXPECT_EQ(swaps, 5);
    // Five frames with a screen pass and one without make six. The slot advances with each of
    // them, presented or not, and wraps at FRAMES_IN_FLIGHT.
    EXPECT_EQ(r->frame_idx, 6 % FRAMES_IN_FLIGHT);
    EXPECT_GE(r->gpu_time, 0.0);
}
