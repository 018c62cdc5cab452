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
#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include "converter/readers.h"
#include "base/log.h"
#include "converter/timing.h"

namespace converter::internal {

namespace {

constexpr uint32_t kFrameMagic = 0x151110;
constexpr uint32_t kMaxPayload = 0x10000000;

// The walk met the end of the file inside a frame: power lost or a copy
// unfinished. The whole frames before it are the recording.
bool cutShort(const base::Error& err) {
  return err.Kind() == base::ErrorKind::EndOfFile ||
         err.Kind() == base::ErrorKind::UnexpectedEndOfFile;
}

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

namespace {

// Why a frame header cannot be one; none when it can.
base::Error checkFrameHeader(const uint8_t* h) {
  if ((le32(h) & 0xFFFFFF) != kFrameMagic) return base::Error("bad BV frame magic");
  if (le32(h + 4) > kMaxPayload) return base::Error("BV frame too large");
  return {};
}

// A header found by the search after damage: a frame of a known type too,
// so that garbage is rarely taken for one.
bool plausibleFrameHeader(const uint8_t* h) { return !checkFrameHeader(h) && h[3] <= 2; }
static_assert((kFrameMagic & 0xFF) != 0, "a frame header starts with a byte that is not zero");

}  // namespace

base::Error iterBV(Reader& in, const BVFrameFunc& frame) {
  // One payload buffer for the whole walk; small payloads are handed out
  // straight from the reader's buffer.
  Buffer spill;
  bool anyFrame = false;
  uint8_t h[24];
  for (;;) {
    std::span<const uint8_t> head;
    if (base::Error err = in.ReadView(24, spill, head)) {
      if (err.Kind() == base::ErrorKind::EndOfFile) return {};
      return err;
    }
    // The header's view goes with the next read: copy it first.
    std::memcpy(h, head.data(), sizeof h);
    if (base::Error bad = checkFrameHeader(h)) {
      // Damage (a bad sector, zeros the recorder never filled in, a second
      // file header where the recorder restarted and appended): the frames
      // go on at the next header found, byte by byte. A file without one
      // after its header fails with what was wrong with the first.
      for (;;) {
        std::span<const uint8_t> next;
        if (FirstNonZero(h, h + sizeof h) == h + sizeof h) {
          // Zeros only (a preallocated tail): no header starts in them, its
          // magic's first byte is not zero. The next header can start only
          // at the first byte after them that is not zero.
          if (base::Error err = in.SkipZeros()) return err;
          if (base::Error err = in.ReadView(sizeof h, spill, next)) {
            if (err.Kind() != base::ErrorKind::EndOfFile &&
                err.Kind() != base::ErrorKind::UnexpectedEndOfFile) {
              return err;
            }
            return anyFrame ? base::Error() : bad;
          }
          std::memcpy(h, next.data(), sizeof h);
          if (plausibleFrameHeader(h)) break;
          continue;
        }
        if (base::Error err = in.ReadView(1, spill, next)) {
          if (err.Kind() != base::ErrorKind::EndOfFile) return err;
          return anyFrame ? base::Error() : bad;
        }
        std::memmove(h, h + 1, sizeof h - 1);
        h[sizeof h - 1] = next[0];
        if (plausibleFrameHeader(h)) break;
      }
    }
    anyFrame = true;
    uint32_t size = le32(h + 4);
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
// in the buckets of pauses are a gap in the recording or a damaged
// timestamp, and count neither as frames nor as time: a few timestamps far
// from the others cannot move the rate. The pause rule (IsPause), taken by
// buckets: a bucket is left out when every step in it is a pause against
// every step of the median's bucket, so a step of kPauseFactor to
// 2 kPauseFactor median steps may still count (a histogram tells no more).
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
    // Buckets from the median's on hold steps of at least its lowest; a
    // pause is at least kPauseFactor times its highest.
    const size_t pause = median + std::bit_width(static_cast<uint64_t>(kPauseFactor));
    for (size_t b = 0; b < buckets_.size() && b < pause; b++) {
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
  if (walk && !cutShort(walk)) return walk;
  return timestamps;
}

}  // namespace

double bvFrameRate(std::vector<uint64_t> timestamps) {
  std::sort(timestamps.begin(), timestamps.end());
  RateMeter meter;
  for (uint64_t t : timestamps) meter.Add(t);
  return meter.Rate();
}

namespace {

// True for G.711 audio at a rate the media library takes: only such audio
// is placed by its timestamps (any other goes as read, for the library to
// take or refuse, so that a wild rate never turns a gap into gigabytes of
// silence).
bool placeableAudio(int32_t codec, int32_t rate) {
  const bool g711 = codec == KM_FFMPEG_AUDIO_MULAW || codec == KM_FFMPEG_AUDIO_ALAW;
  return g711 && rate >= kMinSampleRate && rate <= kMaxSampleRate;
}

// A frame's millisecond timestamp in microseconds, held at kMaxRecordedUs
// (the timeline's own bound) beyond it: such a timestamp is damage.
int64_t microseconds(uint64_t ms) {
  constexpr uint64_t kMaxMs = kMaxRecordedUs / 1000;
  return ms > kMaxMs ? kMaxRecordedUs : static_cast<int64_t>(ms) * 1000;
}

// Millisecond stamps from a 32-bit counter, which wraps from 2^32 - 1 to 0
// every 49.7 days, made continuous: a stamp within the counter's range
// more than half of it before the stamp before (of either stream) comes
// after a wrap, and one more than half of it after, written late, before
// the wrap. Stamps beyond 32 bits (a wall clock's) are taken as they are.
class Wrap32 {
 public:
  uint64_t operator()(uint64_t ms) {
    constexpr uint64_t kRange = uint64_t{1} << 32;
    if (ms >= kRange) return ms;
    uint64_t t = ms + wraps_ * kRange;
    if (any_ && t + kRange / 2 < last_) {
      wraps_++;
      t += kRange;
    } else if (any_ && t > last_ + kRange / 2 && t >= kRange) {
      t -= kRange;
    }
    any_ = true;
    last_ = t;
    return t;
  }

 private:
  uint64_t wraps_ = 0, last_ = 0;
  bool any_ = false;
};

}  // namespace

base::Error bvConvert(const Job& common) {
  auto file = OpenRecording(common);
  if (!file.ok()) return file.error();
  Reader in(*file);
  auto head = readBVHead(in);
  if (!head.ok()) return head.error();
  auto videoCodec = static_cast<int32_t>(head->videoCodec);
  auto audioCodec = static_cast<int32_t>(head->audioCodec);
  bool useVideo = (head->mask & 1) != 0 && (videoCodec == 0 || videoCodec == 3);
  bool useAudio = (head->mask & 2) != 0 && audioCodec >= 0 && audioCodec <= 7;
  if (!useVideo && !useAudio) return base::Error("BV contains no supported streams");
  int32_t rate = static_cast<int32_t>(head->sampleRate);
  if (rate <= 0) rate = 8000;
  int channels = head->stereo != 0 ? 2 : 1;
  // A damaged header rate that the media library refuses: the video goes
  // alone, as for a recording without usable audio.
  if (useVideo && useAudio && (rate < kMinSampleRate || rate > kMaxSampleRate)) {
    base::Logf("%s: BV audio at %d Hz left out: not a sample rate the media library takes",
               file->path().c_str(), rate);
    useAudio = false;
  }

  auto dir = TempDir::Create(Format::BV);
  if (!dir.ok()) return dir.error();
  // G.711 audio beside the video is placed on the recorded timeline; other
  // audio goes as recorded.
  const bool placeable = useVideo && useAudio && placeableAudio(audioCodec, rate);
  // The video and the audio stay where they lie in the recording: the
  // frames' payloads, in order. The audio is copied out once it is placed.
  ByteRanges videoRanges;
  ByteRanges audioRanges;
  int64_t videoCount = 0, audioCount = 0;
  RateMeter meter;
  Timeline timeline;
  Wrap32 unwrap;
  base::Error walk = iterBV(
      in,
      [&](uint8_t type, uint32_t, uint64_t stamp, std::span<const uint8_t> payload) -> base::Error {
        const uint64_t at = in.Offset() - payload.size();
        const uint64_t ts = (type <= 2) ? unwrap(stamp) : stamp;
        if ((type == 1 || type == 2) && useVideo) {
          videoRanges.Add(at, payload.size());
          videoCount++;
          meter.Add(ts);
          timeline.AddVideo(microseconds(ts));
          return {};
        }
        if (type == 0 && useAudio) {
          audioCount++;
          if (!placeable) {
            audioRanges.Add(at, payload.size());
            return {};
          }
          // Whole samples of every channel.
          size_t whole = payload.size() / static_cast<size_t>(channels);
          timeline.AddAudio(microseconds(ts), static_cast<int64_t>(whole));
          audioRanges.Add(at, whole * static_cast<size_t>(channels));
        }
        return {};
      });
  // A recording cut short converts the whole frames it holds, when there is
  // a video frame among them.
  if (walk && !(cutShort(walk) && videoCount > 0)) return walk;
  if (videoCount == 0 && audioCount == 0) return base::Error("BV contains no frames");
  double fps = meter.Rate();
  if (useVideo && !meter.rising()) {
    auto timestamps = videoTimestamps(*file);
    if (!timestamps.ok()) return timestamps.error();
    fps = bvFrameRate(std::move(*timestamps));
  }
  if (!useVideo) return base::Error("BV audio-only conversion is not supported by library backend");
  if (base::Error err = checkFrameRate("BV", fps)) return err;

  Streams streams;
  streams.dir = dir->path();
  streams.videoRanges = std::move(videoRanges);
  streams.videoCodec = videoCodec == 3 ? KM_FFMPEG_VIDEO_H265 : KM_FFMPEG_VIDEO_H264;
  if (useAudio) {
    streams.hasAudio = true;
    streams.audioRanges = std::move(audioRanges);
    streams.audioCodec = audioCodec;
  }
  streams.sampleRate = rate;
  streams.channels = channels;
  streams.placeable = placeable;
  streams.fps = fps;
  return ConvertPlaced(std::move(streams), timeline.Place(rate), common);
}

}  // namespace converter::internal
