// A small lit scene for the engine's standard pipeline: a grey ground plane,
// a red unit cube standing on it, a green emissive cube, optionally a field of
// further cubes, optionally a field of small blue ones, one shadow-casting
// directional light and the first camera looking down at the cube. Shared by the whole-scene tests and the pipeline
// benchmark, which draw it through the engine's main pipeline.
//
// The red cube spans x and z from -0.5 to 0.5 and y from 0 to 1; the light
// shines along (1, -1, 0), so its shadow falls on the ground from x = 0.5 to
// x = 1.5 with z within the cube's.
#pragma once

#include "core/camera.h"
#include "core/light.h"
#include "core/linmath.h"
#include "core/mesh.h"
#include "core/model.h"
#include "core/pipeline.h"
#include "core/primitives.h"
#include "core/scene.h"
#include "core/transform.h"
#include "core/vorn.h"

#include <cmath>

struct pipeline_scene {
    struct entity3d     *ground;
    struct entity3d     *cube;
    struct entity3d     *emitter;
    struct model3dtx    *ground_txm;
    unsigned int        nr_entities;
};

// A textured model of one colour on a model; NULL when it cannot be made.
static inline struct model3dtx *pipeline_scene_txm(struct model3d *m, unsigned char r,
                                                   unsigned char g, unsigned char b,
                                                   const unsigned char *normal = nullptr)
{
    unsigned char color[4] = { r, g, b, 255 };
    unsigned char nmap[3] = { 0, 0, 0 };
    if (normal) {
        nmap[0] = normal[0];
        nmap[1] = normal[1];
        nmap[2] = normal[2];
    }
    struct model3dtx *txm = ref_new(model3dtx, .model = m, .texture_buffer = color,
                                    .normal_buffer = normal ? nmap : nullptr,
                                    .texture_width = 1, .texture_height = 1,
                                    .normal_width = normal ? 1 : 0,
                                    .normal_height = normal ? 1 : 0,
                                    .roughness = 1.0f,
                                    .texture_format = TEX_FMT_RGBA8);
    ref_put(m);
    return txm;
}

// A ground plane of a side, facing up, with tangents for normal maps.
static inline struct model3d *pipeline_scene_plane(struct shader_prog *prog, float side)
{
    float h = side / 2.0f;
    float vx[] = { -h, 0, -h,  -h, 0, h,  h, 0, h,  h, 0, -h };
    float tx[] = { 0, 0,  0, 1,  1, 1,  1, 0 };
    float norm[] = { 0, 1, 0,  0, 1, 0,  0, 1, 0,  0, 1, 0 };
    float tangent[] = { 1, 0, 0, 1,  1, 0, 0, 1,  1, 0, 0, 1,  1, 0, 0, 1 };
    unsigned short idx[] = { 0, 1, 2, 0, 2, 3 };

    struct mesh *mesh = ref_new(mesh, .name = "ground");
    if (!mesh)
        return nullptr;
    bool ok = !cerr_failed(mesh_attr_dup(mesh, MESH_VX, vx, 12, 4)) &&
              !cerr_failed(mesh_attr_dup(mesh, MESH_TX, tx, 8, 4)) &&
              !cerr_failed(mesh_attr_dup(mesh, MESH_NORM, norm, 12, 4)) &&
              !cerr_failed(mesh_attr_dup(mesh, MESH_TANGENT, tangent, 16, 4)) &&
              !cerr_failed(mesh_attr_dup(mesh, MESH_IDX, idx, 2, 6));
    struct model3d *m = ok ? ref_new(model3d, .name = "ground", .prog = prog, .mesh = mesh) :
                             nullptr;
    ref_put(mesh);
    return m;
}

// One entity of a textured model at a position; the scene's queue keeps it.
static inline struct entity3d *pipeline_scene_place(struct model3dtx *txm, float x, float y,
                                                    float z)
{
    struct entity3d *e = ref_new(entity3d, .txmodel = txm);
    if (!e)
        return nullptr;
    vec3 pos = { x, y, z };
    entity3d_position(e, pos);
    return e;
}

// Point the first camera from a position with a pitch and yaw in degrees.
static inline void pipeline_scene_camera(struct scene *s, const vec3 pos, float pitch, float yaw)
{
    struct camera *cam = &s->cameras[0];
    vec3 angles = { pitch, yaw, 0.0f };
    transform_set_pos(&cam->xform, pos);
    transform_set_angles(&cam->xform, angles, true);
    transform_set_updated(&cam->xform);
}

// Fill the engine's scene; extra cubes stand in a grid behind the red one.
// False when something cannot be made.
static inline bool pipeline_scene_build(struct vorn_context *ctx, struct pipeline_scene *ps,
                                        unsigned int extra_cubes = 0)
{
    *ps = {};
    struct scene *s = vorn_get_scene(ctx);
    pipeline *pl = vorn_get_pipeline(ctx);
    if (!pl)
        return false;

    cres(struct shader_prog *) prog = pipeline_shader_find_get(pl, "model");
    if (cerr_failed(prog.err))
        return false;

    struct model3d *plane = pipeline_scene_plane(prog.val, 40.0f);
    struct model3d *cube = model3d_new_cube(prog.val, false);
    struct model3d *emitter = model3d_new_cube(prog.val, false);
    ref_put(prog.val);
    if (!plane || !cube || !emitter)
        return false;

    struct model3dtx *ground_txm = pipeline_scene_txm(plane, 128, 128, 128);
    struct model3dtx *cube_txm = pipeline_scene_txm(cube, 200, 30, 30);
    struct model3dtx *emitter_txm = pipeline_scene_txm(emitter, 30, 220, 30);
    if (!ground_txm || !cube_txm || !emitter_txm)
        return false;
    scene_add_model(s, ground_txm);
    scene_add_model(s, cube_txm);
    scene_add_model(s, emitter_txm);
    ps->ground_txm = ground_txm;

    ps->ground = pipeline_scene_place(ground_txm, 0.0f, 0.0f, 0.0f);
    ps->cube = pipeline_scene_place(cube_txm, -0.5f, 0.0f, -0.5f);
    ps->emitter = pipeline_scene_place(emitter_txm, -3.0f, 0.0f, -0.5f);
    if (!ps->ground || !ps->cube || !ps->emitter)
        return false;
    ps->emitter->bloom_intensity = -3.0f;
    ps->emitter->bloom_threshold = 0.05f;
    ps->nr_entities = 3;

    for (unsigned int i = 0; i < extra_cubes; i++) {
        float x = -6.0f + 2.0f * (float)(i % 7);
        float z = -4.0f - 2.0f * (float)(i / 7);
        if (!pipeline_scene_place(cube_txm, x, 0.0f, z))
            return false;
        ps->nr_entities++;
    }

    struct light *light = &s->light;
    if (!light->nr_lights && cerr_failed(light_get(light).err))
        return false;
    const float color[3] = { 1.5f, 1.5f, 1.5f };
    const float dir[3] = { 1.0f, -1.0f, 0.0f };
    const float pos[3] = { -50.0f, 50.0f, 0.0f };
    const float ambient[3] = { 0.1f, 0.1f, 0.1f };
    const float tint[3] = { 0.1f, 0.1f, 0.1f };
    light_set_color(light, 0, color);
    light_set_pos(light, 0, pos);
    light_set_directional(light, 0, true);
    for (int i = 0; i < 3; i++)
        light->dir[i] = dir[i];
    light_set_ambient(light, ambient);
    light_set_shadow_tint(light, tint);

    vec3 cam_pos = { 1.5f, 4.0f, 6.0f };
    pipeline_scene_camera(s, cam_pos, -30.0f, 15.0f);
    return true;
}

// Add a square field of small cubes, 0.15 m each, 0.4 m apart, round the
// red cube: many instances of one model. False when one cannot be made.
static inline bool pipeline_scene_field(struct vorn_context *ctx, struct pipeline_scene *ps,
                                        unsigned int count)
{
    if (!count)
        return true;
    pipeline *pl = vorn_get_pipeline(ctx);
    cres(struct shader_prog *) prog = pipeline_shader_find_get(pl, "model");
    if (cerr_failed(prog.err))
        return false;
    struct model3d *cube = model3d_new_cube(prog.val, false);
    ref_put(prog.val);
    if (!cube)
        return false;
    struct model3dtx *txm = pipeline_scene_txm(cube, 30, 30, 200);
    if (!txm)
        return false;
    scene_add_model(vorn_get_scene(ctx), txm);

    unsigned int side = (unsigned int)ceil(sqrt((double)count));
    for (unsigned int i = 0; i < count; i++) {
        float x = 0.4f * ((float)(i % side) - (float)(side - 1) / 2.0f);
        float z = 0.4f * ((float)(i / side) - (float)(side - 1) / 2.0f);
        struct entity3d *e = pipeline_scene_place(txm, x, 0.0f, z);
        if (!e)
            return false;
        entity3d_scale(e, 0.15f);
        ps->nr_entities++;
    }
    return true;
}

// Bring entities, cameras and the light's cascades up to date for a frame.
static inline void pipeline_scene_update(struct vorn_context *ctx)
{
    struct scene *s = vorn_get_scene(ctx);
    scene_update(s);
    scene_cameras_calc(s);
}

// Project a world point with the first camera: (u, v) in 0..1 with v = 0 at
// the top of the image; false behind the camera.
static inline bool pipeline_scene_project(struct vorn_context *ctx, float x, float y, float z,
                                          float *u, float *v)
{
    struct camera *cam = &vorn_get_scene(ctx)->cameras[0];
    mat4x4 pv;
    mat4x4_mul(pv, cam->view.main.proj_mx, cam->view.main.view_mx);
    vec4 p = { x, y, z, 1.0f };
    vec4 clip;
    mat4x4_mul_vec4(clip, pv, p);
    if (!(clip[3] > 0.0f))
        return false;
    *u = clip[0] / clip[3] * 0.5f + 0.5f;
    *v = 0.5f - clip[1] / clip[3] * 0.5f;
    return true;
}
