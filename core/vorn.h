// core/vorn: the engine context.
//
// Everything the engine owns hangs off one `struct vorn_context`; the
// subsystems reach each other through its getters.
#pragma once

#include "core/messagebus.h"

struct vorn_context {
    struct messagebus mb;
};

// Return the message bus embedded in the context.
static inline struct messagebus *vorn_get_messagebus(struct vorn_context *ctx)
{
    return &ctx->mb;
}
