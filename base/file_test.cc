/*
 * Tests that SameFile goes by file identity: a doubled slash with a dot, a hard link and a
 * relative symbolic link all reach a, while a file with the same content and a missing path do
 * not.
 */
#include "base/file.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testing.h"

namespace base {
namespace {

TEST(File, SameFileByIdentityNotSpelling) {
  testing::TempDir dir;
  ASSERT_FALSE(WriteFile(dir / "a", "x"));
  ASSERT_FALSE(WriteFile(dir / "b", "x"));
  ASSERT_EQ(link((dir / "a").c_str(), (dir / "hard").c_str()), 0);
  // The link target is relative and resolves against the folder the link is in.
  ASSERT_EQ(symlink("a", (dir / "soft").c_str()), 0);
  const std::string a = dir / "a";
  struct Case {
    std::string other;
    bool same;
  } cases[] = {
      {a, true},          {dir.path() + "//./a", true}, {dir / "hard", true}, {dir / "soft", true},
      {dir / "b", false}, {dir / "missing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.other);
    EXPECT_EQ(SameFile(a.c_str(), c.other.c_str()), c.same);
    EXPECT_EQ(SameFile(c.other.c_str(), a.c_str()), c.same);
  }
  EXPECT_FALSE(SameFile(a.c_str(), nullptr));
  EXPECT_FALSE(SameFile(nullptr, a.c_str()));
}

}  // namespace
}  // namespace base
