// The one tail of every conversion: what a reader found (its streams and
// their placement on the timeline) copied out and handed to the media
// library. Package-private.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "converter/ffmpeg_bridge.h"
#include "converter/fileio.h"
#include "converter/ranges.h"
#include "converter/timing.h"

namespace converter::internal {

// The G.711 byte of a zero sample: 0xFF for mu-law (codec 0), 0xD5 for
// A-law (codec 1).
inline uint8_t G711Silence(int codec) { return codec == 0 ? 0xFF : 0xD5; }

// Writes the placed audio to out: raw reads the recorded chunks one after
// the other from their start (channels bytes a sample); each goes in after
// its silence (of the byte silence), without its skipped samples.
base::Error WritePlacedAudio(RangeReader& raw, const AudioPlan& plan, int channels, uint8_t silence,
                             Writer& out);

// Copies the next `bytes` bytes of raw to out.
base::Error WriteRecordedAudio(RangeReader& raw, uint64_t bytes, Writer& out);

// What a reader leaves for the media library: where the video and the
// audio lie in the job's recording (the one source of both), and how to
// hand them on.
struct Streams {
  std::string dir;  // the temporary folder for the audio file and the rest
  // The video: the byte ranges of the recording that hold it, in order.
  ByteRanges videoRanges;
  // The name of the file of the ranges for a library that takes only files
  // ("*" replaced).
  std::string rangesPattern = "video-*";
  int videoCodec = 0;
  // The audio: the chunks' bytes in audioRanges of the recording; none
  // without hasAudio. It is written as TailPlan has it into one
  // file in dir named by audioPattern ("*" replaced; a name without one is
  // taken as it stands), which the library gets.
  bool hasAudio = false;
  ByteRanges audioRanges;
  std::string audioPattern = "audio-*";
  int audioCodec = -1;
  int sampleRate = 8000;
  int channels = 1;
  // G.711 whose chunks the timeline holds: placed by it. Other audio goes
  // as recorded (TailPlan::Sound::AsRecorded).
  bool placeable = false;
  double fps = 25;
  int64_t steadyUs = kSteadyUs;
  // The video carries its own times (a program stream), which the library
  // reads: it places the audio's start itself.
  bool ownTimes = false;
  // With ownTimes: the library's own reading of them gives the placement,
  // so the frames go at the single rate (in place of Steady).
  bool ownTimesSteady = false;
};

// How the tail hands the streams on.
struct TailPlan {
  // The frames go at their recorded times (the placement's); else one
  // after the other at the streams' rate: the single-rate output.
  bool timed = false;
  // What the one temporary audio file holds.
  enum class Sound : uint8_t {
    None,  // no audio
    // The sound as recorded: every byte of the chunks in the order they
    // were recorded, nothing added or left out.
    AsRecorded,
    // The sound from its start against the first frame (silence before a
    // later start, the samples before the frame left out), then every
    // byte of the chunks in order.
    FromStart,
    // Every chunk where the placement puts it.
    Placed,
  };
  Sound sound = Sound::None;
  bool operator==(const TailPlan&) const = default;
};

// The tail's decision. Timed unless the recording is steady (Steady, or
// ownTimesSteady), its timestamps are unreliable, or the video has no
// times. Audio that is not placeable goes as recorded; placeable audio goes
// placed when timed, else from its start, unless the library places the
// start (ownTimes) or the timestamps cannot be trusted (as recorded then,
// as it is too when its start is the first frame's). The placement holds
// no audio unless the streams' is placeable (ConvertPlaced drops it first).
TailPlan Decide(const Streams& streams, const Placement& placement);

// The one tail of a conversion, as Decide has it. The audio is copied out
// of the recording once, into the one temporary audio file. Then the media
// library, with the recording, output, aspect, enhance, cancel flag and
// name of common. What is no longer needed goes before the next step: what the
// library is handed is all that is left when it is called.
base::Error ConvertPlaced(Streams streams, Placement placement, const Job& common);

}  // namespace converter::internal
