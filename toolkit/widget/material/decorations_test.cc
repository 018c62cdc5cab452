// The title bar through a real router: the buttons shown and the actions
// their clicks report.
#include "toolkit/widget/material/decorations.h"

#include <gtest/gtest.h>

#include "toolkit/internal/ops/ops.h"
#include "toolkit/layout/testing.h"
#include "toolkit/widget/material/testing.h"

namespace toolkit::widget::material {
namespace {

using namespace std::chrono_literals;
namespace iops = ::toolkit::internal::ops;
namespace system = io::system;
namespace pointer = io::pointer;

struct Fixture {
  Theme th = testing::BuiltinTheme();
  layout::testing::Frame f;
  widget::Decorations deco;
  std::vector<layout::testing::WalkedOp> walk;

  // Runs one frame at the given width. It reads through Update the clicks queued since the last
  // frame, then lays the bar out and collects its operations.
  std::pair<layout::Dimensions, system::Action> Frame(system::Action actions, int width = 300) {
    f.Now += 10ms;
    layout::Context gtx = f.Context({{0, 0}, {width, 200}});
    const system::Action clicked = deco.Update(gtx);
    layout::Dimensions d = Decorations(th, deco, actions, "Title").Layout(gtx);
    f.Submit();
    walk = layout::testing::Walk(f.Ops);
    return {d, clicked};
  }
  // The window actions marked in the list, in order.
  std::vector<int> Marked() const {
    std::vector<int> out;
    for (const auto& op : walk) {
      if (op.Code == iops::OpActionInput) out.push_back(op.Byte);
    }
    return out;
  }
  // The offset of the operation marking action a, used as that button's top-left corner.
  image::Point OriginOf(system::Action a) const {
    for (const auto& op : walk) {
      if (op.Code == iops::OpActionInput && op.Byte == uint8_t(uint64_t(a))) return op.Offset();
    }
    ADD_FAILURE() << "no action " << uint64_t(a);
    return {};
  }
  // Queues a primary press and release at p; the next Frame's Update reports the click.
  void Click(image::Point p) {
    for (pointer::Kind k : {pointer::Press, pointer::Release}) {
      pointer::Event e;
      e.Kind = k;
      e.Position = {float(p.X), float(p.Y)};
      e.Buttons = k == pointer::Press ? pointer::ButtonPrimary : pointer::Buttons{};
      f.Router.Queue(e);
    }
  }
};

const system::Action kAll = system::ActionMinimize | system::ActionMaximize | system::ActionClose;

TEST(Decorations, MeasuredEmpty) {
  Fixture x;
  x.f.Context({});
  layout::Context gtx = x.f.Context({{0, 0}, {0, 200}});
  layout::Dimensions d = Decorations(x.th, x.deco, {}, "").Layout(gtx);
  layout::Dimensions label = Body1(x.th, "").Layout(x.f.Context({{0, 0}, {0, 200}}));
  // With zero width, no actions and an empty title, the bar is 0 wide and as tall as a label plus
  // 10 dp of inset above and below, 20 in this test.
  EXPECT_EQ(d.Size, image::Pt(0, label.Size.Y + 20));
}

TEST(Decorations, ShowsTheOfferedButtonsAndReportsClicks) {
  Fixture x;
  auto [d, none] = x.Frame(kAll);
  EXPECT_EQ(none, system::Action{});
  // The flexed title fills the width.
  EXPECT_EQ(d.Size.X, 300);
  EXPECT_EQ(x.Marked(), (std::vector<int>{128, 1, 2, 64}));
  // Buttons of 40 pixels at the right end, left to right.
  EXPECT_EQ(x.OriginOf(system::ActionMinimize).X, 180);
  EXPECT_EQ(x.OriginOf(system::ActionMaximize).X, 220);
  EXPECT_EQ(x.OriginOf(system::ActionClose).X, 260);
  // The background first, in ContrastBg.
  auto colors = layout::testing::OfCode(x.walk, iops::OpColor);
  ASSERT_FALSE(colors.empty());
  EXPECT_EQ(colors[0].Color, x.th.Palette.ContrastBg);

  x.Click(x.OriginOf(system::ActionClose).Add({10, 10}));
  // This frame reports the close click; the next must not report it again.
  x.Frame(kAll);
  EXPECT_EQ(x.Frame(kAll).second, system::Action{});
  x.Click(x.OriginOf(system::ActionClose).Add({10, 10}));
  // Two clicks before one frame are reported together as one mask.
  x.Click(x.OriginOf(system::ActionMinimize).Add({10, 10}));
  EXPECT_EQ(x.Frame(kAll).second, system::ActionClose | system::ActionMinimize);
}

TEST(Decorations, MaximizedWindowOffersRestore) {
  Fixture x;
  x.Frame(kAll);
  const size_t plainOps = x.walk.size();
  x.deco.Maximized = true;
  x.Frame(kAll);
  // The restore icon strokes two rectangles instead of a stroke and a fill.
  EXPECT_NE(x.walk.size(), plainOps);
  // While maximised, the maximize button reports Unmaximize.
  x.Click(x.OriginOf(system::ActionMaximize).Add({10, 10}));
  EXPECT_EQ(x.Frame(kAll).second, system::ActionUnmaximize);
  x.deco.Maximized = false;
  // The button keeps its place, so the old origin still hits it.
  x.Click(x.OriginOf(system::ActionMaximize).Add({10, 10}));
  EXPECT_EQ(x.Frame(kAll).second, system::ActionMaximize);
}

TEST(Decorations, UnmaximizeAloneShowsNoButton) {
  Fixture x;
  x.Frame(system::ActionUnmaximize | system::ActionFullscreen);
  // Neither action has an icon, so only the title's mark remains.
  EXPECT_EQ(x.Marked(), (std::vector<int>{128}));
}

// deco.Clickable accepts exactly one action bit: none or several end the process with code 2.
TEST(DecorationsDeathTest, ClickableOfSeveralActionsStops) {
  widget::Decorations deco;
  EXPECT_EXIT(deco.Clickable(system::ActionMinimize | system::ActionClose),
              ::testing::ExitedWithCode(2), "not a single action");
  EXPECT_EXIT(deco.Clickable(system::Action{}), ::testing::ExitedWithCode(2),
              "not a single action");
}

}  // namespace
}  // namespace toolkit::widget::material
