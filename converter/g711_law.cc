/*
 * Decodes G.711 bytes both ways and guesses the law. Add feeds each byte to two Predictability
 * sums and a byte histogram, and every kBlock bytes endBlock turns the two residuals into a vote.
 * Law tries the votes first, then the histogram's roughness under each law, then the first
 * payload's bytes.
 */
#include "converter/g711_law.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace converter::internal {

int AlawSample(uint8_t byte) {
  int a = byte ^ 0x55;
  int segment = (a >> 4) & 7, mantissa = a & 15;
  // Example: 0xD5 gives a = 0x80, segment 0 and mantissa 0, so +8, the level that A-law silence
  // sits at.
  int magnitude = segment == 0 ? (mantissa << 4) + 8 : ((mantissa << 4) + 0x108) << (segment - 1);
  return (a & 0x80) != 0 ? magnitude : -magnitude;
}

int MulawSample(uint8_t byte) {
  int u = ~byte & 0xFF;
  int segment = (u >> 4) & 7, mantissa = u & 15;
  int magnitude = (((mantissa << 3) + 0x84) << segment) - 0x84;
  return (u & 0x80) != 0 ? -magnitude : magnitude;
}

double Predictability::Residual() const {
  if (r0_ == 0) return 0;
  // Each sample adds 256² to the energy, so a 160-sample block adds about 1.05e7.
  double floor = double(n_) * kFloor * kFloor;
  double k1 = r1_ / r0_;
  double e1 = r0_ * (1 - k1 * k1);
  double e2 = e1;
  if (e1 > 0) {
    double k2 = (r2_ - k1 * r1_) / e1;
    e2 = e1 * (1 - k2 * k2);
  }
  return std::max(e2, 0.0) / (r0_ + floor);
}

void LawGuess::Add(const uint8_t* p, size_t n) {
  if (n == 0) return;
  if (first_.empty()) first_.assign(p, p + n);
  // Only the first nonempty payload is kept for the byte rule, and bytes that arrive after Full
  // are dropped.
  for (size_t k = 0; k < n && !Full(); k++) {
    alaw_.Add(AlawSample(p[k]));
    mulaw_.Add(MulawSample(p[k]));
    counts_[p[k]]++;
    if (++seen_ % kBlock == 0) endBlock();
  }
}

double LawGuess::roughness(int (*decode)(uint8_t)) const {
  std::array<uint8_t, 256> order;
  for (size_t c = 0; c < order.size(); c++) order[c] = static_cast<uint8_t>(c);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint8_t a, uint8_t b) { return decode(a) < decode(b); });
  int64_t jumps = 0;
  for (size_t k = 1; k < order.size(); k++) {
    jumps += std::llabs(counts_[order[k]] - counts_[order[k - 1]]);
  }
  return static_cast<double>(jumps) / static_cast<double>(seen_);
}

std::string LawGuess::Law() const {
  const int64_t votes = alawBlocks_ + mulawBlocks_;
  if (votes >= kMinVotes) {
    // Example: 30 A-law and 20 µ-law votes give 10·10 = 100 > 50, so the answer is A-law.
    if (10 * (alawBlocks_ - mulawBlocks_) > votes) return "pcm_alaw";
    if (10 * (mulawBlocks_ - alawBlocks_) > votes) return "pcm_mulaw";
  }
  if (seen_ >= kBlock) {
    const double a = roughness(AlawSample), u = roughness(MulawSample);
    if (20 * (u - a) > u) return "pcm_alaw";
    if (20 * (a - u) > a) return "pcm_mulaw";
  }
  size_t mid = 0, hi = 0, ff = 0, d5 = 0;
  for (uint8_t v : first_) {
    mid += v >= 0xD0 && v <= 0xDA;
    hi += v >= 0xF0;
    ff += v == 0xFF;
    d5 += v == 0xD5;
  }
  if (hi > mid) return "pcm_mulaw";
  return ff > 2 * d5 ? "pcm_mulaw" : "pcm_alaw";
}

void LawGuess::endBlock() {
  const double a = alaw_.Residual(), u = mulaw_.Residual();
  // Example: a = 0.2 and u = 0.5 give 10·0.3 = 3 > 0.5, an A-law vote; residuals within a tenth of
  // the larger one add no vote.
  if (10 * (u - a) > std::max(a, u)) alawBlocks_++;
  if (10 * (a - u) > std::max(a, u)) mulawBlocks_++;
  alaw_.Restart();
  mulaw_.Restart();
}

}  // namespace converter::internal
