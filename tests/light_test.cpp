// Tests for core/light: taking lights up to the table's end, the setters'
// reach within the shader-shaped arrays, and stray indices.
#include <gtest/gtest.h>

#include "core/light.h"

#include <cstring>
#include <memory>

// The table is large (32 views); keep it off the stack.
static std::unique_ptr<struct light> new_table()
{
    auto light = std::make_unique<struct light>();
    memset(light.get(), 0, sizeof(struct light));
    return light;
}

TEST(light, get_until_full)
{
    auto light = new_table();

    for (int i = 0; i < LIGHTS_MAX; i++) {
        cres(int) res = light_get(light.get());
        ASSERT_EQ(res.err.err, CERR_OK) << i;
        EXPECT_EQ(res.val, i);
        EXPECT_EQ(light->nr_lights, i + 1);
    }

    for (int extra = 0; extra < 2; extra++) {
        cres(int) res = light_get(light.get());
        EXPECT_EQ(res.err.err, CERR_TOO_LARGE);
        EXPECT_EQ(light->nr_lights, LIGHTS_MAX);
    }
}

// A taken slot keeps what it held before; taking resets nothing.
TEST(light, get_keeps_slot_values)
{
    auto light = new_table();
    const float att[3] = { 1, 0, 0 }, col[3] = { 0.5f, 0.25f, 2 };

    for (int i = 0; i < LIGHTS_MAX; i++) {
        light_set_attenuation(light.get(), i, att);
        light_set_directional(light.get(), i, true);
    }
    light_set_color(light.get(), 1, col);

    cres(int) a = light_get(light.get());
    cres(int) b = light_get(light.get());
    ASSERT_EQ(a.val, 0);
    ASSERT_EQ(b.val, 1);

    const float zero[3] = {};
    EXPECT_EQ(memcmp(&light->color[0], zero, sizeof(zero)), 0);
    EXPECT_EQ(memcmp(&light->attenuation[0], att, sizeof(att)), 0);
    EXPECT_EQ(light->directional[0], 1);
    EXPECT_EQ(memcmp(&light->pos[0], zero, sizeof(zero)), 0);
    EXPECT_EQ(memcmp(&light->dir[0], zero, sizeof(zero)), 0);
    EXPECT_EQ(memcmp(&light->color[3], col, sizeof(col)), 0);
}

// Each per-light setter writes its three floats at 3i and nothing else;
// indices outside the table change nothing at all.
TEST(light, setters_reach)
{
    struct setter {
        const char *name;
        void (*set)(struct light *, int, const float *);
        size_t offset;
    } setters[] = {
        { "pos", light_set_pos, offsetof(struct light, pos) },
        { "color", light_set_color, offsetof(struct light, color) },
        { "attenuation", light_set_attenuation, offsetof(struct light, attenuation) },
    };
    const int indices[] = { 0, 5, LIGHTS_MAX - 1, LIGHTS_MAX, LIGHTS_MAX + 7, -1, -1000 };
    const float v[3] = { 1.5f, -2.5f, 3.25f };

    for (auto &s : setters) {
        for (int idx : indices) {
            auto light = new_table();
            auto before = new_table();

            s.set(light.get(), idx, v);

            auto *arr = (float *)((char *)light.get() + s.offset);
            auto *ref = (float *)((char *)before.get() + s.offset);
            bool inside = idx >= 0 && idx < LIGHTS_MAX;
            if (inside) {
                EXPECT_EQ(memcmp(&arr[idx * 3], v, sizeof(v)), 0) << s.name << " " << idx;
                memcpy(&ref[idx * 3], v, sizeof(v));
            }
            EXPECT_EQ(memcmp(light.get(), before.get(), sizeof(struct light)), 0)
                << s.name << " " << idx << " wrote elsewhere";
        }
    }
}

TEST(light, set_directional)
{
    const struct {
        int     idx;
        bool    value;
        int     want;   // -1: nothing changes
    } cases[] = {
        { 0, true, 1 },
        { 0, false, 0 },
        { 31, true, 1 },
        { 32, true, -1 },
        { -1, true, -1 },
    };

    for (auto &c : cases) {
        auto light = new_table();
        auto before = new_table();
        // start from the other value, so the store is seen
        for (int i = 0; i < LIGHTS_MAX; i++)
            light->directional[i] = before->directional[i] = c.value ? 0 : 1;

        light_set_directional(light.get(), c.idx, c.value);
        if (c.want >= 0) {
            EXPECT_EQ(light->directional[c.idx], c.want) << c.idx;
            before->directional[c.idx] = c.want;
        }
        EXPECT_EQ(memcmp(light.get(), before.get(), sizeof(struct light)), 0) << c.idx;
    }
}

TEST(light, scene_wide_colours)
{
    auto light = new_table();
    const float amb[3] = { 0.1f, 0.2f, 0.3f }, tint[3] = { 0.4f, 0.5f, 0.6f };

    light_set_ambient(light.get(), amb);
    light_set_shadow_tint(light.get(), tint);
    EXPECT_EQ(memcmp(light->ambient, amb, sizeof(amb)), 0);
    EXPECT_EQ(memcmp(light->shadow_tint, tint, sizeof(tint)), 0);
    // the per-light arrays stay untouched
    auto before = new_table();
    memcpy(before->ambient, amb, sizeof(amb));
    memcpy(before->shadow_tint, tint, sizeof(tint));
    EXPECT_EQ(memcmp(light.get(), before.get(), sizeof(struct light)), 0);
}

// The arrays are handed to the shader as they are: three floats or one int
// per light, 32 entries, no padding.
static_assert(sizeof(((struct light *)0)->pos) == LIGHTS_MAX * 3 * sizeof(float));
static_assert(sizeof(((struct light *)0)->directional) == LIGHTS_MAX * sizeof(int));
