#version 450 core

// Terrain: grass on flat ground, rock on slopes, from a 2 x 2 atlas.

layout(location = 0) in vec2 pass_tex;
layout(location = 1) in vec3 surface_normal;
layout(location = 2) in vec3 to_light_vector;
layout(location = 3) in vec3 to_camera_vector;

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

layout(std140, binding = 7) uniform material {
    float reflectivity;
    float shine_damper;
    float roughness;
    float metallic;
    float roughness_ceil;
    float roughness_amp;
    int roughness_oct;
    float roughness_scale;
    float metallic_ceil;
    float metallic_amp;
    int metallic_oct;
    float metallic_scale;
    int metallic_mode;
    int shared_scale;
};

layout(binding = 0) uniform sampler2D model_tex;

layout(location = 0) out vec4 FragColor;

void main()
{
    vec3 n = normalize(surface_normal);
    vec3 l = normalize(to_light_vector);
    vec3 v = normalize(to_camera_vector);

    float brightness = max(dot(n, l), 0.2);
    vec3 diffuse = light_color[0] * brightness;
    float spec = pow(max(dot(reflect(-l, n), v), 0.2), shine_damper);
    vec3 specular = light_color[0] * spec * reflectivity;

    vec2 uv = mod(pass_tex, 0.5);
    vec4 grass = texture(model_tex, uv);
    vec4 rock = texture(model_tex, uv + vec2(0.5));
    float up = dot(n, vec3(0.0, 1.0, 0.0));
    float grass_weight = up * up * up * up;

    FragColor = vec4(diffuse, 1.0) * mix(rock, grass, grass_weight) + vec4(specular, 1.0);
}
