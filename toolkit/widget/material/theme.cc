/*
 * Builds the default material theme: a fresh shaper, the default palette, text size 16, finger
 * size 38, and four icons decoded from the embedded icon data.
 */
#include "toolkit/widget/material/theme.h"

#include "base/error.h"
#include "toolkit/widget/material/icons.h"

namespace toolkit::widget::material {

namespace {

// The icon is held as a shared const pointer, so copies of the theme share one decoded icon.
std::shared_ptr<const widget::Icon> mustIcon(std::span<const uint8_t> data) {
  return std::make_shared<const widget::Icon>(widget::NewIcon(data).value());
}

}  // namespace

Theme NewTheme() {
  Theme t;
  t.Shaper = std::make_shared<text::Shaper>();
  t.Palette = {};
  t.TextSize = unit::Sp(16);
  t.Icon.CheckBoxChecked = mustIcon(icons::CheckBoxChecked);
  t.Icon.CheckBoxUnchecked = mustIcon(icons::CheckBoxUnchecked);
  t.Icon.RadioChecked = mustIcon(icons::RadioChecked);
  t.Icon.RadioUnchecked = mustIcon(icons::RadioUnchecked);
  t.FingerSize = unit::Dp(38);
  return t;
}

}  // namespace toolkit::widget::material
