// core/base64: base64 text to bytes and back (RFC 4648, "=" padding).
//
// Every operation takes an alphabet record, so other 64-character alphabets
// can be used; the engine uses the standard one, base64_maps_rfc4648 (the
// glTF loader decodes data URIs with it). Nothing is allocated: results go
// into the caller's buffers. Failures are reported the POSIX way, -1 and a
// code in errno. Depends on nothing of the engine.
#pragma once

#include <cstddef>
#include <sys/types.h>

// -- types ------------------------------------------------------------------

// An alphabet: the character of each 6-bit value and the value of each byte
// (-1 for bytes outside the alphabet).
typedef struct base64_maps_t {
    char        encode_map[64];
    signed char decode_map[256];
} base64_maps_t;

// -- globals ----------------------------------------------------------------

// The standard alphabet: A-Z, a-z, 0-9, "+", "/".
extern const base64_maps_t base64_maps_rfc4648;

// -- functions --------------------------------------------------------------

// Build an alphabet record from 64 characters; a repeated one keeps the later
// value.
void base64_init_maps(base64_maps_t *dest, const char src[64]);
// Test whether a character has a 6-bit value in the alphabet.
bool base64_char_in_alphabet(const base64_maps_t *maps, char c);
// Return the text length for srclen bytes, padding included; SIZE_MAX when it
// does not fit in a size_t.
size_t base64_encoded_length(size_t srclen);
// Return the room a decode of srclen characters needs (an upper bound).
size_t base64_decoded_length(size_t srclen);

// Return the character of a 6-bit value.
char sixbit_to_b64(const base64_maps_t *maps, unsigned char sixbit);
// Return the 6-bit value of a character; -1 and EDOM outside the alphabet.
signed char sixbit_from_b64(const base64_maps_t *maps, unsigned char c);

// Encode three bytes as four characters.
void base64_encode_triplet_using_maps(const base64_maps_t *maps, char dest[4], const char src[3]);
// Encode the last one to three bytes as four characters with padding.
void base64_encode_tail_using_maps(const base64_maps_t *maps, char dest[4], const char *src,
                                   size_t srclen);
// Encode srclen bytes into dest, zero-filling the rest of it; return the text
// length, or -1 with EOVERFLOW when dest is too short.
ssize_t base64_encode_using_maps(const base64_maps_t *maps, char *dest, size_t destlen,
                                 const char *src, size_t srclen);

// Decode four characters into three bytes; 0, or -1 with EDOM.
int base64_decode_quartet_using_maps(const base64_maps_t *maps, char dest[3], const char src[4]);
// Decode the last zero to four characters (padding optional); return the
// byte count, or -1 with EDOM or EINVAL.
int base64_decode_tail_using_maps(const base64_maps_t *maps, char dest[3], const char *src,
                                  size_t srclen);
// Decode srclen characters into dest, zero-filling the rest of it; return the
// byte count, or -1 with EOVERFLOW, EDOM or EINVAL.
ssize_t base64_decode_using_maps(const base64_maps_t *maps, char *dest, size_t destlen,
                                 const char *src, size_t srclen);
