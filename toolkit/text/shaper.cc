/*
 * Lays text out and hands it out glyph by glyph, and turns glyph runs into cached outline paths
 * and bitmap ops. layoutText cuts the input into paragraphs at each newline, from a string or
 * through a buffered reader. Each paragraph is laid out by layoutParagraph, whose results an LRU
 * keeps, keyed by the paragraph and its parameters. NextGlyph then walks the gathered lines,
 * placing each glyph and flagging run, line, cluster and paragraph ends. A lone paragraph's lines
 * are read in place from its cache entry, so they are copied out before any further layout.
 */
#include "toolkit/text/shaper.h"

#include <algorithm>
#include <atomic>
#include <functional>

#include "base/utf8.h"
#include "toolkit/text/shaper_impl.h"

namespace toolkit::text {

ShaperOption WithCollection(std::vector<font::FontFace> collection) {
  ShaperOption o;
  o.collection = std::move(collection);
  return o;
}

ShaperOption NoSystemFonts() {
  ShaperOption o;
  o.noSystemFonts = true;
  return o;
}

Shaper::Shaper() = default;
Shaper::~Shaper() = default;
Shaper::Shaper(Shaper&&) noexcept = default;
Shaper& Shaper::operator=(Shaper&&) noexcept = default;

// Options apply in order: noSystemFonts cannot be undone by a later option, and the last option
// carrying a collection wins.
Shaper NewShaper(std::initializer_list<ShaperOption> options) {
  Shaper s;
  for (const ShaperOption& o : options) {
    if (o.noSystemFonts) s.config_.disableSystemFonts = true;
    if (o.collection) s.config_.collection = *o.collection;
  }
  s.init();
  return s;
}

// Runs only once. NewShaper calls it, and so does each public entry point, so a
// default-constructed Shaper builds its implementation on first use. The cache bounds limit the
// byte estimates passed to Put, on top of the entry limit.
void Shaper::init() {
  if (initialized_) return;
  initialized_ = true;
  shaper_ = std::make_unique<shaperImpl>(!config_.disableSystemFonts, config_.collection);
  layoutCache_.SetMaxSize(kLayoutCacheBytes);
  pathCache_.cache.SetMaxSize(kPathCacheBytes);
}

size_t Shaper::layoutKeyHash::operator()(const layoutKey& k) const {
  size_t h = std::hash<std::string>()(k.str);
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(static_cast<size_t>(k.ppem));
  mix(static_cast<size_t>(k.maxWidth) << 32 | static_cast<uint32_t>(k.minWidth));
  mix(static_cast<size_t>(k.maxLines));
  mix(std::hash<std::string>()(k.truncator));
  mix(std::hash<std::string>()(k.font.Typeface));
  mix(static_cast<size_t>(k.font.Weight) << 8 | static_cast<size_t>(k.font.Style));
  mix(static_cast<size_t>(k.direction) | size_t(k.forceTruncate) << 8 | size_t(k.wrapPolicy) << 16 |
      size_t(k.disableSpaceTrim) << 24);
  return h;
}

void Shaper::bufferedReader::Reset(Reader* r) {
  r_ = r;
  if (buf_.empty()) buf_.resize(4096);
  pos_ = len_ = 0;
  end_ = false;
}

// Refills the buffer whenever it is drained. A read that returns nothing without signalling the
// end is retried. Once end_ is set, the bytes already read are still served before false.
bool Shaper::bufferedReader::ReadByte(char* b) {
  while (pos_ >= len_) {
    if (end_ || r_ == nullptr) return false;
    pos_ = 0;
    len_ = r_->Read(std::span<char>(buf_.data(), buf_.size()), &end_);
    if (len_ == 0 && !end_) continue;
  }
  *b = buf_[pos_++];
  return true;
}

// Zero until init has built the implementation.
size_t Shaper::BitmapCacheBytes() const { return shaper_ ? shaper_->bitmapCacheBytes() : 0; }

void Shaper::LayoutString(const Parameters& params, std::string_view text) {
  layoutText(params, text, nullptr);
}

void Shaper::Layout(const Parameters& params, Reader* r) { layoutText(params, {}, r); }

// Fills the reused key_ in place and answers from the cache when it can. The returned reference
// points into the cache entry and stays valid only until the next Put on layoutCache_, that is,
// the next miss.
const document& Shaper::layoutParagraph(const Parameters& params, std::string_view text) {
  key_.ppem = params.PxPerEm;
  key_.maxWidth = params.MaxWidth;
  key_.minWidth = params.MinWidth;
  key_.maxLines = params.MaxLines;
  key_.str.assign(text);
  key_.truncator = params.Truncator;
  key_.language = params.Locale.Language;
  key_.direction = params.Locale.Direction;
  key_.font = params.Font;
  key_.forceTruncate = params.forceTruncate;
  key_.wrapPolicy = params.WrapPolicy;
  key_.lineHeight = params.LineHeight;
  key_.lineHeightScale = params.LineHeightScale;
  key_.disableSpaceTrim = params.DisableSpaceTrim;
  if (document* d = layoutCache_.Get(key_)) return *d;
  layoutMisses_++;
  runes_.clear();
  for (std::string_view rest = text; !rest.empty();) {
    base::DecodedRune d = base::DecodeRune(rest);
    runes_.push_back(d.rune);
    rest.remove_prefix(size_t(d.size));
  }
  document d = shaper_->LayoutRunes(runes_, params);
  // An estimate of the entry's heap use, taken from the vectors' capacities and summed by the
  // cache against kLayoutCacheBytes.
  size_t size = sizeof(layoutKey) + key_.str.capacity() + sizeof(document) +
                d.lines.capacity() * sizeof(line);
  for (const line& l : d.lines) {
    size += l.runs.capacity() * sizeof(runLayout) + l.visualOrder.capacity() * sizeof(int);
    for (const runLayout& run : l.runs) size += run.Glyphs.capacity() * sizeof(glyph);
  }
  return layoutCache_.Put(key_, std::move(d), size);
}

void Shaper::recycleLines() {
  // Last line first, so that appendLines takes them back in their old order
  // and the same text laid out again finds every vector large enough.
  for (auto l = txt_.lines.rbegin(); l != txt_.lines.rend(); ++l) {
    spareLines_.push_back(std::move(*l));
  }
  txt_.lines.clear();
}

// Takes a spare line when one is left and assigns into it; otherwise it copies the line in.
void Shaper::appendLines(const std::vector<line>& lines) {
  for (const line& l : lines) {
    if (spareLines_.empty()) {
      txt_.lines.push_back(l);
      continue;
    }
    txt_.lines.push_back(std::move(spareLines_.back()));
    spareLines_.pop_back();
    txt_.lines.back() = l;
  }
}

// Recomputes every line's baseline from the top. The first sits at its ascent rounded up, and each
// next one at the previous baseline plus its own line height rounded. With an ascent of 12.3 and
// line heights of 15.6, the baselines are 13, 29 and 45.
void Shaper::appendParagraph(const document& d) {
  appendLines(d.lines);
  for (size_t i = 0; i < txt_.lines.size(); i++) {
    line& l = txt_.lines[i];
    l.yOffset = i == 0 ? Ceil(l.ascent) : txt_.lines[i - 1].yOffset + Round(l.lineHeight);
  }
}

void Shaper::layoutText(const Parameters& params, std::string_view str, Reader* r) {
  // A size outside [0, kMaxPxPerEm] is clamped in a copy of the parameters and laid out again, so
  // the rest of the method sees only sizes in range.
  if (params.PxPerEm < 0 || params.PxPerEm > kMaxPxPerEm) {
    Parameters p = params;
    p.PxPerEm = std::clamp(p.PxPerEm, 0, kMaxPxPerEm);
    layoutText(p, str, r);
    return;
  }
  init();
  line_ = run_ = glyph_ = 0;
  advance_ = 0;
  done_ = false;
  brokeParagraph_ = false;
  recycleLines();
  cached_ = nullptr;
  txt_.alignWidth = 0;
  txt_.unreadRuneCount = 0;
  txt_.alignment = params.Alignment;
  const bool limited = params.MaxLines > 0;
  int budget = params.MaxLines;
  bool first = true;

  auto add = [&](const document& d) {
    if (first) {
      // The one paragraph so far is read from the cache in place.
      cached_ = &d.lines;
      first = false;
    } else {
      appendParagraph(d);
    }
    txt_.alignWidth = std::max(txt_.alignWidth, d.alignWidth);
  };

  // Empty input still lays out one empty paragraph, without forced truncation, so that NextGlyph
  // can report that line's metrics.
  if (r == nullptr && str.empty()) {
    Parameters p = params;
    p.forceTruncate = false;
    add(layoutParagraph(p, {}));
    return;
  }
  if (r != nullptr) reader_.Reset(r);
  for (bool ended = false; !ended;) {
    std::string_view para;
    // A paragraph keeps its newline. For "ab\ncd" the string gives "ab\n" and then "cd", and the
    // last one ends the loop.
    if (r == nullptr) {
      size_t nl = str.find('\n');
      if (nl == std::string_view::npos) {
        para = str;
        str = {};
        ended = true;
      } else {
        para = str.substr(0, nl + 1);
        str.remove_prefix(nl + 1);
        ended = str.empty();
      }
    } else {
      paragraph_.clear();
      char b;
      bool newline = false;
      while (reader_.ReadByte(&b)) {
        paragraph_.push_back(b);
        if (b == '\n') {
          newline = true;
          break;
        }
      }
      // After a newline, one byte is read ahead and put back. Only when that byte exists does
      // another paragraph follow, so a trailing newline ends the text.
      if (!newline || !reader_.ReadByte(&b)) {
        ended = true;
      } else {
        reader_.UnreadByte();
      }
      para = paragraph_;
    }
    // An empty paragraph is laid out only when it is the first, so an empty reader still yields
    // the metrics glyph.
    if (para.empty() && !first) break;
    if (cached_ != nullptr) {
      // A second paragraph: the first one's lines move out of the cache
      // entry, which the coming layout may evict.
      appendLines(*cached_);
      cached_ = nullptr;
    }
    Parameters p = params;
    // Truncation is forced only when lines are limited and more text follows, and each paragraph
    // may use only the lines left. With MaxLines 3 and a first paragraph of 2 lines, the second
    // paragraph gets 1.
    p.forceTruncate = !ended && limited;
    p.MaxLines = budget;
    const document& d = layoutParagraph(p, para);
    int count = static_cast<int>(d.lines.size());
    add(d);
    if (limited) {
      budget -= count;
      // Once the budget is spent with text left, that text is only counted and reading stops.
      // NextGlyph adds the count to the truncator's cluster.
      if (budget <= 0 && !ended) {
        if (r == nullptr) {
          txt_.unreadRuneCount = static_cast<int>(base::CountRunes(str));
        } else {
          std::string rest;
          char b;
          while (reader_.ReadByte(&b)) rest.push_back(b);
          txt_.unreadRuneCount = static_cast<int>(base::CountRunes(rest));
        }
        ended = true;
      }
    }
  }
}

// Moves past exhausted runs and lines, and returns one placed glyph per call. After the last line
// it returns the pending paragraph-start glyph, if there is one, and then nothing.
std::optional<Glyph> Shaper::NextGlyph() {
  init();
  if (done_) return std::nullopt;
  const std::vector<line>& lines = cached_ != nullptr ? *cached_ : txt_.lines;
  for (;;) {
    if (line_ >= lines.size()) {
      done_ = true;
      if (brokeParagraph_) {
        brokeParagraph_ = false;
        return pararagraphStart_;
      }
      return std::nullopt;
    }
    const line& l = lines[line_];
    if (run_ >= l.runs.size()) {
      line_++;
      run_ = glyph_ = 0;
      advance_ = 0;
      continue;
    }
    const runLayout& run = l.runs[run_];
    const Fixed align = Align(txt_.alignment, l.direction, l.width, txt_.alignWidth);
    if (line_ == 0 && run_ == 0 && run.Glyphs.empty()) {
      // The whole text is empty: one glyph carries the line's metrics.
      done_ = true;
      Glyph g;
      g.X = align;
      g.Y = l.yOffset;
      g.Ascent = l.ascent;
      g.Descent = l.descent;
      g.Flags = FlagLineEnd | FlagRunEnd | FlagClusterEnd;
      return g;
    }
    if (glyph_ >= run.Glyphs.size()) {
      run_++;
      glyph_ = 0;
      advance_ = 0;
      continue;
    }
    // A right-to-left run is walked from its last stored glyph to its first. Each glyph's x is the
    // run's advance minus the advances walked so far, its own included. In a run 30 wide of three
    // glyphs 10 wide, the first glyph returned sits at 20 and the next at 10.
    const bool rtl = io::system::Progression(run.Direction);
    const size_t n = run.Glyphs.size();
    const size_t idx = rtl ? n - 1 - glyph_ : glyph_;
    const glyph& g = run.Glyphs[idx];
    if (rtl) advance_ += g.advance;
    Fixed runOffset = rtl ? run.Advance - advance_ : advance_;
    Glyph out;
    out.ID = g.id;
    out.X = align + run.X + runOffset;
    out.Y = l.yOffset;
    out.Advance = g.advance;
    out.Ascent = l.ascent;
    out.Descent = l.descent;
    out.Offset = {g.xOffset, g.yOffset};
    out.Bounds = g.bounds;
    if (!rtl) advance_ += g.advance;
    glyph_++;

    Flags flags = Flags(0);
    if (run.truncator) flags |= FlagTruncator;
    const bool endOfRun = glyph_ == n;
    bool endOfText = false;
    if (endOfRun) {
      flags |= FlagRunEnd;
      if (run_ + 1 == l.runs.size()) {
        flags |= FlagLineEnd;
        endOfText = line_ + 1 == lines.size();
      }
    }
    // A glyph ends a cluster when the next one returned belongs to another cluster. A truncator
    // run counts as one cluster, ending at its last glyph.
    bool endOfCluster = endOfRun;
    if (!endOfRun && !run.truncator) {
      const glyph& next = run.Glyphs[rtl ? idx - 1 : idx + 1];
      endOfCluster = next.clusterIndex != g.clusterIndex;
    }
    if (endOfCluster) {
      flags |= FlagClusterEnd;
      long runes = g.runeCount;
      if (run.truncator) runes += txt_.unreadRuneCount;
      out.Runes = static_cast<uint16_t>(std::clamp<long>(runes, 0, 0xFFFF));
    }
    if (rtl) flags |= FlagRightToLeft;
    if (brokeParagraph_) {
      flags |= FlagParagraphStart;
      brokeParagraph_ = false;
    }
    // A glyph whose glyph count is zero is a newline, so the glyph after it starts a paragraph.
    // When the newline is the text's last glyph, a bare glyph one rounded line height lower is
    // kept, aligned as an empty line, to be returned after the last line.
    if (g.glyphCount == 0) {
      flags |= FlagNewline;
      brokeParagraph_ = true;
      if (endOfText) {
        Glyph& ps = pararagraphStart_;
        ps = Glyph{};
        ps.X = Align(txt_.alignment, l.direction, 0, txt_.alignWidth);
        ps.Y = out.Y + Round(l.lineHeight);
        ps.Ascent = out.Ascent;
        ps.Descent = out.Descent;
        ps.Flags = FlagParagraphStart | FlagLineEnd | FlagRunEnd | FlagClusterEnd;
      }
    }
    out.Flags = flags;
    return out;
  }
}

}  // namespace toolkit::text

namespace toolkit::text {

namespace {
// Seeds of the glyph caches: each cache draws one on first use.
std::atomic<uint32_t> seedCounter{0};
}  // namespace

// The seed is drawn once per cache, so each cache hashes differently; zero means it is not drawn
// yet. X is taken relative to the first glyph in wrapping 32-bit arithmetic, so a run moved
// sideways hashes the same.
template <class V>
uint64_t Shaper::glyphLRU<V>::hashGlyphs(std::span<const Glyph> gs) {
  if (seed == 0) seed = seedCounter.fetch_add(3900798947u) + 3900798947u;
  if (gs.empty()) return 0;
  uint64_t h = seed;
  const Fixed x0 = gs[0].X;
  for (const Glyph& g : gs) {
    h = (h + static_cast<uint64_t>(static_cast<int64_t>(
                 static_cast<int32_t>(static_cast<uint32_t>(g.X) - static_cast<uint32_t>(x0))))) *
        6585573582091643ULL;
    h = (h + g.ID) * 3650802748644053ULL;
    h = (h + (uint64_t(uint32_t(g.Offset.X)) << 32 | uint32_t(g.Offset.Y))) * 6585573582091643ULL;
  }
  return h;
}

// A hash hit is confirmed glyph by glyph against the stored infos, so a collision reads as a miss.
template <class V>
const V* Shaper::glyphLRU<V>::Get(uint64_t key, std::span<const Glyph> gs) {
  value* v = cache.Get(key);
  if (v == nullptr || v->glyphs.size() != gs.size()) return nullptr;
  for (size_t i = 0; i < gs.size(); i++) {
    if (!(v->glyphs[i] == info(gs[i], gs[0].X))) return nullptr;
  }
  return &v->v;
}

// Records build's ops into a fresh Ops that the result owns through WithOwner. It stores the
// glyphs in relative form for Get to compare. The returned reference lives in the cache only until
// its next Put.
template <class V>
template <class F>
const V& Shaper::glyphLRU<V>::Put(uint64_t key, std::span<const Glyph> gs, F build) {
  value fresh;
  fresh.ops = std::make_shared<op::Ops>();
  fresh.v = build(*fresh.ops).WithOwner(fresh.ops);
  fresh.glyphs.reserve(gs.size());
  for (const Glyph& g : gs) fresh.glyphs.push_back(info(g, gs[0].X));
  const internal::ops::Ops& o = fresh.ops->Internal;
  size_t size = sizeof(value) + sizeof(op::Ops) + fresh.glyphs.capacity() * sizeof(glyphInfo) +
                o.data.capacity() + o.refs.capacity() * sizeof(internal::ops::Ref);
  const V& out = cache.Put(key, std::move(fresh), size).v;
  return out;
}

op::clip::PathSpec Shaper::Shape(std::span<const Glyph> glyphs) {
  init();
  uint64_t key = pathCache_.hashGlyphs(glyphs);
  if (const op::clip::PathSpec* hit = pathCache_.Get(key, glyphs)) return *hit;
  return pathCache_.Put(key, glyphs, [&](op::Ops& ops) { return shaper_->Shape(ops, glyphs); });
}

// An empty CallOp, which the shaper gives for runs without bitmap glyphs, is cached like any other
// result.
op::CallOp Shaper::Bitmaps(std::span<const Glyph> glyphs) {
  init();
  uint64_t key = bitmapShapeCache_.hashGlyphs(glyphs);
  if (const op::CallOp* hit = bitmapShapeCache_.Get(key, glyphs)) return *hit;
  return bitmapShapeCache_.Put(key, glyphs,
                               [&](op::Ops& ops) { return shaper_->Bitmaps(ops, glyphs); });
}

}  // namespace toolkit::text
