#include "converter/g711_law.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "converter/testing/recordings.h"

namespace converter::internal {
namespace {

using testing::EncodeG711;
using testing::Law;

constexpr int kRate = 8000;

// White noise (a microphone's hiss, wind, a gain control in a quiet room)
// at an RMS level in dBFS.
std::vector<double> hiss(double dB, size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0, 1);
  std::vector<double> x(n);
  for (double& v : x) v = gauss(rng) * 32767 * std::pow(10, dB / 20);
  return x;
}

// Voiced sound like speech: a 120 Hz pulse train through two formant
// resonances, in syllables of 200 ms with 100 ms pauses, at an RMS level
// in dBFS over its syllables, with hiss 20 dB below.
std::vector<double> speech(double dB, size_t n, unsigned seed) {
  std::vector<double> x(n);
  auto resonator = [](double f, double r) {
    return std::pair{2 * r * std::cos(2 * M_PI * f / kRate), -r * r};
  };
  double y1 = 0, y2 = 0, z1 = 0, z2 = 0, power = 0;
  size_t voiced = 0;
  for (size_t i = 0; i < n; i++) {
    const size_t syllable = i / 2400;
    const bool on = i % 2400 < 1600;
    const double formant = 500 + 300 * static_cast<double>(syllable % 4);
    auto [a1, a2] = resonator(formant, 0.97);
    auto [b1, b2] = resonator(2 * formant + 700, 0.95);
    const double pulse = on && i % (kRate / 120) == 0 ? 1 : 0;
    const double y = pulse + a1 * y1 + a2 * y2;
    y2 = y1;
    y1 = y;
    const double z = y + b1 * z1 + b2 * z2;
    z2 = z1;
    z1 = z;
    x[i] = z;
    if (on) {
      power += z * z;
      voiced++;
    }
  }
  const double scale = 32767 * std::pow(10, dB / 20) / std::sqrt(power / double(voiced));
  std::vector<double> noise = hiss(dB - 20, n, seed);
  for (size_t i = 0; i < n; i++) x[i] = x[i] * scale + noise[i];
  return x;
}

std::string guess(const std::vector<double>& x, Law law, size_t payload = 320) {
  std::vector<uint8_t> bytes;
  for (double v : x) bytes.push_back(EncodeG711(law, static_cast<int>(std::lround(v))));
  LawGuess g;
  for (size_t at = 0; at < bytes.size() && !g.Full(); at += payload) {
    g.Add(bytes.data() + at, std::min(payload, bytes.size() - at));
  }
  return g.Law();
}

// The law is told from hiss, from speech, and from speech after a stretch
// of hiss that tells neither law from the other by how predictable it is,
// at every level a recorder's microphone gives, coded in either law.
TEST(G711Law, HissSpeechAndHissThenSpeech) {
  const size_t n = 3 * kRate;
  struct Content {
    const char* name;
    std::vector<double> (*make)(double dB, size_t n, unsigned seed);
  } contents[] = {
      {"hiss", hiss},
      {"speech", speech},
      {"a second of hiss, then speech",
       [](double dB, size_t n, unsigned seed) {
         std::vector<double> x = speech(dB, n, seed);
         std::vector<double> lead = hiss(dB - 10, kRate, seed + 1);
         std::copy(lead.begin(), lead.end(), x.begin());
         return x;
       }},
      {"hiss as loud as the speech, then speech",
       [](double dB, size_t n, unsigned seed) {
         std::vector<double> x = speech(dB, n, seed);
         std::vector<double> lead = hiss(dB, kRate, seed + 1);
         std::copy(lead.begin(), lead.end(), x.begin());
         return x;
       }},
  };
  for (const Content& c : contents) {
    for (double dB : {-3, -6, -12, -18, -24, -30, -36, -42}) {
      for (unsigned seed : {1u, 2u}) {
        const std::vector<double> x = c.make(dB, n, seed);
        for (Law law : {Law::ALaw, Law::MuLaw}) {
          const char* want = law == Law::ALaw ? "pcm_alaw" : "pcm_mulaw";
          SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(std::lround(dB)) + " dBFS, " +
                       want + ", seed " + std::to_string(seed));
          EXPECT_EQ(guess(x, law), want);
        }
      }
    }
  }
}

// A short stretch of hiss, a tenth of a second in one payload, is told too.
TEST(G711Law, ShortHiss) {
  for (double dB : {-6, -18, -30}) {
    const std::vector<double> x = hiss(dB, kRate / 10, 3);
    SCOPED_TRACE(std::to_string(std::lround(dB)) + " dBFS");
    EXPECT_EQ(guess(x, Law::ALaw, x.size()), "pcm_alaw");
    EXPECT_EQ(guess(x, Law::MuLaw, x.size()), "pcm_mulaw");
  }
}

}  // namespace
}  // namespace converter::internal
