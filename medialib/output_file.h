// The temporary file an MP4 is written to before it takes the output's name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "medialib/av.h"
#include "medialib/interrupt.h"

extern "C" {
#include <libavformat/avio.h>
}

namespace medialib {

// A placing of finished files (a job's): gives the finished temporary file its final name; 0,
// or an errno value with the file left where it was.
struct Placement {
  int (*place)(void* opaque, const char* tempPath, const char* outputPath) = nullptr;
  void* opaque = nullptr;
};

class OutputFile {
 public:
  // Creates a fresh empty file beside finalPath (same folder, so the final
  // rename never crosses file systems), named ".<name>.<random>.part" so
  // that file managers hide it while it is written; <name> is cut short
  // where the whole would exceed the file system's longest name. The file
  // is held under an exclusive flock(2) until the object goes. Once
  // interrupt asks to stop, writes fail with AVERROR_EXIT and Commit fails.
  // Commit puts the file in place by placement (none: its own rename).
  //
  // The folder of finalPath is held open from the start, and the file is
  // created, put in place and removed relative to it: the MP4 lands in the
  // folder where it was begun under its final name, also when that folder
  // is renamed or moved meanwhile.
  // With folderFd (not -1), the caller's descriptor of that folder is held
  // (a descriptor of its own), not the folder looked up by its path.
  static base::Result<OutputFile> Create(const std::string& finalPath,
                                         const Interrupt& interrupt = {},
                                         const Placement& placement = {}, int folderFd = -1);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  // Removes the temporary file unless Commit succeeded.
  ~OutputFile();

  // The temporary file's path as spelt when it was created (its folder may
  // have been renamed since).
  const std::string& TempPath() const { return tempPath_; }

  // The temporary file as FFmpeg's output, seekable, owned by this object
  // and valid until Commit or destruction. Its buffer is large (1 MiB):
  // writing 32 KiB at a time, as FFmpeg's file protocol does, cost three
  // times as much in the kernel.
  AVIOContext* Io() const { return pb_; }

  // Direct writes, for the media data between a muxer's header and its
  // trailer: while on, the muxer's writes of the data of packets that Hold
  // was told of go to the file from the packets themselves, gathered with
  // the writes around them into one writev(2) of about a megabyte, instead
  // of being copied into the I/O buffer first; everything else goes through
  // a buffer of the file's own. Turning them off writes out what is held
  // back. Off by default, and for the header and the trailer, whose many
  // small fields written back over earlier ones the I/O buffer takes
  // without a system call each.
  void SetDirect(bool on);
  // While direct: takes a reference to pkt, whose data the muxer is about
  // to write. Called for each packet before the muxer gets it; the last few
  // are held (see output_file.cc).
  void Hold(const AVPacket* pkt);

  // Writes out what Io() holds, closes the file and renames it over the
  // final path in one step: the final name shows the older file or the new
  // one, never a part. With a placing, the placing puts it in place instead,
  // while the file is still locked, given the paths in the folder as it is
  // named at that moment; a placing that reports success with a file
  // still at the partial's name, or with the finished file gone, fails,
  // and what is at that name is removed. A finished file that cannot be
  // removed stays, and the failure names it.
  // NOTE: no fsync first. It cost a sixth of a whole conversion (0.08 s of
  // 0.5 s for a 200 MB recording), and ext4, the desktop default, already
  // writes a file's data out before a rename that replaces another file
  // (auto_da_alloc) becomes durable.
  base::Error Commit();

 private:
  // Where the file lies: the folder as spelt in the final path (empty, or
  // ending in "/"), the names of the temporary and the final file in it,
  // and the temporary file's path as first spelt.
  struct Names {
    std::string folder;
    std::string temp;
    std::string output;
    std::string path;
  };
  OutputFile(Names names, base::UniqueFd folder, base::UniqueFd fd, const Interrupt& interrupt,
             const Placement& placement);
  static int ioWrite(void* opaque, uint8_t* buf, int size);
  static int64_t ioSeek(void* opaque, int64_t offset, int whence);
  // write(2) until all is written: size, or an AVERROR code.
  int writeAll(const uint8_t* buf, size_t size);
  // A direct file's write: a piece of a held packet, or a copy.
  int put(const uint8_t* buf, size_t size);
  // Writes out the pieces gathered so far; 0 or an AVERROR code, which
  // sticks.
  int flushPieces();
  // Removes the finished file that could not be put in place, and returns
  // err; when it cannot be removed, err with where the file was left.
  base::Error removeUnplaced(base::Error err);

  Names names_;
  std::string tempPath_;   // as first spelt; empty once committed or moved from
  base::UniqueFd folder_;  // the folder, O_PATH
  base::UniqueFd fd_;      // locked (flock) while it is open
  AVIOContext* pb_ = nullptr;
  Interrupt interrupt_;
  Placement placement_;

  // Direct files: the pieces to write next, in order, each in a held packet
  // or in staging_, and the packets held, oldest first.
  struct Piece {
    const uint8_t* data;
    size_t size;
  };
  struct Held {
    Packet pkt;
    bool inPieces = false;  // a piece points into it
  };
  bool direct_ = false;
  std::unique_ptr<uint8_t[]> staging_;
  size_t staged_ = 0;
  std::vector<Piece> pieces_;
  size_t pieceBytes_ = 0;
  // A vector, not a deque: moving a deque allocates, and a move (as out of
  // Create) must not fail. It holds a few dozen at most.
  std::vector<Held> held_;
  size_t heldBytes_ = 0;
  int error_ = 0;
};

}  // namespace medialib
