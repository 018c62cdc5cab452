// The elementary stream probe (the first pictures decoded, the parameter
// sets checked) and the video input's packets on any bytes.
#include "medialib/fuzz/fuzz_support.h"
#include "medialib/log.h"
#include "medialib/video_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  medialib::SetUpLog();
  medialib::QuietLog quiet(true);
  // The low bit of the first byte chooses H.265 over H.264; the remaining bytes are the stream.
  const bool hevc = data[0] & 1;
  std::string path = medialib::fuzz::writeInput(data + 1, size - 1, hevc ? "v.h265" : "v.h264");
  auto in = medialib::VideoInput::Open(
      path.c_str(), hevc ? KM_FFMPEG_VIDEO_H265 : KM_FFMPEG_VIDEO_H264, AVRational{25, 1});
  // A refused input must still carry a message.
  if (!in.ok()) {
    medialib::fuzz::check(!in.error().Message().empty(), "an error without a message");
    return 0;
  }
  const AVCodecParameters* par = (*in)->Parameters();
  medialib::fuzz::check(par->width > 0 && par->height > 0, "picture size");
  medialib::Packet pkt = medialib::NewPacket();
  // Starting below zero lets a first packet with dts 0 pass the strictly rising check.
  int64_t last = -1;
  for (;;) {
    bool got = false;
    // A true result from Next, or no packet, ends the walk.
    if ((*in)->Next(pkt.get(), &got) || !got) break;
    // Every packet's dts must rise strictly, with its pts equal to its dts.
    medialib::fuzz::check(pkt->dts > last && pkt->pts == pkt->dts, "timestamps");
    last = pkt->dts;
  }
  return 0;
}
