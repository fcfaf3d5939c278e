// fuzz/fuzz.h: what the fuzz targets share.
//
// Each fuzz/<name>_fuzz.cpp defines LLVMFuzzerTestOneInput and is built two
// ways: with libFuzzer by `make fuzz` (clang), and with fuzz/replay.cpp by
// the test build, which runs every file of fuzz/corpus/<name> through it.
// A target checks its reader's promises with FUZZ_CHECK and turns every
// error it gets back into text (fuzz_format); the sanitizers catch the rest.
#pragma once

#include "core/error.h"
#include "core/logger.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

// A broken promise is a finding: say which and stop, as a sanitizer would.
#define FUZZ_CHECK(cond) do {                                                   \
        if (!(cond)) {                                                          \
            fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__,         \
                    __LINE__, #cond);                                           \
            abort();                                                            \
        }                                                                       \
    } while (0)

// Turn an error the target got back into text, as a log line would: every
// text its reason points to is read, so the sanitizers see one that has
// gone. The text ends inside the buffer and has the length counted.
static inline void fuzz_format(const cerr &err)
{
    char buf[256];
    ssize_t n = cerr_strbuf(buf, sizeof(buf), &err);
    FUZZ_CHECK(n > 0);
    FUZZ_CHECK(strlen(buf) == ((size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1));
}

// Readers log every refusal; millions of refusals would only slow the run.
static inline void fuzz_quiet(void)
{
    log_init(NULL, 0);
    log_floor = LOG_ERROR + 1;
}

// The input as a NUL-terminated text in a block of its own (free it); the
// text ends at the first zero byte of the input.
static inline char *fuzz_text(const uint8_t *data, size_t size)
{
    auto *text = (char *)malloc(size + 1);
    if (!text)
        abort();
    memcpy(text, data, size);
    text[size] = '\0';
    return text;
}
