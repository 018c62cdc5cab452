#include "converter/tail.h"

#include <cstdint>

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

}  // namespace
}  // namespace converter::internal
