// Lanterns Below: the game's start-up, frame loop and teardown, as one call.
// The executable's main() calls it; a test program calls it with hooks that
// watch and play the game.
#pragma once

struct vorn_context;

// What a caller adds to a run; zero-filled is a plain run.
//   frame: called once per frame, after the game's own frame rules
//   width, height: window size in pixels; 0 means 1280 x 720
struct fernmoor_hooks {
    void    (*frame)(struct vorn_context *ctx, void *data);
    void    *data;
    int     width;
    int     height;
};

struct ui_element;

// The on-screen list of found bodies (NULL when there is none), for a
// player that clicks it.
struct ui_element *fernmoor_body_list(void);

// Start the engine with the command line, load the level and run frames
// until the window closes; returns the process's exit status. hooks may be
// NULL.
int fernmoor_main(int argc, char **argv, char **envp, const struct fernmoor_hooks *hooks);
