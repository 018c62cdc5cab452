// Footage on its recorded time: the timeline that the readers lay the video
// frames and the audio on, from the timestamps the recorder wrote, and the
// one tail of every conversion that hands them to the media library.
//
// The timestamps are measurements with noise: recorders stamp on arrival,
// write audio in bursts and run their audio clock on a crystal of its own.
// The rules, alike for every format:
// - A pause of the recorder (both streams stop, then both go on, as motion
//   clips do) is cut in both streams: the next clip follows the last frame at
//   one normal frame step.
// - A clock step is cut the same way, never taken as time: a stream's
//   timestamps going back beyond the jitter allowance (kJitterUs) against
//   its own, any going back more than 10 s, or forward by more than a pause
//   with nothing in between in either stream.
// - A stream missing while the other goes on is kept as time: the picture
//   holds its last frame, the sound is silent.
// - Audio written behind its video in file order (in bursts, seconds
//   late) is placed by its own timestamps: it is no clock step.
// - Video timestamps that jitter around a steady rate are smoothed (the
//   median of their neighbours' times, each moved by the median frame step);
//   no frame is shown for less than a quarter step (or kMinFrameUs).
// - Audio is laid sample after sample while its timestamps stay within
//   kAudioSlackUs of where it is; a departure beyond becomes a discontinuity
//   (silence, or the overlap left out) only once it has lasted
//   kDiscontinuityUs, or at once when it is that large, and after a cut.
// - An audio clock that drifts against the video is followed: while the
//   audio's smoothed departure exceeds kDriftUs, samples are repeated or
//   left out, one in kDriftRate at most, spread evenly over each chunk.
// - Audio that starts after the first video frame is preceded by silence;
//   audio before it is left out.
// - The silence made up is bounded by the recording's own sound: at most
//   kSilenceFactor times the sound it holds plus kSilenceAllowanceUs;
//   beyond, the silence is cut (and the conversion says so in the log). A
//   pause is cut whatever the frame step: the step that decides it is at
//   most a second, so the cut is at most kPauseFactor seconds.
// - More cuts, or more audio far from its video, than a recording has
//   pauses makes the timestamps unreliable: the single-rate output is used.
// Package-private.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "converter/ffmpeg_bridge.h"
#include "converter/fileio.h"

namespace converter::internal {

// A step between two timestamps of a stream of at least this many times the
// median step is a pause in the recording (or a damaged timestamp), not time
// between two frames.
inline constexpr int64_t kPauseFactor = 8;

// True when step is a pause against the median step.
inline bool IsPause(int64_t step, int64_t medianStep) { return step >= kPauseFactor * medianStep; }

// The median of the steps above 0 between neighbouring times (in the order
// given); 0 when no time rises above the one before it.
int64_t MedianRisingStep(std::span<const int64_t> times);

// The shortest step the timeline cuts, in microseconds: a slow stream (a
// frame a second) is not a pause.
inline constexpr int64_t kMinCutUs = 2'000'000;

// Audio whose timestamp lies within this of where the sound before it ends
// follows it sample after sample.
inline constexpr int64_t kAudioSlackUs = 40'000;

// A departure of the audio from its timestamps that lasts this long (or is
// larger) is a discontinuity.
inline constexpr int64_t kDiscontinuityUs = 1'000'000;

// How far a timestamp may jitter: a step back beyond this against the
// stream's own timestamps is a clock step.
inline constexpr int64_t kJitterUs = 250'000;

// The shortest time a frame is shown.
inline constexpr int64_t kMinFrameUs = 1'000;

// The audio's smoothed departure from its timestamps beyond which its
// clock's drift is corrected, and the most samples corrected: one in this
// many.
inline constexpr int64_t kDriftUs = 10'000;
inline constexpr int64_t kDriftRate = 64;

// The silence that placing may make up: this many times the recorded
// sound, plus the allowance.
inline constexpr int64_t kSilenceFactor = 40;
inline constexpr int64_t kSilenceAllowanceUs = 60'000'000;

// The single-rate output is kept when it puts every frame within this of
// its recorded time.
inline constexpr int64_t kSteadyUs = 40'000;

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
};

struct Placement {
  // Per video frame in file order: its time on the cut timeline, the first
  // frame at 0.
  std::vector<int64_t> videoUs;
  // Per audio chunk in file order; the placed audio starts with the first
  // video frame.
  std::vector<AudioPiece> audio;
  // The pauses and clock steps cut.
  int64_t cuts = 0;
  // More cuts than a recording has pauses: the streams' clocks do not belong
  // together (audio stamped on another clock than the video), so the
  // timestamps cannot place them; the single-rate output is the better one.
  bool unreliable = false;
  // One normal frame step: the median step between video frames.
  int64_t stepUs = 0;
  // Silence the gaps would have needed beyond the bound, left out, in
  // samples.
  int64_t silenceCut = 0;
};

// The frames and chunks of one recording in file order, each with its
// recorded time in microseconds. Each takes 16 bytes, in blocks of a fixed
// size (no copy of the whole timeline as it grows).
class Timeline {
 public:
  // Frames in a row with the same time (a recorder that stamps whole
  // seconds, or only some frames) are spread evenly up to the next frame's
  // time, or at the step of the frames before them when that lies further
  // than a second a frame.
  void AddVideo(int64_t atUs) { push(bounded(atUs), -1, false); }
  // samples: the chunk's length in samples of every channel, at the rate
  // given to Place. A chunk longer than kMaxChunkSamples (hours) is taken
  // as chunks of that length, one after the other.
  void AddAudio(int64_t atUs, int64_t samples) { addAudio(bounded(atUs), samples); }
  // Audio without a time of its own, which the recorder writes after the
  // video frame it goes with: the first chunk after a frame is taken as
  // measured at that frame's time, the others follow the audio before them.
  void AddUntimedAudio(int64_t samples) { addAudio(kUntimed, samples); }

  size_t size() const { return size_; }

  // Lays the events out on one timeline with the cuts above. The timeline
  // is used up: it is left empty, its memory given back as the placement
  // is built.
  Placement Place(int sampleRate);

  static constexpr int64_t kMaxChunkSamples = INT32_MAX;

 private:
  static constexpr int64_t kUntimed = INT64_MIN;
  // The furthest a time may lie from zero, about 142 years: a time beyond
  // (a damaged or hostile header) is held there, so that the sums of
  // placing stay within 64 bits; a jump to it is a clock step like another.
  static constexpr int64_t kMaxTimeUs = int64_t{1} << 52;
  static int64_t bounded(int64_t atUs) { return std::clamp(atUs, -kMaxTimeUs, kMaxTimeUs); }
  struct Event {
    int64_t at;
    int32_t samples;  // < 0: a video frame
    // Audio after audio without a measurement of its own: it follows the
    // audio before it (at is not used).
    bool follows;
    // The event starts a stretch of the cut timeline (set by Place).
    bool starts;
  };
  static_assert(sizeof(Event) == 16);
  static constexpr size_t kBlockEvents = size_t{1} << 15;
  Event& at(size_t i) { return blocks_[i / kBlockEvents][i % kBlockEvents]; }
  void push(int64_t atUs, int32_t samples, bool follows);
  void addAudio(int64_t atUs, int64_t samples);
  // Applies the rules of AddVideo and AddUntimedAudio to the recorded times
  // in place and smooths the video's; returns the video times.
  std::vector<int64_t> resolve(int rate);
  std::vector<std::unique_ptr<Event[]>> blocks_;
  size_t size_ = 0;
};

// True when the single-rate output (frame n at n / fps, the audio sample
// after sample from where it starts against the first frame) shows the
// placement within toleranceUs: every frame, and the audio placed with no
// silence, cut or correction after its start.
bool Steady(const Placement& placement, double fps, int64_t toleranceUs = kSteadyUs);

// The G.711 byte of a zero sample: 0xFF for mu-law (codec 0), 0xD5 for
// A-law (codec 1).
inline uint8_t G711Silence(int codec) { return codec == 0 ? 0xFF : 0xD5; }

// The video times as the media library takes them: little-endian 64-bit
// microseconds, one after the other.
std::vector<uint8_t> EncodeTimes(std::span<const int64_t> times);

// Writes the video times into a new file "times-*" in dir, closed; returns
// its path.
base::Result<std::string> WriteTimesFile(const std::string& dir, std::span<const int64_t> times);

// Writes the placed audio to out: raw holds the recorded chunks one after the
// other from its start (channels bytes a sample); each goes in after its
// silence (of the byte silence), without its skipped samples.
base::Error WritePlacedAudio(File& raw, const Placement& placement, int channels, uint8_t silence,
                             Writer& out);

// What a reader leaves for the media library: the video, the audio as
// recorded (its chunks one after the other), and how to hand them on.
struct Streams {
  std::string dir;  // the temporary folder for the files placing writes
  // The video: a file of it, or, with videoRanges, the recording whose
  // byte ranges hold it, in order.
  std::string video;
  std::vector<VideoRange> videoRanges;
  // The name of the file of the ranges for a library that takes only files
  // ("*" replaced).
  std::string rangesPattern = "video-*";
  int videoCodec = 0;
  std::string audio;  // empty: none
  int audioCodec = -1;
  int sampleRate = 8000;
  int channels = 1;
  // G.711 whose chunks the timeline holds: placed by it. Other audio goes
  // as recorded.
  bool placeable = false;
  double fps = 25;
  int64_t steadyUs = kSteadyUs;
  // Set by a reader whose video carries its own times (a program stream):
  // whether the library's own reading of them gives the placement, in
  // which case the single-rate output goes as recorded (the library also
  // places the audio's start).
  std::optional<bool> ownTimesSteady;
};

// The one tail of a conversion: the single-rate output when the recording
// is steady (Steady, or ownTimesSteady), when its timestamps are
// unreliable, or without video times; else the frames' times and the
// placed audio. Then the media library, with the output, aspect, enhance,
// cancel flag and name of common.
base::Error ConvertPlaced(const Streams& streams, Placement placement, const Job& common);

}  // namespace converter::internal
