// The line wrapper: greedy breaking at ICU's line break opportunities
// (UAX #14), or at grapheme boundaries (UAX #29) when a word must be split
// or the policy asks for it, with a line limit and a truncator, and the
// visual order of each line's runs (UAX #9 L2).
#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <algorithm>

#include "toolkit/text/platform.h"

namespace toolkit::text::platform {

LineWrapper::LineWrapper() {
  UErrorCode err = U_ZERO_ERROR;
  lineBreaks_ = ubrk_open(UBRK_LINE, "", nullptr, 0, &err);
  err = U_ZERO_ERROR;
  graphemeBreaks_ = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &err);
}

LineWrapper::~LineWrapper() {
  if (lineBreaks_) ubrk_close(lineBreaks_);
  if (graphemeBreaks_) ubrk_close(graphemeBreaks_);
}

// The cluster indices at which the iterator allows a break, in increasing
// order, each a cluster boundary after the first cluster.
void LineWrapper::computeBreaks(UBreakIterator* it, std::span<const char32_t> text,
                                std::vector<int>* out) {
  out->clear();
  if (u16_.empty()) {
    for (char32_t r : text) {
      if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
      if (r >= 0x10000) {
        u16_.push_back(U16_LEAD(r));
        u16_.push_back(U16_TRAIL(r));
      } else {
        u16_.push_back(static_cast<UChar>(r));
      }
    }
    runeAt_.clear();
    for (size_t i = 0, rune = 0; i <= u16_.size(); i++) {
      runeAt_.push_back(static_cast<int>(rune));
      if (i < u16_.size() && !U16_IS_LEAD(u16_[i])) rune++;
    }
  }
  if (it == nullptr) {
    // Without ICU's iterators every cluster boundary is a break.
    for (size_t k = 1; k <= clusters_.size(); k++) out->push_back(static_cast<int>(k));
    return;
  }
  UErrorCode err = U_ZERO_ERROR;
  ubrk_setText(it, u16_.data(), static_cast<int32_t>(u16_.size()), &err);
  for (int32_t p = ubrk_following(it, 0); p != UBRK_DONE; p = ubrk_next(it)) {
    int rune = runeAt_[p];
    int k = rune == static_cast<int>(text.size()) ? static_cast<int>(clusters_.size())
                                                  : clusterAt_[rune];
    if (k > 0 && (out->empty() || out->back() < k)) out->push_back(k);
  }
  if (out->empty() || out->back() != static_cast<int>(clusters_.size())) {
    out->push_back(static_cast<int>(clusters_.size()));
  }
}

Fixed LineWrapper::fit(int ka, int kb) const {
  return width_[std::max(solidEnd_[kb], ka)] - width_[ka];
}

int LineWrapper::WrapParagraph(const WrapConfig& config, Fixed maxWidth,
                               std::span<const char32_t> text, const std::vector<Output>& runs,
                               std::vector<std::vector<Output>>* lines) {
  const int n = static_cast<int>(text.size());
  // Clusters in logical order. A run's glyphs are left to right on screen,
  // so a right-to-left run's clusters come out backwards.
  clusters_.clear();
  width_.assign(1, 0);
  std::vector<Fixed> advances;
  for (const Output& run : runs) {
    size_t first = clusters_.size();
    const auto& gs = run.Glyphs;
    for (size_t i = 0; i < gs.size();) {
      size_t j = i;
      Fixed adv = 0;
      while (j < gs.size() && gs[j].ClusterIndex == gs[i].ClusterIndex) adv += gs[j++].XAdvance;
      int start = gs[i].ClusterIndex;
      clusters_.push_back({start, gs[i].RuneCount, start < n && u_isUWhiteSpace(text[start])});
      advances.push_back(adv);
      i = j;
    }
    if (run.RTL) {
      std::reverse(clusters_.begin() + first, clusters_.end());
      std::reverse(advances.begin() + first, advances.end());
    }
  }
  const int clusterCount = static_cast<int>(clusters_.size());
  solidEnd_.assign(1, 0);
  for (int k = 0; k < clusterCount; k++) {
    width_.push_back(width_.back() + advances[k]);
    solidEnd_.push_back(clusters_[k].space ? solidEnd_.back() : k + 1);
  }
  clusterAt_.assign(n + 1, -1);
  for (int k = 0; k < clusterCount; k++) {
    if (clusters_[k].start >= 0 && clusters_[k].start <= n) clusterAt_[clusters_[k].start] = k;
  }
  clusterAt_[n] = clusterCount;
  u16_.clear();
  bool haveLine = false, haveGrapheme = false;
  auto lineCands = [&]() -> const std::vector<int>& {
    if (!haveLine) computeBreaks(lineBreaks_, text, &lineCands_), haveLine = true;
    return lineCands_;
  };
  auto graphemeCands = [&]() -> const std::vector<int>& {
    if (!haveGrapheme) computeBreaks(graphemeBreaks_, text, &graphemeCands_), haveGrapheme = true;
    return graphemeCands_;
  };

  // Greedy breaking. A line takes the farthest opportunity that fits; a
  // word wider than the line is split between graphemes (unless the policy
  // forbids it), and a line always takes at least one cluster.
  ranges_.clear();
  for (int ka = 0; ka < clusterCount;) {
    if (fit(ka, clusterCount) <= maxWidth) {
      ranges_.push_back({ka, clusterCount});
      break;
    }
    const std::vector<int>& cands =
        config.BreakPolicy == WrapAnyGrapheme ? graphemeCands() : lineCands();
    auto it = std::upper_bound(cands.begin(), cands.end(), ka);
    int best = -1;
    int firstAfter = it == cands.end() ? clusterCount : *it;
    for (; it != cands.end() && fit(ka, *it) <= maxWidth; ++it) best = *it;
    if (best < 0 && config.BreakPolicy == WrapWordsOnly) best = firstAfter;
    if (best < 0) {
      const std::vector<int>& g = graphemeCands();
      auto gi = std::upper_bound(g.begin(), g.end(), ka);
      best = gi == g.end() ? clusterCount : *gi;
      for (; gi != g.end() && *gi <= firstAfter && fit(ka, *gi) <= maxWidth; ++gi) best = *gi;
    }
    ranges_.push_back({ka, best});
    ka = best;
  }
  if (ranges_.empty()) ranges_.push_back({0, 0});

  // The line limit. The last kept line gives up clusters at its end until
  // the truncator fits beside it, and the whitespace before the cut.
  int truncated = 0;
  int limit = config.TruncateAfterLines;
  int lineCount = static_cast<int>(ranges_.size());
  bool truncate = limit > 0 && config.Truncator != nullptr &&
                  (lineCount > limit || (config.TextContinues && lineCount == limit));
  if (truncate) {
    ranges_.resize(limit);
    auto& last = ranges_.back();
    Fixed room = maxWidth - config.Truncator->Advance;
    int cut = last.first;
    if (fit(last.first, last.second) <= room) {
      cut = last.second;
    } else {
      const std::vector<int>& g = graphemeCands();
      for (auto gi = std::upper_bound(g.begin(), g.end(), last.first);
           gi != g.end() && *gi <= last.second && fit(last.first, *gi) <= room; ++gi) {
        cut = *gi;
      }
    }
    while (cut > last.first && clusters_[cut - 1].space) cut--;
    last.second = cut;
    for (int k = cut; k < clusterCount; k++) truncated += clusters_[k].count;
  }

  lines->resize(ranges_.size());
  for (size_t i = 0; i < ranges_.size(); i++) {
    bool last = i + 1 == ranges_.size();
    emitLine(config, text, runs, ranges_[i].first, ranges_[i].second, truncate && last,
             &(*lines)[i]);
  }
  return truncated;
}

void LineWrapper::emitLine(const WrapConfig& config, std::span<const char32_t> text,
                           const std::vector<Output>& runs, int ka, int kb, bool truncated,
                           std::vector<Output>* out) {
  out->clear();
  // The runes of the line; clusters are contiguous in logical order.
  int ra =
      ka < static_cast<int>(clusters_.size()) ? clusters_[ka].start : static_cast<int>(text.size());
  int rb =
      kb < static_cast<int>(clusters_.size()) ? clusters_[kb].start : static_cast<int>(text.size());
  if (kb <= ka) ra = rb = ka < static_cast<int>(clusters_.size()) ? clusters_[ka].start : rb;
  // Trailing whitespace of the line takes no room unless trimming is off
  // (a truncated line has lost it already).
  int trimFrom = rb;
  if (!config.DisableTrailingWhitespaceTrim && !truncated && kb > ka) {
    int k0 = std::max(ka, solidEnd_[kb]);
    if (k0 < kb) trimFrom = clusters_[k0].start;
  }
  // Only the runs and glyphs that the line reaches are visited, so that
  // wrapping a paragraph stays linear in its length: runs are in logical
  // order, and a run's clusters are monotone (increasing left to right, or
  // decreasing for a right-to-left run).
  auto firstRun = std::partition_point(runs.begin(), runs.end(),
                                       [&](const Output& r) { return r.RunEnd <= ra; });
  if (runs.size() == 1) firstRun = runs.begin();
  for (auto ri = firstRun; ri != runs.end(); ++ri) {
    const Output& run = *ri;
    if (run.RunStart >= rb && ri != runs.begin()) break;
    int s = std::max(ra, run.RunStart), e = std::min(rb, run.RunEnd);
    // An empty paragraph keeps its one empty run for the line metrics, unless
    // a truncator takes its place.
    bool emptyParagraph = run.RunStart == run.RunEnd && runs.size() == 1 && !truncated;
    if (s >= e && !emptyParagraph) continue;
    Output& o = out->emplace_back();
    o.Size = run.Size;
    o.LineBounds = run.LineBounds;
    o.RTL = run.RTL;
    o.Level = run.Level;
    o.Face = run.Face;
    o.RunStart = emptyParagraph ? run.RunStart : s;
    o.RunEnd = emptyParagraph ? run.RunEnd : e;
    const auto& gs = run.Glyphs;
    auto from = gs.begin(), to = gs.end();
    if (run.RTL) {
      from = std::partition_point(gs.begin(), gs.end(),
                                  [&](const Glyph& g) { return g.ClusterIndex >= e; });
      to =
          std::partition_point(from, gs.end(), [&](const Glyph& g) { return g.ClusterIndex >= s; });
    } else {
      from = std::partition_point(gs.begin(), gs.end(),
                                  [&](const Glyph& g) { return g.ClusterIndex < s; });
      to = std::partition_point(from, gs.end(), [&](const Glyph& g) { return g.ClusterIndex < e; });
    }
    o.Glyphs.reserve(to - from);
    for (auto gi = from; gi != to; ++gi) {
      Glyph& c = o.Glyphs.emplace_back(*gi);
      if (gi->ClusterIndex >= trimFrom) c.XAdvance = 0;
      o.Advance += c.XAdvance;
    }
  }
  if (out->empty() && !runs.empty() && !truncated) {
    // A line always holds a run; one that no run reaches (a paragraph shaped
    // to no glyphs) keeps the metrics of the first.
    Output& o = out->emplace_back();
    o.Size = runs[0].Size;
    o.LineBounds = runs[0].LineBounds;
    o.Face = runs[0].Face;
    o.RunStart = o.RunEnd = ra;
  }
  if (truncated) {
    Output& t = out->emplace_back(*config.Truncator);
    t.RunStart = t.RunEnd = rb;
    // The truncator stands at the cut: at the paragraph's level, or at the
    // level of the right-to-left text it cuts.
    t.Level = config.RTL ? 1 : 0;
    if (out->size() > 1 && ((*out)[out->size() - 2].Level & 1))
      t.Level = (*out)[out->size() - 2].Level;
  }
  // UAX #9 L2: reverse every sequence at or above each odd level.
  levels_.clear();
  for (const Output& o : *out) levels_.push_back(o.Level);
  visual_.resize(levels_.size());
  ubidi_reorderLogical(levels_.data(), static_cast<int32_t>(levels_.size()), visual_.data());
  for (size_t i = 0; i < out->size(); i++) (*out)[i].VisualIndex = visual_[i];
}

}  // namespace toolkit::text::platform
