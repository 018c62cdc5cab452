#include "medialib/convert.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "base/file.h"
#include "medialib/audio_input.h"
#include "medialib/av.h"
#include "medialib/interrupt.h"
#include "medialib/kmffmpeg.h"
#include "medialib/log.h"
#include "medialib/output_file.h"
#include "medialib/pump.h"
#include "medialib/video_input.h"

namespace medialib {
namespace {

// Packets held between each reading thread and the muxer, and in how large
// batches they pass. The video's are a second or so of a recorder's stream,
// fewer of larger pictures (a batch ends at kVideoBatchBytes): with a few
// frames only, the reading thread and the muxer took turns waiting for each
// other. The audio may run minutes ahead of the muxer, a few hundred
// kilobytes, so that its segments are encoded while the video is copied:
// with a few seconds' worth, its encoders stopped whenever the muxer fell
// behind, and the muxer later waited for them.
constexpr size_t kVideoQueue = 32;
constexpr size_t kVideoBatch = 8;
constexpr size_t kVideoBatchBytes = 1 << 20;
constexpr size_t kAudioQueue = 1024;
constexpr size_t kAudioBatch = 32;

// The smallest video time scale the MP4 muxer keeps without being told.
constexpr int kMinMuxerVideoScale = 10000;

// The largest width and height of a display aspect ratio "W:H".
constexpr int kMaxAspectTerm = 10000;

// The tag that common players need on H.265 in MP4: "hvc1" (the parameter
// sets in the sample description).
constexpr uint32_t kHevcTag = MKTAG('h', 'v', 'c', '1');

Outcome fail(int code, base::Error err) { return Outcome{code, std::move(err)}; }

// Parses "W:H" with whole numbers from 1 to kMaxAspectTerm; {0, 1} when text
// is not such a ratio.
AVRational parseAspect(const char* text) {
  int w = 0;
  int h = 0;
  int used = 0;
  if (std::sscanf(text, "%5d:%5d%n", &w, &h, &used) != 2 || text[used] != '\0' || w <= 0 ||
      h <= 0 || w > kMaxAspectTerm || h > kMaxAspectTerm || text[0] < '0' || text[0] > '9') {
    return AVRational{0, 1};
  }
  return AVRational{w, h};
}

// One conversion, step by step: check the request, open the inputs, set up
// the muxer, copy the packets, finish the file. Each step returns a failed
// Outcome or an empty one.
//
// Destruction order is member order, reversed: the muxer before the output
// file whose I/O context it uses, the audio pump before the audio input it
// reads.
class Conversion {
 public:
  explicit Conversion(const Request& r) : r_(r) {}

  Outcome Run() {
    if (Outcome o = checkRequest(); o.Code < 0) return o;
    // Renaming the finished file over an input would destroy the recording.
    if (base::SameFile(r_.OutputPath, r_.VideoPath) ||
        base::SameFile(r_.OutputPath, r_.AudioPath) || outputIsVideoFile()) {
      return fail(KM_FFMPEG_EOUTPUT, base::Error("output file is an input file"));
    }
    SetUpLog();
    mp4_ = av_guess_format("mp4", nullptr, nullptr);
    if (!mp4_) return fail(KM_FFMPEG_EINTERNAL, base::Error("no MP4 muxer in libavformat"));
    if (Outcome o = openInputs(); o.Code < 0) return o;
    if (Outcome o = setUpMuxer(); o.Code < 0) return o;
    if (Outcome o = copyPackets(); o.Code < 0) return o;
    return finishFile();
  }

 private:
  // The arguments, before anything is opened.
  Outcome checkRequest() {
    if (!r_.VideoPath) return fail(KM_FFMPEG_EINVAL, base::Error("no video input given"));
    if (!r_.OutputPath || !*r_.OutputPath) {
      return fail(KM_FFMPEG_EINVAL, base::Error("no output path given"));
    }
    if (r_.VideoCodec != KM_FFMPEG_VIDEO_H264 && r_.VideoCodec != KM_FFMPEG_VIDEO_H265 &&
        r_.VideoCodec != KM_FFMPEG_VIDEO_PROGRAM_STREAM) {
      return fail(KM_FFMPEG_EINVAL, base::Errorf("unsupported video codec %d", r_.VideoCodec));
    }
    rate_ = FrameRate(r_.Fps);
    if (rate_.num == 0) {
      return fail(KM_FFMPEG_EINVAL, base::Errorf("invalid frame rate %g", r_.Fps));
    }
    // The count alone bounds what is read of the caller's arrays.
    if (r_.VideoRanges.size() > KM_FFMPEG_MAX_VIDEO_RANGES) {
      return fail(KM_FFMPEG_EINVAL,
                  base::Errorf("too many video ranges: %zu, at most %zu", r_.VideoRanges.size(),
                               static_cast<size_t>(KM_FFMPEG_MAX_VIDEO_RANGES)));
    }
    if (r_.Times.size() > KM_FFMPEG_MAX_VIDEO_TIMES) {
      return fail(KM_FFMPEG_EINVAL,
                  base::Errorf("too many video times: %zu, at most %zu", r_.Times.size(),
                               static_cast<size_t>(KM_FFMPEG_MAX_VIDEO_TIMES)));
    }
    for (size_t i = 0; i < r_.Times.size(); i++) {
      const __int128 span = static_cast<__int128>(r_.Times[i]) - r_.Times[0];
      if (span > KM_FFMPEG_MAX_TIME_US || span < -KM_FFMPEG_MAX_TIME_US) {
        return fail(KM_FFMPEG_EINVAL,
                    base::Errorf("video time %zu lies further than %lld us from the first", i,
                                 static_cast<long long>(KM_FFMPEG_MAX_TIME_US)));
      }
    }
    VideoRanges::Cursor ranges(r_.VideoRanges);
    for (size_t i = 0; i < r_.VideoRanges.size(); ranges.Keep(++i)) {
      const km_ffmpeg_range* range = ranges.At(i);
      if (range == nullptr) return fail(KM_FFMPEG_EVIDEO, RangesUnreadable(r_.VideoPath));
      if (range->offset < 0 || range->length < 0) {
        return fail(KM_FFMPEG_EINVAL, base::Errorf("invalid video range %zu", i));
      }
    }
    if (r_.Aspect && *r_.Aspect) {
      aspect_ = parseAspect(r_.Aspect);
      if (aspect_.num == 0) {
        return fail(KM_FFMPEG_EINVAL, base::Errorf("invalid aspect ratio \"%s\"", r_.Aspect));
      }
    }
    return Outcome();
  }

  bool recorded() const { return !r_.Times.empty(); }

  // True when the caller's video file is the file at the output path.
  bool outputIsVideoFile() const {
    struct stat video;
    struct stat output;
    return r_.VideoFd >= 0 && fstat(r_.VideoFd, &video) == 0 && stat(r_.OutputPath, &output) == 0 &&
           video.st_dev == output.st_dev && video.st_ino == output.st_ino;
  }

  // Elementary streams start together, so the audio encoder can start while
  // the video is probed; a program stream first tells where its audio starts.
  // The last frame is held while the sound goes on.
  Outcome openInputs() {
    const bool programStream = r_.VideoCodec == KM_FFMPEG_VIDEO_PROGRAM_STREAM;
    if (!programStream) {
      if (Outcome o = startAudio(0); o.Code < 0) return o;
    }
    if (Outcome o = openVideo(); o.Code < 0) return o;
    if (programStream) {
      // With recorded times the caller has placed the audio already.
      int64_t lead = 0;
      if (r_.SampleRate > 0 && !recorded()) {
        lead = av_rescale_q(video_->AudioLead(), video_->TimeBase(), AVRational{1, r_.SampleRate});
      }
      if (Outcome o = startAudio(lead); o.Code < 0) return o;
    }
    if (audio_) video_->HoldLastFrameUntil(audio_->Samples(), r_.SampleRate);
    return Outcome();
  }

  // The audio runs on a thread of its own from the moment it is open.
  Outcome startAudio(int64_t lead) {
    auto opened = AudioInput::Open(r_.AudioPath, r_.AudioCodec, r_.SampleRate, r_.Channels,
                                   r_.Enhance, (mp4_->flags & AVFMT_GLOBALHEADER) != 0, lead);
    if (!opened.ok()) return fail(KM_FFMPEG_EAUDIO, opened.error());
    audio_ = std::move(*opened);
    if (audio_) {
      audio_->SetInterrupt(r_.Check);
      AudioInput* in = audio_.get();
      audioPump_ = std::make_unique<PacketPump>(
          [in](AVPacket* p, bool* got) { return in->Next(p, got); }, kAudioQueue, kAudioBatch);
    }
    return Outcome();
  }

  Outcome openVideo() {
    std::optional<VideoTimes> times;
    if (recorded()) times = VideoTimes{r_.Times};
    auto opened = VideoInput::Open(r_.VideoPath, r_.VideoCodec, rate_, times ? &*times : nullptr,
                                   r_.Check, r_.VideoRanges, r_.VideoFd);
    if (!opened.ok()) return fail(KM_FFMPEG_EVIDEO, opened.error());
    video_ = std::move(*opened);
    const AVCodecID id = video_->Parameters()->codec_id;
    if (avformat_query_codec(mp4_, id, FF_COMPLIANCE_NORMAL) != 1) {
      return fail(KM_FFMPEG_EVIDEO,
                  base::Errorf("video codec %s cannot be stored in MP4", avcodec_get_name(id)));
    }
    return Outcome();
  }

  // The temporary output file, the muxer with its streams, and the header.
  Outcome setUpMuxer() {
    auto created = OutputFile::Create(r_.OutputPath, r_.Check, r_.Place, r_.OutputDirFd);
    if (!created.ok()) return fail(KM_FFMPEG_EOUTPUT, created.error());
    out_.emplace(std::move(*created));
    AVFormatContext* raw = nullptr;
    int ret = avformat_alloc_output_context2(&raw, mp4_, nullptr, nullptr);
    if (ret < 0) return fail(KM_FFMPEG_EINTERNAL, AvError("cannot set up MP4 muxer", ret));
    mux_.reset(raw);
    if (Outcome o = addVideoStream(); o.Code < 0) return o;
    if (Outcome o = addAudioStream(); o.Code < 0) return o;
    return writeHeader();
  }

  Outcome addVideoStream() {
    const AVCodecParameters* par = video_->Parameters();
    videoStream_ = avformat_new_stream(mux_.get(), nullptr);
    if (!videoStream_) return fail(KM_FFMPEG_EINTERNAL, base::Error("cannot set up MP4 muxer"));
    int ret = avcodec_parameters_copy(videoStream_->codecpar, par);
    if (ret < 0) return fail(KM_FFMPEG_EINTERNAL, AvError("cannot set up MP4 muxer", ret));
    // The muxer picks the tag ("avc1") except for H.265.
    videoStream_->codecpar->codec_tag = par->codec_id == AV_CODEC_ID_HEVC ? kHevcTag : 0;
    if (aspect_.num) {
      // The picture stays as it is; the container's sample aspect ratio
      // stretches it to the display aspect ratio asked for.
      videoStream_->codecpar->sample_aspect_ratio =
          av_mul_q(aspect_, AVRational{par->height, par->width});
    }
    videoStream_->sample_aspect_ratio = videoStream_->codecpar->sample_aspect_ratio;
    videoStream_->time_base = video_->TimeBase();
    videoStream_->avg_frame_rate = rate_;
    videoStream_->r_frame_rate = rate_;
    return Outcome();
  }

  Outcome addAudioStream() {
    if (!audio_) return Outcome();
    audioStream_ = avformat_new_stream(mux_.get(), nullptr);
    if (!audioStream_) return fail(KM_FFMPEG_EINTERNAL, base::Error("cannot set up MP4 muxer"));
    int ret = avcodec_parameters_copy(audioStream_->codecpar, audio_->Parameters());
    if (ret < 0) return fail(KM_FFMPEG_EINTERNAL, AvError("cannot set up MP4 muxer", ret));
    audioStream_->time_base = audio_->TimeBase();
    return Outcome();
  }

  Outcome writeHeader() {
    // The muxer opens the file again by this name to move its index to the
    // front (faststart).
    mux_->url = av_strdup(FileUrl(out_->TempPath().c_str()).c_str());
    if (!mux_->url) OutOfMemory();
    mux_->pb = out_->Io();
    mux_->flags |= AVFMT_FLAG_CUSTOM_IO;
    // For what the muxer opens itself (the faststart pass).
    mux_->interrupt_callback = AVIOInterruptCB{&Interrupt::Poll, &interrupt_};
    // The muxer would otherwise flush the I/O buffer after every packet: one
    // system call per packet instead of one per buffer.
    mux_->flush_packets = 0;
    AVDictionary* opts = nullptr;
    if (r_.Faststart) av_dict_set(&opts, "movflags", "+faststart", 0);
    // The muxer would double a video time scale below 10000 until it is
    // not: the coarse scales of recorded times with long held frames must
    // stay as they are.
    if (recorded() && video_->TimeBase().num == 1 && video_->TimeBase().den < kMinMuxerVideoScale) {
      av_dict_set_int(&opts, "video_track_timescale", video_->TimeBase().den, 0);
    }
    int ret = avformat_write_header(mux_.get(), &opts);
    av_dict_free(&opts);
    if (ret < 0) return fail(KM_FFMPEG_EOUTPUT, AvError("cannot write output", ret));
    return Outcome();
  }

  // The video comes from a thread of its own too; this one muxes. Both
  // pumps have stopped when this returns.
  Outcome copyPackets() {
    Outcome pumped;
    out_->SetDirect(true);
    {
      VideoInput* in = video_.get();
      PacketPump videoPump([in](AVPacket* p, bool* got) { return in->Next(p, got); }, kVideoQueue,
                           kVideoBatch, kVideoBatchBytes);
      pumped = writePackets(&videoPump);
    }
    audioPump_.reset();
    out_->SetDirect(false);
    if (pumped.Code < 0) return pumped;
    if (videoPackets_ == 0) return fail(KM_FFMPEG_EVIDEO, base::Error("no video frames"));
    return Outcome();
  }

  // The muxing loop: copies video packets and audio packets into the muxer
  // in order of their decoding times, so that the muxer's interleaving queue
  // stays short whatever the length of the streams.
  Outcome writePackets(PacketPump* videoPump) {
    const AVRational videoTimeBase = video_->TimeBase();
    const AVRational audioTimeBase = audio_ ? audio_->TimeBase() : AVRational{1, 1};
    PacketPump* audioPump = audioPump_.get();
    Packet videoPkt = NewPacket();
    Packet audioPkt = NewPacket();
    bool haveVideo = false;
    bool haveAudio = false;
    bool videoDone = false;
    bool audioDone = audioPump == nullptr;
    for (;;) {
      if (!haveVideo && !videoDone) {
        if (base::Error err = videoPump->Next(videoPkt.get(), &haveVideo)) {
          return fail(KM_FFMPEG_EVIDEO, err);
        }
        videoDone = !haveVideo;
      }
      if (!haveAudio && !audioDone) {
        if (base::Error err = audioPump->Next(audioPkt.get(), &haveAudio)) {
          return fail(KM_FFMPEG_EAUDIO, err);
        }
        audioDone = !haveAudio;
      }
      if (!haveVideo && !haveAudio) return Outcome();

      bool takeVideo = haveVideo;
      if (haveVideo && haveAudio) {
        takeVideo = av_compare_ts(videoPkt->dts, videoTimeBase, audioPkt->dts, audioTimeBase) <= 0;
      }
      AVPacket* pkt = takeVideo ? videoPkt.get() : audioPkt.get();
      AVStream* st = takeVideo ? videoStream_ : audioStream_;
      av_packet_rescale_ts(pkt, takeVideo ? videoTimeBase : audioTimeBase, st->time_base);
      pkt->stream_index = st->index;
      out_->Hold(pkt);
      int ret = av_interleaved_write_frame(mux_.get(), pkt);  // takes the packet's data
      if (ret < 0) return fail(KM_FFMPEG_EOUTPUT, AvError("cannot write output", ret));
      if (takeVideo) {
        haveVideo = false;
        videoPackets_++;
      } else {
        haveAudio = false;
      }
    }
  }

  // The trailer, and the finished file renamed over the output.
  Outcome finishFile() {
    // The index of a long recording is written in one go.
    if (r_.Check.Requested()) return fail(KM_FFMPEG_ECANCELED, base::CancelledError());
    int ret = av_write_trailer(mux_.get());
    if (ret < 0) return fail(KM_FFMPEG_EOUTPUT, AvError("cannot write output", ret));
    if (base::Error err = out_->Commit()) return fail(KM_FFMPEG_EOUTPUT, err);
    return Outcome{audio_ ? KM_FFMPEG_OK : KM_FFMPEG_VIDEO_ONLY, base::Error()};
  }

  const Request& r_;
  Interrupt interrupt_ = r_.Check;
  const AVOutputFormat* mp4_ = nullptr;
  AVRational rate_{0, 1};
  AVRational aspect_{0, 1};  // {0, 1}: the stream's own
  std::unique_ptr<AudioInput> audio_;
  std::unique_ptr<PacketPump> audioPump_;  // after audio_, so it stops first
  std::unique_ptr<VideoInput> video_;
  std::optional<OutputFile> out_;
  OutputContext mux_;                // after out_, whose I/O context it uses
  AVStream* videoStream_ = nullptr;  // owned by mux_
  AVStream* audioStream_ = nullptr;  // owned by mux_; null without audio
  int64_t videoPackets_ = 0;
};

}  // namespace

Outcome Convert(const Request& request) {
  Outcome outcome = Conversion(request).Run();
  // Memory that ran out on one of the conversion's threads is the
  // library's failure, whichever step it stopped.
  if (outcome.Code < 0 && outcome.Err.Kind() == base::ErrorKind::OutOfMemory) {
    outcome.Code = KM_FFMPEG_EINTERNAL;
  }
  return outcome;
}

}  // namespace medialib
