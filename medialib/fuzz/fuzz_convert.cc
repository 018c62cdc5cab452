// A whole conversion through the C interface on small inputs: the first
// bytes choose the codec and the audio, the rest is split into the video
// and the audio file. Any input ends (the fuzzer's time limit) converted or
// refused, and leaves nothing but a finished MP4 behind.
#include "medialib/fuzz/fuzz_support.h"
#include "medialib/kmffmpeg.h"
#include "medialib/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using medialib::fuzz::check;
  if (size < 3) return 0;
  static const int kCodecs[] = {KM_FFMPEG_VIDEO_H264, KM_FFMPEG_VIDEO_H265,
                                KM_FFMPEG_VIDEO_PROGRAM_STREAM};
  static const int kRates[] = {8000, 16000, 44100, 96000};
  const int codec = kCodecs[(data[0] & 3) % 3];
  const int audioCodec = (data[0] >> 2) & 1 ? KM_FFMPEG_AUDIO_ALAW : KM_FFMPEG_AUDIO_MULAW;
  const int rate = kRates[(data[0] >> 3) & 3];
  const int channels = (data[0] >> 5) & 1 ? 2 : 1;
  const int enhance = (data[0] >> 6) & 1;
  const char* aspect = (data[0] >> 7) & 1 ? "16:9" : nullptr;
  // The audio's share of the rest, in 256ths.
  const size_t rest = size - 2;
  const size_t audioSize = rest * data[1] / 256;
  const std::string video = medialib::fuzz::writeInput(data + 2, rest - audioSize, "video");
  const std::string audio =
      medialib::fuzz::writeInput(data + 2 + rest - audioSize, audioSize, "a.g711");
  const std::string out = medialib::fuzz::scratch() + "/out.mp4";
  const int ret = km_ffmpeg_raw_to_mp4(video.c_str(), codec, 25, audio.c_str(), audioCodec, rate,
                                       channels, enhance, aspect, out.c_str());
  const char* error = km_ffmpeg_last_error();
  check(error != nullptr, "last error");
  if (ret < 0) {
    check(ret >= KM_FFMPEG_ECANCELED && *error != '\0', "a failure without a message");
    medialib::fuzz::checkOnly(video, audio);
  } else {
    check(ret == KM_FFMPEG_OK || ret == KM_FFMPEG_VIDEO_ONLY, "result");
    check(*error == '\0', "a message on success");
    medialib::fuzz::checkOnly(video, audio, out);
    std::remove(out.c_str());
  }
  return 0;
}
