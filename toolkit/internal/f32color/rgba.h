// Colour helpers: linear premultiplied float colours for the renderer, and
// the integer tints that widgets derive from palette colours. Plain values;
// the tints use integer arithmetic only, so they are exact and repeatable.
#pragma once

#include <cstdint>

#include "toolkit/image/image.h"

namespace toolkit::internal::f32color {

// Linear light, premultiplied by A.
struct RGBA {
  float R = 0, G = 0, B = 0, A = 0;
  friend bool operator==(RGBA, RGBA) = default;
};

// c in linear light premultiplied by its alpha (sRGB transfer by table).
RGBA LinearFromSRGB(image::NRGBA c);

// The table behind LinearFromSRGB: sRGB byte to linear value (IEC 61966-2-1).
float SRGBToLinear(uint8_t v);

// c with alpha c.A·a/255 (integer division); colour channels unchanged.
image::NRGBA MulAlpha(image::NRGBA c, uint8_t a);

// A greyed-out c: mixed with the grey of its luminance, then alpha ·160/255.
image::NRGBA Disabled(image::NRGBA c);

// A hover tint of c: lighter for dark colours, darker for light ones; a fully
// transparent c gives translucent grey.
image::NRGBA Hovered(image::NRGBA c);

}  // namespace toolkit::internal::f32color
