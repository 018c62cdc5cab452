#include "kmconverter/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  mode_t old = umask(022);
  ASSERT_FALSE(saveConfigTo(dir / "config.ini", LangRU, false, "", false, "/x"));
  umask(old);
  struct stat st;
  ASSERT_EQ(stat((dir / "config.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  base::Error err = saveConfigTo(dir / "missing/config.ini", LangRU, false, "", false, "/x");
  EXPECT_EQ(err.Message(), "open " + (dir / "missing/config.ini") + ": No such file or directory");
}

TEST(Config, LoadReadsLineByLineWithFallbacks) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  const std::string videos = dir / "Videos";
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
  writeFile(path, "dark=true\n" + pad + std::string(65536 - pad.size(), 'x') + "\nlang=en\n");
  savedSettings s = loadConfigFrom(path);
  EXPECT_TRUE(s.dark) << "values before the long line stand";
  EXPECT_EQ(s.lang, LangRU) << "nothing after it is read";

  // Without a line feed the last line may hold one byte more.
  const std::string key = "output_dir=/";
  writeFile(path, key + std::string(65536 - key.size(), 'd'));
  EXPECT_EQ(loadConfigFrom(path).outputDir.size(), 65536u - key.size() + 1);
  writeFile(path, key + std::string(65537 - key.size(), 'd'));
  EXPECT_EQ(loadConfigFrom(path).outputDir, dir / "Videos");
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.make && c.asFile) {
      writeFile(dir / c.make, "");
    } else if (c.make) {
      mkdir((dir / c.make).c_str(), 0755);
    }
    ScopedEnv home("HOME", (dir.path() + "/").c_str());
    EXPECT_EQ(defaultVideoDir(), c.want);
    if (c.asFile) unlink((dir / c.make).c_str());
  }
  {
    ScopedEnv home("HOME", "");
    EXPECT_EQ(defaultVideoDir(), "");
  }
  ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(defaultVideoDir(), "");
}

TEST(Config, ConfigPathIsBesideTheExecutable) {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shortenPath(c.in, "Choose"), c.want);
  }
}

}  // namespace
}  // namespace kmconverter
