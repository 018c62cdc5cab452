// The audio's rules of the timeline, chunk by chunk: where each chunk of
// recorded sound goes into the placed audio, from where its timestamp puts
// it (in the manner of a stream aligner: one state, one call a chunk).
// - Audio is laid sample after sample while its timestamps stay within
//   kAudioSlackUs of where it is (around the timestamps' own offset, the
//   drift's reference, once a second of them has shown it); a departure
//   beyond becomes a discontinuity (silence, or the overlap left out) only
//   once it has lasted kDiscontinuityUs, or at once when it is that large,
//   and after a cut.
// - An audio clock that drifts against the video is followed: while the
//   audio's smoothed departure from the reference exceeds kDriftUs,
//   samples are repeated or left out, one in kDriftRate at most, spread
//   evenly over each chunk, measured chunks and those that follow them
//   alike (audio without stamps of its own is measured at its pictures:
//   the first chunk after each, the others following). The departure is
//   measured while it lasts beyond the slack too, so that a drifting clock
//   is followed before it becomes a discontinuity. A clock further off
//   than one in kDriftRate, whose departures over a stretch's first
//   seconds lie clearly on a line, is followed from that line once a
//   second of it has shown it, at its own rate (the departure's trend, up
//   to kMaxClockOff) and one in kDriftRate more at most.
// - Audio that starts after the first video frame is preceded by silence;
//   audio before it is left out. (How late audio without stamps of its own
//   was written is the timeline's to measure: its chunks come here at the
//   times that leaves them.)
// - The silence made up is bounded by the recording's own sound: at most
//   kSilenceFactor times the sound it holds plus kSilenceAllowanceUs;
//   beyond, the silence is cut (and counted, for the log), and the sound
//   after it goes on from where it went in.
// Package-private.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace converter::internal {

// Audio whose timestamp lies within this of where the sound before it ends
// follows it sample after sample.
inline constexpr int64_t kAudioSlackUs = 40'000;

// A departure of the audio from its timestamps that lasts this long (or is
// larger) is a discontinuity.
inline constexpr int64_t kDiscontinuityUs = 1'000'000;

// The audio's smoothed departure from its timestamps beyond which its
// clock's drift is corrected, and the most samples corrected: one in this
// many (a clock 3 % off is followed), and for a clock further off that its
// first seconds have shown, its own rate (up to kMaxClockOff) and one in
// this many more to catch up.
inline constexpr int64_t kDriftUs = 10'000;
inline constexpr int64_t kDriftRate = 32;
inline constexpr double kMaxClockOff = 0.1;

// The most samples corrected in take samples, for a clock measured off by
// trend samples a sample (0: not shown): one in kDriftRate, plus the
// clock's own rate (at most kMaxClockOff).
inline int64_t MostCorrected(int64_t take, double trend) {
  const double off = std::min(std::fabs(trend), kMaxClockOff);
  return take / kDriftRate + static_cast<int64_t>(static_cast<double>(take) * off);
}

// How long the measured departure takes to follow the clock's drift: the
// smoothing's time constant, over the time each measurement stands for
// (its chunk and those that follow it without one). The level alone would
// lag the departure by the clock's rate times this; its trend takes that
// lag away.
inline constexpr int64_t kDriftWindowUs = 1'280'000;

// The silence that placing may make up: this many times the recorded
// sound, plus the allowance.
inline constexpr int64_t kSilenceFactor = 40;
inline constexpr int64_t kSilenceAllowanceUs = 60'000'000;

// Microseconds in samples at rate, and back, rounded down; exact for the
// timestamps recorders write (far below 2^62 microseconds).
inline int64_t ToSamples(int64_t us, int rate) {
  return static_cast<int64_t>(static_cast<__int128>(us) * rate / 1'000'000);
}
inline int64_t ToMicroseconds(int64_t samples, int rate) {
  return static_cast<int64_t>(static_cast<__int128>(samples) * 1'000'000 / rate);
}

// How one audio chunk goes into the placed audio, in samples (of every
// channel): silence before it, samples left out at its start (they lie
// where sound already is, or before the first video frame), then the rest,
// with `adjust` samples repeated (above 0) or left out (below 0) at even
// spacing over it, where the audio clock drifts.
// skip, take and adjust lie within the chunk, whose samples the timeline
// holds in 32 bits.
struct AudioPiece {
  int64_t silence = 0;
  int32_t skip = 0;
  int32_t take = 0;
  int32_t adjust = 0;
  bool operator==(const AudioPiece&) const = default;
};

// The rules above over the chunks of one recording, in file order.
class AudioPlacer {
 public:
  struct Chunk {
    // Where its timestamp puts it, in samples after the first video frame
    // on the cut timeline (below 0: before it).
    int64_t at = 0;
    int64_t samples = 0;  // at most INT32_MAX
    // False for a chunk without a measurement of its own, which follows
    // the one before it (at is then where it follows).
    bool measured = true;
  };

  // rate: samples a second; sound: the samples of all the chunks, which
  // bound the silence.
  AudioPlacer(int rate, int64_t sound);

  // A cut of the timeline before the next chunk: it goes where its time
  // says, and the drift is measured anew.
  void Cut() { resync_ = true; }

  // Where the next chunk goes.
  AudioPiece Place(const Chunk& chunk);

  // Whether any chunk has gone in (all before it lay before the first
  // frame).
  bool started() const { return started_; }
  // The silence that the gaps would have needed beyond the bound, left out,
  // in samples.
  int64_t silenceCut() const { return silenceCut_; }

 private:
  // The drift measured by the departure diff of a measured chunk, and
  // corrected in a piece.
  void measureDrift(int64_t diff, int64_t samples);
  // The drift measured anew from the next chunk on: a new stretch.
  void restartDrift();
  void correctDrift(AudioPiece& piece);
  // From the end of a stretch's first second: the reference, the drift
  // and its trend taken from the departures' line so far, where that line
  // is clearly steeper than one sample in kDriftRate (now: the last
  // measurement's place). True when they were.
  bool startOnLine(double now);
  // Sums for the least-squares line of the departures (y) over the samples
  // before them (x).
  struct Line {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
    void Add(double x, double y);
  };
  Line line_;
  int64_t since_ = 0;   // samples placed since the stretch began, up to two seconds
  bool lined_ = false;  // the drift taken from the line

  const int64_t slack_, wait_, deadband_, window_;
  int64_t silenceLeft_;
  int64_t silenceCut_ = 0;
  // How much earlier than measured the chunks go: the silence cut.
  int64_t shift_ = 0;
  int64_t cursor_ = 0;  // samples placed so far
  bool started_ = false;
  bool resync_ = false;  // a cut since the chunk before
  // Where a departure beyond the slack began, while one lasts.
  bool departed_ = false;
  int64_t departedAt_ = 0;
  // The drift: the departure smoothed, against the departure of the chunks
  // in the second after the audio was last placed (the timestamps' own
  // offset, within the slack), in samples.
  double drift_ = 0, reference_ = 0;
  // The departure's trend, in samples a sample, and the samples corrected
  // since the reference.
  double trend_ = 0, corrected_ = 0;
  int64_t settling_ = 0;           // chunks of that second measured
  int64_t settled_ = 0;            // samples of that second, measured or following
  int64_t unmeasured_ = 0;         // chunks without a measurement since the last one
  int64_t unmeasuredSamples_ = 0;  // their samples
};

}  // namespace converter::internal
