// tests/gl_test_fixture: the base fixture of the tests that draw with the
// engine's shader context.
//
// gl_open makes the hidden window of gl_test_window.h, a renderer on it (the
// fixture's own, or one that the test keeps elsewhere, such as in an engine
// context) with its viewport, the default textures and the shader context;
// gl_close takes them down in reverse after freeing the test's program list,
// and fails the test on any error the driver reported. A derived fixture
// calls gl_open first in its SetUp (returning on a fatal failure) and
// gl_close last in its TearDown when the window exists.
#pragma once

#include <gtest/gtest.h>

#include "core/render-gl.h"
#include "core/render-common.h"
#include "core/shader.h"

#include "gl_test_window.h"
#include "test_capture.h"

class gl_fixture : public ::testing::Test {
protected:
    GLFWwindow      *win = NULL;
    renderer_t      rt = {};
    renderer_t      *rend = &rt;        // the one gl_open set up
    shader_context  *ctx = NULL;
    struct list     list;               // the test's programs

    // Open a width x height window titled `title` and set up the renderer
    // (`on`, else rt), textures and shader context; GLFW is initialised here.
    void gl_open(int width, int height, const char *title, renderer_t *on = NULL)
    {
        list_init(&list);
        ASSERT_TRUE(glfwInit()) << "no display: run the tests through tools/with-display.sh";
        win = gl_test_window(width, height, title);
        ASSERT_NE(win, nullptr) << "no OpenGL 4.5 core context";

        if (on)
            rend = on;
        renderer_init(rend, .window = win, .present = swap);
        renderer_viewport(rend, 0, 0, width, height);
        textures_init(rend);
        // The logger's first message comes with its own start-up line.
        capture_stderr([&] { log_err("%s\n", title); });

        cres(shader_context *) res = shader_vars_init(rend);
        ASSERT_FALSE(cerr_failed(res.err));
        ctx = res.val;
    }

    // Free the program list and take down what gl_open set up.
    void gl_close(void)
    {
        shaders_free(&list);
        EXPECT_TRUE(list_empty(&list));
        if (ctx)
            shader_vars_done(ctx);
        ctx = NULL;
        textures_done();
        renderer_done(rend);
        EXPECT_TRUE(gl_errors.empty()) << gl_errors.front();
        glfwDestroyWindow(win);
        win = NULL;
    }

    // Find or load a program in the test's list; the test gets a reference.
    struct shader_prog *load(const char *name)
    {
        cres(struct shader_prog *) res = shader_prog_find_get(ctx, &list, name);
        EXPECT_FALSE(cerr_failed(res.err)) << name;
        return res.val;
    }

    // Where a variable of the shared blocks sits in its block's latest bytes.
    const float *var_bytes(enum shader_vars var)
    {
        struct shader_var_block *block = ctx->vars[var].block;
        struct uniform_buffer *ub = gl_uniform_buffer(&block->ub);
        const unsigned char *data = (const unsigned char *)(ub->prev ? ub->prev : ub->data);
        return (const float *)(data + *darray_get(block->offsets, ctx->vars[var].index));
    }
};
