// Calls "ffmpeg.so" the way the converter does, through dlopen, and checks
// the MP4 files it writes with libavformat and libavcodec.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "base/alloc_testing.h"
#include "base/fd.h"
#include "base/testing.h"
#include "medialib/kmffmpeg.h"
#include "medialib/testing/mp4_probe.h"

namespace medialib {
namespace {

namespace fs = std::filesystem;
using base::testing::Shell;
using ::testing::HasSubstr;
using testing::Mp4Probe;
using testing::ProbeMp4;
using ::testing::StartsWith;

using RawToMp4 = int (*)(const char*, int, double, const char*, int, int, int, int, const char*,
                         const char*);
using RemuxToMp4 = int (*)(const char*, int, double, int, const char*, const char*);
using Text = const char* (*)();
using ConvertJob = int (*)(const km_ffmpeg_job*);

struct Library {
  RawToMp4 rawToMp4 = nullptr;
  RemuxToMp4 remuxToMp4 = nullptr;
  Text lastError = nullptr;
  Text version = nullptr;
  ConvertJob convert = nullptr;
};

// Loaded once, never unloaded, as the converter does.
const Library& Lib() {
  static Library lib = [] {
    Library l;
    void* handle = dlopen(KM_MEDIALIB_PATH, RTLD_NOW);
    if (!handle) return l;
    l.rawToMp4 = reinterpret_cast<RawToMp4>(dlsym(handle, "km_ffmpeg_raw_to_mp4"));
    l.remuxToMp4 = reinterpret_cast<RemuxToMp4>(dlsym(handle, "km_ffmpeg_remux_to_mp4"));
    l.lastError = reinterpret_cast<Text>(dlsym(handle, "km_ffmpeg_last_error"));
    l.version = reinterpret_cast<Text>(dlsym(handle, "km_ffmpeg_version"));
    l.convert = reinterpret_cast<ConvertJob>(dlsym(handle, "km_ffmpeg_convert"));
    return l;
  }();
  return lib;
}

std::string Data(const std::string& name) { return std::string(KM_MEDIALIB_TESTDATA) + "/" + name; }

// A job that converts the video at video (codec) into out at 25 fps,
// without audio; the strings must outlive it.
km_ffmpeg_job Job(const std::string& video, int codec, const std::string& out) {
  km_ffmpeg_job job{};
  job.size = sizeof job;
  job.video_path = video.c_str();
  job.video_codec = codec;
  job.fps = 25;
  job.audio_path = nullptr;
  job.audio_codec = -1;
  job.sample_rate = 8000;
  job.channels = 1;
  job.output_path = out.c_str();
  return job;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> List(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class MediaLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Lib().rawToMp4, nullptr) << dlerror();
    ASSERT_NE(Lib().lastError, nullptr);
  }

  base::testing::TempDir folder_{"medialib-test-", "/tmp"};
  fs::path dir_ = folder_.path();
};

// Short names for the codec numbers, so that a table row fits a line.
constexpr int kH264 = KM_FFMPEG_VIDEO_H264;
constexpr int kH265 = KM_FFMPEG_VIDEO_H265;
constexpr int kProgramStream = KM_FFMPEG_VIDEO_PROGRAM_STREAM;
constexpr int kMulaw = KM_FFMPEG_AUDIO_MULAW;
constexpr int kAlaw = KM_FFMPEG_AUDIO_ALAW;

// One conversion of the fixtures, 50 frames of 320x240 video with a square
// sample aspect ratio.
struct Case {
  const char* label;
  const char* video;
  int codec;
  double fps;
  AVRational frameDuration;  // exactly 1 / fps
  const char* audio;         // fixture name, "" for an empty file, nullptr for none
  int audioCodec;
  int channels;
  int enhance;
  const char* aspect;
  int result;
  const char* tag;
  AVRational displayAspect;
  double audioSeconds;  // 0: no audio stream
};

TEST_F(MediaLibTest, ConvertsStreams) {
  // clang-format off
  const Case cases[] = {
      {"h264 mu-law 25 fps", "video.h264", kH264, 25, {1, 25}, "tone.ulaw", kMulaw, 1, 0, nullptr,
       KM_FFMPEG_OK, "avc1", {4, 3}, 2.0},
      {"h265 A-law enhanced 16:9", "video.h265", kH265, 25, {1, 25}, "tone.alaw", kAlaw, 1, 1,
       "16:9", KM_FFMPEG_OK, "hvc1", {16, 9}, 2.0},
      {"h264 stereo A-law 12.5 fps 4:3", "video.h264", kH264, 12.5, {2, 25}, "stereo.alaw", kAlaw,
       2, 1, "4:3", KM_FFMPEG_OK, "avc1", {4, 3}, 1.0},
      {"h265 NTSC rate 16:9 no audio", "video.h265", kH265, 29.97, {1001, 30000}, nullptr, -1, 1,
       0, "16:9", KM_FFMPEG_VIDEO_ONLY, "hvc1", {16, 9}, 0},
      {"unusable audio codec", "video.h264", kH264, 25, {1, 25}, "tone.alaw", 2, 1, 0, nullptr,
       KM_FFMPEG_VIDEO_ONLY, "avc1", {4, 3}, 0},
      {"empty audio file", "video.h264", kH264, 25, {1, 25}, "", kAlaw, 1, 1, "",
       KM_FFMPEG_VIDEO_ONLY, "avc1", {4, 3}, 0},
      {"missing audio file", "video.h265", kH265, 30, {1, 30}, "missing.alaw", kMulaw, 1, 0,
       nullptr, KM_FFMPEG_VIDEO_ONLY, "hvc1", {4, 3}, 0},
      {"h264 pictures of four slices with delimiters", "video-slices.h264", kH264, 25, {1, 25},
       "tone.ulaw", kMulaw, 1, 0, nullptr, KM_FFMPEG_OK, "avc1", {4, 3}, 2.0},
      {"h265 pictures of four slices", "video-slices.h265", kH265, 25, {1, 25}, "tone.alaw",
       kAlaw, 1, 0, nullptr, KM_FFMPEG_OK, "hvc1", {4, 3}, 2.0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string audio;
    if (c.audio && !*c.audio) {
      audio = (dir_ / "empty.alaw").string();
      WriteFile(audio, "");
    } else if (c.audio) {
      audio = Data(c.audio);
    }
    std::string out = (dir_ / "out.mp4").string();
    int ret =
        Lib().rawToMp4(Data(c.video).c_str(), c.codec, c.fps, c.audio ? audio.c_str() : nullptr,
                       c.audioCodec, 8000, c.channels, c.enhance, c.aspect, out.c_str());
    ASSERT_EQ(ret, c.result) << Lib().lastError();
    EXPECT_STREQ(Lib().lastError(), "");

    Mp4Probe p = ProbeMp4(out);
    ASSERT_EQ(p.Error, "");
    EXPECT_THAT(p.Format, HasSubstr("mp4"));
    EXPECT_EQ(p.VideoCodec, c.codec == kH264 ? "h264" : "hevc");
    EXPECT_EQ(p.VideoTag, c.tag);
    EXPECT_EQ(p.VideoPackets, 50);
    EXPECT_EQ(p.DecodedFrames, 50);
    EXPECT_EQ(p.DecodeErrors, 0);
    EXPECT_EQ(p.ConfigVersion, 1);
    EXPECT_EQ(p.ConfigSps, 1);
    EXPECT_EQ(av_cmp_q(p.FrameDuration, c.frameDuration), 0)
        << p.FrameDuration.num << "/" << p.FrameDuration.den;
    EXPECT_NEAR(p.VideoDuration, 50 * av_q2d(c.frameDuration), 1e-9);
    EXPECT_NEAR(p.VideoDuration, 50 / c.fps, 1 / c.fps);
    EXPECT_EQ(av_cmp_q(p.DisplayAspect, c.displayAspect), 0)
        << p.DisplayAspect.num << ":" << p.DisplayAspect.den;
    EXPECT_EQ(p.Width, 320);
    if (c.audioSeconds > 0) {
      EXPECT_EQ(p.Streams, 2);
      EXPECT_EQ(p.AudioCodec, "aac");
      EXPECT_EQ(p.AudioProfile, FF_PROFILE_AAC_LOW);
      EXPECT_EQ(p.SampleRate, 8000);
      EXPECT_EQ(p.Channels, c.channels);
      EXPECT_NEAR(p.AudioDuration, c.audioSeconds, 0.002);
    } else {
      EXPECT_EQ(p.Streams, 1);
      EXPECT_EQ(p.AudioCodec, "");
    }
    fs::remove(out);
    if (c.audio && !*c.audio) fs::remove(audio);
    EXPECT_EQ(List(dir_), std::vector<std::string>()) << "stray files";
  }
}

// A recorder that lost the picture numbered 0 after the first wrap of the
// frame numbers (the 17th of a stream of one slice a picture): the MP4
// shows every picture the stream still holds, those after the loss too.
TEST_F(MediaLibTest, ShowsThePicturesAfterALostOne) {
  const std::string stream = ReadFile(Data("video-1ref.h264"));
  std::string lost;
  int pictures = 0;
  for (size_t at = stream.find(std::string("\0\0\1", 3)); at != std::string::npos;) {
    const size_t next = stream.find(std::string("\0\0\0\1", 4), at + 3);
    const size_t end = next == std::string::npos ? stream.size() : next;
    const int type = stream[at + 3] & 0x1F;
    if (type != 1 && type != 5) {
      lost += stream.substr(at, end - at);
    } else if (pictures++ != 16) {
      lost += stream.substr(at, end - at);
    }
    at = next;
  }
  ASSERT_EQ(pictures, 50);
  WriteFile(dir_ / "lost.h264", lost);
  const std::string out = (dir_ / "out.mp4").string();
  ASSERT_EQ(Lib().rawToMp4((dir_ / "lost.h264").c_str(), kH264, 25, nullptr, -1, 8000, 1, 0,
                           nullptr, out.c_str()),
            KM_FFMPEG_VIDEO_ONLY)
      << Lib().lastError();
  Mp4Probe p = ProbeMp4(out);
  ASSERT_EQ(p.Error, "");
  EXPECT_EQ(p.VideoPackets, 49);
  EXPECT_EQ(p.DecodedFrames, 49);
  EXPECT_EQ(p.DecodeErrors, 0);
}

// The program stream's video is copied with its own timestamps. It starts
// 30 ms after the stream's MPEG audio track (1.4 s against 1.37 s), whose
// place the G.711 file takes: the first 30 ms of the G.711 are dropped so
// that both start together.
TEST_F(MediaLibTest, ConvertsProgramStreamKeepingItsTimestamps) {
  std::string out = (dir_ / "out.mp4").string();
  int ret = Lib().rawToMp4(Data("program.mpg").c_str(), kProgramStream, 25,
                           Data("tone.ulaw").c_str(), kMulaw, 8000, 1, 0, "16:9", out.c_str());
  ASSERT_EQ(ret, KM_FFMPEG_OK) << Lib().lastError();
  Mp4Probe p = ProbeMp4(out);
  ASSERT_EQ(p.Error, "");
  EXPECT_EQ(p.Streams, 2);
  EXPECT_EQ(p.VideoCodec, "h264");
  EXPECT_EQ(p.VideoPackets, 50);
  EXPECT_EQ(p.DecodedFrames, 50);
  EXPECT_EQ(p.DecodeErrors, 0);
  EXPECT_EQ(p.VideoStart, 0);
  EXPECT_NEAR(p.VideoDuration, 2.0, 1e-6);
  EXPECT_EQ(av_cmp_q(p.DisplayAspect, AVRational{16, 9}), 0);
  EXPECT_EQ(p.AudioCodec, "aac");
  EXPECT_NEAR(p.AudioDuration, 2.0 - 0.030067, 0.002);
}

// A recorder whose clock starts over in the middle of a recording: the
// frames after the step keep their own spacing and follow the frames before
// it, instead of going back in time.
TEST_F(MediaLibTest, ProgramStreamClockRestartKeepsFramesInOrder) {
  std::string out = (dir_ / "out.mp4").string();
  ASSERT_EQ(Lib().rawToMp4(Data("clock-restart.mpg").c_str(), kProgramStream, 25, nullptr, -1, 8000,
                           1, 0, nullptr, out.c_str()),
            KM_FFMPEG_VIDEO_ONLY)
      << Lib().lastError();
  Mp4Probe p = ProbeMp4(out);
  ASSERT_EQ(p.Error, "");
  EXPECT_EQ(p.VideoPackets, 100);
  EXPECT_EQ(p.DecodedFrames, 100);
  EXPECT_EQ(p.DecodeErrors, 0);
  EXPECT_EQ(av_cmp_q(p.FrameDuration, AVRational{1, 25}), 0)
      << p.FrameDuration.num << "/" << p.FrameDuration.den;
  EXPECT_NEAR(p.VideoDuration, 4.0, 1e-6);
}

// Goertzel power of one frequency in a signal.
double Power(const std::vector<float>& s, double freq, int rate) {
  double k = 2 * std::cos(2 * M_PI * freq / rate);
  double a = 0;
  double b = 0;
  for (float x : s) {
    double c = x + k * a - b;
    b = a;
    a = c;
  }
  return a * a + b * b - k * a * b;
}

// The "G711 filter" takes out mains hum below the telephone band and keeps
// the speech band; without it the audio goes through as recorded.
TEST_F(MediaLibTest, EnhanceRemovesHumAndKeepsSpeechBand) {
  // 60 Hz hum and a 1 kHz tone of the same level, mu-law coded.
  const int rate = 8000;
  std::string ulaw;
  for (int i = 0; i < rate * 3; i++) {
    double x =
        0.3 * std::sin(2 * M_PI * 60 * i / rate) + 0.3 * std::sin(2 * M_PI * 1000 * i / rate);
    // G.711 mu-law encoding of a 14-bit sample.
    int sample = static_cast<int>(x * 8159);
    int sign = sample < 0 ? 0x80 : 0;
    int mag = std::min(std::abs(sample), 8158) + 33;
    int exp = 7;
    for (int mask = 0x1000; !(mag & mask) && exp > 0; mask >>= 1) exp--;
    int mant = (mag >> (exp + 1)) & 0x0F;
    ulaw += static_cast<char>(~(sign | (exp << 4) | mant));
  }
  std::string audio = (dir_ / "hum.ulaw").string();
  WriteFile(audio, ulaw);

  double ratio[2];
  for (int enhance = 0; enhance < 2; enhance++) {
    std::string out = (dir_ / ("out" + std::to_string(enhance) + ".mp4")).string();
    ASSERT_EQ(Lib().rawToMp4(Data("video.h264").c_str(), kH264, 25, audio.c_str(), 0, rate, 1,
                             enhance, nullptr, out.c_str()),
              KM_FFMPEG_OK)
        << Lib().lastError();
    Mp4Probe p = ProbeMp4(out);
    ASSERT_GE(p.AudioSamples.size(), 2u * rate);
    // The middle second, clear of the filters' start and end.
    std::vector<float> mid(p.AudioSamples.begin() + rate, p.AudioSamples.begin() + 2 * rate);
    ratio[enhance] = Power(mid, 60, rate) / Power(mid, 1000, rate);
  }
  EXPECT_NEAR(ratio[0], 1.0, 0.3) << "the audio as recorded";
  EXPECT_LT(ratio[1], 0.05) << "hum left after the filter";
}

// A failure returns a negative code with a specific message, leaves nothing
// new in the output's folder and keeps the older file at the output path.
TEST_F(MediaLibTest, FailuresLeaveNothingAndKeepOlderOutput) {
  struct Failure {
    const char* label;
    std::string video;
    int codec;
    double fps;
    int audioCodec;
    int rate;
    const char* aspect;
    std::string output;  // relative to the test folder
    int result;
    std::string message;
  };
  std::string missing = (dir_ / "missing.h264").string();
  // clang-format off
  const Failure failures[] = {
      {"missing video", missing, kH264, 25, 0, 8000, nullptr, "old.mp4", KM_FFMPEG_EVIDEO,
       "cannot open video input " + missing + ": No such file or directory"},
      {"audio as video", Data("tone.ulaw"), kH264, 25, 0, 8000, nullptr, "old.mp4",
       KM_FFMPEG_EVIDEO, "no video stream"},
      {"program stream without video", Data("tone.alaw"), 0, 25, 0, 8000, nullptr, "old.mp4",
       KM_FFMPEG_EVIDEO, "no video stream"},
      {"zero frame rate", Data("video.h264"), kH264, 0, 0, 8000, nullptr, "old.mp4",
       KM_FFMPEG_EINVAL, "invalid frame rate 0"},
      {"NaN frame rate", Data("video.h264"), kH264, NAN, 0, 8000, nullptr, "old.mp4",
       KM_FFMPEG_EINVAL, "invalid frame rate nan"},
      {"unknown video codec", Data("video.h264"), 263, 25, 0, 8000, nullptr, "old.mp4",
       KM_FFMPEG_EINVAL, "unsupported video codec 263"},
      {"bad aspect", Data("video.h264"), kH264, 25, 0, 8000, "4:0", "old.mp4", KM_FFMPEG_EINVAL,
       "invalid aspect ratio \"4:0\""},
      {"bad sample rate", Data("video.h264"), kH264, 25, 1, 0, nullptr, "old.mp4",
       KM_FFMPEG_EAUDIO, "invalid audio sample rate 0"},
      {"missing output folder", Data("video.h264"), kH264, 25, 0, 8000, nullptr, "no/out.mp4",
       KM_FFMPEG_EOUTPUT, "cannot create output file: No such file or directory"},
  };
  // clang-format on
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.label);
    WriteFile(dir_ / "old.mp4", "older output");
    std::string out = (dir_ / f.output).string();
    int ret = Lib().rawToMp4(f.video.c_str(), f.codec, f.fps, Data("tone.ulaw").c_str(),
                             f.audioCodec, f.rate, 1, 0, f.aspect, out.c_str());
    EXPECT_EQ(ret, f.result);
    EXPECT_EQ(Lib().lastError(), f.message);
    EXPECT_EQ(ReadFile(dir_ / "old.mp4"), "older output");
    EXPECT_EQ(List(dir_), std::vector<std::string>{"old.mp4"});
  }
}

// A write that fails, in the header, in the media data (written straight
// from the packets, a megabyte at a time) or at the end, fails the
// conversion with the system's reason and leaves nothing; an older output
// stays. A file size limit, set in a child process, makes the writes fail.
TEST_F(MediaLibTest, AFailedWriteLeavesNothing) {
  std::string once = ReadFile(Data("video.h264"));
  std::string many;
  for (int i = 0; i < 60; i++) many += once;  // about 1.7 MB of video, 1.6 MB of MP4
  std::string video = (dir_ / "video.h264").string();
  WriteFile(video, many);
  std::string out = (dir_ / "old.mp4").string();
  auto convert = [&](rlim_t limit) {
    pid_t pid = fork();
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim = {limit, RLIM_INFINITY};
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(100);
      int ret = Lib().rawToMp4(video.c_str(), kH264, 25, Data("tone.alaw").c_str(), kAlaw, 8000, 1,
                               0, nullptr, out.c_str());
      bool tooLarge = std::string(Lib().lastError()) == "cannot write output: File too large";
      _exit(ret == KM_FFMPEG_EOUTPUT && tooLarge ? 0 : ret == KM_FFMPEG_OK ? 1 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  for (rlim_t limit : {rlim_t{100}, rlim_t{600 << 10}, rlim_t{1500 << 10}}) {
    SCOPED_TRACE(limit);
    WriteFile(out, "older output");
    EXPECT_EQ(convert(limit), 0) << "1: converted, 2: another failure";
    EXPECT_EQ(ReadFile(out), "older output");
    EXPECT_EQ(List(dir_), (std::vector<std::string>{"old.mp4", "video.h264"}));
  }
  EXPECT_EQ(convert(RLIM_INFINITY), 1);
}

// A video stream cut off in the middle of a frame converts the frames that
// are whole, and a damaged one passes through as it is.
TEST_F(MediaLibTest, TruncatedStreamConverts) {
  std::string bytes = ReadFile(Data("video.h264"));
  std::string cut = (dir_ / "cut.h264").string();
  WriteFile(cut, bytes.substr(0, bytes.size() * 3 / 4));
  std::string out = (dir_ / "out.mp4").string();
  ASSERT_EQ(Lib().rawToMp4(cut.c_str(), kH264, 25, nullptr, -1, 8000, 1, 0, nullptr, out.c_str()),
            KM_FFMPEG_VIDEO_ONLY)
      << Lib().lastError();
  Mp4Probe p = ProbeMp4(out);
  EXPECT_GT(p.VideoPackets, 25);
  EXPECT_LT(p.VideoPackets, 50);
  EXPECT_NEAR(p.VideoDuration, p.VideoPackets / 25.0, 1e-9);
}

// A run of 300 MiB of zeros after a frame's data (a hole in a sparse file)
// is stuffing: every frame converts, and the library's memory does not grow
// with the run.
TEST_F(MediaLibTest, LongRunOfZerosKeepsMemoryBounded) {
  std::string bytes = ReadFile(Data("video.h264"));
  size_t at = bytes.find(std::string("\0\0\0\1", 4), bytes.size() / 2);
  ASSERT_NE(at, std::string::npos);
  std::string video = (dir_ / "zeros.h264").string();
  {
    base::UniqueFd fd(open(video.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(write(fd.get(), bytes.data(), at), static_cast<ssize_t>(at));
    ASSERT_GE(lseek(fd.get(), off_t{300} << 20, SEEK_CUR), 0);
    ASSERT_EQ(write(fd.get(), bytes.data() + at, bytes.size() - at),
              static_cast<ssize_t>(bytes.size() - at));
  }

  struct rusage before;
  getrusage(RUSAGE_SELF, &before);
  std::string out = (dir_ / "out.mp4").string();
  ASSERT_EQ(Lib().rawToMp4(video.c_str(), kH264, 25, nullptr, -1, 8000, 1, 0, nullptr, out.c_str()),
            KM_FFMPEG_VIDEO_ONLY)
      << Lib().lastError();
  struct rusage after;
  getrusage(RUSAGE_SELF, &after);
  // The peak grows by a fixed amount whatever the run's length (about
  // 20 MB, 110 MB under the sanitizers); holding the run would add 300 MB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 200 << 10) << "kB more at the peak";
  Mp4Probe p = ProbeMp4(out);
  EXPECT_EQ(p.VideoPackets, 50);
  EXPECT_EQ(p.DecodedFrames, 50);
  EXPECT_EQ(p.DecodeErrors, 0);
}

// A stream whose key frames are lost (here: its IDR pictures left out)
// still converts: its parameter sets and slices describe it.
TEST_F(MediaLibTest, StreamWithoutKeyFramesConverts) {
  std::string bytes = ReadFile(Data("video.h264"));
  std::string kept;
  int dropped = 0;
  const std::string startCode("\0\0\1", 3);
  size_t at = bytes.find(startCode);
  while (at != std::string::npos) {
    size_t next = bytes.find(startCode, at + 3);
    std::string unit = bytes.substr(at + 3, next == std::string::npos ? next : next - at - 3);
    if ((unit[0] & 0x1F) == 5) {
      dropped++;
    } else {
      kept += std::string("\0\0\0\1", 4) + unit;
    }
    at = next;
  }
  ASSERT_GT(dropped, 0);
  std::string video = (dir_ / "nokey.h264").string();
  WriteFile(video, kept);
  std::string out = (dir_ / "out.mp4").string();
  ASSERT_EQ(Lib().rawToMp4(video.c_str(), kH264, 25, nullptr, -1, 8000, 1, 0, nullptr, out.c_str()),
            KM_FFMPEG_VIDEO_ONLY)
      << Lib().lastError();
  Mp4Probe p = ProbeMp4(out);
  EXPECT_EQ(p.Error, "");
  EXPECT_EQ(p.VideoPackets, 50 - dropped);
  EXPECT_EQ(p.Width, 320);
}

// Converting a file into itself fails and leaves the input as it was.
TEST_F(MediaLibTest, RefusesToWriteOverItsInput) {
  fs::path video = dir_ / "rec.mp4";
  fs::copy_file(Data("program.mpg"), video);
  std::string before = ReadFile(video);
  int ret = Lib().rawToMp4(video.c_str(), kProgramStream, 25, nullptr, -1, 8000, 1, 0, nullptr,
                           video.c_str());
  EXPECT_EQ(ret, KM_FFMPEG_EOUTPUT);
  EXPECT_STREQ(Lib().lastError(), "output file is an input file");
  EXPECT_EQ(ReadFile(video), before);
  EXPECT_EQ(List(dir_), std::vector<std::string>{"rec.mp4"});
}

// Output names up to the file system's longest (255 bytes) convert: the
// hidden temporary file beside the output has a longer name of its own, cut
// to fit.
TEST_F(MediaLibTest, ConvertsToOutputNamesOfTheLongestLength) {
  for (const auto& c : base::testing::LongNames({241, 255}, ".mp4")) {
    SCOPED_TRACE(c.label);
    std::string out = (dir_ / c.name).string();
    ASSERT_EQ(Lib().rawToMp4(Data("video.h264").c_str(), kH264, 25, Data("tone.alaw").c_str(),
                             kAlaw, 8000, 1, 0, nullptr, out.c_str()),
              KM_FFMPEG_OK)
        << Lib().lastError();
    EXPECT_EQ(ProbeMp4(out).VideoPackets, 50);
    EXPECT_EQ(List(dir_), std::vector<std::string>{c.name});
    fs::remove(out);
  }
}

// Paths are plain files even when they read like FFmpeg URLs: a relative
// "http:..." or "concat:..." path must not reach another protocol.
TEST_F(MediaLibTest, PathsThatLookLikeUrlsArePlainFiles) {
  fs::copy_file(Data("video.h264"), dir_ / "http:video.h264");
  fs::copy_file(Data("tone.alaw"), dir_ / "concat:tone.alaw");
  fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  int ret = Lib().rawToMp4("http:video.h264", kH264, 25, "concat:tone.alaw", kAlaw, 8000, 1, 0,
                           nullptr, "pipe:out.mp4");
  fs::current_path(cwd);
  ASSERT_EQ(ret, KM_FFMPEG_OK) << Lib().lastError();
  Mp4Probe p = ProbeMp4((dir_ / "pipe:out.mp4").string().insert(0, "file:"));
  EXPECT_EQ(p.VideoPackets, 50);
  EXPECT_EQ(p.AudioCodec, "aac");
}

// The number of write system calls the process has made so far (the kernel's
// I/O accounting); -1 where the kernel does not count them.
// A counter of /proc/self/io ("syscw:", "rchar:"), or -1.
long IoCounter(const std::string& name) {
  std::ifstream in("/proc/self/io");
  std::string key;
  long value = 0;
  while (in >> key >> value) {
    if (key == name) return value;
  }
  return -1;
}

long WriteCalls() { return IoCounter("syscw:"); }

// The MP4 goes out through the library's own buffer, a few system calls for
// the whole file (header, media data, index, the media data's size written
// back), not one for each of its packets (66, and 50 without audio). The
// sanitizers make a few writes of their own for each thread.
TEST_F(MediaLibTest, WritesTheFileInFewSystemCalls) {
  if (WriteCalls() < 0) GTEST_SKIP() << "no I/O accounting in /proc/self/io";
  for (int flags : {0, KM_FFMPEG_FASTSTART}) {
    SCOPED_TRACE(flags);
    std::string out = (dir_ / "out.mp4").string();
    long before = WriteCalls();
    int ret =
        flags ? Lib().remuxToMp4(Data("video.h264").c_str(), kH264, 25, flags, nullptr, out.c_str())
              : Lib().rawToMp4(Data("video.h264").c_str(), kH264, 25, Data("tone.alaw").c_str(),
                               kAlaw, 8000, 1, 0, nullptr, out.c_str());
    long writes = WriteCalls() - before;
    ASSERT_GE(ret, 0) << Lib().lastError();
    EXPECT_LE(writes, 16);
    Mp4Probe p = ProbeMp4(out);
    EXPECT_EQ(p.DecodedFrames, 50);
    EXPECT_EQ(p.DecodeErrors, 0);
    fs::remove(out);
  }
}

TEST_F(MediaLibTest, RemuxesVideoWithFastStart) {
  ASSERT_NE(Lib().remuxToMp4, nullptr);
  for (int flags : {0, KM_FFMPEG_FASTSTART}) {
    SCOPED_TRACE(flags);
    std::string out = (dir_ / "out.mp4").string();
    ASSERT_EQ(Lib().remuxToMp4(Data("video.h265").c_str(), kH265, 25, flags, "4:3", out.c_str()), 0)
        << Lib().lastError();
    std::string bytes = ReadFile(out);
    EXPECT_EQ(bytes.find("moov") < bytes.find("mdat"), flags == KM_FFMPEG_FASTSTART);
    Mp4Probe p = ProbeMp4(out);
    EXPECT_EQ(p.VideoTag, "hvc1");
    EXPECT_EQ(p.DecodedFrames, 50);
    EXPECT_EQ(p.Streams, 1);
  }
  EXPECT_EQ(
      Lib().remuxToMp4(Data("video.h265").c_str(), kH265, 25, 2, nullptr, (dir_ / "x.mp4").c_str()),
      KM_FFMPEG_EINVAL);
  EXPECT_STREQ(Lib().lastError(), "unknown remux flags 2");
}

// The interrupt check, asked to stop at its n-th call: each call also looks
// at the temporary file, which must be locked whenever it exists.
struct StopAt {
  int n = 0;
  int calls = 0;
  fs::path dir;
  int partsSeen = 0;
  int partsUnlocked = 0;

  static int check(void* opaque) {
    auto* self = static_cast<StopAt*>(opaque);
    for (const auto& e : fs::directory_iterator(self->dir)) {
      if (e.path().extension() != ".part") continue;
      self->partsSeen++;
      base::UniqueFd fd(open(e.path().c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.valid() && flock(fd.get(), LOCK_EX | LOCK_NB) == 0) self->partsUnlocked++;
    }
    return ++self->calls >= self->n ? 1 : 0;
  }
};

TEST_F(MediaLibTest, AnInterruptedConversionLeavesNothingAndItsPartIsLockedMeanwhile) {
  ASSERT_NE(Lib().convert, nullptr);
  // Several MiB of output, so that the check runs between writes too.
  std::string one = ReadFile(Data("video.h264")), many;
  for (int i = 0; i < 40; i++) many += one;
  const fs::path in = dir_ / "in";
  fs::create_directory(in);
  const std::string video = (in / "long.h264").string();
  WriteFile(video, many);
  const fs::path outDir = dir_ / "out";
  fs::create_directory(outDir);
  const std::string out = (outDir / "long.mp4").string();

  // Stops at each call in turn, up to the first n that lets it finish.
  int stopped = 0;
  StopAt stop;
  for (int n = 1;; n = n < 5 ? n + 1 : n * 7) {
    SCOPED_TRACE(n);
    stop.n = n;
    stop.calls = 0;
    stop.dir = outDir;
    km_ffmpeg_job job = Job(video, kH264, out);
    job.interrupt = &StopAt::check;
    job.opaque = &stop;
    const int ret = Lib().convert(&job);
    if (ret >= 0) break;
    EXPECT_EQ(ret, KM_FFMPEG_ECANCELED);
    EXPECT_STREQ(Lib().lastError(), "conversion cancelled");
    EXPECT_EQ(List(outDir), std::vector<std::string>{}) << "a partial file is left";
    stopped++;
    ASSERT_LT(n, 1000000) << stop.calls;
  }
  EXPECT_GT(stopped, 3) << "too few places where it stops";
  EXPECT_GT(stop.partsSeen, 0);
  EXPECT_EQ(stop.partsUnlocked, 0);
  EXPECT_EQ(ReadFile(video), many);
  EXPECT_EQ(ProbeMp4(out).DecodedFrames, 2000);
  // Without a check it runs to its end.
  fs::remove(out);
  km_ffmpeg_job job = Job(video, kH264, out);
  EXPECT_GE(Lib().convert(&job), 0);
  EXPECT_TRUE(fs::exists(out));
}

// Memory that runs out anywhere in a conversion, on any of its threads,
// fails it with "out of memory" and leaves nothing in the output's folder:
// each run makes one allocation fail, the n-th of the conversion, or every
// one from the n-th on.
TEST_F(MediaLibTest, OutOfMemoryFailsTheConversionAndLeavesNothing) {
  const fs::path outDir = dir_ / "out";
  fs::create_directory(outDir);
  const std::string out = (outDir / "out.mp4").string();
  const std::string video = Data("video.h264");
  const std::string audio = Data("tone.alaw");
  auto convert = [&] {
    return Lib().rawToMp4(video.c_str(), kH264, 25, audio.c_str(), kAlaw, 8000, 1, 1, "16:9",
                          out.c_str());
  };
  const long before = base::testing::Allocations();
  ASSERT_EQ(convert(), KM_FFMPEG_OK) << Lib().lastError();
  const long total = base::testing::Allocations() - before;
  ASSERT_GT(total, 50);
  fs::remove(out);
  int failed = 0;
  int runs = 0;
  for (long count : {1L, LONG_MAX}) {
    for (long n = 0; n < total * 9 / 10; n += std::max(1L, total / 40), runs++) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total) +
                   (count == 1 ? " fails" : " and all after it fail"));
      base::testing::FailAllocations(n, count);
      const int ret = convert();
      base::testing::FailAllocations(0, 0);
      if (ret >= 0) {
        fs::remove(out);
        continue;
      }
      failed++;
      EXPECT_EQ(ret, KM_FFMPEG_EINTERNAL);
      EXPECT_STREQ(Lib().lastError(), "out of memory");
      EXPECT_EQ(List(outDir), std::vector<std::string>{});
    }
  }
  // A few late allocations may be those of another thread's end.
  EXPECT_GT(failed, runs * 9 / 10);
  EXPECT_EQ(convert(), KM_FFMPEG_OK) << Lib().lastError();
}

// Frame times in microseconds: the first, then count more at step each.
std::vector<int64_t> Steps(std::vector<int64_t> times, int count, int64_t step) {
  for (int i = 0; i < count; i++) times.push_back(times.back() + step);
  return times;
}

TEST_F(MediaLibTest, RecordedVideoTimesPlaceEachFrame) {
  ASSERT_NE(Lib().convert, nullptr);
  // A one-frame stream, cut from the fixture.
  const std::string one = (dir_ / "one.h264").string();
  Shell("ffmpeg -nostdin -v error -i '" + Data("video.h264") + "' -frames:v 1 -c copy '" + one +
        "'");
  ASSERT_TRUE(fs::exists(one));
  const double tick = 1.0 / 90000;
  struct Case {
    const char* label;
    std::string video;
    std::vector<int64_t> timesUs;
    std::vector<double> expectPts;  // seconds, every packet
    double lastDuration;            // to the end of the video track
  } cases[] = {
      {"25 then 5 frames a second",
       Data("video.h264"),
       Steps(Steps({7000000}, 24, 40000), 25, 200000),
       {},
       0.2},
      // Held while the sound goes on, to its end at 2 s.
      {"one frame", one, {123456789}, {0}, 2.0},
      {"times that do not rise",
       Data("video.h264"),
       Steps({0, 40000, 40000, 20000, 160000}, 45, 40000),
       {0, 0.04, 0.04 + tick, 0.04 + 2 * tick, 0.16},
       0.04},
      {"fewer times than frames", Data("video.h264"), Steps({0}, 9, 100000), {}, 0.04},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Where each frame must be: the times from the first on, then 1/25 s
    // steps after the last.
    std::vector<double> expect = c.expectPts;
    if (expect.empty()) {
      for (size_t n = 0; n < 50; n++) {
        double at = n < c.timesUs.size()
                        ? static_cast<double>(c.timesUs[n] - c.timesUs[0]) / 1e6
                        : static_cast<double>(c.timesUs.back() - c.timesUs[0]) / 1e6 +
                              static_cast<double>(n + 1 - c.timesUs.size()) / 25;
        expect.push_back(at);
      }
    }
    std::string out = (dir_ / "out.mp4").string();
    const std::string tone = Data("tone.ulaw");
    km_ffmpeg_job job = Job(c.video, kH264, out);
    job.audio_path = tone.c_str();
    job.audio_codec = kMulaw;
    job.video_times_us = c.timesUs.data();
    job.video_time_count = c.timesUs.size();
    ASSERT_EQ(Lib().convert(&job), KM_FFMPEG_OK) << Lib().lastError();
    std::vector<testing::ProbedPacket> video = testing::FfprobePackets(out, "v");
    ASSERT_EQ(video.size(), c.video == one ? 1u : 50u);
    ASSERT_GE(video.size(), expect.size());
    for (size_t n = 0; n < expect.size(); n++) {
      EXPECT_NEAR(video[n].Pts, expect[n], 2e-5) << "frame " << n;
    }
    double trackStart = 0;
    double trackDuration = 0;
    const std::string track = Shell(
        "ffprobe -v error -select_streams v -show_entries stream=start_time,duration -of csv=p=0 "
        "'" +
        out + "'");
    ASSERT_EQ(std::sscanf(track.c_str(), "%lf,%lf", &trackStart, &trackDuration), 2) << track;
    EXPECT_NEAR(trackStart + trackDuration - video.back().Pts, c.lastDuration, 2e-5);
    // The audio starts at 0, as recorded.
    EXPECT_EQ(Shell("ffprobe -v error -select_streams a -show_entries stream=start_time -of "
                    "csv=p=0 '" +
                    out + "'"),
              "0.000000\n");
    Mp4Probe p = ProbeMp4(out);
    EXPECT_EQ(p.DecodeErrors, 0);
    EXPECT_EQ(p.DecodedFrames, static_cast<int>(video.size()));
    fs::remove(out);
  }
}

// A program stream with recorded times: its frames where the times say, its
// own timestamps and audio start unused.
TEST_F(MediaLibTest, RecordedVideoTimesTimeAProgramStream) {
  ASSERT_NE(Lib().convert, nullptr);
  const std::vector<int64_t> times = Steps(Steps({0}, 9, 40000), 40, 500000);
  std::string out = (dir_ / "out.mp4").string();
  const std::string program = Data("program.mpg");
  const std::string tone = Data("tone.ulaw");
  km_ffmpeg_job job = Job(program, kProgramStream, out);
  job.audio_path = tone.c_str();
  job.audio_codec = kMulaw;
  job.video_times_us = times.data();
  job.video_time_count = times.size();
  ASSERT_EQ(Lib().convert(&job), KM_FFMPEG_OK) << Lib().lastError();
  std::vector<testing::ProbedPacket> video = testing::FfprobePackets(out, "v");
  ASSERT_EQ(video.size(), 50u);
  EXPECT_NEAR(video[0].Pts, 0, 2e-5);
  EXPECT_NEAR(video[9].Pts, 0.36, 2e-5);
  EXPECT_NEAR(video[49].Pts, 0.36 + 20, 2e-5);
  Mp4Probe p = ProbeMp4(out);
  EXPECT_EQ(p.DecodeErrors, 0);
  // The whole tone, from its first sample.
  EXPECT_NEAR(p.AudioDuration, 2.0, 0.002);
}

// The MD5 of each decoded picture of a file's video, in order.
std::vector<std::string> PictureHashes(const std::string& path) {
  std::istringstream lines(
      Shell("ffmpeg -nostdin -v error -i '" + path + "' -map 0:v -f framemd5 -"));
  std::vector<std::string> hashes;
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    hashes.push_back(line.substr(line.rfind(',') + 1));
  }
  return hashes;
}

// The end of the MP4's video or audio track ("v" or "a"), in seconds: its
// start plus its duration.
double TrackEnd(const std::string& mp4, const char* stream) {
  const std::string text =
      Shell(std::string("ffprobe -v error -select_streams ") + stream +
            " -show_entries stream=start_time,duration -of csv=p=0 '" + mp4 + "'");
  double start = 0;
  double duration = 0;
  if (std::sscanf(text.c_str(), "%lf,%lf", &start, &duration) != 2) return -1;
  return start + duration;
}

// The elementary stream laid in a file as a recording holds it: in ranges
// of the sizes given in turn, between bytes of other data (full of start
// codes, which must not be read) of the gap sizes given in turn.
struct Laid {
  std::string file;
  std::vector<km_ffmpeg_range> ranges;
};
Laid LayInRanges(const std::string& stream, const std::vector<int64_t>& sizes,
                 const std::vector<int64_t>& gaps) {
  Laid laid;
  size_t at = 0;
  for (size_t n = 0; at < stream.size(); n++) {
    for (int64_t g = 0; g < gaps[n % gaps.size()]; g++) laid.file.push_back(g % 4 == 2 ? 1 : 0);
    const size_t take = std::min(stream.size() - at, static_cast<size_t>(sizes[n % sizes.size()]));
    laid.ranges.push_back({static_cast<int64_t>(laid.file.size()), static_cast<int64_t>(take)});
    laid.file += stream.substr(at, take);
    at += take;
  }
  laid.file += std::string(100, '\0');
  return laid;
}

// The caller's reader of ranges (read_video_ranges) over an array, which
// fails from its call failAt on (0: never), counting its calls.
struct RangeSource {
  const std::vector<km_ffmpeg_range>* ranges = nullptr;
  int calls = 0;
  int failAt = 0;
  static int Read(void* opaque, size_t first, km_ffmpeg_range* out, size_t count) {
    auto* self = static_cast<RangeSource*>(opaque);
    if (++self->calls == self->failAt || (self->failAt > 0 && self->calls > self->failAt)) return 1;
    if (count == 0 || first + count > self->ranges->size()) return 1;
    std::copy_n(self->ranges->begin() + static_cast<ptrdiff_t>(first), count, out);
    return 0;
  }
  void Give(km_ffmpeg_job* job) {
    job->video_ranges = nullptr;
    job->video_range_count = ranges->size();
    job->read_video_ranges = &Read;
    job->opaque = this;
  }
};

// A job gives what the ten-argument call gives, byte for byte, the stream
// from a file or from byte ranges of another (of every size, crossing the
// blocks the library reads); and, with times, what a job of the file with
// the same times gives.
TEST_F(MediaLibTest, AJobConvertsAsTheTenArgumentCallDoes) {
  ASSERT_NE(Lib().convert, nullptr);
  const std::vector<int64_t> times = Steps(Steps({5000000}, 20, 40000), 30, 120000);
  struct Case {
    const char* label;
    const char* video;
    int codec;
    int repeat;  // the fixture this many times over
    std::vector<int64_t> sizes;
    std::vector<int64_t> gaps;
    bool timed;
  } cases[] = {
      {"H.264 from its file", "video.h264", kH264, 1, {}, {}, false},
      {"H.265 from its file, timed", "video.h265", kH265, 1, {}, {}, true},
      {"H.264 in ranges of every size",
       "video.h264",
       kH264,
       40,
       {1, 3, 4, 5, 1000, 4096, 70001, 300000, 600000, 17},
       {0, 12, 0, 40, 70000, 1},
       false},
      {"H.265 in ranges of every size, timed",
       "video.h265",
       kH265,
       40,
       {600001, 2, 16, 524288, 99, 5000},
       {8, 0, 65536, 65537, 3},
       true},
      {"H.264 in one range", "video.h264", kH264, 1, {1 << 30}, {77}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string stream;
    for (int i = 0; i < c.repeat; i++) stream += ReadFile(Data(c.video));
    const std::string split = (dir_ / "split").string();
    WriteFile(split, stream);
    const std::string audio = Data("tone.ulaw");
    // The ten-argument call on the split stream, or with times, a job of it.
    const std::string want = (dir_ / "want.mp4").string();
    if (c.timed) {
      km_ffmpeg_job job = Job(split, c.codec, want);
      job.audio_path = audio.c_str();
      job.audio_codec = kMulaw;
      job.aspect = "4:3";
      job.video_times_us = times.data();
      job.video_time_count = times.size();
      ASSERT_EQ(Lib().convert(&job), KM_FFMPEG_OK) << Lib().lastError();
    } else {
      ASSERT_EQ(Lib().rawToMp4(split.c_str(), c.codec, 25, audio.c_str(), kMulaw, 8000, 1, 0, "4:3",
                               want.c_str()),
                KM_FFMPEG_OK)
          << Lib().lastError();
    }
    // The job, on ranges of a recording when there are sizes.
    Laid laid;
    std::string recording = split;
    if (!c.sizes.empty()) {
      laid = LayInRanges(stream, c.sizes, c.gaps);
      recording = (dir_ / "recording").string();
      WriteFile(recording, laid.file);
    }
    const std::string out = (dir_ / "out.mp4").string();
    km_ffmpeg_job job = Job(recording, c.codec, out);
    job.video_ranges = laid.ranges.data();
    job.video_range_count = laid.ranges.size();
    job.audio_path = audio.c_str();
    job.audio_codec = kMulaw;
    job.aspect = "4:3";
    if (c.timed) {
      job.video_times_us = times.data();
      job.video_time_count = times.size();
    }
    ASSERT_EQ(Lib().convert(&job), KM_FFMPEG_OK) << Lib().lastError();
    EXPECT_EQ(ReadFile(out), ReadFile(want));
    EXPECT_EQ(ProbeMp4(out).DecodeErrors, 0);
    fs::remove(out);
    if (!c.sizes.empty()) {
      // The same ranges from the caller's reader; then a reader that fails
      // at its last call, with the copy under way, which leaves nothing.
      RangeSource source{&laid.ranges};
      source.Give(&job);
      ASSERT_EQ(Lib().convert(&job), KM_FFMPEG_OK) << Lib().lastError();
      EXPECT_EQ(ReadFile(out), ReadFile(want));
      fs::remove(out);
      RangeSource failing{&laid.ranges, 0, source.calls};
      failing.Give(&job);
      EXPECT_EQ(Lib().convert(&job), KM_FFMPEG_EVIDEO);
      EXPECT_THAT(Lib().lastError(), HasSubstr("its video ranges cannot be read"));
      EXPECT_FALSE(fs::exists(out));
      EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3)
          << "only the inputs and the wanted MP4 are left";
    }
    fs::remove(want);
    fs::remove(split);
    if (!c.sizes.empty()) fs::remove(recording);
  }
}

// What a job refuses, and how it fails, leaving nothing; an older caller's
// smaller job is taken with the fields it has.
TEST_F(MediaLibTest, AJobFailsClearlyAndTakesTheFieldsItsCallerKnows) {
  ASSERT_NE(Lib().convert, nullptr);
  const std::string stream = ReadFile(Data("video.h264"));
  const std::string recording = (dir_ / "rec.bin").string();
  WriteFile(recording, "header" + stream);
  const auto size = static_cast<int64_t>(stream.size());
  const std::vector<int64_t> times = Steps({0}, 49, 100000);
  const std::string out = (dir_ / "out.mp4").string();
  const km_ffmpeg_range whole[] = {{6, size}};
  const km_ffmpeg_range beyond[] = {{6, size / 2}, {6 + size / 2, size}};
  const km_ffmpeg_range negative[] = {{-1, 10}};
  const std::vector<int64_t> farTimes = {0, 40000, KM_FFMPEG_MAX_TIME_US + 1};
  const std::vector<int64_t> farBack = {KM_FFMPEG_MAX_TIME_US, 0, -1};
  const std::vector<km_ffmpeg_range> beyondRead(std::begin(beyond), std::end(beyond));
  const std::vector<km_ffmpeg_range> negativeRead(std::begin(negative), std::end(negative));
  RangeSource readBeyond{&beyondRead};
  RangeSource readNegative{&negativeRead};
  RangeSource readNothing{&beyondRead, 0, 1};
  const std::string beyondTheEnd = recording + ": video range 1 (" + std::to_string(size) +
                                   " bytes at " + std::to_string(6 + size / 2) +
                                   ") lies beyond the end of the file";
  // A named pipe without a writer: an open that waits would wait for ever.
  const std::string pipe = (dir_ / "pipe").string();
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string notRegular = "cannot open video input " + pipe + ": not a regular file";
  // An interrupt that asks to stop from its third call on, for a while.
  static int calls;
  calls = 0;
  struct Case {
    const char* label;
    std::function<void(km_ffmpeg_job*)> change;
    int result;
    std::string message;  // a part of it
  } cases[] = {
      {"a range beyond the end of the file",
       [&](km_ffmpeg_job* j) {
         j->video_ranges = beyond;
         j->video_range_count = 2;
       },
       KM_FFMPEG_EVIDEO, beyondTheEnd},
      {"a negative range",
       [&](km_ffmpeg_job* j) {
         j->video_ranges = negative;
         j->video_range_count = 1;
       },
       KM_FFMPEG_EINVAL, "invalid video range 0"},
      {"ranges counted but not given", [&](km_ffmpeg_job* j) { j->video_ranges = nullptr; },
       KM_FFMPEG_EINVAL, "job without the ranges or times it counts"},
      {"a range read beyond the end of the file", [&](km_ffmpeg_job* j) { readBeyond.Give(j); },
       KM_FFMPEG_EVIDEO, beyondTheEnd},
      {"a negative range read", [&](km_ffmpeg_job* j) { readNegative.Give(j); }, KM_FFMPEG_EINVAL,
       "invalid video range 0"},
      {"a reader of ranges that fails", [&](km_ffmpeg_job* j) { readNothing.Give(j); },
       KM_FFMPEG_EVIDEO, "its video ranges cannot be read"},
      {"a program stream's range beyond the end of the file",
       [&](km_ffmpeg_job* j) {
         j->video_ranges = beyond;
         j->video_range_count = 2;
         j->video_codec = kProgramStream;
       },
       KM_FFMPEG_EVIDEO, beyondTheEnd},
      {"a program stream's negative range",
       [&](km_ffmpeg_job* j) {
         j->video_ranges = negative;
         j->video_range_count = 1;
         j->video_codec = kProgramStream;
       },
       KM_FFMPEG_EINVAL, "invalid video range 0"},
      // A count past the bound is refused before a range is read: its
      // bytes would reach past any array.
      {"more ranges than the bound",
       [&](km_ffmpeg_job* j) { j->video_range_count = KM_FFMPEG_MAX_VIDEO_RANGES + 1; },
       KM_FFMPEG_EINVAL, "too many video ranges"},
      {"ranges whose bytes overflow", [&](km_ffmpeg_job* j) { j->video_range_count = SIZE_MAX; },
       KM_FFMPEG_EINVAL, "too many video ranges"},
      {"more times than the bound",
       [&](km_ffmpeg_job* j) {
         j->video_times_us = times.data();
         j->video_time_count = KM_FFMPEG_MAX_VIDEO_TIMES + 1;
       },
       KM_FFMPEG_EINVAL, "too many video times"},
      {"a time too far after the first",
       [&](km_ffmpeg_job* j) {
         j->video_times_us = farTimes.data();
         j->video_time_count = farTimes.size();
       },
       KM_FFMPEG_EINVAL, "video time 2 lies further than 1099511627776 us from the first"},
      {"a time too far before the first",
       [&](km_ffmpeg_job* j) {
         j->video_times_us = farBack.data();
         j->video_time_count = farBack.size();
       },
       KM_FFMPEG_EINVAL, "video time 2 lies further than"},
      // A device would be read for ever.
      {"a video input that is a device",
       [&](km_ffmpeg_job* j) {
         j->video_path = "/dev/zero";
         j->video_ranges = nullptr;
         j->video_range_count = 0;
       },
       KM_FFMPEG_EVIDEO, "cannot open video input /dev/zero: not a regular file"},
      {"an audio input that is a device",
       [&](km_ffmpeg_job* j) {
         j->audio_path = "/dev/zero";
         j->audio_codec = KM_FFMPEG_AUDIO_ALAW;
       },
       KM_FFMPEG_EAUDIO, "cannot open audio input /dev/zero: not a regular file"},
      {"a video input that is a named pipe, in ranges",
       [&](km_ffmpeg_job* j) { j->video_path = pipe.c_str(); }, KM_FFMPEG_EVIDEO, notRegular},
      {"a video input that is a named pipe",
       [&](km_ffmpeg_job* j) {
         j->video_path = pipe.c_str();
         j->video_ranges = nullptr;
         j->video_range_count = 0;
       },
       KM_FFMPEG_EVIDEO, notRegular},
      {"a program stream that is a named pipe",
       [&](km_ffmpeg_job* j) {
         j->video_path = pipe.c_str();
         j->video_codec = kProgramStream;
         j->video_ranges = nullptr;
         j->video_range_count = 0;
       },
       KM_FFMPEG_EVIDEO, notRegular},
      {"an audio input that is a named pipe",
       [&](km_ffmpeg_job* j) {
         j->audio_path = pipe.c_str();
         j->audio_codec = KM_FFMPEG_AUDIO_ALAW;
       },
       KM_FFMPEG_EAUDIO, "cannot open audio input " + pipe + ": not a regular file"},
      // Only 0 means "not given".
      {"a video descriptor of -1", [&](km_ffmpeg_job* j) { j->video_fd = -1; }, KM_FFMPEG_EINVAL,
       "invalid video_fd"},
      {"a video descriptor of INT_MIN", [&](km_ffmpeg_job* j) { j->video_fd = INT_MIN; },
       KM_FFMPEG_EINVAL, "invalid video_fd"},
      {"a folder descriptor of -1", [&](km_ffmpeg_job* j) { j->output_dir_fd = -1; },
       KM_FFMPEG_EINVAL, "invalid output_dir_fd"},
      // A placing that says it put the file in place but did not would
      // leave the partial file behind, or no MP4 at all.
      {"a placing that leaves the file",
       [&](km_ffmpeg_job* j) { j->place = [](void*, const char*, const char*) { return 0; }; },
       KM_FFMPEG_EOUTPUT, "cannot write output: the finished file was not put in place"},
      {"a placing that puts another file at the partial's name",
       [&](km_ffmpeg_job* j) {
         j->place = [](void*, const char* partial, const char*) {
           unlink(partial);
           WriteFile(partial, "junk");
           return 0;
         };
       },
       KM_FFMPEG_EOUTPUT, "cannot write output: the finished file was not put in place"},
      {"a placing that removes the file",
       [&](km_ffmpeg_job* j) {
         j->place = [](void*, const char* partial, const char*) { return unlink(partial); };
       },
       KM_FFMPEG_EOUTPUT, "cannot write output: the finished file was not put in place"},
      // A stop holds, whatever the check says later.
      {"stopped for a few calls only",
       [&](km_ffmpeg_job* j) {
         j->interrupt = [](void*) { return ++calls >= 3 && calls < 6 ? 1 : 0; };
       },
       KM_FFMPEG_ECANCELED, "cancelled"},
      {"a job too small for its output path",
       [&](km_ffmpeg_job* j) { j->size = offsetof(km_ffmpeg_job, output_path); }, KM_FFMPEG_EINVAL,
       "job of an unknown size"},
      {"stopped by its interrupt check",
       [&](km_ffmpeg_job* j) { j->interrupt = [](void*) { return 1; }; }, KM_FFMPEG_ECANCELED,
       "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    km_ffmpeg_job job = Job(recording, kH264, out);
    job.video_ranges = whole;
    job.video_range_count = 1;
    c.change(&job);
    EXPECT_EQ(Lib().convert(&job), c.result);
    EXPECT_THAT(Lib().lastError(), HasSubstr(c.message));
    EXPECT_EQ(List(dir_), (std::vector<std::string>{"pipe", "rec.bin"}));
  }
  // The ten-argument call opens its inputs the same way.
  for (int codec : {kH264, kProgramStream}) {
    EXPECT_EQ(
        Lib().rawToMp4(pipe.c_str(), codec, 25, nullptr, -1, 8000, 1, 0, nullptr, out.c_str()),
        KM_FFMPEG_EVIDEO);
    EXPECT_EQ(Lib().lastError(), notRegular);
  }
  fs::remove(pipe);

  // An older caller's job ends before the times: what lies beyond its size
  // is not read.
  const std::string plain = (dir_ / "plain.mp4").string();
  km_ffmpeg_job job = Job(recording, kH264, plain);
  job.video_ranges = whole;
  job.video_range_count = 1;
  ASSERT_EQ(Lib().convert(&job), KM_FFMPEG_VIDEO_ONLY) << Lib().lastError();
  job.output_path = out.c_str();
  job.video_times_us = times.data();
  job.video_time_count = times.size();
  job.size = offsetof(km_ffmpeg_job, video_times_us);
  ASSERT_EQ(Lib().convert(&job), KM_FFMPEG_VIDEO_ONLY) << Lib().lastError();
  EXPECT_EQ(ReadFile(out), ReadFile(plain));

  // The job's placing puts the file in place, with the job's opaque.
  struct Placed {
    std::string partial;
    std::string final;
  } placed;
  job.size = sizeof job;
  job.video_times_us = nullptr;
  job.video_time_count = 0;
  job.opaque = &placed;
  job.place = [](void* opaque, const char* partial, const char* output) {
    auto* p = static_cast<Placed*>(opaque);
    p->partial = partial;
    p->final = std::string(output) + ".placed";
    return rename(partial, p->final.c_str()) == 0 ? 0 : errno;
  };
  ASSERT_EQ(Lib().convert(&job), KM_FFMPEG_VIDEO_ONLY) << Lib().lastError();
  EXPECT_THAT(placed.partial, HasSubstr(".part"));
  EXPECT_EQ(ReadFile(placed.final), ReadFile(plain));
}

// A job with descriptors reads the file its caller has open and makes the
// MP4 in the folder its caller holds, whatever their paths name by then:
// byte for byte the MP4 of the file as it was, its descriptor's offset left
// where it stood.
TEST_F(MediaLibTest, AJobReadsAndWritesThroughItsCallersDescriptors) {
  ASSERT_NE(Lib().convert, nullptr);
  const std::string stream = ReadFile(Data("video.h264"));
  const std::string recording = (dir_ / "rec.bin").string();
  const std::string bare = (dir_ / "bare.h264").string();
  WriteFile(recording, "header" + stream);
  WriteFile(bare, stream);
  const km_ffmpeg_range whole[] = {{6, static_cast<int64_t>(stream.size())}};
  const std::string plain = (dir_ / "plain.mp4").string();
  km_ffmpeg_job job = Job(recording, kH264, plain);
  job.video_ranges = whole;
  job.video_range_count = 1;
  ASSERT_EQ(Lib().convert(&job), KM_FFMPEG_VIDEO_ONLY) << Lib().lastError();
  const std::string want = ReadFile(plain);

  fs::create_directory(dir_ / "out");
  base::UniqueFd folder(open((dir_ / "out").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  fs::rename(dir_ / "out", dir_ / "moved");
  struct Case {
    const char* label;
    std::string path;
    bool ranges;
  } cases[] = {
      {"ranges of the file", recording, true},
      {"the whole file", bare, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::UniqueFd fd(open(c.path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(lseek(fd.get(), 3, SEEK_SET), 3);
    // Another file takes the recording's name, as a copy or a file manager
    // puts one there.
    WriteFile(c.path + ".new", "another file");
    fs::rename(c.path + ".new", c.path);
    const std::string out = (dir_ / "out" / "o.mp4").string();
    km_ffmpeg_job j = Job(c.path, kH264, out);
    if (c.ranges) {
      j.video_ranges = whole;
      j.video_range_count = 1;
    }
    j.video_fd = fd.get();
    j.output_dir_fd = folder.get();
    ASSERT_EQ(Lib().convert(&j), KM_FFMPEG_VIDEO_ONLY) << Lib().lastError();
    EXPECT_EQ(List(dir_ / "moved"), std::vector<std::string>{"o.mp4"});
    EXPECT_EQ(ReadFile((dir_ / "moved" / "o.mp4").string()), want);
    fs::remove(dir_ / "moved" / "o.mp4");
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 3);
    EXPECT_EQ(ReadFile(c.path), "another file");
  }
}

// A program stream cut short inside a picture (a recorder that lost power
// while it wrote), given as ranges of the whole recording, converts to the
// MP4 of a file that holds exactly the ranges' bytes, byte for byte, timed
// by its own timestamps or by recorded times: in one range from the start,
// or in pieces between other parts of the recording, which must not be
// read (packs of video, and audio that starts later than the stream's own).
TEST_F(MediaLibTest, AProgramStreamInRangesConvertsAsAFileOfItsBytes) {
  ASSERT_NE(Lib().convert, nullptr);
  const std::string recording = ReadFile(Data("program.mpg"));
  // The pack at 24576 holds audio from 2.45 s on, the recording's own from
  // 1.37 s.
  constexpr size_t kOtherPart = 24576;
  const std::vector<int64_t> times = Steps(Steps({3000000}, 20, 40000), 29, 80000);
  const std::string audio = Data("tone.ulaw");
  const std::string cutFile = (dir_ / "cut.mpg").string();
  const std::string rangesFile = (dir_ / "recording.mpg").string();
  const std::string want = (dir_ / "want.mp4").string();
  const std::string out = (dir_ / "out.mp4").string();
  struct Layout {
    const char* label;
    std::vector<size_t> pieces;  // empty: one range from the start
  } layouts[] = {{"in one range", {}}, {"in pieces", {1, 2047, 2048, 3000, 100000}}};
  for (size_t cut : {9000, 20001, 36000}) {
    const std::string kept = recording.substr(0, cut);
    WriteFile(cutFile, kept);
    for (const Layout& layout : layouts) {
      for (bool timed : {false, true}) {
        SCOPED_TRACE(std::to_string(cut) + " bytes " + layout.label + (timed ? ", timed" : ""));
        std::string file = recording;
        std::vector<km_ffmpeg_range> ranges = {{0, static_cast<int64_t>(cut)}};
        if (!layout.pieces.empty()) {
          file.clear();
          ranges.clear();
          for (size_t at = 0, n = 0; at < cut; n++) {
            file += recording.substr(kOtherPart, 2000 + n % 3 * 1000);
            const size_t take = std::min(cut - at, layout.pieces[n % layout.pieces.size()]);
            ranges.push_back({static_cast<int64_t>(file.size()), static_cast<int64_t>(take)});
            file += kept.substr(at, take);
            at += take;
          }
          file += recording;
        }
        WriteFile(rangesFile, file);
        km_ffmpeg_job job = Job(cutFile, kProgramStream, want);
        job.audio_path = audio.c_str();
        job.audio_codec = kMulaw;
        if (timed) {
          job.video_times_us = times.data();
          job.video_time_count = times.size();
        }
        ASSERT_EQ(Lib().convert(&job), KM_FFMPEG_OK) << Lib().lastError();
        job.video_path = rangesFile.c_str();
        job.video_ranges = ranges.data();
        job.video_range_count = ranges.size();
        job.output_path = out.c_str();
        ASSERT_EQ(Lib().convert(&job), KM_FFMPEG_OK) << Lib().lastError();
        const std::string got = ReadFile(out);
        const std::string expected = ReadFile(want);
        EXPECT_TRUE(got == expected)
            << "an MP4 of " << got.size() << " bytes, the cut file's of " << expected.size();
        fs::remove(out);
        fs::remove(want);
      }
    }
  }
}

// A picture missing for hours while the sound goes on: its last frame is
// held for all that time, however long (an MP4 sample holds 2^31 ticks,
// under seven hours on the 90 kHz clock).
TEST_F(MediaLibTest, AFrameHeldForHoursOrDaysConverts) {
  const std::string four = (dir_ / "four.h264").string();
  Shell("ffmpeg -nostdin -v error -i '" + Data("video.h264") + "' -frames:v 4 -c copy '" + four +
        "'");
  ASSERT_TRUE(fs::exists(four));
  constexpr int64_t kHour = int64_t{3600} * 1000000;
  for (int64_t gap : {7 * kHour, 24 * kHour, 12 * 24 * kHour}) {
    SCOPED_TRACE(gap / kHour);
    const std::vector<int64_t> times = {1000000, 1040000, 1040000 + gap, 1080000 + gap};
    const std::string out = (dir_ / "out.mp4").string();
    km_ffmpeg_job job = Job(four, kH264, out);
    job.video_times_us = times.data();
    job.video_time_count = times.size();
    ASSERT_EQ(Lib().convert(&job), KM_FFMPEG_VIDEO_ONLY) << Lib().lastError();
    std::vector<testing::ProbedPacket> video = testing::FfprobePackets(out, "v");
    ASSERT_EQ(video.size(), 4u);
    const double held = static_cast<double>(gap) / 1e6;
    // Within a millisecond, the coarsest clock taken.
    EXPECT_NEAR(video[1].Pts, 0.04, 1e-3);
    EXPECT_NEAR(video[2].Pts, 0.04 + held, 1e-3);
    EXPECT_NEAR(video[3].Pts, 0.08 + held, 1e-3);
    EXPECT_NEAR(TrackEnd(out, "v"), 0.12 + held, 1e-3);
    EXPECT_EQ(ProbeMp4(out).DecodeErrors, 0);
    fs::remove(out);
  }
}

// Sound that goes on after the last picture: the last frame is held to the
// sound's end, with times or without; sound that ends with the picture
// leaves it as it is.
TEST_F(MediaLibTest, TheLastFrameIsHeldWhileTheSoundGoesOn) {
  const std::string ten = (dir_ / "ten.h264").string();
  Shell("ffmpeg -nostdin -v error -i '" + Data("video.h264") + "' -frames:v 10 -c copy '" + ten +
        "'");
  ASSERT_TRUE(fs::exists(ten));
  const std::vector<int64_t> times = Steps({0}, 9, 40000);
  struct Case {
    const char* label;
    const std::string video;
    const std::vector<int64_t>* times;
    double videoEnd;
  } cases[] = {
      {"ten frames, two seconds of sound", ten, nullptr, 2.0},
      {"ten timed frames, two seconds of sound", ten, &times, 2.0},
      {"fifty frames with their two seconds", Data("video.h264"), nullptr, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string out = (dir_ / "out.mp4").string();
    const std::string audio = Data("tone.ulaw");
    km_ffmpeg_job job = Job(c.video, kH264, out);
    job.audio_path = audio.c_str();
    job.audio_codec = kMulaw;
    if (c.times) {
      job.video_times_us = c.times->data();
      job.video_time_count = c.times->size();
    }
    ASSERT_EQ(Lib().convert(&job), KM_FFMPEG_OK) << Lib().lastError();
    EXPECT_NEAR(TrackEnd(out, "v"), c.videoEnd, 1e-6);
    EXPECT_NEAR(TrackEnd(out, "v"), TrackEnd(out, "a"), 0.04);
    Mp4Probe p = ProbeMp4(out);
    EXPECT_EQ(p.DecodeErrors, 0);
    EXPECT_EQ(p.DecodedFrames, c.video == ten ? 10 : 50);
    fs::remove(out);
  }
}

// A picture of 13 MB, its NAL unit more than three of the library's read
// blocks long (a 4K lossless picture of noise): the MP4 holds every byte,
// so its picture decodes to that of the recording.
TEST_F(MediaLibTest, LargePicturesDecodeToTheRecordingsPictures) {
  const std::string video = (dir_ / "4k.h264").string();
  ASSERT_EQ(Shell("ffmpeg -nostdin -v error -f lavfi -i "
                  "\"nullsrc=s=3840x2160:r=25,geq=lum='random(1)*255':cb=128:cr=128\" "
                  "-frames:v 1 -c:v libx264 -preset ultrafast -qp 0 -g 1 '" +
                  video + "'"),
            "");
  ASSERT_GT(fs::file_size(video), 12u << 20);
  const std::string out = (dir_ / "4k.mp4").string();
  ASSERT_EQ(Lib().rawToMp4(video.c_str(), kH264, 25, nullptr, -1, 8000, 1, 0, nullptr, out.c_str()),
            KM_FFMPEG_VIDEO_ONLY)
      << Lib().lastError();
  std::vector<std::string> want = PictureHashes(video);
  ASSERT_EQ(want.size(), 1u);
  EXPECT_EQ(PictureHashes(out), want);
}

// Parameter sets that the decoder refuses are left out of the sample
// description: FFmpeg's MP4 muxer parsed them at the end of the file, and
// on a second SPS that ends in its reference picture sets (bad-sps.h265,
// made by testdata/make-bad-sps.py) it ran for minutes.
TEST_F(MediaLibTest, ParameterSetsTheDecoderRefusesAreLeftOut) {
  const std::string out = (dir_ / "out.mp4").string();
  ASSERT_EQ(Lib().rawToMp4(Data("bad-sps.h265").c_str(), kH265, 25, nullptr, -1, 8000, 1, 0,
                           nullptr, out.c_str()),
            KM_FFMPEG_VIDEO_ONLY)
      << Lib().lastError();
  Mp4Probe p = ProbeMp4(out);
  EXPECT_EQ(p.ConfigSps, 1);
  EXPECT_EQ(p.DecodedFrames, 1);
  EXPECT_EQ(p.DecodeErrors, 0);
}

// An SPS whose reference picture sets the muxer's own parser reads on past
// their end (slow-trailer.h265, 361 bytes, and slow-trailer-2.h265, whose
// chroma format 259 the parser takes as 3, both found by fuzzing) is left
// out of the sample description: the muxer spent minutes on it in the
// trailer, where no interrupt is asked, so that neither the conversion
// ended nor a stop stopped it. Each run is a child of its own, killed when
// it is late.
TEST_F(MediaLibTest, HostileParameterSetsHoldNeitherTheConversionNorAStop) {
  ASSERT_NE(Lib().convert, nullptr);
  const fs::path outDir = dir_ / "out";
  fs::create_directory(outDir);
  const std::string out = (outDir / "out.mp4").string();
  struct Row {
    const char* label;
    int stopAt;  // the interrupt's call that asks to stop; 0: none
    int result;
    std::vector<std::string> left;
  };
  const Row rows[] = {
      {"to its end", 0, KM_FFMPEG_VIDEO_ONLY, {"out.mp4"}},
      {"stopped", 3, KM_FFMPEG_ECANCELED, {}},
  };
  for (const char* name : {"slow-trailer.h265", "slow-trailer-2.h265"}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(name) + ", " + row.label);
      const std::string video = Data(name);
      fs::remove(out);
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        StopAt stop;
        stop.n = row.stopAt;
        stop.dir = outDir;
        km_ffmpeg_job job = Job(video, kH265, out);
        if (row.stopAt > 0) {
          job.interrupt = &StopAt::check;
          job.opaque = &stop;
        }
        _exit(Lib().convert(&job) == row.result ? 0 : 1);
      }
      int status = 0;
      // Far more than the tenth of a second it takes, far less than the
      // minutes it took.
      ASSERT_TRUE(
          base::testing::WaitForChild(pid, "the conversion", &status, std::chrono::seconds(20)));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another result";
      EXPECT_EQ(List(outDir), row.left);
      if (row.result >= 0) {
        EXPECT_GT(ProbeMp4(out).VideoPackets, 0);
      }
    }
  }
}

// Stages that write nothing for a long time poll the check too: a stream
// with 1 GiB without a start code after its first picture (a program stream
// with the same at its end), stopped early, is not read to its end first.
TEST_F(MediaLibTest, LongStretchesWithoutOutputPollTheInterrupt) {
  ASSERT_NE(Lib().convert, nullptr);
  if (IoCounter("rchar:") < 0) GTEST_SKIP() << "no I/O accounting in /proc/self/io";
  const fs::path outDir = dir_ / "out";
  fs::create_directory(outDir);
  const std::string out = (outDir / "out.mp4").string();
  const std::string audio = Data("tone.alaw");
  struct Input {
    const char* name;
    int codec;
    bool ranged;  // in one range of the whole file
  };
  for (Input input :
       {Input{"video.h264", kH264, false}, Input{"program.mpg", kProgramStream, false},
        Input{"program.mpg", kProgramStream, true}}) {
    SCOPED_TRACE(std::string(input.name) + (input.ranged ? " in a range" : ""));
    // The zeros follow the first picture of the elementary stream, so that
    // the muxer waits for the next one meanwhile, and end the program
    // stream; in ranges, they follow its first pack, so that its probe
    // reads on into them.
    std::string bytes = ReadFile(Data(input.name));
    size_t cut = bytes.size();
    if (input.codec == kH264) cut = bytes.find(std::string("\0\0\1\x41", 4));
    if (input.ranged) cut = 2048;
    ASSERT_NE(cut, std::string::npos);
    const std::string video = (dir_ / input.name).string();
    WriteFile(video, bytes.substr(0, cut));
    fs::resize_file(video, cut + (1L << 30));  // zeros, without disk space
    std::ofstream(video, std::ios::binary | std::ios::app) << bytes.substr(cut);
    StopAt stop;
    stop.n = 5;
    stop.dir = outDir;
    const long before = IoCounter("rchar:");
    const km_ffmpeg_range range[] = {{0, static_cast<int64_t>(fs::file_size(video))}};
    km_ffmpeg_job job = Job(video, input.codec, out);
    if (input.ranged) {
      job.video_ranges = range;
      job.video_range_count = 1;
    }
    job.audio_path = audio.c_str();
    job.audio_codec = kAlaw;
    job.interrupt = &StopAt::check;
    job.opaque = &stop;
    const int ret = Lib().convert(&job);
    EXPECT_EQ(ret, KM_FFMPEG_ECANCELED) << Lib().lastError();
    EXPECT_LT(IoCounter("rchar:") - before, 256L << 20) << "bytes read";
    EXPECT_EQ(List(outDir), std::vector<std::string>{});
    fs::remove(video);
  }
}

// A job's placing puts the finished MP4 where it says, while its partial
// file is still locked; one that fails fails the conversion with the
// system's text and leaves nothing. Without one, the library's own rename
// puts it at the output path.
TEST_F(MediaLibTest, APlacingPutsTheFinishedFileInPlace) {
  ASSERT_NE(Lib().convert, nullptr);
  struct Place {
    int err = 0;  // returned instead of placing, when not 0
    std::string to;
    std::string temp, output;
    bool locked = false;
    static int place(void* opaque, const char* temp, const char* output) {
      auto* self = static_cast<Place*>(opaque);
      self->temp = temp;
      self->output = output;
      base::UniqueFd fd(open(temp, O_RDONLY | O_CLOEXEC));
      self->locked = fd.valid() && flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
      if (self->err != 0) return self->err;
      return rename(temp, self->to.c_str()) == 0 ? 0 : errno;
    }
  };
  const std::string out = (dir_ / "out.mp4").string();
  WriteFile(out, "older output");
  const std::string video = Data("video.h264");
  auto convert = [&](Place* p) {
    km_ffmpeg_job job = Job(video, kH264, out);
    if (p != nullptr) {
      job.place = &Place::place;
      job.opaque = p;
    }
    return Lib().convert(&job);
  };
  Place refuse;
  refuse.err = EEXIST;
  EXPECT_EQ(convert(&refuse), KM_FFMPEG_EOUTPUT);
  EXPECT_STREQ(Lib().lastError(), "cannot write output: File exists");
  EXPECT_EQ(refuse.output, out);
  EXPECT_EQ(fs::path(refuse.temp).parent_path(), dir_);
  EXPECT_TRUE(refuse.locked);
  EXPECT_EQ(List(dir_), std::vector<std::string>{"out.mp4"});
  EXPECT_EQ(ReadFile(out), "older output");

  Place elsewhere;
  elsewhere.to = (dir_ / "out (2).mp4").string();
  EXPECT_EQ(convert(&elsewhere), KM_FFMPEG_VIDEO_ONLY) << Lib().lastError();
  EXPECT_EQ(List(dir_), (std::vector<std::string>{"out (2).mp4", "out.mp4"}));
  EXPECT_EQ(ReadFile(out), "older output");
  EXPECT_EQ(ProbeMp4(elsewhere.to).VideoPackets, 50);

  EXPECT_EQ(convert(nullptr), KM_FFMPEG_VIDEO_ONLY) << Lib().lastError();
  EXPECT_EQ(ProbeMp4(out).VideoPackets, 50);
}

// Every descriptor the library opens is close-on-exec: a program another
// thread of its caller starts meanwhile (a file dialog) inherits none. The
// interrupt check looks at them while the conversion runs, the audio open.
TEST_F(MediaLibTest, EveryDescriptorOfAConversionIsCloseOnExec) {
  ASSERT_NE(Lib().convert, nullptr);
  struct Look {
    std::vector<int> before;
    std::vector<int> inherited;
    int looks = 0;
    // Those still open once the listing's own descriptor is closed.
    static std::vector<int> open() {
      std::vector<int> fds;
      for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        fds.push_back(std::stoi(e.path().filename().string()));
      }
      std::erase_if(fds, [](int fd) { return fcntl(fd, F_GETFD) < 0; });
      return fds;
    }
    static int check(void* opaque) {
      auto* self = static_cast<Look*>(opaque);
      self->looks++;
      for (int fd : open()) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC) &&
            std::find(self->before.begin(), self->before.end(), fd) == self->before.end() &&
            std::find(self->inherited.begin(), self->inherited.end(), fd) ==
                self->inherited.end()) {
          self->inherited.push_back(fd);
        }
      }
      return 0;
    }
  } look;
  look.before = Look::open();
  const std::string video = Data("video.h264");
  const std::string audio = Data("tone.alaw");
  const std::string out = (dir_ / "out.mp4").string();
  km_ffmpeg_job job = Job(video, kH264, out);
  job.audio_path = audio.c_str();
  job.audio_codec = kAlaw;
  job.interrupt = &Look::check;
  job.opaque = &look;
  ASSERT_EQ(Lib().convert(&job), KM_FFMPEG_OK) << Lib().lastError();
  EXPECT_GT(look.looks, 2);
  EXPECT_EQ(look.inherited, std::vector<int>{}) << "descriptors without FD_CLOEXEC";
}

// An output folder made read-only while the MP4 is written: neither the
// placing nor the removal of the finished file is allowed there, and the
// failure says where it was left. In a child that is not root (root may
// remove files from any folder).
TEST_F(MediaLibTest, AFinishedFileThatCannotBeRemovedIsNamed) {
  ASSERT_NE(Lib().convert, nullptr);
  const fs::path outDir = dir_ / "out";
  fs::create_directory(outDir);
  const uid_t nobody = 65534;
  if (geteuid() == 0) {
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chown(outDir.c_str(), nobody, nobody), 0);
  }
  const std::string out = (outDir / "out.mp4").string();
  const std::string video = Data("video.h264");
  // The child's result and its message come back through a pipe.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  base::UniqueFd readEnd(fds[0]);
  base::UniqueFd writeEnd(fds[1]);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(2);
    km_ffmpeg_job job = Job(video, kH264, out);
    job.opaque = const_cast<char*>(outDir.c_str());
    // The folder is made read-only, and the placing fails as it then must.
    job.place = [](void* folder, const char*, const char*) {
      return chmod(static_cast<const char*>(folder), 0555) == 0 ? EACCES : errno;
    };
    const int ret = Lib().convert(&job);
    const std::string result = std::to_string(ret) + " " + Lib().lastError();
    _exit(write(writeEnd.get(), result.data(), result.size()) == static_cast<ssize_t>(result.size())
              ? 0
              : 1);
  }
  writeEnd.reset();
  int status = 0;
  ASSERT_TRUE(base::testing::WaitForChild(pid, "the conversion", &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string result(4096, '\0');
  const ssize_t n = read(readEnd.get(), result.data(), result.size());
  result.resize(n > 0 ? static_cast<size_t>(n) : 0);
  const std::vector<std::string> left = List(outDir);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_THAT(left[0], StartsWith(".out.mp4."));
  EXPECT_EQ(result, std::to_string(KM_FFMPEG_EOUTPUT) +
                        " cannot write output: Permission denied; the finished MP4 is left at " +
                        (outDir / left[0]).string());
  chmod(outDir.c_str(), 0755);
}

// A full output folder (a full USB stick): the conversion fails with the
// system's text, leaving no partial file and an older MP4 as it was.
TEST_F(MediaLibTest, AFullOutputFolderFailsAndLeavesNothing) {
  ASSERT_NE(Lib().convert, nullptr);
  // A small file system of its own, mounted in a mount namespace of this
  // thread's own (the library's threads start in it), so that nothing of it
  // outlives the test's process.
  const fs::path full = dir_ / "full";
  fs::create_directory(full);
  if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    GTEST_SKIP() << "no mount namespace of its own: " << std::strerror(errno);
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", full.c_str(), "tmpfs", 0, "size=128k") != 0) {
    GTEST_SKIP() << "cannot mount a small file system: " << std::strerror(errno);
  }
  const std::string out = (full / "out.mp4").string();
  WriteFile(out, "older output");
  // Filled to the last block.
  {
    base::UniqueFd filler(open((full / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(filler.valid());
    const std::string block(4096, 'x');
    while (write(filler.get(), block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
  }
  const std::string video = Data("video.h264");
  km_ffmpeg_job job = Job(video, kH264, out);
  EXPECT_EQ(Lib().convert(&job), KM_FFMPEG_EOUTPUT);
  EXPECT_THAT(Lib().lastError(), HasSubstr("No space left on device"));
  EXPECT_EQ(List(full), (std::vector<std::string>{"filler", "out.mp4"}));
  EXPECT_EQ(ReadFile(out), "older output");
  EXPECT_EQ(umount2(full.c_str(), MNT_DETACH), 0);
}

TEST_F(MediaLibTest, VersionNamesLibavformat) {
  ASSERT_NE(Lib().version, nullptr);
  EXPECT_THAT(Lib().version(), StartsWith("kmffmpeg 1.0 (libavformat 59."));
}

}  // namespace
}  // namespace medialib
