// The window object: creation through the registered drivers, the coalescing
// event summary and the order in which events are handed out, options and
// actions, and the mirror of the focused text editor.
#include <algorithm>
#include <utility>

#include "base/error.h"
#include "base/utf8.h"
#include "toolkit/app/app.h"
#include "toolkit/app/driver.h"
#include "toolkit/font/builtin/builtin.h"
#include "toolkit/internal/debug/debug.h"
#include "toolkit/text/shaper.h"
#include "toolkit/widget/decorations.h"
#include "toolkit/widget/material/decorations.h"
#include "toolkit/widget/material/theme.h"

namespace toolkit::app {

namespace input = io::input;
namespace key = io::key;
namespace system = io::system;
using internal::driver;

// Title-bar state kept across frames: the theme built in init, and the Decorations whose Update
// reports the bar's actions and whose Maximized flag follows each configuration.
struct Window::decorationsState {
  widget::material::Theme theme;
  widget::Decorations deco;
};

namespace {

std::vector<internal::driverFactory>& windowDrivers() {
  // Tried in order by init until one succeeds; setDriverFactories replaces the whole list, and an
  // empty list makes init end the window with an error.
  static std::vector<internal::driverFactory> drivers{internal::newX11Window};
  return drivers;
}

int px(const unit::Metric& m, unit::Dp v) { return m.Dp(v); }

Option decoHeightOpt(unit::Dp h) {
  // Carries the toolkit bar's height to the driver with the other options; Option passes zero when
  // the bar is off.
  return [h](const unit::Metric&, Config& c) { c.decoHeight = h; };
}

// Rune counts and offsets follow base's UTF-8 rule, as the text view's do:
// the editor's rune indices come from the view, malformed text included.
int64_t runeCount(std::string_view s) { return int64_t(base::CountRunes(s)); }

// The byte offset of rune n of s (s.size() when s is shorter).
size_t runeOffset(std::string_view s, int64_t n) {
  size_t i = 0;
  for (; i < s.size() && n > 0; n--) i += size_t(base::DecodeRune(s.substr(i)).size);
  return i;
}

// splitActions: the window-mode bits become mode options, lowest bit first;
// the other bits remain.
std::pair<std::vector<Option>, system::Action> splitActions(system::Action a) {
  std::vector<Option> opts;
  system::Action rest{};
  // Visits each set bit from the lowest; bit <= a ends the walk once no higher bit can be set, and
  // bit != 0 ends it when the shift runs past the top bit. E.g. Minimize|Raise gives a Minimized
  // mode option and Raise in rest.
  for (uint64_t bit = 1; bit != 0 && bit <= uint64_t(a); bit <<= 1) {
    system::Action b{bit};
    if (!system::Contain(a, b)) continue;
    if (b == system::ActionMinimize) {
      opts.push_back(Mode(WindowMode::Minimized));
    } else if (b == system::ActionMaximize) {
      opts.push_back(Mode(WindowMode::Maximized));
    } else if (b == system::ActionUnmaximize) {
      opts.push_back(Mode(WindowMode::Windowed));
    } else if (b == system::ActionFullscreen) {
      opts.push_back(Mode(WindowMode::Fullscreen));
    } else {
      rest |= b;
    }
  }
  return {std::move(opts), rest};
}

}  // namespace

std::string String(WindowMode m) {
  switch (m) {
    case WindowMode::Windowed:
      return "windowed";
    case WindowMode::Fullscreen:
      return "fullscreen";
    case WindowMode::Minimized:
      return "minimized";
    case WindowMode::Maximized:
      return "maximized";
  }
  return "";
}

std::string String(const WindowMode* m) {
  if (m == nullptr) base::Fatal("app: String of a null WindowMode");
  return String(*m);
}

std::string String(Orientation o) {
  switch (o) {
    case Orientation::AnyOrientation:
      return "any";
    case Orientation::LandscapeOrientation:
      return "landscape";
    case Orientation::PortraitOrientation:
      return "portrait";
  }
  return "";
}

std::string String(const Orientation* o) {
  if (o == nullptr) base::Fatal("app: String of a null Orientation");
  return String(*o);
}

Option Title(std::string t) {
  return [t = std::move(t)](const unit::Metric&, Config& c) { c.Title = t; };
}

Option Size(unit::Dp w, unit::Dp h) {
  return [w, h](const unit::Metric& m, Config& c) {
    // Setting a size also puts the window back into windowed mode, so in one list a Mode option
    // only takes effect when it comes after Size.
    c.Size = {px(m, w), px(m, h)};
    c.Mode = WindowMode::Windowed;
  };
}

Option MinSize(unit::Dp w, unit::Dp h) {
  return [w, h](const unit::Metric& m, Config& c) { c.MinSize = {px(m, w), px(m, h)}; };
}

Option MaxSize(unit::Dp w, unit::Dp h) {
  return [w, h](const unit::Metric& m, Config& c) { c.MaxSize = {px(m, w), px(m, h)}; };
}

Option Decorated(bool enabled) {
  return [enabled](const unit::Metric&, Config& c) { c.Decorated = enabled; };
}

Option Mode(WindowMode mode) {
  return [mode](const unit::Metric&, Config& c) { c.Mode = mode; };
}

void internal::setDriverFactories(std::vector<driverFactory> factories) {
  windowDrivers() = std::move(factories);
}

Window::Window()
    : imeState_(std::make_unique<internal::editorState>()),
      decoState_(std::make_unique<decorationsState>()),
      coalesced_(std::make_unique<eventSummary>()),
      lastFrame_(std::make_unique<lastFrameState>()) {}

Window::~Window() {
  // The GL objects go before the native window and display they live on.
  destroyGPU();
  if (timer_) timer_.reset();
  {
    // driver_ is cleared under invMu_ so that lock-taking callers such as AttachTransientOf stop
    // using it before the owners below free it.
    std::lock_guard l(invMu_);
    driver_ = nullptr;
  }
  retired_.reset();
  driverOwner_.reset();
}

void Window::init() {
  toolkit::internal::debug::Parse();
  // The toolkit's own title bar, measured once with no actions, no title and
  // no width; its shaper knows the built-in regular face only.
  decoState_->theme = widget::material::NewTheme();
  decoState_->theme.Shaper = std::make_shared<text::Shaper>(
      text::NewShaper({text::NoSystemFonts(), text::WithCollection(font::builtin::Regular())}));
  unit::Dp decoHeight;
  {
    op::Ops ops;
    layout::Context gtx;
    gtx.Ops = &ops;
    // A zero width with 200 px of height lets the bar lay out at its own height, which becomes the
    // decoHeight option.
    gtx.Constraints.Max = {0, 200};
    auto style = widget::material::Decorations(decoState_->theme, decoState_->deco, {}, "");
    decoHeight = unit::Dp(float(style.Layout(gtx).Size.Y));
  }
  // Defaults come first and the options queued before creation follow, so the caller's Size and
  // Title replace the defaults.
  std::vector<app::Option> opts{Size(unit::Dp(800), unit::Dp(600)), Title("Oru"), Decorated(true),
                                decoHeightOpt(decoHeight)};
  for (auto& o : initialOpts_) opts.push_back(std::move(o));
  initialOpts_.clear();
  Config cnf;
  // Applied here only to read the flags the window keeps for itself; each driver receives the same
  // list.
  for (const auto& o : opts) o(unit::Metric{}, cnf);
  nocontext_ = cnf.CustomRenderer;
  decorations_.enabled = cnf.Decorated;
  decorations_.height = decoHeight;
  imeState_->compose = {-1, -1};

  const auto& drivers = windowDrivers();
  base::Error firstErr;
  bool created = false;
  // The first driver to succeed wins; only the first error is kept for the report.
  for (const auto& make : drivers) {
    base::Error err = make(internal::callbacks(this), opts);
    if (!err) {
      created = true;
      break;
    }
    if (!firstErr) firstErr = err;
  }
  if (!created) {
    // The DestroyEvent goes into the summary, where nextEvent hands it out.
    if (drivers.empty()) firstErr = base::Error("app: no window driver available");
    processEvent(app::Event(DestroyEvent{firstErr}));
  }
  // If creation failed, Perform finds no driver and queues these actions again.
  std::vector<system::Action> actions = std::move(initialActions_);
  initialActions_.clear();
  for (system::Action a : actions) Perform(a);
}

app::Event Window::Event() {
  // After a failed creation the summary holds the DestroyEvent, so init does not run again until
  // that event has been handed out.
  if (driver_ == nullptr && coalesced_->empty()) init();
  if (driver_ != nullptr) {
    app::Event e = driver_->Event();
    // A driver retired by a DestroyEvent during its own Event call is freed only now that the call
    // has returned.
    retired_.reset();
    return e;
  }
  std::optional<app::Event> e = nextEvent();
  if (!e) base::Fatal("window initialization failed without a DestroyEvent");
  return std::move(*e);
}

std::optional<app::Event> Window::nextEvent() {
  // The if-else chain below fixes the order, one event per call: view, then drops first in first
  // out, then destroy, configuration, frame and wake-up.
  eventSummary& s = *coalesced_;
  std::optional<app::Event> out;
  // A frame request handed out earlier is answered with empty ops first, and this call returns no
  // event.
  if (s.framePending) {
    lastFrame_->empty.Reset();
    processFrame(lastFrame_->empty);
  } else if (s.view) {
    out = *s.view;
    s.view.reset();
  } else if (!s.dnd.empty()) {
    out = std::move(s.dnd.front());
    s.dnd.pop_front();
  } else if (s.destroy) {
    out = std::move(*s.destroy);
    // A destroy clears the whole summary, dropping any configuration, frame or wake-up still
    // pending.
    s = eventSummary{};
  } else if (s.cfg) {
    out = std::move(*s.cfg);
    s.cfg.reset();
  } else if (s.frame) {
    out = std::move(s.frame->FrameEvent);
    s.frame.reset();
    // Marks the frame as handed out, so the next call submits it empty if the caller never drew
    // it.
    s.framePending = true;
  } else if (s.wakeup) {
    out = wakeupEvent{};
  }
  // Cleared on every call, so a wake-up queued behind a higher-priority event is never handed out
  // separately.
  s.wakeup = false;
  if (out) return out;
  std::lock_guard l(invMu_);
  // With nothing to hand out the loop is about to wait: an Invalidate remembered meanwhile is
  // posted now, otherwise mayInvalidate_ records whether later calls must post their own.
  if (invalidatePending_ && driver_ != nullptr) {
    invalidatePending_ = false;
    mayInvalidate_ = false;
    driverInvalidate();
  } else {
    // With a wake-up still on its way the loop will not stay idle: calls
    // until it has taken that wake-up need not post another.
    mayInvalidate_ = driver_ != nullptr && !wakePosted_;
  }
  return std::nullopt;
}

void Window::processEvent(internal::frameEvent e) {
  FrameEvent& fe = e.FrameEvent;
  if (fe.Size == image::Point{}) base::Fatal("internal error: zero-sized Draw");
  metric_ = fe.Metric;
  hasNextFrame_ = false;
  lastFrameAt_ = std::chrono::steady_clock::now();
  fe.Frame = [this](op::Ops& ops) {
    if (driver_ != nullptr) driver_->Frame(ops);
  };
  fe.Source = queue_.Source();
  // The viewport is the frame minus its insets, in pixels; e.g. with a top inset of 10 dp at 2
  // px/dp it starts at y = 20.
  image::Rectangle vp{
      {px(fe.Metric, fe.Insets.Left), px(fe.Metric, fe.Insets.Top)},
      {fe.Size.X - px(fe.Metric, fe.Insets.Right), fe.Size.Y - px(fe.Metric, fe.Insets.Bottom)}};
  // The focus is revealed only when the viewport shrinks on either axis.
  if (vp.Dx() < viewport_.Dx() || vp.Dy() < viewport_.Dy()) queue_.RevealFocus(vp);
  viewport_ = vp;
  decorations_.ops.Reset();
  // The title bar is recorded into its own ops, and the frame handed out loses its offset; e.g. a
  // 400x300 frame under a 32 px bar becomes 400x268.
  op::MacroOp m = op::Record(decorations_.ops);
  image::Point off = decorate(fe);
  lastFrame_->deco = m.Stop();
  lastFrame_->size = fe.Size;
  lastFrame_->sync = e.Sync;
  lastFrame_->off = off;
  fe.Size = fe.Size.Sub(off);
  // Replaces any earlier request, so two frames queued before the caller asks give one FrameEvent
  // of the later size.
  coalesced_->frame = std::move(e);
}

void Window::processEvent(app::Event e) {
  if (auto* d = std::get_if<DestroyEvent>(&e)) {
    // A recorded GPU error replaces the driver's error and is then cleared, so it is reported
    // once.
    if (gpuErr_) d->Err = gpuErr_;
    gpuErr_ = base::Error();
    destroyGPU();
    {
      // The owner moves to retired_ rather than being freed, because this runs inside the driver's
      // own call.
      std::lock_guard l(invMu_);
      mayInvalidate_ = false;
      invalidatePending_ = false;
      wakePosted_ = false;
      driver_ = nullptr;
      retired_ = std::move(driverOwner_);
    }
    timer_.reset();
    coalesced_->destroy = std::move(*d);
  } else if (auto* dnd = std::get_if<DndEvent>(&e)) {
    coalesced_->dnd.push_back(std::move(*dnd));
  } else if (auto* cfg = std::get_if<ConfigEvent>(&e)) {
    decoState_->deco.Maximized = cfg->Config.Mode == WindowMode::Maximized;
    bool focusChanged = cfg->Config.Focused != decorations_.config.Focused;
    decorations_.config = cfg->Config;
    // The configuration handed out is the effective one; a focus change also reaches the input
    // queue as a FocusEvent.
    coalesced_->cfg = ConfigEvent{effectiveConfig()};
    if (focusChanged) queue_.Queue(input::Event(key::FocusEvent{cfg->Config.Focused}));
    auto [t, ok] = queue_.WakeupTime();
    if (ok) {
      setNextFrame(t);
      updateAnimation();
    }
  } else if (std::holds_alternative<wakeupEvent>(e)) {
    coalesced_->wakeup = true;
  } else if (auto* v = std::get_if<X11ViewEvent>(&e)) {
    // A view that is no longer valid takes the GPU objects with it, released with the context
    // locked when one exists.
    if (!v->Valid() && gpu_) {
      if (ctx_) (void)ctx_->Lock();
      gpu_->Release();
      gpu_.reset();
      if (ctx_) ctx_->Unlock();
    }
    coalesced_->view = *v;
  }
}

void Window::processInput(const input::Event& in) {
  input::Event e = in;
  std::optional<input::FocusStep> step;
  if (auto* k = std::get_if<key::Event>(&in);
      k != nullptr && k->State == key::Press && k->Name == key::NameTab) {
    if (k->Modifiers == key::Modifiers{}) {
      step = input::FocusForward;
    } else if (k->Modifiers == key::ModShift) {
      step = input::FocusBackward;
    }
    // Only a handler whose filter names the key takes it; otherwise the
    // window moves the focus.
    if (step) e = input::SystemEvent{*k};
  }
  queue_.Queue(e);
  auto [t, ok] = queue_.WakeupTime();
  // When queuing the key asked for no frame, the window moves the focus itself and asks again,
  // since that move may need one.
  if (step && !ok) {
    moveFocus(*step);
    std::tie(t, ok) = queue_.WakeupTime();
  }
  updateCursor();
  if (ok) {
    setNextFrame(t);
    updateAnimation();
  }
}

void Window::moveFocus(input::FocusStep step) {
  queue_.MoveFocus(step);
  // When the step asks for a frame, the new focus is brought into view. Otherwise arrow steps
  // scroll the focused area by 50 dp (100 px at 2 px/dp), and forward and backward steps stop
  // here.
  auto [t, ok] = queue_.WakeupTime();
  if (ok) {
    queue_.RevealFocus(viewport_);
    return;
  }
  int d = metric_.Dp(unit::Dp(50));
  image::Point dist;
  if (step == input::FocusRight) {
    dist = {d, 0};
  } else if (step == input::FocusLeft) {
    dist = {-d, 0};
  } else if (step == input::FocusUp) {
    dist = {0, -d};
  } else if (step == input::FocusDown) {
    dist = {0, d};
  } else {
    return;
  }
  queue_.ScrollFocus(dist);
}

app::Config Window::effectiveConfig() const {
  app::Config c = decorations_.config;
  // The caller's size excludes the toolkit bar, and the window counts as decorated when either the
  // toolkit or the driver decorates it.
  c.Size.Y -= decorations_.currentHeight;
  c.Decorated = decorations_.enabled || c.Decorated;
  return c;
}

image::Point Window::decorate(const FrameEvent& fe) {
  const Config& cfg = decorations_.config;
  // No toolkit bar when it is switched off, when the driver decorates, in fullscreen, or with a
  // custom renderer.
  if (!decorations_.enabled || cfg.Decorated || cfg.Mode == WindowMode::Fullscreen || nocontext_) {
    return {};
  }
  if (uint8_t(cfg.Mode) > 3) base::Fatalf("unknown WindowMode %d", int(cfg.Mode));
  constexpr system::Action kActions = system::ActionMinimize | system::ActionMaximize |
                                      system::ActionUnmaximize | system::ActionClose |
                                      system::ActionMove;
  auto style =
      widget::material::Decorations(decoState_->theme, decoState_->deco, kActions, cfg.Title);
  layout::Context gtx;
  gtx.Constraints = layout::Exact(fe.Size);
  gtx.Now = fe.Now;
  gtx.Metric = fe.Metric;
  gtx.Source = fe.Source;
  gtx.Ops = &decorations_.ops;
  // The bar's actions for this frame reach the driver before the bar is laid out: mode changes
  // through Configure, the rest through Perform.
  auto [opts, rest] = splitActions(decoState_->deco.Update(gtx));
  if (driver_ != nullptr) {
    if (!opts.empty()) driver_->Configure(opts);
    if (rest != system::Action{}) driver_->Perform(rest);
  }
  (void)style.Layout(gtx);
  int h = fe.Metric.Dp(cfg.decoHeight);
  // A change of bar height, e.g. after a scale change, puts a fresh effective configuration in the
  // summary.
  if (h != decorations_.currentHeight) {
    decorations_.currentHeight = h;
    coalesced_->cfg = ConfigEvent{effectiveConfig()};
  }
  return {0, h};
}

void Window::Option(std::initializer_list<app::Option> opts) {
  Option(std::span<const app::Option>(opts.begin(), opts.size()));
}

void Window::Option(std::span<const app::Option> opts) {
  if (opts.empty()) return;
  if (driver_ == nullptr) {
    initialOpts_.insert(initialOpts_.end(), opts.begin(), opts.end());
    return;
  }
  Run([&] {
    Config cnf;
    // Starting from the current flag means a list without Decorated leaves the flag as it is.
    cnf.Decorated = decorations_.enabled;
    for (const auto& o : opts) o(metric_, cnf);
    decorations_.enabled = cnf.Decorated;
    std::vector<app::Option> all(opts.begin(), opts.end());
    // Appended last, so the driver always gets a bar height that matches the flag: zero with the
    // toolkit bar off.
    all.push_back(decoHeightOpt(decorations_.enabled ? decorations_.height : unit::Dp()));
    driver_->Configure(all);
    setNextFrame({});
    updateAnimation();
  });
}

void Window::Perform(system::Action actions) {
  // Mode bits go through Option; e.g. Minimize|Raise|Center gives mode minimized, then a Perform
  // of Raise|Center.
  auto [opts, rest] = splitActions(actions);
  Option(opts);
  if (rest == system::Action{}) return;
  if (driver_ == nullptr) {
    initialActions_.push_back(rest);
    return;
  }
  Run([&, rest = rest] { driver_->Perform(rest); });
}

void Window::AttachTransientOf(int pid) {
  // Under the lock, as Invalidate: the driver may go meanwhile.
  std::lock_guard l(invMu_);
  if (driver_ != nullptr) driver_->AttachTransientOf(pid);
}

void Window::Run(const std::function<void()>& f) {
  if (driver_ == nullptr) {
    f();
    return;
  }
  // The driver runs f before it returns (on X11 at once, on this thread).
  driver_->Run(f);
}

void Window::editorInsert(const std::string& text) {
  // The text replaces the selection, and the caret goes after it, counted from the selection's
  // lower end; e.g. a selection of 5..2 replaced by "ab" leaves the caret at 4.
  key::Range sel{imeState_->state.Selection.Start, imeState_->state.Selection.End};
  editorReplace(sel, text);
  int64_t caret = std::min(sel.Start, sel.End) + runeCount(text);
  imeState_->state.Selection.Start = caret;
  imeState_->state.Selection.End = caret;
  processInput(key::SelectionEvent{caret, caret});
}

void Window::editorReplace(key::Range r, const std::string& text) {
  imeState_->Replace(r, text);
  // The edit and the new snippet bounds are queued as input, so handlers see what the mirror now
  // holds.
  processInput(key::EditEvent{r, text});
  const key::Snippet& sn = imeState_->state.Snippet;
  processInput(key::SnippetEvent{sn.Start, sn.End});
}

void internal::editorState::Replace(key::Range r, const std::string& text) {
  int64_t start = std::min(r.Start, r.End), end = std::max(r.Start, r.End);
  int64_t newEnd = start + runeCount(text);
  // Positions past the range shift by the change in length, and positions in the removed tail move
  // back to the new end; e.g. replacing 2..5 with one rune gives newEnd 3, so 4 becomes 3 and 7
  // becomes 5.
  auto adjust = [&](int64_t p) {
    if (p > end) return p + (newEnd - end);
    if (p > newEnd && p <= end) return newEnd;
    return p;
  };
  state.Selection.Start = adjust(state.Selection.Start);
  state.Selection.End = adjust(state.Selection.End);
  if (compose.Start != -1) {
    compose.Start = adjust(compose.Start);
    compose.End = adjust(compose.End);
  }
  key::Snippet& sn = state.Snippet;
  // An edit that neither overlaps nor touches the snippet restarts it empty at the edit's start,
  // so the snippet ends up holding just the new text.
  if (end < sn.Start || start > sn.End) {
    sn.Start = start;
    sn.End = start;
    sn.Text.clear();
  }
  std::string out;
  // E.g. snippet "abc" at 0 with 1..2 replaced by "X": the prefix is "a", the suffix starts at
  // rune 2, giving "aXc".
  if (start > sn.Start) out += sn.Text.substr(0, runeOffset(sn.Text, start - sn.Start));
  out += text;
  if (end < sn.End) out += sn.Text.substr(runeOffset(sn.Text, end - sn.Start));
  sn.Start = std::min(start, sn.Start);
  sn.Text = std::move(out);
  sn.End = sn.Start + runeCount(sn.Text);
}

// The driver's handle.

void internal::callbacks::SetDriver(std::unique_ptr<driver> d) {
  // Both pointers are set under invMu_, so lock-taking callers never see driver_ without its
  // owner.
  if (!d) base::Fatal("nil driver");
  std::lock_guard l(w_->invMu_);
  w_->driver_ = d.get();
  w_->driverOwner_ = std::move(d);
}

void internal::callbacks::ProcessEvent(frameEvent e) { w_->processEvent(std::move(e)); }
void internal::callbacks::ProcessEvent(app::Event e) { w_->processEvent(std::move(e)); }
void internal::callbacks::ProcessEvent(const input::Event& e) { w_->processInput(e); }
std::optional<app::Event> internal::callbacks::nextEvent() { return w_->nextEvent(); }
void internal::callbacks::ProcessFrame(op::Ops& ops) { w_->processFrame(ops); }

void internal::callbacks::Invalidate() {
  {
    std::lock_guard l(w_->invMu_);
    // The driver has taken the posted wake-up, so a later Invalidate may post again; then a frame
    // is scheduled and a wake-up event queued.
    w_->wakePosted_ = false;
  }
  w_->setNextFrame({});
  w_->updateAnimation();
  w_->processEvent(app::Event(wakeupEvent{}));
}

std::optional<system::Action> internal::callbacks::ActionAt(f32::Point p) const {
  return w_->queue_.ActionAt(p);
}

void internal::callbacks::ClipboardReadFailed() { w_->queue_.ClipboardReadFailed(); }

void internal::callbacks::EditorInsert(const std::string& text) { w_->editorInsert(text); }
void internal::callbacks::EditorReplace(key::Range r, const std::string& text) {
  w_->editorReplace(r, text);
}

}  // namespace toolkit::app
