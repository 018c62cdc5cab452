// The start code search over coded picture data (noise with the zero bytes
// of such data, one in a few hundred, and no code), against memchr for a
// byte it does not hold over the same bytes: the pass over memory that any
// search makes. Compare the two in one run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/startcode.h"

namespace {

const std::vector<uint8_t>& pictureData() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(4 << 20);
    std::mt19937 rng(1);
    for (uint8_t& b : d) b = static_cast<uint8_t>(rng() % 256);
    // Emulation prevention: never two zeros in a row.
    for (size_t i = 1; i < d.size(); i++) {
      if (d[i] == 0 && d[i - 1] == 0) d[i] = 3;
    }
    return d;
  }();
  return data;
}

void BM_FindStartCode(benchmark::State& state) {
  const std::vector<uint8_t>& d = pictureData();
  for (auto _ : state) {
    benchmark::DoNotOptimize(base::FindStartCode(d.data(), d.data() + d.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_FindStartCode);

void BM_MemchrFloor(benchmark::State& state) {
  std::vector<uint8_t> d = pictureData();
  for (uint8_t& b : d) b = b == 0xA5 ? 0xA4 : b;
  for (auto _ : state) benchmark::DoNotOptimize(std::memchr(d.data(), 0xA5, d.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_MemchrFloor);

}  // namespace
