/*
 * Draws a frame's image operations on the GPU. packStencils places each clipping path's coverage
 * area in a texture page, and stencilClips renders that coverage into float textures.
 * packIntersections and intersect then give each operation with several clipping paths one
 * coverage area, made by multiplying those paths together. packLayers and drawLayers render
 * opacity layers into sRGB pages and replace their operations with one texture operation. drawOps
 * finally blits unclipped operations or covers clipped ones through their coverage texture; it
 * relies on the places, clip types and texture handles the earlier steps wrote into the
 * operations. Pipelines are built lazily on first use and cached per target kind and material.
 */
#include "toolkit/gpu/renderer.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/error.h"
#include "toolkit/gpu/shaders.h"
#include "toolkit/internal/byteslice/byteslice.h"

namespace toolkit::gpu {

namespace byteslice = toolkit::internal::byteslice;
using toolkit::internal::f32::FPt;
using toolkit::internal::f32::FRect;

namespace {

// Views a record's raw bytes. newUniformBuffer keeps this span, so UploadUniforms sends whatever
// the record's fields hold at that moment, and the record must outlive the pipeline that uses it.
template <class T>
std::span<const uint8_t> bytesOf(const T& rec) {
  return {reinterpret_cast<const uint8_t*>(&rec), sizeof(T)};
}

// Writes the affine transform as two rows, each padded with a zero fourth element so it fills four
// floats.
void setRows(float r1[4], float r2[4], const Affine2D& t) {
  float sx, hx, ox, hy, sy, oy;
  t.Elems(sx, hx, ox, hy, sy, oy);
  r1[0] = sx, r1[1] = hx, r1[2] = ox, r1[3] = 0;
  r2[0] = hy, r2[1] = sy, r2[2] = oy, r2[3] = 0;
}

void setColor(float dst[4], const RGBA& c) {
  dst[0] = c.R, dst[1] = c.G, dst[2] = c.B, dst[3] = c.A;
}

// Packs the scale into the first two elements and the offset into the last two, the form that the
// transform uniforms expect.
void set4(float dst[4], Point a, Point b) {
  dst[0] = a.X, dst[1] = a.Y, dst[2] = b.X, dst[3] = b.Y;
}

// The unit quad: position x, y and texture u, v per vertex, drawn as a
// triangle strip.
constexpr float kQuad[16] = {-1, -1, 0, 0, 1, -1, 1, 0, -1, 1, 0, 1, 1, 1, 1, 1};

// Two float2 attributes at byte offsets 0 and 8 with a 16-byte stride, matching the four floats
// per vertex in kQuad.
driver::VertexLayout quadLayout() {
  return {{{driver::DataType::Float, 2, 0}, {driver::DataType::Float, 2, 8}}, 16};
}

// Image pixels hold sRGB bytes premultiplied by alpha as they stand; image
// textures hold the sRGB encoding of the linear colour premultiplied by
// alpha, so that sampling, which decodes before it filters, mixes and blends
// premultiplied linear values. kPremultiplied[a][c] is that byte for the
// premultiplied byte c at alpha a (c <= a).
struct premultipliedTable {
  uint8_t v[256][256];
  // Built once on first use of textureImage, covering every alpha and byte pair. For example,
  // a=128 and c=64 give a straight value of 0.5, a linear value of about 0.214, and about 0.107
  // after premultiplying. That re-encodes to about 0.362, so the stored byte is 92.
  premultipliedTable() {
    for (int a = 0; a < 256; a++) {
      for (int c = 0; c < 256; c++) {
        double lin = 0;
        // At zero alpha every entry stays 0. The min keeps c > a from exceeding full intensity.
        if (a > 0) {
          double straight = std::min(1.0, double(c) / double(a));
          lin =
              (straight <= 0.04045 ? straight / 12.92 : std::pow((straight + 0.055) / 1.055, 2.4)) *
              (a / 255.0);
        }
        double enc = lin <= 0.0031308 ? 12.92 * lin : 1.055 * std::pow(lin, 1 / 2.4) - 0.055;
        // The encoded value is clamped to [0, 1] before rounding, so the byte never wraps.
        v[a][c] = uint8_t(std::lround(std::clamp(enc, 0.0, 1.0) * 255));
      }
    }
  }
};

// img itself when no pixel is translucent (opaque and transparent pixels
// are the same either way), else a converted copy in *scratch.
const image::RGBA& textureImage(const image::RGBA& img, image::RGBA* scratch) {
  image::Point sz = img.Rect.Size();
  // Reports whether a row holds any alpha strictly between 0 and 255.
  auto translucent = [&](const uint8_t* row) {
    for (int x = 0; x < sz.X; x++) {
      uint8_t a = row[x * 4 + 3];
      if (a != 0 && a != 255) return true;
    }
    return false;
  };
  int y = 0;
  while (y < sz.Y && !translucent(&img.Pix[size_t(y) * size_t(img.Stride)])) y++;
  // No translucent pixel anywhere means the bytes are already in texture form, so no copy is made.
  if (y == sz.Y) return img;
  static const premultipliedTable table;
  // The copy starts at the origin and has a tight stride of four bytes per pixel, whatever img's
  // origin and stride are.
  scratch->Rect = {{0, 0}, sz};
  scratch->Stride = sz.X * 4;
  scratch->Pix.resize(size_t(sz.X) * size_t(sz.Y) * 4);
  for (y = 0; y < sz.Y; y++) {
    const uint8_t* src = &img.Pix[size_t(y) * size_t(img.Stride)];
    uint8_t* dst = &scratch->Pix[size_t(y) * size_t(scratch->Stride)];
    for (int x = 0; x < sz.X * 4; x += 4) {
      // The table row is chosen by the pixel's alpha. The three colour bytes are mapped through it
      // and the alpha byte is copied unchanged.
      const uint8_t* t = table.v[src[x + 3]];
      dst[x] = t[src[x]];
      dst[x + 1] = t[src[x + 1]];
      dst[x + 2] = t[src[x + 2]];
      dst[x + 3] = src[x + 3];
    }
  }
  return *scratch;
}

// An image operation's area in its coverage page.
frect pageRect(image::Point pos, image::Point size) { return FRect({pos, pos.Add(size)}); }

}  // namespace

// The GPU buffer is sized to the record, and the record's span is kept for later uploads.
uniformBuffer newUniformBuffer(driver::Device& d, std::span<const uint8_t> record) {
  return {d.NewBuffer(driver::BindingUniforms, int(record.size())).value(), record};
}

// When the record is empty, no uniform buffer is made, and UploadUniforms then does nothing.
std::unique_ptr<pipeline> newPipeline(driver::Device& d, const driver::PipelineDesc& desc,
                                      std::span<const uint8_t> record) {
  auto p = std::make_unique<pipeline>();
  p->pipeline = d.NewPipeline(desc).value();
  if (!record.empty()) p->uniforms = std::make_unique<uniformBuffer>(newUniformBuffer(d, record));
  return p;
}

// Callers bind the pipeline and fill the record before calling this. The upload and bind happen on
// every call, so each draw sees the record's current values.
void pipeline::UploadUniforms(driver::Device& d) {
  if (!uniforms) return;
  uniforms->buf->Upload(uniforms->ptr);
  d.BindUniforms(uniforms->buf.get());
}

void pipeline::Release() {
  if (pipeline) pipeline->Release();
  pipeline.reset();
  uniforms.reset();
}

// The vertex shader is built on first request and shared by every pipeline in this set until
// release.
driver::VertexShader& colorPrograms::vertexShader(driver::Device& d) {
  if (!vs_) vs_ = d.NewVertexShader(*vsSrc_).value();
  return *vs_;
}

// Pipelines are cached in a grid indexed by target (0 for the output, 1 for a layer) and material.
// A layer target uses the SRGBA format and the output uses Output. Blending is One,
// OneMinusSrcAlpha, which composites premultiplied colour.
pipeline& colorPrograms::get(driver::Device& d, bool intoLayer, materialType mat) {
  std::unique_ptr<pipeline>& slot = pipelines_[intoLayer ? 1 : 0][size_t(mat)];
  if (slot) return *slot;
  // The fragment shader is released once linked into the pipeline.
  auto fs = d.NewFragmentShader(*fsSrc_[size_t(mat)]).value();
  driver::PipelineDesc desc;
  desc.VertexShader = &vertexShader(d);
  desc.FragmentShader = fs.get();
  desc.VertexLayout = quadLayout();
  desc.BlendDesc = {true, driver::BlendFactor::One, driver::BlendFactor::OneMinusSrcAlpha};
  desc.PixelFormat = intoLayer ? driver::TextureFormat::SRGBA : driver::TextureFormat::Output;
  desc.Topology = driver::Topology::TriangleStrip;
  slot = newPipeline(d, desc, records_[size_t(mat)]);
  return *slot;
}

// Releases every cached pipeline, then the shared vertex shader. A later get rebuilds them.
void colorPrograms::release() {
  for (auto& kind : pipelines_) {
    for (auto& p : kind) {
      if (p) p->Release();
      p.reset();
    }
  }
  vs_.reset();
}

// Maps the unit quad onto rectangle r in a viewport of size v. For example, with r=(10,20)-(30,60)
// and v=(100,200), vx=0.02 and vy=0.01. That gives scale=(0.2,0.2) and offset=(-0.6,-0.6), so x in
// [-1,1] becomes [-0.8,-0.4], which is pixels 10 to 30.
std::pair<Point, Point> clipSpaceTransform(image::Rectangle r, image::Point v) {
  float x = float(r.Min.X), y = float(r.Min.Y);
  float w = float(r.Dx()), h = float(r.Dy());
  float vx = 2 / float(v.X), vy = 2 / float(v.Y);
  Point scale{w * vx * 0.5f, h * vy * 0.5f};
  return {scale, {x * vx - 1 + scale.X, y * vy - 1 + scale.Y}};
}

// The three fragment shaders and records are listed in materialType order (color, linearGradient,
// texture), because colorPrograms indexes both lists by that value. quadVerts is also the quad
// that drawOps binds for cover draws.
blitter::blitter(driver::Device& d)
    : ctx(&d),
      programs(shaders::BlitVert(),
               {&shaders::BlitColorFrag(), &shaders::BlitLinearGradientFrag(),
                &shaders::BlitTextureFrag()},
               {bytesOf(colUniforms), bytesOf(linearGradientUniforms), bytesOf(texUniforms)}) {
  quadVerts = d.NewImmutableBuffer(driver::BindingVertices, byteslice::Slice(kQuad)).value();
}

// Builds the same colour program as the color material, but leaves BlendDesc unset instead of
// asking for premultiplied blending. It is cached separately per target in opaque.
pipeline& blitter::opaqueColor(bool intoLayer) {
  std::unique_ptr<pipeline>& slot = opaque[intoLayer ? 1 : 0];
  if (slot) return *slot;
  auto fs = ctx->NewFragmentShader(shaders::BlitColorFrag()).value();
  driver::PipelineDesc desc;
  desc.VertexShader = &programs.vertexShader(*ctx);
  desc.FragmentShader = fs.get();
  desc.VertexLayout = quadLayout();
  desc.PixelFormat = intoLayer ? driver::TextureFormat::SRGBA : driver::TextureFormat::Output;
  desc.Topology = driver::Topology::TriangleStrip;
  slot = newPipeline(*ctx, desc, bytesOf(colUniforms));
  return *slot;
}

// Releases the quad buffer, both opaque pipelines, then the material programs.
void blitter::release() {
  quadVerts.reset();
  for (auto& p : opaque) {
    if (p) p->Release();
    p.reset();
  }
  programs.release();
}

// Binds the pipeline, fills the material-specific colours and the shared blit fields, then uploads
// and draws the four-vertex strip. The fbo field tells the shader whether the target is a layer.
void blitter::blit(materialType mat, bool intoLayer, const RGBA& col, const RGBA& col1,
                   const RGBA& col2, Point scale, Point off, float opacity, const Affine2D& uvTrans,
                   bool opaque) {
  // The opaque pipeline is used only for the color material. Any other material marked opaque
  // still goes through the blended program.
  pipeline& p = opaque && mat == materialType::color ? opaqueColor(intoLayer)
                                                     : programs.get(*ctx, intoLayer, mat);
  ctx->BindPipeline(p.pipeline.get());
  blitUniforms* u = nullptr;
  switch (mat) {
    case materialType::color:
      setColor(colUniforms.color, col);
      u = &colUniforms.blit;
      break;
    case materialType::linearGradient:
      setColor(linearGradientUniforms.color1, col1);
      setColor(linearGradientUniforms.color2, col2);
      u = &linearGradientUniforms.blit;
      break;
    case materialType::texture:
      u = &texUniforms.blit;
      break;
  }
  setRows(u->uvTransformR1, u->uvTransformR2, uvTrans);
  u->fbo = intoLayer ? 1 : 0;
  u->opacity = opacity;
  set4(u->transform, scale, off);
  p.UploadUniforms(*ctx);
  ctx->DrawArrays(0, 4);
}

// Textures only grow. An existing texture at least as large as the request in both dimensions is
// kept. A replacement is made 5% larger and capped at MaxTextureSize: a request for 200x100 gets
// 210x105.
void fboSet::resize(driver::Device& d, driver::TextureFormat format,
                    const std::vector<image::Point>& sizes) {
  if (fbos.size() < sizes.size()) fbos.resize(sizes.size());
  for (size_t i = 0; i < sizes.size(); i++) {
    FBO& f = fbos[i];
    image::Point want = sizes[i];
    if (f.tex && f.size.X >= want.X && f.size.Y >= want.Y) continue;
    // The old texture is released before its replacement is created.
    f.tex.reset();
    int maxSize = d.Caps().MaxTextureSize;
    image::Point sz{std::min(maxSize, want.X * 105 / 100), std::min(maxSize, want.Y * 105 / 100)};
    f.tex = d.NewTexture(format, sz.X, sz.Y, driver::TextureFilter::Nearest,
                         driver::TextureFilter::Nearest,
                         driver::BindingTexture | driver::BindingFramebuffer)
                .value();
    f.size = sz;
  }
  // Drops any pages beyond the requested count.
  remove(sizes.size());
}

// Truncates to the first i pages, so remove(0) frees them all. A count at or above the current
// size changes nothing.
void fboSet::remove(size_t i) {
  if (i < fbos.size()) fbos.resize(i);
}

// Builds one index buffer for kMaxSegmentsPerDraw quads. Quad i uses vertices 4i to 4i+3; quad 1,
// for example, gets 4,5,6,6,5,7.
stenciler::stenciler(driver::Device& d) : ctx(&d) {
  // Six indices per segment quad: bottom-left, bottom-right, top-left and
  // top-left, bottom-right, top-right.
  std::vector<uint16_t> indices(size_t(kMaxSegmentsPerDraw) * 6);
  for (int i = 0; i < kMaxSegmentsPerDraw; i++) {
    uint16_t v = uint16_t(4 * i);
    uint16_t* q = &indices[size_t(i) * 6];
    q[0] = v, q[1] = uint16_t(v + 1), q[2] = uint16_t(v + 2);
    q[3] = uint16_t(v + 2), q[4] = uint16_t(v + 1), q[5] = uint16_t(v + 3);
  }
  indexBuf = d.NewImmutableBuffer(driver::BindingIndices, byteslice::Slice(indices)).value();
}

// Builds two pipelines that share the vertex shader, vertex layout and target format, and differ
// only in fragment shader. Blending One, One adds each fragment's output to the float target, so
// overlapping segments sum their contributions.
void stenciler::makeStencilPipes() {
  if (pipe) return;
  driver::Device& d = *ctx;
  auto vs = d.NewVertexShader(shaders::StencilVert()).value();
  auto fs = d.NewFragmentShader(shaders::StencilFrag()).value();
  auto belowFS = d.NewFragmentShader(shaders::StencilBelowFrag()).value();
  driver::PipelineDesc desc;
  desc.VertexShader = vs.get();
  desc.FragmentShader = fs.get();
  using driver::DataType;
  // Per vertex: two scalars at offsets 0 and 4, then three float2 at 8, 16 and 24, with a stride
  // of kVertexSize.
  desc.VertexLayout = {{{DataType::Float, 1, 0},
                        {DataType::Float, 1, 4},
                        {DataType::Float, 2, 8},
                        {DataType::Float, 2, 16},
                        {DataType::Float, 2, 24}},
                       kVertexSize};
  desc.BlendDesc = {true, driver::BlendFactor::One, driver::BlendFactor::One};
  desc.PixelFormat = driver::TextureFormat::Float;
  desc.Topology = driver::Topology::Triangles;
  pipe = newPipeline(d, desc, bytesOf(stencilRec));
  desc.FragmentShader = belowFS.get();
  belowPipe = newPipeline(d, desc, bytesOf(stencilRec));
}

// Blending DstColor, Zero multiplies each incoming value into the target. Drawing several paths'
// coverage over the same area therefore gives their product.
void stenciler::makeIntersectPipe() {
  if (ipipe) return;
  driver::Device& d = *ctx;
  auto ivs = d.NewVertexShader(shaders::IntersectVert()).value();
  auto ifs = d.NewFragmentShader(shaders::IntersectFrag()).value();
  driver::PipelineDesc idesc;
  idesc.VertexShader = ivs.get();
  idesc.FragmentShader = ifs.get();
  idesc.VertexLayout = quadLayout();
  idesc.BlendDesc = {true, driver::BlendFactor::DstColor, driver::BlendFactor::Zero};
  idesc.PixelFormat = driver::TextureFormat::Float;
  idesc.Topology = driver::Topology::TriangleStrip;
  ipipe = newPipeline(d, idesc, bytesOf(intersectRec));
}

// current is reset so that no later stencilPath call uses a released pipeline. makeStencilPipes
// and makeIntersectPipe rebuild on next use because their pointers are reset.
void stenciler::release() {
  kept.release();
  fbos.remove(0);
  intersections.remove(0);
  if (pipe) pipe->Release();
  if (belowPipe) belowPipe->Release();
  if (ipipe) ipipe->Release();
  pipe.reset();
  belowPipe.reset();
  current = nullptr;
  ipipe.reset();
  indexBuf.reset();
}

void stenciler::begin(const std::vector<image::Point>& sizes) {
  fbos.resize(*ctx, driver::TextureFormat::Float, sizes);
}

void stenciler::beginIntersect(const std::vector<image::Point>& sizes) {
  intersections.resize(*ctx, driver::TextureFormat::Float, sizes);
}

// Sets the viewport to the path's place in the page and fills the uniforms. transform maps
// clip.Min to -1 and clip.Max to +1 in each axis. below tells the shader which of the two stencil
// pipelines is bound. current must already be set and bound.
void stenciler::stencilPath(image::Rectangle clip, Point off, image::Point pos,
                            const pathData& data) {
  ctx->Viewport(pos.X, pos.Y, clip.Dx(), clip.Dy());
  float w = float(clip.Dx()), h = float(clip.Dy());
  stencilRec.transform[0] = 2 / w;
  stencilRec.transform[1] = 2 / h;
  stencilRec.transform[2] = -1 - float(clip.Min.X) * 2 / w;
  stencilRec.transform[3] = -1 - float(clip.Min.Y) * 2 / h;
  stencilRec.pathOffset[0] = off.X;
  stencilRec.pathOffset[1] = off.Y;
  stencilRec.below = current == belowPipe.get() ? 1 : 0;
  stencilRec.fragOrigin[0] = float(pos.X - clip.Min.X);
  stencilRec.fragOrigin[1] = float(pos.Y - clip.Min.Y);
  current->UploadUniforms(*ctx);
  // Segments are drawn in batches of at most kMaxSegmentsPerDraw. Each batch rebinds the vertex
  // buffer at that batch's first segment, so the fixed index buffer, which starts at vertex 0,
  // applies to it. For example, n of 2.5 times the batch size takes three draws, the last one half
  // full.
  int n = data.ncurves / 4;
  for (int start = 0; start < n; start += kMaxSegmentsPerDraw) {
    int batch = std::min(n - start, kMaxSegmentsPerDraw);
    ctx->BindVertexBuffer(data.data.get(), start * kSegmentSize);
    ctx->DrawElements(0, batch * 6);
  }
}

coverer::coverer(driver::Device& d)
    : ctx(&d),
      programs(shaders::CoverVert(),
               {&shaders::CoverColorFrag(), &shaders::CoverLinearGradientFrag(),
                &shaders::CoverTextureFrag()},
               {bytesOf(colUniforms), bytesOf(linearGradientUniforms), bytesOf(texUniforms)}) {}

void coverer::release() { programs.release(); }

void coverer::cover(materialType mat, bool intoLayer, const RGBA& col, const RGBA& col1,
                    const RGBA& col2, Point scale, Point off, const Affine2D& uvTrans,
                    Point coverScale, Point coverOff) {
  pipeline& p = programs.get(*ctx, intoLayer, mat);
  ctx->BindPipeline(p.pipeline.get());
  coverUniforms* u = nullptr;
  switch (mat) {
    case materialType::color:
      setColor(colUniforms.color, col);
      u = &colUniforms.cover;
      break;
    case materialType::linearGradient:
      setColor(linearGradientUniforms.color1, col1);
      setColor(linearGradientUniforms.color2, col2);
      u = &linearGradientUniforms.cover;
      break;
    case materialType::texture:
      u = &texUniforms.cover;
      break;
  }
  setRows(u->uvTransformR1, u->uvTransformR2, uvTrans);
  u->fbo = intoLayer ? 1 : 0;
  set4(u->transform, scale, off);
  set4(u->uvCoverTransform, coverScale, coverOff);
  p.UploadUniforms(*ctx);
  ctx->DrawArrays(0, 4);
}

// All three packers share page dimensions of min(MaxTextureSize, 8192) in each axis.
renderer::renderer(driver::Device& d) : ctx(&d) {
  blit = std::make_unique<blitter>(d);
  pather = std::make_unique<gpu::pather>(d);
  int m = std::min(d.Caps().MaxTextureSize, 8192);
  stencils.maxDims = intersections.maxDims = layers.maxDims = {m, m};
}

void renderer::release() {
  if (pather) pather->release();
  if (blit) blit->release();
  layerFBOs.remove(0);
  pather.reset();
  blit.reset();
}

// Operations with an empty clip are removed by swapping in the last entry, which reorders pathOps.
// The index does not advance after a swap, so the swapped-in entry is also checked.
void renderer::packStencils(gpu::drawOps& d) {
  stencils.clear();
  std::vector<int>& paths = d.pathOps;
  for (size_t i = 0; i < paths.size();) {
    if (d.op(paths[i]).clip.Empty()) {
      // Used by no paint: never stencilled.
      paths[i] = paths.back();
      paths.pop_back();
      continue;
    }
    i++;
  }
  // Paths named by their content go to the kept page; the others, and
  // those that do not fit there, to this frame's pages.
  pather->stencil.kept.place(d);
  for (int i : paths) {
    pathOp& p = d.op(i);
    if (p.place.Idx == keptCoverage::kPage) continue;
    auto place = stencils.add(p.clip.Size());
    // add returns no place when the area cannot fit in a page of maxDims, and that ends the
    // program.
    if (!place) {
      base::Fatalf("clip area %s is larger than maximum texture size %s", p.clip.String().c_str(),
                   stencils.maxDims.String().c_str());
    }
    p.place = *place;
  }
}

// Renders coverage for every path placed by packStencils. Operations already held in the kept
// page, or with no cached path data, are skipped.
void renderer::stencilClips(gpu::drawOps& d, opCache& cache) {
  stenciler& s = pather->stencil;
  const std::vector<int>& paths = d.pathOps;
  if (!paths.empty()) s.makeStencilPipes();
  // Draws every listed operation on the given page twice, first with the stencil pipeline and then
  // with the below pipeline, and sets current so stencilPath uploads the matching below flag.
  auto stencil = [&](size_t start, size_t end, int page) {
    ctx->BindIndexBuffer(s.indexBuf.get());
    for (pipeline* p : {s.pipe.get(), s.belowPipe.get()}) {
      s.current = p;
      ctx->BindPipeline(p->pipeline.get());
      for (size_t i = start; i < end; i++) {
        pathOp& op = d.op(paths[i]);
        if (op.place.Idx != page || op.kept) continue;
        const opCacheValue* v = cache.get(op.pathKey);
        if (v == nullptr || !v->data.data) continue;
        s.stencilPath(op.clip, op.off, op.place.Pos, v->data);
      }
    }
  };
  bool keptDraws = false;
  // The kept page needs a render pass only if some operation was placed there but is not yet held
  // in it.
  for (int i : paths) keptDraws |= d.op(i).place.Idx == keptCoverage::kPage && !d.op(i).kept;
  if (keptDraws) {
    // New coverage goes to space never drawn since the page was cleared,
    // so the rest of the page stays as it is.
    bool clear = s.kept.beginDraw(*ctx);
    ctx->BeginRenderPass(
        s.kept.page().tex.get(),
        {clear ? driver::LoadAction::Clear : driver::LoadAction::Keep, {0, 0, 0, 0}});
    stencil(0, paths.size(), keptCoverage::kPage);
    ctx->EndRenderPass();
  }
  if (stencils.sizes.empty()) return;
  s.begin(stencils.sizes);
  // The packer places in page order: each page is one run of the frame's
  // pages among the list.
  for (size_t start = 0; start < paths.size();) {
    int page = d.op(paths[start]).place.Idx;
    if (page == keptCoverage::kPage) {
      start++;
      continue;
    }
    size_t end = start;
    // Kept-page entries in the middle of a run do not end it. The lambda skips them because their
    // page differs.
    while (end < paths.size() && (d.op(paths[end]).place.Idx == page ||
                                  d.op(paths[end]).place.Idx == keptCoverage::kPage)) {
      end++;
    }
    // Each frame page is cleared to zero coverage before its paths are drawn.
    ctx->BeginRenderPass(s.fbos.fbos[size_t(page)].tex.get(),
                         {driver::LoadAction::Clear, {0, 0, 0, 0}});
    stencil(start, end, page);
    ctx->EndRenderPass();
    start = end;
  }
}

// Chooses each image operation's coverage source by counting the operations with a path along its
// parent chain. With none the operation is unclipped. With one it reads that path's coverage
// directly. With several it gets its own intersection area.
void renderer::packIntersections(gpu::drawOps& d) {
  intersections.clear();
  for (imageOp& img : d.imageOps) {
    int npaths = 0;
    int only = -1;
    for (int q = img.path; q != -1; q = d.op(q).parent) {
      if (d.op(q).path) {
        npaths++;
        only = q;
      }
    }
    if (npaths == 0) {
      img.clipType = clipType::none;
    } else if (npaths == 1) {
      const pathOp& p = d.op(only);
      img.clipType = clipType::path;
      img.place.Idx = p.place.Idx;
      // The operation's area is found inside the path's area by its offset from the path's clip.
      // For example, a path placed at (100,0) with clip.Min (10,10), and an image clip.Min of
      // (15,20), gives (105,10).
      img.place.Pos = p.place.Pos.Add(img.clip.Min.Sub(p.clip.Min));
    } else {
      img.clipType = clipType::intersection;
      auto place = intersections.add(img.clip.Size());
      if (!place)
        base::Fatal("internal error: if the intersection fit, the intersection should fit as well");
      img.place = *place;
    }
  }
}

// For each intersection operation, prepares the coverage page of the first operation with a path
// found walking up from img.path.
void renderer::prepareIntersections(gpu::drawOps& d) {
  for (const imageOp& img : d.imageOps) {
    if (img.clipType != clipType::intersection) continue;
    for (int q = img.path; q != -1; q = d.op(q).parent) {
      if (d.op(q).path) {
        ctx->PrepareTexture(pather->stencil.page(d.op(q).place.Idx).tex.get());
        break;
      }
    }
  }
}

// Operations are grouped into one render pass per run of equal intersection pages. Each pass
// clears red to 1 and binds the multiply pipeline and quad once. The clear is needed because a
// cleared value of 0 would make every product zero.
void renderer::intersect(gpu::drawOps& d) {
  if (intersections.sizes.empty()) return;
  stenciler& s = pather->stencil;
  s.makeIntersectPipe();
  s.beginIntersect(intersections.sizes);
  int page = -1;
  for (const imageOp& img : d.imageOps) {
    if (img.clipType != clipType::intersection) continue;
    if (img.place.Idx != page) {
      if (page != -1) ctx->EndRenderPass();
      page = img.place.Idx;
      // Every path multiplies into the area, which starts fully covered.
      ctx->BeginRenderPass(s.intersections.fbos[size_t(page)].tex.get(),
                           {driver::LoadAction::Clear, {1, 0, 0, 0}});
      ctx->BindPipeline(s.ipipe->pipeline.get());
      ctx->BindVertexBuffer(blit->quadVerts.get(), 0);
    }
    // The viewport covers the operation's area in its intersection page, so each path's quad fills
    // exactly that area.
    ctx->Viewport(img.place.Pos.X, img.place.Pos.Y, img.clip.Dx(), img.clip.Dy());
    intersectPath(d, img.path, img.clip);
  }
  if (page != -1) ctx->EndRenderPass();
}

// Recurses to the parent first, so paths multiply in from the outermost ancestor down. Chain
// entries with no path add no factor.
void renderer::intersectPath(gpu::drawOps& d, int path, image::Rectangle area) {
  const pathOp& q = d.op(path);
  if (q.parent != -1) intersectPath(d, q.parent, area);
  if (!q.path) return;
  stenciler& s = pather->stencil;
  const FBO& page = s.page(q.place.Idx);
  ctx->BindTexture(0, page.tex.get());
  // uvTransform selects the path's area inside its coverage page. subUVTransform selects, within
  // that area, the part overlapped by the intersection area, measured from the path's clip origin.
  auto [uvScale, uvOff] = texSpaceTransform(pageRect(q.place.Pos, q.clip.Size()), page.size);
  auto [subScale, subOff] = texSpaceTransform(FRect(area.Sub(q.clip.Min)), q.clip.Size());
  set4(s.intersectRec.uvTransform, uvScale, uvOff);
  set4(s.intersectRec.subUVTransform, subScale, subOff);
  s.ipipe->UploadUniforms(*ctx);
  ctx->DrawArrays(0, 4);
}

// Textures are cached by filter and image handle. An empty entry is stored first and filled here,
// so each key uploads its image only once. scratch only needs to live until the upload returns.
driver::Texture* renderer::texHandle(textureCache& c, const imageOpData& data) {
  textureCacheKey key{data.filter, data.handle};
  texture* t = c.get(key);
  if (t == nullptr) t = c.put(key, std::make_unique<texture>());
  if (t->tex) return t->tex.get();
  // Filter 0 is linear sampling; every other value samples the nearest pixel.
  bool linear = data.filter == 0;
  image::Point sz = data.src->Rect.Size();
  t->tex =
      ctx->NewTexture(driver::TextureFormat::SRGBA, sz.X, sz.Y,
                      linear ? driver::TextureFilter::LinearMipmap : driver::TextureFilter::Nearest,
                      linear ? driver::TextureFilter::Linear : driver::TextureFilter::Nearest,
                      driver::BindingTexture)
          .value();
  image::RGBA scratch;
  driver::UploadImage(t->tex.get(), {0, 0}, textureImage(*data.src, &scratch));
  return t->tex.get();
}

void renderer::uploadImages(textureCache& c, std::vector<imageOp>& ops) {
  for (imageOp& img : ops) {
    if (img.material.material == materialType::texture) {
      img.material.tex = texHandle(c, img.material.data);
    }
  }
}

// Prepares every texture the draw pass will sample: each operation's image texture and its
// coverage page or intersection page.
void renderer::prepareDrawOps(gpu::drawOps& d) {
  for (const imageOp& img : d.imageOps) {
    if (img.material.material == materialType::texture) ctx->PrepareTexture(img.material.tex);
    switch (img.clipType) {
      case clipType::path:
        ctx->PrepareTexture(pather->stencil.page(img.place.Idx).tex.get());
        break;
      case clipType::intersection:
        ctx->PrepareTexture(pather->stencil.intersections.fbos[size_t(img.place.Idx)].tex.get());
        break;
      case clipType::none:
        break;
    }
  }
}

void renderer::packLayers(std::vector<opacityLayer>& ls) {
  // Innermost first, so that a parent's area covers all of its descendants'
  // by the time it is reached.
  for (size_t i = ls.size(); i-- > 0;) {
    opacityLayer& l = ls[i];
    if (l.parent != -1) {
      opacityLayer& p = ls[size_t(l.parent)];
      p.clip = p.clip.Union(l.clip);
    }
  }
  // Layers left with an empty area are dropped before packing.
  ls.erase(
      std::remove_if(ls.begin(), ls.end(), [](const opacityLayer& l) { return l.clip.Empty(); }),
      ls.end());
  layers.clear();
  for (opacityLayer& l : ls) {
    // A layer never shares a page with a layer it contains.
    if (l.depth != 0) layers.newPage();
    auto place = layers.add(l.clip.Size());
    if (!place) {
      base::Fatalf("layer size %s is larger than maximum texture size %s",
                   l.clip.Size().String().c_str(), layers.maxDims.String().c_str());
    }
    l.place = *place;
  }
}

// Layers are drawn from the end of the list toward the start. Each page gets one cleared render
// pass, and a page is ended and prepared for sampling before the next page or the final return.
void renderer::drawLayers(std::vector<opacityLayer>& ls, std::vector<imageOp>& ops) {
  if (layers.sizes.empty()) return;
  layerFBOs.resize(*ctx, driver::TextureFormat::SRGBA, layers.sizes);
  int page = -1;
  for (size_t i = ls.size(); i-- > 0;) {
    opacityLayer& l = ls[i];
    const FBO& f = layerFBOs.fbos[size_t(l.place.Idx)];
    if (l.place.Idx != page) {
      if (page != -1) {
        ctx->EndRenderPass();
        ctx->PrepareTexture(layerFBOs.fbos[size_t(page)].tex.get());
      }
      page = l.place.Idx;
      ctx->BeginRenderPass(f.tex.get(), {driver::LoadAction::Clear, {0, 0, 0, 0}});
    }
    image::Point size = l.clip.Size();
    ctx->Viewport(l.place.Pos.X, l.place.Pos.Y, size.X, size.Y);
    // The operation range is clamped so that start lies in [0, size] and end lies in [start,
    // size]. An empty range draws nothing and leaves the operations alone.
    size_t start = std::min(size_t(l.opStart), ops.size());
    size_t end = std::clamp(size_t(std::max(l.opEnd, 0)), start, ops.size());
    if (start == end) continue;
    // The offset of minus clip.Min places the layer's top-left at the viewport origin, so the
    // layer draws into its own area of the page.
    drawOps(true, image::Point{}.Sub(l.clip.Min), size,
            std::span<imageOp>(ops).subspan(start, end - start));
    // The layer stands in for its operations from now on.
    imageOp rep;
    rep.clip = l.clip;
    rep.material.material = materialType::texture;
    rep.material.tex = f.tex.get();
    rep.material.opacity = l.opacity;
    auto [scale, off] = texSpaceTransform(pageRect(l.place.Pos, size), f.size);
    rep.material.uvTrans = Affine2D().Scale({}, scale).Offset(off);
    rep.layerOps = int(end - start) - 1;
    ops[start] = rep;
  }
  if (page != -1) {
    ctx->EndRenderPass();
    ctx->PrepareTexture(layerFBOs.fbos[size_t(page)].tex.get());
  }
}

void renderer::drawOps(bool intoLayer, image::Point off, image::Point v, std::span<imageOp> ops,
                       std::optional<image::Rectangle> only) {
  driver::Texture* coverTex = nullptr;
  for (size_t i = 0; i < ops.size();) {
    const imageOp& img = ops[i];
    i += size_t(img.layerOps) + 1;
    image::Rectangle dr = img.clip.Add(off);
    if (only && !dr.Overlaps(*only)) continue;
    const material& m = img.material;
    if (m.material == materialType::texture) ctx->BindTexture(0, m.tex);
    auto [scale, offset] = clipSpaceTransform(dr, v);
    if (img.clipType == clipType::none) {
      // The opaque blit needs a color material marked opaque at full opacity.
      bool opaque = m.material == materialType::color && m.opaque && m.opacity == 1;
      ctx->BindPipeline(opaque ? blit->opaqueColor(intoLayer).pipeline.get()
                               : blit->programs.get(*ctx, intoLayer, m.material).pipeline.get());
      ctx->BindVertexBuffer(blit->quadVerts.get(), 0);
      blit->blit(m.material, intoLayer, m.color, m.color1, m.color2, scale, offset, m.opacity,
                 m.uvTrans, opaque);
      continue;
    }
    stenciler& s = pather->stencil;
    const FBO& page = img.clipType == clipType::path ? s.page(img.place.Idx)
                                                     : s.intersections.fbos[size_t(img.place.Idx)];
    // The coverage page is bound to unit 1 only when it differs from the previous cover draw's
    // page. The image texture uses unit 0.
    if (page.tex.get() != coverTex) {
      coverTex = page.tex.get();
      ctx->BindTexture(1, coverTex);
    }
    // Maps the quad onto the operation's area inside its coverage or intersection page, sized by
    // the draw rectangle.
    auto [coverScale, coverOff] = texSpaceTransform(pageRect(img.place.Pos, dr.Size()), page.size);
    ctx->BindPipeline(pather->cover.programs.get(*ctx, intoLayer, m.material).pipeline.get());
    ctx->BindVertexBuffer(blit->quadVerts.get(), 0);
    pather->cover.cover(m.material, intoLayer, m.color, m.color1, m.color2, scale, offset,
                        m.uvTrans, coverScale, coverOff);
  }
}

}  // namespace toolkit::gpu
