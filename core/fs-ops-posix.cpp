// core/fs-ops-posix: the POSIX file-system operations table.
#include "core/fs-ops-posix.h"
#include "core/cpio.h"

#include "core/memory.h"
#include "core/util.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// -- globals ----------------------------------------------------------------

const struct fs_ops fs_ops_posix = {
    .get_cwd    = fs_posix_get_cwd,
    .open_dir   = fs_posix_open_dir,
    .read_dir   = fs_posix_read_dir,
    .close_dir  = fs_posix_close_dir,
    .dirent_cmp = fs_posix_dirent_cmp,
    .make_dir   = fs_posix_make_dir,
    .remove_dir = fs_posix_remove_dir,
    .open       = fs_posix_open,
    .close      = fs_posix_close,
    .read       = fs_posix_read,
    .write      = fs_posix_write,
    .seek       = fs_posix_seek,
};

// -- internal declarations --------------------------------------------------

static cerr_enum errno_to_cerr(int errnum);

// Make an error value from errno, stamped with the caller's position.
#define fs_error() cerr_error(errno_to_cerr(errno))

// -- definitions ------------------------------------------------------------

static cerr_enum errno_to_cerr(int errnum)
{
    switch (errnum) {
    case EPERM:         return CERR_PERMISSION_DENIED;
    case ENOENT:        return CERR_NOT_FOUND;
    case ENOMEM:        return CERR_NOMEM;
    case EACCES:        return CERR_ACCESS_DENIED;
    case ENOTDIR:       return CERR_NOT_DIRECTORY;
    case EINVAL:        return CERR_INVALID_ARGUMENTS;
    case ENFILE:
    case EMFILE:        return CERR_TOO_MANY_OPEN_FILES;
    case ENOTSUP:       return CERR_NOT_SUPPORTED;
    case ENAMETOOLONG:  return CERR_NAME_TOO_LONG;
    default:            return CERR_UNKNOWN;
    }
}

cerr fs_posix_get_cwd(char *buf)
{
    if (!getcwd(buf, FS_NAME_MAX))
        return fs_error();

    return cerr_ok();
}

cres_voidp fs_posix_open_dir(const char *path)
{
    DIR *dir = opendir(path);
    if (!dir)
        return cres_t<void *>{ .err = fs_error(), .val = NULL };

    return cres_ok(void *, (void *)dir);
}

cerr fs_posix_read_dir(void *dir, struct fs_dirent *dirent)
{
    // readdir() tells the end from an error only through errno.
    errno = 0;
    struct dirent *de = readdir((DIR *)dir);
    if (!de)
        return errno ? fs_error() : cerr_error(CERR_EOF);

    snprintf(dirent->name, sizeof(dirent->name), "%s", de->d_name);
    dirent->is_dir = de->d_type == DT_DIR;
    return cerr_ok();
}

void fs_posix_close_dir(void *dir)
{
    if (dir)
        closedir((DIR *)dir);
}

int fs_posix_dirent_cmp(const void *a, const void *b)
{
    auto *da = (const struct fs_dirent *)a;
    auto *db = (const struct fs_dirent *)b;
    return strcasecmp(da->name, db->name);
}

cerr fs_posix_make_dir(const char *path)
{
    if (mkdir(path, 0755))
        return fs_error();

    return cerr_ok();
}

cerr fs_posix_remove_dir(const char *path)
{
    if (rmdir(path))
        return fs_error();

    return cerr_ok();
}

cres_voidp fs_posix_open(const char *path, enum fs_open_mode mode, bool create, bool exclusive,
                         bool binary)
{
    FILE *probe = NULL;

    // Without `create` the file must exist: the probe stream is reopened
    // below, so the file is never created by accident.
    if (!create) {
        probe = fopen(path, "r");
        if (!probe)
            return cres_t<void *>{ .err = fs_error(), .val = NULL };
    }

    if ((mode == FS_OPEN_APPEND && binary) || (unsigned int)mode > FS_OPEN_RW) {
        if (probe)
            fclose(probe);
        return cres_error(void *, CERR_INVALID_ARGUMENTS);
    }

    char fmode[5] = "";
    switch (mode) {
    case FS_OPEN_READ:
        strcat(fmode, "r");
        break;
    case FS_OPEN_WRITE:
        strcat(fmode, "w");
        break;
    case FS_OPEN_APPEND:
        strcat(fmode, "a");
        break;
    case FS_OPEN_RW:
        strcat(fmode, "w+");
        if (binary)
            strcat(fmode, "b");
        break;
    }
    if (exclusive && mode != FS_OPEN_READ)
        strcat(fmode, "x");

    // A failed freopen() has closed the probe stream already.
    FILE *file = create ? fopen(path, fmode) : freopen(path, fmode, probe);
    if (!file)
        return cres_t<void *>{ .err = fs_error(), .val = NULL };

    if (binary)
        compat_set_binary(file);

    return cres_ok(void *, (void *)file);
}

cerr fs_posix_close(void *file)
{
    if (!file)
        return cerr_ok();

    if (fclose((FILE *)file))
        return fs_error();

    return cerr_ok();
}

cres_size fs_posix_read(void *file, void *buf, size_t count)
{
    size_t n = fread(buf, 1, count, (FILE *)file);
    if (n < count && ferror((FILE *)file))
        return cres_t<size_t>{ .err = fs_error(), .val = 0 };

    return cres_ok(size_t, n);
}

cres_size fs_posix_write(void *file, const void *buf, size_t count)
{
    size_t n = fwrite(buf, 1, count, (FILE *)file);
    if (n < count && ferror((FILE *)file))
        return cres_t<size_t>{ .err = fs_error(), .val = 0 };

    return cres_ok(size_t, n);
}

cerr fs_posix_seek(void *file, int64_t offset, enum fs_seek_origin origin)
{
    int whence;
    switch (origin) {
    case FS_SEEK_CUR:   whence = SEEK_CUR; break;
    case FS_SEEK_END:   whence = SEEK_END; break;
    default:            whence = SEEK_SET; break;
    }

    if (fseeko((FILE *)file, (off_t)offset, whence))
        return fs_error();

    return cerr_ok();
}

// Follow a chain of symbolic links to the file it ends at, which need not
// exist yet (realpath() refuses a dangling link). Returns the path to
// write (free with mem_free), or NULL with errno set.
static char *link_target(const char *path)
{
    char *cur = NULL;
    if (cerr_failed(mem_asprintf(&cur, "%s", path).err)) {
        errno = ENOMEM;
        return NULL;
    }

    // The kernel's own bound on links followed in one path.
    int err = ELOOP;
    for (int hops = 0; hops <= 40; hops++) {
        struct stat st;
        if (lstat(cur, &st)) {
            if (errno == ENOENT)
                return cur;
            err = errno;
            break;
        }
        if (!S_ISLNK(st.st_mode))
            return cur;

        char link[PATH_MAX];
        ssize_t n = readlink(cur, link, sizeof(link));
        if (n < 0 || n >= (ssize_t)sizeof(link)) {
            err = n < 0 ? errno : ENAMETOOLONG;
            break;
        }
        link[n] = 0;

        // A relative link is relative to the folder that holds it.
        char *next = NULL;
        const char *slash = strrchr(cur, '/');
        cres_int res = link[0] == '/' || !slash
            ? mem_asprintf(&next, "%s", link)
            : mem_asprintf(&next, "%.*s/%s", (int)(slash - cur), cur, link);
        if (cerr_failed(res.err)) {
            err = ENOMEM;
            break;
        }
        mem_free(cur);
        cur = next;
    }

    mem_free(cur);
    errno = err;
    return NULL;
}

// Create a temporary of our own beside target: another writer of the same
// file (a second game on the same home) never opens it. Its name is short
// and of a bounded length, whatever the target's: one that grew with it
// would pass the longest name the folder takes. Returns the open
// descriptor and its name in *tmp, or -1 with errno set.
static int temp_create(const char *target, mode_t mode, char **tmp)
{
    static unsigned int serial;
    const char *slash = strrchr(target, '/');
    int dir_len = slash ? (int)(slash - target + 1) : 0;
    for (int tries = 0; tries < 100; tries++) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        if (cerr_failed(mem_asprintf(tmp, "%.*s.vorn.%ld.%u.%lx.tmp", dir_len, target,
                                     (long)getpid(), ++serial,
                                     (unsigned long)ts.tv_nsec).err)) {
            errno = ENOMEM;
            return -1;
        }
        int fd = open(*tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
        mem_free(*tmp);
        *tmp = NULL;
    }
    errno = EEXIST;
    return -1;
}

int fs_posix_write_file_safely(const char *path, const void *data, size_t len)
{
    CU(cleanup__charp) char *target = link_target(path);
    if (!target)
        return errno;

    // Keep the permissions the user gave the file.
    struct stat st;
    bool existing = !stat(target, &st);
    mode_t mode = existing ? st.st_mode & 07777 : 0666;

    CU(cleanup__charp) char *tmp = NULL;
    int fd = temp_create(target, mode, &tmp);
    if (fd < 0)
        return errno;

    int err = 0;
    // The umask took bits off at creation.
    if (existing && fchmod(fd, mode))
        err = errno;

    const char *bytes = (const char *)data;
    for (size_t done = 0; done < len && !err; ) {
        ssize_t n = write(fd, bytes + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            err = n < 0 ? errno : EIO;
        else
            done += (size_t)n;
    }

    if (!err && fsync(fd))
        err = errno;
    if (close(fd) && !err)
        err = errno;
    if (!err && rename(tmp, target))
        err = errno;

    if (err)
        unlink(tmp);
    return err;
}
