/*
 * Checks the float rectangle's set operations, outward rounding, integer conversion and text form
 * against hand-worked values.
 */
#include "toolkit/internal/f32/f32.h"

#include <gtest/gtest.h>

namespace toolkit::internal::f32 {
namespace {

using toolkit::f32::Pt;

Rectangle R(float x0, float y0, float x1, float y1) { return {Pt(x0, y0), Pt(x1, y1)}; }

TEST(Rectangle, SetOperations) {
  EXPECT_EQ(R(0, 0, 1, 1).Intersect(R(2, 2, 3, 3)), Rectangle{});
  EXPECT_EQ(R(0, 0, 4, 4).Intersect(R(2, 1, 6, 3)), R(2, 1, 4, 3));
  EXPECT_EQ(Rectangle{}.Union(R(1, 2, 3, 4)), R(1, 2, 3, 4));
  EXPECT_EQ(R(1, 2, 3, 4).Union(R(5, 5, 5, 9)), R(1, 2, 3, 4));  // empty operand ignored
  // Union takes the per-axis extremes: x from -1 and 1, y from 0 and 3.
  EXPECT_EQ(R(0, 0, 1, 1).Union(R(-1, 2, 0.5f, 3)), R(-1, 0, 1, 3));
  EXPECT_EQ(R(5, 1, 2, 3).Canon(), R(2, 1, 5, 3));
  EXPECT_TRUE(R(1, 1, 1, 5).Empty());
  EXPECT_EQ(R(0, 0, 1, 1).Add(Pt(2, -1)), R(2, -1, 3, 0));
}

TEST(Rectangle, RoundOutwards) {
  EXPECT_EQ(R(0.2f, 0.7f, 3.1f, 4.0f).Round(), image::Rect(0, 0, 4, 4));
  // Negative coordinates still round outwards, not towards zero: floor(-0.5) is -1 and ceil(-0.1)
  // is 0.
  EXPECT_EQ(R(-0.5f, -1.5f, -0.1f, 2).Round(), image::Rect(-1, -2, 0, 2));
}

TEST(Rectangle, Conversions) {
  EXPECT_EQ(FRect(image::Rect(1, 2, 3, 4)), R(1, 2, 3, 4));
  EXPECT_EQ(R(0, 0, 1, 1).String(), "(0,0)-(1,1)");
}

}  // namespace
}  // namespace toolkit::internal::f32
