// core/messagebus: subscriptions and synchronous delivery.
//
// A subscription removed while messages are being delivered is only marked
// dead and freed once the outermost delivery has finished, so a handler may
// unsubscribe itself or any other subscription.
#include "core/messagebus.h"
#include "core/logger.h"
#include "core/memory.h"
#include "core/vorn.h"

// One node in a message type's list. It is allocated in subscribe() and owned by the bus; data is
// passed to the handler and also serves as the key that unsubscribe() matches.
struct subscriber {
    subscriber_fn   handler;    // NULL: removed during delivery
    void            *data;
    struct list     entry;
};

static bool message_type_valid(int type)
{
    return type >= 0 && type < MT_MAX;
}

cerr messagebus_init(struct vorn_context *ctx)
{
    struct messagebus *mb = vorn_get_messagebus(ctx);

    for (int i = 0; i < MT_MAX; i++)
        list_init(&mb->subscribers[i]);
    mb->delivering  = 0;
    mb->needs_sweep = false;

    return cerr_ok();
}

// Frees live and marked entries alike, so no sweep is left to do afterwards.
void messagebus_done(struct vorn_context *ctx)
{
    struct messagebus *mb = vorn_get_messagebus(ctx);

    for (int i = 0; i < MT_MAX; i++) {
        struct subscriber *s, *spare;
        list_for_each_entry_safe(s, spare, &mb->subscribers[i], entry) {
            list_del(&s->entry);
            mem_free(s);
        }
    }
    mb->needs_sweep = false;
}

// Duplicates are not checked: subscribing twice adds two entries, and each gets the message.
cerr subscribe(struct vorn_context *ctx, enum message_type type, subscriber_fn fn, void *data)
{
    if (!message_type_valid(type))
        return cerr_error(CERR_INVALID_ARGUMENTS);

    struct messagebus *mb = vorn_get_messagebus(ctx);
    auto *s = (struct subscriber *)mem_alloc(sizeof(struct subscriber));
    if (!s)
        return cerr_error(CERR_NOMEM);

    s->handler = fn;
    s->data    = data;
    list_append(&mb->subscribers[type], &s->entry);

    return cerr_ok();
}

// Removes one subscription per call, the first live one whose data matches; the handler is not
// compared. Entries already marked dead are skipped, so repeating the call during a delivery
// cannot match the same one again.
cerr unsubscribe(struct vorn_context *ctx, enum message_type type, void *data)
{
    if (!message_type_valid(type))
        return cerr_error(CERR_INVALID_ARGUMENTS);

    struct messagebus *mb = vorn_get_messagebus(ctx);
    struct subscriber *s;
    list_for_each_entry(s, &mb->subscribers[type], entry) {
        if (!s->handler || s->data != data)
            continue;

        // A message_send() loop may be standing on this entry and still needs its link to step on.
        // The counter covers the whole bus, so this applies to other message types too.
        if (mb->delivering) {
            s->handler      = NULL;
            mb->needs_sweep = true;
        } else {
            list_del(&s->entry);
            mem_free(s);
        }
        return cerr_ok();
    }

    return cerr_error(CERR_NOT_FOUND);
}

static void messagebus_sweep(struct messagebus *mb)
{
    for (int i = 0; i < MT_MAX; i++) {
        struct subscriber *s, *spare;
        list_for_each_entry_safe(s, spare, &mb->subscribers[i], entry)
            if (!s->handler) {
                list_del(&s->entry);
                mem_free(s);
            }
    }
    mb->needs_sweep = false;
}

// Handler results are ORed together. A result of -1 ends the delivery and is not merged: results
// 1, 2, -1 return 3, and later subscribers are not called.
int message_send(struct vorn_context *ctx, struct message *m)
{
    if (!message_type_valid(m->type)) {
        log_err("message type %d out of range\n", (int)m->type);
        return 0;
    }

    struct messagebus *mb = vorn_get_messagebus(ctx);
    int ret = 0;
    bool taken = false;

    // A count, not a flag, because a handler may send again: the inner send goes from 1 to 2 and
    // back, so only the outer one reaches 0 and sweeps.
    mb->delivering++;

    struct subscriber *s;
    list_for_each_entry(s, &mb->subscribers[m->type], entry) {
        if (!s->handler)
            continue;

        // Set before the call, so a handler that returns -1 still counts as having taken the
        // message.
        taken = true;
        int r = s->handler(ctx, m, s->data);
        if (r == -1)
            break;
        ret |= r;
    }

    if (!--mb->delivering && mb->needs_sweep)
        messagebus_sweep(mb);

    // The text of a debug-draw request belongs to whoever handles it; with
    // no handler it would leak.
    if (!taken && m->type == MT_DEBUG_DRAW && m->debug.shape == DEBUG_DRAW_TEXT) {
        mem_free(m->debug.text);
        m->debug.text = NULL;
    }

    return ret;
}
