// Writes a recording built from the fixtures, for manual checks and the
// benchmark script:
//   converter_make_recording [OPTIONS] bv|xmeye|tdvr h264|h265 alaw|ulaw REPEAT OUT [VIDEO AUDIO]
// REPEAT repeats the fixtures' second of video and audio; VIDEO and AUDIO
// name other streams to use (25 fps Annex B, raw G.711). XMeye recordings
// carry A-law only: xmeye with ulaw is refused. Options, for
// footage as recorders leave it:
//   --frames-per-second 25,25,24  XMeye: the frames of each second in turn
//                                 (as many frames are used as the seconds
//                                 of REPEAT hold)
//   --key-frame-timestamps        XMeye: timestamps only with key frames
//   --audio-start-ms MS           BV: the audio starts MS after the video
//                                 (before it when negative)
//   --cut-percent P               the file ends after P % of its bytes
//   --fps N                       N frames a second (1, 5 or 25): every
//                                 25/N-th frame of the fixtures' (with 1, the
//                                 key frames), the audio as it is
//   --spans AT:SECONDS:WHAT[:MARK,...];...
//                                 TDVR: the stretches of TDVRSpan in file
//                                 order, WHAT "va", "v" or "a" (REPEAT must
//                                 cover the longest); marks in seconds
//                                 after AT
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "converter/testing/recordings.h"

int main(int argc, char** argv) {
  using namespace converter::testing;
  XMeyeOptions xmeye;
  BVOptions bv;
  std::vector<TDVRSpan> spans;
  int cutPercent = 100;
  int fps = 25;
  int at = 1;
  for (; at < argc && std::strncmp(argv[at], "--", 2) == 0; at++) {
    std::string opt = argv[at];
    bool hasValue = at + 1 < argc;
    if (opt == "--key-frame-timestamps") {
      xmeye.timestampsAtKeyFramesOnly = true;
    } else if (opt == "--frames-per-second" && hasValue) {
      std::stringstream list(argv[++at]);
      for (std::string n; std::getline(list, n, ',');)
        xmeye.framesPerSecond.push_back(std::atoi(n.c_str()));
    } else if (opt == "--audio-start-ms" && hasValue) {
      bv.audioStartMs = std::atoll(argv[++at]);
    } else if (opt == "--spans" && hasValue) {
      std::stringstream list(argv[++at]);
      for (std::string item; std::getline(list, item, ';');) {
        std::stringstream fields(item);
        std::string at, seconds, what, marks;
        std::getline(fields, at, ':');
        std::getline(fields, seconds, ':');
        std::getline(fields, what, ':');
        std::getline(fields, marks);
        TDVRSpan span;
        span.at = std::atof(at.c_str());
        span.seconds = std::atof(seconds.c_str());
        span.video = what.find('v') != std::string::npos;
        span.audio = what.find('a') != std::string::npos;
        std::stringstream m(marks);
        for (std::string mark; std::getline(m, mark, ',');)
          span.marks.push_back(std::atof(mark.c_str()));
        spans.push_back(span);
      }
    } else if (opt == "--fps" && hasValue) {
      fps = std::atoi(argv[++at]);
      if (fps <= 0 || 25 % fps != 0) {
        std::fprintf(stderr, "--fps takes 1, 5 or 25\n");
        return 2;
      }
    } else if (opt == "--cut-percent" && hasValue) {
      cutPercent = std::atoi(argv[++at]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  int rest = argc - at;
  if (rest != 5 && rest != 7) {
    std::fprintf(stderr,
                 "usage: %s [OPTIONS] bv|xmeye|tdvr h264|h265 alaw|ulaw REPEAT OUT [VIDEO AUDIO]\n",
                 argv[0]);
    return 2;
  }
  char** arg = argv + at;
  std::string format = arg[0], codec = arg[1], law = arg[2];
  if (format == "xmeye" && law == "ulaw") {
    std::fprintf(stderr, "XMeye recordings carry A-law audio only\n");
    return 2;
  }
  int repeat = std::atoi(arg[3]);
  Codec c = codec == "h265" ? Codec::H265 : Codec::H264;
  Law l = law == "ulaw" ? Law::MuLaw : Law::ALaw;
  repeat = repeat > 0 ? repeat : 1;
  auto media =
      rest == 7 ? LoadMediaFrom(arg[5], arg[6], c, l, 25, repeat) : LoadMedia(c, l, repeat);
  if (!media.ok()) {
    std::fprintf(stderr, "%s\n", media.error().Message().c_str());
    return 1;
  }
  if (fps != 25) {
    std::vector<Frame> kept;
    for (size_t k = 0; k < media->frames.size(); k += static_cast<size_t>(25 / fps))
      kept.push_back(std::move(media->frames[k]));
    media->frames = std::move(kept);
    media->fps = fps;
  }
  if (!xmeye.framesPerSecond.empty()) {
    size_t frames = 0;
    for (int s = 0; s < repeat; s++)
      frames += xmeye.framesPerSecond[s % xmeye.framesPerSecond.size()];
    if (frames < media->frames.size()) media->frames.resize(frames);
  }
  Bytes out;
  if (format == "bv") {
    out = MakeBV(*media, bv);
  } else if (format == "xmeye") {
    out = MakeXMeye(*media, xmeye);
  } else if (format == "tdvr") {
    out = spans.empty() ? MakeTDVR(*media) : MakeTDVRSpans(*media, spans);
  } else {
    std::fprintf(stderr, "unknown format %s\n", format.c_str());
    return 2;
  }
  if (cutPercent >= 0 && cutPercent < 100) out.resize(out.size() * cutPercent / 100);
  if (base::Error err = WriteFile(arg[4], out)) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
