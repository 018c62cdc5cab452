/*
 * Gives access to a video input's byte ranges, held either in the caller's array or read through
 * the caller's reader a window at a time. Cursor::At serves an index from the current window when
 * it can. Otherwise it refills the window from the reader, starting at the kept position if the
 * window then covers the index, and at the index itself if not. CheckVideoRanges and LayOut walk
 * the ranges in rising order and call Keep after each step, so every refill starts at the first
 * range not yet used.
 */
#include "medialib/video_ranges.h"

#include <algorithm>

#include "medialib/ranged_file.h"

namespace medialib {

const km_ffmpeg_range* VideoRanges::Cursor::At(size_t i) {
  if (ranges_.read_ == nullptr) return &ranges_.array_[i];
  if (i >= first_ && i - first_ < window_.size()) return &window_[i - first_];
  // From what is kept on, when the window then reaches i; else from i.
  const size_t from = keep_ <= i && i - keep_ < kWindow ? keep_ : i;
  // Clamped at the end of the ranges: with count_ 5000 and from 4096, only 904 ranges are read.
  const size_t n = std::min(kWindow, ranges_.count_ - from);
  window_.resize(n);
  first_ = from;
  if (ranges_.read_(ranges_.opaque_, from, window_.data(), n) != 0) {
    window_.clear();
    return nullptr;
  }
  return &window_[i - from];
}

base::Error RangesUnreadable(const char* path) {
  return base::Errorf("cannot read video input %s: its video ranges cannot be read", path);
}

base::Error CheckVideoRanges(const char* path, int64_t size, const VideoRanges& ranges) {
  VideoRanges::Cursor cursor(ranges);
  for (size_t i = 0; i < ranges.size();) {
    const km_ffmpeg_range* r = cursor.At(i);
    if (r == nullptr) return RangesUnreadable(path);
    // The rest of the window at once.
    size_t n = 1;
    while (i + n < ranges.size() && cursor.At(i + n) == r + n) n++;
    if (base::Error err = CheckRanges(path, size, {r, n}, i)) return err;
    i += n;
    cursor.Keep(i);
  }
  return base::Error();
}

base::Result<std::vector<km_ffmpeg_range>> LayOut(const VideoRanges& ranges, const char* path) {
  std::vector<km_ffmpeg_range> laid;
  laid.reserve(ranges.size());
  VideoRanges::Cursor cursor(ranges);
  for (size_t i = 0; i < ranges.size(); i++) {
    const km_ffmpeg_range* r = cursor.At(i);
    if (r == nullptr) return RangesUnreadable(path);
    laid.push_back(*r);
    cursor.Keep(i + 1);
  }
  return laid;
}

}  // namespace medialib
