// core/ui-animations: the animation queue of UI elements.
//
// [SECTION] Clock
// [SECTION] Running the queue
// [SECTION] Transitions and easing
// [SECTION] Queuing
// [SECTION] Queue control
#include "core/ui-animations.h"
#include "core/interp.h"
#include "core/logger.h"
#include "core/memory.h"

#include <cmath>

// -- [SECTION] Clock --------------------------------------------------------

static double ua_now(struct ui_animation *ua)
{
    return ua->uie->ui->time;
}

static double ua_elapsed(struct ui_animation *ua)
{
    double now = ua_now(ua);
    // A step whose start still lies ahead reads as zero elapsed, not as a negative time.
    return now < ua->start ? 0.0 : now - ua->start;
}

// A step of no length is wholly done as soon as any time has passed; 0 / 0
// must not reach a setter as NaN.
static double ua_progress(struct ui_animation *ua)
{
    double elapsed = ua_elapsed(ua);
    if (!(ua->duration > 0.0))
        return elapsed > 0.0 ? 1.0 : 0.0;
    // Not capped at 1: an elapsed time of 3 in a step of 2 gives 1.5, and uia_float_step clamps
    // the resulting value.
    return elapsed / ua->duration;
}

static bool ua_expired(struct ui_animation *ua)
{
    // The comparison is strict, so a step is still running at the very moment its duration is
    // reached, and one of no length needs the clock to move past its start.
    return ua_elapsed(ua) > ua->duration;
}

// Must be called before the new step is appended, or that step would be taken for the last one. If
// the last step starts at 10 and lasts 2, the result is 12 with after set and 10 without; an empty
// queue starts now.
static double start_time(struct ui_element *uie, bool after)
{
    if (list_empty(&uie->animations))
        return uie->ui->time;

    struct ui_animation *last = list_last_entry(&uie->animations, struct ui_animation, entry);
    return after ? last->start + last->duration : last->start;
}

// -- [SECTION] Running the queue --------------------------------------------

static void ui_animation_done(struct ui_animation *ua)
{
    list_del(&ua->entry);
    mem_free(ua);
}

// The transition may free ua, so callers must not use it after this call.
static void ui_animation_run(struct ui_animation *ua)
{
    if (ua_now(ua) < ua->start)
        return;
    ua->trans(ua);
}

// Hands the same update on to the following step. Since transitions call this in turn, a run of
// due steps is walked recursively, and the walk stops at the first one that is not due. It reads
// ua's own link, so it has to come before ui_animation_done.
static void ui_animation_next(struct ui_animation *ua)
{
    struct ui_element *uie = ua->uie;
    if (ua->entry.next == &uie->animations)
        return;
    ui_animation_run(list_next_entry(ua, entry));
}

int ui_animation_update(struct entity3d *e, void *data)
{
    auto *uie = (struct ui_element *)e->priv;

    // The hook is put back by the first update that finds the queue empty, one update after the
    // last step was freed.
    if (list_empty(&uie->animations))
        e->update = ui_element_update;
    else
        ui_animation_run(list_first_entry(&uie->animations, struct ui_animation, entry));

    // Layout comes after the steps, so offsets, sizes and visibility they changed count in this
    // same update.
    return ui_element_update(e, data);
}

// Allocate a step at the tail of the element's queue and take over its hook.
static struct ui_animation *ui_animation(struct ui_element *uie)
{
    // Zeroing matters: state 0 tells uia_float_step that a tween has not begun, and actions and
    // visibility changes keep a duration of 0.
    auto *ua = (struct ui_animation *)mem_alloc(sizeof(struct ui_animation), .fatal_fail = 1,
                                                .zero = 1);
    ua->uie = uie;
    list_append(&uie->animations, &ua->entry);
    uie->entity->update = ui_animation_update;
    return ua;
}

struct ui_element *ui_animation_element(struct ui_animation *ua)
{
    return ua->uie;
}

// -- [SECTION] Transitions and easing ---------------------------------------

static void __uia_skip_duration_trans(struct ui_animation *ua)
{
    // Nothing behind the delay is reached until it has expired.
    if (!ua_expired(ua))
        return;
    ui_animation_next(ua);
    ui_animation_done(ua);
}

static void __uia_action_trans(struct ui_animation *ua)
{
    // The step is still queued while its action runs, so the action can ask for its element. It
    // must leave the step in place, as the two calls below still use it.
    ua->iter(ua);
    ui_animation_next(ua);
    ui_animation_done(ua);
}

static void __uia_set_visible_trans(struct ui_animation *ua)
{
    ui_element_set_visibility(ua->uie, ua->state);
    ui_animation_next(ua);
    ui_animation_done(ua);
}

static void __uia_lin_float_iter(struct ui_animation *ua)
{
    ua->cur = linf_interp(ua->from, ua->to, (float)ua_progress(ua));
}

static void __uia_cos_float_iter(struct ui_animation *ua)
{
    // Elapsed time is used here and not progress, because uia_cos_params has already divided the
    // rate by the duration.
    float t = (float)((double)ua->rate * ua_elapsed(ua) + (double)ua->offset);
    ua->cur = cosf_interp(ua->from, ua->to, t);
}

// The shared steps of both tweens: this frame's value, clamped to the end
// when the tween is done; returns whether it is.
static bool uia_float_step(struct ui_animation *ua)
{
    // The first run shows the exact start value however late it comes, unless the tween has
    // already expired, in which case the end value replaces it below.
    if (!ua->state) {
        ua->cur   = ua->from;
        ua->state = 1;
    } else {
        ua->iter(ua);
    }

    // The end may be reached in either direction, and possibly before the time is up. With equal
    // ends neither comparison holds, so expiry alone finishes the tween.
    bool done = (ua->from < ua->to && ua->cur >= ua->to) ||
                (ua->from > ua->to && ua->cur <= ua->to) || ua_expired(ua);
    if (done)
        ua->cur = ua->to;
    return done;
}

static void __uia_float_trans(struct ui_animation *ua)
{
    bool done = uia_float_step(ua);
    ((uia_setter_fn)ua->setter)(ua->uie, ua->cur);
    // Called whether or not the tween is done, so that tweens queued beside this one advance in
    // the same update.
    ui_animation_next(ua);
    if (done)
        ui_animation_done(ua);
}

static void __uia_float_move_trans(struct ui_animation *ua)
{
    bool done = uia_float_step(ua);
    // The index was checked by mv_valid when the move was queued.
    ua->uie->mv[ua->mv] = ua->cur;
    ui_animation_next(ua);
    if (done)
        ui_animation_done(ua);
}

// -- [SECTION] Queuing ------------------------------------------------------

void uia_skip_duration(struct ui_element *uie, double duration)
{
    double start = start_time(uie, true);
    struct ui_animation *ua = ui_animation(uie);
    ua->start    = start;
    ua->duration = duration;
    ua->trans    = __uia_skip_duration_trans;
}

void uia_action(struct ui_element *uie, uia_action_fn action)
{
    // Refused before anything is queued, because the transition calls the action without a check.
    if (!action) {
        log_err("NULL action\n");
        return;
    }

    double start = start_time(uie, true);
    struct ui_animation *ua = ui_animation(uie);
    ua->start = start;
    ua->iter  = action;
    ua->trans = __uia_action_trans;
}

void uia_set_visible(struct ui_element *uie, int visible)
{
    double start = start_time(uie, true);
    struct ui_animation *ua = ui_animation(uie);
    ua->start = start;
    // With a duration of 0, a step queued after this one gets the same start time.
    ua->state = visible;
    ua->trans = __uia_set_visible_trans;
}

// The caller still has to set iter and trans before the next update, as both are called unchecked.
static struct ui_animation *uia_tween(struct ui_element *uie, float from, float to, bool wait,
                                      double duration)
{
    double start = start_time(uie, wait);
    struct ui_animation *ua = ui_animation(uie);
    ua->start    = start;
    ua->duration = duration;
    ua->from     = from;
    ua->to       = to;
    return ua;
}

// The cosine argument grows by freq per duration. Equal ends or no duration
// would make it 0 / 0; the tween still ends on its end value by expiring.
static void uia_cos_params(struct ui_animation *ua, float freq, float phase)
{
    float len = fabsf(ua->from - ua->to);
    if (!(ua->duration > 0.0)) {
        ua->rate   = 0.0f;
        ua->offset = 0.0f;
        return;
    }

    // The length cancels out of the rate but not out of the offset. From 0 to 10 in a duration of
    // 2 the speed is 5; freq 3 gives a rate of 1.5, and phase 0.5 gives an offset of 2.5.
    float speed = (float)((double)len / ua->duration);
    if (len > 0.0f) {
        ua->rate   = speed / len * freq;
        ua->offset = speed * phase;
    } else {
        ua->rate   = (float)((double)freq / ua->duration);
        ua->offset = 0.0f;
    }
}

void uia_lin_float(struct ui_element *uie, uia_setter_fn setter, float from, float to, bool wait,
                   double duration)
{
    if (!setter) {
        log_err("NULL setter\n");
        return;
    }

    struct ui_animation *ua = uia_tween(uie, from, to, wait, duration);
    ua->setter = (void *)setter;
    ua->iter   = __uia_lin_float_iter;
    ua->trans  = __uia_float_trans;
}

void uia_cos_float(struct ui_element *uie, uia_setter_fn setter, float from, float to, bool wait,
                   double duration, float freq, float phase)
{
    if (!setter) {
        log_err("NULL setter\n");
        return;
    }

    struct ui_animation *ua = uia_tween(uie, from, to, wait, duration);
    ua->setter = (void *)setter;
    ua->iter   = __uia_cos_float_iter;
    ua->trans  = __uia_float_trans;
    // Comes last because it reads the ends and the duration that uia_tween stored.
    uia_cos_params(ua, freq, phase);
}

static bool mv_valid(enum uie_mv mv)
{
    // The cast turns a negative value into a large one, so one comparison refuses both ends of the
    // range.
    if ((unsigned int)mv < UIE_MV_MAX)
        return true;
    log_err("invalid move target %d\n", (int)mv);
    return false;
}

void uia_lin_move(struct ui_element *uie, enum uie_mv mv, float from, float to, bool wait,
                  double duration)
{
    if (!mv_valid(mv))
        return;

    struct ui_animation *ua = uia_tween(uie, from, to, wait, duration);
    ua->mv    = mv;
    ua->iter  = __uia_lin_float_iter;
    ua->trans = __uia_float_move_trans;
}

void uia_cos_move(struct ui_element *uie, enum uie_mv mv, float from, float to, bool wait,
                  double duration, float freq, float phase)
{
    if (!mv_valid(mv))
        return;

    struct ui_animation *ua = uia_tween(uie, from, to, wait, duration);
    ua->mv    = mv;
    ua->iter  = __uia_cos_float_iter;
    ua->trans = __uia_float_move_trans;
    uia_cos_params(ua, freq, phase);
}

// -- [SECTION] Queue control ------------------------------------------------

// The widget layer's deferred deletion: without it a skipped widget would
// stay among the live widgets until the UI stops.
void ui_widget_delete_action(struct ui_animation *ua);

void ui_element_animations_skip(struct ui_element *uie)
{
    struct ui_animation *ua;
    list_for_each_entry(ua, &uie->animations, entry) {
        // Steps waiting for a later start become due, so the queue can be walked through them.
        ua->start = 0.0;
        // Both pointers are compared, as the transition alone would match any queued action. For
        // the steps that fall through, replacing the transition drops their effect, so a tween's
        // end value is not applied.
        if (ua->trans == __uia_action_trans && ua->iter == ui_widget_delete_action)
            continue;
        ua->trans = __uia_skip_duration_trans;
    }
}

void ui_element_animations_done(struct ui_element *uie)
{
    struct ui_animation *ua, *spare;
    // The safe form is needed because the body frees the step the loop stands on. A queued widget
    // deletion is dropped here too, unlike in the skip above.
    list_for_each_entry_safe(ua, spare, &uie->animations, entry)
        ui_animation_done(ua);
}
