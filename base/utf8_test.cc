/*
 * Checks that each bad byte decodes to exactly one replacement, that every scalar value
 * round-trips through the encoder and decoder, and that encoding replaces surrogates and values
 * past U+10FFFF.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(UTF8, DecodeGivesOneReplacementForEachBadByte) {
  const char32_t r = kReplacementRune;
  struct Case {
    const char* label;
    std::string_view in;
    std::vector<char32_t> runes;
    // clang-format off
  } cases[] = {
      {"empty", "", {}},
      {"one to four bytes", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {U'a', U'é', U'€', U'😀'}},
      {"stray continuation bytes", "\x80\xBF" "a", {r, r, U'a'}},
      {"cut-off sequence at the end", "a\xE2\x82", {U'a', r, r}},
      {"cut-off sequence before ASCII", "\xF0\x9F" "b", {r, r, U'b'}},
      {"overlong encodings", "\xC0\x80\xE0\x80\xAF", {r, r, r, r, r}},
      {"surrogate", "\xED\xA0\x80", {r, r, r}},
      {"past U+10FFFF", "\xF4\x90\x80\x80", {r, r, r, r}},
      {"lead bytes that never begin a rune", "\xF8\xFF", {r, r}},
      {"the highest and the NUL rune", std::string_view("\xF4\x8F\xBF\xBF\0", 5), {0x10FFFF, 0}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(DecodeUTF8(c.in), c.runes);
    // CountRunes must equal the length of DecodeUTF8's result for every case, bad input included.
    EXPECT_EQ(CountRunes(c.in), c.runes.size());
  }
  // Only empty input gives size 0; a rune followed by more text consumes just its own three bytes.
  EXPECT_EQ(DecodeRune("").size, 0);
  EXPECT_EQ(DecodeRune("\xE2\x82\xAC!").size, 3);
}

TEST(UTF8, EveryScalarValueRoundTrips) {
  // Surrogates are skipped because the encoder replaces them; every other value must decode to
  // itself and use exactly the bytes the encoder wrote.
  for (char32_t r = 0; r <= 0x10FFFF; r++) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    std::string s;
    AppendRune(s, r);
    DecodedRune d = DecodeRune(s);
    ASSERT_EQ(d.rune, r);
    ASSERT_EQ(size_t(d.size), s.size());
  }
}

TEST(UTF8, EncodeWritesReplacementForNonScalars) {
  // 0xFFFFFFFF checks that the range test catches values far past the top, not only 0x110000.
  for (char32_t r :
       {char32_t(0xD800), char32_t(0xDFFF), char32_t(0x110000), char32_t(0xFFFFFFFF)}) {
    std::string s;
    AppendRune(s, r);
    EXPECT_EQ(s, "\xEF\xBF\xBD") << std::hex << uint32_t(r);
  }
  char buf[kMaxRuneBytes];
  // 0x80, 0x800 and 0x10000 are the first values that take two, three and four bytes.
  EXPECT_EQ(EncodeRune(0x7F, buf), 1u);
  EXPECT_EQ(EncodeRune(0x80, buf), 2u);
  EXPECT_EQ(EncodeRune(0x800, buf), 3u);
  EXPECT_EQ(EncodeRune(0x10000, buf), 4u);
}

}  // namespace
}  // namespace base
