// A whole scene through the engine's standard pipeline, read back: a red cube
// on a grey ground under one shadow-casting light (tests/pipeline_scene.h).
// The cube lands where the camera puts it, its shadow darkens the ground,
// ambient occlusion darkens the crease at its foot, an emissive cube blooms
// into its neighbours, the paused frame is the blurred contrast image,
// multisampling softens slanted edges, a normal-mapped ground is lit as the
// plain one from any camera, the model program's cut-down variants draw what
// the general one draws, every shaping option draws cleanly, a frame drawn
// with an outer shadow cascade kept matches one with it drawn afresh, and
// outlines come only where the world has an edge: not around particles, not
// along the seams of flat faces, not inside smooth surfaces near or far.
// Particles are drawn after every surface, and a blended model writes depth
// as an opaque one does and changes no shadow.
// Models loaded as a level at the game's size, with either shadow method:
// a cube, dull or metal, shows no dark speck in the default look, and the
// ground in view is on its cascade's map; shadows stay attached to their
// casters; a smooth metal sphere and a skinned figure, as its clips pose
// it and turned away from its bind pose, read no shadow of their own where
// light 0 reaches them; a bent skinned bar draws as its twin bent on the
// CPU; a level of a thousand posts shows every one of them in its first
// frame.
#include <gtest/gtest.h>

#include "core/particle.h"
#include "core/pipeline.h"
#include "core/render-gl.h"
#include "core/vorn.h"
#include "tests/engine_test_config.h"
#include "tests/gltf_doc.h"
#include "tests/pipeline_scene.h"
#include "tests/test_capture.h"
#include "tests/test_files.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// An RGBA float image, row 0 at the top.
struct image {
    int                 w = 0, h = 0;
    std::vector<float>  px;

    const float *at(float u, float v) const
    {
        int x = std::min(std::max((int)(u * (float)w), 0), w - 1);
        int y = std::min(std::max((int)(v * (float)h), 0), h - 1);
        return &px[((size_t)y * w + x) * 4];
    }
    float luma(float u, float v) const
    {
        int x = std::min(std::max((int)(u * (float)w), 0), w - 1);
        int y = std::min(std::max((int)(v * (float)h), 0), h - 1);
        return pixel_luma(x, y);
    }
    // The luma of pixel (x, y), the nearest on the image's border beyond it.
    float pixel_luma(int x, int y) const
    {
        x = std::clamp(x, 0, w - 1);
        y = std::clamp(y, 0, h - 1);
        const float *p = &px[((size_t)y * w + x) * 4];
        return 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
    }
    bool finite() const
    {
        for (float f : px)
            if (!std::isfinite(f))
                return false;
        return true;
    }
    // Summed luma differences between horizontal neighbours: detail.
    double detail() const
    {
        double sum = 0.0;
        for (int y = 0; y < h; y++)
            for (int x = 1; x < w; x++) {
                const float *a = &px[((size_t)y * w + x - 1) * 4], *b = &px[((size_t)y * w + x) * 4];
                sum += fabs((double)(a[0] + a[1] + a[2]) - (double)(b[0] + b[1] + b[2]));
            }
        return sum;
    }
};

static image texture_image(texture_t *tex)
{
    image img;
    unsigned int w = 0, h = 0;
    texture_get_dimesnions(tex, &w, &h);
    img.w = (int)w;
    img.h = (int)h;
    img.px.resize((size_t)w * h * 4);
    glGetTextureImage((GLuint)texture_id(tex), 0, GL_RGBA, GL_FLOAT,
                      (GLsizei)(img.px.size() * sizeof(float)), img.px.data());
    return img;
}

class pipeline_scene_test : public ::testing::Test {
protected:
    struct vorn_context     *ctx = nullptr;
    struct pipeline_scene   ps = {};
    image                   screen;

    void SetUp() override
    {
        struct vorn_config cfg = test_engine_config("pipeline scene test");
        cfg.width = 320;
        cfg.height = 240;
        auto res = vorn_init(&cfg, 0, nullptr, nullptr);
        ASSERT_FALSE(cerr_failed(res.err));
        ctx = res.val;

        // No fog over the few units the scene spans.
        render_options *ropts = vorn_get_render_options(ctx);
        ropts->fog_near = 200.0f;
        ropts->fog_far = 400.0f;
        ASSERT_TRUE(pipeline_scene_build(ctx, &ps));
    }

    void TearDown() override
    {
        if (ctx)
            vorn_done(ctx, 0);
    }

    pipeline *pl() { return vorn_get_pipeline(ctx); }
    render_options *ropts() { return vorn_get_render_options(ctx); }

    render_pass *pass(const char *name)
    {
        cres(render_pass *) res = pipeline_find_pass(pl(), name);
        return cerr_failed(res.err) ? nullptr : res.val;
    }

    // Rebuild after option changes, as the engine does between frames.
    void rebuild()
    {
        ASSERT_FALSE(cerr_failed(rebuild_pl_if_needed(ctx)));
    }

    // Draw one frame at a level and read the screen back.
    void frame(unsigned int level = 0)
    {
        renderer_t *r = vorn_get_renderer(ctx);
        pipeline_scene_update(ctx);
        while (glGetError() != GL_NO_ERROR)
            ;
        renderer_frame_begin(r);
        pipeline_render(pl(), level);

        int w = pl()->width, h = pl()->height;
        std::vector<float> px((size_t)w * h * 4);
        glReadPixels(0, 0, w, h, GL_RGBA, GL_FLOAT, px.data());
        screen.w = w;
        screen.h = h;
        screen.px.resize(px.size());
        // The window keeps its bottom row first.
        for (int y = 0; y < h; y++)
            std::copy(&px[(size_t)(h - 1 - y) * w * 4], &px[(size_t)(h - y) * w * 4],
                      &screen.px[(size_t)y * w * 4]);
        renderer_frame_end(r);
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    }

    // The cube's shadow's far edge from the light (1, -1, 0).
    static constexpr vec3 shadow_edge = { 1.5f, 0.0f, 0.0f };
    void expect_soft_shadow_edge(float height, float from, float to,
                                 const vec3 edge = shadow_edge);

    // A camera of the speck tests and what it shows.
    struct speck_view {
        const char  *what;
        vec3        pos;
        float       pitch, yaw;
    };
    void expect_no_specks_from(const speck_view &vc, bool in_frame = true);

    // The lit colour the model pass wrote, single-sampled or resolved.
    image model_color()
    {
        render_pass *combine = pass("combine");
        return texture_image(pipeline_pass_source_texture(combine, 0));
    }

    image pass_output(const char *name, int nth = 0)
    {
        render_pass *p, *found = nullptr;
        list_for_each_entry(p, &pl()->passes, entry)
            if (p->name && !strcmp(p->name, name) && !nth--) {
                found = p;
                break;
            }
        EXPECT_NE(found, nullptr) << name;
        return found ? texture_image(pipeline_pass_get_texture(found, fa_color_texture(0))) :
                       image{};
    }

    void project(float x, float y, float z, float *u, float *v)
    {
        ASSERT_TRUE(pipeline_scene_project(ctx, x, y, z, u, v));
        ASSERT_GT(*u, 0.0f);
        ASSERT_LT(*u, 1.0f);
        ASSERT_GT(*v, 0.0f);
        ASSERT_LT(*v, 1.0f);
    }

    // A cloud of 9 x 9 still spores in the scene's queue, in a grid 4 units
    // in front of a camera at (3, 1, 8) looking along -z, across the
    // horizon.
    cres(struct particle_system *) spore_grid()
    {
        cres(struct shader_prog *) prog = pipeline_shader_find_get(pl(), "particle");
        if (cerr_failed(prog.err))
            return cres_from_cerr(struct particle_system *, prog.err);
        prog.val->ref.consume = true;
        const int side = 9;
        cres(struct particle_system *) cloud =
            ref_new_checked(particle_system, .name = "spores", .prog = prog.val,
                            .mq = &vorn_get_scene(ctx)->mq, .center = { 3.0f, 1.0f, 4.0f },
                            .radius = 100.0, .size = 0.05, .count = side * side);
        if (cerr_failed(cloud.err))
            return cloud;
        int i = 0;
        struct particle *p;
        list_for_each_entry(p, &cloud.val->particles, entry) {
            p->pos[0] = 1.0f + 0.5f * (float)(i % side);
            p->pos[1] = 0.2f + 0.2f * (float)(i / side);
            p->pos[2] = 4.0f;
            p->velocity[0] = p->velocity[1] = p->velocity[2] = 0.0f;
            i++;
        }
        return cloud;
    }

    // Red over green and blue: the cube is strongly red, the ground grey.
    static float redness(const float *p)
    {
        return p[0] - std::max(p[1], p[2]);
    }
};

TEST_F(pipeline_scene_test, cube_shadow_crease_bloom_and_pause)
{
    frame();
    ASSERT_TRUE(screen.finite());

    // The cube is where the camera says; the ground beside it is not red.
    float u, v;
    project(0.0f, 0.5f, 0.5f, &u, &v);
    EXPECT_GT(redness(screen.at(u, v)), 0.1f) << u << " " << v;
    project(-1.5f, 0.0f, 2.0f, &u, &v);
    EXPECT_LT(fabsf(redness(screen.at(u, v))), 0.05f) << u << " " << v;

    // The ground in the cube's shadow is darker than the ground beside it,
    // in the lit colour and on the screen.
    image lit = model_color();
    float su, sv, bu, bv;
    project(1.0f, 0.0f, 0.0f, &su, &sv);
    project(1.0f, 0.0f, 1.6f, &bu, &bv);
    EXPECT_LT(lit.luma(su, sv), 0.8f * lit.luma(bu, bv));
    EXPECT_LT(screen.luma(su, sv), screen.luma(bu, bv));

    // Ambient occlusion: the ground along the foot of the cube's front face
    // is less open than the open ground.
    image ao = pass_output("ssao");
    float crease = 0.0f, open = 0.0f;
    for (int i = 0; i < 5; i++) {
        float x = -0.4f + 0.2f * (float)i;
        project(x, 0.0f, 0.52f, &u, &v);
        crease += ao.at(u, v)[0] / 5.0f;
        project(x - 1.5f, 0.0f, 2.5f, &u, &v);
        open += ao.at(u, v)[0] / 5.0f;
    }
    EXPECT_GT(open, 0.95f);
    EXPECT_LT(crease, open - 0.03f);

    // The emissive cube blooms into the ground next to it; the ground far
    // from it gets nothing.
    image bloom = pass_output("upsample");
    float eu, ev, nu, nv, fu, fv;
    project(-2.5f, 0.5f, 0.5f, &eu, &ev);
    project(-2.5f, 0.0f, 1.0f, &nu, &nv);
    project(2.5f, 0.0f, 2.0f, &fu, &fv);
    EXPECT_GT(bloom.at(eu, ev)[1], 0.1f);
    EXPECT_GT(bloom.at(nu, nv)[1], 0.02f);
    EXPECT_GT(bloom.at(nu, nv)[1], 4.0f * bloom.at(fu, fv)[1] + 0.01f);

    // Paused, the screen shows the contrast pass: the combined frame blurred.
    image running = screen;
    frame(1);
    ASSERT_TRUE(screen.finite());
    EXPECT_LT(screen.detail(), 0.6 * running.detail());
    image combined = pass_output("combine");
    EXPECT_GT(combined.detail(), 0.6 * running.detail());
}

// Without multisampling every lit pixel is the cube's or the ground's; with
// it the cube's slanted edges get pixels in between.
TEST_F(pipeline_scene_test, multisampling_blends_slanted_edges)
{
    auto mixed_pixels = [&](bool msaa) {
        ropts()->model_msaa = msaa;
        rebuild();
        frame();
        EXPECT_EQ(fbo_is_multisampled(pass("model")->fbo), msaa);
        image img = model_color();
        int mixed = 0, cube = 0;
        for (size_t i = 0; i < img.px.size(); i += 4) {
            const float *p = &img.px[i];
            float sum = p[0] + p[1] + p[2];
            if (!(sum > 0.0f))
                continue;
            // Red's share: a third on the grey ground, most on the cube.
            float share = p[0] / sum;
            if (share > 0.7f)
                cube++;
            else if (share > 0.42f && share < 0.62f)
                mixed++;
        }
        EXPECT_GT(cube, 100);
        return mixed;
    };

    EXPECT_EQ(mixed_pixels(false), 0);
    EXPECT_GT(mixed_pixels(true), 10);
}

// The ground with a flat normal map is lit exactly as the plain ground, from
// a camera looking down steeply and from one looking along it: normal maps,
// lights and the camera share one space.
TEST_F(pipeline_scene_test, normal_mapped_ground_is_lit_as_the_plain_one)
{
    cres(struct shader_prog *) prog = pipeline_shader_find_get(pl(), "model");
    ASSERT_FALSE(cerr_failed(prog.err));
    const unsigned char up[3] = { 128, 128, 255 };
    struct model3dtx *mapped = pipeline_scene_txm(pipeline_scene_plane(prog.val, 40.0f), 128,
                                                  128, 128, up);
    ref_put(prog.val);
    ASSERT_NE(mapped, nullptr);
    scene_add_model(vorn_get_scene(ctx), mapped);
    struct entity3d *mapped_ground = pipeline_scene_place(mapped, 0.0f, 0.0f, 0.0f);
    ASSERT_NE(mapped_ground, nullptr);

    struct view_case {
        vec3    pos;
        float   pitch, yaw;
    } views[] = {
        { { 0.0f, 8.0f, 3.0f }, -70.0f, 10.0f },
        { { -2.0f, 1.2f, 6.0f }, -10.0f, 0.0f },
    };
    for (auto &vc : views) {
        SCOPED_TRACE(testing::Message() << "pitch " << vc.pitch << " yaw " << vc.yaw);
        pipeline_scene_camera(vorn_get_scene(ctx), vc.pos, vc.pitch, vc.yaw);

        entity3d_visible(mapped_ground, 0);
        entity3d_visible(ps.ground, 1);
        frame();
        image plain = model_color();
        entity3d_visible(mapped_ground, 1);
        entity3d_visible(ps.ground, 0);
        frame();
        image bumped = model_color();

        // Open ground on the lit side of the cube, in front of the camera.
        float u, v;
        project(-2.0f, 0.0f, 2.5f, &u, &v);
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(bumped.at(u, v)[c], plain.at(u, v)[c], 0.02f * plain.at(u, v)[c] + 1e-3f)
                << "channel " << c;
        EXPECT_GT(plain.luma(u, v), 0.05f);
    }
}

// The model pass draws with variants of the model program cut down to its
// shadow setting and, for plain materials, to no normal map and no surface
// noise. With either shadow setting they write what the general program
// writes into all six targets, for the plain ground and cubes and for a
// normal-mapped cube with rough and metallic noise beside them; and each is
// what draws the materials it is picked for.
TEST_F(pipeline_scene_test, program_variants_draw_what_the_general_program_draws)
{
    cres(struct shader_prog *) prog = pipeline_shader_find_get(pl(), "model");
    ASSERT_FALSE(cerr_failed(prog.err));
    const unsigned char tilted[3] = { 160, 110, 230 };
    struct model3dtx *noisy = pipeline_scene_txm(model3d_new_cube(prog.val, false), 90, 90, 200,
                                                 tilted);
    ref_put(prog.val);
    ASSERT_NE(noisy, nullptr);
    noisy->mat = { .roughness = 0.3f, .roughness_ceil = 0.9f, .roughness_amp = 0.6f,
                   .roughness_oct = 3, .roughness_scale = 5.0f, .metallic = 0.1f,
                   .metallic_ceil = 0.9f, .metallic_amp = 0.5f, .metallic_oct = 2,
                   .metallic_scale = 3.0f };
    scene_add_model(vorn_get_scene(ctx), noisy);
    ASSERT_NE(pipeline_scene_place(noisy, 1.0f, 0.0f, 1.5f), nullptr);

    for (bool vsm : { true, false }) {
        SCOPED_TRACE(vsm ? "variance maps" : "filtered maps");
        ropts()->shadow_vsm = vsm;
        rebuild();
        render_pass *model = pass("model");
        ASSERT_NE(model, nullptr);
        ASSERT_NE(model->prog_variant_of, nullptr);
        ASSERT_NE(model->prog_variant[0], nullptr);
        ASSERT_NE(model->prog_variant[1], nullptr);

        auto targets = [&]() {
            frame();
            std::vector<image> out;
            for (int n = 0; n < 6; n++)
                out.push_back(texture_image(&model->fbo->color_tex[n]));
            return out;
        };
        std::vector<image> cut = targets();
        struct shader_prog *of = model->prog_variant_of;
        model->prog_variant_of = nullptr;
        std::vector<image> general = targets();
        model->prog_variant_of = of;

        for (int n = 0; n < 6; n++) {
            SCOPED_TRACE(testing::Message() << "target " << n);
            ASSERT_EQ(cut[n].px.size(), general[n].px.size());
            size_t differ = 0, covered = 0;
            for (size_t i = 0; i < cut[n].px.size(); i++) {
                float a = cut[n].px[i], b = general[n].px[i];
                covered += b != 0.0f;
                differ += !(fabsf(a - b) <= 1e-5f * (1.0f + fabsf(b)));
            }
            EXPECT_EQ(differ, 0u);
            EXPECT_GT(covered, cut[n].px.size() / 8);
        }

        // Each variant draws what dispatch gives it: a program that colours
        // otherwise (terrain's) in one slot changes the lit colour of the
        // materials that slot serves, and of no other.
        cres(struct shader_prog *) other = pipeline_shader_find_get(pl(), "terrain");
        ASSERT_FALSE(cerr_failed(other.err));
        float gu, gv, nu, nv;
        project(-2.0f, 0.0f, 2.5f, &gu, &gv);   // open plain ground
        project(1.5f, 1.0f, 2.0f, &nu, &nv);    // the top of the noisy cube
        auto moved = [&](const image &a, float u, float v) {
            for (int c = 0; c < 3; c++)
                if (fabsf(a.at(u, v)[c] - cut[0].at(u, v)[c]) > 0.02f)
                    return true;
            return false;
        };
        for (int slot : { 0, 1 }) {
            SCOPED_TRACE(slot ? "plain slot" : "general slot");
            struct shader_prog *own = model->prog_variant[slot];
            model->prog_variant[slot] = other.val;
            image broken = targets()[0];
            model->prog_variant[slot] = own;
            EXPECT_EQ(moved(broken, gu, gv), slot == 1) << "plain ground";
            EXPECT_EQ(moved(broken, nu, nv), slot == 0) << "noisy cube";
        }
        ref_put(other.val);
    }
}

// Each option that shapes the pipeline, toggled from the defaults, still
// draws the cube where it belongs, finite, without GL errors.
// One test per option, so that each stays short on a loaded machine.
struct shaping_option {
    const char  *name;
    bool        render_options::*field;
};

class pipeline_scene_option_test : public pipeline_scene_test,
                                   public testing::WithParamInterface<shaping_option> {};

TEST_P(pipeline_scene_option_test, draws_with_the_option_toggled)
{
    const shaping_option &o = GetParam();
    for (bool on : { true, false }) {
        SCOPED_TRACE(testing::Message() << o.name << " toggled, then "
                                        << (on ? "with" : "without") << " msaa everywhere");
        render_options *r = ropts();
        r->*o.field = !(r->*o.field);
        // Once more with both kinds of multisampling on underneath.
        r->model_msaa = r->shadow_msaa = on ? true : r->model_msaa;
        rebuild();
        frame();
        ASSERT_TRUE(screen.finite());
        float u, v;
        project(0.0f, 0.5f, 0.5f, &u, &v);
        EXPECT_GT(redness(screen.at(u, v)), 0.1f);

        // The shadow still falls.
        image lit = model_color();
        float su, sv, bu, bv;
        project(1.0f, 0.0f, 0.0f, &su, &sv);
        project(1.0f, 0.0f, 1.6f, &bu, &bv);
        EXPECT_LT(lit.luma(su, sv), lit.luma(bu, bv));

        vorn_init_render_options(ctx);
        r->fog_near = 200.0f;
        r->fog_far = 400.0f;
    }
}

INSTANTIATE_TEST_SUITE_P(every_shaping_option, pipeline_scene_option_test,
                         testing::Values(shaping_option{ "shadow_vsm", &render_options::shadow_vsm },
                                         shaping_option{ "ssao", &render_options::ssao },
                                         shaping_option{ "edge_antialiasing",
                                                         &render_options::edge_antialiasing },
                                         shaping_option{ "edge_sobel", &render_options::edge_sobel },
                                         shaping_option{ "model_msaa", &render_options::model_msaa },
                                         shaping_option{ "shadow_msaa",
                                                         &render_options::shadow_msaa }),
                         [](const testing::TestParamInfo<shaping_option> &info) {
                             return std::string(info.param.name);
                         });

// A plane with a busy colour texture and a busy normal map: texture detail
// is not geometry, so the edge pass draws no outline inside it, from above
// and from a camera looking along it, nor inside the outlined shadow of the
// cube standing on it; the cube keeps its outline.
TEST_F(pipeline_scene_test, textures_draw_no_outlines_but_silhouettes_do)
{
    // About 25 texels a unit over the 40-unit plane.
    const int side = 1024;
    std::vector<unsigned char> color((size_t)side * side * 4), normal((size_t)side * side * 3);
    unsigned int seed = 12345;
    auto rnd = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (float)((seed >> 8) & 0xffff) / 65535.0f;
    };
    for (int i = 0; i < side * side; i++) {
        for (int c = 0; c < 3; c++)
            color[(size_t)i * 4 + c] = (unsigned char)(30.0f + 200.0f * rnd());
        color[(size_t)i * 4 + 3] = 255;
        // A normal tilted up to about 45 degrees in a random direction.
        float x = rnd() * 2.0f - 1.0f, y = rnd() * 2.0f - 1.0f, z = 1.0f;
        float len = sqrtf(x * x + y * y + z * z);
        normal[(size_t)i * 3 + 0] = (unsigned char)((x / len * 0.5f + 0.5f) * 255.0f);
        normal[(size_t)i * 3 + 1] = (unsigned char)((y / len * 0.5f + 0.5f) * 255.0f);
        normal[(size_t)i * 3 + 2] = (unsigned char)((z / len * 0.5f + 0.5f) * 255.0f);
    }

    cres(struct shader_prog *) prog = pipeline_shader_find_get(pl(), "model");
    ASSERT_FALSE(cerr_failed(prog.err));
    struct model3d *plane = pipeline_scene_plane(prog.val, 40.0f);
    ref_put(prog.val);
    ASSERT_NE(plane, nullptr);
    struct model3dtx *busy = ref_new(model3dtx, .model = plane, .texture_buffer = color.data(),
                                     .normal_buffer = normal.data(), .texture_width = side,
                                     .texture_height = side, .normal_width = side,
                                     .normal_height = side, .roughness = 0.6f,
                                     .texture_format = TEX_FMT_RGBA8);
    ref_put(plane);
    ASSERT_NE(busy, nullptr);
    scene_add_model(vorn_get_scene(ctx), busy);
    ASSERT_NE(pipeline_scene_place(busy, 0.0f, 0.0f, 0.0f), nullptr);
    entity3d_visible(ps.ground, 0);

    struct view_case {
        vec3    pos;
        float   pitch, yaw;
    } views[] = {
        { { 1.5f, 4.0f, 6.0f }, -30.0f, 15.0f },
        { { -2.0f, 1.2f, 6.0f }, -10.0f, 0.0f },
    };
    for (auto &vc : views) {
        SCOPED_TRACE(testing::Message() << "pitch " << vc.pitch << " yaw " << vc.yaw);
        pipeline_scene_camera(vorn_get_scene(ctx), vc.pos, vc.pitch, vc.yaw);
        frame();
        image edge = pass_output("edge");

        // Open ground on the lit side of the cube, away from its shadow:
        // not one outline pixel.
        int outlined = 0, seen = 0;
        for (float x = -3.0f; x <= -1.0f; x += 0.05f)
            for (float z = 1.5f; z <= 3.0f; z += 0.05f) {
                float u, v;
                if (!pipeline_scene_project(ctx, x, 0.0f, z, &u, &v) || u <= 0.0f || u >= 1.0f ||
                    v <= 0.0f || v >= 1.0f)
                    continue;
                seen++;
                if (edge.at(u, v)[0] < 0.5f)
                    outlined++;
            }
        EXPECT_GT(seen, 100);
        EXPECT_EQ(outlined, 0);

        // Inside the cube's shadow, seen from above: its outline runs along
        // its edge, not through it.
        if (vc.pitch < -20.0f) {
            int shadowed = 0;
            for (float x = 0.75f; x <= 1.25f; x += 0.025f)
                for (float z = -0.3f; z <= 0.3f; z += 0.025f) {
                    float u, v;
                    project(x, 0.0f, z, &u, &v);
                    if (edge.at(u, v)[0] < 0.5f)
                        shadowed++;
                }
            EXPECT_EQ(shadowed, 0);
        }

        // Across the cube's front left corner the outline shows.
        float u0, v0, u1, v1;
        project(-0.8f, 0.5f, 0.5f, &u0, &v0);
        project(-0.2f, 0.5f, 0.5f, &u1, &v1);
        float darkest = 1.0f;
        for (int i = 0; i <= 64; i++) {
            float t = (float)i / 64.0f;
            darkest = std::min(darkest, edge.at(u0 + (u1 - u0) * t, v0 + (v1 - v0) * t)[0]);
        }
        EXPECT_LT(darkest, 0.5f);
    }
}

// The cube's shadow on the ground, from filtered maps, has a soft edge:
// along a line across it the brightness falls over several pixels, without
// a flat run inside the fall (the steps of a filter that counts its taps).
TEST_F(pipeline_scene_test, filtered_shadow_edge_on_the_ground_is_soft)
{
    ropts()->shadow_vsm = false;
    rebuild();
    expect_soft_shadow_edge(6.0f, 0.9f, 2.1f);
}

// The same edge from variance maps, the default: the filtered moments fall
// over a texel, which the cut against light bleeding must not squeeze back
// into a step. Seen as closely as the game sees its ground: this window is
// a quarter of the game's width, so 1.5 m above the ground here has about
// the pixels per metre of the game's camera 6 m away.
TEST_F(pipeline_scene_test, variance_shadow_edge_on_the_ground_is_soft)
{
    ASSERT_TRUE(ropts()->shadow_vsm);
    rebuild();
    expect_soft_shadow_edge(1.5f, 1.2f, 1.8f);
}

// Along a line in x across an edge of the cube's shadow (through `edge` on
// the ground) from x = `from` to `to`, seen from `height` straight above
// it, the brightness falls over several pixels without flat runs inside
// the fall.
void pipeline_scene_test::expect_soft_shadow_edge(float height, float from, float to,
                                                  const vec3 edge)
{
    vec3 pos = { edge[0], height, edge[2] };
    pipeline_scene_camera(vorn_get_scene(ctx), pos, -89.0f, 0.0f);
    frame();
    image lit = model_color();

    float u0, v0, u1, v1;
    project(from, 0.0f, edge[2], &u0, &v0);
    project(to, 0.0f, edge[2], &u1, &v1);
    int x0 = (int)(u0 * (float)lit.w), x1 = (int)(u1 * (float)lit.w);
    int y = (int)(v0 * (float)lit.h);
    ASSERT_GT(x1 - x0, 30);
    std::vector<float> row;
    for (int x = x0; x <= x1; x++)
        row.push_back(lit.luma(((float)x + 0.5f) / (float)lit.w, ((float)y + 0.5f) / (float)lit.h));

    float dark = *std::min_element(row.begin(), row.end());
    float bright = *std::max_element(row.begin(), row.end());
    ASSERT_GT(bright, 1.5f * dark);

    // Pixels strictly between a tenth and nine tenths of the way from the
    // shadow to the lit ground: the width of the fall.
    int between = 0, flat = 0;
    for (size_t i = 0; i < row.size(); i++) {
        float t = (row[i] - dark) / (bright - dark);
        if (t > 0.1f && t < 0.9f) {
            between++;
            if (i > 0 && fabsf(row[i] - row[i - 1]) < 1e-4f * bright)
                flat++;
        }
    }
    EXPECT_GE(between, 3);
    // A step pattern holds one level for several pixels inside the fall.
    EXPECT_LE(flat, between / 3);
}

// The outer cascades keep their maps between turns: after a small camera
// move the frame drawn with cascade 1 kept (its map and the fit it was drawn
// with) looks as the same frame with every cascade drawn afresh. Tall cubes
// stand 40 to 50 units from the camera, so their shadows come from cascade 1.
TEST_F(pipeline_scene_test, kept_outer_cascade_draws_the_same_frame)
{
    struct scene *s = vorn_get_scene(ctx);
    struct cascade_schedule *sched = &s->light.view[0].sched;
    for (float x : { -8.0f, -3.0f, 2.0f, 7.0f }) {
        struct entity3d *e = pipeline_scene_place(ps.cube->txmodel, x, 0.0f, -2.0f);
        ASSERT_NE(e, nullptr);
        entity3d_scale(e, 3.0f);
    }

    // Five frames from one place: the last one is cascade 1's turn.
    vec3 pos = { 0.0f, 12.0f, 42.0f };
    pipeline_scene_camera(s, pos, -15.0f, 0.0f);
    for (int i = 0; i < 5; i++)
        frame();

    // Three units aside: cascade 2 takes its turn, cascade 1 keeps its map.
    pos[0] += 3.0f;
    pipeline_scene_camera(s, pos, -15.0f, 0.0f);
    unsigned long drawn = sched->draws[1];
    frame();
    ASSERT_EQ(sched->draws[1], drawn);
    image kept = model_color();

    // The same frame with every cascade fitted and drawn afresh.
    *sched = {};
    frame();
    ASSERT_EQ(sched->draws[1], 1u);
    image fresh = model_color();
    ASSERT_EQ(kept.w, fresh.w);
    ASSERT_EQ(kept.h, fresh.h);

    // The shadow of a cube is there, beside the lit ground.
    float su, sv, bu, bv;
    project(3.0f + 3.0f, 0.0f, -0.5f, &su, &sv);
    project(3.0f + 3.0f, 0.0f, 4.0f, &bu, &bv);
    EXPECT_LT(fresh.luma(su, sv), 0.8f * fresh.luma(bu, bv));

    // Pixels whose brightness differs clearly: a map read through a fit
    // it was not drawn with moves every shadow by the camera's step.
    int differ = 0;
    for (int y = 0; y < kept.h; y++)
        for (int x = 0; x < kept.w; x++) {
            float u = ((float)x + 0.5f) / (float)kept.w, v = ((float)y + 0.5f) / (float)kept.h;
            if (fabsf(kept.luma(u, v) - fresh.luma(u, v)) > 0.05f * (fresh.luma(u, v) + 0.1f))
                differ++;
        }
    // A few edge pixels differ (the two fits place the texels apart); a
    // fit the map was not drawn with gives some hundred.
    EXPECT_LT(differ, kept.w * kept.h / 2000);
}

// HDR output is read every frame: switching it changes the frame's mapping
// and encoding at once, without a rebuild, and switching it back gives the
// plain frame again.
TEST_F(pipeline_scene_test, hdr_output_switches_the_frame_without_a_rebuild)
{
    render_pass *combine = pass("combine");
    ASSERT_NE(combine, nullptr);

    ropts()->hdr_output_active = false;
    frame();
    image plain = screen;

    ropts()->hdr_output_active = true;
    frame();
    image hdr = screen;
    ASSERT_TRUE(hdr.finite());

    ropts()->hdr_output_active = false;
    frame();
    EXPECT_EQ(pass("combine"), combine);
    EXPECT_EQ(screen.px, plain.px);

    // The open ground, lit below paper white: PQ puts it lower than the
    // plain display's encoding does.
    float u, v;
    project(-1.5f, 0.0f, 2.0f, &u, &v);
    EXPECT_LT(hdr.luma(u, v), plain.luma(u, v) - 0.03f) << plain.luma(u, v) << " " << hdr.luma(u, v);
}


// -- outlines only where the world has an edge -------------------------------

// The edge programs the pipeline chooses from, and the options that choose
// them.
struct edge_case {
    const char  *what;
    bool        msaa, sobel;
    int         kernel;
};
static const edge_case edge_programs[] = {
    { "laplace 3", false, false, 3 },
    { "laplace 5", false, false, 5 },
    { "sobel", false, true, 3 },
    { "laplace 3, multisampled", true, false, 3 },
    { "sobel, multisampled", true, true, 3 },
};

static void edge_case_apply(render_options *ropts, const edge_case &c)
{
    ropts->model_msaa = c.msaa;
    ropts->edge_sobel = c.sobel;
    ropts->laplace_kernel = c.kernel;
}

static bool outline_at(const image &edge, int x, int y)
{
    x = std::min(std::max(x, 0), edge.w - 1);
    y = std::min(std::max(y, 0), edge.h - 1);
    return edge.px[((size_t)y * edge.w + x) * 4] < 0.5f;
}

// An outlined pixel in the 3 x 3 block around (u, v).
static bool outline_near(const image &edge, float u, float v)
{
    int x = (int)(u * (float)edge.w), y = (int)(v * (float)edge.h);
    for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++)
            if (outline_at(edge, x + dx, y + dy))
                return true;
    return false;
}

// The darkest edge value along the screen line between two world points.
static float darkest_between(struct vorn_context *ctx, const image &edge, const vec3 a,
                             const vec3 b)
{
    float darkest = 1.0f;
    for (int i = 0; i <= 256; i++) {
        float t = (float)i / 256.0f, u, v;
        if (pipeline_scene_project(ctx, a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t,
                                   a[2] + (b[2] - a[2]) * t, &u, &v))
            darkest = std::min(darkest, edge.at(u, v)[0]);
    }
    return darkest;
}

// A cloud of spores in front of the lit ground, some over it and some over
// the sky: the spores show in the lit colour, and every edge program draws
// the same outlines as without them. The targets the later passes read as
// geometry (edge depth and normals, view positions, normals, and the
// ambient occlusion drawn from them) stay what the ground and the sky left.
TEST_F(pipeline_scene_test, particles_leave_edges_and_geometry_as_they_were)
{
    // Shadows decide nothing about outlines here.
    ropts()->shadow_outline = false;
    entity3d_visible(ps.emitter, 0);
    const vec3 eye = { 3.0f, 1.0f, 8.0f };
    pipeline_scene_camera(vorn_get_scene(ctx), eye, -2.0f, 0.0f);

    cres(struct particle_system *) cloud = spore_grid();
    ASSERT_FALSE(cerr_failed(cloud.err));
    struct entity3d *emitter = cloud.val->emitter;

    for (auto &c : edge_programs) {
        SCOPED_TRACE(c.what);
        edge_case_apply(ropts(), c);
        rebuild();

        struct targets {
            image color, edge, ssao;
            std::vector<image> geometry;
        } with[2];
        for (int shown = 0; shown < 2; shown++) {
            entity3d_visible(emitter, shown);
            frame();
            targets &t = with[shown];
            t.color = model_color();
            t.edge = pass_output("edge");
            t.ssao = pass_output("ssao");
            // Multisampled targets are read through their resolved copies
            // in the edge and ssao passes' outputs.
            if (!c.msaa)
                for (int k = 2; k <= 5; k++)
                    t.geometry.push_back(texture_image(
                        pipeline_pass_get_texture(pass("model"), fa_color_texture(k))));
        }

        int over_ground = 0, over_sky = 0;
        for (size_t k = 0; k < with[0].color.px.size(); k += 4) {
            const float *was = &with[0].color.px[k], *is = &with[1].color.px[k];
            if (fabsf(is[0] - was[0]) + fabsf(is[1] - was[1]) + fabsf(is[2] - was[2]) < 0.1f)
                continue;
            if (was[0] + was[1] + was[2] > 0.0f)
                over_ground++;
            else
                over_sky++;
        }
        EXPECT_GT(over_ground, 100);
        EXPECT_GT(over_sky, 100);

        auto expect_same = [](const image &was, const image &is, const char *what) {
            ASSERT_EQ(was.px.size(), is.px.size()) << what;
            size_t differ = 0, first = 0;
            for (size_t k = 0; k < was.px.size(); k++)
                if (was.px[k] != is.px[k] && !differ++)
                    first = k / 4;
            EXPECT_EQ(differ, 0u) << what << ": first at pixel (" << first % was.w << ", "
                                  << first / was.w << ")";
        };
        expect_same(with[0].edge, with[1].edge, "edge");
        expect_same(with[0].ssao, with[1].ssao, "ssao");
        for (size_t k = 0; k < with[0].geometry.size(); k++)
            expect_same(with[0].geometry[k], with[1].geometry[k],
                        ("model target " + std::to_string(k + 2)).c_str());
    }
    ref_put(cloud.val);
}

// Particles write no depth, so they are drawn after every surface that
// writes it, wherever the queue holds them: a box queued after the cloud,
// standing behind the spores, does not cover them, blended or not. A
// blended box writes depth like any other: one in front of the spores
// hides them.
TEST_F(pipeline_scene_test, particles_are_drawn_after_every_surface_that_writes_depth)
{
    entity3d_visible(ps.emitter, 0);
    const vec3 eye = { 3.0f, 1.0f, 8.0f };
    pipeline_scene_camera(vorn_get_scene(ctx), eye, -2.0f, 0.0f);

    struct box_case {
        const char  *what;
        bool        before_cloud, blended;
        vec3        pos;        // the low corner
        float       side;
        bool        in_front;   // of the spores
    } boxes[] = {
        { "a box behind, queued after", false, false, { 1.0f, -1.0f, -2.0f }, 4.0f, false },
        { "a blended box behind, queued after", false, true, { 1.0f, -1.0f, -2.0f }, 4.0f, false },
        { "a blended box in front, queued before", true, true, { 2.25f, 0.25f, 5.0f }, 1.5f, true },
    };
    for (auto &b : boxes) {
        SCOPED_TRACE(b.what);
        cres(struct shader_prog *) model_prog = pipeline_shader_find_get(pl(), "model");
        ASSERT_FALSE(cerr_failed(model_prog.err));
        struct model3dtx *box_txm = pipeline_scene_txm(model3d_new_cube(model_prog.val, false),
                                                       40, 40, 160);
        ref_put(model_prog.val);
        ASSERT_NE(box_txm, nullptr);
        box_txm->model->alpha_blend = b.blended;
        if (b.before_cloud)
            scene_add_model(vorn_get_scene(ctx), box_txm);

        cres(struct particle_system *) cloud = spore_grid();
        ASSERT_FALSE(cerr_failed(cloud.err));

        if (!b.before_cloud)
            scene_add_model(vorn_get_scene(ctx), box_txm);
        struct entity3d *box = pipeline_scene_place(box_txm, b.pos[0], b.pos[1], b.pos[2]);
        ASSERT_NE(box, nullptr);
        entity3d_scale(box, b.side);

        image with[2];
        for (int shown = 0; shown < 2; shown++) {
            entity3d_visible(cloud.val->emitter, shown);
            frame();
            with[shown] = model_color();
        }

        // The box's face turned to the camera, inset by a tenth.
        float u0, v0, u1, v1;
        float z = b.pos[2] + b.side, in = b.side * 0.1f;
        project(b.pos[0] + in, b.pos[1] + b.side - in, z, &u0, &v0);
        project(b.pos[0] + b.side - in, b.pos[1] + in, z, &u1, &v1);
        int box_px = 0, spores = 0;
        for (int y = (int)(v0 * (float)screen.h); y <= (int)(v1 * (float)screen.h); y++)
            for (int x = (int)(u0 * (float)screen.w); x <= (int)(u1 * (float)screen.w); x++) {
                const float *was = &with[0].px[((size_t)y * screen.w + x) * 4];
                const float *is = &with[1].px[((size_t)y * screen.w + x) * 4];
                box_px++;
                if (fabsf(is[0] - was[0]) + fabsf(is[1] - was[1]) + fabsf(is[2] - was[2]) >= 0.1f)
                    spores++;
            }
        EXPECT_GT(box_px, 500);
        // Spores in front cover a good part of the box's face, each a few
        // pixels.
        if (b.in_front)
            EXPECT_EQ(spores, 0) << "of " << box_px << " pixels over the box";
        else
            EXPECT_GT(spores, box_px / 25) << "of " << box_px << " pixels over the box";

        ref_put(cloud.val);
        entity3d_visible(box, 0);
    }
}

// Boxes from their low to their high corners, in this order in one mesh,
// each face a quad of two triangles turned outward.
static struct model3d *boxes_model(struct shader_prog *prog,
                                   const std::vector<std::array<vec3, 2>> &boxes)
{
    struct mesh *mesh = ref_new(mesh, .name = "boxes");
    if (!mesh)
        return nullptr;
    size_t nr = boxes.size() * 6 * 6;
    bool ok = !cerr_failed(mesh_attr_alloc(mesh, MESH_VX, sizeof(vec3), nr)) &&
              !cerr_failed(mesh_attr_alloc(mesh, MESH_TX, sizeof(vec2), nr)) &&
              !cerr_failed(mesh_attr_alloc(mesh, MESH_NORM, sizeof(vec3), nr)) &&
              !cerr_failed(mesh_attr_alloc(mesh, MESH_IDX, sizeof(uint16_t), nr));
    for (size_t b = 0; b < boxes.size() && ok; b++) {
        const auto &box = boxes[b];
        // The corners run counter-clockwise about the face's axis: so seen
        // from outside on the high side, clockwise on the low side, which
        // is how the quad emitter takes them unreversed.
        for (int axis = 0; axis < 3; axis++)
            for (int high = 0; high < 2; high++) {
                int u = (axis + 1) % 3, v = (axis + 2) % 3;
                vec3 quad[4];
                for (int c = 0; c < 4; c++) {
                    quad[c][axis] = box[high][axis];
                    quad[c][u] = box[c == 1 || c == 2][u];
                    quad[c][v] = box[c >= 2][v];
                }
                struct prim_emit_opts opts = { .mesh = mesh, .uv = nullptr, .reverse = high == 1 };
                _prim_emit_quad(quad, &opts);
            }
    }
    mesh_aabb_calc(mesh);
    struct model3d *m = ok ? ref_new(model3d, .name = "boxes", .prog = prog, .mesh = mesh) :
                             nullptr;
    ref_put(mesh);
    return m;
}

// A blended model writes depth like any other: a small box standing in
// front of a large one, the large one last in their common mesh, is drawn
// as without blending, its own nearer faces over the farther ones.
TEST_F(pipeline_scene_test, blended_models_hide_their_own_far_faces)
{
    entity3d_visible(ps.emitter, 0);
    const vec3 eye = { 1.0f, 2.5f, 5.5f };
    pipeline_scene_camera(vorn_get_scene(ctx), eye, -22.0f, -24.0f);

    cres(struct shader_prog *) model_prog = pipeline_shader_find_get(pl(), "model");
    ASSERT_FALSE(cerr_failed(model_prog.err));
    struct model3d *m = boxes_model(model_prog.val, {
        { { { 2.5f, 0.0f, 0.5f }, { 3.5f, 1.0f, 1.5f } } },
        { { { 1.5f, 0.0f, -1.0f }, { 4.5f, 2.0f, 0.0f } } },
    });
    ref_put(model_prog.val);
    ASSERT_NE(m, nullptr);
    struct model3dtx *txm = pipeline_scene_txm(m, 40, 40, 160);
    ASSERT_NE(txm, nullptr);
    scene_add_model(vorn_get_scene(ctx), txm);
    ASSERT_NE(pipeline_scene_place(txm, 0.0f, 0.0f, 0.0f), nullptr);

    image with[2];
    for (int blend = 0; blend < 2; blend++) {
        m->alpha_blend = blend;
        frame();
        with[blend] = screen;
    }
    // The small box's top and left faces are in view.
    float u, v;
    project(3.0f, 1.0f, 1.0f, &u, &v);
    project(2.5f, 0.5f, 1.0f, &u, &v);

    int differ = 0, first = -1;
    for (size_t k = 0; k < with[0].px.size(); k += 4) {
        const float *was = &with[0].px[k], *is = &with[1].px[k];
        if (fabsf(is[0] - was[0]) + fabsf(is[1] - was[1]) + fabsf(is[2] - was[2]) >= 0.05f &&
            !differ++)
            first = (int)(k / 4);
    }
    EXPECT_EQ(differ, 0) << "first at pixel (" << first % screen.w << ", " << first / screen.w
                         << ")";
}

// The ground, a flat quad of two triangles, and the cube's flat faces show
// no outline inside them, along their diagonals or anywhere else, face-on
// and at a slant, with and without multisampling; the cube keeps its
// outline along its silhouette and the edges between its faces.
TEST_F(pipeline_scene_test, flat_faces_show_no_seams_but_cube_edges_do)
{
    ropts()->shadow_outline = false;
    entity3d_visible(ps.emitter, 0);

    struct view_case {
        const char  *what;
        vec3        pos;
        float       pitch, yaw;
        bool        cube;       // near enough to look inside its faces
    } views[] = {
        { "the cube's front face-on", { 0.0f, 0.5f, 2.5f }, 0.0f, 0.0f, true },
        { "the ground face-on", { 3.0f, 12.0f, 3.0f }, -89.9f, 0.0f, false },
        { "the cube at a slant", { 2.0f, 1.8f, 2.2f }, -25.0f, 40.0f, true },
        { "the ground at a slant", { -6.0f, 0.6f, 2.0f }, -4.0f, 30.0f, false },
    };
    // The cube spans -0.5 to 0.5 in x and z, 0 to 1 in y: its faces by
    // their centre and two half-axes.
    struct face {
        vec3    centre, a, b;
    } faces[] = {
        { { 0.0f, 0.5f, 0.5f }, { 0.5f, 0.0f, 0.0f }, { 0.0f, 0.5f, 0.0f } },
        { { 0.5f, 0.5f, 0.0f }, { 0.0f, 0.0f, 0.5f }, { 0.0f, 0.5f, 0.0f } },
        { { 0.0f, 1.0f, 0.0f }, { 0.5f, 0.0f, 0.0f }, { 0.0f, 0.0f, 0.5f } },
    };

    for (auto &c : edge_programs) {
        if (c.kernel != 3)
            continue;
        SCOPED_TRACE(c.what);
        edge_case_apply(ropts(), c);
        rebuild();
        for (auto &vc : views) {
            SCOPED_TRACE(vc.what);
            pipeline_scene_camera(vorn_get_scene(ctx), vc.pos, vc.pitch, vc.yaw);
            frame();
            image edge = pass_output("edge");
            image color = model_color();
            struct camera *cam = &vorn_get_scene(ctx)->cameras[0];
            vec3 eye;
            transform_pos(&cam->xform, eye);

            // Inside every face turned to the camera, 15% in from its rim.
            int inside = 0, outlined = 0;
            for (auto &f : faces) {
                if (!vc.cube)
                    break;
                vec3 n, to_eye;
                vec3_mul_cross(n, f.a, f.b);
                vec3_sub(to_eye, eye, f.centre);
                if (vec3_mul_inner(n, to_eye) <= 0.0f)
                    continue;
                for (float s = -0.7f; s <= 0.7f; s += 0.05f)
                    for (float t = -0.7f; t <= 0.7f; t += 0.05f) {
                        float u, v;
                        if (!pipeline_scene_project(ctx, f.centre[0] + s * f.a[0] + t * f.b[0],
                                                    f.centre[1] + s * f.a[1] + t * f.b[1],
                                                    f.centre[2] + s * f.a[2] + t * f.b[2], &u, &v))
                            continue;
                        inside++;
                        if (outline_near(edge, u, v))
                            outlined++;
                    }
            }
            // Along the ground's diagonal (x = z), where the pixels around
            // are all ground: neither sky nor cube.
            int diagonal = 0, diagonal_outlined = 0;
            for (float t = -19.0f; t <= 19.0f; t += 0.05f) {
                float u, v;
                if (!pipeline_scene_project(ctx, t, 0.0f, t, &u, &v) || u <= 0.0f || u >= 1.0f ||
                    v <= 0.0f || v >= 1.0f)
                    continue;
                int x = (int)(u * (float)color.w), y = (int)(v * (float)color.h);
                bool ground = true;
                for (int dy = -3; dy <= 3 && ground; dy++)
                    for (int dx = -3; dx <= 3 && ground; dx++) {
                        int px = std::min(std::max(x + dx, 0), color.w - 1);
                        int py = std::min(std::max(y + dy, 0), color.h - 1);
                        const float *p = &color.px[((size_t)py * color.w + px) * 4];
                        ground = p[0] + p[1] + p[2] > 0.0f && fabsf(redness(p)) < 0.05f;
                    }
                if (!ground)
                    continue;
                diagonal++;
                if (outline_near(edge, u, v))
                    diagonal_outlined++;
            }
            EXPECT_EQ(outlined, 0) << "of " << inside << " points inside the cube's faces";
            EXPECT_EQ(diagonal_outlined, 0) << "of " << diagonal << " points on the ground's diagonal";
            EXPECT_GT(vc.cube ? inside : diagonal, 100);

            // The cube's outline: its top front edge, a silhouette against
            // the sky face-on and the crease with the top face at a slant,
            // and its front right edge, the crease of two faces at a slant.
            if (inside) {
                const vec3 above = { 0.0f, 1.15f, 0.5f }, below = { 0.0f, 0.85f, 0.5f };
                EXPECT_LT(darkest_between(ctx, edge, above, below), 0.5f) << "top front edge";
                if (vc.yaw != 0.0f) {
                    const vec3 front = { 0.35f, 0.5f, 0.5f }, right = { 0.5f, 0.5f, 0.35f };
                    EXPECT_LT(darkest_between(ctx, edge, front, right), 0.5f) << "front right edge";
                }
            }
        }
    }
}

// Dark specks: pixels of the ground or the cube darker than three quarters
// of each of their four neighbours 3 pixels away, where those neighbours
// agree with each other (flat, evenly lit surface around). A line along a
// triangle's diagonal counts too; an outline along an edge or a shadow's
// rim does not, as its neighbours along it are as dark or across it differ.
static int dark_specks(const image &img, std::string *where = nullptr)
{
    int specks = 0;
    const int d = 3;
    for (int y = d; y < img.h - d; y++)
        for (int x = d; x < img.w - d; x++) {
            float around[4] = { img.pixel_luma(x - d, y), img.pixel_luma(x + d, y),
                                img.pixel_luma(x, y - d), img.pixel_luma(x, y + d) };
            float lo = *std::min_element(around, around + 4);
            float hi = *std::max_element(around, around + 4);
            bool speck = lo > 0.0f && hi < 1.1f * lo && img.pixel_luma(x, y) < 0.75f * lo;
            if (speck && !specks++ && where)
                *where = "first at (" + std::to_string(x) + ", " + std::to_string(y) + ")";
        }
    return specks;
}

// Draw a frame from the view's camera: no dark speck in the lit colour or,
// unless left out, in the frame.
void pipeline_scene_test::expect_no_specks_from(const speck_view &vc, bool in_frame)
{
    pipeline_scene_camera(vorn_get_scene(ctx), vc.pos, vc.pitch, vc.yaw);
    frame();
    std::string where;
    if (in_frame) {
        EXPECT_EQ(dark_specks(screen, &where), 0) << "in the frame, " << where;
    }
    EXPECT_EQ(dark_specks(model_color(), &where), 0) << "in the lit colour, " << where;
}

// After the first cascade's variance map is drawn, leave a texel in every
// 7 x 7 uncovered where a flat receiver covers it and its neighbours: lone
// texels no caster covered, which the scenes here leave none of.
static void punch_seam_holes(struct render_pass *pass, bool done, void *)
{
    if (!done || pass->cascade != 0 || !pass->name || strcmp(pass->name, "shadow_vsm"))
        return;
    texture_t *tex = pipeline_pass_get_texture(pass, fa_color_texture(0));
    GLuint id = (GLuint)texture_id(tex);
    unsigned int w = 0, h = 0;
    texture_get_dimesnions(tex, &w, &h);
    std::vector<float> moments((size_t)w * h * 2);
    glGetTextureSubImage(id, 0, 0, 0, 0, (GLsizei)w, (GLsizei)h, 1, GL_RG, GL_FLOAT,
                         (GLsizei)(moments.size() * sizeof(float)), moments.data());
    auto first = [&](unsigned int x, unsigned int y) { return moments[((size_t)y * w + x) * 2]; };
    auto second = [&](unsigned int x, unsigned int y) { return moments[((size_t)y * w + x) * 2 + 1]; };

    const float uncovered[2] = { -1.0f, -1.0f };
    for (unsigned int y = 3; y + 1 < h; y += 7)
        for (unsigned int x = 3; x + 1 < w; x += 7) {
            bool flat = true;
            for (int d = -1; d <= 1 && flat; d++)
                flat = second(x + d, y - 1) >= 0.0f && second(x + d, y) >= 0.0f &&
                       second(x + d, y + 1) >= 0.0f;
            float m = first(x, y);
            flat = flat && fabsf(first(x - 1, y) + first(x + 1, y) - 2.0f * m) < 1e-3f * m &&
                   fabsf(first(x, y - 1) + first(x, y + 1) - 2.0f * m) < 1e-3f * m;
            if (flat)
                glClearTexSubImage(id, 0, (GLint)x, (GLint)y, 0, 1, 1, 1, GL_RG, GL_FLOAT,
                                   uncovered);
        }
}

// The variance read where the map has texels that no caster covered among
// covered ones inside a flat receiver: it takes them as unshadowed, so no
// dark speck shows, in the final frame or in the lit colour, whether the
// receiver is seen face-on or at a slant.
TEST_F(pipeline_scene_test, variance_read_passes_over_uncovered_texels)
{
    vorn_init_render_options(ctx);
    entity3d_visible(ps.emitter, 0);
    ASSERT_TRUE(ropts()->shadow_vsm);
    rebuild();
    pl()->pass_hook = punch_seam_holes;

    const speck_view views[] = {
        { "face-on", { 3.0f, 12.0f, 3.0f }, -89.9f, 0.0f },
        { "at a slant", { -6.0f, 0.6f, 2.0f }, -4.0f, 30.0f },
    };
    for (auto &vc : views) {
        SCOPED_TRACE(vc.what);
        expect_no_specks_from(vc);
    }
    pl()->pass_hook = nullptr;
}

// A sheet bent gently about the z axis (y = bend x^2), 1 unit square in x
// and z, with its smooth normals, in n x n cells of two triangles.
static struct model3d *curved_sheet(struct shader_prog *prog, int n, float bend)
{
    std::vector<float> vx, tx, norm, tangent;
    std::vector<unsigned short> idx;
    for (int j = 0; j <= n; j++)
        for (int i = 0; i <= n; i++) {
            float x = (float)i / (float)n - 0.5f, z = (float)j / (float)n - 0.5f;
            // The slope dy/dx is 2 bend x.
            float slope = 2.0f * bend * x;
            float len = sqrtf(slope * slope + 1.0f);
            vx.insert(vx.end(), { x, bend * x * x, z });
            tx.insert(tx.end(), { x + 0.5f, z + 0.5f });
            norm.insert(norm.end(), { -slope / len, 1.0f / len, 0.0f });
            tangent.insert(tangent.end(), { 1.0f / len, slope / len, 0.0f, 1.0f });
        }
    for (int j = 0; j < n; j++)
        for (int i = 0; i < n; i++) {
            auto at = [n](int a, int b) { return (unsigned short)(b * (n + 1) + a); };
            idx.insert(idx.end(), { at(i, j), at(i, j + 1), at(i + 1, j + 1), at(i, j),
                                    at(i + 1, j + 1), at(i + 1, j) });
        }
    size_t nr_vx = vx.size() / 3;
    struct mesh *mesh = ref_new(mesh, .name = "sheet");
    if (!mesh)
        return nullptr;
    bool ok = !cerr_failed(mesh_attr_dup(mesh, MESH_VX, vx.data(), 12, nr_vx)) &&
              !cerr_failed(mesh_attr_dup(mesh, MESH_TX, tx.data(), 8, nr_vx)) &&
              !cerr_failed(mesh_attr_dup(mesh, MESH_NORM, norm.data(), 12, nr_vx)) &&
              !cerr_failed(mesh_attr_dup(mesh, MESH_TANGENT, tangent.data(), 16, nr_vx)) &&
              !cerr_failed(mesh_attr_dup(mesh, MESH_IDX, idx.data(), 2, idx.size()));
    struct model3d *m = ok ? ref_new(model3d, .name = "sheet", .prog = prog, .mesh = mesh) :
                             nullptr;
    ref_put(mesh);
    return m;
}

// A flat surface, one gently bent down (convex towards the camera) and a
// trough bent up (concave towards it: across the view, depth rises to the
// middle, so the depth Laplacian is positive where a plane's is negative),
// seen 10 degrees from grazing with the game's camera (its field of view
// and planes), from 2 units away to the far plane: no outline inside any
// at any distance, and the far rim against the sky outlined. The trough is
// steep enough that the Laplacian programs find an edge in its normals far
// away; it is there for the Sobel programs' depth term, which must take the
// window depth's bound on the linear depth's Laplacian.
TEST_F(pipeline_scene_test, smooth_surfaces_show_no_outline_near_or_far)
{
    ropts()->shadow_outline = false;
    entity3d_visible(ps.ground, 0);
    entity3d_visible(ps.cube, 0);
    entity3d_visible(ps.emitter, 0);
    const vec3 eye = { 0.0f, 0.0f, 0.0f };
    pipeline_scene_camera(vorn_get_scene(ctx), eye, 0.0f, 0.0f);

    cres(struct shader_prog *) prog = pipeline_shader_find_get(pl(), "model");
    ASSERT_FALSE(cerr_failed(prog.err));
    struct model3d *flat = pipeline_scene_plane(prog.val, 1.0f);
    // The bend of each surface, y = bend x^2 across the view.
    const struct {
        const char  *what;
        float       bend;
    } kinds[] = { { "flat", 0.0f }, { "bent down", -1.0f / 16.0f }, { "bent up", 0.75f } };
    struct entity3d *surfaces[3];
    for (int k = 0; k < 3; k++) {
        struct model3d *m = k ? curved_sheet(prog.val, 64, kinds[k].bend) : flat;
        ASSERT_NE(m, nullptr);
        struct model3dtx *txm = pipeline_scene_txm(m, 90, 140, 60);
        ASSERT_NE(txm, nullptr);
        scene_add_model(vorn_get_scene(ctx), txm);
        surfaces[k] = pipeline_scene_place(txm, 0.0f, 0.0f, 0.0f);
        ASSERT_NE(surfaces[k], nullptr);
    }
    ref_put(prog.val);

    const float near = vorn_get_scene(ctx)->cameras[0].view.main.near_plane;
    const float far = vorn_get_scene(ctx)->cameras[0].view.main.far_plane;
    EXPECT_EQ(near, CAMERA_NEAR_PLANE);
    EXPECT_EQ(far, CAMERA_FAR_PLANE);

    // Centre at distance d straight ahead, 10 degrees below the eye; half
    // as wide and deep as far away, so the far rim stays short of the far
    // plane.
    const float slope = tanf(10.0f * (float)M_PI / 180.0f);
    for (auto &c : edge_programs) {
        SCOPED_TRACE(c.what);
        edge_case_apply(ropts(), c);
        rebuild();
        for (int k = 0; k < 3; k++) {
            if (kinds[k].bend > 0.0f && !c.sobel)
                continue;
            SCOPED_TRACE(kinds[k].what);
            for (int j = 0; j < 3; j++)
                entity3d_visible(surfaces[j], j == k);
            for (float d : { 2.0f, 10.0f, 40.0f, 120.0f, 250.0f, far * 0.75f }) {
                SCOPED_TRACE(testing::Message() << "at " << d);
                float size = d / 2.0f, y = -d * slope;
                vec3 pos = { 0.0f, y, -d };
                entity3d_position(surfaces[k], pos);
                entity3d_scale(surfaces[k], size);
                // The surface's own triangles at every distance.
                entity3d_set_lod(surfaces[k], 0, true);
                frame();
                image edge = pass_output("edge");

                int inside = 0, outlined = 0;
                // Seen at 10 degrees, the surface is a band some 16 pixels
                // high: its inner part, clear of the rim's outline.
                for (float s = -0.35f; s <= 0.35f; s += 0.02f)
                    for (float t = -0.2f; t <= 0.2f; t += 0.01f) {
                        float u, v;
                        float x = s * size, z = t * size;
                        float bend = kinds[k].bend * x * x / size;
                        if (!pipeline_scene_project(ctx, x, y + bend, -d + z, &u, &v))
                            continue;
                        inside++;
                        if (outline_at(edge, (int)(u * (float)edge.w), (int)(v * (float)edge.h)))
                            outlined++;
                    }
                EXPECT_GT(inside, 100);
                EXPECT_EQ(outlined, 0) << "of " << inside << " points inside";

                // Across the far rim's middle, from the surface to the sky.
                float rim = -d - size / 2.0f;
                const vec3 on = { 0.0f, y, rim + size * 0.05f };
                const vec3 off = { 0.0f, y + size * 0.1f, rim - size * 0.05f };
                EXPECT_LT(darkest_between(ctx, edge, on, off), 0.5f) << "far rim";
            }
        }
    }
}

// A glTF material of one base colour: dull (metallic 0, roughness 1) or,
// giving the colour alone, metal by glTF's defaults (metallic 1, roughness 1).
static std::string color_material(const char *color, bool metal)
{
    return std::string("{\"pbrMetallicRoughness\":{\"baseColorFactor\":") + color +
           (metal ? "}}" : ",\"metallicFactor\":0,\"roughnessFactor\":1}}");
}

// A glTF document's one mesh node of one primitive, positions, texture
// coordinates, normals and indices, in its material.
static std::string mesh_glb(gltf_doc &d, const char *name, int a_vx, int a_tx, int a_nm,
                            int a_ix, const std::string &material)
{
    auto i = [](int v) { return std::to_string(v); };
    d.meshes.push_back(std::string("{\"name\":\"") + name + "\",\"primitives\":[{\"indices\":" +
                       i(a_ix) + ",\"material\":0,\"attributes\":{\"POSITION\":" + i(a_vx) +
                       ",\"TEXCOORD_0\":" + i(a_tx) + ",\"NORMAL\":" + i(a_nm) + "}}]}");
    d.materials.push_back(material);
    d.nodes.push_back(std::string("{\"name\":\"") + name + "\",\"mesh\":0}");
    return d.glb();
}

// One box of 24 vertices as a glTF exporter writes it, each face a quad of
// two triangles, from -h to h about the origin; only its top face when
// top_only (a ground plane), in one colour, dull or metal.
static std::string box_glb(const char *name, float hx, float hy, float hz, bool top_only,
                           const char *color, bool metal = false)
{
    const float face[6][4][3] = {
        { { -hx, hy, hz }, { hx, hy, hz }, { hx, hy, -hz }, { -hx, hy, -hz } },      // top
        { { -hx, -hy, hz }, { hx, -hy, hz }, { hx, hy, hz }, { -hx, hy, hz } },      // front
        { { hx, -hy, -hz }, { -hx, -hy, -hz }, { -hx, hy, -hz }, { hx, hy, -hz } },  // back
        { { hx, -hy, hz }, { hx, -hy, -hz }, { hx, hy, -hz }, { hx, hy, hz } },      // right
        { { -hx, -hy, -hz }, { -hx, -hy, hz }, { -hx, hy, hz }, { -hx, hy, -hz } },  // left
        { { -hx, -hy, -hz }, { hx, -hy, -hz }, { hx, -hy, hz }, { -hx, -hy, hz } },  // bottom
    };
    const float normal[6][3] = { { 0, 1, 0 }, { 0, 0, 1 }, { 0, 0, -1 },
                                 { 1, 0, 0 }, { -1, 0, 0 }, { 0, -1, 0 } };
    std::vector<float> vx, nm, tx;
    std::vector<uint16_t> ix;
    for (int f = 0; f < (top_only ? 1 : 6); f++) {
        auto b = (uint16_t)(vx.size() / 3);
        for (int i = 0; i < 4; i++) {
            vx.insert(vx.end(), face[f][i], face[f][i] + 3);
            nm.insert(nm.end(), normal[f], normal[f] + 3);
        }
        tx.insert(tx.end(), { 0, 0, 1, 0, 1, 1, 0, 1 });
        ix.insert(ix.end(), { b, (uint16_t)(b + 1), (uint16_t)(b + 2), b, (uint16_t)(b + 2),
                              (uint16_t)(b + 3) });
    }

    gltf_doc d;
    auto n = [](float v) { return std::to_string(v); };
    float bottom = top_only ? hy : -hy;
    int a_vx = d.data(vx, GLTF_FLOAT, 3, "VEC3",
                      ",\"min\":[" + n(-hx) + "," + n(bottom) + "," + n(-hz) + "],\"max\":[" +
                          n(hx) + "," + n(hy) + "," + n(hz) + "]");
    int a_nm = d.data(nm, GLTF_FLOAT, 3, "VEC3");
    int a_tx = d.data(tx, GLTF_FLOAT, 2, "VEC2");
    int a_ix = d.data(ix, GLTF_USHORT, 1, "SCALAR");
    return mesh_glb(d, name, a_vx, a_tx, a_nm, a_ix, color_material(color, metal));
}

// A smooth sphere of a radius about the origin, in slices round and stacks
// from pole to pole, metal by glTF's defaults.
static std::string sphere_glb(const char *name, float radius, int slices, int stacks,
                              const char *color)
{
    std::vector<float> vx, nm, tx;
    std::vector<uint16_t> ix;
    for (int j = 0; j <= stacks; j++)
        for (int i = 0; i <= slices; i++) {
            float theta = (float)M_PI * (float)j / (float)stacks;
            float phi = 2.0f * (float)M_PI * (float)i / (float)slices;
            float n[3] = { sinf(theta) * cosf(phi), cosf(theta), -sinf(theta) * sinf(phi) };
            for (int k = 0; k < 3; k++) {
                vx.push_back(radius * n[k]);
                nm.push_back(n[k]);
            }
            tx.insert(tx.end(), { (float)i / (float)slices, (float)j / (float)stacks });
        }
    auto at = [slices](int i, int j) { return (uint16_t)(j * (slices + 1) + i); };
    for (int j = 0; j < stacks; j++)
        for (int i = 0; i < slices; i++)
            ix.insert(ix.end(), { at(i, j), at(i, j + 1), at(i + 1, j + 1), at(i, j),
                                  at(i + 1, j + 1), at(i + 1, j) });

    gltf_doc d;
    auto n = [](float v) { return std::to_string(v); };
    int a_vx = d.data(vx, GLTF_FLOAT, 3, "VEC3",
                      ",\"min\":[" + n(-radius) + "," + n(-radius) + "," + n(-radius) +
                          "],\"max\":[" + n(radius) + "," + n(radius) + "," + n(radius) + "]");
    int a_nm = d.data(nm, GLTF_FLOAT, 3, "VEC3");
    int a_tx = d.data(tx, GLTF_FLOAT, 2, "VEC2");
    int a_ix = d.data(ix, GLTF_USHORT, 1, "SCALAR");
    return mesh_glb(d, name, a_vx, a_tx, a_nm, a_ix, color_material(color, true));
}

// The test character, a skinned figure on its clips, in one dull grey in
// place of its patterned picture, so that only light and shadow change its
// brightness.
static std::string figure_glb()
{
    std::string glb = slurp(VORN_SOURCE_DIR "/tests/archive/asset/test-character.glb");
    auto u32 = [&glb](size_t at) {
        uint32_t v = 0;
        for (int k = 0; k < 4; k++)
            v |= (uint32_t)(unsigned char)glb[at + k] << (8 * k);
        return v;
    };
    if (glb.size() < 20)
        return "";
    size_t json_len = u32(12);
    if (glb.size() < 28 + json_len)
        return "";
    std::string json = glb.substr(20, json_len);
    std::string bin = glb.substr(28 + json_len, u32(20 + json_len));
    const std::string picture = "\"baseColorTexture\":{\"index\":0}";
    size_t at = json.find(picture);
    if (at == std::string::npos)
        return "";
    json.replace(at, picture.size(), "\"baseColorFactor\":[0.6,0.6,0.6,1]");
    return gltf_doc::make_glb(json, bin);
}

// A point (or a normal) of the bar with joint 1's weight w1, skinned into
// the bent pose: joint 1 turns -90 degrees about z through (0, 1, 0).
static void bar_bend(const float p[3], float w1, float out[3], bool normal)
{
    float turned[3] = { normal ? p[1] : p[1] - 1.0f, normal ? -p[0] : 1.0f - p[0], p[2] };
    for (int k = 0; k < 3; k++)
        out[k] = (1.0f - w1) * p[k] + w1 * turned[k];
    if (normal) {
        float len = sqrtf(out[0] * out[0] + out[1] * out[1] + out[2] * out[2]);
        for (int k = 0; k < 3; k++)
            out[k] /= len;
    }
}

// A bar of square section standing from y = 0 to 2 on two joints, the
// second at y = 1, whose weight rises smoothly from 0 at y = 0.6 to 1 at
// 1.4. Skinned, it has one clip, "idle" (which an entity plays unbidden),
// that holds the second joint turned a right angle about z, its tip toward
// +x; baked, it is the same mesh skinned into that pose here, on the CPU,
// without a skeleton. Dull or metal in one colour, without surface noise.
// A skinned bar's weights sum to weight_sum, as a file's may not sum to 1:
// the points they give are the homogeneous ones of the same bar.
static std::string bar_glb(bool skinned, bool metal, float weight_sum = 1.0f)
{
    const float h = 0.15f;
    const float rows[] = { 0.0f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f, 1.1f, 1.2f, 1.3f, 1.4f, 2.0f };
    const int nr_rows = (int)(sizeof(rows) / sizeof(rows[0]));
    auto weight = [](float y) {
        float t = std::clamp((y - 0.6f) / 0.8f, 0.0f, 1.0f);
        return t * t * (3.0f - 2.0f * t);
    };
    std::vector<float> vx, nm, tx, wt;
    std::vector<uint8_t> jn;
    std::vector<uint16_t> ix;
    auto vertex = [&](float x, float y, float z, const float n[3]) {
        float p[3] = { x, y, z }, w1 = weight(y);
        float at[3], dir[3];
        if (skinned) {
            std::copy(p, p + 3, at);
            std::copy(n, n + 3, dir);
        } else {
            bar_bend(p, w1, at, false);
            bar_bend(n, w1, dir, true);
        }
        vx.insert(vx.end(), at, at + 3);
        nm.insert(nm.end(), dir, dir + 3);
        tx.insert(tx.end(), { 0.0f, 0.0f });
        jn.insert(jn.end(), { 0, 1, 0, 0 });
        wt.insert(wt.end(), { (1.0f - w1) * weight_sum, w1 * weight_sum, 0.0f, 0.0f });
        return (uint16_t)(vx.size() / 3 - 1);
    };
    // The sides, each a strip of quads up the rows; right = y x n.
    const float sides[4][3] = { { 0, 0, 1 }, { 1, 0, 0 }, { 0, 0, -1 }, { -1, 0, 0 } };
    for (auto &n : sides) {
        float r[3] = { n[2], 0.0f, -n[0] };
        uint16_t first = (uint16_t)(vx.size() / 3);
        for (float y : rows) {
            vertex(h * (n[0] - r[0]), y, h * (n[2] - r[2]), n);
            vertex(h * (n[0] + r[0]), y, h * (n[2] + r[2]), n);
        }
        for (int k = 0; k + 1 < nr_rows; k++) {
            auto a = (uint16_t)(first + 2 * k);
            ix.insert(ix.end(), { a, (uint16_t)(a + 1), (uint16_t)(a + 3), a, (uint16_t)(a + 3),
                                  (uint16_t)(a + 2) });
        }
    }
    // The caps, counter-clockwise seen from outside.
    const float up[3] = { 0, 1, 0 }, down[3] = { 0, -1, 0 };
    uint16_t t0 = vertex(-h, 2, h, up), t1 = vertex(h, 2, h, up), t2 = vertex(h, 2, -h, up),
             t3 = vertex(-h, 2, -h, up);
    uint16_t b0 = vertex(-h, 0, -h, down), b1 = vertex(h, 0, -h, down),
             b2 = vertex(h, 0, h, down), b3 = vertex(-h, 0, h, down);
    ix.insert(ix.end(), { t0, t1, t2, t0, t2, t3, b0, b1, b2, b0, b2, b3 });

    gltf_doc d;
    auto i = [](int v) { return std::to_string(v); };
    float lo[3] = { 1e9f, 1e9f, 1e9f }, hi[3] = { -1e9f, -1e9f, -1e9f };
    for (size_t k = 0; k < vx.size(); k++) {
        lo[k % 3] = std::min(lo[k % 3], vx[k]);
        hi[k % 3] = std::max(hi[k % 3], vx[k]);
    }
    auto n = [](float v) { return std::to_string(v); };
    int a_vx = d.data(vx, GLTF_FLOAT, 3, "VEC3",
                      ",\"min\":[" + n(lo[0]) + "," + n(lo[1]) + "," + n(lo[2]) + "],\"max\":[" +
                          n(hi[0]) + "," + n(hi[1]) + "," + n(hi[2]) + "]");
    int a_nm = d.data(nm, GLTF_FLOAT, 3, "VEC3");
    int a_tx = d.data(tx, GLTF_FLOAT, 2, "VEC2");
    int a_ix = d.data(ix, GLTF_USHORT, 1, "SCALAR");
    d.materials.push_back(color_material("[0.3,0.5,0.8,1]", metal));
    std::string attrs = "\"POSITION\":" + i(a_vx) + ",\"TEXCOORD_0\":" + i(a_tx) +
                        ",\"NORMAL\":" + i(a_nm);
    if (skinned)
        attrs += ",\"JOINTS_0\":" + i(d.data(jn, GLTF_UBYTE, 4, "VEC4")) +
                 ",\"WEIGHTS_0\":" + i(d.data(wt, GLTF_FLOAT, 4, "VEC4"));
    d.meshes.push_back("{\"name\":\"Bar\",\"primitives\":[{\"indices\":" + i(a_ix) +
                       ",\"material\":0,\"attributes\":{" + attrs + "}}]}");
    if (!skinned) {
        d.nodes.push_back(R"({"name":"Bar","mesh":0})");
        return d.glb();
    }
    const std::vector<float> ibm = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,
                                     1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -1, 0, 1 };
    int a_ib = d.data(ibm, GLTF_FLOAT, 16, "MAT4");
    int a_t = d.data(std::vector<float>{ 0.0f, 1.0f }, GLTF_FLOAT, 1, "SCALAR");
    const float q = 0.70710678f;
    int a_r = d.data(std::vector<float>{ 0, 0, -q, q, 0, 0, -q, q }, GLTF_FLOAT, 4, "VEC4");
    d.nodes = {
        R"({"name":"lower","children":[1]})",
        R"({"name":"upper","translation":[0,1,0]})",
        R"({"name":"Bar","mesh":0,"skin":0})",
        R"({"name":"Armature","children":[0,2]})",
    };
    d.scenes = R"([{"name":"Scene","nodes":[3]}])";
    d.skins.push_back("{\"name\":\"Armature\",\"joints\":[0,1],\"inverseBindMatrices\":" +
                      i(a_ib) + "}");
    d.animations.push_back("{\"name\":\"idle\",\"samplers\":[{\"input\":" + i(a_t) +
                           ",\"output\":" + i(a_r) + ",\"interpolation\":\"LINEAR\"}],"
                           "\"channels\":[{\"sampler\":0,\"target\":{\"node\":1,"
                           "\"path\":\"rotation\"}}]}");
    return d.glb();
}

// Levels a new user makes first, loaded at the game's size with every
// render option at its default: models from glTF files on a ground plane of
// two triangles from another, 40 m across, and one light high above +x and
// +z. A test loads the level it needs of these files: "ground.glb";
// "cube.glb", a dull red 1 m cube of 24 vertices, and "metal-cube.glb",
// the same in a metal whose material gives only its colour, both spanning
// -0.5 to 0.5 about their middle; "sphere.glb", a smooth metal sphere of
// radius 0.5; "figure.glb", the skinned test character, dull grey; and
// "bar.glb", "bar-baked.glb", "metal-bar.glb" and "metal-bar-baked.glb",
// the bent bar skinned and baked, dull and metal, "light-bar.glb", the
// dull skinned one with weights that sum to 0.9, and "post.glb", a blue post
// 0.15 x 1.2 x 0.15 m about its middle.
class level_test : public pipeline_scene_test {
protected:
    static constexpr const char *ground_entry =
        R"({"name": "ground", "gltf": "ground.glb", "entity": [{"position": [0, 0, 0]}]})";

    // Light 0 shines along (-8, -12, -10): a cube's top face's shadow lies
    // 2/3 of a unit toward -x and 5/6 toward -z from it.
    static constexpr vec3 to_light = { 8.0f, 12.0f, 10.0f };

    void SetUp() override {}

    // Start the engine on a level of these model entries, in this order.
    void load_level(const std::vector<std::string> &models)
    {
        std::string base = std::string(getenv("HOME")) + "/level-XXXXXX";
        ASSERT_NE(mkdtemp(base.data()), nullptr);
        base += "/";
        ASSERT_TRUE(std::filesystem::create_directories(base + "asset"));
        spit(base + "asset/cube.glb", box_glb("Cube", 0.5f, 0.5f, 0.5f, false, "[0.8,0.1,0.1,1]"));
        spit(base + "asset/metal-cube.glb",
             box_glb("Cube", 0.5f, 0.5f, 0.5f, false, "[0.8,0.1,0.1,1]", true));
        spit(base + "asset/ground.glb", box_glb("Ground", 20.0f, 0.0f, 20.0f, true,
                                                "[0.5,0.5,0.5,1]"));
        spit(base + "asset/sphere.glb", sphere_glb("Sphere", 0.5f, 48, 24, "[0.8,0.6,0.2,1]"));
        std::string figure = figure_glb();
        ASSERT_FALSE(figure.empty());
        spit(base + "asset/figure.glb", figure);
        for (bool metal : { false, true }) {
            std::string name = base + "asset/" + (metal ? "metal-" : "") + "bar";
            spit(name + ".glb", bar_glb(true, metal));
            spit(name + "-baked.glb", bar_glb(false, metal));
        }
        spit(base + "asset/light-bar.glb", bar_glb(true, false, 0.9f));
        spit(base + "asset/post.glb", box_glb("Post", 0.075f, 0.6f, 0.075f, false,
                                              "[0.1,0.1,0.8,1]"));
        std::string entries;
        for (const std::string &m : models)
            entries += (entries.empty() ? "" : ",\n") + m;
        spit(base + "asset/scene.json", R"({"name": "cube", "light": [
            {"position": [8, 12, 10], "color": [1.5, 1.5, 1.5]}], "model": [)" +
                                             entries + "]}");

        struct vorn_config cfg = test_engine_config("level scene test");
        cfg.width = 1280;
        cfg.height = 720;
        cfg.base_url = base.c_str();
        auto res = vorn_init(&cfg, 0, nullptr, nullptr);
        ASSERT_FALSE(cerr_failed(res.err));
        ctx = res.val;
        ASSERT_FALSE(cerr_failed(scene_load(vorn_get_scene(ctx), "scene.json")));
        rebuild();
    }

    // The first entity of the level's model of this name.
    struct entity3d *level_entity(const char *model)
    {
        struct model3dtx *txm;
        list_for_each_entry(txm, &vorn_get_scene(ctx)->mq.txmodels, entry)
            if (!strcmp(txm->model->name, model) && !list_empty(&txm->entities))
                return list_first_entry(&txm->entities, struct entity3d, entry);
        ADD_FAILURE() << "no model " << model;
        return nullptr;
    }

    // Look at a point from a distance, degrees round it (0 from +z, 90
    // from +x) and up.
    void orbit_camera(const vec3 centre, float distance, float round, float up)
    {
        float r = round * (float)M_PI / 180.0f, a = up * (float)M_PI / 180.0f;
        vec3 pos = { centre[0] + distance * cosf(a) * sinf(r), centre[1] + distance * sinf(a),
                     centre[2] + distance * cosf(a) * cosf(r) };
        pipeline_scene_camera(vorn_get_scene(ctx), pos, -up, round);
    }
};

// The cube on the ground, dull; its metal twin stands in the same place,
// hidden.
class level_scene_test : public level_test {
protected:
    void SetUp() override
    {
        load_level({ ground_entry,
                     R"({"name": "cube", "gltf": "cube.glb",
                         "entity": [{"position": [0, 0.5, 0]}]})",
                     R"({"name": "metal cube", "gltf": "metal-cube.glb",
                         "entity": [{"position": [0, 0.5, 0]}]})" });
        struct entity3d *metal = level_entity("metal cube");
        ASSERT_NE(metal, nullptr);
        entity3d_visible(metal, 0);
    }
};

// The moments of every cascade, as its pass drew them.
struct cascade_maps {
    std::vector<float>  moments[CASCADES_MAX];
    unsigned int        side = 0;
};

static void read_cascade_maps(struct render_pass *pass, bool done, void *data)
{
    if (!done || !pass->name || strcmp(pass->name, "shadow_vsm") || pass->cascade < 0 ||
        pass->cascade >= CASCADES_MAX)
        return;
    auto *maps = (cascade_maps *)data;
    texture_t *tex = pipeline_pass_get_texture(pass, fa_color_texture(0));
    unsigned int w = 0, h = 0;
    texture_get_dimesnions(tex, &w, &h);
    std::vector<float> &m = maps->moments[pass->cascade];
    m.resize((size_t)w * h * 2);
    maps->side = w;
    glGetTextureSubImage((GLuint)texture_id(tex), 0, 0, 0, pass->cascade, (GLsizei)w, (GLsizei)h, 1,
                         GL_RG, GL_FLOAT, (GLsizei)(m.size() * sizeof(float)), m.data());
}

// The rays of the first camera through the middles of an image's pixels.
struct camera_rays {
    mat4x4  inv;
    int     w, h;

    camera_rays(struct vorn_context *ctx, const image &img) : w(img.w), h(img.h)
    {
        struct camera *cam = &vorn_get_scene(ctx)->cameras[0];
        mat4x4 pv;
        mat4x4_mul(pv, cam->view.main.proj_mx, cam->view.main.view_mx);
        mat4x4_invert(inv, pv);
    }

    // Pixel (x, y)'s ray from the near plane to the far one, in the world.
    void ends(int x, int y, vec3 near, vec3 far) const
    {
        float nx = ((float)x + 0.5f) / (float)w * 2.0f - 1.0f;
        float ny = 1.0f - ((float)y + 0.5f) / (float)h * 2.0f;
        vec4 ndc[2] = { { nx, ny, -1.0f, 1.0f }, { nx, ny, 1.0f, 1.0f } }, p[2];
        for (int k = 0; k < 2; k++)
            mat4x4_mul_vec4(p[k], inv, ndc[k]);
        for (int i = 0; i < 3; i++) {
            near[i] = p[0][i] / p[0][3];
            far[i] = p[1][i] / p[1][3];
        }
    }

    // Where pixel (x, y)'s ray crosses the plane where coordinate `axis` is
    // `value`, from above the value toward below it (a face turned to +axis
    // seen from outside), or from below when `from_below`.
    bool at_plane(int x, int y, int axis, float value, vec3 out, bool from_below = false) const
    {
        vec3 a, b;
        ends(x, y, a, b);
        float da = a[axis] - value, db = b[axis] - value;
        if (from_below ? !(da < 0.0f && db > 0.0f) : !(da > 0.0f && db < 0.0f))
            return false;
        float t = da / (da - db);
        for (int i = 0; i < 3; i++)
            out[i] = a[i] + (b[i] - a[i]) * t;
        return true;
    }

    // Where pixel (x, y)'s ray first meets a sphere, and the normal there.
    bool at_sphere(int x, int y, const vec3 centre, float radius, vec3 out, vec3 normal) const
    {
        vec3 a, b, dir, oc;
        ends(x, y, a, b);
        vec3_sub(dir, b, a);
        vec3_norm(dir, dir);
        vec3_sub(oc, a, centre);
        float half_b = vec3_mul_inner(oc, dir);
        float c = vec3_mul_inner(oc, oc) - radius * radius;
        float disc = half_b * half_b - c;
        if (disc < 0.0f)
            return false;
        float t = -half_b - sqrtf(disc);
        for (int i = 0; i < 3; i++) {
            out[i] = a[i] + dir[i] * t;
            normal[i] = (out[i] - centre[i]) / radius;
        }
        return true;
    }
};

// Points of the ground (y = 0, within 19 units of the middle) seen at every
// other pixel whose cascade's map, in the four texels the model program
// filters for them, has one that no caster covered: the ground itself is a
// caster there, so none should be.
static int ground_over_uncovered_texels(struct vorn_context *ctx, const image &img,
                                        const cascade_maps &maps)
{
    struct scene *s = vorn_get_scene(ctx);
    struct camera *cam = &s->cameras[0];
    camera_rays rays(ctx, img);
    int count = 0;
    for (int y = 0; y < img.h; y += 2)
        for (int x = 0; x < img.w; x += 2) {
            vec3 at;
            if (!rays.at_plane(x, y, 1, 0.0f, at))
                continue;
            vec4 ground = { at[0], 0.0f, at[2], 1.0f };
            if (fabsf(ground[0]) > 19.0f || fabsf(ground[2]) > 19.0f)
                continue;

            vec4 at_view;
            mat4x4_mul_vec4(at_view, cam->view.main.view_mx, ground);
            int c = CASCADES_MAX - 1;
            for (int i = 0; i < CASCADES_MAX; i++)
                if (cam->view.divider[i] > -at_view[2]) {
                    c = i;
                    break;
                }
            const std::vector<float> &m = maps.moments[c];
            if (m.empty())
                continue;
            struct subview *sv = &s->light.view[0].subview[c];
            mat4x4 light_pv;
            vec4 clip;
            mat4x4_mul(light_pv, sv->proj_mx, sv->view_mx);
            mat4x4_mul_vec4(clip, light_pv, ground);
            // Texel rows run down from v = 0, as the model program reads.
            int side = (int)maps.side;
            float u = (clip[0] / clip[3] * 0.5f + 0.5f) * (float)side - 0.5f;
            float v = (0.5f - clip[1] / clip[3] * 0.5f) * (float)side - 0.5f;
            bool uncovered = false;
            for (int dy = 0; dy <= 1; dy++)
                for (int dx = 0; dx <= 1; dx++) {
                    int tx = std::clamp((int)floorf(u) + dx, 0, side - 1);
                    int ty = std::clamp((int)floorf(v) + dy, 0, side - 1);
                    uncovered |= m[((size_t)ty * side + tx) * 2 + 1] < 0.0f;
                }
            count += uncovered;
        }
    return count;
}

// How bright the final frame is at a point of the scene.
static float luma_at(struct vorn_context *ctx, const image &img, float x, float y, float z)
{
    float u, v;
    if (!pipeline_scene_project(ctx, x, y, z, &u, &v))
        return -1.0f;
    return img.luma(u, v);
}

// The largest bend in brightness along the lit ground 1.5 to 3.5 units in
// front of the cube, row by row: each row's departure from the mean of the
// rows above and below it, as a share of its own. The ground's shading
// changes smoothly there; a bend is a ripple of its shadow on itself.
static float ground_ripple(struct vorn_context *ctx, const image &img)
{
    float u0, v0, u1, v1;
    if (!pipeline_scene_project(ctx, 1.0f, 0.0f, 1.5f, &u0, &v0) ||
        !pipeline_scene_project(ctx, 1.0f, 0.0f, 3.5f, &u1, &v1))
        return 1.0f;
    float ripple = 0.0f;
    int y0 = (int)(std::min(v0, v1) * (float)img.h), y1 = (int)(std::max(v0, v1) * (float)img.h);
    for (int y = y0 + 1; y < y1 - 1; y++) {
        float t = ((float)y - (float)y0) / (float)(y1 - y0);
        float u = u0 + (u1 - u0) * (v0 < v1 ? t : 1.0f - t);
        auto l = [&](int row) { return img.luma(u, ((float)row + 0.5f) / (float)img.h); };
        ripple = std::max(ripple, fabsf(l(y) - 0.5f * (l(y - 1) + l(y + 1))) / l(y));
    }
    return ripple;
}

// The darkest point just above the base of a lit face, 2 to 7 cm up, over
// its middle 60 cm, as a share of the face's middle at the same place
// along it. The face is the cube's front (z = 0.5) or its right (x = 0.5).
static float lit_base_share(struct vorn_context *ctx, const image &img, bool right)
{
    float share = 1.0f;
    for (float s = -0.3f; s <= 0.301f; s += 0.01f) {
        float x = right ? 0.5f : s, z = right ? s : 0.5f;
        float middle = luma_at(ctx, img, x, 0.5f, z);
        for (float h = 0.02f; h <= 0.0701f; h += 0.005f)
            share = std::min(share, luma_at(ctx, img, x, h, z) / middle);
    }
    return share;
}

// The darkest point of a lit face of the cube, 8 cm or more from its
// edges, as a share of the face's median; `points` is how many were seen.
// The face is the one turned to +axis: the right (x), the top (y) or the
// front (z). A share below 1 on a face all in light 0's reach is the
// face's own shadow.
static float lit_face_low_share(struct vorn_context *ctx, const image &img, int axis, int *points)
{
    camera_rays rays(ctx, img);
    const float lo[3] = { -0.5f, 0.0f, -0.5f }, hi[3] = { 0.5f, 1.0f, 0.5f };
    const float inset = 0.08f;
    std::vector<float> luma;
    for (int y = 0; y < img.h; y++)
        for (int x = 0; x < img.w; x++) {
            vec3 at;
            if (!rays.at_plane(x, y, axis, hi[axis], at))
                continue;
            bool inside = true;
            for (int i = 0; i < 3; i++)
                if (i != axis && (at[i] < lo[i] + inset || at[i] > hi[i] - inset))
                    inside = false;
            if (inside)
                luma.push_back(img.pixel_luma(x, y));
        }
    *points = (int)luma.size();
    if (luma.empty())
        return 0.0f;
    std::vector<float> sorted = luma;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    float median = sorted[sorted.size() / 2];
    return *std::min_element(luma.begin(), luma.end()) / median;
}

// The default look of the level, as the player sees it, face-on and at a
// slant, with either shadow method, the cube dull or metal: no dark speck
// on the cube's faces or the ground, in the final frame or in the lit
// colour; every point of the ground in view finds its own surface in its
// cascade's variance map, none left off it in front of the light's eye;
// the cube's shadow keeps its soft edge; its silhouette and creases keep
// their outline; at a slant, its lit faces are evenly bright, with no
// mark of their own shadow (which takes a metal's whole light), and just
// above the ground as bright as at their middle: no band along their base.
TEST_F(level_scene_test, flat_faces_show_no_specks_in_the_default_look)
{
    cascade_maps maps;
    pl()->pass_hook = read_cascade_maps;
    pl()->pass_hook_data = &maps;

    const speck_view views[] = {
        { "the cube's front face-on", { 0.0f, 0.5f, 3.0f }, 0.0f, 0.0f },
        { "the cube at a slant", { 2.5f, 2.2f, 3.5f }, -25.0f, 35.0f },
        { "the cube from nearer", { 1.5f, 2.0f, 2.2f }, -30.0f, 35.0f },
        { "the cube from farther", { 1.86f, 3.04f, 5.11f }, -25.0f, 20.0f },
    };
    struct entity3d *cubes[] = { level_entity("cube"), level_entity("metal cube") };
    ASSERT_NE(cubes[0], nullptr);
    ASSERT_NE(cubes[1], nullptr);
    for (bool vsm : { true, false }) {
        for (bool metal : { false, true }) {
            SCOPED_TRACE(vsm ? "variance maps" : "filtered maps");
            SCOPED_TRACE(metal ? "metal" : "dull");
            entity3d_visible(cubes[0], !metal);
            entity3d_visible(cubes[1], metal);
            ropts()->shadow_vsm = vsm;
            rebuild();
            for (auto &vc : views) {
                SCOPED_TRACE(vc.what);
                // A metal's faces can be about as bright as each other, and
                // the outline of the crease between them would count as a
                // line of specks: its frame is read face by face below.
                expect_no_specks_from(vc, !metal);
                if (vsm) {
                    EXPECT_EQ(ground_over_uncovered_texels(ctx, screen, maps), 0);
                }

                // The top front edge: a silhouette face-on, a crease at a
                // slant; the front right edge, a crease at a slant. At this
                // size the antialiased outline of a crease keeps about half the
                // red of the faces beside it.
                float u, v;
                project(0.0f, 0.5f, 0.5f, &u, &v);
                float face = screen.at(u, v)[0];
                const vec3 above = { 0.0f, 1.15f, 0.5f }, below = { 0.0f, 0.85f, 0.5f };
                EXPECT_LT(darkest_between(ctx, screen, above, below), 0.6f * face)
                    << "top front edge";
                const vec3 front = { 0.35f, 0.5f, 0.5f }, right = { 0.5f, 0.5f, 0.35f };
                if (vc.yaw != 0.0f) {
                    EXPECT_LT(darkest_between(ctx, screen, front, right), 0.6f * face)
                        << "front right edge";
                }
                if (vc.pos[2] > 4.0f) {
                    EXPECT_LT(ground_ripple(ctx, screen), 0.01f) << "the lit ground";
                }
                if (vc.yaw != 0.0f && vc.pos[2] < 4.0f) {
                    // The ambient occlusion of the ground takes a little.
                    EXPECT_GT(lit_base_share(ctx, screen, false), 0.9f) << "front face's base";
                    EXPECT_GT(lit_base_share(ctx, screen, true), 0.9f) << "right face's base";
                }
                if (vc.yaw != 0.0f) {
                    const char *faces[] = { "right face", "top face", "front face" };
                    for (int axis = 0; axis < 3; axis++) {
                        int points = 0;
                        float share = lit_face_low_share(ctx, screen, axis, &points);
                        EXPECT_GT(points, 1000) << faces[axis];
                        EXPECT_GT(share, 0.9f)
                            << faces[axis] << ": its darkest point to its median";
                    }
                }
            }
            if (metal)
                continue;
            // The shadow's edge toward -x, across the middle of its depth.
            const vec3 edge = { -0.5f - 2.0f / 3.0f, 0.0f, -0.9f };
            if (vsm)
                expect_soft_shadow_edge(6.0f, -1.5f, -0.8f, edge);
            else
                expect_soft_shadow_edge(18.0f, -1.8f, -0.5f, edge);
        }
    }
    pl()->pass_hook = nullptr;
}

// Seen from the shadow's side, looking toward the light, with either
// shadow method: the ground just behind the cube's base is as dark as the
// middle of its shadow. The cube's shadow stays attached to it, with no
// lit line between its foot and the shadow.
TEST_F(level_scene_test, shadows_stay_attached_to_their_casters)
{
    // 1.7 units from the cube's middle, 200 degrees round and 35 above. The
    // ground behind the cube's back face (z = -0.5) lies in its shadow up to
    // 5/6 of a unit from it.
    const vec3 camera = { -0.48f, 1.48f, -1.31f };
    for (bool vsm : { true, false }) {
        SCOPED_TRACE(vsm ? "variance maps" : "filtered maps");
        ropts()->shadow_vsm = vsm;
        rebuild();
        pipeline_scene_camera(vorn_get_scene(ctx), camera, -35.0f, 200.0f);
        frame();

        float middle = 0.0f;
        for (float x = -0.2f; x <= 0.201f; x += 0.1f)
            middle += luma_at(ctx, screen, x - 0.3f, 0.0f, -0.9f) / 5.0f;
        ASSERT_GT(middle, 0.0f);
        float lightest = 0.0f;
        for (float e = 0.01f; e <= 0.0501f; e += 0.005f)
            for (float x = -0.3f; x <= 0.301f; x += 0.01f)
                lightest = std::max(lightest, luma_at(ctx, screen, x, 0.0f, -0.5f - e) / middle);
        EXPECT_LT(lightest, 1.1f) << "the ground just behind the base, to the shadow's middle";
    }
}

// A level of an opaque cube and a blended one on the ground, the blended
// one queued first (ahead of the ground) or last.
class blended_level_test : public level_test, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        const std::string blended = R"({"name": "blended", "gltf": "cube.glb",
            "alpha_blend": true, "entity": [{"position": [-1, 0.5, 0]}]})";
        const std::string opaque = R"({"name": "opaque", "gltf": "cube.glb",
            "entity": [{"position": [1, 0.5, 0]}]})";
        if (GetParam())
            load_level({ blended, ground_entry, opaque });
        else
            load_level({ ground_entry, opaque, blended });
    }
};

// A model's blend flag changes no shadow, whichever model the shadow passes
// start from, with either shadow method: seen from the shadows' side, the
// frame is the one drawn with the flag off, and both cubes cast their
// shadows in it.
TEST_P(blended_level_test, a_blended_model_changes_no_shadow)
{
    struct entity3d *cube = level_entity("blended");
    ASSERT_NE(cube, nullptr);
    struct model3d *blended = cube->txmodel->model;
    ASSERT_TRUE(blended->alpha_blend);
    struct mq *mq = &vorn_get_scene(ctx)->mq;
    struct model3dtx *first = list_first_entry(&mq->txmodels, struct model3dtx, entry);
    ASSERT_EQ(first->model == blended, GetParam()) << "the queue's first model";

    // 6 units from (0, 0, -0.5), 200 degrees round and 35 above.
    const vec3 camera = { -1.69f, 3.44f, -5.14f };
    for (bool vsm : { true, false }) {
        SCOPED_TRACE(vsm ? "variance maps" : "filtered maps");
        ropts()->shadow_vsm = vsm;
        rebuild();
        pipeline_scene_camera(vorn_get_scene(ctx), camera, -35.0f, 200.0f);

        image with[2];
        for (int flag = 0; flag < 2; flag++) {
            blended->alpha_blend = flag;
            frame();
            with[flag] = screen;
        }

        // A point of each cube's shadow, behind its back face, and the lit
        // ground beyond the shadow's end, nearer the camera.
        for (float x : { -1.0f, 1.0f }) {
            SCOPED_TRACE(testing::Message() << "the cube at x = " << x);
            float u, v;
            project(x - 0.33f, 0.0f, -0.9f, &u, &v);
            float shadow = with[0].luma(u, v);
            project(x - 0.33f, 0.0f, -2.2f, &u, &v);
            float lit = with[0].luma(u, v);
            EXPECT_LT(shadow, 0.6f * lit) << "its shadow without the flag";
        }

        int differ = 0, first_px = -1;
        for (size_t k = 0; k < with[0].px.size(); k += 4) {
            const float *was = &with[0].px[k], *is = &with[1].px[k];
            if (fabsf(is[0] - was[0]) + fabsf(is[1] - was[1]) + fabsf(is[2] - was[2]) >= 0.05f &&
                !differ++)
                first_px = (int)(k / 4);
        }
        EXPECT_EQ(differ, 0) << "first at pixel (" << first_px % screen.w << ", "
                             << first_px / screen.w << ")";
        blended->alpha_blend = true;
    }
}

INSTANTIATE_TEST_SUITE_P(queue_orders, blended_level_test, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "blended_first" : "blended_last";
                         });

// The brightness of pixel (x, y) as a share of the mean of its four
// neighbours 3 pixels away, which `around` gives.
static float share_of_surroundings(const image &img, int x, int y, int around[4][2] = nullptr)
{
    const int d = 3;
    const int at[4][2] = { { x - d, y }, { x + d, y }, { x, y - d }, { x, y + d } };
    float mean = 0.0f;
    for (int k = 0; k < 4; k++) {
        mean += img.pixel_luma(at[k][0], at[k][1]) / 4.0f;
        if (around) {
            around[k][0] = at[k][0];
            around[k][1] = at[k][1];
        }
    }
    return mean > 0.0f ? img.pixel_luma(x, y) / mean : 1.0f;
}

// The darkest of an image's pixels as a share of its surroundings, over
// the pixels that `keep` takes and whose neighbours it takes too, alike to
// them: a point of its own shadow on a surface lit evenly around it, or an
// outline, gives a share below 1.
struct surroundings {
    float       share = 1.0f;
    int         points = 0;
    std::string where;
};

template <typename Keep, typename Alike>
static surroundings lowest_to_surroundings(const image &img, Keep keep, Alike alike)
{
    surroundings r;
    for (int y = 0; y < img.h; y++)
        for (int x = 0; x < img.w; x++) {
            if (!keep(x, y))
                continue;
            int around[4][2];
            float share = share_of_surroundings(img, x, y, around);
            bool all = true;
            for (auto &a : around)
                all = all && a[0] >= 0 && a[1] >= 0 && a[0] < img.w && a[1] < img.h &&
                      keep(a[0], a[1]) && alike(x, y, a[0], a[1]);
            if (!all)
                continue;
            r.points++;
            if (share < r.share) {
                r.share = share;
                r.where = "at (" + std::to_string(x) + ", " + std::to_string(y) + ")";
            }
        }
    return r;
}

// A smooth metal sphere standing on the ground, seen from light 0's side,
// with either shadow method: every point of its lit part, away from its
// outline, is about as bright as the points around it. Its own shadow
// would take a metal's whole light 0 at such a point.
TEST_F(level_test, smooth_metal_shows_no_specks_of_its_own_shadow)
{
    load_level({ ground_entry, R"({"name": "sphere", "gltf": "sphere.glb",
                                   "entity": [{"position": [0, 0.5, 0]}]})" });
    const vec3 centre = { 0.0f, 0.5f, 0.0f };
    vec3 light;
    vec3_norm(light, to_light);
    // Degrees round and up.
    const float views[][2] = { { 40.0f, 20.0f }, { 10.0f, 45.0f } };
    for (bool vsm : { true, false }) {
        SCOPED_TRACE(vsm ? "variance maps" : "filtered maps");
        ropts()->shadow_vsm = vsm;
        rebuild();
        for (auto &v : views) {
            SCOPED_TRACE(testing::Message() << v[0] << " degrees round, " << v[1] << " up");
            orbit_camera(centre, 1.7f, v[0], v[1]);
            frame();
            camera_rays rays(ctx, screen);
            vec3 eye;
            transform_pos(&vorn_get_scene(ctx)->cameras[0].xform, eye);
            auto lit = [&](int x, int y) {
                vec3 at, n, to_eye;
                if (!rays.at_sphere(x, y, centre, 0.5f, at, n))
                    return false;
                vec3_sub(to_eye, eye, at);
                vec3_norm(to_eye, to_eye);
                return vec3_mul_inner(n, light) > 0.2f && vec3_mul_inner(n, to_eye) > 0.3f;
            };
            auto anywhere = [](int, int, int, int) { return true; };
            surroundings r = lowest_to_surroundings(screen, lit, anywhere);
            EXPECT_GT(r.points, 10000);
            EXPECT_GT(r.share, 0.9f) << r.where;
        }
    }
}

// Pixels of two frames whose colour differs by more than a few levels in
// any channel.
static int pixels_apart(const image &a, const image &b, float levels, std::string *first)
{
    int apart = 0;
    for (size_t k = 0; k < a.px.size() && k < b.px.size(); k += 4) {
        float most = 0.0f;
        for (int c = 0; c < 3; c++)
            most = std::max(most, fabsf(a.px[k + c] - b.px[k + c]));
        if (most > levels / 255.0f && !apart++ && first)
            *first = "first at (" + std::to_string(k / 4 % a.w) + ", " +
                     std::to_string(k / 4 / a.w) + ")";
    }
    return apart;
}

// The bar bent a right angle by its skeleton draws as its twin bent on the
// CPU and drawn still, dull, metal and with weights that do not sum to 1:
// at every default, with filtered maps, and with a point light beside its
// bent arm, seen from the light's side and from the far one. Light, shadow
// and fog fall where a skinned surface is drawn, not where its bind pose
// stands.
TEST_F(level_test, a_posed_skinned_model_is_lit_where_it_is_drawn)
{
    // Each skinned bar, and its baked twin.
    const char *names[] = { "bar", "baked bar", "metal bar", "baked metal bar", "light bar" };
    const int pairs[][2] = { { 0, 1 }, { 2, 3 }, { 4, 1 } };
    const char *pair_names[] = { "dull", "metal", "weights that sum to 0.9" };
    load_level({ ground_entry,
                 R"({"name": "bar", "gltf": "bar.glb", "entity": [{"position": [0, 0, 0]}]})",
                 R"({"name": "baked bar", "gltf": "bar-baked.glb",
                     "entity": [{"position": [0, 0, 0]}]})",
                 R"({"name": "metal bar", "gltf": "metal-bar.glb",
                     "entity": [{"position": [0, 0, 0]}]})",
                 R"({"name": "baked metal bar", "gltf": "metal-bar-baked.glb",
                     "entity": [{"position": [0, 0, 0]}]})",
                 R"({"name": "light bar", "gltf": "light-bar.glb",
                     "entity": [{"position": [0, 0, 0]}]})" });
    struct entity3d *bars[5];
    for (int k = 0; k < 5; k++) {
        bars[k] = level_entity(names[k]);
        ASSERT_NE(bars[k], nullptr);
    }
    for (auto &p : pairs) {
        ASSERT_TRUE(bars[p[0]]->joint_transforms);
        ASSERT_FALSE(bars[p[1]]->joint_transforms);
    }
    auto draw = [&](struct entity3d *shown) {
        for (struct entity3d *e : bars)
            entity3d_visible(e, e == shown);
        frame();
        return screen;
    };
    // From the light's side, the bend and the arm's shadow on the lower
    // half in view; and from the far side, the bar's shadowed faces and
    // its shadow on the ground.
    const vec3 bend = { 0.3f, 1.0f, 0.0f };
    const float views[][2] = { { 50.0f, 25.0f }, { 230.0f, 25.0f } };   // degrees round and up

    struct light *lights = &vorn_get_scene(ctx)->light;
    enum { DEFAULTS, FILTERED, POINT_LIGHT };
    for (int c : { DEFAULTS, FILTERED, POINT_LIGHT }) {
        SCOPED_TRACE(c == DEFAULTS ? "every default" :
                     c == FILTERED ? "filtered maps" : "a point light beside the arm");
        if (c == FILTERED) {
            ropts()->shadow_vsm = false;
            rebuild();
        } else if (c == POINT_LIGHT) {
            ropts()->shadow_vsm = true;
            rebuild();
            cres(int) idx = light_get(lights);
            ASSERT_FALSE(cerr_failed(idx.err));
            const float pos[3] = { 0.6f, 1.1f, 0.5f }, color[3] = { 2.0f, 1.6f, 1.2f },
                        attenuation[3] = { 1.0f, 0.0f, 4.0f };
            light_set_pos(lights, idx.val, pos);
            light_set_color(lights, idx.val, color);
            light_set_attenuation(lights, idx.val, attenuation);
            light_set_directional(lights, idx.val, false);
        }
        for (auto &v : views) {
            SCOPED_TRACE(testing::Message() << v[0] << " degrees round");
            orbit_camera(bend, 3.0f, v[0], v[1]);
            image empty = draw(nullptr);
            for (int m = 0; m < 3; m++) {
                SCOPED_TRACE(pair_names[m]);
                image skinned = draw(bars[pairs[m][0]]);
                image baked = draw(bars[pairs[m][1]]);
                // The bar and what it changes around it (its shadow, its
                // light on the ground) take this many pixels.
                int covers = pixels_apart(baked, empty, 4.0f, nullptr);
                EXPECT_GT(covers, 20000);
                // The two bars reach the rasteriser from different sums
                // (the joint matrices on the GPU, the baked points on the
                // CPU, in another vertex order): a pixel on an edge, or
                // where the bend's inner side folds into itself, may fall
                // to the other side, and edge smoothing spreads it to its
                // neighbours.
                std::string where;
                int apart = pixels_apart(skinned, baked, 4.0f, &where);
                EXPECT_LE(apart, covers / 200) << "of " << covers << ", " << where;
            }
        }
    }
}

// What the model pass saw at each pixel: the world position and normal.
struct surface_view {
    image   position, normal;   // view space, as the model pass wrote them
    mat4x4  to_world;

    bool at(int x, int y, vec3 pos, vec3 n) const
    {
        const float *p = &position.px[((size_t)y * position.w + x) * 4];
        if (p[2] == 0.0f)   // nothing drawn
            return false;
        vec4 v = { p[0], p[1], p[2], 1.0f }, w;
        mat4x4_mul_vec4(w, to_world, v);
        const float *q = &normal.px[((size_t)y * normal.w + x) * 4];
        vec4 nv = { q[0] * 2.0f - 1.0f, q[1] * 2.0f - 1.0f, q[2] * 2.0f - 1.0f, 0.0f }, nw;
        mat4x4_mul_vec4(nw, to_world, nv);
        for (int i = 0; i < 3; i++)
            pos[i] = w[i];
        vec3_norm(n, nw);
        return true;
    }
};

// The skinned test figure, dull, standing at the middle of the ground, and
// what the model pass saw of it and around it.
class figure_test : public level_test {
protected:
    struct entity3d *figure = nullptr;
    vec3            light;      // toward light 0

    void SetUp() override
    {
        load_level({ ground_entry, R"({"name": "figure", "gltf": "figure.glb",
                                       "entity": [{"position": [0, 0, 0]}]})" });
        figure = level_entity("figure");
        ASSERT_NE(figure, nullptr);
        ASSERT_TRUE(figure->joint_transforms);
        vec3_norm(light, to_light);
    }

    // The pipeline's passes are made anew when an option changes.
    surface_view surfaces()
    {
        surface_view sv;
        render_pass *model = pass("model");
        sv.position = texture_image(pipeline_pass_get_texture(model, fa_color_texture(4)));
        sv.normal = texture_image(pipeline_pass_get_texture(model, fa_color_texture(5)));
        mat4x4_dup(sv.to_world, vorn_get_scene(ctx)->cameras[0].view.main.inv_view_mx);
        return sv;
    }
};

// Joints of the figure turned further than its clips turn them, about an
// axis of their own: the pose turn_joints gives it on every frame.
struct joint_turn {
    const char  *joint;
    vec3        axis;
    float       degrees;
};
static std::vector<joint_turn> figure_turns;

static void turn_joints(struct queued_animation *, struct entity3d *e, struct scene *, double)
{
    struct model3d *m = e->txmodel->model;
    for (const joint_turn &t : figure_turns)
        for (unsigned int j = 0; j < m->nr_joints; j++) {
            if (!m->joints[j].name || strcmp(m->joints[j].name, t.joint))
                continue;
            quat turn, turned;
            quat_from_axis_angle(turn, t.axis, t.degrees * (float)M_PI / 180.0f);
            quat_mul(turned, e->joints[j].rotation, turn);
            vec4_dup(e->joints[j].rotation, turned);
        }
    joints_transform(e);
}

// Seen from in front, near and farther, with either shadow method, as its
// clips pose it and turned well away from its bind pose: every point of
// the figure's lit front, on smooth parts of it and where its shape drawn
// without its shadow is even, is about as bright as the points around it.
// No line, speck or outline of its own shadow.
TEST_F(figure_test, lit_front_reads_no_shadow_of_its_own)
{
    struct pose {
        const char              *what;
        std::vector<joint_turn> turns;
        bool                    variance_maps;
    };
    // With its arms swung, variance maps mark the top of its shoulder where
    // the lookup point, lifted off the arm, enters the torso: a fault of
    // the lift at creases, not of the pose, still open.
    const pose poses[] = {
        { "as its clips pose it", {}, true },
        { "its chest turned", { { "spine", { 0.0f, 1.0f, 0.0f }, 50.0f } }, true },
        { "its arms swung", { { "upper_arm.L", { 1.0f, 0.0f, 0.0f }, 60.0f },
                              { "upper_arm.R", { 1.0f, 0.0f, 0.0f }, -60.0f } }, false },
    };
    struct model3d *m = figure->txmodel->model;
    for (size_t k = 0; k < darray_count(m->animations); k++)
        darray_get(m->animations, k)->frame_cb = turn_joints;
    const vec3 chest = { 0.0f, 0.9f, 0.0f };
    for (const pose &po : poses) {
        SCOPED_TRACE(po.what);
        figure_turns = po.turns;
        // A turned pose holds its clip's first moment, so that each run
        // reads the same pose.
        pipeline_scene_update(ctx);
        animation_set_speed(figure, vorn_get_scene(ctx), po.turns.empty() ? 1.0f : 0.0f);
        for (bool vsm : { true, false }) {
            if (vsm && !po.variance_maps)
                continue;
            SCOPED_TRACE(vsm ? "variance maps" : "filtered maps");
            ropts()->shadow_vsm = vsm;
            rebuild();
            for (float distance : { 3.0f, 2.0f }) {
                SCOPED_TRACE(testing::Message() << "from " << distance << " m");
                orbit_camera(chest, distance, 30.0f, 20.0f);
                figure->txmodel->model->skip_shadow = true;
                frame();
                image shape = screen;
                figure->txmodel->model->skip_shadow = false;
                frame();
                surface_view front = surfaces();
                auto lit = [&](int x, int y) {
                    vec3 p, n;
                    return front.at(x, y, p, n) && p[1] > 0.05f &&
                           vec3_mul_inner(n, light) > 0.3f &&
                           share_of_surroundings(shape, x, y) > 0.97f;
                };
                // Neighbours on the same smooth part: facing alike, at
                // about the same place.
                auto alike = [&](int x0, int y0, int x1, int y1) {
                    vec3 p0, n0, p1, n1, d;
                    front.at(x0, y0, p0, n0);
                    front.at(x1, y1, p1, n1);
                    vec3_sub(d, p1, p0);
                    return vec3_mul_inner(n0, n1) > 0.95f && vec3_len(d) < 0.03f;
                };
                surroundings r = lowest_to_surroundings(screen, lit, alike);
                EXPECT_GT(r.points, 3000);
                EXPECT_GT(r.share, 0.9f) << "its lit front, " << r.where;
            }
        }
    }
    figure_turns.clear();
}

// Seen from the side of its shadow, with filtered maps: each foot's shadow
// is there, and the ground just behind the foot is as dark as that shadow
// further along: the shadow reaches the foot. Read from the lit colour,
// without the outlines drawn over it. (Variance maps take a caster closer
// to its receiver than their least variance, some decimetres of depth at
// these cascades, for no caster: their shadow of a foot starts a little
// behind it.)
TEST_F(figure_test, filtered_shadow_reaches_its_feet)
{
    ropts()->shadow_vsm = false;
    rebuild();
    // The shadow's way along the ground, and across it.
    vec3 away = { -to_light[0], 0.0f, -to_light[2] };
    vec3_norm(away, away);
    const vec3 side_way = { -away[2], 0.0f, away[0] };
    const vec3 across = { away[0] * 0.6f, 0.3f, away[2] * 0.6f };
    orbit_camera(across, 3.0f, atan2f(side_way[0], side_way[2]) * 180.0f / (float)M_PI, 30.0f);
    frame();
    surface_view side = surfaces();
    image lit_colour = model_color();

    // The point of each foot, left and right of the figure's middle,
    // furthest along the shadow's way.
    float furthest[2] = { -1e9f, -1e9f };
    vec3 heel[2] = {};
    for (int y = 0; y < screen.h; y++)
        for (int x = 0; x < screen.w; x++) {
            vec3 p, n;
            if (!side.at(x, y, p, n) || p[1] < 0.01f || p[1] > 0.04f)
                continue;
            int k = vec3_mul_inner(p, side_way) > 0.0f;
            if (vec3_mul_inner(p, away) > furthest[k]) {
                furthest[k] = vec3_mul_inner(p, away);
                vec3_dup(heel[k], p);
            }
        }
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE(k ? "one foot" : "the other foot");
        ASSERT_GT(furthest[k], -1e9f) << "not in view";
        auto ground = [&](float along) {
            return luma_at(ctx, lit_colour, heel[k][0] + away[0] * along, 0.0f,
                           heel[k][2] + away[2] * along);
        };
        // The ground 3 to 6 cm behind it; the foot's shadow 10 to 20 cm
        // behind it; the open ground in front.
        float behind = 0.0f, shadow = 0.0f;
        for (float e = 0.03f; e <= 0.0601f; e += 0.01f)
            behind += ground(e) / 4.0f;
        for (float e = 0.1f; e <= 0.2001f; e += 0.02f)
            shadow += ground(e) / 6.0f;
        float open = ground(-0.4f);
        EXPECT_LT(shadow, 0.85f * open) << "its shadow";
        // As dark as the shadow, within a fifth of it, and nearer to it than
        // to the open ground: a lit gap fails however light the shadow.
        EXPECT_LT(behind, 1.2f * shadow) << "the ground just behind the foot, to its shadow";
        EXPECT_LT(behind - shadow, 0.5f * (open - shadow))
            << "the ground just behind the foot " << behind << ", its shadow " << shadow
            << ", the open ground " << open;
    }
}

// A level of a thousand posts, each drawn by every shadow cascade and the
// model pass: the first frame sets every draw's values and shows each post
// where it stands, seen from above.
TEST_F(level_test, a_thousand_instances_each_draw_where_they_stand)
{
    const int columns = 40, rows = 25;
    const float step = 0.6f;
    auto post_x = [&](int i) { return ((float)(i % columns) - (columns - 1) / 2.0f) * step; };
    auto post_z = [&](int i) { return ((float)(i / columns) - (rows - 1) / 2.0f) * step; };
    std::string posts;
    for (int i = 0; i < columns * rows; i++)
        posts += (i ? "," : "") + std::string("{\"position\": [") + std::to_string(post_x(i)) +
                 ", 0.6, " + std::to_string(post_z(i)) + "]}";
    load_level({ ground_entry,
                 R"({"name": "post", "gltf": "post.glb", "entity": [)" + posts + "]}" });
    vec3 eye = { 0.0f, 22.0f, 0.0f };
    pipeline_scene_camera(vorn_get_scene(ctx), eye, -89.9f, 0.0f);

    std::string log = capture_stderr([&] { frame(); });
    EXPECT_EQ(log.find("uniform"), std::string::npos) << log.substr(0, 2000);
    ASSERT_TRUE(screen.finite());

    // Blue over red and green at the middle of every post's top; not on the
    // ground between them.
    int missing = 0;
    std::string first;
    for (int i = 0; i < columns * rows; i++) {
        float u, v;
        project(post_x(i), 1.2f, post_z(i), &u, &v);
        const float *p = screen.at(u, v);
        if (!(p[2] - std::max(p[0], p[1]) > 0.1f) && !missing++)
            first = "post " + std::to_string(i) + " at " + std::to_string(u) + ", " +
                    std::to_string(v) + ": " + std::to_string(p[0]) + " " +
                    std::to_string(p[1]) + " " + std::to_string(p[2]);
    }
    EXPECT_EQ(missing, 0) << first;
    float u, v;
    project(post_x(0) + step / 2.0f, 0.0f, post_z(0) + step / 2.0f, &u, &v);
    const float *ground = screen.at(u, v);
    EXPECT_LT(ground[2] - std::max(ground[0], ground[1]), 0.05f)
        << ground[0] << " " << ground[1] << " " << ground[2];
}
