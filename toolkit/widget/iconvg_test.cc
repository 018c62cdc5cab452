/*
 * Checks the IconVG metadata reader on hand-built files: the view box and palette it returns, the
 * defaults when no chunk is given, the skipping of unused chunk kinds, and the exact message for
 * each kind of bad file. Each bad file also goes through NewIcon, which must fail with the same
 * message.
 */
#include "toolkit/widget/iconvg.h"

#include <gtest/gtest.h>

#include <vector>

#include "toolkit/widget/icon.h"

namespace toolkit::widget {
namespace {

using Bytes = std::vector<uint8_t>;

// The magic identifier, then the metadata bytes.
Bytes File(Bytes meta) {
  Bytes b = {0x89, 'I', 'V', 'G'};
  b.insert(b.end(), meta.begin(), meta.end());
  return b;
}

TEST(IconVG, ReadsViewBoxAndPalette) {
  // Two chunks: a view box of (-24,-24)-(24, 24.5) (the last in two bytes)
  // and a palette of two 3-byte colours; then one byte of drawing.
  const uint16_t y1 = uint16_t(((24.5 + 128) * 64)) << 2 | 1;
  Bytes b = File({0x04, 0x0c, 0x00, 0x50, 0x50, 0xb0, uint8_t(y1), uint8_t(y1 >> 8),  //
                  0x10, 0x02, 0x81, 0x10, 0x20, 0x30, 0xff, 0x00, 0x00,               //
                  0xc0});
  auto m = DecodeIconVGMetadata(b);
  // On failure the decoder's message is printed with the test output.
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->ViewBoxMin, f32::Pt(-24, -24));
  EXPECT_EQ(m->ViewBoxMax, f32::Pt(24, 24.5));
  // ASSERT stops the test before a shorter palette is indexed.
  ASSERT_EQ(m->Palette.size(), 2u);
  EXPECT_EQ(m->Palette[0], (image::RGBAColor{0x10, 0x20, 0x30, 0xff}));
  EXPECT_EQ(m->Palette[1], (image::RGBAColor{0xff, 0, 0, 0xff}));
}

TEST(IconVG, DefaultsWithoutChunks) {
  auto m = DecodeIconVGMetadata(File({0x00}));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->ViewBoxMin, f32::Pt(-32, -32));
  EXPECT_EQ(m->ViewBoxMax, f32::Pt(32, 32));
  // With no palette chunk, the decoder's 64 pre-filled entries stay.
  EXPECT_EQ(m->Palette.size(), 64u);
}

TEST(IconVG, SkipsChunksOfOtherKinds) {
  // MID 5 with two payload bytes.
  auto m = DecodeIconVGMetadata(File({0x02, 0x06, 0x0a, 0x12, 0x34}));
  // Success means the unknown chunk's payload was consumed to its end, or the leftover-bytes check
  // would have failed.
  EXPECT_TRUE(m.ok());
}

TEST(IconVG, RejectsBadFiles) {
  struct Case {
    const char* name;
    Bytes data;
    const char* err;
  };
  // clang-format off
  const Case cases[] = {
      {"empty", {}, "iconvg: invalid magic identifier"},
      {"wrong magic", {0x89, 'I', 'V', 'X', 0x00}, "iconvg: invalid magic identifier"},
      {"no chunk count", File({}), "iconvg: truncated data"},
      {"chunk longer than the file", File({0x02, 0x0a, 0x00, 0x50}), "iconvg: truncated data"},
      {"two-byte number cut short", File({0x01}), "iconvg: truncated data"},
      {"view box min above max", File({0x02, 0x0a, 0x00, 0xb0, 0x50, 0x50, 0xb0}),
       "iconvg: invalid view box"},
      {"view box too short", File({0x02, 0x06, 0x00, 0x50, 0x50}), "iconvg: invalid view box"},
      {"chunk with bytes left over", File({0x02, 0x0c, 0x00, 0x50, 0x50, 0xb0, 0xb0, 0x00}),
       "iconvg: invalid metadata chunk"},
      {"chunks out of order",
       File({0x04, 0x06, 0x02, 0x00, 0x00, 0x0a, 0x00, 0x50, 0x50, 0xb0, 0xb0}),
       "iconvg: metadata chunks out of order"},
      {"palette colour not premultiplied", File({0x02, 0x0c, 0x02, 0xc0, 0xff, 0x00, 0x00, 0x80}),
       "iconvg: invalid palette"},
      {"palette naming a register", File({0x02, 0x06, 0x02, 0x00, 0x80}), "iconvg: invalid palette"},
      {"palette cut short", File({0x02, 0x08, 0x02, 0x81, 0x10, 0x20}), "iconvg: invalid palette"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Failures name the case in which they happened.
    SCOPED_TRACE(c.name);
    auto m = DecodeIconVGMetadata(c.data);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().Message(), c.err);
    // NewIcon must give the decoder's error unchanged, since it returns it as is.
    auto ic = NewIcon(c.data);
    ASSERT_FALSE(ic.ok());
    EXPECT_EQ(ic.error().Message(), c.err);
  }
}

TEST(Icon, KeepsItsSource) {
  const Bytes b = File({0x00, 0xc0});
  auto ic = NewIcon(b);
  ASSERT_TRUE(ic.ok());
  // Src holds every input byte, including those after the metadata the decoder reads.
  EXPECT_EQ(ic->Src(), b);
}

}  // namespace
}  // namespace toolkit::widget
