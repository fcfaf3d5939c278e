// Test entry: every test program runs with HOME and the test temporary
// directory pointing at a fresh directory of its own, so nothing touches the
// real settings file or another test's files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

// A death test's child is this program started again to run that one test:
// it works in the directory its parent made (inherited through HOME) and
// leaves its removal to the parent, for it seldom returns from main.
static bool death_test_child(int argc, char **argv)
{
    static const char flag[] = "--gtest_internal_run_death_test";
    for (int i = 1; i < argc; i++)
        if (!strncmp(argv[i], flag, sizeof(flag) - 1))
            return true;
    return false;
}

int main(int argc, char **argv)
{
    // Before InitGoogleTest, which takes its flags out of argv.
    bool child = death_test_child(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    if (child)
        return RUN_ALL_TESTS();

    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-home-XXXXXX").string();
    char *home = mkdtemp(tmpl.data());
    if (!home) {
        perror("mkdtemp");
        return 1;
    }
    setenv("HOME", home, 1);
    // Files a test writes for itself go there too: a directory shared with
    // the other test processes (this run's or another run's on the machine)
    // would let one test overwrite or remove another's files.
    setenv("TEST_TMPDIR", home, 1);
    // Each test has a fresh HOME, so Mesa's shader cache would never be read
    // back; its writer thread also outlives the test and can crash
    // LeakSanitizer's thread stopper at exit.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);

    int ret = RUN_ALL_TESTS();

    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return ret;
}
