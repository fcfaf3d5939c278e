#version 450 core

// Lit models: skinning, the tangent frame for normal maps, and what the
// fragment stage lights with. The material block is declared for the
// reflection only; this stage reads nothing of it.

layout(location = 0) in vec3 position;
layout(location = 1) in vec2 tex;
layout(location = 2) in vec3 normal;
layout(location = 3) in vec4 tangent;
layout(location = 4) in uvec4 joints;
layout(location = 5) in vec4 weights;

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

layout(std140, binding = 5) uniform skinning {
    int use_skinning;
    mat4 joint_transforms[200];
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

layout(location = 0) out vec2 pass_tex;
layout(location = 1) out vec3 surface_normal;
layout(location = 2) out vec3 orig_normal;
layout(location = 3) out vec3 to_camera_vector;
layout(location = 4) out vec4 world_pos;
layout(location = 5) out mat3 tbn;

// Joint indices past the table read its last matrix, never past the block.
const uint MAX_JOINT = 199u;

void main()
{
    vec4 pos = vec4(position, 1.0);
    vec4 norm = vec4(normal, 0.0);

    // Lighting and shadows use the unskinned position.
    world_pos = trans * pos;
    orig_normal = normal;

    if (use_skinning != 0) {
        vec4 skinned_pos = vec4(0.0);
        vec4 skinned_norm = vec4(0.0);
        for (int i = 0; i < 4; i++) {
            mat4 joint = joint_transforms[min(joints[i], MAX_JOINT)];
            skinned_pos += joint * pos * weights[i];
            skinned_norm += joint * vec4(normal, 0.0) * weights[i];
        }
        gl_Position = proj * view * trans * skinned_pos;
        norm = skinned_norm;
    } else {
        gl_Position = proj * view * trans * pos;
    }

    pass_tex = tex;

    mat3 rot = mat3(trans);
    vec3 camera_pos = (inverse_view * vec4(0.0, 0.0, 0.0, 1.0)).xyz;

    if (use_normals != 0) {
        surface_normal = norm.xyz;

        vec3 n = normalize(rot * norm.xyz);
        vec3 t = normalize(rot * tangent.xyz);
        vec3 b = normalize(cross(n, t) * tangent.w);
        mat3 view_rot = mat3(view);
        t = normalize(view_rot * t);
        b = normalize(view_rot * b);
        n = normalize(view_rot * n);
        tbn = mat3(t, b, n);
        to_camera_vector = tbn * (camera_pos - world_pos.xyz);
    } else {
        surface_normal = rot * norm.xyz;
        to_camera_vector = camera_pos - world_pos.xyz;
        tbn = mat3(0.0);
    }
}
