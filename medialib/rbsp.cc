/*
 * Removes and inserts emulation prevention bytes by counting runs of zero bytes as it goes, and
 * decodes Exp-Golomb codes using Bit and Read.
 */
#include "medialib/rbsp.h"

#include <algorithm>

namespace medialib {

std::vector<uint8_t> Unescape(std::span<const uint8_t> bytes, size_t limit) {
  std::vector<uint8_t> out;
  out.reserve(std::min(bytes.size(), limit));
  int zeros = 0;
  for (uint8_t b : bytes) {
    // The limit counts output bytes, so a dropped 03 uses none of it.
    if (out.size() == limit) break;
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

void Escape(std::span<const uint8_t> rbsp, std::vector<uint8_t>* out) {
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out->push_back(3);
      zeros = 0;
    }
    out->push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  if (!rbsp.empty() && rbsp.back() == 0) out->push_back(3);
}

uint32_t BitReader::Ue() {
  int zeros = 0;
  while (Bit() == 0) {
    if (failed_ || ++zeros > 31) {
      failed_ = true;
      return 0;
    }
  }
  // With z leading zeros the value is 2^z - 1 plus the z bits after the one: 00101 gives 3 + 1 =
  // 4.
  return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + Read(zeros));
}

int32_t BitReader::Se() {
  const uint32_t k = Ue();
  return k & 1 ? static_cast<int32_t>(k / 2 + 1) : -static_cast<int32_t>(k / 2);
}

}  // namespace medialib
