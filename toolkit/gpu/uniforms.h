// The uniform records of the renderer's programs: their bytes are uploaded
// as they stand, and the programs' uniform tables (shaders.cc) read them at
// the offsets of these members.
#pragma once

#include <cstddef>

namespace toolkit::gpu {

struct blitUniforms {
  float transform[4];      // Unit quad to clip space: scale x, y, offset x, y.
  float uvTransformR1[4];  // First row of the material's uvTrans.
  float uvTransformR2[4];  // Second row.
  float opacity;
  float fbo;  // 1 into a layer, 0 into the output.
  float pad[2];
};
struct blitColUniforms {
  blitUniforms blit;
  float pad[12];
  float color[4];
};
struct blitLinearGradientUniforms {
  blitUniforms blit;
  float pad[8];
  float color1[4];
  float color2[4];
};
struct blitTexUniforms {
  blitUniforms blit;
};
struct stencilUniforms {
  float transform[4];  // Pixels to the page's clip space.
  float pathOffset[2];
  // 0 for the quads around the segments, 1 for the quads below them.
  float below;
  float pad;
  // The page position of the clip area's origin (pixels, whole).
  float fragOrigin[2];
  float pad2[2];
};
struct intersectUniforms {
  float uvTransform[4];     // Path clip area to its stencil page.
  float subUVTransform[4];  // Paint area to the path clip area.
};
struct coverUniforms {
  float transform[4];
  float uvCoverTransform[4];  // Unit quad to the coverage page.
  float uvTransformR1[4];
  float uvTransformR2[4];
  float fbo;
};
struct coverColUniforms {
  coverUniforms cover;
  float pad[11];
  float color[4];
};
struct coverLinearGradientUniforms {
  coverUniforms cover;
  float pad[7];
  float color1[4];
  float color2[4];
};
struct coverTexUniforms {
  coverUniforms cover;
  float pad[3];
};
// The layout the programs were written for: the shaders' tables take their
// offsets from these records, and these pin the records to it.
static_assert(offsetof(blitUniforms, transform) == 0 &&
              offsetof(blitUniforms, uvTransformR1) == 16 &&
              offsetof(blitUniforms, uvTransformR2) == 32 &&
              offsetof(blitUniforms, opacity) == 48 && offsetof(blitUniforms, fbo) == 52 &&
              sizeof(blitUniforms) == 64);
static_assert(offsetof(blitColUniforms, color) == 112 && sizeof(blitColUniforms) == 128);
static_assert(offsetof(blitLinearGradientUniforms, color1) == 96 &&
              offsetof(blitLinearGradientUniforms, color2) == 112 &&
              sizeof(blitLinearGradientUniforms) == 128);
static_assert(sizeof(blitTexUniforms) == 64);
// Each material's record starts with the shared one.
static_assert(offsetof(blitColUniforms, blit) == 0 &&
              offsetof(blitLinearGradientUniforms, blit) == 0 &&
              offsetof(blitTexUniforms, blit) == 0 && offsetof(coverColUniforms, cover) == 0 &&
              offsetof(coverLinearGradientUniforms, cover) == 0 &&
              offsetof(coverTexUniforms, cover) == 0);
static_assert(offsetof(stencilUniforms, transform) == 0 &&
              offsetof(stencilUniforms, pathOffset) == 16 &&
              offsetof(stencilUniforms, below) == 24 &&
              offsetof(stencilUniforms, fragOrigin) == 32 && sizeof(stencilUniforms) == 48);
static_assert(offsetof(intersectUniforms, uvTransform) == 0 &&
              offsetof(intersectUniforms, subUVTransform) == 16 && sizeof(intersectUniforms) == 32);
static_assert(offsetof(coverUniforms, transform) == 0 &&
              offsetof(coverUniforms, uvCoverTransform) == 16 &&
              offsetof(coverUniforms, uvTransformR1) == 32 &&
              offsetof(coverUniforms, uvTransformR2) == 48 && offsetof(coverUniforms, fbo) == 64 &&
              sizeof(coverUniforms) == 68);
static_assert(offsetof(coverColUniforms, color) == 112 && sizeof(coverColUniforms) == 128);
static_assert(offsetof(coverLinearGradientUniforms, color1) == 96 &&
              offsetof(coverLinearGradientUniforms, color2) == 112 &&
              sizeof(coverLinearGradientUniforms) == 128);
static_assert(sizeof(coverTexUniforms) == 80);

}  // namespace toolkit::gpu
