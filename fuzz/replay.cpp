// fuzz/replay.cpp: the main of a fuzz target outside libFuzzer.
//
// Runs the target once on every file named on the command line, or found in
// a directory named there (not recursively), in name order: the seeds and
// every input that once found a fault. Each input sits in a heap block of
// exactly its size, so the sanitizers see any read past its end.
#include "fuzz/fuzz.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// LLVMFuzzerInitialize is optional for a target.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

// libFuzzer runs with -malloc_limit_mb; the same limit here makes an input
// that asks for a huge block fail its replay too.
extern "C" const char *__asan_default_options(void)
{
    return "max_allocation_size_mb=256";
}

static bool run_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    auto *data = new uint8_t[bytes.size()];
    std::copy(bytes.begin(), bytes.end(), data);
    fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(data, bytes.size());
    delete[] data;
    return true;
}

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);

    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; i++) {
        std::error_code ec;
        if (std::filesystem::is_directory(argv[i], ec)) {
            for (auto &e : std::filesystem::directory_iterator(argv[i], ec))
                if (e.is_regular_file())
                    files.push_back(e.path());
        } else {
            files.emplace_back(argv[i]);
        }
    }
    std::sort(files.begin(), files.end());

    if (files.empty()) {
        fprintf(stderr, "usage: %s <input or directory>...: no inputs found\n", argv[0]);
        return 1;
    }

    for (auto &f : files)
        if (!run_file(f))
            return 1;

    fprintf(stderr, "replayed %zu inputs\n", files.size());
    return 0;
}
