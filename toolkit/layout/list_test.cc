// The scrolling list through a real router: which elements are laid out,
// where they land, and how scrolling moves them.
#include "toolkit/layout/list.h"

#include <gtest/gtest.h>

#include <set>

#include "toolkit/io/semantic/semantic.h"
#include "toolkit/layout/testing.h"

namespace toolkit::layout {
namespace {

using testing::Frame;
using testing::OffsetOf;
using testing::Walk;

// A list of n elements of size main × 10, recording which were laid out.
struct Fixture {
  Frame f;
  List list;
  std::set<int> laidOut;
  int mainSize = 30;

  Dimensions Layout(int n, Constraints cs = {{0, 0}, {50, 100}}) {
    laidOut.clear();
    Context gtx = f.Context(cs);
    // Each element records its index and labels itself e followed by its index so Walk can find
    // where it was replayed; it is mainSize long on the list's axis and 10 across.
    Dimensions d = list.Layout(gtx, n, [&](Context c, int i) {
      laidOut.insert(i);
      io::semantic::LabelOp{"e" + std::to_string(i)}.Add(*c.Ops);
      return Dimensions{Convert(list.Axis, {mainSize, 10})};
    });
    f.Submit();
    return d;
  }
};

// Ten 30-pixel elements in a 100-high list: elements 0 to 3 show, with the fourth ending at 120,
// and element 4 is laid out beyond. The list is as wide as its widest element, 10, and as high as
// its maximum, 100.
TEST(List, LaysOutOnlyTheVisibleElementsAndOneBeyond) {
  Fixture x;
  Dimensions d = x.Layout(10);
  EXPECT_EQ(x.laidOut, (std::set<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(x.list.Position.Count, 4);
  EXPECT_EQ(x.list.Position.OffsetLast, -20);
  EXPECT_EQ(x.list.Position.Length, 300);
  EXPECT_TRUE(x.list.Position.BeforeEnd);
  EXPECT_EQ(d.Size, image::Pt(10, 100));
  auto w = Walk(x.f.Ops);
  for (int i = 0; i < 5; i++) EXPECT_EQ(OffsetOf(w, "e" + std::to_string(i)), image::Pt(0, 30 * i));
}

TEST(List, WheelScrollMovesTheElements) {
  Fixture x;
  x.Layout(10);
  io::pointer::Event e;
  e.Kind = io::pointer::Scroll;
  e.Position = {5, 50};
  // A 45-pixel wheel scroll at a point inside the list.
  e.Scroll = {0, 45};
  x.f.Router.Queue(e);
  x.Layout(10);
  EXPECT_EQ(x.list.Position.First, 1);
  EXPECT_EQ(x.list.Position.Offset, 15);
  // Element 0 stays laid out just before the viewport.
  EXPECT_EQ(x.laidOut, (std::set<int>{0, 1, 2, 3, 4, 5}));
  auto w = Walk(x.f.Ops);
  EXPECT_EQ(OffsetOf(w, "e0"), image::Pt(0, -45));
  EXPECT_EQ(OffsetOf(w, "e1"), image::Pt(0, -15));
  EXPECT_EQ(OffsetOf(w, "e4"), image::Pt(0, 75));

  // Scrolling past the end stops at the end: 300 - 100.
  e.Scroll = {0, 1000};
  x.f.Router.Queue(e);
  x.Layout(10);
  // First * 30 + Offset is the scrolled distance. It is brought back to 300 - 100 so that e9 ends
  // at the viewport's end, at 270 - 200 = 70.
  EXPECT_EQ(x.list.Position.First * 30 + x.list.Position.Offset, 200);
  EXPECT_FALSE(x.list.Position.BeforeEnd);
  EXPECT_EQ(OffsetOf(Walk(x.f.Ops), "e9"), image::Pt(0, 70));
}

TEST(List, HorizontalListWithGap) {
  // Three 30-pixel elements with a gap of 5 across sit at 0, 35 and 70 and end at 100, which is
  // less than the 200 maximum and becomes the list's width. All are 10 high, so Middle leaves them
  // at cross 0.
  Fixture x;
  x.list.Axis = Horizontal;
  x.list.Gap = 5;
  x.list.Alignment = Alignment::Middle;
  Dimensions d = x.Layout(3, {{0, 0}, {200, 40}});
  auto w = Walk(x.f.Ops);
  EXPECT_EQ(OffsetOf(w, "e1"), image::Pt(35, 0));
  EXPECT_EQ(OffsetOf(w, "e2"), image::Pt(70, 0));
  EXPECT_EQ(d.Size, image::Pt(100, 10));
  EXPECT_EQ(x.list.Position.Length, 100);
}

TEST(List, ScrollToEndAnchorsAtTheEnd) {
  // Three 20-pixel elements fill only 60 of 100, so the anchor pushes them 40 toward the end. With
  // twenty elements, the last five fill the viewport exactly: First is 15 and e19 ends at 100.
  Fixture x;
  x.list.ScrollToEnd = true;
  x.mainSize = 20;
  x.Layout(3);
  auto w = Walk(x.f.Ops);
  EXPECT_EQ(OffsetOf(w, "e0"), image::Pt(0, 40));
  EXPECT_EQ(OffsetOf(w, "e2"), image::Pt(0, 80));
  // A longer list shows its last elements.
  x.Layout(20);
  EXPECT_EQ(x.list.Position.First, 15);
  EXPECT_EQ(OffsetOf(Walk(x.f.Ops), "e19"), image::Pt(0, 80));
  EXPECT_FALSE(x.list.Position.BeforeEnd);
}

TEST(List, ScrollByElements) {
  // After layout, Length is 300 over 10 elements, so 2.5 moves two elements and 15 pixels. Element
  // 2 is then 15 pixels out of view, so e3 starts at 30 - 15 = 15.
  Fixture x;
  x.Layout(10);
  x.list.ScrollBy(2.5);
  EXPECT_EQ(x.list.Position.First, 2);
  EXPECT_EQ(x.list.Position.Offset, 15);
  x.Layout(10);
  EXPECT_EQ(OffsetOf(Walk(x.f.Ops), "e3"), image::Pt(0, 15));
  x.list.ScrollBy(-0.5);
  EXPECT_EQ(x.list.Position.Offset, 0);
}

TEST(List, EmptyList) {
  // An empty list takes its minimum size. OffsetLast is the whole 100-pixel viewport because
  // nothing was placed, and ScrollBy leaves every field unchanged.
  Fixture x;
  Dimensions d = x.Layout(0, {{20, 30}, {50, 100}});
  EXPECT_TRUE(x.laidOut.empty());
  EXPECT_EQ(d.Size, image::Pt(20, 30));
  EXPECT_EQ(x.list.Position.Length, 0);
  // No element size to scroll by: nothing moves.
  x.list.ScrollBy(1.5);
  EXPECT_EQ(x.list.Position, (Position{.BeforeEnd = false, .OffsetLast = 100}));
}

}  // namespace
}  // namespace toolkit::layout
