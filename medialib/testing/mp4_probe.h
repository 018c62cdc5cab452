// Test support: what an MP4 file written by the library holds, read back
// with libavformat and libavcodec.
#pragma once

#include <string>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

namespace medialib::testing {

struct Mp4Probe {
  std::string Error;  // set when the file cannot be opened or read

  std::string Format;  // the demuxer's names, "mov,mp4,m4a,3gp,3g2,mj2"
  int Streams = 0;

  std::string VideoCodec;  // "h264", "hevc"; empty without a video stream
  std::string VideoTag;    // "avc1", "hvc1"
  // The sample description's decoder configuration record ("avcC",
  // "hvcC"): its version byte (1) and the parameter sets it lists.
  int ConfigVersion = -1;
  int ConfigSps = -1;
  int Width = 0;
  int Height = 0;
  AVRational DisplayAspect{0, 1};
  int VideoPackets = 0;
  // Every packet's duration in seconds as an exact rational, when all are
  // equal; {0, 1} when they differ.
  AVRational FrameDuration{0, 1};
  double VideoStart = 0;     // first pts, seconds
  double VideoDuration = 0;  // sum of packet durations, seconds
  int DecodedFrames = 0;     // frames out of the decoder
  int DecodeErrors = 0;      // failed decode calls and frames marked corrupt

  std::string AudioCodec;  // "aac"; empty without an audio stream
  int AudioProfile = -1;
  int SampleRate = 0;
  int Channels = 0;
  double AudioDuration = 0;         // the stream's duration in the container, seconds
  std::vector<float> AudioSamples;  // first channel, decoded
};

Mp4Probe ProbeMp4(const std::string& path);

// The same file as the ffprobe command reads it, a reading apart from the
// libraries above. One packet of a stream, in the stream's order: its pts
// and duration in seconds and its size in bytes.
struct ProbedPacket {
  double Pts = 0;
  double Duration = 0;
  long Size = 0;
};
// stream is ffprobe's stream specifier, "v" or "a". Packets ffprobe gives
// no pts, duration or size for are left out; a file it cannot read has
// none.
std::vector<ProbedPacket> FfprobePackets(const std::string& mp4, const char* stream);

// Each stream's duration in seconds as ffprobe gives it; -1 where the file
// has no such stream.
struct StreamDurations {
  double Video = -1;
  double Audio = -1;
};
StreamDurations FfprobeDurations(const std::string& mp4);

}  // namespace medialib::testing
