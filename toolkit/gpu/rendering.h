// The renderer object behind GPU: the device, the decoding state, the caches
// and the passes, and the fixed sequence of steps that draws one frame.
#pragma once

#include <memory>

#include "toolkit/gpu/cache.h"
#include "toolkit/gpu/damage.h"
#include "toolkit/gpu/draw.h"
#include "toolkit/gpu/gpu.h"
#include "toolkit/gpu/renderer.h"

namespace toolkit::gpu {

class rendering final : public GPU {
 public:
  explicit rendering(std::unique_ptr<driver::Device> d);
  ~rendering() override;
  rendering(const rendering&) = delete;
  rendering& operator=(const rendering&) = delete;

  void Clear(image::NRGBA c) override;
  base::Error Frame(const op::Ops* ops, driver::RenderTarget* target, image::Point size) override;
  void Release() override;

  // For tests: the state of the last frame.
  const gpu::drawOps& decoded() const { return drawOps_; }
  const opCache& paths() const { return pathCache_; }
  const textureCache& textures() const { return textureCache_; }
  gpu::renderer& passes() { return *renderer_; }
  // What the last frame drew, in pixels, y down: nullopt when it drew
  // everything.
  const std::optional<frameDamage>& lastDamage() const { return damage_; }
  // For tests: whether frames copy what moved (where the device can) rather
  // than draw it again; by default only where copies are cheap.
  void forceMoves(std::optional<bool> on) { moves_ = on; }

 private:
  void collect(const op::Ops* ops, image::Point size);
  void frame(driver::RenderTarget* target);
  // Records this frame's draws and compares them with the last frame's, when
  // both go into a framebuffer that keeps its pixels; sets damage_.
  void findDamage(driver::RenderTarget* target);

  // Destruction order matters: everything made by the device goes before it
  // (Release does it in this order).
  std::unique_ptr<driver::Device> ctx_;
  textureCache textureCache_;
  opCache pathCache_;
  gpu::drawOps drawOps_;
  std::unique_ptr<gpu::renderer> renderer_;
  // The draws of this frame and of the last one drawn into a preserved
  // framebuffer (valid while hasLast_); swapped every frame.
  frameRecord frame_, last_;
  bool hasLast_ = false;
  std::optional<frameDamage> damage_;
  std::optional<bool> moves_;
  // The frame's target, while it is drawn; null for other kinds.
  driver::OpenGLRenderTarget* fb_ = nullptr;
};

}  // namespace toolkit::gpu
