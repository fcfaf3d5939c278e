/*
 * Checks how sv_append fills a fixed buffer through a string_view and how sv_len measures it. Each
 * append writes at end, moves end forward and reports a count and an error. One byte is reserved
 * for the terminator, so a 256-byte buffer holds 255 characters; longer text is cut there and
 * reported as CERR_TOO_LARGE.
 */
#include <gtest/gtest.h>

#include "core/str.h"

#include <string>

TEST(string_view, appends)
{
    char buf[256];
    string_view sv = { .buf = buf, .start = 0, .end = 0, .size = sizeof(buf) };
    EXPECT_EQ(sv_len(&sv), 0u);

    cres_size_t r = sv_append(&sv, "%s", "ab");
    EXPECT_FALSE(cerr_failed(r.err));
    EXPECT_EQ(r.val, 2u);
    EXPECT_EQ(sv.end, 2u);
    EXPECT_EQ(sv_len(&sv), 2u);

    r = sv_append(&sv, "%s", "");
    EXPECT_FALSE(cerr_failed(r.err));
    EXPECT_EQ(sv.end, 2u);
    EXPECT_STREQ(buf, "ab");
}

TEST(string_view, exact_fit_then_full)
{
    char buf[256];
    string_view sv = { .buf = buf, .start = 0, .end = 0, .size = sizeof(buf) };
    std::string s(255, 'x');
    cres_size_t r = sv_append(&sv, "%s", s.c_str());
    EXPECT_FALSE(cerr_failed(r.err));
    EXPECT_EQ(sv.end, 255u);

    // A full view refuses even an empty string, though it would add nothing, and keeps its text.
    r = sv_append(&sv, "%s", "");
    EXPECT_EQ(r.err.err, CERR_TOO_LARGE);
    EXPECT_EQ(r.val, 0u);
    EXPECT_EQ(std::string(buf), s);
}

TEST(string_view, cut_text)
{
    char buf[256];
    string_view sv = { .buf = buf, .start = 0, .end = 0, .size = sizeof(buf) };
    std::string s(300, 'y');
    EXPECT_EQ(sv_append(&sv, "%s", s.c_str()).err.err, CERR_TOO_LARGE);
    EXPECT_EQ(sv.end, 255u);
    EXPECT_EQ(std::string(buf), s.substr(0, 255));
    EXPECT_EQ(sv_append(&sv, "z").err.err, CERR_TOO_LARGE);
    EXPECT_EQ(std::string(buf), s.substr(0, 255));
}

TEST(string_view, end_beyond_capacity_is_pulled_back)
{
    char buf[16] = "";
    // end starts past the 16-byte buffer; the append must fail and bring it back to 15, the last
    // index.
    string_view sv = { .buf = buf, .start = 0, .end = 40, .size = sizeof(buf) };
    EXPECT_EQ(sv_append(&sv, "a").err.err, CERR_TOO_LARGE);
    EXPECT_EQ(sv.end, 15u);
}

TEST(string_view, len_counts_from_start)
{
    char buf[16] = "abcdef";
    string_view sv = { .buf = buf, .start = 2, .end = 6, .size = sizeof(buf) };
    EXPECT_EQ(sv_len(&sv), 4u);
}
