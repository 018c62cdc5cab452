// Converts one recording with converter::Convert, for the benchmark:
//   medialib_convert INPUT OUTPUT
// The media library is "ffmpeg.so" beside this program, or KMFFMPEG_PATH.
#include <cstdio>

#include "converter/converter.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INPUT OUTPUT\n", argv[0]);
    return 2;
  }
  base::Error err = converter::Convert(argv[1], argv[2], {});
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
