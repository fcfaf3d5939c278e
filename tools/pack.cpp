// tools/pack: packs files into an old-binary cpio archive for the asset
// library.
//
//   vorn-pack -o <archive> [-C <dir>] [-a <file>=<entry>]... [-x <entry>]... <path>...
//
// Every regular file under the paths (files or directories, walked
// recursively, relative to <dir>) becomes one entry named by its path, such
// as "asset/scene.json", in byte order of the names, so the same tree always
// packs the same way. Hidden files and directories (a name starting with a
// dot) are left out. An empty file cannot be a regular entry of the format
// our writer makes: it is left out with a warning. With no paths the
// archive holds only its trailer. Each -a adds one file from anywhere
// (relative to where vorn-pack was started) under an entry name of its own,
// such as a system font under "asset/ProggyTiny.ttf". Each -x leaves the
// entry of that name out, for files that the program must read from the
// disk only (a picture a player may replace beside the game).
//
// The archive is written to a temporary file beside <archive> and renamed
// over it only when every write and the close succeeded, so a failed run
// never leaves a truncated archive behind for the build to link.
//
// Depends on core/cpio.
#include "core/cpio.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

// -- internal declarations --------------------------------------------------

// One archive entry: where its bytes come from and the name it gets.
struct entry {
    std::string source;
    std::string name;

    bool operator<(const entry &o) const { return name < o.name; }
    bool operator==(const entry &o) const { return name == o.name; }
};

static bool collect(const std::string &path, std::vector<entry> &names);
static bool read_whole(const std::string &name, std::vector<unsigned char> &data);
static bool pack(const std::string &out, const std::vector<entry> &names);

// -- definitions ------------------------------------------------------------

static void usage(void)
{
    fprintf(stderr, "usage: vorn-pack -o <archive> [-C <dir>] [-a <file>=<entry>]... "
                    "[-x <entry>]... <path>...\n");
}

static bool is_hidden(const fs::path &p)
{
    std::string base = p.filename().string();
    return !base.empty() && base[0] == '.';
}

// Add the regular files at or under a path to the name list.
static bool collect(const std::string &path, std::vector<entry> &names)
{
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (ec) {
        fprintf(stderr, "vorn-pack: %s: %s\n", path.c_str(), ec.message().c_str());
        return false;
    }

    if (fs::is_regular_file(st)) {
        std::string name = fs::path(path).lexically_normal().generic_string();
        names.push_back({ name, name });
        return true;
    }

    if (!fs::is_directory(st)) {
        fprintf(stderr, "vorn-pack: %s: not a file or directory\n", path.c_str());
        return false;
    }

    fs::recursive_directory_iterator it(path, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (is_hidden(it->path())) {
            if (it->is_directory(ec))
                it.disable_recursion_pending();
            continue;
        }

        if (it->is_regular_file(ec)) {
            std::string name = it->path().lexically_normal().generic_string();
            names.push_back({ name, name });
        }
    }

    if (ec) {
        fprintf(stderr, "vorn-pack: %s: %s\n", path.c_str(), ec.message().c_str());
        return false;
    }

    return true;
}

static bool read_whole(const std::string &name, std::vector<unsigned char> &data)
{
    FILE *f = fopen(name.c_str(), "r");
    if (!f) {
        fprintf(stderr, "vorn-pack: %s: %s\n", name.c_str(), strerror(errno));
        return false;
    }

    data.clear();
    unsigned char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0)
        data.insert(data.end(), chunk, chunk + n);

    bool ok = !ferror(f);
    if (!ok)
        fprintf(stderr, "vorn-pack: %s: read error\n", name.c_str());

    fclose(f);
    return ok;
}

static bool pack(const std::string &out, const std::vector<entry> &names)
{
    std::string tmp = out + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        fprintf(stderr, "vorn-pack: %s: %s\n", tmp.c_str(), strerror(errno));
        return false;
    }

    FILE *file = fdopen(fd, "w");
    if (!file) {
        fprintf(stderr, "vorn-pack: %s: %s\n", tmp.c_str(), strerror(errno));
        close(fd);
        unlink(tmp.c_str());
        return false;
    }

    // The archive is read-only data of the program; keep the file readable.
    fchmod(fd, 0644);

    cpio_context *ctx = cpio_open(.file = file, .write = true);
    bool ok = !!ctx;

    std::vector<unsigned char> data;
    for (size_t i = 0; ok && i < names.size(); i++) {
        const std::string &name = names[i].name;
        if (!read_whole(names[i].source, data)) {
            ok = false;
            break;
        }

        if (data.empty()) {
            fprintf(stderr, "vorn-pack: warning: %s is empty, left out\n", name.c_str());
            continue;
        }

        cerr err = cpio_write(ctx, name.c_str(), data.data(), data.size());
        if (cerr_failed(err)) {
            char buf[256];
            cerr_strbuf(buf, sizeof(buf), &err);
            fprintf(stderr, "vorn-pack: %s: %s\n", name.c_str(), buf);
            ok = false;
        }
    }

    if (ctx) {
        cerr err = cpio_close(ctx);
        if (ok && cerr_failed(err)) {
            char buf[256];
            cerr_strbuf(buf, sizeof(buf), &err);
            fprintf(stderr, "vorn-pack: %s: %s\n", tmp.c_str(), buf);
            ok = false;
        }
    }

    errno = 0;
    if (fclose(file) && ok) {
        fprintf(stderr, "vorn-pack: %s: %s\n", tmp.c_str(), strerror(errno ? errno : EIO));
        ok = false;
    }

    if (ok && rename(tmp.c_str(), out.c_str())) {
        fprintf(stderr, "vorn-pack: %s: %s\n", out.c_str(), strerror(errno));
        ok = false;
    }

    if (!ok)
        unlink(tmp.c_str());

    return ok;
}

int main(int argc, char **argv)
{
    const char *out = NULL, *dir = NULL;
    std::vector<entry> names;
    std::vector<std::string> excluded;
    int opt;

    while ((opt = getopt(argc, argv, "o:C:a:x:h")) != -1) {
        switch (opt) {
        case 'o':
            out = optarg;
            break;
        case 'a': {
            const char *eq = strchr(optarg, '=');
            if (!eq || eq == optarg || !eq[1]) {
                fprintf(stderr, "vorn-pack: -a %s: expected <file>=<entry>\n", optarg);
                return 1;
            }
            std::error_code aec;
            std::string src = fs::absolute(std::string(optarg, (size_t)(eq - optarg)), aec).string();
            if (aec) {
                fprintf(stderr, "vorn-pack: %s: %s\n", optarg, aec.message().c_str());
                return 1;
            }
            names.push_back({ src, fs::path(eq + 1).lexically_normal().generic_string() });
            break;
        }
        case 'C':
            dir = optarg;
            break;
        case 'x':
            excluded.push_back(fs::path(optarg).lexically_normal().generic_string());
            break;
        default:
            usage();
            return opt == 'h' ? 0 : 1;
        }
    }

    if (!out) {
        usage();
        return 1;
    }

    // The output is named from where we were started, the entries from <dir>.
    std::error_code ec;
    std::string out_abs = fs::absolute(out, ec).string();
    if (ec) {
        fprintf(stderr, "vorn-pack: %s: %s\n", out, ec.message().c_str());
        return 1;
    }

    if (dir && chdir(dir)) {
        fprintf(stderr, "vorn-pack: %s: %s\n", dir, strerror(errno));
        return 1;
    }

    for (int i = optind; i < argc; i++)
        if (!collect(argv[i], names))
            return 1;

    // Stable: of two entries with one name, the first (an -a file) stays.
    std::stable_sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::erase_if(names, [&excluded](const entry &e) {
        return std::find(excluded.begin(), excluded.end(), e.name) != excluded.end();
    });

    return pack(out_abs, names) ? 0 : 1;
}
