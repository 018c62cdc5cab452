// A video input given as byte ranges of a file (the video_ranges of
// km_ffmpeg_job), read where the ranges lie as one stream; and that stream
// as the input of an FFmpeg demuxer, so that a recording cut short is read
// up to where its caller says without a shortened copy of it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "medialib/interrupt.h"
#include "medialib/kmffmpeg.h"

extern "C" {
#include <libavformat/avio.h>
}

namespace medialib {

// Fails when one of ranges is negative or reaches beyond size, the size of
// the file at path: "cannot read video input PATH: video range I (L bytes at
// O) lies beyond the end of the file (S bytes)". (A request with a negative
// range is refused before any file is opened.) The ranges are counted from
// first: they are those from range first on.
base::Error CheckRanges(const char* path, int64_t size, std::span<const km_ffmpeg_range> ranges,
                        size_t first = 0);

// The failure of a read of the video input at path that failed with
// errnum; ENODATA: the file has become shorter than its ranges.
base::Error RangedReadError(const char* path, int errnum);

// The video input open for reading, with its status in *st: with fd (not
// -1), a descriptor of its own on the file fd has open, path only naming it
// in messages and never opened (the caller's file is read, whatever is at
// path now; it is read with pread(2), so that fd's offset is neither used
// nor moved); else path opened. Anything but a regular file is refused,
// "cannot open video input PATH: not a regular file": a device or a pipe
// would be read for ever.
base::Result<base::UniqueFd> OpenVideoFile(const char* path, int fd, struct stat* st);

// The stream that byte ranges of a file make, in order, or the whole file.
// Reads with pread(2) and keeps no position: readers that keep their own
// may share one. Move-only; holds the file open while it lives.
class RangedFile {
 public:
  // Opens path, or takes fd (OpenVideoFile), and checks the ranges against
  // its size (CheckRanges); they are copied. No ranges: the whole file, as
  // long as it is now.
  static base::Result<RangedFile> Open(const char* path, int fd,
                                       std::span<const km_ffmpeg_range> ranges);
  static base::Result<RangedFile> Open(const char* path, std::span<const km_ffmpeg_range> ranges) {
    return Open(path, -1, ranges);
  }

  // The stream's length: the sum of the ranges' lengths.
  int64_t Size() const { return size_; }
  const std::string& Path() const { return path_; }

  // Reads up to size bytes of the stream from pos on into dst, across as
  // many ranges as they take: fewer only at the end of the stream, 0 at or
  // beyond it. -1 with errno set on a failure (RangedReadError), ENODATA
  // when the file has become shorter than its ranges (a whole file just
  // ends sooner).
  ssize_t ReadAt(int64_t pos, uint8_t* dst, size_t size) const;

 private:
  struct Piece {
    int64_t offset;  // in the file
    int64_t length;
    int64_t end;  // in the stream, after this piece
  };
  RangedFile(base::UniqueFd fd, std::string path, std::vector<Piece> pieces, bool whole);

  base::UniqueFd fd_;
  std::string path_;
  std::vector<Piece> pieces_;
  bool whole_ = false;
  int64_t size_ = 0;
};

// The stream of a RangedFile as a demuxer's I/O context
// (AVFormatContext::pb): seekable, its size known, the interrupt polled
// before every block is read. A demuxer never frees an I/O context that its
// caller gave it (AVFMT_FLAG_CUSTOM_IO): this object owns it and its buffer,
// and must outlive the demuxer.
class RangedIo {
 public:
  // Runs out of memory (OutOfMemory) when FFmpeg cannot make the context.
  RangedIo(RangedFile file, const Interrupt& interrupt);
  ~RangedIo();
  RangedIo(const RangedIo&) = delete;
  RangedIo& operator=(const RangedIo&) = delete;

  // Valid for the life of this object.
  AVIOContext* Io() const { return pb_; }
  const RangedFile& File() const { return file_; }

  // Why a read failed, which FFmpeg sees as an error code only (and its
  // demuxers often as the end of the stream): base::CancelledError for the
  // interrupt, else the file's (RangedReadError). Success
  // while no read has failed.
  base::Error Failure() const;

 private:
  // FFmpeg's callbacks, which must not throw: they record a failure in the
  // fields below, without allocating, and Failure describes it.
  static int ioRead(void* opaque, uint8_t* buf, int size);
  static int64_t ioSeek(void* opaque, int64_t offset, int whence);

  RangedFile file_;
  Interrupt interrupt_;
  int64_t pos_ = 0;
  bool cancelled_ = false;
  int readErrno_ = 0;
  AVIOContext* pb_ = nullptr;
};

}  // namespace medialib
