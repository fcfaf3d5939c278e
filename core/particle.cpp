// core/particle: particle systems.
#include "core/particle.h"
#include "core/camera.h"
#include "core/memory.h"
#include "core/mesh.h"
#include "core/model.h"
#include "core/primitives.h"
#include "core/scene.h"
#include "core/shader.h"
#include "core/transform.h"

#include <cmath>
#include <cstdlib>

// -- internal declarations ------------------------------------------------------

static cerr particle_system_emitter(struct particle_system *ps,
                                    const struct particle_system_init_options *opts);
static bool particle_spawn(struct particle_system *ps);
static void particles_free(struct particle_system *ps);
static void particle_emitter_destroy(struct entity3d *e);
static void particle_texture_hand_over(struct model3dtx *txm, enum shader_vars var,
                                       texture_t *tex);

// -- class ----------------------------------------------------------------------

DEFINE_REFCLASS2(particle_system);

struct ref *particle_system_ref(struct particle_system *ps)
{
    return &ps->ref;
}

// The quad model, its textured model in the queue and the emitter entity;
// on failure nothing of it is left.
static cerr particle_system_emitter(struct particle_system *ps,
                                    const struct particle_system_init_options *opts)
{
    cres(mesh_t *) mres = ref_new_checked(mesh, .name = "particle", .fix_origin = false);
    if (cerr_failed(mres.err))
        return mres.err;
    CU(cleanup__mesh_tp) mesh_t *mesh = mres.val;

    static const struct {
        enum mesh_attrs kind;
        size_t          stride;
    } attrs[] = {
        { MESH_VX, sizeof(vec3) }, { MESH_TX, sizeof(vec2) },
        { MESH_NORM, sizeof(vec3) }, { MESH_IDX, sizeof(unsigned short) },
    };
    // Room for the quad's six vertices, allocated here so that running out
    // of memory fails the make instead of the process.
    for (auto &a : attrs) {
        void *data = mem_alloc(a.stride, .nr = 6);
        if (!data)
            return cerr_error(CERR_NOMEM);
        cerr err = mesh_attr_add(mesh, a.kind, data, a.stride, 0);
        if (cerr_failed(err)) {
            mem_free(data);
            return err;
        }
    }

    float s = opts->size == 0.0 ? 0.01f : (float)opts->size;
    vec3 quad[4] = { { -s, -s, 0 }, { -s, s, 0 }, { s, s, 0 }, { s, -s, 0 } };
    struct prim_emit_opts emit = { .mesh = mesh };
    _prim_emit_quad(quad, &emit);
    mesh_aabb_calc(mesh);

    cres(struct model3d *) res = ref_new_checked(model3d, .name = opts->name, .prog = opts->prog,
                                                 .mesh = mesh);
    if (cerr_failed(res.err))
        return res.err;
    CU(cleanup__model3dp) struct model3d *model = res.val;
    model->skip_shadow = true;
    // Particles are no geometry: they write no depth, so the passes after
    // the model pass see the surface behind them.
    model->keep_depth = true;

    cres(struct model3dtx *) txres = ref_new_checked(model3dtx, .model = model);
    if (cerr_failed(txres.err))
        return txres.err;
    struct model3dtx *txm = txres.val;

    // Drawing puts what writes no depth after every surface, wherever it
    // stands in the queue.
    mq_add_model_tail(opts->mq, txm);

    cres(struct entity3d *) eres = ref_new_checked(entity3d, .txmodel = txm);
    if (cerr_failed(eres.err)) {
        // Nobody took the queue's reference over: no model stays behind
        // in the queue without an entity.
        list_del(&txm->entry);
        txm->ref.consume = false;
        ref_put(txm);
        return eres.err;
    }

    ps->emitter = eres.val;
    return cerr_ok();
}

cerr particle_system_make(struct ref *ref, void *_opts)
{
    auto *opts = (struct particle_system_init_options *)_opts;
    struct particle_system *ps = container_of(ref, struct particle_system, ref);

    if (!opts->name || !opts->prog || !opts->mq || !opts->count)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    // The update faces the camera of the scene whose queue runs it.
    struct scene *scene = mq_scene(opts->mq);
    if (!scene)
        return cerr_error_reason(CERR_INVALID_ARGUMENTS, "'%s': not a scene's model queue",
                                 opts->name);

    list_init(&ps->particles);
    ps->scene     = scene;
    ps->count     = opts->count < PARTICLES_MAX ? opts->count : PARTICLES_MAX;
    ps->radius    = opts->radius;
    ps->radius_sq = opts->radius * opts->radius;
    ps->dist      = opts->dist >= PART_DIST_LIN && opts->dist <= PART_DIST_POW
                        ? (enum particle_dist)opts->dist : PART_DIST_LIN;

    ps->pos = (vec3 *)mem_alloc(sizeof(vec3), .nr = ps->count);
    if (!ps->pos)
        return cerr_error(CERR_NOMEM);

    cerr err = particle_system_emitter(ps, opts);
    if (cerr_failed(err)) {
        mem_free(ps->pos);
        return err;
    }

    particle_system_position(ps, opts->center);

    // The positions follow the list, so the system can be drawn before its
    // first update; the count is what was made.
    unsigned int made = 0;
    while (made < ps->count && particle_spawn(ps)) {
        struct particle *p = list_last_entry(&ps->particles, struct particle, entry);
        vec3_dup(ps->pos[made++], p->pos);
    }
    if (!made) {
        ref_put(ps->emitter);
        mem_free(ps->pos);
        return cerr_error(CERR_NOMEM);
    }
    ps->count = made;

    // Only a finished system is linked to its emitter; the textures change
    // hands here, after the last step that can fail.
    struct entity3d *e = ps->emitter;
    particle_texture_hand_over(e->txmodel, UNIFORM_MODEL_TEX, opts->tex);
    particle_texture_hand_over(e->txmodel, UNIFORM_EMISSION_MAP, opts->emission);
    // Until the first update faces it, the quad stands upright at the centre.
    mat4x4_identity(e->mx);
    vec3_dup(e->mx[3], opts->center);
    e->particles    = ps;
    e->skip_culling = true;
    e->update       = particles_update;
    e->destroy      = particle_emitter_destroy;

    return cerr_ok();
}

// Put a texture (the white pixel for none) into a slot; one the program
// cannot sample is released, as the model would have released it.
static void particle_texture_hand_over(struct model3dtx *txm, enum shader_vars var,
                                       texture_t *tex)
{
    if (!tex)
        tex = white_pixel();

    model3dtx_set_texture(txm, var, tex);
    if (model3dtx_texture(txm, var).val != tex)
        texture_done(tex);
}

static void particles_free(struct particle_system *ps)
{
    struct particle *p, *next;
    list_for_each_entry_safe(p, next, &ps->particles, entry) {
        list_del(&p->entry);
        mem_free(p);
    }
}

void particle_system_drop(struct ref *ref)
{
    struct particle_system *ps = container_of(ref, struct particle_system, ref);

    mem_free(ps->pos);
    ps->pos = NULL;

    // Gone already when its queue was released first.
    if (ps->emitter) {
        ps->emitter->particles = NULL;
        ref_put_last(ps->emitter);
        ps->emitter = NULL;
    }

    particles_free(ps);
}

// The queue lets the emitter go before the system: the system's reference
// is put here and the system forgets its emitter.
static void particle_emitter_destroy(struct entity3d *e)
{
    struct particle_system *ps = e->particles;

    e->particles = NULL;
    if (ps)
        ps->emitter = NULL;
    ref_put(e);
}

// -- accessors ------------------------------------------------------------------

void particle_system_position(struct particle_system *ps, const vec3 pos)
{
    if (ps->emitter)
        transform_set_pos(&ps->emitter->xform, pos);
}

unsigned int particle_system_count(struct particle_system *ps)
{
    return ps->count;
}

void particle_system_upload(struct particle_system *ps, struct shader_prog *prog)
{
    shader_set_var_ptr(prog, UNIFORM_PARTICLE_POS, ps->count, ps->pos);
}

// -- particles ------------------------------------------------------------------

void random_point_sphere(vec3 out, const vec3 centre, float radius, enum particle_dist dist)
{
    vec3 d;
    for (int k = 0; k < 3; k++)
        d[k] = (float)(2.0 * drand48() - 1.0);
    vec3_norm_safe(d, d);

    double u = drand48();
    float r;
    switch (dist) {
    case PART_DIST_SQRT:
        r = (float)((double)radius * sqrt(u));
        break;
    case PART_DIST_CBRT:
        r = (float)((double)radius * cbrt(u));
        break;
    case PART_DIST_POW:
        r = radius * powf((float)u, 0.75f);
        break;
    default:
        r = (float)((double)radius * u);
        break;
    }

    vec3 c;
    vec3_dup(c, centre);
    vec3_add_scaled(out, c, d, 1.0f, r);
}

void particle_set_velocity(struct particle *p)
{
    for (int k = 0; k < 3; k++)
        p->velocity[k] = (float)((2.0 * drand48() - 1.0) * 0.005);
}

// Make one particle around the emitter; false when it cannot be allocated.
static bool particle_spawn(struct particle_system *ps)
{
    auto *p = (struct particle *)mem_alloc(sizeof(struct particle), .zero = 1);
    if (!p)
        return false;

    vec3 centre;
    transform_pos(&ps->emitter->xform, centre);
    random_point_sphere(p->pos, centre, (float)ps->radius, ps->dist);
    list_append(&ps->particles, &p->entry);
    particle_set_velocity(p);
    return true;
}

int particles_update(struct entity3d *e, void *data)
{
    struct particle_system *ps = e->particles;
    if (!ps)
        return 0;

    // Face the camera: the view's rotation inverted (transposed) under the
    // emitter's position. Only the scene of the system's own queue has a
    // camera to face; without one the quads keep facing +Z.
    struct scene *s = (struct scene *)data;
    if (s && s == ps->scene && s->camera) {
        mat4x4_dup(e->mx, s->camera->view.main.view_mx);
        mat4x4_transpose_mat3x3(e->mx);
    } else {
        mat4x4_identity(e->mx);
    }

    vec3 centre;
    transform_pos(&e->xform, centre);
    vec3_dup(e->mx[3], centre);

    unsigned int i = 0;
    struct particle *p;
    list_for_each_entry(p, &ps->particles, entry) {
        if (i >= ps->count)
            break;

        vec3 off;
        vec3_sub(off, p->pos, centre);
        if ((double)vec3_mul_inner(off, off) > ps->radius_sq) {
            random_point_sphere(p->pos, centre, (float)ps->radius, ps->dist);
            particle_set_velocity(p);
        }
        vec3_add(p->pos, p->pos, p->velocity);
        vec3_dup(ps->pos[i++], p->pos);
    }

    return 0;
}
