/*
 * Checks how error values turn into text and how results carry them. An error holds a code, the
 * file and line where it was made, and an optional reason kept as a format with its arguments;
 * cerr_strbuf() joins these into one message only when asked. The buffer tests pin down both the
 * cut text and the returned length, which callers may compare with their buffer size.
 */
#include <gtest/gtest.h>

#include "core/error.h"

#include <string>

TEST(error, code_texts)
{
    struct { int code; const char *text; } cases[] = {
        { 0, "no error" },
        { -1, "memory allocation error" },
        { -23, "not found" },
        { -24, "LUT is not loaded" },
        { -33, "permission denied" },
        { -34, "<unknown>" },
        { 1, "<unknown>" },
        { -35, "<unknown>" },
    };
    for (auto &c : cases)
        EXPECT_STREQ(cerr_str((cerr_enum)c.code), c.text) << c.code;
}

// An error made at a known line of a file with a six-character base name.
static cerr make_not_found(void)
{
    cerr e = cerr_error(CERR_NOT_FOUND);
    // Overrides the place the macro recorded, so lengths are fixed: 9 + 4 + 6 + 1 + 3 = 23
    // characters. The folder is dropped from the text.
    e.file = "/some/dir/engine";
    e.line = 273;
    return e;
}

TEST(error, strbuf_without_reason)
{
    cerr e = make_not_found();
    char buf[64];
    EXPECT_EQ(cerr_strbuf(buf, sizeof(buf), &e), 23);
    EXPECT_STREQ(buf, "not found at engine:273");

    char small[10];
    // Returns the full length, as snprintf() does, though only 9 characters and the terminator
    // fit.
    EXPECT_EQ(cerr_strbuf(small, sizeof(small), &e), 23);
    EXPECT_STREQ(small, "not found");
}

TEST(error, strbuf_with_reason)
{
    cerr e = cerr_error_reason(CERR_INVALID_ARGUMENTS, "malformed option '%s' / '%-1s'", "x", "y");
    char buf[256];
    ssize_t n = cerr_strbuf(buf, sizeof(buf), &e);
    // Uses e.line, so moving the code does not break the test; renaming the file does.
    std::string expect = "invalid arguments at error_test.cpp:" + std::to_string(e.line) +
                         " reason: malformed option 'x' / 'y'";
    EXPECT_EQ(buf, expect);
    EXPECT_EQ(n, (ssize_t)expect.size());

    cerr q = cerr_error_reason(CERR_NOT_FOUND, "'%s'", "a");
    cerr_strbuf(buf, sizeof(buf), &q);
    EXPECT_TRUE(std::string(buf).ends_with(" reason: 'a'")) << buf;
}

TEST(error, strbuf_reason_cut)
{
    cerr e = make_not_found();
    e.reason = { .fmt = "'%s'", .a0 = "a", .a1 = nullptr, .a2 = nullptr };
    // "not found at engine:273 reason: " is 32 characters.
    char buf[40];

    char tiny[8];
    // When the first part itself is cut, the reason is not counted: 32, not 35.
    EXPECT_EQ(cerr_strbuf(tiny, sizeof(tiny), &e), 32);
    EXPECT_STREQ(tiny, "not fou");

    // The first part fills the buffer up to its last byte: the reason is
    // counted though nothing of it fits.
    char exact[33];
    EXPECT_EQ(cerr_strbuf(exact, sizeof(exact), &e), 35);
    EXPECT_STREQ(exact, "not found at engine:273 reason: ");

    EXPECT_EQ(cerr_strbuf(buf, sizeof(buf), &e), 35);
    EXPECT_STREQ(buf, "not found at engine:273 reason: 'a'");
}

TEST(error, ok_value_and_results)
{
    cerr ok = cerr_ok();
    EXPECT_FALSE(cerr_failed(ok));
    char buf[64];
    cerr_strbuf(buf, sizeof(buf), &ok);
    EXPECT_EQ(std::string(buf), "no error at error_test.cpp:" + std::to_string(ok.line));
    EXPECT_EQ(ok.reason.fmt, nullptr);

    cres_int r = cres_ok(int, 7);
    EXPECT_FALSE(cerr_failed(r.err));
    EXPECT_EQ(r.val, 7);

    cerr e = cerr_error_reason(CERR_TOO_LARGE, "%d", 5);
    // Changing the result type keeps the original place and reason, and the value is null.
    cres_voidp p = cres_from_cerr(void *, e);
    EXPECT_TRUE(cerr_failed(p.err));
    EXPECT_EQ(p.err.line, e.line);
    EXPECT_EQ(p.err.file, e.file);
    EXPECT_EQ(p.err.reason.a0, e.reason.a0);
    EXPECT_EQ(p.val, nullptr);

    cres_size_t s = cres_error(size_t, CERR_EOF);
    EXPECT_EQ(s.err.err, CERR_EOF);
    EXPECT_EQ(s.val, 0u);

    // A normal exit travels as a failure too, so cerr_failed() alone does not tell it from a real
    // error.
    EXPECT_TRUE(cerr_failed(cerr_error(CERR_EXIT_NORMALLY)));
}
