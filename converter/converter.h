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
#include "converter/output_name.h"

namespace converter {

// The extensions of the recordings the program takes, in the order its file
// dialogs list them, each in lower case with its dot: BV ".avi" and ".bkm",
// XMeye ".h264" and ".h265", TDVR ".mp4". What a file holds is recognised
// from its content (and ".264" and ".265" count there too).
inline constexpr std::string_view kRecordingExtensions[] = {".avi", ".bkm", ".h264", ".h265",
                                                            ".mp4"};

// True when the last element of path ends in one of kRecordingExtensions,
// whatever the case of its letters.
bool IsRecordingName(std::string_view path);

// The message of a conversion whose recording changed (was written,
// truncated, grew, was replaced or removed: see FileState) between the start of its walk
// and the media library's last read of it: what was walked may no longer be
// what was read.
inline constexpr std::string_view kRecordingChanged =
    "the recording changed while it was converted";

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
//
// The recording is opened once, and every read of it goes through that
// descriptor: what is at the input path later (a file renamed over it) is
// not read. Its state (FileState) when the walk begins is compared after the
// walk, after the audio is copied out, after the library's last read and
// before a read that came up short is reported; a change of what can be
// read (its size, its modification time, the file itself replaced or
// removed) fails with kRecordingChanged, the MP4 not put in place (an older
// file at the output stays as it was), and so does a write of it seen
// meanwhile (WriteWatch: also one that puts its modification time back). A
// rename, a move, a link or a change of its permissions or attributes
// leaves its bytes and the conversion as they are. The output's folder is opened
// when the conversion begins, and the MP4 is made and named in that folder,
// also when it has been renamed or moved meanwhile.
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
