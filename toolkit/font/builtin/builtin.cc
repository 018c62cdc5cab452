/*
 * Links the font files into the binary's read-only data and parses them on demand. Regular parses
 * only the regular sans file; Collection first makes sure that face sits at index 0 of the shared
 * list, then appends the first face of each other file in a fixed order. Each std::call_once runs
 * its parse once even under concurrent first calls. Both functions hand out copies of the stored
 * vectors.
 */
#include "toolkit/font/builtin/builtin.h"

#include <cstdint>
#include <mutex>
#include <span>

#include "base/error.h"
#include "toolkit/font/opentype/opentype.h"

// The font files are linked in as read-only data, under C names of their
// own. KM_BUILTIN_FONT_DIR is the absolute path of the fonts/ directory, set
// by the build.
#define KM_EMBED(sym, file)                     \
  __asm__(                                      \
      ".pushsection .rodata\n"                  \
      ".balign 16\n"                            \
      ".global " #sym "_start\n" #sym           \
      "_start:\n"                               \
      ".incbin \"" KM_BUILTIN_FONT_DIR "/" file \
      "\"\n"                                    \
      ".global " #sym "_end\n" #sym             \
      "_end:\n"                                 \
      ".popsection\n");                         \
  extern "C" const uint8_t sym##_start[];       \
  extern "C" const uint8_t sym##_end[];

extern "C" {
KM_EMBED(km_font_sans_regular, "IBMPlexSans_400Regular.ttf")
KM_EMBED(km_font_sans_italic, "IBMPlexSans_400Regular_Italic.ttf")
KM_EMBED(km_font_sans_bold, "IBMPlexSans_600SemiBold.ttf")
KM_EMBED(km_font_sans_bold_italic, "IBMPlexSans_600SemiBold_Italic.ttf")
KM_EMBED(km_font_sans_medium, "IBMPlexSans_500Medium.ttf")
KM_EMBED(km_font_sans_medium_italic, "IBMPlexSans_500Medium_Italic.ttf")
KM_EMBED(km_font_mono_regular, "IBMPlexMono_400Regular.ttf")
KM_EMBED(km_font_mono_bold, "IBMPlexMono_600SemiBold.ttf")
KM_EMBED(km_font_mono_bold_italic, "IBMPlexMono_600SemiBold_Italic.ttf")
KM_EMBED(km_font_mono_italic, "IBMPlexMono_400Regular_Italic.ttf")
KM_EMBED(km_font_smallcaps_regular, "lmromancaps10-regular.otf")
KM_EMBED(km_font_smallcaps_italic, "lmromancaps10-oblique.otf")
}

namespace toolkit::font::builtin {

namespace {

// Spans the bytes between the _start and _end labels that KM_EMBED places around each embedded
// file.
#define KM_SPAN(sym) std::span<const uint8_t>(sym##_start, sym##_end)

std::once_flag regularOnce;
std::once_flag collectionOnce;
std::vector<font::FontFace> shared;
std::vector<font::FontFace> regularList;

// Any parse failure ends the program through base::Fatalf, so callers never see an empty
// collection.
std::vector<font::FontFace> Parse(std::span<const uint8_t> data) {
  auto faces = opentype::ParseStaticCollection(data);
  if (!faces.ok()) base::Fatalf("failed to parse font: %s", faces.error().Message().c_str());
  return std::move(faces).value();
}

// The medium faces make a family of their own, under the family name their
// files give their style-linked group ("IBM Plex Sans Medium"); their
// typographic family name still finds them too.
font::FontFace OwnFamily(const font::FontFace& f) {
  const auto& parsed = dynamic_cast<const opentype::Face&>(*f.Face).Parsed();
  font::Font description = f.Font;
  description.Typeface = parsed->FamilyNames().back();
  return {description, std::make_shared<const opentype::Face>(parsed, description)};
}

void LoadRegular() {
  std::call_once(regularOnce, [] {
    // The whole parsed collection of the regular file is kept for Regular, but only its first face
    // joins the shared list.
    regularList = Parse(KM_SPAN(km_font_sans_regular));
    shared.push_back(regularList.front());
  });
}

}  // namespace

std::vector<font::FontFace> Regular() {
  LoadRegular();
  return regularList;
}

std::vector<font::FontFace> Collection() {
  LoadRegular();
  std::call_once(collectionOnce, [] {
    // clang-format off
    const std::span<const uint8_t> rest[] = {
        KM_SPAN(km_font_sans_italic),       KM_SPAN(km_font_sans_bold),
        KM_SPAN(km_font_sans_bold_italic),  KM_SPAN(km_font_sans_medium),
        KM_SPAN(km_font_sans_medium_italic), KM_SPAN(km_font_mono_regular),
        KM_SPAN(km_font_mono_bold),         KM_SPAN(km_font_mono_bold_italic),
        KM_SPAN(km_font_mono_italic),       KM_SPAN(km_font_smallcaps_regular),
        KM_SPAN(km_font_smallcaps_italic),
    };
    // clang-format on
    for (auto data : rest) shared.push_back(Parse(data).front());
    // Index 0 is the regular face from LoadRegular and the rest follow the array's order, so 4 and
    // 5 are the medium and medium italic sans faces, which get their own family here.
    shared[4] = OwnFamily(shared[4]);
    shared[5] = OwnFamily(shared[5]);
    shared.shrink_to_fit();
  });
  // Returns a copy, so callers cannot change the shared list.
  return shared;
}

}  // namespace toolkit::font::builtin
