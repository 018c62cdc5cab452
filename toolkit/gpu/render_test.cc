// Pixel tests: frames drawn with Mesa's llvmpipe into an sRGB texture and
// read back. Expected bytes come from the sRGB curve; ±1 per channel (±2
// where a value passes through an 8-bit layer texture).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "toolkit/gpu/gpu.h"
#include "toolkit/gpu/renderer.h"
#include "toolkit/gpu/rendering.h"
#include "toolkit/gpu/testing.h"
#include "toolkit/internal/egl/testing.h"
#include "toolkit/internal/ops/ops.h"
#include "toolkit/op/clip/clip.h"
#include "toolkit/op/op.h"
#include "toolkit/op/paint/paint.h"
#include "toolkit/font/builtin/builtin.h"
#include "toolkit/text/shaper.h"

// NOTE: with glibc 2.36, AddressSanitizer's record of dynamic TLS blocks
// (kept by intercepting __tls_get_addr, which the GL driver's libraries
// call) can hold a stale entry by the time the process exits; the leak
// check then crashes reading it ("Tracer caught signal 11" after "DTLS ...
// at 0xead-..."), depending only on how the binary happens to be laid out.
// Without the interception the check reads TLS from the threads directly.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

namespace toolkit::gpu {
namespace {

namespace egl = toolkit::internal::egl;
namespace clip = op::clip;
namespace paint = op::paint;
using f32::Pt;

constexpr image::NRGBA kWhite{255, 255, 255, 255};
constexpr image::NRGBA kBlack{0, 0, 0, 255};
constexpr image::NRGBA kClearTransparent{0, 0, 0, 0};

// The sRGB byte of a linear value.
int srgb(double v) {
  v = std::clamp(v, 0.0, 1.0);
  double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
  return int(std::lround(e * 255));
}

::testing::AssertionResult near(image::RGBAColor got, image::RGBAColor want, int tol = 1) {
  auto d = [](int a, int b) { return std::abs(a - b); };
  if (d(got.R, want.R) <= tol && d(got.G, want.G) <= tol && d(got.B, want.B) <= tol &&
      d(got.A, want.A) <= tol) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "got (" << int(got.R) << "," << int(got.G) << "," << int(got.B) << "," << int(got.A)
         << ") want (" << int(want.R) << "," << int(want.G) << "," << int(want.B) << ","
         << int(want.A) << ") within " << tol;
}

// A rectangle path with float corners, so that edges can fall inside pixels.
clip::PathSpec rectPath(op::Ops& o, float x0, float y0, float x1, float y1) {
  clip::Path p;
  p.Begin(o);
  p.MoveTo(Pt(x0, y0));
  p.LineTo(Pt(x1, y0));
  p.LineTo(Pt(x1, y1));
  p.LineTo(Pt(x0, y1));
  p.Close();
  return p.End();
}

using testing::FillRect;
using testing::LinearGradient;
using testing::PopOpacity;
using testing::PushOpacity;

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = egl::testing::NewSurfacelessContext();
    ASSERT_TRUE(ctx.ok()) << ctx.error().Message();
    ctx_ = std::move(ctx).value();
    auto t = testing::Target::New({64, 48});
    ASSERT_TRUE(t.ok()) << t.error().Message();
    target_ = std::move(t).value();
  }
  void TearDown() override {
    if (target_) {
      EXPECT_EQ(target_->GLError(), 0u);
    }
    target_.reset();
  }

  // Draws o after a clear to c.
  void draw(op::Ops& o, image::NRGBA clearTo = kWhite) {
    target_->gpu().Clear(clearTo);
    base::Error err = target_->Frame(&o);
    ASSERT_FALSE(err) << err.Message();
  }
  image::RGBAColor at(int x, int y) { return target_->At(x, y); }
  // The alpha byte at (x, y) after white was drawn over transparent: the
  // coverage there.
  int coverage(int x, int y) { return at(x, y).A; }
  rendering& r() { return static_cast<rendering&>(target_->gpu()); }

  egl::Context ctx_;
  std::unique_ptr<testing::Target> target_;
};

TEST_F(RenderTest, ClearsAndFillsRectanglesWithSRGBBytes) {
  op::Ops o;
  draw(o);
  EXPECT_TRUE(near(at(0, 0), {255, 255, 255, 255}));
  EXPECT_TRUE(near(at(63, 47), {255, 255, 255, 255}));

  FillRect(o, image::Rect(10, 10, 30, 30), {200, 0, 0, 255});
  FillRect(o, image::Rect(40, 10, 60, 30), {0, 0, 255, 128});
  draw(o);
  EXPECT_TRUE(near(at(9, 9), {255, 255, 255, 255}));
  EXPECT_TRUE(near(at(10, 10), {200, 0, 0, 255}));
  EXPECT_TRUE(near(at(29, 29), {200, 0, 0, 255}));
  EXPECT_TRUE(near(at(30, 29), {255, 255, 255, 255}));
  // Blended in linear light: half of white remains under half-opaque blue.
  int rest = srgb(1 - 128 / 255.0);
  EXPECT_TRUE(near(at(50, 20), image::RGBAColor{uint8_t(rest), uint8_t(rest), 255, 255}));
}

TEST_F(RenderTest, FrameWithoutClearKeepsTheTarget) {
  op::Ops o;
  FillRect(o, image::Rect(0, 0, 10, 10), {0, 0, 255, 255});
  draw(o, kBlack);
  op::Ops red;
  FillRect(red, image::Rect(5, 5, 10, 10), {255, 0, 0, 255});
  ASSERT_FALSE(target_->Frame(&red));
  EXPECT_TRUE(near(at(2, 2), {0, 0, 255, 255}));
  EXPECT_TRUE(near(at(7, 7), {255, 0, 0, 255}));
  EXPECT_TRUE(near(at(20, 20), {0, 0, 0, 255}));
}

TEST_F(RenderTest, FullViewportOpaquePaintBecomesTheClear) {
  op::Ops o;
  FillRect(o, image::Rect(0, 0, 10, 10), {0, 0, 255, 255});
  paint::Fill(o, {0, 128, 0, 255});
  FillRect(o, image::Rect(20, 20, 30, 30), {255, 0, 0, 255});
  draw(o);
  EXPECT_EQ(r().decoded().imageOps.size(), 1u);
  EXPECT_TRUE(near(at(5, 5), {0, 128, 0, 255}));
  EXPECT_TRUE(near(at(25, 25), {255, 0, 0, 255}));
}

TEST_F(RenderTest, RoundedRectangleClipIsAntialiased) {
  op::Ops o;
  // Moved by half a pixel so that the straight edges cut pixels in half.
  op::TransformStack t = op::Affine(f32::Affine2D().Offset(Pt(0.5f, 0))).Push(o);
  paint::FillShape(o, kWhite, clip::UniformRRect(image::Rect(10, 10, 50, 40), 8).Op(o));
  t.Pop();
  draw(o, kClearTransparent);
  EXPECT_NEAR(coverage(30, 25), 255, 1);  // Inside.
  EXPECT_NEAR(coverage(10, 25), 128, 2);  // Left edge at x = 10.5.
  EXPECT_NEAR(coverage(50, 25), 128, 2);  // Right edge at x = 50.5.
  EXPECT_NEAR(coverage(9, 25), 0, 1);     // Outside.
  EXPECT_NEAR(coverage(10, 10), 0, 1);    // Outside the corner arc.
  // Its centre lies 8.14 pixels from the corner's centre (18.5, 18): a
  // little less than half covered.
  int corner = coverage(12, 12);
  EXPECT_GT(corner, 60) << corner;
  EXPECT_LT(corner, 128) << corner;
}

TEST_F(RenderTest, CoverageIsTheSameForEitherOrientation) {
  op::Ops o;
  clip::Path p;
  p.Begin(o);
  p.MoveTo(Pt(10.5f, 10));  // Counter-clockwise on screen.
  p.LineTo(Pt(10.5f, 30));
  p.LineTo(Pt(30, 30));
  p.LineTo(Pt(30, 10));
  p.Close();
  paint::FillShape(o, kWhite, clip::Outline{p.End()}.Op());
  paint::FillShape(o, kWhite, clip::Outline{rectPath(o, 40.5f, 10, 60, 30)}.Op());
  draw(o, kClearTransparent);
  for (int x : {10, 40}) {
    SCOPED_TRACE(x);
    EXPECT_NEAR(coverage(x, 20), 128, 2);
    EXPECT_NEAR(coverage(x + 5, 20), 255, 1);
  }
}

// The share of pixel (px, py) inside a shape, from a grid of 128 x 128
// samples.
template <class Inside>
double sampledCoverage(Inside inside, int px, int py) {
  constexpr int kN = 128;
  int in = 0;
  for (int j = 0; j < kN; j++) {
    for (int i = 0; i < kN; i++) {
      if (inside(px + (i + 0.5) / kN, py + (j + 0.5) / kN)) in++;
    }
  }
  return double(in) / (kN * kN);
}

// The largest difference between the coverage byte at(x, y) and the share
// want(x, y) over the pixels of r; *where receives its pixel.
template <class At, class Want>
double worstCoverage(At at, image::Rectangle r, Want want, image::Point* where) {
  double worst = 0;
  for (int y = r.Min.Y; y < r.Max.Y; y++) {
    for (int x = r.Min.X; x < r.Max.X; x++) {
      double d = std::abs(at(x, y) / 255.0 - want(x, y));
      if (d > worst) {
        worst = d;
        *where = {x, y};
      }
    }
  }
  return worst;
}

TEST_F(RenderTest, CurvedEdgeCoverageIsTheExactArea) {
  // A dome between a quadratic arc and its chord, with steep flanks (slope
  // 4 where the arc meets the chord), turned about its centre and placed
  // off the pixel grid.
  const f32::Point from{0, 0}, ctrl{10, -40}, to{20, 0};
  for (double degrees : {0.0, 45.0, 90.0}) {
    SCOPED_TRACE(degrees);
    double a = degrees * M_PI / 180;
    const double cx = 32.3, cy = 24.6;
    f32::Affine2D t =
        f32::Affine2D().Offset(Pt(-10, 10)).Rotate({}, float(a)).Offset(Pt(float(cx), float(cy)));
    op::Ops o;
    clip::Path p;
    p.Begin(o);
    p.MoveTo(from);
    p.QuadTo(ctrl, to);
    p.Close();
    clip::PathSpec dome = p.End();
    op::TransformStack ts = op::Affine(t).Push(o);
    paint::FillShape(o, kWhite, clip::Outline{dome}.Op());
    ts.Pop();
    draw(o, kClearTransparent);
    // Back into the dome's own coordinates: inside where 0 <= u <= 20 and
    // the arc y = -80 s (1 - s), s = u / 20, lies above v <= 0.
    auto inside = [&](double x, double y) {
      double dx = x - cx, dy = y - cy;
      double u = std::cos(a) * dx + std::sin(a) * dy + 10;
      double v = -std::sin(a) * dx + std::cos(a) * dy - 10;
      double s = u / 20;
      return s >= 0 && s <= 1 && v <= 0 && v >= -80 * s * (1 - s);
    };
    image::Point where;
    double worst =
        worstCoverage([&](int x, int y) { return coverage(x, y); }, image::Rect(14, 6, 51, 43),
                      [&](int x, int y) { return sampledCoverage(inside, x, y); }, &where);
    EXPECT_LE(worst, 0.02) << "at " << where.String();
  }
}

TEST_F(RenderTest, QuarterCircleCoverageIsSymmetricAboutItsDiagonal) {
  // A quarter disc of radius 20 around (8.3, 8.3), its arc one cubic: the
  // pixel (x, y) and its mirror (y, x) cut the same area.
  const float c = 8.3f, r = 20, k = 0.5522847f * r;
  op::Ops o;
  clip::Path p;
  p.Begin(o);
  p.MoveTo(Pt(c, c));
  p.LineTo(Pt(c + r, c));
  p.CubeTo(Pt(c + r, c + k), Pt(c + k, c + r), Pt(c, c + r));
  p.Close();
  paint::FillShape(o, kWhite, clip::Outline{p.End()}.Op());
  draw(o, kClearTransparent);
  image::Point where;
  double asym =
      worstCoverage([&](int x, int y) { return coverage(x, y); }, image::Rect(8, 8, 30, 30),
                    [&](int x, int y) { return coverage(y, x) / 255.0; }, &where);
  EXPECT_LE(asym, 0.02) << "at " << where.String();
  auto inside = [&](double x, double y) {
    double dx = x - c, dy = y - c;
    return dx >= 0 && dy >= 0 && dx * dx + dy * dy <= double(r) * r;
  };
  double worst =
      worstCoverage([&](int x, int y) { return coverage(x, y); }, image::Rect(8, 8, 30, 30),
                    [&](int x, int y) { return sampledCoverage(inside, x, y); }, &where);
  EXPECT_LE(worst, 0.02) << "at " << where.String();
}

TEST_F(RenderTest, StrokedPathCoversItsWidth) {
  op::Ops o;
  clip::Path p;
  p.Begin(o);
  p.MoveTo(Pt(10, 20));
  p.LineTo(Pt(50, 20));
  paint::FillShape(o, kWhite, clip::Stroke{p.End(), 4}.Op());
  draw(o, kClearTransparent);
  EXPECT_NEAR(coverage(30, 17), 0, 1);
  for (int y = 18; y < 22; y++) EXPECT_NEAR(coverage(30, y), 255, 1) << y;
  EXPECT_NEAR(coverage(30, 22), 0, 1);
  // Round caps reach 2 pixels beyond the ends.
  EXPECT_GT(coverage(8, 19), 128);
  EXPECT_NEAR(coverage(5, 20), 0, 1);
}

TEST_F(RenderTest, NestedPathClipsMultiplyTheirCoverage) {
  op::Ops o;
  clip::Stack a = clip::Outline{rectPath(o, 10.5f, 10, 40, 40)}.Op().Push(o);
  clip::Stack b = clip::Outline{rectPath(o, 10, 10.5f, 40, 40)}.Op().Push(o);
  paint::Fill(o, kWhite);
  b.Pop();
  a.Pop();
  draw(o, kClearTransparent);
  EXPECT_EQ(r().decoded().imageOps.at(0).clipType, clipType::intersection);
  EXPECT_NEAR(coverage(10, 10), 64, 2);
  EXPECT_NEAR(coverage(10, 20), 128, 2);
  EXPECT_NEAR(coverage(20, 10), 128, 2);
  EXPECT_NEAR(coverage(20, 20), 255, 1);
  EXPECT_NEAR(coverage(41, 20), 0, 1);
}

TEST_F(RenderTest, SelfOverlappingStrokeDoesNotStrengthenAnotherClip) {
  op::Ops o;
  // There and back again: the stroke's outline covers its band twice.
  clip::Path p;
  p.Begin(o);
  p.MoveTo(Pt(5, 20));
  p.LineTo(Pt(58, 20));
  p.LineTo(Pt(5, 20));
  clip::PathSpec line = p.End();
  clip::Stack outer = clip::Outline{rectPath(o, 20.5f, 0, 64, 48)}.Op().Push(o);
  paint::FillShape(o, kWhite, clip::Stroke{line, 4}.Op());
  outer.Pop();
  // The same stroke alone, lower down.
  op::TransformStack t = op::Offset({0, 20}).Push(o);
  paint::FillShape(o, kWhite, clip::Stroke{line, 4}.Op());
  t.Pop();
  draw(o, kClearTransparent);
  EXPECT_NEAR(coverage(20, 20), 128, 2);  // Half of the outer clip's edge.
  EXPECT_NEAR(coverage(30, 20), 255, 1);
  EXPECT_NEAR(coverage(10, 20), 0, 1);
  EXPECT_NEAR(coverage(30, 40), 255, 1);
  EXPECT_NEAR(coverage(30, 43), 0, 1);
}

TEST_F(RenderTest, ImagesWithNearestAndLinearFiltering) {
  // Two pixels, black and white, stretched ten times across.
  auto img = image::NewRGBA(image::Rect(0, 0, 2, 1));
  img->Set(0, 0, {0, 0, 0, 255});
  img->Set(1, 0, {255, 255, 255, 255});
  paint::ImageOp nearest = paint::NewImageOp(img);
  nearest.Filter = paint::FilterNearest;
  // The same handle, sampled smoothly.
  paint::ImageOp linear = nearest;
  linear.Filter = paint::FilterLinear;

  op::Ops o;
  op::TransformStack t = op::Affine(f32::Affine2D().Scale({}, Pt(10, 10))).Push(o);
  nearest.Add(o);
  paint::PaintOp{}.Add(o);
  t.Pop();
  t = op::Affine(f32::Affine2D().Scale({}, Pt(10, 10)).Offset(Pt(0, 20))).Push(o);
  linear.Add(o);
  paint::PaintOp{}.Add(o);
  t.Pop();
  // Unscaled and moved by whole pixels: drawn by the blitter.
  t = op::Offset({40, 40}).Push(o);
  nearest.Add(o);
  paint::PaintOp{}.Add(o);
  t.Pop();
  draw(o);

  EXPECT_TRUE(near(at(9, 5), {0, 0, 0, 255}));
  EXPECT_TRUE(near(at(10, 5), {255, 255, 255, 255}));
  EXPECT_TRUE(near(at(19, 5), {255, 255, 255, 255}));
  EXPECT_TRUE(near(at(20, 5), {255, 255, 255, 255}));  // Beyond the image: background.
  // Linear: a ramp between the texel centres at x = 5 and x = 15, in linear
  // light.
  EXPECT_TRUE(near(at(2, 25), {0, 0, 0, 255}));
  EXPECT_TRUE(near(at(17, 25), {255, 255, 255, 255}));
  uint8_t mid = uint8_t(srgb((9.5 - 5) / 10));
  EXPECT_TRUE(near(at(9, 25), {mid, mid, mid, 255}, 2));
  EXPECT_TRUE(near(at(40, 40), {0, 0, 0, 255}));
  EXPECT_TRUE(near(at(41, 40), {255, 255, 255, 255}));
  EXPECT_TRUE(near(at(42, 40), {255, 255, 255, 255}));
  EXPECT_TRUE(near(at(40, 41), {255, 255, 255, 255}));
  // One handle under two filters: two textures; the second nearest paint
  // reuses its texture.
  EXPECT_EQ(r().textures().size(), 2u);
}

// The sRGB byte's linear value.
double linear(int v) {
  double c = v / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

TEST_F(RenderTest, TranslucentImagesBlendInLinearLight) {
  struct {
    image::NRGBA px;  // Straight alpha.
    image::NRGBA background;
    // clang-format off
  } cases[] = {
      {{255, 255, 255, 128}, kWhite},
      {{255, 255, 255, 128}, kBlack},
      {{255, 0, 0, 64}, kWhite},
      {{64, 128, 192, 200}, {20, 40, 60, 255}},
      {{0, 0, 0, 128}, kWhite},
      {{255, 255, 255, 255}, kBlack},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << int(c.px.R) << "," << int(c.px.G) << "," << int(c.px.B) << "," << int(c.px.A));
    auto img = image::NewRGBA(image::Rect(0, 0, 4, 4));
    for (int y = 0; y < 4; y++) {
      for (int x = 0; x < 4; x++) img->Set(x, y, image::Premultiply(c.px));
    }
    paint::ImageOp im = paint::NewImageOp(img);
    im.Filter = paint::FilterNearest;
    op::Ops o;
    // Moved by whole pixels (the blitter) and scaled (the cover pass).
    op::TransformStack t = op::Offset({10, 10}).Push(o);
    im.Add(o);
    paint::PaintOp{}.Add(o);
    t.Pop();
    t = op::Affine(f32::Affine2D().Scale({}, Pt(4, 4)).Offset(Pt(30, 10))).Push(o);
    im.Add(o);
    paint::PaintOp{}.Add(o);
    t.Pop();
    draw(o, c.background);
    double a = c.px.A / 255.0;
    auto mix = [&](uint8_t fg, uint8_t bg) {
      return uint8_t(srgb(linear(fg) * a + linear(bg) * (1 - a)));
    };
    image::RGBAColor want{mix(c.px.R, c.background.R), mix(c.px.G, c.background.G),
                          mix(c.px.B, c.background.B), 255};
    EXPECT_TRUE(near(at(11, 11), want, 2));
    EXPECT_TRUE(near(at(37, 17), want, 2));
  }
}

TEST_F(RenderTest, FilteringMixesPremultipliedLinearValues) {
  // Transparent and opaque white, stretched ten times across and filtered:
  // halfway between the texel centres lies white at half alpha, which over
  // black is linear 0.5.
  auto img = image::NewRGBA(image::Rect(0, 0, 2, 1));
  img->Set(1, 0, {255, 255, 255, 255});
  paint::ImageOp im = paint::NewImageOp(img);
  im.Filter = paint::FilterLinear;
  op::Ops o;
  op::TransformStack t = op::Affine(f32::Affine2D().Scale({}, Pt(10, 10))).Push(o);
  im.Add(o);
  paint::PaintOp{}.Add(o);
  t.Pop();
  draw(o, kBlack);
  for (int x : {5, 9, 12, 15}) {
    SCOPED_TRACE(x);
    uint8_t v = uint8_t(srgb(std::clamp((x + 0.5 - 5) / 10, 0.0, 1.0)));
    EXPECT_TRUE(near(at(x, 5), {v, v, v, 255}, 2));
  }
}

TEST_F(RenderTest, RotatedImageKeepsItsOrientation) {
  auto img = image::NewRGBA(image::Rect(0, 0, 2, 2));
  img->Set(0, 0, {255, 0, 0, 255});
  img->Set(1, 0, {0, 255, 0, 255});
  img->Set(0, 1, {0, 0, 255, 255});
  img->Set(1, 1, {255, 255, 255, 255});
  paint::ImageOp im = paint::NewImageOp(img);
  im.Filter = paint::FilterNearest;
  op::Ops o;
  // Ten times larger, a quarter turn clockwise on screen, then moved right:
  // image (u, v) lands at (40 - 10v, 10u).
  f32::Affine2D t =
      f32::Affine2D().Scale({}, Pt(10, 10)).Rotate({}, float(M_PI / 2)).Offset(Pt(40, 0));
  op::TransformStack ts = op::Affine(t).Push(o);
  im.Add(o);
  paint::PaintOp{}.Add(o);
  ts.Pop();
  draw(o, kBlack);
  EXPECT_TRUE(near(at(35, 5), {255, 0, 0, 255}));
  EXPECT_TRUE(near(at(35, 15), {0, 255, 0, 255}));
  EXPECT_TRUE(near(at(25, 5), {0, 0, 255, 255}));
  EXPECT_TRUE(near(at(25, 15), {255, 255, 255, 255}));
  EXPECT_TRUE(near(at(45, 5), {0, 0, 0, 255}));
}

TEST_F(RenderTest, LinearGradient) {
  op::Ops o;
  clip::Stack s = clip::Rect(image::Rect(0, 0, 64, 10)).Push(o);
  LinearGradient(o, Pt(0, 0), kBlack, Pt(64, 0), kWhite);
  paint::PaintOp{}.Add(o);
  s.Pop();
  // Coinciding stops: the first colour.
  s = clip::Rect(image::Rect(0, 20, 64, 30)).Push(o);
  LinearGradient(o, Pt(5, 5), {255, 0, 0, 255}, Pt(5, 5), {0, 0, 255, 255});
  paint::PaintOp{}.Add(o);
  s.Pop();
  draw(o);
  for (int x : {0, 16, 32, 63}) {
    SCOPED_TRACE(x);
    uint8_t v = uint8_t(srgb((x + 0.5) / 64));
    EXPECT_TRUE(near(at(x, 5), {v, v, v, 255}, 2));
  }
  EXPECT_TRUE(near(at(0, 25), {255, 0, 0, 255}));
  EXPECT_TRUE(near(at(60, 25), {255, 0, 0, 255}));
}

TEST_F(RenderTest, GlyphShapedPathWithAHole) {
  // An "O": an outer and an inner contour of cubic arcs, the inner one
  // running the other way.
  op::Ops o;
  auto ring = [](clip::Path& p, float cx, float cy, float r, bool reverse) {
    const float k = 0.5522847f * r;
    float s = reverse ? -1 : 1;
    p.MoveTo(Pt(cx + r, cy));
    p.CubeTo(Pt(cx + r, cy + s * k), Pt(cx + k, cy + s * r), Pt(cx, cy + s * r));
    p.CubeTo(Pt(cx - k, cy + s * r), Pt(cx - r, cy + s * k), Pt(cx - r, cy));
    p.CubeTo(Pt(cx - r, cy - s * k), Pt(cx - k, cy - s * r), Pt(cx, cy - s * r));
    p.CubeTo(Pt(cx + k, cy - s * r), Pt(cx + r, cy - s * k), Pt(cx + r, cy));
    p.Close();
  };
  clip::Path p;
  p.Begin(o);
  ring(p, 32, 24, 20, false);
  ring(p, 32, 24, 10, true);
  paint::FillShape(o, kWhite, clip::Outline{p.End()}.Op());
  draw(o, kClearTransparent);
  EXPECT_NEAR(coverage(32, 24), 0, 1);   // The hole.
  EXPECT_NEAR(coverage(32, 9), 255, 1);  // The ring, above the hole.
  EXPECT_NEAR(coverage(47, 24), 255, 1);
  EXPECT_NEAR(coverage(2, 2), 0, 1);
  // Half a pixel past the outer radius along the diagonal is partly covered.
  int edge = coverage(32 + 14, 24 + 14);
  EXPECT_GT(edge, 0);
  EXPECT_LT(edge, 255);
}

TEST_F(RenderTest, LabelGlyphOutlines) {
  text::Shaper shaper =
      text::NewShaper({text::NoSystemFonts(), text::WithCollection(font::builtin::Regular())});
  text::Parameters params;
  params.PxPerEm = 32 << 6;
  params.MaxWidth = 1000;
  shaper.LayoutString(params, "I");
  std::optional<text::Glyph> g = shaper.NextGlyph();
  ASSERT_TRUE(g);
  clip::PathSpec glyph = shaper.Shape(std::span<const text::Glyph>(&*g, 1));
  ASSERT_TRUE(glyph.HasSegments());
  op::Ops o;
  op::TransformStack t = op::Offset({20, 40}).Push(o);  // The baseline.
  paint::FillShape(o, kWhite, clip::Outline{glyph}.Op());
  t.Pop();
  draw(o, kClearTransparent);
  // The ink box, in pixels of the target.
  int x0 = 20 + g->Bounds.Min.X / 64, x1 = 20 + g->Bounds.Max.X / 64;
  int y0 = 40 + g->Bounds.Min.Y / 64, y1 = 40 + g->Bounds.Max.Y / 64;
  ASSERT_GT(x1 - x0, 1);
  ASSERT_GT(y1 - y0, 10);
  // Across the stem at mid-height: some pixels fully covered, a stem a few
  // pixels wide, nothing outside the ink box.
  int y = (y0 + y1) / 2, most = 0, sum = 0;
  for (int x = x0; x < x1; x++) {
    most = std::max(most, coverage(x, y));
    sum += coverage(x, y);
  }
  EXPECT_NEAR(most, 255, 1);
  EXPECT_GT(sum, 2 * 255);
  EXPECT_LT(sum, 5 * 255);
  EXPECT_NEAR(coverage(x0 - 2, y), 0, 1);
  EXPECT_NEAR(coverage(x1 + 1, y), 0, 1);
  EXPECT_NEAR(coverage((x0 + x1) / 2, y0 - 2), 0, 1);
  EXPECT_NEAR(coverage((x0 + x1) / 2, y1 + 2), 0, 1);
}

TEST_F(RenderTest, NestedOpacityLayers) {
  op::Ops o;
  PushOpacity(o, 0.5f);
  FillRect(o, image::Rect(10, 10, 30, 30), {255, 0, 0, 255});
  PushOpacity(o, 0.5f);
  FillRect(o, image::Rect(40, 10, 60, 30), {0, 0, 255, 255});
  PopOpacity(o);
  PopOpacity(o);
  FillRect(o, image::Rect(0, 40, 10, 48), {0, 255, 0, 255});
  draw(o);
  uint8_t half = uint8_t(srgb(0.5));
  EXPECT_TRUE(near(at(20, 20), {255, half, half, 255}, 2));
  uint8_t quarter = uint8_t(srgb(0.75));
  EXPECT_TRUE(near(at(50, 20), {quarter, quarter, 255, 255}, 2));
  EXPECT_TRUE(near(at(35, 20), {255, 255, 255, 255}));
  EXPECT_TRUE(near(at(5, 45), {0, 255, 0, 255}));
  // Each layer went to a page of its own.
  EXPECT_EQ(r().passes().layers.sizes.size(), 2u);
}

TEST_F(RenderTest, LayerWhoseOperationsAreDroppedByAFullViewportPaint) {
  op::Ops o;
  PushOpacity(o, 0.5f);
  FillRect(o, image::Rect(10, 10, 30, 30), {255, 0, 0, 255});
  FillRect(o, image::Rect(30, 10, 50, 30), {255, 0, 0, 255});
  PopOpacity(o);
  paint::Fill(o, {0, 0, 255, 255});
  FillRect(o, image::Rect(0, 0, 5, 5), {0, 255, 0, 255});
  draw(o);
  EXPECT_TRUE(r().decoded().layers.empty());
  EXPECT_TRUE(near(at(20, 20), {0, 0, 255, 255}));
  EXPECT_TRUE(near(at(2, 2), {0, 255, 0, 255}));
}

TEST_F(RenderTest, SecondIdenticalFrameUploadsNothingAndUnusedTexturesGo) {
  auto img = image::NewRGBA(image::Rect(0, 0, 4, 4));
  paint::ImageOp im = paint::NewImageOp(img);
  op::Ops o;
  paint::FillShape(o, {0, 0, 255, 255}, clip::UniformRRect(image::Rect(4, 4, 40, 30), 6).Op(o));
  im.Add(o);
  paint::PaintOp{}.Add(o);

  testing::Counts& c = target_->counts();
  draw(o);
  EXPECT_EQ(c.textureUploads, 1);
  EXPECT_EQ(c.vertexBuffers, 1);
  int atlasTextures = c.textures - 1;
  EXPECT_GE(atlasTextures, 1);  // The stencil page.

  c = {};
  draw(o);
  EXPECT_EQ(c.textures, 0);
  EXPECT_EQ(c.textureUploads, 0);
  EXPECT_EQ(c.vertexBuffers, 0);
  EXPECT_EQ(r().textures().size(), 1u);

  // A frame without the image releases its texture; the next use uploads it
  // again.
  op::Ops without;
  paint::FillShape(without, {0, 0, 255, 255},
                   clip::UniformRRect(image::Rect(4, 4, 40, 30), 6).Op(without));
  draw(without);
  EXPECT_EQ(r().textures().size(), 0u);
  c = {};
  draw(o);
  EXPECT_EQ(c.textures, 1);
  EXPECT_EQ(c.textureUploads, 1);
  // The frame in between drew the same rounded rectangle from its own list:
  // paths are known by their segments, so the buffer stayed.
  EXPECT_EQ(c.vertexBuffers, 0);
}

// Every pixel of the target.
std::vector<image::RGBAColor> pixels(testing::Target& t) {
  std::vector<image::RGBAColor> v;
  for (int y = 0; y < 48; y++) {
    for (int x = 0; x < 64; x++) v.push_back(t.At(x, y));
  }
  return v;
}

TEST_F(RenderTest, PathRecordedAgainEachFrameIsNeitherRebuiltNorStencilledAgain) {
  // A rounded rectangle recorded into a fresh list every frame, as a list
  // that is laid out again each frame records its rows.
  auto frame = [&](image::Rectangle r, int dx) {
    op::Ops o;
    op::TransformStack t = op::Offset({dx, 0}).Push(o);
    paint::FillShape(o, kWhite, clip::UniformRRect(r, 6).Op(o));
    t.Pop();
    draw(o, kClearTransparent);
  };
  testing::Counts& c = target_->counts();
  const image::Rectangle box = image::Rect(4, 4, 40, 30);
  c = {};
  frame(box, 0);
  EXPECT_EQ(c.vertexBuffers, 1);
  EXPECT_EQ(c.draws, 3);  // The two stencil passes and the cover.
  auto first = pixels(*target_);

  // The same again, and moved by whole pixels: only the cover is drawn,
  // with the coverage of the first frame.
  c = {};
  frame(box, 0);
  EXPECT_EQ(c.vertexBuffers, 0);
  EXPECT_EQ(c.draws, 1);
  EXPECT_TRUE(pixels(*target_) == first);
  c = {};
  frame(box, 7);
  EXPECT_EQ(c.vertexBuffers, 0);
  EXPECT_EQ(c.draws, 1);
  for (int y = 0; y < 48; y++) {
    for (int x = 0; x + 7 < 64; x++) {
      ASSERT_EQ(at(x + 7, y), first[size_t(y * 64 + x)]) << x << "," << y;
    }
  }

  // Another shape is built and stencilled.
  c = {};
  frame(image::Rect(4, 4, 41, 30), 0);
  EXPECT_EQ(c.vertexBuffers, 1);
  EXPECT_EQ(c.draws, 3);
  EXPECT_EQ(coverage(40, 15), 255);
}

TEST_F(RenderTest, KeptCoverageStartsAgainWhenItsPageIsFull) {
  // A page of 40 x 40 holds two of the 30 x 20 areas below.
  r().passes().pather->stencil.kept.pageSize = 40;
  // A rectangle with its right edge at x1 (a fraction of a pixel shows
  // whether the coverage there is the rectangle's alone).
  auto rect = [&](op::Ops& o, float x0, float y0, float x1) {
    paint::FillShape(o, kWhite, clip::Outline{rectPath(o, x0, y0, x1, y0 + 20)}.Op());
  };
  auto check = [&](float x0, float y0, float x1) {
    SCOPED_TRACE(::testing::Message() << "rectangle at " << x0 << "," << y0);
    int y = int(y0) + 10;
    EXPECT_EQ(coverage(int(x0), y), 255);
    EXPECT_EQ(coverage(int(x0) + 10, y), 255);
    float frac = x1 - std::floor(x1);
    EXPECT_NEAR(coverage(int(x1), y), 255 * frac, 1);
    EXPECT_EQ(coverage(int(x1) + 1, y), 0);
  };
  // Four areas: two go to the kept page, two to the frame's own page.
  op::Ops four;
  rect(four, 0, 0, 29.25f);
  rect(four, 32, 0, 61.5f);
  rect(four, 0, 24, 29.75f);
  rect(four, 32, 24, 61.25f);
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    draw(four, kClearTransparent);
    check(0, 0, 29.25f);
    check(32, 0, 61.5f);
    check(0, 24, 29.75f);
    check(32, 24, 61.25f);
  }
  EXPECT_EQ(r().passes().pather->stencil.kept.paths(), 2u);
  // New shapes find the page full: it is cleared and holds them alone,
  // where the old coverage was.
  op::Ops two;
  rect(two, 2, 2, 20.5f);
  rect(two, 34, 26, 50.25f);
  draw(two, kClearTransparent);
  check(2, 2, 20.5f);
  check(34, 26, 50.25f);
  EXPECT_EQ(coverage(25, 10), 0);
  EXPECT_EQ(r().passes().pather->stencil.kept.paths(), 2u);
}

TEST_F(RenderTest, KeptCoverageGivesTheSamePixelsAsAFreshStencil) {
  // A path drawn in one frame and again in the next, moved by whole pixels
  // or not at all, is sampled from the kept page the second time: every
  // pixel must match the first frame's, moved with it.
  constexpr image::NRGBA kTranslucent{255, 255, 255, 60};
  constexpr image::NRGBA kOpaque{200, 40, 90, 255};
  struct {
    float x0, y0, x1, y1;
    image::NRGBA colour;
    int dx, dy;
  } cases[] = {
      {1, 1, 50.5f, 40.25f, kTranslucent, 0, 0},
      {1, 1, 29.25f, 40.25f, kTranslucent, 0, 0},
      {1.75f, 2.5f, 29.25f, 30.75f, kTranslucent, 0, 0},
      {1.75f, 2.5f, 29.25f, 30.75f, kTranslucent, 5, 3},
      {3.5f, 4.25f, 40.75f, 20.5f, kOpaque, 0, 0},
      {3.5f, 4.25f, 40.75f, 20.5f, kOpaque, 7, 2},
      {10.25f, 8.75f, 30.5f, 25.25f, kTranslucent, -4, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.x0 << "," << c.y0 << " .. " << c.x1 << "," << c.y1 << " alpha "
                 << int(c.colour.A) << " moved " << c.dx << "," << c.dy);
    auto frame = [&](int dx, int dy) {
      op::Ops o;
      op::TransformStack t = op::Affine(f32::Affine2D().Offset(Pt(float(dx), float(dy)))).Push(o);
      paint::FillShape(o, c.colour, clip::Outline{rectPath(o, c.x0, c.y0, c.x1, c.y1)}.Op());
      t.Pop();
      draw(o, kClearTransparent);
    };
    // A frame of another path first, so that each case starts from a
    // page that does not hold this one.
    op::Ops other;
    paint::FillShape(other, kWhite, clip::Outline{rectPath(other, 0, 0, 3, 3)}.Op());
    draw(other, kClearTransparent);
    frame(0, 0);
    std::vector<image::RGBAColor> first;
    for (int y = 0; y < 48; y++) {
      for (int x = 0; x < 64; x++) first.push_back(at(x, y));
    }
    frame(c.dx, c.dy);
    int wrong = 0;
    for (int y = 0; y < 48; y++) {
      for (int x = 0; x < 64; x++) {
        int sx = x - c.dx, sy = y - c.dy;
        image::RGBAColor want = sx >= 0 && sx < 64 && sy >= 0 && sy < 48
                                    ? first[size_t(sy * 64 + sx)]
                                    : image::RGBAColor{0, 0, 0, 0};
        ::testing::AssertionResult same = near(at(x, y), want, 0);
        if (!same && wrong++ < 4) ADD_FAILURE() << "at " << x << "," << y << ": " << same.message();
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(RenderTest, TargetsOnOneContextDrawOneAtATime) {
  // A second target's frames between two of the first's leave the first
  // device's record of the context's bindings stale: its next frame would
  // stencil into the wrong page. The first target stops instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  op::Ops o;
  paint::FillShape(o, {255, 255, 255, 60}, clip::Outline{rectPath(o, 1, 1, 50.5f, 40.25f)}.Op());
  draw(o, kClearTransparent);
  EXPECT_EXIT(
      {
        auto other = testing::Target::New({64, 48});
        if (!other.ok()) std::exit(1);
        (void)(*other)->Frame(&o);
        (void)target_->Frame(&o);
        std::exit(0);
      },
      ::testing::ExitedWithCode(2), "another target used the GL context");
  // One target after another, each made after the last is gone, draws.
  target_.reset();
  auto next = testing::Target::New({64, 48});
  ASSERT_TRUE(next.ok()) << next.error().Message();
  target_ = std::move(next).value();
  draw(o, kClearTransparent);
  EXPECT_EQ(coverage(50, 20), 30);
}

TEST_F(RenderTest, CachedPathIsReusedOnlyAtItsFractionOfAPixel) {
  // One recorded square drawn twice in a frame, its left edge at 10 + a and
  // at 30 + b: the pixel the edge cuts is covered 1 - a and 1 - b.
  op::Ops rec;
  op::MacroOp m = op::Record(rec);
  paint::FillShape(rec, kWhite, clip::Outline{rectPath(rec, 0, 0, 10, 10)}.Op());
  op::CallOp square = m.Stop();
  auto at = [&](op::Ops& o, float x, float y) {
    op::TransformStack t = op::Affine(f32::Affine2D().Offset(Pt(x, y))).Push(o);
    square.Add(o);
    t.Pop();
  };
  testing::Counts& c = target_->counts();
  // The vertex buffers a frame of o makes after a frame that drew nothing
  // (and so emptied the path cache).
  auto built = [&](op::Ops& o) {
    op::Ops empty;
    draw(empty, kClearTransparent);
    c = {};
    draw(o, kClearTransparent);
    return c.vertexBuffers;
  };
  struct {
    float a, b;
  } cases[] = {{0, 0.5f}, {0.5f, 0}, {0.25f, 0.75f}, {0.5f, 0.5f}};
  for (auto [a, b] : cases) {
    SCOPED_TRACE(::testing::Message() << a << " " << b);
    op::Ops first, second, both;
    at(first, 10 + a, 5);
    at(second, 30 + b, 25);
    at(both, 10 + a, 5);
    at(both, 30 + b, 25);
    int na = built(first), nb = built(second);
    // Built once when both copies share their fraction, else once each.
    EXPECT_EQ(built(both), a == b ? na : na + nb);
    EXPECT_NEAR(coverage(10, 10), 255 * (1 - a), 2);
    EXPECT_NEAR(coverage(30, 30), 255 * (1 - b), 2);
    EXPECT_NEAR(coverage(15, 10), 255, 1);
    EXPECT_NEAR(coverage(35, 30), 255, 1);
    EXPECT_NEAR(coverage(40, 30), 255 * b, 2);  // The right edge at 40 + b.
    EXPECT_NEAR(coverage(41, 30), 0, 1);
  }
}

TEST_F(RenderTest, ColourMovedByAFractionOfAPixelClipsOnlyWhereItsEdgesShow) {
  // A colour covers every pixel whole at any offset: under a fractional
  // translation it needs no clip of its own, and its outline alone decides
  // the coverage. An image's edges fall inside pixels: it keeps its own.
  op::Ops colour;
  {
    op::TransformStack t = op::Affine(f32::Affine2D().Offset(Pt(10.25f, 5))).Push(colour);
    paint::FillShape(colour, kWhite, clip::Outline{rectPath(colour, 0, 0, 20, 10)}.Op());
    t.Pop();
  }
  draw(colour, kClearTransparent);
  EXPECT_EQ(r().decoded().pathOps.size(), 1u);
  ASSERT_EQ(r().decoded().imageOps.size(), 1u);
  EXPECT_EQ(r().decoded().imageOps[0].clipType, clipType::path);
  EXPECT_NEAR(coverage(10, 10), 255 * 0.75, 1);
  EXPECT_EQ(coverage(20, 10), 255);
  EXPECT_NEAR(coverage(30, 10), 255 * 0.25, 1);
  EXPECT_EQ(coverage(31, 10), 0);

  auto img = image::NewRGBA(image::Rect(0, 0, 4, 4));
  std::fill(img->Pix.begin(), img->Pix.end(), uint8_t(255));
  op::Ops picture;
  {
    op::TransformStack t = op::Affine(f32::Affine2D().Offset(Pt(10.5f, 5))).Push(picture);
    clip::Stack s = clip::Outline{rectPath(picture, -2, -2, 8, 8)}.Op().Push(picture);
    paint::NewImageOp(img).Add(picture);
    paint::PaintOp{}.Add(picture);
    s.Pop();
    t.Pop();
  }
  draw(picture, kClearTransparent);
  EXPECT_EQ(r().decoded().pathOps.size(), 2u);
  EXPECT_NEAR(coverage(10, 7), 128, 2);  // The image's left edge at 10.5.
  EXPECT_EQ(coverage(12, 7), 255);
  EXPECT_NEAR(coverage(14, 7), 128, 2);
  EXPECT_EQ(coverage(9, 7), 0);
}

TEST_F(RenderTest, LongPathIsStencilledInBatches) {
  op::Ops o;
  clip::Path p;
  p.Begin(o);
  p.MoveTo(Pt(10, 10));
  // One segment more than a batch along the top edge; the right, bottom and
  // left edges then fall into the second batch.
  for (int i = 1; i <= kMaxSegmentsPerDraw + 1; i++) {
    p.LineTo(Pt(10 + 40.0f * float(i) / float(kMaxSegmentsPerDraw + 1), 10));
  }
  p.LineTo(Pt(50, 30));
  p.LineTo(Pt(10, 30));
  p.Close();
  paint::FillShape(o, kWhite, clip::Outline{p.End()}.Op());
  testing::Counts& c = target_->counts();
  c = {};
  draw(o, kClearTransparent);
  EXPECT_EQ(c.draws, 5);  // Two stencil batches in each of the two passes, and the cover.
  EXPECT_EQ(c.vertexBytes, int64_t(kMaxSegmentsPerDraw + 4) * kSegmentSize);
  EXPECT_NEAR(coverage(30, 20), 255, 1);
  // Without the second batch the bottom edge would not cancel the top.
  EXPECT_NEAR(coverage(30, 30), 0, 1);
}

TEST_F(RenderTest, ThousandsOfSegmentsPerPixelAddUpToFullCoverage) {
  // A square whose top edge is n segments: n / 40 of them add up in each
  // pixel column, and the coverage atlas must hold their sum.
  for (int n : {1000, 100000}) {
    SCOPED_TRACE(n);
    op::Ops o;
    clip::Path p;
    p.Begin(o);
    p.MoveTo(Pt(10, 10));
    for (int i = 1; i <= n; i++) p.LineTo(Pt(10 + 40.0f * float(i) / float(n), 10));
    p.LineTo(Pt(50, 40));
    p.LineTo(Pt(10, 40));
    p.Close();
    paint::FillShape(o, kWhite, clip::Outline{p.End()}.Op());
    draw(o, kClearTransparent);
    for (int x : {10, 25, 49}) {
      EXPECT_NEAR(coverage(x, 10), 255, 1) << x;
      EXPECT_NEAR(coverage(x, 39), 255, 1) << x;
      EXPECT_NEAR(coverage(x, 40), 0, 1) << x;
    }
  }
}

TEST_F(RenderTest, AtlasPagesGrowWithMarginAndDropSurplus) {
  testing::Counts counts;
  auto dev = driver::NewDevice(driver::OpenGL{});
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  auto d = testing::NewCountingDevice(std::move(dev).value(), &counts);
  {
    fboSet s;
    s.resize(*d, driver::TextureFormat::Float, {{100, 40}, {10, 10}});
    EXPECT_EQ(s.fbos.at(0).size, (image::Point{105, 42}));
    EXPECT_EQ(counts.textures, 2);
    s.resize(*d, driver::TextureFormat::Float, {{104, 42}});
    EXPECT_EQ(counts.textures, 2);  // Large enough: kept.
    EXPECT_EQ(s.fbos.size(), 1u);   // The second page went.
    s.resize(*d, driver::TextureFormat::Float, {{106, 40}});
    EXPECT_EQ(s.fbos.at(0).size, (image::Point{111, 42}));
    EXPECT_EQ(counts.textures, 3);
  }
  d->Release();
}

TEST_F(RenderTest, RefusesDevicesWithoutFloatTargetsOrSRGB) {
  for (driver::Features hide : {driver::FeatureFloatRenderTargets, driver::FeatureSRGB}) {
    testing::Counts counts;
    auto dev = driver::NewDevice(driver::OpenGL{});
    ASSERT_TRUE(dev.ok()) << dev.error().Message();
    auto g = NewWithDevice(testing::NewCountingDevice(std::move(dev).value(), &counts, hide));
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().Message(), "no available GPU driver");
  }
}

TEST(NewTest, PassesTheDeviceErrorOn) {
  auto g = New(driver::Vulkan{});
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().Message(), "driver: no driver available for the API driver.Vulkan");
  EXPECT_EQ(ErrDeviceLost().Message(), "GPU device lost");
}

}  // namespace
}  // namespace toolkit::gpu
