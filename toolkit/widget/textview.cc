/*
 * Lays out a text read from a textSource, indexes its caret positions, moves a caret across them
 * and paints the visible glyphs and the selection. Each query first calls makeValid, which reruns
 * layoutText after invalidate: the text, masked through maskReader if Mask is set, goes through
 * the shaper, and every glyph is fed to glyphIndex::Glyph, which builds the rune-ordered positions
 * and the per-line extents. computeGraphemes adds ICU grapheme boundaries in rune offsets, so
 * caret moves step by boundary and then snap to an indexed position. runeOffset turns rune offsets
 * into byte offsets through a sparse checkpoint cache that invalidate empties. Layout must run
 * before painting, since it supplies the shaper, the parameters and the view size.
 */
#include "toolkit/widget/textview.h"

#include <unicode/uchar.h>
#include <unicode/ubrk.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

#include "base/utf8.h"
#include "toolkit/op/clip/clip.h"
#include "toolkit/op/paint/paint.h"
#include "toolkit/widget/label.h"

namespace toolkit::widget {

namespace {

using text::Fixed;

// The rune at the start of s[0, n) as a (rune, length) pair; see
// base::DecodeRune for bad input.
std::pair<char32_t, int> decodeRune(const char* s, size_t n) {
  const base::DecodedRune d = base::DecodeRune(std::string_view(s, n));
  return {d.rune, d.size};
}

int roundFixed(Fixed v) { return text::Round(v); }

// Caret arithmetic is done in 64 bits: the x offset kept across vertical
// moves can be as large as a single-line view's width, and the sums below
// are brought back into range.
int32_t clamp32(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// The two x edges are rounded and ordered, so a right-to-left segment with x1 < x0 still gives a
// non-negative width: x0=640, x1=320 (26.6) span pixels 5 to 10. Vertically the box runs from
// ascent above the baseline y to descent below it.
Region makeRegion(const lineInfo& l, int y, Fixed x0, Fixed x1) {
  const int a = roundFixed(x0), b = roundFixed(x1);
  Region r;
  r.Bounds = {{std::min(a, b), y - text::Ceil(l.ascent)},
              {std::max(a, b), y + text::Floor(l.descent)}};
  // The bottom of Bounds is y + Floor(descent), so this is the distance from that bottom up to the
  // baseline.
  r.Baseline = text::Floor(l.descent);
  return r;
}

// Deleter for the unique_ptr in computeGraphemes, so the ICU iterator is closed on every way out.
struct breakIteratorCloser {
  void operator()(UBreakIterator* b) const { ubrk_close(b); }
};

}  // namespace

readResult stringSource::ReadAt(std::span<char> buf, int64_t off) const {
  if (off < 0) return {0, true, base::Errorf("text: read at negative offset %lld", (long long)off)};
  // An offset at or past the end gives zero bytes and end, with no error.
  if (off >= static_cast<int64_t>(s_.size())) return {0, true, {}};
  const size_t k = std::min(buf.size(), s_.size() - size_t(off));
  std::memcpy(buf.data(), s_.data() + off, k);
  // end is set as soon as a read comes up short. With a 10-byte string, an 8-byte buf and off 4, k
  // is 6, so end is true; a full read leaves end false, and the next call gets the zero-byte end.
  return {k, k < buf.size(), {}};
}

// ---- masking ----

void maskReader::Reset(byteReader* r, char32_t mask) {
  rr_ = r;
  // The buffer is sized only once, because readRune fills it from len_ onward.
  if (buf_.size() < 4096) buf_.resize(4096);
  pos_ = len_ = 0;
  // A null reader counts as already ended, so readRune never calls through it.
  end_ = r == nullptr;
  err_ = {};
  maskLen_ = base::EncodeRune(mask, maskBuf_);
  // Drops any part of a replacement left over from the previous text.
  overflowPos_ = overflowLen_ = 0;
}

std::pair<char32_t, int> maskReader::readRune() {
  // A rune has at most 4 bytes: refill until that many are buffered or the
  // text has ended, so that a rune split between two reads decodes whole.
  int emptyReads = 0;
  while (len_ - pos_ < 4 && !end_) {
    // Moves the unread tail to the front before refilling, so the free space always follows len_.
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
    readResult r = rr_->Read(std::span<char>(buf_).subspan(len_));
    len_ += r.n;
    if (r.err) err_ = std::move(r.err);
    // A failure also ends the text, because nothing more is read after it.
    end_ = r.end || err_;
    // A reader that never ends would hang the layout.
    if (r.n == 0 && !end_ && ++emptyReads == 100) {
      err_ = base::Error("text: reader returns no data and no end");
      end_ = true;
    }
  }
  // Reached only once end_ is set and every buffered byte is used; length 0 signals the end to
  // Read.
  if (pos_ == len_) return {0, 0};
  const auto [r, n] = decodeRune(buf_.data() + pos_, len_ - pos_);
  pos_ += size_t(n);
  return {r, n};
}

readResult maskReader::Read(std::span<char> buf) {
  size_t n = 0;
  while (n < buf.size()) {
    // A new replacement is fetched only when the previous one has been fully delivered.
    if (overflowPos_ == overflowLen_) {
      const auto [r, len] = readRune();
      // At a normal end err_ is empty, so this returns the bytes so far with end and no failure.
      if (len == 0) return {n, true, err_};
      if (r == '\n') {
        overflow_[0] = '\n';
        overflowLen_ = 1;
      } else {
        std::memcpy(overflow_, maskBuf_, maskLen_);
        overflowLen_ = maskLen_;
      }
      overflowPos_ = 0;
    }
    // A replacement can be split across calls: with a 2-byte buf and a 3-byte mask, 2 bytes go now
    // and overflowPos_ is left at 2, so the next call starts with the last byte.
    const size_t k = std::min(buf.size() - n, overflowLen_ - overflowPos_);
    std::memcpy(buf.data() + n, overflow_ + overflowPos_, k);
    n += k;
    overflowPos_ += k;
  }
  // The buffer came back full, so end stays false even if the text is used up; the next call then
  // returns zero bytes with end.
  return {n, false, {}};
}

// ---- the caret index ----

void glyphIndex::reset() {
  glyphs.clear();
  positions.clear();
  lines.clear();
  currentLineMin = currentLineMax = 0;
  currentLineGlyphs = 0;
  pos = {};
  prog = false;
  clusterAdvance = 0;
  truncated = false;
  midCluster = false;
}

void glyphIndex::insertPosition(const combinedPos& p) {
  if (!positions.empty()) {
    combinedPos& last = positions.back();
    // A position with the same rune count as the last one replaces it when it sits on another
    // baseline or at the same x. Positions therefore never decrease in runes, but two at different
    // x on one line can share a count, and searches by rune take the first.
    if (last.runes == p.runes && (last.y != p.y || last.x == p.x)) {
      last = p;
      return;
    }
  }
  positions.push_back(p);
}

void glyphIndex::Glyph(const text::Glyph& g) {
  glyphs.push_back(g);
  currentLineGlyphs++;
  // The first glyph starts the line-extent tracking; INT32_MAX lets the first std::min take g.X.
  if (glyphs.size() == 1) {
    currentLineMin = INT32_MAX;
    currentLineMax = 0;
  }
  currentLineMin = std::min(currentLineMin, g.X);
  currentLineMax = std::max(currentLineMax, g.X + g.Advance);
  const bool rtl = g.Flags & text::FlagRightToLeft;
  const bool newline = g.Flags & text::FlagNewline;
  prog = rtl;
  pos.towardOrigin = rtl;
  // Only the first glyph of a cluster records a leading-edge position; for right-to-left glyphs
  // that edge is X + Advance.
  if (!midCluster) {
    pos.x = g.X + (rtl ? g.Advance : 0);
    pos.y = g.Y;
    pos.ascent = g.Ascent;
    pos.descent = g.Descent;
    insertPosition(pos);
  }
  midCluster = !(g.Flags & text::FlagClusterEnd);
  // A newline's runes are counted at once and its cluster is not split into steps, so the caret
  // after it is recorded at the next glyph's leading edge.
  if (newline) {
    clusterAdvance = 0;
    pos.runes += g.Runes;
  }
  clusterAdvance += g.Advance;
  // At a cluster's end its whole advance is shared evenly among its runes, so a ligature gets a
  // caret inside it. For a 3-rune cluster of advance 1920 at X=0, positions fall at 640, 1280 and
  // 1920 left to right, or at 1280, 640 and 0 right to left.
  if ((g.Flags & text::FlagClusterEnd) && !newline && g.Runes > 0) {
    pos.y = g.Y;
    pos.ascent = g.Ascent;
    pos.descent = g.Descent;
    int steps = g.Runes, runesPerStep = 1;
    // The truncator stands for all the runes it replaces: one step.
    if (g.Flags & text::FlagTruncator) {
      steps = 1;
      runesPerStep = g.Runes;
      truncated = true;
    }
    // Integer division drops the remainder: an advance of 1000 over 3 runes gives steps of 333, so
    // the last position lands at 999.
    const Fixed perStep = clusterAdvance / steps;
    for (int i = 1; i <= steps; i++) {
      pos.x = rtl ? g.X + clusterAdvance - i * perStep : g.X + i * perStep;
      pos.runes += runesPerStep;
      pos.lineCol.col += runesPerStep;
      insertPosition(pos);
    }
    clusterAdvance = 0;
  }
  // runIndex numbers the runs within a line; locate compares it to find where the text direction
  // can change.
  if (g.Flags & text::FlagRunEnd) pos.runIndex++;
  // The line's ascent and descent come from its last recorded position, and its extent from the
  // smallest X and the largest X + Advance seen since the previous line end.
  if (g.Flags & text::FlagLineEnd) {
    const combinedPos& last = positions.back();
    lines.push_back({currentLineMin, g.Y, currentLineMax - currentLineMin, last.ascent,
                     last.descent, currentLineGlyphs});
    pos.lineCol.line++;
    pos.lineCol.col = 0;
    pos.runIndex = 0;
    currentLineMin = INT32_MAX;
    currentLineMax = 0;
    currentLineGlyphs = 0;
  }
}

combinedPos glyphIndex::closestToRune(int r) const {
  if (positions.empty()) return {};
  // This is the first position with runes >= r. A rune past the text gives the last position, and
  // an empty index gives a default position at rune 0.
  auto it = std::lower_bound(positions.begin(), positions.end(), r,
                             [](const combinedPos& p, int r) { return p.runes < r; });
  if (it == positions.end()) return positions.back();
  return *it;
}

combinedPos glyphIndex::closestToLineCol(int line, int col) const {
  if (positions.empty()) return {};
  // The search relies on the positions being sorted by line and then by column.
  auto it = std::lower_bound(positions.begin(), positions.end(), screenPos{line, col},
                             [](const combinedPos& p, const screenPos& s) {
                               return p.lineCol.line < s.line ||
                                      (p.lineCol.line == s.line && p.lineCol.col < s.col);
                             });
  if (it == positions.end()) return positions.back();
  // A column past the line's end lands on the next line. In that case it returns the line's last
  // position instead, with x moved to the line's right edge, so MoveLineEnd's INT_MAX column gives
  // the end of its own line.
  if (it->lineCol.line > line && it != positions.begin()) {
    combinedPos p = *(it - 1);
    if (line >= 0 && size_t(line) < lines.size()) p.x = lines[line].xOff + lines[line].width;
    return p;
  }
  return *it;
}

std::pair<combinedPos, bool> glyphIndex::closestToXY(Fixed x, int y) const {
  if (positions.empty()) return {{}, false};
  size_t i = 0;
  while (i < positions.size() && positions[i].y + roundFixed(positions[i].descent) < y) i++;
  if (i == positions.size()) i--;
  const int line = positions[i].lineCol.line;
  size_t first = i;
  while (first > 0 && positions[first - 1].lineCol.line == line) first--;
  size_t best = first;
  int64_t bestDist = std::abs(int64_t(x) - positions[first].x);
  for (size_t j = first; j < positions.size() && positions[j].lineCol.line == line; j++) {
    const int64_t d = std::abs(int64_t(x) - positions[j].x);
    if (d < bestDist) {
      best = j;
      bestDist = d;
    }
    // In 26.6, 32 is half a pixel, so the first position this close ends the scan.
    if (d < 32) break;  // closer than half a pixel
  }
  const combinedPos& p = positions[best];
  // If the nearest position is the last one on its line and the line's right edge is nearer to x,
  // the following position is returned with beyond set; MoveLines then steps back one rune.
  const bool endsLine = best + 1 < positions.size() && positions[best + 1].lineCol.line > line;
  if (endsLine && size_t(line) < lines.size()) {
    const Fixed lineEnd = lines[line].xOff + lines[line].width;
    if (std::abs(int64_t(x) - lineEnd) < bestDist) return {positions[best + 1], true};
  }
  return {p, false};
}

std::pair<combinedPos, bool> glyphIndex::incrementPosition(const combinedPos& p) const {
  // The binary search finds the first position with p's rune count, and the linear walk then finds
  // p itself among those that share it.
  auto it = std::lower_bound(positions.begin(), positions.end(), p.runes,
                             [](const combinedPos& q, int r) { return q.runes < r; });
  for (; it != positions.end(); ++it) {
    if (*it == p) {
      if (it + 1 == positions.end()) return {*it, true};
      return {*(it + 1), false};
    }
  }
  // If p is not found, it reports eof with the last position.
  return {positions.empty() ? combinedPos{} : positions.back(), true};
}

void glyphIndex::locate(image::Rectangle viewport, int start, int end,
                        std::vector<Region>& out) const {
  if (positions.empty() || lines.empty()) return;
  // The order of start and end does not matter.
  if (start > end) std::swap(start, end);
  const combinedPos startPos = closestToRune(start);
  const combinedPos endPos = closestToRune(end);
  const size_t first = out.size();
  for (int line = startPos.lineCol.line; line <= endPos.lineCol.line; line++) {
    if (line < 0 || size_t(line) >= lines.size()) break;
    const lineInfo& li = lines[line];
    const combinedPos lineStart = closestToLineCol(line, 0);
    // Lines wholly above the viewport are skipped; the first line wholly below it ends the walk.
    if (lineStart.y + text::Ceil(lineStart.descent) < viewport.Min.Y) continue;
    if (lineStart.y - text::Ceil(lineStart.ascent) > viewport.Max.Y) break;
    // Lines strictly between the start and end lines are selected across their full width.
    if (line != startPos.lineCol.line && line != endPos.lineCol.line) {
      out.push_back(makeRegion(li, li.yOff, li.xOff, li.xOff + li.width));
      continue;
    }
    const combinedPos segStart = line == startPos.lineCol.line ? startPos : lineStart;
    const combinedPos segEnd =
        line == endPos.lineCol.line ? endPos : closestToLineCol(line, INT_MAX);
    // Within one run the text has one direction, so a single rectangle between the two x values is
    // enough; makeRegion orders them.
    if (segStart.runIndex == segEnd.runIndex) {
      out.push_back(makeRegion(li, li.yOff, segStart.x, segEnd.x));
      continue;
    }
    // Walk run by run: a rectangle ends where the text direction changes.
    combinedPos from = segStart, cur = segStart;
    bool ranOut = false;
    while (cur.runIndex != segEnd.runIndex) {
      auto [next, eof] = incrementPosition(cur);
      if (eof) {
        ranOut = true;
        break;
      }
      if (next.towardOrigin != cur.towardOrigin) {
        out.push_back(makeRegion(li, li.yOff, from.x, cur.x));
        from = next;
      }
      cur = next;
    }
    out.push_back(makeRegion(li, li.yOff, from.x, ranOut ? cur.x : segEnd.x));
  }
  // Only the rectangles appended by this call are moved into viewport coordinates.
  for (size_t i = first; i < out.size(); i++) out[i].Bounds = out[i].Bounds.Sub(viewport.Min);
}

// ---- the view ----

void textView::SetSource(const textSource* src) {
  rr_ = src;
  // The seek cursor is rewound, and invalidate drops the layout and the byte-offset cache built
  // from the previous source.
  seekCursor_ = 0;
  invalidate();
}

void textView::invalidate() {
  // The rune-to-byte checkpoints are only valid for the text they were built from.
  offIndex_.clear();
  valid_ = false;
}

void textView::Layout(const layout::Context& gtx, text::Shaper& shaper, const font::Font& font,
                      unit::Sp size) {
  text::Parameters p = params_;
  p.Locale = gtx.Locale;
  p.Font = font;
  p.PxPerEm = text::FromInt(gtx.Sp(size));
  // A single-line view lays out to kSingleLineWidth, so its text never wraps.
  p.MaxWidth = SingleLine ? kSingleLineWidth : gtx.Constraints.Max.X;
  p.MinWidth = gtx.Constraints.Min.X;
  p.Alignment = Alignment;
  p.Truncator = Truncator;
  p.MaxLines = MaxLines;
  p.WrapPolicy = WrapPolicy;
  p.LineHeight = text::FromInt(gtx.Sp(LineHeight));
  p.LineHeightScale = LineHeightScale;
  p.DisableSpaceTrim = DisableSpaceTrim;
  // Parameters are compared field by field, and the text is laid out again only when one of them,
  // the shaper or Mask differs from the last Layout.
  const bool changed = p.Locale.Language != params_.Locale.Language ||
                       p.Locale.Direction != params_.Locale.Direction ||
                       !(p.Font == params_.Font) || p.PxPerEm != params_.PxPerEm ||
                       p.MaxWidth != params_.MaxWidth || p.MinWidth != params_.MinWidth ||
                       p.Alignment != params_.Alignment || p.Truncator != params_.Truncator ||
                       p.MaxLines != params_.MaxLines || p.WrapPolicy != params_.WrapPolicy ||
                       p.LineHeight != params_.LineHeight ||
                       p.LineHeightScale != params_.LineHeightScale ||
                       p.DisableSpaceTrim != params_.DisableSpaceTrim;
  if (changed || shaper_ != &shaper || Mask != lastMask_) {
    params_ = p;
    shaper_ = &shaper;
    lastMask_ = Mask;
    invalidate();
  }
  makeValid();
  // The caret is half a dp wide but at least one pixel (Dp(1)=3 gives 1, 4 gives 2), and the view
  // is at least that wide, so an empty text still has room for the caret.
  const int caretWidth = std::max(gtx.Dp(unit::Dp(1)) / 2, 1);
  image::Point sz = dims_.Size;
  sz.X = std::max(sz.X, caretWidth);
  viewSize_ = gtx.Constraints.Constrain(sz);
}

void textView::makeValid() {
  if (!valid_) layoutText();
}

void textView::layoutText() {
  valid_ = true;
  const std::string txt = Text();
  std::string masked;
  if (Mask != 0) {
    // Read the view itself through the mask; a read failure ends the text
    // there, as it does for the shaper.
    seekCursor_ = 0;
    // maskReader reads the view through its own Read, which advances seekCursor_; that is why the
    // cursor is rewound before and after.
    maskReader_.Reset(this, Mask);
    for (bool end = false; !end;) {
      const size_t old = masked.size();
      masked.resize(old + 4096);
      const readResult r = maskReader_.Read(std::span<char>(masked).subspan(old));
      masked.resize(old + r.n);
      end = r.end;
    }
  }
  // Layout leaves the seek cursor at the start, masked or not.
  seekCursor_ = 0;
  const std::string& shown = Mask != 0 ? masked : txt;
  index_.reset();
  textIterator it;
  // An unbounded viewport makes processGlyph measure every glyph; layout stops at the first glyph
  // it refuses.
  it.viewport = {{0, 0}, {INT_MAX, INT_MAX}};
  it.maxLines = MaxLines;
  if (shaper_ != nullptr) {
    shaper_->LayoutString(params_, shown);
    while (auto g = shaper_->NextGlyph()) {
      if (!it.processGlyph(*g, true)) break;
      index_.Glyph(*g);
    }
  } else {
    // Without a shaper the index still counts runes.
    for (size_t i = 0, n = base::CountRunes(shown); i < n; i++) {
      text::Glyph g;
      g.Runes = 1;
      g.Flags = text::FlagClusterEnd;
      index_.Glyph(g);
    }
  }
  // Boundaries come from the unmasked text, because masking keeps the rune count.
  computeGraphemes(txt);
  dims_.Size = it.bounds.Size();
  // Dimensions measure the baseline up from the bottom, while the iterator measures it from the
  // top.
  dims_.Baseline = dims_.Size.Y - it.baseline;
}

// Splits the text into paragraphs after each newline, hands each one to ICU as UTF-16 and maps the
// break indices back to rune offsets. For "a", an astral rune, "\n", "b", the first paragraph
// gives runeAt [0,1,1,2,3] and breaks 1,3,4, so runes 1,2,3; the second adds 4 after its leading 3
// is dropped, giving 0,1,2,3,4.
void textView::computeGraphemes(const std::string& txt) {
  graphemes_.clear();
  const std::vector<char32_t> runes = base::DecodeUTF8(txt);
  size_t start = 0;
  int runeOffset = 0;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UBreakIterator, breakIteratorCloser> bi(
      ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
  std::vector<UChar> u16;
  std::vector<int> runeAt;  // UTF-16 index to rune index within the paragraph
  // The start == 0 test lets an empty text pass once, so it still gets boundary 0.
  while (start < runes.size() || start == 0) {
    size_t end = start;
    while (end < runes.size() && runes[end] != '\n') end++;
    if (end < runes.size()) end++;  // the newline belongs to its paragraph
    if (end == start) {
      // An empty paragraph at the end of the text ends the walk; an empty
      // text still has its one boundary.
      if (graphemes_.empty()) graphemes_.push_back(0);
      break;
    }
    u16.clear();
    runeAt.clear();
    for (size_t i = start; i < end; i++) {
      char32_t r = runes[i];
      // Both UTF-16 units of a surrogate pair map to the same rune.
      if (r >= 0x10000) {
        r -= 0x10000;
        u16.push_back(UChar(0xd800 + (r >> 10)));
        u16.push_back(UChar(0xdc00 + (r & 0x3ff)));
        runeAt.push_back(int(i - start));
        runeAt.push_back(int(i - start));
      } else {
        u16.push_back(UChar(r));
        runeAt.push_back(int(i - start));
      }
    }
    // ICU's last break is at u16.size(), and this entry maps it to the paragraph's rune length.
    runeAt.push_back(int(end - start));
    std::vector<int> bounds{runeOffset};
    if (bi && U_SUCCESS(status)) {
      UErrorCode st = U_ZERO_ERROR;
      ubrk_setText(bi.get(), u16.data(), int32_t(u16.size()), &st);
      if (U_SUCCESS(st)) {
        for (int32_t b = ubrk_next(bi.get()); b != UBRK_DONE; b = ubrk_next(bi.get())) {
          bounds.push_back(runeOffset + runeAt[b]);
        }
      }
    } else {
      // Without an ICU iterator, every rune is its own grapheme; start is already an absolute rune
      // offset here.
      for (size_t i = start + 1; i <= end; i++) bounds.push_back(int(i));
    }
    // Consecutive paragraphs share their joining boundary, so it is kept only once.
    if (!graphemes_.empty() && graphemes_.back() == bounds.front()) bounds.erase(bounds.begin());
    graphemes_.insert(graphemes_.end(), bounds.begin(), bounds.end());
    runeOffset += int(end - start);
    start = end;
  }
}

int textView::Len() {
  makeValid();
  // The last caret position's rune count, which also covers the shaperless layout.
  return index_.positions.empty() ? 0 : index_.positions.back().runes;
}

std::string textView::Text() const {
  std::string out;
  if (rr_ == nullptr) return out;
  out.resize(size_t(rr_->Size()));
  // The string is cut to the bytes actually read.
  out.resize(rr_->ReadAt(out, 0).n);
  return out;
}

std::string textView::SelectedText() {
  makeValid();
  const int a = std::min(caret_.start, caret_.end), b = std::max(caret_.start, caret_.end);
  // The selection's rune bounds become byte offsets through the checkpoint cache.
  const int64_t from = runeOffset(a), to = runeOffset(b);
  std::string out(size_t(to - from), '\0');
  if (rr_ != nullptr && !out.empty()) {
    out.resize(rr_->ReadAt(out, from).n);
  }
  return out;
}

std::pair<char32_t, int> textView::ReadRuneAt(int64_t off) const {
  char buf[4];
  if (rr_ == nullptr) return {0, 0};
  const size_t n = rr_->ReadAt(buf, off).n;
  return decodeRune(buf, n);
}

std::pair<char32_t, int> textView::ReadRuneBefore(int64_t off) const {
  if (rr_ == nullptr || off <= 0) return {0, 0};
  const int64_t from = std::max<int64_t>(0, off - 4);
  char buf[4];
  const size_t n = rr_->ReadAt(std::span<char>(buf, size_t(off - from)), from).n;
  // The last rune of the bytes read: try the longest suffix that decodes
  // as one whole rune.
  for (size_t k = std::min<size_t>(n, 4); k > 1; k--) {
    auto [r, len] = decodeRune(buf + n - k, k);
    if (size_t(len) == k && r != base::kReplacementRune) return {r, len};
  }
  if (n == 0) return {0, 0};
  // Otherwise the last byte alone is decoded as the rune.
  auto [r, len] = decodeRune(buf + n - 1, 1);
  return {r, len};
}

readResult textView::Read(std::span<char> buf) {
  if (rr_ == nullptr) return {0, true, {}};
  readResult r = rr_->ReadAt(buf, seekCursor_);
  seekCursor_ += int64_t(r.n);
  return r;
}

base::Error textView::WriteTo(std::string& w) {
  // The cursor is left at the end of the text.
  seekCursor_ = 0;
  for (;;) {
    const size_t old = w.size();
    w.resize(old + 4096);
    readResult r = Read(std::span<char>(w).subspan(old));
    w.resize(old + r.n);
    if (r.err) return r.err;
    if (r.end) return {};
  }
}

int64_t textView::Seek(int64_t offset, int whence) {
  const int64_t size = rr_ == nullptr ? 0 : rr_->Size();
  switch (whence) {
    case 0:
      seekCursor_ = offset;
      break;
    case 1:
      seekCursor_ += offset;
      break;
    // Any whence other than 0 or 1 counts from the end; the result is not clamped, so a later Read
    // passes it unchanged to ReadAt.
    default:
      seekCursor_ = size + offset;
      break;
  }
  return seekCursor_;
}

int64_t textView::runeOffset(int r) {
  if (offIndex_.empty()) offIndex_.push_back({0, 0});
  // The entry with the largest rune offset below r.
  auto it = std::lower_bound(offIndex_.begin(), offIndex_.end(), r,
                             [](const offEntry& e, int r) { return e.runes < r; });
  // lower_bound finds the first checkpoint at or above r, so stepping back gives the last one
  // below r, or the first entry.
  if (it != offIndex_.begin()) --it;
  int runes = it->runes;
  int64_t bytes = it->bytes;
  const int64_t size = rr_ == nullptr ? 0 : rr_->Size();
  // Stops at the end of the source, so a rune offset past the text gives the source's size.
  while (runes < r && bytes < size) {
    auto [rn, n] = ReadRuneAt(bytes);
    (void)rn;
    if (n == 0) break;
    bytes += n;
    runes++;
    // Checkpoints are added at runes 49, 99, 149 and so on, and only past the last one so the
    // cache stays sorted: a walk from 0 to 120 adds 49 and 99.
    if (runes > offIndex_.back().runes && runes % 50 == 49) offIndex_.push_back({runes, bytes});
  }
  return bytes;
}

int textView::moveByGraphemes(int r, int n) {
  if (graphemes_.empty()) return r;
  // This is the first boundary at or after r, so n=0 rounds up. With boundaries 0,1,3,4 and r=2,
  // n=0 gives 3 and n=-1 gives 1; the index is clamped to the first and last boundary.
  const auto it = std::lower_bound(graphemes_.begin(), graphemes_.end(), r);
  int64_t idx = (it - graphemes_.begin()) + int64_t(n);
  idx = std::clamp<int64_t>(idx, 0, int64_t(graphemes_.size()) - 1);
  return index_.closestToRune(graphemes_[size_t(idx)]).runes;
}

std::pair<combinedPos, bool> textView::closestToXYGraphemes(Fixed x, int y) const {
  auto [pos, beyond] = index_.closestToXY(x, y);
  // A position beyond its line's end is returned as it is, so MoveLines can step back from it.
  if (beyond || graphemes_.empty()) return {pos, beyond};
  const auto it = std::lower_bound(graphemes_.begin(), graphemes_.end(), pos.runes);
  if (it == graphemes_.end()) return {pos, false};
  const int b = *it;
  int c;
  // A position inside a grapheme is compared with the boundaries on both sides of it; a position
  // on a boundary is compared with the next boundary. Whichever boundary has the nearer x wins.
  if (pos.runes < b) {
    if (it == graphemes_.begin()) return {index_.closestToRune(b), false};
    c = *(it - 1);
  } else {
    if (it + 1 == graphemes_.end()) return {index_.closestToRune(b), false};
    c = *(it + 1);
  }
  const combinedPos pb = index_.closestToRune(b), pc = index_.closestToRune(c);
  if (std::abs(int64_t(pc.x) - x) < std::abs(int64_t(pb.x) - x)) return {pc, false};
  return {pb, false};
}

void textView::SetCaret(int start, int end) {
  makeValid();
  // Each end is snapped to an indexed position and then rounded up to a grapheme boundary.
  caret_.start = moveByGraphemes(index_.closestToRune(start).runes, 0);
  caret_.end = moveByGraphemes(index_.closestToRune(end).runes, 0);
}

void textView::MoveCaret(int startDelta, int endDelta) {
  makeValid();
  // A horizontal move forgets the column kept for vertical moves.
  caret_.xoff = 0;
  caret_.start = moveByGraphemes(caret_.start, startDelta);
  caret_.end = moveByGraphemes(caret_.end, endDelta);
}

void textView::MoveCoord(image::Point pos) {
  makeValid();
  // Pixels plus the scroll offset become 26.6: X 10 with a scroll of 5 gives 960. Only start
  // moves, so a drag extends the selection.
  const Fixed x = clamp32((int64_t(pos.X) + scrollOff_.X) * 64);
  caret_.start = closestToXYGraphemes(x, clamp32(int64_t(pos.Y) + scrollOff_.Y)).first.runes;
  caret_.xoff = 0;
}

void textView::MoveLines(int distance, selectionAction action) {
  makeValid();
  const combinedPos from = index_.closestToRune(caret_.start);
  // xoff is the gap between the x aimed at and where the caret last landed, so moving through a
  // short line keeps the column for the lines after it.
  const Fixed x = clamp32(int64_t(from.x) + caret_.xoff);
  const int line = clamp32(int64_t(from.lineCol.line) + distance);
  const combinedPos target = index_.closestToLineCol(line, 0);
  auto [pos, beyond] = closestToXYGraphemes(x, target.y);
  int runes = pos.runes;
  // beyond means the nearest spot was past the line's end, which gives the next line's first
  // position; one rune back is the end of the target line.
  if (beyond && runes > 0) runes--;
  caret_.start = runes;
  caret_.xoff = clamp32(int64_t(x) - pos.x);
  apply(action);
}

void textView::MovePages(int pages, selectionAction action) {
  makeValid();
  const combinedPos from = index_.closestToRune(caret_.start);
  const Fixed x = clamp32(int64_t(from.x) + caret_.xoff);
  // The target y moves by whole view heights from the caret's baseline.
  const int y = clamp32(from.y + int64_t(pages) * viewSize_.Y);
  const combinedPos pos = closestToXYGraphemes(x, y).first;
  caret_.start = pos.runes;
  caret_.xoff = clamp32(int64_t(x) - pos.x);
  apply(action);
}

void textView::MoveLineStart(selectionAction action) {
  makeValid();
  const combinedPos from = index_.closestToRune(caret_.start);
  const combinedPos pos = index_.closestToLineCol(from.lineCol.line, 0);
  caret_.start = moveByGraphemes(pos.runes, 0);
  // With xoff = -x, from.x + xoff is 0 on the next vertical move, so it aims at the left edge.
  caret_.xoff = -pos.x;
  apply(action);
}

void textView::MoveLineEnd(selectionAction action) {
  makeValid();
  const combinedPos from = index_.closestToRune(caret_.start);
  const combinedPos pos = index_.closestToLineCol(from.lineCol.line, INT_MAX);
  caret_.start = moveByGraphemes(pos.runes, 0);
  // The maximum width in 26.6 can pass 32 bits (a single-line view's width).
  caret_.xoff = clamp32(int64_t(params_.MaxWidth) * 64 - pos.x);
  apply(action);
}

void textView::MoveWord(int distance, selectionAction action) {
  makeValid();
  if (distance == 0) return;
  const int words = std::abs(distance);
  const int dir = distance > 0 ? 1 : -1;
  const int len = Len();
  int caret = caret_.start;
  // Either end of the text stops the scan, whichever way it moves.
  auto atEnd = [&] { return caret == 0 || caret == len; };
  auto next = [&]() -> char32_t {
    const int64_t off = runeOffset(caret);
    // Forward scans read the rune after the caret; backward scans read the one before it.
    return dir > 0 ? ReadRuneAt(off).first : ReadRuneBefore(off).first;
  };
  auto space = [](char32_t r) { return u_isUWhiteSpace(UChar32(r)) != 0; };
  for (int i = 0; i < words; i++) {
    // Each word skips the spaces, takes one grapheme step and then skips the non-spaces up to the
    // next space.
    for (char32_t r = next(); space(r) && !atEnd(); r = next()) caret = moveByGraphemes(caret, dir);
    caret = moveByGraphemes(caret, dir);
    for (char32_t r = next(); !space(r) && !atEnd(); r = next())
      caret = moveByGraphemes(caret, dir);
  }
  caret_.start = moveByGraphemes(caret, 0);
  apply(action);
}

void textView::PaintSelection(const layout::Context& gtx, const op::CallOp& material) {
  makeValid();
  op::Ops& o = *gtx.Ops;
  op::clip::Stack c = op::clip::Rect(image::Point{}, viewSize_).Push(o);
  regions_.clear();
  // locate returns rectangles relative to the viewport, which match the clip pushed above.
  index_.locate({scrollOff_, scrollOff_.Add(viewSize_)}, caret_.start, caret_.end, regions_);
  for (const Region& r : regions_) {
    // Each rectangle is clipped on its own, so the material paints only inside it.
    op::clip::Stack rc = op::clip::Rect(r.Bounds).Push(o);
    material.Add(o);
    op::paint::PaintOp{}.Add(o);
    rc.Pop();
  }
  c.Pop();
}

void textView::PaintText(const layout::Context& gtx, const op::CallOp& material) {
  makeValid();
  op::Ops& o = *gtx.Ops;
  op::MacroOp m = op::Record(o);
  const image::Rectangle viewport{scrollOff_, scrollOff_.Add(viewSize_)};
  size_t start = 0;
  for (const lineInfo& l : index_.lines) {
    // Glyphs of lines wholly above the viewport are skipped by summing their glyph counts, up to
    // the first line whose bottom reaches the top.
    if (l.yOff + text::Ceil(l.descent) >= viewport.Min.Y) break;
    start += size_t(l.glyphs);
  }
  textIterator it;
  it.viewport = viewport;
  it.material = material;
  textIterator::Batch batch;
  size_t n = 0;
  if (shaper_ != nullptr) {
    for (size_t i = start; i < index_.glyphs.size(); i++) {
      // paintGlyph returning false ends the painting.
      if (!it.paintGlyph(gtx, *shaper_, index_.glyphs[i], batch, n)) break;
    }
  }
  const op::CallOp call = m.Stop();
  // The clip is widened by the iterator's overhang, so glyph parts reaching past the view's edges
  // are kept.
  op::clip::Stack c = op::clip::Rect(it.overhang.Min, viewSize_.Add(it.overhang.Max)).Push(o);
  call.Add(o);
  c.Pop();
}

}  // namespace toolkit::widget
