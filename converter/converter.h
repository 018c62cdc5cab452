// The recording conversion engine: recognises a CCTV recording (BV, XMeye or
// TDVR), splits it into elementary streams, and has the external media
// library write the MP4 file.
//
// Not safe for concurrent use: one conversion at a time (the media library
// is loaded into process-wide state without a lock).
#pragma once

#include <string>

#include "base/error.h"

namespace converter {

struct Options {
  // The display aspect ratio: empty for the recording's own, "4:3" or "16:9".
  std::string Aspect;
  // The "G711 filter" setting, handed to the media library.
  bool Enhance = false;
};

// Converts the recording at input into the MP4 file at output, creating the
// output's folder (mode 0755) first. Fails with "unknown input format" for a
// file no reader recognises, with the readers' and the media library's own
// messages, or with the operating system's error. An output path that names
// the input file itself (also through a link or another spelling) is refused
// before anything is done, so a recording is never written over. Anything
// but a regular file is refused ("input PATH is a named pipe, not a regular
// file"): it would block the conversion or never end.
base::Error Convert(const std::string& input, const std::string& output, const Options& options);

// Recognises a recording from its first 4096 bytes (and, for XMeye, its name):
// "bv", "tdvr", "xmeye" or "unknown". A file that cannot be opened is
// "unknown".
std::string DetectFormat(const std::string& path);

}  // namespace converter
