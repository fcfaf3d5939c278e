// The engine configuration of tests that start the engine with a window: a
// small window and no per-frame work of a game; tests add what they need.
#pragma once

#include "core/vorn.h"

static inline void test_engine_no_frame(struct vorn_context *, void *) {}

static inline struct vorn_config test_engine_config(const char *title,
                                                    unsigned int flags = VORN_CFG_GRAPHICS | VORN_CFG_LOG_QUIET)
{
    struct vorn_config cfg = {};
    cfg.flags    = flags;
    cfg.title    = title;
    cfg.width    = 160;
    cfg.height   = 120;
    cfg.frame_cb = test_engine_no_frame;
    return cfg;
}
