#include <algorithm>
#include <filesystem>
#include <cstring>
#include <fstream>

#include "converter/converter.h"
#include "converter/engine_test_support.h"
#include "converter/ffmpeg_bridge.h"
#include "converter/readers.h"
#include "converter/timing.h"
#include "medialib/kmffmpeg.h"
#include "converter/testing/elf_cuts.h"

namespace converter::testing {
namespace {

// When a test starts a copy of this binary to see where it looks for the
// library by default, the copy only reports its load error and stops.
[[maybe_unused]] const bool kReportLoadErrorAndExit = [] {
  const char* out = std::getenv("KMTEST_LOAD_ERROR_TO");
  if (out == nullptr) return false;
  base::Error err = internal::loadKMFFmpeg();
  std::ofstream(out) << err.Message();
  std::fflush(nullptr);
  _exit(0);
}();

using BridgeTest = EngineTest;

void copyLibrary(const std::string& from, const std::string& to) {
  // Put in place by rename, as an installer would: the old file's inode
  // stays with whoever still has it open.
  std::filesystem::copy_file(from, to + ".part", std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(to + ".part", to);
}

TEST_F(BridgeTest, MissingLibraryFailsAfterEachSplitAndIsTriedAgain) {
  InFreshProcess("missing", [&] {
    auto media = LoadMedia(Codec::H264, Law::ALaw, 2);
    ASSERT_TRUE(media.ok());
    std::string lib = Path("lib/ffmpeg.so");
    setenv("KMFFMPEG_PATH", lib.c_str(), 1);
    std::string inputs[] = {Write("rec.avi", MakeBV(*media)), Write("rec.h264", MakeXMeye(*media)),
                            Write("rec.mp4", MakeTDVR(*media))};
    for (const std::string& input : inputs) {
      SCOPED_TRACE(input);
      EXPECT_EQ(Convert(input, Path("out/x.mp4"), {}).Message(), "cannot load " + lib);
    }
    // The recording is split before the library is looked for: a damaged one
    // fails with its own message.
    Bytes damaged = Concat({BVHeader({}), Bytes(100, 0x55)});
    EXPECT_EQ(Convert(Write("bad.avi", damaged), Path("out/x.mp4"), {}).Message(),
              "bad BV frame magic");
    // A library without the conversion entry point does not load either.
    std::filesystem::create_directory(Path("lib"));
    copyLibrary(KM_FAKE_NO_ENTRY, lib);
    EXPECT_EQ(Convert(inputs[0], Path("out/x.mp4"), {}).Message(), "cannot load " + lib);
    // Once a working library is there, the next conversion uses it.
    copyLibrary(KM_FAKE_RECORD, lib);
    base::Error err = Convert(inputs[0], Path("out/x.mp4"), {});
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(TakeCall());
    // And it stays loaded.
    std::filesystem::remove(lib);
    EXPECT_FALSE(Convert(inputs[1], Path("out/x.mp4"), {}));
  });
}

TEST_F(BridgeTest, ACutLibraryIsRefusedBeforeItIsMapped) {
  // An unfinished copy of the library: mapping it would raise SIGBUS in the
  // dynamic loader, so each size must give the usual error and its reason.
  auto whole = ReadFile(KM_FAKE_RECORD);
  ASSERT_TRUE(whole.ok());
  const size_t full = whole->size();
  // Cuts inside each segment, from the file's own program headers: where
  // they lie depends on the build.
  auto segments = ElfCuts(KM_FAKE_RECORD);
  ASSERT_TRUE(segments.ok()) << segments.error().Message();
  const std::string beyond = "beyond the end of the file (";
  struct Case {
    std::string label;
    size_t size;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"one byte", 1, "too short for an ELF header: 1 bytes"},
      {"the ELF header only", 64, "program headers " + beyond + "64 bytes)"},
      {"one page", 4096, beyond + "4096 bytes)"},
      {"all but the last byte", full - 1, "section headers " + beyond + std::to_string(full - 1)},
  };
  for (const ElfCut& cut : *segments) {
    cases.push_back(
        {"inside segment " + std::to_string(cut.Segment) + " at " + std::to_string(cut.Size),
         cut.Size, ElfCutReason(cut) + ": an unfinished copy?"});
  }
  auto media = LoadMedia(Codec::H264, Law::ALaw);
  ASSERT_TRUE(media.ok());
  const std::string input = Write("rec.avi", MakeBV(*media));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    InFreshProcess(c.label, [&] {
      const std::string lib = Write("cut.so", Bytes(whole->begin(), whole->begin() + c.size));
      setenv("KMFFMPEG_PATH", lib.c_str(), 1);
      ::testing::internal::CaptureStderr();
      base::Error err = Convert(input, Path("out/x.mp4"), {});
      const std::string log = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(err.Message(), "cannot load " + lib);
      EXPECT_NE(log.find("media library " + lib + " refused: "), std::string::npos) << log;
      EXPECT_NE(log.find(c.reason), std::string::npos) << log;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << "one line a conversion: " << log;
      // The whole file at the same path loads at the next attempt.
      copyLibrary(KM_FAKE_RECORD, lib);
      err = Convert(input, Path("out/x.mp4"), {});
      EXPECT_FALSE(err) << err.Message();
    });
  }
}

TEST_F(BridgeTest, BackgroundLoadServesTheNextConversion) {
  auto media = LoadMedia(Codec::H264, Law::ALaw, 2);
  ASSERT_TRUE(media.ok());
  std::string input = Write("rec.avi", MakeBV(*media));
  std::string lib = Path("lib/ffmpeg.so");
  std::filesystem::create_directory(Path("lib"));
  InFreshProcess("loaded in the background", [&] {
    copyLibrary(KM_FAKE_RECORD, lib);
    setenv("KMFFMPEG_PATH", lib.c_str(), 1);
    { internal::BackgroundLoad load; }
    // Gone from its path: only the library loaded in the background serves.
    std::filesystem::remove(lib);
    base::Error err = internal::loadKMFFmpeg();
    EXPECT_FALSE(err) << err.Message();
    err = Convert(input, Path("out/x.mp4"), {});
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(TakeCall());
  });
  InFreshProcess("failed in the background", [&] {
    setenv("KMFFMPEG_PATH", lib.c_str(), 1);
    { internal::BackgroundLoad load; }
    // The failure is not kept: the next load looks again.
    copyLibrary(KM_FAKE_RECORD, lib);
    base::Error err = internal::loadKMFFmpeg();
    EXPECT_FALSE(err) << err.Message();
    std::filesystem::remove(lib);
  });
  InFreshProcess("still loading", [&] {
    setenv("KMFFMPEG_PATH", lib.c_str(), 1);
    internal::BackgroundLoad load;
    // Waits for the load under way and reports its own attempt.
    EXPECT_EQ(internal::loadKMFFmpeg().Message(), "cannot load " + lib);
  });
}

TEST_F(BridgeTest, DefaultLibraryIsBesideTheExecutable) {
  struct Case {
    const char* exe;
    const char* library;
  } cases[] = {
      {"bin/kmconverter", "bin/ffmpeg.so"},
      {"win/kmconverter.exe", "win/ffmpeg.dll"},
      {"odd/kmconverter.EXE", "odd/ffmpeg.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    std::string exe = Path(c.exe);
    std::filesystem::create_directories(std::filesystem::path(exe).parent_path());
    std::filesystem::copy_file("/proc/self/exe", exe);
    std::string report = Path("report");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) {
      if (std::strncmp(*e, "KMFFMPEG_PATH=", 14) != 0) env.emplace_back(*e);
    }
    env.push_back("KMFFMPEG_PATH=");  // empty counts as unset
    env.push_back("KMTEST_LOAD_ERROR_TO=" + report);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {exe.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto text = ReadFile(report);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(std::string(text->begin(), text->end()), "cannot load " + Path(c.library));
  }
}

TEST_F(BridgeTest, LibraryFailureCarriesItsOwnText) {
  struct Case {
    const char* label;
    const char* library;
    const char* result;  // $KMFAKE_RESULT, or null
    const char* error;   // $KMFAKE_ERROR, or null
    const char* want;    // empty: success
  } cases[] = {
      {"negative result with a text", KM_FAKE_RECORD, "-3", "muxer: no video stream",
       "muxer: no video stream"},
      {"positive result is success", KM_FAKE_RECORD, "7", "ignored", ""},
      {"no last-error export", KM_FAKE_NO_LAST_ERROR, nullptr, nullptr, "ffmpeg library error"},
      // An empty text would read as success; the failure must still show.
      {"last error is null", KM_FAKE_NULL_ERROR, nullptr, nullptr, "ffmpeg library error"},
      {"last error is empty", KM_FAKE_RECORD, "-1", "", "ffmpeg library error"},
  };
  auto media = LoadMedia(Codec::H265, Law::MuLaw);
  ASSERT_TRUE(media.ok());
  std::string input = Write("rec.avi", MakeBV(*media));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    InFreshProcess(c.label, [&] {
      setenv("KMFFMPEG_PATH", c.library, 1);
      if (c.result) setenv("KMFAKE_RESULT", c.result, 1);
      if (c.error) setenv("KMFAKE_ERROR", c.error, 1);
      base::Error err = Convert(input, Path("rec.mp4"), {});
      EXPECT_EQ(err.Message(), c.want);
    });
  }
}

// The job reaches the library whole through km_ffmpeg_convert; a library
// without it gets the single-rate ten-argument call, with the video of the
// ranges written to a file and no times.
TEST_F(BridgeTest, TheJobReachesEveryLibraryWhole) {
  const std::vector<int64_t> times = {0, 40000, 1000000, 1040000};
  Bytes encoded;  // as the recording stand-in writes them: little-endian
  for (int64_t t : times) PutLE(encoded, static_cast<uint64_t>(t), 8);
  const Bytes stream = {0, 0, 0, 1, 0x65, 1, 2, 3, 0, 0, 0, 1, 0x41, 9};
  // The stream in three ranges of a recording, between other bytes.
  const Bytes recording = Concat({Bytes(7, 0xEE), Bytes(stream.begin(), stream.begin() + 5),
                                  Bytes(3, 0xEE), Bytes(stream.begin() + 5, stream.begin() + 9),
                                  Bytes(stream.begin() + 9, stream.end()), Bytes(2, 0xEE)});
  const internal::VideoRange ranges[] = {{7, 5}, {15, 4}, {19, 5}};
  const std::string split = Write("video", stream);
  const std::string laid = Write("recording", recording);
  std::filesystem::create_directory(Path("work"));
  const std::atomic<bool> cancel{false};
  struct Case {
    const char* label;
    const char* library;
    bool ranges;
    bool timed;
    bool job;  // the library takes the job
  } cases[] = {
      {"job, ranges and times", KM_FAKE_RECORD_JOB, true, true, true},
      {"job, file", KM_FAKE_RECORD_JOB, false, false, true},
      {"ten arguments, ranges and times", KM_FAKE_RECORD, true, true, false},
      {"ten arguments, file", KM_FAKE_RECORD, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    InFreshProcess(c.label, [&] {
      setenv("KMFFMPEG_PATH", c.library, 1);
      auto recording = internal::File::OpenInput(c.ranges ? laid : split);
      ASSERT_TRUE(recording.ok());
      auto state = internal::StateOf(*recording);
      ASSERT_TRUE(state.ok());
      internal::Job job;
      job.recording = &*recording;
      job.recordingState = *state;
      if (c.ranges) job.videoRanges = ranges;
      job.videoCodec = KM_FFMPEG_VIDEO_H264;
      job.fps = 25;
      job.sampleRate = 8000;
      job.output = Path("out.mp4");
      if (c.timed) job.videoUs = times;
      job.tempDir = Path("work");
      job.cancel = &cancel;
      base::Error err = internal::kmConvert(job);
      ASSERT_FALSE(err) << err.Message();
      // Nothing the call needed is left.
      EXPECT_TRUE(std::filesystem::is_empty(Path("work")));
      auto recorded = TakeCall();
      ASSERT_TRUE(recorded);
      EXPECT_EQ(recorded->video, stream);
      EXPECT_EQ(recorded->args.count("job"), c.job ? 1u : 0u);
      if (c.job) {
        EXPECT_EQ(recorded->args["interrupt"], "1");
      }
      EXPECT_EQ(recorded->times, c.job && c.timed ? encoded : Bytes());
      EXPECT_EQ(recorded->args["fps"], "25");
    });
  }
}

// The recording a job holds is the one source of what the library reads: a
// job without one is a fault of its maker, which stops the program with a
// message (not a read of some other file, nor a crash).
TEST_F(BridgeTest, AJobWithoutItsRecordingStopsTheProgram) {
  const internal::Job job = {.output = Path("out.mp4")};
  struct Case {
    const char* label;
    base::Error (*convert)(const internal::Job&);
  } cases[] = {
      {"the library", internal::kmConvert},
      {"BV", internal::bvConvert},
      {"XMeye", internal::xmeyeConvert},
      {"TDVR", internal::tdvrConvert},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EXIT((void)c.convert(job), ::testing::ExitedWithCode(2),
                "converter: a job without its recording");
  }
}

// A library that cannot be told how to place its MP4 (one without
// km_ffmpeg_convert) puts it at the output path by its own rename: that is
// the final name the conversion reports, whatever an earlier one said.
TEST_F(BridgeTest, ALibraryThatCannotPlaceFilesReportsTheOutputPath) {
  auto media = LoadMedia(Codec::H264, Law::ALaw);
  ASSERT_TRUE(media.ok());
  const std::string input = Write("rec.avi", MakeBV(*media));
  InFreshProcess("no placing", [&] {
    OutputName name{std::nullopt, [] { return std::string("unused (2).mp4"); },
                    "left by an earlier conversion"};
    Options opts;
    opts.Name = &name;
    base::Error err = Convert(input, Path("out/rec.mp4"), opts);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(name.Final, Path("out/rec.mp4"));
    setenv("KMFAKE_RESULT", "-1", 1);
    name.Final.clear();
    EXPECT_TRUE(Convert(input, Path("out/rec.mp4"), opts));
    EXPECT_EQ(name.Final, "") << "a failed conversion reports no name";
  });
}

}  // namespace
}  // namespace converter::testing
