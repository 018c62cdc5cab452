#include "converter/testing/recordings.h"

#include "base/fd.h"
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace converter::testing {

namespace {

// The fixtures' G.711 audio: 8000 one-byte samples a second.
constexpr double kAudioRate = 8000;
// NAL unit types (Table 7-1 of H.264 and of H.265): H.264 slices are 1 to 5,
// 5 the IDR picture's; H.265 picture units are 0 to 31, its random access
// points (IRAP) 16 to 23.
constexpr int kAvcIdr = 5;
constexpr int kHevcLastVcl = 31;
constexpr int kHevcFirstIrap = 16;
constexpr int kHevcLastIrap = 23;
// The program stream's clock: 90 kHz for PTS and SCR (ISO/IEC 13818-1).
constexpr uint64_t kPsClock = 90000;

// Position of the next 00 00 01 at or after `from`, or size.
size_t findStartCode(const Bytes& s, size_t from) {
  for (size_t i = from; i + 3 <= s.size(); i++) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return i;
  }
  return s.size();
}

void append(Bytes& out, const Bytes& part) { out.insert(out.end(), part.begin(), part.end()); }

// The audio bytes that belong with video frame k.
Bytes audioForFrame(const Media& media, size_t k) {
  if (media.audio.empty() || media.fps <= 0) return {};
  size_t from = static_cast<size_t>(std::llround(k * kAudioRate / media.fps));
  size_t to = static_cast<size_t>(std::llround((k + 1) * kAudioRate / media.fps));
  from = std::min(from, media.audio.size());
  to = std::min(to, media.audio.size());
  return Bytes(media.audio.begin() + from, media.audio.begin() + to);
}

// Splits bytes into pieces of at most `chunk` bytes (chunk 0: one piece).
std::vector<Bytes> chunks(const Bytes& data, size_t chunk) {
  std::vector<Bytes> out;
  if (chunk == 0) chunk = data.size() ? data.size() : 1;
  for (size_t i = 0; i < data.size(); i += chunk) {
    size_t n = std::min(chunk, data.size() - i);
    out.emplace_back(data.begin() + i, data.begin() + i + n);
  }
  return out;
}

}  // namespace

std::string TestdataPath(std::string_view name) {
  return std::string(KM_CONVERTER_TESTDATA) + "/" + std::string(name);
}

base::Result<Bytes> ReadFile(const std::string& path) {
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::OsError("open", path, errno);
  Bytes out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::OsError("read", path, errno);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

base::Error WriteFile(const std::string& path, const Bytes& data) {
  return base::WriteFile(path,
                         std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::vector<Frame> SplitAccessUnits(const Bytes& stream, Codec codec) {
  std::vector<Frame> frames;
  Frame current;
  size_t i = findStartCode(stream, 0);
  while (i < stream.size()) {
    // Take a leading zero of a four-byte start code with the NAL unit.
    size_t begin = (i > 0 && stream[i - 1] == 0) ? i - 1 : i;
    size_t next = findStartCode(stream, i + 3);
    size_t end = next;
    if (next < stream.size() && stream[next - 1] == 0) end = next - 1;
    if (i + 3 >= stream.size()) break;
    uint8_t header = stream[i + 3];
    bool vcl, key;
    if (codec == Codec::H264) {
      int type = header & 0x1F;
      vcl = type >= 1 && type <= kAvcIdr;
      key = type == kAvcIdr;
    } else {
      int type = (header >> 1) & 0x3F;
      vcl = type <= kHevcLastVcl;
      key = type >= kHevcFirstIrap && type <= kHevcLastIrap;
    }
    current.data.insert(current.data.end(), stream.begin() + begin, stream.begin() + end);
    if (vcl) {
      current.key = key;
      frames.push_back(std::move(current));
      current = Frame{};
    }
    i = next;
  }
  return frames;
}

base::Result<Media> LoadMediaFrom(const std::string& videoPath, const std::string& audioPath,
                                  Codec codec, Law law, double fps, int repeat) {
  auto video = ReadFile(videoPath);
  if (!video.ok()) return video.error();
  auto audio = ReadFile(audioPath);
  if (!audio.ok()) return audio.error();
  Media media;
  media.codec = codec;
  media.law = law;
  media.fps = fps;
  std::vector<Frame> frames = SplitAccessUnits(*video, codec);
  if (frames.empty()) return base::Errorf("no access units in %s", videoPath.c_str());
  for (int r = 0; r < repeat; r++) {
    media.frames.insert(media.frames.end(), frames.begin(), frames.end());
    append(media.audio, *audio);
  }
  return media;
}

base::Result<Media> LoadMedia(Codec codec, Law law, int repeat) {
  return LoadMediaFrom(TestdataPath(codec == Codec::H264 ? "testsrc.h264" : "testsrc.h265"),
                       TestdataPath(law == Law::ALaw ? "sine.alaw" : "sine.ulaw"), codec, law, 25,
                       repeat);
}

Bytes VideoStream(const Media& media) {
  Bytes out;
  for (const Frame& f : media.frames) append(out, f.data);
  return out;
}

void PutLE(Bytes& out, uint64_t value, int size) {
  for (int i = 0; i < size; i++) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutBE(Bytes& out, uint64_t value, int size) {
  for (int i = size - 1; i >= 0; i--) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) append(out, p);
  return out;
}

// ---- BV ----

Bytes BVHeader(const BVHeaderFields& h) {
  Bytes out;
  PutLE(out, h.magic, 4);
  out.insert(out.end(), 3, 0);
  out.push_back(h.mask);
  out.insert(out.end(), 8, 0);
  PutLE(out, static_cast<uint32_t>(h.videoCodec), 4);
  out.insert(out.end(), 8, 0);
  PutLE(out, static_cast<uint32_t>(h.audioCodec), 4);
  PutLE(out, static_cast<uint32_t>(h.sampleRate), 4);
  PutLE(out, static_cast<uint32_t>(h.stereo), 4);
  out.insert(out.end(), 24, 0);
  return out;
}

Bytes BVFrame(uint8_t type, uint64_t timestampMs, const Bytes& payload) {
  Bytes out = {0x10, 0x11, 0x15, type};
  PutLE(out, payload.size(), 4);
  PutLE(out, timestampMs, 8);
  out.insert(out.end(), 8, 0);
  append(out, payload);
  return out;
}

namespace {

// Both streams on their own clocks, merged in the order of time.
void appendBVByTime(Bytes& out, const Media& media, const BVOptions& options) {
  const auto audioStart = static_cast<int64_t>(options.firstTimestampMs) + options.audioStartMs;
  std::vector<Bytes> audio = chunks(media.audio, options.audioChunk);
  size_t k = 0, j = 0, audioBytes = 0;
  while (k < media.frames.size() || j < audio.size()) {
    int64_t videoTs =
        static_cast<int64_t>(options.firstTimestampMs) + std::llround(k * 1000.0 / media.fps);
    int64_t audioTs = audioStart + std::llround(audioBytes * 1000.0 / kAudioRate);
    bool takeVideo = k < media.frames.size() && (j >= audio.size() || videoTs <= audioTs);
    if (takeVideo) {
      if (options.video) {
        append(out, BVFrame(media.frames[k].key ? 1 : 2, static_cast<uint64_t>(videoTs),
                            media.frames[k].data));
      }
      k++;
    } else {
      if (options.audio) append(out, BVFrame(0, static_cast<uint64_t>(audioTs), audio[j]));
      audioBytes += audio[j].size();
      j++;
    }
  }
}

}  // namespace

Bytes MakeBV(const Media& media, const BVOptions& options) {
  BVHeaderFields h;
  h.mask = static_cast<uint8_t>((options.video ? 1 : 0) | (options.audio ? 2 : 0));
  h.videoCodec = media.codec == Codec::H265 ? 3 : 0;
  h.audioCodec = options.audioCodec >= 0 ? options.audioCodec : (media.law == Law::ALaw ? 1 : 0);
  Bytes out = BVHeader(h);
  if (options.audioStartMs != 0) {
    appendBVByTime(out, media, options);
    return out;
  }
  for (size_t k = 0; k < media.frames.size(); k++) {
    uint64_t ts =
        options.firstTimestampMs + static_cast<uint64_t>(std::llround(k * 1000.0 / media.fps));
    if (options.video) append(out, BVFrame(media.frames[k].key ? 1 : 2, ts, media.frames[k].data));
    if (options.audio) {
      for (const Bytes& a : chunks(audioForFrame(media, k), options.audioChunk)) {
        append(out, BVFrame(0, ts, a));
      }
    }
  }
  return out;
}

// ---- XMeye ----

Bytes XMInfo(uint32_t timestamp) {
  Bytes out = {0, 0, 1, 0xF9, 0, 0, 0, 0};
  PutLE(out, timestamp, 4);
  out.insert(out.end(), 12, 0);
  return out;
}

Bytes XMAudio(const Bytes& payload) {
  Bytes out = {0, 0, 1, 0xFA, 0x0E, 0x02};
  PutLE(out, payload.size(), 2);
  append(out, payload);
  return out;
}

Bytes XMVideoTs(uint32_t timestamp, const Bytes& payload, uint8_t fps) {
  Bytes out = {0, 0, 1, 0xFC, 0x02, fps, 0x14, 0x0F};
  PutLE(out, timestamp, 4);
  PutLE(out, payload.size(), 4);
  append(out, payload);
  return out;
}

Bytes XMVideo(const Bytes& payload) {
  Bytes out = {0, 0, 1, 0xFD};
  PutLE(out, payload.size(), 4);
  append(out, payload);
  return out;
}

size_t KeepFramesOf(Media& media, int seconds, const std::vector<int>& framesPerSecond) {
  size_t frames = 0;
  for (int s = 0; s < seconds; s++) frames += framesPerSecond[size_t(s) % framesPerSecond.size()];
  media.frames.resize(frames);
  return frames;
}

Bytes MakeXMeye(const Media& media, const XMeyeOptions& options) {
  Bytes out = options.prefix;
  // Each frame's second, and with a pattern of frames per second its time
  // (frame i of a second of c frames at i / c into it), one more for the end.
  const std::vector<int>& pattern = options.framesPerSecond;
  std::vector<int64_t> seconds;
  std::vector<double> times;
  for (int64_t second = 0; !pattern.empty() && times.size() <= media.frames.size(); second++) {
    int c = pattern[static_cast<size_t>(second) % pattern.size()];
    for (int i = 0; i < c; i++) {
      seconds.push_back(second);
      times.push_back(static_cast<double>(second) + static_cast<double>(i) / c);
    }
  }
  int64_t lastSecond = -1;
  for (size_t k = 0; k < media.frames.size(); k++) {
    auto second = pattern.empty() ? static_cast<int64_t>(std::floor(k / media.fps)) : seconds[k];
    auto ts = static_cast<uint32_t>(options.firstTimestamp + second);
    bool newSecond = second != lastSecond;
    if (newSecond && options.infoPackets) append(out, XMInfo(ts));
    bool stamped = media.frames[k].key || (newSecond && !options.timestampsAtKeyFramesOnly);
    if (stamped) {
      append(out, XMVideoTs(ts, media.frames[k].data));
    } else {
      append(out, XMVideo(media.frames[k].data));
    }
    lastSecond = second;
    Bytes audio;
    if (pattern.empty()) {
      audio = audioForFrame(media, k);
    } else {
      size_t from = std::min<size_t>(std::llround(times[k] * kAudioRate), media.audio.size());
      size_t to = std::min<size_t>(std::llround(times[k + 1] * kAudioRate), media.audio.size());
      audio.assign(media.audio.begin() + from, media.audio.begin() + to);
    }
    for (const Bytes& a : chunks(audio, options.audioChunk)) append(out, XMAudio(a));
  }
  return out;
}

// ---- Recordings on the recorder's clock ----

namespace {

// A stretch of timed content on a writer's clock: pictures at a rate and
// G.711 sound, with the markers that tests find again.
struct timedSpan {
  double startTicks = 0;  // where the stretch's pictures start, on the writer's clock
  double seconds = 0;     // its length
  double fps = 0;         // pictures a second; 0: none
  bool audio = true;
  double audioLead = 0;       // seconds of sound before the start
  std::vector<double> marks;  // seconds after the start
};

// One picture or piece of sound, at its time on the writer's clock.
struct timedUnit {
  int64_t ticks;
  bool video;
  bool key;
  Bytes data;
};

// The content of timed recordings, one stretch after the other and within
// each in order of time, a picture before sound of the same time. A
// stretch's pictures are media's frames taken in turn from the first (a key
// frame), the last one before its end included; its sound is media's audio
// taken in turn from the start of the lead, in pieces of `chunk` bytes (the
// last may be shorter). At each mark the first picture at or after it is a
// flash (a filler unit makes it larger than kFlashBytes, and decoders skip
// it) and the sound from the mark on for kBeepSeconds a beep (a full-scale
// square wave), where the stretch has pictures or sound there. Times are
// rounded to the writer's clock of ticksPerSecond.
// The faults move the stamps and the file order as TimingFaults says.
std::vector<timedUnit> timedContent(const Media& media, const std::vector<timedSpan>& spans,
                                    double ticksPerSecond, size_t chunk,
                                    const TimingFaults& faults = {}) {
  constexpr double kEpsilon = 1e-9;
  // Deterministic spread in [-ms, ms] milliseconds, in seconds.
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto jitter = [&](int64_t ms) {
    if (ms <= 0) return 0.0;
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    auto r = static_cast<int64_t>((seed >> 33) % static_cast<uint64_t>(2 * ms + 1)) - ms;
    return static_cast<double>(r) / 1000;
  };
  const double audioRate = kAudioRate * (1 + faults.audioClockFast);
  const double lag = static_cast<double>(faults.audioLagMs) / 1000;
  const double burst = static_cast<double>(faults.audioBurstMs) / 1000;
  // Where the audio of a time is written and, with burstStamps, stamped:
  // at its time, or at the end of its burst.
  auto arrival = [&](double t) {
    return burst > 0 ? (std::floor(t / burst + kEpsilon) + 1) * burst : t;
  };
  const double audioShift = static_cast<double>(faults.audioClockOffsetMs) / 1000;
  size_t pictures = 0;
  std::vector<timedUnit> units;
  for (const timedSpan& span : spans) {
    const auto frames = span.fps > 0 && !media.frames.empty()
                            ? static_cast<size_t>(std::ceil(span.seconds * span.fps - kEpsilon))
                            : 0;
    const auto samples = span.audio && !media.audio.empty()
                             ? static_cast<size_t>((span.seconds + span.audioLead) * audioRate)
                             : 0;
    Bytes audio(samples);
    for (size_t i = 0; i < samples; i++) audio[i] = media.audio[i % media.audio.size()];
    std::vector<size_t> flashes;
    for (double m : span.marks) {
      if (frames > 0) flashes.push_back(static_cast<size_t>(std::ceil(m * span.fps - kEpsilon)));
      if (m + span.audioLead < 0) continue;
      auto beep = static_cast<size_t>(std::llround((m + span.audioLead) * audioRate));
      for (size_t i = 0; i < kBeepSeconds * kAudioRate && beep + i < samples; i++) {
        bool high = (i / 4) % 2 != 0;
        audio[beep + i] = media.law == Law::ALaw ? (high ? 0xAA : 0x2A) : (high ? 0x80 : 0x00);
      }
    }
    auto ticksAt = [&](double seconds) {
      return static_cast<int64_t>(std::llround(span.startTicks + seconds * ticksPerSecond));
    };
    size_t k = 0, a = 0;
    while (k < frames || a < samples) {
      const double pictureTime = static_cast<double>(k) / span.fps;
      const double audioTime = static_cast<double>(a) / audioRate - span.audioLead;
      if (k < frames && (a >= samples || pictureTime <= arrival(audioTime) + lag + kEpsilon)) {
        const Frame& f = media.frames[k % media.frames.size()];
        pictures++;
        double back =
            faults.videoBackEvery > 0 && pictures % static_cast<size_t>(faults.videoBackEvery) == 0
                ? static_cast<double>(faults.videoBackMs) / 1000
                : 0;
        int64_t pictureAt = ticksAt(pictureTime + jitter(faults.videoJitterMs) - back);
        timedUnit picture{pictureAt, true, f.key, f.data};
        if (std::find(flashes.begin(), flashes.end(), k) != flashes.end()) {
          // Filler data (H.264 type 12, H.265 type 38).
          if (media.codec == Codec::H264) {
            picture.data.insert(picture.data.end(), {0, 0, 1, 0x0C});
          } else {
            picture.data.insert(picture.data.end(), {0, 0, 1, 0x4C, 0x01});
          }
          picture.data.insert(picture.data.end(), kFlashBytes, 0xFF);
          picture.data.push_back(0x80);
        }
        units.push_back(std::move(picture));
        k++;
      } else {
        size_t n = std::min(chunk, samples - a);
        if (faults.burstChunks && burst > 0) {
          const double end = arrival(audioTime) + span.audioLead;
          n = std::min(samples - a, static_cast<size_t>(std::llround(end * audioRate)) - a);
        }
        const double stamped = faults.burstStamps ? arrival(audioTime) : audioTime;
        int64_t audioAt = ticksAt(stamped + audioShift + jitter(faults.audioJitterMs));
        units.push_back({audioAt, false, false, Bytes(audio.begin() + a, audio.begin() + a + n)});
        a += n;
      }
    }
  }
  if (faults.burstShuffled) {
    // Each run of chunks written together: its first third moved to its end.
    for (size_t i = 0; i < units.size();) {
      size_t end = i;
      while (end < units.size() && !units[end].video) end++;
      if (end - i >= 3) {
        std::rotate(units.begin() + static_cast<std::ptrdiff_t>(i),
                    units.begin() + static_cast<std::ptrdiff_t>(i + (end - i) / 3),
                    units.begin() + static_cast<std::ptrdiff_t>(end));
      }
      i = end + 1;
    }
  }
  return units;
}

// The stretches of a recording in milliseconds, in 40 ms pieces of sound;
// each marker goes with the stretch whose pictures' time holds it.
std::vector<timedUnit> timedContent(const Media& media, const TimedRecording& r) {
  constexpr size_t kChunk = 320;
  std::vector<timedSpan> spans;
  for (const Stretch& s : r.stretches) {
    timedSpan span;
    span.startTicks = static_cast<double>(s.fromMs);
    span.seconds = static_cast<double>(s.lengthMs) / 1000;
    span.fps = s.fps;
    span.audio = s.audio;
    span.audioLead = static_cast<double>(s.audioLeadMs) / 1000;
    spans.push_back(std::move(span));
  }
  for (int64_t m : r.markersMs) {
    for (size_t i = 0; i < spans.size(); i++) {
      const Stretch& s = r.stretches[i];
      if (m < s.fromMs || m >= s.fromMs + s.lengthMs) continue;
      spans[i].marks.push_back(static_cast<double>(m - s.fromMs) / 1000);
      break;
    }
  }
  return timedContent(media, spans, 1000, kChunk, r.faults);
}

}  // namespace

Bytes MakeTimedBV(const Media& media, const TimedRecording& recording) {
  BVHeaderFields h;
  h.videoCodec = media.codec == Codec::H265 ? 3 : 0;
  h.audioCodec = media.law == Law::ALaw ? 1 : 0;
  Bytes out = BVHeader(h);
  for (const timedUnit& e : timedContent(media, recording)) {
    uint8_t type = e.video ? (e.key ? 1 : 2) : 0;
    uint64_t ms = static_cast<uint64_t>(1000 + e.ticks);
    if (recording.faults.wrap32AfterMs > 0) {
      ms = (ms + (uint64_t{1} << 32) - 1000 -
            static_cast<uint64_t>(recording.faults.wrap32AfterMs)) %
           (uint64_t{1} << 32);
    }
    append(out, BVFrame(type, ms, e.data));
  }
  return out;
}

Bytes MakeTimedXMeye(const Media& media, const TimedRecording& recording) {
  Bytes out = {'2', '6', '4', 'D', 'V'};
  int64_t lastSecond = -1;
  for (const timedUnit& e : timedContent(media, recording)) {
    if (!e.video) {
      append(out, XMAudio(e.data));
      continue;
    }
    int64_t second = e.ticks >= 0 ? e.ticks / 1000 : (e.ticks - 999) / 1000;
    if (e.key || second != lastSecond) {
      append(out, XMVideoTs(static_cast<uint32_t>(100 + second), e.data));
    } else {
      append(out, XMVideo(e.data));
    }
    lastSecond = second;
  }
  return out;
}

// ---- TDVR (MPEG-2 program stream, ISO/IEC 13818-1) ----

Bytes PSPack(uint64_t scr) {
  Bytes out = {0, 0, 1, 0xBA};
  out.push_back(static_cast<uint8_t>(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03)));
  out.push_back(static_cast<uint8_t>(scr >> 20));
  out.push_back(static_cast<uint8_t>(((scr >> 12) & 0xF8) | 0x04 | ((scr >> 13) & 0x03)));
  out.push_back(static_cast<uint8_t>(scr >> 5));
  out.push_back(static_cast<uint8_t>(((scr << 3) & 0xF8) | 0x04));  // SCR extension 0
  out.push_back(0x01);
  const uint32_t muxRate = 0x1FFFF;  // in 50 bytes/s units
  out.push_back(static_cast<uint8_t>(muxRate >> 14));
  out.push_back(static_cast<uint8_t>(muxRate >> 6));
  out.push_back(static_cast<uint8_t>(((muxRate << 2) & 0xFC) | 0x03));
  out.push_back(0xF8);  // no stuffing
  return out;
}

Bytes PESPacket(uint8_t streamId, uint64_t pts, const Bytes& payload) {
  bool audio = streamId >= 0xC0 && streamId <= 0xDF;
  Bytes header = {0x81, 0x80, static_cast<uint8_t>(audio ? 7 : 5)};
  header.push_back(static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)));
  header.push_back(static_cast<uint8_t>(pts >> 22));
  header.push_back(static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1));
  header.push_back(static_cast<uint8_t>(pts >> 7));
  header.push_back(static_cast<uint8_t>(((pts << 1) & 0xFE) | 1));
  if (audio) header.insert(header.end(), 2, 0xFF);
  Bytes out = {0, 0, 1, streamId};
  PutBE(out, header.size() + payload.size(), 2);
  append(out, header);
  append(out, payload);
  return out;
}

namespace {

// A video PES packet whose MPEG-2 header carries no PTS.
Bytes PESPacketWithoutPts(uint8_t streamId, const Bytes& payload) {
  Bytes out = {0, 0, 1, streamId};
  PutBE(out, 3 + payload.size(), 2);
  append(out, Bytes{0x81, 0x00, 0x00});
  append(out, payload);
  return out;
}

// Pack header, program stream map and the padding packet with the marker.
Bytes tdvrHead(const Media& media, const TDVROptions& options) {
  Bytes out = PSPack(0);
  // Program stream map: two streams, no descriptors; the CRC is not checked
  // by readers of this format and is left zero.
  Bytes map = {0xE0, 0xFF, 0x00, 0x00, 0x00, 0x08};
  map.push_back(media.codec == Codec::H264 ? 0x1B : 0x24);
  map.insert(map.end(), {0xE0, 0x00, 0x00});
  map.push_back(media.law == Law::ALaw ? 0x90 : 0x91);
  map.insert(map.end(), {0xC0, 0x00, 0x00});
  map.insert(map.end(), 4, 0);
  if (options.streamMap) {
    append(out, Bytes{0, 0, 1, 0xBC});
    PutBE(out, map.size(), 2);
    append(out, map);
  }
  // A padding packet carries the recorder's marker.
  size_t start = out.size();
  size_t dataStart = start + 6;
  size_t dataLen = std::max<size_t>(options.markerOffset + 4 + 16, dataStart) - dataStart;
  Bytes padding(dataLen, 0xFF);
  if (options.markerOffset >= dataStart) {
    std::memcpy(padding.data() + (options.markerOffset - dataStart), "TDST", 4);
  }
  append(out, Bytes{0, 0, 1, 0xBE});
  PutBE(out, padding.size(), 2);
  append(out, padding);
  return out;
}

// A PES packet's 16-bit length counts its header (8 bytes with a PTS).
constexpr size_t kMaxVideoPayload = 65535 - 8;
// Each pack's clock reference is 40 ms ahead of the packets after it.
constexpr uint64_t kScrLead = kPsClock / 25;
constexpr uint64_t kPtsWrap = uint64_t{1} << 33;

// A pack, then the picture's video PES packets.
void appendPicture(Bytes& out, uint64_t pts, const Bytes& picture) {
  append(out, PSPack((pts + kPtsWrap - kScrLead) % kPtsWrap));
  for (const Bytes& piece : chunks(picture, kMaxVideoPayload)) {
    append(out, PESPacket(0xE0, pts, piece));
  }
}

}  // namespace

Bytes MakeTDVR(const Media& media, const TDVROptions& options) {
  Bytes out = tdvrHead(media, options);
  // Presentation starts a second in.
  const uint64_t firstPts = kPsClock;
  for (size_t k = 0; k < media.frames.size(); k++) {
    uint64_t pts = firstPts + static_cast<uint64_t>(std::llround(k * double(kPsClock) / media.fps));
    appendPicture(out, pts, media.frames[k].data);
    uint64_t audioPts = pts;
    for (const Bytes& a : chunks(audioForFrame(media, k), options.audioChunk)) {
      append(out, PESPacket(0xC0, audioPts, a));
      audioPts += a.size() * kPsClock / static_cast<uint64_t>(kAudioRate);
    }
  }
  append(out, Bytes{0, 0, 1, 0xB9});  // program end code
  return out;
}

Bytes MakeTDVRSpans(const Media& media, const std::vector<TDVRSpan>& spans,
                    const TDVROptions& options) {
  std::vector<timedSpan> timed;
  for (const TDVRSpan& span : spans) {
    timedSpan t;
    t.startTicks = span.at * kPsClock;
    t.seconds = span.seconds;
    t.fps = span.video ? media.fps : 0;
    t.audio = span.audio;
    t.marks = span.marks;
    timed.push_back(std::move(t));
  }
  // The recorder's clock is the program stream's, taken modulo its 33 bits.
  auto wrap = [](int64_t t) {
    return static_cast<uint64_t>((t % int64_t(kPtsWrap) + int64_t(kPtsWrap)) % int64_t(kPtsWrap));
  };
  Bytes out = tdvrHead(media, options);
  const TimingFaults& faults = options.faults;
  size_t picture = 0;
  uint64_t groupPts = 0;
  for (const timedUnit& u :
       timedContent(media, timed, kPsClock, std::max<size_t>(1, options.audioChunk), faults)) {
    if (u.video) {
      const size_t group = static_cast<size_t>(std::max(1, faults.ptsGroup));
      const size_t every = static_cast<size_t>(std::max(1, faults.ptsEvery));
      if (picture % group == 0) groupPts = wrap(u.ticks);
      if (picture % every == 0) {
        appendPicture(out, groupPts, u.data);
      } else {
        append(out, PSPack((wrap(u.ticks) + kPtsWrap - kScrLead) % kPtsWrap));
        for (const Bytes& piece : chunks(u.data, kMaxVideoPayload)) {
          append(out, PESPacketWithoutPts(0xE0, piece));
        }
      }
      picture++;
    } else {
      append(out, PSPack((wrap(u.ticks) + kPtsWrap - kScrLead) % kPtsWrap));
      append(out, PESPacket(0xC0, wrap(u.ticks), u.data));
    }
  }
  append(out, Bytes{0, 0, 1, 0xB9});  // program end code
  return out;
}

uint8_t EncodeG711(Law law, int sample) {
  sample = std::clamp(sample, -32768, 32767);
  if (law == Law::ALaw) {
    // 13-bit magnitude; segment 0 holds 0 to 31 in steps of 2, segment s
    // the range [16 << s, 32 << s) in 16 steps. Sign bit set: positive.
    int magnitude = (sample >= 0 ? sample : -sample - 1) >> 3;
    int segment = 0;
    while (segment < 7 && magnitude >= (32 << segment)) segment++;
    int mantissa = (segment == 0 ? magnitude >> 1 : magnitude >> segment) & 15;
    return static_cast<uint8_t>(((sample >= 0 ? 0x80 : 0) | segment << 4 | mantissa) ^ 0x55);
  }
  // Magnitude biased by 132, segment s the range [128 << s, 256 << s); all
  // bits inverted, sign bit set (before the inversion): negative.
  int magnitude = std::min(sample >= 0 ? sample : -sample, 32635) + 0x84;
  int segment = 0;
  while (segment < 7 && magnitude >= (256 << segment)) segment++;
  int mantissa = (magnitude >> (segment + 3)) & 15;
  return static_cast<uint8_t>(~((sample < 0 ? 0x80 : 0) | segment << 4 | mantissa));
}

}  // namespace converter::testing
