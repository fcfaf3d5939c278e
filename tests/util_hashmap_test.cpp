/*
 * Exercises a map from unsigned keys to void pointers through init, insert, find, delete and an
 * ordered walk. Small integers are packed into the pointers, so the tests own no values and can
 * compare contents as a vector of long. Allocation failures are injected just before the call that
 * should report them.
 */
#include <gtest/gtest.h>

#include "core/util.h"

#include <vector>

static void collect(void *value, void *data)
{
    ((std::vector<long> *)data)->push_back((long)(intptr_t)value);
}

static std::vector<long> values(struct hashmap *hm)
{
    std::vector<long> v;
    hashmap_for_each(hm, collect, &v);
    return v;
}

#define V(x) ((void *)(intptr_t)(x))

TEST(hashmap, init_bucket_counts)
{
    struct hashmap hm;
    EXPECT_FALSE(cerr_failed(hashmap_init(&hm, 16)));
    hashmap_done(&hm);
    EXPECT_EQ(hm.nr_buckets, 0u);

    // Neither 12 nor 0 is a power of two, unlike the accepted 16 and 1.
    for (size_t n : { 12u, 0u }) {
        EXPECT_EQ(hashmap_init(&hm, n).err, CERR_INVALID_ARGUMENTS);
        hashmap_done(&hm);  // a failed init leaves a releasable map
    }

    // With a single bucket all ten keys collide, so a find must compare keys and not just pick a
    // bucket.
    ASSERT_FALSE(cerr_failed(hashmap_init(&hm, 1)));
    for (unsigned int k = 0; k < 10; k++)
        EXPECT_FALSE(cerr_failed(hashmap_insert(&hm, k * 7919, V(k))));
    for (unsigned int k = 0; k < 10; k++)
        EXPECT_EQ(hashmap_find(&hm, k * 7919).val, V(k));
    hashmap_done(&hm);
}

TEST(hashmap, failed_init_out_of_memory)
{
    struct hashmap hm;
    mem_fail_inject(0);
    EXPECT_EQ(hashmap_init(&hm, 16).err, CERR_NOMEM);
    // After a failed init the map has no buckets, yet find, insert and done must still cope with
    // it.
    EXPECT_EQ(hm.buckets, nullptr);
    EXPECT_EQ(hashmap_find(&hm, 1).err.err, CERR_NOT_FOUND);
    EXPECT_TRUE(cerr_failed(hashmap_insert(&hm, 1, V(1))));
    hashmap_done(&hm);
}

TEST(hashmap, insert_find_delete)
{
    struct hashmap hm;
    ASSERT_FALSE(cerr_failed(hashmap_init(&hm, 16)));

    // Keys 3 and 19 share bucket 3.
    EXPECT_FALSE(cerr_failed(hashmap_insert(&hm, 3, V(30))));
    EXPECT_FALSE(cerr_failed(hashmap_insert(&hm, 19, V(190))));
    EXPECT_EQ(hashmap_find(&hm, 3).val, V(30));
    EXPECT_EQ(hashmap_find(&hm, 19).val, V(190));

    EXPECT_FALSE(cerr_failed(hashmap_insert(&hm, 5, V(1))));
    // A duplicate key is refused and the old value stays: 5 still maps to 1, not 2.
    EXPECT_EQ(hashmap_insert(&hm, 5, V(2)).err, CERR_ALREADY_LOADED);
    EXPECT_EQ(hashmap_find(&hm, 5).val, V(1));

    cres_voidp r = hashmap_find(&hm, 77);
    EXPECT_EQ(r.err.err, CERR_NOT_FOUND);
    EXPECT_EQ(r.val, nullptr);
    hashmap_delete(&hm, 77);
    // The walk follows insertion order across buckets, and deleting the absent key 77 has removed
    // nothing.
    EXPECT_EQ(values(&hm), (std::vector<long>{ 30, 190, 1 }));

    // A stored null looks like a miss in val; only err tells key 8 from the absent key 77.
    EXPECT_FALSE(cerr_failed(hashmap_insert(&hm, 8, nullptr)));
    r = hashmap_find(&hm, 8);
    EXPECT_FALSE(cerr_failed(r.err));
    EXPECT_EQ(r.val, nullptr);

    EXPECT_FALSE(cerr_failed(hashmap_insert(&hm, 4294967295u, V(-1))));
    EXPECT_EQ(hashmap_find(&hm, 4294967295u).val, V(-1));

    mem_fail_inject(0);
    EXPECT_EQ(hashmap_insert(&hm, 100, V(100)).err, CERR_NOMEM);
    // The failed insert must leave no trace of key 100.
    EXPECT_EQ(hashmap_find(&hm, 100).err.err, CERR_NOT_FOUND);

    hashmap_done(&hm);
}

TEST(hashmap, walk_in_insertion_order)
{
    struct hashmap hm;
    ASSERT_FALSE(cerr_failed(hashmap_init(&hm, 16)));
    hashmap_insert(&hm, 9, V(9));
    hashmap_insert(&hm, 2, V(2));
    hashmap_insert(&hm, 7, V(7));
    EXPECT_EQ(values(&hm), (std::vector<long>{ 9, 2, 7 }));
    hashmap_delete(&hm, 2);
    EXPECT_EQ(values(&hm), (std::vector<long>{ 9, 7 }));
    // A key put back after deletion goes to the end and does not regain its old place.
    hashmap_insert(&hm, 2, V(2));
    EXPECT_EQ(values(&hm), (std::vector<long>{ 9, 7, 2 }));
    hashmap_done(&hm);
}
