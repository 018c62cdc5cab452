/*
 * Turns font bytes into faces through HarfBuzz. A blob is split into its fonts, and each font is
 * checked for the tables shaping needs. Each one is wrapped in a ParsedFont that reads its
 * description, coverage and family names once, then registered under the toolkit description
 * converted from it. A Face holds the shared ParsedFont and hands out ShapingFaces, each with its
 * own HarfBuzz font and scale. The three entry points differ only in how the bytes reach HarfBuzz:
 * copied, borrowed for the life of the process, or mapped from a file. kWeights is the one mapping
 * between OpenType weight classes and toolkit weights, read in both directions.
 */
#include "toolkit/font/opentype/opentype.h"

#include <hb-ot.h>

#include <algorithm>

namespace toolkit::font::opentype {

namespace {

// clang-format off
constexpr struct {
  // Each toolkit weight sits beside the OpenType weight class it stands for. Only exact matches
  // count, so a class of 450 matches no entry.
  font::Weight weight;
  int parser;
} kWeights[] = {
    {font::Thin, 100},     {font::ExtraLight, 200}, {font::Light, 300},
    {font::Normal, 400},   {font::Medium, 500},     {font::SemiBold, 600},
    {font::Bold, 700},     {font::ExtraBold, 800},  {font::Black, 900},
};
// clang-format on

// Big-endian reads inside a table; 0 past its end.
unsigned U16(hb_blob_t* table, unsigned offset) {
  // Offsets are checked against the blob's own length, so a short table yields 0 instead of a read
  // past its end: offset 62 in a 60-byte table gives 0.
  unsigned len = 0;
  const char* p = hb_blob_get_data(table, &len);
  if (p == nullptr || offset + 2 > len) return 0;
  return (static_cast<uint8_t>(p[offset]) << 8) | static_cast<uint8_t>(p[offset + 1]);
}

// Owns one HarfBuzz blob reference and drops it on scope exit, so each early return below releases
// the tables it took.
struct BlobRef {
  hb_blob_t* b;
  explicit BlobRef(hb_blob_t* blob) : b(blob) {}
  ~BlobRef() { hb_blob_destroy(b); }
  BlobRef(const BlobRef&) = delete;
  BlobRef& operator=(const BlobRef&) = delete;
  unsigned Length() const { return hb_blob_get_length(b); }
};

std::string Name(hb_face_t* face, hb_ot_name_id_t id) {
  // The first call passes no buffer and only learns the length in UTF-8 code units. The second
  // call writes into a buffer one longer, to leave room for the terminator. On return, size holds
  // the characters written, and the resize keeps just those.
  unsigned len = hb_ot_name_get_utf8(face, id, HB_LANGUAGE_INVALID, nullptr, nullptr);
  if (len == 0) return {};
  std::string s(len + 1, '\0');
  unsigned size = len + 1;
  hb_ot_name_get_utf8(face, id, HB_LANGUAGE_INVALID, &size, s.data());
  s.resize(size);
  return s;
}

// The family, weight class and italic flag the font declares: the
// typographic family name when present (so the weights of one design share
// a family), the OS/2 weight class and the OS/2 italic or oblique bits or
// the head table's italic bit.
Description DescribeFace(hb_face_t* face) {
  Description d;
  d.Family = Name(face, HB_OT_NAME_ID_TYPOGRAPHIC_FAMILY);
  // A font without a typographic family name falls back to the plain family name. If both are
  // empty, Family stays empty.
  if (d.Family.empty()) d.Family = Name(face, HB_OT_NAME_ID_FONT_FAMILY);
  BlobRef os2(hb_face_reference_table(face, HB_TAG('O', 'S', '/', '2')));
  BlobRef head(hb_face_reference_table(face, HB_TAG('h', 'e', 'a', 'd')));
  // Offset 4 of OS/2 holds the weight class. If the table is absent or too short, the default 400
  // stays.
  if (os2.Length() >= 6) d.Aspect.Weight = static_cast<int>(U16(os2.b, 4));
  bool italic = false;
  if (os2.Length() >= 64) italic = (U16(os2.b, 62) & ((1u << 0) | (1u << 9))) != 0;
  // head is read without its own length check because U16 returns 0 past the table's end, so a
  // short or missing head adds no italic.
  if (U16(head.b, 44) & (1u << 1)) italic = true;
  d.Aspect.Style = italic ? Slant::Italic : Slant::Normal;
  return d;
}

// The checks that make a face usable for shaping; HarfBuzz itself accepts
// anything and yields empty results.
base::Error CheckFace(hb_face_t* face) {
  BlobRef head(hb_face_reference_table(face, HB_TAG('h', 'e', 'a', 'd')));
  // A file cut short fails here first, before the cmap and glyph checks run.
  if (head.Length() < 54) return base::Error("missing or short head table");
  BlobRef cmap(hb_face_reference_table(face, HB_TAG('c', 'm', 'a', 'p')));
  if (cmap.Length() == 0) return base::Error("missing cmap table");
  if (hb_face_get_glyph_count(face) == 0) return base::Error("font has no glyphs");
  return {};
}

base::Result<std::vector<font::FontFace>> ParseBlob(hb_blob_t* blob) {
  // The blob is released on return. Each ParsedFont takes its own reference, so the faces keep the
  // bytes alive after this function ends.
  BlobRef owner(blob);
  // hb_face_count gives 0 for bytes that are neither a single font nor a collection, empty input
  // included.
  unsigned count = hb_face_count(blob);
  if (count == 0) return base::Error("opentype: not a font file or collection");
  std::vector<font::FontFace> faces;
  faces.reserve(count);
  for (unsigned i = 0; i < count; i++) {
    hb_face_t* face = hb_face_create(blob, i);
    // One bad member refuses the whole file: faces already built are dropped with the vector. The
    // message names the member's index, counting from 0.
    if (base::Error err = CheckFace(face)) {
      hb_face_destroy(face);
      return base::Errorf("reading font %u of collection: %s", i, err.Message().c_str());
    }
    auto parsed = std::make_shared<const ParsedFont>(blob, face);
    // ParsedFont took its own reference, so the local one is dropped here.
    hb_face_destroy(face);
    // The registered description comes from the font's own tables, not from anything the caller
    // passes.
    font::Font description = DescriptionToFont(parsed->Describe());
    faces.push_back({description, std::make_shared<const Face>(parsed, description)});
  }
  return faces;
}

}  // namespace

font::Font DescriptionToFont(const Description& d) {
  font::Font f;
  f.Typeface = d.Family;
  f.Style = d.Aspect.Style == Slant::Italic ? font::Italic : font::Regular;
  f.Weight = font::Normal;
  // The loop scans the whole table. The entries are distinct, so at most one matches, and no match
  // keeps Normal: 450 or 950 become Normal.
  for (const auto& w : kWeights) {
    if (w.parser == d.Aspect.Weight) f.Weight = w.weight;
  }
  return f;
}

Description FontToDescription(const font::Font& f) {
  Description d;
  d.Family = f.Typeface;
  d.Aspect.Style = f.Style == font::Italic ? Slant::Italic : Slant::Normal;
  // A weight outside the table, such as Weight(50) or Weight(600), keeps 400.
  d.Aspect.Weight = 400;
  for (const auto& w : kWeights) {
    if (w.weight == f.Weight) d.Aspect.Weight = w.parser;
  }
  return d;
}

ParsedFont::ParsedFont(hb_blob_t* blob, hb_face_t* face)
    : blob_(hb_blob_reference(blob)), face_(hb_face_reference(face)), coverage_(hb_set_create()) {
  // The face is made immutable before any read. That is what lets one ParsedFont be shared across
  // tasks.
  hb_face_make_immutable(face_);
  hb_face_collect_unicodes(face_, coverage_);
  upem_ = hb_face_get_upem(face_);
  description_ = DescribeFace(face_);
  // The typographic family comes first, then the plain family, skipping an empty or repeated name:
  // a font whose two names match lists one.
  for (hb_ot_name_id_t id : {HB_OT_NAME_ID_TYPOGRAPHIC_FAMILY, HB_OT_NAME_ID_FONT_FAMILY}) {
    std::string name = Name(face_, id);
    if (!name.empty() && std::find(families_.begin(), families_.end(), name) == families_.end()) {
      families_.push_back(std::move(name));
    }
  }
}

// Releases in reverse order of acquisition: the set, then the face, then the blob the face reads
// from.
ParsedFont::~ParsedFont() {
  hb_set_destroy(coverage_);
  hb_face_destroy(face_);
  hb_blob_destroy(blob_);
}

// scale_ starts at 0, so the first SetScale with a nonzero value always reaches the HarfBuzz font.
ShapingFace::ShapingFace(std::shared_ptr<const ParsedFont> font)
    : font_(std::move(font)), hb_(hb_font_create(font_->HbFace())) {}

ShapingFace::~ShapingFace() { hb_font_destroy(hb_); }

void ShapingFace::SetScale(int32_t scale) {
  // Repeated calls with the same scale leave the HarfBuzz font untouched.
  if (scale == scale_) return;
  scale_ = scale;
  hb_font_set_scale(hb_, scale, scale);
}

std::shared_ptr<ShapingFace> Face::NewShapingFace() const {
  return std::make_shared<ShapingFace>(font_);
}

base::Result<std::vector<font::FontFace>> ParseCollection(std::span<const uint8_t> data) {
  // DUPLICATE mode copies the bytes into HarfBuzz, so the caller's span may go away once this
  // returns.
  return ParseBlob(hb_blob_create(reinterpret_cast<const char*>(data.data()),
                                  static_cast<unsigned>(data.size()), HB_MEMORY_MODE_DUPLICATE,
                                  nullptr, nullptr));
}

base::Result<std::vector<font::FontFace>> ParseStaticCollection(std::span<const uint8_t> data) {
  // READONLY mode borrows the bytes with no copy and no release callback. The bytes must therefore
  // outlive every face built from them.
  return ParseBlob(hb_blob_create(reinterpret_cast<const char*>(data.data()),
                                  static_cast<unsigned>(data.size()), HB_MEMORY_MODE_READONLY,
                                  nullptr, nullptr));
}

base::Result<std::shared_ptr<const ParsedFont>> ParseFile(const std::string& path, unsigned index) {
  // The _or_fail variant returns null when the file cannot be read. This gives a read error of its
  // own, separate from the not-a-font case.
  hb_blob_t* blob = hb_blob_create_from_file_or_fail(path.c_str());
  if (blob == nullptr) return base::Errorf("opentype: cannot read %s", path.c_str());
  BlobRef owner(blob);
  // An index past the last font is refused before any face is made.
  if (index >= hb_face_count(blob)) {
    return base::Errorf("opentype: %s has no font %u", path.c_str(), index);
  }
  hb_face_t* face = hb_face_create(blob, index);
  base::Error err = CheckFace(face);
  if (err) {
    hb_face_destroy(face);
    return base::Errorf("opentype: %s: %s", path.c_str(), err.Message().c_str());
  }
  auto parsed = std::make_shared<const ParsedFont>(blob, face);
  hb_face_destroy(face);
  return std::shared_ptr<const ParsedFont>(parsed);
}

}  // namespace toolkit::font::opentype
