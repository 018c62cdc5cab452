/*
 * Checks that String names each named Style and Weight, and stops the process on any other value.
 */
#include "toolkit/font/font.h"

#include <gtest/gtest.h>

namespace toolkit::font {
namespace {

TEST(FontTest, StringNamesEveryWeightAndStyle) {
  const struct {
    Weight weight;
    const char* name;
  } weights[] = {{Thin, "Thin"},     {ExtraLight, "ExtraLight"}, {Light, "Light"},
                 {Normal, "Normal"}, {Medium, "Medium"},         {SemiBold, "SemiBold"},
                 {Bold, "Bold"},     {ExtraBold, "ExtraBold"},   {Black, "Black"}};
  for (const auto& c : weights) EXPECT_EQ(String(c.weight), c.name);
  EXPECT_EQ(String(Regular), "Regular");
  EXPECT_EQ(String(Italic), "Italic");
}

TEST(FontTest, StringOfUnknownValueIsFatal) {
  // Weight(50) lies between Normal and Medium: it is a valid description with no name. The test
  // expects exit code 2 and the message on stderr.
  EXPECT_EXIT(String(Weight(50)), testing::ExitedWithCode(2), "invalid Weight");
  EXPECT_EXIT(String(Style(2)), testing::ExitedWithCode(2), "invalid Style");
}

}  // namespace
}  // namespace toolkit::font
