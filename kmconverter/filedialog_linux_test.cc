/*
 * Tests the dialog functions against shell scripts written into a temporary bin folder that is the
 * whole of PATH, and drives the scripts through environment variables. Each script writes its
 * arguments and its LC_ALL and LANG into a log folder. A test reads them back through records:
 * nullopt means the program never ran, otherwise the result is what it was given. The runChild
 * tests run /bin/sh directly, and use a ChildProcess to check the signal mask, the process group
 * and early termination. splitLines and findExecutable are also checked on their own.
 */
#include "kmconverter/filedialog_linux.h"

#include <gtest/gtest.h>

#include <locale.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

#include "base/testing.h"
#include "kmconverter/test_util.h"

namespace kmconverter {
namespace {

using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;

// A stand-in dialog program: records its arguments (each ended by the byte
// 0x1e, since an argument may hold a line feed) in $KM_FAKE_LOG/<its name>
// and its LC_ALL and LANG in $KM_FAKE_LOG/<its name>.env, prints
// $KM_FAKE_OUT, and $KM_FAKE_ERR on standard error, then exits with
// $KM_FAKE_STATUS or, when $KM_FAKE_SIGNAL is set, kills itself with that
// signal. Uses shell built-ins only, so it runs with PATH pointing at the
// fakes alone.
constexpr const char* kFakeScript =
    "#!/bin/sh\n"
    "printf '%s\\036' \"$@\" > \"$KM_FAKE_LOG/${0##*/}\"\n"
    "printf '%s\\036' \"${LC_ALL-unset}\" \"${LANG-unset}\" > \"$KM_FAKE_LOG/${0##*/}.env\"\n"
    "printf '%s' \"$KM_FAKE_OUT\"\n"
    "printf '%s' \"$KM_FAKE_ERR\" >&2\n"
    "[ -n \"$KM_FAKE_SIGNAL\" ] && kill -\"$KM_FAKE_SIGNAL\" $$\n"
    "exit \"${KM_FAKE_STATUS:-0}\"\n";

// Fixture in which bin holds only the scripts a test installs, so removing one from bin hides it
// from the search completely.
class DialogTest : public ::testing::Test {
 protected:
  // bin is the only PATH entry, and log is where each script records its run.
  void SetUp() override {
    mkdir((dir / "bin").c_str(), 0755);
    mkdir((dir / "log").c_str(), 0755);
  }
  // Mode 0755 is needed because a file without the execute bit is skipped by the search (see the
  // plain/kdialog case below).
  void install(const char* name, const char* script = kFakeScript) {
    writeFile(dir / ("bin/" + std::string(name)), script, 0755);
  }
  // The arguments the fake program named name was run with, or nullopt when
  // it was not run.
  std::optional<std::vector<std::string>> args(const char* name) {
    return records(std::string(name));
  }
  // Its LC_ALL and LANG ("unset" for a variable it did not have).
  std::optional<std::vector<std::string>> locale(const char* name) {
    return records(std::string(name) + ".env");
  }
  // Splits a log on the byte 0x1e. Every field ends with one, so text after the last separator is
  // dropped. For example "a\x1eb\x1e" gives {"a", "b"}, and a field holding a line feed stays
  // whole. An existing but empty log gives an empty vector, which differs from nullopt.
  std::optional<std::vector<std::string>> records(const std::string& file) {
    std::optional<std::string> log = readFile(dir / ("log/" + file));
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

  // Declared before the ScopedEnv members, so the folder exists when their values are built from
  // it.
  TempDir dir;
  ScopedEnv path{"PATH", (dir / "bin").c_str()};
  ScopedEnv log{"KM_FAKE_LOG", (dir / "log").c_str()};
  // Outside a KDE session unless a test says otherwise.
  ScopedEnv desktop{"XDG_CURRENT_DESKTOP", nullptr};
  ScopedEnv kdeSession{"KDE_FULL_SESSION", nullptr};
};

using Args = std::vector<std::string>;

// Each case removes both programs and both logs first, so a log shows only this case's runs. Both
// dialogs run, so the wanted program's log holds the arguments of the file dialog, the later of
// the two runs.
TEST_F(DialogTest, KDialogOnlyInAKDESessionZenityElsewhereEitherWhenAlone) {
  struct Case {
    const char* label;
    bool kdialog, zenity;  // installed
    const char* desktop;   // XDG_CURRENT_DESKTOP
    const char* full;      // KDE_FULL_SESSION
    const char* want;
  } cases[] = {
      {"no session", true, true, nullptr, nullptr, "zenity"},
      {"KDE", true, true, "KDE", nullptr, "kdialog"},
      {"KDE among others", true, true, "X-Generic:KDE", nullptr, "kdialog"},
      {"KDE_FULL_SESSION", true, true, nullptr, "true", "kdialog"},
      {"an empty KDE_FULL_SESSION", true, true, "", "", "zenity"},
      {"GNOME", true, true, "ubuntu:GNOME", nullptr, "zenity"},
      {"a name holding KDE is not KDE", true, true, "KDEX", nullptr, "zenity"},
      {"only kdialog, outside KDE", true, false, "XFCE", nullptr, "kdialog"},
      {"only zenity, in KDE", false, true, "KDE", "true", "zenity"},
  };
  // One output line serves both dialogs: "/x" is the folder, and {"/x"} is the file list.
  ScopedEnv out("KM_FAKE_OUT", "/x\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* program : {"kdialog", "zenity"}) {
      unlink((dir / ("bin/" + std::string(program))).c_str());
      unlink((dir / ("log/" + std::string(program))).c_str());
    }
    if (c.kdialog) install("kdialog");
    if (c.zenity) install("zenity");
    // Shadows the fixture's unset value for this case only. A null value leaves the variable
    // unset.
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", c.desktop);
    ScopedEnv full("KDE_FULL_SESSION", c.full);
    EXPECT_EQ(openFolderDialog("T", "/a"), "/x");
    EXPECT_EQ(openFileDialog("T"), Args{"/x"});
    const char* other = std::string_view(c.want) == "zenity" ? "kdialog" : "zenity";
    EXPECT_TRUE(args(c.want)) << c.want << " ran";
    EXPECT_EQ(args(other), std::nullopt) << other << " never ran";
  }
}

// Output with trailing blanks, carriage returns and blank lines. "/rec/a.avi  \r\n" becomes
// "/rec/a.avi". " /rec/b c.bkm\r\n" becomes "/rec/b c.bkm", keeping its inner space. The blank
// lines are dropped.
TEST_F(DialogTest, KDialogInKDEAndItsLinesAreTrimmed) {
  install("kdialog");
  install("zenity");
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
  ScopedEnv out("KM_FAKE_OUT", "/rec/a.avi  \r\n\r\n  \n /rec/b c.bkm\r\n");
  EXPECT_EQ(openFileDialog("Pick"), (Args{"/rec/a.avi", "/rec/b c.bkm"}));
  // The file dialog starts in ".", and the filter lists each extension in both cases.
  EXPECT_EQ(args("kdialog"),
            (Args{"--getopenfilename", ".",
                  "Video (*.avi *.AVI *.bkm *.BKM *.h264 *.H264 *.h265 *.H265 *.mp4 *.MP4)",
                  "--multiple", "--separate-output", "--title", "Pick"}));

  // A second ScopedEnv on the same variable takes over from the first for the rest of the test.
  ScopedEnv folder("KM_FAKE_OUT", "  /mnt/rec\r\n");
  EXPECT_EQ(openFolderDialog("Where", "/mnt/old"), "/mnt/rec");
  EXPECT_EQ(args("kdialog"), (Args{"--getexistingdirectory", "/mnt/old", "--title", "Where"}));
  EXPECT_EQ(args("zenity"), std::nullopt) << "zenity is never run beside kdialog";
}

// Outside KDE with only zenity present. The last line has no line feed and still counts. The
// Cyrillic title reaches the program unchanged.
TEST_F(DialogTest, ZenityWhenKDialogIsMissing) {
  install("zenity");
  ScopedEnv out("KM_FAKE_OUT", "/rec/a.h264\n/rec/b.h265");
  EXPECT_EQ(openFileDialog("Выберите"), (Args{"/rec/a.h264", "/rec/b.h265"}));
  // The separator argument is itself a line feed, which is why the script ends each argument with
  // 0x1e rather than a new line.
  EXPECT_EQ(args("zenity"),
            (Args{"--file-selection", "--multiple", "--separator", "\n", "--title", "Выберите",
                  "--file-filter",
                  "Video | *.avi *.AVI *.bkm *.BKM *.h264 *.H264 *.h265 *.H265 *.mp4 *.MP4",
                  "--file-filter", "All files | *"}));

  ScopedEnv folder("KM_FAKE_OUT", "/mnt/rec\n");
  EXPECT_EQ(openFolderDialog("Where", "/mnt/old"), "/mnt/rec");
  // zenity is given the start folder with a trailing slash.
  EXPECT_EQ(args("zenity"), (Args{"--file-selection", "--directory", "--filename", "/mnt/old/",
                                  "--title", "Where"}));
}

// The start folder always reaches the program as a path. An empty one becomes "." (or "./" for
// zenity), and one starting with a dash gets "./" in front, so "--help" arrives as "./--help".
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

// Status 1 is a Cancel and gives the empty result even though the program printed a path. In the
// second pass kdialog has been removed, so zenity runs alone.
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
  // A kdialog that cannot start is not followed by zenity, nor the other
  // way round.
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
  // A script whose interpreter line names no file, so starting it fails.
  install("kdialog", "#!/nonexistent/interpreter\n");
  // The old zenity log is removed so that any later run of zenity would show.
  unlink((dir / "log/zenity").c_str());
  EXPECT_EQ(openFileDialog("T"), Args{});
  EXPECT_EQ(openFolderDialog("T", ""), "");
  EXPECT_EQ(args("zenity"), std::nullopt);
  // Outside KDE zenity is chosen, and its failure to start must not lead to the working kdialog.
  ScopedEnv elsewhere("XDG_CURRENT_DESKTOP", nullptr);
  install("zenity", "#!/nonexistent/interpreter\n");
  install("kdialog");
  unlink((dir / "log/kdialog").c_str());
  EXPECT_EQ(openFileDialog("T"), Args{});
  EXPECT_EQ(args("kdialog"), std::nullopt);
}

// The fixture's bin is empty here, so neither program is found. Each call must write exactly one
// line naming both programs.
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

// The PATH has empty entries at both ends, ".", "rel" and "./rel" (all reaching kdialogs in the
// working folder), a folder named kdialog, and a kdialog file without the execute bit. Only
// bin/zenity qualifies.
TEST_F(DialogTest, OnlyAbsoluteSearchPathEntriesAreSearched) {
  // A kdialog in the working directory, reachable through an empty or a
  // relative PATH entry, and stand-ins that are not executable programs.
  TempDir cwd;
  mkdir((cwd / "rel").c_str(), 0755);
  writeFile(cwd / "kdialog", kFakeScript, 0755);
  writeFile(cwd / "rel/kdialog", kFakeScript, 0755);
  mkdir((dir / "dirs").c_str(), 0755);
  mkdir((dir / "dirs/kdialog").c_str(), 0755);
  mkdir((dir / "plain").c_str(), 0755);
  writeFile(dir / "plain/kdialog", kFakeScript, 0644);
  install("zenity");

  // The working folder is saved here and restored before the log checks, so later tests run where
  // they started.
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // Moving into cwd makes the relative entries point at the kdialogs planted there.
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

// Status 0 (a choice) and 1 (a Cancel) log nothing. Other statuses log the last non-blank line of
// standard error, trimmed: "a\n  bad arguments " gives "bad arguments", and trailing blank lines
// are skipped. A want ending in a line feed checks that the line ends there, with nothing after
// the status. A signal is reported as such, whatever KM_FAKE_STATUS says.
TEST_F(DialogTest, AnErrorStatusIsLoggedWithTheLastLineOfOutput) {
  struct Case {
    const char* label;
    const char* status;
    const char* signal;
    const char* err;
    const char* want;  // the log line after the program's path; empty: none
  } cases[] = {
      {"a choice", "0", nullptr, "warning: no theme\n", ""},
      {"a cancel", "1", nullptr, "warning: no theme\n", ""},
      {"an error", "255", nullptr,
       "\n(zenity): Gtk-WARNING: Locale not supported\n\tUsing 'C'\nThis option is not "
       "available.\n\n",
       " ended with status 255: This option is not available."},
      {"a time-out, nothing said", "5", nullptr, "", " ended with status 5\n"},
      {"a last line without a line feed", "254", nullptr, "a\n  bad arguments ",
       " ended with status 254: bad arguments\n"},
      {"a signal", "0", "9", "", " was ended by signal 9\n"},
  };
  // First kdialog alone, then zenity alone, because kdialog is removed before zenity is installed.
  for (const char* program : {"kdialog", "zenity"}) {
    unlink((dir / "bin/kdialog").c_str());
    install(program);
    const std::string path = dir / ("bin/" + std::string(program));
    for (const Case& c : cases) {
      for (bool folder : {false, true}) {
        SCOPED_TRACE(std::string(program) + ", " + c.label + (folder ? ", folder" : ", files"));
        ScopedEnv out("KM_FAKE_OUT", "/a.avi\n");
        ScopedEnv status("KM_FAKE_STATUS", c.status);
        ScopedEnv signal("KM_FAKE_SIGNAL", c.signal);
        ScopedEnv err("KM_FAKE_ERR", c.err);
        ::testing::internal::CaptureStderr();
        const bool chosen =
            folder ? !openFolderDialog("T", "/x").empty() : !openFileDialog("T").empty();
        const std::string log = ::testing::internal::GetCapturedStderr();
        // Only status 0 without a signal yields a choice.
        EXPECT_EQ(chosen, std::string_view(c.status) == "0" && c.signal == nullptr);
        if (*c.want == '\0') {
          EXPECT_EQ(log, "");
        } else {
          EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
          EXPECT_NE(log.find("file dialog: " + path + c.want), std::string::npos) << log;
        }
      }
    }
  }
}

// The first seven cases need C.UTF-8: C, POSIX or no setting, a locale the C library lacks (even
// in LC_ALL over a working LANG), a non-UTF-8 one, and LC_CTYPE "C" over a UTF-8 LANG. The last
// three already give a working UTF-8 character type through LANG, LC_ALL or LC_CTYPE. They pass
// the environment through unchanged, so LC_ALL may stay unset and LANG may stay "C".
TEST_F(DialogTest, TheProgramRunsUnderAUtf8LocaleTheSystemHas) {
  auto has = [](const char* name) {
    // newlocale returns a null locale_t when the C library lacks the name. A locale it did create
    // is freed at once.
    locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
    if (l != static_cast<locale_t>(0)) freelocale(l);
    return l != static_cast<locale_t>(0);
  };
  struct Case {
    const char* lcAll;
    const char* lcCtype;
    const char* lang;
    Args want;  // the child's LC_ALL and LANG
  } cases[] = {
      {nullptr, nullptr, "C", {"C.UTF-8", "C.UTF-8"}},
      {nullptr, nullptr, "POSIX", {"C.UTF-8", "C.UTF-8"}},
      {nullptr, nullptr, nullptr, {"C.UTF-8", "C.UTF-8"}},
      {nullptr, nullptr, "xx_YY.UTF-8", {"C.UTF-8", "C.UTF-8"}},
      {nullptr, nullptr, "xx_YY.KOI8-R@cyr", {"C.UTF-8", "C.UTF-8"}},
      {"xx_YY.UTF-8", nullptr, "C.UTF-8", {"C.UTF-8", "C.UTF-8"}},
      {nullptr, "C", "C.UTF-8", {"C.UTF-8", "C.UTF-8"}},
      // A working UTF-8 setting is left as it is.
      {nullptr, nullptr, "C.UTF-8", {"unset", "C.UTF-8"}},
      {"C.UTF-8", nullptr, "C", {"C.UTF-8", "C"}},
      {nullptr, "C.UTF-8", "C", {"unset", "C"}},
  };
  // A made-up locale stands for one the C library lacks.
  ASSERT_FALSE(has("xx_YY.UTF-8"));
  install("zenity");
  ScopedEnv out("KM_FAKE_OUT", "/x\n");
  // Unset, so the test's own environment cannot add another locale setting to the decision.
  ScopedEnv messages("LC_MESSAGES", nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lcAll ? c.lcAll : "-") + " " + (c.lcCtype ? c.lcCtype : "-") + " " +
                 (c.lang ? c.lang : "-"));
    ScopedEnv all("LC_ALL", c.lcAll);
    ScopedEnv ctype("LC_CTYPE", c.lcCtype);
    ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(openFileDialog("Выберите"), Args{"/x"});
    EXPECT_EQ(locale("zenity"), c.want);
    // Only the child's environment changes.
    EXPECT_STREQ(std::getenv("LANG"), c.lang);
    EXPECT_STREQ(std::getenv("LC_ALL"), c.lcAll);
  }
}

// The child's own view of itself, printed by shell built-ins only: its
// blocked signals (the mask in /proc/self/status) and whether it leads its
// process group (fields 1 and 5 of /proc/self/stat).
constexpr const char* kSelfScript =
    "while read -r k v; do [ \"$k\" = SigBlk: ] && echo \"$v\"; done < /proc/self/status\n"
    "read -r line < /proc/self/stat; set -- $line; [ \"$1\" = \"$5\" ] && echo leader\n";

// The calling thread blocks SIGTERM and SIGINT, yet the child must report an empty SigBlk mask.
// Its process id (field 1) must also equal its process group (field 5).
TEST(RunChild, TheChildBlocksNoSignalAndLeadsItsOwnGroup) {
  // As in the program, whose threads all block the termination signals.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  // An empty environment works because the script uses only shell built-ins and /proc.
  std::optional<ChildResult> r = runChild("/bin/sh", {"-c", kSelfScript}, {});
  // The old mask is restored before any assertion can return early.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->exitedZero());
  EXPECT_EQ(r->lines, (Args{"0000000000000000", "leader"}));
}

// The shell's sleep is its own child and holds the output pipe open. runChild returns only when
// that pipe closes, so finishing well under 60 seconds shows the signal reached the whole group.
// In the early case, terminate runs before runChild, and the pending signal is delivered as soon
// as the child starts.
TEST(RunChild, TerminateEndsTheChildsWholeGroup) {
  struct Case {
    const char* label;
    bool early;  // terminate before the child runs
  } cases[] = {{"while it runs", false}, {"before it runs", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto proc = std::make_shared<ChildProcess>();
    if (c.early) proc->terminate();
    std::optional<ChildResult> r;
    // The sleep holds the child's output open: the call returns only once
    // the shell's own child is gone too.
    std::thread t([&] { r = runChild("/bin/sh", {"-c", "sleep 60; echo late"}, {}, proc.get()); });
    const auto start = std::chrono::steady_clock::now();
    if (!c.early) {
      // Polls every 5 ms for up to 10 s, until runChild has recorded the child's process id.
      EXPECT_TRUE(base::testing::WaitUntil([&] { return proc->pid() != 0; }, "the child to start",
                                           std::chrono::seconds(10), std::chrono::milliseconds(5)));
    }
    proc->terminate();
    EXPECT_TRUE(proc->waitReaped(std::chrono::seconds(20)));
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->exited);
    EXPECT_EQ(r->status, SIGTERM);
    // The echo never runs, so no output arrives.
    EXPECT_EQ(r->lines, Args{});
    EXPECT_EQ(proc->pid(), -1);
    proc->terminate();  // once ended, nothing is signalled
  }
  // Never run: reaped at once.
  ChildProcess never;
  EXPECT_FALSE(runChild("/nonexistent/program", {}, {}, &never));
  EXPECT_TRUE(never.waitReaped(std::chrono::milliseconds(0)));
}

// Blank and white-space-only lines vanish, tabs and carriage returns are trimmed at both ends, and
// inner blanks stay.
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
