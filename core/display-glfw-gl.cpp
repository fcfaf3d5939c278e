// core/display-glfw-gl: the window's OpenGL 4.5 core context and the
// renderer's start on it.
//
// Stands in for attaching a Metal layer: GLFW creates the window together
// with a forward-compatible 4.5 core context, made current on this thread;
// the swap interval is 0, since the renderer keeps its own frame-rate cap.
// A driver without that context, or with one that lacks what drawing needs,
// is refused with what it lacks.
//
// Depends on GLFW, core/display-glfw, core/render (the renderer's start),
// core/ui-imgui, core/vorn, core/logger.
#include "core/display-glfw.h"
#include "core/logger.h"
#include "core/render.h"
#include "core/ui-imgui.h"
#include "core/vorn.h"

#include <GLFW/glfw3.h>

// GCC says __SANITIZE_ADDRESS__, clang only answers __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define DISPLAY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DISPLAY_ASAN 1
#endif
#endif

#if defined(DISPLAY_ASAN)
#include <dlfcn.h>
#include <link.h>
#include <string.h>

// GLFW unloads the GL driver when it terminates, before the leak checker
// runs: the driver's caches, still held by its globals, would then show as
// leaks of an unknown module that no suppression can name. Kept loaded, its
// leaks carry its name and are suppressed (tests/lsan.supp) without hiding
// ours. Pins the driver loaded by now (Mesa's DRI driver and its GLX
// vendor library), wherever they were found.
void display_pin_libraries(void)
{
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *) {
            const char *name = info->dlpi_name;
            if (name && (strstr(name, "_dri.so") || strstr(name, "libGLX_mesa")))
                dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        NULL);
}

// The driver's LLVM keeps its thread-local data in blocks the loader
// allocates on first use. The sanitizer's __tls_get_addr hook guesses such
// a block's extent from a glibc 2.19 header it expects 16 bytes before it;
// when the block starts 16 bytes past a page boundary, those bytes are the
// allocator's own chunk header, and the leak check at exit scans a made-up
// range and crashes ("Tracer caught signal 11"), at random, after a passing
// run. Without the hook the blocks are still scanned, as heap blocks the
// loader made. Options given in LSAN_OPTIONS still come after these.
extern "C" const char *__lsan_default_options(void)
{
    return "intercept_tls_get_addr=0";
}
#else
void display_pin_libraries(void) {}
#endif

static renderer_t *gl_renderer;
static void (*present_hook)(void *data);
static void *present_hook_data;

static void present(void *window)
{
    if (present_hook)
        present_hook(present_hook_data);
    glfwSwapBuffers((GLFWwindow *)window);
}

void display_set_present_hook(void (*fn)(void *data), void *data)
{
    present_hook      = fn;
    present_hook_data = data;
}

// The driver had no 4.5 core context to give: say which version it offers,
// from a hidden window of the highest core version it makes (asked for 3.2
// core, drivers give their highest), else of its default context.
static void say_version_offered(void)
{
    GLFWerrorfun said = glfwSetErrorCallback(NULL);
    GLFWwindow *probe = NULL;
    for (int core = 1; core >= 0 && !probe; core--) {
        glfwDefaultWindowHints();
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        if (core) {
            glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
            glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
            glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
            glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
        }
        probe = glfwCreateWindow(16, 16, "", NULL, NULL);
    }
    glfwDefaultWindowHints();

    if (probe) {
        glfwMakeContextCurrent(probe);
        display_pin_libraries();
        // says the version below 4.5, or what else the driver lacks
        if (!cerr_failed(renderer_context_check()))
            log_err("OpenGL 4.5 (core profile) needed, the driver would not make it\n");
        glfwMakeContextCurrent(NULL);
        glfwDestroyWindow(probe);
    } else {
        log_err("OpenGL 4.5 (core profile) needed, the driver makes no context to tell which "
                "version it offers\n");
    }
    glfwSetErrorCallback(said);
}

cerr display_gl_init(struct vorn_context *ctx, struct GLFWwindow **pwindow)
{
    struct vorn_config *cfg = vorn_get_config(ctx);

    glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 4);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 5);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);

    int width = cfg->width > 0 ? cfg->width : 1280;
    int height = cfg->height > 0 ? cfg->height : 720;
    *pwindow = glfwCreateWindow(width, height, cfg->title ? cfg->title : "", NULL, NULL);
    if (!*pwindow) {
        bool version = glfwGetError(NULL) == GLFW_VERSION_UNAVAILABLE;
        if (version)
            say_version_offered();
        log_err("failed to create GLFW window\n");
        return version ? cerr_error_reason(CERR_INITIALIZATION_FAILED,
                                           "OpenGL 4.5 (core profile) needed")
                       : cerr_error(CERR_INITIALIZATION_FAILED);
    }

    glfwMakeContextCurrent(*pwindow);
    glfwSwapInterval(0);
    display_pin_libraries();

    // A context made below the version asked for, or without what drawing
    // needs, is refused before anything is drawn on it.
    cerr err = renderer_context_check();
    if (cerr_failed(err)) {
        glfwMakeContextCurrent(NULL);
        glfwDestroyWindow(*pwindow);
        *pwindow = NULL;
        return err;
    }

    gl_renderer = vorn_get_renderer(ctx);
    renderer_init(gl_renderer, .window = *pwindow, .present = present,
                  .refresh_rate = display_refresh_rate, .content_scale = display_get_scale,
                  .supports_edr = display_supports_edr);

    return cerr_ok();
}

void display_gl_viewport(int width, int height)
{
    if (gl_renderer)
        renderer_viewport(gl_renderer, 0, 0, width, height);
}

void display_gl_done(void)
{
    imgui_done();
    if (gl_renderer)
        renderer_done(gl_renderer);
    gl_renderer = NULL;
}
