/*
 * Exercises a typed growable array whose macros work on a variable declared with darray(). The
 * fixture initialises one array before each test and clears it afterwards; fill() appends known
 * values and contents() reads them back for comparison. Beyond plain results, the tests look at
 * the storage pointer to tell when memory is kept, released or left alone after a failed
 * allocation.
 */
#include <gtest/gtest.h>

#include "core/util.h"

#include <vector>

struct elem {
    int a;
    int b;
};

class darray_test : public ::testing::Test {
protected:
    darray(elem, da);

    void SetUp() override { darray_init(da); }
    void TearDown() override { darray_clearout(da); }

    // A failed ASSERT leaves only this helper, not the test that called it.
    void fill(std::vector<int> vals)
    {
        for (int v : vals) {
            elem *e = darray_add(da);
            ASSERT_NE(e, nullptr);
            e->a = v;
            e->b = v * 10;
        }
    }

    std::vector<int> contents()
    {
        std::vector<int> v;
        darray_for_each(e, da)
            v.push_back(e->a);
        return v;
    }
};

TEST_F(darray_test, new_array_is_empty)
{
    EXPECT_EQ(darray_count(da), 0u);
    EXPECT_EQ(da.elems, nullptr);
    EXPECT_EQ(darray_get(da, 0), nullptr);
    // The element size is already recorded while no storage exists.
    EXPECT_EQ(da.base.elsz, sizeof(elem));
    int n = 0;
    darray_for_each(e, da) {
        (void)e;
        n++;
    }
    EXPECT_EQ(n, 0);
}

TEST_F(darray_test, add_zeroes_and_indexes)
{
    elem *e = darray_add(da);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->a, 0);
    EXPECT_EQ(e->b, 0);
    EXPECT_EQ(darray_count(da), 1u);

    fill({ 1, 2 });
    EXPECT_EQ(darray_get(da, 2)->a, 2);
    EXPECT_EQ(darray_get(da, 3), nullptr);
}

TEST_F(darray_test, resize_shrink_and_regrow_zeroes)
{
    fill({ 1, 2, 3, 4, 5 });
    // Kept to show that shrinking reuses the same memory.
    void *storage = da.elems;
    darray_resize(da, 2);
    EXPECT_EQ(da.elems, storage);
    EXPECT_EQ(darray_get(da, 2), nullptr);

    ASSERT_NE(darray_resize(da, 4), nullptr);
    // This slot held 3 before the shrink, so a regrown slot must be zeroed again.
    EXPECT_EQ(da.elems[2].a, 0);
    EXPECT_EQ(da.elems[3].b, 0);
    EXPECT_EQ(da.elems[1].a, 2);

    // NULL is the normal result here and no failure: size 0 releases the storage.
    EXPECT_EQ(darray_resize(da, 0), nullptr);
    EXPECT_EQ(da.elems, nullptr);
    EXPECT_EQ(darray_count(da), 0u);
}

TEST_F(darray_test, delete_cases)
{
    struct { size_t idx; std::vector<int> expect; } cases[] = {
        { 1, { 1, 3 } },
        { 2, { 1, 2 } },
        { (size_t)-1, { 1, 2 } },   // the customary "last element"
        { 7, { 1, 2, 3 } },         // past the end: refused
        { 3, { 1, 2, 3 } },
    };
    for (auto &c : cases) {
        darray_clearout(da);
        fill({ 1, 2, 3 });
        darray_delete(da, c.idx);
        EXPECT_EQ(contents(), c.expect) << "index " << c.idx;
    }

    darray_clearout(da);
    darray_delete(da, 0);
    EXPECT_EQ(darray_count(da), 0u);

    fill({ 9 });
    darray_delete(da, 0);
    // Removing the only element releases the storage, as resizing to 0 does.
    EXPECT_EQ(da.elems, nullptr);
}

TEST_F(darray_test, insert_cases)
{
    fill({ 1, 2 });
    elem *e = darray_insert(da, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->a, 0);
    EXPECT_EQ(contents(), (std::vector<int>{ 0, 1, 2 }));
    // b moved along with a, so whole elements are shifted.
    EXPECT_EQ(da.elems[1].b, 10);

    darray_clearout(da);
    fill({ 1, 2 });
    // An index equal to the count is allowed and appends.
    e = darray_insert(da, 2);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(contents(), (std::vector<int>{ 1, 2, 0 }));

    // Past the end: refused, nothing moves.
    EXPECT_EQ(darray_insert(da, 5), nullptr);
    EXPECT_EQ(contents(), (std::vector<int>{ 1, 2, 0 }));
}

TEST_F(darray_test, failed_growth_keeps_the_array)
{
    fill({ 1, 2, 3 });
    void *storage = da.elems;
    // Makes the next allocation fail; it is armed again below for the insert.
    mem_fail_inject(0);
    EXPECT_EQ(darray_add(da), nullptr);
    EXPECT_EQ(darray_count(da), 3u);
    EXPECT_EQ(da.elems, storage);
    EXPECT_EQ(contents(), (std::vector<int>{ 1, 2, 3 }));

    mem_fail_inject(0);
    EXPECT_EQ(darray_insert(da, 0), nullptr);
    EXPECT_EQ(contents(), (std::vector<int>{ 1, 2, 3 }));
}

TEST_F(darray_test, clearout_is_reusable)
{
    // Clearing an array that is already empty is allowed, and adding works afterwards without
    // another darray_init.
    darray_clearout(da);
    fill({ 4 });
    darray_clearout(da);
    fill({ 5 });
    EXPECT_EQ(contents(), (std::vector<int>{ 5 }));
}
