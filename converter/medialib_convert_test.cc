// End to end: recordings of every format go through converter::Convert with
// the media library loaded as the program loads it (KMFFMPEG_PATH), and the
// MP4 files are checked with libavformat and libavcodec.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.h"
#include "converter/converter.h"
#include "converter/testing/recordings.h"
#include "medialib/mp4_probe.h"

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

}  // namespace
}  // namespace converter
