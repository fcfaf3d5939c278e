// core/model: GPU models, textured models, entities and model queues.
//
// [SECTION] Skeletons, clips and poses (records)
// [SECTION] GPU model
// [SECTION] Textured model and material
// [SECTION] Entity
// [SECTION] Animation playback
// [SECTION] Entity bounding boxes
// [SECTION] Model queue
// [SECTION] Drawing a model queue
//
// Ownership runs along one chain: a model queue holds the creation reference
// of each textured model added to it (handed over through `consume`), which
// the model's first entity takes over; every further entity holds one more.
// A textured model holds its GPU model, a GPU model holds its program. The
// last entity of a textured model therefore takes the textured model, and
// with it the GPU model, away, and the textured model unlinks itself from its
// queue.
//
// Index buffers are 16-bit: a mesh with 32-bit indices is narrowed when every
// index fits and refused otherwise.
//
// Depends on core/object, core/mesh (source meshes, LOD index lists),
// core/shader (programs, vertex buffers, texture slots, variables),
// core/render (buffers, vertex arrays, textures, draws), core/pngloader,
// core/sound, core/transform, core/linmath, core/interp (animation channels),
// core/util, core/messagebus (box debug draws), core/scene, core/camera,
// core/light, core/view, core/ssao, core/physics, core/particle (an entity's
// body, lights, culling, emitters and the draw's uniforms), core/vorn (render
// options, frame clock), core/logger, core/memory, core/error.
#pragma once

#include "core/error.h"
#include "core/linmath.h"
#include "core/mesh.h"
#include "core/object.h"
#include "core/render.h"
#include "core/shader.h"
#include "core/sound.h"
#include "core/transform.h"
#include "core/util.h"

#include <cstddef>

struct scene;
struct phys_body;
struct phys;
enum geom_class : int;
struct particle_system;
struct vorn_context;
struct camera;
struct light;
struct render_options;
struct ssao_state;

// -- constants --------------------------------------------------------------

// Levels of detail a model can hold: the full index list and three simplified.
#define LOD_MAX 4
// Texture slots of a textured model: one per sampler variable.
#define MODEL3DTX_SLOTS (UNIFORM_LUT_TEX - UNIFORM_MODEL_TEX + 1)

// -- [SECTION] Skeletons, clips and poses (records) -------------------------

// What a clip channel drives.
enum chan_path : int {
    CHAN_TRANSLATION = 0,
    CHAN_ROTATION    = 1,
    CHAN_SCALE       = 2,
    CHAN_NONE        = 3,
};

// How a channel's values run between two keys.
enum chan_interp : int {
    CHAN_LINEAR      = 0,   // straight (rotations: shortest arc)
    CHAN_STEP        = 1,   // hold each key until the next
    CHAN_CUBICSPLINE = 2,   // Hermite curve through the keys' tangents
};

// One keyframe channel of a clip.
struct channel {
    float               *time;      // nr key times, ascending
    float               *data;      // nr key values, stride bytes apart; for
                                    // CHAN_CUBICSPLINE 3 x nr: in-tangent,
                                    // value, out-tangent of each key
    unsigned int        nr;
    unsigned int        stride;
    unsigned int        target;     // joint index
    enum chan_path      path;
    enum chan_interp    interp;
};

// Skinning matrices the model shader holds; larger skeletons are refused.
#define JOINTS_MAX 200

struct entity3d;
struct queued_animation;

// Per-frame callback of a playing clip; phase = elapsed time / clip length.
typedef void (*frame_fn)(struct queued_animation *qa, struct entity3d *e, struct scene *s,
                         double phase);

// One animation clip of a model.
struct animation {
    char            *name;
    struct model3d  *model;         // not counted
    struct channel  *channels;      // nr_channels slots
    unsigned int    nr_channels;
    unsigned int    cur_channel;    // channels added so far
    unsigned int    segments;
    float           time_end;       // clip length in seconds
    frame_fn        frame_cb;
};

// One joint of a model's skeleton.
struct model_joint {
    darray(int, children);
    char    *name;
    mat4x4  invmx;      // inverse bind matrix
    mat4x4  bindmx;
    int     id;         // source node number
    // The local pose the joint holds until a clip drives it (its node's in a
    // file), valid with posed; without one it rests where its bind matrices
    // put it.
    vec3    translation;
    quat    rotation;
    vec3    scale;
    bool    posed;
    // A root joint under another parent than the first root's: that parent's
    // pose relative to the model's root_pose, valid with own_parent.
    mat4x4  root_offset;
    bool    own_parent;
};

// One entry of an entity's animation queue.
struct queued_animation {
    int             animation;      // clip index in the model's animations
    bool            repeat;
    void            (*end_cb)(struct scene *s, void *priv);
    void            *end_priv;
    float           speed;
    unsigned int    counter;
    frame_fn        frame_cb;
};

// The pose of one joint of one entity.
struct joint {
    vec3    translation;
    quat    rotation;
    vec3    scale;
    mat4x4  global;
    vec4    pos;
    int     key_hint[3];
};

// -- [SECTION] GPU model ----------------------------------------------------

// The GPU side of one mesh: vertex buffers laid out for one program, up to
// four LOD index buffers, render flags, box, skeleton and clips, and the
// mesh's positions and indices kept for collision.
typedef struct model3d {
    char                *name;
    struct ref          ref;
    struct shader_prog  *prog;          // one reference held
    bool                cull_face;
    bool                alpha_blend;
    bool                depth_testing;
    bool                skip_shadow;
    bool                keep_depth;     // drawn without writing depth
    unsigned int        draw_type;      // DRAW_TYPE_*
    unsigned int        nr_joints;
    unsigned int        root_joint;
    unsigned int        nr_lods;        // loaded entries of index, 1 to LOD_MAX
    unsigned int        lod_min;
    unsigned int        lod_max;
    vec3                aabb[2];        // model space: min, max
    darray(struct animation, animations);
    mat4x4              root_pose;
    vertex_array_t      vao;
    buffer_t            buffers[ATTR_MAX];  // by attribute variable
    buffer_t            index[LOD_MAX];
    struct sfx_container sfxc;          // named sound effects
    unsigned int        nr_vertices;
    unsigned int        nr_faces[LOD_MAX];  // index count per LOD
    float               lod_errors[LOD_MAX];
    // A coarser list for depth-only passes, welded by position (and skin);
    // loaded when shadow_faces is not 0.
    buffer_t            shadow_index;
    unsigned int        shadow_faces;
    float               shadow_error;
    // The full list welded by position (and skin), for depth-only passes
    // that need the exact surface; loaded when shadow_weld is true. Its
    // count is nr_faces[0].
    buffer_t            shadow_weld_index;
    bool                shadow_weld;
    bool                skip_aabb;
    struct model_joint  *joints;
    float               *collision_vx;
    size_t              collision_vxsz;
    unsigned short      *collision_idx;
    size_t              collision_idxsz;
} model3d;

// Options of ref_new(model3d, ...).
//   name        required; copied
//   prog        required; defines the vertex layout; one reference taken
//   mesh        required; at least one vertex and one index; not kept
//   fix_origin  move the mesh's vertices so the origin is at the bottom
//               centre of its box (ignored with skip_aabb)
//   skip_aabb   keep no box: aabb stays zero
struct model3d_init_options {
    const char          *name;
    struct shader_prog  *prog;
    struct mesh         *mesh;
    bool                fix_origin;
    bool                skip_aabb;
};

DECLARE_REFCLASS(model3d);

// Set a model up from a mesh (the class's make operation).
cerr model3d_make(struct ref *ref, void *_opts);
// Release a model's buffers, program, clips and copies (the class's drop).
void model3d_drop(struct ref *ref);
// Return the model's reference record.
struct ref *model3d_ref(struct model3d *m);
// Put the reference a model3d * variable holds when it goes out of scope.
void cleanup__model3dp(struct model3d **mp);
// Replace the model's name with a formatted one.
void model3d_set_name(struct model3d *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Build LODs 1 to 3 from the mesh (part of the make).
void model3d_lods_from_mesh(struct model3d *m, struct mesh *mesh);
// Bind the vertex array and plug the vertex buffers into a program.
void model3d_prepare(struct model3d *m, struct shader_prog *p);
// Unplug the vertex buffers and unbind the vertex array.
void model3d_done(struct model3d *m, struct shader_prog *p);

// Return the width of the model box along X.
static inline float model3d_aabb_X(struct model3d *m) { return fabsf(m->aabb[1][0] - m->aabb[0][0]); }
// Return the height of the model box along Y.
static inline float model3d_aabb_Y(struct model3d *m) { return fabsf(m->aabb[1][1] - m->aabb[0][1]); }
// Return the depth of the model box along Z.
static inline float model3d_aabb_Z(struct model3d *m) { return fabsf(m->aabb[1][2] - m->aabb[0][2]); }

// Write the centre of the model box.
static inline void model3d_aabb_center(struct model3d *m, vec3 center)
{
    aabb_center(m->aabb, center);
}

// Clamp a LOD to the model's usable range.
static inline int model3d_validate_lod(struct model3d *m, int lod)
{
    return clamp(lod, (int)m->lod_min, (int)m->lod_max);
}

// -- skeleton and clips --

// Give a model its skeleton: nr_joints joints with copies of the inverse bind
// matrices, their inverses as bind matrices, empty child lists, no names.
// root_pose becomes the identity unless the caller already set it. Returns 0,
// or -1 (nothing changed, an error logged) for no joints, more than
// JOINTS_MAX, no matrices, or a model that has a skeleton already.
int model3d_add_skinning(struct model3d *m, unsigned int nr_joints, mat4x4 *invmx);
// Give a joint the local pose it holds until a clip drives it: the matrix
// is split into translation, rotation and scale (a matrix that is not finite
// leaves the joint unmoved).
void model3d_joint_pose(struct model3d *m, unsigned int joint, mat4x4 const local);
// Box a skinned model by its mesh as drawn (skinned) at rest, through the
// root pose, in place of the box of the mesh as stored. Call it once the
// skeleton and the joints' poses are in place; the model keeps its box when
// the mesh has no joints and weights for every vertex. A model is drawn
// skinned only with clips: without, see model3d_rest_mesh.
void model3d_skinned_aabb(struct model3d *m, struct mesh *mesh);
// Skin a mesh's positions, normals and tangents into the pose m's skeleton
// rests in, through the root pose, and box it anew: a model made from it
// is drawn unskinned (it has no clips) where a skinned one would stand at
// rest, and is culled, framed and shadowed by that. Returns false (mesh
// unchanged) on the terms on which model3d_skinned_aabb keeps the stored
// box, or for a pose that is not finite.
bool model3d_rest_mesh(struct model3d *m, struct mesh *mesh);
// Delete every clip, then the skeleton (part of the drop).
void model3d_skeleton_clearout(struct model3d *m);
// Check the child lists a builder filled in: every child index names a joint,
// no joint is anyone's child twice or its own ancestor, and at least one
// joint is a root. The pose walk starts at every root, lowest index first.
cerr model3d_skeleton_check(struct model3d *m);
// Append a clip with nr_channels empty channel slots and a copy of the name
// (NULL: "animation<index>"); the pointer is valid until the next clip is
// added to or removed from the model.
struct animation *animation_new(struct model3d *m, const char *name, unsigned int nr_channels);
// Copy nr key times and nr x stride bytes of key values into the clip's next
// free slot, driving one joint's translation, rotation or scale, linearly.
// The clip's length grows to the last key time. Nothing is added (false)
// when every slot is taken, for no keys, key times that fall or are not
// numbers, a joint outside the skeleton, a path outside chan_path, or a
// stride shorter than the path's value.
bool animation_add_channel(struct animation *an, size_t nr, float *time, float *data,
                           size_t stride, unsigned int target, unsigned int path);
// As animation_add_channel, with an interpolation; for CHAN_CUBICSPLINE the
// values are 3 x nr elements (in-tangent, value, out-tangent per key).
bool animation_add_channel_interp(struct animation *an, size_t nr, float *time, float *data,
                                  size_t stride, unsigned int target, unsigned int path,
                                  enum chan_interp interp);
// Delete a clip from its model; the later clips move down by one.
void animation_delete(struct animation *an);

// -- [SECTION] Textured model and material ----------------------------------

// Surface parameters; each feeds the shader variable of the same name.
struct material {
    float   roughness;
    float   roughness_ceil;
    float   roughness_amp;
    int     roughness_oct;
    float   roughness_scale;
    float   metallic;
    float   metallic_ceil;
    float   metallic_amp;
    int     metallic_oct;
    float   metallic_scale;
    int     metallic_mode;
    bool    shared_scale;
};

// A GPU model with the textures its program samples and its material.
// slots[i] is the texture of sampler variable UNIFORM_MODEL_TEX + i; the
// base-colour, normal-map and emission slots start at the owned textures.
typedef struct model3dtx {
    struct model3d  *model;         // one reference held
    texture_t       texture;        // owned base colour
    texture_t       normals;        // owned normal map
    texture_t       emission;       // owned emission map
    texture_t       *slots[MODEL3DTX_SLOTS];
    struct material mat;
    struct ref      ref;
    struct list     entry;          // in a model queue
    struct list     entities;       // entity3d.entry, not counted
} model3dtx;

// Options of ref_new(model3dtx, ...); all zero but model is valid.
//   model             required
//   tex               external base colour (one reference handed over, or a
//                     shared 1x1 texture); excludes texture_buffer and texture_name
//   *_name            PNG asset of that kind
//   *_buffer, *_size  PNG bytes (with buffers_png) or raw pixels of *_width x *_height
//   texture_format    raw base-colour format (0: TEX_FMT_RGBA8); raw normal
//                     and emission pixels are always TEX_FMT_RGB8
//   metallic, roughness  copied into the material
struct model3dtx_init_options {
    struct model3d  *model;
    texture_t       *tex;
    const char      *texture_name;
    const char      *normal_name;
    const char      *emission_name;
    void            *texture_buffer;
    void            *normal_buffer;
    void            *emission_buffer;
    size_t          texture_size;
    size_t          normal_size;
    size_t          emission_size;
    int             texture_width, texture_height;
    int             normal_width, normal_height;
    int             emission_width, emission_height;
    float           metallic;
    float           roughness;
    ::texture_format texture_format;
    bool            buffers_png;
};

DECLARE_REFCLASS(model3dtx);

// Set a textured model up and load its textures (the class's make).
cerr model3dtx_make(struct ref *ref, void *_opts);
// Release the textures, the queue link and the model (the class's drop).
void model3dtx_drop(struct ref *ref);
// Return the textured model's reference record.
struct ref *model3dtx_ref(struct model3dtx *txm);
// Put the reference a model3dtx * variable holds when it goes out of scope.
void cleanup__model3dtxp(struct model3dtx **txmp);

// Return the texture in a sampler's slot (may be NULL); CERR_NOT_FOUND for no sampler.
cres(texture_t *) model3dtx_texture(struct model3dtx *txm, enum shader_vars var);
// Return the texture in a sampler's slot when it is loaded; CERR_TEXTURE_NOT_LOADED otherwise.
cres(texture_t *) model3dtx_loaded_texture(struct model3dtx *txm, enum shader_vars var);
// Put a texture (NULL clears) into a sampler's slot when the program has it; no reference taken.
void model3dtx_set_texture(struct model3dtx *txm, enum shader_vars var, texture_t *tex);
// Tell whether an owned-kind slot holds anything but its own texture.
bool model3dtx_tex_is_ext(struct model3dtx *txm, enum shader_vars var);
// Load a PNG asset into the texture a sampler's slot points at.
cerr model3dtx_add_texture_at(struct model3dtx *txm, enum shader_vars var, const char *name);
// Load PNG bytes into the texture a sampler's slot points at.
cerr model3dtx_add_texture_from_png_buffer(struct model3dtx *txm, enum shader_vars var,
                                           void *buffer, size_t size);
// Load raw pixels into the texture a sampler's slot points at.
cerr model3dtx_add_texture_from_buffer(struct model3dtx *txm, enum shader_vars var, void *buffer,
                                       int width, int height, texture_format format);
// Set a texture up for a program's sampler and upload pixels into it.
cerr load_texture_buffer(struct shader_prog *p, void *buffer, int width, int height,
                         texture_format format, enum shader_vars var, texture_t *tex);
// Bind the model and every slot (black for an empty one the program samples).
void model3dtx_prepare(struct model3dtx *txm, struct shader_prog *p);
// Draw the model at a LOD whose index buffer is bound.
void model3dtx_draw(renderer_t *r, struct model3dtx *txm, unsigned int lod,
                    unsigned int nr_instances);
// Undo model3dtx_prepare.
void model3dtx_done(struct model3dtx *txm, struct shader_prog *p);

// -- [SECTION] Entity -------------------------------------------------------

enum entity3d_flags : unsigned int {
    ENTITY3D_ALIVE = 0x80000000u,
};

// Colour modes: at most one bit of each group.
enum {
    COLOR_PT_NONE           = 0x00,
    COLOR_PT_REPLACE_RGB    = 0x01,
    COLOR_PT_SET_RGB        = 0x02,
    COLOR_PT_REPLACE_ALPHA  = 0x04,
    COLOR_PT_SET_ALPHA      = 0x08,
    COLOR_PT_BLEND_ALPHA    = 0x10,
    COLOR_PT_RGB_MASK       = 0x03,
    COLOR_PT_ALPHA_MASK     = 0x1c,
};

// One placed instance of a textured model.
typedef struct entity3d {
    struct model3dtx        *txmodel;       // one reference held
    mat4x4                  mx;             // T x R x S
    struct ref              ref;
    struct list             entry;          // in txmodel->entities
    enum entity3d_flags     flags;
    unsigned int            visible;
    int                     ani_idx;
    double                  ani_time;
    char                    *name;          // NULL: the model's name
    darray(struct queued_animation, aniq);
    struct joint            *joints;
    mat4x4                  *joint_transforms;
    struct phys_body        *phys_body;
    struct particle_system  *particles;     // not owned
    float                   bloom_intensity;
    float                   bloom_threshold;
    vec4                    color;
    int                     color_pt;
    transform_t             xform;
    float                   scale;
    int                     light_idx;      // negative: no light follows
    int                     cur_lod;
    int                     force_lod;      // negative: automatic
    bool                    skip_culling;
    bool                    ani_cleared;
    bool                    outline_exclude;
    vec3                    aabb[2];        // world space: min, max
    vec3                    aabb_center;
    vec3                    light_offset;
    int                     (*update)(struct entity3d *e, void *data);
    void                    (*connect)(struct entity3d *e, struct entity3d *other, void *data);
    void                    (*disconnect)(struct entity3d *e, struct entity3d *other, void *data);
    void                    *connect_priv;
    void                    (*destroy)(struct entity3d *e);
    void                    *priv;          // the owner object
} entity3d;

// Options of ref_new(entity3d, ...): the live textured model to instance.
struct entity3d_init_options {
    struct model3dtx    *txmodel;
};

DECLARE_REFCLASS(entity3d);

// Set an entity up on its textured model (the class's make).
cerr entity3d_make(struct ref *ref, void *_opts);
// Unlink and release an entity (the class's drop).
void entity3d_drop(struct ref *ref);
// Return the entity's reference record.
struct ref *entity3d_ref(struct entity3d *e);
// Clear the alive flag and put one reference (through the destroy hook when
// the entity has one).
void entity3d_delete(struct entity3d *e);
// Run the entity's update callback, if any.
void entity3d_update(struct entity3d *e, void *data);
// Rebuild the matrix and box after a transform change (the default update).
int default_update(struct entity3d *e, void *data);
// Rebuild the matrix and box if the transform changed.
void entity3d_reset(struct entity3d *e);
// Place the entity.
void entity3d_position(struct entity3d *e, vec3 pos);
// Move the entity by an offset.
void entity3d_move(struct entity3d *e, vec3 off);
// Set the rotation from Euler angles in radians.
void entity3d_rotate(struct entity3d *e, float rx, float ry, float rz);
// Set the uniform scale.
void entity3d_scale(struct entity3d *e, float scale);
// Show or hide the entity.
void entity3d_visible(struct entity3d *e, unsigned int visible);
// Set the colour mode and colour; an invalid mode is refused.
void entity3d_color(struct entity3d *e, int color_pt, vec4 color);
// Set the LOD to draw, forced or within the model's range.
void entity3d_set_lod(struct entity3d *e, int lod, bool force);
// Give the entity a body of a class (type 0 dynamic, else static geometry);
// NULL, and no body, when none could be made. The length is not used.
struct phys_body *entity3d_add_physics(struct entity3d *e, struct phys *phys, double mass,
                                       enum geom_class gclass, int type, double yoffset,
                                       double radius, double length);

struct instantiator;
// Make an entity of a model at a pending instance's place, turned about Y at
// random when `turn` is set and scaled by 1 plus or minus up to `jitter`;
// its update runs once. NULL when it could not be made.
struct entity3d *instantiate_entity(struct model3dtx *txm, struct instantiator *inst, bool turn,
                                    float jitter, struct scene *s);

// Tell whether the entity's flags share a bit with a mask.
static inline bool entity3d_matches(struct entity3d *e, int flags)
{
    return !!((unsigned int)e->flags & (unsigned int)flags);
}

// Return the name of the model behind a textured model.
static inline const char *txmodel_name(struct model3dtx *txm)
{
    return txm->model->name;
}

// Return an entity's own name, else its model's; "<none>" for no entity.
static inline const char *entity_name(struct entity3d *e)
{
    if (!e)
        return "<none>";
    return e->name ? e->name : txmodel_name(e->txmodel);
}

// Tell whether the entity's model has animation clips.
static inline bool entity_animated(struct entity3d *e)
{
    return darray_count(e->txmodel->model->animations) != 0;
}

// Send the entity's name, position, rotation, scale and LOD as a yellow debug
// text at its box centre to the scene's engine context.
void entity3d_debug(struct scene *s, struct entity3d *e);

// -- [SECTION] Animation playback -------------------------------------------
//
// Each animated entity plays a queue of clip entries; one is current. An
// entity starts in its skeleton's rest pose and falls back to the clip named
// "idle" when nothing is queued. Times are the scene's frame time.

// One frame of playback: sample the current clip, pose the skeleton, run the
// frame callbacks, and move on when the clip has run its length.
void animated_update(struct entity3d *e, struct scene *s);
// Queue a clip by name; clear empties the queue (ending the current entry)
// and starts the clip at once. False when the model has no such clip.
bool animation_push_by_name(struct entity3d *e, struct scene *s, const char *name, bool clear,
                            bool repeat);
// Return the index of the first clip of that exact name, or -1.
int animation_by_name(struct model3d *m, const char *name);
// Give the most recently queued entry a one-shot end callback.
void animation_set_end_callback(struct entity3d *e, void (*end_cb)(struct scene *, void *),
                                void *priv);
// Give the most recently queued entry a per-frame callback.
void animation_set_frame_callback(struct entity3d *e, frame_fn cb);
// Change the current entry's speed; the whole elapsed time runs at it.
void animation_set_speed(struct entity3d *e, struct scene *s, float speed);
// Return the current entry, or NULL.
struct queued_animation *ani_current(struct entity3d *e);
// Run and clear an entry's end callback.
void animation_end(struct queued_animation *qa, struct scene *s);
// Start a clip on the entity's pose from its first key; the queue is untouched.
void animation_start(struct entity3d *e, struct scene *s, int ani);
// End the current entry: restart it, advance the queue, or fall back to "idle".
void animation_next(struct entity3d *e, struct scene *s);

// Sampling steps of a frame, exposed for their tests.
// Sample every channel of a clip at time t into the entity's joint poses.
void channels_transform(struct entity3d *e, struct animation *an, float t);
// Sample one channel at time t into its joint's pose.
void channel_transform(struct entity3d *e, struct channel *ch, float t);
// Find the keys around time t, searching from a hint: before the first key
// or after the last, prev is the last key and next the first.
void channel_time_to_idx(struct channel *ch, float t, int start, int *prev, int *next);
// Rebuild every joint's model matrix, skinning matrix and world position
// from the poses, parents first, from every root of the skeleton.
void joints_transform(struct entity3d *e);

// -- [SECTION] Entity bounding boxes ----------------------------------------

// Recompute the world box and its centre from the model box and mx.
void entity3d_aabb_update(struct entity3d *e);
// Copy the world box's minimum corner.
void entity3d_aabb_min(struct entity3d *e, vec3 min);
// Copy the world box's maximum corner.
void entity3d_aabb_max(struct entity3d *e, vec3 max);
// Return the model box's X extent times the scale.
float entity3d_aabb_X(struct entity3d *e);
// Return the model box's Y extent times the scale.
float entity3d_aabb_Y(struct entity3d *e);
// Return the model box's Z extent times the scale.
float entity3d_aabb_Z(struct entity3d *e);
// Return the cube root of the three extents' product.
float entity3d_aabb_avg_edge(struct entity3d *e);
// Send the world box (yellow) and the transformed model box (red) as debug draws to a context.
void entity3d_aabb_draw_ctx(struct vorn_context *ctx, struct entity3d *e, bool entity, bool model);
// Record the entity as the camera's enclosing entity when its world box holds
// the camera and the controlled entity (if any) and is the smallest yet; the
// controlled entity itself never qualifies. One step of the scene's update.
void entity3d_enclose_camera(struct entity3d *e, struct camera *cam, struct entity3d *control);

// -- [SECTION] Model queue --------------------------------------------------

// Textured models in drawing order, each with its entities.
struct mq {
    struct list     txmodels;       // model3dtx.entry
    void            *priv;          // handed to every entity update
    unsigned int    nr_characters;
};

// Make an empty queue.
void mq_init(struct mq *mq, void *priv);
// Hand a textured model's creation reference to the queue; drawn last.
void mq_add_model(struct mq *mq, struct model3dtx *txm);
// Hand a textured model's creation reference to the queue; drawn first.
void mq_add_model_tail(struct mq *mq, struct model3dtx *txm);
// Call a function for every entity whose flags share a bit with the mask.
void mq_for_each_matching(struct mq *mq, int flags, void (*cb)(struct entity3d *, void *),
                          void *data);
// Call a function for every entity with any flag.
void mq_for_each(struct mq *mq, void (*cb)(struct entity3d *, void *), void *data);
// Run every alive entity's update with the queue's private pointer.
void mq_update(struct mq *mq);
// Return the first textured model; the queue must not be empty.
struct model3dtx *mq_model_first(struct mq *mq);
// Return the last textured model; the queue must not be empty.
struct model3dtx *mq_model_last(struct mq *mq);
// Find the next (or previous) textured model with entities, cyclically.
struct model3dtx *mq_nonempty_txm_next(struct mq *mq, struct model3dtx *txm, bool fwd);
// Release every entity, and with them the textured models.
void mq_release(struct mq *mq);

// -- [SECTION] Drawing a model queue ----------------------------------------

// What a queue is drawn with; all zero is valid (own programs, no view, no
// light, no uniforms beyond the per-model and per-entity ones).
//   shader_override  draw every model with this program (shadow passes)
//   light            light table: light arrays, shadow matrices and maps
//   camera           view, projection, culling frustum and LOD distance
//   light alone      light 0's view supplies view, projection and culling
//   *_count          optional; the drawn entities, textured models and
//                    culled entities are added to them
//   ropts            render options to upload
//   ssao_state       SSAO kernel and noise to upload
//   width, height    viewport size; 0 leaves that uniform alone
//   cascade          0..3: that cascade's subview; anything else the main one
//   near_plane, far_plane  non-zero overrides the subview's
// An override with a light alone and a cascade is a depth-only pass: its
// program must read positions and skinning only, as it draws from the
// models' depth-only index lists.
struct models_render_options {
    struct shader_prog      *shader_override;
    // Models drawing variant_of draw variant[1] when their material is plain
    // (no normal map, no surface noise), else variant[0]; a NULL entry draws
    // the program itself.
    struct shader_prog      *variant_of;
    struct shader_prog      *variant[2];
    struct light            *light;
    struct camera           *camera;
    unsigned long           *entity_count;
    unsigned long           *txm_count;
    unsigned long           *culled_count;
    struct render_options   *ropts;
    struct ssao_state       *ssao_state;
    unsigned int            width;
    unsigned int            height;
    int                     cascade;
    float                   near_plane;
    float                   far_plane;
};

// Draw every live, visible entity of a queue into the current target.
void _models_render(renderer_t *r, struct mq *mq, const struct models_render_options *opts);
