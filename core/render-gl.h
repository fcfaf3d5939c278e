// core/render-gl: the OpenGL 4.5 core render backend, inside view.
//
// The records behind the opaque types of core/render.h and the backend's
// own helpers (format triples, conversions, frame slots, uniform slices,
// draw-control hashing). Only the backend and its tests include this header;
// it and core/render-gl.cpp are the only files that include GL headers.
//
// How the backend's notions map onto GL: a frame record per frame slot is
// the command buffer (commit = fence + flush, completion work runs on the
// main thread once the fence has signalled); an open pass is a bound
// framebuffer (the "encoder"); a draw control is the cached program, vertex
// array object, blend and depth state of one (framebuffer, shader) pair;
// offscreen targets render with an upper-left clip origin so their rows are
// stored top first, the window keeps GL's lower-left one.
//
// Depends on libepoxy, core/render, core/object, core/memory, core/util,
// core/logger.
#pragma once

#include "core/render.h"

#include <epoxy/gl.h>

#include <ctime>

// -- constants --------------------------------------------------------------

#define RENDER_BIND_SLOTS   32      // entries of each bind cache
#define RENDER_DC_BUCKETS   256     // buckets of the draw-control table
#define RENDER_MAX_IDS      1024    // framebuffer and shader ids
#define UBO_SLICES_FIRST    16      // slices a frame slot starts with
// The most one block's storage in one frame slot grows to: millions of draws
// of a small block, tens of thousands of a skinning one, far more than a
// frame can draw.
#define UBO_SLOT_BYTES_MAX  ((size_t)1 << 30)
#define UBO_SLICE_ALIGN     256     // slice stride granularity

// -- types ------------------------------------------------------------------

// The GL form of a texture format: what glTexStorage and glTexSubImage take.
struct gl_format {
    GLenum  internal;
    GLenum  format;
    GLenum  type;
    int     bytes;      // bytes per pixel of an upload; 0: no uploads
};

// One frame slot's command buffer.
struct gl_frame {
    GLsync  fence;          // set at commit; NULL once completed
    GLuint  queries[2];     // GL_TIMESTAMP at make and at commit
    GLenum  error;          // first GL error seen at commit
    bool    pending;        // committed, completion work not yet run
    char    label[16];      // "cmd_buffer:%d"
};

struct renderer {
    renderer_init_options   display;
    struct gl_frame         frames[FRAMES_IN_FLIGHT];
    struct gl_frame         *cmd_buffer;        // the frame's command buffer; NULL between frames
    bool                    drawable;           // the screen pass was opened this frame
    struct vertex_array     *vertex_array;      // current vertex array
    struct draw_control     *draw_control;      // bound draw control
    struct fbo              *swapchain_fbo;     // the screen target, "swapchain"
    struct fbo              *bound_fbo;         // framebuffer whose pass is open
    // Bind caches: raw GL names, no references. One uniform binding point
    // serves both shader stages.
    GLuint                  ubo_bufs[RENDER_BIND_SLOTS];
    size_t                  ubo_offsets[RENDER_BIND_SLOTS];
    GLuint                  textures[RENDER_BIND_SLOTS];
    GLuint                  samplers[RENDER_BIND_SLOTS];
    GLuint                  vao;                // vertex array object of the bound draw control
    struct buffer           *vbo;               // vertex buffer of the next draw
    struct bitmap           fbo_ids;
    struct bitmap           shader_ids;
    struct list             dc_buckets[RENDER_DC_BUCKETS];
    struct list             ubos;               // live uniform buffers
    // Uniform storage each frame slot's frame outgrew: its draws still read
    // it, so it goes once that frame is done.
    darray(GLuint,          ubo_retired[FRAMES_IN_FLIGHT]);
    bool                    colorspace;         // the HDR colour space is in use
    texture_format          pixel_format;       // the screen's format this frame
    int                     api_major, api_minor;
    int                     fps_cap;
    int                     viewport_x, viewport_y;
    int                     viewport_width, viewport_height;
    int                     cull_mode;
    size_t                  nr_draws;
    double                  gpu_time;
    int                     frames_in_flight;
    int                     frame_idx;
    bool                    blend;
    bool                    keep_depth;         // draws test depth but write none
    bool                    depth_masked;       // GL's depth mask is off
    bool                    hdr;
    size_t                  ubo_align;          // slice stride granularity
    int                     max_texture_size;
    struct timespec         last_present;
};

struct texture {
    struct ref              ref;
    struct renderer         *renderer;
    GLuint                  texture;
    GLuint                  sampler;
    GLenum                  target;
    texture_type            type;
    texture_format          format;
    int                     slot;
    int                     width;
    int                     height;
    unsigned int            layers;
    unsigned int            samples;
    bool                    loaded;
    bool                    multisampled;
    bool                    render_target;
    char                    *name;
    texture_init_options    opts;
};

// One attribute of a vertex layout.
struct gl_attr {
    GLenum                  type;       // GL_NONE: the attribute is unused
    GLint                   comps;
    GLuint                  offset;
    bool                    integer;

    bool operator==(const gl_attr &) const = default;
};

// A program's vertex layout: the attributes of binding 0.
struct gl_layout {
    unsigned int            nr_attrs;
    struct gl_attr          attrs[16];
};

// A vertex array object of one vertex buffer for one vertex layout, which
// any program of that layout draws with.
struct buffer_vao {
    struct gl_layout        layout;
    GLsizei                 stride;
    GLuint                  vao;
};

struct buffer {
    struct ref              ref;
    struct renderer         *renderer;
    GLuint                  gl_buf;
    // The vertex array objects drawing from it: each keeps its buffer for
    // good (see gl_vertex_array_select).
    struct buffer_vao       *vaos;
    unsigned int            nr_vaos;
    size_t                  off;
    size_t                  stride;
    size_t                  size;
    uint32_t                nr_elems;
    char                    *name;
    bool                    loaded;
    uniform_t               loc;
    buffer_init_options     opts;
};

struct vertex_array {
    struct ref              ref;
    struct renderer         *renderer;
    struct buffer           *index;
};

struct uniform_buffer {
    struct ref              ref;
    struct renderer         *renderer;
    GLuint                  bufs[FRAMES_IN_FLIGHT];
    void                    *maps[FRAMES_IN_FLIGHT];   // persistent coherent mappings
    const char              *name;
    size_t                  size;
    size_t                  capacity;   // bytes of a frame slot's storage at its largest
    size_t                  slices[FRAMES_IN_FLIGHT];  // slices each slot has now
    void                    *data;      // current slice: where the next write goes
    void                    *prev;      // the slice holding the latest contents
    size_t                  slice;
    struct list             entry;
    int                     binding;
    bool                    used;
    bool                    dirty;
};

struct shader {
    struct renderer         *renderer;
    struct list             draw_controls;
    GLuint                  vert;
    GLuint                  frag;
    GLuint                  program;
    GLuint                  vao;        // the vertex layout; 0 until described
    size_t                  stride;
    struct gl_layout        *layout;    // the layout described last; NULL before
    const char              *name;
    unsigned int            id;
    bool                    has_id;
    unsigned int            color_outputs;  // bit n: the fragment text writes draw buffer n
};

struct fbo {
    struct ref              ref;
    struct renderer         *renderer;
    texture_t               color_tex[8];
    texture_t               depth_tex;
    texture_t               layer_view;     // its layer as a plain texture, with layers
    GLuint                  fb;             // the framebuffer object
    bool                    open;           // its pass is open
    bool                    screen;         // renders into the window's framebuffer
    bool                    debug_group;    // a debug group was pushed at open
    unsigned int            width;
    unsigned int            height;
    unsigned int            layers;
    unsigned int            layer;          // the one layer its arrays draw into
    struct fbo              *layer_of;      // draws into this one's arrays; one reference
    unsigned int            nr_samples;
    fbo_attachment          attachment_config;
    fbo_attconfig           *color_config;
    int                     nr_color_config;
    fbo_attconfig           depth_config;
    unsigned int            id;
    bool                    has_id;
    const char              *name;
};

struct draw_control {
    struct ref              ref;
    struct renderer         *renderer;
    struct list             shader_entry;
    struct list             hash_entry;
    struct shader           *shader;
    struct fbo              *fbo;
    GLuint                  program;
    GLuint                  vao;
    bool                    depth;          // the framebuffer has a depth texture
    GLenum                  depth_func;
    unsigned int            nr_colors;
    char                    *label;         // "pls:%s/%s"
};

// -- class records ----------------------------------------------------------

DECLARE_REFCLASS(buffer);
DECLARE_REFCLASS(vertex_array);
DECLARE_REFCLASS(uniform_buffer);
DECLARE_REFCLASS(texture);
DECLARE_REFCLASS(fbo);
DECLARE_REFCLASS(draw_control);

// -- views of the opaque records --------------------------------------------

static inline struct renderer *gl_renderer(renderer_t *r) { return (struct renderer *)r; }
static inline struct texture *gl_texture(texture_t *t) { return (struct texture *)t; }
static inline struct buffer *gl_buffer(buffer_t *b) { return (struct buffer *)b; }
static inline struct vertex_array *gl_vertex_array(vertex_array_t *va) { return (struct vertex_array *)va; }
static inline struct uniform_buffer *gl_uniform_buffer(uniform_buffer_t *u) { return (struct uniform_buffer *)u; }
static inline struct shader *gl_shader(shader_t *s) { return (struct shader *)s; }

// -- backend functions ------------------------------------------------------

// Return the GL triple and upload size of a format; zeros out of range.
struct gl_format gl_texture_format(texture_format format);
// Return the format whose triple this is (four-component for widened ones);
// TEX_FMT_MAX when none.
texture_format gl_texture_format_from_triple(GLenum internal, GLenum format, GLenum type);
// Return the bytes of one uploaded row; 0 where uploads are not allowed.
int gl_row_bytes(texture_format format, int width);
// Test whether uploads of a format are widened from three to four components.
bool texture_format_needs_alpha(texture_format format);
// Return the GL primitive of a draw type.
GLenum gl_draw_type(unsigned int draw_type);
// Return the GL index type of an index data type.
GLenum gl_idx_type(data_type type);
// Return the GL depth comparison of a depth_func.
GLenum gl_compare_function(depth_func func);
// Return the GL error's name ("GL_INVALID_ENUM", ...).
const char *gl_error_string(GLenum error);

// Return the frame's command buffer, making it (and waiting for its slot).
struct gl_frame *gl_cmd_buffer(struct renderer *r);
// Return the framebuffer whose pass is open; NULL when none.
struct fbo *gl_cmd_encoder(struct renderer *r);

// Return the byte offset of a uniform buffer's current slice.
size_t gl_ubo_offset(struct uniform_buffer *ubo);
// Return the CPU address of a uniform buffer's current slice.
void *gl_ubo_data(struct uniform_buffer *ubo);
// Return the slice stride of a uniform buffer.
size_t gl_ubo_stride(struct uniform_buffer *ubo);

// Return the draw-control hash of a pair.
unsigned int dc_hash(fbo_t *fbo, struct shader *shader);
// Find or make the draw control of a pair; NULL when it cannot be made.
draw_control_t *dc_hash_find_get(struct renderer *r, fbo_t *fbo, struct shader *shader);
// Drop every draw control made for a framebuffer.
void dc_hash_fbo_drop(struct renderer *r, fbo_t *fbo);
// Make a draw control current and apply its state.
void draw_control_bind(draw_control_t *dc);
// Leave no draw control current and forget the uniform bindings.
void draw_control_unbind(draw_control_t *dc);
