#include "converter/timing.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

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

std::vector<Timeline::Event> Timeline::resolved(int rate) const {
  std::vector<Event> events = events_;
  std::vector<size_t> video;
  for (size_t i = 0; i < events.size(); i++) {
    if (events[i].samples < 0) video.push_back(i);
  }
  int64_t step = kDefaultStepUs;
  for (size_t begin = 0; begin < video.size();) {
    const int64_t at = events[video[begin]].at;
    size_t end = begin + 1;
    while (end < video.size() && events[video[end]].at == at) end++;
    const auto count = static_cast<int64_t>(end - begin);
    if (end < video.size()) {
      const int64_t span = events[video[end]].at - at;
      if (span > 0 && span / count <= kMaxSpreadStepUs) step = span / count;
    }
    for (size_t k = begin + 1; k < end; k++) {
      events[video[k]].at = at + static_cast<int64_t>(k - begin) * step;
    }
    begin = end;
  }
  // Untimed audio after the frames it follows.
  const int64_t slack = kAudioSlackUs;
  int64_t lastFrame = video.empty() ? 0 : events[video.front()].at;
  int64_t audioEnd = INT64_MIN;
  for (Event& e : events) {
    if (e.samples < 0) {
      lastFrame = e.at;
      continue;
    }
    if (e.at == kUntimed) {
      e.at = audioEnd == INT64_MIN || lastFrame > audioEnd + slack ? lastFrame : audioEnd;
    }
    audioEnd = e.at + toMicroseconds(e.samples, rate);
  }
  return events;
}

Placement Timeline::Place(int sampleRate) const {
  const int rate = sampleRate > 0 ? sampleRate : 8000;
  const std::vector<Event> events = resolved(rate);
  Placement p;
  std::vector<int64_t> video;
  for (const Event& e : events) {
    if (e.samples < 0) video.push_back(e.at);
  }
  const int64_t median = MedianRisingStep(video);
  p.stepUs = median > 0 && median <= kMaxStepUs ? median : kDefaultStepUs;
  const int64_t cut = std::max(kPauseFactor * p.stepUs, kMinCutUs);

  // The events' times on the cut timeline: each stretch between cuts keeps
  // its recorded spacing and starts one frame step after everything before
  // it has ended. The recorded end of the stretch so far decides: an event
  // that lies more than a cut away from it, ahead or back, starts the next.
  std::vector<int64_t> out(events.size());
  int64_t offset = 0;
  int64_t stretchEnd = 0;  // recorded
  int64_t outEnd = 0;      // on the timeline
  for (size_t i = 0; i < events.size(); i++) {
    const Event& e = events[i];
    const int64_t length = e.samples < 0 ? 0 : toMicroseconds(e.samples, rate);
    if (i == 0) {
      offset = -e.at;
      stretchEnd = e.at;
    } else if (e.at > stretchEnd + cut || e.at < stretchEnd - cut) {
      offset = outEnd + p.stepUs - e.at;
      stretchEnd = e.at;
      p.cuts++;
    }
    out[i] = e.at + offset;
    stretchEnd = std::max(stretchEnd, e.at + length);
    outEnd = std::max(outEnd, out[i] + length);
  }

  p.unreliable = p.cuts > std::max<int64_t>(kMaxCuts, static_cast<int64_t>(events.size()) / 64);

  // The MP4 starts with the first video frame.
  int64_t origin = 0;
  for (size_t i = 0; i < events.size(); i++) {
    if (events[i].samples < 0) {
      origin = out[i];
      break;
    }
  }
  const int64_t slack = toSamples(kAudioSlackUs, rate);
  int64_t cursor = 0;  // samples placed so far
  for (size_t i = 0; i < events.size(); i++) {
    const Event& e = events[i];
    if (e.samples < 0) {
      p.videoUs.push_back(out[i] - origin);
      continue;
    }
    AudioPiece piece;
    const int64_t at = toSamples(out[i] - origin, rate);
    if (at > cursor + slack) {
      piece.silence = at - cursor;
      cursor = at;
    } else if (at < cursor - slack) {
      piece.skip = std::min(cursor - at, e.samples);
    }
    piece.take = e.samples - piece.skip;
    cursor += piece.take;
    p.audio.push_back(piece);
  }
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
    if (started && (piece.silence > 0 || piece.skip > 0)) return false;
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
  for (const AudioPiece& piece : placement.audio) {
    for (auto n = static_cast<size_t>(piece.silence) * width; n > 0;) {
      size_t k = std::min(n, sizeof quiet);
      if (base::Error err = out.Write({quiet, k})) return err;
      n -= k;
    }
    size_t skip = static_cast<size_t>(piece.skip) * width;
    size_t take = static_cast<size_t>(piece.take) * width;
    while (skip + take > 0) {
      size_t want = std::min(skip + take, buf.size());
      auto got = raw.ReadUpTo(buf.data(), want);
      if (!got.ok()) return got.error();
      if (*got < want) return base::Errorf("%s: audio cut short", raw.path().c_str());
      size_t dropped = std::min(skip, want);
      skip -= dropped;
      size_t kept = want - dropped;
      take -= kept;
      if (kept > 0) {
        if (base::Error err = out.Write({buf.data() + dropped, kept})) return err;
      }
    }
  }
  return {};
}

}  // namespace converter::internal
