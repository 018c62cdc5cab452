// Footage on its recorded time: the timeline that the readers lay the video
// frames and the audio on, from the timestamps the recorder wrote (the tail
// that hands them to the media library is tail.h).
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
//   late, the chunks of a burst in any order) is placed by its own
//   timestamps, in their order: it is no clock step. Untimed audio (taken
//   at the time of the frame before it) has no clock of its own to step;
//   how late it was written is measured per stretch between cuts
//   (untimedLags), from where its chunks lie between the frames at the
//   stretch's start and at its end.
// - Chunks in a row that share one timestamp follow each other from it, or
//   up to it where the first such run would start a run's length after the
//   first frame else (each burst stamped with its arrival).
// - Video timestamps that jitter around a steady rate are smoothed (the
//   median of their neighbours' times within their stretch between pauses,
//   each moved by the median frame step; near a stretch's first and last
//   frames, from the frames on the one side there are: at the stretch's
//   step where those keep it, else by the step of the frames beside them);
//   a lone frame stamped off the line its neighbours keep, however far,
//   goes on it; no frame is shown for less than a quarter step (or
//   kMinFrameUs).
// - After a cut, the next stretch follows where both streams ended: the
//   stamped audio where its last chunks' stamps agree, not at the latest.
// - Stamped audio starts where its stamps' line over its first second puts
//   it, not its first stamp alone; within the slack after the first frame,
//   with it.
// - The audio goes in by the rules of AudioPlacer (audio_placer.h): sample
//   after sample within a slack, a discontinuity only once it has lasted,
//   the clock's drift followed, silence before a late start, and the
//   silence made up bounded by the recording's own sound (the conversion
//   says in the log what it left out).
// - A pause is cut whatever the frame step: the step that decides it is at
//   most a second, so the cut is at most kPauseFactor seconds
//   (PauseStepUs).
// - More cuts, or more audio far from its video, than a recording has
//   pauses makes the timestamps unreliable: the single-rate output is used;
//   so does a placement longer than the media library takes (kMaxPlacedUs).
// Package-private.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "converter/audio_placer.h"
#include "converter/record_log.h"
#include "medialib/kmffmpeg.h"

namespace converter::internal {

// The pause rule: a step of a stream of at least kPauseFactor times its
// usual step (the median step) is a pause in the recording (or a damaged
// timestamp), not time between two frames. Each place that tells the two
// apart takes it from here: the XMeye reader's stretches of timestamps
// (IsPause), the cut timeline (PauseStepUs), and BV's frame rate (which
// holds its steps by powers of two, and so leaves out the steps that are a
// pause against any step of the median's power).
inline constexpr int64_t kPauseFactor = 8;

// True when step is a pause against the usual step.
inline bool IsPause(int64_t step, int64_t usualStep) { return step >= kPauseFactor * usualStep; }

// The median of the steps above 0 between neighbouring times (in the order
// given); 0 when no time rises above the one before it.
int64_t MedianRisingStep(std::span<const int64_t> times);

// The usual step the cut timeline measures its pauses by: the median frame
// step, but at least a quarter second, so that a fast stream's stall under
// 2 s stays time, and at most a second, so that a slow stream's pause is
// cut whatever its rate (after kPauseFactor seconds at most). The timeline
// cuts a step of more than kPauseFactor such steps: one of exactly that
// many (stamps in whole milliseconds meet it) is kept as time.
inline constexpr int64_t kMinPauseStepUs = 250'000;
inline constexpr int64_t kMaxPauseStepUs = 1'000'000;
inline int64_t PauseStepUs(int64_t medianStepUs) {
  return std::clamp(medianStepUs, kMinPauseStepUs, kMaxPauseStepUs);
}

// How far a placed video time may lie from the first: the media library's
// bound on a job's times (about twelve days and a half). A placement that
// goes further (a frame every few seconds for weeks, with no pause to cut)
// is unreliable: the single-rate output is used.
inline constexpr int64_t kMaxPlacedUs = KM_FFMPEG_MAX_TIME_US;

// The furthest a recorded time may lie from zero, about 142 years (a
// wall clock's microseconds since 1970 fit): a time beyond, from a damaged
// or hostile header, is held there, so that the sums of placing stay
// within 64 bits; a jump to it is a clock step like another.
inline constexpr int64_t kMaxRecordedUs = int64_t{1} << 52;
static_assert(kMaxRecordedUs >= kMaxPlacedUs,
              "a recording as long as the media library takes is held as it is");

// How far a timestamp may jitter: a step back beyond this against the
// stream's own timestamps is a clock step.
inline constexpr int64_t kJitterUs = 250'000;

// The shortest time a frame is shown.
inline constexpr int64_t kMinFrameUs = 1'000;

// The single-rate output is kept when it puts every frame within this of
// its recorded time.
inline constexpr int64_t kSteadyUs = 40'000;

// The pieces of the placed audio, one a chunk, held as a RecordLog: a
// piece like the one before it (a chunk of the usual size taken as
// recorded) takes no room of its own. The pieces go in the order of their
// chunks' times, which is the chunks' order in the recording but where the
// recorder wrote its sound out of order: a piece whose chunk is not the one
// after the chunk before has a jump, from where that chunk would start to
// where its own starts in the recorded sound (the chunks' samples one after
// the other in the recording's order), in samples; the jumps are held apart
// (none in sound written in order).
class AudioPlan {
 public:
  AudioPlan() = default;
  AudioPlan(std::initializer_list<AudioPiece> pieces) {
    for (const AudioPiece& piece : pieces) Add(piece);
  }

  void Add(const AudioPiece& p, int64_t jump = 0) {
    if (jump != 0) {
      jumps_.Add({static_cast<int64_t>(log_.count()) - lastJump_, jump});
      lastJump_ = static_cast<int64_t>(log_.count());
    }
    log_.Add({p.silence, p.skip, p.take, p.adjust});
  }
  size_t size() const { return static_cast<size_t>(log_.count()); }
  bool empty() const { return log_.empty(); }
  void clear() { *this = AudioPlan(); }
  size_t bytes() const { return log_.bytes() + jumps_.bytes(); }
  // The chunks in the recording's order: no piece jumps.
  bool InOrder() const { return jumps_.empty(); }

  // The jumps in order: Next gives the piece's index and its jump; false
  // after the last.
  class Jumps {
   public:
    bool Next(int64_t& piece, int64_t& jump) {
      RecordLog<2>::Record r;
      if (!log_.Next(r)) return false;
      piece_ += r[0];
      piece = piece_;
      jump = r[1];
      return true;
    }

   private:
    friend class AudioPlan;
    explicit Jumps(RecordLog<2>::Reader log) : log_(log) {}
    RecordLog<2>::Reader log_;
    int64_t piece_ = 0;
  };
  // Valid while the plan lives and is not added to.
  Jumps ReadJumps() const { return Jumps(jumps_.Read()); }

  // Reads the pieces in order, while the plan lives and is not added to.
  class Iterator {
   public:
    using value_type = AudioPiece;
    using difference_type = std::ptrdiff_t;
    const AudioPiece& operator*() const { return piece_; }
    const AudioPiece* operator->() const { return &piece_; }
    Iterator& operator++() {
      next();
      return *this;
    }
    bool operator==(const Iterator& other) const { return left_ == other.left_; }

   private:
    friend class AudioPlan;
    Iterator() = default;
    explicit Iterator(const RecordLog<4>& log) : reader_(log.Read()), left_(log.count()) { next(); }
    void next() {
      RecordLog<4>::Record r;
      if (left_ > 0 && reader_.Next(r)) {
        piece_ = {r[0], static_cast<int32_t>(r[1]), static_cast<int32_t>(r[2]),
                  static_cast<int32_t>(r[3])};
      }
      left_--;
    }
    RecordLog<4>::Reader reader_;
    AudioPiece piece_;
    int64_t left_ = -1;  // pieces after this one; -1 past the end
  };
  Iterator begin() const { return Iterator(log_); }
  Iterator end() const { return Iterator(); }

 private:
  RecordLog<4> log_;
  RecordLog<2> jumps_;  // the piece after the last jump's, and the jump
  int64_t lastJump_ = 0;
};

// Times of video frames in order, held as a RecordLog of each time's
// departure from the step before it: a steady stream takes no room of its
// own, a jittering one a few bytes a frame.
class FrameTimes {
 public:
  void Add(int64_t t) {
    // In unsigned arithmetic, which wraps where the times lie far apart;
    // the reader undoes it the same way.
    const uint64_t step = static_cast<uint64_t>(t) - last_;
    log_.Add({static_cast<int64_t>(step - step_)});
    last_ = static_cast<uint64_t>(t);
    step_ = step;
  }
  size_t size() const { return static_cast<size_t>(log_.count()); }
  bool empty() const { return log_.empty(); }
  void clear() { *this = FrameTimes(); }
  size_t bytes() const { return log_.bytes(); }
  // The times one after the other in one array, as the media library
  // takes them.
  std::vector<int64_t> Vector() const;

  // Reads the times in order.
  class Reader {
   public:
    Reader() = default;
    // The next time; false after the last.
    bool Next(int64_t& t) {
      RecordLog<1>::Record r;
      if (!log_.Next(r)) return false;
      step_ += static_cast<uint64_t>(r[0]);
      last_ += step_;
      t = static_cast<int64_t>(last_);
      return true;
    }

   private:
    friend class FrameTimes;
    explicit Reader(RecordLog<1>::Reader log) : log_(log) {}
    RecordLog<1>::Reader log_;
    uint64_t last_ = 0, step_ = 0;
  };
  // Valid while the times live and are not added to.
  Reader Read() const { return Reader(log_.Read()); }
  // Gives the memory back as it reads: the times are empty from here on,
  // and the reader is the only user of what they held until it is done.
  Reader Consume() {
    Reader r(log_.Consume());
    last_ = step_ = 0;
    return r;
  }

  class Iterator {
   public:
    using value_type = int64_t;
    using difference_type = std::ptrdiff_t;
    int64_t operator*() const { return t_; }
    Iterator& operator++() {
      if (!reader_.Next(t_)) left_ = false;
      return *this;
    }
    bool operator==(const Iterator& other) const { return left_ == other.left_; }

   private:
    friend class FrameTimes;
    Iterator() = default;
    explicit Iterator(Reader reader) : reader_(reader), left_(true) { ++*this; }
    Reader reader_;
    int64_t t_ = 0;
    bool left_ = false;
  };
  Iterator begin() const { return Iterator(Read()); }
  Iterator end() const { return Iterator(); }

 private:
  RecordLog<1> log_;
  uint64_t last_ = 0, step_ = 0;  // the last time and step
};

// The median of the steps above 0 between neighbouring times.
int64_t MedianRisingStep(const FrameTimes& times);

struct Placement {
  // Per video frame in file order: its time on the cut timeline, the first
  // frame at 0.
  FrameTimes videoUs;
  // Per audio chunk in file order; the placed audio starts with the first
  // video frame.
  AudioPlan audio;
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
// recorded time in microseconds, held as a RecordLog of the differences
// from the steps before: a few bytes an event, none for an event that
// follows the one before it at the same step (no copy of the whole
// timeline as it grows, nor in any pass over it).
class Timeline {
 public:
  // Frames in a row with the same time (a recorder that stamps whole
  // seconds, or only some frames) are spread evenly up to the next frame's
  // time, or at the step of the frames before them when that lies further
  // than a second a frame.
  void AddVideo(int64_t atUs) { push(kVideo, bounded(atUs), 0); }
  // A frame whose time is known only once the whole recording is read: all
  // the frames of the timeline are then given their times by Place.
  void AddFrame() { push(kFrame, 0, 0); }
  // samples: the chunk's length in samples of every channel, at the rate
  // given to Place. A chunk longer than kMaxChunkSamples (hours) is taken
  // as chunks of that length, one after the other.
  void AddAudio(int64_t atUs, int64_t samples) { addAudio(kAudio, bounded(atUs), samples); }
  // Audio without a time of its own, which the recorder writes after the
  // video frame it goes with: the first chunk after a frame is taken as
  // measured at that frame's time, the others follow the audio before them.
  void AddUntimedAudio(int64_t samples) { addAudio(kUntimedAudio, 0, samples); }

  size_t size() const { return size_; }
  // The memory the events take.
  size_t bytes() const { return events_.bytes(); }

  // Lays the events out on one timeline with the cuts above. The timeline
  // is used up: it is left empty, its memory given back as the placement
  // is built.
  Placement Place(int sampleRate);
  // The same, with the time of every frame, in order, in frameTimes (one a
  // frame, or the process stops: a caller's fault).
  Placement Place(int sampleRate, FrameTimes frameTimes);

  static constexpr int64_t kMaxChunkSamples = INT32_MAX;

 private:
  // A recorded time within kMaxRecordedUs of zero.
  static int64_t bounded(int64_t atUs) { return std::clamp(atUs, -kMaxRecordedUs, kMaxRecordedUs); }
  // The kinds of event. Follows: a chunk's continuation, after it.
  enum kind : int64_t { kVideo, kAudio, kUntimedAudio, kFollows, kFrame };
  struct Event;
  class decoder;
  struct resolver;
  struct cutter;
  void push(kind k, int64_t atUs, int64_t samples);
  void addAudio(kind k, int64_t atUs, int64_t samples);
  Placement place(int rate, FrameTimes times, bool given);
  struct stampRuns {
    RecordLog<3> runs;
    bool arrivals = false;
  };
  stampRuns sharedStamps(int64_t first, int rate) const;
  // Per stretch of the cut timeline (from its first frame), how late its
  // audio without stamps was written after its pictures: the first chunk's
  // distance from the first frame (from where its sound began within the
  // frame step it follows: the rest of the step after the sound written
  // before the next frame) when the stretch ends as late (the sound
  // written after its last frame lies within the distances its first
  // seconds show) or its sound ends before its picture does; else 0, sound
  // that starts late.
  struct untimedLag {
    int64_t lag = 0;
    // How far into the frame step it follows the first chunk began (the
    // sound written before the next frame short of a step), within lag.
    int64_t lead = 0;
    int64_t frames = 0;   // of the stretch
    bool before = false;  // sound written before its last frame
  };
  std::vector<untimedLag> untimedLags(int64_t first, FrameTimes::Reader times,
                                      const stampRuns& runs, int rate, int64_t stepUs,
                                      int64_t cut) const;

  // Records of kind, the time's departure from the step before of its
  // stream, and the samples' difference from the chunk before.
  RecordLog<3> events_;
  int64_t videoAt_ = 0, videoStep_ = 0;  // the last frame's time and step
  int64_t audioAt_ = 0, audioStep_ = 0;  // the last timed chunk's
  int64_t samples_ = 0;                  // the last chunk's
  size_t size_ = 0;
  size_t frames_ = 0;
  int64_t sound_ = 0;     // the samples of all the chunks
  bool untimed_ = false;  // any audio without a time of its own
};

// True when the single-rate output (frame n at n / fps, the audio sample
// after sample from where it starts against the first frame) shows the
// placement within toleranceUs: every frame, and the audio placed with no
// silence, cut or correction after its start.
bool Steady(const Placement& placement, double fps, int64_t toleranceUs = kSteadyUs);

}  // namespace converter::internal
