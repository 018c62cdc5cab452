/*
 * Checks the clip encoding byte for byte and by reading it back: the macro header, OpPathData byte
 * and contour-tagged records a Path writes, its bounds and run-local hash, the OpPath, call,
 * OpStroke and OpClip sequence Op::Push writes for each kind of area, and the messages that stop
 * the process when paths or clip stacks are misused.
 */
#include "toolkit/op/clip/clip.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace toolkit::op::clip {
namespace {

namespace ops = internal::ops;
namespace scene = internal::scene;
using f32::Pt;

struct Record {
  uint32_t contour;
  scene::Command cmd;
};

// The segment records of a path, read back through the walker.
std::vector<Record> Segments(const PathSpec& p) {
  // Replaying the call into a fresh list, the reader should yield one op: the OpPathData byte
  // followed by whole records.
  Ops frame;
  p.Spec().Add(frame);
  ops::Reader r;
  r.Reset(&frame.Internal);
  std::vector<Record> out;
  auto d = r.Decode();
  if (!d) return out;
  EXPECT_EQ(d->Data[0], ops::OpPathData);
  EXPECT_EQ((d->Data.size() - 1) % ops::kPathRecordLen, 0u);
  // Each record is a 4-byte contour number, then the command.
  for (size_t at = 1; at + ops::kPathRecordLen <= d->Data.size(); at += ops::kPathRecordLen) {
    out.push_back({ops::ReadU32(&d->Data[at]), ops::DecodeCommand(d->Data.subspan(at + 4))});
  }
  EXPECT_FALSE(r.Decode());
  return out;
}

std::vector<uint8_t> Bytes(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<uint8_t> U32(uint32_t v) {
  uint8_t b[4];
  ops::WriteU32(b, v);
  return {b, b + 4};
}
std::vector<uint8_t> F32(float v) {
  uint8_t b[4];
  ops::WriteF32(b, v);
  return {b, b + 4};
}
std::vector<uint8_t> Rec(uint32_t contour, const scene::Command& c) {
  std::vector<uint8_t> out = U32(contour);
  for (uint32_t w : c.W) {
    auto b = U32(w);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

TEST(Path, TwoSegmentsAndTheirGapGoldenBytes) {
  Ops o;
  Path p;
  p.Begin(o);
  p.MoveTo(Pt(5, 5));
  p.LineTo(Pt(10, 5));
  p.LineTo(Pt(10, 10));
  PathSpec spec = p.End();
  // A 9-byte macro header (code, end offset, a zero word), the OpPathData byte and three 40-byte
  // records put the end at 130.
  const uint32_t end = 9 + 1 + 3 * 40;
  // All records carry contour 2, as the MoveTo off the origin closed contour 1; the gap runs from
  // (10,10) back to (5,5).
  EXPECT_EQ(o.Internal.data, Bytes({{200},
                                    U32(end),
                                    U32(0),
                                    {217},
                                    Rec(2, scene::Line(Pt(5, 5), Pt(10, 5))),
                                    Rec(2, scene::Line(Pt(10, 5), Pt(10, 10))),
                                    Rec(2, scene::Gap(Pt(10, 10), Pt(5, 5)))}));
  EXPECT_TRUE(spec.HasSegments());
  EXPECT_EQ(spec.Bounds(), image::Rect(5, 5, 10, 10));
  EXPECT_EQ(spec.Shape(), ops::ShapePath);
  EXPECT_FALSE(o.Internal.multipOp);
}

TEST(Path, BuilderTable) {
  struct Case {
    const char* name;
    std::function<void(Path&)> draw;
    std::vector<Record> want;
    image::Rectangle bounds;
  };
  const Case cases[] = {
      {"nothing", [](Path&) {}, {}, {}},
      {"no move starts at the origin in contour 1",
       [](Path& p) { p.LineTo(Pt(3, 0)); },
       {{1, scene::Line(Pt(0, 0), Pt(3, 0))}, {1, scene::Gap(Pt(3, 0), Pt(0, 0))}},
       image::Rect(0, 0, 3, 0)},
      {"degenerate segments and moves write nothing",
       [](Path& p) {
         // Every zero-length call returns early and the Move onto the pen keeps contour 1, so only
         // the Line writes.
         p.LineTo(Pt(0, 0));
         p.Move(Pt(0, 0));
         p.QuadTo(Pt(0, 0), Pt(0, 0));
         p.CubeTo(Pt(0, 0), Pt(0, 0), Pt(0, 0));
         p.Line(Pt(1, 1));
       },
       {{1, scene::Line(Pt(0, 0), Pt(1, 1))}, {1, scene::Gap(Pt(1, 1), Pt(0, 0))}},
       image::Rect(0, 0, 1, 1)},
      {"close on a closed contour still advances the contour",
       [](Path& p) {
         // The second LineTo reaches the start, so Close writes no line yet moves to contour 3,
         // whose Line starts at (1,1).
         p.MoveTo(Pt(1, 1));
         p.LineTo(Pt(2, 1));
         p.LineTo(Pt(1, 1));
         p.Close();
         p.Line(Pt(0, 4));
       },
       {{2, scene::Line(Pt(1, 1), Pt(2, 1))},
        {2, scene::Line(Pt(2, 1), Pt(1, 1))},
        {3, scene::Line(Pt(1, 1), Pt(1, 5))},
        {3, scene::Gap(Pt(1, 5), Pt(1, 1))}},
       image::Rect(1, 1, 2, 5)},
      {"close adds the line back; a move ends a contour with a gap",
       [](Path& p) {
         // Close adds the third line and opens contour 2; MoveTo(10,10) writes no gap, the pen
         // being on that start, and opens 3; MoveTo(20,20) gaps contour 3 and opens an empty 4,
         // and moves never enter the bounds.
         p.LineTo(Pt(4, 0));
         p.LineTo(Pt(4, 4));
         p.Close();
         p.MoveTo(Pt(10, 10));
         p.Line(Pt(1, 0));
         p.MoveTo(Pt(20, 20));
       },
       {{1, scene::Line(Pt(0, 0), Pt(4, 0))},
        {1, scene::Line(Pt(4, 0), Pt(4, 4))},
        {1, scene::Line(Pt(4, 4), Pt(0, 0))},
        {3, scene::Line(Pt(10, 10), Pt(11, 10))},
        {3, scene::Gap(Pt(11, 10), Pt(10, 10))}},
       image::Rect(0, 0, 11, 10)},
      {"relative quad and cube; control points count in the bounds",
       [](Path& p) {
         // Cube is relative to the pen at (10,0); the controls (5,10) and (11,-3) set the bounds'
         // vertical range.
         p.QuadTo(Pt(5, 10), Pt(10, 0));
         p.Cube(Pt(1, -3), Pt(2, 0), Pt(3, 0));
       },
       {{1, scene::Quad(Pt(0, 0), Pt(5, 10), Pt(10, 0))},
        {1, scene::Cubic(Pt(10, 0), Pt(11, -3), Pt(12, 0), Pt(13, 0))},
        {1, scene::Gap(Pt(13, 0), Pt(0, 0))}},
       image::Rect(0, -3, 13, 10)},
      {"fractional bounds round outwards",
       [](Path& p) {
         // The box (0.2,0.7)-(3.1,4.0) rounds out to (0,0)-(4,4).
         p.MoveTo(Pt(0.2f, 0.7f));
         p.LineTo(Pt(3.1f, 4.0f));
       },
       {{2, scene::Line(Pt(0.2f, 0.7f), Pt(3.1f, 4.0f))}, {2, scene::Gap(Pt(3.1f, 4.0f), Pt(0.2f, 0.7f))}},
       image::Rect(0, 0, 4, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ops o;
    Path p;
    p.Begin(o);
    c.draw(p);
    PathSpec spec = p.End();
    std::vector<Record> got = Segments(spec);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].contour, c.want[i].contour) << i;
      EXPECT_EQ(got[i].cmd, c.want[i].cmd) << i;
    }
    EXPECT_EQ(spec.HasSegments(), !c.want.empty());
    EXPECT_EQ(spec.Bounds(), c.bounds);
  }
}

TEST(Path, EmptyPathHoldsHeaderAndPathByte) {
  Ops o;
  Path p;
  p.Begin(o);
  PathSpec spec = p.End();
  // End offset 10: the 9-byte header plus the lone OpPathData byte.
  EXPECT_EQ(o.Internal.data, Bytes({{200}, U32(10), U32(0), {217}}));
  EXPECT_FALSE(spec.HasSegments());
  EXPECT_EQ(spec.Bounds(), image::Rectangle{});
}

TEST(Path, HashIdentifiesCommandsNotContours) {
  auto hash = [](std::function<void(Path&)> draw) {
    Ops o;
    Path p;
    p.Begin(o);
    draw(p);
    return p.End().Hash();
  };
  auto tri = [](Path& p) {
    p.LineTo(Pt(4, 0));
    p.LineTo(Pt(4, 4));
  };
  uint64_t a = hash(tri);
  // Both draws use the one process seed, so equal commands give equal hashes.
  EXPECT_EQ(a, hash(tri));
  // Same commands in other contours: moves that land on the pen change only
  // the contour number... here a Close of an already closed contour.
  EXPECT_EQ(hash([](Path& p) {
              // Close at the start writes nothing but bumps the contour, so the records differ
              // only in the unhashed contour number.
              p.Close();
              p.LineTo(Pt(4, 0));
              p.LineTo(Pt(4, 4));
            }),
            a);
  EXPECT_NE(hash([](Path& p) {
              p.LineTo(Pt(4, 0));
              p.LineTo(Pt(4, 5));
            }),
            a);
  EXPECT_NE(a, 0u);
}

// OpClip as Push writes it: code, four bound words, outline flag, shape byte.
std::vector<uint8_t> ClipBytes(image::Rectangle b, uint8_t outline, uint8_t shape) {
  return Bytes({{218},
                U32(uint32_t(b.Min.X)),
                U32(uint32_t(b.Min.Y)),
                U32(uint32_t(b.Max.X)),
                U32(uint32_t(b.Max.Y)),
                {outline, shape}});
}

TEST(ClipOp, RectanglesGoldenBytes) {
  image::Rectangle r = image::Rect(1, 2, 30, 40);
  {
    Ops o;
    Rect(r).Push(o).Pop();
    // A rectangle clip writes no path data: only OpClip, with outline 1 and the rectangle shape,
    // then OpPopClip.
    EXPECT_EQ(o.Internal.data, Bytes({ClipBytes(r, 1, 2), {219}}));
  }
  {
    Ops o;
    UniformRRect(r, 0).Push(o).Pop();
    EXPECT_EQ(o.Internal.data, Bytes({ClipBytes(r, 1, 2), {219}}));
  }
}

// Walks a list and returns its op codes.
std::vector<uint8_t> Codes(const Ops& o) {
  // The reader returns a call's ops in its place and skips macro bodies recorded at top level, as
  // the codes in the stroked-rectangle test show.
  ops::Reader r;
  r.Reset(&o.Internal);
  std::vector<uint8_t> out;
  while (auto d = r.Decode()) out.push_back(d->Data[0]);
  return out;
}

TEST(ClipOp, StrokedRectangleBecomesAPath) {
  Ops o;
  Stroke{Rect(image::Rect(0, 0, 10, 20)).Path(), 2}.Op().Push(o);
  // The rectangle path macro, OpPath with its hash, the call, OpStroke, OpClip.
  std::vector<uint8_t> codes = Codes(o);
  // Stroking needs segments, so Push records the rectangle as a path in o; the codes are its hash
  // op, replayed data, OpStroke and OpClip.
  EXPECT_EQ(codes, (std::vector<uint8_t>{221, 217, 222, 218}));
  const auto& d = o.Internal.data;
  const size_t macroLen = 9 + 1 + 4 * 40;  // four lines: the close needs no gap
  // After the macro: OpPath with a 64-bit hash (9 bytes), the call (17), OpStroke with a float (5)
  // and OpClip (19).
  ASSERT_EQ(d.size(), macroLen + 9 + 17 + 5 + 19);
  EXPECT_EQ(d[macroLen], 221);
  EXPECT_EQ(d[macroLen + 9], 201);
  EXPECT_EQ(std::vector<uint8_t>(d.begin() + macroLen + 26, d.begin() + macroLen + 31),
            Bytes({{222}, F32(2)}));
  // Width 2 grows each side by 1, and the clip is a path, not an outline.
  EXPECT_EQ(std::vector<uint8_t>(d.end() - 19, d.end()),
            ClipBytes(image::Rect(-1, -1, 11, 21), 0, 0));
}

TEST(ClipOp, StrokeWidthGrowsBounds) {
  struct Case {
    float width;
    int grow;
  } cases[] = {{1, 1}, {3, 2}, {0.9f, 0}, {2, 1}};
  for (const auto& c : cases) {
    Ops o;
    Ops paths;
    Path p;
    p.Begin(paths);
    p.MoveTo(Pt(10, 10));
    p.LineTo(Pt(20, 20));
    Stroke{p.End(), c.width}.Op().Push(o);
    auto tail = std::vector<uint8_t>(o.Internal.data.end() - 19, o.Internal.data.end());
    EXPECT_EQ(tail,
              ClipBytes(image::Rect(10 - c.grow, 10 - c.grow, 20 + c.grow, 20 + c.grow), 0, 0))
        << c.width;
  }
}

TEST(ClipOp, StrokesWithoutWidthOrSegments) {
  Ops paths;
  Path p;
  p.Begin(paths);
  p.LineTo(Pt(5, 5));
  PathSpec spec = p.End();
  {
    Ops o;
    // Width 0 writes no OpStroke.
    Stroke{spec, 0}.Op().Push(o);
    EXPECT_EQ(Codes(o), (std::vector<uint8_t>{221, 217, 218}));
  }
  {
    Ops o;
    // An outline ends OpClip with flag 1 and the path shape.
    Outline{spec}.Op().Push(o);
    EXPECT_EQ(std::vector<uint8_t>(o.Internal.data.end() - 2, o.Internal.data.end()),
              (std::vector<uint8_t>{1, 0}));
  }
  {
    Ops o;
    // A default PathSpec is a path shape without segments, so no OpPath or call is written and its
    // empty bounds grow by 2.
    Stroke{PathSpec(), 3}.Op().Push(o);
    EXPECT_EQ(o.Internal.data, Bytes({{222}, F32(3), ClipBytes(image::Rect(-2, -2, 2, 2), 0, 0)}));
  }
}

TEST(RRect, OutlineRunsClockwiseWithCubicCorners) {
  Ops o;
  RRect rr = UniformRRect(image::Rect(0, 0, 10, 20), 2);
  rr.NE = 0;  // a corner of radius 0 has no cubic
  PathSpec spec = rr.Path(o);
  std::vector<Record> segs = Segments(spec);
  std::vector<uint32_t> tags;
  for (const auto& s : segs) tags.push_back(s.cmd.Op());
  // The dropped NE cubic leaves the top and right edges back to back; each other corner is a cubic
  // after its edge.
  EXPECT_EQ(tags, (std::vector<uint32_t>{1, 1, 3, 1, 3, 1, 3}));
  auto [from, to] = scene::DecodeLine(segs[0].cmd);
  // The outline starts at min.X + NW on the top edge.
  EXPECT_EQ(from, Pt(2, 0));
  EXPECT_EQ(to, Pt(10, 0));
  auto c = scene::DecodeCubic(segs[2].cmd);
  // The SE corner runs from (10,18) to (8,20), its first control k·2 above the bottom edge.
  EXPECT_EQ(c[0], Pt(10, 18));
  EXPECT_EQ(c[1], Pt(10, 20 - 0.44771525f * 2));
  EXPECT_EQ(c[3], Pt(8, 20));
  // The last corner returns to the start, so no gap is needed.
  EXPECT_EQ(scene::DecodeCubic(segs.back().cmd)[3], Pt(2, 0));
  EXPECT_EQ(spec.Bounds(), image::Rect(0, 0, 10, 20));

  // The rounded rectangle's Op records the outline as a filled path.
  Ops f;
  rr.Push(f);
  // The nonzero radius makes Push record the outline in f: hash op, replayed data and OpClip, with
  // no stroke.
  EXPECT_EQ(Codes(f), (std::vector<uint8_t>{221, 217, 218}));
}

TEST(ClipDeathTest, StopMessages) {
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* message;
  };
  const Case cases[] = {
      {"second Begin in one list",
       [] {
         Ops o;
         Path a, b;
         a.Begin(o);
         b.Begin(o);
       },
       "cannot mix multi ops with single ones"},
      {"clip push while a path is recorded",
       [] {
         Ops o;
         Path a;
         a.Begin(o);
         Rect(image::Rect(0, 0, 1, 1)).Push(o);
       },
       "cannot mix multi ops with single ones"},
      {"segment after End",
       [] {
         Ops o;
         Path a;
         a.Begin(o);
         a.End();
         a.LineTo(Pt(1, 1));
       },
       "cannot use multi ops in single ops"},
      {"End after the list was reset",
       [] {
         Ops o;
         Path a;
         a.Begin(o);
         // The reset clears the list under the open recording, so End stops with the imbalance
         // message.
         o.Reset();
         a.End();
       },
       "unbalanced operation"},
      {"reset while recording leaves multi-op mode on",
       [] {
         Ops o;
         Path a;
         a.Begin(o);
         // Reset does not leave multi-op mode, so the next single op stops.
         o.Reset();
         Rect(image::Rect(0, 0, 1, 1)).Push(o);
       },
       "cannot mix multi ops with single ones"},
      {"clip popped outside its recording",
       [] {
         Ops o;
         // The clip is pushed inside the macro but popped after it stops.
         MacroOp m = op::Record(o);
         Stack s = Rect(image::Rect(0, 0, 1, 1)).Push(o);
         m.Stop();
         s.Pop();
       },
       "stack push and pop must not cross macro boundary"},
      {"clip kept across a reset",
       [] {
         Ops o;
         Stack s = Rect(image::Rect(0, 0, 1, 1)).Push(o);
         o.Reset();
         Rect(image::Rect(0, 0, 1, 1)).Push(o);
         s.Pop();
       },
       "unbalanced operation"},
      {"clips popped out of order",
       [] {
         Ops o;
         Stack a = Rect(image::Rect(0, 0, 1, 1)).Push(o);
         Rect(image::Rect(0, 0, 1, 1)).Push(o);
         a.Pop();
       },
       "unbalanced operation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(2), c.message);
  }
}

}  // namespace
}  // namespace toolkit::op::clip
