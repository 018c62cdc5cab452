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

// Packets of "PK", a length byte and that many bytes, found whole however
// the reads cut them, at their own offsets in the file; a run of zeros
// between them is passed over, not read.
TEST(ScanChunksTest, GivesPacketsWholeAcrossReadsAndPassesZeros) {
  base::testing::TempDir dir;
  struct Case {
    const char* label;
    size_t chunk;
    size_t zeros;  // between the third packet and the fourth
    bool skip;
  } cases[] = {
      {"packets cut by small reads", 5, 0, false},
      {"packets cut by reads of one byte", 1, 7, false},
      {"a run of zeros read through", 4096, 300'000, false},
      {"a run of zeros passed", 4096, 300'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string bytes;
    std::vector<std::pair<uint64_t, std::string>> want;
    for (int n = 0; n < 6; n++) {
      if (n == 3) bytes.append(c.zeros, '\0');
      std::string payload(static_cast<size_t>(3 + n * 2), static_cast<char>('a' + n));
      want.emplace_back(bytes.size(), payload);
      bytes += "PK" + std::string(1, static_cast<char>(payload.size())) + payload;
    }
    bytes += "PK\x09xy";  // cut short by the end of the file
    std::ofstream(dir / "f", std::ios::binary) << bytes;
    auto file = File::OpenInput(dir / "f");
    ASSERT_TRUE(file.ok());

    std::vector<std::pair<uint64_t, std::string>> got;
    std::string tail;
    size_t fresh = 0;  // bytes the reads gave
    int skips = 0;
    auto scan = [&](const Chunk& ch) -> base::Result<size_t> {
      if (ch.last) {
        tail.assign(reinterpret_cast<const char*>(ch.data), ch.len);
        return ch.len;
      }
      fresh += ch.len - ch.fresh;
      size_t i = 0;
      while (i < ch.len) {
        if (ch.data[i] != 'P') {
          i++;
          continue;
        }
        if (ch.len - i < 3 || ch.len - i < 3 + size_t{ch.data[i + 2]}) return i;
        EXPECT_EQ(ch.data[i + 1], 'K');
        got.emplace_back(ch.base + i, std::string(reinterpret_cast<const char*>(ch.data) + i + 3,
                                                  ch.data[i + 2]));
        i += 3 + ch.data[i + 2];
      }
      // The last bytes wait, as a start code's would.
      return ch.len > 2 ? ch.len - 2 : 0;
    };
    ChunkScan options;
    options.chunk = c.chunk;
    options.skipZeros = c.skip;
    options.moved = [&](size_t, bool skipped, uint64_t) { skips += skipped; };
    Buffer pending;
    base::Error err = scanChunks(*file, pending, options, scan);
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(got, want);
    EXPECT_EQ(tail, "PK\x09xy");
    if (c.skip) {
      EXPECT_EQ(skips, 1);
      EXPECT_LT(fresh, bytes.size() - c.zeros + 2 * c.chunk);
    } else {
      EXPECT_EQ(skips, 0);
      EXPECT_EQ(fresh, bytes.size());
    }
  }
}

// A scan may end the reading once it has what it needs; a read that fails
// fails the scan, or ends the file where the scan asks for that, what is
// held then given once more as the last.
TEST(ScanChunksTest, EndsWhenTheScanIsDoneOrAReadFails) {
  base::testing::TempDir dir;
  std::ofstream(dir / "f", std::ios::binary) << "abcdefghijklmnopqrstuvwxyz";
  struct Call {
    uint64_t base;
    std::string bytes;
    bool last;
    bool operator==(const Call&) const = default;
  };
  struct Case {
    const char* label;
    bool doneAtSecond;  // the scan has enough at the second read
    bool readErrorEnds;
    bool failed;
    std::vector<Call> want;
  } cases[] = {
      {"read to the end",
       false,
       false,
       false,
       {{0, "abcdefghij", false},
        {9, "jklmnopqrst", false},
        {19, "tuvwxyz", false},
        {25, "z", true}}},
      {"done at the second read",
       true,
       false,
       false,
       {{0, "abcdefghij", false}, {9, "jklmnopqrst", false}}},
      {"a read that fails", false, false, true, {{0, "abcdefghij", false}}},
      {"a read that fails ends the file",
       false,
       true,
       false,
       {{0, "abcdefghij", false}, {9, "j", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The reads after the first fail, cancelled, in the cases that ask.
    std::atomic<bool> cancel{false};
    auto file = File::OpenInput(dir / "f", &cancel);
    ASSERT_TRUE(file.ok());
    const bool failing = c.failed || c.readErrorEnds;
    std::vector<Call> got;
    auto scan = [&](const Chunk& ch) -> base::Result<size_t> {
      got.push_back(
          {ch.base, std::string(reinterpret_cast<const char*>(ch.data), ch.len), ch.last});
      if (failing) cancel = true;
      if (c.doneAtSecond && got.size() == 2) return kScanDone;
      return ch.len > 0 ? ch.len - 1 : 0;  // the last byte waits
    };
    ChunkScan options;
    options.chunk = 10;
    options.readErrorEnds = c.readErrorEnds;
    Buffer pending;
    base::Error err = scanChunks(*file, pending, options, scan);
    EXPECT_EQ(err, c.failed ? base::CancelledError() : base::Error());
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace converter::internal
