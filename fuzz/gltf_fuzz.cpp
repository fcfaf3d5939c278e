// fuzz/gltf_fuzz.cpp: glTF documents as JSON text, buffers in base64 data
// URIs.
//
// Whatever the text, the reader accepts or refuses it without leaving the
// document in a state that element access or instantiation could trip on
// (fuzz/gltf_check.h).
#include "fuzz/gltf_check.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = fuzz_text(data, size);
    auto *gd = (struct gltf_data *)mem_alloc(sizeof(struct gltf_data), .zero = 1);
    FUZZ_CHECK(gd);

    if (!cerr_failed(gltf_json_parse(text, gd)))
        fuzz_gltf_check(gd);

    gltf_free(gd);
    free(text);
    return 0;
}
