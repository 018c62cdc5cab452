#include "kmconverter/icon.h"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstring>

namespace kmconverter {
namespace {

using Pixel = std::array<uint8_t, 4>;

Pixel at(const RGBAImage& img, int x, int y) {
  const uint8_t* p = img.Pix.data() + img.PixOffset(x, y);
  return {p[0], p[1], p[2], p[3]};
}

// A premultiplied image whose pixel (x, y) is f(x, y), with its bounds away
// from the origin so that the scaler must honour them.
template <class F>
RGBAImage makeImage(int w, int h, F f) {
  std::shared_ptr<RGBAImage> img =
      toolkit::image::NewRGBA(toolkit::image::Rect(5, 7, 5 + w, 7 + h));
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      Pixel p = f(x, y);
      std::memcpy(img->Pix.data() + img->PixOffset(5 + x, 7 + y), p.data(), 4);
    }
  }
  return *img;
}

std::vector<uint8_t> encodePNG(png_uint_32 format, int w, int h, const std::vector<uint8_t>& pix) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = format;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pix.data(), 0, nullptr));
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pix.data(), 0, nullptr));
  out.resize(size);
  return out;
}

TEST(Icon, EmbeddedIconGivesSevenSquareImagesInOrder) {
  base::Result<std::shared_ptr<RGBAImage>> src = decodePNG(iconPNG());
  ASSERT_TRUE(src.ok()) << src.error().Message();
  EXPECT_EQ((*src)->Rect, toolkit::image::Rect(0, 0, 256, 256));

  std::vector<std::shared_ptr<RGBAImage>> icons = windowIcons(iconPNG());
  ASSERT_EQ(icons.size(), 7u);
  const int sizes[] = {16, 24, 32, 48, 64, 128, 256};
  for (size_t i = 0; i < icons.size(); i++) {
    EXPECT_EQ(icons[i]->Rect, toolkit::image::Rect(0, 0, sizes[i], sizes[i]));
    EXPECT_EQ(icons[i]->Pix.size(), static_cast<size_t>(sizes[i]) * sizes[i] * 4);
  }
  EXPECT_EQ(icons.back()->Pix, (*src)->Pix) << "at its own size, an exact copy";
  // The icon has transparent corners and an opaque middle.
  EXPECT_EQ(at(*icons[0], 0, 0)[3], 0);
  EXPECT_EQ(at(*icons[0], 8, 8)[3], 255);
}

// What the build made is what the start-up would make, byte for byte.
TEST(Icon, IconsMadeAtBuildTimeAreTheScaledEmbeddedIcon) {
  const std::vector<std::shared_ptr<RGBAImage>> want = windowIcons(iconPNG());
  const std::vector<std::shared_ptr<RGBAImage>> got = builtWindowIcons();
  ASSERT_EQ(got.size(), want.size());
  ASSERT_EQ(got.size(), std::size(iconSizes));
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(iconSizes[i]);
    EXPECT_EQ(got[i]->Rect, want[i]->Rect);
    EXPECT_TRUE(got[i]->Pix == want[i]->Pix);
  }
}

TEST(Icon, DataThatIsNotAPNGGivesNoIcons) {
  std::vector<uint8_t> garbage(100, 0x5a);
  EXPECT_FALSE(decodePNG(garbage).ok());
  EXPECT_TRUE(windowIcons(garbage).empty());

  std::span<const uint8_t> icon = iconPNG();
  std::vector<uint8_t> truncated(icon.begin(), icon.begin() + icon.size() / 2);
  EXPECT_FALSE(decodePNG(truncated).ok());
  EXPECT_TRUE(windowIcons(truncated).empty());
}

TEST(Icon, DecodingConvertsToPremultipliedRGBA) {
  // A grey image without alpha becomes opaque RGBA.
  base::Result<std::shared_ptr<RGBAImage>> grey =
      decodePNG(encodePNG(PNG_FORMAT_GRAY, 2, 1, {10, 200}));
  ASSERT_TRUE(grey.ok()) << grey.error().Message();
  EXPECT_EQ(at(**grey, 0, 0), (Pixel{10, 10, 10, 255}));
  EXPECT_EQ(at(**grey, 1, 0), (Pixel{200, 200, 200, 255}));

  base::Result<std::shared_ptr<RGBAImage>> rgba =
      decodePNG(encodePNG(PNG_FORMAT_RGBA, 2, 1, {200, 100, 50, 128, 255, 255, 255, 0}));
  ASSERT_TRUE(rgba.ok()) << rgba.error().Message();
  EXPECT_EQ(at(**rgba, 0, 0), (Pixel{100, 50, 25, 128}));
  EXPECT_EQ(at(**rgba, 1, 0), (Pixel{0, 0, 0, 0}));
}

TEST(Icon, ScalingKeepsTheWholeImage) {
  // Four quadrants of distinct colours: every reduction keeps each colour in
  // its own corner (no cropping, no flip) and pure away from the seams.
  const Pixel colours[4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {40, 40, 40, 80}};
  RGBAImage src =
      makeImage(256, 256, [&](int x, int y) { return colours[(y >= 128) * 2 + (x >= 128)]; });
  for (int s : iconSizes) {
    SCOPED_TRACE(s);
    std::shared_ptr<RGBAImage> scaled = scaleCatmullRom(src, s, s);
    const RGBAImage& dst = *scaled;
    // The kernel reaches two destination pixels across a seam.
    const int pure = s / 2 - 2;
    for (int q = 0; q < 4; q++) {
      for (int y = 0; y < pure; y++) {
        for (int x = 0; x < pure; x++) {
          int px = (q & 1) ? s - 1 - x : x;
          int py = (q & 2) ? s - 1 - y : y;
          ASSERT_EQ(at(dst, px, py), colours[q]) << "quadrant " << q << " at " << px << "," << py;
        }
      }
    }
  }
}

TEST(Icon, OvershootIsClampedAndStaysPremultiplied) {
  // A hard edge makes the kernel's negative lobes overshoot on both sides.
  RGBAImage edge = makeImage(256, 256, [](int x, int) {
    return x < 128 ? Pixel{0, 0, 0, 255} : Pixel{255, 255, 255, 255};
  });
  std::shared_ptr<RGBAImage> scaled = scaleCatmullRom(edge, 24, 24);
  const RGBAImage& small = *scaled;
  for (int x = 0; x < 24; x++) {
    Pixel p = at(small, x, 10);
    EXPECT_EQ(p[3], 255) << x;
    if (x < 12) {
      EXPECT_LT(p[0], 128) << x;
    } else {
      EXPECT_GE(p[0], 128) << x;
    }
  }
  // Transparent beside opaque white: colour never exceeds alpha.
  RGBAImage fade = makeImage(256, 256, [](int x, int) {
    return x < 128 ? Pixel{0, 0, 0, 0} : Pixel{255, 255, 255, 255};
  });
  for (int s : {16, 48}) {
    std::shared_ptr<RGBAImage> faded = scaleCatmullRom(fade, s, s);
    const RGBAImage& out = *faded;
    for (size_t i = 0; i < out.Pix.size(); i += 4) {
      ASSERT_LE(out.Pix[i], out.Pix[i + 3]) << "pixel " << i / 4;
    }
  }
}

}  // namespace
}  // namespace kmconverter
