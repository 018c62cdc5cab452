// The raw byte sequence payload (RBSP) of an H.264 or H.265 NAL unit: the
// emulation prevention bytes that keep start codes out of a unit taken out
// and put back (ITU-T H.264 7.3.1 and 7.4.1.1, H.265 7.3.1.1 and 7.4.2),
// and a reader of its bits and Exp-Golomb codes (H.264 9.1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace medialib {

// The RBSP of a unit's escaped bytes, at most limit bytes of it: each 03
// after two zeros is an emulation prevention byte and is left out, and
// the zeros are counted anew after it.
std::vector<uint8_t> Unescape(std::span<const uint8_t> bytes, size_t limit = SIZE_MAX);

// The escaped bytes of an RBSP, appended to out: an 03 before each byte of
// 00 to 03 that follows two zeros, and after a final zero (an RBSP ends in
// one only with a cabac_zero_word, 00 00).
void Escape(std::span<const uint8_t> rbsp, std::vector<uint8_t>* out);

// Reads an RBSP bit by bit, from its first bit. A read past its end fails
// the reader: it reads zeros from then on, and Failed says so. The bytes
// are not copied and must outlive the reader.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> rbsp) : rbsp_(rbsp) {}
  // Not over a temporary: the reader would outlive its bytes.
  explicit BitReader(const std::vector<uint8_t>&& rbsp) = delete;

  bool Failed() const { return failed_; }
  // The bits read so far (those past the end included).
  size_t Position() const { return at_; }

  uint32_t Bit() {
    if (at_ >= rbsp_.size() * 8) {
      failed_ = true;
      return 0;
    }
    const uint32_t b = (rbsp_[at_ / 8] >> (7 - at_ % 8)) & 1;
    at_++;
    return b;
  }
  // The next n bits (n at most 32), the first the highest.
  uint32_t Read(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v = v << 1 | Bit();
    return v;
  }
  // ue(v) (H.264 9.1): a code of more than 31 leading zeros, which no
  // 32-bit value has, fails the reader and reads as 0.
  uint32_t Ue();
  // se(v) (H.264 9.1.1): ue(v) k as (-1)^(k+1) Ceil(k / 2).
  int32_t Se();

 private:
  std::span<const uint8_t> rbsp_;
  size_t at_ = 0;
  bool failed_ = false;
};

}  // namespace medialib
