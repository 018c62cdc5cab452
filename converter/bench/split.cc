// Converts one recording with whatever media library $KMFFMPEG_PATH names,
// and prints the time it took; with a library that returns at once, that is
// the time of detection and the split alone.
//   converter_split INPUT OUTPUT
#include <chrono>
#include <cstdio>

#include "converter/converter.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INPUT OUTPUT\n", argv[0]);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  base::Error err = converter::Convert(argv[1], argv[2], {});
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  std::printf("%.3f\n", took.count());
  return 0;
}
