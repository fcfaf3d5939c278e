// tests/test_capture: what a test reads of the engine's log output.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

// Run fn and return what it wrote to stderr.
inline std::string capture_stderr(const std::function<void()> &fn)
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// Count the places where `what` starts in text, overlapping ones included.
inline size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        n++;
    return n;
}
