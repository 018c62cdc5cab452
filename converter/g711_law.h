// Which G.711 law (ITU-T G.711: A-law or µ-law) a stream of bytes is coded
// in, told from the sound the bytes make under each law. For recordings
// that do not name their audio's law. Package-private.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace converter::internal {

// The G.711 laws decoded to 16-bit linear samples.
int AlawSample(uint8_t byte);
int MulawSample(uint8_t byte);

// How much of a signal a second-order linear predictor leaves unexplained:
// the prediction error's energy over the signal's energy plus a floor of
// about -42 dBFS a sample. Sound that is heard (a voice, a tone, a room's
// noise) is predicted well from the samples before it; the same bytes read
// with the other law have their mantissa bits scrambled and their segments
// swapped, and are not. The floor makes a quiet signal score low, as the
// other law reads near-silent bytes as mid-level noise.
class Predictability {
 public:
  void Add(int x) {
    r0_ += double(x) * x;
    r1_ += double(x) * x1_;
    r2_ += double(x) * x2_;
    x2_ = x1_;
    x1_ = x;
    n_++;
  }
  // Levinson's recursion on the first three autocorrelation terms.
  double Residual() const;
  // Starts a new stretch, the samples before still predicting it.
  void Restart() {
    r0_ = r1_ = r2_ = 0;
    n_ = 0;
  }

 private:
  static constexpr double kFloor = 256;
  double r0_ = 0, r1_ = 0, r2_ = 0;
  int x1_ = 0, x2_ = 0;
  int64_t n_ = 0;
};

// Guesses the law of the audio from its first payloads, given in order.
class LawGuess {
 public:
  // The audio is judged in blocks of 20 ms, each on its own level, so that
  // a loud stretch (a beep, a shout) decides no more than a quiet one. A
  // block votes for the law under which it is the clearly more predictable
  // sound (by more than 10 %); one that is no more predictable either way
  // (hiss: white noise is unpredictable under both laws) does not vote, and
  // the guess looks on past such stretches: it has enough once a second of
  // blocks has voted, or after kMost samples whatever they said.
  static constexpr size_t kBlock = 160;
  static constexpr int64_t kVotes = 50;
  // Fewer votes than this decide nothing.
  static constexpr int64_t kMinVotes = 5;
  static constexpr size_t kMost = 30 * 8000;

  void Add(const uint8_t* p, size_t n);
  bool Full() const { return alawBlocks_ + mulawBlocks_ >= kVotes || seen_ >= kMost; }

  // "pcm_alaw" or "pcm_mulaw": the law that more of the voting blocks
  // chose, by more than a tenth of the votes. Where the votes decide
  // nothing (too few, or too even), the law under which the bytes' counts
  // are the smoother function of the level (Smoothness): sound of any kind
  // has a level that goes from one code to its neighbours gradually, while
  // the other law's order of the codes scatters them. With too little audio
  // for that either, a rule on the first payload's bytes: µ-law's bytes
  // near silence are 0xFF and 0x7F, 0xF0 and above are quiet positive ones;
  // A-law's 0xD5 and 0x55, 0xD0 to 0xDA quiet positive ones.
  std::string Law() const;

 private:
  void endBlock();
  // How far the bytes' counts, in the order of the codes' levels under the
  // law, jump from one code to the next: the sum of the jumps over the
  // count of bytes; lower is smoother.
  double roughness(int (*decode)(uint8_t)) const;

  Predictability alaw_, mulaw_;
  int64_t alawBlocks_ = 0, mulawBlocks_ = 0;
  std::vector<uint8_t> first_;
  int64_t counts_[256] = {};
  size_t seen_ = 0;
};

}  // namespace converter::internal
