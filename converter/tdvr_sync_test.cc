// TDVR recordings whose timing is not one steady rate, end to end with the
// real media library: flashes and beeps at known recorder times, found again
// in the MP4 with ffprobe (the flashes: the only large pictures) and ffmpeg
// (the beeps: the decoded sound).
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <sstream>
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

// Everything in the MP4 is where it should be within this, in seconds.
constexpr double kSync = 0.1;

// The markers and the streams found in an MP4.
struct Found {
  std::vector<double> flashes;                  // pts of the large pictures
  std::vector<double> beeps;                    // onsets of loud sound
  std::vector<double> pictures;                 // every picture's pts, in stream order
  double videoSeconds = -1, audioSeconds = -1;  // -1: no such stream
  std::string decodeErrors;
};

Found Measure(const std::string& mp4) {
  Found f;
  for (const auto& packet : medialib::testing::FfprobePackets(mp4, "v")) {
    f.pictures.push_back(packet.Pts);
    if (packet.Size > static_cast<long>(kFlashBytes)) f.flashes.push_back(packet.Pts);
  }
  const medialib::testing::StreamDurations d = medialib::testing::FfprobeDurations(mp4);
  f.videoSeconds = d.Video;
  f.audioSeconds = d.Audio;
  // One decoding pass: the sound to standard output, errors to a file.
  const std::string errors = mp4 + ".errors";
  std::string pcm = base::testing::ShellOutput(
      "ffmpeg -nostdin -v error -i '" + mp4 + "' " +
      (f.audioSeconds >= 0 ? "-map 0:a -f f32le -ac 1 -ar 8000 pipe:1 " : "") +
      "-map 0:v -f null - 2>'" + errors + "'");
  std::vector<float> samples(pcm.size() / sizeof(float));
  if (!samples.empty()) std::memcpy(samples.data(), pcm.data(), samples.size() * sizeof(float));
  // A beep starts where the sound gets loud after half a second without.
  double lastLoud = -1;
  for (size_t i = 0; i < samples.size(); i++) {
    if (std::fabs(samples[i]) < 0.5) continue;
    double t = static_cast<double>(i) / 8000;
    if (lastLoud < 0 || t - lastLoud > 0.5) f.beeps.push_back(t);
    lastLoud = t;
  }
  f.decodeErrors = base::testing::Shell("cat '" + errors + "'");
  fs::remove(errors);
  return f;
}

std::string Show(const std::vector<double>& times) {
  std::ostringstream s;
  for (double t : times) s << " " << t;
  return s.str();
}

class TDVRSyncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("KMFFMPEG_PATH", KM_MEDIALIB_PATH, 1); }

  base::testing::TempDir folder_{"kmconverter-tdvr-sync-", "/tmp"};
  fs::path dir_ = folder_.path();
};

// Each marker where the recorder put it against the others, both streams
// in step everywhere, nothing squeezed or frozen, every picture there.
TEST_F(TDVRSyncTest, PicturesAndSoundKeepTheirRecordedTimes) {
  struct Case {
    const char* label;
    Law law;
    std::vector<TDVRSpan> spans;
    std::vector<double> flashes, beeps;  // where they are in the MP4
    double videoSeconds, audioSeconds;   // audio -1: no audio stream
    std::vector<double> videoAt;         // where each span's video starts in the MP4
  } cases[] = {
      {"steady", Law::ALaw, {{1, 4, true, true, {1, 3}}}, {1, 3}, {1, 3}, 4, 4, {0}},
      // Eight seconds: FFmpeg's probe of a shorter file happens to find
      // where its A-law starts. The MP4 starts with the video.
      {"A-law audio 1 s before the video",
       Law::ALaw,
       {{1, 1, false, true, {0.5}}, {2, 8, true, true, {1, 7}}},
       {1, 7},
       {1, 7},
       8,
       8,
       {0}},
      {"A-law audio 1 s after the video",
       Law::ALaw,
       {{1, 1, true, false, {0.5}}, {2, 8, true, true, {1, 7}}},
       {0.5, 2, 8},
       {2, 8},
       9,
       9,
       {0, 1}},
      // Both streams pause 3 s, three times: each pause is cut, in both, to
      // one frame step after the clip before has ended.
      {"motion clips",
       Law::MuLaw,
       {{1, 2, true, true, {0.5, 1.5}},
        {6, 2, true, true, {0.5}},
        {11, 2, true, true, {0.5}},
        {16, 2, true, true, {1}}},
       {0.5, 1.5, 2.54, 4.58, 7.12},
       {0.5, 1.5, 2.54, 4.58, 7.12},
       8.12,
       8.12,
       {0, 2.04, 4.08, 6.12}},
      // The clock set back an hour, or on by an hour or a day: no time
      // passes in the recording.
      {"clock set back 1 h",
       Law::ALaw,
       {{7200, 3, true, true, {1}}, {3603, 3, true, true, {1}}},
       {1, 4.04},
       {1, 4.04},
       6.04,
       6.04,
       {0, 3.04}},
      {"clock set forward 1 h",
       Law::ALaw,
       {{1, 3, true, true, {1}}, {3604, 3, true, true, {1}}},
       {1, 4.04},
       {1, 4.04},
       6.04,
       6.04,
       {0, 3.04}},
      {"clock set forward 1 day",
       Law::MuLaw,
       {{1, 3, true, true, {1}}, {86404, 3, true, true, {1}}},
       {1, 4.04},
       {1, 4.04},
       6.04,
       6.04,
       {0, 3.04}},
      // One stream missing for 3 s while the other goes on: the picture
      // holds, or the sound is silent, for as long.
      {"video gap",
       Law::ALaw,
       {{1, 2, true, true, {1}}, {3, 3, false, true, {1.5}}, {6, 2, true, true, {1}}},
       {1, 6},
       {1, 3.5, 6},
       7,
       7,
       {0, 5}},
      {"audio gap",
       Law::ALaw,
       {{1, 2, true, true, {1}}, {3, 3, true, false, {1.5}}, {6, 2, true, true, {1}}},
       {1, 3.5, 6},
       {1, 6},
       7,
       7,
       {0, 2, 5}},
      {"no microphone", Law::ALaw, {{1, 4, true, false, {1, 3}}}, {1, 3}, {}, 4, -1, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto media = LoadMedia(Codec::H264, c.law, 1);
    ASSERT_TRUE(media.ok()) << media.error().Message();
    std::string input = (dir_ / "rec.mp4").string();
    ASSERT_FALSE(WriteFile(input, MakeTDVRSpans(*media, c.spans)));
    std::string output = (dir_ / "out.mp4").string();
    base::Error err = Convert(input, output, {});
    ASSERT_FALSE(err) << err.Message();
    Found f = Measure(output);
    SCOPED_TRACE("flashes at" + Show(f.flashes) + ", beeps at" + Show(f.beeps));
    ASSERT_EQ(f.flashes.size(), c.flashes.size());
    for (size_t i = 0; i < f.flashes.size(); i++) EXPECT_NEAR(f.flashes[i], c.flashes[i], kSync);
    ASSERT_EQ(f.beeps.size(), c.beeps.size());
    for (size_t i = 0; i < f.beeps.size(); i++) EXPECT_NEAR(f.beeps[i], c.beeps[i], kSync);
    // Every picture, in the order and at the time the recording has it: the
    // times the engine gives follow the frames as the library reads them.
    std::vector<double> want;
    auto at = c.videoAt.begin();
    for (const TDVRSpan& s : c.spans) {
      if (!s.video) continue;
      ASSERT_NE(at, c.videoAt.end());
      for (int k = 0; k < static_cast<int>(s.seconds * 25); k++) want.push_back(*at + k / 25.0);
      at++;
    }
    ASSERT_EQ(f.pictures.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      if (std::fabs(f.pictures[i] - want[i]) > 0.001) {
        ADD_FAILURE() << "picture " << i << " at " << f.pictures[i] << ", not " << want[i];
        break;
      }
    }
    EXPECT_NEAR(f.videoSeconds, c.videoSeconds, kSync);
    if (c.audioSeconds < 0) {
      EXPECT_EQ(f.audioSeconds, -1);
    } else {
      EXPECT_NEAR(f.audioSeconds, c.audioSeconds, kSync);
    }
    EXPECT_EQ(f.decodeErrors, "");
    fs::remove(output);
  }
}

}  // namespace
}  // namespace converter::testing
