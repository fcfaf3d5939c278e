// Test sounds made in memory with libsndfile's virtual I/O.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <cstring>
#include <vector>

// A growable in-memory file for libsndfile.
struct mem_file {
    // bytes is the whole file and its size the file length; pos is the one offset that seek, read
    // and write share.
    std::vector<uint8_t>    bytes;
    sf_count_t              pos = 0;

    static sf_count_t get_len(void *d) { return (sf_count_t)((mem_file *)d)->bytes.size(); }
    static sf_count_t seek(sf_count_t off, int whence, void *d)
    {
        auto *f = (mem_file *)d;
        sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos
                                                                      : (sf_count_t)f->bytes.size();
        // A position past the end is kept as it is. With 10 bytes held and pos at 14, read returns
        // 0, while a 2-byte write resizes to 16 and leaves zeros in bytes 10 to 13.
        f->pos = base + off;
        return f->pos;
    }
    static sf_count_t read(void *ptr, sf_count_t n, void *d)
    {
        auto *f = (mem_file *)d;
        sf_count_t left = (sf_count_t)f->bytes.size() - f->pos;
        if (n > left)
            n = left;
        if (n > 0)
            memcpy(ptr, f->bytes.data() + f->pos, (size_t)n);
        f->pos += n > 0 ? n : 0;
        return n > 0 ? n : 0;
    }
    static sf_count_t write(const void *ptr, sf_count_t n, void *d)
    {
        auto *f = (mem_file *)d;
        // Grow only when the write passes the end, so rewriting a header at the start keeps the
        // samples behind it.
        if ((size_t)(f->pos + n) > f->bytes.size())
            f->bytes.resize((size_t)(f->pos + n));
        memcpy(f->bytes.data() + f->pos, ptr, (size_t)n);
        f->pos += n;
        return n;
    }
    static sf_count_t tell(void *d) { return ((mem_file *)d)->pos; }
};

// Encode interleaved samples as a whole file (32-bit float WAV by default).
static inline std::vector<uint8_t> make_sound_file(const std::vector<float> &samples, int channels,
                                                   int rate,
                                                   int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT)
{
    mem_file f;
    SF_VIRTUAL_IO vio = { mem_file::get_len, mem_file::seek, mem_file::read, mem_file::write,
                          mem_file::tell };
    SF_INFO info = {};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    SNDFILE *sf = sf_open_virtual(&vio, SFM_WRITE, &info, &f);
    if (!sf)
        return {};
    // The count is in frames, not samples: 8 stereo samples make 4 frames, and a leftover that
    // fills no whole frame is dropped.
    sf_writef_float(sf, samples.data(), (sf_count_t)(samples.size() / (size_t)channels));
    // Closing completes the header through the callbacks, so f.bytes is taken only afterwards.
    sf_close(sf);
    return f.bytes;
}
