// The styled text label the application uses for every text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "toolkit/image/image.h"
#include "toolkit/font/font.h"
#include "toolkit/layout/layout.h"
#include "toolkit/text/shaper.h"
#include "toolkit/text/text.h"
#include "toolkit/unit/unit.h"
#include "toolkit/widget/material/theme.h"

namespace toolkit::widget {
class Selectable;
}

namespace toolkit::widget::material {

struct LabelStyle {
  font::Font Font;
  image::NRGBA Color;
  // The background of selected text.
  image::NRGBA SelectionColor;
  text::Alignment Alignment = text::Start;
  // 0: no limit.
  int MaxLines = 0;
  text::WrapPolicy WrapPolicy = text::WrapWordsFirst;
  std::string Truncator;
  // Not owned: the text must outlive the style and every widget made by W().
  std::string_view Text;
  unit::Sp TextSize;
  unit::Sp LineHeight;
  float LineHeightScale = 0;
  // Must outlive the layout; the theme's shaper by default.
  text::Shaper* Shaper = nullptr;
  // When set, the text is laid out as selectable text through it.
  widget::Selectable* State = nullptr;

  layout::Dimensions Layout(const layout::Context& gtx) const;
  // Layout bound to this style, as a widget: a named style must outlive the
  // widget; a temporary one is moved into it (its Text still only viewed).
  layout::Widget W() const& {
    return [this](layout::Context gtx) { return Layout(gtx); };
  }
  layout::Widget W() && {
    return [s = std::move(*this)](layout::Context gtx) { return s.Layout(gtx); };
  }
};

// A label of txt at size: the theme's Fg, its shaper and typeface, and a
// selection colour of ContrastBg at 0x60/0xFF of its alpha. The style views
// txt, which must outlive it.
LabelStyle Label(const Theme& th, unit::Sp size, std::string_view txt);
// Label at the theme's text size.
LabelStyle Body1(const Theme& th, std::string_view txt);

}  // namespace toolkit::widget::material
