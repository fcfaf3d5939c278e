// core/ui-imgui-gl: ImGui's frames drawn by OpenGL into the screen pass.
//
// Depends on Dear ImGui 1.86's OpenGL 3 backend.
#include "core/ui-imgui-gl.h"

#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>

// -- functions --------------------------------------------------------------

void ui_imgui_gl_init(struct vorn_context *ctx)
{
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
