// The directory's own namespace, a forward declaration into another, and a
// nested namespace of no package: admitted.
#pragma once

namespace toolkit::font::opentype {
class Font;
}

namespace toolkit {
namespace f32 {

struct Point {
  float X, Y;
};

namespace detail {
inline float Half(float v) { return v / 2; }
}  // namespace detail

}  // namespace f32
}  // namespace toolkit
