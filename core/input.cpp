// core/input: input messages and the devices they come from.
#include "core/input.h"

// -- globals ----------------------------------------------------------------

// Arrays rather than literals: the source record's name is a mutable pointer
// because a controller slot points it at its own name buffer.
static char keyboard_name[] = "keyboard";
static char fuzzer_name[]   = "fuzzer";

struct message_source keyboard_source = {
    .name = keyboard_name,
    .desc = "keyboard and mouse",
    .type = MST_KEYBOARD,
};

struct message_source fuzzer_source = {
    .name = fuzzer_name,
    .desc = "random input generator",
    .type = MST_FUZZER,
};

// -- definitions ------------------------------------------------------------

int message_input_send(struct vorn_context *ctx, const struct message_input *mi,
                       struct message_source *src)
{
    struct message m = {};
    m.source = src;
    m.type   = MT_INPUT;
    m.input  = *mi;
    // Nobody acts on the combined result of input delivery.
    message_send(ctx, &m);
    return 1;
}
