// core/ui-debug-fs: a file-open dialog for the debug UI.
//
// Lists one directory (sub-directories first, then everything else, each
// group sorted by name ignoring case), walks into sub-directories and up to
// the parent, lets the user pick an entry or type a name with Tab
// completion, and hands the chosen directory and name to the caller's
// `accept` callback. What may be accepted is decided by the selection mode
// and the accepted name endings, or by the caller's `filter` alone. Every
// directory access goes through a `struct fs_ops` table (default: POSIX).
//
//     static ui_debug_fs_dialog dlg;      // zero-filled, reused for every open
//     ui_debug_fs_open(&dlg, &(struct ui_debug_fs_config){ .accept = cb, ... }, NULL);
//     ... every frame, from the same ImGui window: ui_debug_fs_draw(&dlg);
//
// Depends on Dear ImGui, core/fs-ops-posix, core/util (arrays, paths),
// core/logger, core/error.
#pragma once

#include "core/error.h"
#include "core/fs-ops-posix.h"
#include "core/util.h"

// -- types ------------------------------------------------------------------

// What may be accepted; any other value behaves as UI_DEBUG_FS_SELECT_FILE.
enum ui_debug_fs_select_mode : int {
    UI_DEBUG_FS_SELECT_FILE = 0,    // a non-directory whose name has an accepted ending
    UI_DEBUG_FS_SELECT_DIR  = 1,    // a directory
};

// The caller's configuration, copied at open; zero means the default. The
// strings, the ending list and `data` must outlive the open dialog.
struct ui_debug_fs_config {
    const char                      *title;         // NULL: "Filesystem"; also the popup's id
    bool                            modal;          // a modal popup instead of a window
    const char                      *input_label;   // NULL: no name field
    const char                      *accept_label;  // NULL: "Open"
    enum ui_debug_fs_select_mode    select_mode;
    const char                      *start_path;    // NULL: the current directory
    const char *const               *extensions;    // NULL-terminated, any case; NULL: any
    // When set, alone decides whether a choice may be accepted.
    bool    (*filter)(const char *full_path, bool is_dir, void *data);
    // Draws the side region; name is NULL while nothing is chosen.
    void    (*side_panel)(const char *path, const char *name, bool is_dir, void *data);
    // Required: receives the accepted choice; the dialog closes right after.
    void    (*accept)(const char *path, const char *name, bool is_dir, void *data);
    void                            *data;          // handed to the three callbacks
};

// One dialog's state, owned by the caller; zero-filled before the first open.
typedef struct ui_debug_fs_dialog {
    bool                        open;
    bool                        modal;
    bool                        has_parent;         // enables the ".." row
    bool                        selected_is_dir;
    bool                        can_accept;
    const struct fs_ops         *ops;
    struct ui_debug_fs_config   config;
    char                        path[FS_NAME_MAX];  // listed directory, no trailing slash
    char                        input[FS_NAME_MAX]; // the chosen or typed name
    darray(struct fs_dirent, dirs);                 // sorted sub-directories
    darray(struct fs_dirent, files);                // sorted other entries
} ui_debug_fs_dialog;

// -- functions --------------------------------------------------------------

// Open a dialog and list its first directory (ops NULL: fs_ops_posix).
cerr ui_debug_fs_open(ui_debug_fs_dialog *dialog, const struct ui_debug_fs_config *config,
                      const struct fs_ops *ops);
// Draw an open dialog for this frame; a closed or NULL one draws nothing.
void ui_debug_fs_draw(ui_debug_fs_dialog *dialog);
