// Tests of the asset library: lookup order (built-in shader table, the
// archive in this program, the disk), handles and their references, paths.
#include <gtest/gtest.h>

#include "core/librarian.h"
#include "core/memory.h"

#include "test_capture.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

extern "C" {
// These two symbols mark the ends of the archive linked into the program. Their addresses are what
// the tests use, and in_archive compares pointers with them.
extern const unsigned char vorn_asset_cpio_start[];
extern const unsigned char vorn_asset_cpio_end[];
}

namespace {

// Must equal the archive's asset/hello.txt byte for byte, newline included; the tests compare both
// the text and its length, 23.
const char hello_archived[] = "hello from the archive\n";

// Half-open range test: the end symbol's own address is already outside. It tells a buffer served
// in place from the archive from one that was copied or read from the disk.
bool in_archive(const void *p)
{
    auto *c = (const unsigned char *)p;
    return c >= vorn_asset_cpio_start && c < vorn_asset_cpio_end;
}

// What one request's callback saw, kept outside the handle so that a test can check it after the
// handle is gone. An initializer that names put alone leaves calls, size and count at 0 and bytes
// empty.
struct cb_record {
    int             calls;
    enum res_state  state;
    std::string     bytes;
    bool            had_buf;
    size_t          size;
    int             count;      // references while the callback ran
    bool            put;        // put the callback's reference
};

// Takes everything out of the handle first and drops the reference last, as the handle may not be
// used once that reference is given up. The bytes go into a string of their own. With put false
// the reference stays, and the test has to drop it as well as its own.
void record_cb(struct lib_handle *h, void *data)
{
    auto *r = (cb_record *)data;
    r->calls++;
    r->state   = h->state;
    r->had_buf = !!h->buf;
    r->size    = h->size;
    r->count   = h->ref.count;
    if (h->buf)
        r->bytes.assign((const char *)h->buf, h->size);
    if (r->put)
        ref_put(h);
}

class librarian_test : public testing::Test {
protected:
    std::string dir;
    std::string old_cwd;

    void SetUp() override
    {
        // mkdtemp writes the final name over the X's in place, so it needs a writable string, and
        // dir can be set from it only afterwards.
        std::string tmpl = std::string(getenv("HOME")) + "/lib-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        old_cwd = fs::current_path();
        // The default base "./" now means this directory.
        ASSERT_EQ(chdir(dir.c_str()), 0);
        // Starting from the default base in each test also replaces whatever base directory an
        // earlier test had set.
        ASSERT_EQ(librarian_init(NULL).err, CERR_OK);
    }

    void TearDown() override
    {
        // The shader table is state of the library, not of a handle, so it is taken out here
        // before the next test looks up a shader.
        librarian_set_shader_table(NULL, 0);
        EXPECT_EQ(chdir(old_cwd.c_str()), 0);
        // Every handle a test made is gone.
        EXPECT_EQ(ref_class_lib_handle.nr_active, 0u);
    }

    // Parent directories are made first because ofstream creates none. The stream closes on
    // return, so the data is complete on the disk before a loader opens the file.
    void spit(const std::string &name, const std::string &data)
    {
        fs::create_directories(fs::path(dir + "/" + name).parent_path());
        std::ofstream f(dir + "/" + name, std::ios::binary);
        f << data;
    }
};

} // namespace

TEST_F(librarian_test, archive_is_indexed_in_order)
{
    // The order is by byte value, so capitals come first: 'P' sorts before 'g', which puts
    // ProggyTiny.ttf ahead of the glsl directory.
    const char *names[] = {
        "asset/ProggyTiny.ttf", "asset/glsl/archived.frag", "asset/glsl/table.vert",
        "asset/hello.txt", "asset/odd.bin", "asset/ofl/Unbounded-Regular.ttf",
        "asset/test-character.glb", "asset/test-prop.glb", "asset/test-tilted.glb",
        "config/test.cfg",
    };
    // A wrong count has to stop the test here, since the loop below steps through names without a
    // bound of its own.
    ASSERT_EQ(darray_count(builtin_assets), sizeof(names) / sizeof(names[0]));
    size_t i = 0;
    darray_for_each(f, builtin_assets) {
        EXPECT_STREQ(f->name, names[i++]);
        // Entry names point into the archive too; indexing does not copy them.
        EXPECT_TRUE(in_archive(f->name));
    }
}

TEST_F(librarian_test, archive_wins_over_the_disk)
{
    // The same name with other text, so the bytes that come back tell which source answered.
    spit("asset/hello.txt", "from disk");

    void *buf = NULL;
    size_t size = 0;
    struct lib_handle *h = lib_read_file(RES_ASSET, "hello.txt", &buf, &size);
    ASSERT_NE(h, nullptr);
    // keep_buf goes with bytes served in place. The handle does not own them, and releasing it
    // must leave them alone.
    EXPECT_TRUE(h->keep_buf);
    EXPECT_TRUE(in_archive(buf));
    EXPECT_EQ(size, strlen(hello_archived));
    EXPECT_EQ(std::string((char *)buf, size), hello_archived);
    EXPECT_EQ(h->state, RES_LOADED);
    EXPECT_EQ(h->ref.count, 1);
    cleanup__lib_handlep(&h);

    // Releasing left the archive alone: the same bytes come back.
    void *again = NULL;
    h = lib_read_file(RES_ASSET, "hello.txt", &again, &size);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(again, buf);
    cleanup__lib_handlep(&h);

    // Config files come from the archive the same way.
    h = lib_read_file(RES_CONFIG, "test.cfg", &buf, &size);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::string((char *)buf, size), "archived config\n");
    cleanup__lib_handlep(&h);
}

TEST_F(librarian_test, request_copies_built_in_bytes)
{
    cb_record r = { .put = true };
    struct lib_handle *h = lib_request(RES_ASSET, "odd.bin", record_cb, &r);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(r.calls, 1);
    // Two references exist while the callback runs: the callback's, which record_cb drops here,
    // and the one returned to the caller. That is why the count is 1 after the request.
    EXPECT_EQ(r.count, 2);
    EXPECT_EQ(r.state, RES_LOADED);
    EXPECT_EQ(r.bytes, "odd");
    // Unlike lib_read_file, a request hands out its own copy of built-in bytes, with a zero byte
    // after them: for "odd" the size is 3 and byte 3 is '\0'.
    EXPECT_FALSE(h->keep_buf);
    EXPECT_FALSE(in_archive(h->buf));
    EXPECT_EQ(((char *)h->buf)[h->size], '\0');
    EXPECT_EQ(h->ref.count, 1);
    ref_put(h);
}

TEST_F(librarian_test, shader_lookup_order)
{
    // Sizes leave out the terminating zero, so "from the table" is 14. A size of 0 asks for the
    // text to be measured, which gives 13 for "measured text".
    static const struct builtin_file table[] = {
        { "other.vert", "other", 5 },
        { "table.vert", "from the table", 14 },
        { "measured.frag", "measured text", 0 },
    };
    librarian_set_shader_table(table, 3);
    spit("asset/glsl/disk.frag", "from disk");
    // table.vert now exists in the table, in the archive and on the disk, each with its own text,
    // so the result names the winner.
    spit("asset/glsl/table.vert", "disk copy");

    struct {
        const char  *name;
        const char  *want;      // NULL: not found
        bool        table;      // served in place from the table
    } cases[] = {
        { "table.vert", "from the table", true },
        { "deeper/dir/table.vert", "from the table", true },   // the base name counts
        { "measured.frag", "measured text", true },            // size 0: measured text
        { "archived.frag", "// archived fragment shader\n", false },
        { "disk.frag", "from disk", false },
        { "TABLE.vert", NULL, false },
        { "missing.vert", NULL, false },
    };

    for (auto &c : cases) {
        void *buf = NULL;
        size_t size = 0;
        struct lib_handle *h = lib_read_file(RES_SHADER, c.name, &buf, &size);
        if (!c.want) {
            EXPECT_EQ(h, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(h, nullptr) << c.name;
        EXPECT_EQ(std::string((char *)buf, size), c.want) << c.name;
        // The handle keeps its buffer just when the bytes were served in place, from the table or
        // the archive. disk.frag is the case where both sides are false.
        EXPECT_EQ(h->keep_buf, c.table || in_archive(buf)) << c.name;
        cleanup__lib_handlep(&h);
    }

    // Without the row, the archive's copy answers before the disk.
    librarian_set_shader_table(NULL, 0);
    void *buf = NULL;
    size_t size = 0;
    struct lib_handle *h = lib_read_file(RES_SHADER, "table.vert", &buf, &size);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::string((char *)buf, size), "// archived copy of a table shader\n");
    cleanup__lib_handlep(&h);
}

TEST_F(librarian_test, names_match_exactly)
{
    // Near misses of an entry that exists: another case, the kind's directory given twice, a
    // leading "./" and a trailing slash. None is normalised into a match, and the scratch
    // directory holds no such files either.
    const char *names[] = { "Hello.txt", "asset/hello.txt", "./hello.txt", "hello.txt/" };
    for (const char *name : names) {
        void *buf;
        size_t size;
        EXPECT_EQ(lib_read_file(RES_ASSET, name, &buf, &size), nullptr) << name;
    }
}

TEST_F(librarian_test, request_of_a_missing_file)
{
    // put stays false, so the callback's reference outlives the request. The count is still 2
    // afterwards, and the test ends with two ref_put calls.
    cb_record r = {};
    struct lib_handle *h = lib_request(RES_ASSET, "missing.json", record_cb, &r);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.state, RES_ERROR);
    EXPECT_FALSE(r.had_buf);
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(h->ref.count, 2);
    EXPECT_STREQ(h->name, "missing.json");
    ref_put(h);
    ref_put(h);
}

TEST_F(librarian_test, request_and_read_of_disk_files)
{
    spit("asset/level/data.json", "{\"k\": 1}");
    spit("asset/empty.json", "");

    cb_record r = { .put = true };
    struct lib_handle *h = lib_request(RES_ASSET, "level/data.json", record_cb, &r);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.state, RES_LOADED);
    EXPECT_EQ(r.bytes, "{\"k\": 1}");
    EXPECT_EQ(((char *)h->buf)[h->size], '\0');
    EXPECT_EQ(h->func, record_cb);
    ref_put(h);

    // An empty file: no handle, no callback.
    r = { .put = true };
    EXPECT_EQ(lib_request(RES_ASSET, "empty.json", record_cb, &r), nullptr);
    EXPECT_EQ(r.calls, 0);

    void *buf = NULL;
    size_t size = 0;
    h = lib_read_file(RES_ASSET, "level/data.json", &buf, &size);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(((char *)buf)[size], '\0');
    EXPECT_FALSE(h->keep_buf);
    EXPECT_EQ(h->ref.count, 1);
    cleanup__lib_handlep(&h);

    EXPECT_EQ(lib_read_file(RES_ASSET, "empty.json", &buf, &size), nullptr);
    EXPECT_EQ(lib_read_file(RES_ASSET, "missing.json", &buf, &size), nullptr);
}

// What is on the disk in a file's place but is no file a game could read:
// each is refused at once, by both loaders, with a warning naming it and
// why; nothing waits on a FIFO, nothing sized by a sparse file is made.
TEST_F(librarian_test, only_regular_files_of_a_sane_size_are_read)
{
    fs::create_directories(dir + "/asset/mapped");
    // Opening a FIFO for reading normally blocks until a writer comes, and there is none here; a
    // loader that did so would hang this test.
    ASSERT_EQ(mkfifo((dir + "/asset/fifo.png").c_str(), 0600), 0);
    fs::create_directories(dir + "/asset/dir.png");
    spit("asset/empty.png", "");
    // ftruncate sets the length without writing data, so even the 64 GiB file takes next to no
    // room on the disk.
    auto sparse = [&](const std::string &name, off_t size) {
        int fd = open((dir + "/asset/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, size), 0);
        close(fd);
    };
    // One byte over the limit for its kind: 67108864 + 1 = 67108865. The name decides which limit
    // applies, as the expected warnings show. The cast comes before the addition and the shift so
    // that they are done in off_t.
    sparse("huge.png", (off_t)LIB_PICTURE_MAX_SIZE + 1);
    sparse("huge.glb", (off_t)64 << 30);
    sparse("mapped/gamecontrollerdb.txt", (off_t)LIB_MAPPINGS_MAX_SIZE + 1);

    struct {
        const char  *name;
        std::string warning;
    } cases[] = {
        { "fifo.png", "asset/fifo.png is a FIFO, not a file" },
        { "dir.png", "asset/dir.png is a directory, not a file" },
        { "empty.png", "asset/empty.png is empty" },
        { "huge.png", "asset/huge.png holds 67108865 bytes, more than a picture can (67108864)" },
        { "huge.glb", "asset/huge.glb holds 68719476736 bytes, more than a file can (268435456)" },
        { "mapped/gamecontrollerdb.txt",
          "asset/mapped/gamecontrollerdb.txt holds 1048577 bytes, more than a controller "
          "mapping file can (1048576)" },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        void *buf = NULL;
        size_t size = 0;
        cerr why = cerr_ok();
        struct lib_handle *h = NULL;
        std::string log = capture_stderr([&] {
            h = lib_read_file(RES_ASSET, c.name, &buf, &size, &why);
        });
        EXPECT_EQ(h, nullptr);
        EXPECT_TRUE(cerr_failed(why));
        // CERR_NOT_FOUND is kept for a file that is missing, which is checked after the loop and
        // which logs nothing.
        EXPECT_NE(why.err, CERR_NOT_FOUND);
        EXPECT_NE(log.find(c.warning), std::string::npos) << log;

        // A request of one is refused as an empty file's is: no callback.
        cb_record r = { .put = true };
        log = capture_stderr([&] { h = lib_request(RES_ASSET, c.name, record_cb, &r); });
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(r.calls, 0);
        EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    }

    // A missing file is told apart, and left for the caller to name.
    void *buf = NULL;
    size_t size = 0;
    cerr why = cerr_ok();
    std::string log = capture_stderr([&] {
        EXPECT_EQ(lib_read_file(RES_ASSET, "missing.png", &buf, &size, &why), nullptr);
    });
    EXPECT_EQ(why.err, CERR_NOT_FOUND);
    EXPECT_EQ(log, "");
}

TEST_F(librarian_test, empty_archive_entry_is_an_empty_resource)
{
    // An empty regular file in an archive is followed by the next header,
    // not by a zero byte: it must come out empty, never measured.
    static const char next_header[] = "\xc7\x71 not text";
    // Size 0 means empty for an archive entry, whereas in the shader table it means the text is to
    // be measured.
    builtin_add_file(&builtin_assets, "asset/empty", next_header, 0);

    void *buf = NULL;
    // Starts at 99 so that the 0 expected below must have been stored by the loader.
    size_t size = 99;
    struct lib_handle *h = lib_read_file(RES_ASSET, "empty", &buf, &size);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buf, (void *)next_header);
    cleanup__lib_handlep(&h);

    cb_record r = { .put = true };
    h = lib_request(RES_ASSET, "empty", record_cb, &r);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(r.state, RES_LOADED);
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(((char *)h->buf)[0], '\0');
    ref_put(h);
}

TEST_F(librarian_test, unsafe_names_are_refused)
{
    // This file lies one level above the asset directory, so "../secret" would reach it if the
    // name were pasted into a path unchecked.
    spit("secret", "outside the asset directory");

    const char *names[] = {
        "/etc/passwd", "../secret", "a/../../secret", "..", "a/..", "glsl/../../secret", "",
        NULL,
    };
    for (const char *name : names) {
        const char *shown = name ? name : "(null)";
        EXPECT_EQ(lib_figure_uri(RES_ASSET, name), nullptr) << shown;
        EXPECT_EQ(lib_figure_uri(RES_STATE, name), nullptr) << shown;

        cb_record r = {};
        EXPECT_EQ(lib_request(RES_ASSET, name, record_cb, &r), nullptr) << shown;
        EXPECT_EQ(r.calls, 0) << shown;

        void *buf;
        size_t size;
        EXPECT_EQ(lib_read_file(RES_CONFIG, name, &buf, &size), nullptr) << shown;
    }

    // Dots inside a component are plain names.
    const char *fine[] = { "a..b", "..a", "a/.../b", "./x", "x." };
    // A name is refused for a component that is exactly "..", as in "a/..", and not for two dots
    // inside a longer one.
    for (const char *name : fine) {
        char *path = lib_figure_uri(RES_ASSET, name);
        EXPECT_NE(path, nullptr) << name;
        // The caller owns the returned path and frees it with mem_free.
        mem_free(path);
    }

    // So is a kind outside the table.
    EXPECT_EQ(lib_figure_uri((enum res_type)7, "x"), nullptr);
    void *buf;
    size_t size;
    // hello.txt is in the archive, so the null result comes from the kind and not from a missing
    // file. 7 and -1 try both sides of the table.
    EXPECT_EQ(lib_read_file((enum res_type)-1, "hello.txt", &buf, &size), nullptr);
}

TEST_F(librarian_test, paths_and_base_directory)
{
    struct {
        enum res_type   type;
        const char      *name;
        const char      *want;
    } cases[] = {
        { RES_CONFIG, "a.cfg", "./config/a.cfg" },
        { RES_ASSET, "scene.json", "./asset/scene.json" },
        { RES_ASSET, "lut/x.cube", "./asset/lut/x.cube" },
        { RES_SHADER, "ui.vert", "./asset/glsl/ui.vert" },
    };
    for (auto &c : cases) {
        char *path = lib_figure_uri(c.type, c.name);
        EXPECT_STREQ(path, c.want);
        mem_free(path);
    }

    EXPECT_EQ(librarian_init("").err, CERR_OK);
    char *path = lib_figure_uri(RES_ASSET, "x");
    EXPECT_STREQ(path, "./asset/x");
    mem_free(path);

    // A base directory is pasted in front as it is.
    fs::create_directories(dir + "/game/config");
    std::ofstream(dir + "/game/config/only-on-disk.cfg") << "game config";
    // The base has to bring its own trailing slash, since none is added between it and the kind's
    // directory.
    std::string base = dir + "/game/";
    EXPECT_EQ(librarian_init(base.c_str()).err, CERR_OK);
    path = lib_figure_uri(RES_CONFIG, "only-on-disk.cfg");
    EXPECT_EQ(std::string(path), base + "config/only-on-disk.cfg");
    mem_free(path);

    cb_record r = { .put = true };
    struct lib_handle *h = lib_request(RES_CONFIG, "only-on-disk.cfg", record_cb, &r);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(r.bytes, "game config");
    ref_put(h);

    // The archive is still indexed under a base directory.
    void *buf;
    size_t size;
    h = lib_read_file(RES_ASSET, "hello.txt", &buf, &size);
    ASSERT_NE(h, nullptr);
    cleanup__lib_handlep(&h);

    // A base that does not fit is refused, not cut.
    std::string long_base(2000, 'b');
    // After the refusal the base is the default "./", not the game directory set before: a failed
    // init does not keep the previous base.
    EXPECT_EQ(librarian_init(long_base.c_str()).err, CERR_NAME_TOO_LONG);
    path = lib_figure_uri(RES_ASSET, "x");
    EXPECT_STREQ(path, "./asset/x");
    mem_free(path);

    // 1023 characters and the terminating zero make 1024 bytes. The expected path runs straight
    // from the last 'b' into "asset/x", without a slash.
    std::string fits(1023, 'b');
    EXPECT_EQ(librarian_init(fits.c_str()).err, CERR_OK);
    path = lib_figure_uri(RES_ASSET, "x");
    EXPECT_EQ(std::string(path), fits + "asset/x");
    mem_free(path);
}

TEST_F(librarian_test, state_file_in_the_home_directory)
{
    // Copied into a string because the environment is changed below and HOME must be put back;
    // SetUp builds the next scratch directory from it.
    std::string home = getenv("HOME");
    char *path = lib_figure_uri(RES_STATE, "vorn.json");
    EXPECT_EQ(std::string(path), home + "/.vorn.json");
    mem_free(path);

    // Without HOME (unset or empty) the password database names the home.
    struct passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    // Copied because getpwuid returns static storage that a later call may overwrite.
    std::string pw_home = pw->pw_dir;

    setenv("HOME", "", 1);
    path = lib_figure_uri(RES_STATE, "vorn.json");
    EXPECT_EQ(std::string(path), pw_home + "/.vorn.json");
    mem_free(path);

    unsetenv("HOME");
    path = lib_figure_uri(RES_STATE, "vorn.json");
    EXPECT_EQ(std::string(path), pw_home + "/.vorn.json");
    mem_free(path);
    setenv("HOME", home.c_str(), 1);

    // The per-user file is never looked for among the built-in files.
    builtin_add_file(&builtin_assets, ".vorn.json", "{}", 2);
    void *buf;
    size_t size;
    EXPECT_EQ(lib_read_file(RES_STATE, "vorn.json", &buf, &size), nullptr);
}

TEST_F(librarian_test, release_with_another_holder)
{
    void *buf;
    size_t size;
    struct lib_handle *h = lib_read_file(RES_ASSET, "hello.txt", &buf, &size);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(ref_get(h));

    testing::internal::CaptureStderr();
    {
        // The cleanup runs at the closing brace, so the capture has to surround the whole block.
        // It drops one of two references and logs the one still held.
        CU(cleanup__lib_handlep) struct lib_handle *scoped = h;
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("error: 'struct lib_handle': 1\n"), std::string::npos) << err;

    // The other holder still has a live handle.
    EXPECT_EQ(h->ref.count, 1);
    EXPECT_EQ(std::string((char *)h->buf, h->size), hello_archived);
    ref_put(h);
}

TEST_F(librarian_test, allocation_failures)
{
    spit("asset/disk.txt", "disk");

    // Fail each allocation of a request in turn: no callback, no handle left.
    for (long n = 0; n < 3; n++) {
        for (const char *name : { "hello.txt", "disk.txt" }) {
            cb_record r = { .put = true };
            // n allocations succeed before one fails, so 0 fails the first. Passing -1 right after
            // the request turns the injection off before anything else allocates.
            mem_fail_inject(n);
            struct lib_handle *h = lib_request(RES_ASSET, name, record_cb, &r);
            mem_fail_inject(-1);
            // A request that needs no more than n allocations succeeds, so both outcomes are
            // allowed. The callback must have run once with a handle and not at all without one; a
            // handle left behind shows up in TearDown.
            if (h) {
                EXPECT_EQ(r.calls, 1);
                ref_put(h);
            } else {
                EXPECT_EQ(r.calls, 0) << name << " " << n;
            }
        }
    }
}
