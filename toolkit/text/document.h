// The laid-out form of a text, built by the shaping bridge and read by the
// shaper's glyph iterator.
#pragma once

#include <vector>

#include "toolkit/text/text.h"

namespace toolkit::font::opentype {
class ShapingFace;
}

namespace toolkit::text {

struct glyph {
  GlyphID id = 0;
  // Index of the cluster's first rune within the paragraph.
  int clusterIndex = 0;
  // Glyphs in the cluster; 0 marks the synthetic newline glyph.
  int glyphCount = 0;
  int runeCount = 0;
  Fixed advance = 0;
  Fixed xOffset = 0, yOffset = 0;
  FixedRect bounds;
};

struct runLayout {
  int VisualPosition = 0;
  // Left edge of the run on its line, before alignment.
  Fixed X = 0;
  // Left to right on screen for both directions.
  std::vector<glyph> Glyphs;
  text::Range Runes;
  Fixed Advance = 0;
  Fixed PPEM = 0;
  io::system::TextDirection Direction = io::system::LTR;
  // The face the run was shaped with, owned by the bridge; null for a box
  // run.
  const font::opentype::ShapingFace* face = nullptr;
  bool truncator = false;
};

struct line {
  // Logical order.
  std::vector<runLayout> runs;
  // visualOrder[v] is the logical index of the run shown at position v.
  std::vector<int> visualOrder;
  Fixed width = 0;
  Fixed ascent = 0;
  Fixed descent = 0;
  Fixed lineHeight = 0;
  io::system::TextDirection direction = io::system::LTR;
  int runeCount = 0;
  // The baseline, whole pixels.
  int yOffset = 0;

  void insertTrailingSyntheticNewline(int clusterIndex);
};

struct document {
  std::vector<line> lines;
  text::Alignment alignment = Start;
  int alignWidth = 0;
  // Runes left unread once the line limit was reached.
  int unreadRuneCount = 0;
};

}  // namespace toolkit::text
