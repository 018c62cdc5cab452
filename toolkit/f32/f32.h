// 2-D points and affine transforms in 32-bit floats. Plain values, passed by
// copy; nothing here allocates except the String forms.
#pragma once

#include <array>
#include <string>

#include "toolkit/image/image.h"

namespace toolkit::f32 {

struct Point {
  float X = 0;
  float Y = 0;

  Point Add(Point q) const { return {X + q.X, Y + q.Y}; }
  Point Sub(Point q) const { return {X - q.X, Y - q.Y}; }
  Point Mul(float s) const { return {X * s, Y * s}; }
  // The nearest integer point, halves away from zero (in double precision).
  image::Point Round() const;
  friend bool operator==(Point, Point) = default;
  // "(x,y)", each coordinate in plain decimal with the fewest digits that read
  // back to the same float: (1.5,-2).
  std::string String() const;
};

inline Point Pt(float x, float y) { return {x, y}; }

// The transform with rows (sx hx ox) and (hy sy oy), mapping (x, y) to
// (sx·x + hx·y + ox, hy·x + sy·y + oy). The diagonal is stored less 1 so that
// the zero value is the identity. Every operation returns a new value.
class Affine2D {
 public:
  Affine2D() = default;

  // The transform followed by a translation by p.
  Affine2D Offset(Point p) const;
  // The transform followed by a scaling by factor about origin.
  Affine2D Scale(Point origin, Point factor) const;
  // The transform followed by a rotation by radians about origin; a positive
  // angle turns the x axis towards the y axis.
  Affine2D Rotate(Point origin, float radians) const;
  // This·b: applies b first, then this.
  Affine2D Mul(Affine2D b) const;
  // The inverse. A singular transform yields infinite or NaN entries.
  Affine2D Invert() const;
  Point Transform(Point p) const;
  // sx, hx, ox, hy, sy, oy.
  void Elems(float& sx, float& hx, float& ox, float& hy, float& sy, float& oy) const;
  std::array<float, 6> Elems() const;
  // "[[sx hx ox] [hy sy oy]]" with at most six significant digits each.
  std::string String() const;

  friend bool operator==(const Affine2D&, const Affine2D&) = default;

 private:
  friend Affine2D NewAffine2D(float sx, float hx, float ox, float hy, float sy, float oy);
  float a_ = 0, b_ = 0, c_ = 0, d_ = 0, e_ = 0, f_ = 0;
};

Affine2D NewAffine2D(float sx, float hx, float ox, float hy, float sy, float oy);
inline Affine2D AffineId() { return {}; }

}  // namespace toolkit::f32
