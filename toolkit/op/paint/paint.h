// Paint operations: a paint source (a colour or an image) followed by a paint
// op that fills the current clip area, under the current transform.
//
// Alpha: ColorOp takes straight-alpha sRGB (NRGBA). Image sources are RGBA
// buffers with PREMULTIPLIED alpha (see toolkit/image/image.h); NewImageOp
// premultiplies when it converts any other image.
//
// Ownership and lifetime: an ImageOp shares its RGBA source (shared_ptr); a
// list it is added to keeps the source alive until the list's next reset. Do
// not change the pixels of an image once it is in an ImageOp: the renderer
// caches its texture under the op's handle and uploads it once. Each
// NewImageOp call makes a new handle (a process-wide counter, never an
// address), so a new image never meets a stale texture; keep the ImageOp
// across frames to keep its texture.
#pragma once

#include <cstdint>
#include <memory>

#include "toolkit/image/image.h"
#include "toolkit/internal/ops/ops.h"
#include "toolkit/op/clip/clip.h"
#include "toolkit/op/op.h"

namespace toolkit::op::paint {

// Sets the paint source to a colour.
struct ColorOp {
  image::NRGBA Color;
  // Writes OpColor: 209, R, G, B, A.
  void Add(Ops& o) const;
};

// Fills the current clip area with the current paint source.
struct PaintOp {
  // Writes OpPaint: 208.
  void Add(Ops& o) const;
};

enum class ImageFilter : uint8_t { Linear = 0, Nearest = 1 };
inline constexpr ImageFilter FilterLinear = ImageFilter::Linear;    // smooth sampling
inline constexpr ImageFilter FilterNearest = ImageFilter::Nearest;  // nearest pixel

// Sets the paint source to an image, placed with its top-left pixel at the
// origin. The zero value paints nothing.
class ImageOp {
 public:
  ImageOp() = default;
  ImageFilter Filter = FilterLinear;

  // A uniform image writes OpColor; an image with pixels writes OpImage
  // (207, filter; references: the RGBA source, the handle); anything else
  // writes nothing.
  void Add(Ops& o) const;
  // The image's size in pixels (0 for uniform and empty images).
  image::Point Size() const;

  const std::shared_ptr<const image::RGBA>& Src() const { return src_; }
  internal::ops::ImageHandle Handle() const { return handle_; }
  bool Uniform() const { return uniform_; }

 private:
  friend ImageOp NewImageOp(std::shared_ptr<const image::Image> img);
  friend ImageOp NewImageOp(const image::Image& img);
  bool uniform_ = false;
  image::NRGBA color_;
  std::shared_ptr<const image::RGBA> src_;
  internal::ops::ImageHandle handle_;
};

// An image op for img: a Uniform image becomes its colour; an RGBA image is
// used as it is (shared, not copied); any other image is copied into a new
// RGBA image with origin (0, 0). Every non-uniform result gets a new handle.
ImageOp NewImageOp(std::shared_ptr<const image::Image> img);
// As above, but an RGBA image is copied too (the caller keeps ownership).
ImageOp NewImageOp(const image::Image& img);

// Fills the current clip area with c: ColorOp, then PaintOp.
void Fill(Ops& o, image::NRGBA c);

// Fills the area of clip with c: pushes it, fills, pops.
void FillShape(Ops& o, image::NRGBA c, const clip::Op& clip);

}  // namespace toolkit::op::paint
