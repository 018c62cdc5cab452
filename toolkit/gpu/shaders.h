// The renderer's shader programs, GLSL ES 1.00, with the vertex inputs,
// texture units and uniform layouts the passes rely on. Uniform offsets are
// byte offsets into the uniform records of renderer.h; each stage lists only
// the members it reads.
#pragma once

#include "toolkit/gpu/internal/driver/driver.h"

namespace toolkit::gpu::shaders {

namespace driver = gpu::internal::driver;

// Blit: the unit quad mapped to a pixel rectangle; colour, linear gradient
// and texture fragment programs, each times the opacity.
const driver::ShaderSources& BlitVert();
const driver::ShaderSources& BlitColorFrag();
const driver::ShaderSources& BlitLinearGradientFrag();
const driver::ShaderSources& BlitTextureFrag();

// Cover: as the blit, times the clip coverage read from unit 1.
const driver::ShaderSources& CoverVert();
const driver::ShaderSources& CoverColorFrag();
const driver::ShaderSources& CoverLinearGradientFrag();
const driver::ShaderSources& CoverTextureFrag();

// Stencil: the signed area each path segment contributes to each pixel, in
// two passes over the same quads: the rows the segment passes through
// (StencilFrag), and the rows below it (StencilBelowFrag).
const driver::ShaderSources& StencilVert();
const driver::ShaderSources& StencilFrag();
const driver::ShaderSources& StencilBelowFrag();

// Intersect: the absolute coverage of one path, clamped to 1.
const driver::ShaderSources& IntersectVert();
const driver::ShaderSources& IntersectFrag();

}  // namespace toolkit::gpu::shaders
