/*
 * Makes a theme whose shaper knows only the built-in regular collection, so text measures the same
 * wherever it runs.
 */
#include "toolkit/widget/material/testing.h"

#include <memory>

#include "toolkit/font/builtin/builtin.h"
#include "toolkit/text/shaper.h"

namespace toolkit::widget::material::testing {

Theme BuiltinTheme() {
  Theme th = NewTheme();
  th.Shaper = std::make_shared<text::Shaper>(
      text::NewShaper({text::NoSystemFonts(), text::WithCollection(font::builtin::Regular())}));
  return th;
}

}  // namespace toolkit::widget::material::testing
