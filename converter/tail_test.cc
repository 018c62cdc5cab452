#include "converter/tail.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.h"
#include "converter/testing/recordings.h"

namespace converter::internal {
namespace {

TEST(TailTest, WritesPlacedAudio) {
  base::testing::TempDir folder("kmconverter-tail-", "/tmp");
  auto raw = CreateTempFile(folder.path(), "raw-*");
  ASSERT_TRUE(raw.ok());
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_FALSE(raw->WriteAll(bytes, sizeof bytes));
  Placement p;
  // Two stereo chunks of 3 and 2 samples: the first after one sample of
  // silence, the second without its first sample.
  p.audio = {{1, 0, 3}, {0, 1, 1}};
  auto placed = CreateTempFile(folder.path(), "placed-*");
  ASSERT_TRUE(placed.ok());
  Writer out(*placed);
  RangeReader whole(*raw, nullptr);
  ASSERT_FALSE(WritePlacedAudio(whole, p.audio, 2, 0xD5, out));
  ASSERT_FALSE(out.Finish());
  auto got = converter::testing::ReadFile(placed->path());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (converter::testing::Bytes{0xD5, 0xD5, 1, 2, 3, 4, 5, 6, 9, 10}));

  // Where the clock drifts, samples repeated or left out at even spacing:
  // mono, 8 samples with 2 more, then 2 with 1 fewer.
  p.audio = {{0, 0, 8, 2}, {0, 0, 2, -1}};
  auto drifted = CreateTempFile(folder.path(), "drifted-*");
  ASSERT_TRUE(drifted.ok());
  Writer drift(*drifted);
  RangeReader again(*raw, nullptr);
  ASSERT_FALSE(WritePlacedAudio(again, p.audio, 1, 0xD5, drift));
  ASSERT_FALSE(drift.Finish());
  got = converter::testing::ReadFile(drifted->path());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (converter::testing::Bytes{1, 2, 3, 3, 4, 5, 6, 7, 7, 8, 9}));

  // Chunks placed out of the order they were recorded in: mono chunks of
  // 2 samples recorded as 0 1 2 3 4, placed as 1 0 3 4 2, the first of 3
  // after a sample of silence and without its first sample.
  p.audio = {};
  p.audio.Add({0, 0, 2, 0}, 2);
  p.audio.Add({0, 0, 2, 0}, -4);
  p.audio.Add({1, 1, 1, 0}, 4);
  p.audio.Add({0, 0, 2, 0});
  p.audio.Add({0, 0, 2, 0}, -6);
  ASSERT_FALSE(p.audio.InOrder());
  auto shuffled = CreateTempFile(folder.path(), "shuffled-*");
  ASSERT_TRUE(shuffled.ok());
  Writer order(*shuffled);
  RangeReader third(*raw, nullptr);
  ASSERT_FALSE(WritePlacedAudio(third, p.audio, 1, 0xD5, order));
  ASSERT_FALSE(order.Finish());
  got = converter::testing::ReadFile(shuffled->path());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (converter::testing::Bytes{3, 4, 1, 2, 0xD5, 8, 9, 10, 5, 6}));

  // More than the raw file holds fails.
  p.audio = {{0, 0, 6}};
  RangeReader tooShort(*raw, nullptr);
  EXPECT_TRUE(WritePlacedAudio(tooShort, p.audio, 2, 0xFF, out));
}

// The tail's decision over what the reader found: the video's times, the
// sound's placement and how far the library reads times of its own.
TEST(TailTest, Decides) {
  using Sound = TailPlan::Sound;
  const std::vector<int64_t> steady = {0, 40'000, 80'000, 120'000};
  const std::vector<int64_t> jittery = {0, 40'000, 150'000, 190'000};
  const AudioPlan fromFrame = {{0, 0, 800, 0}, {0, 0, 800, 0}};
  const AudioPlan later = {{400, 0, 800, 0}, {0, 0, 800, 0}};     // starts after the frame
  const AudioPlan earlier = {{0, 300, 500, 0}, {0, 0, 800, 0}};   // starts before it
  const AudioPlan emptyFirst = {{0, 0, 0, 0}, {200, 0, 800, 0}};  // its first chunk empty
  const AudioPlan gap = {{0, 0, 800, 0}, {400, 0, 800, 0}};       // silence after the start
  // What else the reader found, a bit each.
  enum : unsigned { kPlaceable = 1, kUnreliable = 2, kOwnTimes = 4, kOwnSteady = 8 };
  struct Case {
    const char* what;
    std::vector<int64_t> videoUs;
    const AudioPlan* audio;  // null: no audio
    unsigned found;
    TailPlan want;
  };
  const Case cases[] = {
      {"silent and steady", steady, nullptr, kPlaceable, {false, Sound::None}},
      {"silent with jitter", jittery, nullptr, kPlaceable, {true, Sound::None}},
      {"steady from the frame", steady, &fromFrame, kPlaceable, {false, Sound::AsRecorded}},
      {"steady, sound later", steady, &later, kPlaceable, {false, Sound::FromStart}},
      {"steady, sound earlier", steady, &earlier, kPlaceable, {false, Sound::FromStart}},
      {"steady, first chunk empty", steady, &emptyFirst, kPlaceable, {false, Sound::FromStart}},
      {"a gap in the sound", steady, &gap, kPlaceable, {true, Sound::Placed}},
      {"jitter", jittery, &later, kPlaceable, {true, Sound::Placed}},
      {"jitter, not placeable", jittery, &fromFrame, 0, {true, Sound::AsRecorded}},
      {"steady, not placeable", steady, &later, 0, {false, Sound::AsRecorded}},
      {"unreliable", jittery, &later, kPlaceable | kUnreliable, {false, Sound::AsRecorded}},
      {"no frame times", {}, &later, kPlaceable, {false, Sound::FromStart}},
      {"own times steady",
       jittery,
       &later,
       kPlaceable | kOwnTimes | kOwnSteady,
       {false, Sound::AsRecorded}},
      {"own times not steady", steady, &later, kPlaceable | kOwnTimes, {true, Sound::Placed}},
      {"own times, none given", {}, &later, kPlaceable | kOwnTimes, {false, Sound::AsRecorded}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Streams s;
    s.fps = 25;
    s.placeable = (c.found & kPlaceable) != 0;
    s.ownTimes = (c.found & kOwnTimes) != 0;
    s.ownTimesSteady = (c.found & kOwnSteady) != 0;
    Placement p;
    for (int64_t t : c.videoUs) p.videoUs.Add(t);
    p.unreliable = (c.found & kUnreliable) != 0;
    if (c.audio != nullptr) {
      s.hasAudio = true;
      if (s.placeable) {
        for (const AudioPiece& piece : *c.audio) p.audio.Add(piece);
      }
    }
    const TailPlan got = Decide(s, p);
    EXPECT_EQ(got.timed, c.want.timed);
    EXPECT_EQ(got.sound, c.want.sound);
  }
}

}  // namespace
}  // namespace converter::internal
