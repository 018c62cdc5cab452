// File plumbing shared by the format readers: an owned descriptor, the
// state that tells one version of a file from another and a watch for
// writes, the readers' and writers' buffers, a buffered reader with
// exact-length reads that passes runs of zeros, a buffered writer, and
// fresh temporary files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "converter/converter.h"

namespace converter::internal {

// A read that meets the end of the file fails with base::EndOfFileError when
// not a single byte could be read, base::UnexpectedEndOfFileError when only
// part of the requested bytes could.

// Whether a cancel flag is set; a null flag never is.
inline bool IsSet(const std::atomic<bool>* flag) {
  return flag != nullptr && flag->load(std::memory_order_relaxed);
}

// Memory for the readers' and writers' buffers. What a buffer gives back is
// kept for the next one on the same thread (up to a few MiB in all), so that
// a file starts without allocating and clearing megabytes: the bytes a
// buffer starts with are whatever its last user left, never zeros.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(size_t size) { Grow(size, 0); }
  ~Buffer();
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }

  // Makes the buffer at least size bytes (at least doubling it when it
  // grows), keeping its first keep bytes.
  void Grow(size_t size, size_t keep);
  // Makes the buffer exactly size bytes, keeping its first keep bytes:
  // gives back what a large buffer no longer needs.
  void Resize(size_t size, size_t keep);

 private:
  void giveBack();
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;  // a spare may be larger than asked for
};

// An open file descriptor, closed on destruction. Errors name the path.
class File {
 public:
  File() = default;
  File(File&& other) noexcept = default;
  File& operator=(File&& other) noexcept = default;

  // open(2) with O_CLOEXEC added; failures are "open PATH: reason".
  static base::Result<File> Open(const std::string& path, int flags, int mode = 0);
  // Opens an existing regular file for reading. The open does not wait (a
  // named pipe without a writer would block it for ever), and anything but a
  // regular file is refused with NotRegularFile's text. Reads fail with
  // base::CancelledError once *cancel is set (null: never), so that a reader
  // stops within one chunk of a cancel request.
  static base::Result<File> OpenInput(const std::string& path,
                                      const std::atomic<bool>* cancel = nullptr);
  // Takes ownership of fd.
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  // A File of its own on the same open file (dup(2)), with the same path
  // and cancel flag, for one more pass over it: the offset, which the two
  // share, is moved to the start of the file. The descriptor is 3 or above.
  base::Result<File> Share() const;

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // One read(2), retried on EINTR; 0 at the end of the file. Fails with
  // base::CancelledError, reading nothing, once the file's cancel flag is set.
  base::Result<size_t> ReadSome(uint8_t* dst, size_t n);
  // Reads until n bytes or the end of the file; returns how many were read.
  base::Result<size_t> ReadUpTo(uint8_t* dst, size_t n);
  // Reads at offset (pread(2)) until n bytes or the end of the file, not
  // moving the file's own offset; returns how many were read. Cancelled as
  // ReadSome is.
  base::Result<size_t> ReadAt(uint8_t* dst, size_t n, uint64_t offset);
  base::Error WriteAll(const uint8_t* src, size_t n);
  // Writes the pieces, in order, as one write (writev(2)) as far as it goes.
  base::Error WriteAll(std::span<const std::span<const uint8_t>> pieces);
  // Closes now and reports a failure; the destructor closes silently.
  base::Error Close();

 private:
  base::UniqueFd fd_;
  std::string path_;
  const std::atomic<bool>* cancel_ = nullptr;
};

// What tells one state of a file's bytes from another: which file (device
// and inode), its size, its modification time to the nanosecond (any write
// or truncation moves it), and whether it is still in the file system (not
// deleted, nor replaced by another file renamed over it). What leaves the
// bytes as they are is not in it: a rename or move, another hard link,
// permissions, owner, extended attributes, the access time.
// NOTE: the change time is not in it either, though a write that puts the
// old modification time back (rsync --inplace -t) moves only that: so do
// all of the above, and no look at the file's status tells them apart.
// WriteWatch sees such a write.
struct FileState {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  bool linked = true;
  friend bool operator==(const FileState&, const FileState&) = default;
};

// The state of the open file (fstat(2)); "stat PATH: REASON" on a failure.
base::Result<FileState> StateOf(const File& file);

// Watches an open file for writes (inotify(7), IN_MODIFY on the file held,
// whatever its name now): a write or truncation is seen whatever it does to
// the file's times, for the cost of one descriptor and a read that does not
// wait at each look. Not seen: writes through a memory mapping, or from
// another machine to a network share; nor anything when the system gives no
// watch (inotify's limits reached), which the watch then says.
class WriteWatch {
 public:
  WriteWatch() = default;
  explicit WriteWatch(const File& file);

  // Whether the file is watched.
  bool watching() const { return fd_.valid(); }
  // True once a write of the file since the watch began has been seen.
  // From one thread at a time.
  bool Written() const;

 private:
  base::UniqueFd fd_;
  mutable bool written_ = false;
};

// For tests: a fault that every read of a File meets first (null: none):
// it returns 0, or an errno value with which the read then fails as the
// system's would ("read PATH: REASON"). offset is where the read starts in
// the file. Called on the reading thread.
using ReadFault = int (*)(const std::string& path, uint64_t offset);
void SetReadFaultForTesting(ReadFault fault);

// The first byte of [begin, end) that is not zero, or end; at the speed of
// memory, not a byte at a time.
const uint8_t* FirstNonZero(const uint8_t* begin, const uint8_t* end);

// Where the run of zero bytes of file that starts at offset ends: the
// offset of the first byte after it that is not zero, or the file's size.
// A recorder's preallocated tail is zeros: the holes of a sparse file are
// passed without reading them (SEEK_DATA), other zeros read in wide blocks
// (pread; the file's offset is not moved) and scanned by FirstNonZero.
// Fails as a read does (a cancel too).
base::Result<uint64_t> EndOfZeros(File& file, uint64_t offset);

// The zeros a start code (00 00 01) begins with, and so the zeros before
// the end of a run that a search for start codes must keep.
inline constexpr size_t kStartCodeZeros = 2;

// "input PATH is a named pipe, not a regular file" (a folder, a device, a
// socket) for a file of that mode.
base::Error NotRegularFile(const std::string& path, unsigned mode);

// Reads a file through one fixed buffer.
class Reader {
 public:
  explicit Reader(File& file, size_t bufferSize = 128 << 10);

  // Fills dst with exactly dst.size() bytes, or fails with an end of file
  // (no byte left), an unexpected end of file (some bytes left) or the read
  // error.
  base::Error ReadFull(std::span<uint8_t> dst);

  // Like ReadFull for n bytes, but hands back a view instead of copying: into
  // the reader's own buffer when n fits in it, else into `spill`, which
  // grows only as the data actually arrives (a length field that lies about
  // a short file allocates no more than the file holds). The view is valid
  // until the next call.
  base::Error ReadView(size_t n, Buffer& spill, std::span<const uint8_t>& view) {
    if (end_ - begin_ >= n) {
      view = std::span<const uint8_t>(buf_.data() + begin_, n);
      begin_ += n;
      return {};
    }
    return readViewSlow(n, spill, view);
  }

  // The file offset of the next byte the reader hands out: where the view
  // of the last ReadView ends.
  uint64_t Offset() const { return read_ - (end_ - begin_); }

  // Passes a run of zero bytes (EndOfZeros): the next byte handed out is
  // the first that is not zero, or the end of the file. Moves the file's
  // offset, which the reader owns.
  base::Error SkipZeros();

 private:
  base::Error readViewSlow(size_t n, Buffer& spill, std::span<const uint8_t>& view);
  // Reads more into the buffer after compacting it; false at the end of the
  // file.
  base::Result<bool> fill();

  File& file_;
  Buffer buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t read_ = 0;  // the file offset after the last byte read from the file
};

// Appends to a file through one fixed buffer. The first failure sticks and
// is reported by every later Write and by Finish.
class Writer {
 public:
  explicit Writer(File& file, size_t bufferSize = 128 << 10);

  base::Error Write(std::span<const uint8_t> data) {
    if (err_ || !held_.empty() || data.size() >= buf_.size() - used_) return writeSlow(data);
    if (!data.empty()) std::memcpy(buf_.data() + used_, data.data(), data.size());
    used_ += data.size();
    return {};
  }
  // Like Write, but keeps a reference to data instead of a copy: the caller
  // keeps data as it is until the next Flush, Write or Finish, which write
  // out what is held, in order, with one system call for the lot. For data
  // that lies in the caller's own buffer anyway.
  base::Error WriteHeld(std::span<const uint8_t> data);
  // Writes out what is held.
  base::Error Flush();
  // Writes out what is held or buffered and closes the file.
  base::Error Finish();

 private:
  base::Error writeSlow(std::span<const uint8_t> data);
  base::Error flush();

  File& file_;
  Buffer buf_;
  size_t used_ = 0;
  std::vector<std::span<const uint8_t>> held_;
  base::Error err_;
};

// Creates a new file in dir named from pattern, whose "*" is replaced by a
// random string ("video-*.h264"), open for reading and writing.
base::Result<File> CreateTempFile(const std::string& dir, const std::string& pattern);

}  // namespace converter::internal
