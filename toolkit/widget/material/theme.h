// The material-style theme: what the styles in this package read.
#pragma once

#include <memory>

#include "toolkit/image/image.h"
#include "toolkit/font/font.h"
#include "toolkit/text/shaper.h"
#include "toolkit/unit/unit.h"
#include "toolkit/widget/icon.h"

namespace toolkit::widget::material {

struct Palette {
  // No style reads Bg; the application keeps it in step with its own palette.
  image::NRGBA Bg{0xff, 0xff, 0xff, 0xff};
  // Label text and scroll indicators.
  image::NRGBA Fg{0x00, 0x00, 0x00, 0xff};
  // Button backgrounds, label selections, the title bar.
  image::NRGBA ContrastBg{0x3f, 0x51, 0xb5, 0xff};
  // Button text, the title bar's title and icons.
  image::NRGBA ContrastFg{0xff, 0xff, 0xff, 0xff};
  friend bool operator==(const Palette&, const Palette&) = default;
};

struct Icons {
  std::shared_ptr<const widget::Icon> CheckBoxChecked;
  std::shared_ptr<const widget::Icon> CheckBoxUnchecked;
  std::shared_ptr<const widget::Icon> RadioChecked;
  std::shared_ptr<const widget::Icon> RadioUnchecked;
};

// Copies share the shaper. UI task only.
struct Theme {
  // Shared by every text widget styled with this theme; replace it with a
  // shaper of the fonts wanted.
  std::shared_ptr<text::Shaper> Shaper;
  material::Palette Palette;
  // The default text size of labels and buttons.
  unit::Sp TextSize{16};
  Icons Icon;
  // The default typeface of labels and buttons.
  font::Typeface Face;
  // The shortest scroll indicator.
  unit::Dp FingerSize{38};

  // A copy with palette p.
  Theme WithPalette(const material::Palette& p) const {
    Theme t = *this;
    t.Palette = p;
    return t;
  }
};

// A theme with the defaults: an empty shaper (initialised with the system
// fonts on first use), the palette above, text size 16, the built-in icons
// and finger size 38. A built-in icon that fails its check stops the process.
Theme NewTheme();

}  // namespace toolkit::widget::material
