// Drives a real Router with small operation lists and queued events.
#include "toolkit/io/input/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "toolkit/io/event/op.h"
#include "toolkit/io/transfer/testing.h"
#include "toolkit/op/clip/clip.h"

namespace toolkit::io::input {
namespace {

using namespace std::chrono_literals;
namespace iops = ::toolkit::internal::ops;
using pointer::Kind;

struct Widget {
  int state = 0;
};

class RouterTest : public ::testing::Test {
 protected:
  // Records one frame with build and hands it to the router.
  void Frame(const std::function<void(op::Ops&)>& build) {
    ops_.Reset();
    build(ops_);
    r_.Frame(ops_);
  }

  // A handler on the rectangle; the clip is popped again.
  static void Area(op::Ops& o, image::Rectangle rect, const Widget* w) {
    op::clip::Stack s = op::clip::Rect(rect).Push(o);
    event::Op(o, w);
    s.Pop();
  }

  static pointer::Event Ptr(Kind kind, float x, float y,
                            pointer::Buttons b = pointer::ButtonPrimary) {
    pointer::Event e;
    e.Kind = kind;
    e.Position = {x, y};
    e.Buttons = kind == pointer::Release ? pointer::Buttons{} : b;
    return e;
  }

  static pointer::Filter PF(const Widget* w, Kind kinds) {
    return pointer::Filter{.Target = w, .Kinds = kinds};
  }

  // Every pointer event left for the filters, in order.
  std::vector<pointer::Event> Drain(std::initializer_list<Filter> filters) {
    std::vector<pointer::Event> out;
    std::vector<Filter> fs(filters);
    while (auto e = r_.Event(fs)) {
      if (auto* pe = std::get_if<pointer::Event>(&*e)) out.push_back(*pe);
    }
    return out;
  }

  // The kinds left for one widget, in order.
  std::vector<Kind> Kinds(const Widget* w, Kind kinds) {
    std::vector<Kind> out;
    for (const pointer::Event& e : Drain({PF(w, kinds)})) out.push_back(e.Kind);
    return out;
  }

  std::vector<bool> FocusEvents(const Widget* w) {
    std::vector<bool> out;
    const Filter f = key::FocusFilter{w};
    while (auto e = r_.Event(std::span(&f, 1))) {
      if (auto* fe = std::get_if<key::FocusEvent>(&*e)) out.push_back(fe->Focus);
    }
    return out;
  }

  op::Ops ops_;
  Router r_;
};

const Kind kAll = pointer::Press | pointer::Release | pointer::Move | pointer::Drag |
                  pointer::Enter | pointer::Leave | pointer::Scroll | pointer::Cancel;

// ---- filters and the queue ----

TEST_F(RouterTest, ResetEventsComeOnceBeforeQueuedEvents) {
  Widget a, b;
  // A focus filter yields one FocusEvent(false) first; a pointer filter with
  // Cancel yields one zero Cancel, one without Cancel none.
  EXPECT_EQ(FocusEvents(&a), std::vector<bool>{false});
  EXPECT_EQ(FocusEvents(&a), std::vector<bool>{});
  std::vector<pointer::Event> got = Drain({PF(&a, pointer::Press | pointer::Cancel)});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, pointer::Cancel);
  EXPECT_EQ(got[0].Position, f32::Point{});
  EXPECT_EQ(Drain({PF(&b, pointer::Press)}).size(), 0u);
  EXPECT_EQ(Drain({PF(&b, pointer::Press | pointer::Cancel)}).size(), 0u);
}

TEST_F(RouterTest, KeyFilterMatching) {
  Widget w, other;
  struct Case {
    const char* name;
    key::Filter filter;
    input::Event event;
    bool focusW;  // w holds focus
    bool want;
  };
  const key::Modifiers ctrl = key::ModCtrl, shift = key::ModShift, alt = key::ModAlt;
  auto k = [](std::string_view name, key::Modifiers m) {
    return key::Event{std::string(name), m, key::Press};
  };
  const key::Filter ctrlShift{.Required = ctrl, .Optional = shift, .Name = "A"};
  // clang-format off
  const Case cases[] = {
      {"required held", ctrlShift, k("A", ctrl), false, true},
      {"required and optional held", ctrlShift, k("A", ctrl | shift), false, true},
      {"optional alone", ctrlShift, k("A", shift), false, false},
      {"extra modifier", ctrlShift, k("A", ctrl | alt), false, false},
      {"other name", ctrlShift, k("B", ctrl), false, false},
      {"empty name takes any key", key::Filter{}, k("Q", {}), false, true},
      {"empty name takes plain Tab", key::Filter{}, k("Tab", {}), false, true},
      {"empty name leaves system Tab", key::Filter{}, SystemEvent{k("Tab", {})}, false, false},
      {"named system Tab", key::Filter{.Name = "Tab"}, SystemEvent{k("Tab", {})}, false, true},
      {"focus tag while focused", key::Filter{.Focus = &w, .Name = "⏎"}, k("⏎", {}), true, true},
      {"focus tag while unfocused", key::Filter{.Focus = &w, .Name = "⏎"}, k("⏎", {}), false, false},
      {"focus tag of another", key::Filter{.Focus = &other, .Name = "⏎"}, k("⏎", {}), true, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    op::Ops ops;
    Filter fs[] = {c.filter, key::FocusFilter{&w}};
    // The layout that declares the filters, then the frame that puts them in
    // force for the events that follow.
    while (r.Event(fs)) {
    }
    op::clip::Stack s = op::clip::Rect(image::Rect(0, 0, 10, 10)).Push(ops);
    event::Op(ops, &w);
    s.Pop();
    r.Frame(ops);
    if (c.focusW) r.Source().Execute(key::FocusCmd{&w});
    while (r.Event(fs)) {  // the focus events
    }
    r.Queue(c.event);
    bool got = false;
    while (auto e = r.Event(fs)) got = got || std::holds_alternative<key::Event>(*e);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(RouterTest, UnpulledEventsAreDroppedAtTheFrame) {
  Widget w;
  auto build = [&](op::Ops& o) { Area(o, image::Rect(0, 0, 10, 10), &w); };
  Drain({PF(&w, pointer::Press)});
  Frame(build);
  r_.Queue(Ptr(pointer::Press, 5, 5));
  EXPECT_TRUE(r_.WakeupTime().second);
  Drain({PF(&w, pointer::Move)});  // asks, but not for presses
  Frame(build);
  EXPECT_EQ(Kinds(&w, pointer::Press), std::vector<Kind>{});
  EXPECT_FALSE(r_.WakeupTime().second);
}

TEST_F(RouterTest, PullingALaterEntryFirstKeepsEarlierEvents) {
  Widget a, b;
  auto build = [&](op::Ops& o) {
    Area(o, image::Rect(0, 0, 10, 10), &a);
    Area(o, image::Rect(20, 0, 30, 10), &b);
  };
  Drain({PF(&a, pointer::Press | pointer::Release), PF(&b, pointer::Press)});
  Frame(build);
  r_.Queue(Ptr(pointer::Press, 5, 5));    // entry 1: a
  r_.Queue(Ptr(pointer::Release, 5, 5));  // entry 2: a
  r_.Queue(Ptr(pointer::Press, 25, 5));   // entry 3: b
  // b's press is found first; a's events move into entry 0 and stay.
  EXPECT_EQ(Kinds(&b, pointer::Press), std::vector<Kind>{pointer::Press});
  EXPECT_EQ(Kinds(&a, pointer::Press | pointer::Release),
            (std::vector<Kind>{pointer::Press, pointer::Release}));
}

TEST_F(RouterTest, ForgottenHandlerGetsAFreshReset) {
  Widget w;
  EXPECT_EQ(FocusEvents(&w), std::vector<bool>{false});
  Frame([](op::Ops&) {});  // named by the pull: kept
  Frame([](op::Ops&) {});  // named by nothing since: forgotten
  EXPECT_EQ(FocusEvents(&w), std::vector<bool>{false});
}

TEST_F(RouterTest, WidgetAndItsFirstMemberAreTwoHandlers) {
  struct Outer {
    Widget first;
  } outer;
  ASSERT_EQ(static_cast<const void*>(&outer), static_cast<const void*>(&outer.first));
  auto build = [&](op::Ops& o) {
    op::clip::Stack s = op::clip::Rect(image::Rect(0, 0, 10, 10)).Push(o);
    event::Op(o, &outer);
    event::Op(o, &outer.first);
    s.Pop();
  };
  const Filter fo = pointer::Filter{.Target = &outer, .Kinds = pointer::Press};
  const Filter fi = PF(&outer.first, pointer::Press);
  while (r_.Event(std::span(&fo, 1)) || r_.Event(std::span(&fi, 1))) {
  }
  Frame(build);
  r_.Queue(Ptr(pointer::Press, 5, 5));
  EXPECT_TRUE(r_.Event(std::span(&fo, 1)).has_value());
  EXPECT_FALSE(r_.Event(std::span(&fo, 1)).has_value());
  EXPECT_TRUE(r_.Event(std::span(&fi, 1)).has_value());
}

// The key filter list against the plain model of it: a vector searched
// before every append. Enough filters to grow the index several times, each
// added again and again, and the list cleared and refilled in between.
TEST(KeyFilterList, HoldsEachFilterOnceInOrderOfFirstAddition) {
  Widget ws[300];
  const char* const names[] = {"⏎", "Space", "A", ""};
  internal::keyFilterList list;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    std::vector<key::Filter> want;
    for (int i = 0; i < 5000; i++) {
      // Filters that differ in one field only are distinct.
      key::Filter f{.Focus = &ws[(i * 7 + round) % 300],
                    .Required = key::Modifiers(i % 3 == 0 ? 1 : 0),
                    .Name = names[(i / 3) % 4]};
      if (i % 11 == 0) f.Focus = Tag();
      list.add(f);
      if (std::find(want.begin(), want.end(), f) == want.end()) want.push_back(f);
    }
    EXPECT_EQ(std::vector<key::Filter>(list.begin(), list.end()), want);
    list.clear();
    EXPECT_EQ(list.size(), 0u);
  }
}

TEST(Router, WalksOverAllHandlersFollowFirstAppearance) {
  // A queued Cancel goes to every handler. The events are alike, so the
  // owner of the k-th is found on a fresh router by pulling k+1 events with
  // all filters and seeing which handler has none left.
  Widget ws[6];
  const int order[] = {3, 0, 5, 1, 4, 2};
  std::vector<Filter> fs;
  for (int i : order) fs.push_back(pointer::Filter{.Target = &ws[i], .Kinds = pointer::Cancel});
  std::vector<int> got;
  for (std::size_t k = 0; k < fs.size(); k++) {
    Router r;
    op::Ops o;
    for (const Filter& f : fs) r.Event(std::span(&f, 1));  // the reset events
    r.Frame(o);
    pointer::Event cancel;
    cancel.Kind = pointer::Cancel;
    r.Queue(cancel);
    for (std::size_t n = 0; n <= k; n++) ASSERT_TRUE(r.Event(fs).has_value());
    for (std::size_t i = 0; i < fs.size(); i++) {
      if (std::find(got.begin(), got.end(), order[i]) != got.end()) continue;
      if (!r.Event(std::span(&fs[i], 1))) got.push_back(order[i]);
    }
  }
  EXPECT_EQ(got, std::vector<int>(std::begin(order), std::end(order)));
}

TEST_F(RouterTest, ListMisuseStops) {
  EXPECT_DEATH(
      {
        op::Ops o;
        Router r;
        auto b = iops::Write(o.Internal, 1);
        b[0] = iops::OpPopTransform;
        r.Frame(o);
      },
      "unbalanced operation");
  EXPECT_DEATH(
      {
        op::Ops o;
        Router r;
        event::Op(o, event::Tag());
        r.Frame(o);
      },
      "internal error: nil tag");
}

// ---- pointer routing ----

// A raw elliptic clip: no writer of this program records one, but the
// encoding has it.
void PushEllipse(op::Ops& o, image::Rectangle r) {
  auto b = iops::Write(o.Internal, iops::kTypeClipLen);
  b[0] = iops::OpClip;
  iops::WriteU32(&b[1], uint32_t(r.Min.X));
  iops::WriteU32(&b[5], uint32_t(r.Min.Y));
  iops::WriteU32(&b[9], uint32_t(r.Max.X));
  iops::WriteU32(&b[13], uint32_t(r.Max.Y));
  b[17] = 1;
  b[18] = uint8_t(iops::ShapeEllipse);
}
void PopClipRaw(op::Ops& o) { iops::Write(o.Internal, 1)[0] = iops::OpPopClip; }

TEST_F(RouterTest, HitTestEdges) {
  Widget rect, ell;
  auto build = [&](op::Ops& o) {
    Area(o, image::Rect(10, 10, 20, 20), &rect);
    PushEllipse(o, image::Rect(100, 0, 120, 10));
    event::Op(o, &ell);
    PopClipRaw(o);
  };
  struct Case {
    const char* name;
    float x, y;
    const Widget* want;  // null: neither
  };
  const Case cases[] = {
      {"rect top left corner", 10, 10, &rect},
      {"rect inside bottom right", 19.9f, 19.9f, &rect},
      {"rect right edge", 20, 15, nullptr},
      {"rect bottom edge", 15, 20, nullptr},
      {"ellipse centre", 110, 5, &ell},
      {"ellipse left boundary", 100, 5, &ell},
      {"ellipse right boundary", 120, 5, &ell},
      {"ellipse top boundary", 110, 0, &ell},
      {"inside the box, outside the ellipse", 101, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drain({PF(&rect, pointer::Press), PF(&ell, pointer::Press)});
    Frame(build);
    r_.Queue(Ptr(pointer::Press, c.x, c.y));
    r_.Queue(Ptr(pointer::Release, c.x, c.y));
    size_t nr = Drain({PF(&rect, pointer::Press)}).size();
    size_t ne = Drain({PF(&ell, pointer::Press)}).size();
    EXPECT_EQ(nr, c.want == &rect ? 1u : 0u);
    EXPECT_EQ(ne, c.want == &ell ? 1u : 0u);
  }
}

TEST_F(RouterTest, OverlappingAreasAndPassThrough) {
  Widget a, b;
  for (bool pass : {false, true}) {
    SCOPED_TRACE(pass ? "pass-through" : "opaque");
    Router r;
    op::Ops o;
    const Filter fa = PF(&a, pointer::Press), fb = PF(&b, pointer::Press);
    r.Event(std::span(&fa, 1));
    r.Event(std::span(&fb, 1));
    Area(o, image::Rect(0, 0, 20, 20), &a);
    std::optional<pointer::PassStack> ps;
    if (pass) ps = pointer::PassOp{}.Push(o);
    Area(o, image::Rect(10, 0, 30, 20), &b);
    if (ps) ps->Pop();
    r.Frame(o);
    r.Queue(Ptr(pointer::Press, 15, 5));
    auto ea = r.Event(std::span(&fa, 1));
    auto eb = r.Event(std::span(&fb, 1));
    ASSERT_TRUE(eb.has_value());
    EXPECT_EQ(ea.has_value(), pass);
    // Alone under the pointer the press is grabbed; shared with two.
    EXPECT_EQ(std::get<pointer::Event>(*eb).Priority, pass ? pointer::Shared : pointer::Grabbed);
  }
}

TEST_F(RouterTest, PassThroughDeliversTopmostFirst) {
  Widget a, b;
  Filter fs[] = {PF(&a, pointer::Press), PF(&b, pointer::Press)};
  while (r_.Event(fs)) {
  }
  Frame([&](op::Ops& o) {
    Area(o, image::Rect(0, 0, 20, 20), &a);
    pointer::PassStack ps = pointer::PassOp{}.Push(o);
    // Offset so that the two handlers see different local positions.
    op::TransformStack t = op::Offset({5, 0}).Push(o);
    Area(o, image::Rect(0, 0, 20, 20), &b);
    t.Pop();
    ps.Pop();
  });
  r_.Queue(Ptr(pointer::Press, 10, 10));
  std::vector<float> xs;
  for (const pointer::Event& e : Drain({fs[0], fs[1]})) xs.push_back(e.Position.X);
  EXPECT_EQ(xs, (std::vector<float>{5, 10}));  // b (offset by 5) first, then a
}

TEST_F(RouterTest, EnterAndLeave) {
  Widget a, b;
  auto build = [&](op::Ops& o) {
    Area(o, image::Rect(0, 0, 10, 10), &a);
    Area(o, image::Rect(20, 0, 30, 10), &b);
  };
  const Kind hover = pointer::Enter | pointer::Leave;
  Filter fs[] = {PF(&a, hover | pointer::Press | pointer::Release | pointer::Drag),
                 PF(&b, hover | pointer::Press | pointer::Release | pointer::Drag)};
  while (r_.Event(fs)) {
  }
  Frame(build);
  r_.Queue(Ptr(pointer::Move, 5, 5));
  r_.Queue(Ptr(pointer::Move, 25, 5));
  // One pull over both: A's Leave comes before B's Enter.
  std::vector<std::pair<Kind, float>> got;
  for (const pointer::Event& e : Drain({fs[0], fs[1]})) got.push_back({e.Kind, e.Position.X});
  EXPECT_EQ(got, (std::vector<std::pair<Kind, float>>{
                     {pointer::Enter, 5}, {pointer::Leave, 25}, {pointer::Enter, 25}}));
  // With the button held from a press on A: B gets no Enter, A its Leave.
  r_.Queue(Ptr(pointer::Move, 5, 5));
  Drain({fs[0], fs[1]});
  r_.Queue(Ptr(pointer::Press, 5, 5));
  r_.Queue(Ptr(pointer::Move, 25, 5));
  EXPECT_EQ(Kinds(&b, kAll), std::vector<Kind>{});
  EXPECT_EQ(Kinds(&a, kAll), (std::vector<Kind>{pointer::Press, pointer::Leave, pointer::Drag}));
}

TEST_F(RouterTest, HoverFollowsTheListUnderAStillPointer) {
  Widget a, b;
  Filter fs[] = {PF(&a, pointer::Enter | pointer::Leave), PF(&b, pointer::Enter | pointer::Leave)};
  while (r_.Event(fs)) {
  }
  Frame([&](op::Ops& o) { Area(o, image::Rect(0, 0, 10, 10), &a); });
  r_.Queue(Ptr(pointer::Move, 5, 5));
  EXPECT_EQ(Kinds(&a, pointer::Enter | pointer::Leave), std::vector<Kind>{pointer::Enter});
  EXPECT_EQ(Kinds(&b, pointer::Enter | pointer::Leave), std::vector<Kind>{});
  // a moves away, b takes its place: no pointer event needed.
  Frame([&](op::Ops& o) {
    Area(o, image::Rect(50, 0, 60, 10), &a);
    Area(o, image::Rect(0, 0, 10, 10), &b);
  });
  EXPECT_EQ(Kinds(&a, pointer::Enter | pointer::Leave), std::vector<Kind>{pointer::Leave});
  EXPECT_EQ(Kinds(&b, pointer::Enter | pointer::Leave), std::vector<Kind>{pointer::Enter});
}

TEST_F(RouterTest, CancelForgetsEveryPointer) {
  Widget a;
  auto build = [&](op::Ops& o) { Area(o, image::Rect(0, 0, 10, 10), &a); };
  Drain({PF(&a, kAll)});
  Frame(build);
  r_.Queue(Ptr(pointer::Move, 5, 5));
  r_.Queue(Ptr(pointer::Cancel, 0, 0));
  r_.Queue(Ptr(pointer::Move, 6, 5));
  EXPECT_EQ(Kinds(&a, kAll), (std::vector<Kind>{pointer::Enter, pointer::Move, pointer::Cancel,
                                                pointer::Enter, pointer::Move}));
}

TEST_F(RouterTest, GrabCancelOrderIsBottommostFirst) {
  Widget w[3];
  const Kind k = pointer::Press | pointer::Drag | pointer::Cancel;
  Filter fs[] = {PF(&w[0], k), PF(&w[1], k), PF(&w[2], k)};
  while (r_.Event(fs)) {
  }
  Frame([&](op::Ops& o) {
    for (int i = 0; i < 3; i++) {
      pointer::PassStack ps = pointer::PassOp{}.Push(o);
      // Distinct offsets tell the receivers apart by local position.
      op::TransformStack t = op::Offset({i * 100, 0}).Push(o);
      Area(o, image::Rect(-1000, 0, 1000, 10), &w[i]);
      t.Pop();
      ps.Pop();
    }
  });
  r_.Queue(Ptr(pointer::Press, 500, 5));
  // w1 takes its press and grabs; the others have pulled nothing yet, so the
  // grab runs at once.
  auto own = r_.Event(std::span(&fs[1], 1));
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(std::get<pointer::Event>(*own).Position.X, 400);
  r_.Source().Execute(pointer::GrabCmd{&w[1], 0});
  // The other presses, topmost first (local positions tell them apart).
  std::vector<float> xs;
  for (int i = 0; i < 2; i++) {
    auto e = r_.Event(fs);
    ASSERT_TRUE(e.has_value());
    xs.push_back(std::get<pointer::Event>(*e).Position.X);
  }
  EXPECT_EQ(xs, (std::vector<float>{300, 500}));
  // Then the cancels, bottommost (w0) first: after one combined pull, w0 has
  // none left and w2 still has its own.
  auto first = r_.Event(fs);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<pointer::Event>(*first).Kind, pointer::Cancel);
  EXPECT_EQ(Kinds(&w[0], k), std::vector<Kind>{});
  EXPECT_EQ(Kinds(&w[2], k), std::vector<Kind>{pointer::Cancel});
  EXPECT_EQ(Kinds(&w[1], k), std::vector<Kind>{});
  // Later moves reach the grabbing handler alone, grabbed.
  r_.Queue(Ptr(pointer::Move, 510, 5));
  EXPECT_EQ(Kinds(&w[0], k), std::vector<Kind>{});
  std::vector<pointer::Event> drags = Drain({PF(&w[1], pointer::Drag)});
  ASSERT_EQ(drags.size(), 1u);
  EXPECT_EQ(drags[0].Priority, pointer::Grabbed);
}

TEST_F(RouterTest, ScrollIsSharedOutInHitOrder) {
  Widget outer, inner;
  auto filters = [&] {
    return std::vector<Filter>{
        pointer::Filter{.Target = &inner, .Kinds = pointer::Scroll, .ScrollY = {-30, 30}},
        pointer::Filter{.Target = &outer, .Kinds = pointer::Scroll, .ScrollY = {-200, 200}}};
  };
  struct Case {
    float scroll;
    std::vector<float> inner, outer;
  };
  const Case cases[] = {{100, {30}, {70}}, {20, {20}, {}}, {-250, {-30}, {-200}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scroll);
    std::vector<Filter> fs = filters();
    while (r_.Event(fs)) {
    }
    Frame([&](op::Ops& o) {
      op::clip::Stack s = op::clip::Rect(image::Rect(0, 0, 100, 100)).Push(o);
      event::Op(o, &outer);
      Area(o, image::Rect(0, 0, 50, 50), &inner);
      s.Pop();
    });
    pointer::Event e = Ptr(pointer::Scroll, 10, 10);
    e.Scroll = {0, c.scroll};
    r_.Queue(e);
    std::vector<float> gi, go;
    for (const pointer::Event& ev : Drain({fs[0]})) gi.push_back(ev.Scroll.Y);
    for (const pointer::Event& ev : Drain({fs[1]})) go.push_back(ev.Scroll.Y);
    EXPECT_EQ(gi, c.inner);
    EXPECT_EQ(go, c.outer);
  }
}

// A list as the scrolling layout builds it: a viewport clip, the list's
// scroll handler, and rows of 20 pixels moved up by the list's offset. The
// pointer stays still while the list scrolls under it: the row that comes
// under the pointer must be entered in the very layout that draws the list
// scrolled, so that the frame after it has nothing to change.
TEST_F(RouterTest, HoverFollowsAScrollInTheLayoutThatScrolls) {
  struct Case {
    const char* name;
    int offset;  // The list's offset before the scroll.
    float y;     // The pointer, still.
    float scroll;
    pointer::ScrollRange range;  // What the list can take.
    int before, after;           // The row under the pointer, -1 for none.
  };
  // clang-format off
  const Case cases[] = {
      {"a whole row down", 0, 30, 20, {-1000, 1000}, 1, 2},
      {"less than to the next row", 0, 30, 5, {-1000, 1000}, 1, 1},
      {"just onto the next row", 0, 38, 5, {-1000, 1000}, 1, 2},
      {"up", 20, 30, 20 * -1.0f, {-1000, 1000}, 2, 1},
      {"two rows, one taken by the end", 0, 30, 40, {0, 20}, 1, 2},
      {"nothing taken at the end", 0, 30, 20, {0, 0}, 1, 1},
      {"below the last row", 0, 95, 20, {-1000, 1000}, 4, -1},
  };
  // clang-format on
  constexpr int kRows = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    op::Ops ops;
    Widget list;
    Widget rows[kRows];
    int offset = c.offset;
    std::vector<bool> hovered(kRows, false);
    // One layout: the list takes its scroll, the rows take their enter and
    // leave events, then the frame is handed over; returns the number of
    // row events.
    auto layout = [&] {
      const Filter lf[] = {pointer::Filter{
          .Target = &list, .Kinds = pointer::Scroll, .ScrollX = {}, .ScrollY = c.range}};
      while (auto e = r.Event(lf)) {
        if (auto* pe = std::get_if<pointer::Event>(&*e)) offset += int(pe->Scroll.Y);
      }
      int n = 0;
      for (int i = 0; i < kRows; i++) {
        const Filter rf[] = {PF(&rows[i], pointer::Enter | pointer::Leave)};
        while (auto e = r.Event(rf)) {
          auto* pe = std::get_if<pointer::Event>(&*e);
          if (pe == nullptr) continue;
          n++;
          hovered[size_t(i)] = pe->Kind == pointer::Enter;
        }
      }
      ops.Reset();
      op::clip::Stack vp = op::clip::Rect(image::Rect(0, 0, 100, 100)).Push(ops);
      event::Op(ops, &list);
      for (int i = 0; i < kRows; i++) {
        op::TransformStack t = op::Offset({0, i * 20 - offset}).Push(ops);
        Area(ops, image::Rect(0, 0, 100, 20), &rows[i]);
        t.Pop();
      }
      vp.Pop();
      r.Frame(ops);
      return n;
    };
    auto under = [&] {
      std::vector<bool> want(kRows, false);
      if (c.after >= 0) want[size_t(c.after)] = true;
      return want;
    };
    layout();  // Declares the filters.
    r.Queue(Ptr(pointer::Move, 10, c.y, {}));
    layout();
    std::vector<bool> before(kRows, false);
    if (c.before >= 0) before[size_t(c.before)] = true;
    ASSERT_EQ(hovered, before);
    pointer::Event e = Ptr(pointer::Scroll, 10, c.y, {});
    e.Scroll = {0, c.scroll};
    r.Queue(e);
    layout();
    EXPECT_EQ(hovered, under()) << "offset " << offset;
    // The frame just handed over agrees: nothing more to draw.
    EXPECT_FALSE(r.WakeupTime().second);
    EXPECT_EQ(layout(), 0);
    EXPECT_EQ(hovered, under());
  }
}

// Two wheel steps before one layout: the second one is read against the
// list as the first leaves it, and a move after them too.
TEST_F(RouterTest, HoverFollowsScrollsQueuedTogether) {
  Widget list;
  Widget rows[4];
  const Filter lf[] = {pointer::Filter{
      .Target = &list, .Kinds = pointer::Scroll, .ScrollX = {}, .ScrollY = {-1000, 1000}}};
  auto build = [&](int offset) {
    Frame([&](op::Ops& o) {
      op::clip::Stack vp = op::clip::Rect(image::Rect(0, 0, 100, 100)).Push(o);
      event::Op(o, &list);
      for (int i = 0; i < 4; i++) {
        op::TransformStack t = op::Offset({0, i * 20 - offset}).Push(o);
        Area(o, image::Rect(0, 0, 100, 20), &rows[i]);
        t.Pop();
      }
      vp.Pop();
    });
  };
  const Kind hover = pointer::Enter | pointer::Leave;
  auto declare = [&] {
    while (r_.Event(lf)) {
    }
    for (const Widget& w : rows) Drain({PF(&w, hover)});
  };
  declare();
  build(0);
  r_.Queue(Ptr(pointer::Move, 10, 10, {}));
  for (int i = 0; i < 2; i++) {
    pointer::Event e = Ptr(pointer::Scroll, 10, 10, {});
    e.Scroll = {0, 20};
    r_.Queue(e);
  }
  r_.Queue(Ptr(pointer::Move, 10, 30, {}));
  std::vector<float> scrolls;
  for (const pointer::Event& ev : Drain({lf[0]})) scrolls.push_back(ev.Scroll.Y);
  EXPECT_EQ(scrolls, (std::vector<float>{20, 20}));
  EXPECT_EQ(Kinds(&rows[0], hover), (std::vector<Kind>{pointer::Enter, pointer::Leave}));
  EXPECT_EQ(Kinds(&rows[1], hover), (std::vector<Kind>{pointer::Enter, pointer::Leave}));
  EXPECT_EQ(Kinds(&rows[2], hover), (std::vector<Kind>{pointer::Enter, pointer::Leave}));
  // Offset 40 and the pointer at 30: the last row.
  EXPECT_EQ(Kinds(&rows[3], hover), std::vector<Kind>{pointer::Enter});
  build(40);
  for (const Widget& w : rows) EXPECT_EQ(Kinds(&w, hover), std::vector<Kind>{});
}

using transfer::testing::TrackedStream;

TEST_F(RouterTest, DragAndDropBetweenHandlers) {
  Widget src, dst, other;
  auto filters = [&](const char* dstType) {
    return std::vector<Filter>{
        PF(&src, pointer::Press | pointer::Drag), transfer::SourceFilter{&src, "text/plain"},
        transfer::TargetFilter{&dst, dstType}, transfer::TargetFilter{&other, "text/plain"}};
  };
  auto build = [&](op::Ops& o) {
    Area(o, image::Rect(0, 0, 10, 10), &src);
    Area(o, image::Rect(20, 0, 30, 10), &dst);
    Area(o, image::Rect(40, 0, 50, 10), &other);
  };
  auto pullAll = [&](const Filter& f) {
    std::vector<std::string> names;
    while (auto e = r_.Event(std::span(&f, 1))) {
      if (std::holds_alternative<transfer::InitiateEvent>(*e)) names.push_back("initiate");
      if (std::holds_alternative<transfer::CancelEvent>(*e)) names.push_back("cancel");
      if (auto* re = std::get_if<transfer::RequestEvent>(&*e))
        names.push_back("request " + re->Type);
      if (auto* de = std::get_if<transfer::DataEvent>(&*e)) {
        auto s = de->Open();
        names.push_back("data " + (s ? *transfer::ReadAll(*s) : std::string("none")));
        if (s) (void)s->Close();
      }
    }
    return names;
  };
  using V = std::vector<std::string>;
  {
    SCOPED_TRACE("dropped on a target that accepts none of the source's types");
    std::vector<Filter> fs = filters("image/png");
    while (r_.Event(fs)) {
    }
    Frame(build);
    r_.Queue(Ptr(pointer::Press, 5, 5));
    r_.Queue(Ptr(pointer::Move, 6, 5));
    r_.Queue(Ptr(pointer::Move, 25, 5));
    r_.Queue(Ptr(pointer::Release, 25, 5));
    EXPECT_EQ(pullAll(fs[1]), V{"cancel"});
    EXPECT_EQ(pullAll(fs[2]), V{});
    EXPECT_EQ(pullAll(fs[3]), (V{"initiate", "cancel"}));
  }
  {
    SCOPED_TRACE("dropped on an accepting target");
    std::vector<Filter> fs = filters("text/plain");
    while (r_.Event(fs)) {
    }
    Frame(build);
    r_.Queue(Ptr(pointer::Press, 5, 5));
    r_.Queue(Ptr(pointer::Move, 6, 5));
    r_.Queue(Ptr(pointer::Move, 25, 5));
    r_.Queue(Ptr(pointer::Release, 25, 5));
    auto req = r_.Event(std::span(&fs[1], 1));
    ASSERT_TRUE(req.has_value());
    ASSERT_TRUE(std::holds_alternative<transfer::RequestEvent>(*req));
    EXPECT_EQ(std::get<transfer::RequestEvent>(*req).Type, "text/plain");
    auto data = std::make_shared<TrackedStream>("hello");
    r_.Source().Execute(transfer::OfferCmd{&src, "text/plain", data});
    EXPECT_EQ(pullAll(fs[2]), (V{"initiate", "data hello", "cancel"}));
    EXPECT_EQ(pullAll(fs[1]), V{"cancel"});
    EXPECT_EQ(pullAll(fs[3]), (V{"initiate", "cancel"}));
    EXPECT_EQ(data->closed, 1);
  }
}

}  // namespace
}  // namespace toolkit::io::input
