#include "toolkit/gpu/shaders.h"

#include <cstddef>

#include <string>
#include <utility>
#include <vector>

#include "toolkit/gpu/uniforms.h"

namespace toolkit::gpu::shaders {

namespace {

using driver::DataType;

// Fragment programs read atlas coordinates and accumulate coverage: they
// need more than mediump where the context offers it.
constexpr const char* kFragPrecision = R"(#version 100
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
)";

driver::ShaderSources make(const char* name, std::string src,
                           std::vector<driver::InputLocation> inputs,
                           std::vector<driver::UniformLocation> uniforms, int blockSize,
                           std::vector<driver::TextureBinding> textures = {}) {
  driver::ShaderSources s;
  s.Name = name;
  s.GLSL100ES = std::move(src);
  s.Inputs = std::move(inputs);
  s.Uniforms.Locations = std::move(uniforms);
  s.Uniforms.Size = blockSize;
  s.Textures = std::move(textures);
  return s;
}

std::vector<driver::InputLocation> quadInputs() {
  return {{"pos", 0, DataType::Float, 2}, {"uv", 1, DataType::Float, 2}};
}

std::string frag(const char* body) { return std::string(kFragPrecision) + body; }

// The vertex program of the quads that blits and covers draw, after its
// #version line: their corners through transform, their texture
// coordinates through the rows of uvTransform; with COVER defined (a cover)
// the coordinates in the coverage atlas as well.
constexpr const char* kQuadVert = R"(
precision highp float;
attribute vec2 pos;
attribute vec2 uv;
uniform vec4 transform;
uniform vec4 uvTransformR1;
uniform vec4 uvTransformR2;
uniform float fbo;
varying vec2 vUV;
#ifdef COVER
uniform vec4 uvCoverTransform;
varying vec2 vCoverUV;
#endif
void main() {
  vec2 p = pos * transform.xy + transform.zw;
  // Pixel rows run downwards; the window's rows run upwards in GL.
  if (fbo == 0.0) p.y = -p.y;
  gl_Position = vec4(p, 0.0, 1.0);
  vec3 u = vec3(uv, 1.0);
  vUV = vec2(dot(uvTransformR1.xyz, u), dot(uvTransformR2.xyz, u));
#ifdef COVER
  vCoverUV = uv * uvCoverTransform.xy + uvCoverTransform.zw;
#endif
}
)";

// The uniforms of kQuadVert but a cover's, where U lays them out.
template <class U>
std::vector<driver::UniformLocation> quadUniforms() {
  return {{"transform", DataType::Float, 4, int(offsetof(U, transform))},
          {"uvTransformR1", DataType::Float, 4, int(offsetof(U, uvTransformR1))},
          {"uvTransformR2", DataType::Float, 4, int(offsetof(U, uvTransformR2))},
          {"fbo", DataType::Float, 1, int(offsetof(U, fbo))}};
}

// The segment fragment programs' common part: the segment's ends and control
// point from the vertex program, and relative(), which sets vFrom, vCtrl and
// vTo to them relative to the pixel centre. Both programs read only
// fragOrigin of the stencil uniforms.
constexpr const char* kStencilSegment = R"(
varying vec2 sFrom;
varying vec2 sCtrl;
varying vec2 sTo;
uniform vec2 fragOrigin;
// The segment relative to the pixel centre.
vec2 vFrom;
vec2 vCtrl;
vec2 vTo;

void relative() {
  vec2 px = gl_FragCoord.xy - fragOrigin;
  vFrom = sFrom - px;
  vCtrl = sCtrl - px;
  vTo = sTo - px;
}
)";

driver::ShaderSources stencilFrag(const char* name, const char* body) {
  return make(name, frag(kStencilSegment) + body, {},
              {{"fragOrigin", DataType::Float, 2, int(offsetof(stencilUniforms, fragOrigin))}},
              int(sizeof(stencilUniforms)));
}

}  // namespace

// The shaders' texts are laid out as GLSL, their inputs as tables.
// clang-format off
const driver::ShaderSources& BlitVert() {
  static const driver::ShaderSources s = make("blit.vert", std::string("#version 100") + kQuadVert,
      quadInputs(), quadUniforms<blitUniforms>(), int(sizeof(blitUniforms)));
  return s;
}

const driver::ShaderSources& BlitColorFrag() {
  static const driver::ShaderSources s = make("blit_color.frag", frag(R"(
uniform float opacity;
uniform vec4 color;
void main() { gl_FragColor = color * opacity; }
)"),
      {}, {{"opacity", DataType::Float, 1, int(offsetof(blitUniforms, opacity))},
          {"color", DataType::Float, 4, int(offsetof(blitColUniforms, color))}},
      int(sizeof(blitColUniforms)));
  return s;
}

const driver::ShaderSources& BlitLinearGradientFrag() {
  static const driver::ShaderSources s = make("blit_linear_gradient.frag", frag(R"(
uniform float opacity;
uniform vec4 color1;
uniform vec4 color2;
varying vec2 vUV;
void main() { gl_FragColor = mix(color1, color2, clamp(vUV.x, 0.0, 1.0)) * opacity; }
)"),
      {},
      {{"opacity", DataType::Float, 1, int(offsetof(blitUniforms, opacity))},
       {"color1", DataType::Float, 4, int(offsetof(blitLinearGradientUniforms, color1))},
       {"color2", DataType::Float, 4, int(offsetof(blitLinearGradientUniforms, color2))}},
      int(sizeof(blitLinearGradientUniforms)));
  return s;
}

const driver::ShaderSources& BlitTextureFrag() {
  static const driver::ShaderSources s = make("blit_texture.frag", frag(R"(
uniform float opacity;
uniform sampler2D tex;
varying vec2 vUV;
void main() { gl_FragColor = texture2D(tex, vUV) * opacity; }
)"),
      {}, {{"opacity", DataType::Float, 1, int(offsetof(blitUniforms, opacity))}},
      int(sizeof(blitTexUniforms)), {{"tex", 0}});
  return s;
}

const driver::ShaderSources& CoverVert() {
  static const driver::ShaderSources s = [] {
    std::vector<driver::UniformLocation> uniforms = quadUniforms<coverUniforms>();
    uniforms.insert(uniforms.begin() + 1, {"uvCoverTransform", DataType::Float, 4,
                                           int(offsetof(coverUniforms, uvCoverTransform))});
    return make("cover.vert", std::string("#version 100\n#define COVER") + kQuadVert,
                quadInputs(), std::move(uniforms), int(sizeof(coverUniforms)));
  }();
  return s;
}

// The coverage of a pixel: the winding sum, whichever the orientation, and
// at most 1 where contours overlap.
#define KM_COVERAGE \
  "uniform sampler2D cover;\n" \
  "varying vec2 vCoverUV;\n" \
  "float coverage() { return min(abs(texture2D(cover, vCoverUV).r), 1.0); }\n"

const driver::ShaderSources& CoverColorFrag() {
  static const driver::ShaderSources s = make("cover_color.frag", frag(KM_COVERAGE R"(
uniform vec4 color;
void main() { gl_FragColor = color * coverage(); }
)"),
      {}, {{"color", DataType::Float, 4, int(offsetof(coverColUniforms, color))}},
      int(sizeof(coverColUniforms)), {{"cover", 1}});
  return s;
}

const driver::ShaderSources& CoverLinearGradientFrag() {
  static const driver::ShaderSources s = make("cover_linear_gradient.frag", frag(KM_COVERAGE R"(
uniform vec4 color1;
uniform vec4 color2;
varying vec2 vUV;
void main() { gl_FragColor = mix(color1, color2, clamp(vUV.x, 0.0, 1.0)) * coverage(); }
)"),
      {}, {{"color1", DataType::Float, 4, int(offsetof(coverLinearGradientUniforms, color1))},
          {"color2", DataType::Float, 4, int(offsetof(coverLinearGradientUniforms, color2))}},
      int(sizeof(coverLinearGradientUniforms)),
      {{"cover", 1}});
  return s;
}

const driver::ShaderSources& CoverTextureFrag() {
  static const driver::ShaderSources s = make("cover_texture.frag", frag(KM_COVERAGE R"(
uniform sampler2D tex;
varying vec2 vUV;
void main() { gl_FragColor = texture2D(tex, vUV) * coverage(); }
)"),
      {}, {}, int(sizeof(coverTexUniforms)), {{"tex", 0}, {"cover", 1}});
  return s;
}

#undef KM_COVERAGE

const driver::ShaderSources& StencilVert() {
  static const driver::ShaderSources s = make("stencil.vert", R"(#version 100
precision highp float;
attribute float corner;
attribute float maxy;
attribute vec2 from;
attribute vec2 ctrl;
attribute vec2 to;
uniform vec4 transform;
uniform vec2 pathOffset;
uniform float below;
// The segment in pixels of the path's clip area, the same at every vertex
// of the quad: interpolated, it stays exactly what it is, and the fragment
// program takes it relative to its own pixel centre (gl_FragCoord, less the
// page position of the clip area's origin). So coverage does not depend on
// where in its page the path is stencilled.
varying vec2 sFrom;
varying vec2 sCtrl;
varying vec2 sTo;
void main() {
  vec2 f = from + pathOffset;
  vec2 c = ctrl + pathOffset;
  vec2 t = to + pathOffset;
  // The quads reach half a pixel beyond the segment on either side, so that
  // they hold the centre of every pixel the segment's bounds overlap. The
  // first pass covers the rows the segment passes through, the second the
  // rows below it down to half a pixel below the bottom of its contour: both
  // compute the row they share alike, so that each pixel is drawn once.
  vec2 p;
  float k = corner;
  float middle = max(max(f.y, c.y), t.y) + 0.5;
  if (k >= 0.375) {
    p.y = below > 0.5 ? maxy + pathOffset.y + 0.5 : middle;
    k -= 0.5;
  } else {
    p.y = below > 0.5 ? middle : min(min(f.y, c.y), t.y) - 0.5;
  }
  if (k >= 0.125) {
    p.x = max(max(f.x, c.x), t.x) + 0.5;
  } else {
    p.x = min(min(f.x, c.x), t.x) - 0.5;
  }
  sFrom = f;
  sCtrl = c;
  sTo = t;
  gl_Position = vec4(p * transform.xy + transform.zw, 0.0, 1.0);
}
)",
      {{"corner", 0, DataType::Float, 1},
       {"maxy", 1, DataType::Float, 1},
       {"from", 2, DataType::Float, 2},
       {"ctrl", 3, DataType::Float, 2},
       {"to", 4, DataType::Float, 2}},
      {{"transform", DataType::Float, 4, int(offsetof(stencilUniforms, transform))},
       {"pathOffset", DataType::Float, 2, int(offsetof(stencilUniforms, pathOffset))},
       {"below", DataType::Float, 1, int(offsetof(stencilUniforms, below))}},
      int(sizeof(stencilUniforms)));
  return s;
}

const driver::ShaderSources& StencilFrag() {
  // The pixel is the unit cell around the origin, y downwards. Over the part
  // of the segment's x span inside the cell, the area of the cell's column
  // below the curve is integrated exactly: the span is cut where the curve
  // turns in y and where it crosses the cell's top and bottom; pieces above
  // the cell count their whole width, pieces below it nothing, and pieces
  // inside it the integral of (0.5 - y) dx, a cubic in the parameter that
  // Simpson's rule gives exactly.
  static const driver::ShaderSources s = stencilFrag("stencil.frag", R"(
// The segment as (qa t + qb) t + vFrom.
vec2 qa;
vec2 qb;

vec2 at(float t) { return (qa * t + qb) * t + vFrom; }

// The roots of a t^2 + b t + c, the one in [lo, hi] (when any) first.
float rootIn(float a, float b, float c, float lo, float hi) {
  if (abs(a) <= 1e-6 * abs(b)) return -c / b;
  float sq = sqrt(max(b * b - 4.0 * a * c, 0.0));
  float q = -0.5 * (b + (b < 0.0 ? -sq : sq));
  float t1 = q / a;
  if (t1 >= lo - 1e-4 && t1 <= hi + 1e-4) return t1;
  return q != 0.0 ? c / q : t1;
}

// The parameter at which the x-monotone segment reaches x.
float paramAt(float x) {
  return clamp(rootIn(qa.x, qb.x, vFrom.x - x, 0.0, 1.0), 0.0, 1.0);
}

// Where a y-monotone piece [t0, t1], from y0 to y1, passes level; t0 or t1
// when it stays on one side: the end that keeps the piece's order of
// regions (above the level, then below, or the reverse) intact.
float crossing(float level, float t0, float t1, float y0, float y1) {
  if ((y0 - level) * (y1 - level) > 0.0 || y0 == y1) {
    return (y0 < level) == (y0 < y1) ? t1 : t0;
  }
  return clamp(rootIn(qa.y, qb.y, vFrom.y - level, t0, t1), t0, t1);
}

// (0.5 - y) dx/dt, the integrand inside the cell.
float inCell(float t) {
  vec2 p = at(t);
  return (0.5 - p.y) * (2.0 * qa.x * t + qb.x);
}

// The signed area below a y-monotone piece [t0, t1] of the segment, which
// runs from x0 to x1 there. The ends' x are passed in rather than evaluated:
// far from the cell a long segment's parameter is too coarse to place them.
float piece(float t0, float t1, float x0, float x1) {
  float y0 = at(t0).y;
  float y1 = at(t1).y;
  float top = crossing(-0.5, t0, t1, y0, y1);
  float bottom = crossing(0.5, t0, t1, y0, y1);
  float m0 = min(top, bottom);
  float m1 = max(top, bottom);
  float area = (m1 - m0) / 6.0 * (inCell(m0) + 4.0 * inCell(0.5 * (m0 + m1)) + inCell(m1));
  // Above the cell: before the top crossing when the piece runs downwards,
  // after it when it runs upwards.
  float xt = top == t0 ? x0 : (top == t1 ? x1 : at(top).x);
  area += y0 < y1 ? xt - x0 : x1 - xt;
  return area;
}

void main() {
  relative();
  float dx = vTo.x - vFrom.x;
  float x0 = max(min(vFrom.x, vTo.x), -0.5);
  float x1 = min(max(vFrom.x, vTo.x), 0.5);
  float area = 0.0;
  if (x1 > x0 && dx != 0.0) {
    float ymin = min(min(vFrom.y, vCtrl.y), vTo.y);
    float ymax = max(max(vFrom.y, vCtrl.y), vTo.y);
    if (ymax <= -0.5) {
      // The whole segment passes above the cell.
      area = sign(dx) * (x1 - x0);
    } else if (ymin < 0.5) {
      qa = vFrom - 2.0 * vCtrl + vTo;
      qb = 2.0 * (vCtrl - vFrom);
      float xa = dx > 0.0 ? x0 : x1;
      float xb = dx > 0.0 ? x1 : x0;
      float ta = paramAt(xa);
      float tb = paramAt(xb);
      // Split where y turns back; a turn outside leaves one piece empty.
      float tm = qa.y != 0.0 ? clamp(-0.5 * qb.y / qa.y, ta, tb) : tb;
      float xm = tm == ta ? xa : (tm == tb ? xb : at(tm).x);
      area = piece(ta, tm, xa, xm) + piece(tm, tb, xm, xb);
    }
  }
  gl_FragColor = vec4(area, 0.0, 0.0, 0.0);
}
)");
  return s;
}

const driver::ShaderSources& StencilBelowFrag() {
  // Below the segment the whole width of its x span in the cell counts.
  static const driver::ShaderSources s = stencilFrag("stencil_below.frag", R"(void main() {
  relative();
  float x0 = max(min(vFrom.x, vTo.x), -0.5);
  float x1 = min(max(vFrom.x, vTo.x), 0.5);
  gl_FragColor = vec4(sign(vTo.x - vFrom.x) * max(x1 - x0, 0.0), 0.0, 0.0, 0.0);
}
)");
  return s;
}

const driver::ShaderSources& IntersectVert() {
  static const driver::ShaderSources s = make("intersect.vert", R"(#version 100
precision highp float;
attribute vec2 pos;
attribute vec2 uv;
uniform vec4 uvTransform;
uniform vec4 subUVTransform;
varying vec2 vUV;
void main() {
  gl_Position = vec4(pos, 0.0, 1.0);
  vUV = (uv * subUVTransform.xy + subUVTransform.zw) * uvTransform.xy + uvTransform.zw;
}
)",
      quadInputs(),
      {{"uvTransform", DataType::Float, 4, int(offsetof(intersectUniforms, uvTransform))},
       {"subUVTransform", DataType::Float, 4, int(offsetof(intersectUniforms, subUVTransform))}},
      int(sizeof(intersectUniforms)));
  return s;
}

const driver::ShaderSources& IntersectFrag() {
  // Clamped to 1, so that a path covering a pixel twice (a self-overlapping
  // stroke) does not make the other paths' edges more opaque.
  static const driver::ShaderSources s = make("intersect.frag", frag(R"(
uniform sampler2D cover;
varying vec2 vUV;
void main() { gl_FragColor = vec4(min(abs(texture2D(cover, vUV).r), 1.0), 0.0, 0.0, 0.0); }
)"),
      {}, {}, 0, {{"cover", 0}});
  return s;
}

// clang-format on

}  // namespace toolkit::gpu::shaders
