// core/ui-imgui-gl: ImGui's frames drawn by OpenGL into the screen pass, and
// the renderer's debug panel.
//
// Stands in for the Metal glue, with the same four steps: Init, NewFrame,
// RenderDrawData and Shutdown of ImGui's OpenGL 3 backend ("#version 450
// core" shaders) on the engine's GL context. An open pass here is a bound
// framebuffer, so the draw data goes into the screen pass as long as
// imgui_render runs between renderer_swapchain_begin and renderer_frame_end.
// The backend saves and restores every piece of GL state it touches, so the
// renderer's bind caches stay true.
//
// The "renderer" panel and the buffer and texture rows of model panels read
// records that only the backend's inside view (core/render-gl.h) shows.
//
// Depends on Dear ImGui 1.86's OpenGL 3 backend, core/render and
// core/render-gl (renderer record), core/vorn (the engine's renderer),
// core/ui-debug (panel protocol), core/ui-imgui (tables).
#pragma once

#include "core/render.h"

struct vorn_context;
struct ImDrawData;
struct ImVec2;

// -- functions --------------------------------------------------------------

// Set ImGui's GL backend up on the engine's current GL context and renderer
// (ctx NULL: no renderer to check the screen pass with).
void ui_imgui_gl_init(struct vorn_context *ctx);
// Prepare the GL backend for a new ImGui frame.
void ui_imgui_gl_new_frame(void);
// Draw a finished ImGui frame into the bound (screen) framebuffer.
void ui_imgui_gl_render_draw_data(struct ImDrawData *draw_data);
// Release the GL backend's objects.
void ui_imgui_gl_shutdown(void);

// Draw the "renderer" debug panel: frame counters and the frame-rate cap;
// pos as for ui_igBegin.
void renderer_debug(renderer_t *r, const ImVec2 *pos = NULL);

// Begin a data table of buffers (id "buffers"); rows by buffer_debug, then
// the caller ends the table.
bool buffer_debug_header(void);
// Draw a buffer's row under a name ("index" or the attribute's).
void buffer_debug(buffer_t *buf, const char *name);
// Begin a data table of textures (id "buffers" as well: each table lives in
// its own tab); rows by texture_debug, then the caller ends the table.
bool texture_debug_header(void);
// Draw a texture's row under a name (the shader variable's).
void texture_debug(texture_t *tex, const char *name);
