/*
 * Records clip areas into an operation list. A Path writes its segments as one macro in multi-op
 * mode, one contour-tagged record each, while tracking the pen, the contour start, bounds over all
 * points and controls, and a seeded hash of the command bytes; End closes the last contour and
 * returns a PathSpec. Op::Push pushes the clip stack, then writes the hash and a call to the path,
 * an optional stroke width and OpClip; Stack::Pop undoes the push.
 */
#include "toolkit/op/clip/clip.h"

#include <algorithm>
#include <random>

#include "base/error.h"

namespace toolkit::op::clip {

namespace ops = internal::ops;
namespace scene = internal::scene;

namespace {

// Drawn once per process, never 0, so path hashes differ between runs.
uint64_t Seed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    uint64_t s = 0;
    while (s == 0) s = uint64_t(rd()) << 32 | rd();
    return s;
  }();
  return seed;
}

}  // namespace

void Path::Begin(Ops& o) {
  // The macro opens before multi-op mode so its header precedes the OpPathData byte; contours
  // count from 1 and the pen starts at the origin.
  macro_ = Record(o);
  ops_ = &o.Internal;
  contour_ = 1;
  pen_ = start_ = Point{};
  hasSegments_ = false;
  bounds_ = {};
  XXH64_reset(&hash_, Seed());
  ops::BeginMulti(*ops_);
  ops::WriteMulti(*ops_, 1)[0] = ops::OpPathData;
}

void Path::write(const scene::Command& c) {
  if (ops_ == nullptr) base::Fatal("cannot use multi ops in single ops");
  // A record is a 4-byte contour number then the command; only the command bytes are hashed, so
  // the same segments in other contours hash the same.
  std::span<uint8_t> rec = ops::WriteMulti(*ops_, ops::kPathRecordLen);
  ops::WriteU32(rec.data(), contour_);
  ops::EncodeCommand(rec.subspan(4), c);
  XXH64_update(&hash_, rec.data() + 4, scene::kCommandSize);
}

void Path::expand(Point p) {
  if (!hasSegments_) {
    hasSegments_ = true;
    bounds_ = {p, p};
    return;
  }
  bounds_.Min = {std::min(bounds_.Min.X, p.X), std::min(bounds_.Min.Y, p.Y)};
  bounds_.Max = {std::max(bounds_.Max.X, p.X), std::max(bounds_.Max.Y, p.Y)};
}

void Path::gap() {
  // A contour ending away from its start gets a Gap back to it, under the contour number still in
  // force, so each contour reaches the filler closed.
  if (pen_ != start_) write(scene::Gap(pen_, start_));
}

void Path::MoveTo(Point to) {
  // A move onto the pen keeps the current contour; otherwise, e.g. MoveTo(5,5) from the origin,
  // contour 1 is closed and contour 2 begins.
  if (to == pen_) return;
  gap();
  contour_++;
  pen_ = start_ = to;
}

void Path::Move(Point delta) { MoveTo(pen_.Add(delta)); }

void Path::LineTo(Point to) {
  if (to == pen_) return;
  write(scene::Line(pen_, to));
  expand(pen_);
  expand(to);
  pen_ = to;
}

void Path::Line(Point delta) { LineTo(pen_.Add(delta)); }

void Path::QuadTo(Point ctrl, Point to) {
  if (ctrl == pen_ && to == pen_) return;
  write(scene::Quad(pen_, ctrl, to));
  expand(pen_);
  expand(ctrl);
  expand(to);
  pen_ = to;
}

void Path::Quad(Point ctrl, Point to) { QuadTo(pen_.Add(ctrl), pen_.Add(to)); }

void Path::CubeTo(Point ctrl0, Point ctrl1, Point to) {
  if (ctrl0 == pen_ && ctrl1 == pen_ && to == pen_) return;
  write(scene::Cubic(pen_, ctrl0, ctrl1, to));
  expand(pen_);
  expand(ctrl0);
  expand(ctrl1);
  expand(to);
  pen_ = to;
}

void Path::Cube(Point ctrl0, Point ctrl1, Point to) {
  CubeTo(pen_.Add(ctrl0), pen_.Add(ctrl1), pen_.Add(to));
}

void Path::Close() {
  // The contour number advances even when no line is needed, so a Close on a closed contour starts
  // a new one from the same start.
  if (pen_ != start_) LineTo(start_);
  contour_++;
}

PathSpec Path::End() {
  // The last gap must be written before the macro stops to fall inside the recording; with no
  // segment drawn the bounds stay empty.
  gap();
  CallOp call = macro_.Stop();
  ops::EndMulti(*ops_);
  PathSpec p;
  p.spec_ = call;
  p.hasSegments_ = hasSegments_;
  if (hasSegments_) p.bounds_ = bounds_.Round();
  p.shape_ = ops::ShapePath;
  p.hash_ = XXH64_digest(&hash_);
  return p;
}

Stack Op::Push(Ops& o) const {
  auto [id, macroID] = ops::PushOp(o.Internal, ops::ClipStack);
  PathSpec p = path_;
  // Only a stroke of a path without segments needs this: a path shape goes on with bounds alone, a
  // rectangle becomes four lines, and any other shape stops the process.
  if (!p.hasSegments_ && width_ > 0) {
    switch (p.shape_) {
      case ops::ShapePath:
        break;
      case ops::ShapeRect: {
        // A stroked rectangle needs real segments for the stroker.
        Point min = internal::f32::FPt(p.bounds_.Min), max = internal::f32::FPt(p.bounds_.Max);
        Path rp;
        rp.Begin(o);
        rp.MoveTo(min);
        rp.LineTo({max.X, min.Y});
        rp.LineTo(max);
        rp.LineTo({min.X, max.Y});
        rp.Close();
        p = rp.End();
        break;
      }
      default:
        base::Fatal("invalid empty path for shape");
    }
  }
  if (p.hasSegments_) {
    std::span<uint8_t> d = ops::Write(o.Internal, ops::kTypePathLen);
    d[0] = ops::OpPath;
    ops::WriteU64(&d[1], p.hash_);
    p.spec_.Add(o);
  }
  image::Rectangle bounds = p.bounds_;
  if (width_ > 0) {
    std::span<uint8_t> d = ops::Write(o.Internal, ops::kTypeStrokeLen);
    d[0] = ops::OpStroke;
    ops::WriteF32(&d[1], width_);
    // Bounds grow by half the width, rounded: width 3 gives int(2.0) = 2 per side, width 0.9 gives
    // int(0.95) = 0.
    int grow = static_cast<int>(width_ * 0.5f + 0.5f);
    bounds = {{bounds.Min.X - grow, bounds.Min.Y - grow},
              {bounds.Max.X + grow, bounds.Max.Y + grow}};
  }
  std::span<uint8_t> d = ops::Write(o.Internal, ops::kTypeClipLen);
  d[0] = ops::OpClip;
  // OpClip is 19 bytes: code, four 32-bit bound words (negative ints wrap modulo 2^32), outline
  // flag, shape.
  ops::WriteU32(&d[1], static_cast<uint32_t>(bounds.Min.X));
  ops::WriteU32(&d[5], static_cast<uint32_t>(bounds.Min.Y));
  ops::WriteU32(&d[9], static_cast<uint32_t>(bounds.Max.X));
  ops::WriteU32(&d[13], static_cast<uint32_t>(bounds.Max.Y));
  d[17] = outline_ ? 1 : 0;
  d[18] = static_cast<uint8_t>(p.shape_);
  Stack s;
  s.ops_ = &o.Internal;
  s.id_ = id;
  s.macroID_ = macroID;
  return s;
}

void Stack::Pop() {
  if (ops_ == nullptr) base::Fatal("unbalanced operation");
  ops::PopOp(*ops_, ops::ClipStack, id_, macroID_);
  ops::Write(*ops_, 1)[0] = ops::OpPopClip;
}

PathSpec Rect::Path() const {
  PathSpec p;
  p.shape_ = ops::ShapeRect;
  p.bounds_ = {Min, Max};
  return p;
}

Op Rect::Op() const {
  clip::Op op;
  op.path_ = Path();
  op.outline_ = true;
  return op;
}

Stack Rect::Push(Ops& o) const { return Op().Push(o); }

Op RRect::Op(Ops& o) const {
  if (SE == 0 && SW == 0 && NW == 0 && NE == 0) return Rect.Op();
  clip::Op op;
  op.path_ = Path(o);
  op.outline_ = true;
  return op;
}

// Op(o) records the outline into o before Push writes, so the path macro precedes the clip push.
Stack RRect::Push(Ops& o) const { return Op(o).Push(o); }

PathSpec RRect::Path(Ops& o) const {
  // 1 − 4(√2 − 1)/3: where a cubic's controls sit, from the corner, for a
  // quarter circle.
  const float k = 0.44771525f;
  const float se = static_cast<float>(SE), sw = static_cast<float>(SW);
  const float nw = static_cast<float>(NW), ne = static_cast<float>(NE);
  const Point min = internal::f32::FPt(Rect.Min), max = internal::f32::FPt(Rect.Max);
  clip::Path p;
  p.Begin(o);
  // The outline starts right of the NW corner; a radius-0 corner gives a cubic whose points all
  // sit on the pen, which CubeTo drops, and the last cubic ends on the start, so End adds no gap.
  p.MoveTo({min.X + nw, min.Y});
  p.LineTo({max.X - ne, min.Y});
  p.CubeTo({max.X - k * ne, min.Y}, {max.X, min.Y + k * ne}, {max.X, min.Y + ne});
  p.LineTo({max.X, max.Y - se});
  p.CubeTo({max.X, max.Y - k * se}, {max.X - k * se, max.Y}, {max.X - se, max.Y});
  p.LineTo({min.X + sw, max.Y});
  p.CubeTo({min.X + k * sw, max.Y}, {min.X, max.Y - k * sw}, {min.X, max.Y - sw});
  p.LineTo({min.X, min.Y + nw});
  p.CubeTo({min.X, min.Y + k * nw}, {min.X + k * nw, min.Y}, {min.X + nw, min.Y});
  return p.End();
}

RRect UniformRRect(image::Rectangle r, int radius) {
  RRect rr;
  rr.Rect = r;
  rr.SE = rr.SW = rr.NW = rr.NE = radius;
  return rr;
}

Op Outline::Op() const {
  clip::Op op;
  op.path_ = Path;
  op.outline_ = true;
  return op;
}

Op Stroke::Op() const {
  clip::Op op;
  op.path_ = Path;
  op.width_ = Width;
  return op;
}

}  // namespace toolkit::op::clip
