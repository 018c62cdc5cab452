/*
 * Tests the text shaper through its public calls. LayoutString or Layout takes a paragraph and its
 * Parameters, NextGlyph then hands out the glyphs one at a time, and Shape and Bitmaps turn runs
 * of those glyphs into recorded outline paths and bitmap macros. Most tests share one of two
 * static shapers: one limited to the built-in collection, and one that also loads system fonts.
 * Cache state therefore carries from test to test, so the tests that count cache misses or bytes
 * build their own shaper. Helpers drain the glyph stream, split it into lines and sum the runes
 * the glyphs stand for, which lets many tests check that each rune is counted exactly once. Later
 * groups cover the lru cache, glyph identity packing, flag printing, debug logging, outline and
 * bitmap caching, and fonts built here with an added sbix table of PNG images.
 */
#include "toolkit/text/shaper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>

#include "base/utf8.h"
#include "toolkit/font/builtin/builtin.h"
#include "toolkit/font/opentype/opentype.h"
#include "toolkit/internal/debug/debug.h"
#include "toolkit/internal/ops/ops.h"
#include "toolkit/text/lru.h"

namespace toolkit::text {
namespace {

using io::system::Locale;

// PxPerEm is 26.6 fixed point, so the default 16 * 64 is 16 pixels. MaxWidth is whole pixels, as
// the FromInt(width) comparisons below show.
Parameters Params(int maxWidth = 10000, Fixed ppem = 16 * 64) {
  Parameters p;
  p.PxPerEm = ppem;
  p.MaxWidth = maxWidth;
  return p;
}

// Calls NextGlyph until it returns nothing. After this the shaper has no glyphs left, so a second
// All on the same layout returns an empty list.
std::vector<Glyph> All(Shaper& s) {
  std::vector<Glyph> out;
  while (auto g = s.NextGlyph()) out.push_back(*g);
  return out;
}

// The total of the rune counts the glyphs stand for. Tests compare it with the decoded length of
// the text to show that no rune is dropped or counted twice, including runes folded into a
// truncator.
int RuneSum(const std::vector<Glyph>& gs) {
  return std::accumulate(gs.begin(), gs.end(), 0,
                         [](int a, const Glyph& g) { return a + g.Runes; });
}

// The lines of a layout: the glyphs between line ends.
std::vector<std::vector<Glyph>> Lines(const std::vector<Glyph>& gs) {
  // Starts with one empty line and opens a new one after each glyph flagged as a line end.
  // pop_back then removes the line opened after the last line end, so empty input gives no lines,
  // and any glyphs after the last line end go with it.
  std::vector<std::vector<Glyph>> lines(1);
  for (const Glyph& g : gs) {
    lines.back().push_back(g);
    if (g.Flags & FlagLineEnd) lines.emplace_back();
  }
  lines.pop_back();
  return lines;
}

// A function-local static shared by every test that uses it, so its caches keep what earlier tests
// laid out. Tests that count misses or cache bytes make a fresh shaper instead.
Shaper& Builtin() {
  static Shaper s = NewShaper({NoSystemFonts(), WithCollection(font::builtin::Collection())});
  return s;
}

// The same collection with system fonts loaded as well. The tests treat face indices of 12 and
// above as system faces.
Shaper& WithSystemFonts() {
  static Shaper s = NewShaper({WithCollection(font::builtin::Collection())});
  return s;
}

class StringsTest : public testing::Test {
 protected:
  // Each test gets a reference to the shared built-in shaper, not a copy of it.
  Shaper& s = Builtin();
};

TEST_F(StringsTest, EmptyTextIsOneGlyph) {
  // A width limit and a minimum width of 100 pixels, so End alignment has room to move the glyph.
  Parameters p = Params(100);
  p.MinWidth = 100;
  p.Alignment = End;
  s.LayoutString(p, "");
  auto gs = All(s);
  ASSERT_EQ(gs.size(), 1u);
  // An empty text still gives one zero-rune glyph that ends the line, so callers always get a line
  // with metrics. In the printed flags, letters mark the set bits in a fixed order.
  EXPECT_EQ(String(gs[0].Flags), "___LRC_");
  EXPECT_EQ(gs[0].Runes, 0);
  // With End alignment and MinWidth 100, the zero-advance glyph sits at the right edge, X = 100
  // pixels. The first baseline is the ascent rounded up.
  EXPECT_EQ(gs[0].X, FromInt(100));
  EXPECT_GT(gs[0].Ascent, 0);
  EXPECT_EQ(gs[0].Y, Ceil(gs[0].Ascent));
  EXPECT_FALSE(s.NextGlyph());
}

// Sizes above kMaxPxPerEm are clamped down to it, and negative sizes are clamped to zero. Both the
// glyph identity and the outline follow the clamped size.
TEST_F(StringsTest, SizesOutsideTheGlyphRangeAreClamped) {
  const struct {
    Fixed ppem, want;
    // clang-format off
  } cases[] = {
      {kMaxPxPerEm, kMaxPxPerEm}, {1024 * 64, kMaxPxPerEm}, {INT32_MAX, kMaxPxPerEm}, {-64, 0},
      {INT32_MIN, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ppem);
    s.LayoutString(Params(10000, c.ppem), "Ab");
    auto gs = All(s);
    ASSERT_EQ(gs.size(), 2u);
    for (const Glyph& g : gs) EXPECT_EQ(SplitID(g.ID).ppem, c.want);
    // At size zero the glyphs still exist but Shape records no segments.
    EXPECT_EQ(s.Shape(gs).HasSegments(), c.want > 0);
  }
  // The clamped size is the one laid out: the same layout as asking for it.
  s.LayoutString(Params(10000, 4096 * 64), "Ab");
  auto big = All(s);
  s.LayoutString(Params(10000, kMaxPxPerEm), "Ab");
  EXPECT_EQ(All(s), big);
}

TEST_F(StringsTest, TheLargestWidthMeansNoWrapping) {
  // A caller without a width limit passes the largest integer; it must not
  // wrap around into a negative 26.6 width.
  s.LayoutString(Params(INT32_MAX), "several words on one line");
  // Counts the line ends. Exactly one means the text was never wrapped.
  int lines = 0;
  for (const Glyph& g : All(s)) lines += (g.Flags & FlagLineEnd) != 0;
  EXPECT_EQ(lines, 1);
}

TEST_F(StringsTest, FinalNewlineGivesNewlineAndParagraphStartGlyphs) {
  s.LayoutString(Params(), "abc\n");
  auto gs = All(s);
  // Five glyphs: a, b and c, a glyph for the newline, and a zero-rune glyph that starts the empty
  // paragraph after it.
  ASSERT_EQ(gs.size(), 5u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(gs[i].Runes, 1) << i;
  const Glyph& nl = gs[3];
  EXPECT_EQ(String(nl.Flags), "_P_LRC_");
  EXPECT_EQ(nl.Runes, 1);
  EXPECT_EQ(nl.Advance, 0);
  // The newline glyph has no advance and sits right after the last letter.
  EXPECT_EQ(nl.X, gs[2].X + gs[2].Advance);
  const Glyph& ps = gs[4];
  EXPECT_EQ(String(ps.Flags), "S__LRC_");
  EXPECT_EQ(ps.Runes, 0);
  // The empty paragraph's glyph starts at the left edge on a lower line.
  EXPECT_EQ(ps.X, 0);
  EXPECT_GT(ps.Y, nl.Y);
  EXPECT_FALSE(s.NextGlyph());
}

TEST_F(StringsTest, LineLimitCountsWhatTheTruncatorStandsFor) {
  const struct {
    const char* name;
    const char* text;
    int maxLines;
    // Worked case: "ab\ncd" at one line puts the newline (1 rune) and the unread "cd" (2 runes) on
    // the truncator, 3 in all.
    int truncatorRunes;  // on the truncator's last glyph; -1: no truncator
  } cases[] = {
      {"newline counts as more text", "abc\n", 1, 1},
      {"unread paragraph", "ab\ncd", 1, 1 + 2},
      {"second of three paragraphs", "ab\ncd\nef", 2, 1 + 2},
      {"no limit at zero", "abc\n", 0, -1},
      {"no limit below zero", "abc\n", -1, -1},
      {"within the limit", "ab\ncd", 2, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parameters p = Params();
    p.MaxLines = c.maxLines;
    s.LayoutString(p, c.text);
    auto gs = All(s);
    // Even when text is cut, the runes add up to the whole text, because the truncator glyph
    // stands for everything it hides.
    EXPECT_EQ(RuneSum(gs), static_cast<int>(base::DecodeUTF8(c.text).size()));
    int newlines = 0;
    for (const Glyph& g : gs) newlines += (g.Flags & FlagNewline) != 0;
    if (c.truncatorRunes < 0) {
      for (const Glyph& g : gs) EXPECT_FALSE(g.Flags & FlagTruncator);
      continue;
    }
    // Only the newlines of the lines before the last one survive. The last allowed line's newline
    // is folded into the truncator.
    EXPECT_EQ(newlines, c.maxLines - 1);
    ASSERT_FALSE(gs.empty());
    EXPECT_TRUE(gs.back().Flags & FlagTruncator);
    EXPECT_TRUE(gs.back().Flags & FlagLineEnd);
    EXPECT_EQ(gs.back().Runes, c.truncatorRunes);
    // The truncator also ends a line, so the line count equals the limit.
    EXPECT_EQ(static_cast<int>(Lines(gs).size()), c.maxLines);
  }
}

TEST_F(StringsTest, RunesSaturateOnAHugeRemainder) {
  Parameters p = Params();
  p.MaxLines = 1;
  // The remainder after the cut is the newline plus 70000 runes, 70001 in all, which does not fit
  // the Runes field.
  s.LayoutString(p, "a\n" + std::string(70000, 'b'));
  auto gs = All(s);
  ASSERT_FALSE(gs.empty());
  // The truncator's count saturates at 65535 instead of wrapping to a small number.
  EXPECT_EQ(gs.back().Runes, 65535);
}

TEST_F(StringsTest, WrapsAtTheWidthByPolicy) {
  // Six words that alternate between Cyrillic and Latin, so the wrapping meets both scripts.
  const std::string text = "один two три four пять six";
  const struct {
    const char* name;
    WrapPolicy policy;
    int width;
    bool wordsWhole;
  } cases[] = {
      {"words first", WrapWordsFirst, 80, true},
      {"words only", WrapWordsOnly, 80, true},
      {"any grapheme", WrapAnyGrapheme, 80, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parameters p = Params(c.width);
    p.WrapPolicy = c.policy;
    s.LayoutString(p, text);
    auto gs = All(s);
    auto lines = Lines(gs);
    // At 80 pixels the text needs at least three lines under each policy.
    EXPECT_GT(lines.size(), 2u);
    EXPECT_EQ(RuneSum(gs), static_cast<int>(base::DecodeUTF8(text).size()));
    int prevY = 0;
    int runes = 0;
    bool midWord = false;
    for (const auto& l : lines) {
      // Each line lies below the one before it, and all glyphs of a line share its baseline.
      EXPECT_GT(l[0].Y, prevY);
      prevY = l[0].Y;
      Fixed right = 0;
      for (const Glyph& g : l) {
        EXPECT_EQ(g.Y, l[0].Y);
        right = std::max(right, g.X + g.Advance);
      }
      // The right edge of the widest glyph is kept within the width.
      EXPECT_LE(right, FromInt(c.width));
      for (const Glyph& g : l) runes += g.Runes;
      // A line of whole words ends after a blank.
      if (&l != &lines.back()) midWord |= base::DecodeUTF8(text)[runes - 1] != U' ';
    }
    // Whole words end every line before a blank; graphemes fill lines up.
    EXPECT_EQ(midWord, !c.wordsWhole);
  }
}

TEST_F(StringsTest, AWordWiderThanTheLineBreaksOnlyWhenAllowed) {
  const std::string word = "Конвертирование";
  Parameters p = Params(40);
  s.LayoutString(p, word);
  // At 40 pixels the long word does not fit. Under the default policy it is broken across lines.
  EXPECT_GT(Lines(All(s)).size(), 1u);
  p.WrapPolicy = WrapWordsOnly;
  s.LayoutString(p, word);
  // WrapWordsOnly keeps the word whole on one line, wider than the limit.
  EXPECT_EQ(Lines(All(s)).size(), 1u);
}

TEST_F(StringsTest, TruncatorEndsTheLastAllowedLine) {
  const std::string text = "Ожидание конвертации файла с очень длинным именем.avi";
  // An empty Truncator still gives one truncator glyph, and "..." gives one glyph per dot.
  for (std::string truncator : {"", "..."}) {
    SCOPED_TRACE("truncator \"" + truncator + "\"");
    Parameters p = Params(120);
    p.MaxLines = 2;
    p.Truncator = truncator;
    s.LayoutString(p, text);
    auto gs = All(s);
    auto lines = Lines(gs);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(RuneSum(gs), static_cast<int>(base::DecodeUTF8(text).size()));
    int truncatorGlyphs = 0;
    for (const Glyph& g : lines[1]) {
      truncatorGlyphs += (g.Flags & FlagTruncator) != 0;
      // Truncator glyphs included, nothing on the last line passes the 120-pixel width.
      EXPECT_LE(g.X + g.Advance, FromInt(120));
    }
    EXPECT_EQ(truncatorGlyphs, truncator.empty() ? 1 : 3);
    EXPECT_TRUE(lines[1].back().Flags & FlagTruncator);
  }
}

TEST_F(StringsTest, AlignmentReusesTheLayoutAndSpaceTrimDoesNot) {
  Parameters p = Params(300);
  p.MinWidth = 300;
  s.LayoutString(p, "Готово");
  auto start = All(s);
  // The cache length and miss count are taken before the alignment changes, to show they add
  // nothing.
  size_t cached = s.LayoutCacheLen();
  uint64_t misses = s.LayoutMisses();
  Fixed width = start.back().X + start.back().Advance;
  for (Alignment a : {End, Middle}) {
    p.Alignment = a;
    s.LayoutString(p, "Готово");
    auto moved = All(s);
    ASSERT_EQ(moved.size(), start.size());
    // Worked shift: End moves every glyph by 300 pixels minus the text width, and Middle moves it
    // by half of that.
    Fixed shift = a == End ? FromInt(300) - width : (FromInt(300) - width) / 2;
    for (size_t i = 0; i < moved.size(); i++) EXPECT_EQ(moved[i].X, start[i].X + shift);
  }
  // Alignment is applied to a cached layout, so changing it neither misses nor adds an entry.
  EXPECT_EQ(s.LayoutMisses(), misses);
  EXPECT_EQ(s.LayoutCacheLen(), cached);
  p.DisableSpaceTrim = true;
  s.LayoutString(p, "Готово");
  // Turning off space trimming changes the layout itself, so it costs one miss.
  EXPECT_EQ(s.LayoutMisses(), misses + 1);
}

TEST_F(StringsTest, LineHeightAndItsScaleSpaceTheBaselines) {
  const struct {
    Fixed lineHeight;
    float scale;
    int gap;  // pixels between the two baselines
  } cases[] = {{0, 0, 19}, {0, 2, 32}, {20 * 64, 1.5f, 30}, {20 * 64, 0, 24}};
  for (const auto& c : cases) {
    Parameters p = Params();
    p.LineHeight = c.lineHeight;
    p.LineHeightScale = c.scale;
    s.LayoutString(p, "a\nb");
    auto gs = All(s);
    ASSERT_EQ(gs.size(), 3u);
    // Glyph 1 is the newline, so glyphs 0 and 2 are the first letters of the two lines.
    EXPECT_EQ(gs[2].Y - gs[0].Y, c.gap) << c.lineHeight << " x " << c.scale;
  }
}

TEST_F(StringsTest, RightToLeftLocaleSwapsAlignment) {
  Parameters p = Params(300);
  p.MinWidth = 300;
  // The paragraph direction comes from the locale, not from the Latin letters of the text.
  p.Locale = Locale{"ru", io::system::RTL};
  s.LayoutString(p, "abc");
  auto gs = All(s);
  // Start means the right edge for a right-to-left line.
  EXPECT_EQ(gs.back().X + gs.back().Advance, FromInt(300));
}

// Hands out at most chunk bytes per Read call and sets *end once every byte has been given. With
// chunk 3, two-byte Cyrillic letters get split across reads, which the shaper must join back
// together.
class ReaderOf : public Reader {
 public:
  ReaderOf(std::string s, size_t chunk) : s_(std::move(s)), chunk_(chunk) {}
  size_t Read(std::span<char> buf, bool* end) override {
    // Takes the smallest of the caller's buffer, the chunk size and the bytes left. For an empty
    // string this is 0, and the end is reported on the first call.
    size_t n = std::min({buf.size(), chunk_, s_.size() - pos_});
    std::copy_n(s_.begin() + pos_, n, buf.begin());
    pos_ += n;
    *end = pos_ == s_.size();
    return n;
  }

 private:
  std::string s_;
  size_t chunk_, pos_ = 0;
};

TEST_F(StringsTest, ReaderAndStringGiveTheSameGlyphs) {
  for (const char* text : {"", "abc\n", "первый\nвторой\n\nчетвёртый", "a\nb"}) {
    for (int maxLines : {0, 2}) {
      SCOPED_TRACE(std::string(text) + " maxLines " + std::to_string(maxLines));
      Parameters p = Params(200);
      p.MaxLines = maxLines;
      s.LayoutString(p, text);
      auto want = All(s);
      ReaderOf r(text, 3);
      s.Layout(p, &r);
      // The streaming path must match the string path glyph for glyph, both with and without a
      // line limit.
      EXPECT_EQ(All(s), want);
    }
  }
}

TEST(ShaperTest, LinesReusedFromAnEarlierTextLeaveNothingBehind) {
  // Texts of several paragraphs in turn, each with more, fewer or other lines
  // than the one before it: each gives what a fresh shaper gives.
  const char* texts[] = {"first line\nsecond, a much longer line of words\nthird", "one\ntwo",
                         "single", "a\nb\nc\nd\ne",
                         "first line\nsecond, a much longer line of words\nthird"};
  // One shaper lays out each text in turn, and its reused scratch lists must not carry lines over
  // from a longer or different earlier text.
  Shaper reused = NewShaper({NoSystemFonts(), WithCollection(font::builtin::Regular())});
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Shaper fresh = NewShaper({NoSystemFonts(), WithCollection(font::builtin::Regular())});
    fresh.LayoutString(Params(120), text);
    reused.LayoutString(Params(120), text);
    // A fresh shaper per text gives the expected result.
    EXPECT_EQ(All(reused), All(fresh));
  }
}

TEST(ShaperTest, MovedShaperKeepsItsText) {
  Shaper a = NewShaper({NoSystemFonts(), WithCollection(font::builtin::Regular())});
  // A new shaper has no glyphs until the first layout.
  EXPECT_FALSE(a.NextGlyph()) << "no text before the first layout";
  a.LayoutString(Params(), "ab");
  Shaper b = std::move(a);
  // Moving carries the pending glyphs with it.
  EXPECT_EQ(All(b).size(), 2u);
  b.LayoutString(Params(), "a\nb");
  Shaper c = std::move(b);
  EXPECT_EQ(All(c).size(), 3u);
  // A zero shaper initialises itself on first use.
  Shaper zero;
  zero.LayoutString(Params(), "x");
  EXPECT_EQ(All(zero).size(), 1u);
}

TEST(ShaperTest, SecondIdenticalLayoutIsServedFromTheCache) {
  Shaper s = NewShaper({NoSystemFonts(), WithCollection(font::builtin::Regular())});
  s.LayoutString(Params(), "Ready");
  auto first = All(s);
  // The first layout is the only miss. The identical second one is taken from the cache.
  EXPECT_EQ(s.LayoutMisses(), 1u);
  s.LayoutString(Params(), "Ready");
  EXPECT_EQ(All(s), first);
  EXPECT_EQ(s.LayoutMisses(), 1u);
  // A full cache drops its least recently used paragraph.
  for (int i = 0; i < 1000; i++) s.LayoutString(Params(), "row " + std::to_string(i));
  // Including "Ready", 1001 distinct texts went in, but the count bound keeps 1000. The oldest
  // entry, "Ready", was dropped.
  EXPECT_EQ(s.LayoutCacheLen(), 1000u);
  uint64_t misses = s.LayoutMisses();
  s.LayoutString(Params(), "row 999");
  // The newest row is still cached.
  EXPECT_EQ(s.LayoutMisses(), misses);
  s.LayoutString(Params(), "Ready");
  // "Ready" was evicted, so laying it out again misses.
  EXPECT_EQ(s.LayoutMisses(), misses + 1);
}

TEST(ShaperTest, LayoutsOfManyTextsStayWithinTheCachesBound) {
  // Long rows, each laid out once, as a list scrolled from end to end lays
  // out its rows: the cache keeps to its bytes, not only to its count.
  Shaper s = NewShaper({NoSystemFonts(), WithCollection(font::builtin::Regular())});
  // 900 is fewer than the cache's count bound, so any eviction here comes from the byte bound.
  const int n = 900;
  auto row = [](int i) {
    return "/home/user/Videos/camera " + std::to_string(i) + "/recording of the yard.avi";
  };
  for (int i = 0; i < n; i++) s.LayoutString(Params(), row(i));
  // Between half and all of the byte budget is in use, with fewer entries than rows laid out.
  EXPECT_GT(s.LayoutCacheBytes(), Shaper::kLayoutCacheBytes / 2);
  EXPECT_LE(s.LayoutCacheBytes(), Shaper::kLayoutCacheBytes);
  EXPECT_LT(s.LayoutCacheLen(), size_t(n));
  uint64_t misses = s.LayoutMisses();
  s.LayoutString(Params(), row(n - 1));
  EXPECT_EQ(s.LayoutMisses(), misses) << "the latest row is kept";
  s.LayoutString(Params(), row(0));
  EXPECT_EQ(s.LayoutMisses(), misses + 1) << "the oldest row went";
}

TEST(LruTest, SizeBoundEvictsTheOldest) {
  // Worked trace: 40 + 40 = 80. Get(1) makes 1 the newest. Put(3, 40) would make 120, over 100, so
  // the oldest entry, 2, goes and the size is back to 80.
  lru<int, int> c;
  c.SetMaxSize(100);
  c.Put(1, 1, 40);
  c.Put(2, 2, 40);
  ASSERT_NE(c.Get(1), nullptr);  // 2 is now the oldest
  c.Put(3, 3, 40);
  EXPECT_EQ(c.Get(2), nullptr);
  EXPECT_EQ(c.Size(), 80u);
  // Replacing an entry counts its new size only.
  c.Put(3, 30, 10);
  EXPECT_EQ(c.Size(), 50u);
  EXPECT_EQ(c.Len(), 2u);
  // An entry larger than the bound alone is kept, and alone.
  c.Put(4, 4, 500);
  EXPECT_EQ(c.Len(), 1u);
  EXPECT_EQ(c.Size(), 500u);
  EXPECT_NE(c.Get(4), nullptr);
}

TEST(LruTest, EvictsTheOldestAndReplacesOnPut) {
  lru<int, int> c;
  // With no size given, the count bound of 1000 applies. Keys 0 to 999 fill it exactly.
  for (int i = 0; i < 1000; i++) c.Put(i, i);
  ASSERT_NE(c.Get(0), nullptr);  // 0 becomes the most recent; 1 is the oldest
  // Get(0) made 0 the newest, so adding 1000 evicts 1, the oldest.
  c.Put(1000, 1000);
  EXPECT_EQ(c.Len(), 1000u);
  EXPECT_EQ(c.Get(1), nullptr);
  EXPECT_NE(c.Get(0), nullptr);
  // Putting a present key replaces its value without a second entry.
  c.Put(5, 50);
  c.Put(5, 51);
  EXPECT_EQ(c.Len(), 1000u);
  EXPECT_EQ(*c.Get(5), 51);
  // Trace: the order from oldest was 2, 3, 4, 6 to 999, then 0, 1000 and 5. The 999 new keys evict
  // 997 + 1 + 1 entries: all of the first group, then 0 and 1000, leaving 5.
  for (int i = 2000; i < 2999; i++) c.Put(i, i);
  EXPECT_NE(c.Get(5), nullptr);  // refreshed by the second Put
  EXPECT_EQ(c.Get(0), nullptr);
}

}  // namespace
}  // namespace toolkit::text

namespace toolkit::text {
namespace {

// The face index packed into a glyph identity.
int FaceOf(const Glyph& g) { return SplitID(g.ID).faceIdx; }

TEST(SystemFontsTest, RightToLeftRunReadsBackwards) {
  Shaper& s = WithSystemFonts();
  s.LayoutString(Params(), "שלום");
  auto gs = All(s);
  // Four Hebrew letters, one glyph each, taken from a system face because the built-in faces do
  // not cover them.
  ASSERT_EQ(gs.size(), 4u);
  for (size_t i = 0; i < gs.size(); i++) {
    EXPECT_TRUE(gs[i].Flags & FlagRightToLeft) << i;
    EXPECT_GE(FaceOf(gs[i]), 12) << "a system face, not a built-in one";
    if (i > 0) {
      // In visual order, each next logical glyph lies to the left of the one before it, by its own
      // advance.
      EXPECT_EQ(gs[i].X, gs[i - 1].X - gs[i].Advance) << i;
    }
  }
  // The run starts at 0, so the first logical glyph's right edge equals the sum of all four
  // advances.
  EXPECT_EQ(gs[0].X + gs[0].Advance, gs[0].Advance + gs[1].Advance + gs[2].Advance + gs[3].Advance);
  EXPECT_EQ(String(gs[3].Flags), "__TLRC_");
}

TEST(SystemFontsTest, NewlineAfterRightToLeftTextComesLastAtTheLeftEnd) {
  Shaper& s = WithSystemFonts();
  s.LayoutString(Params(), "שלום\n");
  auto gs = All(s);
  // Four letters, the newline glyph and the glyph that starts the next paragraph.
  ASSERT_EQ(gs.size(), 6u);
  EXPECT_EQ(String(gs[4].Flags), "_PTLRC_");
  // The newline comes last in logical order but sits at the run's left end, where the last letter
  // is.
  EXPECT_EQ(gs[4].X, gs[3].X) << "the left end of the run";
  EXPECT_EQ(gs[4].Runes, 1);
  EXPECT_EQ(String(gs[5].Flags), "S__LRC_");
}

TEST(SystemFontsTest, BidirectionalLinePlacesRunsInVisualOrder) {
  Shaper& s = WithSystemFonts();
  // Logical: "ab ", Hebrew, " cd". Visual: the same, Hebrew reversed.
  s.LayoutString(Params(), "ab שלום cd");
  auto gs = All(s);
  // Indices: 0 and 1 are a and b, 2 is a blank, 3 to 6 are Hebrew, 7 is a blank, and 8 and 9 are c
  // and d.
  ASSERT_EQ(gs.size(), 10u);
  Fixed hebrewMin = gs[3].X, hebrewMax = gs[3].X;
  for (int i = 3; i < 7; i++) {
    EXPECT_TRUE(gs[i].Flags & FlagRightToLeft);
    hebrewMin = std::min(hebrewMin, gs[i].X);
    hebrewMax = std::max(hebrewMax, gs[i].X);
  }
  // Inside the right-to-left run, the first logical letter has the largest X.
  EXPECT_EQ(hebrewMax, gs[3].X) << "the first Hebrew letter is the rightmost";
  // The Hebrew run lies between the first and the last Latin words.
  EXPECT_GT(hebrewMin, gs[1].X);
  EXPECT_LT(hebrewMax, gs[8].X);
  EXPECT_FALSE(gs[8].Flags & FlagRightToLeft);

  // A right-to-left paragraph puts the English run on the left.
  Parameters p = Params();
  p.Locale = {"he", io::system::RTL};
  s.LayoutString(p, "שלום abc");
  gs = All(s);
  // In the right-to-left paragraph, glyph 5 is the Latin a, after four letters and a blank.
  ASSERT_EQ(gs.size(), 8u);
  // The Latin run is placed to the left of the Hebrew.
  EXPECT_LT(gs[5].X, gs[0].X);
}

TEST(SystemFontsTest, FaceChosenPerCharacterByCoverageAndDescription) {
  Shaper& s = WithSystemFonts();
  const struct {
    const char* name;
    const char* typeface;
    font::Style style;
    font::Weight weight;
    // Per glyph of "Ab Жשל": two letters, a blank, one Cyrillic letter and two Hebrew letters.
    std::vector<int> faces;  // per glyph; -1: any system face
    // clang-format off
  } cases[] = {
      {"default", "", font::Regular, font::Normal, {0, 0, 0, 0, -1, -1}},
      {"italic", "", font::Italic, font::Normal, {1, 1, 1, 1, -1, -1}},
      {"semibold", "", font::Regular, font::SemiBold, {2, 2, 2, 2, -1, -1}},
      {"bold asks for the nearest weight", "", font::Regular, font::Bold, {2, 2, 2, 2, -1, -1}},
      {"medium italic", "", font::Italic, font::Medium, {5, 5, 5, 5, -1, -1}},
      {"medium by the design's name", "IBM Plex Sans", font::Regular, font::Medium, {4, 4, 4, 4, -1, -1}},
      {"medium by its own name", "IBM Plex Sans Medium", font::Regular, font::Normal, {4, 4, 4, 4, -1, -1}},
      {"medium italic by its own name", "ibm plex sans medium", font::Italic, font::Medium, {5, 5, 5, 5, -1, -1}},
      {"semibold by its own name", "IBM Plex Sans SemiBold", font::Italic, font::Normal, {3, 3, 3, 3, -1, -1}},
      {"mono first", "IBM Plex Mono, IBM Plex Sans", font::Regular, font::Normal, {6, 6, 6, 6, -1, -1}},
      // The small caps face has no Cyrillic: the best match elsewhere is italic.
      {"small caps", "Latin Modern Roman Caps", font::Italic, font::Normal, {11, 11, 11, 1, -1, -1}},
      {"unknown family falls back", "No Such Family", font::Regular, font::Normal, {0, 0, 0, 0, -1, -1}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parameters p = Params();
    // The typeface string may name a family, a face's full name or a comma-separated list. Case
    // does not matter, and an unknown name falls back to the default face.
    p.Font = {c.typeface, c.style, c.weight};
    // Latin, a blank, Cyrillic (not in the small caps face), Hebrew.
    s.LayoutString(p, "Ab Жשל");
    auto gs = All(s);
    std::vector<Glyph> ink;
    for (const Glyph& g : gs) ink.push_back(g);
    ASSERT_EQ(ink.size(), c.faces.size());
    for (size_t i = 0; i < ink.size(); i++) {
      // -1 accepts any system face. Other entries must match the built-in face index exactly.
      EXPECT_TRUE(c.faces[i] < 0 ? FaceOf(ink[i]) >= 12 : FaceOf(ink[i]) == c.faces[i])
          << "glyph " << i << " face " << FaceOf(ink[i]);
    }
  }
}

// A system family asked for by name is set in its normal-width face, not in
// a condensed one that lists the family name too; the condensed family's own
// name still finds it. The advances are compared with a shaper over the
// expected file alone.
TEST(SystemFontsTest, NamedSystemFamilyPrefersTheNormalWidth) {
  // The test reads fixed files under the system font directory, so it needs them installed.
  const std::string dir = "/usr/share/fonts/truetype/dejavu/";
  const struct {
    const char* typeface;
    font::Weight weight;
    font::Style style;
    const char* file;
  } cases[] = {
      {"DejaVu Sans", font::Normal, font::Regular, "DejaVuSans.ttf"},
      {"dejavu sans", font::Bold, font::Regular, "DejaVuSans-Bold.ttf"},
      {"DejaVu Sans", font::Normal, font::Italic, "DejaVuSans-Oblique.ttf"},
      {"DejaVu Sans Condensed", font::Normal, font::Regular, "DejaVuSansCondensed.ttf"},
      {"DejaVu Sans Condensed", font::Bold, font::Regular, "DejaVuSansCondensed-Bold.ttf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typeface + std::string(" ") + c.file);
    auto parsed = font::opentype::ParseFile(dir + c.file, 0);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    font::Font desc = font::opentype::DescriptionToFont((*parsed)->Describe());
    // A reference shaper built from only the expected file, so its glyph ids and advances are what
    // the named family must produce.
    Shaper ref = NewShaper(
        {NoSystemFonts(),
         WithCollection({{desc, std::make_shared<font::opentype::Face>(*parsed, desc)}})});
    Parameters p = Params();
    p.Font = {c.typeface, c.style, c.weight};
    ref.LayoutString(p, "mw");
    auto want = All(ref);
    Shaper& s = WithSystemFonts();
    s.LayoutString(p, "mw");
    auto got = All(s);
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(want.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
      EXPECT_GE(FaceOf(got[i]), 12);
      // The advance and the glyph id must both match, so a face with the same coverage but another
      // width is rejected.
      EXPECT_EQ(got[i].Advance, want[i].Advance) << i;
      EXPECT_EQ(SplitID(got[i].ID).gid, SplitID(want[i].ID).gid) << i;
    }
  }
}

// Blanks, digits and punctuation after an emoji are set in the requested
// face; only what belongs to an emoji sequence (a keycap, a presentation
// selector, the parts of a joined sequence) stays in the emoji face.
TEST(SystemFontsTest, TextAfterAnEmojiReturnsToTheRequestedFace) {
  Shaper& s = WithSystemFonts();
  s.LayoutString(Params(), "\U0001F44D");
  auto probe = All(s);
  ASSERT_EQ(probe.size(), 1u);
  // The face that the lone emoji lands in is taken as the emoji face for every case below.
  const int emoji = FaceOf(probe[0]);
  ASSERT_GE(emoji, 12) << "needs a system emoji font";
  const struct {
    const char* name;
    const char* text;
    std::vector<int> faces;  // per cluster; -1 the emoji face
  } cases[] = {
      {"blanks and digits", "\U0001F44D 100 ", {-1, 0, 0, 0, 0, 0}},
      {"punctuation", "x\U0001F44D, (ok)", {0, -1, 0, 0, 0, 0, 0, 0}},
      {"keycap between letters", "a1\uFE0F\u20E3b", {0, -1, 0}},
      {"keycap without selector", "#\u20E3 ", {-1, 0}},
      {"presentation selector", "\U0001F44D\uFE0F5", {-1, 0}},
      {"joined sequence", "\U0001F468\u200D\U0001F469\u200D\U0001F467 x", {-1, 0, 0}},
      {"joined sign", "\U0001F3C3\u200D\u2640\uFE0F.", {-1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.LayoutString(Params(), c.text);
    std::vector<int> faces;
    for (const Glyph& g : All(s)) {
      // Only glyphs that end a cluster are counted, so there is one entry per cluster.
      if (g.Flags & FlagClusterEnd) faces.push_back(FaceOf(g) == emoji ? -1 : FaceOf(g));
    }
    EXPECT_EQ(faces, c.faces);
  }
}

TEST(SystemFontsTest, UncoveredRunesGetABoxGlyphWithoutSystemFonts) {
  Shaper& s = Builtin();
  s.LayoutString(Params(), "aש");
  auto gs = All(s);
  ASSERT_EQ(gs.size(), 2u);
  // Without a covering face, the rune gets glyph 0 of face 0 at the layout size.
  EXPECT_EQ(gs[1].ID, NewGlyphID(16 * 64, 0, 0));
  // The box is one em wide (16 pixels), and its bounds run from the baseline up one em, since Y
  // grows downward.
  EXPECT_EQ(gs[1].Advance, 16 * 64);
  EXPECT_EQ(gs[1].Runes, 1);
  EXPECT_EQ(gs[1].Bounds, (FixedRect{{0, -16 * 64}, {16 * 64, 0}}));
}

TEST(SystemFontsTest, AShaperWithoutFacesStillLaysOutBoxes) {
  Shaper s = NewShaper({NoSystemFonts()});
  s.LayoutString(Params(), "");
  EXPECT_EQ(All(s).size(), 1u);
  s.LayoutString(Params(), "abc\n");
  auto gs = All(s);
  ASSERT_EQ(gs.size(), 3u) << "one box for the run, the newline, the paragraph start";
  // With no faces at all, the whole run "abc" becomes a single box glyph standing for its three
  // runes.
  EXPECT_EQ(gs[0].Runes, 3);
  EXPECT_EQ(gs[0].Advance, 16 * 64);
  // A box without a face has neither an outline nor bitmaps.
  EXPECT_FALSE(s.Shape(gs).HasSegments());
  EXPECT_EQ(s.Bitmaps(gs).Store(), nullptr);
}

TEST(SystemFontsTest, EveryRuneIsAttributedOnce) {
  const char* texts[] = {
      "",
      "abc",
      "Жe\u0301 ffi office",
      "שלום עולם",
      "abc שלום 123 def",
      "a\r\nb\u2029c",
      "😀 \U0001F600x",
      "\n\n",
      "Ожидание…\nГотово\nОшибка",
      "Видео_2024-01-05_камера-3.h264 128.5 МБ Конвертация…",
  };
  Shaper& s = WithSystemFonts();
  for (const char* t : texts) {
    for (int maxLines : {0, 1, 2}) {
      // Each text is laid out at both a narrow and an unlimited width, under three line limits,
      // and must always attribute every rune.
      for (int width : {40, 10000}) {
        SCOPED_TRACE(std::string(t) + " lines " + std::to_string(maxLines) + " width " +
                     std::to_string(width));
        Parameters p = Params(width);
        p.MaxLines = maxLines;
        s.LayoutString(p, t);
        auto gs = All(s);
        EXPECT_EQ(RuneSum(gs), static_cast<int>(base::DecodeUTF8(t).size()));
        if (maxLines > 0) {
          // The number of lines may be at most one more than the limit.
          EXPECT_LE(static_cast<int>(Lines(gs).size()), maxLines + 1);
        }
      }
    }
  }
}

// Random texts over the scripts, blanks, marks and breaks the program
// meets, at random widths and limits: every rune is attributed once, the
// line limit holds, and lines stay inside the width unless one cluster is
// wider than it.
TEST(SystemFontsTest, RandomTextsKeepTheLayoutInvariants) {
  // Letters from several scripts, blanks, a combining mark, a newline, a tab, punctuation, an
  // emoji and a zero-width joiner, chosen so that random mixes hit bidi, wrapping and face
  // changes.
  const char32_t alphabet[] = {U'a', U'W',      U'1', U' ', U' ',  U'\n', U'ж', U'Щ', U'ש',
                               U'ل', U'\u0301', U'.', U'…', U'\t', U'(',  U')', U'😀', U'\u200d'};
  Shaper& s = WithSystemFonts();
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    // A linear congruential step from a fixed seed, so each run produces the same 300 texts. The
    // shift drops the low bits before the modulo.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int i = 0; i < 300; i++) {
    std::u32string runes;
    // Each text has 0 to 39 runes.
    for (uint32_t k = 0, n = next(40); k < n; k++) runes += alphabet[next(std::size(alphabet))];
    std::string text;
    for (char32_t r : runes) base::AppendRune(text, r);
    // A width of 1 to 300 pixels, a line limit of 0 to 3, and one of three values for the wrap
    // policy and for the alignment.
    Parameters p = Params(1 + static_cast<int>(next(300)));
    p.MaxLines = static_cast<int>(next(4));
    p.WrapPolicy = WrapPolicy(next(3));
    p.Alignment = Alignment(next(3));
    p.Locale.Direction = next(2) ? io::system::RTL : io::system::LTR;
    SCOPED_TRACE("case " + std::to_string(i) + " width " + std::to_string(p.MaxWidth) + " lines " +
                 std::to_string(p.MaxLines));
    s.LayoutString(p, text);
    auto gs = All(s);
    ASSERT_FALSE(gs.empty());
    EXPECT_EQ(RuneSum(gs), static_cast<int>(runes.size()));
    auto lines = Lines(gs);
    if (p.MaxLines > 0) {
      EXPECT_LE(static_cast<int>(lines.size()), p.MaxLines);
    }
    EXPECT_TRUE(gs.back().Flags & FlagLineEnd);
    // WrapWordsOnly may leave a word wider than the line, so the width check is skipped.
    if (p.WrapPolicy == WrapWordsOnly) continue;
    for (const auto& l : lines) {
      Fixed width = 0;
      int inked = 0;
      for (const Glyph& g : l) {
        width += g.Advance;
        // Counts the visible clusters that are not truncators. A line with only one of them may be
        // wider than the limit.
        inked += (g.Flags & FlagClusterEnd) && g.Advance > 0 && !(g.Flags & FlagTruncator);
      }
      if (inked > 1) {
        EXPECT_LE(width, FromInt(p.MaxWidth)) << "a line of " << l.size() << " glyphs";
      }
    }
  }
}

TEST(TextTest, GlyphIDPacksThreeFields) {
  // The field maxima: 1023 * 64 + 63 = 65535 for the size, 65535 for the face, and every bit of
  // the glyph id.
  GlyphID id = NewGlyphID(1023 * 64 + 63, 65535, 0xFFFFFFFF);
  SplitGlyphID s = SplitID(id);
  EXPECT_EQ(s.ppem, 1023 * 64 + 63);
  EXPECT_EQ(s.faceIdx, 65535);
  EXPECT_EQ(s.gid, 0xFFFFFFFFu);
  // The layout is face << 48 | ppem << 32 | gid, a 16-bit face, a 16-bit size and a 32-bit glyph.
  EXPECT_EQ(NewGlyphID(64, 1, 2), uint64_t(1) << 48 | uint64_t(64) << 32 | 2);
  EXPECT_EXIT(NewGlyphID(64, 65536, 0), testing::ExitedWithCode(2), "face index out of bounds");
  // 1024 * 64 = 65536 is one past the largest size, and -1 is below zero. Both end the process
  // with code 2.
  EXPECT_EXIT(NewGlyphID(1024 * 64, 0, 0), testing::ExitedWithCode(2), "ppem out of bounds");
  EXPECT_EXIT(NewGlyphID(-1, 0, 0), testing::ExitedWithCode(2), "ppem out of bounds");
}

TEST(TextTest, FlagsAndAlignmentPrint) {
  EXPECT_EQ(String(Flags(0)), "_______");
  // All seven bits set print every letter. Right-to-left glyphs elsewhere print T, so the last
  // mark here stands for the truncator.
  EXPECT_EQ(String(Flags(0x7F)), "SPTLRC…");
  EXPECT_EQ(String(FlagTruncator | FlagRightToLeft), "__T___…");
  EXPECT_EQ(String(Middle), "Middle");
  EXPECT_EXIT(String(Alignment(3)), testing::ExitedWithCode(2), "invalid Alignment");
  EXPECT_EXIT(Align(Alignment(3), io::system::LTR, 0, 10), testing::ExitedWithCode(2),
              "unknown alignment 3");
  const struct {
    Alignment a;
    io::system::TextDirection dir;
    Fixed want;
    // clang-format off
  } cases[] = {
      {Start, io::system::LTR, 0},       {End, io::system::LTR, 640 - 101},
      {Middle, io::system::LTR, 269},    {Start, io::system::RTL, 640 - 101},
      {End, io::system::RTL, 0},         {Middle, io::system::RTL, 269},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(Align(c.a, c.dir, 101, 10), c.want) << String(c.a);
}

TEST(DebugLogTest, LogsOnlyWhileTextDebuggingIsOn) {
  auto collection = font::builtin::Regular();
  testing::internal::CaptureStderr();
  { Shaper quiet = NewShaper({NoSystemFonts(), WithCollection(collection)}); }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  SetDebug(true);
  testing::internal::CaptureStderr();
  Shaper s = NewShaper({NoSystemFonts(), WithCollection(collection)});
  Parameters p = Params();
  // The C++ literal is a quoted name with a backslash-t escape, which the family parser rejects.
  p.Font.Typeface = "\"a\\tb\"";
  s.LayoutString(p, "x");
  std::string log = testing::internal::GetCapturedStderr();
  SetDebug(false);
  EXPECT_NE(log.find("[text] "), std::string::npos) << log;
  EXPECT_NE(log.find("loaded face IBM Plex Sans(style:Regular, weight:0)\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find(R"(Unable to parse typeface "\"a\\tb\"": illegal escape sequence \t)"
                     "\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.rfind("[text] ", 0), 0u) << "every line starts with the prefix";
  // A rejected typeface is only logged, and the text is still shaped.
  EXPECT_EQ(All(s).size(), 1u) << "the text is still shaped";
}

TEST(DebugLogDeathTest, OrudebugTextTurnsTheLogOn) {
  // The threadsafe style reruns the test binary for the child, so its environment changes and
  // debug state stay in that process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern allows exactly one log line, so loading the built-in face is the only logged
  // event.
  EXPECT_EXIT(
      {
        setenv("ORUDEBUG", "text", 1);
        internal::debug::Parse();
        Shaper s = NewShaper({NoSystemFonts(), WithCollection(font::builtin::Regular())});
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "^\\[text\\] [0-9/]+ [0-9:]+ loaded face IBM Plex Sans\\(style:Regular, weight:0\\)\n$");
}

TEST(DebugLogDeathTest, UnresolvableCacheDirSkipsTheSystemFonts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Without a cache directory the system font load is skipped and logged, yet the built-in face
  // still lays out "ok" as two glyphs, which the exit code reports.
  EXPECT_EXIT(
      {
        unsetenv("HOME");
        unsetenv("XDG_CACHE_HOME");
        SetDebug(true);
        Shaper s = NewShaper({WithCollection(font::builtin::Regular())});
        s.LayoutString(Params(), "ok");
        std::exit(All(s).size() == 2 ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      "^\\[text\\] [0-9/]+ [0-9:]+ failed resolving font cache dir: neither \\$XDG_CACHE_HOME nor "
      "\\$HOME are defined\n\\[text\\] [0-9/]+ [0-9:]+ skipping system font load\n\\[text\\] "
      "[0-9/]+ "
      "[0-9:]+ loaded face IBM Plex Sans\\(style:Regular, weight:0\\)\n$");
}

}  // namespace
}  // namespace toolkit::text

namespace toolkit::text {
namespace {

// The default of 32 pixels gives outlines large enough for the bounds checks.
std::vector<Glyph> Shaped(Shaper& s, const std::string& text, Fixed ppem = 32 * 64) {
  s.LayoutString(Params(10000, ppem), text);
  return All(s);
}

TEST(OutlineTest, PathLiesWithinTheGlyphBounds) {
  Shaper& s = Builtin();
  auto gs = Shaped(s, "Жизнь okay?");
  op::clip::PathSpec path = s.Shape(gs);
  ASSERT_TRUE(path.HasSegments());
  // The sentinels start far outside any glyph, so the first inked glyph sets them.
  Fixed minX = 1 << 30, minY = 1 << 30, maxX = -(1 << 30), maxY = -(1 << 30);
  for (const Glyph& g : gs) {
    // Blanks have empty bounds and no ink, so they would stretch the expected box.
    if (g.Bounds.Max.X <= g.Bounds.Min.X) continue;  // the blank
    // The path is relative to the first glyph's origin, so X positions are measured from gs[0].X.
    minX = std::min(minX, g.X - gs[0].X + g.Bounds.Min.X);
    maxX = std::max(maxX, g.X - gs[0].X + g.Bounds.Max.X);
    minY = std::min(minY, g.Bounds.Min.Y);
    maxY = std::max(maxY, g.Bounds.Max.Y);
  }
  image::Rectangle b = path.Bounds();
  EXPECT_GE(b.Min.X, Floor(minX) - 1);
  EXPECT_LE(b.Max.X, Ceil(maxX) + 1);
  EXPECT_GE(b.Min.Y, Floor(minY) - 1);
  EXPECT_LE(b.Max.Y, Ceil(maxY) + 1);
  // Ink reaches near every edge of the boxes: the path is not just inside.
  EXPECT_LE(b.Min.Y, Floor(minY) + 1);
  EXPECT_GE(b.Max.X, Ceil(maxX) - 1);
}

TEST(OutlineTest, OutlinesOfManyRunsStayWithinTheCachesBound) {
  Shaper s = NewShaper({NoSystemFonts(), WithCollection(font::builtin::Regular())});
  const int n = 900;  // Fewer than the count bound.
  auto run = [&](int i) { return Shaped(s, "cam" + std::to_string(i) + ".avi Waiting"); };
  // Held, the first run's list outlives its entry: no later list can take
  // its address.
  op::clip::PathSpec first = s.Shape(run(0));
  for (int i = 1; i < n; i++) s.Shape(run(i));
  EXPECT_GT(s.PathCacheBytes(), Shaper::kPathCacheBytes / 2);
  EXPECT_LE(s.PathCacheBytes(), Shaper::kPathCacheBytes);
  auto last = run(n - 1);
  const internal::ops::Ops* kept = s.Shape(last).Spec().Store();
  // The latest run is still cached and returns the same recording.
  EXPECT_EQ(s.Shape(last).Spec().Store(), kept);
  auto again = run(0);
  op::clip::PathSpec remade = s.Shape(again);
  EXPECT_TRUE(remade.HasSegments());
  EXPECT_NE(remade.Spec().Store(), first.Spec().Store())
      << "the oldest run went and was made again";
}

TEST(OutlineTest, RunsAreCachedByRelativePosition) {
  Shaper& s = Builtin();
  auto gs = Shaped(s, "Готово");
  op::clip::PathSpec first = s.Shape(gs);
  auto shifted = gs;
  // 1000 in 26.6 is about 15.6 pixels. Moving the whole run keeps the glyphs' relative positions,
  // so the cache key is the same.
  for (Glyph& g : shifted) g.X += 1000;
  op::clip::PathSpec again = s.Shape(shifted);
  EXPECT_EQ(again.Hash(), first.Hash());
  EXPECT_EQ(again.Spec().Store(), first.Spec().Store()) << "served from the cache";
  EXPECT_EQ(again.Bounds(), first.Bounds());
  const struct {
    const char* name;
    void (*change)(std::vector<Glyph>&);
  } misses[] = {
      {"another glyph", [](std::vector<Glyph>& g) { g[2].ID = g[0].ID; }},
      {"one glyph moved", [](std::vector<Glyph>& g) { g[2].X += 64; }},
      {"x offset", [](std::vector<Glyph>& g) { g[2].Offset.X += 288; }},
      {"y offset", [](std::vector<Glyph>& g) { g[2].Offset.Y += 64; }},
  };
  for (const auto& m : misses) {
    SCOPED_TRACE(m.name);
    auto changed = gs;
    m.change(changed);
    op::clip::PathSpec other = s.Shape(changed);
    EXPECT_NE(other.Spec().Store(), first.Spec().Store());
    EXPECT_NE(other.Hash(), first.Hash());
  }
  // Outline glyphs have no bitmaps to paint.
  EXPECT_EQ(s.Bitmaps(gs).Store(), nullptr);
}

// Two runs that differ only in a mark's offset are drawn each with its own.
TEST(OutlineTest, MarkOffsetIsPartOfTheCachedRun) {
  Shaper& s = Builtin();
  // At 64 pixels the mark's placement is clearly measurable.
  auto gs = Shaped(s, "x\u0323", 64 * 64);
  ASSERT_EQ(gs.size(), 2u);
  image::Rectangle before = s.Shape(gs).Bounds();
  auto moved = gs;
  moved[1].Offset.X += 40 * 64;  // well past the base's right edge
  image::Rectangle after = s.Shape(moved).Bounds();
  // The mark alone, shaped from its own origin.
  image::Rectangle mark = s.Shape(std::span<const Glyph>(&moved[1], 1)).Bounds();
  EXPECT_NE(after, before);
  // The lone mark's right edge, moved by its whole-pixel distance from the base, must land on the
  // run's right edge, so the run used the changed offset.
  EXPECT_NEAR(mark.Max.X + Floor(moved[1].X - moved[0].X), after.Max.X, 1);
}

TEST(OutlineTest, CombiningMarkLandsOverItsBase) {
  Shaper& s = Builtin();
  for (const char* text : {"\u0436\u0301", "x\u0323"}) {
    SCOPED_TRACE(text);
    auto gs = Shaped(s, text, 64 * 64);
    ASSERT_EQ(gs.size(), 2u);
    const Glyph& base = gs[0];
    const Glyph& mark = gs[1];
    EXPECT_EQ(mark.Runes + base.Runes, 2);
    // The font positions the mark: its offset is what is being tested.
    EXPECT_NE(mark.Offset, FixedPoint{});
    image::Rectangle b = s.Shape(std::span<const Glyph>(&gs[0], 1)).Bounds();
    image::Rectangle m = s.Shape(std::span<const Glyph>(&gs[1], 1)).Bounds();
    ASSERT_FALSE(b.Empty());
    ASSERT_FALSE(m.Empty());
    float baseCentre = ToFloat(base.X) + (b.Min.X + b.Max.X) / 2.0f;
    float markCentre = ToFloat(mark.X) + (m.Min.X + m.Max.X) / 2.0f;
    // The ink centres of base and mark agree within 6 pixels.
    EXPECT_NEAR(markCentre, baseCentre, 6)
        << "mark offset " << mark.Offset.X << "," << mark.Offset.Y;
    // Above the base, or below it, never on top of it.
    EXPECT_TRUE(m.Max.Y <= b.Min.Y + 3 || m.Min.Y >= b.Max.Y - 3)
        << "base " << b.String() << " mark " << m.String();
    // The whole run puts the mark at the same place.
    image::Rectangle both = s.Shape(gs).Bounds();
    // The expected run box is the base's box joined with the mark's box, moved by the mark's
    // whole-pixel distance from the base.
    image::Rectangle want = b.Union(m.Add({Floor(mark.X - base.X), 0}));
    EXPECT_NEAR(both.Min.X, want.Min.X, 1);
    EXPECT_NEAR(both.Max.X, want.Max.X, 1);
    EXPECT_NEAR(both.Min.Y, want.Min.Y, 1);
    EXPECT_NEAR(both.Max.Y, want.Max.Y, 1);
  }
}

TEST(OutlineTest, AnEvictedPathStaysReadableForAFrame) {
  Shaper s = NewShaper({NoSystemFonts(), WithCollection(font::builtin::Regular())});
  auto run = [](uint32_t gid) {
    Glyph g;
    g.ID = NewGlyphID(16 * 64, 0, gid);
    return std::vector<Glyph>{g};
  };
  op::Ops frame;
  op::clip::PathSpec first = s.Shape(run(36));
  ASSERT_TRUE(first.HasSegments());
  // Pushing and popping the clip records the path into frame, which then holds its own reference
  // to the recording.
  op::clip::Stack st = op::clip::Outline{first}.Op().Push(frame);
  st.Pop();
  // Only the frame holds the recording now.
  const internal::ops::Ops* firstStore = first.Spec().Store();
  first = op::clip::PathSpec();
  // Push the first run out of the cache, as a long frame might.
  for (uint32_t gid = 37; gid < 37 + 1100; gid++) s.Shape(run(gid));
  EXPECT_NE(s.Shape(run(36)).Spec().Store(), firstStore) << "evicted and rebuilt";
  // The frame still replays the first path from its own list.
  internal::ops::Reader r;
  r.Reset(&frame.Internal);
  int segments = 0;
  while (auto d = r.Decode()) segments += d->Data[0] == internal::ops::OpPathData;
  EXPECT_GT(segments, 0);
}

TEST(OutlineTest, BoxGlyphIsDrawnFromFaceZero) {
  Shaper& s = Builtin();
  auto gs = Shaped(s, "ש");
  ASSERT_EQ(gs.size(), 1u);
  // The box glyph has an outline because it is glyph 0 of face 0.
  EXPECT_TRUE(s.Shape(gs).HasSegments());
}

}  // namespace
}  // namespace toolkit::text

#include <png.h>

#include <fstream>
#include <iterator>

#include "toolkit/font/opentype/opentype.h"

namespace toolkit::text {
namespace {

using Bytes = std::vector<uint8_t>;

// Big-endian writers and a reader for the font's table fields.
void Put16(Bytes& b, size_t at, unsigned v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
uint32_t Get32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The font with one more table, the directory kept sorted by tag.
Bytes AddTable(const Bytes& font, const char* tag, const Bytes& table) {
  // A font shorter than a 12-byte header gives an empty result.
  if (font.size() < 12) return {};
  // The table count from bytes 4 and 5 of the header. Each 16-byte directory record holds the tag,
  // then at +8 the offset and at +12 the length.
  unsigned n = font[4] << 8 | font[5];
  struct Rec {
    std::string tag;
    Bytes data;
  };
  std::vector<Rec> recs;
  for (unsigned i = 0; i < n; i++) {
    size_t r = 12 + 16 * i;
    uint32_t off = Get32(font, r + 8), len = Get32(font, r + 12);
    recs.push_back({std::string(font.begin() + r, font.begin() + r + 4),
                    Bytes(font.begin() + off, font.begin() + off + len)});
  }
  recs.push_back({tag, table});
  // The directory is re-sorted by tag after the new record is appended.
  std::sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.tag < b.tag; });
  Bytes out(12 + 16 * recs.size());
  std::copy_n(font.begin(), 4, out.begin());
  Put16(out, 4, static_cast<unsigned>(recs.size()));
  for (size_t i = 0; i < recs.size(); i++) {
    size_t r = 12 + 16 * i;
    std::copy_n(recs[i].tag.begin(), 4, out.begin() + r);
    // Each table's offset is the output size at that point, because tables are appended after the
    // directory in record order.
    Put32(out, r + 8, uint32_t(out.size()));
    Put32(out, r + 12, uint32_t(recs[i].data.size()));
    out.insert(out.end(), recs[i].data.begin(), recs[i].data.end());
    while (out.size() % 4) out.push_back(0);
  }
  return out;
}

// Tests run in this directory (ctest sets it).
Bytes PlexRegular() {
  // A path relative to the test's working directory. If the read fails, the vector is empty and
  // the test reports a failure instead of crashing.
  std::ifstream in("../font/builtin/fonts/IBMPlexSans_400Regular.ttf", std::ios::binary);
  Bytes b(std::istreambuf_iterator<char>(in), {});
  if (b.size() < 12) ADD_FAILURE() << "cannot read the regular font file";
  return b;
}

// The glyph of a rune in IBM Plex Sans, and the font's glyph count.
std::pair<uint32_t, unsigned> PlexGlyph(char32_t rune) {
  Bytes plain = PlexRegular();
  // A read-only blob over the vector. The vector outlives every object made from it because it is
  // destroyed only when the function returns.
  hb_blob_t* blob =
      hb_blob_create(reinterpret_cast<const char*>(plain.data()), unsigned(plain.size()),
                     HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, 0);
  hb_font_t* font = hb_font_create(face);
  hb_codepoint_t gid = 0;
  // The glyph stays 0 when the font has no mapping for the rune. Callers assert it is not 0.
  hb_font_get_nominal_glyph(font, rune, &gid);
  // The glyph count sizes the strike's offset array.
  unsigned count = hb_face_get_glyph_count(face);
  hb_font_destroy(font);
  hb_face_destroy(face);
  hb_blob_destroy(blob);
  return {gid, count};
}

Bytes SolidPNG(int side) {
  std::vector<uint8_t> pixels(size_t(side) * side * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    // Every pixel is full red at half alpha.
    pixels[i] = 255;
    pixels[i + 3] = 128;
  }
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = side;
  img.height = side;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call with a null buffer only reports the size needed. The second call writes into a
  // buffer of that size.
  png_image_write_to_memory(&img, nullptr, &size, 0, pixels.data(), 0, nullptr);
  Bytes out(size);
  png_image_write_to_memory(&img, out.data(), &size, 0, pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

// IBM Plex Sans with an sbix strike (ppem 128) that gives glyphs `gids`
// PNG images of `side` pixels square.
Bytes FontWithBitmaps(const std::vector<uint32_t>& gids, int side, unsigned numGlyphs) {
  Bytes font = PlexRegular();
  Bytes png = SolidPNG(side);
  // The table header is 12 bytes, and the only strike follows it at offset 12.
  Bytes sbix(8 + 4);
  Put16(sbix, 0, 1);
  Put16(sbix, 2, 1);
  Put32(sbix, 4, 1);
  Put32(sbix, 8, 12);
  // The strike has numGlyphs + 1 offsets, so each glyph's data runs from its own offset to the
  // next. Glyphs without an image get two equal offsets, which means no data.
  Bytes strike(4 + 4 * (numGlyphs + 1));
  Put16(strike, 0, 128);
  Put16(strike, 2, 72);
  Bytes data;
  for (unsigned g = 0; g <= numGlyphs; g++) {
    // Offsets count from the start of the strike, so each one is the strike's header and offset
    // size plus the data written so far.
    Put32(strike, 4 + 4 * g, uint32_t(strike.size() + data.size()));
    if (g < numGlyphs && std::find(gids.begin(), gids.end(), g) != gids.end()) {
      // An 8-byte record header whose last four bytes name the image type, with the PNG data right
      // after it.
      Bytes rec(8);
      std::copy_n("png ", 4, rec.begin() + 4);
      data.insert(data.end(), rec.begin(), rec.end());
      data.insert(data.end(), png.begin(), png.end());
    }
  }
  sbix.insert(sbix.end(), strike.begin(), strike.end());
  sbix.insert(sbix.end(), data.begin(), data.end());
  return AddTable(font, "sbix", sbix);
}

struct BitmapDraw {
  // A bitmap draw as read back: the translation, then the scale, then the clip and the count of
  // images and paints.
  f32::Affine2D offset, scale;
  image::Rectangle clip;
  int images = 0, paints = 0;
};

// The transforms, clip and paints of a Bitmaps call, read back from its
// list.
std::vector<BitmapDraw> ReadBitmaps(const op::CallOp& call) {
  op::Ops frame;
  // Adding the call to a fresh list lets the reader walk what the macro recorded.
  call.Add(frame);
  internal::ops::Reader r;
  r.Reset(&frame.Internal);
  std::vector<BitmapDraw> out;
  int transforms = 0;
  while (auto d = r.Decode()) {
    switch (d->Data[0]) {
      case internal::ops::OpTransform: {
        auto [t, push] = internal::ops::DecodeTransform(d->Data);
        if (!push) break;
        // Each bitmap pushes two transforms. The even-numbered one starts a new draw as its
        // offset, and the next one is its scale. Transforms that are not pushes are skipped.
        if (transforms++ % 2 == 0) {
          out.emplace_back().offset = t;
        } else {
          out.back().scale = t;
        }
        break;
      }
      case internal::ops::OpClip:
        // Clips, images and paints belong to the draw started last.
        out.back().clip = internal::ops::DecodeClip(d->Data).Bounds;
        break;
      case internal::ops::OpImage:
        out.back().images++;
        break;
      case internal::ops::OpPaint:
        out.back().paints++;
        break;
      default:
        break;
    }
  }
  return out;
}

TEST(BitmapTest, BitmapGlyphsArePaintedScaledIntoTheirBox) {
  auto [a, count] = PlexGlyph(U'A');
  ASSERT_NE(a, 0u);
  auto faces = font::opentype::ParseCollection(FontWithBitmaps({a}, 128, count));
  ASSERT_TRUE(faces.ok()) << faces.error().Message();
  Shaper s = NewShaper({NoSystemFonts(), WithCollection(*faces)});

  // The 128-pixel image shrunk and enlarged: the clip is the box it fills.
  for (int px : {200, 20}) {
    SCOPED_TRACE(px);
    // The bitmap glyph sits between two outline letters, so the run mixes both kinds.
    s.LayoutString(Params(10000, px * 64), "xAx");
    auto gs = All(s);
    ASSERT_EQ(gs.size(), 3u);
    const Glyph& g = gs[1];
    // The box width in pixels equals the requested size, whether the 128-pixel image is scaled up
    // or down.
    EXPECT_EQ(Round(g.Bounds.Max.X) - Round(g.Bounds.Min.X), px) << "the image's box";
    auto draws = ReadBitmaps(s.Bitmaps(gs));
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].clip, (image::Rectangle{{0, 0}, {px, px}}));
    EXPECT_EQ(draws[0].images, 1);
    EXPECT_EQ(draws[0].paints, 1);
    float sx, hx, ox, hy, sy, oy;
    draws[0].scale.Elems(sx, hx, ox, hy, sy, oy);
    // Worked: 200 / 128 = 1.5625 and 20 / 128 = 0.15625, the same on both axes.
    EXPECT_FLOAT_EQ(sx, px / 128.0f);
    EXPECT_FLOAT_EQ(sy, px / 128.0f);
  }
  s.LayoutString(Params(10000, 20 * 64), "xAx");
  auto gs = All(s);
  ASSERT_EQ(gs.size(), 3u);
  const Glyph& g = gs[1];
  auto draws = ReadBitmaps(s.Bitmaps(gs));
  ASSERT_EQ(draws.size(), 1u);
  float sx, hx, ox, hy, sy, oy;
  draws[0].offset.Elems(sx, hx, ox, hy, sy, oy);
  // The offset is the glyph's position from the first glyph plus its X offset. For Y it is the box
  // top minus the Y offset.
  EXPECT_FLOAT_EQ(ox, ToFloat(g.X - gs[0].X + g.Offset.X));
  EXPECT_FLOAT_EQ(oy, ToFloat(g.Bounds.Min.Y - g.Offset.Y));
  // The same run with the glyph offset is another entry, placed by its offset.
  auto moved = gs;
  moved[1].Offset = {moved[1].Offset.X + 3 * 64, moved[1].Offset.Y + 2 * 64};
  auto movedDraws = ReadBitmaps(s.Bitmaps(moved));
  ASSERT_EQ(movedDraws.size(), 1u);
  float mox, moy;
  movedDraws[0].offset.Elems(sx, hx, mox, hy, sy, moy);
  // Moving the glyph offset by 3 and 2 pixels moves the draw by +3 in X and -2 in Y.
  EXPECT_FLOAT_EQ(mox, ox + 3);
  EXPECT_FLOAT_EQ(moy, oy - 2);
  // The bitmap glyph has no outline; the others have no bitmap.
  EXPECT_FALSE(s.Shape(std::span<const Glyph>(&gs[1], 1)).HasSegments());
  EXPECT_EQ(s.Bitmaps(std::span<const Glyph>(&gs[0], 1)).Store(), nullptr);
  EXPECT_TRUE(s.Shape(std::span<const Glyph>(&gs[0], 1)).HasSegments());
}

TEST(BitmapTest, OversizedBitmapsAreLeftOut) {
  auto [a, count] = PlexGlyph(U'A');
  auto faces = font::opentype::ParseCollection(FontWithBitmaps({a}, 2048, count));
  ASSERT_TRUE(faces.ok());
  Shaper s = NewShaper({NoSystemFonts(), WithCollection(*faces)});
  s.LayoutString(Params(10000, 20 * 64), "A");
  auto gs = All(s);
  // 2048-pixel images are not drawn at all, so the call is empty.
  EXPECT_EQ(s.Bitmaps(gs).Store(), nullptr);
}

// Decoded bitmaps are bounded by their bytes: 1024-pixel images (4 MiB
// each) at twenty sizes, each its own glyph identity, keep at most 64 MiB.
TEST(BitmapTest, DecodedBitmapsAreBoundedByBytes) {
  auto [a, count] = PlexGlyph(U'A');
  auto faces = font::opentype::ParseCollection(FontWithBitmaps({a}, 1024, count));
  ASSERT_TRUE(faces.ok());
  Shaper s = NewShaper({NoSystemFonts(), WithCollection(*faces)});
  size_t most = 0;
  // Each size gives a new glyph identity. The 1024-pixel square images take 1024 × 1024 × 4 = 4
  // MiB each, so twenty sizes would need 80 MiB.
  for (int px = 10; px < 30; px++) {
    s.LayoutString(Params(10000, px * 64), "A");
    auto gs = All(s);
    ASSERT_NE(s.Bitmaps(gs).Store(), nullptr) << px;
    most = std::max(most, s.BitmapCacheBytes());
  }
  // Sixteen images fill the 64 MiB bound exactly.
  EXPECT_LE(most, size_t(64) << 20);
  // At least 15 images' worth stays cached, so eviction removes only the oldest.
  EXPECT_GE(s.BitmapCacheBytes(), size_t(60) << 20) << "the budget is used, not emptied";
}

}  // namespace
}  // namespace toolkit::text
