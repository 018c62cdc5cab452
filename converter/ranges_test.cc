#include "converter/ranges.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/testing.h"

namespace converter::internal {
namespace {

// Runs that follow each other directly are one; reading leaves the runs as
// they are, consuming gives the same runs and their memory back.
TEST(ByteRangesTest, JoinsRunsThatFollowAndGivesThemBackOnce) {
  ByteRanges ranges;
  std::vector<std::pair<uint64_t, uint64_t>> want;
  // A day of frames a few hundred bytes apart: blocks of memory, not one.
  for (uint64_t k = 0; k < 200'000; k++) {
    const uint64_t at = k * 1000 + k % 3;
    ranges.Add(at, 10);
    ranges.Add(at + 10, 0);
    ranges.Add(at + 10, k % 5);  // joins the run before
    want.push_back({at, 10 + k % 5});
  }
  ranges.Add(5, 7);  // back to the start
  want.push_back({5, 7});
  EXPECT_EQ(ranges.runs(), want.size());
  EXPECT_GT(ranges.memory(), 0u);
  auto runs = [](ByteRanges::Reader reader) {
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (uint64_t offset, length; reader.Next(offset, length);) got.push_back({offset, length});
    return got;
  };
  EXPECT_TRUE(runs(ByteRanges::Reader(ranges)) == want);
  EXPECT_TRUE(runs(ranges.Consume()) == want);
  EXPECT_EQ(ranges.memory(), 0u);
  EXPECT_TRUE(ranges.empty());
  EXPECT_TRUE(runs(ByteRanges::Reader(ranges)).empty());
}

// The runs of a file read as one stream, whatever the gaps between them
// and the size of each read: near runs in one read, far ones each in a
// read of their own, a run longer than a read in several; a run past the
// end of the file gives what there is; without ranges, the whole file.
TEST(RangeReaderTest, ReadsTheRunsAsOneStream) {
  base::testing::TempDir dir;
  std::string bytes(3 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 131 % 251);
  std::ofstream(dir / "f", std::ios::binary) << bytes;
  struct Case {
    const char* label;
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    size_t read;  // bytes a call
  } cases[] = {
      {"none", {}, 100},
      {"near runs, small reads", {{0, 320}, {344, 320}, {688, 320}, {1032, 1}}, 7},
      {"far runs", {{10, 5}, {200'000, 320}, {1'000'000, 1000}, {2'900'000, 10}}, 4096},
      {"a run longer than the window", {{5, 1 << 20}, {(1 << 20) + 20, 600'000}}, 100'000},
      {"back to an earlier run", {{5000, 10}, {100, 50}, {5000, 10}}, 3},
      {"past the end", {{(3 << 20) - 10, 100}}, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ByteRanges ranges;
    std::string want;
    for (auto [offset, length] : c.runs) {
      ranges.Add(offset, length);
      if (offset < bytes.size()) want += bytes.substr(offset, length);
    }
    auto file = File::OpenInput(dir / "f");
    ASSERT_TRUE(file.ok());
    RangeReader reader(*file, &ranges);
    std::string got;
    std::vector<uint8_t> buf(c.read);
    for (;;) {
      auto n = reader.Read(buf.data(), buf.size());
      ASSERT_TRUE(n.ok()) << n.error().Message();
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
      if (*n < buf.size()) break;
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
  auto file = File::OpenInput(dir / "f");
  ASSERT_TRUE(file.ok());
  RangeReader whole(*file, nullptr);
  std::vector<uint8_t> all(bytes.size() + 1);
  auto n = whole.Read(all.data(), all.size());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, bytes.size());
  EXPECT_EQ(std::memcmp(all.data(), bytes.data(), bytes.size()), 0);

  std::atomic<bool> cancel = true;
  auto cancelled = File::OpenInput(dir / "f", &cancel);
  ASSERT_TRUE(cancelled.ok());
  RangeReader stopped(*cancelled, nullptr);
  auto none = stopped.Read(all.data(), 10);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), base::CancelledError());
}

}  // namespace
}  // namespace converter::internal
