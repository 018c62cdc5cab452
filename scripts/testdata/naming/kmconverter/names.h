// Names for the naming check's own test: each line marked "bad" breaks one
// of the tree's rules and must be reported; every other name is one that the
// rules admit and must not be.
#pragma once

#include <cstdint>

namespace kmconverter {

struct Action {
  uint32_t V = 0;
};
struct Palette {
  uint32_t Bg = 0;
};

inline constexpr Action ActionMove{128};
inline constexpr Action Press{2};
inline constexpr Palette lightPalette{0xFFFFFF};
inline constexpr int kMaxLine = 65535;
inline constexpr int maxRetries = 3;  // bad: a constant without k
const int defaultWidth = 4;           // bad: a global constant without k

class Counter {
 public:
  int Next() { return ++count; }

 protected:
  int dir = 0;

 private:
  int count = 0;  // bad: a private member without the underscore
};

}  // namespace kmconverter

extern "C" int km_ffmpeg_raw_to_mp4(const char* video_path);
