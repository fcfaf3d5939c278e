// core/util: small building blocks every module uses.
//
// [SECTION] Time and scalar helpers
// [SECTION] Lists
// [SECTION] Dynamic arrays
// [SECTION] Hash map
// [SECTION] Bitmap
// [SECTION] Strings and paths
// [SECTION] Exit handlers and scope-exit release
// [SECTION] Bounding boxes of vertex arrays
//
// Depends on core/memory, core/error and core/linmath; nothing here logs
// (through core/logger) except the dynamic arrays' consistency check.
#pragma once

#include "core/error.h"
#include "core/linmath.h"
#include "core/memory.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <time.h>
#include <type_traits>

typedef unsigned char uchar;

// -- [SECTION] Time and scalar helpers --------------------------------------

// Subtract the earlier reading from the later one, borrowing at most once.
static inline void timespec_diff(const struct timespec *a, const struct timespec *b,
                                 struct timespec *res)
{
    if (b->tv_nsec - a->tv_nsec < 0) {
        res->tv_sec  = b->tv_sec - a->tv_sec - 1;
        res->tv_nsec = b->tv_nsec - a->tv_nsec + 1000000000;
    } else {
        res->tv_sec  = b->tv_sec - a->tv_sec;
        res->tv_nsec = b->tv_nsec - a->tv_nsec;
    }
}

// Test a clock reading for anything but zero.
static inline bool timespec_nonzero(const struct timespec *ts)
{
    return ts->tv_sec || ts->tv_nsec;
}

// Clamp an int to [lo, hi]; the upper bound is tested first.
static inline int clamp(int x, int lo, int hi)
{
    if (x > hi)
        return hi;
    if (x < lo)
        return lo;
    return x;
}

// Clamp a float to [lo, hi]; NaN passes through.
static inline float clampf(float x, float lo, float hi)
{
    if (x > hi)
        return hi;
    if (x < lo)
        return lo;
    return x;
}

// Convert degrees to radians, computing in double.
static inline float to_radians(float deg)
{
    return (float)((double)deg * 3.141592653589793 / 180.0);
}

// Convert radians to degrees, computing in double.
static inline float to_degrees(float rad)
{
    return (float)((double)rad / 3.141592653589793 * 180.0);
}

// Mark a path no valid value takes: report where, then trap.
#define vorn_unreachable() do {                                             \
        fprintf(stderr, "unreachable code reached at %s:%d\n", __FILE__, __LINE__); \
        __builtin_trap();                                                   \
    } while (0)

// -- [SECTION] Lists --------------------------------------------------------

// A link of a circular doubly linked list; also serves as the list's head.
struct list {
    struct list *prev;
    struct list *next;
};

// A statically initialised empty head or unlinked entry.
#define LIST_INIT(name) { &(name), &(name) }
#define DECLARE_LIST(name) struct list name = LIST_INIT(name)

// Make a list empty (or an entry unlinked).
static inline void list_init(struct list *list)
{
    list->prev = list;
    list->next = list;
}

// Test whether a head has no entries, or an entry is in no list.
static inline bool list_empty(const struct list *list)
{
    if (list->next != list)
        return false;
    return list->prev == list;
}

// Link an entry right after the anchor (first, with a head as anchor).
static inline void list_prepend(struct list *anchor, struct list *entry)
{
    entry->next       = anchor->next;
    entry->prev       = anchor;
    anchor->next->prev = entry;
    anchor->next       = entry;
}

// Link an entry right before the anchor (last, with a head as anchor).
static inline void list_append(struct list *anchor, struct list *entry)
{
    entry->next        = anchor;
    entry->prev        = anchor->prev;
    anchor->prev->next = entry;
    anchor->prev       = entry;
}

// Unlink an entry and leave it linked to itself.
static inline void list_del(struct list *entry)
{
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
    list_init(entry);
}

#define container_of(node, type, member) \
    ((type *)((char *)(node) - offsetof(type, member)))

#define __list_entry_type(pos) std::remove_reference_t<decltype(*(pos))>

#define list_first_entry(head, type, member) container_of((head)->next, type, member)
#define list_last_entry(head, type, member) container_of((head)->prev, type, member)
#define list_next_entry(pos, member) \
    container_of((pos)->member.next, __list_entry_type(pos), member)
#define list_prev_entry(pos, member) \
    container_of((pos)->member.prev, __list_entry_type(pos), member)

// Walk a list; the body must not unlink the current entry.
#define list_for_each_entry(pos, head, member)                               \
    for (pos = list_first_entry(head, __list_entry_type(pos), member);      \
         &pos->member != (head);                                            \
         pos = list_next_entry(pos, member))

// Walk a list; the body may unlink and free the current entry.
#define list_for_each_entry_safe(pos, spare, head, member)                   \
    for (pos = list_first_entry(head, __list_entry_type(pos), member),      \
         spare = list_next_entry(pos, member);                              \
         &pos->member != (head);                                            \
         pos = spare, spare = list_next_entry(spare, member))

// -- [SECTION] Dynamic arrays -----------------------------------------------

// A growable array of fixed-size elements; storage is exactly what the
// elements need while growing, and NULL while empty.
struct darray {
    void        *array;
    size_t      elsz;
    size_t      nr_el;
    const char  *mod;
};

// Resize to a count; new elements are zeroed. NULL when empty or on failure.
void *_darray_resize(struct darray *da, size_t nr_el);
// Free the storage and empty the array.
void _darray_clearout(struct darray *da);
// Append a zeroed element; NULL on failure.
void *_darray_add(struct darray *da);
// Insert a zeroed element at an index not past the count; NULL on failure.
void *_darray_insert(struct darray *da, size_t idx);
// Delete the element at an index below the count ((size_t)-1: the last one).
void _darray_delete(struct darray *da, size_t idx);

// Return the element at an index, or NULL past the end.
static inline void *_darray_get(struct darray *da, size_t idx)
{
    if (idx >= da->nr_el)
        return NULL;
    return (char *)da->array + idx * da->elsz;
}

// Return the element count.
static inline size_t _darray_count(struct darray *da)
{
    return da->nr_el;
}

// A typed dynamic array: `elems` views the storage as an array of T.
template <typename T>
union darray_of {
    struct darray base;
    T *elems;
};

#define darray(T, name) darray_of<T> name

#define darray_init(da) do {                        \
        (da).base.elsz  = sizeof(*(da).elems);      \
        (da).base.nr_el = 0;                        \
        (da).base.mod   = __FILE__;                 \
        (da).elems      = NULL;                     \
    } while (0)

#define darray_resize(da, nr) ((decltype((da).elems))_darray_resize(&(da).base, (nr)))
#define darray_clearout(da) _darray_clearout(&(da).base)
#define darray_add(da) ((decltype((da).elems))_darray_add(&(da).base))
#define darray_insert(da, idx) ((decltype((da).elems))_darray_insert(&(da).base, (idx)))
#define darray_delete(da, idx) _darray_delete(&(da).base, (size_t)(idx))
#define darray_get(da, idx) ((decltype((da).elems))_darray_get(&(da).base, (idx)))
#define darray_count(da) _darray_count(&(da).base)

// Walk a typed array; the body must not add, insert or delete.
#define darray_for_each(pos, da)                                            \
    for (auto *pos = darray_get(da, 0);                                     \
         pos && pos != (da).elems + (da).base.nr_el; pos++)

// -- [SECTION] Hash map -----------------------------------------------------

// Pointers kept under unsigned keys; walks follow insertion order.
struct hashmap {
    struct list     *buckets;
    struct list     list;
    size_t          nr_buckets;
    unsigned long   (*hash)(struct hashmap *hm, unsigned int key);
};

// Set up a map with a power-of-two bucket count.
cerr hashmap_init(struct hashmap *hm, size_t nr_buckets);
// Release the map's entries and buckets; the values are not touched.
void hashmap_done(struct hashmap *hm);
// Store a value under a new key; an existing key is never replaced.
cerr hashmap_insert(struct hashmap *hm, unsigned int key, void *value);
// Find the value stored under a key.
cres_voidp hashmap_find(struct hashmap *hm, unsigned int key);
// Remove a key, if present.
void hashmap_delete(struct hashmap *hm, unsigned int key);
// Call a function for every value, oldest first.
void hashmap_for_each(struct hashmap *hm, void (*cb)(void *value, void *data), void *data);

// -- [SECTION] Bitmap -------------------------------------------------------

// A fixed-size bit set in 64-bit words.
struct bitmap {
    unsigned long   *mask;
    size_t          nr_words;
};

// Set up a bitmap of at least nr_bits bits, all clear; NULL mask on failure.
void bitmap_init(struct bitmap *b, size_t nr_bits);
// Release the words.
void bitmap_done(struct bitmap *b);
// Set a bit; bits past the capacity are ignored.
void bitmap_set(struct bitmap *b, unsigned int bit);
// Clear a bit; bits past the capacity are ignored.
void bitmap_clear(struct bitmap *b, unsigned int bit);
// Test a bit; bits past the capacity are clear.
bool bitmap_is_set(struct bitmap *b, unsigned int bit);
// Find the lowest set bit.
cres_int bitmap_find_first_set(struct bitmap *b);
// Find the lowest clear bit.
cres_int bitmap_find_first_unset(struct bitmap *b);
// Set the lowest clear bit and return it.
cres_int bitmap_set_lowest(struct bitmap *b);
// Test whether every bit set in b is set in a.
bool bitmap_includes(struct bitmap *a, struct bitmap *b);

// -- [SECTION] Strings and paths --------------------------------------------

// Join path parts (a NULL-terminated array) with single slashes.
cerr path_joinv(char *buf, size_t size, const char *const *parts);

// Remove trailing slashes, keeping at least one character.
static inline void str_trim_slashes(char *str)
{
    if (!str)
        return;
    size_t len = strlen(str);
    while (len > 1 && str[len - 1] == '/')
        str[--len] = '\0';
}

// Write the parent of a path into a buffer.
cerr path_parent(char *buf, size_t size, const char *path);

// Test whether a (trimmed) path has a parent.
static inline bool path_has_parent(const char *path)
{
    if (!path || !*path)
        return false;
    const char *slash = strrchr(path, '/');
    if (!slash)
        return false;
    if (slash == path && !slash[1])
        return false;
    return true;
}

// Return the text after a path's last slash.
static inline const char *str_basename(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Test whether a string ends in a suffix.
static inline bool str_endswith(const char *str, const char *sfx)
{
    size_t len = strlen(str), slen = strlen(sfx);
    if (slen > len)
        return false;
    return !memcmp(str + len - slen, sfx, slen);
}

// Test whether a string ends in a suffix, ignoring the case of letters.
static inline bool str_endswith_nocase(const char *str, const char *sfx)
{
    size_t len = strlen(str), slen = strlen(sfx);
    if (slen > len)
        return false;
    return !strncasecmp(str + len - slen, sfx, slen);
}

// Read a boolean word: a leading non-zero digit, "on", "yes" or "true".
static inline bool strtobool(const char *s)
{
    if (!s || !*s)
        return false;
    if (*s >= '1' && *s <= '9')
        return true;
    return !strcasecmp(s, "on") || !strcasecmp(s, "yes") || !strcasecmp(s, "true");
}

// Advance over whitespace.
static inline const char *skip_space(const char *pos)
{
    while (*pos && isspace((unsigned char)*pos))
        pos++;
    return pos;
}

// Advance to the end of the line (the newline or the terminator).
static inline const char *skip_to_eol(const char *pos)
{
    while (*pos && *pos != '\n')
        pos++;
    return pos;
}

// Advance to the first non-blank character after the end of the line.
static inline const char *skip_to_new_line(const char *pos)
{
    pos = skip_to_eol(pos);
    if (*pos)
        pos = skip_space(pos);
    return pos;
}

// Copy a memory block into a new allocation; NULL on failure.
void *memdup(const void *x, size_t size);
// Fletcher-32 over little-endian 16-bit words; an odd tail byte is zero-padded.
uint32_t fletcher32(const unsigned short *data, size_t size);

// -- [SECTION] Exit handlers and scope-exit release -------------------------

typedef void (*exit_handler_fn)(int status);

// Register a function to run once at teardown or process exit.
cerr exit_cleanup(exit_handler_fn fn);
// Run every registered handler, first registered first, and forget them.
void exit_cleanup_run(int status);

// Declare a variable released by `fn` when its scope ends. A variable that
// only hands its value to the release is used all the same: GCC knows it,
// clang needs telling.
#define CU(fn) __attribute__((cleanup(fn), unused))

// Close an owned descriptor (negative values are no descriptor).
void cleanup__fd(int *fd);
// Close a stream, if any.
void cleanup__FILEp(FILE **fp);
// Free a block from mem_alloc.
void cleanup__voidp(void **p);
// Free a string from mem_alloc.
void cleanup__charp(char **p);
// Free a byte block from mem_alloc.
void cleanup__ucharp(uchar **p);

// -- [SECTION] Bounding boxes of vertex arrays ------------------------------
//
// A box is vec3[2]: minimum corner, then maximum corner. A vertex array is
// floats with X, Y, Z first in every vertex, `stride` bytes apart (0 means
// 12, packed). An empty array leaves the box empty: min +inf, max -inf.

// Compute the box of a vertex array, each position first carried through
// trans (with the perspective divide) when trans is not NULL.
void vertex_array_xlate_aabb_calc(vec3 *aabb, const float *arr, size_t arrsz, size_t stride,
                                  mat4x4 const trans);
// Move the positions so the origin sits at the bottom centre of the box
// (which holds the array's box on entry), then recompute the box.
void vertex_array_fix_origin(float *arr, size_t arrsz, size_t stride, vec3 *aabb);

// Compute the box of a vertex array as it is.
static inline void vertex_array_aabb_calc(vec3 *aabb, const float *arr, size_t arrsz,
                                          size_t stride)
{
    vertex_array_xlate_aabb_calc(aabb, arr, arrsz, stride, NULL);
}

// Write the centre of a box.
static inline void aabb_center(const vec3 *aabb, vec3 center)
{
    vec3_sub(center, aabb[1], aabb[0]);
    vec3_scale(center, center, 0.5f);
    vec3_add(center, center, aabb[0]);
}

// Tell whether a point lies in a box, faces included; NaN is never inside.
static inline bool aabb_point_is_inside(const vec3 *aabb, const vec3 point)
{
    for (int i = 0; i < 3; i++)
        if (!(aabb[0][i] <= point[i] && point[i] <= aabb[1][i]))
            return false;
    return true;
}
