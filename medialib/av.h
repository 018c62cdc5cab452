// Owning handles for the FFmpeg objects the library uses, all of them here
// side by side, and the one way an FFmpeg failure becomes an error message.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/avutil.h>
#include <libswresample/swresample.h>
}

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct AVFilterGraph;

namespace medialib {

struct InputContextDeleter {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
// A demuxer opened with avformat_open_input.
using InputContext = std::unique_ptr<AVFormatContext, InputContextDeleter>;

struct OutputContextDeleter {
  void operator()(AVFormatContext* c) const { avformat_free_context(c); }
};
// A muxer made with avformat_alloc_output_context2; its I/O context is not
// its own (see OutputFile).
using OutputContext = std::unique_ptr<AVFormatContext, OutputContextDeleter>;

struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

struct CodecParametersDeleter {
  void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
using CodecParameters = std::unique_ptr<AVCodecParameters, CodecParametersDeleter>;

struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;

struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;

struct DictionaryDeleter {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};
// Options handed to an FFmpeg open call; what the call leaves unused stays.
using Dictionary = std::unique_ptr<AVDictionary, DictionaryDeleter>;

struct ResamplerDeleter {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
using Resampler = std::unique_ptr<SwrContext, ResamplerDeleter>;

struct AudioFifoDeleter {
  void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
using AudioFifo = std::unique_ptr<AVAudioFifo, AudioFifoDeleter>;

// libavfilter is loaded at run time (speech_filter.cc), so its free
// function is called through the loaded entry points; defined there.
struct FilterGraphDeleter {
  void operator()(AVFilterGraph* g) const;
};
using FilterGraph = std::unique_ptr<AVFilterGraph, FilterGraphDeleter>;

// FFmpeg's text for an AVERROR code.
std::string AvErrorText(int err);

// "step: FFmpeg's text".
base::Error AvError(std::string_view step, int err);

// The URL that opens path as a plain file whatever characters it holds: a
// path such as "http:x" or "concat:a|b" must never select another protocol.
std::string FileUrl(const char* path);

// Memory has run out: throws std::bad_alloc, as operator new does. The
// conversion's threads and the exported functions catch it, and the
// conversion fails with base::OutOfMemoryError (KM_FFMPEG_EINTERNAL), its temporary
// file removed. Never called where FFmpeg's own code calls back into the
// library: an exception must not pass through it.
[[noreturn]] void OutOfMemory();

// A fresh packet or frame; FFmpeg returns null only when memory runs out
// (OutOfMemory).
Packet NewPacket();
Frame NewFrame();

}  // namespace medialib
