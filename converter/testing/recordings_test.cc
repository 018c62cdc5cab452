/*
 * Checks that each video fixture splits into 25 access units, key frame first, that rejoin into
 * the exact fixture file, with one second of audio.
 */
#include "converter/testing/recordings.h"

#include <gtest/gtest.h>

namespace converter::testing {
namespace {

TEST(Recordings, FixturesSplitIntoTwentyFiveFramesThatRejoinExactly) {
  for (Codec codec : {Codec::H264, Codec::H265}) {
    SCOPED_TRACE(codec == Codec::H264 ? "H.264" : "H.265");
    auto media = LoadMedia(codec);
    ASSERT_TRUE(media.ok()) << media.error().Message();
    ASSERT_EQ(media->frames.size(), 25u);
    EXPECT_TRUE(media->frames[0].key);
    EXPECT_FALSE(media->frames[1].key);
    auto file = ReadFile(TestdataPath(codec == Codec::H264 ? "testsrc.h264" : "testsrc.h265"));
    ASSERT_TRUE(file.ok());
    // Byte-for-byte equality means the split dropped nothing: the fixture has no bytes before its
    // first start code.
    EXPECT_EQ(VideoStream(*media), *file);
    // G.711 is one byte per sample, so 8000 bytes is 1 s at 8000 Hz.
    EXPECT_EQ(media->audio.size(), 8000u);
  }
}

}  // namespace
}  // namespace converter::testing
