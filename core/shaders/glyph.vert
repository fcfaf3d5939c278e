#version 450 core

// The quad of glyphs and of every full-screen pass: the transform maps
// straight to clip space; the texture coordinate is flipped vertically.

layout(location = 0) in vec3 position;
layout(location = 1) in vec2 tex;

layout(std140, binding = 3) uniform transform {
    mat4 trans;
};

layout(location = 0) out vec2 pass_tex;

void main()
{
    gl_Position = trans * vec4(position, 1.0);
    pass_tex = vec2(tex.x, 1.0 - tex.y);
}
