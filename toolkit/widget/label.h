// A text label: the shaper lays the string out, the visible glyphs are
// painted in batches of up to 32, each batch one outline path filled with
// the text material plus any colour bitmap glyphs.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "toolkit/f32/f32.h"
#include "toolkit/image/image.h"
#include "toolkit/font/font.h"
#include "toolkit/layout/layout.h"
#include "toolkit/op/op.h"
#include "toolkit/text/shaper.h"
#include "toolkit/text/text.h"
#include "toolkit/unit/unit.h"

namespace toolkit::widget {

struct Label {
  text::Alignment Alignment = text::Start;
  // 0: no limit.
  int MaxLines = 0;
  // Shown at the end of a truncated last line; empty lets the shaper choose.
  std::string Truncator;
  text::WrapPolicy WrapPolicy = text::WrapWordsFirst;
  // 0 lets the shaper choose.
  unit::Sp LineHeight;
  float LineHeightScale = 0;

  // Lays txt out within the constraints and paints it with material (a call
  // that sets the paint). Returns the dimensions and the number of runes the
  // truncator stands for.
  std::pair<layout::Dimensions, int> LayoutDetailed(const layout::Context& gtx,
                                                    text::Shaper& shaper, const font::Font& font,
                                                    unit::Sp size, std::string_view txt,
                                                    const op::CallOp& material) const;
  layout::Dimensions Layout(const layout::Context& gtx, text::Shaper& shaper,
                            const font::Font& font, unit::Sp size, std::string_view txt,
                            const op::CallOp& material) const {
    return LayoutDetailed(gtx, shaper, font, size, txt, material).first;
  }
};

// The walk over a laid-out text's glyphs shared by labels and the text view.
struct textIterator {
  using Batch = std::array<text::Glyph, 32>;

  image::Rectangle viewport;
  int maxLines = 0;
  op::CallOp material;
  int truncated = 0;
  int linesSeen = 0;
  f32::Point lineOff;
  // How far glyph ink reaches beyond the glyphs' logical boxes.
  image::Rectangle overhang;
  // The union of the visible glyphs' logical boxes.
  image::Rectangle bounds;
  bool visible = false;
  bool first = false;
  int baseline = 0;

  // Accounts for g; returns whether the walk goes on (g is not below the
  // viewport and, with a line limit, not past the last line).
  bool processGlyph(const text::Glyph& g, bool ok);
  // processGlyph, then batches g when visible and paints the batch at a line
  // end, when full, or when the walk stops. n is the batch's fill.
  bool paintGlyph(const layout::Context& gtx, text::Shaper& shaper, const text::Glyph& g,
                  Batch& batch, size_t& n);
};

// The logical box of a glyph: pen box from the line's ascent to its descent.
image::Rectangle glyphBox(const text::Glyph& g);

}  // namespace toolkit::widget
