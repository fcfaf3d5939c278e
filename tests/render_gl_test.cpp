// The GL backend's logic against a recording fake of the GL calls: caches,
// ids, slices, labels, messages, fences. No GPU and no context: the fake is
// installed in libepoxy's function pointers, so every GL call the backend
// makes lands here. Pixels are tested for real in render_readback_test.
#include <gtest/gtest.h>

#include "core/render-gl.h"
#include "core/render-common.h"

#include "test_capture.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

// -- the fake ---------------------------------------------------------------

struct gl_call {
    std::string             name;
    // Each argument goes through arg and becomes a 64-bit integer. Floating point values lose
    // their fraction on the way, and pointers are kept as addresses.
    std::vector<int64_t>    args;
    std::string             text;   // label or message, where the call has one
};

// Holds what the fake remembers between GL calls, together with the switches a test flips to make
// a call fail. fake_gl_install replaces it whole, so a switch left on by one test does not reach
// the next.
struct fake_gl {
    std::vector<gl_call>                            calls;
    // One counter serves every kind of object, so a buffer and a texture never get the same name
    // unless a test winds it back. It starts at 1 because 0 means no object in GL.
    GLuint                                          next_name = 1;
    // A name has an entry only while it has storage: glNamedBufferStorage makes it and
    // glDeleteBuffers drops it. Tests use that to see whether a buffer is still alive and what
    // bytes it holds.
    std::map<GLuint, std::vector<unsigned char>>    buffers;
    // Membership is the answer to GL_TEXTURE_IMMUTABLE_FORMAT, which is how a failed
    // glTextureStorage call becomes visible to the caller.
    std::set<GLuint>                                immutable_textures;
    std::map<GLuint, GLuint64>                      queries;
    // Nanoseconds. Each glQueryCounter moves it on by 1000000, so two timestamps taken one after
    // the other are 1 ms apart.
    GLuint64                                        clock = 0;
    // Fences that count as finished. A test adds a handle to let the GPU complete early, and a
    // blocking wait adds the one it waited for.
    std::set<uintptr_t>                             signalled;
    uintptr_t                                       next_sync = 0x1000;
    // Handed out by glGetError from the front, one per call, as GL does with several pending
    // flags.
    std::vector<GLenum>                             errors;
    std::vector<unsigned char>                      last_upload;
    GLenum                                          fb_status = GL_FRAMEBUFFER_COMPLETE;
    // The storage call is still recorded when this is set, but the buffer gets no bytes: the
    // immutable query then answers 0 and mapping returns null.
    bool                                            fail_buffer_storage = false;
    bool                                            fail_texture_storage = false;
    bool                                            link_ok = true;
    GLint                                           max_texture_size = 16384;
    GLint                                           ubo_align = 256;
    // Runs inside a blocking wait, before the fence is marked as finished, so a test can look at
    // memory at the very moment the CPU is held up.
    std::function<void(GLsync)>                     on_wait;
    std::map<GLuint, bool>                          shader_ok;

    // Counts calls since the last clear, by exact name.
    size_t count(const std::string &name) const
    {
        size_t n = 0;
        for (auto &c : calls)
            n += c.name == name;
        return n;
    }

    // The pointer leads into the calls vector, so the next recorded call may invalidate it; read
    // what is needed at once. Null means no such call, and most callers here dereference without
    // asking.
    const gl_call *last(const std::string &name) const
    {
        for (auto it = calls.rbegin(); it != calls.rend(); it++)
            if (it->name == name)
                return &*it;
        return nullptr;
    }

    // The whole argument list has to match, length included. A call recorded with one more
    // argument than the test names is not found.
    bool has(const std::string &name, std::vector<int64_t> args) const
    {
        for (auto &c : calls)
            if (c.name == name && c.args == args)
                return true;
        return false;
    }

    // Looks only at the text, not at the object that was labelled, so a name used twice is found
    // for either.
    bool has_label(const std::string &label) const
    {
        for (auto &c : calls)
            if (c.name == "glObjectLabel" && c.text == label)
                return true;
        return false;
    }

    // Forgets the calls alone. Buffers, textures, fences and switches stay, since the backend
    // still holds names that refer to them.
    void clear() { calls.clear(); }
};

// Has to be global: the GL entry points are plain function pointers, and lambdas that convert to
// those cannot capture anything.
static fake_gl fake;

// Pointers, GLsync handles among them, need the detour through uintptr_t. The branch is chosen at
// compile time because each cast is valid for only one of the two kinds of type.
template <typename T>
static int64_t arg(T v)
{
    if constexpr (std::is_pointer_v<T>)
        return (int64_t)(uintptr_t)v;
    else
        return (int64_t)v;
}

template <typename... A>
static void rec(const char *name, A... a)
{
    fake.calls.push_back(gl_call{ name, { arg(a)... }, "" });
}

static void make_names(GLsizei n, GLuint *names)
{
    for (GLsizei i = 0; i < n; i++)
        names[i] = fake.next_name++;
}

// Bytes per texel of an upload, for example GL_RGBA with GL_FLOAT is 4 * 4 = 16. Formats and types
// not listed count as one component or one byte, so an upload of a new wider kind needs a case
// here.
static int upload_bytes(GLenum format, GLenum type)
{
    // Packed depth and stencil share one 32-bit word, so the size cannot be had from components
    // times type.
    if (type == GL_UNSIGNED_INT_24_8)
        return 4;
    int comps = 1;
    switch (format) {
    case GL_RGBA: case GL_BGRA: case GL_RGBA_INTEGER: comps = 4; break;
    case GL_RG: case GL_RG_INTEGER: comps = 2; break;
    default: comps = 1;
    }
    int size = 1;
    switch (type) {
    case GL_HALF_FLOAT: case GL_UNSIGNED_SHORT: size = 2; break;
    case GL_FLOAT: case GL_UNSIGNED_INT: size = 4; break;
    default: size = 1;
    }
    return comps * size;
}

// Takes the rows as tightly packed and reads exactly w * h * d texels from the caller's memory, so
// test data must be at least that long. The first cast makes the whole product a size_t.
static void keep_upload(GLsizei w, GLsizei h, GLsizei d, GLenum format, GLenum type,
                        const void *pixels)
{
    size_t n = (size_t)w * h * d * upload_bytes(format, type);
    fake.last_upload.assign((const unsigned char *)pixels, (const unsigned char *)pixels + n);
}

// Puts a recording lambda behind each GL function the tests need. Queries such as glGetIntegerv
// and glGetError answer without being recorded, so they never disturb a check that no calls were
// made.
static void fake_gl_install(void)
{
    // Comes first, so names start at 1 again and nothing recorded by the test before is left.
    fake = fake_gl{};

    epoxy_glAttachShader = [](GLuint p, GLuint s) { rec("glAttachShader", p, s); };
    // Tests read the buffer name as args[2] and the offset as args[3] of this record, so the order
    // of the arguments must stay.
    epoxy_glBindBufferRange = [](GLenum t, GLuint i, GLuint b, GLintptr o, GLsizeiptr s) {
        rec("glBindBufferRange", t, i, b, o, s);
    };
    epoxy_glBindFramebuffer = [](GLenum t, GLuint f) { rec("glBindFramebuffer", t, f); };
    epoxy_glBindSampler = [](GLuint u, GLuint s) { rec("glBindSampler", u, s); };
    epoxy_glBindTextureUnit = [](GLuint u, GLuint t) { rec("glBindTextureUnit", u, t); };
    epoxy_glBindVertexArray = [](GLuint a) { rec("glBindVertexArray", a); };
    epoxy_glBlendEquationSeparate = [](GLenum a, GLenum b) { rec("glBlendEquationSeparate", a, b); };
    epoxy_glBlendFuncSeparate = [](GLenum a, GLenum b, GLenum c, GLenum d) {
        rec("glBlendFuncSeparate", a, b, c, d);
    };
    epoxy_glBlitNamedFramebuffer = [](GLuint r, GLuint d, GLint sx0, GLint sy0, GLint sx1,
                                      GLint sy1, GLint dx0, GLint dy0, GLint dx1, GLint dy1,
                                      GLbitfield m, GLenum f) {
        rec("glBlitNamedFramebuffer", r, d, sx0, sy0, sx1, sy1, dx0, dy0, dx1, dy1, m, f);
    };
    epoxy_glCheckNamedFramebufferStatus = [](GLuint f, GLenum t) -> GLenum {
        rec("glCheckNamedFramebufferStatus", f, t);
        return fake.fb_status;
    };
    // The first component is stored in thousandths, because a plain integer would turn 0.5 into 0;
    // a clear to 0.5 is recorded as 500.
    epoxy_glClearNamedFramebufferfv = [](GLuint f, GLenum b, GLint d, const GLfloat *v) {
        rec("glClearNamedFramebufferfv", f, b, d, (int64_t)(v[0] * 1000));
    };
    epoxy_glClearNamedFramebufferuiv = [](GLuint f, GLenum b, GLint d, const GLuint *v) {
        rec("glClearNamedFramebufferuiv", f, b, d, v[0], v[1], v[2], v[3]);
    };
    // Tells a poll from a wait by the timeout. With 0 an unfinished fence reports that the time
    // ran out and stays unfinished; with anything else the call runs the hook and then finishes
    // the fence.
    epoxy_glClientWaitSync = [](GLsync s, GLbitfield f, GLuint64 t) -> GLenum {
        rec("glClientWaitSync", s, f, t);
        if (fake.signalled.count((uintptr_t)s))
            return GL_ALREADY_SIGNALED;
        if (!t)
            return GL_TIMEOUT_EXPIRED;
        // A blocking wait: the GPU gets there.
        if (fake.on_wait)
            fake.on_wait(s);
        // Finished from here on, so asking about the same fence again does not run the hook a
        // second time.
        fake.signalled.insert((uintptr_t)s);
        return GL_CONDITION_SATISFIED;
    };
    epoxy_glClipControl = [](GLenum o, GLenum d) { rec("glClipControl", o, d); };
    epoxy_glColorMask = [](GLboolean r, GLboolean g, GLboolean b, GLboolean a) {
        rec("glColorMask", r, g, b, a);
    };
    epoxy_glColorMaski = [](GLuint i, GLboolean r, GLboolean g, GLboolean b, GLboolean a) {
        rec("glColorMaski", i, r, g, b, a);
    };
    epoxy_glCompileShader = [](GLuint s) { rec("glCompileShader", s); };
    epoxy_glCreateBuffers = [](GLsizei n, GLuint *b) { make_names(n, b); rec("glCreateBuffers", n); };
    // Only the first name is recorded, as in the other create and delete calls that log one, so
    // the record describes the call fully when n is 1.
    epoxy_glCreateFramebuffers = [](GLsizei n, GLuint *f) {
        make_names(n, f);
        rec("glCreateFramebuffers", n, f[0]);
    };
    epoxy_glCreateProgram = []() -> GLuint {
        GLuint p = fake.next_name++;
        rec("glCreateProgram", p);
        return p;
    };
    epoxy_glCreateQueries = [](GLenum t, GLsizei n, GLuint *ids) { make_names(n, ids); rec("glCreateQueries", t, n); };
    epoxy_glCreateSamplers = [](GLsizei n, GLuint *s) { make_names(n, s); rec("glCreateSamplers", n, s[0]); };
    epoxy_glCreateShader = [](GLenum t) -> GLuint {
        GLuint s = fake.next_name++;
        rec("glCreateShader", t, s);
        return s;
    };
    epoxy_glCreateTextures = [](GLenum t, GLsizei n, GLuint *x) {
        make_names(n, x);
        rec("glCreateTextures", t, n, x[0]);
    };
    epoxy_glCreateVertexArrays = [](GLsizei n, GLuint *a) { make_names(n, a); rec("glCreateVertexArrays", n, a[0]); };
    epoxy_glCullFace = [](GLenum m) { rec("glCullFace", m); };
    // Drops the bytes along with the name. A test that finds the name in buffers therefore knows
    // the backend has not deleted it yet.
    epoxy_glDeleteBuffers = [](GLsizei n, const GLuint *b) {
        for (GLsizei i = 0; i < n; i++)
            fake.buffers.erase(b[i]);
        rec("glDeleteBuffers", n, b[0]);
    };
    epoxy_glDeleteFramebuffers = [](GLsizei n, const GLuint *f) { rec("glDeleteFramebuffers", n, f[0]); };
    epoxy_glDeleteProgram = [](GLuint p) { rec("glDeleteProgram", p); };
    epoxy_glDeleteQueries = [](GLsizei n, const GLuint *q) { rec("glDeleteQueries", n, q[0]); };
    epoxy_glDeleteSamplers = [](GLsizei n, const GLuint *s) { rec("glDeleteSamplers", n, s[0]); };
    epoxy_glDeleteShader = [](GLuint s) { rec("glDeleteShader", s); };
    epoxy_glDeleteSync = [](GLsync s) { rec("glDeleteSync", s); };
    epoxy_glDeleteTextures = [](GLsizei n, const GLuint *t) {
        fake.immutable_textures.erase(t[0]);
        rec("glDeleteTextures", n, t[0]);
    };
    epoxy_glDeleteVertexArrays = [](GLsizei n, const GLuint *a) { rec("glDeleteVertexArrays", n, a[0]); };
    epoxy_glDepthFunc = [](GLenum f) { rec("glDepthFunc", f); };
    epoxy_glDepthMask = [](GLboolean f) { rec("glDepthMask", f); };
    epoxy_glDepthRange = [](GLdouble n, GLdouble f) { rec("glDepthRange", n, f); };
    epoxy_glDisable = [](GLenum c) { rec("glDisable", c); };
    epoxy_glDrawElementsInstanced = [](GLenum m, GLsizei c, GLenum t, const void *i, GLsizei n) {
        rec("glDrawElementsInstanced", m, c, t, i, n);
    };
    epoxy_glEnable = [](GLenum c) { rec("glEnable", c); };
    epoxy_glEnableVertexArrayAttrib = [](GLuint v, GLuint i) { rec("glEnableVertexArrayAttrib", v, i); };
    // The handle is the third recorded argument, which is where tests pick it up to mark a frame
    // as finished. It is a made up address and must not be dereferenced.
    epoxy_glFenceSync = [](GLenum c, GLbitfield f) -> GLsync {
        auto s = (GLsync)(fake.next_sync++);
        rec("glFenceSync", c, f, s);
        return s;
    };
    epoxy_glFinish = []() { rec("glFinish"); };
    epoxy_glFlush = []() { rec("glFlush"); };
    epoxy_glFrontFace = [](GLenum m) { rec("glFrontFace", m); };
    epoxy_glGetError = []() -> GLenum {
        if (fake.errors.empty())
            return GL_NO_ERROR;
        GLenum e = fake.errors.front();
        fake.errors.erase(fake.errors.begin());
        return e;
    };
    // Values the backend asks for but the tests do not care about come back as 0.
    epoxy_glGetIntegerv = [](GLenum p, GLint *d) {
        switch (p) {
        case GL_MAJOR_VERSION: *d = 4; break;
        case GL_MINOR_VERSION: *d = 5; break;
        case GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT: *d = fake.ubo_align; break;
        case GL_MAX_TEXTURE_SIZE: *d = fake.max_texture_size; break;
        default: *d = 0;
        }
    };
    epoxy_glGetNamedBufferParameteriv = [](GLuint b, GLenum p, GLint *v) {
        *v = p == GL_BUFFER_IMMUTABLE_STORAGE && fake.buffers.count(b);
    };
    epoxy_glGetProgramInfoLog = [](GLuint, GLsizei n, GLsizei *len, GLchar *log) {
        snprintf(log, (size_t)n, "%s", "link failed");
        if (len)
            *len = (GLsizei)strlen(log);
    };
    // Anything but the link status is taken as a question about the log length, which in GL
    // includes the terminating zero, hence sizeof and not strlen.
    epoxy_glGetProgramiv = [](GLuint, GLenum p, GLint *v) {
        *v = p == GL_LINK_STATUS ? fake.link_ok : (GLint)sizeof("link failed");
    };
    // Every program has an output for each of the eight draw buffers.
    epoxy_glGetProgramInterfaceiv = [](GLuint, GLenum, GLenum, GLint *v) { *v = 8; };
    // The output at index i reports location i, and every other property reads 1, so the eight
    // outputs cover locations 0 to 7.
    epoxy_glGetProgramResourceiv = [](GLuint, GLenum, GLuint i, GLsizei n, const GLenum *props,
                                      GLsizei, GLsizei *, GLint *v) {
        for (GLsizei k = 0; k < n; k++)
            v[k] = props[k] == GL_LOCATION ? (GLint)i : 1;
    };
    epoxy_glGetQueryObjectui64v = [](GLuint id, GLenum, GLuint64 *v) { *v = fake.queries[id]; };
    epoxy_glGetShaderInfoLog = [](GLuint, GLsizei n, GLsizei *len, GLchar *log) {
        snprintf(log, (size_t)n, "%s", "0:1: syntax error");
        if (len)
            *len = (GLsizei)strlen(log);
    };
    epoxy_glGetShaderiv = [](GLuint s, GLenum p, GLint *v) {
        *v = p == GL_COMPILE_STATUS ? fake.shader_ok[s] : (GLint)sizeof("0:1: syntax error");
    };
    epoxy_glGetTextureParameteriv = [](GLuint t, GLenum p, GLint *v) {
        *v = p == GL_TEXTURE_IMMUTABLE_FORMAT && fake.immutable_textures.count(t);
    };
    epoxy_glInvalidateNamedFramebufferData = [](GLuint f, GLsizei n, const GLenum *a) {
        rec("glInvalidateNamedFramebufferData", f, n, a[0]);
    };
    epoxy_glLinkProgram = [](GLuint p) { rec("glLinkProgram", p); };
    // Points straight into the vector that holds the buffer's bytes. The vector is filled once,
    // when storage is made, and map nodes do not move, so a mapping kept open across frames stays
    // valid until the buffer is deleted.
    epoxy_glMapNamedBufferRange = [](GLuint b, GLintptr o, GLsizeiptr l, GLbitfield a) -> void * {
        rec("glMapNamedBufferRange", b, o, l, a);
        auto it = fake.buffers.find(b);
        return it == fake.buffers.end() ? nullptr : it->second.data() + o;
    };
    epoxy_glNamedBufferStorage = [](GLuint b, GLsizeiptr s, const void *d, GLbitfield f) {
        rec("glNamedBufferStorage", b, s, f);
        if (fake.fail_buffer_storage)
            return;
        auto &v = fake.buffers[b];
        // Storage starts as 0xee instead of zero, so a read of bytes that were never written does
        // not pass for a zero value.
        v.assign((size_t)s, 0xee);
        if (d)
            memcpy(v.data(), d, (size_t)s);
    };
    epoxy_glNamedFramebufferDrawBuffer = [](GLuint f, GLenum b) { rec("glNamedFramebufferDrawBuffer", f, b); };
    epoxy_glNamedFramebufferDrawBuffers = [](GLuint f, GLsizei n, const GLenum *) {
        rec("glNamedFramebufferDrawBuffers", f, n);
    };
    epoxy_glNamedFramebufferReadBuffer = [](GLuint f, GLenum s) { rec("glNamedFramebufferReadBuffer", f, s); };
    epoxy_glNamedFramebufferTexture = [](GLuint f, GLenum a, GLuint t, GLint l) {
        rec("glNamedFramebufferTexture", f, a, t, l);
    };
    epoxy_glGenTextures = [](GLsizei n, GLuint *t) { make_names(n, t); };
    // A view is recorded but not added to the immutable set, unlike the textures that get storage
    // of their own.
    epoxy_glTextureView = [](GLuint t, GLenum target, GLuint orig, GLenum fmt, GLuint, GLuint, GLuint layer,
                             GLuint) { rec("glTextureView", t, target, orig, fmt, layer); };
    epoxy_glNamedFramebufferTextureLayer = [](GLuint f, GLenum a, GLuint t, GLint l, GLint layer) {
        rec("glNamedFramebufferTextureLayer", f, a, t, l, layer);
    };
    // The length argument is dropped and the text is read up to its terminating zero. The same
    // goes for debug group messages.
    epoxy_glObjectLabel = [](GLenum i, GLuint n, GLsizei, const GLchar *l) {
        fake.calls.push_back(gl_call{ "glObjectLabel", { i, n }, l });
    };
    epoxy_glPixelStorei = [](GLenum p, GLint v) { rec("glPixelStorei", p, v); };
    epoxy_glPopDebugGroup = []() { rec("glPopDebugGroup"); };
    epoxy_glPushDebugGroup = [](GLenum s, GLuint id, GLsizei, const GLchar *m) {
        fake.calls.push_back(gl_call{ "glPushDebugGroup", { s, id }, m });
    };
    // The clock moves before it is stored, so the first timestamp is 1000000 and the next 2000000.
    epoxy_glQueryCounter = [](GLuint id, GLenum t) {
        fake.clock += 1000000;
        fake.queries[id] = fake.clock;
        rec("glQueryCounter", id, t);
    };
    // Keeps the first component only, cut to an integer, which is enough for a border colour of 1.
    epoxy_glSamplerParameterfv = [](GLuint s, GLenum p, const GLfloat *v) {
        rec("glSamplerParameterfv", s, p, (int64_t)v[0]);
    };
    epoxy_glSamplerParameteri = [](GLuint s, GLenum p, GLint v) { rec("glSamplerParameteri", s, p, v); };
    epoxy_glShaderSource = [](GLuint s, GLsizei, const GLchar *const *src, const GLint *) {
        // Compile success is settled here, by the text: a source containing BROKEN fails when
        // glGetShaderiv asks later.
        fake.shader_ok[s] = !strstr(src[0], "BROKEN");
        fake.calls.push_back(gl_call{ "glShaderSource", { s }, src[0] });
    };
    epoxy_glTextureStorage1D = [](GLuint t, GLsizei l, GLenum f, GLsizei w) {
        rec("glTextureStorage1D", t, l, f, w);
        if (!fake.fail_texture_storage)
            fake.immutable_textures.insert(t);
    };
    // Like the other storage calls, this one records first and then grants immutability, so a
    // refused request still shows up in the counts.
    epoxy_glTextureStorage2D = [](GLuint t, GLsizei l, GLenum f, GLsizei w, GLsizei h) {
        rec("glTextureStorage2D", t, l, f, w, h);
        if (!fake.fail_texture_storage)
            fake.immutable_textures.insert(t);
    };
    epoxy_glTextureStorage2DMultisample = [](GLuint t, GLsizei s, GLenum f, GLsizei w, GLsizei h,
                                             GLboolean fx) {
        rec("glTextureStorage2DMultisample", t, s, f, w, h, fx);
        if (!fake.fail_texture_storage)
            fake.immutable_textures.insert(t);
    };
    epoxy_glTextureStorage3D = [](GLuint t, GLsizei l, GLenum f, GLsizei w, GLsizei h, GLsizei d) {
        rec("glTextureStorage3D", t, l, f, w, h, d);
        if (!fake.fail_texture_storage)
            fake.immutable_textures.insert(t);
    };
    epoxy_glTextureStorage3DMultisample = [](GLuint t, GLsizei s, GLenum f, GLsizei w, GLsizei h,
                                             GLsizei d, GLboolean fx) {
        rec("glTextureStorage3DMultisample", t, s, f, w, h, d, fx);
        if (!fake.fail_texture_storage)
            fake.immutable_textures.insert(t);
    };
    epoxy_glTextureSubImage1D = [](GLuint t, GLint l, GLint x, GLsizei w, GLenum f, GLenum ty,
                                   const void *p) {
        rec("glTextureSubImage1D", t, l, x, w, f, ty);
        keep_upload(w, 1, 1, f, ty, p);
    };
    epoxy_glTextureSubImage2D = [](GLuint t, GLint l, GLint x, GLint y, GLsizei w, GLsizei h,
                                   GLenum f, GLenum ty, const void *p) {
        rec("glTextureSubImage2D", t, l, x, y, w, h, f, ty);
        keep_upload(w, h, 1, f, ty, p);
    };
    // The pixels are copied during the call, so last_upload stays readable after the caller frees
    // or reuses its own memory.
    epoxy_glTextureSubImage3D = [](GLuint t, GLint l, GLint x, GLint y, GLint z, GLsizei w,
                                   GLsizei h, GLsizei d, GLenum f, GLenum ty, const void *p) {
        rec("glTextureSubImage3D", t, l, x, y, z, w, h, d, f, ty);
        keep_upload(w, h, d, f, ty, p);
    };
    epoxy_glUseProgram = [](GLuint p) { rec("glUseProgram", p); };
    epoxy_glVertexArrayAttribBinding = [](GLuint v, GLuint a, GLuint b) {
        rec("glVertexArrayAttribBinding", v, a, b);
    };
    epoxy_glVertexArrayAttribFormat = [](GLuint v, GLuint a, GLint s, GLenum t, GLboolean n,
                                         GLuint o) {
        rec("glVertexArrayAttribFormat", v, a, s, t, n, o);
    };
    epoxy_glVertexArrayAttribIFormat = [](GLuint v, GLuint a, GLint s, GLenum t, GLuint o) {
        rec("glVertexArrayAttribIFormat", v, a, s, t, o);
    };
    epoxy_glVertexArrayElementBuffer = [](GLuint v, GLuint b) { rec("glVertexArrayElementBuffer", v, b); };
    epoxy_glVertexArrayVertexBuffer = [](GLuint v, GLuint i, GLuint b, GLintptr o, GLsizei s) {
        rec("glVertexArrayVertexBuffer", v, i, b, o, s);
    };
    epoxy_glViewport = [](GLint x, GLint y, GLsizei w, GLsizei h) { rec("glViewport", x, y, w, h); };
}

// -- fixtures ---------------------------------------------------------------

static int display_rate = 60;
static float display_scale = 1.0f;
static bool display_edr = false;
static int presents;

static int fake_refresh_rate(void) { return display_rate; }
static float fake_content_scale(void) { return display_scale; }
static bool fake_supports_edr(void) { return display_edr; }
static void fake_present(void *window)
{
    // The address of the counter doubles as the window handle, which shows that the pointer given
    // to renderer_init comes back unchanged.
    EXPECT_EQ(window, (void *)&presents);
    presents++;
}

static const char *vs_text = "#version 450 core\nvoid main() {}\n";
static const char *fs_text = "#version 450 core\nvoid main() {}\n";

// Gives each test a fresh fake and an initialised renderer with a 64 by 32 viewport. A test has to
// release its uniform buffers itself before TearDown, which checks that none is left.
class render_gl : public ::testing::Test {
protected:
    renderer_t      rt = {};
    // Taken before renderer_init has run and still used after a test zeroes rt and initialises it
    // again, so it relies on the accessor giving the same address throughout. It must stay
    // declared after rt.
    struct renderer *r = gl_renderer(&rt);

    void SetUp() override
    {
        // The fake has to be in place first, because setting up the renderer already calls GL.
        fake_gl_install();
        display_rate  = 60;
        display_scale = 1.0f;
        display_edr   = false;
        presents      = 0;
        renderer_init(&rt, .window = &presents, .present = fake_present,
                      .refresh_rate = fake_refresh_rate, .content_scale = fake_content_scale,
                      .supports_edr = fake_supports_edr);
        // Gives the screen framebuffer a size. Without it a frame has no screen framebuffer, as
        // the last test shows with its own bare renderer.
        renderer_viewport(&rt, 0, 0, 64, 32);
    }

    void TearDown() override
    {
        // Hooks set by a test capture its local variables by reference. Those are gone by now, and
        // shutting down the renderer may still wait for a fence.
        fake.on_wait = nullptr;
        EXPECT_TRUE(list_empty(&r->ubos));
        renderer_done(&rt);
    }

    // The caller owns the result and gives it back with fbo_put. A mask of 0 asks for the default,
    // one colour texture. The check is an EXPECT because gtest's ASSERT cannot be used in a
    // function that returns a value.
    fbo_t *make_fbo(unsigned int w = 16, unsigned int h = 16, uint64_t mask = 0,
                    fbo_attconfig *colors = NULL, fbo_attconfig depth = {}, const char *name = NULL,
                    unsigned int samples = 0)
    {
        fbo_attachment a = {};
        a.mask = mask;
        cres(fbo_t *) res = fbo_new(.renderer = &rt, .width = w, .height = h,
                                    .attachment_config = a, .nr_samples = samples,
                                    .color_config = colors, .depth_config = depth, .name = name);
        EXPECT_FALSE(cerr_failed(res.err));
        return res.val;
    }

    // Callers pass uninitialised storage, hence the memset. The result has a single vec3 attribute
    // with a stride of 12; without a vertex layout shader_use would do nothing.
    void make_shader(shader_t *s)
    {
        memset(s, 0, sizeof(*s));
        ASSERT_FALSE(cerr_failed(shader_init(&rt, s, vs_text, NULL, fs_text)));
        size_t offsets[1] = { 0 };
        data_type types[1] = { DT_VEC3 };
        size_t comps[1] = { 3 };
        shader_set_vertex_attrs(s, 12, offsets, types, comps, 1);
    }

    // One frame: begin, screen pass, end.
    void frame(void)
    {
        renderer_frame_begin(&rt);
        renderer_swapchain_begin(&rt);
        renderer_swapchain_end(&rt);
        renderer_frame_end(&rt);
    }
};

// -- renderer core and frames -----------------------------------------------

TEST_F(render_gl, init_state)
{
    // Looking for a set bit and not finding one is how these tests say that no id is taken. The
    // same check later proves that failed calls give their ids back.
    EXPECT_EQ(bitmap_find_first_set(&r->fbo_ids).err.err, CERR_NOT_FOUND);
    EXPECT_EQ(bitmap_find_first_set(&r->shader_ids).err.err, CERR_NOT_FOUND);
    for (auto &b : r->dc_buckets)
        EXPECT_TRUE(list_empty(&b));
    EXPECT_TRUE(list_empty(&r->ubos));
    EXPECT_EQ(r->cull_mode, CULL_FACE_BACK);
    EXPECT_FALSE(r->hdr);
    EXPECT_EQ(r->fps_cap, 0);
    EXPECT_EQ(r->frame_idx, 0);
    // There is no screen framebuffer until a frame begins, so code that runs before that must
    // expect null.
    EXPECT_EQ(r->swapchain_fbo, nullptr);
    // Comes from the fake's alignment answer. The uniform buffer tests count on it: slices lie 256
    // bytes apart.
    EXPECT_EQ(r->ubo_align, 256u);
}

TEST_F(render_gl, command_buffer_made_once_per_frame)
{
    // Asking for the command buffer makes one even though no frame was begun, and from then on the
    // frame counts as in flight.
    struct gl_frame *f = gl_cmd_buffer(r);
    EXPECT_STREQ(f->label, "cmd_buffer:0");
    EXPECT_EQ(r->frames_in_flight, 1);
    EXPECT_EQ(gl_cmd_buffer(r), f);
    EXPECT_EQ(r->frames_in_flight, 1);
    // One timestamp, taken when the command buffer is made; the second ask must not restart the
    // frame's timing.
    EXPECT_EQ(fake.count("glQueryCounter"), 1u);
    renderer_frame_end(&rt);
}

TEST_F(render_gl, frame_slots_rotate)
{
    const char *labels[] = { "cmd_buffer:0", "cmd_buffer:1", "cmd_buffer:2", "cmd_buffer:0" };
    for (const char *label : labels) {
        renderer_frame_begin(&rt);
        EXPECT_STREQ(r->cmd_buffer->label, label);
        renderer_frame_end(&rt);
    }
    // Four frames over three slots: 4 mod 3 = 1 is the slot the next frame will use.
    EXPECT_EQ(r->frame_idx, 1);

    // A second begin inside a frame reuses its command buffer.
    fake.clear();
    renderer_frame_begin(&rt);
    renderer_frame_begin(&rt);
    renderer_frame_end(&rt);
    // The doubled begin was still one frame, so one fence is placed and the slot moves on by one,
    // from 1 to 2.
    EXPECT_EQ(fake.count("glFenceSync"), 1u);
    EXPECT_EQ(r->frame_idx, 2);
}

// Fences that only signal when the CPU waits for them: the CPU must never get
// more than three frames ahead, and must wait for exactly the frame three
// before the one it starts.
TEST_F(render_gl, at_most_three_frames_in_flight)
{
    std::vector<uintptr_t> fences;
    std::vector<uintptr_t> waited;
    // Records the fences in the order the CPU is held up by them; polls that find a fence
    // unfinished do not get here.
    fake.on_wait = [&](GLsync s) { waited.push_back((uintptr_t)s); };

    int max_in_flight = 0;
    for (int i = 0; i < 9; i++) {
        renderer_frame_begin(&rt);
        // Sampled after begin and again after end, since the count goes up when a frame starts and
        // comes down when old ones are collected.
        max_in_flight = std::max(max_in_flight, r->frames_in_flight);
        renderer_frame_end(&rt);
        fences.push_back((uintptr_t)fake.last("glFenceSync")->args[2]);
        max_in_flight = std::max(max_in_flight, r->frames_in_flight);
    }

    EXPECT_EQ(max_in_flight, 3);
    // Frame i + 3 reuses frame i's slot: every frame but the last two was
    // waited for, in order.
    ASSERT_EQ(waited.size(), fences.size() - 2);
    // The wait happens as a frame ends and moves to the next slot. The end of frame 2 waits for
    // fence 0 and the end of frame 8 for fence 6, which makes 7 waits for 9 frames.
    for (size_t i = 0; i < waited.size(); i++)
        EXPECT_EQ(waited[i], fences[i]);
}

TEST_F(render_gl, completed_frames_are_collected_without_waiting)
{
    renderer_frame_begin(&rt);
    renderer_frame_end(&rt);
    EXPECT_EQ(r->frames_in_flight, 1);

    // Marks the first frame as finished without any wait, as if the GPU had caught up between the
    // two frames.
    fake.signalled.insert((uintptr_t)fake.last("glFenceSync")->args[2]);
    fake.clear();
    renderer_frame_begin(&rt);
    // Still 1, since the finished frame is taken off the count and the new one added.
    EXPECT_EQ(r->frames_in_flight, 1);
    EXPECT_EQ(fake.count("glDeleteSync"), 1u);
    // The frame took two timestamps, 1000000 and 2000000 ns, and their difference is 0.001
    // seconds.
    EXPECT_NEAR(r->gpu_time, 0.001, 1e-9);
    renderer_frame_end(&rt);
}

TEST_F(render_gl, gl_error_reported_once_with_label)
{
    renderer_frame_begin(&rt);
    // Two errors are pending when the frame ends, but only the first may be named. The second must
    // neither get a line of its own nor be blamed on a later frame.
    fake.errors = { GL_INVALID_OPERATION, GL_INVALID_VALUE };
    renderer_frame_end(&rt);

    // Capture starts after the failing frame has ended, so the line has to come from one of the
    // following frames. Running three of them brings the ring back to the failing slot and would
    // show a repeated report.
    std::string err = capture_stderr([&] {
        for (int i = 0; i < 3; i++)
            frame();
    });
    EXPECT_EQ(occurrences(err, "GL error (cmd_buffer:0): GL_INVALID_OPERATION\n"), 1u) << err;
    EXPECT_EQ(occurrences(err, "GL error"), 1u) << err;
    EXPECT_LE(r->frames_in_flight, 2);
}

// The copy that carries uniform values into the next frame slot writes that
// slot's storage, which the frame three back may still read.
TEST_F(render_gl, carry_over_waits_for_the_slot)
{
    uniform_buffer_t ubt;
    ASSERT_FALSE(cerr_failed(uniform_buffer_init(&rt, &ubt, "carry", 1)));
    ASSERT_FALSE(cerr_failed(uniform_buffer_data_alloc(&ubt, 16)));
    struct uniform_buffer *ubo = gl_uniform_buffer(&ubt);
    binding_points_t bp;
    // The arguments of binding_points_add are a stage number and a binding, so this makes the
    // block visible to stage 0 at binding 1.
    binding_points_init(&bp);
    binding_points_add(&bp, 0, 1);

    int checked = 0;
    fake.on_wait = [&](GLsync) {
        // The slot about to be reused still holds what its frame wrote.
        float held;
        // Reads the mapped memory during the wait. At that moment the index is already 0 and slot
        // 0 must still hold 0 from the first frame; had the copy gone ahead of the wait, it would
        // hold 2.
        memcpy(&held, ubo->maps[r->frame_idx], sizeof(held));
        EXPECT_EQ(held, (float)r->frame_idx);
        checked++;
    };

    for (int i = 0; i < 3; i++) {
        renderer_frame_begin(&rt);
        float v = (float)i;
        size_t off = 0;
        ASSERT_FALSE(cerr_failed(uniform_buffer_set(&ubt, DT_FLOAT, &off, &off, 1, &v)));
        uniform_buffer_update(&ubt, &bp);
        renderer_frame_end(&rt);
    }

    // Three frames end and only the last one runs into a slot that is in use, so a single wait is
    // expected. This also proves that the check inside the hook ran at all.
    EXPECT_EQ(checked, 1);
    float now;
    memcpy(&now, ubo->maps[0], sizeof(now));
    // The last value written, 2, was carried from slot 2 into slot 0.
    EXPECT_EQ(now, 2.0f);
    uniform_buffer_done(&ubt);
}

TEST_F(render_gl, teardown_with_live_uniform_buffer)
{
    uniform_buffer_t ubt;
    uniform_buffer_init(&rt, &ubt, "left", 1);
    // The renderer goes first while the buffer is still on its list. That is reported and not
    // fatal, and uniform_buffer_done has to work afterwards.
    std::string err = capture_stderr([&] { renderer_done(&rt); });
    EXPECT_NE(err.find("error: UBO list not empty\n"), std::string::npos) << err;

    uniform_buffer_done(&ubt);
    // TearDown shuts the renderer down once more, so the test leaves it a freshly initialised one.
    memset(&rt, 0, sizeof(rt));
    renderer_init(&rt);
}

TEST_F(render_gl, teardown_commits_an_open_frame)
{
    renderer_frame_begin(&rt);
    // Begun but never ended, the frame is committed with its fence and then waited out, which
    // leaves none in flight.
    renderer_done(&rt);
    EXPECT_EQ(fake.count("glFenceSync"), 1u);
    EXPECT_EQ(r->frames_in_flight, 0);
    memset(&rt, 0, sizeof(rt));
    renderer_init(&rt);
}

// -- render state and draws -------------------------------------------------

TEST_F(render_gl, cull_face_and_limits)
{
    renderer_cull_face(&rt, CULL_FACE_NONE);
    EXPECT_EQ(r->cull_mode, CULL_FACE_NONE);
    renderer_cull_face(&rt, CULL_FACE_FRONT);
    EXPECT_EQ(r->cull_mode, CULL_FACE_FRONT);
    renderer_cull_face(&rt, CULL_FACE_BACK);
    EXPECT_EQ(r->cull_mode, CULL_FACE_BACK);
    // A mode outside the known ones is ignored and the current one kept.
    renderer_cull_face(&rt, 3);
    EXPECT_EQ(r->cull_mode, CULL_FACE_BACK);

    // The fake reports 16384, so the answer is held at 8192. A smaller driver limit passes
    // through, as 4096 does below, and a limit that is not known reads as 0.
    EXPECT_EQ(renderer_query_limits(&rt, RENDER_LIMIT_MAX_TEXTURE_SIZE), 8192);
    EXPECT_EQ(renderer_query_limits(&rt, 1), 0);
    r->max_texture_size = 4096;
    EXPECT_EQ(renderer_query_limits(&rt, RENDER_LIMIT_MAX_TEXTURE_SIZE), 4096);

    renderer_set_version(&rt, 4, 5);
    EXPECT_EQ(r->api_major, 4);
    EXPECT_EQ(r->api_minor, 5);
}

TEST_F(render_gl, draw_uses_whole_index_buffer)
{
    shader_t st;
    make_shader(&st);
    vertex_array_t va;
    ASSERT_FALSE(cerr_failed(vertex_array_init(&va, &rt)));
    float vx[9] = {};
    buffer_t vb, ib16, ib32;
    ASSERT_FALSE(cerr_failed(buffer_init(&vb, .renderer = &rt, .type = BUF_ARRAY,
                                         .comp_type = DT_FLOAT, .comp_count = 3, .loc = 0,
                                         .stride = 12, .data = vx, .size = sizeof(vx))));
    // Both index buffers hold 36 indices: 72 bytes of 2 byte indices here, 144 bytes of 4 byte
    // ones below.
    unsigned short i16[36] = {};
    unsigned int i32[36] = {};
    ASSERT_FALSE(cerr_failed(buffer_init(&ib16, .renderer = &rt, .type = BUF_ELEMENT_ARRAY,
                                         .comp_type = DT_USHORT, .data = i16, .size = 72)));
    ASSERT_FALSE(cerr_failed(buffer_init(&ib32, .renderer = &rt, .type = BUF_ELEMENT_ARRAY,
                                         .comp_type = DT_INT, .data = i32, .size = 144)));

    // No pass open: nothing reaches GL, nothing is counted.
    buffer_bind(&ib16, -1);
    renderer_draw(&rt, DRAW_TYPE_TRIANGLES, 3, DT_USHORT, 1);
    EXPECT_EQ(fake.count("glDrawElementsInstanced"), 0u);
    EXPECT_EQ(r->nr_draws, 0u);

    renderer_frame_begin(&rt);
    renderer_swapchain_begin(&rt);
    shader_use(&st, true);
    buffer_bind(&vb, 0);
    buffer_bind(&ib16, -1);
    renderer_draw(&rt, DRAW_TYPE_TRIANGLES, 3, DT_USHORT, 2);
    // The count of 36 comes from the size of the bound index buffer, not from the 3 passed in; the
    // next draw passes 1 and gets 36 as well.
    EXPECT_TRUE(fake.has("glDrawElementsInstanced", { GL_TRIANGLES, 36, GL_UNSIGNED_SHORT, 0, 2 }));
    buffer_bind(&ib32, -1);
    renderer_draw(&rt, DRAW_TYPE_LINES, 1, DT_INT, 1);
    EXPECT_TRUE(fake.has("glDrawElementsInstanced", { GL_LINES, 36, GL_UNSIGNED_INT, 0, 1 }));
    // The program's vertex array for the vertex buffer: made at the first
    // draw, pointed at the buffer once, and drawn with from then on.
    struct buffer *v = gl_buffer(&vb);
    // The vertex array is kept with the vertex buffer and not in the shader, whose own one stays
    // free of buffers.
    ASSERT_EQ(v->nr_vaos, 1u);
    GLuint vao = v->vaos[0].vao;
    EXPECT_NE(vao, gl_shader(&st)->vao);
    EXPECT_TRUE(fake.has("glVertexArrayVertexBuffer", { vao, 0, v->gl_buf, 0, 12 }));
    EXPECT_EQ(fake.count("glVertexArrayVertexBuffer"), 1u);
    // Changing from the 16-bit to the 32-bit index buffer only swaps the element buffer of the
    // same vertex array.
    EXPECT_TRUE(fake.has("glVertexArrayElementBuffer", { vao, gl_buffer(&ib32)->gl_buf }));
    EXPECT_EQ((GLuint)fake.last("glBindVertexArray")->args[0], vao);
    EXPECT_EQ(r->nr_draws, 2u);

    // Culling is applied at every draw.
    renderer_cull_face(&rt, CULL_FACE_NONE);
    renderer_draw(&rt, DRAW_TYPE_TRIANGLES, 0, DT_INT, 1);
    EXPECT_EQ(fake.last("glDisable")->args[0], GL_CULL_FACE);
    renderer_cull_face(&rt, CULL_FACE_FRONT);
    renderer_draw(&rt, DRAW_TYPE_TRIANGLES, 0, DT_INT, 1);
    EXPECT_EQ(fake.last("glCullFace")->args[0], GL_FRONT);

    // An index buffer that is gone draws nothing.
    buffer_deinit(&ib32);
    renderer_draw(&rt, DRAW_TYPE_TRIANGLES, 0, DT_INT, 1);
    // Two draws from before and the two culling draws; the one without an index buffer is not
    // counted.
    EXPECT_EQ(r->nr_draws, 4u);

    shader_unuse(&st, true);
    renderer_frame_end(&rt);
    // The count is per frame and starts over when the frame ends.
    EXPECT_EQ(r->nr_draws, 0u);

    buffer_deinit(&ib16);
    buffer_deinit(&vb);
    // Deleting the vertex buffer takes its vertex arrays along. If they stayed, they would keep
    // pointing at a buffer name that GL may hand out again.
    EXPECT_TRUE(fake.has("glDeleteVertexArrays", { 1, vao }));
    EXPECT_EQ(v->nr_vaos, 0u);
    vertex_array_done(&va);
    shader_done(&st);
}

// -- buffers and vertex arrays ----------------------------------------------

TEST_F(render_gl, index_buffer_needs_a_vertex_array)
{
    unsigned short idx[3] = { 0, 1, 2 };
    buffer_t ib;
    // An index buffer is attached to the current vertex array as it is made. With none current it
    // is refused before any GL buffer is created.
    EXPECT_EQ(buffer_init(&ib, .renderer = &rt, .type = BUF_ELEMENT_ARRAY, .comp_type = DT_USHORT,
                          .data = idx, .size = sizeof(idx)).err,
              CERR_INVALID_OPERATION);
    EXPECT_FALSE(buffer_loaded(&ib));
    EXPECT_EQ(fake.count("glCreateBuffers"), 0u);

    // Without a renderer there is nothing to create the buffer in.
    EXPECT_EQ(buffer_init(&ib, .type = BUF_ARRAY).err, CERR_INVALID_ARGUMENTS);

    vertex_array_t va;
    vertex_array_init(&va, &rt);
    buffer_t ib2;
    ASSERT_FALSE(cerr_failed(buffer_init(&ib, .renderer = &rt, .type = BUF_ELEMENT_ARRAY,
                                         .comp_type = DT_USHORT, .data = idx, .size = 6)));
    // Creating an index buffer also makes it the current array's index, so the one created last
    // wins, as the second buffer shows.
    EXPECT_EQ(gl_vertex_array(&va)->index, gl_buffer(&ib));
    EXPECT_EQ(gl_buffer(&ib)->loc, -1);
    ASSERT_FALSE(cerr_failed(buffer_init(&ib2, .renderer = &rt, .type = BUF_ELEMENT_ARRAY,
                                         .comp_type = DT_USHORT, .data = idx, .size = 6)));
    EXPECT_EQ(gl_vertex_array(&va)->index, gl_buffer(&ib2));

    // Binding and unbinding an index buffer changes the current array's.
    buffer_bind(&ib, -1);
    EXPECT_EQ(gl_vertex_array(&va)->index, gl_buffer(&ib));
    // Clears the index although a different buffer was bound: unbinding does not compare the two.
    buffer_unbind(&ib2, -1);
    EXPECT_EQ(gl_vertex_array(&va)->index, nullptr);
    buffer_bind(&ib, -1);

    // A new array is current even when another one was.
    vertex_array_t va2;
    vertex_array_init(&va2, &rt);
    EXPECT_EQ(r->vertex_array, gl_vertex_array(&va2));
    // Here too the array being unbound is not the current one, and still none is current
    // afterwards.
    vertex_array_unbind(&va);
    EXPECT_EQ(r->vertex_array, nullptr);
    buffer_bind(&ib, -1);   // no current array: nothing
    EXPECT_EQ(gl_vertex_array(&va2)->index, nullptr);

    // Finishing the current array or its index buffer leaves nothing behind.
    vertex_array_bind(&va);
    // The array holds a plain pointer to its index buffer, so finishing the buffer has to clear it
    // or a later draw would follow it to a dead buffer.
    buffer_deinit(&ib);
    EXPECT_EQ(gl_vertex_array(&va)->index, nullptr);
    vertex_array_done(&va);
    EXPECT_EQ(r->vertex_array, nullptr);

    buffer_deinit(&ib2);
    vertex_array_done(&va2);
}

TEST_F(render_gl, buffer_data_copied_and_shared)
{
    float data[6] = { 1, 2, 3, 4, 5, 6 };
    buffer_t pos, tex;
    ASSERT_FALSE(cerr_failed(buffer_init(&pos, .renderer = &rt, .type = BUF_ARRAY,
                                         .comp_type = DT_FLOAT, .comp_count = 3, .loc = 0,
                                         .stride = 24, .data = data, .size = sizeof(data))));
    // With main set the buffer borrows the storage of pos. It counts as loaded but gets no GL
    // buffer, and the location asked for, 1, is not kept.
    ASSERT_FALSE(cerr_failed(buffer_init(&tex, .renderer = &rt, .type = BUF_ARRAY,
                                         .comp_type = DT_FLOAT, .comp_count = 2, .loc = 1,
                                         .off = 12, .stride = 24, .main = &pos, .data = data,
                                         .size = sizeof(data))));
    memset(data, 0, sizeof(data));

    struct buffer *p = gl_buffer(&pos), *t = gl_buffer(&tex);
    ASSERT_TRUE(fake.buffers.count(p->gl_buf));
    // The source was zeroed after the upload, so reading 6 here proves that the data was copied.
    EXPECT_EQ(((float *)fake.buffers[p->gl_buf].data())[5], 6.0f);
    EXPECT_TRUE(t->loaded);
    EXPECT_EQ(t->gl_buf, 0u);
    EXPECT_EQ(t->loc, 0);
    EXPECT_EQ(fake.count("glCreateBuffers"), 1u);

    // The owning buffer becomes the next draw's vertex buffer whatever its
    // location; the shared one leaves it be. Binding alone issues nothing:
    // the draw picks the vertex array.
    fake.clear();
    buffer_bind(&pos, 5);
    EXPECT_EQ(r->vbo, p);
    buffer_bind(&tex, 1);
    EXPECT_EQ(r->vbo, p);
    EXPECT_EQ(fake.count("glVertexArrayVertexBuffer"), 0u);
    // Unbinding a vertex buffer keeps it as the next draw's source; only finishing it clears the
    // pointer.
    buffer_unbind(&pos, 0);
    EXPECT_EQ(r->vbo, p);

    buffer_set_name(&pos, "%s:vx", "mesh");
    // The second name replaces the first, both in the struct and as the label GL sees.
    buffer_set_name(&pos, "%s:vx", "other");
    EXPECT_TRUE(fake.has_label("mesh:vx"));
    EXPECT_STREQ(p->name, "other:vx");
    EXPECT_TRUE(fake.has_label("other:vx"));

    buffer_deinit(&pos);
    EXPECT_EQ(r->vbo, nullptr);
    // Finishing twice is allowed and deletes the GL buffer once. A bind after that makes no GL
    // calls.
    buffer_deinit(&pos);
    EXPECT_EQ(fake.count("glDeleteBuffers"), 1u);
    fake.clear();
    buffer_bind(&pos, 0);
    EXPECT_TRUE(fake.calls.empty());
    buffer_deinit(&tex);
}

TEST_F(render_gl, buffer_storage_failures)
{
    char data[8] = {};
    buffer_t b;
    // An empty buffer is turned down for its arguments. It leaves no GL object to delete, so the
    // single delete below belongs to the failed storage.
    EXPECT_EQ(buffer_init(&b, .renderer = &rt, .type = BUF_ARRAY, .data = data, .size = 0).err,
              CERR_INVALID_ARGUMENTS);
    fake.fail_buffer_storage = true;
    EXPECT_EQ(buffer_init(&b, .renderer = &rt, .type = BUF_ARRAY, .data = data, .size = 8).err,
              CERR_NOMEM);
    EXPECT_FALSE(buffer_loaded(&b));
    EXPECT_EQ(fake.count("glDeleteBuffers"), 1u);
}

// -- uniform buffers --------------------------------------------------------

class render_gl_ubo : public render_gl {
protected:
    uniform_buffer_t    ubt;
    // Set before the buffer is initialised, like the renderer pointer in the base class, so it
    // depends on the accessor giving the same address before and after.
    struct uniform_buffer *ubo = gl_uniform_buffer(&ubt);
    binding_points_t    bp;

    // The order matters: the buffer needs the renderer, storage needs an initialised buffer, and
    // binding needs the storage. The 20 byte block is rounded to 32, and both stages see it at
    // binding 3.
    void SetUp() override
    {
        render_gl::SetUp();
        ASSERT_FALSE(cerr_failed(uniform_buffer_init(&rt, &ubt, "block", 3)));
        ASSERT_FALSE(cerr_failed(uniform_buffer_data_alloc(&ubt, 20)));
        binding_points_init(&bp);
        binding_points_add(&bp, 0, 3);
        binding_points_add(&bp, 1, 3);
        ASSERT_FALSE(cerr_failed(uniform_buffer_bind(&ubt, &bp)));
    }

    void TearDown() override
    {
        // Must go before the base class, which checks that the renderer's list of uniform buffers
        // is empty.
        uniform_buffer_done(&ubt);
        render_gl::TearDown();
    }

    // Writes one float at the given offset. The same variable serves as offset and running size;
    // it is a copy, so the caller's offset stays as it was.
    cerr set(size_t off, float v)
    {
        return uniform_buffer_set(&ubt, DT_FLOAT, &off, &off, 1, &v);
    }

    // Reads the mapped storage directly: slot picks the frame's buffer, slice the copy within it.
    // The step of 256 holds because the block is smaller than the fake's alignment.
    float at(int slot, size_t slice, size_t off)
    {
        float v;
        memcpy(&v, (char *)ubo->maps[slot] + slice * 256 + off, sizeof(v));
        return v;
    }
};

TEST_F(render_gl_ubo, storage_sizes)
{
    EXPECT_EQ(ubo->size, 32u);
    // Slices of 256 bytes divide 1 GiB evenly, so the bound is the full 1073741824.
    EXPECT_EQ(ubo->capacity, 1073741824u);
    EXPECT_TRUE(fake.has_label("ubo:block.0"));
    EXPECT_TRUE(fake.has_label("ubo:block.2"));
    // Storage is made once. A second request is refused and the size from the first one stays.
    EXPECT_EQ(uniform_buffer_data_alloc(&ubt, 64).err, CERR_INVALID_OPERATION);
    EXPECT_EQ(ubo->size, 32u);

    // The block is rounded up to 16 and the slice to 256, then whole slices are fitted into 1 GiB.
    // For 1108 the size is 1120 and the slice 1280; 838860 of them fit, which gives 1073740800.
    struct { size_t block, size, capacity; } cases[] = {
        { 1108, 1120, 1073740800 }, { 12816, 12816, 1073738496 }, { 20, 32, 1073741824 },
    };
    for (auto &c : cases) {
        uniform_buffer_t u;
        uniform_buffer_init(&rt, &u, NULL, 1);
        ASSERT_FALSE(cerr_failed(uniform_buffer_data_alloc(&u, c.block)));
        EXPECT_EQ(gl_uniform_buffer(&u)->size, c.size);
        EXPECT_EQ(gl_uniform_buffer(&u)->capacity, c.capacity);
        EXPECT_STREQ(gl_uniform_buffer(&u)->name, "<unset>");
        uniform_buffer_done(&u);
    }
    EXPECT_TRUE(fake.has_label("ubo:<unset>.1"));
}

TEST_F(render_gl_ubo, bind_validation)
{
    uniform_buffer_t u;
    uniform_buffer_init(&rt, &u, "u", 2);
    binding_points_t b;
    binding_points_init(&b);
    // No stage has been added yet, so there is nowhere to bind to.
    EXPECT_EQ(uniform_buffer_bind(&u, &b).err, CERR_INVALID_ARGUMENTS);
    binding_points_add(&b, 0, 2);
    // The binding is fine now, but the buffer has no storage.
    EXPECT_EQ(uniform_buffer_bind(&u, &b).err, CERR_BUFFER_INCOMPLETE);
    binding_points_add(&b, 1, 32);
    EXPECT_EQ(uniform_buffer_bind(&ubt, &b).err, CERR_INVALID_ARGUMENTS);

    // A buffer whose storage failed in one slot is incomplete.
    fake.fail_buffer_storage = true;
    uniform_buffer_data_alloc(&u, 16);
    // Adding a stage also sets the binding, so this brings it back from 32 to 2.
    binding_points_add(&b, 1, 2);
    EXPECT_EQ(uniform_buffer_bind(&u, &b).err, CERR_BUFFER_INCOMPLETE);
    float v = 1;
    size_t off = 0;
    EXPECT_EQ(uniform_buffer_set(&u, DT_FLOAT, &off, &off, 1, &v).err, CERR_BUFFER_INCOMPLETE);
    uniform_buffer_done(&u);

    // Bindings past the cache are refused.
    uniform_buffer_t far;
    uniform_buffer_init(&rt, &far, "far", 40);
    binding_points_t fb;
    binding_points_init(&fb);
    binding_points_add(&fb, 0, 40);
    // This buffer has no storage either, yet the answer is about the arguments, so the range is
    // checked before the storage.
    EXPECT_EQ(uniform_buffer_bind(&far, &fb).err, CERR_INVALID_ARGUMENTS);
    uniform_buffer_done(&far);

    binding_points_done(&b);
    // Done resets the binding but leaves the stage mask, here bits 0 and 1, as it was.
    EXPECT_EQ(b.binding, -1);
    EXPECT_EQ(b.stages, 3);
}

TEST_F(render_gl_ubo, slices_within_a_frame)
{
    renderer_frame_begin(&rt);
    fake.clear();

    // Two writes without a draw share slice 0.
    set(0, 1);
    set(4, 2);
    uniform_buffer_update(&ubt, &bp);
    // The range starts at slice 0 and covers the block's 32 bytes, not the whole 256 byte slice.
    EXPECT_TRUE(fake.has("glBindBufferRange", { GL_UNIFORM_BUFFER, 3, ubo->bufs[0], 0, 32 }));
    EXPECT_EQ(at(0, 0, 0), 1);

    // A write after a draw takes slice 1, which starts as a copy.
    set(4, 5);
    EXPECT_EQ(ubo->slice, 1u);
    // The float at offset 0 was not written again, so its value can only come from the copy of
    // slice 0.
    EXPECT_EQ(at(0, 1, 0), 1);
    EXPECT_EQ(at(0, 1, 4), 5);
    // Slice 0 has to keep the old value, because a draw already recorded still reads it.
    EXPECT_EQ(at(0, 0, 4), 2);
    uniform_buffer_update(&ubt, &bp);
    EXPECT_TRUE(fake.has("glBindBufferRange", { GL_UNIFORM_BUFFER, 3, ubo->bufs[0], 256, 32 }));
    EXPECT_EQ(fake.count("glBindBufferRange"), 2u);

    // An update with nothing written sends nothing; a value the bound slice
    // already holds stays there, a new one moves on.
    uniform_buffer_update(&ubt, &bp);
    EXPECT_EQ(fake.count("glBindBufferRange"), 2u);
    set(4, 5);
    set(0, 1);
    // Both writes repeat what slice 1 holds. Moving on for them would use up slices without
    // changing what the shader sees.
    EXPECT_EQ(ubo->slice, 1u);
    set(4, 6);
    EXPECT_EQ(ubo->slice, 2u);
    EXPECT_EQ(at(0, 2, 4), 6);
    EXPECT_EQ(at(0, 1, 4), 5);

    // After a pipeline change the same range is bound again.
    uniform_buffer_update(&ubt, &bp);
    shader_t st;
    make_shader(&st);
    renderer_swapchain_begin(&rt);
    shader_use(&st, true);
    shader_unuse(&st, true);
    uniform_buffer_update(&ubt, &bp);
    // Two binds from before, one for slice 2, and one more for the same slice: the pipeline change
    // made the backend forget what was bound.
    EXPECT_EQ(fake.count("glBindBufferRange"), 4u);
    renderer_frame_end(&rt);
    shader_done(&st);
}

TEST_F(render_gl_ubo, first_value_is_carried)
{
    // Written before any frame: slice 0 of slot 0.
    set(0, 7);
    uniform_buffer_update(&ubt, &bp);
    set(4, 8);
    // The first slice must be carried even though it was written outside a frame.
    EXPECT_EQ(at(0, 1, 0), 7);

    // And into the next frame slot.
    uniform_buffer_update(&ubt, &bp);
    // Ending the frame moves to slot 1, whose slice 0 receives the current values.
    frame();
    EXPECT_EQ(ubo->slice, 0u);
    EXPECT_EQ(at(1, 0, 0), 7);
    EXPECT_EQ(at(1, 0, 4), 8);
    set(0, 9);
    // The carried slice has not been bound yet, so the write goes into it directly instead of
    // taking a new one.
    EXPECT_EQ(at(1, 0, 0), 9);
    uniform_buffer_update(&ubt, &bp);
    EXPECT_EQ(fake.last("glBindBufferRange")->args[2], ubo->bufs[1]);
}

TEST_F(render_gl_ubo, stage_masks)
{
    // Bits 0 and 1 are the stages that get a bind. A mask with neither of them sends nothing.
    struct { int stages; bool sent; } cases[] = {
        { 1, true }, { 2, true }, { 3, true }, { 4, false }, { 8, false }, { 0, false },
    };
    for (auto &c : cases) {
        binding_points_t b = { .binding = 3, .stages = c.stages };
        set(0, (float)c.stages);
        fake.clear();
        uniform_buffer_update(&ubt, &b);
        EXPECT_EQ(fake.count("glBindBufferRange"), c.sent ? 1u : 0u) << c.stages;
        // Set even when no bind was sent, so the next write moves to another slice in every case.
        EXPECT_TRUE(ubo->used);
    }
}

// A slot starts with a few slices and doubles when a frame binds more: the
// new buffer is bound from then on, the old one keeps what the draws already
// recorded read until the slot's frame comes round again.
TEST_F(render_gl_ubo, slices_grow)
{
    GLuint first = ubo->bufs[0];
    // Writes and binds exactly as many slices as the slot starts with, which must not make it grow
    // yet.
    for (int i = 0; i < UBO_SLICES_FIRST; i++) {
        ASSERT_FALSE(cerr_failed(set(0, (float)i)));
        uniform_buffer_update(&ubt, &bp);
    }
    EXPECT_EQ(ubo->slices[0], (size_t)UBO_SLICES_FIRST);
    EXPECT_EQ(ubo->bufs[0], first);

    // The write after the last slice was bound doubles the storage.
    ASSERT_FALSE(cerr_failed(set(0, UBO_SLICES_FIRST)));
    EXPECT_EQ(ubo->slices[0], (size_t)UBO_SLICES_FIRST * 2);
    EXPECT_NE(ubo->bufs[0], first);
    // Draws recorded so far still read the old buffer, so it has to outlive the growth.
    EXPECT_FALSE(fake.has("glDeleteBuffers", { 1, first }));
    uniform_buffer_update(&ubt, &bp);
    EXPECT_TRUE(fake.has("glBindBufferRange", { GL_UNIFORM_BUFFER, 3, ubo->bufs[0],
                                                256 * UBO_SLICES_FIRST, 32 }));
    // Every old slice keeps its own value, so growing neither moved nor cleared what was there.
    ASSERT_EQ(fake.buffers.count(first), 1u);
    for (int i = 0; i < UBO_SLICES_FIRST; i++) {
        float v;
        memcpy(&v, fake.buffers[first].data() + 256 * i, sizeof(v));
        EXPECT_EQ(v, i);
    }
    // Slice numbers carry on after the growth, so the new buffer is first used at the position
    // just past the old one's end.
    EXPECT_EQ(at(0, UBO_SLICES_FIRST, 0), UBO_SLICES_FIRST);

    // The next slice starts as a copy of the latest, in the new storage.
    set(4, 3);
    EXPECT_EQ(at(0, UBO_SLICES_FIRST + 1, 0), UBO_SLICES_FIRST);
    EXPECT_EQ(at(0, UBO_SLICES_FIRST + 1, 4), 3);
    // The other slots keep their size until their own frames need more.
    EXPECT_EQ(ubo->slices[1], (size_t)UBO_SLICES_FIRST);

    // Slot 0 comes round again: the old buffer goes, the grown one stays.
    GLuint grown = ubo->bufs[0];
    // The old buffer is still there before each of these frames and goes only when the ring is
    // back at slot 0, after the frame that used it is known to be done.
    for (int i = 0; i < FRAMES_IN_FLIGHT; i++) {
        EXPECT_EQ(fake.buffers.count(first), 1u) << i;
        frame();
    }
    EXPECT_TRUE(fake.has("glDeleteBuffers", { 1, first }));
    EXPECT_EQ(ubo->bufs[0], grown);
    EXPECT_EQ(darray_count(r->ubo_retired[0]), 0u);
    // The last values reached slot 0 again by way of the other two slots.
    EXPECT_EQ(at(0, 0, 4), 3);
}

// A frame binds as many slices as it draws, each with its own values: every
// bound range still holds what was written for it at the frame's end.
TEST_F(render_gl_ubo, every_draw_keeps_its_values)
{
    const int draws = 5000;
    renderer_frame_begin(&rt);
    std::vector<std::pair<GLuint, size_t>> bound;
    for (int i = 0; i < draws; i++) {
        ASSERT_FALSE(cerr_failed(set(0, (float)i))) << i;
        uniform_buffer_update(&ubt, &bp);
        // Remembers buffer and offset of each bind, because growing changes the buffer part way
        // through.
        bound.emplace_back(fake.last("glBindBufferRange")->args[2],
                           (size_t)fake.last("glBindBufferRange")->args[3]);
        // Keeps the record short; the bind just read is the only one needed.
        fake.clear();
    }
    EXPECT_GE(ubo->slices[0], (size_t)draws);
    for (int i = 0; i < draws; i++) {
        auto it = fake.buffers.find(bound[(size_t)i].first);
        // Buffers replaced by a larger one within the frame must still exist while the frame is
        // open.
        ASSERT_NE(it, fake.buffers.end()) << i;
        float v;
        memcpy(&v, it->second.data() + bound[(size_t)i].second, sizeof(v));
        ASSERT_EQ(v, i);
    }
    renderer_frame_end(&rt);
}

// Storage that cannot grow, at its bound or refused by the driver, refuses
// the write and writes nothing past itself; the next frame starts over.
TEST_F(render_gl_ubo, slices_run_out)
{
    for (bool driver : { false, true }) {
        SCOPED_TRACE(driver ? "driver refuses" : "at the bound");
        // The frame at the end of the first round moves the ring on, so the second round works on
        // another slot.
        int slot = r->frame_idx;
        size_t have = ubo->slices[slot];
        // Lowering the bound to what the slot already has leaves no room to grow. It is put back
        // at the end of the round, so that in the second one only the driver can refuse.
        size_t saved = ubo->capacity;
        if (!driver)
            ubo->capacity = have * 256;
        for (size_t i = 0; i < have; i++) {
            ASSERT_FALSE(cerr_failed(set(0, (float)i)));
            uniform_buffer_update(&ubt, &bp);
        }
        // Switched on for the one write that needs to grow, and off again before anything else
        // asks for storage.
        fake.fail_buffer_storage = driver;
        cerr err = set(0, -1);
        fake.fail_buffer_storage = false;
        EXPECT_EQ(err.err, CERR_NOMEM);
        // The refused write leaves slice, count, stored value and write pointer where they were,
        // so the last bound values stay intact.
        EXPECT_EQ(ubo->slice, have - 1);
        EXPECT_EQ(ubo->slices[slot], have);
        EXPECT_EQ(at(slot, have - 1, 0), (float)(have - 1));
        EXPECT_EQ(ubo->data, (char *)ubo->maps[slot] + (have - 1) * 256);

        frame();
        // No update follows, so this slice counts as unbound and the second round again starts
        // filling at slice 0.
        EXPECT_FALSE(cerr_failed(set(0, 5)));
        EXPECT_EQ(ubo->slice, 0u);
        ubo->capacity = saved;
    }
}

// -- textures ---------------------------------------------------------------

class render_gl_tex : public render_gl {
protected:
    texture_t tex = {};
    struct texture *t = gl_texture(&tex);
};

TEST_F(render_gl_tex, make_and_load)
{
    ASSERT_FALSE(cerr_failed(texture_init(&tex, .renderer = &rt, .wrap = TEX_WRAP_REPEAT,
                                          .min_filter = TEX_FLT_NEAREST)));
    EXPECT_EQ(t->layers, 1u);
    EXPECT_TRUE(fake.has("glSamplerParameteri", { t->sampler, GL_TEXTURE_WRAP_S, GL_REPEAT }));
    EXPECT_TRUE(fake.has("glSamplerParameteri", { t->sampler, GL_TEXTURE_MIN_FILTER, GL_NEAREST }));
    // The filter was left at zero, which means linear.
    EXPECT_TRUE(fake.has("glSamplerParameteri", { t->sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR }));
    EXPECT_TRUE(fake.has("glSamplerParameterfv", { t->sampler, GL_TEXTURE_BORDER_COLOR, 1 }));
    // The sampler exists from the start but the image does not, so the id is 0 until a load
    // succeeds. A null texture has id 0 as well.
    EXPECT_EQ(texture_id(&tex), 0u);
    EXPECT_EQ(texture_id(NULL), 0u);

    // Named before the image exists: labelled when it is made.
    texture_set_name(&tex, "early %d", 1);
    ASSERT_FALSE(cerr_failed(texture_load(&tex, TEX_FMT_RGB16F, 4, 2, NULL)));
    EXPECT_TRUE(texture_loaded(&tex));
    // Three component half floats are stored with four. That works here because no pixels are
    // given; with pixels the same format is refused.
    EXPECT_EQ(t->format, TEX_FMT_RGBA16F);
    EXPECT_EQ(texture_id(&tex), t->texture);
    EXPECT_TRUE(fake.has("glTextureStorage2D", { t->texture, 1, GL_RGBA16F, 4, 2 }));
    EXPECT_TRUE(fake.has_label("early 1"));
    texture_set_name(&tex, "late");
    EXPECT_TRUE(fake.has_label("late"));

    // One image per texture.
    EXPECT_EQ(texture_load(&tex, TEX_FMT_RGBA8, 4, 2, NULL).err, CERR_INVALID_OPERATION);

    unsigned int w, h;
    texture_get_dimesnions(&tex, &w, &h);
    EXPECT_EQ(w, 4u);
    EXPECT_EQ(h, 2u);
    EXPECT_FALSE(cerr_failed(texture_resize(&tex, 4, 2)));
    // Takes the new size into the struct but makes no new image: the storage count below is still
    // 1.
    EXPECT_FALSE(cerr_failed(texture_resize(&tex, 8, 8)));
    EXPECT_EQ(t->width, 8);
    EXPECT_EQ(fake.count("glTextureStorage2D"), 1u);

    texture_deinit(&tex);
    EXPECT_FALSE(texture_loaded(&tex));
    // Without an image there is nothing to resize.
    EXPECT_EQ(texture_resize(&tex, 1, 1).err, CERR_TEXTURE_NOT_LOADED);
    EXPECT_EQ(fake.count("glDeleteTextures"), 1u);
    EXPECT_EQ(fake.count("glDeleteSamplers"), 1u);
}

TEST_F(render_gl_tex, rgb8_widened)
{
    struct { texture_format in, out; GLenum internal; } cases[] = {
        { TEX_FMT_RGB8, TEX_FMT_RGBA8, GL_RGBA8 },
        { TEX_FMT_RGB8_SRGB, TEX_FMT_RGBA8_SRGB, GL_SRGB8_ALPHA8 },
    };
    for (auto &c : cases) {
        unsigned char px[6] = { 1, 2, 3, 4, 5, 6 };
        ASSERT_FALSE(cerr_failed(texture_init(&tex, .renderer = &rt)));
        ASSERT_FALSE(cerr_failed(texture_load(&tex, c.in, 2, 1, px)));
        EXPECT_EQ(t->format, c.out);
        // An opaque alpha byte is put after every three source bytes, so 6 bytes become 8.
        std::vector<unsigned char> want = { 1, 2, 3, 255, 4, 5, 6, 255 };
        EXPECT_EQ(fake.last_upload, want);
        EXPECT_TRUE(fake.has("glTextureStorage2D", { t->texture, 1, c.internal, 2, 1 }));
        EXPECT_TRUE(fake.has("glPixelStorei", { GL_UNPACK_ALIGNMENT, 1 }));
        // The same texture_t is set up again in the next round, so its image and sampler have to
        // go first.
        texture_deinit(&tex);
    }
}

TEST_F(render_gl_tex, refused_loads)
{
    float px[12] = {};
    ASSERT_FALSE(cerr_failed(texture_init(&tex, .renderer = &rt)));
    // Only 8-bit three component data is widened. For floats and drawable formats pixels are
    // refused outright.
    EXPECT_EQ(texture_load(&tex, TEX_FMT_RGB32F, 2, 2, px).err, CERR_NOT_SUPPORTED);
    EXPECT_EQ(texture_load(&tex, TEX_FMT_RGB16F, 2, 2, px).err, CERR_NOT_SUPPORTED);
    EXPECT_EQ(texture_load(&tex, TEX_FMT_BGRA8, 2, 2, px).err, CERR_NOT_SUPPORTED);
    EXPECT_EQ(texture_load(&tex, TEX_FMT_MAX, 2, 2, NULL).err, CERR_INVALID_ARGUMENTS);
    EXPECT_FALSE(texture_loaded(&tex));
    EXPECT_EQ(texture_id(&tex), 0u);
    // The size is noted before the format is checked, so it stays behind even after a refusal.
    EXPECT_EQ(t->width, 2);
    EXPECT_EQ(fake.count("glCreateTextures"), 0u);

    fake.fail_texture_storage = true;
    EXPECT_EQ(texture_load(&tex, TEX_FMT_RGBA8, 2, 2, NULL).err, CERR_NOMEM);
    // Here the name had been created before the storage failed, so it is given back.
    EXPECT_EQ(fake.count("glDeleteTextures"), 1u);
    EXPECT_FALSE(texture_loaded(&tex));
    // The sampler is made by texture_init and survives a failed load. Finishing a texture in that
    // state says so in the log.
    std::string err = capture_stderr([&] { texture_deinit(&tex); });
    EXPECT_NE(err.find("unloaded texture has a sampler: '(null)'\n"), std::string::npos) << err;

    // Kinds outside the tables are refused, not trapped.
    EXPECT_EQ(texture_init(&tex, .renderer = &rt, .type = (texture_type)7).err, CERR_OK);
    // An unknown kind passes texture_init and is caught at the load, while wrap and filter values
    // are checked right away, since the sampler is made from them.
    EXPECT_EQ(texture_load(&tex, TEX_FMT_RGBA8, 2, 2, NULL).err, CERR_INVALID_ARGUMENTS);
    capture_stderr([&] { texture_deinit(&tex); });
    EXPECT_EQ(texture_init(&tex, .renderer = &rt, .wrap = (texture_wrap)9).err,
              CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(texture_init(&tex, .renderer = &rt, .mag_filter = (texture_filter)2).err,
              CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(texture_init(&tex, .wrap = TEX_CLAMP_EDGE).err, CERR_INVALID_ARGUMENTS);
}

TEST_F(render_gl_tex, kinds_of_image)
{
    // Enough for the largest case, 16 * 16 * 16 texels of four floats; the other loads read only
    // the start of it.
    std::vector<float> px(16 * 16 * 16 * 4, 0.5f);
    ASSERT_FALSE(cerr_failed(texture_init(&tex, .renderer = &rt, .type = TEX_3D, .layers = 16)));
    ASSERT_FALSE(cerr_failed(texture_load(&tex, TEX_FMT_RGBA32F, 16, 16, px.data())));
    EXPECT_TRUE(fake.has("glTextureSubImage3D",
                         { t->texture, 0, 0, 0, 0, 16, 16, 16, GL_RGBA, GL_FLOAT }));
    EXPECT_EQ(fake.last_upload.size(), 16u * 16 * 16 * 16);
    EXPECT_FALSE(texture_is_array(&tex));
    texture_deinit(&tex);

    ASSERT_FALSE(cerr_failed(texture_init(&tex, .renderer = &rt, .type = TEX_2DARR, .layers = 4)));
    ASSERT_FALSE(cerr_failed(texture_load(&tex, TEX_FMT_RGBA32F, 16, 16, px.data())));
    EXPECT_TRUE(texture_is_array(&tex));
    // An array gets its pixels in the first layer only, so the depth of the upload is 1 and not 4,
    // while the volume above is filled completely.
    EXPECT_TRUE(fake.has("glTextureSubImage3D",
                         { t->texture, 0, 0, 0, 0, 16, 16, 1, GL_RGBA, GL_FLOAT }));
    texture_deinit(&tex);

    ASSERT_FALSE(cerr_failed(texture_init(&tex, .renderer = &rt, .type = TEX_1D)));
    ASSERT_FALSE(cerr_failed(texture_load(&tex, TEX_FMT_R8, 8, 1, px.data())));
    EXPECT_TRUE(fake.has("glTextureStorage1D", { t->texture, 1, GL_R8, 8 }));
    texture_deinit(&tex);

    ASSERT_FALSE(cerr_failed(texture_init(&tex, .renderer = &rt, .multisampled = true,
                                          .render_target = true)));
    // Multisampled images cannot take pixels. The refusal leaves the texture unloaded, so the load
    // without pixels can follow.
    EXPECT_EQ(texture_load(&tex, TEX_FMT_RGBA8, 8, 8, px.data()).err, CERR_NOT_SUPPORTED);
    ASSERT_FALSE(cerr_failed(texture_load(&tex, TEX_FMT_RGBA8, 8, 8, NULL)));
    EXPECT_TRUE(texture_is_multisampled(&tex));
    // Four samples are used when none are asked for.
    EXPECT_TRUE(fake.has("glTextureStorage2DMultisample", { t->texture, 4, GL_RGBA8, 8, 8, 1 }));
    texture_deinit(&tex);
}

TEST_F(render_gl_tex, bind_cache)
{
    ASSERT_FALSE(cerr_failed(texture_init(&tex, .renderer = &rt)));
    ASSERT_FALSE(cerr_failed(texture_load(&tex, TEX_FMT_RGBA8, 1, 1, NULL)));
    fbo_t *fbo = make_fbo();

    fbo_prepare(fbo);
    fake.clear();
    texture_bind(&tex, 3);
    texture_bind(&tex, 3);
    // The second bind finds texture and sampler already in slot 3 and sends nothing.
    EXPECT_EQ(fake.count("glBindTextureUnit"), 1u);
    EXPECT_EQ(fake.count("glBindSampler"), 1u);
    EXPECT_TRUE(fake.has("glBindTextureUnit", { 3, t->texture }));
    fbo_done(fbo, 16, 16);

    fbo_prepare(fbo);
    texture_bind(&tex, 3);
    // Starting a pass makes the backend forget the slots, so the same bind is sent again.
    EXPECT_EQ(fake.count("glBindTextureUnit"), 2u);
    EXPECT_EQ(fake.count("glBindSampler"), 2u);

    // Slots past the cache are refused.
    std::string err = capture_stderr([&] { texture_bind(&tex, 32); });
    EXPECT_NE(err.find("texture slot 32 out of range"), std::string::npos) << err;
    EXPECT_EQ(fake.count("glBindTextureUnit"), 2u);

    // GL hands a released name out again: the cache must not vouch for it.
    GLuint old = t->texture;
    texture_deinit(&tex);
    texture_t other;
    ASSERT_FALSE(cerr_failed(texture_init(&other, .renderer = &rt)));
    // Wound back after texture_init, so the sampler takes a new name and the image gets the one
    // just released.
    fake.next_name = old;
    ASSERT_FALSE(cerr_failed(texture_load(&other, TEX_FMT_RGBA8, 1, 1, NULL)));
    ASSERT_EQ(gl_texture(&other)->texture, old);
    fake.clear();
    texture_bind(&other, 3);
    // The slot last saw this same number. Only because finishing the old texture cleared the entry
    // is the new one bound.
    EXPECT_EQ(fake.count("glBindTextureUnit"), 1u);
    EXPECT_EQ(fake.count("glBindSampler"), 1u);

    fbo_done(fbo, 16, 16);
    texture_deinit(&other);
    fbo_put(fbo);
}

TEST_F(render_gl_tex, clone_and_done)
{
    ASSERT_FALSE(cerr_failed(texture_init(&tex, .renderer = &rt)));
    ASSERT_FALSE(cerr_failed(texture_load(&tex, TEX_FMT_RGBA8, 2, 2, NULL)));
    texture_set_name(&tex, "text");
    GLuint image = t->texture;

    // Embedded textures are left alone.
    std::string err = capture_stderr([&] { texture_done(&tex); });
    EXPECT_EQ(err, "");
    EXPECT_TRUE(texture_loaded(&tex));

    // The image moves to the clone, and the source is left empty. That is why its id reads 0 and
    // finishing it makes no noise.
    texture_t *clone = texture_clone(&tex);
    ASSERT_NE(clone, nullptr);
    EXPECT_FALSE(texture_loaded(&tex));
    EXPECT_EQ(texture_id(&tex), 0u);
    EXPECT_EQ(texture_id(clone), image);
    EXPECT_STREQ(gl_texture(clone)->name, "text");
    EXPECT_FALSE(gl_texture(clone)->render_target);
    EXPECT_EQ(gl_texture(clone)->ref.count, 1);
    err = capture_stderr([&] { texture_deinit(&tex); });
    EXPECT_EQ(err, "");

    // With another holder the last put logs and leaves it to that holder.
    ref_get(gl_texture(clone));
    // Gives up this holder's reference although one remains. The number in the message is the
    // count of references left.
    err = capture_stderr([&] { texture_done(clone); });
    EXPECT_NE(err.find("error: 'struct texture': 1\n"), std::string::npos) << err;
    EXPECT_TRUE(texture_loaded(clone));
    EXPECT_EQ(fake.count("glDeleteTextures"), 0u);

    texture_done(clone);
    EXPECT_TRUE(fake.has("glDeleteTextures", { 1, image }));

    ASSERT_FALSE(cerr_failed(texture_init(&tex, .renderer = &rt)));
    ASSERT_FALSE(cerr_failed(texture_load(&tex, TEX_FMT_RGBA8, 2, 2, NULL)));
    // Makes the allocation inside the clone fail; -1 switches that off again. The source must keep
    // its image when the move does not happen.
    mem_fail_inject(0);
    EXPECT_EQ(texture_clone(&tex), nullptr);
    mem_fail_inject(-1);
    EXPECT_TRUE(texture_loaded(&tex));
    texture_deinit(&tex);
}

// -- attachments ------------------------------------------------------------

TEST(render_attachment, counts_and_names)
{
    // Bits 0 to 7 are colour buffers, 8 the depth buffer, 16 to 23 colour textures and 24 the
    // depth texture. Counts reach to the highest bit set: 0x50000 has bits 16 and 18, so it counts
    // as three textures.
    struct {
        uint64_t mask;
        int buffers, textures, color;
        const char *name;
    } cases[] = {
        { 0, 0, 0, -1, "implement me" },
        { 0x10000, 0, 1, 0, "color texture0" },
        { 0x800000, 0, 8, 7, "color texture7" },
        { 0x80, 8, 0, 7, "color buffer7" },
        { 0x4 | 0x200000, 3, 6, 2, "color buffer2" },
        { 0x10000 | 0x1000000, 0, 1, 0, "color texture0" },
        { 0x100, 0, 0, -1, "depth buffer" },
        { 0x1000000, 0, 0, -1, "depth texture" },
        { 0x200, 0, 0, -1, "implement me" },
        { 0x50000, 0, 3, 2, "color texture2" },
    };

    for (auto &c : cases) {
        fbo_attachment a = {};
        a.mask = c.mask;
        SCOPED_TRACE(c.mask);
        EXPECT_EQ(fa_nr_color_buffer(a), c.buffers);
        EXPECT_EQ(fa_nr_color_texture(a), c.textures);
        // The highest colour attachment, buffers before textures: 0x4 with 0x200000 gives 2, not
        // 5. Without any colour it is -1.
        EXPECT_EQ(fbo_attachment_color(a), c.color);
        EXPECT_STREQ(fbo_attachment_string(a), c.name);
    }

    // The byte and bit views are the same number.
    fbo_attachment a = {};
    a.color_textures = 1;
    a.depth_textures = 1;
    EXPECT_EQ(a.mask, 0x1010000u);
    fbo_attachment b = {};
    b.color_texture0 = 1;
    b.depth_texture = 1;
    EXPECT_EQ(a.mask, b.mask);
    // Clearing the whole union first matters, or the bits set through the other view would stay.
    b = {};
    b.depth_buffer = 1;
    EXPECT_EQ(b.mask, 0x100u);
    EXPECT_EQ(b.depth_buffers, 1);

    EXPECT_TRUE(fbo_texture_supported(TEX_FMT_RGBA8));
    EXPECT_TRUE(fbo_texture_supported(TEX_FMT_BGRA10_XR));
    EXPECT_FALSE(fbo_texture_supported(TEX_FMT_MAX));
}

TEST(render_formats_gl, triples_and_rows)
{
    for (int f = 0; f < TEX_FMT_MAX; f++) {
        SCOPED_TRACE(f);
        struct gl_format gf = gl_texture_format((texture_format)f);
        EXPECT_NE(gf.internal, 0u);
        texture_format back = gl_texture_format_from_triple(gf.internal, gf.format, gf.type);
        // Three component formats share the GL triple of their four component partner, so the way
        // back gives the partner. It works as f - 1 only while each partner stands directly before
        // it in the enum.
        if (texture_format_needs_alpha((texture_format)f))
            EXPECT_EQ((int)back, f - 1);
        else
            EXPECT_EQ((int)back, f);
    }
    EXPECT_EQ(gl_texture_format(TEX_FMT_MAX).internal, 0u);

    // 24-bit depth travels in 4 byte words, so 10 texels take 40 bytes even though the format
    // table gives 3 per component. Three component rows are counted as widened, 5 * 4 = 20.
    EXPECT_EQ(gl_row_bytes(TEX_FMT_DEPTH24F, 10), 40);
    EXPECT_EQ(gl_row_bytes(TEX_FMT_RGB8, 5), 20);
    EXPECT_EQ(gl_row_bytes(TEX_FMT_RGB32F, 1), 16);
    EXPECT_EQ(gl_row_bytes(TEX_FMT_R8, 7), 7);
    EXPECT_EQ(gl_row_bytes(TEX_FMT_BGRA8, 7), 0);
    EXPECT_TRUE(texture_format_supported(TEX_FMT_RGBA32F));

    EXPECT_EQ(gl_compare_function(DEPTH_FUNC_LESS_OR_EQUAL), (GLenum)GL_LEQUAL);
    EXPECT_EQ(gl_compare_function(DEPTH_FUNC_ALWAYS), (GLenum)GL_ALWAYS);
    // A comparison that is not known falls back to always, where unknown draw and index types
    // below end the process instead.
    EXPECT_EQ(gl_compare_function((depth_func)12), (GLenum)GL_ALWAYS);
    EXPECT_EQ(gl_draw_type(DRAW_TYPE_TRIANGLE_STRIP), (GLenum)GL_TRIANGLE_STRIP);
    EXPECT_EQ(gl_draw_type(DRAW_TYPE_POINTS), (GLenum)GL_POINTS);
    EXPECT_EQ(gl_idx_type(DT_USHORT), (GLenum)GL_UNSIGNED_SHORT);
    EXPECT_DEATH(gl_draw_type(2), "unreachable");
    EXPECT_DEATH(gl_idx_type(DT_FLOAT), "unreachable");
    EXPECT_STREQ(gl_error_string(GL_INVALID_ENUM), "GL_INVALID_ENUM");
}

// -- framebuffers -----------------------------------------------------------

TEST_F(render_gl, fbo_defaults)
{
    fbo_t *fbo = make_fbo(256, 128);
    ASSERT_NE(fbo, nullptr);
    EXPECT_EQ(fbo->attachment_config.mask, 0x10000u);
    ASSERT_NE(fbo->color_config, nullptr);
    EXPECT_EQ(fbo->color_config[0].format, TEX_FMT_RGBA8);
    EXPECT_EQ(fbo->color_config[0].load_action, FBOLOAD_LOAD);
    EXPECT_STREQ(fbo->name, "<unset>");
    EXPECT_TRUE(fake.has_label("<unset>:rt0"));
    EXPECT_EQ(fbo_width(fbo), 256u);
    EXPECT_EQ(fbo_height(fbo), 128u);
    EXPECT_FALSE(fbo_is_multisampled(fbo));

    fbo_attachment c0 = {}, d = {};
    c0.color_textures = 1;
    d.depth_textures = 1;
    texture_t *tex = fbo_texture(fbo, c0);
    // The texture is embedded in the framebuffer and not a separate object, so it lives exactly as
    // long as the framebuffer does.
    ASSERT_EQ(tex, &fbo->color_tex[0]);
    EXPECT_TRUE(fake.has("glTextureStorage2D", { gl_texture(tex)->texture, 1, GL_RGBA8, 256, 128 }));
    EXPECT_TRUE(fake.has("glNamedFramebufferTexture",
                         { fbo->fb, GL_COLOR_ATTACHMENT0, gl_texture(tex)->texture, 0 }));
    EXPECT_TRUE(fbo_attachment_valid(fbo, c0));
    EXPECT_FALSE(fbo_attachment_valid(fbo, d));
    // For depth the embedded texture is returned even when there is none, so the caller has to ask
    // whether it is loaded. Missing colour gives null, as the next test shows.
    EXPECT_EQ(fbo_texture(fbo, d), &fbo->depth_tex);
    EXPECT_FALSE(texture_loaded(fbo_texture(fbo, d)));
    EXPECT_EQ(fbo_attachment_format(fbo, c0), TEX_FMT_RGBA8);
    std::string err = capture_stderr([&] { EXPECT_EQ(fbo_attachment_format(fbo, d), TEX_FMT_MAX); });
    EXPECT_NE(err.find("invalid attachment 'depth texture'\n"), std::string::npos) << err;
    fbo_put(fbo);
}

TEST_F(render_gl, fbo_attachment_sets)
{
    // Colour textures 0 and 2 make 0, 1 and 2; the pipelines see three.
    fbo_attconfig three[3] = {};
    // The gap at texture 1 is filled too, so its configuration counts although its bit is not set
    // in the mask.
    three[1].format = TEX_FMT_RGB16F;
    fbo_t *fbo = make_fbo(8, 8, 0x50000, three, {}, "gbuf");
    EXPECT_TRUE(texture_loaded(&fbo->color_tex[1]));
    EXPECT_TRUE(texture_loaded(&fbo->color_tex[2]));
    EXPECT_EQ(fbo->color_config[1].format, TEX_FMT_RGBA16F);
    // The configurations are copied. Widening changes the framebuffer's own copy and not the
    // caller's array.
    EXPECT_EQ(three[1].format, TEX_FMT_RGB16F);
    fbo_attachment c1 = {};
    c1.color_texture1 = 1;
    EXPECT_EQ(fbo_texture_format(fbo, c1), TEX_FMT_RGBA16F);
    EXPECT_TRUE(fake.has("glNamedFramebufferDrawBuffers", { fbo->fb, 3 }));
    EXPECT_TRUE(fake.has_label("gbuf:rt2"));
    fbo_put(fbo);

    // Depth only.
    fbo_attconfig depth = { .format = TEX_FMT_DEPTH32F };
    fbo = make_fbo(8, 8, 0x1000000, NULL, depth, "shadow");
    EXPECT_EQ(fbo->color_config, nullptr);
    texture_t *dt = &fbo->depth_tex;
    EXPECT_TRUE(texture_loaded(dt));
    EXPECT_TRUE(fake.has_label("shadow:depth"));
    // Outside the map a lookup reads the border, and depth values are not blended between texels.
    EXPECT_EQ(gl_texture(dt)->opts.wrap, TEX_CLAMP_BORDER);
    EXPECT_EQ(gl_texture(dt)->opts.min_filter, TEX_FLT_NEAREST);
    EXPECT_TRUE(fake.has("glNamedFramebufferTexture",
                         { fbo->fb, GL_DEPTH_ATTACHMENT, gl_texture(dt)->texture, 0 }));
    // With no colour attached, drawing to colour is switched off explicitly.
    EXPECT_TRUE(fake.has("glNamedFramebufferDrawBuffer", { fbo->fb, GL_NONE }));
    fbo_attachment c0 = {};
    c0.color_textures = 1;
    EXPECT_EQ(fbo_texture(fbo, c0), nullptr);
    // Asking for a colour format that does not exist gives the default one here and not an error.
    EXPECT_EQ(fbo_texture_format(fbo, c0), TEX_FMT_RGBA8);
    fbo_put(fbo);

    // Layers make arrays of both kinds.
    fbo_attconfig color = {};
    cres(fbo_t *) res = fbo_new(.renderer = &rt, .width = 8, .height = 8, .layers = 4,
                                .attachment_config = { .mask = 0x1010000 },
                                .color_config = &color, .depth_config = depth);
    ASSERT_FALSE(cerr_failed(res.err));
    EXPECT_EQ(gl_texture(&res.val->color_tex[0])->target, (GLenum)GL_TEXTURE_2D_ARRAY);
    EXPECT_EQ(gl_texture(&res.val->depth_tex)->target, (GLenum)GL_TEXTURE_2D_ARRAY);
    EXPECT_TRUE(fake.has("glTextureStorage3D",
                         { gl_texture(&res.val->depth_tex)->texture, 1, GL_DEPTH_COMPONENT32F, 8, 8, 4 }));
    // Drawn into one layer at a time: the first, unless told otherwise.
    EXPECT_TRUE(fake.has("glNamedFramebufferTextureLayer",
                         { res.val->fb, GL_COLOR_ATTACHMENT0, gl_texture(&res.val->color_tex[0])->texture, 0, 0 }));
    EXPECT_TRUE(fake.has("glNamedFramebufferTextureLayer",
                         { res.val->fb, GL_DEPTH_ATTACHMENT, gl_texture(&res.val->depth_tex)->texture, 0, 0 }));
    fbo_put(res.val);

    // Without configurations every colour texture gets the zero one.
    fbo = make_fbo(8, 8, 0x30000);
    EXPECT_EQ(fbo->nr_color_config, 2);
    EXPECT_EQ(fbo->color_config[1].format, TEX_FMT_RGBA8);
    fbo_put(fbo);
}

TEST_F(render_gl, fbo_refusals)
{
    EXPECT_EQ(fbo_new(.renderer = &rt, .width = 0, .height = 8).err.err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(fbo_new(.renderer = &rt, .width = 8, .height = 0).err.err, CERR_INVALID_ARGUMENTS);
    // A refused framebuffer must not keep an id, since there are only 1024.
    EXPECT_EQ(bitmap_find_first_set(&r->fbo_ids).err.err, CERR_NOT_FOUND);

    // A colour texture past the configurations the buffers give.
    fbo_attconfig one = {};
    // The one colour buffer means one configuration is read from the array, but texture bit 17 is
    // the second texture and would need another.
    EXPECT_EQ(fbo_new(.renderer = &rt, .width = 8, .height = 8,
                      .attachment_config = { .mask = 0x1 | 0x20000 }, .color_config = &one)
                  .err.err,
              CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(bitmap_find_first_set(&r->fbo_ids).err.err, CERR_NOT_FOUND);

    // GL says the attachments do not go together.
    fake.fb_status = GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT;
    std::string err = capture_stderr([&] {
        EXPECT_EQ(fbo_new(.renderer = &rt, .width = 8, .height = 8, .name = "odd").err.err,
                  CERR_FRAMEBUFFER_INCOMPLETE);
    });
    EXPECT_NE(err.find("framebuffer 'odd' incomplete"), std::string::npos) << err;
    EXPECT_EQ(bitmap_find_first_set(&r->fbo_ids).err.err, CERR_NOT_FOUND);
    // Only this attempt got as far as a GL framebuffer, and it is deleted again.
    EXPECT_EQ(fake.count("glDeleteFramebuffers"), 1u);
    fake.fb_status = GL_FRAMEBUFFER_COMPLETE;

    // A texture that cannot be made fails the framebuffer with its error.
    fake.fail_texture_storage = true;
    EXPECT_EQ(fbo_new(.renderer = &rt, .width = 8, .height = 8).err.err, CERR_NOMEM);
    fake.fail_texture_storage = false;
}

TEST_F(render_gl, fbo_ids)
{
    std::vector<fbo_t *> all;
    for (int i = 0; i < 1024; i++) {
        cres(fbo_t *) res = fbo_new(.renderer = &rt, .width = 1, .height = 1);
        ASSERT_FALSE(cerr_failed(res.err));
        // Ids are handed out from the lowest free one, so in an empty renderer they simply count
        // up.
        EXPECT_EQ(res.val->id, (unsigned int)i);
        all.push_back(res.val);
    }
    EXPECT_EQ(fbo_new(.renderer = &rt, .width = 1, .height = 1).err.err, CERR_NOT_FOUND);

    // Freed in the order 5, 3, and still 3 is handed out next: the lowest id wins, not the one
    // freed last or first.
    fbo_put(all[5]);
    fbo_put(all[3]);
    cres(fbo_t *) res = fbo_new(.renderer = &rt, .width = 1, .height = 1);
    EXPECT_EQ(res.val->id, 3u);
    all[3] = res.val;
    all[5] = NULL;
    for (fbo_t *f : all)
        if (f)
            fbo_put(f);
}

TEST_F(render_gl, fbo_passes)
{
    fbo_attconfig color = { .load_action = FBOLOAD_CLEAR, .clear_color = { 0.5f, 0, 0, 1 } };
    // Depth is neither kept from before nor needed after, which should show as two invalidations,
    // one when the pass opens and one when it closes.
    fbo_attconfig depth = { .format = TEX_FMT_DEPTH32F, .load_action = FBOLOAD_DONTCARE,
                            .store_action = FBOSTORE_DONTCARE, .clear_depth = 1.0 };
    fbo_t *a = make_fbo(16, 8, 0x1010000, &color, depth, "a");
    fbo_t *b = make_fbo(16, 8, 0, NULL, {}, "b");

    fake.clear();
    fbo_prepare(a);
    EXPECT_EQ(r->bound_fbo, a);
    EXPECT_TRUE(fake.has("glBindFramebuffer", { GL_FRAMEBUFFER, a->fb }));
    EXPECT_TRUE(fake.has("glViewport", { 0, 0, 16, 8 }));
    EXPECT_TRUE(fake.has("glClipControl", { GL_UPPER_LEFT, GL_ZERO_TO_ONE }));
    EXPECT_TRUE(fake.has("glClearNamedFramebufferfv", { a->fb, GL_COLOR, 0, 500 }));
    EXPECT_TRUE(fake.has("glInvalidateNamedFramebufferData", { a->fb, 1, GL_DEPTH_ATTACHMENT }));
    EXPECT_EQ(fake.last("glPushDebugGroup")->text, "a");
    // No frame was begun; opening a pass is enough to get a command buffer. That is why the test
    // ends the frame itself further down.
    EXPECT_NE(r->cmd_buffer, nullptr);

    // Closing a framebuffer other than the bound one is logged and leaves the open pass alone.
    std::string err = capture_stderr([&] { fbo_done(b, 16, 8); });
    EXPECT_NE(err.find("wrong fbo: " + std::to_string(b->id)), std::string::npos) << err;
    EXPECT_EQ(r->bound_fbo, a);
    EXPECT_TRUE(a->open);

    fbo_done(a, 16, 8);
    EXPECT_EQ(r->bound_fbo, nullptr);
    EXPECT_EQ(fake.count("glPopDebugGroup"), 1u);
    EXPECT_EQ(fake.count("glInvalidateNamedFramebufferData"), 2u);
    err = capture_stderr([&] { fbo_done(a, 16, 8); });
    EXPECT_NE(err.find("wrong fbo: " + std::to_string(a->id)), std::string::npos) << err;

    // A pass left open is closed by the next one.
    fbo_prepare(a);
    // The forgotten pass is closed properly, with its debug group popped, before the new one
    // starts.
    err = capture_stderr([&] { fbo_prepare(b); });
    EXPECT_NE(err.find("still open"), std::string::npos) << err;
    EXPECT_FALSE(a->open);
    EXPECT_EQ(r->bound_fbo, b);
    // The attachments are in use by the open pass, so they cannot be replaced now.
    EXPECT_EQ(fbo_resize(b, 4, 4).err, CERR_INVALID_OPERATION);

    // Dropping the bound framebuffer leaves no pointer to it.
    fbo_put(b);
    EXPECT_EQ(r->bound_fbo, nullptr);
    // Groups must balance over every way a pass ended here: closed normally, closed by the next
    // pass, and dropped while open.
    EXPECT_EQ(fake.count("glPushDebugGroup"), fake.count("glPopDebugGroup"));
    renderer_frame_end(&rt);
    fbo_put(a);
}

TEST_F(render_gl, integer_target_clear_values)
{
    // Integer targets clear with whole numbers; what has none clears to the
    // nearest end of the range.
    fbo_attconfig color = { .format = TEX_FMT_RGBA32UI, .load_action = FBOLOAD_CLEAR,
                            .clear_color = { -1.0f, NAN, 7.5f, 1e10f } };
    fbo_t *fbo = make_fbo(4, 4, 0x10000, &color, {}, "ids");

    fake.clear();
    fbo_prepare(fbo);
    // -1 and NaN become 0, 7.5 loses its fraction, and 1e10 is held at the largest 32-bit value. A
    // plain cast would be undefined for three of the four.
    EXPECT_TRUE(fake.has("glClearNamedFramebufferuiv",
                         { fbo->fb, GL_COLOR, 0, 0, 0, 7, (int64_t)UINT32_MAX }));
    fbo_done(fbo, 4, 4);
    renderer_frame_end(&rt);
    fbo_put(fbo);
}

TEST_F(render_gl, fbo_resize_remakes)
{
    fbo_t *fbo = make_fbo(16, 16, 0x1010000, NULL, { .format = TEX_FMT_DEPTH24F });
    texture_t *tex = &fbo->color_tex[0];
    GLuint old = gl_texture(tex)->texture;

    // Even the same size makes new images, so texture names taken before a resize are no longer
    // good afterwards.
    ASSERT_FALSE(cerr_failed(fbo_resize(fbo, 16, 16)));
    EXPECT_NE(gl_texture(tex)->texture, old);
    // The texture_t keeps its address, so pointers held by callers stay valid across a resize.
    EXPECT_EQ(&fbo->color_tex[0], tex);

    ASSERT_FALSE(cerr_failed(fbo_resize(fbo, 32, 8)));
    EXPECT_EQ(gl_texture(tex)->width, 32);
    EXPECT_EQ(gl_texture(&fbo->depth_tex)->height, 8);
    EXPECT_TRUE(fake.has("glNamedFramebufferTexture",
                         { fbo->fb, GL_COLOR_ATTACHMENT0, gl_texture(tex)->texture, 0 }));

    // A size GL cannot make: back to the old size, CERR_NOMEM.
    epoxy_glTextureStorage2D = [](GLuint t, GLsizei, GLenum, GLsizei w, GLsizei) {
        // Only the width of 1000 fails, so going back to the old size can succeed. The replaced
        // function stays until the next test installs the fake again.
        if (w != 1000)
            fake.immutable_textures.insert(t);
        rec("glTextureStorage2D");
    };
    EXPECT_EQ(fbo_resize(fbo, 1000, 1000).err, CERR_NOMEM);
    // The old images were already gone when the new ones failed, so they are made anew at 32 by 8.
    EXPECT_EQ(fbo_width(fbo), 32u);
    EXPECT_TRUE(texture_loaded(tex));
    EXPECT_EQ(gl_texture(tex)->width, 32);
    EXPECT_EQ(fbo_resize(NULL, 1, 1).err, CERR_INVALID_ARGUMENTS);
    fbo_put(fbo);
}

TEST_F(render_gl, fbo_multisampled_and_blit)
{
    fbo_attconfig depth = { .format = TEX_FMT_DEPTH32F };
    fbo_t *ms = make_fbo(16, 16, 0x1010000, NULL, depth, "ms", 4);
    fbo_t *res = make_fbo(16, 16, 0x1010000, NULL, depth, "resolved");
    fbo_t *big = make_fbo(32, 32, 0x10000, NULL, {}, "big");
    EXPECT_TRUE(fbo_is_multisampled(ms));
    EXPECT_TRUE(texture_is_multisampled(&ms->color_tex[0]));
    EXPECT_TRUE(fake.has("glTextureStorage2DMultisample",
                         { gl_texture(&ms->color_tex[0])->texture, 4, GL_RGBA8, 16, 16, 1 }));
    EXPECT_TRUE(fake.has("glTextureStorage2DMultisample",
                         { gl_texture(&ms->depth_tex)->texture, 4, GL_DEPTH_COMPONENT32F, 16, 16, 1 }));

    // Each of these picks one attachment for the copy. Texture 3 exists in none of the
    // framebuffers and serves as the missing one.
    fbo_attachment c0 = {}, d = {}, c3 = {};
    c0.color_textures = 1;
    d.depth_textures = 1;
    c3.color_texture3 = 1;

    fbo_prepare(res);
    fake.clear();
    fbo_blit_from_fbo(res, ms, c0);
    // Equal sizes copy texel for texel, so nearest is enough.
    EXPECT_TRUE(fake.has("glBlitNamedFramebuffer", { ms->fb, res->fb, 0, 0, 16, 16, 0, 0, 16, 16,
                                                     GL_COLOR_BUFFER_BIT, GL_NEAREST }));
    fbo_blit_from_fbo(res, ms, d);
    EXPECT_TRUE(fake.has("glBlitNamedFramebuffer", { ms->fb, res->fb, 0, 0, 16, 16, 0, 0, 16, 16,
                                                     GL_DEPTH_BUFFER_BIT, GL_NEAREST }));
    fbo_done(res, 16, 16);

    // Scaled copies filter; a scaled resolve is refused; so is a missing
    // attachment.
    fbo_prepare(big);
    fake.clear();
    fbo_blit_from_fbo(big, res, c0);
    EXPECT_TRUE(fake.has("glBlitNamedFramebuffer", { res->fb, big->fb, 0, 0, 16, 16, 0, 0, 32, 32,
                                                     GL_COLOR_BUFFER_BIT, GL_LINEAR }));
    // The first call is a scaled resolve. The second names an attachment that neither side has,
    // the third one that only the source has. None may reach GL.
    std::string err = capture_stderr([&] {
        fbo_blit_from_fbo(big, ms, c0);
        fbo_blit_from_fbo(big, res, c3);
        fbo_blit_from_fbo(big, res, d);
    });
    EXPECT_EQ(fake.count("glBlitNamedFramebuffer"), 1u);
    EXPECT_NE(err.find("another size"), std::string::npos) << err;
    EXPECT_EQ(occurrences(err, "invalid attachment"), 2u) << err;
    fbo_done(big, 32, 32);

    // Into the window: the rows turn over.
    renderer_frame_begin(&rt);
    renderer_swapchain_begin(&rt);
    fake.clear();
    fbo_blit_from_fbo(r->swapchain_fbo, res, c0);
    // The destination runs from 32 down to 0 because the window has its first row at the bottom,
    // while framebuffers here are drawn from the top.
    EXPECT_TRUE(fake.has("glBlitNamedFramebuffer", { res->fb, 0, 0, 0, 16, 16, 0, 32, 64, 0,
                                                     GL_COLOR_BUFFER_BIT, GL_LINEAR }));
    renderer_frame_end(&rt);

    fbo_put(big);
    fbo_put(res);
    fbo_put(ms);
}

TEST_F(render_gl, fbo_put_last_with_holders)
{
    fbo_t *fbo = make_fbo();
    ref_get(fbo);
    // Drops the reference even though another is left, logs the number that remain, and leaves
    // textures and GL objects to that holder.
    std::string err = capture_stderr([&] { fbo_put_last(fbo); });
    EXPECT_NE(err.find("error: 'struct fbo': 1\n"), std::string::npos) << err;
    EXPECT_TRUE(texture_loaded(&fbo->color_tex[0]));
    EXPECT_EQ(fake.count("glDeleteFramebuffers"), 0u);

    {
        // The cleanup attribute puts the reference when the scope ends; being the last one, it
        // frees the framebuffer.
        fbo_t *held CU(cleanup__fbo_tp) = fbo;
    }
    EXPECT_EQ(fake.count("glDeleteFramebuffers"), 1u);
}

// -- shaders ----------------------------------------------------------------

TEST_F(render_gl, shader_ids_and_failures)
{
    shader_t a = {}, b = {}, c = {};
    ASSERT_FALSE(cerr_failed(shader_init(&rt, &a, vs_text, "anything at all", fs_text)));
    ASSERT_FALSE(cerr_failed(shader_init(&rt, &b, vs_text, NULL, fs_text)));
    EXPECT_EQ(gl_shader(&a)->id, 0u);
    EXPECT_EQ(gl_shader(&b)->id, 1u);
    // Two shaders with a vertex and a fragment stage each. The third text given to the first
    // shader was not compiled at all.
    EXPECT_EQ(fake.count("glCreateShader"), 4u);
    shader_done(&a);
    ASSERT_FALSE(cerr_failed(shader_init(&rt, &c, vs_text, NULL, fs_text)));
    EXPECT_EQ(gl_shader(&c)->id, 0u);

    // A vertex text that does not compile: one line, no fragment compile,
    // the id goes back.
    shader_t bad = {};
    fake.clear();
    std::string err = capture_stderr([&] {
        EXPECT_EQ(shader_init(&rt, &bad, "BROKEN", NULL, fs_text).err, CERR_SHADER_NOT_LOADED);
    });
    EXPECT_EQ(occurrences(err, "glCompileShader error: 0:1: syntax error\n"), 1u) << err;
    EXPECT_EQ(fake.count("glCreateShader"), 1u);
    // 0 and 1 are in use, so the failed attempt had been given 2.
    EXPECT_FALSE(bitmap_is_set(&r->shader_ids, 2));
    shader_done(&bad);

    fake.clear();
    err = capture_stderr([&] {
        EXPECT_EQ(shader_init(&rt, &bad, vs_text, NULL, "BROKEN").err, CERR_SHADER_NOT_LOADED);
    });
    EXPECT_EQ(occurrences(err, "glCompileShader error"), 1u) << err;
    // The vertex shader had already compiled when the fragment text failed, so both have to be
    // deleted.
    EXPECT_EQ(fake.count("glDeleteShader"), 2u);

    fake.link_ok = false;
    err = capture_stderr([&] {
        EXPECT_EQ(shader_init(&rt, &bad, vs_text, NULL, fs_text).err, CERR_SHADER_NOT_LOADED);
    });
    EXPECT_NE(err.find("glLinkProgram error: link failed\n"), std::string::npos) << err;
    fake.link_ok = true;

    // All 1024 ids taken: nothing is compiled.
    for (int i = 0; i < 1024; i++)
        bitmap_set(&r->shader_ids, (unsigned int)i);
    fake.clear();
    // The id is taken before anything is compiled, so running out of ids costs no GL work.
    EXPECT_EQ(shader_init(&rt, &bad, vs_text, NULL, fs_text).err, CERR_NOT_FOUND);
    EXPECT_EQ(fake.count("glCreateShader"), 0u);
    // Starts at 2 because 0 and 1 still belong to live shaders, which release them below.
    for (int i = 2; i < 1024; i++)
        bitmap_clear(&r->shader_ids, (unsigned int)i);

    // The location passed in is returned as it is, whatever the name.
    EXPECT_EQ(shader_attribute(&b, "anything", 3), 3);
    EXPECT_EQ(shader_uniform(&b, "model_tex"), -2);
    cres(size_t) off = shader_uniform_offset_query(&b, "transform", "proj");
    EXPECT_EQ(off.err.err, CERR_NOT_FOUND);
    EXPECT_EQ(off.val, 0u);
    EXPECT_FALSE(cerr_failed(shader_uniform_buffer_bind(&b, NULL, "transform")));

    shader_done(&b);
    shader_done(&c);
    EXPECT_EQ(bitmap_find_first_set(&r->shader_ids).err.err, CERR_NOT_FOUND);
}

TEST_F(render_gl, shader_vertex_layout)
{
    shader_t s = {};
    ASSERT_FALSE(cerr_failed(shader_init(&rt, &s, vs_text, NULL, fs_text)));
    size_t offsets[5] = { 0, 12, 20, 32, 48 };
    data_type types[5] = { DT_VEC3, DT_VEC2, DT_VEC3, DT_VEC4, DT_UVEC4 };
    // All zero on purpose of the check: the component counts expected below follow from the types
    // alone.
    size_t comps[5] = {};
    fake.clear();
    shader_set_vertex_attrs(&s, 64, offsets, types, comps, 5);
    GLuint vao = gl_shader(&s)->vao;
    EXPECT_TRUE(fake.has("glVertexArrayAttribFormat", { vao, 0, 3, GL_FLOAT, 0, 0 }));
    EXPECT_TRUE(fake.has("glVertexArrayAttribFormat", { vao, 1, 2, GL_FLOAT, 0, 12 }));
    EXPECT_TRUE(fake.has("glVertexArrayAttribFormat", { vao, 2, 3, GL_FLOAT, 0, 20 }));
    EXPECT_TRUE(fake.has("glVertexArrayAttribFormat", { vao, 3, 4, GL_FLOAT, 0, 32 }));
    EXPECT_TRUE(fake.has("glVertexArrayAttribIFormat", { vao, 4, 4, GL_UNSIGNED_INT, 48 }));
    for (int k = 0; k < 5; k++)
        EXPECT_TRUE(fake.has("glVertexArrayAttribBinding", { vao, k, 0 }));
    EXPECT_EQ(gl_shader(&s)->stride, 64u);

    // A new layout replaces the old one.
    shader_set_vertex_attrs(&s, 12, offsets, types, comps, 1);
    // Keeping the old vertex array would leave attributes 1 to 4 enabled for a layout that has
    // only one.
    EXPECT_TRUE(fake.has("glDeleteVertexArrays", { 1, vao }));
    shader_done(&s);
    shader_done(&s);
}

// -- draw controls ----------------------------------------------------------

TEST_F(render_gl, draw_controls_cached_per_pair)
{
    shader_t s1, s2;
    make_shader(&s1);
    make_shader(&s2);
    struct shader *sh1 = gl_shader(&s1), *sh2 = gl_shader(&s2);
    fbo_t *a = make_fbo(), *b = make_fbo();

    // The count belongs to the class and not to this renderer, so the test measures from where it
    // stands.
    unsigned long base = ref_class_draw_control.nr_active;
    draw_control_t *dc = dc_hash_find_get(r, a, sh1);
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(dc_hash_find_get(r, a, sh1), dc);
    EXPECT_EQ(ref_class_draw_control.nr_active, base + 1);
    EXPECT_STREQ(dc->label, "pls:<unset>/<invalid>");

    draw_control_t *a2 = dc_hash_find_get(r, a, sh2);
    draw_control_t *b1 = dc_hash_find_get(r, b, sh1);
    draw_control_t *b2 = dc_hash_find_get(r, b, sh2);
    EXPECT_EQ(ref_class_draw_control.nr_active, base + 4);

    // Dropping a framebuffer takes exactly its draw controls.
    fbo_put(a);
    // Of the four pairs the two with this framebuffer are gone, and the two with the other one are
    // found again unchanged.
    EXPECT_EQ(ref_class_draw_control.nr_active, base + 2);
    EXPECT_EQ(dc_hash_find_get(r, b, sh1), b1);
    EXPECT_EQ(dc_hash_find_get(r, b, sh2), b2);
    (void)a2;

    // Releasing a shader takes its own across framebuffers.
    fbo_t *c = make_fbo();
    dc_hash_find_get(r, c, sh1);
    shader_done(&s1);
    // Three were left before the shader went. Two of them used it, across two framebuffers, which
    // leaves one.
    EXPECT_EQ(ref_class_draw_control.nr_active, base + 1);
    EXPECT_TRUE(list_empty(&sh1->draw_controls));
    EXPECT_EQ(dc_hash_find_get(r, b, sh2), b2);

    shader_done(&s2);
    fbo_put(b);
    fbo_put(c);
    for (auto &bucket : r->dc_buckets)
        EXPECT_TRUE(list_empty(&bucket));
}

// A draw control someone else still holds outlives its framebuffer, cut
// loose from it and from its shader.
TEST_F(render_gl, draw_control_with_holders)
{
    shader_t s;
    make_shader(&s);
    fbo_t *fbo = make_fbo();
    fbo_prepare(fbo);
    shader_use(&s, true);
    draw_control_t *dc = r->draw_control;
    ASSERT_NE(dc, nullptr);
    // Stands for someone who keeps the draw control beyond the framebuffer's life.
    ref_get(dc);

    fbo_done(fbo, 16, 16);
    std::string err = capture_stderr([&] { fbo_put(fbo); });
    EXPECT_NE(err.find("error: 'struct draw_control': 1\n"), std::string::npos) << err;
    EXPECT_EQ(r->draw_control, nullptr);
    // Both links are cut because either object may be freed before the draw control is, and
    // following them then would read dead memory.
    EXPECT_EQ(dc->fbo, nullptr);
    EXPECT_EQ(dc->shader, nullptr);
    EXPECT_TRUE(list_empty(&gl_shader(&s)->draw_controls));

    // Binding it does no harm; the last put frees it.
    draw_control_bind(dc);
    draw_control_unbind(dc);
    // The draw control still counts as live here, so the put that follows has to lower the number
    // by one.
    unsigned long live = ref_class_draw_control.nr_active;
    ref_put(dc);
    EXPECT_EQ(ref_class_draw_control.nr_active, live - 1);
    shader_done(&s);
}

TEST_F(render_gl, draw_control_hash_and_state)
{
    shader_t s;
    make_shader(&s);
    struct shader *sh = gl_shader(&s);
    shader_set_name(&s, "model");

    fbo_attconfig three[3] = {};
    fbo_attconfig depth = { .format = TEX_FMT_DEPTH32F, .depth_func = DEPTH_FUNC_LESS_OR_EQUAL };
    std::vector<fbo_t *> fbos;
    // Four framebuffers are made only so that the last one gets id 3, which the hash check below
    // needs.
    for (int i = 0; i < 4; i++)
        fbos.push_back(make_fbo(8, 8, 0x1050000, three, depth, "gbuf"));
    fbo_t *fbo = fbos[3];
    ASSERT_EQ(fbo->id, 3u);
    ASSERT_EQ(sh->id, 0u);
    struct shader fake_shader = {};
    // Nothing but the id is filled in, so the hash cannot depend on the rest of the shader.
    fake_shader.id = 2;
    EXPECT_EQ(dc_hash(fbo, &fake_shader), 35u);

    fbo_prepare(fbo);
    renderer_blend(&rt, true, 1, 2);
    fake.clear();
    shader_use(&s, true);
    draw_control_t *dc = r->draw_control;
    ASSERT_NE(dc, nullptr);
    // Bits 16 and 18 are set in the mask, and the gap between them is counted, as for the
    // framebuffer's own draw buffers.
    EXPECT_EQ(dc->nr_colors, 3u);
    EXPECT_STREQ(dc->label, "pls:model/gbuf");
    EXPECT_TRUE(fake.has("glUseProgram", { sh->program }));
    EXPECT_TRUE(fake.has("glBindVertexArray", { sh->vao }));
    EXPECT_TRUE(fake.has("glEnable", { GL_DEPTH_TEST }));
    EXPECT_TRUE(fake.has("glDepthFunc", { GL_LEQUAL }));
    EXPECT_TRUE(fake.has("glEnable", { GL_BLEND }));
    EXPECT_TRUE(fake.has("glBlendFuncSeparate", { GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE,
                                                  GL_ONE_MINUS_SRC_ALPHA }));

    // Blending changes at the next bind, not before.
    fake.clear();
    // Only noted in the renderer. The draw control that is bound now keeps the old state until it
    // is bound again.
    renderer_blend(&rt, false, 0, 0);
    EXPECT_TRUE(fake.calls.empty());
    draw_control_bind(dc);
    EXPECT_TRUE(fake.has("glDisable", { GL_BLEND }));

    draw_control_unbind(dc);
    EXPECT_EQ(r->draw_control, nullptr);
    // 0 is the name GL uses for no buffer, so a forgotten entry has to hold something else to
    // differ from it.
    for (GLuint u : r->ubo_bufs)
        EXPECT_NE(u, 0u);
    fbo_done(fbo, 8, 8);

    // A target without depth switches the test off (the window has a depth
    // buffer of its own).
    fbo_t *flat = make_fbo();
    fbo_prepare(flat);
    fake.clear();
    shader_use(&s, true);
    EXPECT_TRUE(fake.has("glDisable", { GL_DEPTH_TEST }));

    // Dropping the bound draw control's framebuffer leaves no pointer to it.
    fbo_done(flat, 16, 16);
    fbo_put(flat);
    EXPECT_EQ(r->draw_control, nullptr);
    // The vertex array is forgotten along with the draw control, so the next bind is sent again.
    EXPECT_EQ(r->vao, 0u);

    for (fbo_t *f : fbos)
        fbo_put(f);
    shader_done(&s);
}

TEST_F(render_gl, shader_use_rules)
{
    shader_t s = {};
    ASSERT_FALSE(cerr_failed(shader_init(&rt, &s, vs_text, NULL, fs_text)));

    // No vertex layout yet, or draw false: nothing.
    fake.clear();
    shader_use(&s, false);
    shader_unuse(&s, false);
    shader_unuse(&s, true);
    // A whole frame leaves a screen framebuffer behind, so that the next shader_use fails only for
    // lack of a vertex layout.
    frame();
    shader_use(&s, true);
    EXPECT_EQ(r->draw_control, nullptr);
    EXPECT_EQ(fake.count("glUseProgram"), 0u);

    // No pass open: the screen framebuffer's draw control.
    size_t offsets[1] = {};
    data_type types[1] = { DT_VEC2 };
    shader_set_vertex_attrs(&s, 8, offsets, types, NULL, 1);
    shader_use(&s, true);
    ASSERT_NE(r->draw_control, nullptr);
    // The screen framebuffer outlives its pass, so it can stand in as the target when no pass is
    // open.
    EXPECT_EQ(r->draw_control->fbo, r->swapchain_fbo);
    shader_unuse(&s, true);

    // A draw control that cannot be made is tried, and logged, every time.
    fbo_t *fbo = make_fbo();
    fbo_prepare(fbo);
    std::string err = capture_stderr([&] {
        for (int i = 0; i < 2; i++) {
            // Each attempt gets its own failing allocation. Two lines are expected because the
            // failure is not remembered.
            mem_fail_inject(0);
            shader_use(&s, true);
            mem_fail_inject(-1);
        }
    });
    std::string line = "couldn't create draw control for fbo" + std::to_string(fbo->id) +
                       " + shader" + std::to_string(gl_shader(&s)->id) + "\n";
    EXPECT_EQ(occurrences(err, line), 2u) << err;
    EXPECT_EQ(r->draw_control, nullptr);
    fbo_done(fbo, 16, 16);
    fbo_put(fbo);
    shader_done(&s);
}

// -- frame cycle ------------------------------------------------------------

TEST_F(render_gl, fps_cap_from_display)
{
    // At scale 2 a 120 Hz display is capped at 60, while 60 Hz is not lowered further. A rate of 0
    // gives no cap.
    struct { int rate; float scale; int cap; } cases[] = {
        { 120, 2.0f, 60 }, { 120, 1.0f, 120 }, { 60, 2.0f, 60 }, { 0, 1.0f, 0 },
    };
    for (auto &c : cases) {
        display_rate  = c.rate;
        display_scale = c.scale;
        // Rate and scale are asked for at each frame, so moving the window to another display
        // takes effect with the next one.
        renderer_frame_begin(&rt);
        EXPECT_EQ(r->fps_cap, c.cap);
        renderer_frame_end(&rt);
    }
}

TEST_F(render_gl, fps_cap_paces_presents)
{
    // A cap set inside the frame paces that frame. The clock starts right
    // after a capped present: the first capped frame may find its interval
    // already over when the machine is busy, the next two cannot.
    struct timespec t0, t1;
    frame();
    auto capped_frame = [&] {
        renderer_frame_begin(&rt);
        // Has to come after begin, which sets the cap from the display and would overwrite it. 40
        // frames a second is one every 25 ms.
        r->fps_cap = 40;
        renderer_swapchain_begin(&rt);
        renderer_frame_end(&rt);
    };
    capped_frame();
    clock_gettime(CLOCK_MONOTONIC, &t0);
    // Two full intervals are measured, about 50 ms, against the 40 asked for below.
    capped_frame();
    capped_frame();
    clock_gettime(CLOCK_MONOTONIC, &t1);
    struct timespec d;
    timespec_diff(&t0, &t1, &d);
    // Two 25 ms intervals, less a little for a preemption before t0.
    EXPECT_GE(d.tv_sec * 1000 + d.tv_nsec / 1000000, 40);
    // One plain frame and three capped ones. The capped ones never end the screen pass themselves,
    // so ending the frame did it and presented.
    EXPECT_EQ(presents, 4);
}

TEST_F(render_gl, screen_framebuffer_follows_hdr)
{
    // Asking for HDR is not enough: the display has to support it too, so the format stays 8-bit
    // for now.
    renderer_hdr_enable(&rt, true);
    frame();
    ASSERT_NE(r->swapchain_fbo, nullptr);
    EXPECT_STREQ(r->swapchain_fbo->name, "swapchain");
    EXPECT_TRUE(r->swapchain_fbo->screen);
    EXPECT_EQ(r->swapchain_fbo->color_config[0].format, TEX_FMT_BGRA8);
    EXPECT_EQ(r->swapchain_fbo->color_config[0].load_action, FBOLOAD_DONTCARE);
    EXPECT_FALSE(r->colorspace);

    display_edr = true;
    frame();
    // The format is looked at again as a frame begins, so a change of display turns up without
    // another call.
    EXPECT_EQ(r->swapchain_fbo->color_config[0].format, TEX_FMT_BGR10A2);
    EXPECT_EQ(fbo_width(r->swapchain_fbo), 64u);
    EXPECT_TRUE(r->colorspace);

    renderer_hdr_enable(&rt, false);
    frame();
    EXPECT_EQ(r->swapchain_fbo->color_config[0].format, TEX_FMT_BGRA8);
    EXPECT_FALSE(r->colorspace);
    // Each change of format replaced the framebuffer and released the old one, so only the current
    // one is live.
    EXPECT_EQ(ref_class_fbo.nr_active, 1u);
}

TEST_F(render_gl, viewport)
{
    frame();
    fake.clear();
    // The same rectangle as before, so nothing is made again.
    renderer_viewport(&rt, 0, 0, 64, 32);
    EXPECT_TRUE(fake.calls.empty());

    renderer_viewport(&rt, 1, 2, 40, 20);
    EXPECT_EQ(fbo_width(r->swapchain_fbo), 40u);
    int x = -1, h = -1;
    // Outputs that are not wanted may be null.
    renderer_get_viewport(&rt, &x, NULL, NULL, &h);
    EXPECT_EQ(x, 1);
    EXPECT_EQ(h, 20);

    // A size that cannot be made keeps the old one; the origin moves.
    fake.fail_texture_storage = true;
    // Size and origin are taken separately: the failed image keeps 40 by 20, but the origin still
    // moves to 3, 3.
    renderer_viewport(&rt, 3, 3, 50, 50);
    fake.fail_texture_storage = false;
    int w = 0;
    renderer_get_viewport(&rt, &x, NULL, &w, NULL);
    EXPECT_EQ(x, 3);
    EXPECT_EQ(w, 40);

    // An empty size, as a minimised window may report, is ignored.
    renderer_viewport(&rt, 0, 0, 0, 0);
    renderer_get_viewport(&rt, NULL, NULL, &w, NULL);
    EXPECT_EQ(w, 40);

    // The screen pass draws into the window with GL's own orientation.
    fake.clear();
    renderer_frame_begin(&rt);
    renderer_swapchain_begin(&rt);
    EXPECT_TRUE(fake.has("glBindFramebuffer", { GL_FRAMEBUFFER, 0 }));
    EXPECT_TRUE(fake.has("glClipControl", { GL_LOWER_LEFT, GL_ZERO_TO_ONE }));
    // The pass covers the window from 0, 0 and does not use the viewport's origin, which is 3, 3
    // or has been reset by now.
    EXPECT_TRUE(fake.has("glViewport", { 0, 0, 40, 20 }));
    EXPECT_TRUE(fake.has("glDisable", { GL_FRAMEBUFFER_SRGB }));
    renderer_frame_end(&rt);
}

TEST_F(render_gl, frame_end_without_drawable_or_command_buffer)
{
    // No screen pass: nothing to present, the frame is still committed.
    renderer_frame_begin(&rt);
    renderer_frame_end(&rt);
    EXPECT_EQ(presents, 0);
    EXPECT_EQ(fake.count("glFenceSync"), 1u);

    // No frame begun at all: nothing to commit either.
    renderer_frame_end(&rt);
    // Still one fence, but the slot moved on all the same: two ends make index 2.
    EXPECT_EQ(fake.count("glFenceSync"), 1u);
    EXPECT_EQ(r->frame_idx, 2);

    // A frame whose screen framebuffer could not be made.
    renderer_t bare = {};
    // No window, no hooks and no viewport. With no size there can be no screen framebuffer, and no
    // command buffer is made either.
    renderer_init(&bare);
    renderer_frame_begin(&bare);
    EXPECT_EQ(gl_renderer(&bare)->swapchain_fbo, nullptr);
    EXPECT_EQ(gl_renderer(&bare)->cmd_buffer, nullptr);
    // All three calls have to accept the missing framebuffer and do nothing, or a renderer without
    // a window size would crash in the frame loop.
    renderer_swapchain_begin(&bare);
    renderer_swapchain_end(&bare);
    renderer_frame_end(&bare);
    EXPECT_EQ(fake.count("glFenceSync"), 1u);
    renderer_done(&bare);

    // The first renderer is unaffected by the bare one and presents as usual.
    frame();
    EXPECT_EQ(presents, 1);
}
