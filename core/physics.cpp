// core/physics: the rigid-body world on ODE.
//
// [SECTION] ODE hooks
// [SECTION] World
// [SECTION] Fixed-step simulation and body sync
// [SECTION] Contacts and push-back
// [SECTION] Debug drawing
// [SECTION] Input checks
// [SECTION] Bodies
// [SECTION] Body state and the linear motor
// [SECTION] Ray casts
// [SECTION] Character ground contact
#include "core/physics.h"
#include "core/character.h"
#include "core/logger.h"
#include "core/memory.h"
#include "core/messagebus.h"
#include "core/model.h"
#include "core/scene.h"
#include "core/vorn.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

// -- constants --------------------------------------------------------------

// Gravity along -Y and the world's linear damping.
static const double phys_gravity = -9.8;
static const double phys_linear_damping = 0.001;
// A synced body faster than this counts as moving.
static const double phys_moving_speed = 0.001;
// The motor's force limit per unit of mass.
static const double phys_motor_force_per_mass = 10.0 / 0.1;
// Turns a capsule's own Z axis (ODE's capsule axis) to world +Y.
static const double capsule_upright_angle = -2.0943951023931953;

// =============================================================================
// [SECTION] ODE hooks
// =============================================================================

// Inside ode_guard an allocation ODE cannot have throws, as ODE's own C++
// parts do, and the guard refuses the call; elsewhere (a step) ODE gets
// NULL, as it always has.
static int ode_guarded;

static void *ode_alloc(dsizeint size)
{
    void *ret = mem_alloc(size ? size : 1);
    if (!ret && ode_guarded)
        throw std::bad_alloc();
    return ret;
}

static void *ode_realloc(void *ptr, dsizeint oldsize, dsizeint newsize)
{
    void *ret = mem_realloc_array(ptr, 1, newsize ? newsize : 1, .old_size = oldsize);
    if (!ret && ode_guarded)
        throw std::bad_alloc();
    return ret;
}

static void ode_free(void *ptr, dsizeint size)
{
    mem_free(ptr, .size = size);
}

// One log entry under the module "ODE" with line -1, ending with a line end.
static void ode_report(int level, const char *fmt, va_list ap)
{
    char buf[1024];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    logg(level, "ODE", -1, "", "%s\n", buf);
}

static void ode_error(int errnum, const char *fmt, va_list ap)
{
    (void)errnum;
    ode_report(LOG_ERROR, fmt, ap);
}

static void ode_debug(int errnum, const char *fmt, va_list ap)
{
    (void)errnum;
    ode_report(LOG_DEBUG, fmt, ap);
    abort();
}

static void ode_message(int errnum, const char *fmt, va_list ap)
{
    (void)errnum;
    ode_report(LOG_NORMAL, fmt, ap);
}

// Log what was done (for the entity, if any) and what came of it when
// memory ran out, and count it.
static void phys_out_of_memory(struct phys *phys, const char *what, entity3d *e,
                               const char *outcome)
{
    if (e)
        log_err("%s '%s': out of memory, %s\n", what, entity_name(e), outcome);
    else
        log_err("%s: out of memory, %s\n", what, outcome);
    if (phys)
        phys->out_of_memory++;
}

// Run calls that allocate, into ODE or the standard library: false, said
// by phys_out_of_memory, when memory ran out in them. No exception gets
// past here; what the calls made is the caller's to undo.
template <typename F>
static bool ode_guard(struct phys *phys, const char *what, entity3d *e, const char *outcome,
                      F &&calls)
{
    bool ok = true;
    ode_guarded++;
    try {
        calls();
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    ode_guarded--;
    if (!ok)
        phys_out_of_memory(phys, what, e, outcome);
    return ok;
}

// Collide two geoms; 0 contacts, and *out_of_memory set, when memory ran
// out in the collider (OPCODE grows its lists with operator new, and the
// hooks above throw inside a guard). Called from ODE's space iteration,
// which cannot be unwound: it would leave its spaces locked for good.
static int collide_pair(dGeomID o1, dGeomID o2, int max, dContactGeom *contact, int skip,
                        bool *out_of_memory)
{
    try {
        return dCollide(o1, o2, max, contact, skip);
    } catch (const std::bad_alloc &) {
        *out_of_memory = true;
        return 0;
    }
}

// A collision that ran out of memory goes without its contacts for this
// step, counted; only the first is said, as memory that stays short would
// say it every step.
static void contacts_dropped(struct phys *phys, entity3d *e1, entity3d *e2)
{
    phys->out_of_memory++;
    if (phys->contacts_dropped_said)
        return;
    phys->contacts_dropped_said = true;
    if (e2)
        log_err("collision of '%s' and '%s': out of memory, contacts dropped; "
                "later drops are only counted\n", entity_name(e1), entity_name(e2));
    else
        log_err("collision of '%s': out of memory, contacts dropped; "
                "later drops are only counted\n", entity_name(e1));
}

// =============================================================================
// [SECTION] World
// =============================================================================

// Destroy what a world's start made, and close the library once it started.
static void phys_world_undo(struct phys *phys, bool inited)
{
    if (phys->static_space)
        dSpaceDestroy(phys->static_space);
    if (phys->body_space)
        dSpaceDestroy(phys->body_space);
    if (phys->space)
        dSpaceDestroy(phys->space);
    // ground sticks made since the last step go first
    if (phys->contact_group)
        dJointGroupEmpty(phys->contact_group);
    if (phys->world)
        dWorldDestroy(phys->world);
    if (phys->contact_group)
        dJointGroupDestroy(phys->contact_group);
    if (inited)
        dCloseODE();
    mem_free(phys);
}

struct phys *phys_init(struct vorn_context *ctx)
{
    auto *phys = (struct phys *)mem_alloc(sizeof(struct phys), .zero = 1);
    if (!phys)
        return NULL;

    phys->ctx = ctx;
    list_init(&phys->bodies);

    // The hooks go in first: whatever ODE allocates while it starts must
    // come from the allocator that will free it.
    dSetAllocHandler(ode_alloc);
    dSetReallocHandler(ode_realloc);
    dSetFreeHandler(ode_free);
    dSetErrorHandler(ode_error);
    dSetDebugHandler(ode_debug);
    dSetMessageHandler(ode_message);

    int inited = 0, cached = 0;
    bool ok = ode_guard(NULL, "physics world", NULL, "not made", [&] {
        inited = dInitODE2(0);
        // Trimesh collisions keep per-thread caches that must exist up front.
        cached = inited && dAllocateODEDataForThread(dAllocateMaskAll);
        if (!cached)
            return;
        phys->world = dWorldCreate();
        phys->space = dHashSpaceCreate(NULL);
        phys->body_space = dHashSpaceCreate(phys->space);
        phys->static_space = dHashSpaceCreate(phys->space);
        phys->contact_group = dJointGroupCreate(0);
    });
    if (!ok || !cached) {
        if (ok)
            log_err("physics world: the physics library could not start\n");
        phys_world_undo(phys, inited);
        return NULL;
    }
    phys->time_acc = 0.0;
    phys->draw_capsules = phys->draw_contacts = phys->draw_velocities = false;

    dWorldSetGravity(phys->world, 0.0, phys_gravity, 0.0);
    dWorldSetLinearDamping(phys->world, phys_linear_damping);
    // Bodies never disable themselves here, so they keep no velocity
    // samples: making a body then allocates nothing after ODE has linked it
    // into the world, where memory running out would leave half a body.
    dWorldSetAutoDisableAverageSamplesCount(phys->world, 0);

    return phys;
}

void phys_done(struct phys *phys)
{
    // A body still held (an entity that outlives the scene) must not keep
    // ODE objects past the world: destroy it and take it from its entity.
    while (!list_empty(&phys->bodies)) {
        struct phys_body *body = list_first_entry(&phys->bodies, struct phys_body, entry);
        entity3d *e = phys_body_entity(body);
        if (e && e->phys_body == body)
            e->phys_body = NULL;
        phys_body_done(body);
    }
    phys_world_undo(phys, true);
}

// =============================================================================
// [SECTION] Fixed-step simulation and body sync
// =============================================================================

// What a step's collisions share: the world, and the bodies to push back.
struct step_contacts {
    struct phys *phys;
    struct list pen;
};

static void near_callback(void *data, dGeomID o1, dGeomID o2);

void phys_step(struct phys *phys, double dt)
{
    // A broken clock must not poison the accumulator for good.
    if (!std::isfinite(dt) || dt < 0.0)
        dt = 0.0;

    phys->time_acc += dt;

    int steps = 0;
    while (phys->time_acc >= PHYS_STEP && steps < PHYS_MAX_STEPS) {
        __phys_step(phys, PHYS_STEP);
        phys->time_acc -= PHYS_STEP;
        steps++;
    }

    // A long frame makes the world run slow rather than pile up steps.
    if (steps == PHYS_MAX_STEPS)
        phys->time_acc = 0.0;
}

void __phys_step(struct phys *phys, double dt)
{
    struct step_contacts sc = { .phys = phys };
    list_init(&sc.pen);

    dSpaceCollide2((dGeomID)phys->static_space, (dGeomID)phys->body_space, &sc, near_callback);
    dSpaceCollide(phys->body_space, &sc, near_callback);

    struct phys_body *pb, *next;
    list_for_each_entry_safe(pb, next, &sc.pen, pen_entry) {
        // One overlap touching several triangles reports it once per
        // triangle: the mean push takes the body out once, not n times.
        if (pb->pen_depth > 0.0 && vec3_len(pb->pen_norm) > 0.0f && pb->pen_count > 0) {
            const dReal *p = dBodyGetPosition(pb->body);
            double n = pb->pen_count;
            dBodySetPosition(pb->body, p[0] - pb->pen_norm[0] / n, p[1] - pb->pen_norm[1] / n,
                             p[2] - pb->pen_norm[2] / n);
        }
        list_del(&pb->pen_entry);
        pb->pen_count = 0;
        pb->pen_depth = 0.0;
        vec3_setup(pb->pen_norm, 0.0f, 0.0f, 0.0f);
    }

    dWorldQuickStep(phys->world, dt);
    dJointGroupEmpty(phys->contact_group);
}

bool phys_body_update(entity3d *e)
{
    struct phys_body *body = e->phys_body;
    if (!body || !phys_body_has_body(body))
        return false;

    const dReal *p = dGeomGetPosition(body->geom);
    body->updated++;
    vec3 pos = { (float)p[0], (float)(p[1] - body->yoffset), (float)p[2] };
    entity3d_position(e, pos);

    const dReal *vel = dBodyGetLinearVel(body->body);

    // Characters turn their entities themselves.
    if (!e->priv) {
        quat q;
        phys_body_rotation(body, q);
        transform_set_quat(&e->xform, q);
    }

    return dCalcVectorLength3(vel) > phys_moving_speed;
}

// =============================================================================
// [SECTION] Contacts and push-back
// =============================================================================

void phys_contact_surface(entity3d *e1, entity3d *e2, dContact *contact, int n)
{
    (void)e1;
    (void)e2;
    for (int i = 0; i < n; i++) {
        memset((void *)&contact[i], 0, sizeof(contact[i]));
        // soft and frictionless, never bouncing
        contact[i].surface.mode = dContactSoftERP | dContactSoftCFM;
        contact[i].surface.mu = 0;
        contact[i].surface.mu2 = 0;
        contact[i].surface.soft_cfm = 0.01;
        contact[i].surface.soft_erp = 0;
    }
}

// Queue an entity's body for push-back by `share` of a contact's depth.
// Moving the contact's first geom along the normal, or its second against
// it, removes the overlap: `sign` is -1 for the first geom and +1 for the
// second, since the step subtracts the summed vector.
static void entity_pen_push(entity3d *e, dContact *c, struct list *pen, float sign, float share)
{
    if (!e->phys_body)
        return;

    struct phys_body *body = e->phys_body;
    vec3 norm = { (float)c->geom.normal[0], (float)c->geom.normal[1], (float)c->geom.normal[2] };
    float depth = (float)c->geom.depth * share;

    body->pen_depth += depth;
    body->pen_count++;
    vec3_scale(norm, norm, depth * sign);
    vec3_add(body->pen_norm, body->pen_norm, norm);

    list_del(&body->pen_entry);
    list_append(pen, &body->pen_entry);
}

static void debug_draw_disc(struct phys *phys, const dReal *pos)
{
    struct message m;
    memset((void *)&m, 0, sizeof(m));
    m.type = MT_DEBUG_DRAW;
    vec3_setup(m.debug.p0, (float)pos[0], (float)pos[1], (float)pos[2]);
    m.debug.shape = DEBUG_DRAW_DISC;
    vec4_setup(m.debug.color, 1.0f, 0.0f, 0.0f, 1.0f);
    m.debug.radius = 10.0f;
    message_send(phys->ctx, &m);
}

// Colliders can give a contact without a usable normal or depth (two
// meshes whose triangles lie in each other): as a joint or a push it
// would make the bodies' state NaN.
static bool contact_usable(const dContactGeom *cg)
{
    for (int k = 0; k < 3; k++)
        if (!std::isfinite(cg->pos[k]) || !std::isfinite(cg->normal[k]))
            return false;
    return std::isfinite(cg->depth) && fabs(dCalcVectorLength3(cg->normal) - 1.0) < 1e-3;
}

static void near_callback(void *data, dGeomID o1, dGeomID o2)
{
    auto *sc = (struct step_contacts *)data;
    struct phys *phys = sc->phys;
    struct list *pen = &sc->pen;
    dContact contact[PHYS_CONTACTS_MAX];

    phys_contact_surface(NULL, NULL, contact, PHYS_CONTACTS_MAX);
    bool out_of_memory = false;
    int nr = collide_pair(o1, o2, PHYS_CONTACTS_MAX, &contact[0].geom, sizeof(dContact),
                          &out_of_memory);
    if (out_of_memory)
        contacts_dropped(phys, (entity3d *)dGeomGetData(o1), (entity3d *)dGeomGetData(o2));
    if (!nr)
        return;

    for (int i = 0; i < nr; i++) {
        if (!contact_usable(&contact[i].geom))
            continue;
        dGeomID g1 = contact[i].geom.g1, g2 = contact[i].geom.g2;
        auto *e1 = (entity3d *)dGeomGetData(g1);
        auto *e2 = (entity3d *)dGeomGetData(g2);

        if (phys->draw_contacts)
            debug_draw_disc(phys, contact[i].geom.pos);

        dBodyID b1 = dGeomGetBody(g1), b2 = dGeomGetBody(g2);
        phys_body_update(e1);
        phys_body_update(e2);

        dJointID j = dJointCreateContact(phys->world, phys->contact_group, &contact[i]);
        dJointAttach(j, b1, b2);

        bool d1 = phys_body_has_body(e1->phys_body);
        bool d2 = phys_body_has_body(e2->phys_body);
        // Two dynamic bodies each go half the way, in opposite directions.
        if (d1 && d2) {
            entity_pen_push(e1, &contact[i], pen, -1.0f, 0.5f);
            entity_pen_push(e2, &contact[i], pen, 1.0f, 0.5f);
        } else if (!d1) {
            entity_pen_push(e2, &contact[i], pen, 1.0f, 1.0f);
        } else {
            entity_pen_push(e1, &contact[i], pen, -1.0f, 1.0f);
        }
    }
}

// Collect at most one contact per geom pair, descending into spaces.
static void got_contact(void *data, dGeomID o1, dGeomID o2)
{
    auto *c = (struct contact *)data;

    if (c->count >= PHYS_CONTACTS_MAX)
        return;

    // a ray made inside the top space meets itself there
    if (o1 == o2)
        return;

    if (dGeomIsSpace(o1) || dGeomIsSpace(o2)) {
        dSpaceCollide2(o1, o2, data, got_contact);
        return;
    }

    int n = collide_pair(o1, o2, 1, &c->contact[c->count].geom, sizeof(dContact),
                         &c->out_of_memory);
    if (n && contact_usable(&c->contact[c->count].geom))
        c->count += n;
}

bool geom_and_other_by_class(dContactGeom *geom, int geom_class, dGeomID *match, dGeomID *other)
{
    if (match)
        *match = NULL;
    if (other)
        *other = NULL;

    if (geom->g1 && dGeomGetClass(geom->g1) == geom_class) {
        if (match)
            *match = geom->g1;
        if (other)
            *other = geom->g2;
        return true;
    }

    if (geom->g2 && dGeomGetClass(geom->g2) == geom_class) {
        if (match)
            *match = geom->g2;
        if (other)
            *other = geom->g1;
        return true;
    }

    return false;
}

bool entity_and_other_by_class(dContactGeom *geom, int geom_class, entity3d **match,
                               entity3d **other)
{
    dGeomID m, o;

    if (match)
        *match = NULL;
    if (other)
        *other = NULL;

    if (!geom_and_other_by_class(geom, geom_class, &m, &o))
        return false;

    if (match)
        *match = m ? (entity3d *)dGeomGetData(m) : NULL;
    if (other)
        *other = o ? (entity3d *)dGeomGetData(o) : NULL;
    return true;
}

// =============================================================================
// [SECTION] Debug drawing
// =============================================================================

void phys_contacts_debug_enable(struct phys *phys, bool enable)
{
    phys->draw_contacts = enable;
}

void phys_capsules_debug_enable(struct phys *phys, bool enable)
{
    phys->draw_capsules = enable;
}

void phys_velocities_debug_enable(struct phys *phys, bool enable)
{
    phys->draw_velocities = enable;
}

static void debug_draw_line(struct phys *phys, const vec3 from, const vec3 to, const vec4 color,
                            float thickness)
{
    struct message m;
    memset((void *)&m, 0, sizeof(m));
    m.type = MT_DEBUG_DRAW;
    vec3_dup(m.debug.p0, from);
    vec3_dup(m.debug.p1, to);
    m.debug.shape = DEBUG_DRAW_LINE;
    vec4_dup(m.debug.color, color);
    m.debug.thickness = thickness;
    message_send(phys->ctx, &m);
}

void phys_debug_draw_velocity(struct phys_body *body)
{
    static const vec4 green = { 0.0f, 1.0f, 0.0f, 1.0f };

    if (!body->phys->draw_velocities || !phys_body_has_body(body))
        return;

    const dReal *v = dBodyGetLinearVel(body->body);
    if (dCalcVectorLengthSquare3(v) < 0.001)
        return;

    // a unit line: the direction, not the speed
    dVector3 dir = { v[0], v[1], v[2], 0 };
    dNormalize3(dir);
    const dReal *p = dBodyGetPosition(body->body);
    vec3 from = { (float)p[0], (float)p[1], (float)p[2] };
    vec3 to = { (float)(p[0] + dir[0]), (float)(p[1] + dir[1]), (float)(p[2] + dir[2]) };
    debug_draw_line(body->phys, from, to, green, 2.0f);
}

void phys_debug_draw(struct scene *scene, struct phys_body *body)
{
    static const vec4 red = { 1.0f, 0.0f, 0.0f, 1.0f };
    (void)scene;

    phys_debug_draw_velocity(body);

    if (!body->phys->draw_capsules)
        return;

    const dReal *p = dGeomGetPosition(body->geom);
    float x = (float)p[0], y = (float)p[1], z = (float)p[2];
    dReal r = 0, len = 0;

    switch (dGeomGetClass(body->geom)) {
    case GEOM_CAPSULE:
        dGeomCapsuleGetParams(body->geom, &r, &len);
        break;
    case GEOM_SPHERE:
        r = dGeomSphereGetRadius(body->geom);
        break;
    default:
        return;
    }

    // the four space diagonals of the upright box around the geom
    float fr = (float)r, h = (float)(len / 2 + r);
    const float corners[4][6] = {
        { x - fr, y - h, z - fr, x + fr, y + h, z + fr },
        { x + fr, y - h, z + fr, x - fr, y + h, z - fr },
        { x - fr, y - h, z + fr, x + fr, y + h, z - fr },
        { x + fr, y - h, z - fr, x - fr, y + h, z + fr },
    };
    for (int i = 0; i < 4; i++)
        debug_draw_line(body->phys, &corners[i][0], &corners[i][3], red, 4.0f);
}

// =============================================================================
// [SECTION] Input checks
// =============================================================================

// ODE aborts the process on a mass or inertia it cannot use, on a negative
// radius and on trimesh data that points outside its arrays. Everything it is
// given is checked here first.

static bool finite_positive(double v)
{
    return std::isfinite(v) && v > 0.0;
}

static bool size_in_range(double v)
{
    return v >= PHYS_MIN_SIZE && v <= PHYS_MAX_COORD;
}

// A size held as a float: the limits as floats, so a size given as the
// limit itself is not refused for its rounding.
static bool size_in_range_float(float v)
{
    return v >= (float)PHYS_MIN_SIZE && v <= (float)PHYS_MAX_COORD;
}

static bool coord_in_range(const float v[3])
{
    for (int i = 0; i < 3; i++)
        if (!(fabs((double)v[i]) <= PHYS_MAX_COORD))
            return false;
    return true;
}

// A place for e's body, or a log line saying why not.
static bool position_usable(entity3d *e, const float pos[3])
{
    if (coord_in_range(pos))
        return true;
    log_err("body '%s': position %g, %g, %g must be within %g of the origin\n", entity_name(e),
            (double)pos[0], (double)pos[1], (double)pos[2], PHYS_MAX_COORD);
    return false;
}

static bool speed_in_range(const float v[3])
{
    for (int i = 0; i < 3; i++)
        if (!(fabs((double)v[i]) <= PHYS_MAX_SPEED))
            return false;
    return true;
}

// ODE normalises a quaternion it is given, and aborts on one it cannot.
static bool quat_usable(const float q[4])
{
    double len2 = 0.0;
    for (int i = 0; i < 4; i++) {
        if (!std::isfinite(q[i]))
            return false;
        len2 += (double)q[i] * q[i];
    }
    return len2 > 1e-12;
}

// Tell whether a triangle soup encloses a volume: after welding vertices at
// equal positions every edge is shared by exactly two triangles, and the
// signed volume is not (nearly) zero.
static bool trimesh_is_solid(const double *vx, size_t nr_vx, const dTriIndex *idx, size_t nr_idx)
{
    // weld: each vertex maps to the first vertex at its position
    std::vector<dTriIndex> order(nr_vx), weld(nr_vx);
    for (size_t i = 0; i < nr_vx; i++)
        order[i] = (dTriIndex)i;
    auto pos_less = [vx](dTriIndex a, dTriIndex b) {
        for (int k = 0; k < 3; k++) {
            if (vx[a * 3 + k] != vx[b * 3 + k])
                return vx[a * 3 + k] < vx[b * 3 + k];
        }
        return a < b;
    };
    std::sort(order.begin(), order.end(), pos_less);
    for (size_t i = 0; i < nr_vx; i++) {
        dTriIndex v = order[i];
        if (i && !memcmp(&vx[order[i - 1] * 3], &vx[v * 3], sizeof(double) * 3))
            weld[v] = weld[order[i - 1]];
        else
            weld[v] = v;
    }

    std::vector<std::pair<dTriIndex, dTriIndex>> edges;
    edges.reserve(nr_idx);
    double volume = 0.0;
    double extent = 0.0;
    for (size_t t = 0; t < nr_idx; t += 3) {
        dTriIndex a = weld[idx[t]], b = weld[idx[t + 1]], c = weld[idx[t + 2]];
        dTriIndex tri[3] = { a, b, c };
        for (int k = 0; k < 3; k++) {
            dTriIndex u = tri[k], w = tri[(k + 1) % 3];
            edges.emplace_back(std::min(u, w), std::max(u, w));
        }
        const double *p = &vx[a * 3], *q = &vx[b * 3], *r = &vx[c * 3];
        volume += (p[0] * (q[1] * r[2] - q[2] * r[1]) - p[1] * (q[0] * r[2] - q[2] * r[0]) +
                   p[2] * (q[0] * r[1] - q[1] * r[0])) / 6.0;
        for (int k = 0; k < 3; k++)
            extent = std::max({ extent, fabs(p[k]), fabs(q[k]), fabs(r[k]) });
    }

    std::sort(edges.begin(), edges.end());
    for (size_t i = 0; i < edges.size();) {
        size_t j = i;
        while (j < edges.size() && edges[j] == edges[i])
            j++;
        if (j - i != 2)
            return false;
        i = j;
    }

    return fabs(volume) > 1e-9 * std::max(extent * extent * extent, 1e-30);
}

// =============================================================================
// [SECTION] Bodies
// =============================================================================

static dGeomID phys_geom_trimesh_new(struct phys *phys, struct phys_body *body, entity3d *e,
                                     double mass)
{
    struct model3d *m = e->txmodel->model;
    size_t nr_idx = m->collision_idxsz / sizeof(unsigned short);
    // a partial trailing vertex is left out
    size_t nr_vx = m->collision_vxsz / sizeof(float) / 3;

    if (!m->collision_idx || !m->collision_vx || !nr_idx || !nr_vx) {
        log_err("trimesh '%s': no triangles\n", entity_name(e));
        return NULL;
    }
    if (nr_idx % 3) {
        log_err("trimesh '%s': index count %zu must be a multiple of 3\n", entity_name(e), nr_idx);
        return NULL;
    }
    for (size_t i = 0; i < nr_idx; i++)
        if (m->collision_idx[i] >= nr_vx) {
            log_err("trimesh '%s': index %u must be below the vertex count %zu\n", entity_name(e),
                    m->collision_idx[i], nr_vx);
            return NULL;
        }

    auto *idx = (dTriIndex *)mem_alloc(sizeof(dTriIndex), .nr = nr_idx);
    auto *vx = (double *)mem_alloc(sizeof(double), .nr = nr_vx * 3);
    if (!idx || !vx) {
        log_err("trimesh '%s': out of memory for %zu vertices\n", entity_name(e), nr_vx);
        phys->out_of_memory++;
        mem_free(vx);
        mem_free(idx);
        return NULL;
    }
    for (size_t i = 0; i < nr_idx; i++)
        idx[i] = m->collision_idx[i];

    mat4x4 scale;
    mat4x4_identity(scale);
    mat4x4_scale_aniso(scale, scale, e->scale, e->scale, e->scale);
    for (size_t i = 0; i < nr_vx; i++) {
        vec4 v = { m->collision_vx[i * 3], m->collision_vx[i * 3 + 1], m->collision_vx[i * 3 + 2],
                   1.0f };
        vec4 r;
        mat4x4_mul_vec4(r, scale, v);
        for (int k = 0; k < 3; k++)
            vx[i * 3 + k] = r[k];
    }

    // Far out or shrunk to nothing, the triangles lose their shape in ODE's
    // arithmetic (and it aborts on the normals it cannot make).
    double lo[3] = { INFINITY, INFINITY, INFINITY }, hi[3] = { -INFINITY, -INFINITY, -INFINITY };
    for (size_t i = 0; i < nr_vx * 3; i++) {
        lo[i % 3] = std::min(lo[i % 3], vx[i]);
        hi[i % 3] = std::max(hi[i % 3], vx[i]);
    }
    double size = std::max({ hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2] });
    double reach = std::max({ fabs(lo[0]), fabs(lo[1]), fabs(lo[2]), fabs(hi[0]), fabs(hi[1]),
                              fabs(hi[2]) });
    if (!(size >= PHYS_MIN_SIZE) || !(reach <= PHYS_MAX_COORD)) {
        log_err("trimesh '%s': size %g and reach %g must be within %g .. %g\n", entity_name(e),
                size, reach, PHYS_MIN_SIZE, PHYS_MAX_COORD);
        mem_free(vx);
        mem_free(idx);
        return NULL;
    }

    // A dynamic body needs a mass with a positive inertia: an open or flat
    // mesh has none and ODE would abort on it.
    if (body->body) {
        bool solid = false;
        auto check_solid = [&] { solid = trimesh_is_solid(vx, nr_vx, idx, nr_idx); };
        if (ode_guard(phys, "body", e, "not made", check_solid) && !solid)
            log_err("trimesh '%s': a dynamic body needs a closed mesh with a volume\n",
                    entity_name(e));
        if (!solid) {
            mem_free(vx);
            mem_free(idx);
            return NULL;
        }
    }

    dTriMeshDataID data = NULL;
    dGeomID geom = NULL;
    bool made = ode_guard(phys, "body", e, "not made", [&] {
        data = dGeomTriMeshDataCreate();
        dGeomTriMeshDataBuildDouble(data, vx, 3 * sizeof(double), (int)nr_vx, idx, (int)nr_idx,
                                    3 * sizeof(dTriIndex));
        dGeomTriMeshDataPreprocess2(data, 1U << dTRIDATAPREPROCESS_BUILD_FACE_ANGLES, NULL);
        // Made outside any space, and added once whole (phys_body_new): a
        // trimesh links itself into its space before it allocates its caches.
        geom = dCreateTriMesh(NULL, data, NULL, NULL, NULL);
    });
    if (!made || !geom) {
        if (data)
            dGeomTriMeshDataDestroy(data);
        mem_free(vx);
        mem_free(idx);
        return NULL;
    }

    body->trimesh_vx = vx;
    body->trimesh_idx = idx;

    if (body->body) {
        dMassSetZero(&body->mass);
        dMassSetTrimeshTotal(&body->mass, mass, geom);
        if (!dMassCheck(&body->mass)) {
            log_err("trimesh '%s': its mass cannot be used\n", entity_name(e));
            dGeomDestroy(geom);
            dGeomTriMeshDataDestroy(data);
            mem_free(vx);
            mem_free(idx);
            body->trimesh_vx = NULL;
            body->trimesh_idx = NULL;
            return NULL;
        }
        // ODE wants the mass centred on the body's origin
        dVector3 c = { body->mass.c[0], body->mass.c[1], body->mass.c[2], 0 };
        dGeomSetPosition(geom, -c[0], -c[1], -c[2]);
        dMassTranslate(&body->mass, -c[0], -c[1], -c[2]);
        dBodySetMass(body->body, &body->mass);
    }

    return geom;
}

static dGeomID phys_geom_capsule_new(struct phys *phys, struct phys_body *body, entity3d *e,
                                     double mass, double radius, double yoffset)
{
    float X = entity3d_aabb_X(e), Y = entity3d_aabb_Y(e), Z = entity3d_aabb_Z(e);
    float L = fmaxf(X, fmaxf(Y, Z));
    int axis = 0;
    if (L == Y)
        axis = 1;
    if (L == Z)
        axis = 2;
    int direction = axis + 1;

    float r, length, offset, half_height;
    if (direction != 3) {
        r = radius != 0.0 ? (float)radius : fminf(X, fminf(Y, Z)) / 2.0f;
        length = Y / 2.0f - 2.0f * r;
        if (!(length > 0.0f))
            length = 0.0f;
        offset = yoffset != 0.0 ? (float)yoffset : Y / 2.0f;
        half_height = r + length / 2.0f;
    } else {
        r = radius != 0.0 ? (float)radius : X / 2.0f;
        length = Z - 2.0f * r;
        if (!(length > 0.0f))
            length = 0.0f;
        offset = yoffset != 0.0 ? (float)yoffset : (Y - 2.0f * r) / 2.0f;
        half_height = r;
    }

    // dCreateCapsule and dCreateSphere take anything and abort later
    if (!std::isfinite(X) || !std::isfinite(Y) || !std::isfinite(Z)) {
        log_err("capsule '%s': its mesh box %g x %g x %g is not finite\n", entity_name(e),
                (double)X, (double)Y, (double)Z);
        return NULL;
    }
    if (!finite_positive(r) || !std::isfinite(length) || !std::isfinite(offset)) {
        log_err("capsule '%s': radius %f must be > 0 (box %f x %f x %f)\n", entity_name(e), r, X, Y,
                Z);
        return NULL;
    }
    if (!size_in_range_float(r) || length > PHYS_MAX_COORD || fabs(offset) > PHYS_MAX_COORD) {
        log_err("capsule '%s': radius %g, length %g and offset %g must be within %g .. %g\n",
                entity_name(e), (double)r, (double)length, (double)offset, PHYS_MIN_SIZE,
                PHYS_MAX_COORD);
        return NULL;
    }

    dGeomID geom = NULL;
    auto make_geom = [&] {
        geom = length != 0.0f ? dCreateCapsule(NULL, r, length) : dCreateSphere(NULL, r);
    };
    if (!ode_guard(phys, "body", e, "not made", make_geom))
        return NULL;
    if (!geom)
        log_err_abort("failed: %ld\n", 0L);

    body->radius = r;
    body->yoffset = offset;
    body->half_height = half_height;

    if (phys_body_has_body(body)) {
        dMassSetZero(&body->mass);
        if (length != 0.0f)
            dMassSetCapsuleTotal(&body->mass, mass, direction, r, length);
        else
            dMassSetSphereTotal(&body->mass, mass, r);
        if (geom && !dMassCheck(&body->mass)) {
            log_err("capsule '%s': mass %g of radius %g cannot be used\n", entity_name(e), mass,
                    (double)r);
            dGeomDestroy(geom);
            return NULL;
        }
        if (geom)
            dBodySetMass(body->body, &body->mass);
    }

    return geom;
}

// A stand-alone sphere: the given radius, or half the smallest box extent,
// resting with its bottom on the entity's origin unless told otherwise.
static dGeomID phys_geom_sphere_new(struct phys *phys, struct phys_body *body, entity3d *e,
                                    double mass, double radius, double yoffset)
{
    float X = entity3d_aabb_X(e), Y = entity3d_aabb_Y(e), Z = entity3d_aabb_Z(e);
    double r = radius != 0.0 ? radius : fminf(X, fminf(Y, Z)) / 2.0f;

    if (radius == 0.0 && (!std::isfinite(X) || !std::isfinite(Y) || !std::isfinite(Z))) {
        log_err("sphere '%s': its mesh box %g x %g x %g is not finite\n", entity_name(e),
                (double)X, (double)Y, (double)Z);
        return NULL;
    }
    if (!finite_positive(r) || !std::isfinite(yoffset)) {
        log_err("sphere '%s': radius %f must be > 0\n", entity_name(e), r);
        return NULL;
    }
    if (!size_in_range(r) || fabs(yoffset) > PHYS_MAX_COORD) {
        log_err("sphere '%s': radius %g and offset %g must be within %g .. %g\n", entity_name(e),
                r, yoffset, PHYS_MIN_SIZE, PHYS_MAX_COORD);
        return NULL;
    }

    dMass dm;
    dMassSetZero(&dm);
    if (phys_body_has_body(body)) {
        dMassSetSphereTotal(&dm, mass, r);
        if (!dMassCheck(&dm)) {
            log_err("sphere '%s': mass %g of radius %g cannot be used\n", entity_name(e), mass, r);
            return NULL;
        }
    }

    dGeomID geom = NULL;
    if (!ode_guard(phys, "body", e, "not made", [&] { geom = dCreateSphere(NULL, r); }))
        return NULL;
    body->radius = r;
    body->yoffset = yoffset != 0.0 ? yoffset : r;
    body->half_height = r;

    if (phys_body_has_body(body)) {
        body->mass = dm;
        dBodySetMass(body->body, &body->mass);
    }

    return geom;
}

struct phys_body *phys_body_new(struct phys *phys, entity3d *entity, geom_class gclass,
                                double radius, double yoffset, int type, double mass)
{
    // Without a world (it could not be made) there are no bodies.
    if (!phys || !entity)
        return NULL;

    if (type == PHYS_BODY && !finite_positive(mass)) {
        log_err("body '%s': mass %f must be > 0\n", entity_name(entity), mass);
        return NULL;
    }
    if (type == PHYS_BODY && (mass < PHYS_MIN_MASS || mass > PHYS_MAX_MASS)) {
        log_err("body '%s': mass %g must be within %g .. %g\n", entity_name(entity), mass,
                PHYS_MIN_MASS, PHYS_MAX_MASS);
        return NULL;
    }
    if (!std::isfinite(radius) || radius < 0.0) {
        log_err("body '%s': radius %f must be > 0\n", entity_name(entity), radius);
        return NULL;
    }
    if (!std::isfinite(yoffset)) {
        log_err("body '%s': yoffset must be finite\n", entity_name(entity));
        return NULL;
    }
    // Sizes and vertices are scaled by it; the box is sized by it.
    if (!std::isfinite(entity->scale) || !(entity->scale > 0.0f)) {
        log_err("body '%s': scale %g must be above 0 and finite\n", entity_name(entity),
                (double)entity->scale);
        return NULL;
    }
    if (!position_usable(entity, transform_pos(&entity->xform, NULL)))
        return NULL;
    if (gclass != GEOM_TRIMESH && gclass != GEOM_CAPSULE && gclass != GEOM_SPHERE) {
        log_err("body '%s': no geometry of class %d\n", entity_name(entity), (int)gclass);
        return NULL;
    }

    auto *body = (struct phys_body *)mem_alloc(sizeof(struct phys_body), .zero = 1);
    if (!body) {
        phys_out_of_memory(phys, "body", entity, "not made");
        return NULL;
    }
    list_init(&body->pen_entry);
    list_init(&body->entry);
    body->phys = phys;

    auto make_body = [&] { body->body = dBodyCreate(phys->world); };
    if (type == PHYS_BODY && !ode_guard(phys, "body", entity, "not made", make_body)) {
        mem_free(body);
        return NULL;
    }

    dGeomID geom = NULL;
    switch (gclass) {
    case GEOM_TRIMESH:
        geom = phys_geom_trimesh_new(phys, body, entity, mass);
        break;
    case GEOM_CAPSULE:
        geom = phys_geom_capsule_new(phys, body, entity, mass, radius * entity->scale,
                                     yoffset * entity->scale);
        break;
    case GEOM_SPHERE:
        geom = phys_geom_sphere_new(phys, body, entity, mass, radius * entity->scale,
                                    yoffset * entity->scale);
        break;
    }

    if (!geom) {
        if (body->body)
            dBodyDestroy(body->body);
        mem_free(body);
        return NULL;
    }

    body->geom = geom;
    body->gclass = gclass;
    list_append(&phys->bodies, &body->entry);

    phys_body_set_position(body, transform_pos(&entity->xform, NULL));

    dMatrix3 R;
    if (gclass == GEOM_CAPSULE)
        dRFromAxisAndAngle(R, 1, 1, 1, capsule_upright_angle);
    else
        dRSetIdentity(R);

    bool made = ode_guard(phys, "body", entity, "not made", [&] {
        if (body->body) {
            dMatrix3 I;
            dRSetIdentity(I);
            dBodySetRotation(body->body, I);
            dGeomSetBody(geom, body->body);
            dBodySetData(body->body, entity);
            if (gclass == GEOM_CAPSULE)
                dGeomSetOffsetRotation(geom, R);
            dSpaceAdd(phys->body_space, geom);
        } else {
            dGeomSetRotation(geom, R);
            dSpaceAdd(phys->static_space, geom);
        }

        dGeomSetData(geom, entity);

        if (body->body) {
            body->lmotor = dJointCreateLMotor(phys->world, 0);
            dJointSetLMotorNumAxes(body->lmotor, 3);
            dJointSetLMotorAxis(body->lmotor, 0, 0, 1, 0, 0);
            dJointSetLMotorAxis(body->lmotor, 1, 0, 0, 1, 0);
            dJointSetLMotorAxis(body->lmotor, 2, 0, 0, 0, 1);
            double fmax = body->mass.mass * phys_motor_force_per_mass;
            dJointSetLMotorParam(body->lmotor, dParamFMax, fmax);
            dJointSetLMotorParam(body->lmotor, dParamFMax2, fmax);
            dJointSetLMotorParam(body->lmotor, dParamFMax3, fmax);
            phys_body_attach_motor(body, true);
        }
    });
    if (!made) {
        phys_body_done(body);
        return NULL;
    }

    return body;
}

// Characters point at the entity they stand on without holding it: an
// entity whose body goes is forgotten by all of them.
static void characters_forget_entity(struct phys *phys, entity3d *e)
{
    if (!e || !phys->ctx || !phys->ctx->scene_up)
        return;

    struct scene *s = vorn_get_scene(phys->ctx);
    struct character *ch;
    list_for_each_entry(ch, &s->characters, entry)
        character_forget_entity(ch, e);
}

void phys_body_done(struct phys_body *body)
{
    dTriMeshDataID data = NULL;

    if (body->geom)
        characters_forget_entity(body->phys, phys_body_entity(body));

    list_del(&body->entry);
    list_del(&body->pen_entry);

    if (body->gclass == GEOM_TRIMESH && body->geom)
        data = dGeomTriMeshGetTriMeshDataID(body->geom);

    if (body->geom)
        dGeomDestroy(body->geom);
    if (data)
        dGeomTriMeshDataDestroy(data);
    mem_free(body->trimesh_vx);
    mem_free(body->trimesh_idx);

    if (body->lmotor)
        dJointDestroy(body->lmotor);
    if (body->body)
        dBodyDestroy(body->body);

    body->geom = NULL;
    body->body = NULL;
    mem_free(body);
}

// =============================================================================
// [SECTION] Body state and the linear motor
// =============================================================================

entity3d *phys_body_entity(struct phys_body *body)
{
    return (entity3d *)dGeomGetData(body->geom);
}

void phys_body_position(struct phys_body *body, vec3 pos)
{
    const dReal *p = dGeomGetPosition(body->geom);
    vec3_setup(pos, (float)p[0], (float)p[1], (float)p[2]);
}

void phys_body_rotation(struct phys_body *body, quat q)
{
    if (!phys_body_has_body(body)) {
        quat_identity(q);
        return;
    }

    const dReal *r = dBodyGetQuaternion(body->body);
    q[0] = (float)r[1];
    q[1] = (float)r[2];
    q[2] = (float)r[3];
    q[3] = (float)r[0];
}

void phys_body_rotate_mat4x4(struct phys_body *body, mat4x4 m)
{
    dMatrix3 R;
    for (int i = 0; i < 3; i++) {
        R[i * 4 + 0] = m[0][i];
        R[i * 4 + 1] = m[1][i];
        R[i * 4 + 2] = m[2][i];
        R[i * 4 + 3] = 0;
    }

    // ODE makes a quaternion of it and normalises that: finite ones always can be
    for (int i = 0; i < 12; i++)
        if (!std::isfinite(R[i])) {
            log_err("body '%s': rotation is not finite\n", entity_name(phys_body_entity(body)));
            return;
        }

    if (phys_body_has_body(body))
        dBodySetRotation(body->body, R);
    else
        dGeomSetRotation(body->geom, R);
}

void phys_body_rotate_xform(struct phys_body *body, transform_t *xform)
{
    const float *q = transform_rotation_quat(xform);
    if (!quat_usable(q)) {
        log_err("body '%s': rotation %g, %g, %g, %g cannot be used\n",
                entity_name(phys_body_entity(body)), (double)q[0], (double)q[1], (double)q[2],
                (double)q[3]);
        return;
    }
    dQuaternion dq = { q[3], q[0], q[1], q[2] };

    if (phys_body_has_body(body))
        dBodySetQuaternion(body->body, dq);
    else
        dGeomSetQuaternion(body->geom, dq);
}

void phys_body_set_position(struct phys_body *body, const vec3 pos)
{
    // the echo of a body-to-entity sync must not move the body back
    if (body->updated) {
        body->updated = 0;
        return;
    }

    if (!position_usable(phys_body_entity(body), pos))
        return;

    double x = pos[0], y = (double)pos[1] + body->yoffset, z = pos[2];
    if (phys_body_has_body(body))
        dBodySetPosition(body->body, x, y, z);
    else
        dGeomSetPosition(body->geom, x, y, z);
}

void phys_body_enable(struct phys_body *body, bool enable)
{
    if (!phys_body_has_body(body))
        return;

    if (enable)
        dBodyEnable(body->body);
    else
        dBodyDisable(body->body);
}

void phys_body_get_velocity(struct phys_body *body, vec3 vel)
{
    if (!phys_body_has_body(body))
        return;

    const dReal *v = dBodyGetLinearVel(body->body);
    vec3_setup(vel, (float)v[0], (float)v[1], (float)v[2]);
}

static bool velocity_usable(struct phys_body *body, const vec3 vel)
{
    if (speed_in_range(vel))
        return true;
    log_err("body '%s': velocity %g, %g, %g must be within %g\n",
            entity_name(phys_body_entity(body)), (double)vel[0], (double)vel[1], (double)vel[2],
            PHYS_MAX_SPEED);
    return false;
}

void phys_body_set_velocity(struct phys_body *body, const vec3 vel)
{
    if (!phys_body_has_body(body) || !velocity_usable(body, vel))
        return;

    dBodySetLinearVel(body->body, vel[0], vel[1], vel[2]);
}

void phys_body_attach_motor(struct phys_body *body, bool attach)
{
    dJointAttach(body->lmotor, attach ? body->body : NULL, NULL);
}

void phys_body_set_motor_velocity(struct phys_body *body, bool also_body, const vec3 vel)
{
    if (!phys_body_has_body(body) || !velocity_usable(body, vel))
        return;

    if (!dJointGetBody(body->lmotor, 0))
        phys_body_attach_motor(body, true);

    dJointSetLMotorParam(body->lmotor, dParamVel, vel[0]);
    dJointSetLMotorParam(body->lmotor, dParamVel2, vel[1]);
    dJointSetLMotorParam(body->lmotor, dParamVel3, vel[2]);

    if (also_body)
        phys_body_set_velocity(body, vel);

    dBodySetAngularVel(body->body, 0, 0, 0);
}

void phys_body_stop(struct phys_body *body)
{
    static const vec3 zero = { 0.0f, 0.0f, 0.0f };

    if (!phys_body_has_body(body))
        return;

    phys_body_set_motor_velocity(body, true, zero);
    dBodySetLinearDampingThreshold(body->body, 0.001);
}

void _phys_body_set_contact_params(struct phys_body *body, const phys_contact_params *params)
{
    body->bounce = params->bounce;
    body->bounce_vel = params->bounce_vel;
}

// =============================================================================
// [SECTION] Ray casts
// =============================================================================

entity3d *__phys_ray_cast(struct phys *phys, entity3d *e, const vec3 start, const vec3 dir,
                          double *distance, dContact *contact)
{
    if (!phys || !distance)
        return NULL;

    // ODE cannot normalise a zero direction
    float len = vec3_len(dir);
    if (!(len > 0.0f) || !std::isfinite(len)) {
        log_err("ray cast: direction must not be zero\n");
        return NULL;
    }
    if (!(*distance > 0.0) || !std::isfinite(*distance) || !std::isfinite(vec3_len(start)))
        return NULL;

    struct contact c;
    bool has_body = e && e->phys_body;

    phys_contact_surface(NULL, NULL, c.contact, PHYS_CONTACTS_MAX);
    c.count = 0;
    c.out_of_memory = false;
    dGeomID ray = NULL;
    auto cast = [&] {
        ray = dCreateRay(phys->space, *distance);
        dGeomRaySetFirstContact(ray, 0);
        dGeomRaySetClosestHit(ray, 1);
        dGeomRaySetBackfaceCull(ray, 1);
        dGeomRaySet(ray, start[0], start[1], start[2], dir[0], dir[1], dir[2]);
        dSpaceCollide2(ray, (dGeomID)phys->space, &c, got_contact);
        // a geom it crossed may be the nearest: refused as if it ran out here
        if (c.out_of_memory)
            throw std::bad_alloc();
    };
    if (!ode_guard(phys, "ray cast", e, "no hit", cast)) {
        if (ray)
            dGeomDestroy(ray);
        return NULL;
    }

    double nearest = INFINITY;
    int chosen = -1;
    entity3d *ret = NULL;
    for (int i = 0; i < c.count; i++) {
        entity3d *candidate;
        if (!entity_and_other_by_class(&c.contact[i].geom, dRayClass, NULL, &candidate))
            continue;
        if (!candidate || (has_body && candidate == e))
            continue;
        if (!entity3d_matches(candidate, ENTITY3D_ALIVE))
            continue;
        if (nearest > c.contact[i].geom.depth) {
            nearest = c.contact[i].geom.depth;
            chosen = i;
            ret = candidate;
        }
    }

    if (chosen >= 0) {
        if (contact)
            memcpy((void *)contact, (void *)&c.contact[chosen], sizeof(*contact));
        *distance = nearest;
    }

    dGeomDestroy(ray);
    return ret;
}

entity3d *phys_ray_cast2(struct phys *phys, entity3d *e, const vec3 start, const vec3 dir,
                         double *distance)
{
    return __phys_ray_cast(phys, e, start, dir, distance, NULL);
}

entity3d *phys_ray_cast(entity3d *e, const vec3 start, const vec3 dir, double *distance)
{
    if (!e->phys_body)
        return NULL;

    return phys_ray_cast2(e->phys_body->phys, e, start, dir, distance);
}

void phys_ground_entity(struct phys *phys, entity3d *e)
{
    static const vec3 down = { 0.0f, -1.0f, 0.0f };
    double distance = 1e6;
    vec3 start;

    transform_pos(&e->xform, start);
    if (e->phys_body)
        phys = e->phys_body->phys;
    // no world, nothing to stand on
    if (!phys)
        return;

    if (phys_ray_cast2(phys, e, start, down, &distance)) {
        vec3 off = { 0.0f, (float)-distance, 0.0f };
        entity3d_move(e, off);
    }
}

// =============================================================================
// [SECTION] Character ground contact
// =============================================================================

// The gap between the geometry's bottom and the feet, plus the 0.001 the
// feet stand above the ground; geometry that reaches below the feet stands
// on its own bottom instead, or the rays would have no length and the
// character would never land.
static double foot_distance(struct phys_body *body)
{
    double gap = body->yoffset - body->half_height;
    return (gap > 0.0 ? gap : 0.0) + 0.001;
}

// The ground rays reach twice the foot distance below the geometry.
static double ground_ray_length(struct phys_body *body)
{
    return 2.0 * foot_distance(body);
}

bool phys_body_ground_collide(struct phys_body *body, bool grounded)
{
    static const vec3 down = { 0.0f, -1.0f, 0.0f };
    entity3d *e = phys_body_entity(body);
    struct phys *phys = body->phys;
    auto *ch = (struct character *)e->priv;
    bool ret = false;

    if (!phys_body_has_body(body))
        return true;

    double f = foot_distance(body);

    struct contact c;
    phys_contact_surface(NULL, NULL, c.contact, PHYS_CONTACTS_MAX);
    c.count = 0;
    c.out_of_memory = false;
    dSpaceCollide2(body->geom, (dGeomID)phys->static_space, &c, got_contact);
    if (c.out_of_memory)
        contacts_dropped(phys, e, NULL);
    // In the air, a contact that is no ground (a wall, a plank's side) must
    // not hold the body: the motor's stop would keep it hanging there for
    // good. Gravity slides it down the face instead.
    bool side_contact = false;
    if (c.count) {
        dContactGeom *cg = &c.contact[0].geom;
        // the normal pushes the character's geom out of the ground
        double up = cg->g1 == body->geom ? cg->normal[1] : -cg->normal[1];
        if (up > 0.95) {
            vec3 off = { 0.0f, (float)(f + cg->depth), 0.0f };
            entity3d_move(e, off);
            ret = true;
        }
        if (ret || grounded)
            phys_body_stop(body);
        else
            side_contact = true;
    }

    const dReal *p = dGeomGetPosition(body->geom);
    float x = (float)p[0], y = (float)(p[1] - body->half_height), z = (float)p[2];
    float r = (float)body->radius;
    const vec3 origins[5] = {
        { x, y, z }, { x + r, y, z }, { x - r, y, z }, { x, y, z + r }, { x, y, z - r },
    };

    double distance = ground_ray_length(body);
    dContact contact;
    entity3d *hit = NULL;
    for (int i = 0; i < 5 && !hit; i++) {
        hit = __phys_ray_cast(phys, e, origins[i], down, &distance, &contact);
        if (ch)
            ch->collision = hit;
    }

    if (!hit)
        return ret;

    // Right after a take-off the feet are still at ground level: a body
    // on its way up has not landed.
    if (!grounded && dBodyGetLinearVel(body->body)[1] > 0.0)
        return false;

    double h = distance;
    if ((grounded && h > f) || h < f) {
        vec3 off = { 0.0f, (float)(f - h), 0.0f };
        entity3d_move(e, off);
    } else if (h > f) {
        return false;
    }

    // a landing beside a wall stops the body, as any landing does
    if (side_contact)
        phys_body_stop(body);
    phys_body_stick(body, &contact);
    return true;
}

bool phys_body_ground_under(struct phys_body *body, const vec3 pos, entity3d **ground)
{
    static const vec3 down = { 0.0f, -1.0f, 0.0f };

    if (ground)
        *ground = NULL;
    if (!phys_body_has_body(body))
        return true;

    // the centre ray of the ground test, from the body's bottom at `pos`
    vec3 start = { pos[0], (float)(pos[1] + body->yoffset - body->half_height), pos[2] };
    double distance = ground_ray_length(body);
    entity3d *e = phys_body_entity(body);
    entity3d *hit = __phys_ray_cast(body->phys, e, start, down, &distance, NULL);
    if (ground)
        *ground = hit;
    return hit != NULL;
}

void phys_body_stick(struct phys_body *body, dContact *contact)
{
    entity3d *e = phys_body_entity(body);
    struct phys *phys = body->phys;
    auto *ch = (struct character *)e->priv;

    if (!phys_body_has_body(body))
        return;

    // The joint holds the body (its first side) against the static world:
    // its normal must point from the ground up into the body.
    dContact c = *contact;
    if (c.geom.normal[1] < 0)
        for (int k = 0; k < 3; k++)
            c.geom.normal[k] = -c.geom.normal[k];

    if (ch)
        vec3_setup(ch->normal, (float)c.geom.normal[0], (float)c.geom.normal[1],
                   (float)c.geom.normal[2]);

    dJointID j = dJointCreateContact(phys->world, phys->contact_group, &c);
    dJointAttach(j, body->body, NULL);
}
