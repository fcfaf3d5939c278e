// Tests for the scene's level description: the root members, light and
// sound-effect entries, model entries with their entities and characters
// (from the test archive's GLB files), animation sound cues, failure rules,
// repeated loads and saving.
//
// Each case starts the engine with its asset directory in a fresh folder and
// writes the level files it needs there; the GLB files come from the test
// archive.
#include <gtest/gtest.h>

#include "core/character.h"
#include "core/json.h"
#include "core/physics.h"
#include "core/scene.h"
#include "core/vorn.h"
#include "tests/engine_test_config.h"
#include "tests/gltf_doc.h"
#include "tests/input_send.h"
#include "tests/test_capture.h"
#include "tests/test_files.h"

#include <sys/resource.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <string>

namespace fs = std::filesystem;

namespace {

// The cases share one engine, ctx, and one scene pointer, s. A case calls start first, then load
// or load_named, and reads the outcome straight from s. The helpers tell the fixture's own scene
// from the engine's by comparing s with own.get(), and this decides who initialises and finishes
// it. The status comes back from load, and the loader's stderr text through the log argument.
class level_test : public ::testing::Test {
protected:
    // Stays null until vorn_init has succeeded, so TearDown can tell whether there is an engine to
    // shut down.
    struct vorn_context             *ctx = nullptr;
    // Allocated with the fixture but not initialised: its ctx member is what fresh_scene and
    // TearDown test to learn whether scene_init has been run on it.
    std::unique_ptr<struct scene>   own = std::make_unique<struct scene>();
    // A borrowed pointer, to own or to the engine's scene. Null before start, which matches
    // neither.
    struct scene                    *s = nullptr;
    // Ends in a slash, so cases build paths by plain concatenation, such as base +
    // "asset/scene.json".
    std::string                     base;

    // Without graphics the test's own scene with one camera; with graphics
    // the engine's scene, its camera and its pipeline.
    void start(unsigned int flags = 0, const char *base_url = nullptr)
    {
        // mkdtemp writes the chosen name over the six X's in place, so it gets the string's own
        // buffer. HOME has to be set, as a std::string cannot be made from a null pointer.
        std::string tmpl = std::string(getenv("HOME")) + "/level-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        base = tmpl + "/";
        fs::create_directories(base + "asset");

        struct vorn_config cfg = test_engine_config("level test", flags | VORN_CFG_LOG_QUIET);
        // Both choices outlive this call: base is a member, and a caller's base_url is a literal
        // in the case that passes one. With a base_url the fresh folder is still made, but the
        // engine reads its assets elsewhere.
        cfg.base_url = base_url ? base_url : base.c_str();
        auto res = vorn_init(&cfg, 0, nullptr, nullptr);
        // A failed ASSERT leaves this helper, not the test that called it. ctx then keeps its null
        // and TearDown has nothing to shut down.
        ASSERT_FALSE(cerr_failed(res.err));
        ctx = res.val;

        // The engine has set its scene up already, so fresh_scene is skipped. Cases with graphics
        // that need an empty scene again call scene_done and scene_init themselves.
        if (flags & VORN_CFG_GRAPHICS) {
            s = vorn_get_scene(ctx);
            return;
        }
        s = own.get();
        fresh_scene();
    }

    // Gives a table row a scene with no level in it, since a scene that holds a level refuses the
    // next one. For the engine's scene it does nothing.
    void fresh_scene(bool camera = true)
    {
        if (s != own.get())
            return;
        // On the call from start the scene has not been initialised yet and there is nothing to
        // finish. On later calls the old contents must go before scene_init fills the same struct
        // again.
        if (s->ctx)
            scene_done(s);
        ASSERT_FALSE(cerr_failed(scene_init(s, ctx)));
        if (camera) {
            ASSERT_FALSE(cerr_failed(scene_camera_add(s).err));
        }
    }

    // The test's own scene goes first, while the engine it was initialised with still exists. The
    // engine's scene is left to vorn_done. One case also calls this by hand and then clears ctx,
    // so that the call by the test framework finds nothing left to do.
    void TearDown() override
    {
        if (s == own.get() && s->ctx)
            scene_done(s);
        if (ctx)
            vorn_done(ctx, 0);
    }

    // Load a level text; the loader's error log in *log.
    cerr_enum load(const std::string &text, std::string *log = nullptr)
    {
        // Each call overwrites the same file. The engine is given the bare name "scene.json" and
        // finds it in the asset directory under the base path.
        spit(base + "asset/scene.json", text);
        cerr_enum ret = CERR_OK;
        // capture_stderr hands back the text, so the status leaves the lambda through the captured
        // ret.
        std::string out = capture_stderr([&] { ret = scene_load(s, "scene.json").err; });
        // The old contents of *log are replaced, so a string reused for several loads holds the
        // last load's messages.
        if (log)
            *log = out;
        return ret;
    }

    // Load a level that is already on disk.
    cerr_enum load_named(const char *name, std::string *log)
    {
        cerr_enum ret = CERR_OK;
        *log = capture_stderr([&] { ret = scene_load(s, name).err; });
        return ret;
    }

    size_t nr_models(void)
    {
        size_t n = 0;
        struct model3dtx *txm;
        list_for_each_entry(txm, &s->mq.txmodels, entry)
            n++;
        return n;
    }

    // Entities hang off their models, so the count walks two levels of lists: the models in the
    // scene's queue, then each model's entities.
    size_t nr_entities(void)
    {
        size_t n = 0;
        struct model3dtx *txm;
        list_for_each_entry(txm, &s->mq.txmodels, entry) {
            entity3d *e;
            list_for_each_entry(e, &txm->entities, entry)
                n++;
        }
        return n;
    }

    // Returns the first match in list order, or null. When several models hold an entity of the
    // same name, the later ones are not seen, so such cases walk the lists themselves.
    entity3d *entity_named(const char *name)
    {
        struct model3dtx *txm;
        list_for_each_entry(txm, &s->mq.txmodels, entry) {
            entity3d *e;
            list_for_each_entry(e, &txm->entities, entry)
                if (!strcmp(entity_name(e), name))
                    return e;
        }
        return nullptr;
    }

    size_t nr_characters(void)
    {
        size_t n = 0;
        struct character *ch;
        list_for_each_entry(ch, &s->characters, entry)
            n++;
        return n;
    }

    // The light arrays are flat, three floats to a light: light 1 starts at arr[3] and ends at
    // arr[5].
    const float *light_vec(const float *arr, int idx) { return &arr[idx * 3]; }
};

// Uses EXPECT, so a wrong x still lets y and z be reported. The comparison is gtest's float one,
// which allows a few units in the last place, and 0 equals -0, as happens when a light's direction
// is a negated position.
void expect_vec3(const float *v, float x, float y, float z, const std::string &what)
{
    EXPECT_FLOAT_EQ(v[0], x) << what;
    EXPECT_FLOAT_EQ(v[1], y) << what;
    EXPECT_FLOAT_EQ(v[2], z) << what;
}

// Turns the negative index of an unknown name into null, so a case can test for a clip's absence
// as well as fetch it.
struct animation *clip(struct model3d *m, const char *name)
{
    int idx = animation_by_name(m, name);
    return idx < 0 ? nullptr : darray_get(m->animations, idx);
}

} // namespace

// -- root members ----------------------------------------------------------------

TEST_F(level_test, name_only_loads_an_empty_level)
{
    start();
    EXPECT_EQ(load(R"({"name": "Isles"})"), CERR_OK);
    EXPECT_STREQ(s->name, "Isles");
    EXPECT_NE(s->json, nullptr);
    EXPECT_TRUE(list_empty(&s->mq.txmodels));
    EXPECT_EQ(s->light.nr_lights, 0);
    EXPECT_EQ(s->control, nullptr);
    ASSERT_NE(s->file_name, nullptr);
    // The scene keeps the full path, not the name it was asked for. A save without a path goes to
    // this file.
    EXPECT_EQ(std::string(s->file_name), base + "asset/scene.json");
}

TEST_F(level_test, long_names_are_cut_on_a_character_boundary)
{
    start();
    // The limit is 127 bytes, counted in bytes rather than characters. In the fourth row 125
    // letters and the two-byte character make exactly 127, so the character stays and the "d"
    // after it is dropped.
    struct {
        std::string name;
        std::string want;
    } cases[] = {
        { std::string(200, 'a'), std::string(127, 'a') },
        { std::string(127, 'b'), std::string(127, 'b') },
        // a two-byte character at bytes 126 and 127 would be split: it goes
        { std::string(126, 'c') + "\xc3\xa9" + "d", std::string(126, 'c') },
        { std::string(125, 'c') + "\xc3\xa9" + "d", std::string(125, 'c') + "\xc3\xa9" },
        // the last of two names wins
        { "x\", \"name\": \"second", "second" },
    };
    for (auto &tc : cases) {
        fresh_scene();
        // The name is pasted into the text unescaped. The last row relies on it: its quotes close
        // the first string and open a second "name" member, giving {"name": "x", "name":
        // "second"}.
        ASSERT_EQ(load("{\"name\": \"" + tc.name + "\"}"), CERR_OK);
        EXPECT_EQ(std::string(s->name), tc.want);
    }
}

TEST_F(level_test, wrong_types_skip_or_refuse)
{
    start();
    // "light" and "sfx" of another type are passed over.
    EXPECT_EQ(load(R"({"name": "x", "light": {}, "sfx": []})"), CERR_OK);

    // The first three texts are valid JSON of the wrong shape and are reported as a parse error in
    // the level. The last is not JSON and gets the other message, so the two failures can be told
    // apart in the log.
    struct {
        const char *text;
        const char *message;
    } refused[] = {
        { R"({"model": {}})", "parse error in 'scene.json'" },
        { R"({"name": 3})", "parse error in 'scene.json'" },
        { R"([1, 2])", "parse error in 'scene.json'" },
        { R"({"name": )", "couldn't parse 'scene.json'" },
    };
    for (auto &tc : refused) {
        // The row before ended with a successful load, and that scene would answer
        // CERR_ALREADY_LOADED instead of the refusal under test.
        fresh_scene();
        std::string log;
        EXPECT_EQ(load(tc.text, &log), CERR_SCENE_NOT_LOADED) << tc.text;
        EXPECT_NE(log.find(tc.message), std::string::npos) << tc.text << ": " << log;
        EXPECT_EQ(s->json, nullptr) << tc.text;
        // nothing was built, so the level may be asked for again
        EXPECT_EQ(load(R"({"name": "again"})"), CERR_OK) << tc.text;
    }
}

TEST_F(level_test, missing_file_records_its_path)
{
    start();
    std::string log = capture_stderr([&] {
        EXPECT_EQ(scene_load(s, "nowhere.json").err, CERR_SCENE_NOT_LOADED);
    });
    EXPECT_NE(log.find("couldn't load scene nowhere.json"), std::string::npos) << log;
    EXPECT_EQ(s->json, nullptr);
    ASSERT_NE(s->file_name, nullptr);
    // The path is set although nothing was read: a failed load leaves no document, but it does
    // leave the file name.
    EXPECT_EQ(std::string(s->file_name), base + "asset/nowhere.json");
}

TEST_F(level_test, second_load_is_refused)
{
    start();
    ASSERT_EQ(load(R"({"name": "one"})"), CERR_OK);
    EXPECT_EQ(load(R"({"name": "two"})"), CERR_ALREADY_LOADED);
    EXPECT_STREQ(s->name, "one");
}

// A level from memory loads as from its file, with no file to save it to.
TEST_F(level_test, text_loads_without_a_file)
{
    start();
    ASSERT_EQ(scene_load_text(s, R"({"name": "mem", "light": [{"ambient_color": [0.5, 0.5, 0.5]}]})",
                              "mem.json").err, CERR_OK);
    EXPECT_STREQ(s->name, "mem");
    EXPECT_FLOAT_EQ(s->light.ambient[0], 0.5f);
    EXPECT_EQ(s->file_name, nullptr);
    // With a null path the save falls back on the scene's file name, and a level from memory has
    // none, so there is nowhere to write.
    EXPECT_EQ(scene_save(s, nullptr).err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(scene_load_text(s, R"({"name": "two"})", "two.json").err, CERR_ALREADY_LOADED);
    EXPECT_STREQ(s->name, "mem");

    // The level from memory counts as loaded too, so the failing text needs an empty scene. Its
    // error is logged under the name given as the last argument, though no such file exists.
    fresh_scene();
    std::string log = capture_stderr([&] {
        EXPECT_EQ(scene_load_text(s, R"({"name": 3})", "bad.json").err, CERR_SCENE_NOT_LOADED);
    });
    EXPECT_NE(log.find("parse error in 'bad.json'"), std::string::npos) << log;
    EXPECT_EQ(s->json, nullptr);
}

// A refused level keeps what it made; loading again would make it twice.
TEST_F(level_test, load_after_a_partly_built_refusal_is_refused)
{
    start();
    // The first light is complete and is added before the second is found to lack a colour. The
    // refusal does not take it back, which is what makes the level partly built.
    ASSERT_EQ(load(R"({"light": [{"position": [0, 1, 0], "color": [1, 1, 1]},
                                 {"position": [0, 1, 0]}]})"), CERR_SCENE_NOT_LOADED);
    EXPECT_EQ(s->light.nr_lights, 1);
    std::string log;
    EXPECT_EQ(load(R"({"light": [{"position": [0, 1, 0], "color": [1, 1, 1]}]})", &log),
              CERR_ALREADY_LOADED);
    EXPECT_NE(log.find("partly loaded"), std::string::npos) << log;
    // Still one light: the second load is turned away before it reads its entries, otherwise the
    // count would be 2.
    EXPECT_EQ(s->light.nr_lights, 1);
}

// Needs no engine, as scene_load_progress works on its two numbers alone. A total of 0 gives 0
// instead of a division, and a count past the total is held at 1: 7 of 3 would otherwise be about
// 2.33.
TEST_F(level_test, load_progress_stays_within_bounds)
{
    struct {
        unsigned int done, total;
        float want;
    } cases[] = {
        { 0, 0, 0.0f }, { 5, 0, 0.0f }, { 0, 3, 0.0f }, { 1, 3, 1.0f / 3.0f },
        { 2, 3, 2.0f / 3.0f }, { 3, 3, 1.0f }, { 7, 3, 1.0f }, { UINT_MAX, 1, 1.0f },
    };
    for (auto &tc : cases)
        EXPECT_FLOAT_EQ(scene_load_progress(tc.done, tc.total), tc.want)
            << tc.done << "/" << tc.total;
}

// -- lights ---------------------------------------------------------------------

TEST_F(level_test, light_kinds)
{
    start();
    // Four entries make two lights. An entry with "ambient_color" sets the ambient colour and its
    // "position" and "color" are passed over. One with "shadow_tint" sets the tint. The other two
    // become lights 0 and 1, and a fourth number in their arrays is ignored.
    ASSERT_EQ(load(R"({"light": [
        {"ambient_color": [0.2, 0.3, 0.4], "position": [0, 1, 0], "color": [1, 1, 1]},
        {"shadow_tint": [0.5, 0.6, 0.7]},
        {"position": [0, 50, 50], "color": [0.81, 0.81, 0.81]},
        {"position": [1, 2, 3, 4], "color": [0.1, 0.2, 0.3, 9]}
    ]})"), CERR_OK);

    expect_vec3(s->light.ambient, 0.2f, 0.3f, 0.4f, "ambient");
    expect_vec3(s->light.shadow_tint, 0.5f, 0.6f, 0.7f, "tint");
    ASSERT_EQ(s->light.nr_lights, 2);
    expect_vec3(light_vec(s->light.pos, 0), 0, 50, 50, "pos 0");
    // The direction is the negated position: a light at (0, 50, 50) shines along (0, -50, -50),
    // towards the origin, without being normalised.
    expect_vec3(light_vec(s->light.dir, 0), 0, -50, -50, "dir 0");
    expect_vec3(light_vec(s->light.color, 0), 0.81f, 0.81f, 0.81f, "color 0");
    EXPECT_EQ(s->light.directional[0], 1);
    expect_vec3(light_vec(s->light.pos, 1), 1, 2, 3, "pos 1");
    expect_vec3(light_vec(s->light.color, 1), 0.1f, 0.2f, 0.3f, "color 1");
}

TEST_F(level_test, malformed_lights_refuse_the_level)
{
    start();
    const char *bad[] = {
        R"({"light": [{"position": [0, 1, 0]}]})",                      // no colour
        R"({"light": [{"position": [0, 1], "color": [1, 1, 1]}]})",     // two numbers
        R"({"light": [{"position": [0, 1, "x"], "color": [1, 1, 1]}]})",
        R"({"light": [{"ambient_color": [0.2, 0.2]}]})",
        R"({"light": [{"shadow_tint": 0.5}]})",
        R"({"light": [3]})",
    };
    for (const char *text : bad) {
        fresh_scene();
        // The scene's starting ambient colour is read rather than assumed, so the check below
        // holds whatever scene_init sets. It shows that a colour of two numbers is refused before
        // either of them is stored.
        float ambient[3] = { s->light.ambient[0], s->light.ambient[1], s->light.ambient[2] };
        EXPECT_EQ(load(text), CERR_SCENE_NOT_LOADED) << text;
        EXPECT_EQ(s->light.nr_lights, 0) << text;
        expect_vec3(s->light.ambient, ambient[0], ambient[1], ambient[2], text);
    }
}

TEST_F(level_test, light_without_a_camera_is_refused)
{
    start();
    // Replaces the scene made by start, which has a camera, with one that has none.
    fresh_scene(false);
    std::string log;
    EXPECT_EQ(load(R"({"light": [{"position": [0, 1, 0], "color": [1, 1, 1]}]})", &log),
              CERR_SCENE_NOT_LOADED);
    EXPECT_EQ(s->light.nr_lights, 0);
    EXPECT_NE(log.find("needs a camera"), std::string::npos) << log;
}

TEST_F(level_test, full_light_table_refuses_a_further_light)
{
    start();
    std::string text = R"({"light": [)";
    // The bound is inclusive, so the text holds LIGHTS_MAX + 1 lights, one more than the table
    // takes. The last entry is refused and the ones before it stay.
    for (int i = 0; i <= LIGHTS_MAX; i++)
        text += std::string(i ? "," : "") + R"({"position": [0, 1, 0], "color": [1, 1, 1]})";
    text += "]}";
    EXPECT_EQ(load(text), CERR_SCENE_NOT_LOADED);
    EXPECT_EQ(s->light.nr_lights, LIGHTS_MAX);
}

// -- sound effects ------------------------------------------------------------------

// The engine runs without sound here: effects are passed over with a message
// and the level still loads.
TEST_F(level_test, sound_effects_without_sound_are_skipped)
{
    start();
    std::string log;
    EXPECT_EQ(load(R"({"sfx": {"count": 3, "footstep_left": "footstep-left.ogg"}})", &log),
              CERR_OK);
    EXPECT_TRUE(list_empty(&s->sfxc.sfxs));
    // One message for two members: "count" holds a number and is not reported as an effect, while
    // "footstep_left" holds a file name and is.
    EXPECT_EQ(occurrences(log, "no sound: skipping sound effect"), 1u) << log;
    EXPECT_NE(log.find("'footstep_left'"), std::string::npos) << log;
}

// -- saving ---------------------------------------------------------------------------

TEST_F(level_test, save_writes_the_tree_with_the_current_name)
{
    start();
    std::string out = base + "saved.json";

    // No document: nothing written.
    EXPECT_TRUE(cerr_failed(scene_save(s, out.c_str())));
    EXPECT_FALSE(fs::exists(out));

    ASSERT_EQ(load(R"({"keep": [1, {"a": true}], "name": "old", "light": [], "name": "old2"})"),
              CERR_OK);
    EXPECT_STREQ(s->name, "old2");
    // Renaming is done by writing s->name directly. The save has to carry the new name into the
    // document, which still holds the old ones.
    snprintf(s->name, sizeof(s->name), "new");
    EXPECT_FALSE(cerr_failed(scene_save(s, out.c_str())));
    std::string text = slurp(out);
    // both names follow the rename: reading back takes the last one
    EXPECT_EQ(text, "{\n"
                    "    \"keep\": [\n"
                    "        1,\n"
                    "        {\n"
                    "            \"a\": true\n"
                    "        }\n"
                    "    ],\n"
                    "    \"name\": \"new\",\n"
                    "    \"light\": [],\n"
                    "    \"name\": \"new\"\n"
                    "}");

    // Twice: the same text.
    EXPECT_FALSE(cerr_failed(scene_save(s, out.c_str())));
    // The first save must leave the document in a state that writes the same again, without adding
    // a further "name" member.
    EXPECT_EQ(slurp(out), text);

    // A name that is not UTF-8 is refused and changes nothing.
    s->name[0] = (char)0xff;
    // The byte 0xff occurs nowhere in valid UTF-8. The file from the save before has to survive
    // the refusal, so it is compared with the earlier text.
    EXPECT_TRUE(cerr_failed(scene_save(s, out.c_str())));
    EXPECT_EQ(slurp(out), text);
}

TEST_F(level_test, save_adds_a_missing_name_first_and_defaults_to_the_loaded_file)
{
    start();
    ASSERT_EQ(load(R"({"light": []})"), CERR_OK);
    snprintf(s->name, sizeof(s->name), "named");
    // With no path the save overwrites asset/scene.json, the file load wrote. The document has no
    // "name" member to update, so one is put in.
    EXPECT_FALSE(cerr_failed(scene_save(s, NULL)));
    JsonNode *saved = json_decode(slurp(base + "asset/scene.json").c_str());
    ASSERT_NE(saved, nullptr);
    JsonNode *first = json_first_child(saved);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->key, "name");
    EXPECT_STREQ(first->string_, "named");
    // The nodes reached through first belong to this tree, so it is freed after the last look at
    // them.
    json_delete(saved);
}

// A save that cannot finish leaves the old file whole and says so: the file
// size limit stops the write half-way.
TEST_F(level_test, failed_save_keeps_the_old_file)
{
    start();
    // The padding makes the saved text longer than 4096 bytes, well past the 1024-byte limit set
    // below, so the write is sure to be cut off.
    std::string big = R"({"name": "level", "pad": ")" + std::string(4096, 'p') + "\"}";
    ASSERT_EQ(load(big), CERR_OK);
    std::string out = base + "level.json";
    spit(out, "old contents");

    // Going over the file size limit raises SIGXFSZ, which by default ends the process. Once it is
    // ignored, the write fails with an error that scene_save can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old_limit, limit = { 1024, 1024 };
    getrlimit(RLIMIT_FSIZE, &old_limit);
    // Only the soft limit is lowered. A process without privileges may not raise a hard limit
    // again, so lowering that one would make the restore below fail and leave later cases under
    // the limit.
    limit.rlim_max = old_limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    cerr err = cerr_ok();
    std::string log = capture_stderr([&] { err = scene_save(s, out.c_str()); });
    // The limit applies to each file the process writes, so it is lifted right after the save and
    // before the checks.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);

    EXPECT_TRUE(cerr_failed(err));
    EXPECT_EQ(slurp(out), "old contents");
    // The save must not leave a half-written temporary file beside the target either, so the
    // target's folder is searched for one.
    for (auto &entry : fs::directory_iterator(fs::path(out).parent_path()))
        EXPECT_NE(entry.path().extension(), ".tmp") << "left behind: " << entry.path();
    EXPECT_NE(log.find("couldn't save level to '" + out + "'"), std::string::npos) << log;
}

// -- model entries ------------------------------------------------------------------

TEST_F(level_test, model_entry_refusals)
{
    start(VORN_CFG_GRAPHICS);
    // The refused entry stands second in each level, so the messages count it as model entry 1,
    // from 0. The row with "%s%n" in its name shows that printf conversions in a level's text do
    // not disturb the load.
    struct {
        const char  *model;
        const char  *message;
    } cases[] = {
        { R"({"gltf": "test-prop.glb"})", "name '<none>' or gltf 'test-prop.glb' missing (model entry 1)" },
        { R"({"name": "p", "gltf": 3})", "name 'p' or gltf '<none>' missing (model entry 1)" },
        { R"({"name": "p%s%n", "gltf": "nothere.glb"})", "Error loading GLTF 'nothere.glb'" },
        // no physics world in this engine
        { R"({"name": "p", "gltf": "test-prop.glb", "physics": {}})", "\"physics\" without a physics world" },
        { R"({"name": "p", "gltf": "test-prop.glb", "terrain_clamp": true})", "\"terrain_clamp\" without a physics world" },
    };
    for (auto &tc : cases) {
        std::string log;
        std::string text = R"({"model": [{"name": "first", "gltf": "test-prop.glb"}, )" +
                           std::string(tc.model) + "]}";
        // The engine's scene is kept from row to row and so are the models built by earlier rows.
        // Each row is therefore measured against the count just before it: "first" adds one, the
        // refused entry adds none.
        size_t before = nr_models();
        // a refusal that built nothing lets the next level load
        s->level_partial = false;
        EXPECT_EQ(load(text, &log), CERR_SCENE_NOT_LOADED) << tc.model;
        EXPECT_NE(log.find(tc.message), std::string::npos) << tc.model << ": " << log;
        EXPECT_EQ(nr_models(), before + 1) << tc.model;
        EXPECT_TRUE(s->level_partial) << tc.model;
    }
}

// A level refused for an entry says which entry and why: the game goes on in
// an empty world, and the log is all a player is told.
TEST_F(level_test, every_refusal_logs_its_entry_and_cause)
{
    start(VORN_CFG_GRAPHICS);

    // glTF files whose meshes are refused when they are built
    auto with_primitive = [](const std::string &from, const std::string &to) {
        // Builds the triangle file with one piece of its mesh text exchanged, so each broken file
        // differs from a working one in a single place.
        gltf_doc d = triangle_doc();
        size_t at = d.meshes[0].find(from);
        // EXPECT rather than ASSERT, because the lambda returns a value and a failed ASSERT would
        // need a plain return.
        EXPECT_NE(at, std::string::npos) << from;
        d.meshes[0].replace(at, from.size(), to);
        return d.glb();
    };
    gltf_doc past_view = triangle_doc();
    // 14 is the length of the text "bufferView":0 with its quotes, so exactly that member is
    // replaced. The accessor then names buffer view 99, which the file does not have.
    past_view.accessors[0].replace(past_view.accessors[0].find("\"bufferView\":0"), 14,
                                   "\"bufferView\":99");
    // Three vertices, numbered 0 to 2, and an index list that asks for vertex 7. The accessor
    // numbers that data returns are written into the primitive, which ties the two arrays to the
    // mesh.
    gltf_doc past_vertices;
    {
        int vx = past_vertices.data(std::vector<float>{ 0, 0, 0, 1, 0, 0, 0, 1, 0 }, GLTF_FLOAT,
                                    3, "VEC3");
        int ix = past_vertices.data(std::vector<uint16_t>{ 0, 1, 7 }, GLTF_USHORT, 1, "SCALAR");
        past_vertices.meshes.push_back("{\"name\":\"Tri\",\"primitives\":[{\"indices\":" +
                                       std::to_string(ix) + ",\"attributes\":{\"POSITION\":" +
                                       std::to_string(vx) + "}}]}");
        past_vertices.nodes.push_back(R"({"name":"Tri","mesh":0})");
    }
    // In glTF a primitive of mode 1 is a list of lines. Without a mode it is triangles, which is
    // why the text is added rather than changed.
    spit(base + "asset/lines.glb", with_primitive("\"material\":0", "\"material\":0,\"mode\":1"));
    spit(base + "asset/past-accessor.glb", with_primitive("\"POSITION\":0", "\"POSITION\":99"));
    spit(base + "asset/past-view.glb", past_view.glb());
    spit(base + "asset/past-vertices.glb", past_vertices.glb());

    auto model = [](const char *name, const char *file) {
        return std::string(R"({"model": [{"name": ")") + name + R"(", "gltf": ")" + file +
               R"("}]})";
    };
    // LIGHTS_MAX + 1 lights again, here for the message: counted from 0, the one too many is entry
    // 32. This row leaves the table full for the rest of the loop, and the rows after it hold
    // models without lights.
    std::string full = R"({"light": [)";
    for (int i = 0; i <= LIGHTS_MAX; i++)
        full += std::string(i ? "," : "") + R"({"position": [0, 1, 0], "color": [1, 1, 1]})";
    full += "]}";

    struct {
        std::string text;
        const char  *message;
    } cases[] = {
        { R"({"light": [{"ambient_color": [0.1, 0.1, 0.1]}, {"position": [0, 1, 0]}]})",
          "light entry 1: \"position\" and \"color\" arrays are both needed" },
        { R"({"light": [3]})", "light entry 0: not an object" },
        { R"({"light": [{"ambient_color": [1, 1]}]})", "light entry 0: \"ambient_color\" is not three numbers" },
        { R"({"light": [{"shadow_tint": 1}]})", "light entry 0: \"shadow_tint\" is not three numbers" },
        { R"({"light": [{"position": [0, 1, 0], "color": [1, "x", 1]}]})",
          "light entry 0: \"color\" is not three numbers" },
        { full, "light entry 32: the light table is full (32 lights)" },
        { R"({"model": [7]})", "model entry 0 is not an object" },
        { model("wire", "lines.glb"), "model 'wire' ('lines.glb') refused: " },
        { model("wire", "lines.glb"), "only triangles are drawn" },
        { model("far", "past-accessor.glb"), "model 'far' ('past-accessor.glb') refused: " },
        { model("far", "past-view.glb"), "model 'far' ('past-view.glb') refused: " },
        { model("far", "past-vertices.glb"), "model 'far' ('past-vertices.glb') refused: " },
    };
    for (auto &tc : cases) {
        std::string log;
        // The engine's scene is not replaced between rows. A refusal that left something behind
        // marks it as partly built, and the next load would then end with CERR_ALREADY_LOADED
        // before reaching its own fault.
        s->level_partial = false;
        EXPECT_EQ(load(tc.text, &log), CERR_SCENE_NOT_LOADED) << tc.text;
        // Exactly once: a cause must not be logged again on the way up through the loader. The
        // "wire" model has two rows, one for the part that names the model and one for the reason.
        EXPECT_EQ(occurrences(log, tc.message), 1u) << tc.text << "\n" << log;
    }

    // a second level, and a sound effect that is no file name
    std::string log;
    s->level_partial = false;
    ASSERT_EQ(load(R"({"name": "one", "sfx": {"step": 3}})", &log), CERR_OK) << log;
    EXPECT_NE(log.find("sound effect 'step': not a file name"), std::string::npos) << log;
    EXPECT_EQ(load(R"({"name": "two"})", &log), CERR_ALREADY_LOADED);
    EXPECT_NE(log.find("a level is already loaded: not loading 'scene.json'"), std::string::npos)
        << log;
}

// The model reader refuses a file that requires an extension it lacks; the
// error it logs names the extension after the file's JSON tree is gone.
TEST_F(level_test, model_requiring_an_extension_is_refused_by_name)
{
    start(VORN_CFG_GRAPHICS);
    gltf_doc d = triangle_doc();
    // The text is spliced in among the root members of the file, hence the comma at its end.
    d.extra = R"("extensionsRequired":["KHR_draco_mesh_compression"],)";
    spit(base + "asset/draco.gltf", d.json(false));

    std::string log;
    EXPECT_EQ(load(R"({"name": "draco", "model": [{"name": "squashed", "gltf": "draco.gltf"}]})",
                   &log), CERR_SCENE_NOT_LOADED);
    EXPECT_NE(log.find("reason: required extension 'KHR_draco_mesh_compression'] couldn't parse "
                       "'draco.gltf'"), std::string::npos) << log;
    EXPECT_EQ(nr_models(), 0u);
}

TEST_F(level_test, prop_entities_with_their_settings)
{
    start(VORN_CFG_GRAPHICS);
    // The engine's scene may hold lights already, so the indices and counts below are taken
    // relative to this number.
    int lights = s->light.nr_lights;
    // The entities differ in how far their "position" array can be read: x, y, z, then scale, then
    // turn. The model's own settings come first and apply to each entity unless its entry
    // overrides them. The bare 3 at the end is no object and is skipped without refusing the
    // level.
    ASSERT_EQ(load(R"({"name": "props", "model": [{
        "name": "lantern", "gltf": "test-prop.glb", "cull_face": false, "alpha_blend": true,
        "metallic": 1.7, "roughness": 0.3, "outline_exclude": true,
        "entity": [
            {"name": "lit", "position": [1, 2, 3, 2, 45], "outline_exclude": "no",
             "light_color": [1, 0.5, 0.2, 9], "light_offset": [0, 1, 0],
             "light_attenuation": [1, 0, 0.1], "bloom_intensity": 0.5, "bloom_threshold": 0.25},
            {"name": "short", "position": [4, 5, 6], "light_color": [1, 1, 1]},
            {"name": "flat", "position": [4, 5, 6, 0], "light_color": [1, 1, 1]},
            {"name": "string turn", "position": [7, 8, 9, 1, "x"], "outline_exclude": false,
             "bloom_intensity": 2},
            {"name": "dim", "position": [0, 0, 0, 1], "light_color": [1, 1]},
            3
        ]}]})"), CERR_OK);

    ASSERT_EQ(nr_models(), 1u);
    struct model3dtx *txm = mq_model_last(&s->mq);
    EXPECT_STREQ(txmodel_name(txm), "lantern");
    EXPECT_FALSE(txm->model->cull_face);
    EXPECT_TRUE(txm->model->alpha_blend);
    // The level asks for 1.7, and the value is held at 1. The roughness of 0.3 is in range and
    // passes unchanged.
    EXPECT_FLOAT_EQ(txm->mat.metallic, 1.0f);
    EXPECT_FLOAT_EQ(txm->mat.roughness, 0.3f);
    EXPECT_EQ(nr_entities(), 5u);

    entity3d *lit = entity_named("lit");
    ASSERT_NE(lit, nullptr);
    expect_vec3(lit->xform.pos, 1, 2, 3, "lit pos");
    EXPECT_FLOAT_EQ(lit->scale, 2.0f);
    vec3 rot;
    // The last argument asks for degrees, the unit of the level's turn. The angle has been through
    // a rotation and back, so it is compared with a tolerance.
    transform_rotation(&lit->xform, rot, true);
    EXPECT_NEAR(rot[1], 45.0f, 1e-3f);
    // The entry says "no", a string and not a boolean, so it is not read and the model's true
    // stands. The entity "string turn" gives a real false, and that does override the model.
    EXPECT_TRUE(lit->outline_exclude);
    ASSERT_EQ(lit->light_idx, lights);
    expect_vec3(light_vec(s->light.color, lit->light_idx), 1, 0.5f, 0.2f, "lit colour");
    expect_vec3(lit->light_offset, 0, 1, 0, "lit offset");
    expect_vec3(light_vec(s->light.attenuation, lit->light_idx), 1, 0, 0.1f, "lit attenuation");
    EXPECT_EQ(s->light.directional[lit->light_idx], 0);
    EXPECT_FLOAT_EQ(lit->bloom_intensity, 0.5f);
    EXPECT_FLOAT_EQ(lit->bloom_threshold, 0.25f);

    // three numbers place the entity and stop there: no light
    entity3d *e = entity_named("short");
    ASSERT_NE(e, nullptr);
    expect_vec3(e->xform.pos, 4, 5, 6, "short pos");
    EXPECT_LT(e->light_idx, 0);

    // a scale of 0 stops the element as a missing one would
    e = entity_named("flat");
    ASSERT_NE(e, nullptr);
    // The position is already stored when the scale of 0 is met. The scale keeps its default of 1,
    // and the members after it, the light among them, are not read.
    EXPECT_FLOAT_EQ(e->scale, 1.0f);
    EXPECT_LT(e->light_idx, 0);

    e = entity_named("string turn");
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->outline_exclude);
    // A turn that is not a number does not stop the entry: the settings after it are still
    // applied.
    EXPECT_FLOAT_EQ(e->bloom_intensity, 2.0f);

    // a short colour takes the light but sets nothing
    e = entity_named("dim");
    ASSERT_NE(e, nullptr);
    // "dim" gets the second light of this level. "short" and "flat" took none, so the index
    // directly follows that of "lit".
    ASSERT_EQ(e->light_idx, lights + 1);
    EXPECT_EQ(s->light.nr_lights, lights + 2);
}

// An entity that stands without the light its entry asks for says so.
TEST_F(level_test, entity_lights_left_out_are_logged)
{
    start(VORN_CFG_GRAPHICS);
    int lights = s->light.nr_lights;
    std::string many;
    // Makes LIGHTS_MAX + 1 lamps, named from l0 upwards. With a table of 32 the last one is l32,
    // the name looked for in the log below.
    for (int i = 0; i <= LIGHTS_MAX; i++)
        many += (i ? "," : "") + std::string(R"({"name": "l)") + std::to_string(i) +
                R"(", "position": [0, 0, 0, 1], "light_color": [1, 1, 1]})";
    std::string log;
    ASSERT_EQ(load(R"({"name": "lamps", "model": [{"name": "lantern", "gltf": "test-prop.glb",
        "entity": [
            {"name": "dim", "position": [0, 0, 0, 1], "light_color": [1, 1]},
            {"name": "odd", "position": [0, 0, 0, 1], "light_color": [1, 1, 1],
             "light_offset": [0, "up", 0]},
            {"name": "weak", "position": [0, 0, 0, 1], "light_color": [1, 1, 1],
             "light_attenuation": [1]},
            )" + many + "]}]}", &log), CERR_OK);
    for (const char *line : {
             "model 'lantern', entity 'dim': \"light_color\" is not three numbers",
             "model 'lantern', entity 'odd': \"light_offset\" is not three numbers",
             "model 'lantern', entity 'weak': \"light_attenuation\" is not three numbers",
             "entity 'l32': no light of its own: the light table is full",
         })
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // the three above take a light each before the table fills
    int taken = lights + 3 + LIGHTS_MAX + 1;
    // Each light asked for beyond the table is logged once. With a table of 32 and none taken at
    // the start, 3 + 33 = 36 lights are asked for, so 4 lines are due: l0 to l28 fill the table
    // and l29 to l32 go without.
    EXPECT_EQ(occurrences(log, "no light of its own"), (size_t)(taken - LIGHTS_MAX)) << log;
}

// A file whose root node has no mesh and whose mesh nodes are its children
// gives every mesh node, each where its node puts it, with the entry's
// settings and drawn at the entry's entities; the "collision" mesh is left out.
TEST_F(level_test, every_mesh_node_of_a_file_is_built)
{
    start(VORN_CFG_GRAPHICS);
    gltf_doc d = triangle_doc();
    // A copy of the triangle under another name, as mesh 1. The name "collision" is the one
    // difference, so it alone explains why the "Hull" node gives no model.
    d.meshes.push_back(replaced(d.meshes[0], "\"Tri\"", "\"collision\""));
    d.nodes = {
        R"({"name":"Root","children":[1,2,3]})",
        R"({"name":"Near","mesh":0})",
        R"({"name":"Far","mesh":0,"translation":[5,0,0]})",
        R"({"name":"Hull","mesh":1})",
    };
    spit(base + "asset/pair.gltf", d.json(false));
    ASSERT_EQ(load(R"({"name": "pairs", "model": [{"name": "pair", "gltf": "pair.gltf",
        "cull_face": false, "entity": [{"name": "here", "position": [1, 2, 3, 2]}]}]})"), CERR_OK);

    // One entry makes two models, from "Near" and "Far". The array below has room for exactly two,
    // so this has to stop the test if the count is wrong.
    ASSERT_EQ(nr_models(), 2u);
    EXPECT_EQ(nr_entities(), 2u);
    float min_x[2] = {};
    int i = 0;
    struct model3dtx *txm;
    list_for_each_entry(txm, &s->mq.txmodels, entry) {
        EXPECT_STREQ(txmodel_name(txm), "pair");
        EXPECT_FALSE(txm->model->cull_face);
        // The box tells the parts apart. The node's translation of 5 is built into the mesh, so
        // both entities can keep the entry's position while "Far" starts at x = 5.
        min_x[i++] = txm->model->aabb[0][0];
        ASSERT_FALSE(list_empty(&txm->entities));
        entity3d *e = list_first_entry(&txm->entities, entity3d, entry);
        EXPECT_STREQ(entity_name(e), "here");
        expect_vec3(e->xform.pos, 1, 2, 3, "part position");
        EXPECT_FLOAT_EQ(e->scale, 2.0f);
    }
    EXPECT_FLOAT_EQ(min_x[0], 0.0f);
    EXPECT_FLOAT_EQ(min_x[1], 5.0f);
}

// A file whose root node holds a mesh, built before its two child mesh
// nodes: the entry's model is the root's, whatever is built last. Its
// instance (the one with the light), body and character are the root's;
// the children follow a standing instance and are left out for a moving one.
TEST_F(level_test, the_root_nodes_mesh_is_the_entrys_model)
{
    start(VORN_CFG_GRAPHICS | VORN_CFG_PHYSICS);
    gltf_doc d = triangle_doc();
    // The two copies become meshes 1 and 2. The root node uses mesh 2, the last in the file, so
    // neither the first nor the last mesh built can be mistaken for the root's by its number.
    d.meshes.push_back(replaced(d.meshes[0], "\"Tri\"", "\"Lamp\""));
    d.meshes.push_back(replaced(d.meshes[0], "\"Tri\"", "\"Body\""));
    // Each model tells its node by its box: the root's starts at x = 0.
    d.nodes = {
        R"({"name":"Body","mesh":2,"children":[1,2]})",
        R"({"name":"Tri","mesh":0,"translation":[-5,0,0]})",
        R"({"name":"Lamp","mesh":1,"translation":[5,0,0]})",
    };
    spit(base + "asset/figure.gltf", d.json(false));

    // The same instance serves the three rows. Its light marks the entity that the entry itself
    // made.
    const char *instance = R"([{"name": "it", "position": [1, 2, 3, 1], "light_color": [1, 1, 1]}])";
    // members is the text put before the instance list: it opens the physics settings if there are
    // any and chooses between "entity" and "character".
    struct {
        const char  *what, *members;
        bool        body, character;
    } cases[] = {
        { "standing", "\"entity\": ", false, false },
        { "a body", R"("physics": {"geom": "capsule"}, "entity": )", true, false },
        { "a character", R"("physics": {"geom": "capsule"}, "character": )", true, true },
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        // The engine's scene is emptied by hand, as fresh_scene leaves it alone. No camera is
        // added back: these levels have no "light" entries, which need one, and a light on an
        // entity does without.
        scene_done(s);
        ASSERT_FALSE(cerr_failed(scene_init(s, ctx)));
        std::string log;
        ASSERT_EQ(load(R"({"model": [{"name": "figure", "gltf": "figure.gltf", )" +
                       std::string(tc.members) + instance + "}]}", &log), CERR_OK);

        // The three models are built even for a moving instance. What is left out then is the
        // entities of the child nodes.
        ASSERT_EQ(nr_models(), 3u);
        struct model3dtx *root = nullptr, *txm;
        // The children are moved to -5 and 5, so a box that starts at 0 belongs to the root's
        // mesh.
        list_for_each_entry(txm, &s->mq.txmodels, entry)
            if (txm->model->aabb[0][0] == 0.0f)
                root = txm;
        ASSERT_NE(root, nullptr);
        // Parts copy the instance's name and place but not its light.
        entity3d *e = nullptr;
        list_for_each_entry(txm, &s->mq.txmodels, entry) {
            entity3d *el;
            list_for_each_entry(el, &txm->entities, entry)
                if (el->light_idx >= 0)
                    e = el;
        }
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->txmodel, root) << "the model from x = " << e->txmodel->model->aabb[0][0];
        if (tc.body) {
            ASSERT_NE(e->phys_body, nullptr);
            EXPECT_TRUE(phys_body_has_body(e->phys_body));
        }
        if (tc.character) {
            ASSERT_EQ(nr_characters(), 1u);
            EXPECT_EQ(list_first_entry(&s->characters, struct character, entry)->entity, e);
        }

        // A moving instance stands alone and the log says that two mesh nodes are not drawn. A
        // standing one has three entities, its own and one for each child, and no such message.
        bool moving = tc.body || tc.character;
        EXPECT_EQ(nr_entities(), moving ? 1u : 3u);
        EXPECT_EQ(log.find("2 more mesh node(s) not drawn") != std::string::npos, moving) << log;
    }
}

TEST_F(level_test, models_need_physics_for_bodies)
{
    start(VORN_CFG_GRAPHICS | VORN_CFG_PHYSICS);
    ASSERT_NE(vorn_get_phys(ctx), nullptr);

    std::string log;
    EXPECT_EQ(load(R"({"model": [{"name": "p", "gltf": "test-prop.glb",
                                  "physics": {"mass": 0, "geom": "capsule"},
                                  "entity": [{"position": [0, 0, 0, 1]}]}]})", &log),
              CERR_SCENE_NOT_LOADED);
    EXPECT_NE(log.find("\"mass\" 0.000000 must be above 0"), std::string::npos) << log;
    // The refusal comes before the model is added. Nothing was built, so the next load below needs
    // no reset of the scene.
    EXPECT_EQ(nr_models(), 0u);

    // static geometry has no mass to refuse
    ASSERT_EQ(load(R"({"model": [
        {"name": "ground", "gltf": "test-prop.glb",
         "physics": {"mass": 0, "type": "geom", "geom": "trimesh"},
         "entity": [{"name": "floor", "position": [0, -5, 0, 4]}]},
        {"name": "ball", "gltf": "test-prop.glb",
         "physics": {"geom": "capsule", "type": "other", "bounce": 0.5, "bounce_vel": 2},
         "entity": [{"name": "ball", "position": [0, 3, 0, 1]}]}
    ]})"), CERR_OK);

    entity3d *floor = entity_named("floor");
    ASSERT_NE(floor, nullptr);
    ASSERT_NE(floor->phys_body, nullptr);
    // "type": "geom" gives a shape that others collide with but no moving body, so phys_body
    // exists while phys_body_has_body is false. That is why its mass of 0 is accepted.
    EXPECT_FALSE(phys_body_has_body(floor->phys_body));
    EXPECT_EQ(floor->phys_body->gclass, GEOM_TRIMESH);

    entity3d *ball = entity_named("ball");
    ASSERT_NE(ball, nullptr);
    ASSERT_NE(ball->phys_body, nullptr);
    // "type" is "other" here. Anything but static geometry gets a moving body, and the missing
    // "mass" is filled by a default.
    EXPECT_TRUE(phys_body_has_body(ball->phys_body));
    EXPECT_EQ(ball->phys_body->gclass, GEOM_CAPSULE);
    EXPECT_DOUBLE_EQ(ball->phys_body->bounce, 0.5);
    EXPECT_DOUBLE_EQ(ball->phys_body->bounce_vel, 2.0);
}

// Memory that runs out inside the physics library while a level's bodies
// are made (its C++ parts throw): the model, and so the level, is refused
// with a log line; nothing is thrown out of the load.
TEST_F(level_test, a_body_out_of_memory_refuses_the_level)
{
    start(VORN_CFG_GRAPHICS | VORN_CFG_PHYSICS);
    ASSERT_NE(vorn_get_phys(ctx), nullptr);

    // The allocation handler belongs to the whole process, not to one world, so the old one is
    // kept and must be put back for the cases that follow.
    dAllocFunction *ode_alloc = dGetAllocHandler();
    dSetAllocHandler([](dsizeint) -> void * { throw std::bad_alloc(); });
    std::string log;
    // Starts as CERR_OK, so if an exception skipped the assignment the check for
    // CERR_SCENE_NOT_LOADED would fail as well.
    cerr_enum loaded = CERR_OK;
    // The macro catches whatever load might throw, so control reaches the line that restores the
    // allocator in either case. Until then each allocation through the physics library throws.
    EXPECT_NO_THROW(loaded = load(R"({"model": [
        {"name": "ground", "gltf": "test-prop.glb", "physics": {"type": "geom", "geom": "trimesh"},
         "entity": [{"name": "floor", "position": [0, -5, 0, 4]}]}]})", &log));
    dSetAllocHandler(ode_alloc);
    EXPECT_EQ(loaded, CERR_SCENE_NOT_LOADED);
    EXPECT_NE(log.find("body 'floor': out of memory, not made"), std::string::npos) << log;
    EXPECT_NE(log.find("model 'ground' refused: out of memory for its bodies"), std::string::npos)
        << log;
}

// A static mesh's collision is built unturned: a turned one says so, by
// model and entity. Unturned ones, whole turns, and turned entities whose
// collision is a capsule, a sphere or a moving body say nothing.
TEST_F(level_test, a_turned_solid_mesh_is_reported)
{
    start(VORN_CFG_GRAPHICS | VORN_CFG_PHYSICS);
    std::string log;
    ASSERT_EQ(load(R"({"model": [
        {"name": "rocks", "gltf": "test-prop.glb", "physics": {"type": "geom", "geom": "trimesh"},
         "entity": [{"name": "turned", "position": [0, 0, 0, 1, 30]},
                    {"name": "unturned", "position": [3, 0, 0, 1]},
                    {"name": "no turn", "position": [6, 0, 0, 1, 0]},
                    {"name": "whole turn", "position": [9, 0, 0, 1, 360]}]},
        {"name": "posts", "gltf": "test-prop.glb", "physics": {"type": "geom", "geom": "capsule"},
         "entity": [{"name": "post", "position": [0, 0, 5, 1, 30]}]},
        {"name": "balls", "gltf": "test-prop.glb", "physics": {"geom": "sphere"},
         "entity": [{"name": "ball", "position": [0, 1, 10, 1, 30]}]},
        {"name": "crates", "gltf": "test-prop.glb", "physics": {"geom": "trimesh"},
         "entity": [{"name": "crate", "position": [0, 1, 15, 1, 30]}]},
        {"name": "ferns", "gltf": "test-prop.glb",
         "entity": [{"name": "fern", "position": [0, 0, -5, 1, 30]}]}
    ]})", &log), CERR_OK);
    // Counts the shared part of the message, so a line for any entity besides "turned" would show.
    // A turn of 360 ends where it began and is not reported.
    EXPECT_EQ(occurrences(log, "collision mesh"), 1u) << log;
    EXPECT_NE(log.find("model 'rocks', entity 'turned': turned, but its collision mesh is not: "
                       "bodies meet it unturned\n"), std::string::npos) << log;
    // the collision stays as it was
    entity3d *turned = entity_named("turned");
    ASSERT_NE(turned, nullptr);
    ASSERT_NE(turned->phys_body, nullptr);
    // The first entry of the rotation matrix is the cosine of a turn about the vertical axis. At
    // 30 degrees it would be about 0.866, so 1 means the shape was left unturned.
    EXPECT_EQ(dGeomGetRotation(turned->phys_body->geom)[0], 1.0);
    // a moving mesh is drawn as its body turns
    entity3d *crate = entity_named("crate");
    ASSERT_NE(crate, nullptr);
    ASSERT_NE(crate->phys_body, nullptr);
    EXPECT_TRUE(phys_body_has_body(crate->phys_body));
}

// Every number a level hands to the physics, at values the physics library
// cannot take: none aborts, not while loading and not while the level runs
// with its character walking; each is refused with its value named. The
// model-wide ones refuse the level, as a mass of 0 does; an entity's own
// stop the entity, as a scale of 0 does; sizes that come out too small
// leave the entity without a body.
TEST_F(level_test, numbers_the_physics_cannot_take_are_refused)
{
    // One value for each mark in the level text. With these the level loads without a message and
    // the hero can walk, so a row that swaps one value tests that value alone.
    const std::map<std::string, std::string> defaults = {
        { "hero_pos", "[0, 0, 0, 1, 90]" }, { "hero_mass", "1" }, { "hero_radius", "0" },
        { "hero_yoffset", "0" }, { "hero_length", "1" }, { "hero_bounce", "0" },
        { "hero_bounce_vel", "2" }, { "hero_speed", "2" }, { "ball_pos", "[2, 1, 0, 1]" },
        { "ball_mass", "1" }, { "pebble_mass", "1" }, { "pebble_radius", "0.2" },
    };
    // Each @key@ mark is replaced before loading and stands in the text once. A new mark needs an
    // entry in the defaults, or it would stay in the text and spoil the JSON.
    const char *level = R"({"model": [
        {"name": "floor", "gltf": "test-prop.glb",
         "physics": {"type": "geom", "geom": "trimesh"},
         "entity": [{"name": "floor", "position": [0, -1, 0, 20]}]},
        {"name": "ball", "gltf": "test-prop.glb", "physics": {"geom": "capsule", "mass": @ball_mass@},
         "entity": [{"name": "ball", "position": @ball_pos@}]},
        {"name": "pebble", "gltf": "test-prop.glb",
         "physics": {"geom": "sphere", "mass": @pebble_mass@, "radius": @pebble_radius@},
         "entity": [{"name": "pebble", "position": [-2, 1, 0, 1]}]},
        {"name": "hero", "gltf": "test-character.glb", "speed": @hero_speed@,
         "physics": {"geom": "capsule", "mass": @hero_mass@, "radius": @hero_radius@,
                     "yoffset": @hero_yoffset@, "length": @hero_length@,
                     "bounce": @hero_bounce@, "bounce_vel": @hero_bounce_vel@},
         "character": [{"name": "hero", "position": @hero_pos@}]}]})";

    // The messages show the number as read, not as written. 1e999 is beyond a double and becomes
    // inf. 5e-324 becomes the smallest double above 0, printed as 4.94066e-324. 1e39 fits a double
    // but not a float, whose largest value is about 3.4e38.
    struct {
        const char  *key, *value;
        bool        loads;
        const char  *message;   // NULL: none
    } cases[] = {
        { "hero_pos", "[0, 0, 0, 1, 90]", true, nullptr },
        { "hero_pos", "[0, 0, 0, 1, 1e39]", true, "entity 'hero': turn 1e+39 must be finite" },
        { "hero_pos", "[0, 0, 0, 1, 1e999]", true, "entity 'hero': turn inf must be finite" },
        { "hero_pos", "[0, 0, 0, 1, 1e30]", true, nullptr },
        { "hero_pos", "[0, 0, 0, 1e-20]", true, "capsule 'hero': radius " },
        { "hero_pos", "[0, 0, 0, 1e-50]", true, "entity 'hero': scale 1e-50 is beyond a float" },
        { "hero_pos", "[0, 0, 0, 1e39]", true, "entity 'hero': scale 1e+39 is beyond a float" },
        { "hero_pos", "[0, 0, 0, 1e7]", true, "capsule 'hero': radius " },
        { "hero_pos", "[1e39, 0, 0, 1]", true, "entity 'hero': position 1e+39 must be within" },
        { "hero_pos", "[0, -1e999, 0, 1]", true, "entity 'hero': position -inf must be within" },
        { "ball_pos", "[0, 0, 2e6, 1]", true, "entity 'ball': position 2e+06 must be within" },
        { "hero_mass", "1e300", false, "model 'hero': \"mass\" 1e+300 cannot be used" },
        { "hero_mass", "1e-310", false, "model 'hero': \"mass\" 1e-310 cannot be used" },
        { "ball_mass", "5e-324", false, "model 'ball': \"mass\" 4.94066e-324 cannot be used" },
        { "pebble_mass", "5e-324", false, "model 'pebble': \"mass\" 4.94066e-324 cannot be used" },
        { "pebble_mass", "1e300", false, "model 'pebble': \"mass\" 1e+300 cannot be used" },
        { "hero_radius", "1e999", false, "model 'hero': \"radius\" inf cannot be used" },
        { "hero_radius", "1e-20", true, "capsule 'hero': radius 1e-20" },
        { "pebble_radius", "1e-20", true, "sphere 'pebble': radius 1e-20" },
        { "pebble_radius", "1e300", false, "model 'pebble': \"radius\" 1e+300 cannot be used" },
        { "hero_yoffset", "-1e300", false, "model 'hero': \"yoffset\" -1e+300 cannot be used" },
        { "hero_length", "1e999", false, "model 'hero': \"length\" inf cannot be used" },
        { "hero_bounce", "1e39", false, "model 'hero': \"bounce\" 1e+39 cannot be used" },
        // no bounce below an infinite speed: the default
        { "hero_bounce_vel", "1e999", true, nullptr },
        { "hero_speed", "1e39", false, "model 'hero': \"speed\" 1e+39 must be within" },
        { "hero_speed", "1e30", false, "model 'hero': \"speed\" 1e+30 must be within" },
    };

    for (auto &tc : cases) {
        std::string what = std::string(tc.key) + " " + tc.value;
        SCOPED_TRACE(what);
        // Each row gets an engine of its own, so bodies left over from a bad level cannot affect
        // the next row.
        start(VORN_CFG_GRAPHICS | VORN_CFG_PHYSICS);
        struct phys *phys = vorn_get_phys(ctx);
        ASSERT_NE(phys, nullptr);

        std::string text = level;
        // The loop goes over the defaults, so a row's key has to be one of theirs. With another
        // key the level would load with its defaults and the row's value would not be tried.
        for (auto &[key, value] : defaults) {
            std::string mark = "@" + key + "@";
            text.replace(text.find(mark), mark.size(), key == tc.key ? tc.value : value);
        }
        std::string log;
        EXPECT_EQ(load(text, &log), tc.loads ? CERR_OK : CERR_SCENE_NOT_LOADED) << log;
        if (tc.message)
            EXPECT_NE(log.find(tc.message), std::string::npos) << log;
        else
            EXPECT_EQ(log, "");

        // A second of walking: a character's body wakes when it moves.
        entity3d *hero = entity_named("hero");
        // hero is null when the level was refused before its entry was built. The steps below run
        // all the same, on whatever the load left in the scene.
        float x0 = hero ? transform_pos(&hero->xform, NULL)[0] : 0.0f;
        send_input(ctx, press_right);
        std::string run = capture_stderr([&] {
            // Sixty steps of 1/60 make one second. In each step the characters take the input
            // first, then the physics advances, then the models and entities are updated.
            for (int i = 0; i < 60; i++) {
                scene_characters_move(s);
                phys_step(phys, 1.0 / 60.0);
                mq_update(&s->mq);
            }
        });
        send_input(ctx, release_right);
        // The rows without a message are accepted values, so the hero must really walk: with x
        // growing by more than 0.5 in the second. In the other rows it is enough that the loop
        // comes to its end.
        if (!tc.message) {
            ASSERT_NE(hero, nullptr);
            EXPECT_GT(transform_pos(&hero->xform, NULL)[0], x0 + 0.5f) << run;
        }

        // Shuts this row's engine down. The members are then put back as they were before start,
        // so the test framework's own TearDown does not finish the engine a second time. If an
        // ASSERT leaves the loop early, ctx is still set and that call does the work.
        TearDown();
        ctx = nullptr;
        s = nullptr;
        own = std::make_unique<struct scene>();
    }
}

TEST_F(level_test, characters_with_clips_cues_and_control)
{
    start(VORN_CFG_GRAPHICS | VORN_CFG_PHYSICS);
    // "animations" gives clips new names, with the new name on the left. "gone" names a clip the
    // file lacks and "idle" is not a string, and neither refuses the level.
    ASSERT_EQ(load(R"({"name": "hero level", "model": [
        {"name": "floor", "gltf": "test-prop.glb",
         "physics": {"type": "geom", "geom": "trimesh"},
         "entity": [{"position": [0, -1, 0, 10]}]},
        {"name": "hero", "gltf": "test-character.glb", "can_jump": true, "speed": 1.5,
         "motion_segments": 7.9,
         "physics": {"geom": "capsule"},
         "animations": {"start": "start", "start_to_idle": "start_to_idle", "motion": "motion",
                        "landing": "fall_to_idle", "jump_to_motion": "jump_to_motion",
                        "gone": "no such clip", "idle": 4},
         "entity": [{"name": "one", "position": [0, 0, 0, 1]},
                    {"name": "two", "position": [3, 0, 0, 1]}],
         "character": [{"name": "unused", "position": [9, 0, 0, 1]}]}
    ]})"), CERR_OK);

    // the "entity" elements become characters; "character" is not read
    ASSERT_EQ(nr_characters(), 2u);
    EXPECT_EQ(entity_named("unused"), nullptr);
    struct character *first = list_first_entry(&s->characters, struct character, entry);
    EXPECT_EQ(s->control, first->entity);
    EXPECT_STREQ(entity_name(first->entity), "one");

    struct character *ch;
    list_for_each_entry(ch, &s->characters, entry) {
        EXPECT_TRUE(ch->can_jump);
        EXPECT_FALSE(ch->can_dash);
        EXPECT_FLOAT_EQ(ch->speed, 1.5f);
        EXPECT_EQ(ch->state, CS_START);
        EXPECT_TRUE(ch->entity->skip_culling);
        ASSERT_NE(ch->entity->phys_body, nullptr);
        // The body starts out disabled and wakes when the character moves.
        EXPECT_FALSE(dBodyIsEnabled(ch->entity->phys_body->body));
    }

    struct model3d *m = first->entity->txmodel->model;
    struct animation *motion = clip(m, "motion");
    ASSERT_NE(motion, nullptr);
    // The 7.9 from the level is cut to a whole number, not rounded.
    EXPECT_EQ(motion->segments, 7u);
    ASSERT_NE(motion->frame_cb, nullptr);
    ASSERT_NE(clip(m, "landing"), nullptr);
    // A clip is renamed, not copied: "landing" has taken the place of "fall_to_idle", so the old
    // name finds nothing.
    EXPECT_EQ(clip(m, "fall_to_idle"), nullptr);
    // a name outside the cue table gets no callback
    EXPECT_EQ(clip(m, "landing")->frame_cb, nullptr);
    ASSERT_NE(clip(m, "jump_to_motion"), nullptr);
    EXPECT_NE(clip(m, "jump_to_motion")->frame_cb, nullptr);

    // Footstep cues count their steps whether or not an effect is there:
    // with 7 segments the steps fall at 1/7, 3/7 and 5/7.
    struct queued_animation qa = {};
    qa.animation = animation_by_name(m, "motion");
    first->airborne = false;
    // 1/7 is about 0.143, so 0.14 is before the first step and 0.15 after it. At 0.9 both
    // remaining steps are past, but a call counts one at most: 2, then 3. The last call adds
    // nothing, as there is no fourth step.
    struct {
        double          t;
        unsigned int    count;
    } steps[] = {
        { 0.0, 0 }, { 0.14, 0 }, { 0.15, 1 }, { 0.9, 2 }, { 0.9, 3 }, { 0.9, 3 },
    };
    // qa is kept over the rows and its counter carries on, so their order matters.
    for (auto &st : steps) {
        motion->frame_cb(&qa, first->entity, s, st.t);
        EXPECT_EQ(qa.counter, st.count) << st.t;
    }

    struct queued_animation jq = {};
    jq.animation = animation_by_name(m, "jump_to_motion");
    clip(m, "jump_to_motion")->frame_cb(&jq, first->entity, s, 0.4);
    EXPECT_EQ(jq.counter, 0u);
    // This clip has a single cue, later than 0.4 and no later than 0.5 of its length.
    clip(m, "jump_to_motion")->frame_cb(&jq, first->entity, s, 0.5);
    EXPECT_EQ(jq.counter, 1u);

    // no cue for an entity without a character, or in the air
    entity3d *floor = entity_named("floor");
    // The level gives this entity no name, so it is found under the name of its model entry.
    ASSERT_NE(floor, nullptr);
    EXPECT_EQ(scene_get_sfx(s, floor, "footstep_left"), nullptr);
    first->airborne = true;
    EXPECT_EQ(scene_get_sfx(s, first->entity, "footstep_left"), nullptr);
}

TEST_F(level_test, motion_segments_are_clamped)
{
    start(VORN_CFG_GRAPHICS);
    // The value is held within 0 and INT_MAX and its fraction dropped: 1e12 would overflow an int,
    // -5 has no meaning as a count, and 3.99 becomes 3.
    struct {
        const char      *value;
        unsigned int    want;
    } cases[] = {
        { "1e12", INT_MAX }, { "-5", 0 }, { "3.99", 3 },
    };
    for (auto &tc : cases) {
        // the renaming takes effect with the model's own clips: one load each
        scene_done(s);
        ASSERT_FALSE(cerr_failed(scene_init(s, ctx)));
        std::string text = R"({"model": [{"name": "hero", "gltf": "test-character.glb",
            "motion_segments": )" + std::string(tc.value) + R"(, "animations": {"motion": "motion"},
            "entity": [{"position": [0, 0, 0, 1]}]}]})";
        ASSERT_EQ(load(text), CERR_OK) << tc.value;
        struct animation *an = clip(mq_model_last(&s->mq)->model, "motion");
        ASSERT_NE(an, nullptr);
        EXPECT_EQ(an->segments, tc.want) << tc.value;
    }
}

// A level saved and loaded again gives the same scene and the same text.
TEST_F(level_test, save_and_load_again)
{
    start(VORN_CFG_GRAPHICS);
    // "extra" means nothing to the loader. It is there to show that a save keeps members it does
    // not know, since the file is written from the loaded document and not from the scene.
    const char *text = R"({"name": "round", "model": [{"name": "lantern", "gltf": "test-prop.glb",
        "entity": [{"name": "a", "position": [1, 2, 3, 1]}, {"name": "b", "position": [4, 5, 6, 2]}]}],
        "light": [{"position": [0, 50, 50], "color": [0.5, 0.5, 0.5]}], "extra": {"k": [1, 2]}})";
    ASSERT_EQ(load(text), CERR_OK);
    snprintf(s->name, sizeof(s->name), "renamed");
    // The file goes into the asset directory, where scene_load will look for "saved.json".
    std::string out = base + "asset/saved.json";
    ASSERT_FALSE(cerr_failed(scene_save(s, out.c_str())));
    std::string saved = slurp(out);

    scene_done(s);
    ASSERT_FALSE(cerr_failed(scene_init(s, ctx)));
    // scene_done took the camera away with the rest, and this level has a "light" entry, which is
    // refused without one.
    ASSERT_FALSE(cerr_failed(scene_camera_add(s).err));
    // Calls scene_load directly, because load would write a text of its own to another file.
    ASSERT_EQ(scene_load(s, "saved.json").err, CERR_OK);
    EXPECT_STREQ(s->name, "renamed");
    EXPECT_EQ(nr_models(), 1u);
    EXPECT_EQ(nr_entities(), 2u);
    EXPECT_EQ(s->light.nr_lights, 1);
    entity3d *b = entity_named("b");
    ASSERT_NE(b, nullptr);
    expect_vec3(b->xform.pos, 4, 5, 6, "b");
    ASSERT_FALSE(cerr_failed(scene_save(s, out.c_str())));
    EXPECT_EQ(slurp(out), saved);
}

// The game's own level: every model loads with its bodies, the positioned
// light is light 0, and control goes to the first wanderer.
TEST_F(level_test, game_level_loads)
{
    start(VORN_CFG_GRAPHICS | VORN_CFG_PHYSICS, VORN_SOURCE_DIR "/demo/fernmoor/");
    std::string log;
    ASSERT_EQ(load_named("scene.json", &log), CERR_OK) << log;
    // solid decorations are turned in their files, not by their entities
    EXPECT_EQ(occurrences(log, "collision mesh"), 0u) << log;

    JsonNode *models = json_find_member(s->json, "model");
    ASSERT_NE(models, nullptr);
    // Holds while each file of this level gives one model. A file with several mesh nodes adds a
    // model for each, and the count would then pass the number of entries.
    EXPECT_EQ(nr_models(), (size_t)json_arraysz(models));
    EXPECT_GE(nr_characters(), 3u);
    EXPECT_GE(s->light.nr_lights, 1);
    // Light 0 must be the one placed at (0, 50, 50), whose direction is the negated position. A
    // light carried by an entity would show here if it were given its number first.
    expect_vec3(light_vec(s->light.dir, 0), 0, -50, -50, "light 0");

    struct character *first = list_first_entry(&s->characters, struct character, entry);
    EXPECT_EQ(s->control, first->entity);
    ASSERT_NE(first->entity->phys_body, nullptr);

    size_t bodies = 0;
    struct model3dtx *txm;
    list_for_each_entry(txm, &s->mq.txmodels, entry) {
        entity3d *e;
        list_for_each_entry(e, &txm->entities, entry)
            bodies += e->phys_body != nullptr;
    }
    // More bodies than characters means that some of the scenery has collision too, not just the
    // figures.
    EXPECT_GT(bodies, nr_characters());
}
