// The program end to end: the real executable on a private X server with a
// window manager, driven by pointer clicks (xdotool) and an XDND drop of the
// test's own, with a fake kdialog on the search path. What the window shows
// is read back from the screen's pixels; the MP4 files are read back with
// libavformat.
#include <gtest/gtest.h>
// After gtest: Xlib defines None.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "converter/testing/elf_cuts.h"
#include "converter/testing/recordings.h"
#include "medialib/testing/mp4_probe.h"
#include "toolkit/app/x11_testing.h"

extern "C" char** environ;

namespace {

namespace fs = std::filesystem;
namespace rec = converter::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kW = 760, kH = 520;
// Light palette colours the test looks for.
constexpr uint32_t kToolbar = 0x5B5B5B, kDarkToolbar = 0x2A2C33;
// The list's first row starts below the 48 px toolbar and the 30 px header.
constexpr int kFirstRow = 78, kRowH = 34;

toolkit::app::testing::PrivateXServer* xserver = nullptr;
pid_t wmPid = -1;
// The window manager's home folder, of this process's own.
base::testing::TempDir* wmHome = nullptr;

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& errFile = "/dev/null") {
  std::vector<char*> a, e;
  for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The exit status of pid, or -1 when it has not ended within timeout (on a
// quiet machine; longer on a loaded one).
int waitExit(pid_t pid, std::chrono::milliseconds timeout) {
  int status = -1;
  base::testing::WaitUntil(
      [&] {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) != pid) return false;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
        return true;
      },
      "the program to end", timeout, 20ms);
  return status;
}

// Waits until cond holds, at most timeout on a quiet machine; the assertion
// that checks the result names the condition.
::testing::AssertionResult waitFor(const std::function<bool()>& cond,
                                   std::chrono::milliseconds timeout) {
  return base::testing::WaitUntil(cond, "the condition", timeout, 50ms);
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int lum(uint32_t c) {
  return (int((c >> 16) & 255) * 3 + int((c >> 8) & 255) * 6 + int(c & 255)) / 10;
}

// A window list the window manager keeps on the root window (EWMH
// _NET_CLIENT_LIST, and _NET_CLIENT_LIST_STACKING from bottom to top).
std::vector<::Window> rootWindowList(Display* d, const char* name) {
  Atom prop = XInternAtom(d, name, False);
  Atom type;
  int format;
  unsigned long n = 0, after;
  unsigned char* data = nullptr;
  std::vector<::Window> out;
  if (XGetWindowProperty(d, DefaultRootWindow(d), prop, 0, 1024, False, XA_WINDOW, &type, &format,
                         &n, &after, &data) == Success &&
      data != nullptr && format == 32) {
    auto* w = reinterpret_cast<unsigned long*>(data);
    out.assign(w, w + n);
  }
  if (data != nullptr) XFree(data);
  return out;
}

// The state a row's status column shows, by the colour of its text.
enum class RowState { Empty, Waiting, Ready, Red };

class Screen {
 public:
  std::vector<uint32_t> px;
  uint32_t at(int x, int y) const { return px[size_t(y * kW + x)]; }

  RowState row(int i) const {
    int green = 0, red = 0, yellow = 0;
    for (int y = kFirstRow + i * kRowH + 4; y < kFirstRow + (i + 1) * kRowH - 4; y++) {
      for (int x = 620; x < 745; x++) {
        const uint32_t c = at(x, y);
        const int r = (c >> 16) & 255, g = (c >> 8) & 255, b = c & 255;
        if (g > r + 40 && g > b + 40) green++;
        if (r > g + 80 && r > b + 80) red++;
        if (r > b + 60 && g > b + 40 && r - g < 60) yellow++;
      }
    }
    if (green > 10) return RowState::Ready;
    if (red > 10) return RowState::Red;
    if (yellow > 10) return RowState::Waiting;
    return RowState::Empty;
  }

  // The runs of non-toolbar pixels across the toolbar's middle that are
  // wide enough to be text buttons: Start, Add files, Clear list, Menu.
  std::vector<std::pair<int, int>> toolbarButtons(uint32_t toolbar) const {
    std::vector<std::pair<int, int>> runs;
    int start = -1;
    for (int x = 0; x <= kW; x++) {
      const bool bg = x == kW || at(x, 24) == toolbar;
      if (!bg && start < 0) start = x;
      if (bg && start >= 0) {
        if (x - start > 30) runs.push_back({start, x});
        start = -1;
      }
    }
    return runs;
  }

  // The menu's entries (not its headers or separator), top to bottom: the
  // bands of ink in its column whose darkest pixel is as dark as entry text.
  std::vector<int> menuEntries() const {
    std::vector<int> centres;
    int top = -1, darkest = 255;
    for (int y = 56; y < kH; y++) {
      int d = 255;
      for (int x = 540; x < 740; x++) d = std::min(d, lum(at(x, y)));
      const bool ink = d < 200;
      if (ink && top < 0) {
        top = y;
        darkest = d;
      }
      if (ink) darkest = std::min(darkest, d);
      if (!ink && top >= 0) {
        if (darkest < 70) centres.push_back((top + y) / 2);
        top = -1;
      }
    }
    return centres;
  }
};

class ProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xserver = new toolkit::app::testing::PrivateXServer();
    if (!xserver->ok()) return;
    wmHome = new base::testing::TempDir("e2e-wm-", KM_E2E_DIR);
    wmPid = spawn({"openbox"}, {"DISPLAY=" + xserver->display(), "HOME=" + wmHome->path()});
    if (wmPid <= 0) return;
    // The window manager takes the screen (and names its check window on the
    // root, EWMH _NET_SUPPORTING_WM_CHECK) before it has finished starting,
    // and a window mapped in between may never be managed, nor shown: it is
    // ready once it manages a probe window, which is then gone again before
    // the tests read its list of windows.
    Display* d = XOpenDisplay(xserver->display().c_str());
    if (d == nullptr) return;
    auto listed = [&](::Window w) {
      const std::vector<::Window> l = rootWindowList(d, "_NET_CLIENT_LIST");
      return std::find(l.begin(), l.end(), w) != l.end();
    };
    const ::Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(d, probe);
    XFlush(d);
    wmReady = bool(waitFor([&] { return listed(probe); }, 30s));
    XDestroyWindow(d, probe);
    XSync(d, False);
    wmReady = wmReady && waitFor([&] { return !listed(probe); }, 10s);
    XCloseDisplay(d);
  }
  static void TearDownTestSuite() {
    if (wmPid > 0) {
      kill(wmPid, SIGTERM);
      waitpid(wmPid, nullptr, 0);
    }
    delete xserver;
    delete wmHome;
  }

  void SetUp() override {
    ASSERT_TRUE(xserver->ok()) << "Xvfb did not start";
    ASSERT_GT(wmPid, 0) << "openbox did not start";
    ASSERT_TRUE(wmReady) << "openbox did not manage a window within 30 s";
    // Beside the build's files, so that the program can be hard-linked:
    // config.ini is looked for beside the executable's own path.
    folder_.emplace("e2e-", KM_E2E_DIR);
    dir_ = folder_->path();
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "fakebin");
    fs::create_directories(dir_ / "rec");
    // The program's own $TMPDIR: it removes stale temporary folders there.
    fs::create_directories(dir_ / "tmp");
    std::error_code ec;
    fs::create_hard_link(KM_PROGRAM, dir_ / "bin/kmconverter", ec);
    if (ec) fs::copy_file(KM_PROGRAM, dir_ / "bin/kmconverter");
    fs::create_symlink(KM_MEDIALIB, dir_ / "bin/ffmpeg.so");
    const fs::path kdialog = dir_ / "fakebin/kdialog";
    std::ofstream(kdialog) << "#!/bin/sh\ncat '" << (dir_ / "dialog.out").string() << "'\n";
    fs::permissions(kdialog, fs::perms::owner_all);
    display_ = XOpenDisplay(xserver->display().c_str());
    ASSERT_NE(display_, nullptr);
    // The test only looks at other clients' windows, which may go at any
    // time (the program killed or closed, a dialog, the window manager's
    // frames): a request on one that went is answered by an error, which
    // Xlib's default handler would turn into the end of the test process.
    // The calls' own results say what was found.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }

  void TearDown() override {
    if (pid_ > 0 && waitExit(pid_, 0ms) < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (display_ != nullptr) XCloseDisplay(display_);
    folder_.reset();
  }

  // A recording made from the fixtures, repeat seconds long. NOTE: two
  // seconds, as the engine refuses a one-second XMeye H.265 recording.
  fs::path recording(const std::string& name, int repeat = 2) {
    const bool h265 = name.ends_with(".h265");
    auto media = rec::LoadMedia(h265 ? rec::Codec::H265 : rec::Codec::H264, rec::Law::ALaw, repeat);
    EXPECT_TRUE(media.ok());
    rec::Bytes b;
    if (name.ends_with(".avi") || name.ends_with(".bkm")) b = rec::MakeBV(*media);
    if (name.ends_with(".h264") || name.ends_with(".h265")) b = rec::MakeXMeye(*media);
    if (name.ends_with(".mp4")) b = rec::MakeTDVR(*media);
    const fs::path p = dir_ / "rec" / name;
    EXPECT_FALSE(rec::WriteFile(p, b));
    return p;
  }

  void dialogChooses(const std::vector<fs::path>& files) {
    std::ofstream f(dir_ / "dialog.out");
    for (const fs::path& p : files) f << p.string() << "\r\n";
  }

  void start(std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> env = {"DISPLAY=" + xserver->display(), "HOME=" + dir_.string(),
                                    "PATH=" + (dir_ / "fakebin").string() + ":/usr/bin:/bin",
                                    "TMPDIR=" + (dir_ / "tmp").string(),
                                    "ASAN_OPTIONS=detect_leaks=0",
                                    // So that the fake kdialog is the one run.
                                    "XDG_CURRENT_DESKTOP=KDE"};
    // An extra entry replaces the default of the same name.
    for (std::string& e : extraEnv) {
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& d) { return d.starts_with(name); });
      env.push_back(std::move(e));
    }
    pid_ = spawn({(dir_ / "bin/kmconverter").string()}, env, (dir_ / "stderr.txt").string());
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(waitFor([&] { return findWindow(); }, 30s))
        << "no window within 30 s (" << programState() << "): " << readFile(dir_ / "stderr.txt");
    // The first frame: the toolbar is drawn.
    ASSERT_TRUE(waitFor([&] { return grab().at(300, 4) == kToolbar; }, 20s))
        << "no toolbar within 20 s (" << programState() << "): " << readFile(dir_ / "stderr.txt");
  }

  // Whether the program still runs, for failure messages; an ended one is
  // reaped.
  std::string programState() {
    const int status = waitExit(pid_, 0ms);
    if (status < 0) return "the program runs";
    pid_ = -1;
    return "the program ended with status " + std::to_string(status);
  }

  // Starts the program with the held media library, whose conversions each
  // wait until the gate file "open" exists, and three recordings added
  // through the dialog, all waiting.
  void startWithThreeHeldRows() {
    std::vector<fs::path> files;
    for (const char* name : {"a.avi", "b.avi", "c.avi"}) files.push_back(recording(name));
    dialogChooses(files);
    ASSERT_NO_FATAL_FAILURE(
        start({std::string("KMFFMPEG_PATH=") + KM_HELD_MEDIALIB, "KMGATE_DIR=" + dir_.string()}));
    clickButton(1);
    ASSERT_TRUE(waitFor(
        [&] {
          return rowsRead({RowState::Waiting, RowState::Waiting, RowState::Waiting});
        },
        10s));
  }

  // Starts the program with input added through the dialog and converts
  // it until its MP4 is seen being written.
  void convertUntilWriting(const fs::path& input);

  bool findWindow() {
    win_ = 0;
    search(DefaultRootWindow(display_));
    if (win_ == 0) return false;
    ::Window child;
    XTranslateCoordinates(display_, win_, DefaultRootWindow(display_), 0, 0, &x_, &y_, &child);
    XWindowAttributes a;
    return XGetWindowAttributes(display_, win_, &a) && a.map_state == IsViewable;
  }
  void search(::Window w) {
    char* name = nullptr;
    if (XFetchName(display_, w, &name) && name != nullptr) {
      if (std::string(name) == "KORMANTHEA Video Converter") win_ = w;
      XFree(name);
    }
    ::Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(display_, w, &root, &parent, &children, &n)) return;
    for (unsigned i = 0; i < n && win_ == 0; i++) search(children[i]);
    if (children != nullptr) XFree(children);
  }

  Screen grab() {
    Screen s;
    s.px.assign(size_t(kW * kH), 0);
    XImage* img =
        XGetImage(display_, DefaultRootWindow(display_), x_, y_, kW, kH, AllPlanes, ZPixmap);
    if (img == nullptr) return s;
    for (int y = 0; y < kH; y++) {
      for (int x = 0; x < kW; x++) s.px[size_t(y * kW + x)] = XGetPixel(img, x, y) & 0xFFFFFF;
    }
    XDestroyImage(img);
    return s;
  }

  void click(int x, int y) {
    const std::string cmd = "xdotool mousemove --sync " + std::to_string(x_ + x) + " " +
                            std::to_string(y_ + y) + " click 1";
    ASSERT_EQ(toolkit::app::testing::Run(cmd), 0);
    std::this_thread::sleep_for(150ms);
  }

  // The toolbar's four text buttons once they show, within 5 s.
  std::vector<std::pair<int, int>> buttons(uint32_t toolbar = kToolbar) {
    std::vector<std::pair<int, int>> runs;
    waitFor([&] { return (runs = grab().toolbarButtons(toolbar)).size() == 4; }, 5s);
    return runs;
  }

  // Clicks the n-th toolbar text button (0 Start/Stop, 1 Add files, 2 Clear
  // list, 3 Menu).
  void clickButton(int n, uint32_t toolbar = kToolbar) {
    auto runs = buttons(toolbar);
    ASSERT_EQ(runs.size(), 4u) << "toolbar buttons";
    click((runs[size_t(n)].first + runs[size_t(n)].second) / 2, 24);
  }

  // The open menu's nine entries once they show, within 5 s.
  std::vector<int> shownMenuEntries() {
    std::vector<int> entries;
    waitFor([&] { return (entries = grab().menuEntries()).size() == 9; }, 5s);
    return entries;
  }

  bool rowsRead(const std::vector<RowState>& want) {
    Screen s = grab();
    for (size_t i = 0; i < want.size(); i++) {
      if (s.row(int(i)) != want[i]) return false;
    }
    return s.row(int(want.size())) == RowState::Empty;
  }

  // The rows' states as letters, for failure messages.
  std::string states() {
    Screen s = grab();
    std::string out;
    for (int i = 0; i < 6; i++) out += "-WGR"[int(s.row(i))];
    return out;
  }

  void closeAndExpect(int status) {
    click(kW - 24, 24);
    EXPECT_EQ(waitExit(pid_, 10s), status) << readFile(dir_ / "stderr.txt");
  }

  static inline bool wmReady = false;
  std::optional<base::testing::TempDir> folder_;
  fs::path dir_;
  Display* display_ = nullptr;
  pid_t pid_ = -1;
  ::Window win_ = 0;
  int x_ = 0, y_ = 0;
};

using enum RowState;

TEST_F(ProgramTest, ConvertsFilesFromTheDialogAndADropAndKeepsGoingPastADamagedOne) {
  const fs::path bv = recording("cam1.avi"), xm = recording("cam2.h265"),
                 td = recording("cam3.mp4");
  const fs::path bad = dir_ / "rec/broken.bkm";
  std::ofstream(bad) << std::string(3000, 'x');
  dialogChooses({bv, xm, bad});
  ASSERT_NO_FATAL_FAILURE(start({"KMDEBUG=1"}));
  clickButton(1);
  ASSERT_TRUE(waitFor([&] { return rowsRead({Waiting, Waiting, Waiting}); }, 10s));

  toolkit::app::testing::DragSource drag(win_);
  ASSERT_NE(drag.Drop({"text/uri-list"}, "file://" + td.string() + "\r\n", 300, 300).first, -1);
  ASSERT_TRUE(waitFor([&] { return rowsRead({Waiting, Waiting, Waiting, Waiting}); }, 10s));
  const std::string err = readFile(dir_ / "stderr.txt");
  EXPECT_NE(err.find("DndEvent: [" + td.string() + "]"), std::string::npos);
  // KMDEBUG also logs the first presented frame, and no other.
  EXPECT_NE(err.find("KMDEBUG: first frame presented at "), std::string::npos) << err;
  EXPECT_EQ(err.find("frame presented"), err.rfind("frame presented")) << err;

  clickButton(0);
  ASSERT_TRUE(waitFor([&] { return rowsRead({Ready, Ready, Red, Ready}); }, 120s)) << states();
  for (const char* name : {"cam1.mp4", "cam2.mp4", "cam3.mp4"}) {
    SCOPED_TRACE(name);
    const medialib::testing::Mp4Probe p = medialib::testing::ProbeMp4(dir_ / "Videos" / name);
    EXPECT_EQ(p.Error, "");
    EXPECT_FALSE(p.VideoCodec.empty());
    EXPECT_GT(p.DecodedFrames, 0);
    EXPECT_EQ(p.AudioCodec, "aac");
  }
  EXPECT_FALSE(fs::exists(dir_ / "Videos/broken.mp4"));
  // The damaged file's row says only "Error"; the log says why.
  EXPECT_NE(readFile(dir_ / "stderr.txt").find("conversion failed: " + bad.string() + ": "),
            std::string::npos)
      << readFile(dir_ / "stderr.txt");
  // Nothing was saved: no setting changed.
  EXPECT_FALSE(fs::exists(dir_ / "bin/config.ini"));
  closeAndExpect(0);
}

TEST_F(ProgramTest, StopEndsTheBatchAfterTheCurrentFile) {
  ASSERT_NO_FATAL_FAILURE(startWithThreeHeldRows());
  clickButton(0);
  ASSERT_TRUE(waitFor([&] { return rowsRead({Red, Waiting, Waiting}); }, 10s)) << states();
  // Past the double-click time, so that Stop is a click of its own and not
  // the second half of a double click on Start.
  std::this_thread::sleep_for(500ms);
  clickButton(0);
  std::this_thread::sleep_for(500ms);
  std::ofstream(dir_ / "open").close();
  ASSERT_TRUE(waitFor([&] { return fs::exists(dir_ / "Videos/a.mp4"); }, 10s));
  // The first file shows its outcome; the others were never started.
  EXPECT_TRUE(waitFor([&] { return rowsRead({Ready, Waiting, Waiting}); }, 10s)) << states();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(dir_ / "Videos/b.mp4"));
  // A new batch converts the other two.
  clickButton(0);
  EXPECT_TRUE(waitFor([&] { return rowsRead({Ready, Ready, Ready}); }, 20s)) << states();
  closeAndExpect(0);
}

// The second click of a double click on Start does not stop the batch the
// first one started: every file is converted.
TEST_F(ProgramTest, ADoubleClickOnStartLeavesTheBatchRunning) {
  ASSERT_NO_FATAL_FAILURE(startWithThreeHeldRows());
  auto runs = buttons();
  ASSERT_EQ(runs.size(), 4u);
  const int x = (runs[0].first + runs[0].second) / 2;
  ASSERT_EQ(toolkit::app::testing::Run("xdotool mousemove --sync " + std::to_string(x_ + x) + " " +
                                       std::to_string(y_ + 24) + " click --repeat 2 --delay 150 1"),
            0);
  ASSERT_TRUE(waitFor([&] { return rowsRead({Red, Waiting, Waiting}); }, 10s)) << states();
  std::this_thread::sleep_for(500ms);
  std::ofstream(dir_ / "open").close();
  EXPECT_TRUE(waitFor([&] { return rowsRead({Ready, Ready, Ready}); }, 20s)) << states();
  closeAndExpect(0);
}

// What a conversion leaves in the program's $TMPDIR and output folder.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const fs::path& d : {dir / "tmp", dir / "Videos"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(d, ec)) out.push_back(e.path().filename());
  }
  return out;
}

// True while a conversion writes its MP4 (its hidden partial file is there).
bool writing(const fs::path& dir) {
  for (const std::string& name : leftovers(dir)) {
    if (name.ends_with(".part")) return true;
  }
  return false;
}

void ProgramTest::convertUntilWriting(const fs::path& input) {
  dialogChooses({input});
  ASSERT_NO_FATAL_FAILURE(start());
  clickButton(1);
  ASSERT_TRUE(waitFor([&] { return rowsRead({Waiting}); }, 10s));
  clickButton(0);
  ASSERT_TRUE(waitFor([&] { return writing(dir_); }, 60s))
      << "the conversion ended before it was seen writing";
}

TEST_F(ProgramTest, ClosingDuringAConversionCancelsItAndRemovesItsFiles) {
  const fs::path input = recording("a.avi");
  const std::string original = readFile(input);
  const struct {
    const char* name;
    bool interruptible;
  } cases[] = {{"the library can be interrupted", true},
               {"the library runs the file to its end", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "open");
    fs::remove_all(dir_ / "Videos");
    dialogChooses({input});
    std::vector<std::string> env = {std::string("KMFFMPEG_PATH=") + KM_HELD_MEDIALIB,
                                    "KMGATE_DIR=" + dir_.string()};
    if (!c.interruptible) env.push_back("KMGATE_UNINTERRUPTIBLE=1");
    ASSERT_NO_FATAL_FAILURE(start(env));
    clickButton(1);
    ASSERT_TRUE(waitFor([&] { return rowsRead({Waiting}); }, 10s));
    clickButton(0);
    ASSERT_TRUE(waitFor([&] { return rowsRead({Red}); }, 10s)) << states();
    // The split is done and the library holds the file: the BV reader's
    // temporary folder is there.
    ASSERT_EQ(leftovers(dir_).size(), 1u);
    click(kW - 24, 24);
    if (c.interruptible) {
      EXPECT_EQ(waitExit(pid_, 5s), 0) << readFile(dir_ / "stderr.txt");
    } else {
      // The exit waits for the file, with the window already gone.
      EXPECT_EQ(waitExit(pid_, 1s), -1);
      EXPECT_TRUE(waitFor([&] { return !findWindow(); }, 5s));
      std::ofstream(dir_ / "open").close();
      EXPECT_EQ(waitExit(pid_, 10s), 0) << readFile(dir_ / "stderr.txt");
    }
    pid_ = -1;
    EXPECT_EQ(leftovers(dir_), std::vector<std::string>(c.interruptible ? 0 : 1, "a.mp4"));
    EXPECT_EQ(readFile(input), original);
    // A cancelled file is not reported as a failure.
    EXPECT_EQ(readFile(dir_ / "stderr.txt").find("conversion failed"), std::string::npos);
  }
}

// With the real media library on a long recording: closed while the MP4 is
// being written, the program ends at once and leaves no partial file.
TEST_F(ProgramTest, ClosingWhileTheLibraryWritesLeavesNoPartialFile) {
  const fs::path input = recording("long.avi", 1200);
  const std::string original = readFile(input);
  ASSERT_NO_FATAL_FAILURE(convertUntilWriting(input));
  const auto closed = Clock::now();
  click(kW - 24, 24);
  EXPECT_EQ(waitExit(pid_, 10s), 0) << readFile(dir_ / "stderr.txt");
  pid_ = -1;
  EXPECT_LT(Clock::now() - closed, 5s * base::testing::LoadFactor());
  EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
  EXPECT_EQ(readFile(input), original);
}

// The threads of pid that do not block SIGHUP, SIGINT and SIGTERM (by
// their SigBlk masks), as "tid mask", but the one that waits for them
// ("kmsignals", which the kernel shows without them while it waits); empty
// when every thread does.
std::vector<std::string> threadsTakingCloseSignals(pid_t pid) {
  constexpr unsigned long long kClose =
      (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (readFile(t.path() / "comm") == "kmsignals\n") continue;
    std::istringstream status(readFile(t.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("SigBlk:")) continue;
      if ((std::stoull(line.substr(7), nullptr, 16) & kClose) != kClose) {
        out.push_back(t.path().filename().string() + line.substr(7));
      }
    }
  }
  return out;
}

// A termination signal (a logout, a shutdown, Ctrl+C) is a close: the
// conversion is cancelled, its files removed, and the program ends with
// status 0 within a few seconds; idle, at once.
TEST_F(ProgramTest, ATerminationSignalClosesTheWindowAsTheCloseButtonDoes) {
  const fs::path input = recording("long.avi", 1200);
  const std::string original = readFile(input);
  enum class Stage { Idle, RealLibrary, HeldLibrary };
  using enum Stage;
  const struct {
    const char* label;
    int sig;
    Stage at;
  } cases[] = {
      {"SIGTERM while the library writes", SIGTERM, RealLibrary},
      {"SIGINT while the library writes", SIGINT, RealLibrary},
      {"SIGHUP while the library writes", SIGHUP, RealLibrary},
      {"SIGTERM while the library holds the file", SIGTERM, HeldLibrary},
      {"SIGTERM idle", SIGTERM, Idle},
      {"SIGINT idle", SIGINT, Idle},
      {"SIGHUP idle", SIGHUP, Idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_ / "Videos");
    dialogChooses({input});
    std::vector<std::string> env;
    if (c.at == HeldLibrary) {
      env = {std::string("KMFFMPEG_PATH=") + KM_HELD_MEDIALIB, "KMGATE_DIR=" + dir_.string()};
    }
    ASSERT_NO_FATAL_FAILURE(start(env));
    if (c.at != Idle) {
      clickButton(1);
      ASSERT_TRUE(waitFor([&] { return rowsRead({Waiting}); }, 10s));
      clickButton(0);
      if (c.at == RealLibrary) {
        ASSERT_TRUE(waitFor([&] { return writing(dir_); }, 60s)) << "not seen writing";
        // Every thread, the library's and the toolkit's too, leaves the
        // signals to the one that waits for them.
        EXPECT_EQ(threadsTakingCloseSignals(pid_), std::vector<std::string>{});
      } else {
        ASSERT_TRUE(waitFor([&] { return rowsRead({Red}); }, 10s)) << states();
        ASSERT_EQ(leftovers(dir_).size(), 1u) << "the split folder is there";
      }
    }
    const auto sent = Clock::now();
    ASSERT_EQ(kill(pid_, c.sig), 0);
    EXPECT_EQ(waitExit(pid_, 10s), 0) << readFile(dir_ / "stderr.txt");
    pid_ = -1;
    EXPECT_LT(Clock::now() - sent, 5s * base::testing::LoadFactor());
    EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
    EXPECT_EQ(readFile(input), original);
    EXPECT_EQ(readFile(dir_ / "stderr.txt").find("conversion failed"), std::string::npos);
  }
}

// A second signal while the close waits for a library that runs its file
// to the end ends the program at once, as the signal does by default.
TEST_F(ProgramTest, ASecondSignalWhileClosingEndsTheProgramAtOnce) {
  dialogChooses({recording("a.avi")});
  ASSERT_NO_FATAL_FAILURE(start({std::string("KMFFMPEG_PATH=") + KM_HELD_MEDIALIB,
                                 "KMGATE_DIR=" + dir_.string(), "KMGATE_UNINTERRUPTIBLE=1"}));
  clickButton(1);
  ASSERT_TRUE(waitFor([&] { return rowsRead({Waiting}); }, 10s));
  clickButton(0);
  ASSERT_TRUE(waitFor([&] { return rowsRead({Red}); }, 10s)) << states();
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  // The window goes; the program waits for the file.
  EXPECT_TRUE(waitFor([&] { return !findWindow(); }, 5s));
  EXPECT_EQ(waitExit(pid_, 500ms), -1);
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  int st = 0;
  const auto deadline = Clock::now() + 5s;
  while (waitpid(pid_, &st, WNOHANG) != pid_ && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
  pid_ = -1;
}

// Closing the window while a dialog is open ends the dialog program too,
// whichever way the window is closed.
TEST_F(ProgramTest, ClosingTheWindowEndsAnOpenDialog) {
  // A dialog that stays open for a minute, and says which process it is.
  const fs::path pidFile = dir_ / "dialog.pid";
  std::ofstream(dir_ / "fakebin/kdialog")
      << "#!/bin/sh\necho $$ > '" << pidFile.string() << ".new'\nmv '" << pidFile.string()
      << ".new' '" << pidFile.string() << "'\nsleep 60\necho /x.avi\n";
  for (const char* how : {"close button", "SIGTERM"}) {
    SCOPED_TRACE(how);
    fs::remove(pidFile);
    ASSERT_NO_FATAL_FAILURE(start());
    clickButton(1);
    ASSERT_TRUE(waitFor([&] { return fs::exists(pidFile); }, 10s));
    const pid_t dialog = std::stoi(readFile(pidFile));
    ASSERT_EQ(kill(dialog, 0), 0);
    const auto closed = Clock::now();
    if (std::string_view(how) == "SIGTERM") {
      ASSERT_EQ(kill(pid_, SIGTERM), 0);
    } else {
      click(kW - 24, 24);
    }
    EXPECT_EQ(waitExit(pid_, 10s), 0) << readFile(dir_ / "stderr.txt");
    pid_ = -1;
    EXPECT_LT(Clock::now() - closed, 5s * base::testing::LoadFactor());
    // Its whole process group, the sleep included, is gone (the orphaned
    // sleep is reaped by init: allow it a moment).
    EXPECT_TRUE(waitFor([&] { return kill(-dialog, 0) != 0; }, 5s)) << "the dialog still runs";
  }
}

// The X server goes away while the MP4 is being written (the session ends):
// the conversion is cancelled as by the close button, its files removed, and
// the program exits with one line on standard error.
TEST_F(ProgramTest, TheXServerGoingAwayMidConversionLeavesNoFiles) {
  // A server of this test's own, killed under the program; the suite's
  // comes back for the tests that follow.
  struct OwnServer {
    toolkit::app::testing::PrivateXServer* shared = xserver;
    Display*& display;
    explicit OwnServer(Display*& d) : display(d) {
      xserver = new toolkit::app::testing::PrivateXServer();
      XCloseDisplay(display);
      display = XOpenDisplay(xserver->display().c_str());
    }
    // Before the kill: Xlib would end this process on the broken connection.
    void closeDisplay() {
      if (display != nullptr) XCloseDisplay(display);
      display = nullptr;
    }
    ~OwnServer() {
      closeDisplay();
      delete xserver;
      xserver = shared;
      ::setenv("DISPLAY", xserver->display().c_str(), 1);
      display = XOpenDisplay(xserver->display().c_str());
    }
  } own(display_);
  ASSERT_TRUE(xserver->ok());
  ASSERT_NE(display_, nullptr);
  const fs::path input = recording("long.avi", 1200);
  ASSERT_NO_FATAL_FAILURE(convertUntilWriting(input));
  own.closeDisplay();
  const auto killed = Clock::now();
  xserver->Kill();
  EXPECT_EQ(waitExit(pid_, 10s), 1) << readFile(dir_ / "stderr.txt");
  pid_ = -1;
  EXPECT_LT(Clock::now() - killed, 5s * base::testing::LoadFactor());
  EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
  // The program's word is one line: nothing is asked of the dead server.
  std::istringstream lines(readFile(dir_ / "stderr.txt"));
  std::vector<std::string> ours;
  for (std::string line; std::getline(lines, line);) ours.push_back(line);
  ASSERT_EQ(ours.size(), 1u) << readFile(dir_ / "stderr.txt");
  EXPECT_TRUE(ours[0].ends_with(" x11: connection to the X server lost")) << ours[0];
}

// A run killed mid-conversion leaves its files; the next start removes them,
// but never what a running process still holds.
TEST_F(ProgramTest, AStartRemovesWhatAKilledRunLeftAndNothingHeld) {
  dialogChooses({recording("a.avi")});
  ASSERT_NO_FATAL_FAILURE(
      start({std::string("KMFFMPEG_PATH=") + KM_HELD_MEDIALIB, "KMGATE_DIR=" + dir_.string()}));
  clickButton(1);
  ASSERT_TRUE(waitFor([&] { return rowsRead({Waiting}); }, 10s));
  clickButton(0);
  ASSERT_TRUE(waitFor([&] { return rowsRead({Red}); }, 10s)) << states();
  const std::vector<std::string> killedLeft = leftovers(dir_);
  ASSERT_EQ(killedLeft.size(), 1u);
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  ASSERT_TRUE(waitFor([&] { return !findWindow(); }, 5s));
  EXPECT_EQ(leftovers(dir_), killedLeft) << "a killed run cleans nothing";

  // A stale partial file, and a folder and a partial file that a running
  // process holds locked (flock(1)), as another instance would.
  fs::create_directories(dir_ / "Videos");
  std::ofstream(dir_ / "Videos/.old.mp4.abcd1234.part") << "partial";
  std::ofstream(dir_ / "Videos/.held.mp4.efgh5678.part") << "partial";
  std::ofstream(dir_ / "Videos/notes.part") << "mine";
  fs::create_directories(dir_ / "tmp/kmconverter-xm-held");
  const pid_t holder = spawn({"flock", (dir_ / "tmp/kmconverter-xm-held").string(), "flock",
                              (dir_ / "Videos/.held.mp4.efgh5678.part").string(), "sleep", "60"},
                             {"PATH=/usr/bin:/bin"});
  ASSERT_GT(holder, 0);
  std::this_thread::sleep_for(500ms);
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<std::string> left = leftovers(dir_);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".held.mp4.efgh5678.part", "kmconverter-xm-held",
                                            "notes.part"}));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  closeAndExpect(0);
}

TEST_F(ProgramTest, MenuEntriesChangeTheScreenAndTheSettingsFile) {
  ASSERT_NO_FATAL_FAILURE(start());
  const fs::path ini = dir_ / "bin/config.ini";
  auto menuEntry = [&](size_t n) {
    clickButton(3);
    const std::vector<int> entries = shownMenuEntries();
    ASSERT_EQ(entries.size(), 9u);
    click(640, entries[n]);
  };
  // The file is written in the frame that takes the click.
  auto saved = [&](const std::string& line) {
    return bool(waitFor([&] { return readFile(ini).find(line) != std::string::npos; }, 5s));
  };
  const auto before = buttons();
  ASSERT_EQ(before.size(), 4u);
  ASSERT_NO_FATAL_FAILURE(menuEntry(1));  // English: closes the menu
  EXPECT_TRUE(saved("lang=en\n"));
  ASSERT_TRUE(waitFor([&] { return grab().toolbarButtons(kToolbar) != before; }, 5s));

  ASSERT_NO_FATAL_FAILURE(menuEntry(5));  // 16:9: the menu stays open
  EXPECT_TRUE(saved("aspect=16:9\n"));
  std::vector<int> entries = shownMenuEntries();
  ASSERT_EQ(entries.size(), 9u);
  click(640, entries[6]);  // G711 filter
  EXPECT_TRUE(saved("filter_g711=true\n"));
  entries = shownMenuEntries();
  ASSERT_EQ(entries.size(), 9u);
  click(640, entries[2]);  // dark theme
  EXPECT_TRUE(saved("dark=true\n"));
  click(100, 300);  // the overlay closes the menu
  EXPECT_TRUE(waitFor([&] { return grab().at(300, 4) == kDarkToolbar; }, 5s));
  EXPECT_EQ(readFile(ini),
            "[kmconverter]\nlang=en\ndark=true\naspect=16:9\nfilter_g711=true\noutput_dir=" +
                (dir_ / "Videos").string() + "\n");
  closeAndExpect(0);
}

// With the real window manager (openbox): a press and release on the
// toolbar outside its buttons is a click and leaves the window where it is,
// without gluing it to the pointer; a drag there moves the window by the
// pointer's travel; and the click after either reaches its button.
TEST_F(ProgramTest, TheToolbarMovesTheWindowOnADragAndNotOnAClick) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto runs = buttons();
  ASSERT_EQ(runs.size(), 4u);
  // Between "Clear list" and "Menu".
  const int gx = (runs[2].second + runs[3].first) / 2, gy = 24;
  ASSERT_GT(runs[3].first - runs[2].second, 60);
  auto xdotool = [](const std::string& args) {
    return toolkit::app::testing::Run("xdotool " + args);
  };
  auto at = [](int x, int y) { return std::to_string(x) + " " + std::to_string(y); };
  auto position = [&] {
    findWindow();
    return std::pair{x_, y_};
  };
  auto menuOpens = [&] {
    clickButton(3);
    const bool open = shownMenuEntries().size() == 9;
    click(100, 300);  // the overlay closes it
    return open && bool(waitFor([&] { return grab().menuEntries().empty(); }, 5s));
  };
  const auto home = position();
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(xdotool("mousemove --sync " + at(x_ + gx, y_ + gy) + " click 1"), 0);
    std::this_thread::sleep_for(300ms);
    // A window glued to the pointer would follow this.
    ASSERT_EQ(xdotool("mousemove --sync " + at(x_ + gx + 120, y_ + gy + 90)), 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(position(), home);
  }
  EXPECT_TRUE(menuOpens());

  ASSERT_EQ(xdotool("mousemove --sync " + at(x_ + gx, y_ + gy) + " mousedown 1"), 0);
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(xdotool("mousemove --sync " + at(x_ + gx + 20, y_ + gy + 10)), 0);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(xdotool("mousemove --sync " + at(x_ + gx + 70, y_ + gy + 40)), 0);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(xdotool("mouseup 1"), 0);
  EXPECT_TRUE(waitFor(
      [&] {
        return position() == std::pair{home.first + 70, home.second + 40};
      },
      5s))
      << x_ << "," << y_ << " from " << home.first << "," << home.second;
  EXPECT_TRUE(menuOpens());
  // No move is left running: the window stays as the pointer goes on.
  const auto moved = position();
  ASSERT_EQ(xdotool("mousemove --sync " + at(x_ + 300, y_ + 300)), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(position(), moved);
  closeAndExpect(0);
}

// A long output folder keeps its menu entry to one line: every entry stays
// in the window, and a click on "About" opens the about box, not the folder
// dialog.
TEST_F(ProgramTest, ALongOutputFolderLeavesTheMenuInTheWindow) {
  fs::path folder = dir_ / "out";
  while (folder.string().size() < 120) folder /= "recordings-of-the-north-gate";
  fs::create_directories(folder);
  std::ofstream(dir_ / "bin/config.ini")
      << "[kmconverter]\nlang=en\noutput_dir=" << folder.string() << "\n";
  const fs::path dialogRan = dir_ / "dialog-ran";
  std::ofstream(dir_ / "fakebin/kdialog") << "#!/bin/sh\ntouch '" << dialogRan.string() << "'\n";
  ASSERT_NO_FATAL_FAILURE(start());
  clickButton(3);
  const std::vector<int> entries = shownMenuEntries();
  ASSERT_EQ(entries.size(), 9u);
  EXPECT_LT(entries.back(), kH - 10);
  click(640, entries.back());
  // The about box's overlay dims the toolbar to 0x414141, the menu's only
  // to 0x525252.
  EXPECT_TRUE(waitFor([&] { return lum(grab().at(300, 4)) < 0x4A; }, 5s))
      << std::hex << grab().at(300, 4);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(dialogRan));
  click(kW / 2, kH - 20);  // the overlay closes the box
  closeAndExpect(0);
}

TEST_F(ProgramTest, AddFilesWithoutADialogProgramSaysSoOnStandardError) {
  fs::create_directories(dir_ / "emptybin");
  ASSERT_NO_FATAL_FAILURE(start({"PATH=" + (dir_ / "emptybin").string()}));
  clickButton(1);
  EXPECT_TRUE(waitFor(
      [&] {
        return readFile(dir_ / "stderr.txt").find("neither kdialog nor zenity") !=
               std::string::npos;
      },
      10s))
      << readFile(dir_ / "stderr.txt");
  EXPECT_TRUE(rowsRead({})) << states();
  closeAndExpect(0);
}

std::vector<::Window> clientList(Display* d) { return rootWindowList(d, "_NET_CLIENT_LIST"); }

::Window transientFor(Display* d, ::Window w) {
  ::Window parent = 0;
  return XGetTransientForHint(d, w, &parent) ? parent : 0;
}

// True when the window manager stacks a above b.
bool stackedAbove(Display* d, ::Window a, ::Window b) {
  const auto stack = rootWindowList(d, "_NET_CLIENT_LIST_STACKING");
  const auto ia = std::find(stack.begin(), stack.end(), a);
  const auto ib = std::find(stack.begin(), stack.end(), b);
  return ia != stack.end() && ib != stack.end() && ia > ib;
}

// A client window other than main, once one is mapped; 0 after the timeout.
::Window waitForDialog(Display* d, ::Window main) {
  ::Window found = 0;
  waitFor(
      [&] {
        for (::Window w : clientList(d)) {
          XWindowAttributes a;
          if (w != main && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) found = w;
        }
        return found != 0;
      },
      20s);
  return found;
}

// Answers a GTK file chooser (the real zenity) as a user would: the location
// entry (Ctrl+L) takes the path, pasted from the clipboard (xclip serves it
// from a file in folder), and Return accepts it (the first Return may only
// complete the name, so it is pressed until the dialog goes). NOTE: the path
// is not typed: xdotool maps each letter outside the keyboard map to a spare
// key as it types, and on a busy machine a client can read the key before
// the map has changed, so that letters come out wrong or not at all.
bool answerDialog(Display* d, ::Window dialog, const std::string& path, const fs::path& folder) {
  using toolkit::app::testing::Run;
  const fs::path text = folder / "clipboard.txt";
  std::ofstream(text) << path;
  toolkit::app::testing::Child xclip({"xclip", "-selection", "clipboard", "-i", "-quiet"},
                                     text.string());
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  if (!xclip.ok() || !waitFor([&] { return XGetSelectionOwner(d, clipboard) != 0; }, 10s)) {
    return false;
  }
  const std::string id = std::to_string(dialog);
  if (Run("xdotool windowactivate --sync " + id + " key ctrl+l") != 0) return false;
  std::this_thread::sleep_for(300ms);
  if (Run("xdotool key ctrl+a ctrl+v") != 0) return false;
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 8; i++) {
    const auto clients = clientList(d);
    if (std::find(clients.begin(), clients.end(), dialog) == clients.end()) return true;
    Run("xdotool key Return");
    std::this_thread::sleep_for(700ms);
  }
  return false;
}

TEST_F(ProgramTest, TheRealZenityGivesCyrillicPathsUnderEveryLocaleAndStaysAboveTheWindow) {
  // Only zenity on the search path, whatever else the system has.
  fs::create_directories(dir_ / "zenbin");
  fs::create_symlink("/usr/bin/zenity", dir_ / "zenbin/zenity");
  const fs::path input = recording("Камера 1.avi", 1);
  const fs::path folder = dir_ / "Выход";
  fs::create_directories(folder);
  fs::create_directories(dir_ / "Videos");
  // The last two are missing from a fresh system's C library (and from
  // this machine's): a dialog under them once refused the Russian title.
  for (const char* lang : {"C", "C.UTF-8", "ru_RU.UTF-8", "en_US.UTF-8"}) {
    SCOPED_TRACE(lang);
    fs::remove(dir_ / "bin/config.ini");
    ASSERT_NO_FATAL_FAILURE(
        start({"PATH=" + (dir_ / "zenbin").string(), std::string("LANG=") + lang,
               "GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=1"}));
    clickButton(1);
    ::Window dialog = waitForDialog(display_, win_);
    ASSERT_NE(dialog, 0u) << readFile(dir_ / "stderr.txt");
    EXPECT_TRUE(waitFor([&] { return transientFor(display_, dialog) == win_; }, 5s))
        << "the file dialog belongs to the window";
    // Raising the window (as a click on it would; the dialog covers it all
    // on this small screen) keeps the dialog above.
    ASSERT_EQ(toolkit::app::testing::Run("xdotool windowraise " + std::to_string(win_)), 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(stackedAbove(display_, dialog, win_));
    ASSERT_TRUE(answerDialog(display_, dialog, input.string(), dir_));
    EXPECT_TRUE(waitFor([&] { return rowsRead({Waiting}); }, 10s)) << states();

    clickButton(3);
    const std::vector<int> entries = shownMenuEntries();
    ASSERT_EQ(entries.size(), 9u);
    click(640, entries[7]);  // the output folder
    dialog = waitForDialog(display_, win_);
    ASSERT_NE(dialog, 0u);
    EXPECT_TRUE(waitFor([&] { return transientFor(display_, dialog) == win_; }, 5s))
        << "the folder dialog belongs to the window";
    ASSERT_TRUE(answerDialog(display_, dialog, folder.string(), dir_));
    EXPECT_TRUE(waitFor(
        [&] {
          return readFile(dir_ / "bin/config.ini").find("output_dir=" + folder.string() + "\n") !=
                 std::string::npos;
        },
        10s))
        << readFile(dir_ / "bin/config.ini");
    EXPECT_EQ(readFile(dir_ / "stderr.txt").find("file dialog:"), std::string::npos)
        << readFile(dir_ / "stderr.txt");
    closeAndExpect(0);
  }
}

TEST_F(ProgramTest, ARecordingAtTheOutputPathSurvivesAndAnEarlierConversionIsReplaced) {
  const fs::path ch1 = recording("ch1.avi"), ch2 = recording("ch2.avi");
  // A TDVR recording that is not in the list, where ch1.avi's output goes.
  const fs::path tdvr = recording("ch1.mp4");
  fs::create_directories(dir_ / "Videos");
  fs::rename(tdvr, dir_ / "Videos/ch1.mp4");
  const std::string recordingBytes = readFile(dir_ / "Videos/ch1.mp4");
  ASSERT_FALSE(recordingBytes.empty());

  ASSERT_NO_FATAL_FAILURE(start());
  // A first batch leaves a conversion of ch2 in the folder.
  dialogChooses({ch2});
  clickButton(1);
  ASSERT_TRUE(waitFor([&] { return rowsRead({Waiting}); }, 10s));
  clickButton(0);
  ASSERT_TRUE(waitFor([&] { return rowsRead({Ready}); }, 60s)) << states();
  const auto firstWrite = fs::last_write_time(dir_ / "Videos/ch2.mp4");
  clickButton(2);
  ASSERT_TRUE(waitFor([&] { return rowsRead({}); }, 10s));

  dialogChooses({ch1, ch2});
  clickButton(1);
  ASSERT_TRUE(waitFor([&] { return rowsRead({Waiting, Waiting}); }, 10s));
  clickButton(0);
  ASSERT_TRUE(waitFor([&] { return rowsRead({Ready, Ready}); }, 60s)) << states();
  EXPECT_EQ(readFile(dir_ / "Videos/ch1.mp4"), recordingBytes) << "the recording is kept";
  EXPECT_EQ(medialib::testing::ProbeMp4(dir_ / "Videos/ch1 (2).mp4").Error, "");
  // The earlier conversion was written over, not passed by.
  EXPECT_FALSE(fs::exists(dir_ / "Videos/ch2 (2).mp4"));
  EXPECT_NE(fs::last_write_time(dir_ / "Videos/ch2.mp4"), firstWrite);
  EXPECT_EQ(medialib::testing::ProbeMp4(dir_ / "Videos/ch2.mp4").Error, "");
  closeAndExpect(0);
}

TEST_F(ProgramTest, ACutMediaLibraryFailsEachRowAndTheProgramGoesOn) {
  dialogChooses({recording("a.avi"), recording("b.avi")});
  const std::string whole = readFile(KM_MEDIALIB);
  // A cut in the first segment with file bytes and one in the last, from the
  // library's own program headers.
  auto cuts = converter::testing::ElfCuts(KM_MEDIALIB);
  ASSERT_TRUE(cuts.ok()) << cuts.error().Message();
  const fs::path lib = dir_ / "bin/ffmpeg.so";
  fs::remove(lib);
  ASSERT_NO_FATAL_FAILURE(start());
  clickButton(1);
  ASSERT_TRUE(waitFor([&] { return rowsRead({Waiting, Waiting}); }, 10s));
  // Unfinished copies of the library: each batch fails both rows.
  auto count = [&](const std::string& what) {
    const std::string err = readFile(dir_ / "stderr.txt");
    size_t n = 0;
    for (size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) n++;
    return n;
  };
  const std::string refused = "media library " + lib.string() + " refused: ";
  size_t batches = 0;
  std::vector<converter::testing::ElfCut> sizes = {cuts->front()};
  if (cuts->size() > 1) sizes.push_back(cuts->back());
  for (const converter::testing::ElfCut& cut : sizes) {
    SCOPED_TRACE(cut.Size);
    std::ofstream(lib, std::ios::binary | std::ios::trunc) << whole.substr(0, cut.Size);
    // NOTE: xdotool's mousemove --sync waits for motion, which a move to
    // where the pointer already is never brings.
    ASSERT_EQ(toolkit::app::testing::Run("xdotool mousemove 0 0"), 0);
    // A batch that fails at once ends within the double-click time of the
    // click that started it: the next Start waits past that time.
    std::this_thread::sleep_for(500ms);
    clickButton(0);
    batches++;
    for (const char* name : {"a.avi", "b.avi"}) {
      EXPECT_TRUE(waitFor(
          [&] {
            return count((dir_ / "rec" / name).string() + ": cannot load " + lib.string()) ==
                   batches;
          },
          20s))
          << readFile(dir_ / "stderr.txt");
    }
    EXPECT_EQ(count(refused + converter::testing::ElfCutReason(cut)), 2u)
        << readFile(dir_ / "stderr.txt");
    EXPECT_TRUE(waitFor([&] { return rowsRead({Red, Red}); }, 10s)) << states();
    int status = 0;
    ASSERT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "the program ended, status " << status;
  }
  // The whole file serves the next batch.
  std::ofstream(lib, std::ios::binary | std::ios::trunc) << whole;
  ASSERT_EQ(toolkit::app::testing::Run("xdotool mousemove 0 0"), 0);
  std::this_thread::sleep_for(500ms);
  clickButton(0);
  EXPECT_TRUE(waitFor([&] { return rowsRead({Ready, Ready}); }, 60s)) << states();
  EXPECT_EQ(medialib::testing::ProbeMp4(dir_ / "Videos/a.mp4").Error, "");
  closeAndExpect(0);
}

int inkRight(const Screen& s, int x0, int x1, int y0, int y1) {
  int right = -1;
  for (int y = y0; y < y1; y++) {
    for (int x = x0; x < x1; x++) {
      if (lum(s.at(x, y)) < 160) right = std::max(right, x);
    }
  }
  return right;
}

TEST_F(ProgramTest, ColumnValuesSitUnderTheirHeadingsAndTheHoveredCrossShows) {
  dialogChooses({recording("a.avi")});
  ASSERT_NO_FATAL_FAILURE(start());
  clickButton(1);
  ASSERT_TRUE(waitFor([&] { return rowsRead({Waiting}); }, 10s));
  Screen s = grab();
  // Size, then state: right-aligned text, so the right edges of the heading
  // and of the value meet (within the glyphs' side bearings).
  for (auto [x0, x1] : {std::pair{420, 600}, std::pair{600, kW - 12}}) {
    SCOPED_TRACE(x0);
    const int heading = inkRight(s, x0, x1, 50, 76),
              value = inkRight(s, x0, x1, kFirstRow + 4, kFirstRow + kRowH - 4);
    ASSERT_GT(heading, 0);
    ASSERT_GT(value, 0);
    EXPECT_LE(std::abs(heading - value), 3) << heading << " " << value;
  }

  // The selected row's delete cross, 8 px at the row's left after a 14 px
  // inset: under the pointer its middle is light on the red circle.
  click(300, kFirstRow + kRowH / 2);
  const int cx = 18, cy = kFirstRow + kRowH / 2;
  ASSERT_EQ(toolkit::app::testing::Run("xdotool mousemove --sync " + std::to_string(x_ + cx) + " " +
                                       std::to_string(y_ + cy)),
            0);
  // The middle of the red pixels' box: white with the cross on the circle,
  // red without it.
  auto crossMiddle = [&](const Screen& s) {
    int x0 = kW, x1 = -1, y0 = kH, y1 = -1;
    for (int y = cy - 8; y <= cy + 8; y++) {
      for (int x = cx - 8; x <= cx + 8; x++) {
        const uint32_t c = s.at(x, y);
        if (int((c >> 16) & 255) > int((c >> 8) & 255) + 80) {
          x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
      }
    }
    return x1 < 0 ? 0u : s.at((x0 + x1 + 1) / 2, (y0 + y1 + 1) / 2);
  };
  EXPECT_TRUE(waitFor([&] { return lum(crossMiddle(grab())) > 200; }, 5s))
      << std::hex << crossMiddle(grab());
  closeAndExpect(0);
}

TEST_F(ProgramTest, AClickOnTheScrollBarTrackShowsAtOnce) {
  std::vector<fs::path> files;
  const fs::path one = recording("a.avi");
  for (int i = 0; i < 20; i++) {
    files.push_back(dir_ / "rec" / ("r" + std::to_string(i) + ".avi"));
    fs::copy_file(one, files.back());
  }
  dialogChooses(files);
  ASSERT_NO_FATAL_FAILURE(start());
  clickButton(1);
  // The indicator, at the right edge: at the top while the first rows show.
  const int bx = kW - 5;
  auto indicatorAt = [&](const Screen& s, int y) { return lum(s.at(bx, y)) < 200; };
  ASSERT_TRUE(waitFor(
      [&] {
        Screen s = grab();
        return indicatorAt(s, 90) && !indicatorAt(s, kH - 10);
      },
      10s));
  // A click on the track below it scrolls to the end, with the pointer left
  // where it is.
  click(bx, kH - 10);
  EXPECT_TRUE(waitFor(
      [&] {
        Screen s = grab();
        return !indicatorAt(s, 90) && indicatorAt(s, kH - 10);
      },
      3s));
  closeAndExpect(0);
}

TEST_F(ProgramTest, WithoutADisplayExitsWithStatusOneAndLogsTheError) {
  pid_ = spawn({(dir_ / "bin/kmconverter").string()},
               {"DISPLAY=:9999", "HOME=" + dir_.string(), "ASAN_OPTIONS=detect_leaks=0"},
               (dir_ / "stderr.txt").string());
  ASSERT_GT(pid_, 0);
  EXPECT_EQ(waitExit(pid_, 30s), 1);
  const std::string err = readFile(dir_ / "stderr.txt");
  // One line with the date and time before the error text.
  EXPECT_GT(err.size(), 20u);
  EXPECT_EQ(err[4], '/');
  EXPECT_EQ(err[7], '/');
}

}  // namespace
