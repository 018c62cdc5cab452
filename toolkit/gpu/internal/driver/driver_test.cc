/*
 * Checks that NewDevice refuses each API value lacking a linked backend, naming its type (or <nil>
 * for an empty API), and that UploadImage hands the texture the sub-image's offset, size, byte
 * stride and a span from its first to its last pixel.
 */
#include "toolkit/gpu/internal/driver/driver.h"

#include <gtest/gtest.h>

namespace toolkit::gpu::internal::driver {
namespace {

TEST(NewDevice, APIsWithoutABackendAreRefusedByTypeName) {
  struct Case {
    API api;
    const char* want;
  } cases[] = {
      {Vulkan{}, "driver: no driver available for the API driver.Vulkan"},
      {Metal{}, "driver: no driver available for the API driver.Metal"},
      {Direct3D11{}, "driver: no driver available for the API driver.Direct3D11"},
      {API{}, "driver: no driver available for the API <nil>"},
      // No OpenGL backend is linked into this test.
      {OpenGL{}, "driver: no driver available for the API driver.OpenGL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto d = NewDevice(c.api);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Message(), c.want);
  }
}

// Records what an upload was handed.
class RecordingTexture final : public Texture {
 public:
  base::Error ReadPixels(image::Rectangle, std::span<std::uint8_t>, int) override { return {}; }
  void Release() override {}
  void Upload(image::Point offset, image::Point size, std::span<const std::uint8_t> pixels,
              int stride) override {
    // The span is stored as a view, so the test can compare its data pointer with the image's.
    this->offset = offset;
    this->size = size;
    this->pixels = pixels;
    this->stride = stride;
  }
  image::Point offset, size;
  std::span<const std::uint8_t> pixels;
  int stride = 0;
};

TEST(UploadImage, PassesTheStridedLengthThatTheLastRowEndsAt) {
  // A 3 × 2 window into a 5-pixel-wide buffer, starting at its pixel (1, 1).
  auto whole = image::NewRGBA(image::Rect(0, 0, 5, 3));
  image::RGBA sub;
  sub.Stride = whole->Stride;
  sub.Rect = image::Rect(0, 0, 3, 2);
  // The window begins at byte 1 × 20 + 1 × 4 = 24 of the whole, leaving 36 of its 60 bytes.
  sub.Pix.assign(whole->Pix.begin() + whole->PixOffset(1, 1), whole->Pix.end());

  RecordingTexture t;
  UploadImage(&t, image::Pt(7, 8), sub);
  EXPECT_EQ(t.offset, image::Pt(7, 8));
  EXPECT_EQ(t.size, image::Pt(3, 2));
  EXPECT_EQ(t.stride, 20);
  EXPECT_EQ(t.pixels.data(), sub.Pix.data());
  // Rows lie 5 × 4 = 20 bytes apart: one full stride plus the last row's 3 × 4 bytes gives 32,
  // neither 2 × 20 = 40 nor the slice's 36.
  EXPECT_EQ(t.pixels.size(), std::size_t{1 * 20 + 3 * 4});
}

}  // namespace
}  // namespace toolkit::gpu::internal::driver
