/*
 * Reads an MP4 back in two independent ways: with libavformat and libavcodec into an Mp4Probe, and
 * through the ffprobe command. ProbeMp4 opens the file, picks the best video and audio streams,
 * records their parameters and opens a decoder for each. readPackets then demuxes every packet,
 * sends it to its stream's decoder and drains frames after each packet and again after a final
 * flush. Timing fields use the video stream's time base. The ffprobe helpers run a shell command
 * and parse its CSV lines.
 */
#include "medialib/testing/mp4_probe.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/testing.h"
#include "medialib/av.h"

namespace medialib::testing {
namespace {

// The type of the H.265 SPS NAL unit.
constexpr int kHevcSps = 33;
// Where the decoder configuration records (ISO/IEC 14496-15) keep the
// parameter set counts: avcC's SPS count in the low 5 bits of byte 5;
// hvcC's number of arrays in byte 22, the arrays from byte 23 on.
constexpr int kAvcSpsCountAt = 5;
constexpr int kHvcArrayCountAt = 22;

// The context stays null unless Open gets as far as allocating it; readPackets flushes only
// decoders whose context exists.
struct Decoder {
  CodecContext ctx;
  bool Open(const AVCodecParameters* par) {
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return false;
    ctx.reset(avcodec_alloc_context3(codec));
    if (avcodec_parameters_to_context(ctx.get(), par) < 0) return false;
    ctx->thread_count = 1;
    return avcodec_open2(ctx.get(), codec, nullptr) >= 0;
  }
};

void drain(Decoder& dec, AVFrame* frame, Mp4Probe& probe, bool video) {
  for (;;) {
    int ret = avcodec_receive_frame(dec.ctx.get(), frame);
    // Both results end this drain without counting anything: the decoder wants more input, or it
    // has finished.
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return;
    if (ret < 0) {
      probe.DecodeErrors++;
      return;
    }
    if (video) {
      probe.DecodedFrames++;
      // A frame flagged corrupt is still counted as decoded, and it is also counted as an error.
      if ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags) {
        probe.DecodeErrors++;
      }
    } else {
      // Only planar float audio is kept, and of it only plane 0, the first channel; any other
      // sample format adds nothing.
      if (frame->format == AV_SAMPLE_FMT_FLTP) {
        const float* s = reinterpret_cast<const float*>(frame->extended_data[0]);
        probe.AudioSamples.insert(probe.AudioSamples.end(), s, s + frame->nb_samples);
      }
    }
    av_frame_unref(frame);
  }
}

std::string tagText(uint32_t tag) {
  std::string s;
  // The codec tag keeps the fourcc's first character in its lowest byte, so bytes are taken from
  // low to high: avc1 starts with 'a'.
  for (int i = 0; i < 4; i++) s += static_cast<char>((tag >> (8 * i)) & 0xFF);
  return s;
}

// The sample description's decoder configuration record: its version and
// the number of SPS it lists.
void probeConfig(const AVCodecParameters* par, Mp4Probe& probe) {
  const uint8_t* x = par->extradata;
  const int n = par->extradata_size;
  // The version is taken from byte 0 whenever extradata exists, whatever the codec.
  if (n > 0) probe.ConfigVersion = x[0];
  if (par->codec_id == AV_CODEC_ID_H264 && n > kAvcSpsCountAt) {
    probe.ConfigSps = x[kAvcSpsCountAt] & 0x1F;
  }
  if (par->codec_id == AV_CODEC_ID_HEVC && n > kHvcArrayCountAt) {
    // hvcC arrays: type byte, 16-bit count, then units with 16-bit sizes.
    int pos = kHvcArrayCountAt + 1;
    // Arrays are walked only while a whole 3-byte array header still fits; if several SPS arrays
    // appear, the last one's count wins.
    for (int a = 0; a < x[kHvcArrayCountAt] && pos + 3 <= n; a++) {
      int type = x[pos] & 0x3F;
      // Byte 0 of an array holds the NAL type in its low 6 bits, and bytes 1 and 2 hold the
      // big-endian unit count.
      int count = (x[pos + 1] << 8) | x[pos + 2];
      pos += 3;
      if (type == kHevcSps) probe.ConfigSps = count;
      for (int i = 0; i < count && pos + 2 <= n; i++) pos += 2 + ((x[pos] << 8) | x[pos + 1]);
    }
  }
}

void probeVideoStream(AVFormatContext* fmt, AVStream* st, Decoder& dec, Mp4Probe& probe) {
  probe.VideoCodec = avcodec_get_name(st->codecpar->codec_id);
  probe.VideoTag = tagText(st->codecpar->codec_tag);
  probeConfig(st->codecpar, probe);
  probe.Width = st->codecpar->width;
  probe.Height = st->codecpar->height;
  AVRational sar = av_guess_sample_aspect_ratio(fmt, st, nullptr);
  // An unknown aspect ratio (0/1) is taken as square pixels; otherwise 1440x1080 with a 4:3 SAR
  // gives a 16:9 display.
  if (sar.num == 0) sar = AVRational{1, 1};
  probe.DisplayAspect = av_mul_q(sar, AVRational{probe.Width, probe.Height});
  if (!dec.Open(st->codecpar)) probe.Error = "cannot open video decoder";
}

void probeAudioStream(AVStream* st, Decoder& dec, Mp4Probe& probe) {
  probe.AudioCodec = avcodec_get_name(st->codecpar->codec_id);
  probe.AudioProfile = st->codecpar->profile;
  probe.SampleRate = st->codecpar->sample_rate;
  probe.Channels = st->codecpar->ch_layout.nb_channels;
  // A container duration of zero or less, or one that is unknown, leaves AudioDuration at 0.
  if (st->duration > 0) {
    probe.AudioDuration = static_cast<double>(st->duration) * av_q2d(st->time_base);
  }
  if (!dec.Open(st->codecpar)) probe.Error = "cannot open audio decoder";
}

// Reads and decodes every packet of the video stream vi and the audio
// stream ai, whose decoders are open when the stream exists.
void readPackets(AVFormatContext* fmt, int vi, Decoder& vdec, int ai, Decoder& adec,
                 Mp4Probe& probe) {
  // Without a video stream the 1/1 base only keeps the arithmetic defined; the total stays 0, so
  // VideoDuration is 0.
  const AVRational vtb = vi >= 0 ? fmt->streams[vi]->time_base : AVRational{1, 1};
  Packet pkt(av_packet_alloc());
  Frame frame(av_frame_alloc());
  int64_t firstDuration = -1;
  bool equalDurations = true;
  int64_t totalDuration = 0;
  bool first = true;
  while (av_read_frame(fmt, pkt.get()) >= 0) {
    if (pkt->stream_index == vi) {
      // The start comes from the first video packet in read order.
      if (first) probe.VideoStart = static_cast<double>(pkt->pts) * av_q2d(vtb);
      first = false;
      probe.VideoPackets++;
      // The first packet's duration is the reference; any later packet that differs clears
      // equalDurations for good.
      if (firstDuration < 0) firstDuration = pkt->duration;
      if (pkt->duration != firstDuration) equalDurations = false;
      totalDuration += pkt->duration;
      if (avcodec_send_packet(vdec.ctx.get(), pkt.get()) < 0) probe.DecodeErrors++;
      drain(vdec, frame.get(), probe, true);
    } else if (pkt->stream_index == ai) {
      if (avcodec_send_packet(adec.ctx.get(), pkt.get()) < 0) probe.DecodeErrors++;
      drain(adec, frame.get(), probe, false);
    }
    av_packet_unref(pkt.get());
  }
  // A null packet starts draining, and the drain after it collects the frames the decoder still
  // holds.
  if (vdec.ctx) {
    avcodec_send_packet(vdec.ctx.get(), nullptr);
    drain(vdec, frame.get(), probe, true);
  }
  if (adec.ctx) {
    avcodec_send_packet(adec.ctx.get(), nullptr);
    drain(adec, frame.get(), probe, false);
  }
  probe.VideoDuration = static_cast<double>(totalDuration) * av_q2d(vtb);
  // 3600 ticks at 1/90000 reduce to 1/25; unequal or zero durations leave {0, 1}.
  if (equalDurations && firstDuration > 0) {
    av_reduce(&probe.FrameDuration.num, &probe.FrameDuration.den, firstDuration * vtb.num, vtb.den,
              INT32_MAX);
  }
}

}  // namespace

Mp4Probe ProbeMp4(const std::string& path) {
  Mp4Probe probe;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
    probe.Error = "cannot open " + path;
    return probe;
  }
  InputContext fmt(raw);
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0) {
    probe.Error = "cannot read " + path;
    return probe;
  }
  probe.Format = fmt->iformat->name;
  probe.Streams = static_cast<int>(fmt->nb_streams);
  int vi = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  int ai = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  Decoder vdec;
  Decoder adec;
  if (vi >= 0) probeVideoStream(fmt.get(), fmt->streams[vi], vdec, probe);
  if (ai >= 0) probeAudioStream(fmt->streams[ai], adec, probe);
  // An unopenable decoder stops the probe before any packet is read, so packet and frame counts
  // stay zero.
  if (!probe.Error.empty()) return probe;
  readPackets(fmt.get(), vi, vdec, ai, adec, probe);
  return probe;
}

std::vector<ProbedPacket> FfprobePackets(const std::string& mp4, const char* stream) {
  std::istringstream lines(base::testing::Shell(
      std::string("ffprobe -v error -select_streams ") + stream +
      " -show_entries packet=pts_time,duration_time,size -of csv=p=0 '" + mp4 + "'"));
  std::vector<ProbedPacket> packets;
  for (std::string line; std::getline(lines, line);) {
    ProbedPacket p;
    // Only lines with all three numbers are kept; Size is read as a long.
    if (std::sscanf(line.c_str(), "%lf,%lf,%ld", &p.Pts, &p.Duration, &p.Size) == 3) {
      packets.push_back(p);
    }
  }
  return packets;
}

StreamDurations FfprobeDurations(const std::string& mp4) {
  std::istringstream lines(base::testing::Shell(
      "ffprobe -v error -show_entries stream=codec_type,duration -of csv=p=0 '" + mp4 + "'"));
  StreamDurations d;
  for (std::string line; std::getline(lines, line);) {
    // Each line is codec_type,duration: the text before the comma picks the field, and atof reads
    // the rest, so N/A reads as 0 and a later stream of the same type overwrites an earlier one.
    size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    double value = std::atof(line.c_str() + comma + 1);
    if (line.compare(0, comma, "video") == 0) d.Video = value;
    if (line.compare(0, comma, "audio") == 0) d.Audio = value;
  }
  return d;
}

}  // namespace medialib::testing
