/*
 * Builds the theme's text button and the clickable backgrounds it uses. ButtonStyle::Layout nests
 * a centred label inside an inset, inside ButtonLayoutStyle::Layout. That function registers the
 * clickable, declares its area a button and fills a rounded background, shaded when disabled,
 * hovered or focused. Clickable does the same with a square clip and only a hover shade. Both
 * replay the clickable's press history through drawInk, which paints each press as a grey circle
 * that grows and fades over time.
 */
#include "toolkit/widget/material/button.h"

#include <algorithm>
#include <chrono>

#include "toolkit/internal/f32color/rgba.h"
#include "toolkit/io/semantic/semantic.h"
#include "toolkit/op/clip/clip.h"
#include "toolkit/op/op.h"
#include "toolkit/op/paint/paint.h"
#include "toolkit/widget/label.h"

namespace toolkit::widget::material {

namespace f32color = ::toolkit::internal::f32color;

namespace {

float seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<float>(d).count();
}

}  // namespace

ButtonStyle Button(const Theme& th, widget::Clickable& button, std::string_view txt) {
  ButtonStyle b;
  b.Text = txt;
  b.Color = th.Palette.ContrastFg;
  b.Font = font::Font{th.Face, font::Regular, font::Normal};
  b.TextSize = th.TextSize * 14.0f / 16.0f;
  b.Background = th.Palette.ContrastBg;
  b.CornerRadius = unit::Dp(4);
  b.Inset = layout::Inset{unit::Dp(10), unit::Dp(10), unit::Dp(12), unit::Dp(12)};
  b.Button = &button;
  b.shaper = th.Shaper.get();
  return b;
}

layout::Dimensions ButtonStyle::Layout(const layout::Context& gtx) const {
  const ButtonLayoutStyle bl{Background, CornerRadius, Button};
  return bl.Layout(gtx, [this](layout::Context gtx) {
    return Inset.Layout(gtx, [this](layout::Context gtx) {
      // The label takes its colour as a recorded call, so the colour op is recorded rather than
      // added.
      op::MacroOp m = op::Record(*gtx.Ops);
      op::paint::ColorOp{Color}.Add(*gtx.Ops);
      const op::CallOp colour = m.Stop();
      widget::Label l;
      l.Alignment = text::Middle;
      return l.Layout(gtx, *shaper, Font, TextSize, Text, colour);
    });
  });
}

layout::Dimensions ButtonLayoutStyle::Layout(const layout::Context& gtx,
                                             const layout::Widget& w) const {
  // One record for the closure, so that it fits in a layout::Widget without a
  // heap allocation.
  const struct {
    const ButtonLayoutStyle& s;
    image::Point min;
    const layout::Widget& w;
  } r{*this, gtx.Constraints.Min, w};
  return Button->Layout(gtx, [&r](layout::Context gtx) {
    const ButtonLayoutStyle& s = r.s;
    io::semantic::Add(*gtx.Ops, io::semantic::ClassOp::Button);
    return layout::Background{}.Layout(
        gtx,
        [&](layout::Context gtx) {
          op::Ops& o = *gtx.Ops;
          const image::Point size = gtx.Constraints.Min;
          const int radius = gtx.Dp(s.CornerRadius);
          op::clip::Stack c =
              op::clip::UniformRRect(image::Rectangle{{0, 0}, size}, radius).Push(o);
          image::NRGBA bg = s.Background;
          // Disabled takes precedence; hover and keyboard focus give the same shade.
          if (!gtx.Enabled()) {
            bg = f32color::Disabled(bg);
          } else if (s.Button->Hovered() || gtx.Focused(s.Button)) {
            bg = f32color::Hovered(bg);
          }
          op::paint::Fill(o, bg);
          // Ripples are drawn inside the rounded clip, so they are cut off at the corners.
          for (const widget::Press& p : s.Button->History()) drawInk(gtx, p);
          c.Pop();
          return layout::Dimensions{size};
        },
        [&r](layout::Context gtx) {
          // Restores the caller's minimum so the content is centred within at least that size.
          gtx.Constraints.Min = r.min;
          return layout::Layout(layout::Direction::Center, gtx, r.w);
        });
  });
}

layout::Dimensions Clickable(const layout::Context& gtx, widget::Clickable& button,
                             const layout::Widget& w) {
  return button.Layout(gtx, [&](layout::Context gtx) {
    io::semantic::Add(*gtx.Ops, io::semantic::ClassOp::Button);
    return layout::Background{}.Layout(
        gtx,
        [&](layout::Context gtx) {
          op::Ops& o = *gtx.Ops;
          const image::Point size = gtx.Constraints.Min;
          op::clip::Stack c = op::clip::Rect(image::Point{}, size).Push(o);
          if (button.Hovered() || gtx.Focused(&button)) {
            // A hovered shade of transparent black; with no hover or focus nothing is painted
            // behind w.
            op::paint::Fill(o, f32color::Hovered(image::NRGBA{}));
          }
          for (const widget::Press& p : button.History()) drawInk(gtx, p);
          c.Pop();
          return layout::Dimensions{size};
        },
        w);
  });
}

void drawInk(const layout::Context& gtx, const widget::Press& p) {
  // A held press grows to a circle covering the area in 0.5 s and reaches
  // full strength after 0.45 s; after the release it fades out over 0.45 s.
  constexpr float kExpandDuration = 0.5f;
  constexpr float kFadeDuration = 0.9f;
  const auto now = gtx.Now;
  const float t = seconds(now - p.Start);
  const bool ended = p.End != std::chrono::steady_clock::time_point{};
  const auto end = ended ? p.End : now;
  const float te = seconds(end - p.Start);
  float haste = 0;
  // Cancelled at te = 0.3 s gives haste = 0.5 − 0.3/0.9 ≈ 0.17, so the fade starts a third done
  // and ends 0.3 s after the cancel instead of 0.45 s.
  if (p.Cancelled) haste = std::max(0.0f, 0.5f - te / kFadeDuration);
  const float a1 = std::min(0.5f, t / kFadeDuration + haste);
  const float a2 = seconds(now - end) / kFadeDuration + haste;
  if (a2 > 0.5f) return;
  // alpha rises to 0.5 and folds back past it, so 0.5 is full strength. Released 0.225 s after a
  // 0.5 s hold: a1 = 0.5, a2 = 0.25, alpha = 0.75 → 0.25, u = 0.5, smoothstep 0.5, colour alpha
  // 0.7·0.5·255 = 89.
  float alpha = a1 + a2;
  float s = (p.Cancelled ? te : t) / kExpandDuration;
  // Redraws are asked for while the circle grows or the ripple fades; a held ripple at full size
  // asks for none.
  if (ended || s <= 1) gtx.Execute(op::InvalidateCmd{});
  s = std::min(s, 1.0f);
  if (alpha > 0.5f) alpha = 1 - alpha;
  const float u = 2 * alpha;
  const float alphaCurve = u * u * (3 - 2 * u);
  const float sizeCurve = s * s * (3 - 2 * s);
  const image::Point min = gtx.Constraints.Min;
  // The full diameter is 2√2 times the longer side, so the circle covers the area wherever the
  // press is: a 100×40 area gives 282.
  const int d =
      static_cast<int>(static_cast<float>(std::max(min.X, min.Y)) * 2 * 1.4142135f * sizeCurve);
  const int r = d / 2;
  op::Ops& o = *gtx.Ops;
  op::paint::ColorOp{{0xcc, 0xcc, 0xcc, static_cast<uint8_t>(0.7f * alphaCurve * 255)}}.Add(o);
  op::TransformStack ts = op::Offset(p.Position.Sub({r, r})).Push(o);
  op::clip::Stack c = op::clip::UniformRRect(image::Rectangle{{0, 0}, {d, d}}, r).Push(o);
  op::paint::PaintOp{}.Add(o);
  c.Pop();
  ts.Pop();
}

}  // namespace toolkit::widget::material
