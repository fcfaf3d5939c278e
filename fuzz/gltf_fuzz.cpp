// fuzz/gltf_fuzz.cpp: glTF documents as JSON text, buffers in base64 data
// URIs.
//
// Whatever the text, the reader accepts or refuses it without leaving the
// document in a state that element access or instantiation could trip on
// (fuzz/gltf_check.h), and neither the document nor a refusal's text needs
// the text once it is read.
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

    // The document keeps nothing of its text, nor does a refusal.
    cerr err = gltf_json_parse(text, gd);
    free(text);
    fuzz_gltf_finish(gd, err);
    return 0;
}
