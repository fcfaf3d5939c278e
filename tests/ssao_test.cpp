// SSAO kernel and noise on a real GL context (tools/with-display.sh): the
// values drawn from drand48 and their order, the noise texture as the GPU
// holds it, set-up and tear-down that happen once, the uniforms written for
// a target size, and a noise texture that cannot be made.
#include <gtest/gtest.h>

#include "core/ssao.h"

#include "gl_test_fixture.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

// The same arithmetic as the module, on the same drand48 sequence: noise
// first (two values per texel), then the kernel (three per sample).
struct expected_values {
    std::vector<float> noise;   // x, y per texel
    std::vector<float> kernel;  // x, y, z per sample

    // Reseeds the global generator and leaves it just past the last value used, so the caller's
    // next drand48() is the one that must follow a set-up from the same seed.
    explicit expected_values(unsigned short seed[3])
    {
        seed48(seed);
        for (int i = 0; i < SSAO_NOISE_DIM * SSAO_NOISE_DIM; i++) {
            // Separate declarators are evaluated left to right, so a is drawn before b. As
            // arguments of one call their order would be unspecified.
            double a = drand48(), b = drand48();
            float x = (float)(2.0 * a - 1.0), y = (float)(2.0 * b - 1.0);
            float len = std::sqrt(x * x + y * y);
            // A zero vector is kept as it is, since dividing by its length would give NaN.
            noise.push_back(len ? x / len : x);
            noise.push_back(len ? y / len : y);
        }
        for (int i = 0; i < SSAO_KERNEL_SIZE; i++) {
            double a = drand48(), b = drand48(), c = drand48();
            // Only x and y are stretched to -1..1; z stays in 0..1, which keeps the sample in the
            // upper half.
            float v[3] = { (float)(2.0 * a - 1.0), (float)(2.0 * b - 1.0), (float)c };
            float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            float s = (float)i / 64.0f;
            // Blends from 0.1 to 1 by the square of s, which gathers samples near the origin. For
            // i = 32, s is 0.5 and the scale is 0.1 * 0.75 + 0.25 = 0.325.
            float scale = 0.1f * (1.0f - s * s) + s * s;
            for (float c3 : v)
                kernel.push_back((len ? c3 / len : c3) * scale);
        }
    }
};

class ssao_fixture : public gl_fixture {
protected:
    ssao_state      ssao = {};

    void SetUp() override
    {
        gl_open(32, 32, "ssao test");
    }

    void TearDown() override
    {
        if (!win)
            return;
        // Must come before gl_close, as the texture can only be deleted while its context lives. A
        // test that has already called ssao_done is fine: a second call does nothing.
        ssao_done(&ssao);
        gl_close();
    }

    std::vector<float> noise_texels()
    {
        struct texture *tex = gl_texture(&ssao.noise);
        std::vector<float> texels(SSAO_NOISE_DIM * SSAO_NOISE_DIM * 2);
        // Reads level 0 back from the GPU as two floats per texel. The size argument is in bytes:
        // 16 * 16 * 2 floats make 2048.
        glGetTextureImage(tex->texture, 0, GL_RG, GL_FLOAT, (GLsizei)(texels.size() * sizeof(float)),
                          texels.data());
        return texels;
    }
};

TEST_F(ssao_fixture, kernel_and_noise_follow_the_drand48_sequence)
{
    unsigned short seed[3] = { 0x1234, 0x5678, 0x9abc };
    expected_values want(seed);
    // The 705th value of the sequence, after 512 for the noise and 192 for the kernel. Drawing one
    // value more or fewer in ssao_init would make the later comparison fail.
    double next_after = drand48();

    seed48(seed);
    ssao_init(&rt, &ssao);
    ASSERT_TRUE(ssao.initialized);
    // 512 values for the noise and 192 for the kernel, no more.
    EXPECT_EQ(drand48(), next_after);

    for (int i = 0; i < SSAO_KERNEL_SIZE; i++)
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(ssao.kernel[i][c], want.kernel[i * 3 + c], 1e-6) << i << "." << c;

    std::vector<float> texels = noise_texels();
    for (size_t i = 0; i < texels.size(); i++)
        EXPECT_NEAR(texels[i], want.noise[i], 1e-6) << "texel " << i / 2;
}

TEST_F(ssao_fixture, kernel_in_upper_half_with_growing_length)
{
    ssao_init(&rt, &ssao);
    ASSERT_TRUE(ssao.initialized);

    for (int i = 0; i < SSAO_KERNEL_SIZE; i++) {
        float *k = ssao.kernel[i];
        float s = (float)i / 64.0f;
        EXPECT_GE(k[2], 0.0f) << i;
        // The direction is normalised before scaling, so the length of a sample is its scale,
        // whatever values were drawn.
        EXPECT_NEAR(std::sqrt(k[0] * k[0] + k[1] * k[1] + k[2] * k[2]),
                    0.1f * (1.0f - s * s) + s * s, 1e-5) << i;
    }

    // Fixed lengths that don't repeat the formula, so a mistake copied into both the module and
    // the loop above would still show. For 63, s * s is about 0.968994, and 0.1 * 0.031006 +
    // 0.968994 gives 0.972094.
    static const struct { int index; float length; } marks[] = {
        { 0, 0.1f }, { 32, 0.325f }, { 63, 0.972094f },
    };
    for (auto &m : marks) {
        float *k = ssao.kernel[m.index];
        EXPECT_NEAR(std::sqrt(k[0] * k[0] + k[1] * k[1] + k[2] * k[2]), m.length, 1e-4)
            << m.index;
    }
}

TEST_F(ssao_fixture, noise_texture_is_unit_vectors_tiled_nearest)
{
    ssao_init(&rt, &ssao);
    ASSERT_TRUE(ssao.initialized);

    unsigned int w = 0, h = 0;
    texture_get_dimesnions(&ssao.noise, &w, &h);
    // A literal instead of SSAO_NOISE_DIM, because the noise scales expected in the upload test
    // are target sizes divided by 16.
    EXPECT_EQ(w, 16u);
    EXPECT_EQ(h, 16u);

    struct texture *tex = gl_texture(&ssao.noise);
    EXPECT_EQ(tex->format, TEX_FMT_RG32F);
    GLint internal = 0;
    // Asks the driver as well, since tex->format is only the engine's own record.
    glGetTextureLevelParameteriv(tex->texture, 0, GL_TEXTURE_INTERNAL_FORMAT, &internal);
    EXPECT_EQ(internal, GL_RG32F);

    // Repeat lets the small texture tile across the target; nearest keeps neighbouring vectors
    // from being blended into ones shorter than unit length.
    static const struct { GLenum pname; GLint value; } params[] = {
        { GL_TEXTURE_WRAP_S, GL_REPEAT }, { GL_TEXTURE_WRAP_T, GL_REPEAT },
        { GL_TEXTURE_MIN_FILTER, GL_NEAREST }, { GL_TEXTURE_MAG_FILTER, GL_NEAREST },
    };
    for (auto &p : params) {
        GLint v = 0;
        glGetSamplerParameteriv(tex->sampler, p.pname, &v);
        EXPECT_EQ(v, p.value) << std::hex << p.pname;
    }

    std::vector<float> texels = noise_texels();
    for (size_t i = 0; i < texels.size(); i += 2) {
        float len = std::sqrt(texels[i] * texels[i] + texels[i + 1] * texels[i + 1]);
        // A zero vector cannot be normalised and is left at zero, so it is exempt from the length
        // check.
        if (len) {
            EXPECT_NEAR(len, 1.0f, 1e-5) << "texel " << i / 2;
        }
    }
}

TEST_F(ssao_fixture, init_and_done_happen_once)
{
    ssao_init(&rt, &ssao);
    ASSERT_TRUE(ssao.initialized);
    GLuint image = gl_texture(&ssao.noise)->texture;
    // Copied out, because the last set-up in this test overwrites the kernel in place.
    vec3 first;
    memcpy(first, ssao.kernel[5], sizeof(first));

    // A second set-up draws nothing and makes no second texture.
    srand48(7);
    // The first value after this seed. Seeding again and getting it after ssao_init proves that
    // the call in between drew nothing.
    double seq = drand48();
    srand48(7);
    ssao_init(&rt, &ssao);
    EXPECT_EQ(drand48(), seq);
    EXPECT_EQ(gl_texture(&ssao.noise)->texture, image);
    EXPECT_EQ(memcmp(first, ssao.kernel[5], sizeof(first)), 0);

    ssao_done(&ssao);
    EXPECT_FALSE(ssao.initialized);
    EXPECT_FALSE(texture_loaded(&ssao.noise));
    // The texture name itself must be gone from GL, not just the loaded flag cleared.
    EXPECT_FALSE(glIsTexture(image));
    std::string err = capture_stderr([&] { ssao_done(&ssao); });
    EXPECT_EQ(err, "");
    EXPECT_FALSE(ssao.initialized);

    // Off and on again: a new texture and new values.
    ssao_init(&rt, &ssao);
    EXPECT_TRUE(ssao.initialized);
    EXPECT_TRUE(texture_loaded(&ssao.noise));
    EXPECT_NE(memcmp(first, ssao.kernel[5], sizeof(first)), 0);
}

TEST_F(ssao_fixture, upload_writes_kernel_and_noise_scale_for_the_target)
{
    cres(struct shader_prog *) res = shader_prog_find_get(ctx, &list, "ssao");
    // Stops the test here on a failed lookup, before res.val is used.
    ASSERT_FALSE(cerr_failed(res.err));
    struct shader_prog *prog = res.val;

    static const vec2 zero = { 0, 0 };
    // Nothing is written before set-up.
    ssao_upload(&ssao, prog, 320, 180);
    EXPECT_EQ(memcmp(var_bytes(UNIFORM_SSAO_NOISE_SCALE), zero, sizeof(zero)), 0);

    ssao_init(&rt, &ssao);
    ASSERT_TRUE(ssao.initialized);

    // Each scale is the target size divided by 16, so one noise texel covers one pixel: 180 / 16 =
    // 11.25. Dividing by a power of two is exact here, which allows EXPECT_EQ, and the 1x15 row
    // shows that fractions below one survive.
    static const struct { unsigned int w, h; float sx, sy; } sizes[] = {
        { 320, 180, 20.0f, 11.25f },
        { 1280, 720, 80.0f, 45.0f },
        { 1, 15, 0.0625f, 0.9375f },
    };
    for (auto &s : sizes) {
        ssao_upload(&ssao, prog, s.w, s.h);
        const float *scale = var_bytes(UNIFORM_SSAO_NOISE_SCALE);
        EXPECT_EQ(scale[0], s.sx) << s.w << "x" << s.h;
        EXPECT_EQ(scale[1], s.sy) << s.w << "x" << s.h;
    }

    // std140 arrays of vec3 step 16 bytes per element.
    const float *kernel = var_bytes(UNIFORM_SSAO_KERNEL);
    // The index steps four floats per sample and skips the padding: y of sample 2 is float 2 * 4 +
    // 1 = 9.
    for (int i = 0; i < SSAO_KERNEL_SIZE; i++)
        for (int c = 0; c < 3; c++)
            EXPECT_EQ(kernel[i * 4 + c], ssao.kernel[i][c]) << i << "." << c;

    ref_put(prog);
}

TEST_F(ssao_fixture, failed_noise_texture_leaves_the_state_uninitialised)
{
    // NULL in place of the renderer makes the texture creation fail; both its own error and the
    // one from ssao_init must reach the log.
    std::string err = capture_stderr([&] { ssao_init(NULL, &ssao); });
    EXPECT_NE(err.find("] couldn't initialize SSAO noise texture\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[invalid arguments at "), std::string::npos) << err;
    EXPECT_FALSE(ssao.initialized);

    cres(struct shader_prog *) res = shader_prog_find_get(ctx, &list, "ssao");
    ASSERT_FALSE(cerr_failed(res.err));
    static const vec2 zero = { 0, 0 };
    // The program is valid here, so a scale that stays zero shows that the uninitialised state
    // alone stops the upload.
    ssao_upload(&ssao, res.val, 320, 180);
    EXPECT_EQ(memcmp(var_bytes(UNIFORM_SSAO_NOISE_SCALE), zero, sizeof(zero)), 0);
    ref_put(res.val);

    // The next set-up tries again.
    ssao_init(&rt, &ssao);
    EXPECT_TRUE(ssao.initialized);
    EXPECT_TRUE(texture_loaded(&ssao.noise));
}
