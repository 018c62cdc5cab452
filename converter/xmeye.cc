// XMeye recordings: the recorder's packet stream. Each packet starts with
// 00 00 01 and a type byte; numbers are little-endian:
//   F9 information, 24 bytes, timestamp at 8
//   FA audio, 8-byte header, 16-bit length at 6, G.711 payload
//   FC video, 16-byte header, frames a second at 5, timestamp at 8,
//      32-bit length at 12
//   FD video, 8-byte header, 32-bit length at 4
// Anything between packets is skipped. Nothing is written before the first
// complete FC packet, which is where the video can start decoding. In a
// recording whose packets follow each other, one whose length runs into
// bytes that start no packet was broken by damage: it is left out, and so
// are the pictures after it up to the next key frame.
// The timestamps (F9, FC) are a count of seconds, or a calendar date and
// time packed in their bits, which the stamps themselves tell (xmSeconds).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "base/path.h"
#include "base/startcode.h"
#include "converter/readers.h"
#include "converter/timing.h"

namespace converter::internal {

namespace {

// Reads of 256 KiB: what is read is scanned and written out while it is
// still in the processor's cache, the video straight from the read buffer.
constexpr size_t kChunk = 256 << 10;
constexpr size_t kMaxTail = 65536;
// The longest run of zeros after a packet followed to its end to tell fill
// between packets from damage inside one; a longer one is taken as fill.
constexpr size_t kMaxZeroRun = 16 << 20;

// The recorders' audio: G.711 A-law, 8000 one-byte samples a second.
constexpr int kXMSampleRate = 8000;

// The single rate is kept as long as it puts every frame within this of its
// time: the rate vote is taken when it is within a tenth of a second over
// the whole file.
constexpr int64_t kXMSteadyUs = 100'000;

// Position of the next 00 00 01 at or after from, or len.
size_t findStartCode(const uint8_t* b, size_t from, size_t len) {
  return from >= len ? len : static_cast<size_t>(base::FindStartCode(b + from, b + len) - b);
}

// The splitter's state for one file.
struct XMScanner {
  XMScanner(ByteRanges& v, ByteRanges& a, Timeline& t) : video(v), audio(a), timeline(t) {}

  ByteRanges& video;  // the video packets' payloads
  ByteRanges& audio;  // the audio packets' payloads
  // The packets in file order, the frames to be given their times once the
  // whole file's timestamps are known.
  Timeline& timeline;
  uint64_t at = 0;       // the file offset of the buffer scan is given
  bool info = false;     // an F9 packet was seen: only F9 timestamps count
  bool started = false;  // a complete FC packet was seen
  int64_t current = 0;   // timestamp of the current run, 0 = none yet
  int64_t counter = 0;   // video packets since current
  std::vector<double> samples;
  std::vector<XMTimePoint> points;
  int64_t videoCount = 0;
  int64_t audioCount = 0;
  int64_t audioBytes = 0;
  int headerRate = 0;  // the first FC header's frames a second; 0: none
  // Damage: a recording whose packets lie one after the other shows a
  // packet whose declared length runs into bytes that start no packet as
  // overrun by damage (bytes put in or lost inside it). Such a packet is
  // left out, and the pictures after a broken one up to the next key
  // frame with it: they are decoded from it.
  int64_t adjacent = 0;  // packets followed at once by the next
  int64_t overrun = 0;   // packets followed by bytes that start none
  bool awaitingKey = false;
  int codec = 0;  // of the first picture's parameter sets; 0: not yet known

  // Whether the packet at p whose length runs to end (within the buffer's
  // len bytes; final: the file ends there) is whole. Sets wait when the
  // bytes that tell are still to come.
  bool whole(const uint8_t* buf, size_t end, size_t len, bool final, bool& wait) {
    wait = false;
    if (end + 4 > len) {
      if (!final) wait = true;
      return true;
    }
    const uint8_t* q = buf + end;
    const bool next = q[0] == 0 && q[1] == 0 && q[2] == 1 && q[3] >= kXMInfoPacket &&
                      q[3] <= kXMFramePacket && q[3] != 0xFB;
    if (next) {
      adjacent++;
      return true;
    }
    // Zeros up to the next packet are fill between packets, not damage
    // inside one. Such a run is followed to its end while it is short.
    if (q[0] == 0) {
      size_t z = end;
      while (z < len && buf[z] == 0) z++;
      if (z == len) {
        if (!final && len - end < kMaxZeroRun) wait = true;
        return true;
      }
      if (z >= end + 2 && buf[z] == 1 && z + 1 < len && buf[z + 1] >= kXMInfoPacket &&
          buf[z + 1] <= kXMFramePacket && buf[z + 1] != 0xFB) {
        return true;
      }
    }
    // A recorder that leaves bytes between its packets shows it early.
    const bool packed = adjacent >= 16 * (overrun + 1);
    overrun++;
    return !packed;
  }

  // Whether the Annex B payload starts a picture that decodes on its own
  // (a parameter set or an IDR or IRAP slice among its first units).
  bool keyPayload(const uint8_t* b, size_t n) {
    const size_t probe = std::min<size_t>(n, 256);
    for (size_t k = 0; k + 3 < probe; k++) {
      if (b[k] != 0 || b[k + 1] != 0 || b[k + 2] != 1) continue;
      const uint8_t nal = b[k + 3];
      const int hevc = (nal >> 1) & 0x3F;
      if (codec == KM_FFMPEG_VIDEO_H265) {
        if ((hevc >= 16 && hevc <= 21) || (hevc >= 32 && hevc <= 34)) return true;
      } else {
        const int type = nal & 0x1F;
        if (nal < 0x80 && (type == 5 || type == 7)) return true;
        // Not known yet: an H.265 VPS or SPS too.
        if (codec == 0 && (nal == 0x40 || nal == 0x42)) return true;
      }
    }
    return false;
  }

  void sample(int64_t t) {
    if (current != 0 && t - current > 0 && counter > 0) {
      samples.push_back(static_cast<double>(counter) / static_cast<double>(t - current));
    }
  }

  // A run of timestamp t starts at the next video packet. Scanning an
  // incomplete packet again repeats the call, which adds nothing.
  void startRun(int64_t t) {
    current = t;
    counter = 0;
    if (t == 0) return;
    XMTimePoint p{videoCount, t};
    if (points.empty() || points.back().frame != p.frame || points.back().time != p.time) {
      points.push_back(p);
    }
  }

  // Scans buf[0, len). Sets keepBegin to the start of the bytes to carry
  // over to the next call (len: none): an incomplete packet from its start
  // (not in final mode), else at most the last 64 KiB of unconsumed bytes, so
  // that a start code split across reads is still found.
  base::Error scan(const uint8_t* buf, size_t len, bool final, size_t& keepBegin) {
    size_t pos = 0;
    keepBegin = len;
    while (pos + 4 <= len) {
      size_t i = findStartCode(buf, pos, len);
      if (i == len || i + 4 > len) break;
      const uint8_t* p = buf + i;
      size_t need = 0;  // total packet size, once known; 0 = incomplete
      switch (p[3]) {
        case kXMInfoPacket: {
          if (i + 24 > len) break;
          auto t = static_cast<int64_t>(le32(p + 8));
          info = true;
          if (started) {
            sample(t);
            startRun(t);
          }
          need = 24;
          break;
        }
        case kXMAudioPacket: {
          if (i + 8 > len || i + 8 + le16(p + 6) > len) break;
          size_t n = le16(p + 6);
          bool wait = false;
          const bool ok = whole(buf, i + 8 + n, len, final, wait);
          if (wait) break;
          if (started && ok) {
            audio.Add(at + (i + 8), n);
            audioCount++;
            audioBytes += static_cast<int64_t>(n);
            timeline.AddUntimedAudio(static_cast<int64_t>(n));
          }
          need = 8 + n;
          break;
        }
        case kXMKeyPacket: {
          if (i + 16 > len) break;
          uint32_t n = le32(p + 12);
          if (n > kXMMaxPayload) {
            pos = i + 3;  // damaged: look for the next packet after its start code
            continue;
          }
          const bool complete = i + 16 + n <= len;
          bool wait = false;
          const bool ok = !complete || whole(buf, i + 16 + n, len, final, wait);
          if (wait) break;
          if (!ok || (awaitingKey && (!complete || !keyPayload(p + 16, n)))) {
            // Broken, or decoded from a broken picture: left out whole.
            if (!complete) break;
            awaitingKey = true;
            need = 16 + n;
            break;
          }
          awaitingKey = false;
          if (complete && codec == 0) {
            codec =
                detectElementaryCodec(std::span<const uint8_t>(p + 16, std::min<size_t>(n, 512)));
          }
          auto t = static_cast<int64_t>(le32(p + 8));
          if (headerRate == 0) headerRate = p[5];
          // The timestamp counts as soon as the header is there, even while
          // the payload is still to come; re-running this step when the
          // packet is scanned again changes nothing.
          if (!info) {
            if (!started) {
              startRun(t);
            } else if (t != current) {
              sample(t);
              startRun(t);
            }
          }
          if (i + 16 + n > len) break;
          started = true;
          if (current == 0) startRun(t);
          video.Add(at + (i + 16), n);
          videoCount++;
          counter++;
          timeline.AddFrame();
          need = 16 + n;
          break;
        }
        case kXMFramePacket: {
          if (i + 8 > len) break;
          uint32_t n = le32(p + 4);
          if (n > kXMMaxPayload) {
            pos = i + 3;
            continue;
          }
          if (i + 8 + n > len) break;
          bool wait = false;
          const bool ok = whole(buf, i + 8 + n, len, final, wait);
          if (wait) break;
          if (!ok || (awaitingKey && !keyPayload(p + 8, n))) {
            awaitingKey = awaitingKey || started;
            need = 8 + n;
            break;
          }
          awaitingKey = false;
          if (started) {
            video.Add(at + (i + 8), n);
            videoCount++;
            counter++;
            timeline.AddFrame();
          }
          need = 8 + n;
          break;
        }
        default:
          pos = i + 1;
          continue;
      }
      if (need == 0) {
        // Incomplete: wait for more data from the packet's start. At the
        // end of the file the packet is given up, and what follows its start
        // code is still scanned, so one damaged length field near the end
        // does not drop the packets after it.
        if (!final) {
          keepBegin = i;
          return {};
        }
        pos = i + 3;
        continue;
      }
      pos = i + need;
    }
    if (pos < len) keepBegin = len - std::min(len - pos, kMaxTail);
    return {};
  }
};

}  // namespace

double xmVote(const std::vector<double>& samples) {
  std::map<double, int64_t> counts;
  for (double s : samples) {
    auto milli = static_cast<int64_t>(s * 1000 + 0.5);
    counts[static_cast<double>(milli) / 1000]++;
  }
  double best = 0.0;
  int64_t bestCount = counts.count(0.0) ? counts[0.0] : 0;
  for (const auto& [value, count] : counts) {
    if (count > bestCount || (count == bestCount && value > best)) {
      best = value;
      bestCount = count;
    }
  }
  return best;
}

double xmRateOverTime(const std::vector<XMTimePoint>& points) {
  std::vector<int64_t> times;
  for (const XMTimePoint& p : points) times.push_back(p.time);
  const int64_t median = MedianRisingStep(times);
  if (median == 0) return 0;
  // Sums of squares about each stretch's own means: the stretches share the
  // slope, not the line.
  double sxx = 0, sxy = 0;
  size_t begin = 0;
  for (size_t k = 1; k <= points.size(); k++) {
    bool ends = k == points.size();
    if (!ends) {
      int64_t dt = points[k].time - points[k - 1].time;
      ends = dt <= 0 || IsPause(dt, median);
    }
    if (!ends) continue;
    size_t n = k - begin;
    if (n >= 2) {
      double mf = 0, mt = 0;
      for (size_t j = begin; j < k; j++) {
        mf += static_cast<double>(points[j].frame - points[begin].frame);
        mt += static_cast<double>(points[j].time - points[begin].time);
      }
      mf /= static_cast<double>(n);
      mt /= static_cast<double>(n);
      for (size_t j = begin; j < k; j++) {
        double f = static_cast<double>(points[j].frame - points[begin].frame) - mf;
        double t = static_cast<double>(points[j].time - points[begin].time) - mt;
        sxx += f * f;
        sxy += f * t;
      }
    }
    begin = k;
  }
  if (sxx <= 0 || sxy <= 0) return 0;
  return sxx / sxy;
}

std::optional<std::pair<double, double>> xmSteadyLine(std::span<const XMTimePoint> run, int64_t end,
                                                      int64_t usual) {
  // The rate from the first frames of the run's inner seconds, which lie
  // at the start of their second (or the frame step after it); the run's
  // first may start late in its own.
  if (run.size() < 3 || run.back().frame <= run[1].frame) return std::nullopt;
  // The last point too, unless the frames after it are few against the
  // second before it: a picture near the end stamped with the next second.
  size_t last = run.size() - 1;
  if (last > 1 && 2 * (end - run[last].frame) < run[last].frame - run[last - 1].frame) last--;
  double slope = static_cast<double>(run[last].time - run[1].time) /
                 static_cast<double>(run[last].frame - run[1].frame);
  // Over many seconds, the least-squares line through those first frames
  // (one a second): a stamp's jitter at either end moves it little.
  double mf = 0, mt = 0, n = 0;
  for (size_t i = 1; i <= last; i++) {
    if (run[i].time == run[i - 1].time) continue;
    mf += static_cast<double>(run[i].frame - run[1].frame);
    mt += static_cast<double>(run[i].time - run[1].time);
    n++;
  }
  if (n >= 10) {
    mf /= n;
    mt /= n;
    double sxx = 0, sxy = 0;
    for (size_t i = 1; i <= last; i++) {
      if (run[i].time == run[i - 1].time) continue;
      const double df = static_cast<double>(run[i].frame - run[1].frame) - mf;
      sxx += df * df;
      sxy += df * (static_cast<double>(run[i].time - run[1].time) - mt);
    }
    if (sxx > 0 && sxy > 0) slope = sxy / sxx;
  }
  if (!(slope > 0)) return std::nullopt;
  // The line as early as the timestamps allow: no frame before its time.
  double offset = -1e300;
  for (const XMTimePoint& p : run) {
    offset = std::max(offset, static_cast<double>(p.time) - slope * static_cast<double>(p.frame));
  }
  // Seconds: the line lies as late as the latest-stamped second start says,
  // and a picture may be stamped as early: twice the stamps' jitter.
  constexpr double kAllowance = 0.15;
  const auto line = [&](int64_t f) { return offset + slope * static_cast<double>(f); };
  for (size_t i = 0; i < run.size(); i++) {
    const auto time = static_cast<double>(run[i].time);
    const int64_t next = i + 1 < run.size() ? run[i + 1].frame : end;
    if (i > 0 && line(run[i].frame) > time + slope + kAllowance) return std::nullopt;
    if (next > run[i].frame && line(next - 1) >= time + static_cast<double>(usual) + kAllowance) {
      return std::nullopt;
    }
  }
  return std::pair{offset, slope};
}

namespace {

// Days from 1970-01-01 to the date (the proleptic Gregorian calendar).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// A packed date and time as seconds since 1970; -1 when its fields are
// no date and time.
int64_t unpackDateTime(int64_t packed) {
  const int64_t second = packed & 63, minute = packed >> 6 & 63, hour = packed >> 12 & 31;
  const int64_t day = packed >> 17 & 31, month = packed >> 22 & 15,
                year = 2000 + (packed >> 26 & 63);
  if (second > 59 || minute > 59 || hour > 23 || day < 1 || day > 31 || month < 1 || month > 12) {
    return -1;
  }
  return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace

std::vector<XMTimePoint> xmSeconds(std::vector<XMTimePoint> points) {
  bool carries = false;
  for (size_t k = 0; k < points.size(); k++) {
    if (unpackDateTime(points[k].time) < 0) return points;
    carries = carries || (k > 0 && points[k].time > points[k - 1].time &&
                          (points[k - 1].time & 63) == 59 && (points[k].time & 63) == 0);
  }
  if (!carries) return points;
  for (XMTimePoint& p : points) p.time = unpackDateTime(p.time);
  return points;
}

std::vector<XMTimePoint> xmWithoutJitter(const std::vector<XMTimePoint>& points, double fps) {
  const int64_t few =
      std::max<int64_t>(1, std::llround(fps * static_cast<double>(kJitterUs) / 1e6));
  std::vector<XMTimePoint> out;
  bool jitter = false;  // the point before was left out
  // The frames on either side of a boundary its stamps cross, the widest
  // this recording shows; one at least.
  int64_t reach = 1;
  for (size_t k = 0; k < points.size(); k++) {
    const XMTimePoint& p = points[k];
    if (!out.empty()) {
      const int64_t before = out.back().time;
      if (jitter && p.time == before) continue;
      // Jitter lies near the boundary on both sides: the second it
      // interrupts began a few frames before, and it returns a few after.
      jitter = p.time == before - 1 && k + 1 < points.size() && points[k + 1].time >= before &&
               points[k + 1].frame - p.frame <= few && p.frame - out.back().frame <= few;
      if (jitter) {
        reach = std::max(reach, points[k + 1].frame - out.back().frame);
        continue;
      }
    }
    out.push_back(p);
  }
  // A stretch's first second (at the start, after a pause or a step back)
  // whose frames lie within that reach of the next second, and fit in it
  // at the rate: the stamps' jitter across the boundary, which nothing
  // before shows coming back. They are the next second's.
  std::vector<int64_t> times;
  for (const XMTimePoint& p : out) times.push_back(p.time);
  const int64_t median = MedianRisingStep(times);
  const auto room = static_cast<int64_t>(std::ceil(fps - 1e-6));
  std::vector<XMTimePoint> joined;
  for (size_t k = 0; k < out.size(); k++) {
    const bool first = k == 0 || out[k].time <= out[k - 1].time ||
                       (median > 0 && IsPause(out[k].time - out[k - 1].time, median));
    if (first && k + 2 < out.size() && out[k + 1].time == out[k].time + 1 &&
        out[k + 1].frame - out[k].frame <= reach && out[k + 2].frame - out[k].frame <= room) {
      joined.push_back({out[k].frame, out[k + 1].time});
      k++;
      continue;
    }
    joined.push_back(out[k]);
  }
  return joined;
}

namespace {

// Frames [first, end) on the line offset + slope * frame (seconds).
struct XMPiece {
  int64_t first = 0, end = 0;
  double offset = 0, slope = 0;
};

// A run of whole seconds (the frames of its last up to end) as pieces of
// steady lines: the longest runs of seconds one steady line fits
// (xmSteadyLine), from the first, each joined to the next where it can:
// - a rate change: the later line starts at its first frame k, which
//   follows the earlier line's frame before it by at most that line's
//   step, the frames from k on within their seconds. Of the (k, time)
//   this leaves, a second's start where it is one (a change on the
//   second); else the middle of the widest span of times a k allows;
// - else, at one rate, a clock step: the seconds between the two lines on
//   the earlier one as long as it puts them within their second, then on
//   the later;
// - else (two rates whose lines meet nowhere the stamps allow) the last
//   second of the one and the first of the other are left to spread.
// Lines further apart than two seconds are not joined. Seconds no piece
// holds are left to spread: before the first line and after the last,
// between lines not joined, and the line's own second next to them (it
// may be part of theirs).
std::vector<XMPiece> xmSteadyPieces(std::span<const XMTimePoint> run, int64_t end) {
  const size_t n = run.size();
  auto frameAt = [&](size_t i) { return i < n ? run[i].frame : end; };
  struct Segment {
    size_t from, to;  // its seconds
    double offset, slope;
  };
  std::vector<Segment> segments;
  // A line fits where it puts the frames of each second after the first
  // in that second: the frame before its first in the second before (to a
  // tenth of a step, its slope's rounding). Lost frames and jittering
  // stamps are the seconds' own to spread.
  auto fit = [&](size_t a, size_t b) {
    auto line = xmSteadyLine(run.subspan(a, b - a), frameAt(b), 1);
    if (!line) return line;
    const double step = line->second;
    for (size_t q = a + 1; q < b; q++) {
      const double d =
          line->first + step * static_cast<double>(run[q].frame) - static_cast<double>(run[q].time);
      if (d > 1.1 * step) return decltype(line){};
    }
    return line;
  };
  // Ten seconds at least: over fewer, seconds that lost a frame or two
  // look like a rate of their own.
  constexpr size_t kMinSeconds = 10;
  for (size_t a = 0; a + kMinSeconds <= n;) {
    auto line = fit(a, a + kMinSeconds);
    if (!line) {
      a++;
      continue;
    }
    // The longest: doubled while it fits, then halved between.
    size_t good = a + kMinSeconds, bad = n + 1;
    while (good < n) {
      const size_t next = std::min(n, a + 2 * (good - a));
      auto longer = fit(a, next);
      if (!longer) {
        bad = next;
        break;
      }
      good = next;
      line = longer;
    }
    while (bad <= n && bad - good > 1) {
      const size_t mid = good + (bad - good) / 2;
      if (auto longer = fit(a, mid)) {
        good = mid;
        line = longer;
      } else {
        bad = mid;
      }
    }
    segments.push_back({a, good, line->first, line->second});
    a = good;
  }
  // The second a frame is stamped with, frames rising.
  size_t cursor = 0;
  auto second = [&](int64_t f) {
    while (cursor > 0 && run[cursor].frame > f) cursor--;
    while (cursor + 1 < n && run[cursor + 1].frame <= f) cursor++;
    return static_cast<double>(run[cursor].time);
  };
  constexpr double kTiny = 1e-6;
  std::vector<XMPiece> pieces;
  for (size_t i = 0; i < segments.size(); i++) {
    Segment& c = segments[i];
    XMPiece piece{frameAt(c.from), frameAt(c.to), c.offset, c.slope};
    const bool join = i > 0 && c.from - segments[i - 1].to <= 2;
    if (!join && c.from > 0) {
      // Seconds before it are spread, and so is its first: it may be part
      // of theirs. The last of the line before, likewise.
      piece.first = frameAt(c.from + 1);
      if (i > 0) pieces.back().end = frameAt(segments[i - 1].to - 1);
    }
    if (join) {
      const Segment& a = segments[i - 1];
      auto lineA = [&](int64_t f) { return a.offset + a.slope * static_cast<double>(f); };
      // The later line's offsets its own seconds allow, its first apart.
      double lo = -1e300, hi = 1e300;
      for (size_t q = c.from + 1; q < std::min(c.to, c.from + 11); q++) {
        const auto t = static_cast<double>(run[q].time);
        lo = std::max(lo, t - c.slope * static_cast<double>(run[q].frame));
        if (frameAt(q + 1) > run[q].frame) {
          hi = std::min(hi, t + 1 - kTiny - c.slope * static_cast<double>(frameAt(q + 1) - 1));
        }
      }
      if (hi < lo) hi = lo;
      const int64_t zoneBegin = frameAt(a.to - 1), zoneEnd = frameAt(c.from + 1);
      // What the lines' slopes, measured over whole seconds, may be off.
      const double slack = 0.1 * std::min(a.slope, c.slope);
      int64_t bestK = -1;
      double best = 0, bestWidth = -1;
      bool onSecond = false;
      for (int64_t k = zoneBegin; k <= zoneEnd && !onSecond; k++) {
        const double before = lineA(k - 1);
        double low = std::max(before + kTiny, lo + c.slope * static_cast<double>(k));
        double high = std::min(before + a.slope, hi + c.slope * static_cast<double>(k));
        for (int64_t f = k; f < zoneEnd && low <= high + slack; f++) {
          const double s = second(f), d = c.slope * static_cast<double>(f - k);
          low = std::max(low, s - d);
          high = std::min(high, s + 1 - kTiny - d);
        }
        for (int64_t f = frameAt(a.to); f < k && low <= high + slack; f++) {
          const double s = second(f);
          if (lineA(f) < s || lineA(f) >= s + 1) high = low - 1;
        }
        if (low > high + slack) continue;
        high = std::max(high, low);
        const double whole = std::ceil(low - slack);
        if (whole <= high + slack) {
          onSecond = true;
          bestK = k;
          best = whole;
        } else if (high - low > bestWidth) {
          bestWidth = high - low;
          bestK = k;
          best = (low + high) / 2;
        }
      }
      int64_t boundary = frameAt(c.from);
      if (bestK >= 0) {
        boundary = bestK;
        c.offset = best - c.slope * static_cast<double>(bestK);
        piece.offset = c.offset;
      } else if (std::fabs(a.slope - c.slope) > 0.02 * std::max(a.slope, c.slope)) {
        // Two rates that meet nowhere the stamps allow: the seconds where
        // they change are spread.
        pieces.back().end = frameAt(a.to - 1);
        piece.first = frameAt(c.from + 1);
        pieces.push_back(piece);
        continue;
      } else {
        for (int64_t f = frameAt(a.to); f < frameAt(c.from); f++) {
          if (lineA(f) >= second(f) + 1) {
            boundary = f;
            break;
          }
        }
      }
      pieces.back().end = boundary;
      piece.first = boundary;
    }
    pieces.push_back(piece);
  }
  if (!segments.empty() && segments.back().to < n) {
    pieces.back().end = frameAt(segments.back().to - 1);
  }
  return pieces;
}

}  // namespace

FrameTimes xmFrameTimes(const std::vector<XMTimePoint>& points, int64_t frames, double fps) {
  FrameTimes out;
  frames = std::max<int64_t>(frames, 0);
  const double fallback = 1e6 / fps;
  if (points.empty()) {
    for (int64_t f = 0; f < frames; f++) out.Add(std::llround(static_cast<double>(f) * fallback));
    return out;
  }
  std::vector<int64_t> times;
  for (const XMTimePoint& p : points) times.push_back(p.time);
  const int64_t median = MedianRisingStep(times);
  // The points' frames rise in file order: each frame comes once, in
  // order; one that none reaches is at 0.
  double last = 0;  // microseconds, of the last frame placed
  auto at = [&](int64_t frame, double us) {
    if (frame < 0 || frame >= frames) return;
    while (static_cast<int64_t>(out.size()) < frame) out.Add(0);
    if (static_cast<int64_t>(out.size()) == frame) {
      out.Add(std::llround(us));
      last = us;
    }
  };
  for (int64_t f = 0; f < points.front().frame; f++) {
    at(f, 1e6 * static_cast<double>(points.front().time) -
              static_cast<double>(points.front().frame - f) * fallback);
  }
  double step = fallback;  // microseconds a frame, of the frames before
  size_t begin = 0;
  for (size_t k = 1; k <= points.size(); k++) {
    if (k < points.size()) {
      int64_t dt = points[k].time - points[k - 1].time;
      if (dt > 0 && !(median > 0 && IsPause(dt, median))) continue;
    }
    // The stretch of points [begin, k) and its frames up to the next.
    const int64_t f0 = points[begin].frame;
    const int64_t fEnd = k < points.size() ? points[k].frame : frames;
    const auto t0 = static_cast<double>(points[begin].time);
    const size_t n = k - begin;
    // Timestamps further apart than a second (at key frames only) say little
    // about the frames between them: at one steady rate, the least-squares
    // line through the points serves better, its distance from each point
    // under a second, the timestamps' own precision. Timestamps every second
    // place the frames of each second themselves, and a stretch damaged in
    // one place stays right in the others.
    bool line = false;
    double slope = 0, intercept = 0;
    if (n >= 2 && MedianRisingStep(std::span(times).subspan(begin, n)) > 1) {
      double mf = 0, mt = 0;
      for (size_t j = begin; j < k; j++) {
        mf += static_cast<double>(points[j].frame - f0);
        mt += static_cast<double>(points[j].time) - t0;
      }
      mf /= static_cast<double>(n);
      mt /= static_cast<double>(n);
      double sxx = 0, sxy = 0;
      for (size_t j = begin; j < k; j++) {
        double df = static_cast<double>(points[j].frame - f0) - mf;
        sxx += df * df;
        sxy += df * (static_cast<double>(points[j].time) - t0 - mt);
      }
      if (sxx > 0 && sxy > 0) {
        slope = sxy / sxx;
        intercept = mt - slope * mf;
        line = true;
        for (size_t j = begin; j < k && line; j++) {
          double fit = intercept + slope * static_cast<double>(points[j].frame - f0);
          line = std::fabs(static_cast<double>(points[j].time) - t0 - fit) < 1.0;
        }
      }
    }
    if (line) {
      for (int64_t f = f0; f < fEnd; f++) {
        at(f, 1e6 * (t0 + intercept + slope * static_cast<double>(f - f0)));
      }
      step = 1e6 * slope;
    } else {
      // The frames stamped with one time lie between it and the next: in
      // each run of timestamps one usual step apart (whole seconds), on the
      // line of one steady rate when the frames of every second lie in it,
      // else spread evenly over their second; after the last, at the step
      // before. A longer step (pictures lost) is not spread over.
      const int64_t usual =
          std::max<int64_t>(1, MedianRisingStep(std::span(times).subspan(begin, n)));
      for (size_t j = begin; j < k;) {
        size_t r = j + 1;
        while (r < k && points[r].time - points[r - 1].time == usual) r++;
        const int64_t runEnd = r < k ? points[r].frame : fEnd;
        if (auto line = xmSteadyLine(std::span(points).subspan(j, r - j), runEnd, usual)) {
          for (int64_t f = points[j].frame; f < runEnd; f++) {
            at(f, 1e6 * (line->first + line->second * static_cast<double>(f)));
          }
          step = 1e6 * line->second;
          j = r;
          continue;
        }
        // The seconds [ja, jb) of the run [j0, r), each spread over its
        // second, but for one whose frame count is not that of the seconds
        // around it.
        const size_t j0 = j;
        auto spread = [&](size_t ja, size_t jb) {
          for (size_t j = ja; j < jb; j++) {
            const int64_t from = points[j].frame;
            const int64_t to = j + 1 < k ? points[j + 1].frame : fEnd;
            const double start = 1e6 * static_cast<double>(points[j].time);
            if (j + 1 == k || to <= from) {
              // The last second of a stretch: its frames at the step before,
              // but all within their second.
              if (to > from && usual == 1)
                step = std::min(step, 1e6 / static_cast<double>(to - from));
              for (int64_t f = from; f < to; f++)
                at(f, start + static_cast<double>(f - from) * step);
              continue;
            }
            const int64_t span = std::min(points[j + 1].time - points[j].time, usual);
            const int64_t count = to - from;
            // The frames of a second of the run, 0 for one outside it or
            // the stretch's last.
            auto frames = [&](size_t q) -> int64_t {
              if (q < j0 || q + 1 >= r || q + 1 >= k) return 0;
              return points[q + 1].frame - points[q].frame;
            };
            const int64_t before = j > j0 ? frames(j - 1) : 0;
            const int64_t next = frames(j + 1);
            // The frames a second holds at the rate around it: as many as
            // the step before gives, within a quarter and a frame (jitter,
            // a frame or two lost); at a stretch's first, fewer than the
            // next where the one after has as many.
            double whole = 0, slack = 0;
            if (before > 0) {
              whole = 1e6 / step;
              slack = whole / 4 + 1;
            } else if (j == begin && next > count && std::llabs(frames(j + 2) - next) <= 2) {
              whole = static_cast<double>(next);
            }
            auto near = [&](int64_t n) {
              return std::fabs(static_cast<double>(n) - whole) <= slack;
            };
            // Fewer frames that no second beside it makes whole: lost.
            const bool lost = before > 0 && static_cast<double>(count) < whole &&
                              !(near(count + next) && near(frames(j + 2))) &&
                              !(near(count + before) && near(next));
            if (span != 1 || whole == 0 || near(count) || lost) {
              step = 1e6 * static_cast<double>(span) / static_cast<double>(count);
              for (int64_t f = from; f < to; f++)
                at(f, start + static_cast<double>(f - from) * step);
              continue;
            }
            // Frames the rate around it does not give: those the line of
            // the frames before keeps in their second go on it, the rest on
            // the line that ends at the next second, at the next one's
            // rate. A second gone through again repeats from where the
            // clock stepped back; one split by a step forward goes on at
            // the next second; a stretch's first second started late.
            const double stepOut = next > 0 ? 1e6 / static_cast<double>(next) : step;
            const double end = 1e6 * static_cast<double>(points[j + 1].time);
            double lead =
                before > 0 && static_cast<int64_t>(out.size()) == from ? last + step : -1e300;
            int64_t f = from;
            for (; f < to && lead >= start && lead < start + 1e6; f++, lead += step) at(f, lead);
            const double rest = std::max(start, end - static_cast<double>(to - f) * stepOut);
            for (int64_t g = f; g < to; g++) at(g, rest + static_cast<double>(g - f) * stepOut);
            if (f < to) step = stepOut;
          }
        };
        std::vector<XMPiece> pieces;
        if (usual == 1) pieces = xmSteadyPieces(std::span(points).subspan(j, r - j), runEnd);
        size_t next = j;  // the first second no piece or spread has placed
        for (const XMPiece& piece : pieces) {
          // Seconds between pieces that no join took are spread.
          size_t q = next;
          while (q < r && points[q].frame < piece.first) q++;
          if (q > next) spread(next, q);
          for (int64_t f = std::max<int64_t>(piece.first, static_cast<int64_t>(out.size()));
               f < piece.end; f++) {
            at(f, 1e6 * (piece.offset + piece.slope * static_cast<double>(f)));
          }
          step = 1e6 * piece.slope;
          next = q;
          while (next < r && points[next].frame < piece.end) next++;
        }
        if (next < r) spread(next, r);
        j = r;
      }
    }
    begin = k;
  }
  while (static_cast<int64_t>(out.size()) < frames) out.Add(0);
  return out;
}

double xmFrameRate(double vote, double overTime, int64_t frames) {
  if (!(overTime >= kMinFrameRate && overTime <= kMaxFrameRate)) return vote;
  auto n = static_cast<double>(frames);
  return std::abs(n / vote - n / overTime) <= 0.1 ? vote : overTime;
}

base::Result<XMSplit> parseXM(File& file) {
  auto dir = TempDir::Create(Format::XMeye);
  if (!dir.ok()) return dir.error();
  ByteRanges video;
  ByteRanges audio;
  Timeline timeline;
  XMScanner scanner(video, audio, timeline);

  Buffer pending(kMaxTail + kChunk);
  ChunkScan options;
  options.chunk = kChunk;
  options.skipZeros = true;
  options.giveBack = true;
  auto scan = [&](const Chunk& c) -> base::Result<size_t> {
    size_t keep = 0;
    if (c.len == 0) return keep;
    scanner.at = c.base;
    if (base::Error err = scanner.scan(c.data, c.len, c.last, keep)) return err;
    return keep;
  };
  if (base::Error err = scanChunks(file, pending, options, scan)) return err;
  if (scanner.videoCount == 0 && scanner.audioCount == 0) {
    return base::Error("XMeye frames not found");
  }
  // Timestamps of one second (a short clip) give no rate: the frame
  // headers' is taken, unless the clip's frames over its sound say fewer
  // (a header that claims 25 for 5 frames of a second).
  double vote = scanner.headerRate;
  if (scanner.samples.empty() && vote > 0 && scanner.audioBytes > 0) {
    const double seconds = static_cast<double>(scanner.audioBytes) / kXMSampleRate;
    const double own = std::round(static_cast<double>(scanner.videoCount) / seconds);
    if (own >= 1 && own < vote) vote = own;
  }
  if (!scanner.samples.empty()) {
    vote = xmVote(scanner.samples);
    if (vote <= 0) return base::Error("XMeye FPS calculation error");
  } else if (vote <= 0) {
    return base::Error("XMeye frame rate not found");
  }
  if (base::Error err = checkFrameRate("XMeye", vote)) return err;
  // A picture near a second's boundary stamped with the second on its
  // other side is the stamps' jitter, not a step of the clock.
  const std::vector<XMTimePoint> points =
      xmWithoutJitter(xmSeconds(std::move(scanner.points)), vote);
  double fps = xmFrameRate(vote, xmRateOverTime(points), scanner.videoCount);

  // The frames where the recorder's timestamps put them, and the audio after
  // the frame it follows.
  XMSplit split;
  split.placement = timeline.Place(kXMSampleRate, xmFrameTimes(points, scanner.videoCount, fps));
  split.videoRanges = std::move(video);
  split.audio = std::move(audio);
  split.videoCount = scanner.videoCount;
  split.audioCount = scanner.audioCount;
  split.fps = fps;
  split.dir = std::move(*dir);
  return split;
}

int detectElementaryCodec(std::span<const uint8_t> head) {
  const uint8_t* b = head.data();
  const size_t n = head.size();
  size_t pos = 0;
  for (;;) {
    size_t p = findStartCode(b, pos, n);
    if (p == n || p + 3 >= n) return 0;
    uint8_t nal = b[p + 3];
    // The H.265 test comes first: an H.264 NAL header byte from 0x40 to 0x45
    // also passes it, and so decides H.265.
    int hevcType = (nal >> 1) & 0x3F;
    if (hevcType >= 32 && hevcType <= 34) return KM_FFMPEG_VIDEO_H265;  // VPS, SPS, PPS
    if (nal < 0x80 && ((nal & 0x1F) == 7 || (nal & 0x1F) == 8))
      return KM_FFMPEG_VIDEO_H264;  // SPS, PPS
    pos = p + 3;
  }
}

int detectElementaryCodec(File& file, const ByteRanges& ranges) {
  auto head = readVideoRanges(file, ranges, kCodecProbeBytes);
  if (!head.ok()) return 0;
  return detectElementaryCodec(*head);
}

base::Error xmeyeConvert(const Job& common) {
  auto file = OpenRecording(common);
  if (!file.ok()) return file.error();
  auto split = parseXM(*file);
  if (!split.ok()) return split.error();
  int codec = detectElementaryCodec(*file, split->videoRanges);
  if (codec == 0) {
    codec = base::HasExtension(file->path(), {".h265", ".265"}) ? KM_FFMPEG_VIDEO_H265
                                                                : KM_FFMPEG_VIDEO_H264;
  }
  Streams streams;
  streams.dir = split->dir.path();
  streams.videoRanges = std::move(split->videoRanges);
  streams.rangesPattern = "video-*.h264";
  streams.videoCodec = codec;
  streams.hasAudio = true;
  streams.audioRanges = std::move(split->audio);
  streams.audioPattern = "audio-*.alaw";
  streams.audioCodec = KM_FFMPEG_AUDIO_ALAW;
  streams.sampleRate = kXMSampleRate;
  streams.channels = 1;
  streams.placeable = true;
  streams.fps = split->fps;
  streams.steadyUs = kXMSteadyUs;
  return ConvertPlaced(std::move(streams), std::move(split->placement), common);
}

}  // namespace converter::internal
