/*
 * Packs and unpacks glyph identities, writes flags and alignments as text, and works out a line's
 * horizontal offset in 26.6 fixed point.
 */
#include "toolkit/text/text.h"

#include "base/error.h"

namespace toolkit::text {

GlyphID NewGlyphID(Fixed ppem, int faceIdx, uint32_t gid) {
  if (faceIdx < 0 || faceIdx > 0xFFFF) base::Fatal("face index out of bounds");
  // The cast to unsigned turns a negative ppem into a huge value, so this one comparison rejects
  // both ends of the range.
  if (static_cast<uint32_t>(ppem) > 0xFFFF) base::Fatal("ppem out of bounds");
  // For example, ppem 1024 (16 px), face 1 and glyph 5 pack to 0x0001040000000005.
  return uint64_t(faceIdx) << 48 | uint64_t(static_cast<uint32_t>(ppem)) << 32 | gid;
}

SplitGlyphID SplitID(GlyphID id) {
  return {static_cast<Fixed>((id >> 32) & 0xFFFF), static_cast<int>(id >> 48),
          static_cast<uint32_t>(id)};
}

std::string String(Flags f) {
  const struct {
    Flags bit;
    const char* letter;
  } order[] = {{FlagParagraphStart, "S"}, {FlagNewline, "P"}, {FlagRightToLeft, "T"},
               {FlagLineEnd, "L"},        {FlagRunEnd, "R"},  {FlagClusterEnd, "C"},
               {FlagTruncator, "…"}};
  std::string s;
  // Letters follow the table order, not the bit order, so RightToLeft|RunEnd gives "__T_R__".
  for (const auto& o : order) s += (f & o.bit) ? o.letter : "_";
  return s;
}

std::string String(Alignment a) {
  switch (a) {
    case Start:
      return "Start";
    case End:
      return "End";
    case Middle:
      return "Middle";
  }
  base::Fatal("invalid Alignment");
}

Fixed Align(Alignment a, io::system::TextDirection dir, Fixed width, int alignWidth) {
  // When Progression(dir) holds, Start and End swap; Middle stays as it is.
  if (io::system::Progression(dir)) {
    if (a == Start) {
      a = End;
    } else if (a == End) {
      a = Start;
    }
  }
  switch (a) {
    case Start:
      return 0;
    case End:
      // For example, End with width 640 (10 px) inside 100 px gives 6400 - 640 = 5760, and Middle
      // gives 2880.
      return FromInt(alignWidth) - width;
    case Middle:
      return (FromInt(alignWidth) - width) / 2;
  }
  base::Fatalf("unknown alignment %d", static_cast<int>(a));
}

}  // namespace toolkit::text
