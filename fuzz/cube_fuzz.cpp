// fuzz/cube_fuzz.cpp: reading .cube colour tables.
//
// A table read from any text has a size the reader accepts, and every
// texel holds colour values within 0..1 and an alpha of 0.
#include "fuzz/fuzz.h"

#include "core/lut.h"
#include "core/memory.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    float *table = NULL;
    int n = 0;
    cerr err = cube_read_table((const char *)data, size, &table, &n);
    fuzz_format(err);
    if (cerr_failed(err)) {
        FUZZ_CHECK(!table);
        return 0;
    }

    FUZZ_CHECK(table && n >= 32 && n <= LUT_CUBE_MAX_SIZE);
    size_t texels = (size_t)n * (size_t)n * (size_t)n;
    for (size_t i = 0; i < texels; i++) {
        const float *t = table + 4 * i;
        for (int c = 0; c < 3; c++)
            FUZZ_CHECK(t[c] >= 0.0f && t[c] <= 1.0f);
        FUZZ_CHECK(t[3] == 0.0f);
    }
    mem_free(table);
    return 0;
}
