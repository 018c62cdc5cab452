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
  std::string error;  // set when the file cannot be opened or read

  std::string format;        // the demuxer's names, "mov,mp4,m4a,3gp,3g2,mj2"
  int streams = 0;

  std::string video_codec;   // "h264", "hevc"; empty without a video stream
  std::string video_tag;     // "avc1", "hvc1"
  // The sample description's decoder configuration record ("avcC",
  // "hvcC"): its version byte (1) and the parameter sets it lists.
  int config_version = -1;
  int config_sps = -1;
  int width = 0;
  int height = 0;
  AVRational display_aspect{0, 1};
  int video_packets = 0;
  // Every packet's duration in seconds as an exact rational, when all are
  // equal; {0, 1} when they differ.
  AVRational frame_duration{0, 1};
  double video_start = 0;     // first pts, seconds
  double video_duration = 0;  // sum of packet durations, seconds
  int decoded_frames = 0;     // frames out of the decoder
  int decode_errors = 0;      // failed decode calls and frames marked corrupt

  std::string audio_codec;   // "aac"; empty without an audio stream
  int audio_profile = -1;
  int sample_rate = 0;
  int channels = 0;
  double audio_duration = 0;  // the stream's duration in the container, seconds
  std::vector<float> audio_samples;  // first channel, decoded
};

Mp4Probe ProbeMp4(const std::string& path);

}  // namespace medialib::testing
