// The text shaper: lays strings out into wrapped, truncated, bidirectional,
// aligned lines of glyphs, hands the glyphs out one by one, and turns runs
// of them into outline paths and bitmap drawing operations, with caches for
// all three. One task only: a shaper holds no locks.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/font/font.h"
#include "toolkit/op/clip/clip.h"
#include "toolkit/op/op.h"
#include "toolkit/text/document.h"
#include "toolkit/text/lru.h"
#include "toolkit/text/text.h"

namespace toolkit::text {

class shaperImpl;

// A source of bytes for Layout. Read fills up to buf.size() bytes and
// returns how many; *end is set once the source has nothing more (end of
// data or a failure: both end the text there).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual size_t Read(std::span<char> buf, bool* end) = 0;
};

struct ShaperOption {
  bool noSystemFonts = false;
  std::optional<std::vector<font::FontFace>> collection;
};
// The faces the shaper starts from, in order; the first is face 0.
ShaperOption WithCollection(std::vector<font::FontFace> collection);
// Only the collection's faces: the system fonts are not scanned.
ShaperOption NoSystemFonts();

// The shaper's diagnostic log (lines starting "[text] ") is written while
// the toolkit's debug switch has seen "text" in ORUDEBUG, or while SetDebug
// has turned it on.
void SetDebug(bool on);

class Shaper {
 public:
  // A zero shaper: initialised on first use, with the system fonts and no
  // collection.
  Shaper();
  ~Shaper();
  Shaper(Shaper&&) noexcept;
  Shaper& operator=(Shaper&&) noexcept;

  // Lays a text out and makes it the one NextGlyph reads, replacing the
  // previous one.
  void LayoutString(const Parameters& params, std::string_view text);
  // The same for a text read from r, up to its end or its first failure.
  // r is read during the call only.
  void Layout(const Parameters& params, Reader* r);

  // The next glyph of the current text, or nothing once it is exhausted
  // (and on every later call until the next layout).
  std::optional<Glyph> NextGlyph();

  // The outlines of a run of glyphs (consecutive glyphs of one line as
  // NextGlyph returned them) as a path relative to the first glyph's origin
  // and the baseline. The path lives in a list of the shaper's own; see
  // glyphLRU for how long.
  op::clip::PathSpec Shape(std::span<const Glyph> glyphs);
  // The run's bitmap glyphs painted as images, relative to the first
  // glyph's origin; the zero CallOp (which adds nothing) when it has none.
  op::CallOp Bitmaps(std::span<const Glyph> glyphs);

  // Bounds of the two caches that grow with the number of distinct texts
  // drawn: laid-out paragraphs, and glyph runs' outlines. Either holds at
  // most 1000 entries as well; a screenful of texts takes a small part of
  // each, so scrolling through a long list keeps memory flat.
  static constexpr size_t kLayoutCacheBytes = 1 << 20;
  static constexpr size_t kPathCacheBytes = 4 << 20;

  // Caches, for diagnostics and tests.
  size_t LayoutCacheLen() const { return layoutCache_.Len(); }
  // The bytes the layout and outline caches count against their bounds.
  size_t LayoutCacheBytes() const { return layoutCache_.Size(); }
  size_t PathCacheBytes() const { return pathCache_.cache.Size(); }
  // Paragraphs laid out by the bridge (layout cache misses).
  uint64_t LayoutMisses() const { return layoutMisses_; }
  // Bytes of pixels of the decoded bitmap glyphs kept.
  size_t BitmapCacheBytes() const;

 private:
  friend Shaper NewShaper(std::initializer_list<ShaperOption> options);

  struct layoutKey {
    Fixed ppem = 0;
    int maxWidth = 0, minWidth = 0, maxLines = 0;
    std::string str;
    std::string truncator;
    std::string language;
    io::system::TextDirection direction{};
    font::Font font;
    bool forceTruncate = false;
    WrapPolicy wrapPolicy{};
    Fixed lineHeight = 0;
    float lineHeightScale = 0;
    bool disableSpaceTrim = false;
    friend bool operator==(const layoutKey&, const layoutKey&) = default;
  };
  struct layoutKeyHash {
    size_t operator()(const layoutKey& k) const;
  };

  // What a run's drawing depends on, for each glyph.
  struct glyphInfo {
    GlyphID ID;
    Fixed X;  // relative to the run's first glyph
    FixedPoint Offset;
    FixedRect Bounds;
    friend bool operator==(const glyphInfo&, const glyphInfo&) = default;
  };
  // Drawing operations of glyph runs by a hash of their glyphs, relative
  // positions and offsets. Each value lives in an operation list of its own, which the
  // value's call owns: a frame that replays a value keeps its list alive
  // after the cache has dropped it.
  template <class V>
  struct glyphLRU {
    struct value {
      V v;
      std::vector<glyphInfo> glyphs;
      std::shared_ptr<op::Ops> ops;
    };
    uint64_t seed = 0;
    lru<uint64_t, value> cache;

    uint64_t hashGlyphs(std::span<const Glyph> gs);
    static glyphInfo info(const Glyph& g, Fixed x0) { return {g.ID, g.X - x0, g.Offset, g.Bounds}; }
    // The cached value for the run, or null.
    const V* Get(uint64_t key, std::span<const Glyph> gs);
    // Builds the value with build(ops) into a fresh list and stores it.
    template <class F>
    const V& Put(uint64_t key, std::span<const Glyph> gs, F build);
  };

  void init();
  void layoutText(const Parameters& params, std::string_view str, Reader* r);
  const document& layoutParagraph(const Parameters& params, std::string_view text);
  // Moves txt_'s lines into spareLines_.
  void recycleLines();
  // Copies lines onto the end of txt_, into spare lines first.
  void appendLines(const std::vector<line>& lines);
  void appendParagraph(const document& d);

  struct {
    bool disableSystemFonts = false;
    std::vector<font::FontFace> collection;
  } config_;
  bool initialized_ = false;
  std::unique_ptr<shaperImpl> shaper_;
  lru<layoutKey, document, layoutKeyHash> layoutCache_;
  uint64_t layoutMisses_ = 0;
  glyphLRU<op::clip::PathSpec> pathCache_;
  glyphLRU<op::CallOp> bitmapShapeCache_;

  // The byte reader over a Layout source.
  class bufferedReader {
   public:
    void Reset(Reader* r);
    // One byte, or false at the end.
    bool ReadByte(char* b);
    void UnreadByte() { pos_--; }

   private:
    Reader* r_ = nullptr;
    std::vector<char> buf_;
    size_t pos_ = 0, len_ = 0;
    bool end_ = false;
  } reader_;
  std::string paragraph_;
  std::vector<char32_t> runes_;
  layoutKey key_;

  // The current text: a single paragraph is read from its cache entry in
  // place (cached_, valid until the next layout: cache entries keep their
  // address, also when the shaper moves); several are copied into txt_.
  document txt_;
  const std::vector<line>* cached_ = nullptr;
  // The lines of an earlier txt_, kept with their storage so that copying
  // paragraphs in reuses it: a text laid out again allocates nothing.
  std::vector<line> spareLines_;
  bool brokeParagraph_ = false;
  Glyph pararagraphStart_;
  size_t line_ = 0, run_ = 0, glyph_ = 0;
  Fixed advance_ = 0;
  bool done_ = false;
};

// A shaper with the options applied in order, initialised.
Shaper NewShaper(std::initializer_list<ShaperOption> options = {});

}  // namespace toolkit::text
