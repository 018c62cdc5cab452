// The text view's caret index, moves and selection rectangles with the
// built-in regular face.
#include "toolkit/widget/textview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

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
  void Layout(int width) {
    v.Layout(f.Context({{0, 0}, {width, 1000}}), TestShaper(), {}, unit::Sp(16));
  }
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

// The x offset a single-line view keeps after End is about 2^31: moves that
// add it to a caret further right stay in range and land at a line end.
TEST(TextView, SingleLineOffsetsStayInRange) {
  struct Case {
    const char* name;
    void (*move)(textView&);
    int caret;
  };
  using A = selectionAction;
  // clang-format off
  const Case cases[] = {
      {"word right, up", [](textView& v) { v.MoveWord(1, A::clearSelection); v.MoveLines(-1, A::clearSelection); }, 1},
      {"word right, page up", [](textView& v) { v.MoveWord(1, A::clearSelection); v.MovePages(-1, A::clearSelection); }, 1},
      {"two words right, down", [](textView& v) { v.MoveWord(2, A::clearSelection); v.MoveLines(1, A::clearSelection); }, 19},
      {"word right, far down", [](textView& v) { v.MoveWord(1, A::clearSelection); v.MoveLines(INT32_MAX, A::clearSelection); }, 19},
      {"word right, pages down", [](textView& v) { v.MoveWord(1, A::clearSelection); v.MovePages(INT32_MAX, A::clearSelection); }, 19},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture x("a\ncdefghijkl mnopqr", 50);
    x.v.SingleLine = true;
    x.Layout(50);
    x.v.SetCaret(0, 0);
    x.v.MoveLineEnd(A::clearSelection);
    c.move(x.v);
    EXPECT_EQ(x.v.Selection(), std::make_pair(c.caret, c.caret));
  }
  Fixture x("a\ncdefghijkl mnopqr", 50);
  x.v.MoveCoord({INT32_MAX, INT32_MAX});
  EXPECT_EQ(x.v.Selection().first, 19);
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
  for (int i = 0; i < 100; i++)
    s += "\xd0\xb6"
         "a";  // two runes, three bytes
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

// Delivers a string at most chunk bytes a read, then ends, or fails with
// failure when one is given.
class chunkReader final : public byteReader {
 public:
  chunkReader(std::string s, size_t chunk, std::string failure = "")
      : s_(std::move(s)), chunk_(chunk), failure_(std::move(failure)) {}
  readResult Read(std::span<char> buf) override {
    const size_t k = std::min({buf.size(), chunk_, s_.size() - off_});
    std::copy_n(s_.data() + off_, k, buf.data());
    off_ += k;
    if (k > 0 || buf.empty()) return {k, false, {}};
    if (!failure_.empty()) return {0, true, base::Error(failure_)};
    return {0, true, {}};
  }

 private:
  std::string s_;
  size_t chunk_;
  size_t off_ = 0;
  std::string failure_;
};

// A source that fails every read reaching past byte failAt.
class failingSource final : public textSource {
 public:
  failingSource(std::string s, int64_t failAt) : s_(std::move(s)), failAt_(failAt) {}
  bool Changed() override { return false; }
  readResult ReadAt(std::span<char> buf, int64_t off) const override {
    const int64_t k = std::clamp<int64_t>(failAt_ - off, 0, int64_t(buf.size()));
    std::copy_n(s_.data() + off, k, buf.data());
    if (off + int64_t(buf.size()) > failAt_) return {size_t(k), true, base::Error("disk gone")};
    return {size_t(k), false, {}};
  }
  void ReplaceRunes(int64_t, int64_t, std::string_view) override {}
  int64_t Size() const override { return int64_t(s_.size()); }

 private:
  std::string s_;
  int64_t failAt_;
};

TEST(StringSource, ReadAt) {
  const stringSource src = newStringSource("hello");
  EXPECT_EQ(src.Size(), 5);
  struct Case {
    const char* name;
    int64_t off;
    size_t n;
    std::string want;
    bool end;
    bool fails;
  };
  const Case cases[] = {
      {"inside", 1, 3, "ell", false, false},
      {"exactly the rest", 2, 3, "llo", false, false},
      {"fewer remain than asked", 3, 4, "lo", true, false},
      {"nothing asked", 0, 0, "", false, false},
      {"at the end", 5, 1, "", true, false},
      {"past the end", 9, 1, "", true, false},
      {"negative", -1, 3, "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes past those delivered must stay untouched.
    std::string buf(8, '#');
    const readResult r = src.ReadAt(std::span<char>(buf.data(), c.n), c.off);
    EXPECT_EQ(buf.substr(0, r.n), c.want);
    EXPECT_EQ(buf.substr(r.n), std::string(8 - r.n, '#'));
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(bool(r.err), c.fails) << r.err.Message();
  }
}

TEST(MaskReader, ReplacesEveryRuneButNewline) {
  const std::string bullet = "\xe2\x80\xa2";
  struct Case {
    const char* name;
    std::string text;
    char32_t mask;
    std::string want;
  };
  const Case cases[] = {
      {"ascii", "abc", U'*', "***"},
      {"empty", "", U'*', ""},
      {"multi-byte runes", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", U'\u2022',
       bullet + bullet + bullet + bullet},
      {"newlines stay", "ab\n\nc\n", U'\u2022', bullet + bullet + "\n\n" + bullet + "\n"},
      {"four-byte mask", "ab", U'\U0001F600', "\xf0\x9f\x98\x80\xf0\x9f\x98\x80"},
      // Each invalid byte, also a cut-off sequence at the end, is one rune.
      {"invalid bytes", "a\xff\xe2\x82", U'*', "****"},
      {"invalid mask", "ab", char32_t(0xd800), "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  maskReader m;  // reused: Reset must start afresh
  for (const Case& c : cases) {
    // Source reads of one byte split every multi-byte rune; caller buffers
    // of 1 and 2 bytes cut every multi-byte replacement.
    for (size_t srcChunk : {size_t(1), size_t(4096)}) {
      for (size_t bufLen : {size_t(1), size_t(2), size_t(5), size_t(4096)}) {
        SCOPED_TRACE(testing::Message()
                     << c.name << ", source chunk " << srcChunk << ", buffer " << bufLen);
        chunkReader src(c.text, srcChunk);
        m.Reset(&src, c.mask);
        std::string got;
        std::vector<char> buf(bufLen);
        readResult r;
        for (int reads = 0; !r.end && reads < 1000; reads++) {
          r = m.Read(buf);
          ASSERT_TRUE(r.end || r.n == bufLen) << "a short read before the end";
          got.append(buf.data(), r.n);
        }
        EXPECT_TRUE(r.end);
        EXPECT_FALSE(r.err) << r.err.Message();
        EXPECT_EQ(got, c.want);
      }
    }
  }
}

TEST(MaskReader, StopsAtAReadFailureWithTheBytesBeforeIt) {
  for (size_t bufLen : {size_t(4), size_t(4096)}) {
    SCOPED_TRACE(bufLen);
    chunkReader src("ab\nc", 2, "disk gone");
    maskReader m;
    m.Reset(&src, U'\u2022');
    std::string got;
    std::vector<char> buf(bufLen);
    readResult r;
    for (int reads = 0; !r.end && reads < 100; reads++) {
      r = m.Read(buf);
      got.append(buf.data(), r.n);
      if (!r.end) {
        EXPECT_FALSE(r.err);
      }
    }
    EXPECT_EQ(r.err.Message(), "disk gone");
    EXPECT_EQ(got, "\xe2\x80\xa2\xe2\x80\xa2\n\xe2\x80\xa2");
    // The failure stays.
    EXPECT_EQ(m.Read(buf).err.Message(), "disk gone");
  }
}

TEST(TextView, WriteToCopiesTheWholeText) {
  std::string longText;
  for (int i = 0; i < 1500; i++) longText += "ab\xc3\xa9\n";  // 7500 bytes: two chunks
  for (const std::string& s : {std::string(""), std::string("h\xc3\xa9llo\nworld"), longText}) {
    SCOPED_TRACE(s.size());
    stringSource src(s);
    textView v;
    v.SetSource(&src);
    // A cursor off the start, even before it, must not matter: WriteTo rewinds.
    EXPECT_EQ(v.Seek(-3, 0), -3);
    char b[2];
    EXPECT_TRUE(v.Read(b).err);
    std::string w = "x:";
    EXPECT_FALSE(v.WriteTo(w));
    EXPECT_EQ(w, "x:" + s);
    // The cursor is left at the end.
    const readResult r = v.Read(b);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.end);
  }
  failingSource bad("abcdefgh", 5);
  textView v;
  v.SetSource(&bad);
  std::string w;
  EXPECT_EQ(v.WriteTo(w).Message(), "disk gone");
  EXPECT_EQ(w, "abcde");
}

}  // namespace
}  // namespace toolkit::widget
