// core/model: GPU models, textured models, entities and model queues.
//
// [SECTION] GPU model
// [SECTION] Clips
// [SECTION] Textured model and material
// [SECTION] Entity
// [SECTION] Animation playback
// [SECTION] Entity bounding boxes
// [SECTION] Model queue
// [SECTION] Drawing a model queue
#include "core/model.h"

#include "core/camera.h"
#include "core/light.h"
#include "core/particle.h"
#include "core/physics.h"
#include "core/scene.h"
#include "core/ssao.h"
#include "core/view.h"
#include "core/vorn.h"

#include "core/interp.h"
#include "core/logger.h"
#include "core/memory.h"
#include "core/messagebus.h"
#include "core/pngloader.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

// -- internal declarations --------------------------------------------------

// A step that must not fail did: log the failed value, abort when asked to.
static void check_failed(long value);
// Pose an entity's joints as the skeleton was bound.
static void entity3d_rest_pose(struct entity3d *e);

// -- [SECTION] GPU model ----------------------------------------------------

DEFINE_REFCLASS2(model3d);

static void check_failed(long value)
{
    log_err_abort("failed: %ld\n", value);
}

struct ref *model3d_ref(struct model3d *m)
{
    return &m->ref;
}

void cleanup__model3dp(struct model3d **mp)
{
    if (*mp)
        ref_put(*mp);
}

void model3d_set_name(struct model3d *m, const char *fmt, ...)
{
    va_list ap;

    mem_free(m->name);
    m->name = NULL;

    va_start(ap, fmt);
    cres_int res = mem_vasprintf(&m->name, fmt, ap);
    va_end(ap);
    if (cerr_failed(res.err))
        m->name = NULL;
}

// Make one index buffer of the current vertex array from 16-bit indices.
static cerr model3d_index_init(renderer_t *r, buffer_t *buf, void *idx,
                               size_t size)
{
    return buffer_init(buf, .renderer = r, .type = BUF_ELEMENT_ARRAY, .usage = BUF_STATIC,
                       .comp_type = DT_SHORT, .data = idx, .size = size);
}

void model3d_lods_from_mesh(struct model3d *m, struct mesh *mesh)
{
    renderer_t *r = shader_prog_renderer(m->prog);
    size_t nr_idx = mesh_nr_idx(mesh);

    for (int level = 0; level < LOD_MAX - 1; level++) {
        unsigned short *lod = NULL;
        size_t nr = mesh_idx_to_lod(mesh, level, &lod, &m->lod_errors[m->nr_lods]);

        // A level that does not shrink, or needed the coarse fallback, ends it.
        if (!lod || nr >= nr_idx || m->lod_errors[m->nr_lods] < 0) {
            mem_free(lod);
            break;
        }

        // LOD lists are 16-bit whatever the mesh's own width.
        cerr err = model3d_index_init(r, &m->index[m->nr_lods], lod,
                                      nr * sizeof(unsigned short));
        mem_free(lod);
        if (cerr_failed(err))
            continue;

        buffer_set_name(&m->index[m->nr_lods], "%s:index%d", m->name, m->nr_lods);
        log_debug("lod%d for '%s' idx: %zd -> %zd\n", m->nr_lods, m->name, (ssize_t)nr_idx,
                  (ssize_t)nr);

        m->nr_faces[m->nr_lods] = (unsigned int)nr;
        if (m->lod_errors[m->nr_lods] > 0)
            m->lod_max++;
        m->nr_lods++;
    }

    // The shadow list is kept only where it saves a good share of the work.
    unsigned short *lod = NULL;
    float error = 0;
    size_t nr = mesh_idx_to_shadow_lod(mesh, &lod, &error);
    if (lod && nr && nr * 4 <= nr_idx * 3 && error >= 0 &&
        !cerr_failed(model3d_index_init(r, &m->shadow_index, lod, nr * sizeof(unsigned short)))) {
        buffer_set_name(&m->shadow_index, "%s:shadow", m->name);
        m->shadow_faces = (unsigned int)nr;
        m->shadow_error = error;
    }
    mem_free(lod);

    // The welded full list is kept where it spares the vertex stage a good
    // share of its vertices: flat-shaded and seamed meshes.
    size_t nr_used = 0;
    nr = mesh_idx_to_shadow_weld(mesh, &lod, &nr_used);
    if (lod && nr == nr_idx && nr_used * 4 <= mesh_nr_vx(mesh) * 3 &&
        !cerr_failed(model3d_index_init(r, &m->shadow_weld_index, lod,
                                        nr * sizeof(unsigned short)))) {
        buffer_set_name(&m->shadow_weld_index, "%s:shadow-weld", m->name);
        log_debug("shadow weld for '%s' vx: %zu -> %zu\n", m->name, mesh_nr_vx(mesh), nr_used);
        m->shadow_weld = true;
    }
    mem_free(lod);
}

// The mesh's indices as 16-bit values: its own array, or a narrowed copy
// (*copy, freed by the caller); NULL when an index does not fit.
static unsigned short *model3d_mesh_idx16(struct mesh *mesh, void **copy)
{
    *copy = NULL;
    if (mesh_idx_stride(mesh) == sizeof(unsigned short))
        return mesh_idx(mesh);
    if (mesh_idx_stride(mesh) != sizeof(unsigned int))
        return NULL;

    unsigned short *idx = idx32_to_idx((unsigned int *)mesh_idx(mesh), mesh_nr_idx(mesh));
    *copy = idx;
    return idx;
}

cerr model3d_make(struct ref *ref, void *_opts)
{
    auto *opts = (struct model3d_init_options *)_opts;

    if (!opts->prog || !opts->mesh || !opts->name)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    struct mesh *mesh = opts->mesh;
    if (!mesh_nr_vx(mesh) || !mesh_nr_idx(mesh))
        return cerr_error(CERR_INVALID_ARGUMENTS);

    // Drawing reads 16-bit indices: a 32-bit list must narrow without loss.
    CU(cleanup__voidp) void *idx_copy = NULL;
    unsigned short *idx = model3d_mesh_idx16(mesh, &idx_copy);
    // The mesh's name is the caller's and may go before the error is read:
    // the log names it, the reason counts.
    if (!idx) {
        log_err("mesh '%s': indices past 16 bits\n", mesh->name);
        return cerr_error_reason(CERR_INVALID_ARGUMENTS, "indices past 16 bits, %zu vertices",
                                 mesh_nr_vx(mesh));
    }
    size_t idx_sz = mesh_nr_idx(mesh) * sizeof(unsigned short);

    // An index past the vertices would have the GPU read outside the
    // vertex buffer, and physics outside the collision copy.
    size_t nr_vx = mesh_nr_vx(mesh);
    for (size_t i = 0; i < mesh_nr_idx(mesh); i++)
        if (idx[i] >= nr_vx) {
            log_err("mesh '%s': index %u of %zu vertices\n", mesh->name, (unsigned int)idx[i],
                    nr_vx);
            return cerr_error_reason(CERR_INVALID_ARGUMENTS, "index %u of %zu vertices",
                                     (unsigned int)idx[i], nr_vx);
        }

    struct model3d *m = container_of(ref, struct model3d, ref);
    renderer_t *r = shader_prog_renderer(opts->prog);
    cerr err;

    m->depth_testing = true;
    m->cull_face     = true;
    m->draw_type     = DRAW_TYPE_TRIANGLES;

    m->name = strdup(opts->name);
    if (!m->name)
        check_failed(0);

    m->prog        = opts->prog;
    ref_get(m->prog);
    m->alpha_blend = false;
    m->skip_aabb   = opts->skip_aabb;

    if (!m->skip_aabb) {
        memcpy(m->aabb, mesh->aabb, sizeof(m->aabb));
        if (opts->fix_origin)
            vertex_array_fix_origin(mesh_vx(mesh), mesh_vx_sz(mesh), mesh_vx_stride(mesh), m->aabb);
    }

    m->collision_vx = (float *)memdup(mesh_vx(mesh), mesh_vx_sz(mesh));
    if (m->collision_vx)
        m->collision_vxsz = mesh_vx_sz(mesh);
    else
        check_failed(0);
    m->collision_idx = (unsigned short *)memdup(idx, idx_sz);
    if (m->collision_idx)
        m->collision_idxsz = idx_sz;
    else
        check_failed(0);

    darray_init(m->animations);
    sfx_container_init(&m->sfxc);

    shader_prog_use(m->prog, false);

    err = vertex_array_init(&m->vao, r);
    if (cerr_failed(err))
        goto err_prog;

    err = shader_setup_attributes(m->prog, m->buffers, mesh);
    if (cerr_failed(err))
        goto err_vao;

    err = model3d_index_init(r, &m->index[0], idx, idx_sz);
    if (cerr_failed(err))
        goto err_buffers;
    buffer_set_name(&m->index[0], "%s:index%d", m->name, m->nr_lods);
    m->nr_lods = 1;

    model3d_lods_from_mesh(m, mesh);

    vertex_array_unbind(&m->vao);
    shader_prog_done(m->prog, false);

    m->nr_vertices = (unsigned int)mesh_nr_vx(mesh);
    m->nr_faces[0] = (unsigned int)mesh_nr_idx(mesh);
    return cerr_ok();

err_buffers:
    for (auto &b : m->buffers)
        buffer_deinit(&b);
err_vao:
    vertex_array_unbind(&m->vao);
    vertex_array_done(&m->vao);
err_prog:
    shader_prog_done(m->prog, false);
    ref_put(m->prog);
    mem_free(m->collision_vx);
    mem_free(m->collision_idx);
    mem_free(m->name);
    return err;
}

void model3d_drop(struct ref *ref)
{
    struct model3d *m = container_of(ref, struct model3d, ref);

    for (unsigned int i = 0; i < m->nr_lods; i++)
        buffer_deinit(&m->index[i]);
    if (m->shadow_faces)
        buffer_deinit(&m->shadow_index);
    if (m->shadow_weld)
        buffer_deinit(&m->shadow_weld_index);
    for (auto &b : m->buffers)
        buffer_deinit(&b);
    vertex_array_done(&m->vao);

    ref_put(m->prog);
    log_verbose("dropping model '%s'\n", m->name);

    model3d_skeleton_clearout(m);
    sfx_container_clearout(&m->sfxc);

    mem_free(m->collision_vx);
    mem_free(m->collision_idx);
    mem_free(m->name);
}

void model3d_prepare(struct model3d *m, struct shader_prog *p)
{
    vertex_array_bind(&m->vao);
    shader_plug_attributes(p, m->buffers);
}

void model3d_done(struct model3d *m, struct shader_prog *p)
{
    shader_unplug_attributes(p, m->buffers);
    vertex_array_unbind(&m->vao);
}

// -- [SECTION] Clips --------------------------------------------------------

void model3d_skeleton_clearout(struct model3d *m)
{
    while (darray_count(m->animations))
        animation_delete(&m->animations.elems[0]);
    darray_clearout(m->animations);

    for (unsigned int j = 0; m->joints && j < m->nr_joints; j++) {
        darray_clearout(m->joints[j].children);
        mem_free(m->joints[j].name);
    }
    mem_free(m->joints);
    m->joints    = NULL;
    m->nr_joints = 0;
}

int model3d_add_skinning(struct model3d *m, unsigned int nr_joints, mat4x4 *invmx)
{
    // The shader holds JOINTS_MAX skinning matrices; a bigger skeleton would
    // be drawn with joints missing.
    if (!nr_joints || nr_joints > JOINTS_MAX || !invmx || m->joints) {
        log_err("model '%s': refusing a skeleton of %u joints\n", m->name, nr_joints);
        return -1;
    }

    m->joints = (struct model_joint *)mem_alloc(sizeof(struct model_joint), .nr = nr_joints,
                                                .fatal_fail = 1);
    for (unsigned int j = 0; j < nr_joints; j++) {
        struct model_joint *joint = &m->joints[j];

        mat4x4_dup(joint->invmx, invmx[j]);
        mat4x4_invert(joint->bindmx, joint->invmx);
        darray_init(joint->children);
    }
    m->nr_joints = nr_joints;

    // Left all zero, the skeleton would collapse to a point.
    mat4x4 zero = {};
    if (!memcmp(m->root_pose, zero, sizeof(zero)))
        mat4x4_identity(m->root_pose);

    return 0;
}

cerr model3d_skeleton_check(struct model3d *m)
{
    unsigned int nr = m->nr_joints;
    // A refused model is often released before its error is read: the log
    // names it, the reason does not point into it.
    if (!nr || !m->joints) {
        log_err("model '%s' has no skeleton\n", m->name);
        return cerr_error_reason(CERR_INVALID_ARGUMENTS, "the model has no skeleton");
    }

    CU(cleanup__voidp) void *parents = mem_alloc(sizeof(int), .nr = nr);
    if (!parents)
        return cerr_error(CERR_NOMEM);
    int *parent = (int *)parents;
    for (unsigned int j = 0; j < nr; j++)
        parent[j] = -1;

    for (unsigned int j = 0; j < nr; j++) {
        darray_for_each(child, m->joints[j].children) {
            if (*child < 0 || (unsigned int)*child >= nr)
                return cerr_error_reason(CERR_INVALID_FORMAT, "joint %u: child %d of %u joints", j,
                                         *child, nr);
            if (parent[*child] >= 0 || (unsigned int)*child == j)
                return cerr_error_reason(CERR_INVALID_FORMAT, "joint %d has two parents", *child);
            parent[*child] = (int)j;
        }
    }

    // With one parent each, a joint whose parent chain runs longer than the
    // skeleton is on a cycle.
    bool root = false;
    for (unsigned int j = 0; j < nr; j++) {
        unsigned int steps = 0;
        for (int p = parent[j]; p >= 0; p = parent[p])
            if (++steps > nr)
                return cerr_error_reason(CERR_INVALID_FORMAT, "joint %u is its own ancestor", j);
        root = root || parent[j] < 0;
    }
    if (!root) {
        log_err("skeleton of '%s' has no root\n", m->name);
        return cerr_error_reason(CERR_INVALID_FORMAT, "the skeleton has no root");
    }

    return cerr_ok();
}

struct animation *animation_new(struct model3d *m, const char *name, unsigned int nr_channels)
{
    size_t idx = darray_count(m->animations);
    struct animation *an = darray_add(m->animations);
    if (!an) {
        check_failed(0);
        return NULL;
    }

    // An unnamed clip still has a name that lookups can compare.
    if (name)
        an->name = strdup(name);
    else
        mem_asprintf(&an->name, "animation%zu", idx);
    if (!an->name)
        check_failed(0);

    an->model       = m;
    an->nr_channels = nr_channels;
    if (nr_channels)
        an->channels = (struct channel *)mem_alloc(sizeof(struct channel), .nr = nr_channels,
                                                   .fatal_fail = 1);
    return an;
}

// Bytes of one key value of a path; 0 for a path outside the table.
static size_t chan_path_size(unsigned int path)
{
    switch (path) {
    case CHAN_TRANSLATION:
    case CHAN_SCALE:
        return sizeof(vec3);
    case CHAN_ROTATION:
        return sizeof(quat);
    default:
        return 0;
    }
}

bool animation_add_channel_interp(struct animation *an, size_t nr, float *time, float *data,
                                  size_t stride, unsigned int target, unsigned int path,
                                  enum chan_interp interp)
{
    if (an->cur_channel >= an->nr_channels)
        return false;

    size_t values = interp == CHAN_CUBICSPLINE ? 3 : 1;
    size_t size = chan_path_size(path);
    if (!nr || !time || !data || nr > UINT_MAX / values || stride > UINT_MAX || !size ||
        stride < size || target >= an->model->nr_joints ||
        (interp != CHAN_LINEAR && interp != CHAN_STEP && interp != CHAN_CUBICSPLINE)) {
        log_warn("clip '%s': refusing a channel of %zu keys, path %u, joint %u\n", an->name, nr,
                 path, target);
        return false;
    }

    // The key search walks forward through ascending times.
    for (size_t k = 0; k < nr; k++)
        if (!(time[k] == time[k]) || (k && time[k] < time[k - 1])) {
            log_warn("clip '%s': key times of joint %u do not ascend\n", an->name, target);
            return false;
        }

    struct channel *ch = &an->channels[an->cur_channel];
    ch->time = (float *)memdup(time, nr * sizeof(float));
    ch->data = (float *)mem_alloc(stride, .nr = nr * values);
    if (!ch->time || !ch->data) {
        check_failed(0);
        mem_free(ch->time);
        mem_free(ch->data);
        ch->time = ch->data = NULL;
        return false;
    }
    memcpy(ch->data, data, nr * values * stride);

    ch->nr     = (unsigned int)nr;
    ch->stride = (unsigned int)stride;
    ch->target = target;
    ch->path   = (enum chan_path)path;
    ch->interp = interp;
    an->cur_channel++;

    float last = time[nr - 1];
    if (!(an->time_end > last))
        an->time_end = last;
    return true;
}

bool animation_add_channel(struct animation *an, size_t nr, float *time, float *data,
                           size_t stride, unsigned int target, unsigned int path)
{
    return animation_add_channel_interp(an, nr, time, data, stride, target, path, CHAN_LINEAR);
}

void animation_delete(struct animation *an)
{
    struct model3d *m = an->model;
    size_t count = darray_count(m->animations), idx;

    for (idx = 0; idx < count; idx++)
        if (&m->animations.elems[idx] == an)
            break;

    if (idx == count) {
        log_err("trying to delete an non-existent animation '%s'\n", an->name);
        return;
    }

    for (unsigned int ch = 0; an->channels && ch < an->nr_channels; ch++) {
        mem_free(an->channels[ch].time);
        mem_free(an->channels[ch].data);
    }
    mem_free(an->channels);
    mem_free(an->name);
    darray_delete(m->animations, idx);
}

// -- [SECTION] Textured model and material ----------------------------------

DEFINE_REFCLASS2(model3dtx);

static inline bool model3dtx_var_valid(enum shader_vars var)
{
    return var >= UNIFORM_MODEL_TEX && var <= UNIFORM_LUT_TEX;
}

struct ref *model3dtx_ref(struct model3dtx *txm)
{
    return &txm->ref;
}

void cleanup__model3dtxp(struct model3dtx **txmp)
{
    if (*txmp)
        ref_put(*txmp);
}

cres(texture_t *) model3dtx_texture(struct model3dtx *txm, enum shader_vars var)
{
    if (!model3dtx_var_valid(var))
        return cres_error(texture_t *, CERR_NOT_FOUND);

    return cres_ok(texture_t *, txm->slots[var - UNIFORM_MODEL_TEX]);
}

cres(texture_t *) model3dtx_loaded_texture(struct model3dtx *txm, enum shader_vars var)
{
    cres(texture_t *) res = model3dtx_texture(txm, var);
    if (cerr_failed(res.err))
        return res;

    if (!res.val || !texture_loaded(res.val))
        return cres_error(texture_t *, CERR_TEXTURE_NOT_LOADED);

    return res;
}

void model3dtx_set_texture(struct model3dtx *txm, enum shader_vars var, texture_t *tex)
{
    struct shader_prog *p = txm->model->prog;

    // The slot table only covers samplers: anything else has no slot here.
    if (!model3dtx_var_valid(var) || shader_get_texture_slot(p, var) < 0) {
        if (tex)
            log_debug("program '%s' doesn't have texture %s or it's not a texture\n",
                      shader_name(p), shader_get_var_name(var));
        return;
    }

    txm->slots[var - UNIFORM_MODEL_TEX] = tex;
}

bool model3dtx_tex_is_ext(struct model3dtx *txm, enum shader_vars var)
{
    switch (var) {
    case UNIFORM_MODEL_TEX:
        return txm->slots[var - UNIFORM_MODEL_TEX] != &txm->texture;
    case UNIFORM_NORMAL_MAP:
        return txm->slots[var - UNIFORM_MODEL_TEX] != &txm->normals;
    case UNIFORM_EMISSION_MAP:
        return txm->slots[var - UNIFORM_MODEL_TEX] != &txm->emission;
    default:
        return false;
    }
}

// Tell whether a slot holds a texture the textured model owns.
static bool model3dtx_tex_is_owned(struct model3dtx *txm, unsigned int slot)
{
    texture_t *tex = txm->slots[slot];
    return tex == &txm->texture || tex == &txm->normals || tex == &txm->emission;
}

cerr load_texture_buffer(struct shader_prog *p, void *buffer, int width, int height,
                         texture_format format, enum shader_vars var, texture_t *tex)
{
    if (!buffer)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    if (!shader_has_var(p, var))
        return cerr_ok();

    // The upload trusts the size: a negative one would wrap to a huge one.
    if (width <= 0 || height <= 0)
        return cerr_error_reason(CERR_INVALID_ARGUMENTS, "texture size %d x %d", width, height);

    cerr err = texture_init(tex, .renderer = shader_prog_renderer(p),
                            .slot = (unsigned int)shader_get_texture_slot(p, var),
                            .type = TEX_2D, .wrap = TEX_WRAP_REPEAT,
                            .min_filter = TEX_FLT_NEAREST, .mag_filter = TEX_FLT_NEAREST);
    if (cerr_failed(err))
        return err;

    return texture_load(tex, format, (unsigned int)width, (unsigned int)height, buffer);
}

cerr model3dtx_add_texture_from_buffer(struct model3dtx *txm, enum shader_vars var, void *buffer,
                                       int width, int height, texture_format format)
{
    struct shader_prog *p = txm->model->prog;
    int slot = shader_get_texture_slot(p, var);
    if (slot < 0)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    cres(texture_t *) res = model3dtx_texture(txm, var);
    if (cerr_failed(res.err))
        return res.err;
    if (!res.val)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    cerr err = load_texture_buffer(p, buffer, width, height, format, var, res.val);
    log_debug("loaded texture%d %lu %dx%d\n", slot, (unsigned long)texture_id(res.val), width,
              height);
    return err;
}

cerr model3dtx_add_texture_from_png_buffer(struct model3dtx *txm, enum shader_vars var,
                                           void *input, size_t size)
{
    int width = 0, height = 0, has_alpha = 0;
    unsigned char *buffer = decode_png_rgb8(input, size, &width, &height, &has_alpha);

    // Colour textures are authored in sRGB; data maps are linear.
    texture_format format;
    if (var == UNIFORM_MODEL_TEX || var == UNIFORM_EMISSION_MAP)
        format = has_alpha ? TEX_FMT_RGBA8_SRGB : TEX_FMT_RGB8_SRGB;
    else
        format = has_alpha ? TEX_FMT_RGBA8 : TEX_FMT_RGB8;

    cerr err = model3dtx_add_texture_from_buffer(txm, var, buffer, width, height, format);
    mem_free(buffer);
    return err;
}

cerr model3dtx_add_texture_at(struct model3dtx *txm, enum shader_vars var, const char *name)
{
    int width = 0, height = 0, has_alpha = 0;
    unsigned char *buffer = fetch_png_rgb8(name, &width, &height, &has_alpha);

    cerr err = model3dtx_add_texture_from_buffer(txm, var, buffer, width, height,
                                                 has_alpha ? TEX_FMT_RGBA8 : TEX_FMT_RGB8);
    mem_free(buffer);
    return err;
}

// Load the normal or emission map from a buffer or an asset, never both.
static cerr model3dtx_add_map(struct model3dtx *txm, enum shader_vars var, bool png, void *buffer,
                              size_t size, int width, int height, const char *name)
{
    if (buffer && name)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    if (buffer) {
        if (png)
            return model3dtx_add_texture_from_png_buffer(txm, var, buffer, size);
        return model3dtx_add_texture_from_buffer(txm, var, buffer, width, height, TEX_FMT_RGB8);
    }

    if (name)
        return model3dtx_add_texture_at(txm, var, name);

    return cerr_ok();
}

cerr model3dtx_make(struct ref *ref, void *_opts)
{
    auto *opts = (struct model3dtx_init_options *)_opts;

    if (!opts->model)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    struct model3dtx *txm = container_of(ref, struct model3dtx, ref);
    txm->slots[UNIFORM_MODEL_TEX - UNIFORM_MODEL_TEX]    = &txm->texture;
    txm->slots[UNIFORM_NORMAL_MAP - UNIFORM_MODEL_TEX]   = &txm->normals;
    txm->slots[UNIFORM_EMISSION_MAP - UNIFORM_MODEL_TEX] = &txm->emission;
    list_init(&txm->entities);
    list_init(&txm->entry);

    txm->model = opts->model;
    ref_get(txm->model);

    cerr err = cerr_ok();
    if (opts->tex) {
        if (opts->texture_buffer || opts->texture_name)
            err = cerr_error(CERR_INVALID_ARGUMENTS);
        else
            model3dtx_set_texture(txm, UNIFORM_MODEL_TEX, opts->tex);
    } else if (opts->texture_buffer) {
        if (opts->buffers_png)
            err = model3dtx_add_texture_from_png_buffer(txm, UNIFORM_MODEL_TEX,
                                                        opts->texture_buffer, opts->texture_size);
        else
            err = model3dtx_add_texture_from_buffer(txm, UNIFORM_MODEL_TEX, opts->texture_buffer,
                                                    opts->texture_width, opts->texture_height,
                                                    opts->texture_format);
    } else if (opts->texture_name) {
        err = model3dtx_add_texture_at(txm, UNIFORM_MODEL_TEX, opts->texture_name);
    }
    if (cerr_failed(err))
        goto err_drop;

    err = model3dtx_add_map(txm, UNIFORM_NORMAL_MAP, opts->buffers_png, opts->normal_buffer,
                            opts->normal_size, opts->normal_width, opts->normal_height,
                            opts->normal_name);
    if (cerr_failed(err))
        goto err_drop;

    err = model3dtx_add_map(txm, UNIFORM_EMISSION_MAP, opts->buffers_png, opts->emission_buffer,
                            opts->emission_size, opts->emission_width, opts->emission_height,
                            opts->emission_name);
    if (cerr_failed(err))
        goto err_drop;

    txm->mat.roughness = opts->roughness;
    txm->mat.metallic  = opts->metallic;
    return cerr_ok();

err_drop:
    model3dtx_drop(ref);
    return err;
}

void model3dtx_drop(struct ref *ref)
{
    struct model3dtx *txm = container_of(ref, struct model3dtx, ref);

    log_verbose("dropping model3dtx [%s]\n", txmodel_name(txm));
    list_del(&txm->entry);

    for (unsigned int i = 0; i < MODEL3DTX_SLOTS; i++) {
        texture_t *tex = txm->slots[i];
        if (!tex)
            continue;

        // A texture in any other slot is borrowed: its owner releases it.
        if (model3dtx_tex_is_ext(txm, (enum shader_vars)(UNIFORM_MODEL_TEX + i)))
            texture_done(tex);
        else if (model3dtx_tex_is_owned(txm, i))
            texture_deinit(tex);
    }

    ref_put(txm->model);
}

void model3dtx_prepare(struct model3dtx *txm, struct shader_prog *p)
{
    model3d_prepare(txm->model, p);

    for (int v = UNIFORM_MODEL_TEX; v <= UNIFORM_LUT_TEX; v++) {
        auto var = (enum shader_vars)v;
        cres(texture_t *) res = model3dtx_loaded_texture(txm, var);
        if (!cerr_failed(res.err))
            shader_plug_texture(p, var, res.val);
        else if (shader_has_var(p, var))
            shader_plug_texture(p, var, black_pixel());
    }
}

void model3dtx_draw(renderer_t *r, struct model3dtx *txm, unsigned int lod,
                    unsigned int nr_instances)
{
    struct model3d *m = txm->model;

    if (lod >= LOD_MAX || lod >= m->nr_lods)
        return;

    renderer_draw(r, m->draw_type, m->nr_faces[lod], DT_USHORT, nr_instances);
}

void model3dtx_done(struct model3dtx *txm, struct shader_prog *p)
{
    for (int v = UNIFORM_MODEL_TEX; v <= UNIFORM_LUT_TEX; v++) {
        auto var = (enum shader_vars)v;
        cres(texture_t *) res = model3dtx_loaded_texture(txm, var);
        if (!cerr_failed(res.err))
            shader_unplug_texture(p, var, res.val);
        else if (shader_has_var(p, var))
            shader_unplug_texture(p, var, black_pixel());
    }

    model3d_done(txm->model, p);
}

// -- [SECTION] Entity -------------------------------------------------------

DEFINE_REFCLASS2(entity3d);

struct ref *entity3d_ref(struct entity3d *e)
{
    return &e->ref;
}

cerr entity3d_make(struct ref *ref, void *_opts)
{
    auto *opts = (struct entity3d_init_options *)_opts;
    struct entity3d *e = container_of(ref, struct entity3d, ref);

    if (!opts->txmodel)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    transform_init(&e->xform);
    darray_init(e->aniq);
    e->ani_idx   = -1;
    e->light_idx = -1;
    e->force_lod = -1;
    e->scale     = 1.0f;
    e->visible   = 1;
    e->update    = default_update;

    e->txmodel = opts->txmodel;
    ref_get(e->txmodel);

    entity3d_aabb_update(e);

    struct model3d *m = e->txmodel->model;
    if (darray_count(m->animations) && m->nr_joints) {
        e->joints = (struct joint *)mem_alloc(sizeof(struct joint), .nr = m->nr_joints,
                                              .fatal_fail = 1);
        e->joint_transforms = (mat4x4 *)mem_alloc(sizeof(mat4x4), .nr = m->nr_joints,
                                                  .fatal_fail = 1);
        entity3d_rest_pose(e);
    }

    list_append(&e->txmodel->entities, &e->entry);
    e->flags = (enum entity3d_flags)(e->flags | ENTITY3D_ALIVE);
    return cerr_ok();
}

void entity3d_drop(struct ref *ref)
{
    struct entity3d *e = container_of(ref, struct entity3d, ref);

    log_verbose("dropping entity3d\n");
    list_del(&e->entry);
    ref_put(e->txmodel);
    darray_clearout(e->aniq);
    if (e->phys_body) {
        phys_body_done(e->phys_body);
        e->phys_body = NULL;
    }
    mem_free(e->joints);
    mem_free(e->joint_transforms);
    mem_free(e->name);
}

void entity3d_delete(struct entity3d *e)
{
    e->flags = (enum entity3d_flags)(e->flags & ~ENTITY3D_ALIVE);
    // An owner that keeps a pointer puts the reference through its hook,
    // letting go as it does when the queue is released.
    if (e->destroy)
        e->destroy(e);
    else
        ref_put(e);
}

void entity3d_update(struct entity3d *e, void *data)
{
    if (e->update)
        e->update(e, data);
}

struct entity3d *instantiate_entity(struct model3dtx *txm, struct instantiator *inst, bool turn,
                                    float jitter, struct scene *s)
{
    cres(entity3d *) res = ref_new_checked(entity3d, .txmodel = txm);
    if (cerr_failed(res.err))
        return NULL;

    entity3d *e = res.val;
    vec3 pos = { inst->x, inst->y, inst->z };
    entity3d_position(e, pos);
    if (turn)
        entity3d_rotate(e, 0, (float)(drand48() * 2.0 * M_PI), 0);
    if (jitter != 0.0f)
        entity3d_scale(e, 1.0f + jitter * (float)(1.0 - 2.0 * drand48()));
    entity3d_update(e, s);
    return e;
}

int default_update(struct entity3d *e, void *data)
{
    auto *scene = (struct scene *)data;

    if (transform_is_updated(&e->xform)) {
        transform_clear_updated(&e->xform);
        mat4x4_identity(e->mx);
        transform_translate_mat4x4(&e->xform, e->mx);
        transform_rotate_mat4x4(&e->xform, e->mx);
        mat4x4_scale_aniso(e->mx, e->mx, e->scale, e->scale, e->scale);
        entity3d_aabb_update(e);

        // Owned entities (characters) turn their bodies; the others follow theirs.
        if (e->phys_body && e->priv)
            phys_body_rotate_xform(e->phys_body, &e->xform);

        // A light that follows the entity.
        if (scene && e->light_idx >= 0) {
            vec3 pos;
            transform_pos(&e->xform, pos);
            vec3_add(pos, pos, e->light_offset);
            light_set_pos(&scene->light, e->light_idx, pos);
        }
    }

    if (!scene)
        return 0;

    if (scene->camera)
        entity3d_enclose_camera(e, scene->camera, scene->control);

    if (entity_animated(e))
        animated_update(e, scene);

    if (e->phys_body)
        phys_debug_draw(scene, e->phys_body);

    if (scene->ctx && vorn_get_render_options(scene->ctx)->overlay_draws)
        entity3d_debug(scene, e);
    return 0;
}

void entity3d_debug(struct scene *s, struct entity3d *e)
{
    struct message m;
    memset(&m, 0, sizeof(m));
    m.type         = MT_DEBUG_DRAW;
    m.debug.shape  = DEBUG_DRAW_TEXT;
    vec4_setup(m.debug.color, 1.0f, 1.0f, 0.0f, 1.0f);
    vec3_dup(m.debug.p0, e->aabb_center);

    float *pos = transform_pos(&e->xform, NULL);
    vec3 angles;
    transform_rotation(&e->xform, angles, true);

    cres_int res = mem_asprintf(&m.debug.text,
                                "%s\npos: %.02f,%.02f,%.02f\nrx: %.02f ry: %.02f rz: %.02f\n"
                                "scale: %.02f\nLOD %d",
                                entity_name(e), (double)pos[0], (double)pos[1], (double)pos[2],
                                (double)angles[0], (double)angles[1], (double)angles[2],
                                (double)e->scale, e->cur_lod);
    if (cerr_failed(res.err))
        return;

    message_send(s->ctx, &m);
}

void entity3d_reset(struct entity3d *e)
{
    default_update(e, NULL);
}

void entity3d_position(struct entity3d *e, vec3 pos)
{
    transform_set_pos(&e->xform, pos);
    if (e->phys_body)
        phys_body_set_position(e->phys_body, pos);
}

void entity3d_move(struct entity3d *e, vec3 off)
{
    float *pos = transform_move(&e->xform, off);
    if (e->phys_body)
        phys_body_set_position(e->phys_body, pos);
}

struct phys_body *entity3d_add_physics(struct entity3d *e, struct phys *phys, double mass,
                                       geom_class gclass, int type, double yoffset,
                                       double radius, double length)
{
    // a capsule's length always comes from the entity's box
    (void)length;
    e->phys_body = phys_body_new(phys, e, gclass, radius, yoffset, type, mass);
    return e->phys_body;
}

void entity3d_rotate(struct entity3d *e, float rx, float ry, float rz)
{
    vec3 angles = { rx, ry, rz };
    transform_set_angles(&e->xform, angles, false);
}

void entity3d_scale(struct entity3d *e, float scale)
{
    e->scale = scale;
    transform_set_updated(&e->xform);
}

void entity3d_visible(struct entity3d *e, unsigned int visible)
{
    e->visible = visible;
}

void entity3d_color(struct entity3d *e, int color_pt, vec4 color)
{
    if (!color_pt) {
        e->color_pt = 0;
        return;
    }

    int a = color_pt & COLOR_PT_ALPHA_MASK;
    int c = color_pt & COLOR_PT_RGB_MASK;
    if ((a & (a - 1)) || (c & (c - 1))) {
        log_err("invalid color_pt setting: %02x\n", color_pt);
        return;
    }

    vec4_dup(e->color, color);
    e->color_pt = color_pt;
}

void entity3d_set_lod(struct entity3d *e, int lod, bool force)
{
    struct model3d *m = e->txmodel->model;

    if (force) {
        if (lod < 0) {
            e->force_lod = -1;
            lod = 0;
        } else {
            lod = clamp(lod, 0, (int)m->nr_lods - 1);
            e->force_lod = lod;
        }
    } else if (e->force_lod >= 0) {
        lod = model3d_validate_lod(m, e->force_lod);
    }

    e->cur_lod = model3d_validate_lod(m, lod);
}

// -- [SECTION] Animation playback -------------------------------------------

// Frame time of the scene's engine.
static double ani_now(struct scene *s)
{
    return vorn_get_current_time(s->ctx);
}

// A clip time narrowed to float without leaving float's range.
static float ani_time_narrow(double t)
{
    if (!(t == t))
        return 0.0f;
    if (t > FLT_MAX)
        return FLT_MAX;
    if (t < -FLT_MAX)
        return -FLT_MAX;
    return (float)t;
}

struct queued_animation *ani_current(struct entity3d *e)
{
    if (e->ani_idx < 0 || (size_t)e->ani_idx >= darray_count(e->aniq))
        return NULL;
    return &e->aniq.elems[e->ani_idx];
}

int animation_by_name(struct model3d *m, const char *name)
{
    if (!name)
        return -1;

    for (size_t i = 0; i < darray_count(m->animations); i++) {
        const char *an_name = m->animations.elems[i].name;
        if (an_name && !strcmp(an_name, name))
            return (int)i;
    }
    return -1;
}

void animation_end(struct queued_animation *qa, struct scene *s)
{
    auto end_cb = qa->end_cb;
    if (!end_cb)
        return;

    // Cleared first: the callback may end up here again, and may move the
    // queue, so the entry is not touched after it.
    qa->end_cb = NULL;
    end_cb(s, qa->end_priv);
}

void animation_start(struct entity3d *e, struct scene *s, int ani)
{
    struct model3d *m = e->txmodel->model;
    size_t nr = darray_count(m->animations);
    if (!nr || ani < 0)
        return;
    if ((size_t)ani >= nr)
        ani = (int)((size_t)ani % nr);

    struct animation *an = &m->animations.elems[ani];
    for (unsigned int i = 0; e->joints && i < an->nr_channels; i++) {
        struct channel *ch = &an->channels[i];
        if (ch->path <= CHAN_SCALE && ch->target < m->nr_joints)
            e->joints[ch->target].key_hint[ch->path] = 0;
    }
    e->ani_time = ani_now(s);
}

bool animation_push_by_name(struct entity3d *e, struct scene *s, const char *name, bool clear,
                            bool repeat)
{
    struct model3d *m = e->txmodel->model;

    if (clear) {
        struct queued_animation *cur = ani_current(e);
        struct queued_animation ended = {};
        if (cur)
            ended = *cur;
        darray_clearout(e->aniq);
        e->ani_idx = -1;
        animation_end(&ended, s);
        // A clearing push leaves its own entry alone in the queue, whatever
        // the ended entry's callback queued meanwhile.
        darray_clearout(e->aniq);
        e->ani_idx = -1;
    }

    int idx = animation_by_name(m, name);
    if (idx < 0)
        return false;

    struct queued_animation *qa = darray_add(e->aniq);
    if (!qa) {
        check_failed(0);
        return false;
    }
    qa->animation = idx;
    qa->repeat    = repeat;
    qa->speed     = 1.0f;

    if (clear) {
        animation_start(e, s, idx);
        e->ani_idx     = 0;
        e->ani_cleared = true;
    }
    return true;
}

// The last entry of the queue, or NULL.
static struct queued_animation *ani_last(struct entity3d *e)
{
    size_t nr = darray_count(e->aniq);
    return nr ? &e->aniq.elems[nr - 1] : NULL;
}

void animation_set_end_callback(struct entity3d *e, void (*end_cb)(struct scene *, void *),
                                void *priv)
{
    struct queued_animation *qa = ani_last(e);
    if (!qa)
        return;
    qa->end_cb   = end_cb;
    qa->end_priv = priv;
}

void animation_set_frame_callback(struct entity3d *e, frame_fn cb)
{
    struct queued_animation *qa = ani_last(e);
    if (qa)
        qa->frame_cb = cb;
}

// The clip an entry plays, or NULL for an index the model does not have.
static struct animation *ani_clip(struct entity3d *e, struct queued_animation *qa)
{
    return darray_get(e->txmodel->model->animations, (size_t)(unsigned int)qa->animation);
}

void animation_set_speed(struct entity3d *e, struct scene *s, float speed)
{
    struct queued_animation *qa = ani_current(e);
    if (!qa)
        return;

    qa->speed = speed;
    struct animation *an = ani_clip(e, qa);
    double now = ani_now(s);
    if (an && (now - e->ani_time) * speed >= an->time_end) {
        e->ani_time = now;
        qa->counter = 0;
    }
}

void animation_next(struct entity3d *e, struct scene *s)
{
    if (!darray_count(e->aniq) || e->ani_idx < 0) {
        if (!animation_push_by_name(e, s, "idle", true, true))
            return;

        // Idle entities do not all breathe in step: start up to one clip
        // length from now.
        struct animation *an = ani_clip(e, ani_current(e));
        e->ani_time = ani_now(s) + (double)an->time_end * drand48();
        return;
    }

    struct queued_animation *qa = ani_current(e);
    if (!qa) {
        e->ani_idx = -1;
        return;
    }

    if (!qa->repeat) {
        animation_end(qa, s);
        if (e->ani_cleared) {
            e->ani_cleared = false;
            return;
        }
        if (!darray_count(e->aniq) || e->ani_idx < 0)
            return;
        e->ani_idx = (int)((size_t)(e->ani_idx + 1) % darray_count(e->aniq));
        qa = ani_current(e);
    }

    qa->counter = 0;
    animation_start(e, s, qa->animation);
}

void channel_time_to_idx(struct channel *ch, float t, int start, int *prev, int *next)
{
    int nr = (int)ch->nr;

    if (t >= ch->time[0]) {
        // A hint is only a place to begin.
        if (start < 0 || start >= nr || t < ch->time[start])
            start = 0;

        int i = start;
        while (i < nr && t > ch->time[i])
            i++;

        if (i < nr) {
            *prev = i > 0 ? i - 1 : 0;
            *next = *prev + 1 < nr ? *prev + 1 : nr - 1;
            return;
        }
    }

    // Outside the keys: the factor picks the first or the last key.
    *prev = nr - 1;
    *next = 0;
}

// Byte offset of element el of a channel's values; false on overflow, which
// is reported once per process for each of the two keys.
static bool channel_offset(struct channel *ch, int key, unsigned int el, bool *warned, size_t *off)
{
    size_t per = ch->interp == CHAN_CUBICSPLINE ? 3 : 1;
    size_t idx;
    if (__builtin_mul_overflow((size_t)key, per, &idx) || __builtin_add_overflow(idx, el, &idx) ||
        __builtin_mul_overflow(idx, (size_t)ch->stride, off)) {
        if (!*warned) {
            log_warn("animation index overflow: %d\n", key);
            *warned = true;
        }
        return false;
    }
    return true;
}

// The n floats at a byte offset of a channel's values.
static const float *channel_value(struct channel *ch, size_t off)
{
    return (const float *)((const char *)ch->data + off);
}

void channel_transform(struct entity3d *e, struct channel *ch, float t)
{
    static bool warned_prev, warned_next;
    struct model3d *m = e->txmodel->model;

    if (!ch->nr || !ch->time || !ch->data)
        return;
    // Only translation, rotation and scale drive anything.
    if ((unsigned int)ch->path > CHAN_SCALE || ch->target >= m->nr_joints || !e->joints)
        return;

    struct joint *j = &e->joints[ch->target];
    int prev, next;
    channel_time_to_idx(ch, t, j->key_hint[ch->path], &prev, &next);

    // Cubic keys hold in-tangent, value, out-tangent: the value is element 1.
    bool cubic = ch->interp == CHAN_CUBICSPLINE;
    size_t off_a, off_b;
    if (!channel_offset(ch, prev, cubic, &warned_prev, &off_a) ||
        !channel_offset(ch, next, cubic, &warned_next, &off_b))
        return;

    j->key_hint[ch->path] = prev < next ? prev : next;

    float p = ch->time[prev], n = ch->time[next], f;
    if (p > n)
        f = t < n ? 1.0f : 0.0f;
    else if (p < n)
        f = (t - p) / (n - p);
    else
        f = 0.0f;

    const float *a = channel_value(ch, off_a), *b = channel_value(ch, off_b);
    unsigned int comps = ch->path == CHAN_ROTATION ? 4 : 3;
    float out[4];

    if (ch->interp == CHAN_STEP) {
        // Each key holds until the next one's time.
        memcpy(out, f >= 1.0f ? b : a, comps * sizeof(float));
    } else if (cubic) {
        // Hermite between the values, tangents scaled by the key interval.
        const float *a_out = channel_value(ch, off_a + ch->stride);
        const float *b_in  = channel_value(ch, off_b - ch->stride);
        float td = p < n ? n - p : 0.0f;
        float s = f, s2 = s * s, s3 = s2 * s;
        float h00 = 2 * s3 - 3 * s2 + 1, h10 = s3 - 2 * s2 + s;
        float h01 = -2 * s3 + 3 * s2, h11 = s3 - s2;
        for (unsigned int i = 0; i < comps; i++)
            out[i] = h00 * a[i] + h10 * td * a_out[i] + h01 * b[i] + h11 * td * b_in[i];
        if (ch->path == CHAN_ROTATION && vec4_len(out) > 0.0f)
            vec4_norm(out, out);
    } else if (ch->path == CHAN_ROTATION) {
        quat_slerp(out, a, b, f);
    } else {
        vec3_interp(out, a, b, f);
    }

    switch (ch->path) {
    case CHAN_TRANSLATION:
        vec3_dup(j->translation, out);
        break;
    case CHAN_ROTATION:
        vec4_dup(j->rotation, out);
        break;
    default:
        vec3_dup(j->scale, out);
        break;
    }
}

void channels_transform(struct entity3d *e, struct animation *an, float t)
{
    for (unsigned int i = 0; i < an->nr_channels; i++)
        channel_transform(e, &an->channels[i], t);
}

// Joints a walk has been through, so that no child list can send it round
// in circles.
struct joints_walk {
    uint64_t seen[(JOINTS_MAX + 63) / 64];
};

static bool joints_walk_seen(const struct joints_walk *w, unsigned int j)
{
    return j >= JOINTS_MAX || (w->seen[j / 64] & (1ull << (j % 64)));
}

static bool joints_walk_visit(struct joints_walk *w, unsigned int j)
{
    if (joints_walk_seen(w, j))
        return false;
    w->seen[j / 64] |= 1ull << (j % 64);
    return true;
}

// Mark every joint some child list names: the others are roots.
static void joints_children(struct model3d *m, struct joints_walk *children)
{
    for (unsigned int j = 0; j < m->nr_joints && j < JOINTS_MAX; j++)
        darray_for_each(child, m->joints[j].children)
            if (*child >= 0)
                joints_walk_visit(children, (unsigned int)*child);
}

// One pass over a set of joint poses: their skinning matrices, and their
// positions placed by mx.
struct pose_walk {
    struct model3d      *m;
    struct joint        *joints;
    mat4x4              *skin;
    const vec4          *mx;
    struct joints_walk  seen;
};

// One joint and, after it, its children: the joint's model matrix from its
// parent's, its skinning matrix and its world position.
static void one_joint_transform(struct pose_walk *w, int joint, int parent)
{
    struct model3d *m = w->m;
    struct model_joint *mj = &m->joints[joint];
    struct joint *j = &w->joints[joint];
    mat4x4 trs, rot;

    mat4x4_translate(trs, j->translation[0], j->translation[1], j->translation[2]);
    mat4x4_from_quat(rot, j->rotation);
    mat4x4_mul(trs, trs, rot);
    mat4x4_scale_aniso(trs, trs, j->scale[0], j->scale[1], j->scale[2]);
    if (parent >= 0) {
        mat4x4_mul(j->global, w->joints[parent].global, trs);
    } else if (mj->own_parent) {
        mat4x4 above;
        mat4x4_mul(above, m->root_pose, mj->root_offset);
        mat4x4_mul(j->global, above, trs);
    } else {
        mat4x4_mul(j->global, m->root_pose, trs);
    }

    mat4x4_mul(w->skin[joint], j->global, mj->invmx);

    vec4 origin = { 0, 0, 0, 1 }, mpos;
    mat4x4_mul(trs, w->skin[joint], mj->bindmx);
    mat4x4_mul_vec4_post(mpos, trs, origin);
    mat4x4_mul_vec4_post(j->pos, w->mx, mpos);

    darray_for_each(child, mj->children)
        if (*child >= 0 && (unsigned int)*child < m->nr_joints && joints_walk_visit(&w->seen, *child))
            one_joint_transform(w, *child, joint);
}

// Walk a model's skeleton over a set of joint poses.
static void joints_pose(struct model3d *m, struct joint *joints, mat4x4 *skin, const vec4 *mx)
{
    unsigned int nr = m->nr_joints < JOINTS_MAX ? m->nr_joints : JOINTS_MAX;

    // Each root starts from the root pose.
    struct joints_walk children = {};
    struct pose_walk w = { m, joints, skin, mx, {} };
    joints_children(m, &children);
    for (unsigned int j = 0; j < nr; j++)
        if (!joints_walk_seen(&children, j) && joints_walk_visit(&w.seen, j))
            one_joint_transform(&w, (int)j, -1);
}

void joints_transform(struct entity3d *e)
{
    struct model3d *m = e->txmodel->model;
    if (!e->joints || !m->joints)
        return;
    joints_pose(m, e->joints, e->joint_transforms, e->mx);
}

void animated_update(struct entity3d *e, struct scene *s)
{
    if (!e->joints || !e->joint_transforms)
        return;

    double now = ani_now(s);
    if (e->ani_idx < 0)
        animation_next(e, s);

    struct queued_animation *qa = ani_current(e);
    if (!qa)
        return;
    struct animation *an = ani_clip(e, qa);
    if (!an)
        return;

    double t = (now - e->ani_time) * (double)qa->speed;
    if (t == 0)
        qa->counter = 0;

    channels_transform(e, an, ani_time_narrow(t));
    joints_transform(e);

    // A clip without length is over as soon as it starts.
    double phase = an->time_end > 0 ? t / (double)an->time_end : 0.0;

    // Callbacks may push onto the queue, which moves its entries: the entry
    // is looked up again after each. The clip's callback runs only while its
    // clip is still current, and whether the entry has ended is asked of the
    // entry current after them, so a clip a callback started is not ended
    // on the time of the one it replaced.
    int clip = qa->animation;
    if (qa->frame_cb) {
        qa->frame_cb(qa, e, s, phase);
        if (!(qa = ani_current(e)))
            return;
    }
    if (an->frame_cb && qa->animation == clip) {
        an->frame_cb(qa, e, s, phase);
        if (!(qa = ani_current(e)))
            return;
    }

    an = ani_clip(e, qa);
    if (an && (now - e->ani_time) * (double)qa->speed >= (double)an->time_end)
        animation_next(e, s);
}

// The quaternion of a pure rotation matrix's upper 3x3 (columns unit length).
static void quat_from_rotation(quat q, mat4x4 const r)
{
    // r[c][k] is column c, row k; mXY below is row X, column Y.
    float m00 = r[0][0], m11 = r[1][1], m22 = r[2][2];
    float trace = m00 + m11 + m22;

    if (trace > 0) {
        float s = 0.5f / sqrtf(trace + 1.0f);
        q[3] = 0.25f / s;
        q[0] = (r[1][2] - r[2][1]) * s;
        q[1] = (r[2][0] - r[0][2]) * s;
        q[2] = (r[0][1] - r[1][0]) * s;
    } else if (m00 > m11 && m00 > m22) {
        float s = 2.0f * sqrtf(1.0f + m00 - m11 - m22);
        q[3] = (r[1][2] - r[2][1]) / s;
        q[0] = 0.25f * s;
        q[1] = (r[1][0] + r[0][1]) / s;
        q[2] = (r[2][0] + r[0][2]) / s;
    } else if (m11 > m22) {
        float s = 2.0f * sqrtf(1.0f + m11 - m00 - m22);
        q[3] = (r[2][0] - r[0][2]) / s;
        q[0] = (r[1][0] + r[0][1]) / s;
        q[1] = 0.25f * s;
        q[2] = (r[2][1] + r[1][2]) / s;
    } else {
        float s = 2.0f * sqrtf(1.0f + m22 - m00 - m11);
        q[3] = (r[0][1] - r[1][0]) / s;
        q[0] = (r[2][0] + r[0][2]) / s;
        q[1] = (r[2][1] + r[1][2]) / s;
        q[2] = 0.25f * s;
    }
    vec4_norm(q, q);
}

// Split a joint's local matrix into translation, rotation and scale; a
// matrix from a singular bind matrix leaves the joint unmoved instead.
static void joint_from_matrix(struct joint *j, mat4x4 const local)
{
    mat4x4 rot;
    mat4x4_dup(rot, local);

    if (!mat4x4_finite(local)) {
        vec3 one = { 1, 1, 1 };
        memset(j->translation, 0, sizeof(j->translation));
        quat_identity(j->rotation);
        vec3_dup(j->scale, one);
        return;
    }

    for (int c = 0; c < 3; c++) {
        j->translation[c] = local[3][c];
        j->scale[c] = sqrtf(local[c][0] * local[c][0] + local[c][1] * local[c][1] +
                            local[c][2] * local[c][2]);
    }

    // A mirrored frame keeps its rotation proper by flipping one scale.
    vec3 cross;
    vec3_mul_cross(cross, local[0], local[1]);
    if (vec3_mul_inner(cross, local[2]) < 0)
        j->scale[0] = -j->scale[0];

    for (int c = 0; c < 3; c++)
        for (int k = 0; k < 3; k++)
            rot[c][k] = j->scale[c] ? local[c][k] / j->scale[c] : (c == k ? 1.0f : 0.0f);
    quat_from_rotation(j->rotation, rot);
}

void model3d_joint_pose(struct model3d *m, unsigned int joint, mat4x4 const local)
{
    if (!m->joints || joint >= m->nr_joints)
        return;

    struct model_joint *mj = &m->joints[joint];
    struct joint j;
    joint_from_matrix(&j, local);
    vec3_dup(mj->translation, j.translation);
    vec4_dup(mj->rotation, j.rotation);
    vec3_dup(mj->scale, j.scale);
    mj->posed = true;
}

// Pose every joint as it rests: by the pose the model gives it, else as the
// skeleton was bound: its parent's inverse bind matrix times its own bind
// matrix (the root pose's inverse for a root). Either way joints that no
// clip drives stay in place instead of collapsing to zero.
static void model3d_rest_joints(struct model3d *m, struct joint *joints)
{
    unsigned int nr = m->nr_joints;

    mat4x4 root_inv;
    mat4x4_invert(root_inv, m->root_pose);
    if (!mat4x4_finite(root_inv))
        mat4x4_identity(root_inv);

    for (unsigned int j = 0; j < nr; j++) {
        darray_for_each(child, m->joints[j].children) {
            if (*child < 0 || (unsigned int)*child >= nr)
                continue;
            mat4x4 local;
            mat4x4_mul(local, m->joints[j].invmx, m->joints[*child].bindmx);
            joint_from_matrix(&joints[*child], local);
        }
    }

    struct joints_walk children = {};
    joints_children(m, &children);
    for (unsigned int j = 0; j < nr; j++) {
        if (joints_walk_seen(&children, j))
            continue;
        mat4x4 local, inv;
        mat4x4_dup(inv, root_inv);
        if (m->joints[j].own_parent) {
            mat4x4 above;
            mat4x4_mul(above, m->root_pose, m->joints[j].root_offset);
            mat4x4_invert(inv, above);
            if (!mat4x4_finite(inv))
                mat4x4_identity(inv);
        }
        mat4x4_mul(local, inv, m->joints[j].bindmx);
        joint_from_matrix(&joints[j], local);
    }

    for (unsigned int j = 0; j < nr; j++) {
        struct model_joint *mj = &m->joints[j];
        if (!mj->posed)
            continue;
        vec3_dup(joints[j].translation, mj->translation);
        vec4_dup(joints[j].rotation, mj->rotation);
        vec3_dup(joints[j].scale, mj->scale);
    }
}

static void entity3d_rest_pose(struct entity3d *e)
{
    struct model3d *m = e->txmodel->model;
    if (!e->joints || !m->joints)
        return;

    model3d_rest_joints(m, e->joints);
    joints_transform(e);
}

// The attributes of a mesh that can be skinned by m: positions with joints
// and weights for every vertex; false when there are none.
struct skinned_attrs {
    struct mesh_attr    *vx, *jn, *wt;
    size_t              nr;
};

static bool model3d_skinned_attrs(struct model3d *m, struct mesh *mesh, struct skinned_attrs *a)
{
    a->vx = mesh_attr(mesh, MESH_VX);
    a->jn = mesh_attr(mesh, MESH_JOINTS);
    a->wt = mesh_attr(mesh, MESH_WEIGHTS);
    a->nr = mesh_nr_vx(mesh);
    return !m->skip_aabb && m->joints && a->nr && a->vx->stride >= 3 * sizeof(float) &&
           a->jn->data && a->wt->data && a->jn->nr >= a->nr && a->wt->nr >= a->nr &&
           a->jn->stride >= 4 * sizeof(uint32_t) && a->wt->stride >= 4 * sizeof(float);
}

// The skinning matrices of the pose m's skeleton rests in, through the root
// pose; NULL when they cannot be had.
static mat4x4 *model3d_rest_skin(struct model3d *m)
{
    CU(cleanup__voidp) void *poses = mem_alloc(sizeof(struct joint), .nr = m->nr_joints, .zero = 1);
    auto *skin = (mat4x4 *)mem_alloc(sizeof(mat4x4), .nr = m->nr_joints, .zero = 1);
    if (!poses || !skin) {
        mem_free(skin);
        check_failed(0);
        return NULL;
    }
    mat4x4 id;
    mat4x4_identity(id);
    model3d_rest_joints(m, (struct joint *)poses);
    joints_pose(m, (struct joint *)poses, skin, id);
    return skin;
}

// Skin vertex i's v (w 1 for a point, 0 for a direction) as the model
// shader does it: the weighted sum of each influence's matrix times v.
static void skinned_attrs_vertex(const struct skinned_attrs *a, struct model3d *m,
                                 mat4x4 *skin, size_t i, const vec4 v, vec4 sum)
{
    const uint32_t *ji = (const uint32_t *)((const char *)a->jn->data + i * a->jn->stride);
    const float *w = (const float *)((const char *)a->wt->data + i * a->wt->stride);
    for (int c = 0; c < 4; c++)
        sum[c] = 0;
    for (int k = 0; k < 4; k++) {
        if (ji[k] >= m->nr_joints || !w[k])
            continue;
        vec4 s;
        mat4x4_mul_vec4_post(s, skin[ji[k]], v);
        for (int c = 0; c < 3; c++)
            sum[c] += s[c] * w[k];
    }
}

void model3d_skinned_aabb(struct model3d *m, struct mesh *mesh)
{
    struct skinned_attrs a;
    if (!model3d_skinned_attrs(m, mesh, &a))
        return;
    CU(cleanup__voidp) void *skins = model3d_rest_skin(m);
    if (!skins)
        return;

    vec3 min = { INFINITY, INFINITY, INFINITY };
    vec3 max = { -INFINITY, -INFINITY, -INFINITY };
    for (size_t i = 0; i < a.nr; i++) {
        const float *p = (const float *)((const char *)a.vx->data + i * a.vx->stride);
        vec4 pos = { p[0], p[1], p[2], 1.0f }, sum;
        skinned_attrs_vertex(&a, m, (mat4x4 *)skins, i, pos, sum);
        for (int c = 0; c < 3; c++) {
            min[c] = fminf(min[c], sum[c]);
            max[c] = fmaxf(max[c], sum[c]);
        }
    }

    // A pose that is not finite would box nothing: keep the stored box.
    for (int c = 0; c < 3; c++)
        if (!std::isfinite(min[c]) || !std::isfinite(max[c]))
            return;
    vec3_dup(m->aabb[0], min);
    vec3_dup(m->aabb[1], max);
}

// Skin the first three components of each element of one attribute in
// place, as directions; each comes out unit length, or stays as it was when
// skinning leaves it no length.
static void skinned_attrs_directions(const struct skinned_attrs *a, struct model3d *m,
                                     mat4x4 *skin, struct mesh_attr *attr)
{
    if (!attr->data || attr->nr < a->nr || attr->stride < 3 * sizeof(float))
        return;
    for (size_t i = 0; i < a->nr; i++) {
        float *d = (float *)((char *)attr->data + i * attr->stride);
        vec4 dir = { d[0], d[1], d[2], 0.0f }, sum;
        skinned_attrs_vertex(a, m, skin, i, dir, sum);
        float len = vec3_len(sum);
        if (len > 0 && std::isfinite(len))
            for (int c = 0; c < 3; c++)
                d[c] = sum[c] / len;
    }
}

bool model3d_rest_mesh(struct model3d *m, struct mesh *mesh)
{
    struct skinned_attrs a;
    if (!model3d_skinned_attrs(m, mesh, &a))
        return false;
    CU(cleanup__voidp) void *skins = model3d_rest_skin(m);
    if (!skins)
        return false;
    auto *skin = (mat4x4 *)skins;

    // Every position first: a pose that is not finite leaves the mesh as it was.
    CU(cleanup__voidp) void *posed = mem_alloc(sizeof(vec3), .nr = a.nr);
    if (!posed) {
        check_failed(0);
        return false;
    }
    auto *pos = (vec3 *)posed;
    for (size_t i = 0; i < a.nr; i++) {
        const float *p = (const float *)((const char *)a.vx->data + i * a.vx->stride);
        vec4 v = { p[0], p[1], p[2], 1.0f }, sum;
        skinned_attrs_vertex(&a, m, skin, i, v, sum);
        for (int c = 0; c < 3; c++)
            if (!std::isfinite(sum[c]))
                return false;
        vec3_dup(pos[i], sum);
    }
    for (size_t i = 0; i < a.nr; i++)
        memcpy((char *)a.vx->data + i * a.vx->stride, pos[i], sizeof(vec3));

    // Tangents keep their handedness in the fourth component.
    skinned_attrs_directions(&a, m, skin, mesh_attr(mesh, MESH_NORM));
    skinned_attrs_directions(&a, m, skin, mesh_attr(mesh, MESH_TANGENT));
    // A mesh whose origin was moved to its bottom centre keeps it there.
    mesh_aabb_calc(mesh);
    if (mesh->fix_origin)
        vertex_array_fix_origin(mesh_vx(mesh), mesh_vx_sz(mesh), mesh_vx_stride(mesh), mesh->aabb);
    return true;
}

// -- [SECTION] Entity bounding boxes ----------------------------------------

void entity3d_aabb_update(struct entity3d *e)
{
    struct model3d *m = e->txmodel->model;
    if (m->skip_aabb)
        return;

    vec3 min = { INFINITY, INFINITY, INFINITY };
    vec3 max = { -INFINITY, -INFINITY, -INFINITY };

    for (int i = 0; i < 8; i++) {
        vec4 corner = {
            m->aabb[i & 1][0],
            m->aabb[(i >> 1) & 1][1],
            m->aabb[(i >> 2) & 1][2],
            1.0f,
        };
        vec4 v;
        mat4x4_mul_vec4_post(v, e->mx, corner);
        for (int k = 0; k < 3; k++) {
            if (v[k] < min[k])
                min[k] = v[k];
            if (v[k] > max[k])
                max[k] = v[k];
        }
    }

    vec3_dup(e->aabb[0], min);
    vec3_dup(e->aabb[1], max);
    aabb_center(e->aabb, e->aabb_center);
}

void entity3d_aabb_min(struct entity3d *e, vec3 min)
{
    vec3_dup(min, e->aabb[0]);
}

void entity3d_aabb_max(struct entity3d *e, vec3 max)
{
    vec3_dup(max, e->aabb[1]);
}

float entity3d_aabb_X(struct entity3d *e)
{
    return model3d_aabb_X(e->txmodel->model) * e->scale;
}

float entity3d_aabb_Y(struct entity3d *e)
{
    return model3d_aabb_Y(e->txmodel->model) * e->scale;
}

float entity3d_aabb_Z(struct entity3d *e)
{
    return model3d_aabb_Z(e->txmodel->model) * e->scale;
}

float entity3d_aabb_avg_edge(struct entity3d *e)
{
    float x = entity3d_aabb_X(e), y = entity3d_aabb_Y(e), z = entity3d_aabb_Z(e);
    return cbrtf(x * y * z);
}

// Tell whether a point lies in the entity's world box, bounds included.
static bool entity3d_aabb_holds(struct entity3d *e, const vec3 p)
{
    for (int i = 0; i < 3; i++)
        if (p[i] < e->aabb[0][i] || p[i] > e->aabb[1][i])
            return false;
    return true;
}

void entity3d_enclose_camera(struct entity3d *e, struct camera *cam, struct entity3d *control)
{
    vec3 pos;

    if (e == control || !entity3d_aabb_holds(e, transform_pos(&cam->xform, pos)))
        return;
    if (control && !entity3d_aabb_holds(e, transform_pos(&control->xform, pos)))
        return;

    // The tightest box around the view is the room the camera is in: the
    // shadow fit backs the light off by its size. A tie keeps the first.
    float volume = entity3d_aabb_X(e) * entity3d_aabb_Y(e) * entity3d_aabb_Z(e);
    if (cam->enclosing_entity && volume >= cam->enclosing_volume)
        return;

    cam->enclosing_entity = e;
    cam->enclosing_volume = volume;
}

void entity3d_aabb_draw_ctx(struct vorn_context *ctx, struct entity3d *e, bool entity, bool model)
{
    if (entity) {
        struct message m;
        memset(&m, 0, sizeof(m));
        m.type = MT_DEBUG_DRAW;
        entity3d_aabb_min(e, m.debug.p0);
        entity3d_aabb_max(e, m.debug.p1);
        m.debug.shape     = DEBUG_DRAW_AABB;
        m.debug.color[0]  = 1.0f;
        m.debug.color[1]  = 1.0f;
        m.debug.color[3]  = 1.0f;
        m.debug.thickness = 1.0f;
        message_send(ctx, &m);
    }

    if (model) {
        struct model3d *md = e->txmodel->model;
        vec4 min = { md->aabb[0][0], md->aabb[0][1], md->aabb[0][2], 1.0f };
        vec4 max = { md->aabb[1][0], md->aabb[1][1], md->aabb[1][2], 1.0f };
        mat4x4_mul_vec4_post(min, e->mx, min);
        mat4x4_mul_vec4_post(max, e->mx, max);

        struct message m;
        memset(&m, 0, sizeof(m));
        m.type = MT_DEBUG_DRAW;
        vec3_dup(m.debug.p0, min);
        vec3_dup(m.debug.p1, max);
        m.debug.shape     = DEBUG_DRAW_AABB;
        m.debug.color[0]  = 1.0f;
        m.debug.color[3]  = 1.0f;
        m.debug.thickness = 1.0f;
        message_send(ctx, &m);
    }
}

// -- [SECTION] Model queue --------------------------------------------------

void mq_init(struct mq *mq, void *priv)
{
    list_init(&mq->txmodels);
    mq->priv          = priv;
    mq->nr_characters = 0;
}

void mq_add_model(struct mq *mq, struct model3dtx *txm)
{
    model3dtx_ref(txm)->consume = true;
    list_append(&mq->txmodels, &txm->entry);
}

void mq_add_model_tail(struct mq *mq, struct model3dtx *txm)
{
    model3dtx_ref(txm)->consume = true;
    list_prepend(&mq->txmodels, &txm->entry);
}

void mq_for_each_matching(struct mq *mq, int flags, void (*cb)(struct entity3d *, void *),
                          void *data)
{
    struct model3dtx *txm, *txm_next;
    struct entity3d *e, *e_next;

    list_for_each_entry_safe(txm, txm_next, &mq->txmodels, entry)
        list_for_each_entry_safe(e, e_next, &txm->entities, entry)
            if (entity3d_matches(e, flags))
                cb(e, data);
}

void mq_for_each(struct mq *mq, void (*cb)(struct entity3d *, void *), void *data)
{
    mq_for_each_matching(mq, -1, cb, data);
}

void mq_update(struct mq *mq)
{
    mq_for_each_matching(mq, (int)ENTITY3D_ALIVE, entity3d_update, mq->priv);
}

struct model3dtx *mq_model_first(struct mq *mq)
{
    return list_first_entry(&mq->txmodels, struct model3dtx, entry);
}

struct model3dtx *mq_model_last(struct mq *mq)
{
    return list_last_entry(&mq->txmodels, struct model3dtx, entry);
}

struct model3dtx *mq_nonempty_txm_next(struct mq *mq, struct model3dtx *txm, bool fwd)
{
    if (list_empty(&mq->txmodels))
        return NULL;

    struct model3dtx *first = mq_model_first(mq);
    struct model3dtx *last  = mq_model_last(mq);

    if (!txm)
        txm = fwd ? last : first;

    struct model3dtx *start = txm, *cur = txm;
    do {
        if (fwd)
            cur = cur == last ? first : list_next_entry(cur, entry);
        else
            cur = cur == first ? last : list_prev_entry(cur, entry);
    } while (list_empty(&cur->entities) && cur != start);

    return list_empty(&cur->entities) ? NULL : cur;
}

void mq_release(struct mq *mq)
{
    while (!list_empty(&mq->txmodels)) {
        struct model3dtx *txm = mq_model_first(mq);

        // Added but never instantiated: the queue still holds the creation
        // reference it was handed; other holders keep theirs.
        if (list_empty(&txm->entities)) {
            list_del(&txm->entry);
            if (txm->ref.consume) {
                txm->ref.consume = false;
                ref_put(txm);
            }
            continue;
        }

        for (;;) {
            struct entity3d *e = list_first_entry(&txm->entities, struct entity3d, entry);
            bool last = e->entry.next == &txm->entities;

            if (last) {
                if (txm->ref.count != 1)
                    log_err_abort("'%s' expected %d, got %d\n", ref_name(txm), 1,
                                  txm->ref.count);
                // The model leaves the queue now, whether or not this takes
                // its last reference, so the walk always moves on.
                list_del(&txm->entry);
            }

            if (e->destroy)
                e->destroy(e);
            else
                ref_put(e);

            if (last)
                break;

            // Still referenced elsewhere: it stays alive, but not in this walk.
            if (!list_empty(&txm->entities) &&
                list_first_entry(&txm->entities, struct entity3d, entry) == e)
                list_del(&e->entry);
        }
    }
}

// -- [SECTION] Drawing a model queue ----------------------------------------

// The view, subview and planes of one call.
struct models_view {
    struct view     *view;
    struct subview  *subview;
    float           (*proj)[4];
    float           near_plane;
    float           far_plane;
};

// Upload what changes only with the program.
static void models_render_program(struct shader_prog *p, const struct models_render_options *opts,
                                  const struct models_view *mv)
{
    render_options *ropts = opts->ropts;

    if (ropts) {
        shader_set_var_int(p, UNIFORM_SHADOW_VSM, ropts->shadow_vsm);
        shader_set_var_int(p, UNIFORM_SHADOW_OUTLINE, ropts->shadow_outline);
        shader_set_var_float(p, UNIFORM_SHADOW_OUTLINE_THRESHOLD, ropts->shadow_outline_threshold);
        shader_set_var_int(p, UNIFORM_USE_MSAA, ropts->shadow_msaa);
        shader_set_var_int(p, UNIFORM_USE_EDGE_AA, ropts->edge_antialiasing);
        shader_set_var_int(p, UNIFORM_LAPLACE_KERNEL, ropts->laplace_kernel);
        shader_set_var_int(p, UNIFORM_USE_HDR, ropts->use_hdr);
        shader_set_var_int(p, UNIFORM_USE_SSAO, ropts->ssao);
        shader_set_var_int(p, UNIFORM_HDR_OUTPUT, ropts->hdr_output_active);
        shader_set_var_float(p, UNIFORM_SSAO_RADIUS, ropts->ssao_radius);
        shader_set_var_float(p, UNIFORM_SSAO_WEIGHT, ropts->ssao_weight);
        shader_set_var_float(p, UNIFORM_BLOOM_EXPOSURE, ropts->bloom_exposure);
        shader_set_var_float(p, UNIFORM_LIGHTING_EXPOSURE, ropts->lighting_exposure);
        if (ropts->hdr_output_active) {
            shader_set_var_float(p, UNIFORM_HDR_WHITE_NITS, ropts->hdr_white_nits);
            shader_set_var_float(p, UNIFORM_HDR_PEAK_NITS, ropts->hdr_peak_nits);
            shader_set_var_float(p, UNIFORM_HDR_COMPRESS_KNEE, ropts->hdr_compress_knee);
            shader_set_var_float(p, UNIFORM_HDR_KNEE_SOFTNESS, ropts->hdr_knee_softness);
        }
        shader_set_var_float(p, UNIFORM_BLOOM_OPERATOR, ropts->bloom_operator);
        shader_set_var_float(p, UNIFORM_LIGHTING_OPERATOR, ropts->lighting_operator);
        shader_set_var_float(p, UNIFORM_CONTRAST, ropts->contrast);
        shader_set_var_float(p, UNIFORM_FOG_NEAR, ropts->fog_near);
        shader_set_var_float(p, UNIFORM_FOG_FAR, ropts->fog_far);
        shader_set_var_ptr(p, UNIFORM_FOG_COLOR, 1, ropts->fog_color);
    }

    if (opts->width)
        shader_set_var_float(p, UNIFORM_WIDTH, (float)opts->width);
    if (opts->height)
        shader_set_var_float(p, UNIFORM_HEIGHT, (float)opts->height);

    struct light *light = opts->light;
    if (light) {
        shader_set_var_ptr(p, UNIFORM_LIGHT_POS, LIGHTS_MAX, light->pos);
        shader_set_var_ptr(p, UNIFORM_LIGHT_COLOR, LIGHTS_MAX, light->color);
        shader_set_var_ptr(p, UNIFORM_ATTENUATION, LIGHTS_MAX, light->attenuation);
        shader_set_var_ptr(p, UNIFORM_LIGHT_DIR, LIGHTS_MAX, light->dir);
        shader_set_var_ptr(p, UNIFORM_LIGHT_DIRECTIONAL, LIGHTS_MAX, light->directional);
        shader_set_var_int(p, UNIFORM_NR_LIGHTS, light->nr_lights);
        shader_set_var_ptr(p, UNIFORM_LIGHT_AMBIENT, 1, light->ambient);
        shader_set_var_ptr(p, UNIFORM_SHADOW_TINT, 1, light->shadow_tint);

        if (shader_has_var(p, UNIFORM_SHADOW_MVP)) {
            mat4x4 mvp[CASCADES_MAX];
            float light_far[CASCADES_MAX];
            for (int i = 0; i < CASCADES_MAX; i++) {
                struct subview *sv = &light->view[0].subview[i];
                mat4x4_mul(mvp[i], sv->proj_mx, sv->view_mx);
                light_far[i] = sv->far_plane;
            }
            shader_set_var_ptr(p, UNIFORM_SHADOW_MVP, CASCADES_MAX, mvp);
            shader_set_var_ptr(p, UNIFORM_LIGHT_FAR, CASCADES_MAX, light_far);
        }
    }

    if (mv->view)
        shader_set_var_ptr(p, UNIFORM_CASCADE_DISTANCES, CASCADES_MAX, mv->view->divider);

    shader_set_var_float(p, UNIFORM_NEAR_PLANE, mv->near_plane);
    shader_set_var_float(p, UNIFORM_FAR_PLANE, mv->far_plane);

    if (mv->subview) {
        shader_set_var_ptr(p, UNIFORM_VIEW, 1, mv->subview->view_mx);
        shader_set_var_ptr(p, UNIFORM_INVERSE_VIEW, 1, mv->subview->inv_view_mx);
    }
    if (mv->proj)
        shader_set_var_ptr(p, UNIFORM_PROJ, 1, mv->proj);
}

// Upload the textured model's material.
static void models_render_material(struct shader_prog *p, const struct material *mat)
{
    shader_set_var_float(p, UNIFORM_ROUGHNESS, mat->roughness);
    shader_set_var_int(p, UNIFORM_ROUGHNESS_OCT, mat->roughness_oct);
    if (mat->roughness_oct > 0) {
        shader_set_var_float(p, UNIFORM_ROUGHNESS_SCALE, mat->roughness_scale);
        shader_set_var_float(p, UNIFORM_ROUGHNESS_CEIL, mat->roughness_ceil);
        shader_set_var_float(p, UNIFORM_ROUGHNESS_AMP, mat->roughness_amp);
    }
    shader_set_var_float(p, UNIFORM_METALLIC, mat->metallic);
    shader_set_var_int(p, UNIFORM_METALLIC_OCT, mat->metallic_oct);
    shader_set_var_int(p, UNIFORM_METALLIC_MODE, mat->metallic_mode);
    shader_set_var_int(p, UNIFORM_SHARED_SCALE, mat->shared_scale);
    if (mat->metallic_oct > 0) {
        shader_set_var_float(p, UNIFORM_METALLIC_SCALE, mat->metallic_scale);
        shader_set_var_float(p, UNIFORM_METALLIC_CEIL, mat->metallic_ceil);
        shader_set_var_float(p, UNIFORM_METALLIC_AMP, mat->metallic_amp);
    }
}

// The level of detail for the camera's distance to an entity's box.
static int models_render_distance_lod(struct entity3d *e, const vec3 cam)
{
    vec3 dist;
    vec3_sub(dist, e->aabb_center, cam);
    float edge = entity3d_aabb_avg_edge(e);
    float q = (float)(fabsf(vec3_mul_inner(dist, dist) - edge * edge) / 3600.0);

    // Saturate: a huge or non-finite distance is the coarsest level, not UB.
    if (!(q >= 0.0f))
        return 0;
    if (q >= 2147483647.0f)
        return INT_MAX;
    return (int)q;
}

// What a depth-only pass chooses index lists by. Such a pass draws a
// light's cascade with one program for every model and no camera: the
// shadow passes, whose programs read positions and skinning alone, so lists
// that share or drop vertices by position draw the same depth.
struct models_depth {
    bool    on;
    float   texel;  // one texel of the cascade's map in world units (the
                    // finer axis); 0 when there is no single size
};

static struct models_depth models_render_depth(const struct models_render_options *opts,
                                               const struct models_view *mv)
{
    struct models_depth depth = {};
    depth.on = opts->shader_override && !opts->camera && opts->light && mv->proj &&
               opts->cascade >= 0 && opts->cascade < CASCADES_MAX;
    if (!depth.on || !opts->width || !opts->height)
        return depth;

    // A perspective light's texels grow with distance: no single size.
    if (mv->proj[3][3] != 1.0f || mv->proj[2][3] != 0.0f)
        return depth;

    float sx = fabsf(mv->proj[0][0]) * (float)opts->width;
    float sy = fabsf(mv->proj[1][1]) * (float)opts->height;
    float texel = 2.0f / fmaxf(sx, sy);
    depth.texel = isfinite(texel) ? texel : 0.0f;
    return depth;
}

// Whether the entity is drawn skinned: its model has a skeleton and clips,
// and the entity its joint matrices.
static bool entity_skinned(struct entity3d *e)
{
    struct model3d *m = e->txmodel->model;
    return m->nr_joints && darray_count(m->animations) && e->joint_transforms;
}

// One index list of a model and its index count.
struct models_index {
    buffer_t        *buf;
    unsigned int    nr;
};

// The index list an entity is drawn from in a depth-only pass, given the
// level the camera chose for it: the coarsest of the model's levels and its
// depth-only list, no finer than that level, whose simplification moves the
// surface by at most one texel of the map (a surface moved by less than a
// texel leaves the map as it was); in place of level 0 the welded full list,
// the same surface for fewer shaded vertices. The errors are relative to the
// model's extent, which the entity's matrix scales. They are measured at
// the bind pose, so a skinned entity, posed away from it where it bends,
// keeps the camera's level: its shadow is cast by the surface drawn.
static struct models_index models_render_depth_index(const struct models_depth *depth,
                                                     struct entity3d *e, int lod)
{
    struct model3d *m = e->txmodel->model;
    float extent = fmaxf(model3d_aabb_X(m), fmaxf(model3d_aabb_Y(m), model3d_aabb_Z(m)));
    float scale = 0.0f;
    for (int i = 0; i < 3; i++)
        scale = fmaxf(scale, sqrtf(e->mx[i][0] * e->mx[i][0] + e->mx[i][1] * e->mx[i][1] +
                                   e->mx[i][2] * e->mx[i][2]));
    float size = extent * scale;

    if (depth->texel > 0.0f && size > 0.0f && isfinite(size) && !entity_skinned(e)) {
        for (int l = (int)m->lod_max; l > lod; l--)
            if (m->lod_errors[l] > 0.0f && m->lod_errors[l] * size <= depth->texel) {
                lod = l;
                break;
            }

        if (m->shadow_faces && m->shadow_faces < m->nr_faces[lod] &&
            m->shadow_error * size <= depth->texel)
            return { &m->shadow_index, m->shadow_faces };
    }

    if (lod == 0 && m->shadow_weld)
        return { &m->shadow_weld_index, m->nr_faces[0] };
    return { &m->index[lod], m->nr_faces[lod] };
}

// A queue is drawn in rounds, each in the queue's order: the opaque
// models, the blended ones, then the particles. Every model writes depth,
// so a blended one covers its own far faces as an opaque one does; it
// comes after the opaque ones because blending is set only where a program
// is bound, and an opaque model drawn next with the same program would
// blend too. Particles write no depth: drawn last, wherever they were
// queued, no surface drawn later covers them where they stand in front. A
// draw without depth testing (the UI) or from the light (every model a
// caster) keeps the queue's order in one round.
enum { MODELS_DEPTH, MODELS_TRANSLUCENT, MODELS_PARTICLES, MODELS_ROUNDS };

static int models_render_round(const struct model3d *model,
                               const struct models_render_options *opts)
{
    if (!model->depth_testing || opts->shader_override)
        return MODELS_DEPTH;
    if (model->keep_depth)
        return MODELS_PARTICLES;
    return model->alpha_blend ? MODELS_TRANSLUCENT : MODELS_DEPTH;
}

// The textured model drawn after txm (NULL: before the first) in *round,
// moving on to the next round at the end of the queue; NULL after the last.
static struct model3dtx *models_render_next(struct mq *mq, struct model3dtx *txm, int *round,
                                            const struct models_render_options *opts)
{
    struct list *pos = txm ? &txm->entry : &mq->txmodels;
    for (;;) {
        pos = pos->next;
        if (pos == &mq->txmodels) {
            if (++*round == MODELS_ROUNDS)
                return NULL;
            continue;
        }
        struct model3dtx *next = container_of(pos, struct model3dtx, entry);
        if (models_render_round(next->model, opts) == *round)
            return next;
    }
}

void _models_render(renderer_t *r, struct mq *mq, const struct models_render_options *opts)
{
    struct models_view mv = {};
    struct shader_prog *prog = NULL;
    unsigned long nr_drawn = 0, nr_txms = 0, nr_culled = 0;
    struct light *light = opts->light;
    struct camera *camera = opts->camera;
    struct scene *scene = mq_scene(mq);

    if (camera)
        mv.view = &camera->view;
    else if (light)
        mv.view = &light->view[0];

    if (mv.view) {
        mv.proj = mv.view->main.proj_mx;
        if (opts->cascade >= 0 && opts->cascade < CASCADES_MAX) {
            mv.subview = &mv.view->subview[opts->cascade];
            mv.proj    = mv.subview->proj_mx;
        } else {
            mv.subview = &mv.view->main;
        }
        mv.near_plane = mv.subview->near_plane;
        mv.far_plane  = mv.subview->far_plane;
    }
    if (opts->near_plane)
        mv.near_plane = opts->near_plane;
    if (opts->far_plane)
        mv.far_plane = opts->far_plane;

    vec3 cam_pos = {};
    if (camera)
        transform_pos(&camera->xform, cam_pos);

    struct models_depth depth = models_render_depth(opts, &mv);

    // Skinning writes no more matrices than the shader's array holds.
    const unsigned int max_joints = (unsigned int)shader_var_desc[UNIFORM_JOINT_TRANSFORMS].elements;

    struct model3dtx *txm = NULL;
    int round = MODELS_DEPTH;
    while ((txm = models_render_next(mq, txm, &round, opts))) {
        struct model3d *model = txm->model;

        if (model->skip_shadow && opts->shader_override)
            continue;

        struct shader_prog *p = opts->shader_override ? opts->shader_override : model->prog;
        bool normals = !cerr_failed(model3dtx_loaded_texture(txm, UNIFORM_NORMAL_MAP).err);
        if (p == opts->variant_of) {
            bool plain = !normals && txm->mat.roughness_oct <= 0 && txm->mat.metallic_oct <= 0;
            if (opts->variant[plain])
                p = opts->variant[plain];
        }
        buffer_t *bound = NULL;

        // Shadow maps keep the sides of casters that face the light,
        // receivers included, as the camera sees them. Their far sides would
        // leave the ground under an object standing on it (level with its
        // bottom) unshadowed, and filtering across that foot would lift the
        // shadow off the object; variance maps also need the receiver's
        // depth beside a caster's for their soft edges. The model program
        // keeps the lit faces from shadowing themselves.
        int cull = model->cull_face ? CULL_FACE_BACK : CULL_FACE_NONE;
        renderer_cull_face(r, cull);
        // A map drawn from the light holds depths, not colours: blending
        // them means nothing, and the blend state of the model that bound
        // the pass's one program would hold for every caster after it.
        renderer_blend(r, model->alpha_blend && !opts->shader_override, 1, 2);
        renderer_depth_write(r, !model->keep_depth);

        if (p != prog) {
            if (prog)
                shader_prog_done(prog, true);
            prog = p;
            shader_prog_use(prog, true);
            models_render_program(prog, opts, &mv);
        }

        // Only a program that samples the shadow maps is handed them: an
        // unlit one (particles, say) has no slot to take them. One array
        // holds every cascade's map.
        bool shadow_maps = light && light->shadow[0][0] &&
                           shader_get_texture_slot(model->prog, UNIFORM_SHADOW_MAP) >= 0;
        if (shadow_maps) {
            model3dtx_set_texture(txm, UNIFORM_SHADOW_MAP, light->shadow[0][0]);
            shader_set_var_int(prog, UNIFORM_USE_MSAA, 0);
        }

        model3dtx_prepare(txm, prog);
        shader_set_var_int(prog, UNIFORM_USE_NORMALS, normals);
        models_render_material(prog, &txm->mat);

        unsigned int owners = 0;
        struct entity3d *e;
        list_for_each_entry(e, &txm->entities, entry) {
            if (!entity3d_matches(e, ENTITY3D_ALIVE))
                continue;

            // Boxes are drawn for hidden and culled entities too; only a
            // scene's queue has a context to send them to.
            if (scene && opts->ropts && opts->ropts->aabb_draws && !model->skip_aabb)
                entity3d_aabb_draw_ctx(scene->ctx, e, true, true);

            if (!e->visible)
                continue;

            // A light's cascade draws only what can shadow that cascade.
            if (!e->skip_culling && mv.view &&
                !(camera || mv.subview == &mv.view->main ?
                  view_aabb_in_frustum(mv.view, e->aabb) :
                  subview_aabb_casts_into(mv.subview, e->aabb))) {
                nr_culled++;
                continue;
            }

            if (camera) {
                if (e->force_lod >= 0)
                    e->cur_lod = e->force_lod;
                else if (!aabb_point_is_inside(e->aabb, cam_pos))
                    entity3d_set_lod(e, models_render_distance_lod(e, cam_pos), false);
            }

            // Only loaded levels are ever bound or drawn.
            int lod = clamp(e->cur_lod, 0, (int)model->nr_lods - 1);
            models_index index = depth.on ? models_render_depth_index(&depth, e, lod) :
                models_index{ &model->index[lod], model->nr_faces[lod] };
            if (index.buf != bound) {
                if (bound)
                    buffer_unbind(bound, -1);
                buffer_bind(index.buf, -1);
                bound = index.buf;
            }

            if (fabs((double)e->bloom_intensity) > 0.001)
                shader_set_var_float(prog, UNIFORM_BLOOM_INTENSITY, e->bloom_intensity);
            else if (opts->ropts)
                shader_set_var_float(prog, UNIFORM_BLOOM_INTENSITY, opts->ropts->bloom_intensity);
            if (fabs((double)e->bloom_threshold) > 0.001)
                shader_set_var_float(prog, UNIFORM_BLOOM_THRESHOLD, e->bloom_threshold);
            else if (opts->ropts)
                shader_set_var_float(prog, UNIFORM_BLOOM_THRESHOLD, opts->ropts->bloom_threshold);

            shader_set_var_int(prog, UNIFORM_OUTLINE_EXCLUDE, e->outline_exclude);

            if (e->priv && mq->nr_characters) {
                owners++;
                shader_set_var_int(prog, UNIFORM_SOBEL_SOLID, 1);
                shader_set_var_float(prog, UNIFORM_SOBEL_SOLID_ID,
                                     (float)owners / (float)mq->nr_characters);
            } else {
                shader_set_var_int(prog, UNIFORM_SOBEL_SOLID, 0);
            }

            shader_set_var_ptr(prog, UNIFORM_IN_COLOR, 1, e->color);
            shader_set_var_int(prog, UNIFORM_COLOR_PASSTHROUGH, e->color_pt);

            if (entity_skinned(e)) {
                shader_set_var_int(prog, UNIFORM_USE_SKINNING, 1);
                unsigned int nr = model->nr_joints < max_joints ? model->nr_joints : max_joints;
                shader_set_var_ptr(prog, UNIFORM_JOINT_TRANSFORMS, nr, e->joint_transforms);
            } else {
                shader_set_var_int(prog, UNIFORM_USE_SKINNING, 0);
            }

            shader_set_var_ptr(prog, UNIFORM_TRANS, 1, e->mx);

            if (opts->ssao_state)
                ssao_upload(opts->ssao_state, prog, opts->width, opts->height);

            // A particle emitter is one instance per particle.
            unsigned int nr_instances = 1;
            if (e->particles) {
                particle_system_upload(e->particles, prog);
                nr_instances = particle_system_count(e->particles);
            }

            shader_var_blocks_update(prog);
            renderer_draw(r, model->draw_type, index.nr, DT_USHORT, nr_instances);
            nr_drawn++;
        }

        if (bound)
            buffer_unbind(bound, -1);
        model3dtx_done(txm, prog);

        if (shadow_maps)
            model3dtx_set_texture(txm, UNIFORM_SHADOW_MAP, NULL);
        nr_txms++;
    }

    // Added, not assigned: a pass may draw several queues into one count.
    if (opts->entity_count)
        *opts->entity_count += nr_drawn;
    if (opts->txm_count)
        *opts->txm_count += nr_txms;
    if (opts->culled_count)
        *opts->culled_count += nr_culled;

    if (prog)
        shader_prog_done(prog, true);
}
