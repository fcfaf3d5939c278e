// core/render-gl: the render backend on OpenGL 4.5 core (through libepoxy).
//
// [SECTION] Internal helpers
// [SECTION] Renderer core and command buffers
// [SECTION] Render state and draw calls
// [SECTION] Buffers and vertex arrays
// [SECTION] Uniform buffers and binding points
// [SECTION] Texture formats
// [SECTION] Textures
// [SECTION] Framebuffer attachments
// [SECTION] Framebuffers
// [SECTION] Shaders
// [SECTION] Draw controls
// [SECTION] Frame cycle and screen framebuffer
//
// Every call runs on the thread that holds the GL context; no thread is made
// and nothing is locked. Bind caches hold raw GL names and UNKNOWN_NAME where
// the GL binding is not known, so a bind of name 0 after a pass change still
// reaches GL.
#include "core/render-gl.h"

#include "core/logger.h"
#include "core/memory.h"
#include "core/object.h"
#include "core/util.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

// -- constants --------------------------------------------------------------

#define UNKNOWN_NAME 0xffffffffu

static_assert(sizeof(struct renderer) <= sizeof(renderer_t), "renderer_t too small");
static_assert(sizeof(struct texture) <= sizeof(texture_t), "texture_t too small");
static_assert(sizeof(struct buffer) <= sizeof(buffer_t), "buffer_t too small");
static_assert(sizeof(struct vertex_array) <= sizeof(vertex_array_t), "vertex_array_t too small");
static_assert(sizeof(struct uniform_buffer) <= sizeof(uniform_buffer_t), "uniform_buffer_t too small");
static_assert(sizeof(struct shader) <= sizeof(shader_t), "shader_t too small");
static_assert(alignof(struct renderer) <= alignof(renderer_t), "renderer_t misaligned");
static_assert(alignof(struct texture) <= alignof(texture_t), "texture_t misaligned");

// -- class records ----------------------------------------------------------

static cerr buffer_make(struct ref *ref, void *opts);
static void buffer_drop(struct ref *ref);
static cerr vertex_array_make(struct ref *ref, void *opts);
static void vertex_array_drop(struct ref *ref);
static cerr uniform_buffer_make(struct ref *ref, void *opts);
static void uniform_buffer_drop(struct ref *ref);
static cerr texture_make(struct ref *ref, void *opts);
static void texture_drop(struct ref *ref);
static void fbo_drop(struct ref *ref);
static cerr draw_control_make(struct ref *ref, void *opts);
static void draw_control_drop(struct ref *ref);

DEFINE_REFCLASS2(buffer);
DEFINE_REFCLASS2(vertex_array);
DEFINE_REFCLASS2(uniform_buffer);
DEFINE_REFCLASS2(texture);
DEFINE_REFCLASS_NOMAKE(fbo);
DEFINE_REFCLASS2(draw_control);

// -- internal declarations --------------------------------------------------

static void gl_frame_wait(struct renderer *r, struct gl_frame *f);
static void gl_pass_close(struct renderer *r, struct fbo *fbo);
static void draw_control_put_last(draw_control_t *dc);
static void gl_ubo_retired_free(struct renderer *r, int n);

// -- [SECTION] Internal helpers ---------------------------------------------

static inline size_t round_up(size_t x, size_t to)
{
    return (x + to - 1) / to * to;
}

// Forget a texture and a sampler in every slot that holds them.
static void gl_texture_uncache(struct renderer *r, GLuint texture, GLuint sampler)
{
    if (!r)
        return;
    for (int i = 0; i < RENDER_BIND_SLOTS; i++) {
        if (texture && r->textures[i] == texture)
            r->textures[i] = UNKNOWN_NAME;
        if (sampler && r->samplers[i] == sampler)
            r->samplers[i] = UNKNOWN_NAME;
    }
}

// Every pass starts with the texture bindings unknown, as a fresh encoder.
static void gl_texture_caches_reset(struct renderer *r)
{
    for (int i = 0; i < RENDER_BIND_SLOTS; i++) {
        r->textures[i] = UNKNOWN_NAME;
        r->samplers[i] = UNKNOWN_NAME;
    }
}

static void gl_ubo_caches_reset(struct renderer *r)
{
    for (int i = 0; i < RENDER_BIND_SLOTS; i++)
        r->ubo_bufs[i] = UNKNOWN_NAME;
}

// Return the first GL error and drain the rest.
static GLenum gl_take_error(void)
{
    GLenum first = glGetError();
    if (first == GL_NO_ERROR)
        return first;
    for (int i = 0; i < 32 && glGetError() != GL_NO_ERROR; i++)
        ;
    return first;
}

const char *gl_error_string(GLenum error)
{
    switch (error) {
    case GL_NO_ERROR:                       return "GL_NO_ERROR";
    case GL_INVALID_ENUM:                   return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE:                  return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION:              return "GL_INVALID_OPERATION";
    case GL_INVALID_FRAMEBUFFER_OPERATION:  return "GL_INVALID_FRAMEBUFFER_OPERATION";
    case GL_OUT_OF_MEMORY:                  return "GL_OUT_OF_MEMORY";
    case GL_STACK_UNDERFLOW:                return "GL_STACK_UNDERFLOW";
    case GL_STACK_OVERFLOW:                 return "GL_STACK_OVERFLOW";
    case GL_CONTEXT_LOST:                   return "GL_CONTEXT_LOST";
    default:                                return "unknown GL error";
    }
}

// -- [SECTION] Renderer core and command buffers ----------------------------

// What drawing cannot go without beyond the version, each tried with a call
// that changes nothing: a driver made to claim 4.5 may still refuse it (the
// world then comes out upside down, or no buffer or texture can be made).
// Direct state access, debug groups and texture storage are not here: a
// driver that claims the version gives them even where it does not name
// their extensions.
static bool gl_try_buffer(GLbitfield flags)
{
    GLuint buf = 0;
    glCreateBuffers(1, &buf);
    if (!buf)
        return false;
    glNamedBufferStorage(buf, 16, NULL, flags);
    GLint ok = 0;
    glGetNamedBufferParameteriv(buf, GL_BUFFER_IMMUTABLE_STORAGE, &ok);
    if (ok && flags) {
        ok = glMapNamedBufferRange(buf, 0, 16, flags) != NULL;
        glUnmapNamedBuffer(buf);
    }
    glDeleteBuffers(1, &buf);
    return ok;
}

static bool gl_try_texture(GLenum target, GLenum internal, GLsizei size)
{
    GLuint tex = 0;
    glCreateTextures(target, 1, &tex);
    if (target == GL_TEXTURE_2D_ARRAY)
        glTextureStorage3D(tex, 1, internal, size, size, 2);
    else
        glTextureStorage2D(tex, 1, internal, size, size);
    GLint ok = 0;
    glGetTextureParameteriv(tex, GL_TEXTURE_IMMUTABLE_FORMAT, &ok);
    glDeleteTextures(1, &tex);
    return ok;
}

static const GLbitfield gl_persistent_map =
    GL_MAP_WRITE_BIT | GL_MAP_READ_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT;

static const struct {
    const char  *what;
    const char  *extension;
    bool        (*works)(void);
} gl_needed_features[] = {
    { "clip control", "GL_ARB_clip_control",
      [] { glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE); return true; } },
    { "buffer storage", "GL_ARB_buffer_storage", [] { return gl_try_buffer(0); } },
    { "mapped buffers", "GL_ARB_map_buffer_range",
      [] { return gl_try_buffer(gl_persistent_map); } },
    { "textures of any size", "GL_ARB_texture_non_power_of_two",
      [] { return gl_try_texture(GL_TEXTURE_2D, GL_RGBA8, 3); } },
    { "texture arrays", "GL_EXT_texture_array",
      [] { return gl_try_texture(GL_TEXTURE_2D_ARRAY, GL_RGBA8, 4); } },
    { "sRGB textures", "GL_EXT_texture_sRGB",
      [] { return gl_try_texture(GL_TEXTURE_2D, GL_SRGB8_ALPHA8, 4); } },
    { "float textures", "GL_ARB_texture_float",
      [] { return gl_try_texture(GL_TEXTURE_2D, GL_RGBA16F, 4); } },
    { "red and red-green textures", "GL_ARB_texture_rg",
      [] { return gl_try_texture(GL_TEXTURE_2D, GL_RG8, 4); } },
    { "float depth", "GL_ARB_depth_buffer_float",
      [] { return gl_try_texture(GL_TEXTURE_2D, GL_DEPTH_COMPONENT32F, 4); } },
    { "sRGB framebuffers", "GL_ARB_framebuffer_sRGB",
      [] { glEnable(GL_FRAMEBUFFER_SRGB); glDisable(GL_FRAMEBUFFER_SRGB); return true; } },
};

cerr renderer_context_check(void)
{
    const char *version = (const char *)glGetString(GL_VERSION);
    if (!version)
        version = "no version";

    GLint major = 0, minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    if (major * 10 + minor < 45) {
        log_err("OpenGL 4.5 (core profile) needed, the driver offers %s\n", version);
        return cerr_error_reason(CERR_INITIALIZATION_FAILED, "OpenGL 4.5 (core profile) needed");
    }

    for (const auto &f : gl_needed_features) {
        (void)gl_take_error();
        bool works = f.works();
        if (gl_take_error() == GL_NO_ERROR && works)
            continue;
        log_err("OpenGL 4.5 (core profile) needed: the driver (%s) lacks %s (%s)\n", version,
                f.what, f.extension);
        return cerr_error_reason(CERR_INITIALIZATION_FAILED, "the OpenGL driver lacks %s",
                                 f.extension);
    }
    return cerr_ok();
}

void _renderer_init(renderer_t *_r, const renderer_init_options *opts)
{
    struct renderer *r = gl_renderer(_r);

    bitmap_init(&r->fbo_ids, RENDER_MAX_IDS);
    bitmap_init(&r->shader_ids, RENDER_MAX_IDS);
    for (int i = 0; i < RENDER_DC_BUCKETS; i++)
        list_init(&r->dc_buckets[i]);
    list_init(&r->ubos);
    for (int i = 0; i < FRAMES_IN_FLIGHT; i++)
        darray_init(r->ubo_retired[i]);

    if (opts)
        r->display = *opts;
    r->cull_mode    = CULL_FACE_BACK;
    r->pixel_format = TEX_FMT_BGRA8;
    gl_texture_caches_reset(r);
    gl_ubo_caches_reset(r);

    // Slices must start where a uniform binding may start.
    GLint align = 0;
    glGetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &align);
    r->ubo_align = UBO_SLICE_ALIGN;
    while (align > 0 && r->ubo_align % (size_t)align)
        r->ubo_align *= 2;

    GLint max_tex = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_tex);
    r->max_texture_size = max_tex;

    for (int i = 0; i < FRAMES_IN_FLIGHT; i++)
        glCreateQueries(GL_TIMESTAMP, 2, r->frames[i].queries);

    // Pixel rows are tightly packed everywhere in the engine.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glFrontFace(GL_CCW);
}

// Run a completed frame's completion work: report its error, free its slot,
// record its GPU time.
static void gl_frame_complete(struct renderer *r, struct gl_frame *f)
{
    if (f->error != GL_NO_ERROR)
        log_err("GL error (%s): %s\n", f->label, gl_error_string(f->error));

    GLuint64 start = 0, end = 0;
    glGetQueryObjectui64v(f->queries[0], GL_QUERY_RESULT, &start);
    glGetQueryObjectui64v(f->queries[1], GL_QUERY_RESULT, &end);
    if (end >= start)
        r->gpu_time = (double)(end - start) / 1e9;

    if (f->fence)
        glDeleteSync(f->fence);
    f->fence   = NULL;
    f->error   = GL_NO_ERROR;
    f->pending = false;
    r->frames_in_flight--;
}

// Wait until a committed frame has completed, then complete it.
static void gl_frame_wait(struct renderer *r, struct gl_frame *f)
{
    if (!f->pending)
        return;

    for (;;) {
        GLenum status = glClientWaitSync(f->fence, GL_SYNC_FLUSH_COMMANDS_BIT, 100000000ull);
        if (status == GL_ALREADY_SIGNALED || status == GL_CONDITION_SATISFIED)
            break;
        if (status == GL_WAIT_FAILED) {
            log_err("GL error (%s): fence wait failed\n", f->label);
            break;
        }
    }

    gl_frame_complete(r, f);
}

// Complete every committed frame whose fence has already signalled.
static void gl_frames_poll(struct renderer *r)
{
    for (int i = 0; i < FRAMES_IN_FLIGHT; i++) {
        struct gl_frame *f = &r->frames[i];
        if (!f->pending)
            continue;
        GLenum status = glClientWaitSync(f->fence, 0, 0);
        if (status == GL_ALREADY_SIGNALED || status == GL_CONDITION_SATISFIED)
            gl_frame_complete(r, f);
    }
}

struct gl_frame *gl_cmd_buffer(struct renderer *r)
{
    if (r->cmd_buffer)
        return r->cmd_buffer;

    gl_frames_poll(r);

    // The fourth frame not yet completed waits here.
    struct gl_frame *f = &r->frames[r->frame_idx];
    gl_frame_wait(r, f);

    r->frames_in_flight++;
    snprintf(f->label, sizeof(f->label), "cmd_buffer:%d", r->frame_idx);
    glQueryCounter(f->queries[0], GL_TIMESTAMP);
    r->cmd_buffer = f;
    return f;
}

// Commit the frame's command buffer: fence and flush.
static void gl_commit(struct renderer *r)
{
    struct gl_frame *f = r->cmd_buffer;

    glQueryCounter(f->queries[1], GL_TIMESTAMP);
    f->error   = gl_take_error();
    f->fence   = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    f->pending = true;
    glFlush();
    r->cmd_buffer = NULL;

    if (!f->fence) {
        // Without a fence nothing tells when the frame is done: finish it now.
        glFinish();
        gl_frame_complete(r, f);
    }
}

struct fbo *gl_cmd_encoder(struct renderer *r)
{
    if (r->bound_fbo && r->bound_fbo->open)
        return r->bound_fbo;
    if (r->swapchain_fbo && r->swapchain_fbo->open)
        return r->swapchain_fbo;
    return NULL;
}

void renderer_done(renderer_t *_r)
{
    struct renderer *r = gl_renderer(_r);

    // Never set up: nothing to tear down.
    if (!r->ubos.next)
        return;

    if (r->bound_fbo)
        gl_pass_close(r, r->bound_fbo);

    if (r->swapchain_fbo) {
        fbo_t *fbo = r->swapchain_fbo;
        r->swapchain_fbo = NULL;
        fbo_put_last(fbo);
    }

    // A frame begun and never ended is committed so that the drain below
    // cannot wait for a fence that nobody sets.
    if (r->cmd_buffer)
        gl_commit(r);

    for (int i = 0; i < FRAMES_IN_FLIGHT; i++) {
        gl_frame_wait(r, &r->frames[i]);
        glDeleteQueries(2, r->frames[i].queries);
        r->frames[i].queries[0] = r->frames[i].queries[1] = 0;
        gl_ubo_retired_free(r, i);
    }

    r->colorspace = false;
    bitmap_done(&r->fbo_ids);
    bitmap_done(&r->shader_ids);

    if (!list_empty(&r->ubos))
        log_err_abort("UBO list not empty\n");
}

// -- [SECTION] Render state and draw calls ----------------------------------

GLenum gl_draw_type(unsigned int draw_type)
{
    switch (draw_type) {
    case DRAW_TYPE_POINTS:          return GL_POINTS;
    case DRAW_TYPE_LINE_STRIP:      return GL_LINE_STRIP;
    case DRAW_TYPE_LINES:           return GL_LINES;
    case DRAW_TYPE_TRIANGLE_STRIP:  return GL_TRIANGLE_STRIP;
    case DRAW_TYPE_TRIANGLES:       return GL_TRIANGLES;
    default:                        vorn_unreachable();
    }
}

GLenum gl_idx_type(data_type type)
{
    switch (type) {
    case DT_USHORT: return GL_UNSIGNED_SHORT;
    case DT_INT:    return GL_UNSIGNED_INT;
    default:        vorn_unreachable();
    }
}

void renderer_cull_face(renderer_t *_r, int mode)
{
    struct renderer *r = gl_renderer(_r);
    if (mode == CULL_FACE_NONE || mode == CULL_FACE_FRONT || mode == CULL_FACE_BACK)
        r->cull_mode = mode;
}

void renderer_blend(renderer_t *_r, bool blend, int sfactor, int dfactor)
{
    (void)sfactor;
    (void)dfactor;
    gl_renderer(_r)->blend = blend;
}

void renderer_depth_write(renderer_t *_r, bool write)
{
    gl_renderer(_r)->keep_depth = !write;
}

// GL's depth mask, set only when it changes; the renderer keeps what it
// last applied, which is what an unbind must undo.
static void gl_depth_mask(struct renderer *r, bool write)
{
    if (r->depth_masked == !write)
        return;
    glDepthMask(write ? GL_TRUE : GL_FALSE);
    r->depth_masked = !write;
}

void renderer_wireframe(renderer_t *_r, bool enable)
{
    (void)_r;
    (void)enable;
}

static GLuint gl_vertex_array_select(struct renderer *r);

void renderer_draw(renderer_t *_r, unsigned int draw_type, unsigned int count,
                   data_type idx_type, unsigned int nr_instances)
{
    struct renderer *r = gl_renderer(_r);
    (void)count;

    struct vertex_array *va = r->vertex_array;
    if (!va || !va->index || !va->index->loaded)
        return;

    // No open pass or no program and vertex layout bound: GL would refuse
    // the draw, so it is dropped here and not counted.
    if (!gl_cmd_encoder(r) || !r->vao)
        return;

    GLuint vao = gl_vertex_array_select(r);
    if (!vao)
        return;
    glBindVertexArray(vao);

    GLsizei nr_idx = (GLsizei)(va->index->size / data_comp_size(idx_type));
    GLenum mode = gl_draw_type(draw_type);
    GLenum type = gl_idx_type(idx_type);

    if (r->cull_mode == CULL_FACE_NONE) {
        glDisable(GL_CULL_FACE);
    } else {
        glEnable(GL_CULL_FACE);
        glCullFace(r->cull_mode == CULL_FACE_FRONT ? GL_FRONT : GL_BACK);
    }
    glFrontFace(GL_CCW);
    // Each draw writes depth as asked for it, whether or not a program
    // change bound its draw control.
    if (r->draw_control && r->draw_control->depth)
        gl_depth_mask(r, !r->keep_depth);

    glVertexArrayElementBuffer(vao, va->index->gl_buf);
    glDrawElementsInstanced(mode, nr_idx, type, NULL, (GLsizei)nr_instances);
    r->nr_draws++;
}

int renderer_query_limits(renderer_t *_r, int limit)
{
    struct renderer *r = gl_renderer(_r);

    if (limit != RENDER_LIMIT_MAX_TEXTURE_SIZE)
        return 0;
    if (r->max_texture_size > 0 && r->max_texture_size < 8192)
        return r->max_texture_size;
    return 8192;
}

void renderer_set_version(renderer_t *_r, int major, int minor)
{
    struct renderer *r = gl_renderer(_r);
    r->api_major = major;
    r->api_minor = minor;
}

// -- [SECTION] Buffers and vertex arrays ------------------------------------

// Make immutable GL storage filled from data (or zeroed); persistent storage
// stays mapped for reading and writing. 0 on failure.
static GLuint gl_buffer_new(const void *data, size_t size, bool persistent)
{
    if (!size)
        return 0;

    GLuint buf = 0;
    glCreateBuffers(1, &buf);
    if (!buf)
        return 0;

    GLbitfield flags = 0;
    if (persistent)
        flags = GL_MAP_WRITE_BIT | GL_MAP_READ_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT;
    glNamedBufferStorage(buf, (GLsizeiptr)size, data, flags);

    GLint ok = 0;
    glGetNamedBufferParameteriv(buf, GL_BUFFER_IMMUTABLE_STORAGE, &ok);
    if (!ok) {
        glDeleteBuffers(1, &buf);
        return 0;
    }

    return buf;
}

// Describe a layout's attributes in a vertex array object, all from binding 0.
static void gl_vertex_array_describe(const struct gl_layout *layout, GLuint vao)
{
    for (unsigned int k = 0; k < layout->nr_attrs; k++) {
        auto &a = layout->attrs[k];
        if (a.type == GL_NONE)
            continue;

        glEnableVertexArrayAttrib(vao, k);
        if (a.integer)
            glVertexArrayAttribIFormat(vao, k, a.comps, a.type, a.offset);
        else
            glVertexArrayAttribFormat(vao, k, a.comps, a.type, GL_FALSE, a.offset);
        glVertexArrayAttribBinding(vao, k, 0);
    }
}

static bool gl_layout_same(const struct gl_layout *a, const struct gl_layout *b)
{
    return a->nr_attrs == b->nr_attrs &&
           std::equal(a->attrs, a->attrs + a->nr_attrs, b->attrs);
}

// The vertex array object of the next draw: the bound program's layout
// over the bound vertex buffer, made on their first draw together. Each one
// keeps its buffer for good: Mesa takes a vertex array that is pointed at
// other buffers draw after draw for a changing one and lays its vertex
// fetch out anew, which costs every program a second compile of its vertex
// stage (a tenth of a second for a big one, under llvmpipe) a few draws in.
static GLuint gl_vertex_array_select(struct renderer *r)
{
    struct shader *shader = r->draw_control ? r->draw_control->shader : NULL;
    struct buffer *buf = r->vbo;
    if (!shader || !buf || !buf->gl_buf)
        return r->vao;

    GLsizei stride = buf->stride ? (GLsizei)buf->stride : (GLsizei)shader->stride;
    // Without a layout record the program's own vertex array takes the
    // buffer, as it would without any of this.
    if (!shader->layout) {
        glVertexArrayVertexBuffer(r->vao, 0, buf->gl_buf, 0, stride);
        return r->vao;
    }

    // Keyed by what the layout says, not by the program: a reloaded
    // program of the same layout draws with the vertex array it had.
    const struct gl_layout *layout = shader->layout;
    for (unsigned int i = 0; i < buf->nr_vaos; i++)
        if (gl_layout_same(&buf->vaos[i].layout, layout) && buf->vaos[i].stride == stride)
            return buf->vaos[i].vao;

    auto *vaos = (struct buffer_vao *)mem_realloc_array(buf->vaos, buf->nr_vaos + 1,
                                                        sizeof(struct buffer_vao));
    if (!vaos)
        return 0;
    buf->vaos = vaos;

    GLuint vao = 0;
    glCreateVertexArrays(1, &vao);
    if (!vao)
        return 0;
    gl_vertex_array_describe(layout, vao);
    glVertexArrayVertexBuffer(vao, 0, buf->gl_buf, 0, stride);
    buf->vaos[buf->nr_vaos++] = { .layout = *layout, .stride = stride, .vao = vao };
    return vao;
}

cerr _buffer_init(buffer_t *_buf, buffer_init_options *opts)
{
    struct buffer *buf = gl_buffer(_buf);

    memset(buf, 0, sizeof(*buf));
    buf->ref.refclass = &ref_class_buffer;
    _ref_embed(&buf->ref);
    return buffer_make(&buf->ref, opts);
}

static void cleanup__buffer_tp(struct buffer **bufp)
{
    if (*bufp)
        buffer_deinit((buffer_t *)*bufp);
}

static cerr buffer_make(struct ref *ref, void *_opts)
{
    auto *opts = (buffer_init_options *)_opts;

    if (!opts->renderer)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    struct renderer *r = gl_renderer(opts->renderer);
    if (opts->type == BUF_ELEMENT_ARRAY && !r->vertex_array)
        return cerr_error(CERR_INVALID_OPERATION);

    struct buffer *buf CU(cleanup__buffer_tp) = container_of(ref, struct buffer, ref);
    buf->renderer = r;
    buf->size     = opts->size;
    buf->off      = opts->off;
    buf->stride   = opts->stride;

    if (!opts->main) {
        if (!opts->size)
            return cerr_error_reason(CERR_INVALID_ARGUMENTS, "buffer of 0 bytes");

        buf->gl_buf = gl_buffer_new(opts->data, opts->size, false);
        if (!buf->gl_buf)
            return cerr_error(CERR_NOMEM);

        if (opts->type == BUF_ELEMENT_ARRAY) {
            r->vertex_array->index = buf;
            buf->loc = -1;
        } else {
            buf->loc = opts->loc;
        }
    }

    buf->loaded = true;
    buf->opts   = *opts;
    buf         = NULL;
    return cerr_ok();
}

static void buffer_drop(struct ref *ref)
{
    buffer_deinit((buffer_t *)container_of(ref, struct buffer, ref));
}

void buffer_deinit(buffer_t *_buf)
{
    struct buffer *buf = gl_buffer(_buf);
    if (!buf->loaded)
        return;

    struct renderer *r = buf->renderer;
    if (buf->gl_buf) {
        // Nothing may draw from a buffer after it is gone.
        if (r->vbo == buf)
            r->vbo = NULL;
        for (unsigned int i = 0; i < buf->nr_vaos; i++)
            glDeleteVertexArrays(1, &buf->vaos[i].vao);
        mem_free(buf->vaos);
        buf->vaos    = NULL;
        buf->nr_vaos = 0;
        glDeleteBuffers(1, &buf->gl_buf);
        buf->gl_buf = 0;
    }
    if (r->vertex_array && r->vertex_array->index == buf)
        r->vertex_array->index = NULL;

    mem_free(buf->name);
    buf->name   = NULL;
    buf->loaded = false;
}

bool buffer_loaded(buffer_t *buf)
{
    return gl_buffer(buf)->loaded;
}

void buffer_bind(buffer_t *_buf, uniform_t loc)
{
    struct buffer *buf = gl_buffer(_buf);
    if (!buf->loaded)
        return;

    struct renderer *r = buf->renderer;
    if (loc < 0) {
        if (r->vertex_array)
            r->vertex_array->index = buf;
        return;
    }

    // All attributes come from binding 0: the offsets and the stride of the
    // layout, not the location, say where each one is.
    if (!buf->gl_buf)
        return;

    r->vbo = buf;
}

void buffer_unbind(buffer_t *_buf, uniform_t loc)
{
    struct buffer *buf = gl_buffer(_buf);
    if (!buf->loaded)
        return;

    if (loc < 0 && buf->renderer->vertex_array)
        buf->renderer->vertex_array->index = NULL;
}

void buffer_set_name(buffer_t *_buf, const char *fmt, ...)
{
    struct buffer *buf = gl_buffer(_buf);

    mem_free(buf->name);
    buf->name = NULL;

    va_list ap;
    va_start(ap, fmt);
    cres_int res = mem_vasprintf(&buf->name, fmt, ap);
    va_end(ap);
    if (cerr_failed(res.err))
        return;

    if (buf->gl_buf)
        glObjectLabel(GL_BUFFER, buf->gl_buf, -1, buf->name);
}

struct ref *buffer_ref(buffer_t *buf)
{
    return &gl_buffer(buf)->ref;
}

cerr vertex_array_init(vertex_array_t *_va, renderer_t *r)
{
    struct vertex_array *va = gl_vertex_array(_va);

    memset(va, 0, sizeof(*va));
    va->ref.refclass = &ref_class_vertex_array;
    _ref_embed(&va->ref);

    vertex_array_init_options opts = { .renderer = r };
    return vertex_array_make(&va->ref, &opts);
}

static cerr vertex_array_make(struct ref *ref, void *_opts)
{
    auto *opts = (vertex_array_init_options *)_opts;
    if (!opts->renderer)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    struct vertex_array *va = container_of(ref, struct vertex_array, ref);
    va->renderer = gl_renderer(opts->renderer);
    vertex_array_bind((vertex_array_t *)va);
    return cerr_ok();
}

static void vertex_array_drop(struct ref *ref)
{
    vertex_array_done((vertex_array_t *)container_of(ref, struct vertex_array, ref));
}

void vertex_array_done(vertex_array_t *_va)
{
    struct vertex_array *va = gl_vertex_array(_va);

    // A finished array must not stay current.
    if (va->renderer && va->renderer->vertex_array == va)
        va->renderer->vertex_array = NULL;
}

void vertex_array_bind(vertex_array_t *_va)
{
    struct vertex_array *va = gl_vertex_array(_va);
    if (va->renderer)
        va->renderer->vertex_array = va;
}

void vertex_array_unbind(vertex_array_t *_va)
{
    struct vertex_array *va = gl_vertex_array(_va);
    if (va->renderer)
        va->renderer->vertex_array = NULL;
}

struct ref *vertex_array_ref(vertex_array_t *va)
{
    return &gl_vertex_array(va)->ref;
}

// -- [SECTION] Uniform buffers and binding points ---------------------------

size_t gl_ubo_stride(struct uniform_buffer *ubo)
{
    size_t align = ubo->renderer && ubo->renderer->ubo_align ? ubo->renderer->ubo_align
                                                            : UBO_SLICE_ALIGN;
    return round_up(ubo->size, align);
}

size_t gl_ubo_offset(struct uniform_buffer *ubo)
{
    return ubo->slice * gl_ubo_stride(ubo);
}

void *gl_ubo_data(struct uniform_buffer *ubo)
{
    void *map = ubo->maps[ubo->renderer->frame_idx];
    if (!map)
        return NULL;
    return (char *)map + gl_ubo_offset(ubo);
}

cerr uniform_buffer_init(renderer_t *r, uniform_buffer_t *_ubo, const char *name, int binding)
{
    struct uniform_buffer *ubo = gl_uniform_buffer(_ubo);

    memset(ubo, 0, sizeof(*ubo));
    ubo->ref.refclass = &ref_class_uniform_buffer;
    _ref_embed(&ubo->ref);
    list_init(&ubo->entry);

    uniform_buffer_init_options opts = { .renderer = r, .name = name, .binding = binding };
    return uniform_buffer_make(&ubo->ref, &opts);
}

static cerr uniform_buffer_make(struct ref *ref, void *_opts)
{
    auto *opts = (uniform_buffer_init_options *)_opts;
    struct uniform_buffer *ubo = container_of(ref, struct uniform_buffer, ref);

    if (!opts->renderer)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    ubo->renderer = gl_renderer(opts->renderer);
    ubo->binding  = opts->binding;
    ubo->dirty    = false;
    ubo->name     = opts->name ? opts->name : "<unset>";
    list_append(&ubo->renderer->ubos, &ubo->entry);
    return cerr_ok();
}

// Give frame slot n storage of `slices` slices, mapped for good; false when
// the driver refuses.
static bool gl_ubo_storage(struct uniform_buffer *ubo, int n, size_t slices)
{
    size_t bytes = gl_ubo_stride(ubo) * slices;
    GLuint buf = gl_buffer_new(NULL, bytes, true);
    if (!buf)
        return false;

    void *map = glMapNamedBufferRange(buf, 0, (GLsizeiptr)bytes,
                                      GL_MAP_WRITE_BIT | GL_MAP_READ_BIT |
                                      GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT);
    if (!map) {
        glDeleteBuffers(1, &buf);
        return false;
    }

    char label[128];
    snprintf(label, sizeof(label), "ubo:%s.%d", ubo->name, n);
    glObjectLabel(GL_BUFFER, buf, -1, label);
    memset(map, 0, bytes);

    ubo->bufs[n]   = buf;
    ubo->maps[n]   = map;
    ubo->slices[n] = slices;
    return true;
}

// Forget a buffer in the renderer's binding cache: its name may come back.
static void gl_ubo_uncache(struct renderer *r, GLuint buf)
{
    if (!r)
        return;
    for (int i = 0; i < RENDER_BIND_SLOTS; i++)
        if (r->ubo_bufs[i] == buf)
            r->ubo_bufs[i] = UNKNOWN_NAME;
}

// Let go of the uniform storage frame slot n outgrew; its frame is done.
static void gl_ubo_retired_free(struct renderer *r, int n)
{
    darray_for_each(buf, r->ubo_retired[n]) {
        gl_ubo_uncache(r, *buf);
        glDeleteBuffers(1, buf);
    }
    darray_clearout(r->ubo_retired[n]);
}

// Double frame slot n's storage, up to `capacity` bytes. The draws already
// recorded keep reading the old buffer, which stays mapped and bound where
// it is until the slot comes round again; `data` and `prev` stay valid in
// it, so the next slice's carry-over copies from there.
static bool gl_ubo_grow(struct uniform_buffer *ubo, int n)
{
    size_t stride = gl_ubo_stride(ubo);
    size_t old_slices = ubo->slices[n];
    size_t max_slices = stride ? ubo->capacity / stride : 0;
    if (old_slices >= max_slices)
        return false;

    // Room to keep the old buffer first: without it the slot stays full.
    GLuint *keep = darray_add(ubo->renderer->ubo_retired[n]);
    if (!keep)
        return false;

    GLuint old_buf = ubo->bufs[n];
    if (!gl_ubo_storage(ubo, n, std::min(old_slices * 2, max_slices))) {
        darray_delete(ubo->renderer->ubo_retired[n], -1);
        return false;
    }

    *keep = old_buf;
    return true;
}

cerr uniform_buffer_data_alloc(uniform_buffer_t *_ubo, size_t size)
{
    struct uniform_buffer *ubo = gl_uniform_buffer(_ubo);

    if (ubo->data || ubo->size)
        return cerr_error(CERR_INVALID_OPERATION);
    if (!ubo->renderer)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    // Each slot starts small and grows as a frame binds more slices: most
    // blocks are bound a few times a frame, and the big ones (joints,
    // particles) take megabytes for a thousand slices.
    ubo->size     = round_up(size, 16);
    size_t stride = gl_ubo_stride(ubo);
    ubo->capacity = stride ? UBO_SLOT_BYTES_MAX / stride * stride : 0;

    for (int n = 0; n < FRAMES_IN_FLIGHT; n++)
        if (gl_ubo_storage(ubo, n, UBO_SLICES_FIRST))
            ubo->data = ubo->maps[n];

    return cerr_ok();
}

cerr uniform_buffer_bind(uniform_buffer_t *_ubo, binding_points_t *bp)
{
    struct uniform_buffer *ubo = gl_uniform_buffer(_ubo);

    if (bp->binding < 0)
        return cerr_error(CERR_INVALID_ARGUMENTS);
    // The bind cache has one entry per binding below 32.
    if (bp->binding >= RENDER_BIND_SLOTS || ubo->binding < 0 || ubo->binding >= RENDER_BIND_SLOTS)
        return cerr_error_reason(CERR_INVALID_ARGUMENTS, "binding %d of '%s' out of range",
                                 ubo->binding, ubo->name);
    if (!ubo->capacity || !ubo->size)
        return cerr_error(CERR_BUFFER_INCOMPLETE);
    for (int n = 0; n < FRAMES_IN_FLIGHT; n++)
        if (!ubo->bufs[n])
            return cerr_error(CERR_BUFFER_INCOMPLETE);

    return cerr_ok();
}

cerr uniform_buffer_set(uniform_buffer_t *_ubo, data_type type, size_t *offset, size_t *size,
                        unsigned int count, const void *value)
{
    struct uniform_buffer *ubo = gl_uniform_buffer(_ubo);

    if (!value)
        return std140_set(ubo->data, ubo->size, &ubo->dirty, type, offset, size, count, value);

    if (!ubo->renderer || !ubo->maps[ubo->renderer->frame_idx])
        return cerr_error(CERR_BUFFER_INCOMPLETE);

    if (ubo->used) {
        // A value the bound slice already holds needs no new slice: values
        // that change once a frame, set again for every draw, cost nothing.
        if (ubo->data && std140_same(ubo->data, ubo->size, type, *offset, count, value))
            return cerr_ok();

        // A slice bound for a draw is never written again: every draw of
        // the frame gets its own, the slot growing as the frame needs. Only
        // storage that cannot grow refuses the write.
        int n = ubo->renderer->frame_idx;
        if (ubo->slice + 1 >= ubo->slices[n] && !gl_ubo_grow(ubo, n))
            return cerr_error_reason(CERR_NOMEM, "no uniform storage for '%s' past %zu slices",
                                     ubo->name, ubo->slices[n]);
        ubo->slice++;
        ubo->data = gl_ubo_data(ubo);
        if (ubo->prev)
            memcpy(ubo->data, ubo->prev, ubo->size);
        ubo->used = false;
    } else {
        ubo->data = gl_ubo_data(ubo);
    }

    cerr err = std140_set(ubo->data, ubo->size, &ubo->dirty, type, offset, size, count, value);

    // The latest contents are here now, also before the first switch.
    ubo->prev = ubo->data;
    return err;
}

void uniform_buffer_update(uniform_buffer_t *_ubo, binding_points_t *bp)
{
    struct uniform_buffer *ubo = gl_uniform_buffer(_ubo);
    struct renderer *r = ubo->renderer;
    int binding = ubo->binding;

    if (!r || binding < 0 || binding >= RENDER_BIND_SLOTS)
        return;

    GLuint buf = ubo->bufs[r->frame_idx];
    size_t off = gl_ubo_offset(ubo);

    // One GL binding point serves the vertex and the fragment stage.
    if ((bp->stages & 3) && buf &&
        (r->ubo_bufs[binding] != buf || r->ubo_offsets[binding] != off)) {
        glBindBufferRange(GL_UNIFORM_BUFFER, (GLuint)binding, buf, (GLintptr)off,
                          (GLsizeiptr)ubo->size);
        r->ubo_bufs[binding]    = buf;
        r->ubo_offsets[binding] = off;
    }

    ubo->used  = true;
    ubo->dirty = false;
}

static void uniform_buffer_drop(struct ref *ref)
{
    struct uniform_buffer *ubo = container_of(ref, struct uniform_buffer, ref);
    struct renderer *r = ubo->renderer;

    for (int n = 0; n < FRAMES_IN_FLIGHT; n++) {
        if (!ubo->bufs[n])
            continue;
        gl_ubo_uncache(r, ubo->bufs[n]);
        glDeleteBuffers(1, &ubo->bufs[n]);
        ubo->bufs[n]   = 0;
        ubo->maps[n]   = NULL;
        ubo->slices[n] = 0;
    }
    ubo->data = NULL;
    ubo->prev = NULL;

    if (ubo->entry.next)
        list_del(&ubo->entry);
}

void uniform_buffer_done(uniform_buffer_t *ubo)
{
    uniform_buffer_drop(&gl_uniform_buffer(ubo)->ref);
}

struct ref *uniform_buffer_ref(uniform_buffer_t *ubo)
{
    return &gl_uniform_buffer(ubo)->ref;
}

void binding_points_init(binding_points_t *bp)
{
    bp->binding = -1;
    bp->stages  = 0;
}

void binding_points_done(binding_points_t *bp)
{
    bp->binding = -1;
}

void binding_points_add(binding_points_t *bp, int stage, int binding)
{
    bp->binding = binding;
    if (stage >= 0 && stage < 32)
        bp->stages |= 1 << stage;
}

// -- [SECTION] Texture formats ----------------------------------------------

// The GL storage of each format; three-component formats are held with four
// components (uploads are widened), the drawable formats take no uploads.
static const struct gl_format gl_formats[TEX_FMT_MAX] = {
    /* RGBA8 */      { GL_RGBA8,              GL_RGBA,            GL_UNSIGNED_BYTE,               4 },
    /* RGB8 */       { GL_RGBA8,              GL_RGBA,            GL_UNSIGNED_BYTE,               4 },
    /* RGBA8_SRGB */ { GL_SRGB8_ALPHA8,       GL_RGBA,            GL_UNSIGNED_BYTE,               4 },
    /* RGB8_SRGB */  { GL_SRGB8_ALPHA8,       GL_RGBA,            GL_UNSIGNED_BYTE,               4 },
    /* RGBA16F */    { GL_RGBA16F,            GL_RGBA,            GL_HALF_FLOAT,                  8 },
    /* RGB16F */     { GL_RGBA16F,            GL_RGBA,            GL_HALF_FLOAT,                  8 },
    /* RGBA32F */    { GL_RGBA32F,            GL_RGBA,            GL_FLOAT,                       16 },
    /* RGB32F */     { GL_RGBA32F,            GL_RGBA,            GL_FLOAT,                       16 },
    /* DEPTH16F */   { GL_DEPTH_COMPONENT16,  GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT,              2 },
    /* DEPTH24F */   { GL_DEPTH24_STENCIL8,   GL_DEPTH_STENCIL,   GL_UNSIGNED_INT_24_8,           4 },
    /* DEPTH32F */   { GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT,                       4 },
    /* R8 */         { GL_R8,                 GL_RED,             GL_UNSIGNED_BYTE,               1 },
    /* R16F */       { GL_R16F,               GL_RED,             GL_HALF_FLOAT,                  2 },
    /* R32F */       { GL_R32F,               GL_RED,             GL_FLOAT,                       4 },
    /* RG8 */        { GL_RG8,                GL_RG,              GL_UNSIGNED_BYTE,               2 },
    /* RG16F */      { GL_RG16F,              GL_RG,              GL_HALF_FLOAT,                  4 },
    /* RG32F */      { GL_RG32F,              GL_RG,              GL_FLOAT,                       8 },
    /* R32UI */      { GL_R32UI,              GL_RED_INTEGER,     GL_UNSIGNED_INT,                4 },
    /* RG32UI */     { GL_RG32UI,             GL_RG_INTEGER,      GL_UNSIGNED_INT,                8 },
    /* RGBA32UI */   { GL_RGBA32UI,           GL_RGBA_INTEGER,    GL_UNSIGNED_INT,                16 },
    /* BGRA8 */      { GL_RGBA8,              GL_BGRA,            GL_UNSIGNED_BYTE,               0 },
    /* BGR10A2 */    { GL_RGB10_A2,           GL_BGRA,            GL_UNSIGNED_INT_2_10_10_10_REV, 0 },
    /* BGRA10_XR */  { GL_RGB10_A2,           GL_RGBA,            GL_UNSIGNED_INT_10_10_10_2,     0 },
};

struct gl_format gl_texture_format(texture_format format)
{
    if ((unsigned int)format >= TEX_FMT_MAX)
        return {};
    return gl_formats[format];
}

texture_format gl_texture_format_from_triple(GLenum internal, GLenum format, GLenum type)
{
    // The first match is the four-component form of a widened format.
    for (int i = 0; i < TEX_FMT_MAX; i++)
        if (gl_formats[i].internal == internal && gl_formats[i].format == format &&
            gl_formats[i].type == type)
            return (texture_format)i;
    return TEX_FMT_MAX;
}

int gl_row_bytes(texture_format format, int width)
{
    return width * gl_texture_format(format).bytes;
}

bool texture_format_needs_alpha(texture_format format)
{
    return format == TEX_FMT_RGB8 || format == TEX_FMT_RGB8_SRGB ||
           format == TEX_FMT_RGB16F || format == TEX_FMT_RGB32F;
}

bool texture_format_supported(texture_format format)
{
    (void)format;
    return true;
}

static bool texture_format_is_integer(texture_format format)
{
    return format == TEX_FMT_R32UI || format == TEX_FMT_RG32UI || format == TEX_FMT_RGBA32UI;
}

// -- [SECTION] Textures -----------------------------------------------------

cerr _texture_init(texture_t *_tex, texture_init_options *opts)
{
    struct texture *tex = gl_texture(_tex);

    memset(tex, 0, sizeof(*tex));
    tex->ref.refclass = &ref_class_texture;
    _ref_embed(&tex->ref);
    return texture_make(&tex->ref, opts);
}

static GLenum gl_filter(texture_filter filter)
{
    return filter == TEX_FLT_NEAREST ? GL_NEAREST : GL_LINEAR;
}

static GLenum gl_wrap_mode(texture_wrap wrap)
{
    switch (wrap) {
    case TEX_CLAMP_EDGE:            return GL_CLAMP_TO_EDGE;
    case TEX_CLAMP_BORDER:          return GL_CLAMP_TO_BORDER;
    case TEX_WRAP_REPEAT:           return GL_REPEAT;
    case TEX_WRAP_MIRRORED_REPEAT:  return GL_MIRRORED_REPEAT;
    default:                        vorn_unreachable();
    }
}

static cerr texture_make(struct ref *ref, void *_opts)
{
    auto *opts = (texture_init_options *)_opts;
    struct texture *tex = container_of(ref, struct texture, ref);

    tex->renderer      = gl_renderer(opts->renderer);
    tex->type          = opts->type;
    tex->format        = opts->format;
    tex->layers        = opts->layers ? opts->layers : 1;
    tex->slot          = (int)opts->slot;
    tex->render_target = opts->render_target;
    // Multisampled images are made for framebuffer attachments; a
    // framebuffer sets its own sample count before loading.
    tex->multisampled  = opts->multisampled;
    tex->samples       = opts->multisampled ? 4 : 1;
    tex->opts          = *opts;

    if (!opts->renderer)
        return cerr_error(CERR_INVALID_ARGUMENTS);
    if ((unsigned int)opts->wrap > TEX_WRAP_MIRRORED_REPEAT ||
        (unsigned int)opts->min_filter > TEX_FLT_NEAREST ||
        (unsigned int)opts->mag_filter > TEX_FLT_NEAREST)
        return cerr_error_reason(CERR_INVALID_ARGUMENTS, "texture wrap %d or filters %d/%d",
                                 opts->wrap, opts->min_filter, opts->mag_filter);

    GLuint sampler = 0;
    glCreateSamplers(1, &sampler);
    if (!sampler)
        return cerr_error(CERR_NOMEM);

    static const float opaque_white[4] = { 1, 1, 1, 1 };
    GLint wrap = (GLint)gl_wrap_mode(opts->wrap);
    glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, (GLint)gl_filter(opts->min_filter));
    glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER, (GLint)gl_filter(opts->mag_filter));
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, wrap);
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_T, wrap);
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_R, wrap);
    glSamplerParameterfv(sampler, GL_TEXTURE_BORDER_COLOR, opaque_white);
    glSamplerParameteri(sampler, GL_TEXTURE_COMPARE_MODE, GL_NONE);

    tex->sampler = sampler;
    return cerr_ok();
}

static void texture_drop(struct ref *ref)
{
    texture_deinit((texture_t *)container_of(ref, struct texture, ref));
}

struct ref *texture_ref(texture_t *tex)
{
    return &gl_texture(tex)->ref;
}

static GLenum gl_texture_target(struct texture *tex)
{
    switch (tex->type) {
    case TEX_2D:    return tex->multisampled ? GL_TEXTURE_2D_MULTISAMPLE : GL_TEXTURE_2D;
    case TEX_2DARR: return tex->multisampled ? GL_TEXTURE_2D_MULTISAMPLE_ARRAY : GL_TEXTURE_2D_ARRAY;
    case TEX_3D:    return GL_TEXTURE_3D;
    case TEX_1D:    return GL_TEXTURE_1D;
    default:        return GL_NONE;
    }
}

// Copy tightly packed 3-byte pixels into 4-byte ones with opaque alpha.
static unsigned char *texture_widen(const unsigned char *src, unsigned int width,
                                    unsigned int height, unsigned int layers)
{
    size_t pixels = (size_t)width * height * layers;
    auto *dst = (unsigned char *)mem_alloc(4, .nr = pixels);
    if (!dst)
        return NULL;

    for (size_t i = 0; i < pixels; i++) {
        dst[i * 4 + 0] = src[i * 3 + 0];
        dst[i * 4 + 1] = src[i * 3 + 1];
        dst[i * 4 + 2] = src[i * 3 + 2];
        dst[i * 4 + 3] = 255;
    }
    return dst;
}

cerr texture_load(texture_t *_tex, texture_format format, unsigned int width, unsigned int height,
                  void *pixels)
{
    struct texture *tex = gl_texture(_tex);

    // One image per texture: a second load would lose the first one.
    // The name goes with the texture, which a caller may release before it
    // reads the error: the log names it.
    if (tex->texture) {
        log_err("texture '%s' already loaded\n", tex->name ? tex->name : "<unset>");
        return cerr_error_reason(CERR_INVALID_OPERATION, "texture already loaded");
    }

    tex->width  = (int)width;
    tex->height = (int)height;
    tex->format = format;

    if (!tex->renderer)
        return cerr_error(CERR_INVALID_ARGUMENTS);
    GLenum target = gl_texture_target(tex);
    if (target == GL_NONE)
        return cerr_error_reason(CERR_INVALID_ARGUMENTS, "texture type %d", tex->type);
    if ((unsigned int)format >= TEX_FMT_MAX)
        return cerr_error_reason(CERR_INVALID_ARGUMENTS, "texture format %d", format);

    if (pixels) {
        // Pixels of a three-component float format would have to be
        // converted, drawable formats and multisampled images take none.
        if (texture_format_needs_alpha(format) && gl_row_bytes(format, 1) != 4)
            return cerr_error(CERR_NOT_SUPPORTED);
        if (!gl_row_bytes(format, 1) || tex->multisampled)
            return cerr_error(CERR_NOT_SUPPORTED);
    }

    struct gl_format gf = gl_texture_format(format);
    GLuint image = 0;
    glCreateTextures(target, 1, &image);
    if (!image)
        return cerr_error(CERR_NOMEM);

    GLsizei w = (GLsizei)width, h = (GLsizei)height, d = (GLsizei)tex->layers;
    switch (target) {
    case GL_TEXTURE_2D:
        glTextureStorage2D(image, 1, gf.internal, w, h);
        break;
    case GL_TEXTURE_2D_MULTISAMPLE:
        glTextureStorage2DMultisample(image, (GLsizei)tex->samples, gf.internal, w, h, GL_TRUE);
        break;
    case GL_TEXTURE_2D_ARRAY:
    case GL_TEXTURE_3D:
        glTextureStorage3D(image, 1, gf.internal, w, h, d);
        break;
    case GL_TEXTURE_2D_MULTISAMPLE_ARRAY:
        glTextureStorage3DMultisample(image, (GLsizei)tex->samples, gf.internal, w, h, d, GL_TRUE);
        break;
    case GL_TEXTURE_1D:
        glTextureStorage1D(image, 1, gf.internal, w);
        break;
    }

    // Immutable storage that failed leaves the format mutable.
    GLint ok = 0;
    glGetTextureParameteriv(image, GL_TEXTURE_IMMUTABLE_FORMAT, &ok);
    if (!ok) {
        glDeleteTextures(1, &image);
        return cerr_error(CERR_NOMEM);
    }

    if (tex->name)
        glObjectLabel(GL_TEXTURE, image, -1, tex->name);

    texture_format real = gl_texture_format_from_triple(gf.internal, gf.format, gf.type);

    if (pixels) {
        // A 2D array gets its first slice, a 3D texture every layer.
        unsigned int upload_layers = target == GL_TEXTURE_3D ? tex->layers : 1;
        unsigned char *wide = NULL;
        const void *src = pixels;

        if (texture_format_needs_alpha(format)) {
            wide = texture_widen((const unsigned char *)pixels, width, height, upload_layers);
            if (!wide) {
                glDeleteTextures(1, &image);
                return cerr_error(CERR_NOMEM);
            }
            src = wide;
        }

        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        switch (target) {
        case GL_TEXTURE_2D:
            glTextureSubImage2D(image, 0, 0, 0, w, h, gf.format, gf.type, src);
            break;
        case GL_TEXTURE_2D_ARRAY:
            glTextureSubImage3D(image, 0, 0, 0, 0, w, h, 1, gf.format, gf.type, src);
            break;
        case GL_TEXTURE_3D:
            glTextureSubImage3D(image, 0, 0, 0, 0, w, h, d, gf.format, gf.type, src);
            break;
        case GL_TEXTURE_1D:
            glTextureSubImage1D(image, 0, 0, w, gf.format, gf.type, src);
            break;
        }
        mem_free(wide);
    }

    tex->texture = image;
    tex->target  = target;
    tex->format  = real;
    tex->loaded  = true;
    return cerr_ok();
}

void texture_set_name(texture_t *_tex, const char *fmt, ...)
{
    struct texture *tex = gl_texture(_tex);

    mem_free(tex->name);
    tex->name = NULL;

    va_list ap;
    va_start(ap, fmt);
    cres_int res = mem_vasprintf(&tex->name, fmt, ap);
    va_end(ap);
    if (cerr_failed(res.err))
        return;

    if (tex->texture)
        glObjectLabel(GL_TEXTURE, tex->texture, -1, tex->name);
}

texture_t *texture_clone(texture_t *_tex)
{
    struct texture *tex = gl_texture(_tex);
    auto *clone = (struct texture *)mem_alloc(sizeof(texture_t), .zero = 1);
    if (!clone)
        return NULL;

    clone->ref = tex->ref;
    ref_init(&clone->ref);

    clone->name         = tex->name;
    clone->loaded       = tex->loaded;
    clone->renderer     = tex->renderer;
    clone->texture      = tex->texture;
    clone->sampler      = tex->sampler;
    clone->target       = tex->target;
    clone->type         = tex->type;
    clone->format       = tex->format;
    clone->slot         = tex->slot;
    clone->width        = tex->width;
    clone->height       = tex->height;
    clone->layers       = tex->layers;
    clone->samples      = tex->samples;
    clone->multisampled = tex->multisampled;
    clone->opts         = tex->opts;

    tex->loaded  = false;
    tex->texture = 0;
    tex->sampler = 0;
    tex->name    = NULL;

    return (texture_t *)clone;
}

cerr texture_layer_view(texture_t *view, texture_t *array, unsigned int layer)
{
    struct texture *a = gl_texture(array);
    if (!a->loaded || a->target != GL_TEXTURE_2D_ARRAY || layer >= a->layers)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    texture_init_options opts = a->opts;
    opts.type = TEX_2D;
    opts.layers = 1;
    cerr err = _texture_init(view, &opts);
    if (cerr_failed(err))
        return err;

    // A view needs a name that has no image yet: glCreateTextures gives
    // one that has its target already.
    struct texture *v = gl_texture(view);
    GLuint name = 0;
    glGenTextures(1, &name);
    glTextureView(name, GL_TEXTURE_2D, a->texture, gl_texture_format(a->format).internal, 0, 1,
                  layer, 1);
    v->texture = name;
    v->target  = GL_TEXTURE_2D;
    v->format  = a->format;
    v->width   = a->width;
    v->height  = a->height;
    v->loaded  = true;
    return cerr_ok();
}

void texture_deinit(texture_t *_tex)
{
    struct texture *tex = gl_texture(_tex);

    if (tex->sampler && !tex->loaded)
        log_err("unloaded texture has a sampler: '%s'\n", tex->name ? tex->name : "(null)");

    if (tex->sampler) {
        gl_texture_uncache(tex->renderer, 0, tex->sampler);
        glDeleteSamplers(1, &tex->sampler);
        tex->sampler = 0;
    }

    // The name goes in every case: a texture named and never loaded would
    // keep it forever otherwise.
    mem_free(tex->name);
    tex->name = NULL;

    if (!tex->loaded)
        return;

    if (tex->texture) {
        // GL reuses names: a cache entry must not vouch for a new image.
        gl_texture_uncache(tex->renderer, tex->texture, 0);
        glDeleteTextures(1, &tex->texture);
        tex->texture = 0;
    }
    tex->loaded = false;
}

void texture_done(texture_t *_tex)
{
    struct texture *tex = gl_texture(_tex);

    if (ref_is_static(&tex->ref))
        return;

    // With other holders left this logs and keeps the texture for them.
    _ref_put_last(&tex->ref);
}

cerr texture_resize(texture_t *_tex, unsigned int width, unsigned int height)
{
    struct texture *tex = gl_texture(_tex);

    if (!tex->loaded)
        return cerr_error(CERR_TEXTURE_NOT_LOADED);
    if (tex->width == (int)width && tex->height == (int)height)
        return cerr_ok();

    tex->width  = (int)width;
    tex->height = (int)height;
    return cerr_ok();
}

void texture_bind(texture_t *_tex, unsigned int slot)
{
    struct texture *tex = gl_texture(_tex);
    struct renderer *r = tex->renderer;

    if (slot >= RENDER_BIND_SLOTS) {
        log_err("texture slot %u out of range for '%s'\n", slot, tex->name ? tex->name : "<unset>");
        return;
    }
    if (!r)
        return;

    if (r->samplers[slot] != tex->sampler) {
        glBindSampler(slot, tex->sampler);
        r->samplers[slot] = tex->sampler;
    }

    if (r->textures[slot] != tex->texture) {
        glBindTextureUnit(slot, tex->texture);
        r->textures[slot] = tex->texture;
    }
}

void texture_unbind(texture_t *tex, unsigned int slot)
{
    (void)tex;
    (void)slot;
}

void texture_get_dimesnions(texture_t *_tex, unsigned int *width, unsigned int *height)
{
    struct texture *tex = gl_texture(_tex);
    *width  = (unsigned int)tex->width;
    *height = (unsigned int)tex->height;
}

uintptr_t texture_id(texture_t *tex)
{
    if (!tex)
        return 0;
    return gl_texture(tex)->texture;
}

bool texture_loaded(texture_t *tex)
{
    return gl_texture(tex)->loaded;
}

bool texture_is_array(texture_t *tex)
{
    return gl_texture(tex)->type == TEX_2DARR;
}

bool texture_is_multisampled(texture_t *tex)
{
    return gl_texture(tex)->multisampled;
}

// -- [SECTION] Framebuffer attachments --------------------------------------

int fbo_attachment_color(fbo_attachment attachment)
{
    int nr = fa_nr_color_buffer(attachment);
    if (nr)
        return nr - 1;

    nr = fa_nr_color_texture(attachment);
    return nr - 1;
}

bool fbo_texture_supported(texture_format format)
{
    return (unsigned int)format < TEX_FMT_MAX;
}

// -- [SECTION] Framebuffers -------------------------------------------------

static GLuint fbo_gl_target(struct fbo *fbo)
{
    return fbo->screen ? 0 : fbo->fb;
}

// Draw into every colour texture, read the first.
static void fbo_draw_buffers_setup(struct fbo *fbo)
{
    GLenum bufs[8];
    int nr = fa_nr_color_texture(fbo->attachment_config);

    for (int i = 0; i < nr; i++)
        bufs[i] = GL_COLOR_ATTACHMENT0 + i;

    if (nr) {
        glNamedFramebufferDrawBuffers(fbo->fb, nr, bufs);
        glNamedFramebufferReadBuffer(fbo->fb, GL_COLOR_ATTACHMENT0);
    } else {
        glNamedFramebufferDrawBuffer(fbo->fb, GL_NONE);
        glNamedFramebufferReadBuffer(fbo->fb, GL_NONE);
    }
}

// A depth that is not stored is scratch, redrawn with each layer: one
// layer of it serves them all.
static unsigned int fbo_depth_layers(struct fbo *fbo)
{
    return fbo->depth_config.store_action == FBOSTORE_DONTCARE ? 1 : fbo->layers;
}

// Attach a texture: one layer of an array, so that clears and draws keep
// the other layers, or the whole of a plain texture.
static void fbo_attach(struct fbo *fbo, GLenum point, texture_t *tex)
{
    struct texture *t = gl_texture(tex);
    if (t->layers > 1 && t->target == GL_TEXTURE_2D_ARRAY)
        glNamedFramebufferTextureLayer(fbo->fb, point, t->texture, 0, (GLint)fbo->layer);
    else
        glNamedFramebufferTexture(fbo->fb, point, t->texture, 0);
}

static cerr fbo_texture_init(struct fbo *fbo, int n)
{
    texture_init_options opts = {
        .renderer       = (renderer_t *)fbo->renderer,
        .slot           = 0,
        .type           = fbo->layers > 1 ? TEX_2DARR : TEX_2D,
        .wrap           = TEX_CLAMP_EDGE,
        .min_filter     = TEX_FLT_LINEAR,
        .mag_filter     = TEX_FLT_LINEAR,
        .format         = fbo->color_config[n].format,
        .layers         = fbo->layers,
        .multisampled   = fbo->nr_samples > 1,
        .render_target  = true,
    };

    texture_t *tex = &fbo->color_tex[n];
    cerr err = _texture_init(tex, &opts);
    if (cerr_failed(err))
        return err;

    gl_texture(tex)->samples = fbo->nr_samples;
    texture_set_name(tex, "%s:rt%d", fbo->name, n);
    err = texture_load(tex, fbo->color_config[n].format, fbo->width, fbo->height, NULL);
    fbo->color_config[n].format = gl_texture(tex)->format;
    return err;
}

static cerr fbo_textures_init(struct fbo *fbo)
{
    int nr = fa_nr_color_texture(fbo->attachment_config);

    for (int n = 0; n < nr; n++) {
        cerr err = fbo_texture_init(fbo, n);
        if (cerr_failed(err))
            return err;
        fbo_attach(fbo, GL_COLOR_ATTACHMENT0 + n, &fbo->color_tex[n]);
    }

    return cerr_ok();
}

static cerr fbo_depth_texture_init(struct fbo *fbo)
{
    static float border[4] = { 0, 0, 0, 0 };
    unsigned int layers = fbo_depth_layers(fbo);
    texture_init_options opts = {
        .renderer       = (renderer_t *)fbo->renderer,
        .slot           = 0,
        .type           = layers > 1 ? TEX_2DARR : TEX_2D,
        .wrap           = TEX_CLAMP_BORDER,
        .min_filter     = TEX_FLT_NEAREST,
        .mag_filter     = TEX_FLT_NEAREST,
        .format         = fbo->depth_config.format,
        .layers         = layers,
        .multisampled   = fbo->nr_samples > 1,
        .render_target  = true,
        .border         = border,
    };

    texture_t *tex = &fbo->depth_tex;
    cerr err = _texture_init(tex, &opts);
    if (cerr_failed(err))
        return err;

    gl_texture(tex)->samples = fbo->nr_samples;
    texture_set_name(tex, "%s:depth", fbo->name);
    err = texture_load(tex, fbo->depth_config.format, fbo->width, fbo->height, NULL);
    if (cerr_failed(err))
        return err;

    fbo_attach(fbo, GL_DEPTH_ATTACHMENT, tex);
    return cerr_ok();
}

static void fbo_attachments_deinit(struct fbo *fbo)
{
    int nr = fa_nr_color_texture(fbo->attachment_config);

    texture_deinit(&fbo->layer_view);

    for (int n = 0; n < nr; n++)
        texture_deinit(&fbo->color_tex[n]);
    texture_deinit(&fbo->depth_tex);
}

// Attach the owner's textures of every attachment the framebuffer has, at
// the owner's size.
static cerr fbo_layer_attach(struct fbo *fbo)
{
    struct fbo *owner = fbo->layer_of;

    fbo->width  = owner->width;
    fbo->height = owner->height;

    if (fbo->attachment_config.depth_texture) {
        if (!owner->attachment_config.depth_texture ||
            fbo->depth_config.format != owner->depth_config.format)
            return cerr_error_reason(CERR_INVALID_ARGUMENTS, "fbo '%s': '%s' has no such depth",
                                     fbo->name, owner->name);
        fbo_attach(fbo, GL_DEPTH_ATTACHMENT, &owner->depth_tex);
    }

    int nr = fa_nr_color_texture(fbo->attachment_config);
    for (int n = 0; n < nr; n++) {
        if (n >= fa_nr_color_texture(owner->attachment_config) ||
            fbo->color_config[n].format != owner->color_config[n].format)
            return cerr_error_reason(CERR_INVALID_ARGUMENTS,
                                     "fbo '%s': '%s' has no such colour texture %d", fbo->name,
                                     owner->name, n);
        fbo_attach(fbo, GL_COLOR_ATTACHMENT0 + n, &owner->color_tex[n]);
    }

    return cerr_ok();
}

// The view of the layer that previews show.
static cerr fbo_layer_view_init(struct fbo *fbo)
{
    texture_t *array = fbo_texture(fbo, fa_color_texture(0));
    if (!array || !texture_loaded(array))
        array = fbo->attachment_config.depth_texture ? fbo_texture(fbo, fa_depth_texture()) : NULL;
    if (!array || !texture_is_array(array))
        return cerr_ok();
    return texture_layer_view(&fbo->layer_view, array, fbo->layer);
}

static cerr fbo_attachments_init(struct fbo *fbo)
{
    cerr err = cerr_ok();

    if (fbo->layer_of) {
        err = fbo_layer_attach(fbo);
        return cerr_failed(err) ? err : fbo_layer_view_init(fbo);
    }

    if (fbo->attachment_config.depth_texture) {
        err = fbo_depth_texture_init(fbo);
        if (cerr_failed(err))
            return err;
    }

    if (fbo->attachment_config.color_textures)
        err = fbo_textures_init(fbo);

    if (!cerr_failed(err) && fbo->layers > 1)
        err = fbo_layer_view_init(fbo);
    return err;
}

cres(fbo_t *) _fbo_new(const fbo_init_options *opts)
{
    if (!opts->width || !opts->height || !opts->renderer)
        return cres_error(fbo_t *, CERR_INVALID_ARGUMENTS);

    auto *fbo = (struct fbo *)mem_alloc(sizeof(struct fbo), .zero = 1);
    if (!fbo)
        return cres_error(fbo_t *, CERR_NOMEM);

    fbo->ref.refclass = &ref_class_fbo;
    ref_init(&fbo->ref);

    struct renderer *r = gl_renderer(opts->renderer);
    fbo->renderer          = r;
    fbo->width             = opts->width;
    fbo->height            = opts->height;
    fbo->layers            = opts->layers ? opts->layers : 1;
    fbo->layer             = opts->layer;
    fbo->depth_config      = opts->depth_config;
    fbo->nr_samples        = opts->nr_samples ? opts->nr_samples : 1;
    fbo->attachment_config = opts->attachment_config;
    fbo->name              = opts->name ? opts->name : "<unset>";

    if (!fbo->attachment_config.mask)
        fbo->attachment_config.color_textures = 1;

    int nr_buffers  = fa_nr_color_buffer(fbo->attachment_config);
    int nr_textures = fa_nr_color_texture(fbo->attachment_config);
    int nr_config   = nr_buffers ? nr_buffers : nr_textures;
    cerr err;

    // Colour texture n is described by configuration n: none may go past
    // the configurations the caller gives.
    if (nr_textures > nr_config) {
        err = cerr_error_reason(CERR_INVALID_ARGUMENTS,
                                "fbo '%s': %d colour textures, %d configurations",
                                fbo->name, nr_textures, nr_config);
        goto fail;
    }

    if (opts->layer_of) {
        struct fbo *owner = opts->layer_of;
        if (owner->layer_of || owner->nr_samples != fbo->nr_samples) {
            err = cerr_error_reason(CERR_INVALID_ARGUMENTS, "fbo '%s': cannot draw into '%s'",
                                    fbo->name, owner->name);
            goto fail;
        }
        fbo->layers = owner->layers;
        ref_get(owner);
        fbo->layer_of = owner;
    }

    if (fbo->layer >= fbo->layers) {
        err = cerr_error_reason(CERR_INVALID_ARGUMENTS, "fbo '%s': layer %u of %u", fbo->name,
                                fbo->layer, fbo->layers);
        goto fail;
    }

    {
        cres_int id = bitmap_find_first_unset(&r->fbo_ids);
        if (cerr_failed(id.err)) {
            err = id.err;
            goto fail;
        }
        fbo->id     = (unsigned int)id.val;
        fbo->has_id = true;
        bitmap_set(&r->fbo_ids, fbo->id);
    }

    if (nr_config) {
        // Without configurations every attachment gets the all-zero one.
        fbo->color_config = (fbo_attconfig *)mem_alloc(sizeof(fbo_attconfig),
                                                       .nr = (size_t)nr_config);
        if (!fbo->color_config) {
            err = cerr_error(CERR_NOMEM);
            goto fail;
        }
        if (opts->color_config)
            memcpy(fbo->color_config, opts->color_config, sizeof(fbo_attconfig) * nr_config);
        fbo->nr_color_config = nr_config;
    }

    glCreateFramebuffers(1, &fbo->fb);
    if (!fbo->fb) {
        err = cerr_error(CERR_NOMEM);
        goto fail;
    }

    err = fbo_attachments_init(fbo);
    if (cerr_failed(err))
        goto fail;

    fbo_draw_buffers_setup(fbo);

    {
        GLenum status = glCheckNamedFramebufferStatus(fbo->fb, GL_DRAW_FRAMEBUFFER);
        if (status != GL_FRAMEBUFFER_COMPLETE) {
            log_err("framebuffer '%s' incomplete: 0x%x\n", fbo->name, status);
            err = cerr_error(CERR_FRAMEBUFFER_INCOMPLETE);
            goto fail;
        }
    }

    return cres_ok(fbo_t *, fbo);

fail:
    ref_put(fbo);
    return cres_from_cerr(fbo_t *, err);
}

struct ref *fbo_ref(fbo_t *fbo)
{
    return &fbo->ref;
}

void fbo_put(fbo_t *fbo)
{
    ref_put(fbo);
}

void fbo_put_last(fbo_t *fbo)
{
    // With other holders left this logs and keeps the framebuffer for them.
    ref_put_last(fbo);
}

void cleanup__fbo_tp(fbo_t **fbop)
{
    if (*fbop)
        fbo_put(*fbop);
}

static void fbo_drop(struct ref *ref)
{
    struct fbo *fbo = container_of(ref, struct fbo, ref);
    struct renderer *r = fbo->renderer;

    // Nothing may keep pointing at a framebuffer that is gone.
    if (r->bound_fbo == fbo)
        gl_pass_close(r, fbo);
    if (r->swapchain_fbo == fbo)
        r->swapchain_fbo = NULL;

    fbo_attachments_deinit(fbo);

    if (fbo->fb)
        glDeleteFramebuffers(1, &fbo->fb);
    fbo->fb = 0;

    dc_hash_fbo_drop(r, fbo);

    if (fbo->has_id)
        bitmap_clear(&r->fbo_ids, fbo->id);

    mem_free(fbo->color_config);
    fbo->color_config = NULL;

    if (fbo->layer_of)
        ref_put(fbo->layer_of);
    fbo->layer_of = NULL;
}

cerr fbo_resize(fbo_t *fbo, unsigned int width, unsigned int height)
{
    if (!fbo)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    // The open pass renders into these textures.
    if (fbo->open)
        return cerr_error_reason(CERR_INVALID_OPERATION, "fbo '%s' resized while open",
                                 fbo->name);

    fbo_attachments_deinit(fbo);

    unsigned int old_width = fbo->width, old_height = fbo->height;
    fbo->width  = width;
    fbo->height = height;

    cerr err = fbo_attachments_init(fbo);
    if (!cerr_failed(err))
        return cerr_ok();

    fbo_attachments_deinit(fbo);
    fbo->width  = old_width;
    fbo->height = old_height;

    err = fbo_attachments_init(fbo);
    if (cerr_failed(err))
        return err;

    return cerr_error(CERR_NOMEM);
}

// Apply the load actions of a pass that has just opened.
static void fbo_pass_load(struct fbo *fbo)
{
    GLuint fb = fbo_gl_target(fbo);
    GLenum invalidate[9];
    int nr_invalidate = 0;
    int nr = fa_nr_color_texture(fbo->attachment_config);

    // Clears obey the write masks.
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);

    for (int n = 0; n < nr; n++) {
        fbo_attconfig *cfg = &fbo->color_config[n];

        if (cfg->load_action == FBOLOAD_CLEAR) {
            if (texture_format_is_integer(cfg->format)) {
                // Below 0 or not a number clears to 0, beyond the type's
                // range to its largest value: never a conversion out of range.
                GLuint color[4];
                for (int i = 0; i < 4; i++) {
                    float c = cfg->clear_color[i];
                    color[i] = !(c > 0.0f) ? 0 : c >= 4294967295.0f ? UINT32_MAX : (GLuint)c;
                }
                glClearNamedFramebufferuiv(fb, GL_COLOR, n, color);
            } else {
                glClearNamedFramebufferfv(fb, GL_COLOR, n, cfg->clear_color);
            }
        } else if (cfg->load_action == FBOLOAD_DONTCARE && !fbo->screen) {
            invalidate[nr_invalidate++] = GL_COLOR_ATTACHMENT0 + n;
        }
    }

    if (fbo->attachment_config.depth_texture) {
        if (fbo->depth_config.load_action == FBOLOAD_CLEAR) {
            GLfloat depth = (GLfloat)fbo->depth_config.clear_depth;
            gl_depth_mask(fbo->renderer, true);
            glClearNamedFramebufferfv(fb, GL_DEPTH, 0, &depth);
        } else if (fbo->depth_config.load_action == FBOLOAD_DONTCARE) {
            invalidate[nr_invalidate++] = GL_DEPTH_ATTACHMENT;
        }
    }

    if (nr_invalidate)
        glInvalidateNamedFramebufferData(fb, nr_invalidate, invalidate);
}

// Apply the store actions of a pass about to close.
static void fbo_pass_store(struct fbo *fbo)
{
    if (fbo->screen)
        return;

    GLenum invalidate[9];
    int nr_invalidate = 0;
    int nr = fa_nr_color_texture(fbo->attachment_config);

    for (int n = 0; n < nr; n++)
        if (fbo->color_config[n].store_action == FBOSTORE_DONTCARE)
            invalidate[nr_invalidate++] = GL_COLOR_ATTACHMENT0 + n;
    if (fbo->attachment_config.depth_texture &&
        fbo->depth_config.store_action == FBOSTORE_DONTCARE)
        invalidate[nr_invalidate++] = GL_DEPTH_ATTACHMENT;

    if (nr_invalidate)
        glInvalidateNamedFramebufferData(fbo->fb, nr_invalidate, invalidate);
}

// Close a pass, whichever state the caller left it in.
static void gl_pass_close(struct renderer *r, struct fbo *fbo)
{
    gl_texture_caches_reset(r);
    if (r->bound_fbo == fbo)
        r->bound_fbo = NULL;

    if (fbo->open) {
        fbo_pass_store(fbo);
        if (fbo->debug_group)
            glPopDebugGroup();
        fbo->debug_group = false;
        fbo->open = false;
    }
}

// Bind a framebuffer as the open pass with its viewport and orientation.
static void gl_pass_open(struct renderer *r, struct fbo *fbo)
{
    gl_texture_caches_reset(r);
    gl_cmd_buffer(r);

    glBindFramebuffer(GL_FRAMEBUFFER, fbo_gl_target(fbo));
    fbo->open = true;

    glPushDebugGroup(GL_DEBUG_SOURCE_APPLICATION, fbo->id, -1, fbo->name);
    fbo->debug_group = true;

    r->bound_fbo = fbo;

    glViewport(0, 0, (GLsizei)fbo->width, (GLsizei)fbo->height);
    glDepthRange(0.0, 1.0);
    // Offscreen targets keep row 0 at the top; the window keeps GL's own.
    glClipControl(fbo->screen ? GL_LOWER_LEFT : GL_UPPER_LEFT, GL_ZERO_TO_ONE);
    // sRGB targets encode on write, as they do everywhere else; the window
    // framebuffer takes values as they are.
    if (fbo->screen)
        glDisable(GL_FRAMEBUFFER_SRGB);
    else
        glEnable(GL_FRAMEBUFFER_SRGB);
}

void fbo_prepare(fbo_t *fbo)
{
    struct renderer *r = fbo->renderer;

    // One pass at a time: one left open is closed before the next opens.
    if (r->bound_fbo) {
        log_err("fbo %d ('%s') still open at fbo_prepare of '%s'\n", r->bound_fbo->id,
                r->bound_fbo->name, fbo->name);
        gl_pass_close(r, r->bound_fbo);
    }

    gl_pass_open(r, fbo);
    fbo_pass_load(fbo);
}

fbo_t *renderer_pass_suspend(renderer_t *_r)
{
    struct renderer *r = gl_renderer(_r);
    struct fbo *fbo = r->bound_fbo;

    if (!fbo || !fbo->open)
        return NULL;

    // No store actions: the pass is not over, what it drew must stay.
    gl_texture_caches_reset(r);
    r->bound_fbo = NULL;
    if (fbo->debug_group)
        glPopDebugGroup();
    fbo->debug_group = false;
    fbo->open = false;
    return fbo;
}

void renderer_pass_resume(renderer_t *_r, fbo_t *fbo)
{
    if (!fbo)
        return;

    struct renderer *r = gl_renderer(_r);
    if (r->bound_fbo)
        gl_pass_close(r, r->bound_fbo);

    // No load actions: a clear would wipe what the pass drew before.
    gl_pass_open(r, fbo);
}

void fbo_done(fbo_t *fbo, unsigned int width, unsigned int height)
{
    struct renderer *r = fbo->renderer;
    (void)width;
    (void)height;

    if (r->bound_fbo != fbo) {
        log_err("wrong fbo: %d (%p)\n", fbo->id, (void *)fbo);
        return;
    }

    gl_pass_close(r, fbo);
}

void fbo_blit_from_fbo(fbo_t *dst, fbo_t *src, fbo_attachment attachment)
{
    if (!dst || !src || dst == src)
        return;

    bool depth = attachment.depth_texture && fbo_attachment_color(attachment) < 0;
    int n = fbo_attachment_color(attachment);

    // A resolved copy of one colour target keeps it as its only colour
    // texture: a colour attachment the destination lacks lands in its first.
    int dn = n;
    if (!depth && !fbo_attachment_valid(dst, attachment) &&
        fa_nr_color_texture(dst->attachment_config) == 1 && texture_loaded(&dst->color_tex[0]))
        dn = 0;
    fbo_attachment dst_att = depth ? attachment : fa_color_texture(dn);

    if (!fbo_attachment_valid(src, attachment) || !fbo_attachment_valid(dst, dst_att)) {
        log_err("invalid attachment '%s'\n", fbo_attachment_string(attachment));
        return;
    }

    texture_format sfmt = fbo_texture_format(src, attachment);
    texture_format dfmt = fbo_texture_format(dst, dst_att);

    // GL resolves samples only between targets of one size.
    if (src->nr_samples > 1 && (src->width != dst->width || src->height != dst->height)) {
        log_err("fbo '%s': multisampled blit into '%s' of another size\n", src->name, dst->name);
        return;
    }
    if (depth && sfmt != dfmt) {
        log_err("fbo '%s': depth blit into '%s' of another format\n", src->name, dst->name);
        return;
    }

    GLuint sfb = fbo_gl_target(src), dfb = fbo_gl_target(dst);
    GLbitfield mask;
    GLenum filter = GL_NEAREST;

    if (depth) {
        mask = GL_DEPTH_BUFFER_BIT;
    } else {
        mask = GL_COLOR_BUFFER_BIT;
        glNamedFramebufferReadBuffer(sfb, src->screen ? GL_BACK : GL_COLOR_ATTACHMENT0 + n);
        glNamedFramebufferDrawBuffer(dfb, dst->screen ? GL_BACK : GL_COLOR_ATTACHMENT0 + dn);
        if ((src->width != dst->width || src->height != dst->height) &&
            !texture_format_is_integer(sfmt) && !texture_format_is_integer(dfmt))
            filter = GL_LINEAR;
    }

    // Offscreen images are stored top row first, the window bottom row
    // first: a blit between the two turns the image over.
    GLint dy0 = 0, dy1 = (GLint)dst->height;
    if (src->screen != dst->screen) {
        dy0 = (GLint)dst->height;
        dy1 = 0;
    }

    glBlitNamedFramebuffer(sfb, dfb, 0, 0, (GLint)src->width, (GLint)src->height,
                           0, dy0, (GLint)dst->width, dy1, mask, filter);

    if (!depth) {
        if (!src->screen)
            fbo_draw_buffers_setup(src);
        if (!dst->screen)
            fbo_draw_buffers_setup(dst);
        else
            glNamedFramebufferDrawBuffer(0, GL_BACK);
    }
}

unsigned int fbo_width(fbo_t *fbo)
{
    return fbo->width;
}

unsigned int fbo_height(fbo_t *fbo)
{
    return fbo->height;
}

bool fbo_is_multisampled(fbo_t *fbo)
{
    return fbo->nr_samples > 1;
}

texture_t *fbo_texture(fbo_t *fbo, fbo_attachment attachment)
{
    if (fbo->layer_of)
        return fbo_attachment_valid(fbo, attachment) ? fbo_texture(fbo->layer_of, attachment) :
                                                       NULL;

    if (attachment.depth_texture)
        return &fbo->depth_tex;

    int n = fbo_attachment_color(attachment);
    if (n >= 0 && n < fa_nr_color_texture(fbo->attachment_config))
        return &fbo->color_tex[n];
    return NULL;
}

texture_t *fbo_layer_texture(fbo_t *fbo)
{
    return texture_loaded(&fbo->layer_view) ? &fbo->layer_view : NULL;
}

texture_format fbo_texture_format(fbo_t *fbo, fbo_attachment attachment)
{
    if (attachment.depth_texture)
        return fbo->depth_config.format;
    if (!fbo->color_config)
        return TEX_FMT_RGBA8;

    int n = fbo_attachment_color(attachment);
    if (n < 0 || n >= fbo->nr_color_config) {
        log_err("invalid attachment '%s'\n", fbo_attachment_string(attachment));
        return TEX_FMT_MAX;
    }
    return fbo->color_config[n].format;
}

bool fbo_attachment_valid(fbo_t *fbo, fbo_attachment attachment)
{
    int n = fbo_attachment_color(attachment);
    int own = fbo_attachment_color(fbo->attachment_config);

    // Only what it has itself of its owner's.
    if (fbo->layer_of) {
        if (n >= 0)
            return n <= own && fbo_attachment_valid(fbo->layer_of, attachment);
        return attachment.depth_texture && fbo->attachment_config.depth_texture &&
               fbo_attachment_valid(fbo->layer_of, attachment);
    }

    if (n >= 0 && n <= own && texture_loaded(&fbo->color_tex[n]))
        return true;
    return attachment.depth_texture && fbo->attachment_config.depth_texture;
}

texture_format fbo_attachment_format(fbo_t *fbo, fbo_attachment attachment)
{
    if (!fbo_attachment_valid(fbo, attachment)) {
        log_err("invalid attachment '%s'\n", fbo_attachment_string(attachment));
        return TEX_FMT_MAX;
    }

    if (attachment.depth_texture && fbo->attachment_config.depth_texture)
        return fbo->depth_config.format;

    return fbo->color_config[fbo_attachment_color(attachment)].format;
}

// -- [SECTION] Shaders ------------------------------------------------------

// The vertex fetch form of each data type; matrices give one column.
static const struct {
    GLenum  type;
    GLint   comps;
    bool    integer;
} gl_vertex_formats[DT_MAX] = {
    /* NONE */   { GL_NONE,              0, false },
    /* BYTE */   { GL_UNSIGNED_BYTE,     1, true },
    /* SHORT */  { GL_SHORT,             1, true },
    /* USHORT */ { GL_UNSIGNED_SHORT,    1, true },
    /* INT */    { GL_INT,               1, true },
    /* UINT */   { GL_UNSIGNED_INT,      1, true },
    /* FLOAT */  { GL_FLOAT,             1, false },
    /* IVEC2 */  { GL_INT,               2, true },
    /* IVEC3 */  { GL_INT,               3, true },
    /* IVEC4 */  { GL_INT,               4, true },
    /* UVEC2 */  { GL_UNSIGNED_INT,      2, true },
    /* UVEC3 */  { GL_UNSIGNED_INT,      3, true },
    /* UVEC4 */  { GL_UNSIGNED_INT,      4, true },
    /* VEC2 */   { GL_FLOAT,             2, false },
    /* VEC3 */   { GL_FLOAT,             3, false },
    /* VEC4 */   { GL_FLOAT,             4, false },
    /* MAT2 */   { GL_FLOAT,             2, false },
    /* MAT3 */   { GL_FLOAT,             3, false },
    /* MAT4 */   { GL_FLOAT,             4, false },
};


// Log the info log of a shader that failed to compile or a program that
// failed to link.
static void gl_info_log_report(GLuint object, bool program)
{
    auto get_iv  = program ? glGetProgramiv : glGetShaderiv;
    auto get_log = program ? glGetProgramInfoLog : glGetShaderInfoLog;

    GLint len = 0;
    get_iv(object, GL_INFO_LOG_LENGTH, &len);
    char *text = (char *)mem_alloc((size_t)len + 1, .zero = 1);
    if (text)
        get_log(object, len + 1, NULL, text);
    log_err("%s error: %s\n", program ? "glLinkProgram" : "glCompileShader", text ? text : "");
    mem_free(text);
}

static cres(GLuint) gl_shader_compile(GLenum stage, const char *source)
{
    if (!source)
        return cres_error(GLuint, CERR_SHADER_NOT_LOADED);

    GLuint shader = glCreateShader(stage);
    if (!shader)
        return cres_error(GLuint, CERR_NOMEM);

    glShaderSource(shader, 1, &source, NULL);
    glCompileShader(shader);

    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        gl_info_log_report(shader, false);
        glDeleteShader(shader);
        return cres_error(GLuint, CERR_SHADER_NOT_LOADED);
    }

    return cres_ok(GLuint, shader);
}

static cres(GLuint) gl_program_link(GLuint vert, GLuint frag)
{
    GLuint program = glCreateProgram();
    if (!program)
        return cres_error(GLuint, CERR_NOMEM);

    glAttachShader(program, vert);
    glAttachShader(program, frag);
    glLinkProgram(program);

    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (!ok) {
        gl_info_log_report(program, true);
        glDeleteProgram(program);
        return cres_error(GLuint, CERR_SHADER_NOT_LOADED);
    }

    return cres_ok(GLuint, program);
}

// The draw buffers a linked program has colour outputs for, one bit each.
static unsigned int gl_program_color_outputs(GLuint program)
{
    GLint nr = 0;
    glGetProgramInterfaceiv(program, GL_PROGRAM_OUTPUT, GL_ACTIVE_RESOURCES, &nr);

    unsigned int mask = 0;
    for (GLint i = 0; i < nr; i++) {
        const GLenum props[] = { GL_LOCATION, GL_ARRAY_SIZE };
        GLint val[2] = { -1, 0 };
        glGetProgramResourceiv(program, GL_PROGRAM_OUTPUT, (GLuint)i, 2, props, 2, NULL, val);
        // Built-in outputs (gl_FragDepth) have no location.
        for (GLint k = 0; val[0] >= 0 && k < val[1] && val[0] + k < 32; k++)
            mask |= 1u << (val[0] + k);
    }
    return mask;
}

cerr shader_init(renderer_t *_r, shader_t *_shader, const char *vertex, const char *geometry,
                 const char *fragment)
{
    struct renderer *r = gl_renderer(_r);
    struct shader *shader = gl_shader(_shader);
    (void)geometry;

    cres_int id = bitmap_find_first_unset(&r->shader_ids);
    if (cerr_failed(id.err))
        return id.err;
    shader->id = (unsigned int)id.val;
    bitmap_set(&r->shader_ids, shader->id);

    cres(GLuint) vert = gl_shader_compile(GL_VERTEX_SHADER, vertex);
    if (cerr_failed(vert.err))
        goto fail_id;
    {
        cres(GLuint) frag = gl_shader_compile(GL_FRAGMENT_SHADER, fragment);
        if (cerr_failed(frag.err)) {
            glDeleteShader(vert.val);
            vert.err = frag.err;
            goto fail_id;
        }

        cres(GLuint) program = gl_program_link(vert.val, frag.val);
        if (cerr_failed(program.err)) {
            glDeleteShader(vert.val);
            glDeleteShader(frag.val);
            vert.err = program.err;
            goto fail_id;
        }

        shader->vert    = vert.val;
        shader->frag    = frag.val;
        shader->program = program.val;
        shader->color_outputs = gl_program_color_outputs(program.val);
        shader->has_id  = true;
        shader->renderer = r;
        list_init(&shader->draw_controls);
        return cerr_ok();
    }

fail_id:
    // The owner releases a failed shader without asking for its id back.
    bitmap_clear(&r->shader_ids, shader->id);
    shader->id = 0;
    return vert.err;
}

void shader_set_vertex_attrs(shader_t *_shader, size_t stride, size_t *offsets, data_type *types,
                             size_t *comp_count, unsigned int nr_attrs)
{
    struct shader *shader = gl_shader(_shader);
    struct renderer *r = shader->renderer;
    (void)comp_count;

    if (!r)
        return;

    if (shader->vao) {
        if (r->vao == shader->vao)
            r->vao = 0;
        glDeleteVertexArrays(1, &shader->vao);
        shader->vao = 0;
    }

    GLuint vao = 0;
    glCreateVertexArrays(1, &vao);
    if (!vao)
        return;

    // Kept to describe a vertex array per buffer and layout.
    struct gl_layout layout = {};
    for (unsigned int k = 0; k < nr_attrs; k++) {
        if ((unsigned int)types[k] >= DT_MAX || k >= 16) {
            log_err("attribute %u: type %d not available\n", k, types[k]);
            continue;
        }
        auto &fmt = gl_vertex_formats[types[k]];
        layout.attrs[k] = { .type = fmt.type, .comps = fmt.comps, .offset = (GLuint)offsets[k],
                            .integer = fmt.integer };
        if (!fmt.comps)
            layout.attrs[k].type = GL_NONE;
        layout.nr_attrs = k + 1;
    }
    gl_vertex_array_describe(&layout, vao);

    mem_free(shader->layout);
    shader->layout = (struct gl_layout *)memdup(&layout, sizeof(layout));
    shader->vao    = vao;
    shader->stride = stride;
}

void shader_done(shader_t *_shader)
{
    struct shader *shader = gl_shader(_shader);
    struct renderer *r = shader->renderer;

    if (!r)
        return;

    if (shader->has_id)
        bitmap_clear(&r->shader_ids, shader->id);
    shader->has_id = false;

    struct draw_control *dc, *spare;
    list_for_each_entry_safe(dc, spare, &shader->draw_controls, shader_entry)
        draw_control_put_last(dc);

    if (shader->vao) {
        if (r->vao == shader->vao)
            r->vao = 0;
        glDeleteVertexArrays(1, &shader->vao);
    }
    mem_free(shader->layout);
    shader->layout = NULL;
    if (shader->program)
        glDeleteProgram(shader->program);
    if (shader->vert)
        glDeleteShader(shader->vert);
    if (shader->frag)
        glDeleteShader(shader->frag);

    shader->vao = shader->program = shader->vert = shader->frag = 0;
    shader->renderer = NULL;
}

void shader_set_name(shader_t *shader, const char *name)
{
    gl_shader(shader)->name = name;
}

int shader_attribute(shader_t *shader, const char *name, int loc)
{
    (void)shader;
    (void)name;
    return loc;
}

int shader_uniform(shader_t *shader, const char *name)
{
    // Slots come from the program layer's tables: no reflection is kept.
    (void)shader;
    (void)name;
    return -2;
}

cerr shader_uniform_buffer_bind(shader_t *shader, uniform_buffer_t *ub, const char *name)
{
    (void)shader;
    (void)ub;
    (void)name;
    return cerr_ok();
}

cres(size_t) shader_uniform_offset_query(shader_t *shader, const char *block_name,
                                         const char *var_name)
{
    (void)shader;
    (void)block_name;
    (void)var_name;
    return cres_error(size_t, CERR_NOT_FOUND);
}

void uniform_set_ptr(uniform_t location, data_type type, unsigned int count, const void *value)
{
    (void)location;
    (void)type;
    (void)count;
    (void)value;
}

void shader_use(shader_t *_shader, bool draw)
{
    struct shader *shader = gl_shader(_shader);
    struct renderer *r = shader->renderer;

    if (!draw || !r)
        return;

    fbo_t *fbo = r->bound_fbo ? r->bound_fbo : r->swapchain_fbo;
    if (!fbo)
        return;
    if (!shader->vert || !shader->frag || !shader->program || !shader->vao)
        return;

    draw_control_t *dc = dc_hash_find_get(r, fbo, shader);
    if (dc)
        draw_control_bind(dc);
}

void shader_unuse(shader_t *_shader, bool draw)
{
    struct shader *shader = gl_shader(_shader);
    struct renderer *r = shader->renderer;

    if (!draw || !r)
        return;
    if (r->draw_control)
        draw_control_unbind(r->draw_control);
}

// -- [SECTION] Draw controls ------------------------------------------------

GLenum gl_compare_function(depth_func func)
{
    switch (func) {
    case DEPTH_FUNC_ALWAYS:             return GL_ALWAYS;
    case DEPTH_FUNC_NEVER:              return GL_NEVER;
    case DEPTH_FUNC_LESS:               return GL_LESS;
    case DEPTH_FUNC_EQUAL:              return GL_EQUAL;
    case DEPTH_FUNC_LESS_OR_EQUAL:      return GL_LEQUAL;
    case DEPTH_FUNC_GREATER:            return GL_GREATER;
    case DEPTH_FUNC_NOT_EQUAL:          return GL_NOTEQUAL;
    case DEPTH_FUNC_GREATER_OR_EQUAL:   return GL_GEQUAL;
    // Anything else compares like the default.
    default:                            return GL_ALWAYS;
    }
}

unsigned int dc_hash(fbo_t *fbo, struct shader *shader)
{
    return (uint32_t)fbo->id ^ ((uint32_t)shader->id << 4);
}

static struct list *dc_bucket(struct renderer *r, fbo_t *fbo, struct shader *shader)
{
    return &r->dc_buckets[dc_hash(fbo, shader) % RENDER_DC_BUCKETS];
}

draw_control_t *dc_hash_find_get(struct renderer *r, fbo_t *fbo, struct shader *shader)
{
    struct list *bucket = dc_bucket(r, fbo, shader);
    struct draw_control *dc;

    list_for_each_entry(dc, bucket, hash_entry)
        if (dc->fbo == fbo && dc->shader == shader)
            return dc;

    cres(draw_control_t *) res = ref_new_checked(draw_control, .renderer = (renderer_t *)r,
                                                 .shader = (shader_t *)shader, .fbo = fbo);
    if (cerr_failed(res.err)) {
        log_err("couldn't create draw control for fbo%d + shader%d\n", fbo->id, shader->id);
        return NULL;
    }

    return res.val;
}

static cerr draw_control_make(struct ref *ref, void *_opts)
{
    auto *opts = (draw_control_init_options *)_opts;
    struct draw_control *dc = container_of(ref, struct draw_control, ref);

    if (!opts->renderer || !opts->shader || !opts->fbo)
        return cerr_error(CERR_INVALID_ARGUMENTS);

    struct renderer *r = gl_renderer(opts->renderer);
    struct shader *shader = gl_shader(opts->shader);
    struct fbo *fbo = opts->fbo;
    dc->renderer = r;

    // The pipeline of this backend is the shader's linked program.
    if (!shader->program) {
        log_err("pipeline error: %s\n", "shader has no linked program");
        return cerr_error(CERR_BUFFER_INCOMPLETE);
    }

    dc->nr_colors  = (unsigned int)fa_nr_color_texture(fbo->attachment_config);
    dc->depth      = fbo->attachment_config.depth_texture;
    dc->depth_func = gl_compare_function(fbo->depth_config.depth_func);

    cres_int res = mem_asprintf(&dc->label, "pls:%s/%s", shader->name ? shader->name : "<unset>",
                                r->bound_fbo ? r->bound_fbo->name : "<invalid>");
    if (cerr_failed(res.err))
        return res.err;

    list_append(&shader->draw_controls, &dc->shader_entry);
    list_append(dc_bucket(r, fbo, shader), &dc->hash_entry);
    dc->shader = shader;
    dc->fbo    = fbo;
    return cerr_ok();
}

static void draw_control_done(draw_control_t *dc)
{
    struct renderer *r = dc->renderer;

    // The renderer must not keep a draw control that is gone.
    if (r && r->draw_control == dc) {
        r->draw_control = NULL;
        r->vao = 0;
    }

    mem_free(dc->label);
    dc->label = NULL;
    if (dc->shader_entry.next)
        list_del(&dc->shader_entry);
    if (dc->hash_entry.next)
        list_del(&dc->hash_entry);
}

static void draw_control_drop(struct ref *ref)
{
    draw_control_done(container_of(ref, struct draw_control, ref));
}

// Drop a draw control whose only reference its shader or framebuffer holds.
static void draw_control_put_last(draw_control_t *dc)
{
    if (dc->ref.count != 1) {
        // Other holders keep the object, cut loose from the shader and the
        // framebuffer that are going away.
        list_del(&dc->shader_entry);
        list_del(&dc->hash_entry);
        dc->shader = NULL;
        dc->fbo    = NULL;
        if (dc->renderer && dc->renderer->draw_control == dc) {
            dc->renderer->draw_control = NULL;
            dc->renderer->vao = 0;
        }
    }
    _ref_put_last(&dc->ref);
}

void dc_hash_fbo_drop(struct renderer *r, fbo_t *fbo)
{
    for (int i = 0; i < RENDER_DC_BUCKETS; i++) {
        struct draw_control *dc, *spare;
        list_for_each_entry_safe(dc, spare, &r->dc_buckets[i], hash_entry)
            if (dc->fbo == fbo)
                draw_control_put_last(dc);
    }
}

void draw_control_bind(draw_control_t *dc)
{
    struct renderer *r = dc->renderer;

    r->draw_control = dc;
    if (!dc->shader)
        return;

    glUseProgram(dc->shader->program);
    r->vao = dc->shader->vao;
    glBindVertexArray(r->vao);

    // A target without depth must not test against whatever depth buffer GL
    // has there (the window's own).
    if (dc->depth) {
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(dc->depth_func);
        gl_depth_mask(r, !r->keep_depth);
    } else {
        glDisable(GL_DEPTH_TEST);
    }

    if (r->blend) {
        glEnable(GL_BLEND);
        glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
        glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    } else {
        glDisable(GL_BLEND);
    }
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // GL leaves a target the program has no output for undefined: such a
    // target keeps what was drawn into it before instead.
    for (unsigned int i = 0; i < dc->nr_colors; i++)
        if (!(dc->shader->color_outputs & (1u << i)))
            glColorMaski(i, GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
}

void draw_control_unbind(draw_control_t *dc)
{
    struct renderer *r = dc->renderer;

    r->draw_control = NULL;
    // Clears and blits at the next pass open write depth again.
    gl_depth_mask(r, true);
    // The next uniform update binds its buffer anew.
    gl_ubo_caches_reset(r);
}

// -- [SECTION] Frame cycle and screen framebuffer ---------------------------

void renderer_viewport(renderer_t *_r, int x, int y, int width, int height)
{
    struct renderer *r = gl_renderer(_r);

    if (r->viewport_x == x && r->viewport_y == y && r->viewport_width == width &&
        r->viewport_height == height)
        return;

    r->viewport_x = x;
    r->viewport_y = y;

    // A minimised window has no size to resize to.
    if (width <= 0 || height <= 0)
        return;

    if (r->swapchain_fbo) {
        cerr err = fbo_resize(r->swapchain_fbo, (unsigned int)width, (unsigned int)height);
        if (cerr_failed(err))
            return;
    }

    r->viewport_width  = width;
    r->viewport_height = height;
}

void renderer_get_viewport(renderer_t *_r, int *x, int *y, int *width, int *height)
{
    struct renderer *r = gl_renderer(_r);

    if (x)
        *x = r->viewport_x;
    if (y)
        *y = r->viewport_y;
    if (width)
        *width = r->viewport_width;
    if (height)
        *height = r->viewport_height;
}

void renderer_hdr_enable(renderer_t *_r, bool enable)
{
    gl_renderer(_r)->hdr = enable;
}

static void swapchain_drop(struct renderer *r)
{
    fbo_t *fbo = r->swapchain_fbo;
    r->swapchain_fbo = NULL;
    ref_put(fbo);
}

static cerr swapchain_make(struct renderer *r)
{
    fbo_attconfig color = {
        .format         = r->pixel_format,
        .load_action    = FBOLOAD_DONTCARE,
        .store_action   = FBOSTORE_STORE,
    };
    fbo_attachment attachment = {};
    attachment.color_textures = 1;

    cres(fbo_t *) res = fbo_new(.renderer = (renderer_t *)r,
                                .width = (unsigned int)r->viewport_width,
                                .height = (unsigned int)r->viewport_height,
                                .layers = 1,
                                .attachment_config = attachment,
                                .nr_samples = 0,
                                .color_config = &color,
                                .name = "swapchain");
    if (cerr_failed(res.err))
        return res.err;

    res.val->screen  = true;
    r->swapchain_fbo = res.val;
    return cerr_ok();
}

void renderer_frame_begin(renderer_t *_r)
{
    struct renderer *r = gl_renderer(_r);

    bool edr = r->display.supports_edr ? r->display.supports_edr() : false;

    if (edr && r->hdr) {
        r->colorspace   = true;
        r->pixel_format = TEX_FMT_BGR10A2;
        if (r->swapchain_fbo && r->swapchain_fbo->color_config[0].format == TEX_FMT_BGRA8)
            swapchain_drop(r);
    } else {
        r->pixel_format = TEX_FMT_BGRA8;
        r->colorspace   = false;
        if (r->swapchain_fbo) {
            texture_format f = r->swapchain_fbo->color_config[0].format;
            if (f == TEX_FMT_BGR10A2 || f == TEX_FMT_BGRA10_XR || f == TEX_FMT_RGBA16F ||
                f == TEX_FMT_RGBA32F)
                swapchain_drop(r);
        }
    }

    if (!r->swapchain_fbo && cerr_failed(swapchain_make(r)))
        return;

    int rate = r->display.refresh_rate ? r->display.refresh_rate() : 0;
    float scale = r->display.content_scale ? r->display.content_scale() : 1.0f;
    r->fps_cap = rate == 120 && scale == 2.0f ? 60 : rate;

    gl_cmd_buffer(r);
}

void renderer_swapchain_begin(renderer_t *_r)
{
    struct renderer *r = gl_renderer(_r);

    // A frame whose screen framebuffer could not be made has no screen pass.
    if (!r->swapchain_fbo)
        return;

    r->drawable = true;
    fbo_prepare(r->swapchain_fbo);
}

void renderer_swapchain_end(renderer_t *_r)
{
    (void)_r;
}

// Wait until 1 / fps_cap seconds have passed since the previous present.
static void gl_present(struct renderer *r)
{
    if (r->fps_cap > 0 && timespec_nonzero(&r->last_present)) {
        long interval = 1000000000l / r->fps_cap;
        struct timespec target = r->last_present;
        target.tv_nsec += interval;
        while (target.tv_nsec >= 1000000000l) {
            target.tv_nsec -= 1000000000l;
            target.tv_sec++;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, NULL) == EINTR)
            ;
    }

    clock_gettime(CLOCK_MONOTONIC, &r->last_present);
    if (r->display.present)
        r->display.present(r->display.window);
}

static void renderer_frame_advance(struct renderer *r)
{
    r->nr_draws  = 0;
    r->frame_idx = (r->frame_idx + 1) % FRAMES_IN_FLIGHT;

    // The new slot's storage is read by the frame that used it last: the
    // carry-over copy waits until that frame is done.
    gl_frame_wait(r, &r->frames[r->frame_idx]);

    struct uniform_buffer *ubo;
    gl_ubo_retired_free(r, r->frame_idx);
    list_for_each_entry(ubo, &r->ubos, entry) {
        ubo->slice = 0;
        ubo->dirty = false;
        ubo->used  = false;
        ubo->data  = gl_ubo_data(ubo);
        if (ubo->prev && ubo->data)
            memcpy(ubo->data, ubo->prev, ubo->size);
        ubo->prev = ubo->data;
    }
}

void renderer_frame_end(renderer_t *_r)
{
    struct renderer *r = gl_renderer(_r);

    if (r->bound_fbo)
        fbo_done(r->bound_fbo, (unsigned int)r->viewport_width, (unsigned int)r->viewport_height);

    // No screen pass, nothing to show; no command buffer, nothing to commit.
    if (r->drawable)
        gl_present(r);
    if (r->cmd_buffer)
        gl_commit(r);

    renderer_frame_advance(r);
    r->drawable = false;
}
