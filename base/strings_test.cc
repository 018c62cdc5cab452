/*
 * Checks that Sprintf handles empty and 5000-byte results, and that TrimSpace drops the six
 * C-locale white space bytes at both ends but keeps the bytes of U+00A0.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Strings, SprintfFormatsTextOfAnyLength) {
  EXPECT_EQ(Sprintf("%s=%d", "weight", 700), "weight=700");
  EXPECT_EQ(Sprintf("%s", ""), "");
  const std::string longText(5000, 'x');
  EXPECT_EQ(Sprintf("<%s>", longText.c_str()), "<" + longText + ">");
}

TEST(Strings, TrimSpaceRemovesASCIIWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"path\r\n", "path"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // U+00A0 is not ASCII white space
  };
  // Each failure prints its input, to name the case.
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << "in: \"" << c.in << "\"";
}

}  // namespace
}  // namespace base
