// The format readers behind converter::Convert and the media library bridge,
// exposed to the package's tests and fuzz targets. Not for other packages.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "converter/ffmpeg_bridge.h"
#include "converter/fileio.h"
#include "converter/ranges.h"
#include "converter/leftovers.h"
#include "converter/tail.h"
#include "converter/timing.h"
#include "medialib/kmffmpeg.h"

namespace converter::internal {

// Little-endian integers at p, as the recorders write them.
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t le64(const uint8_t* p) {
  return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

// The frame rates a recording can have: beyond them its timestamps are
// damaged (and the media library takes at most 1000 frames a second).
inline constexpr double kMinFrameRate = 0.01;
inline constexpr double kMaxFrameRate = 1000;

// The audio sample rates the media library takes.
inline constexpr int32_t kMinSampleRate = 1000;
inline constexpr int32_t kMaxSampleRate = 192000;

// Fails with "FORMAT timestamps give an impossible frame rate (N fps)" for a
// rate outside those bounds.
base::Error checkFrameRate(const char* format, double fps);

// ---- BV ----

// The first word of a BV file, little-endian.
inline constexpr uint32_t kBVHeadMagic = 0x20151105;

struct BVHead {
  uint32_t mask = 0;  // stream mask byte: bit 0 video, bit 1 audio
  uint32_t videoCodec = 0;
  uint32_t word20 = 0;
  uint32_t word24 = 0;
  uint32_t audioCodec = 0;
  uint32_t sampleRate = 0;
  uint32_t stereo = 0;
};

// Reads and checks the 64-byte file header.
base::Result<BVHead> readBVHead(Reader& in);

// Called once per frame; payload is valid only during the call.
using BVFrameFunc = std::function<base::Error(uint8_t type, uint32_t size, uint64_t timestampMs,
                                              std::span<const uint8_t> payload)>;

// Walks the frames after the header until a clean end of file; returns the
// first error (a read error, or the callback's). After a bad frame header
// (damage, zeros the recorder never filled in, a second file header) the
// walk goes on at the next plausible frame header, searched byte by byte; a
// file with no frame at all after its header fails with what was wrong with
// the first ("bad BV frame magic", "BV frame too large").
base::Error iterBV(Reader& in, const BVFrameFunc& frame);

// Frames per second from video timestamps in milliseconds, in any order:
// (count - 1) * 1000 / (latest - earliest), or 25 with fewer than two
// timestamps or no time between them. Steps between neighbouring timestamps
// (once sorted) that are pauses against the median rising step (IsPause),
// by powers of two, are left out of both the count and the time, so a few timestamps far
// from the rest cannot move the rate.
double bvFrameRate(std::vector<uint64_t> timestamps);

// Walks the BV recording common holds once for where its video payloads
// and audio chunks lie, nothing copied, its frames and its G.711 audio laid
// on the recorded timeline (timing.h); then the tail (ConvertPlaced,
// tail.h) copies the audio out of the recording once, as recorded or placed
// (starting where its timestamps put it against the first video frame),
// into a file of a temporary folder removed before returning, whatever the
// outcome, and has the media library mux them. A file cut short inside a
// frame converts the whole frames before it, as long as one of them is
// video. Audio at a header sample rate the media library refuses is left
// out, with a log line.
base::Error bvConvert(const Job& common);

// ---- XMeye ----

// Length fields above this mark a packet as damaged: no recorder writes a
// frame of 64 MiB, and waiting for one would hold the rest of the file.
inline constexpr uint32_t kXMMaxPayload = 64u << 20;

// The packet types, the byte after a packet's 00 00 01 start code.
inline constexpr uint8_t kXMInfoPacket = 0xF9;   // wall-clock time, 24 bytes
inline constexpr uint8_t kXMAudioPacket = 0xFA;  // G.711 audio, 8-byte header
inline constexpr uint8_t kXMKeyPacket = 0xFC;    // key frame and its time, 16-byte header
inline constexpr uint8_t kXMFramePacket = 0xFD;  // further video, 8-byte header

struct XMSplit {
  TempDir dir;  // for the audio file; removed when the value goes
  // The byte ranges of the recording's video packets' payloads in order:
  // the Annex B video; and those of its audio packets' payloads.
  ByteRanges videoRanges;
  ByteRanges audio;
  int64_t videoCount = 0;
  int64_t audioCount = 0;
  double fps = 0;
  // The frames and the audio on the recorded timeline.
  Placement placement;
};

// Splits an XMeye recording into the byte ranges of its Annex B video and
// of its raw audio, and measures the frame rate from the recorder's
// timestamps. On failure nothing of the temporary directory remains.
// The recording open as file is read from its offset on.
base::Result<XMSplit> parseXM(File& file);

// The most frequent of the rate samples rounded to three decimals, the larger
// on a tie; 0 without samples.
double xmVote(const std::vector<double>& samples);

// Where the recorder's clock stood at a video packet: the packets written
// before it, and the timestamp (in seconds) of the run it starts.
struct XMTimePoint {
  int64_t frame = 0;
  int64_t time = 0;
};

// The frame rate over the time the runs cover: the least-squares slope of
// time against frames, pooled over the stretches between jumps (a timestamp
// that does not rise, or a step of at least eight times the median step is a
// gap in the recording). Whole-second timestamps thus give the rate of a
// recorder whose seconds carry 25, 25 and 24 frames, or whose timestamps
// come only with its key frames. 0 when no stretch has two points.
double xmRateOverTime(const std::vector<XMTimePoint>& points);

// The time of each of `frames` video frames in microseconds from the points:
// over each stretch between jumps (as xmRateOverTime finds them), with
// timestamps further apart than a second, the least-squares line when every
// point lies within a second of it (one steady rate, the timestamps whole
// seconds). Runs of whole seconds go on one steady line where it fits,
// else on pieces of steady lines of ten seconds or more, joined where the
// rate changes (at or inside a second) or the clock steps; the seconds no
// line holds are spread evenly over their second, but for one whose frame
// count the rate around it does not give (converter/README.md: a second
// gone through again, one split by a step forward, a stretch's first
// second started late): its frames on the line of those before while it
// keeps them in their second, the rest on the line that ends at the next
// second. Frames after the last point of a stretch go at the step before
// them, within their second; fps gives the step where there is none.
FrameTimes xmFrameTimes(const std::vector<XMTimePoint>& points, int64_t frames, double fps);

// The line (offset, slope: seconds at frame 0, seconds a frame) of one
// steady rate through a run of timestamps `usual` apart whose frames go up
// to end: the earliest on which every frame lies within its second (within
// the stamps' jitter), the first frame of each after the run's first within
// a frame step of its start. None where there is no such line (frames lost
// or added within the run, a rate that changes), or fewer than three
// timestamps.
std::optional<std::pair<double, double>> xmSteadyLine(std::span<const XMTimePoint> run, int64_t end,
                                                      int64_t usual);

// The points' times as counts of seconds. A recorder may write its stamp
// as a calendar date and time packed in 32 bits (second in bits 0-5,
// minute 6-11, hour 12-16, day 17-21, month 22-25, year - 2000 26-31): the
// stamps are read so when every one is such a date and time, none has a
// second field of 60-63 (which a count of seconds shows within any 64 s)
// and one rise carries from second 59 to second 0 (a count of seconds
// would step there); their times are then the seconds since 1970. Stamps
// that show neither (a recording that turns no minute) give the same steps
// either way and stay as they are.
std::vector<XMTimePoint> xmSeconds(std::vector<XMTimePoint> points);

// The points without those of pictures stamped with the second before
// near the boundary on both sides (a few frames, within the jitter
// allowance at fps, after the second they interrupt began and before the
// next point returns): a recorder stamping on arrival puts a picture near
// a second's boundary on either side of it. The run they interrupt goes on
// through them. Further into a second such a point is a step of the clock.
// A stretch's first second whose frames are no more than those crossings
// span (one at least) and fit in the next second at fps is joined to it.
std::vector<XMTimePoint> xmWithoutJitter(const std::vector<XMTimePoint>& points, double fps);

// The rate to write frames at: the vote's rate when over all the frames it
// gives the same length as the rate over time (within a tenth of a second),
// as for a recording at one steady rate, or when there is no possible rate
// over time; else the rate over time.
double xmFrameRate(double vote, double overTime, int64_t frames);

// KM_FFMPEG_VIDEO_H265 or KM_FFMPEG_VIDEO_H264 from the first parameter set in
// head, else 0; or in the first kCodecProbeBytes of the video that the
// ranges of file hold.
inline constexpr size_t kCodecProbeBytes = 512 * 1024;
int detectElementaryCodec(std::span<const uint8_t> head);
int detectElementaryCodec(File& file, const ByteRanges& ranges);

// parseXM of the recording common holds, the codec from the video (else
// from the recording's name, else H.264), then the media library
// (ConvertPlaced), which reads the video from the recording; the audio file
// goes whatever it returns.
base::Error xmeyeConvert(const Job& common);

// ---- TDVR ----

// The program stream's clock (ISO/IEC 13818-1): 90 kHz, 33 bits; and the
// rate of a TDVR recording's G.711, one byte a sample.
constexpr int64_t kPsClock = 90000;
constexpr int64_t kTdvrRate = 8000;

// The times a TDVR recording carries, as the walk over it meets them, in
// file order: the pictures of its video (a video PES packet whose PTS
// differs from the one before starts one, and so does one without a PTS or
// with the same whose payload begins an access unit) and the runs of its
// audio (packets that follow each other sample after sample, or carry no
// PTS, with no picture between them), each with the file offset of its
// first packet and its 33-bit PTS.
//
// Both are held as RecordLogs of the differences from the picture or run
// before: the step in offset, the PTS's departure from the step before, the
// change in length. A day at 25 frames a second has a picture and a run
// every 40 ms; a steady stream costs a few bytes each.
struct PsTimes {
  struct Picture {
    uint64_t offset = 0;
    int64_t pts = 0;  // without one of its own: the picture's before
    bool timed = true;
    bool operator==(const Picture&) const = default;
  };
  struct AudioRun {
    uint64_t offset = 0;
    std::optional<int64_t> pts;
    int64_t bytes = 0;
    bool operator==(const AudioRun&) const = default;
  };

  // A PTS as its departure from where the step before leads; a PTS that is
  // only held (a picture without one of its own) leaves the step as it was.
  struct PtsSteps {
    int64_t last = 0, step = 0;
    int64_t Encode(int64_t pts) {
      const int64_t departure = pts - last - step;
      step = pts - last;
      last = pts;
      return departure;
    }
    int64_t Decode(int64_t departure) {
      step += departure;
      last += step;
      return last;
    }
    int64_t EncodeHeld(int64_t pts) {
      const int64_t change = pts - last;
      last = pts;
      return change;
    }
    int64_t DecodeHeld(int64_t change) { return last += change; }
  };

  // The pictures in file order: records of the step in offset, the PTS (its
  // departure, or its change where it is only held) and whether it is held.
  class Pictures {
   public:
    void Add(const Picture& p) {
      const int64_t pts = p.timed ? pts_.Encode(p.pts) : pts_.EncodeHeld(p.pts);
      log_.Add({static_cast<int64_t>(p.offset - offset_), pts, p.timed ? 0 : 1});
      offset_ = p.offset;
    }
    int64_t count() const { return log_.count(); }
    bool empty() const { return log_.empty(); }
    // The memory the records take.
    size_t bytes() const { return log_.bytes(); }

    // Reads the pictures in order, as RecordLog's readers do: valid while
    // the pictures live and are not added to; a consuming reader gives the
    // memory back as it goes, and leaves the pictures empty at the end.
    class Reader {
     public:
      bool Next(Picture& p) {
        RecordLog<3>::Record r;
        if (!records_.Next(r)) return false;
        offset_ += static_cast<uint64_t>(r[0]);
        p.offset = offset_;
        p.timed = r[2] == 0;
        p.pts = p.timed ? pts_.Decode(r[1]) : pts_.DecodeHeld(r[1]);
        return true;
      }

     private:
      friend class Pictures;
      explicit Reader(RecordLog<3>::Reader records) : records_(records) {}
      RecordLog<3>::Reader records_;
      uint64_t offset_ = 0;
      PtsSteps pts_;
    };
    Reader Read() const { return Reader(log_.Read()); }
    Reader Consume() { return Reader(log_.Consume()); }

   private:
    RecordLog<3> log_;
    uint64_t offset_ = 0;
    PtsSteps pts_;
  };

  // The audio runs in file order: records of the step in offset, the PTS's
  // departure (0 without one), whether it has none, and the change in
  // length.
  class AudioRuns {
   public:
    void Add(const AudioRun& run) {
      log_.Add({static_cast<int64_t>(run.offset - offset_), run.pts ? pts_.Encode(*run.pts) : 0,
                run.pts ? 0 : 1, run.bytes - bytes_});
      offset_ = run.offset;
      bytes_ = run.bytes;
    }
    int64_t count() const { return log_.count(); }
    bool empty() const { return log_.empty(); }
    size_t bytes() const { return log_.bytes(); }

    // Reads the runs in order, as Pictures::Reader reads the pictures.
    class Reader {
     public:
      bool Next(AudioRun& run) {
        RecordLog<4>::Record r;
        if (!records_.Next(r)) return false;
        offset_ += static_cast<uint64_t>(r[0]);
        bytes_ += r[3];
        run.offset = offset_;
        run.pts.reset();
        if (r[2] == 0) run.pts = pts_.Decode(r[1]);
        run.bytes = bytes_;
        return true;
      }

     private:
      friend class AudioRuns;
      explicit Reader(RecordLog<4>::Reader records) : records_(records) {}
      RecordLog<4>::Reader records_;
      uint64_t offset_ = 0;
      int64_t bytes_ = 0;
      PtsSteps pts_;
    };
    Reader Read() const { return Reader(log_.Read()); }
    Reader Consume() { return Reader(log_.Consume()); }

   private:
    RecordLog<4> log_;
    uint64_t offset_ = 0;
    int64_t bytes_ = 0;
    PtsSteps pts_;
  };

  Pictures pictures;
  AudioRuns audio;
  int64_t videoPackets = 0;
  int codec = 0;  // KM_FFMPEG_VIDEO_H264 or _H265 once a parameter set showed it
};

// The times of the TDVR recording open as in, from the walk that extracts
// its audio; fails as that walk does.
base::Result<PsTimes> tdvrTimes(File& in);

// The recording's pictures that start before videoEnd (the length of the
// program stream handed over) and all its audio on the shared timeline
// (converter/timing.h), the clock's 33 bits unwrapped. Steady when the
// library's own reading of the program stream's times gives the same: no
// cut, every picture with a PTS of its own, the pictures at one rate, the
// audio sample after sample from its start, within the library's reach of
// the video's start. The times are used up, their memory given back as the
// timeline is built.
struct TdvrPlacement {
  Placement placement;
  bool steady = true;
};
TdvrPlacement tdvrPlacement(PsTimes times, uint64_t videoEnd);

// Copies the payloads of the PES packets of stream 0xC0 of the recording
// open as in into a new file at audioPath; returns the number of bytes
// written.
base::Result<int64_t> extractMPEGPSAudio(File& in, const std::string& audioPath);

// "pcm_alaw" or "pcm_mulaw": as a program stream map names the audio's
// stream type (0x90 A-law, 0x91 mu-law), else the law under which the first
// second of audio is the likelier sound, else (too little audio, or both
// laws alike) a rule on the first audio packet's bytes. Reads at most the
// first 4 MiB of the file open as in, from its offset on.
std::string detectG711(File& in);

// The file's size, and the length of its program stream that holds whole
// video access units: the size, unless the last video PES packet runs past
// the end of the file, when the unfinished access unit that packet belongs
// to is left out (the stream ends before its first packet). Only the last
// 256 KiB are read, or the last 8 MiB when the picture may have started
// before them.
struct ProgramStreamLength {
  uint64_t size = 0;
  uint64_t whole = 0;
};
// Of the first size bytes of the file open as file (its size as walked).
base::Result<ProgramStreamLength> wholeProgramStreamLength(File& file, uint64_t size);

// Walks the program stream of the TDVR recording common holds once for
// where its audio lies and the times of its pictures and audio; then the
// tail (ConvertPlaced) copies the audio out once into a temporary file and
// hands the media library the recording itself as the video, at 25 frames
// per second (by the program stream's own times when steady). The library
// gets the program stream as the range of the recording that was walked,
// short of an unfinished last access unit: bytes added later are not read.
base::Error tdvrConvert(const Job& common);

}  // namespace converter::internal
