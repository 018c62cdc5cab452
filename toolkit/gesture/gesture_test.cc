// Gesture detectors driven through a real Router.
#include "toolkit/gesture/gesture.h"

#include <gtest/gtest.h>

#include <functional>

#include "toolkit/io/event/op.h"
#include "toolkit/op/clip/clip.h"

namespace toolkit::gesture {
namespace {

using namespace std::chrono_literals;
namespace pointer = io::pointer;
using Clock = std::chrono::steady_clock;

// Drives the detectors through a real Router. A test queues pointer events on r_, then lays out,
// which drains each detector's events with Update before recording the next frame. Queued events
// are routed against the areas of the frame last given to the router, so each test lays out once
// before queueing anything.
class GestureTest : public ::testing::Test {
 protected:
  // Records the frame: each detector's Add under its rectangle.
  void Frame(const std::vector<std::pair<image::Rectangle, std::function<void(op::Ops&)>>>& areas) {
    ops_.Reset();
    for (const auto& [r, add] : areas) {
      // Each area gets its own clip and pass op. The pass op lets a pointer event reach areas
      // under it as well, which the drag test needs so that its Click shares the press.
      op::clip::Stack s = op::clip::Rect(r).Push(ops_);
      pointer::PassStack ps = pointer::PassOp{}.Push(ops_);
      add(ops_);
      ps.Pop();
      s.Pop();
    }
    r_.Frame(ops_);
  }

  static pointer::Event Ptr(pointer::Kind k, float x, float y, std::chrono::nanoseconds t = 0ns,
                            pointer::Source src = pointer::Mouse,
                            pointer::Buttons b = pointer::ButtonPrimary) {
    pointer::Event e;
    e.Kind = k;
    e.Position = {x, y};
    e.Time = t;
    e.Source = src;
    // A release carries no buttons; every other kind carries b, the primary button unless given.
    e.Buttons = k == pointer::Release ? pointer::Buttons{} : b;
    return e;
  }

  io::input::Source Src() { return r_.Source(); }

  op::Ops ops_;
  io::input::Router r_;
};

// Positions such as (200, 10) or (300, 10) in the tests lie outside this area.
const image::Rectangle kArea = image::Rect(0, 0, 100, 100);

// ---- click ----

class ClickTest : public GestureTest {
 protected:
  std::vector<ClickEvent> Layout() {
    std::vector<ClickEvent> out;
    while (auto e = click_.Update(Src())) out.push_back(*e);
    Frame({{kArea, [&](op::Ops& o) { click_.Add(o); }}});
    return out;
  }
  Click click_;
};

TEST_F(ClickTest, ClickCounts) {
  struct Case {
    std::chrono::milliseconds gap;
    int64_t second;
  };
  // Two press-release pairs per case. Presses 150 ms apart form a series, so the second press
  // counts 2; presses 250 ms apart start over at 1. The two gaps sit on either side of the 200 ms
  // limit in ClickEvent.
  for (const Case& c : {Case{150ms, 2}, Case{250ms, 1}}) {
    SCOPED_TRACE(c.gap.count());
    // A new detector per case, so the previous case's presses don't extend the series.
    Click fresh;
    click_ = fresh;
    Layout();
    const auto t0 = std::chrono::nanoseconds(10s);
    for (auto t : {t0, t0 + c.gap}) {
      r_.Queue(Ptr(pointer::Press, 10, 10, t));
      r_.Queue(Ptr(pointer::Release, 10, 10, t + 50ms));
    }
    std::vector<ClickEvent> got = Layout();
    // Expected order is press, click, press, click; the second click reports the same count as the
    // second press.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].Kind, KindPress);
    EXPECT_EQ(got[0].NumClicks, 1);
    EXPECT_EQ(got[1].Kind, KindClick);
    EXPECT_EQ(got[1].Position, image::Pt(10, 10));
    EXPECT_EQ(got[2].Kind, KindPress);
    EXPECT_EQ(got[2].NumClicks, c.second);
    EXPECT_EQ(got[3].NumClicks, c.second);
  }
}

TEST_F(ClickTest, OnlyThePrimaryButtonClicks) {
  Layout();
  // Neither a secondary press nor primary together with secondary yields any event.
  for (auto b : {pointer::ButtonSecondary, pointer::ButtonPrimary | pointer::ButtonSecondary}) {
    r_.Queue(Ptr(pointer::Press, 10, 10, 1s, pointer::Mouse, b));
    r_.Queue(Ptr(pointer::Release, 10, 10, 1s));
  }
  EXPECT_TRUE(Layout().empty());
  // A touch press needs no button.
  r_.Queue(Ptr(pointer::Press, 10, 10, 2s, pointer::Touch, pointer::Buttons{}));
  r_.Queue(Ptr(pointer::Release, 10, 10, 2s, pointer::Touch));
  std::vector<ClickEvent> got = Layout();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Kind, KindClick);
  EXPECT_EQ(got[1].Source, pointer::Touch);
}

TEST_F(ClickTest, LeavingOrCancellingEndsInCancel) {
  Layout();
  r_.Queue(Ptr(pointer::Move, 10, 10));
  r_.Queue(Ptr(pointer::Press, 10, 10, 1s));
  r_.Queue(Ptr(pointer::Move, 200, 10));  // out of the area: Leave
  r_.Queue(Ptr(pointer::Release, 200, 10, 2s));
  // The release outside the area gives no click: only the press and the cancel from leaving
  // arrive.
  std::vector<ClickEvent> got = Layout();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Kind, KindCancel);
  EXPECT_FALSE(click_.Hovered());
  // The window cancels the pointer while pressed.
  r_.Queue(Ptr(pointer::Move, 10, 10));
  r_.Queue(Ptr(pointer::Press, 10, 10, 5s));
  r_.Queue(Ptr(pointer::Cancel, 0, 0));
  got = Layout();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Kind, KindCancel);
  EXPECT_FALSE(click_.Pressed());
}

TEST_F(ClickTest, Hover) {
  Layout();
  r_.Queue(Ptr(pointer::Move, 10, 10));
  Layout();
  EXPECT_TRUE(click_.Hovered());
  r_.Queue(Ptr(pointer::Move, 300, 10));
  Layout();
  EXPECT_FALSE(click_.Hovered());
}

TEST(ClickKind, String) {
  EXPECT_EQ(String(KindClick), "KindClick");
  // 3 is none of the three defined kinds, so String stops the process with a message containing
  // invalid ClickKind.
  EXPECT_DEATH(String(ClickKind(3)), "invalid ClickKind");
}

// ---- drag ----

TEST_F(GestureTest, DragGrabsPastTheSlop) {
  Drag drag;
  Click under;  // shares the pointer until the drag grabs it
  std::vector<pointer::Event> got;
  int cancels = 0;
  auto layout = [&] {
    while (auto e = drag.Update({}, Src(), Horizontal)) got.push_back(*e);
    while (auto e = under.Update(Src())) cancels += e->Kind == KindCancel;
    Frame({{kArea, [&](op::Ops& o) { under.Add(o); }}, {kArea, [&](op::Ops& o) { drag.Add(o); }}});
  };
  layout();
  r_.Queue(Ptr(pointer::Press, 10, 10));
  r_.Queue(Ptr(pointer::Move, 12, 11));  // 2.2 px: within the slop of 3
  layout();
  EXPECT_EQ(cancels, 0);
  // This is 4 px from the press along the horizontal axis, past the slop, so the drag grabs the
  // pointer and the Click below it gets a cancel.
  r_.Queue(Ptr(pointer::Move, 14, 30));  // 4 px along the axis
  layout();
  EXPECT_EQ(cancels, 1);
  r_.Queue(Ptr(pointer::Move, 16, 30));
  r_.Queue(Ptr(pointer::Release, 16, 30));
  layout();
  // The five events are the press, drags to x 12, 14 and 16, and the release. The move that passes
  // the slop still arrives shared; the grab shows from the next event.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].Kind, pointer::Press);
  EXPECT_EQ(got[1].Kind, pointer::Drag);
  EXPECT_EQ(got[1].Position, (f32::Point{12, 10}));  // held on the axis
  EXPECT_EQ(got[2].Position, (f32::Point{14, 10}));
  EXPECT_EQ(got[2].Priority, pointer::Shared);
  EXPECT_EQ(got[3].Priority, pointer::Grabbed);
  EXPECT_EQ(got[4].Kind, pointer::Release);
  EXPECT_FALSE(drag.Dragging());
}

// ---- scroll ----

class ScrollTest : public GestureTest {
 protected:
  // Update runs before the frame is recorded, as in ClickTest, so it returns the distance from
  // events routed since the previous layout. No horizontal range is given; the vertical range is
  // ±10000.
  int Layout(Clock::time_point t, Axis axis = Vertical) {
    int d = scroll_.Update({}, Src(), t, axis, {}, {-10000, 10000});
    Frame({{kArea, [&](op::Ops& o) { scroll_.Add(o); }}});
    return d;
  }
  Scroll scroll_;
  const Clock::time_point t0_ = Clock::time_point{} + 100s;
};

TEST_F(ScrollTest, WheelRemaindersCarryOver) {
  Layout(t0_);
  std::vector<int> got;
  // Traced from the expected values: 0.4 gives 0 and keeps 0.4. Adding 0.7 makes 1.1, giving 1 and
  // keeping about 0.1. Adding -1.6 makes about -1.5, giving -1.
  for (float amount : {0.4f, 0.7f, -1.6f}) {
    pointer::Event e = Ptr(pointer::Scroll, 10, 10);
    e.Scroll = {0, amount};
    r_.Queue(e);
    got.push_back(Layout(t0_));
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, -1}));
}

TEST_F(ScrollTest, ShortTouchDragScrollsNothing) {
  Layout(t0_);
  // A 2 px touch drag upward, from y 50 to 48; upward is a positive distance.
  r_.Queue(Ptr(pointer::Press, 10, 50, 0ms, pointer::Touch));
  r_.Queue(Ptr(pointer::Move, 10, 48, 10ms, pointer::Touch));
  r_.Queue(Ptr(pointer::Release, 10, 48, 20ms, pointer::Touch));
  EXPECT_EQ(Layout(t0_), 2);  // alone under the pointer: already grabbed
  // The release leaves no fling: later frames add nothing and the state is idle.
  EXPECT_EQ(Layout(t0_ + 1s), 0);
  EXPECT_EQ(scroll_.State(), ScrollState::StateIdle);
}

TEST_F(ScrollTest, TouchDragFlings) {
  Layout(t0_);
  // Upward at 1000 px/s: positive scroll distances.
  r_.Queue(Ptr(pointer::Press, 10, 90, 0ms, pointer::Touch));
  // Five moves of 10 px, one every 10 ms, from y 90 to 40; the first layout returns the whole 50
  // px drag.
  for (int i = 1; i <= 5; i++) {
    r_.Queue(Ptr(pointer::Move, 10, float(90 - 10 * i), std::chrono::milliseconds(10 * i),
                 pointer::Touch));
  }
  r_.Queue(Ptr(pointer::Release, 10, 40, 50ms, pointer::Touch));
  EXPECT_EQ(Layout(t0_), 50);
  EXPECT_EQ(scroll_.State(), ScrollState::StateFlinging);
  // A zero time point with true is the immediate redraw Update asks for while flinging.
  EXPECT_EQ(r_.WakeupTime(), std::make_pair(Clock::time_point{}, true));
  int total = 0;
  auto t = t0_;
  // One frame every 16 ms until the fling ends; the 5 s assert stops a fling that never ends.
  while (scroll_.State() == ScrollState::StateFlinging) {
    t += 16ms;
    int d = Layout(t);
    EXPECT_GE(d, 0);
    total += d;
    ASSERT_LT(t - t0_, 5s);
  }
  // 1000 / 4.2 = 238.1, less the last quarter pixel the fling never reaches
  // before its velocity drops below 1.
  EXPECT_EQ(total, 237);
  // A later mouse click with the same pointer id does not fling the old
  // drag again.
  r_.Queue(Ptr(pointer::Press, 10, 50, 1s));
  r_.Queue(Ptr(pointer::Release, 10, 50, 1s));
  EXPECT_EQ(Layout(t + 1s), 0);
  EXPECT_EQ(scroll_.State(), ScrollState::StateIdle);
}

TEST_F(ScrollTest, MousePressesStartNoDrag) {
  Layout(t0_);
  // A mouse press and a 50 px move yield no scroll: unlike the touch tests, no drag starts.
  r_.Queue(Ptr(pointer::Press, 10, 100));
  r_.Queue(Ptr(pointer::Move, 10, 50));
  EXPECT_EQ(Layout(t0_), 0);
  EXPECT_EQ(scroll_.State(), ScrollState::StateIdle);
}

}  // namespace
}  // namespace toolkit::gesture
