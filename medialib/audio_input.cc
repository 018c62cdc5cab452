#include "medialib/audio_input.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <new>
#include <thread>

#include "base/fd.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace medialib {
namespace {

// Bytes read from the G.711 file per step, per channel: half a second at
// 8000 Hz.
constexpr int kChunkSamples = 4096;

// AAC-LC bit rate per channel; G.711 carries telephone-band speech, which
// this rate holds without audible loss.
constexpr int64_t kBitRatePerChannel = 32000;

// The sample rates and channel counts taken, in Hz and channels.
constexpr int kMinSampleRate = 1000;
constexpr int kMaxSampleRate = 192000;
constexpr int kMaxChannels = 2;

// The G.711 bytes for a zero sample (ITU-T G.711 tables 1 and 2).
constexpr uint8_t kMulawSilence = 0xFF;
constexpr uint8_t kAlawSilence = 0xD5;

// The first segments are this many, each half as long as the next, so that
// packets come out soon and the video does not wait for them.
constexpr int64_t kShortSegments = 3;

// The sample rate the AAC encoder runs at: the input's when the encoder
// supports it, else the nearest supported one above it (or the highest).
int encoderRate(const AVCodec* codec, int rate) {
  if (!codec->supported_samplerates) return rate;
  int above = 0;
  int highest = 0;
  for (const int* r = codec->supported_samplerates; *r; r++) {
    if (*r == rate) return rate;
    if (*r > rate && (above == 0 || *r < above)) above = *r;
    highest = std::max(highest, *r);
  }
  if (above) return above;
  return highest ? highest : rate;
}

// An AAC-LC encoder for planar float samples; null with *ret set when it
// does not open. Every segment of a stream gets one of the same settings.
CodecContext openEncoder(const AVCodec* aac, int rate, int channels, bool globalHeader, int* ret) {
  CodecContext encoder(avcodec_alloc_context3(aac));
  if (!encoder) OutOfMemory();
  encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
  encoder->sample_rate = rate;
  av_channel_layout_default(&encoder->ch_layout, channels);
  encoder->bit_rate = kBitRatePerChannel * channels;
  encoder->profile = FF_PROFILE_AAC_LOW;
  encoder->time_base = AVRational{1, rate};
  encoder->thread_count = 1;
  if (globalHeader) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // The "fast" coder encodes about four times faster than the default
  // two-loop search; on telephone-band speech at this bit rate the two are
  // not told apart, and the encoder would otherwise set the pace of a whole
  // conversion.
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "aac_coder", "fast", 0);
  *ret = avcodec_open2(encoder.get(), aac, &opts);
  av_dict_free(&opts);
  if (*ret < 0) encoder.reset();
  return encoder;
}

}  // namespace

base::Result<std::unique_ptr<AudioInput>> AudioInput::Open(const char* path, int codec, int rate,
                                                           int channels, bool enhance,
                                                           bool globalHeader, int64_t lead,
                                                           int segmentFrames) {
  if (!path || (codec != KM_FFMPEG_AUDIO_MULAW && codec != KM_FFMPEG_AUDIO_ALAW)) {
    return std::unique_ptr<AudioInput>();
  }
  std::unique_ptr<AudioInput> in(new AudioInput());
  // Not inherited by a program another thread starts meanwhile, and not
  // waiting: a named pipe without a writer would hold the open for ever.
  base::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::unique_ptr<AudioInput>();
    return base::Wrap("cannot open audio input", base::OsError(errno));
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    return base::Wrap("cannot open audio input", base::OsError(errno));
  }
  // A device or a pipe would be read for ever.
  if (!S_ISREG(st.st_mode))
    return base::Errorf("cannot open audio input %s: not a regular file", path);
  // Reads of a regular file never wait anyway.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  in->file_.reset(fdopen(fd.get(), "rb"));
  if (!in->file_) return base::Wrap("cannot open audio input", base::OsError(errno));
  fd.release();
  if (st.st_size == 0) return std::unique_ptr<AudioInput>();
  if (rate < kMinSampleRate || rate > kMaxSampleRate) {
    return base::Errorf("invalid audio sample rate %d", rate);
  }
  if (channels < 1 || channels > kMaxChannels) {
    return base::Errorf("invalid audio channel count %d", channels);
  }
  if (st.st_size < channels) return std::unique_ptr<AudioInput>();
  in->channels_ = channels;
  in->segmentFrames_ = std::max(1, segmentFrames);
  in->silence_ = codec == KM_FFMPEG_AUDIO_MULAW ? kMulawSilence : kAlawSilence;
  if (lead < 0) in->silenceLeft_ = -lead * channels;
  in->samples_ = st.st_size / channels + std::max<int64_t>(0, -lead);
  // A skip that would leave nothing is not made: the audio then plays
  // as it is rather than not at all.
  if (lead > 0 && lead * channels < st.st_size) {
    if (std::fseek(in->file_.get(), static_cast<long>(lead * channels), SEEK_SET) != 0) {
      return base::Wrap("cannot read audio input", base::OsError(errno));
    }
    in->samples_ -= lead;
  }
  base::Error err = in->init(codec, rate, channels, enhance, globalHeader);
  if (err) return err;
  return in;
}

base::Error AudioInput::init(int codec, int rate, int channels, bool enhance, bool globalHeader) {
  const AVCodec* g711 = avcodec_find_decoder(codec == KM_FFMPEG_AUDIO_MULAW ? AV_CODEC_ID_PCM_MULAW
                                                                            : AV_CODEC_ID_PCM_ALAW);
  const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!g711 || !aac) return base::Error("cannot set up audio: codec missing from libavcodec");
  if (base::Error err = initDecoder(g711, rate, channels)) return err;
  if (base::Error err = initEncoder(aac, rate, channels, globalHeader)) return err;
  if (base::Error err = initResampler(rate)) return err;
  if (enhance) {
    auto filter = SpeechFilter::Create(encoder_->sample_rate, encoder_->ch_layout);
    if (!filter.ok()) return filter.error();
    filter_ = std::move(*filter);
  }
  fifo_.reset(av_audio_fifo_alloc(encoder_->sample_fmt, channels,
                                  std::max(encoder_->frame_size, kChunkSamples)));
  if (!fifo_) OutOfMemory();
  return base::Error();
}

base::Error AudioInput::initDecoder(const AVCodec* g711, int rate, int channels) {
  decoder_.reset(avcodec_alloc_context3(g711));
  if (!decoder_) OutOfMemory();
  decoder_->sample_rate = rate;
  av_channel_layout_default(&decoder_->ch_layout, channels);
  int ret = avcodec_open2(decoder_.get(), g711, nullptr);
  if (ret < 0) return AvError("cannot open G.711 decoder", ret);
  return base::Error();
}

base::Error AudioInput::initEncoder(const AVCodec* aac, int rate, int channels, bool globalHeader) {
  int ret = 0;
  encoder_ = openEncoder(aac, encoderRate(aac, rate), channels, globalHeader, &ret);
  if (!encoder_) return AvError("cannot open AAC encoder", ret);
  globalHeader_ = globalHeader;
  rate_ = encoder_->sample_rate;
  frameSize_ = encoder_->frame_size > 0 ? encoder_->frame_size : kChunkSamples;
  ret = av_channel_layout_copy(&layout_, &encoder_->ch_layout);
  if (ret < 0) return AvError("cannot open AAC encoder", ret);
  if (!par_) OutOfMemory();
  ret = avcodec_parameters_from_context(par_.get(), encoder_.get());
  if (ret < 0) return AvError("cannot open AAC encoder", ret);
  timeBase_ = encoder_->time_base;
  return base::Error();
}

base::Error AudioInput::initResampler(int rate) {
  SwrContext* swr = nullptr;
  int ret =
      swr_alloc_set_opts2(&swr, &encoder_->ch_layout, encoder_->sample_fmt, encoder_->sample_rate,
                          &decoder_->ch_layout, decoder_->sample_fmt, rate, 0, nullptr);
  resampler_.reset(swr);
  if (ret >= 0) ret = swr_init(swr);
  if (ret < 0) return AvError("cannot set up audio resampler", ret);
  return base::Error();
}

AudioInput::~AudioInput() {
  stop_ = true;
  for (auto& segment : running_) segment->thread.join();
  av_channel_layout_uninit(&layout_);
}

AudioInput::SamplePool::~SamplePool() { av_buffer_pool_uninit(&pool_); }

int AudioInput::SamplePool::Get(AVFrame* frame, int n, int rate, const AVChannelLayout& layout) {
  const int channels = layout.nb_channels;
  if (channels < 1 || channels > AV_NUM_DATA_POINTERS) return AVERROR(EINVAL);
  // A plane as av_frame_get_buffer lays it out.
  const int bytes = FFALIGN(n * static_cast<int>(sizeof(float)), 64);
  if (!pool_ || n > samples_) {
    // Buffers of the old pool still in use are freed as they come back.
    av_buffer_pool_uninit(&pool_);
    pool_ = av_buffer_pool_init(static_cast<size_t>(bytes), nullptr);
    if (!pool_) return AVERROR(ENOMEM);
    samples_ = n;
  }
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->sample_rate = rate;
  frame->nb_samples = n;
  int ret = av_channel_layout_copy(&frame->ch_layout, &layout);
  if (ret < 0) return ret;
  for (int c = 0; c < channels; c++) {
    frame->buf[c] = av_buffer_pool_get(pool_);
    if (!frame->buf[c]) return AVERROR(ENOMEM);
    frame->data[c] = frame->buf[c]->data;
  }
  frame->extended_data = frame->data;
  frame->linesize[0] = bytes;
  return 0;
}

base::Error AudioInput::Next(AVPacket* pkt, bool* got) {
  *got = false;
  while (ready_.empty()) {
    // The oldest segment is collected once it is finished, or, waiting for
    // it, once as many run as there are workers or the whole file has been
    // handed out.
    if (!running_.empty() &&
        (running_.front()->finished || running_.size() >= workers() || done_)) {
      std::unique_ptr<Segment> segment = std::move(running_.front());
      running_.pop_front();
      segment->thread.join();
      if (segment->err) return segment->err;
      for (Packet& p : segment->packets) ready_.push_back(std::move(p));
      continue;
    }
    if (done_) return base::Error();
    base::Error err = pump();
    if (err) return err;
  }
  av_packet_unref(pkt);
  av_packet_move_ref(pkt, ready_.front().get());
  ready_.pop_front();
  *got = true;
  return base::Error();
}

size_t AudioInput::workers() {
  static const size_t workers =
      std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxWorkers);
  return workers;
}

base::Error AudioInput::pump() {
  if (interrupt_.Requested()) return base::CancelledError();
  const int want = kChunkSamples * channels_;
  int ret = av_new_packet(chunk_.get(), want);
  if (ret < 0) return AvError("cannot read audio input", ret);
  size_t n = 0;
  if (silenceLeft_ > 0) {
    n = static_cast<size_t>(std::min<int64_t>(silenceLeft_, want));
    std::memset(chunk_->data, silence_, n);
    silenceLeft_ -= static_cast<int64_t>(n);
  } else {
    n = std::fread(chunk_->data, 1, static_cast<size_t>(want), file_.get());
    if (n < static_cast<size_t>(want) && std::ferror(file_.get())) {
      return base::Wrap("cannot read audio input", base::OsError(errno ? errno : EIO));
    }
  }
  // A sample cut short by the end of the file is dropped.
  n -= n % static_cast<size_t>(channels_);
  if (n > 0) {
    av_shrink_packet(chunk_.get(), static_cast<int>(n));
    ret = avcodec_send_packet(decoder_.get(), chunk_.get());
    av_packet_unref(chunk_.get());
    if (ret < 0) return AvError("cannot decode audio input", ret);
    if (base::Error err = drainDecoder()) return err;
    return encode(false);
  }
  av_packet_unref(chunk_.get());

  // End of the file: flush every stage in turn.
  ret = avcodec_send_packet(decoder_.get(), nullptr);
  if (ret < 0 && ret != AVERROR_EOF) return AvError("cannot decode audio input", ret);
  if (base::Error err = drainDecoder()) return err;
  if (base::Error err = resample(nullptr)) return err;
  if (base::Error err = filter(nullptr)) return err;
  if (base::Error err = encode(true)) return err;
  done_ = true;
  return base::Error();
}

base::Error AudioInput::drainDecoder() {
  for (;;) {
    int ret = avcodec_receive_frame(decoder_.get(), decoded_.get());
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return base::Error();
    if (ret < 0) return AvError("cannot decode audio input", ret);
    base::Error err = resample(decoded_.get());
    av_frame_unref(decoded_.get());
    if (err) return err;
  }
}

base::Error AudioInput::resample(const AVFrame* in) {
  // Room for what the resampler holds back plus what this frame adds.
  int room = swr_get_out_samples(resampler_.get(), in ? in->nb_samples : 0);
  if (room < 0) return AvError("cannot convert audio", room);
  if (room == 0) return in ? base::Error() : filter(nullptr);
  Frame out = NewFrame();
  int ret = resampled_.Get(out.get(), room, rate_, layout_);
  if (ret < 0) return AvError("cannot convert audio", ret);
  ret = swr_convert(resampler_.get(), out->extended_data, room,
                    in ? const_cast<const uint8_t**>(in->extended_data) : nullptr,
                    in ? in->nb_samples : 0);
  if (ret < 0) return AvError("cannot convert audio", ret);
  out->nb_samples = ret;
  if (ret == 0) return base::Error();
  return filter(out.get());
}

base::Error AudioInput::filter(AVFrame* frame) {
  if (!filter_) return frame ? queue(frame) : base::Error();
  if (base::Error err = filter_->Push(frame)) return err;
  for (;;) {
    bool got = false;
    if (base::Error err = filter_->Pull(filtered_.get(), &got)) return err;
    if (!got) return base::Error();
    base::Error err = queue(filtered_.get());
    av_frame_unref(filtered_.get());
    if (err) return err;
  }
}

base::Error AudioInput::queue(const AVFrame* frame) {
  int ret = av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(frame->extended_data),
                                frame->nb_samples);
  if (ret < frame->nb_samples)
    return AvError("cannot convert audio", ret < 0 ? ret : AVERROR(ENOMEM));
  return base::Error();
}

base::Error AudioInput::encode(bool final) {
  const int size = frameSize_;
  while (av_audio_fifo_size(fifo_.get()) >= size ||
         (final && av_audio_fifo_size(fifo_.get()) > 0)) {
    // Only the last frame may be shorter.
    int n = std::min(size, av_audio_fifo_size(fifo_.get()));
    Frame frame = NewFrame();
    // Every frame but the last has the same size, so the pool never grows.
    int ret = encoded_.Get(frame.get(), size, rate_, layout_);
    frame->nb_samples = n;
    if (ret < 0) return AvError("cannot encode audio", ret);
    if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->extended_data), n) < n) {
      return base::Error("cannot encode audio: FIFO read failed");
    }
    // Timestamps are counted in samples, so that no rounding ever opens
    // gaps or overlaps.
    frame->pts = nextPts_;
    nextPts_ += n;
    frames_.push_back(std::move(frame));
    // The next segment starts once the frames it reads after its end are
    // there.
    if (framesFirst_ + static_cast<int64_t>(frames_.size()) >= segmentEnd() + kPostRoll) {
      startSegment(false);
    }
  }
  if (final && framesFirst_ + static_cast<int64_t>(frames_.size()) > segmentStart_) {
    startSegment(true);
  }
  return base::Error();
}

int64_t AudioInput::segmentEnd() const {
  int64_t length = segmentFrames_;
  if (segments_ < kShortSegments) {
    length = std::max<int64_t>(1, length >> (kShortSegments - segments_));
  }
  return segmentStart_ + length;
}

// The encoder reads ahead one frame to choose its windows, and a frame's
// transform spans it and the next: each segment is encoded from kPreRoll
// frames before its start to kPostRoll frames after its end, and only its
// own packets are kept. By its first kept packet, the encoder's windows and
// rate control have settled where the one before it left them, so the
// decoded joins match a single pass within the coder's own noise.
void AudioInput::startSegment(bool last) {
  const int64_t frameSize = frameSize_;
  const int64_t start = segmentStart_;
  const int64_t end = segmentEnd();
  auto segment = std::make_unique<Segment>();
  // The encoder opened for the parameters has seen no frame yet: it is
  // the fresh encoder the first segment needs.
  if (segments_ == 0) segment->encoder = std::move(encoder_);
  segment->keepFrom = segments_ == 0 ? INT64_MIN : start * frameSize;
  segment->keepTo = last ? INT64_MAX : end * frameSize;
  // The frames from the pre-roll on: shared, read only, with the segments
  // before and after.
  for (size_t i = 0; i < frames_.size(); i++) {
    if (framesFirst_ + static_cast<int64_t>(i) < start - kPreRoll) continue;
    Frame ref = NewFrame();
    if (av_frame_ref(ref.get(), frames_[i].get()) < 0) OutOfMemory();
    segment->frames.push_back(std::move(ref));
  }
  // Keep what the next segment reads before its start.
  while (!frames_.empty() && framesFirst_ < end - kPreRoll) {
    frames_.pop_front();
    framesFirst_++;
  }
  segments_++;
  segmentStart_ = end;
  Segment* s = segment.get();
  const int rate = rate_;
  const int channels = channels_;
  const bool globalHeader = globalHeader_;
  s->thread = std::thread([s, rate, channels, globalHeader, this] {
    try {
      s->err = encodeSegment(s, rate, channels, globalHeader, stop_);
    } catch (const std::bad_alloc&) {
      s->err = base::OutOfMemoryError();
    }
    s->finished = true;
  });
  running_.push_back(std::move(segment));
}

base::Error AudioInput::encodeSegment(Segment* s, int rate, int channels, bool globalHeader,
                                      const std::atomic<bool>& stop) {
  int ret = 0;
  CodecContext encoder = std::move(s->encoder);
  if (!encoder) {
    encoder =
        openEncoder(avcodec_find_encoder(AV_CODEC_ID_AAC), rate, channels, globalHeader, &ret);
  }
  if (!encoder) return AvError("cannot open AAC encoder", ret);
  Packet pkt = NewPacket();
  // Packets come out in order of their times: once one lies past the
  // segment, the rest would be dropped too, and the encoder need not finish.
  bool past = false;
  auto drain = [&]() -> base::Error {
    for (;;) {
      int r = avcodec_receive_packet(encoder.get(), pkt.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return base::Error();
      if (r < 0) return AvError("cannot encode audio", r);
      past = past || pkt->pts >= s->keepTo;
      if (pkt->pts >= s->keepFrom && pkt->pts < s->keepTo) {
        s->packets.push_back(std::move(pkt));
        pkt = NewPacket();
      } else {
        av_packet_unref(pkt.get());
      }
    }
  };
  for (Frame& frame : s->frames) {
    if (stop) return base::Error();
    ret = avcodec_send_frame(encoder.get(), frame.get());
    if (ret < 0) return AvError("cannot encode audio", ret);
    frame.reset();
    if (base::Error err = drain()) return err;
    if (past) return base::Error();
  }
  ret = avcodec_send_frame(encoder.get(), nullptr);
  if (ret < 0 && ret != AVERROR_EOF) return AvError("cannot encode audio", ret);
  return drain();
}

}  // namespace medialib
