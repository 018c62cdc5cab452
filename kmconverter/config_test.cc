/*
 * Checks the settings file functions against real files in a temporary folder. Saving is checked
 * for the exact six-line text, for putting a new file in place of the old one (keeping its mode,
 * hard-linked old copies and symbolic links), and for failures that leave the folder as it was.
 * Loading is checked for line-by-line fallbacks, the regular-file, line-length and 1 MiB limits,
 * and the one line it logs. Tests that load set HOME to the temporary folder, so the default
 * output folder is expected as its "Videos".
 */
#include "kmconverter/config.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/path.h"
#include "kmconverter/test_util.h"

namespace kmconverter {
namespace {

using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;

TEST(Config, SaveWritesSixLinesInOrderAndLoadsThemBack) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  const std::string path = dir / "config.ini";
  // Each case saves over a 500-byte file and loads the result back. The third passes 7, which is
  // not a known language: it is written as "ru", so the lang check expects LangRU for anything but
  // LangEN.
  struct Case {
    const char* name;
    Lang lang;
    bool dark;
    const char* aspect;
    bool filter;
    const char* out;
    const char* file;
  } cases[] = {
      {"english dark", LangEN, true, "16:9", true, "/mnt/rec",
       "[kmconverter]\nlang=en\ndark=true\naspect=16:9\nfilter_g711=true\noutput_dir=/mnt/rec\n"},
      {"russian light", LangRU, false, "", false, "/srv/видео",
       "[kmconverter]\nlang=ru\ndark=false\naspect=\nfilter_g711=false\noutput_dir=/srv/видео\n"},
      {"unknown language is written as russian", static_cast<Lang>(7), false, "4:3", false, "/x",
       "[kmconverter]\nlang=ru\ndark=false\naspect=4:3\nfilter_g711=false\noutput_dir=/x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A longer earlier file must not leave a tail behind.
    writeFile(path, std::string(500, '#'));
    // A base::Error tests false on success, so ASSERT_FALSE stops the case when the save fails.
    ASSERT_FALSE(saveConfigTo(path, c.lang, c.dark, c.aspect, c.filter, c.out));
    EXPECT_EQ(readFile(path), c.file);
    savedSettings s = loadConfigFrom(path);
    EXPECT_EQ(s.lang, c.lang == LangEN ? LangEN : LangRU);
    EXPECT_EQ(s.dark, c.dark);
    EXPECT_EQ(s.aspect, c.aspect);
    EXPECT_EQ(s.filterG711, c.filter);
    EXPECT_EQ(s.outputDir, c.out);
  }
}

TEST(Config, SaveCreatesTheFileWithMode0644AndReportsFailure) {
  TempDir dir;
  // The umask is fixed at 022 so that 0644 is the expected mode whatever the runner's umask is; it
  // is put back right after the save.
  mode_t old = umask(022);
  ASSERT_FALSE(saveConfigTo(dir / "config.ini", LangRU, false, "", false, "/x"));
  umask(old);
  struct stat st;
  ASSERT_EQ(stat((dir / "config.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The folder does not exist, so creating the new file beside the target fails. The message names
  // that file, a hidden ".config.ini." name in the target's folder, and ends with the system's
  // text for ENOENT.
  base::Error err = saveConfigTo(dir / "missing/config.ini", LangRU, false, "", false, "/x");
  EXPECT_TRUE(err.Message().starts_with("open " + (dir / "missing/.config.ini.")));
  EXPECT_TRUE(err.Message().ends_with(": No such file or directory")) << err.Message();
}

// The names in a folder, sorted.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

const char* const kSaved =
    "[kmconverter]\nlang=en\ndark=false\naspect=\nfilter_g711=false\noutput_dir=/x\n";

TEST(Config, SaveReplacesTheFileWholeAndKeepsItsModeAndLinks) {
  TempDir dir;
  const std::string path = dir / "config.ini";
  // A second name for the old file: its content is never written over, a
  // new file takes its place.
  writeFile(path, "[kmconverter]\nlang=ru\n", 0600);
  // "old" shares the file's inode, so writing the content in place would change it too; its
  // unchanged text afterwards shows that a new file took the name.
  ASSERT_EQ(link(path.c_str(), (dir / "old").c_str()), 0);
  ASSERT_FALSE(saveConfigTo(path, LangEN, false, "", false, "/x"));
  EXPECT_EQ(readFile(path), kSaved);
  EXPECT_EQ(readFile(dir / "old"), "[kmconverter]\nlang=ru\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the mode of the file it replaced";
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"config.ini", "old"}))
      << "nothing else is left beside it";

  // Through links, relative and absolute, in a chain and dangling: the file
  // at the end is written, the links stay.
  struct Case {
    const char* label;
    // Each pair becomes a symbolic link at dir/name with that target. A relative target is
    // resolved from the link's own folder, so "../real/settings.ini" from "a" reaches dir/real.
    std::vector<std::pair<std::string, std::string>> links;  // name, target
    std::string file;                                        // written
  } cases[] = {
      {"relative", {{"a/config.ini", "../real/settings.ini"}}, "real/settings.ini"},
      {"absolute", {{"a/config.ini", dir / "real/settings.ini"}}, "real/settings.ini"},
      {"a chain",
       {{"a/config.ini", "link2"}, {"a/link2", "../real/settings.ini"}},
       "real/settings.ini"},
      {"dangling", {{"a/config.ini", "../real/new.ini"}}, "real/new.ini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from fresh "a" and "real" folders, so links left by the previous case
    // cannot redirect this one. In the dangling case, real/new.ini exists only once the save
    // creates it.
    std::filesystem::remove_all(dir / "a");
    std::filesystem::remove_all(dir / "real");
    mkdir((dir / "a").c_str(), 0755);
    mkdir((dir / "real").c_str(), 0755);
    writeFile(dir / "real/settings.ini", "lang=ru\n");
    for (const auto& [name, target] : c.links) {
      ASSERT_EQ(symlink(target.c_str(), (dir / name).c_str()), 0);
    }
    ASSERT_FALSE(saveConfigTo(dir / "a/config.ini", LangEN, false, "", false, "/x"));
    EXPECT_EQ(readFile(dir / c.file), kSaved);
    for (const auto& [name, target] : c.links) {
      // read_symlink gives the stored target text, so an untouched link compares equal to what was
      // given, relative or absolute.
      EXPECT_EQ(std::filesystem::read_symlink(dir / name), target);
    }
    EXPECT_EQ(loadConfigFrom(dir / "a/config.ini").lang, LangEN);
  }
}

TEST(Config, ASaveThatCannotReplaceTheFileLeavesEverythingAsItWas) {
  TempDir dir;
  struct Case {
    const char* label;
    std::function<void(const std::string&)> make;  // makes config.ini in the folder
    const char* want;                              // in the error
  } cases[] = {
      {"a folder", [](const std::string& p) { mkdir(p.c_str(), 0755); }, "not a regular file"},
      {"a FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0644); }, "not a regular file"},
      {"a link to a device", [](const std::string& p) { symlink("/dev/null", p.c_str()); },
       "/dev/null is not a regular file"},
      {"a loop of links", [](const std::string& p) { symlink("config.ini", p.c_str()); },
       "Too many levels of symbolic links"},
      {"a link into a missing folder",
       [](const std::string& p) { symlink("missing/config.ini", p.c_str()); },
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir / "d");
    mkdir((dir / "d").c_str(), 0755);
    c.make(dir / "d/config.ini");
    // The listing is taken after make, so the folder, FIFO or link itself is in it. An equal
    // listing after the failed save shows that no new file was left.
    const std::vector<std::string> before = listing(dir / "d");
    base::Error err = saveConfigTo(dir / "d/config.ini", LangEN, false, "", false, "/x");
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    EXPECT_EQ(listing(dir / "d"), before);
  }
  // Permission bits stop only a process that is not the superuser.
  if (geteuid() != 0) {
    writeFile(dir / "ro.ini", "lang=ru\n", 0444);
    // A 0444 file is refused even though its folder is writable, and its content stays as it was.
    EXPECT_TRUE(saveConfigTo(dir / "ro.ini", LangEN, false, "", false, "/x"));
    EXPECT_EQ(readFile(dir / "ro.ini"), "lang=ru\n");
  }
}

// Runs fn in a child process without the superuser's override of file
// permissions, so that a folder's bits hold for it as for any user; the
// child's exit status is fn's result (-1 when it did not exit).
int withoutPermissionOverride(const std::function<int()>& fn) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Version 3 of the capability header carries 64 capabilities in two 32-bit data blocks; pid 0
    // means the calling process.
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    // Exit codes 100 and 101 tell a failed capget or capset apart from fn's own results.
    if (syscall(SYS_capget, &head, caps) != 0) _exit(100);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      // Capability n is bit n % 32 of block n / 32. Only the effective set is cleared, for
      // CAP_DAC_OVERRIDE (writing despite permission bits) and CAP_DAC_READ_SEARCH (reading and
      // searching despite them).
      caps[cap / 32].effective &= ~(1u << (cap % 32));
    }
    if (syscall(SYS_capset, &head, caps) != 0) _exit(101);
    // _exit ends the child without running exit handlers or flushing the stdio buffers copied from
    // the parent.
    _exit(fn());
  }
  int status = 0;
  // -1 covers a failed fork, a failed wait and a child ended by a signal.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// No new file can be made beside it, so the file itself takes the settings.
TEST(Config, AWritableFileInAReadOnlyFolderIsRewrittenInPlace) {
  TempDir dir;
  const std::string folder = dir / "ro";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  // The 500 bytes of old content are longer than the new six lines, so a rewrite in place must
  // also shorten the file.
  writeFile(folder + "/config.ini", std::string(500, '#'));
  // With mode 0555 the file can still be opened, but no new name can be made in the folder once
  // the override is dropped.
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  const int status = withoutPermissionOverride([&] {
    base::Error err = saveConfigTo(folder + "/config.ini", LangEN, true, "4:3", false, "/x");
    if (err) std::fprintf(stderr, "%s\n", err.Message().c_str());
    return err ? 1 : 0;
  });
  // Write permission comes back before the checks, so the folder's contents can be removed later
  // whatever the checks find.
  chmod(folder.c_str(), 0755);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(folder + "/config.ini"),
            "[kmconverter]\nlang=en\ndark=true\naspect=4:3\nfilter_g711=false\noutput_dir=/x\n");
  // Only the file itself is there: no temporary name was made or left behind.
  EXPECT_EQ(listing(folder), std::vector<std::string>{"config.ini"});
}

// Loads the settings file name in dir, with the defaults' output folder
// expected; logged (nullptr: nothing) is what the one line on standard
// error says after the file's path.
savedSettings expectLoaded(const TempDir& dir, const char* name, const char* logged) {
  ::testing::internal::CaptureStderr();
  const savedSettings s = loadConfigFrom(dir / name);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Callers set HOME to dir, so every load here, whether the file was read or not, must give
  // dir/Videos as the output folder.
  EXPECT_EQ(s.outputDir, dir / "Videos");
  if (logged != nullptr) {
    // Exactly one line is logged, counted by the line feeds in everything captured.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(dir / name + logged), std::string::npos) << err;
  } else {
    EXPECT_EQ(err, "");
  }
  return s;
}

TEST(Config, OnlyARegularFileIsRead) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  writeFile(dir / "real.ini", "lang=en\n");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  mkdir((dir / "folder").c_str(), 0755);
  ASSERT_EQ(symlink("real.ini", (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir / "device").c_str()), 0);
  ASSERT_EQ(symlink("fifo", (dir / "fifo-link").c_str()), 0);
  // "link" reaches real.ini and is read, and "missing" is silent. "fifo-link" and "device" show
  // that a link is judged by what it leads to, so a link to /dev/zero is not read.
  struct Case {
    const char* name;
    Lang want;
    bool logged;
  } cases[] = {
      {"real.ini", LangEN, false}, {"link", LangEN, false},     {"missing", LangRU, false},
      {"fifo", LangRU, true},      {"fifo-link", LangRU, true}, {"folder", LangRU, true},
      {"device", LangRU, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A FIFO without a writer would block a plain read for ever.
    const savedSettings s =
        expectLoaded(dir, c.name, c.logged ? " is not a regular file" : nullptr);
    EXPECT_EQ(s.lang, c.want);
  }
}

TEST(Config, LoadReadsLineByLineWithFallbacks) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  const std::string videos = dir / "Videos";
  // Booleans take "true", "True", "TRUE", "T" and "1" as true, "F" sets them false again, and
  // "yes" is not true. Language values and keys match exactly, so "EN" and "Lang" are ignored, and
  // an unknown aspect is dropped. Blanks and a trailing carriage return are trimmed, the value
  // runs from the first "=", an empty output_dir keeps the default, and a repeated key takes its
  // last value.
  struct Case {
    const char* name;
    std::string file;
    Lang lang;
    bool dark;
    std::string aspect;
    bool filter;
    std::string out;
  } cases[] = {
      {"only lang=en", "lang=en\n", LangEN, false, "", false, videos},
      {"language matched exactly", "lang=EN\n", LangRU, false, "", false, videos},
      {"dark=yes is false", "dark=yes\n", LangRU, false, "", false, videos},
      {"dark=1 is true", "dark=1\nfilter_g711=T\n", LangRU, true, "", true, videos},
      {"every boolean spelling", "dark=True\nfilter_g711=TRUE\n", LangRU, true, "", true, videos},
      {"false spelling", "dark=true\ndark=F\n", LangRU, false, "", false, videos},
      {"unknown aspect", "aspect=21:9\n", LangRU, false, "", false, videos},
      {"known aspect", "aspect=16:9\n", LangRU, false, "16:9", false, videos},
      {"blanks around key and value", "  output_dir = /mnt/rec  \n", LangRU, false, "", false,
       "/mnt/rec"},
      {"empty folder keeps the default", "output_dir=\n", LangRU, false, "", false, videos},
      {"skipped lines", "[other]\n# lang=en\n; dark=true\nno equals sign\n\n  \nlang=en\n", LangEN,
       false, "", false, videos},
      {"unknown keys", "Lang=en\ncolour=red\n", LangRU, false, "", false, videos},
      {"later key overrides", "aspect=4:3\naspect=16:9\n", LangRU, false, "16:9", false, videos},
      {"carriage returns", "lang=en\r\ndark=true\r\noutput_dir=/a b\r\n", LangEN, true, "", false,
       "/a b"},
      {"value holding an equals sign", "output_dir=/a=b\n", LangRU, false, "", false, "/a=b"},
      {"last line without line feed", "dark=true", LangRU, true, "", false, videos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "config.ini", c.file);
    savedSettings s = loadConfigFrom(dir / "config.ini");
    EXPECT_EQ(s.lang, c.lang);
    EXPECT_EQ(s.dark, c.dark);
    EXPECT_EQ(s.aspect, c.aspect);
    EXPECT_EQ(s.filterG711, c.filter);
    EXPECT_EQ(s.outputDir, c.out);
  }
}

TEST(Config, AMissingFileGivesTheDefaults) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  savedSettings s = loadConfigFrom(dir / "none.ini");
  EXPECT_EQ(s.lang, LangRU);
  EXPECT_FALSE(s.dark);
  EXPECT_EQ(s.aspect, "");
  EXPECT_FALSE(s.filterG711);
  EXPECT_EQ(s.outputDir, dir / "Videos");
}

TEST(Config, ATooLongLineEndsTheReading) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  const std::string path = dir / "config.ini";
  const std::string pad = "# ";
  // The longest line that may stand before a line feed, then one byte more.
  writeFile(path, pad + std::string(65535 - pad.size(), 'x') + "\nlang=en\n");
  EXPECT_EQ(loadConfigFrom(path).lang, LangEN);
  // One byte longer (65536): dark=true before it stands, reading stops at this line, so lang stays
  // ru.
  writeFile(path, "dark=true\n" + pad + std::string(65536 - pad.size(), 'x') + "\nlang=en\n");
  savedSettings s = loadConfigFrom(path);
  EXPECT_TRUE(s.dark) << "values before the long line stand";
  EXPECT_EQ(s.lang, LangRU) << "nothing after it is read";

  // Without a line feed the last line may hold one byte more.
  const std::string key = "output_dir=/";
  // key is 12 bytes, so this last line is 65536 bytes and is accepted. The value keeps key's "/"
  // plus 65524 'd', which is 65525 bytes, or 65536 - 12 + 1.
  writeFile(path, key + std::string(65536 - key.size(), 'd'));
  EXPECT_EQ(loadConfigFrom(path).outputDir.size(), 65536u - key.size() + 1);
  // At 65537 bytes without a line feed the line is too long, so output_dir keeps the default.
  writeFile(path, key + std::string(65537 - key.size(), 'd'));
  EXPECT_EQ(loadConfigFrom(path).outputDir, dir / "Videos");
}

// A file beyond 1 MiB (no file this program writes; a sparse one would
// take seconds to read through) or a loop of symbolic links gives the
// defaults, and one line says why.
TEST(Config, ALargeFileOrALinkLoopGivesTheDefaultsAndOneLine) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  // Settings first, then comment lines up to the size.
  auto sized = [&](const char* name, size_t size) {
    // The settings take 18 bytes and each comment takes 100. For 1048576 the loop adds 10485
    // comments, reaching 1048518 bytes, and 58 line feeds fill the rest, so each size is exact.
    std::string text = "lang=en\ndark=true\n";
    const std::string comment = "#" + std::string(98, '-') + "\n";
    while (text.size() + comment.size() <= size) text += comment;
    text += std::string(size - text.size(), '\n');
    writeFile(dir / name, text);
  };
  sized("full.ini", 1 << 20);
  sized("over.ini", (1 << 20) + 1);
  {
    const std::string sparse = dir / "sparse.ini";
    writeFile(sparse, "lang=en\n");
    // truncate extends the 8-byte file to 1 GiB without writing data, so its size alone must
    // reject it.
    ASSERT_EQ(truncate(sparse.c_str(), off_t{1} << 30), 0);
  }
  // over-link leads to over.ini and is judged by that file's size. loop-a and loop-b point at each
  // other and self at itself, so each fails with ELOOP.
  ASSERT_EQ(symlink("over.ini", (dir / "over-link").c_str()), 0);
  ASSERT_EQ(symlink("loop-b", (dir / "loop-a").c_str()), 0);
  ASSERT_EQ(symlink("loop-a", (dir / "loop-b").c_str()), 0);
  ASSERT_EQ(symlink("self", (dir / "self").c_str()), 0);
  struct Case {
    const char* name;
    Lang want;
    const char* logged;  // nullptr: nothing
  } cases[] = {
      {"full.ini", LangEN, nullptr},
      {"over.ini", LangRU, " is larger than 1 MiB"},
      {"sparse.ini", LangRU, " is larger than 1 MiB"},
      {"over-link", LangRU, " is larger than 1 MiB"},
      {"loop-a", LangRU, ": Too many levels of symbolic links"},
      {"self", LangRU, ": Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string logged =
        c.logged != nullptr ? std::string(c.logged) + ": using the default settings" : "";
    const savedSettings s =
        expectLoaded(dir, c.name, c.logged != nullptr ? logged.c_str() : nullptr);
    EXPECT_EQ(s.lang, c.want);
    // dark is true only when the file was read, as each file holds both settings.
    EXPECT_EQ(s.dark, c.want == LangEN);
  }
}

TEST(Config, DefaultVideoDir) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* make;  // folder created in the home folder, or null
    bool asFile;
    std::string want;
  } cases[] = {
      {"neither exists", nullptr, false, dir / "Videos"},
      {"only the Russian folder", "Видео", false, dir / "Видео"},
      {"a file named Videos counts", "Videos", true, dir / "Videos"},
      {"both: Videos wins", "Videos", false, dir / "Videos"},
  };
  // The cases share one home folder and run in order. The Видео folder made by the second case
  // stays, so the third shows that a file named Videos wins over it, and the fourth shows that a
  // Videos folder does too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.make && c.asFile) {
      writeFile(dir / c.make, "");
    } else if (c.make) {
      mkdir((dir / c.make).c_str(), 0755);
    }
    // HOME ends with a slash here, and the result must still match dir / name.
    ScopedEnv home("HOME", (dir.path() + "/").c_str());
    EXPECT_EQ(defaultVideoDir(), c.want);
    // The file is removed so that the next case can make a Videos folder in its place.
    if (c.asFile) unlink((dir / c.make).c_str());
  }
  {
    ScopedEnv home("HOME", "");
    EXPECT_EQ(defaultVideoDir(), "");
  }
  // A null value unsets HOME, which also gives an empty result.
  ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(defaultVideoDir(), "");
}

TEST(Config, ConfigPathIsBesideTheExecutable) {
  // /proc/self/exe names this test binary, so the expected path is its folder plus "/config.ini".
  auto exe = base::ReadLink("/proc/self/exe");
  ASSERT_TRUE(exe.ok()) << exe.error().Message();
  const std::string& self = *exe;
  EXPECT_EQ(configPath(), self.substr(0, self.rfind('/')) + "/config.ini");
}

TEST(Config, ShortenPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/home/u/Videos", "…/u/Videos"},
      {"/home/u/Videos/", "…/u/Videos"},
      {"/home//u///Videos//", "…/u/Videos"},
      {"/mnt", "/mnt"},
      {"/home/u", "/home/u"},
      {"/home/u/", "/home/u/"},
      {"  /mnt/a/b  ", "…/a/b"},
      {"   ", "Choose"},
      {"", "Choose"},
  };
  // Paths of more than two elements keep their last two after "…/", with repeated and trailing
  // slashes not counted. "/home/u/" has two elements and comes back as given. Only surrounding
  // blanks are trimmed, and a blank path gives the placeholder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shortenPath(c.in, "Choose"), c.want);
  }
}

}  // namespace
}  // namespace kmconverter
