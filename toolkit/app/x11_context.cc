// The window's GPU context on X11: an EGL context with a window surface on
// the X11 window.
#include "toolkit/app/x11_window.h"
#include "toolkit/internal/egl/egl.h"

namespace toolkit::app::internal {

namespace egl = toolkit::internal::egl;

namespace {

class x11Context final : public context {
 public:
  x11Context(const x11Window& w, egl::Context ctx) : w_(w), ctx_(std::move(ctx)) {}

  gpudriver::API API() const override { return gpudriver::OpenGL{}; }
  base::Error Lock() override {
    return ctx_ ? ctx_->MakeCurrent() : base::Error("x11: no GPU context");
  }
  base::Error Present() override {
    if (!ctx_ || w_.serverGone()) return {};
    // Only what the frame changed goes to the X server, unless the window
    // may show something else (exposed, or a frame not drawn by the
    // renderer).
    bool whole = changed_.whole || wholeNext_;
    changed_.whole = true;
    wholeNext_ = false;
    return whole ? ctx_->Present() : ctx_->PresentDamage(changed_.rects);
  }
  // Called for frames after an expose (and the first): the X server may have
  // lost any part of the window.
  base::Error Refresh() override {
    wholeNext_ = true;
    return {};
  }
  void Release() override { ctx_.reset(); }
  base::Result<gpudriver::OpenGLRenderTarget> RenderTarget() override {
    // Marked preserved when the surface keeps its back buffer across swaps,
    // so that the renderer may redraw only what changed.
    if (!ctx_) return gpudriver::OpenGLRenderTarget(0);
    auto rt = ctx_->RenderTarget();
    if (rt.ok() && rt->Preserved && ctx_->PresentsDamage()) rt->Changed = &changed_;
    return rt;
  }
  void Unlock() override {
    if (ctx_) ctx_->ReleaseCurrent();
  }

 private:
  // The window outlives its contexts.
  const x11Window& w_;
  // Reset (and so released) before the X window and display go: the window
  // releases its GPU context before it lets the driver close.
  std::optional<egl::Context> ctx_;
  // What the renderer last reported the frame changed.
  gpudriver::OpenGLRenderTarget::Damage changed_;
  bool wholeNext_ = true;
};

base::Result<std::unique_ptr<context>> eglContextFactory(x11Window& w) {
  auto c = egl::NewContext(reinterpret_cast<egl::NativeDisplay>(w.display()));
  if (!c.ok()) return c.error();
  egl::Context ctx = std::move(c).value();
  if (base::Error err = ctx.CreateSurface(egl::NativeWindow(w.window()))) return err;
  if (base::Error err = ctx.MakeCurrent()) return err;
  ctx.EnableVSync(true);
  // The frame cycle expects to find the context not current.
  ctx.ReleaseCurrent();
  return std::unique_ptr<context>(new x11Context(w, std::move(ctx)));
}

}  // namespace

void x11Window::prepareContext() {
  if (x_ != nullptr && !prepared_) prepared_.emplace(eglContextFactory(*this));
}

base::Result<std::unique_ptr<context>> x11Window::NewContext() {
  if (prepared_) {
    base::Result<std::unique_ptr<context>> c = std::move(*prepared_);
    prepared_.reset();
    return c;
  }
  if (x_ == nullptr) return base::Error("x11: no available GPU backends");
  return eglContextFactory(*this);
}

}  // namespace toolkit::app::internal
