// Test support: builds real CCTV recordings (BV, XMeye, TDVR) in memory from
// the elementary-stream and G.711 fixtures in converter/testdata, laid out
// byte for byte the way the converter's readers expect them, plus the single
// packets and headers they are made of, for tests that need a hand-made case.
//
// Every function returns plain bytes; nothing here touches the converter.
// Multi-byte fields are little-endian unless a comment says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace converter::testing {

using Bytes = std::vector<uint8_t>;

enum class Codec { H264, H265 };
enum class Law { ALaw, MuLaw };

// One video access unit in Annex B form (start codes included).
struct Frame {
  Bytes data;
  bool key = false;  // IDR (H.264) or IRAP (H.265) picture
};

// What a recording is made of: video access units in decoding order at a
// constant frame rate, and raw G.711 audio at 8000 Hz mono.
struct Media {
  Codec codec = Codec::H264;
  std::vector<Frame> frames;
  double fps = 25;
  Law law = Law::ALaw;
  Bytes audio;
};

// The absolute path of a fixture in converter/testdata ("testsrc.h264",
// "testsrc.h265", "sine.alaw", "sine.ulaw").
std::string TestdataPath(std::string_view name);

// Reads or writes a whole file.
base::Result<Bytes> ReadFile(const std::string& path);
base::Error WriteFile(const std::string& path, const Bytes& data);

// Splits an Annex B stream into access units: parameter sets and SEI join the
// picture that follows them; each picture is one slice (as the fixtures are
// made). Bytes before the first start code are dropped.
std::vector<Frame> SplitAccessUnits(const Bytes& stream, Codec codec);

// The fixture media: 25 frames of 160x120 at 25 fps (one key frame first) and
// 1 s of a G.711 tone. Repeating the frames `repeat` times (and the audio
// with them) gives longer recordings: the stream restarts at each key frame,
// so every repetition decodes.
base::Result<Media> LoadMedia(Codec codec, Law law = Law::ALaw, int repeat = 1);

// The same from other files: an Annex B stream of one-slice pictures at fps
// frames per second, and raw G.711 at 8000 Hz mono.
base::Result<Media> LoadMediaFrom(const std::string& videoPath, const std::string& audioPath,
                                  Codec codec, Law law, double fps = 25, int repeat = 1);

// The Annex B video stream and raw audio that a correct split of a recording
// built from `media` yields.
Bytes VideoStream(const Media& media);

// ---- BV: 64-byte file header, then frames with 24-byte headers ----

struct BVHeaderFields {
  uint8_t mask = 3;        // bit 0 video, bit 1 audio
  int32_t videoCodec = 0;  // 0 H.264, 3 H.265
  int32_t audioCodec = 1;  // 0 to 7 usable; the converter passes it on
  int32_t sampleRate = 8000;
  int32_t stereo = 0;
  uint32_t magic = 0x20151105;
};
Bytes BVHeader(const BVHeaderFields& h);
// A frame: magic 10 11 15, type (1, 2 video, 0 audio), payload size,
// millisecond timestamp, 8 reserved bytes, then the payload.
Bytes BVFrame(uint8_t type, uint64_t timestampMs, const Bytes& payload);

struct BVOptions {
  bool video = true;
  bool audio = true;
  int32_t audioCodec = -1;  // -1: 1 for A-law media, 0 for mu-law
  uint64_t firstTimestampMs = 1000;
  size_t audioChunk = 320;  // bytes of G.711 per audio frame (40 ms)
  // The audio's first sample this many milliseconds after the first video
  // frame (before it when negative). Not 0: each audio frame carries its own
  // time, and the frames of both streams are written in the order of time,
  // a video frame before audio of the same time.
  int64_t audioStartMs = 0;
};
// The header announces the media's codec; key frames have type 1, the others
// type 2; audio frames follow the video frame they belong with.
Bytes MakeBV(const Media& media, const BVOptions& options = {});

// ---- XMeye: packets 00 00 01 F9 / FA / FC / FD ----

Bytes XMInfo(uint32_t timestamp);     // F9, 24 bytes
Bytes XMAudio(const Bytes& payload);  // FA, 8-byte header
// FC, 16-byte header; fps: the header's frames a second.
Bytes XMVideoTs(uint32_t timestamp, const Bytes& payload, uint8_t fps = 25);
Bytes XMVideo(const Bytes& payload);  // FD, 8-byte header

struct XMeyeOptions {
  uint32_t firstTimestamp = 100;             // seconds
  bool infoPackets = false;                  // an F9 packet at every change of second
  size_t audioChunk = 320;                   // bytes per FA packet
  Bytes prefix = {'2', '6', '4', 'D', 'V'};  // the recorder's file tag
  // Frames in each second, taken in turn ({25, 25, 24}: 24.67 frames a
  // second), evenly spread over their second; empty: the media's rate.
  std::vector<int> framesPerSecond = {};
  // FC packets only for key frames (the others in FD packets), so that the
  // second changes only there; else also for the first frame of a second.
  bool timestampsAtKeyFramesOnly = false;
};
// A video frame goes into an FC packet (carrying its second, counted from
// firstTimestamp) when it is a key frame or the first of a new second, else
// into an FD packet; the audio that belongs to each frame (from its time to
// the next frame's) follows it in FA packets.
Bytes MakeXMeye(const Media& media, const XMeyeOptions& options = {});
// Keeps the first frames of media that `seconds` seconds of framesPerSecond
// (taken in turn, as XMeyeOptions::framesPerSecond) carry; returns how many.
size_t KeepFramesOf(Media& media, int seconds, const std::vector<int>& framesPerSecond);

// ---- Recordings on the recorder's clock, for timing tests ----

// A stretch of a recording: video at a rate (none at 0) and 40 ms chunks of
// audio (or none), from a recorder time for a length. The audio may start
// before the stretch's video.
struct Stretch {
  int64_t fromMs = 0;
  int64_t lengthMs = 0;
  double fps = 25;
  bool audio = true;
  int64_t audioLeadMs = 0;
};
// How a recorder's timestamps and file order depart from its true times,
// for the recordings below. Jitter is spread deterministically (the same
// bytes on every run), uniform within +-the given milliseconds.
struct TimingFaults {
  int64_t audioJitterMs = 0;  // on each audio chunk's stamp
  int64_t videoJitterMs = 0;  // on each picture's stamp
  // One picture in this many stamped videoBackMs before its time (0: none;
  // beyond a frame step, before the picture ahead of it).
  int videoBackEvery = 0;
  int64_t videoBackMs = 40;
  // The audio written this long after the pictures of its time, in file
  // order (in bursts: each chunk after the pictures up to its time plus
  // this); its stamps stay right.
  int64_t audioLagMs = 0;
  // The audio written in bursts of this long, each after the pictures up
  // to its end (plus audioLagMs); with burstStamps every chunk of a burst
  // stamped with its arrival, the burst's end, else its stamps stay right.
  int64_t audioBurstMs = 0;
  bool burstStamps = false;
  // Each burst written as one chunk.
  bool burstChunks = false;
  // The chunks of each burst written out of the order of their times: the
  // first third of them last.
  bool burstShuffled = false;
  // The audio's stamps on another clock, this far ahead of the video's.
  int64_t audioClockOffsetMs = 0;
  // The audio's own clock runs this much fast (0.01: 8080 samples a
  // second sent as 8000); the stamps are those of arrival.
  double audioClockFast = 0;
  // BV: millisecond stamps from a 32-bit counter, which wraps to 0 this
  // long into the recording (0: none).
  int64_t wrap32AfterMs = 0;
  // TDVR: pictures in groups of this many sharing the first one's PTS.
  int ptsGroup = 1;
  // TDVR: a PTS on every n-th picture only, the others without one.
  int ptsEvery = 1;
};

struct TimedRecording {
  std::vector<Stretch> stretches;
  // Markers at these recorder times, each in the first stretch whose video
  // time holds it: there the first video frame at or after it is a flash (a
  // large filler unit makes it the largest packet by far) and the audio from
  // it on for kBeepSeconds a beep (a loud square wave).
  std::vector<int64_t> markersMs;
  TimingFaults faults = {};
};
// The stretches one after the other, each one's frames and chunks merged in
// the order of time, its video starting with a key frame of media (its
// frames taken in turn), its audio with media's audio from the start. BV:
// millisecond timestamps on every frame. XMeye: the recorder's whole seconds
// (from 100) on each key frame and the first frame of each second, the audio
// after the frames it goes with. The markers and the merge are those of
// MakeTDVRSpans.
Bytes MakeTimedBV(const Media& media, const TimedRecording& recording);
Bytes MakeTimedXMeye(const Media& media, const TimedRecording& recording);
// The size of a flash's filler unit, and a beep's length.
inline constexpr size_t kFlashBytes = 20000;
inline constexpr double kBeepSeconds = 0.1;

// ---- TDVR: an MPEG-2 program stream with G.711 in PES stream 0xC0 ----

// A 14-byte MPEG-2 pack header; scr in 90 kHz units.
Bytes PSPack(uint64_t scr);
// A PES packet of stream `streamId` with a PTS (90 kHz); the packet length
// field (big-endian) counts the bytes after it. Audio packets get two
// stuffing bytes, so that their payload starts 16 bytes in. Payloads longer
// than fit in one packet are the caller's to split.
Bytes PESPacket(uint8_t streamId, uint64_t pts, const Bytes& payload);

struct TDVROptions {
  size_t markerOffset = 120;  // where "TDST" stands (112 to 156 is detected)
  size_t audioChunk = 320;
  bool streamMap = true;     // false: no program stream map
  TimingFaults faults = {};  // for MakeTDVRSpans
};
// Pack header, a program stream map (video 0x1B or 0x24 on 0xE0, G.711 0x90
// A-law or 0x91 mu-law on 0xC0), a padding packet that holds "TDST" at
// markerOffset, then per video frame a pack, its video PES packets and the
// audio PES packet that belongs with it.
Bytes MakeTDVR(const Media& media, const TDVROptions& options = {});

// A stretch of a TDVR recording, spans written one after the other: from
// recorder time `at` (seconds on the program stream's clock, taken modulo
// its 33 bits) for `seconds`, with video, audio or both, each from the
// start of the media (key frame first). Markers: at each of `marks`
// (seconds after `at`), the first picture at or after it is a flash (the
// only one larger than kFlashBytes) and the audio a beep (kBeepSeconds of a
// full-scale square wave), where the span has each. Within a span the
// packets go in order of time, a picture before audio of the same time.
struct TDVRSpan {
  double at = 1;
  double seconds = 1;
  bool video = true;
  bool audio = true;
  std::vector<double> marks = {};
};
Bytes MakeTDVRSpans(const Media& media, const std::vector<TDVRSpan>& spans,
                    const TDVROptions& options = {});

// A 16-bit linear sample in G.711 (ITU-T G.711), as a recorder encodes it.
uint8_t EncodeG711(Law law, int sample);

// Little-endian and big-endian stores, for hand-built cases.
void PutLE(Bytes& out, uint64_t value, int size);
void PutBE(Bytes& out, uint64_t value, int size);
Bytes Concat(std::initializer_list<Bytes> parts);

}  // namespace converter::testing
