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
  // Up to a second of audio is looked at, in blocks of 20 ms; below one
  // block the signal is too short to judge.
  static constexpr size_t kEnough = 8000;
  static constexpr size_t kBlock = 160;

  void Add(const uint8_t* p, size_t n);
  bool Full() const { return seen_ >= kEnough; }

  // The law under which more of the blocks are the more predictable sound
  // (within 10 %, a block counts for neither): each block is judged on its
  // own level, so that a loud stretch (a beep, a shout) decides no more than
  // a quiet one. Where neither law is clearly so (the counts within 10 % of
  // the blocks, or too little audio), a rule on the first payload's bytes:
  // µ-law's bytes near silence are 0xFF and 0x7F, 0xF0 and above are quiet
  // positive ones; A-law's 0xD5 and 0x55, 0xD0 to 0xDA quiet positive ones.
  // "pcm_alaw" or "pcm_mulaw".
  std::string Law() const;

 private:
  void endBlock();

  Predictability alaw_, mulaw_;
  int64_t alawBlocks_ = 0, mulawBlocks_ = 0;
  std::vector<uint8_t> first_;
  size_t seen_ = 0;
};

}  // namespace converter::internal
