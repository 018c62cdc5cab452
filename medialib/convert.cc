#include "medialib/convert.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "medialib/audio_input.h"
#include "medialib/av.h"
#include "medialib/kmffmpeg.h"
#include "medialib/log.h"
#include "medialib/output_file.h"
#include "medialib/pump.h"
#include "medialib/video_input.h"

namespace medialib {
namespace {

// Packets held between each reading thread and the muxer, and in how large
// batches they pass: a few frames of video, several seconds of audio.
constexpr size_t kVideoQueue = 8;
constexpr size_t kVideoBatch = 4;
constexpr size_t kAudioQueue = 64;
constexpr size_t kAudioBatch = 16;

Outcome Fail(int code, base::Error err) { return Outcome{code, std::move(err)}; }

// Parses "W:H" with whole numbers from 1 to 10000; {0, 1} when text is not
// such a ratio.
AVRational ParseAspect(const char* text) {
  int w = 0;
  int h = 0;
  int used = 0;
  if (std::sscanf(text, "%5d:%5d%n", &w, &h, &used) != 2 || text[used] != '\0' || w <= 0 ||
      h <= 0 || w > 10000 || h > 10000 || text[0] < '0' || text[0] > '9') {
    return AVRational{0, 1};
  }
  return AVRational{w, h};
}

// True when path names an existing file that is the same file as other.
bool SameFile(const char* path, const char* other) {
  if (!path || !other) return false;
  struct stat a;
  struct stat b;
  return stat(path, &a) == 0 && stat(other, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// The muxing loop: copies video packets and audio packets into the muxer in
// order of their decoding times, so that the muxer's interleaving queue
// stays short whatever the length of the streams.
Outcome WritePackets(AVFormatContext* mux, PacketPump* video, AVRational video_time_base,
                     AVStream* video_stream, PacketPump* audio, AVRational audio_time_base,
                     AVStream* audio_stream, int64_t* video_packets) {
  Packet vpkt = NewPacket();
  Packet apkt = NewPacket();
  bool have_video = false;
  bool have_audio = false;
  bool video_done = false;
  bool audio_done = audio == nullptr;
  for (;;) {
    if (!have_video && !video_done) {
      if (base::Error err = video->Next(vpkt.get(), &have_video)) {
        return Fail(KM_FFMPEG_EVIDEO, err);
      }
      video_done = !have_video;
    }
    if (!have_audio && !audio_done) {
      if (base::Error err = audio->Next(apkt.get(), &have_audio)) {
        return Fail(KM_FFMPEG_EAUDIO, err);
      }
      audio_done = !have_audio;
    }
    if (!have_video && !have_audio) return Outcome();

    bool take_video = have_video;
    if (have_video && have_audio) {
      take_video = av_compare_ts(vpkt->dts, video_time_base, apkt->dts, audio_time_base) <= 0;
    }
    AVPacket* pkt = take_video ? vpkt.get() : apkt.get();
    AVStream* st = take_video ? video_stream : audio_stream;
    av_packet_rescale_ts(pkt, take_video ? video_time_base : audio_time_base, st->time_base);
    pkt->stream_index = st->index;
    int ret = av_interleaved_write_frame(mux, pkt);  // takes the packet's data
    if (ret < 0) return Fail(KM_FFMPEG_EOUTPUT, AvError("cannot write output", ret));
    if (take_video) {
      have_video = false;
      (*video_packets)++;
    } else {
      have_audio = false;
    }
  }
}

}  // namespace

Outcome Convert(const Request& r) {
  if (!r.video_path) return Fail(KM_FFMPEG_EINVAL, base::Error("no video input given"));
  if (!r.output_path || !*r.output_path) {
    return Fail(KM_FFMPEG_EINVAL, base::Error("no output path given"));
  }
  if (r.video_codec != KM_FFMPEG_VIDEO_H264 && r.video_codec != KM_FFMPEG_VIDEO_H265 &&
      r.video_codec != KM_FFMPEG_VIDEO_PROGRAM_STREAM) {
    return Fail(KM_FFMPEG_EINVAL, base::Errorf("unsupported video codec %d", r.video_codec));
  }
  AVRational rate = FrameRate(r.fps);
  if (rate.num == 0) return Fail(KM_FFMPEG_EINVAL, base::Errorf("invalid frame rate %g", r.fps));
  AVRational aspect{0, 1};
  if (r.aspect && *r.aspect) {
    aspect = ParseAspect(r.aspect);
    if (aspect.num == 0) {
      return Fail(KM_FFMPEG_EINVAL, base::Errorf("invalid aspect ratio \"%s\"", r.aspect));
    }
  }
  // Renaming the finished file over an input would destroy the recording.
  if (SameFile(r.output_path, r.video_path) || SameFile(r.output_path, r.audio_path)) {
    return Fail(KM_FFMPEG_EOUTPUT, base::Error("output file is an input file"));
  }
  SetUpLog();

  const AVOutputFormat* mp4 = av_guess_format("mp4", nullptr, nullptr);
  if (!mp4) return Fail(KM_FFMPEG_EINTERNAL, base::Error("no MP4 muxer in libavformat"));

  // The audio runs on a thread of its own from the moment it is open. The
  // pump is declared after the input it reads, so it stops first.
  std::unique_ptr<AudioInput> audio;
  std::unique_ptr<PacketPump> apump;
  auto start_audio = [&](int64_t lead) -> Outcome {
    auto opened = AudioInput::Open(r.audio_path, r.audio_codec, r.sample_rate, r.channels,
                                   r.enhance, (mp4->flags & AVFMT_GLOBALHEADER) != 0, lead);
    if (!opened.ok()) return Fail(KM_FFMPEG_EAUDIO, opened.error());
    audio = std::move(*opened);
    if (audio) {
      AudioInput* in = audio.get();
      apump = std::make_unique<PacketPump>(
          [in](AVPacket* p, bool* got) { return in->Next(p, got); }, kAudioQueue, kAudioBatch);
    }
    return Outcome();
  };
  // Elementary streams start together, so the encoder can start while the
  // video is probed; a program stream first tells where its audio starts.
  if (r.video_codec != KM_FFMPEG_VIDEO_PROGRAM_STREAM) {
    Outcome started = start_audio(0);
    if (started.code < 0) return started;
  }

  auto video = VideoInput::Open(r.video_path, r.video_codec, rate);
  if (!video.ok()) return Fail(KM_FFMPEG_EVIDEO, video.error());
  const AVCodecParameters* vpar = (*video)->Parameters();
  if (avformat_query_codec(mp4, vpar->codec_id, FF_COMPLIANCE_NORMAL) != 1) {
    return Fail(KM_FFMPEG_EVIDEO, base::Errorf("video codec %s cannot be stored in MP4",
                                               avcodec_get_name(vpar->codec_id)));
  }
  if (r.video_codec == KM_FFMPEG_VIDEO_PROGRAM_STREAM) {
    int64_t lead = 0;
    if (r.sample_rate > 0) {
      lead =
          av_rescale_q((*video)->AudioLead(), (*video)->TimeBase(), AVRational{1, r.sample_rate});
    }
    Outcome started = start_audio(lead);
    if (started.code < 0) return started;
  }

  auto out = OutputFile::Create(r.output_path);
  if (!out.ok()) return Fail(KM_FFMPEG_EOUTPUT, out.error());

  AVFormatContext* raw_mux = nullptr;
  int ret = avformat_alloc_output_context2(&raw_mux, mp4, nullptr, nullptr);
  if (ret < 0) return Fail(KM_FFMPEG_EINTERNAL, AvError("cannot set up MP4 muxer", ret));
  OutputContext mux(raw_mux);

  AVStream* vst = avformat_new_stream(mux.get(), nullptr);
  if (!vst) return Fail(KM_FFMPEG_EINTERNAL, base::Error("cannot set up MP4 muxer"));
  ret = avcodec_parameters_copy(vst->codecpar, vpar);
  if (ret < 0) return Fail(KM_FFMPEG_EINTERNAL, AvError("cannot set up MP4 muxer", ret));
  // The muxer picks the tag ("avc1"); H.265 gets "hvc1" (parameter sets in
  // the sample description), the tag that common players open.
  vst->codecpar->codec_tag = vpar->codec_id == AV_CODEC_ID_HEVC ? MKTAG('h', 'v', 'c', '1') : 0;
  if (aspect.num) {
    // The picture stays as it is; the container's sample aspect ratio
    // stretches it to the display aspect ratio asked for.
    vst->codecpar->sample_aspect_ratio =
        av_mul_q(aspect, AVRational{vpar->height, vpar->width});
  }
  vst->sample_aspect_ratio = vst->codecpar->sample_aspect_ratio;
  vst->time_base = (*video)->TimeBase();
  vst->avg_frame_rate = rate;
  vst->r_frame_rate = rate;

  AVStream* ast = nullptr;
  if (audio) {
    ast = avformat_new_stream(mux.get(), nullptr);
    if (!ast) return Fail(KM_FFMPEG_EINTERNAL, base::Error("cannot set up MP4 muxer"));
    ret = avcodec_parameters_copy(ast->codecpar, audio->Parameters());
    if (ret < 0) return Fail(KM_FFMPEG_EINTERNAL, AvError("cannot set up MP4 muxer", ret));
    ast->time_base = audio->TimeBase();
  }

  // The muxer opens the file again by this name to move its index to the
  // front (faststart).
  mux->url = av_strdup(FileUrl(out->TempPath().c_str()).c_str());
  if (!mux->url) base::Fatal("medialib: out of memory");
  mux->pb = out->Io();
  mux->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVDictionary* opts = nullptr;
  if (r.faststart) av_dict_set(&opts, "movflags", "+faststart", 0);
  ret = avformat_write_header(mux.get(), &opts);
  av_dict_free(&opts);
  if (ret < 0) return Fail(KM_FFMPEG_EOUTPUT, AvError("cannot write output", ret));

  // The video comes from a thread of its own too; this one muxes.
  int64_t video_packets = 0;
  Outcome pumped;
  {
    VideoInput* vin = video->get();
    PacketPump vpump([vin](AVPacket* p, bool* got) { return vin->Next(p, got); },
                     kVideoQueue, kVideoBatch);
    pumped = WritePackets(mux.get(), &vpump, vin->TimeBase(), vst, apump.get(),
                          audio ? audio->TimeBase() : AVRational{1, 1}, ast, &video_packets);
  }
  apump.reset();
  if (pumped.code < 0) return pumped;
  if (video_packets == 0) return Fail(KM_FFMPEG_EVIDEO, base::Error("no video frames"));

  ret = av_write_trailer(mux.get());
  if (ret < 0) return Fail(KM_FFMPEG_EOUTPUT, AvError("cannot write output", ret));
  if (base::Error commit = out->Commit()) return Fail(KM_FFMPEG_EOUTPUT, commit);
  return Outcome{audio ? KM_FFMPEG_OK : KM_FFMPEG_VIDEO_ONLY, base::Error()};
}

}  // namespace medialib
