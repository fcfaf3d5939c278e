// Lanterns Below: level roles, switches, bodies and the ending.
#include <iterator>
#include <string.h>

#include "core/character.h"
#include "core/logger.h"
#include "core/memory.h"
#include "core/str.h"
#include "core/transform.h"
#include "core/vorn.h"
#include "demo/fernmoor/game.h"

// Turns entities into game pieces by their names, then runs the rules that join them.
// Classification fills arrays of planks, switches and bodies; a separate linking step must follow,
// because it stores pointers into those arrays. From then on control arrives through entity hooks:
// standing on a switch arms its planks to drop home on their next update, and body updates find
// other bodies nearby and start the ending. The one static game holds the shared state, chiefly
// the flag for a stale body list and the counter that picks the intro or outro text.
static struct game the_game;

// character_obj_update works on this same instance directly, so another struct game would not see
// what the body hooks change.
struct game *game_get(void)
{
    return &the_game;
}

void game_init(struct game *g)
{
    darray_init(g->pobjs);
    darray_init(g->sobjs);
    darray_init(g->cobjs);
    g->emission_peach = NULL;
    g->ending         = false;
    g->main_state     = 0;
    g->list_dirty     = false;
    g->control        = NULL;
}

// Only plank names are freed, since process_entity allocated them; a switch's name belongs to its
// entity. The standing lists go before the array that holds them.
void game_done(struct game *g)
{
    darray_for_each(pobj, g->pobjs)
        mem_free(pobj->name);
    darray_for_each(sobj, g->sobjs)
        darray_clearout(sobj->standing);
    darray_clearout(g->pobjs);
    darray_clearout(g->sobjs);
    darray_clearout(g->cobjs);
}

// -- intro and outro ----------------------------------------------------------

const char *game_intro_texts[4] = {
    "Arrows to move the camera",
    "WASD to move the character",
    "Enter to switch bodies",
    "Have fun",
};

const char *game_outro_texts[2] = {
    "Thank you for playing!",
    "The End",
};

struct ui_widget *(*game_osd_new)(struct ui *ui, const struct ui_widget_builder *uwb,
                                  const char **lines, unsigned int nr_lines) = ui_osd_new;

// Even states are requests and odd ones are done, so each text shows once: 0 becomes 1 with the
// intro, the ending's increment makes 1 into 2, and the next call shows the outro and leaves 3.
void game_frame(struct game *g, struct ui *ui)
{
    // The display deletes itself after its last line: nothing to keep.
    if (g->main_state == 0) {
        g->main_state = 1;
        game_osd_new(ui, NULL, game_intro_texts, (unsigned int)std::size(game_intro_texts));
    } else if (g->main_state == 2) {
        g->main_state = 3;
        game_osd_new(ui, NULL, game_outro_texts, (unsigned int)std::size(game_outro_texts));
    }
}

// -- switches and platforms ---------------------------------------------------

static int platform_entity_update(entity3d *e, void *data)
{
    auto *pobj = (struct platform_obj *)e->connect_priv;
    if (!pobj)
        return -1;

    // Taking the hook off first makes this run once per arming. The original update is then called
    // below, so the plank does not miss its own update in this frame.
    e->update = pobj->orig_update;
    entity3d_position(e, pobj->home);
    e->visible = 1;
    return pobj->orig_update ? pobj->orig_update(e, data) : 0;
}

// Where a body is in the switch's standing list; -1 when it is not there.
static long standing_index(struct switch_obj *sobj, entity3d *body)
{
    for (size_t i = 0; i < darray_count(sobj->standing); i++)
        if (*darray_get(sobj->standing, i) == body)
            return (long)i;
    return -1;
}

// The body is recorded even when the switch is already down, because switch_disconnect needs the
// full list to tell when the last one leaves. Only the first connection goes on to the planks.
static void switch_connect(entity3d *e, entity3d *other, void *data)
{
    (void)e;
    auto *sobj = (struct switch_obj *)data;
    if (!sobj)
        return;

    // Each body counts once, however often it is told it stands here.
    if (other && standing_index(sobj, other) < 0) {
        entity3d **slot = darray_add(sobj->standing);
        if (slot)
            *slot = other;
        else
            log_err("switch '%s': out of memory for the bodies on it\n", sobj->name);
    }
    if (sobj->connected)
        return;

    sobj->connected = true;
    struct platform_obj *pobj;
    list_for_each_entry(pobj, &sobj->platforms, entry) {
        // Arming twice would save platform_entity_update as its own original, and it would then
        // call itself without end.
        if (pobj->entity->update != platform_entity_update) {
            pobj->orig_update          = pobj->entity->update;
            pobj->entity->update       = platform_entity_update;
            pobj->entity->connect_priv = pobj;
        }
        pobj->entity->visible = 1;
    }
}

// The planks go back up only for a temporary switch that is down and has nobody left on it. With
// two bodies standing, the first to leave changes just the list.
static void switch_disconnect(entity3d *e, entity3d *other, void *data)
{
    (void)e;
    auto *sobj = (struct switch_obj *)data;
    if (!sobj)
        return;

    long at = other ? standing_index(sobj, other) : -1;
    if (at >= 0)
        darray_delete(sobj->standing, at);
    // A temporary switch holds its planks while any body is still on it.
    if (sobj->permanent || !sobj->connected || darray_count(sobj->standing))
        return;

    sobj->connected = false;
    struct platform_obj *pobj;
    list_for_each_entry(pobj, &sobj->platforms, entry) {
        // The same 100 units process_entity lifts a plank by, measured from home rather than from
        // where it is now: a home height of 2 always gives 102, however often the switch is used.
        vec3 raised = { pobj->home[0], pobj->home[1] + 100.0f, pobj->home[2] };
        entity3d_position(pobj->entity, raised);
        pobj->entity->visible = 0;
        // Only an armed platform carries the one-shot hook to take back.
        if (pobj->entity->update == platform_entity_update)
            pobj->entity->update = pobj->orig_update;
    }
}

// Give a model's entities the peach glow, releasing the emission map it had.
static void emission_to_peach(struct game *g, entity3d *e, bool always)
{
    // The texture belongs to the model, so every entity sharing that model changes with this one.
    if (!g->emission_peach || !e->txmodel)
        return;

    cres(texture_t *) res = model3dtx_texture(e->txmodel, UNIFORM_EMISSION_MAP);
    // Another entity of the same model may have been here already; going on would release the
    // shared peach texture itself.
    if (!cerr_failed(res.err) && res.val == g->emission_peach)
        return;
    if (!cerr_failed(res.err))
        texture_deinit(res.val);
    else if (!always)
        return;
    model3dtx_set_texture(e->txmodel, UNIFORM_EMISSION_MAP, g->emission_peach);
}

static bool ends_with(const char *s, const char *suffix)
{
    // The length test comes first, so the comparison cannot start before the beginning of a
    // shorter string.
    size_t len = strlen(s), slen = strlen(suffix);
    return len >= slen && !memcmp(s + len - slen, suffix, slen);
}

static int character_obj_update(entity3d *e, void *data);

// A body must be one of the scene's characters, not just an entity so named.
static bool entity_is_character(struct scene *s, entity3d *e)
{
    if (!e->priv)
        return false;
    struct character *ch;
    list_for_each_entry(ch, &s->characters, entry)
        if (ch->entity == e && (void *)ch == e->priv)
            return true;
    return false;
}

// Carries the arguments through the scene walk's single data pointer. Once err holds a failure,
// process_entity skips the remaining entities, so the first error is the one returned.
struct classify_ctx {
    struct game     *g;
    struct scene    *s;
    cerr            err;
};

// The order of the tests matters: a plank's name contains its switch's name, so ".platform" has to
// be looked for before ".switch". An entity must come through only once, or a body's saved update
// would be the game's own hook and call itself.
static void process_entity(entity3d *e, void *data)
{
    auto *cc = (struct classify_ctx *)data;
    struct game *g = cc->g;
    if (cerr_failed(cc->err))
        return;

    const char *name = entity_name(e);
    if (!name)
        return;
    bool permanent = strstr(name, ".P.") != NULL;

    if (const char *pl = strstr(name, ".platform")) {
        // The part before ".platform" is the switch's full name: "moor.P.switch1.platform" leaves
        // the 14 characters "moor.P.switch1", plus one byte for the terminator.
        char *prefix = (char *)mem_alloc(pl - name + 1);
        if (!prefix) {
            cc->err = cerr_error(CERR_NOMEM);
            return;
        }
        // The record is added only once its name is allocated, so game_done does not meet one with
        // no name set.
        auto *pobj = darray_add(g->pobjs);
        if (!pobj) {
            mem_free(prefix);
            cc->err = cerr_error(CERR_NOMEM);
            return;
        }
        memcpy(prefix, name, pl - name);
        prefix[pl - name] = 0;
        pobj->entity = e;
        pobj->name   = prefix;
        list_init(&pobj->entry);
        // Home has to be read before the move below, or the plank would come down to its raised
        // place.
        transform_pos(&e->xform, pobj->home);
        e->visible = 0;
        vec3 up = { 0.0f, 100.0f, 0.0f };
        entity3d_move(e, up);
        if (!permanent)
            emission_to_peach(g, e, false);
    } else if (strstr(name, ".switch")) {
        auto *sobj = darray_add(g->sobjs);
        if (!sobj) {
            cc->err = cerr_error(CERR_NOMEM);
            return;
        }
        sobj->entity    = e;
        sobj->name      = name;
        sobj->permanent = permanent;
        darray_init(sobj->standing);
        e->connect      = switch_connect;
        e->disconnect   = switch_disconnect;
    } else if ((ends_with(name, "dude") || strstr(name, ".body")) && entity_is_character(cc->s, e)) {
        auto *cobj = darray_add(g->cobjs);
        if (!cobj) {
            cc->err = cerr_error(CERR_NOMEM);
            return;
        }
        cobj->entity      = e;
        cobj->orig_update = e->update;
        e->update         = character_obj_update;
        // A body is found within three times its own height: height 2 gives 6, kept as 36 to
        // compare with squared distances without a root.
        float r           = (double)entity3d_aabb_Y(e) * 3.0;
        cobj->radius_sq   = r * r;
    } else if (!strncmp(name, "glowing spheres around", 22)) {
        emission_to_peach(g, e, true);
    }
}

// Records the entity but does not link it; game_link_records has to run after the last such call.
cerr game_classify_entity(struct game *g, struct scene *s, entity3d *e)
{
    struct classify_ctx cc = { .g = g, .s = s, .err = cerr_ok() };
    process_entity(e, &cc);
    return cc.err;
}

// Links even after a failure, so the records made before it still work.
cerr game_process_scene(struct game *g, struct scene *s)
{
    struct classify_ctx cc = { .g = g, .s = s, .err = cerr_ok() };
    mq_for_each(&s->mq, process_entity, &cc);
    game_link_records(g);
    return cc.err;
}

// Lists and back pointers are rebuilt from nothing, so it may be run again after more entities are
// classified. Emptied switch and plank records are passed over.
void game_link_records(struct game *g)
{
    // Records stop moving once all are added: only now link them.
    darray_for_each(sobj, g->sobjs) {
        list_init(&sobj->platforms);
        if (sobj->entity)
            sobj->entity->connect_priv = sobj;
    }
    darray_for_each(pobj, g->pobjs) {
        // a plank without a switch is its own list here, not where it was added
        list_init(&pobj->entry);
        pobj->sobj = NULL;
        if (!pobj->entity)
            continue;
        // The entity test also guards strcmp, as a deleted switch has a NULL name. The first match
        // ends the search because a plank's single entry can sit in only one list.
        darray_for_each(sobj, g->sobjs)
            if (sobj->entity && !strcmp(sobj->name, pobj->name)) {
                pobj->sobj = sobj;
                list_append(&sobj->platforms, &pobj->entry);
                break;
            }
    }
    darray_for_each(cobj, g->cobjs)
        cobj->entity->connect_priv = cobj;
}

void game_entity_deleted(entity3d *e, void *data)
{
    auto *g = (struct game *)data;

    // The records stay where they are (hooks point at them), emptied.
    darray_for_each(pobj, g->pobjs)
        if (pobj->entity == e) {
            list_del(&pobj->entry);
            pobj->entity = NULL;
            pobj->sobj   = NULL;
        }
    darray_for_each(sobj, g->sobjs)
        if (sobj->entity == e) {
            struct platform_obj *pobj, *next;
            // The safe form of the loop is needed because each plank is unlinked while the list is
            // being walked.
            list_for_each_entry_safe(pobj, next, &sobj->platforms, entry) {
                list_del(&pobj->entry);
                pobj->sobj = NULL;
            }
            sobj->entity = NULL;
            sobj->name   = NULL;    // it was the entity's
            darray_clearout(sobj->standing);
        }
}

// -- bodies -------------------------------------------------------------------

static struct character_obj *character_record(struct game *g, struct character *ch)
{
    if (!ch || !ch->entity)
        return NULL;
    // Comparing with the known records, rather than casting connect_priv, gives NULL for a
    // character that has no record.
    darray_for_each(cobj, g->cobjs)
        if (cobj == ch->entity->connect_priv)
            return cobj;
    return NULL;
}

// Steps the scene's control on until it lands on a discovered body, passing over the others: with
// the first and third of four found, leaving the first skips the second and stops at the third.
void game_character_next(struct game *g, struct scene *s)
{
    size_t nr = 0;
    struct character *it;
    list_for_each_entry(it, &s->characters, entry)
        nr++;

    // One pass at most: with no discovered body control ends where it began.
    for (size_t i = 0; i < nr; i++) {
        scene_control_next(s);
        struct character *ch = scene_control_character(s);
        if (!ch)
            return;
        struct character_obj *cobj = character_record(g, ch);
        if (cobj && cobj->discovered)
            return;
    }
}

// Runs for every body, but only the one the camera follows discovers others. Returns whether the
// list must be redrawn and clears that flag, so one change is reported once.
bool game_character_update(struct game *g, struct scene *s, struct character_obj *cobj, float dt)
{
    auto *ch = (struct character *)cobj->entity->priv;

    if (ch && scene_camera_follows(s, ch)) {
        if (game_control_moved) {
            vec3 pos;
            transform_pos(&cobj->entity->xform, pos);
            game_control_moved(s, pos);
        }
        // g->control catches up only in game_body_list, so this holds on each update until the
        // list is rebuilt with the new body marked.
        if (ch != g->control)
            g->list_dirty = true;
        if (!cobj->discovered) {
            cobj->discovered = true;
            g->list_dirty    = true;
        }

        vec3 pos;
        transform_pos(&cobj->entity->xform, pos);
        darray_for_each(other, g->cobjs) {
            if (other == cobj)
                continue;
            vec3 opos, d;
            transform_pos(&other->entity->xform, opos);
            vec3_sub(d, opos, pos);
            // For an offset of (3, 0, 4) this is 25, inside a radius_sq of 36, so that body is
            // discovered.
            other->dist_sq = vec3_mul_inner(d, d);
            // Rebuild the list only when the discovered set grows.
            if (other->dist_sq < other->radius_sq && !other->discovered) {
                other->discovered = true;
                g->list_dirty     = true;
            }
        }
    }

    vec3 pos;
    transform_pos(&cobj->entity->xform, pos);
    // Outside the camera test on purpose of the rule: any body that sinks this low starts the
    // ending, followed or not. The inner flag keeps main_state from being raised again.
    if (pos[1] <= game_ending_height) {
        if (!g->ending) {
            g->ending = true;
            g->main_state++;
            s->limbo_height = game_ending_limbo;
        }
        if (s->camera) {
            vec3 up = { 0.0f, 1.0f, 0.0f };
            // Scaling by dt keeps the turning speed the same at any frame rate.
            transform_rotate_axis(&s->camera->xform, up, game_ending_turn * dt, true);
        }
    }

    bool dirty    = g->list_dirty;
    g->list_dirty = false;
    return dirty;
}

// Needs a size of at least 1 for the terminator. It also has a side effect: storing the followed
// character in g->control is what stops game_character_update from asking for another rebuild.
void game_body_list(struct game *g, struct scene *s, char *buf, size_t size)
{
    string_view sv = { .buf = buf, .start = 0, .end = 0, .size = size };
    buf[0] = 0;
    bool first = true;
    darray_for_each(cobj, g->cobjs) {
        if (!cobj->discovered)
            continue;
        auto *ch = (struct character *)cobj->entity->priv;
        bool marked = ch && scene_camera_follows(s, ch);
        if (marked)
            g->control = ch;
        (void)sv_append(&sv, "%s%s%s%s", first ? "" : "\n", marked ? "> " : "",
                        entity_name(cobj->entity), marked ? " <" : "");
        first = false;
    }
}

// Hooks call back into the game through these; the game's start-up sets them.
void (*game_list_changed)(struct scene *s);
// Called on each update of the followed body, moved or not; either hook may stay NULL.
void (*game_control_moved)(struct scene *s, const vec3 pos);

static int character_obj_update(entity3d *e, void *data)
{
    auto *cobj = (struct character_obj *)e->connect_priv;
    // connect_priv is set by game_link_records, so a body updated before linking ends here.
    if (!cobj)
        return -1;

    auto *s  = (struct scene *)data;
    struct timespec ts = vorn_get_fps_delta(s->ctx);
    // Seconds and nanoseconds joined: 0 s and 16,000,000 ns give 0.016.
    float dt = (float)ts.tv_sec + (float)ts.tv_nsec / 1e9f;
    if (game_character_update(&the_game, s, cobj, dt) && game_list_changed)
        game_list_changed(s);

    return cobj->orig_update ? cobj->orig_update(e, data) : 0;
}
