/*
 * Creates the GPU renderer and runs its frames. New makes a device from an API value.
 * NewWithDevice checks the device's features and wraps it in a rendering that owns the device, the
 * renderer and the path and texture caches. Each Frame decodes the list into drawOps_, then frame
 * runs the fixed sequence of path, stencil, intersection, upload, layer and draw steps. On a
 * preserved OpenGL framebuffer, findDamage compares this frame's recorded draws with the last
 * one's, so only changed rectangles are redrawn and moved pixels are copied. Release frees the
 * renderer and caches before the device.
 */
#include "toolkit/gpu/gpu.h"

#include <utility>

#include "toolkit/gpu/cache.h"
#include "toolkit/gpu/draw.h"
#include "toolkit/gpu/renderer.h"
#include "toolkit/gpu/rendering.h"
#include "toolkit/internal/f32color/rgba.h"

namespace toolkit::gpu {

base::Error ErrDeviceLost() { return base::Error("GPU device lost"); }

base::Result<std::unique_ptr<GPU>> New(const driver::API& api) {
  auto d = driver::NewDevice(api);
  if (!d.ok()) return d.error();
  return NewWithDevice(std::move(d).value());
}

base::Result<std::unique_ptr<GPU>> NewWithDevice(std::unique_ptr<driver::Device> d) {
  // Capabilities are read inside an empty frame on the default target with a zero viewport.
  d->BeginFrame(nullptr, false, {0, 0});
  driver::Caps caps = d->Caps();
  d->EndFrame();
  if (!driver::Has(caps.Features, driver::FeatureFloatRenderTargets) ||
      !driver::Has(caps.Features, driver::FeatureSRGB)) {
    // On this failure the device is released here, since the error result does not hand it back.
    d->Release();
    return base::Error("no available GPU driver");
  }
  return std::unique_ptr<GPU>(new rendering(std::move(d)));
}

rendering::rendering(std::unique_ptr<driver::Device> d) : ctx_(std::move(d)) {
  // The decoder builds its path records in the renderer's own cache, so cached vertices outlive a
  // single frame.
  drawOps_.pathCache = &pathCache_;
  renderer_ = std::make_unique<renderer>(*ctx_);
}

rendering::~rendering() { Release(); }

void rendering::Clear(image::NRGBA c) {
  drawOps_.clear = true;
  // The flag and colour apply only to the next frame: frame resets the flag after using it. The
  // straight-alpha sRGB colour is stored as linear.
  drawOps_.clearColor = toolkit::internal::f32color::LinearFromSRGB(c);
}

base::Error rendering::Frame(const op::Ops* ops, driver::RenderTarget* target, image::Point size) {
  // Frame reports no error on any path.
  collect(ops, size);
  frame(target);
  return {};
}

void rendering::collect(const op::Ops* ops, image::Point size) {
  // The blitter and pather learn the viewport before decoding. frame reads it back from the
  // blitter.
  renderer_->blit->viewport = size;
  renderer_->pather->viewport = size;
  drawOps_.reset(size);
  drawOps_.collect(ops != nullptr ? &ops->Internal : nullptr, size);
}

void rendering::frame(driver::RenderTarget* target) {
  image::Point vp = renderer_->blit->viewport;
  driver::Texture* out = ctx_->BeginFrame(target, drawOps_.clear, vp);
  // The steps below depend on their order. Path clips are expanded into each image op's chain
  // before stencils are packed. findDamage comes after the stencil clips, since it records the
  // pather's kept stencils, and before the layers and the final draw.
  drawOps_.dropRepeatedFills();
  drawOps_.buildPaths(*ctx_);
  for (const imageOp& img : drawOps_.imageOps) {
    expandPathOp(drawOps_.pathOpCache, img.path, img.clip);
  }
  renderer_->packStencils(drawOps_);
  renderer_->stencilClips(drawOps_, pathCache_);
  renderer_->packIntersections(drawOps_);
  renderer_->prepareIntersections(drawOps_);
  renderer_->intersect(drawOps_);
  renderer_->uploadImages(textureCache_, drawOps_.imageOps);
  renderer_->prepareDrawOps(drawOps_);
  findDamage(target);
  renderer_->packLayers(drawOps_.layers);
  renderer_->drawLayers(drawOps_.layers, drawOps_.imageOps);

  // With damage, pixels that only moved are copied first; then the clear and
  // every draw are cut to each rectangle to draw again: the pixels inside
  // come out as a whole frame would give them, those outside keep the last
  // frame's (moved or not), which are this frame's too.
  bool flip = ctx_->Caps().BottomLeftOrigin;
  auto toTarget = [&](image::Rectangle r) -> image::Rectangle {
    if (!flip) return r;
    // Damage rectangles are y down, but a bottom-left framebuffer counts rows from the bottom.
    // With vp.Y = 80, rows 10..20 become 60..70.
    return {{r.Min.X, vp.Y - r.Max.Y}, {r.Max.X, vp.Y - r.Min.Y}};
  };
  driver::LoadDesc load;
  // The clear applies to this frame only, and with damage it applies within each scissored pass.
  bool clear = std::exchange(drawOps_.clear, false);
  if (clear) load = {driver::LoadAction::Clear, drawOps_.clearColor};
  if (!damage_) {
    ctx_->BeginRenderPass(out, load);
    ctx_->Viewport(0, 0, vp.X, vp.Y);
    renderer_->drawOps(false, {0, 0}, vp, drawOps_.imageOps);
    ctx_->EndRenderPass();
  } else {
    if (!damage_->move.Empty()) {
      // The source is where the moved pixels were last frame. A move of (10,10)-(50,50) by (0,5)
      // copies from (10,5)-(50,45).
      image::Rectangle from = toTarget(damage_->move.Sub(damage_->by));
      image::Rectangle to = toTarget(damage_->move);
      ctx_->CopyTexture(out, to.Min, out, from);
    }
    // Each damage rectangle gets its own scissored pass with the same load action, so everything
    // outside it keeps last frame's pixels.
    for (const image::Rectangle& r : damage_->rects) {
      ctx_->Scissor(true, toTarget(r));
      ctx_->BeginRenderPass(out, load);
      ctx_->Viewport(0, 0, vp.X, vp.Y);
      renderer_->drawOps(false, {0, 0}, vp, drawOps_.imageOps, r);
      ctx_->EndRenderPass();
    }
    ctx_->Scissor(false, {});
  }
  if (fb_ != nullptr && fb_->Changed != nullptr) {
    driver::OpenGLRenderTarget::Damage& c = *fb_->Changed;
    // With no damage the whole frame changed. Otherwise the list holds the moved area and the
    // redrawn rectangles, and it is empty when nothing changed.
    c.whole = !damage_;
    c.rects.clear();
    if (damage_) {
      if (!damage_->move.Empty()) c.rects.push_back(damage_->move);
      c.rects.insert(c.rects.end(), damage_->rects.begin(), damage_->rects.end());
    }
  }
  // Dropped so that a later frame into a different target does not report into this target's
  // record.
  fb_ = nullptr;

  textureCache_.frame();
  pathCache_.frame();
  ctx_->EndFrame();
}

void rendering::findDamage(driver::RenderTarget* target) {
  // Damage exists only for a preserved OpenGL framebuffer. Any other target makes the next frame
  // start with nothing to compare against.
  damage_.reset();
  auto* fb = dynamic_cast<driver::OpenGLRenderTarget*>(target);
  fb_ = fb;
  if (fb == nullptr || !fb->Preserved) {
    // Nothing to compare the next frame with: this one goes elsewhere.
    hasLast_ = false;
    return;
  }
  frame_.reset();
  recordDraws(drawOps_, renderer_->pather->stencil.kept, frame_);
  frame_.framebuffer = fb->V;
  if (hasLast_) {
    driver::Features f = ctx_->Caps().Features;
    // Copying moved pixels needs copies within one framebuffer. If the moves_ setting is given it
    // decides; otherwise copying is used only when it is cheap.
    bool move = driver::Has(f, driver::FeatureCopyWithin) &&
                (moves_ ? *moves_ : driver::Has(f, driver::FeatureCheapCopy));
    damage_ = damage(last_, frame_, move);
  }
  // The swap keeps this frame's record as the next frame's last, and reuses the old record's
  // storage.
  std::swap(frame_, last_);
  hasLast_ = true;
}

void rendering::Release() {
  // A second call, such as the one from the destructor after an explicit Release, returns here.
  // The renderer and caches are released before the device, since resources must go before it.
  if (!ctx_) return;
  renderer_->release();
  renderer_.reset();
  pathCache_.release();
  textureCache_.release();
  ctx_->Release();
  ctx_.reset();
  hasLast_ = false;
  damage_.reset();
}

}  // namespace toolkit::gpu
