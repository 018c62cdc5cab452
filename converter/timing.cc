#include "converter/timing.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/log.h"
#include "converter/ffmpeg_bridge.h"

namespace converter::internal {

int64_t MedianRisingStep(std::span<const int64_t> times) {
  std::vector<int64_t> steps;
  for (size_t i = 1; i < times.size(); i++) {
    if (times[i] > times[i - 1]) steps.push_back(times[i] - times[i - 1]);
  }
  if (steps.empty()) return 0;
  auto mid = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
  std::nth_element(steps.begin(), mid, steps.end());
  return *mid;
}

namespace {

// The fallback frame step where the video gives none: 25 frames a second.
constexpr int64_t kDefaultStepUs = 40'000;

// Microseconds in samples at rate, and back, rounded down; exact for the
// timestamps recorders write (far below 2^62 microseconds).
int64_t toSamples(int64_t us, int rate) {
  return static_cast<int64_t>(static_cast<__int128>(us) * rate / 1'000'000);
}
int64_t toMicroseconds(int64_t samples, int rate) {
  return static_cast<int64_t>(static_cast<__int128>(samples) * 1'000'000 / rate);
}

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

// Smooths video times that jitter around a steady rate: each frame goes to
// the median of its neighbours' times (as many on each side), each moved
// by the frame step to the frame's place, when that lies within kJitterUs
// of its own time. Times on one line, and turns from one rate to another,
// stay as they are. In place: the times a frame's neighbours had before
// they were moved are kept in a ring of the last ones.
void smooth(std::vector<int64_t>& times, int64_t step) {
  constexpr size_t kRing = 32;  // above kSmoothFrames, a power of two
  static_assert(kRing > kSmoothFrames && (kRing & (kRing - 1)) == 0);
  int64_t ring[kRing];
  // Frame k's time before the pass, while frame n is being moved.
  auto before = [&](size_t k, size_t n) { return k < n ? ring[k % kRing] : times[k]; };
  std::vector<int64_t> around;
  for (size_t n = 0; n < times.size(); n++) {
    ring[n % kRing] = times[n];
    const size_t half = std::min({kSmoothFrames, n, times.size() - 1 - n});
    if (half == 0) continue;
    around.clear();
    for (size_t k = n - half; k <= n + half; k++) {
      around.push_back(before(k, n) - (static_cast<int64_t>(k) - static_cast<int64_t>(n)) * step);
    }
    auto mid = around.begin() + static_cast<std::ptrdiff_t>(half);
    std::nth_element(around.begin(), mid, around.end());
    if (std::llabs(*mid - ring[n % kRing]) <= kJitterUs) times[n] = *mid;
  }
  // Then, where the times around a frame lie on one line within
  // kLineUs, the frame goes on that line (the least-squares line of its
  // neighbours), so that what jitter the medians leave is smoothed too; a
  // turn from one rate to another keeps the medians.
  for (size_t n = 0; n < times.size(); n++) {
    ring[n % kRing] = times[n];
    const size_t half = std::min({kSmoothFrames, n, times.size() - 1 - n});
    if (half < 2) continue;
    const int64_t own = times[n];
    double sum = 0, slope = 0, squares = 0;
    for (size_t k = n - half; k <= n + half; k++) {
      const double d = static_cast<double>(k) - static_cast<double>(n);
      const auto v = static_cast<double>(before(k, n) - own);
      sum += v;
      slope += d * v;
      squares += d * d;
    }
    const double mean = sum / static_cast<double>(2 * half + 1);
    slope /= squares;
    bool line = true;
    for (size_t k = n - half; k <= n + half && line; k++) {
      const double d = static_cast<double>(k) - static_cast<double>(n);
      const double off = static_cast<double>(before(k, n) - own) - mean - slope * d;
      line = std::fabs(off) <= static_cast<double>(kLineUs);
    }
    if (line) times[n] = own + std::llround(mean);
  }
}

}  // namespace

void Timeline::push(int64_t atUs, int32_t samples, bool follows) {
  if (size_ % kBlockEvents == 0) blocks_.push_back(std::make_unique<Event[]>(kBlockEvents));
  at(size_++) = {atUs, samples, follows, false};
}

void Timeline::addAudio(int64_t atUs, int64_t samples) {
  samples = std::max<int64_t>(samples, 0);
  push(atUs, static_cast<int32_t>(std::min(samples, kMaxChunkSamples)), false);
  for (samples -= kMaxChunkSamples; samples > 0; samples -= kMaxChunkSamples) {
    push(0, static_cast<int32_t>(std::min(samples, kMaxChunkSamples)), true);
  }
}

std::vector<int64_t> Timeline::resolve(int rate) {
  std::vector<int64_t> times;
  for (size_t i = 0; i < size_; i++) {
    if (at(i).samples < 0) times.push_back(at(i).at);
  }
  int64_t step = kDefaultStepUs;
  for (size_t begin = 0; begin < times.size();) {
    const int64_t first = times[begin];
    size_t end = begin + 1;
    while (end < times.size() && times[end] == first) end++;
    const auto count = static_cast<int64_t>(end - begin);
    if (end < times.size()) {
      const int64_t span = times[end] - first;
      if (span > 0 && span / count <= kMaxSpreadStepUs) step = span / count;
    }
    for (size_t k = begin + 1; k < end; k++) {
      times[k] = first + static_cast<int64_t>(k - begin) * step;
    }
    begin = end;
  }
  const int64_t median = MedianRisingStep(times);
  smooth(times, median > 0 && median <= kMaxStepUs ? median : kDefaultStepUs);
  // The video's times back in the events, and untimed audio: the first
  // chunk after a frame at the frame's time, the others after the audio
  // before them.
  int64_t lastFrame = times.empty() ? 0 : times.front();
  int64_t audioEnd = INT64_MIN;
  bool afterFrame = true;
  size_t frame = 0;
  for (size_t i = 0; i < size_; i++) {
    Event& e = at(i);
    if (e.samples < 0) {
      e.at = times[frame++];
      lastFrame = e.at;
      afterFrame = true;
      continue;
    }
    if (!e.follows && e.at == kUntimed) {
      if (afterFrame || audioEnd == INT64_MIN) {
        e.at = lastFrame;
      } else {
        e.follows = true;
      }
    }
    afterFrame = false;
    const int64_t start = e.follows ? audioEnd : e.at;
    audioEnd = start + toMicroseconds(e.samples, rate);
  }
  return times;
}

namespace {

// Audio far from the video in file order (on another clock): this far from
// the latest frame, against the audio's own time.
constexpr int64_t kMaxAudioLagUs = 10'000'000;

}  // namespace

Placement Timeline::Place(int sampleRate) {
  const int rate = sampleRate > 0 ? sampleRate : 8000;
  Placement p;
  size_t frames = 0;
  {
    const std::vector<int64_t> video = resolve(rate);
    frames = video.size();
    const int64_t median = MedianRisingStep(video);
    p.stepUs = median > 0 && median <= kMaxStepUs ? median : kDefaultStepUs;
  }
  const int64_t cut = std::max(kPauseFactor * std::min(p.stepUs, kMaxSpreadStepUs), kMinCutUs);

  // The events' times on the cut timeline: each stretch between cuts keeps
  // its recorded spacing and starts one frame step after everything before
  // it has ended. An event that lies more than a cut ahead of the
  // stretch's recorded end, further back than audio written late may lie,
  // or a step back beyond the jitter allowance against its own stream,
  // starts the next. A frame stamped at or before the one ahead of it
  // (within the jitter allowance) is shown for a quarter step at least.
  // Audio more than kMaxAudioLagUs behind the latest frame is far. Each
  // event's time on the timeline takes the place of its recorded one.
  const int64_t minFrame = std::max(kMinFrameUs, p.stepUs / 4);
  int64_t offset = 0;
  int64_t stretchEnd = 0;                          // recorded
  int64_t outEnd = 0;                              // on the timeline
  int64_t audioEnd = 0;                            // recorded, of the audio before
  std::optional<int64_t> lastVideo, lastAudioEnd;  // on the timeline
  int64_t far = 0;
  int64_t sound = 0;
  for (size_t i = 0; i < size_; i++) {
    Event& e = at(i);
    const bool isVideo = e.samples < 0;
    const int64_t recorded = e.follows ? audioEnd : e.at;
    const int64_t length = isVideo ? 0 : toMicroseconds(e.samples, rate);
    if (i == 0) {
      offset = -recorded;
      stretchEnd = recorded;
      e.starts = true;
    } else {
      const int64_t candidate = recorded + offset;
      bool step = recorded > stretchEnd + cut || recorded < stretchEnd - kMaxAudioLagUs;
      if (isVideo) {
        step = step || (lastVideo && candidate < *lastVideo - kJitterUs);
      } else {
        step = step || (lastAudioEnd && candidate < *lastAudioEnd - kJitterUs);
      }
      if (step) {
        offset = outEnd + p.stepUs - recorded;
        stretchEnd = recorded;
        p.cuts++;
        e.starts = true;
      }
    }
    e.at = recorded + offset;
    if (isVideo) {
      if (lastVideo) e.at = std::max(e.at, *lastVideo + minFrame);
      lastVideo = e.at;
    } else {
      if (lastVideo && e.at < *lastVideo - kMaxAudioLagUs) far++;
      lastAudioEnd = e.at + length;
      audioEnd = recorded + length;
      sound += e.samples;
    }
    stretchEnd = std::max(stretchEnd, recorded + length);
    outEnd = std::max(outEnd, e.at + length);
  }

  const int64_t bound = std::max<int64_t>(kMaxCuts, static_cast<int64_t>(size_) / 64);
  p.unreliable = p.cuts > bound || far > bound;

  // The MP4 starts with the first video frame.
  int64_t origin = 0;
  for (size_t i = 0; i < size_; i++) {
    if (at(i).samples < 0) {
      origin = at(i).at;
      break;
    }
  }
  p.videoUs.reserve(frames);
  p.audio.reserve(size_ - frames);
  int64_t silenceLeft = sound <= INT64_MAX / (2 * kSilenceFactor)
                            ? kSilenceFactor * sound + toSamples(kSilenceAllowanceUs, rate)
                            : INT64_MAX / 2;
  const int64_t slack = toSamples(kAudioSlackUs, rate);
  const int64_t wait = toSamples(kDiscontinuityUs, rate);
  const int64_t deadband = toSamples(kDriftUs, rate);
  int64_t cursor = 0;  // samples placed so far
  bool started = false;
  bool resync = false;  // a cut since the audio before
  // Where a departure beyond the slack began, while one lasts. NOTE: a flag
  // and a value rather than an optional, which GCC 12 takes for unset here.
  bool departed = false;
  int64_t departedAt = 0;
  // The drift: the departure smoothed, against the departure of the chunks
  // in the second after the audio was last placed (the timestamps'
  // own offset, within the slack), in samples.
  double drift = 0, reference = 0;
  int64_t settling = 0;  // chunks of that second measured
  int64_t settled = 0;   // samples of that second seen
  for (size_t i = 0; i < size_; i++) {
    // Each block is given back once placed.
    if (i > 0 && i % kBlockEvents == 0) blocks_[i / kBlockEvents - 1].reset();
    const Event e = at(i);
    if (e.samples < 0) {
      p.videoUs.push_back(e.at - origin);
      resync = resync || e.starts;
      continue;
    }
    resync = resync || e.starts;
    AudioPiece piece;
    const int64_t samples = e.samples;
    const int64_t where = toSamples(e.at - origin, rate);
    const bool measured = !e.follows;
    int64_t diff = where - cursor;
    bool place = false;  // the chunk goes where its time says
    if (!started) {
      place = where + samples > 0;
      if (!place) {
        piece.skip = e.samples;
        p.audio.push_back(piece);
        continue;
      }
      started = true;
    } else if (resync) {
      // A new stretch: placed where its time says, its drift measured anew.
      place = diff != 0;
      drift = reference = 0;
      settling = settled = 0;
    } else if (measured) {
      if (std::llabs(diff) >= wait) {
        place = true;
      } else if (std::llabs(diff) > slack) {
        if (!departed) departedAt = where;
        departed = true;
        place = where - departedAt >= wait;
      } else {
        departed = false;
      }
    }
    if (place) {
      if (diff > 0) {
        const int64_t allowed = std::min(diff, silenceLeft);
        p.silenceCut += diff - allowed;
        silenceLeft -= allowed;
        piece.silence = allowed;
        cursor += allowed;
      } else if (diff < 0) {
        piece.skip = static_cast<int32_t>(std::min(-diff, samples));
      }
      departed = false;
      drift = reference = 0;
      settling = settled = 0;
      // A chunk wholly where sound already is: the next one goes on
      // catching up.
      resync = -diff > samples;
      diff = 0;
    }
    if (!place) resync = false;
    piece.take = e.samples - piece.skip;
    if (measured && std::llabs(diff) <= slack) {
      if (settled < wait) {
        reference += (static_cast<double>(diff) - reference) / static_cast<double>(++settling);
        drift = reference;
        settled += samples;
      } else {
        // The clock's drift, followed a little in each chunk.
        drift += (static_cast<double>(diff) - drift) / 32;
        const double off = drift - reference;
        if (std::fabs(off) > static_cast<double>(deadband)) {
          const int64_t n =
              std::min(int64_t{piece.take} / kDriftRate, static_cast<int64_t>(std::fabs(off)));
          piece.adjust = static_cast<int32_t>(off > 0 ? n : -n);
          drift -= static_cast<double>(piece.adjust);
        }
      }
    }
    cursor += int64_t{piece.take} + piece.adjust;
    p.audio.push_back(piece);
  }
  blocks_.clear();
  size_ = 0;
  // Sound that placing would leave out whole, all before the first frame:
  // its timestamps cannot be trusted.
  if (sound > 0 && !started) p.unreliable = true;
  return p;
}

bool Steady(const Placement& placement, double fps, int64_t toleranceUs) {
  if (!(fps > 0)) return false;
  for (size_t n = 0; n < placement.videoUs.size(); n++) {
    double single = static_cast<double>(n) * 1e6 / fps;
    if (std::fabs(static_cast<double>(placement.videoUs[n]) - single) >
        static_cast<double>(toleranceUs)) {
      return false;
    }
  }
  bool started = false;
  for (const AudioPiece& piece : placement.audio) {
    if (started && (piece.silence > 0 || piece.skip > 0 || piece.adjust != 0)) return false;
    started = started || piece.take > 0;
  }
  return true;
}

std::vector<uint8_t> EncodeTimes(std::span<const int64_t> times) {
  std::vector<uint8_t> bytes;
  bytes.reserve(times.size() * 8);
  for (int64_t t : times) {
    auto v = static_cast<uint64_t>(t);
    for (int b = 0; b < 8; b++) bytes.push_back(static_cast<uint8_t>(v >> (8 * b)));
  }
  return bytes;
}

base::Result<std::string> WriteTimesFile(const std::string& dir, std::span<const int64_t> times) {
  auto file = CreateTempFile(dir, "times-*");
  if (!file.ok()) return file.error();
  std::vector<uint8_t> bytes = EncodeTimes(times);
  if (base::Error err = file->WriteAll(bytes.data(), bytes.size())) return err;
  std::string path = file->path();
  if (base::Error err = file->Close()) return err;
  return path;
}

base::Error WritePlacedAudio(File& raw, const Placement& placement, int channels, uint8_t silence,
                             Writer& out) {
  if (lseek(raw.fd(), 0, SEEK_SET) != 0) return base::OsError("seek", raw.path(), errno);
  const auto width = static_cast<size_t>(channels > 0 ? channels : 1);
  uint8_t quiet[4096];
  std::memset(quiet, silence, sizeof quiet);
  std::vector<uint8_t> buf(64 << 10);
  uint8_t last[8] = {};  // the last sample copied, repeated where the clock drifts
  // Reads n bytes: written out when keep, else left out.
  auto copy = [&](size_t n, bool keep) -> base::Error {
    while (n > 0) {
      size_t want = std::min(n, buf.size());
      auto got = raw.ReadUpTo(buf.data(), want);
      if (!got.ok()) return got.error();
      if (*got < want) return base::Errorf("%s: audio cut short", raw.path().c_str());
      if (keep) {
        if (base::Error err = out.Write({buf.data(), want})) return err;
        if (want >= width)
          std::memcpy(last, buf.data() + want - width, std::min(width, sizeof last));
      }
      n -= want;
    }
    return {};
  };
  for (const AudioPiece& piece : placement.audio) {
    for (auto n = static_cast<size_t>(piece.silence) * width; n > 0;) {
      size_t k = std::min(n, sizeof quiet);
      if (base::Error err = out.Write({quiet, k})) return err;
      n -= k;
    }
    if (base::Error err = copy(static_cast<size_t>(piece.skip) * width, false)) return err;
    // The samples taken, with the corrections spread evenly over them: one
    // in the middle of each of |adjust| equal parts.
    const auto take = static_cast<uint64_t>(piece.take);
    const auto fixes = static_cast<uint64_t>(piece.adjust < 0 ? -piece.adjust : piece.adjust);
    uint64_t done = 0;
    for (uint64_t j = 0; j < fixes && width <= sizeof last; j++) {
      const uint64_t at = std::min(take - 1, (2 * j + 1) * take / (2 * fixes));
      if (at < done) continue;
      if (piece.adjust > 0) {
        if (base::Error err = copy(static_cast<size_t>(at + 1 - done) * width, true)) return err;
        if (base::Error err = out.Write({last, width})) return err;
        done = at + 1;
      } else {
        if (base::Error err = copy(static_cast<size_t>(at - done) * width, true)) return err;
        if (base::Error err = copy(width, false)) return err;
        done = at + 1;
      }
    }
    if (base::Error err = copy(static_cast<size_t>(take - done) * width, true)) return err;
  }
  return {};
}

namespace {

// The audio of the single-rate output: from where it starts against the
// first video frame (silence before a later start, the samples before the
// frame left out), then sample after sample.
Placement singleRateAudio(const Placement& placement) {
  Placement lead;
  lead.audio.reserve(placement.audio.size());
  bool started = false;
  for (const AudioPiece& piece : placement.audio) {
    if (started) {
      lead.audio.push_back({0, 0, piece.skip + piece.take, 0});
      continue;
    }
    lead.audio.push_back({piece.silence, piece.skip, piece.take, 0});
    started = piece.take > 0;
  }
  return lead;
}

bool asRecorded(const Placement& audio) {
  for (const AudioPiece& piece : audio.audio) {
    if (piece.silence != 0 || piece.skip != 0 || piece.adjust != 0) return false;
  }
  return true;
}

// Writes the audio of raw as placed into a new file in dir; returns its
// path.
base::Result<std::string> writePlaced(const Streams& s, const Placement& placement,
                                      const std::atomic<bool>* cancel) {
  auto placed = CreateTempFile(s.dir, "audio-placed-*");
  if (!placed.ok()) return placed.error();
  auto raw = File::OpenInput(s.audio, cancel);
  if (!raw.ok()) return raw.error();
  Writer out(*placed);
  if (base::Error err =
          WritePlacedAudio(*raw, placement, s.channels, G711Silence(s.audioCodec), out)) {
    return err;
  }
  if (base::Error err = out.Finish()) return err;
  return placed->path();
}

// The media library's job for the streams on common, with audio in place of
// the recorded audio.
Job job(const Streams& s, const std::string& audio, const Job& common) {
  Job j = common;
  j.video = s.video;
  j.videoRanges = s.videoRanges;
  j.videoCodec = s.videoCodec;
  j.fps = s.fps;
  j.audio = audio;
  j.audioCodec = s.audioCodec;
  j.sampleRate = s.sampleRate;
  j.channels = s.channels;
  j.tempDir = s.dir;
  j.rangesPattern = s.rangesPattern;
  return j;
}

}  // namespace

base::Error ConvertPlaced(const Streams& s, Placement placement, const Job& common) {
  const std::string& output = common.output;
  const bool placed = s.placeable && !s.audio.empty();
  if (!placed) placement.audio.clear();
  const bool steady = s.ownTimesSteady ? *s.ownTimesSteady : Steady(placement, s.fps, s.steadyUs);
  if (placement.unreliable || steady || placement.videoUs.empty()) {
    std::string audio = s.audio;
    // The library places the audio's start by the video's own times; else
    // the engine does, unless the timestamps cannot be trusted.
    if (placed && !s.ownTimesSteady && !placement.unreliable) {
      Placement lead = singleRateAudio(placement);
      if (!asRecorded(lead)) {
        auto path = writePlaced(s, lead, common.cancel);
        if (!path.ok()) return path.error();
        audio = *path;
      }
    }
    return kmConvert(job(s, audio, common));
  }
  std::string audio = s.audio;
  if (placed) {
    if (placement.silenceCut > 0) {
      base::Logf(
          "%s: %lld s of silence for gaps in the sound left out: more than the recording's "
          "sound can account for",
          output.c_str(), static_cast<long long>(placement.silenceCut / std::max(s.sampleRate, 1)));
    }
    auto path = writePlaced(s, placement, common.cancel);
    if (!path.ok()) return path.error();
    audio = *path;
  }
  Job timed = job(s, audio, common);
  timed.videoUs = placement.videoUs;
  return kmConvert(timed);
}

}  // namespace converter::internal
