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
#include "toolkit/gpu/kept.h"
#include "toolkit/gpu/pack.h"
#include "toolkit/gpu/uniforms.h"

namespace toolkit::gpu {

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

// A pipeline for desc, with a uniform buffer over record unless it is empty;
// a device that cannot make it stops the process, as the renderer cannot
// draw without it.
std::unique_ptr<pipeline> newPipeline(driver::Device& d, const driver::PipelineDesc& desc,
                                      std::span<const uint8_t> record);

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

  // Paths' coverage kept from frame to frame (page index
  // keptCoverage::kPage).
  keptCoverage kept;
  // The texture of page idx: the kept page or a page of fbos.
  const FBO& page(int idx) const {
    return idx == keptCoverage::kPage ? kept.page() : fbos.fbos[size_t(idx)];
  }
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
