// The frame cycle: submitting a frame, the GPU work of one frame, what the
// window hands the driver after it, the redraw timer and invalidation from
// other threads.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "toolkit/app/app.h"
#include "toolkit/app/driver.h"
#include "toolkit/gpu/gpu.h"
#include "toolkit/internal/ops/ops.h"

namespace toolkit::app {

namespace input = io::input;
using Clock = std::chrono::steady_clock;

namespace internal {

namespace {

// The shortest time from the start of one frame to the start of the next:
// one refresh of a 60 Hz display. Input, wake-ups and animation that ask for
// a frame sooner are all drawn by the frame that starts then; where the
// server paces buffer swaps, frames come no faster anyway.
constexpr Clock::duration kFrameInterval =
    std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1'000'000'000 / 60));

// The toolkit's renderer behind the window's renderer interface.
class gpuRenderer final : public renderer {
 public:
  // Takes ownership of the toolkit GPU object, and every override forwards to it.
  explicit gpuRenderer(std::unique_ptr<gpu::GPU> g) : g_(std::move(g)) {}
  void Clear(image::NRGBA c) override { g_->Clear(c); }
  base::Error Frame(const op::Ops& ops, gpudriver::RenderTarget& target,
                    image::Point size) override {
    return g_->Frame(&ops, &target, size);
  }
  void Release() override { g_->Release(); }

 private:
  std::unique_ptr<gpu::GPU> g_;
};

// A function-local static, so setRendererFactory can replace it at any time. The default builds a
// gpu::GPU for the context's API and wraps it, passing a failure of gpu::New through as the error.
rendererFactory& rendererConstructor() {
  static rendererFactory f =
      [](const gpudriver::API& api) -> base::Result<std::unique_ptr<renderer>> {
    auto g = gpu::New(api);
    if (!g.ok()) return g.error();
    return std::unique_ptr<renderer>(new gpuRenderer(std::move(g).value()));
  };
  return f;
}

}  // namespace

void setRendererFactory(rendererFactory f) { rendererConstructor() = std::move(f); }

base::Error errOutOfDate() { return base::Error("app: GPU surface out of date"); }
base::Error errDeviceLost() { return gpu::ErrDeviceLost(); }

timer::timer(Window* w) : w_(w), thread_([this] { loop(); }) {}

// quit_ is set under the lock so that the loop sees it whether it is waiting or about to check.
// join also waits out an Invalidate call that is in progress.
timer::~timer() {
  {
    std::lock_guard l(mu_);
    quit_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void timer::Schedule(Clock::time_point t) {
  {
    std::lock_guard l(mu_);
    deadline_ = t;
    // The new generation tells a waiting loop that the deadline was replaced, so it restarts its
    // wait rather than firing at the old time.
    generation_++;
  }
  cv_.notify_one();
}

void timer::loop() {
  std::unique_lock l(mu_);
  for (;;) {
    if (quit_) return;
    uint64_t gen = generation_;
    auto changed = [&] { return quit_ || generation_ != gen; };
    if (!deadline_) {
      cv_.wait(l, changed);
      continue;
    }
    // True means the predicate held (a new deadline or quit), so the loop goes round again. False
    // means the current deadline passed unchanged and is consumed.
    if (cv_.wait_until(l, *deadline_, changed)) continue;
    deadline_.reset();
    // The lock is dropped while invalidating so that Schedule from other threads is not blocked
    // meanwhile.
    l.unlock();
    w_->Invalidate();
    l.lock();
  }
}

}  // namespace internal

layout::Context Window::NewContext(op::Ops& ops, const FrameEvent& e) const {
  ops.Reset();
  image::Point size = e.Size;
  // Example: a size of 800×600, insets left 10, right 10, top 20, bottom 0 at a scale of 1 give
  // offset (10,20) and constraints of 780×580.
  if (e.Insets != Insets{}) {
    int l = e.Metric.Dp(e.Insets.Left), t = e.Metric.Dp(e.Insets.Top);
    int r = e.Metric.Dp(e.Insets.Right), b = e.Metric.Dp(e.Insets.Bottom);
    op::Offset({l, t}).Add(ops);
    size.X -= l + r;
    size.Y -= t + b;
  }
  layout::Context c;
  c.Constraints = layout::Exact(size);
  c.Metric = e.Metric;
  c.Now = e.Now;
  c.Source = e.Source;
  c.Ops = &ops;
  return c;
}

void Window::processFrame(op::Ops& ops) {
  // Cleared first: the frame handed out is now answered, whatever happens below.
  coalesced_->framePending = false;
  op::Ops& wrapper = decorations_.ops;
  // The application's ops are called through decorations_.ops, shifted by the offset saved for
  // this frame. The decoration call is added after them, so it is drawn later.
  op::TransformStack t = op::Offset(lastFrame_->off).Push(wrapper);
  toolkit::internal::ops::AddCall(wrapper.Internal, &ops.Internal, {},
                                  toolkit::internal::ops::PCFor(ops.Internal));
  t.Pop();
  lastFrame_->deco.Add(wrapper);
  // On a GPU failure the renderer and context are released, the error is kept in gpuErr_, and the
  // window is asked to close.
  if (base::Error err = validateAndProcess(lastFrame_->size, lastFrame_->sync, wrapper)) {
    destroyGPU();
    gpuErr_ = err;
    if (driver_ != nullptr) driver_->Perform(io::system::ActionClose);
    return;
  }
  updateState();
  updateCursor();
}

base::Error Window::validateAndProcess(image::Point size, bool sync, op::Ops& ops) {
  for (;;) {
    // The context is made lazily at the first frame unless nocontext_ is set. A fresh context
    // forces a refresh of the surface.
    if (!gpu_ && !nocontext_ && !ctx_) {
      auto c = driver_->NewContext();
      if (!c.ok()) return c.error();
      ctx_ = std::move(c).value();
      sync = true;
    }
    if (sync && ctx_) {
      if (base::Error err = ctx_->Refresh()) {
        // An out-of-date surface at refresh skips this frame without an error.
        if (err == internal::errOutOfDate()) return {};
        destroyGPU();
        // A lost device loops back to make a new context and renderer.
        if (err == internal::errDeviceLost()) continue;
        return err;
      }
    }
    if (ctx_) {
      if (base::Error err = ctx_->Lock()) {
        destroyGPU();
        return err;
      }
    }
    if (!gpu_ && !nocontext_) {
      // ctx_ is set here, because the first step made it whenever gpu_ is absent and nocontext_ is
      // false.
      auto g = internal::rendererConstructor()(ctx_->API());
      if (!g.ok()) {
        // Unlocked before destroyGPU, which takes the lock again itself.
        ctx_->Unlock();
        destroyGPU();
        return g.error();
      }
      gpu_ = std::move(g).value();
    }
    if (gpu_) {
      if (base::Error err = frame(ops, size)) {
        ctx_->Unlock();
        if (err == internal::errOutOfDate()) {
          sync = true;
          continue;
        }
        destroyGPU();
        if (err == internal::errDeviceLost()) continue;
        return err;
      }
    }
    // The router sees the frame's ops even when nothing is rendered.
    queue_.Frame(ops);
    if (!gpu_) return {};
    base::Error err = ctx_->Present();
    ctx_->Unlock();
    return err;
  }
}

base::Error Window::frame(op::Ops& ops, image::Point size) {
  // Each frame starts from opaque white.
  gpu_->Clear(image::NRGBA{255, 255, 255, 255});
  auto target = ctx_->RenderTarget();
  if (!target.ok()) return target.error();
  return gpu_->Frame(ops, *target, size);
}

void Window::destroyGPU() {
  if (gpu_) {
    // The renderer is released with the context current; a Lock failure is ignored because the
    // release must happen anyway.
    if (ctx_) (void)ctx_->Lock();
    gpu_->Release();
    if (ctx_) ctx_->Unlock();
    gpu_.reset();
  }
  if (ctx_) {
    ctx_->Release();
    ctx_.reset();
  }
}

void Window::updateState() {
  if (driver_ == nullptr) return;
  switch (queue_.TextInputState()) {
    case input::TextInputState::Close:
      driver_->ShowTextInput(false);
      break;
    case input::TextInputState::Open:
      driver_->ShowTextInput(true);
      break;
    case input::TextInputState::Keep:
      break;
  }
  if (auto [hint, changed] = queue_.TextInputHint(); changed) driver_->SetInputHint(hint);
  if (auto w = queue_.WriteClipboard()) driver_->WriteClipboard(w->Type, std::move(w->Data));
  if (queue_.ClipboardRequested()) driver_->ReadClipboard();
  internal::editorState next = *imeState_;
  next.state = queue_.EditorState();
  // EditorStateChanged is called only when the mirror actually changed, and receives both the old
  // and the new state.
  if (!(next == *imeState_)) {
    internal::editorState old = *imeState_;
    *imeState_ = next;
    driver_->EditorStateChanged(old, next);
  }
  if (auto [t, ok] = queue_.WakeupTime(); ok) setNextFrame(t);
  updateAnimation();
}

void Window::updateCursor() {
  io::pointer::Cursor c = queue_.Cursor();
  if (c == cursor_) return;
  cursor_ = c;
  if (driver_ != nullptr) driver_->SetCursor(c);
}

// Keeps the earliest requested time among all requests.
void Window::setNextFrame(Clock::time_point t) {
  if (!hasNextFrame_ || t < nextFrame_) {
    nextFrame_ = t;
    hasNextFrame_ = true;
  }
}

void Window::updateAnimation() {
  if (driver_ == nullptr) return;
  bool anim = false;
  if (hasNextFrame_) {
    // The request is held to one refresh after the last frame. Example: last frame at 0 ms and a
    // request for 5 ms give a due time of about 16.7 ms. A due time already past means continuous
    // frames; a later one goes to the timer.
    Clock::time_point due = std::max(nextFrame_, lastFrameAt_ + internal::kFrameInterval);
    if (due <= Clock::now()) {
      anim = true;
    } else {
      scheduleInvalidate(due);
    }
  }
  // The driver is told only about changes.
  if (anim != animating_) {
    animating_ = anim;
    driver_->SetAnimating(anim);
  }
}

void Window::scheduleInvalidate(Clock::time_point t) {
  // The timer thread is started on the first scheduling only.
  if (!timer_) timer_ = std::make_unique<internal::timer>(this);
  timer_->Schedule(t);
}

void Window::driverInvalidate() {
  wakePosted_ = true;
  driver_->Invalidate();
}

void Window::Invalidate() {
  std::lock_guard l(invMu_);
  if (driver_ == nullptr) return;
  // mayInvalidate_ is consumed, so a single wake-up is posted per idle period. Later calls either
  // rely on that wake-up or are marked pending.
  if (mayInvalidate_) {
    mayInvalidate_ = false;
    driverInvalidate();
  } else if (!wakePosted_) {
    // The UI thread is busy with an event: it wakes itself at its next idle
    // point, once for all such calls.
    invalidatePending_ = true;
  }
}

}  // namespace toolkit::app
