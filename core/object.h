// core/object: reference-counted objects and their classes.
//
// Every object embeds a `struct ref` pointing at its type's `struct ref_class`
// (name, make and drop operations, size, where the ref sits, live count).
// Heap objects start with count 1; -1 marks a static object and -2 one
// embedded in another record: neither is ever freed here.
//
// Depends on core/logger, core/memory, core/util, core/error, core/ui-debug
// and core/ui-imgui (the live-object panel).
#pragma once

#include "core/error.h"
#include "core/logger.h"
#include "core/memory.h"
#include "core/util.h"

#include <cstddef>

// -- types ------------------------------------------------------------------

struct ref_class;

struct ref {
    struct ref_class    *refclass;
    int                 count;
    bool                consume;    // the next ref_get takes over the creation reference
};

typedef cerr (*make_t)(struct ref *ref, void *opts);
typedef void (*drop_t)(struct ref *ref);

struct ref_class {
    struct list     entry;
    const char      *name;
    make_t          make;
    drop_t          drop;
    size_t          size;
    size_t          offset;
    unsigned long   nr_active;
};

// The classes that have had a heap object, in order of their first object.
extern struct list ref_classes;

#define REF_STATIC   -1
#define REF_EMBEDDED -2

// Define a type's class record from its tag: struct T with a `ref` member,
// T_make and T_drop.
#define DEFINE_REFCLASS2(T)                                                 \
    struct ref_class ref_class_##T = {                                      \
        .entry     = LIST_INIT(ref_class_##T.entry),                        \
        .name      = "struct " #T,                                          \
        .make      = T##_make,                                              \
        .drop      = T##_drop,                                              \
        .size      = sizeof(struct T),                                      \
        .offset    = offsetof(struct T, ref),                               \
        .nr_active = 0,                                                     \
    }
// The same for a type without a make operation.
#define DEFINE_REFCLASS_NOMAKE(T)                                           \
    struct ref_class ref_class_##T = {                                      \
        .entry     = LIST_INIT(ref_class_##T.entry),                        \
        .name      = "struct " #T,                                          \
        .make      = NULL,                                                  \
        .drop      = T##_drop,                                              \
        .size      = sizeof(struct T),                                      \
        .offset    = offsetof(struct T, ref),                               \
        .nr_active = 0,                                                     \
    }
#define DECLARE_REFCLASS(T) extern struct ref_class ref_class_##T

// -- functions --------------------------------------------------------------

// Register a new heap object with its class.
void ref_class_add(struct ref *ref);
// Test whether a class is not yet in ref_classes.
bool ref_class_needs_init(struct ref_class *rc);
// Link a class into ref_classes.
void ref_class_init_lazy(struct ref_class *rc);
// Count one live object of the class less.
void ref_class_unuse(struct ref *ref);
// Destroy an object that nobody holds any more.
void _ref_drop(struct ref *ref);
// Release a reference that must be the last one.
void _ref_put_last(struct ref *ref);

// -- inline operations ------------------------------------------------------

// Give a new heap object its creation reference.
static inline void ref_init(struct ref *ref)
{
    ref->count = 1;
    ref_class_add(ref);
}

// Return the class name of an object.
static inline const char *_ref_name(struct ref *ref)
{
    return ref->refclass->name;
}

// Test for a static or embedded object.
static inline bool ref_is_static(struct ref *ref)
{
    return ref->count == REF_STATIC || ref->count == REF_EMBEDDED;
}

// Mark an object as embedded in another record.
static inline void _ref_embed(struct ref *ref)
{
    ref->count = REF_EMBEDDED;
}

// Return the object that embeds a reference.
static inline void *ref_obj(struct ref *ref)
{
    return (char *)ref - ref->refclass->offset;
}

// Take a reference; false when the object cannot be shared.
static inline bool __ref_get(struct ref *ref)
{
    if (ref_is_static(ref)) {
        log_err("ref_get() on static object %s\n", _ref_name(ref));
        return false;
    }

    if (!ref->count)
        return false;

    if (ref->consume) {
        ref->consume = false;
        return true;
    }

    ref->count++;
    return true;
}

// Release a reference; the last one destroys the object.
static inline void _ref_put(struct ref *ref)
{
    if (ref_is_static(ref)) {
        log_err("ref_put() on static object %s\n", _ref_name(ref));
        return;
    }

    if (!--ref->count)
        _ref_drop(ref);
}

// -- creation ---------------------------------------------------------------

template <typename T, typename O>
static inline cres_t<T *> _ref_new_checked(struct ref_class *rc, const O &opts, int line,
                                           const char *file)
{
    void *obj = _mem_alloc(file, rc->size, alloc_params{ .zero = 1 });
    if (!obj)
        return cres_t<T *>{ .err = _cerr_make(CERR_NOMEM, line, file), .val = NULL };

    struct ref *ref = (struct ref *)((char *)obj + rc->offset);
    ref->refclass = rc;
    ref_init(ref);

    if (rc->make) {
        cerr err = rc->make(ref, (void *)&opts);
        if (cerr_failed(err)) {
            ref_class_unuse(ref);
            _mem_free(file, obj, free_params{});
            return cres_t<T *>{ .err = err, .val = NULL };
        }
    }

    return cres_t<T *>{ .err = _cerr_make(CERR_OK, line, file), .val = (T *)obj };
}

template <typename O>
static inline cerr _ref_embed_make(struct ref_class *rc, void *obj, const O &opts)
{
    memset(obj, 0, rc->size);

    struct ref *ref = (struct ref *)((char *)obj + rc->offset);
    ref->refclass = rc;
    _ref_embed(ref);

    if (rc->make)
        return rc->make(ref, (void *)&opts);

    return cerr_ok();
}

// -- call forms -------------------------------------------------------------

// Create a heap object of type T from designated options; a cres of T *.
#define ref_new_checked(T, ...) \
    _ref_new_checked<struct T>(&ref_class_##T, T##_init_options{ __VA_ARGS__ }, __LINE__, __FILE__)
// Create a heap object of type T; NULL on any failure.
#define ref_new(T, ...) (ref_new_checked(T, __VA_ARGS__).val)
// Set up an object of type T embedded in another record.
#define ref_embed_make(T, obj, ...) \
    _ref_embed_make(&ref_class_##T, (void *)(obj), T##_init_options{ __VA_ARGS__ })

#define ref_get(obj) __ref_get(&(obj)->ref)
#define ref_put(obj) _ref_put(&(obj)->ref)
#define ref_put_last(obj) _ref_put_last(&(obj)->ref)
#define ref_drop(ref) _ref_drop(ref)
#define ref_embed(obj) _ref_embed(&(obj)->ref)
#define ref_name(obj) _ref_name(&(obj)->ref)

// -- debug panel: object classes --------------------------------------------

// Draw the "memory" debug panel: the object classes and their live objects.
void memory_debug(void);
