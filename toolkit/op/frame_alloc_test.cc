// Recording and walking a steady frame allocates nothing: the list, the
// walker's call stack and its deferred list keep their storage across frames.

#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "toolkit/op/frame_fixture.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

// Not inlined, so that the compiler does not pair malloc and free across
// the replaced operators (-Wmismatched-new-delete).
[[gnu::noinline]] void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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
  long before = allocations.load();
  for (int f = 0; f < 5; f++) {
    int recorded = fixture::RecordFrame(frame, assets, 500);
    int walked = fixture::WalkFrame(reader, frame);
    EXPECT_EQ(recorded, want);
    EXPECT_EQ(walked, want);
  }
  EXPECT_EQ(allocations.load() - before, 0);

  // The counter works: a growing frame does allocate.
  before = allocations.load();
  fixture::RecordFrame(frame, assets, 5000);
  EXPECT_GT(allocations.load() - before, 0);
}

}  // namespace
}  // namespace toolkit::op
