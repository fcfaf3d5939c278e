#version 450 core

// UI rectangles: the transform maps straight to clip space; the texture
// coordinate passes unchanged.

layout(location = 0) in vec3 position;
layout(location = 1) in vec2 tex;

layout(std140, binding = 3) uniform transform {
    mat4 trans;
};

layout(location = 0) out vec2 pass_tex;

void main()
{
    gl_Position = trans * vec4(position, 1.0);
    pass_tex = tex;
}
