#include "converter/timing.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <optional>
#include <queue>

#include "base/log.h"

namespace converter::internal {

namespace {

// MedianRisingStep of the steps that each(f) hands to f, with no copy of
// them: the one at the middle of their order (the upper middle of an even
// count), by a radix selection, a byte a pass, from the highest byte in
// which the steps differ (above it they are all alike).
template <class Each>
int64_t medianStep(Each each) {
  uint64_t low = UINT64_MAX, high = 0, count = 0;
  each([&](uint64_t step) {
    low = std::min(low, step);
    high = std::max(high, step);
    count++;
  });
  if (count == 0) return 0;
  if (low == high) return static_cast<int64_t>(low);
  uint64_t k = count / 2;
  const int top = (std::bit_width(low ^ high) - 1) / 8 * 8;
  uint64_t mask = top == 56 ? 0 : ~uint64_t{0} << (top + 8);  // the bytes chosen
  uint64_t prefix = low & mask;
  for (int shift = top; shift >= 0; shift -= 8) {
    uint64_t counts[256] = {};
    each([&](uint64_t step) {
      if ((step & mask) == prefix) counts[step >> shift & 0xFF]++;
    });
    uint64_t digit = 0;
    while (k >= counts[digit]) k -= counts[digit++];
    prefix |= digit << shift;
    mask |= uint64_t{0xFF} << shift;
  }
  return static_cast<int64_t>(prefix);
}

}  // namespace

int64_t MedianRisingStep(std::span<const int64_t> times) {
  return medianStep([&](auto f) {
    for (size_t i = 1; i < times.size(); i++) {
      if (times[i] > times[i - 1]) f(static_cast<uint64_t>(times[i] - times[i - 1]));
    }
  });
}

int64_t MedianRisingStep(const FrameTimes& times) {
  return medianStep([&](auto f) {
    FrameTimes::Reader reader = times.Read();
    int64_t before = 0;
    for (int64_t t, n = 0; reader.Next(t); before = t, n++) {
      if (n > 0 && t > before) f(static_cast<uint64_t>(t - before));
    }
  });
}

std::vector<int64_t> FrameTimes::Vector() const {
  std::vector<int64_t> out;
  out.reserve(size());
  for (int64_t t : *this) out.push_back(t);
  return out;
}

namespace {

// The fallback frame step where the video gives none: 25 frames a second.
constexpr int64_t kDefaultStepUs = 40'000;

}  // namespace

// Cuts that any recording may have, whatever its length; beyond, and beyond
// one event in 64, the timestamps are not to be trusted.
constexpr int64_t kMaxCuts = 16;

// The longest step between frames that a run of frames with one time is
// spread over.
constexpr int64_t kMaxSpreadStepUs = 1'000'000;

// The longest frame step taken from a recording: a median step beyond a
// minute is no recorder's rate but damaged times (the default step is taken
// instead), and cuts that far apart would keep days between frames as
// time, filled with silence.
constexpr int64_t kMaxStepUs = 60'000'000;

namespace {

// The neighbours on each side whose times smooth a frame's, and how far
// from one line they may lie to be taken as one steady rate.
constexpr size_t kSmoothFrames = 12;
constexpr int64_t kLineUs = 30'000;

// Each time of in (consumed) as f(at, n, half) makes it, into a new
// FrameTimes: at(k) is the time of frame k of in, for the frames within
// half of frame n, kSmoothFrames on each side but near the ends, and (for
// a window on one side) within 2 kSmoothFrames of it.
template <class F>
FrameTimes slide(FrameTimes& in, F f) {
  constexpr size_t kRing = 64;  // above 4 kSmoothFrames, a power of two
  static_assert(kRing > 4 * kSmoothFrames && (kRing & (kRing - 1)) == 0);
  int64_t ring[kRing];
  auto at = [&](size_t k) { return ring[k % kRing]; };
  const size_t count = in.size();
  FrameTimes::Reader reader = in.Consume();
  FrameTimes out;
  size_t read = 0;
  for (size_t n = 0; n < count; n++) {
    for (; read < std::min(n + 2 * kSmoothFrames + 1, count); read++) {
      reader.Next(ring[read % kRing]);
    }
    out.Add(f(at, n, std::min({kSmoothFrames, n, count - 1 - n})));
  }
  // Read to its end, the reader gives its last block back.
  int64_t rest;
  while (reader.Next(rest)) {
  }
  return out;
}

// True when the frames lo to hi keep the step: their departures from it
// lie within the jitter allowance of one another, and their least-squares
// trend over the frames stays within kLineUs each side.
template <class At>
bool keepsStep(At at, size_t lo, size_t hi, double step) {
  double sum = 0, sumD = 0, sumDD = 0, sumDV = 0;
  double low = 0, high = 0;
  for (size_t k = lo; k <= hi; k++) {
    const auto d = static_cast<double>(k - lo);
    const double v = static_cast<double>(at(k) - at(lo)) - d * step;
    low = std::min(low, v);
    high = std::max(high, v);
    sum += v;
    sumD += d;
    sumDD += d * d;
    sumDV += d * v;
  }
  const auto frames = static_cast<double>(hi - lo + 1);
  const double spread = sumDD - sumD * sumD / frames;
  if (high - low > static_cast<double>(kJitterUs) || !(spread > 0)) return false;
  const double trend = (sumDV - sumD * sum / frames) / spread;
  return std::fabs(trend) * (frames - 1) <= 2.0 * static_cast<double>(kLineUs);
}

// The step of each stretch of frames between pauses (steps beyond pause),
// from its first frame: the median of its blocks' mean steps, a block's
// span over its kStepBlock frames, which jitter does not tilt and a lost
// frame or a step of the clock moves in its own block only; a stretch
// shorter than two blocks takes its span over its frames (its steps back
// beyond the jitter allowance left out). The median step where a stretch
// has a single frame, and for the stretches past kMaxStretches (a
// recording that pauses after every few frames, whose times no step
// smooths).
constexpr size_t kMaxStretches = 4096;
constexpr int64_t kStepBlock = 2 * kSmoothFrames + 1;
std::vector<std::pair<size_t, double>> stretchSteps(const FrameTimes& times, int64_t median,
                                                    int64_t pause) {
  std::vector<std::pair<size_t, double>> out;
  std::vector<double> blocks;
  double sum = 0;
  int64_t count = 0, inBlock = 0, blockFrom = 0;
  auto flush = [&] {
    if (out.empty()) return;
    double step = count > 0 ? sum / static_cast<double>(count) : static_cast<double>(median);
    if (blocks.size() >= 2) {
      auto mid = blocks.begin() + static_cast<std::ptrdiff_t>(blocks.size() / 2);
      std::nth_element(blocks.begin(), mid, blocks.end());
      step = *mid;
    }
    out.back().second = step;
    blocks.clear();
    sum = 0;
    count = 0;
  };
  FrameTimes::Reader reader = times.Read();
  int64_t before = 0;
  for (int64_t t, n = 0; reader.Next(t) && out.size() <= kMaxStretches; before = t, n++) {
    const int64_t step = t - before;
    if (n == 0 || step > pause) {
      flush();
      out.push_back({static_cast<size_t>(n), static_cast<double>(median)});
      inBlock = 0;
      blockFrom = t;
      continue;
    }
    if (step >= -kJitterUs) {
      sum += static_cast<double>(step);
      count++;
    }
    if (++inBlock == kStepBlock) {
      blocks.push_back(static_cast<double>(t - blockFrom) / static_cast<double>(kStepBlock));
      inBlock = 0;
      blockFrom = t;
    }
  }
  if (out.size() <= kMaxStretches) {
    flush();
  } else {
    out.back().second = static_cast<double>(median);
  }
  return out;
}

// Smooths video times that jitter around a steady rate: each frame goes to
// the median of its neighbours' times (as many on each side), each moved
// by the frame step to the frame's place, when that lies within kJitterUs
// of its own time, or, further, when the frame alone is off that line.
// Times on one line, and turns from one rate to another, stay as they are.
// stamped: the times are the recorder's stamps, one a frame (else a
// reader's, spread over the seconds it found). The times are consumed as
// the smoothed ones are made.
FrameTimes smooth(FrameTimes& times, int64_t step, bool stamped) {
  std::vector<int64_t> around;
  std::vector<double> slopes, departures;
  const size_t count = times.size();
  // The frames around one are those of its stretch: a pause (or a step
  // forward of the clock) ends the neighbours on its side, whose line says
  // nothing of the frames across it.
  const int64_t pause = kPauseFactor * PauseStepUs(step);
  const std::vector<std::pair<size_t, double>> steps = stretchSteps(times, step, pause);
  size_t stretchAt = 0;  // of the frame smoothed
  auto stretch = [&](auto at, size_t n, size_t reach = kSmoothFrames) {
    size_t lo = n - std::min(reach, n), hi = n + std::min(reach, count - 1 - n);
    for (size_t k = n; k > lo; k--) {
      if (at(k) - at(k - 1) > pause) lo = k;
    }
    for (size_t k = n; k < hi; k++) {
      if (at(k + 1) - at(k) > pause) hi = k;
    }
    return std::pair{lo, hi};
  };
  FrameTimes medians = slide(times, [&](auto at, size_t n, size_t) -> int64_t {
    const int64_t own = at(n);
    // Near the ends, the neighbours on the side there are: the first
    // picture's time, the MP4's start, is smoothed too.
    const auto [lo, hi] = stretch(at, n);
    while (stretchAt + 1 < steps.size() && steps[stretchAt + 1].first <= n) stretchAt++;
    const double usual = steps.empty() ? static_cast<double>(step) : steps[stretchAt].second;
    if (lo == hi) return own;
    // A window on one side takes its stretch's step where its frames
    // keep it (their departures from it lie within the jitter, with no
    // trend beyond what jitter makes over the window); else its own step
    // (the median of the steps between its frames half the window apart or
    // more), where a step that is off would move every frame the same way.
    // Its own step is the noisier: over a few frames jitter tilts it.
    const bool oneSide = hi - n != n - lo;
    if (oneSide && !stamped) {
      // Times a reader gave (spread over the seconds stamped) keep the
      // step of the frames beside them, a second's own.
      around.clear();
      const size_t apart = std::max<size_t>(1, (hi - lo) / 2);
      for (size_t i = lo; i + apart <= hi; i++) {
        for (size_t j = i + apart; j <= hi; j++) {
          around.push_back((at(j) - at(i)) / static_cast<int64_t>(j - i));
        }
      }
      auto m = around.begin() + static_cast<std::ptrdiff_t>(around.size() / 2);
      std::nth_element(around.begin(), m, around.end());
      slopes.assign(1, static_cast<double>(*m));
    }
    if (oneSide && stamped) {
      // Where they keep it, the frames of the whole window's length on
      // that side place the frame: the mean of the middle half of their
      // departures from the step, which jitter moves least.
      auto [from, to] = stretch(at, n, 2 * kSmoothFrames);
      if (n - lo < kSmoothFrames) {
        to = std::min(to, lo + 2 * kSmoothFrames);
        from = lo;
      } else {
        from = std::max(from, hi - std::min(hi, 2 * kSmoothFrames));
        to = hi;
      }
      if (to - from >= 2 * kSmoothFrames && keepsStep(at, from, to, usual)) {
        departures.clear();
        for (size_t k = from; k <= to; k++) {
          departures.push_back(static_cast<double>(at(k) - own) -
                               (static_cast<double>(k) - static_cast<double>(n)) * usual);
        }
        std::sort(departures.begin(), departures.end());
        const size_t quarter = departures.size() / 4;
        double sum = 0;
        for (size_t k = quarter; k < departures.size() - quarter; k++) sum += departures[k];
        return own + std::llround(sum / static_cast<double>(departures.size() - 2 * quarter));
      }
    }
    double by = oneSide ? (stamped ? usual : slopes[0]) : static_cast<double>(step);
    if (oneSide && stamped && !keepsStep(at, lo, hi, usual)) {
      slopes.clear();
      const size_t apart = std::max<size_t>(1, (hi - lo) / 2);
      for (size_t i = lo; i + apart <= hi; i++) {
        for (size_t j = i + apart; j <= hi; j++) {
          slopes.push_back(static_cast<double>(at(j) - at(i)) / static_cast<double>(j - i));
        }
      }
      auto m = slopes.begin() + static_cast<std::ptrdiff_t>(slopes.size() / 2);
      std::nth_element(slopes.begin(), m, slopes.end());
      by = *m;
    }
    around.clear();
    for (size_t k = lo; k <= hi; k++) {
      const double d = static_cast<double>(k) - static_cast<double>(n);
      around.push_back(at(k) - std::llround(d * by));
    }
    auto mid = around.begin() + static_cast<std::ptrdiff_t>(around.size() / 2);
    std::nth_element(around.begin(), mid, around.end());
    // On one side, only frames on one line (no turn from one rate to
    // another) move.
    if (hi - n != n - lo) {
      for (int64_t v : around) {
        if (std::llabs(v - *mid) > kJitterUs / 2) return own;
      }
    }
    if (std::llabs(*mid - own) <= kJitterUs) return *mid;
    // A lone stamp off the line, however far, with the frames on each side
    // of it on the line: a bad stamp, not a clock step (a step moves the
    // line, and the frames after it stay moved).
    const bool lone = lo < n && n < hi && std::llabs(at(n - 1) + step - *mid) <= kJitterUs &&
                      std::llabs(at(n + 1) - step - *mid) <= kJitterUs;
    return lone ? *mid : own;
  });
  // Then, where the times around a frame lie on one line within
  // kLineUs, the frame goes on that line (the least-squares line of its
  // neighbours), so that what jitter the medians leave is smoothed too; a
  // turn from one rate to another keeps the medians.
  return slide(medians, [&](auto at, size_t n, size_t half) -> int64_t {
    const int64_t own = at(n);
    const auto [lo, hi] = stretch(at, n);
    half = std::min({half, n - lo, hi - n});
    if (half < 2) return own;
    double sum = 0, slope = 0, squares = 0;
    for (size_t k = n - half; k <= n + half; k++) {
      const double d = static_cast<double>(k) - static_cast<double>(n);
      const auto v = static_cast<double>(at(k) - own);
      sum += v;
      slope += d * v;
      squares += d * d;
    }
    const double mean = sum / static_cast<double>(2 * half + 1);
    slope /= squares;
    bool line = true;
    for (size_t k = n - half; k <= n + half && line; k++) {
      const double d = static_cast<double>(k) - static_cast<double>(n);
      const double off = static_cast<double>(at(k) - own) - mean - slope * d;
      line = std::fabs(off) <= static_cast<double>(kLineUs);
    }
    return line ? own + std::llround(mean) : own;
  });
}

}  // namespace

void Timeline::push(kind k, int64_t atUs, int64_t samples) {
  int64_t departure = 0;
  if (k == kVideo) {
    departure = atUs - (videoAt_ + videoStep_);
    videoStep_ = atUs - videoAt_;
    videoAt_ = atUs;
  } else if (k == kAudio) {
    departure = atUs - (audioAt_ + audioStep_);
    audioStep_ = atUs - audioAt_;
    audioAt_ = atUs;
  }
  int64_t change = 0;
  if (k == kVideo || k == kFrame) {
    frames_++;
  } else {
    change = samples - samples_;
    samples_ = samples;
    sound_ += samples;
    untimed_ = untimed_ || k == kUntimedAudio;
  }
  events_.Add({k, departure, change});
  size_++;
}

void Timeline::addAudio(kind k, int64_t atUs, int64_t samples) {
  samples = std::max<int64_t>(samples, 0);
  push(k, atUs, std::min(samples, kMaxChunkSamples));
  for (samples -= kMaxChunkSamples; samples > 0; samples -= kMaxChunkSamples) {
    push(kFollows, 0, std::min(samples, kMaxChunkSamples));
  }
}

// An event as placing takes it.
struct Timeline::Event {
  int64_t at = 0;
  int64_t samples = 0;  // < 0: a video frame
  // Audio after audio without a measurement of its own: it follows the
  // audio before it (at is not used).
  bool follows = false;
  // The event starts a stretch of the cut timeline.
  bool starts = false;
  // Audio without a time of its own, at the time of the frame it was
  // written after.
  bool untimed = false;
  // Stamped audio stamped back beyond the jitter allowance into a gap of
  // the audio before it: written out of order.
  bool refills = false;
};

// Reads the events back in order.
class Timeline::decoder {
 public:
  explicit decoder(RecordLog<3>::Reader reader) : reader_(reader) {}

  // The untimed audio's time is kUntimed.
  static constexpr int64_t kUntimed = INT64_MIN;

  bool Next(Event& e) {
    RecordLog<3>::Record r;
    if (!reader_.Next(r)) return false;
    const auto k = static_cast<kind>(r[0]);
    e = Event();
    if (k == kVideo || k == kFrame) {
      if (k == kVideo) {
        videoStep_ += r[1];
        videoAt_ += videoStep_;
      }
      e.at = videoAt_;
      e.samples = -1;
      return true;
    }
    samples_ += r[2];
    e.samples = samples_;
    if (k == kAudio) {
      audioStep_ += r[1];
      audioAt_ += audioStep_;
      e.at = audioAt_;
    } else if (k == kUntimedAudio) {
      e.at = kUntimed;
    } else {
      e.follows = true;
    }
    return true;
  }

 private:
  RecordLog<3>::Reader reader_;
  int64_t videoAt_ = 0, videoStep_ = 0;
  int64_t audioAt_ = 0, audioStep_ = 0;
  int64_t samples_ = 0;
};

namespace {

// Audio far from the video in file order (on another clock): this far from
// the latest frame, against the audio's own time.
constexpr int64_t kMaxAudioLagUs = 10'000'000;

// A first run of chunks sharing one stamp is a burst stamped with its
// arrival when the stamp lies beyond this after the first frame and the
// run, ending at its stamp, starts within this of that frame.
constexpr int64_t kArrivalBurstUs = 40'000;

// Spreads frames in a row with the same time up to the next frame's time
// (Timeline::AddVideo), then smooths the times (stamped: as in smooth);
// they are consumed.
FrameTimes spreadAndSmooth(FrameTimes& times, bool stamped) {
  FrameTimes spread;
  int64_t step = kDefaultStepUs;
  int64_t first = 0, count = 0;  // the row of frames at one time
  auto flush = [&] {
    for (int64_t k = 0; k < count; k++) spread.Add(first + k * step);
  };
  FrameTimes::Reader reader = times.Consume();
  for (int64_t t; reader.Next(t);) {
    if (count > 0 && t == first) {
      count++;
      continue;
    }
    if (count > 0) {
      const int64_t span = t - first;
      if (span > 0 && span / count <= kMaxSpreadStepUs) step = span / count;
      flush();
    }
    first = t;
    count = 1;
  }
  flush();
  const int64_t median = MedianRisingStep(spread);
  return smooth(spread, median > 0 && median <= kMaxStepUs ? median : kDefaultStepUs, stamped);
}

}  // namespace

// The rules of AddVideo and AddUntimedAudio, event by event: each frame at
// its smoothed time, untimed audio at its frame's time or after the audio
// before it.
struct Timeline::resolver {
  // times: the frames' smoothed times, from first; runs: those of
  // sharedStamps, whose stamps are of their ends with arrivals, else of
  // their first chunks.
  resolver(int64_t first, FrameTimes::Reader times, RecordLog<3>::Reader runs, bool arrivals,
           int rate)
      : times(times), runs(runs), arrivals(arrivals), rate(rate), lastFrame(first) {
    nextRun();
  }

  void Next(Event& e) {
    if (e.samples < 0) {
      times.Next(e.at);
      lastFrame = e.at;
      afterFrame = true;
      return;
    }
    // A run of chunks sharing one stamp: with arrivals the first goes back
    // by the run's samples, the others follow it.
    if (!e.follows && e.at != decoder::kUntimed) {
      if (inRun > 0) {
        e.follows = true;
        inRun--;
      } else if (chunk == run[0]) {
        if (arrivals) e.at -= ToMicroseconds(run[2], rate);
        inRun = run[1] - 1;
        nextRun();
      }
    }
    chunk++;
    if (!e.follows && e.at == decoder::kUntimed) {
      e.untimed = true;
      if (afterFrame || audioEnd == INT64_MIN) {
        e.at = lastFrame;
      } else {
        e.follows = true;
      }
    }
    afterFrame = false;
    const int64_t start = e.follows ? audioEnd : e.at;
    audioEnd = start + ToMicroseconds(e.samples, rate);
  }

  void nextRun() {
    const int64_t after = run[0];
    if (runs.Next(run)) {
      run[0] += after;
    } else {
      run = {-1, 0, 0};
    }
  }

  FrameTimes::Reader times;
  RecordLog<3>::Reader runs;
  RecordLog<3>::Record run = {};  // the next run, its first chunk counted from 0
  const bool arrivals;
  int64_t chunk = 0;  // audio events before this one
  int64_t inRun = 0;  // chunks of the run still to follow
  const int rate;
  int64_t lastFrame;
  int64_t audioEnd = INT64_MIN;
  bool afterFrame = true;
};

// The runs of stamped chunks in a row that share one stamp: each run as
// the audio events from the first chunk of the run before (or the first
// event) to its first chunk, its chunks, and its samples, so that runs
// alike one after the other take no room of their own. A run of one is no
// run. The chunks of a run follow each other sample after sample, from the
// stamp (a recorder that stamps the audio written with a frame by the
// frame's time) or, with arrivals, up to it, the run ending at it (one that
// stamps the chunks of a burst with its arrival, once the burst is whole):
// when the audio starts with a run which, taken so, starts with the first
// frame (at first), where it would start a run's length late else.
Timeline::stampRuns Timeline::sharedStamps(int64_t first, int rate) const {
  stampRuns out;
  RecordLog<3>& runs = out.runs;
  decoder events(events_.Read());
  int64_t firstStamp = decoder::kUntimed;
  int64_t index = 0, start = 0, count = 0, before = 0, last = 0, stamp = 0;
  int64_t previous = 0;  // the first chunk of the run before
  auto flush = [&] {
    if (count > 1) {
      if (runs.empty() && start == 0 && firstStamp != decoder::kUntimed) {
        const int64_t from = firstStamp - ToMicroseconds(before + last, rate);
        out.arrivals =
            firstStamp - first > kArrivalBurstUs && std::llabs(from - first) <= kArrivalBurstUs;
      }
      runs.Add({start - previous, count, before + last});
      previous = start;
    }
    count = 0;
  };
  for (Event e; events.Next(e);) {
    if (e.samples < 0) continue;
    if (e.follows) {
      last += e.samples;
    } else if (e.at == decoder::kUntimed) {
      flush();
    } else if (count > 0 && e.at == stamp) {
      count++;
      before += last;
      last = e.samples;
    } else {
      flush();
      start = index;
      count = 1;
      before = 0;
      last = e.samples;
      stamp = e.at;
    }
    if (index == 0) firstStamp = e.follows ? decoder::kUntimed : e.at;
    index++;
  }
  flush();
  return out;
}

// The events' times on the cut timeline: each stretch between cuts keeps
// its recorded spacing and starts one frame step after everything before
// it has ended. An event that lies more than a cut ahead of the stretch's
// recorded end, further back than audio written late may lie, or a step
// back beyond the jitter allowance against its own stream, starts the
// next. A frame stamped at or before the one ahead of it (within the
// jitter allowance) is shown for a quarter step at least. Audio more than
// kMaxAudioLagUs behind the latest frame is far. Each event's time on the
// timeline takes the place of its recorded one.
struct Timeline::cutter {
  cutter(int rate, int64_t stepUs, int64_t cut)
      : rate(rate), stepUs(stepUs), cut(cut), minFrame(std::max(kMinFrameUs, stepUs / 4)) {}

  void Next(Event& e) {
    bool back = false, gapFilled = false;
    const bool isVideo = e.samples < 0;
    const int64_t recorded = e.follows ? audioEnd : e.at;
    const int64_t length = isVideo ? 0 : ToMicroseconds(e.samples, rate);
    if (first) {
      first = false;
      offset = -recorded;
      stretchEnd = recorded;
      e.starts = true;
    } else {
      const int64_t candidate = recorded + offset;
      bool step = recorded > stretchEnd + cut || recorded < stretchEnd - kMaxAudioLagUs;
      if (isVideo) {
        step = step || (anyVideo && candidate < lastVideo - kJitterUs);
      } else if (!e.untimed) {
        // Untimed audio has no clock of its own to step: its frame's time
        // lies less far behind when the recorder writes it less late.
        // Stamped audio going back into a gap of the audio before it
        // (written out of order) is no clock step either.
        back = anyAudio && candidate < lastAudioEnd - kJitterUs;
        if (back && !step && fillsGap(recorded, length)) {
          back = false;
          gapFilled = true;
        }
        step = step || back;
        e.refills = gapFilled;
      }
      if (step) {
        offset = ended() + stepUs - recorded;
        stamped.clear();
        stretchEnd = recorded;
        cuts++;
        e.starts = true;
      }
    }
    e.at = recorded + offset;
    if (isVideo) {
      if (anyVideo) e.at = std::max(e.at, lastVideo + minFrame);
      anyVideo = true;
      lastVideo = e.at;
    } else {
      if (anyVideo && e.at < lastVideo - kMaxAudioLagUs) far++;
      anyAudio = true;
      lastAudioEnd = gapFilled ? std::max(lastAudioEnd, e.at + length) : e.at + length;
      audioEnd = recorded + length;
      if (!e.untimed) heard(recorded, length);
    }
    stretchEnd = std::max(stretchEnd, recorded + length);
    outEnd = std::max(outEnd, e.at + length);
    if (!isVideo && !e.untimed) {
      stampedEnd = std::max(stampedEnd, e.at + length);
      if (stamped.size() == kEndChunks) stamped.erase(stamped.begin());
      stamped.push_back({e.at, length});
    } else {
      otherEnd = std::max(otherEnd, e.at + length);
    }
  }

  // Where everything before the next stretch has ended on the timeline.
  // Stamped audio ends where its last chunks' stamps, each followed by the
  // sound after it, agree (their median), not at the latest of them, whose
  // jitter would move the next stretch by as much; but where they agree
  // on an end further back than the slack (sound missing between them),
  // at the latest.
  int64_t ended() const {
    if (stamped.empty()) return outEnd;
    std::vector<std::pair<int64_t, int64_t>> chunks = stamped;
    std::sort(chunks.begin(), chunks.end());
    std::vector<int64_t> ends;
    int64_t after = 0;
    for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
      after += it->second;
      ends.push_back(it->first + after);
    }
    auto mid = ends.begin() + static_cast<std::ptrdiff_t>(ends.size() / 2);
    std::nth_element(ends.begin(), mid, ends.end());
    const int64_t audio = stampedEnd - *mid <= kAudioSlackUs ? *mid : stampedEnd;
    return std::max(otherEnd, audio);
  }

  // The stamped audio of the last kMaxAudioLagUs, as recorded: its
  // stretches, each from its start to its end.
  void heard(int64_t at, int64_t length) {
    int64_t end = at + length;
    auto next = sound.upper_bound(at);
    if (next != sound.begin() && std::prev(next)->second >= at) {
      --next;
      at = next->first;
      end = std::max(end, next->second);
    }
    while (next != sound.end() && next->first <= end) {
      end = std::max(end, next->second);
      next = sound.erase(next);
    }
    sound[at] = end;
    heardTo = std::max(heardTo, end);
    while (!sound.empty() && sound.begin()->second < heardTo - kMaxAudioLagUs) {
      sound.erase(sound.begin());
    }
  }
  // True when the chunk lies in a gap of the audio heard, within the slack.
  bool fillsGap(int64_t at, int64_t length) const {
    if (sound.empty() || at < heardTo - kMaxAudioLagUs) return false;
    int64_t overlap = 0;
    auto it = sound.upper_bound(at);
    if (it != sound.begin()) --it;
    for (; it != sound.end() && it->first < at + length; ++it) {
      overlap += std::max<int64_t>(0, std::min(it->second, at + length) - std::max(it->first, at));
    }
    return overlap <= kAudioSlackUs;
  }

  const int rate;
  const int64_t stepUs, cut, minFrame;
  std::map<int64_t, int64_t> sound;
  int64_t heardTo = INT64_MIN;
  bool first = true;
  int64_t offset = 0;
  int64_t stretchEnd = 0;  // recorded
  int64_t outEnd = 0;      // on the timeline
  int64_t audioEnd = 0;    // recorded, of the audio before
  // On the timeline: the end of the stamped audio and of everything else,
  // and the stretch's last stamped chunks (time, length).
  static constexpr size_t kEndChunks = 25;
  int64_t stampedEnd = INT64_MIN, otherEnd = INT64_MIN;
  std::vector<std::pair<int64_t, int64_t>> stamped;
  // On the timeline, once there are any. NOTE: flags and values rather
  // than optionals, which GCC 12 takes for unset here.
  bool anyVideo = false, anyAudio = false;
  int64_t lastVideo = 0, lastAudioEnd = 0;
  int64_t cuts = 0;
  int64_t far = 0;
};

// How late the recorder wrote the sound of each stretch of the cut timeline
// after its pictures, for audio without stamps of its own, taken at the
// frame it follows: the first chunk's distance from the stretch's first
// frame, where the stretch's end agrees (see untimedLags in timing.h).
std::vector<Timeline::untimedLag> Timeline::untimedLags(int64_t first, FrameTimes::Reader times,
                                                        const stampRuns& runs, int rate,
                                                        int64_t stepUs, int64_t cut) const {
  struct stretch {
    int64_t frames = 0;
    int64_t lastFrame = 0;
    bool chunks = false;
    int64_t lag = 0;
    int64_t sound = 0;              // of the chunks so far
    int64_t end = 0;                // of the sound, as measured
    int64_t pile = 0;               // the sound written after the frame before
    int64_t endAtLast = INT64_MIN;  // of the sound written before the last frame
    // The sound written between the frame the first chunk follows and the
    // next frame: where sound began to be written within that frame step.
    int64_t firstPile = 0;
    bool firstGroup = false, firstPileDone = false;
  };
  std::vector<stretch> stretches;
  std::vector<int64_t> firstFrames;
  decoder events(events_.Read());
  resolver resolve(first, times, runs.runs.Read(), runs.arrivals, rate);
  cutter place(rate, stepUs, cut);
  for (Event e; events.Next(e);) {
    resolve.Next(e);
    place.Next(e);
    if (e.samples < 0) {
      if (e.starts || stretches.empty()) {
        stretches.push_back({});
        firstFrames.push_back(e.at);
      }
      stretch& s = stretches.back();
      s.lastFrame = e.at;
      s.frames++;
      s.pile = 0;
      if (s.chunks) s.endAtLast = s.end;
      if (s.firstGroup) s.firstPileDone = true;
      s.firstGroup = false;
      continue;
    }
    if (stretches.empty() || !e.untimed) continue;
    stretch& s = stretches.back();
    const int64_t length = ToMicroseconds(e.samples, rate);
    if (!e.follows) {
      // The first chunk's, which is where the sound's start is measured.
      if (!s.chunks) {
        s.lag = e.at - firstFrames.back();
        s.firstGroup = true;
      }
      s.chunks = true;
      s.end = e.at + length;
    } else {
      s.end += length;
    }
    s.sound += length;
    s.pile += length;
    if (s.firstGroup) s.firstPile += length;
  }
  std::vector<untimedLag> lags;
  for (const stretch& s : stretches) {
    // A lag within a frame step and the slack is the frames' own
    // placing, no lag.
    const int64_t within = stepUs + kAudioSlackUs;
    // Sound written from inside the frame step its first chunk follows
    // (less than a frame step of it before the next frame) began the rest
    // of the step after the frame: the lag is counted from there.
    const int64_t lead = s.firstPileDone && s.firstPile < stepUs ? stepUs - s.firstPile : 0;
    const int64_t lag = s.lag + lead;
    bool late = s.chunks && lag > within && s.endAtLast != INT64_MIN;
    if (late) {
      // Where the sound ends, taken that late (the sound after the last
      // frame following the sound before it) or as measured, against the
      // end of the picture.
      const int64_t picture = s.lastFrame + stepUs;
      const int64_t asLate = s.endAtLast - lag + s.pile;
      const int64_t asMeasured = s.endAtLast + s.pile;
      const int64_t tolerance = std::max(within, lag / 4);
      late = std::llabs(asLate - picture) <= tolerance || asMeasured < picture - within;
    }
    lags.push_back({late ? lag : 0, late ? lead : 0, s.frames, s.endAtLast != INT64_MIN});
  }
  return lags;
}

Placement Timeline::Place(int sampleRate) { return place(sampleRate, {}, false); }

Placement Timeline::Place(int sampleRate, FrameTimes frameTimes) {
  if (frameTimes.size() != frames_) {
    base::Fatalf("Timeline::Place: %zu frame times for %zu frames", frameTimes.size(), frames_);
  }
  FrameTimes times;
  FrameTimes::Reader given = frameTimes.Consume();
  for (int64_t t; given.Next(t);) times.Add(bounded(t));
  return place(sampleRate, std::move(times), true);
}

Placement Timeline::place(int sampleRate, FrameTimes recorded, bool given) {
  const int rate = sampleRate > 0 ? sampleRate : 8000;
  if (!given) {
    decoder events(events_.Read());
    for (Event e; events.Next(e);) {
      if (e.samples < 0) recorded.Add(e.at);
    }
  }
  FrameTimes times = spreadAndSmooth(recorded, !given);
  const int64_t first = times.empty() ? 0 : *times.begin();
  Placement p;
  const int64_t median = MedianRisingStep(times);
  p.stepUs = median > 0 && median <= kMaxStepUs ? median : kDefaultStepUs;
  const int64_t cut = kPauseFactor * PauseStepUs(p.stepUs);

  // The chunks in a row that share a stamp, and how the stamp is taken.
  const stampRuns runs = sharedStamps(first, rate);
  // How late each stretch's untimed sound was written, and the time it
  // goes at: the frame's it follows, that much earlier.
  const std::vector<untimedLag> lags =
      untimed_ ? untimedLags(first, times.Read(), runs, rate, p.stepUs, cut)
               : std::vector<untimedLag>();
  size_t stretch = 0;      // after the first frame: one more than its index
  int64_t frames = 0;      // of the stretch so far
  bool firstChunk = true;  // of the stretch, still to come
  auto unlag = [&](Event& e) {
    if (e.samples < 0 || !e.untimed || e.follows || stretch == 0 || stretch > lags.size()) return;
    const untimedLag& l = lags[stretch - 1];
    const bool lead = firstChunk;
    firstChunk = false;
    if (l.lag == 0) return;
    // The first chunk began that far into the frame step it follows.
    if (lead) e.at += l.lead;
    // The sound written after the stretch's last frame is measured no
    // later than it, however late it was written: it follows the sound
    // before it.
    if (frames == l.frames && l.before) {
      e.follows = true;
    } else {
      e.at -= l.lag;
    }
  };
  auto counted = [&](const Event& e) {
    if (e.samples >= 0) return;
    if (e.starts || stretch == 0) {
      stretch++;
      frames = 0;
      firstChunk = true;
    }
    frames++;
  };
  // The MP4 starts with the first video frame: its time on the cut
  // timeline, from a first walk up to it.
  int64_t origin = 0;
  // Where stamped audio starts: its stamps' line over its first second
  // (the median of their departures from the chunks' samples before them,
  // in the order of the stamps) rather than the first stamp alone, whose
  // jitter would leave silence under the first picture; from the same
  // walk, up to a cut.
  std::optional<int64_t> soundLine;
  int64_t lineChunks = INT64_MAX;                          // the audio events before the first cut
  constexpr size_t kLineChunks = 4096, kLinePoints = 256;  // chunks read, and judged
  {
    decoder events(events_.Read());
    resolver resolve(first, times.Read(), runs.runs.Read(), runs.arrivals, rate);
    cutter place(rate, p.stepUs, cut);
    std::vector<std::pair<int64_t, int64_t>> start;  // time, samples
    bool video = false, any = false, collecting = !untimed_;
    int64_t chunks = 0;  // audio events met
    for (Event e; events.Next(e); any = true) {
      resolve.Next(e);
      place.Next(e);
      if (e.starts && any && lineChunks == INT64_MAX) {
        collecting = false;
        lineChunks = chunks;
      }
      if (e.samples >= 0) chunks++;
      if (e.samples < 0) {
        if (!video) origin = e.at;
        video = true;
      } else if (collecting && !e.follows) {
        // Chunks written out of order come within kMaxAudioLagUs.
        if (start.size() >= kLineChunks ||
            (!start.empty() && e.at > start.front().first + kDiscontinuityUs + kMaxAudioLagUs)) {
          collecting = false;
        } else {
          start.push_back({e.at, e.samples});
        }
      }
      if (video && !collecting) break;
    }
    if (!start.empty()) {
      std::sort(start.begin(), start.end());
      const int64_t second = start.front().first + kDiscontinuityUs;
      start.erase(std::find_if(start.begin(), start.end(),
                               [&](const auto& chunk) { return chunk.first > second; }),
                  start.end());
      // The departures' line (a clock off its rate moves them steadily):
      // the median of the slopes between departures a quarter second apart
      // or more, then the median of the departures less the slope.
      std::sort(start.begin(), start.end());
      std::vector<std::pair<double, double>> points;  // time, departure
      int64_t before = 0;
      const size_t every = start.size() / kLinePoints + 1;
      for (size_t k = 0; k < start.size(); k++) {
        const int64_t t = ToMicroseconds(before, rate);
        if (k % every == 0)
          points.push_back({static_cast<double>(t), static_cast<double>(start[k].first - t)});
        before += start[k].second;
      }
      std::vector<double> v;
      for (size_t i = 0; i < points.size(); i++) {
        for (size_t j = i + 1; j < points.size(); j++) {
          const double apart = points[j].first - points[i].first;
          if (apart >= 250'000) v.push_back((points[j].second - points[i].second) / apart);
        }
      }
      double slope = 0;
      if (!v.empty()) {
        auto m = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
        std::nth_element(v.begin(), m, v.end());
        slope = *m;
      }
      v.clear();
      for (const auto& [t, d] : points) v.push_back(d - slope * t);
      auto m = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
      std::nth_element(v.begin(), m, v.end());
      soundLine = std::llround(*m) - origin;
    }
  }

  // Then every event in one walk: resolved, cut, the frames' times noted
  // and each chunk handed to the audio's placer. The events and the
  // smoothed times are given back as the walk leaves them.
  AudioPlacer audio(rate, sound_);
  int64_t span = 0;  // of the frames placed
  // Stamped audio goes in by the order of its times, whatever order it was
  // written in: a chunk waits until the audio met after it lies
  // kMaxAudioLagUs further on (a recorder that buffers its sound writes a
  // burst's chunks in any order, seconds after their pictures), and a cut
  // lets everything waiting go first. Audio without stamps of its own goes
  // in the order written.
  // A chunk stamped back but not written out of order (Event::refills)
  // keeps its place in the order written: it is the stamp that jitters.
  struct held {
    AudioPlacer::Chunk chunk;
    int64_t from = 0;   // its first sample in the recorded sound
    int64_t index = 0;  // in file order
    int64_t order = 0;  // where it goes: its place, or the chunk's before
    bool operator>(const held& o) const {
      return order != o.order ? order > o.order : index > o.index;
    }
  };
  int64_t lastOrder = INT64_MIN;
  std::priority_queue<held, std::vector<held>, std::greater<held>> waiting;
  const int64_t wait = ToSamples(kMaxAudioLagUs, rate);
  const int64_t jitter = ToSamples(kJitterUs, rate);
  int64_t sampled = 0, next = 0, chunks = 0;  // the samples, chunks met
  int64_t latest = INT64_MIN;                 // the latest chunk's place
  int64_t placedSamples = 0;                  // of the chunks added
  auto add = [&](const held& h) {
    AudioPlacer::Chunk chunk = h.chunk;
    if (soundLine && !audio.started() && chunk.measured && h.index < lineChunks) {
      // Sound whose line starts within the slack after the first picture
      // starts with it.
      int64_t onLine = ToSamples(*soundLine, rate);
      if (onLine > 0 && onLine <= ToSamples(kAudioSlackUs, rate)) onLine = 0;
      onLine += placedSamples;
      if (std::llabs(onLine - chunk.at) <= jitter) chunk.at = onLine;
    }
    p.audio.Add(audio.Place(chunk), h.from - next);
    next = h.from + h.chunk.samples;
    placedSamples += h.chunk.samples;
  };
  auto flush = [&] {
    for (; !waiting.empty(); waiting.pop()) add(waiting.top());
  };
  decoder events(events_.Consume());
  resolver resolve(first, times.Consume(), runs.runs.Read(), runs.arrivals, rate);
  cutter place(rate, p.stepUs, cut);
  stretch = 0;
  for (Event e; events.Next(e);) {
    resolve.Next(e);
    unlag(e);
    place.Next(e);
    counted(e);
    if (e.starts) {
      flush();
      audio.Cut();
    }
    if (e.samples < 0) {
      p.videoUs.Add(e.at - origin);
      span = std::max(span, e.at - origin);
      continue;
    }
    held h{{ToSamples(e.at - origin, rate), e.samples, !e.follows}, sampled, chunks++, 0};
    sampled += e.samples;
    if (untimed_) {
      add(h);
      continue;
    }
    const bool jittered = lastOrder != INT64_MIN && h.chunk.at < lastOrder && !e.refills;
    h.order = lastOrder = jittered ? lastOrder : h.chunk.at;
    waiting.push(h);
    latest = std::max(latest, h.order);
    while (!waiting.empty() && waiting.top().order < latest - wait) {
      add(waiting.top());
      waiting.pop();
    }
  }
  flush();
  p.silenceCut = audio.silenceCut();
  p.cuts = place.cuts;
  const int64_t bound = std::max<int64_t>(kMaxCuts, static_cast<int64_t>(size_) / 64);
  p.unreliable = p.cuts > bound || place.far > bound || span > kMaxPlacedUs;
  // Sound that placing would leave out whole, all before the first frame:
  // its timestamps cannot be trusted.
  if (sound_ > 0 && !audio.started()) p.unreliable = true;
  *this = Timeline();
  return p;
}

bool Steady(const Placement& placement, double fps, int64_t toleranceUs) {
  if (!(fps > 0) || !placement.audio.InOrder()) return false;
  size_t n = 0;
  for (int64_t t : placement.videoUs) {
    double single = static_cast<double>(n++) * 1e6 / fps;
    if (std::fabs(static_cast<double>(t) - single) > static_cast<double>(toleranceUs)) return false;
  }
  bool started = false;
  for (const AudioPiece& piece : placement.audio) {
    if (started && (piece.silence > 0 || piece.skip > 0 || piece.adjust != 0)) return false;
    started = started || piece.take > 0;
  }
  return true;
}

}  // namespace converter::internal
