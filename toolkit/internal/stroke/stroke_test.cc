#include "toolkit/internal/stroke/stroke.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/internal/ops/ops.h"
#include "toolkit/op/clip/clip.h"

namespace toolkit::internal::stroke {
namespace {

using toolkit::f32::Pt;
namespace ops = internal::ops;

// The segment records of a path drawn with the builder, as the renderer
// gets them: the path-data op's bytes after its code byte.
std::vector<uint8_t> PathData(const std::function<void(op::clip::Path&)>& draw) {
  op::Ops paths, frame;
  op::clip::Path p;
  p.Begin(paths);
  draw(p);
  p.End().Spec().Add(frame);
  ops::Reader r;
  r.Reset(&frame.Internal);
  auto d = r.Decode();
  EXPECT_TRUE(d);
  return std::vector<uint8_t>(d->Data.begin() + 1, d->Data.end());
}

Point Eval(const QuadSegment& q, float t) {
  float u = 1 - t;
  return q.From.Mul(u * u).Add(q.Ctrl.Mul(2 * u * t)).Add(q.To.Mul(t * t));
}

double Len(Point a, Point b) { return std::hypot(double(a.X) - b.X, double(a.Y) - b.Y); }

bool Curved(const QuadSegment& q) { return Len(q.Ctrl, q.From.Add(q.To).Mul(0.5f)) > 1e-3; }

double DistToSegment(Point p, Point a, Point b) {
  double dx = double(b.X) - a.X, dy = double(b.Y) - a.Y;
  double l2 = dx * dx + dy * dy;
  double t = l2 == 0 ? 0 : ((p.X - a.X) * dx + (p.Y - a.Y) * dy) / l2;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(p.X - (a.X + t * dx), p.Y - (a.Y + t * dy));
}

// The source path sampled densely into a polyline per segment (gaps left
// out, as the stroke leaves them out).
std::vector<std::vector<Point>> SourcePolylines(const std::vector<uint8_t>& data) {
  std::vector<std::vector<Point>> out;
  for (size_t at = 0; at + ops::kPathRecordLen <= data.size(); at += ops::kPathRecordLen) {
    scene::Command c = ops::DecodeCommand(std::span(data).subspan(at + 4));
    std::vector<Point> pl;
    const int n = c.Op() == scene::kOpLine ? 1 : 300;
    for (int i = 0; i <= n; i++) {
      float t = float(i) / n, u = 1 - t;
      switch (c.Op()) {
        case scene::kOpLine: {
          auto [a, b] = scene::DecodeLine(c);
          pl.push_back(a.Mul(u).Add(b.Mul(t)));
          break;
        }
        case scene::kOpQuad: {
          auto [a, b, e] = scene::DecodeQuad(c);
          pl.push_back(Eval({a, b, e}, t));
          break;
        }
        case scene::kOpCubic: {
          auto [a, b, e, d] = scene::DecodeCubic(c);
          pl.push_back(a.Mul(u * u * u)
                           .Add(b.Mul(3 * u * u * t))
                           .Add(e.Mul(3 * u * t * t))
                           .Add(d.Mul(t * t * t)));
          break;
        }
        default:
          break;
      }
    }
    if (c.Op() != scene::kOpGap) out.push_back(pl);
  }
  return out;
}

double DistToPath(Point p, const std::vector<std::vector<Point>>& src) {
  double best = 1e30;
  for (const auto& pl : src) {
    for (size_t i = 1; i < pl.size(); i++)
      best = std::min(best, DistToSegment(p, pl[i - 1], pl[i]));
  }
  return best;
}

// The winding number of the outline around p (outline sampled per quad).
int Winding(const StrokeQuads& out, Point p) {
  double total = 0;
  for (const StrokeQuad& s : out) {
    Point prev = s.Quad.From;
    for (int i = 1; i <= 8; i++) {
      Point cur = Eval(s.Quad, i / 8.0f);
      double a0 = std::atan2(prev.Y - p.Y, prev.X - p.X), a1 = std::atan2(cur.Y - p.Y, cur.X - p.X);
      double d = a1 - a0;
      while (d > M_PI) d -= 2 * M_PI;
      while (d < -M_PI) d += 2 * M_PI;
      total += d;
      prev = cur;
    }
  }
  return int(std::lround(total / (2 * M_PI)));
}

// Splits the outline where one quad does not start at the previous end.
std::vector<std::vector<QuadSegment>> Runs(const StrokeQuads& out) {
  std::vector<std::vector<QuadSegment>> runs;
  for (size_t i = 0; i < out.size(); i++) {
    if (i == 0 || out[i].Quad.From != out[i - 1].Quad.To) runs.emplace_back();
    runs.back().push_back(out[i].Quad);
  }
  return runs;
}

struct Shape {
  const char* name;
  std::function<void(op::clip::Path&)> draw;
  float width;
  int runs;         // closed loops in the outline
  int curvedQuads;  // quads of joins and caps (-1: not checked)
};

TEST(Stroke, Properties) {
  const Shape shapes[] = {
      {"line: two caps of 8", [](op::clip::Path& p) { p.LineTo(Pt(10, 0)); }, 2, 1, 16},
      {"right angle: a quarter circle of 4 and two caps",
       [](op::clip::Path& p) {
         p.LineTo(Pt(10, 0));
         p.LineTo(Pt(10, 10));
       },
       2, 1, 20},
      // The join from the last side back to the first crosses the ±π cut of
      // the normals' angles, so it sweeps 270° on the inner outline (12
      // quads) while the outer one takes a straight chord: 3·4 + 12.
      {"closed square: two loops, four corners, no caps",
       [](op::clip::Path& p) {
         p.LineTo(Pt(10, 0));
         p.LineTo(Pt(10, 10));
         p.LineTo(Pt(0, 10));
         p.Close();
       },
       2, 2, 24},
      {"square closed only by the gap: open, caps at (0,10) and (0,0)",
       [](op::clip::Path& p) {
         p.LineTo(Pt(10, 0));
         p.LineTo(Pt(10, 10));
         p.LineTo(Pt(0, 10));
       },
       2, 1, 24},
      {"closed triangle drawn the other way round",
       [](op::clip::Path& p) {
         p.LineTo(Pt(0, 20));
         p.LineTo(Pt(20, 20));
         p.Close();
       },
       3, 2, -1},
      {"quadratic arch", [](op::clip::Path& p) { p.QuadTo(Pt(50, 100), Pt(100, 0)); }, 6, 1, -1},
      {"cubic S curve",
       [](op::clip::Path& p) {
         p.MoveTo(Pt(0, 0));
         p.CubeTo(Pt(40, -60), Pt(60, 60), Pt(100, 0));
       },
       4, 1, -1},
      {"sharp zig-zag",
       [](op::clip::Path& p) {
         p.LineTo(Pt(20, 2));
         p.LineTo(Pt(0, 4));
         p.LineTo(Pt(20, 6));
       },
       1, 1, -1},
      {"two contours",
       [](op::clip::Path& p) {
         p.LineTo(Pt(10, 0));
         p.MoveTo(Pt(0, 20));
         p.LineTo(Pt(10, 30));
       },
       2, 2, 32},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    std::vector<uint8_t> data = PathData(s.draw);
    StrokeQuads out = StrokePathCommands(data, s.width);
    ASSERT_FALSE(out.empty());
    const float hw = s.width / 2;

    int curved = 0;
    for (const StrokeQuad& q : out) {
      EXPECT_EQ(q.Contour, 0u);
      curved += Curved(q.Quad);
    }
    if (s.curvedQuads >= 0) {
      EXPECT_EQ(curved, s.curvedQuads);
    }

    // Closed loops.
    auto runs = Runs(out);
    EXPECT_EQ(int(runs.size()), s.runs);
    for (const auto& run : runs) EXPECT_LT(Len(run.front().From, run.back().To), 0.011);

    // Every outline point lies within half the width of the path, give or
    // take the offset flatness and the cubic fit (0.001 of the curve's size).
    auto src = SourcePolylines(data);
    float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
    for (const auto& pl : src) {
      for (Point p : pl) {
        x0 = std::min(x0, p.X), y0 = std::min(y0, p.Y), x1 = std::max(x1, p.X),
        y1 = std::max(y1, p.Y);
      }
    }
    double worst = 0;
    for (const StrokeQuad& q : out) {
      for (float t : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f})
        worst = std::max(worst, DistToPath(Eval(q.Quad, t), src));
    }
    EXPECT_LE(worst, hw + 0.02 + 0.001 * std::max(x1 - x0, y1 - y0));

    // The outline covers the band (non-zero winding), round corners and caps
    // included, and nothing outside it; 0.05 leaves room for the flattening.
    int inside = 0, outside = 0;
    const int n = 60;
    for (int i = 0; i <= n; i++) {
      for (int j = 0; j <= n; j++) {
        Point p =
            Pt(x0 - 2 * hw + (x1 - x0 + 4 * hw) * i / n, y0 - 2 * hw + (y1 - y0 + 4 * hw) * j / n);
        double d = DistToPath(p, src);
        if (d < hw - 0.05) {
          inside++;
          EXPECT_NE(Winding(out, p), 0) << p.String();
        } else if (d > hw + 0.05 + 0.001 * std::max(x1 - x0, y1 - y0)) {
          outside++;
          EXPECT_EQ(Winding(out, p), 0) << p.String();
        }
      }
    }
    EXPECT_GT(inside, 0);
    EXPECT_GT(outside, 0);
  }
}

TEST(Stroke, SingleLineOutline) {
  StrokeQuads out = StrokePathCommands(PathData([](op::clip::Path& p) { p.LineTo(Pt(10, 0)); }), 2);
  ASSERT_GE(out.size(), 18u);
  // The positive side first, then the cap around the end.
  EXPECT_EQ(out[0].Quad.From, Pt(0, -1));
  EXPECT_EQ(out[0].Quad.To, Pt(10, -1));
  EXPECT_NEAR(out[8].Quad.To.X, 10, 1e-5);
  EXPECT_NEAR(out[8].Quad.To.Y, 1, 1e-5);
  // Back along the negative side.
  size_t i = 9;
  if (out[i].Quad.From != Pt(10, 1)) i++;  // a bridge where the cap's end rounds off
  EXPECT_EQ(out[i].Quad.From, Pt(10, 1));
  EXPECT_EQ(out[i].Quad.To, Pt(0, 1));
  EXPECT_LE(out.size(), 20u);
  EXPECT_EQ(out.back().Quad.To, Pt(0, -1));
}

TEST(Stroke, EmptyAndPartialInput) {
  EXPECT_TRUE(StrokePathCommands({}, 3).empty());
  // Only gaps: nothing to stroke. Trailing bytes that fill no record are
  // ignored.
  std::vector<uint8_t> data = PathData([](op::clip::Path& p) { p.LineTo(Pt(10, 0)); });
  std::vector<uint8_t> gapOnly(data.begin() + ops::kPathRecordLen, data.end());
  EXPECT_TRUE(StrokePathCommands(gapOnly, 3).empty());
  std::vector<uint8_t> extra = data;
  extra.resize(extra.size() + 7, 0xff);
  EXPECT_EQ(StrokePathCommands(extra, 2).size(), StrokePathCommands(data, 2).size());
  // No width, no band (rather than arcs of radius 0 full of NaN).
  EXPECT_TRUE(StrokePathCommands(data, 0).empty());
  EXPECT_TRUE(StrokePathCommands(data, -1).empty());
}

// Curves that are straight lines with a control point on an end stroke
// exactly as that line, caps and joins included, with no NaN anywhere.
TEST(Stroke, DegenerateCurvesStrokeAsTheirLines) {
  struct Case {
    const char* name;
    std::function<void(op::clip::Path&)> curve, line;
  };
  // clang-format off
  const Case cases[] = {
      {"quadratic, control on the start (both caps)",
       [](op::clip::Path& p) { p.QuadTo(Pt(0, 0), Pt(10, 0)); },
       [](op::clip::Path& p) { p.LineTo(Pt(10, 0)); }},
      {"quadratic, control on the end",
       [](op::clip::Path& p) { p.QuadTo(Pt(10, 5), Pt(10, 5)); },
       [](op::clip::Path& p) { p.LineTo(Pt(10, 5)); }},
      {"cubic, controls on their own ends",
       [](op::clip::Path& p) { p.CubeTo(Pt(0, 0), Pt(7, 7), Pt(7, 7)); },
       [](op::clip::Path& p) { p.LineTo(Pt(7, 7)); }},
      {"cubic, both controls on the start",
       [](op::clip::Path& p) { p.CubeTo(Pt(0, 0), Pt(0, 0), Pt(0, 9)); },
       [](op::clip::Path& p) { p.LineTo(Pt(0, 9)); }},
      {"cubic, controls on the opposite ends",
       [](op::clip::Path& p) { p.CubeTo(Pt(8, 2), Pt(0, 0), Pt(8, 2)); },
       [](op::clip::Path& p) { p.LineTo(Pt(8, 2)); }},
      {"between two lines (joins on both sides)",
       [](op::clip::Path& p) {
         p.LineTo(Pt(10, 0));
         p.QuadTo(Pt(10, 0), Pt(10, 10));
         p.LineTo(Pt(0, 10));
       },
       [](op::clip::Path& p) {
         p.LineTo(Pt(10, 0));
         p.LineTo(Pt(10, 10));
         p.LineTo(Pt(0, 10));
       }},
      {"closing side of a closed contour (join back to the first side)",
       [](op::clip::Path& p) {
         p.LineTo(Pt(10, 0));
         p.LineTo(Pt(10, 10));
         p.CubeTo(Pt(10, 10), Pt(0, 0), Pt(0, 0));
         p.Close();
       },
       [](op::clip::Path& p) {
         p.LineTo(Pt(10, 0));
         p.LineTo(Pt(10, 10));
         p.LineTo(Pt(0, 0));
         p.Close();
       }},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (float width : {0.5f, 2.0f, 7.0f}) {
      SCOPED_TRACE(width);
      StrokeQuads got = StrokePathCommands(PathData(c.curve), width);
      StrokeQuads want = StrokePathCommands(PathData(c.line), width);
      EXPECT_FALSE(got.empty());
      int notFinite = 0;
      for (const StrokeQuad& q : got) {
        for (Point p : {q.Quad.From, q.Quad.Ctrl, q.Quad.To}) {
          notFinite += !std::isfinite(p.X) || !std::isfinite(p.Y);
        }
      }
      EXPECT_EQ(notFinite, 0);
      EXPECT_EQ(got.size(), want.size());
      for (size_t i = 0; i < std::min(got.size(), want.size()); i++) {
        EXPECT_EQ(got[i].Quad, want[i].Quad) << i;
      }
    }
  }
  // A record that is a single point (the builder never writes one) adds
  // nothing: the line beside it strokes alone.
  std::vector<uint8_t> line = PathData([](op::clip::Path& p) { p.LineTo(Pt(10, 0)); });
  std::vector<uint8_t> withPoint(line.begin(), line.begin() + ops::kPathRecordLen);
  withPoint.resize(2 * ops::kPathRecordLen);
  std::copy(line.begin(), line.begin() + 4, withPoint.begin() + ops::kPathRecordLen);
  ops::EncodeCommand(std::span(withPoint).subspan(ops::kPathRecordLen + 4),
                     scene::Line(Pt(10, 0), Pt(10, 0)));
  StrokeQuads got = StrokePathCommands(withPoint, 2);
  StrokeQuads want = StrokePathCommands(line, 2);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].Quad, want[i].Quad) << i;
}

TEST(StrokeDeathTest, UnknownTag) {
  std::vector<uint8_t> data = PathData([](op::clip::Path& p) { p.LineTo(Pt(10, 0)); });
  data[4] = 4;
  EXPECT_EXIT(StrokePathCommands(data, 1), ::testing::ExitedWithCode(2),
              "unsupported scene command");
}

TEST(ArcTransform, SegmentCountsAndRotation) {
  struct Case {
    float angle;
    int n;
  } cases[] = {{3.1415927f, 8}, {-3.1415927f, 8}, {1.5707964f, 4},
               {0.5235988f, 2}, {0.01f, 1},       {0, 1}};
  for (const auto& c : cases) {
    auto [m, n] = ArcTransform(Pt(3, 0), Pt(0, 0), Pt(0, 0), c.angle);
    EXPECT_EQ(n, c.n) << c.angle;
    // Two applications per segment advance by angle / n about the centre.
    Point p = Pt(3, 0);
    for (int i = 0; i < 2 * n; i++) p = m.Transform(p);
    EXPECT_NEAR(p.X, 3 * std::cos(c.angle), 1e-4) << c.angle;
    EXPECT_NEAR(p.Y, 3 * std::sin(c.angle), 1e-4) << c.angle;
  }
  // About another centre, the radius is kept.
  auto [m, n] = ArcTransform(Pt(5, 7), Pt(5, 5), Pt(5, 5), 3.1415927f);
  Point p = Pt(5, 7);
  for (int i = 0; i < 2 * n; i++) {
    p = m.Transform(p);
    EXPECT_NEAR(Len(p, Pt(5, 5)), 2, 1e-4);
  }
  EXPECT_NEAR(p.Y, 3, 1e-4);
}

double CubicError(Point a, Point b, Point c, Point d, const std::vector<QuadSegment>& quads) {
  // Largest distance from the quads' points to the cubic's dense polyline.
  std::vector<Point> pl;
  for (int i = 0; i <= 2000; i++) {
    float t = i / 2000.0f, u = 1 - t;
    pl.push_back(
        a.Mul(u * u * u).Add(b.Mul(3 * u * u * t)).Add(c.Mul(3 * u * t * t)).Add(d.Mul(t * t * t)));
  }
  double worst = 0;
  for (const auto& q : quads) {
    for (int k = 0; k <= 8; k++) worst = std::max(worst, DistToPath(Eval(q, k / 8.0f), {pl}));
  }
  return worst;
}

TEST(SplitCubic, Limits) {
  std::vector<QuadSegment> q;
  // A straight cubic with controls at its thirds: one exact quad.
  SplitCubic(Pt(0, 0), Pt(10, 5), Pt(20, 10), Pt(30, 15), q);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].From, Pt(0, 0));
  EXPECT_EQ(q[0].To, Pt(30, 15));
  EXPECT_LT(Len(q[0].Ctrl, Pt(15, 7.5f)), 1e-4);

  // Appends, keeping what was there, in curve order and continuous.
  SplitCubic(Pt(0, 0), Pt(0, 100), Pt(100, 100), Pt(100, 0), q);
  ASSERT_GT(q.size(), 2u);
  EXPECT_EQ(q[1].From, Pt(0, 0));
  for (size_t i = 2; i < q.size(); i++) EXPECT_EQ(q[i].From, q[i - 1].To);
  EXPECT_EQ(q.back().To, Pt(100, 0));
  EXPECT_LT(CubicError(Pt(0, 0), Pt(0, 100), Pt(100, 100), Pt(100, 0), {q.begin() + 1, q.end()}),
            0.1);

  // Both control boxes degenerate: no tolerance at all, so the split budget
  // ends it: 32 splits, 33 quads.
  q.clear();
  SplitCubic(Pt(0, 0), Pt(100, 0), Pt(50, 50), Pt(50, 50), q);
  EXPECT_EQ(q.size(), 33u);
  for (size_t i = 1; i < q.size(); i++) EXPECT_EQ(q[i].From, q[i - 1].To);
}

TEST(SplitCubic, FlatFirstBoxTakesToleranceFromTheSecond) {
  // The first box (start to first control) has zero height, so only the
  // small second box sets the tolerance: the fit is as tight as that box
  // asks (0.001 of its 4-pixel size), not as loose as the whole curve's.
  Point a = Pt(0, 0), b = Pt(100, 0), c = Pt(96, 36), d = Pt(100, 40);
  std::vector<QuadSegment> q;
  SplitCubic(a, b, c, d, q);
  EXPECT_LT(CubicError(a, b, c, d, q), 0.004 + 1e-3);
  std::vector<QuadSegment> loose;
  SplitCubic(a, b, Pt(50, 40.001f), d, loose);  // a tall second box: a looser fit
  EXPECT_LT(loose.size(), q.size());
}

TEST(QuadSegment, Transform) {
  QuadSegment q{Pt(0, 0), Pt(1, 2), Pt(3, 4)};
  QuadSegment t = q.Transform(toolkit::f32::Affine2D().Offset(Pt(10, 20)));
  EXPECT_EQ(t, (QuadSegment{Pt(10, 20), Pt(11, 22), Pt(13, 24)}));
}

}  // namespace
}  // namespace toolkit::internal::stroke
