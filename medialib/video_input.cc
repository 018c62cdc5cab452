#include "medialib/video_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "medialib/log.h"

namespace medialib {
namespace {

// The program stream's own timestamps are trusted to place the video against
// the audio only within this distance; a larger gap means the two clocks do
// not belong together.
constexpr int64_t kMaxAudioLeadSeconds = 5;

}  // namespace

AVRational FrameRate(double fps) {
  if (!std::isfinite(fps) || fps <= 0 || fps > 1000) return AVRational{0, 1};
  // A rate that is not whole but lies within rounding (recorders measure
  // and print rates with three decimals) of n*1000/1001 is that rate.
  double n = std::round(fps * 1.001);
  if (n >= 1 && std::fabs(fps - std::round(fps)) > 0.001 &&
      std::fabs(fps - n * 1000.0 / 1001.0) < 0.001) {
    return AVRational{static_cast<int>(n) * 1000, 1001};
  }
  return av_d2q(fps, 100000);
}

base::Result<std::unique_ptr<VideoInput>> VideoInput::Open(const char* path, int codec,
                                                           AVRational rate) {
  std::unique_ptr<VideoInput> in(new VideoInput());
  base::Error err = codec == kCodecProgramStream ? in->OpenProgramStream(path, rate)
                                                 : in->OpenElementary(path, codec, rate);
  if (err) return err;
  return in;
}

namespace {

// How much of an elementary stream the probe reads at most. FFmpeg's parser
// gathers a whole NAL unit before the probe's own size limit applies, so a
// long run without start codes near the start would be gathered whole.
constexpr int64_t kProbeFileBytes = 4 << 20;

// The start of a file, as FFmpeg reads it through the probe's own I/O
// context.
class ProbeFile {
 public:
  ProbeFile() = default;
  ~ProbeFile() {
    if (pb_) av_freep(&pb_->buffer);
    avio_context_free(&pb_);
    if (fd_ >= 0) close(fd_);
  }
  ProbeFile(const ProbeFile&) = delete;
  ProbeFile& operator=(const ProbeFile&) = delete;

  base::Error Open(const char* path, int64_t limit) {
    fd_ = open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return base::Wrap("cannot open video input", base::OsError(errno));
    left_ = limit;
    constexpr int kBuffer = 64 << 10;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
    if (buffer) pb_ = avio_alloc_context(buffer, kBuffer, 0, this, &Read, nullptr, nullptr);
    if (!pb_) base::Fatal("medialib: out of memory");
    return base::Error();
  }
  // Valid while this object lives.
  AVIOContext* Io() const { return pb_; }

 private:
  static int Read(void* opaque, uint8_t* buf, int size) {
    auto* f = static_cast<ProbeFile*>(opaque);
    if (f->left_ <= 0) return AVERROR_EOF;
    ssize_t n;
    do {
      n = read(f->fd_, buf, static_cast<size_t>(std::min<int64_t>(size, f->left_)));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;
    f->left_ -= n;
    return static_cast<int>(n);
  }

  int fd_ = -1;
  int64_t left_ = 0;
  AVIOContext* pb_ = nullptr;
};

// Opens url with the demuxer of the given short name, limited to the file
// protocol, or reads through pb when it is not null, and reads the stream
// parameters.
base::Result<InputContext> OpenInput(const std::string& url, AVIOContext* pb,
                                     const char* format_name, Dictionary options,
                                     bool quiet_probe) {
  const AVInputFormat* format = av_find_input_format(format_name);
  if (!format) return base::Errorf("cannot open video input: no %s demuxer", format_name);
  AVDictionary* opts = options.release();
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) base::Fatal("medialib: out of memory");
  raw->pb = pb;
  int ret = avformat_open_input(&raw, pb ? nullptr : url.c_str(), format, &opts);
  av_dict_free(&opts);
  if (ret < 0) return AvError("cannot open video input", ret);
  InputContext ctx(raw);
  {
    QuietLog quiet(quiet_probe);
    ret = avformat_find_stream_info(ctx.get(), nullptr);
  }
  // Data that the demuxer cannot make a stream of is not a video input.
  if (ret == AVERROR_INVALIDDATA || ret == AVERROR_EOF) return base::Error("no video stream");
  if (ret < 0) return AvError("cannot read video input", ret);
  return ctx;
}

}  // namespace

base::Error VideoInput::OpenElementary(const char* path, int codec, AVRational rate) {
  Dictionary options;
  AVDictionary* opts = nullptr;
  // The probe needs the parameter sets and one decoded picture (for the
  // sample aspect ratio); 1 MB holds a key frame of any recorder's stream.
  // The frame rate is given, so it need not measure one.
  av_dict_set(&opts, "framerate",
              (std::to_string(rate.num) + "/" + std::to_string(rate.den)).c_str(), 0);
  av_dict_set(&opts, "fpsprobesize", "0", 0);
  av_dict_set(&opts, "probesize", "1000000", 0);
  options.reset(opts);
  // Declared before the demuxer, which reads through it until it is closed.
  ProbeFile file;
  if (base::Error err = file.Open(path, kProbeFileBytes)) return err;
  auto ctx = OpenInput(std::string(), file.Io(), codec == kCodecH265 ? "hevc" : "h264",
                       std::move(options), false);
  if (!ctx.ok()) return ctx.error();
  AVFormatContext* probe = ctx->get();
  if (probe->nb_streams < 1 || probe->streams[0]->codecpar->width <= 0 ||
      probe->streams[0]->codecpar->height <= 0) {
    return base::Error("no video stream");
  }
  if (!par_) base::Fatal("medialib: out of memory");
  int ret = avcodec_parameters_copy(par_.get(), probe->streams[0]->codecpar);
  if (ret < 0) return AvError("cannot read video input", ret);
  ctx->reset();
  // H.264 goes into the MP4 as the splitter hands it out, with a decoder
  // configuration record built here; H.265 (and H.264 whose probe found no
  // parameter sets) stays in Annex-B form, which the muxer converts itself.
  bool length_prefixed = false;
  if (codec == kCodecH264 && par_->extradata) {
    std::vector<uint8_t> avcc =
        AvcDecoderConfiguration(par_->extradata, static_cast<size_t>(par_->extradata_size));
    if (!avcc.empty()) {
      av_freep(&par_->extradata);
      par_->extradata_size = 0;
      par_->extradata =
          static_cast<uint8_t*>(av_mallocz(avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (!par_->extradata) base::Fatal("medialib: out of memory");
      std::memcpy(par_->extradata, avcc.data(), avcc.size());
      par_->extradata_size = static_cast<int>(avcc.size());
      length_prefixed = true;
    }
  }
  if (base::Error err = reader_.Open(path, codec == kCodecH265, length_prefixed)) return err;
  // One tick per frame: frame n has pts = dts = n. The stream is taken to be
  // in display order (no B-frames), as recorders write it.
  time_base_ = av_inv_q(rate);
  frame_duration_ = 1;
  return base::Error();
}

base::Error VideoInput::OpenProgramStream(const char* path, AVRational rate) {
  // Probing the recorder's G.711 audio, which the program stream announces
  // as MPEG audio, makes the MPEG audio decoder complain about every packet;
  // that audio is not used, so the probe runs without FFmpeg's log.
  auto ctx = OpenInput(FileUrl(path), nullptr, "mpeg", Dictionary(), true);
  if (!ctx.ok()) return ctx.error();
  input_ = std::move(*ctx);
  int index = av_find_best_stream(input_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0 || input_->streams[index]->codecpar->width <= 0 ||
      input_->streams[index]->codecpar->height <= 0) {
    return base::Error("no video stream");
  }
  stream_ = input_->streams[index];
  if (!par_) base::Fatal("medialib: out of memory");
  int ret = avcodec_parameters_copy(par_.get(), stream_->codecpar);
  if (ret < 0) return AvError("cannot read video input", ret);
  program_stream_ = true;
  time_base_ = stream_->time_base;
  frame_duration_ = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate), time_base_));

  // The caller's audio (the G.711 of this recording, extracted by the
  // engine) begins at the first audio packet.
  int64_t audio_start = AV_NOPTS_VALUE;
  for (unsigned i = 0; i < input_->nb_streams; i++) {
    AVStream* st = input_->streams[i];
    if (st == stream_) continue;
    if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && st->start_time != AV_NOPTS_VALUE &&
        audio_start == AV_NOPTS_VALUE) {
      audio_start = av_rescale_q(st->start_time, st->time_base, time_base_);
    }
    st->discard = AVDISCARD_ALL;
  }
  if (audio_start != AV_NOPTS_VALUE && stream_->start_time != AV_NOPTS_VALUE) {
    int64_t lead = stream_->start_time - audio_start;
    int64_t limit = av_rescale_q(kMaxAudioLeadSeconds, AVRational{1, 1}, time_base_);
    if (lead >= -limit && lead <= limit) audio_lead_ = lead;
  }
  return base::Error();
}

base::Error VideoInput::Next(AVPacket* pkt, bool* got) {
  *got = false;
  if (!program_stream_) {
    if (base::Error err = reader_.Next(pkt, got)) return err;
    if (*got) StampElementary(pkt);
    return base::Error();
  }
  for (;;) {
    av_packet_unref(pkt);
    int ret = av_read_frame(input_.get(), pkt);
    if (ret == AVERROR_EOF) return base::Error();
    if (ret < 0) return AvError("cannot read video input", ret);
    if (pkt->stream_index != stream_->index || pkt->size <= 0) continue;
    StampProgramStream(pkt);
    pkt->pos = -1;
    *got = true;
    return base::Error();
  }
}

void VideoInput::StampElementary(AVPacket* pkt) {
  pkt->pts = pkt->dts = frames_++;
  pkt->duration = 1;
}

void VideoInput::StampProgramStream(AVPacket* pkt) {
  const int64_t d = frame_duration_;
  const int64_t expected = last_dts_ == AV_NOPTS_VALUE ? 0 : last_dts_ + d;
  int64_t in_dts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
  int64_t delay = 0;
  if (pkt->pts != AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE && pkt->pts > pkt->dts) {
    delay = pkt->pts - pkt->dts;
  }
  int64_t dts = expected;
  if (in_dts != AV_NOPTS_VALUE) {
    // The first stamped packet fixes the origin so that it lands where a
    // frame is expected.
    if (origin_ == AV_NOPTS_VALUE) origin_ = in_dts - expected;
    dts = in_dts - origin_ + shift_;
    // A clock that steps back (a recorder restart) keeps its own spacing
    // from here on, moved to follow the frames already written.
    if (last_dts_ != AV_NOPTS_VALUE && dts <= last_dts_) {
      shift_ += expected - dts;
      dts = expected;
    }
  }
  pkt->dts = dts;
  pkt->pts = dts + delay;
  if (pkt->duration <= 0) pkt->duration = d;
  last_dts_ = dts;
  frames_++;
}

}  // namespace medialib
