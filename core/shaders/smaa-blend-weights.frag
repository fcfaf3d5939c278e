#version 450 core

// Edge antialiasing weights (left, right, top, bottom) from the edge mask.
// Built with EDGE_FACTOR, it writes instead what the frame pass makes of
// them: the factor the weights and the edges of the pixel and its four
// neighbours scale the colour by, and the weights' sum over 4. The frame
// pass then reads one texel where it read the weights and five edges, and a
// software rasteriser pays for every read.

layout(location = 0) in vec2 pass_tex;

layout(binding = 0) uniform sampler2D model_tex;

layout(location = 0) out vec4 weights;

// k holds 1 - edge over the 3 x 3 texels around the pixel, row by row.
void write_weights(vec4 w, float k[9])
{
#ifdef EDGE_FACTOR
    // As an 8-bit target holds them: the frame looks as it did when the
    // frame pass read them from one.
    w = round(clamp(w, 0.0, 1.0) * 255.0) / 255.0;
    float sum = w.x + w.y + w.z + w.w;
    // The pixel's colour darkened by its own edge, and by each neighbour's
    // edge times that side's weight, weighted by it: the colour is common
    // to every term, so one factor carries them all.
    vec4 side_edge = vec4(k[3], k[5], k[7], k[1]);
    float factor = (1.0 - k[4] + sum - dot(w * w, side_edge)) / (1.0 + sum);
    weights = vec4(factor, sum * 0.25, 0.0, 1.0);
#else
    weights = w;
#endif
}

void main()
{
    // The 3 x 3 texels around the pixel's, as four gathers of 2 x 2 at the
    // corners of its texel: fewer reads than nine fetches on a software
    // rasteriser. A gather at a texel's lower left corner returns the
    // texels to its left and below (x: left, y: itself, z: below, w: both),
    // held inside the texture as clamp-to-edge addressing does.
    vec2 size = vec2(textureSize(model_tex, 0));
    vec2 corner = floor(pass_tex * size) / size;
    vec4 g0 = textureGather(model_tex, corner, 0);
    vec4 g1 = textureGatherOffset(model_tex, corner, ivec2(1, 0), 0);
    vec4 g2 = textureGatherOffset(model_tex, corner, ivec2(0, 1), 0);
    vec4 g3 = textureGatherOffset(model_tex, corner, ivec2(1, 1), 0);
    float k[9] = float[](g0.w, g0.z, g1.z,
                         g0.x, g0.y, g1.y,
                         g2.x, g2.y, g3.y);
    for (int i = 0; i < 9; i++)
        k[i] = 1.0 - k[i];

    float left   = max(k[4] + k[0] + k[6] - 3.0 * k[3], 0.0);
    float right  = max(k[4] + k[2] + k[8] - 3.0 * k[5], 0.0);
    float bottom = max(k[4] + k[0] + k[2] - 3.0 * k[1], 0.0);
    float top    = max(k[4] + k[6] + k[8] - 3.0 * k[7], 0.0);

    float gx = -k[0] - 2.0 * k[3] - k[6] + k[2] + 2.0 * k[5] + k[8];
    float gy = -k[0] - 2.0 * k[1] - k[2] + k[6] + 2.0 * k[7] + k[8];
    // |cos| and |sin| of the gradient's angle, without the trigonometry;
    // a zero gradient has angle 0, as atan2(0, 0) in C.
    float len = length(vec2(gx, gy));
    float c = len > 0.0 ? abs(gx) / len : 1.0;
    float s = len > 0.0 ? abs(gy) / len : 0.0;

    vec4 w = vec4(left * c, right * c, top * s, bottom * s);
    w.x = max(max(w.x, gx), 0.0);
    w.y = max(max(w.y, -gx), 0.0);
    w.z = max(max(w.z, -gy), 0.0);
    w.w = max(max(w.w, gy), 0.0);
    // A pixel on no edge has no weights. Chosen here rather than returned
    // early: a software rasteriser runs both ways, and this writes once.
    write_weights(k[4] < 0.001 ? vec4(0.0) : w, k);
}
