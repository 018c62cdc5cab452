// Float rectangles and conversions from integer pixel geometry. Plain values.
#pragma once

#include <string>

#include "toolkit/f32/f32.h"
#include "toolkit/image/image.h"

namespace toolkit::internal::f32 {

using toolkit::f32::Point;

// Min and Max corners; empty when Min.X >= Max.X or Min.Y >= Max.Y.
struct Rectangle {
  Point Min;
  Point Max;

  Rectangle Add(Point p) const { return {Min.Add(p), Max.Add(p)}; }
  // Each axis ordered so that Min holds the smaller coordinate.
  Rectangle Canon() const;
  float Dx() const { return Max.X - Min.X; }
  float Dy() const { return Max.Y - Min.Y; }
  bool Empty() const { return Min.X >= Max.X || Min.Y >= Max.Y; }
  // The per-axis overlap, or the zero rectangle when that is empty.
  Rectangle Intersect(Rectangle q) const;
  // The other operand when one is empty, else the per-axis bounds of both.
  Rectangle Union(Rectangle q) const;
  // The smallest integer rectangle holding this one (Min floored, Max ceiled).
  image::Rectangle Round() const;
  friend bool operator==(Rectangle, Rectangle) = default;
  // Min's text, "-", Max's text: (0,0)-(1,1).
  std::string String() const;
};

inline Point FPt(image::Point p) { return {static_cast<float>(p.X), static_cast<float>(p.Y)}; }
inline Rectangle FRect(image::Rectangle r) { return {FPt(r.Min), FPt(r.Max)}; }

}  // namespace toolkit::internal::f32
