// TDVR recordings: an MPEG program stream (ISO/IEC 13818-1) whose audio is
// raw G.711 in PES packets of stream 0xC0. Only those packets are read,
// found by their start code anywhere in the data:
//   0 00 00 01 C0; 4 packet length L (16-bit big-endian, bytes after it);
//   6 ten bytes of PES header, skipped whole; 16 payload, L - 10 bytes.
// The program stream itself goes to the media library as the video input.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/startcode.h"
#include "converter/g711_law.h"
#include "converter/readers.h"

namespace converter::internal {

namespace {

// Reads of 256 KiB: what is read is scanned and copied out while it is
// still in the processor's cache.
constexpr size_t kChunk = 256 << 10;
constexpr size_t kMaxTail = 65536;

// Position of the next 00 00 01 C0 at or after from, or len.
size_t findAudioPacket(const uint8_t* b, size_t from, size_t len) {
  size_t i = from + 3;
  while (i < len) {
    const void* hit = std::memchr(b + i, 0xC0, len - i);
    if (hit == nullptr) return len;
    i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - b);
    if (b[i - 1] == 1 && b[i - 2] == 0 && b[i - 3] == 0) return i - 3;
    i++;
  }
  return len;
}

size_t packetLength(const uint8_t* p) { return static_cast<size_t>(p[4] << 8 | p[5]); }

// An MPEG-2 PES header (ISO/IEC 13818-1, 2.4.3.6) is held whole up to its
// PTS in this many bytes from the start code.
constexpr size_t kPtsHeader = 14;

// The 33-bit PTS of the PES packet at p when its MPEG-2 header carries one;
// the header's first kPtsHeader bytes are there.
std::optional<int64_t> headerPts(const uint8_t* p) {
  if ((p[6] & 0xC0) != 0x80 || (p[7] & 0x80) == 0) return std::nullopt;
  return (int64_t{p[9]} & 0x0E) << 29 | int64_t{p[10]} << 22 | (int64_t{p[11]} & 0xFE) << 14 |
         int64_t{p[12]} << 7 | p[13] >> 1;
}

// Position of the next video PES start code (00 00 01 E0 to EF) at or
// after from, or len.
size_t findVideoPacket(const uint8_t* b, size_t from, size_t len) {
  if (from >= len) return len;
  const uint8_t* end = b + len;
  for (const uint8_t* p = b + from; (p = base::FindStartCode(p, end)) != end && end - p > 3; p++) {
    if ((p[3] & 0xF0) == 0xE0) return static_cast<size_t>(p - b);
  }
  return len;
}

// Notes the times of a recording (PsTimes) as the walk over it meets them.
// The walk notes the video packets up to the end of what it holds, ahead of
// the audio packets there, and each audio packet once it is whole; what it
// leaves behind (the audio taken, bytes without a start code) it does not
// come back to. So every picture lies after the audio noted before it.
class TimesNotes {
 public:
  // The video packet at p (its first videoHeadBytes there, avail in all).
  void Video(const uint8_t* p, size_t avail, uint64_t offset);
  // The audio packet at offset, whose payload of n bytes was just taken.
  void Audio(uint64_t offset, std::optional<int64_t> pts, size_t n);
  // The walk has left the bytes before offset behind: no audio packet
  // starts there.
  void AudioFrom(uint64_t offset);
  // The times noted, the last run with them.
  PsTimes Finish();

 private:
  void addPicture(const PsTimes::Picture& p);

  PsTimes t_;
  std::optional<int64_t> picturePts_;     // the last picture's
  std::optional<PsTimes::AudioRun> run_;  // the last run, still growing
  // The offsets of the pictures after the last audio packet, from
  // ahead_[aheadFrom_] on, in order. Of those before where the next audio
  // packet can start, only the last is kept: they tell the same. So no
  // more are held than pictures start in the bytes the walk holds.
  std::vector<uint64_t> ahead_;
  size_t aheadFrom_ = 0;
};

// What an extraction found: where the audio's bytes lie in the recording
// and how many there are, the error that ended it, and the recording's
// times that the walk met on the way.
struct Extraction {
  ByteRanges audio;
  int64_t written = 0;
  uint64_t walked = 0;  // the bytes of the file the walk read
  base::Error err;
  PsTimes times;
};

void TimesNotes::addPicture(const PsTimes::Picture& p) {
  t_.pictures.Add(p);
  picturePts_ = p.pts;
  ahead_.push_back(p.offset);
}

// A packet that follows its run sample after sample (or carries no PTS),
// with no picture between them, extends it.
void TimesNotes::Audio(uint64_t offset, std::optional<int64_t> pts, size_t n) {
  auto bytes = static_cast<int64_t>(n);
  // The first picture after the packet before.
  const bool between = aheadFrom_ < ahead_.size() && ahead_[aheadFrom_] < offset;
  while (aheadFrom_ < ahead_.size() && ahead_[aheadFrom_] <= offset) aheadFrom_++;
  if (run_ && !between &&
      (!pts || (run_->pts && std::llabs(*run_->pts + run_->bytes * kPsClock / kTdvrRate - *pts) <=
                                 kPsClock / 1000))) {
    run_->bytes += bytes;
    return;
  }
  if (run_) t_.audio.Add(*run_);
  run_ = PsTimes::AudioRun{offset, pts, bytes};
}

void TimesNotes::AudioFrom(uint64_t offset) {
  size_t keep = aheadFrom_;
  while (keep + 1 < ahead_.size() && ahead_[keep + 1] < offset) keep++;
  ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<std::ptrdiff_t>(keep));
  aheadFrom_ = 0;
}

PsTimes TimesNotes::Finish() {
  if (run_) t_.audio.Add(*run_);
  run_.reset();
  return std::move(t_);
}

// The bytes of a video PES packet's start that tell whether it begins a
// picture: its header up to the PTS, or up to the first bytes of its
// payload's first NAL unit when the packet holds them.
size_t videoHeadBytes(const uint8_t* p, size_t avail) {
  if (avail < 9) return kPtsHeader;
  const size_t packet = 6 + packetLength(p);
  const size_t head = 9 + p[8] + 7;
  return std::max(kPtsHeader, std::min(head, packet));
}

// True when the payload d[0, n) of a video PES packet begins an access unit:
// with an access unit delimiter, the first parameter set (an H.264 SPS, an
// H.265 VPS), or the first slice of a picture. The codec is learnt from the
// first parameter set or delimiter a payload begins with (0 while unknown,
// when nothing begins an access unit).
bool beginsAccessUnit(const uint8_t* d, size_t n, int& codec) {
  size_t i = 0;
  if (n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) {
    i = 4;
  } else if (n >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) {
    i = 3;
  } else {
    return false;  // the payload goes on with a unit begun before
  }
  if (i + 3 > n) return false;
  const uint8_t b = d[i];
  const int hevc = (b >> 1) & 0x3F;
  const int avc = b & 0x1F;
  if (codec == 0) {
    // An H.265 header's second byte is 1 in the base layer; an H.264 SPS or
    // delimiter decides the other way.
    if (hevc >= 32 && hevc <= 35 && d[i + 1] == 0x01) {
      codec = KM_FFMPEG_VIDEO_H265;
    } else if (b < 0x80 && (avc == 7 || avc == 9)) {
      codec = KM_FFMPEG_VIDEO_H264;
    }
  }
  if (codec == KM_FFMPEG_VIDEO_H265) {
    return hevc == 35 || hevc == 32 || (hevc <= 31 && (d[i + 2] & 0x80) != 0);
  }
  if (codec == KM_FFMPEG_VIDEO_H264) {
    return avc == 9 || avc == 7 || ((avc == 1 || avc == 5) && (d[i + 1] & 0x80) != 0);
  }
  return false;
}

// A PTS other than the last one starts a picture, and so does a packet
// without one, or with the same, whose payload begins an access unit (the
// media library reads every picture); other packets continue the picture
// before.
void TimesNotes::Video(const uint8_t* p, size_t avail, uint64_t offset) {
  t_.videoPackets++;
  std::optional<int64_t> pts = headerPts(p);
  const size_t payload = 9 + static_cast<size_t>(p[8]);
  const size_t end = std::min(avail, 6 + packetLength(p));
  const bool begins = payload < end && beginsAccessUnit(p + payload, end - payload, t_.codec);
  if (pts && picturePts_ != *pts) {
    addPicture({offset, *pts, true});
    return;
  }
  if (!begins) return;
  if (!picturePts_ && !pts) {
    addPicture({offset, 0, false});
    return;
  }
  addPicture({offset, pts.value_or(*picturePts_), pts.has_value()});
}

// Zeros at the end of a program stream beyond this are a recorder's
// preallocated tail, not packets: more than a packet holds.
constexpr uint64_t kZeroTail = 1 << 20;

Extraction extract(File& in) {
  Extraction x;
  // The payload of n bytes at offset, where it lies.
  auto write = [&](uint64_t offset, size_t n) {
    x.audio.Add(offset, n);
    x.written += static_cast<int64_t>(n);
  };
  auto fail = [&](base::Error err) {
    x.err = std::move(err);
    return std::move(x);
  };

  TimesNotes notes;
  Buffer pending(kMaxTail + 6 + kChunk);
  size_t videoFrom = 0;    // where the search for video packets goes on
  uint64_t zerosFrom = 0;  // where the zeros at the end of what was read begin
  // The audio packets whole in a read; what is left at the end: a packet
  // cut short by the end of the file gives the payload bytes that exist.
  auto walk = [&](const Chunk& c) -> base::Result<size_t> {
    uint8_t* const d = c.data;
    const size_t len = c.len;
    const uint64_t base = c.base;
    if (c.last) {
      // A preallocated tail of zeros is no part of the program stream.
      x.walked = base + len - zerosFrom >= kZeroTail ? zerosFrom : base + len;
      if (len < 6) return len;
      size_t b = 0;
      while (b + 6 <= len) {
        size_t start = findAudioPacket(d, b, len);
        if (start == len || len - start < 6) break;
        size_t end = std::min(start + 6 + packetLength(d + start), len);
        if (start + 16 < end) {
          write(base + start + 16, end - start - 16);
          std::optional<int64_t> pts;
          if (len - start >= kPtsHeader) pts = headerPts(d + start);
          notes.Audio(base + start, pts, end - start - 16);
        }
        b = end;
      }
      return len;
    }
    if (FirstNonZero(d + c.fresh, d + len) != d + len) {
      size_t i = len;
      while (d[i - 1] == 0) i--;
      zerosFrom = base + i;
    }
    // The video packets' headers, each once, when it is whole up to its PTS.
    for (size_t at = videoFrom;;) {
      at = findVideoPacket(d, at, len);
      if (at == len) {
        videoFrom = len > 3 ? len - 3 : 0;
        break;
      }
      if (len - at < videoHeadBytes(d + at, len - at)) {
        videoFrom = at;
        break;
      }
      notes.Video(d + at, len - at, base + at);
      at += 4;
    }
    size_t b = 0;
    bool waiting = false;  // pending holds the start of a packet still incomplete
    while (len - b >= 6) {
      size_t start = findAudioPacket(d, b, len);
      if (start == len) break;
      if (len - start < 6) {
        b = start;
        waiting = true;
        break;
      }
      size_t end = start + 6 + packetLength(d + start);
      if (end > len) {
        // Keep the packet from its start: trimming the carry-over to its
        // last 64 KiB could otherwise cut the start code off a long packet.
        b = start;
        waiting = true;
        break;
      }
      if (start + 16 < end) {
        write(base + start + 16, end - start - 16);
        notes.Audio(base + start, headerPts(d + start), end - start - 16);
      }
      b = end;
    }
    if (!waiting && len - b > kMaxTail) b = len - kMaxTail;
    return b;
  };
  ChunkScan options;
  options.chunk = kChunk;
  // A packet waiting holds its start code: only bytes that are no packet's
  // are zeros only.
  options.skipZeros = true;
  options.moved = [&](size_t consumed, bool skipped, uint64_t base) {
    videoFrom = skipped || videoFrom <= consumed ? 0 : videoFrom - consumed;
    notes.AudioFrom(base);
  };
  if (base::Error err = scanChunks(in, pending, options, walk)) return fail(std::move(err));
  x.times = notes.Finish();
  return x;
}

}  // namespace

namespace {

constexpr size_t kShortTailWindow = 256 << 10;
constexpr size_t kTailWindow = 8 << 20;

// The size of the program stream packet at p (start code included), or 0
// when its header is not all in [p, end) yet; nullopt when p holds no packet
// start.
std::optional<size_t> psPacketSize(const uint8_t* p, const uint8_t* end) {
  size_t avail = static_cast<size_t>(end - p);
  if (avail < 4) return 0;
  if (p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] < 0xB9) return std::nullopt;
  if (p[3] == 0xB9) return 4;  // program end
  if (p[3] == 0xBA) {          // pack header: MPEG-2, or the 12 bytes of MPEG-1
    if (avail < 5) return 0;
    if ((p[4] & 0xF0) == 0x20) return 12;
    if ((p[4] & 0xC0) != 0x40) return std::nullopt;
    if (avail < 14) return 0;
    return 14 + (p[13] & 7);
  }
  if (avail < 6) return 0;
  return 6 + static_cast<size_t>(p[4] << 8 | p[5]);
}

// The PTS of a video PES packet, when its header carries one and holds it
// whole in [p, end).
std::optional<uint64_t> pesPts(const uint8_t* p, const uint8_t* end) {
  if (end - p < 14 || (p[6] & 0xC0) != 0x80 || (p[7] & 0x80) == 0) return std::nullopt;
  return (uint64_t{p[9]} & 0x0E) << 29 | uint64_t{p[10]} << 22 | (uint64_t{p[11]} & 0xFE) << 14 |
         uint64_t{p[12]} << 7 | p[13] >> 1;
}

// Walks the packets from `from` on; the offset of the packet that runs past
// the end (end itself when the last one ends there), or nullopt when the
// bytes are no chain of packets.
std::optional<size_t> walkPackets(const uint8_t* b, size_t from, size_t n) {
  size_t at = from;
  while (at < n) {
    auto size = psPacketSize(b + at, b + n);
    if (!size) return std::nullopt;
    if (*size == 0 || at + *size > n) return at;
    at += *size;
  }
  return n;
}

// What the end of a program stream holds: whether its last packet is a
// video packet cut short, and if so where the picture it belongs to starts,
// and whether that start is certain (a change of PTS marks it) or only the
// first video packet of the bytes given. Nothing when the bytes hold no
// pack header from which the packets chain up to their end.
struct TailCut {
  bool videoCut = false;
  size_t start = 0;
  bool certain = false;
};

std::optional<TailCut> judgeTail(const uint8_t* b, size_t n) {
  const uint8_t* end = b + n;
  // The first pack header from which the packets chain up to the end (a
  // start code inside a payload does not). Bytes that are no program stream
  // end the search after a few tries.
  int tries = 0;
  for (size_t sync = 0; sync + 4 <= n && tries < 64; sync++) {
    if (b[sync] != 0 || b[sync + 1] != 0 || b[sync + 2] != 1 || b[sync + 3] != 0xBA) continue;
    tries++;
    auto last = walkPackets(b, sync, n);
    if (!last) continue;
    TailCut cut;
    cut.videoCut = *last < n && n - *last >= 4 && (b[*last + 3] & 0xF0) == 0xE0;
    if (!cut.videoCut) return cut;
    // The unfinished picture starts at the last video packet up to the cut
    // one whose PTS differs from the PTS before it: a PTS starts a picture,
    // and packets without one (or with the same) continue it. A cut packet
    // whose PTS is lost continues the picture before.
    bool any = false;
    std::optional<uint64_t> lastPts;
    for (size_t at = sync; at <= *last;) {
      size_t size = at < *last ? *psPacketSize(b + at, end) : n - at;
      if ((b[at + 3] & 0xF0) == 0xE0) {
        auto pts = pesPts(b + at, b + at + size);
        if (!any || (pts && pts != lastPts)) {
          cut.start = at;
          cut.certain = any;
        }
        any = true;
        if (pts) lastPts = pts;
      }
      at += size;
    }
    return cut;
  }
  return std::nullopt;
}

}  // namespace

namespace {

constexpr int64_t kPtsWrap = int64_t{1} << 33;
// The audio may start this far before or after the video for the library to
// place it by the program stream's own times; the engine places it beyond.
constexpr int64_t kLibraryLeadUs = 5'000'000;
// The placed audio's start may lie this far from where its first PTS puts
// it for the program stream's own times to be taken for it.
constexpr int64_t kOwnTimesLeadUs = 40'000;

// b - a on the 33-bit clock, the shorter way round.
int64_t clockStep(int64_t a, int64_t b) {
  int64_t d = (b - a) % kPtsWrap;
  if (d >= kPtsWrap / 2) d -= kPtsWrap;
  if (d < -kPtsWrap / 2) d += kPtsWrap;
  return d;
}

int64_t ticksToUs(int64_t ticks) {
  return static_cast<int64_t>(static_cast<__int128>(ticks) * 1'000'000 / kPsClock);
}

}  // namespace

TdvrPlacement tdvrPlacement(PsTimes times, uint64_t videoEnd) {
  // Both streams in file order, each packet's time made continuous from the
  // packet before it, of either stream. The times are given back as the
  // timeline grows.
  PsTimes::Pictures::Reader pictures = times.pictures.Consume();
  PsTimes::AudioRuns::Reader runs = times.audio.Consume();
  PsTimes::Picture picture;
  PsTimes::AudioRun run;
  auto nextPicture = [&] { return pictures.Next(picture) && picture.offset < videoEnd; };
  bool morePictures = nextPicture();
  bool moreAudio = runs.Next(run);
  Timeline line;
  bool any = false;
  bool distinct = true;  // every picture has a PTS of its own
  int64_t lastRaw = 0, lastT = 0, lastVideoT = 0;
  // The shortest and longest step between the pictures' own times.
  int64_t shortest = INT64_MAX, longest = INT64_MIN;
  std::optional<int64_t> firstVideo, firstAudio;
  while (morePictures || moreAudio) {
    bool video = !moreAudio || (morePictures && picture.offset < run.offset);
    std::optional<int64_t> raw = video ? picture.pts : run.pts;
    if (video && !picture.timed) raw.reset();
    if (raw) {
      lastT = any ? lastT + clockStep(lastRaw, *raw) : 0;
      lastRaw = *raw;
      any = true;
    }
    if (video) {
      // A picture without a PTS of its own shares the one before; the
      // timeline spreads such pictures up to the next.
      const bool own = raw && (!firstVideo || lastT != lastVideoT);
      distinct = distinct && own;
      if (own && firstVideo) {
        shortest = std::min(shortest, lastT - lastVideoT);
        longest = std::max(longest, lastT - lastVideoT);
      }
      if (own || !firstVideo) lastVideoT = lastT;
      line.AddVideo(ticksToUs(lastVideoT));
      if (!firstVideo) firstVideo = lastVideoT;
      morePictures = nextPicture();
      continue;
    }
    if (raw) {
      line.AddAudio(ticksToUs(lastT), run.bytes);
      if (!firstAudio) firstAudio = lastT;
    } else {
      line.AddUntimedAudio(run.bytes);
    }
    moreAudio = runs.Next(run);
  }
  TdvrPlacement out;
  out.placement = line.Place(static_cast<int>(kTdvrRate));
  const Placement& p = out.placement;
  // The library's own reading keeps each picture's recorded time: it gives
  // the placement only where those times step evenly too. A picture stamped
  // back (that smoothing put right) would have it take the clock as
  // restarted there, and every later picture late.
  bool evenSteps = shortest > longest ||
                   (2 * ticksToUs(shortest) >= p.stepUs && 2 * ticksToUs(longest) <= 3 * p.stepUs);
  int64_t before = 0;
  size_t n = 0;
  for (int64_t t : p.videoUs) {
    const int64_t d = t - before;
    evenSteps = evenSteps && (n++ == 0 || (2 * d >= p.stepUs && 2 * d <= 3 * p.stepUs));
    before = t;
  }
  bool audioAsRead = p.audio.InOrder();
  bool started = false;
  int64_t sound = 0;  // the placed audio's samples, from the first picture
  for (const AudioPiece& piece : p.audio) {
    if (started && (piece.silence > 0 || piece.skip > 0 || piece.adjust != 0)) audioAsRead = false;
    started = started || piece.take > 0;
    sound += piece.silence + piece.take + piece.adjust;
  }
  bool near = !firstVideo || !firstAudio ||
              std::llabs(ticksToUs(*firstAudio - *firstVideo)) <= kLibraryLeadUs;
  // Sound that goes on after the last picture's step keeps that picture on
  // screen to its end: the library does so by the frames' times, not by
  // its own reading.
  const int64_t soundUs = sound * 1'000'000 / kTdvrRate;
  const bool heldPast = !p.videoUs.empty() && soundUs > before + 2 * p.stepUs;
  // The placed audio starts where its first PTS says, as the library
  // would start it (the timeline moves a first burst stamped with its
  // arrival).
  int64_t lead = 0;
  for (const AudioPiece& piece : p.audio) {
    lead += piece.silence - piece.skip;
    if (piece.take > 0) break;
  }
  const bool asStamped = !firstVideo || !firstAudio ||
                         std::llabs(ToMicroseconds(lead, static_cast<int>(kTdvrRate)) -
                                    ticksToUs(*firstAudio - *firstVideo)) <= kOwnTimesLeadUs;
  out.steady =
      p.cuts == 0 && distinct && evenSteps && audioAsRead && near && asStamped && !heldPast;
  return out;
}

base::Result<ProgramStreamLength> wholeProgramStreamLength(File& file, uint64_t size) {
  ProgramStreamLength length;
  length.size = length.whole = size;
  // A short window decides most files; a wider one is read when the
  // unfinished picture may have started before it.
  Buffer buf;
  for (size_t window : {kShortTailWindow, kTailWindow}) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(length.size, window));
    uint64_t base = length.size - n;
    buf.Grow(n, 0);
    for (size_t got = 0; got < n;) {
      auto k = file.ReadAt(buf.data() + got, n - got, base + got);
      if (!k.ok()) return k.error();
      if (*k == 0) return length;  // shrank meanwhile: nothing to judge
      got += *k;
    }
    std::optional<TailCut> cut = judgeTail(buf.data(), n);
    if (cut && !cut->videoCut) return length;
    if (cut) length.whole = base + cut->start;
    if ((cut && cut->certain) || n == length.size) break;
  }
  return length;
}

base::Result<PsTimes> tdvrTimes(File& in) {
  Extraction x = extract(in);
  if (x.err) return x.err;
  return std::move(x.times);
}

base::Result<int64_t> extractMPEGPSAudio(File& in, const std::string& audioPath) {
  Extraction x = extract(in);
  if (x.err) return x.err;
  auto outFile = File::Open(audioPath, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!outFile.ok()) return outFile.error();
  RangeReader raw(in, &x.audio);
  Writer out(*outFile);
  if (base::Error err = WriteRecordedAudio(raw, x.audio.bytes(), out)) return err;
  if (base::Error err = out.Finish()) return err;
  return x.written;
}

namespace {

// The law that a program stream map (ISO/IEC 13818-1, 2.5.4) of length n
// at p gives the audio stream 0xC0: stream type 0x90 is A-law, 0x91 µ-law.
// Empty when the map is cut short, names the stream otherwise or not at
// all.
std::string mappedLaw(const uint8_t* p, size_t n) {
  size_t end = std::min(n, 6 + packetLength(p));
  if (end < 12) return {};
  size_t at = 10 + static_cast<size_t>(p[8] << 8 | p[9]);  // past the program's descriptors
  if (at + 2 > end) return {};
  size_t mapEnd = std::min(end, at + 2 + static_cast<size_t>(p[at] << 8 | p[at + 1]));
  for (at += 2; at + 4 <= mapEnd; at += 4 + static_cast<size_t>(p[at + 2] << 8 | p[at + 3])) {
    if (p[at + 1] != 0xC0) continue;
    if (p[at] == 0x90) return "pcm_alaw";
    if (p[at] == 0x91) return "pcm_mulaw";
    return {};
  }
  return {};
}

}  // namespace

std::string detectG711(File& in) {
  LawGuess guess;
  constexpr uint64_t kLimit = 4 << 20;
  std::string named;  // the law a program stream map gives
  ChunkScan options;
  options.chunk = 64 << 10;
  options.readErrorEnds = true;
  // The audio packets and program stream maps in order, in the first kLimit
  // bytes; a packet cut short waits for the next read, or gives what there
  // is at the end.
  auto scan = [&](const Chunk& c) -> base::Result<size_t> {
    const bool last = c.last || c.base + c.len >= kLimit;
    const size_t len = static_cast<size_t>(std::min<uint64_t>(c.len, kLimit - c.base));
    const uint8_t* d = c.data;
    size_t i = 0;
    for (; i + 4 <= len; i++) {
      if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1 || (d[i + 3] != 0xC0 && d[i + 3] != 0xBC)) {
        continue;
      }
      if (len - i < 6 || (i + 6 + packetLength(d + i) > len && !last)) break;
      size_t e = std::min(i + 6 + packetLength(d + i), len);
      if (d[i + 3] == 0xBC) {
        named = mappedLaw(d + i, len - i);
        if (!named.empty()) return kScanDone;
      } else if (e > i + 16) {
        guess.Add(d + i + 16, e - i - 16);
        if (guess.Full()) return kScanDone;
      }
      i = e - 1;
    }
    return last ? kScanDone : std::min(i, len);
  };
  // A read that fails ends the reading (what was read decides), and the
  // scan itself never fails.
  Buffer pending;
  (void)scanChunks(in, pending, options, scan);
  return named.empty() ? guess.Law() : named;
}

base::Error tdvrConvert(const Job& common) {
  auto in = OpenRecording(common);
  if (!in.ok()) return in.error();
  auto dir = TempDir::Create(Format::TDVR);
  if (!dir.ok()) return dir.error();
  // A recording that cannot be read says why. A camera without a
  // microphone records no audio packets (or empty ones): its video
  // converts alone.
  Extraction x = extract(*in);
  if (x.err) return x.err;
  if (x.written == 0 && x.times.videoPackets == 0) return base::Error("raw G.711 audio not found");
  const bool hasAudio = x.written != 0;
  int audioCodec = -1;
  if (hasAudio) {
    auto head = in->Share();
    if (!head.ok()) return head.error();
    audioCodec = detectG711(*head) == "pcm_mulaw" ? KM_FFMPEG_AUDIO_MULAW : KM_FFMPEG_AUDIO_ALAW;
  }
  // A recording cut inside a picture goes without it: the library copies
  // the video as it stands, and a damaged last picture would end the MP4.
  // The library reads the program stream up to there, where it lies: of
  // the file as walked, whatever has been added to it since.
  auto length = wholeProgramStreamLength(*in, x.walked);
  if (!length.ok()) return length.error();
  // One steady rate with both streams together: the library's own reading
  // of the program stream's times gives the same, byte for byte. Else the
  // engine places the audio on the recording's timeline and gives the
  // library every picture's time.
  TdvrPlacement placed = tdvrPlacement(std::move(x.times), length->whole);
  Streams streams;
  streams.dir = dir->path();
  streams.videoRanges.Add(0, length->whole);
  streams.rangesPattern = "video-*.mpg";
  streams.videoCodec = KM_FFMPEG_VIDEO_PROGRAM_STREAM;
  streams.hasAudio = hasAudio;
  streams.audioRanges = std::move(x.audio);
  streams.audioPattern = "audio.alaw";
  streams.audioCodec = audioCodec;
  streams.sampleRate = kTdvrRate;
  streams.channels = 1;
  streams.placeable = hasAudio;
  streams.fps = 25.0;
  streams.ownTimes = true;
  streams.ownTimesSteady = placed.steady;
  return ConvertPlaced(std::move(streams), std::move(placed.placement), common);
}

}  // namespace converter::internal
