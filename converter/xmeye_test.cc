#include "converter/converter.h"
#include "converter/engine_test_support.h"
#include "converter/readers.h"
#include "converter/testing/by_path.h"

namespace converter::testing {
namespace {

using XMeyeTest = EngineTest;

// The audio of a split of the recording at input: the bytes its ranges
// hold there.
base::Result<Bytes> splitAudio(const std::string& input, const internal::XMSplit& split) {
  auto file = internal::File::OpenInput(input);
  if (!file.ok()) return file.error();
  internal::RangeReader raw(*file, &split.audio);
  Bytes audio(split.audio.bytes());
  auto got = raw.Read(audio.data(), audio.size());
  if (!got.ok()) return got.error();
  if (*got != audio.size()) return base::Error("audio cut short");
  return audio;
}

// n FC/FD video packets per timestamp, for each timestamp in turn: the first
// of each group in an FC packet, the rest in FD packets.
Bytes videoRun(std::initializer_list<uint32_t> timestamps, int n, const Bytes& payload) {
  Bytes out;
  for (uint32_t t : timestamps) {
    out = Concat({out, XMVideoTs(t, payload)});
    for (int k = 1; k < n; k++) out = Concat({out, XMVideo(payload)});
  }
  return out;
}

TEST_F(XMeyeTest, SplitsRealRecordings) {
  struct Case {
    const char* label;
    Codec codec;
    const char* name;
    XMeyeOptions options;
    Options convert;
    const char* videoCodec;
    // clang-format off
  } cases[] = {
      {"H.264", Codec::H264, "rec.h264", {}, {}, "264"},
      // The probe, not the name, decides.
      {"H.265 named .h264", Codec::H265, "rec.h264", {}, {"4:3", true}, "265"},
      {"H.264 with information packets", Codec::H264, "rec.h264", {.infoPackets = true}, {},
       "264"},
      {"H.265 with 1 KiB audio packets from 0", Codec::H265, "rec.h265",
       {.firstTimestamp = 0, .audioChunk = 1024}, {},
       "265"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto media = LoadMedia(c.codec, Law::ALaw, 4);
    ASSERT_TRUE(media.ok()) << media.error().Message();
    std::string input = Write(c.name, MakeXMeye(*media, c.options));
    base::Error err = Convert(input, Path("rec.mp4"), c.convert);
    ASSERT_FALSE(err) << err.Message();
    auto call = TakeCall();
    ASSERT_TRUE(call);
    ExpectSingleRateCall(*call, *media, c.videoCodec, "1", c.convert);
    EXPECT_NE(call->args["video"].find("/tmp/kmconverter-xm-"), std::string::npos);
    EXPECT_TRUE(call->args["video"].ends_with(".h264"));
    EXPECT_TRUE(call->args["audio"].ends_with(".alaw"));
  }
}

TEST_F(XMeyeTest, PacketRulesAndRateSamples) {
  const Bytes v = {0, 0, 1, 0x41, 0x9A};
  const Bytes a = {0xD5, 0x55};
  const Bytes junk = {0, 0, 1, 0x67, 0, 0, 1, 0xFB, 0, 0, 1};
  struct Case {
    const char* label;
    Bytes data;
    const char* error;  // empty: splits
    double fps;
    int64_t videoCount, audioCount;
    // clang-format off
  } cases[] = {
      {"25 per timestamp from 100", videoRun({100, 101, 102}, 25, v), "", 25.0, 75, 0},
      {"first timestamp 0 gives no sample", videoRun({0, 1, 2}, 12, v), "", 12.0, 36, 0},
      // No rate from the stamps: the frame headers' (25) is taken.
      {"only the change from 0", videoRun({0, 1}, 12, v), "", 25.0, 24, 0},
      {"one timestamp", videoRun({100}, 25, v), "", 25.0, 25, 0},
      {"one timestamp, headers without a rate",
       Concat({XMVideoTs(100, v, 0), XMVideo(v), XMVideoTs(100, v, 0)}),
       "XMeye frame rate not found", 0, 0, 0},
      {"audio and FD before the first FC are dropped",
       Concat({XMAudio(a), XMVideo(v), videoRun({100, 101}, 2, v), XMAudio(a)}), "", 2.0, 4, 1},
      {"no FC packet", Concat({XMAudio(a), XMVideo(v), XMInfo(5), XMInfo(6)}),
       "XMeye frames not found", 0, 0, 0},
      {"nothing at all", junk, "XMeye frames not found", 0, 0, 0},
      {"junk between packets",
       Concat({junk, XMVideoTs(100, v), junk, XMVideo(v), junk, XMVideoTs(101, v), junk}), "", 2.0,
       3, 0},
      // After an F9 packet only F9 timestamps make samples; FC and FD still count.
      {"information packets take over",
       Concat({XMVideoTs(100, v), XMInfo(100), videoRun({500, 900}, 5, v), XMInfo(102)}), "", 5.0,
       11, 0},
      {"backwards timestamp restarts the count",
       Concat({videoRun({100}, 4, v), videoRun({90}, 3, v), videoRun({91}, 1, v)}), "", 3.0, 8, 0},
      {"rate rounding to zero", Concat({videoRun({1}, 1, v), videoRun({100000}, 1, v)}),
       "XMeye FPS calculation error", 0, 0, 0},
      {"rate below one frame in 100 s", Concat({videoRun({1}, 1, v), videoRun({1000}, 1, v)}),
       "XMeye timestamps give an impossible frame rate (0.001 fps)", 0, 0, 0},
      {"truncated last packet is dropped",
       Concat({videoRun({100, 101}, 2, v), Bytes{0, 0, 1, 0xFD, 9, 0, 0, 0, 1, 2}}), "", 2.0, 4,
       0},
      {"header cut at the end", Concat({videoRun({100, 101}, 2, v), Bytes{0, 0, 1, 0xFC, 1}}), "",
       2.0, 4, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string input = Write("rec.h264", c.data);
    auto split = testing::parseXM(input);
    if (*c.error) {
      EXPECT_EQ(split.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(split.ok()) << split.error().Message();
    EXPECT_DOUBLE_EQ(split->fps, c.fps);
    EXPECT_EQ(split->videoCount, c.videoCount);
    EXPECT_EQ(split->audioCount, c.audioCount);
    auto video = testing::readVideoRanges(input, split->videoRanges);
    ASSERT_TRUE(video.ok());
    EXPECT_EQ(video->size(), v.size() * c.videoCount);
  }
}

// The vote would say 20 (a tie of 10 and 20 goes to the larger); the frames
// came at 15 a second.
TEST_F(XMeyeTest, UnevenSecondsGiveTheRateOverTime) {
  const Bytes v = {0, 0, 1, 0x41, 0x9A};
  Bytes data = Concat({videoRun({100}, 10, v), videoRun({101}, 20, v), videoRun({102}, 10, v),
                       videoRun({103}, 20, v), videoRun({104}, 1, v)});
  auto split = testing::parseXM(Write("rec.h264", data));
  ASSERT_TRUE(split.ok()) << split.error().Message();
  EXPECT_NEAR(split->fps, 15, 0.25);
  EXPECT_EQ(split->videoCount, 61);
}

// Recorders whose seconds carry different numbers of frames: the frames are
// written at the rate the recording's own time gives, so that the video
// lasts as long as the audio recorded with it.
TEST_F(XMeyeTest, VaryingFrameRateKeepsTheVideoAsLongAsTheAudio) {
  struct Case {
    const char* label;
    int seconds;
    std::vector<int> framesPerSecond;
    bool keyFramesOnly;
    bool infoPackets;
  } cases[] = {
      {"25, 25, 24 frames a second for 120 s", 120, {25, 25, 24}, false, false},
      {"25, 25, 24 with information packets", 120, {25, 25, 24}, false, true},
      {"15, 14 frames a second, timestamps at key frames every 25, 600 s",
       600,
       {15, 14},
       true,
       false},
      {"12, 13 frames a second for an hour", 3600, {12, 13}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto media = LoadMedia(Codec::H264, Law::ALaw, c.seconds);
    ASSERT_TRUE(media.ok()) << media.error().Message();
    const size_t frames = KeepFramesOf(*media, c.seconds, c.framesPerSecond);
    XMeyeOptions options;
    options.infoPackets = c.infoPackets;
    options.framesPerSecond = c.framesPerSecond;
    options.timestampsAtKeyFramesOnly = c.keyFramesOnly;
    const std::string input = Write("rec.h264", MakeXMeye(*media, options));
    auto split = testing::parseXM(input);
    ASSERT_TRUE(split.ok()) << split.error().Message();
    auto audio = splitAudio(input, *split);
    ASSERT_TRUE(audio.ok());
    EXPECT_EQ(split->videoCount, static_cast<int64_t>(frames));
    EXPECT_EQ(audio->size(), media->audio.size());
    double videoSeconds = static_cast<double>(split->videoCount) / split->fps;
    EXPECT_NEAR(videoSeconds, c.seconds, 0.2) << "at " << split->fps << " fps";
  }
}

// Whole-second stamps as recorders write them on arrival: each frame's time
// from the points, after those of the stamps' jitter are left out.
TEST_F(XMeyeTest, FrameTimesFromWholeSeconds) {
  using P = internal::XMTimePoint;
  struct Case {
    const char* label;
    std::vector<P> points;
    int64_t frames;
    double fps;
    std::vector<double> want;  // seconds, from the first frame
    double stepMs = 0;         // else every step this, within 1 ms
  };
  std::vector<P> sevenAndAHalf;
  for (int64_t second = 0; second < 30; second++) {
    sevenAndAHalf.push_back({(second * 15 + 1) / 2, 100 + second});
  }
  std::vector<P> acrossTheBoundary;
  for (int64_t second = 0; second < 10; second++) {
    if (second == 5) {
      acrossTheBoundary.insert(acrossTheBoundary.end(), {{39, 105}, {40, 104}, {42, 105}});
    } else {
      acrossTheBoundary.push_back({second * 8, 100 + second});
    }
  }
  const Case cases[] = {
      // Seconds of 8 and 7 frames for 30 s: one rate, no steps of 125 and
      // 143 ms.
      {"7.5 frames a second", sevenAndAHalf, 225, 7.5, {}, 1000 / 7.5},
      // Two seconds without pictures: the second before keeps its own
      // frames' spacing, not spread over three.
      {"two seconds lost",
       {{0, 100}, {4, 101}, {8, 104}, {12, 105}},
       14,
       4,
       {0, 0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75, 4, 4.25, 4.5, 4.75, 5, 5.25}},
      // A picture near a second's end stamped with the next one, and two
      // after it with the one before: the second goes on through them.
      {"stamps across the boundary", acrossTheBoundary, 80, 8, {}, 125},
      // A clock set back a second for good is a step of the clock.
      {"clock set back a second",
       {{0, 100}, {4, 101}, {8, 100}, {12, 101}, {16, 102}},
       16,
       4,
       {0, 0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75, 0, 0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<P> points = internal::xmWithoutJitter(c.points, c.fps);
    const std::vector<int64_t> times = internal::xmFrameTimes(points, c.frames, c.fps).Vector();
    ASSERT_EQ(times.size(), static_cast<size_t>(c.frames));
    for (size_t f = 1; c.stepMs > 0 && f < times.size(); f++) {
      EXPECT_NEAR(static_cast<double>(times[f] - times[f - 1]) / 1e3, c.stepMs, 1) << "frame " << f;
    }
    if (c.stepMs > 0) continue;
    ASSERT_EQ(times.size(), c.want.size());
    for (size_t f = 0; f < times.size(); f++) {
      EXPECT_NEAR(static_cast<double>(times[f] - times[0]) / 1e6, c.want[f], 1e-3) << "frame " << f;
    }
  }
}

// Stamps in, seconds out: a packed date and time is read as one where the
// stamps show it, a count of seconds stays as it is.
TEST_F(XMeyeTest, StampsReadAsTheFormTheyShow) {
  using P = internal::XMTimePoint;
  // 2026-12-31 23:59:58 packed, and its seconds since 1970.
  auto packed = [](int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s) {
    return (y - 2000) << 26 | mo << 22 | d << 17 | h << 12 | mi << 6 | s;
  };
  const int64_t newYear = 1798761600;  // 2027-01-01 00:00:00
  struct Case {
    const char* label;
    std::vector<int64_t> stamps;
    std::vector<int64_t> want;
  } cases[] = {
      {"packed through a New Year's midnight",
       {packed(2026, 12, 31, 23, 59, 58), packed(2026, 12, 31, 23, 59, 59),
        packed(2027, 1, 1, 0, 0, 0), packed(2027, 1, 1, 0, 0, 1)},
       {newYear - 2, newYear - 1, newYear, newYear + 1}},
      {"packed, a minute turned",
       {packed(2027, 3, 5, 10, 41, 59), packed(2027, 3, 5, 10, 42, 0)},
       {newYear + (31 + 28 + 4) * 86400 + 10 * 3600 + 41 * 60 + 59,
        newYear + (31 + 28 + 4) * 86400 + 10 * 3600 + 42 * 60}},
      // As a count: 59, 60, ..., 63, 64 gives second fields of 60-63.
      {"a count of seconds through 63", {1000059, 1000060, 1000063, 1000064}, {}},
      // A step of 5 from a second field of 59 to 0, but a field of 61 too.
      {"a count with a step of 5", {1000059 + 128, 1000064 + 128, 1000061 + 128}, {}},
      // No minute turned: both forms step alike.
      {"packed, within a minute", {packed(2027, 1, 1, 0, 0, 10), packed(2027, 1, 1, 0, 0, 11)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<P> points;
    for (size_t k = 0; k < c.stamps.size(); k++) {
      points.push_back({static_cast<int64_t>(k) * 5, c.stamps[k]});
    }
    const std::vector<P> out = internal::xmSeconds(points);
    const std::vector<int64_t>& want = c.want.empty() ? c.stamps : c.want;
    ASSERT_EQ(out.size(), want.size());
    for (size_t k = 0; k < out.size(); k++) {
      EXPECT_EQ(out[k].frame, points[k].frame);
      EXPECT_EQ(out[k].time, want[k]) << "stamp " << k;
    }
  }
}

// The points of seconds from 100 on with these numbers of frames.
std::vector<internal::XMTimePoint> perSecond(std::initializer_list<int64_t> counts) {
  std::vector<internal::XMTimePoint> points;
  int64_t frame = 0, second = 100;
  for (int64_t n : counts) {
    points.push_back({frame, second++});
    frame += n;
  }
  return points;
}

// Whole seconds whose frame counts tell what the clock did: stamps in, the
// times of chosen frames out (seconds after the first frame's second).
TEST_F(XMeyeTest, FrameCountsShowWhatTheClockDid) {
  using P = internal::XMTimePoint;
  struct Case {
    const char* label;
    std::vector<P> points;
    int64_t frames;
    std::vector<std::pair<int64_t, double>> want;  // frame, seconds
  } cases[] = {
      // 50 frames in one second: the clock went through it twice; the
      // second pass steps back to the second's start.
      {"a second gone through twice",
       {{0, 100}, {25, 101}, {75, 102}, {100, 103}},
       125,
       {{24, 0.96}, {49, 1.96}, {50, 1.0}, {74, 1.96}, {75, 2.0}}},
      // 38 frames: the last 13 repeat the second's last 0.52 s.
      {"half a second gone through again",
       {{0, 100}, {25, 101}, {63, 102}, {88, 103}},
       113,
       {{49, 1.96}, {50, 1.48}, {62, 1.96}, {63, 2.0}}},
      // A stamp a second back 23 frames into a second is no jitter.
      {"a second back late in a second",
       {{0, 100}, {25, 101}, {48, 100}, {50, 101}, {75, 102}},
       100,
       {{47, 1.88}, {48, 0.92}, {49, 0.96}, {50, 1.0}}},
      // The first frame stamped with the second before: it goes just
      // before the next, not a second early.
      {"the first frame in the second before",
       {{0, 99}, {1, 100}, {26, 101}, {51, 102}},
       76,
       {{0, 0.96}, {1, 1.0}}},
      // The same with two frames of the next second lost: the first has
      // room in it, and is the next second's, crossed into the second
      // before by the stamps' jitter. The same after a pause.
      {"the first frame jittered into the second before",
       {{0, 99}, {1, 100}, {24, 101}, {48, 102}},
       73,
       {{0, 1.0}, {1, 1.0417}, {23, 1.9583}, {24, 2.0}}},
      {"the first frame after a pause jittered into the second before",
       {{0, 99}, {25, 100}, {49, 118}, {50, 119}, {73, 120}},
       98,
       {{48, 1.92}, {49, 20.0}, {50, 20.0417}, {73, 21.0}}},
      // Two frames where the stamps show no jitter: a late start, before
      // the next second on the line of those after.
      {"two first frames, no jitter shown",
       {{0, 99}, {2, 100}, {25, 101}, {50, 102}},
       75,
       {{0, 0.9583}, {2, 1.0417}, {25, 2.0}}},
      // Two frames: as many as the recording's jitter crosses a boundary
      // with later (three frames wide), so the next second's too.
      {"two first frames within the jitter the stamps show",
       {{0, 99}, {2, 100}, {25, 101}, {49, 102}, {50, 101}, {52, 102}, {74, 103}},
       99,
       {{0, 1.0}, {49, 3.0}, {98, 5.0}}},
      // Thirteen frames lost between whole seconds: the twelve left spread
      // over their second, no step forward inside it.
      {"a second that lost frames",
       {{0, 100}, {25, 101}, {37, 102}, {62, 103}},
       87,
       {{26, 1.0833}, {36, 1.9167}, {37, 2.0}}},
      // 25 a second, then 12.5 from a second's start: seconds of 13 and 12
      // frames, each spread over its own, though two of them make 25.
      {"a change to 12.5 a second at a second's start",
       {{0, 100}, {25, 101}, {50, 102}, {63, 103}, {75, 104}, {88, 105}},
       100,
       {{50, 2.0}, {62, 2.9231}, {63, 3.0}, {74, 3.9167}}},
      // Twelve frames, then the clock a second ahead: the thirteen after
      // end at the next second.
      {"a second split by a step forward",
       {{0, 100}, {25, 101}, {37, 102}, {50, 103}, {75, 104}},
       100,
       {{36, 1.44}, {37, 2.48}, {49, 2.96}, {50, 3.0}}},
      // The same two with steady lines of ten seconds around them: the
      // second between goes on the line before as long as it stays in
      // its second, then on the line after.
      {"half a second gone through again, between steady lines",
       perSecond(
           {25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 38, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25}),
       538,
       {{274, 10.96}, {275, 10.48}, {287, 10.96}, {288, 11.0}, {537, 20.96}}},
      {"a second split by a step forward, between steady lines",
       perSecond({25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 12,
                  13, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25}),
       525,
       {{261, 10.44}, {262, 11.48}, {274, 11.96}, {275, 12.0}, {524, 21.96}}},
      // 25 a second, then 5 from 10.5 s on: 13 frames and 3 in that
      // second. The slower part follows the faster's last frame by at
      // most its step, and its own seconds place it: not at their starts.
      {"a rate change inside a second",
       perSecond({25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 16, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}),
       316,
       {{249, 9.96}, {262, 10.48}, {263, 10.5}, {265, 10.9}, {266, 11.1}, {315, 20.9}}},
      // The same change at a second's start: the second's five frames are
      // the slower part's, though the faster line would fit them too.
      {"a rate change at a second's start",
       perSecond({25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}),
       305,
       {{249, 9.96}, {250, 10.0}, {251, 10.2}, {255, 11.0}, {304, 20.8}}},
      // 5 a second, then 25 from 10.34 s: the faster part in the middle of
      // what its seconds and the slower's last frame allow.
      {"a rate change up inside a second",
       perSecond({5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 2 + 17, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25}),
       319,
       {{51, 10.2}, {52, 10.34}, {68, 10.98}, {69, 11.02}, {318, 20.98}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<P> points = internal::xmWithoutJitter(c.points, 25);
    const std::vector<int64_t> times = internal::xmFrameTimes(points, c.frames, 25).Vector();
    ASSERT_EQ(times.size(), static_cast<size_t>(c.frames));
    for (const auto& [frame, at] : c.want) {
      EXPECT_NEAR(static_cast<double>(times[static_cast<size_t>(frame)]) / 1e6 -
                      static_cast<double>(c.points[0].time),
                  at, 1e-3)
          << "frame " << frame;
    }
  }
}

TEST_F(XMeyeTest, RateOverTime) {
  using P = internal::XMTimePoint;
  struct Case {
    const char* label;
    std::vector<P> points;
    double want;
    double tolerance;
  } cases[] = {
      {"steady", {{0, 100}, {25, 101}, {50, 102}}, 25, 0},
      // Whole seconds cannot tell where in its second the last frame fell.
      {"alternating seconds", {{0, 100}, {10, 101}, {30, 102}, {40, 103}, {60, 104}}, 15, 0.25},
      // A pause of the recorder and a clock set back are no time of the video.
      {"gap of an hour",
       {{0, 100}, {25, 101}, {50, 102}, {75, 3702}, {100, 3703}, {125, 3704}},
       25,
       0},
      {"clock set back", {{0, 100}, {12, 101}, {24, 102}, {36, 50}, {48, 51}}, 12, 0},
      {"one point", {{0, 100}}, 0, 0},
      {"no time passes", {{0, 100}, {25, 100}}, 0, 0},
      {"no frames between", {{0, 100}, {0, 101}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_NEAR(internal::xmRateOverTime(c.points), c.want, c.tolerance);
  }
  // The vote's rate stands where it gives the frames the same length.
  EXPECT_DOUBLE_EQ(internal::xmFrameRate(25, 25.0001, 90000), 25);
  EXPECT_DOUBLE_EQ(internal::xmFrameRate(25, 24.9, 90000), 24.9);
  EXPECT_DOUBLE_EQ(internal::xmFrameRate(25, 0, 90000), 25);
  EXPECT_DOUBLE_EQ(internal::xmFrameRate(25, 0.001, 90000), 25);
  EXPECT_DOUBLE_EQ(internal::xmFrameRate(25, 5000, 90000), 25);
}

TEST_F(XMeyeTest, VoteRoundsToThreeDecimalsAndPrefersTheLargerOnATie) {
  struct Case {
    const char* label;
    std::vector<double> samples;
    double want;
  } cases[] = {
      {"near 25 both ways", {24.9996, 25.0004}, 25.0},
      {"half rounds up", {12.4995}, 12.5},
      {"tie", {12.5, 25.0, 12.5, 25.0}, 25.0},
      {"majority", {12.5, 25.0, 12.5}, 12.5},
      {"tiny rates round to zero", {0.0001, 0.0002}, 0.0},
      {"zero loses a tie to a positive rate", {0.0001, 5.0}, 5.0},
      {"none", {}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_DOUBLE_EQ(internal::xmVote(c.samples), c.want);
  }
}

// Packets and start codes that straddle the 1 MiB read boundary are split
// whole, exactly once.
TEST_F(XMeyeTest, PacketsAcrossTheReadBoundary) {
  const size_t boundary = 1 << 20;
  Bytes first(300, 0x11), middle(5000, 0x22), audio(700, 0xD5), last(40, 0x33);
  for (size_t i = 0; i < middle.size(); i++) middle[i] = static_cast<uint8_t>(i * 13 + 1);
  for (size_t before : {1, 2, 3, 5, 7, 9, 15, 17, 100, 4999}) {
    for (bool audioPacket : {false, true}) {
      SCOPED_TRACE(::testing::Message() << before << " bytes before the boundary"
                                        << (audioPacket ? ", audio" : ", video"));
      Bytes head = XMVideoTs(100, first);
      Bytes packet = audioPacket ? XMAudio(audio) : XMVideo(middle);
      Bytes gap(boundary - before - head.size(), 0xAA);
      Bytes data = Concat({head, gap, packet, XMVideoTs(101, last)});
      const std::string input = Write("rec.h264", data);
      auto split = testing::parseXM(input);
      ASSERT_TRUE(split.ok()) << split.error().Message();
      auto video = testing::readVideoRanges(input, split->videoRanges);
      auto sound = splitAudio(input, *split);
      ASSERT_TRUE(video.ok() && sound.ok());
      EXPECT_EQ(*video, audioPacket ? Concat({first, last}) : Concat({first, middle, last}));
      EXPECT_EQ(*sound, audioPacket ? audio : Bytes{});
      EXPECT_DOUBLE_EQ(split->fps, audioPacket ? 1.0 : 2.0);
    }
  }
}

// A length field past any real frame is damage: the packet is skipped and the
// packets after it are still found, also when the file is large enough that
// waiting for the claimed length would hold all of it.
TEST_F(XMeyeTest, DamagedLengthFieldsDoNotSwallowTheRest) {
  const Bytes v = {0, 0, 1, 0x41, 0x9A, 0x01};
  Bytes fdHuge = XMVideo({});
  fdHuge[4] = 0xFF, fdHuge[5] = 0xFF, fdHuge[6] = 0xFF, fdHuge[7] = 0x7F;
  Bytes fcHuge = XMVideoTs(101, {});
  fcHuge[12] = 1, fcHuge[15] = 0x04;  // 64 MiB + 1
  Bytes fdNearEnd = XMVideo({});
  fdNearEnd[6] = 0x80;  // 8 MiB: plausible, but runs past the end of the file
  struct Case {
    const char* label;
    Bytes damaged;
  } cases[] = {
      {"FD claiming 2 GiB", fdHuge},
      {"FC claiming 64 MiB + 1", fcHuge},
      {"FD running past the end of the file", fdNearEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes data = Concat(
        {videoRun({100}, 3, v), c.damaged, Bytes(3 << 20, 0xAA), videoRun({101, 102}, 3, v)});
    auto split = testing::parseXM(Write("rec.h264", data));
    ASSERT_TRUE(split.ok()) << split.error().Message();
    EXPECT_EQ(split->videoCount, 9);
    EXPECT_DOUBLE_EQ(split->fps, 3.0);
  }
}

TEST_F(XMeyeTest, CodecProbe) {
  struct Case {
    const char* label;
    Bytes data;
    int want;
  } cases[] = {
      {"H.264 SPS", {0, 0, 0, 1, 0x67, 0x64}, 264},
      {"H.264 PPS after AUD", {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x68}, 264},
      {"H.265 VPS", {0, 0, 0, 1, 0x40, 0x01}, 265},
      {"0x41 passes the H.265 test first", {0, 0, 1, 0x41, 0x9A}, 265},
      {"H.265 PPS", {0, 0, 1, 0x44, 0x01}, 265},
      {"slices only", {0, 0, 1, 0x65, 0, 0, 1, 0x01}, 0},
      {"start code at the very end", {0xAA, 0, 0, 1}, 0},
      {"no start code", {1, 2, 3, 4, 5}, 0},
      {"empty", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(testing::detectElementaryCodec(Write("v.h264", c.data)), c.want);
  }
  EXPECT_EQ(testing::detectElementaryCodec(Path("missing")), 0);
  // The probe reads 512 KiB only.
  Bytes late(512 * 1024, 0xAA);
  late.insert(late.end(), {0, 0, 1, 0x67});
  EXPECT_EQ(testing::detectElementaryCodec(Write("v.h264", late)), 0);
}

TEST_F(XMeyeTest, NameDecidesWhenTheProbeFindsNoParameterSet) {
  const Bytes slice = {0, 0, 1, 0x65, 0x88};
  Bytes data = Concat({videoRun({100, 101}, 2, slice)});
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {{"rec.H265", "265"}, {"rec.265", "265"}, {"rec.h264", "264"}, {"REC.264", "264"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(Convert(Write(c.name, data), Path("o.mp4"), {}));
    auto call = TakeCall();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->args["videoCodec"], c.want);
  }
}

}  // namespace
}  // namespace converter::testing
