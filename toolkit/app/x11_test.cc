// The X11 window on a private Xvfb: properties, scale, frames, window manager
// messages, clipboard, drag and drop, wake-ups, redraw times and the software
// rasteriser's threads.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <unistd.h>

#include "base/testing.h"
#include "toolkit/app/app.h"
#include "toolkit/io/clipboard/clipboard.h"
#include "toolkit/io/event/op.h"
#include "toolkit/io/transfer/transfer.h"
#include "toolkit/op/clip/clip.h"
#include "toolkit/op/paint/paint.h"
// Xlib last: its macros clash with names in the headers above.
#include "toolkit/app/x11_window.h"
#include "toolkit/app/x11_error.h"
#include "toolkit/app/x11_property.h"
#include "toolkit/app/x11_testing.h"
#include "toolkit/app/urilist.h"
#include "toolkit/internal/egl/testing.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace toolkit::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace pointer = io::pointer;
namespace key = io::key;
namespace system = io::system;
namespace transfer = io::transfer;

// Invalidates the window after the deadline, every 100 ms, so that a loop
// waiting for something that never comes gets to look whether its time is
// up.
// With tick, it invalidates every 50 ms from the start, for loops that wait
// on something outside the window.
class Watchdog {
 public:
  Watchdog(Window& w, Clock::time_point deadline, bool tick)
      : thread_([this, &w, deadline, tick] {
          std::unique_lock l(mu_);
          if (!tick && cv_.wait_until(l, deadline, [&] { return stop_; })) return;
          while (!cv_.wait_for(l, tick ? 50ms : 100ms, [&] { return stop_; })) w.Invalidate();
        }) {}
  ~Watchdog() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::SharedXServer().ok()) << "Xvfb did not start";
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override {
    if (d_ != nullptr) XCloseDisplay(d_);
  }

  // Runs the window's loop: frames are laid out with layout_, every event is
  // offered to handle, which returns true to stop. Fails when the window is
  // destroyed first, or when the deadline (timeout on a quiet machine,
  // longer on a loaded one) passes first.
  ::testing::AssertionResult Loop(const std::function<bool(Event&)>& handle,
                                  std::chrono::milliseconds timeout = 10s, bool tick = false) {
    const base::testing::Deadline deadline(timeout);
    Watchdog dog(w_, deadline.QuietEnd(), tick);
    for (;;) {
      Event e = w_.Event();
      if (auto* v = std::get_if<X11ViewEvent>(&e); v != nullptr && v->Valid()) {
        xw_ = v->Window;
        xd_ = static_cast<Display*>(v->Display);
      }
      if (auto* f = std::get_if<FrameEvent>(&e)) {
        ops_.Reset();
        if (layout_) layout_(*f, ops_);
        f->Frame(ops_);
      }
      if (handle(e)) return ::testing::AssertionSuccess();
      if (std::holds_alternative<DestroyEvent>(e)) {
        return ::testing::AssertionFailure() << "the window was destroyed while its loop waited";
      }
      if (deadline.Expired()) {
        return ::testing::AssertionFailure() << "the window's loop waited " << deadline.Waited();
      }
    }
  }

  // Runs until the first frame has been drawn.
  void Start() {
    ASSERT_TRUE(Loop([](Event& e) { return std::holds_alternative<FrameEvent>(e); }));
  }

  // First, so that it checks last, once the window has closed its
  // connection: every X error that no trap expected is a mistake of the
  // window's own.
  struct UnexpectedXErrors {
    uint64_t before = internal::unexpectedXErrors();
    ~UnexpectedXErrors() {
      EXPECT_EQ(internal::unexpectedXErrors(), before) << "X errors in the log above";
    }
  } unexpectedXErrors_;
  Display* d_ = nullptr;
  Window w_;
  // The window and its own connection, from its view event.
  ::Window xw_ = 0;
  Display* xd_ = nullptr;
  op::Ops ops_;
  std::function<void(const FrameEvent&, op::Ops&)> layout_;
};

TEST(UIScale, FromResources) {
  XrmInitialize();
  struct Case {
    const char* name;
    const char* resources;
    float scale;
  } cases[] = {
      {"none", nullptr, 1},
      {"144 dpi", "Xft.dpi:\t144\n", 1.5f},
      {"96 dpi", "Xft.dpi: 96\nXft.antialias: 1\n", 1},
      {"missing", "Xft.antialias: 1\n", 1},
      {"unparsable", "Xft.dpi: lots\n", 1},
      {"trailing junk", "Xft.dpi: 144dpi\n", 1},
      {"zero", "Xft.dpi: 0\n", 1},
      {"negative", "Xft.dpi: -96\n", 1},
      {"not a number", "Xft.dpi: nan\n", 1},
      {"infinite", "Xft.dpi: inf\n", 1},
      {"overflow", "Xft.dpi: 1e39\n", 1},
      {"huge", "Xft.dpi: 96000\n", 8},
      {"tiny", "Xft.dpi: 1\n", 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::uiScaleFromResources(c.resources), c.scale);
  }
}

TEST(X11NoServer, DestroyEventCarriesTheError) {
  ::setenv("DISPLAY", ":65000", 1);
  Window w;
  Event e = w.Event();
  auto* d = std::get_if<DestroyEvent>(&e);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Err.Message(), "x11: cannot connect to the X server");
}

TEST_F(X11Test, WindowProperties) {
  auto icon = image::NewRGBA(image::Rect(0, 0, 2, 1));
  icon->Set(0, 0, image::RGBAColor{0x10, 0x20, 0x30, 0x40});
  icon->Set(1, 0, image::RGBAColor{1, 2, 3, 0xff});
  SetWindowIcon({nullptr, image::NewRGBA(image::Rect(0, 0, 0, 3)), icon});
  w_.Option({Title("Видео"), Size(unit::Dp(760), unit::Dp(520)),
             MinSize(unit::Dp(760), unit::Dp(520)), MaxSize(unit::Dp(760), unit::Dp(520)),
             Decorated(false)});
  Start();
  // The list is read when the window is created.
  SetWindowIcon({});
  ASSERT_NE(xw_, 0u);
  // The icons follow the first frame: they are there once the loop has gone
  // on past it.
  w_.Invalidate();
  ASSERT_TRUE(Loop([](Event& e) { return std::holds_alternative<FrameEvent>(e); }));
  EXPECT_EQ(testing::Property32(d_, xw_, "_MOTIF_WM_HINTS"), (std::vector<long>{2, 0, 0, 0, 0}));
  EXPECT_EQ(testing::Property32(d_, xw_, "XdndAware"), std::vector<long>{5});
  std::vector<uint32_t> iconData;
  // Xlib hands out format-32 items sign-extended in longs.
  for (long v : testing::Property32(d_, xw_, "_NET_WM_ICON")) iconData.push_back(uint32_t(v));
  EXPECT_EQ(iconData, (std::vector<uint32_t>{2, 1, 0x40102030, 0xff010203}));
  EXPECT_EQ(testing::Property8(d_, xw_, "_NET_WM_NAME"), "Видео");
  EXPECT_EQ(testing::Property32(d_, xw_, "WM_PROTOCOLS"),
            std::vector<long>{long(XInternAtom(d_, "WM_DELETE_WINDOW", False))});
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(d_, xw_, &hints, &supplied));
  EXPECT_EQ(hints.flags & (PMinSize | PMaxSize), PMinSize | PMaxSize);
  EXPECT_EQ(hints.min_width, 760);
  EXPECT_EQ(hints.min_height, 520);
  EXPECT_EQ(hints.max_width, 760);
  EXPECT_EQ(hints.max_height, 520);
  XClassHint cls{};
  ASSERT_TRUE(XGetClassHint(d_, xw_, &cls));
  EXPECT_STREQ(cls.res_name, program_invocation_short_name);
  EXPECT_STREQ(cls.res_class, program_invocation_short_name);
  XFree(cls.res_name);
  XFree(cls.res_class);
  XWMHints* wm = XGetWMHints(d_, xw_);
  ASSERT_NE(wm, nullptr);
  EXPECT_TRUE((wm->flags & InputHint) && wm->input);
  XFree(wm);
}

// A window that is not drawn has its icons too, once its loop waits.
TEST_F(X11Test, IconsOfAWindowNeverDrawn) {
  auto icon = image::NewRGBA(image::Rect(0, 0, 1, 1));
  icon->Set(0, 0, image::RGBAColor{1, 2, 3, 4});
  SetWindowIcon({icon});
  w_.Option({Size(unit::Dp(0), unit::Dp(0))});
  // The watchdog's ticks come as wake-ups; the first may come before the
  // loop has ever waited, so the icons are looked for at each.
  bool drawn = false;
  std::vector<uint32_t> iconData;
  ASSERT_TRUE(Loop(
      [&](Event& e) {
        drawn = drawn || std::holds_alternative<FrameEvent>(e);
        if (!std::holds_alternative<wakeupEvent>(e) || xw_ == 0) return false;
        iconData.clear();
        for (long v : testing::Property32(d_, xw_, "_NET_WM_ICON")) iconData.push_back(uint32_t(v));
        return !iconData.empty();
      },
      10s, true))
      << "no icons on the window";
  SetWindowIcon({});
  EXPECT_FALSE(drawn);
  EXPECT_EQ(iconData, (std::vector<uint32_t>{1, 1, 0x04010203}));
}

// WM_NAME is read by clients that know nothing of UTF-8; xprop decodes it.
TEST_F(X11Test, TitleInWMNameAndNetWMName) {
  Start();
  struct Case {
    const char* title;
    const char* wmName;  // as xprop prints it in a UTF-8 locale
  } cases[] = {
      {"Converter", "WM_NAME(STRING) = \"Converter\""},
      {"Café crème", "WM_NAME(STRING) = \"Café crème\""},
      {"Видео: конвертер", "WM_NAME(COMPOUND_TEXT) = \"Видео: конвертер\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    w_.Option({Title(c.title)});
    ASSERT_TRUE(Loop([&](Event& e) { return std::holds_alternative<FrameEvent>(e); }));
    XSync(d_, False);
    std::string out = testing::Output("LC_ALL=C.UTF-8 xprop -id " + std::to_string(xw_) +
                                      " WM_NAME _NET_WM_NAME");
    EXPECT_EQ(out, std::string(c.wmName) + "\n_NET_WM_NAME(UTF8_STRING) = \"" + c.title + "\"\n");
  }
}

// WM_NAME holds what the X library's conversion makes of the title, ASCII
// (written without it) included.
TEST_F(X11Test, WMNameAsTheXLibraryEncodesIt) {
  Start();
  for (const char* title : {"Converter", "", "tab\tand\x01control", "~!@#$%^&*()_+{}|:\"<>?",
                            "Café crème", "Видео: конвертер"}) {
    SCOPED_TRACE(title);
    w_.Option({Title(title)});
    ASSERT_TRUE(Loop([&](Event& e) { return std::holds_alternative<FrameEvent>(e); }));
    XSync(d_, False);
    char* list[] = {const_cast<char*>(title)};
    XTextProperty want{};
    ASSERT_GE(Xutf8TextListToTextProperty(d_, list, 1, XStdICCTextStyle, &want), Success);
    XTextProperty got{};
    ASSERT_TRUE(XGetWMName(d_, xw_, &got));
    EXPECT_EQ(got.encoding, want.encoding);
    EXPECT_EQ(got.format, want.format);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got.value), got.nitems),
              std::string(reinterpret_cast<char*>(want.value), want.nitems));
    if (got.value != nullptr) XFree(got.value);
    if (want.value != nullptr) XFree(want.value);
  }
}

TEST_F(X11Test, SizeFollowsXftDpi) {
  const char rm[] = "Xft.dpi:\t144\n";
  XChangeProperty(d_, DefaultRootWindow(d_), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(rm), int(sizeof rm - 1));
  XSync(d_, False);
  w_.Option({Size(unit::Dp(760), unit::Dp(520))});
  image::Point frameSize;
  float pxPerDp = 0;
  ASSERT_TRUE(Loop([&](Event& e) {
    if (auto* f = std::get_if<FrameEvent>(&e)) {
      frameSize = f->Size;
      pxPerDp = f->Metric.PxPerDp;
      return true;
    }
    return false;
  }));
  XDeleteProperty(d_, DefaultRootWindow(d_), XA_RESOURCE_MANAGER);
  XSync(d_, False);
  EXPECT_EQ(pxPerDp, 1.5f);
  EXPECT_EQ(frameSize, (image::Point{1140, 780}));
  XWindowAttributes a{};
  XGetWindowAttributes(d_, xw_, &a);
  EXPECT_EQ(a.width, 1140);
  EXPECT_EQ(a.height, 780);
}

TEST_F(X11Test, FrameIsDrawnIntoTheWindow) {
  w_.Option({Size(unit::Dp(200), unit::Dp(100))});
  layout_ = [](const FrameEvent&, op::Ops& o) {
    op::clip::Stack s = op::clip::Rect(image::Rect(100, 0, 200, 100)).Push(o);
    op::paint::Fill(o, image::NRGBA{255, 0, 0, 255});
    s.Pop();
  };
  Start();
  // The first frame cleared the window to white and painted its right half.
  unsigned long left = 0, right = 0;
  for (int i = 0; i < 50; i++) {
    XImage* img = XGetImage(d_, xw_, 0, 0, 200, 100, AllPlanes, ZPixmap);
    ASSERT_NE(img, nullptr);
    left = XGetPixel(img, 10, 50) & 0xffffff;
    right = XGetPixel(img, 150, 50) & 0xffffff;
    XDestroyImage(img);
    if (left == 0xffffff && right == 0xff0000) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(left, 0xffffffu);
  EXPECT_EQ(right, 0xff0000u);
}

struct Handler {
  int n = 0;
};

// The move area hands the window to the window manager only once the
// pointer has moved past the drag threshold with the first button held,
// with the press's position on the root window; a press and release without
// such a drag stays an ordinary click. Either way the next click reaches the
// button it is on.
TEST_F(X11Test, ADragOnTheMoveAreaIsHandedToTheWindowManagerAndAClickIsNot) {
  Handler toolbar, button;
  std::vector<std::string> got;
  auto pull = [&](const FrameEvent& f, Handler* h, const char* name) {
    while (auto ev = f.Source.Event(pointer::Filter{
               .Target = h, .Kinds = pointer::Press | pointer::Release | pointer::Cancel})) {
      auto k = std::get<pointer::Event>(*ev).Kind;
      // A cancel goes to every handler; only one that was pressed counts it.
      const bool wasPressed = h->n > 0;
      h->n = k == pointer::Press;
      if (k == pointer::Cancel && !wasPressed) continue;
      got.push_back(std::string(name) + (k == pointer::Press     ? " press"
                                         : k == pointer::Release ? " release"
                                                                 : " cancel"));
    }
  };
  layout_ = [&](const FrameEvent& f, op::Ops& o) {
    pull(f, &toolbar, "toolbar");
    pull(f, &button, "button");
    op::clip::Stack s = op::clip::Rect(image::Rect(0, 0, 400, 48)).Push(o);
    system::ActionInputOp{system::ActionMove}.Add(o);
    io::event::Op(o, &toolbar);
    s.Pop();
    op::clip::Stack b = op::clip::Rect(image::Rect(0, 100, 100, 150)).Push(o);
    io::event::Op(o, &button);
    b.Pop();
  };
  using Strings = std::vector<std::string>;
  struct Case {
    const char* name;
    // The pointer's way after it is at (100, 20) of the window at (0, 0).
    const char* gesture;
    // The window manager takes the pointer for a move in time.
    bool managerTakesMoves;
    // The move requests' directions, and what the toolbar's handler saw.
    std::vector<long> moves;
    Strings toolbar;
  } cases[] = {
      {"plain click", "click 1", true, {}, {"toolbar press", "toolbar release"}},
      {"a tremor within the threshold",
       "mousedown 1 mousemove 106 26 mouseup 1",
       true,
       {},
       {"toolbar press", "toolbar release"}},
      {"drag", "mousedown 1 mousemove 140 60", true, {8}, {"toolbar press", "toolbar cancel"}},
      {"drag released before the manager took the pointer",
       "mousedown 1 mousemove 140 60 sleep 0.3 mouseup 1",
       false,
       {8, 11},
       {"toolbar press", "toolbar cancel"}},
  };
  w_.Option({Size(unit::Dp(400), unit::Dp(300))});
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeWM wm(c.managerTakesMoves);
    got.clear();
    ASSERT_EQ(testing::Run(std::string("xdotool mousemove 100 20 ") + c.gesture), 0);
    ASSERT_TRUE(Loop([&](Event&) { return got.size() >= 2; }, 5s, true));
    if (!c.moves.empty() && c.managerTakesMoves) {
      ASSERT_TRUE(Loop([&](Event&) { return wm.grabbed(); }, 5s, true)) << "no move started";
      ASSERT_EQ(testing::Run("xdotool mouseup 1"), 0);
      // The window manager lets the pointer go at the release; a click
      // before it has would go to its grab.
      ASSERT_TRUE(Loop([&](Event&) { return !wm.grabbed(); }, 5s, true)) << "the move never ended";
    }
    if (c.moves.size() > 1) {
      ASSERT_TRUE(wm.waitFor("_NET_WM_MOVERESIZE", c.moves.size()));
    }
    EXPECT_EQ(got, c.toolbar);
    // What reaches the toolbar after its cancel (the release, when the
    // window manager did not take it) changes nothing.
    got.clear();
    ASSERT_EQ(testing::Run("xdotool mousemove 50 120 click 1"), 0);
    Loop([&](Event&) { return std::count(got.begin(), got.end(), "button release") > 0; }, 3s,
         true);
    std::erase(got, "toolbar release");
    EXPECT_EQ(got, (Strings{"button press", "button release"}));
    std::vector<long> moves;
    for (const testing::Message& m : wm.messages()) {
      if (m.type != "_NET_WM_MOVERESIZE") continue;
      moves.push_back(m.data[2]);
      EXPECT_EQ(m.window, xw_);
      EXPECT_EQ(m.data[3], 1);
      if (m.data[2] != 8) continue;
      // Where the press was, not where the threshold was passed.
      EXPECT_EQ(m.data[0], 100);
      EXPECT_EQ(m.data[1], 20);
    }
    EXPECT_EQ(moves, c.moves);
  }
}

// Hover ends when the pointer leaves the window.
TEST_F(X11Test, PointerLeavingTheWindowEndsHover) {
  Handler h;
  std::vector<std::string> got;
  layout_ = [&](const FrameEvent& f, op::Ops& o) {
    while (auto ev = f.Source.Event(
               pointer::Filter{.Target = &h, .Kinds = pointer::Enter | pointer::Leave})) {
      got.push_back(std::get<pointer::Event>(*ev).Kind == pointer::Enter ? "enter" : "leave");
    }
    op::clip::Stack s = op::clip::Rect(image::Rect(0, 0, 200, 200)).Push(o);
    io::event::Op(o, &h);
    s.Pop();
  };
  w_.Option({Size(unit::Dp(200), unit::Dp(200))});
  Start();
  ASSERT_EQ(testing::Run("xdotool mousemove 100 100"), 0);
  ASSERT_TRUE(Loop([&](Event&) { return !got.empty(); }, 5s, true));
  ASSERT_EQ(testing::Run("xdotool mousemove 900 900"), 0);
  EXPECT_TRUE(Loop([&](Event&) { return got.size() >= 2; }, 5s, true));
  EXPECT_EQ(got, (std::vector<std::string>{"enter", "leave"}));
}

TEST_F(X11Test, MinimiseWorksAgainAfterARestoreByTheUser) {
  testing::FakeWM wm;
  Start();
  auto count = [&](const std::string& type) {
    size_t n = 0;
    for (const testing::Message& m : wm.messages()) n += m.type == type;
    return n;
  };
  // Requests reach the server as the loop runs; the ticks keep it running.
  w_.Perform(system::ActionMinimize);
  ASSERT_TRUE(Loop([&](Event&) { return count("WM_CHANGE_STATE") == 1; }, 5s, true));
  wm.restore(xw_);
  ASSERT_TRUE(Loop([&](Event& e) {
    auto* c = std::get_if<ConfigEvent>(&e);
    return c != nullptr && c->Config.Mode == WindowMode::Windowed;
  })) << "the restore was not noticed";
  w_.Perform(system::ActionMinimize);
  EXPECT_TRUE(Loop([&](Event&) { return count("WM_CHANGE_STATE") == 2; }, 5s, true))
      << "a minimise after the restore was skipped";
  w_.Perform(system::ActionMaximize);
  ASSERT_TRUE(Loop([&](Event&) { return count("_NET_WM_STATE") == 1; }, 5s, true));
  testing::Message m = wm.messages().back();
  EXPECT_EQ(m.data[0], 1);
  EXPECT_EQ(Atom(m.data[1]), XInternAtom(d_, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
  EXPECT_EQ(Atom(m.data[2]), XInternAtom(d_, "_NET_WM_STATE_MAXIMIZED_VERT", False));
}

// Another client's windows, as a dialog program maps them: those of the
// watched process become transient for the window as they appear, with a
// window manager's client list (only the listed windows) and without one
// (the top-level windows); no other process's window, nor the window
// itself, ever does.
TEST_F(X11Test, AttachTransientOfTakesTheProcessesWindowsAsTheyAppear) {
  Start();
  ASSERT_NE(xw_, 0u);
  const Atom pidAtom = XInternAtom(d_, "_NET_WM_PID", False);
  const Atom list = XInternAtom(d_, "_NET_CLIENT_LIST", False);
  std::vector<::Window> made;
  auto window = [&](long pid) {
    ::Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 50, 50, 0, 0, 0);
    if (pid != 0) {
      XChangeProperty(d_, w, pidAtom, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pid), 1);
    }
    XMapWindow(d_, w);
    XSync(d_, False);
    made.push_back(w);
    return w;
  };
  auto owner = [&](::Window w) {
    ::Window o = 0;
    XSync(d_, False);
    return XGetTransientForHint(d_, w, &o) ? o : 0;
  };
  auto setClients = [&](std::vector<long> clients) {
    XChangeProperty(d_, DefaultRootWindow(d_), list, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(clients.data()), int(clients.size()));
    XSync(d_, False);
  };
  auto attached = [&](::Window w) {
    return Loop([&](Event&) { return owner(w) == xw_; }, 5s, true);
  };

  // No window manager: a window there already is taken at once, and each
  // one mapped later as it appears.
  const ::Window before = window(4242);
  w_.AttachTransientOf(4242);
  EXPECT_TRUE(attached(before)) << "a window mapped before the call";
  const ::Window other = window(4343), unnamed = window(0), later = window(4242);
  EXPECT_TRUE(attached(later)) << "a window mapped after the call";
  EXPECT_EQ(owner(other), 0u);
  EXPECT_EQ(owner(unnamed), 0u);
  EXPECT_EQ(owner(xw_), 0u);

  // A window manager's client list: a window counts once it is listed.
  setClients({long(other)});
  const ::Window unlisted = window(4242), listed = window(4242);
  setClients({long(other), long(listed)});
  EXPECT_TRUE(attached(listed)) << "a window added to the client list";
  EXPECT_EQ(owner(unlisted), 0u) << "a mapped window the list leaves out";
  EXPECT_EQ(owner(other), 0u);
  XDeleteProperty(d_, DefaultRootWindow(d_), list);
  XSync(d_, False);

  // Forgotten, the process's new windows stay as they are, and the root's
  // events are no longer selected; a call for another process watches that
  // one instead.
  auto rootWatched = [&] {
    XWindowAttributes a{};
    XGetWindowAttributes(d_, DefaultRootWindow(d_), &a);
    return (a.all_event_masks & (PropertyChangeMask | SubstructureNotifyMask)) != 0;
  };
  EXPECT_TRUE(rootWatched());
  w_.AttachTransientOf(0);
  EXPECT_TRUE(Loop([&](Event&) { return !rootWatched(); }, 5s, true));
  const ::Window afterForget = window(4242);
  w_.AttachTransientOf(4545);
  const ::Window next = window(4545);
  EXPECT_TRUE(attached(next));
  EXPECT_EQ(owner(afterForget), 0u) << "a window mapped after the process was forgotten";
  EXPECT_EQ(owner(other), 0u);
  w_.AttachTransientOf(0);
  for (::Window w : made) XDestroyWindow(d_, w);
  XSync(d_, False);
}

// The process's X error handler is the driver's while a window lives; the
// one it had before comes back once the window has gone.
TEST_F(X11Test, ErrorHandlerIsTheWindowsWhileItLives) {
  XErrorHandler mine = [](Display*, XErrorEvent*) { return 0; };
  XErrorHandler before = XSetErrorHandler(mine);
  Start();
  XErrorHandler during = XSetErrorHandler(nullptr);
  XSetErrorHandler(during);
  EXPECT_NE(during, mine);
  w_.Perform(system::ActionClose);
  ASSERT_TRUE(Loop([](Event& e) { return std::holds_alternative<DestroyEvent>(e); }));
  EXPECT_EQ(XSetErrorHandler(before), mine) << "the handler before the window is not back";
}

TEST_F(X11Test, CloseActionEndsInViewGoneThenDestroy) {
  Start();
  w_.Perform(system::ActionClose);
  std::vector<std::string> got;
  ASSERT_TRUE(Loop([&](Event& e) {
    if (auto* v = std::get_if<X11ViewEvent>(&e)) got.push_back(v->Valid() ? "view" : "view gone");
    if (auto* d = std::get_if<DestroyEvent>(&e)) {
      got.push_back(d->Err ? d->Err.Message() : "destroy");
      return true;
    }
    return false;
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"view gone", "destroy"}));
}

// An X error of a request made inside a trap is the trap's; any other on
// the window's connection is logged with its request and counted.
TEST_F(X11Test, XErrorsOutsideATrapAreLoggedAndCounted) {
  Start();
  ASSERT_NE(xd_, nullptr);
  const ::Window gone = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
  XDestroyWindow(d_, gone);
  XSync(d_, False);
  const uint64_t before = internal::unexpectedXErrors();
  int outer = -1, inner = -1;
  {
    internal::xErrorTrap a(xd_);
    {
      internal::xErrorTrap b(xd_);
      XMapWindow(xd_, gone);
      XSync(xd_, False);
      inner = b.error();
    }
    EXPECT_EQ(a.error(), Success) << "the inner trap's error reached the outer one";
    XUnmapWindow(xd_, gone);
    XSync(xd_, False);
    outer = a.error();
  }
  EXPECT_EQ(inner, BadWindow);
  EXPECT_EQ(outer, BadWindow);
  EXPECT_EQ(internal::unexpectedXErrors(), before);
  ::testing::internal::CaptureStderr();
  XMapWindow(xd_, gone);
  XSync(xd_, False);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(internal::unexpectedXErrors(), before + 1);
  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", gone);
  EXPECT_NE(log.find("x11: X error: BadWindow (invalid Window parameter) (request 8.0 X_MapWindow, "
                     "resource " +
                     std::string(id) + ")"),
            std::string::npos)
      << log;
  // Made on purpose here: not the window's mistake.
  unexpectedXErrors_.before++;
}

// Only a WM_PROTOCOLS message of format 32 naming WM_DELETE_WINDOW closes the
// window; the atom in the first word of another message does not.
TEST_F(X11Test, OnlyTheDeleteProtocolMessageCloses) {
  w_.Option({Size(unit::Dp(200), unit::Dp(100))});
  Start();
  const Atom deleteWindow = XInternAtom(d_, "WM_DELETE_WINDOW", False);
  auto send = [&](const char* type, int format, Atom word0) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = xw_;
    ev.xclient.message_type = XInternAtom(d_, type, False);
    ev.xclient.format = format;
    ev.xclient.data.l[0] = long(word0);
    XSendEvent(d_, xw_, False, NoEventMask, &ev);
  };
  struct Case {
    const char* name;
    const char* type;
    int format;
    Atom word0;
  } cases[] = {
      {"another message type", "KM_SOMETHING", 32, deleteWindow},
      {"XdndStatus", "XdndStatus", 32, deleteWindow},
      {"WM_PROTOCOLS of format 8", "WM_PROTOCOLS", 8, deleteWindow},
      {"another protocol", "WM_PROTOCOLS", 32, XInternAtom(d_, "WM_TAKE_FOCUS", False)},
  };
  int width = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    send(c.type, c.format, c.word0);
    // A resize after the message: its configuration comes after whatever
    // the message did.
    XResizeWindow(d_, xw_, unsigned(++width), 100);
    XFlush(d_);
    bool destroyed = false;
    ASSERT_TRUE(Loop([&](Event& e) {
      destroyed = destroyed || std::holds_alternative<DestroyEvent>(e);
      auto* c = std::get_if<ConfigEvent>(&e);
      return c != nullptr && c->Config.Size.X == width;
    })) << "closed: "
        << destroyed;
  }
  send("WM_PROTOCOLS", 32, deleteWindow);
  XFlush(d_);
  bool closed = false;
  ASSERT_TRUE(Loop([&](Event& e) {
    auto* d = std::get_if<DestroyEvent>(&e);
    closed = d != nullptr && !d->Err;
    return d != nullptr;
  }));
  EXPECT_TRUE(closed);
}

// Another client destroys the window: the loop reports the window's end,
// with an error, as it does for a close. With busy, the window makes
// requests on the destroyed window before it hears of it.
class X11DestroyTest : public X11Test, public ::testing::WithParamInterface<bool> {};

TEST_P(X11DestroyTest, WindowDestroyedByAnotherClientEndsTheLoop) {
  Start();
  XDestroyWindow(d_, xw_);
  XSync(d_, False);
  if (GetParam()) w_.Option({Title("busy"), Size(unit::Dp(300), unit::Dp(200))});
  std::vector<std::string> got;
  ASSERT_TRUE(Loop(
      [&](Event& e) {
        if (auto* v = std::get_if<X11ViewEvent>(&e); v != nullptr && !v->Valid()) {
          got.push_back("view gone");
        }
        if (auto* d = std::get_if<DestroyEvent>(&e)) {
          got.push_back(d->Err ? d->Err.Message() : "no error");
          return true;
        }
        return false;
      },
      5s));
  EXPECT_EQ(got, (std::vector<std::string>{"view gone",
                                           "x11: the window was destroyed by another client"}));
}

// The X server goes away under a running window (the session ends): the
// loop ends with the view gone and a destroy event with the error, and the
// process goes on. With animating, the window draws frame after frame when
// the server goes.
// When the server goes: between frames, while the window animates, or
// while a frame is drawn (before it is presented).
enum class serverEnd { idle, animating, midFrame };

class X11ServerGoneTest : public ::testing::TestWithParam<serverEnd> {};

TEST_P(X11ServerGoneTest, TheLoopEndsWithAnError) {
  ASSERT_TRUE(testing::SharedXServer().ok());
  struct RestoreDisplay {
    std::string display = testing::SharedXServer().display();
    ~RestoreDisplay() { ::setenv("DISPLAY", display.c_str(), 1); }
  } restore;
  // A frame that never returns keeps the loop from ending at all: the
  // process is ended with a word instead of waiting for the test's timeout.
  struct Deadline {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread t{[this] {
      const base::testing::Deadline deadline(30s);
      std::unique_lock l(mu);
      while (!cv.wait_for(l, 100ms, [&] { return done; })) {
        if (deadline.Expired()) {
          std::fprintf(stderr, "the window's loop is stuck without its server: waited %s\n",
                       deadline.Waited().c_str());
          std::_Exit(1);
        }
      }
    }};
    ~Deadline() {
      {
        std::lock_guard l(mu);
        done = true;
      }
      cv.notify_one();
      t.join();
    }
  } deadline;
  std::vector<std::string> got;
  // Nothing is asked of the dead server, so Xlib has nothing to refuse.
  ::testing::internal::CaptureStderr();
  {
    testing::PrivateXServer server;  // DISPLAY names it while it runs
    ASSERT_TRUE(server.ok());
    Window w;
    w.Option({Size(unit::Dp(200), unit::Dp(100))});
    op::Ops ops;
    const serverEnd end = GetParam();
    int frames = 0;
    bool killed = false;
    std::optional<base::testing::Deadline> afterKill;
    auto kill = [&] {
      server.Kill();
      killed = true;
      afterKill.emplace(10s);
    };
    Watchdog dog(w, Clock::now() + 10s, false);
    for (;;) {
      Event e = w.Event();
      if (auto* f = std::get_if<FrameEvent>(&e)) {
        ops.Reset();
        if (end != serverEnd::idle) f->Source.Execute(op::InvalidateCmd{});
        // The second frame: the first has set up the renderer.
        if (end == serverEnd::midFrame && ++frames == 2) kill();
        f->Frame(ops);
        if (!killed && end != serverEnd::midFrame) kill();
      }
      if (auto* v = std::get_if<X11ViewEvent>(&e); v != nullptr && !v->Valid()) {
        got.push_back("view gone");
      }
      if (auto* d = std::get_if<DestroyEvent>(&e)) {
        got.push_back(d->Err ? d->Err.Message() : "no error");
        break;
      }
      ASSERT_TRUE(!killed || !afterKill->Expired())
          << "the loop goes on without its server: waited " << afterKill->Waited();
    }
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, (std::vector<std::string>{"view gone", "x11: connection to the X server lost"}));
  EXPECT_EQ(log.find("Xlib:"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(WhenTheServerEnds, X11ServerGoneTest,
                         ::testing::Values(serverEnd::idle, serverEnd::animating,
                                           serverEnd::midFrame),
                         [](const ::testing::TestParamInfo<serverEnd>& i) {
                           switch (i.param) {
                             case serverEnd::idle:
                               return "idle";
                             case serverEnd::animating:
                               return "animating";
                             case serverEnd::midFrame:
                               return "midFrame";
                           }
                           return "";
                         });

INSTANTIATE_TEST_SUITE_P(IdleOrBusy, X11DestroyTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "busy" : "idle";
                         });

// Reads the selection as another client would, waiting for the answer at
// most 1 s on a quiet machine: "TYPE:data", where format-32 atoms are given by name and integers
// in decimal, "(refused)" for an answer without a property.
std::string ConvertSelection(Display* d, const char* selection, const char* target) {
  ::Window me = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom prop = XInternAtom(d, "KM_TEST", False);
  XConvertSelection(d, XInternAtom(d, selection, False), XInternAtom(d, target, False), prop, me,
                    CurrentTime);
  XFlush(d);
  std::string out = "(no answer)";
  const base::testing::Deadline deadline(1s);
  while (!deadline.Expired()) {
    if (XPending(d) == 0) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != SelectionNotify) continue;
    if (ev.xselection.property == None) {
      out = "(refused)";
      break;
    }
    auto p =
        internal::readProperty(d, me, prop, 1 << 20, AnyPropertyType, internal::afterRead::Delete);
    if (!p) {
      out = "(unreadable)";
      break;
    }
    char* name = p->type != None ? XGetAtomName(d, p->type) : nullptr;
    out = std::string(name != nullptr ? name : "None") + ":";
    if (name != nullptr) XFree(name);
    out += p->bytes;
    for (size_t i = 0; p->format == 32 && i < p->values.size(); i++) {
      long v = p->values[i];
      if (p->type == XA_ATOM) {
        char* a = XGetAtomName(d, Atom(v));
        out += std::string(i > 0 ? " " : "") + a;
        XFree(a);
      } else {
        out += (i > 0 ? " " : "") + std::to_string(v);
      }
    }
    break;
  }
  XDestroyWindow(d, me);
  return out;
}

// Waits until some client owns the selection (or, with none, until nobody
// does).
::testing::AssertionResult WaitForOwner(Display* d, const char* selection, bool owned = true) {
  Atom sel = XInternAtom(d, selection, False);
  return base::testing::WaitUntil([&] { return (XGetSelectionOwner(d, sel) != None) == owned; },
                                  std::string(owned ? "an owner of " : "no owner of ") + selection,
                                  5s, 10ms);
}

std::string WriteTempFile(const std::string& name, const std::string& data) {
  std::string path = ::testing::TempDir() + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f != nullptr) {
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  return path;
}

// Numbered lines, so that a lost or repeated piece shows.
std::string LargeText(size_t size) {
  std::string s;
  s.reserve(size + 32);
  for (int i = 0; s.size() < size; i++) s += "line " + std::to_string(i) + " of a large copy\n";
  s.resize(size);
  return s;
}

// The window as clipboard owner: every request gets an answer.
TEST_F(X11Test, ClipboardAnswersEveryTarget) {
  std::string copy;
  layout_ = [&](const FrameEvent& f, op::Ops&) {
    if (copy.empty()) return;
    f.Source.Execute(io::clipboard::WriteCmd{"application/text", transfer::NewBytesStream(copy)});
    copy.clear();
  };
  Start();
  const std::string allTargets =
      "TARGETS TIMESTAMP UTF8_STRING text/plain;charset=utf-8 text/plain GTK_TEXT_BUFFER_CONTENTS";
  struct Case {
    const char* text;
    const char* selection;
    const char* target;
    std::string want;
  } cases[] = {
      {"héllo", "CLIPBOARD", "UTF8_STRING", "UTF8_STRING:héllo"},
      {"héllo", "CLIPBOARD", "STRING", "STRING:h\xe9llo"},
      {"héllo", "PRIMARY", "text/plain;charset=utf-8", "text/plain;charset=utf-8:héllo"},
      {"héllo", "CLIPBOARD", "text/plain", "text/plain:héllo"},
      {"héllo", "CLIPBOARD", "GTK_TEXT_BUFFER_CONTENTS", "GTK_TEXT_BUFFER_CONTENTS:héllo"},
      {"héllo", "PRIMARY", "TARGETS", "ATOM:" + allTargets + " STRING"},
      {"héllo", "CLIPBOARD", "image/png", "(refused)"},
      {"héllo", "CLIPBOARD", "MULTIPLE", "(refused)"},
      {"héllo", "SECONDARY", "UTF8_STRING", "(refused)"},
      {"Видео", "CLIPBOARD", "UTF8_STRING", "UTF8_STRING:Видео"},
      {"Видео", "CLIPBOARD", "STRING", "(refused)"},
      {"Видео", "CLIPBOARD", "TARGETS", "ATOM:" + allTargets},
  };
  for (const char* text : {"héllo", "Видео"}) {
    copy = text;
    w_.Invalidate();
    std::vector<std::string> got;
    std::string timestamp, xclipString;
    ::testing::AssertionResult serving = ::testing::AssertionSuccess();
    std::atomic<bool> done{false};
    std::thread client([&] {
      Display* d = XOpenDisplay(nullptr);
      // The window takes the selection after a frame; ask once it serves
      // this text.
      serving = base::testing::WaitUntil(
          [&] {
            return ConvertSelection(d, "CLIPBOARD", "UTF8_STRING") ==
                   std::string("UTF8_STRING:") + text;
          },
          std::string("the window to serve ") + text, 5s, 10ms);
      for (const Case& c : cases) {
        if (c.text == text) got.push_back(ConvertSelection(d, c.selection, c.target));
      }
      timestamp = ConvertSelection(d, "CLIPBOARD", "TIMESTAMP");
      XCloseDisplay(d);
      xclipString = testing::Output("xclip -o -selection clipboard -t STRING 2>/dev/null");
      done = true;
      w_.Invalidate();
    });
    ::testing::AssertionResult ok = Loop([&](Event&) { return done.load(); }, 60s);
    client.join();
    ASSERT_TRUE(ok) << "the client's requests";
    ASSERT_TRUE(serving);
    size_t i = 0;
    for (const Case& c : cases) {
      if (c.text != text) continue;
      SCOPED_TRACE(std::string(c.text) + " as " + c.target + " from " + c.selection);
      EXPECT_EQ(got[i++], c.want);
    }
    // The time of ownership: a server time, not CurrentTime (0).
    EXPECT_TRUE(timestamp.starts_with("INTEGER:") && timestamp != "INTEGER:0") << timestamp;
    EXPECT_EQ(xclipString, text == std::string("héllo") ? "h\xe9llo" : "") << "xclip, STRING";
  }
}

// Contents beyond one request go by INCR, both ways.
TEST_F(X11Test, LargeCopyReadsBackWhole) {
  const std::string big = LargeText(20 << 20);
  bool written = false;
  layout_ = [&](const FrameEvent& f, op::Ops&) {
    if (written) return;
    f.Source.Execute(io::clipboard::WriteCmd{"application/text", transfer::NewBytesStream(big)});
    written = true;
  };
  Start();
  std::string byXclip, byXsel;
  std::atomic<bool> done{false};
  std::thread client([&] {
    if (WaitForOwner(d_, "CLIPBOARD")) {
      byXclip = testing::Output("xclip -o -selection clipboard");
      byXsel = testing::Output("xsel -o -b");
    }
    done = true;
    w_.Invalidate();
  });
  ASSERT_TRUE(Loop([&](Event&) { return done.load(); }, 60s));
  client.join();
  EXPECT_EQ(byXclip.size(), big.size());
  EXPECT_TRUE(byXclip == big) << "xclip read the copy changed";
  EXPECT_EQ(byXsel.size(), big.size());
  EXPECT_TRUE(byXsel == big) << "xsel read the copy changed";
}

// A client that owns CLIPBOARD and answers every request its own way.
class ClipboardOwner {
 public:
  enum Mode { kRefuse, kWrongType };
  explicit ClipboardOwner(Mode mode) : mode_(mode) {
    d_ = XOpenDisplay(nullptr);
    me_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d_, XInternAtom(d_, "CLIPBOARD", False), me_, CurrentTime);
    XSync(d_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClipboardOwner() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(d_);
  }

 private:
  void serve() {
    while (!stop_) {
      if (XPending(d_) == 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type != SelectionRequest) continue;
      const XSelectionRequestEvent& r = ev.xselectionrequest;
      Atom prop = None;
      if (mode_ == kWrongType) {
        const char png[] = "\x89PNG";
        XChangeProperty(d_, r.requestor, r.property, XInternAtom(d_, "image/png", False), 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(png), 4);
        prop = r.property;
      }
      XEvent reply{};
      reply.xselection = {SelectionNotify, 0,        True, d_,    r.requestor,
                          r.selection,     r.target, prop, r.time};
      XSendEvent(d_, r.requestor, False, NoEventMask, &reply);
      XFlush(d_);
    }
  }
  Mode mode_;
  Display* d_ = nullptr;
  ::Window me_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Each paste ends: with the text, or with nothing when there is none to be
// had, and the next paste works.
TEST_F(X11Test, ClipboardReadEndsEitherWay) {
  Handler h;
  bool paste = false;
  std::vector<std::string> got;
  layout_ = [&](const FrameEvent& f, op::Ops& o) {
    while (auto e = f.Source.Event(transfer::TargetFilter{&h, "application/text"})) {
      if (auto* data = std::get_if<transfer::DataEvent>(&*e)) {
        transfer::Stream s = data->Open();
        auto r = transfer::ReadAll(*s);
        (void)s->Close();
        got.push_back(r.ok() ? *r : "(read failed)");
      }
    }
    if (paste) f.Source.Execute(io::clipboard::ReadCmd{&h});
    paste = false;
    io::event::Op(o, &h);
  };
  Start();
  // Pastes and waits for the text; nothing within 1 s means none came.
  auto pasted = [&]() -> std::optional<std::string> {
    got.clear();
    paste = true;
    w_.Invalidate();
    Loop([&](Event&) { return !got.empty(); }, 1s, true);
    if (got.empty()) return std::nullopt;
    EXPECT_EQ(got.size(), 1u);
    return got[0];
  };
  const std::string large = LargeText(2 << 20);
  std::string largePath = WriteTempFile("km-paste-large", large);
  struct Case {
    const char* name;
    std::function<std::shared_ptr<void>()> owner;
    std::optional<std::string> want;
    // clang-format off
  } cases[] = {
      {"no owner", [] { return nullptr; }, std::nullopt},
      {"owner refuses", [] { return std::make_shared<ClipboardOwner>(ClipboardOwner::kRefuse); },
       std::nullopt},
      {"owner answers with another type",
       [] { return std::make_shared<ClipboardOwner>(ClipboardOwner::kWrongType); }, std::nullopt},
      {"2 MB from xclip",
       [&] {
         return std::make_shared<testing::Child>(
             std::vector<std::string>{"xclip", "-selection", "clipboard", "-i", "-quiet"}, largePath);
       },
       large},
  };
  // clang-format on
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitForOwner(d_, "CLIPBOARD", false));
    {
      std::shared_ptr<void> owner = c.owner();
      if (owner) {
        ASSERT_TRUE(WaitForOwner(d_, "CLIPBOARD"));
      }
      std::optional<std::string> text = pasted();
      EXPECT_EQ(text.has_value(), c.want.has_value());
      if (text && c.want) {
        EXPECT_TRUE(*text == *c.want) << text->size() << " bytes";
      }
    }
    // The paste that follows works.
    ASSERT_TRUE(WaitForOwner(d_, "CLIPBOARD", false));
    std::string next = "next paste " + std::to_string(n++);
    testing::Child xclip({"xclip", "-selection", "clipboard", "-i", "-quiet"},
                         WriteTempFile("km-paste-next", next));
    ASSERT_TRUE(WaitForOwner(d_, "CLIPBOARD"));
    EXPECT_EQ(pasted(), next);
  }
}

TEST_F(X11Test, DropsReachTheApplication) {
  Start();
  std::pair<long, long> accepted, refused, empty, longList, tooLong, otherHost, ownHost,
      dataRefused, huge;
  // Over 4 MiB of paths: the last one must arrive whole.
  std::string hugeList;
  size_t hugeCount = 0;
  for (; hugeList.size() <= (4u << 20) + 1000; hugeCount++) {
    hugeList += "file:///tmp/" + std::string(200, 'a') + std::to_string(hugeCount) + ".avi\r\n";
  }
  hugeList += "file:///tmp/My%20Video.avi\r\n";
  hugeCount++;
  std::string host = internal::localHostName();
  std::atomic<bool> done{false};
  std::thread source([&] {
    testing::DragSource s(xw_);
    // A source that has gone away makes the window's answer fail; the loop
    // must carry on.
    s.EnterFromAGoneWindow();
    accepted = s.Drop(
        {"text/plain", "text/uri-list"},
        "file:///tmp/My%20Video.avi\r\nfile://localhost/tmp/b.h264\r\n# c\r\n/tmp/c.bkm\r\n");
    refused = s.Drop({"text/plain"}, "/tmp/x.avi");
    empty = s.Drop({"text/uri-list"}, "http://host/x.avi\r\nfile:///bad%00.avi\r\n");
    // The type list is read up to 1024 entries.
    std::vector<std::string> types;
    for (int i = 0; i < 1023; i++) types.push_back("x-km/t" + std::to_string(i % 4));
    types.push_back("text/uri-list");
    longList = s.Drop(types, "/tmp/d.avi");
    types.insert(types.begin(), "x-km/first");
    tooLong = s.Drop(types, "/tmp/e.avi");
    otherHost = s.Drop({"text/uri-list"}, "file://otherhost/tmp/f.avi\r\n");
    ownHost = s.Drop({"text/uri-list"}, "file://" + host + "/tmp/g.avi\r\n");
    dataRefused = s.DropAndRefuse({"text/uri-list"});
    huge = s.Drop({"text/uri-list"}, hugeList);
    done = true;
    w_.Invalidate();
  });
  std::vector<DndEvent> drops;
  bool ok = Loop([&](Event& e) {
    if (auto* d = std::get_if<DndEvent>(&e)) drops.push_back(*d);
    return done.load();
  });
  source.join();
  ASSERT_TRUE(ok);
  ASSERT_EQ(drops.size(), 4u);
  EXPECT_EQ(drops[1].Files, std::vector<std::string>{"/tmp/d.avi"});
  EXPECT_EQ(drops[2].Files, std::vector<std::string>{"/tmp/g.avi"});
  EXPECT_EQ(drops[3].Files.size(), hugeCount);
  EXPECT_EQ(drops[3].Files.back(), "/tmp/My Video.avi") << "the last path of a long list";
  EXPECT_EQ(drops[0].Files,
            (std::vector<std::string>{"/tmp/My Video.avi", "/tmp/b.h264", "/tmp/c.bkm"}));
  Atom copy = XInternAtom(d_, "XdndActionCopy", False);
  EXPECT_EQ(accepted, (std::pair<long, long>{1, long(copy)}));
  EXPECT_EQ(refused, (std::pair<long, long>{0, 0})) << "a refused drop is finished, not accepted";
  EXPECT_EQ(empty, (std::pair<long, long>{0, 0})) << "a list without local paths is not accepted";
  EXPECT_EQ(longList, (std::pair<long, long>{1, long(copy)})) << "the 1024th type counts";
  EXPECT_EQ(tooLong, (std::pair<long, long>{0, 0})) << "the 1025th type is not read";
  EXPECT_EQ(otherHost, (std::pair<long, long>{0, 0})) << "a file on another host is not local";
  EXPECT_EQ(ownHost, (std::pair<long, long>{1, long(copy)})) << "this machine's name is local";
  EXPECT_EQ(dataRefused, (std::pair<long, long>{0, 0})) << "a refused conversion still finishes";
  EXPECT_EQ(huge, (std::pair<long, long>{1, long(copy)}));
}

// Where the user has not chosen the software rasteriser's thread count, the
// window's start-up sets the count its size can use before the driver loads
// (the driver runs that many threads); a count the user chose is kept.
struct rasterThreadsCase {
  const char* set;  // LP_NUM_THREADS before the start-up; null: unset
  int width, height;
  const char* want;
};

class X11RasterThreadsTest : public X11Test,
                             public ::testing::WithParamInterface<rasterThreadsCase> {};

TEST_P(X11RasterThreadsTest, StartUpSizesTheSoftwareRasteriserUnlessSet) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: one thread at most";
  struct RestoreEnv {
    const char* old = std::getenv("LP_NUM_THREADS");
    std::string value = old != nullptr ? old : "";
    ~RestoreEnv() {
      if (old != nullptr) {
        ::setenv("LP_NUM_THREADS", value.c_str(), 1);
      } else {
        ::unsetenv("LP_NUM_THREADS");
      }
    }
  } restore;
  const rasterThreadsCase& c = GetParam();
  if (c.set != nullptr) {
    ::setenv("LP_NUM_THREADS", c.set, 1);
  } else {
    ::unsetenv("LP_NUM_THREADS");
  }
  w_.Option({Size(unit::Dp(c.width), unit::Dp(c.height))});
  Start();
  const char* got = std::getenv("LP_NUM_THREADS");
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got, c.want);
  // Read by the driver: with llvmpipe the window's context runs that many
  // rasteriser threads (a hardware driver runs none).
  int rasterisers = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    rasterisers += comm.starts_with("llvmpipe-");
  }
  if (rasterisers > 0) {
    EXPECT_EQ(rasterisers, std::atoi(c.want));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, X11RasterThreadsTest,
                         ::testing::Values(rasterThreadsCase{nullptr, 760, 520, "2"},
                                           rasterThreadsCase{nullptr, 200, 100, "1"},
                                           rasterThreadsCase{"3", 760, 520, "3"}));

TEST_F(X11Test, InvalidateFromAnotherThreadGivesOneFrame) {
  Start();
  constexpr int kCalls = 3;
  std::atomic<int> sent{0};
  std::atomic<int> framesSeen{0};
  std::vector<int> framesPerCall(kCalls + 1);
  std::vector<::testing::AssertionResult> drawn(kCalls + 1, ::testing::AssertionSuccess());
  std::thread worker([&] {
    for (int i = 1; i <= kCalls; i++) {
      std::this_thread::sleep_for(150ms);  // let the loop go idle
      int before = framesSeen;
      sent = i;
      w_.Invalidate();
      drawn[size_t(i)] = base::testing::WaitUntil([&] { return framesSeen != before; },
                                                  "the frame of call " + std::to_string(i), 1s);
    }
    std::this_thread::sleep_for(150ms);
    sent = kCalls + 1;
    w_.Invalidate();
  });
  bool ok = Loop([&](Event& e) {
    if (std::holds_alternative<FrameEvent>(e) && sent >= 1 && sent <= kCalls) {
      framesPerCall[size_t(sent.load())]++;
      framesSeen++;
    }
    return sent > kCalls;
  });
  worker.join();
  ASSERT_TRUE(ok);
  for (int i = 1; i <= kCalls; i++) {
    EXPECT_TRUE(drawn[size_t(i)]);
    EXPECT_EQ(framesPerCall[size_t(i)], 1) << "call " << i;
  }
}

// A wake-up from another thread that finds the loop waiting, before the next
// frame may start, is handed out at once: the loop must not wait on for an X
// event while the window has the wake-up to give (nor swallow the wake-ups
// that follow it).
TEST_F(X11Test, WakeUpSoonAfterAFrameIsHandedOut) {
  Start();
  constexpr int kFrames = 40;
  std::mutex mu;
  std::condition_variable cv;
  int frames = 0, asked = 0, stalls = 0;
  bool done = false;
  Clock::time_point lastFrame = Clock::now();
  // After each frame, wakes the loop a few milliseconds later, once it waits.
  std::thread waker([&] {
    std::unique_lock l(mu);
    for (int n = 1; n <= kFrames; n++) {
      cv.wait(l, [&] { return done || frames >= n; });
      if (done) return;
      l.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + n % 6));
      w_.Invalidate();
      l.lock();
      asked = n;
    }
  });
  // Gets a stalled loop going again with an X event, and counts the stall: a
  // second without a frame on a quiet machine, longer on a loaded one.
  std::thread rescuer([&] {
    Display* d = XOpenDisplay(nullptr);
    std::unique_lock l(mu);
    while (!done) {
      if (cv.wait_for(l, 50ms, [&] { return done; })) break;
      if (Clock::now() - lastFrame < 1s * base::testing::LoadFactor()) continue;
      stalls++;
      lastFrame = Clock::now();
      long v = 0;
      XChangeProperty(d, xw_, XInternAtom(d, "KM_NUDGE", False), XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&v), 1);
      XFlush(d);
    }
    XCloseDisplay(d);
  });
  w_.Invalidate();
  bool ok = Loop(
      [&](Event& e) {
        std::lock_guard l(mu);
        if (std::holds_alternative<FrameEvent>(e)) {
          frames++;
          lastFrame = Clock::now();
          cv.notify_all();
        }
        return asked >= kFrames || stalls > 3;
      },
      60s);
  {
    std::lock_guard l(mu);
    done = true;
  }
  cv.notify_all();
  waker.join();
  rescuer.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(stalls, 0) << "the loop waited with a wake-up to hand out; frames " << frames
                       << " asked " << asked;
}

TEST_F(X11Test, RedrawTimeIsHonoured) {
  Clock::time_point asked{}, next{};
  int frames = 0;
  layout_ = [&](const FrameEvent& f, op::Ops&) {
    // The first frame compiles the renderer's shaders, which takes long on a
    // software renderer: ask for the timed redraw from a later frame.
    if (++frames == 1) {
      f.Source.Execute(op::InvalidateCmd{});
      return;
    }
    if (asked == Clock::time_point{}) asked = Clock::now();
    if (Clock::now() - asked < 300ms) {
      // Each frame states its own wish: a frame that asks nothing cancels
      // the redraw an earlier one asked for.
      f.Source.Execute(op::InvalidateCmd{asked + 300ms});
    } else if (next == Clock::time_point{}) {
      next = Clock::now();
    }
  };
  // Other frames (focus changes at the map) may come before, and ask again;
  // the redraw must come when asked, and without any other cause.
  ASSERT_TRUE(Loop([&](Event&) { return next != Clock::time_point{}; }, 10s))
      << "no frame at the requested time";
  EXPECT_LT(next - asked, 1s * base::testing::LoadFactor());
}

TEST_F(X11Test, KeysFromTheServer) {
  Handler h;
  std::vector<std::string> got;
  layout_ = [&](const FrameEvent& f, op::Ops& o) {
    while (auto e = f.Source.Event(key::Filter{.Optional = key::ModShift | key::ModCtrl})) {
      if (auto* k = std::get_if<key::Event>(&*e); k != nullptr && k->State == key::Press) {
        got.push_back(key::String(k->Modifiers) + (k->Modifiers != key::Modifiers{} ? "+" : "") +
                      k->Name);
      }
    }
    io::event::Op(o, &h);
  };
  w_.Option({Size(unit::Dp(200), unit::Dp(200))});
  Start();
  ASSERT_EQ(testing::Run("xdotool mousemove 50 50 key a shift+b ctrl+Left Return"), 0);
  ASSERT_TRUE(Loop([&](Event&) { return got.size() >= 6; }));
  // The modifier keys are keys too; each is pressed before it is held.
  EXPECT_EQ(got, (std::vector<std::string>{"A", "Shift", "Shift+B", "Ctrl", "Ctrl+←", "⏎"}));
}

// The compose table is read after the first frame; keys typed as soon as
// that frame is up are composed all the same.
TEST_F(X11Test, ComposesKeysTypedRightAfterTheFirstFrame) {
  // Multi_key on a key code that has no symbols, for this test's window.
  int minCode = 0, maxCode = 0;
  XDisplayKeycodes(d_, &minCode, &maxCode);
  int spare = 0;
  for (int code = maxCode; code >= minCode && spare == 0; code--) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d_, KeyCode(code), 1, &per);
    bool empty = true;
    for (int i = 0; i < per; i++) empty = empty && syms[i] == NoSymbol;
    XFree(syms);
    if (empty) spare = code;
  }
  ASSERT_NE(spare, 0);
  KeySym multi = XK_Multi_key, none = NoSymbol;
  XChangeKeyboardMapping(d_, spare, 1, &multi, 1);
  XSync(d_, False);
  const char* lcAll = std::getenv("LC_ALL");
  std::string savedLcAll = lcAll != nullptr ? lcAll : "";
  ::setenv("LC_ALL", "en_US.UTF-8", 1);
  struct Restore {
    Display* d;
    int code;
    KeySym* none;
    bool hadLcAll;
    std::string lcAll;
    ~Restore() {
      XChangeKeyboardMapping(d, code, 1, none, 1);
      XSync(d, False);
      if (hadLcAll) {
        ::setenv("LC_ALL", lcAll.c_str(), 1);
      } else {
        ::unsetenv("LC_ALL");
      }
    }
  } restore{d_, spare, &none, lcAll != nullptr, savedLcAll};

  Handler h;
  std::string typed;
  layout_ = [&](const FrameEvent& f, op::Ops& o) {
    f.Source.Execute(key::FocusCmd{&h});
    while (auto e = f.Source.Event(key::FocusFilter{&h})) {
      if (auto* edit = std::get_if<key::EditEvent>(&*e)) typed += edit->Text;
    }
    io::event::Op(o, &h);
  };
  w_.Option({Size(unit::Dp(200), unit::Dp(200))});
  Start();
  ASSERT_EQ(testing::Run("xdotool mousemove 50 50 key Multi_key apostrophe e x"), 0);
  ASSERT_TRUE(Loop([&](Event&) { return typed.size() >= 3; }));
  EXPECT_EQ(typed, "éx");
}

}  // namespace
}  // namespace toolkit::app
