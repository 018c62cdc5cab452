// The text view's caret index, moves and selection rectangles with the
// built-in regular face.
#include "toolkit/widget/textview.h"

#include <gtest/gtest.h>

#include "toolkit/font/builtin/builtin.h"
#include "toolkit/layout/testing.h"

namespace toolkit::widget {
namespace {

text::Shaper& TestShaper() {
  static text::Shaper s =
      text::NewShaper({text::NoSystemFonts(), text::WithCollection(font::builtin::Regular())});
  return s;
}

struct Fixture {
  layout::testing::Frame f;
  stringSource src;
  textView v;

  explicit Fixture(std::string s, int width = 1000) : src(std::move(s)) {
    v.SetSource(&src);
    Layout(width);
  }
  void Layout(int width) { v.Layout(f.Context({{0, 0}, {width, 1000}}), TestShaper(), {}, unit::Sp(16)); }
  text::Fixed X(int r) { return v.index().closestToRune(r).x; }
};

TEST(TextView, EmptyTextHasOneCaretPosition) {
  Fixture x("");
  EXPECT_EQ(x.v.Len(), 0);
  ASSERT_EQ(x.v.index().positions.size(), 1u);
  EXPECT_EQ(x.v.index().positions[0].x, 0);
  // Centred text puts it in the middle.
  Fixture c("");
  c.v.Alignment = text::Middle;
  c.v.Layout(c.f.Context({{100, 0}, {100, 100}}), TestShaper(), {}, unit::Sp(16));
  EXPECT_EQ(c.v.index().positions[0].x, 50 * 64);
}

TEST(TextView, CaretPositionsAndLines) {
  Fixture x("ab\ncd");
  EXPECT_EQ(x.v.Len(), 5);
  const glyphIndex& idx = x.v.index();
  ASSERT_EQ(idx.lines.size(), 2u);
  EXPECT_LT(x.X(0), x.X(1));
  EXPECT_LT(x.X(1), x.X(2));
  // After the newline the caret is back at the left, one line down.
  combinedPos p3 = idx.closestToRune(3);
  EXPECT_EQ(p3.x, 0);
  EXPECT_EQ(p3.lineCol, (screenPos{1, 0}));
  EXPECT_GT(p3.y, idx.closestToRune(0).y);
  EXPECT_EQ(idx.closestToLineCol(1, 2).runes, 5);
  // A column past the end of line 0 gives its last position, at the line end.
  combinedPos pe = idx.closestToLineCol(0, 100);
  EXPECT_EQ(pe.runes, 2);
  EXPECT_EQ(pe.x, idx.lines[0].xOff + idx.lines[0].width);
}

TEST(GlyphIndex, LigatureRunesShareItsAdvance) {
  struct Case {
    const char* name;
    text::Flags extra;
    std::vector<text::Fixed> xs;
  };
  const Case cases[] = {
      {"left to right", text::Flags(0), {640, 704, 768, 832}},
      {"right to left", text::FlagRightToLeft, {832, 768, 704, 640}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glyphIndex idx;
    text::Glyph g;
    g.X = 640;
    g.Y = 20;
    g.Advance = 192;
    g.Ascent = 12 * 64;
    g.Descent = 4 * 64;
    g.Runes = 3;
    g.Flags = text::FlagClusterEnd | text::FlagRunEnd | text::FlagLineEnd | c.extra;
    idx.Glyph(g);
    ASSERT_EQ(idx.positions.size(), 4u);
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(idx.positions[i].runes, i);
      EXPECT_EQ(idx.positions[i].x, c.xs[i]) << i;
      EXPECT_EQ(idx.positions[i].lineCol.col, i);
    }
    ASSERT_EQ(idx.lines.size(), 1u);
    EXPECT_EQ(idx.lines[0].xOff, 640);
    EXPECT_EQ(idx.lines[0].width, 192);
    // Nearest by x on the line.
    EXPECT_EQ(idx.closestToXY(700, 20).first.runes, c.extra ? 2 : 1);
  }
}

TEST(TextView, TruncatorIsOneStep) {
  std::string s;
  for (int i = 0; i < 20; i++) s += "word ";
  Fixture x(s, 1000);
  x.v.MaxLines = 1;
  x.Layout(100);
  const glyphIndex& idx = x.v.index();
  EXPECT_TRUE(idx.truncated);
  EXPECT_EQ(x.v.Len(), 100);
  // The last two positions: before the truncator and after all the runes.
  ASSERT_GE(idx.positions.size(), 2u);
  EXPECT_EQ(idx.positions.back().runes, 100);
  EXPECT_LT(idx.positions[idx.positions.size() - 2].runes, 95);
}

TEST(TextView, MaskKeepsLineBreaks) {
  Fixture x("ab\ncd");
  x.v.Mask = U'\u2022';
  x.Layout(1000);
  EXPECT_EQ(x.v.Len(), 5);
  EXPECT_EQ(x.v.index().lines.size(), 2u);
  EXPECT_EQ(x.v.Text(), "ab\ncd");
}

TEST(TextView, VerticalMovesKeepTheColumn) {
  Fixture x("long long line\nab\nlong long line");
  x.v.SetCaret(14, 14);
  x.v.MoveLines(1, selectionAction::clearSelection);
  EXPECT_EQ(x.v.Selection(), std::make_pair(17, 17));
  x.v.MoveLines(1, selectionAction::clearSelection);
  EXPECT_EQ(x.v.Selection(), std::make_pair(32, 32));
  x.v.MoveLines(-2, selectionAction::extendSelection);
  EXPECT_EQ(x.v.Selection(), std::make_pair(14, 32));
  x.v.MoveLineStart(selectionAction::clearSelection);
  EXPECT_EQ(x.v.Selection(), std::make_pair(0, 0));
  x.v.MoveLineEnd(selectionAction::extendSelection);
  EXPECT_EQ(x.v.Selection(), std::make_pair(14, 0));
}

TEST(TextView, SingleLineIsUnbounded) {
  std::string s;
  for (int i = 0; i < 30; i++) s += "word ";
  s.pop_back();
  Fixture x(s, 50);
  x.v.SingleLine = true;
  x.Layout(50);
  EXPECT_EQ(x.v.index().lines.size(), 1u);
  // The caret's offset at the line end is taken from the huge width in 64
  // bits; the move back down the line lands on the same position.
  x.v.SetCaret(3, 3);
  x.v.MoveLineEnd(selectionAction::clearSelection);
  EXPECT_EQ(x.v.Selection().first, 149);
  x.v.MoveLines(0, selectionAction::clearSelection);
  EXPECT_EQ(x.v.Selection().first, 149);
}

TEST(TextView, WordsAndGraphemes) {
  Fixture x("hello big world");
  x.v.SetCaret(0, 0);
  x.v.MoveWord(1, selectionAction::clearSelection);
  EXPECT_EQ(x.v.Selection().first, 5);
  x.v.MoveWord(1, selectionAction::clearSelection);
  EXPECT_EQ(x.v.Selection().first, 9);
  x.v.MoveWord(-1, selectionAction::clearSelection);
  EXPECT_EQ(x.v.Selection().first, 6);
  // e + combining acute is one grapheme.
  Fixture g("e\xcc\x81x");
  g.v.SetCaret(0, 0);
  g.v.MoveCaret(1, 1);
  EXPECT_EQ(g.v.Selection(), std::make_pair(2, 2));
  g.v.SetCaret(1, 1);
  EXPECT_EQ(g.v.Selection().first % 2, 0);
}

TEST(TextView, ByteOffsetsAreIndexedEvery50Runes) {
  std::string s;
  for (int i = 0; i < 100; i++) s += "\xd0\xb6" "a";  // two runes, three bytes
  Fixture x(s);
  EXPECT_EQ(x.v.runeOffset(120), 180);
  EXPECT_EQ(x.v.offIndexLen(), 3u);  // (0, 0), 49, 99
  EXPECT_EQ(x.v.runeOffset(51), 51 / 2 * 3 + 2);
  EXPECT_EQ(x.v.offIndexLen(), 3u);
  x.v.SetCaret(1, 3);
  EXPECT_EQ(x.v.SelectedText(), "a\xd0\xb6");
  EXPECT_EQ(x.v.ReadRuneBefore(2), std::make_pair(char32_t(0x436), 2));
}

TEST(TextView, SelectionRectanglesOverThreeLines) {
  Fixture x("first line\nmiddle line\nlast line");
  const glyphIndex& idx = x.v.index();
  std::vector<Region> out;
  idx.locate({{0, 0}, {1000, 1000}}, 6, 25, out);
  ASSERT_EQ(out.size(), 3u);
  // From "line" to the end of the first line; the whole middle line; the
  // start of the last line to "t" of "last".
  EXPECT_EQ(out[0].Bounds.Min.X, text::Round(x.X(6)));
  EXPECT_EQ(out[1].Bounds.Min.X, text::Round(idx.lines[1].xOff));
  EXPECT_EQ(out[1].Bounds.Max.X, text::Round(idx.lines[1].xOff + idx.lines[1].width));
  EXPECT_EQ(out[2].Bounds.Min.X, 0);
  EXPECT_EQ(out[2].Bounds.Max.X, text::Round(x.X(25)));
  EXPECT_LT(out[0].Bounds.Max.Y, out[1].Bounds.Max.Y);
  EXPECT_LT(out[1].Bounds.Max.Y, out[2].Bounds.Max.Y);
  // A viewport below the first line skips it and shifts the rest.
  out.clear();
  const int top = idx.lines[1].yOff - 5;
  idx.locate({{0, top}, {1000, 1000}}, 6, 25, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_LT(out[0].Bounds.Min.Y, 5);
}

}  // namespace
}  // namespace toolkit::widget
