/*
 * Implements rectangle set operations and string forms, conversion between straight and
 * premultiplied alpha, and the pixel accessors and constructors of the three buffer types. Each
 * constructor allocates zeroed pixels only for a non-empty rectangle, so an empty one keeps Stride
 * 0 and no storage. At and Set index Pix through PixOffset with no bounds check.
 */
#include "toolkit/image/image.h"

#include <algorithm>

namespace toolkit::image {

std::string Point::String() const {
  std::string s = "(";
  s += std::to_string(X);
  s += ',';
  s += std::to_string(Y);
  s += ')';
  return s;
}

// Takes the larger minimum and the smaller maximum on each axis. When they do not overlap,
// (0,0)-(10,10) with (30,30)-(40,40) gives (30,30)-(10,10), which is empty and so is returned as
// the zero rectangle.
Rectangle Rectangle::Intersect(Rectangle s) const {
  Rectangle r{{std::max(Min.X, s.Min.X), std::max(Min.Y, s.Min.Y)},
              {std::min(Max.X, s.Max.X), std::min(Max.Y, s.Max.Y)}};
  if (r.Empty()) return {};
  return r;
}

// An empty operand is skipped so that its coordinates do not stretch the result.
Rectangle Rectangle::Union(Rectangle s) const {
  if (Empty()) return s;
  if (s.Empty()) return *this;
  return {{std::min(Min.X, s.Min.X), std::min(Min.Y, s.Min.Y)},
          {std::max(Max.X, s.Max.X), std::max(Max.Y, s.Max.Y)}};
}

// An empty rectangle counts as inside any s, even an empty one.
bool Rectangle::In(Rectangle s) const {
  if (Empty()) return true;
  return s.Min.X <= Min.X && Max.X <= s.Max.X && s.Min.Y <= Min.Y && Max.Y <= s.Max.Y;
}

Rectangle Rectangle::Canon() const {
  return {{std::min(Min.X, Max.X), std::min(Min.Y, Max.Y)},
          {std::max(Min.X, Max.X), std::max(Min.Y, Max.Y)}};
}

std::string Rectangle::String() const {
  std::string s = Min.String();
  s += '-';
  s += Max.String();
  return s;
}

RGBAColor Premultiply(NRGBA c) {
  // The byte product is computed in int, so it cannot overflow; adding 127 rounds to nearest.
  // Example: 100 at alpha 128 is (12800 + 127) / 255 = 50.
  auto mul = [&](uint8_t v) { return static_cast<uint8_t>((v * c.A + 127) / 255); };
  return {mul(c.R), mul(c.G), mul(c.B), c.A};
}

NRGBA Unpremultiply(RGBAColor c) {
  // Returning early avoids dividing by a zero alpha.
  if (c.A == 0) return {};
  auto div = [&](uint8_t v) {
    // Adding half the alpha rounds to nearest; the min clamps a colour byte larger than its alpha.
    // Example: 50 at alpha 128 is (12750 + 64) / 128 = 100.
    return static_cast<uint8_t>(std::min(255, (v * 255 + c.A / 2) / c.A));
  };
  return {div(c.R), div(c.G), div(c.B), c.A};
}

RGBAColor RGBA::At(int x, int y) const {
  const uint8_t* p = &Pix[PixOffset(x, y)];
  return {p[0], p[1], p[2], p[3]};
}

void RGBA::Set(int x, int y, RGBAColor c) {
  uint8_t* p = &Pix[PixOffset(x, y)];
  p[0] = c.R;
  p[1] = c.G;
  p[2] = c.B;
  p[3] = c.A;
}

std::shared_ptr<RGBA> NewRGBA(Rectangle r) {
  auto img = std::make_shared<RGBA>();
  img->Rect = r;
  if (!r.Empty()) {
    // Rows are packed with no padding: 4 bytes per pixel, greyscale 1.
    img->Stride = 4 * r.Dx();
    img->Pix.assign(static_cast<size_t>(img->Stride) * r.Dy(), 0);
  }
  return img;
}

RGBAColor NRGBAImage::At(int x, int y) const {
  const uint8_t* p = &Pix[PixOffset(x, y)];
  return Premultiply({p[0], p[1], p[2], p[3]});
}

void NRGBAImage::Set(int x, int y, NRGBA c) {
  uint8_t* p = &Pix[PixOffset(x, y)];
  p[0] = c.R;
  p[1] = c.G;
  p[2] = c.B;
  p[3] = c.A;
}

std::shared_ptr<NRGBAImage> NewNRGBA(Rectangle r) {
  auto img = std::make_shared<NRGBAImage>();
  img->Rect = r;
  if (!r.Empty()) {
    img->Stride = 4 * r.Dx();
    img->Pix.assign(static_cast<size_t>(img->Stride) * r.Dy(), 0);
  }
  return img;
}

RGBAColor Gray::At(int x, int y) const {
  uint8_t v = Pix[PixOffset(x, y)];
  return {v, v, v, 255};
}

std::shared_ptr<Gray> NewGray(Rectangle r) {
  auto img = std::make_shared<Gray>();
  img->Rect = r;
  if (!r.Empty()) {
    img->Stride = r.Dx();
    img->Pix.assign(static_cast<size_t>(img->Stride) * r.Dy(), 0);
  }
  return img;
}

// Fixed bounds of magnitude one billion, well inside int range, standing for an unbounded image.
Rectangle Uniform::Bounds() const { return {{-1000000000, -1000000000}, {1000000000, 1000000000}}; }

}  // namespace toolkit::image
