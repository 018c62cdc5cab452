// The window's GPU context on X11: an EGL context with a window surface on
// the X11 window.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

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

// Mesa's software rasteriser (llvmpipe) splits each frame into tiles and
// hands them to a pool of threads, by default one for each core. A window of
// a few hundred thousand pixels keeps no more than two of them busy: the
// rest only cost their hand-over and wake-ups (on an idle machine, eight
// threads for a window of 760×520 pixels took about half as much CPU again
// for the same wheel steps as two). So, where the user has not chosen a
// count (LP_NUM_THREADS), the window's start-up sets one thread for each
// kPixelsPerRasterThread of the window, at least one and at most one a
// core. Hardware drivers ignore the variable. The window's benchmark
// (kmconverter/bench/run.sh) measures the counts against each other.
constexpr int64_t kPixelsPerRasterThread = 512 * 512;

// The driver reads the variable when EGL loads it (eglInitialize), so this
// runs before egl::NewContext. setenv is not safe beside threads that read
// the environment: the first window's context is made on the UI thread
// during the window's creation (x11Window::New), before the window starts a
// thread of its own (the compose table's comes after the first frame); a
// program must start its own threads that read the environment after its
// window is created. Every later call finds the variable set and only reads
// it, so the count follows the size of the first window at its start-up.
void sizeSoftwareRasterizer(image::Point size) {
  if (std::getenv("LP_NUM_THREADS") != nullptr) return;
  const int64_t pixels = int64_t(std::max(size.X, 1)) * std::max(size.Y, 1);
  const int64_t cores = std::max(1u, std::thread::hardware_concurrency());
  const int64_t threads =
      std::clamp((pixels + kPixelsPerRasterThread - 1) / kPixelsPerRasterThread, int64_t(1), cores);
  ::setenv("LP_NUM_THREADS", std::to_string(threads).c_str(), 0);
}

base::Result<std::unique_ptr<context>> eglContextFactory(x11Window& w) {
  sizeSoftwareRasterizer(w.windowSize());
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
