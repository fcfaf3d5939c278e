// Lanterns Below: the game's start-up, its engine configuration, its
// callbacks and teardown.
#include "core/display-glfw.h"
#include "core/logger.h"
#include "core/loading-screen.h"
#include "core/lut.h"
#include "core/font.h"
#include "core/input-fuzzer.h"
#include "core/particle.h"
#include "core/pipeline.h"
#include "core/sound.h"
#include "core/transform.h"
#include "core/ui-imgui.h"
#include "core/ui.h"
#include "core/vorn.h"
#include "demo/fernmoor/app.h"
#include "demo/fernmoor/game.h"
#include "demo/fernmoor/music.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

static texture_t platform_emission_purple;
static texture_t platform_emission_peach;
static struct particle_system *spores;
static struct ui_element *switcher;
static struct ui_element *switcher_text;
static char switcher_buf[512];
static struct fernmoor_hooks run_hooks;
static struct sound *intro_sound;       // the music; NULL without sound
static bool frame_shown;                // a frame of this run has been shown

static void switcher_update(struct scene *s)
{
    struct game *g = game_get();
    game_body_list(g, s, switcher_buf, sizeof(switcher_buf));
    if (!switcher)
        return;
    if (switcher_text) {
        ref_put_last(switcher_text);
        switcher_text = NULL;
    }
    struct font *font = font_get_default(vorn_get_font(s->ctx));
    if (!font)
        return;
    float color[4] = { 1.0f, 1.0f, 1.0f, 1.0f };
    // Centred: the marks sit symmetrically around the marked name, so every
    // name stands on one axis; the lines are a font line apart.
    switcher_text = ui_printf(vorn_get_ui(s->ctx), font, switcher, color,
                              UI_TF_CENTER | UI_TF_FONT_LINES, "%s", switcher_buf);
    ref_put(font);
}

// The spores drift around whichever body the player controls.
static void spores_follow(struct scene *s, const vec3 pos)
{
    (void)s;
    if (spores)
        particle_system_position(spores, pos);
}

struct ui_element *fernmoor_body_list(void)
{
    return switcher;
}

static void switcher_onclick(struct ui_element *uie, float x, float y)
{
    (void)x;
    (void)y;
    game_character_next(game_get(), (struct scene *)uie->priv);
}

static int handle_input(struct vorn_context *ctx, struct message *m, void *data)
{
    if (m->input.enter)
        game_character_next(game_get(), (struct scene *)data);
    (void)fernmoor_music_input(intro_sound, vorn_get_settings(ctx), &m->input);
    return 0;
}

static void startup(struct scene *s)
{
    game_init(game_get());
    game_list_changed  = switcher_update;
    game_control_moved = spores_follow;
    s->entity_deleted      = game_entity_deleted;
    s->entity_deleted_data = game_get();
    s->lin_speed      = 2.0;
    s->ang_speed      = 90.0;
    s->limbo_height   = 70.0;

    renderer_t *r     = vorn_get_renderer(s->ctx);
    float purple[4]   = { 0.5f, 0.3f, 0.5f, 1.0f };
    float peach[4]    = { 0.5f, 0.375f, 0.3f, 1.0f };
    cerr err = texture_pixel_init(r, &platform_emission_purple, purple);
    log_cerr(err, "couldn't initialize pixel texture\n");
    err = texture_pixel_init(r, &platform_emission_peach, peach);
    log_cerr(err, "couldn't initialize pixel texture\n");
    // The game hands the engine its own peach texture; models never own it.
    if (!cerr_failed(err))
        game_get()->emission_peach = &platform_emission_peach;

    auto prog = pipeline_shader_find_get(vorn_get_pipeline(s->ctx), "particle");
    if (cerr_failed(prog.err)) {
        log_cerr(prog.err, "can't load spore shader\n");
    } else {
        // The cloud's model takes over the reference found above.
        prog.val->ref.consume = true;
        auto ps = ref_new_checked(particle_system, .name = "spores", .prog = prog.val,
                                  .mq = &s->mq, .center = { 0, 0, 0 }, .radius = 40.0,
                                  .size = 0.02, .count = 512, .tex = NULL,
                                  .emission = &platform_emission_purple);
        if (cerr_failed(ps.err)) {
            if (prog.val->ref.consume) {
                prog.val->ref.consume = false;
                ref_put(prog.val);
            }
            log_cerr(ps.err, "can't create particle system\n");
        }
        else
            spores = ps.val;
    }

    auto uie = ref_new_checked(ui_element, .ui = vorn_get_ui(s->ctx), .parent = NULL,
                               .txmodel = ui_quadtx_get(),
                               .affinity = UI_AF_BOTTOM | UI_AF_RIGHT | UI_AF_XFRAC,
                               .x_off = 0.05, .y_off = 5.0, .width = 300.0, .height = 400.0);
    if (cerr_failed(uie.err)) {
        log_cerr(uie.err, "can't create UI element\n");
        return;
    }
    switcher           = uie.val;
    switcher->on_click = switcher_onclick;
    switcher->priv     = s;
}

static void music_stop(void)
{
    if (intro_sound)
        ref_put(intro_sound);
    intro_sound = NULL;
}

static void cleanup(struct scene *s)
{
    (void)s;
    if (switcher_text)
        ref_put_last(switcher_text);
    if (switcher)
        ref_put_last(switcher);
    if (spores)
        ref_put(spores);
    switcher_text = NULL;
    switcher      = NULL;
    spores        = NULL;
    game_done(game_get());
}

static int handle_command(struct vorn_context *ctx, struct message *m, void *data)
{
    (void)ctx;
    (void)m;
    (void)data;
    return 0;
}

static cerr early_init(struct vorn_context *ctx, void *data)
{
    return subscribe(ctx, MT_COMMAND, handle_command, data);
}

static void graphics_init(struct vorn_context *ctx, void *data)
{
    (void)data;
    render_options *ropts = vorn_get_render_options(ctx);

    ropts->bloom_intensity   = 3.0;
    ropts->bloom_threshold   = 0.3;
    ropts->bloom_exposure    = 5.0;
    ropts->shadow_outline    = false;
    ropts->lighting_operator = 1.0;
    ropts->contrast          = 0.05;
    ropts->lighting_exposure = 1.1;
    ropts->fog_near          = 300.0;
    ropts->fog_far           = 300.0;

    log_cerr(vorn_set_lighting_lut(ctx, "orange blue filmic"), "failed to set LUT\n");
}

static void render_frame(struct vorn_context *ctx, void *data)
{
    (void)data;
    // The intro is timed from the first frame the player sees. That first
    // frame is drawn before it is shown, and drawing it (every shader's
    // first use, every texture's upload) can take seconds on a cold start:
    // begun then, the first hint would be half over when it appears.
    if (!frame_shown) {
        frame_shown = true;
        if (run_hooks.frame)
            run_hooks.frame(ctx, run_hooks.data);
        return;
    }
    game_frame(game_get(), vorn_get_ui(ctx));
    if (run_hooks.frame)
        run_hooks.frame(ctx, run_hooks.data);
}

int fernmoor_main(int argc, char **argv, char **envp, const struct fernmoor_hooks *hooks)
{
    run_hooks = hooks ? *hooks : fernmoor_hooks{};
    frame_shown = false;

    struct networking_config net = {};
    net.server_ip = "127.0.0.1";
    net.port1     = 21044;
    net.port2     = 21045;
    net.flag      = 1;

    struct vorn_config cfg = {};
    cfg.flags = VORN_CFG_LOG_RINGBUF | VORN_CFG_INPUT | VORN_CFG_FONT | VORN_CFG_SOUND |
                VORN_CFG_PHYSICS | VORN_CFG_GRAPHICS | VORN_CFG_UI | VORN_CFG_SETTINGS;
    cfg.title            = "Lanterns Below";
    cfg.base_url         = "demo/fernmoor/";
    cfg.default_font     = "ofl/Unbounded-Regular.ttf";
    cfg.networking       = &net;
    cfg.width            = run_hooks.width > 0 ? run_hooks.width : 1280;
    cfg.height           = run_hooks.height > 0 ? run_hooks.height : 720;
    cfg.early_init_cb    = early_init;
    cfg.graphics_init_cb = graphics_init;
    cfg.frame_cb         = render_frame;
    cfg.lut_presets      = lut_presets_all;

    cres_vorn_context res = vorn_init(&cfg, argc, argv, envp);
    if (cerr_failed(res.err)) {
        if (res.err.err == CERR_EXIT_NORMALLY) {
            // The help text is all this run does: lost, it is a failure.
            int flush_err = fflush(stdout) ? errno : 0;
            if (flush_err || ferror(stdout)) {
                log_err("the help text could not be written: %s\n",
                        flush_err ? strerror(flush_err) : "write error");
                return 1;
            }
            return 0;
        }
        char buf[512];
        cerr_strbuf(buf, sizeof(buf), &res.err);
        log_err("[%s] failed to initialize vorn\n", buf);
        return 1;
    }

    struct vorn_context *ctx = res.val;
    renderer_t *r = vorn_get_renderer(ctx);
    renderer_frame_begin(r);
    imgui_render_begin(cfg.width, cfg.height);

    struct scene *scene = vorn_get_scene(ctx);
    // Each model the level loads advances the loading screen, which presents
    // frames of its own while this start-up frame stays open.
    scene->ls = loading_screen_init(vorn_get_ui(ctx));
    intro_sound = fernmoor_music_start(vorn_get_sound(ctx), vorn_get_settings(ctx), FERNMOOR_MUSIC);
    fuzzer_input_init(ctx);
    // A level that does not load leaves the world empty; the game goes on.
    scene_load(scene, "scene.json");
    startup(scene);
    cerr err = game_process_scene(game_get(), scene);
    log_cerr(err, "couldn't classify the level\n");

    loading_screen_done(scene->ls);
    scene->ls = NULL;
    imgui_render();
    renderer_frame_end(r);

    // Input is handled only once every body has its record.
    err = subscribe(ctx, MT_INPUT, handle_input, scene);
    if (cerr_failed(err)) {
        log_cerr(err, "couldn't subscribe to input\n");
        music_stop();
        cleanup(scene);
        vorn_done(ctx, 1);
        return 1;
    }

    display_main_loop();
    log_debug("exiting peacefully\n");

    music_stop();
    cleanup(scene);
    vorn_done(ctx, 0);
    return 0;
}
