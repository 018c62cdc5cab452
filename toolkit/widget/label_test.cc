// Labels laid out with the built-in regular face.
#include "toolkit/widget/label.h"

#include <gtest/gtest.h>

#include "toolkit/font/builtin/builtin.h"
#include "toolkit/internal/ops/ops.h"
#include "toolkit/layout/testing.h"
#include "toolkit/op/paint/paint.h"

namespace toolkit::widget {
namespace {

namespace iops = ::toolkit::internal::ops;

text::Shaper& TestShaper() {
  static text::Shaper s =
      text::NewShaper({text::NoSystemFonts(), text::WithCollection(font::builtin::Regular())});
  return s;
}

struct Fixture {
  layout::testing::Frame f;
  std::pair<layout::Dimensions, int> Layout(const Label& l, std::string_view txt,
                                            layout::Constraints cs) {
    layout::Context gtx = f.Context(cs);
    op::MacroOp m = op::Record(f.Ops);
    op::paint::ColorOp{{1, 2, 3, 255}}.Add(f.Ops);
    op::CallOp material = m.Stop();
    return l.LayoutDetailed(gtx, TestShaper(), {}, unit::Sp(16), txt, material);
  }
  int Count(uint8_t code) {
    return static_cast<int>(layout::testing::OfCode(layout::testing::Walk(f.Ops), code).size());
  }
};

TEST(Label, PaintsALineInBatchesOf32Glyphs) {
  Fixture x;
  auto [d, truncated] = x.Layout({}, std::string(70, 'x'), {{0, 0}, {10000, 100}});
  EXPECT_EQ(truncated, 0);
  EXPECT_EQ(x.Count(iops::OpPaint), 3);
  EXPECT_GT(d.Size.X, 70 * 4);
  EXPECT_LE(d.Size.Y, 100);
  EXPECT_GT(d.Baseline, 0);
  EXPECT_LT(d.Baseline, d.Size.Y);
}

TEST(Label, ClipsAndStopsAtTheConstraints) {
  Fixture x;
  std::string txt;
  for (int i = 0; i < 10; i++) txt += "line\n";
  auto [d, truncated] = x.Layout({}, txt, {{0, 0}, {200, 30}});
  // Two lines reach into the 30 pixels; the walk ends at the third.
  EXPECT_EQ(d.Size.Y, 30);
  EXPECT_LE(x.Count(iops::OpPaint), 3);
  auto walk = layout::testing::Walk(x.f.Ops);
  // The outermost clip is the constraints (widened by any ink overhang).
  auto clips = layout::testing::OfCode(walk, iops::OpClip);
  ASSERT_FALSE(clips.empty());
  EXPECT_LE(clips[0].Clip.Min.X, 0);
  EXPECT_GE(clips[0].Clip.Max.X, 200);
  EXPECT_GE(clips[0].Clip.Max.Y, 30);
  EXPECT_LE(clips[0].Clip.Max.Y, 40);
  // Every painted batch lies in the first two lines.
  for (const auto& op : walk) {
    if (op.Code == iops::OpPaint) {
      EXPECT_LT(op.Offset().Y, 45);
    }
  }
  // The baseline is the first line's, measured from the bottom of the size.
  Fixture one;
  auto [d1, t1] = one.Layout({}, "line", {{0, 0}, {200, 100}});
  EXPECT_EQ(d.Size.Y - d.Baseline, d1.Size.Y - d1.Baseline);
}

TEST(Label, MaxLinesWithTruncator) {
  Fixture x;
  Label l;
  l.MaxLines = 1;
  l.Truncator = "~";
  const std::string txt = "one two three four five six seven";
  auto [d, truncated] = x.Layout(l, txt, {{0, 0}, {80, 500}});
  EXPECT_GT(truncated, 0);
  Fixture full;
  auto [fd, ft] = full.Layout({}, txt, {{0, 0}, {80, 500}});
  EXPECT_EQ(ft, 0);
  EXPECT_GT(fd.Size.Y, d.Size.Y);
  EXPECT_EQ(x.Count(iops::OpPaint), 1);
  // The truncated line with its truncator still fits.
  EXPECT_LE(d.Size.X, 80);
}

TEST(Label, SizeIsConstrained) {
  Fixture x;
  auto [d, t] = x.Layout({}, "wide enough text", {{300, 50}, {400, 60}});
  EXPECT_EQ(d.Size, image::Pt(300, 50));
}

}  // namespace
}  // namespace toolkit::widget
