// core/ui-imgui-gl: ImGui's frames drawn by OpenGL into the screen pass, and
// the renderer's debug panel.
//
// Depends on Dear ImGui 1.86's OpenGL 3 backend, core/render-gl (renderer
// record), core/ui-debug (panel protocol).
#include "core/ui-imgui-gl.h"

#include "core/render-gl.h"
#include "core/ui-debug.h"

#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>

// -- ImGui's GL backend -----------------------------------------------------

void ui_imgui_gl_init(struct vorn_context *ctx)
{
    // The GL backend needs nothing of the engine but its current context.
    (void)ctx;
    ImGui_ImplOpenGL3_Init("#version 450 core");
}

void ui_imgui_gl_new_frame(void)
{
    ImGui_ImplOpenGL3_NewFrame();
}

void ui_imgui_gl_render_draw_data(struct ImDrawData *draw_data)
{
    ImGui_ImplOpenGL3_RenderDrawData(draw_data);
}

void ui_imgui_gl_shutdown(void)
{
    ImGui_ImplOpenGL3_Shutdown();
}

// -- renderer panel ---------------------------------------------------------

void renderer_debug(renderer_t *_r)
{
    struct renderer *r = gl_renderer(_r);

    debug_module *m = ui_igBegin(DEBUG_RENDERER, ImGuiWindowFlags_AlwaysAutoResize);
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
