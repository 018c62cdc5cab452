/*
 * Checks the family-list parser against tables of cases. One parser is reused for every case, so
 * each parse must replace what the previous one left. Good input is compared name by name through
 * faces(), and bad input by the exact error text. A last test fixes how tokens print in those
 * messages.
 */
#include "toolkit/text/family_parser.h"

#include <gtest/gtest.h>

namespace toolkit::text {
namespace {

TEST(FamilyParserTest, ParsesNames) {
  const struct {
    const char* name;
    const char* input;
    // The names expected in order: quotes and escapes are removed, and case and duplicates are
    // kept as written.
    std::vector<std::string> want;
    // clang-format off
  } cases[] = {
      {"bare, double- and single-quoted", R"(Plex Sans, "  Go  Mono  " , 'It\'s')",
       {"Plex Sans", "Go  Mono", "It's"}},
      {"blanks inside a bare name stay", "  a  b \t", {"a  b"}},
      {"empty quotes", R"("", x)", {"", "x"}},
      {"quotes inside a bare name", R"(a"b")", {R"(a"b")"}},
      {"doubled backslash before the closing quote", R"("a\\")", {R"(a\)"}},
      {"the other quote is ordinary inside quotes", R"('a"b')",
       {R"(a"b)"}},
      {"case and duplicates kept", "Sans,sans,Sans", {"Sans", "sans", "Sans"}},
      {"no-break space is whitespace", "\u00a0x\u00a0", {"x"}},
      {"non-ASCII names", "Видео, 'Шрифт'", {"Видео", "Шрифт"}},
      // Malformed UTF-8 reads as base::DecodeRune reads it: inside quotes
      // each byte that begins no well-formed sequence is one U+FFFD; a bare
      // name keeps its bytes as written.
      {"cut three-byte sequence in quotes", "\"a\xE2\x82\"", {"a\uFFFD\uFFFD"}},
      {"cut four-byte sequence in quotes", "'\xF0\x9F\x98'", {"\uFFFD\uFFFD\uFFFD"}},
      {"cut sequence before the closing quote", "\"\xE2\x82\", b", {"\uFFFD\uFFFD", "b"}},
      {"stray continuation byte in quotes", "\"\x80x\"", {"\uFFFDx"}},
      {"overlong encoding in quotes", "\"\xC0\xAF\"", {"\uFFFD\uFFFD"}},
      {"surrogate in quotes", "\"\xED\xA0\x80\"", {"\uFFFD\uFFFD\uFFFD"}},
      {"U+FFFD written out in quotes", "\"\uFFFD\"", {"\uFFFD"}},
      {"bare name keeps a cut sequence", " a\xE2\x82 , b", {"a\xE2\x82", "b"}},
      {"cut sequence before a no-break space", "\xE2\x82\u00a0", {"\xE2\x82"}},
  };
  // clang-format on
  parser p;
  // Cases run in table order on the same parser, so a case passes only if its parse is independent
  // of the one before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = p.parse(c.input);
    // ASSERT ends the whole test on the first failing case, and the message names the case through
    // the trace above.
    ASSERT_FALSE(err) << err.Message();
    // The whole vector is compared, so a missing, extra or reordered face fails.
    EXPECT_EQ(p.faces(), c.want);
  }
}

TEST(FamilyParserTest, ReportsErrors) {
  const struct {
    const char* name;
    const char* input;
    const char* message;
  } cases[] = {
      {"empty", "", "expected family name, got EOF"},
      {"blank", "  ", "expected family name, got EOF"},
      {"trailing comma", "a,", "expected family name, got EOF"},
      {"leading comma", ",a", "expected family name, got ,"},
      {"two commas", "a,,b", "expected family name, got ,"},
      {"names without a comma", R"("a" "b")", "unexpected token b"},
      {"unclosed double quote", R"(a, "b)", "unexpected EOF while parsing \"-quoted family"},
      {"unclosed single quote", "'b", "unexpected EOF while parsing '-quoted family"},
      {"escaped quote is still open", R"("a\")", "unexpected EOF while parsing \"-quoted family"},
      {"backslash t", R"("a\tb")", R"(illegal escape sequence \t)"},
      {"other quote escaped", R"("a\'b")", R"(illegal escape sequence \')"},
  };
  parser p;
  // Each case first gets a good parse of a single name, then the bad input.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed parse leaves nothing behind that the next one would see.
    ASSERT_FALSE(p.parse("before"));
    base::Error err = p.parse(c.input);
    // The text is compared exactly, so any change of wording in the parser's messages must be made
    // here too.
    EXPECT_EQ(err.Message(), c.message);
  }
}

TEST(FamilyParserTest, TokensPrintForMessages) {
  EXPECT_EQ((token{tokenKind::tokenName, "x"}.String()), "x");
  EXPECT_EQ((token{tokenKind::tokenComma, {}}.String()), ",");
  EXPECT_EQ((token{tokenKind::tokenEnd, {}}.String()), "EOF");
  // A kind value with no name of its own prints as "unknown" and does not fail.
  EXPECT_EQ((token{tokenKind(9), {}}.String()), "unknown");
}

}  // namespace
}  // namespace toolkit::text
