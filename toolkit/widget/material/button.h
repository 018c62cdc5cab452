// Buttons: a text button, a rounded shaded background with ink ripples
// around any content, and a hover shade with ripples behind any widget.
#pragma once

#include <string_view>

#include "toolkit/image/image.h"
#include "toolkit/font/font.h"
#include "toolkit/layout/layout.h"
#include "toolkit/text/shaper.h"
#include "toolkit/unit/unit.h"
#include "toolkit/widget/clickable.h"
#include "toolkit/widget/material/theme.h"

namespace toolkit::widget::material {

// A button with a text. Button, shaper and the viewed Text must outlive the
// layout.
struct ButtonStyle {
  std::string_view Text;
  // The text colour.
  image::NRGBA Color;
  font::Font Font;
  unit::Sp TextSize;
  image::NRGBA Background;
  unit::Dp CornerRadius;
  layout::Inset Inset;
  widget::Clickable* Button = nullptr;
  text::Shaper* shaper = nullptr;

  layout::Dimensions Layout(const layout::Context& gtx) const;
};

// A rounded, shaded background with ink ripples around content.
struct ButtonLayoutStyle {
  image::NRGBA Background;
  unit::Dp CornerRadius;
  widget::Clickable* Button = nullptr;

  layout::Dimensions Layout(const layout::Context& gtx, const layout::Widget& w) const;
};

// A text button in the theme's colours: ContrastFg text at 14/16 of the
// theme's text size on ContrastBg, corner radius 4, inset 10 by 12.
ButtonStyle Button(const Theme& th, widget::Clickable& button, std::string_view txt);

// Lays w out as the clickable area over a hover shade and ink ripples.
layout::Dimensions Clickable(const layout::Context& gtx, widget::Clickable& button,
                             const layout::Widget& w);

// Paints the ripple of press p over the area (0, 0)-Min of gtx; asks for a
// redraw while it animates.
void drawInk(const layout::Context& gtx, const widget::Press& p);

}  // namespace toolkit::widget::material
