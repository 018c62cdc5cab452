/*
 * Turns encoded path commands into vertex data for GPU coverage. Each command becomes one or more
 * quadratic segments that are transformed, split so that none turns back in x, and written as four
 * vertices that differ only in a leading corner value. buildVerts appends a path's segments to a
 * shared scratch buffer and records bounds from endpoints and extrema. It then overwrites each
 * vertex's contour field with its contour's largest y, and buildPath uploads the result as an
 * immutable vertex buffer.
 */
#include "toolkit/gpu/path.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/error.h"
#include "toolkit/internal/ops/ops.h"
#include "toolkit/internal/scene/scene.h"

namespace toolkit::gpu {

namespace ops = toolkit::internal::ops;
namespace scene = toolkit::internal::scene;
namespace stroke = toolkit::internal::stroke;

// Writes the contour id and the three points into the first vertex and copies it into the next
// three. It then writes a different corner value at offset 0 of each.
void encodeQuadTo(std::span<uint8_t> dst, uint32_t contour, Point from, Point ctrl, Point to) {
  uint8_t* v = dst.data();
  ops::WriteU32(v + 4, contour);
  ops::WriteF32(v + 8, from.X);
  ops::WriteF32(v + 12, from.Y);
  ops::WriteF32(v + 16, ctrl.X);
  ops::WriteF32(v + 20, ctrl.Y);
  ops::WriteF32(v + 24, to.X);
  ops::WriteF32(v + 28, to.Y);
  for (int i = 1; i < 4; i++) std::memcpy(v + i * kVertexSize, v, kVertexSize);
  const float corners[4] = {0.5f, 0.75f, 0, 0.25f};
  for (int i = 0; i < 4; i++) ops::WriteF32(v + i * kVertexSize, corners[i]);
}

// Writes maxy into the field at offset 4 of every whole vertex in verts.
void fillContourMaxY(float maxy, std::span<uint8_t> verts) {
  for (size_t i = 0; i + kVertexSize <= verts.size(); i += kVertexSize) {
    ops::WriteF32(verts.data() + i + 4, maxy);
  }
}

void fillMaxY(std::span<uint8_t> verts) {
  uint32_t contour = 0;
  size_t start = 0;
  float maxy = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i + kSegmentSize <= verts.size(); i += kSegmentSize) {
    const uint8_t* v = verts.data() + i;
    uint32_t c = ops::ReadU32(v + 4);
    // A change of id ends a run, so each run of consecutive segments with one id gets its own max
    // y. The id is read before its run is overwritten, since only earlier runs are flushed.
    if (c != contour) {
      fillContourMaxY(maxy, verts.subspan(start, i - start));
      start = i;
      contour = c;
      maxy = -std::numeric_limits<float>::infinity();
    }
    maxy = std::max({maxy, ops::ReadF32(v + 12), ops::ReadF32(v + 20), ops::ReadF32(v + 28)});
  }
  size_t end = verts.size() - verts.size() % kSegmentSize;
  fillContourMaxY(maxy, verts.subspan(start, end - start));
}

void quadSplitter::reset(std::vector<uint8_t>* dst) {
  const float inf = std::numeric_limits<float>::infinity();
  // The bounds start inverted and infinite so that the first segment sets them; a path with no
  // segments keeps them inverted.
  bounds = {{inf, inf}, {-inf, -inf}};
  d = dst;
}

void quadSplitter::encodeQuadTo(Point from, Point ctrl, Point to) {
  size_t n = d->size();
  d->resize(n + kSegmentSize);
  gpu::encodeQuadTo(std::span<uint8_t>(*d).subspan(n), contour, from, ctrl, to);
}

void quadSplitter::splitAndEncode(const stroke::QuadSegment& q) {
  Point from = q.From, ctrl = q.Ctrl, to = q.To;
  float minx = std::min(from.X, to.X), maxx = std::max(from.X, to.X);
  float miny = std::min(from.Y, to.Y), maxy = std::max(from.Y, to.Y);
  Point d1 = ctrl.Sub(from), d2 = to.Sub(ctrl);
  // The extremum lies strictly inside the segment when the derivative
  // changes sign between its ends.
  auto inside = [](float a, float b) { return (a > 0 && a - b > a) || (a < 0 && a - b < a); };
  // The x-derivative is 2((1-t)d1 + t d2), which is zero at t = d1/(d1-d2). For example, x values
  // 0, 10, 0 give d1 = 10, d2 = -10 and t = 0.5, with a split point at x 5.
  if (inside(d1.X, d2.X)) {
    float t = d1.X / (d1.X - d2.X);
    Point p01 = from.Mul(1 - t).Add(ctrl.Mul(t));
    Point p12 = ctrl.Mul(1 - t).Add(to.Mul(t));
    Point m = p01.Mul(1 - t).Add(p12.Mul(t));
    encodeQuadTo(from, p01, m);
    encodeQuadTo(m, p12, to);
    minx = std::min(minx, m.X);
    maxx = std::max(maxx, m.X);
  } else {
    encodeQuadTo(from, ctrl, to);
  }
  // The y extremum only widens the bounds; the segment is not split in y.
  if (inside(d1.Y, d2.Y)) {
    float t = d1.Y / (d1.Y - d2.Y);
    float y = from.Y * (1 - t) * (1 - t) + ctrl.Y * 2 * (1 - t) * t + to.Y * t * t;
    miny = std::min(miny, y);
    maxy = std::max(maxy, y);
  }
  bounds.Min.X = std::min(bounds.Min.X, minx);
  bounds.Min.Y = std::min(bounds.Min.Y, miny);
  bounds.Max.X = std::max(bounds.Max.X, maxx);
  bounds.Max.Y = std::max(bounds.Max.Y, maxy);
}

// Each record is a 4-byte contour id followed by one scene command. Lines and gaps become quads
// with their midpoint as control, and cubics are split into quads in qs.scratch; each quad is
// transformed before it is split.
void decodeToOutlineQuads(quadSplitter& qs, const Affine2D& t, std::span<const uint8_t> data) {
  for (size_t i = 0; i + ops::kPathRecordLen <= data.size(); i += ops::kPathRecordLen) {
    qs.contour = ops::ReadU32(data.data() + i);
    scene::Command cmd = ops::DecodeCommand(data.subspan(i + 4, scene::kCommandSize));
    switch (cmd.Op()) {
      case scene::kOpLine: {
        auto [from, to] = scene::DecodeLine(cmd);
        qs.splitAndEncode(stroke::QuadSegment{from, from.Add(to).Mul(0.5f), to}.Transform(t));
        break;
      }
      case scene::kOpGap: {
        auto [from, to] = scene::DecodeGap(cmd);
        qs.splitAndEncode(stroke::QuadSegment{from, from.Add(to).Mul(0.5f), to}.Transform(t));
        break;
      }
      case scene::kOpQuad: {
        auto [from, ctrl, to] = scene::DecodeQuad(cmd);
        qs.splitAndEncode(stroke::QuadSegment{from, ctrl, to}.Transform(t));
        break;
      }
      case scene::kOpCubic: {
        auto [from, c0, c1, to] = scene::DecodeCubic(cmd);
        qs.scratch.clear();
        stroke::SplitCubic(from, c0, c1, to, qs.scratch);
        for (const stroke::QuadSegment& q : qs.scratch) qs.splitAndEncode(q.Transform(t));
        break;
      }
      default:
        base::Fatal("unsupported scene command");
    }
  }
}

builtVerts buildVerts(quadSplitter& qs, std::vector<uint8_t>& scratch,
                      std::span<const uint8_t> data, const Affine2D& t, bool outline,
                      float strokeWidth) {
  qs.reset(&scratch);
  size_t start = scratch.size();
  // A positive stroke width takes precedence over outline; with neither, nothing is appended and
  // the result has length 0.
  if (strokeWidth > 0) {
    // Stroked in the path's own coordinates, so that the width scales with
    // the transform.
    for (const stroke::StrokeQuad& sq : stroke::StrokePathCommands(data, strokeWidth)) {
      qs.contour = sq.Contour;
      qs.splitAndEncode(sq.Quad.Transform(t));
    }
  } else if (outline) {
    decodeToOutlineQuads(qs, t, data);
  }
  // Only this call's bytes are passed, so paths already in scratch keep their fields.
  fillMaxY(std::span<uint8_t>(scratch).subspan(start));
  return {start, scratch.size() - start, qs.bounds};
}

pathData buildPath(driver::Device& d, std::span<const uint8_t> verts) {
  return {int(verts.size() / kVertexSize),
          d.NewImmutableBuffer(driver::BindingVertices, verts).value()};
}

}  // namespace toolkit::gpu
