/*
 * Lays out the title bar. A flexed title area moves the window, followed by one icon button for
 * each offered minimise, maximise or close action, ordered left to right by action bit. Each
 * button is an area marked with its action, and its icon is painted in Foreground.
 * DecorationsStyle::Layout records the bar first to learn its size, fills the background under it
 * and replays it. The icon functions stroke or fill simple paths inside a square of the icon size
 * in the current colour.
 */
#include "toolkit/widget/material/decorations.h"

#include <algorithm>

#include "toolkit/op/clip/clip.h"
#include "toolkit/op/op.h"
#include "toolkit/op/paint/paint.h"
#include "toolkit/widget/material/button.h"

namespace toolkit::widget::material {

namespace system = io::system;
namespace clip = op::clip;

namespace {

// Insets of 10 dp go around the title and each icon; icons are 20 dp squares drawn 4 dp in with 2
// dp strokes.
constexpr unit::Dp kInset{10};
constexpr unit::Dp kIconSize{20};
constexpr unit::Dp kIconMargin{4};
constexpr unit::Dp kIconStroke{2};

struct iconMetrics {
  float s, m, w;
};

iconMetrics metrics(const layout::Context& gtx) {
  return {float(gtx.Dp(kIconSize)), float(gtx.Dp(kIconMargin)), float(gtx.Dp(kIconStroke))};
}

// Paints the clip in the current colour, which is set to Foreground before each icon.
void paintClip(op::Ops& o, const clip::Op& c) {
  clip::Stack st = c.Push(o);
  op::paint::PaintOp{}.Add(o);
  st.Pop();
}

// The rectangle with corners a and b, ordered so that Min <= Max.
clip::Rect rectOf(float ax, float ay, float bx, float by) {
  return clip::Rect(image::Rect(int(ax), int(ay), int(bx), int(by)));
}

layout::Dimensions iconDims(const iconMetrics& im) { return {image::Pt(int(im.s), int(im.s))}; }

layout::Dimensions layoutDecorations(const DecorationsStyle& st, layout::Context gtx) {
  // With a zero minimum height the bar is as tall as its tallest part, not the caller's minimum.
  gtx.Constraints.Min.Y = 0;
  const layout::Inset inset = layout::UniformInset(kInset);
  widget::Decorations& deco = *st.Decorations;
  auto title = [&](layout::Context gtx) {
    return deco.LayoutMove(gtx,
                           [&](layout::Context gtx) { return inset.Layout(gtx, st.Title.W()); });
  };
  auto buttons = [&](layout::Context gtx) {
    image::Point size;
    const uint64_t actions = uint64_t(st.Actions);
    // Bits are visited lowest first, which fixes the buttons' left-to-right order. Unmaximize gets
    // no button of its own: a maximised window shows the restore icon on the maximize button.
    for (int bit = 0; bit < 64; bit++) {
      const system::Action a = system::Action(uint64_t(1) << bit);
      if ((actions & uint64_t(a)) == 0 || a == system::ActionUnmaximize) continue;
      layout::Dimensions (*icon)(const layout::Context&) = nullptr;
      if (a == system::ActionMinimize) {
        icon = minimizeWindow;
      } else if (a == system::ActionMaximize) {
        icon = deco.Maximized ? maximizedWindow : maximizeWindow;
      } else if (a == system::ActionClose) {
        icon = closeWindow;
      } else {
        // Actions without an icon get no button.
        continue;
      }
      const layout::Dimensions d = Clickable(gtx, deco.Clickable(a), [&](layout::Context gtx) {
        // Marks the button area with its action and sets the icon colour.
        system::ActionInputOp{a}.Add(*gtx.Ops);
        op::paint::ColorOp{st.Foreground}.Add(*gtx.Ops);
        return inset.Layout(gtx, [icon](layout::Context gtx) { return icon(gtx); });
      });
      size.X += d.Size.X;
      size.Y = std::max(size.Y, d.Size.Y);
      // The next button follows to the right.
      op::Offset({d.Size.X, 0}).Add(*gtx.Ops);
    }
    return layout::Dimensions{size};
  };
  // The flexed title takes all the width the buttons leave, pushing them to the right end.
  return layout::Flex{.Axis = layout::Horizontal,
                      .Spacing = layout::Spacing::SpaceBetween,
                      .Alignment = layout::Alignment::Middle}
      .Layout(gtx, {layout::Flexed(1, title), layout::Rigid(buttons)});
}

}  // namespace

DecorationsStyle Decorations(const Theme& th, widget::Decorations& deco, system::Action actions,
                             std::string_view title) {
  DecorationsStyle st;
  st.Decorations = &deco;
  st.Actions = actions;
  st.Title = Body1(th, title);
  st.Title.Color = th.Palette.ContrastFg;
  st.Background = th.Palette.ContrastBg;
  st.Foreground = th.Palette.ContrastFg;
  return st;
}

layout::Dimensions DecorationsStyle::Layout(const layout::Context& gtx) const {
  op::Ops& o = *gtx.Ops;
  // The bar is recorded first so its size is known and the background can be filled beneath it
  // before the replay.
  op::MacroOp m = op::Record(o);
  const layout::Dimensions dims = layoutDecorations(*this, gtx);
  const op::CallOp call = m.Stop();
  op::paint::FillShape(o, Background, clip::Rect(image::Point{}, dims.Size).Op());
  call.Add(o);
  return dims;
}

layout::Dimensions minimizeWindow(const layout::Context& gtx) {
  const iconMetrics im = metrics(gtx);
  op::Ops& o = *gtx.Ops;
  clip::Path p;
  p.Begin(o);
  // At 20 px with a 4 px margin this is a line from (4, 16) to (12, 16) along the bottom.
  p.MoveTo({im.m, im.s - im.m});
  p.LineTo({im.s - 2 * im.m, im.s - im.m});
  paintClip(o, clip::Stroke{p.End(), im.w}.Op());
  return iconDims(im);
}

layout::Dimensions maximizeWindow(const layout::Context& gtx) {
  const iconMetrics im = metrics(gtx);
  op::Ops& o = *gtx.Ops;
  paintClip(o, clip::Stroke{rectOf(im.m, im.m, im.s - im.m, im.s - im.m).Path(), im.w}.Op());
  // A filled bar of height m across the top of the outline.
  paintClip(o, rectOf(im.m, im.m, im.s - im.m, 2 * im.m).Op());
  return iconDims(im);
}

layout::Dimensions maximizedWindow(const layout::Context& gtx) {
  const iconMetrics im = metrics(gtx);
  op::Ops& o = *gtx.Ops;
  // Two outlines offset by m, at 20 px (4, 4)–(12, 12) and (8, 8)–(16, 16).
  paintClip(o,
            clip::Stroke{rectOf(im.m, im.m, im.s - 2 * im.m, im.s - 2 * im.m).Path(), im.w}.Op());
  paintClip(o,
            clip::Stroke{rectOf(2 * im.m, 2 * im.m, im.s - im.m, im.s - im.m).Path(), im.w}.Op());
  return iconDims(im);
}

layout::Dimensions closeWindow(const layout::Context& gtx) {
  const iconMetrics im = metrics(gtx);
  op::Ops& o = *gtx.Ops;
  clip::Path p;
  p.Begin(o);
  // Two diagonals crossing at the centre.
  p.MoveTo({im.m, im.m});
  p.LineTo({im.s - im.m, im.s - im.m});
  p.MoveTo({im.s - im.m, im.m});
  p.LineTo({im.m, im.s - im.m});
  paintClip(o, clip::Stroke{p.End(), im.w}.Op());
  return iconDims(im);
}

}  // namespace toolkit::widget::material
