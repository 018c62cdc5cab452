#include "medialib/ranged_file.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testing.h"

namespace medialib {
namespace {

// n bytes in which no run of a few repeats elsewhere, so that a read from
// the wrong place shows.
std::string Noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// What the ranges of file hold, in order; no ranges: the whole file.
std::string Concat(const std::string& file, const std::vector<km_ffmpeg_range>& ranges) {
  if (ranges.empty()) return file;
  std::string out;
  for (const km_ffmpeg_range& r : ranges) {
    out += file.substr(static_cast<size_t>(r.offset), static_cast<size_t>(r.length));
  }
  return out;
}

// The rest of the stream from pb's position on, read size bytes at a time.
std::string ReadAll(AVIOContext* pb, const std::vector<int>& sizes) {
  std::string got;
  std::vector<unsigned char> buf(*std::max_element(sizes.begin(), sizes.end()));
  for (size_t i = 0;; i++) {
    const int n = avio_read(pb, buf.data(), sizes[i % sizes.size()]);
    if (n <= 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
  }
  return got;
}

class RangedIoTest : public ::testing::Test {
 protected:
  base::testing::TempDir dir_{"medialib-ranged-", "/tmp"};
  std::string path_ = dir_ / "recording";
};

// The stream as a demuxer reads it: in pieces of every size (small ones
// from the I/O buffer, large ones past it), and from where seeks put it, on
// either side of every boundary between ranges and at the end, is what the
// ranges hold one after the other.
TEST_F(RangedIoTest, ReadsAndSeeksTheRangesAsOneStream) {
  // A few times the I/O buffer.
  const std::string file = Noise((1 << 20) + 1234);
  ASSERT_TRUE(base::WriteFile(path_, file).ok());
  const auto size = static_cast<int64_t>(file.size());
  struct Case {
    const char* label;
    std::vector<km_ffmpeg_range> ranges;
  } cases[] = {
      {"the whole file", {}},
      {"one range from the start, short of the end", {{0, size - 777}}},
      {"ranges apart, empty, side by side, overlapping and backwards",
       {{5000, 300000},
        {0, 0},
        {400000, 1},
        {400001, 2},
        {100, 4999},
        {size - 10, 10},
        {0, 600000}}},
      {"empty ranges only", {{3, 0}, {size, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string want = Concat(file, c.ranges);
    auto opened = RangedFile::Open(path_.c_str(), c.ranges);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    EXPECT_EQ(opened->Size(), static_cast<int64_t>(want.size()));
    RangedIo io(std::move(*opened), Interrupt{});
    AVIOContext* pb = io.Io();
    EXPECT_EQ(avio_size(pb), static_cast<int64_t>(want.size()));
    EXPECT_EQ(ReadAll(pb, {1, 7, 4096, 300001, 65536, 3}), want);
    EXPECT_TRUE(avio_feof(pb));

    // Around every boundary in the stream, from the last back, so that
    // FFmpeg seeks rather than reads on; none beyond the end, where FFmpeg
    // reads its way to the position and fails the seek.
    std::vector<int64_t> boundaries = {0, static_cast<int64_t>(want.size())};
    int64_t end = 0;
    for (const km_ffmpeg_range& r : c.ranges) boundaries.push_back(end += r.length);
    std::sort(boundaries.rbegin(), boundaries.rend());
    for (int64_t b : boundaries) {
      for (int64_t pos : {b + 1, b, b - 1}) {
        if (pos < 0 || pos > static_cast<int64_t>(want.size())) continue;
        SCOPED_TRACE(pos);
        ASSERT_EQ(avio_seek(pb, pos, SEEK_SET), pos);
        unsigned char buf[5000];
        const int n = avio_read(pb, buf, sizeof buf);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), std::max(n, 0)),
                  want.substr(static_cast<size_t>(pos), sizeof buf));
      }
    }
    EXPECT_TRUE(io.Failure().ok()) << io.Failure().Message();
  }
}

// Ranges that do not fit the file are refused on opening; a file that
// becomes shorter than its ranges afterwards fails the read that meets its
// end, naming it, where a whole file just ends there.
TEST_F(RangedIoTest, RangesBeyondTheFileFail) {
  ASSERT_TRUE(base::WriteFile(path_, Noise(1000)).ok());
  const std::vector<km_ffmpeg_range> beyond = {{0, 10}, {990, 11}};
  auto refused = RangedFile::Open(path_.c_str(), beyond);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "cannot read video input " + path_ +
                ": video range 1 (11 bytes at 990) lies beyond the end of the file (1000 bytes)");
  const std::string gone = dir_ / "missing";
  auto missing = RangedFile::Open(gone.c_str(), {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "cannot open video input " + gone + ": No such file or directory");

  const std::vector<km_ffmpeg_range> all = {{0, 1000}};
  auto ranged = RangedFile::Open(path_.c_str(), all);
  auto whole = RangedFile::Open(path_.c_str(), {});
  ASSERT_TRUE(ranged.ok() && whole.ok());
  ASSERT_EQ(truncate(path_.c_str(), 600), 0);
  RangedIo rangedIo(std::move(*ranged), Interrupt{});
  EXPECT_EQ(ReadAll(rangedIo.Io(), {4096}), "");
  EXPECT_EQ(rangedIo.Failure().Message(),
            "cannot read video input " + path_ + ": the file ends inside its video ranges");
  RangedIo wholeIo(std::move(*whole), Interrupt{});
  EXPECT_EQ(ReadAll(wholeIo.Io(), {4096}).size(), 600u);
  EXPECT_TRUE(wholeIo.Failure().ok()) << wholeIo.Failure().Message();
}

// The interrupt is polled before each block is read: once it asks to stop,
// the stream fails there, as cancelled.
TEST_F(RangedIoTest, TheInterruptStopsTheReads) {
  const std::string file = Noise(4 << 20);
  ASSERT_TRUE(base::WriteFile(path_, file).ok());
  const std::vector<km_ffmpeg_range> ranges = {{1, static_cast<int64_t>(file.size()) - 1}};
  auto opened = RangedFile::Open(path_.c_str(), ranges);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  int polls = 0;
  const Interrupt stopSecond{[](void* opaque) { return ++*static_cast<int*>(opaque) >= 2 ? 1 : 0; },
                             &polls};
  RangedIo io(std::move(*opened), stopSecond);
  const std::string got = ReadAll(io.Io(), {4096});
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), file.size() / 2);
  EXPECT_EQ(got, file.substr(1, got.size()));
  EXPECT_EQ(io.Failure().Kind(), base::ErrorKind::Cancelled);
  EXPECT_EQ(polls, 2);
}

}  // namespace
}  // namespace medialib
