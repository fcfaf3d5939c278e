// Finding a scene's entities by name, for tests that act on one of them.
#pragma once

#include "core/model.h"
#include "core/scene.h"

#include <cstring>

// The first live entity of the scene's queue named name, or NULL.
static inline entity3d *scene_live_entity_named(struct scene *s, const char *name)
{
    struct model3dtx *txm;
    list_for_each_entry(txm, &s->mq.txmodels, entry) {
        entity3d *e;
        list_for_each_entry(e, &txm->entities, entry)
            if (entity3d_matches(e, ENTITY3D_ALIVE) && !strcmp(entity_name(e), name))
                return e;
    }
    return nullptr;
}
