// Wraps an H.264 or H.265 Annex-B stream and raw G.711 A-law (8000 Hz mono)
// into an XMeye recording, for the benchmark:
//   medialib_make_xmeye h264|h265 FPS VIDEO AUDIO OUT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "converter/testing/recordings.h"

int main(int argc, char** argv) {
  using namespace converter::testing;
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s h264|h265 FPS VIDEO AUDIO OUT\n", argv[0]);
    return 2;
  }
  Media media;
  media.codec = std::string(argv[1]) == "h265" ? Codec::H265 : Codec::H264;
  media.fps = std::atof(argv[2]);
  media.law = Law::ALaw;
  auto video = ReadFile(argv[3]);
  auto audio = ReadFile(argv[4]);
  if (!video.ok() || !audio.ok()) {
    std::fprintf(stderr, "%s\n", (video.ok() ? audio.error() : video.error()).Message().c_str());
    return 1;
  }
  media.frames = SplitAccessUnits(*video, media.codec);
  media.audio = std::move(*audio);
  if (base::Error err = WriteFile(argv[5], MakeXMeye(media))) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  std::printf("%zu frames\n", media.frames.size());
  return 0;
}
