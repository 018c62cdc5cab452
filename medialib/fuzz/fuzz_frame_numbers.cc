// The frame numbers' closing-up on any H.264 bytes: whatever it is given,
// an access unit it changes comes back in the same form with the same NAL
// units in the same order, each with its own header byte, a unit with no
// emulation-prevented bytes missing comes back with none missing, and the
// same units give the same result twice.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/startcode.h"
#include "medialib/frame_numbers.h"
#include "medialib/fuzz/fuzz_support.h"

namespace {

using medialib::fuzz::check;

// The NAL units of an access unit, each without its start code or length.
std::vector<std::vector<uint8_t>> nalsOf(std::span<const uint8_t> au, bool lengthPrefixed) {
  std::vector<std::vector<uint8_t>> out;
  if (lengthPrefixed) {
    size_t at = 0;
    while (au.size() - at >= 4) {
      const size_t size = size_t{au[at]} << 24 | size_t{au[at + 1]} << 16 |
                          size_t{au[at + 2]} << 8 | size_t{au[at + 3]};
      check(size <= au.size() - at - 4, "length past the unit");
      if (size > 0) out.emplace_back(au.begin() + at + 4, au.begin() + at + 4 + size);
      at += 4 + size;
    }
    check(at == au.size(), "bytes after the last length");
    return out;
  }
  const uint8_t* end = au.data() + au.size();
  const uint8_t* code = base::FindStartCode(au.data(), end);
  while (code != end) {
    const uint8_t* begin = code + 3;
    code = base::FindStartCode(begin, end);
    const uint8_t* stop = code;
    while (stop > begin && stop[-1] == 0) stop--;
    if (stop > begin) out.emplace_back(begin, stop);
  }
  return out;
}

// Whether the bytes hold 00 00 followed by 00, 01, 02 or 03: a NAL unit
// escaped as it must be holds none but 00 00 03.
bool escapedRight(const std::vector<uint8_t>& nal) {
  for (size_t i = 2; i < nal.size(); i++) {
    if (nal[i - 2] == 0 && nal[i - 1] == 0 && nal[i] <= 2) return false;
  }
  return true;
}

std::vector<uint8_t> unitOf(const std::vector<std::vector<uint8_t>>& nals, bool lengthPrefixed) {
  std::vector<uint8_t> out;
  for (const auto& nal : nals) {
    if (lengthPrefixed) {
      const size_t n = nal.size();
      out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    } else {
      out.insert(out.end(), {0, 0, 0, 1});
    }
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool lengthPrefixed = data[0] & 1;
  const size_t perUnit = 1 + (data[0] >> 1 & 7);
  // The bytes as Annex B NAL units, grouped into access units.
  std::vector<std::vector<uint8_t>> nals =
      nalsOf(std::span<const uint8_t>(data + 1, size - 1), false);
  std::vector<std::vector<uint8_t>> units;
  for (size_t i = 0; i < nals.size(); i += perUnit) {
    std::vector<std::vector<uint8_t>> group(
        nals.begin() + static_cast<std::ptrdiff_t>(i),
        nals.begin() + static_cast<std::ptrdiff_t>(std::min(nals.size(), i + perUnit)));
    units.push_back(unitOf(group, lengthPrefixed));
  }
  medialib::FrameNumbers first, second;
  for (const auto& unit : units) {
    const std::optional<std::vector<uint8_t>> a = first.Take(unit, lengthPrefixed);
    const std::optional<std::vector<uint8_t>> b = second.Take(unit, lengthPrefixed);
    check(a == b, "the same units numbered two ways");
    if (!a) continue;
    const auto in = nalsOf(unit, lengthPrefixed);
    const auto out = nalsOf(*a, lengthPrefixed);
    check(in.size() == out.size(), "NAL units gained or lost");
    for (size_t i = 0; i < in.size(); i++) {
      check(in[i][0] == out[i][0], "a NAL header changed");
      check(!escapedRight(in[i]) || escapedRight(out[i]), "a NAL unit left unescaped");
    }
  }
  return 0;
}
