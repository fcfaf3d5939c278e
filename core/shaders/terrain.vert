#version 450 core

// Terrain: one light, a two-material atlas. The tangent is declared for
// the reflection only.

layout(location = 0) in vec3 position;
layout(location = 1) in vec2 tex;
layout(location = 2) in vec3 normal;
layout(location = 3) in vec4 tangent;

layout(std140, binding = 1) uniform lighting {
    vec3 light_pos[32];
    vec3 light_color[32];
    vec3 light_dir[32];
    vec3 attenuation[32];
    int light_directional[32];
    int nr_lights;
    int use_normals;
    vec3 light_ambient;
};

layout(std140, binding = 3) uniform transform {
    mat4 trans;
};

layout(std140, binding = 4) uniform projview {
    mat4 proj;
    mat4 view;
    mat4 inverse_view;
};

layout(location = 0) out vec2 pass_tex;
layout(location = 1) out vec3 surface_normal;
layout(location = 2) out vec3 to_light_vector;
layout(location = 3) out vec3 to_camera_vector;

void main()
{
    vec4 world = trans * vec4(position, 1.0);
    gl_Position = proj * view * world;

    pass_tex = vec2(tex.x, 1.0 - tex.y);
    surface_normal = (trans * vec4(normal, 0.0)).xyz;
    to_light_vector = light_pos[0] - world.xyz;
    to_camera_vector = (inverse_view * vec4(0.0, 0.0, 0.0, 1.0)).xyz - world.xyz;
}
