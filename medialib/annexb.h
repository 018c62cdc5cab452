// Splits an H.264 or H.265 Annex-B elementary stream file into access units
// (one coded picture with its parameter sets and SEI each), reading the file
// in large blocks. This replaces FFmpeg's raw demuxer and its byte-by-byte
// parser on the copy path, where it set the pace of a conversion.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "medialib/av.h"
#include "medialib/interrupt.h"
#include "medialib/kmffmpeg.h"
#include "medialib/video_ranges.h"

extern "C" {
#include <libavutil/buffer.h>
}

namespace medialib {

class AnnexBReader {
 public:
  // The largest NAL unit, and the largest access unit, kept: the largest
  // packet the converter hands on. A unit beyond it is damage (a run
  // without start codes) and is dropped, so that the memory held stays
  // bounded whatever the stream holds.
  static constexpr size_t kMaxUnit = 64 << 20;

  // The read size and the smallest buffer; the buffer grows only for an
  // access unit that does not fit.
  static constexpr size_t kBlock = 4 << 20;

  // How Next hands out access units. kShared: a unit that lies in the read
  // buffer as it is to go out (each NAL unit after a 4-byte start code,
  // nothing between them) is handed out in place, the packet holding a
  // reference to the buffer, its lengths (when lengthPrefixed) written over
  // the start codes; its padding is the stream's next bytes, not zeros. For
  // a muxer, which reads neither, this saves a copy of the whole stream.
  // kCopied, and every unit that does not lie so: a copy, with the zeroed
  // padding that decoders need.
  enum class Packets { kShared, kCopied };

  // maxUnit replaces kMaxUnit (for tests); block replaces kBlock (a probe
  // that reads only the first units).
  explicit AnnexBReader(size_t maxUnit = kMaxUnit, size_t block = kBlock,
                        Packets packets = Packets::kShared)
      : maxUnit_(maxUnit), block_(block), shared_(packets == Packets::kShared) {}
  ~AnnexBReader();
  AnnexBReader(const AnnexBReader&) = delete;
  AnnexBReader& operator=(const AnnexBReader&) = delete;

  // Opens the file; hevc selects the H.265 rules, else H.264.
  // lengthPrefixed selects the MP4 form of the units that Next hands out.
  // With ranges, the stream is the concatenation of those byte ranges of the
  // file, in order, read where they lie (they must stay valid while this
  // object reads); a range beyond the file's end fails here. With fd (not
  // -1), the file fd has open is read instead, path only naming it
  // (OpenVideoFile).
  base::Error Open(const char* path, bool hevc, bool lengthPrefixed, VideoRanges ranges = {},
                   int fd = -1);

  // Fills pkt with the next access unit, each NAL unit introduced by a
  // 4-byte start code or, when lengthPrefixed, by its 4-byte big-endian
  // length (ISO/IEC 14496-15), with its key-frame flag (H.264 IDR or recovery point, H.265 IRAP);
  // *got is false at the end of the file. Bytes before the first start code are dropped. Timestamps
  // are left unset.
  base::Error Next(AVPacket* pkt, bool* got);

  // Polled before every read: once it asks to stop, Next fails.
  void SetInterrupt(const Interrupt& interrupt) { interrupt_ = interrupt; }

  // The size of the read buffer, which the bound on units bounds.
  size_t BufferSize() const { return capacity_; }

 private:
  uint8_t* data() const { return buf_->data; }
  // Moves the data from keep on to the front of a fresh buffer of size
  // bytes, leaving the old one to the packets that still point into it.
  void moveTo(size_t size, size_t keep);
  // Called when the unit at begin_ has grown long without an end: cuts a
  // run of more zeros at its end than a unit can hold down to three, or
  // lets go of the whole unit when it is longer than maxUnit_ even without
  // them.
  void boundUnit();
  // Forgets the access unit being gathered.
  void dropAccessUnit();
  // Reads NAL units into the access unit being gathered until a unit opens
  // the next one or the file ends; *complete is true when an access unit
  // with a picture is ready.
  base::Error gatherAccessUnit(bool* complete);
  // Adds a NAL unit of size bytes (0: none) to the access unit being
  // gathered; true when it opens the next access unit instead, and is left
  // for the next call.
  bool addUnit(const uint8_t* nal, size_t size);
  // Hands out the gathered access unit in pkt and forgets it.
  base::Error writeAccessUnit(AVPacket* pkt);
  // True when the gathered access unit lies in the buffer as it goes out.
  bool inPlace() const;
  // Replaces the packet pool by one whose buffers hold need bytes and more.
  void growPool(size_t need);
  // Reads the next block behind the data kept (the access unit gathered so
  // far and the unit at begin_), moving the kept data to the front; *more is
  // false at the end of the file.
  base::Error fill(bool* more);
  // Reads up to size bytes of the stream at dst: from the file, or from
  // the ranges. 0 at the end of the stream, -1 with errno set on an error.
  ssize_t readStream(uint8_t* dst, size_t size);
  // Reads up to size bytes of the ranges from range_ on at dst, in one
  // preadv(2) over the file from the next range to the last one that
  // follows it closely, the bytes between ranges read into gap_.
  ssize_t readRanges(uint8_t* dst, size_t size);
  // True when the NAL unit (its header first) opens a new access unit after
  // one that already holds a picture.
  bool startsAccessUnit(const uint8_t* nal, size_t size) const;
  bool isPicture(const uint8_t* nal, size_t size) const;
  bool isKey(const uint8_t* nal, size_t size) const;

  const size_t maxUnit_;
  const size_t block_;
  const bool shared_;
  Interrupt interrupt_;
  base::UniqueFd fd_;  // read with pread(2) only: another may share its offset
  std::string path_;
  int64_t pos_ = 0;  // the next byte of a whole file
  // The ranges read, the next one and how much of it was read.
  VideoRanges ranges_;
  std::unique_ptr<VideoRanges::Cursor> cursor_;  // of ranges_
  bool rangesFailed_ = false;                    // the caller's reader of ranges failed
  size_t range_ = 0;
  int64_t rangeDone_ = 0;
  std::unique_ptr<uint8_t[]> gap_;
  bool hevc_ = false;
  bool lengthPrefixed_ = false;
  bool eof_ = false;
  // The read buffer, from buffers_ (of capacity_ bytes and the padding):
  // shared with the packets handed out of it, so data once read is never
  // moved or written over within it; a fresh one takes over when it is full.
  AVBufferRef* buf_ = nullptr;
  AVBufferPool* buffers_ = nullptr;
  size_t capacity_ = 0;    // the size of buf_ without the padding
  size_t begin_ = 0;       // the next NAL unit's payload (after its start code)
  size_t end_ = 0;         // end of valid data in buf_
  size_t scan_ = 0;        // no start code in [begin_, scan_)
  bool skipping_ = false;  // the unit at begin_ is the rest of one too long
  bool dropping_ = false;  // the units up to the next access unit are dropped

  // The access unit being gathered: its NAL units, still in buf_ (offset
  // and size, start codes excluded), and its size once each has its 4-byte
  // start code or length.
  struct Span {
    size_t offset;
    size_t size;
  };
  std::vector<Span> spans_;
  size_t auBytes_ = 0;

  // Where the copied packets' buffers come from; see Next.
  AVBufferPool* pool_ = nullptr;
  size_t poolSize_ = 0;
  bool auHasPicture_ = false;
  bool auKey_ = false;
};

// The AVC decoder configuration record ("avcC", ISO/IEC 14496-15 5.3.3.1)
// for the SPS and PPS units in an Annex-B extradata block, with 4-byte NAL
// unit lengths. Empty when the block holds no SPS or no PPS.
std::vector<uint8_t> AvcDecoderConfiguration(const uint8_t* data, size_t size);

}  // namespace medialib
