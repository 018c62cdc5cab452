/*
 * Rebuilds the window icons from one pixel blob: the images lie one after another in iconSizes
 * order, each s rows of s * 4 bytes.
 */
#include <algorithm>
#include <cstddef>

#include "kmconverter/icon.h"

namespace kmconverter {

// Generated at build time by make_window_icons.
extern const unsigned char kWindowIconPixels[];
extern const size_t kWindowIconPixelsLength;

std::vector<std::shared_ptr<RGBAImage>> builtWindowIcons() {
  std::vector<std::shared_ptr<RGBAImage>> icons;
  size_t at = 0;
  for (int s : iconSizes) {
    const size_t bytes = size_t(s) * size_t(s) * 4;
    // Written as a subtraction so that it cannot overflow. If the blob is short, no partial list
    // is returned, only an empty one. For example, the 16-pixel icon needs 16 * 16 * 4 = 1024
    // bytes.
    if (kWindowIconPixelsLength - at < bytes) return {};
    std::shared_ptr<RGBAImage> img = toolkit::image::NewRGBA(toolkit::image::Rect(0, 0, s, s));
    for (int y = 0; y < s; y++) {
      const unsigned char* from = kWindowIconPixels + at + size_t(y) * size_t(s) * 4;
      std::copy(from, from + size_t(s) * 4, img->Pix.data() + img->PixOffset(0, y));
    }
    at += bytes;
    icons.push_back(std::move(img));
  }
  return icons;
}

}  // namespace kmconverter
