#include "base/testing.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace base::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, FreshFolderRemovedWithItsContents) {
  std::string kept;
  {
    TempDir a("tempdir-test-");
    TempDir b("tempdir-test-");
    kept = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));
    EXPECT_EQ(fs::path(a.path()).filename().string().rfind("tempdir-test-", 0), 0u);
    fs::create_directories(a / "sub/deeper");
    std::ofstream(a / "sub/deeper/file") << "x";
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, MadeInTheGivenParent) {
  TempDir parent;
  TempDir child("c-", parent.path());
  EXPECT_EQ(fs::path(child.path()).parent_path().string(), parent.path());
}

TEST(TempDirDeathTest, StopsWhenTheFolderCannotBeMade) {
  EXPECT_EXIT(TempDir("x-", "/nonexistent/parent"), ::testing::ExitedWithCode(2),
              "mkdtemp /nonexistent/parent/x-XXXXXX: No such file or directory");
}

TEST(LongNames, HaveTheirLengthsInBytes) {
  const std::vector<LongName> names = LongNames({236, 255}, ".mp4");
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].label, "236 bytes");
  EXPECT_EQ(names[0].name, std::string(232, 'n') + ".mp4");
  EXPECT_EQ(names[1].name.size(), 255u);
  EXPECT_EQ(names[2].name.size(), 255u);
  EXPECT_EQ(names[2].name.substr(0, 3), "x\u00e9");
  EXPECT_TRUE(names[2].name.ends_with("\u00e9.mp4"));
}

// Output larger than one read, and the standard error only where asked for.
TEST(Shell, GivesTheOutputWithOrWithoutTheErrors) {
  const std::string command = "head -c 100000 /dev/zero | tr '\\0' x; echo; echo err >&2";
  const std::string xs = std::string(100000, 'x') + "\n";
  EXPECT_EQ(Shell(command), xs + "err\n");
  EXPECT_EQ(ShellOutput("{ " + command + "; } 2>/dev/null"), xs);
}

}  // namespace
}  // namespace base::testing
