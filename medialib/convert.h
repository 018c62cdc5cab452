// One conversion: streams in, MP4 out. The exported C functions are thin
// wrappers over Convert.
#pragma once

#include "base/error.h"

namespace medialib {

struct Request {
  const char* video_path = nullptr;
  int video_codec = 0;
  double fps = 0;
  const char* audio_path = nullptr;  // null: no audio
  int audio_codec = -1;
  int sample_rate = 0;
  int channels = 0;
  bool enhance = false;
  const char* aspect = nullptr;  // null or "": the stream's own
  const char* output_path = nullptr;
  bool faststart = false;
};

struct Outcome {
  int code = 0;      // a KM_FFMPEG_ result of kmffmpeg.h
  base::Error err;   // set exactly when code is negative
};

Outcome Convert(const Request& request);

}  // namespace medialib
