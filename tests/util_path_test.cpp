/*
 * Covers path joining, trimming and parent lookup, then string suffixes, boolean parsing, line
 * skipping, memory copies and a checksum. Most tests run a table of inputs against expected
 * results, with the odd inputs (empty, null, slashes only, too long) beside the plain ones. The
 * path functions write into a caller's buffer of a given size and report failure through the
 * returned error.
 */
#include <gtest/gtest.h>

#include "core/util.h"

#include <string>
#include <vector>

// Takes the parts by value so that the null pointer ending the list for path_joinv can be added
// without touching the caller's vector.
static cerr join(char *buf, size_t size, std::vector<const char *> parts)
{
    parts.push_back(nullptr);
    return path_joinv(buf, size, parts.data());
}

TEST(path, joinv)
{
    // One slash is dropped on each side of a joint, so "a/" and "/b/" give "a/b", while "a//"
    // keeps one of its own and gives "a//b". Empty or slash-only parts after the first add
    // nothing.
    struct { std::vector<const char *> parts; const char *expect; } cases[] = {
        { { "a", "b", "c" }, "a/b/c" },
        { { "/", "usr", "lib" }, "/usr/lib" },
        { { "a/", "/b/" }, "a/b" },
        { { "", "/x" }, "/x" },
        { { "a", "", "b" }, "a/b" },
        { {}, "" },
        { { "/", "/" }, "/" },
        { { "a", "///" }, "a" },
        { { "a//", "b" }, "a//b" },
    };
    for (auto &c : cases) {
        char buf[1024];
        EXPECT_FALSE(cerr_failed(join(buf, sizeof(buf), c.parts)));
        EXPECT_STREQ(buf, c.expect);
    }
}

TEST(path, joinv_limits)
{
    char buf[8] = "xxxxxxx";
    // The size includes the terminator: "abc" fits exactly in 4 bytes and fails in 3.
    EXPECT_FALSE(cerr_failed(join(buf, 4, { "abc" })));
    EXPECT_STREQ(buf, "abc");

    strcpy(buf, "xx");
    EXPECT_EQ(join(buf, 3, { "abc" }).err, CERR_TOO_LARGE);
    EXPECT_STREQ(buf, "");

    strcpy(buf, "xx");
    // "ab" alone would fit, but "ab/c" needs 5 bytes; the buffer ends up empty, not holding the
    // part already joined.
    EXPECT_EQ(join(buf, 4, { "ab", "c" }).err, CERR_TOO_LARGE);
    EXPECT_STREQ(buf, "");

    strcpy(buf, "xx");
    EXPECT_EQ(join(buf, 0, { "a" }).err, CERR_INVALID_ARGUMENTS);
    // With size 0 not even a terminator may be written, so the old content stays.
    EXPECT_STREQ(buf, "xx");
    EXPECT_EQ(join(nullptr, 10, { "a" }).err, CERR_INVALID_ARGUMENTS);
}

TEST(path, trim_slashes)
{
    struct { const char *in, *out; } cases[] = {
        { "", "" }, { "a", "a" }, { "/", "/" }, { "///", "/" }, { "a//", "a" }, { "a/b//", "a/b" },
    };
    for (auto &c : cases) {
        char buf[16];
        strcpy(buf, c.in);
        // Trims in place but keeps the first character, so "///" becomes the root "/" and not an
        // empty string.
        str_trim_slashes(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    str_trim_slashes(nullptr);
}

TEST(path, parent)
{
    // A trailing slash is ignored ("a/b/" gives "a"), but only one separator is cut, so "a//b"
    // gives "a/". A null parent means the buffer is not checked.
    struct { const char *path; cerr_enum err; const char *parent; } cases[] = {
        { "/a/b", CERR_OK, "/a" },
        { "/a", CERR_OK, "/" },
        { "/", CERR_NOT_FOUND, nullptr },
        { "name", CERR_NOT_FOUND, nullptr },
        { "a/b/", CERR_OK, "a" },
        { "a//b", CERR_OK, "a/" },
    };
    for (auto &c : cases) {
        char buf[64];
        cerr err = path_parent(buf, sizeof(buf), c.path);
        EXPECT_EQ(err.err, c.err) << c.path;
        if (c.parent) {
            EXPECT_STREQ(buf, c.parent) << c.path;
        }
    }

    char buf[10];
    // Ten characters need 11 bytes. The name has no slash either, so this also shows that the size
    // error takes precedence over CERR_NOT_FOUND.
    EXPECT_EQ(path_parent(buf, sizeof(buf), "0123456789").err, CERR_TOO_LARGE);
    EXPECT_EQ(path_parent(nullptr, 10, "/a").err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(path_parent(buf, 0, "/a").err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(path_parent(buf, 10, nullptr).err, CERR_INVALID_ARGUMENTS);
}

TEST(path, has_parent)
{
    for (const char *p : { "", "name", "/" })
        EXPECT_FALSE(path_has_parent(p)) << p;
    for (const char *p : { "/a", "a/b", "//" })
        EXPECT_TRUE(path_has_parent(p)) << p;
    EXPECT_FALSE(path_has_parent(nullptr));
}

TEST(str, basename_and_suffixes)
{
    EXPECT_STREQ(str_basename("core/util"), "util");
    EXPECT_STREQ(str_basename("util"), "util");
    EXPECT_STREQ(str_basename("dir/"), "");

    EXPECT_TRUE(str_endswith("model.glb", ".glb"));
    EXPECT_FALSE(str_endswith(".glb", "model.glb"));
    EXPECT_TRUE(str_endswith("anything", ""));
    EXPECT_TRUE(str_endswith_nocase("A.PNG", ".png"));
    EXPECT_FALSE(str_endswith("A.PNG", ".png"));
}

TEST(str, strtobool)
{
    // A first digit from 1 to 9 is enough, so "2x" is true and "01" false. Words must match whole,
    // in either case: "YES" passes, "yes please" and "true " do not.
    for (const char *t : { "1", "9", "42", "10", "2x", "On", "YES", "True" })
        EXPECT_TRUE(strtobool(t)) << t;
    for (const char *f : { "", "0", "01", "off", "no", "y", "yes please", " 1", "true " })
        EXPECT_FALSE(strtobool(f)) << f;
    EXPECT_FALSE(strtobool(nullptr));
}

TEST(str, skips)
{
    const char *text = "  x\n\n   y";
    const char *x = skip_space(text);
    EXPECT_EQ(*x, 'x');
    // The x is at index 2 and its newline at index 3. Skipping to the new line also passes the
    // blank line and the indent, landing on y.
    EXPECT_EQ(skip_to_eol(x), text + 3);
    EXPECT_EQ(*skip_to_new_line(x), 'y');

    const char *line = "no newline";
    EXPECT_EQ(*skip_to_eol(line), '\0');
    EXPECT_EQ(*skip_to_new_line(line), '\0');
}

TEST(str, memdup)
{
    unsigned char src[16];
    for (int i = 0; i < 16; i++)
        src[i] = (unsigned char)(i * 7);
    void *copy = memdup(src, sizeof(src));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, (void *)src);
    EXPECT_EQ(memcmp(copy, src, sizeof(src)), 0);
    mem_free(copy);

    mem_fail_inject(0);
    EXPECT_EQ(memdup(src, sizeof(src)), nullptr);
}

TEST(str, fletcher32)
{
    // The length passed is in bytes although the data is read as 16-bit words, so the five bytes
    // of "abcde" end in half a word.
    struct { const char *text; uint32_t sum; } cases[] = {
        { "abcde", 0xF04FC729 },
        { "abcdef", 0x56502D2A },
        { "abcdefgh", 0xEBE19591 },
    };
    for (auto &c : cases) {
        // An exactly sized heap copy: ASan catches any read past its end.
        size_t len = strlen(c.text);
        void *copy = memdup(c.text, len);
        EXPECT_EQ(fletcher32((const unsigned short *)copy, len), c.sum) << c.text;
        mem_free(copy);
    }
    EXPECT_EQ(fletcher32(nullptr, 0), 0u);

    // Long enough to need several 360-word blocks.
    std::vector<unsigned short> big(5000, 0xffff);
    uint32_t s = fletcher32(big.data(), big.size() * 2);
    // Each half is a remainder modulo 65535 and must be fully reduced: 0xffff itself may not
    // appear.
    EXPECT_LT(s & 0xffff, 65535u);
    EXPECT_LT(s >> 16, 65535u);
}
