#include "medialib/speech_filter.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace medialib {
namespace {

#define KM_STRINGIFY_(x) #x
#define KM_STRINGIFY(x) KM_STRINGIFY_(x)
// The libavfilter the headers describe.
constexpr const char* kLibrary = "libavfilter.so." KM_STRINGIFY(LIBAVFILTER_VERSION_MAJOR);

// The entry points used, resolved once per process and kept (the library
// is never unloaded).
struct AvFilter {
  decltype(&avfilter_graph_alloc) graphAlloc;
  decltype(&avfilter_graph_free) graphFree;
  decltype(&avfilter_get_by_name) getByName;
  decltype(&avfilter_graph_create_filter) graphCreateFilter;
  decltype(&avfilter_inout_alloc) inoutAlloc;
  decltype(&avfilter_inout_free) inoutFree;
  decltype(&avfilter_graph_parse_ptr) graphParsePtr;
  decltype(&avfilter_graph_config) graphConfig;
  decltype(&av_buffersrc_add_frame_flags) buffersrcAddFrameFlags;
  decltype(&av_buffersink_get_frame) buffersinkGetFrame;
};

// The loaded entry points, or the error that kept them from loading.
const AvFilter* load(std::string* error) {
  static std::once_flag once;
  static AvFilter api;
  static std::string loadError;
  std::call_once(once, [] {
    void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* text = dlerror();
      loadError = std::string("cannot load ") + kLibrary + ": " + (text ? text : "");
      return;
    }
    bool ok = true;
    auto resolve = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
      if (!fn) ok = false;
    };
    resolve(api.graphAlloc, "avfilter_graph_alloc");
    resolve(api.graphFree, "avfilter_graph_free");
    resolve(api.getByName, "avfilter_get_by_name");
    resolve(api.graphCreateFilter, "avfilter_graph_create_filter");
    resolve(api.inoutAlloc, "avfilter_inout_alloc");
    resolve(api.inoutFree, "avfilter_inout_free");
    resolve(api.graphParsePtr, "avfilter_graph_parse_ptr");
    resolve(api.graphConfig, "avfilter_graph_config");
    resolve(api.buffersrcAddFrameFlags, "av_buffersrc_add_frame_flags");
    resolve(api.buffersinkGetFrame, "av_buffersink_get_frame");
    if (!ok) loadError = std::string("cannot load ") + kLibrary + ": missing functions";
  });
  if (!loadError.empty()) {
    *error = loadError;
    return nullptr;
  }
  return &api;
}

// Keep the telephone band (about 200 to 3400 Hz), take out steady background
// noise, and level the loudness so that quiet and loud speakers come out
// alike; the levelling works in double precision, so the chain ends by
// converting back.
constexpr int kHighPassHz = 200;
constexpr int kLowPassHz = 3400;
// The low-pass corner must stay below the Nyquist frequency: at most this
// many hundredths of the sample rate.
constexpr int kLowPassPercentOfRate = 45;

// The levelling's frame, in milliseconds. FFmpeg 5.1's dynaudnorm reads
// past its buffer when the stream ends before its first frame is whole
// (at every rate but the lowest, where the other filters happen to hand it
// more): shorter audio is padded to a frame.
constexpr int kLevellingFrameMs = 150;

// Long enough for any channel layout's name ("stereo", "5.1(side)", ...).
constexpr size_t kLayoutTextSize = 64;

std::string chain(int rate) {
  int lowPass = std::min(kLowPassHz, rate * kLowPassPercentOfRate / 100);
  return "highpass=f=" + std::to_string(kHighPassHz) + ",lowpass=f=" + std::to_string(lowPass) +
         ",afftdn=nf=-25,dynaudnorm=f=" + std::to_string(kLevellingFrameMs) +
         ":g=15,aformat=sample_fmts=fltp";
}

}  // namespace

base::Result<std::unique_ptr<SpeechFilter>> SpeechFilter::Create(int rate,
                                                                 const AVChannelLayout& layout) {
  std::string loadError;
  const AvFilter* af = load(&loadError);
  if (!af) return base::Wrap("cannot set up audio filters", base::Error(loadError));

  std::unique_ptr<SpeechFilter> f(new SpeechFilter());
  f->rate_ = rate;
  if (int ret = av_channel_layout_copy(&f->layout_, &layout); ret < 0) {
    return AvError("cannot set up audio filters", ret);
  }
  f->graph_.reset(af->graphAlloc());
  if (!f->graph_) OutOfMemory();
  // The filters run on the calling thread only: a conversion is one task.
  f->graph_->nb_threads = 1;

  char layoutText[kLayoutTextSize] = {};
  av_channel_layout_describe(&layout, layoutText, sizeof layoutText);
  std::string args = "time_base=1/" + std::to_string(rate) +
                     ":sample_rate=" + std::to_string(rate) +
                     ":sample_fmt=fltp:channel_layout=" + layoutText;
  int ret = af->graphCreateFilter(&f->source_, af->getByName("abuffer"), "in", args.c_str(),
                                  nullptr, f->graph_.get());
  if (ret < 0) return AvError("cannot set up audio filters", ret);
  ret = af->graphCreateFilter(&f->sink_, af->getByName("abuffersink"), "out", nullptr, nullptr,
                              f->graph_.get());
  if (ret < 0) return AvError("cannot set up audio filters", ret);

  // Made first: nothing may throw while the two lists below are held.
  const std::string filters = chain(rate);
  AVFilterInOut* outputs = af->inoutAlloc();
  AVFilterInOut* inputs = af->inoutAlloc();
  if (!outputs || !inputs) {
    af->inoutFree(&inputs);
    af->inoutFree(&outputs);
    OutOfMemory();
  }
  outputs->name = av_strdup("in");
  outputs->filter_ctx = f->source_;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = f->sink_;
  ret = af->graphParsePtr(f->graph_.get(), filters.c_str(), &inputs, &outputs, nullptr);
  af->inoutFree(&inputs);
  af->inoutFree(&outputs);
  if (ret < 0) return AvError("cannot set up audio filters", ret);
  ret = af->graphConfig(f->graph_.get(), nullptr);
  if (ret < 0) return AvError("cannot set up audio filters", ret);
  return f;
}

void FilterGraphDeleter::operator()(AVFilterGraph* g) const {
  // A graph exists only once load succeeded.
  std::string unused;
  load(&unused)->graphFree(&g);
}

SpeechFilter::~SpeechFilter() { av_channel_layout_uninit(&layout_); }

int64_t SpeechFilter::MinSamples(int rate) {
  // The frame as dynaudnorm sizes it: rounded to whole samples, then up to
  // an even number.
  const int64_t frame = std::llround(static_cast<double>(rate) * kLevellingFrameMs / 1000);
  return frame + frame % 2;
}

base::Error SpeechFilter::Push(AVFrame* frame) {
  std::string unused;
  const AvFilter* af = load(&unused);
  if (frame) {
    pushed_ += frame->nb_samples;
  } else if (!padded_ && pushed_ < MinSamples(rate_)) {
    // Silence up to a whole frame, cut off again in Pull.
    Frame silence = NewFrame();
    silence->format = AV_SAMPLE_FMT_FLTP;
    silence->sample_rate = rate_;
    silence->nb_samples = static_cast<int>(MinSamples(rate_) - pushed_);
    int ret = av_channel_layout_copy(&silence->ch_layout, &layout_);
    if (ret >= 0) ret = av_frame_get_buffer(silence.get(), 0);
    if (ret < 0) return AvError("cannot filter audio", ret);
    av_samples_set_silence(silence->extended_data, 0, silence->nb_samples, layout_.nb_channels,
                           AV_SAMPLE_FMT_FLTP);
    ret = af->buffersrcAddFrameFlags(source_, silence.get(), 0);
    if (ret < 0) return AvError("cannot filter audio", ret);
    padded_ = true;
  }
  int ret = af->buffersrcAddFrameFlags(source_, frame, 0);
  if (ret < 0) return AvError("cannot filter audio", ret);
  return base::Error();
}

base::Error SpeechFilter::Pull(AVFrame* frame, bool* got) {
  std::string unused;
  const AvFilter* af = load(&unused);
  for (;;) {
    int ret = af->buffersinkGetFrame(sink_, frame);
    *got = ret >= 0;
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return base::Error();
    if (ret < 0) return AvError("cannot filter audio", ret);
    if (!padded_) return base::Error();
    // Padded: only the samples of the input go on; the rest is drained.
    const int64_t left = pushed_ - pulled_;
    if (left <= 0) {
      av_frame_unref(frame);
      continue;
    }
    frame->nb_samples = static_cast<int>(std::min<int64_t>(frame->nb_samples, left));
    pulled_ += frame->nb_samples;
    return base::Error();
  }
}

}  // namespace medialib
