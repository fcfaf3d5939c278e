// fuzz/glb_fuzz.cpp: glTF documents in GLB containers.
//
// The container's lengths are the file's: the JSON and BIN chunks must be
// found inside the bytes, and the document read from them keeps the
// reader's promises (fuzz/gltf_check.h). The container is only read, and
// neither the document nor a refusal's text needs it afterwards.
#include "fuzz/gltf_check.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The reader takes a mutable buffer, as the asset library hands it out.
    auto *buf = (uint8_t *)malloc(size ? size : 1);
    FUZZ_CHECK(buf);
    memcpy(buf, data, size);
    auto *gd = (struct gltf_data *)mem_alloc(sizeof(struct gltf_data), .zero = 1);
    FUZZ_CHECK(gd);

    cerr err = gltf_bin_parse(buf, size, gd);
    FUZZ_CHECK(!gd->bin && !gd->bin_len);
    FUZZ_CHECK(!memcmp(buf, data, size));
    // The container's bytes go, as the asset library's do after a load.
    free(buf);
    fuzz_gltf_finish(gd, err);
    return 0;
}
