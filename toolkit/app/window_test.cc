// The window object driven by a scripted fake driver and a counting renderer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <thread>
#include <variant>

#include "base/testing.h"
#include "toolkit/app/app.h"
#include "toolkit/app/driver.h"
#include "toolkit/internal/debug/debug.h"
#include "toolkit/io/event/op.h"

namespace toolkit::app {
namespace {

using internal::callbacks;
using internal::frameEvent;
namespace system = io::system;
namespace key = io::key;
using namespace std::chrono_literals;

struct Record {
  int contexts = 0;
  int contextReleases = 0;
  int frames = 0;
  int presents = 0;
  int rendererReleases = 0;
  std::vector<std::string> calls;  // driver calls, in order
  std::atomic<int> invalidates{0};
  base::Error contextErr;
  // The driver reports the window undecorated (no window manager frame).
  bool undecorated = false;
  // The window asks for continuous frames.
  bool animating = false;
};

class fakeContext : public internal::context {
 public:
  explicit fakeContext(Record* r) : r_(r) {}
  internal::gpudriver::API API() const override { return internal::gpudriver::OpenGL{}; }
  base::Error Lock() override { return {}; }
  base::Error Present() override {
    r_->presents++;
    return {};
  }
  base::Error Refresh() override { return {}; }
  void Release() override { r_->contextReleases++; }
  base::Result<internal::gpudriver::OpenGLRenderTarget> RenderTarget() override {
    return internal::gpudriver::OpenGLRenderTarget(0);
  }
  void Unlock() override {}

 private:
  Record* r_;
};

class fakeRenderer : public internal::renderer {
 public:
  explicit fakeRenderer(Record* r) : r_(r) {}
  void Clear(image::NRGBA) override {}
  base::Error Frame(const op::Ops&, internal::gpudriver::RenderTarget&, image::Point) override {
    r_->frames++;
    return {};
  }
  void Release() override { r_->rendererReleases++; }

 private:
  Record* r_;
};

// Each step of the fake event loop runs the next scripted function; the
// script running out ends the window with an error.
class fakeDriver : public internal::driver {
 public:
  fakeDriver(callbacks cb, Record* r, std::deque<std::function<void(callbacks&)>>* script)
      : cb_(cb), r_(r), script_(script) {}

  void Configure(std::span<const Option> opts) override {
    Config c = cfg_;
    for (const auto& o : opts) o(unit::Metric{}, c);
    if (r_->undecorated) c.Decorated = false;
    if (c.Mode != cfg_.Mode) r_->calls.push_back("mode " + String(c.Mode));
    cfg_ = c;
    cb_.ProcessEvent(app::Event(ConfigEvent{cfg_}));
  }
  void EditorStateChanged(const internal::editorState&, const internal::editorState&) override {}
  app::Event Event() override {
    for (;;) {
      if (auto e = cb_.nextEvent()) return std::move(*e);
      if (script_->empty()) {
        shutdown(base::Error("script ended"));
        continue;
      }
      auto step = std::move(script_->front());
      script_->pop_front();
      step(cb_);
    }
  }
  void Frame(op::Ops& ops) override { cb_.ProcessFrame(ops); }
  void Invalidate() override { r_->invalidates++; }
  base::Result<std::unique_ptr<internal::context>> NewContext() override {
    if (r_->contextErr) return r_->contextErr;
    r_->contexts++;
    return std::unique_ptr<internal::context>(new fakeContext(r_));
  }
  void Perform(system::Action a) override {
    r_->calls.push_back("perform " + system::String(a));
    if (system::Contain(a, system::ActionClose)) shutdown({});
  }
  void ReadClipboard() override {}
  void Run(const std::function<void()>& f) override { f(); }
  void SetAnimating(bool anim) override { r_->animating = anim; }
  void SetCursor(io::pointer::Cursor) override {}
  void SetInputHint(key::InputHint) override {}
  void ShowTextInput(bool) override {}
  void WriteClipboard(const std::string&, std::string) override {}

 private:
  void shutdown(base::Error err) {
    cb_.ProcessEvent(app::Event(X11ViewEvent{}));
    cb_.ProcessEvent(app::Event(DestroyEvent{err}));
  }

  callbacks cb_;
  Config cfg_;
  Record* r_;
  std::deque<std::function<void(callbacks&)>>* script_;
};

frameEvent Frame(int w, int h) {
  frameEvent e;
  e.FrameEvent.Size = {w, h};
  e.FrameEvent.Now = std::chrono::steady_clock::now();
  return e;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::setDriverFactories({[this](callbacks cb, std::span<const Option> opts) {
      auto d = std::make_unique<fakeDriver>(cb, &rec_, &script_);
      fakeDriver* raw = d.get();
      cb.SetDriver(std::move(d));
      raw->Configure(opts);
      cb.ProcessEvent(app::Event(X11ViewEvent{.Display = &rec_, .Window = 7}));
      return base::Error();
    }});
    internal::setRendererFactory([this](const internal::gpudriver::API&) {
      return base::Result<std::unique_ptr<internal::renderer>>(
          std::unique_ptr<internal::renderer>(new fakeRenderer(&rec_)));
    });
  }
  void TearDown() override { internal::setDriverFactories({internal::newX11Window}); }

  // Adds a step of the event loop.
  void Step(std::function<void(callbacks&)> f) { script_.push_back(std::move(f)); }

  // Skips the creation events (configuration and view).
  void Start() {
    ASSERT_TRUE(std::holds_alternative<X11ViewEvent>(w_.Event()));
    ASSERT_TRUE(std::holds_alternative<ConfigEvent>(w_.Event()));
  }

  Record rec_;
  std::deque<std::function<void(callbacks&)>> script_;
  Window w_;
};

// The kind of event, for order checks.
std::string Kind(const Event& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, FrameEvent>) return "frame";
        if constexpr (std::is_same_v<T, DestroyEvent>) return "destroy";
        if constexpr (std::is_same_v<T, ConfigEvent>) return "config";
        if constexpr (std::is_same_v<T, DndEvent>) return "dnd " + v.Files.at(0);
        if constexpr (std::is_same_v<T, X11ViewEvent>) return v.Valid() ? "view" : "view gone";
        return "wakeup";
      },
      e);
}

TEST_F(WindowTest, CreationAppliesDefaultsThenOptions) {
  w_.Option({Title("KM"), Size(unit::Dp(760), unit::Dp(520))});
  Event e = w_.Event();
  ASSERT_TRUE(std::holds_alternative<X11ViewEvent>(e)) << Kind(e);
  e = w_.Event();
  auto* c = std::get_if<ConfigEvent>(&e);
  ASSERT_NE(c, nullptr) << Kind(e);
  EXPECT_EQ(c->Config.Title, "KM");
  EXPECT_EQ(c->Config.Size, (image::Point{760, 520}));
  EXPECT_TRUE(c->Config.Decorated);
}

TEST_F(WindowTest, PendingEventsComeOutInTheFixedOrder) {
  Step([](callbacks& cb) {
    cb.ProcessEvent(Frame(10, 10));
    cb.ProcessEvent(Frame(30, 20));  // replaces the first request
    cb.ProcessEvent(app::Event(ConfigEvent{}));
    cb.ProcessEvent(app::Event(DndEvent{{"/a"}}));
    cb.Invalidate();
    cb.ProcessEvent(app::Event(DndEvent{{"/b"}}));
    cb.ProcessEvent(app::Event(X11ViewEvent{.Display = nullptr, .Window = 9}));
  });
  Start();
  std::vector<std::string> got;
  for (int i = 0; i < 5; i++) {
    Event e = w_.Event();
    got.push_back(Kind(e));
    if (auto* f = std::get_if<FrameEvent>(&e)) {
      EXPECT_EQ(f->Size, (image::Point{30, 20})) << "only the later frame request is handed out";
      op::Ops ops;
      f->Frame(ops);
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"view", "dnd /a", "dnd /b", "config", "frame"}));
  EXPECT_EQ(rec_.frames, 1);
  EXPECT_EQ(Kind(w_.Event()), "view gone") << "the wake-up went with the frame";
}

TEST_F(WindowTest, DestroyDropsWhatIsPendingAndReleasesTheGPU) {
  Step([](callbacks& cb) { cb.ProcessEvent(Frame(10, 10)); });
  Step([](callbacks& cb) {
    cb.ProcessEvent(Frame(10, 10));
    cb.ProcessEvent(app::Event(ConfigEvent{}));
    cb.ProcessEvent(app::Event(X11ViewEvent{}));
    cb.ProcessEvent(app::Event(DestroyEvent{}));
  });
  Start();
  Event e = w_.Event();
  ASSERT_EQ(Kind(e), "frame");
  op::Ops ops;
  std::get<FrameEvent>(e).Frame(ops);
  ASSERT_EQ(rec_.contexts, 1);
  ASSERT_EQ(rec_.presents, 1);
  EXPECT_EQ(Kind(w_.Event()), "view gone");
  EXPECT_EQ(rec_.rendererReleases, 1) << "the renderer goes with the view";
  e = w_.Event();
  ASSERT_EQ(Kind(e), "destroy") << "the configuration and frame were dropped";
  EXPECT_FALSE(std::get<DestroyEvent>(e).Err);
  EXPECT_EQ(rec_.contextReleases, 1);
  w_.Invalidate();  // after the destroy event: nothing to wake
  EXPECT_EQ(rec_.invalidates, 0);
}

TEST_F(WindowTest, UnansweredFrameIsSubmittedEmptyBeforeTheLoopRunsAgain) {
  bool secondStepRan = false;
  Step([](callbacks& cb) { cb.ProcessEvent(Frame(10, 10)); });
  Step([&](callbacks& cb) {
    EXPECT_EQ(rec_.frames, 1) << "the empty frame was drawn first";
    secondStepRan = true;
    cb.ProcessEvent(app::Event(DndEvent{{"/x"}}));
  });
  Start();
  ASSERT_EQ(Kind(w_.Event()), "frame");
  EXPECT_EQ(Kind(w_.Event()), "dnd /x");
  EXPECT_TRUE(secondStepRan);
}

TEST_F(WindowTest, PerformAppliesModesThenOtherActions) {
  Start();
  w_.Perform(system::ActionMinimize | system::ActionRaise | system::ActionCenter);
  w_.Perform(system::ActionMaximize);
  w_.Perform(system::ActionMinimize | system::ActionClose);
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"mode minimized", "perform |", "mode maximized",
                                                  "mode minimized", "perform ActionClose"}));
}

TEST_F(WindowTest, ActionsBeforeCreationRunAfterIt) {
  w_.Perform(system::ActionCenter | system::ActionMaximize);
  w_.Option(std::span<const Option>{});
  Start();
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"mode maximized", "perform "}));
}

TEST_F(WindowTest, ContextFailureClosesTheWindowWithTheError) {
  rec_.contextErr = base::Error("egl: no display");
  Step([](callbacks& cb) { cb.ProcessEvent(Frame(10, 10)); });
  Start();
  Event e = w_.Event();
  ASSERT_EQ(Kind(e), "frame");
  op::Ops ops;
  std::get<FrameEvent>(e).Frame(ops);
  EXPECT_EQ(Kind(w_.Event()), "view gone");
  e = w_.Event();
  ASSERT_EQ(Kind(e), "destroy");
  EXPECT_EQ(std::get<DestroyEvent>(e).Err.Message(), "egl: no display");
}

TEST_F(WindowTest, NoDriverEndsInADestroyEvent) {
  internal::setDriverFactories({});
  Event e = w_.Event();
  ASSERT_EQ(Kind(e), "destroy");
  EXPECT_EQ(std::get<DestroyEvent>(e).Err.Message(), "app: no window driver available");
}

TEST_F(WindowTest, InvalidateWakesOnceAndRemembersCallsWhileBusy) {
  w_.Invalidate();  // before creation
  EXPECT_EQ(rec_.invalidates, 0);
  Step([](callbacks& cb) { cb.ProcessEvent(app::Event(DndEvent{{"/1"}})); });
  Step([](callbacks& cb) { cb.Invalidate(); });  // the loop takes the wake-up
  Step([&](callbacks& cb) {
    EXPECT_EQ(rec_.invalidates, 2) << "the remembered calls woke the loop before it waited";
    cb.Invalidate();
  });
  Start();
  ASSERT_EQ(Kind(w_.Event()), "dnd /1");
  // The loop went idle before the drop: the first call wakes it, the others
  // are served by that wake-up.
  w_.Invalidate();
  w_.Invalidate();
  w_.Invalidate();
  EXPECT_EQ(rec_.invalidates, 1);
  EXPECT_EQ(Kind(w_.Event()), "wakeup");
  // Busy with the wake-up: these calls are remembered, not posted.
  w_.Invalidate();
  w_.Invalidate();
  EXPECT_EQ(rec_.invalidates, 1);
  EXPECT_EQ(Kind(w_.Event()), "wakeup");
  EXPECT_EQ(rec_.invalidates, 2);
}

struct Focusable {
  int n = 0;
};

// Input that asks for a frame within one refresh of the last one waits for
// the frame that starts then, which takes everything queued meanwhile; input
// after a refresh is drawn at once.
TEST_F(WindowTest, InputFramesStartOneRefreshApartAndTakeAllQueuedInput) {
  using Clock = std::chrono::steady_clock;
  namespace pointer = io::pointer;
  Focusable h;
  std::vector<Clock::time_point> starts;  // of the frames, as the driver made them
  std::vector<int> moves;                 // the moves each frame took
  auto move = [](float x) {
    return io::input::Event(pointer::Event{.Kind = pointer::Move, .Position = {x, 10}});
  };
  auto frame = [&](callbacks& cb) {
    starts.push_back(Clock::now());
    cb.ProcessEvent(Frame(100, 100));
  };
  bool animatingSoon = true, animatingLater = false;
  Step(frame);
  Step([&](callbacks& cb) {
    for (float x : {10.f, 20.f, 30.f}) cb.ProcessEvent(move(x));
    // Within the refresh the moves only plan the frame (a slow machine may
    // have let the refresh pass, even while the moves were taken: then the
    // frame is asked for at once). The time is read after the moves, so
    // that only a frame asked for while the refresh still runs counts.
    animatingSoon = rec_.animating && Clock::now() - starts.back() < 15ms;
  });
  Step([&](callbacks& cb) {
    // The loop waits until the planned time wakes it, as it would on its
    // pipe; the wake-up asks for the frame.
    for (const base::testing::Deadline deadline(1s);
         !rec_.animating && rec_.invalidates == 0 && !deadline.Expired();) {
      std::this_thread::sleep_for(5ms);
    }
    if (!rec_.animating) cb.Invalidate();
    ASSERT_TRUE(rec_.animating);
    frame(cb);
  });
  Step([&](callbacks& cb) {
    std::this_thread::sleep_for(20ms);
    cb.ProcessEvent(move(40));
    animatingLater = rec_.animating;
    frame(cb);
  });
  Start();
  for (int n = 0; n < 3;) {
    Event e = w_.Event();
    if (Kind(e) != "frame") continue;
    auto& f = std::get<FrameEvent>(e);
    int got = 0;
    while (auto ev = f.Source.Event(pointer::Filter{.Target = &h, .Kinds = pointer::Move})) {
      if (std::get<pointer::Event>(*ev).Kind == pointer::Move) got++;
    }
    op::Ops ops;
    io::event::Op(ops, &h);
    f.Frame(ops);
    moves.push_back(got);
    n++;
  }
  EXPECT_FALSE(animatingSoon) << "the moves asked for a frame before the refresh was over";
  EXPECT_EQ(moves, (std::vector<int>{0, 3, 1})) << "one frame takes the three queued moves";
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_GE(starts[1] - starts[0], 16ms) << "frames started less than a refresh apart";
  EXPECT_TRUE(animatingLater) << "input after a refresh waited";
}

TEST_F(WindowTest, TabMovesFocusUnlessAHandlerNamesIt) {
  Focusable a, b;
  bool takeTab = false;
  std::vector<std::string> got;  // what a's filters saw
  auto layout = [&](const FrameEvent& f) {
    op::Ops ops;
    for (Focusable* h : {&a, &b}) {
      std::vector<io::input::Filter> fs{key::FocusFilter{h}};
      if (takeTab && h == &a) {
        fs.push_back(key::Filter{.Focus = h, .Optional = key::ModShift, .Name = "Tab"});
      }
      while (auto e = f.Source.Event(std::span<const io::input::Filter>(fs))) {
        if (h != &a) continue;
        if (auto* fe = std::get_if<key::FocusEvent>(&*e))
          got.push_back(fe->Focus ? "focus" : "blur");
        if (auto* k = std::get_if<key::Event>(&*e))
          got.push_back(k->Name + key::String(k->Modifiers));
      }
      io::event::Op(ops, h);
    }
    f.Frame(ops);
  };
  auto tab = [](key::Modifiers m) {
    return [m](callbacks& cb) {
      cb.ProcessEvent(io::input::Event(key::Event{.Name = "Tab", .Modifiers = m}));
      cb.ProcessEvent(Frame(100, 100));
    };
  };
  Step([](callbacks& cb) { cb.ProcessEvent(Frame(100, 100)); });
  Step(tab({}));             // focus to a
  Step(tab(key::ModShift));  // wraps backward to b
  Step(tab({}));             // forward to a again
  Step(tab(key::ModShift));  // a names Tab now: it gets Shift+Tab, focus stays
  Start();
  for (int i = 0; i < 5; i++) {
    if (i == 3) takeTab = true;  // in force when the last Shift+Tab arrives
    Event e = w_.Event();
    ASSERT_EQ(Kind(e), "frame");
    layout(std::get<FrameEvent>(e));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"blur", "focus", "blur", "focus", "TabShift"}));
}

TEST_F(WindowTest, UndecoratedWindowsGetTheToolkitTitleBar) {
  rec_.undecorated = true;
  Step([](callbacks& cb) { cb.ProcessEvent(Frame(400, 300)); });
  Start();
  Event e = w_.Event();
  auto* c = std::get_if<ConfigEvent>(&e);
  ASSERT_NE(c, nullptr) << Kind(e) << ": the bar's height changes the configuration";
  int bar = 600 - c->Config.Size.Y;
  EXPECT_GT(bar, 20) << "a label and its inset";
  EXPECT_TRUE(c->Config.Decorated) << "the toolkit decorates";
  e = w_.Event();
  ASSERT_EQ(Kind(e), "frame");
  EXPECT_EQ(std::get<FrameEvent>(e).Size, (image::Point{400, 300 - bar}));
}

TEST_F(WindowTest, NewContextTakesTheInsetsAsAnOffset) {
  op::Ops ops;
  FrameEvent f;
  f.Size = {200, 100};
  f.Metric = unit::Metric{.PxPerDp = 2, .PxPerSp = 2};
  op::Offset({5, 5}).Add(ops);  // left over from the last frame: reset
  layout::Context c = w_.NewContext(ops, f);
  EXPECT_TRUE(ops.Internal.data.empty()) << "no insets, no operation";
  EXPECT_EQ(c.Constraints.Min, (image::Point{200, 100}));
  EXPECT_EQ(c.Constraints.Max, (image::Point{200, 100}));
  EXPECT_EQ(c.Ops, &ops);
  f.Insets = {
      .Top = unit::Dp(10), .Bottom = unit::Dp(5), .Left = unit::Dp(3), .Right = unit::Dp(1)};
  c = w_.NewContext(ops, f);
  EXPECT_EQ(c.Constraints.Max, (image::Point{200 - 8, 100 - 30}));
  ASSERT_EQ(ops.Internal.data.size(), size_t(toolkit::internal::ops::kTypeTransformLen));
  EXPECT_EQ(ops.Internal.data[0], toolkit::internal::ops::OpTransform);
  auto [t, push] = toolkit::internal::ops::DecodeTransform(ops.Internal.data);
  EXPECT_FALSE(push);
  EXPECT_EQ(t.Transform(f32::Point{0, 0}), (f32::Point{6, 20}));
}

TEST_F(WindowTest, CreationParsesTheDebugSwitch) {
  // The switch is read once per process: check it in a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("ORUDEBUG", "text,silent", 1);
        w_.Event();
        std::_Exit(toolkit::internal::debug::Text() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The mirror counts runes as the text view does, also in malformed text: each
// byte that begins no well-formed sequence is one rune (one U+FFFD in the
// view), so that the view's indices land on the same bytes here.
TEST(EditorStateReplace, CountsRunesAsTheTextViewDoes) {
  struct Case {
    const char* name;
    std::string snippet;
    int64_t snippetRunes;
    key::Range replace;
    std::string text;
    std::string want;
    int64_t wantEnd;
    int64_t wantCaret;  // from a caret at the end of the snippet
    // clang-format off
  } cases[] = {
      {"well-formed two-byte runes", "\u0436\u0443\u043a", 3, {1, 2}, "\u0451",
       "\u0436\u0451\u043a", 3, 3},
      {"stray continuation byte before the edit", "a\x80" "b", 3, {2, 3}, "X", "a\x80X", 3, 3},
      {"cut-off sequence before the edit", "\xE2\x82" "cd", 4, {3, 4}, "Y", "\xE2\x82" "cY", 4, 4},
      {"malformed text inserted", "ab", 2, {1, 1}, "\xFF\x80", "a\xFF\x80" "b", 4, 4},
      {"malformed runes replaced", "a\x80\x80" "b", 4, {3, 1}, "-", "a-b", 3, 3},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    internal::editorState st;
    st.state.Snippet.Text = c.snippet;
    st.state.Snippet.End = c.snippetRunes;
    st.state.Selection.Start = st.state.Selection.End = c.snippetRunes;
    st.Replace(c.replace, c.text);
    EXPECT_EQ(st.state.Snippet.Text, c.want);
    EXPECT_EQ(st.state.Snippet.Start, 0);
    EXPECT_EQ(st.state.Snippet.End, c.wantEnd);
    EXPECT_EQ(st.state.Selection.Start, c.wantCaret);
    EXPECT_EQ(st.state.Selection.End, c.wantCaret);
  }
}

}  // namespace
}  // namespace toolkit::app
