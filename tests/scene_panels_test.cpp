// Tests for the scene's debug panels over a loaded level: the scene
// parameters, the entity inspector with its model picker and tabs, the
// characters and light panels, and the frusta drawing; the inspector's
// delete rules and its skeleton and box draws.
//
// The engine runs with a window and physics but without its own debug UI;
// the UI test harness drives the debug UI frames.
#include <gtest/gtest.h>

#include "core/character.h"
#include "core/json.h"
#include "core/messagebus.h"
#include "core/physics.h"
#include "core/scene.h"
#include "core/vorn.h"
#include "tests/engine_test_config.h"
#include "tests/scene_lookup.h"
#include "tests/test_capture.h"
#include "tests/test_files.h"
#include "tests/ui_test_harness.h"

#include <epoxy/gl.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

int record_draw(struct vorn_context *, struct message *m, void *data)
{
    ((std::vector<struct message_debug_draw> *)data)->push_back(m->debug);
    return 0;
}

const enum debug_modules scene_modules[] = {
    DEBUG_SCENE_PARAMETERS, DEBUG_CHARACTERS, DEBUG_ENTITY_INSPECTOR, DEBUG_LIGHT_POSITION,
};

class panels_test : public ::testing::Test {
protected:
    struct vorn_context                     *ctx = nullptr;
    struct scene                            *s = nullptr;
    std::vector<struct message_debug_draw>  draws;

    void SetUp() override
    {
        std::string tmpl = std::string(getenv("HOME")) + "/panels-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        std::string base = tmpl + "/";
        fs::create_directories(base + "asset");
        spit(base + "asset/scene.json", R"({"name": "panels", "light": [
            {"position": [0, 50, 50], "color": [0.8, 0.8, 0.8]}], "model": [
            {"name": "floor", "gltf": "test-prop.glb",
             "physics": {"type": "geom", "geom": "trimesh"},
             "entity": [{"name": "floor", "position": [0, -1, 0, 10]}]},
            {"name": "props", "gltf": "test-prop.glb",
             "entity": [{"name": "prop a", "position": [2, 0, 0, 1]},
                        {"name": "prop b", "position": [4, 0, 0, 1]}]},
            {"name": "hero", "gltf": "test-character.glb", "physics": {"geom": "capsule"},
             "character": [{"name": "hero", "position": [0, 0, 0, 1]}]}]})");

        struct vorn_config cfg = test_engine_config("panels test",
                                                    VORN_CFG_GRAPHICS | VORN_CFG_PHYSICS |
                                                    VORN_CFG_LOG_QUIET);
        cfg.base_url = base.c_str();
        auto res = vorn_init(&cfg, 0, nullptr, nullptr);
        ASSERT_FALSE(cerr_failed(res.err));
        ctx = res.val;
        s = vorn_get_scene(ctx);
        ASSERT_EQ(scene_load(s, "scene.json").err, CERR_OK);
        ASSERT_FALSE(cerr_failed(subscribe(ctx, MT_DEBUG_DRAW, record_draw, &draws)));
        while (glGetError() != GL_NO_ERROR)
            ;
    }

    void TearDown() override
    {
        for (auto mod : scene_modules)
            ui_debug_module(mod)->display = false;
        if (ctx)
            vorn_done(ctx, 0);
    }

    entity3d *entity_named(const char *name)
    {
        return scene_live_entity_named(s, name);
    }

    void show_all(bool shown)
    {
        for (auto mod : scene_modules)
            ui_debug_module(mod)->display = shown;
    }

    // Select a tab of a tab bar by its label (for the next frame).
    static void select_tab(const char *label)
    {
        ImGuiContext &g = *GImGui;
        for (int i = 0; i < g.TabBars.GetMapSize(); i++) {
            ImGuiTabBar *bar = g.TabBars.TryGetMapData(i);
            if (bar)
                bar->NextSelectedTabId = ImHashStr(label, 0, bar->ID);
        }
    }

    void update(void) { scene_update(s); }
};

} // namespace

// Hidden panels begin no window; shown ones draw their rows over the level.
TEST_F(panels_test, panels_over_a_loaded_level)
{
    ui_harness h;
    auto frame = [&] { update(); };

    show_all(false);
    h.frame(frame);
    EXPECT_FALSE(ui_window_active("scene parameters"));
    EXPECT_FALSE(ui_window_active("characters"));
    EXPECT_FALSE(ui_window_active("light position"));

    show_all(true);
    s->inspector.follow_control = true;
    h.frames(2, frame);
    EXPECT_TRUE(ui_window_active("scene parameters"));
    EXPECT_TRUE(ui_window_active("characters"));
    EXPECT_TRUE(ui_window_active("light position"));
    ImGuiWindow *ins = ui_window_containing("###entity inspector");
    ASSERT_NE(ins, nullptr);
    EXPECT_NE(strstr(ins->Name, "entity 'hero'"), nullptr) << ins->Name;

    // the log covers one window: each panel is checked in a frame of its own
    auto panel_text = [&](auto draw) {
        return h.capture([&] {
            ui_log_begin();
            draw();
            ui_log_end();
        });
    };
    std::string text = panel_text([&] { scene_parameters_debug(s, 0); });
    for (const char *row : { "near plane", "FOV", "Detach camera", "lut autoswitch",
                             "VSM shadows", "Laplace kernel size", "bloom tonemapping op:",
                             "lighting tonemapping op:", "fog color", "scene name", "save level" })
        EXPECT_NE(text.find(row), std::string::npos) << row << "\n" << text;

    text = panel_text([&] { scene_characters_debug(s); });
    EXPECT_NE(text.find("character 'hero'"), std::string::npos) << text;
    EXPECT_NE(text.find("jump forward"), std::string::npos) << text;

    text = panel_text([&] { light_debug(s); });
    EXPECT_NE(text.find("ambient light"), std::string::npos) << text;
    EXPECT_NE(text.find("light 0"), std::string::npos) << text;
    EXPECT_EQ(text.find("light 1"), std::string::npos) << text;

    // every tab of the model properties, on the character's skinned model
    for (const char *tab : { "buffers", "LODs", "textures", "joints", "material" }) {
        select_tab(tab);
        h.frame(frame);
        text = panel_text([&] { scene_entity_inspector_debug(s); });
        EXPECT_NE(text.find("switch scene control"), std::string::npos) << tab << "\n" << text;
        EXPECT_NE(text.find("skip shadow"), std::string::npos) << tab << "\n" << text;
    }
    select_tab("LODs");
    h.frame(frame);
    text = panel_text([&] { scene_entity_inspector_debug(s); });
    EXPECT_NE(text.find("vertices: "), std::string::npos) << text;

    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

// The name field and "save level" write the level back under its new name.
TEST_F(panels_test, renamed_level_is_saved)
{
    snprintf(s->name, sizeof(s->name), "renamed");
    ASSERT_FALSE(cerr_failed(scene_save(s, NULL)));
    JsonNode *saved = json_decode(slurp(s->file_name).c_str());
    ASSERT_NE(saved, nullptr);
    JsonNode *name = json_find_member(saved, "name");
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name->string_, "renamed");
    json_delete(saved);
}

TEST_F(panels_test, inspector_delete_rules)
{
    ui_harness h;
    show_all(true);
    entity3d *hero = s->control;
    ASSERT_NE(hero, nullptr);
    ASSERT_NE(hero->priv, nullptr);

    // a character's entity stays
    std::string log = capture_stderr([&] { EXPECT_FALSE(scene_inspector_delete(s, hero)); });
    EXPECT_NE(log.find("belongs to a character"), std::string::npos) << log;
    EXPECT_TRUE(entity3d_matches(hero, ENTITY3D_ALIVE));

    // one of two: the other is inspected
    entity3d *a = entity_named("prop a"), *b = entity_named("prop b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    s->inspector.entity = a;
    EXPECT_TRUE(scene_inspector_delete(s, a));
    EXPECT_EQ(s->inspector.entity, b);
    h.frames(2, [&] { update(); });

    // a controlled entity hands control to the character first; the last
    // entity of its model moves the inspector to the controlled one
    s->control = b;
    s->inspector.entity = b;
    EXPECT_TRUE(scene_inspector_delete(s, b));
    EXPECT_EQ(s->control, hero);
    EXPECT_EQ(s->inspector.entity, hero);
    h.frames(2, [&] { update(); });

    // with nothing controlled the inspector is left with nothing, and draws
    entity3d *floor = entity_named("floor");
    ASSERT_NE(floor, nullptr);
    s->control = nullptr;
    s->inspector.entity = floor;
    EXPECT_TRUE(scene_inspector_delete(s, floor));
    EXPECT_EQ(s->inspector.entity, nullptr);
    h.frames(2, [&] { update(); });
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

// The skeleton and box draws; a highlight left past the model's joints
// highlights nothing.
TEST_F(panels_test, inspector_draws)
{
    ui_harness h;
    show_all(true);
    entity3d *hero = s->control;
    ASSERT_NE(hero, nullptr);
    struct model3d *m = hero->txmodel->model;
    ASSERT_GT(m->nr_joints, 1u);

    s->inspector.entity = hero;
    s->inspector.draw_armature = true;
    s->inspector.draw_aabb = true;

    struct {
        int     hl;
        size_t  red;
    } cases[] = { { 1, 1 }, { (int)m->nr_joints, 0 }, { 100000, 0 }, { -1, 0 } };
    for (auto &tc : cases) {
        s->inspector.hl = tc.hl;
        draws.clear();
        h.frame([&] { scene_entity_inspector_debug(s); });

        size_t discs = 0, red = 0, lines = 0, boxes = 0, centre = 0;
        for (auto &d : draws) {
            if (d.shape == DEBUG_DRAW_DISC && d.radius == 10.0f) {
                centre++;
            } else if (d.shape == DEBUG_DRAW_DISC) {
                discs++;
                red += d.color[1] == 0.0f && d.radius == 8.0f;
            } else if (d.shape == DEBUG_DRAW_LINE) {
                lines++;
                EXPECT_FLOAT_EQ(d.thickness, 2.0f);
            } else if (d.shape == DEBUG_DRAW_AABB) {
                boxes++;
            }
        }
        EXPECT_EQ(discs, m->nr_joints) << tc.hl;
        EXPECT_EQ(red, tc.red) << tc.hl;
        EXPECT_EQ(lines, m->nr_joints - 1) << tc.hl;
        EXPECT_EQ(boxes, 1u) << tc.hl;
        EXPECT_EQ(centre, 1u) << tc.hl;
    }
}

// 48 lines per view, cascade by cascade in the cascade colours, along the
// snapshot's corners; both switches send the camera's first.
TEST_F(panels_test, frusta_drawing)
{
    struct view *cv = &s->camera->view, *lv = &s->light.view[0];
    for (int i = 0; i < CASCADES_MAX; i++)
        for (int k = 0; k < 8; k++) {
            vec4_setup(cv->debug_subview[i].frustum_corners[k], (float)i, (float)k, 1, 1);
            vec4_setup(lv->debug_subview[i].frustum_corners[k], (float)i, (float)k, -1, 1);
        }

    draws.clear();
    scene_debug_frusta(s, cv);
    ASSERT_EQ(draws.size(), 48u);
    const float colours[4][4] = { { 1, 0, 0, 1 }, { 0, 1, 0, 1 }, { 0, 0, 1, 1 }, { 1, 1, 0, 1 } };
    const int edges[12][2] = { { 0, 1 }, { 1, 2 }, { 2, 3 }, { 3, 0 }, { 4, 5 }, { 5, 6 },
                               { 6, 7 }, { 7, 4 }, { 0, 4 }, { 1, 5 }, { 2, 6 }, { 3, 7 } };
    for (int i = 0; i < CASCADES_MAX; i++)
        for (int j = 0; j < 12; j++) {
            auto &d = draws[i * 12 + j];
            EXPECT_EQ(d.shape, DEBUG_DRAW_LINE);
            EXPECT_FLOAT_EQ(d.thickness, 2.0f);
            EXPECT_FLOAT_EQ(d.p0[0], (float)i);
            EXPECT_FLOAT_EQ(d.p0[1], (float)edges[j][0]);
            EXPECT_FLOAT_EQ(d.p1[1], (float)edges[j][1]);
            for (int c = 0; c < 4; c++)
                EXPECT_FLOAT_EQ(d.color[c], colours[i][c]) << i << " " << j;
        }

    render_options *ropts = vorn_get_render_options(ctx);
    ropts->camera_frusta_draws = true;
    ropts->light_frusta_draws = true;
    draws.clear();
    update();
    size_t cam = 0, light = 0;
    for (size_t n = 0; n < draws.size(); n++) {
        if (draws[n].shape != DEBUG_DRAW_LINE || draws[n].thickness != 2.0f)
            continue;
        if (draws[n].p0[2] == 1.0f) {
            EXPECT_EQ(light, 0u) << "camera frusta come first";
            cam++;
        } else if (draws[n].p0[2] == -1.0f) {
            light++;
        }
    }
    EXPECT_EQ(cam, 48u);
    EXPECT_EQ(light, 48u);
}

// A value typed into the inspector (Ctrl+click, type, Enter) that no slider
// can give: a turn that is not finite is refused, a finite one goes on as
// typed and is wrapped; a position is kept to the drag's range. The body
// follows, and the physics runs on.
TEST_F(panels_test, inspector_typed_values)
{
    ui_harness h;
    ui_debug_module(DEBUG_ENTITY_INSPECTOR)->display = true;
    entity3d *hero = s->control;
    ASSERT_NE(hero, nullptr);
    s->inspector.entity = hero;
    auto draw = [&] { scene_entity_inspector_debug(s); };
    h.frames(2, draw);
    ImGuiWindow *ins = ui_window_containing("###entity inspector");
    ASSERT_NE(ins, nullptr);

    // Where a control is: hover along the window's rows until the item
    // under the mouse is the one of that label, in any table; the first
    // field of a row of several is its own item inside the row's ID.
    auto find = [&](const char *label, bool fields = false) {
        std::string id = std::string("##") + label;
        for (float y = ins->Pos.y; y < ins->Pos.y + ins->Size.y; y += 3.0f) {
            ImVec2 at(ins->Pos.x + ins->Size.x * (fields ? 0.45f : 0.75f), y);
            h.frame(draw, at);
            ImGuiID hovered = GImGui->HoveredId;
            for (int i = 0; hovered && i < GImGui->Tables.GetMapSize(); i++) {
                ImGuiTable *t = GImGui->Tables.TryGetMapData(i);
                if (!t)
                    continue;
                ImGuiID want = ImHashStr(id.c_str(), 0, t->ID);
                int first = 0;
                if (fields)
                    want = ImHashData(&first, sizeof(first), want);
                if (want == hovered)
                    return at;
            }
        }
        ADD_FAILURE() << "no control " << label;
        return ImVec2(-FLT_MAX, -FLT_MAX);
    };
    auto type_into = [&](ImVec2 at, const char *text) {
        h.io().KeyCtrl = true;
        h.click(draw, at);
        h.io().KeyCtrl = false;
        h.type(draw, text, at);
        h.key(draw, ImGuiKey_Enter, at);
    };
    auto steps = [&] {
        for (int i = 0; i < 30; i++) {
            phys_step(vorn_get_phys(ctx), 1.0 / 60.0);
            mq_update(&s->mq);
        }
    };

    ImVec2 ry = find("ry");
    struct {
        const char  *typed;
        float       ry;
    } turns[] = {
        // each keystroke applies: what "1e3" made stays (not checked)
        { "1e39", NAN }, { "inf", 0.0f }, { "nan", 0.0f },
        // finite beyond the slider: passed on, wrapped once (to -40)
        { "-400", -400.0f },
    };
    for (auto &tc : turns) {
        const vec3 zero = { 0, 0, 0 };
        transform_set_angles(&hero->xform, zero, true);
        type_into(ry, tc.typed);
        const float *q = transform_rotation_quat(&hero->xform);
        for (int i = 0; i < 4; i++)
            ASSERT_TRUE(std::isfinite(q[i])) << tc.typed;
        steps();
        if (std::isnan(tc.ry))
            continue;
        // the same turn as the expected angle makes
        transform_t want;
        transform_init(&want);
        const vec3 angles = { 0, tc.ry, 0 };
        transform_set_angles(&want, angles, true);
        const float *w = transform_rotation_quat(&want);
        EXPECT_NEAR(fabs(vec4_mul_inner(q, w)), 1.0, 1e-4) << tc.typed;
    }

    ImVec2 pos = find("pos", true);
    type_into(pos, "1e39");
    const float *p = transform_pos(&hero->xform, NULL);
    EXPECT_FLOAT_EQ(p[0], 500.0f);
    steps();
    ui_debug_module(DEBUG_ENTITY_INSPECTOR)->display = false;
}
