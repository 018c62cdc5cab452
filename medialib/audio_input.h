// The audio side of a conversion: a raw G.711 file decoded, optionally
// cleaned up for speech, and encoded to AAC-LC packets for an MP4 file.
// The stages follow FFmpeg's transcode_aac example: decoder, resampler to
// the encoder's format, a FIFO that regroups samples into whole encoder
// frames, encoder. The encoder runs on several threads, each on its own
// segment of the stream.
#pragma once

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "medialib/av.h"
#include "medialib/interrupt.h"
#include "medialib/kmffmpeg.h"
#include "medialib/speech_filter.h"

namespace medialib {

class AudioInput {
 public:
  // Opens the raw G.711 file at path (codec KM_FFMPEG_AUDIO_MULAW or KM_FFMPEG_AUDIO_ALAW, rate
  // in Hz, 1 or 2 interleaved channels). Returns null and no error when
  // there is no audio to convert: another codec number, no path, or a file
  // that does not exist or holds no whole sample. globalHeader asks the
  // encoder for out-of-band headers, as MP4 needs. enhance runs the speech
  // clean-up before the encoder. lead moves the audio against the video:
  // that many samples are skipped at the start of the file, or, when
  // negative, as many samples of silence come first. The file is read only
  // while this object lives. segmentFrames sets the length of the
  // segments encoded in parallel, in encoder frames (for tests).
  static base::Result<std::unique_ptr<AudioInput>> Open(const char* path, int codec, int rate,
                                                        int channels, bool enhance,
                                                        bool globalHeader, int64_t lead,
                                                        int segmentFrames = kSegmentFrames);
  // Stops the segment encoders and waits for them.
  ~AudioInput();
  AudioInput(const AudioInput&) = delete;
  AudioInput& operator=(const AudioInput&) = delete;

  // The encoder runs on up to kMaxWorkers threads, each on its own segment
  // of kSegmentFrames frames (1024 samples each: 33 s at 8000 Hz; the first
  // three shorter) encoded from kPreRoll frames before it to kPostRoll
  // frames after it.
  static constexpr int kSegmentFrames = 256;
  static constexpr int kPreRoll = 16;
  static constexpr int kPostRoll = 3;
  static constexpr size_t kMaxWorkers = 4;

  // Polled before every chunk is read: once it asks to stop, Next fails.
  // Set before the first Next.
  void SetInterrupt(const Interrupt& interrupt) { interrupt_ = interrupt; }

  // How many samples (of every channel) the audio plays, its lead applied;
  // -1 when the input is not a regular file.
  int64_t Samples() const { return samples_; }

  // The AAC stream's parameters and the packets' time base, fixed once the
  // encoder is open; safe to read while another thread runs Next.
  const AVCodecParameters* Parameters() const { return par_.get(); }
  AVRational TimeBase() const { return timeBase_; }

  // Fills pkt with the next AAC packet, timestamps counted in samples from
  // 0 (the encoder's priming samples come first, at negative times); *got is
  // false when the file is used up and the encoder drained.
  base::Error Next(AVPacket* pkt, bool* got);

 private:
  // Buffers for frames of planar float samples, one buffer a channel. A
  // buffer comes back to the pool when the last reference to it goes, on
  // whatever thread that is, and serves a later frame; the pool holds as
  // many as were ever in use at once, and frees them when it goes.
  class SamplePool {
   public:
    SamplePool() = default;
    ~SamplePool();
    SamplePool(const SamplePool&) = delete;
    SamplePool& operator=(const SamplePool&) = delete;
    // Sets up the empty frame for n samples at rate in layout, its planes
    // from the pool (grown for a larger n); an AVERROR code, or 0.
    int Get(AVFrame* frame, int n, int rate, const AVChannelLayout& layout);

   private:
    AVBufferPool* pool_ = nullptr;
    int samples_ = 0;  // what each of its buffers holds
  };

  AudioInput() = default;
  base::Error init(int codec, int rate, int channels, bool enhance, bool globalHeader);
  // The stages of init: the G.711 decoder at the input's rate, the AAC
  // encoder with the stream's parameters, and the resampler between them.
  base::Error initDecoder(const AVCodec* g711, int rate, int channels);
  base::Error initEncoder(const AVCodec* aac, int rate, int channels, bool globalHeader);
  base::Error initResampler(int rate);
  // Reads one chunk and moves what it yields through the stages; at the
  // end of the file, flushes every stage in order.
  base::Error pump();
  // Decoded frames, through the resampler (frame null: its flush).
  base::Error drainDecoder();
  base::Error resample(const AVFrame* in);
  // Encoder-format samples, through the speech filter when there is one,
  // into the FIFO.
  base::Error filter(AVFrame* frame);
  base::Error queue(const AVFrame* frame);
  // Whole encoder frames out of the FIFO (all that is left when final),
  // handed out in segments.
  base::Error encode(bool final);

  // One segment being encoded on a thread of its own: its frames (with
  // the pre-roll and post-roll, shared with its neighbours), and the
  // packets it keeps, those with pts in [keepFrom, keepTo). The thread
  // alone touches frames, packets and err until it is joined.
  struct Segment {
    CodecContext encoder;  // null: the thread opens its own
    std::vector<Frame> frames;
    int64_t keepFrom = 0;
    int64_t keepTo = 0;
    std::vector<Packet> packets;
    base::Error err;
    std::atomic<bool> finished{false};  // set by the thread when done
    std::thread thread;
  };
  // The index of the frame after the segment to start next.
  int64_t segmentEnd() const;
  void startSegment(bool last);
  static base::Error encodeSegment(Segment* s, int rate, int channels, bool globalHeader,
                                   const std::atomic<bool>& stop);
  static size_t workers();

  // Polled for every chunk read.
  Interrupt interrupt_;
  int64_t samples_ = -1;
  std::unique_ptr<std::FILE, base::FileCloser> file_;
  int channels_ = 1;
  uint8_t silence_ = 0;      // the codec's byte for a zero sample
  int64_t silenceLeft_ = 0;  // bytes of silence still to come first
  CodecContext decoder_;
  // Opened for the stream's parameters, then handed to the first segment;
  // each later segment opens its own, so that every segment starts from
  // the same fresh state (an AAC encoder cannot be reset).
  CodecContext encoder_;
  bool globalHeader_ = false;
  int rate_ = 0;       // the encoder's
  int frameSize_ = 0;  // the encoder's, in samples
  AVChannelLayout layout_{};
  Resampler resampler_;
  std::unique_ptr<SpeechFilter> filter_;  // null without enhance
  AudioFifo fifo_;
  CodecParameters par_{avcodec_parameters_alloc()};
  AVRational timeBase_{1, 1};
  Packet chunk_ = NewPacket();
  Frame decoded_ = NewFrame();
  Frame filtered_ = NewFrame();
  SamplePool resampled_;  // the resampler's output
  SamplePool encoded_;    // the encoder's input
  std::deque<Packet> ready_;
  int64_t nextPts_ = 0;
  bool done_ = false;  // the whole file is in segments

  int segmentFrames_ = kSegmentFrames;
  std::deque<Frame> frames_;  // frames not yet in a segment, and the next pre-roll
  int64_t framesFirst_ = 0;   // the index of frames_.front()
  int64_t segments_ = 0;      // segments started
  int64_t segmentStart_ = 0;  // the first frame of the next one
  std::deque<std::unique_ptr<Segment>> running_;  // in order, not yet collected
  std::atomic<bool> stop_{false};
};

}  // namespace medialib
