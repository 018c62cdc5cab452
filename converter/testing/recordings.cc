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

Bytes XMVideoTs(uint32_t timestamp, const Bytes& payload) {
  Bytes out = {0, 0, 1, 0xFC, 0x02, 0x19, 0x14, 0x0F};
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

// One frame or audio chunk of a timed recording: its time, and a video
// frame's data or a chunk's G.711 bytes.
struct TimedEvent {
  int64_t ms;
  bool video;
  bool key;
  Bytes data;
};

std::vector<TimedEvent> timedEvents(const Media& media, const TimedRecording& r) {
  constexpr int64_t kChunkMs = 40;
  constexpr int64_t kBeepMs = 100;
  std::vector<TimedEvent> events;
  for (const Stretch& s : r.stretches) {
    std::vector<TimedEvent> mine;
    if (s.fps > 0) {
      for (int64_t n = 0;; n++) {
        auto ms = s.fromMs + static_cast<int64_t>(std::llround(n * 1000.0 / s.fps));
        if (ms >= s.fromMs + s.lengthMs) break;
        const Frame& f = media.frames[static_cast<size_t>(n) % media.frames.size()];
        mine.push_back({ms, true, f.key, f.data});
      }
    }
    if (s.audio && !media.audio.empty()) {
      for (int64_t ms = s.fromMs - s.audioLeadMs; ms < s.fromMs + s.lengthMs; ms += kChunkMs) {
        Bytes chunk;
        for (int64_t i = 0; i < kChunkMs * 8; i++) {
          int64_t sample = ms * 8 + i;
          bool beep = false;
          for (int64_t m : r.markersMs)
            beep = beep || (sample >= m * 8 && sample < (m + kBeepMs) * 8);
          size_t at = static_cast<size_t>(sample) % media.audio.size();
          chunk.push_back(beep ? ((sample / 4) % 2 ? 0xAA : 0x2A) : media.audio[at]);
        }
        mine.push_back({ms, false, false, std::move(chunk)});
      }
    }
    std::stable_sort(mine.begin(), mine.end(), [](const TimedEvent& a, const TimedEvent& b) {
      return a.ms < b.ms || (a.ms == b.ms && a.video && !b.video);
    });
    for (auto& e : mine) events.push_back(std::move(e));
  }
  for (int64_t m : r.markersMs) {
    for (TimedEvent& e : events) {
      if (!e.video || e.ms < m) continue;
      e.data.insert(e.data.end(), {0, 0, 1, 0x0C});  // H.264 filler data
      e.data.insert(e.data.end(), kFlashBytes, 0xFF);
      e.data.push_back(0x80);
      break;
    }
  }
  return events;
}

}  // namespace

Bytes MakeTimedBV(const Media& media, const TimedRecording& recording) {
  BVHeaderFields h;
  h.videoCodec = media.codec == Codec::H265 ? 3 : 0;
  h.audioCodec = media.law == Law::ALaw ? 1 : 0;
  Bytes out = BVHeader(h);
  for (const TimedEvent& e : timedEvents(media, recording)) {
    uint8_t type = e.video ? (e.key ? 1 : 2) : 0;
    append(out, BVFrame(type, static_cast<uint64_t>(1000 + e.ms), e.data));
  }
  return out;
}

Bytes MakeTimedXMeye(const Media& media, const TimedRecording& recording) {
  Bytes out = {'2', '6', '4', 'D', 'V'};
  int64_t lastSecond = -1;
  for (const TimedEvent& e : timedEvents(media, recording)) {
    if (!e.video) {
      append(out, XMAudio(e.data));
      continue;
    }
    int64_t second = e.ms >= 0 ? e.ms / 1000 : (e.ms - 999) / 1000;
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
  append(out, Bytes{0, 0, 1, 0xBC});
  PutBE(out, map.size(), 2);
  append(out, map);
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
  Bytes out = tdvrHead(media, options);
  const size_t chunk = std::max<size_t>(1, options.audioChunk);
  for (const TDVRSpan& span : spans) {
    const auto frames = span.video && !media.frames.empty()
                            ? static_cast<size_t>(std::llround(span.seconds * media.fps))
                            : 0;
    const auto samples =
        span.audio && !media.audio.empty() ? static_cast<size_t>(span.seconds * kAudioRate) : 0;
    Bytes audio(samples);
    for (size_t i = 0; i < samples; i++) audio[i] = media.audio[i % media.audio.size()];
    std::vector<size_t> flashes;
    for (double m : span.marks) {
      flashes.push_back(static_cast<size_t>(std::llround(m * media.fps)));
      auto beep = static_cast<size_t>(std::llround(m * kAudioRate));
      for (size_t i = 0; i < kBeepSeconds * kAudioRate && beep + i < samples; i++) {
        bool high = (i / 4) % 2 != 0;
        audio[beep + i] = media.law == Law::ALaw ? (high ? 0xAA : 0x2A) : (high ? 0x80 : 0x00);
      }
    }
    const double start = span.at * kPsClock;
    auto ptsAt = [&](double seconds) {
      auto t = static_cast<int64_t>(std::llround(start + seconds * kPsClock));
      return static_cast<uint64_t>((t % int64_t(kPtsWrap) + int64_t(kPtsWrap)) % int64_t(kPtsWrap));
    };
    // Pictures and audio pieces in order of time, a picture before audio of
    // the same time.
    size_t k = 0, a = 0;
    while (k < frames || a < samples) {
      double pictureAt = static_cast<double>(k) / media.fps;
      double audioAt = static_cast<double>(a) / kAudioRate;
      if (k < frames && (a >= samples || pictureAt <= audioAt)) {
        Bytes picture = media.frames[k % media.frames.size()].data;
        if (std::find(flashes.begin(), flashes.end(), k) != flashes.end()) {
          // Filler data (H.264 type 12, H.265 type 38) that decoders skip.
          if (media.codec == Codec::H264) {
            picture.insert(picture.end(), {0, 0, 1, 0x0C});
          } else {
            picture.insert(picture.end(), {0, 0, 1, 0x4C, 0x01});
          }
          picture.insert(picture.end(), kFlashBytes, 0xFF);
          picture.push_back(0x80);
        }
        appendPicture(out, ptsAt(pictureAt), picture);
        k++;
      } else {
        size_t n = std::min(chunk, samples - a);
        append(out, PSPack((ptsAt(audioAt) + kPtsWrap - kScrLead) % kPtsWrap));
        append(out,
               PESPacket(0xC0, ptsAt(audioAt), Bytes(audio.begin() + a, audio.begin() + a + n)));
        a += n;
      }
    }
  }
  append(out, Bytes{0, 0, 1, 0xB9});  // program end code
  return out;
}

}  // namespace converter::testing
