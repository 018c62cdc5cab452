#include "medialib/speech_filter.h"

#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <string>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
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
  decltype(&avfilter_graph_alloc) graph_alloc;
  decltype(&avfilter_graph_free) graph_free;
  decltype(&avfilter_get_by_name) get_by_name;
  decltype(&avfilter_graph_create_filter) graph_create_filter;
  decltype(&avfilter_inout_alloc) inout_alloc;
  decltype(&avfilter_inout_free) inout_free;
  decltype(&avfilter_graph_parse_ptr) graph_parse_ptr;
  decltype(&avfilter_graph_config) graph_config;
  decltype(&av_buffersrc_add_frame_flags) buffersrc_add_frame_flags;
  decltype(&av_buffersink_get_frame) buffersink_get_frame;
};

// The loaded entry points, or the error that kept them from loading.
const AvFilter* Load(std::string* error) {
  static std::once_flag once;
  static AvFilter api;
  static std::string load_error;
  std::call_once(once, [] {
    void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* text = dlerror();
      load_error = std::string("cannot load ") + kLibrary + ": " + (text ? text : "");
      return;
    }
    bool ok = true;
    auto resolve = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
      if (!fn) ok = false;
    };
    resolve(api.graph_alloc, "avfilter_graph_alloc");
    resolve(api.graph_free, "avfilter_graph_free");
    resolve(api.get_by_name, "avfilter_get_by_name");
    resolve(api.graph_create_filter, "avfilter_graph_create_filter");
    resolve(api.inout_alloc, "avfilter_inout_alloc");
    resolve(api.inout_free, "avfilter_inout_free");
    resolve(api.graph_parse_ptr, "avfilter_graph_parse_ptr");
    resolve(api.graph_config, "avfilter_graph_config");
    resolve(api.buffersrc_add_frame_flags, "av_buffersrc_add_frame_flags");
    resolve(api.buffersink_get_frame, "av_buffersink_get_frame");
    if (!ok) load_error = std::string("cannot load ") + kLibrary + ": missing functions";
  });
  if (!load_error.empty()) {
    *error = load_error;
    return nullptr;
  }
  return &api;
}

// Keep the telephone band (about 200 to 3400 Hz), take out steady background
// noise, and level the loudness so that quiet and loud speakers come out
// alike; the levelling works in double precision, so the chain ends by
// converting back.
std::string Chain(int rate) {
  // The low-pass corner must stay below the Nyquist frequency.
  int low_pass = std::min(3400, rate * 45 / 100);
  return "highpass=f=200,lowpass=f=" + std::to_string(low_pass) +
         ",afftdn=nf=-25,dynaudnorm=f=150:g=15,aformat=sample_fmts=fltp";
}

}  // namespace

base::Result<std::unique_ptr<SpeechFilter>> SpeechFilter::Create(int rate,
                                                                  const AVChannelLayout& layout) {
  std::string load_error;
  const AvFilter* af = Load(&load_error);
  if (!af) return base::Wrap("cannot set up audio filters", base::Error(load_error));

  std::unique_ptr<SpeechFilter> f(new SpeechFilter());
  f->graph_.reset(af->graph_alloc());
  if (!f->graph_) base::Fatal("medialib: out of memory");
  // The filters run on the calling thread only: a conversion is one task.
  f->graph_->nb_threads = 1;

  char layout_text[64] = {};
  av_channel_layout_describe(&layout, layout_text, sizeof layout_text);
  std::string args = "time_base=1/" + std::to_string(rate) + ":sample_rate=" +
                     std::to_string(rate) + ":sample_fmt=fltp:channel_layout=" + layout_text;
  int ret = af->graph_create_filter(&f->source_, af->get_by_name("abuffer"), "in", args.c_str(),
                                    nullptr, f->graph_.get());
  if (ret < 0) return AvError("cannot set up audio filters", ret);
  ret = af->graph_create_filter(&f->sink_, af->get_by_name("abuffersink"), "out", nullptr,
                                nullptr, f->graph_.get());
  if (ret < 0) return AvError("cannot set up audio filters", ret);

  AVFilterInOut* outputs = af->inout_alloc();
  AVFilterInOut* inputs = af->inout_alloc();
  if (!outputs || !inputs) base::Fatal("medialib: out of memory");
  outputs->name = av_strdup("in");
  outputs->filter_ctx = f->source_;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = f->sink_;
  ret = af->graph_parse_ptr(f->graph_.get(), Chain(rate).c_str(), &inputs, &outputs, nullptr);
  af->inout_free(&inputs);
  af->inout_free(&outputs);
  if (ret < 0) return AvError("cannot set up audio filters", ret);
  ret = af->graph_config(f->graph_.get(), nullptr);
  if (ret < 0) return AvError("cannot set up audio filters", ret);
  return f;
}

void FilterGraphDeleter::operator()(AVFilterGraph* g) const {
  // A graph exists only once Load succeeded.
  std::string unused;
  Load(&unused)->graph_free(&g);
}

base::Error SpeechFilter::Push(AVFrame* frame) {
  std::string unused;
  int ret = Load(&unused)->buffersrc_add_frame_flags(source_, frame, 0);
  if (ret < 0) return AvError("cannot filter audio", ret);
  return base::Error();
}

base::Error SpeechFilter::Pull(AVFrame* frame, bool* got) {
  std::string unused;
  int ret = Load(&unused)->buffersink_get_frame(sink_, frame);
  *got = ret >= 0;
  if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF || ret >= 0) return base::Error();
  return AvError("cannot filter audio", ret);
}

}  // namespace medialib
