#include "converter/tail.h"

#include <fcntl.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/log.h"
#include "converter/ffmpeg_bridge.h"

namespace converter::internal {

namespace {

// The recorded sound read chunk by chunk in any order, for a plan whose
// chunks go out of the order they were recorded in: what is read ahead of
// the chunk placed, and what a chunk placed before its turn leaves behind,
// is held until its own chunk is placed (a few seconds of sound, as far as
// the placing lets chunks wait for each other).
class OutOfOrder {
 public:
  OutOfOrder(RangeReader& raw, size_t width) : raw_(raw), width_(width) {}

  // Starts on the chunk of samples from sample from on.
  base::Error Start(int64_t from, int64_t samples) {
    at_ = static_cast<uint64_t>(from) * width_;
    end_ = at_ + static_cast<uint64_t>(samples) * width_;
    start_ = at_;
    if (at_ < lo_) return base::Errorf("%s: audio placed twice", raw_.file().path().c_str());
    while (lo_ + (held_.size() - head_) < end_) {
      const size_t want = static_cast<size_t>(
          std::min<uint64_t>(end_ - lo_ - (held_.size() - head_), uint64_t{64} << 10));
      const size_t was = held_.size();
      held_.resize(was + want);
      auto got = raw_.Read(held_.data() + was, want);
      if (!got.ok()) return got.error();
      if (*got < want) return base::Errorf("%s: audio cut short", raw_.file().path().c_str());
    }
    return {};
  }
  // The chunk's next n bytes, at most to its end.
  base::Result<size_t> Read(uint8_t* dst, size_t n) {
    n = static_cast<size_t>(std::min<uint64_t>(n, end_ - at_));
    std::memcpy(dst, held_.data() + head_ + (at_ - lo_), n);
    at_ += n;
    return n;
  }
  // The chunk is placed: what no chunk still to come needs goes.
  void Done() {
    placed_[start_] = end_;
    for (auto it = placed_.begin(); it != placed_.end() && it->first <= lo_;
         it = placed_.erase(it)) {
      if (it->second > lo_) {
        head_ += static_cast<size_t>(it->second - lo_);
        lo_ = it->second;
      }
    }
    if (head_ > (size_t{64} << 10) && 2 * head_ > held_.size()) {
      held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

 private:
  RangeReader& raw_;
  const size_t width_;
  std::vector<uint8_t> held_;  // the sound from byte lo_ on, from held_[head_]
  size_t head_ = 0;
  uint64_t lo_ = 0;
  std::map<uint64_t, uint64_t> placed_;  // chunks placed past lo_: start to end
  uint64_t start_ = 0, at_ = 0, end_ = 0;
};

}  // namespace

base::Error WritePlacedAudio(RangeReader& raw, const AudioPlan& plan, int channels, uint8_t silence,
                             Writer& out) {
  const auto width = static_cast<size_t>(channels > 0 ? channels : 1);
  uint8_t quiet[4096];
  std::memset(quiet, silence, sizeof quiet);
  Buffer buf(64 << 10);
  uint8_t last[8] = {};  // the last sample copied, repeated where the clock drifts
  // Chunks out of the recorded order are read through `shuffled`.
  std::optional<OutOfOrder> shuffled;
  if (!plan.InOrder()) shuffled.emplace(raw, width);
  AudioPlan::Jumps jumps = plan.ReadJumps();
  int64_t jumpAt = -1, jump = 0;  // the next jump's piece, and the jump
  if (!jumps.Next(jumpAt, jump)) jumpAt = -1;
  int64_t index = 0, next = 0;  // the piece's, and where its chunk starts without a jump
  // Reads n bytes: written out when keep, else left out.
  auto copy = [&](size_t n, bool keep) -> base::Error {
    while (n > 0) {
      size_t want = std::min(n, buf.size());
      auto got = shuffled ? shuffled->Read(buf.data(), want) : raw.Read(buf.data(), want);
      if (!got.ok()) return got.error();
      if (*got < want) return base::Errorf("%s: audio cut short", raw.file().path().c_str());
      if (keep) {
        if (base::Error err = out.Write({buf.data(), want})) return err;
        if (want >= width)
          std::memcpy(last, buf.data() + want - width, std::min(width, sizeof last));
      }
      n -= want;
    }
    return {};
  };
  for (const AudioPiece& piece : plan) {
    if (shuffled) {
      int64_t from = next;
      if (index == jumpAt) {
        from += jump;
        if (!jumps.Next(jumpAt, jump)) jumpAt = -1;
      }
      next = from + piece.skip + piece.take;
      if (base::Error err = shuffled->Start(from, int64_t{piece.skip} + piece.take)) return err;
    }
    index++;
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
    if (shuffled) shuffled->Done();
  }
  return {};
}

base::Error WriteRecordedAudio(RangeReader& raw, uint64_t bytes, Writer& out) {
  Buffer buf(256 << 10);
  while (bytes > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(bytes, buf.size()));
    auto got = raw.Read(buf.data(), want);
    if (!got.ok()) return got.error();
    if (*got < want) return base::Errorf("%s: audio cut short", raw.file().path().c_str());
    if (base::Error err = out.Write({buf.data(), want})) return err;
    bytes -= want;
  }
  return {};
}

namespace {

// The audio of the single-rate output: from where it starts against the
// first video frame (silence before a later start, the samples before the
// frame left out), then sample after sample.
AudioPlan singleRateAudio(const AudioPlan& placed) {
  AudioPlan lead;
  bool started = false;
  for (const AudioPiece& piece : placed) {
    if (started) {
      lead.Add({0, 0, piece.skip + piece.take, 0});
      continue;
    }
    lead.Add({piece.silence, piece.skip, piece.take, 0});
    started = piece.take > 0;
  }
  return lead;
}

// Whether the single-rate output's audio would start elsewhere than the
// sound as recorded: silence before it, or samples left out before it
// (singleRateAudio's pieces after the start hold neither).
bool startMoves(const AudioPlan& placed) {
  for (const AudioPiece& piece : placed) {
    if (piece.silence != 0 || piece.skip != 0) return true;
    if (piece.take > 0) return false;
  }
  return false;
}

// Copies the audio of the streams out of the recording into a new file in
// dir, as the plan places it (null: the sound as recorded); returns its
// path.
base::Result<std::string> writeAudio(const Streams& s, const AudioPlan* plan, const Job& common) {
  auto placed = s.audioPattern.find('*') == std::string::npos
                    ? File::Open(s.dir + "/" + s.audioPattern, O_RDWR | O_CREAT | O_EXCL, 0600)
                    : CreateTempFile(s.dir, s.audioPattern);
  if (!placed.ok()) return placed.error();
  auto source = OpenRecording(common);
  if (!source.ok()) return source.error();
  RangeReader raw(*source, &s.audioRanges);
  Writer out(*placed);
  if (plan != nullptr) {
    if (base::Error err =
            WritePlacedAudio(raw, *plan, s.channels, G711Silence(s.audioCodec), out)) {
      return err;
    }
  } else if (base::Error err = WriteRecordedAudio(raw, s.audioRanges.bytes(), out)) {
    return err;
  }
  if (base::Error err = out.Finish()) return err;
  return placed->path();
}

// The media library's job for the streams on common, with audio in place of
// the recorded audio and the video in the reader's runs.
Job job(const Streams& s, const std::string& audio, const Job& common) {
  Job j = common;
  if (!s.videoRanges.empty()) j.videoRuns = &s.videoRanges;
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

TailPlan Decide(const Streams& s, const Placement& placement) {
  const bool placed = s.placeable && s.hasAudio;
  const bool steady = s.ownTimes ? s.ownTimesSteady : Steady(placement, s.fps, s.steadyUs);
  TailPlan plan;
  plan.timed = !(placement.unreliable || steady || placement.videoUs.empty());
  if (!s.hasAudio) {
    plan.sound = TailPlan::Sound::None;
  } else if (placed && plan.timed) {
    plan.sound = TailPlan::Sound::Placed;
  } else if (placed && !s.ownTimes && !placement.unreliable && startMoves(placement.audio)) {
    plan.sound = TailPlan::Sound::FromStart;
  } else {
    plan.sound = TailPlan::Sound::AsRecorded;
  }
  return plan;
}

base::Error ConvertPlaced(Streams s, Placement placement, const Job& common) {
  // What the walk found holds only for the recording as it was walked.
  OnStep(common, Step::Walked);
  if (base::Error err = CheckRecording(common)) return err;
  if (!(s.placeable && s.hasAudio)) placement.audio.clear();
  const TailPlan decided = Decide(s, placement);
  if (!decided.timed) placement.videoUs.clear();
  // The one copy of the audio.
  std::optional<AudioPlan> plan;
  if (decided.sound == TailPlan::Sound::Placed) {
    if (placement.silenceCut > 0) {
      base::Logf(
          "%s: %lld s of silence for gaps in the sound left out: more than the recording's "
          "sound can account for",
          common.output.c_str(),
          static_cast<long long>(placement.silenceCut / std::max(s.sampleRate, 1)));
    }
    plan = std::move(placement.audio);
  } else if (decided.sound == TailPlan::Sound::FromStart) {
    plan = singleRateAudio(placement.audio);
  }
  placement.audio.clear();
  std::string audio;
  if (decided.sound != TailPlan::Sound::None) {
    OnStep(common, Step::CopyingAudio);
    auto path = writeAudio(s, plan ? &*plan : nullptr, common);
    if (!path.ok()) {
      // A recording cut since the walk reads short: it changed, it is not
      // damaged.
      if (base::Error changed = CheckRecording(common)) return changed;
      return path.error();
    }
    audio = *path;
  }
  OnStep(common, Step::AudioCopied);
  if (base::Error err = CheckRecording(common)) return err;
  plan.reset();
  s.audioRanges = ByteRanges();
  // What the walk over the recording freed goes back to the system before
  // the library's long call, whose array of times is laid out now; the
  // library reads the ranges as the walk found them.
  malloc_trim(0);
  const std::vector<int64_t> times = placement.videoUs.Vector();
  placement.videoUs.clear();
  Job j = job(s, audio, common);
  j.videoUs = times;
  return kmConvert(j);
}

}  // namespace converter::internal
