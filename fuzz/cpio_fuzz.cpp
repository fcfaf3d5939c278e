// fuzz/cpio_fuzz.cpp: reading old-binary cpio archives from memory.
//
// Every regular file the reader hands out lies inside the archive's bytes,
// with its name terminated there too; every byte of it is read.
#include "fuzz/fuzz.h"

#include "core/cpio.h"

namespace {

struct archive {
    const uint8_t   *start;
    const uint8_t   *end;
    unsigned        sum;
    size_t          files;
};

} // namespace

static void on_file(void *data, const char *name, const void *contents, size_t size)
{
    auto *a = (struct archive *)data;
    const auto *n = (const uint8_t *)name, *c = (const uint8_t *)contents;

    FUZZ_CHECK(n >= a->start && n < a->end);
    size_t namelen = strnlen(name, (size_t)(a->end - n));
    FUZZ_CHECK(namelen < (size_t)(a->end - n));

    FUZZ_CHECK(c >= a->start && c <= a->end && size <= (size_t)(a->end - c));
    for (size_t i = 0; i < size; i++)
        a->sum += c[i];
    a->files++;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    struct archive a = { data, data + size, 0, 0 };
    cpio_context *ctx = cpio_open(.buf = data, .size = size, .data = &a, .add_file = on_file);
    FUZZ_CHECK(ctx);

    cerr err = cpio_read(ctx);
    fuzz_format(err);
    // Reading again from the start finds the same files.
    size_t files = a.files;
    a.files = 0;
    cerr again = cpio_read(ctx);
    fuzz_format(again);
    FUZZ_CHECK(again.err == err.err && a.files == files);

    cerr closed = cpio_close(ctx);
    fuzz_format(closed);
    FUZZ_CHECK(!cerr_failed(closed));
    return 0;
}
