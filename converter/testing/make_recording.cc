// Writes a recording built from the fixtures, for manual checks and the
// benchmark script:
//   converter_make_recording bv|xmeye|tdvr h264|h265 alaw|ulaw REPEAT OUT [VIDEO AUDIO]
// REPEAT repeats the fixtures' second of video and audio; VIDEO and AUDIO
// name other streams to use (25 fps Annex B, raw G.711).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "converter/testing/recordings.h"

using namespace converter::testing;

int main(int argc, char** argv) {
  if (argc != 6 && argc != 8) {
    std::fprintf(stderr, "usage: %s bv|xmeye|tdvr h264|h265 alaw|ulaw REPEAT OUT [VIDEO AUDIO]\n",
                 argv[0]);
    return 2;
  }
  std::string format = argv[1], codec = argv[2], law = argv[3];
  int repeat = std::atoi(argv[4]);
  Codec c = codec == "h265" ? Codec::H265 : Codec::H264;
  Law l = law == "ulaw" ? Law::MuLaw : Law::ALaw;
  repeat = repeat > 0 ? repeat : 1;
  auto media =
      argc == 8 ? LoadMediaFrom(argv[6], argv[7], c, l, 25, repeat) : LoadMedia(c, l, repeat);
  if (!media.ok()) {
    std::fprintf(stderr, "%s\n", media.error().Message().c_str());
    return 1;
  }
  Bytes out;
  if (format == "bv") {
    out = MakeBV(*media);
  } else if (format == "xmeye") {
    out = MakeXMeye(*media);
  } else if (format == "tdvr") {
    out = MakeTDVR(*media);
  } else {
    std::fprintf(stderr, "unknown format %s\n", format.c_str());
    return 2;
  }
  if (base::Error err = WriteFile(argv[5], out)) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
