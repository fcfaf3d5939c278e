// core/pipeline-debug: the "pipeline selector" debug panel.
#include "core/pipeline-debug.h"

#include "core/logger.h"
#include "core/ui-debug.h"

#include <imgui.h>

#include <strings.h>

// -- globals ----------------------------------------------------------------

// The selected entry of the texture list, shared by all pipelines.
static int pass_preview;

// Shadow map sides the slider offers, as powers of two.
#define DIM_LOG2_MIN 8
#define DIM_LOG2_MAX 16

// Width below which the preview is not drawn smaller.
#define PREVIEW_MIN_WIDTH 512.0f

// -- definitions ------------------------------------------------------------

void pipeline_passes_dropdown(pipeline *pl, int *selection, texture_t **tex, render_pass **pass)
{
    int count = (int)darray_count(pl->dropdown);

    // A rebuild may leave fewer entries: never name a missing one.
    if (*selection < 0 || *selection >= count)
        *selection = 0;

    struct pipeline_dropdown *entry = darray_get(pl->dropdown, *selection);
    if (ImGui::BeginCombo("passes", entry ? entry->name : "", ImGuiComboFlags_HeightLargest)) {
        for (int i = 0; i < count; i++) {
            struct pipeline_dropdown *item = darray_get(pl->dropdown, i);

            ImGui::PushID(i);
            if (ImGui::Selectable(item->name, i == *selection, 0, ImVec2(0, 0))) {
                ImGui::SetItemDefaultFocus();
                *selection = i;
            }
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }

    entry = darray_get(pl->dropdown, *selection);
    *tex = entry ? entry->tex : NULL;
    *pass = entry ? entry->pass : NULL;
}

static bool is_pow2(unsigned int x)
{
    return x && !(x & (x - 1));
}

// The slider of a square power-of-two pass texture; re-sizes the pass's own
// framebuffer on a change.
static void pass_size_slider(pipeline *pl, render_pass *pass, unsigned int *width,
                             unsigned int *height)
{
    int dim_log2 = ffs((int)*width) - 1;

    if (ImGui::SliderInt("dim log2", &dim_log2, DIM_LOG2_MIN, DIM_LOG2_MAX, "%d", 0)) {
        // A typed-in value may lie outside the slider's range.
        dim_log2 = clamp(dim_log2, DIM_LOG2_MIN, DIM_LOG2_MAX);
        *width = *height = 1u << dim_log2;

        render_pass_ops_params params;
        pipeline_pass_params(pl, pass, &params);
        pass->ops->resize(&params, width, height);

        cerr err = pipeline_pass_resize(pl, pass, *width, *height);
        log_cerr(err, "pass '%s' error resizing to %u x %u\n",
                 pass->name ? pass->name : "<unset>", *width, *height);
    }

    ImGui::Text("shadow map resolution: %d x %d", (int)*width, (int)*height);
}

void pipeline_debug(pipeline *pl)
{
    debug_module *dbgm = ui_igBegin(DEBUG_PIPELINE_SELECTOR, ImGuiWindowFlags_AlwaysAutoResize);
    if (!dbgm || !dbgm->display)
        return;

    texture_t *tex = NULL;
    render_pass *pass = NULL;

    if (dbgm->unfolded) {
        pipeline_passes_dropdown(pl, &pass_preview, &tex, &pass);

        if (tex) {
            unsigned int width = 0, height = 0;
            texture_get_dimesnions(tex, &width, &height);

            if (pass && width == height && is_pow2(width))
                pass_size_slider(pl, pass, &width, &height);
            else
                ImGui::Text("texture resolution: %d x %d", (int)width, (int)height);
        }
    }

    ui_igEnd(DEBUG_PIPELINE_SELECTOR);

    if (!tex || texture_is_array(tex) || texture_is_multisampled(tex))
        return;

    if (ImGui::Begin("Render pass preview")) {
        unsigned int tex_width = 0, tex_height = 0;
        texture_get_dimesnions(tex, &tex_width, &tex_height);

        float width = ImGui::GetContentRegionAvail().x;
        if (width < PREVIEW_MIN_WIDTH)
            width = PREVIEW_MIN_WIDTH;
        float height = tex_width ? (float)((double)width * tex_height / tex_width) : 0.0f;

        ImGui::Image((ImTextureID)texture_id(tex), ImVec2(width, height), ImVec2(0, 0),
                     ImVec2(1, 1));
    }
    ImGui::End();
}
