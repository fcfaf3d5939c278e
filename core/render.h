// core/render: the render backend as the rest of the engine sees it.
//
// [SECTION] Renderer
// [SECTION] Buffers and vertex arrays
// [SECTION] Uniform buffers
// [SECTION] Texture formats
// [SECTION] Textures
// [SECTION] Framebuffer attachments
// [SECTION] Framebuffers
// [SECTION] Shaders and draw controls
//
// Opaque records (embeddable by value, their insides belong to the backend),
// the enumerations and options records of buffers, textures, framebuffers,
// uniform buffers and shaders, the attachment-set helpers, and every public
// operation of the backend. One backend implements it: core/render-gl
// (OpenGL 4.5 core); core/render-common holds the backend-neutral parts
// (default textures, std140 packing, texture format table).
//
// Depends on core/object (references), core/datatypes, core/linmath,
// core/error.
//
// Start-up, frames and teardown, as the display layer drives them:
//
//   1. Create the window with a current OpenGL 4.5 core context (forward
//      compatible, swap interval 0). Every renderer call below must run on
//      the thread that holds that context; renderer_context_check says
//      whether the context has what the renderer needs.
//   2. Fill a renderer_init_options (zero is a valid default for each field):
//        .window        handle handed back to .present (the GLFWwindow *);
//        .present       void (*)(void *window): shows the finished frame
//                       (glfwSwapBuffers); NULL never presents;
//        .refresh_rate  int (*)(void): display_refresh_rate, whole Hz; NULL = 0;
//        .content_scale float (*)(void): display_get_scale; NULL = 1.0;
//        .supports_edr  bool (*)(void): display_supports_edr; NULL = false;
//      and call renderer_init(r, .window = ..., ...) or _renderer_init(r, &opts).
//   3. renderer_viewport(r, 0, 0, fb_width, fb_height) at start-up and on
//      every framebuffer resize (pixels).
//   4. Per frame: renderer_frame_begin(r); any fbo_prepare ... fbo_done
//      passes; renderer_swapchain_begin(r) for the last pass (the window's
//      default framebuffer); draws; renderer_swapchain_end(r);
//      renderer_frame_end(r), which closes the open pass, waits for the
//      frame-rate cap, calls .present, fences and flushes the frame and
//      advances the frame slot. The renderer never polls window events.
//   5. Teardown: renderer_done(r) while the context is still current, then
//      destroy the window.
#pragma once

#include "core/datatypes.h"
#include "core/error.h"
#include "core/linmath.h"
#include "core/object.h"

#include <cstddef>
#include <cstdint>

// -- constants --------------------------------------------------------------

// Frames the CPU may run ahead of the GPU; also the storage copies per
// uniform buffer.
#define FRAMES_IN_FLIGHT 3

// A shader location or texture slot; negative when absent.
typedef int uniform_t;

// -- opaque records ---------------------------------------------------------

// The backend's records have these sizes at most; other modules embed them
// by value and never look inside.
#define RENDERER_IMPL_SIZE      6144
#define TEXTURE_IMPL_SIZE       160
#define BUFFER_IMPL_SIZE        160
#define VERTEX_ARRAY_IMPL_SIZE  40
#define UNIFORM_BUFFER_IMPL_SIZE 160
#define SHADER_IMPL_SIZE        80

struct renderer_impl        { alignas(16) unsigned char opaque[RENDERER_IMPL_SIZE]; };
struct texture_impl         { alignas(8) unsigned char opaque[TEXTURE_IMPL_SIZE]; };
struct buffer_impl          { alignas(8) unsigned char opaque[BUFFER_IMPL_SIZE]; };
struct vertex_array_impl    { alignas(8) unsigned char opaque[VERTEX_ARRAY_IMPL_SIZE]; };
struct uniform_buffer_impl  { alignas(8) unsigned char opaque[UNIFORM_BUFFER_IMPL_SIZE]; };
struct shader_impl          { alignas(8) unsigned char opaque[SHADER_IMPL_SIZE]; };

typedef struct renderer_impl        renderer_t;
typedef struct texture_impl         texture_t;
typedef struct buffer_impl          buffer_t;
typedef struct vertex_array_impl    vertex_array_t;
typedef struct uniform_buffer_impl  uniform_buffer_t;
typedef struct shader_impl          shader_t;

// Heap objects: only pointers travel outside the backend.
struct fbo;
struct draw_control;
typedef struct fbo          fbo_t;
typedef struct draw_control draw_control_t;

// -- [SECTION] Renderer -----------------------------------------------------

// What the display layer hands over at start-up; all zero is valid.
typedef struct renderer_init_options {
    void    *window;                    // passed back to present
    void    (*present)(void *window);   // show the finished frame; NULL: never
    int     (*refresh_rate)(void);      // screen refresh in Hz; NULL: 0 (no cap)
    float   (*content_scale)(void);     // window content scale; NULL: 1.0
    bool    (*supports_edr)(void);      // extended dynamic range; NULL: false
} renderer_init_options;

// Draw types (the primitive of renderer_draw).
enum {
    DRAW_TYPE_POINTS            = 0,
    DRAW_TYPE_LINE_STRIP        = 1,
    DRAW_TYPE_LINES             = 3,
    DRAW_TYPE_TRIANGLE_STRIP    = 6,
    DRAW_TYPE_TRIANGLES         = 8,
};

// Face culling modes.
enum {
    CULL_FACE_NONE  = 0,
    CULL_FACE_FRONT = 1,
    CULL_FACE_BACK  = 2,
};

// Limits of renderer_query_limits.
enum {
    RENDER_LIMIT_MAX_TEXTURE_SIZE = 0,
};

// Whether the current GL context can run the renderer: OpenGL 4.5 and the
// features drawing cannot do without. What is missing is logged and named.
cerr renderer_context_check(void);
// Set the renderer up on the current GL context (one renderer_context_check
// passed).
void _renderer_init(renderer_t *r, const renderer_init_options *opts);
// Tear the renderer down, waiting for every frame in flight.
void renderer_done(renderer_t *r);

static inline void __renderer_init(renderer_t *r, renderer_init_options opts)
{
    _renderer_init(r, &opts);
}
#define renderer_init(_r, ...) __renderer_init((_r), renderer_init_options{ __VA_ARGS__ })

// Set face culling for the next draws (CULL_FACE_*); other values are ignored.
void renderer_cull_face(renderer_t *r, int mode);
// Request alpha blending; applies at the next draw-control bind.
void renderer_blend(renderer_t *r, bool blend, int sfactor, int dfactor);
// Request depth writes (the default) or none; applies at the next draw-control bind.
void renderer_depth_write(renderer_t *r, bool write);
// Accept a wireframe request; no effect on this backend.
void renderer_wireframe(renderer_t *r, bool enable);
// Draw the bound vertex array's whole index buffer, instanced.
void renderer_draw(renderer_t *r, unsigned int draw_type, unsigned int count,
                   data_type idx_type, unsigned int nr_instances);
// Return a limit of the renderer; 0 for an unknown one.
int renderer_query_limits(renderer_t *r, int limit);
// Record the graphics API version.
void renderer_set_version(renderer_t *r, int major, int minor);

// Set the viewport and resize the screen framebuffer.
void renderer_viewport(renderer_t *r, int x, int y, int width, int height);
// Read the viewport; NULL pointers are skipped.
void renderer_get_viewport(renderer_t *r, int *x, int *y, int *width, int *height);
// Request HDR output from the next frame begin.
void renderer_hdr_enable(renderer_t *r, bool enable);
// Begin a frame: screen framebuffer, frame-rate cap, frame slot.
void renderer_frame_begin(renderer_t *r);
// Open the screen pass on the window's framebuffer.
void renderer_swapchain_begin(renderer_t *r);
// End the screen pass; renderer_frame_end closes it on this backend.
void renderer_swapchain_end(renderer_t *r);
// Close the open pass, present, fence the frame and advance the frame slot.
void renderer_frame_end(renderer_t *r);

// -- [SECTION] Buffers and vertex arrays ------------------------------------

enum buffer_type : int {
    BUF_ARRAY           = 0,
    BUF_ELEMENT_ARRAY   = 1,
};

enum buffer_usage : int {
    BUF_STATIC  = 0,
    BUF_DYNAMIC = 1,
};

// Options of a buffer; renderer is required, the rest defaults to zero.
typedef struct buffer_init_options {
    renderer_t          *renderer;
    enum buffer_type    type;
    enum buffer_usage   usage;      // recorded only
    data_type           comp_type;
    uint32_t            comp_count;
    uniform_t           loc;        // attribute location of a vertex buffer
    uint32_t            off;        // attribute offset in one vertex
    uint32_t            stride;     // bytes from one vertex to the next
    buffer_t            *main;      // share this buffer's storage instead of making one
    void                *data;      // copied at creation; not kept
    size_t              size;       // bytes at data
} buffer_init_options;

typedef struct vertex_array_init_options {
    renderer_t  *renderer;
} vertex_array_init_options;

// Make a buffer and copy its data to the GPU.
cerr _buffer_init(buffer_t *buf, buffer_init_options *opts);
// Release a buffer's storage and label; nothing on an unloaded buffer.
void buffer_deinit(buffer_t *buf);
// Test whether the buffer is made.
bool buffer_loaded(buffer_t *buf);
// Bind a vertex buffer (loc >= 0) or record an index buffer (loc < 0).
void buffer_bind(buffer_t *buf, uniform_t loc);
// Forget the current vertex array's index buffer (loc < 0).
void buffer_unbind(buffer_t *buf, uniform_t loc);
// Label a buffer, printf-style.
void buffer_set_name(buffer_t *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Return the buffer's reference record.
struct ref *buffer_ref(buffer_t *buf);

static inline cerr __buffer_init(buffer_t *buf, buffer_init_options opts)
{
    return _buffer_init(buf, &opts);
}
#define buffer_init(_b, ...) __buffer_init((_b), buffer_init_options{ __VA_ARGS__ })

// Make a vertex array; it becomes the current one.
cerr vertex_array_init(vertex_array_t *va, renderer_t *r);
// Finish a vertex array; the renderer forgets it when it is current.
void vertex_array_done(vertex_array_t *va);
// Make a vertex array the current one.
void vertex_array_bind(vertex_array_t *va);
// Leave no vertex array current.
void vertex_array_unbind(vertex_array_t *va);
// Return the vertex array's reference record.
struct ref *vertex_array_ref(vertex_array_t *va);

// -- [SECTION] Uniform buffers ----------------------------------------------

// Binding points of one uniform block: its binding and the stages it feeds
// (bit 0 vertex, bit 1 fragment).
typedef struct binding_points {
    int binding;
    int stages;
} binding_points_t;

typedef struct uniform_buffer_init_options {
    renderer_t  *renderer;
    const char  *name;
    int         binding;
} uniform_buffer_init_options;

// Make a uniform buffer without storage; bindings run 0 to 31.
cerr uniform_buffer_init(renderer_t *r, uniform_buffer_t *ubo, const char *name, int binding);
// Give a uniform buffer storage for a block of `size` bytes.
cerr uniform_buffer_data_alloc(uniform_buffer_t *ubo, size_t size);
// Check that a uniform buffer can be bound with these binding points.
cerr uniform_buffer_bind(uniform_buffer_t *ubo, binding_points_t *bp);
// Lay a variable out (value NULL) or write its value into the current slice.
cerr uniform_buffer_set(uniform_buffer_t *ubo, data_type type, size_t *offset, size_t *size,
                        unsigned int count, const void *value);
// Bind the current slice for the next draw.
void uniform_buffer_update(uniform_buffer_t *ubo, binding_points_t *bp);
// Release a uniform buffer's storage and take it off the renderer's list.
void uniform_buffer_done(uniform_buffer_t *ubo);
// Return the uniform buffer's reference record.
struct ref *uniform_buffer_ref(uniform_buffer_t *ubo);

// Make binding points that bind nothing.
void binding_points_init(binding_points_t *bp);
// Reset binding points' binding.
void binding_points_done(binding_points_t *bp);
// Add a stage (0 to 31) with its binding.
void binding_points_add(binding_points_t *bp, int stage, int binding);

// Return the bytes one element of a type takes in a std140 block.
size_t type_storage_size(data_type type);
// Lay out or write one variable of a std140 block in raw memory.
cerr std140_set(void *data, size_t buf_size, bool *dirty, data_type type, size_t *offset,
                size_t *size, unsigned int count, const void *value);
// Tell whether a variable at offset already holds value, as std140_set would
// write it; false when it would not fit.
bool std140_same(const void *data, size_t buf_size, data_type type, size_t offset,
                 unsigned int count, const void *value);

// -- [SECTION] Texture formats ----------------------------------------------

typedef enum texture_format : int {
    TEX_FMT_RGBA8 = 0,
    TEX_FMT_RGB8,
    TEX_FMT_RGBA8_SRGB,
    TEX_FMT_RGB8_SRGB,
    TEX_FMT_RGBA16F,
    TEX_FMT_RGB16F,
    TEX_FMT_RGBA32F,
    TEX_FMT_RGB32F,
    TEX_FMT_DEPTH16F,
    TEX_FMT_DEPTH24F,
    TEX_FMT_DEPTH32F,
    TEX_FMT_R8,
    TEX_FMT_R16F,
    TEX_FMT_R32F,
    TEX_FMT_RG8,
    TEX_FMT_RG16F,
    TEX_FMT_RG32F,
    TEX_FMT_R32UI,
    TEX_FMT_RG32UI,
    TEX_FMT_RGBA32UI,
    TEX_FMT_BGRA8,
    TEX_FMT_BGR10A2,
    TEX_FMT_BGRA10_XR,
    TEX_FMT_MAX,
} texture_format;

// A format as the CPU holds its pixels.
typedef struct texture_format_desc {
    const char  *name;
    size_t      comp_size;
    size_t      nr_comps;
} texture_format_desc;

// Return a format's name; NULL for the drawable formats, "<invalid>" out of range.
const char *texture_format_string(texture_format format);
// Return the bytes of one component; 0 out of range.
size_t texture_format_comp_size(texture_format format);
// Return the components per pixel; 0 out of range.
size_t texture_format_nr_comps(texture_format format);
// Test whether the backend can make textures of a format.
bool texture_format_supported(texture_format format);

// -- [SECTION] Textures -----------------------------------------------------

typedef enum texture_type : int {
    TEX_2D = 0,
    TEX_2DARR,
    TEX_3D,
    TEX_1D,
} texture_type;

typedef enum texture_wrap : int {
    TEX_CLAMP_EDGE = 0,
    TEX_CLAMP_BORDER,
    TEX_WRAP_REPEAT,
    TEX_WRAP_MIRRORED_REPEAT,
} texture_wrap;

typedef enum texture_filter : int {
    TEX_FLT_LINEAR = 0,
    TEX_FLT_NEAREST,
} texture_filter;

// Options of a texture; renderer is required, zero is the default of the rest
// (2D, clamp to edge, linear filtering, RGBA8, one layer).
typedef struct texture_init_options {
    renderer_t      *renderer;
    unsigned int    slot;           // the shader variable's slot; recorded only
    texture_type    type;
    texture_wrap    wrap;
    texture_filter  min_filter;
    texture_filter  mag_filter;
    texture_format  format;         // texture_load takes its own
    unsigned int    layers;         // 2D array length or 3D depth; 0 means 1
    bool            multisampled;   // framebuffer attachments of a multisampled fbo
    bool            render_target;  // drawn into by a framebuffer
    float           *border;        // not read: samplers use opaque white
} texture_init_options;

// Set up an embedded texture and its sampler.
cerr _texture_init(texture_t *tex, texture_init_options *opts);
// Create the texture's image and upload pixels, if given (first row first).
cerr texture_load(texture_t *tex, texture_format format, unsigned int width, unsigned int height,
                  void *pixels);
// Name a texture, printf-style; also its GL label.
void texture_set_name(texture_t *tex, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Move a texture's image, sampler and name into a new heap texture.
texture_t *texture_clone(texture_t *tex);
// Make a plain 2D texture of one layer of a loaded 2D array, sharing its
// image (no copy); deinit it like any other.
cerr texture_layer_view(texture_t *view, texture_t *array, unsigned int layer);
// Release what a texture holds.
void texture_deinit(texture_t *tex);
// Drop the last reference of a heap texture; embedded ones are left alone.
void texture_done(texture_t *tex);
// Record a new size of a loaded texture (the image is not remade).
cerr texture_resize(texture_t *tex, unsigned int width, unsigned int height);
// Bind a texture and its sampler at a slot below 32.
void texture_bind(texture_t *tex, unsigned int slot);
// Unbind a texture; nothing on this backend.
void texture_unbind(texture_t *tex, unsigned int slot);
// Read a texture's width and height.
void texture_get_dimesnions(texture_t *tex, unsigned int *width, unsigned int *height);
// Return the GL image name as an opaque value; 0 for none.
uintptr_t texture_id(texture_t *tex);
// Test whether the texture has its image.
bool texture_loaded(texture_t *tex);
// Test whether the texture is a 2D array.
bool texture_is_array(texture_t *tex);
// Test whether the texture's image is multisampled.
bool texture_is_multisampled(texture_t *tex);
// Return the texture's reference record.
struct ref *texture_ref(texture_t *tex);

// Return the text of a texture type, wrap or filter; "<invalid>" out of range.
const char *texture_type_string(texture_type type);
const char *texture_wrap_string(texture_wrap wrap);
const char *texture_filter_string(texture_filter filter);

static inline cerr __texture_init(texture_t *tex, texture_init_options opts)
{
    return _texture_init(tex, &opts);
}
#define texture_init(_t, ...) __texture_init((_t), texture_init_options{ __VA_ARGS__ })

// Make a 1 x 1 texture of one colour (RGBA8, or RGBA32F above 1.0).
cerr texture_pixel_init(renderer_t *r, texture_t *tex, float color[4]);
// Make the shared white, black and transparent textures.
void textures_init(renderer_t *r);
// Release the shared textures.
void textures_done(void);
// Return the shared textures.
texture_t *white_pixel(void);
texture_t *black_pixel(void);
texture_t *transparent_pixel(void);

// -- [SECTION] Framebuffer attachments --------------------------------------

// An attachment set: what a framebuffer has, or which one attachment a query
// means. Three views of one 64-bit value.
typedef union fbo_attachment {
    uint64_t mask;
    struct {
        uint64_t color_buffer0  : 1;
        uint64_t color_buffer1  : 1;
        uint64_t color_buffer2  : 1;
        uint64_t color_buffer3  : 1;
        uint64_t color_buffer4  : 1;
        uint64_t color_buffer5  : 1;
        uint64_t color_buffer6  : 1;
        uint64_t color_buffer7  : 1;
        uint64_t depth_buffer   : 1;
        uint64_t                : 7;
        uint64_t color_texture0 : 1;
        uint64_t color_texture1 : 1;
        uint64_t color_texture2 : 1;
        uint64_t color_texture3 : 1;
        uint64_t color_texture4 : 1;
        uint64_t color_texture5 : 1;
        uint64_t color_texture6 : 1;
        uint64_t color_texture7 : 1;
        uint64_t depth_texture  : 1;
        uint64_t                : 39;
    };
    struct {
        uint8_t color_buffers;
        uint8_t depth_buffers;
        uint8_t color_textures;
        uint8_t depth_textures;
    };
} fbo_attachment;

typedef enum fbo_load_action : int {
    FBOLOAD_LOAD = 0,
    FBOLOAD_CLEAR,
    FBOLOAD_DONTCARE,
} fbo_load_action;

typedef enum fbo_store_action : int {
    FBOSTORE_STORE = 0,
    FBOSTORE_RESOLVE,
    FBOSTORE_DONTCARE,
} fbo_store_action;

typedef enum depth_func_enum : int {
    DEPTH_FUNC_ALWAYS = 0,
    DEPTH_FUNC_NEVER,
    DEPTH_FUNC_LESS,
    DEPTH_FUNC_EQUAL,
    DEPTH_FUNC_LESS_OR_EQUAL,
    DEPTH_FUNC_GREATER,
    DEPTH_FUNC_NOT_EQUAL,
    DEPTH_FUNC_GREATER_OR_EQUAL,
} depth_func;

// One attachment's configuration; all zero: RGBA8, load, store, depth
// always, clear to zero.
typedef struct fbo_attconfig {
    texture_format      format;
    fbo_load_action     load_action;
    fbo_store_action    store_action;
    enum depth_func_enum depth_func;
    vec4                clear_color;
    double              clear_depth;
} fbo_attconfig;

// Return the 1-based position of the highest set bit; 0 for 0.
static inline int fls(int x)
{
    return x ? 32 - __builtin_clz((unsigned int)x) : 0;
}

// Count the colour buffers of a set (highest index plus 1).
// Return the attachment that selects colour texture j.
static inline fbo_attachment fa_color_texture(int j)
{
    fbo_attachment att = {};
    att.color_textures = (uint8_t)((1u << (j + 1)) - 1);
    return att;
}

// Return the attachment that selects the depth texture.
static inline fbo_attachment fa_depth_texture(void)
{
    fbo_attachment att = {};
    att.depth_texture = 1;
    return att;
}

static inline int fa_nr_color_buffer(fbo_attachment attachment)
{
    return fls(attachment.color_buffers);
}

// Count the colour textures of a set (highest index plus 1).
static inline int fa_nr_color_texture(fbo_attachment attachment)
{
    return fls(attachment.color_textures);
}

// Name the attachment a set means.
static inline const char *fbo_attachment_string(fbo_attachment attachment)
{
    static const char *const buffers[] = {
        "color buffer0", "color buffer1", "color buffer2", "color buffer3",
        "color buffer4", "color buffer5", "color buffer6", "color buffer7",
    };
    static const char *const textures[] = {
        "color texture0", "color texture1", "color texture2", "color texture3",
        "color texture4", "color texture5", "color texture6", "color texture7",
    };

    if (attachment.color_buffers)
        return buffers[fa_nr_color_buffer(attachment) - 1];
    if (attachment.color_textures)
        return textures[fa_nr_color_texture(attachment) - 1];
    if (attachment.depth_buffer)
        return "depth buffer";
    if (attachment.depth_texture)
        return "depth texture";
    return "implement me";
}

// Return the colour attachment index a set means; -1 for none.
int fbo_attachment_color(fbo_attachment attachment);
// Test whether a format can be used for an attachment.
bool fbo_texture_supported(texture_format format);

// -- [SECTION] Framebuffers -------------------------------------------------

// Options of a framebuffer; renderer, width and height are required.
//
// With layers above 1 the attachments are 2D arrays, but the framebuffer
// draws into and clears one layer of them, `layer`, so passes that each fill
// a layer keep the others. A depth that is not stored (store action don't
// care) is scratch: one plain texture whatever the layers. With `layer_of`
// the framebuffer owns no textures: it draws into `layer` of that one's
// arrays (its own attachments must be among the owner's, of its formats),
// holds a reference to it and always has its size.
typedef struct fbo_init_options {
    renderer_t      *renderer;
    unsigned int    width;
    unsigned int    height;
    unsigned int    layers;             // 0 means 1
    unsigned int    layer;              // the layer drawn into and cleared
    fbo_t           *layer_of;          // draw into `layer` of its arrays, sharing them
    fbo_attachment  attachment_config;  // empty: colour texture 0 alone
    unsigned int    nr_samples;         // 0 means 1
    fbo_attconfig   *color_config;      // one per colour attachment; NULL: all zero
    fbo_attconfig   depth_config;
    bool            multisampled;       // not read: nr_samples decides
    const char      *name;              // NULL: "<unset>"; must outlive the fbo
} fbo_init_options;

// Make a framebuffer with one reference.
cres(fbo_t *) _fbo_new(const fbo_init_options *opts);
// Return the framebuffer's reference record.
struct ref *fbo_ref(fbo_t *fbo);
// Put one reference; the last one drops the framebuffer.
void fbo_put(fbo_t *fbo);
// Put the reference that must be the last one.
void fbo_put_last(fbo_t *fbo);
// Scope-exit release of a framebuffer variable.
void cleanup__fbo_tp(fbo_t **fbop);
// Remake every attachment at a new size.
cerr fbo_resize(fbo_t *fbo, unsigned int width, unsigned int height);
// Open the framebuffer's render pass.
void fbo_prepare(fbo_t *fbo);
// Close the bound framebuffer's render pass.
void fbo_done(fbo_t *fbo, unsigned int width, unsigned int height);
// Close the open render pass, keeping what it drew, so another can run in
// between; returns it (NULL when none is open).
fbo_t *renderer_pass_suspend(renderer_t *r);
// Open a suspended pass again with what it drew and its own viewport (NULL: nothing).
void renderer_pass_resume(renderer_t *r, fbo_t *fbo);
// Copy one attachment of src into dst (resolving samples).
void fbo_blit_from_fbo(fbo_t *dst, fbo_t *src, fbo_attachment attachment);
// Return the framebuffer's width and height.
unsigned int fbo_width(fbo_t *fbo);
unsigned int fbo_height(fbo_t *fbo);
// Test whether the framebuffer has more than one sample.
bool fbo_is_multisampled(fbo_t *fbo);
// Return the texture of an attachment; NULL for a colour one it lacks.
texture_t *fbo_texture(fbo_t *fbo, fbo_attachment attachment);
// Return the layer a framebuffer with layers draws into, as a plain texture
// (of colour texture 0, else of the depth) for previews; NULL without layers.
texture_t *fbo_layer_texture(fbo_t *fbo);
// Return the format of an attachment.
texture_format fbo_texture_format(fbo_t *fbo, fbo_attachment attachment);
// Test whether the framebuffer has a usable attachment.
bool fbo_attachment_valid(fbo_t *fbo, fbo_attachment attachment);
// Return an attachment's format; TEX_FMT_MAX with a log line if it lacks it.
texture_format fbo_attachment_format(fbo_t *fbo, fbo_attachment attachment);

static inline cres(fbo_t *) __fbo_new(fbo_init_options opts)
{
    return _fbo_new(&opts);
}
#define fbo_new(...) __fbo_new(fbo_init_options{ __VA_ARGS__ })

// -- [SECTION] Shaders and draw controls ------------------------------------

typedef struct draw_control_init_options {
    renderer_t  *renderer;
    shader_t    *shader;
    fbo_t       *fbo;
} draw_control_init_options;

// Compile a shader's vertex and fragment texts (GLSL); geometry is ignored.
cerr shader_init(renderer_t *r, shader_t *shader, const char *vertex, const char *geometry,
                 const char *fragment);
// Describe the interleaved vertex layout: attribute k at offsets[k].
void shader_set_vertex_attrs(shader_t *shader, size_t stride, size_t *offsets, data_type *types,
                             size_t *comp_count, unsigned int nr_attrs);
// Release a shader and its draw controls.
void shader_done(shader_t *shader);
// Set the name used in draw-control labels; not copied.
void shader_set_name(shader_t *shader, const char *name);
// Return the location proposed for an attribute.
int shader_attribute(shader_t *shader, const char *name, int loc);
// Return a named slot from reflection; -2 without one.
int shader_uniform(shader_t *shader, const char *name);
// Attach a uniform block; blocks carry their binding in the text.
cerr shader_uniform_buffer_bind(shader_t *shader, uniform_buffer_t *ub, const char *name);
// Ask the compiled shader for a block variable's offset; not known here.
cres(size_t) shader_uniform_offset_query(shader_t *shader, const char *block_name,
                                         const char *var_name);
// Set a loose uniform; nothing on this backend.
void uniform_set_ptr(uniform_t location, data_type type, unsigned int count, const void *value);
// Make the shader's draw control current for drawing.
void shader_use(shader_t *shader, bool draw);
// Release the current draw control after drawing.
void shader_unuse(shader_t *shader, bool draw);
