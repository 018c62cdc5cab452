// A reader of IconVG vector-icon metadata: the magic identifier, the view
// box and the suggested palette. The drawing instructions after the
// metadata are not read.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "toolkit/f32/f32.h"
#include "toolkit/image/image.h"

namespace toolkit::widget {

struct IconVGMetadata {
  // The view box; (-32, -32)-(32, 32) when the file gives none.
  f32::Point ViewBoxMin{-32, -32};
  f32::Point ViewBoxMax{32, 32};
  // The suggested palette, premultiplied colours; 64 opaque blacks when the
  // file gives none.
  std::vector<image::RGBAColor> Palette;
};

// Reads the metadata of an IconVG file. Errors: "iconvg: invalid magic
// identifier", "iconvg: truncated data", "iconvg: invalid metadata chunk",
// "iconvg: metadata chunks out of order", "iconvg: invalid view box",
// "iconvg: invalid palette".
base::Result<IconVGMetadata> DecodeIconVGMetadata(std::span<const uint8_t> data);

}  // namespace toolkit::widget
