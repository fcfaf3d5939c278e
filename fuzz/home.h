// fuzz/home.h: a home directory and file reading for the targets that go
// through files.
#pragma once

#include "fuzz/fuzz.h"

#include "core/librarian.h"
#include "core/memory.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

static std::string fuzz_home_dir;

static inline void fuzz_home_remove(void)
{
    std::error_code ec;
    std::filesystem::remove_all(fuzz_home_dir, ec);
}

// Make a fresh directory, point HOME at it and remove it at exit; its path.
// Files written and renamed many times a second go to memory, where there
// is a memory file system.
static inline const std::string &fuzz_home(void)
{
    std::error_code ec;
    std::string base = std::filesystem::is_directory("/dev/shm", ec)
                       ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    std::string tmpl = base + "/vorn-fuzz-home-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        abort();
    fuzz_home_dir = tmpl;
    setenv("HOME", fuzz_home_dir.c_str(), 1);
    atexit(fuzz_home_remove);
    return fuzz_home_dir;
}

// A whole file's bytes; empty when it cannot be read.
static inline std::string fuzz_read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Quiet the log, make the home directory and return the settings file's
// path in it: the start of every target that goes through that file.
static inline std::string fuzz_settings_home(void)
{
    fuzz_quiet();
    fuzz_home();

    char *path = lib_figure_uri(RES_STATE, "vorn.json");
    FUZZ_CHECK(path);
    std::string file = path;
    mem_free(path);
    return file;
}
