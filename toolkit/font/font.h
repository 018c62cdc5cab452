// Font descriptions: a family list, a style and a weight, and the faces that
// the text shaper matches them against.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace toolkit::font::opentype {
class ShapingFace;
}

namespace toolkit::font {

// A list of family names, most preferred first, comma-separated, each bare
// or quoted ("Plex Sans, 'My \'Font\''"). Empty asks for the shaper's
// default families.
using Typeface = std::string;

enum Style : int32_t {
  Regular = 0,
  Italic = 1,
};

// Weights go in steps of 100 around Normal; values outside the named ones
// are valid descriptions but have no name.
enum Weight : int32_t {
  Thin = -300,
  ExtraLight = -200,
  Light = -100,
  Normal = 0,
  Medium = 100,
  SemiBold = 200,
  Bold = 300,
  ExtraBold = 400,
  Black = 500,
};

// "Regular" or "Italic"; any other value stops the process ("invalid Style").
std::string String(Style style);
// The weight's name ("Thin" ... "Black"); any other value stops the process
// ("invalid Weight").
std::string String(Weight weight);

// What a text asks for. The zero value is the default families, regular,
// normal weight. Part of the shaper's layout cache key.
struct Font {
  font::Typeface Typeface;
  font::Style Style = Regular;
  font::Weight Weight = Normal;

  friend bool operator==(const Font&, const Font&) = default;
};

// For diagnostics: {"IBM Plex Sans" Italic 200}.
inline std::ostream& operator<<(std::ostream& os, const Font& f) {
  return os << "{\"" << f.Typeface << "\" " << (f.Style == Italic ? "Italic" : "Regular") << ' '
            << static_cast<int>(f.Weight) << '}';
}

// A parsed font that can hand out face objects for shaping.
class Face {
 public:
  virtual ~Face() = default;
  // A new face object over the parsed font, with caches of its own; the
  // caller owns it. Every call returns a distinct object.
  virtual std::shared_ptr<opentype::ShapingFace> NewShapingFace() const = 0;
};

// A face and the description it is registered under.
struct FontFace {
  font::Font Font;
  std::shared_ptr<const font::Face> Face;
};

}  // namespace toolkit::font
