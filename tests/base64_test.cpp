// Tests for core/base64: lengths, RFC 4648 vectors, round trips over every
// byte value, strict decoding, room checks and custom alphabets.
#include <gtest/gtest.h>

#include "core/base64.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

const base64_maps_t *std_maps = &base64_maps_rfc4648;

std::string encode(const std::string &bytes)
{
    std::vector<char> out(base64_encoded_length(bytes.size()) + 1, 'x');
    ssize_t n = base64_encode_using_maps(std_maps, out.data(), out.size(), bytes.data(), bytes.size());
    EXPECT_EQ(n, (ssize_t)base64_encoded_length(bytes.size()));
    EXPECT_EQ(out.back(), '\0');    // one spare byte: terminated by the zero fill
    return std::string(out.data(), n < 0 ? 0 : (size_t)n);
}

// Decode into a destination of exactly the required room; the error in *err.
ssize_t decode(const std::string &text, std::string *bytes, int *err = NULL)
{
    std::vector<char> out(base64_decoded_length(text.size()) + 1, 'x');
    errno = 0;
    ssize_t n = base64_decode_using_maps(std_maps, out.data(), out.size() - 1, text.data(), text.size());
    if (err)
        *err = errno;
    EXPECT_EQ(out.back(), 'x') << "wrote past the required room";
    if (n >= 0) {
        bytes->assign(out.data(), (size_t)n);
        for (size_t i = (size_t)n; i + 1 < out.size(); i++)
            EXPECT_EQ(out[i], '\0') << "not zero-filled at " << i;
    }
    return n;
}

} // namespace

TEST(base64, lengths)
{
    const size_t enc[][2] = { { 0, 0 }, { 1, 4 }, { 2, 4 }, { 3, 4 }, { 4, 8 }, { 6, 8 }, { 7, 12 } };
    for (auto &c : enc)
        EXPECT_EQ(base64_encoded_length(c[0]), c[1]) << c[0];
    const size_t dec[][2] = { { 0, 0 }, { 1, 3 }, { 4, 3 }, { 5, 6 }, { 8, 6 } };
    for (auto &c : dec)
        EXPECT_EQ(base64_decoded_length(c[0]), c[1]) << c[0];

    // Near the top of size_t the lengths saturate instead of wrapping to a
    // small number that a short destination would pass.
    EXPECT_EQ(base64_encoded_length(SIZE_MAX), SIZE_MAX);
    EXPECT_EQ(base64_encoded_length(SIZE_MAX - 1), SIZE_MAX);
    EXPECT_GT(base64_decoded_length(SIZE_MAX), SIZE_MAX / 4 * 3 - 1);
}

TEST(base64, rfc4648_vectors_both_ways)
{
    const char *vectors[][2] = {
        { "", "" }, { "f", "Zg==" }, { "fo", "Zm8=" }, { "foo", "Zm9v" }, { "foob", "Zm9vYg==" },
        { "fooba", "Zm9vYmE=" }, { "foobar", "Zm9vYmFy" }, { "abc", "YWJj" }, { "ab", "YWI=" },
        { "a", "YQ==" }, { "\xFF\xFE\xFD", "//79" }, { "\xFB\xEF", "++8=" },
    };
    for (auto &v : vectors) {
        EXPECT_EQ(encode(v[0]), v[1]);
        std::string back;
        EXPECT_EQ(decode(v[1], &back), (ssize_t)strlen(v[0])) << v[1];
        EXPECT_EQ(back, v[0]);
    }
}

TEST(base64, round_trips_every_byte_and_length)
{
    std::mt19937 rng(7);
    std::string all;
    for (int i = 0; i < 256; i++)
        all += (char)i;
    for (size_t len = 0; len < 300; len++) {
        std::string bytes = len < all.size() ? all.substr(0, len) : all;
        while (bytes.size() < len)
            bytes += (char)(rng() & 0xFF);
        std::string text = encode(bytes);
        std::string back;
        ASSERT_EQ(decode(text, &back), (ssize_t)len);
        EXPECT_EQ(back, bytes);

        // Without its padding the same text decodes the same.
        while (!text.empty() && text.back() == '=')
            text.pop_back();
        ASSERT_EQ(decode(text, &back), (ssize_t)len);
        EXPECT_EQ(back, bytes);
    }
}

TEST(base64, strict_decoding)
{
    struct {
        const char *text;
        ssize_t result;     // byte count, or -1
        int err;
        const char *bytes;
    } cases[] = {
        { "", 0, 0, "" },
        { "YQ", 1, 0, "a" },
        { "YQ=", 1, 0, "a" },
        { "YWI", 2, 0, "ab" },
        { "YR==", 1, 0, "a" },          // bits past the data need not be zero
        { "====", 0, 0, "" },
        { "YWJj====", 3, 0, "abc" },
        { "Y=", -1, EINVAL, NULL },
        { "A", -1, EINVAL, NULL },
        { "YWJjY", -1, EINVAL, NULL },
        { "YQ===", -1, EDOM, NULL },    // a full quartet holding padding
        { "YQ==YWJj", -1, EDOM, NULL }, // padding before the end
        { "Y=Jj", -1, EDOM, NULL },
        { "YW Jj", -1, EDOM, NULL },
        { "YWJj\nYWJj", -1, EDOM, NULL },
        { "YWJ\t", -1, EDOM, NULL },
        { "YW-_", -1, EDOM, NULL },     // URL-safe characters are not standard
        { "YWJ\x80", -1, EDOM, NULL },
        { "YWJ\xFF", -1, EDOM, NULL },
    };
    for (auto &c : cases) {
        std::string bytes;
        int err = 0;
        EXPECT_EQ(decode(c.text, &bytes, &err), c.result) << c.text;
        if (c.result < 0)
            EXPECT_EQ(err, c.err) << c.text;
        else
            EXPECT_EQ(bytes, c.bytes) << c.text;
    }

    // Input is counted, not terminated: an embedded NUL is just a bad character.
    std::string bytes;
    int err = 0;
    EXPECT_EQ(decode(std::string("Zm9v\0Zm9v", 9), &bytes, &err), -1);
    EXPECT_EQ(err, EDOM);

    // Wrapped lines, as some encoders write them, are refused.
    std::string wrapped = encode(std::string(120, 'z'));
    wrapped.insert(76, "\n");
    EXPECT_EQ(decode(wrapped, &bytes, &err), -1);
    EXPECT_EQ(err, EDOM);
}

TEST(base64, failed_quartet_keeps_the_bytes_before_it)
{
    char out[12];
    memset(out, 0x55, sizeof(out));
    errno = 0;
    EXPECT_EQ(base64_decode_using_maps(std_maps, out, sizeof(out), "YWJj!!!!YWJj", 12), -1);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(std::string(out, 3), "abc");
}

TEST(base64, room_is_checked_before_anything_is_written)
{
    char out[16];
    memset(out, 0x55, sizeof(out));

    errno = 0;
    EXPECT_EQ(base64_encode_using_maps(std_maps, out, 7, "abcd", 4), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    errno = 0;
    EXPECT_EQ(base64_decode_using_maps(std_maps, out, 5, "YWJjYQ==", 8), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    for (char c : out)
        EXPECT_EQ(c, 0x55);

    // Exactly the required room is enough, also when padding shortens the
    // result; what follows the result is zeroed.
    EXPECT_EQ(base64_decode_using_maps(std_maps, out, 6, "YWJjYQ==", 8), 4);
    EXPECT_EQ(std::string(out, 6), std::string("abca\0\0", 6));
    EXPECT_EQ(out[6], 0x55);
    EXPECT_EQ(base64_encode_using_maps(std_maps, out, 8, "abcd", 4), 8);
    EXPECT_EQ(std::string(out, 8), "YWJjZA==");

    // Empty input zero-fills the whole destination; an empty one is fine too.
    memset(out, 0x55, sizeof(out));
    EXPECT_EQ(base64_encode_using_maps(std_maps, out, sizeof(out), "", 0), 0);
    EXPECT_EQ(out[15], 0);
    memset(out, 0x55, sizeof(out));
    EXPECT_EQ(base64_decode_using_maps(std_maps, out, sizeof(out), "", 0), 0);
    EXPECT_EQ(out[15], 0);
    EXPECT_EQ(base64_encode_using_maps(std_maps, NULL, 0, NULL, 0), 0);
    EXPECT_EQ(base64_decode_using_maps(std_maps, NULL, 0, NULL, 0), 0);
}

TEST(base64, huge_lengths_do_not_wrap_past_the_room_check)
{
    // With the lengths computed naively these sizes wrap to 0 or a few bytes
    // and the call would read and write far past the buffers.
    char out[16];
    const char src[4] = { 'Y', 'W', 'J', 'j' };
    for (size_t len : { SIZE_MAX, SIZE_MAX - 1, SIZE_MAX - 2 }) {
        errno = 0;
        EXPECT_EQ(base64_encode_using_maps(std_maps, out, sizeof(out), src, len), -1);
        EXPECT_EQ(errno, EOVERFLOW);
        errno = 0;
        EXPECT_EQ(base64_decode_using_maps(std_maps, out, sizeof(out), src, len), -1);
        EXPECT_EQ(errno, EOVERFLOW);
    }
}

TEST(base64, tails_and_quartets)
{
    char out[3] = { 9, 9, 9 };
    errno = 0;
    EXPECT_EQ(base64_decode_quartet_using_maps(std_maps, out, "YW=j"), -1);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(out[0], 9);   // untouched on failure

    EXPECT_EQ(base64_decode_tail_using_maps(std_maps, out, "YWI=", 4), 2);
    EXPECT_EQ(std::string(out, 2), "ab");
    EXPECT_EQ(base64_decode_tail_using_maps(std_maps, out, "==", 2), 0);

    // Longer than a quartet is no tail.
    errno = 0;
    EXPECT_EQ(base64_decode_tail_using_maps(std_maps, out, "YWJjY", 5), -1);
    EXPECT_EQ(errno, EINVAL);

    char text[4];
    base64_encode_tail_using_maps(std_maps, text, "a", 1);
    EXPECT_EQ(std::string(text, 4), "YQ==");
    base64_encode_tail_using_maps(std_maps, text, "ab", 2);
    EXPECT_EQ(std::string(text, 4), "YWI=");

    errno = 0;
    EXPECT_EQ(sixbit_from_b64(std_maps, '='), -1);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(sixbit_from_b64(std_maps, '/'), 63);
    EXPECT_EQ(sixbit_to_b64(std_maps, 62), '+');
}

TEST(base64, custom_alphabet)
{
    static const char url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    base64_maps_t maps;
    base64_init_maps(&maps, url);

    EXPECT_TRUE(base64_char_in_alphabet(&maps, '-'));
    EXPECT_TRUE(base64_char_in_alphabet(&maps, '_'));
    EXPECT_FALSE(base64_char_in_alphabet(&maps, '+'));
    EXPECT_FALSE(base64_char_in_alphabet(&maps, '='));
    EXPECT_TRUE(base64_char_in_alphabet(std_maps, '+'));
    EXPECT_FALSE(base64_char_in_alphabet(std_maps, '-'));
    EXPECT_FALSE(base64_char_in_alphabet(std_maps, (char)0xC3));

    char text[8] = {};
    EXPECT_EQ(base64_encode_using_maps(&maps, text, sizeof(text), "\xFB\xEF\xFF", 3), 4);
    EXPECT_STREQ(text, "--__");
    char bytes[3];
    EXPECT_EQ(base64_decode_using_maps(&maps, bytes, 3, "--__", 4), 3);
    EXPECT_EQ(std::string(bytes, 3), "\xFB\xEF\xFF");

    // A repeated character keeps its later value.
    char twice[65];
    memcpy(twice, url, 64);
    twice[1] = 'A';
    base64_init_maps(&maps, twice);
    EXPECT_EQ(sixbit_from_b64(&maps, 'A'), 1);
    EXPECT_EQ(sixbit_from_b64(&maps, 'B'), -1);

    // An alphabet without "A" cannot complete short tails.
    memcpy(twice, url, 64);
    twice[0] = '!';
    base64_init_maps(&maps, twice);
    errno = 0;
    EXPECT_EQ(base64_decode_using_maps(&maps, bytes, 3, "YQ", 2), -1);
    EXPECT_EQ(errno, EDOM);
}

TEST(base64_death, programming_errors_stop_the_process)
{
    char text[4];
    EXPECT_DEATH(sixbit_to_b64(std_maps, 64), "sixbit <= 63");
    EXPECT_DEATH(base64_encode_tail_using_maps(std_maps, text, "abcd", 4), "srclen <= 3");
}
