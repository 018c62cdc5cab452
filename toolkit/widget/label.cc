/*
 * Lays a string out with the shaper and paints it. textIterator walks the glyphs, growing the
 * visible bounds, the ink overhang and the line count, and stops below the viewport or past the
 * line limit. Visible glyphs are batched and each batch is drawn as one clip path filled with the
 * material. LayoutDetailed records this drawing and replays it under a clip widened by the
 * overhang.
 */
#include "toolkit/widget/label.h"

#include <algorithm>

#include "toolkit/io/semantic/semantic.h"
#include "toolkit/op/clip/clip.h"
#include "toolkit/op/paint/paint.h"

namespace toolkit::widget {

// X is in 1/64 pixels and is rounded outward to whole pixels; Y is a pixel baseline, with the
// ascent and descent rounded up.
image::Rectangle glyphBox(const text::Glyph& g) {
  return {{text::Floor(g.X), g.Y - text::Ceil(g.Ascent)},
          {text::Ceil(g.X + g.Advance), g.Y + text::Ceil(g.Descent)}};
}

bool textIterator::processGlyph(const text::Glyph& g, bool ok) {
  if (maxLines > 0) {
    if ((g.Flags & text::FlagTruncator) && (g.Flags & text::FlagClusterEnd)) truncated = g.Runes;
    if (g.Flags & text::FlagLineEnd) linesSeen++;
    // The newline that ends line maxLines stops the walk before that newline is measured.
    if (linesSeen == maxLines && (g.Flags & text::FlagNewline)) return false;
  }
  overhang.Min.X = std::min(overhang.Min.X, text::Floor(g.Bounds.Min.X));
  overhang.Max.X = std::max(overhang.Max.X, text::Ceil(g.Bounds.Max.X - g.Advance));
  overhang.Min.Y = std::min(overhang.Min.Y, text::Floor(g.Bounds.Min.Y + g.Ascent));
  overhang.Max.Y = std::max(overhang.Max.Y, text::Ceil(g.Bounds.Max.Y - g.Descent));
  const image::Rectangle box = glyphBox(g);
  // The first glyph seeds baseline and bounds even when it is not visible.
  if (!first) {
    first = true;
    baseline = g.Y;
    bounds = box;
  }
  const bool above = box.Max.Y < viewport.Min.Y;
  const bool below = box.Min.Y > viewport.Max.Y;
  const bool left = box.Max.X < viewport.Min.X;
  const bool right = box.Min.X > viewport.Max.X;
  visible = !above && !below && !left && !right;
  if (visible) bounds = bounds.Union(box);
  // A glyph above or beside the viewport is skipped but the walk goes on; one below the viewport
  // ends the walk.
  return ok && !below;
}

bool textIterator::paintGlyph(const layout::Context& gtx, text::Shaper& shaper,
                              const text::Glyph& g, Batch& batch, size_t& n) {
  const bool cont = processGlyph(g, true);
  if (visible) {
    // The batch is placed by its first glyph; X goes from 1/64 pixels to pixels, so a g.X of 640
    // with a viewport.Min.X of 0 gives 10.
    if (n == 0) {
      lineOff = {static_cast<float>(g.X) / 64 - static_cast<float>(viewport.Min.X),
                 static_cast<float>(g.Y - viewport.Min.Y)};
    }
    batch[n++] = g;
  }
  if ((g.Flags & text::FlagLineEnd) || n == batch.size() || !cont) {
    op::Ops& o = *gtx.Ops;
    const std::span<const text::Glyph> run(batch.data(), n);
    op::TransformStack t = op::Affine(f32::Affine2D{}.Offset(lineOff)).Push(o);
    // The outline of the run clips the paint, so PaintOp fills just the glyph shapes with the
    // material.
    op::clip::Stack c = op::clip::Outline{shaper.Shape(run)}.Op().Push(o);
    material.Add(o);
    op::paint::PaintOp{}.Add(o);
    c.Pop();
    const op::CallOp bitmaps = shaper.Bitmaps(run);
    // Bitmap glyphs are added only when the shaper gave ops for them.
    if (bitmaps.Store() != nullptr) bitmaps.Add(o);
    t.Pop();
    n = 0;
  }
  return cont;
}

std::pair<layout::Dimensions, int> Label::LayoutDetailed(const layout::Context& gtx,
                                                         text::Shaper& shaper,
                                                         const font::Font& font, unit::Sp size,
                                                         std::string_view txt,
                                                         const op::CallOp& material) const {
  const layout::Constraints cs = gtx.Constraints;
  text::Parameters p;
  p.Font = font;
  p.PxPerEm = text::FromInt(gtx.Sp(size));
  p.MaxLines = MaxLines;
  p.Truncator = Truncator;
  p.Alignment = Alignment;
  p.WrapPolicy = WrapPolicy;
  p.MinWidth = cs.Min.X;
  p.MaxWidth = cs.Max.X;
  p.Locale = gtx.Locale;
  p.LineHeight = text::FromInt(gtx.Sp(LineHeight));
  p.LineHeightScale = LineHeightScale;
  shaper.LayoutString(p, txt);

  op::Ops& o = *gtx.Ops;
  // Recording lets the clip, which needs the final overhang, be pushed before the drawing is
  // replayed.
  op::MacroOp m = op::Record(o);
  io::semantic::LabelOp{txt}.Add(o);
  textIterator it;
  it.viewport = {{0, 0}, cs.Max};
  it.maxLines = MaxLines;
  it.material = material;
  textIterator::Batch batch;
  size_t n = 0;
  while (auto g = shaper.NextGlyph()) {
    if (!it.paintGlyph(gtx, shaper, *g, batch, n)) break;
  }
  const op::CallOp call = m.Stop();
  // For example, an overhang of (-2, -1)-(3, 0) with cs.Max (200, 30) gives a clip of (-2,
  // -1)-(203, 30).
  op::clip::Stack c = op::clip::Rect(it.overhang.Min, cs.Max.Add(it.overhang.Max)).Push(o);
  call.Add(o);
  c.Pop();
  const image::Point sz = cs.Constrain(it.bounds.Size());
  // The baseline is measured up from the bottom: a size height of 30 and a baseline of 12 give 18.
  return {{sz, sz.Y - it.baseline}, it.truncated};
}

}  // namespace toolkit::widget
