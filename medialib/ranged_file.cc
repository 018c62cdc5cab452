#include "medialib/ranged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include "medialib/av.h"

namespace medialib {
namespace {

// The I/O context's buffer: the demuxer's many small reads (a program
// stream's packs are 2 KiB) come out of it, one system call and one poll of
// the interrupt for each block this large.
constexpr int kIoBuffer = 256 << 10;

}  // namespace

base::Error CheckRanges(const char* path, int64_t size, std::span<const km_ffmpeg_range> ranges,
                        size_t first) {
  for (size_t i = 0; i < ranges.size(); i++) {
    const km_ffmpeg_range& r = ranges[i];
    if (r.offset < 0 || r.length < 0 || r.length > size || r.offset > size - r.length) {
      return base::Errorf(
          "cannot read video input %s: video range %zu (%lld bytes at %lld) lies beyond the "
          "end of the file (%lld bytes)",
          path, first + i, static_cast<long long>(r.length), static_cast<long long>(r.offset),
          static_cast<long long>(size));
    }
  }
  return base::Error();
}

base::Error RangedReadError(const char* path, int errnum) {
  if (errnum == ENODATA) {
    return base::Errorf("cannot read video input %s: the file ends inside its video ranges", path);
  }
  return base::Wrap(std::string("cannot read video input ") + path, base::OsError(errnum));
}

base::Result<base::UniqueFd> OpenVideoFile(const char* path, int fd, struct stat* st) {
  const std::string step = std::string("cannot open video input ") + path;
  // The open does not wait: a named pipe without a writer would hold it
  // for ever, before its kind could be told.
  base::UniqueFd file(fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0)
                              : open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return base::Wrap(step, base::OsError(errno));
  if (fstat(file.get(), st) != 0) return base::Wrap(step, base::OsError(errno));
  if (!S_ISREG(st->st_mode)) {
    return base::Errorf("cannot open video input %s: not a regular file", path);
  }
  return file;
}

base::Result<RangedFile> RangedFile::Open(const char* path, int file,
                                          std::span<const km_ffmpeg_range> ranges) {
  struct stat st;
  auto opened = OpenVideoFile(path, file, &st);
  if (!opened.ok()) return opened.error();
  base::UniqueFd fd = std::move(*opened);
  std::vector<Piece> pieces;
  if (ranges.empty()) {
    pieces.push_back(Piece{0, st.st_size, st.st_size});
    return RangedFile(std::move(fd), path, std::move(pieces), true);
  }
  if (base::Error err = CheckRanges(path, st.st_size, ranges)) return err;
  pieces.reserve(ranges.size());
  int64_t end = 0;
  for (const km_ffmpeg_range& r : ranges) {
    // Each range lies within the file, but enough of them add up to more
    // than a stream position holds.
    if (r.length > INT64_MAX - end) {
      return base::Errorf(
          "cannot read video input %s: its video ranges add up to more than %lld bytes", path,
          static_cast<long long>(INT64_MAX));
    }
    end += r.length;
    pieces.push_back(Piece{r.offset, r.length, end});
  }
  return RangedFile(std::move(fd), path, std::move(pieces), false);
}

RangedFile::RangedFile(base::UniqueFd fd, std::string path, std::vector<Piece> pieces, bool whole)
    : fd_(std::move(fd)),
      path_(std::move(path)),
      pieces_(std::move(pieces)),
      whole_(whole),
      size_(pieces_.empty() ? 0 : pieces_.back().end) {}

ssize_t RangedFile::ReadAt(int64_t pos, uint8_t* dst, size_t size) const {
  if (pos < 0) {
    errno = EINVAL;
    return -1;
  }
  size = std::min<size_t>(size, SSIZE_MAX);
  // The first piece that ends after pos: the one pos lies in, empty ones
  // passed over.
  auto piece = std::upper_bound(pieces_.begin(), pieces_.end(), pos,
                                [](int64_t p, const Piece& r) { return p < r.end; });
  size_t done = 0;
  for (; piece != pieces_.end() && done < size; ++piece) {
    const int64_t at = pos + static_cast<int64_t>(done);
    int64_t into = at - (piece->end - piece->length);
    size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(size - done), piece->length - into));
    while (want > 0) {
      const ssize_t n = pread(fd_.get(), dst + done, want, piece->offset + into);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) {
        if (whole_) return static_cast<ssize_t>(done);
        errno = ENODATA;
        return -1;
      }
      done += static_cast<size_t>(n);
      into += n;
      want -= static_cast<size_t>(n);
    }
  }
  return static_cast<ssize_t>(done);
}

RangedIo::RangedIo(RangedFile file, const Interrupt& interrupt)
    : file_(std::move(file)), interrupt_(interrupt) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
  if (buffer) pb_ = avio_alloc_context(buffer, kIoBuffer, 0, this, &ioRead, nullptr, &ioSeek);
  if (!pb_) {
    av_free(buffer);
    OutOfMemory();
  }
}

RangedIo::~RangedIo() {
  // FFmpeg may have replaced the buffer it was given by one of its own.
  av_freep(&pb_->buffer);
  avio_context_free(&pb_);
}

base::Error RangedIo::Failure() const {
  if (cancelled_) return base::CancelledError();
  if (readErrno_ != 0) return RangedReadError(file_.Path().c_str(), readErrno_);
  return base::Error();
}

int RangedIo::ioRead(void* opaque, uint8_t* buf, int size) {
  auto* self = static_cast<RangedIo*>(opaque);
  if (self->interrupt_.Requested()) {
    self->cancelled_ = true;
    return AVERROR_EXIT;
  }
  const ssize_t n = self->file_.ReadAt(self->pos_, buf, static_cast<size_t>(std::max(size, 0)));
  if (n < 0) {
    const int err = errno;
    if (self->readErrno_ == 0) self->readErrno_ = err;
    return AVERROR(err);
  }
  if (n == 0) return AVERROR_EOF;
  self->pos_ += n;
  return static_cast<int>(n);
}

int64_t RangedIo::ioSeek(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<RangedIo*>(opaque);
  const int64_t size = self->file_.Size();
  if (whence & AVSEEK_SIZE) return size;
  int64_t from = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      from = 0;
      break;
    case SEEK_CUR:
      from = self->pos_;
      break;
    case SEEK_END:
      from = size;
      break;
    default:
      return AVERROR(EINVAL);
  }
  // Anywhere from the start on, also beyond the end (where reads find
  // none).
  if (offset < -from || offset > INT64_MAX - from) return AVERROR(EINVAL);
  self->pos_ = from + offset;
  return self->pos_;
}

}  // namespace medialib
