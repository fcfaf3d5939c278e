// tests/gl_test_window: the hidden window of the GL tests.
//
// A small window with an OpenGL 4.5 core debug context, made current, with
// every error the driver reports collected in gl_errors so that a test can
// fail on it. Include after core/render-gl.h (which brings the GL
// declarations). Runs under tools/with-display.sh.
#pragma once

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "core/display-glfw.h"

#include <string>
#include <vector>

inline std::vector<std::string> gl_errors;

inline void GLAPIENTRY gl_test_on_debug(GLenum, GLenum type, GLuint, GLenum, GLsizei,
                                        const GLchar *message, const void *)
{
    if (type == GL_DEBUG_TYPE_ERROR)
        gl_errors.push_back(message);
}

// Present callback of the renderer: swap the window's buffers.
inline void swap(void *window)
{
    glfwSwapBuffers((GLFWwindow *)window);
}

// Open the hidden window and clear gl_errors; NULL without a 4.5 core
// context. GLFW must be initialised.
inline GLFWwindow *gl_test_window(int width, int height, const char *title)
{
    gl_errors.clear();
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 4);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 5);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_OPENGL_DEBUG_CONTEXT, GLFW_TRUE);
    GLFWwindow *win = glfwCreateWindow(width, height, title, NULL, NULL);
    if (!win)
        return NULL;
    glfwMakeContextCurrent(win);
    glfwSwapInterval(0);
    display_pin_libraries();

    glEnable(GL_DEBUG_OUTPUT);
    glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
    glDebugMessageCallback(gl_test_on_debug, NULL);
    return win;
}
