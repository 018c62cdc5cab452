// The Annex B reader and its access-unit assembly on any bytes: the units
// come out the same whatever the read block and the packets' form, each
// with its start codes or lengths intact, never beyond the bound; and the
// decoder configuration record of the same bytes.
#include <cstdio>
#include <cstring>
#include <vector>

#include "medialib/annexb.h"
#include "medialib/fuzz/fuzz_support.h"

namespace {

using medialib::AnnexBReader;
using medialib::fuzz::check;

// The bound the reader is given: small, so that the fuzzer meets it.
constexpr size_t kMaxUnit = 16 << 10;

struct Unit {
  std::vector<uint8_t> data;
  bool key;
  bool operator==(const Unit&) const = default;
};

std::vector<Unit> split(const std::string& path, bool hevc, bool lengthPrefixed, size_t maxUnit,
                        size_t block, AnnexBReader::Packets packets) {
  AnnexBReader reader(maxUnit, block, packets);
  check(reader.Open(path.c_str(), hevc, lengthPrefixed).ok(), "open");
  std::vector<medialib::Packet> held;  // kept, so that a packet written over shows
  for (;;) {
    medialib::Packet pkt = medialib::NewPacket();
    bool got = false;
    check(reader.Next(pkt.get(), &got).ok(), "next");
    if (!got) break;
    check(pkt->size > 4 && static_cast<size_t>(pkt->size) <= maxUnit, "unit size");
    // The NAL units within, each after its start code or its length.
    const uint8_t* p = pkt->data;
    const uint8_t* end = p + pkt->size;
    while (p < end) {
      check(end - p > 4, "unit prefix");
      size_t size = 0;
      if (lengthPrefixed) {
        size = static_cast<size_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
        check(size > 0 && size <= static_cast<size_t>(end - p - 4), "unit length");
      } else {
        check(p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1, "start code");
        // No unit holds 00 00 01: the next one is the next unit's start
        // code, after its first zero.
        const uint8_t* q = p + 4;
        while (q + 3 <= end && !(q[0] == 0 && q[1] == 0 && q[2] == 1)) q++;
        if (q + 3 <= end) {
          check(q[-1] == 0, "3-byte start code");
          q--;
        } else {
          q = end;
        }
        size = static_cast<size_t>(q - p - 4);
        check(size > 0, "empty unit");
      }
      check(p[4 + size - 1] != 0, "unit ends in a zero byte");
      p += 4 + size;
    }
    held.push_back(std::move(pkt));
  }
  std::vector<Unit> out;
  for (const auto& pkt : held) {
    out.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size),
                   (pkt->flags & AV_PKT_FLAG_KEY) != 0});
  }
  return out;
}

// Runs of more than three zeros cut to three: how long such a run within a
// unit (damage) stays depends on where the reads end.
std::vector<Unit> cutZeroRuns(std::vector<Unit> units) {
  for (Unit& u : units) {
    std::vector<uint8_t> out;
    size_t zeros = 0;
    for (uint8_t b : u.data) {
      zeros = b == 0 ? zeros + 1 : 0;
      if (zeros <= 3) out.push_back(b);
    }
    u.data = std::move(out);
  }
  return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool hevc = data[0] & 1;
  const bool lengthPrefixed = data[0] & 2;
  // A read block from 64 bytes to 8 KiB against one larger than any input.
  const size_t block = size_t{64} << ((data[0] >> 2) % 8);
  std::string path = medialib::fuzz::writeInput(data + 1, size - 1, "stream");
  // Within the bound, and the bound's own paths.
  split(path, hevc, lengthPrefixed, kMaxUnit, block, AnnexBReader::Packets::kShared);
  // Without it, the same units whatever the block and the packets' form
  // (with start codes: a length would tell the length of a run of zeros).
  std::vector<Unit> small =
      split(path, hevc, false, AnnexBReader::kMaxUnit, block, AnnexBReader::Packets::kShared);
  std::vector<Unit> large =
      split(path, hevc, false, AnnexBReader::kMaxUnit, 1 << 20, AnnexBReader::Packets::kCopied);
  if (cutZeroRuns(small) != cutZeroRuns(large)) {
    for (const auto* units : {&small, &large}) {
      std::fprintf(stderr, "%zu units:", units->size());
      for (const Unit& u : *units) std::fprintf(stderr, " %zu%s", u.data.size(), u.key ? "k" : "");
      std::fprintf(stderr, "\n");
    }
    check(false, "the units depend on the read block");
  }
  if (!hevc) {
    std::vector<uint8_t> avcc = medialib::AvcDecoderConfiguration(data + 1, size - 1);
    check(avcc.empty() || (avcc.size() >= 7 && avcc[0] == 1), "avcC");
  }
  return 0;
}
