#version 450 core

// Flat-coloured debug geometry.

layout(location = 0) in vec3 position;

layout(std140, binding = 4) uniform projview {
    mat4 proj;
    mat4 view;
    mat4 inverse_view;
};

layout(std140, binding = 3) uniform transform {
    mat4 trans;
};

void main()
{
    gl_Position = proj * view * trans * vec4(position, 1.0);
}
