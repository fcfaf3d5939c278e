# The built-in shader table, row by row in table order: the name a program
# asks for, then the file under core/shaders that holds its text. A text
# that several programs share is kept once, under the first row naming it:
# glyph.vert is the quad of every full-screen pass, ui.frag serves ui and
# glyph, shadow.vert and shadow.geom serve both shadow programs, and
# hblur.frag.json describes all three single-texture filters.
set(VORN_BUILTIN_SHADERS
    ui.vert                             ui.vert
    ui.vert.json                        ui.vert.json
    ui.frag                             ui.frag
    ui.frag.json                        ui.frag.json

    glyph.vert                          glyph.vert
    glyph.vert.json                     glyph.vert.json
    glyph.frag                          ui.frag
    glyph.frag.json                     ui.frag.json

    model.vert                          model.vert
    model.vert.json                     model.vert.json
    model.frag                          model.frag
    model.frag.json                     model.frag.json

    contrast.vert                       glyph.vert
    contrast.vert.json                  glyph.vert.json
    contrast.frag                       contrast.frag
    contrast.frag.json                  contrast.frag.json

    sobel.vert                          glyph.vert
    sobel.vert.json                     glyph.vert.json
    sobel.frag                          sobel.frag
    sobel.frag.json                     sobel.frag.json

    sobel-msaa.vert                     glyph.vert
    sobel-msaa.vert.json                glyph.vert.json
    sobel-msaa.frag                     sobel-msaa.frag
    sobel-msaa.frag.json                sobel-msaa.frag.json

    laplace.vert                        glyph.vert
    laplace.vert.json                   glyph.vert.json
    laplace.frag                        laplace.frag
    laplace.frag.json                   laplace.frag.json

    smaa-blend-weights.vert             glyph.vert
    smaa-blend-weights.vert.json        glyph.vert.json
    smaa-blend-weights.frag             smaa-blend-weights.frag
    smaa-blend-weights.frag.json        smaa-blend-weights.frag.json

    smaa-neighborhood-blend.vert        glyph.vert
    smaa-neighborhood-blend.vert.json   glyph.vert.json
    smaa-neighborhood-blend.frag        smaa-neighborhood-blend.frag
    smaa-neighborhood-blend.frag.json   smaa-neighborhood-blend.frag.json

    combine.vert                        glyph.vert
    combine.vert.json                   glyph.vert.json
    combine.frag                        combine.frag
    combine.frag.json                   combine.frag.json

    shadow.vert                         shadow.vert
    shadow.vert.json                    shadow.vert.json
    shadow.frag                         shadow.frag
    shadow.frag.json                    shadow.frag.json
    shadow.geom                         shadow.geom
    shadow.geom.json                    shadow.geom.json

    debug.vert                          debug.vert
    debug.vert.json                     debug.vert.json
    debug.frag                          debug.frag
    debug.frag.json                     debug.frag.json

    hblur.vert                          glyph.vert
    hblur.vert.json                     glyph.vert.json
    hblur.frag                          hblur.frag
    hblur.frag.json                     hblur.frag.json

    vblur.vert                          glyph.vert
    vblur.vert.json                     glyph.vert.json
    vblur.frag                          vblur.frag
    vblur.frag.json                     hblur.frag.json

    downsample.vert                     glyph.vert
    downsample.vert.json                glyph.vert.json
    downsample.frag                     downsample.frag
    downsample.frag.json                hblur.frag.json

    upsample.vert                       glyph.vert
    upsample.vert.json                  glyph.vert.json
    upsample.frag                       upsample.frag
    upsample.frag.json                  upsample.frag.json

    terrain.vert                        terrain.vert
    terrain.vert.json                   terrain.vert.json
    terrain.frag                        terrain.frag
    terrain.frag.json                   terrain.frag.json

    particle.vert                       particle.vert
    particle.vert.json                  particle.vert.json
    particle.frag                       particle.frag
    particle.frag.json                  particle.frag.json

    ssao.vert                           glyph.vert
    ssao.vert.json                      glyph.vert.json
    ssao.frag                           ssao.frag
    ssao.frag.json                      ssao.frag.json

    shadow_vsm.vert                     shadow.vert
    shadow_vsm.vert.json                shadow.vert.json
    shadow_vsm.frag                     shadow_vsm.frag
    shadow_vsm.frag.json                shadow_vsm.frag.json
    shadow_vsm.geom                     shadow.geom
    shadow_vsm.geom.json                shadow.geom.json
)
