// core/pipeline-debug: the "pipeline selector" debug panel.
//
// A combo box "passes" over the pipeline's texture list, the selected
// texture's resolution, a size slider for square power-of-two pass textures
// (the shadow maps), and a "Render pass preview" window with the selected
// texture. The selection is one index shared by every pipeline; it survives
// rebuilds and falls back to the first entry when the list has shrunk.
//
// Depends on core/pipeline, core/ui-debug (Dear ImGui), core/logger.
#pragma once

#include "core/pipeline.h"

// -- functions --------------------------------------------------------------

// Draw the "pipeline selector" panel and the preview window, when shown.
void pipeline_debug(pipeline *pl);
// Draw the "passes" combo box; yields the selected entry's texture and pass.
void pipeline_passes_dropdown(pipeline *pl, int *selection, texture_t **tex, render_pass **pass);
