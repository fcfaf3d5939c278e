// core/ui-debug-fs: a file-open dialog for the debug UI.
#include "core/ui-debug-fs.h"

#include "core/logger.h"

#include <imgui.h>

#include <cfloat>
#include <cstdio>
#include <cstring>
#include <strings.h>

// -- internal declarations --------------------------------------------------

#define FS_DIR_LABEL_SIZE (FS_NAME_MAX + 2)

static cerr load_directory(ui_debug_fs_dialog *d, const char *dir);

// -- choice and listing -----------------------------------------------------

static void clear_selection(ui_debug_fs_dialog *d)
{
    // An empty input is what stands for no choice: update_can_accept refuses it and the side panel
    // is given NULL.
    d->input[0]        = '\0';
    d->selected_is_dir = false;
    d->can_accept      = false;
}

static void set_selection(ui_debug_fs_dialog *d, const char *name, bool is_dir)
{
    // A name too long for the field is cut short. can_accept is not touched here, so it is stale
    // until update_can_accept runs.
    snprintf(d->input, sizeof(d->input), "%s", name);
    d->selected_is_dir = is_dir;
}

static void lists_clear(ui_debug_fs_dialog *d)
{
    darray_clearout(d->dirs);
    darray_clearout(d->files);
}

static void cleanup(ui_debug_fs_dialog *d)
{
    lists_clear(d);
    // The path, the input and the configuration stay as they were; just the listing and the open
    // flag go.
    d->open = false;
}

static void list_sort(struct fs_dirent *entries, size_t nr, int (*cmp)(const void *, const void *))
{
    // An empty list may have no array behind it, and qsort should not be given a null pointer.
    if (nr)
        qsort(entries, nr, sizeof(struct fs_dirent), cmp);
}

// List a directory into the dialog. An over-long path is refused before
// anything changes; any other failure leaves the new path with empty lists,
// never a partial, unsorted one that completion would search.
static cerr load_directory(ui_debug_fs_dialog *d, const char *dir)
{
    if (!dir || !*dir)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    // The scan is bounded, so a result of FS_NAME_MAX means that no terminator was found within
    // the limit.
    size_t len = strnlen(dir, FS_NAME_MAX);
    if (len >= FS_NAME_MAX)
        return cerr_error(CERR_TOO_LARGE);

    // memmove lets dir point into d->path itself; the extra byte is the terminator.
    memmove(d->path, dir, len + 1);
    str_trim_slashes(d->path);

    lists_clear(d);
    d->has_parent = path_has_parent(d->path);
    clear_selection(d);

    cres_voidp res = d->ops->open_dir(d->path);
    if (cerr_failed(res.err))
        return res.err;

    void *handle = res.val;
    cerr err = cerr_ok();
    struct fs_dirent de;

    for (;;) {
        // Cleared for each entry, so nothing of the previous one shows through in fields the
        // reader leaves unset.
        memset(&de, 0, sizeof(de));
        err = d->ops->read_dir(handle, &de);
        // The end of the directory arrives as an error code. It is turned into success here
        // because err decides after the loop whether the lists are kept.
        if (err.err == CERR_EOF) {
            err = cerr_ok();
            break;
        }
        if (cerr_failed(err))
            break;

        // The string calls here and in the completion need a terminator, whatever the reader
        // wrote.
        de.name[FS_NAME_MAX - 1] = '\0';
        // The parent gets a row of its own in draw_entries, so listing it here would show it
        // twice.
        if (!strcmp(de.name, ".") || !strcmp(de.name, ".."))
            continue;

        struct fs_dirent *slot = de.is_dir ? darray_add(d->dirs) : darray_add(d->files);
        if (!slot) {
            err = cerr_error(CERR_NOMEM);
            break;
        }
        memcpy(slot, &de, sizeof(de));
    }

    // Reached from every way out of the loop, so the handle is also closed after a failed read or
    // allocation.
    d->ops->close_dir(handle);

    if (cerr_failed(err)) {
        lists_clear(d);
        return err;
    }

    // list_search does a binary search on these arrays, so they must be sorted before completion
    // can use them.
    list_sort(d->dirs.elems, darray_count(d->dirs), d->ops->dirent_cmp);
    list_sort(d->files.elems, darray_count(d->files), d->ops->dirent_cmp);

    return cerr_ok();
}

static cerr load_parent(ui_debug_fs_dialog *d)
{
    char parent[FS_NAME_MAX];

    cerr err = path_parent(parent, sizeof(parent), d->path);
    if (cerr_failed(err))
        return err;

    return load_directory(d, parent);
}

// -- accept rules -----------------------------------------------------------

static bool match_extensions(const char *name, const char *const *extensions)
{
    // No list at all accepts any name, while a list holding just its NULL terminator accepts none.
    if (!extensions)
        return true;

    for (const char *const *ext = extensions; *ext; ext++)
        if (str_endswith_nocase(name, *ext))
            return true;

    return false;
}

static void update_can_accept(ui_debug_fs_dialog *d)
{
    const struct ui_debug_fs_config *c = &d->config;

    // Starts from a refusal, so each early return below leaves the choice unacceptable.
    d->can_accept = false;
    if (!d->input[0] || !c->accept)
        return;
    // The parent row is for moving about and cannot be the result.
    if (!strcmp(d->input, ".."))
        return;

    char full[FS_NAME_MAX];
    const char *parts[] = { d->path, d->input, NULL };
    if (cerr_failed(path_joinv(full, sizeof(full), parts)))
        return;

    // A filter replaces the other rules altogether: neither the select mode nor the extensions are
    // looked at when there is one.
    if (c->filter)
        d->can_accept = c->filter(full, d->selected_is_dir, c->data);
    else if (c->select_mode == UI_DEBUG_FS_SELECT_DIR)
        d->can_accept = d->selected_is_dir;
    else
        d->can_accept = !d->selected_is_dir && match_extensions(d->input, c->extensions);
}

static void do_accept(ui_debug_fs_dialog *d)
{
    // A double click on a file comes here directly, without passing the button that is greyed out
    // for an unacceptable choice.
    if (!d->can_accept)
        return;

    // The callback gets the directory and the name separately, and it runs before the lists are
    // released.
    d->config.accept(d->path, d->input, d->selected_is_dir, d->config.data);
    cleanup(d);
}

// -- completion -------------------------------------------------------------

// Entries match when one name is a prefix of the other, ignoring case.
static int partial_cmp(const void *a, const void *b)
{
    const char *na = ((const struct fs_dirent *)a)->name;
    const char *nb = ((const struct fs_dirent *)b)->name;
    size_t la = strlen(na), lb = strlen(nb);

    // With "Re" and "readme.txt" two characters are compared and they match. An empty text
    // compares none and so matches any entry.
    return strncasecmp(na, nb, la < lb ? la : lb);
}

static struct fs_dirent *list_search(const struct fs_dirent *key, struct fs_dirent *entries,
                                     size_t nr)
{
    if (!nr)
        return NULL;
    // When several entries match, the one returned is whichever the search meets first, not
    // necessarily the first in the list.
    return (struct fs_dirent *)bsearch(key, entries, nr, sizeof(*entries), partial_cmp);
}

static int input_text_callback(ImGuiInputTextCallbackData *data)
{
    if (data->EventFlag != ImGuiInputTextFlags_CallbackCompletion)
        return 0;

    ui_debug_fs_dialog *d = (ui_debug_fs_dialog *)data->UserData;

    struct fs_dirent key = {};
    snprintf(key.name, sizeof(key.name), "%s", data->Buf);

    struct fs_dirent *dir  = list_search(&key, d->dirs.elems, darray_count(d->dirs));
    struct fs_dirent *file = list_search(&key, d->files.elems, darray_count(d->files));
    size_t dir_len  = dir ? strlen(dir->name) : 0;
    size_t file_len = file ? strlen(file->name) : 0;

    struct fs_dirent *used;
    // The longer name wins and a tie goes to the file: directory "src" against file "src.txt"
    // picks the file. Two misses leave both lengths at 0 and end the callback.
    if (dir_len > file_len)
        used = dir;
    else if (file_len)
        used = file;
    else
        return 0;

    // The match was made against the whole text, so its rest goes after the
    // whole text, wherever the cursor stands.
    size_t typed = (size_t)data->BufTextLen;
    // The match also works the other way round, so the name can be shorter than the text, and then
    // nothing is inserted. For "re" and "readme" the inserted part is "adme".
    if (strlen(used->name) > typed) {
        data->InsertChars(data->BufTextLen, used->name + typed);
        data->CursorPos = data->BufTextLen;
    }

    // Records whether the match is a directory, which the accept rules need and the text alone
    // does not tell.
    set_selection(d, used->name, used->is_dir);
    return 0;
}

// -- drawing ----------------------------------------------------------------

static bool double_clicked(void)
{
    return ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
}

// Draw the rows; stops as soon as a click replaced or released the lists.
static void draw_entries(ui_debug_fs_dialog *d)
{
    // Without this flag a row would not report the second press, and the double click tests below
    // would not be reached on it.
    ImGuiSelectableFlags flags = ImGuiSelectableFlags_AllowDoubleClick;

    // At the top of the tree the row is still drawn but disabled, which keeps the layout the same.
    if (ImGui::Selectable("..", false, flags | (d->has_parent ? 0 : ImGuiSelectableFlags_Disabled),
                          ImVec2(0, 0)) && d->has_parent) {
        set_selection(d, "..", true);
        update_can_accept(d);
        if (double_clicked()) {
            (void)load_parent(d);
            return;
        }
    }

    for (size_t i = 0; i < darray_count(d->dirs); i++) {
        const char *name = d->dirs.elems[i].name;
        char label[FS_DIR_LABEL_SIZE];
        snprintf(label, sizeof(label), "%s/", name);

        // The kind is compared as well as the name, so a directory row is not highlighted for a
        // chosen file.
        bool selected = d->selected_is_dir && !strcmp(d->input, name);
        ImGui::PushID((int)i);
        bool clicked = ImGui::Selectable(label, selected, flags, ImVec2(0, 0));
        ImGui::PopID();
        if (!clicked)
            continue;

        set_selection(d, name, true);
        update_can_accept(d);
        if (double_clicked()) {
            // The new path is built in a local buffer because name points into the list that
            // load_directory clears.
            char sub[FS_NAME_MAX];
            const char *parts[] = { d->path, name, NULL };
            if (!cerr_failed(path_joinv(sub, sizeof(sub), parts)))
                (void)load_directory(d, sub);
            return;
        }
    }

    for (size_t i = 0; i < darray_count(d->files); i++) {
        const char *name = d->files.elems[i].name;

        bool selected = !d->selected_is_dir && !strcmp(d->input, name);
        // Numbering goes on after the directories to keep the IDs distinct: with 3 directories the
        // first file gets 3.
        ImGui::PushID((int)(darray_count(d->dirs) + i));
        bool clicked = ImGui::Selectable(name, selected, flags, ImVec2(0, 0));
        ImGui::PopID();
        if (!clicked)
            continue;

        set_selection(d, name, false);
        update_can_accept(d);
        if (double_clicked()) {
            do_accept(d);
            // do_accept may have refused, in which case the lists are untouched and the loop can
            // go on.
            if (!d->open)
                return;
        }
    }
}

void ui_debug_fs_draw(ui_debug_fs_dialog *d)
{
    if (!d || !d->open)
        return;

    const struct ui_debug_fs_config *c = &d->config;
    ImGuiIO &io = ImGui::GetIO();
    ImGui::SetNextWindowSize(ImVec2(io.DisplaySize.x * 0.25f, io.DisplaySize.y * 0.25f),
                             ImGuiCond_FirstUseEver);

    ImGuiWindowFlags wflags = ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse;
    bool keep_open = true;

    // A modal that answers false has already ended its popup.
    if (d->modal) {
        if (!ImGui::BeginPopupModal(c->title, &keep_open, wflags)) {
            cleanup(d);
            return;
        }
    } else {
        bool shown = ImGui::Begin(c->title, &keep_open, wflags);
        // A window that is not shown closes the dialog just as its close button does. End is still
        // owed after a Begin that returned false.
        if (!shown || !keep_open) {
            cleanup(d);
            ImGui::End();
            return;
        }
    }

    ImGui::TextUnformatted(d->path, NULL);
    ImGui::Separator();

    ImVec2 avail   = ImGui::GetContentRegionAvail();
    float  frame_h = ImGui::GetFrameHeightWithSpacing();
    // One row is kept for the buttons and another for the input field. With 400 x 300 available, a
    // row of 20, a side panel and an input label, the list gets 220 x 260 and the panel is 172
    // wide.
    ImVec2 entries = ImVec2(c->side_panel ? avail.x * 0.55f : avail.x, avail.y - frame_h);
    if (c->input_label)
        entries.y -= frame_h;

    if (ImGui::BeginChild("fs_entries", entries, true, 0))
        draw_entries(d);
    ImGui::EndChild();

    // A double click in the list may have closed the dialog by now. The rest is drawn all the
    // same, because the window or popup must still be ended below.
    if (c->side_panel) {
        ImGui::SameLine(0.0f, 8.0f);
        if (ImGui::BeginChild("fs_side", ImVec2(avail.x - entries.x - 8.0f, entries.y), true, 0))
            c->side_panel(d->path, d->input[0] ? d->input : NULL, d->selected_is_dir, c->data);
        ImGui::EndChild();
    }

    ImGui::Spacing();

    if (c->input_label) {
        ImGui::TextUnformatted(c->input_label, NULL);
        ImGui::SameLine(0.0f, 4.0f);
        ImGui::PushItemWidth(-FLT_MIN);
        // Edits land in `input` directly; Enter means nothing here.
        ImGui::InputText("##input_field", d->input, sizeof(d->input),
                         ImGuiInputTextFlags_CallbackCompletion, input_text_callback, d);
        ImGui::PopItemWidth();
    }

    if (ImGui::Button("Cancel", ImVec2(0, 0)))
        cleanup(d);

    ImGui::SameLine(0.0f, 8.0f);
    // Typing changes the input without going through set_selection, so the verdict is worked out
    // again on every frame, after the field and before the button.
    update_can_accept(d);

    // Kept in a local so that BeginDisabled and EndDisabled stay paired whatever the accept
    // callback does to the dialog.
    bool disabled = !d->can_accept;
    if (disabled)
        ImGui::BeginDisabled(true);
    if (ImGui::Button(c->accept_label, ImVec2(0, 0)))
        do_accept(d);
    if (disabled)
        ImGui::EndDisabled();

    if (d->modal) {
        // ImGui keeps its own open state for a popup, so it has to be told, and that must happen
        // before EndPopup.
        if (!d->open)
            ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    } else {
        ImGui::End();
    }
}

// -- opening ----------------------------------------------------------------

cerr ui_debug_fs_open(ui_debug_fs_dialog *d, const struct ui_debug_fs_config *config,
                      const struct fs_ops *ops)
{
    if (!d || !config || !config->accept)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    // The counts are read before the arrays are initialised, so a dialog must be zeroed before its
    // first opening. Leftover entries are cleared because darray_init would otherwise lose track
    // of them.
    if (darray_count(d->dirs) || darray_count(d->files)) {
        log_err_abort("FS dialog dir/file arrays not empty\n");
        lists_clear(d);
    }

    darray_init(d->dirs);
    darray_init(d->files);

    d->open            = true;
    d->modal           = config->modal;
    d->has_parent      = false;
    d->selected_is_dir = false;
    d->can_accept      = false;
    d->ops             = ops ? ops : &fs_ops_posix;
    // The copy is shallow: the strings, the extension list and the data pointer must outlive the
    // dialog. The defaults below go into the copy and leave the caller's configuration alone.
    d->config          = *config;
    clear_selection(d);

    if (!d->config.accept_label)
        d->config.accept_label = "Open";
    if (!d->config.title)
        d->config.title = "Filesystem";

    // The title also identifies the popup, so it must be the string that ui_debug_fs_draw passes
    // to BeginPopupModal, defaults included.
    if (d->modal)
        ImGui::OpenPopup(d->config.title, 0);

    // The dialog already counts as open here. If the listing or the working directory fails, the
    // caller gets the error and the dialog stays open with empty lists.
    if (d->config.start_path)
        return load_directory(d, d->config.start_path);

    char cwd[FS_NAME_MAX];
    cerr err = d->ops->get_cwd(cwd);
    if (cerr_failed(err))
        return err;

    return load_directory(d, cwd);
}
