// The window icon: this program's own 256 x 256 PNG, embedded in the
// executable, decoded with libpng and resampled to the icon sizes that the
// window publishes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "toolkit/image/image.h"

namespace kmconverter {

// Images here are the toolkit's premultiplied RGBA buffers.
using RGBAImage = toolkit::image::RGBA;

// The edge lengths of the window icons, in the order they are handed on.
inline constexpr int iconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// The embedded icon image (a PNG file's bytes); lives as long as the program.
std::span<const uint8_t> iconPNG();

// Decodes a PNG file of any colour type into premultiplied RGBA with bounds
// at the origin.
base::Result<std::shared_ptr<RGBAImage>> decodePNG(std::span<const uint8_t> png);

// The whole of src scaled into a width x height image with the Catmull-Rom
// kernel (widened by the reduction factor when shrinking, so every source
// pixel counts), composed over transparency. width and height must be
// positive; an empty src gives a transparent image.
std::shared_ptr<RGBAImage> scaleCatmullRom(const RGBAImage& src, int width, int height);

// One square image per entry of iconSizes, in that order, from the PNG in
// png; empty when it cannot be decoded (the window then gets no icon).
std::vector<std::shared_ptr<RGBAImage>> windowIcons(std::span<const uint8_t> png);

// The same images as windowIcons(iconPNG()), made when the program was built
// (so a start-up neither decodes nor scales them); empty when the build found
// the PNG undecodable. Defined in the kmconverter_icon_built package.
std::vector<std::shared_ptr<RGBAImage>> builtWindowIcons();

}  // namespace kmconverter
