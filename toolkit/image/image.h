// Integer pixel geometry, 8-bit colours and 8-bit image buffers: the small
// image facility the toolkit draws with (positions, sizes and bounds in
// pixels, palette colours, images for paint operations, text bitmaps and
// window icons).
//
// A package of its own, the lowest of the drawing layer: every package needs
// these, and the float geometry of toolkit/f32 converts to them.
//
// Alpha convention, fixed for the whole toolkit:
//  - NRGBA is straight (non-premultiplied) 8-bit sRGB with alpha: palette and
//    paint colours.
//  - RGBA (the image buffer) and RGBAColor hold 8-bit sRGB channels
//    PREMULTIPLIED by alpha: every colour byte is at most its alpha byte. The
//    renderer uploads RGBA pixels as they are; producers of RGBA images (text
//    bitmaps, icons, decoders) must premultiply, e.g. with Premultiply().
//
// All types are plain values except the image buffers, which own their pixels
// (std::vector) and are usually shared through std::shared_ptr<const RGBA>
// once handed to a paint operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace toolkit::image {

struct Point {
  int X = 0;
  int Y = 0;

  Point Add(Point q) const { return {X + q.X, Y + q.Y}; }
  Point Sub(Point q) const { return {X - q.X, Y - q.Y}; }
  Point Mul(int k) const { return {X * k, Y * k}; }
  friend bool operator==(Point, Point) = default;
  // "(x,y)".
  std::string String() const;
};

inline Point Pt(int x, int y) { return {x, y}; }

// The half-open pixel area Min <= (x, y) < Max. Empty when Min.X >= Max.X or
// Min.Y >= Max.Y.
struct Rectangle {
  Point Min;
  Point Max;

  int Dx() const { return Max.X - Min.X; }
  int Dy() const { return Max.Y - Min.Y; }
  Point Size() const { return {Dx(), Dy()}; }
  bool Empty() const { return Min.X >= Max.X || Min.Y >= Max.Y; }
  Rectangle Add(Point p) const { return {Min.Add(p), Max.Add(p)}; }
  Rectangle Sub(Point p) const { return {Min.Sub(p), Max.Sub(p)}; }
  // The overlap, or the zero rectangle when there is none.
  Rectangle Intersect(Rectangle s) const;
  // The smallest rectangle holding both; an empty operand is ignored.
  Rectangle Union(Rectangle s) const;
  // True when every point of this rectangle lies in s (an empty one always).
  bool In(Rectangle s) const;
  bool Overlaps(Rectangle s) const { return !Intersect(s).Empty(); }
  // Each axis ordered so that Min holds the smaller coordinate.
  Rectangle Canon() const;
  friend bool operator==(Rectangle, Rectangle) = default;
  // "(x0,y0)-(x1,y1)".
  std::string String() const;
};

// The rectangle with the given corners, put in order.
inline Rectangle Rect(int x0, int y0, int x1, int y1) {
  return Rectangle{{x0, y0}, {x1, y1}}.Canon();
}

// Straight-alpha 8-bit sRGB colour.
struct NRGBA {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  friend bool operator==(NRGBA, NRGBA) = default;
};

// Premultiplied 8-bit sRGB colour (R, G, B <= A): one pixel of an RGBA image.
struct RGBAColor {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  friend bool operator==(RGBAColor, RGBAColor) = default;
};

// Each channel times alpha / 255, rounded to nearest.
RGBAColor Premultiply(NRGBA c);
// The inverse (rounded to nearest); a zero alpha gives transparent black.
NRGBA Unpremultiply(RGBAColor c);

// Any image: bounds and a pixel reader. At is called only for points inside
// Bounds().
class Image {
 public:
  virtual ~Image() = default;
  virtual Rectangle Bounds() const = 0;
  virtual RGBAColor At(int x, int y) const = 0;
};

// The 8-bit RGBA image buffer, premultiplied alpha (see the top of this
// file). Pixel (x, y) starts at Pix[PixOffset(x, y)] with bytes R, G, B, A.
class RGBA final : public Image {
 public:
  std::vector<uint8_t> Pix;
  int Stride = 0;  // bytes between vertically adjacent pixels
  Rectangle Rect;

  Rectangle Bounds() const override { return Rect; }
  RGBAColor At(int x, int y) const override;
  void Set(int x, int y, RGBAColor c);
  int PixOffset(int x, int y) const { return (y - Rect.Min.Y) * Stride + (x - Rect.Min.X) * 4; }
};

// A transparent image of the given bounds, Stride = 4 * width.
std::shared_ptr<RGBA> NewRGBA(Rectangle r);

// A straight-alpha image buffer (as decoders produce); At premultiplies.
class NRGBAImage final : public Image {
 public:
  std::vector<uint8_t> Pix;
  int Stride = 0;
  Rectangle Rect;

  Rectangle Bounds() const override { return Rect; }
  RGBAColor At(int x, int y) const override;
  void Set(int x, int y, NRGBA c);
  int PixOffset(int x, int y) const { return (y - Rect.Min.Y) * Stride + (x - Rect.Min.X) * 4; }
};
std::shared_ptr<NRGBAImage> NewNRGBA(Rectangle r);

// An 8-bit greyscale image, opaque.
class Gray final : public Image {
 public:
  std::vector<uint8_t> Pix;
  int Stride = 0;
  Rectangle Rect;

  Rectangle Bounds() const override { return Rect; }
  RGBAColor At(int x, int y) const override;
  int PixOffset(int x, int y) const { return (y - Rect.Min.Y) * Stride + (x - Rect.Min.X); }
};
std::shared_ptr<Gray> NewGray(Rectangle r);

// An image of one colour and unbounded extent.
class Uniform final : public Image {
 public:
  explicit Uniform(NRGBA c) : C(c) {}
  NRGBA C;

  Rectangle Bounds() const override;  // (-1e9,-1e9)-(1e9,1e9)
  RGBAColor At(int, int) const override { return Premultiply(C); }
};

}  // namespace toolkit::image
