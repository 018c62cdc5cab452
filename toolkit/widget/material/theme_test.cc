/*
 * Checks the default theme's values and icons, how labels take their defaults from the theme, and
 * that a label laid out through a Selectable measures the same as a plain one.
 */
#include "toolkit/widget/material/theme.h"

#include <gtest/gtest.h>

#include "toolkit/widget/iconvg.h"
#include "toolkit/widget/material/icons.h"
#include "toolkit/widget/material/label.h"
#include "toolkit/layout/testing.h"
#include "toolkit/widget/material/testing.h"
#include "toolkit/widget/selectable.h"

namespace toolkit::widget::material {
namespace {

TEST(Theme, Defaults) {
  Theme th = NewTheme();
  EXPECT_NE(th.Shaper, nullptr);
  EXPECT_EQ(th.Palette.ContrastBg, (image::NRGBA{0x3f, 0x51, 0xb5, 0xff}));
  EXPECT_EQ(th.TextSize, unit::Sp(16));
  EXPECT_EQ(th.FingerSize, unit::Dp(38));
  for (const auto& ic : {th.Icon.CheckBoxChecked, th.Icon.CheckBoxUnchecked, th.Icon.RadioChecked,
                         th.Icon.RadioUnchecked}) {
    ASSERT_NE(ic, nullptr);
    auto m = DecodeIconVGMetadata(ic->Src());
    ASSERT_TRUE(m.ok()) << m.error().Message();
    // Each built-in icon declares a view box from -24 to 24 on both axes.
    EXPECT_EQ(m->ViewBoxMin, f32::Pt(-24, -24));
    EXPECT_EQ(m->ViewBoxMax, f32::Pt(24, 24));
  }
  // The four icons are four different drawings.
  EXPECT_NE(th.Icon.CheckBoxChecked->Src(), th.Icon.CheckBoxUnchecked->Src());
  EXPECT_NE(th.Icon.RadioChecked->Src(), th.Icon.RadioUnchecked->Src());
}

TEST(Theme, LabelDefaults) {
  Theme th = NewTheme();
  th.Face = "Mono";
  LabelStyle l = Body1(th, "x");
  EXPECT_EQ(l.TextSize, th.TextSize);
  EXPECT_EQ(l.Color, th.Palette.Fg);
  // The label's selection colour is the palette's ContrastBg with its alpha lowered to 0x60.
  EXPECT_EQ(l.SelectionColor, (image::NRGBA{0x3f, 0x51, 0xb5, 0x60}));
  EXPECT_EQ(l.Font.Typeface, "Mono");
  // The label keeps a raw pointer to the theme's shared shaper, so the theme must outlive the
  // label.
  EXPECT_EQ(l.Shaper, th.Shaper.get());
}

TEST(Theme, LabelStyleLaysOutThroughItsSelectable) {
  // The built-in theme keeps sizes and baselines free of the machine's installed fonts.
  Theme th = testing::BuiltinTheme();
  layout::testing::Frame f;
  LabelStyle plain = Body1(th, "some text");
  const layout::Dimensions want = plain.Layout(f.Context({{0, 0}, {300, 100}}));
  widget::Selectable sel;
  LabelStyle l = Body1(th, "some text");
  l.State = &sel;
  // Both layouts use the same constraints, so any difference in size or baseline comes from the
  // Selectable path alone.
  const layout::Dimensions got = l.Layout(f.Context({{0, 0}, {300, 100}}));
  EXPECT_EQ(sel.Text(), "some text");
  EXPECT_EQ(got.Size, want.Size);
  EXPECT_EQ(got.Baseline, want.Baseline);
}

}  // namespace
}  // namespace toolkit::widget::material
