// A vector icon in the IconVG format. Only its source is kept: nothing in
// the program draws icons, so the rendering cache stays empty.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "toolkit/image/image.h"
#include "toolkit/op/paint/paint.h"

namespace toolkit::widget {

class Icon {
 public:
  const std::vector<uint8_t>& Src() const { return src_; }

 private:
  friend base::Result<Icon> NewIcon(std::span<const uint8_t> data);
  std::vector<uint8_t> src_;
  // A rendering at imgSize_ pixels in imgColor_; never filled.
  op::paint::ImageOp op_;
  int imgSize_ = 0;
  image::NRGBA imgColor_;
};

// An icon over a copy of data, after checking its metadata; the reader's
// error when the data is not an IconVG file.
base::Result<Icon> NewIcon(std::span<const uint8_t> data);

}  // namespace toolkit::widget
