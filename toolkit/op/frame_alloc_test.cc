// Recording and walking a steady frame allocates nothing: the list, the
// walker's call stack and its deferred list keep their storage across frames.

#include <gtest/gtest.h>

#include "base/alloc_testing.h"
#include "toolkit/op/frame_fixture.h"

namespace toolkit::op {
namespace {

TEST(Frame, SteadyFrameAllocatesNothing) {
  fixture::FrameAssets assets;
  Ops frame;
  internal::ops::Reader reader;
  int want = 0;
  for (int warm = 0; warm < 3; warm++) {
    want = fixture::RecordFrame(frame, assets, 500);
    ASSERT_EQ(fixture::WalkFrame(reader, frame), want);
  }
  long before = base::testing::Allocations();
  for (int f = 0; f < 5; f++) {
    int recorded = fixture::RecordFrame(frame, assets, 500);
    int walked = fixture::WalkFrame(reader, frame);
    EXPECT_EQ(recorded, want);
    EXPECT_EQ(walked, want);
  }
  EXPECT_EQ(base::testing::Allocations() - before, 0);

  // The counter works: a growing frame does allocate.
  before = base::testing::Allocations();
  fixture::RecordFrame(frame, assets, 5000);
  EXPECT_GT(base::testing::Allocations() - before, 0);
}

}  // namespace
}  // namespace toolkit::op
