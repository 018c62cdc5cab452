// Lists with scroll bars through a real router: the bar's size and place,
// clicks on its track and drags of its indicator.
#include "toolkit/widget/material/list.h"

#include <gtest/gtest.h>

#include "toolkit/internal/ops/ops.h"
#include "toolkit/layout/testing.h"

namespace toolkit::widget::material {
namespace {

using namespace std::chrono_literals;
namespace iops = ::toolkit::internal::ops;
namespace pointer = io::pointer;

struct Fixture {
  Theme th = NewTheme();
  layout::testing::Frame f;
  widget::List list;
  std::vector<layout::testing::WalkedOp> walk;
  int rows = 20;

  layout::Dimensions Frame() {
    f.Now += 10ms;
    layout::Context gtx = f.Context({{0, 0}, {200, 100}});
    layout::Dimensions d = List(th, list).Layout(gtx, rows, [](layout::Context gtx, int) {
      return layout::Dimensions{gtx.Constraints.Constrain({1000, 20})};
    });
    f.Submit();
    walk = layout::testing::Walk(f.Ops);
    return d;
  }
  void Ptr(pointer::Kind k, float x, float y, std::chrono::nanoseconds t = 0ns,
           io::key::Modifiers mods = {}) {
    pointer::Event e;
    // A move with the button held is a drag.
    e.Kind = k == pointer::Drag ? pointer::Move : k;
    e.Position = {x, y};
    e.Time = t;
    e.Modifiers = mods;
    e.Buttons =
        k == pointer::Release || k == pointer::Move ? pointer::Buttons{} : pointer::ButtonPrimary;
    f.Router.Queue(e);
  }
  void Click(float x, float y, std::chrono::nanoseconds t = 0ns, io::key::Modifiers mods = {}) {
    Ptr(pointer::Press, x, y, t, mods);
    Ptr(pointer::Release, x, y, t, mods);
  }
  // The filled rounded indicator: its clip and the colour before it.
  std::pair<layout::testing::WalkedOp, image::NRGBA> Indicator() const {
    for (size_t i = 0; i < walk.size(); i++) {
      if (walk[i].Code != iops::OpClip || walk[i].Clip.Dx() != 6) continue;
      for (size_t j = i + 1; j < walk.size(); j++) {
        if (walk[j].Code == iops::OpColor) return {walk[i], walk[j].Color};
      }
    }
    ADD_FAILURE() << "no indicator";
    return {};
  }
};

TEST(ListStyle, BarAtTheRightEdgeWithAMinimumLength) {
  Fixture x;
  layout::Dimensions d = x.Frame();
  EXPECT_EQ(d.Size, image::Pt(200, 100));
  auto [ind, color] = x.Indicator();
  // A quarter of a 96-pixel track is 24, less than the finger size 38.
  EXPECT_EQ(ind.Clip.Size(), image::Pt(6, 38));
  EXPECT_EQ(ind.Offset(), image::Pt(192, 2));
  EXPECT_EQ(color, (image::NRGBA{0, 0, 0, 150}));
  // The list itself was narrowed by the bar's 10 pixels.
  EXPECT_EQ(x.list.Position.Length, 400);
}

TEST(ListStyle, IndicatorNearTheEndEndsAtTheTrackEnd) {
  Fixture x;
  x.Frame();
  x.list.Position.First = 14;
  x.Frame();
  auto [ind, color] = x.Indicator();
  EXPECT_EQ(ind.Offset(), image::Pt(192, 2 + 96 - 38));
}

TEST(ListStyle, ContentThatFitsGetsNoBarButItsRoom) {
  Fixture x;
  x.rows = 3;
  layout::Dimensions d = x.Frame();
  EXPECT_EQ(d.Size, image::Pt(200, 60));
  for (const auto& op : x.walk) EXPECT_FALSE(op.Code == iops::OpClip && op.Clip.Dx() == 6);
}

TEST(ListStyle, TrackClicks) {
  struct Case {
    const char* name;
    float y;
    io::key::Modifiers mods;
    int first;
  };
  const Case cases[] = {
      {"below the indicator: centred, but not past the end", 90, {}, 15},
      {"at a third", 40, {}, 5},
      {"on the indicator", 20, {}, 0},
      {"with a modifier", 90, io::key::ModShift, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture x;
    x.Frame();
    (void)x.f.Router.WakeupTime();
    x.Click(195, c.y, 1s, c.mods);
    x.Frame();
    EXPECT_EQ(x.list.Position.First, c.first);
    // The click was taken after the list was laid out: a scroll asks for the
    // frame that shows it, and only a scroll does.
    const auto [at, wanted] = x.f.Router.WakeupTime();
    EXPECT_EQ(wanted, c.first != 0);
    if (wanted) {
      EXPECT_EQ(at, std::chrono::steady_clock::time_point{});
    }
  }
  // The second click of a double click does not count.
  Fixture x;
  x.Frame();
  x.Click(195, 40, 1s);
  x.Click(195, 90, 1s + 50ms);
  x.Frame();
  EXPECT_EQ(x.list.Position.First, 5);
}

TEST(ListStyle, DragTheIndicator) {
  Fixture x;
  x.Frame();
  x.Ptr(pointer::Move, 195, 10);
  x.Frame();
  EXPECT_EQ(x.Indicator().second, (image::NRGBA{0, 0, 0, 200}));
  x.Ptr(pointer::Press, 195, 10);
  x.Ptr(pointer::Drag, 195, 12);
  x.Ptr(pointer::Drag, 195, 62);
  x.Frame();
  // Half the track: half the list.
  EXPECT_EQ(x.list.Position.First, 10);
  // Past the end the list stops; coming back starts only after the overshoot.
  x.Ptr(pointer::Drag, 195, 200);
  x.Frame();
  EXPECT_EQ(x.list.Position.First, 15);
  x.Ptr(pointer::Drag, 195, 150);
  x.Frame();
  EXPECT_EQ(x.list.Position.First, 15);
  // The first overshoot left the drag position at 87 pixels.
  x.Ptr(pointer::Drag, 195, 88);
  x.Frame();
  EXPECT_EQ(x.list.Position.First, 15);
  x.Ptr(pointer::Drag, 195, 80);
  x.Frame();
  // Back by 0.07 of the list: 28 pixels.
  EXPECT_EQ(x.list.Position.First * 20 + x.list.Position.Offset, 300 - 28);
  x.Ptr(pointer::Release, 195, 90);
  x.Frame();
  EXPECT_FALSE(x.list.Scrollbar::Dragging());
}

TEST(ListStyle, DragStartedOffTheIndicatorJumpsThere) {
  Fixture x;
  x.Frame();
  x.Ptr(pointer::Press, 195, 60);
  x.Ptr(pointer::Drag, 195, 62);
  x.Frame();
  // Centred on 0.62: start 0.495, 9.9 elements.
  EXPECT_EQ(x.list.Position.First, 9);
}

TEST(FromListPosition, SpreadsTheEstimateError) {
  struct Case {
    layout::Position pos;
    int n, size;
    float start, end;
  };
  // clang-format off
  const Case cases[] = {
      {{.First = 0, .Offset = 0, .OffsetLast = 0, .Count = 5, .Length = 400}, 20, 100, 0, 0.25},
      {{.First = 10, .Offset = 0, .OffsetLast = 0, .Count = 5, .Length = 400}, 20, 100, 0.5, 0.75},
      // Estimated 0.2 visible, truly 0.25: the 0.05 goes half to each end.
      {{.First = 8, .Offset = 0, .OffsetLast = -20, .Count = 5, .Length = 400}, 20, 100, 0.4 - 0.025,
       0.6 + 0.025},
      {{.Length = 0}, 0, 100, 0, 1},
  };
  // clang-format on
  for (const Case& c : cases) {
    auto [s, e] = fromListPosition(c.pos, c.n, c.size);
    EXPECT_NEAR(s, c.start, 1e-6);
    EXPECT_NEAR(e, c.end, 1e-6);
  }
}

}  // namespace
}  // namespace toolkit::widget::material
