// The font map: registered faces and the system fonts that fontconfig
// lists. fontconfig follows its configuration and the XDG directories and
// keeps its index under the user's cache directory; choosing a face for a
// rune by family, style, weight and coverage is done here.
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "toolkit/text/platform.h"

namespace toolkit::text::platform {

namespace opentype = font::opentype;

struct SystemFont {
  std::string path;
  unsigned index = 0;
  std::vector<std::string> families;  // lower case, the font's own name first
  opentype::Aspect aspect;
  // fontconfig's width: 100 is normal, condensed faces lie below.
  int width = FC_WIDTH_NORMAL;
  FcCharSet* charset = nullptr;  // owned by the scan's font set
  // Position in fontconfig's order of preference for "sans-serif"; the
  // order in which fallback faces are tried.
  int rank = 0;
  // A colour font (fontconfig's color property): the faces emoji sequences
  // ask for.
  bool color = false;
};

struct SystemFonts {
  std::vector<SystemFont> fonts;
  std::unordered_map<std::string, std::vector<int>> byFamily;  // lower-case family
  std::vector<int> byRank;
  // The colour fonts, in the order of byRank.
  std::vector<int> colorByRank;
  base::Error err;
  // Kept for the life of the process: the charsets live in the set.
  FcConfig* config = nullptr;
  FcFontSet* set = nullptr;
};

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int aspectDistance(const opentype::Aspect& have, const opentype::Aspect& want) {
  return (have.Style != want.Style ? 10000 : 0) + std::abs(have.Weight - want.Weight);
}

// How well a system face suits the query, lower is better: style and weight
// first; between faces equal in both, one whose own (first) family name is
// the one asked for, then the one nearest the normal width, so that a
// family's condensed faces, which list the family's name too, come last.
int64_t systemScore(const SystemFont& f, const opentype::Aspect& want, const std::string& family) {
  const int64_t named = family.empty() || f.families.empty() || f.families[0] == family ? 0 : 1;
  return int64_t(aspectDistance(f.aspect, want)) * 1000 + named * 500 +
         std::min(std::abs(f.width - FC_WIDTH_NORMAL), 499);
}

// Runs the scan. The fontconfig configuration and font set stay alive for
// the process: the charsets point into them.
void scan(const std::string& cacheDir, SystemFonts* out) {
  FcConfig* config = FcInitLoadConfig();
  if (config == nullptr) {
    out->err = base::Error("fontconfig: cannot load the configuration");
    return;
  }
  std::string extra = "<?xml version=\"1.0\"?><fontconfig><cachedir>" + cacheDir +
                      "/fontconfig</cachedir></fontconfig>";
  // NOTE: fontconfig escapes nothing here; a cache directory holding XML
  // markup is refused rather than spliced into the configuration.
  if (cacheDir.find_first_of("<>&\"'") == std::string::npos) {
    FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(extra.c_str()),
                                   FcFalse);
  }
  if (!FcConfigBuildFonts(config)) {
    out->err = base::Error("fontconfig: cannot build the font list");
    FcConfigDestroy(config);
    return;
  }
  FcPattern* all = FcPatternCreate();
  FcObjectSet* objects =
      FcObjectSetBuild(FC_FILE, FC_INDEX, FC_FAMILY, FC_WEIGHT, FC_SLANT, FC_CHARSET, FC_FONTFORMAT,
                       FC_VARIABLE, FC_WIDTH, FC_COLOR, nullptr);
  FcFontSet* set = FcFontList(config, all, objects);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(all);
  out->config = config;
  out->set = set;
  if (set == nullptr) {
    out->err = base::Error("fontconfig: cannot list the fonts");
    return;
  }
  std::unordered_map<std::string, int> byKey;
  for (int i = 0; i < set->nfont; i++) {
    FcPattern* p = set->fonts[i];
    FcChar8* file = nullptr;
    FcChar8* format = nullptr;
    int index = 0;
    FcBool variable = FcFalse;
    if (FcPatternGetString(p, FC_FILE, 0, &file) != FcResultMatch) continue;
    FcPatternGetInteger(p, FC_INDEX, 0, &index);
    FcPatternGetBool(p, FC_VARIABLE, 0, &variable);
    // HarfBuzz reads OpenType only: TrueType and CFF outlines.
    if (FcPatternGetString(p, FC_FONTFORMAT, 0, &format) != FcResultMatch) continue;
    std::string fmt(reinterpret_cast<char*>(format));
    if (fmt != "TrueType" && fmt != "CFF") continue;
    // Named instances of variable fonts are left out: the default instance
    // stands for the file.
    if ((index >> 16) != 0 || variable) continue;
    SystemFont f;
    f.path = reinterpret_cast<char*>(file);
    f.index = static_cast<unsigned>(index);
    FcChar8* family = nullptr;
    for (int k = 0; FcPatternGetString(p, FC_FAMILY, k, &family) == FcResultMatch; k++) {
      f.families.push_back(lower(reinterpret_cast<char*>(family)));
    }
    int weight = FC_WEIGHT_REGULAR, slant = FC_SLANT_ROMAN;
    FcPatternGetInteger(p, FC_WEIGHT, 0, &weight);
    FcPatternGetInteger(p, FC_SLANT, 0, &slant);
    f.aspect.Weight = FcWeightToOpenType(weight);
    f.aspect.Style = slant != FC_SLANT_ROMAN ? opentype::Slant::Italic : opentype::Slant::Normal;
    FcPatternGetInteger(p, FC_WIDTH, 0, &f.width);
    FcBool color = FcFalse;
    FcPatternGetBool(p, FC_COLOR, 0, &color);
    f.color = color != FcFalse;
    if (FcPatternGetCharSet(p, FC_CHARSET, 0, &f.charset) != FcResultMatch) continue;
    int n = static_cast<int>(out->fonts.size());
    for (const std::string& fam : f.families) out->byFamily[fam].push_back(n);
    byKey[f.path + '\n' + std::to_string(f.index)] = n;
    f.rank = set->nfont + n;
    out->fonts.push_back(std::move(f));
  }
  // fontconfig's own preference among the fallback candidates.
  FcPattern* sans = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
  FcConfigSubstitute(config, sans, FcMatchPattern);
  FcDefaultSubstitute(sans);
  FcResult result;
  FcFontSet* sorted = FcFontSort(config, sans, FcFalse, nullptr, &result);
  if (sorted != nullptr) {
    for (int i = 0; i < sorted->nfont; i++) {
      FcChar8* file = nullptr;
      int index = 0;
      if (FcPatternGetString(sorted->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
      FcPatternGetInteger(sorted->fonts[i], FC_INDEX, 0, &index);
      auto it =
          byKey.find(std::string(reinterpret_cast<char*>(file)) + '\n' + std::to_string(index));
      if (it != byKey.end()) out->fonts[it->second].rank = std::min(out->fonts[it->second].rank, i);
    }
    FcFontSetDestroy(sorted);
  }
  FcPatternDestroy(sans);
  for (size_t i = 0; i < out->fonts.size(); i++) out->byRank.push_back(static_cast<int>(i));
  std::stable_sort(out->byRank.begin(), out->byRank.end(),
                   [&](int a, int b) { return out->fonts[a].rank < out->fonts[b].rank; });
  for (int i : out->byRank) {
    if (out->fonts[i].color) out->colorByRank.push_back(i);
  }
}

// The process's one scan, run by the first map that needs it; it lives for
// the process.
struct systemScan {
  std::once_flag once;
  // Set once the scan has ended; fonts is not touched after.
  std::atomic<bool> scanned{false};
  SystemFonts fonts;
};

systemScan& theScan() {
  static systemScan* s = new systemScan;
  return *s;
}

}  // namespace

base::Error FontMap::UseSystemFonts(const std::string& cacheDir) {
  systemScan& s = theScan();
  // After a scan, its error is known now; before, it is found when needed.
  if (s.scanned.load(std::memory_order_acquire) && s.fonts.err) return s.fonts.err;
  system_ = nullptr;
  systemCacheDir_ = cacheDir;
  systemPending_ = true;
  resolved_.clear();
  emojiResolved_.clear();
  return {};
}

const SystemFonts* FontMap::systemFonts() {
  if (!systemPending_) return system_;
  systemPending_ = false;
  systemScan& s = theScan();
  std::call_once(s.once, [&] {
    scan(systemCacheDir_, &s.fonts);
    s.scanned.store(true, std::memory_order_release);
  });
  const SystemFonts& fonts = s.fonts;
  if (fonts.err) {
    log_->Printf("failed loading system fonts: %s", fonts.err.Message().c_str());
    return nullptr;
  }
  system_ = &fonts;
  systemFaces_.assign(fonts.fonts.size(), nullptr);
  systemBroken_.assign(fonts.fonts.size(), false);
  return system_;
}

void FontMap::AddFace(std::shared_ptr<ShapingFace> face, const opentype::Description& d,
                      const std::string& location) {
  (void)location;  // faces are kept in memory; the location only names them
  descriptions_[face.get()] = d;
  std::vector<std::string> families{lower(d.Family)};
  for (const std::string& name : face->Parsed()->FamilyNames()) {
    std::string l = lower(name);
    if (std::find(families.begin(), families.end(), l) == families.end())
      families.push_back(std::move(l));
  }
  registered_.push_back({std::move(face), d, std::move(families)});
  resolved_.clear();
  emojiResolved_.clear();
}

void FontMap::SetQuery(const std::vector<std::string>& families, const opentype::Aspect& aspect) {
  bool same = aspect == aspect_ && families.size() == families_.size();
  for (size_t i = 0; same && i < families.size(); i++) same = lower(families[i]) == families_[i];
  if (same) return;
  families_.clear();
  for (const std::string& f : families) families_.push_back(lower(f));
  aspect_ = aspect;
  resolved_.clear();
  emojiResolved_.clear();
}

ShapingFace* FontMap::ResolveFace(char32_t rune) { return resolve(rune).face; }

bool FontMap::Requested(char32_t rune) { return resolve(rune).requested; }

ShapingFace* FontMap::ResolveEmoji(char32_t rune) {
  auto it = emojiResolved_.find(rune);
  if (it != emojiResolved_.end()) return it->second;
  ShapingFace* f = nullptr;
  if (const SystemFonts* sys = systemFonts()) f = bestSystem(sys->colorByRank, rune, {});
  return emojiResolved_.emplace(rune, f).first->second;
}

const FontMap::resolution& FontMap::resolve(char32_t rune) {
  auto it = resolved_.find(rune);
  if (it != resolved_.end()) return it->second;
  return resolved_.emplace(rune, resolveUncached(rune)).first->second;
}

FontMap::resolution FontMap::resolveUncached(char32_t rune) {
  auto bestRegistered = [&](bool anyFamily, const std::string& family) -> ShapingFace* {
    ShapingFace* best = nullptr;
    int bestScore = 0;
    for (const Registered& r : registered_) {
      if (!anyFamily && std::find(r.families.begin(), r.families.end(), family) == r.families.end())
        continue;
      if (!r.face->Parsed()->Covers(rune)) continue;
      int s = aspectDistance(r.description.Aspect, aspect_);
      if (best == nullptr || s < bestScore) best = r.face.get(), bestScore = s;
    }
    return best;
  };
  for (const std::string& family : families_) {
    if (family.empty()) continue;
    if (ShapingFace* f = bestRegistered(false, family)) return {f, true};
    if (const SystemFonts* sys = systemFonts()) {
      auto it = sys->byFamily.find(family);
      if (it != sys->byFamily.end()) {
        if (ShapingFace* f = bestSystem(it->second, rune, family)) return {f, true};
      }
    }
  }
  if (ShapingFace* f = bestRegistered(true, {})) return {f, false};
  if (const SystemFonts* sys = systemFonts()) return {bestSystem(sys->byRank, rune, {}), false};
  return {};
}

ShapingFace* FontMap::bestSystem(const std::vector<int>& candidates, char32_t rune,
                                 const std::string& family) {
  for (;;) {
    int best = -1;
    int64_t bestScore = 0;
    for (int i : candidates) {
      const SystemFont& f = system_->fonts[i];
      if (systemBroken_[i] || !FcCharSetHasChar(f.charset, rune)) continue;
      const int64_t s = systemScore(f, aspect_, family);
      if (best < 0 || s < bestScore) best = i, bestScore = s;
    }
    if (best < 0) return nullptr;
    if (ShapingFace* f = loadSystem(best)) return f;
  }
}

ShapingFace* FontMap::loadSystem(int index) {
  if (systemFaces_[index]) return systemFaces_[index].get();
  const SystemFont& f = system_->fonts[index];
  auto parsed = opentype::ParseFile(f.path, f.index);
  if (!parsed.ok()) {
    log_->Printf("failed loading system font: %s", parsed.error().Message().c_str());
    systemBroken_[index] = true;
    return nullptr;
  }
  systemFaces_[index] = std::make_shared<ShapingFace>(*parsed);
  descriptions_[systemFaces_[index].get()] = (*parsed)->Describe();
  return systemFaces_[index].get();
}

std::shared_ptr<ShapingFace> FontMap::Owner(const ShapingFace* face) const {
  for (const Registered& r : registered_) {
    if (r.face.get() == face) return r.face;
  }
  for (const auto& f : systemFaces_) {
    if (f.get() == face) return f;
  }
  return nullptr;
}

opentype::Description FontMap::FontDescription(const ShapingFace* face) const {
  auto it = descriptions_.find(face);
  return it == descriptions_.end() ? opentype::Description{} : it->second;
}

}  // namespace toolkit::text::platform
