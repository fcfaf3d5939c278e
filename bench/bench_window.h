// bench/bench_window: the hidden window of the GL benchmarks.
//
// Starts GLFW and opens a small hidden window with a current OpenGL 4.5 core
// context and no swap interval; prints why and returns NULL when it cannot.
// Runs under tools/with-display.sh.
#pragma once

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cstdio>

inline GLFWwindow *bench_window(int width, int height, const char *title)
{
    if (!glfwInit()) {
        fprintf(stderr, "no display: run through tools/with-display.sh\n");
        return NULL;
    }
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 4);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 5);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    GLFWwindow *win = glfwCreateWindow(width, height, title, NULL, NULL);
    if (!win) {
        fprintf(stderr, "no OpenGL 4.5 core context\n");
        glfwTerminate();
        return NULL;
    }
    glfwMakeContextCurrent(win);
    glfwSwapInterval(0);
    return win;
}

// Present a frame of the benchmark window (a frame callback's form).
static inline void swap(void *window)
{
    glfwSwapBuffers((GLFWwindow *)window);
}
