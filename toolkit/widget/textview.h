// The text model behind the selectable text: reads a text from a source,
// lays it out with a shaper, indexes every caret position and line,
// converts between rune offsets, byte offsets, lines and columns, and
// points, moves a caret and a selection by graphemes, words, lines and pages,
// and paints the visible glyphs and the selection rectangles.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/utf8.h"
#include "toolkit/image/image.h"
#include "toolkit/font/font.h"
#include "toolkit/layout/layout.h"
#include "toolkit/op/op.h"
#include "toolkit/text/shaper.h"
#include "toolkit/text/text.h"
#include "toolkit/unit/unit.h"

namespace toolkit::widget {

// What one read delivered: n bytes; end once nothing more follows (the end
// of the data or a failure); err holds the failure, if any.
struct readResult {
  size_t n = 0;
  bool end = false;
  base::Error err;
};

// Bytes read in order.
class byteReader {
 public:
  virtual ~byteReader() = default;
  // Fills up to buf.size() bytes. A reader that returns no bytes must set end
  // unless buf is empty.
  virtual readResult Read(std::span<char> buf) = 0;
};

// Where a text view reads its text. The view only reads through Size and
// ReadAt.
class textSource {
 public:
  virtual ~textSource() = default;
  virtual bool Changed() = 0;
  // Copies up to buf.size() bytes from byte offset off; end is set when off
  // is at or past the end or fewer bytes than asked for remained. A negative
  // offset is an error.
  virtual readResult ReadAt(std::span<char> buf, int64_t off) const = 0;
  virtual void ReplaceRunes(int64_t byteStart, int64_t byteLen, std::string_view s) = 0;
  virtual int64_t Size() const = 0;
};

// A read-only source over a string.
class stringSource final : public textSource {
 public:
  explicit stringSource(std::string s) : s_(std::move(s)) {}
  bool Changed() override { return false; }
  readResult ReadAt(std::span<char> buf, int64_t off) const override;
  void ReplaceRunes(int64_t, int64_t, std::string_view) override {}
  int64_t Size() const override { return static_cast<int64_t>(s_.size()); }
  const std::string& String() const { return s_; }

 private:
  std::string s_;
};

inline stringSource newStringSource(std::string s) { return stringSource(std::move(s)); }

// Reads a text with every rune but newline replaced by the UTF-8 bytes of a
// mask rune. Each invalid byte of the text counts as one rune (as the shaper
// counts them), so the masked text has as many runes as the text.
class maskReader final : public byteReader {
 public:
  // Reads r (which must outlive the reads) from its current position. An
  // invalid mask rune stands as U+FFFD. The 4096-byte buffer is kept across
  // resets.
  void Reset(byteReader* r, char32_t mask);
  // Fills buf, first with what is left of the replacement the last call cut
  // short. At the end of the text, or at the first read failure, it returns
  // the bytes delivered so far with end (and the failure) set.
  readResult Read(std::span<char> buf) override;

 private:
  // The next rune and its byte length; length 0 once the text is exhausted
  // (err_ tells a failure from the end).
  std::pair<char32_t, int> readRune();

  byteReader* rr_ = nullptr;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
  bool end_ = false;
  base::Error err_;
  // The mask rune's UTF-8 bytes: maskBuf_[0, maskLen_).
  char maskBuf_[base::kMaxRuneBytes] = {};
  size_t maskLen_ = 0;
  // The current replacement; overflow_[overflowPos_, overflowLen_) is not
  // delivered yet.
  char overflow_[4] = {};
  size_t overflowPos_ = 0, overflowLen_ = 0;
};

// One selection rectangle, relative to the viewport.
struct Region {
  image::Rectangle Bounds;
  // Pixels from the bottom of Bounds up to the baseline.
  int Baseline = 0;
  friend bool operator==(const Region&, const Region&) = default;
};

struct screenPos {
  int line = 0;
  int col = 0;
  friend bool operator==(const screenPos&, const screenPos&) = default;
};

// One caret position.
struct combinedPos {
  int runes = 0;
  screenPos lineCol;
  // 26.6.
  text::Fixed x = 0;
  // The baseline, whole pixels.
  int y = 0;
  text::Fixed ascent = 0, descent = 0;
  int runIndex = 0;
  // Right to left.
  bool towardOrigin = false;
  friend bool operator==(const combinedPos&, const combinedPos&) = default;
};

struct lineInfo {
  text::Fixed xOff = 0;
  int yOff = 0;
  text::Fixed width = 0;
  text::Fixed ascent = 0, descent = 0;
  int glyphs = 0;
};

// The caret positions and lines of a laid-out text.
struct glyphIndex {
  std::vector<text::Glyph> glyphs;
  std::vector<combinedPos> positions;
  std::vector<lineInfo> lines;
  text::Fixed currentLineMin = 0, currentLineMax = 0;
  int currentLineGlyphs = 0;
  combinedPos pos;
  bool prog = false;
  text::Fixed clusterAdvance = 0;
  bool truncated = false;
  bool midCluster = false;

  void reset();
  void Glyph(const text::Glyph& g);
  void insertPosition(const combinedPos& p);
  combinedPos closestToRune(int r) const;
  combinedPos closestToLineCol(int line, int col) const;
  // The nearest position, and whether it lies beyond its line's end.
  std::pair<combinedPos, bool> closestToXY(text::Fixed x, int y) const;
  // The position after p, and whether the positions ran out first.
  std::pair<combinedPos, bool> incrementPosition(const combinedPos& p) const;
  // The selection rectangles of [start, end) within viewport, appended to out.
  void locate(image::Rectangle viewport, int start, int end, std::vector<Region>& out) const;
};

enum class selectionAction : uint8_t { extendSelection = 0, clearSelection = 1 };

// Also a reader of its text from the seek cursor.
class textView final : public byteReader {
 public:
  text::Alignment Alignment = text::Start;
  unit::Sp LineHeight;
  float LineHeightScale = 0;
  bool SingleLine = false;
  int MaxLines = 0;
  std::string Truncator;
  text::WrapPolicy WrapPolicy = text::WrapWordsFirst;
  bool DisableSpaceTrim = false;
  // Shown in place of every character but newline; 0 for none.
  char32_t Mask = 0;

  // Points the view at src (which must outlive its use) and invalidates it.
  void SetSource(const textSource* src);

  void Layout(const layout::Context& gtx, text::Shaper& shaper, const font::Font& font,
              unit::Sp size);
  void PaintText(const layout::Context& gtx, const op::CallOp& material);
  void PaintSelection(const layout::Context& gtx, const op::CallOp& material);

  // Runes in the text.
  int Len();
  std::string Text() const;
  std::string SelectedText();
  // The caret: start moves, end stays.
  std::pair<int, int> Selection() const { return {caret_.start, caret_.end}; }
  image::Point ViewSize() const { return viewSize_; }
  layout::Dimensions Dimensions() const { return dims_; }

  void SetCaret(int start, int end);
  void MoveCaret(int startDelta, int endDelta);
  void MoveCoord(image::Point pos);
  void MoveLines(int distance, selectionAction action);
  void MovePages(int pages, selectionAction action);
  void MoveLineStart(selectionAction action);
  void MoveLineEnd(selectionAction action);
  void MoveWord(int distance, selectionAction action);

  // The rune at or before a byte offset and its byte length; U+FFFD of one
  // byte for invalid data, (0, 0) at the ends.
  std::pair<char32_t, int> ReadRuneAt(int64_t off) const;
  std::pair<char32_t, int> ReadRuneBefore(int64_t off) const;
  // Reads from the seek cursor and advances it.
  readResult Read(std::span<char> buf) override;
  // Rewinds and appends the whole text to w; on a read failure w keeps the
  // bytes read before it.
  base::Error WriteTo(std::string& w);
  // whence: 0 from the start, 1 from the cursor, 2 from the end.
  int64_t Seek(int64_t offset, int whence);

  // The byte offset of rune offset r.
  int64_t runeOffset(int r);
  // For tests.
  const glyphIndex& index() {
    makeValid();
    return index_;
  }
  size_t offIndexLen() const { return offIndex_.size(); }

 private:
  struct offEntry {
    int runes = 0;
    int64_t bytes = 0;
  };
  void invalidate();
  void makeValid();
  void layoutText();
  void computeGraphemes(const std::string& txt);
  int moveByGraphemes(int r, int n);
  std::pair<combinedPos, bool> closestToXYGraphemes(text::Fixed x, int y) const;
  void apply(selectionAction action) {
    if (action == selectionAction::clearSelection) caret_.end = caret_.start;
  }

  text::Parameters params_;
  text::Shaper* shaper_ = nullptr;
  int64_t seekCursor_ = 0;
  const textSource* rr_ = nullptr;
  maskReader maskReader_;
  char32_t lastMask_ = 0;
  std::vector<int> graphemes_;
  image::Point viewSize_;
  bool valid_ = false;
  std::vector<Region> regions_;
  layout::Dimensions dims_;
  std::vector<offEntry> offIndex_;
  glyphIndex index_;
  struct {
    text::Fixed xoff = 0;
    int start = 0;
    int end = 0;
  } caret_;
  image::Point scrollOff_;
};

// The width a single-line view lays out to: the largest whose 26.6 value
// still fits the shaper's 32-bit lengths.
inline constexpr int kSingleLineWidth = INT32_MAX / 64;

}  // namespace toolkit::widget
