/*
 * Implements the float rectangle operations that are not inline: axis ordering, overlap, bounding
 * union, outward rounding to pixels and text form.
 */
#include "toolkit/internal/f32/f32.h"

#include <algorithm>
#include <cmath>

namespace toolkit::internal::f32 {

Rectangle Rectangle::Canon() const {
  return {{std::min(Min.X, Max.X), std::min(Min.Y, Max.Y)},
          {std::max(Min.X, Max.X), std::max(Min.Y, Max.Y)}};
}

Rectangle Rectangle::Intersect(Rectangle q) const {
  Rectangle r{{std::max(Min.X, q.Min.X), std::max(Min.Y, q.Min.Y)},
              {std::min(Max.X, q.Max.X), std::min(Max.Y, q.Max.Y)}};
  // An empty overlap becomes the zero rectangle, so all disjoint results compare equal. For
  // example, (0,0)-(1,1) and (2,2)-(3,3) give the inverted (2,2)-(1,1), which becomes {}.
  if (r.Empty()) return {};
  return r;
}

Rectangle Rectangle::Union(Rectangle q) const {
  if (Empty()) return q;
  if (q.Empty()) return *this;
  return {{std::min(Min.X, q.Min.X), std::min(Min.Y, q.Min.Y)},
          {std::max(Max.X, q.Max.X), std::max(Max.Y, q.Max.Y)}};
}

image::Rectangle Rectangle::Round() const {
  // floor and ceil push each edge outwards, so (-0.5,-1.5)-(-0.1,2) becomes (-1,-2)-(0,2).
  return {{static_cast<int>(std::floor(static_cast<double>(Min.X))),
           static_cast<int>(std::floor(static_cast<double>(Min.Y)))},
          {static_cast<int>(std::ceil(static_cast<double>(Max.X))),
           static_cast<int>(std::ceil(static_cast<double>(Max.Y)))}};
}

std::string Rectangle::String() const {
  std::string s = Min.String();
  s += '-';
  s += Max.String();
  return s;
}

}  // namespace toolkit::internal::f32
