// fuzz/scene_fuzz.cpp: level descriptions, "scene.json".
//
// The input is a level's text, loaded into a fresh scene of an engine with
// graphics and physics (an X display is needed: tools/with-display.sh). Its
// model entries name the small models of fuzz/asset, carried in the
// target's asset archive. A level that loads has its description kept and
// saves to a file that reads back with the scene's name; a refused one
// keeps no description. Either way the scene is taken down whole.
#include "fuzz/home.h"

#include "core/json.h"
#include "core/memory.h"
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = fuzz_text(data, size);
    FUZZ_CHECK(!cerr_failed(scene_init(&scene, ctx)));
    // Positioned lights are fitted to a camera.
    FUZZ_CHECK(!cerr_failed(scene_camera_add(&scene).err));

    cerr err = scene_load_text(&scene, text, "fuzz.json");
    FUZZ_CHECK(!cerr_failed(err) == !!scene.json);
    FUZZ_CHECK(!scene.file_name);

    if (scene.json) {
        FUZZ_CHECK(!cerr_failed(scene_save(&scene, saved.c_str())));
        std::string back = fuzz_read_file(saved);
        JsonNode *root = json_decode(back.c_str());
        FUZZ_CHECK(root && root->tag == JSON_OBJECT);
        JsonNode *name = json_find_member(root, "name");
        FUZZ_CHECK(name && name->tag == JSON_STRING && !strcmp(name->string_, scene.name));
        json_delete(root);

        // A second level is refused while one is loaded.
        FUZZ_CHECK(scene_load_text(&scene, text, "again.json").err == CERR_ALREADY_LOADED);
    }

    scene_done(&scene);
    free(text);
    return 0;
}
