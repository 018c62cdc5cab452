// Another package's types in this directory: refused.
#pragma once

namespace toolkit::image {

struct Point {
  int X, Y;
};

}  // namespace toolkit::image
