/*
 * Reads the bytes of a file as one stream in three ways. RangeReader reads given runs in order
 * through a window of up to 256 KiB. scanChunks reads the file from its offset to its end into a
 * pending buffer, carrying unconsumed bytes over to the next read. readVideoRanges reads a
 * recording's video ranges into memory. RangeReader::Read calls nextRun whenever a run is used up,
 * and calls fill only when the next byte lies outside the window, so runs that fill joined
 * together cost no further read.
 */
#include "converter/ranges.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace converter::internal {

namespace {

// The most a RangeReader reads at once.
constexpr size_t kRangeWindow = 256 << 10;

}  // namespace

RangeReader::RangeReader(File& file, const ByteRanges* ranges)
    : file_(file), whole_(ranges == nullptr) {
  if (ranges != nullptr) ranges_.emplace(*ranges);
}

bool RangeReader::nextRun() {
  if (done_) return false;
  if (whole_) {
    // The file is one run, as long as reads find bytes.
    left_ = UINT64_MAX - at_;
    done_ = true;
    return true;
  }
  uint64_t offset, length;
  if (!ranges_->Next(offset, length)) {
    done_ = true;
    return false;
  }
  at_ = offset;
  left_ = length;
  return true;
}

base::Error RangeReader::fill(uint64_t at) {
  // The window reaches over the runs after this one while the gaps between
  // them are small, and at least over as much of this run as fits.
  uint64_t end = at + std::min<uint64_t>(left_, kRangeWindow);
  if (whole_) {
    end = at + kRangeWindow;
  } else if (end - at < kRangeWindow) {
    // Copying the reader lets this look ahead without taking runs from ranges_; nextRun still
    // takes each run in turn. For example, with the current run at 1000..1100 and the next at 1200
    // with length 50, the gap of 100 is within kGapBytes. runEnd becomes 1250, so one read of 250
    // bytes covers both runs and the gap between them.
    ByteRanges::Reader ahead = *ranges_;
    uint64_t offset, length;
    uint64_t runEnd = at + left_;
    while (ahead.Next(offset, length) && offset >= runEnd && offset - runEnd <= kGapBytes &&
           offset + length - at <= kRangeWindow) {
      runEnd = offset + length;
    }
    end = std::max(end, runEnd);
  }
  window_.Grow(static_cast<size_t>(end - at), 0);
  auto got = file_.ReadAt(window_.data(), static_cast<size_t>(end - at), at);
  if (!got.ok()) return got.error();
  windowAt_ = at;
  windowBytes_ = *got;
  return {};
}

base::Result<size_t> RangeReader::Read(uint8_t* dst, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (left_ == 0 && !nextRun()) break;
    // After nextRun jumps to a run inside the window already read, no new read is made.
    if (at_ < windowAt_ || at_ >= windowAt_ + windowBytes_) {
      if (base::Error err = fill(at_)) return err;
      // Read then returns fewer than n bytes, which readVideoRanges reports as
      // VideoRangesCutShort.
      if (windowBytes_ == 0) break;  // the file ends here
    }
    const size_t k =
        static_cast<size_t>(std::min<uint64_t>({n - done, left_, windowAt_ + windowBytes_ - at_}));
    std::memcpy(dst + done, window_.data() + (at_ - windowAt_), k);
    at_ += k;
    left_ -= k;
    done += k;
  }
  return done;
}

base::Error scanChunks(File& file, Buffer& pending, const ChunkScan& options,
                       const std::function<base::Result<size_t>(const Chunk&)>& scan) {
  const size_t chunk = options.chunk;
  size_t held = 0;
  uint64_t base = 0;
  for (;;) {
    pending.Grow(held + chunk, held);
    auto got = file.ReadSome(pending.data() + held, chunk);
    if (!got.ok() && !options.readErrorEnds) return got.error();
    if (!got.ok() || *got == 0) break;
    const size_t len = held + *got;
    auto done = scan({pending.data(), len, held, base, false});
    if (!done.ok()) return done.error();
    if (*done == kScanDone) return {};
    const size_t keep = *done;
    held = len - keep;
    base += keep;
    // The carried-over bytes move to the front, so data[0] is at file offset base.
    if (keep > 0 && held > 0) std::memmove(pending.data(), pending.data() + keep, held);
    bool skipped = false;
    if (options.skipZeros && held > 0 &&
        FirstNonZero(pending.data(), pending.data() + held) == pending.data() + held) {
      auto next = EndOfZeros(file, base + held);
      if (!next.ok()) return next.error();
      const size_t zeros = std::max(held, kStartCodeZeros);
      // Held bytes are all zeros, and the zeros run on in the file up to *next. The skip is taken
      // only when it moves base forward. Pending is then rebuilt as zeros zero bytes ending at
      // *next, and the file is seeked there so the next read continues after the run.
      if (*next - zeros > base) {
        if (lseek(file.fd(), static_cast<off_t>(*next), SEEK_SET) < 0) {
          return base::OsError("seek", file.path(), errno);
        }
        std::memset(pending.data(), 0, zeros);
        held = zeros;
        base = *next - zeros;
        skipped = true;
      }
    }
    if (options.giveBack && pending.size() > 4 * chunk && held + chunk < pending.size() / 2) {
      pending.Resize(held + chunk, held);
    }
    if (options.moved) options.moved(keep, skipped, base);
  }
  // The last call has no fresh bytes: fresh equals len.
  auto done = scan({pending.data(), held, held, base, true});
  return done.ok() ? base::Error() : done.error();
}

base::Result<std::vector<uint8_t>> readVideoRanges(File& file, const ByteRanges& ranges,
                                                   size_t limit) {
  RangeReader reader(file, &ranges);
  // When limit cuts the output shorter than the ranges, a full read of out is still a success.
  std::vector<uint8_t> out(static_cast<size_t>(std::min<uint64_t>(ranges.bytes(), limit)));
  auto got = reader.Read(out.data(), out.size());
  if (!got.ok()) return got.error();
  if (*got < out.size()) return VideoRangesCutShort(file.path());
  return out;
}

base::Error VideoRangesCutShort(const std::string& path) {
  return base::Errorf("cannot read video input %s: the file ends inside its video ranges",
                      path.c_str());
}

}  // namespace converter::internal
