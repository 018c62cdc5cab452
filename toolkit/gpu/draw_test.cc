/*
 * Tests of the decoder that turns an operation list into draw records, run without a device. Each
 * test records a list with the op, paint and clip helpers or with raw opcodes, and collects it
 * against a 100x80 view. It then checks what the decoder produced: image ops with their clips and
 * materials, path ops and their parent chains, layers, saved states, and whether an opaque
 * full-view paint became the frame's clear.
 */
#include "toolkit/gpu/draw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "toolkit/gpu/testing.h"
#include "toolkit/internal/ops/ops.h"
#include "toolkit/op/clip/clip.h"
#include "toolkit/op/op.h"
#include "toolkit/op/paint/paint.h"

namespace toolkit::gpu {
namespace {

namespace clip = op::clip;
namespace paint = op::paint;
using f32::Pt;

// Every decode uses this view, so a 100x80 rectangle clip at the origin covers it exactly.
constexpr image::Point kView{100, 80};

// The decoder over a path cache of its own, without a device.
struct decoder {
  // The decoder reads and fills path records through this cache. It must be attached before the
  // first collect, which the constructor does.
  opCache cache;
  drawOps d;
  decoder() { d.pathCache = &cache; }
  void collect(const op::Ops& o) {
    // Reset with the view size comes before collect, in the same order rendering::collect uses.
    d.reset(kView);
    d.collect(&o.Internal, kView);
  }
};

// A raw opacity push is five bytes: the opcode followed by the float value.
void pushOpacity(op::Ops& o, float v) {
  auto b = ops::Write(o.Internal, 5);
  b[0] = ops::OpPushOpacity;
  ops::WriteF32(&b[1], v);
}
void popOpacity(op::Ops& o) { ops::Write(o.Internal, 1)[0] = ops::OpPopOpacity; }
// Writes any opcode that takes one 32-bit argument, such as the save and load slot numbers.
void writeOp(op::Ops& o, uint8_t code, uint32_t arg) {
  auto b = ops::Write(o.Internal, 5);
  b[0] = code;
  ops::WriteU32(&b[1], arg);
}

Point apply(const Affine2D& t, Point p) { return t.Transform(p); }

// A blue fill in (1,1)-(5,5) is recorded, then the case's ops, then a green fill in the same spot.
// A fill that becomes the clear drops what came before it, leaving only the green op: 1 image op
// against 3. Opaque red 255 is expected as linear {1,0,0,1}.
TEST(DecodeTest, FullViewportOpaqueColourBecomesTheClear) {
  struct tc {
    const char* name;
    std::function<void(op::Ops&)> record;
    bool cleared;
  };
  auto fill = [](image::NRGBA c) { return [c](op::Ops& o) { paint::Fill(o, c); }; };
  const tc cases[] = {
      {"opaque, no clip", fill({255, 0, 0, 255}), true},
      {"translucent", fill({255, 0, 0, 254}), false},
      {"under a full-view rectangle clip",
       [](op::Ops& o) {
         clip::Stack s = clip::Rect(image::Rect(0, 0, 100, 80)).Push(o);
         paint::Fill(o, {255, 0, 0, 255});
         s.Pop();
       },
       true},
      {"under a smaller rectangle clip",
       [](op::Ops& o) {
         // A clip one pixel narrower than the 100-pixel view no longer covers it, so the fill
         // stays an ordinary draw.
         clip::Stack s = clip::Rect(image::Rect(0, 0, 99, 80)).Push(o);
         paint::Fill(o, {255, 0, 0, 255});
         s.Pop();
       },
       false},
      {"inside a layer",
       [](op::Ops& o) {
         // Inside an opacity layer, the fill does not reach the target directly, so it cannot
         // become the clear.
         pushOpacity(o, 0.5f);
         paint::Fill(o, {255, 0, 0, 255});
         popOpacity(o);
       },
       false},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    op::Ops o;
    paint::FillShape(o, {0, 0, 255, 255}, clip::Rect(image::Rect(1, 1, 5, 5)).Op());
    c.record(o);
    paint::FillShape(o, {0, 255, 0, 255}, clip::Rect(image::Rect(1, 1, 5, 5)).Op());
    decoder dec;
    dec.collect(o);
    EXPECT_EQ(dec.d.clear, c.cleared);
    EXPECT_EQ(dec.d.imageOps.size(), c.cleared ? 1u : 3u);
    if (c.cleared) {
      EXPECT_EQ(dec.d.clearColor, (RGBA{1, 0, 0, 1}));
    }
  }
}

// The 10x10 image is offset. At {10,20} its area is exactly (10,20)-(20,30) and needs no path. At
// {10.5,20} it spans x 10.5..20.5, which is rounded out to 10..21, and one path op clips it to the
// exact edges.
TEST(DecodeTest, TexturePaintsAtWholeAndFractionalOffsets) {
  auto img = image::NewRGBA(image::Rect(0, 0, 10, 10));
  paint::ImageOp im = paint::NewImageOp(img);
  struct tc {
    Point off;
    image::Rectangle area;
    size_t paths;
  };
  for (const tc& c : {tc{{10, 20}, image::Rect(10, 20, 20, 30), 0},
                      tc{{10.5f, 20}, image::Rect(10, 20, 21, 30), 1}}) {
    SCOPED_TRACE(c.off.String());
    op::Ops o;
    op::TransformStack t = op::Affine(Affine2D().Offset(c.off)).Push(o);
    im.Add(o);
    paint::PaintOp{}.Add(o);
    t.Pop();
    decoder dec;
    dec.collect(o);
    ASSERT_EQ(dec.d.imageOps.size(), 1u);
    const imageOp& io = dec.d.imageOps[0];
    EXPECT_EQ(io.clip, c.area);
    EXPECT_EQ(dec.d.pathOps.size(), c.paths);
    EXPECT_EQ(io.material.material, materialType::texture);
    EXPECT_EQ(io.material.data.src, img.get());
    EXPECT_EQ(io.material.data.handle, im.Handle());
  }
}

// The 50x50 clip covers half the 100x50 image's width and all its height. The UV transform
// therefore maps the clip's corner (1,1) to (0.5,1).
TEST(DecodeTest, TextureUVsFollowTheClip) {
  auto img = image::NewRGBA(image::Rect(0, 0, 100, 50));
  op::Ops o;
  clip::Stack s = clip::Rect(image::Rect(0, 0, 50, 50)).Push(o);
  paint::NewImageOp(img).Add(o);
  paint::PaintOp{}.Add(o);
  s.Pop();
  decoder dec;
  dec.collect(o);
  ASSERT_EQ(dec.d.imageOps.size(), 1u);
  EXPECT_EQ(dec.d.imageOps[0].clip, image::Rect(0, 0, 50, 50));
  const Affine2D& uv = dec.d.imageOps[0].material.uvTrans;
  EXPECT_EQ(apply(uv, {1, 1}), (Point{0.5f, 1}));
  EXPECT_EQ(apply(uv, {0, 0}), (Point{0, 0}));
}

TEST(DecodeTest, LinearGradientCoordinateRunsAlongTheStops) {
  // Paints the full 100x10 clip with a two-stop gradient that is black at both ends, which is why
  // the material is expected to be opaque.
  auto gradient = [](Point s1, Point s2) {
    op::Ops o;
    clip::Stack s = clip::Rect(image::Rect(0, 0, 100, 10)).Push(o);
    testing::LinearGradient(o, s1, {0, 0, 0, 255}, s2, {0, 0, 0, 255});
    paint::PaintOp{}.Add(o);
    s.Pop();
    decoder dec;
    dec.collect(o);
    EXPECT_EQ(dec.d.imageOps.size(), 1u);
    return dec.d.imageOps.at(0).material;
  };
  // With stops at x=0 and x=100, the gradient coordinate X equals the fraction across the clip: 0,
  // 0.5 and 1 at its left edge, middle and right edge.
  material m = gradient({0, 0}, {100, 0});
  EXPECT_EQ(m.material, materialType::linearGradient);
  EXPECT_TRUE(m.opaque);
  EXPECT_NEAR(apply(m.uvTrans, {0, 0.5f}).X, 0, 1e-6);
  EXPECT_NEAR(apply(m.uvTrans, {0.5f, 0.5f}).X, 0.5, 1e-6);
  EXPECT_NEAR(apply(m.uvTrans, {1, 0.5f}).X, 1, 1e-6);
  // Coinciding stops: every point at coordinate 0, no infinities.
  m = gradient({5, 5}, {5, 5});
  for (Point p : {Point{0, 0}, Point{1, 1}}) {
    Point g = apply(m.uvTrans, p);
    EXPECT_EQ(g.X, 0);
    EXPECT_TRUE(std::isfinite(g.Y));
  }
}

// A quarter turn maps the 10x20 image to x -20..0 and y 0..10. The {50,10} offset then moves it to
// (30,10)-(50,20). Because the result is not axis-aligned in image space, a four-segment path
// clips it.
TEST(DecodeTest, RotatedPaintIsClippedToItsOwnRectangle) {
  auto img = image::NewRGBA(image::Rect(0, 0, 10, 20));
  op::Ops o;
  op::TransformStack t =
      op::Affine(Affine2D().Rotate({}, float(M_PI / 2)).Offset({50, 10})).Push(o);
  paint::NewImageOp(img).Add(o);
  paint::PaintOp{}.Add(o);
  t.Pop();
  decoder dec;
  dec.collect(o);
  ASSERT_EQ(dec.d.imageOps.size(), 1u);
  ASSERT_EQ(dec.d.pathOps.size(), 1u);
  const pathOp& p = dec.d.op(dec.d.pathOps[0]);
  // The float 4 bytes into the path's vertex data is expected to equal the path's bounds Max.Y.
  EXPECT_EQ(p.vertsLen, 4u * kSegmentSize);
  EXPECT_EQ(ops::ReadF32(&dec.d.vertCache[p.vertsOff + 4]), p.bounds.Max.Y);
  EXPECT_EQ(dec.d.imageOps[0].path, dec.d.pathOps[0]);
  EXPECT_EQ(dec.d.imageOps[0].clip, image::Rect(30, 10, 50, 20));
  EXPECT_NE(dec.d.imageOps[0].material.uvTrans, Affine2D());
}

// The fill at x 200..210 lies outside the 100-wide view. No image op results, but the opacity push
// still records its layer, with an empty clip.
TEST(DecodeTest, EmptyAreaPaintsNothingAndGrowsNoLayer) {
  op::Ops o;
  pushOpacity(o, 0.5f);
  paint::FillShape(o, {255, 0, 0, 255}, clip::Rect(image::Rect(200, 0, 210, 10)).Op());
  popOpacity(o);
  decoder dec;
  dec.collect(o);
  EXPECT_TRUE(dec.d.imageOps.empty());
  ASSERT_EQ(dec.d.layers.size(), 1u);
  EXPECT_TRUE(dec.d.layers[0].clip.Empty());
}

// One outline is used under two translations and one scale. Translated uses share a path key and
// cached vertices, shifted by the path op's offset. The scaled use gets its own key, so the cache
// holds 2 entries.
TEST(DecodeTest, PathKeysShareTranslationsButNotScales) {
  op::Ops glyphs;  // A list that outlives the frames, as the text shaper's.
  clip::Path p;
  p.Begin(glyphs);
  p.MoveTo(Pt(0, 0));
  p.LineTo(Pt(10, 0));
  p.LineTo(Pt(10, 10));
  clip::PathSpec spec = p.End();

  op::Ops o;
  auto use = [&](Affine2D t) {
    op::TransformStack ts = op::Affine(t).Push(o);
    paint::FillShape(o, {0, 0, 0, 255}, clip::Outline{spec}.Op());
    ts.Pop();
  };
  use(Affine2D().Offset({3, 4}));
  use(Affine2D().Offset({30, 40}));
  use(Affine2D().Scale({}, {2, 2}));
  decoder dec;
  dec.collect(o);
  // The scaled fill is also clipped to its own transformed rectangle.
  ASSERT_EQ(dec.d.pathOps.size(), 4u);
  const pathOp& a = dec.d.op(dec.d.pathOps[0]);
  const pathOp& b = dec.d.op(dec.d.pathOps[1]);
  const pathOp& c = dec.d.op(dec.d.pathOps[2]);
  EXPECT_EQ(a.pathKey, b.pathKey);
  EXPECT_NE(a.pathKey, c.pathKey);
  EXPECT_EQ(b.vertsLen, 0u);  // Served by the first one's vertices.
  EXPECT_EQ(b.off, (Point{30, 40}));
  EXPECT_EQ(dec.cache.live(), 2u);
}

// Slot 2 is saved under the {5,5} offset, before the clip and the translucent colour are set.
// Loading it drops both, so the paint covers the view as opaque black. Loading slot 9, which was
// never saved, gives the identity state, so the small fill is not offset. The unpopped layer is
// closed at the end of the list.
TEST(DecodeTest, LoadResetsClipAndPaintAndUnbalancedPopsAreIgnored) {
  op::Ops o;
  // Pops with nothing open, and a load of a slot never saved.
  ops::Write(o.Internal, 1)[0] = ops::OpPopClip;
  ops::Write(o.Internal, 1)[0] = ops::OpPopTransform;
  popOpacity(o);
  op::Offset({5, 5}).Add(o);
  writeOp(o, ops::OpSave, 2);
  clip::Stack s = clip::Rect(image::Rect(0, 0, 10, 10)).Push(o);
  paint::ColorOp{{255, 0, 0, 128}}.Add(o);
  writeOp(o, ops::OpLoad, 2);
  paint::PaintOp{}.Add(o);  // Unclipped opaque black under the saved offset.
  writeOp(o, ops::OpLoad, 9);
  pushOpacity(o, 0.5f);  // Never popped.
  paint::FillShape(o, {0, 0, 0, 255}, clip::Rect(image::Rect(1, 1, 2, 2)).Op());
  s.Pop();
  decoder dec;
  dec.collect(o);
  // The black paint covers the view: it became the clear.
  EXPECT_TRUE(dec.d.clear);
  EXPECT_EQ(dec.d.clearColor, (RGBA{0, 0, 0, 1}));
  ASSERT_EQ(dec.d.imageOps.size(), 1u);
  EXPECT_EQ(dec.d.imageOps[0].clip, image::Rect(1, 1, 2, 2));  // Slot 9: identity.
  ASSERT_EQ(dec.d.layers.size(), 1u);
  EXPECT_EQ(dec.d.layers[0].opEnd, 1);  // Closed at the end of the list.
  EXPECT_EQ(dec.d.states.size(), 3u);
}

// The rounded rectangle (0,0)-(40,40) nested in the rectangle (10,10)-(60,60) gives the first fill
// the clip (10,10)-(40,40). Its path op's parent is the outer rectangle's op, which alone clips
// the second fill. expandPathOp then writes each image op's clip into its path chain, as
// rendering::frame does.
TEST(DecodeTest, ClipChainsIntersectAndExpand) {
  op::Ops o;
  clip::Stack a = clip::Rect(image::Rect(10, 10, 60, 60)).Push(o);
  clip::Stack b = clip::UniformRRect(image::Rect(0, 0, 40, 40), 5).Push(o);
  paint::Fill(o, {0, 0, 0, 255});
  b.Pop();
  paint::Fill(o, {0, 0, 0, 255});
  a.Pop();
  decoder dec;
  dec.collect(o);
  ASSERT_EQ(dec.d.imageOps.size(), 2u);
  EXPECT_EQ(dec.d.imageOps[0].clip, image::Rect(10, 10, 40, 40));
  EXPECT_EQ(dec.d.imageOps[1].clip, image::Rect(10, 10, 60, 60));
  int rr = dec.d.imageOps[0].path;
  ASSERT_NE(rr, -1);
  EXPECT_FALSE(dec.d.op(rr).rect);
  int outer = dec.d.op(rr).parent;
  EXPECT_EQ(dec.d.imageOps[1].path, outer);
  EXPECT_TRUE(dec.d.op(outer).rect);
  for (const imageOp& io : dec.d.imageOps) expandPathOp(dec.d.pathOpCache, io.path, io.clip);
  EXPECT_EQ(dec.d.op(rr).clip, image::Rect(10, 10, 40, 40));
  EXPECT_EQ(dec.d.op(outer).clip, image::Rect(10, 10, 60, 60));
}

TEST(DecodeTest, DeepClipChainsSurviveThePoolGrowing) {
  // Hundreds of nested clips grow the record pool many times over while
  // every record and the walking state refer to earlier ones.
  op::Ops o;
  std::vector<clip::Stack> stack;
  for (int i = 0; i < 300; i++) {
    // Min.X runs over i % 40, so the largest is 39, and the 300 nested clips intersect to
    // (39,0)-(100,80).
    stack.push_back(clip::UniformRRect(image::Rect(i % 40, 0, 100, 80), 2).Push(o));
  }
  paint::Fill(o, {0, 0, 0, 255});
  while (!stack.empty()) {
    stack.back().Pop();
    stack.pop_back();
  }
  paint::Fill(o, {0, 0, 0, 128});
  decoder dec;
  dec.collect(o);
  ASSERT_EQ(dec.d.imageOps.size(), 2u);
  EXPECT_EQ(dec.d.imageOps[0].clip, image::Rect(39, 0, 100, 80));
  EXPECT_EQ(dec.d.imageOps[1].path, -1);  // Every clip was popped.
  int depth = 0;
  for (int q = dec.d.imageOps[0].path; q != -1; q = dec.d.op(q).parent) depth++;
  EXPECT_EQ(depth, 300);
}

}  // namespace
}  // namespace toolkit::gpu
