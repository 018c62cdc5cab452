// The records exchanged between the text shaper and text widgets: text
// metrics in 26.6 fixed point, glyph identities, positioned glyphs and their
// flags, alignment, wrap policy and the layout request.
#pragma once

#include <cstdint>
#include <string>

#include "base/bitset.h"
#include "toolkit/font/font.h"
#include "toolkit/io/system/system.h"

namespace toolkit::text {

// A length in 1/64 pixel (26.6 fixed point).
using Fixed = int32_t;

// Whole pixels rounding up, rounding to nearest; from whole pixels; to and
// from float (truncating toward zero). FromInt saturates: a width beyond the
// 26.6 range (a caller's "no limit") becomes the largest one.
constexpr int32_t Ceil(Fixed v) { return (v + 63) >> 6; }
constexpr int32_t Round(Fixed v) { return (v + 32) >> 6; }
constexpr int32_t Floor(Fixed v) { return v >> 6; }
constexpr Fixed FromInt(int32_t n) {
  if (n > INT32_MAX / 64) return INT32_MAX;
  if (n < INT32_MIN / 64) return INT32_MIN;
  return n * 64;
}
constexpr float ToFloat(Fixed v) { return static_cast<float>(v) * (1.0f / 64); }
constexpr Fixed FromFloat(float f) { return static_cast<Fixed>(f * 64); }

struct FixedPoint {
  Fixed X = 0, Y = 0;
  friend bool operator==(const FixedPoint&, const FixedPoint&) = default;
};

struct FixedRect {
  FixedPoint Min, Max;
  friend bool operator==(const FixedRect&, const FixedRect&) = default;
};

// Face index (bits 48-63), text size in pixels per em as 26.6 (bits 32-47)
// and glyph index within the face (bits 0-31).
using GlyphID = uint64_t;

// Packs a glyph identity; a face index above 65535 or a size outside 0 to
// 65535 (26.6) stops the process.
GlyphID NewGlyphID(Fixed ppem, int faceIdx, uint32_t gid);

struct SplitGlyphID {
  Fixed ppem;
  int faceIdx;
  uint32_t gid;
};
SplitGlyphID SplitID(GlyphID id);

enum Flags : uint16_t {
  FlagRightToLeft = 0x1,
  FlagLineEnd = 0x2,
  FlagRunEnd = 0x4,
  FlagClusterEnd = 0x8,
  FlagNewline = 0x10,
  FlagParagraphStart = 0x20,
  FlagTruncator = 0x40,
};
constexpr bool EnableBitOps(Flags) { return true; }
BASE_BIT_OPS;

// Seven characters in the order S P T L R C …, each its letter when set
// and "_" when clear.
std::string String(Flags f);

// A positioned glyph as NextGlyph hands it out.
struct Glyph {
  GlyphID ID = 0;
  // The glyph's origin on its line, alignment included.
  Fixed X = 0;
  // The baseline of the glyph's line, whole pixels.
  int32_t Y = 0;
  Fixed Advance = 0;
  // The line's ascent and descent (descent positive, below the baseline).
  Fixed Ascent = 0;
  Fixed Descent = 0;
  // The shaper's offset of the glyph from its origin, x right, y up.
  FixedPoint Offset;
  // The ink box relative to the origin, y down.
  FixedRect Bounds;
  // Runes of the source text that end with this glyph; only cluster-ending
  // glyphs carry any. Saturates at 65535.
  uint16_t Runes = 0;
  text::Flags Flags = text::Flags(0);

  friend bool operator==(const Glyph&, const Glyph&) = default;
};

enum Alignment : uint8_t {
  Start = 0,
  End = 1,
  Middle = 2,
};

// "Start", "End", "Middle"; another value stops the process ("invalid
// Alignment").
std::string String(Alignment a);

// The x offset of a line `width` wide inside `alignWidth` whole pixels.
// Right-to-left swaps Start and End first.
Fixed Align(Alignment a, io::system::TextDirection dir, Fixed width, int alignWidth);

enum WrapPolicy : uint8_t {
  // Between words; inside a word only when it is wider than the line.
  WrapWordsFirst = 0,
  // Never inside a word.
  WrapWordsOnly = 1,
  // Between any two graphemes.
  WrapAnyGrapheme = 2,
};

struct Range {
  int Count = 0;
  int Offset = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// The largest text size a glyph identity holds: 1023 63/64 pixels per em.
inline constexpr Fixed kMaxPxPerEm = 0xFFFF;

// A layout request.
struct Parameters {
  font::Font Font;
  text::Alignment Alignment = Start;
  // Sizes outside 0 to kMaxPxPerEm are laid out at the nearest of the two.
  Fixed PxPerEm = 0;
  // Lines of the whole text; 0 or less means no limit.
  int MaxLines = 0;
  // Shown at the cut when lines are cut off; empty means "…".
  std::string Truncator;
  text::WrapPolicy WrapPolicy = WrapWordsFirst;
  // Smallest alignment width and the width lines wrap to, whole pixels.
  int MinWidth = 0;
  int MaxWidth = 0;
  io::system::Locale Locale;
  // Factor on the line height; 0 means 1.2.
  float LineHeightScale = 0;
  // Line height before scaling; 0 means the largest text size of the
  // paragraph's runs.
  Fixed LineHeight = 0;
  // Set by the shaper: more text follows this paragraph under a line limit.
  bool forceTruncate = false;
  // Keep the trailing whitespace of wrapped lines.
  bool DisableSpaceTrim = false;
};

}  // namespace toolkit::text
