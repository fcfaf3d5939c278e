// core/object: class registration and the destruction of objects.
#include "core/object.h"

DECLARE_LIST(ref_classes);

bool ref_class_needs_init(struct ref_class *rc)
{
    return list_empty(&rc->entry);
}

void ref_class_init_lazy(struct ref_class *rc)
{
    list_append(&ref_classes, &rc->entry);
}

void ref_class_add(struct ref *ref)
{
    log_fatal_on(!ref->refclass);

    if (ref_class_needs_init(ref->refclass))
        ref_class_init_lazy(ref->refclass);

    ref->refclass->nr_active++;
}

void ref_class_unuse(struct ref *ref)
{
    ref->refclass->nr_active--;
}

void _ref_drop(struct ref *ref)
{
    // Static and embedded objects were never counted and are not ours to
    // free: only their drop runs.
    if (ref_is_static(ref)) {
        ref->refclass->drop(ref);
        return;
    }

    // Destroying an object that others still hold would leave them with a
    // dangling pointer: report it and keep the object.
    if (ref->count) {
        log_err_abort("freeing object '%s' with refcount %d\n", _ref_name(ref), ref->count);
        return;
    }

    ref_class_unuse(ref);
    ref->refclass->drop(ref);
    mem_free(ref_obj(ref));
}

void _ref_put_last(struct ref *ref)
{
    if (ref_is_static(ref)) {
        _ref_drop(ref);
        return;
    }

    if (--ref->count) {
        // Our reference is gone; the other holders keep the object.
        log_err_abort("'%s': %d\n", _ref_name(ref), ref->count);
        return;
    }

    _ref_drop(ref);
}

// -- debug panel: object classes --------------------------------------------
// The "memory" panel: every class that has had a heap object, with the
// number of its heap objects alive now.

#include "core/ui-debug.h"
#include "core/ui-imgui.h"

void memory_debug(void)
{
    debug_module *m = ui_igBegin_name(DEBUG_MEMORY, ImGuiWindowFlags_AlwaysAutoResize, "memory");
    if (!m->display)
        return;

    if (m->unfolded) {
        const char *labels[] = { "refclass", "objects" };
        bool table = ui_igTableHeader("refclasses", labels, 2);
        unsigned int nr_classes = 0;

        struct ref_class *rc;
        list_for_each_entry(rc, &ref_classes, entry) {
            if (table) {
                ui_igTableCell(true, "%s", rc->name);
                ui_igTableCell(false, "%lu", rc->nr_active);
            }
            nr_classes++;
        }
        if (table)
            ImGui::EndTable();

        // The number of classes listed, not of objects.
        ImGui::Text("total: %u", nr_classes);
    }

    ui_igEnd(DEBUG_MEMORY);
}
