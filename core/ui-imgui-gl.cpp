// core/ui-imgui-gl: ImGui's frames drawn by OpenGL into the screen pass, and
// the renderer's debug panel.
#include "core/ui-imgui-gl.h"

#include "core/render-gl.h"
#include "core/ui-debug.h"
#include "core/ui-imgui.h"
#include "core/vorn.h"

#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>

// -- globals ----------------------------------------------------------------

// The engine's renderer; NULL draws into whatever framebuffer is bound.
static struct renderer *renderer;

// -- ImGui's GL backend -----------------------------------------------------

void ui_imgui_gl_init(struct vorn_context *ctx)
{
    renderer_t *r = ctx ? vorn_get_renderer(ctx) : NULL;
    renderer = r ? gl_renderer(r) : NULL;
    ImGui_ImplOpenGL3_Init("#version 450 core");
}

void ui_imgui_gl_new_frame(void)
{
    ImGui_ImplOpenGL3_NewFrame();
}

void ui_imgui_gl_render_draw_data(struct ImDrawData *draw_data)
{
    // Only into the screen pass: a frame without one (no screen framebuffer,
    // or called outside the pass) shows no debug UI rather than drawing it
    // into some offscreen target.
    if (renderer && (!renderer->swapchain_fbo || renderer->bound_fbo != renderer->swapchain_fbo))
        return;

    ImGui_ImplOpenGL3_RenderDrawData(draw_data);
}

void ui_imgui_gl_shutdown(void)
{
    ImGui_ImplOpenGL3_Shutdown();
    renderer = NULL;
}

// -- renderer panel ---------------------------------------------------------

void renderer_debug(renderer_t *_r, const ImVec2 *pos)
{
    struct renderer *r = gl_renderer(_r);

    debug_module *m = ui_igBegin(DEBUG_RENDERER, ImGuiWindowFlags_AlwaysAutoResize, pos);
    if (!m->display)
        return;

    if (m->unfolded) {
        ImGui::Text("frame: %d", r->frame_idx);
        ImGui::Text("draws: %zu", r->nr_draws);
        ImGui::Text("cmdbufs: %d", r->frames_in_flight);
        ImGui::Text("cmdbuf time: %lf", r->gpu_time);
        // Paces the presentation of the frame being drawn; the next frame
        // begin takes the cap from the display again.
        ImGui::SliderInt("FPS cap", &r->fps_cap, 0, 320, "%d", 0);
    }

    ui_igEnd(DEBUG_RENDERER);
}

// -- buffer and texture rows ------------------------------------------------

static const char *buffer_type_str(enum buffer_type type)
{
    switch (type) {
        case BUF_ARRAY:         return "array";
        case BUF_ELEMENT_ARRAY: return "element array";
        default:                return "<invalid type>";
    }
}

static const char *buffer_usage_str(enum buffer_usage usage)
{
    switch (usage) {
        case BUF_STATIC:    return "static";
        case BUF_DYNAMIC:   return "dynamic";
        default:            return "<invalid usage>";
    }
}

bool buffer_debug_header(void)
{
    static const char *labels[] = {
        "attribute", "binding", "size", "type", "usage", "offset", "size", "comp",
    };
    return ui_igTableHeader("buffers", labels, IM_ARRAYSIZE(labels));
}

void buffer_debug(buffer_t *_buf, const char *name)
{
    struct buffer *buf = gl_buffer(_buf);
    const buffer_init_options *o = &buf->opts;

    ui_igTableCell(true, "%s", name);
    ui_igTableCell(false, "%d", buf->loc);
    ui_igTableCell(false, "%zu", o->size);
    ui_igTableCell(false, "%s", buffer_type_str(o->type));
    ui_igTableCell(false, "%s", buffer_usage_str(o->usage));
    ui_igTableCell(false, "%u", (uint32_t)buf->off);
    ui_igTableCell(false, "%u", (uint32_t)(buf->nr_elems * data_comp_size(o->comp_type)));
    ui_igTableCell(false, "%s (%d) x %d", data_type_name(o->comp_type),
                   (int)data_comp_size(o->comp_type), (int)o->comp_count);
}

bool texture_debug_header(void)
{
    static const char *labels[] = {
        "name", "type", "format", "size", "wrap", "min", "mag", "ms",
    };
    return ui_igTableHeader("buffers", labels, IM_ARRAYSIZE(labels));
}

void texture_debug(texture_t *_tex, const char *name)
{
    struct texture *tex = gl_texture(_tex);
    const texture_init_options *o = &tex->opts;
    // The drawable formats have no name; model textures never use them.
    const char *format = texture_format_string(o->format);

    ui_igTableCell(true, "%s", name);
    ui_igTableCell(false, "%s", texture_type_string(o->type));
    ui_igTableCell(false, "%s", format ? format : "<none>");
    // Here every texture counts at least one layer: the depth is shown for
    // the kinds that have one.
    if (tex->type != TEX_2D && tex->layers)
        ui_igTableCell(false, "%d x %d x %d", tex->width, tex->height, (int)tex->layers);
    else
        ui_igTableCell(false, "%d x %d", tex->width, tex->height);
    ui_igTableCell(false, "%s", texture_wrap_string(o->wrap));
    ui_igTableCell(false, "%s", texture_filter_string(o->min_filter));
    ui_igTableCell(false, "%s", texture_filter_string(o->mag_filter));
    ui_igTableCell(false, "%s", tex->multisampled ? "ms" : "");
}
