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
// in the buckets of pauses (IsPause against the top of the median rising
// step's bucket) are a gap in the recording or a damaged timestamp,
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
  return g711 && rate >= 1000 && rate <= 192000;
}

// Where the audio starts against the first video frame written: the MP4's
// audio starts with its video, so audio recorded before that frame is left
// out and a later start is made up with silence, by the audio frames' own
// timestamps. Only for G.711 at a rate the media library takes; a start
// more than ten minutes away (or more audio ahead of the first video frame
// than is held) is a damaged timestamp, and the audio is then written from
// its first byte.
class AudioPlacer {
 public:
  AudioPlacer(Writer& out, int32_t codec, int32_t rate, int channels) : out_(out) {
    if (!placeableAudio(codec, rate)) {
      placed_ = true;
      return;
    }
    channels_ = channels;
    bytesPerSecond_ = int64_t{rate} * channels;
    silence_ = codec == KM_FFMPEG_AUDIO_MULAW ? 0xFF : 0xD5;
  }

  base::Error Video(uint64_t ts) {
    if (videoSeen_) return {};
    videoSeen_ = true;
    firstVideo_ = ts;
    for (size_t k = 0; k < pending_.size(); k++) {
      if (base::Error err = Audio(pending_[k].ts, pending_[k].data)) return err;
    }
    pending_.clear();
    pending_.shrink_to_fit();
    return {};
  }

  base::Error Audio(uint64_t ts, std::span<const uint8_t> payload) {
    if (placed_) return out_.Write(payload);
    if (!videoSeen_) {
      pendingBytes_ += payload.size();
      if (pendingBytes_ > maxShiftBytes()) return giveUp(payload);
      pending_.push_back({ts, std::vector<uint8_t>(payload.begin(), payload.end())});
      return {};
    }
    int64_t offsetMs = static_cast<int64_t>(ts - firstVideo_);
    if (offsetMs > kMaxShiftMs || offsetMs < -kMaxShiftMs) {
      placed_ = true;
      return out_.Write(payload);
    }
    if (offsetMs >= 0) {
      placed_ = true;
      if (base::Error err = writeSilence(bytesFor(offsetMs))) return err;
      return out_.Write(payload);
    }
    size_t skip = bytesFor(-offsetMs);
    if (skip >= payload.size()) return {};  // wholly before the video
    placed_ = true;
    return out_.Write(payload.subspan(skip));
  }

  // Audio still held when the walk ends (no video frame came): written as
  // it was recorded.
  base::Error Finish() {
    if (placed_ || pending_.empty()) return {};
    return giveUp({});
  }

 private:
  static constexpr int64_t kMaxShiftMs = 10 * 60 * 1000;

  struct Held {
    uint64_t ts;
    std::vector<uint8_t> data;
  };

  // The audio held while the first video frame is awaited: ten minutes, or
  // less at rates that would take more than 16 MiB for it.
  size_t maxShiftBytes() const { return std::min<size_t>(bytesFor(kMaxShiftMs), 16 << 20); }

  // Whole samples of all channels in ms milliseconds.
  size_t bytesFor(int64_t ms) const {
    int64_t samples = ms * (bytesPerSecond_ / channels_) / 1000;
    return static_cast<size_t>(samples * channels_);
  }

  base::Error giveUp(std::span<const uint8_t> payload) {
    placed_ = true;
    for (const Held& h : pending_) {
      if (base::Error err = out_.Write(h.data)) return err;
    }
    pending_.clear();
    return out_.Write(payload);
  }

  base::Error writeSilence(size_t n) {
    uint8_t block[4096];
    std::memset(block, silence_, sizeof block);
    while (n > 0) {
      size_t k = std::min(n, sizeof block);
      if (base::Error err = out_.Write({block, k})) return err;
      n -= k;
    }
    return {};
  }

  Writer& out_;
  bool placed_ = false;
  bool videoSeen_ = false;
  uint64_t firstVideo_ = 0;
  int channels_ = 1;
  int64_t bytesPerSecond_ = 8000;
  uint8_t silence_ = 0xD5;
  std::vector<Held> pending_;
  size_t pendingBytes_ = 0;
};

// A frame's millisecond timestamp in microseconds; beyond 2^50 ms (35,000
// years) a timestamp is damage, and is held there.
int64_t microseconds(uint64_t ms) {
  return static_cast<int64_t>(std::min<uint64_t>(ms, uint64_t{1} << 50)) * 1000;
}

}  // namespace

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
  int32_t rate = static_cast<int32_t>(head->sampleRate);
  if (rate <= 0) rate = 8000;
  int channels = head->stereo != 0 ? 2 : 1;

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
  // G.711 audio beside the video can be placed on the recorded timeline: it
  // is kept as recorded too, until the timing is known.
  const bool placeable = useVideo && useAudio && placeableAudio(audioCodec, rate);
  File rawFile;
  if (placeable) {
    auto f = CreateTempFile(dir->path(), "audio-raw-*");
    if (!f.ok()) return f.error();
    rawFile = std::move(*f);
  }
  Writer video(videoFile), audio(audioFile), raw(rawFile);
  // Without video the audio has nothing to start with.
  AudioPlacer placer(audio, useVideo ? audioCodec : -1, rate, channels);
  int64_t videoCount = 0, audioCount = 0;
  RateMeter meter;
  Timeline timeline;
  base::Error walk = iterBV(
      in,
      [&](uint8_t type, uint32_t, uint64_t ts, std::span<const uint8_t> payload) -> base::Error {
        if ((type == 1 || type == 2) && useVideo) {
          base::Error err = video.Write(payload);
          videoCount++;
          meter.Add(ts);
          timeline.AddVideo(microseconds(ts));
          if (err) return err;
          return useAudio ? placer.Video(ts) : base::Error();
        }
        if (type == 0 && useAudio) {
          base::Error err = placer.Audio(ts, payload);
          audioCount++;
          if (err || !placeable) return err;
          // Whole samples of every channel.
          size_t whole = payload.size() / static_cast<size_t>(channels);
          timeline.AddAudio(microseconds(ts), static_cast<int64_t>(whole));
          return raw.Write(payload.first(whole * static_cast<size_t>(channels)));
        }
        return {};
      });
  // A recording cut short converts the whole frames it holds, when there is
  // a video frame among them.
  if (walk && !(cutShort(walk) && videoCount > 0)) return walk;
  if (videoCount == 0 && audioCount == 0) return base::Error("BV contains no frames");
  if (useVideo) {
    if (base::Error err = video.Finish()) return err;
  }
  if (useAudio) {
    if (base::Error err = placer.Finish()) return err;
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
  if (placeable) {
    if (base::Error err = raw.Finish()) return err;
  }
  const int codec = videoCodec == 3 ? KM_FFMPEG_VIDEO_H265 : KM_FFMPEG_VIDEO_H264;

  // A recording at one steady rate goes as it always went; any other has its
  // frames and its sound put where the recorder's timestamps say.
  Placement placement = timeline.Place(rate);
  if (!placeable) placement.audio.clear();
  if (placement.unreliable || Steady(placement, fps)) {
    return kmConvert({.video = videoFile.path(),
                      .videoCodec = codec,
                      .fps = fps,
                      .audio = useAudio ? audioFile.path() : std::string(),
                      .audioCodec = useAudio ? audioCodec : -1,
                      .sampleRate = rate,
                      .channels = channels,
                      .enhance = enhance,
                      .aspect = aspect,
                      .output = output,
                      .tempDir = dir->path(),
                      .cancel = CancelFlag(),
                      .name = CurrentOutputName()});
  }
  std::string audioPath = useAudio ? audioFile.path() : std::string();
  if (placeable) {
    auto placed = CreateTempFile(dir->path(), "audio-timed-*");
    if (!placed.ok()) return placed.error();
    auto reopened = File::OpenInput(rawFile.path());
    if (!reopened.ok()) return reopened.error();
    Writer out(*placed);
    if (base::Error err =
            WritePlacedAudio(*reopened, placement, channels, G711Silence(audioCodec), out)) {
      return err;
    }
    if (base::Error err = out.Finish()) return err;
    audioPath = placed->path();
  }
  return kmConvert({.video = videoFile.path(),
                    .videoCodec = codec,
                    .fps = fps,
                    .audio = audioPath,
                    .audioCodec = useAudio ? audioCodec : -1,
                    .sampleRate = rate,
                    .channels = channels,
                    .enhance = enhance,
                    .aspect = aspect,
                    .output = output,
                    .videoUs = placement.videoUs,
                    .tempDir = dir->path(),
                    .cancel = CancelFlag(),
                    .name = CurrentOutputName()});
}

}  // namespace converter::internal
