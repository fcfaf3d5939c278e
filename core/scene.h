// core/scene: the world of one engine context.
//
// [SECTION] Records
// [SECTION] Set-up and teardown
// [SECTION] Control and per-frame movement
// [SECTION] Input
// [SECTION] Cameras and cascade fitting
// [SECTION] Colour-grading autoswitch
// [SECTION] Level description
// [SECTION] Debug panels
//
// The scene keeps the level: the model queue the main pipeline draws, the
// characters and the entity the player controls, the motion controller that
// turns input into movement, up to four cameras with the current one, the
// table of 32 lights, its own sound effects and the colour-grading autoswitch.
// One scene is embedded in each engine context.
//
// Per frame the engine calls, in order: scene_characters_move, physics,
// scene_update, scene_cameras_calc. Input arrives through scene_handle_input,
// subscribed to MT_INPUT by scene_init.
//
// Characters (core/character) are made by the level's model entries; the
// scene holds their creation references and hands control from one to the
// next. Every character is stepped each frame; the controlled one moves
// through its controller and takes the input's run, dash and jump.
//
// Depends on core/camera, core/character, core/light, core/model (model queue,
// entities), core/motion, core/messagebus, core/sound (effect containers),
// core/lut, core/physics, core/gltf, core/json, core/librarian,
// core/fs-ops-posix and core/loading-screen (loading a level), core/render,
// core/shader, core/display-glfw, core/debug_draw, core/ui-debug,
// core/ui-debug-fs and core/ui-imgui (debug panels), core/vorn (timers,
// viewport, render options, frame clock), core/logger, core/memory, core/util,
// core/error.
#pragma once

#include "core/camera.h"
#include "core/error.h"
#include "core/light.h"
#include "core/model.h"
#include "core/motion.h"
#include "core/sound.h"
#include "core/util.h"

#include <cstddef>
#include <cstdint>

struct vorn_context;
struct vorn_timer;
struct character;
struct loading_screen;
struct message;
struct lut;
typedef struct JsonNode JsonNode;

// -- [SECTION] Records --------------------------------------------------------

#define SCENE_CAMERAS_MAX 4

// One pending instance of a model that is yet to be loaded.
struct instantiator {
    const char  *name;      // model name
    struct list entry;      // in scene.instantiators
    float       x, y, z;
};

// State of the entity inspector panel.
typedef struct entity_inspector {
    entity3d    *entity;            // inspected entity, or NULL
    bool        switch_control;     // selecting an entity also controls it
    bool        follow_control;     // always inspect the controlled entity
    bool        draw_armature;      // send the inspected skeleton as debug draws
    bool        draw_aabb;          // send the inspected box as debug draws
    int         hl;                 // highlighted joint, -1: none; kept across models
} entity_inspector;

// Zero-filled by scene_init; speeds and limbo height are the game's to set.
struct scene {
    char                    name[128];
    struct mq               mq;                 // priv: the scene
    struct list             characters;         // struct character, creation order
    struct list             instantiators;      // struct instantiator
    entity3d                *control;           // controlled entity, or NULL
    struct motionctl        mctl;
    struct camera           *camera;            // current camera, or NULL
    struct camera           cameras[SCENE_CAMERAS_MAX];
    struct light            light;
    struct sfx_container    sfxc;
    struct vorn_context     *ctx;
    entity_inspector        inspector;
    JsonNode                *json;              // loaded description, or NULL
    char                    *file_name;         // its path, or NULL
    struct loading_screen   *ls;                // NULL: no progress reports
    float                   lin_speed;          // units per second
    float                   ang_speed;          // degrees per second per stick unit
    float                   limbo_height;
    int                     nr_cameras;
    int                     fullscreen;         // 0 windowed, 1 fullscreen
    int                     lut_autoswitch;     // seconds; 0 = off
    struct vorn_timer       *lut_timer;         // armed autoswitch timer, or NULL
    bool                    level_partial;      // a refused level left things behind
    // Told of each entity the inspector is about to delete, so that whoever
    // points at it lets go; NULL: nobody outside the engine does.
    void                    (*entity_deleted)(entity3d *e, void *data);
    void                    *entity_deleted_data;
};

// -- [SECTION] Set-up and teardown --------------------------------------------

// Set a scene up for an engine context: empty queue and lists, light
// defaults, input handler subscribed. No camera yet.
cerr scene_init(struct scene *s, struct vorn_context *ctx);
// Release everything the scene owns.
void scene_done(struct scene *s);

// Return the scene whose own queue this is, or NULL: other queues' private
// pointers are not scenes. Only addresses are compared.
static inline struct scene *mq_scene(struct mq *mq)
{
    uintptr_t priv = (uintptr_t)mq->priv;
    if (!priv || priv + offsetof(struct scene, mq) != (uintptr_t)mq)
        return NULL;
    return (struct scene *)mq->priv;
}

// Return the controlled character: the controlled entity's owner, or NULL.
static inline struct character *scene_control_character(struct scene *s)
{
    if (!s->control)
        return NULL;
    return (struct character *)s->control->priv;
}

// Tell whether a character is the controlled one.
static inline bool scene_camera_follows(struct scene *s, struct character *ch)
{
    return scene_control_character(s) == ch;
}

// Append a textured model to the scene's queue, which takes it over; returns 0.
int scene_add_model(struct scene *s, struct model3dtx *txm);

// -- [SECTION] Control and per-frame movement ---------------------------------

// Hand control to the next character, wrapping after the last.
void scene_control_next(struct scene *s);
// Step every character for this frame and move the controlled entity.
void scene_characters_move(struct scene *s);
// Run the per-frame update: entities, camera turns, stick reset.
void scene_update(struct scene *s);

// -- [SECTION] Input ----------------------------------------------------------

// Handle an input message (MT_INPUT subscriber; data is the scene); returns 0.
int scene_handle_input(struct vorn_context *ctx, struct message *m, void *data);

// -- [SECTION] Cameras and cascade fitting ------------------------------------

// Add a camera with the defaults and make it current; returns its index, or
// CERR_TOO_LARGE with the count unchanged when all four are in use.
cres(int) scene_camera_add(struct scene *s);
// Recalculate every camera in index order.
void scene_cameras_calc(struct scene *s);
// Recalculate one camera and fit light 0's shadow view to it.
void scene_camera_calc(struct scene *s, int idx);

// -- [SECTION] Colour-grading autoswitch --------------------------------------

// (Re)start the autoswitch with the current period.
void scene_lut_autoswitch_set(struct scene *s);
// Apply the next colour-grading table and re-arm (timer callback; data is the scene).
void scene_lut_autoswitch(void *data);

// -- [SECTION] Level description ----------------------------------------------
//
// A level is one JSON object, "scene.json": its "name", its "model" entries
// (each a glTF file with its instances, as entities or characters, their
// physics, lights and clip names), "light" entries (ambient colour, shadow
// tint or positioned lights) and "sfx" (effect name: sound file). Other keys
// are kept and written back by scene_save.

// Load a level asset into the scene: CERR_OK; CERR_ALREADY_LOADED when one
// is loaded, or when a refused one left part of itself in the scene (loading
// again would make everything twice); CERR_SCENE_NOT_LOADED when the file is
// missing or refused.
cerr scene_load(struct scene *s, const char *name);
// Load a level from its text, as scene_load does with the file's bytes;
// name is for messages, and no file is recorded to save to.
cerr scene_load_text(struct scene *s, const char *text, const char *name);
// Write the loaded level back, with the scene's current name, to `name` or
// (NULL) the file it came from; the old file is replaced whole or not at all.
cerr scene_save(struct scene *s, const char *name);
// Build one "model" entry: its model, settings, sound effects and instances.
cerr model_new_from_json(struct scene *s, JsonNode *model);
// Return the effect an animation cue of an entity plays, or NULL.
struct sfx *scene_get_sfx(struct scene *s, entity3d *e, const char *name);
// Clamp a double to [lo, hi].
double clampd(double x, double lo, double hi);

// The loading progress after `done` of `total` models, within [0, 1]; 0
// while nothing is counted.
static inline float scene_load_progress(unsigned int done, unsigned int total)
{
    if (!total || done >= total)
        return total ? 1.0f : 0.0f;
    return (float)done / (float)total;
}

// -- [SECTION] Debug panels ---------------------------------------------------
//
// Developer windows of the debug UI, drawn by scene_update inside the debug
// UI frame; each edits the records it shows in place.

// The scene parameters: camera projection, colour grading, render options,
// physics overlays, fog, the level's name and "save level". cam_idx counts
// from the current camera.
void scene_parameters_debug(struct scene *s, int cam_idx);
// The entity inspector with its model picker and model tabs.
void scene_entity_inspector_debug(struct scene *s);
// The inspector's "delete": delete an entity, handing control on first when
// it is controlled, and inspect the first live entity left of its model, else
// the controlled one. A character's entity is refused (false): the
// character, the scene's control and other characters' contacts point at it.
// Anything else is deleted: the entity_deleted hook lets the game's records
// go, a particle system forgets its emitter.
bool scene_inspector_delete(struct scene *s, entity3d *e);
// Every character's jump, speed and permissions.
void scene_characters_debug(struct scene *s);
// The ambient colour, the shadow tint and every light in use.
void light_debug(struct scene *s);
// Send the four snapshot cascade frusta of a view as 48 coloured lines.
void scene_debug_frusta(struct scene *s, struct view *view);
