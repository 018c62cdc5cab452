/*
 * Checks the vertex layout of path.h by reading vertex bytes back into segments: the four corners,
 * contour numbers, per-run maximum y, splitting at the x extremum, outline and stroke building
 * under a transform, and the exit on an unknown command. Each test fills a plain byte vector
 * through encodeQuadTo, quadSplitter or buildVerts and decodes it with segments(). The maxy field
 * only holds a y after fillMaxY has run.
 */
#include "toolkit/gpu/path.h"

#include <gtest/gtest.h>

#include "toolkit/internal/ops/ops.h"
#include "toolkit/internal/scene/scene.h"

namespace toolkit::gpu {
namespace {

namespace ops = toolkit::internal::ops;
namespace scene = toolkit::internal::scene;
namespace stroke = toolkit::internal::stroke;
using stroke::QuadSegment;

// contour and maxy are two readings of the same four bytes at offset 4; which one is meaningful
// depends on whether fillMaxY has run.
struct segment {
  float corner[4];
  uint32_t contour;
  float maxy;
  Point from, ctrl, to;
};

std::vector<segment> segments(const std::vector<uint8_t>& v) {
  std::vector<segment> out;
  // Only whole 128-byte segments are read; a trailing partial segment is skipped.
  for (size_t i = 0; i + kSegmentSize <= v.size(); i += kSegmentSize) {
    const uint8_t* p = v.data() + i;
    segment s{};
    for (int c = 0; c < 4; c++) s.corner[c] = ops::ReadF32(p + c * kVertexSize);
    s.contour = ops::ReadU32(p + 4);
    s.maxy = ops::ReadF32(p + 4);
    s.from = {ops::ReadF32(p + 8), ops::ReadF32(p + 12)};
    s.ctrl = {ops::ReadF32(p + 16), ops::ReadF32(p + 20)};
    s.to = {ops::ReadF32(p + 24), ops::ReadF32(p + 28)};
    // The four vertices differ only in their corner.
    for (int c = 1; c < 4; c++) {
      // Bytes 4 to 31 of every vertex must match the first vertex's.
      EXPECT_EQ(0, std::memcmp(p + 4, p + c * kVertexSize + 4, kVertexSize - 4));
    }
    out.push_back(s);
  }
  return out;
}

// One outline record of ops::kPathRecordLen bytes: the contour as u32, then the encoded command
// from offset 4.
std::vector<uint8_t> record(uint32_t contour, const scene::Command& c) {
  std::vector<uint8_t> out(ops::kPathRecordLen);
  ops::WriteU32(out.data(), contour);
  ops::EncodeCommand(std::span<uint8_t>(out).subspan(4), c);
  return out;
}

TEST(PathVerticesTest, EncodesFourCornersOfOneSegment) {
  std::vector<uint8_t> v(kSegmentSize);
  encodeQuadTo(v, 7, {1, 2}, {3, 4}, {5, 6});
  auto s = segments(v);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].corner[0], 0.5f);
  EXPECT_EQ(s[0].corner[1], 0.75f);
  EXPECT_EQ(s[0].corner[2], 0.f);
  EXPECT_EQ(s[0].corner[3], 0.25f);
  EXPECT_EQ(s[0].contour, 7u);
  EXPECT_EQ(s[0].from, (Point{1, 2}));
  EXPECT_EQ(s[0].ctrl, (Point{3, 4}));
  EXPECT_EQ(s[0].to, (Point{5, 6}));
}

TEST(PathVerticesTest, SplitsAtTheXExtremumAndBoundsTheYExtremum) {
  struct tc {
    const char* name;
    QuadSegment q;
    size_t pieces;
    frect bounds;
  };
  const tc cases[] = {
      {"x turns back", {{0, 0}, {10, 5}, {0, 10}}, 2, {{0, 0}, {5, 10}}},
      {"monotone in x", {{0, 0}, {5, 1}, {10, 0}}, 1, {{0, 0}, {10, 0.5f}}},
      {"y extremum", {{0, 0}, {5, 10}, {10, 0}}, 1, {{0, 0}, {10, 5}}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> v;
    quadSplitter qs;
    qs.reset(&v);
    qs.splitAndEncode(c.q);
    auto s = segments(v);
    ASSERT_EQ(s.size(), c.pieces);
    EXPECT_EQ(qs.bounds, c.bounds);
    if (c.pieces == 2) {
      EXPECT_EQ(s[0].to, (Point{5, 5}));
      EXPECT_EQ(s[1].from, (Point{5, 5}));
      EXPECT_EQ(s[1].to, c.q.To);
    }
  }
}

TEST(PathVerticesTest, MaxYPerContourRun) {
  std::vector<uint8_t> v;
  quadSplitter qs;
  qs.reset(&v);
  qs.contour = 1;
  qs.encodeQuadTo({0, 0}, {1, 9}, {2, 1});  // The control point is the lowest.
  qs.encodeQuadTo({2, 1}, {3, 1}, {4, 2});
  qs.contour = 2;
  qs.encodeQuadTo({0, 20}, {1, 20}, {2, 20});
  qs.contour = 1;
  qs.encodeQuadTo({0, 3}, {1, 3}, {2, 3});
  fillMaxY(v);
  auto s = segments(v);
  ASSERT_EQ(s.size(), 4u);
  // The first run's maximum is 9, the control point's y, even though the curve itself only reaches
  // about 4.8.
  EXPECT_EQ(s[0].maxy, 9);
  EXPECT_EQ(s[1].maxy, 9);
  EXPECT_EQ(s[2].maxy, 20);
  EXPECT_EQ(s[3].maxy, 3);  // A later run of contour 1 has its own maximum.
}

TEST(PathVerticesTest, OutlineRecordsUnderATransform) {
  std::vector<uint8_t> data;
  for (auto& r :
       {record(1, scene::Line({0, 0}, {10, 0})), record(1, scene::Gap({10, 0}, {0, 0}))}) {
    data.insert(data.end(), r.begin(), r.end());
  }
  std::vector<uint8_t> v;
  quadSplitter qs;
  builtVerts b = buildVerts(qs, v, data, Affine2D().Offset({0, 5}), true, 0);
  auto s = segments(v);
  ASSERT_EQ(s.size(), 2u);
  // The line (0,0) to (10,0) moved by (0,5) gets its control point at the midpoint (5,5).
  EXPECT_EQ(s[0].ctrl, (Point{5, 5}));  // A line is the quadratic through its midpoint.
  EXPECT_EQ(b.bounds, (frect{{0, 5}, {10, 5}}));
  // A remainder shorter than a record is ignored.
  v.clear();
  // 39 bytes is one short of a record, so nothing is decoded.
  data.resize(39);
  EXPECT_EQ(buildVerts(qs, v, data, Affine2D(), true, 0).len, 0u);
}

TEST(PathVerticesTest, StrokeIsMadeBeforeTheTransform) {
  std::vector<uint8_t> data = record(1, scene::Line({0, 0}, {10, 0}));
  std::vector<uint8_t> v;
  quadSplitter qs;
  // A width of 2 gives a half-width of 1, which the scale of 3 turns into 3 on each side of the
  // line.
  builtVerts b = buildVerts(qs, v, data, Affine2D().Scale({}, {3, 3}), false, 2);
  EXPECT_GT(b.len, 0u);
  EXPECT_NEAR(b.bounds.Min.Y, -3, 1e-4);
  EXPECT_NEAR(b.bounds.Max.Y, 3, 1e-4);
  // One contour: one maximum, reaching at least the lowest point.
  auto segs = segments(v);
  for (const segment& s : segs) EXPECT_EQ(s.maxy, segs[0].maxy);
  // maxy may exceed the tight bounds because control points can lie outside the curve.
  EXPECT_GE(segs[0].maxy, b.bounds.Max.Y);
  // Neither outline nor stroke: no geometry.
  v.clear();
  EXPECT_EQ(buildVerts(qs, v, data, Affine2D(), false, 0).len, 0u);
}

TEST(PathVerticesTest, UnknownCommandStops) {
  std::vector<uint8_t> data = record(1, scene::Line({0, 0}, {1, 0}));
  // The command's first four bytes become 4, which the decoder rejects as an unknown tag.
  ops::WriteU32(data.data() + 4, 4);
  std::vector<uint8_t> v;
  quadSplitter qs;
  EXPECT_EXIT(buildVerts(qs, v, data, Affine2D(), true, 0), ::testing::ExitedWithCode(2),
              "unsupported scene command");
}

}  // namespace
}  // namespace toolkit::gpu
