// The frame the window is about to show, read back from its back buffer in
// the present hook (the whole pipeline and the UI drawn), and saved as a PNG
// picture: what the game's test programs look at.
#pragma once

#include <epoxy/gl.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/vorn.h"

// 8-bit RGB, rows top down.
struct shown_frame {
    int                         w = 0, h = 0;
    std::vector<unsigned char>  rgb;

    const unsigned char *at(int x, int y) const { return &rgb[((size_t)y * w + x) * 3]; }
};

// False when there is no viewport to read.
static inline bool shown_frame_read(struct vorn_context *ctx, struct shown_frame *f)
{
    int x = 0, y = 0, w = 0, h = 0;
    vorn_get_viewport(ctx, &x, &y, &w, &h);
    if (w <= 0 || h <= 0)
        return false;

    GLint read_fb = 0, read_buf = 0, pack_align = 0, pack_buf = 0;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fb);
    glGetIntegerv(GL_READ_BUFFER, &read_buf);
    glGetIntegerv(GL_PACK_ALIGNMENT, &pack_align);
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack_buf);

    std::vector<unsigned char> px((size_t)w * h * 3);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, px.data());

    glPixelStorei(GL_PACK_ALIGNMENT, pack_align);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, (GLuint)pack_buf);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, (GLuint)read_fb);
    if (read_fb)
        glReadBuffer((GLenum)read_buf);

    // GL's rows run bottom up.
    size_t row = (size_t)w * 3;
    f->w = w;
    f->h = h;
    f->rgb.resize(px.size());
    for (int r = 0; r < h; r++)
        memcpy(&f->rgb[(size_t)r * row], &px[(size_t)(h - 1 - r) * row], row);
    return true;
}

// False, with the reason on stderr, when the picture could not be written.
static inline bool shown_frame_write_png(const struct shown_frame &f, const char *path)
{
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width   = (png_uint_32)f.w;
    image.height  = (png_uint_32)f.h;
    image.format  = PNG_FORMAT_RGB;
    if (!png_image_write_to_file(&image, path, 0, f.rgb.data(), f.w * 3, nullptr)) {
        fprintf(stderr, "could not write %s: %s\n", path, image.message);
        return false;
    }
    return true;
}
