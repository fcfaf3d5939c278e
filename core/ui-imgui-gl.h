// core/ui-imgui-gl: ImGui's frames drawn by OpenGL into the screen pass.
//
// Stands in for the Metal glue: Init, NewFrame, RenderDrawData and Shutdown
// of ImGui's OpenGL 3 backend ("#version 450 core" shaders) on the engine's
// GL context. The draw data goes into whatever framebuffer is bound when
// imgui_render runs, which is the open screen pass; the backend saves and
// restores every piece of GL state it touches.
//
// Depends on Dear ImGui 1.86's OpenGL 3 backend.
#pragma once

struct vorn_context;
struct ImDrawData;

// -- functions --------------------------------------------------------------

// Set ImGui's GL backend up on the engine's current GL context.
void ui_imgui_gl_init(struct vorn_context *ctx);
// Prepare the GL backend for a new ImGui frame.
void ui_imgui_gl_new_frame(void);
// Draw a finished ImGui frame into the open screen pass.
void ui_imgui_gl_render_draw_data(struct ImDrawData *draw_data);
// Release the GL backend's objects.
void ui_imgui_gl_shutdown(void);
