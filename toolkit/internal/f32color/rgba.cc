/*
 * Colour helpers on 8-bit straight-alpha colours. A table built on first use decodes sRGB to
 * linear light, and LinearFromSRGB turns a colour into premultiplied linear floats. Disabled and
 * Hovered derive state colours with integer luminance and blending.
 */
#include "toolkit/internal/f32color/rgba.h"

#include <array>
#include <cmath>

namespace toolkit::internal::f32color {

namespace {

std::array<float, 256> MakeTable() {
  std::array<float, 256> t{};
  for (int v = 0; v < 256; v++) {
    float c = static_cast<float>(v) / 255.0f;
    if (c <= 0.04045f) {
      t[v] = c / 12.92f;
    } else {
      t[v] = powf((c + 0.055f) / 1.055f, 2.4f);
    }
  }
  // Pins the ends to exactly 0 and 1, whatever rounding the formulas give.
  t[0] = 0;
  t[255] = 1;
  return t;
}

const std::array<float, 256>& Table() {
  static const std::array<float, 256> table = MakeTable();
  return table;
}

// Rec. 709 luma weights in 16-bit fixed point (they sum to 65536).
uint8_t Luminance(image::NRGBA c) {
  return static_cast<uint8_t>((c.R * 13933u + c.G * 46871u + c.B * 4732u) >> 16);
}

// Each channel (a·w + b·(256 − w)) >> 8, w from 0 to 256.
image::NRGBA Mix(image::NRGBA a, image::NRGBA b, unsigned w) {
  auto ch = [w](uint8_t x, uint8_t y) {
    // A w of 256 returns x exactly. The largest sum, 255·256, still shifts down to 255.
    return static_cast<uint8_t>((x * w + y * (256 - w)) >> 8);
  };
  return {ch(a.R, b.R), ch(a.G, b.G), ch(a.B, b.B), ch(a.A, b.A)};
}

}  // namespace

float SRGBToLinear(uint8_t v) { return Table()[v]; }

RGBA LinearFromSRGB(image::NRGBA c) {
  float a = static_cast<float>(c.A) / 255.0f;
  const auto& t = Table();
  return {t[c.R] * a, t[c.G] * a, t[c.B] * a, a};
}

image::NRGBA MulAlpha(image::NRGBA c, uint8_t a) {
  c.A = static_cast<uint8_t>(static_cast<unsigned>(c.A) * a / 255);
  return c;
}

image::NRGBA Disabled(image::NRGBA c) {
  uint8_t lum = Luminance(c);
  image::NRGBA grey{lum, lum, lum, c.A};
  // Keeps 80/256 of the colour and 176/256 of its grey, then scales alpha by 160/255. For example,
  // a channel of 200 against grey 100 gives (16000 + 17600) >> 8 = 131.
  return MulAlpha(Mix(c, grey, 80), 128 + 32);
}

image::NRGBA Hovered(image::NRGBA c) {
  if (c.A == 0) return {0x88, 0x88, 0x88, 0x44};
  const image::NRGBA target =
      Luminance(c) > 128 ? image::NRGBA{0, 0, 0, c.A} : image::NRGBA{255, 255, 255, c.A};
  // Alpha is unchanged because both inputs carry c.A: (A·224 + A·32) >> 8 is A.
  return Mix(c, target, 224);
}

}  // namespace toolkit::internal::f32color
