/*
 * Builds the theme-styled scroll bar and a list that carries one. ListStyle::Layout lays the list
 * out first, narrowed across its axis by the bar's width under Occupy, and turns the list's new
 * position into visible fractions with fromListPosition. It then places the bar at the far edge,
 * where ScrollbarStyle::Layout gives the widget::Scrollbar its exact size and the fractions, draws
 * the track under an inset indicator and adds their input areas. Any scroll distance the bar then
 * reports is applied to the list, and a new frame is requested.
 */
#include "toolkit/widget/material/list.h"

#include <algorithm>
#include <cmath>

#include "toolkit/io/pointer/pointer.h"
#include "toolkit/op/clip/clip.h"
#include "toolkit/op/op.h"
#include "toolkit/op/paint/paint.h"

namespace toolkit::widget::material {

namespace {

float clamp01(float v) {
  if (v >= 1) return 1;
  if (v <= 0) return 0;
  return v;
}

// std::round sends halves away from zero: 2.5 gives 3 and -2.5 gives -3.
int roundHalfAway(double v) { return static_cast<int>(std::round(v)); }

}  // namespace

ScrollbarStyle Scrollbar(const Theme& th, widget::Scrollbar& state) {
  image::NRGBA fg = th.Palette.Fg;
  ScrollbarStyle s;
  s.Scrollbar = &state;
  s.Track = {unit::Dp(2), unit::Dp(2), image::NRGBA{}};
  // fg is a local copy of the palette's colour, so the theme is untouched; the same copy is reused
  // for the hover alpha.
  fg.A = 150;
  s.Indicator.Color = fg;
  fg.A = 200;
  s.Indicator.HoverColor = fg;
  s.Indicator.MajorMinLen = th.FingerSize;
  s.Indicator.MinorWidth = unit::Dp(6);
  s.Indicator.CornerRadius = unit::Dp(3);
  return s;
}

ListStyle List(const Theme& th, widget::List& state) {
  ListStyle l;
  l.state = &state;
  // The list state is passed as the bar's state, so the list and its bar share one object.
  l.Scrollbar = Scrollbar(th, state);
  l.AnchorStrategy = AnchorStrategy::Occupy;
  return l;
}

// Worked case: First 8, Count 5, OffsetLast -20, Length 400, 20 elements, 100 pixels give element
// length 20, offsets 160 and 240, fractions 0.4 and 0.6 (frac 0.2) and err 0.25 - 0.2 = 0.05.
// Start loses 0.4/0.8*0.05 = 0.025 and end gains the same, giving 0.375 and 0.625.
std::pair<float, float> fromListPosition(const layout::Position& pos, int elements,
                                         int majorAxisSize) {
  // Without an estimate the fractions are undefined; report everything as
  // visible so that no bar is drawn.
  if (elements <= 0 || pos.Length <= 0) return {0, 1};
  const float length = static_cast<float>(pos.Length);
  const float elementLen = length / static_cast<float>(elements);
  const float offsetF = static_cast<float>(pos.First) * elementLen + static_cast<float>(pos.Offset);
  const float offsetL =
      static_cast<float>(pos.First + pos.Count) * elementLen + static_cast<float>(pos.OffsetLast);
  float start = clamp01(offsetF / length);
  float end = clamp01(offsetL / length);
  const float frac = end - start;
  // err is the true visible share, pixels over estimated length, minus the share estimated from
  // element counts.
  const float err = static_cast<float>(majorAxisSize) / length - frac;
  // With frac at 1 both ends are already at 0 and 1, and the divisions by 1 - frac would be by
  // zero.
  if (frac < 1) {
    // Spread the difference between the estimated and the true visible share
    // over both ends, in proportion to the room before and after the view.
    start -= start / (1 - frac) * err;
    end += (1 - end) / (1 - frac) * err;
  }
  return {start, end};
}

layout::Dimensions ScrollbarStyle::Layout(const layout::Context& gtx, layout::Axis axis,
                                          float viewportStart, float viewportEnd) const {
  // Also true for undefined fractions: no bar.
  if (!(viewportEnd - viewportStart < 1)) return {};
  layout::Context c = gtx;
  // The bar spans the context's whole maximum length along the axis and Width() across it, which
  // is 10 dp with the theme's 6 dp indicator and 2 dp paddings.
  const int major = layout::Convert(axis, gtx.Constraints.Max).X;
  const image::Point size = layout::Convert(axis, {major, gtx.Dp(Width())});
  c.Constraints = layout::Exact(size);
  // The hover colour is chosen only after Update has been given this frame's exact size and
  // fractions.
  Scrollbar->Update(c, axis, viewportStart, viewportEnd);
  const image::NRGBA color = Scrollbar->IndicatorHovered() ? Indicator.HoverColor : Indicator.Color;

  layout::Inset inset;
  // The padding along the scroll axis is MajorPadding and across it MinorPadding, so the two pairs
  // swap places with the axis.
  if (axis == layout::Vertical) {
    inset = {Track.MajorPadding, Track.MajorPadding, Track.MinorPadding, Track.MinorPadding};
  } else {
    inset = {Track.MinorPadding, Track.MinorPadding, Track.MajorPadding, Track.MajorPadding};
  }
  // The closures capture one record, so that each fits in a layout::Widget
  // without a heap allocation.
  const struct {
    const ScrollbarStyle& s;
    layout::Axis axis;
    float start, end;
    image::NRGBA color;
  } v{*this, axis, viewportStart, viewportEnd, color};
  auto indicator = [&v](layout::Context gtx) {
    op::Ops& o = *gtx.Ops;
    const ScrollIndicatorStyle& ind = v.s.Indicator;
    // The track length comes from the inset context's minimum, so it excludes the major paddings:
    // 96 pixels for a 100-pixel bar with 2 dp ends.
    const int trackLen = layout::Convert(v.axis, gtx.Constraints.Min).X;
    int viewStart = roundHalfAway(double(v.start) * trackLen);
    const int viewEnd = roundHalfAway(double(v.end) * trackLen);
    // Worked case: fractions 0 to 0.25 on 96 pixels give 0 to 24, and the length is raised to the
    // 38-pixel finger size.
    const int length = std::max(viewEnd - viewStart, gtx.Dp(ind.MajorMinLen));
    // An indicator lengthened near the end is pulled back to finish at the track's end: start 67
    // and length 38 pass 96, so start becomes 58.
    if (viewStart + length > trackLen) viewStart = trackLen - length;
    const image::Point indicatorSize = layout::Convert(v.axis, {length, gtx.Dp(ind.MinorWidth)});
    op::TransformStack t = op::Offset(layout::Convert(v.axis, {viewStart, 0})).Push(o);
    const op::clip::RRect rr =
        op::clip::UniformRRect(image::Rectangle{{0, 0}, indicatorSize}, gtx.Dp(ind.CornerRadius));
    // The painted shape has rounded corners, but the input area below uses the plain rectangle of
    // the same size.
    op::paint::FillShape(o, v.color, rr.Op(o));
    io::pointer::PassStack pass = io::pointer::PassOp{}.Push(o);
    op::clip::Stack cl = op::clip::Rect(image::Point{}, indicatorSize).Push(o);
    // The stacks are popped in the reverse order of their pushes, which the op stack requires.
    v.s.Scrollbar->AddIndicator(o);
    cl.Pop();
    pass.Pop();
    t.Pop();
    return layout::Dimensions{gtx.Constraints.Min};
  };
  auto track = [&](layout::Context gtx) {
    op::Ops& o = *gtx.Ops;
    const image::Rectangle area{{0, 0}, gtx.Constraints.Min};
    // The drag area is added under the outer clip, before the pass op, so it covers the whole bar
    // beneath the track and indicator areas.
    op::clip::Stack c1 = op::clip::Rect(area).Push(o);
    Scrollbar->AddDrag(o);
    io::pointer::PassStack pass = io::pointer::PassOp{}.Push(o);
    op::clip::Stack c2 = op::clip::Rect(area).Push(o);
    Scrollbar->AddTrack(o);
    op::paint::Fill(o, Track.Color);
    c2.Pop();
    pass.Pop();
    c1.Pop();
    return layout::Dimensions{gtx.Constraints.Min};
  };
  // The exact constraints make both the track and the inset indicator take the bar's full size.
  return layout::Background{}.Layout(
      c, track, [&](layout::Context gtx) { return inset.Layout(gtx, indicator); });
}

layout::Dimensions ListStyle::Layout(const layout::Context& gtx, int length,
                                     const layout::ListElement& w) const {
  const layout::Axis axis = state->Axis;
  const int barWidth = gtx.Dp(Scrollbar.Width());
  const bool occupy = AnchorStrategy == AnchorStrategy::Occupy;
  layout::Context c = gtx;
  // Occupy narrows the list across its axis by the bar width, clamped at 0: a 200 by 100 vertical
  // list is laid out 190 wide.
  if (occupy) {
    image::Point min = layout::Convert(axis, c.Constraints.Min);
    image::Point max = layout::Convert(axis, c.Constraints.Max);
    min.Y = std::max(0, min.Y - barWidth);
    max.Y = std::max(0, max.Y - barWidth);
    c.Constraints = {layout::Convert(axis, min), layout::Convert(axis, max)};
  }
  layout::List& list = *state;
  layout::Dimensions dims = list.Layout(c, length, w);
  // The full constraints are restored so that the bar is placed within the whole area, not the
  // narrowed one.
  c.Constraints = gtx.Constraints;
  const auto [start, end] =
      fromListPosition(list.Position, length, layout::Convert(axis, dims.Size).X);
  c.Constraints.Min = dims.Size;
  // The bar's area is the list's size plus the bar width across, so aligning it East (or South)
  // puts the bar beside the list and not over it.
  if (occupy) c.Constraints.Min = c.Constraints.Min.Add(layout::Convert(axis, {0, barWidth}));
  // One record, so that the closure fits in a layout::Widget.
  const struct {
    const ScrollbarStyle& bar;
    layout::Axis axis;
    float start, end;
  } r{Scrollbar, axis, start, end};
  layout::Layout(axis == layout::Vertical ? layout::Direction::E : layout::Direction::S, c,
                 [&r](layout::Context gtx) { return r.bar.Layout(gtx, r.axis, r.start, r.end); });
  if (const float delta = state->ScrollDistance(); delta != 0) {
    // The distance is a fraction of the content, and ScrollBy takes elements: 0.5 of 20 rows
    // scrolls by 10.
    list.ScrollBy(delta * static_cast<float>(length));
    // The bar's input is taken after the list was laid out, so this frame
    // still shows the old position: the next one shows the new.
    gtx.Execute(op::InvalidateCmd{});
  }
  // The returned size includes the bar's room: 190 plus 10 gives 200.
  if (occupy) dims.Size = dims.Size.Add(layout::Convert(axis, {0, barWidth}));
  return dims;
}

}  // namespace toolkit::widget::material
