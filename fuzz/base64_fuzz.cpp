// fuzz/base64_fuzz.cpp: base64 decoding and encoding.
//
// The input is decoded as base64 text, and encoded as bytes: whatever
// decodes encodes to a text that decodes to the same bytes, and any bytes
// come back from their own encoding. An input longer than one alphabet
// also decodes its rest with its first 64 bytes as the alphabet.
#include "fuzz/fuzz.h"

#include "core/base64.h"

#include <vector>

// Encode bytes and decode them again: the same bytes.
static void encode_decode(const base64_maps_t *maps, const char *bytes, size_t len)
{
    size_t textlen = base64_encoded_length(len);
    std::vector<char> text(textlen + 1, '\x7f');
    ssize_t n = base64_encode_using_maps(maps, text.data(), text.size(), bytes, len);
    FUZZ_CHECK(n == (ssize_t)textlen);
    FUZZ_CHECK(text[textlen] == '\0');

    std::vector<char> back(base64_decoded_length(textlen) + 1, '\x7f');
    ssize_t m = base64_decode_using_maps(maps, back.data(), back.size(), text.data(), textlen);
    FUZZ_CHECK(m == (ssize_t)len);
    FUZZ_CHECK(!memcmp(back.data(), bytes, len));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto *text = (const char *)data;
    const base64_maps_t *std_maps = &base64_maps_rfc4648;

    // Decoding into exactly the room it asks for, and into one byte less.
    size_t room = base64_decoded_length(size);
    auto *out = new char[room ? room : 1];
    ssize_t n = base64_decode_using_maps(std_maps, out, room, text, size);
    FUZZ_CHECK(n <= (ssize_t)room);
    if (n >= 0)
        encode_decode(std_maps, out, (size_t)n);
    if (room)
        FUZZ_CHECK(base64_decode_using_maps(std_maps, out, room - 1, text, size) == -1);
    delete[] out;

    encode_decode(std_maps, text, size);

    if (size > 64) {
        base64_maps_t maps;
        base64_init_maps(&maps, text);
        size_t rest = size - 64;
        room = base64_decoded_length(rest);
        out = new char[room ? room : 1];
        n = base64_decode_using_maps(&maps, out, room, text + 64, rest);
        FUZZ_CHECK(n <= (ssize_t)room);
        delete[] out;
    }
    return 0;
}
