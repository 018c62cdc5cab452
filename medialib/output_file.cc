#include "medialib/output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "base/path.h"
#include "medialib/partial_name.h"

namespace medialib {
namespace {

// How many random names are tried before creating the file gives up.
constexpr int kCreateAttempts = 100;

std::string randomSuffix() {
  unsigned char bytes[kPartialRandomLength];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  std::string s;
  for (unsigned char b : bytes) s += kPartialAlphabet[b % kPartialAlphabet.size()];
  return s;
}

// The longest file name the file system of the folder open as dirFd takes.
size_t nameMax(int dirFd) {
  long n = fpathconf(dirFd, _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : NAME_MAX;
}

// The folder open as dirFd as it is named now, ending in "/": it may have
// been renamed or moved since it was opened. spelt when the system cannot
// tell.
std::string currentFolder(int dirFd, const std::string& spelt) {
  auto now = base::OpenFolderPath(dirFd);
  if (!now.ok()) return spelt;
  if (*now != "/") *now += '/';
  return *now;
}

// flock(2) with LOCK_EX, retried on EINTR; 0 or the errno.
int lockExclusive(int fd) {
  for (;;) {
    if (flock(fd, LOCK_EX) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

base::Result<OutputFile> OutputFile::Create(const std::string& finalPath,
                                            const Interrupt& interrupt, const Placement& placement,
                                            int folderFd) {
  size_t slash = finalPath.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : finalPath.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
  // The folder is held from here on, and every later step is relative to
  // it: renamed or moved meanwhile, it still gets the MP4.
  base::UniqueFd folder(
      folderFd >= 0 ? fcntl(folderFd, F_DUPFD_CLOEXEC, 0)
                    : open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return base::Wrap("cannot create output file", base::OsError(errno));
  // A name near the file system's limit is still a valid output name: the
  // partial name is shortened to fit.
  const size_t limit = nameMax(folder.get());
  for (int attempt = 0; attempt < kCreateAttempts; attempt++) {
    // Made before the file exists: nothing may fail between its creation
    // and the object that removes it.
    Names names{dir, PartialFileName(name, randomSuffix(), limit), name, {}};
    names.path = dir + names.temp;
    // 0666 before the umask: the finished MP4 gets the permissions any new
    // file of the user gets.
    base::UniqueFd fd(
        openat(folder.get(), names.temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.valid()) {
      if (errno != EEXIST) return base::Wrap("cannot create output file", base::OsError(errno));
      continue;
    }
    if (int err = lockExclusive(fd.get()); err != 0) {
      unlinkat(folder.get(), names.temp.c_str(), 0);
      return base::Wrap("cannot create output file", base::OsError(err));
    }
    // A scan for partial files of killed runs may have locked and removed
    // this one between its creation and our lock: what is locked must still
    // be linked, or the MP4 would be written into a removed file.
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || st.st_nlink == 0) continue;
    return OutputFile(std::move(names), std::move(folder), std::move(fd), interrupt, placement);
  }
  return base::Wrap("cannot create output file", base::OsError(EEXIST));
}

namespace {

constexpr int kIoBuffer = 1 << 20;

// A direct file's writes: gathered up to about kIoBuffer bytes or
// kMaxPieces pieces (IOV_MAX on Linux); pieces of a packet shorter than
// kMinHeldPiece are copied, which costs less than a piece of their own.
constexpr size_t kMaxPieces = 1024;
constexpr size_t kMinHeldPiece = 1024;
// The packets held at most, and their bytes at most (the newest is always
// held): more than the muxer keeps waiting to be written.
constexpr size_t kMaxHeld = 64;
constexpr size_t kMaxHeldBytes = 16 << 20;

}  // namespace

OutputFile::OutputFile(Names names, base::UniqueFd folder, base::UniqueFd fd,
                       const Interrupt& interrupt, const Placement& placement)
    : names_(std::move(names)),
      tempPath_(std::move(names_.path)),
      folder_(std::move(folder)),
      fd_(std::move(fd)),
      interrupt_(interrupt),
      placement_(placement) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
  if (buffer) pb_ = avio_alloc_context(buffer, kIoBuffer, 1, this, nullptr, &ioWrite, &ioSeek);
  if (!pb_) {
    av_free(buffer);
    unlinkat(folder_.get(), names_.temp.c_str(), 0);
    OutOfMemory();
  }
}

void OutputFile::SetDirect(bool on) {
  if (on == direct_) return;
  // What the I/O buffer holds goes first, in its place.
  avio_flush(pb_);
  if (on) {
    if (!staging_) staging_ = std::make_unique<uint8_t[]>(kIoBuffer);
    pieces_.reserve(kMaxPieces);
    held_.reserve(kMaxHeld + 1);
  } else {
    flushPieces();
    held_.clear();
    heldBytes_ = 0;
  }
  // Every avio_write reaches ioWrite with the caller's own pointer; the
  // small writes between them still go through pb_'s buffer.
  pb_->direct = on ? 1 : 0;
  direct_ = on;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : names_(std::move(other.names_)),
      tempPath_(std::move(other.tempPath_)),
      folder_(std::move(other.folder_)),
      fd_(std::move(other.fd_)),
      pb_(other.pb_),
      interrupt_(other.interrupt_),
      placement_(other.placement_),
      direct_(other.direct_),
      staging_(std::move(other.staging_)),
      staged_(other.staged_),
      pieces_(std::move(other.pieces_)),
      pieceBytes_(other.pieceBytes_),
      held_(std::move(other.held_)),
      heldBytes_(other.heldBytes_),
      error_(other.error_) {
  other.tempPath_.clear();
  other.pb_ = nullptr;
  if (pb_) pb_->opaque = this;
}

OutputFile::~OutputFile() {
  if (pb_) av_freep(&pb_->buffer);
  avio_context_free(&pb_);
  // Removed while still locked, so that no scan meets it half way.
  if (!tempPath_.empty()) unlinkat(folder_.get(), names_.temp.c_str(), 0);
  fd_.reset();
}

void OutputFile::Hold(const AVPacket* pkt) {
  if (!direct_ || error_ || !pkt->buf) return;
  // The oldest go first; one that a piece still points into is written out
  // before it goes.
  while (!held_.empty() && (held_.size() >= kMaxHeld || heldBytes_ >= kMaxHeldBytes)) {
    if (held_.front().inPieces && flushPieces() != 0) return;
    heldBytes_ -= static_cast<size_t>(held_.front().pkt->size);
    held_.erase(held_.begin());
  }
  Held h{NewPacket()};
  if (av_packet_ref(h.pkt.get(), pkt) < 0) OutOfMemory();
  heldBytes_ += static_cast<size_t>(h.pkt->size);
  held_.push_back(std::move(h));
}

int OutputFile::ioWrite(void* opaque, uint8_t* buf, int size) {
  auto* self = static_cast<OutputFile*>(opaque);
  if (self->interrupt_.Requested()) return AVERROR_EXIT;
  if (size <= 0) return 0;
  return self->direct_ ? self->put(buf, static_cast<size_t>(size))
                       : self->writeAll(buf, static_cast<size_t>(size));
}

int OutputFile::writeAll(const uint8_t* buf, size_t size) {
  size_t left = size;
  while (left > 0) {
    ssize_t n = write(fd_.get(), buf, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    buf += n;
    left -= static_cast<size_t>(n);
  }
  return static_cast<int>(size);
}

int OutputFile::put(const uint8_t* buf, size_t size) {
  if (error_) return error_;
  // The newest packets are the likeliest owners.
  Held* owner = nullptr;
  if (size >= kMinHeldPiece) {
    for (auto h = held_.rbegin(); h != held_.rend(); ++h) {
      const uint8_t* data = h->pkt->data;
      if (buf >= data && buf + size <= data + h->pkt->size) {
        owner = &*h;
        break;
      }
    }
  }
  if (owner) {
    owner->inPieces = true;
    pieces_.push_back(Piece{buf, size});
  } else {
    if (size > kIoBuffer - staged_ && flushPieces() != 0) return error_;
    if (size > kIoBuffer) {
      int ret = writeAll(buf, size);
      if (ret < 0) error_ = ret;
      return ret;
    }
    uint8_t* at = staging_.get() + staged_;
    std::memcpy(at, buf, size);
    staged_ += size;
    // Consecutive copies make one piece.
    if (!pieces_.empty() && pieces_.back().data + pieces_.back().size == at) {
      pieces_.back().size += size;
    } else {
      pieces_.push_back(Piece{at, size});
    }
  }
  pieceBytes_ += size;
  if ((pieceBytes_ >= kIoBuffer || pieces_.size() >= kMaxPieces) && flushPieces() != 0) {
    return error_;
  }
  return static_cast<int>(size);
}

int OutputFile::flushPieces() {
  if (error_) return error_;
  iovec vec[kMaxPieces];
  size_t count = pieces_.size();
  for (size_t i = 0; i < count; i++) {
    vec[i].iov_base = const_cast<uint8_t*>(pieces_[i].data);
    vec[i].iov_len = pieces_[i].size;
  }
  iovec* v = vec;
  while (count > 0) {
    ssize_t n = writev(fd_.get(), v, static_cast<int>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = AVERROR(errno);
      return error_;
    }
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= v->iov_len) {
      left -= v->iov_len;
      v++;
      count--;
    }
    if (count > 0) {
      v->iov_base = static_cast<uint8_t*>(v->iov_base) + left;
      v->iov_len -= left;
    }
  }
  pieces_.clear();
  pieceBytes_ = 0;
  staged_ = 0;
  for (Held& h : held_) h.inPieces = false;
  return 0;
}

int64_t OutputFile::ioSeek(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<OutputFile*>(opaque);
  // What is gathered goes out where the file stands before it moves.
  if (self->direct_ && self->flushPieces() != 0) return self->error_;
  if (whence == AVSEEK_SIZE) {
    struct stat st;
    return fstat(self->fd_.get(), &st) == 0 ? st.st_size : AVERROR(errno);
  }
  off_t at = lseek(self->fd_.get(), offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

base::Error OutputFile::Commit() {
  avio_flush(pb_);
  if (interrupt_.Requested()) return base::CancelledError();
  SetDirect(false);
  const int error = pb_->error < 0 ? pb_->error : error_;
  if (error < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return base::Wrap("cannot write output", base::Error(text));
  }
  // The lock goes with the last descriptor of the open file: a second one
  // keeps the file locked until it has its final name, so that no scan
  // takes the finished file for a stale part between the close and the
  // rename.
  base::UniqueFd held(dup(fd_.get()));
  if (int err = fd_.Close(); err != 0) {
    return base::Wrap("cannot write output", base::OsError(err));
  }
  if (placement_.place != nullptr) {
    // The placing is told the paths in the folder as it is named now.
    // NOTE: a placing that renames by these paths fails (ENOENT) when the
    // folder is renamed between this look and its rename; the file is then
    // removed from where it lies, like any file that could not be placed.
    // The engine's placing opens nothing: it renames in the folder's
    // descriptor that it holds, by the paths' last elements.
    const std::string folder = currentFolder(folder_.get(), names_.folder);
    const std::string temp = folder + names_.temp;
    const std::string output = folder + names_.output;
    if (int err = placement_.place(placement_.opaque, temp.c_str(), output.c_str()); err != 0) {
      return removeUnplaced(base::Wrap("cannot write output", base::OsError(err)));
    }
    // A placing that says it did but left a file at the partial's name
    // (the finished one, or another), or that lost the finished one, has
    // not put the MP4 in place.
    struct stat left;
    struct stat mine;
    if (fstatat(folder_.get(), names_.temp.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0 ||
        fstat(held.get(), &mine) != 0 || mine.st_nlink == 0) {
      return removeUnplaced(
          base::Error("cannot write output: the finished file was not put in place"));
    }
  } else if (renameat(folder_.get(), names_.temp.c_str(), folder_.get(), names_.output.c_str()) !=
             0) {
    return removeUnplaced(base::Wrap("cannot write output", base::OsError(errno)));
  }
  tempPath_.clear();
  return base::Error();
}

base::Error OutputFile::removeUnplaced(base::Error err) {
  if (unlinkat(folder_.get(), names_.temp.c_str(), 0) == 0 || errno == ENOENT) {
    tempPath_.clear();
    return err;
  }
  // A folder that no longer lets files be removed (made read-only, or its
  // permissions taken) keeps the finished file: the user is told where.
  const std::string left = currentFolder(folder_.get(), names_.folder) + names_.temp;
  return base::Errorf("%s; the finished MP4 is left at %s", err.Message().c_str(), left.c_str());
}

}  // namespace medialib
