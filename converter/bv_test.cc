#include <algorithm>
#include <cstdint>

#include "converter/converter.h"
#include "converter/engine_test_support.h"
#include "converter/readers.h"
#include "converter/testing/by_path.h"

namespace converter::testing {
namespace {

using BVTest = EngineTest;

TEST_F(BVTest, SplitsRealRecordingsAndPassesTheHeaderParameters) {
  struct Case {
    const char* label;
    Codec codec;
    Law law;
    Options options;
    const char* videoCodec;
    const char* audioCodec;
  } cases[] = {
      {"H.264, A-law", Codec::H264, Law::ALaw, {}, "264", "1"},
      {"H.265, mu-law, 16:9 enhanced", Codec::H265, Law::MuLaw, {"16:9", true}, "265", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto media = LoadMedia(c.codec, c.law, 2);
    ASSERT_TRUE(media.ok()) << media.error().Message();
    std::string input = Write("rec.bkm", MakeBV(*media));
    base::Error err = Convert(input, Path("rec.mp4"), c.options);
    ASSERT_FALSE(err) << err.Message();
    auto call = TakeCall();
    ASSERT_TRUE(call);
    ExpectSingleRateCall(*call, *media, c.videoCodec, c.audioCodec, c.options);
    EXPECT_EQ(call->args["output"], Path("rec.mp4"));
    EXPECT_NE(call->args["video"].find("/tmp/kmconverter-bv-"), std::string::npos);
  }
}

// Header fields that decide which streams are used and what the library gets.
TEST_F(BVTest, HeaderDecidesStreamsAndParameters) {
  const Bytes payload = {0, 0, 0, 1, 0x65, 0x88};
  const Bytes sound = {0xD5, 0xD5};
  auto recording = [&](const BVHeaderFields& head) {
    return Concat(
        {BVHeader(head), BVFrame(1, 0, payload), BVFrame(0, 0, sound), BVFrame(2, 40, payload)});
  };
  struct Case {
    const char* label;
    BVHeaderFields head;
    const char* videoCodec;
    bool audio;
    const char* audioCodec;
    const char* rate;
    const char* channels;
  } cases[] = {
      {"H.265, unusable audio codec", {3, 3, 9, 8000, 0}, "265", false, "-1", "8000", "1"},
      {"audio codec 7, stereo, 16000 Hz", {3, 0, 7, 16000, 1}, "264", true, "7", "16000", "2"},
      {"sample rate 0", {3, 0, 0, 0, 0}, "264", true, "0", "8000", "1"},
      {"negative sample rate", {3, 0, 0, -44100, 0}, "264", true, "0", "8000", "1"},
      {"audio bit clear", {1, 0, 1, 8000, 0}, "264", false, "-1", "8000", "1"},
      {"other mask bits ignored", {0xFD, 0, 1, 8000, 0}, "264", false, "-1", "8000", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Error err = Convert(Write("rec.avi", recording(c.head)), Path("rec.mp4"), {});
    ASSERT_FALSE(err) << err.Message();
    auto call = TakeCall();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->args["videoCodec"], c.videoCodec);
    EXPECT_EQ(call->args["audio"] != "(null)", c.audio);
    EXPECT_EQ(call->args["audioCodec"], c.audioCodec);
    EXPECT_EQ(call->args["sampleRate"], c.rate);
    EXPECT_EQ(call->args["channels"], c.channels);
    EXPECT_EQ(call->video, Concat({payload, payload}));
    EXPECT_EQ(call->audio, c.audio ? sound : Bytes{});
  }
  // A header rate the media library refuses: the video goes alone, and the
  // audio's gap is not made up with a rate's worth of silence a second.
  for (int32_t rate : {1, 999, 192001, 2'000'000'000, INT32_MAX}) {
    SCOPED_TRACE(rate);
    base::Error err =
        Convert(Write("rec.avi", Concat({BVHeader({3, 0, 1, rate, 0}), BVFrame(1, 0, payload),
                                         BVFrame(0, 0, sound), BVFrame(2, 40, payload),
                                         BVFrame(2, 1000, payload), BVFrame(0, 1000, sound)})),
                Path("rec.mp4"), {});
    ASSERT_FALSE(err) << err.Message();
    auto call = TakeCall();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->args["audio"], "(null)");
    EXPECT_EQ(call->args["audioCodec"], "-1");
    EXPECT_TRUE(call->audio.empty());
    EXPECT_EQ(call->video, Concat({payload, payload, payload}));
  }
  struct Refused {
    const char* label;
    BVHeaderFields head;
  } refused[] = {
      {"unusable video codec only", {1, 1, 1, 8000, 0}},
      {"no stream bits", {0, 0, 1, 8000, 0}},
      {"negative audio codec without video", {2, 0, -1, 8000, 0}},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.label);
    base::Error err = Convert(Write("rec.avi", recording(c.head)), Path("rec.mp4"), {});
    EXPECT_EQ(err.Message(), "BV contains no supported streams");
    EXPECT_FALSE(TakeCall());
  }
}

TEST_F(BVTest, FrameRateFromVideoTimestamps) {
  struct Case {
    const char* label;
    std::vector<uint64_t> ts;
    double want;
  } cases[] = {
      {"40 ms apart", {1000, 1040, 1080}, 25.0},
      {"out of order", {1080, 1000, 1040}, 25.0},
      {"30 per second", {0, 33, 66, 100}, 30.0},
      {"one frame", {5000}, 25.0},
      {"no frames", {}, 25.0},
      {"no span", {7, 7, 7}, 25.0},
      {"full unsigned range", {0, UINT64_MAX}, 1000.0 / 18446744073709551615.0},
      {"one timestamp far ahead", {1000, 1040, 1080, 1120, 1ull << 40, 1160}, 25.0},
      {"one timestamp at 0", {1000, 1040, 0, 1080, 1120}, 25.0},
      {"both at once", {0, 1000, 1040, 1080, 1120, 1160, 1ull << 40}, 25.0},
      {"a pause leaves its gap out", {1000, 1040, 1080, 61000, 61040, 61080}, 25.0},
      {"rate changing by half is averaged", {0, 40, 80, 160, 240}, 4000.0 / 240},
      {"duplicates count as frames", {1000, 1000, 1040, 1040}, 75.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_DOUBLE_EQ(internal::bvFrameRate(c.ts), c.want);
  }
  // Through a conversion: only video frames count; other types are skipped.
  const Bytes p = {0, 0, 1, 0x65};
  Bytes file =
      Concat({BVHeader({3, 0, 1, 8000, 0}), BVFrame(1, 0, p), BVFrame(5, 900, {9, 9}),
              BVFrame(0, 0, {1}), BVFrame(2, 66, p), BVFrame(2, 33, p), BVFrame(2, 100, p)});
  ASSERT_FALSE(Convert(Write("rec.avi", file), Path("rec.mp4"), {}));
  auto call = TakeCall();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->args["fps"], "30");
  EXPECT_EQ(call->video, Concat({p, p, p, p}));
  EXPECT_EQ(call->audio, Bytes{1});
}

// Timestamps that make no sense as a frame rate are the recording's fault,
// found before the media library is asked; a single stray one is ignored.
TEST_F(BVTest, TimestampsThatGiveNoSensibleRate) {
  const Bytes p = {0, 0, 1, 0x65};
  auto recording = [&](std::initializer_list<uint64_t> timestamps) {
    Bytes out = BVHeader({1, 0, 0, 0, 0});
    for (uint64_t t : timestamps) out = Concat({out, BVFrame(2, t, p)});
    return out;
  };
  // Rising to the far-off one, and not.
  for (Bytes data : {recording({1000, 1040, 1080, 1120, 1160, 1ull << 40}),
                     recording({1000, 1040, 1080, 1ull << 40, 1120, 1160})}) {
    ASSERT_FALSE(Convert(Write("rec.avi", data), Path("o.mp4"), {}));
    auto call = TakeCall();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->args["fps"], "25");
  }
  struct Case {
    const char* label;
    Bytes data;
    const char* want;
  } cases[] = {
      {"one frame in 2^40 ms", recording({0, 1ull << 40}),
       "BV timestamps give an impossible frame rate (9.09495e-10 fps)"},
      {"three frames in 1 ms", recording({5, 5, 6}),
       "BV timestamps give an impossible frame rate (2000 fps)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Convert(Write("rec.avi", c.data), Path("o.mp4"), {}).Message(), c.want);
    EXPECT_FALSE(TakeCall());
  }
}

TEST_F(BVTest, DamagedAndTruncatedFilesFailWithTheirMessage) {
  const Bytes head = BVHeader({3, 0, 1, 8000, 0});
  const Bytes frame = BVFrame(1, 0, {0, 0, 1, 0x65, 1, 2, 3, 4});
  Bytes badFrameMagic = frame;
  badFrameMagic[2] = 0x16;
  Bytes tooLarge = BVFrame(1, 0, {});
  tooLarge[4] = 0x01, tooLarge[7] = 0x10;  // 0x10000001
  Bytes largest = BVFrame(1, 0, {});
  largest[7] = 0x10;  // exactly 0x10000000: allowed, so the payload is read
  Bytes badHead = head;
  badHead[3] = 0x21;
  struct Case {
    const char* label;
    Bytes data;
    const char* want;  // empty: converts
  } cases[] = {
      {"ends right after a frame", Concat({head, frame, frame}), ""},
      {"empty file", {}, "end of file"},
      {"header cut short", Bytes(head.begin(), head.begin() + 40), "unexpected end of file"},
      {"bad header magic", Concat({badHead, frame}), "bad BV header magic"},
      // Damage after a whole frame is passed over (see ResynchronisesAfterDamage).
      {"bad frame magic after a frame", Concat({head, frame, badFrameMagic}), ""},
      {"frame too large between frames", Concat({head, frame, tooLarge, frame}), ""},
      // No frame at all after the header: what was wrong with the first.
      {"bad frame magic, no frame", Concat({head, badFrameMagic}), "bad BV frame magic"},
      {"frame too large, no frame", Concat({head, tooLarge}), "BV frame too large"},
      // Cut short after a whole video frame: the whole frames convert.
      {"largest frame, cut short", Concat({head, frame, largest, frame}), ""},
      {"largest frame, no payload", Concat({head, frame, largest}), ""},
      {"ends 10 bytes into a frame header",
       Concat({head, frame, Bytes(frame.begin(), frame.begin() + 10)}), ""},
      {"payload cut short", Concat({head, frame, Bytes(frame.begin(), frame.end() - 1)}), ""},
      // Before one whole video frame the cut is the error.
      {"first frame's payload cut short", Concat({head, Bytes(frame.begin(), frame.end() - 1)}),
       "unexpected end of file"},
      {"first frame without payload", Concat({head, Bytes(frame.begin(), frame.begin() + 24)}),
       "end of file"},
      {"ends 10 bytes into the first frame header",
       Concat({head, Bytes(frame.begin(), frame.begin() + 10)}), "unexpected end of file"},
      {"audio, then a video frame cut short",
       Concat({head, BVFrame(0, 0, {0xD5}), Bytes(frame.begin(), frame.end() - 1)}),
       "unexpected end of file"},
      {"no frames", head, "BV contains no frames"},
      {"only skipped frames", Concat({head, BVFrame(5, 0, {1, 2})}), "BV contains no frames"},
      {"audio only", Concat({BVHeader({2, 0, 1, 8000, 0}), BVFrame(0, 0, {1}), frame}),
       "BV audio-only conversion is not supported by library backend"},
      {"audio only without frames", BVHeader({2, 0, 1, 8000, 0}), "BV contains no frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Error err = testing::bvConvert(Write("rec.avi", c.data), {.output = Path("rec.mp4")});
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(TakeCall().has_value(), *c.want == '\0') << "library call on failure";
  }
}

// Damage between frames (zeros the recorder never filled in, a bad sector,
// a second file header where the recorder restarted) is passed over: the
// frames go on at the next frame header, and every whole frame converts.
TEST_F(BVTest, ResynchronisesAfterDamage) {
  auto media = LoadMedia(Codec::H264, Law::ALaw, 2);
  ASSERT_TRUE(media.ok());
  const Bytes whole = MakeBV(*media);
  // Where the frame headers of the second second start.
  size_t middle = 0;
  for (size_t i = whole.size() / 2; i + 4 <= whole.size(); i++) {
    if (whole[i] == 0x10 && whole[i + 1] == 0x11 && whole[i + 2] == 0x15) {
      middle = i;
      break;
    }
  }
  ASSERT_GT(middle, 0u);
  const Bytes first(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(middle));
  const Bytes rest(whole.begin() + static_cast<std::ptrdiff_t>(middle), whole.end());
  Bytes garbage(65536);
  for (size_t i = 0; i < garbage.size(); i++) garbage[i] = static_cast<uint8_t>(i * 7919 >> 3);
  const Bytes secondFile(whole.begin() + 0, whole.begin() + 64);
  struct Case {
    const char* label;
    Bytes data;
  } cases[] = {
      {"24 bytes of zeros after", Concat({whole, Bytes(24, 0)})},
      {"1 MiB of zeros after", Concat({whole, Bytes(1 << 20, 0)})},
      {"64 KiB of zeros inside", Concat({first, Bytes(65536, 0), rest})},
      {"64 KiB of garbage inside", Concat({first, garbage, rest})},
      {"a second file header", Concat({first, secondFile, rest})},
  };
  const Bytes video = VideoStream(*media);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Error err = testing::bvConvert(Write("rec.avi", c.data), {.output = Path("rec.mp4")});
    ASSERT_FALSE(err) << err.Message();
    auto call = TakeCall();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->video, video);
    EXPECT_EQ(call->audio, media->audio);
  }
}

// The MP4's audio starts with its first video frame: audio recorded before
// that frame is left out, and audio that starts later is preceded by
// silence, by the audio frames' own timestamps.
// Steady recordings reach the library as they always did; any other with
// the time of each frame (and its audio placed on them), for BV and XMeye.
TEST_F(BVTest, RecordedTimesGoToTheLibraryOnlyWhenTheRateIsNotSteady) {
  auto media = LoadMedia(Codec::H264, Law::ALaw, 4);
  ASSERT_TRUE(media.ok());
  const TimedRecording changing = {{{0, 2000, 25, true, 0}, {2000, 2000, 5, true, 0}}, {}};
  const TimedRecording audioGap = {
      {{0, 1000, 25, true, 0}, {1000, 1000, 25, false, 0}, {2000, 1000, 25, true, 0}}, {}};
  struct Case {
    const char* label;
    const char* name;
    Bytes data;
    size_t frames;      // 0: no times
    size_t audioBytes;  // with times: the placed audio's length
  } cases[] = {
      {"BV steady", "rec.avi", MakeBV(*media), 0, 0},
      {"XMeye steady", "rec.h264", MakeXMeye(*media), 0, 0},
      {"BV 25 then 5 fps", "rec.avi", MakeTimedBV(*media, changing), 60, 32000},
      {"XMeye 25 then 5 fps", "rec.h264", MakeTimedXMeye(*media, changing), 60, 32000},
      // The missing second is silence.
      {"BV audio gap", "rec.avi", MakeTimedBV(*media, audioGap), 75, 24000},
      {"XMeye audio gap", "rec.h264", MakeTimedXMeye(*media, audioGap), 75, 24000},
  };
  // The times reach a library that takes the job.
  InFreshProcess("job", [&] {
    setenv("KMFFMPEG_PATH", KM_FAKE_RECORD_JOB, 1);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      base::Error err = Convert(Write(c.name, c.data), Path("rec.mp4"), {});
      ASSERT_FALSE(err) << err.Message();
      auto call = TakeCall();
      ASSERT_TRUE(call);
      if (c.frames == 0) {
        EXPECT_TRUE(call->times.empty());
        continue;
      }
      ASSERT_EQ(call->times.size(), c.frames * 8);
      auto time = [&](size_t n) {
        uint64_t v = 0;
        for (int b = 7; b >= 0; b--) v = v << 8 | call->times[n * 8 + static_cast<size_t>(b)];
        return static_cast<int64_t>(v);
      };
      EXPECT_EQ(time(0), 0);
      for (size_t n = 1; n < c.frames; n++) EXPECT_GT(time(n), time(n - 1)) << n;
      EXPECT_NEAR(static_cast<double>(call->audio.size()), static_cast<double>(c.audioBytes), 400);
    }
  });
}

TEST_F(BVTest, AudioIsPlacedByItsTimestampsAgainstTheFirstVideoFrame) {
  struct Case {
    const char* label;
    Law law;
    int64_t audioStartMs;
    size_t audioChunk;
    size_t cut;      // bytes left out at the head
    size_t silence;  // bytes of silence before the audio
    int seconds;     // of video and of audio
  } cases[] = {
      {"1 s before", Law::ALaw, -1000, 320, 8000, 0, 3},
      // The frame that spans the first video frame is cut inside.
      {"1.01 s before, cut inside a frame", Law::ALaw, -1010, 320, 8080, 0, 3},
      {"2 ms before, inside the first frame", Law::MuLaw, -2, 1000, 16, 0, 3},
      {"half a second after, A-law", Law::ALaw, 500, 320, 0, 4000, 3},
      {"half a second after, mu-law", Law::MuLaw, 500, 320, 0, 4000, 3},
      // A clock step, with nothing between: cut, the audio one frame step
      // after the video.
      {"twenty minutes after", Law::ALaw, 20 * 60 * 1000, 320, 0, 3000 * 8, 3},
      // The audio wholly before the video (here stamps before the file's
      // clock began, wrapped): its timestamps say nothing, it goes as
      // recorded.
      {"twenty minutes before", Law::ALaw, -20 * 60 * 1000, 320, 0, 0, 3},
      {"eleven minutes of audio before", Law::ALaw, -11 * 60 * 1000, 8000, 0, 0, 11 * 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto media = LoadMedia(Codec::H264, c.law, c.seconds);
    ASSERT_TRUE(media.ok()) << media.error().Message();
    BVOptions options;
    options.audioStartMs = c.audioStartMs;
    options.audioChunk = c.audioChunk;
    ASSERT_FALSE(Convert(Write("rec.avi", MakeBV(*media, options)), Path("rec.mp4"), {}));
    auto call = TakeCall();
    ASSERT_TRUE(call);
    Bytes want(c.silence, c.law == Law::ALaw ? 0xD5 : 0xFF);
    want.insert(want.end(), media->audio.begin() + c.cut, media->audio.end());
    EXPECT_EQ(call->audio.size(), want.size());
    EXPECT_EQ(call->audio, want);
    EXPECT_EQ(call->video, VideoStream(*media));
  }
}

// Power lost or a copy unfinished: the frames that are whole go to the
// library, the one the file ends in does not.
TEST_F(BVTest, RecordingCutShortConvertsItsWholeFrames) {
  auto media = LoadMedia(Codec::H264, Law::ALaw, 4);
  ASSERT_TRUE(media.ok()) << media.error().Message();
  const Bytes whole = MakeBV(*media);
  for (int percent : {30, 70, 99}) {
    SCOPED_TRACE(::testing::Message() << "cut at " << percent << " %");
    size_t cut = whole.size() * percent / 100;
    ASSERT_FALSE(
        Convert(Write("rec.avi", Bytes(whole.begin(), whole.begin() + cut)), Path("rec.mp4"), {}));
    auto call = TakeCall();
    ASSERT_TRUE(call);
    // The whole frames before the cut, walked here by their headers.
    Bytes video, audio;
    for (size_t at = 64; at + 24 <= cut;) {
      uint32_t size = whole[at + 4] | whole[at + 5] << 8 | whole[at + 6] << 16 |
                      static_cast<uint32_t>(whole[at + 7]) << 24;
      if (at + 24 + size > cut) break;
      Bytes& to = whole[at + 3] == 0 ? audio : video;
      to.insert(to.end(), whole.begin() + at + 24, whole.begin() + at + 24 + size);
      at += 24 + size;
    }
    EXPECT_GT(video.size(), 0u);
    EXPECT_EQ(call->video, video);
    EXPECT_EQ(call->audio, audio);
    EXPECT_EQ(call->args["fps"], "25");
  }
}

TEST_F(BVTest, StreamInUseWithoutFramesStillReachesTheLibraryEmpty) {
  const Bytes p = {0, 0, 1, 0x65};
  ASSERT_FALSE(
      testing::bvConvert(Write("rec.avi", Concat({BVHeader({3, 0, 1, 8000, 0}), BVFrame(1, 0, p)})),
                         {.output = Path("o.mp4")}));
  auto call = TakeCall();
  ASSERT_TRUE(call);
  EXPECT_NE(call->args["audio"], "(null)");
  EXPECT_TRUE(call->audio.empty());
  EXPECT_EQ(call->video, p);
}

TEST_F(BVTest, PayloadsLargerThanTheReadBufferArriveWhole) {
  Bytes big(3 << 20);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7 + (i >> 13));
  const Bytes small = {0, 0, 1, 0x41, 5};
  Bytes file = Concat({BVHeader({1, 0, 0, 0, 0}), BVFrame(1, 0, small), BVFrame(2, 40, big),
                       BVFrame(2, 80, small)});
  ASSERT_FALSE(testing::bvConvert(Write("rec.avi", file), {.output = Path("o.mp4")}));
  auto call = TakeCall();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->video, Concat({small, big, small}));
}

}  // namespace
}  // namespace converter::testing
