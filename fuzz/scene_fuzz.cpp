// fuzz/scene_fuzz.cpp: level descriptions, "scene.json".
//
// The input is a level's text, loaded into a fresh scene of an engine with
// graphics and physics (an X display is needed: tools/with-display.sh). Its
// model entries name the small models of fuzz/asset, carried in the
// target's asset archive. A level that loads has its description kept and
// saves to a file that reads back with the scene's name; a refused one
// keeps no description. Every error that comes back is turned into text,
// which reads whatever its reason points to. Whatever the level built
// then runs a few physics frames, each of its characters walking in turn
// (a character's body wakes only when it moves). Either way the scene is
// taken down whole.
#include "fuzz/home.h"

#include "core/character.h"
#include "core/json.h"
#include "core/memory.h"
#include "core/physics.h"
#include "core/scene.h"
#include "core/vorn.h"

static struct vorn_context *ctx;
static struct scene scene;
static std::string saved;

static void noop_frame(struct vorn_context *, void *) {}

static void teardown(void)
{
    if (ctx)
        vorn_done(ctx, 0);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();

    // Settings and saved levels go to a directory of the target's own; the
    // base directory is empty, so models come from the built-in archive only.
    const std::string &home = fuzz_home();
    saved = home + "/saved.json";

    static std::string base_url = home + "/";
    struct vorn_config cfg = {};
    cfg.flags    = VORN_CFG_GRAPHICS | VORN_CFG_PHYSICS | VORN_CFG_LOG_QUIET;
    cfg.title    = "scene fuzz";
    cfg.base_url = base_url.c_str();
    cfg.width    = 64;
    cfg.height   = 64;
    cfg.frame_cb = noop_frame;
    cres_vorn_context res = vorn_init(&cfg, 0, NULL, NULL);
    if (cerr_failed(res.err)) {
        fprintf(stderr, "no engine with graphics: run through tools/with-display.sh\n");
        abort();
    }
    ctx = res.val;
    log_floor = LOG_ERROR + 1;
    atexit(teardown);
    return 0;
}

// A few frames of the game's order of work: movement, physics, updates.
static void frames(int n)
{
    for (int i = 0; i < n; i++) {
        scene_characters_move(&scene);
        phys_step(vorn_get_phys(ctx), PHYS_STEP * 2);
        mq_update(&scene.mq);
    }
}

// Walk right, then back left, with each character in control in turn
// (the first few: every one costs frames).
static void walk(void)
{
    frames(2);
    if (!scene.control)
        return;
    for (int c = 0; c < 3; c++) {
        scene.mctl.ls_right = 1.0f;
        frames(3);
        scene.mctl.ls_right = 0.0f;
        scene.mctl.ls_left = 1.0f;
        frames(3);
        scene.mctl.ls_left = 0.0f;
        entity3d *was = scene.control;
        scene_control_next(&scene);
        if (scene.control == was)
            break;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = fuzz_text(data, size);
    cerr err = scene_init(&scene, ctx);
    fuzz_format(err);
    FUZZ_CHECK(!cerr_failed(err));
    // Positioned lights are fitted to a camera.
    err = scene_camera_add(&scene).err;
    fuzz_format(err);
    FUZZ_CHECK(!cerr_failed(err));

    err = scene_load_text(&scene, text, "fuzz.json");
    fuzz_format(err);
    FUZZ_CHECK(!cerr_failed(err) == !!scene.json);
    FUZZ_CHECK(!scene.file_name);

    walk();

    if (scene.json) {
        err = scene_save(&scene, saved.c_str());
        fuzz_format(err);
        FUZZ_CHECK(!cerr_failed(err));
        std::string back = fuzz_read_file(saved);
        JsonNode *root = json_decode(back.c_str());
        FUZZ_CHECK(root && root->tag == JSON_OBJECT);
        JsonNode *name = json_find_member(root, "name");
        FUZZ_CHECK(name && name->tag == JSON_STRING && !strcmp(name->string_, scene.name));
        json_delete(root);

        // A second level is refused while one is loaded.
        err = scene_load_text(&scene, text, "again.json");
        fuzz_format(err);
        FUZZ_CHECK(err.err == CERR_ALREADY_LOADED);
    }

    scene_done(&scene);
    free(text);
    return 0;
}
