// Lanterns Below: the game's rules on top of the engine. Level entities get
// their roles by name: hidden platforms, the switches that bring them down,
// the bodies the player can take over, glowing decorations. A fall far below
// the level ends the game.
#pragma once

#include <limits>

#include "core/scene.h"
#include "core/ui.h"
#include "core/util.h"

struct switch_obj {
    entity3d        *entity;        // NULL once deleted
    struct list     platforms;      // struct platform_obj, level order
    darray(entity3d *, standing);   // the bodies on it now, each once
    const char      *name;          // the entity's name, not a copy; NULL once deleted
    bool            connected;      // its planks are down
    bool            permanent;      // ".P." in the name: stays connected
};

struct platform_obj {
    entity3d        *entity;        // NULL once deleted
    struct list     entry;          // in its switch's platforms
    struct switch_obj *sobj;        // NULL: no switch matched
    char            *name;          // owned: the name before ".platform"
    vec3            home;           // where it stands when brought down
    int             (*orig_update)(entity3d *e, void *data);
};

struct character_obj {
    entity3d        *entity;
    int             (*orig_update)(entity3d *e, void *data);
    float           radius_sq;      // discovery distance, squared
    float           dist_sq;        // to the controlled body, last check
    bool            discovered;
};

// Height at or below which a falling body ends the game.
inline constexpr float game_ending_height = -130.0f;
// Fall recovery distance once the game has ended: out of reach, so the
// fallen body is never carried back up while "The End" shows (any finite
// distance is covered by a body falling for long enough).
inline constexpr float game_ending_limbo = std::numeric_limits<float>::infinity();
// Camera turn at the ending, degrees per second (a quarter turn in ~5 s).
inline constexpr float game_ending_turn = -(90.0f / 320.0f) * 60.0f;

struct game {
    darray(struct platform_obj, pobjs);
    darray(struct switch_obj, sobjs);
    darray(struct character_obj, cobjs);
    texture_t       *emission_peach;    // NULL: leave emission maps alone
    bool            ending;
    int             main_state;         // 0 intro, 1 playing, 2 fallen, 3 outro shown
    bool            list_dirty;         // the set of discovered bodies changed
    struct character *control;          // marked in the last body list
};

// Set up empty record arrays.
void game_init(struct game *g);
// Free the records (not the entities).
void game_done(struct game *g);
// Classify every entity of the scene by name and link the records.
cerr game_process_scene(struct game *g, struct scene *s);
// Classify one entity by its name, appending its record; game_link_records
// must follow once every entity has been classified.
cerr game_classify_entity(struct game *g, struct scene *s, entity3d *e);
// Link switches, their platforms and bodies to their records.
void game_link_records(struct game *g);
// The scene's entity_deleted hook (data: the game): the records of a switch
// or platform about to be deleted let it go; a switch's platforms stay as
// they are, with no switch.
void game_entity_deleted(entity3d *e, void *data);
// Give control to the next discovered body; at most one pass over the
// scene's characters.
void game_character_next(struct game *g, struct scene *s);
// Per-body rules, run from the body's update hook; dt in seconds. Returns
// true when the on-screen body list must be rebuilt.
bool game_character_update(struct game *g, struct scene *s, struct character_obj *cobj, float dt);
// Write the body list ("> name <" marks the controlled body) into buf.
void game_body_list(struct game *g, struct scene *s, char *buf, size_t size);
// The texts shown as the game starts and after the fall that ends it.
extern const char *game_intro_texts[4];
extern const char *game_outro_texts[2];
// Per-frame rules: the first frame shows the intro, the first frame after a
// fall that ended the game shows the outro; each at most once.
void game_frame(struct game *g, struct ui *ui);
// Makes the on-screen display game_frame shows its texts with (ui_osd_new;
// tests put a recorder here).
extern struct ui_widget *(*game_osd_new)(struct ui *ui, const struct ui_widget_builder *uwb,
                                         const char **lines, unsigned int nr_lines);

// The game's state for the update hooks; one per process.
struct game *game_get(void);
// Called from the body update hooks when the body list must be rebuilt.
extern void (*game_list_changed)(struct scene *s);
// Called from the controlled body's update in every frame with its position
// (the particle cloud follows it).
extern void (*game_control_moved)(struct scene *s, const vec3 pos);
