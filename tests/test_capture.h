// tests/test_capture: what a test reads of the engine's log output.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

#include <unistd.h>

// Run fn and return what it wrote to stderr. The output goes to a file
// without a name, so a death test's child that ends inside fn leaves
// nothing behind (gtest's own capture names a file in /tmp, which stays
// when its process ends before the capture does).
inline std::string capture_stderr(const std::function<void()> &fn)
{
    FILE *file = tmpfile();
    int saved = file ? dup(STDERR_FILENO) : -1;
    if (saved < 0) {
        ADD_FAILURE() << "no file to capture stderr in";
        if (file)
            fclose(file);
        fn();
        return "";
    }
    fflush(stderr);
    dup2(fileno(file), STDERR_FILENO);
    fn();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);

    std::string out;
    char buf[4096];
    rewind(file);
    for (size_t n; (n = fread(buf, 1, sizeof(buf), file)) > 0;)
        out.append(buf, n);
    fclose(file);
    return out;
}

// Count the places where `what` starts in text, overlapping ones included.
inline size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        n++;
    return n;
}
