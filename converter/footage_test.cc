// Footage as recorders leave it, end to end: recordings at an uneven frame
// rate, with audio that starts before or after the video, and cut short,
// converted with the real media library and checked with ffprobe and
// ffmpeg.
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.h"
#include "converter/converter.h"
#include "converter/testing/recordings.h"
#include "medialib/testing/mp4_probe.h"

namespace converter::testing {
namespace {

namespace fs = std::filesystem;
using base::testing::Shell;
using medialib::testing::FfprobeDurations;
using medialib::testing::FfprobePackets;

class FootageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("KMFFMPEG_PATH", KM_MEDIALIB_PATH, 1); }

  std::string Write(const std::string& name, const Bytes& data) {
    std::string path = (dir_ / name).string();
    base::Error err = WriteFile(path, data);
    EXPECT_FALSE(err) << err.Message();
    return path;
  }

  base::testing::TempDir folder_{"kmconverter-footage-", "/tmp"};
  fs::path dir_ = folder_.path();
};

// Decoding the whole file reports nothing.
std::string DecodeErrors(const std::string& mp4) {
  return Shell("ffmpeg -nostdin -v error -i '" + mp4 + "' -f null -");
}

TEST_F(FootageTest, UnevenFrameRatesKeepVideoAndAudioTogether) {
  struct Case {
    const char* label;
    int seconds;
    std::vector<int> framesPerSecond;
    bool keyFramesOnly;
  } cases[] = {
      {"25, 25, 24 frames a second for 120 s", 120, {25, 25, 24}, false},
      {"15, 14 frames a second, timestamps at key frames every 25, 600 s", 600, {15, 14}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto media = LoadMedia(Codec::H264, Law::ALaw, c.seconds);
    ASSERT_TRUE(media.ok()) << media.error().Message();
    KeepFramesOf(*media, c.seconds, c.framesPerSecond);
    XMeyeOptions options;
    options.framesPerSecond = c.framesPerSecond;
    options.timestampsAtKeyFramesOnly = c.keyFramesOnly;
    std::string input = Write("rec.h264", MakeXMeye(*media, options));
    std::string output = (dir_ / "rec.mp4").string();
    base::Error err = Convert(input, output, {});
    ASSERT_FALSE(err) << err.Message();
    medialib::testing::StreamDurations d = FfprobeDurations(output);
    EXPECT_NEAR(d.Audio, c.seconds, 0.05);
    EXPECT_NEAR(d.Video, d.Audio, 0.2);
    EXPECT_EQ(DecodeErrors(output), "");
  }
}

// A loud burst in the audio at the time of a picture that stands out (the
// only large one) plays with that picture, wherever the audio starts.
TEST_F(FootageTest, SoundPlaysWithThePictureItWasRecordedWith) {
  struct Case {
    const char* label;
    int64_t audioStartMs;  // against the first video frame
  } cases[] = {
      {"together", 0},
      {"audio 1 s before the video", -1000},
      {"audio half a second after the video", 500},
  };
  const size_t kFlash = 50;  // 2 s into the video
  const size_t kFrames = 125;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto media = LoadMedia(Codec::H264, Law::ALaw, 6);
    ASSERT_TRUE(media.ok()) << media.error().Message();
    media->frames.resize(kFrames);
    Bytes& flash = media->frames[kFlash].data;
    flash.insert(flash.end(), {0, 0, 1, 0x0C});  // filler data
    flash.insert(flash.end(), 20000, 0xFF);
    flash.push_back(0x80);
    // Both streams cover the same 5 s; the audio's part before the video is
    // extra.
    double audioSeconds = kFrames / media->fps - static_cast<double>(c.audioStartMs) / 1000;
    media->audio.resize(static_cast<size_t>(audioSeconds * 8000));
    double burstAt = kFlash / media->fps - static_cast<double>(c.audioStartMs) / 1000;
    auto burst = static_cast<size_t>(burstAt * 8000);
    for (size_t i = 0; i < 800; i++) media->audio[burst + i] = (i / 4) % 2 ? 0xAA : 0x2A;
    BVOptions options;
    options.audioStartMs = c.audioStartMs;
    std::string input = Write("rec.avi", MakeBV(*media, options));
    std::string output = (dir_ / "rec.mp4").string();
    base::Error err = Convert(input, output, {});
    ASSERT_FALSE(err) << err.Message();

    // The picture's time, from the largest video packet.
    double pictureAt = -1;
    long largest = 0;
    for (const auto& packet : FfprobePackets(output, "v")) {
      if (packet.Size > largest) largest = packet.Size, pictureAt = packet.Pts;
    }
    // The sound's time, from the decoded samples.
    medialib::testing::Mp4Probe p = medialib::testing::ProbeMp4(output);
    ASSERT_EQ(p.Error, "");
    ASSERT_GT(p.SampleRate, 0);
    double soundAt = -1;
    for (size_t i = 0; i < p.AudioSamples.size(); i++) {
      if (std::fabs(p.AudioSamples[i]) > 0.5) {
        soundAt = static_cast<double>(i) / p.SampleRate;
        break;
      }
    }
    EXPECT_NEAR(pictureAt, kFlash / media->fps, 0.01);
    EXPECT_NEAR(soundAt, pictureAt, 0.1);
    medialib::testing::StreamDurations d = FfprobeDurations(output);
    EXPECT_NEAR(d.Video, kFrames / media->fps, 0.05);
    EXPECT_NEAR(d.Audio, d.Video, 0.2);
    EXPECT_EQ(DecodeErrors(output), "");
  }
}

// Where in its last frame or picture a recording is cut: the MP4 holds the
// whole ones and decodes without an error.
TEST_F(FootageTest, RecordingsCutShortGiveTheirWholeFrames) {
  auto media = LoadMedia(Codec::H264, Law::ALaw, 8);
  ASSERT_TRUE(media.ok()) << media.error().Message();
  struct Case {
    const char* label;
    const char* name;
    Bytes whole;
  } cases[] = {
      {"BV", "rec.avi", MakeBV(*media)},
      {"TDVR", "rec.mp4", MakeTDVR(*media)},
  };
  for (const Case& c : cases) {
    // Cuts inside the video packets or frames from 60 % on, at different
    // depths, and one at 70 % exactly.
    std::vector<size_t> cuts = {c.whole.size() * 7 / 10};
    size_t depth = 0;
    for (size_t i = c.whole.size() * 6 / 10; i + 4 <= c.whole.size() && cuts.size() < 6; i++) {
      bool video =
          c.whole[i] == 0 && c.whole[i + 1] == 0 && c.whole[i + 2] == 1 && c.whole[i + 3] == 0xE0;
      if (c.name == std::string("rec.avi")) {
        video = c.whole[i] == 0x10 && c.whole[i + 1] == 0x11 && c.whole[i + 2] == 0x15 &&
                c.whole[i + 3] == 2;
      }
      if (!video) continue;
      cuts.push_back(i + 10 + depth);
      depth += 17;
      i += 1000;
    }
    for (size_t cut : cuts) {
      SCOPED_TRACE(::testing::Message()
                   << c.label << " cut at " << cut << " of " << c.whole.size());
      std::string input = Write(c.name, Bytes(c.whole.begin(), c.whole.begin() + cut));
      std::string output = (dir_ / "out.mp4").string();
      base::Error err = Convert(input, output, {});
      ASSERT_FALSE(err) << err.Message();
      medialib::testing::StreamDurations d = FfprobeDurations(output);
      double fraction = static_cast<double>(cut) / static_cast<double>(c.whole.size());
      EXPECT_NEAR(d.Video, fraction * 8, 0.5);
      EXPECT_NEAR(d.Audio, d.Video, 0.2);
      EXPECT_EQ(DecodeErrors(output), "");
      fs::remove(output);
    }
  }
}

// The markers of an MP4: the times of its flashes (the pictures of a
// flash's size) and of its beeps (where the sound turns loud after at least
// 0.3 s without), in seconds.
struct Markers {
  std::vector<double> flashes, beeps;
};
Markers FindMarkers(const std::string& mp4) {
  Markers m;
  for (const auto& packet : FfprobePackets(mp4, "v")) {
    if (packet.Size >= static_cast<long>(kFlashBytes)) m.flashes.push_back(packet.Pts);
  }
  medialib::testing::Mp4Probe p = medialib::testing::ProbeMp4(mp4);
  double lastLoud = -1;
  for (size_t i = 0; i < p.AudioSamples.size() && p.SampleRate > 0; i++) {
    if (std::fabs(p.AudioSamples[i]) <= 0.5) continue;
    double t = static_cast<double>(i) / p.SampleRate;
    if (lastLoud < 0 || t - lastLoud > 0.3) m.beeps.push_back(t);
    lastLoud = t;
  }
  return m;
}

// Bytes that look like nothing: a fixed sequence, the same on every run.
Bytes Noise(size_t n) {
  Bytes out(n);
  uint32_t x = 2463534242u;
  for (uint8_t& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// Recordings whose timing is not one steady rate, with a flash and a beep at
// the same recorder times: in the MP4 each beep sounds within 0.1 s of its
// flash, the pictures where the recorder put them. The cases of one format
// ("bv", "xmeye").
void CheckMarkers(const std::string& format,
                  const std::function<std::string(const std::string&, const Bytes&)>& write,
                  const fs::path& dir) {
  constexpr int64_t kS = 1000;
  // A steady recording of 6 s for the damage cases.
  const TimedRecording steady = {{{0, 6 * kS, 25, true, 0}}, {1500, 4500}};
  struct Case {
    const char* label;
    const char* format;  // "bv" or "xmeye"; nullptr for both
    TimedRecording recording;
    // Damage at the middle frame header (BV) or the middle byte (XMeye):
    // bytes put in there, or, with cut, that many bytes taken out.
    Bytes inserted = {};
    size_t cut = 0;
    bool append = false;  // the bytes go after the recording instead
  } cases[] = {
      {"25, 12 then 5 fps",
       nullptr,
       {{{0, 4 * kS, 25, true, 0}, {4 * kS, 4 * kS, 12, true, 0}, {8 * kS, 4 * kS, 5, true, 0}},
        {1500, 5500, 10200}}},
      {"25 then 1 fps",
       nullptr,
       {{{0, 4 * kS, 25, true, 0}, {4 * kS, 8 * kS, 1, true, 0}}, {2000, 9000}}},
      {"video missing 10 s, audio goes on",
       nullptr,
       {{{0, 3 * kS, 25, true, 0}, {3 * kS, 10 * kS, 0, true, 0}, {13 * kS, 3 * kS, 25, true, 0}},
        {1500, 14500}}},
      {"audio missing 10 s, video goes on",
       nullptr,
       {{{0, 3 * kS, 25, true, 0}, {3 * kS, 10 * kS, 25, false, 0}, {13 * kS, 3 * kS, 25, true, 0}},
        {1500, 14500}}},
      {"motion clips with audio 1 s ahead",
       nullptr,
       {{{0, 3 * kS, 25, true, kS},
         {20 * kS, 3 * kS, 25, true, kS},
         {40 * kS, 3 * kS, 25, true, kS}},
        {1500, 21500, 41500}}},
      {"24 bytes of zeros after", "bv", steady, Bytes(24, 0), 0, true},
      {"64 KiB of zeros inside", "bv", steady, Bytes(65536, 0)},
      {"64 KiB of garbage inside", "bv", steady, Bytes(65536, 0x5A)},
      {"a second file header inside", "bv", steady, BVHeader({})},
      {"25 fps for a minute, then 1 fps for two",
       nullptr,
       {{{0, 60 * kS, 25, true, 0}, {60 * kS, 120 * kS, 1, true, 0}},
        {5000, 25000, 55000, 65000, 75000, 125000, 175000}}},
      {"64 KiB of zeros inside", "xmeye", steady, Bytes(65536, 0)},
      {"4 MiB of zeros inside", "xmeye", steady, Bytes(4 << 20, 0)},
      {"64 KiB of noise inside", "xmeye", steady, Noise(65536)},
      {"a damaged stretch",
       "xmeye",
       {{{0, 12 * kS, 25, true, 0}}, {2000, 5000, 11000}},
       {},
       20 << 10},
  };
  auto media = LoadMedia(Codec::H264, Law::ALaw);
  ASSERT_TRUE(media.ok()) << media.error().Message();
  const char* keep = std::getenv("KM_TIMING_KEEP");
  for (const Case& c : cases) {
    if (c.format != nullptr && c.format != format) continue;
    SCOPED_TRACE(format + ": " + c.label);
    const bool bv = format == "bv";
    Bytes data = bv ? MakeTimedBV(*media, c.recording) : MakeTimedXMeye(*media, c.recording);
    // The damage at a frame header half way.
    size_t middle = data.size() / 2;
    while (bv && middle + 3 < data.size() &&
           !(data[middle] == 0x10 && data[middle + 1] == 0x11 && data[middle + 2] == 0x15)) {
      middle++;
    }
    // XMeye: inside the picture there, so that it breaks.
    if (!bv && !c.inserted.empty()) {
      while (middle + 8 < data.size() &&
             !(data[middle] == 0 && data[middle + 1] == 0 && data[middle + 2] == 1 &&
               data[middle + 3] == 0xFD && data[middle + 4] > 64)) {
        middle++;
      }
      middle += 8 + data[middle + 4] / 2;
    }
    if (c.append) {
      data.insert(data.end(), c.inserted.begin(), c.inserted.end());
    } else if (!c.inserted.empty()) {
      data.insert(data.begin() + static_cast<std::ptrdiff_t>(middle), c.inserted.begin(),
                  c.inserted.end());
    } else if (c.cut > 0) {
      data.erase(data.begin() + static_cast<std::ptrdiff_t>(middle),
                 data.begin() + static_cast<std::ptrdiff_t>(middle + c.cut));
    }
    const std::string name = bv ? "rec.avi" : "rec.h264";
    std::string input = write(name, data);
    if (keep != nullptr) {
      std::string label = format + "-" + c.label;
      for (char& ch : label) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '-';
      (void)WriteFile(std::string(keep) + "/" + label + (bv ? ".avi" : ".h264"), data);
    }
    std::string output = (dir / "rec.mp4").string();
    base::Error err = Convert(input, output, {});
    ASSERT_FALSE(err) << err.Message();
    Markers m = FindMarkers(output);
    // The damaged stretch takes a marker's flash or beep with it.
    if (c.cut == 0) {
      ASSERT_EQ(m.flashes.size(), c.recording.markersMs.size());
    }
    ASSERT_EQ(m.beeps.size(), m.flashes.size());
    for (size_t k = 0; k < m.flashes.size(); k++) {
      EXPECT_NEAR(m.beeps[k], m.flashes[k], 0.1) << "marker " << k;
    }
    // The first marker's picture where the recorder put it; after damage the
    // others too, the hole kept as time.
    ASSERT_FALSE(m.flashes.empty());
    EXPECT_NEAR(m.flashes[0], static_cast<double>(c.recording.markersMs[0]) / 1000, 0.1);
    for (size_t k = 0; c.cut > 0 && k < m.flashes.size(); k++) {
      EXPECT_NEAR(m.flashes[k], static_cast<double>(c.recording.markersMs[k]) / 1000, 0.1);
    }
    // The pictures keep their recorded spacing where no pause lies between.
    if (c.cut == 0 && c.recording.stretches.size() > 1 &&
        c.recording.stretches[1].fromMs == c.recording.stretches[0].lengthMs) {
      double recorded =
          static_cast<double>(c.recording.markersMs.back() - c.recording.markersMs.front()) / 1000;
      EXPECT_NEAR(m.flashes.back() - m.flashes.front(), recorded, 0.1);
    }
    EXPECT_EQ(DecodeErrors(output), "");
    fs::remove(output);
  }
}

TEST_F(FootageTest, FlashesAndBeepsStayTogetherInBV) {
  CheckMarkers(
      "bv", [&](const std::string& name, const Bytes& data) { return Write(name, data); }, dir_);
}

TEST_F(FootageTest, FlashesAndBeepsStayTogetherInXMeye) {
  CheckMarkers(
      "xmeye", [&](const std::string& name, const Bytes& data) { return Write(name, data); }, dir_);
}

// The recorders' timestamps are measurements: stamps that jitter, audio
// written late in file order or on a clock of its own, sound that starts
// long after or before the picture, small steps of the clock, pictures that
// share or lack a stamp. Each flash where the timeline's rules put it, each
// beep with its flash (within a frame step and 20 ms), no picture shown
// for under a millisecond and, where the recorder's sound went on without
// a break, no silence made up in it. One test a case and format.
struct TimingCase {
  const char* label;
  std::vector<std::string> formats;  // of "bv", "xmeye", "tdvr"
  TimedRecording recording;
  std::vector<double> flashes;  // where they belong in the MP4, seconds
  bool continuous = true;       // the sound goes on without a break
  // XMeye, when its whole-second stamps show the clock otherwise.
  std::vector<double> xmeyeFlashes = {};
  // The pictures' length in the MP4 within 0.2 s, when above 0: no
  // picture late, no stutter.
  double seconds = 0;
  // When set: the picture and the sound both this long, seconds.
  double length = 0;
  // When set: every picture shown this long, milliseconds.
  double stepMs = 0;
};

std::vector<TimingCase> TimingCases() {
  constexpr int64_t kS = 1000;
  auto one = [](int64_t ms, std::vector<int64_t> markers, TimingFaults faults = {},
                int64_t leadMs = 0) {
    TimedRecording r{{{0, ms, 25, true, leadMs}}, std::move(markers)};
    r.faults = faults;
    return r;
  };
  TimingFaults audioJitter60{.audioJitterMs = 60};
  TimingFaults bothJitter30{.audioJitterMs = 30, .videoJitterMs = 30};
  TimingFaults videoJitter60{.videoJitterMs = 60};
  TimingFaults oneBack{.videoBackEvery = 100};
  // A step before the picture ahead of it, and 20 ms before it.
  TimingFaults stepBack{.videoBackEvery = 100, .videoBackMs = 80};
  TimingFaults backBy20{.videoBackEvery = 100, .videoBackMs = 60};
  TimingFaults lag2500{.audioLagMs = 2500};
  TimingFaults lag4000{.audioLagMs = 4000};
  TimingFaults otherClock{.audioClockOffsetMs = 3600 * kS};
  TimingFaults fast1{.audioClockFast = 0.01};
  TimingFaults group5{.ptsGroup = 5};
  TimingFaults every2{.ptsEvery = 2};
  TimingFaults pairs{.ptsGroup = 2};
  TimingFaults lag1500{.audioLagMs = 1500};
  TimingFaults bursts1500{.audioBurstMs = 1500};
  TimingFaults bursts2500{.audioBurstMs = 2500};
  TimingFaults bursts4000{.audioBurstMs = 4000};
  TimingFaults lateBursts4000{.audioLagMs = 1500, .audioBurstMs = 4000};
  TimingFaults burstChunks2500{.audioBurstMs = 2500, .burstChunks = true};
  TimingFaults slow1{.audioClockFast = -0.01};
  TimingFaults arrivalStamps{.audioBurstMs = 1000, .burstStamps = true};
  TimingFaults shuffled2500{.audioBurstMs = 2500, .burstShuffled = true};
  TimingFaults shuffled4000{.audioBurstMs = 4000, .burstShuffled = true};
  TimingFaults oneBack500{.videoBackEvery = 100, .videoBackMs = 500};
  TimingFaults oneBack1000{.videoBackEvery = 100, .videoBackMs = 1000};
  TimingFaults slow25{.audioClockFast = -0.025};
  TimingFaults wrap32{.wrap32AfterMs = 10 * kS};
  TimingFaults wrap32Jitter{.audioJitterMs = 30, .videoJitterMs = 30, .wrap32AfterMs = 10 * kS};
  return {
      {"audio stamps +-60 ms",
       {"bv", "tdvr"},
       one(30 * kS, {5000, 15000, 25000}, audioJitter60),
       {5, 15, 25}},
      {"both streams' stamps +-30 ms",
       {"bv", "tdvr"},
       one(30 * kS, {5000, 15000, 25000}, bothJitter30),
       {5, 15, 25}},
      {"video stamps +-60 ms",
       {"bv", "tdvr"},
       one(30 * kS, {5000, 15000, 25000}, videoJitter60),
       {5, 15, 25}},
      {"one picture in 100 stamped 40 ms back",
       {"bv", "tdvr"},
       one(30 * kS, {5000, 15000, 25000}, oneBack),
       {5, 15, 25}},
      {"one picture in 100 stamped a step before the one ahead, 61 s",
       {"bv", "tdvr"},
       one(61 * kS, {5000, 30000, 55000}, stepBack),
       {5, 30, 55},
       true,
       {},
       0,
       61},
      {"one picture in 100 stamped 20 ms before the one ahead, 61 s",
       {"bv", "tdvr"},
       one(61 * kS, {5000, 30000, 55000}, backBy20),
       {5, 30, 55},
       true,
       {},
       0,
       61},
      // XMeye's whole seconds: a picture near a second's start stamped
      // with the second before, one near its end with the next.
      {"video stamps +-30 ms across the seconds",
       {"bv", "xmeye", "tdvr"},
       one(30 * kS, {5000, 15000, 25000}, {.videoJitterMs = 30}),
       {5, 15, 25},
       true,
       {},
       0,
       30},
      {"video stamps +-60 ms across the seconds",
       {"xmeye"},
       one(30 * kS, {5000, 15000, 25000}, videoJitter60),
       {5, 15, 25},
       true,
       {},
       0,
       30},
      {"a 2 s group of pictures lost, the sound goes on",
       {"bv", "xmeye", "tdvr"},
       {{{0, 20 * kS, 25, true, 0}, {20 * kS, 2 * kS, 0, true, 0}, {22 * kS, 18 * kS, 25, true, 0}},
        {5000, 30000, 38000}},
       {5, 30, 38},
       true,
       {},
       0,
       40},
      {"sound 70 s past the last picture",
       {"bv", "xmeye", "tdvr"},
       {{{0, 20 * kS, 25, true, 0}, {20 * kS, 70 * kS, 0, true, 0}}, {5000, 15000}},
       {5, 15},
       true,
       {},
       0,
       90},
      {"7.5 frames a second",
       {"bv", "xmeye"},
       {{{0, 30 * kS, 7.5, true, 0}}, {5000, 15000, 25000}},
       {5.067, 15.067, 25.067},
       true,
       {},
       0,
       30,
       1000 / 7.5},
      {"a clip of one second", {"bv", "xmeye", "tdvr"}, one(1 * kS, {400}), {0.4}, true, {}, 0, 1},
      {"audio 2.5 s behind its video in file order",
       {"bv", "tdvr"},
       one(20 * kS, {5000, 15000}, lag2500),
       {5, 15}},
      {"audio 4 s behind its video in file order",
       {"bv", "tdvr"},
       one(20 * kS, {5000, 15000}, lag4000),
       {5, 15}},
      {"audio on a clock 1 h ahead",
       {"bv", "tdvr"},
       one(20 * kS, {5000, 15000}, otherClock),
       {5, 15}},
      {"microphone 5 s after the picture",
       {"bv", "xmeye", "tdvr"},
       one(20 * kS, {8000, 15000}, {}, -5 * kS),
       {8, 15}},
      {"11 minutes of picture before the sound",
       {"bv", "xmeye"},
       one(680 * kS, {665000, 675000}, {}, -660 * kS),
       {665, 675}},
      {"sound 11 minutes before the picture",
       {"bv"},
       one(20 * kS, {5000, 15000}, {}, 660 * kS),
       {5, 15}},
      {"audio clock 1 % fast, 10 minutes",
       {"bv", "xmeye", "tdvr"},
       one(600 * kS, {10000, 300000, 590000}, fast1),
       {10, 300, 590}},
      // The second stretch one frame step after the first, the flash on
      // the first frame at or after its time. XMeye's whole seconds show a
      // step of half a second by the frames of the second it repeats, and
      // a step of 1.5 s as one, the second stretch's frames on the steady
      // rate of its seconds.
      {"clock set back 0.5 s",
       {"bv", "xmeye", "tdvr"},
       {{{0, 5 * kS, 25, true, 0}, {4500, 5 * kS, 25, true, 0}}, {2000, 6000}},
       {2, 6.56},
       false},
      {"clock set back 1.5 s",
       {"bv", "xmeye", "tdvr"},
       {{{0, 5 * kS, 25, true, 0}, {3500, 5 * kS, 25, true, 0}}, {2000, 6000}},
       {2, 7.56},
       false},
      {"pictures in fives sharing a PTS",
       {"tdvr"},
       one(30 * kS, {5000, 15000, 25000}, group5),
       {5, 15, 25}},
      {"a PTS on every second picture only",
       {"tdvr"},
       one(30 * kS, {5000, 15000, 25000}, every2),
       {5, 15, 25}},
      {"pictures in pairs sharing a PTS",
       {"tdvr"},
       one(30 * kS, {5000, 15000, 25000}, pairs),
       {5, 15, 25}},
      // Audio late in file order, steadily or in bursts: XMeye's has no
      // stamps of its own, but sound that covers the picture does not
      // start late.
      {"audio 1.5 s behind its video in file order",
       {"bv", "xmeye", "tdvr"},
       one(20 * kS, {5000, 15000}, lag1500),
       {5, 15},
       true,
       {},
       20},
      {"audio in bursts of 1.5 s",
       {"bv", "xmeye", "tdvr"},
       one(20 * kS, {5000, 15000}, bursts1500),
       {5, 15},
       true,
       {},
       20},
      {"audio in bursts of 2.5 s",
       {"bv", "xmeye", "tdvr"},
       one(20 * kS, {5000, 15000}, bursts2500),
       {5, 15},
       true,
       {},
       20},
      {"audio in bursts of 4 s",
       {"bv", "xmeye", "tdvr"},
       one(20 * kS, {5000, 15000}, bursts4000),
       {5, 15},
       true,
       {},
       20},
      {"audio in bursts of 2.5 s at 5 fps",
       {"bv", "xmeye", "tdvr"},
       {{{0, 20 * kS, 5, true, 0}}, {5000, 15000}, bursts2500},
       {5, 15},
       true,
       {},
       20},
      {"audio in bursts of 4 s, 1.5 s late",
       {"bv", "xmeye", "tdvr"},
       one(20 * kS, {5000, 15000}, lateBursts4000),
       {5, 15},
       true,
       {},
       20},
      {"audio in bursts of 2.5 s, each one chunk",
       {"bv", "xmeye", "tdvr"},
       one(20 * kS, {5000, 15000}, burstChunks2500),
       {5, 15},
       true,
       {},
       20},
      {"audio clock 1 % slow, 10 minutes",
       {"bv", "xmeye", "tdvr"},
       one(600 * kS, {10000, 300000, 590000}, slow1),
       {10, 300, 590},
       true,
       {},
       600},
      {"audio clock 1 % slow at 5 fps, 10 minutes",
       {"bv", "xmeye", "tdvr"},
       {{{0, 600 * kS, 5, true, 0}}, {10000, 300000, 590000}, slow1},
       {10, 300, 590},
       true,
       {},
       600},
      {"every chunk of a 1 s burst stamped with its arrival",
       {"bv", "tdvr"},
       one(20 * kS, {5000, 15000}, arrivalStamps),
       {5, 15},
       true,
       {},
       20,
       20},
      {"audio in bursts of 2.5 s, written out of order",
       {"bv", "tdvr"},
       one(20 * kS, {5000, 15000}, shuffled2500),
       {5, 15},
       true,
       {},
       20,
       20},
      {"audio in bursts of 4 s, written out of order",
       {"bv", "tdvr"},
       one(20 * kS, {5000, 15000}, shuffled4000),
       {5, 15},
       true,
       {},
       20,
       20},
      {"one picture in 100 stamped 500 ms back",
       {"bv", "tdvr"},
       one(30 * kS, {5000, 15000, 25000}, oneBack500),
       {5, 15, 25},
       true,
       {},
       30},
      {"one picture in 100 stamped 1 s back",
       {"bv", "tdvr"},
       one(30 * kS, {5000, 15000, 25000}, oneBack1000),
       {5, 15, 25},
       true,
       {},
       30},
      {"a 32-bit millisecond counter wrapping 10 s in",
       {"bv"},
       one(30 * kS, {5000, 9500, 10500, 25000}, wrap32),
       {5, 9.5, 10.5, 25},
       true,
       {},
       30,
       30},
      {"a 32-bit millisecond counter wrapping 10 s in, stamps +-30 ms",
       {"bv"},
       one(30 * kS, {5000, 9500, 10500, 25000}, wrap32Jitter),
       {5, 9.5, 10.5, 25},
       true,
       {},
       30},
      {"audio clock 2.5 % slow at 5 fps, 10 minutes",
       {"bv", "tdvr"},
       {{{0, 600 * kS, 5, true, 0}}, {10000, 300000, 590000}, slow25},
       {10, 300, 590},
       true,
       {},
       600},
  };
}

// One case of TimingCases in one format.
struct TimingParam {
  TimingCase c;
  std::string format;
};
void PrintTo(const TimingParam& p, std::ostream* os) { *os << p.format << ": " << p.c.label; }

std::vector<TimingParam> TimingParams() {
  std::vector<TimingParam> params;
  for (const TimingCase& c : TimingCases()) {
    for (const std::string& format : c.formats) params.push_back({c, format});
  }
  return params;
}

// The format and the label in letters, digits and underscores.
std::string TimingName(const ::testing::TestParamInfo<TimingParam>& info) {
  std::string name = info.param.format + "_";
  bool gap = false;
  for (char ch : std::string(info.param.c.label)) {
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      if (gap && name.back() != '_') name += '_';
      name += ch;
      gap = false;
    } else {
      gap = true;
    }
  }
  return name;
}

class RecorderTimestampsTest : public FootageTest,
                               public ::testing::WithParamInterface<TimingParam> {};

TEST_P(RecorderTimestampsTest, AreMeasurements) {
  const TimingCase& c = GetParam().c;
  const std::string& format = GetParam().format;
  SCOPED_TRACE(format + ": " + c.label);
  auto media = LoadMedia(Codec::H264, Law::ALaw);
  ASSERT_TRUE(media.ok()) << media.error().Message();
  Bytes data;
  std::string name;
  if (format == "bv") {
    data = MakeTimedBV(*media, c.recording);
    name = "rec.avi";
  } else if (format == "xmeye") {
    data = MakeTimedXMeye(*media, c.recording);
    name = "rec.h264";
  } else {
    std::vector<TDVRSpan> spans;
    for (const Stretch& s : c.recording.stretches) {
      TDVRSpan span;
      span.at = 10 + static_cast<double>(s.fromMs) / 1000;
      span.seconds = static_cast<double>(s.lengthMs) / 1000;
      span.video = s.fps > 0;
      span.audio = s.audio;
      for (int64_t m : c.recording.markersMs) {
        if (m >= s.fromMs && m < s.fromMs + s.lengthMs && span.marks.size() < 8) {
          bool earlier = false;
          for (const TDVRSpan& before : spans) {
            for (double b : before.marks) earlier = earlier || b + before.at == m / 1000.0 + 10;
          }
          if (!earlier) span.marks.push_back(static_cast<double>(m - s.fromMs) / 1000);
        }
      }
      spans.push_back(span);
    }
    if (c.recording.stretches[0].audioLeadMs != 0) {
      // The sound alone before or after the picture.
      TDVRSpan& first = spans[0];
      const double lead = static_cast<double>(c.recording.stretches[0].audioLeadMs) / 1000;
      if (lead < 0) {
        TDVRSpan silent = first;
        silent.seconds = -lead;
        silent.audio = false;
        silent.marks.clear();
        TDVRSpan rest = first;
        rest.at = first.at - lead;
        rest.seconds = first.seconds + lead;
        for (double& m : rest.marks) m += lead;
        spans = {silent, rest};
      }
    }
    TDVROptions options;
    options.faults = c.recording.faults;
    data = MakeTDVRSpans(*media, spans, options);
    name = "rec.mp4";
  }
  std::string input = Write(name, data);
  if (const char* keep = std::getenv("KM_TIMING_KEEP"); keep != nullptr) {
    std::string label = format + "-" + c.label;
    for (char& ch : label) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '-';
    (void)WriteFile(std::string(keep) + "/" + label + "." + name, data);
  }
  std::string output = (dir_ / "rec.mp4.out.mp4").string();
  base::Error err = Convert(input, output, {});
  ASSERT_FALSE(err) << err.Message();
  Markers m = FindMarkers(output);
  std::string shown = "flashes";
  for (double f : m.flashes) shown += " " + std::to_string(f);
  shown += ", beeps";
  for (double b : m.beeps) shown += " " + std::to_string(b);
  SCOPED_TRACE(shown);
  const bool report = std::getenv("KM_TIMING_REPORT") != nullptr;
  if (report) std::printf("%s / %s: %s\n", format.c_str(), c.label, shown.c_str());
  const std::vector<double>& flashes =
      format == "xmeye" && !c.xmeyeFlashes.empty() ? c.xmeyeFlashes : c.flashes;
  ASSERT_EQ(m.flashes.size(), flashes.size());
  for (size_t k = 0; k < m.flashes.size(); k++) {
    EXPECT_NEAR(m.flashes[k], flashes[k], 0.1) << "flash " << k;
  }
  ASSERT_EQ(m.beeps.size(), m.flashes.size());
  for (size_t k = 0; k < m.flashes.size(); k++) {
    EXPECT_NEAR(m.beeps[k], m.flashes[k], 1 / c.recording.stretches[0].fps + 0.02)
        << "marker " << k;
  }
  // No picture shown for under a millisecond.
  std::vector<double> pts;
  for (const auto& packet : FfprobePackets(output, "v")) pts.push_back(packet.Pts);
  std::sort(pts.begin(), pts.end());
  int squeezed = 0, uneven = 0;
  for (size_t k = 1; k < pts.size(); k++) {
    squeezed += pts[k] - pts[k - 1] < 0.001;
    uneven += c.stepMs > 0 && std::fabs((pts[k] - pts[k - 1]) * 1000 - c.stepMs) > 5;
  }
  EXPECT_EQ(squeezed, 0) << "of " << pts.size() << " pictures";
  EXPECT_EQ(uneven, 0) << "of " << pts.size() << " pictures not " << c.stepMs << " ms apart";
  if (report && c.stepMs > 0) {
    std::printf("%s / %s: %d of %zu steps not %.1f ms\n", format.c_str(), c.label, uneven,
                pts.size(), c.stepMs);
  }
  const medialib::testing::StreamDurations length = FfprobeDurations(output);
  if (c.seconds > 0) {
    EXPECT_NEAR(length.Video, c.seconds, 0.2);
  }
  if (c.length > 0) {
    EXPECT_NEAR(length.Video, c.length, 0.1);
    EXPECT_NEAR(length.Audio, c.length, 0.1);
  }
  if (report) {
    std::printf("%s / %s: video %.3f s, audio %.3f s\n", format.c_str(), c.label, length.Video,
                length.Audio);
  }
  if (report) {
    std::printf("%s / %s: %d of %zu pictures under 1 ms\n", format.c_str(), c.label, squeezed,
                pts.size());
  }
  // No silence made up in continuous sound: no 20 ms without a sample
  // above the quietest the tone has, from the sound's start to its end.
  if (c.continuous) {
    medialib::testing::Mp4Probe p = medialib::testing::ProbeMp4(output);
    ASSERT_GT(p.SampleRate, 0);
    const auto window = static_cast<size_t>(p.SampleRate / 50);
    size_t first = 0;
    // The tone's peaks are at 0.004, digital silence at 0.0002.
    constexpr float kQuiet = 0.002f;
    while (first < p.AudioSamples.size() && std::fabs(p.AudioSamples[first]) < kQuiet) first++;
    int gaps = 0;
    // The encoder's last frame ends in its padding.
    const size_t end = p.AudioSamples.size() - std::min(p.AudioSamples.size(), 25 * window);
    for (size_t at = first + window; at + window < end; at += window) {
      float peak = 0;
      for (size_t i = at; i < at + window; i++) peak = std::max(peak, std::fabs(p.AudioSamples[i]));
      gaps += peak < kQuiet;
    }
    EXPECT_EQ(gaps, 0) << "silent 20 ms windows";
    if (report) {
      std::printf("%s / %s: %d silent 20 ms windows\n", format.c_str(), c.label, gaps);
    }
  }
  // Decoded as it stands: frames closer than the stream's nominal step
  // are no fault of the file.
  std::string errors = Shell("ffmpeg -nostdin -v error -i '" + output +
                             "' -fps_mode passthrough -enc_time_base:v 1/90000 -f null -");
  EXPECT_EQ(errors.substr(0, 200), "")
      << std::count(errors.begin(), errors.end(), '\n') << " lines";
  fs::remove(output);
}

INSTANTIATE_TEST_SUITE_P(Footage, RecorderTimestampsTest, ::testing::ValuesIn(TimingParams()),
                         TimingName);

}  // namespace
}  // namespace converter::testing
