// core/debug_draw: debug shapes drawn over the scene.
//
// Any module asks for a shape by sending an MT_DEBUG_DRAW message whose
// `debug` payload names it (core/messagebus). The handler, installed once
// per camera, projects the shape's world points through that camera's
// current matrices and draws it at once on the background draw list of the
// open debug-UI frame: over the 3D image, behind every debug window. The
// list is emptied at every frame start, so a shape lasts one frame and a
// sender that wants it to stay sends it every frame.
//
// Screen space is the debug UI's: origin at the top left, y downwards, the
// display size in pixels. A point is usable when its clip w is at least
// 0.001 (more than 0.001 for a text); a line or box edge with an unusable
// end is left out, never clipped.
//
// A text's string is freed by the first handler that receives it, whether
// or not it is drawn, and the field is cleared so that a further camera's
// handler skips it. Without an open debug-UI frame nothing is drawn.
//
// Depends on Dear ImGui, core/ui-imgui (whether a frame is open),
// core/messagebus, core/camera, core/linmath, core/memory, core/error.
#pragma once

#include "core/error.h"
#include "core/linmath.h"

#include <cstdint>

struct vorn_context;
struct message;
struct camera;

// Subscribe the handler for one more camera.
cerr debug_draw_install(struct vorn_context *ctx, struct camera *camera);
// The MT_DEBUG_DRAW handler; `data` is the camera. Always 0.
int debug_draw(struct vorn_context *ctx, struct message *m, void *data);
// Pack a colour for the draw list: red in the lowest byte, alpha in the
// highest, each component clamped to 0..1 (NaN as 0) and truncated.
uint32_t debug_draw_color(const vec4 color);
