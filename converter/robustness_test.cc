// Damaged and hostile recordings fail with one of the engine's messages and
// never crash; the sanitizers of the test build catch what a plain run would
// not.
#include <random>
#include <set>

#include "converter/converter.h"
#include "converter/engine_test_support.h"

namespace converter::testing {
namespace {

using RobustnessTest = EngineTest;

const std::set<std::string> kBV = {"",
                                   "end of file",
                                   "unexpected end of file",
                                   "bad BV frame magic",
                                   "BV frame too large",
                                   "BV contains no frames",
                                   "BV contains no supported streams",
                                   "BV audio-only conversion is not supported by library backend",
                                   "unknown input format"};
const std::set<std::string> kXMeye = {"", "XMeye frames not found", "XMeye frame rate not found",
                                      "XMeye FPS calculation error", "unknown input format"};
const std::set<std::string> kTDVR = {"", "raw G.711 audio not found", "unknown input format"};

TEST_F(RobustnessTest, TruncatedRecordingsFailCleanly) {
  auto media = LoadMedia(Codec::H264, Law::ALaw, 2);
  ASSERT_TRUE(media.ok());
  struct Case {
    const char* name;
    Bytes data;
    const std::set<std::string>* allowed;
  } cases[] = {
      {"rec.avi", MakeBV(*media), &kBV},
      {"rec.h264", MakeXMeye(*media), &kXMeye},
      {"rec.mp4", MakeTDVR(*media), &kTDVR},
  };
  for (const Case& c : cases) {
    int failures = 0;
    for (size_t cut = 0; cut < c.data.size(); cut += 131) {
      SCOPED_TRACE(::testing::Message() << c.name << " cut at " << cut);
      std::string input = Write(c.name, Bytes(c.data.begin(), c.data.begin() + cut));
      base::Error err = Convert(input, Path("out.mp4"), {});
      EXPECT_TRUE(c.allowed->count(err.Message())) << err.Message();
      failures += err ? 1 : 0;
      (void)TakeCall();
    }
    // Most cuts of a BV file land inside a frame; the stream readers take
    // what is whole and convert the rest.
    SCOPED_TRACE(c.name);
    EXPECT_GT(failures, 0);
  }
}

TEST_F(RobustnessTest, GarbageAndHostileLengthsFailCleanly) {
  std::mt19937 rng(20151105);
  auto random = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  std::set<std::string> any;
  for (const auto* set : {&kBV, &kXMeye, &kTDVR}) any.insert(set->begin(), set->end());

  Bytes bvHuge = Concat({BVHeader({}), BVFrame(1, 0, {1, 2, 3})});
  for (int i = 0; i < 4; i++) bvHuge[64 + 4 + i] = 0xFF;
  // Frame headers without a rate.
  Bytes xmHuge = Concat({XMVideoTs(100, {1}, 0), XMVideo({1}), XMVideoTs(101, {}, 0)});
  for (int i = 0; i < 4; i++) xmHuge.end()[-4 + i] = 0xFF;
  // A program stream head (pack, stream map, marker) without any media.
  const Bytes tdHead = MakeTDVR(Media{});
  Bytes tdHuge = Concat({tdHead, Bytes{0, 0, 1, 0xC0, 0xFF, 0xFF, 0x81}});
  // Endless start codes that never make a packet.
  Bytes startCodes;
  for (int i = 0; i < 200000; i++) startCodes.insert(startCodes.end(), {0, 0, 1, 0xFC, 0, 0});
  Bytes bvGarbage = Concat({BVHeader({}), random(5 << 20)});
  Bytes xmGarbage = Concat({Bytes{'2', '6', '4', 'D', 'V'}, random(5 << 20)});
  Bytes tdGarbage = Concat({tdHead, random(5 << 20)});
  struct Case {
    const char* label;
    const char* name;
    Bytes data;
    std::string want;  // empty: any engine message
  } cases[] = {
      {"BV frame claiming 4 GiB", "rec.avi", bvHuge, "BV frame too large"},
      {"XMeye packet claiming 4 GiB at the end", "rec.h264", xmHuge, "XMeye frame rate not found"},
      {"TDVR audio packet cut in its header", "rec.mp4", tdHuge, "raw G.711 audio not found"},
      {"start codes without packets", "rec.h264", startCodes, "XMeye frames not found"},
      {"BV header then garbage", "rec.avi", bvGarbage, "bad BV frame magic"},
      {"TDVR head then garbage", "rec.mp4", tdGarbage, ""},
      {"XMeye tag then garbage", "rec.h264", xmGarbage, ""},
      {"random named .h265", "rec.h265", random(200000), ""},
      {"random named .mp4", "rec.mp4", random(200000), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Error err = Convert(Write(c.name, c.data), Path("out.mp4"), {});
    if (c.want.empty()) {
      EXPECT_TRUE(err);
      EXPECT_TRUE(any.count(err.Message())) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
    (void)TakeCall();
  }
}

// Tiny recordings whose timestamps ask for hours of silence at a high rate
// (kept as the fuzzers' seeds): the placed audio stays within the bound the
// recording's own sound gives (here a minute at 192 kHz stereo), so the
// temporary folder never fills.
TEST_F(RobustnessTest, SmallRecordingsMakeUpBoundedSilence) {
  struct Case {
    const char* seed;
    bool timed;  // goes to the library with the frames' times
  } cases[] = {
      // Frames a minute apart, so the steps are clock steps: the
      // single-rate output, the audio as recorded.
      {"gaps-192k-stereo.avi", false},
      {"under-cut-192k.avi", true},
      {"sparse-sound-192k.avi", true},
  };
  constexpr size_t kBound = 61 * 192000 * 2;
  // The times reach a library that takes the job.
  InFreshProcess("job", [&] {
    setenv("KMFFMPEG_PATH", KM_FAKE_RECORD_JOB, 1);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.seed);
      auto data = ReadFile(TestdataPath(std::string("fuzz/bv/") + c.seed));
      ASSERT_TRUE(data.ok()) << data.error().Message();
      EXPECT_LT(data->size(), 4096u);
      base::Error err = Convert(Write("rec.avi", *data), Path("out.mp4"), {});
      ASSERT_FALSE(err) << err.Message();
      auto call = TakeCall();
      ASSERT_TRUE(call);
      EXPECT_EQ(!call->times.empty(), c.timed);
      EXPECT_LE(call->audio.size(), kBound);
      EXPECT_GT(call->audio.size(), 0u);
    }
  });
}

}  // namespace
}  // namespace converter::testing
