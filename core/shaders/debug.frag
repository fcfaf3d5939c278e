#version 450 core

// Flat-coloured debug geometry: the entity colour mode over transparent
// black.

layout(std140, binding = 12) uniform color_pt {
    vec4 in_color;
    int color_passthrough;
};

layout(location = 0) out vec4 FragColor;

// Entity colour modes, bits of color_passthrough.
const int COLOR_PT_REPLACE_RGB   = 0x01;
const int COLOR_PT_SET_RGB       = 0x02;
const int COLOR_PT_REPLACE_ALPHA = 0x04;
const int COLOR_PT_SET_ALPHA     = 0x08;
const int COLOR_PT_BLEND_ALPHA   = 0x10;

vec4 color_override(vec4 c)
{
    if ((color_passthrough & COLOR_PT_REPLACE_RGB) != 0)
        c.rgb = in_color.rgb;
    else if ((color_passthrough & COLOR_PT_SET_RGB) != 0 && dot(c, c) > 0.001)
        c.rgb = in_color.rgb;

    if ((color_passthrough & COLOR_PT_REPLACE_ALPHA) != 0)
        c.a = in_color.a;
    else if ((color_passthrough & COLOR_PT_BLEND_ALPHA) != 0)
        c.a *= in_color.a;
    else if ((color_passthrough & COLOR_PT_SET_ALPHA) != 0 && c.a > 0.0)
        c.a = in_color.a;

    return c;
}

void main()
{
    FragColor = color_override(vec4(0.0));
}
