#include "kmconverter/names.h"

namespace kmconverter {
namespace {

int decodeRune(int rune) { return rune; }

int read_all(int frame_count) {  // bad: a function and a parameter in snake_case
  const int W = frame_count * 2;  // bad: an upper-case local
  return decodeRune(W);
}

}  // namespace

int Use() { return read_all(maxRetries + defaultWidth + kMaxLine); }

}  // namespace kmconverter
