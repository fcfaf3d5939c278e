// An entity with only what moving, targeting and the shadow fit read: its
// owner, transform, world box centre, scale and its model's box. Nothing is
// made through the model classes, so nothing needs releasing.
#pragma once

#include "core/model.h"
#include "core/transform.h"

#include <cstring>

struct bare_entity {
    struct model3d      model;
    struct model3dtx    txmodel;
    entity3d            e;

    bare_entity(vec3 const model_min, vec3 const model_max, float scale = 1.0f)
    {
        memset((void *)this, 0, sizeof(*this));
        vec3_dup(model.aabb[0], model_min);
        vec3_dup(model.aabb[1], model_max);
        txmodel.model = &model;
        e.txmodel = &txmodel;
        e.scale = scale;
        transform_init(&e.xform);
    }
};
