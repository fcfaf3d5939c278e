// Tests of the POSIX file-system operations table.
#include <gtest/gtest.h>

#include "core/fs-ops-posix.h"
#include "core/json.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const struct fs_ops *ops = &fs_ops_posix;

class fs_ops_test : public testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        std::string tmpl = std::string(getenv("HOME")) + "/fsops-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }

    std::string path(const std::string &name) { return dir + "/" + name; }

    void spit(const std::string &name, const std::string &data)
    {
        std::ofstream f(path(name), std::ios::binary);
        f << data;
    }

    std::string slurp(const std::string &name)
    {
        std::ifstream f(path(name), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
};

} // namespace

TEST_F(fs_ops_test, read_dir_lists_entries_and_types)
{
    spit("one", "1");
    spit("two", "2");
    spit("three", "3");
    fs::create_directory(path("sub"));
    fs::create_directory_symlink("sub", path("link"));

    cres_voidp d = ops->open_dir(dir.c_str());
    ASSERT_EQ(d.err.err, CERR_OK);

    std::map<std::string, bool> seen;
    struct fs_dirent de;
    cerr err;
    while (!cerr_failed(err = ops->read_dir(d.val, &de)))
        seen[de.name] = de.is_dir;
    EXPECT_EQ(err.err, CERR_EOF);

    // Exhausted stays exhausted, and the entry is left as it was.
    strcpy(de.name, "untouched");
    EXPECT_EQ(ops->read_dir(d.val, &de).err, CERR_EOF);
    EXPECT_STREQ(de.name, "untouched");
    ops->close_dir(d.val);

    std::map<std::string, bool> want = {
        { ".", true }, { "..", true }, { "one", false }, { "two", false },
        { "three", false }, { "sub", true }, { "link", false },
    };
    EXPECT_EQ(seen, want);
}

TEST_F(fs_ops_test, dirent_cmp_ignores_case)
{
    std::vector<struct fs_dirent> v(3);
    strcpy(v[0].name, "beta");
    strcpy(v[1].name, "Alpha");
    strcpy(v[2].name, "ALPHA2");
    qsort(v.data(), v.size(), sizeof(v[0]), ops->dirent_cmp);
    EXPECT_STREQ(v[0].name, "Alpha");
    EXPECT_STREQ(v[1].name, "ALPHA2");
    EXPECT_STREQ(v[2].name, "beta");
}

TEST_F(fs_ops_test, open_without_create_never_creates)
{
    cres_voidp r = ops->open(path("missing").c_str(), FS_OPEN_WRITE, false, false, false);
    EXPECT_EQ(r.err.err, CERR_NOT_FOUND);
    EXPECT_EQ(r.val, nullptr);
    EXPECT_FALSE(fs::exists(path("missing")));

    r = ops->open(path("made").c_str(), FS_OPEN_WRITE, true, false, false);
    ASSERT_EQ(r.err.err, CERR_OK);
    EXPECT_EQ(ops->write(r.val, "hello", 5).val, 5u);
    EXPECT_EQ(ops->close(r.val).err, CERR_OK);
    EXPECT_EQ(slurp("made"), "hello");

    // Writing an existing file without create truncates it.
    r = ops->open(path("made").c_str(), FS_OPEN_WRITE, false, false, false);
    ASSERT_EQ(r.err.err, CERR_OK);
    EXPECT_EQ(ops->close(r.val).err, CERR_OK);
    EXPECT_EQ(slurp("made"), "");
}

TEST_F(fs_ops_test, open_refusals_leave_the_file_alone)
{
    spit("keep", "contents");

    struct {
        enum fs_open_mode mode;
        bool create, exclusive, binary;
        cerr_enum want;
    } cases[] = {
        { FS_OPEN_WRITE, true, true, false, CERR_UNKNOWN },         // exists
        { FS_OPEN_APPEND, true, false, true, CERR_INVALID_ARGUMENTS },
        { FS_OPEN_APPEND, false, false, true, CERR_INVALID_ARGUMENTS },
        { (enum fs_open_mode)4, true, false, false, CERR_INVALID_ARGUMENTS },
        { (enum fs_open_mode)4, false, false, false, CERR_INVALID_ARGUMENTS },
    };
    for (auto &c : cases) {
        cres_voidp r = ops->open(path("keep").c_str(), c.mode, c.create, c.exclusive, c.binary);
        EXPECT_EQ(r.err.err, c.want) << c.mode;
        EXPECT_EQ(r.val, nullptr);
        EXPECT_EQ(slurp("keep"), "contents");
    }

    // The missing-file probe answers before the mode is looked at.
    cres_voidp r = ops->open(path("missing").c_str(), FS_OPEN_APPEND, false, false, true);
    EXPECT_EQ(r.err.err, CERR_NOT_FOUND);
}

TEST_F(fs_ops_test, modes_append_and_read_write)
{
    spit("f", "abc");

    cres_voidp r = ops->open(path("f").c_str(), FS_OPEN_APPEND, false, false, false);
    ASSERT_EQ(r.err.err, CERR_OK);
    EXPECT_EQ(ops->write(r.val, "def", 3).val, 3u);
    ops->close(r.val);
    EXPECT_EQ(slurp("f"), "abcdef");

    r = ops->open(path("f").c_str(), FS_OPEN_RW, false, false, true);
    ASSERT_EQ(r.err.err, CERR_OK);
    EXPECT_EQ(ops->write(r.val, "xy", 2).val, 2u);
    EXPECT_EQ(ops->seek(r.val, 0, FS_SEEK_SET).err, CERR_OK);
    char buf[8] = {};
    EXPECT_EQ(ops->read(r.val, buf, sizeof(buf)).val, 2u);
    EXPECT_STREQ(buf, "xy");
    ops->close(r.val);
}

TEST_F(fs_ops_test, read_to_the_end_and_seek)
{
    spit("ten", "0123456789");
    cres_voidp r = ops->open(path("ten").c_str(), FS_OPEN_READ, false, false, false);
    ASSERT_EQ(r.err.err, CERR_OK);

    char buf[100];
    cres_size n = ops->read(r.val, buf, sizeof(buf));
    EXPECT_EQ(n.err.err, CERR_OK);
    EXPECT_EQ(n.val, 10u);
    n = ops->read(r.val, buf, sizeof(buf));
    EXPECT_EQ(n.err.err, CERR_OK);
    EXPECT_EQ(n.val, 0u);

    EXPECT_EQ(ops->seek(r.val, -3, FS_SEEK_END).err, CERR_OK);
    EXPECT_EQ(ops->read(r.val, buf, 1).val, 1u);
    EXPECT_EQ(buf[0], '7');
    EXPECT_EQ(ops->seek(r.val, 1, FS_SEEK_CUR).err, CERR_OK);
    EXPECT_EQ(ops->read(r.val, buf, 1).val, 1u);
    EXPECT_EQ(buf[0], '9');

    // An unknown origin counts from the start.
    EXPECT_EQ(ops->seek(r.val, 4, (enum fs_seek_origin)7).err, CERR_OK);
    EXPECT_EQ(ops->read(r.val, buf, 1).val, 1u);
    EXPECT_EQ(buf[0], '4');

    EXPECT_EQ(ops->seek(r.val, -100, FS_SEEK_SET).err, CERR_INVALID_ARGUMENTS);

    // Writing a read-only stream fails with the error, not a short count.
    cres_size w = ops->write(r.val, "x", 1);
    EXPECT_TRUE(cerr_failed(w.err));
    EXPECT_EQ(w.val, 0u);
    EXPECT_EQ(ops->close(r.val).err, CERR_OK);
}

TEST_F(fs_ops_test, null_handles_and_directories)
{
    EXPECT_EQ(ops->close(NULL).err, CERR_OK);
    ops->close_dir(NULL);

    EXPECT_EQ(ops->make_dir(path("d").c_str()).err, CERR_OK);
    EXPECT_TRUE(fs::is_directory(path("d")));
    EXPECT_EQ(ops->make_dir(path("d").c_str()).err, CERR_UNKNOWN);
    EXPECT_EQ(ops->make_dir(path("no/parent").c_str()).err, CERR_NOT_FOUND);
    EXPECT_EQ(ops->remove_dir(path("d").c_str()).err, CERR_OK);
    EXPECT_FALSE(fs::exists(path("d")));
    EXPECT_EQ(ops->remove_dir(path("d").c_str()).err, CERR_NOT_FOUND);

    spit("file", "x");
    cres_voidp d = ops->open_dir(path("file").c_str());
    EXPECT_EQ(d.err.err, CERR_NOT_DIRECTORY);
    EXPECT_EQ(d.val, nullptr);
    EXPECT_EQ(ops->open_dir(path("missing").c_str()).err.err, CERR_NOT_FOUND);
    EXPECT_EQ(ops->open_dir(std::string(5000, 'x').c_str()).err.err, CERR_NAME_TOO_LONG);
}

TEST_F(fs_ops_test, get_cwd_and_long_names)
{
    char buf[FS_NAME_MAX];
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(ops->get_cwd(buf).err, CERR_OK);
    EXPECT_EQ(fs::path(buf), fs::canonical(dir));

    // A working directory deeper than the buffer fails, it is not cut.
    std::string deep = dir;
    std::string part(200, 'd');
    for (int i = 0; i < 6; i++) {
        deep += "/" + part;
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    ASSERT_EQ(chdir(deep.c_str()), 0);
    EXPECT_EQ(ops->get_cwd(buf).err, CERR_UNKNOWN);
}

namespace {

// The text writer w stores in round r: a JSON object large enough that a
// write takes a while, telling whose and which round it is.
std::string writer_text(int w, int r)
{
    return "{\"writer\": " + std::to_string(w) + ", \"round\": " + std::to_string(r) +
           ", \"pad\": \"" + std::string(16384, (char)('a' + w)) + "\"}";
}

// Tell whether text is whole: some round's text of some writer.
bool writer_text_whole(const std::string &text, int *w, int *r)
{
    JsonNode *root = json_decode(text.c_str());
    if (!root)
        return false;
    JsonNode *wn = json_find_member(root, "writer"), *rn = json_find_member(root, "round");
    bool ok = wn && rn && wn->tag == JSON_NUMBER && rn->tag == JSON_NUMBER;
    if (ok) {
        *w = (int)wn->number_;
        *r = (int)rn->number_;
        ok = text == writer_text(*w, *r);
    }
    json_delete(root);
    return ok;
}

} // namespace

// Two games on one home store the settings file at the same moments: each
// write goes through a temporary of its own, so the file is always one
// writer's whole text, every write succeeds, and a write that reported
// success is what the file held until the other writer's next one.
TEST_F(fs_ops_test, concurrent_safe_writes_never_mix)
{
    const int rounds = 200;
    std::string file = path(".vorn.json");
    spit(".vorn.json", writer_text(0, -1));
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);

    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t pids[2];
    for (int w = 0; w < 2; w++) {
        pids[w] = fork();
        ASSERT_GE(pids[w], 0);
        if (pids[w])
            continue;
        // The child: wait for the start, then write and look.
        close(go[1]);
        char c;
        (void)!read(go[0], &c, 1);
        for (int r = 0; r < rounds; r++) {
            std::string text = writer_text(w, r);
            int err = fs_posix_write_file_safely(file.c_str(), text.data(), text.size());
            if (err) {
                fprintf(stderr, "writer %d round %d: %s\n", w, r, strerror(err));
                _exit(1);
            }
            int fw = -1, fr = -1;
            std::string now = slurp(".vorn.json");
            if (!writer_text_whole(now, &fw, &fr)) {
                fprintf(stderr, "writer %d round %d: the file is no whole text: %.60s...\n", w,
                        r, now.c_str());
                _exit(1);
            }
            // Our own older text back means this round's was lost.
            if (fw == w && fr != r) {
                fprintf(stderr, "writer %d round %d: the file holds its round %d\n", w, r, fr);
                _exit(1);
            }
        }
        _exit(0);
    }
    close(go[0]);
    close(go[1]);

    for (int w = 0; w < 2; w++) {
        int status = 0;
        ASSERT_EQ(waitpid(pids[w], &status, 0), pids[w]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << w;
    }

    // The last write of one of them, with the permissions the file had.
    int fw = -1, fr = -1;
    EXPECT_TRUE(writer_text_whole(slurp(".vorn.json"), &fw, &fr));
    EXPECT_EQ(fr, rounds - 1);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    for (auto &entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename(), ".vorn.json") << "left behind";
}

// A rewrite keeps the permissions the user gave the file, also those the
// umask would take from a file made new; a file not there yet gets what
// the umask leaves.
TEST_F(fs_ops_test, safe_write_keeps_the_files_permissions)
{
    const struct {
        mode_t  mode;       // the file's before; 0: not there
        mode_t  umask;
        mode_t  want;
    } cases[] = {
        { 0640, 022, 0640 },
        { 0664, 077, 0664 },
        { 0604, 066, 0604 },
        { 0, 027, 0640 },
    };
    std::string file = path("settings.json");
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << "mode " << c.mode << " umask " << c.umask);
        fs::remove(file);
        if (c.mode) {
            spit("settings.json", "old");
            ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        }
        mode_t old_umask = umask(c.umask);
        int err = fs_posix_write_file_safely(file.c_str(), "new", 3);
        umask(old_umask);

        EXPECT_EQ(err, 0) << strerror(err);
        EXPECT_EQ(slurp("settings.json"), "new");
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.want) << std::oct << (st.st_mode & 07777);
    }
}

// The temporary is made in the target's own folder, the one folder the
// user must let us write (its parent may refuse). Seen through inotify, as
// the tests may run as root, for whom no folder refuses a write.
TEST_F(fs_ops_test, safe_write_makes_its_temporary_in_the_targets_folder)
{
    const struct {
        const char  *what;
        const char  *path;      // written, from dir
        const char  *link;      // a link made at `path` to this, or none
        const char  *folder;    // where the file ends, from dir ("": dir itself)
        bool        from_cwd;   // `path` is passed as it stands, dir the working folder
    } cases[] = {
        { "a file in a folder", "sub/settings.json", nullptr, "sub", false },
        { "a name without a folder", "settings.json", nullptr, "", true },
        { "a link into another folder", "sub/link.json", "../other/settings.json", "other",
          false },
    };
    ASSERT_EQ(chdir(dir.c_str()), 0);
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(path("sub"));
        fs::remove_all(path("other"));
        fs::remove(path("settings.json"));
        fs::create_directories(path("sub"));
        fs::create_directories(path("other"));
        if (c.link)
            fs::create_symlink(c.link, path(c.path));

        int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(in, 0);
        std::map<int, std::string> folders;
        for (const char *f : { "", "sub", "other" }) {
            int wd = inotify_add_watch(in, (dir + "/" + f).c_str(), IN_CREATE | IN_MOVED_FROM);
            ASSERT_GE(wd, 0) << f;
            folders[wd] = f;
        }

        std::string written = c.from_cwd ? c.path : path(c.path);
        EXPECT_EQ(fs_posix_write_file_safely(written.c_str(), "new", 3), 0);
        EXPECT_EQ(slurp(std::string(c.folder) + (*c.folder ? "/" : "") + "settings.json"), "new");

        // What was made, and what was renamed away, in which folder.
        std::vector<std::string> made, moved;
        alignas(struct inotify_event) char buf[4096];
        for (ssize_t n; (n = read(in, buf, sizeof(buf))) > 0;) {
            for (char *p = buf; p < buf + n;) {
                auto *ev = (struct inotify_event *)p;
                std::string where = folders[ev->wd] + "/" + (ev->len ? ev->name : "");
                (ev->mask & IN_CREATE ? made : moved).push_back(where);
                p += sizeof(*ev) + ev->len;
            }
        }
        close(in);

        ASSERT_EQ(made.size(), 1u) << testing::PrintToString(made);
        EXPECT_EQ(moved, made);
        std::string folder = c.folder + std::string("/");
        EXPECT_EQ(made[0].rfind(folder + ".vorn.", 0), 0u) << made[0];
        EXPECT_EQ(made[0].substr(made[0].size() - 4), ".tmp") << made[0];
    }
}
