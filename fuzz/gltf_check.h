// fuzz/gltf_check.h: what the glTF targets check of a document they read.
//
// The reader promises that every cross reference it keeps is either absent
// or inside its array, that every valid view lies inside its buffer and
// every valid accessor inside its view. Every byte that element access
// hands out is read here, so the sanitizers see any that is not there; each
// mesh then goes through instantiation, which converts and checks its
// attributes up to where a pipeline is needed (the targets have none). Its
// refusals are kept for the target to turn into text once the document is
// freed, as the level loader frees it before it hands an error on.
#pragma once

#include "fuzz/fuzz.h"

#include "core/gltf.h"
#include "core/memory.h"

#include <climits>
#include <vector>

static inline unsigned fuzz_touch(const void *p, size_t len)
{
    const auto *b = (const unsigned char *)p;
    unsigned sum = 0;
    for (size_t i = 0; i < len; i++)
        sum += b[i];
    return sum;
}

// What was read goes here, so that no read is optimised away.
static volatile unsigned fuzz_gltf_sink;

static inline void fuzz_gltf_check(struct gltf_data *gd, std::vector<cerr> *refusals)
{
    unsigned sum = 0;
    size_t nr_nodes = darray_count(gd->nodes);

    FUZZ_CHECK(darray_count(gd->buffers) == darray_count(gd->bufsz));
    darray_for_each(bv, gd->bufviews) {
        if (!bv->valid)
            continue;
        FUZZ_CHECK(bv->buffer < darray_count(gd->buffers) && gd->buffers.elems[bv->buffer]);
        size_t bufsz = gd->bufsz.elems[bv->buffer];
        FUZZ_CHECK(bv->offset <= bufsz && bv->length <= bufsz - bv->offset);
        sum += fuzz_touch((char *)gd->buffers.elems[bv->buffer] + bv->offset, bv->length);
    }

    for (int i = 0; i < (int)darray_count(gd->accessors); i++) {
        struct gltf_accessor *acc = gltf_accessor(gd, i);
        if (!acc)
            continue;
        FUZZ_CHECK(acc->count >= 1 && gltf_type_size(acc->comptype));
        const auto *buf = (const unsigned char *)gltf_accessor_buf(gd, i);
        FUZZ_CHECK(buf);
        size_t stride = gltf_accessor_stride(gd, i);
        size_t elsz = data_comp_count(acc->type) * gltf_type_size(acc->comptype);
        FUZZ_CHECK(stride >= elsz);
        for (size_t el = 0; el < acc->count; el++)
            sum += fuzz_touch(buf + el * stride, elsz);
        // The component past the view's end is refused, the one before it given.
        size_t comps = (gltf_accessor_sz(gd, i) - acc->offset) / gltf_type_size(acc->comptype);
        FUZZ_CHECK(!gltf_accessor_element(gd, i, comps));
        if (comps)
            sum += fuzz_touch(gltf_accessor_element(gd, i, comps - 1), gltf_type_size(acc->comptype));
    }

    darray_for_each(node, gd->nodes)
        for (unsigned int c = 0; c < node->nr_children; c++)
            FUZZ_CHECK(node->children[c] >= 0 && (size_t)node->children[c] < nr_nodes);
    FUZZ_CHECK(gd->root_node < (int)nr_nodes);

    for (int s = 0; s < (int)darray_count(gd->skins); s++) {
        struct gltf_skin *skin = &gd->skins.elems[s];
        if (!skin->valid)
            continue;
        FUZZ_CHECK(skin->nr_joints >= 1 && skin->invmxs && skin->nr_nodes == nr_nodes);
        for (unsigned int j = 0; j < skin->nr_joints; j++) {
            FUZZ_CHECK(skin->joints[j] >= 0 && (size_t)skin->joints[j] < nr_nodes);
            FUZZ_CHECK(gltf_skin_node_to_joint(gd, s, skin->joints[j]) == (int)j);
        }
        sum += fuzz_touch(skin->invmxs, skin->nr_joints * sizeof(mat4x4));
    }

    for (unsigned int t = 0; t < gd->nr_texs; t++) {
        FUZZ_CHECK(gd->texs[t] == UINT_MAX || gd->texs[t] < darray_count(gd->images));
        struct gltf_bufview *bv = gltf_bufview_tex(gd, (int)t);
        FUZZ_CHECK(!bv || (bv >= gd->bufviews.elems &&
                           bv < gd->bufviews.elems + darray_count(gd->bufviews)));
    }

    gltf_root_mesh(gd);
    gltf_mesh_by_name(gd, "collision");
    for (int m = 0; m < gltf_get_meshes(gd); m++) {
        FUZZ_CHECK(gltf_mesh_name(gd, m));
        gltf_mesh_skin(gd, m);

        // Texture bytes, as the model's texture loader gets them.
#define TOUCH_TEXTURE(x)                                                    \
        if (gltf_has_##x(gd, m) && gltf_##x(gd, m))                         \
            sum += fuzz_touch(gltf_##x(gd, m), gltf_##x##sz(gd, m));
        GLTF_MATERIAL_TEXTURES(TOUCH_TEXTURE)
#undef TOUCH_TEXTURE

        float *vx = NULL, *tx = NULL, *norm = NULL;
        unsigned short *idx = NULL;
        size_t vxsz = 0, idxsz = 0, txsz = 0, normsz = 0;
        gltf_mesh_data(gd, m, &vx, &vxsz, &idx, &idxsz, &tx, &txsz, &norm, &normsz);
        sum += fuzz_touch(vx, vx ? vxsz : 0) + fuzz_touch(idx, idx ? idxsz : 0) +
               fuzz_touch(tx, tx ? txsz : 0) + fuzz_touch(norm, norm ? normsz : 0);
        mem_free(vx);
        mem_free(idx);
        mem_free(tx);
        mem_free(norm);

        // Without a pipeline no model is made: only a refusal can come back.
        cerr err = gltf_instantiate_one(gd, m);
        FUZZ_CHECK(cerr_failed(err));
        refusals->push_back(err);
    }
    fuzz_gltf_sink = sum;
}

// The end of a target's run: check a document read with outcome err (its
// input already freed), free it and turn every error into text, as the
// level loader frees the document before it hands an error on.
static inline void fuzz_gltf_finish(struct gltf_data *gd, cerr err)
{
    fuzz_format(err);

    std::vector<cerr> refusals;
    if (!cerr_failed(err))
        fuzz_gltf_check(gd, &refusals);

    gltf_free(gd);
    for (const cerr &r : refusals)
        fuzz_format(r);
}
