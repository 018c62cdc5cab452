// One conversion: streams in, MP4 out. The exported C functions are thin
// wrappers over Convert.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace medialib {

struct Request {
  const char* VideoPath = nullptr;
  int VideoCodec = 0;
  double Fps = 0;
  const char* AudioPath = nullptr;  // null: no audio
  int AudioCodec = -1;
  int SampleRate = 0;
  int Channels = 0;
  bool Enhance = false;
  const char* Aspect = nullptr;  // null or "": the stream's own
  const char* OutputPath = nullptr;
  bool Faststart = false;
  // The video's recorded times (km_ffmpeg_set_video_times): null for none,
  // the frames then timed by Fps.
  const char* TimesPath = nullptr;
  int64_t VideoStartUs = 0;
};

struct Outcome {
  int Code = 0;     // a KM_FFMPEG_ result of kmffmpeg.h
  base::Error Err;  // set exactly when Code is negative
};

Outcome Convert(const Request& request);

}  // namespace medialib
