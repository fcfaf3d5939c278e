// Test entry: every test program runs with HOME and the test temporary
// directory pointing at a fresh directory of its own, so nothing touches the
// real settings file or another test's files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::FLAGS_gtest_death_test_style = "threadsafe";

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
