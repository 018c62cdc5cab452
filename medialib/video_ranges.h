// The byte ranges of a video input (the video ranges of km_ffmpeg_job):
// the caller's array, or read from the caller's reader a window at a time,
// so that a day of frames need not be laid out in one array on either side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "medialib/kmffmpeg.h"

namespace medialib {

class VideoRanges {
 public:
  // read_video_ranges of km_ffmpeg_job.
  using Reader = int (*)(void* opaque, size_t first, km_ffmpeg_range* ranges, size_t count);

  VideoRanges() = default;
  // The caller's array, which must outlive every use of this value.
  VideoRanges(std::span<const km_ffmpeg_range> ranges)  // NOLINT: a span is the common case
      : array_(ranges), count_(ranges.size()) {}
  // count ranges, from read (not null) with opaque.
  VideoRanges(Reader read, void* opaque, size_t count)
      : read_(read), opaque_(opaque), count_(count) {}

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Reads the ranges in rising order (and from the start again when asked
  // for an earlier one), a window at a time. One cursor reads at a time:
  // the caller's reader is never called by two at once.
  class Cursor {
   public:
    explicit Cursor(const VideoRanges& ranges) : ranges_(ranges) {}
    // Range i, below size(); null when the caller's reader failed. The
    // pointer is valid until the next call.
    const km_ffmpeg_range* At(size_t i);
    // Ranges before from are not asked for again (until the cursor goes
    // back to them): the window may start there.
    void Keep(size_t from) { keep_ = from; }

   private:
    // The ranges held from a reader at a time: 64 KiB.
    static constexpr size_t kWindow = 4096;

    const VideoRanges& ranges_;
    std::vector<km_ffmpeg_range> window_;
    size_t first_ = 0;  // the range at window_[0]
    size_t keep_ = 0;
  };

 private:
  std::span<const km_ffmpeg_range> array_;
  Reader read_ = nullptr;
  void* opaque_ = nullptr;
  size_t count_ = 0;
};

// The message of a reader of ranges that failed, for the video input at
// path.
base::Error RangesUnreadable(const char* path);

// CheckRanges (ranged_file.h) for each of the ranges; fails as
// RangesUnreadable when the caller's reader does.
base::Error CheckVideoRanges(const char* path, int64_t size, const VideoRanges& ranges);

// The ranges in one array, for the readers that take them so (the program
// stream's); fails as RangesUnreadable when the caller's reader does.
base::Result<std::vector<km_ffmpeg_range>> LayOut(const VideoRanges& ranges, const char* path);

}  // namespace medialib
