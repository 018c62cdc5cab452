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

}  // namespace
}  // namespace base::testing
