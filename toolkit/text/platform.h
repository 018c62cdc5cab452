// The platform text facilities under the shaping bridge: the font map
// (registered faces, the fontconfig scan of the system fonts, face
// resolution by family, style, weight and coverage), the HarfBuzz run
// shaper, ICU's bidirectional algorithm and script lookup, and the line
// wrapper on ICU's break opportunities.
#pragma once

#include <hb.h>
#include <unicode/ubidi.h>
#include <unicode/ubrk.h>

#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "toolkit/font/opentype/opentype.h"
#include "toolkit/text/text.h"

namespace toolkit::text::platform {

using font::opentype::ShapingFace;

// A shaped glyph; lengths in 26.6, y up (HarfBuzz's conventions).
struct Glyph {
  Fixed Width = 0, Height = 0;  // Height is negative: the ink goes down
  Fixed XBearing = 0, YBearing = 0;
  Fixed XAdvance = 0;
  Fixed XOffset = 0, YOffset = 0;
  // Every glyph of a cluster carries the cluster's first rune index, its
  // rune count and its glyph count.
  int ClusterIndex = 0;
  int RuneCount = 0;
  int GlyphCount = 0;
  uint32_t GlyphID = 0;
};

// Descent is negative below the baseline.
struct LineBounds {
  Fixed Ascent = 0, Descent = 0, Gap = 0;
};

// One run to shape: runes [RunStart, RunEnd) of Text, one direction, one
// face, one script.
struct Input {
  std::span<const char32_t> Text;
  int RunStart = 0, RunEnd = 0;
  bool RTL = false;
  // The bidirectional embedding level (even left to right).
  uint8_t Level = 0;
  ShapingFace* Face = nullptr;
  Fixed Size = 0;
  hb_script_t Script = HB_SCRIPT_COMMON;
  hb_language_t Language = HB_LANGUAGE_INVALID;
};

struct Output {
  Fixed Advance = 0;
  Fixed Size = 0;
  // Left to right on screen in both directions.
  std::vector<Glyph> Glyphs;
  platform::LineBounds LineBounds;
  bool RTL = false;
  uint8_t Level = 0;
  int RunStart = 0, RunEnd = 0;
  ShapingFace* Face = nullptr;
  // Position on its line, left to right; set by the wrapper.
  int VisualIndex = 0;
};

// Where diagnostics go; the bridge's logger writes only while text
// debugging is on.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Printf(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

struct SystemFonts;

// The faces a shaper can use: the ones registered with AddFace, and the
// system fonts once UseSystemFonts succeeded. Single-task.
class FontMap {
 public:
  explicit FontMap(Logger* log) : log_(log) {}

  // Makes the system fonts that fontconfig lists available, keeping its
  // index under cacheDir. The scan runs once per process, when a map first
  // has to look beyond its registered faces for a rune, so a shaper whose
  // text its registered faces cover never pays for it; its result (or
  // error) is shared by every map. The error is returned here when the scan
  // has already failed, and logged by a map that runs it or finds it failed.
  base::Error UseSystemFonts(const std::string& cacheDir);

  void AddFace(std::shared_ptr<ShapingFace> face, const font::opentype::Description& d,
               const std::string& location);

  // The families (most preferred first) and aspect that ResolveFace
  // answers for.
  void SetQuery(const std::vector<std::string>& families, const font::opentype::Aspect& aspect);

  // The face for a rune under the current query: the best aspect among the
  // faces of the first family that covers it (registered faces before
  // system ones; among system faces equal in aspect, the family's own faces
  // of normal width first); failing that, any registered face that covers it, then
  // any system face. Null when no face covers the rune. The face lives as
  // long as the map.
  ShapingFace* ResolveFace(char32_t rune);
  // Whether the face that ResolveFace gives the rune comes from one of the
  // query's families (not from the fallbacks).
  bool Requested(char32_t rune);
  // The face for a rune of an emoji sequence: a colour face that covers it
  // (the nearest in style and weight, then fontconfig's preference),
  // whatever the query's families; null when no colour face covers it.
  ShapingFace* ResolveEmoji(char32_t rune);

  // The shared owner of a face that ResolveFace returned.
  std::shared_ptr<ShapingFace> Owner(const ShapingFace* face) const;

  // The family and aspect a face was registered or scanned under.
  font::opentype::Description FontDescription(const ShapingFace* face) const;

 private:
  struct Registered {
    std::shared_ptr<ShapingFace> face;
    font::opentype::Description description;
    // Lower case: the name registered, then the font's own family names.
    std::vector<std::string> families;
  };
  struct resolution {
    ShapingFace* face = nullptr;
    bool requested = false;
  };
  const resolution& resolve(char32_t rune);
  resolution resolveUncached(char32_t rune);
  // The best face among candidates for the rune; family is the lower-case
  // name asked for, empty for a fallback.
  ShapingFace* bestSystem(const std::vector<int>& candidates, char32_t rune,
                          const std::string& family);
  ShapingFace* loadSystem(int index);
  // The system fonts, scanned now if no map has yet; null without them.
  const SystemFonts* systemFonts();

  Logger* log_;
  std::vector<Registered> registered_;
  // The system fonts asked for by UseSystemFonts and not yet looked at.
  bool systemPending_ = false;
  std::string systemCacheDir_;
  const SystemFonts* system_ = nullptr;
  std::vector<std::shared_ptr<ShapingFace>> systemFaces_;  // by scan index, loaded lazily
  std::vector<bool> systemBroken_;
  std::unordered_map<const ShapingFace*, font::opentype::Description> descriptions_;
  std::vector<std::string> families_;  // lower case
  font::opentype::Aspect aspect_;
  std::unordered_map<char32_t, resolution> resolved_;  // for the current query
  std::unordered_map<char32_t, ShapingFace*> emojiResolved_;
};

// HarfBuzz shaping of one run.
class RunShaper {
 public:
  RunShaper();
  ~RunShaper();
  RunShaper(const RunShaper&) = delete;
  RunShaper& operator=(const RunShaper&) = delete;

  // Shapes in into out (reusing its glyph storage). in.Face must be set.
  void Shape(const Input& in, Output* out);

 private:
  hb_buffer_t* buf_;
};

// A level run of the bidirectional algorithm: runes [Start, End).
struct BidiRun {
  int Start = 0, End = 0;
  uint8_t Level = 0;
};

// UAX #9 through ICU, reused for every paragraph.
class Bidi {
 public:
  Bidi();
  ~Bidi();
  Bidi(const Bidi&) = delete;
  Bidi& operator=(const Bidi&) = delete;

  // The level runs of text[start, end) in logical order. The paragraph
  // level comes from the first strong character (P2, P3), or from rtl when
  // there is none.
  base::Error Runs(std::span<const char32_t> text, int start, int end, bool rtl,
                   std::vector<BidiRun>* out);

 private:
  UBiDi* para_;
  std::vector<UChar> u16_;
  std::vector<int> runeAt_;  // rune index of each UTF-16 unit, and one past the end
};

// The Unicode script of a rune as HarfBuzz names it; Common and Inherited
// as such.
hb_script_t ScriptOf(char32_t rune);
// Whether a rune is shown as an emoji unless a text presentation selector
// (U+FE0E) follows it (Unicode's Emoji_Presentation property).
bool EmojiPresentation(char32_t rune);

struct WrapConfig {
  bool RTL = false;
  // Lines to keep; 0 or less for no limit.
  int TruncateAfterLines = 0;
  // More text follows the paragraph, so reaching the limit truncates.
  bool TextContinues = false;
  text::WrapPolicy BreakPolicy = WrapWordsFirst;
  bool DisableTrailingWhitespaceTrim = false;
  // Shown at the cut; required when TruncateAfterLines is above 0.
  const Output* Truncator = nullptr;
};

// Breaks shaped runs into lines. Break opportunities come from ICU (UAX #14
// lines, UAX #29 graphemes) and must fall between clusters; trailing
// whitespace never counts against the width.
class LineWrapper {
 public:
  LineWrapper();
  ~LineWrapper();
  LineWrapper(const LineWrapper&) = delete;
  LineWrapper& operator=(const LineWrapper&) = delete;

  // Wraps the runs of text (logical order, covering it) to maxWidth and
  // fills lines (each a list of runs in logical order with their visual
  // indices). Returns the count of runes cut off by truncation.
  int WrapParagraph(const WrapConfig& config, Fixed maxWidth, std::span<const char32_t> text,
                    const std::vector<Output>& runs, std::vector<std::vector<Output>>* lines);

 private:
  struct cluster {
    int start, count;
    bool space;
  };
  void computeBreaks(UBreakIterator* it, std::span<const char32_t> text, std::vector<int>* out);
  void emitLine(const WrapConfig& config, std::span<const char32_t> text,
                const std::vector<Output>& runs, int ka, int kb, bool truncated,
                std::vector<Output>* out);
  Fixed fit(int ka, int kb) const;

  UBreakIterator* lineBreaks_ = nullptr;
  UBreakIterator* graphemeBreaks_ = nullptr;
  std::vector<UChar> u16_;
  std::vector<int> runeAt_;
  std::vector<cluster> clusters_;
  std::vector<Fixed> width_;    // width_[k]: the clusters before k
  std::vector<int> solidEnd_;   // solidEnd_[k]: just past the last non-space cluster before k
  std::vector<int> clusterAt_;  // cluster index starting at each rune, -1 inside one
  std::vector<int> lineCands_, graphemeCands_;
  std::vector<std::pair<int, int>> ranges_;
  std::vector<UBiDiLevel> levels_;
  std::vector<int32_t> visual_;
};

}  // namespace toolkit::text::platform
