// Styles of scroll bars and of lists with a scroll bar.
#pragma once

#include <utility>

#include "toolkit/image/image.h"
#include "toolkit/layout/layout.h"
#include "toolkit/layout/list.h"
#include "toolkit/unit/unit.h"
#include "toolkit/widget/list.h"
#include "toolkit/widget/material/theme.h"

namespace toolkit::widget::material {

struct ScrollTrackStyle {
  // Along the scroll axis.
  unit::Dp MajorPadding;
  // Across it.
  unit::Dp MinorPadding;
  image::NRGBA Color;
};

struct ScrollIndicatorStyle {
  // The shortest indicator.
  unit::Dp MajorMinLen;
  // Its thickness.
  unit::Dp MinorWidth;
  image::NRGBA Color;
  image::NRGBA HoverColor;
  unit::Dp CornerRadius;
};

struct ScrollbarStyle {
  widget::Scrollbar* Scrollbar = nullptr;
  ScrollTrackStyle Track;
  ScrollIndicatorStyle Indicator;

  // The bar's thickness: the indicator and its padding.
  unit::Dp Width() const { return Indicator.MinorWidth + Track.MinorPadding * 2; }
  // Draws the bar for the visible fractions [viewportStart, viewportEnd] of
  // the content and processes its input; nothing (zero dimensions) when the
  // whole content is visible.
  layout::Dimensions Layout(const layout::Context& gtx, layout::Axis axis, float viewportStart,
                            float viewportEnd) const;
};

enum class AnchorStrategy : uint8_t {
  // The bar takes room of its own beside the list.
  Occupy = 0,
  // The bar lies over the list.
  Overlay = 1,
};

// A list with a scroll bar. The list must outlive the layout.
struct ListStyle {
  widget::List* state = nullptr;
  ScrollbarStyle Scrollbar;
  material::AnchorStrategy AnchorStrategy = AnchorStrategy::Occupy;

  layout::Dimensions Layout(const layout::Context& gtx, int length,
                            const layout::ListElement& w) const;
};

// A bar in the theme's colours: a transparent track with 2 dp paddings and
// a 6 dp indicator of Fg at alpha 150 (200 when hovered), at least
// FingerSize long, with corner radius 3.
ScrollbarStyle Scrollbar(const Theme& th, widget::Scrollbar& state);
// A list whose bar occupies its own room.
ListStyle List(const Theme& th, widget::List& state);

// The visible fractions [start, end] of a list's content from its position,
// its element count and its main-axis size in pixels. The whole content
// (0, 1) when the list has no estimated length.
std::pair<float, float> fromListPosition(const layout::Position& pos, int elements,
                                         int majorAxisSize);

}  // namespace toolkit::widget::material
