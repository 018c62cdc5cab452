#include "kmconverter/icon.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kmconverter {

// Generated from icon.png at build time.
extern const unsigned char iconPNGBytes[];
extern const size_t iconPNGLength;

namespace {

// Larger images are refused rather than allocated: the icon is 256 pixels.
constexpr png_uint_32 maxEdge = 4096;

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

std::span<const uint8_t> iconPNG() { return {iconPNGBytes, iconPNGLength}; }

base::Result<RGBAImage> decodePNG(std::span<const uint8_t> png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // On failure libpng releases the image's resources itself.
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return base::Errorf("png: %s", image.message);
  }
  if (image.width == 0 || image.height == 0 || image.width > maxEdge || image.height > maxEdge) {
    png_image_free(&image);
    return base::Errorf("png: image of %ux%u pixels is not usable", image.width, image.height);
  }
  image.format = PNG_FORMAT_RGBA;
  RGBAImage out;
  out.Width = static_cast<int>(image.width);
  out.Height = static_cast<int>(image.height);
  out.Pix.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.Pix.data(), 0, nullptr)) {
    base::Error err = base::Errorf("png: %s", image.message);
    png_image_free(&image);
    return err;
  }
  // libpng delivers straight alpha; the window's images are premultiplied.
  for (size_t i = 0; i < out.Pix.size(); i += 4) {
    unsigned a = out.Pix[i + 3];
    for (size_t c = 0; c < 3; c++) out.Pix[i + c] = static_cast<uint8_t>((out.Pix[i + c] * a + 127) / 255);
  }
  return out;
}

RGBAImage scaleCatmullRom(const RGBAImage& src, int width, int height) {
  RGBAImage dst;
  dst.Width = width;
  dst.Height = height;
  dst.Pix.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
  if (src.Width <= 0 || src.Height <= 0 || width <= 0 || height <= 0) return dst;

  const std::vector<Taps> across = makeTaps(src.Width, width);
  const std::vector<Taps> down = makeTaps(src.Height, height);

  // Horizontal pass into a float image src.Height rows by width columns.
  std::vector<double> mid(static_cast<size_t>(src.Height) * static_cast<size_t>(width) * 4);
  for (int y = 0; y < src.Height; y++) {
    const uint8_t* row = src.Pix.data() + static_cast<size_t>(y) * static_cast<size_t>(src.Width) * 4;
    double* out = mid.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 4;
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
    uint8_t* out = dst.Pix.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 4;
    for (int x = 0; x < width; x++) {
      double acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < t.weights.size(); k++) {
        const double* p = mid.data() +
                          (static_cast<size_t>(t.first + static_cast<int>(k)) * static_cast<size_t>(width) +
                           static_cast<size_t>(x)) * 4;
        for (int c = 0; c < 4; c++) acc[c] += t.weights[k] * p[c];
      }
      uint8_t* px = out + static_cast<size_t>(x) * 4;
      px[3] = toByte(acc[3]);
      for (int c = 0; c < 3; c++) px[c] = std::min(toByte(acc[c]), px[3]);
    }
  }
  return dst;
}

std::vector<RGBAImage> windowIcons(std::span<const uint8_t> png) {
  base::Result<RGBAImage> src = decodePNG(png);
  if (!src.ok()) return {};
  std::vector<RGBAImage> icons;
  for (int s : iconSizes) icons.push_back(scaleCatmullRom(*src, s, s));
  return icons;
}

}  // namespace kmconverter
