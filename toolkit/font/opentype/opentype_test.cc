/*
 * Tests font parsing against the embedded font files, read through a path relative to the working
 * directory. It also tests bytes edited in place: weight class and selection flags patched into
 * OS/2, a table tag renamed, a file cut short, and single-font files rebuilt into one collection.
 * Helpers read and write big-endian integers and walk the sfnt table directory. That directory is
 * a 12-byte header holding the table count at bytes 4 and 5, followed by 16-byte records of tag,
 * checksum, offset and length.
 */
#include "toolkit/font/opentype/opentype.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace toolkit::font::opentype {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::string& name) {
  // A file that cannot be opened yields an empty vector, which the parser then refuses as not a
  // font.
  std::ifstream in("../builtin/fonts/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

uint32_t Get32(const Bytes& b, size_t at) {
  // Big-endian: the byte at `at` is the most significant.
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  // Writes the most significant byte first, matching what Get32 reads.
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
void Put16(Bytes& b, size_t at, unsigned v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

// The file offset of a table of a single-font file.
size_t TableOffset(const Bytes& font, const char* tag) {
  // Records start at byte 12, 16 bytes each, with the table offset at byte 8 of the record. A font
  // with 17 tables has its records in bytes 12 to 283.
  unsigned n = font[4] << 8 | font[5];
  for (unsigned i = 0; i < n; i++) {
    size_t rec = 12 + 16 * i;
    if (std::equal(tag, tag + 4, font.begin() + rec)) return Get32(font, rec + 8);
  }
  // ADD_FAILURE keeps the test running. The 0 returned points at the start of the file.
  ADD_FAILURE() << "no table " << tag;
  return 0;
}

// A TrueType collection of the given single-font files: each font's table
// directory followed by its tables, offsets rewritten to the collection.
Bytes MakeCollection(const std::vector<Bytes>& fonts) {
  // The collection header holds the tag, version 1.0 and the font count, then one 4-byte directory
  // offset per font, filled in as each font is appended. For three fonts the header is 24 bytes.
  Bytes out(12 + 4 * fonts.size());
  std::copy_n("ttcf", 4, out.begin());
  Put32(out, 4, 0x00010000);
  Put32(out, 8, uint32_t(fonts.size()));
  for (size_t f = 0; f < fonts.size(); f++) {
    const Bytes& font = fonts[f];
    unsigned n = font[4] << 8 | font[5];
    size_t dir = out.size();
    // Each font's directory is copied as is, and its table records are then rewritten to point at
    // the tables' new places in the collection.
    Put32(out, 12 + 4 * f, uint32_t(dir));
    out.insert(out.end(), font.begin(), font.begin() + 12 + 16 * n);
    for (unsigned i = 0; i < n; i++) {
      size_t rec = 12 + 16 * i;
      uint32_t off = Get32(font, rec + 8), len = Get32(font, rec + 12);
      // The offset is written before the table bytes are appended, so it equals the table's start
      // in the output.
      Put32(out, dir + rec + 8, uint32_t(out.size()));
      // Each table is padded to a 4-byte boundary, so the next one starts aligned.
      out.insert(out.end(), font.begin() + off, font.begin() + off + len);
      while (out.size() % 4) out.push_back(0);
    }
  }
  return out;
}

TEST(ParseCollectionTest, SingleFontGivesOneFace) {
  auto faces = ParseCollection(ReadFile("IBMPlexSans_400Regular.ttf"));
  ASSERT_TRUE(faces.ok()) << faces.error().Message();
  ASSERT_EQ(faces->size(), 1u);
  EXPECT_EQ((*faces)[0].Font, (font::Font{"IBM Plex Sans", font::Regular, font::Normal}));
  auto* face = dynamic_cast<const Face*>((*faces)[0].Face.get());
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(face->Font(), (*faces)[0].Font);
  // Each call makes a fresh face object over the one parsed font.
  auto a = face->NewShapingFace(), b = face->NewShapingFace();
  EXPECT_NE(a, b);
  EXPECT_NE(a->HbFont(), b->HbFont());
  EXPECT_EQ(a->Parsed(), b->Parsed());
}

TEST(ParseCollectionTest, DeclaredWeightAndStyleMapToFont) {
  const Bytes regular = ReadFile("IBMPlexSans_400Regular.ttf");
  // The OS/2 table's file offset. The cases patch the weight class at +4 and the selection flags
  // at +62.
  const size_t os2 = TableOffset(regular, "OS/2");
  const struct {
    const char* name;
    unsigned weightClass;
    unsigned fsSelection;  // 0: as the file has it
    font::Weight weight;
    font::Style style;
  } cases[] = {
      {"100 is Thin", 100, 0, font::Thin, font::Regular},
      {"350 is Normal", 350, 0, font::Normal, font::Regular},
      {"450 is Normal", 450, 0, font::Normal, font::Regular},
      {"500 is Medium", 500, 0, font::Medium, font::Regular},
      {"600 is SemiBold", 600, 0, font::SemiBold, font::Regular},
      {"900 is Black", 900, 0, font::Black, font::Regular},
      {"950 is Normal", 950, 0, font::Normal, font::Regular},
      {"italic bit", 400, 1u << 0, font::Normal, font::Italic},
      {"oblique bit", 400, 1u << 9, font::Normal, font::Italic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy of the file, so no case sees another's edits.
    Bytes font = regular;
    Put16(font, os2 + 4, c.weightClass);
    // Setting the flags replaces the whole field, so the italic and oblique cases clear every
    // other selection bit.
    if (c.fsSelection) Put16(font, os2 + 62, c.fsSelection);
    auto faces = ParseCollection(font);
    ASSERT_TRUE(faces.ok()) << faces.error().Message();
    EXPECT_EQ((*faces)[0].Font.Weight, c.weight);
    EXPECT_EQ((*faces)[0].Font.Style, c.style);
  }
}

TEST(ParseCollectionTest, CollectionGivesFacesInFileOrder) {
  // The files go in an order that sorting by name or weight would change, so the expectations
  // check file order.
  Bytes ttc = MakeCollection({ReadFile("IBMPlexSans_600SemiBold.ttf"),
                              ReadFile("IBMPlexMono_400Regular_Italic.ttf"),
                              ReadFile("IBMPlexSans_400Regular.ttf")});
  auto faces = ParseCollection(ttc);
  ASSERT_TRUE(faces.ok()) << faces.error().Message();
  ASSERT_EQ(faces->size(), 3u);
  EXPECT_EQ((*faces)[0].Font, (font::Font{"IBM Plex Sans", font::Regular, font::SemiBold}));
  EXPECT_EQ((*faces)[1].Font, (font::Font{"IBM Plex Mono", font::Italic, font::Normal}));
  EXPECT_EQ((*faces)[2].Font, (font::Font{"IBM Plex Sans", font::Regular, font::Normal}));
}

TEST(ParseCollectionTest, BadFilesAreRefusedWhole) {
  Bytes regular = ReadFile("IBMPlexSans_400Regular.ttf");
  // The second font of the collection loses its cmap table.
  Bytes broken = regular;
  // Renaming the cmap record's tag hides the table from lookup but leaves the rest of the font
  // intact, so CheckFace reports the missing cmap.
  unsigned n = broken[4] << 8 | broken[5];
  for (unsigned i = 0; i < n; i++) {
    if (std::equal("cmap", "cmap" + 4, broken.begin() + 12 + 16 * i))
      std::copy_n("xxxx", 4, broken.begin() + 12 + 16 * i);
  }
  // The broken file is the second member, so its message says font 1. Keeping only 400 bytes
  // leaves the directory intact but the head table short.
  const struct {
    const char* name;
    Bytes data;
    const char* message;
  } cases[] = {
      {"empty", {}, "opentype: not a font file or collection"},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'},
       "opentype: not a font file or collection"},
      {"broken member", MakeCollection({regular, broken}),
       "reading font 1 of collection: missing cmap table"},
      {"truncated", Bytes(regular.begin(), regular.begin() + 400),
       "reading font 0 of collection: missing or short head table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto faces = ParseCollection(c.data);
    ASSERT_FALSE(faces.ok());
    EXPECT_EQ(faces.error().Message(), c.message);
  }
}

TEST(DescriptionTest, FontToDescriptionReadsTheTableBackwards) {
  const struct {
    font::Weight weight;
    int parser;
  } cases[] = {{font::Thin, 100},       {font::Light, 300},      {font::Normal, 400},
               {font::Medium, 500},     {font::SemiBold, 600},   {font::Black, 900},
               {font::Weight(50), 400}, {font::Weight(600), 400}};
  for (const auto& c : cases) {
    // Weight(600) is not SemiBold, whose value is 200. It lies outside the table and falls back to
    // 400, as Weight(50) does.
    Description d = FontToDescription({"X", font::Regular, c.weight});
    EXPECT_EQ(d.Aspect.Weight, c.parser) << c.weight;
    EXPECT_EQ(d.Aspect.Stretch, 0);
    EXPECT_EQ(d.Family, "X");
  }
  EXPECT_EQ(FontToDescription({"", font::Italic, font::Normal}).Aspect.Style, Slant::Italic);
  // Any style other than Italic, even an unnamed value, maps to Normal.
  EXPECT_EQ(FontToDescription({"", font::Style(7), font::Normal}).Aspect.Style, Slant::Normal);
}

}  // namespace
}  // namespace toolkit::font::opentype
