/*
 * Checks that modifier sets and key states print as the expected names, that containment of
 * modifier sets works in one direction only, and that key name constants fill filters and events
 * alike.
 */
#include "toolkit/io/key/key.h"

#include <gtest/gtest.h>

namespace toolkit::io::key {
namespace {

// Bit 1 is Ctrl, 2 is ⌘ and 4 is Shift; set names join with "-" in bit order, so 5 gives
// "Ctrl-Shift" and 31 gives all five.
TEST(Modifiers, String) {
  struct Case {
    uint32_t bits;
    const char* want;
  };
  // clang-format off
  const Case cases[] = {
      {0, ""}, {1, "Ctrl"}, {2, "⌘"}, {5, "Ctrl-Shift"}, {31, "Ctrl-⌘-Shift-Alt-Super"},
      {32 | 8, "Alt"},  // bits above Super are ignored
  };
  // clang-format on
  for (const Case& c : cases) {
    // Makes a failure report which case's bits it came from.
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(String(Modifiers(c.bits)), c.want);
  }
  // Contain(a, b) holds when a includes every bit of b, so the reversed pair below fails.
  EXPECT_TRUE(Contain(ModCtrl | ModShift, ModShift));
  EXPECT_FALSE(Contain(ModCtrl, ModCtrl | ModShift));
}

TEST(Name, ConstantsBuildFiltersAndCompare) {
  const Filter f{.Name = NameReturn};
  const Event e{NameReturn, {}, Press};
  EXPECT_EQ(f.Name, e.Name);
  EXPECT_EQ(e.Name, NameReturn);
  EXPECT_EQ(std::string(NameDeleteBackward), "⌫");
}

TEST(State, String) {
  EXPECT_EQ(String(Press), "Press");
  EXPECT_EQ(String(Release), "Release");
  // A State other than Press or Release aborts.
  EXPECT_DEATH(String(State(2)), "invalid State");
}

}  // namespace
}  // namespace toolkit::io::key
