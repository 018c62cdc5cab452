/*
 * Table tests of the lexical helpers against worked answers, plus two tests that touch the file
 * system: WorkingDir inside a temporary folder, and ReadLink of a target longer than its first
 * buffer.
 */
#include "base/path.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/testing.h"

namespace base {
namespace {

TEST(Path, CleanAndDirName) {
  struct Case {
    // Each row gives one input and what CleanPath, DirName and DirNameAsSpelt return for it; the
    // last row shows the spelt parent keeping "link/..", which cleaning drops.
    std::string_view in, clean, dir, spelt;
  } cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"//a", "/a", "/", "/"},
      {"a", "a", ".", "."},
      {"/a", "/a", "/", "/"},
      {"/a/b/", "/a/b", "/a/b", "/a/b"},
      {"a//b/./c", "a/b/c", "a/b", "a//b/."},
      {"../a/../../b", "../../b", "../..", "../a/../.."},
      {"/../a", "/a", "/", "/.."},
      {"a/..", ".", "a", "a"},
      {"a/b//c", "a/b/c", "a/b", "a/b"},
      {"link/../x/f.mp4", "x/f.mp4", "x", "link/../x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.clean);
    EXPECT_EQ(DirName(c.in), c.dir);
    EXPECT_EQ(DirNameAsSpelt(c.in), c.spelt);
  }
}

TEST(Path, Extension) {
  struct Case {
    std::string_view in, ext;
  } cases[] = {
      {"", ""},
      {"a", ""},
      {"a.mp4", ".mp4"},
      {"/x/b.tar.gz", ".gz"},
      {"a.b/c", ""},
      {"a.b/c.", "."},
      {"dir/.hidden", ".hidden"},
      {"a.b/", ""},
      {"/r/x.H264", ".H264"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Extension(c.in), c.ext);
  }
}

TEST(Path, HasExtensionIgnoresTheCaseOfASCIILetters) {
  struct Case {
    std::string_view in;
    bool want;
  } cases[] = {
      {"/r/x.H264", true},   {"rec.h265", true},       {"REC.265", true},
      {"a.H264.bak", false}, {"a.h2645", false},       {"a.h26", false},
      {"h264", false},       {"x.h264/stream", false}, {"dir/.H265", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HasExtension(c.in, {".h264", ".h265", ".265"}), c.want);
  }
  // An empty list matches nothing, even for a path that has an extension.
  EXPECT_FALSE(HasExtension("a.mp4", {}));
}

TEST(Path, WorkingDirFollowsChdir) {
  testing::TempDir dir;
  auto before = WorkingDir();
  ASSERT_TRUE(before.ok()) << before.error().Message();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  auto inside = WorkingDir();
  // The old directory is restored before inside is asserted on, so a failed assertion does not
  // leave the process in the temporary folder.
  ASSERT_EQ(chdir(before->c_str()), 0);
  ASSERT_TRUE(inside.ok()) << inside.error().Message();
  // realpath resolves any symbolic link in the temporary folder's path, since getcwd reports the
  // resolved folder.
  char* real = realpath(dir.path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(*inside, real);
  free(real);
}

TEST(Path, ReadLinkOfAnyLength) {
  testing::TempDir dir;
  // The target is 1 + 300 + 1 + 700 = 1002 bytes, so ReadLink must double its 256-byte buffer
  // twice, to 1024, before the result fits.
  const std::string longTarget = "/" + std::string(300, 'd') + "/" + std::string(700, 'f');
  ASSERT_EQ(symlink(longTarget.c_str(), (dir / "long").c_str()), 0);
  ASSERT_EQ(symlink("x", (dir / "short").c_str()), 0);
  auto got = ReadLink(dir / "long");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, longTarget);
  EXPECT_EQ(*ReadLink(dir / "short"), "x");

  auto missing = ReadLink(dir / "none");
  ASSERT_FALSE(missing.ok());
  // The error text is readlink and the path, followed by strerror's text for ENOENT.
  EXPECT_EQ(missing.error().Message(),
            "readlink " + (dir / "none") + ": No such file or directory");
}

}  // namespace
}  // namespace base
