// Path vertices. Clip paths are not tessellated: each path becomes a list of
// quadratic segments, each monotone in x, and every segment one screen-aligned
// quad of four 32-byte vertices that the stencil pass draws, adding up per
// pixel the signed area each segment contributes.
//
// Vertex layout (little-endian):
//   0  corner  f32    0.5, 0.75, 0, 0.25 for the four vertices of a segment
//                     (bottom-left, bottom-right, top-left, top-right)
//   4  maxy    u32 contour number until fillMaxY, then f32 largest y of the
//                     segment's contour run
//   8  from    2 x f32
//   16 ctrl    2 x f32
//   24 to      2 x f32
// Coordinates are pixels of the clip's transformed space, before its integer
// offset (added by the stencil pass).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "toolkit/f32/f32.h"
#include "toolkit/gpu/internal/driver/driver.h"
#include "toolkit/internal/f32/f32.h"
#include "toolkit/internal/stroke/stroke.h"

namespace toolkit::gpu {

namespace driver = gpu::internal::driver;
using f32::Affine2D;
using f32::Point;
using frect = toolkit::internal::f32::Rectangle;

inline constexpr int kVertexSize = 32;
inline constexpr int kSegmentSize = 4 * kVertexSize;

// Writes the four vertices of one segment into dst (at least 128 bytes).
void encodeQuadTo(std::span<uint8_t> dst, uint32_t contour, Point from, Point ctrl, Point to);

// Replaces the contour numbers of consecutive segments of equal contour by
// the largest y of that run (contours compared from 0 on every call).
void fillMaxY(std::span<uint8_t> verts);
void fillContourMaxY(float maxy, std::span<uint8_t> verts);

// The segment encoder: appends the vertices of quadratics, split at their x
// extremum, to a vertex scratch and keeps their bounds.
class quadSplitter {
 public:
  frect bounds;
  uint32_t contour = 0;
  // The scratch the vertices are appended to.
  std::vector<uint8_t>* d = nullptr;
  std::vector<toolkit::internal::stroke::QuadSegment> scratch;

  void reset(std::vector<uint8_t>* dst);
  // Appends one segment as it is.
  void encodeQuadTo(Point from, Point ctrl, Point to);
  // Appends the segment in one or two x-monotone pieces and grows bounds by
  // its tight bounds.
  void splitAndEncode(const toolkit::internal::stroke::QuadSegment& q);
};

// Converts outline segment records (40 bytes: u32 contour, 36-byte command)
// under t into vertices; a trailing remainder under 40 bytes is ignored.
// Stops with "unsupported scene command" on an unknown tag.
void decodeToOutlineQuads(quadSplitter& qs, const Affine2D& t, std::span<const uint8_t> data);

// Appends the vertices of a clip path to scratch: the stroke of width (> 0)
// around the path, or its outline, under t. Returns the range appended and
// the bounds of the segments.
struct builtVerts {
  size_t off = 0;
  size_t len = 0;
  frect bounds;
};
builtVerts buildVerts(quadSplitter& qs, std::vector<uint8_t>& scratch,
                      std::span<const uint8_t> data, const Affine2D& t, bool outline,
                      float strokeWidth);

// A path's GPU geometry: an immutable vertex buffer and its vertex count
// (four per segment). Owns the buffer.
struct pathData {
  int ncurves = 0;
  std::unique_ptr<driver::Buffer> data;
  void release() { data.reset(); }
};

// Uploads verts into a new immutable vertex buffer; a failure stops the
// process.
pathData buildPath(driver::Device& d, std::span<const uint8_t> verts);

}  // namespace toolkit::gpu
