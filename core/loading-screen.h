// core/loading-screen: the screen shown while the level loads.
//
// A full-screen background picture, the game's title in the middle and a
// progress bar near the bottom. Each progress report draws and presents a
// whole frame of the UI by itself (the engine's frame loop is not running
// yet) and polls window events and game controllers.
//
// Depends on core/ui, core/primitives, core/font, core/render,
// core/display-glfw, core/vorn, core/logger, core/memory.
#pragma once

struct ui;
struct ui_element;
struct ui_widget;

typedef struct loading_screen {
    struct ui           *ui;
    struct ui_element   *background;    // NULL: no picture
    struct ui_widget    *bar;           // NULL: no bar
    struct ui_element   *title;         // NULL: no title
    struct ui_element   *title_text;
} loading_screen;

// Make the screen in a UI; NULL when its record cannot be allocated.
struct loading_screen *loading_screen_init(struct ui *ui);
// Show the progress (clamped to 0..1) and present one frame.
void loading_screen_progress(struct loading_screen *ls, float progress);
// Begin the caller's next frame and free the screen; NULL does nothing.
void loading_screen_done(struct loading_screen *ls);
