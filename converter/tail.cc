#include "converter/tail.h"

#include <fcntl.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "base/log.h"
#include "converter/ffmpeg_bridge.h"

namespace converter::internal {

base::Error WritePlacedAudio(RangeReader& raw, const AudioPlan& plan, int channels, uint8_t silence,
                             Writer& out) {
  const auto width = static_cast<size_t>(channels > 0 ? channels : 1);
  uint8_t quiet[4096];
  std::memset(quiet, silence, sizeof quiet);
  Buffer buf(64 << 10);
  uint8_t last[8] = {};  // the last sample copied, repeated where the clock drifts
  // Reads n bytes: written out when keep, else left out.
  auto copy = [&](size_t n, bool keep) -> base::Error {
    while (n > 0) {
      size_t want = std::min(n, buf.size());
      auto got = raw.Read(buf.data(), want);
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

bool asRecorded(const AudioPlan& plan) {
  for (const AudioPiece& piece : plan) {
    if (piece.silence != 0 || piece.skip != 0 || piece.adjust != 0) return false;
  }
  return true;
}

// Copies the audio of the streams out of the file that holds it into a new
// file in dir, as the plan places it (null: as recorded); returns its path.
base::Result<std::string> writeAudio(const Streams& s, const AudioPlan* plan, const Job& common) {
  auto placed = s.audioPattern.find('*') == std::string::npos
                    ? File::Open(s.dir + "/" + s.audioPattern, O_RDWR | O_CREAT | O_EXCL, 0600)
                    : CreateTempFile(s.dir, s.audioPattern);
  if (!placed.ok()) return placed.error();
  auto source = OpenRecording(s.audio, common);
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
// the recorded audio and the video in ranges.
Job job(const Streams& s, std::span<const VideoRange> ranges, const std::string& audio,
        const Job& common) {
  Job j = common;
  j.video = s.video;
  j.videoRanges = ranges;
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

base::Error ConvertPlaced(Streams s, Placement placement, const Job& common) {
  // What the walk found holds only for the recording as it was walked.
  OnStep(common, Step::Walked);
  if (base::Error err = CheckRecording(common)) return err;
  const std::string& output = common.output;
  const bool placed = s.placeable && !s.audio.empty();
  if (!placed) placement.audio.clear();
  const bool steady = s.ownTimesSteady ? *s.ownTimesSteady : Steady(placement, s.fps, s.steadyUs);
  const bool timed = !(placement.unreliable || steady || placement.videoUs.empty());
  if (!timed) placement.videoUs.clear();
  // The one copy of the audio: as recorded, with the single-rate output's
  // start, or placed.
  std::optional<AudioPlan> plan;
  if (placed && timed) {
    if (placement.silenceCut > 0) {
      base::Logf(
          "%s: %lld s of silence for gaps in the sound left out: more than the recording's "
          "sound can account for",
          output.c_str(), static_cast<long long>(placement.silenceCut / std::max(s.sampleRate, 1)));
    }
    plan = std::move(placement.audio);
  } else if (placed && !s.ownTimesSteady && !placement.unreliable) {
    // The library places the audio's start by the video's own times; else
    // the engine does, unless the timestamps cannot be trusted.
    AudioPlan lead = singleRateAudio(placement.audio);
    placement.audio.clear();
    if (!asRecorded(lead)) plan = std::move(lead);
  }
  placement.audio.clear();
  std::string audio;
  if (!s.audio.empty()) {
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
  // the library's long call, whose arrays are laid out now.
  malloc_trim(0);
  const std::vector<VideoRange> ranges = FlatRanges(s.videoRanges);
  const std::vector<int64_t> times = placement.videoUs.Vector();
  placement.videoUs.clear();
  Job j = job(s, ranges, audio, common);
  j.videoUs = times;
  return kmConvert(j);
}

}  // namespace converter::internal
