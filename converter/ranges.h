// Where a recording's streams lie in its file: runs of its bytes, held
// compactly, and the reads of those runs as one stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "converter/fileio.h"
#include "converter/record_log.h"

namespace converter::internal {

// Runs of bytes of a file, in order, held compactly (a RecordLog of the gap
// from the run before and the change in length from it): the video or the
// audio a recording holds between its headers, a few bytes a run however
// long the recording, and none for the length of chunks that keep one size.
class ByteRanges {
 public:
  // Appends length bytes from offset: to the last run when they follow it
  // directly; an empty run adds nothing.
  void Add(uint64_t offset, uint64_t length) {
    if (length == 0) return;
    bytes_ += length;
    if (lastLength_ != 0 && offset == lastOffset_ + lastLength_) {
      lastLength_ += length;
      return;
    }
    if (lastLength_ != 0) {
      log_.Add(
          {static_cast<int64_t>(lastOffset_ - end_), static_cast<int64_t>(lastLength_ - length_)});
      end_ = lastOffset_ + lastLength_;
      length_ = lastLength_;
    }
    lastOffset_ = offset;
    lastLength_ = length;
    runs_++;
  }
  // The bytes of all the runs, and the runs (those that follow each other
  // directly taken as one).
  uint64_t bytes() const { return bytes_; }
  uint64_t runs() const { return runs_; }
  bool empty() const { return runs_ == 0; }
  // The memory the runs take.
  size_t memory() const { return log_.bytes(); }

  // Reads the runs in order.
  class Reader {
   public:
    // Valid while the ranges live and are not added to.
    explicit Reader(const ByteRanges& ranges)
        : Reader(ranges.log_.Read(), ranges.lastOffset_, ranges.lastLength_) {}
    // The next run; false after the last.
    bool Next(uint64_t& offset, uint64_t& length) {
      RecordLog<2>::Record r;
      if (runs_.Next(r)) {
        offset = end_ + static_cast<uint64_t>(r[0]);
        length_ += static_cast<uint64_t>(r[1]);
        length = length_;
        end_ = offset + length;
        return true;
      }
      if (lastLength_ == 0) return false;
      offset = lastOffset_;
      length = lastLength_;
      lastLength_ = 0;
      return true;
    }

   private:
    friend class ByteRanges;
    Reader(RecordLog<2>::Reader runs, uint64_t lastOffset, uint64_t lastLength)
        : runs_(runs), lastOffset_(lastOffset), lastLength_(lastLength) {}

    RecordLog<2>::Reader runs_;
    uint64_t end_ = 0, length_ = 0;
    uint64_t lastOffset_, lastLength_;
  };

  // Reads the runs in order and gives back their memory as it goes: the
  // ranges are empty from here on, and their reader is the only user of
  // what they held until it has read it all.
  Reader Consume() {
    Reader r(log_.Consume(), lastOffset_, lastLength_);
    end_ = length_ = bytes_ = runs_ = lastOffset_ = lastLength_ = 0;
    return r;
  }

 private:
  RecordLog<2> log_;     // the runs before the last
  uint64_t end_ = 0;     // where the log's last run ends
  uint64_t length_ = 0;  // its length
  uint64_t bytes_ = 0;
  uint64_t runs_ = 0;
  uint64_t lastOffset_ = 0, lastLength_ = 0;  // the last run, still growing
};

// Reads the runs of ByteRanges of a file one after the other as one stream
// (or, without ranges, the whole file from its start), without moving the
// file's offset. Runs that lie near each other (gaps of up to kGapBytes) are
// read together, so that a recording's small audio chunks between short
// headers cost a read a few hundred kilobytes, not a read a chunk.
class RangeReader {
 public:
  static constexpr size_t kGapBytes = 64 << 10;

  // file and ranges outlive the reader; null ranges: the whole file.
  RangeReader(File& file, const ByteRanges* ranges);

  // Reads up to n bytes, fewer only where the runs (or the file) end.
  base::Result<size_t> Read(uint8_t* dst, size_t n);

  const File& file() const { return file_; }

 private:
  // Reads the window from at, over the run there and those near it.
  base::Error fill(uint64_t at);
  // Moves on to the next run; false after the last.
  bool nextRun();

  File& file_;
  std::optional<ByteRanges::Reader> ranges_;
  uint64_t at_ = 0;    // the file offset of the next byte of the stream
  uint64_t left_ = 0;  // bytes of the run at at_ still to read
  bool whole_ = false;
  bool done_ = false;
  Buffer window_;
  uint64_t windowAt_ = 0;  // the file offset of window_[0]
  size_t windowBytes_ = 0;
};

// The bytes of a file read chunk by chunk into pending, each read right
// after what the one before left over, for a scan of packets that may lie
// across reads.
struct Chunk {
  uint8_t* data;  // pending: the bytes carried over, then those just read
  size_t len;
  size_t fresh;   // where the bytes just read begin
  uint64_t base;  // the file offset of data[0]
  bool last;      // the file has ended: what is held is all there is
};
struct ChunkScan {
  size_t chunk = 256 << 10;  // the bytes a read asks for
  // Held bytes that are zeros only pass the run of zeros after them in the
  // file (the last kStartCodeZeros of it kept, for a start code that begins
  // among them).
  bool skipZeros = false;
  // A large pending buffer is made smaller again once what it holds is small.
  bool giveBack = false;
  // A read that fails ends the file as its end would, for a scan that makes
  // the most of what it could read.
  bool readErrorEnds = false;
  // After each read's carry-over: consumed bytes moved out, whether a run
  // of zeros was passed, the file offset of pending[0] now.
  std::function<void(size_t consumed, bool skipped, uint64_t base)> moved;
};
// What a scan returns when it needs no more of the file.
inline constexpr size_t kScanDone = SIZE_MAX;
// Reads file from its start (its offset at 0) to its end. scan is given
// each read's chunk and returns the bytes of it that are done with (the
// rest is held over for the next), or kScanDone to end there; it is given
// what is held once more, with last set, when the file ends.
base::Error scanChunks(File& file, Buffer& pending, const ChunkScan& options,
                       const std::function<base::Result<size_t>(const Chunk&)>& scan);

// The bytes the ranges of file hold, in order, up to limit bytes;
// VideoRangesCutShort when the file ends first.
base::Result<std::vector<uint8_t>> readVideoRanges(File& file, const ByteRanges& ranges,
                                                   size_t limit = SIZE_MAX);

// "cannot read video input PATH: the file ends inside its video ranges",
// the media library's text for a recording that has become shorter than
// the video ranges found in it.
base::Error VideoRangesCutShort(const std::string& path);

}  // namespace converter::internal
