// The title bar drawn by the toolkit for windows the window manager does not
// decorate: the title, which also moves the window, and a button for each
// offered action (minimise, maximise or restore, close).
#pragma once

#include <string_view>

#include "toolkit/image/image.h"
#include "toolkit/io/system/system.h"
#include "toolkit/layout/layout.h"
#include "toolkit/widget/decorations.h"
#include "toolkit/widget/material/label.h"
#include "toolkit/widget/material/theme.h"

namespace toolkit::widget::material {

struct DecorationsStyle {
  // Must outlive the layout.
  widget::Decorations* Decorations = nullptr;
  // The actions to offer.
  io::system::Action Actions{};
  LabelStyle Title;
  image::NRGBA Background;
  // The colour of the button icons.
  image::NRGBA Foreground;

  layout::Dimensions Layout(const layout::Context& gtx) const;
};

// A bar in the theme's contrast colours with title in ContrastFg. The style
// views title, which must outlive it.
DecorationsStyle Decorations(const Theme& th, widget::Decorations& deco, io::system::Action actions,
                             std::string_view title);

// The button icons: 20 dp squares painted with the current colour.
layout::Dimensions minimizeWindow(const layout::Context& gtx);
layout::Dimensions maximizeWindow(const layout::Context& gtx);
layout::Dimensions maximizedWindow(const layout::Context& gtx);
layout::Dimensions closeWindow(const layout::Context& gtx);

}  // namespace toolkit::widget::material
