#include "base/testing.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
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

// A wait ends on the event, long before its budget; one for what never
// comes fails naming it, no earlier than its quiet budget.
TEST(WaitUntil, EndsOnTheEventOrFailsSayingWhatItWaitedFor) {
  using namespace std::chrono_literals;
  int looks = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil([&] { return ++looks == 3; }, "the third look", 60s, 1ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(looks, 3);

  start = std::chrono::steady_clock::now();
  const ::testing::AssertionResult never = WaitUntil([] { return false; }, "nothing", 50ms, 1ms);
  EXPECT_FALSE(never);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_THAT(never.message(),
              ::testing::MatchesRegex("waited [0-9.]+ s \\(budget [0-9.]+ s quiet, "
                                      "load factor [0-9.]+\\) for nothing"));
  const double factor = LoadFactor();
  EXPECT_GE(factor, 1.0);
  EXPECT_LE(factor, 10.0);
}

// A child's end gives its status; a pid that is no child of ours (one
// reaped already) is a failure that says so, not an end with status 0.
TEST(WaitForChild, GivesTheStatusOrFailsForNoChild) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(3);
  int status = -1;
  ASSERT_TRUE(WaitForChild(pid, "a child that exits 3", &status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);

  const ::testing::AssertionResult again = WaitForChild(pid, "a reaped child", &status);
  EXPECT_FALSE(again);
  EXPECT_THAT(again.message(), ::testing::HasSubstr("waitpid for a reaped child"));
  EXPECT_THAT(again.message(), ::testing::HasSubstr(std::strerror(ECHILD)));
}

}  // namespace
}  // namespace base::testing
