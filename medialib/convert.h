// One conversion: streams in, MP4 out. The exported C functions are thin
// wrappers over Convert.
#pragma once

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
};

struct Outcome {
  int Code = 0;     // a KM_FFMPEG_ result of kmffmpeg.h
  base::Error Err;  // set exactly when Code is negative
};

Outcome Convert(const Request& request);

}  // namespace medialib
