/*
 * Unit tests for f32 transforms and points. They cover the zero value as the identity, exact and
 * approximate inversion, composition order, fixed points of scale and rotate, the summation order
 * in Transform, and the exact text of String and Round.
 */
#include "toolkit/f32/f32.h"

#include <cmath>

#include <gtest/gtest.h>

namespace toolkit::f32 {
namespace {

// Uses an absolute tolerance of 1e-4 on each coordinate, and prints both points on failure.
void ExpectNear(Point got, Point want) {
  EXPECT_NEAR(got.X, want.X, 1e-4) << got.String() << " want " << want.String();
  EXPECT_NEAR(got.Y, want.Y, 1e-4) << got.String() << " want " << want.String();
}

TEST(Affine2D, ZeroValueIsIdentity) {
  Affine2D id;
  EXPECT_EQ(id, NewAffine2D(1, 0, 0, 0, 1, 0));
  for (Point p : {Pt(0, 0), Pt(3.5f, -7), Pt(-1e6f, 2e-3f)}) EXPECT_EQ(id.Transform(p), p);
  float sx, hx, ox, hy, sy, oy;
  id.Elems(sx, hx, ox, hy, sy, oy);
  EXPECT_EQ(sx, 1);
  EXPECT_EQ(sy, 1);
  EXPECT_EQ(hx + ox + hy + oy, 0);
}

// Exact equality holds because Invert takes its translation-only path and just negates the offset.
TEST(Affine2D, InvertTranslationIsExact) {
  Affine2D t = Affine2D().Offset(Pt(3, 4));
  EXPECT_EQ(t.Invert(), Affine2D().Offset(Pt(-3, -4)));
}

TEST(Affine2D, InvertGeneral) {
  Affine2D t = Affine2D().Scale(Pt(0, 0), Pt(2, 3)).Rotate(Pt(1, 1), 0.7f).Offset(Pt(5, -2));
  Affine2D inv = t.Invert();
  for (Point p : {Pt(0, 0), Pt(10, -3), Pt(-4.25f, 8)})
    ExpectNear(inv.Transform(t.Transform(p)), p);
}

TEST(Affine2D, MulAppliesArgumentFirst) {
  Affine2D a = Affine2D().Rotate(Pt(0, 0), 0.3f).Offset(Pt(1, 2));
  Affine2D b = Affine2D().Scale(Pt(0, 0), Pt(2, -1)).Offset(Pt(-5, 0.5f));
  for (Point p : {Pt(0, 0), Pt(1, 0), Pt(3, -7)}) {
    ExpectNear(a.Mul(b).Transform(p), a.Transform(b.Transform(p)));
  }
  // Not commutative: the other order gives another point.
  EXPECT_NE(a.Mul(b).Transform(Pt(3, -7)), b.Mul(a).Transform(Pt(3, -7)));
}

TEST(Affine2D, ScaleAndRotateKeepOrigin) {
  Point o = Pt(7, -3);
  ExpectNear(Affine2D().Scale(o, Pt(3, 0.5f)).Transform(o), o);
  ExpectNear(Affine2D().Rotate(o, 1.1f).Transform(o), o);
  // Scaling about the origin, a positive rotation turns x towards y.
  ExpectNear(Affine2D().Scale(Pt(0, 0), Pt(2, 3)).Transform(Pt(1, 1)), Pt(2, 3));
  ExpectNear(Affine2D().Rotate(Pt(0, 0), float(M_PI / 2)).Transform(Pt(1, 0)), Pt(0, 1));
  ExpectNear(Affine2D().Scale(Pt(1, 1), Pt(2, 2)).Transform(Pt(2, 2)), Pt(3, 3));
}

TEST(Affine2D, TransformOrderIsFixed) {
  // ((sx·x + hx·y) + ox, (sy·y + hy·x) + oy): the sums are formed in this order,
  // which matters where large and small terms meet.
  Affine2D t = NewAffine2D(1, 1, -1e8f, 0, 1, 0);
  // In float, 1e8f + 1 rounds back to 1e8f, because floats near 1e8 are 8 apart, so X comes out 0.
  // Adding the offset before hx·y would give (1e8 - 1e8) + 1 = 1 instead.
  Point got = t.Transform(Pt(1e8f, 1));
  EXPECT_EQ(got.X, (1e8f + 1.0f) + -1e8f);
}

TEST(Affine2D, String) {
  struct Case {
    Affine2D t;
    const char* want;
    // clang-format off
  } cases[] = {
      {Affine2D(), "[[1 0 0] [0 1 0]]"},
      {NewAffine2D(1.5f, -2, 0.25f, 1e-7f, 1234567, 100000), "[[1.5 -2 0.25] [1e-07 1.23457e+06 1e+05]]"},
      {NewAffine2D(0.333333343f, 0, 0, 0, 1, 0), "[[0.333333 0 0] [0 1 0]]"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(c.t.String(), c.want);
}

TEST(Point, RoundHalfAwayFromZero) {
  struct Case {
    Point p;
    image::Point want;
  } cases[] = {
      {Pt(0.5f, -0.5f), {1, -1}},
      {Pt(2.5f, -2.5f), {3, -3}},
      {Pt(1.49f, -1.51f), {1, -2}},
      {Pt(0.49999997f, 0), {0, 0}},
  };
  // 0.49999997f is the largest float below one half: std::round on its exact double value gives 0,
  // whereas adding 0.5 in float would round the sum up to 1.
  for (const auto& c : cases) EXPECT_EQ(c.p.Round(), c.want) << c.p.String();
}

TEST(Point, String) {
  EXPECT_EQ(Pt(1.5f, -2).String(), "(1.5,-2)");
  EXPECT_EQ(Pt(0.1f, 1e10f).String(), "(0.1,10000000000)");
  EXPECT_EQ(Pt(1e-5f, 0).String(), "(0.00001,0)");
}

}  // namespace
}  // namespace toolkit::f32
