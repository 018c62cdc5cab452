#include "kmconverter/icon.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kmconverter {

// Generated from icon.png at build time.
extern const unsigned char kIconPNGBytes[];
extern const size_t kIconPNGLength;

namespace {

// Larger images are refused rather than allocated: the icon is 256 pixels.
constexpr png_uint_32 kMaxEdge = 4096;

// The Catmull-Rom cubic (B = 0, C = 1/2), support 2.
double catmullRom(double t) {
  t = std::fabs(t);
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

// The source pixels and normalised weights behind one destination pixel.
struct Taps {
  int first = 0;
  std::vector<double> weights;
};

// Destination pixel x covers source positions around its centre
// (x + 0.5) * src / dst; the kernel is stretched by the reduction factor so
// that a shrink averages every source pixel instead of skipping rows. Taps
// outside the source are dropped and the rest renormalised, so edges keep
// their colour.
std::vector<Taps> makeTaps(int srcLen, int dstLen) {
  const double scale = static_cast<double>(srcLen) / dstLen;
  const double stretch = std::max(scale, 1.0);
  const double half = 2 * stretch;
  std::vector<Taps> out(static_cast<size_t>(dstLen));
  for (int x = 0; x < dstLen; x++) {
    const double centre = (x + 0.5) * scale;
    int lo = std::max(0, static_cast<int>(std::ceil(centre - half - 0.5)));
    int hi = std::min(srcLen - 1, static_cast<int>(std::floor(centre + half - 0.5)));
    Taps& t = out[static_cast<size_t>(x)];
    t.first = lo;
    double sum = 0;
    for (int i = lo; i <= hi; i++) {
      double w = catmullRom((i + 0.5 - centre) / stretch);
      t.weights.push_back(w);
      sum += w;
    }
    if (sum != 0) {
      for (double& w : t.weights) w /= sum;
    }
  }
  return out;
}

uint8_t toByte(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

}  // namespace

std::span<const uint8_t> iconPNG() { return {kIconPNGBytes, kIconPNGLength}; }

base::Result<std::shared_ptr<RGBAImage>> decodePNG(std::span<const uint8_t> png) {
  using toolkit::image::NRGBA;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // On failure libpng releases the image's resources itself.
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return base::Errorf("png: %s", image.message);
  }
  if (image.width == 0 || image.height == 0 || image.width > kMaxEdge || image.height > kMaxEdge) {
    png_image_free(&image);
    return base::Errorf("png: image of %ux%u pixels is not usable", image.width, image.height);
  }
  image.format = PNG_FORMAT_RGBA;
  std::shared_ptr<RGBAImage> out = toolkit::image::NewRGBA(
      toolkit::image::Rect(0, 0, static_cast<int>(image.width), static_cast<int>(image.height)));
  if (!png_image_finish_read(&image, nullptr, out->Pix.data(), out->Stride, nullptr)) {
    base::Error err = base::Errorf("png: %s", image.message);
    png_image_free(&image);
    return err;
  }
  // libpng delivers straight alpha; the toolkit's images are premultiplied.
  for (size_t i = 0; i + 3 < out->Pix.size(); i += 4) {
    uint8_t* p = &out->Pix[i];
    toolkit::image::RGBAColor c = toolkit::image::Premultiply(NRGBA{p[0], p[1], p[2], p[3]});
    p[0] = c.R;
    p[1] = c.G;
    p[2] = c.B;
  }
  return out;
}

std::shared_ptr<RGBAImage> scaleCatmullRom(const RGBAImage& src, int width, int height) {
  std::shared_ptr<RGBAImage> dst =
      toolkit::image::NewRGBA(toolkit::image::Rect(0, 0, width, height));
  const int sw = src.Rect.Dx();
  const int sh = src.Rect.Dy();
  if (sw <= 0 || sh <= 0 || width <= 0 || height <= 0) return dst;
  if (sw == width && sh == height) {
    // At scale 1 every tap but the centre one falls on a zero of the kernel:
    // the result is the source itself.
    for (int y = 0; y < height; y++) {
      const uint8_t* from = src.Pix.data() + src.PixOffset(src.Rect.Min.X, src.Rect.Min.Y + y);
      std::copy(from, from + static_cast<size_t>(width) * 4,
                dst->Pix.data() + dst->PixOffset(0, y));
    }
    return dst;
  }

  const std::vector<Taps> across = makeTaps(sw, width);
  const std::vector<Taps> down = makeTaps(sh, height);
  const size_t w = static_cast<size_t>(width);

  // Horizontal pass into a float image sh rows by width columns.
  std::vector<double> mid(static_cast<size_t>(sh) * w * 4);
  for (int y = 0; y < sh; y++) {
    const uint8_t* row = src.Pix.data() + src.PixOffset(src.Rect.Min.X, src.Rect.Min.Y + y);
    double* out = mid.data() + static_cast<size_t>(y) * w * 4;
    for (int x = 0; x < width; x++) {
      const Taps& t = across[static_cast<size_t>(x)];
      double acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < t.weights.size(); k++) {
        const uint8_t* p = row + static_cast<size_t>(t.first + static_cast<int>(k)) * 4;
        for (int c = 0; c < 4; c++) acc[c] += t.weights[k] * p[c];
      }
      std::copy(acc, acc + 4, out + static_cast<size_t>(x) * 4);
    }
  }

  // Vertical pass. The kernel's lobes can overshoot: values are clamped to
  // bytes, and colour to alpha so that the result stays premultiplied.
  for (int y = 0; y < height; y++) {
    const Taps& t = down[static_cast<size_t>(y)];
    uint8_t* out = dst->Pix.data() + dst->PixOffset(0, y);
    for (int x = 0; x < width; x++) {
      double acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < t.weights.size(); k++) {
        const double* p =
            mid.data() +
            (static_cast<size_t>(t.first + static_cast<int>(k)) * w + static_cast<size_t>(x)) * 4;
        for (int c = 0; c < 4; c++) acc[c] += t.weights[k] * p[c];
      }
      uint8_t* px = out + static_cast<size_t>(x) * 4;
      px[3] = toByte(acc[3]);
      for (int c = 0; c < 3; c++) px[c] = std::min(toByte(acc[c]), px[3]);
    }
  }
  return dst;
}

std::vector<std::shared_ptr<RGBAImage>> windowIcons(std::span<const uint8_t> png) {
  base::Result<std::shared_ptr<RGBAImage>> src = decodePNG(png);
  if (!src.ok()) return {};
  std::vector<std::shared_ptr<RGBAImage>> icons;
  for (int s : iconSizes) icons.push_back(scaleCatmullRom(**src, s, s));
  return icons;
}

}  // namespace kmconverter
