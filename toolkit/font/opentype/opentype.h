// Font files turned into faces for the text shaper, on HarfBuzz: a parsed
// font (the file's bytes and HarfBuzz's face over them, immutable and shared)
// and face objects over it (a HarfBuzz font each, owned by one shaper).
#pragma once

#include <hb.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "toolkit/font/font.h"

namespace toolkit::font::opentype {

// The parser's side of a description: OpenType's own numbers.
enum class Slant { Normal, Italic };

struct Aspect {
  opentype::Slant Style = Slant::Normal;
  // usWeightClass scale, 100 to 900.
  int Weight = 400;
  // Left unset (0) by this toolkit.
  int Stretch = 0;

  friend bool operator==(const Aspect&, const Aspect&) = default;
};

struct Description {
  std::string Family;
  opentype::Aspect Aspect;
};

// Parser to toolkit: weight exactly 100, 200 ... 900 gives Thin ... Black,
// any other number Normal; italic gives Italic.
font::Font DescriptionToFont(const Description& d);
// Toolkit to parser: the same table backwards, weights outside it giving
// 400; stretch unset. Family is the font's Typeface as it stands.
Description FontToDescription(const font::Font& f);

// One font of a file. Immutable after parsing and safe to share between
// tasks: HarfBuzz faces are read-only once made immutable.
class ParsedFont {
 public:
  ParsedFont(hb_blob_t* blob, hb_face_t* face);  // takes a reference on both
  ~ParsedFont();
  ParsedFont(const ParsedFont&) = delete;
  ParsedFont& operator=(const ParsedFont&) = delete;

  hb_face_t* HbFace() const { return face_; }
  unsigned UnitsPerEm() const { return upem_; }
  const opentype::Description& Describe() const { return description_; }
  // Every family name the font declares, distinct: the typographic family
  // (when present) and the family of its style-linked group (such as "IBM
  // Plex Sans Medium" beside "IBM Plex Sans").
  const std::vector<std::string>& FamilyNames() const { return families_; }
  bool Covers(char32_t rune) const { return hb_set_has(coverage_, rune); }

 private:
  hb_blob_t* blob_;
  hb_face_t* face_;
  hb_set_t* coverage_;
  unsigned upem_;
  opentype::Description description_;
  std::vector<std::string> families_;
};

// A HarfBuzz font over a parsed font. Single-task: its users set the scale
// before each use (26.6 pixels per em for shaping, units per em for
// outlines).
class ShapingFace {
 public:
  explicit ShapingFace(std::shared_ptr<const ParsedFont> font);
  ~ShapingFace();
  ShapingFace(const ShapingFace&) = delete;
  ShapingFace& operator=(const ShapingFace&) = delete;

  const std::shared_ptr<const ParsedFont>& Parsed() const { return font_; }
  hb_font_t* HbFont() const { return hb_; }
  // Sets the scale to ppem (26.6) in both directions, when it differs.
  void SetScale(int32_t scale);

 private:
  std::shared_ptr<const ParsedFont> font_;
  hb_font_t* hb_;
  int32_t scale_ = 0;
};

// The face record that the toolkit registers: a parsed font and the
// description it was registered under.
class Face final : public font::Face {
 public:
  Face(std::shared_ptr<const ParsedFont> font, font::Font description)
      : font_(std::move(font)), description_(std::move(description)) {}

  std::shared_ptr<ShapingFace> NewShapingFace() const override;
  const font::Font& Font() const { return description_; }
  const std::shared_ptr<const ParsedFont>& Parsed() const { return font_; }

 private:
  std::shared_ptr<const ParsedFont> font_;
  font::Font description_;
};

// Parses a font file (one font, or a collection) and returns one face per
// font in file order, or an error and no faces. The bytes are copied.
base::Result<std::vector<font::FontFace>> ParseCollection(std::span<const uint8_t> data);
// The same over bytes that live for the rest of the process (embedded
// data); nothing is copied.
base::Result<std::vector<font::FontFace>> ParseStaticCollection(std::span<const uint8_t> data);
// Parses font `index` of the file at path (the file is mapped, not copied).
base::Result<std::shared_ptr<const ParsedFont>> ParseFile(const std::string& path, unsigned index);

}  // namespace toolkit::font::opentype
