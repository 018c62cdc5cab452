// Test support for the material widgets.
#pragma once

#include "toolkit/widget/material/theme.h"

namespace toolkit::widget::material::testing {

// The default theme with a shaper of the built-in family alone, no system
// fonts: the same glyphs and sizes on every machine.
Theme BuiltinTheme();

}  // namespace toolkit::widget::material::testing
