// Tests of the tests' own stderr capture: what it reads, and that a death
// test's child that ends inside it leaves no file behind.
#include <gtest/gtest.h>

#include "tests/test_capture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

TEST(test_capture, reads_what_fn_writes_and_nothing_after)
{
    std::string got = capture_stderr([] { fprintf(stderr, "one %d\n", 1); });
    EXPECT_EQ(got, "one 1\n");
    EXPECT_EQ(capture_stderr([] {}), "");
}

// The child notes where its stderr goes, in the directory the parent
// removes, and ends without returning from the capture.
TEST(test_capture, a_child_ending_inside_a_capture_leaves_no_file)
{
    std::string note = testing::TempDir() + "captured-to";
    EXPECT_EXIT(capture_stderr([&] {
                    char path[4096];
                    ssize_t n = readlink("/proc/self/fd/2", path, sizeof(path));
                    std::ofstream(note) << std::string(path, n > 0 ? (size_t)n : 0);
                    std::_Exit(3);
                }),
                testing::ExitedWithCode(3), "");

    std::stringstream path;
    path << std::ifstream(note).rdbuf();
    ASSERT_FALSE(path.str().empty());
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(path.str(), ec)) << path.str() << " was left behind";
    std::filesystem::remove(path.str(), ec);
}
