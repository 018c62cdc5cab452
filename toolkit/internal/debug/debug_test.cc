/*
 * Tests the parsing of ORUDEBUG values case by case, the exact usage text, and that Parse reads
 * the environment only once.
 */
#include "toolkit/internal/debug/debug.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace toolkit::internal::debug {
namespace {

TEST(ParseValue, Cases) {
  struct Case {
    const char* name;
    std::optional<std::string_view> value;
    bool text;
    bool usage;
  } cases[] = {
      {"unset", std::nullopt, false, false},
      {"empty string is invalid", "", false, true},
      {"text", "text", true, false},
      {"silent alone", "silent", false, false},
      {"text, silent and unknown", "text,silent,bogus", true, false},
      {"unknown item", "text,bogus", true, true},
      {"empty item", "text,", true, true},
      {"case matters", "Text", false, true},
  };
  for (const Case& c : cases) {
    // Puts the case name on any failure in this pass, since all cases share one test.
    SCOPED_TRACE(c.name);
    Settings s = parseValue(c.value);
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(!s.usage.empty(), c.usage);
  }
}

TEST(ParseValue, UsageText) {
  EXPECT_EQ(parseValue("x").usage,
            "Usage of ORUDEBUG:\n\tA comma-delimited list of debug subsystems to enable. "
            "Currently recognized systems:\n\n\t- text: text debug info including system font "
            "resolution\n\t- silent: silence this usage message even if ORUDEBUG contains "
            "invalid content\n");
}

// Assumes no earlier Parse in this process. The empty value holds one invalid empty item, so the
// second call would print usage. call_once skips that call, so stderr stays empty and Text stays
// true.
TEST(Parse, ReadsTheEnvironmentOnce) {
  ::setenv("ORUDEBUG", "text,silent", 1);
  Parse();
  EXPECT_TRUE(Text());
  ::setenv("ORUDEBUG", "", 1);
  testing::internal::CaptureStderr();
  Parse();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(Text());
}

}  // namespace
}  // namespace toolkit::internal::debug
