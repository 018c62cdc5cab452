/*
 * Checks the colour helpers against fixed expected values: the sRGB table and premultiplication,
 * the table rising strictly over all 256 bytes, and the exact integer results of Disabled, Hovered
 * and MulAlpha.
 */
#include "toolkit/internal/f32color/rgba.h"

#include <cmath>

#include <gtest/gtest.h>

namespace toolkit::internal::f32color {
namespace {

using image::NRGBA;

TEST(LinearFromSRGB, Table) {
  EXPECT_EQ(LinearFromSRGB({255, 255, 255, 255}), (RGBA{1, 1, 1, 1}));
  // Zero alpha premultiplies every channel to 0, so the full red of 255 disappears.
  EXPECT_EQ(LinearFromSRGB({255, 0, 0, 0}), (RGBA{0, 0, 0, 0}));
  // The linear segment near black and the power curve above it.
  EXPECT_FLOAT_EQ(SRGBToLinear(10), 10.0f / 255 / 12.92f);
  EXPECT_NEAR(SRGBToLinear(128), 0.2158605f, 1e-6);
  // Alpha 51 is 51/255 = 0.2, so blue 255 becomes 1·0.2 and red becomes the linear value of 128
  // times 0.2.
  RGBA half = LinearFromSRGB({128, 0, 255, 51});
  EXPECT_FLOAT_EQ(half.A, 0.2f);
  EXPECT_FLOAT_EQ(half.R, SRGBToLinear(128) * 0.2f);
  EXPECT_FLOAT_EQ(half.B, 0.2f);
  // Strictly rising means no two bytes share a linear value and the curve never steps backwards.
  for (int v = 1; v < 256; v++) EXPECT_LT(SRGBToLinear(v - 1), SRGBToLinear(v)) << v;
}

TEST(Tints, Table) {
  struct Case {
    const char* name;
    NRGBA (*f)(NRGBA);
    NRGBA in, want;
  } cases[] = {
      {"disabled red", Disabled, {255, 0, 0, 255}, {116, 37, 37, 160}},
      {"disabled transparent", Disabled, {10, 20, 30, 0}, {15, 18, 21, 0}},
      {"hovered white", Hovered, {255, 255, 255, 255}, {223, 223, 223, 255}},
      {"hovered black", Hovered, {0, 0, 0, 255}, {31, 31, 31, 255}},
      {"hovered grey keeps alpha", Hovered, {128, 128, 128, 200}, {143, 143, 143, 200}},
      {"hovered transparent", Hovered, {250, 3, 99, 0}, {136, 136, 136, 68}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NRGBA got = c.f(c.in);
    // Channels are printed through int because uint8_t would stream as a character.
    EXPECT_EQ(got, c.want) << int(got.R) << "," << int(got.G) << "," << int(got.B) << ","
                           << int(got.A);
  }
  EXPECT_EQ(MulAlpha({1, 2, 3, 255}, 128), (NRGBA{1, 2, 3, 128}));
  // 100·100/255 = 39.2, and integer division keeps 39.
  EXPECT_EQ(MulAlpha({1, 2, 3, 100}, 100), (NRGBA{1, 2, 3, 39}));
}

}  // namespace
}  // namespace toolkit::internal::f32color
