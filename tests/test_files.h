// Test helpers: whole files read into and written from strings.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

// Return a file's bytes; empty when it cannot be read.
static inline std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Write a file with exactly these bytes.
static inline void spit(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary);
    f << data;
}
