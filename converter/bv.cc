// BV recordings: a 64-byte file header, then frames of a 24-byte header and
// a payload of H.264/H.265 video or audio, back to back to the end of the
// file. All numbers little-endian.
//
// File header: 0 magic 0x20151105; 7 stream mask (bit 0 video, bit 1 audio);
// 16 video codec (0 H.264, 3 H.265); 20, 24 unused; 28 audio codec (0 to 7);
// 32 sample rate (<= 0: 8000); 36 stereo (non-zero: 2 channels).
// Frame header: 0 bytes 10 11 15; 3 type (1, 2 video, 0 audio, others
// skipped); 4 payload size (at most 256 MiB); 8 timestamp in milliseconds.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "converter/readers.h"

namespace converter::internal {

namespace {

constexpr uint32_t kFrameMagic = 0x151110;
constexpr uint32_t kMaxPayload = 0x10000000;

}  // namespace

base::Result<BVHead> readBVHead(Reader& in) {
  uint8_t h[64];
  if (base::Error err = in.ReadFull(h)) return err;
  if (le32(h) != kBVHeadMagic) return base::Error("bad BV header magic");
  BVHead head;
  head.mask = h[7];
  head.videoCodec = le32(h + 16);
  head.word20 = le32(h + 20);
  head.word24 = le32(h + 24);
  head.audioCodec = le32(h + 28);
  head.sampleRate = le32(h + 32);
  head.stereo = le32(h + 36);
  return head;
}

base::Error iterBV(Reader& in, const BVFrameFunc& frame) {
  // One payload buffer for the whole walk; small payloads are handed out
  // straight from the reader's buffer.
  Buffer spill;
  for (;;) {
    std::span<const uint8_t> head;
    if (base::Error err = in.ReadView(24, spill, head)) {
      if (err.Message() == kEndOfFile) return {};
      return err;
    }
    const uint8_t* h = head.data();
    if ((le32(h) & 0xFFFFFF) != kFrameMagic) return base::Error("bad BV frame magic");
    uint32_t size = le32(h + 4);
    if (size > kMaxPayload) return base::Error("BV frame too large");
    // The header's view goes with the next read: take its fields first.
    uint8_t type = h[3];
    uint64_t timestamp = le64(h + 8);
    std::span<const uint8_t> payload;
    if (base::Error err = in.ReadView(size, spill, payload)) return err;
    if (base::Error err = frame(type, size, timestamp, payload)) return err;
  }
}

namespace {

// The frame rate from video timestamps fed in rising order, kept as a
// histogram of the steps between them by powers of two (bucket 0 for no
// step, bucket b for steps from 2^(b-1) to 2^b - 1), so that a walk whose
// timestamps rise, as recorders write them, keeps nothing per frame. Steps
// four buckets or more above the median rising step's bucket (at least
// eight times as long) are a gap in the recording or a damaged timestamp,
// and count neither as frames nor as time: a few timestamps far from the
// others cannot move the rate.
class RateMeter {
 public:
  void Add(uint64_t t) {
    if (count_ > 0) {
      if (t < last_) rising_ = false;
      uint64_t step = t - last_;
      Bucket& b = buckets_[step == 0 ? 0 : 64 - __builtin_clzll(step)];
      b.count++;
      b.sum += step;
    }
    last_ = t;
    count_++;
  }

  // False once a timestamp came before the one ahead of it: the steps then
  // say nothing, and the timestamps must be sorted first.
  bool rising() const { return rising_; }

  double Rate() const {
    uint64_t risingSteps = 0;
    for (size_t b = 1; b < buckets_.size(); b++) risingSteps += buckets_[b].count;
    if (risingSteps == 0) return 25.0;
    size_t median = 1;
    for (uint64_t seen = 0;; median++) {
      seen += buckets_[median].count;
      if (seen >= (risingSteps + 1) / 2) break;
    }
    uint64_t frames = 0, span = 0;
    for (size_t b = 0; b < buckets_.size() && b < median + 4; b++) {
      frames += buckets_[b].count;
      span += buckets_[b].sum;
    }
    return 1000.0 * static_cast<double>(frames) / static_cast<double>(span);
  }

 private:
  struct Bucket {
    uint64_t count = 0;
    uint64_t sum = 0;
  };
  std::array<Bucket, 65> buckets_{};
  uint64_t last_ = 0;
  uint64_t count_ = 0;
  bool rising_ = true;
};

// The timestamps of all video frames, in file order, from a second walk:
// only for the rare recording whose timestamps do not rise.
base::Result<std::vector<uint64_t>> videoTimestamps(File& file) {
  if (lseek(file.fd(), 0, SEEK_SET) != 0) return base::OsError("seek", file.path(), errno);
  Reader in(file);
  if (auto head = readBVHead(in); !head.ok()) return head.error();
  std::vector<uint64_t> timestamps;
  base::Error walk =
      iterBV(in, [&](uint8_t type, uint32_t, uint64_t ts, std::span<const uint8_t>) -> base::Error {
        if (type == 1 || type == 2) timestamps.push_back(ts);
        return {};
      });
  if (walk) return walk;
  return timestamps;
}

}  // namespace

double bvFrameRate(std::vector<uint64_t> timestamps) {
  std::sort(timestamps.begin(), timestamps.end());
  RateMeter meter;
  for (uint64_t t : timestamps) meter.Add(t);
  return meter.Rate();
}

base::Error bvConvert(const std::string& input, const std::string& output,
                      const std::string& aspect, bool enhance) {
  auto file = File::OpenInput(input);
  if (!file.ok()) return file.error();
  Reader in(*file);
  auto head = readBVHead(in);
  if (!head.ok()) return head.error();
  auto videoCodec = static_cast<int32_t>(head->videoCodec);
  auto audioCodec = static_cast<int32_t>(head->audioCodec);
  bool useVideo = (head->mask & 1) != 0 && (videoCodec == 0 || videoCodec == 3);
  bool useAudio = (head->mask & 2) != 0 && audioCodec >= 0 && audioCodec <= 7;
  if (!useVideo && !useAudio) return base::Error("BV contains no supported streams");

  auto dir = TempDir::Create("kmconverter-bv-");
  if (!dir.ok()) return dir.error();
  File videoFile, audioFile;
  if (useVideo) {
    auto f = CreateTempFile(dir->path(), "video-*");
    if (!f.ok()) return f.error();
    videoFile = std::move(*f);
  }
  if (useAudio) {
    auto f = CreateTempFile(dir->path(), "audio-*");
    if (!f.ok()) return f.error();
    audioFile = std::move(*f);
  }
  Writer video(videoFile), audio(audioFile);
  int64_t videoCount = 0, audioCount = 0;
  RateMeter meter;
  base::Error walk = iterBV(
      in,
      [&](uint8_t type, uint32_t, uint64_t ts, std::span<const uint8_t> payload) -> base::Error {
        if ((type == 1 || type == 2) && useVideo) {
          base::Error err = video.Write(payload);
          videoCount++;
          meter.Add(ts);
          return err;
        }
        if (type == 0 && useAudio) {
          base::Error err = audio.Write(payload);
          audioCount++;
          return err;
        }
        return {};
      });
  if (walk) return walk;
  if (videoCount == 0 && audioCount == 0) return base::Error("BV contains no frames");
  if (useVideo) {
    if (base::Error err = video.Finish()) return err;
  }
  if (useAudio) {
    if (base::Error err = audio.Finish()) return err;
  }
  double fps = meter.Rate();
  if (useVideo && !meter.rising()) {
    auto timestamps = videoTimestamps(*file);
    if (!timestamps.ok()) return timestamps.error();
    fps = bvFrameRate(std::move(*timestamps));
  }
  if (!useVideo) return base::Error("BV audio-only conversion is not supported by library backend");
  if (base::Error err = checkFrameRate("BV", fps)) return err;
  int32_t rate = static_cast<int32_t>(head->sampleRate);
  return kmConvert(videoFile.path(), videoCodec == 3 ? KM_FFMPEG_VIDEO_H265 : KM_FFMPEG_VIDEO_H264,
                   useAudio ? audioFile.path() : std::string(), useAudio ? audioCodec : -1,
                   rate <= 0 ? 8000 : rate, head->stereo != 0 ? 2 : 1, enhance, fps, aspect,
                   output);
}

}  // namespace converter::internal
