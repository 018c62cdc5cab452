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

// Copies the next `bytes` bytes of raw to out, as recorded.
base::Error WriteRecordedAudio(RangeReader& raw, uint64_t bytes, Writer& out);

// What a reader leaves for the media library: the video, the audio as
// recorded (its chunks one after the other, where they lie in a file), and
// how to hand them on.
struct Streams {
  std::string dir;  // the temporary folder for the audio file and the rest
  // The video: a file of it, or, with videoRanges, the recording whose
  // byte ranges hold it, in order.
  std::string video;
  ByteRanges videoRanges;
  // The name of the file of the ranges for a library that takes only files
  // ("*" replaced).
  std::string rangesPattern = "video-*";
  int videoCodec = 0;
  // The audio: the chunks' bytes in audioRanges of the file audio; none
  // when audio is empty. It is written as recorded, or as placed, into one
  // file in dir named by audioPattern ("*" replaced; a name without one is
  // taken as it stands), which the library gets.
  std::string audio;
  ByteRanges audioRanges;
  std::string audioPattern = "audio-*";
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
// placed audio. The audio is copied out of the recording once, into the one
// temporary audio file, as recorded or placed. Then the media library, with
// the output, aspect, enhance, cancel flag and name of common. What is no
// longer needed goes before the next step: what the library is handed is
// all that is left when it is called.
base::Error ConvertPlaced(Streams streams, Placement placement, const Job& common);

}  // namespace converter::internal
