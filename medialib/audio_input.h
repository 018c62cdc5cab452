// The audio side of a conversion: a raw G.711 file decoded, optionally
// cleaned up for speech, and encoded to AAC-LC packets for an MP4 file.
// The stages follow FFmpeg's transcode_aac example: decoder, resampler to
// the encoder's format, a FIFO that regroups samples into whole encoder
// frames, encoder.
#pragma once

#include <cstdio>
#include <deque>
#include <memory>

#include "base/error.h"
#include "medialib/av.h"
#include "medialib/speech_filter.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

namespace medialib {

// The audio codec numbers of km_ffmpeg_raw_to_mp4 that carry audio.
inline constexpr int kAudioMulaw = 0;
inline constexpr int kAudioAlaw = 1;

class AudioInput {
 public:
  // Opens the raw G.711 file at path (codec kAudioMulaw or kAudioAlaw, rate
  // in Hz, 1 or 2 interleaved channels). Returns null and no error when
  // there is no audio to convert: another codec number, no path, or a file
  // that does not exist or holds no whole sample. global_header asks the
  // encoder for out-of-band headers, as MP4 needs. enhance runs the speech
  // clean-up before the encoder. lead moves the audio against the video:
  // that many samples are skipped at the start of the file, or, when
  // negative, as many samples of silence come first. The file is read only
  // while this object lives.
  static base::Result<std::unique_ptr<AudioInput>> Open(const char* path, int codec, int rate,
                                                        int channels, bool enhance,
                                                        bool global_header, int64_t lead);

  // The AAC stream's parameters and the packets' time base, fixed once the
  // encoder is open; safe to read while another thread runs Next.
  const AVCodecParameters* Parameters() const { return par_.get(); }
  AVRational TimeBase() const { return time_base_; }

  // Fills pkt with the next AAC packet, timestamps counted in samples from
  // 0 (the encoder's priming samples come first, at negative times); *got is
  // false when the file is used up and the encoder drained.
  base::Error Next(AVPacket* pkt, bool* got);

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  struct ResamplerDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
  };
  struct FifoDeleter {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
  };
  struct ParametersDeleter {
    void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
  };

  AudioInput() = default;
  base::Error Init(int codec, int rate, int channels, bool enhance, bool global_header);
  // Reads one chunk and moves what it yields through the stages; at the
  // end of the file, flushes every stage in order.
  base::Error Pump();
  // Decoded frames, through the resampler (frame null: its flush).
  base::Error DrainDecoder();
  base::Error Resample(const AVFrame* in);
  // Encoder-format samples, through the speech filter when there is one,
  // into the FIFO.
  base::Error Filter(AVFrame* frame);
  base::Error Queue(const AVFrame* frame);
  // Whole encoder frames out of the FIFO (all that is left when final).
  base::Error Encode(bool final);
  base::Error DrainEncoder();

  std::unique_ptr<std::FILE, FileCloser> file_;
  int channels_ = 1;
  uint8_t silence_ = 0;       // the codec's byte for a zero sample
  int64_t silence_left_ = 0;  // bytes of silence still to come first
  CodecContext decoder_;
  CodecContext encoder_;
  std::unique_ptr<SwrContext, ResamplerDeleter> resampler_;
  std::unique_ptr<SpeechFilter> filter_;  // null without enhance
  std::unique_ptr<AVAudioFifo, FifoDeleter> fifo_;
  std::unique_ptr<AVCodecParameters, ParametersDeleter> par_{avcodec_parameters_alloc()};
  AVRational time_base_{1, 1};
  Packet chunk_ = NewPacket();
  Frame decoded_ = NewFrame();
  Frame filtered_ = NewFrame();
  std::deque<Packet> ready_;
  int64_t next_pts_ = 0;
  bool done_ = false;
};

}  // namespace medialib
