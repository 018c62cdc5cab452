/*
 * Opens a media file with libavformat and records container facts about its best video and audio
 * streams. It then decodes every packet of those two streams to count frames and errors and to
 * collect decoded audio samples. Decoder owns one codec context. drain pulls every frame a decoder
 * has ready after each packet, and once more after the end-of-stream flush. Any open failure sets
 * the error text and returns before a packet is read.
 */
#include "medialib/mp4_probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

namespace medialib::testing {
namespace {

struct Decoder {
  // Stays null when no decoder was opened for the stream; the flushes after the read loop test it.
  AVCodecContext* ctx = nullptr;
  ~Decoder() { avcodec_free_context(&ctx); }
  bool Open(const AVCodecParameters* par) {
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return false;
    ctx = avcodec_alloc_context3(codec);
    if (avcodec_parameters_to_context(ctx, par) < 0) return false;
    ctx->thread_count = 1;
    return avcodec_open2(ctx, codec, nullptr) >= 0;
  }
};

// Stops when the decoder needs input or is finished; any other failure counts one error and stops.
// Only planar-float audio adds samples, and only from plane 0.
void drain(Decoder& dec, AVFrame* frame, Mp4Probe& probe, bool video) {
  for (;;) {
    int ret = avcodec_receive_frame(dec.ctx, frame);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return;
    if (ret < 0) {
      probe.DecodeErrors++;
      return;
    }
    if (video) {
      probe.DecodedFrames++;
      if ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags) {
        probe.DecodeErrors++;
      }
    } else {
      if (frame->format == AV_SAMPLE_FMT_FLTP) {
        const float* s = reinterpret_cast<const float*>(frame->extended_data[0]);
        probe.AudioSamples.insert(probe.AudioSamples.end(), s, s + frame->nb_samples);
      }
    }
    av_frame_unref(frame);
  }
}

// Unpacks the code lowest byte first, so 0x31637661 gives "avc1".
std::string tag(uint32_t tag) {
  std::string s;
  for (int i = 0; i < 4; i++) s += static_cast<char>((tag >> (8 * i)) & 0xFF);
  return s;
}

}  // namespace

Mp4Probe ProbeMp4(const std::string& path) {
  Mp4Probe probe;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
    probe.Error = "cannot open " + path;
    return probe;
  }
  if (avformat_find_stream_info(fmt, nullptr) < 0) {
    probe.Error = "cannot read " + path;
    avformat_close_input(&fmt);
    return probe;
  }
  probe.Format = fmt->iformat->name;
  probe.Streams = static_cast<int>(fmt->nb_streams);
  int vi = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  int ai = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  Decoder vdec;
  Decoder adec;
  AVRational vtb{1, 1};
  if (vi >= 0) {
    AVStream* st = fmt->streams[vi];
    vtb = st->time_base;
    probe.VideoCodec = avcodec_get_name(st->codecpar->codec_id);
    probe.VideoTag = tag(st->codecpar->codec_tag);
    const uint8_t* x = st->codecpar->extradata;
    const int n = st->codecpar->extradata_size;
    if (n > 0) probe.ConfigVersion = x[0];
    // In an avcC record the low five bits of byte 5 count the SPS units, so 0xE1 gives 1.
    if (st->codecpar->codec_id == AV_CODEC_ID_H264 && n > 5) probe.ConfigSps = x[5] & 0x1F;
    // Byte 22 counts the arrays, which start at byte 23; the array of NAL type 33 (SPS) supplies
    // the count. The bounds checks end the walk early on a truncated record.
    if (st->codecpar->codec_id == AV_CODEC_ID_HEVC && n > 22) {
      // hvcC arrays: type byte, 16-bit count, then units with 16-bit sizes.
      int pos = 23;
      for (int a = 0; a < x[22] && pos + 3 <= n; a++) {
        int type = x[pos] & 0x3F;
        int count = (x[pos + 1] << 8) | x[pos + 2];
        pos += 3;
        if (type == 33) probe.ConfigSps = count;
        for (int i = 0; i < count && pos + 2 <= n; i++) pos += 2 + ((x[pos] << 8) | x[pos + 1]);
      }
    }
    probe.Width = st->codecpar->width;
    probe.Height = st->codecpar->height;
    AVRational sar = av_guess_sample_aspect_ratio(fmt, st, nullptr);
    // An unknown ratio is taken as square pixels, so 1920x1080 gives 16/9 after av_mul_q reduces
    // it.
    if (sar.num == 0) sar = AVRational{1, 1};
    probe.DisplayAspect = av_mul_q(sar, AVRational{probe.Width, probe.Height});
    // The error does not stop the audio stream's facts from being read; the check below returns
    // before decoding.
    if (!vdec.Open(st->codecpar)) probe.Error = "cannot open video decoder";
  }
  if (ai >= 0) {
    AVStream* st = fmt->streams[ai];
    probe.AudioCodec = avcodec_get_name(st->codecpar->codec_id);
    probe.AudioProfile = st->codecpar->profile;
    probe.SampleRate = st->codecpar->sample_rate;
    probe.Channels = st->codecpar->ch_layout.nb_channels;
    if (st->duration > 0)
      probe.AudioDuration = static_cast<double>(st->duration) * av_q2d(st->time_base);
    if (!adec.Open(st->codecpar)) probe.Error = "cannot open audio decoder";
  }
  if (!probe.Error.empty()) {
    avformat_close_input(&fmt);
    return probe;
  }

  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int64_t firstDuration = -1;
  bool equalDurations = true;
  int64_t totalDuration = 0;
  bool first = true;
  while (av_read_frame(fmt, pkt) >= 0) {
    // With no stream of a kind its index is negative, so no packet matches it.
    if (pkt->stream_index == vi) {
      // The first video packet in file order sets the start, whatever its pts is relative to later
      // ones.
      if (first) probe.VideoStart = static_cast<double>(pkt->pts) * av_q2d(vtb);
      first = false;
      probe.VideoPackets++;
      if (firstDuration < 0) firstDuration = pkt->duration;
      if (pkt->duration != firstDuration) equalDurations = false;
      totalDuration += pkt->duration;
      if (avcodec_send_packet(vdec.ctx, pkt) < 0) probe.DecodeErrors++;
      drain(vdec, frame, probe, true);
    } else if (pkt->stream_index == ai) {
      if (avcodec_send_packet(adec.ctx, pkt) < 0) probe.DecodeErrors++;
      drain(adec, frame, probe, false);
    }
    av_packet_unref(pkt);
  }
  if (vdec.ctx) {
    // A null packet starts the flush, so the drain returns frames the decoder still holds.
    avcodec_send_packet(vdec.ctx, nullptr);
    drain(vdec, frame, probe, true);
  }
  if (adec.ctx) {
    avcodec_send_packet(adec.ctx, nullptr);
    drain(adec, frame, probe, false);
  }
  probe.VideoDuration = static_cast<double>(totalDuration) * av_q2d(vtb);
  // A first duration of 0 leaves FrameDuration at {0, 1}. Example: 512 ticks at 1/12800 reduce to
  // 1/25.
  if (equalDurations && firstDuration > 0) {
    av_reduce(&probe.FrameDuration.num, &probe.FrameDuration.den, firstDuration * vtb.num,
              vtb.den, INT32_MAX);
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return probe;
}

}  // namespace medialib::testing
