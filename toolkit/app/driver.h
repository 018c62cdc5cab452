// What the window object and its drivers share: the window driver and GPU
// context interfaces, the renderer seam, the driver's handle into the window
// (callbacks), the editor mirror and the driver registry.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "toolkit/app/app.h"
#include "toolkit/gpu/internal/driver/driver.h"
#include "toolkit/io/input/input.h"
#include "toolkit/io/key/key.h"

namespace toolkit::app::internal {

namespace gpudriver = gpu::internal::driver;

// The GPU context of the window: made at the first frame, current between
// Lock and Unlock, on the UI thread only.
class context {
 public:
  virtual ~context() = default;
  virtual gpudriver::API API() const = 0;
  virtual base::Error Lock() = 0;
  virtual base::Error Present() = 0;
  // Adapts to a changed surface.
  virtual base::Error Refresh() = 0;
  virtual void Release() = 0;
  virtual base::Result<gpudriver::OpenGLRenderTarget> RenderTarget() = 0;
  virtual void Unlock() = 0;
};

// The renderer as the window holds it.
class renderer {
 public:
  virtual ~renderer() = default;
  virtual void Clear(image::NRGBA c) = 0;
  virtual base::Error Frame(const op::Ops& ops, gpudriver::RenderTarget& target,
                            image::Point size) = 0;
  virtual void Release() = 0;
};

// Makes the renderer for the GPU context's API value.
using rendererFactory =
    std::function<base::Result<std::unique_ptr<renderer>>(const gpudriver::API&)>;
// Replaces the renderer constructor (tests). The default is the toolkit's
// GPU renderer.
void setRendererFactory(rendererFactory f);

// The errors with a special meaning to the frame cycle.
base::Error errOutOfDate();   // "app: GPU surface out of date": skip or redo the frame
base::Error errDeviceLost();  // "GPU device lost": make renderer and context again

// The window's mirror of the focused text editor.
struct editorState {
  io::input::EditorState state;
  // The composition range; -1, -1 without a composition.
  io::key::Range compose{-1, -1};

  // Replaces the runes of r (in either order) with text, adjusting the
  // selection, the composition and the snippet.
  void Replace(io::key::Range r, const std::string& text);
  friend bool operator==(const editorState&, const editorState&) = default;
};

// The driver's frame request.
struct frameEvent {
  app::FrameEvent FrameEvent;
  // The frame answers an expose of the window.
  bool Sync = false;
};

class driver {
 public:
  virtual ~driver() = default;
  // Applies the options to the native window and reports the result with a
  // ConfigEvent.
  virtual void Configure(std::span<const Option> opts) = 0;
  virtual void EditorStateChanged(const editorState& old, const editorState& now) = 0;
  // Runs the event loop until the window's nextEvent yields an event.
  virtual app::Event Event() = 0;
  // Submits a frame (ends in the window's processFrame).
  virtual void Frame(op::Ops& ops) = 0;
  // Wakes the event loop; the only operation other threads may call.
  virtual void Invalidate() = 0;
  virtual base::Result<std::unique_ptr<context>> NewContext() = 0;
  // Raise, centre and close; other bits are ignored.
  virtual void Perform(io::system::Action a) = 0;
  // Keeps the top-level windows of process pid transient for this window
  // from now on (0: none); callable from any thread, like Invalidate. A
  // driver without foreign windows does nothing.
  virtual void AttachTransientOf(int pid) { (void)pid; }
  // Asks for the clipboard text; it arrives later as a DataEvent, or the
  // driver reports through ClipboardReadFailed that none will come.
  virtual void ReadClipboard() = 0;
  virtual void Run(const std::function<void()>& f) = 0;
  // Continuous frames while true.
  virtual void SetAnimating(bool anim) = 0;
  virtual void SetCursor(io::pointer::Cursor c) = 0;
  virtual void SetInputHint(io::key::InputHint hint) = 0;
  virtual void ShowTextInput(bool show) = 0;
  virtual void WriteClipboard(const std::string& mime, std::string data) = 0;
};

// The driver's handle into its window.
class callbacks {
 public:
  explicit callbacks(Window* w) : w_(w) {}
  // Hands the driver to the window, which owns it from now on. A null driver
  // stops the process.
  void SetDriver(std::unique_ptr<driver> d);
  void ProcessEvent(frameEvent e);
  void ProcessEvent(app::Event e);
  void ProcessEvent(const io::input::Event& e);
  std::optional<app::Event> nextEvent();
  void ProcessFrame(op::Ops& ops);
  // On the UI thread: asks for a frame now and reports a wake-up.
  void Invalidate();
  std::optional<io::system::Action> ActionAt(f32::Point p) const;
  // The clipboard read asked for by ReadClipboard yields nothing.
  void ClipboardReadFailed();
  // Typed text.
  void EditorInsert(const std::string& text);
  void EditorReplace(io::key::Range r, const std::string& text);

 private:
  Window* w_;
};

// A window driver constructor: makes the native window, registers itself
// with SetDriver, and returns a failure to create it.
using driverFactory = std::function<base::Error(callbacks, std::span<const Option>)>;
// Replaces the registered driver constructors (tests); the X11 driver is the
// default.
void setDriverFactories(std::vector<driverFactory> factories);

// The redraw timer: one thread with one one-shot deadline. Each Schedule
// replaces the deadline; when it passes, the window is invalidated. The
// destructor stops and joins the thread.
class timer {
 public:
  explicit timer(Window* w);
  ~timer();
  void Schedule(std::chrono::steady_clock::time_point t);

 private:
  void loop();

  Window* w_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  uint64_t generation_ = 0;
  bool quit_ = false;
  // Last: it starts running in the constructor and uses the members above.
  std::thread thread_;
};

// The X11 window driver's constructor (the default registered driver).
base::Error newX11Window(callbacks w, std::span<const Option> opts);

}  // namespace toolkit::app::internal

namespace toolkit::app {

struct Window::eventSummary {
  bool wakeup = false;
  std::optional<ConfigEvent> cfg;
  std::optional<X11ViewEvent> view;
  std::optional<internal::frameEvent> frame;
  // A frame event was handed out and its frame not yet submitted.
  bool framePending = false;
  std::optional<DestroyEvent> destroy;
  std::deque<DndEvent> dnd;

  bool empty() const {
    return !wakeup && !cfg && !view && !frame && !framePending && !destroy && dnd.empty();
  }
};

struct Window::lastFrameState {
  bool sync = false;
  image::Point size;
  image::Point off;
  op::CallOp deco;
  // Stands in for a frame that the application did not submit.
  op::Ops empty;
};

}  // namespace toolkit::app
