#include "medialib/video_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "base/fd.h"
#include "base/startcode.h"

#include "medialib/mapped_buffer.h"
#include "medialib/log.h"
#include "medialib/parameter_sets.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace medialib {
namespace {

// The program stream's own timestamps are trusted to place the video against
// the audio only within this distance; a larger gap means the two clocks do
// not belong together.
constexpr int64_t kMaxAudioLeadSeconds = 5;

// How far into a program stream its first audio timestamp is looked for: a
// recorder's stream at 8 Mbit/s reaches the largest lead taken well within
// it.
constexpr size_t kAudioStartScanBytes = 16 << 20;
constexpr size_t kAudioStartScanBlock = 256 << 10;

// The PTS of an MPEG-2 PES header, 33 bits on the 90 kHz clock
// (ISO/IEC 13818-1, 2.4.3.7): p is the start code, 14 bytes are there.
int64_t pesHeaderPts(const uint8_t* p) {
  return (int64_t{p[9]} & 0x0E) << 29 | int64_t{p[10]} << 22 | (int64_t{p[11]} & 0xFE) << 14 |
         int64_t{p[12]} << 7 | p[13] >> 1;
}

// The PTS of the first MPEG audio PES packet (stream 0xC0 to 0xDF) of the
// program stream in file that carries one; AV_NOPTS_VALUE when none is
// found near its start, or when the interrupt asks to stop first. The
// recorder's G.711 goes in such packets, which FFmpeg's MPEG audio parser
// cannot read: the audio stream's start time that FFmpeg gives is then that
// of some later packet or none.
int64_t firstAudioPts(const RangedFile& file, const Interrupt& interrupt) {
  constexpr size_t kHeader = 14;
  std::vector<uint8_t> buf(kAudioStartScanBlock + kHeader);
  size_t held = 0;
  for (size_t total = 0; total < kAudioStartScanBytes;) {
    if (interrupt.Requested()) break;
    const ssize_t read =
        file.ReadAt(static_cast<int64_t>(total), buf.data() + held, kAudioStartScanBlock);
    if (read <= 0) break;
    const auto got = static_cast<size_t>(read);
    total += got;
    size_t len = held + got;
    for (size_t i = 0; i + kHeader <= len; i++) {
      const uint8_t* p = buf.data() + i;
      if (p[0] != 0 || p[1] != 0 || p[2] != 1 || (p[3] & 0xE0) != 0xC0) continue;
      // MPEG-2 header with a PTS; MPEG-1 packets carry none that is read.
      if ((p[6] & 0xC0) == 0x80 && (p[7] & 0x80) != 0) return pesHeaderPts(p);
    }
    held = std::min(len, kHeader - 1);
    std::memmove(buf.data(), buf.data() + len - held, held);
  }
  return AV_NOPTS_VALUE;
}

// The highest frame rate taken, in frames per second.
constexpr double kMaxFps = 1000;

// Recorders measure and print rates with three decimals: a rate within this
// of another is that rate.
constexpr double kRateTolerance = 0.001;

// The largest numerator or denominator of a frame rate that is not of the
// NTSC family.
constexpr int kMaxRateTerm = 100000;

// The NTSC family's rates are n*1000/1001: n is the rate times this.
constexpr double kNtscRatio = 1.001;

}  // namespace

AVRational FrameRate(double fps) {
  if (!std::isfinite(fps) || fps <= 0 || fps > kMaxFps) return AVRational{0, 1};
  // A rate that is not whole but lies within rounding of n*1000/1001 is
  // that rate.
  double n = std::round(fps * kNtscRatio);
  if (n >= 1 && std::fabs(fps - std::round(fps)) > kRateTolerance &&
      std::fabs(fps - n * 1000.0 / 1001.0) < kRateTolerance) {
    return AVRational{static_cast<int>(n) * 1000, 1001};
  }
  return av_d2q(fps, kMaxRateTerm);
}

base::Result<std::unique_ptr<VideoInput>> VideoInput::Open(const char* path, int codec,
                                                           AVRational rate, const VideoTimes* times,
                                                           const Interrupt& interrupt,
                                                           VideoRanges ranges, int fd) {
  std::unique_ptr<VideoInput> in(new VideoInput());
  in->fd_ = fd;
  in->recorded_ = times != nullptr;
  in->interrupt_ = interrupt;
  in->rate_ = rate;
  in->ranges_ = ranges;
  base::Error err = codec == KM_FFMPEG_VIDEO_PROGRAM_STREAM ? in->openProgramStream(path, rate)
                                                            : in->openElementary(path, codec, rate);
  if (err) return err;
  if (times) {
    if (base::Error err = in->loadTimes(*times)) return err;
    in->chooseRecordedTimeBase();
  }
  return in;
}

namespace {

// The most recorded times taken: 32 Mi frames, two weeks at 25 frames a
// second.
constexpr size_t kMaxTimes = KM_FFMPEG_MAX_VIDEO_TIMES;

// How far a recorded time is taken from the first, in microseconds (about
// twelve days); beyond, the sums of times could overflow.
constexpr int64_t kMaxSpanUs = KM_FFMPEG_MAX_TIME_US;

constexpr AVRational kMicroseconds{1, 1000000};

}  // namespace

base::Error VideoInput::loadTimes(const VideoTimes& times) {
  if (times.Us.size() > kMaxTimes) {
    return base::Errorf("too many video times: %zu, at most %zu", times.Us.size(), kMaxTimes);
  }
  times_ = times.Us;
  return base::Error();
}

namespace {

// The time scales of recorded times, finest first: the MPEG clock and
// coarser ones that divide it, down to the millisecond.
constexpr int kRecordedScales[] = {90000, 45000, 30000, 18000, 15000,
                                   10000, 9000,  5000,  3000,  1000};

// The longest duration of an MP4 sample, in its track's ticks.
constexpr int64_t kMaxSampleTicks = INT32_MAX;

// A span of recorded times, bounded as recordedTime bounds it.
int64_t boundedSpan(int64_t from, int64_t to) {
  __int128 span = static_cast<__int128>(to) - from;
  return static_cast<int64_t>(std::clamp<__int128>(span, -kMaxSpanUs, kMaxSpanUs));
}

}  // namespace

void VideoInput::chooseRecordedTimeBase() {
  // The longest frame: the longest step between times, or the last frame's
  // hold until the sound ends.
  int64_t longestUs = av_rescale_q(1, av_inv_q(rate_), kMicroseconds);
  for (size_t n = 1; n < times_.size(); n++) {
    longestUs = std::max(longestUs, boundedSpan(times_[n - 1], times_[n]));
  }
  if (!times_.empty() && holdEndUs_ >= 0) {
    longestUs = std::max(longestUs, holdEndUs_ - boundedSpan(times_[0], times_.back()));
  }
  // Program streams keep their own clock unless the frames need a coarser
  // one; elementary streams take the MPEG clock.
  AVRational base = programStream_ ? stream_->time_base : kRecordedTimeBase;
  for (int scale : kRecordedScales) {
    base = AVRational{1, scale};
    // A tick to spare for rounding.
    if (av_rescale(longestUs, scale, 1000000) < kMaxSampleTicks - 1) break;
  }
  if (programStream_ && av_cmp_q(base, stream_->time_base) != 0 &&
      av_rescale_q(longestUs, kMicroseconds, stream_->time_base) < kMaxSampleTicks - 1) {
    base = stream_->time_base;
  }
  timeBase_ = base;
  startTicks_ = 0;
  stepTicks_ = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate_), timeBase_));
  holdEnd_ = holdEndUs_ >= 0 ? av_rescale_q(holdEndUs_, kMicroseconds, timeBase_) : -1;
}

void VideoInput::HoldLastFrameUntil(int64_t samples, int rate) {
  if (samples < 0 || rate <= 0) return;
  holdEndUs_ = av_rescale(samples, 1000000, rate);
  if (recorded_) {
    chooseRecordedTimeBase();
  } else if (!programStream_) {
    holdEnd_ = av_rescale_q(holdEndUs_, kMicroseconds, timeBase_);
  }
}

int64_t VideoInput::held(int64_t dts, int64_t duration, int64_t stepTicks) const {
  if (holdEnd_ < 0 || holdEnd_ - (dts + duration) <= stepTicks) return duration;
  return std::min(holdEnd_ - dts, kMaxSampleTicks);
}

int64_t VideoInput::recordedTime(size_t n) const {
  return startTicks_ + av_rescale_q(boundedSpan(times_[0], times_[n]), kMicroseconds, timeBase_);
}

void VideoInput::stampRecorded(AVPacket* pkt, int64_t delay, bool last) {
  const auto n = static_cast<size_t>(frames_);
  const size_t count = times_.size();
  int64_t dts = startTicks_;
  if (n > 0 && n < count) {
    dts = std::max(lastDts_ + 1, recordedTime(n));
  } else if (n > 0) {
    dts = lastDts_ + stepTicks_;
  }
  int64_t duration = stepTicks_;
  if (n + 1 < count) {
    duration = std::max(dts + 1, recordedTime(n + 1)) - dts;
  } else if (n + 1 == count && n > 0) {
    duration = dts - lastDts_;
  }
  if (last) duration = held(dts, duration, stepTicks_);
  pkt->dts = dts;
  pkt->pts = dts + delay;
  pkt->duration = duration;
  lastDts_ = dts;
  frames_++;
}

namespace {

// How much of an elementary stream the probe reads at most: 1 MB holds a
// key frame of any recorder's stream, and this leaves room for a few.
constexpr size_t kProbeBytes = 4 << 20;

// The probe's read size: a key frame is rarely larger.
constexpr size_t kProbeBlock = 256 << 10;

// True for the NAL unit types that hold parameter sets: H.265 VPS, SPS and
// PPS; H.264 SPS and PPS.
bool isParameterSet(uint8_t header, bool hevc) {
  if (hevc) {
    int type = (header >> 1) & 0x3F;
    return type >= 32 && type <= 34;
  }
  int type = header & 0x1F;
  return type == 7 || type == 8;
}

// Appends the parameter sets of an access unit (NAL units each after a
// 4-byte start code, as AnnexBReader hands them out) to extradata, each
// with its start code, leaving out those already there.
void collectParameterSets(const uint8_t* data, size_t size, bool hevc,
                          std::vector<uint8_t>* extradata) {
  size_t at = 0;
  while (at + 4 < size) {
    size_t begin = at + 4;
    size_t end = static_cast<size_t>(base::FindLongStartCode(data + begin, data + size) - data);
    if (isParameterSet(data[begin], hevc)) {
      std::vector<uint8_t> unit(data + at, data + end);
      if (std::search(extradata->begin(), extradata->end(), unit.begin(), unit.end()) ==
          extradata->end()) {
        extradata->insert(extradata->end(), unit.begin(), unit.end());
      }
    }
    at = end;
  }
}

// Opens url with the demuxer of the given short name, limited to the file
// protocol, and reads the stream parameters. With io (not null), the demuxer
// reads from it instead, url naming it only; io must outlive the demuxer.
base::Result<InputContext> openInput(const std::string& url, const char* formatName,
                                     Dictionary options, bool quietProbe, Interrupt* interrupt,
                                     AVIOContext* io) {
  const AVInputFormat* format = av_find_input_format(formatName);
  if (!format) return base::Errorf("cannot open video input: no %s demuxer", formatName);
  AVDictionary* opts = options.release();
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  // The demuxer polls the check while it reads and probes.
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) {
    av_dict_free(&opts);
    OutOfMemory();
  }
  raw->interrupt_callback = AVIOInterruptCB{&Interrupt::Poll, interrupt};
  raw->pb = io;
  int ret = avformat_open_input(&raw, url.c_str(), format, &opts);
  av_dict_free(&opts);
  if (ret < 0) return AvError("cannot open video input", ret);
  InputContext ctx(raw);
  {
    QuietLog quiet(quietProbe);
    ret = avformat_find_stream_info(ctx.get(), nullptr);
  }
  // Data that the demuxer cannot make a stream of is not a video input.
  if (ret == AVERROR_INVALIDDATA || ret == AVERROR_EOF) return base::Error("no video stream");
  if (ret < 0) return AvError("cannot read video input", ret);
  return ctx;
}

}  // namespace

namespace {

// Replaces par's extradata by a copy of bytes (none when empty), padded as
// FFmpeg needs.
void setExtradata(AVCodecParameters* par, const std::vector<uint8_t>& bytes) {
  av_freep(&par->extradata);
  par->extradata_size = 0;
  if (bytes.empty()) return;
  par->extradata = static_cast<uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!par->extradata) OutOfMemory();
  std::memcpy(par->extradata, bytes.data(), bytes.size());
  par->extradata_size = static_cast<int>(bytes.size());
}

// Room after each plane and the alignment of each plane's start, as FFmpeg
// gives its own picture buffers at least.
constexpr size_t kPlanePadding = 128;
constexpr size_t kPlaneAlign = 64;

// Picture buffers for the probe's decoder, each in a mapping of its own
// and not cleared: FFmpeg's own pool zero-fills every buffer (3 MB for a
// 1080p picture) before the decoder writes it, and the probe looks at no
// pixel. The planes are laid out as FFmpeg lays out its own: the
// dimensions aligned as the decoder asks, the strides as its vector code
// needs.
int probePictureBuffer(AVCodecContext* decoder, AVFrame* frame, int flags) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  if (!(decoder->codec->capabilities & AV_CODEC_CAP_DR1) || frame->width <= 0 ||
      frame->height <= 0 || format == AV_PIX_FMT_NONE ||
      (av_pix_fmt_desc_get(format)->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL))) {
    return avcodec_default_get_buffer2(decoder, frame, flags);
  }
  int width = frame->width;
  int height = frame->height;
  int strideAlign[AV_NUM_DATA_POINTERS];
  avcodec_align_dimensions2(decoder, &width, &height, strideAlign);
  int linesize[4];
  for (;;) {
    int ret = av_image_fill_linesizes(linesize, format, width);
    if (ret < 0) return ret;
    bool aligned = true;
    for (int i = 0; i < 4; i++) aligned = aligned && linesize[i] % strideAlign[i] == 0;
    if (aligned) break;
    // Widen by the lowest bit set until every stride is aligned.
    width += width & ~(width - 1);
  }
  ptrdiff_t strides[4];
  for (int i = 0; i < 4; i++) strides[i] = linesize[i];
  size_t planeSizes[4];
  int ret = av_image_fill_plane_sizes(planeSizes, format, height, strides);
  if (ret < 0) return ret;
  size_t offsets[4];
  size_t total = 0;
  for (int i = 0; i < 4; i++) {
    offsets[i] = total;
    if (planeSizes[i] > 0) {
      total += (planeSizes[i] + kPlanePadding + kPlaneAlign - 1) / kPlaneAlign * kPlaneAlign;
    }
  }
  // Called back by the decoder: nothing may be thrown through it.
  MappedBuffer* memory = nullptr;
  try {
    memory = new MappedBuffer(total);
  } catch (const std::bad_alloc&) {
    return AVERROR(ENOMEM);
  }
  frame->buf[0] = av_buffer_create(
      memory->data(), static_cast<size_t>(memory->size()),
      [](void* opaque, uint8_t*) { delete static_cast<MappedBuffer*>(opaque); }, memory, 0);
  if (!frame->buf[0]) {
    delete memory;
    return AVERROR(ENOMEM);
  }
  for (int i = 0; i < 4; i++) {
    frame->data[i] = planeSizes[i] > 0 ? memory->data() + offsets[i] : nullptr;
    frame->linesize[i] = planeSizes[i] > 0 ? linesize[i] : 0;
  }
  frame->extended_data = frame->data;
  return 0;
}

// A decoder of the stream on one thread, for the probe.
base::Result<CodecContext> openProbeDecoder(bool hevc) {
  const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  if (!codec) return base::Error("cannot read video input: decoder missing from libavcodec");
  CodecContext decoder(avcodec_alloc_context3(codec));
  if (!decoder) OutOfMemory();
  decoder->thread_count = 1;
  decoder->get_buffer2 = probePictureBuffer;
  int ret = avcodec_open2(decoder.get(), codec, nullptr);
  if (ret < 0) return AvError("cannot open video decoder", ret);
  return decoder;
}

// Feeds the decoder access units from reader until it yields a picture in
// frame (*decoded) or kProbeBytes have been read, collecting the parameter
// sets on the way.
base::Error decodeFirstPicture(AnnexBReader& reader, AVCodecContext* decoder, bool hevc,
                               AVFrame* frame, bool* decoded, std::vector<uint8_t>* parameterSets,
                               const Interrupt& interrupt) {
  *decoded = false;
  Packet pkt = NewPacket();
  size_t bytes = 0;
  while (!*decoded && bytes < kProbeBytes) {
    if (interrupt.Requested()) return base::CancelledError();
    bool got = false;
    if (base::Error err = reader.Next(pkt.get(), &got)) return err;
    if (!got) break;
    bytes += static_cast<size_t>(pkt->size);
    collectParameterSets(pkt->data, static_cast<size_t>(pkt->size), hevc, parameterSets);
    // Damaged units only delay the first picture.
    if (avcodec_send_packet(decoder, pkt.get()) < 0) continue;
    *decoded = avcodec_receive_frame(decoder, frame) == 0;
  }
  if (!*decoded && avcodec_send_packet(decoder, nullptr) >= 0) {
    *decoded = avcodec_receive_frame(decoder, frame) == 0;
  }
  return base::Error();
}

// The parameter sets of an extradata block (each after a 4-byte start
// code, as collectParameterSets gathers them) that an H.265 decoder takes
// one by one, in order; those it refuses are left out. The muxer parses
// them again for the sample description with a parser of its own, which
// runs for minutes on some that the decoder refuses (an SPS that ends in
// its reference picture sets). Empty when a VPS, SPS or PPS is not among
// those taken: the stream cannot be described.
base::Result<std::vector<uint8_t>> acceptedHevcParameterSets(const std::vector<uint8_t>& sets) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  if (!codec) return base::Error("cannot read video input: decoder missing from libavcodec");
  CodecContext decoder(avcodec_alloc_context3(codec));
  if (!decoder) OutOfMemory();
  decoder->thread_count = 1;
  // Every refused unit fails the call that hands it over.
  decoder->err_recognition = AV_EF_EXPLODE;
  if (int ret = avcodec_open2(decoder.get(), codec, nullptr); ret < 0) {
    return AvError("cannot open video decoder", ret);
  }
  static const uint8_t kStartCode[] = {0, 0, 0, 1};
  std::vector<uint8_t> accepted;
  bool types[3] = {};  // VPS, SPS, PPS taken
  Packet pkt = NewPacket();
  QuietLog quiet(true);
  for (size_t at = 0; at + 4 < sets.size();) {
    auto next = std::search(sets.begin() + static_cast<ptrdiff_t>(at) + 4, sets.end(),
                            std::begin(kStartCode), std::end(kStartCode));
    const size_t end = static_cast<size_t>(next - sets.begin());
    const size_t size = end - at;
    if (av_new_packet(pkt.get(), static_cast<int>(size)) < 0) OutOfMemory();
    std::memcpy(pkt->data, sets.data() + at, size);
    const int ret = avcodec_send_packet(decoder.get(), pkt.get());
    av_packet_unref(pkt.get());
    if (ret >= 0) {
      accepted.insert(accepted.end(), sets.begin() + static_cast<ptrdiff_t>(at), next);
      const int type = (sets[at + 4] >> 1) & 0x3F;
      if (type >= 32 && type <= 34) types[type - 32] = true;
    }
    at = end;
  }
  if (!types[0] || !types[1] || !types[2]) return std::vector<uint8_t>();
  return accepted;
}

}  // namespace

base::Error VideoInput::probeElementary(const char* path, bool hevc) {
  // The parameters come from the stream's first access units: the
  // parameter sets, and one picture decoded on one thread for its size,
  // pixel format, sample aspect ratio and colour properties. FFmpeg's own
  // probe decodes seven pictures of an H.264 stream (to guess a reordering
  // delay that this input never has) on a thread for each core.
  // The decoder reads the packets' padding, which must be zeros.
  AnnexBReader reader(AnnexBReader::kMaxUnit, kProbeBlock, AnnexBReader::Packets::kCopied);
  reader.SetInterrupt(interrupt_);
  if (base::Error err = reader.Open(path, hevc, false, ranges_, fd_)) return err;
  auto decoder = openProbeDecoder(hevc);
  if (!decoder.ok()) return decoder.error();

  std::vector<uint8_t> parameterSets;
  Frame frame = NewFrame();
  bool decoded = false;
  if (base::Error err = decodeFirstPicture(reader, decoder->get(), hevc, frame.get(), &decoded,
                                           &parameterSets, interrupt_)) {
    return err;
  }
  // A stream without a key frame near its start shows no picture, but its
  // parameter sets and slices have given the decoder what the MP4 needs.
  const AVCodecContext* dec = decoder->get();
  if (dec->width <= 0 || dec->height <= 0 || dec->pix_fmt == AV_PIX_FMT_NONE) {
    return base::Error("no video stream");
  }
  if (!par_) OutOfMemory();
  int ret = avcodec_parameters_from_context(par_.get(), dec);
  if (ret < 0) return AvError("cannot read video input", ret);
  if (decoded) par_->sample_aspect_ratio = frame->sample_aspect_ratio;
  if (hevc) {
    auto accepted = acceptedHevcParameterSets(parameterSets);
    if (!accepted.ok()) return accepted.error();
    parameterSets = HevcSampleDescriptionSets(*accepted);
    if (parameterSets.empty()) return base::Error("damaged video parameter sets");
  }
  setExtradata(par_.get(), parameterSets);
  return base::Error();
}

base::Error VideoInput::openElementary(const char* path, int codec, AVRational rate) {
  if (base::Error err = probeElementary(path, codec == KM_FFMPEG_VIDEO_H265)) return err;
  // H.264 goes into the MP4 as the splitter hands it out, with a decoder
  // configuration record built here; H.265 (and H.264 whose probe found no
  // parameter sets) stays in Annex-B form, which the muxer converts itself.
  bool lengthPrefixed = false;
  if (codec == KM_FFMPEG_VIDEO_H264 && par_->extradata) {
    std::vector<uint8_t> avcc =
        AvcDecoderConfiguration(par_->extradata, static_cast<size_t>(par_->extradata_size));
    if (!avcc.empty()) {
      setExtradata(par_.get(), avcc);
      lengthPrefixed = true;
    }
  }
  reader_.SetInterrupt(interrupt_);
  if (base::Error err =
          reader_.Open(path, codec == KM_FFMPEG_VIDEO_H265, lengthPrefixed, ranges_, fd_)) {
    return err;
  }
  h264_ = codec == KM_FFMPEG_VIDEO_H264;
  lengthPrefixed_ = lengthPrefixed;
  // One tick per frame: frame n has pts = dts = n. The stream is taken to be
  // in display order (no B-frames), as recorders write it. Recorded times
  // need a finer clock.
  timeBase_ = recorded_ ? kRecordedTimeBase : av_inv_q(rate);
  frameDuration_ = 1;
  return base::Error();
}

base::Error VideoInput::openProgramStream(const char* path, AVRational rate) {
  // Read through an I/O context of our own (ranges of the file, or all of
  // it), never by FFmpeg's file protocol, whose open would wait for ever on
  // a named pipe.
  {
    // A program stream is a few ranges at most (one, from its start).
    auto laid = LayOut(ranges_, path);
    if (!laid.ok()) return laid.error();
    auto file = RangedFile::Open(path, fd_, *laid);
    if (!file.ok()) return file.error();
    rangedIo_ = std::make_unique<RangedIo>(std::move(*file), interrupt_);
  }
  // Probing the recorder's G.711 audio, which the program stream announces
  // as MPEG audio, makes the MPEG audio decoder complain about every packet;
  // that audio is not used, so the probe runs without FFmpeg's log.
  auto ctx = openInput(FileUrl(path), "mpeg", Dictionary(), true, &interrupt_,
                       rangedIo_ ? rangedIo_->Io() : nullptr);
  if (!ctx.ok()) return demuxerError(ctx.error());
  input_ = std::move(*ctx);
  // A probe that met a failed read took it for the end of the stream.
  if (base::Error err = demuxerError(base::Error())) return err;
  int index = av_find_best_stream(input_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0 || input_->streams[index]->codecpar->width <= 0 ||
      input_->streams[index]->codecpar->height <= 0) {
    return base::Error("no video stream");
  }
  stream_ = input_->streams[index];
  if (!par_) OutOfMemory();
  int ret = avcodec_parameters_copy(par_.get(), stream_->codecpar);
  if (ret < 0) return AvError("cannot read video input", ret);
  programStream_ = true;
  h264_ = par_->codec_id == AV_CODEC_ID_H264;
  timeBase_ = stream_->time_base;
  frameDuration_ = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate), timeBase_));

  // The caller's audio (the G.711 of this recording, extracted by the
  // engine) begins at the first audio packet, whose own timestamp is read
  // here.
  for (unsigned i = 0; i < input_->nb_streams; i++) {
    if (input_->streams[i] != stream_) input_->streams[i]->discard = AVDISCARD_ALL;
  }
  int64_t audioStart = AV_NOPTS_VALUE;
  if (rangedIo_) {
    audioStart = firstAudioPts(rangedIo_->File(), interrupt_);
  } else if (auto file = RangedFile::Open(path, {}); file.ok()) {
    audioStart = firstAudioPts(*file, interrupt_);
  }
  if (audioStart != AV_NOPTS_VALUE && stream_->start_time != AV_NOPTS_VALUE) {
    // Both on the 33-bit clock: the shorter way round it.
    constexpr int64_t kWrap = int64_t{1} << 33;
    int64_t lead =
        (av_rescale_q(stream_->start_time, stream_->time_base, AVRational{1, 90000}) - audioStart) %
        kWrap;
    if (lead >= kWrap / 2) lead -= kWrap;
    if (lead < -kWrap / 2) lead += kWrap;
    lead = av_rescale_q(lead, AVRational{1, 90000}, timeBase_);
    int64_t limit = av_rescale_q(kMaxAudioLeadSeconds, AVRational{1, 1}, timeBase_);
    if (lead >= -limit && lead <= limit) audioLead_ = lead;
  }
  return base::Error();
}

base::Error VideoInput::demuxerError(base::Error err) const {
  if (rangedIo_) {
    if (base::Error failure = rangedIo_->Failure()) return failure;
  }
  return err;
}

base::Error VideoInput::Next(AVPacket* pkt, bool* got) {
  *got = false;
  if (!primed_) {
    primed_ = true;
    if (base::Error err = read(ahead_.get(), &aheadGot_)) return err;
  }
  if (aheadErr_) return aheadErr_;
  if (!aheadGot_) return base::Error();
  av_packet_unref(pkt);
  av_packet_move_ref(pkt, ahead_.get());
  // A failure to read the next packet comes with the next call: this one
  // is whole.
  aheadErr_ = read(ahead_.get(), &aheadGot_);
  const bool last = !aheadGot_ && !aheadErr_;
  if (h264_) renumber(pkt);
  if (programStream_) {
    stampProgramStream(pkt, last);
  } else {
    stampElementary(pkt, last);
  }
  *got = true;
  return base::Error();
}

base::Error VideoInput::read(AVPacket* pkt, bool* got) {
  *got = false;
  if (!programStream_) return reader_.Next(pkt, got);
  for (;;) {
    av_packet_unref(pkt);
    int ret = av_read_frame(input_.get(), pkt);
    if (ret == AVERROR_EOF) return demuxerError(base::Error());
    if (ret < 0) return demuxerError(AvError("cannot read video input", ret));
    if (pkt->stream_index != stream_->index || pkt->size <= 0) continue;
    pkt->pos = -1;
    *got = true;
    return base::Error();
  }
}

void VideoInput::renumber(AVPacket* pkt) {
  if (pkt->size <= 0) return;
  auto renumbered = frameNumbers_.Take(
      std::span<const uint8_t>(pkt->data, static_cast<size_t>(pkt->size)), lengthPrefixed_);
  if (!renumbered) return;
  const size_t size = renumbered->size();
  AVBufferRef* buf = av_buffer_alloc(size + AV_INPUT_BUFFER_PADDING_SIZE);
  if (!buf) OutOfMemory();
  std::memcpy(buf->data, renumbered->data(), size);
  std::memset(buf->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  av_buffer_unref(&pkt->buf);
  pkt->buf = buf;
  pkt->data = buf->data;
  pkt->size = static_cast<int>(size);
}

void VideoInput::stampElementary(AVPacket* pkt, bool last) {
  if (recorded_) return stampRecorded(pkt, 0, last);
  pkt->pts = pkt->dts = frames_++;
  pkt->duration = last ? held(pkt->dts, 1, 1) : 1;
}

void VideoInput::stampProgramStream(AVPacket* pkt, bool last) {
  if (recorded_) {
    int64_t delay = 0;
    if (pkt->pts != AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE && pkt->pts > pkt->dts) {
      delay = av_rescale_q(pkt->pts - pkt->dts, stream_->time_base, timeBase_);
    }
    return stampRecorded(pkt, delay, last);
  }
  const int64_t d = frameDuration_;
  const int64_t expected = lastDts_ == AV_NOPTS_VALUE ? 0 : lastDts_ + d;
  int64_t inDts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
  int64_t delay = 0;
  if (pkt->pts != AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE && pkt->pts > pkt->dts) {
    delay = pkt->pts - pkt->dts;
  }
  int64_t dts = expected;
  if (inDts != AV_NOPTS_VALUE) {
    // The first stamped packet fixes the origin so that it lands where a
    // frame is expected.
    if (origin_ == AV_NOPTS_VALUE) origin_ = inDts - expected;
    dts = inDts - origin_ + shift_;
    // A clock that steps back (a recorder restart) keeps its own spacing
    // from here on, moved to follow the frames already written.
    if (lastDts_ != AV_NOPTS_VALUE && dts <= lastDts_) {
      shift_ += expected - dts;
      dts = expected;
    }
  }
  pkt->dts = dts;
  pkt->pts = dts + delay;
  if (pkt->duration <= 0) pkt->duration = d;
  lastDts_ = dts;
  frames_++;
}

}  // namespace medialib
