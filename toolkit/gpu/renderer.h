// The passes of the renderer and the objects that hold them: the blitter
// (paints without clip coverage), the stencil pass (path coverage into float
// atlas pages), the intersection pass (products of nested path coverages),
// the cover pass (paints times their coverage), the opacity-layer atlas and
// the draw loop shared by the layer and output passes.
//
// Texture rows: pixel rows of every offscreen page (stencil, intersection,
// layer) are GL rows of the texture, and texture coordinate v = 0 is the top
// of what was drawn; only drawing into the output flips y.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "toolkit/gpu/cache.h"
#include "toolkit/gpu/draw.h"
#include "toolkit/gpu/pack.h"

namespace toolkit::gpu {

// Uniform records: their bytes are uploaded as they stand, and the programs
// read them at these offsets (see shaders.cc).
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
static_assert(sizeof(blitUniforms) == 64 && sizeof(blitColUniforms) == 128 &&
              sizeof(blitLinearGradientUniforms) == 128 && sizeof(blitTexUniforms) == 64);
static_assert(sizeof(stencilUniforms) == 32 && sizeof(intersectUniforms) == 32);
static_assert(sizeof(coverUniforms) == 68 && sizeof(coverColUniforms) == 128 &&
              sizeof(coverLinearGradientUniforms) == 128 && sizeof(coverTexUniforms) == 80);

// A uniform buffer over a record's memory; the record must outlive it.
struct uniformBuffer {
  std::unique_ptr<driver::Buffer> buf;
  std::span<const uint8_t> ptr;
};
uniformBuffer newUniformBuffer(driver::Device& d, std::span<const uint8_t> record);

struct pipeline {
  std::unique_ptr<driver::Pipeline> pipeline;
  std::unique_ptr<uniformBuffer> uniforms;  // Absent for programs without uniforms.

  // Sends the record; the pipeline must be bound.
  void UploadUniforms(driver::Device& d);
  void Release();
};

// [0: output, 1: layer][material].
using colorPipelines = std::array<std::array<std::unique_ptr<pipeline>, 3>, 2>;

// The six pipelines of one vertex program and three fragment programs in
// material order (colour, linear gradient, texture), each with a uniform
// buffer over its record, into the output and into layers. Each is compiled
// when a frame first draws with it: most windows need few of them, and none
// before their first frame. The sources and records must outlive the set.
class colorPrograms {
 public:
  colorPrograms(const driver::ShaderSources& vsSrc,
                const std::array<const driver::ShaderSources*, 3>& fsSrc,
                const std::array<std::span<const uint8_t>, 3>& records)
      : vsSrc_(&vsSrc), fsSrc_(fsSrc), records_(records) {}
  // The pipeline, made now if it was not yet; a program that does not
  // compile stops the process, as the renderer cannot draw without it.
  pipeline& get(driver::Device& d, bool intoLayer, materialType mat);
  // The vertex program, compiled now if it was not yet.
  driver::VertexShader& vertexShader(driver::Device& d);
  // Whether the pipeline has been made.
  bool made(bool intoLayer, materialType mat) const {
    return pipelines_[intoLayer ? 1 : 0][size_t(mat)] != nullptr;
  }
  void release();

 private:
  const driver::ShaderSources* vsSrc_;
  std::array<const driver::ShaderSources*, 3> fsSrc_;
  std::array<std::span<const uint8_t>, 3> records_;
  // Kept for the pipelines still to be made; released with them.
  std::unique_ptr<driver::VertexShader> vs_;
  colorPipelines pipelines_;
};

// Scale and offset that map the unit quad onto r in a target of size v.
std::pair<Point, Point> clipSpaceTransform(image::Rectangle r, image::Point v);

class blitter {
 public:
  explicit blitter(driver::Device& d);
  void release();
  // opaque: the paint is an opaque colour at full opacity, drawn without
  // blending (which would give the same pixels at a higher cost).
  void blit(materialType mat, bool intoLayer, const RGBA& col, const RGBA& col1, const RGBA& col2,
            Point scale, Point off, float opacity, const Affine2D& uvTrans, bool opaque = false);

  // The colour program without blending, into the output or a layer; made
  // when first drawn with.
  pipeline& opaqueColor(bool intoLayer);

  driver::Device* ctx;
  image::Point viewport;
  blitColUniforms colUniforms{};
  blitTexUniforms texUniforms{};
  blitLinearGradientUniforms linearGradientUniforms{};
  colorPrograms programs;
  std::array<std::unique_ptr<pipeline>, 2> opaque;
  std::unique_ptr<driver::Buffer> quadVerts;
};

// One atlas: a render target per page, grown 5% beyond what a page needs and
// never shrunk.
struct FBO {
  image::Point size;
  std::unique_ptr<driver::Texture> tex;
};
struct fboSet {
  std::vector<FBO> fbos;
  void resize(driver::Device& d, driver::TextureFormat format,
              const std::vector<image::Point>& sizes);
  // Releases the pages from index i on.
  void remove(size_t i);
};

class stenciler {
 public:
  explicit stenciler(driver::Device& d);
  void release();
  // Compile the stencil programs (both passes) and the intersection program
  // when a frame first needs them.
  void makeStencilPipes();
  void makeIntersectPipe();
  void begin(const std::vector<image::Point>& sizes);
  void beginIntersect(const std::vector<image::Point>& sizes);
  // Draws the segment quads of one pass of the bound stencil pipeline.
  void stencilPath(image::Rectangle clip, Point off, image::Point pos, const pathData& data);

  driver::Device* ctx;
  stencilUniforms stencilRec{};
  // The stencil runs in two passes over the same vertices: pipe integrates
  // the exact area in the rows a segment passes through, belowPipe adds the
  // whole column width in the rows below it, down to its contour's bottom.
  std::unique_ptr<pipeline> pipe;
  std::unique_ptr<pipeline> belowPipe;
  pipeline* current = nullptr;  // The pass being drawn.
  intersectUniforms intersectRec{};
  std::unique_ptr<pipeline> ipipe;
  fboSet fbos;
  fboSet intersections;
  std::unique_ptr<driver::Buffer> indexBuf;

  // The page that holds paths' coverage from frame to frame (index
  // kKeptPage), so that a path drawn again at the same fraction of a pixel,
  // moved by whole pixels or not, is not stencilled again: text and shapes
  // of a list that scrolls. Each entry is the area of the path's own pixel
  // grid (the clip less the whole-pixel offset) that was stencilled at pos.
  // Space is taken from the page and never given back; when the page is
  // full it is cleared and refilled with what the frame needs.
  struct keptCoverage {
    image::Rectangle area;
    image::Point pos;
  };
  static constexpr int kKeptPage = -1;
  static constexpr size_t kMaxKept = 8192;
  int keptPageSize = 1024;  // Each way; set before the first frame.
  FBO kept;
  packer keptSpace;
  std::unordered_map<opKey, keptCoverage, opKeyHash> keptIndex;
  bool keptClear = true;  // The page must be cleared before it is drawn into.
  // Counts the page's clears: coverage read from one position in one
  // generation is the same from frame to frame.
  uint64_t keptGeneration = 0;
  // Forgets every kept path; the page is cleared when next drawn into.
  void resetKept();
  // The texture of page idx: kKeptPage or a page of fbos.
  const FBO& page(int idx) const { return idx == kKeptPage ? kept : fbos.fbos[size_t(idx)]; }
};

class coverer {
 public:
  explicit coverer(driver::Device& d);
  void release();
  void cover(materialType mat, bool intoLayer, const RGBA& col, const RGBA& col1, const RGBA& col2,
             Point scale, Point off, const Affine2D& uvTrans, Point coverScale, Point coverOff);

  driver::Device* ctx;
  coverTexUniforms texUniforms{};
  coverColUniforms colUniforms{};
  coverLinearGradientUniforms linearGradientUniforms{};
  colorPrograms programs;
};

struct pather {
  explicit pather(driver::Device& d) : ctx(&d), stencil(d), cover(d) {}
  void release() {
    stencil.release();
    cover.release();
  }
  driver::Device* ctx;
  image::Point viewport;
  stenciler stencil;
  coverer cover;
};

// The largest stencil segment batch: the shared index buffer covers this
// many quads.
inline constexpr int kMaxSegmentsPerDraw = 10000;

class renderer {
 public:
  explicit renderer(driver::Device& d);
  void release();

  // Stencil pass.
  void packStencils(gpu::drawOps& d);
  void stencilClips(gpu::drawOps& d, opCache& cache);
  // Intersection pass.
  void packIntersections(gpu::drawOps& d);
  void prepareIntersections(gpu::drawOps& d);
  void intersect(gpu::drawOps& d);
  void intersectPath(gpu::drawOps& d, int path, image::Rectangle area);
  // Image textures.
  driver::Texture* texHandle(textureCache& c, const imageOpData& data);
  void uploadImages(textureCache& c, std::vector<imageOp>& ops);
  void prepareDrawOps(gpu::drawOps& d);
  // Opacity layers.
  void packLayers(std::vector<opacityLayer>& layers);
  void drawLayers(std::vector<opacityLayer>& layers, std::vector<imageOp>& ops);
  // Draws ops into the bound target of size v, moved by off; with only,
  // just those whose pixels meet it (in the target's pixels, y down).
  void drawOps(bool intoLayer, image::Point off, image::Point v, std::span<imageOp> ops,
               std::optional<image::Rectangle> only = std::nullopt);

  driver::Device* ctx;
  std::unique_ptr<blitter> blit;
  std::unique_ptr<gpu::pather> pather;
  packer stencils;
  packer intersections;
  packer layers;
  fboSet layerFBOs;
};

}  // namespace toolkit::gpu
