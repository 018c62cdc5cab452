// The atlas packer: places rectangles (clip areas, intersection areas,
// opacity layers) into pages of a bounded size. Each page later becomes one
// render-target texture. Only the current (last) page is searched, so along
// the order of additions page indices never decrease: callers visit each page
// in one contiguous run.
#pragma once

#include <optional>
#include <vector>

#include "toolkit/image/image.h"

namespace toolkit::gpu {

// Where a rectangle went: the page index and its top-left corner there.
struct placement {
  int Idx = 0;
  image::Point Pos;
  friend bool operator==(placement, placement) = default;
};

class packer {
 public:
  // The largest page, per dimension.
  image::Point maxDims;
  // The free rectangles of the current page.
  std::vector<image::Rectangle> spaces;
  // The used size of every page opened since the last clear.
  std::vector<image::Point> sizes;

  // Forgets every page (keeps the storage).
  void clear();
  // Opens a page of used size (0, 0) with one free rectangle covering it.
  void newPage();
  // Places in the current page only; nothing when no page is open or the
  // rectangle does not fit.
  std::optional<placement> tryAdd(image::Point size);
  // tryAdd, then on a fresh page; fails only for a size larger than maxDims.
  std::optional<placement> add(image::Point size);
};

}  // namespace toolkit::gpu
