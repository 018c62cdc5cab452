// A frame like the application's, for the allocation test and the benchmark:
// transforms, rectangle and rounded-rectangle clips (the latter record a path
// every frame), colour fills, an image, a call into a glyph list kept across
// frames, and a macro recorded and replayed in place.
#pragma once

#include <memory>

#include "toolkit/internal/ops/ops.h"
#include "toolkit/op/clip/clip.h"
#include "toolkit/op/op.h"
#include "toolkit/op/paint/paint.h"

namespace toolkit::op::fixture {

// The long-lived parts: a glyph outline list (like the text shaper's) and an
// image op.
struct FrameAssets {
  Ops glyphs;
  CallOp glyph;
  paint::ImageOp image;

  FrameAssets() {
    MacroOp m = Record(glyphs);
    clip::Path p;
    p.Begin(glyphs);
    p.MoveTo({1, 1});
    p.QuadTo({5, 0}, {9, 1});
    p.CubeTo({10, 4}, {8, 8}, {5, 9});
    p.LineTo({1, 9});
    p.Close();
    clip::Stack s = clip::Outline{p.End()}.Op().Push(glyphs);
    paint::PaintOp{}.Add(glyphs);
    s.Pop();
    glyph = m.Stop();
    auto img = image::NewRGBA(image::Rect(0, 0, 16, 16));
    image = paint::NewImageOp(std::shared_ptr<const image::RGBA>(img));
  }
};

// One widget's worth of ops; returns how many ops the walker returns for it
// (the counts per line below).
inline int RecordWidget(Ops& o, const FrameAssets& a, int i) {
  TransformStack t = Offset({i % 64 * 10, i / 64 * 10}).Push(o);  // 1
  clip::Stack c = clip::Rect(image::Rect(0, 0, 10, 10)).Push(o);  // 1
  paint::Fill(o, {uint8_t(i), 0x40, 0x80, 0xff});                 // 2
  clip::Stack r =
      clip::UniformRRect(image::Rect(1, 1, 9, 9), 2).Push(o);  // 3: OpPath, path data, OpClip
  a.image.Add(o);                                              // 1
  paint::PaintOp{}.Add(o);                                     // 1
  r.Pop();                                                     // 1
  a.glyph.Add(o);  // 5 in the glyph list: OpPath, path data, OpClip, OpPaint, OpPopClip
  MacroOp m = Record(o);
  paint::Fill(o, {0, 0, 0, 0x80});  // 2, replayed
  CallOp call = m.Stop();
  call.Add(o);
  c.Pop();  // 1
  t.Pop();  // 1
  return 19;
}

inline int RecordFrame(Ops& o, const FrameAssets& a, int widgets) {
  o.Reset();
  int n = 0;
  for (int i = 0; i < widgets; i++) n += RecordWidget(o, a, i);
  return n;
}

// Walks the list as the router and renderer do; returns the op count.
inline int WalkFrame(internal::ops::Reader& r, const Ops& o) {
  r.Reset(&o.Internal);
  int n = 0;
  while (auto d = r.Decode()) n += d->Data[0] != 0;
  return n;
}

}  // namespace toolkit::op::fixture
