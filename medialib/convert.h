// One conversion: streams in, MP4 out. The exported C functions are thin
// wrappers over Convert.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "medialib/interrupt.h"
#include "medialib/kmffmpeg.h"
#include "medialib/output_file.h"
#include "medialib/video_ranges.h"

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
  // The byte ranges of VideoPath that hold the video input (an elementary
  // or a program stream); empty: the whole file is the stream.
  medialib::VideoRanges VideoRanges;
  // The video's recorded times; none: the frames are timed by Fps.
  std::span<const int64_t> Times;
  Interrupt Check;
  Placement Place;
  // The caller's descriptor of the video file, read in place of VideoPath
  // (which then only names it), and of the output's folder, in which the
  // MP4 is made in place of the folder VideoPath names; -1: none.
  int VideoFd = -1;
  int OutputDirFd = -1;
};

struct Outcome {
  int Code = 0;     // a KM_FFMPEG_ result of kmffmpeg.h
  base::Error Err;  // set exactly when Code is negative
};

Outcome Convert(const Request& request);

}  // namespace medialib
