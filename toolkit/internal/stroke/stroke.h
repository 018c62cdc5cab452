// The stroker: turns the segment records of a path into the closed outline,
// made of quadratic segments, of the band of a given width around it, with
// round joins and round caps on open contours; and the conversion of cubic
// segments into quadratics. Pure functions over values: no state between
// calls; the results are new sequences owned by the caller.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "toolkit/f32/f32.h"

namespace toolkit::internal::stroke {

using toolkit::f32::Affine2D;
using toolkit::f32::Point;

// A quadratic Bézier segment; a straight line has Ctrl at the midpoint.
struct QuadSegment {
  Point From, Ctrl, To;

  QuadSegment Transform(const Affine2D& t) const {
    return {t.Transform(From), t.Transform(Ctrl), t.Transform(To)};
  }
  friend bool operator==(const QuadSegment&, const QuadSegment&) = default;
};

struct StrokeQuad {
  uint32_t Contour = 0;
  QuadSegment Quad;
};

using StrokeQuads = std::vector<StrokeQuad>;

// The outline of the stroke of width around the path whose segment records
// (40 bytes each: u32 contour, 36-byte command) are in pathData; trailing
// bytes that do not fill a record are ignored. All output quads have contour
// 0. A width that is not above 0 gives an empty outline. Stops with
// "unsupported scene command" on an unknown tag.
StrokeQuads StrokePathCommands(std::span<const uint8_t> pathData, float width);

// Appends quadratics approximating the cubic (at most 33, in curve order) to
// quads and returns it.
std::vector<QuadSegment>& SplitCubic(Point from, Point ctrl0, Point ctrl1, Point to,
                                     std::vector<QuadSegment>& quads);

// The transform that advances a point on the ellipse with foci f1 and f2
// through p by half of one segment of a sweep of angle, and the number of
// segments (16 per full circle, at least 1).
std::pair<Affine2D, int> ArcTransform(Point p, Point f1, Point f2, float angle);

}  // namespace toolkit::internal::stroke
