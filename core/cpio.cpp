// core/cpio: old-binary cpio archives.
//
// The reader trusts nothing in the archive: every header, name and data
// length is checked against the bytes before use, and header words are
// read a byte at a time, because entries are only 2-byte aligned and the
// archive may sit anywhere in memory. The writer reports every failed
// write and close; an archive is complete only when cpio_close succeeds.
#include "core/cpio.h"
#include "core/memory.h"
#include "core/util.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

// -- internal declarations --------------------------------------------------

static cerr io_error(int errnum);
static cerr write_all(cpio_context *ctx, const void *buf, size_t size);

// -- definitions ------------------------------------------------------------

void compat_set_binary(FILE *file)
{
    (void)file;
}

uint16_t cpio_val(const cpio_context *ctx, const uint16_t *word)
{
    const unsigned char *b = (const unsigned char *)word;
    if (ctx->swap)
        return (uint16_t)((b[0] << 8) | b[1]);
    return (uint16_t)(b[0] | (b[1] << 8));
}

void cpio_set_val(const cpio_context *ctx, uint16_t *word, uint16_t val)
{
    unsigned char *b = (unsigned char *)word;
    if (ctx->swap) {
        b[0] = val >> 8;
        b[1] = val & 0xff;
    } else {
        b[0] = val & 0xff;
        b[1] = val >> 8;
    }
}

static cerr io_error(int errnum)
{
    // strerrordesc_np() gives a static text, safe to keep in the reason.
    const char *text = strerrordesc_np(errnum);
    return cerr_error_reason(CERR_UNKNOWN, "%s", text ? text : "I/O error");
}

cpio_context *_cpio_open(const cpio_params *params)
{
    int sources = !!params->buf + !!params->path + !!params->file;
    if (sources != 1)
        return NULL;

    auto *ctx = (cpio_context *)mem_alloc(sizeof(cpio_context), .zero = 1);
    if (!ctx)
        return NULL;

    if (params->buf) {
        // Bytes in memory are only ever read, whatever .write says.
        ctx->buf  = (const unsigned char *)params->buf;
        ctx->size = params->size;
    } else {
        if (params->path) {
            ctx->file       = fopen(params->path, params->write ? "w" : "r");
            ctx->close_file = !!ctx->file;
        } else {
            ctx->file = params->file;
        }

        if (!ctx->file)
            goto fail;

        if (!params->write) {
            if (ctx->file == stdin || fileno(ctx->file) == STDIN_FILENO)
                goto fail;

            struct stat st;
            if (fstat(fileno(ctx->file), &st) || st.st_size <= 0)
                goto fail;

            size_t size = (size_t)st.st_size;
            void *buf = mem_alloc(size);
            if (!buf)
                goto fail;

            ctx->buf      = (const unsigned char *)buf;
            ctx->free_buf = true;
            if (fread(buf, size, 1, ctx->file) != 1)
                goto fail;

            ctx->size = size;
        }

        ctx->write = params->write;
        compat_set_binary(ctx->file);
    }

    ctx->pos      = ctx->buf;
    ctx->add_file = params->add_file;
    ctx->data     = params->data;
    return ctx;

fail:
    // A half-built context releases only what it made itself; as a reader
    // it writes no trailer.
    ctx->write = false;
    cpio_close(ctx);
    return NULL;
}

cerr cpio_read(cpio_context *ctx)
{
    if (ctx->write)
        return cerr_error(CERR_INVALID_OPERATION);

    ctx->pos  = ctx->buf;
    ctx->swap = false;

    size_t off = 0;
    while (off < ctx->size) {
        size_t left = ctx->size - off;
        ctx->pos = ctx->buf + off;

        if (left < sizeof(cpio_header))
            return cerr_error_reason(CERR_PARSE_FAILED, "truncated header");

        cpio_header hdr;
        memcpy(&hdr, ctx->pos, sizeof(hdr));

        if (cpio_val(ctx, &hdr.c_magic) != CPIO_MAGIC) {
            ctx->swap = true;
            if (cpio_val(ctx, &hdr.c_magic) != CPIO_MAGIC)
                return cerr_error_reason(CERR_PARSE_FAILED, "bad magic");
        }

        size_t filesize = ((size_t)cpio_val(ctx, &hdr.c_filesize[0]) << 16) |
                          cpio_val(ctx, &hdr.c_filesize[1]);
        unsigned int mode     = cpio_val(ctx, &hdr.c_mode);
        size_t       namesize = cpio_val(ctx, &hdr.c_namesize);

        const char *name = (const char *)ctx->pos + sizeof(hdr);
        left -= sizeof(hdr);

        if (!namesize || namesize > left || name[namesize - 1] != '\0')
            return cerr_error_reason(CERR_PARSE_FAILED, "bad name");

        if (namesize == sizeof(CPIO_TRAILER) && !memcmp(name, CPIO_TRAILER, namesize))
            return cerr_ok();

        // The data follows the name and its pad byte; only a pad byte may be
        // missing at the very end of the bytes.
        size_t data_off = sizeof(hdr) + namesize + (namesize & 1);
        size_t room     = ctx->size - off;
        if (filesize && (data_off > room || filesize > room - data_off))
            return cerr_error_reason(CERR_PARSE_FAILED, "truncated data");

        const unsigned char *contents = ctx->pos + (data_off < room ? data_off : room);
        if ((mode & CPIO_TYPE_MASK) == CPIO_TYPE_REG && ctx->add_file)
            ctx->add_file(ctx->data, name, contents, filesize);

        off += data_off + filesize + (filesize & 1);
    }

    ctx->pos = ctx->buf + ctx->size;
    return cerr_ok();
}

static cerr write_all(cpio_context *ctx, const void *buf, size_t size)
{
    if (!size)
        return cerr_ok();

    errno = 0;
    if (fwrite(buf, size, 1, ctx->file) != 1)
        return io_error(errno ? errno : EIO);

    return cerr_ok();
}

cerr cpio_write(cpio_context *ctx, const char *name, const void *data, size_t size)
{
    if (!ctx->write)
        return cerr_error(CERR_INVALID_OPERATION);

    if (size > UINT32_MAX)
        return cerr_error(CERR_TOO_LARGE);

    if (!!data != !!size || !name)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    // c_namesize is 16 bits and counts the terminating zero.
    size_t namesize = strlen(name) + 1;
    if (namesize > UINT16_MAX)
        return cerr_error(CERR_NAME_TOO_LONG);

    cpio_header hdr = {};
    uint32_t now = (uint32_t)time(NULL);
    cpio_set_val(ctx, &hdr.c_magic, CPIO_MAGIC);
    cpio_set_val(ctx, &hdr.c_filesize[0], (uint16_t)(size >> 16));
    cpio_set_val(ctx, &hdr.c_filesize[1], (uint16_t)(size & 0xffff));
    cpio_set_val(ctx, &hdr.c_mtime[0], (uint16_t)(now >> 16));
    cpio_set_val(ctx, &hdr.c_mtime[1], (uint16_t)(now & 0xffff));
    cpio_set_val(ctx, &hdr.c_namesize, (uint16_t)namesize);
    cpio_set_val(ctx, &hdr.c_mode, data ? 0100444 : 040555);
    cpio_set_val(ctx, &hdr.c_ino, ctx->ino++);
    cpio_set_val(ctx, &hdr.c_nlink, data ? 1 : 2);

    static const char pad[1] = { 0 };
    cerr err = write_all(ctx, &hdr, sizeof(hdr));
    if (!cerr_failed(err))
        err = write_all(ctx, name, namesize);
    if (!cerr_failed(err) && (namesize & 1))
        err = write_all(ctx, pad, 1);
    if (!cerr_failed(err) && data)
        err = write_all(ctx, data, size);
    if (!cerr_failed(err) && (size & 1))
        err = write_all(ctx, pad, 1);

    return err;
}

cerr cpio_close(cpio_context *ctx)
{
    if (!ctx)
        return cerr_ok();

    cerr err = cerr_ok();

    if (ctx->free_buf)
        mem_free((void *)ctx->buf);

    if (ctx->file) {
        if (ctx->write) {
            err = cpio_write(ctx, CPIO_TRAILER, NULL, 0);
            // An earlier write may have failed inside the stream's buffer.
            if (!cerr_failed(err) && ferror(ctx->file))
                err = io_error(EIO);
        }

        if (ctx->close_file) {
            errno = 0;
            if (fclose(ctx->file) && ctx->write && !cerr_failed(err))
                err = io_error(errno ? errno : EIO);
        }
    }

    mem_free(ctx);
    return err;
}

void cleanup__cpio_contextp(cpio_context **pctx)
{
    if (*pctx) {
        cpio_close(*pctx);
        *pctx = NULL;
    }
}
