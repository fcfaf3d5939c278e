// Lanterns Below: the game's entry point, its engine configuration and its
// callbacks.
//
// The level, its objects and the UI come in with the engine subsystems that
// carry them; today the game starts the engine with its window and runs the
// frame loop until the window closes.
#include "core/display-glfw.h"
#include "core/logger.h"
#include "core/lut.h"
#include "core/vorn.h"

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

    cerr err = vorn_set_lighting_lut(ctx, "orange blue filmic");
    if (cerr_failed(err) && err.err != CERR_EXIT_NORMALLY) {
        char buf[512];
        cerr_strbuf(buf, sizeof(buf), &err);
        log_err("[%s] failed to set LUT\n", buf);
    }
}

static void render_frame(struct vorn_context *ctx, void *data)
{
    (void)ctx;
    (void)data;
}

int main(int argc, char **argv, char **envp)
{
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
    cfg.width            = 1280;
    cfg.height           = 720;
    cfg.early_init_cb    = early_init;
    cfg.graphics_init_cb = graphics_init;
    cfg.frame_cb         = render_frame;
    cfg.lut_presets      = lut_presets_all;

    cres_vorn_context res = vorn_init(&cfg, argc, argv, envp);
    if (cerr_failed(res.err)) {
        if (res.err.err == CERR_EXIT_NORMALLY)
            return 0;
        char buf[512];
        cerr_strbuf(buf, sizeof(buf), &res.err);
        log_err("[%s] failed to initialize vorn\n", buf);
        return 1;
    }

    struct vorn_context *ctx = res.val;
    display_main_loop();
    log_debug("exiting peacefully\n");

    vorn_done(ctx, 0);
    return 0;
}
