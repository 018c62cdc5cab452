// Layouts through a real operation list: where each child lands and what
// constraints it was given.
#include "toolkit/layout/layout.h"

#include <gtest/gtest.h>

#include <deque>

#include "toolkit/layout/testing.h"

namespace toolkit::layout {
namespace {

using testing::Frame;
using testing::OffsetOf;
using testing::Probe;
using testing::Walk;

// Min.X 50 exceeds Max.X 40, so X comes out 40 whether the request is below or above the range; Y
// is clamped normally, 200 to 100.
TEST(Constraints, ConstrainLetsMaxWin) {
  const Constraints cs{{50, 0}, {40, 100}};
  EXPECT_EQ(cs.Constrain({10, 10}), image::Pt(40, 10));
  EXPECT_EQ(cs.Constrain({60, 200}), image::Pt(40, 100));
}

// With 1.5 pixels per dp and 2 per sp, halves round away from zero: 3 dp is 4.5 px and gives 5, -3
// dp gives -5, and 1.25 sp is 2.5 px and gives 3. A default Metric maps 7 dp to 7 px.
TEST(Context, DpAndSpRoundHalfAwayFromZero) {
  Context c;
  c.Metric = {1.5, 2};
  EXPECT_EQ(c.Dp(unit::Dp(3)), 5);  // 4.5
  EXPECT_EQ(c.Dp(unit::Dp(-3)), -5);
  EXPECT_EQ(c.Sp(unit::Sp(1.25)), 3);  // 2.5
  c.Metric = {};
  EXPECT_EQ(c.Dp(unit::Dp(7)), 7);
}

// Three rigid children 10 wide in a row with exactly 100 pixels.
TEST(Flex, SpacingModes) {
  // The expected x offsets of the three children for one spacing mode.
  struct Case {
    Spacing spacing;
    int x0, x1, x2;
  };
  // The three children leave 70 free pixels. SpaceSides puts 35 on each side. SpaceBetween splits
  // 70 into two gaps of 35, giving 0, 45, 90. SpaceAround gives each child 70 / 3 = 23, with half
  // of it, 11, before the first, giving 11, 44, 77. SpaceEvenly makes four gaps of 70 / 4 = 17,
  // giving 17, 44, 71.
  const Case cases[] = {
      {Spacing::SpaceEnd, 0, 10, 20},     {Spacing::SpaceStart, 70, 80, 90},
      {Spacing::SpaceSides, 35, 45, 55},  {Spacing::SpaceAround, 11, 44, 77},
      {Spacing::SpaceBetween, 0, 45, 90}, {Spacing::SpaceEvenly, 17, 44, 71},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.spacing));
    Frame f;
    Probe a{"a", {10, 5}}, b{"b", {10, 5}}, d{"c", {10, 5}};
    // Min and Max width are both 100, so the row is exactly 100 wide in every mode; its height is
    // the children's 5.
    Dimensions dims = Flex{.Spacing = c.spacing}.Layout(f.Context({{100, 0}, {100, 50}}),
                                                        {Rigid(a.W()), Rigid(b.W()), Rigid(d.W())});
    auto w = Walk(f.Ops);
    EXPECT_EQ(OffsetOf(w, "a"), image::Pt(c.x0, 0));
    EXPECT_EQ(OffsetOf(w, "b"), image::Pt(c.x1, 0));
    EXPECT_EQ(OffsetOf(w, "c"), image::Pt(c.x2, 0));
    EXPECT_EQ(dims.Size, image::Pt(100, 5));
  }
}

TEST(Flex, WeightsShareTheRoomLeft) {
  struct Case {
    const char* name;
    float w0, w1, w2, weightSum;
    int rigid;  // width of a leading rigid child
    int s0, s1, s2;
  };
  // Flexed shares in a 100-wide row. Thirds are 33.33 each, and the rounded sizes 33, 34, 33 still
  // add to 100. Weights 1:2:1 share the 80 left after a 20-wide rigid child as 20, 40, 20.
  // WeightSum 4 makes each weight worth 25 pixels, though the weights add to 2.
  const Case cases[] = {
      {"equal thirds round by the carried fraction", 1, 1, 1, 0, 0, 33, 34, 33},
      {"weights", 1, 2, 1, 0, 20, 20, 40, 20},
      {"weight sum larger than the weights", 1, 1, 0, 4, 0, 25, 25, 0},
      {"all weights zero", 0, 0, 0, 0, 0, 0, 0, 0},
      {"rigid child used all the room", 1, 1, 1, 0, 100, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f;
    Probe r{"r", {c.rigid, 5}};
    // Each flexed probe asks for 1000, so it takes its whole share. The checks that Min and Max
    // both equal the share show that a flexed child gets an exact main size.
    Probe p[3] = {Probe("p0", {1000, 5}), Probe("p1", {1000, 5}), Probe("p2", {1000, 5})};
    Flex{.WeightSum = c.weightSum}.Layout(
        f.Context({{0, 0}, {100, 50}}),
        {Rigid(r.W()), Flexed(c.w0, p[0].W()), Flexed(c.w1, p[1].W()), Flexed(c.w2, p[2].W())});
    const int want[3] = {c.s0, c.s1, c.s2};
    auto w = Walk(f.Ops);
    // The rigid child is clamped by the 100-pixel maximum, so the flexed ones start at its clamped
    // width.
    int x = std::min(c.rigid, 100);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(p[i].Seen.Min.X, want[i]) << i;
      EXPECT_EQ(p[i].Seen.Max.X, want[i]) << i;
      EXPECT_EQ(OffsetOf(w, p[i].Name).X, x) << i;
      x += want[i];
    }
  }
}

// The one gap is taken out before any child is measured. a may use 100 - 5 = 95 and takes 60. b
// may use 95 - 60 = 35 and is clamped to it, so b lands at 60 + 5.
TEST(Flex, RigidChildrenGetTheRoomLeftAndGapsCount) {
  Frame f;
  Probe a{"a", {60, 10}}, b{"b", {60, 10}};
  Dimensions d =
      Flex{.Gap = 5}.Layout(f.Context({{0, 0}, {100, 50}}), {Rigid(a.W()), Rigid(b.W())});
  EXPECT_EQ(a.Seen.Max.X, 95);
  EXPECT_EQ(b.Seen.Max.X, 35);
  auto w = Walk(f.Ops);
  EXPECT_EQ(OffsetOf(w, "b"), image::Pt(65, 0));
  EXPECT_EQ(d.Size, image::Pt(100, 10));  // 60 + 5 + 35
}

TEST(Flex, CrossAlignmentAndBaseline) {
  // a's baseline is 15 below its top and b's is 25. End and Baseline both move a down 10, and
  // Middle moves it by (30 - 20) / 2 = 5. In every case b stays at the top of the 30-high row, and
  // the row's baseline, 5, is b's.
  struct Case {
    Alignment align;
    int y0, y1;
    int baseline;
  };
  // Child a: 20 high, baseline 5 up from its bottom; b: 30 high, baseline 5.
  const Case cases[] = {
      {Alignment::Start, 0, 0, 30 - 25},
      {Alignment::End, 10, 0, 5},
      {Alignment::Middle, 5, 0, 5},
      {Alignment::Baseline, 10, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.align));
    Frame f;
    Probe a{"a", {10, 20}, 5}, b{"b", {10, 30}, 5};
    Dimensions d = Flex{.Alignment = c.align}.Layout(f.Context({{0, 0}, {100, 100}}),
                                                     {Rigid(a.W()), Rigid(b.W())});
    auto w = Walk(f.Ops);
    EXPECT_EQ(OffsetOf(w, "a"), image::Pt(0, c.y0));
    EXPECT_EQ(OffsetOf(w, "b"), image::Pt(10, c.y1));
    EXPECT_EQ(d.Size, image::Pt(20, 30));
    EXPECT_EQ(d.Baseline, c.baseline);
  }
  // A vertical flex places baseline-aligned children at cross offset 0.
  Frame f;
  // In a vertical flex the cross axis is x. b is 30 wide and a only 10, yet a is not moved across,
  // and the children stack down the main axis at 0 and 20.
  Probe a{"a", {10, 20}, 5}, b{"b", {30, 20}, 5};
  Flex{.Axis = Vertical, .Alignment = Alignment::Baseline}.Layout(f.Context({{0, 0}, {100, 100}}),
                                                                  {Rigid(a.W()), Rigid(b.W())});
  auto w = Walk(f.Ops);
  EXPECT_EQ(OffsetOf(w, "a"), image::Pt(0, 0));
  EXPECT_EQ(OffsetOf(w, "b"), image::Pt(0, 20));
}

// With no children the flex still honours the incoming minimum of 30 by 40.
TEST(Flex, NoChildrenTakesItsMinimum) {
  Frame f;
  Dimensions d = Flex{}.Layout(f.Context({{30, 40}, {100, 100}}), std::span<const FlexChild>{});
  EXPECT_EQ(d.Size, image::Pt(30, 40));
}

TEST(Flex, ManyChildren) {
  Frame f;
  // A deque is used because each Probe's widget holds the probe's address; push_back on a deque
  // leaves existing elements in place, while a vector may move them.
  std::deque<Probe> probes;
  std::vector<FlexChild> children;
  for (int i = 0; i < 70; i++) {
    probes.push_back(Probe("p" + std::to_string(i), {2, 3}));
    children.push_back(i % 2 ? Flexed(1, probes.back().W()) : Rigid(probes.back().W()));
  }
  Dimensions d = Flex{}.Layout(f.Context({{0, 0}, {1000, 10}}), children);
  auto w = Walk(f.Ops);
  // 35 rigid children of 2 take 70; 35 flexed share 930.
  int x = 0;
  for (int i = 0; i < 70; i++) {
    EXPECT_EQ(OffsetOf(w, probes[i].Name).X, x) << i;
    // Flexed children get an exact width, so the width each one saw is the width it took.
    x += i % 2 ? probes[i].Seen.Max.X : 2;
  }
  // 930 / 35 is about 26.6, so the last flexed child gets more than 20 whichever way the fractions
  // round.
  EXPECT_GT(probes[69].Seen.Max.X, 20);
  EXPECT_EQ(d.Size.X, x);
}

// Top 1, bottom 2, left 3, right 4, at one pixel per dp here. The child's maximum shrinks by 7
// across and 3 down to 93 by 57, while its minimum stays 50 by 50. It sits at (left, top) = (3,
// 1), the layout adds the insets back to make 100 by 60, and the baseline grows by the bottom
// inset from 3 to 5.
TEST(Inset, ShrinksConstraintsAndCollapses) {
  Frame f;
  Probe p{"p", {500, 500}, 3};
  Dimensions d = Inset{unit::Dp(1), unit::Dp(2), unit::Dp(3), unit::Dp(4)}.Layout(
      f.Context({{50, 50}, {100, 60}}), p.W());
  EXPECT_EQ(p.Seen, (Constraints{{50, 50}, {93, 57}}));
  EXPECT_EQ(OffsetOf(Walk(f.Ops), "p"), image::Pt(3, 1));
  EXPECT_EQ(d.Size, image::Pt(100, 60));
  EXPECT_EQ(d.Baseline, 5);

  // Left and right insets wider than the room: no horizontal inset at all.
  Probe q{"q", {5, 5}};
  // Calling Context again empties the operation list, so the next walk sees only q. With 60 pixels
  // of horizontal inset in a 40-wide room, the child's width range collapses to 0..0 and it sits
  // at x 0. The result is 0 wide despite the incoming minimum of 20, and 5 + 1 + 1 = 7 high.
  d = Inset{unit::Dp(1), unit::Dp(1), unit::Dp(30), unit::Dp(30)}.Layout(
      f.Context({{20, 0}, {40, 40}}), q.W());
  EXPECT_EQ(q.Seen, (Constraints{{0, 0}, {0, 38}}));
  EXPECT_EQ(OffsetOf(Walk(f.Ops), "q"), image::Pt(0, 1));
  EXPECT_EQ(d.Size, image::Pt(0, 7));
}

TEST(Direction, PositionsAndRelaxesTheMinimum) {
  struct Case {
    Direction d;
    image::Point at;
    Constraints seen;
  };
  const Constraints in{{100, 50}, {200, 200}};
  // The incoming minimum of 100 by 50 is kept across for N and S, kept down for E and W, and
  // dropped on both axes for the corners and Center. Positions fall within the 100 by 50 minimum:
  // E puts a 10 by 10 child at (100 - 10, (50 - 10) / 2) = (90, 20).
  const Case cases[] = {
      {Direction::NW, {0, 0}, {{0, 0}, {200, 200}}},
      {Direction::N, {45, 0}, {{100, 0}, {200, 200}}},
      {Direction::E, {90, 20}, {{0, 50}, {200, 200}}},
      {Direction::SE, {90, 40}, {{0, 0}, {200, 200}}},
      {Direction::S, {45, 40}, {{100, 0}, {200, 200}}},
      {Direction::W, {0, 20}, {{0, 50}, {200, 200}}},
      {Direction::Center, {45, 20}, {{0, 0}, {200, 200}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.d));
    Frame f;
    Probe p{"p", {10, 10}, 2};
    Dimensions d = Layout(c.d, f.Context(in), p.W());
    EXPECT_EQ(p.Seen, c.seen);
    // A child that was held to the minimum fills it.
    const image::Point sz = c.seen.Constrain({10, 10});
    const image::Point want = PositionIn(c.d, sz, {100, 50});
    EXPECT_EQ(OffsetOf(Walk(f.Ops), "p"), want);
    // Only a child that kept its 10 by 10 size is compared with the table. N and S widen it to
    // 100, and E and W make it 50 high, which moves it to the edge.
    if (sz == image::Pt(10, 10)) {
      EXPECT_EQ(want, c.at);
    }
    EXPECT_EQ(d.Size, image::Pt(100, 50));
    // The child's baseline is 2 up from its own bottom, measured here from the bottom of the
    // 50-high result. For NW the child ends at y 10, so the baseline is 2 + 50 - 10 - 0 = 42.
    EXPECT_EQ(d.Baseline, 2 + 50 - sz.Y - want.Y);
  }
}

TEST(Spacer, TakesItsSizeWithinConstraints) {
  Frame f;
  // A width of 10 dp is raised to the minimum of 20, and a height of 500 is cut to the maximum of
  // 100.
  Dimensions d = Spacer{unit::Dp(10), unit::Dp(500)}.Layout(f.Context({{20, 0}, {100, 100}}));
  EXPECT_EQ(d.Size, image::Pt(20, 100));
}

TEST(Stack, ExpandedChildrenCoverTheStackedOnesAndAlign) {
  Frame f;
  Probe a{"a", {30, 10}}, b{"b", {10, 40}, 4}, e{"e", {0, 0}};
  // Stacked a and b are measured first with no minimum; the expanded e then gets their largest
  // size, 30 by 40, as its minimum. SE puts each child against the bottom right of that 30 by 40:
  // a at (0, 40 - 10) and b at (30 - 10, 0). The result's baseline, 4, equals b's, whose bottom
  // meets the stack's.
  Dimensions d = Stack{Direction::SE}.Layout(f.Context({{0, 0}, {100, 100}}),
                                             {Stacked(a.W()), Expanded(e.W()), Stacked(b.W())});
  EXPECT_EQ(a.Seen, (Constraints{{0, 0}, {100, 100}}));
  EXPECT_EQ(e.Seen, (Constraints{{30, 40}, {100, 100}}));
  auto w = Walk(f.Ops);
  EXPECT_EQ(OffsetOf(w, "a"), image::Pt(0, 30));
  EXPECT_EQ(OffsetOf(w, "e"), image::Pt(0, 0));
  EXPECT_EQ(OffsetOf(w, "b"), image::Pt(20, 0));
  EXPECT_EQ(d.Size, image::Pt(30, 40));
  EXPECT_EQ(d.Baseline, 4);
  // Children are replayed in their given order.
  std::vector<std::string> order;
  // e is measured after b, yet it is replayed between a and b, in the order given.
  for (const auto& op : w) {
    if (!op.Label.empty()) order.push_back(op.Label);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "e", "b"}));
}

TEST(Background, PaintsFirstAndCentresTheWidget) {
  Frame f;
  Probe bg{"bg", {40, 30}}, w{"w", {20, 10}, 2};
  // The background's minimum is w's 20 by 10, so w is measured before the background but replayed
  // after it. w is centred at ((40 - 20) / 2, (30 - 10) / 2) = (10, 10), and its baseline of 2
  // becomes 2 + 10 = 12 from the bottom of the 40 by 30 result.
  Dimensions d = Background{}.Layout(f.Context({{0, 0}, {100, 100}}), bg.W(), w.W());
  EXPECT_EQ(bg.Seen.Min, image::Pt(20, 10));
  auto walk = Walk(f.Ops);
  std::vector<std::string> order;
  for (const auto& op : walk) {
    if (!op.Label.empty()) order.push_back(op.Label);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"bg", "w"}));
  EXPECT_EQ(OffsetOf(walk, "w"), image::Pt(10, 10));
  EXPECT_EQ(d.Size, image::Pt(40, 30));
  EXPECT_EQ(d.Baseline, 12);
}

}  // namespace
}  // namespace toolkit::layout
