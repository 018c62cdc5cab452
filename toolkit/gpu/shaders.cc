#include "toolkit/gpu/shaders.h"

#include <string>
#include <utility>
#include <vector>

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

}  // namespace

const driver::ShaderSources& BlitVert() {
  static const driver::ShaderSources s = make("blit.vert", R"(#version 100
precision highp float;
attribute vec2 pos;
attribute vec2 uv;
uniform vec4 transform;
uniform vec4 uvTransformR1;
uniform vec4 uvTransformR2;
uniform float fbo;
varying vec2 vUV;
void main() {
  vec2 p = pos * transform.xy + transform.zw;
  // Pixel rows run downwards; the window's rows run upwards in GL.
  if (fbo == 0.0) p.y = -p.y;
  gl_Position = vec4(p, 0.0, 1.0);
  vec3 u = vec3(uv, 1.0);
  vUV = vec2(dot(uvTransformR1.xyz, u), dot(uvTransformR2.xyz, u));
}
)",
      quadInputs(),
      {{"transform", DataType::Float, 4, 0},
       {"uvTransformR1", DataType::Float, 4, 16},
       {"uvTransformR2", DataType::Float, 4, 32},
       {"fbo", DataType::Float, 1, 52}},
      64);
  return s;
}

const driver::ShaderSources& BlitColorFrag() {
  static const driver::ShaderSources s = make("blit_color.frag", frag(R"(
uniform float opacity;
uniform vec4 color;
void main() { gl_FragColor = color * opacity; }
)"),
      {}, {{"opacity", DataType::Float, 1, 48}, {"color", DataType::Float, 4, 112}}, 128);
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
      {{"opacity", DataType::Float, 1, 48},
       {"color1", DataType::Float, 4, 96},
       {"color2", DataType::Float, 4, 112}},
      128);
  return s;
}

const driver::ShaderSources& BlitTextureFrag() {
  static const driver::ShaderSources s = make("blit_texture.frag", frag(R"(
uniform float opacity;
uniform sampler2D tex;
varying vec2 vUV;
void main() { gl_FragColor = texture2D(tex, vUV) * opacity; }
)"),
      {}, {{"opacity", DataType::Float, 1, 48}}, 64, {{"tex", 0}});
  return s;
}

const driver::ShaderSources& CoverVert() {
  static const driver::ShaderSources s = make("cover.vert", R"(#version 100
precision highp float;
attribute vec2 pos;
attribute vec2 uv;
uniform vec4 transform;
uniform vec4 uvCoverTransform;
uniform vec4 uvTransformR1;
uniform vec4 uvTransformR2;
uniform float fbo;
varying vec2 vUV;
varying vec2 vCoverUV;
void main() {
  vec2 p = pos * transform.xy + transform.zw;
  if (fbo == 0.0) p.y = -p.y;
  gl_Position = vec4(p, 0.0, 1.0);
  vec3 u = vec3(uv, 1.0);
  vUV = vec2(dot(uvTransformR1.xyz, u), dot(uvTransformR2.xyz, u));
  vCoverUV = uv * uvCoverTransform.xy + uvCoverTransform.zw;
}
)",
      quadInputs(),
      {{"transform", DataType::Float, 4, 0},
       {"uvCoverTransform", DataType::Float, 4, 16},
       {"uvTransformR1", DataType::Float, 4, 32},
       {"uvTransformR2", DataType::Float, 4, 48},
       {"fbo", DataType::Float, 1, 64}},
      68);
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
      {}, {{"color", DataType::Float, 4, 112}}, 128, {{"cover", 1}});
  return s;
}

const driver::ShaderSources& CoverLinearGradientFrag() {
  static const driver::ShaderSources s = make("cover_linear_gradient.frag", frag(KM_COVERAGE R"(
uniform vec4 color1;
uniform vec4 color2;
varying vec2 vUV;
void main() { gl_FragColor = mix(color1, color2, clamp(vUV.x, 0.0, 1.0)) * coverage(); }
)"),
      {}, {{"color1", DataType::Float, 4, 96}, {"color2", DataType::Float, 4, 112}}, 128,
      {{"cover", 1}});
  return s;
}

const driver::ShaderSources& CoverTextureFrag() {
  static const driver::ShaderSources s = make("cover_texture.frag", frag(KM_COVERAGE R"(
uniform sampler2D tex;
varying vec2 vUV;
void main() { gl_FragColor = texture2D(tex, vUV) * coverage(); }
)"),
      {}, {}, 80, {{"tex", 0}, {"cover", 1}});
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
// The segment relative to the pixel centre, once interpolated.
varying vec2 vFrom;
varying vec2 vCtrl;
varying vec2 vTo;
void main() {
  vec2 f = from + pathOffset;
  vec2 c = ctrl + pathOffset;
  vec2 t = to + pathOffset;
  // The quad reaches from one pixel above the segment to one pixel below
  // the bottom of its contour, and one pixel beyond it on either side.
  vec2 p;
  float k = corner;
  if (k >= 0.375) {
    p.y = maxy + pathOffset.y + 1.0;
    k -= 0.5;
  } else {
    p.y = min(min(f.y, c.y), t.y) - 1.0;
  }
  if (k >= 0.125) {
    p.x = max(max(f.x, c.x), t.x) + 1.0;
  } else {
    p.x = min(min(f.x, c.x), t.x) - 1.0;
  }
  vFrom = f - p;
  vCtrl = c - p;
  vTo = t - p;
  gl_Position = vec4(p * transform.xy + transform.zw, 0.0, 1.0);
}
)",
      {{"corner", 0, DataType::Float, 1},
       {"maxy", 1, DataType::Float, 1},
       {"from", 2, DataType::Float, 2},
       {"ctrl", 3, DataType::Float, 2},
       {"to", 4, DataType::Float, 2}},
      {{"transform", DataType::Float, 4, 0}, {"pathOffset", DataType::Float, 2, 16}}, 32);
  return s;
}

const driver::ShaderSources& StencilFrag() {
  // The pixel is the unit cell around the origin, y downwards. The segment
  // is monotone in x; over the part of its x span inside the cell it is
  // taken as the chord between its points at the span's ends, and the area
  // of the cell's column below that chord is integrated exactly.
  static const driver::ShaderSources s = make("stencil.frag", frag(R"(
varying vec2 vFrom;
varying vec2 vCtrl;
varying vec2 vTo;

// The integral of clamp(u, 0, 1) from 0 to u.
float covered(float u) {
  if (u <= 0.0) return 0.0;
  if (u >= 1.0) return u - 0.5;
  return 0.5 * u * u;
}

// The parameter at which the x-monotone quadratic reaches x.
float paramAt(float x, float x0, float x1, float x2) {
  float a = x0 - 2.0 * x1 + x2;
  float b = 2.0 * (x1 - x0);
  float c = x0 - x;
  float t;
  if (abs(a) <= 1e-6 * abs(b)) {
    t = -c / b;
  } else {
    float sq = sqrt(max(b * b - 4.0 * a * c, 0.0));
    float q = -0.5 * (b + (b < 0.0 ? -sq : sq));
    float t1 = q / a;
    float t2 = c / q;
    t = (t1 >= -1e-4 && t1 <= 1.0001) ? t1 : t2;
  }
  return clamp(t, 0.0, 1.0);
}

float yAt(float t) {
  float s = 1.0 - t;
  return s * s * vFrom.y + 2.0 * s * t * vCtrl.y + t * t * vTo.y;
}

void main() {
  float dx = vTo.x - vFrom.x;
  float x0 = max(min(vFrom.x, vTo.x), -0.5);
  float x1 = min(max(vFrom.x, vTo.x), 0.5);
  float area = 0.0;
  if (x1 > x0 && dx != 0.0) {
    float ua = 0.5 - yAt(paramAt(x0, vFrom.x, vCtrl.x, vTo.x));
    float ub = 0.5 - yAt(paramAt(x1, vFrom.x, vCtrl.x, vTo.x));
    float w = x1 - x0;
    if (abs(ub - ua) < 1e-4) {
      area = w * clamp(0.5 * (ua + ub), 0.0, 1.0);
    } else {
      area = w * (covered(ub) - covered(ua)) / (ub - ua);
    }
    area *= sign(dx);
  }
  gl_FragColor = vec4(area, 0.0, 0.0, 0.0);
}
)"),
      {}, {}, 0);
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
      {{"uvTransform", DataType::Float, 4, 0}, {"subUVTransform", DataType::Float, 4, 16}}, 32);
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

}  // namespace toolkit::gpu::shaders
