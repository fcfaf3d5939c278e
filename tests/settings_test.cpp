// Tests of the settings store: the file in the (temporary) home directory,
// its defaults, typed access, and writes that never leave a broken file.
#include <gtest/gtest.h>

#include "test_files.h"

#include "core/fs-ops-posix.h"
#include "core/json.h"
#include "core/memory.h"
#include "core/settings.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct onload_record {
    int         calls;
    bool        loaded;
    std::string file_then;  // the file as onload found it
    double      volume;
};

class settings_test : public testing::Test {
protected:
    std::string home, file;
    onload_record rec = {};

    void SetUp() override
    {
        home = getenv("HOME");
        file = home + "/.vorn.json";
        fs::remove(file);
        fs::remove(file + ".bak");
    }

    static void onload(struct settings *s, void *data)
    {
        auto *r = (onload_record *)data;
        r->calls++;
        r->loaded    = s->loaded;
        r->file_then = slurp(std::string(getenv("HOME")) + "/.vorn.json");
        r->volume    = settings_get_num(s, NULL, "music_volume");
    }

    struct settings *init() { return settings_init(onload, &rec); }

    // The members of the file, in order, as compact JSON.
    std::string file_json()
    {
        std::string text = slurp(file);
        JsonNode *root = json_decode(text.c_str());
        if (!root)
            return "<unparsable: " + text + ">";
        char *enc = json_encode(root);
        std::string ret = enc;
        mem_free(enc);
        json_delete(root);
        return ret;
    }
};

} // namespace

TEST_F(settings_test, missing_file_gets_the_defaults)
{
    struct settings *s = init();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_TRUE(rec.loaded);
    EXPECT_TRUE(s->loaded);
    EXPECT_TRUE(s->dirty);
    EXPECT_EQ(settings_get_num(s, NULL, "music_volume"), 0.0);
    EXPECT_EQ(slurp(file), "{\n    \"music_volume\": 0\n}");
    settings_done(s);
    EXPECT_FALSE(s->loaded);
    EXPECT_EQ(s->root, nullptr);
}

TEST_F(settings_test, broken_files_are_kept_and_replaced)
{
    const char *texts[] = { "", "not json at all", "{ \"music_volume\": 0.7", "[1, 2, 3]", "42",
                            "\"text\"" };

    for (const char *text : texts) {
        spit(file, text);
        fs::remove(file + ".bak");
        rec = {};

        testing::internal::CaptureStderr();
        struct settings *s = init();
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(s, nullptr);

        EXPECT_NE(err.find("couldn't parse " + file + ", restoring defaults\n"),
                  std::string::npos) << text << ": " << err;
        EXPECT_TRUE(s->loaded) << text;
        // Replaced on disk before onload ran.
        EXPECT_EQ(rec.file_then, "{\n    \"music_volume\": 0\n}") << text;
        EXPECT_EQ(rec.volume, 0.0);
        // The old text is kept beside it; an empty file had nothing to keep.
        if (*text) {
            EXPECT_EQ(slurp(file + ".bak"), text);
        } else {
            EXPECT_FALSE(fs::exists(file + ".bak"));
        }
        settings_done(s);
    }
}

TEST_F(settings_test, oversized_file_is_set_aside_unread)
{
    // Sparse: it takes no room, but reading it whole would need 64 GiB.
    spit(file, "{\"music_volume\": 0.5}");
    ASSERT_EQ(truncate(file.c_str(), 64LL << 30), 0);

    testing::internal::CaptureStderr();
    struct settings *s = init();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr);

    EXPECT_NE(err.find(file + " holds 68719476736 bytes, more than settings can, restoring "
                       "defaults"), std::string::npos) << err;
    EXPECT_TRUE(s->loaded);
    EXPECT_EQ(rec.file_then, "{\n    \"music_volume\": 0\n}");
    EXPECT_EQ(rec.volume, 0.0);
    // The user's file is kept as it was, beside the defaults.
    struct stat st;
    ASSERT_EQ(stat((file + ".bak").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 64LL << 30);
    settings_done(s);
    fs::remove(file + ".bak");
}

TEST_F(settings_test, typed_getters)
{
    spit(file, "{\"music_volume\": 0.5, \"flag\": true, \"name\": \"lantern\", "
               "\"window\": {\"width\": 640}}");
    struct settings *s = init();
    ASSERT_TRUE(s->loaded);
    EXPECT_EQ(rec.volume, 0.5);

    EXPECT_EQ(settings_get_num(s, NULL, "music_volume"), 0.5);
    EXPECT_TRUE(settings_get_bool(s, NULL, "flag"));
    EXPECT_EQ(settings_get_str(s, NULL, "flag"), nullptr);
    EXPECT_STREQ(settings_get_str(s, NULL, "name"), "lantern");
    EXPECT_EQ(settings_get_num(s, NULL, "missing"), 0.0);
    EXPECT_FALSE(settings_get_bool(s, NULL, "music_volume"));
    EXPECT_EQ(settings_get(s, NULL, NULL), nullptr);

    JsonNode *win = settings_get(s, NULL, "window");
    ASSERT_NE(win, nullptr);
    EXPECT_EQ(settings_get_num(s, win, "width"), 640.0);
    settings_done(s);
}

TEST_F(settings_test, set_moves_the_key_last_and_writes)
{
    spit(file, "{\"first\": 1, \"second\": 2}");
    struct settings *s = init();
    ASSERT_TRUE(s->loaded);
    EXPECT_FALSE(s->dirty);

    settings_set_num(s, NULL, "first", 3);
    EXPECT_EQ(file_json(), "{\"second\":2,\"first\":3}");
    EXPECT_TRUE(s->dirty);

    settings_set_bool(s, NULL, "on", true);
    settings_set_string(s, NULL, "who", "me");
    EXPECT_EQ(file_json(), "{\"second\":2,\"first\":3,\"on\":true,\"who\":\"me\"}");
    settings_done(s);

    // A round trip through a new run sees the same values.
    rec = {};
    s = init();
    EXPECT_EQ(settings_get_num(s, NULL, "first"), 3.0);
    EXPECT_TRUE(settings_get_bool(s, NULL, "on"));
    EXPECT_STREQ(settings_get_str(s, NULL, "who"), "me");
    settings_done(s);
}

TEST_F(settings_test, find_get_makes_members_of_the_kind)
{
    spit(file, "{\"window\": 5, \"keep\": 1}");
    struct settings *s = init();
    std::string before = slurp(file);

    JsonNode *win = settings_find_get(s, NULL, "window", JSON_OBJECT);
    ASSERT_NE(win, nullptr);
    EXPECT_EQ(win->tag, JSON_OBJECT);
    EXPECT_EQ(json_first_child(win), nullptr);
    // Asking again gives the same node.
    EXPECT_EQ(settings_find_get(s, NULL, "window", JSON_OBJECT), win);

    struct {
        JsonTag     tag;
        const char  *key;
        const char  *json;
    } kinds[] = {
        { JSON_NUMBER, "n", "0" },
        { JSON_STRING, "s", "\"\"" },
        { JSON_BOOL, "b", "false" },
        { JSON_NULL, "z", "null" },
        { JSON_ARRAY, "a", "[]" },
    };
    for (auto &k : kinds) {
        JsonNode *node = settings_find_get(s, win, k.key, k.tag);
        ASSERT_NE(node, nullptr) << k.key;
        EXPECT_EQ(node->tag, k.tag);
        char *enc = json_encode(node);
        EXPECT_STREQ(enc, k.json) << k.key;
        mem_free(enc);
    }

    // Nothing written yet; the next set writes all of it, "window" last but
    // for the set key.
    EXPECT_EQ(slurp(file), before);
    settings_set_num(s, win, "width", 800);
    EXPECT_EQ(file_json(), "{\"keep\":1,\"window\":{\"n\":0,\"s\":\"\",\"b\":false,\"z\":null,"
                           "\"a\":[],\"width\":800}}");

    // Members of an array parent are elements.
    JsonNode *arr = settings_find_get(s, win, "a", JSON_ARRAY);
    JsonNode *el = settings_find_get(s, arr, "ignored", JSON_NUMBER);
    ASSERT_NE(el, nullptr);
    EXPECT_EQ(json_arraysz(arr), 1);

    // A set under an array cannot link a member: the value is freed.
    settings_set(s, arr, "x", json_mknumber(1));
    EXPECT_EQ(json_arraysz(arr), 1);
    settings_done(s);
}

TEST_F(settings_test, read_only_run_never_writes)
{
    spit(file, "{\"music_volume\": 0.25}");
    struct stat before;
    ASSERT_EQ(stat(file.c_str(), &before), 0);

    struct settings *s = init();
    EXPECT_EQ(settings_get_num(s, NULL, "music_volume"), 0.25);
    settings_done(s);

    struct stat after;
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(slurp(file), "{\"music_volume\": 0.25}");

    // After one set, teardown writes once more.
    s = init();
    settings_set_num(s, NULL, "music_volume", 1);
    spit(file, "scribbled");
    settings_done(s);
    EXPECT_EQ(file_json(), "{\"music_volume\":1}");
}

TEST_F(settings_test, duplicate_keys)
{
    spit(file, "{\"k\": 1, \"other\": 0, \"k\": 2}");
    struct settings *s = init();
    EXPECT_EQ(settings_get_num(s, NULL, "k"), 1.0);

    // A set replaces every member of the key, so the new value is the one
    // read back, now and by the next run.
    settings_set_num(s, NULL, "k", 5);
    EXPECT_EQ(settings_get_num(s, NULL, "k"), 5.0);
    EXPECT_EQ(file_json(), "{\"other\":0,\"k\":5}");
    settings_done(s);
    s = init();
    EXPECT_EQ(settings_get_num(s, NULL, "k"), 5.0);

    // So does making a member of another kind.
    settings_done(s);
    spit(file, "{\"k\": 1, \"k\": [], \"other\": 0}");
    s = init();
    JsonNode *obj = settings_find_get(s, NULL, "k", JSON_OBJECT);
    ASSERT_TRUE(obj);
    EXPECT_EQ(settings_get(s, NULL, "k"), obj);
    settings_done(s);
}

TEST_F(settings_test, unreadable_file)
{
    // A directory where the file should be: nothing is read or replaced.
    // It is said, once, with the path.
    fs::create_directory(file);
    testing::internal::CaptureStderr();
    struct settings *s = init();
    std::string said = testing::internal::GetCapturedStderr();
    std::string want = file + " is a directory, not a settings file: going on without settings";
    EXPECT_NE(said.find(want), std::string::npos) << said;
    EXPECT_EQ(said.find(want), said.rfind(want)) << said;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_FALSE(rec.loaded);
    EXPECT_FALSE(s->loaded);

    EXPECT_EQ(settings_get_num(s, NULL, "music_volume"), 0.0);
    EXPECT_EQ(settings_get_str(s, NULL, "x"), nullptr);
    EXPECT_EQ(settings_find_get(s, NULL, "window", JSON_OBJECT), nullptr);
    settings_set_num(s, NULL, "music_volume", 1);
    EXPECT_FALSE(s->dirty);
    settings_done(s);
    EXPECT_TRUE(fs::is_directory(file));
    fs::remove(file);
}

TEST_F(settings_test, set_string_copies)
{
    struct settings *s = init();
    char buf[] = "original";
    settings_set_string(s, NULL, "text", buf);
    strcpy(buf, "changed!");
    EXPECT_STREQ(settings_get_str(s, NULL, "text"), "original");

    // Values JSON cannot carry are refused, and nothing is written.
    std::string before = slurp(file);
    testing::internal::CaptureStderr();
    settings_set_string(s, NULL, "bad", "\xff\xfe");
    settings_set_num(s, NULL, "nan", NAN);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("error: failed: 0\n"), std::string::npos) << err;
    EXPECT_EQ(slurp(file), before);
    EXPECT_EQ(settings_get(s, NULL, "bad"), nullptr);
    settings_done(s);
}

TEST_F(settings_test, failed_write_keeps_the_old_file)
{
    std::string keep(2000, 'k');
    std::string text = "{\"music_volume\": 0.5, \"keep\": \"" + keep + "\"}";
    spit(file, text);
    struct settings *s = init();
    ASSERT_TRUE(s->loaded);

    // Files may grow to 1 KiB only (enough for the captured log): the
    // rewrite cannot be completed.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old_limit, limit = { 1024, 1024 };
    getrlimit(RLIMIT_FSIZE, &old_limit);
    limit.rlim_max = old_limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

    testing::internal::CaptureStderr();
    settings_set_num(s, NULL, "music_volume", 0.75);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);

    EXPECT_NE(err.find("couldn't write " + file), std::string::npos) << err;
    EXPECT_EQ(slurp(file), text);
    for (auto &entry : fs::directory_iterator(home))
        EXPECT_NE(entry.path().extension(), ".tmp") << "left behind: " << entry.path();

    // The change is still held and reaches the file with the next store.
    EXPECT_EQ(settings_get_num(s, NULL, "music_volume"), 0.75);
    settings_done(s);
    EXPECT_EQ(file_json(), "{\"keep\":\"" + keep + "\",\"music_volume\":0.75}");
}

TEST_F(settings_test, home_that_cannot_hold_the_file)
{
    std::string missing = home + "/no/such/dir";
    setenv("HOME", missing.c_str(), 1);
    testing::internal::CaptureStderr();
    struct settings *s = init();
    testing::internal::GetCapturedStderr();
    setenv("HOME", home.c_str(), 1);

    ASSERT_NE(s, nullptr);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_FALSE(s->loaded);
    EXPECT_TRUE(s->dirty);
    EXPECT_NE(s->root, nullptr);
    EXPECT_EQ(settings_get_num(s, NULL, "music_volume"), 0.0);
    testing::internal::CaptureStderr();
    settings_done(s);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(settings_test, symlinked_file_is_written_through)
{
    fs::create_directories(home + "/dotfiles");
    std::string target = home + "/dotfiles/vorn.json";
    spit(target, "{\"music_volume\": 0.1}");
    fs::create_symlink(target, file);

    struct settings *s = init();
    EXPECT_EQ(settings_get_num(s, NULL, "music_volume"), 0.1);
    settings_set_num(s, NULL, "music_volume", 0.9);
    settings_done(s);

    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(file_json(), "{\"music_volume\":0.9}");
    fs::remove(file);
}

// A link whose file is not there yet (dotfiles kept elsewhere, not yet
// filled): the settings go to the file it names and the link stays a link.
// A relative link is read from its own folder, down a chain that crosses
// folders too; a name as long as a folder takes is written as any other.
// A link into a folder not there is not followed by making the folder, and
// a chain that loops is left as it is.
TEST_F(settings_test, dangling_link_is_written_through)
{
    std::string longest(255, 'n');
    struct {
        const char  *what;
        std::string link;       // what ~/.vorn.json holds
        std::string target;     // where the settings end, from home; "": nowhere
        std::vector<std::pair<std::string, std::string>> more;  // other links: where, what
        const char  *said;      // on failure, before the file's name
        int         fault;      // a write straight to the file fails so
    } cases[] = {
        { "relative", "dotfiles/vorn.json", "dotfiles/vorn.json", {}, nullptr, 0 },
        { "absolute", home + "/dotfiles/vorn.json", "dotfiles/vorn.json", {}, nullptr, 0 },
        { "through a second link", "second-link", "dotfiles/vorn.json",
          { { "second-link", "dotfiles/vorn.json" } }, nullptr, 0 },
        { "down a chain across folders", "dotfiles/a", "dotfiles/b",
          { { "dotfiles/a", "b" } }, nullptr, 0 },
        { "to the longest name", "dotfiles/" + longest, "dotfiles/" + longest, {}, nullptr, 0 },
        { "into a folder not there", "nowhere/vorn.json", "", {}, "couldn't write ", ENOENT },
        { "round a loop", "dotfiles/a", "",
          { { "dotfiles/a", "b" }, { "dotfiles/b", "../.vorn.json" } }, "couldn't look at ",
          ELOOP },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home + "/dotfiles");
        fs::create_directories(home + "/dotfiles");
        for (auto &[where, what] : c.more)
            fs::create_symlink(what, home + "/" + where);
        fs::create_symlink(c.link, file);
        rec = {};

        testing::internal::CaptureStderr();
        struct settings *s = init();
        settings_set_num(s, NULL, "music_volume", 0.9);
        settings_done(s);
        std::string err = testing::internal::GetCapturedStderr();

        EXPECT_TRUE(fs::is_symlink(file));
        EXPECT_EQ(fs::read_symlink(file), c.link);
        for (auto &[where, what] : c.more)
            EXPECT_EQ(fs::read_symlink(home + "/" + where), what) << where;
        if (!c.target.empty()) {
            EXPECT_TRUE(rec.loaded);
            EXPECT_TRUE(fs::is_regular_file(home + "/" + c.target));
            EXPECT_EQ(file_json(), "{\"music_volume\":0.9}");
            EXPECT_EQ(err.find("couldn't"), std::string::npos) << err;
        } else {
            EXPECT_FALSE(rec.loaded);
            EXPECT_FALSE(fs::exists(home + "/nowhere"));
            EXPECT_NE(err.find(c.said + file), std::string::npos) << err;
            // Written directly, the write names the fault and makes nothing.
            EXPECT_EQ(fs_posix_write_file_safely(file.c_str(), "{}", 2), c.fault);
        }
        for (auto &entry : fs::directory_iterator(home + "/dotfiles"))
            EXPECT_TRUE(entry.path() == home + "/" + c.target || fs::is_symlink(entry.path()))
                << "left behind: " << entry.path();
        fs::remove(file);
        fs::remove(home + "/second-link");
    }
    fs::remove_all(home + "/dotfiles");
}

TEST_F(settings_test, backup_that_cannot_be_made_leaves_the_file)
{
    // A directory in the backup's place: the broken file is not replaced.
    spit(file, "precious but broken");
    fs::create_directory(file + ".bak");
    testing::internal::CaptureStderr();
    struct settings *s = init();
    testing::internal::GetCapturedStderr();

    EXPECT_FALSE(s->loaded);
    settings_set_num(s, NULL, "music_volume", 1);
    settings_done(s);
    EXPECT_EQ(slurp(file), "precious but broken");
    fs::remove_all(file + ".bak");
}
