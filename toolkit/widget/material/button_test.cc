// Buttons through a real router and operation list: clicks, ink ripples and
// the background shades.
#include "toolkit/widget/material/button.h"

#include <gtest/gtest.h>

#include "toolkit/internal/f32color/rgba.h"
#include "toolkit/internal/ops/ops.h"
#include "toolkit/layout/testing.h"
#include "toolkit/widget/material/testing.h"

namespace toolkit::widget::material {
namespace {

using namespace std::chrono_literals;
namespace iops = ::toolkit::internal::ops;
namespace pointer = io::pointer;
namespace f32color = ::toolkit::internal::f32color;

struct Fixture {
  Theme th = testing::BuiltinTheme();
  layout::testing::Frame f;
  widget::Clickable c;
  std::vector<layout::testing::WalkedOp> walk;

  int Frame(std::chrono::milliseconds advance, bool enabled = true) {
    f.Now += advance;
    layout::Context gtx = f.Context({{0, 0}, {300, 300}});
    if (!enabled) gtx = gtx.Disabled();
    int clicks = 0;
    while (c.Clicked(gtx)) clicks++;
    layout::Dimensions d = Button(th, c, "OK").Layout(gtx);
    size = d.Size;
    f.Submit();
    walk = layout::testing::Walk(f.Ops);
    return clicks;
  }
  // The colours written, in order.
  std::vector<image::NRGBA> Colors() const {
    std::vector<image::NRGBA> out;
    for (const auto& op : walk) {
      if (op.Code == iops::OpColor) out.push_back(op.Color);
    }
    return out;
  }
  // The alpha of the ink colour, or -1 when no ink was drawn.
  int InkAlpha() const {
    for (image::NRGBA c : Colors()) {
      if (c.R == 0xcc && c.G == 0xcc && c.B == 0xcc) return c.A;
    }
    return -1;
  }
  image::Point size;
};

TEST(Button, ClickAndInkOverTime) {
  Fixture x;
  x.Frame(10ms);
  EXPECT_EQ(x.InkAlpha(), -1);
  x.f.Pointer(pointer::Press, 5, 5);
  EXPECT_EQ(x.Frame(0ms), 0);
  // Held: full strength from 0.45 s on.
  x.Frame(500ms);
  EXPECT_EQ(x.InkAlpha(), 178);
  // While the ripple grows the button asks for a redraw at once.
  auto [at, ok] = x.f.Router.WakeupTime();
  (void)at;
  EXPECT_TRUE(ok);
  x.f.Pointer(pointer::Release, 5, 5);
  EXPECT_EQ(x.Frame(0ms), 1);
  // A quarter of the fade later: alpha curve 0.5.
  x.Frame(225ms);
  EXPECT_EQ(x.InkAlpha(), 89);
  // Faded out after 0.45 s.
  x.Frame(250ms);
  EXPECT_EQ(x.InkAlpha(), -1);
}

TEST(Button, CancelledPressFadesAtOnce) {
  Fixture x;
  x.Frame(10ms);
  x.f.Pointer(pointer::Move, 5, 5);
  x.f.Pointer(pointer::Press, 5, 5);
  x.Frame(0ms);
  x.Frame(300ms);
  EXPECT_GT(x.InkAlpha(), 0);
  x.f.Pointer(pointer::Move, 295, 295);
  x.f.Pointer(pointer::Release, 295, 295);
  EXPECT_EQ(x.Frame(0ms), 0);
  ASSERT_EQ(x.c.History().size(), 1u);
  EXPECT_TRUE(x.c.History()[0].Cancelled);
  // Cancelled after 0.3 s, the ripple skips the first third of its 0.45 s
  // fade: gone 0.3 s after the cancel rather than 0.45 s.
  x.Frame(250ms);
  EXPECT_GT(x.InkAlpha(), 0);
  x.Frame(100ms);
  EXPECT_EQ(x.InkAlpha(), -1);
}

TEST(Button, InkCoversTheArea) {
  Fixture x;
  x.Frame(10ms);
  x.f.Pointer(pointer::Press, 5, 5);
  x.Frame(0ms);
  x.Frame(600ms);
  // The last rounded clip is the ripple: a circle of diameter
  // max(w, h)·2·√2 centred on the press.
  const int d = static_cast<int>(static_cast<float>(std::max(x.size.X, x.size.Y)) * 2 * 1.4142135f);
  const iops::OpType clipCode = iops::OpClip;
  auto clips = layout::testing::OfCode(x.walk, clipCode);
  ASSERT_FALSE(clips.empty());
  bool found = false;
  for (const auto& c : clips) {
    if (c.Clip.Size() == image::Pt(d, d)) {
      found = true;
      EXPECT_EQ(c.Offset(), image::Pt(5 - d / 2, 5 - d / 2));
    }
  }
  EXPECT_TRUE(found) << d;
}

TEST(Button, BackgroundShades) {
  Fixture x;
  const image::NRGBA bg = x.th.Palette.ContrastBg;
  x.Frame(10ms);
  auto colors = x.Colors();
  ASSERT_FALSE(colors.empty());
  EXPECT_EQ(colors[0], bg);
  // The text colour is the theme's ContrastFg.
  EXPECT_NE(std::find(colors.begin(), colors.end(), x.th.Palette.ContrastFg), colors.end());

  x.f.Pointer(pointer::Move, 5, 5);
  x.Frame(10ms);
  EXPECT_EQ(x.Colors()[0], f32color::Hovered(bg));

  x.Frame(10ms, false);
  EXPECT_EQ(x.Colors()[0], f32color::Disabled(bg));
  // Keyboard focus shades like hover.
  x.f.Pointer(pointer::Move, 250, 250);
  x.Frame(10ms);
  x.f.Router.Source().Execute(io::key::FocusCmd{&x.c});
  x.Frame(10ms);
  EXPECT_EQ(x.Colors()[0], f32color::Hovered(bg));
}

TEST(Button, SizeIsTheLabelInsideTheInset) {
  Fixture x;
  x.Frame(10ms);
  EXPECT_GT(x.size.X, 24);
  EXPECT_GT(x.size.Y, 20);
  // Declared as a button, over its whole size.
  auto cls = layout::testing::OfCode(x.walk, iops::OpSemanticClass);
  ASSERT_EQ(cls.size(), 1u);
  EXPECT_EQ(cls[0].Byte, uint8_t(io::semantic::ClassOp::Button));
  auto clips = layout::testing::OfCode(x.walk, iops::OpClip);
  ASSERT_FALSE(clips.empty());
  EXPECT_EQ(clips[0].Clip, (image::Rectangle{{0, 0}, x.size}));
}

TEST(MaterialClickable, HoverShadeBehindTheWidget) {
  Fixture x;
  layout::testing::Probe p{"p", {40, 20}};
  auto frame = [&] {
    layout::Context gtx = x.f.Context({{0, 0}, {300, 300}});
    Clickable(gtx, x.c, p.W());
    x.f.Submit();
    x.walk = layout::testing::Walk(x.f.Ops);
  };
  frame();
  EXPECT_TRUE(x.Colors().empty());
  x.f.Pointer(pointer::Move, 5, 5);
  frame();
  ASSERT_EQ(x.Colors().size(), 1u);
  EXPECT_EQ(x.Colors()[0], f32color::Hovered(image::NRGBA{}));
}

}  // namespace
}  // namespace toolkit::widget::material
