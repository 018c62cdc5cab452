// The application's one top-level window: its options and configuration, the
// events it hands out, and the actions it performs.
//
// A Window belongs to the UI thread, the thread that calls Event; Option,
// Perform, Run and NewContext are called there too. Only Invalidate may be
// called from other threads. The first Event creates the native window (an
// X11 window); the GL context made at the first frame binds the UI thread to
// it for the rest of the window's life.
//
// Typical loop:
//
//   app::Window w;
//   w.Option({app::Title("x"), app::Size(760, 520)});
//   op::Ops ops;
//   for (;;) {
//     app::Event e = w.Event();
//     if (auto* d = std::get_if<app::DestroyEvent>(&e)) return d->Err ? 1 : 0;
//     if (auto* f = std::get_if<app::FrameEvent>(&e)) {
//       layout::Context gtx = w.NewContext(ops, *f);
//       drawUI(gtx);  // lay out into ops, pulling input from gtx.Source
//       f->Frame(ops);
//     }
//   }
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.h"
#include "toolkit/image/image.h"
#include "toolkit/io/input/input.h"
#include "toolkit/io/input/router.h"
#include "toolkit/io/pointer/pointer.h"
#include "toolkit/io/system/system.h"
#include "toolkit/layout/layout.h"
#include "toolkit/op/op.h"
#include "toolkit/unit/unit.h"

namespace toolkit::app {

enum class WindowMode : uint8_t {
  Windowed,
  Fullscreen,
  Minimized,
  Maximized,
};
// "windowed", "fullscreen", "minimized", "maximized"; empty for other values.
std::string String(WindowMode m);
// The same through a reference; a null one stops the process.
std::string String(const WindowMode* m);

// Without effect on X11.
enum class Orientation : uint8_t {
  AnyOrientation,
  LandscapeOrientation,
  PortraitOrientation,
};
// "any", "landscape", "portrait"; empty for other values.
std::string String(Orientation o);
std::string String(const Orientation* o);

// Always zero on X11.
struct Insets {
  unit::Dp Top, Bottom, Left, Right;
  friend bool operator==(const Insets&, const Insets&) = default;
};

// The window configuration that options write and ConfigEvent reports.
// Sizes are in pixels; zero means unset.
struct Config {
  image::Point Size;
  image::Point MaxSize;
  image::Point MinSize;
  std::string Title;
  WindowMode Mode = WindowMode::Windowed;
  // Without effect on X11.
  image::NRGBA StatusColor, NavigationColor;
  app::Orientation Orientation = app::Orientation::AnyOrientation;
  // No GPU context and no renderer are ever made.
  bool CustomRenderer = false;
  // Whether the toolkit draws its own title bar; the X11 window reports true
  // (the window manager's frame is turned off by the borderless hint).
  bool Decorated = false;
  bool TopMost = false;
  // The window has keyboard focus.
  bool Focused = false;
  // The height of the toolkit's own title bar (internal).
  unit::Dp decoHeight;

  friend bool operator==(const Config&, const Config&) = default;
};

// A window option; options are applied in order, later ones win. Sizes in
// Dp are converted with the metric (a factor of 0 counts as 1).
using Option = std::function<void(const unit::Metric&, Config&)>;

Option Title(std::string t);
// Also makes the window windowed.
Option Size(unit::Dp w, unit::Dp h);
Option MinSize(unit::Dp w, unit::Dp h);
Option MaxSize(unit::Dp w, unit::Dp h);
// Whether the toolkit draws its own title bar.
Option Decorated(bool enabled);
Option Mode(WindowMode m);

// Draw a frame now: lay out into an operation list and pass it to Frame.
struct FrameEvent {
  std::chrono::steady_clock::time_point Now;
  unit::Metric Metric;
  image::Point Size;
  app::Insets Insets;
  // Submits the frame. The list must stay unchanged during the call only.
  std::function<void(op::Ops&)> Frame;
  // The router's input source for this frame.
  io::input::Source Source;
};

// The window is gone; Err is empty on a normal close.
struct DestroyEvent {
  base::Error Err;
};

// The window's effective configuration changed.
struct ConfigEvent {
  app::Config Config;
};

// Files were dropped on the window: their local paths, at least one.
struct DndEvent {
  std::vector<std::string> Files;
};

// The native display (an X11 Display*) and window; the zero value says that
// the native view is gone.
struct X11ViewEvent {
  void* Display = nullptr;
  uintptr_t Window = 0;
  bool Valid() const { return Display != nullptr || Window != 0; }
};

// The loop was woken without anything else to report.
struct wakeupEvent {};

using Event =
    std::variant<FrameEvent, DestroyEvent, ConfigEvent, DndEvent, X11ViewEvent, wakeupEvent>;

// Replaces the window icons with the images given (null entries are
// skipped). Read when the native window is created; call it before the first
// Event.
void SetWindowIcon(std::vector<std::shared_ptr<image::RGBA>> images);

namespace internal {
class driver;
class context;
class renderer;
class callbacks;
struct editorState;
struct frameEvent;
class timer;
}  // namespace internal

class Window {
 public:
  Window();
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The next event of the window. The first call creates the native window;
  // every call runs its event loop until an event is ready.
  app::Event Event();
  // Applies options now, or keeps them for creation.
  void Option(std::initializer_list<app::Option> opts);
  void Option(std::span<const app::Option> opts);
  // Performs window actions: minimise, maximise, unmaximise, full screen,
  // raise, centre, close. Move is started by the X11 window itself.
  void Perform(io::system::Action actions);
  // Keeps the top-level windows of the process pid (a dialog program the
  // application runs, which cannot be told its parent window itself)
  // transient for this window (ICCCM 4.1.2.6), so that the window manager
  // keeps them above it: the windows it has now and each one it maps later,
  // until a call names another process; 0 forgets the process. One process
  // at a time. May be called from any thread; does nothing without a native
  // window.
  void AttachTransientOf(int pid);
  // Runs f on the window's thread and waits for it.
  void Run(const std::function<void()>& f);
  // The layout context of a frame, over ops, which is reset first: exact
  // constraints of the frame's size less its insets (which become an offset
  // at the start of ops), the frame's metric, time and input source.
  layout::Context NewContext(op::Ops& ops, const FrameEvent& e) const;
  // Asks for a frame; may be called from any thread. A frame follows every
  // call made while the window exists; calls before the first Event and
  // after the destroy event do nothing.
  void Invalidate();

 private:
  friend class internal::callbacks;

  struct eventSummary;
  struct lastFrameState;
  struct decorationsState;

  void init();
  std::optional<app::Event> nextEvent();
  void processEvent(internal::frameEvent e);
  void processEvent(app::Event e);
  void processInput(const io::input::Event& e);
  void processFrame(op::Ops& ops);
  base::Error validateAndProcess(image::Point size, bool sync, op::Ops& ops);
  base::Error frame(op::Ops& ops, image::Point size);
  void destroyGPU();
  void updateState();
  void updateCursor();
  void setNextFrame(std::chrono::steady_clock::time_point t);
  void updateAnimation();
  void scheduleInvalidate(std::chrono::steady_clock::time_point t);
  void moveFocus(io::input::FocusStep step);
  image::Point decorate(const FrameEvent& fe);
  app::Config effectiveConfig() const;
  void driverInvalidate();
  void editorInsert(const std::string& text);
  void editorReplace(io::key::Range r, const std::string& text);

  std::vector<app::Option> initialOpts_;
  std::vector<io::system::Action> initialActions_;
  std::unique_ptr<internal::context> ctx_;
  std::unique_ptr<internal::renderer> gpu_;
  std::unique_ptr<internal::timer> timer_;
  bool animating_ = false;
  bool hasNextFrame_ = false;
  std::chrono::steady_clock::time_point nextFrame_{};
  // When the last frame was started; the next one, whatever asks for it,
  // starts one display refresh later at the earliest.
  std::chrono::steady_clock::time_point lastFrameAt_{};
  image::Rectangle viewport_;
  unit::Metric metric_;
  io::input::Router queue_;
  io::pointer::Cursor cursor_ = io::pointer::Cursor::Default;
  struct {
    op::Ops ops;
    bool enabled = false;
    app::Config config;
    unit::Dp height;
    int currentHeight = 0;
  } decorations_;
  bool nocontext_ = false;
  std::unique_ptr<internal::editorState> imeState_;
  base::Error gpuErr_;

  // The driver, owned here; driver_ is what other threads may see, under
  // invMu_. A driver forgotten while its own loop is running (the destroy
  // event) is kept in retired_ until that loop has returned.
  std::unique_ptr<internal::driver> driverOwner_;
  std::unique_ptr<internal::driver> retired_;
  internal::driver* driver_ = nullptr;
  std::mutex invMu_;
  bool mayInvalidate_ = false;
  bool invalidatePending_ = false;
  // A wake-up was posted and the loop has not taken it yet: a further call
  // is served by the frame that this wake-up brings.
  bool wakePosted_ = false;

  // The theme and the state of the toolkit's own title bar.
  std::unique_ptr<decorationsState> decoState_;
  std::unique_ptr<eventSummary> coalesced_;
  std::unique_ptr<lastFrameState> lastFrame_;
};

}  // namespace toolkit::app
