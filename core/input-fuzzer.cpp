// core/input-fuzzer: the random input generator.
#include "core/input-fuzzer.h"

#include "core/input.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// -- defines ----------------------------------------------------------------

// Key fields of `struct message_input`: the bytes before the first float.
#define NR_KEY_FIELDS ((unsigned int)offsetof(struct message_input, delta_lx))

// -- types ------------------------------------------------------------------

struct fuzzer {
    bool    enabled;
    int64_t paused;     // steps still to sit out
    int     (*rand_fn)(void);
    double  (*drand_fn)(void);
};

// -- globals ----------------------------------------------------------------

static struct fuzzer fuzzer = {
    .enabled  = false,
    .paused   = 0,
    .rand_fn  = rand,
    .drand_fn = drand48,
};

// -- definitions ------------------------------------------------------------

void fuzzer_set_random(int (*rand_fn)(void), double (*drand_fn)(void))
{
    fuzzer.rand_fn  = rand_fn ? rand_fn : rand;
    fuzzer.drand_fn = drand_fn ? drand_fn : drand48;
}

int fuzzer_handle_command(struct vorn_context *, struct message *m, void *)
{
    if (m->cmd.input_fuzzer)
        fuzzer.enabled = true;
    return 0;
}

void fuzzer_input_init(struct vorn_context *ctx)
{
    // A second subscription is harmless: the handler only sets a flag.
    // Without one the generator merely stays off.
    (void)subscribe(ctx, MT_COMMAND, fuzzer_handle_command, NULL);
}

// A pick of 0-63 presses or releases a key: below the key-field count it
// presses that field (1); above, it releases (2) one of the first fields,
// the movement keys and buttons, so held keys also come up again. Readers
// only know 1 and 2, so no other value is written.
static void fuzzer_pick_key(struct message_input *mi, unsigned int b)
{
    auto *bytes = reinterpret_cast<unsigned char *>(mi);

    if (b < NR_KEY_FIELDS)
        bytes[b] = 1;
    else
        bytes[b - NR_KEY_FIELDS] = 2;
}

static float fuzzer_value(void)
{
    return (float)(fuzzer.drand_fn() * 2.0 - 1.0);
}

void fuzzer_input_step(struct vorn_context *ctx)
{
    if (!fuzzer.enabled)
        return;

    if (fuzzer.paused) {
        fuzzer.paused--;
        return;
    }

    unsigned int r = (unsigned int)fuzzer.rand_fn();
    if (r & 1) {
        fuzzer.paused = (r >> 1) & 15;
        return;
    }

    unsigned int pool = r >> 1;
    struct message_input mi = {};

    unsigned int count = pool & 15;
    pool >>= 4;
    for (unsigned int i = 0; i <= count; i++) {
        if (!pool)
            pool = (unsigned int)fuzzer.rand_fn();
        fuzzer_pick_key(&mi, pool & 63);
        pool >>= 6;
    }

    if (!pool)
        pool = (unsigned int)fuzzer.rand_fn();
    count = pool & 15;
    pool >>= 4;
    for (unsigned int i = 0; i <= count; i++) {
        if (!pool)
            pool = (unsigned int)fuzzer.rand_fn();
        unsigned int s = pool & 7;
        pool >>= 3;

        switch (s) {
        case 0: mi.delta_lx  = fuzzer_value(); break;
        case 1: mi.delta_ly  = fuzzer_value(); break;
        case 2: mi.delta_rx  = fuzzer_value(); break;
        case 3: mi.delta_ry  = fuzzer_value(); break;
        case 4: mi.trigger_l = fuzzer_value(); break;
        case 5: mi.trigger_r = fuzzer_value(); break;
        case 6: mi.x = (uint32_t)fuzzer.rand_fn(); break;
        case 7: mi.y = (uint32_t)fuzzer.rand_fn(); break;
        }
    }

    // never quit, resize, go fullscreen, get loud or chatty on its own
    mi.exit        = 0;
    mi.fullscreen  = 0;
    mi.resize      = 0;
    mi.volume_up   = 0;
    mi.verbose     = 0;
    mi.space_shift = 0;
    mi.space_alt   = 0;

    message_input_send(ctx, &mi, &fuzzer_source);
}
