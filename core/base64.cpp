// core/base64: base64 encoding and decoding over alphabet records.
//
// Decoding is strict: only alphabet characters, with "=" padding optional and
// accepted only at the very end; whitespace fails. Lengths are checked before
// anything is written, and every length computation saturates rather than
// wrapping, so no size_t overflow can pass the room check.
#include "core/base64.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// -- internal declarations --------------------------------------------------

// Assertions stay active in every build type.
[[noreturn]] static void base64_assert_fail(const char *cond, const char *file, int line,
                                            const char *func)
{
    fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func, cond);
    abort();
}

#define base64_assert(cond) do {                                            \
        if (__builtin_expect(!(cond), 0))                                   \
            base64_assert_fail(#cond, __FILE__, __LINE__, __func__);        \
    } while (0)

// -- globals ----------------------------------------------------------------

static constexpr char rfc4648_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static constexpr base64_maps_t make_maps(const char *src)
{
    base64_maps_t maps = {};
    for (int i = 0; i < 256; i++)
        maps.decode_map[i] = -1;
    for (int i = 0; i < 64; i++) {
        maps.encode_map[i] = src[i];
        maps.decode_map[(unsigned char)src[i]] = (signed char)i;
    }
    return maps;
}

constexpr base64_maps_t base64_maps_rfc4648 = make_maps(rfc4648_alphabet);

// -- definitions ------------------------------------------------------------

void base64_init_maps(base64_maps_t *dest, const char src[64])
{
    *dest = make_maps(src);
}

bool base64_char_in_alphabet(const base64_maps_t *maps, char c)
{
    return maps->decode_map[(unsigned char)c] != -1;
}

size_t base64_encoded_length(size_t srclen)
{
    // (srclen + 2) / 3 * 4 without wrapping: a length past SIZE_MAX is
    // answered with SIZE_MAX, which no destination can match.
    size_t groups = srclen / 3 + (srclen % 3 ? 1 : 0);
    if (groups > SIZE_MAX / 4)
        return SIZE_MAX;
    return groups * 4;
}

size_t base64_decoded_length(size_t srclen)
{
    // (srclen + 3) / 4 * 3, which cannot overflow in this form.
    return srclen / 4 * 3 + (srclen % 4 ? 3 : 0);
}

char sixbit_to_b64(const base64_maps_t *maps, unsigned char sixbit)
{
    base64_assert(sixbit <= 63);
    return maps->encode_map[sixbit];
}

signed char sixbit_from_b64(const base64_maps_t *maps, unsigned char c)
{
    signed char v = maps->decode_map[c];
    if (v == -1)
        errno = EDOM;
    return v;
}

void base64_encode_triplet_using_maps(const base64_maps_t *maps, char dest[4], const char src[3])
{
    // Bytes as unsigned values: a plain char may be signed.
    unsigned char a = (unsigned char)src[0];
    unsigned char b = (unsigned char)src[1];
    unsigned char c = (unsigned char)src[2];

    dest[0] = sixbit_to_b64(maps, a >> 2);
    dest[1] = sixbit_to_b64(maps, ((a << 4) & 0x3F) | (b >> 4));
    dest[2] = sixbit_to_b64(maps, ((b << 2) & 0x3F) | (c >> 6));
    dest[3] = sixbit_to_b64(maps, c & 0x3F);
}

void base64_encode_tail_using_maps(const base64_maps_t *maps, char dest[4], const char *src,
                                   size_t srclen)
{
    base64_assert(srclen <= 3);
    char block[3] = { 0, 0, 0 };
    memcpy(block, src, srclen);
    base64_encode_triplet_using_maps(maps, dest, block);
    for (size_t i = srclen + 1; i < 4; i++)
        dest[i] = '=';
}

ssize_t base64_encode_using_maps(const base64_maps_t *maps, char *dest, size_t destlen,
                                 const char *src, size_t srclen)
{
    size_t textlen = base64_encoded_length(srclen);
    if (destlen < textlen || textlen == SIZE_MAX || textlen > (size_t)SSIZE_MAX) {
        errno = EOVERFLOW;
        return -1;
    }

    size_t out = 0;
    while (srclen >= 3) {
        base64_encode_triplet_using_maps(maps, dest + out, src);
        src += 3;
        srclen -= 3;
        out += 4;
    }
    if (srclen) {
        base64_encode_tail_using_maps(maps, dest + out, src, srclen);
        out += 4;
    }

    if (destlen > out)
        memset(dest + out, 0, destlen - out);
    return (ssize_t)out;
}

int base64_decode_quartet_using_maps(const base64_maps_t *maps, char dest[3], const char src[4])
{
    signed char a = sixbit_from_b64(maps, (unsigned char)src[0]);
    signed char b = sixbit_from_b64(maps, (unsigned char)src[1]);
    signed char c = sixbit_from_b64(maps, (unsigned char)src[2]);
    signed char d = sixbit_from_b64(maps, (unsigned char)src[3]);
    if (a == -1 || b == -1 || c == -1 || d == -1)
        return -1;

    dest[0] = (char)(((unsigned)a << 2) | ((unsigned)b >> 4));
    dest[1] = (char)(((unsigned)b << 4) | ((unsigned)c >> 2));
    dest[2] = (char)(((unsigned)c << 6) | (unsigned)d);
    return 0;
}

int base64_decode_tail_using_maps(const base64_maps_t *maps, char dest[3], const char *src,
                                  size_t srclen)
{
    // More than one quartet is no tail; refused rather than overrunning the
    // local block.
    if (srclen > 4) {
        errno = EINVAL;
        return -1;
    }

    while (srclen && src[srclen - 1] == '=')
        srclen--;
    if (!srclen)
        return 0;
    if (srclen == 1) {
        errno = EINVAL;
        return -1;
    }

    char block[4] = { 'A', 'A', 'A', 'A' };
    memcpy(block, src, srclen);
    if (base64_decode_quartet_using_maps(maps, dest, block))
        return -1;
    return (int)srclen - 1;
}

ssize_t base64_decode_using_maps(const base64_maps_t *maps, char *dest, size_t destlen,
                                 const char *src, size_t srclen)
{
    size_t room = base64_decoded_length(srclen);
    if (destlen < room || room > (size_t)SSIZE_MAX) {
        errno = EOVERFLOW;
        return -1;
    }

    size_t out = 0;
    while (srclen > 4) {
        if (base64_decode_quartet_using_maps(maps, dest + out, src))
            return -1;
        src += 4;
        srclen -= 4;
        out += 3;
    }

    int tail = base64_decode_tail_using_maps(maps, dest + out, src, srclen);
    if (tail < 0)
        return -1;
    out += (size_t)tail;

    // Also clears what a short tail wrote past its meaningful bytes.
    if (destlen > out)
        memset(dest + out, 0, destlen - out);
    return (ssize_t)out;
}
