// End to end: recordings of every format go through converter::Convert with
// the media library loaded as the program loads it (KMFFMPEG_PATH), and the
// MP4 files are checked with libavformat and libavcodec.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/testing.h"
#include "base/utf8.h"
#include "converter/converter.h"
#include "converter/output_name.h"
#include "converter/testing/recordings.h"
#include "medialib/kmffmpeg.h"
#include "medialib/testing/mp4_probe.h"

namespace converter {
namespace {

namespace fs = std::filesystem;
namespace ct = converter::testing;

class ConvertTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("KMFFMPEG_PATH", KM_MEDIALIB_PATH, 1); }

  base::testing::TempDir folder_{"medialib-convert-", "/tmp"};
  fs::path dir_ = folder_.path();
};

enum class Format { BV, XMeye, TDVR };

struct Case {
  const char* label;
  Format format;
  ct::Codec codec;
  ct::Law law;
  bool audio;
  const char* aspect;
  bool enhance;
  int repeat;
  AVRational displayAspect;  // the fixtures are 160x120 with square pixels
};

std::string Name(Format f) {
  switch (f) {
    case Format::BV:
      return "rec.avi";
    case Format::XMeye:
      return "rec.h264";
    case Format::TDVR:
      return "rec.mp4";
  }
  return "";
}

TEST_F(ConvertTest, ConvertsEveryFormat) {
  using ct::Codec;
  using ct::Law;
  // clang-format off
  const Case cases[] = {
      {"BV H.264 A-law", Format::BV, Codec::H264, Law::ALaw, true, "", false, 1, {4, 3}},
      {"BV H.265 mu-law 16:9 enhanced", Format::BV, Codec::H265, Law::MuLaw, true, "16:9", true, 1,
       {16, 9}},
      {"BV H.264 no audio 4:3", Format::BV, Codec::H264, Law::ALaw, false, "4:3", false, 1,
       {4, 3}},
      {"XMeye H.264 4:3 enhanced, three key frames", Format::XMeye, Codec::H264, Law::ALaw, true,
       "4:3", true, 3, {4, 3}},
      // XMeye measures the frame rate from changes of its second counter, so
      // its recordings span at least two seconds.
      {"XMeye H.265", Format::XMeye, Codec::H265, Law::ALaw, true, "", false, 2, {4, 3}},
      {"XMeye H.265 no audio 16:9", Format::XMeye, Codec::H265, Law::ALaw, false, "16:9", false,
       2, {16, 9}},
      {"TDVR H.264 mu-law 16:9", Format::TDVR, Codec::H264, Law::MuLaw, true, "16:9", false, 2,
       {16, 9}},
      {"TDVR H.265 A-law enhanced", Format::TDVR, Codec::H265, Law::ALaw, true, "", true, 1,
       {4, 3}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto media = ct::LoadMedia(c.codec, c.law, c.repeat);
    ASSERT_TRUE(media.ok()) << media.error().Message();
    if (!c.audio) media->audio.clear();
    ct::Bytes recording;
    switch (c.format) {
      case Format::BV: {
        ct::BVOptions o;
        o.audio = c.audio;
        recording = ct::MakeBV(*media, o);
        break;
      }
      case Format::XMeye:
        recording = ct::MakeXMeye(*media);
        break;
      case Format::TDVR:
        recording = ct::MakeTDVR(*media);
        break;
    }
    std::string input = (dir_ / Name(c.format)).string();
    ASSERT_TRUE(ct::WriteFile(input, recording).ok());
    std::string output = (dir_ / "out" / "rec.mp4").string();

    base::Error err = converter::Convert(input, output, {c.aspect, c.enhance});
    ASSERT_TRUE(err.ok()) << err.Message();

    medialib::testing::Mp4Probe p = medialib::testing::ProbeMp4(output);
    ASSERT_EQ(p.Error, "");
    const int frames = static_cast<int>(media->frames.size());
    EXPECT_EQ(p.VideoCodec, c.codec == Codec::H264 ? "h264" : "hevc");
    EXPECT_EQ(p.VideoTag, c.codec == Codec::H264 ? "avc1" : "hvc1");
    EXPECT_EQ(p.VideoPackets, frames);
    EXPECT_EQ(p.DecodedFrames, frames);
    EXPECT_EQ(p.DecodeErrors, 0);
    EXPECT_EQ(p.ConfigVersion, 1);
    EXPECT_EQ(p.ConfigSps, 1);
    EXPECT_NEAR(p.VideoDuration, frames / media->fps, 1 / media->fps);
    EXPECT_EQ(av_cmp_q(p.DisplayAspect, c.displayAspect), 0)
        << p.DisplayAspect.num << ":" << p.DisplayAspect.den;
    if (c.audio) {
      EXPECT_EQ(p.Streams, 2);
      EXPECT_EQ(p.AudioCodec, "aac");
      EXPECT_EQ(p.SampleRate, 8000);
      EXPECT_NEAR(p.AudioDuration, media->audio.size() / 8000.0, 0.01);
    } else {
      EXPECT_EQ(p.Streams, 1);
    }
    fs::remove_all(dir_ / "out");
    fs::remove(input);
  }
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Converts input to output in a process of its own (the library is loaded
// once a process) with the media library at library; "" or the error.
std::string ConvertWith(const std::string& library, const std::string& input,
                        const std::string& output) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("KMFFMPEG_PATH", library.c_str(), 1);
    execl(KM_CONVERT_TOOL, KM_CONVERT_TOOL, input.c_str(), output.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  if (pid < 0) return "no child";
  if (auto ended = base::testing::WaitForChild(pid, "the conversion of " + input, &status);
      !ended) {
    return ended.message();
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the conversion failed with status " + std::to_string(status);
  }
  return "";
}

// A library with km_ffmpeg_convert and one without it (driven through the
// single-rate ten-argument call) write the same MP4, byte for byte, for
// steady recordings and cut ones; a recording whose frames need their times
// gets them from the job only, and the ten-argument call the same frames at
// one rate.
TEST_F(ConvertTest, TheJobAndTheTenArgumentCallWriteTheSameMP4) {
  auto h264 = ct::LoadMedia(ct::Codec::H264, ct::Law::ALaw, 4);
  auto h265 = ct::LoadMedia(ct::Codec::H265, ct::Law::MuLaw, 4);
  ASSERT_TRUE(h264.ok() && h265.ok());
  ct::BVOptions late;
  late.audioStartMs = 3000;
  ct::XMeyeOptions uneven;
  uneven.framesPerSecond = {25, 25, 24};
  uneven.timestampsAtKeyFramesOnly = true;
  const ct::TimedRecording changing = {{{0, 2000, 25, true, 0}, {2000, 2000, 5, true, 0}}, {}};
  // Cut short: the library gets the program stream's whole pictures as a
  // range of the recording (through the job) or as a file of their bytes.
  auto cut = [](ct::Bytes recording, int percent) {
    recording.resize(recording.size() * static_cast<size_t>(percent) / 100);
    return recording;
  };
  const struct {
    const char* label;
    const char* name;
    ct::Bytes recording;
    bool timed;  // its frames go with their times
  } cases[] = {
      {"BV steady", "rec.avi", ct::MakeBV(*h264), false},
      {"BV with late sound", "rec.avi", ct::MakeBV(*h265, late), false},
      {"BV 25 then 5 fps", "rec.avi", ct::MakeTimedBV(*h264, changing), true},
      {"XMeye steady", "rec.h265", ct::MakeXMeye(*h265), false},
      {"XMeye uneven seconds", "rec.h264", ct::MakeXMeye(*h264, uneven), true},
      {"XMeye 25 then 5 fps", "rec.h264", ct::MakeTimedXMeye(*h264, changing), true},
      {"TDVR steady", "rec.mp4", ct::MakeTDVR(*h264), false},
      {"TDVR with a stretch of sound alone", "rec.mp4",
       ct::MakeTDVRSpans(*h264, {{0, 2, true, true}, {3, 1, true, false}, {5, 1, false, true}}),
       true},
      {"TDVR cut at 61 %", "rec.mp4", cut(ct::MakeTDVR(*h264), 61), false},
      {"TDVR cut at 97 %", "rec.mp4", cut(ct::MakeTDVR(*h265), 97), false},
      {"TDVR clips cut at 83 %", "rec.mp4",
       cut(ct::MakeTDVRSpans(*h264, {{0, 2, true, true}, {9, 2, true, true}}), 83), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string input = (dir_ / c.name).string();
    ASSERT_TRUE(ct::WriteFile(input, c.recording).ok());
    const std::string job = (dir_ / "job.mp4").string();
    const std::string tenArguments = (dir_ / "ten.mp4").string();
    ASSERT_EQ(ConvertWith(KM_MEDIALIB_PATH, input, job), "");
    ASSERT_EQ(ConvertWith(KM_MEDIALIB_WITHOUT_JOB_PATH, input, tenArguments), "");
    const medialib::testing::Mp4Probe p = medialib::testing::ProbeMp4(job);
    EXPECT_EQ(p.DecodeErrors, 0);
    if (c.timed) {
      const medialib::testing::Mp4Probe single = medialib::testing::ProbeMp4(tenArguments);
      EXPECT_EQ(single.DecodeErrors, 0);
      EXPECT_EQ(single.VideoPackets, p.VideoPackets);
      EXPECT_NE(ReadText(job), ReadText(tenArguments));
    } else {
      EXPECT_EQ(ReadText(job), ReadText(tenArguments));
    }
    fs::remove(job);
    fs::remove(tenArguments);
    fs::remove(input);
  }
}

// A recorder's preallocated file: a recording followed by zeros to its end,
// a hole of 100 GiB (where the file system has sparse files) or 64 MiB
// written. The zeros are passed at the speed of reading (a hole without
// reading it) and are not handed to the library: the MP4 is that of the
// recording alone, byte for byte. A watchdog cancels a conversion still
// running after a minute (it took an hour), so that a slow walk fails.
TEST_F(ConvertTest, AZeroFilledTailIsPassedAndLeftOut) {
  auto media = ct::LoadMedia(ct::Codec::H264, ct::Law::ALaw, 4);
  ASSERT_TRUE(media.ok());
  const struct {
    const char* label;
    const char* name;
    ct::Bytes recording;
  } recordings[] = {
      {"BV", "rec.avi", ct::MakeBV(*media)},
      {"XMeye", "rec.h264", ct::MakeXMeye(*media)},
      {"TDVR", "rec.mp4", ct::MakeTDVR(*media)},
  };
  for (const auto& r : recordings) {
    SCOPED_TRACE(r.label);
    const std::string input = (dir_ / r.name).string();
    const std::string out = (dir_ / "out.mp4").string();
    ASSERT_TRUE(ct::WriteFile(input, r.recording).ok());
    ASSERT_FALSE(Convert(input, out, {}));
    const std::string want = ReadText(out);
    fs::remove(out);
    for (bool sparse : {true, false}) {
      SCOPED_TRACE(sparse ? "a hole of 100 GiB" : "64 MiB of zeros written");
      ASSERT_TRUE(ct::WriteFile(input, r.recording).ok());
      if (sparse) {
        base::UniqueFd fd(open(input.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        if (ftruncate(fd.get(), off_t{100} << 30) != 0) {
          GTEST_SKIP() << "no file of 100 GiB here: " << std::strerror(errno);
        }
        struct stat st;
        ASSERT_EQ(fstat(fd.get(), &st), 0);
        if (uint64_t(st.st_blocks) * 512 > (uint64_t{1} << 30)) {
          GTEST_SKIP() << "the file system has no sparse files";
        }
      } else {
        std::ofstream(input, std::ios::binary | std::ios::app) << std::string(64 << 20, '\0');
      }
      std::atomic<bool> cancel{false};
      std::atomic<bool> done{false};
      std::thread watchdog([&] {
        for (int i = 0; i < 6000 && !done; i++) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        cancel = true;
      });
      Options options;
      options.Cancel = &cancel;
      base::Error err = Convert(input, out, options);
      done = true;
      watchdog.join();
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(ReadText(out), want);
      fs::remove(out);
    }
    fs::remove(input);
  }
}

// A recording whose video the library cannot use: the conversion fails with
// the library's message, the older MP4 stays as it was, and nothing else is
// left in the output folder.
TEST_F(ConvertTest, FailedConversionKeepsOlderOutput) {
  auto media = ct::LoadMedia(ct::Codec::H264);
  ASSERT_TRUE(media.ok()) << media.error().Message();
  // Video frames whose payload is G.711, not H.264.
  ct::Bytes recording = ct::BVHeader({});
  for (int i = 0; i < 25; i++) {
    ct::Bytes payload(media->audio.begin() + i * 320, media->audio.begin() + (i + 1) * 320);
    ct::Bytes frame = ct::BVFrame(i == 0 ? 1 : 2, 1000 + 40 * i, payload);
    recording.insert(recording.end(), frame.begin(), frame.end());
  }
  std::string input = (dir_ / "bad.avi").string();
  ASSERT_TRUE(ct::WriteFile(input, recording).ok());
  fs::create_directory(dir_ / "out");
  std::ofstream(dir_ / "out" / "bad.mp4") << "older output";

  base::Error err = converter::Convert(input, (dir_ / "out" / "bad.mp4").string(), {});
  EXPECT_EQ(err.Message(), "no video stream");
  EXPECT_EQ(ReadText(dir_ / "out" / "bad.mp4"), "older output");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "out")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"bad.mp4"});
}

// The names in folder, sorted.
std::vector<std::string> List(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The numbered names after dir/rec.mp4, one a call.
std::function<std::string()> NumberedNames(const fs::path& dir) {
  return
      [dir, n = 1]() mutable { return (dir / ("rec (" + std::to_string(++n) + ").mp4")).string(); };
}

// Writes text to path as a new file, as another program would put its
// finished file in place.
void PutNewFile(const fs::path& path, const std::string& text) {
  std::ofstream(path.string() + ".new") << text;
  fs::rename(path.string() + ".new", path);
}

// At the end of a conversion the MP4 replaces only what was at its name when
// its output was chosen (the stamp); a file that came there after that,
// whatever it is, is kept, and the MP4 takes the next name where nothing is.
// (Only the end counts: a file made before the conversion starts, after the
// stamp, is one made while it runs.)
TEST_F(ConvertTest, TheMP4ReplacesOnlyWhatWasThereWhenItsNameWasChosen) {
  auto media = ct::LoadMedia(ct::Codec::H264);
  ASSERT_TRUE(media.ok()) << media.error().Message();
  const ct::Bytes recording = ct::MakeBV(*media);
  const std::string input = (dir_ / "rec.avi").string();
  ASSERT_TRUE(ct::WriteFile(input, recording).ok());
  const fs::path out = dir_ / "out";
  const std::string rec = (out / "rec.mp4").string();
  const std::string older = "an earlier conversion";
  const struct {
    const char* label;
    bool olderBefore;                 // an older file at rec.mp4 when the name was chosen
    std::function<void()> meanwhile;  // what other programs do after that
    std::string want;                 // where the MP4 goes
    std::string recHolds;             // what rec.mp4 then holds; empty: the MP4
  } cases[] = {
      {"nothing there", false, [] {}, "rec.mp4", ""},
      {"an earlier conversion's MP4", true, [] {}, "rec.mp4", ""},
      {"another instance's MP4 came", false, [&] { PutNewFile(rec, "theirs"); }, "rec (2).mp4",
       "theirs"},
      {"the earlier MP4 was replaced by another's", true, [&] { PutNewFile(rec, "theirs"); },
       "rec (2).mp4", "theirs"},
      {"the earlier MP4 was written over in place", true,
       [&] { std::ofstream(rec, std::ios::app) << " and more"; }, "rec (2).mp4",
       older + " and more"},
      {"a recording came", false, [&] { ASSERT_TRUE(ct::WriteFile(rec, recording).ok()); },
       "rec (2).mp4", std::string(recording.begin(), recording.end())},
      {"the next name is taken too", false,
       [&] {
         PutNewFile(rec, "theirs");
         PutNewFile(out / "rec (2).mp4", "theirs too");
       },
       "rec (3).mp4", "theirs"},
      {"a folder came", false, [&] { fs::create_directory(rec); }, "rec (2).mp4", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(out);
    fs::create_directory(out);
    if (c.olderBefore) std::ofstream(rec) << older;
    OutputName name{StampOf(rec), NumberedNames(out), {}};
    c.meanwhile();
    Options opts;
    opts.Name = &name;
    base::Error err = converter::Convert(input, rec, opts);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(name.Final, (out / c.want).string());
    EXPECT_EQ(medialib::testing::ProbeMp4(name.Final).Error, "");
    if (!c.recHolds.empty()) {
      EXPECT_EQ(ReadText(rec), c.recHolds);
    }
    for (const std::string& n : List(out)) EXPECT_FALSE(n.ends_with(".part")) << n;
  }
}

// A numbered name for an output at the folder's name limit is shortened to
// fit, between characters: a file that came at a 255-byte name leaves the
// MP4 a name that the folder takes.
TEST_F(ConvertTest, ANumberedNameOfALongOutputFitsTheFolder) {
  auto media = ct::LoadMedia(ct::Codec::H264);
  ASSERT_TRUE(media.ok()) << media.error().Message();
  const ct::Bytes recording = ct::MakeBV(*media);
  std::string cyrillic;
  for (int i = 0; i < 125; i++) cyrillic += "\u0436";
  const fs::path out = dir_ / "out";
  for (const std::string& stem : {std::string(251, 'a'), cyrillic}) {
    SCOPED_TRACE(stem.size());
    fs::remove_all(out);
    fs::create_directory(out);
    const std::string input = (dir_ / (stem + ".avi")).string();
    ASSERT_TRUE(ct::WriteFile(input, recording).ok());
    const std::string output = (out / (stem + ".mp4")).string();
    OutputName name{
        std::nullopt, [&output, n = 1]() mutable { return NumberedOutputName(output, ++n); }, {}};
    std::ofstream(output) << "theirs";
    Options opts;
    opts.Name = &name;
    base::Error err = converter::Convert(input, output, opts);
    ASSERT_FALSE(err) << err.Message();
    const std::string final = fs::path(name.Final).filename();
    EXPECT_LE(final.size(), 255u);
    EXPECT_TRUE(final.ends_with(" (2).mp4")) << final;
    EXPECT_TRUE(stem.starts_with(final.substr(0, final.size() - 8)));
    EXPECT_EQ(base::CountRunes(final), base::DecodeUTF8(final).size());
    for (char32_t r : base::DecodeUTF8(final)) EXPECT_NE(r, base::kReplacementRune);
    EXPECT_EQ(medialib::testing::ProbeMp4(name.Final).Error, "");
    EXPECT_EQ(ReadText(output), "theirs");
    EXPECT_EQ(List(out).size(), 2u) << "nothing hidden is left";
    fs::remove(input);
  }
}

// The output folder renamed while its MP4 is written (mv ~/Videos
// ~/Videos.old) still gets the MP4, under its name or the next where another
// file came meanwhile, and the final path names the folder as it is now
// called. The library is given the engine's placing; the job's interrupt
// check renames the folder once the partial file is there.
TEST_F(ConvertTest, AFolderRenamedDuringTheConversionGetsTheMP4) {
  void* lib = dlopen(KM_MEDIALIB_PATH, RTLD_NOW);
  ASSERT_NE(lib, nullptr);
  auto convert = reinterpret_cast<decltype(&km_ffmpeg_convert)>(dlsym(lib, "km_ffmpeg_convert"));
  ASSERT_NE(convert, nullptr);
  static const fs::path begun = dir_ / "Videos";
  static const fs::path moved = dir_ / "Videos.old";
  static std::atomic<int> state;  // 0 waiting for the part, 1 renaming, 2 renamed
  static bool theirs;             // another's file comes at the name too
  // What went wrong on a library thread, for the test's own thread to report.
  static std::mutex failureMu;
  static std::string failure;
  const std::string video = ct::TestdataPath("testsrc.h264");
  const std::string audio = ct::TestdataPath("sine.alaw");
  for (bool another : {false, true}) {
    SCOPED_TRACE(another ? "another's file came" : "nothing came");
    fs::remove_all(moved);
    fs::create_directory(begun);
    state = 0;
    theirs = another;
    failure.clear();
    const std::string output = (begun / "rec.mp4").string();
    OutputName name{
        std::nullopt, [&output, n = 1]() mutable { return NumberedOutputName(output, ++n); }, {}};
    km_ffmpeg_job job{};
    job.size = sizeof job;
    job.video_path = video.c_str();
    job.video_codec = KM_FFMPEG_VIDEO_H264;
    job.fps = 25;
    job.audio_path = audio.c_str();
    job.audio_codec = KM_FFMPEG_AUDIO_ALAW;
    job.sample_rate = 8000;
    job.channels = 1;
    job.output_path = output.c_str();
    job.opaque = &name;
    job.interrupt = [](void*) {
      auto fail = [](const std::string& what) {
        std::lock_guard l(failureMu);
        if (failure.empty()) failure = what;
        return 1;  // the conversion stops, and the test reports why
      };
      // The library checks on several threads: while one renames, the
      // others wait for it, so the MP4 is finished only in the renamed
      // folder.
      if (state.load() == 1) {
        const base::testing::Deadline deadline(std::chrono::seconds(10));
        while (state.load() != 2) {
          if (deadline.Expired()) {
            return fail("a library thread waited " + deadline.Waited() +
                        " for another to rename the folder");
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      if (state.load() != 0) return 0;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(begun, ec)) {
        // Only the first thread to see the part renames. A thread that
        // listed the folder before the rename may see the part after it:
        // the state then stays as it is (an exchange would set it back to
        // renaming, and the others would wait for a rename that never
        // comes).
        int waiting = 0;
        if (e.path().filename().string().ends_with(".part") &&
            state.compare_exchange_strong(waiting, 1)) {
          fs::rename(begun, moved, ec);
          if (!ec && theirs) PutNewFile(moved / "rec.mp4", "theirs");
          state = 2;
          if (ec) return fail("cannot rename the folder: " + ec.message());
          break;
        }
      }
      return 0;
    };
    job.place = [](void* opaque, const char* temp, const char* output) {
      auto* name = static_cast<OutputName*>(opaque);
      std::string final;
      int err = internal::PlaceFile(temp, output, *name, &final);
      if (err == 0) name->Final = final;
      return err;
    };
    const int converted = convert(&job);
    ASSERT_EQ(failure, "");
    ASSERT_GE(converted, 0);
    ASSERT_EQ(state.load(), 2) << "the folder was renamed while the MP4 was written";
    const std::string want = another ? "rec (2).mp4" : "rec.mp4";
    EXPECT_EQ(name.Final, (moved / want).string());
    EXPECT_EQ(medialib::testing::ProbeMp4(name.Final).Error, "");
    EXPECT_EQ(List(moved).size(), another ? 2u : 1u) << "nothing hidden is left";
    EXPECT_FALSE(fs::exists(begun));
  }
  dlclose(lib);
}

// Two processes converting into one name at once both keep their MP4: the
// one that ends first takes the name, the other the next.
TEST_F(ConvertTest, TwoConversionsIntoOneNameKeepBothMP4s) {
  const fs::path out = dir_ / "out";
  fs::create_directory(out);
  const std::string rec = (out / "rec.mp4").string();
  std::vector<pid_t> children;
  for (int repeat : {1, 2}) {
    auto media = ct::LoadMedia(ct::Codec::H264, ct::Law::ALaw, repeat);
    ASSERT_TRUE(media.ok()) << media.error().Message();
    const std::string input = (dir_ / ("cam" + std::to_string(repeat) + ".avi")).string();
    ASSERT_TRUE(ct::WriteFile(input, ct::MakeBV(*media)).ok());
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      OutputName name{std::nullopt, NumberedNames(out), {}};
      Options opts;
      opts.Name = &name;
      _exit(converter::Convert(input, rec, opts) ? 1 : 0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_TRUE(base::testing::WaitForChild(pid, "a conversion into rec.mp4", &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_EQ(List(out), (std::vector<std::string>{"rec (2).mp4", "rec.mp4"}));
  std::vector<int> frames = {medialib::testing::ProbeMp4(rec).VideoPackets,
                             medialib::testing::ProbeMp4(out / "rec (2).mp4").VideoPackets};
  std::sort(frames.begin(), frames.end());
  EXPECT_EQ(frames, (std::vector<int>{25, 50}));
}

// The library's partial file of a long output name, as the library names it
// and as the sweep recognises it: while its conversion is alive the sweep
// leaves it, once the conversion is killed the sweep removes it. The library
// runs in a child process whose interrupt check, once the partial file is
// there, reports that and waits for ever, holding the conversion mid-write.
TEST_F(ConvertTest, TheSweepRemovesTheKilledPartialFileOfALongName) {
  // 236 bytes: the longest name whose partial file keeps it whole.
  const std::vector<base::testing::LongName> cases =
      base::testing::LongNames({236, 241, 248, 255}, ".mp4");
  static int notify = -1;
  static const char* folder = nullptr;
  const std::string out = (dir_ / "out").string();
  fs::create_directory(out);
  folder = out.c_str();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string output = out + "/" + c.name;
    const std::string video = ct::TestdataPath("testsrc.h264");
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      notify = fds[1];
      void* lib = dlopen(KM_MEDIALIB_PATH, RTLD_NOW);
      if (lib == nullptr) _exit(10);
      auto convert =
          reinterpret_cast<decltype(&km_ffmpeg_convert)>(dlsym(lib, "km_ffmpeg_convert"));
      if (convert == nullptr) _exit(11);
      km_ffmpeg_job job{};
      job.size = sizeof job;
      job.video_path = video.c_str();
      job.video_codec = KM_FFMPEG_VIDEO_H264;
      job.fps = 25;
      job.audio_codec = -1;
      job.sample_rate = 8000;
      job.channels = 1;
      job.output_path = output.c_str();
      job.interrupt = [](void*) {
        for (const auto& e : fs::directory_iterator(folder)) {
          if (e.path().filename().string().ends_with(".part")) {
            if (write(notify, "p", 1) != 1) _exit(12);
            for (;;) pause();
          }
        }
        return 0;
      };
      convert(&job);
      _exit(13);
    }
    close(fds[1]);
    char byte = 0;
    // The child writes its byte, or ends (its end of the pipe with it).
    pollfd ready{fds[0], POLLIN, 0};
    const ::testing::AssertionResult heard =
        base::testing::WaitUntil([&] { return poll(&ready, 1, 0) != 0; },
                                 "the child to hold its partial file", std::chrono::seconds(30));
    const bool held = heard && read(fds[0], &byte, 1) == 1;
    close(fds[0]);
    if (held) {
      const std::vector<std::string> partial = List(out);
      ASSERT_EQ(partial.size(), 1u);
      EXPECT_LE(partial[0].size(), 255u);
      EXPECT_TRUE(partial[0].ends_with(".part")) << partial[0];
      // Live: the sweep leaves it.
      RemoveStalePartialFiles(out);
      EXPECT_EQ(List(out), partial);
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(heard);
    ASSERT_TRUE(held) << "the child ended with status " << status;
    // Killed: the sweep removes it, and there is no output.
    RemoveStalePartialFiles(out);
    EXPECT_EQ(List(out), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace converter
