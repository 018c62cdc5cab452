#include "kmconverter/filedialog_linux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include "kmconverter/test_util.h"

namespace kmconverter {
namespace {

using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;

// A stand-in dialog program: records its arguments (each ended by the byte
// 0x1e, since an argument may hold a line feed) in $KM_FAKE_LOG/<its name>,
// prints $KM_FAKE_OUT and exits with $KM_FAKE_STATUS. Uses shell built-ins
// only, so it runs with PATH pointing at the fakes alone.
constexpr const char* fakeScript =
    "#!/bin/sh\n"
    "printf '%s\\036' \"$@\" > \"$KM_FAKE_LOG/${0##*/}\"\n"
    "printf '%s' \"$KM_FAKE_OUT\"\n"
    "exit \"${KM_FAKE_STATUS:-0}\"\n";

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir((dir / "bin").c_str(), 0755);
    mkdir((dir / "log").c_str(), 0755);
  }
  void install(const char* name, const char* script = fakeScript) {
    writeFile(dir / ("bin/" + std::string(name)), script, 0755);
  }
  // The arguments the fake program named name was run with, or nullopt when
  // it was not run.
  std::optional<std::vector<std::string>> args(const char* name) {
    std::optional<std::string> log = readFile(dir / ("log/" + std::string(name)));
    if (!log) return std::nullopt;
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < log->size(); i++) {
      if ((*log)[i] == '\x1e') {
        out.push_back(log->substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }

  TempDir dir;
  ScopedEnv path{"PATH", (dir / "bin").c_str()};
  ScopedEnv log{"KM_FAKE_LOG", (dir / "log").c_str()};
};

using Args = std::vector<std::string>;

TEST_F(DialogTest, KDialogIsPreferredAndItsLinesAreTrimmed) {
  install("kdialog");
  install("zenity");
  ScopedEnv out("KM_FAKE_OUT", "/rec/a.avi  \r\n\r\n  \n /rec/b c.bkm\r\n");
  EXPECT_EQ(openFileDialog("Pick"), (Args{"/rec/a.avi", "/rec/b c.bkm"}));
  EXPECT_EQ(args("kdialog"),
            (Args{"--getopenfilename", ".",
                  "Video (*.avi *.AVI *.bkm *.BKM *.h264 *.H264 *.h265 *.H265 *.mp4 *.MP4)",
                  "--multiple", "--separate-output", "--title", "Pick"}));

  ScopedEnv folder("KM_FAKE_OUT", "  /mnt/rec\r\n");
  EXPECT_EQ(openFolderDialog("Where", "/mnt/old"), "/mnt/rec");
  EXPECT_EQ(args("kdialog"), (Args{"--getexistingdirectory", "/mnt/old", "--title", "Where"}));
  EXPECT_EQ(args("zenity"), std::nullopt) << "zenity is never run beside kdialog";
}

TEST_F(DialogTest, ZenityWhenKDialogIsMissing) {
  install("zenity");
  ScopedEnv out("KM_FAKE_OUT", "/rec/a.h264\n/rec/b.h265");
  EXPECT_EQ(openFileDialog("Выберите"), (Args{"/rec/a.h264", "/rec/b.h265"}));
  EXPECT_EQ(args("zenity"),
            (Args{"--file-selection", "--multiple", "--separator", "\n", "--title", "Выберите",
                  "--file-filter",
                  "Video | *.avi *.AVI *.bkm *.BKM *.h264 *.H264 *.h265 *.H265 *.mp4 *.MP4",
                  "--file-filter", "All files | *"}));

  ScopedEnv folder("KM_FAKE_OUT", "/mnt/rec\n");
  EXPECT_EQ(openFolderDialog("Where", "/mnt/old"), "/mnt/rec");
  EXPECT_EQ(args("zenity"), (Args{"--file-selection", "--directory", "--filename", "/mnt/old/",
                                  "--title", "Where"}));
}

TEST_F(DialogTest, StartFolderIsAlwaysAPath) {
  struct Case {
    const char* program;
    const char* start;
    Args want;
    // clang-format off
  } cases[] = {
      {"kdialog", "", {"--getexistingdirectory", ".", "--title", "T"}},
      {"kdialog", "-rec", {"--getexistingdirectory", "./-rec", "--title", "T"}},
      {"kdialog", "--help", {"--getexistingdirectory", "./--help", "--title", "T"}},
      {"zenity", "", {"--file-selection", "--directory", "--filename", "./", "--title", "T"}},
      {"zenity", "-rec", {"--file-selection", "--directory", "--filename", "./-rec/", "--title", "T"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " '" + c.start + "'");
    unlink((dir / "bin/kdialog").c_str());
    unlink((dir / "bin/zenity").c_str());
    install(c.program);
    ScopedEnv out("KM_FAKE_OUT", "/x\n");
    EXPECT_EQ(openFolderDialog("T", c.start), "/x");
    EXPECT_EQ(args(c.program), c.want);
  }
}

TEST_F(DialogTest, CancelOrFailureGivesTheEmptyResult) {
  ScopedEnv out("KM_FAKE_OUT", "/rec/a.avi\n");
  for (const char* program : {"kdialog", "zenity"}) {
    SCOPED_TRACE(program);
    unlink((dir / "bin/kdialog").c_str());
    install(program);
    ScopedEnv status("KM_FAKE_STATUS", "1");
    EXPECT_EQ(openFileDialog("T"), Args{});
    EXPECT_EQ(openFolderDialog("T", "/x"), "");
    EXPECT_TRUE(args(program)) << "the program ran";
  }
  // A kdialog that cannot start is not followed by zenity.
  install("kdialog", "#!/nonexistent/interpreter\n");
  unlink((dir / "log/zenity").c_str());
  EXPECT_EQ(openFileDialog("T"), Args{});
  EXPECT_EQ(openFolderDialog("T", ""), "");
  EXPECT_EQ(args("zenity"), std::nullopt);
}

TEST_F(DialogTest, NeitherProgramGivesTheEmptyResultAndOneLogLine) {
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder" : "files");
    ::testing::internal::CaptureStderr();
    if (folder) {
      EXPECT_EQ(openFolderDialog("T", "/x"), "");
    } else {
      EXPECT_EQ(openFileDialog("T"), Args{});
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("neither kdialog nor zenity"), std::string::npos) << err;
  }
}

TEST_F(DialogTest, AFoundProgramLogsNothing) {
  install("zenity");
  ScopedEnv out("KM_FAKE_OUT", "/a.avi\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(openFileDialog("T"), Args{"/a.avi"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(DialogTest, OnlyAbsoluteSearchPathEntriesAreSearched) {
  // A kdialog in the working directory, reachable through an empty or a
  // relative PATH entry, and stand-ins that are not executable programs.
  TempDir cwd;
  mkdir((cwd / "rel").c_str(), 0755);
  writeFile(cwd / "kdialog", fakeScript, 0755);
  writeFile(cwd / "rel/kdialog", fakeScript, 0755);
  mkdir((dir / "dirs").c_str(), 0755);
  mkdir((dir / "dirs/kdialog").c_str(), 0755);
  mkdir((dir / "plain").c_str(), 0755);
  writeFile(dir / "plain/kdialog", fakeScript, 0644);
  install("zenity");

  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(cwd.path().c_str()), 0);
  std::string search =
      "::.:rel:./rel:" + dir / "dirs" + ":" + dir / "plain" + ":" + dir / "bin" + ":";
  ScopedEnv path("PATH", search.c_str());
  EXPECT_EQ(findExecutable("kdialog"), std::nullopt);
  EXPECT_EQ(findExecutable("zenity"), dir / "bin/zenity");
  ScopedEnv out("KM_FAKE_OUT", "/a.avi\n");
  EXPECT_EQ(openFileDialog("T"), Args{"/a.avi"});
  ASSERT_EQ(chdir(old), 0);
  EXPECT_TRUE(args("zenity"));
  EXPECT_EQ(args("kdialog"), std::nullopt);
}

TEST(SplitLines, TrimsAndDropsBlankLines) {
  struct Case {
    const char* in;
    Args want;
  } cases[] = {
      {"", {}},
      {"\n\r\n  \n", {}},
      {"/a\n/b", {"/a", "/b"}},
      {"/a \r\n\t/b\t\r\n\n", {"/a", "/b"}},
      {" name with blanks  ", {"name with blanks"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(splitLines(c.in), c.want);
  }
}

}  // namespace
}  // namespace kmconverter
