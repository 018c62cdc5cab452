#include "converter/converter.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/fd.h"
#include "converter/engine_test_support.h"
#include "converter/readers.h"
#include "converter/testing/by_path.h"

namespace converter::testing {
namespace {

using DetectTest = EngineTest;

// Bytes of n filler bytes that hold no start code.
Bytes filler(size_t n, uint8_t value = 0xAA) { return Bytes(n, value); }

// A program-stream pack header padded to size, with "TDST" at offset at.
Bytes packWithMarker(size_t size, size_t at) {
  Bytes b = filler(size);
  b[0] = 0, b[1] = 0, b[2] = 1, b[3] = 0xBA;
  std::memcpy(b.data() + at, "TDST", std::min<size_t>(4, size - at));  // may be cut
  return b;
}

Bytes withAt(Bytes b, size_t at, const Bytes& part) {
  if (b.size() < at + part.size()) b.resize(at + part.size(), 0xAA);
  std::copy(part.begin(), part.end(), b.begin() + at);
  return b;
}

TEST_F(DetectTest, RecognisesEachFormatByItsRules) {
  const Bytes annexB = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1E};
  struct Case {
    const char* label;
    const char* name;
    Bytes data;
    const char* want;
  } cases[] = {
      {"BV magic", "rec.bin", withAt(filler(64), 0, {0x05, 0x11, 0x15, 0x20}), "bv"},
      {"BV magic wins over an XMeye name and packets", "rec.h264",
       withAt(withAt(filler(64), 0, {0x05, 0x11, 0x15, 0x20}), 20, {0, 0, 1, 0xFC}), "bv"},
      {"three bytes of BV magic", "rec.bin", {0x05, 0x11, 0x15}, "unknown"},
      {"marker ending at byte 160", "rec.mp4", packWithMarker(160, 156), "tdvr"},
      {"marker at the window's start", "rec.mp4", packWithMarker(200, 112), "tdvr"},
      {"marker before the window", "rec.mp4", packWithMarker(200, 111), "unknown"},
      {"marker starting at 157", "rec.mp4", packWithMarker(200, 157), "unknown"},
      {"marker cut by the end of a 159-byte file", "rec.mp4", packWithMarker(159, 156), "unknown"},
      {"marker without a pack header", "rec.mp4",
       withAt(packWithMarker(200, 120), 0, {0, 0, 1, 0xBB}), "unknown"},
      {"pack header without marker falls through to XMeye packets", "rec.mp4",
       withAt(packWithMarker(200, 170), 180, {0, 0, 1, 0xFA}), "xmeye"},
      {"F9 packet", "rec.bin", withAt(filler(100), 40, {0, 0, 1, 0xF9}), "xmeye"},
      {"FA packet", "rec.bin", withAt(filler(100), 40, {0, 0, 1, 0xFA}), "xmeye"},
      {"FC packet at the very start", "rec.bin", {0, 0, 1, 0xFC}, "xmeye"},
      {"FD packet ending at byte 4096", "rec.bin", withAt(filler(5000), 4092, {0, 0, 1, 0xFD}),
       "xmeye"},
      {"FD packet beyond the first 4096 bytes", "rec.bin",
       withAt(filler(5000), 4093, {0, 0, 1, 0xFD}), "unknown"},
      {"FB is no packet type", "rec.bin", withAt(filler(100), 40, {0, 0, 1, 0xFB}), "unknown"},
      {"264DV tag", "rec.bin", {'2', '6', '4', 'D', 'V'}, "xmeye"},
      {"264D is too short", "rec.bin", {'2', '6', '4', 'D'}, "unknown"},
      {"Annex B named .h264", "rec.h264", withAt(filler(50), 10, annexB), "xmeye"},
      {"Annex B named .H265", "REC.H265", withAt(filler(50), 10, annexB), "xmeye"},
      {"Annex B named .264", "rec.264", withAt(filler(50), 10, annexB), "xmeye"},
      {"Annex B named .265", "rec.265", withAt(filler(50), 10, annexB), "xmeye"},
      {"three-byte start code named .h264", "rec.h264", withAt(filler(50), 10, {0, 0, 1, 0x09}),
       "xmeye"},
      {"Annex B named .bin", "rec.bin", withAt(filler(50), 10, annexB), "unknown"},
      {"Annex B named .h264.bak", "rec.h264.bak", withAt(filler(50), 10, annexB), "unknown"},
      {"no start code named .h264", "rec.h264", filler(50), "unknown"},
      {"start code beyond 4096 bytes named .h264", "rec.h264", withAt(filler(5000), 4094, annexB),
       "unknown"},
      {"empty file", "rec.avi", {}, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string path = Write(c.name, c.data);
    EXPECT_EQ(String(DetectFormat(path)), c.want);
    std::filesystem::remove(path);
  }
}

TEST_F(DetectTest, UnreadablePathsAreUnknown) {
  EXPECT_EQ(DetectFormat(Path("missing.h264")), Format::Unknown);
  // Not a regular file.
  std::filesystem::create_directory(Path("folder.h264"));
  EXPECT_EQ(DetectFormat(Path("folder.h264")), Format::Unknown);
  // The extension is taken from the final path element only.
  std::filesystem::create_directory(Path("dir.h264"));
  EXPECT_EQ(DetectFormat(Write("dir.h264/stream", {0, 0, 0, 1, 0x67})), Format::Unknown);
}

using ConvertTest = EngineTest;

// Convert's error text in a child process that lacks the capabilities to
// read and search past permission bits (root's CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH), as an ordinary user's process does.
std::string convertWithoutOverride(const std::string& input, const std::string& output) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    if (syscall(SYS_capget, &header, caps) != 0) _exit(1);
    caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (syscall(SYS_capset, &header, caps) != 0) _exit(1);
    const std::string text = Convert(input, output, {}).Message();
    _exit(write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "the child failed";
}

// An input that cannot be read fails with the system's reason, one that
// reads but is no recording as an unknown format; neither creates anything.
TEST_F(ConvertTest, UnreadableOrUnknownInputFailsAndCreatesNothing) {
  Write("empty.avi", {});
  const std::string locked = Write("locked.avi", {0x05, 0x11, 0x15, 0x20});
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  struct Case {
    const char* input;
    std::string want;
  } cases[] = {
      {"missing.avi", "open " + Path("missing.avi") + ": No such file or directory"},
      {"empty.avi/x.avi", "open " + Path("empty.avi/x.avi") + ": Not a directory"},
      {"locked.avi", "open " + locked + ": Permission denied"},
      {"empty.avi", "unknown input format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string out = Path("out/sub/x.mp4");
    EXPECT_EQ(Path(c.input) == locked ? convertWithoutOverride(locked, out)
                                      : Convert(Path(c.input), out, {}).Message(),
              c.want);
    EXPECT_FALSE(std::filesystem::exists(Path("out")));
  }
  EXPECT_FALSE(TakeCall());
}

// A cancel request stops the conversion whatever step it is in, removes its
// temporary folder (TearDown checks that) and leaves no output; the
// library's interrupt check is taken away again after the call.
TEST_F(ConvertTest, ACancelledConversionFailsAndLeavesNothing) {
  InFreshProcess("cancel", [&] {
    setenv("KMFFMPEG_PATH", KM_FAKE_INTERRUPT, 1);
    auto media = LoadMedia(Codec::H264, Law::ALaw, 2);
    ASSERT_TRUE(media.ok());
    const Bytes original = MakeBV(*media);
    const std::string input = Write("rec.avi", original);
    std::atomic<bool> cancel = true;
    Options opts;
    opts.Cancel = &cancel;
    // Asked before the start: nothing is done, not even the output folder.
    EXPECT_EQ(Convert(input, Path("out/x.mp4"), opts).Message(), "conversion cancelled");
    EXPECT_FALSE(std::filesystem::exists(Path("out")));

    // Asked while the library writes.
    cancel = false;
    base::Error err;
    std::thread convert([&] { err = Convert(input, Path("out/x.mp4"), opts); });
    EXPECT_TRUE(
        base::testing::WaitUntil([&] { return std::filesystem::exists(Path("record/called")); },
                                 "the library to be called", std::chrono::seconds(20)));
    cancel = true;
    convert.join();
    EXPECT_EQ(err.Message(), "conversion cancelled");
    EXPECT_FALSE(std::filesystem::exists(Path("out/x.mp4")));
    auto kept = ReadFile(input);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(*kept, original) << "the input changed";

    // Without a cancel flag the library gets no check, and this stand-in
    // then succeeds at once.
    err = Convert(input, Path("out/x.mp4"), {});
    EXPECT_FALSE(err) << err.Message();
  });
}

// The engine's command line takes SIGTERM, SIGINT and SIGHUP as a cancel:
// its temporary folder goes (TearDown checks that), and then it ends by the
// signal, as killed.
TEST_F(ConvertTest, TheCommandLineCleansUpOnTheCloseSignals) {
  auto media = LoadMedia(Codec::H264, Law::ALaw, 2);
  ASSERT_TRUE(media.ok());
  const std::string input = Write("rec.h264", MakeXMeye(*media));
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    std::filesystem::remove(Path("record/called"));
    const std::string command = std::string("KMFFMPEG_PATH=") + KM_FAKE_INTERRUPT + " exec " +
                                KM_SPLIT_TOOL + " " + input + " " + Path("out/x.mp4");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
      _exit(127);
    }
    ASSERT_TRUE(
        base::testing::WaitUntil([&] { return std::filesystem::exists(Path("record/called")); },
                                 "the library to be called", std::chrono::seconds(20)));
    ASSERT_EQ(kill(pid, sig), 0);
    int status = 0;
    ASSERT_TRUE(base::testing::WaitForChild(pid, "converter_split", &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    EXPECT_TRUE(std::filesystem::is_empty(Path("tmp"))) << "a temporary folder was left behind";
    EXPECT_FALSE(std::filesystem::exists(Path("out/x.mp4")));
  }
}

// A named pipe would block a reader's open for ever and a device could be
// read without end: only regular files are taken, and nothing waits.
// BV and XMeye hand a library that takes a job the recording itself and
// the ranges of its video payloads in order, also past damage.
TEST_F(ConvertTest, VideoGoesAsRangesOfTheRecording) {
  auto media = LoadMedia(Codec::H264, Law::ALaw, 2);
  ASSERT_TRUE(media.ok()) << media.error().Message();
  Bytes damagedBV = BVHeader({1, 0, 0, 0, 0});
  for (size_t i = 0; i < media->frames.size(); i++) {
    damagedBV =
        Concat({damagedBV, BVFrame(media->frames[i].key ? 1 : 2, 40 * i, media->frames[i].data)});
    if (i == 3) damagedBV = Concat({damagedBV, Bytes(1000, 0)});
  }
  const struct Case {
    const char* label;
    const char* name;
    Bytes data;
  } cases[] = {
      {"BV", "rec.avi", MakeBV(*media)},
      {"BV with zeros between frames", "rec.avi", damagedBV},
      {"XMeye", "rec.h264", MakeXMeye(*media)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    InFreshProcess(c.label, [&] {
      setenv("KMFFMPEG_PATH", KM_FAKE_RECORD_JOB, 1);
      const std::string input = Write(c.name, c.data);
      base::Error err = Convert(input, Path("rec.mp4"), {});
      ASSERT_FALSE(err) << err.Message();
      auto call = TakeCall();
      ASSERT_TRUE(call);
      EXPECT_EQ(call->args["job"], "1");
      EXPECT_EQ(call->args["video"], input);
      EXPECT_EQ(call->video, VideoStream(*media));
    });
  }
}

TEST_F(ConvertTest, RefusesWhatIsNotARegularFile) {
  std::string pipe = Path("pipe.h264");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // Should an open wait for a writer after all, one comes after a few
  // seconds and goes at once, ending the file: the test then fails on the
  // result instead of hanging.
  std::atomic<bool> done = false;
  std::thread writer([&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (std::chrono::steady_clock::now() < until) continue;
      base::UniqueFd writerEnd(open(pipe.c_str(), O_WRONLY | O_NONBLOCK));
    }
  });
  std::filesystem::create_directory(Path("folder.avi"));
  struct Case {
    std::string input;
    std::string kind;
  } cases[] = {
      {pipe, "a named pipe"},
      {Path("folder.avi"), "a folder"},
      {"/dev/zero", "a device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(DetectFormat(c.input), Format::Unknown);
    std::string want = "input " + c.input + " is " + c.kind + ", not a regular file";
    EXPECT_EQ(Convert(c.input, Path("out/x.mp4"), {}).Message(), want);
    EXPECT_FALSE(std::filesystem::exists(Path("out")));
    // Every open of an input refuses it, the one of the readers' tests too.
    EXPECT_EQ(testing::bvConvert(c.input, {.output = Path("x.mp4")}).Message(), want);
    EXPECT_EQ(testing::parseXM(c.input).error().Message(), want);
  }
  done = true;
  writer.join();
  EXPECT_FALSE(TakeCall());
}

TEST_F(ConvertTest, CreatesTheOutputFolderWithParents) {
  auto media = LoadMedia(Codec::H264);
  ASSERT_TRUE(media.ok());
  std::string input = Write("rec.avi", MakeBV(*media));
  mode_t old = umask(0);
  base::Error err = Convert(input, Path("out/a/b/rec.mp4"), {});
  umask(old);
  ASSERT_FALSE(err) << err.Message();
  struct stat st;
  ASSERT_EQ(stat(Path("out/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  auto call = TakeCall();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->args["output"], Path("out/a/b/rec.mp4"));
}

TEST_F(ConvertTest, OutputFolderBehindALinkIsMadeWhereTheFileSystemGoes) {
  auto media = LoadMedia(Codec::H264);
  ASSERT_TRUE(media.ok());
  std::string input = Write("rec.avi", MakeBV(*media));
  // "link/.." is the folder above the link's target, not this folder.
  std::filesystem::create_directories(Path("deep/target"));
  std::filesystem::create_directory_symlink(Path("deep/target"), Path("link"));
  base::Error err = Convert(input, Path("link/../out/rec.mp4"), {});
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_TRUE(std::filesystem::is_directory(Path("deep/out")));
  EXPECT_FALSE(std::filesystem::exists(Path("out")));
  auto call = TakeCall();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->args["output"], Path("link/../out/rec.mp4"));
}

TEST_F(ConvertTest, OutputFolderThatCannotBeMadeIsTheSystemError) {
  auto media = LoadMedia(Codec::H264);
  ASSERT_TRUE(media.ok());
  std::string input = Write("rec.avi", MakeBV(*media));
  Write("file", {1});
  base::Error err = Convert(input, Path("file/sub/rec.mp4"), {});
  EXPECT_EQ(err.Message(), "mkdir " + Path("file") + ": Not a directory");
  EXPECT_FALSE(TakeCall());
}

TEST_F(ConvertTest, NeverWritesOverTheInput) {
  auto media = LoadMedia(Codec::H264);
  ASSERT_TRUE(media.ok());
  Bytes recording = MakeTDVR(*media);
  std::string input = Write("rec.mp4", recording);
  std::filesystem::create_symlink(input, Path("link.mp4"));
  std::filesystem::create_hard_link(input, Path("hard.mp4"));
  std::filesystem::create_directory(Path("sub"));
  for (std::string output :
       {input, Path("./rec.mp4"), Path("sub/../rec.mp4"), Path("link.mp4"), Path("hard.mp4")}) {
    SCOPED_TRACE(output);
    base::Error err = Convert(input, output, {});
    EXPECT_EQ(err.Message(), "output file " + output + " is the input file itself");
    EXPECT_FALSE(TakeCall()) << "the media library was called";
  }
  // Converting the link itself is the same file too.
  base::Error err = Convert(Path("link.mp4"), input, {});
  EXPECT_TRUE(err);
  auto after = ReadFile(input);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, recording);
  // Another file of the same name elsewhere is fine.
  EXPECT_FALSE(Convert(input, Path("sub/rec.mp4"), {}));
}

}  // namespace
}  // namespace converter::testing
