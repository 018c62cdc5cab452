// A whole conversion through the C interface on small inputs: the first
// bytes choose the codec and the audio, the rest is split into the video
// and the audio file. Any input ends (the fuzzer's time limit) converted or
// refused, and leaves nothing but a finished MP4 behind. A program stream
// chosen as ranges is converted a second time, laid in pieces between other
// bytes of a longer file and given as their ranges, and must come out as it
// did from its own file: the same result and the same MP4, byte for byte.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "medialib/fuzz/fuzz_support.h"
#include "medialib/kmffmpeg.h"
#include "medialib/log.h"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The video laid in a file as a recording holds it: each piece after bytes
// of the stream's own start (which read as its own and must not be read),
// the whole stream again after the last; returns the pieces' ranges.
std::vector<km_ffmpeg_range> layInRanges(const uint8_t* video, size_t size, std::string* file) {
  static const size_t kPieces[] = {1, 2048, 333, 4096};
  std::vector<km_ffmpeg_range> ranges;
  const char* bytes = reinterpret_cast<const char*>(video);
  for (size_t at = 0, n = 0; at < size; n++) {
    file->append(bytes, std::min(size, 100 + n));
    const size_t take = std::min(size - at, kPieces[n % std::size(kPieces)]);
    ranges.push_back({static_cast<int64_t>(file->size()), static_cast<int64_t>(take)});
    file->append(bytes + at, take);
    at += take;
  }
  file->append(bytes, size);
  // No ranges would be the whole file.
  if (ranges.empty()) ranges.push_back({0, 0});
  return ranges;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using medialib::fuzz::check;
  if (size < 3) return 0;
  // The low two bits: H.264, H.265, a program stream, a program stream in
  // ranges.
  static const int kCodecs[] = {KM_FFMPEG_VIDEO_H264, KM_FFMPEG_VIDEO_H265,
                                KM_FFMPEG_VIDEO_PROGRAM_STREAM, KM_FFMPEG_VIDEO_PROGRAM_STREAM};
  static const int kRates[] = {8000, 16000, 44100, 96000};
  const int codec = kCodecs[data[0] & 3];
  const bool ranged = (data[0] & 3) == 3;
  const int audioCodec = (data[0] >> 2) & 1 ? KM_FFMPEG_AUDIO_ALAW : KM_FFMPEG_AUDIO_MULAW;
  const int rate = kRates[(data[0] >> 3) & 3];
  const int channels = (data[0] >> 5) & 1 ? 2 : 1;
  const int enhance = (data[0] >> 6) & 1;
  const char* aspect = (data[0] >> 7) & 1 ? "16:9" : nullptr;
  // The audio's share of the rest, in 256ths.
  const size_t rest = size - 2;
  const size_t audioSize = rest * data[1] / 256;
  const size_t videoSize = rest - audioSize;
  const std::string video = medialib::fuzz::writeInput(data + 2, videoSize, "video");
  const std::string audio = medialib::fuzz::writeInput(data + 2 + videoSize, audioSize, "a.g711");
  const std::string out = medialib::fuzz::scratch() + "/out.mp4";
  const int ret = km_ffmpeg_raw_to_mp4(video.c_str(), codec, 25, audio.c_str(), audioCodec, rate,
                                       channels, enhance, aspect, out.c_str());
  const char* error = km_ffmpeg_last_error();
  check(error != nullptr, "last error");
  if (ret < 0) {
    check(ret >= KM_FFMPEG_ECANCELED && *error != '\0', "a failure without a message");
  } else {
    check(ret == KM_FFMPEG_OK || ret == KM_FFMPEG_VIDEO_ONLY, "result");
    check(*error == '\0', "a message on success");
  }

  if (ranged) {
    std::string laid;
    const std::vector<km_ffmpeg_range> ranges = layInRanges(data + 2, videoSize, &laid);
    const std::string recording = medialib::fuzz::writeInput(
        reinterpret_cast<const uint8_t*>(laid.data()), laid.size(), "recording");
    const std::string rangedOut = medialib::fuzz::scratch() + "/ranged.mp4";
    km_ffmpeg_job job{};
    job.size = sizeof job;
    job.video_path = recording.c_str();
    job.video_ranges = ranges.data();
    job.video_range_count = ranges.size();
    job.video_codec = codec;
    job.fps = 25;
    job.audio_path = audio.c_str();
    job.audio_codec = audioCodec;
    job.sample_rate = rate;
    job.channels = channels;
    job.enhance = enhance;
    job.aspect = aspect;
    job.output_path = rangedOut.c_str();
    check(km_ffmpeg_convert(&job) == ret, "a result of the ranges that the file does not give");
    if (ret >= 0) {
      check(readAll(rangedOut) == readAll(out), "an MP4 of the ranges that the file does not give");
    }
    std::remove(rangedOut.c_str());
    std::remove(recording.c_str());
  }

  if (ret < 0) {
    medialib::fuzz::checkOnly(video, audio);
  } else {
    medialib::fuzz::checkOnly(video, audio, out);
    std::remove(out.c_str());
  }
  return 0;
}
