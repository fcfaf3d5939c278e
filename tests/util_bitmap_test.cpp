/*
 * Exercises a bitmap stored in 64-bit words: its sizing, setting and clearing of bits, searches
 * and inclusion tests. The fixture holds two zeroed maps; a test initialises those it needs before
 * use, and TearDown releases both even when a check fails. Searches return either a bit number in
 * val or CERR_NOT_FOUND in err.
 */
#include <gtest/gtest.h>

#include "core/util.h"

class bitmap_test : public ::testing::Test {
protected:
    struct bitmap a{}, b{};
    void TearDown() override
    {
        // Also runs on maps a test never initialised, so releasing a zeroed map has to work.
        bitmap_done(&a);
        bitmap_done(&b);
    }
};

TEST_F(bitmap_test, word_counts)
{
    // Sizes round up to whole words: 64 bits fit in one, 65 need two.
    struct { size_t bits, words; } cases[] = {
        { 1024, 16 }, { 1, 1 }, { 64, 1 }, { 65, 2 }, { 0, 0 },
    };
    for (auto &c : cases) {
        struct bitmap m{};
        bitmap_init(&m, c.bits);
        EXPECT_EQ(m.nr_words, c.words) << c.bits;
        if (c.words) {
            EXPECT_EQ(bitmap_find_first_set(&m).err.err, CERR_NOT_FOUND);
        }
        bitmap_done(&m);
        EXPECT_EQ(m.mask, nullptr);
        EXPECT_EQ(m.nr_words, 0u);
    }
}

TEST_F(bitmap_test, find_first)
{
    bitmap_init(&a, 128);
    EXPECT_EQ(bitmap_find_first_unset(&a).val, 0);
    // Fills the first word completely, so the search has to go on into the second.
    for (unsigned int i = 0; i < 64; i++)
        bitmap_set(&a, i);
    EXPECT_EQ(bitmap_find_first_unset(&a).val, 64);
    bitmap_clear(&a, 5);
    EXPECT_EQ(bitmap_find_first_unset(&a).val, 5);

    bitmap_init(&b, 128);
    bitmap_set(&b, 70);
    EXPECT_EQ(bitmap_find_first_set(&b).val, 70);
    EXPECT_TRUE(bitmap_is_set(&b, 70));
    EXPECT_FALSE(bitmap_is_set(&b, 6));
}

TEST_F(bitmap_test, capacity_is_whole_words)
{
    bitmap_init(&a, 10);
    for (unsigned int i = 0; i < 10; i++)
        bitmap_set(&a, i);
    // Bit 10 is beyond the requested size but inside the one allocated word, so it counts as unset
    // and usable.
    EXPECT_EQ(bitmap_find_first_unset(&a).val, 10);
    bitmap_set(&a, 63);
    EXPECT_TRUE(bitmap_is_set(&a, 63));
}

TEST_F(bitmap_test, out_of_range_bits_are_ignored)
{
    bitmap_init(&a, 64);
    bitmap_set(&a, 64);
    bitmap_set(&a, 100000);
    EXPECT_FALSE(bitmap_is_set(&a, 64));
    EXPECT_EQ(bitmap_find_first_set(&a).err.err, CERR_NOT_FOUND);
    bitmap_clear(&a, 4096);
}

TEST_F(bitmap_test, set_lowest)
{
    bitmap_init(&a, 64);
    EXPECT_EQ(bitmap_set_lowest(&a).val, 0);
    EXPECT_EQ(bitmap_set_lowest(&a).val, 1);
    EXPECT_EQ(bitmap_set_lowest(&a).val, 2);
    bitmap_clear(&a, 1);
    EXPECT_EQ(bitmap_set_lowest(&a).val, 1);

    for (unsigned int i = 0; i < 64; i++)
        bitmap_set(&a, i);
    cres_int r = bitmap_set_lowest(&a);
    EXPECT_EQ(r.err.err, CERR_NOT_FOUND);
    // The failed call must leave the full word as it was.
    EXPECT_EQ(a.mask[0], ~0ul);
}

TEST_F(bitmap_test, includes)
{
    bitmap_init(&a, 64);
    bitmap_init(&b, 64);
    for (unsigned int i : { 1, 2, 3 })
        bitmap_set(&a, i);
    for (unsigned int i : { 2, 3 })
        bitmap_set(&b, i);
    EXPECT_TRUE(bitmap_includes(&a, &b));
    EXPECT_FALSE(bitmap_includes(&b, &a));

    struct bitmap empty{};
    bitmap_init(&empty, 64);
    EXPECT_TRUE(bitmap_includes(&a, &empty));
    bitmap_done(&empty);
}

TEST_F(bitmap_test, includes_different_sizes)
{
    bitmap_init(&a, 64);
    bitmap_init(&b, 128);
    bitmap_set(&a, 3);
    bitmap_set(&b, 3);
    EXPECT_TRUE(bitmap_includes(&a, &b));
    EXPECT_TRUE(bitmap_includes(&b, &a));
    // Bit 100 lies in a word that only b has, so a cannot include it.
    bitmap_set(&b, 100);
    EXPECT_FALSE(bitmap_includes(&a, &b));
    EXPECT_TRUE(bitmap_includes(&b, &a));
}
