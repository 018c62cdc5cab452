/*
 * Wraps a real OpenGL device in a counting device that passes each call through, tallies the work
 * in a Counts record and can hide chosen features from Caps. Target builds on it: New creates the
 * device, an sRGB render texture and the renderer, then zeroes the counts. Every Frame, Draw or
 * Finish first calls use, which checks the shared glWork counter against the value this target
 * last took. The free helpers write fills, gradient paints and opacity layers straight into an op
 * list.
 */
#include "toolkit/gpu/testing.h"

#include "base/error.h"
#include "toolkit/gpu/internal/opengl/opengl.h"
#include "toolkit/internal/ops/ops.h"
#include "toolkit/op/clip/clip.h"
#include "toolkit/op/paint/paint.h"

namespace toolkit::gpu::testing {

namespace {

// Counts the GL work of every target: creation, frames, reads and
// destruction. A device records the bindings it has made and sends only
// those that change, so work by another device on the same context in
// between leaves that record wrong: the next frame would draw into the
// other device's textures (its coverage pages among them) and show pixels
// that no single renderer gives.
uint64_t glWork = 0;

// Wraps each texture the counting device creates so that its Upload calls are counted; reads and
// release pass straight to the real texture.
class countingTexture final : public driver::Texture {
 public:
  countingTexture(std::unique_ptr<driver::Texture> t, Counts* c) : t_(std::move(t)), c_(c) {}
  base::Error ReadPixels(image::Rectangle r, std::span<uint8_t> px, int stride) override {
    return t_->ReadPixels(r, px, stride);
  }
  void Release() override { t_->Release(); }
  void Upload(image::Point off, image::Point size, std::span<const uint8_t> px,
              int stride) override {
    c_->textureUploads++;
    t_->Upload(off, size, px, stride);
  }
  // The real texture, which unwrap hands to the wrapped device.
  driver::Texture* inner() { return t_.get(); }

 private:
  std::unique_ptr<driver::Texture> t_;
  Counts* c_;
};

// The real device knows only its own textures, so each texture passed down is stripped of the
// counting wrapper; a pointer the counting device did not create passes through unchanged.
driver::Texture* unwrap(driver::Texture* t) {
  if (auto* c = dynamic_cast<countingTexture*>(t)) return c->inner();
  return t;
}

// The same for render targets: one that is a countingTexture is replaced by its inner texture, any
// other passes through.
driver::RenderTarget* unwrap(driver::RenderTarget* t) {
  if (auto* c = dynamic_cast<countingTexture*>(t)) return c->inner();
  return t;
}

// Forwards every Device call to d_, unwrapping texture arguments on the way. Each counter is
// bumped before the call is forwarded, so it counts attempts whether or not the real device
// succeeds.
class countingDevice final : public driver::Device {
 public:
  countingDevice(std::unique_ptr<driver::Device> d, Counts* c, driver::Features hide)
      : d_(std::move(d)), c_(c), hide_(hide) {}

  void BeginCompute() override { d_->BeginCompute(); }
  driver::Texture* BeginFrame(driver::RenderTarget* t, bool clear, image::Point vp) override {
    return d_->BeginFrame(unwrap(t), clear, vp);
  }
  void BeginRenderPass(driver::Texture* t, const driver::LoadDesc& desc) override {
    c_->renderPasses++;
    d_->BeginRenderPass(unwrap(t), desc);
  }
  void BindImageTexture(int unit, driver::Texture* t) override {
    d_->BindImageTexture(unit, unwrap(t));
  }
  void BindIndexBuffer(driver::Buffer* b) override { d_->BindIndexBuffer(b); }
  void BindPipeline(driver::Pipeline* p) override { d_->BindPipeline(p); }
  void BindProgram(driver::Program* p) override { d_->BindProgram(p); }
  void BindStorageBuffer(int binding, driver::Buffer* b) override {
    d_->BindStorageBuffer(binding, b);
  }
  void BindTexture(int unit, driver::Texture* t) override { d_->BindTexture(unit, unwrap(t)); }
  void BindUniforms(driver::Buffer* b) override { d_->BindUniforms(b); }
  void BindVertexBuffer(driver::Buffer* b, int offset) override { d_->BindVertexBuffer(b, offset); }
  // Clears the bits of hide_ from the features the real device reports, so callers see a device
  // without those features; all other caps are unchanged.
  driver::Caps Caps() override {
    driver::Caps caps = d_->Caps();
    caps.Features = driver::Features(caps.Features & ~hide_);
    return caps;
  }
  void CopyTexture(driver::Texture* dst, image::Point o, driver::Texture* src,
                   image::Rectangle r) override {
    d_->CopyTexture(unwrap(dst), o, unwrap(src), r);
  }
  void DispatchCompute(int x, int y, int z) override { d_->DispatchCompute(x, y, z); }
  void DrawArrays(int first, int count) override {
    c_->draws++;
    d_->DrawArrays(first, count);
  }
  void DrawElements(int first, int count) override {
    c_->draws++;
    d_->DrawElements(first, count);
  }
  void EndCompute() override { d_->EndCompute(); }
  void EndFrame() override { d_->EndFrame(); }
  void EndRenderPass() override { d_->EndRenderPass(); }
  bool IsTimeContinuous() override { return d_->IsTimeContinuous(); }
  base::Result<std::unique_ptr<driver::Buffer>> NewBuffer(driver::BufferBinding typ,
                                                          int size) override {
    return d_->NewBuffer(typ, size);
  }
  base::Result<std::unique_ptr<driver::Program>> NewComputeProgram(
      const driver::ShaderSources& s) override {
    return d_->NewComputeProgram(s);
  }
  base::Result<std::unique_ptr<driver::FragmentShader>> NewFragmentShader(
      const driver::ShaderSources& s) override {
    return d_->NewFragmentShader(s);
  }
  base::Result<std::unique_ptr<driver::Buffer>> NewImmutableBuffer(
      driver::BufferBinding typ, std::span<const uint8_t> data) override {
    // Only buffers whose binding includes vertices are counted, so an index-only buffer adds
    // nothing; vertexBytes grows by the uploaded byte count.
    if (driver::Has(typ, driver::BindingVertices)) {
      c_->vertexBuffers++;
      c_->vertexBytes += int64_t(data.size());
    }
    return d_->NewImmutableBuffer(typ, data);
  }
  base::Result<std::unique_ptr<driver::Pipeline>> NewPipeline(
      const driver::PipelineDesc& desc) override {
    return d_->NewPipeline(desc);
  }
  base::Result<std::unique_ptr<driver::Texture>> NewTexture(driver::TextureFormat f, int w, int h,
                                                            driver::TextureFilter minF,
                                                            driver::TextureFilter magF,
                                                            driver::BufferBinding b) override {
    // On success the real texture comes back wrapped, so its later uploads are counted and unwrap
    // can recover it; a failure returns the error unwrapped.
    c_->textures++;
    auto t = d_->NewTexture(f, w, h, minF, magF, b);
    if (!t.ok()) return t.error();
    return std::unique_ptr<driver::Texture>(new countingTexture(std::move(t).value(), c_));
  }
  std::unique_ptr<driver::Timer> NewTimer() override { return d_->NewTimer(); }
  base::Result<std::unique_ptr<driver::VertexShader>> NewVertexShader(
      const driver::ShaderSources& s) override {
    return d_->NewVertexShader(s);
  }
  void PrepareTexture(driver::Texture* t) override { d_->PrepareTexture(unwrap(t)); }
  void Release() override { d_->Release(); }
  void Scissor(bool on, image::Rectangle r) override { d_->Scissor(on, r); }
  void Viewport(int x, int y, int w, int h) override { d_->Viewport(x, y, w, h); }

 private:
  std::unique_ptr<driver::Device> d_;
  Counts* c_;
  driver::Features hide_;
};

}  // namespace

// The wrapper takes ownership of dev; counts is only borrowed.
std::unique_ptr<driver::Device> NewCountingDevice(std::unique_ptr<driver::Device> dev,
                                                  Counts* counts, driver::Features hide) {
  return std::make_unique<countingDevice>(std::move(dev), counts, hide);
}

// The order of steps matters: inner_ is read before dev is moved into the wrapper, and dev_ before
// counting is moved into the renderer, which then owns it. If the texture cannot be made, the
// device is released before it is dropped.
base::Result<std::unique_ptr<Target>> Target::New(image::Point size) {
  auto dev = driver::NewDevice(driver::OpenGL{});
  if (!dev.ok()) return dev.error();
  std::unique_ptr<Target> t(new Target());
  t->size_ = size;
  t->inner_ = dev->get();
  auto counting = NewCountingDevice(std::move(dev).value(), &t->counts_);
  t->dev_ = counting.get();
  auto tex = t->dev_->NewTexture(driver::TextureFormat::SRGBA, size.X, size.Y,
                                 driver::TextureFilter::Nearest, driver::TextureFilter::Nearest,
                                 driver::BindingTexture | driver::BindingFramebuffer);
  if (!tex.ok()) {
    counting->Release();
    return tex.error();
  }
  t->tex_ = std::move(tex).value();
  auto g = NewWithDevice(std::move(counting));
  if (!g.ok()) return g.error();
  t->gpu_ = std::move(g).value();
  // Clears what setup counted (the target texture and whatever the renderer made while starting),
  // so the counts describe frames only.
  t->counts_ = {};
  // Takes the newest work count, so an earlier target's work_ no longer matches and its next use
  // stops the process.
  t->work_ = ++glWork;
  return t;
}

// The texture goes before the renderer that owns the device. Bumping glWork marks destruction as
// GL work, so any other target that drew before it cannot draw afterwards.
Target::~Target() {
  tex_.reset();
  gpu_.reset();
  glWork++;
}

// work_ equals glWork only if no target has been created, used or destroyed since this one's last
// use. Example: A's last use left both at 3; creating B sets glWork and B's work_ to 4; A's next
// use sees 3 != 4 and stops.
void Target::use() {
  if (work_ != glWork) {
    base::Fatal(
        "gpu::testing::Target: another target used the GL context since this one last drew; "
        "draw with one target at a time");
  }
  work_ = ++glWork;
}

base::Error Target::Frame(const op::Ops* ops) {
  use();
  base::Error err = gpu_->Frame(ops, tex_.get(), size_);
  if (err) return err;
  // Sized in size_t as width times height times 4 bytes; for 100x50 that is 20000 bytes with rows
  // 400 bytes apart. GL stores the bottom row first, which At undoes.
  pixels_.assign(size_t(size_.X) * size_t(size_.Y) * 4, 0);
  return tex_->ReadPixels({{0, 0}, size_}, pixels_, size_.X * 4);
}

uint32_t Target::GLError() {
  // Only an OpenGL backend offers an error query; any other device gives 0.
  auto* b = dynamic_cast<internal::opengl::Backend*>(inner_);
  return b != nullptr ? b->Funcs().GetError() : 0;
}

base::Error Target::Draw(const op::Ops* ops) {
  use();
  return gpu_->Frame(ops, tex_.get(), size_);
}

base::Error Target::Finish() {
  use();
  uint8_t px[4];
  // One pixel at the origin is read into a local buffer and thrown away; only the read's error is
  // returned.
  return tex_->ReadPixels({{0, 0}, {1, 1}}, px, 4);
}

// Valid only after Frame, for 0 <= x < width and 0 <= y < height; nothing checks the range.
image::RGBAColor Target::At(int x, int y) const {
  // GL rows run upwards.
  size_t i = (size_t(size_.Y - 1 - y) * size_t(size_.X) + size_t(x)) * 4;
  // Example: width 100, height 50, (2, 0) reads stored row 49, index (49 * 100 + 2) * 4 = 19608.
  return {pixels_[i], pixels_[i + 1], pixels_[i + 2], pixels_[i + 3]};
}

void FillRect(op::Ops& o, image::Rectangle r, image::NRGBA c) {
  // The clip is popped after the paint, so later ops in o are not clipped to r.
  op::clip::Stack s = op::clip::Rect(r).Push(o);
  op::paint::Fill(o, c);
  s.Pop();
}

void LinearGradient(op::Ops& o, f32::Point s1, image::NRGBA c1, f32::Point s2, image::NRGBA c2) {
  namespace ops = toolkit::internal::ops;
  // Layout: the opcode byte, then the float coordinates of s1 and s2 at bytes 1, 5, 9 and 13, then
  // the straight RGBA bytes of c1 and c2 from byte 17.
  auto b = ops::Write(o.Internal, ops::kTypeLinearGradientLen);
  b[0] = ops::OpLinearGradient;
  ops::WriteF32(&b[1], s1.X);
  ops::WriteF32(&b[5], s1.Y);
  ops::WriteF32(&b[9], s2.X);
  ops::WriteF32(&b[13], s2.Y);
  const uint8_t cs[8] = {c1.R, c1.G, c1.B, c1.A, c2.R, c2.G, c2.B, c2.A};
  for (size_t i = 0; i < 8; i++) b[17 + i] = cs[i];
}

void PushOpacity(op::Ops& o, float opacity) {
  namespace ops = toolkit::internal::ops;
  // Five bytes: the opcode, then the opacity as one float.
  auto b = ops::Write(o.Internal, 5);
  b[0] = ops::OpPushOpacity;
  ops::WriteF32(&b[1], opacity);
}

void PopOpacity(op::Ops& o) {
  namespace ops = toolkit::internal::ops;
  // A single opcode byte with no operands.
  ops::Write(o.Internal, 1)[0] = ops::OpPopOpacity;
}

}  // namespace toolkit::gpu::testing
