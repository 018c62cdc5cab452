// The name of the hidden partial file an MP4 is written to before it takes
// its final name, in one place: the media library makes these names and the
// program's start-up sweep recognises them (by name, and then by their lock;
// see kmffmpeg.h). Header only, so that both can use it without linking
// each other.
//
// The form: "." NAME "." RANDOM ".part", where RANDOM is kPartialRandomLength
// characters of kPartialAlphabet and NAME the output's file name. When the
// whole would be longer than the folder's longest name, NAME loses bytes at
// the end of its stem (never inside a UTF-8 sequence) and keeps its
// extension, so that the partial file of an MP4 always ends in
// ".mp4." RANDOM ".part", however long the output's name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace medialib {

inline constexpr std::string_view kPartialAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr size_t kPartialRandomLength = 8;
inline constexpr std::string_view kPartialExtension = ".part";

// The bytes the form adds to NAME: the leading dot, the dot before RANDOM,
// RANDOM and ".part".
inline constexpr size_t kPartialAdded = 2 + kPartialRandomLength + kPartialExtension.size();

// The partial file's name for the output file name `name`, with `random` for
// RANDOM (kPartialRandomLength characters of kPartialAlphabet), in a folder
// whose names may be nameMax bytes long.
inline std::string PartialFileName(std::string_view name, std::string_view random, size_t nameMax) {
  const size_t room = nameMax > kPartialAdded ? nameMax - kPartialAdded : 0;
  if (name.size() > room) {
    // The extension: from the last dot, when that is not the name's first
    // byte and leaves a byte of the stem.
    size_t dot = name.rfind('.');
    std::string_view ext;
    if (dot != std::string_view::npos && dot > 0 && name.size() - dot < room) {
      ext = name.substr(dot);
    }
    size_t cut = room - ext.size();
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) cut--;
    std::string shortened(name.substr(0, cut));
    shortened += ext;
    return PartialFileName(shortened, random, nameMax);
  }
  std::string partial = ".";
  partial += name;
  partial += '.';
  partial += random;
  partial += kPartialExtension;
  return partial;
}

// True when name is the partial file's name of an MP4 output: "." NAME "."
// RANDOM ".part" where NAME ends in ".mp4" (and may be just that: the output
// of an input named ".avi").
inline bool IsPartialMp4Name(std::string_view name) {
  constexpr std::string_view kMp4 = ".mp4.";
  if (name.size() < 1 + kMp4.size() + kPartialRandomLength + kPartialExtension.size() ||
      name[0] != '.' || !name.ends_with(kPartialExtension)) {
    return false;
  }
  name.remove_suffix(kPartialExtension.size());
  for (char c : name.substr(name.size() - kPartialRandomLength)) {
    if (kPartialAlphabet.find(c) == std::string_view::npos) return false;
  }
  name.remove_suffix(kPartialRandomLength);
  return name.size() >= 1 + kMp4.size() && name.ends_with(kMp4);
}

}  // namespace medialib
