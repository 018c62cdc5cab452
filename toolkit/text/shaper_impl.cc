#include "toolkit/text/shaper_impl.h"

#include <unicode/uchar.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "toolkit/internal/debug/debug.h"
#include "toolkit/font/opentype/opentype.h"
#include "toolkit/text/shaper.h"

namespace toolkit::text {

namespace opentype = font::opentype;
using io::system::TextDirection;

namespace {

std::atomic<bool> textDebug{false};

// The user's cache directory: $XDG_CACHE_HOME when absolute, else
// $HOME/.cache.
base::Result<std::string> userCacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    return base::Error("neither $XDG_CACHE_HOME nor $HOME are defined");
  }
  return std::string(home) + "/.cache";
}

bool isRTL(TextDirection d) { return io::system::Progression(d); }

// s in double quotes with backslashes, quotes and control bytes escaped, so
// that a logged typeface reads back unambiguously.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

void SetDebug(bool on) { textDebug.store(on); }

void debugLogger::Printf(const char* format, ...) {
  if (!textDebug.load() && !internal::debug::Text()) return;
  va_list ap;
  va_start(ap, format);
  std::string line = base::VSprintf(format, ap);
  va_end(ap);
  // The log has always cut a diagnostic at this length.
  constexpr size_t kMaxLine = 1023;
  if (line.size() > kMaxLine) line.resize(kMaxLine);
  base::LogLine(line, "[text] ");
}

shaperImpl::shaperImpl(bool systemFonts, const std::vector<font::FontFace>& collection)
    : fontMap_(&logger_) {
  bitmapGlyphCache_.SetMaxSize(kBitmapCacheBytes);
  if (systemFonts) {
    auto dir = userCacheDir();
    if (!dir.ok()) {
      logger_.Printf("failed resolving font cache dir: %s", dir.error().Message().c_str());
      logger_.Printf("skipping system font load");
    } else if (base::Error err = fontMap_.UseSystemFonts(*dir)) {
      logger_.Printf("failed loading system fonts: %s", err.Message().c_str());
    }
  }
  for (const font::FontFace& f : collection) {
    Load(f.Font, *f.Face);
    defaultFaces_.push_back(f.Font.Typeface);
  }
}

void shaperImpl::Load(const font::Font& font, const font::Face& face) {
  opentype::Description d = opentype::FontToDescription(font);
  std::shared_ptr<platform::ShapingFace> f = face.NewShapingFace();
  std::string location = d.Family + " " +
                         (d.Aspect.Style == opentype::Slant::Italic ? "italic" : "normal") + " " +
                         std::to_string(d.Aspect.Weight);
  fontMap_.AddFace(f, d, location);
  addFace(f, font);
}

void shaperImpl::addFace(const std::shared_ptr<platform::ShapingFace>& face,
                         const font::Font& font) {
  const opentype::ParsedFont* parsed = face->Parsed().get();
  if (faceToIndex_.count(parsed)) return;
  logger_.Printf("loaded face %s(style:%s, weight:%d)", font.Typeface.c_str(),
                 font.Style == font::Italic ? "Italic" : "Regular", static_cast<int>(font.Weight));
  faceToIndex_[parsed] = static_cast<int>(faces_.size());
  faces_.push_back(face);
  faceMeta_.push_back(font);
}

platform::ShapingFace* shaperImpl::ResolveFace(char32_t rune) {
  return indexed(fontMap_.ResolveFace(rune));
}

platform::ShapingFace* shaperImpl::ResolveEmoji(char32_t rune) {
  return indexed(fontMap_.ResolveEmoji(rune));
}

platform::ShapingFace* shaperImpl::indexed(platform::ShapingFace* f) {
  if (f == nullptr) return nullptr;
  if (!faceToIndex_.count(f->Parsed().get())) {
    addFace(fontMap_.Owner(f), opentype::DescriptionToFont(fontMap_.FontDescription(f)));
  }
  return f;
}

hb_language_t shaperImpl::language(const std::string& tag) {
  if (tag != languageTag_ || language_ == HB_LANGUAGE_INVALID) {
    languageTag_ = tag;
    language_ = tag.empty() ? HB_LANGUAGE_INVALID : hb_language_from_string(tag.c_str(), -1);
  }
  return language_;
}

document shaperImpl::LayoutRunes(std::vector<char32_t>& runes, Parameters params) {
  // 1. A final newline is shaped as a synthetic glyph, not as text.
  bool hasNewline = !runes.empty() && runes.back() == U'\n';
  if (hasNewline) {
    runes.pop_back();
    if (params.MaxLines > 0) params.forceTruncate = true;
  }
  // 2. Paragraph and line separators inside the paragraph shape as spaces.
  for (char32_t& r : runes) {
    switch (r) {
      case 0x000A:
      case 0x000D:
      case 0x001C:
      case 0x001D:
      case 0x001E:
      case 0x0085:
      case 0x2029:
        r = U' ';
        break;
      default:
        break;
    }
  }
  // 3-4.
  int truncated = shapeAndWrapText(runes, params);
  bool hasTruncator = truncated > 0 || (params.forceTruncate &&
                                        static_cast<int>(wrapped_.size()) == params.MaxLines);

  document doc;
  doc.alignment = params.Alignment;
  doc.lines.reserve(wrapped_.size());
  // 5.
  for (size_t i = 0; i < wrapped_.size(); i++) {
    doc.lines.push_back(toLine(wrapped_[i], params.Locale.Direction));
    line& l = doc.lines.back();
    if (i + 1 != wrapped_.size() || l.runs.empty()) continue;
    if (hasNewline && !hasTruncator) {
      l.insertTrailingSyntheticNewline(static_cast<int>(runes.size()));
    } else if (hasTruncator) {
      runLayout& t = l.runs.back();
      t.truncator = true;
      t.Runes.Count = truncated + (hasNewline ? 1 : 0);
      for (glyph& g : t.Glyphs) g.runeCount = 0;
      if (!t.Glyphs.empty()) {
        // Reading order ends at the last glyph for left to right, the
        // first for right to left.
        glyph& lastRead = isRTL(t.Direction) ? t.Glyphs.front() : t.Glyphs.back();
        lastRead.runeCount = t.Runes.Count;
      }
      l.runeCount = 0;
      for (const runLayout& r : l.runs) l.runeCount += r.Runes.Count;
    }
  }
  // 6. Line height.
  Fixed lineHeight = params.LineHeight;
  if (lineHeight == 0) {
    for (const line& l : doc.lines) lineHeight = std::max(lineHeight, l.lineHeight);
  }
  float scale = params.LineHeightScale == 0 ? 1.2f : params.LineHeightScale;
  Fixed scaled = FromFloat(ToFloat(lineHeight) * scale);
  for (line& l : doc.lines) l.lineHeight = scaled;
  // 7-8.
  doc.alignWidth = params.MinWidth;
  for (size_t i = 0; i < doc.lines.size(); i++) {
    line& l = doc.lines[i];
    l.yOffset = i == 0 ? Ceil(l.ascent) : doc.lines[i - 1].yOffset + Round(l.lineHeight);
    doc.alignWidth = std::max(doc.alignWidth, Ceil(l.width));
  }
  return doc;
}

int shaperImpl::shapeAndWrapText(std::span<const char32_t> runes, const Parameters& params) {
  platform::WrapConfig config;
  config.RTL = isRTL(params.Locale.Direction);
  config.TruncateAfterLines = params.MaxLines;
  config.TextContinues = params.forceTruncate;
  config.BreakPolicy = params.WrapPolicy == WrapWordsOnly || params.WrapPolicy == WrapAnyGrapheme
                           ? params.WrapPolicy
                           : WrapWordsFirst;
  config.DisableTrailingWhitespaceTrim = params.DisableSpaceTrim;

  const std::vector<std::string>* families = &defaultFaces_;
  if (!params.Font.Typeface.empty()) {
    if (base::Error err = parser_.parse(params.Font.Typeface)) {
      logger_.Printf("Unable to parse typeface %s: %s", quote(params.Font.Typeface).c_str(),
                     err.Message().c_str());
    } else {
      families = &parser_.faces();
    }
  }
  families_ = *families;
  if (families_.empty()) families_.push_back("");
  opentype::Description q = opentype::FontToDescription(params.Font);
  fontMap_.SetQuery(families_, q.Aspect);

  if (params.MaxLines > 0) {
    static const char32_t kEllipsis[] = {U'…'};
    std::vector<char32_t> t;
    if (params.Truncator.empty()) {
      t.assign(kEllipsis, kEllipsis + 1);
    } else {
      t = base::DecodeUTF8(params.Truncator);
    }
    truncator_ = shapeText(params.PxPerEm, params.Locale, t);
    // A truncator of several runs (mixed faces or scripts) is cut to its
    // first, as the wrapper takes one run.
    truncator_.resize(std::min<size_t>(truncator_.size(), 1));
    if (truncator_.empty()) truncator_.emplace_back();
    config.Truncator = &truncator_[0];
  }
  shapeText(params.PxPerEm, params.Locale, runes);
  return wrapper_.WrapParagraph(config, FromInt(params.MaxWidth), runes, outScratchBuf_, &wrapped_);
}

const std::vector<platform::Output>& shaperImpl::shapeText(Fixed size,
                                                           const io::system::Locale& locale,
                                                           std::span<const char32_t> runes) {
  platform::Input input;
  input.Text = runes;
  input.RunStart = 0;
  input.RunEnd = static_cast<int>(runes.size());
  input.RTL = isRTL(locale.Direction);
  input.Level = input.RTL ? 1 : 0;
  input.Size = size;
  input.Language = language(locale.Language);
  if (runes.empty() && !faces_.empty()) input.Face = faces_[0].get();

  splitBidi(input);
  splitByFaces();
  splitByScript();

  outScratchBuf_.resize(inputs_.size());
  for (size_t i = 0; i < inputs_.size(); i++) {
    const platform::Input& in = inputs_[i];
    platform::Output& out = outScratchBuf_[i];
    if (in.Face != nullptr) {
      shaper_.Shape(in, &out);
      continue;
    }
    // No face covers these runes: one box glyph the size of the text,
    // standing on the baseline, drawn with glyph 0 of face 0.
    out = platform::Output{};
    out.Advance = size;
    out.Size = size;
    out.LineBounds = {size, 0, 0};
    out.RTL = in.RTL;
    out.Level = in.Level;
    out.RunStart = in.RunStart;
    out.RunEnd = in.RunEnd;
    if (in.RunEnd > in.RunStart) {
      platform::Glyph g;
      g.Width = size;
      g.Height = -size;
      g.YBearing = size;
      g.XAdvance = size;
      g.ClusterIndex = in.RunStart;
      g.RuneCount = in.RunEnd - in.RunStart;
      g.GlyphCount = 1;
      out.Glyphs.push_back(g);
    } else {
      out.Advance = 0;
    }
  }
  return outScratchBuf_;
}

void shaperImpl::splitBidi(const platform::Input& input) {
  inputs_.clear();
  if (input.RunEnd <= input.RunStart ||
      bidiParagraph_.Runs(input.Text, input.RunStart, input.RunEnd, input.RTL, &bidiRuns_)) {
    inputs_.push_back(input);
    return;
  }
  for (const platform::BidiRun& r : bidiRuns_) {
    platform::Input in = input;
    in.RunStart = r.Start;
    in.RunEnd = r.End;
    in.Level = r.Level;
    in.RTL = (r.Level & 1) != 0;
    inputs_.push_back(in);
  }
}

namespace {

constexpr char32_t kZWJ = 0x200D, kEmojiPresentation = 0xFE0F, kTextPresentation = 0xFE0E,
                   kKeycap = 0x20E3;

// Joiners and variation selectors: they belong to the sequence they stand
// in, whatever the face's coverage (the shaper hides them when the face has
// no glyph for them).
bool isSequenceControl(char32_t r) {
  return r == kZWJ || r == 0x200C || (r >= 0xFE00 && r <= 0xFE0F) || (r >= 0xE0100 && r <= 0xE01EF);
}

}  // namespace

// The face that an emoji sequence starting at rune i asks for, or null when
// none starts there. A keycap sequence (a base, U+FE0F or not, and U+20E3)
// is an emoji: the whole sequence takes a colour face that has the mark and
// the base, else a face that has the mark and the base. A rune followed by
// the emoji presentation selector (U+FE0F), or shown as an emoji by default
// and not followed by the text presentation selector (U+FE0E), takes a
// colour face that covers it. The sequence decides, not the first face in
// the order of preference that happens to cover its runes.
platform::ShapingFace* shaperImpl::emojiFace(const platform::Input& in, int i) {
  const char32_t r = in.Text[i];
  const char32_t next = i + 1 < in.RunEnd ? in.Text[i + 1] : 0;
  if (next == kTextPresentation) return nullptr;
  int mark = i + 1;
  if (next == kEmojiPresentation) mark++;
  if (mark < in.RunEnd && in.Text[mark] == kKeycap) {
    platform::ShapingFace* k = ResolveEmoji(kKeycap);
    if (k == nullptr || !k->Parsed()->Covers(r)) k = ResolveFace(kKeycap);
    return k != nullptr && k->Parsed()->Covers(r) ? k : nullptr;
  }
  if (next == kEmojiPresentation || platform::EmojiPresentation(r)) return ResolveEmoji(r);
  return nullptr;
}

// Whether rune i, resolved to another face than the run's, is kept in the
// run. Marks, joiners and variation selectors stay with the text they
// modify. A character of no script of its own (a blank, a digit,
// punctuation) goes to the face the requested families give it, so that
// text after an emoji is not set in the emoji font; it stays only inside an
// emoji sequence (after a joiner, or before a presentation selector or
// keycap mark), or when only a fallback face has it, so that text in a
// fallback face is not cut at every blank.
bool shaperImpl::staysInRun(const platform::Input& in, int i, const platform::ShapingFace& face) {
  const char32_t r = in.Text[i];
  if (isSequenceControl(r)) return true;
  if (!face.Parsed()->Covers(r)) return false;
  const hb_script_t s = platform::ScriptOf(r);
  if (s == HB_SCRIPT_INHERITED) return true;
  if (s != HB_SCRIPT_COMMON) return false;
  if (in.Text[i - 1] == kZWJ) return true;
  if (i + 1 < in.RunEnd && (in.Text[i + 1] == kEmojiPresentation || in.Text[i + 1] == kKeycap))
    return true;
  return !fontMap_.Requested(r);
}

void shaperImpl::splitByFaces() {
  pieces_.clear();
  for (const platform::Input& input : inputs_) {
    if (input.RunEnd <= input.RunStart) {
      pieces_.push_back(input);
      continue;
    }
    platform::Input cur = input;
    for (int i = input.RunStart; i < input.RunEnd; i++) {
      char32_t r = input.Text[i];
      platform::ShapingFace* f = ResolveFace(r);
      platform::ShapingFace* emoji = emojiFace(input, i);
      if (emoji != nullptr) f = emoji;
      if (i == input.RunStart) {
        cur.Face = f;
        continue;
      }
      if (f == cur.Face) continue;
      if (emoji == nullptr && cur.Face != nullptr && staysInRun(input, i, *cur.Face)) continue;
      cur.RunEnd = i;
      pieces_.push_back(cur);
      cur = input;
      cur.RunStart = i;
      cur.Face = f;
    }
    cur.RunEnd = input.RunEnd;
    pieces_.push_back(cur);
  }
  inputs_.swap(pieces_);
}

void shaperImpl::splitByScript() {
  pieces_.clear();
  for (const platform::Input& input : inputs_) {
    if (input.RunEnd <= input.RunStart) {
      pieces_.push_back(input);
      continue;
    }
    int first = input.RunStart;
    hb_script_t script = HB_SCRIPT_COMMON;
    for (int i = input.RunStart; i < input.RunEnd; i++) {
      hb_script_t s = platform::ScriptOf(input.Text[i]);
      if (s != HB_SCRIPT_COMMON) {
        first = i;
        script = s;
        break;
      }
    }
    platform::Input cur = input;
    cur.Script = script;
    for (int i = first + 1; i < input.RunEnd; i++) {
      hb_script_t s = platform::ScriptOf(input.Text[i]);
      if (s == HB_SCRIPT_COMMON || s == HB_SCRIPT_INHERITED || s == cur.Script) continue;
      cur.RunEnd = i;
      pieces_.push_back(cur);
      cur = input;
      cur.RunStart = i;
      cur.Script = s;
    }
    cur.RunEnd = input.RunEnd;
    pieces_.push_back(cur);
  }
  inputs_.swap(pieces_);
}

void shaperImpl::toOruGlyphs(const platform::Output& run, int faceIdx, std::vector<glyph>* out) {
  out->clear();
  out->reserve(run.Glyphs.size());
  for (const platform::Glyph& g : run.Glyphs) {
    glyph& o = out->emplace_back();
    o.id = NewGlyphID(run.Size, faceIdx, g.GlyphID);
    o.clusterIndex = g.ClusterIndex;
    o.runeCount = g.RuneCount;
    o.glyphCount = g.GlyphCount;
    o.advance = g.XAdvance;
    o.xOffset = g.XOffset;
    o.yOffset = g.YOffset;
    o.bounds.Min = {g.XBearing, -g.YBearing};
    o.bounds.Max = {g.XBearing + g.Width, -g.YBearing - g.Height};
  }
}

line shaperImpl::toLine(const std::vector<platform::Output>& wrapped, TextDirection dir) {
  line l;
  if (wrapped.empty()) return l;
  l.runs.resize(wrapped.size());
  l.visualOrder.assign(wrapped.size(), 0);
  int offset = 0;
  for (size_t i = 0; i < wrapped.size(); i++) {
    const platform::Output& o = wrapped[i];
    runLayout& r = l.runs[i];
    r.VisualPosition = o.VisualIndex;
    int faceIdx = 0;
    if (o.Face != nullptr) {
      auto it = faceToIndex_.find(o.Face->Parsed().get());
      if (it != faceToIndex_.end()) faceIdx = it->second;
    }
    toOruGlyphs(o, faceIdx, &r.Glyphs);
    r.Runes = {o.RunEnd - o.RunStart, offset};
    offset += r.Runes.Count;
    r.Advance = o.Advance;
    r.PPEM = o.Size;
    r.Direction = o.RTL ? io::system::RTL : io::system::LTR;
    r.face = o.Face;
    l.visualOrder[o.VisualIndex] = static_cast<int>(i);
    l.width += o.Advance;
    l.ascent = std::max(l.ascent, o.LineBounds.Ascent);
    l.descent = std::max(l.descent, o.LineBounds.Gap - o.LineBounds.Descent);
    l.lineHeight = std::max(l.lineHeight, o.Size);
    l.runeCount += r.Runes.Count;
  }
  l.direction = dir;
  Fixed x = 0;
  for (int idx : l.visualOrder) {
    l.runs[idx].X = x;
    x += l.runs[idx].Advance;
  }
  return l;
}

void line::insertTrailingSyntheticNewline(int clusterIndex) {
  runeCount++;
  runLayout& r = runs.back();
  r.Runes.Count++;
  glyph g;
  g.clusterIndex = clusterIndex;
  g.glyphCount = 0;
  g.runeCount = 1;
  if (io::system::Progression(r.Direction)) {
    r.Glyphs.insert(r.Glyphs.begin(), g);
  } else {
    r.Glyphs.push_back(g);
  }
}

}  // namespace toolkit::text
