/*
 * Encodes paint sources and the paint op. A colour is five bytes and a paint one. An image is
 * either its colour, for uniform images, or an image op carrying two references: the shared RGBA
 * source and its handle. NewImageOp picks the form and copies images that are not RGBA to the
 * origin.
 */
#include "toolkit/op/paint/paint.h"

namespace toolkit::op::paint {

namespace ops = internal::ops;

namespace {

// A new RGBA image at the origin holding img's pixels.
std::shared_ptr<const image::RGBA> CopyToRGBA(const image::Image& img) {
  image::Rectangle b = img.Bounds();
  auto dst = image::NewRGBA(image::Rect(0, 0, b.Dx(), b.Dy()));
  for (int y = b.Min.Y; y < b.Max.Y; y++) {
    // Every pixel passes through At and Set, so RGBA's Set converts it. A Gray pixel at (12, 15)
    // in bounds starting at (10, 10) lands at (2, 5).
    for (int x = b.Min.X; x < b.Max.X; x++) dst->Set(x - b.Min.X, y - b.Min.Y, img.At(x, y));
  }
  return dst;
}

}  // namespace

void ColorOp::Add(Ops& o) const {
  std::span<uint8_t> d = ops::Write(o.Internal, ops::kTypeColorLen);
  d[0] = ops::OpColor;
  d[1] = Color.R;
  d[2] = Color.G;
  d[3] = Color.B;
  d[4] = Color.A;
}

void PaintOp::Add(Ops& o) const { ops::Write(o.Internal, 1)[0] = ops::OpPaint; }

void ImageOp::Add(Ops& o) const {
  if (uniform_) {
    ColorOp{color_}.Add(o);
    return;
  }
  // Null or empty sources write nothing, so the list gains no reference.
  if (src_ == nullptr || src_->Bounds().Empty()) return;
  std::span<uint8_t> d =
      ops::Write2(o.Internal, ops::kTypeImageLen, ops::Ref::Shared(src_), ops::Ref::Value(handle_));
  d[0] = ops::OpImage;
  d[1] = static_cast<uint8_t>(Filter);
}

image::Point ImageOp::Size() const {
  if (src_ == nullptr) return {};
  return src_->Bounds().Size();
}

ImageOp NewImageOp(std::shared_ptr<const image::Image> img) {
  if (img == nullptr) return {};
  // The cast succeeds only for RGBA images; any other image goes to the copying overload.
  if (auto rgba = std::dynamic_pointer_cast<const image::RGBA>(img)) {
    ImageOp op;
    op.src_ = std::move(rgba);
    op.handle_ = ops::NewImageHandle();
    return op;
  }
  return NewImageOp(*img);
}

ImageOp NewImageOp(const image::Image& img) {
  ImageOp op;
  // A Uniform image gets no handle and no source, so Size reports zero.
  if (auto u = dynamic_cast<const image::Uniform*>(&img)) {
    op.uniform_ = true;
    op.color_ = u->C;
    return op;
  }
  op.src_ = CopyToRGBA(img);
  op.handle_ = ops::NewImageHandle();
  return op;
}

void Fill(Ops& o, image::NRGBA c) {
  ColorOp{c}.Add(o);
  PaintOp{}.Add(o);
}

void FillShape(Ops& o, image::NRGBA c, const clip::Op& clip) {
  clip::Stack s = clip.Push(o);
  // The fill runs between push and pop, so it paints only the clip's area.
  Fill(o, c);
  s.Pop();
}

}  // namespace toolkit::op::paint
