// The temporary file an MP4 is written to before it takes the output's name.
#pragma once

#include <string>

#include "base/error.h"
#include "base/fd.h"

extern "C" {
#include <libavformat/avio.h>
}

namespace medialib {

// An interrupt check set with km_ffmpeg_set_interrupt: the conversion stops
// when check(opaque) returns non-zero. Callable from any thread.
struct Interrupt {
  int (*check)(void* opaque) = nullptr;
  void* opaque = nullptr;
  bool Requested() const { return check != nullptr && check(opaque) != 0; }
};

// The calling thread's interrupt check; none until one is set.
Interrupt& ThreadInterrupt();

class OutputFile {
 public:
  // Creates a fresh empty file beside finalPath (same folder, so the final
  // rename never crosses file systems), named ".<name>.<random>.part" so
  // that file managers hide it while it is written; <name> is cut short
  // where the whole would exceed the file system's longest name. The file
  // is held under an exclusive flock(2) until the object goes, and takes
  // the calling thread's interrupt check: once that asks to stop, writes
  // fail with AVERROR_EXIT and Commit fails.
  static base::Result<OutputFile> Create(const std::string& finalPath);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  // Removes the temporary file unless Commit succeeded.
  ~OutputFile();

  const std::string& TempPath() const { return tempPath_; }

  // The temporary file as FFmpeg's output, seekable, owned by this object
  // and valid until Commit or destruction. Its buffer is large (1 MiB):
  // writing 32 KiB at a time, as FFmpeg's file protocol does, cost three
  // times as much in the kernel.
  AVIOContext* Io() const { return pb_; }

  // Writes out what Io() holds, closes the file and renames it over the
  // final path in one step: the final name shows the older file or the new
  // one, never a part.
  // NOTE: no fsync first. It cost a sixth of a whole conversion (0.08 s of
  // 0.5 s for a 200 MB recording), and ext4, the desktop default, already
  // writes a file's data out before a rename that replaces another file
  // (auto_da_alloc) becomes durable.
  base::Error Commit();

 private:
  OutputFile(std::string finalPath, std::string tempPath, int fd);
  static int ioWrite(void* opaque, uint8_t* buf, int size);
  static int64_t ioSeek(void* opaque, int64_t offset, int whence);

  std::string finalPath_;
  std::string tempPath_;  // empty once committed or moved from
  base::UniqueFd fd_;     // locked (flock) while it is open
  AVIOContext* pb_ = nullptr;
  Interrupt interrupt_;
};

}  // namespace medialib
