// core/util: dynamic arrays, hash map, bitmap, paths, checksums and exit
// handlers.
//
// [SECTION] Dynamic arrays
// [SECTION] Hash map
// [SECTION] Bitmap
// [SECTION] Strings and paths
// [SECTION] Exit handlers and scope-exit release
// [SECTION] Bounding boxes of vertex arrays
#include "core/util.h"
#include "core/logger.h"

#include <climits>
#include <unistd.h>

// -- [SECTION] Dynamic arrays -----------------------------------------------

void *_darray_resize(struct darray *da, size_t nr_el)
{
    // Only growth touches the allocator here; shrinking to a non-zero count just lowers nr_el and
    // keeps the block.
    if (nr_el > da->nr_el) {
        // An empty array must hold a NULL pointer, so storage alongside a zero count means the
        // struct was corrupted or never initialised.
        if (da->array && !da->nr_el)
            log_err_abort("array: %p nr_el: %zu\n", da->array, da->nr_el);

        void *array = mem_realloc_array(da->array, nr_el, da->elsz, .mod = da->mod);
        if (!array)
            return NULL;

        // Stored only after the check, so a failed growth leaves the old block and count intact.
        // The block may have moved, so element pointers taken earlier are stale.
        da->array = array;
        // Clears just the added tail: growing from 3 to 5 elements of 8 bytes zeroes bytes 24 to
        // 39.
        memset((char *)array + da->nr_el * da->elsz, 0, (nr_el - da->nr_el) * da->elsz);
    }

    da->nr_el = nr_el;
    // Reaching zero frees the storage, which restores the empty-means-NULL rule. The NULL returned
    // below is then no sign of failure.
    if (!da->nr_el)
        _darray_clearout(da);

    return da->array;
}

void _darray_clearout(struct darray *da)
{
    mem_free(da->array);
    da->array = NULL;
    da->nr_el = 0;
}

void *_darray_add(struct darray *da)
{
    if (!_darray_resize(da, da->nr_el + 1))
        return NULL;
    return _darray_get(da, da->nr_el - 1);
}

void *_darray_insert(struct darray *da, size_t idx)
{
    // Inserting past the end would move bytes from outside the storage.
    if (idx > da->nr_el)
        return NULL;

    if (!_darray_resize(da, da->nr_el + 1))
        return NULL;

    // Computed after the resize, since growing may have moved the block.
    char *at = (char *)da->array + idx * da->elsz;
    // nr_el already counts the new slot, hence the - 1. Inserting at 1 into 4 elements makes nr_el
    // 5 and moves 3 elements up; inserting at the old end moves none.
    memmove(at + da->elsz, at, (da->nr_el - idx - 1) * da->elsz);
    // The slot still holds the bytes of the element that was just moved up.
    memset(at, 0, da->elsz);
    return at;
}

void _darray_delete(struct darray *da, size_t idx)
{
    if (!da->nr_el)
        return;

    // (size_t)-1 is the customary "last element"; any other index past the
    // end is refused rather than silently deleting the last element.
    if (idx == (size_t)-1)
        idx = da->nr_el - 1;
    else if (idx >= da->nr_el)
        return;

    // Closes the gap by moving the tail down: deleting index 1 of 5 moves 3 elements. The last
    // element has no tail to move.
    if (idx < da->nr_el - 1) {
        char *at = (char *)da->array + idx * da->elsz;
        memmove(at, at + da->elsz, (da->nr_el - idx - 1) * da->elsz);
    }

    // This only shrinks, so it needs no allocation; deleting the sole element frees the storage.
    _darray_resize(da, da->nr_el - 1);
}

// -- [SECTION] Hash map -----------------------------------------------------

struct hashmap_entry {
    // Link in the bucket's chain, used for lookups.
    struct list     entry;
    // Link in the map-wide list, which gives walks their insertion order and lets teardown reach
    // entries without visiting buckets.
    struct list     list_entry;
    void            *value;
    unsigned int    key;
};

// Masking replaces a modulo and works only because the bucket count is a power of two: with 16
// buckets, key 35 gives 35 & 15 = 3.
static unsigned long hash_simple(struct hashmap *hm, unsigned int key)
{
    return (unsigned long)key & (hm->nr_buckets - 1);
}

cerr hashmap_init(struct hashmap *hm, size_t nr_buckets)
{
    // Whatever happens below, leave a map that hashmap_done() can release.
    hm->buckets    = NULL;
    hm->nr_buckets = 0;
    hm->hash       = hash_simple;
    list_init(&hm->list);

    // A power of two shares no bits with its predecessor: 16 & 15 is 0, while 12 & 11 is 8 and is
    // refused.
    if (!nr_buckets || (nr_buckets & (nr_buckets - 1)))
        return cerr_error(CERR_INVALID_ARGUMENTS);

    hm->buckets = (struct list *)mem_alloc(sizeof(struct list), .nr = nr_buckets);
    if (!hm->buckets)
        return cerr_error(CERR_NOMEM);

    hm->nr_buckets = nr_buckets;
    // Heads are circular, so an empty chain must point at itself before a lookup can walk it.
    for (size_t i = 0; i < nr_buckets; i++)
        list_init(&hm->buckets[i]);

    return cerr_ok();
}

// Reports the bucket even when the key is absent, so an insert can link there without hashing
// again. Callers must check nr_buckets first, because a map without buckets has no chain to walk.
static struct hashmap_entry *_hashmap_find(struct hashmap *hm, unsigned int key,
                                           unsigned long *pbucket)
{
    unsigned long bucket = hm->hash(hm, key);
    *pbucket = bucket;

    struct hashmap_entry *e;
    list_for_each_entry(e, &hm->buckets[bucket], entry)
        if (e->key == key)
            return e;

    return NULL;
}

cres_voidp hashmap_find(struct hashmap *hm, unsigned int key)
{
    if (!hm->nr_buckets)
        return cres_error(void *, CERR_NOT_FOUND);

    unsigned long bucket;
    struct hashmap_entry *e = _hashmap_find(hm, key, &bucket);
    if (!e)
        return cres_error(void *, CERR_NOT_FOUND);

    return cres_ok(void *, e->value);
}

cerr hashmap_insert(struct hashmap *hm, unsigned int key, void *value)
{
    if (!hm->nr_buckets)
        return cerr_error(CERR_INVALID_OPERATION);

    unsigned long bucket;
    if (_hashmap_find(hm, key, &bucket))
        return cerr_error(CERR_ALREADY_LOADED);

    auto *e = (struct hashmap_entry *)mem_alloc(sizeof(struct hashmap_entry), .zero = 1);
    if (!e)
        return cerr_error(CERR_NOMEM);

    e->value = value;
    e->key   = key;
    // Both links are made together, and hashmap_delete() must undo both before freeing the entry.
    list_append(&hm->buckets[bucket], &e->entry);
    list_append(&hm->list, &e->list_entry);

    return cerr_ok();
}

void hashmap_delete(struct hashmap *hm, unsigned int key)
{
    if (!hm->nr_buckets)
        return;

    unsigned long bucket;
    struct hashmap_entry *e = _hashmap_find(hm, key, &bucket);
    if (!e)
        return;

    list_del(&e->entry);
    list_del(&e->list_entry);
    mem_free(e);
}

// The next link is read after the callback returns, so the callback must not delete the entry it
// was called for.
void hashmap_for_each(struct hashmap *hm, void (*cb)(void *value, void *data), void *data)
{
    struct hashmap_entry *e;
    list_for_each_entry(e, &hm->list, list_entry)
        cb(e->value, data);
}

void hashmap_done(struct hashmap *hm)
{
    struct hashmap_entry *e, *spare;
    // Bucket links are left dangling on purpose: the bucket array is freed right after and no
    // chain is walked in between.
    list_for_each_entry_safe(e, spare, &hm->list, list_entry) {
        list_del(&e->list_entry);
        mem_free(e);
    }

    mem_free(hm->buckets);
    hm->buckets    = NULL;
    // A zero count makes later finds, inserts and deletes return early instead of touching the
    // freed buckets.
    hm->nr_buckets = 0;
}

// -- [SECTION] Bitmap -------------------------------------------------------

#define BITS_PER_WORD 64

void bitmap_init(struct bitmap *b, size_t nr_bits)
{
    // Rounds up to whole words without the overflow that adding 63 first could cause: 64 bits take
    // 1 word, 65 take 2.
    size_t words = nr_bits / BITS_PER_WORD + !!(nr_bits % BITS_PER_WORD);

    b->mask = (unsigned long *)mem_alloc(sizeof(unsigned long), .nr = words);
    if (!b->mask)
        return;

    b->nr_words = words;
}

void bitmap_done(struct bitmap *b)
{
    mem_free(b->mask);
    b->mask     = NULL;
    b->nr_words = 0;
}

// Capacity is counted in whole words, so a map set up for 65 bits accepts bits up to 127.
static inline bool bitmap_bit_valid(struct bitmap *b, unsigned int bit)
{
    return b->mask && bit / BITS_PER_WORD < b->nr_words;
}

void bitmap_set(struct bitmap *b, unsigned int bit)
{
    if (bitmap_bit_valid(b, bit))
        b->mask[bit / BITS_PER_WORD] |= 1ul << (bit % BITS_PER_WORD);
}

void bitmap_clear(struct bitmap *b, unsigned int bit)
{
    if (bitmap_bit_valid(b, bit))
        b->mask[bit / BITS_PER_WORD] &= ~(1ul << (bit % BITS_PER_WORD));
}

bool bitmap_is_set(struct bitmap *b, unsigned int bit)
{
    if (!bitmap_bit_valid(b, bit))
        return false;
    return b->mask[bit / BITS_PER_WORD] & (1ul << (bit % BITS_PER_WORD));
}

// The XOR lets one scan serve both searches: flip 0 looks for set bits, all ones turns clear bits
// into set ones. ffsl() counts from 1, hence the - 1. If word 0 is full and word 1 holds binary
// 0111, the flipped word gives ffsl 4 and the result 64 + 4 - 1 = 67.
static cres_int bitmap_find_first(struct bitmap *b, unsigned long flip)
{
    for (size_t i = 0; i < b->nr_words; i++) {
        unsigned long w = b->mask[i] ^ flip;
        if (w)
            return cres_ok(int, (int)(i * BITS_PER_WORD) + ffsl((long)w) - 1);
    }

    return cres_error(int, CERR_NOT_FOUND);
}

cres_int bitmap_find_first_set(struct bitmap *b)
{
    return bitmap_find_first(b, 0);
}

cres_int bitmap_find_first_unset(struct bitmap *b)
{
    return bitmap_find_first(b, ~0ul);
}

// A full map returns the search's error unchanged; the bitmap does not grow.
cres_int bitmap_set_lowest(struct bitmap *b)
{
    cres_int res = bitmap_find_first_unset(b);
    if (cerr_failed(res.err))
        return res;

    bitmap_set(b, (unsigned int)res.val);
    return res;
}

bool bitmap_includes(struct bitmap *a, struct bitmap *b)
{
    // Words beyond the end of a count as clear there, so a set bit of b in them settles the
    // answer.
    for (size_t i = a->nr_words; i < b->nr_words; i++)
        if (b->mask[i])
            return false;

    size_t common = a->nr_words < b->nr_words ? a->nr_words : b->nr_words;
    for (size_t i = 0; i < common; i++)
        if ((a->mask[i] & b->mask[i]) != b->mask[i])
            return false;

    return true;
}

// -- [SECTION] Strings and paths --------------------------------------------

cerr path_joinv(char *buf, size_t size, const char *const *parts)
{
    if (!buf || !size)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    buf[0] = '\0';
    size_t len = 0;

    for (; *parts; parts++) {
        const char *part = *parts;
        if (!*part)
            continue;

        // Adds a separator only where the text so far lacks one, so "a/" and "/b" join to "a/b".
        if (len && buf[len - 1] != '/') {
            if (len + 1 >= size)
                goto overflow;
            buf[len++] = '/';
            buf[len]   = '\0';
        }

        // Leading slashes are dropped only from later parts; the first keeps its own, so an
        // absolute path stays absolute.
        if (len)
            while (*part == '/')
                part++;

        size_t plen = strlen(part);
        // len stays below size, so the subtraction cannot wrap, and >= reserves the terminator's
        // byte. With size 8, "usr" and "lib" just fit: after the slash len is 4 and 3 < 4.
        if (plen >= size - len)
            goto overflow;

        memcpy(buf + len, part, plen + 1);
        len += plen;
    }

    if (len)
        str_trim_slashes(buf);

    return cerr_ok();

overflow:
    buf[0] = '\0';
    return cerr_error(CERR_TOO_LARGE);
}

cerr path_parent(char *buf, size_t size, const char *path)
{
    if (!buf || !path || !size)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    int n = snprintf(buf, size, "%s", path);
    if (n < 0 || (size_t)n >= size)
        return cerr_error(CERR_TOO_LARGE);

    // Trimmed first so that "/usr/lib/" yields "/usr" rather than "/usr/lib".
    str_trim_slashes(buf);

    char *slash = strrchr(buf, '/');
    if (!slash)
        return cerr_error(CERR_NOT_FOUND);

    // The root itself has no parent.
    if (slash == buf && !slash[1])
        return cerr_error(CERR_NOT_FOUND);

    // The parent of "/usr" is the root, so its slash must be kept.
    if (slash == buf)
        slash[1] = '\0';
    else
        *slash = '\0';

    return cerr_ok();
}

void *memdup(const void *x, size_t size)
{
    void *r = mem_alloc(size);
    if (r)
        memcpy(r, x, size);
    return r;
}

uint32_t fletcher32(const unsigned short *data, size_t size)
{
    // Read byte-wise: the last word of an odd size is padded with a zero
    // byte here rather than read past the caller's data.
    const uchar *bytes = (const uchar *)data;
    uint32_t sum1 = 0, sum2 = 0;
    size_t words = (size + 1) / 2;
    size_t w = 0;

    while (w < words) {
        // Sums are reduced once per block instead of once per word. 360 words is the longest block
        // for which sum2, starting at up to 65534, cannot overflow 32 bits; 361 could.
        size_t block = words - w > 360 ? 360 : words - w;
        for (size_t end = w + block; w < end; w++) {
            uint32_t lo = bytes[2 * w];
            uint32_t hi = 2 * w + 1 < size ? bytes[2 * w + 1] : 0;
            sum1 += lo | (hi << 8);
            sum2 += sum1;
        }
        sum1 %= 65535;
        sum2 %= 65535;
    }

    return (sum2 << 16) | sum1;
}

// -- [SECTION] Exit handlers and scope-exit release -------------------------

struct exit_handler {
    exit_handler_fn fn;
    struct list     entry;
};

// Initialised statically, so handlers can be registered from constructors in any order.
static DECLARE_LIST(ehs_list);

cerr exit_cleanup(exit_handler_fn fn)
{
    auto *eh = (struct exit_handler *)mem_alloc(sizeof(struct exit_handler), .zero = 1);
    if (!eh)
        return cerr_error(CERR_NOMEM);

    eh->fn = fn;
    list_append(&ehs_list, &eh->entry);
    return cerr_ok();
}

void exit_cleanup_run(int status)
{
    struct exit_handler *eh, *spare;
    // Each handler is unlinked after it ran, so a run at teardown leaves nothing for the one at
    // process exit to repeat.
    list_for_each_entry_safe(eh, spare, &ehs_list, entry) {
        eh->fn(status);
        list_del(&eh->entry);
        mem_free(eh);
    }
}

// Runs what is left at process exit, so handlers run even without teardown.
static void do_exit(void)
{
    exit_cleanup_run(0);
}

static __attribute__((constructor)) void exit_cleanup_register(void)
{
    atexit(do_exit);
}

void cleanup__fd(int *fd)
{
    // Zero is a valid descriptor. Setting the variable to -1 before the scope ends keeps the
    // descriptor open for a new owner.
    if (*fd >= 0)
        close(*fd);
}

void cleanup__FILEp(FILE **fp)
{
    if (*fp)
        fclose(*fp);
}

void cleanup__voidp(void **p)
{
    mem_free(*p);
}

void cleanup__charp(char **p)
{
    mem_free(*p);
}

void cleanup__ucharp(uchar **p)
{
    mem_free(*p);
}

// -- [SECTION] Bounding boxes of vertex arrays ------------------------------

// Step width in floats; a stride too short to hold a position would loop
// forever (below 4 bytes) or read overlapping vertices, so it reads packed.
static size_t vertex_array_step(size_t stride)
{
    // The stride is in bytes, the step in floats: 32 gives 8, and 0 gives 3.
    size_t step = (stride ? stride : 12) / sizeof(float);
    return step < 3 ? 3 : step;
}

void vertex_array_xlate_aabb_calc(vec3 *aabb, const float *arr, size_t arrsz, size_t stride,
                                  mat4x4 const trans)
{
    size_t step = vertex_array_step(stride);
    size_t nr = arrsz / sizeof(float);

    // Starts inverted, so the first finite vertex sets both corners.
    aabb[0][0] = aabb[0][1] = aabb[0][2] = INFINITY;
    aabb[1][0] = aabb[1][1] = aabb[1][2] = -INFINITY;

    // a trailing vertex without all three floats is not read
    for (size_t i = 0; i + 3 <= nr; i += step) {
        // The fourth component of 1 lets the matrix's translation take effect.
        vec4 v = { arr[i], arr[i + 1], arr[i + 2], 1.0f };

        if (trans) {
            mat4x4_mul_vec4_post(v, trans, v);
            vec3_scale(v, v, 1.0f / v[3]);
        }

        // strict tests on the new coordinate: NaN never enters the box
        for (int j = 0; j < 3; j++) {
            if (v[j] < aabb[0][j])
                aabb[0][j] = v[j];
            if (v[j] > aabb[1][j])
                aabb[1][j] = v[j];
        }
    }
}

void vertex_array_fix_origin(float *arr, size_t arrsz, size_t stride, vec3 *aabb)
{
    size_t step = vertex_array_step(stride);
    size_t nr = arrsz / sizeof(float);
    vec3 origin;

    aabb_center(aabb, origin);
    // Keeps the centre in X and Z but takes the lowest Y. A box from (-1, 2, -1) to (3, 6, 1)
    // gives origin (1, 2, 0) and ends up as (-2, 0, -1) to (2, 4, 1).
    origin[1] = aabb[0][1];

    for (size_t i = 0; i + 3 <= nr; i += step)
        vec3_sub(&arr[i], &arr[i], origin);

    vertex_array_aabb_calc(aabb, arr, arrsz, stride);
}
