// Tests of the old-binary cpio reader and writer, against GNU cpio as an
// independent peer, and of the asset packer built on them.
#include <gtest/gtest.h>

#include "test_files.h"

#include "core/cpio.h"
#include "core/memory.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

extern "C" {
// The two symbols mark the ends of one byte range built into the program. Its length exists only
// as the difference of the two addresses, as archive_in_this_program computes it.
extern const unsigned char vorn_asset_cpio_start[];
extern const unsigned char vorn_asset_cpio_end[];
}

namespace {

// One file as the reader's callback saw it. The name and data are copies and outlive the archive;
// ptr is the raw address handed in and is good only while the archive's bytes are, which is why
// walk() clears it.
struct entry {
    std::string name;
    std::string data;
    const void  *ptr;
    size_t      size;
};

// The add_file callback shared by most reader tests: data is whatever went into .data at
// cpio_open, so it must be a vector of entry. The contents are copied by size, not up to a zero,
// so binary data survives.
void collect(void *data, const char *name, const void *contents, size_t size)
{
    auto *v = (std::vector<entry> *)data;
    v->push_back({ name, std::string((const char *)contents, size), contents, size });
}

// A fresh directory under the test's temporary HOME.
std::string make_tmpdir()
{
    // mkdtemp overwrites the X's in place, so it needs the string's own writable buffer, and tmpl
    // holds the final path afterwards.
    std::string tmpl = std::string(getenv("HOME")) + "/cpio-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    return tmpl;
}

// Runs a shell command and returns what it wrote to stdout. A non-zero exit status fails the test
// but still returns the output; in a pipeline only the last command's status counts. Commands that
// are meant to fail go through system() instead.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

// Walk an archive in memory; the bytes are copied into an exact-size heap
// block so the sanitizer sees any read past the end.
cerr walk(const std::string &bytes, std::vector<entry> &out, size_t shift = 0)
{
    // An empty archive still gets one byte, since malloc(0) may return NULL. A shift of 1 puts the
    // archive at an odd address, because malloc itself returns aligned memory.
    auto *mem = (unsigned char *)malloc(shift + bytes.size() + !bytes.size());
    memcpy(mem + shift, bytes.data(), bytes.size());

    cpio_context *ctx = cpio_open(.buf = mem + shift, .size = bytes.size(), .data = &out,
                                  .add_file = collect);
    EXPECT_NE(ctx, nullptr);
    cerr err = cpio_read(ctx);
    // The entries hold copies; their pointers die with the bytes.
    for (auto &e : out)
        e.ptr = nullptr;
    // The context goes first: contents pointers lead straight into the caller's buffer, so the
    // block has to outlive it.
    cpio_close(ctx);
    free(mem);
    return err;
}

// Write entries through our writer into memory; returns the archive bytes.
std::string write_archive(const std::vector<std::pair<std::string, std::string>> &files)
{
    char *buf = NULL;
    size_t size = 0;
    // The stream allocates buf itself and brings buf and size up to date only on a flush or close.
    // Hence the order below: cpio_close writes the trailer, fclose settles buf and size, and only
    // then are the bytes copied and buf freed.
    FILE *f = open_memstream(&buf, &size);
    cpio_context *ctx = cpio_open(.file = f, .write = true);
    EXPECT_NE(ctx, nullptr);
    for (auto &[name, data] : files) {
        // The writer refuses a pointer with size 0, so empty data goes in as NULL. That makes a
        // directory entry, not an empty file, and the reader will not hand it on.
        cerr err = cpio_write(ctx, name.c_str(), data.empty() ? NULL : data.data(), data.size());
        EXPECT_FALSE(cerr_failed(err)) << name;
    }
    EXPECT_FALSE(cerr_failed(cpio_close(ctx)));
    fclose(f);
    std::string ret(buf, size);
    free(buf);
    return ret;
}

struct hdr_fields {
    unsigned magic, ino, mode, nlink, namesize;
    uint32_t mtime, filesize;
};

// A header is 13 words of 16 bits, word i at bytes 2i and 2i + 1. The two 32-bit fields are split
// over two words with the high half first, although each word is itself low byte first: a file
// size of 0x80000001 is word 11 = 0x8000 and word 12 = 1.
hdr_fields read_hdr_le(const unsigned char *p)
{
    auto w = [p](int i) { return (unsigned)(p[2 * i] | (p[2 * i + 1] << 8)); };
    return { w(0), w(2), w(3), w(6), w(10), (w(8) << 16) | w(9), (w(11) << 16) | w(12) };
}

// Turn a little-endian archive into its big-endian twin by swapping the
// bytes of every header word; names and data stay as they are.
std::string to_big_endian(std::string a)
{
    size_t off = 0;
    while (off + 26 <= a.size()) {
        // The sizes have to be read before the swap, as read_hdr_le understands only the
        // little-endian form and the step to the next header depends on them.
        hdr_fields h = read_hdr_le((const unsigned char *)a.data() + off);
        for (int i = 0; i < 13; i++)
            std::swap(a[off + 2 * i], a[off + 2 * i + 1]);
        // The length 11 counts the closing zero of the name, which the literal supplies as well.
        bool trailer = h.namesize == 11 && !memcmp(a.data() + off + 26, "TRAILER!!!", 11);
        // Name and data are each padded to an even length, and the stored sizes leave the pad out.
        // For "asset/bb" with 4 data bytes this is 26 + 9 + 1 + 4 + 0 = 40.
        off += 26 + h.namesize + (h.namesize & 1) + h.filesize + (h.filesize & 1);
        // Whatever follows the trailer, such as the zero padding GNU cpio adds to fill its last
        // block, is not a header and stays untouched.
        if (trailer)
            break;
    }
    return a;
}

// Low byte first: 070707 is 0x71c7 and becomes the bytes c7 71. Values above 0xffff do not fit, so
// raw_entry splits the file size before calling this.
std::string le16(unsigned v)
{
    return std::string{ (char)(v & 0xff), (char)(v >> 8) };
}

// One hand-made little-endian header with its name and data.
std::string raw_entry(unsigned mode, const std::string &name, const std::string &data,
                      unsigned namesize = 0, uint32_t filesize = UINT32_MAX)
{
    // Zero means "derive it from the name", so a header that really says zero cannot be asked for
    // here; damaged_headers_fail_to_parse patches bytes 20 and 21 instead.
    if (!namesize)
        namesize = name.size() + 1;
    // Any other value is stored as given, even if it disagrees with the data. The padding below
    // follows the real bytes, so a false size damages only the header.
    if (filesize == UINT32_MAX)
        filesize = data.size();
    std::string h = le16(070707) + le16(0) + le16(0) + le16(mode) + le16(0) + le16(0) +
                    le16(1) + le16(0) + le16(0) + le16(0) + le16(namesize) +
                    le16(filesize >> 16) + le16(filesize & 0xffff);
    // The zero is built by count, because a plain "\0" literal would convert to an empty string.
    // "good" becomes 5 bytes here and 6 after the pad.
    std::string n = name + std::string(1, '\0');
    if (n.size() & 1)
        n += '\0';
    std::string d = data;
    if (d.size() & 1)
        d += '\0';
    return h + n + d;
}

// 38 bytes in all: header 26, name 11, pad 1. It has a link count of 1 where our writer stores 2,
// so compare it with written archives by name, not byte for byte.
const std::string trailer = raw_entry(040555, "TRAILER!!!", "");

} // namespace

// -- writer -----------------------------------------------------------------

TEST(cpio_write, layout_of_two_files_and_trailer)
{
    std::string a = write_archive({ { "asset/a", "xyz" }, { "asset/bb", "1234" } });

    // header 26 + name 8 + data 3 + pad 1; header 26 + name 9 + pad 1 + data 4;
    // trailer 26 + name 11 + pad 1: nothing follows it.
    ASSERT_EQ(a.size(), 38u + 40u + 38u);
    auto *p = (const unsigned char *)a.data();

    // The second header starts at 38 and the third at 38 + 40 = 78. The size assertion above has
    // to stop the test on a mismatch, or these reads could leave the string.
    hdr_fields h0 = read_hdr_le(p), h1 = read_hdr_le(p + 38), h2 = read_hdr_le(p + 78);
    EXPECT_EQ(h0.magic, 070707u);
    EXPECT_EQ(h0.ino, 0u);
    EXPECT_EQ(h1.ino, 1u);
    EXPECT_EQ(h2.ino, 2u);
    EXPECT_EQ(h0.mode, 0100444u);
    EXPECT_EQ(h0.nlink, 1u);
    EXPECT_EQ(h0.namesize, 8u);
    EXPECT_EQ(h0.filesize, 3u);
    EXPECT_EQ(h1.filesize, 4u);
    EXPECT_EQ(h2.mode, 040555u);
    EXPECT_EQ(h2.nlink, 2u);
    EXPECT_EQ(h2.filesize, 0u);
    EXPECT_EQ(h2.namesize, 11u);
    EXPECT_EQ(a.substr(78 + 26, 11), std::string("TRAILER!!!", 11));
    // Unsigned arithmetic checks both sides at once: the time may be up to 5 seconds off either
    // way. Two seconds early gives 3, while six seconds early wraps to 4294967295 and fails.
    EXPECT_LE(h0.mtime - (uint32_t)time(NULL) + 5, 10u);

    std::vector<entry> got;
    EXPECT_EQ(walk(a, got).err, CERR_OK);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "asset/a");
    EXPECT_EQ(got[0].data, "xyz");
    EXPECT_EQ(got[1].name, "asset/bb");
    EXPECT_EQ(got[1].data, "1234");
}

TEST(cpio_write, refused_arguments_write_nothing)
{
    char *buf = NULL;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    cpio_context *ctx = cpio_open(.file = f, .write = true);
    ASSERT_NE(ctx, nullptr);

    char byte = 'x';
    // With its closing zero this name takes 65536 bytes, one more than the 16-bit name size can
    // hold.
    std::string long_name(65535, 'n');
    // Each case breaks one rule: pointer and size must both be present or both absent, a name is
    // required, and size and name length must fit their header fields. The 2^32 case points at a
    // single byte, so the size has to be refused before any data is read.
    struct {
        const char *name;
        const void *data;
        size_t      size;
        cerr_enum   want;
    } cases[] = {
        { "a", &byte, 0, CERR_INVALID_ARGUMENTS },
        { "a", NULL, 1, CERR_INVALID_ARGUMENTS },
        { NULL, &byte, 1, CERR_INVALID_ARGUMENTS },
        { "a", &byte, (size_t)1 << 32, CERR_TOO_LARGE },
        { long_name.c_str(), &byte, 1, CERR_NAME_TOO_LONG },
    };
    for (auto &c : cases)
        EXPECT_EQ(cpio_write(ctx, c.name, c.data, c.size).err, c.want) << c.size;

    // Without the flush, size would still read 0 even if bytes had been written, and the check
    // would prove nothing.
    fflush(f);
    EXPECT_EQ(size, 0u);

    // The longest name that fits: 65534 bytes and the zero.
    long_name.resize(65534);
    EXPECT_EQ(cpio_write(ctx, long_name.c_str(), &byte, 1).err, CERR_OK);

    // No data and no size: a directory entry.
    EXPECT_EQ(cpio_write(ctx, "dir", NULL, 0).err, CERR_OK);
    EXPECT_FALSE(cerr_failed(cpio_close(ctx)));
    fclose(f);

    std::string a(buf, size);
    free(buf);
    // Header, name with its zero, name pad, one data byte, data pad: the directory's header starts
    // at 65564.
    size_t dir_off = 26 + 65535 + 1 + 1 + 1;
    hdr_fields d = read_hdr_le((const unsigned char *)a.data() + dir_off);
    EXPECT_EQ(d.mode, 040555u);
    EXPECT_EQ(d.nlink, 2u);
    // The second accepted entry has number 1, so the five refused calls used up no inode numbers.
    EXPECT_EQ(d.ino, 1u);

    std::vector<entry> got;
    EXPECT_EQ(walk(a, got).err, CERR_OK);
    // Two entries were written, but the reader passes over the directory.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, long_name);
}

TEST(cpio_write, read_contexts_refuse_writes)
{
    std::string a = write_archive({ { "f", "data" } });
    // A memory buffer is a source only: asking for write as well still opens, but the context can
    // only be read.
    cpio_context *ctx = cpio_open(.buf = a.data(), .size = a.size(), .write = true);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(cpio_write(ctx, "x", "y", 1).err, CERR_INVALID_OPERATION);
    EXPECT_EQ(cpio_read(ctx).err, CERR_OK);
    cpio_close(ctx);

    char *buf = NULL;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    ctx = cpio_open(.file = f, .write = true);
    EXPECT_EQ(cpio_read(ctx).err, CERR_INVALID_OPERATION);
    cpio_close(ctx);
    fclose(f);
    free(buf);
}

TEST(cpio_write, write_errors_are_reported)
{
    // A full device takes the buffered bytes and fails when they are
    // flushed: closing the archive must say so.
    cpio_context *ctx = cpio_open(.path = "/dev/full", .write = true);
    ASSERT_NE(ctx, nullptr);
    // One MiB is far more than a stream buffer usually holds, so the failure may already show in
    // cpio_write. Either call may report it, but one of them must.
    std::string big(1 << 20, 'x');
    cerr err = cpio_write(ctx, "big", big.data(), big.size());
    cerr close_err = cpio_close(ctx);
    EXPECT_TRUE(cerr_failed(err) || cerr_failed(close_err));

    // The trailer alone fits the stream buffer; the failure shows at close.
    ctx = cpio_open(.path = "/dev/full", .write = true);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(cpio_write(ctx, "small", "x", 1).err, CERR_OK);
    EXPECT_TRUE(cerr_failed(cpio_close(ctx)));

    // A stream that cannot be written fails at once.
    std::string dir = make_tmpdir();
    spit(dir + "/ro", "");
    FILE *f = fopen((dir + "/ro").c_str(), "r");
    // With no buffer the error appears in the write itself and not at a later flush. setvbuf has
    // to come before any other use of the stream.
    setvbuf(f, NULL, _IONBF, 0);
    ctx = cpio_open(.file = f, .write = true);
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(cerr_failed(cpio_write(ctx, "x", "y", 1)));
    // Closing has to write the trailer, which fails on this stream too. The stream still belongs
    // to the test and is closed separately.
    EXPECT_TRUE(cerr_failed(cpio_close(ctx)));
    fclose(f);
}

// -- reader -----------------------------------------------------------------

TEST(cpio_read, walks_gnu_cpio_archive)
{
    std::string dir = make_tmpdir();
    fs::create_directories(dir + "/tree/sub");
    spit(dir + "/tree/a", "odd");            // odd data length, even name size
    spit(dir + "/tree/bb", "even");          // odd name size
    spit(dir + "/tree/sub/file.txt", "nested contents\n");
    spit(dir + "/tree/empty", "");
    fs::create_directory_symlink("sub", dir + "/tree/link");

    // The sort fixes the entry order that the list below relies on; find alone gives directory
    // order. LC_ALL=C makes it plain byte order whatever the locale.
    run("cd '" + dir + "/tree' && find . | LC_ALL=C sort | cpio --quiet -o -H bin > ../gnu.cpio");
    std::string a = slurp(dir + "/gnu.cpio");
    ASSERT_GT(a.size(), 0u);

    std::vector<entry> got;
    EXPECT_EQ(walk(a, got).err, CERR_OK);

    // The names in the archive start with "./", which the reader drops. The directories and the
    // symlink are missing here because only regular files are handed on, and an empty regular file
    // is one of them.
    std::vector<std::pair<std::string, std::string>> want = {
        { "a", "odd" }, { "bb", "even" }, { "empty", "" },
        { "sub/file.txt", "nested contents\n" },
    };
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].name, want[i].first);
        EXPECT_EQ(got[i].data, want[i].second);
    }

    // Its big-endian twin yields the same entries; GNU cpio agrees that the
    // twin holds the same names.
    std::string be = to_big_endian(a);
    // Guards the comparison below, which would pass trivially if the conversion had changed
    // nothing.
    ASSERT_NE(be, a);
    spit(dir + "/be.cpio", be);
    EXPECT_EQ(run("cpio --quiet -it < '" + dir + "/be.cpio' 2>/dev/null"),
              run("cpio --quiet -it < '" + dir + "/gnu.cpio'"));

    std::vector<entry> got_be;
    EXPECT_EQ(walk(be, got_be).err, CERR_OK);
    ASSERT_EQ(got_be.size(), got.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got_be[i].name, got[i].name);
        EXPECT_EQ(got_be[i].data, got[i].data);
    }
}

TEST(cpio_read, gnu_cpio_extracts_our_archive)
{
    std::string dir = make_tmpdir();
    // The last entry gives its length explicitly, since its data starts with a zero byte that
    // would otherwise end the string at once.
    std::vector<std::pair<std::string, std::string>> files = {
        { "asset/scene.json", "{ \"x\": 1 }" },
        { "asset/odd", "abc" },
        { "asset/deep/er/bin", std::string("\0\1\2\3\xff", 5) },
    };
    std::string a = write_archive(files);
    spit(dir + "/ours.cpio", a);

    EXPECT_EQ(run("cpio --quiet -it < '" + dir + "/ours.cpio'"),
              "asset/scene.json\nasset/odd\nasset/deep/er/bin\n");

    fs::create_directory(dir + "/out");
    // The archive has no entries for the parent directories, so cpio needs -d to create them.
    run("cd '" + dir + "/out' && cpio --quiet -id < ../ours.cpio");
    for (auto &[name, data] : files)
        EXPECT_EQ(slurp(dir + "/out/" + name), data) << name;
}

TEST(cpio_read, big_endian_archive_of_our_writer)
{
    // The lengths cover both kinds of padding: "x" and "zzz" need a pad after the data, "yy" needs
    // one after the name.
    std::string a = write_archive({ { "x", "1" }, { "yy", "22" }, { "zzz", "333" } });
    std::string be = to_big_endian(a);

    // The magic word is stored high byte first.
    EXPECT_EQ((unsigned char)be[0], 0x71);
    EXPECT_EQ((unsigned char)be[1], 0xc7);

    std::vector<entry> le_got, be_got;
    EXPECT_EQ(walk(a, le_got).err, CERR_OK);
    EXPECT_EQ(walk(be, be_got).err, CERR_OK);
    ASSERT_EQ(be_got.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(be_got[i].name, le_got[i].name);
        EXPECT_EQ(be_got[i].data, le_got[i].data);
    }
}

TEST(cpio_read, entries_at_odd_addresses)
{
    // Entries are only 2-byte aligned, and the archive itself may start at
    // any address: header words are read a byte at a time.
    std::string a = write_archive({ { "abc", "12345" }, { "de", "6789" } });
    std::vector<entry> got;
    EXPECT_EQ(walk(a, got, 1).err, CERR_OK);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].data, "6789");
}

TEST(cpio_read, skips_non_regular_entries_and_stops_at_trailer)
{
    // The directory carries 19 data bytes and a pad. The reader must step over all 20, or it would
    // look for the link's header in the middle of them.
    std::string a = raw_entry(040755, "dir", "dir data is skipped") +
                    raw_entry(0120777, "link", "target") +
                    raw_entry(0100644, "file", "payload") + trailer +
                    raw_entry(0100644, "after", "never seen") + "garbage";

    std::vector<entry> got;
    EXPECT_EQ(walk(a, got).err, CERR_OK);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "file");
    EXPECT_EQ(got[0].data, "payload");
}

TEST(cpio_read, missing_trailer_ends_at_the_bytes)
{
    // The bytes end exactly where a next header would start, which counts as a normal end. A
    // partial header there is an error instead, as damaged_headers_fail_to_parse shows.
    std::string a = raw_entry(0100644, "one", "1") + raw_entry(0100644, "two", "22");
    std::vector<entry> got;
    EXPECT_EQ(walk(a, got).err, CERR_OK);
    EXPECT_EQ(got.size(), 2u);

    got.clear();
    EXPECT_EQ(walk("", got).err, CERR_OK);
    EXPECT_TRUE(got.empty());
}

TEST(cpio_read, every_truncation_is_safe)
{
    std::string a = write_archive({ { "first", "abc" }, { "second/name", "0123456789" },
                                    { "t", "x" } });
    std::vector<entry> full;
    ASSERT_EQ(walk(a, full).err, CERR_OK);

    // Both results are allowed because some cuts fall between entries: the first entry is 26 + 6 +
    // 3 + 1 = 36 bytes, so a length of 36 is a valid archive without a trailer.
    for (size_t len = 0; len < a.size(); len++) {
        std::vector<entry> got;
        cerr err = walk(a.substr(0, len), got);
        EXPECT_TRUE(err.err == CERR_OK || err.err == CERR_PARSE_FAILED) << len;
        // Whatever was handed on is a whole entry of the full archive.
        ASSERT_LE(got.size(), full.size()) << len;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].name, full[i].name) << len;
            EXPECT_EQ(got[i].data, full[i].data) << len;
        }
    }
}

TEST(cpio_read, damaged_headers_fail_to_parse)
{
    std::string good = raw_entry(0100644, "good", "ok");
    // Each archive starts with one good entry and then breaks a single rule. A claimed name size
    // of 3 for "abcd" ends on the letter c where the zero should be; the bad magic is followed by
    // 24 zeros, so that header is complete and only its magic is wrong.
    struct {
        const char  *what;
        std::string bytes;
    } cases[] = {
        { "bad magic", good + "\x12\x34" + std::string(24, '\0') },
        { "name past the end", good + raw_entry(0100644, "n", "", 200) },
        { "data past the end", good + raw_entry(0100644, "d", "xy", 0, 5000) },
        { "name without zero", good + raw_entry(0100644, "abcd", "", 3) },
        { "zero name size", good + raw_entry(0100644, "", "", 0).replace(20, 2, le16(0)) },
        { "header cut short", good + trailer.substr(0, 20) },
    };

    for (auto &c : cases) {
        std::vector<entry> got;
        EXPECT_EQ(walk(c.bytes, got).err, CERR_PARSE_FAILED) << c.what;
        // Entries handed on before the damage stay handed on.
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0].data, "ok");
    }
}

TEST(cpio_read, sizes_of_2g_and_more_are_unsigned)
{
    // A sparse mapping gives a buffer that really holds 2^31 + 1 data bytes
    // without touching them.
    size_t data_size = ((size_t)1 << 31) + 1;
    std::string head = raw_entry(0100644, "huge", "", 0, (uint32_t)data_size);
    size_t total = head.size() + data_size + 1;
    void *map = mmap(NULL, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    memcpy(map, head.data(), head.size());

    std::vector<entry> got;
    // Keeps only the pointer and size; collect would copy more than 2 GiB and touch every page of
    // the mapping.
    auto record = [](void *data, const char *name, const void *contents, size_t size) {
        ((std::vector<entry> *)data)->push_back({ name, "", contents, size });
    };
    cpio_context *ctx = cpio_open(.buf = map, .size = total, .data = &got, .add_file = record);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(cpio_read(ctx).err, CERR_OK);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size, data_size);
    // The contents are not copied: they lie in the caller's buffer right after the 32 bytes of
    // header and padded name.
    EXPECT_EQ(got[0].ptr, (char *)map + head.size());
    cpio_close(ctx);
    munmap(map, total);
}

TEST(cpio_read, repeated_walks_and_streams)
{
    std::string a = write_archive({ { "a", "1" }, { "b", "2" } });
    std::string dir = make_tmpdir();
    spit(dir + "/a.cpio", a);

    std::vector<entry> got;
    cpio_context *ctx = cpio_open(.path = (dir + "/a.cpio").c_str(), .data = &got,
                                  .add_file = collect);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(cpio_read(ctx).err, CERR_OK);
    // Each read starts again from the first entry, so got holds a, b, a, b.
    EXPECT_EQ(cpio_read(ctx).err, CERR_OK);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2].name, "a");
    EXPECT_EQ(got[3].data, "2");
    EXPECT_FALSE(cerr_failed(cpio_close(ctx)));

    // A caller's stream is read whole and left open.
    FILE *f = fopen((dir + "/a.cpio").c_str(), "r");
    got.clear();
    ctx = cpio_open(.file = f, .data = &got, .add_file = collect);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(cpio_read(ctx).err, CERR_OK);
    EXPECT_EQ(got.size(), 2u);
    cpio_close(ctx);
    // The seek works only on a stream that is still open, which shows that cpio_close left it
    // alone.
    EXPECT_EQ(fseek(f, 0, SEEK_SET), 0);
    fclose(f);
}

TEST(cpio_open, refuses_bad_sources)
{
    std::string dir = make_tmpdir();
    spit(dir + "/empty", "");
    char byte = 0;

    // Exactly one source may be given. These three calls pass two sources, two again, and a size
    // with no buffer.
    EXPECT_EQ(cpio_open(.buf = &byte, .path = "x", .size = 1), nullptr);
    EXPECT_EQ(cpio_open(.path = "x", .file = stdout), nullptr);
    EXPECT_EQ(cpio_open(.size = 1), nullptr);
    EXPECT_EQ(cpio_open(.path = (dir + "/missing").c_str()), nullptr);
    EXPECT_EQ(cpio_open(.path = (dir + "/empty").c_str()), nullptr);
    EXPECT_EQ(cpio_open(.file = stdin), nullptr);
    EXPECT_EQ(cpio_open(.path = (dir + "/no/such/dir/out").c_str(), .write = true), nullptr);

    // A failed allocation gives no context and leaks nothing.
    mem_fail_inject(0);
    EXPECT_EQ(cpio_open(.buf = &byte, .size = 1), nullptr);
    mem_fail_inject(-1);
}

TEST(cpio_read, archive_in_this_program)
{
    // The test programs carry the archive packed from tests/archive.
    const unsigned char *p = vorn_asset_cpio_start;
    size_t size = vorn_asset_cpio_end - vorn_asset_cpio_start;
    // An archive of 38 bytes would hold nothing but a trailer.
    ASSERT_GT(size, 38u);

    size_t off = 0;
    unsigned ino = 0;
    // Each entry carries the time it was written: packing may cross a
    // second, so the times only never go back and stay close together.
    uint32_t first = read_hdr_le(p).mtime, mtime = first;
    for (;;) {
        // Has to stop the test, because the next line reads a whole header at this offset.
        ASSERT_LE(off + 26, size);
        hdr_fields h = read_hdr_le(p + off);
        EXPECT_EQ(h.ino, ino++);
        EXPECT_GE(h.mtime, mtime);
        EXPECT_LE(h.mtime - first, 3600u);
        mtime = h.mtime;
        off += 26 + h.namesize + (h.namesize & 1) + h.filesize + (h.filesize & 1);
        // off already points past the entry, so the trailer's name starts 12 bytes back: 11 for
        // the name and 1 for the pad, with no data between.
        if (h.namesize == 11 && !memcmp(p + off - 12, "TRAILER!!!", 11)) {
            EXPECT_EQ(h.mode, 040555u);
            EXPECT_EQ(h.nlink, 2u);
            EXPECT_EQ(h.filesize, 0u);
            break;
        }
        EXPECT_EQ(h.mode, 0100444u);
        EXPECT_EQ(h.nlink, 1u);
    }
    // It ends exactly after the trailer's name and pad byte.
    EXPECT_EQ(off, size);

    std::vector<entry> got;
    cpio_context *ctx = cpio_open(.buf = p, .size = size, .data = &got, .add_file = collect);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(cpio_read(ctx).err, CERR_OK);
    cpio_close(ctx);
    // ino also counted the trailer, which is not handed on.
    ASSERT_EQ(got.size(), ino - 1);
    // The packer writes entries in name order, so a file packed in front of the first or behind
    // the last changes these two expectations.
    EXPECT_EQ(got[0].name, "asset/ProggyTiny.ttf");
    EXPECT_EQ(got.back().name, "config/test.cfg");
}

// -- packer -----------------------------------------------------------------

TEST(cpio_pack, packs_a_tree_in_name_order)
{
    std::string dir = make_tmpdir();
    fs::create_directories(dir + "/in/asset/b/c");
    // Names starting with a dot are left out, directories with everything below them. The empty
    // file is left out too, as the expected listing shows.
    fs::create_directories(dir + "/in/asset/.hidden");
    spit(dir + "/in/asset/z.txt", "zed");
    spit(dir + "/in/asset/b/c/deep.bin", "deep");
    spit(dir + "/in/asset/a.json", "{}");
    spit(dir + "/in/asset/.swap", "hidden");
    spit(dir + "/in/asset/.hidden/x", "hidden");
    spit(dir + "/in/asset/empty", "");

    std::string out = dir + "/packed.cpio";
    // -C makes the entry names start at "asset" and not at the temporary directory.
    run(std::string(VORN_PACK_PATH) + " -o '" + out + "' -C '" + dir + "/in' asset 2>/dev/null");

    EXPECT_EQ(run("cpio --quiet -it < '" + out + "'"),
              "asset/a.json\nasset/b/c/deep.bin\nasset/z.txt\n");

    std::vector<entry> got;
    EXPECT_EQ(walk(slurp(out), got).err, CERR_OK);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].data, "deep");

    // No temporary file is left beside the archive.
    size_t nr = 0;
    // The iterator does not descend, so only files directly beside the archive count; "in" is a
    // directory and adds nothing.
    for (auto &e : fs::directory_iterator(dir))
        nr += e.is_regular_file();
    EXPECT_EQ(nr, 1u);
}

TEST(cpio_pack, added_files_take_their_own_names)
{
    std::string dir = make_tmpdir();
    fs::create_directories(dir + "/in/asset");
    fs::create_directories(dir + "/elsewhere");
    spit(dir + "/in/asset/b.txt", "tree");
    spit(dir + "/elsewhere/font.ttf", "font bytes");
    spit(dir + "/elsewhere/b.txt", "added");

    // -a paths are taken from where the packer starts, before -C moves it;
    // an added file wins over a tree file of the same name.
    std::string out = dir + "/packed.cpio";
    // The output path is absolute, so neither the cd nor -C affects it.
    run("cd '" + dir + "' && " + VORN_PACK_PATH + " -o '" + out +
        "' -a elsewhere/font.ttf=asset/ofl/Font.ttf -a elsewhere/b.txt=asset/b.txt -C in asset");

    std::vector<entry> got;
    EXPECT_EQ(walk(slurp(out), got).err, CERR_OK);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "asset/b.txt");
    EXPECT_EQ(got[0].data, "added");
    EXPECT_EQ(got[1].name, "asset/ofl/Font.ttf");
    EXPECT_EQ(got[1].data, "font bytes");

    // An -a without an entry name is refused.
    std::string cmd = std::string(VORN_PACK_PATH) + " -o '" + out + "' -a '" + dir +
                      "/elsewhere/b.txt' 2>/dev/null";
    EXPECT_NE(system(cmd.c_str()), 0);
}

TEST(cpio_pack, excluded_entries_stay_out)
{
    std::string dir = make_tmpdir();
    fs::create_directories(dir + "/in/asset/sub");
    spit(dir + "/in/asset/scene.json", "{}");
    spit(dir + "/in/asset/apple.png", "picture");
    spit(dir + "/in/asset/mushroom thumb.png", "picture");
    spit(dir + "/in/asset/sub/apple.png", "kept");
    spit(dir + "/font.ttf", "font");

    // Names are matched whole, after normalising; an added file can be left
    // out too, and an exclusion that matches nothing is harmless.
    std::string out = dir + "/packed.cpio";
    // -x takes names as they stand in the archive, not paths on disk: font.ttf is excluded by its
    // entry name. "./" is dropped before comparing, and asset/sub/apple.png stays because only the
    // full name counts.
    run("cd '" + dir + "' && " + VORN_PACK_PATH + " -o '" + out +
        "' -a font.ttf=asset/font.ttf -x asset/apple.png -x './asset/mushroom thumb.png'"
        " -x asset/font.ttf -x asset/missing.png -C in asset");

    EXPECT_EQ(run("cpio --quiet -it < '" + out + "'"), "asset/scene.json\nasset/sub/apple.png\n");
}

TEST(cpio_pack, failed_run_keeps_the_old_archive)
{
    std::string dir = make_tmpdir();
    std::string out = dir + "/packed.cpio";
    spit(out, "old archive");

    // The named path does not exist, so the packer must fail and leave the output file as it was.
    std::string cmd = std::string(VORN_PACK_PATH) + " -o '" + out + "' -C '" + dir +
                      "' missing 2>/dev/null";
    EXPECT_NE(system(cmd.c_str()), 0);
    EXPECT_EQ(slurp(out), "old archive");

    // With no paths at all the archive holds only its trailer.
    run(std::string(VORN_PACK_PATH) + " -o '" + out + "'");
    EXPECT_EQ(slurp(out).size(), 38u);
}
