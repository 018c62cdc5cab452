/*
 * Checks the rectangle set operations and corner ordering, the rounding of Premultiply and
 * Unpremultiply in both directions, and that each buffer type reads pixels back premultiplied at
 * the offsets PixOffset gives.
 */
#include "toolkit/image/image.h"

#include <gtest/gtest.h>

namespace toolkit::image {
namespace {

TEST(Rectangle, IntersectUnion) {
  Rectangle a = Rect(0, 0, 10, 10), b = Rect(5, 5, 20, 8), far = Rect(30, 30, 40, 40);
  EXPECT_EQ(a.Intersect(b), Rect(5, 5, 10, 8));
  EXPECT_EQ(a.Intersect(far), Rectangle{});
  EXPECT_EQ(a.Union(b), Rect(0, 0, 20, 10));
  EXPECT_EQ(Rectangle{}.Union(b), b);
  EXPECT_EQ(Rect(5, 1, 2, 3), Rect(2, 1, 5, 3));
  EXPECT_EQ(Rect(1, 2, 3, 4).String(), "(1,2)-(3,4)");
}

TEST(Premultiply, RoundTrip) {
  EXPECT_EQ(Premultiply({255, 128, 0, 255}), (RGBAColor{255, 128, 0, 255}));
  // A zero alpha zeroes every channel, whatever its straight value.
  EXPECT_EQ(Premultiply({255, 128, 7, 0}), (RGBAColor{0, 0, 0, 0}));
  EXPECT_EQ(Premultiply({255, 100, 0, 128}), (RGBAColor{128, 50, 0, 128}));
  EXPECT_EQ(Unpremultiply({128, 50, 0, 128}), (NRGBA{255, 100, 0, 128}));
}

TEST(Images, AtReadsPremultiplied) {
  auto n = NewNRGBA(Rect(2, 3, 4, 5));
  n->Set(3, 4, {200, 100, 50, 128});
  EXPECT_EQ(n->At(3, 4), Premultiply({200, 100, 50, 128}));
  // A fresh buffer is zeroed, so an unset pixel reads as transparent black.
  EXPECT_EQ(n->At(2, 3), (RGBAColor{}));
  auto g = NewGray(Rect(0, 0, 2, 1));
  g->Pix[1] = 77;
  EXPECT_EQ(g->At(1, 0), (RGBAColor{77, 77, 77, 255}));
  auto r = NewRGBA(Rect(-1, -1, 1, 1));
  EXPECT_EQ(r->Stride, 8);
  r->Set(0, 0, {1, 2, 3, 4});
  // The bounds start at (-1, -1), so (0, 0) lies in row 1, column 1: 1 * 8 + 1 * 4 = 12.
  EXPECT_EQ(r->Pix[12], 1);
  EXPECT_EQ(r->At(0, 0), (RGBAColor{1, 2, 3, 4}));
}

}  // namespace
}  // namespace toolkit::image
