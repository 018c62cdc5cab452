// The video side of a conversion: packets of an H.264 or H.265 Annex-B
// elementary stream, or of the video stream of an MPEG program stream, each
// with pts, dts and duration set, ready to be copied into an MP4 file.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "medialib/annexb.h"
#include "medialib/av.h"
#include "medialib/frame_numbers.h"
#include "medialib/kmffmpeg.h"
#include "medialib/ranged_file.h"
#include "medialib/video_ranges.h"

namespace medialib {

// The frame rate as an exact rational: whole and half rates as they stand
// (25 -> 25/1, 12.5 -> 25/2) and the NTSC family as n*1000/1001 (29.97 ->
// 30000/1001). Returns {0, 1} for a rate that is not finite, not positive
// or above 1000 frames per second.
AVRational FrameRate(double fps);

// The recorded times of the frames, in microseconds, one per frame (the
// video_times_us of km_ffmpeg_job): the first frame at the audio's start.
struct VideoTimes {
  std::span<const int64_t> Us;
};

// The time base of elementary streams with recorded times: the MPEG clock,
// in which whole milliseconds and the common frame steps are exact.
inline constexpr AVRational kRecordedTimeBase{1, 90000};

class VideoInput {
 public:
  // Opens path as the stream that codec (a KM_FFMPEG_VIDEO_ number) names and reads its parameters.
  // rate gives every frame its duration; for a program stream it only fills
  // gaps in the stream's own timestamps. With times (null: none), the frames
  // are timed by them instead, rate filling in beyond them (see
  // km_ffmpeg_job); they must stay valid while this object lives. With ranges, the stream
  // is those byte ranges of path (see km_ffmpeg_job), which must stay valid
  // while this object lives too. With fd (not -1), the file fd has open is
  // the video file, path only naming it (OpenVideoFile); fd stays open
  // while this object lives. The video file is read only while this object
  // lives; interrupt is polled for every block read.
  static base::Result<std::unique_ptr<VideoInput>> Open(const char* path, int codec,
                                                        AVRational rate,
                                                        const VideoTimes* times = nullptr,
                                                        const Interrupt& interrupt = {},
                                                        VideoRanges ranges = {}, int fd = -1);

  // Where the sound ends, in samples at rate from the start of the MP4: the
  // last frame of an elementary stream, or of recorded times, is held until
  // then when the sound goes on after it by more than a frame step. Called
  // before TimeBase() is read, and before the first Next.
  void HoldLastFrameUntil(int64_t samples, int rate);

  // Valid for the life of this object.
  const AVCodecParameters* Parameters() const { return par_.get(); }
  // The time base of the packets that Next hands out.
  AVRational TimeBase() const { return timeBase_; }
  // For a program stream: how far its first video frame lies after the start
  // of its audio, in TimeBase() units, negative when the audio starts later;
  // 0 when unknown, and for elementary streams. The caller's G.711 (the
  // recording's audio, extracted) is moved by as much to stay in step.
  int64_t AudioLead() const { return audioLead_; }

  // Fills pkt with the next video packet; *got is false at the end of the
  // stream. Timestamps rise strictly in decoding order from 0.
  base::Error Next(AVPacket* pkt, bool* got);

 private:
  VideoInput() = default;
  base::Error openElementary(const char* path, int codec, AVRational rate);
  // Sets par_ from the start of an elementary stream.
  base::Error probeElementary(const char* path, bool hevc);
  base::Error openProgramStream(const char* path, AVRational rate);
  // err, or the reason the ranges' reads failed when they did: the
  // demuxer tells that only by a code, or by ending the stream early.
  base::Error demuxerError(base::Error err) const;
  base::Error loadTimes(const VideoTimes& times);
  // Picks the time base of recorded times: the MPEG clock, or a coarser one
  // where the longest frame (the hold of the last included) would not fit
  // an MP4 sample's 32-bit duration on it; and the ticks that depend on it.
  void chooseRecordedTimeBase();
  // The next packet as read, not stamped yet.
  base::Error read(AVPacket* pkt, bool* got);
  // Gives pkt the renumbered bytes of its access unit when frameNumbers_
  // closes a gap in the frame numbers before it.
  void renumber(AVPacket* pkt);
  // last: no packet follows pkt.
  void stampElementary(AVPacket* pkt, bool last);
  void stampProgramStream(AVPacket* pkt, bool last);
  // Times frame frames_ by the recorded times; delay is its pts - dts.
  void stampRecorded(AVPacket* pkt, int64_t delay, bool last);
  // Lengthens the last frame's duration up to holdEnd_ (in timeBase_) when
  // the sound goes on after it by more than stepTicks.
  int64_t held(int64_t dts, int64_t duration, int64_t stepTicks) const;
  // Where the recorded times put frame n (n < times_.size()), in timeBase_,
  // before the rule that times rise.
  int64_t recordedTime(size_t n) const;

  CodecParameters par_{avcodec_parameters_alloc()};
  // Elementary streams: the access units, read by our own splitter once
  // FFmpeg's probe has found the parameters.
  AnnexBReader reader_;
  // H.264: the frame numbers of the pictures handed out (in MP4 form when
  // lengthPrefixed_).
  bool h264_ = false;
  bool lengthPrefixed_ = false;
  FrameNumbers frameNumbers_;
  // Polled by each stage that reads.
  Interrupt interrupt_;
  // The byte ranges of the video file; empty: all of it.
  VideoRanges ranges_;
  int fd_ = -1;  // the caller's descriptor of the video file; -1: its path
  // Program streams: the demuxer and its video stream, and the demuxer's
  // input when it is ranges (null: FFmpeg's file protocol), which outlives
  // the demuxer.
  std::unique_ptr<RangedIo> rangedIo_;
  InputContext input_;
  AVStream* stream_ = nullptr;  // owned by input_
  bool programStream_ = false;
  AVRational timeBase_{1, 1};
  int64_t frameDuration_ = 1;  // in timeBase_
  int64_t audioLead_ = 0;

  // With recorded times: the times in microseconds, the first frame's dts
  // and one frame step at the fallback rate, in timeBase_.
  bool recorded_ = false;
  std::span<const int64_t> times_;  // the caller's
  AVRational rate_{25, 1};
  int64_t startTicks_ = 0;
  int64_t stepTicks_ = 1;

  // Where the sound ends, in microseconds and in timeBase_; -1: unknown.
  int64_t holdEndUs_ = -1;
  int64_t holdEnd_ = -1;

  // The packet read ahead of the one Next hands out, so that the last one
  // is known as such; and what reading it gave.
  Packet ahead_ = NewPacket();
  bool primed_ = false;
  bool aheadGot_ = false;
  base::Error aheadErr_;

  int64_t frames_ = 0;
  // The last dts handed out. Program streams without recorded times: the
  // first dts (the origin of the output's time line) and the shift added
  // after a backward jump.
  int64_t origin_ = AV_NOPTS_VALUE;
  int64_t lastDts_ = AV_NOPTS_VALUE;
  int64_t shift_ = 0;
};

}  // namespace medialib
