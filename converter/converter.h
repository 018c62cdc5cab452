// The recording conversion engine: recognises a CCTV recording (BV, XMeye or
// TDVR), splits it into elementary streams, and has the external media
// library write the MP4 file.
//
// Not safe for concurrent use: one conversion at a time (the media library
// is loaded into process-wide state without a lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace converter {

// A file as found at a path, not following a final symbolic link: which file
// (device and inode), what kind, and its size and modification time. Two
// stamps are equal only for the same file, unchanged between the looks.
struct FileStamp {
  uint64_t Dev = 0;
  uint64_t Ino = 0;
  unsigned Mode = 0;  // st_mode
  int64_t Size = 0;
  int64_t MtimeNs = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of what is at path now; none when nothing is (or it cannot be
// looked at).
std::optional<FileStamp> StampOf(const std::string& path);

// How a finished MP4 takes its name when other programs, or other runs of
// this one, may write into the same folder meanwhile. The MP4 goes to the
// output path when nothing is there, or over the file Replaceable stamps,
// and never over any other file: another name is taken instead, by renames
// that never replace (renameat2 with RENAME_NOREPLACE).
struct OutputName {
  // The file at the output path that the MP4 may replace: the one there when
  // the output was chosen (an earlier conversion's MP4); none when nothing
  // was there. A file found there instead (another instance's MP4, which
  // came meanwhile) is kept.
  std::optional<FileStamp> Replaceable;
  // The next name to try when the last one tried is taken, each call a new
  // one ("name (2).mp4", "name (3).mp4", ...); empty text, or no function,
  // ends the search, and the conversion fails "cannot write output: File
  // exists". Called on the conversion's threads, within Convert.
  std::function<std::string()> Next;
  // Set by a conversion that succeeded: the path the MP4 took. A media
  // library that cannot be told these rules replaces whatever is at the
  // output path, and Final is then the output path.
  std::string Final;
};

struct Options {
  // The display aspect ratio: empty for the recording's own, "4:3" or "16:9".
  std::string Aspect;
  // The "G711 filter" setting, handed to the media library.
  bool Enhance = false;
  // When not null and set (from any thread) while Convert runs, the
  // conversion stops early: the reader within one chunk of the recording,
  // the media library at its next packet when it can be interrupted (else
  // at its end). Convert then fails with "conversion cancelled", having
  // removed its temporary folder and left no partial output. Must outlive
  // the call.
  const std::atomic<bool>* Cancel = nullptr;
  // When not null, the finished MP4 takes its name by these rules (see
  // OutputName); null: it replaces whatever is at the output path. Must
  // outlive the call; Final is written.
  OutputName* Name = nullptr;
};

// Converts the recording at input into the MP4 file at output, creating the
// output's folder (mode 0755) first. Fails with "open PATH: REASON" (the
// system's reason) for an input that is missing or cannot be read, with
// "unknown input format" for a file no reader recognises, with the readers'
// and the media library's own messages, or with the operating system's
// error. An output path that names
// the input file itself (also through a link or another spelling) is refused
// before anything is done, so a recording is never written over. Anything
// but a regular file is refused ("input PATH is a named pipe, not a regular
// file"): it would block the conversion or never end.
base::Error Convert(const std::string& input, const std::string& output, const Options& options);

// Removes what conversions of runs that no longer exist (killed, crashed)
// left behind: the temporary folders under the system's temporary folder,
// and the media library's hidden partial files in outputFolder (none when it
// is empty). Live conversions, of this process or another, hold locks on
// theirs, which therefore stay. Nothing else is touched; failures are
// ignored.
void RemoveStaleTempDirs();
void RemoveStalePartialFiles(const std::string& outputFolder);

// The formats of recordings.
enum class Format : uint8_t { Unknown, BV, TDVR, XMeye };

// The format's name: "unknown", "bv", "tdvr" or "xmeye".
std::string_view String(Format format);

// Recognises a recording from its first 4096 bytes (and, for XMeye, its name).
// A file that cannot be opened is Unknown.
Format DetectFormat(const std::string& path);

}  // namespace converter
