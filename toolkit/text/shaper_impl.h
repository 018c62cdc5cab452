// The shaping bridge: the part of the shaper that talks to the platform's
// text facilities. It lays out one paragraph at a time and keeps the list of
// faces that glyph identities refer to.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "toolkit/font/font.h"
#include "toolkit/op/clip/clip.h"
#include "toolkit/op/op.h"
#include "toolkit/op/paint/paint.h"
#include "toolkit/text/lru.h"
#include "toolkit/text/document.h"
#include "toolkit/text/family_parser.h"
#include "toolkit/text/platform.h"

namespace toolkit::text {

// Writes "[text] ", the date and time, then the message to standard error,
// only while text debugging is on (read at every call).
class debugLogger final : public platform::Logger {
 public:
  void Printf(const char* format, ...) override __attribute__((format(printf, 2, 3)));
};

class shaperImpl {
 public:
  shaperImpl(bool systemFonts, const std::vector<font::FontFace>& collection);
  shaperImpl(const shaperImpl&) = delete;
  shaperImpl& operator=(const shaperImpl&) = delete;

  void Load(const font::Font& font, const font::Face& face);
  platform::ShapingFace* ResolveFace(char32_t rune);
  // The colour face for a rune of an emoji sequence, or null.
  platform::ShapingFace* ResolveEmoji(char32_t rune);

  // Lays out one paragraph; runes is modified in place.
  document LayoutRunes(std::vector<char32_t>& runes, Parameters params);

  // The outlines of a run of glyphs (consecutive, one line, as NextGlyph
  // returned them) recorded as one path into ops, relative to the first
  // glyph's origin and the baseline. Colour-layer and bitmap glyphs are left
  // out.
  op::clip::PathSpec Shape(op::Ops& ops, std::span<const Glyph> glyphs);
  // The run's bitmap glyphs painted as images, recorded as a macro into ops;
  // the zero CallOp when the run has none.
  op::CallOp Bitmaps(op::Ops& ops, std::span<const Glyph> glyphs);

  // Decoded bitmap glyphs are kept up to this many bytes of pixels.
  static constexpr size_t kBitmapCacheBytes = 64 << 20;
  size_t bitmapCacheBytes() const { return bitmapGlyphCache_.Size(); }

  // Faces by the index stored in glyph identities.
  const std::vector<std::shared_ptr<platform::ShapingFace>>& faces() const { return faces_; }

 private:
  int shapeAndWrapText(std::span<const char32_t> runes, const Parameters& params);
  const std::vector<platform::Output>& shapeText(Fixed size, const io::system::Locale& locale,
                                                 std::span<const char32_t> runes);
  void splitBidi(const platform::Input& input);
  void splitByFaces();
  platform::ShapingFace* emojiFace(const platform::Input& in, int i);
  // The face, given a face index when it is new; null stays null.
  platform::ShapingFace* indexed(platform::ShapingFace* f);
  bool staysInRun(const platform::Input& in, int i, const platform::ShapingFace& face);
  void splitByScript();
  line toLine(const std::vector<platform::Output>& wrapped, io::system::TextDirection dir);
  void toOruGlyphs(const platform::Output& run, int faceIdx, std::vector<glyph>* out);
  void addFace(const std::shared_ptr<platform::ShapingFace>& face, const font::Font& font);
  hb_language_t language(const std::string& tag);

  struct bitmap {
    op::paint::ImageOp img;
    image::Point size;
  };

  debugLogger logger_;
  platform::FontMap fontMap_;
  std::vector<std::shared_ptr<platform::ShapingFace>> faces_;
  std::unordered_map<const font::opentype::ParsedFont*, int> faceToIndex_;
  std::vector<font::Font> faceMeta_;
  std::vector<std::string> defaultFaces_;
  parser parser_;
  platform::RunShaper shaper_;
  platform::LineWrapper wrapper_;
  platform::Bidi bidiParagraph_;

  // Scratch lists reused by every paragraph.
  std::vector<platform::BidiRun> bidiRuns_;
  std::vector<platform::Input> inputs_, pieces_;
  std::vector<platform::Output> outScratchBuf_;
  std::vector<platform::Output> truncator_;
  std::vector<std::vector<platform::Output>> wrapped_;
  std::vector<std::string> families_;
  lru<GlyphID, bitmap> bitmapGlyphCache_;
  std::string languageTag_;
  hb_language_t language_ = HB_LANGUAGE_INVALID;
};

}  // namespace toolkit::text
