#include "converter/fileio.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace converter::internal {

namespace {

// The spare buffers of this thread. Buffers larger than kLargestSpare (a
// packet that waited for its end) go back to the system, and so do the
// oldest spares beyond kSpareBytes in all.
constexpr size_t kLargestSpare = 2 << 20;
constexpr size_t kSpareBytes = 4 << 20;

struct Spare {
  std::unique_ptr<uint8_t[]> data;
  size_t size;
};

std::vector<Spare>& spares() {
  thread_local std::vector<Spare> list;
  return list;
}

// The smallest spare of at least size bytes, the last given back of equal
// ones (its bytes are the likeliest still in the cache), or a new buffer of
// size bytes.
Spare takeSpare(size_t size) {
  auto& list = spares();
  auto best = list.rend();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->size >= size && (best == list.rend() || it->size < best->size)) best = it;
  }
  if (best == list.rend()) return {std::unique_ptr<uint8_t[]>(new uint8_t[size]), size};
  Spare s = std::move(*best);
  list.erase(std::next(best).base());
  return s;
}

void putSpare(std::unique_ptr<uint8_t[]> data, size_t size) {
  if (size == 0 || size > kLargestSpare) return;
  auto& list = spares();
  list.push_back({std::move(data), size});
  size_t total = 0;
  for (const Spare& s : list) total += s.size;
  while (total > kSpareBytes) {
    total -= list.front().size;
    list.erase(list.begin());
  }
}

}  // namespace

Buffer::~Buffer() { giveBack(); }

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_), capacity_(other.capacity_) {
  other.size_ = other.capacity_ = 0;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    giveBack();
    data_ = std::move(other.data_);
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

void Buffer::giveBack() {
  putSpare(std::move(data_), capacity_);
  size_ = capacity_ = 0;
}

void Buffer::Grow(size_t size, size_t keep) {
  if (size <= size_) return;
  if (size <= capacity_) {
    size_ = size;
    return;
  }
  Resize(std::max(size, 2 * capacity_), keep);
}

void Buffer::Resize(size_t size, size_t keep) {
  if (size == size_) return;
  Spare next = takeSpare(size);
  if (keep > 0) std::memcpy(next.data.get(), data_.get(), std::min({keep, size, size_}));
  giveBack();
  data_ = std::move(next.data);
  size_ = size;
  capacity_ = next.size;
}

base::Result<File> File::Open(const std::string& path, int flags, int mode) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::OsError("open", path, errno);
  return File(fd, path);
}

namespace {

std::atomic<ReadFault> readFault{nullptr};

// The fault of a read at offset of the file at path; 0 for none.
int faultAt(const std::string& path, uint64_t offset) {
  ReadFault fault = readFault.load(std::memory_order_relaxed);
  return fault != nullptr ? fault(path, offset) : 0;
}

int64_t nanoseconds(const struct timespec& t) {
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

void SetReadFaultForTesting(ReadFault fault) { readFault.store(fault); }

base::Result<FileState> StateOf(const File& file) {
  struct stat st;
  if (fstat(file.fd(), &st) != 0) return base::OsError("stat", file.path(), errno);
  return FileState{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<int64_t>(st.st_size), nanoseconds(st.st_mtim), st.st_nlink > 0};
}

WriteWatch::WriteWatch(const File& file) {
  base::UniqueFd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid()) return;
  // The descriptor's link names the very file held, also once it has been
  // renamed or deleted.
  const std::string self = "/proc/self/fd/" + std::to_string(file.fd());
  if (inotify_add_watch(fd.get(), self.c_str(), IN_MODIFY) < 0) return;
  fd_ = std::move(fd);
}

bool WriteWatch::Written() const {
  if (written_ || !fd_.valid()) return written_;
  alignas(inotify_event) char events[4096];
  for (;;) {
    const ssize_t n = read(fd_.get(), events, sizeof events);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return written_;
    // Only writes are watched; an overflow of the queue holds writes too.
    // The watch going (IN_IGNORED: the file deleted) is no write.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, events + at, sizeof event);
      if (event.mask & (IN_MODIFY | IN_Q_OVERFLOW)) written_ = true;
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
}

base::Result<File> File::Share() const {
  int fd = fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return base::OsError("dup", path_, errno);
  File shared(fd, path_);
  shared.cancel_ = cancel_;
  if (lseek(fd, 0, SEEK_SET) != 0) return base::OsError("seek", path_, errno);
  return shared;
}

base::Result<File> File::OpenInput(const std::string& path, const std::atomic<bool>* cancel) {
  auto file = Open(path, O_RDONLY | O_NONBLOCK);
  if (!file.ok()) return file;
  file->cancel_ = cancel;
  struct stat st;
  if (fstat(file->fd(), &st) != 0) return base::OsError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return NotRegularFile(path, st.st_mode);
  // Reads of a regular file never wait anyway; the flag goes for clarity.
  fcntl(file->fd(), F_SETFL, fcntl(file->fd(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

base::Error NotRegularFile(const std::string& path, unsigned mode) {
  const char* kind = S_ISDIR(mode)                    ? "a folder"
                     : S_ISFIFO(mode)                 ? "a named pipe"
                     : S_ISSOCK(mode)                 ? "a socket"
                     : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                                                      : nullptr;
  if (kind == nullptr) return base::Errorf("input %s is not a regular file", path.c_str());
  return base::Errorf("input %s is %s, not a regular file", path.c_str(), kind);
}

base::Result<size_t> File::ReadSome(uint8_t* dst, size_t n) {
  if (IsSet(cancel_)) return base::CancelledError();
  if (readFault.load(std::memory_order_relaxed) != nullptr) {
    const off_t at = lseek(fd_.get(), 0, SEEK_CUR);
    if (int err = faultAt(path_, at < 0 ? 0 : static_cast<uint64_t>(at)); err != 0) {
      return base::OsError("read", path_, err);
    }
  }
  for (;;) {
    ssize_t got = read(fd_.get(), dst, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::OsError("read", path_, errno);
  }
}

base::Result<size_t> File::ReadUpTo(uint8_t* dst, size_t n) {
  size_t done = 0;
  while (done < n) {
    auto got = ReadSome(dst + done, n - done);
    if (!got.ok()) return got.error();
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

base::Result<size_t> File::ReadAt(uint8_t* dst, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    if (IsSet(cancel_)) return base::CancelledError();
    if (int err = faultAt(path_, offset + done); err != 0) return base::OsError("read", path_, err);
    ssize_t got = pread(fd_.get(), dst + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::OsError("read", path_, errno);
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

base::Error File::WriteAll(const uint8_t* src, size_t n) {
  while (n > 0) {
    ssize_t put = write(fd_.get(), src, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return base::OsError("write", path_, errno);
    }
    src += put;
    n -= static_cast<size_t>(put);
  }
  return {};
}

base::Error File::WriteAll(std::span<const std::span<const uint8_t>> pieces) {
  constexpr size_t kMaxPieces = 1024;  // IOV_MAX on Linux
  iovec vec[kMaxPieces];
  while (!pieces.empty()) {
    size_t count = std::min(pieces.size(), kMaxPieces);
    for (size_t i = 0; i < count; i++) {
      vec[i].iov_base = const_cast<uint8_t*>(pieces[i].data());
      vec[i].iov_len = pieces[i].size();
    }
    iovec* v = vec;
    while (count > 0) {
      ssize_t put = writev(fd_.get(), v, static_cast<int>(count));
      if (put < 0) {
        if (errno == EINTR) continue;
        return base::OsError("write", path_, errno);
      }
      auto left = static_cast<size_t>(put);
      while (count > 0 && left >= v->iov_len) {
        left -= v->iov_len;
        v++;
        count--;
        pieces = pieces.subspan(1);
      }
      if (count > 0) {
        v->iov_base = static_cast<uint8_t*>(v->iov_base) + left;
        v->iov_len -= left;
      }
    }
  }
  return {};
}

base::Error File::Close() {
  // NOTE: close(2) is not retried on EINTR: on Linux the descriptor is gone
  // whatever it returns.
  if (int err = fd_.Close(); err != 0 && err != EINTR) return base::OsError("close", path_, err);
  return {};
}

const uint8_t* FirstNonZero(const uint8_t* begin, const uint8_t* end) {
  // Blocks compared with themselves one byte on (the library's vector
  // code): a block is all zeros when its first byte is and every byte
  // equals the next.
  constexpr size_t kBlock = 4096;
  const uint8_t* p = begin;
  while (p < end) {
    const size_t n = std::min<size_t>(kBlock, static_cast<size_t>(end - p));
    if (*p != 0 || (n > 1 && std::memcmp(p, p + 1, n - 1) != 0)) break;
    p += n;
  }
  while (p < end && *p == 0) p++;
  return p;
}

base::Result<uint64_t> EndOfZeros(File& file, uint64_t offset) {
  constexpr size_t kWide = 1 << 20;
  Buffer buf(kWide);
  for (;;) {
    // A hole reads as zeros: passed at once. A file system without the
    // call (EINVAL) reads it.
    const off_t data = lseek(file.fd(), static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0 && errno == ENXIO) {
      // Nothing but a hole to the end, or at the end already.
      struct stat st;
      if (fstat(file.fd(), &st) != 0) return base::OsError("stat", file.path(), errno);
      return std::max<uint64_t>(offset, static_cast<uint64_t>(st.st_size));
    }
    if (data > static_cast<off_t>(offset)) offset = static_cast<uint64_t>(data);
    auto got = file.ReadAt(buf.data(), buf.size(), offset);
    if (!got.ok()) return got.error();
    if (*got == 0) return offset;
    const uint8_t* p = FirstNonZero(buf.data(), buf.data() + *got);
    offset += static_cast<uint64_t>(p - buf.data());
    if (p < buf.data() + *got) return offset;
  }
}

base::Error Reader::SkipZeros() {
  const uint8_t* p = FirstNonZero(buf_.data() + begin_, buf_.data() + end_);
  begin_ = static_cast<size_t>(p - buf_.data());
  if (begin_ < end_) return {};
  auto next = EndOfZeros(file_, read_);
  if (!next.ok()) return next.error();
  if (lseek(file_.fd(), static_cast<off_t>(*next), SEEK_SET) < 0) {
    return base::OsError("seek", file_.path(), errno);
  }
  read_ = *next;
  begin_ = end_ = 0;
  return {};
}

Reader::Reader(File& file, size_t bufferSize) : file_(file), buf_(bufferSize) {
  off_t at = lseek(file.fd(), 0, SEEK_CUR);
  read_ = at > 0 ? static_cast<uint64_t>(at) : 0;
}

base::Result<bool> Reader::fill() {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  auto got = file_.ReadSome(buf_.data() + end_, buf_.size() - end_);
  if (!got.ok()) return got.error();
  end_ += *got;
  read_ += *got;
  return *got > 0;
}

base::Error Reader::ReadFull(std::span<uint8_t> dst) {
  size_t done = 0;
  while (done < dst.size()) {
    if (begin_ == end_) {
      if (dst.size() - done >= buf_.size()) {
        // Large reads bypass the buffer.
        auto got = file_.ReadSome(dst.data() + done, dst.size() - done);
        if (!got.ok()) return got.error();
        if (*got == 0) return done == 0 ? base::EndOfFileError() : base::UnexpectedEndOfFileError();
        done += *got;
        read_ += *got;
        continue;
      }
      auto more = fill();
      if (!more.ok()) return more.error();
      if (!*more) return done == 0 ? base::EndOfFileError() : base::UnexpectedEndOfFileError();
    }
    size_t n = std::min(end_ - begin_, dst.size() - done);
    std::memcpy(dst.data() + done, buf_.data() + begin_, n);
    begin_ += n;
    done += n;
  }
  return {};
}

base::Error Reader::readViewSlow(size_t n, Buffer& spill, std::span<const uint8_t>& view) {
  if (n <= buf_.size()) {
    while (end_ - begin_ < n) {
      bool hadSome = end_ > begin_;
      auto more = fill();
      if (!more.ok()) return more.error();
      if (!*more) {
        base::Error err = hadSome ? base::UnexpectedEndOfFileError() : base::EndOfFileError();
        begin_ = end_;
        return err;
      }
    }
    view = std::span<const uint8_t>(buf_.data() + begin_, n);
    begin_ += n;
    return {};
  }
  // Larger than the buffer: gather into spill in steps, so that memory grows
  // with the bytes that exist rather than with what the length field claims.
  const size_t step = buf_.size();
  size_t done = 0;
  while (done < n) {
    size_t want = std::min(step, n - done);
    spill.Grow(done + want, done);
    base::Error err = ReadFull(std::span<uint8_t>(spill.data() + done, want));
    if (err) {
      if (done > 0 && err.Kind() == base::ErrorKind::EndOfFile) {
        return base::UnexpectedEndOfFileError();
      }
      return err;
    }
    done += want;
  }
  view = std::span<const uint8_t>(spill.data(), n);
  return {};
}

Writer::Writer(File& file, size_t bufferSize) : file_(file), buf_(bufferSize) {}

base::Error Writer::flush() {
  if (used_ > 0 && !err_) err_ = file_.WriteAll(buf_.data(), used_);
  used_ = 0;
  return err_;
}

base::Error Writer::WriteHeld(std::span<const uint8_t> data) {
  if (err_) return err_;
  if (used_ > 0) {
    if (base::Error err = flush()) return err;
  }
  if (!data.empty()) held_.push_back(data);
  return {};
}

base::Error Writer::Flush() {
  if (!held_.empty() && !err_) err_ = file_.WriteAll(held_);
  held_.clear();
  return err_;
}

base::Error Writer::writeSlow(std::span<const uint8_t> data) {
  if (base::Error err = Flush()) return err;
  // Fill the buffer to the brim before writing it, so that every write but
  // the last is a whole, aligned buffer: the page cache takes those fastest.
  while (!data.empty()) {
    if (used_ == 0 && data.size() >= buf_.size()) {
      size_t whole = data.size() - data.size() % buf_.size();
      err_ = file_.WriteAll(data.data(), whole);
      if (err_) return err_;
      data = data.subspan(whole);
      continue;
    }
    size_t n = std::min(buf_.size() - used_, data.size());
    std::memcpy(buf_.data() + used_, data.data(), n);
    used_ += n;
    data = data.subspan(n);
    if (used_ == buf_.size()) {
      if (base::Error err = flush()) return err;
    }
  }
  return {};
}

base::Error Writer::Finish() {
  base::Error err = Flush();
  if (!err) err = flush();
  base::Error closeErr = file_.Close();
  if (err) return err;
  return closeErr;
}

base::Result<File> CreateTempFile(const std::string& dir, const std::string& pattern) {
  size_t star = pattern.rfind('*');
  std::string head = star == std::string::npos ? pattern : pattern.substr(0, star);
  std::string tail = star == std::string::npos ? "" : pattern.substr(star + 1);
  std::string full = dir + "/" + head + "XXXXXX" + tail;
  std::vector<char> name(full.begin(), full.end());
  name.push_back('\0');
  // Close-on-exec from its creation: a program another thread starts
  // meanwhile (the file dialog) never inherits it.
  int fd = mkostemps(name.data(), static_cast<int>(tail.size()), O_CLOEXEC);
  if (fd < 0) return base::OsError("open", full, errno);
  return File(fd, name.data());
}

}  // namespace converter::internal
